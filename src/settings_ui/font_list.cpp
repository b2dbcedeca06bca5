/*
 * Builds the font list for the settings window by collapsing installed families that differ only
 * by a known style or charset suffix into one entry per base name, and warms that list and a first
 * Chinese text layout ahead of time. font_base_name strips one suffix, deduplicate_font_families
 * picks one family per base name, and _get_deduplicated_font_list caches the result for the whole
 * process in a function-local static. prefetch_settings_assets fills that cache and renders sample
 * text once a QApplication exists.
 */
#include "settings_ui/font_list.h"

#include "base/logger.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QLineEdit>
#include <QPainter>

#include <algorithm>
#include <map>

namespace lumaris {

namespace {

const QStringList& font_suffixes() {
    // Each charset suffix appears with and without a leading space, so that "Foo _GB2312" and
    // "Foo_GB2312" both reduce to "Foo".
    static const QStringList suffixes = {
        QStringLiteral(" 中"),       QStringLiteral(" 中文"),      QStringLiteral(" LIC"),
        QStringLiteral(" UI"),       QStringLiteral(" Light"),     QStringLiteral(" Bold"),
        QStringLiteral(" Semibold"), QStringLiteral(" Semilight"), QStringLiteral(" Thin"),
        QStringLiteral(" Medium"),   QStringLiteral(" Regular"),   QStringLiteral(" Italic"),
        QStringLiteral(" Black"),    QStringLiteral(" DemiBold"),  QStringLiteral(" ExtraLight"),
        QStringLiteral(" _GB2312"),  QStringLiteral(" _GB18030"),  QStringLiteral(" _Big5"),
        QStringLiteral("_GB2312"),   QStringLiteral("_GB18030"),   QStringLiteral("_Big5"),
    };
    return suffixes;
}

}  // namespace

QString font_base_name(const QString& family) {
    qsizetype longest = 0;
    for (const QString& suffix : font_suffixes()) {
        // The longest matching suffix wins, and a suffix as long as the whole name is never
        // stripped. For "Foo _GB2312", both "_GB2312" (7) and " _GB2312" (8) match, so 8 is
        // removed and "Foo" is left.
        if (suffix.size() > longest && family.size() > suffix.size() && family.endsWith(suffix)) {
            longest = suffix.size();
        }
    }
    // With no match, longest stays 0 and the family comes back unchanged. Only one suffix is
    // removed, so "Foo UI Light" becomes "Foo UI".
    return family.left(family.size() - longest);
}

std::vector<FontChoice> deduplicate_font_families(const QStringList& families) {
    // std::map orders keys by QString's code-unit comparison, which gives the output its sort
    // order.
    std::map<QString, QString> chosen;  // base name -> family, sorted by base name
    for (const QString& family : families) {
        if (family.trimmed().isEmpty()) {
            continue;
        }
        const QString base = font_base_name(family);
        auto it = chosen.find(base);
        if (it == chosen.end()) {
            chosen.emplace(base, family);
            continue;
        }
        QString& current = it->second;
        // Once the unsuffixed family itself has been chosen, it is never replaced.
        if (current == base) {
            continue;
        }
        // The kept family is the minimum of (is not the base, length, text). For "Foo Light" then
        // "Foo Bold", the shorter "Foo Bold" wins. A later "Foo" replaces both, so the result does
        // not depend on input order.
        if (family == base || family.size() < current.size() ||
            (family.size() == current.size() && family < current)) {
            current = family;
        }
    }
    std::vector<FontChoice> out;
    out.reserve(chosen.size());
    for (const auto& [base, family] : chosen) {
        out.push_back({base, family});
    }
    return out;
}

const std::vector<FontChoice>& _get_deduplicated_font_list() {
    // The lambda runs once, on the first call. Static initialisation makes concurrent first calls
    // wait rather than build the list twice.
    static const std::vector<FontChoice> list = [] {
        QElapsedTimer t;
        t.start();
        std::vector<FontChoice> fonts = deduplicate_font_families(QFontDatabase::families());
        // Logs the entry count and build time in milliseconds.
        get_logger().debug(
            QStringLiteral("字体列表已缓存: %1 项，用时 %2 ms").arg(fonts.size()).arg(t.elapsed()));
        return fonts;
    }();
    return list;
}

void prefetch_settings_assets() {
    static bool done = false;
    // Without a QApplication no widget can be built, so the call returns without setting done. A
    // later call, made after the application exists, still does the work.
    if (done || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    done = true;
    (void)_get_deduplicated_font_list();
    // The first Chinese text a line edit lays out pulls in the fallback font; do it now,
    // off screen, rather than when the window opens.
    QLineEdit edit;
    edit.setText(QStringLiteral("设置 外观 显示 音频 数据源 高级 关于 0123"));
    (void)edit.sizeHint();
    QImage scratch(64, 16, QImage::Format_ARGB32_Premultiplied);
    scratch.fill(Qt::transparent);
    // The painter is declared after scratch, so it is destroyed first and ends painting while the
    // image still exists. Drawing rasterises the glyphs as well as measuring them.
    QPainter painter(&scratch);
    painter.setFont(edit.font());
    painter.drawText(QPoint(0, 12), edit.text());
}

}  // namespace lumaris
