/*
 * Turns event records into one-line display captions and chooses their display colours. A
 * process-wide translator factory, guarded by a mutex, is read once by the default
 * MessageProcessor constructor; each later format_message call builds a FormatContext from a fresh
 * config snapshot and that translator. format_message sends each record by type and source_type to
 * one sentence builder. Warnings are first checked for cancellation and then for expiry through
 * the validity window computed here. Every result goes through fmt::sanitize_caption, and empty
 * text becomes nullopt, so callers get either a non-blank caption or nothing.
 */
#include "pipeline/message_processor.h"

#include "base/logger.h"
#include "pipeline/hazard_formatting.h"
#include "pipeline/place_names.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"
#include "seismology/geo_filters.h"
#include "seismology/jma_intensity.h"

#include <QJsonArray>
#include <QMutex>
#include <QStringList>

#include <cmath>
#include <exception>
#include <limits>

namespace lumaris {

using fmt::error_text;
using fmt::trimmed_text;

namespace {

// Stands in for the exception text in log lines when a catch(...) block has no std::exception
// message to report.
const QString kUnknownError = QStringLiteral("未知错误");

// ------------------------------------------------------------ translator factory

QMutex& factory_mutex() {
    // Function-local statics are initialised lazily and thread-safely under C++11, so the mutex
    // exists before any caller in any translation unit reaches it.
    static QMutex m;
    return m;
}

// Read and written only while factory_mutex() is held, through the two functions below.
TranslatorFactory& factory_slot() {
    static TranslatorFactory f;
    return f;
}

}  // namespace

// Only MessageProcessor objects constructed after this call see the new factory, because the
// default constructor calls the factory once and keeps the result.
void set_translator_factory(TranslatorFactory factory) {
    QMutexLocker lock(&factory_mutex());
    factory_slot() = std::move(factory);
}

// Returns a copy taken under the lock, so the caller can invoke the factory without holding the
// mutex and a concurrent set cannot change it mid-call.
TranslatorFactory translator_factory() {
    QMutexLocker lock(&factory_mutex());
    return factory_slot();
}

// ---------------------------------------------------------------- validity window

double warning_shock_validity_max_seconds(const QString& source_type,
                                          const MessageConfig& message_config) {
    // Trimmed so a source type with stray whitespace still matches the names below.
    const QString st = source_type.trimmed();
    // A non-positive configured value counts as unset. The general window then defaults to 300
    // seconds.
    const double general = message_config.warning_shock_validity_seconds > 0
                               ? message_config.warning_shock_validity_seconds
                               : 300.0;
    // The NIED window inherits the general window when unset. For example, general 120 and NIED 0
    // gives NIED 120.
    const double nied = message_config.warning_shock_validity_seconds_nied > 0
                            ? message_config.warning_shock_validity_seconds_nied
                            : general;
    // Only wolfx_jma_eew uses the NIED window.
    if (st == QLatin1String("wolfx_jma_eew")) {
        return nied;
    }
    // When the early-est window is unset, these sources get the larger of the other two. For
    // example, general 300 and NIED 600 gives 600; general 300 and NIED unset gives 300.
    if (st == QLatin1String("wolfx_sc_eew") || st == QLatin1String("early_est")) {
        return message_config.warning_shock_validity_seconds_early_est > 0
                   ? message_config.warning_shock_validity_seconds_early_est
                   : std::max(general, nied);
    }
    // Every other source, including an empty one, uses the general window.
    return general;
}

// Convenience overload that reads the process-wide config snapshot at call time.
double warning_shock_validity_max_seconds(const QString& source_type) {
    return warning_shock_validity_max_seconds(source_type, current_config()->message_config);
}

namespace {

// max_seconds is the source's window, time_diff is the seconds elapsed since the origin time, and
// remaining = max_seconds - time_diff. A value of zero or less means expired.
struct Age {
    double max_seconds = 0;
    double time_diff = 0;
    double remaining = 0;
};

// window - (now_in_display_tz() - origin), on the naive display clock.
std::optional<Age> warning_age(const EventRecord& record, const MessageConfig& mc) {
    // Returns nullopt when the record has no shock time or the time cannot be parsed. Each caller
    // decides what that means: the remaining-seconds function passes it on, and _is_warning_valid
    // treats it as still valid.
    const QString shock = fmt::shock_time(record);
    if (shock.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<qint64> origin = fmt::display_time_seconds(shock);
    if (!origin) {
        return std::nullopt;
    }
    Age age;
    age.max_seconds = warning_shock_validity_max_seconds(record.source_type(), mc);
    // Both times are on the display clock. Example: a 300 s window with an origin 100 s ago gives
    // remaining 200; an origin 400 s ago gives -100. An origin in the future makes time_diff
    // negative, so remaining exceeds the window.
    age.time_diff = fmt::now_display_seconds() - static_cast<double>(*origin);
    age.remaining = age.max_seconds - age.time_diff;
    return age;
}

}  // namespace

std::optional<double> warning_shock_validity_remaining_seconds(const EventRecord& record,
                                                               const MessageConfig& mc) {
    // The test switch returns infinity, so any comparison against a threshold treats the warning
    // as never expiring.
    if (mc.disable_warning_expiry_for_test) {
        return std::numeric_limits<double>::infinity();
    }
    const std::optional<Age> age = warning_age(record, mc);
    if (!age) {
        return std::nullopt;
    }
    return age->remaining;
}

// Same as above, but uses the process-wide config snapshot.
std::optional<double> warning_shock_validity_remaining_seconds(const EventRecord& record) {
    return warning_shock_validity_remaining_seconds(record, current_config()->message_config);
}

// ---------------------------------------------------------------- place names

QString FormatContext::localize_place_name(const QString& place, const QString& source_type,
                                           const EventRecord& record) const {
    // Empty places, and sources configured to keep their original names, return before any
    // translator or fixer is touched.
    if (place.isEmpty() || should_keep_original_place_name(source_type)) {
        return place;
    }
    const double lat = values::number(record.value(QStringLiteral("latitude"))).value_or(0.0);
    const double lon = values::number(record.value(QStringLiteral("longitude"))).value_or(0.0);
    // Coordinates of exactly (0, 0), including missing values that default to 0, count as no
    // coordinates, so the coordinate fix is skipped.
    const bool has_coordinates = !(lat == 0.0 && lon == 0.0);

    // Returns the original place when there are no coordinates, no fixer, an unsupported source,
    // an empty or unchanged result, or a std::exception. Only std::exception is caught here.
    auto coordinate_fix = [&]() -> QString {
        if (!has_coordinates) {
            return place;
        }
        try {
            const std::shared_ptr<PlaceNameFixer> fixer = get_place_name_fixer();
            if (!fixer || !fixer->is_supported(source_type)) {
                return place;
            }
            const QString fixed = fixer->fix_place_name(place, lat, lon, source_type);
            if (!fixed.isEmpty() && fixed != place) {
                get_logger().debug(QStringLiteral("地名修正: ") + place + QStringLiteral(" -> ") +
                                   fixed + QStringLiteral(" (") + source_type +
                                   QStringLiteral(")"));
                return fixed;
            }
        } catch (const std::exception& e) {
            get_logger().debug(QStringLiteral("地名修正失败: ") + error_text(e));
        }
        return place;
    };

    // When the config enables the place-name fix, it replaces translation entirely. Otherwise
    // translation is tried first, and the coordinate fix runs only after a translation attempt
    // that yields nothing new or throws.
    const TranslationConfig& tc = translation();
    if (should_apply_place_name_fix(tc)) {
        return coordinate_fix();
    }
    // With translation disabled, not wanted for this place, or no translator, the original place
    // is returned and the coordinate fix is not tried.
    if (!tc.enabled || !should_translate_place_name(source_type, place) || translator == nullptr) {
        return place;
    }
    try {
        const QString translated = translator->translate(place);
        // A whitespace-only or identical translation counts as no translation and falls through to
        // the coordinate fix.
        if (!translated.trimmed().isEmpty() && translated != place) {
            get_logger().info(QStringLiteral("地名翻译: ") + place + QStringLiteral(" -> ") +
                              translated + QStringLiteral(" (") + source_type +
                              QStringLiteral(")"));
            return translated;
        }
    } catch (const std::exception& e) {
        get_logger().warning(QStringLiteral("翻译地名失败，保持原文: ") + place +
                             QStringLiteral(", 错误: ") + error_text(e));
    } catch (...) {
        get_logger().warning(QStringLiteral("翻译地名失败，保持原文: ") + place +
                             QStringLiteral(", 错误: ") + kUnknownError);
    }
    return coordinate_fix();
}

// ---------------------------------------------------------------- sentences

namespace {

// Whitespace-only text counts as empty throughout this file.
bool has_text(const QString& s) {
    return !s.trimmed().isEmpty();
}

// Rule 10's default names.
QString default_warning_name(const QString& st) {
    static const QHash<QString, QString> names = {
        {QStringLiteral("cea"), QStringLiteral("中国地震预警网")},
        {QStringLiteral("cea-pr"), QStringLiteral("省级地震局")},
        {QStringLiteral("cwa-eew"), QStringLiteral("台湾中央气象局")},
        {QStringLiteral("jma"), QStringLiteral("日本气象厅")},
        {QStringLiteral("sa"), QStringLiteral("美国ShakeAlert")},
        {QStringLiteral("kma-eew"), QStringLiteral("韩国气象厅")},
        {QStringLiteral("wolfx_jma_eew"), QStringLiteral("緊急地震速報")},
        {QStringLiteral("wolfx_sc_eew"), QStringLiteral("四川省地震局")},
        {QStringLiteral("wolfx_fj_eew"), QStringLiteral("福建省地震局")},
        {QStringLiteral("wolfx_cenc_eew"), QStringLiteral("中国地震台网地震预警")},
    };
    return names.value(st, QStringLiteral("地震预警"));
}

// Normalises a province name into a header. "四川省" matches a suffix and keeps its spelling; "北京"
// gains 市; "广西" maps to its full region name; any other bare name such as "四川" gains 省. An empty
// name gives the generic provincial header.
QString provincial_header(const QString& province) {
    const QString p = province.trimmed();
    if (p.isEmpty()) {
        return QStringLiteral("【省级地震局地震预警】");
    }
    // A name that already ends with the full header phrase is wrapped as is, so the phrase is not
    // added twice.
    if (p.endsWith(QStringLiteral("地震局地震预警"))) {
        return QStringLiteral("【") + p + QStringLiteral("】");
    }
    for (const char16_t* suffix :
         {u"省", u"市", u"壮族自治区", u"回族自治区", u"维吾尔自治区", u"自治区"}) {
        if (p.endsWith(QString::fromUtf16(suffix))) {
            return QStringLiteral("【") + p + QStringLiteral("地震局地震预警】");
        }
    }
    for (const char16_t* city : {u"北京", u"上海", u"天津", u"重庆"}) {
        if (p == QString::fromUtf16(city)) {
            return QStringLiteral("【") + p + QStringLiteral("市地震局地震预警】");
        }
    }
    static const QHash<QString, QString> regions = {
        {QStringLiteral("内蒙古"), QStringLiteral("内蒙古自治区")},
        {QStringLiteral("广西"), QStringLiteral("广西壮族自治区")},
        {QStringLiteral("西藏"), QStringLiteral("西藏自治区")},
        {QStringLiteral("宁夏"), QStringLiteral("宁夏回族自治区")},
        {QStringLiteral("新疆"), QStringLiteral("新疆维吾尔自治区")},
    };
    if (auto it = regions.constFind(p); it != regions.constEnd()) {
        return QStringLiteral("【") + *it + QStringLiteral("地震局地震预警】");
    }
    return QStringLiteral("【") + p + QStringLiteral("省地震局地震预警】");
}

// Used only for records flagged kovra. Known sources get fixed headers. Others use the
// organisation, adding the warning phrase only when the organisation text does not already contain
// it or the 地震情报 phrase.
QString kovra_warning_header(const EventRecord& record, const QString& st, const QString& org) {
    if (st == QLatin1String("cea")) {
        return QStringLiteral("【中国地震预警网地震预警】");
    }
    if (st == QLatin1String("cea-pr")) {
        return provincial_header(trimmed_text(record, "province"));
    }
    if (st == QLatin1String("cwa-eew")) {
        return QStringLiteral("【台湾省气象署地震预警】");
    }
    if (st == QLatin1String("sa")) {
        return QStringLiteral("【美国ShakeAlert地震预警】");
    }
    if (st == QLatin1String("jma")) {
        const QString info = trimmed_text(record, "info_type");
        if (info.isEmpty()) {
            return QStringLiteral("【日本气象厅  緊急地震速報】");
        }
        return QStringLiteral("【日本气象厅  緊急地震速報  ") + info + QStringLiteral("】");
    }
    if (st == QLatin1String("kma-eew")) {
        return QStringLiteral("【韩国气象厅地震预警】");
    }
    if (!org.isEmpty()) {
        if (org.contains(QStringLiteral("地震预警")) || org.contains(QStringLiteral("地震情报"))) {
            return QStringLiteral("【") + org + QStringLiteral("】");
        }
        return QStringLiteral("【") + org + QStringLiteral("地震预警】");
    }
    return QStringLiteral("【地震预警】");
}

// Headers for records not flagged kovra. For the two JMA relay sources, a warn_area_type value X
// gives "【Wolfx 緊急地震速報 X】" or the EQSC equivalent, and without it the header ends after 緊急地震速報.
QString warning_header(const EventRecord& record, const QString& st, const QString& org) {
    if (record.flag(QStringLiteral("kovra"))) {
        return kovra_warning_header(record, st, org);
    }
    if (st == QLatin1String("wolfx_jma_eew") || st == QLatin1String("eqsc_jma_eew")) {
        const QString prefix =
            st == QLatin1String("wolfx_jma_eew") ? QStringLiteral("Wolfx") : QStringLiteral("EQSC");
        const QString warn = trimmed_text(record, "warn_area_type");
        if (warn.isEmpty()) {
            return QStringLiteral("【") + prefix + QStringLiteral(" 緊急地震速報】");
        }
        return QStringLiteral("【") + prefix + QStringLiteral(" 緊急地震速報 ") + warn +
               QStringLiteral("】");
    }
    static const QHash<QString, QString> fixed = {
        {QStringLiteral("p2pquake_eew"), QStringLiteral("【P2PQuake 緊急地震速報】")},
        {QStringLiteral("openquake_gq"), QStringLiteral("【GlobalQuake地震预警】")},
        {QStringLiteral("globalquake"), QStringLiteral("【GlobalQuake地震预警】")},
        {QStringLiteral("wolfx_sc_eew"), QStringLiteral("【Wolfx四川省地震局】")},
        {QStringLiteral("wolfx_fj_eew"), QStringLiteral("【Wolfx福建省地震局】")},
        {QStringLiteral("wolfx_cenc_eew"), QStringLiteral("【Wolfx中国地震台网】")},
        {QStringLiteral("wolfx_cq_eew"), QStringLiteral("【Wolfx重庆市地震局】")},
        {QStringLiteral("wolfx_cwa_eew"), QStringLiteral("【Wolfx 台湾中央气象署】")},
        {QStringLiteral("early_est"), QStringLiteral("【Early-est预警】")},
    };
    // The fixed table is consulted before the jma and cea-pr cases, so a source listed there never
    // reaches them.
    if (auto it = fixed.constFind(st); it != fixed.constEnd()) {
        return *it;
    }
    if (st == QLatin1String("jma")) {
        const QString info = trimmed_text(record, "info_type");
        if (info.isEmpty()) {
            return QStringLiteral("【日本气象厅 紧急地震速报】");
        }
        return QStringLiteral("【日本气象厅 紧急地震速报 ") + info + QStringLiteral("】");
    }
    // cea-pr without a province falls through to the organisation and then to the default name.
    if (st == QLatin1String("cea-pr")) {
        const QString province = trimmed_text(record, "province");
        if (!province.isEmpty()) {
            return QStringLiteral("【") + province + QStringLiteral("地震局地震预警】");
        }
    }
    // An organisation that already ends with 预警 or names a warning/information phrase is wrapped
    // as is. Otherwise 预警 is appended, so "X" becomes "【X预警】".
    if (!org.isEmpty()) {
        if (org.contains(QStringLiteral("地震预警")) || org.contains(QStringLiteral("地震情报")) ||
            org.endsWith(QStringLiteral("预警"))) {
            return QStringLiteral("【") + org + QStringLiteral("】");
        }
        return QStringLiteral("【") + org + QStringLiteral("预警】");
    }
    // Example: source cea with no organisation gives "【中国地震预警网预警】".
    return QStringLiteral("【") + default_warning_name(st) + QStringLiteral("预警】");
}

// Used when a warning sentence turns out empty or uninformative. The organisation takes precedence
// over the source's default name.
QString warning_fallback(const QString& org, const QString& st) {
    if (!org.isEmpty()) {
        return QStringLiteral("【") + org + QStringLiteral("预警】数据更新");
    }
    if (!st.isEmpty()) {
        return QStringLiteral("【") + default_warning_name(st) + QStringLiteral("预警】数据更新");
    }
    return QStringLiteral("【地震预警】数据更新");
}

// Picks one of four shapes depending on whether place and a positive magnitude are known; the
// magnitude text comes from fmt::magnitude. With leading_comma and nothing known it returns empty,
// so a report does not end on a dangling comma. Without leading_comma it returns a bare 发生地震 for
// warnings.
QString event_piece(const QString& place, double magnitude, bool leading_comma) {
    const QString comma = leading_comma ? QStringLiteral("，") : QString();
    if (!place.isEmpty() && magnitude > 0) {
        return comma + place + QStringLiteral("发生") + fmt::magnitude(magnitude) +
               QStringLiteral("级地震");
    }
    if (!place.isEmpty()) {
        return comma + place + QStringLiteral("发生地震");
    }
    if (magnitude > 0) {
        return comma + QStringLiteral("发生") + fmt::magnitude(magnitude) +
               QStringLiteral("级地震");
    }
    return leading_comma ? QString() : QStringLiteral("发生地震");
}

// Assembles pieces in a fixed order: header, report number, time, event, depth, intensity, then
// source-specific extras. A std::exception anywhere yields an organisation-based fallback instead
// of propagating.
QString warning_sentence(const EventRecord& record, const FormatContext& context) {
    const QString org = fmt::organization(record);
    const QString st = record.source_type();
    try {
        const QString place = context.localize_place_name(fmt::raw_place(record), st, record);
        const double magnitude = record.number(QStringLiteral("magnitude"), 0.0);
        std::optional<int> updates = record.updates();
        // ShakeAlert records without an update count are numbered as report 1, so they still show
        // a report number.
        if (!updates && st == QLatin1String("sa")) {
            updates = 1;
        }
        const std::optional<double> depth =
            record.flag(QStringLiteral("jma_omit_depth")) ? std::nullopt : fmt::depth(record);
        const QString shock_time = fmt::shock_time(record);

        QStringList pieces;
        pieces << warning_header(record, st, org);
        if (updates) {
            // Only these sources print 最终报 for a final report. Every other source keeps printing
            // its report number even when final.
            static const QSet<QString> final_family = {
                QStringLiteral("jma"), QStringLiteral("wolfx_jma_eew"),
                QStringLiteral("wolfx_fj_eew"), QStringLiteral("eqsc_jma_eew")};
            if (record.is_final() && final_family.contains(st)) {
                pieces << QStringLiteral("最终报");
            } else {
                pieces << (QStringLiteral("第") + QString::number(*updates) + QStringLiteral("报"));
            }
        }
        if (!shock_time.isEmpty()) {
            // The time is wrapped in full-width commas, which is why event_piece is called without
            // its own leading comma.
            pieces << (QStringLiteral("，") + shock_time + QStringLiteral("，"));
        }
        pieces << event_piece(place, magnitude, false);
        // A sentence that names nothing but the header, perhaps a report number, and a bare
        // "发生地震" tells the reader nothing; any time, place or magnitude is worth showing.
        const bool names_nothing = shock_time.isEmpty() && place.isEmpty() && !(magnitude > 0);
        // The piece count before the optional extras. If names_nothing holds and no depth,
        // intensity or extra was appended, the fallback is used. Example: header + 第1报 + 发生地震
        // alone becomes 【org预警】数据更新.
        const qsizetype bare_size = pieces.size();
        if (depth) {
            pieces << (QStringLiteral("，震源深度") + fmt::depth_km(*depth) +
                       QStringLiteral("公里"));
        }
        if (const QString intensity = fmt::intensity_piece(record); !intensity.isEmpty()) {
            pieces << intensity;
        }
        if (st == QLatin1String("p2pquake_eew")) {
            const QString areas = trimmed_text(record, "warning_areas");
            if (!areas.isEmpty()) {
                pieces << (QStringLiteral("，警戒区域：") + areas);
            }
        }
        // Accuracy fields for this source follow a 。 as a separate clause, joined by full-width
        // commas and omitted when all three are empty.
        if (st == QLatin1String("wolfx_jma_eew")) {
            QStringList accuracy;
            const QString epicenter = trimmed_text(record, "wolfx_jma_accuracy_epicenter");
            const QString depth_accuracy = trimmed_text(record, "wolfx_jma_accuracy_depth");
            const QString magnitude_accuracy = trimmed_text(record, "wolfx_jma_accuracy_magnitude");
            if (!epicenter.isEmpty()) {
                accuracy << (QStringLiteral("震中精度：") + epicenter);
            }
            if (!depth_accuracy.isEmpty()) {
                accuracy << (QStringLiteral("深度精度：") + depth_accuracy);
            }
            if (!magnitude_accuracy.isEmpty()) {
                accuracy << (QStringLiteral("震级精度：") + magnitude_accuracy);
            }
            if (!accuracy.isEmpty()) {
                pieces << (QStringLiteral("。") + accuracy.join(QStringLiteral("，")));
            }
        }
        const QString result = pieces.join(QString());
        if (!has_text(result) || (names_nothing && pieces.size() == bare_size)) {
            get_logger().warning(QStringLiteral("预警消息格式化结果为空或不完整，数据: ") +
                                 fmt::dump(record));
            return warning_fallback(org, st);
        }
        return result;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("格式化预警消息时出错: ") + error_text(e) +
                           QStringLiteral(", 数据: ") + fmt::dump(record));
        // This catch consults only the organisation, not the source's default name as
        // warning_fallback does.
        if (org.isEmpty()) {
            return QStringLiteral("【地震预警】数据更新");
        }
        return QStringLiteral("【") + org + QStringLiteral("预警】数据更新");
    }
}

// Strips enclosing [...] and 【...】 pairs repeatedly, trimming each time.
QString strip_brackets(QString text) {
    text = text.trimmed();
    for (;;) {
        if (text.size() >= 2 && text.startsWith(QLatin1Char('[')) &&
            text.endsWith(QLatin1Char(']'))) {
            text = text.mid(1, text.size() - 2).trimmed();
        } else if (text.size() >= 2 && text.startsWith(QStringLiteral("【")) &&
                   text.endsWith(QStringLiteral("】"))) {
            text = text.mid(1, text.size() - 2).trimmed();
        } else {
            return text;
        }
    }
}

// Python's str.strip("[]").
QString strip_square(const QString& text) {
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && (text[b] == QLatin1Char('[') || text[b] == QLatin1Char(']'))) {
        ++b;
    }
    while (e > b && (text[e - 1] == QLatin1Char('[') || text[e - 1] == QLatin1Char(']'))) {
        --e;
    }
    return text.mid(b, e - b);
}

// The provider's raw infoTypeName wins. The normalised info_type field is used only when the raw
// one is empty.
QString info_type_name(const EventRecord& record) {
    const QString raw = values::text(record.raw_object().value(QStringLiteral("infoTypeName")));
    return raw.isEmpty() ? values::text(record.value(QStringLiteral("info_type"))) : raw;
}

// Headers for records flagged kovra. Weather alarms, tsunami and CENC need record fields; the
// remaining known sources come from the fixed table, and the rest fall back to the organisation.
QString kovra_report_header(const EventRecord& record, const QString& st, const QString& org) {
    if (st == QLatin1String("weatheralarm")) {
        return QStringLiteral("【中国气象局气象预警】");
    }
    if (st == QLatin1String("tsunami")) {
        const QJsonObject details = record.raw_object().value(QStringLiteral("details")).toObject();
        const QString batch = values::text(details.value(QStringLiteral("batch"))).trimmed();
        // The tsunami suffix prefers the warning level and falls back to the title. Example: batch
        // "3" with level L gives "【自然资源部海啸预警中心 第3报 L】".
        QString suffix = trimmed_text(record, "tsunami_warning_level");
        if (suffix.isEmpty()) {
            suffix = trimmed_text(record, "tsunami_warning_title");
        }
        const QString centre = QStringLiteral("【自然资源部海啸预警中心");
        if (!batch.isEmpty() && !suffix.isEmpty()) {
            return centre + QStringLiteral(" 第") + batch + QStringLiteral("报 ") + suffix +
                   QStringLiteral("】");
        }
        if (!batch.isEmpty()) {
            return centre + QStringLiteral(" 第") + batch + QStringLiteral("报】");
        }
        if (!suffix.isEmpty()) {
            return centre + QStringLiteral(" ") + suffix + QStringLiteral("】");
        }
        return centre + QStringLiteral("】");
    }
    if (st == QLatin1String("cenc")) {
        const QString before = info_type_name(record);
        const QString stripped = strip_brackets(before);
        // The intensity-report phrase is checked both before and after stripping brackets, so it
        // is found however the info type is wrapped.
        if (stripped.contains(QStringLiteral("烈度速报")) ||
            before.contains(QStringLiteral("烈度速报"))) {
            return QStringLiteral("【中国地震台网中心地震烈度速报】");
        }
        if (!stripped.isEmpty()) {
            return QStringLiteral("【中国地震台网中心地震信息 ") + stripped + QStringLiteral("】");
        }
        return QStringLiteral("【中国地震台网中心地震信息】");
    }
    static const QHash<QString, QString> fixed = {
        {QStringLiteral("cenc-ir"), QStringLiteral("【中国地震台网中心地震烈度速报】")},
        {QStringLiteral("ningxia"), QStringLiteral("【宁夏回族自治区地震局地震信息】")},
        {QStringLiteral("guangxi"), QStringLiteral("【广西壮族自治区地震局地震信息】")},
        {QStringLiteral("shanxi"), QStringLiteral("【山西省地震局地震信息】")},
        {QStringLiteral("beijing"), QStringLiteral("【北京市地震局地震信息】")},
        {QStringLiteral("yunnan"), QStringLiteral("【云南省地震局地震信息】")},
        {QStringLiteral("cwa"), QStringLiteral("【台湾省气象署地震报告】")},
        {QStringLiteral("hko"), QStringLiteral("【香港天文台地震信息】")},
        {QStringLiteral("usgs"), QStringLiteral("【美国地质调查局地震信息】")},
        {QStringLiteral("emsc"), QStringLiteral("【欧洲地中海地震中心地震信息】")},
        {QStringLiteral("bcsf"), QStringLiteral("【法国中央地震研究所地震信息】")},
        {QStringLiteral("gfz"), QStringLiteral("【德国地学研究中心地震信息】")},
        {QStringLiteral("usp"), QStringLiteral("【巴西圣保罗大学地震信息】")},
        {QStringLiteral("kma"), QStringLiteral("【韩国气象厅地震信息】")},
        {QStringLiteral("bmkg"), QStringLiteral("【印尼气象气候和地球物理局地震信息】")},
        {QStringLiteral("geonet"), QStringLiteral("【新西兰 GeoNet 地震信息】")},
        {QStringLiteral("ingv"), QStringLiteral("【意大利国家地球物理与火山学研究所地震信息】")},
        {QStringLiteral("tmd"), QStringLiteral("【泰国地震局地震信息】")},
        {QStringLiteral("mmd"), QStringLiteral("【马来西亚气象局地震信息】")},
        {QStringLiteral("nrcan"), QStringLiteral("【加拿大自然资源部地震信息】")},
        {QStringLiteral("fssn"), QStringLiteral("【FSSN 地震信息】")},
    };
    // The fixed table is consulted only after the three field-dependent sources above.
    if (auto it = fixed.constFind(st); it != fixed.constEnd()) {
        return *it;
    }
    if (!org.isEmpty()) {
        return QStringLiteral("【") + org + QStringLiteral("】");
    }
    return QStringLiteral("【地震信息】");
}

// "正式" is checked before "自动", so an info type containing both yields the 正式测定 header.
QString measurement_kind_header(const QString& prefix, const QString& info_type) {
    if (info_type.contains(QStringLiteral("正式"))) {
        return QStringLiteral("【") + prefix + QStringLiteral("正式测定】");
    }
    if (info_type.contains(QStringLiteral("自动"))) {
        return QStringLiteral("【") + prefix + QStringLiteral("自动测定】");
    }
    return QStringLiteral("【") + prefix + QStringLiteral("地震信息】");
}

// Tsunami source types used when deciding whether an organisation name is wrapped without the 地震信息
// suffix.
bool is_tsunami_source(const QString& st) {
    static const QSet<QString> set = {QStringLiteral("ntwc"),
                                      QStringLiteral("ptwc"),
                                      QStringLiteral("incois"),
                                      QStringLiteral("jma_tsunami"),
                                      QStringLiteral("tsunami"),
                                      QStringLiteral("cat_tsunami"),
                                      QStringLiteral("cwa_tsunami"),
                                      QStringLiteral("usgs_tsunami"),
                                      QStringLiteral("海啸信息"),
                                      QStringLiteral("p2pquake_tsunami"),
                                      QStringLiteral("eqsc_jma_tsunami"),
                                      QStringLiteral("openquake_nmefc")};
    return set.contains(st);
}

// The kovra flag takes precedence over every source-specific rule. The measurement-kind headers
// use the normalised info_type passed in by the caller.
QString report_header(const EventRecord& record, const QString& st, const QString& org,
                      const QString& info_type) {
    if (record.flag(QStringLiteral("kovra"))) {
        return kovra_report_header(record, st, org);
    }
    if (st == QLatin1String("wolfx_cenc")) {
        return measurement_kind_header(QStringLiteral("Wolfx中国地震台网中心"), info_type);
    }
    if (st == QLatin1String("wolfx_jma_eqlist")) {
        return QStringLiteral("【Wolfx JMA 地震情報】");
    }
    if (st == QLatin1String("eqsc_cenc")) {
        return measurement_kind_header(QStringLiteral("EQSC 中国地震台网中心"), info_type);
    }
    static const QHash<QString, QString> fixed = {
        {QStringLiteral("eqsc_jma_report"), QStringLiteral("【EQSC JMA 地震情报】")},
        {QStringLiteral("eqsc_jma_tsunami"), QStringLiteral("【EQSC JMA 海啸情报】")},
        {QStringLiteral("eqsc_cwa"), QStringLiteral("【EQSC 台湾中央气象署地震信息】")},
        {QStringLiteral("eqsc_hko"), QStringLiteral("【EQSC 香港天文台地震信息】")},
        {QStringLiteral("eqsc_usgs"), QStringLiteral("【EQSC 美国地质调查局地震信息】")},
        {QStringLiteral("eqsc_emsc"), QStringLiteral("【EQSC 欧洲地中海地震中心地震信息】")},
        {QStringLiteral("openquake_nmefc"), QStringLiteral("【国家海洋环境预报中心海啸预警】")},
    };
    if (auto it = fixed.constFind(st); it != fixed.constEnd()) {
        return *it;
    }
    if (!org.isEmpty()) {
        if (org == QLatin1String("FSSN")) {
            return QStringLiteral("【FSSN 地震信息】");
        }
        if (org == QStringLiteral("香港天文台")) {
            return QStringLiteral("【香港天文台地震信息】");
        }
        if (org == QStringLiteral("美国地质调查局")) {
            return QStringLiteral("【美国地质调查局地震信息】");
        }
        // The combined CENC organisation name is resolved from the raw infoTypeName via
        // strip_square. When neither 正式测定 nor 自动测定 appears, it uses the general CENC information
        // header.
        if (org == QStringLiteral("中国地震台网中心自动测定/正式测定")) {
            const QString kind = strip_square(info_type_name(record));
            if (kind.contains(QStringLiteral("正式测定"))) {
                return QStringLiteral("【中国地震台网中心正式测定】");
            }
            if (kind.contains(QStringLiteral("自动测定"))) {
                return QStringLiteral("【中国地震台网中心自动测定】");
            }
            return QStringLiteral("【中国地震台网中心地震信息】");
        }
        // Tsunami records and organisation names already naming information or tsunami are wrapped
        // as is. Every other organisation gets 地震信息 appended.
        if (record.is_tsunami() || is_tsunami_source(st) ||
            org.contains(QStringLiteral("地震信息")) || org.contains(QStringLiteral("地震情报")) ||
            org.contains(QStringLiteral("海啸"))) {
            return QStringLiteral("【") + org + QStringLiteral("】");
        }
        return QStringLiteral("【") + org + QStringLiteral("地震信息】");
    }
    return QStringLiteral("【地震信息】");
}

// Assembles header + time + event + depth + intensity, plus JMA intensity-area detail for the
// three JMA report sources.
QString report_sentence(const EventRecord& record, const FormatContext& context) {
    const QString st = record.source_type();
    const QString org = fmt::organization(record);
    const QString place = context.localize_place_name(fmt::raw_place(record), st, record);
    const double magnitude = record.number(QStringLiteral("magnitude"), 0.0);
    QString shock_time = fmt::shock_time(record);
    // A missing shock time is replaced by the current display time, so the header is always
    // followed by a time.
    if (shock_time.isEmpty()) {
        shock_time = now_display_str();
    }
    const std::optional<double> depth = fmt::depth(record);
    const QString info_type = values::text(record.value(QStringLiteral("info_type")));

    QString text = report_header(record, st, org, info_type) + shock_time;
    // Tsunami and PTWC records return early through their own builders and skip the event, depth
    // and intensity pieces. The tsunami check comes first, so a PTWC record marked as tsunami gets
    // the tsunami body.
    if (record.is_tsunami()) {
        return text + fmt::tsunami_body(record, context, place, magnitude, depth);
    }
    if (st == QLatin1String("ptwc")) {
        return fmt::ptwc_sentence(record, context, text, place, magnitude, depth);
    }
    text += event_piece(place, magnitude, true);
    if (depth) {
        text += QStringLiteral("，震源深度") + fmt::depth_km(*depth) + QStringLiteral("公里");
    }
    text += fmt::intensity_piece(record);
    if (st == QLatin1String("jma_eq") || st == QLatin1String("wolfx_jma_eqlist") ||
        st == QLatin1String("eqsc_jma_report")) {
        // The normalised intensity_areas field is preferred. The raw intensityAreas array is used
        // when it is missing or empty.
        QJsonArray areas = record.value(QStringLiteral("intensity_areas")).toArray();
        if (areas.isEmpty()) {
            areas = record.raw_object().value(QStringLiteral("intensityAreas")).toArray();
        }
        const QString detail = format_jma_intensity_areas_detail(areas);
        if (!detail.isEmpty()) {
            text += QStringLiteral("。") + detail;
        }
    }
    return text;
}

// Places the record's place name after the fixed header, or the fallback text when the place is
// empty.
QString eqsc_summary(const EventRecord& record, const QString& header, const QString& fallback) {
    const QString place = fmt::place_name(record);
    return header + (place.isEmpty() ? fallback : place);
}

// Used for record types without a dedicated builder. Header, place and time are joined with
// spaces, and with neither place nor time the header is followed by " 数据更新".
QString generic_sentence(const EventRecord& record, const FormatContext& context) {
    const QString head = QStringLiteral("【") + fmt::organization(record) + QStringLiteral("】");
    const QString place =
        context.localize_place_name(fmt::place_name(record), record.source_type(), record);
    const QString time = fmt::shock_time(record);
    if (place.isEmpty() && time.isEmpty()) {
        return head + QStringLiteral(" 数据更新");
    }
    QStringList parts{head};
    if (!place.isEmpty()) {
        parts << place;
    }
    if (!time.isEmpty()) {
        parts << time;
    }
    return parts.join(QLatin1Char(' '));
}

// Tsunami level colour, or empty for "use the report colour".
QString tsunami_level_color(const EventRecord& record) {
    // The level text prefers tsunami_warning_level, then tsunami_level, then the raw level. The
    // raw value is also matched separately as an English keyword first.
    const QString raw = trimmed_text(record, "tsunami_level_raw");
    QString level = trimmed_text(record, "tsunami_warning_level");
    if (level.isEmpty()) {
        level = trimmed_text(record, "tsunami_level");
    }
    if (level.isEmpty()) {
        level = raw;
    }
    if (raw.isEmpty() && level.isEmpty()) {
        return {};
    }
    if (!raw.isEmpty()) {
        QString key;
        // Spaces, underscores and hyphens are removed and the result lowercased. Example:
        // "Major_Warning" becomes "majorwarning" and gives red.
        for (const QChar c : raw) {
            if (!c.isSpace() && c != QLatin1Char('_') && c != QLatin1Char('-')) {
                key.append(c);
            }
        }
        key = key.toLower();
        if (key == QLatin1String("warning") || key == QLatin1String("alert") ||
            key == QLatin1String("majorwarning") || key == QLatin1String("threat")) {
            return QStringLiteral("#FF0000");
        }
        if (key == QLatin1String("watch")) {
            return QStringLiteral("#FFFF00");
        }
        if (key == QLatin1String("advisory")) {
            return QStringLiteral("#00BFFF");
        }
        if (key == QLatin1String("information") || key == QLatin1String("info") ||
            key == QLatin1String("cancellation") || key == QLatin1String("cancel") ||
            key == QLatin1String("cancelled") || key == QLatin1String("canceled")) {
            // Information and cancellation keywords return no colour at once. An unrecognised raw
            // keyword falls through to the text matching below.
            return {};
        }
    }
    auto has = [&](const char16_t* s) { return level.contains(QString::fromUtf16(s)); };
    // Cancellation, information and forecast words are checked first, so a level that also
    // contains a warning word still gets no colour.
    if (has(u"解除") || has(u"信息") || has(u"予報") || has(u"预报")) {
        return {};
    }
    if (has(u"红") || has(u"大津波") || has(u"大海啸")) {
        return QStringLiteral("#FF0000");
    }
    // A plain warning word is orange only when it lacks 大 and 注意. Major-warning wording was
    // already caught as red above, and advisory wording with 注意 falls through to yellow.
    if (has(u"橙") || ((has(u"警報") || has(u"警报")) && !has(u"大") && !has(u"注意"))) {
        return QStringLiteral("#FF8C00");
    }
    if (has(u"黄") || has(u"注意")) {
        return QStringLiteral("#FFFF00");
    }
    if (has(u"蓝") || has(u"咨询")) {
        return QStringLiteral("#00BFFF");
    }
    return {};
}

// Unknown or missing levels and exceptions get the default yellow #FFF500. Any extracted level
// other than red, orange or yellow maps to blue.
QString weather_level_color(const EventRecord& record) {
    try {
        const std::optional<QString> level = extract_weather_level(record);
        if (!level) {
            get_logger().debug(QStringLiteral("无法提取气象预警颜色，使用默认黄色"));
            return QStringLiteral("#FFF500");
        }
        if (*level == QLatin1String("red")) {
            return QStringLiteral("#FF0000");
        }
        if (*level == QLatin1String("orange")) {
            return QStringLiteral("#FF8C00");
        }
        if (*level == QLatin1String("yellow")) {
            return QStringLiteral("#FFFF00");
        }
        return QStringLiteral("#00BFFF");
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("获取气象预警颜色失败: ") + error_text(e));
        return QStringLiteral("#FFF500");
    }
}

}  // namespace

// ---------------------------------------------------------------- MessageProcessor

MessageProcessor::MessageProcessor() {
    // Uses a snapshot of the factory. A factory that returns null leaves translator_ null, and
    // formatting then proceeds without translation. Exceptions from the factory are logged and
    // swallowed.
    const TranslatorFactory factory = translator_factory();
    if (factory) {
        try {
            translator_ = factory();
            if (translator_) {
                get_logger().info(QStringLiteral("翻译服务已初始化"));
            }
        } catch (const std::exception& e) {
            translator_.reset();
            get_logger().error(QStringLiteral("初始化翻译服务失败: ") + error_text(e));
        } catch (...) {
            translator_.reset();
            get_logger().error(QStringLiteral("初始化翻译服务失败: ") + kUnknownError);
        }
    }
}

// Takes the translator and config source directly and does not consult the process-wide factory.
MessageProcessor::MessageProcessor(std::shared_ptr<Translator> translator,
                                   ConfigSource config_source)
    : translator_(std::move(translator)), config_source_(std::move(config_source)) {}

// Falls back to the process-wide config when there is no config source or the source returns null.
std::shared_ptr<const ConfigData> MessageProcessor::config() const {
    if (config_source_) {
        if (auto snapshot = config_source_()) {
            return snapshot;
        }
    }
    return current_config();
}

// Errs towards keeping warnings. Missing or unparseable times, non-finite or huge remaining
// values, and exceptions all count as valid. Only a remaining value of zero or less rejects; for
// example, remaining exactly 0 returns false.
bool MessageProcessor::_is_warning_valid(const EventRecord& record) const {
    try {
        const std::shared_ptr<const ConfigData> cfg = config();
        const MessageConfig& mc = cfg->message_config;
        if (mc.disable_warning_expiry_for_test) {
            return true;
        }
        const std::optional<Age> age = warning_age(record, mc);
        if (!age) {
            return true;
        }
        // Infinity from the test switch path and any value above 1e200 count as an unbounded
        // window.
        if (!std::isfinite(age->remaining) || age->remaining > 1e200) {
            return true;
        }
        if (age->remaining > 0) {
            get_logger().debug(QStringLiteral("预警消息仍在有效期内: source_type=") +
                               record.source_type() + QStringLiteral(", event_id=") +
                               record.event_id() + QStringLiteral(", shock_time=") +
                               fmt::shock_time(record) + QStringLiteral(", remained=") +
                               values::whole_half_even(age->remaining) + QStringLiteral("秒"));
            return true;
        }
        get_logger().info(
            QStringLiteral("预警消息已过期(入口判定): source_type=") + record.source_type() +
            QStringLiteral(", event_id=") + record.event_id() + QStringLiteral(", shock_time=") +
            fmt::shock_time(record) + QStringLiteral(", time_diff=") +
            values::fixed(std::trunc(age->time_diff), 0) + QStringLiteral("秒(") +
            values::fixed(age->time_diff / 60.0, 1) + QStringLiteral("分钟), max_seconds=") +
            values::fixed(std::trunc(age->max_seconds), 0));
        return false;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("【消息处理器】 检查预警有效性时出错: ") + error_text(e));
        return true;
    }
}

// For warnings the order is cancellation, then expiry, then sentence building, then sanitising.
// ignore_warning_expiry skips only the expiry check, so cancel reports are still dropped.
std::optional<QString> MessageProcessor::format_message(const EventRecord& record,
                                                        bool ignore_warning_expiry) const {
    try {
        // The context holds a config snapshot and a raw translator pointer. translator_ owns the
        // translator and outlives this call.
        FormatContext context{config(), translator_.get()};
        const QString type = record.type();
        const QString st = record.source_type();
        QString text;
        if (type == QLatin1String("warning")) {
            if (record.is_cancel()) {
                get_logger().info(
                    QStringLiteral("预警取消报（cancel=true），跳过格式化: source_type=") + st +
                    QStringLiteral(", event_id=") + record.event_id());
                return std::nullopt;
            }
            if (!ignore_warning_expiry && !_is_warning_valid(record)) {
                get_logger().debug(
                    QStringLiteral("预警消息已过期（format_message 阶段），忽略: event_id=") +
                    record.event_id() + QStringLiteral(", shock_time=") + fmt::shock_time(record) +
                    QStringLiteral(", source_type=") + st);
                return std::nullopt;
            }
            try {
                text = warning_sentence(record, context);
            } catch (const std::exception& e) {
                get_logger().error(QStringLiteral("格式化预警消息时发生异常: ") + error_text(e) +
                                   QStringLiteral(", 数据: ") + fmt::dump(record));
                return std::nullopt;
            }
            text = fmt::sanitize_caption(text);
            if (!has_text(text)) {
                get_logger().warning(QStringLiteral("预警消息格式化结果为空，数据: ") +
                                     fmt::dump(record));
                return std::nullopt;
            }
            return text;
        }
        if (type == QLatin1String("report")) {
            // The order of checks decides the builder. A record flagged is_cmt takes the
            // moment-tensor branch even if its source is cenc-ir, because that branch is tested
            // first.
            if (st == QLatin1String("talvo_typhoon") || st == QLatin1String("whews_typhoon")) {
                text = fmt::typhoon_sentence(record, context);
            } else if (st == QLatin1String("eqsc_typhoon")) {
                text = eqsc_summary(record, QStringLiteral("【EQSC 台风】"),
                                    QStringLiteral("台风情报"));
            } else if (st == QLatin1String("eqsc_volcano")) {
                text = eqsc_summary(record, QStringLiteral("【EQSC JMA 火山】"),
                                    QStringLiteral("火山情报"));
            } else if (st == QLatin1String("fssn-cmt") || st.startsWith(QLatin1String("cmt_")) ||
                       record.flag(QStringLiteral("is_cmt"))) {
                text = fmt::moment_tensor_sentence(record, context);
            } else if (st == QLatin1String("cenc-ir") || st == QLatin1String("eqsc_cenc_ir")) {
                text = fmt::intensity_report_sentence(record, context);
            } else {
                text = report_sentence(record, context);
            }
        } else if (type == QLatin1String("weather")) {
            // eqsc_typhoon gets the same summary whether it arrives as report or weather.
            if (st == QLatin1String("eqsc_typhoon")) {
                text = eqsc_summary(record, QStringLiteral("【EQSC 台风】"),
                                    QStringLiteral("台风情报"));
            } else {
                text = fmt::weather_sentence(record, context);
            }
        } else if (type == QLatin1String("volcano")) {
            text = fmt::volcano_sentence(record, context);
        } else {
            // Any other type, including an empty one, uses the generic sentence.
            text = generic_sentence(record, context);
        }
        // Non-warning results that sanitise to blank become nullopt without the warning log the
        // warning path writes.
        text = fmt::sanitize_caption(text);
        if (!has_text(text)) {
            return std::nullopt;
        }
        return text;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("【消息处理器】 格式化消息时出错: ") + error_text(e) +
                           QStringLiteral(", 数据: ") + fmt::dump(record));
        return std::nullopt;
    } catch (...) {
        get_logger().error(QStringLiteral("【消息处理器】 格式化消息时出错: ") + kUnknownError +
                           QStringLiteral(", 数据: ") + fmt::dump(record));
        return std::nullopt;
    }
}

// Convenience overload that reads the process-wide config at call time.
QString MessageProcessor::get_message_color(const QString& message_type,
                                            const EventRecord* record) {
    const std::shared_ptr<const ConfigData> cfg = current_config();
    return get_message_color(message_type, record, cfg->message_config);
}

QString MessageProcessor::get_message_color(const QString& message_type, const EventRecord* record,
                                            const MessageConfig& mc) {
    // The type is trimmed before matching. Any type not matched below gets the fixed green
    // #01FF00.
    const QString type = message_type.trimmed();
    if (type == QLatin1String("weather")) {
        // Weather colour depends only on the record's level. Without a record it is the default
        // yellow.
        return record != nullptr ? weather_level_color(*record) : QStringLiteral("#FFF500");
    }
    if (type == QLatin1String("warning")) {
        return mc.warning_color;
    }
    if (type == QLatin1String("report")) {
        // A tsunami report with a recognised level overrides the configured report colour.
        // Cancellations and information levels give empty, which keeps the report colour.
        if (record != nullptr && record->is_tsunami()) {
            const QString color = tsunami_level_color(*record);
            if (!color.isEmpty()) {
                // The level is looked up again only for the log line, in the same order
                // tsunami_level_color uses.
                QString level = trimmed_text(*record, "tsunami_warning_level");
                if (level.isEmpty()) {
                    level = trimmed_text(*record, "tsunami_level");
                }
                if (level.isEmpty()) {
                    level = trimmed_text(*record, "tsunami_level_raw");
                }
                get_logger().info(QStringLiteral("海啸预警颜色: level=") + level +
                                  QStringLiteral(" -> ") + color);
                return color;
            }
        }
        return mc.report_color;
    }
    if (type == QLatin1String("volcano")) {
        return mc.report_color;
    }
    return QStringLiteral("#01FF00");
}

// Delegates entirely to fmt::weather_image_path.
std::optional<QString> MessageProcessor::get_weather_image_path(const EventRecord& record) {
    return fmt::weather_image_path(record);
}

}  // namespace lumaris
