/*
 * Expands `${name}`, `${name+S}` and `${name-S}` placeholders in frame text into times taken from
 * a base moment shifted by S seconds, a random hex id and an MD5 fingerprint, and lists
 * placeholder names it would not expand. `expand_placeholders` walks the matches of one shared
 * pattern, copies the text between them, and asks `expand_one` for each value. `md5` matches are
 * left in place until everything else is expanded, so the digest covers the finished text.
 * `unknown_placeholders` uses the same pattern, plus a looser one, to report names and spellings
 * the expansion would leave as written.
 */
#include "placeholders.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>

namespace lumaris::feedsim {

namespace {

// Offsets from UTC in seconds for `toOffsetFromUtc`: 9 h is 32400 for Japan time and 8 h is 28800
// for Beijing time.
constexpr int kJstOffset = 9 * 3600;
constexpr int kCstOffset = 8 * 3600;

// Group 1 is the name, group 2 the sign, and group 3 the seconds: up to nine integer digits and up
// to three decimals, so the finest offset is one millisecond. For example, `${jst+2.5}` gives jst,
// + and 2.5. The pattern is compiled once, on first use, and shared by every call.
const QRegularExpression& placeholder_pattern() {
    static const QRegularExpression re(
        QStringLiteral(R"(\$\{([a-z_][a-z_0-9]*)(?:([+-])(\d{1,9}(?:\.\d{1,3})?))?\})"));
    return re;
}

// Builds the text from 16-bit random values, each written as four zero-padded lowercase hex
// digits, then trims it to length. For 24 digits the loop runs six times.
QString random_hex(int digits) {
    QString out;
    out.reserve(digits);
    while (out.size() < digits) {
        out += QString::number(QRandomGenerator::global()->generate() & 0xffff, 16)
                   .rightJustified(4, QLatin1Char('0'));
    }
    return out.left(digits);
}

// Empty when the name is unknown (or is md5, which is expanded last).
QString expand_one(const QString& name, const QDateTime& at, const QString& uid) {
    // `at` is already shifted by the placeholder's own offset. Both zone views are computed before
    // the name is checked.
    const QDateTime jst = at.toOffsetFromUtc(kJstOffset);
    const QDateTime cst = at.toOffsetFromUtc(kCstOffset);
    if (name == QLatin1String("jst")) {
        return jst.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
    }
    if (name == QLatin1String("jst_iso")) {
        return jst.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'+09:00'"));
    }
    if (name == QLatin1String("jst_ms")) {
        return jst.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss.zzz"));
    }
    if (name == QLatin1String("jst_min")) {
        return jst.toString(QStringLiteral("yyyy/MM/dd HH:mm"));
    }
    if (name == QLatin1String("jst_hms")) {
        return jst.toString(QStringLiteral("HH:mm:ss"));
    }
    if (name == QLatin1String("jst_id")) {
        return jst.toString(QStringLiteral("yyyyMMddHHmmss"));
    }
    if (name == QLatin1String("jst_tg")) {
        return jst.toString(QStringLiteral("yyMMddHHmmss"));
    }
    if (name == QLatin1String("cst")) {
        return cst.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    if (name == QLatin1String("cst_id")) {
        return cst.toString(QStringLiteral("yyyyMMddHHmmss"));
    }
    if (name == QLatin1String("utc")) {
        return at.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    }
    if (name == QLatin1String("epoch")) {
        return QString::number(at.toSecsSinceEpoch());
    }
    if (name == QLatin1String("epoch_ms")) {
        return QString::number(at.toMSecsSinceEpoch());
    }
    if (name == QLatin1String("uid")) {
        return uid;
    }
    // An empty result tells the caller to keep the placeholder text. `md5`, `base` and every
    // unlisted name end up here.
    return {};
}

}  // namespace

QStringList placeholder_names() {
    return {QStringLiteral("jst_iso"), QStringLiteral("jst"),     QStringLiteral("jst_ms"),
            QStringLiteral("jst_min"), QStringLiteral("jst_hms"), QStringLiteral("jst_id"),
            QStringLiteral("jst_tg"),  QStringLiteral("cst"),     QStringLiteral("cst_id"),
            QStringLiteral("utc"),     QStringLiteral("epoch"),   QStringLiteral("epoch_ms"),
            QStringLiteral("uid"),     QStringLiteral("md5"),     QStringLiteral("base")};
}

// Text with no `${` is returned untouched, without any UTF-8 round trip. One uid is drawn per
// call, so every `${uid}` in one frame gets the same value.
QByteArray expand_placeholders(const QByteArray& text, const QDateTime& base) {
    if (!text.contains("${")) {
        return text;
    }
    const QString source = QString::fromUtf8(text);
    const QString uid = random_hex(24);
    QString out;
    out.reserve(source.size() + 64);
    qsizetype pos = 0;
    bool has_md5 = false;
    QRegularExpressionMatchIterator it = placeholder_pattern().globalMatch(source);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Copies the literal text between the previous match and this one. `pos` then moves past
        // the match.
        out += QStringView(source).mid(pos, m.capturedStart() - pos);
        pos = m.capturedEnd();
        const QString name = m.captured(1);
        if (name == QLatin1String("md5")) {
            has_md5 = true;
            // The `md5` token is copied as written and replaced only after the loop, because its
            // digest needs the rest of the frame expanded first.
            out += m.captured(0);
            continue;
        }
        qint64 offset_ms = 0;
        if (m.capturedLength(3) > 0) {
            // The seconds are scaled to milliseconds and rounded, not truncated. For example,
            // "1.25" becomes 1250 ms and "0.001" becomes 1 ms. With no offset group, the base time
            // is used as is.
            offset_ms = std::llround(m.captured(3).toDouble() * 1000.0);
            if (m.captured(2) == QLatin1String("-")) {
                offset_ms = -offset_ms;
            }
        }
        // Each placeholder is shifted separately. With a base of 09:30:00 JST, `${jst_hms-60}`
        // gives 09:29:00 and `${jst_hms}` gives 09:30:00 in the same frame.
        const QString value = expand_one(name, base.addMSecs(offset_ms), uid);
        out += value.isEmpty() ? m.captured(0) : value;
    }
    out += QStringView(source).mid(pos);
    // The digest is taken over the text that still holds the literal `${md5}` tokens, and then
    // every exact `${md5}` is replaced. An `md5` with an offset is kept as written.
    if (has_md5) {
        const QByteArray digest =
            QCryptographicHash::hash(out.toUtf8(), QCryptographicHash::Md5).toHex();
        out.replace(QStringLiteral("${md5}"), QString::fromLatin1(digest));
    }
    return out.toUtf8();
}

// Used when a scenario is loaded, to warn about names that would pass through unexpanded. Each
// name is reported once.
QStringList unknown_placeholders(const QByteArray& text) {
    QStringList unknown;
    if (!text.contains("${")) {
        return unknown;
    }
    // `base` counts as known here even though `expand_one` does not expand it.
    const QStringList known = placeholder_names();
    QRegularExpressionMatchIterator it = placeholder_pattern().globalMatch(QString::fromUtf8(text));
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (!known.contains(name) && !unknown.contains(name)) {
            unknown << name;
        }
    }
    // Spelled like a placeholder but not matching the pattern at all (for example ${jst+x}).
    static const QRegularExpression loose(QStringLiteral(R"(\$\{([^}]{0,40})\})"));
    // The loose pattern catches `${...}` runs of up to 40 non-brace characters. Any run that the
    // strict pattern rejects is reported by its inner text; for example, `${jst+x}` is reported as
    // "jst+x".
    it = loose.globalMatch(QString::fromUtf8(text));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!placeholder_pattern().match(m.captured(0)).hasMatch() &&
            !unknown.contains(m.captured(1))) {
            unknown << m.captured(1);
        }
    }
    return unknown;
}

}  // namespace lumaris::feedsim
