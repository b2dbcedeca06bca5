/*
 * Builds the Chinese caption text for tsunami, moment tensor, intensity report, typhoon, weather
 * and volcano messages from EventRecord fields, and chooses online icon URLs for weather warnings.
 * Shared helpers in fmt read trimmed field text, count and cut text by code points rather than
 * UTF-16 units, fold or collapse white space, and strip control characters. The display-time
 * helpers put parsed times and the current time on one seconds scale. Tsunami text goes through
 * clean_tsunami_remarks or a source-specific assembly, with foreign text passed through
 * FormatContext::translate_text_if_needed. Each sentence builder reads the record and context and
 * returns a string; weather_image_path also logs which icon source it used.
 */
#include "pipeline/hazard_formatting.h"

#include "base/logger.h"
#include "config/deployment.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"
#include "seismology/geo_filters.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <QTimeZone>
#include <QUrl>

#include <array>
#include <cmath>
#include <exception>

namespace lumaris {

namespace fmt {

// The message is decoded with the local 8-bit encoding.
QString error_text(const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
}

QString trimmed_text(const EventRecord& record, const char* key) {
    return values::text(record.value(QString::fromLatin1(key))).trimmed();
}

QString trimmed_text(const QJsonObject& object, const char* key) {
    return values::text(object.value(QString::fromLatin1(key))).trimmed();
}

}  // namespace fmt

using fmt::error_text;
using fmt::trimmed_text;

namespace {

// The first of the keys whose trimmed text is not empty.
QString first_text(const EventRecord& record, std::initializer_list<const char*> keys) {
    // Keys are tried in the order given, and an empty string comes back when all of them are
    // blank.
    for (const char* key : keys) {
        const QString s = trimmed_text(record, key);
        if (!s.isEmpty()) {
            return s;
        }
    }
    return {};
}

// The value of the first key that is present and not null.
QJsonValue first_present(const QJsonObject& object, std::initializer_list<const char*> keys) {
    // Missing and null values are both skipped; Undefined comes back when none is usable.
    for (const char* key : keys) {
        const QJsonValue v = object.value(QString::fromLatin1(key));
        if (!v.isUndefined() && !v.isNull()) {
            return v;
        }
    }
    return QJsonValue(QJsonValue::Undefined);
}

// Only the full-width marks count, so text ending in an ASCII '.' still gets a "。" appended by
// callers.
bool ends_with_sentence_mark(const QString& text) {
    return text.endsWith(QStringLiteral("。")) || text.endsWith(QStringLiteral("！")) ||
           text.endsWith(QStringLiteral("？"));
}

// Removes trailing white space only, leaving any leading white space in place.
QString right_trimmed(const QString& text) {
    qsizetype e = text.size();
    while (e > 0 && text[e - 1].isSpace()) {
        --e;
    }
    return text.left(e);
}

}  // namespace

// ---------------------------------------------------------------- translation of texts

QString FormatContext::translate_text_if_needed(const QString& text) const {
    // Returns the text unchanged when translation is off, no translator is set, or the text is
    // empty.
    if (!translation().enabled || translator == nullptr || text.isEmpty()) {
        return text;
    }
    bool foreign = false;
    // Text counts as foreign if any non-space character lies outside U+4E00–U+9FFF. For example,
    // "地震 M5" is foreign because of 'M', and "地震。" is too, because "。" is outside that range.
    for (const QChar c : text) {
        if (!(c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) && !c.isSpace()) {
            foreign = true;
            break;
        }
    }
    if (!foreign) {
        return text;
    }
    // A throwing translator or a blank result keeps the original text; failures are only logged at
    // debug level.
    try {
        const QString translated = translator->translate(text).trimmed();
        if (!translated.isEmpty()) {
            return translated;
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("文本翻译失败，保持原文: ") + error_text(e));
    } catch (...) {
        get_logger().debug(QStringLiteral("文本翻译失败，保持原文: 未知错误"));
    }
    return text;
}

namespace fmt {

// ---------------------------------------------------------------- shared forms

QString magnitude(double m) {
    return values::fixed(m, 1);
}

std::optional<double> depth(const EventRecord& record) {
    // Negative depths count as absent; a depth of 0 is kept.
    const std::optional<double> d = values::number(record.value(QStringLiteral("depth")));
    if (d && *d >= 0.0) {
        return d;
    }
    return std::nullopt;
}

QString depth_km(double depth) {
    return values::whole_half_even(depth);
}

QString organization(const EventRecord& record) {
    return trimmed_text(record, "organization");
}

QString shock_time(const EventRecord& record) {
    return trimmed_text(record, "shock_time");
}

QString place_name(const EventRecord& record) {
    return trimmed_text(record, "place_name");
}

QString raw_place(const EventRecord& record) {
    // The Chinese place name wins whenever it is not blank.
    const QString zh = trimmed_text(record, "placename_zh");
    return zh.isEmpty() ? trimmed_text(record, "place_name") : zh;
}

QString intensity_piece(const EventRecord& record) {
    // Presence is checked against the record and its raw object with one key order; the value is
    // then taken from the record first and then raw, with the two epi keys in swapped order.
    static const std::array<QString, 6> presence_keys = {
        QStringLiteral("intensity"),    QStringLiteral("max_intensity"),
        QStringLiteral("epiIntensity"), QStringLiteral("epi_intensity"),
        QStringLiteral("MaxIntensity"), QStringLiteral("maxIntensity")};
    static const std::array<QString, 6> value_keys = {
        QStringLiteral("intensity"),     QStringLiteral("max_intensity"),
        QStringLiteral("epi_intensity"), QStringLiteral("epiIntensity"),
        QStringLiteral("MaxIntensity"),  QStringLiteral("maxIntensity")};
    const QJsonObject raw = record.raw_object();
    bool present = false;
    for (const QString& k : presence_keys) {
        if (record.contains(k) || raw.contains(k)) {
            present = true;
            break;
        }
    }
    if (!present) {
        return {};
    }
    QJsonValue value(QJsonValue::Undefined);
    auto pick = [&](const QJsonObject& object) {
        for (const QString& k : value_keys) {
            const QJsonValue v = object.value(k);
            // Null, blank text and values that have no text form (booleans, lists, objects)
            // count as absent, so nothing unreadable reaches the caption.
            if (!values::is_blank(v) && !values::text(v).trimmed().isEmpty()) {
                value = v;
                return true;
            }
        }
        return false;
    };
    if (!pick(record.object()) && !pick(raw)) {
        return {};
    }
    // Returned pieces start with "，" so callers can append them directly. For example, a numeric
    // value "6" becomes "，最大烈度6.0" unless the source type is in one of the two lists, which keep
    // the text as given.
    const QString given = values::text(value).trimmed();
    // Lower-cased before the lookups, so the source lists are matched by lower-case names.
    const QString st = record.source_type().toLower();
    if (SOURCE_JP_TW_REPORT_MAX_SHINDO().contains(st)) {
        return QStringLiteral("，最大震度") + given;
    }
    if (SOURCE_NO_CHINA_EPI_ESTIMATE().contains(st)) {
        return QStringLiteral("，预估最大震度") + given;
    }
    const std::optional<double> n = values::number(value);
    // A value of 0 or less, or a non-numeric value, falls through and is shown as its raw text.
    if (n && *n > 0.0) {
        return QStringLiteral("，最大烈度") + values::fixed(*n, 1);
    }
    return QStringLiteral("，最大烈度") + given;
}

QString dump(const EventRecord& record) {
    return QString::fromUtf8(QJsonDocument(record.object()).toJson(QJsonDocument::Compact));
}

qsizetype length(const QString& text) {
    // A valid surrogate pair counts once and a lone surrogate counts as one. For example, "a"
    // followed by an emoji has size 3 and length 2.
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
        }
        ++n;
    }
    return n;
}

QString left(const QString& text, qsizetype code_points) {
    if (code_points <= 0) {
        return {};
    }
    // The UTF-16 size is never smaller than the code-point count, so a text within code_points
    // units needs no walk.
    if (text.size() <= code_points) {
        return text;
    }
    qsizetype n = 0;
    qsizetype i = 0;
    // Never splits a surrogate pair: i advances by 2 over a pair, so the cut lands between whole
    // code points.
    while (i < text.size() && n < code_points) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            i += 2;
        } else {
            ++i;
        }
        ++n;
    }
    return text.left(i);
}

QString ellipsize(const QString& text, qsizetype limit, qsizetype keep) {
    // The size test is a shortcut; otherwise the text is cut to keep code points plus "...". With
    // limit 120 and keep 117, the result is at most 120 code points.
    if (text.size() <= limit || length(text) <= limit) {
        return text;
    }
    return right_trimmed(left(text, keep)) + QStringLiteral("...");
}

QString collapse_spaces(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool in_space = false;
    for (const QChar c : text) {
        // Each run of white space, newlines included, becomes one ASCII space; the ends are not
        // trimmed.
        if (c.isSpace()) {
            if (!in_space) {
                out.append(QLatin1Char(' '));
                in_space = true;
            }
        } else {
            out.append(c);
            in_space = false;
        }
    }
    return out;
}

QString fold_lines(const QString& text) {
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) {
        return text;
    }
    QString s = text;
    // CRLF is replaced first so it becomes a single space rather than two.
    s.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return s;
}

namespace {

bool is_unwanted(const QString& text, qsizetype i) {
    const char16_t u = text[i].unicode();
    // C0 controls except tab, LF and CR are unwanted; so are DEL and the C1 range 0x7F–0x9F, and
    // U+FEFF.
    if (u < 0x20) {
        return u != u'\t' && u != u'\n' && u != u'\r';
    }
    if (u >= 0x7F && u <= 0x9F) {
        return true;
    }
    if (u == 0xFEFF) {
        return true;
    }
    // A surrogate is kept only when its partner sits next to it in the original text, so valid
    // pairs survive and lone halves are dropped.
    if (QChar::isHighSurrogate(u)) {
        return !(i + 1 < text.size() && text[i + 1].isLowSurrogate());
    }
    if (QChar::isLowSurrogate(u)) {
        return !(i > 0 && text[i - 1].isHighSurrogate());
    }
    return false;
}

}  // namespace

QString sanitize_caption(const QString& text) {
    qsizetype first = -1;
    // Finds the first unwanted unit; if there is none, the input comes back untouched without
    // copying.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (is_unwanted(text, i)) {
            first = i;
            break;
        }
    }
    if (first < 0) {
        return text;
    }
    QString out = text.left(first);
    out.reserve(text.size());
    // The neighbours are checked in the original text, so dropping characters cannot create a new
    // pair.
    for (qsizetype i = first; i < text.size(); ++i) {
        if (!is_unwanted(text, i)) {
            out.append(text[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------- display times

namespace {

qint64 day_seconds(const QDate& date, int h, int m, int s) {
    static const qint64 base = QDate(1, 1, 1).toJulianDay();
    // Seconds counted from 1 January of year 1 for the given date and wall-clock fields, with no
    // time zone applied.
    return (date.toJulianDay() - base) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::optional<qint64> display_time_seconds(const QString& text) {
    const std::optional<QDateTime> t = parse_display_time(text);
    if (!t) {
        return std::nullopt;
    }
    // Uses the parsed wall-clock fields as they stand; nullopt when the text does not parse.
    return day_seconds(t->date(), t->time().hour(), t->time().minute(), t->time().second());
}

double now_display_seconds() {
    static const qint64 epoch = day_seconds(QDate(1970, 1, 1), 0, 0, 0);
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    const QTimeZone zone = get_display_zone();
    const int offset = zone.isValid() ? zone.offsetFromUtc(utc) : 0;
    // The 1970 base plus Unix seconds plus the display zone's UTC offset puts "now" on the same
    // scale as display_time_seconds. An invalid zone gives offset 0, and milliseconds are kept as
    // a fraction.
    return static_cast<double>(epoch + offset) +
           static_cast<double>(utc.toMSecsSinceEpoch()) / 1000.0;
}

// ---------------------------------------------------------------- tsunami

bool is_product_code(const QString& text) {
    const QString t = text.trimmed();
    // Empty text counts as a code, so callers skip blank fields along with codes.
    if (t.isEmpty()) {
        return true;
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]{6,}$"));
    static const QRegularExpression heading(QStringLiteral("^[A-Za-z]{3,6}[0-9]{0,4}$"));
    // Matches six or more digits, or 3–6 letters followed by up to 4 digits. For example, "WEPA40"
    // matches, while a seven-letter word does not.
    return digits.match(t).hasMatch() || heading.match(t).hasMatch();
}

QString clean_tsunami_remarks(const QString& remarks, const QString& organization) {
    // Each numbered step works on the output of the one before, so their order matters.
    QString text = remarks.trimmed();
    if (text.isEmpty()) {
        return {};
    }
    const QString org = organization.trimmed();
    const QString centre = QStringLiteral("自然资源部海啸预警中心");
    // 1. Leading organisation names.
    for (bool changed = true; changed;) {
        changed = false;
        if (!org.isEmpty() && text.startsWith(org)) {
            text = text.mid(org.size()).trimmed();
            changed = true;
        } else if (text.startsWith(centre)) {
            text = text.mid(centre.size()).trimmed();
            changed = true;
        }
    }
    // 2. A leading "海啸信息".
    const QString info = QStringLiteral("海啸信息");
    // "海啸信息" is removed only when it is the whole text or is followed by an ASCII space or U+3000.
    // For example, "海啸信息 海啸信息 X" becomes "X".
    for (;;) {
        if (text == info) {
            text.clear();
            break;
        }
        if (text.size() > info.size() && text.startsWith(info) &&
            (text[info.size()] == QLatin1Char(' ') || text[info.size()] == QChar(0x3000))) {
            text = text.mid(info.size()).trimmed();
            continue;
        }
        break;
    }
    // 3. The issuing line.
    const qsizetype issued = text.indexOf(QStringLiteral("签发： 海啸信息 "));
    // The full issuing phrase is handled first, so its repeated heading goes along with "签发："; any
    // remaining "签发：" markers are then turned into a space or removed.
    if (issued >= 0) {
        text.replace(issued, QStringLiteral("签发： 海啸信息 ").size(), QStringLiteral(" "));
    }
    text.replace(QStringLiteral("签发： "), QStringLiteral(" "));
    text.remove(QStringLiteral("签发："));
    text = text.trimmed();
    // 4. Time header before the number.
    if (text.startsWith(QStringLiteral("时间：")) && text.contains(QStringLiteral("编号："))) {
        text = text.mid(text.indexOf(QStringLiteral("编号：")));
    }
    // 5. Map captions.
    for (const char16_t* caption :
         {u"地震位置图如下: ", u"地震位置图如下：", u"地震位置图如下： ", u"地图如下所示：",
          u"地图如下所示: ", u"地震位置图如下:", u"地图如下所示： "}) {
        // Every occurrence of each caption is removed, and the text is re-trimmed after each one.
        text.remove(QString::fromUtf16(caption));
        text = text.trimmed();
    }
    // 6. A trailing caption.
    for (const char16_t* caption :
         {u"地震位置图如下:", u"地震位置图如下：", u"地图如下所示：", u"地图如下所示:"}) {
        const QString c = QString::fromUtf16(caption);
        // Only the first caption found at the end is chopped.
        if (text.endsWith(c)) {
            text.chop(c.size());
            break;
        }
        if (text.endsWith(c + QLatin1Char(' '))) {
            text.chop(c.size() + 1);
            break;
        }
    }
    text = text.trimmed();
    // 7. Everything from the monitoring tables on.
    for (const char16_t* marker :
         {u"水位监测信息如下：", u"水位监测信息如下:", u"水位监测信息如下", u"潮位监测信息如下：",
          u"潮位监测信息如下:", u"潮位监测信息如下"}) {
        // The markers are tried in list order, and the text is cut at the first one found.
        const qsizetype at = text.indexOf(QString::fromUtf16(marker));
        if (at >= 0) {
            text = text.left(at);
            break;
        }
    }
    return text.trimmed();
}

QString tsunami_overseas_extra_text(const EventRecord& record, const FormatContext& context) {
    // The first of these keys whose value is not blank and not a code wins; a code or blank value
    // moves on to the next key.
    for (const char* key : {"tsunami_description", "description", "tsunami_instruction"}) {
        const QString value = trimmed_text(record, key);
        if (is_product_code(value)) {
            continue;
        }
        // The first sentence: up to the first run of white space after a sentence mark.
        QString first = value;
        // Stops before the last character, so a mark at the very end never cuts. For example,
        // "Waves expected. Stay away." gives "Waves expected.".
        for (qsizetype i = 0; i + 1 < value.size(); ++i) {
            const QChar c = value[i];
            const bool mark = c == QLatin1Char('.') || c == QLatin1Char('!') ||
                              c == QLatin1Char('?') || c == QChar(0x3002) || c == QChar(0xFF01) ||
                              c == QChar(0xFF1F);
            if (mark && value[i + 1].isSpace()) {
                first = value.left(i + 1);
                break;
            }
        }
        if (length(first) > 160) {
            first = left(first, 157) + QStringLiteral("...");  // no trimming here
        }
        return context.translate_text_if_needed(first);
    }
    // Headline is the second fallback, then the part of the title before "·".
    QString headline = trimmed_text(record, "tsunami_headline");
    if (headline.isEmpty()) {
        headline = trimmed_text(record, "headline");
    }
    if (!is_product_code(headline)) {
        return context.translate_text_if_needed(headline);
    }
    QString title = trimmed_text(record, "tsunami_warning_title");
    if (title.isEmpty()) {
        title = trimmed_text(record, "title");
    }
    if (!is_product_code(title) && title.contains(QStringLiteral("·"))) {
        const QString part = title.left(title.indexOf(QStringLiteral("·"))).trimmed();
        if (!part.isEmpty()) {
            return context.translate_text_if_needed(part);
        }
    }
    return {};
}

namespace {

QString earthquake_text(const QString& where, double magnitude, std::optional<double> depth) {
    QString s =
        where + QStringLiteral("发生") + fmt::magnitude(magnitude) + QStringLiteral("级地震");
    // Depth is added only when it is positive, so a depth of 0 is left out.
    if (depth && *depth > 0.0) {
        s += QStringLiteral("，震源深度") + depth_km(*depth) + QStringLiteral("公里");
    }
    return s;
}

bool contains_nonempty(const QString& haystack, const QString& needle) {
    // An empty needle never counts as contained, so empty extra or area text is never treated as
    // already present.
    return !needle.isEmpty() && haystack.contains(needle);
}

}  // namespace

QString tsunami_body(const EventRecord& record, const FormatContext& context, const QString& place,
                     double magnitude, std::optional<double> depth) {
    // Cleaned remarks, when present, replace all other tsunami text.
    const QString remarks =
        clean_tsunami_remarks(trimmed_text(record, "tsunami_remarks"), organization(record));
    if (!remarks.isEmpty()) {
        return QStringLiteral("，") + remarks;
    }
    const QString st = record.source_type().toLower();
    const QString area = trimmed_text(record, "tsunami_area");
    QString body;
    // Every piece added here starts with "，" or "。", so the body can be appended straight after a
    // heading.
    if (st == QLatin1String("jma_tsunami") || st == QLatin1String("p2pquake_tsunami") ||
        st == QLatin1String("eqsc_jma_tsunami")) {
        if (!place.isEmpty() && magnitude > 0 && !area.isEmpty()) {
            body += QStringLiteral("，") + earthquake_text(place, magnitude, depth) +
                    QStringLiteral("。") + area;
        } else if (!place.isEmpty()) {
            body += QStringLiteral("，") + place;
            if (!area.isEmpty() && !place.contains(area)) {
                body += QStringLiteral("。") + area;
            }
        } else if (!area.isEmpty()) {
            body += QStringLiteral("，") + area;
        }
        const QString extra = tsunami_overseas_extra_text(record, context);
        // The extra text is skipped when it already appears inside the place or the area.
        if (!extra.isEmpty() && !contains_nonempty(place, extra) &&
            !contains_nonempty(area, extra)) {
            body += QStringLiteral("。") + extra;
        }
        return body;
    }
    if (st == QLatin1String("tsunami") || st == QStringLiteral("海啸信息")) {
        // The subtitle, or else the tsunami place, serves as the epicentre, while place holds the
        // detail. For example, epi "X海域" with place "X海域。详情" leaves "详情" after the prefix and the
        // leading "。" are removed.
        QString epi = trimmed_text(record, "tsunami_warning_subtitle");
        if (epi.isEmpty()) {
            epi = trimmed_text(record, "tsunami_place");
        }
        const QString detail = place;
        if (!epi.isEmpty() && magnitude > 0) {
            body += QStringLiteral("，") + earthquake_text(epi, magnitude, depth);
            QString rest = detail;
            if (rest.startsWith(epi)) {
                rest = rest.mid(epi.size());
            }
            qsizetype b = 0;
            while (b < rest.size() &&
                   (rest[b] == QChar(0x3002) || rest[b] == QLatin1Char(' '))) {  // "。" and blanks
                ++b;
            }
            rest = rest.mid(b);
            if (!rest.isEmpty()) {
                body += QStringLiteral("。") + rest;
            }
        } else if (!detail.isEmpty()) {
            body += QStringLiteral("，") + detail;
            if (magnitude > 0) {
                body +=
                    QStringLiteral("发生") + fmt::magnitude(magnitude) + QStringLiteral("级地震");
                if (depth && *depth > 0.0) {
                    body +=
                        QStringLiteral("，震源深度") + depth_km(*depth) + QStringLiteral("公里");
                }
            }
        } else if (magnitude > 0) {
            body += QStringLiteral("，发生") + fmt::magnitude(magnitude) + QStringLiteral("级地震");
        }
        return body;
    }
    // Without a magnitude, the extra text is checked against the place only.
    if (magnitude <= 0 && !place.isEmpty()) {
        body += QStringLiteral("，") + place;
        if (!area.isEmpty() && !place.contains(area)) {
            body += QStringLiteral("。") + area;
        }
        const QString extra = tsunami_overseas_extra_text(record, context);
        if (!extra.isEmpty() && !place.contains(extra)) {
            body += QStringLiteral("。") + extra;
        }
        return body;
    }
    // General sources: place and magnitude first, then the area unless the place already contains
    // it, then the extra text.
    if (!place.isEmpty() && magnitude > 0) {
        body += QStringLiteral("，") + earthquake_text(place, magnitude, depth);
    } else if (!place.isEmpty()) {
        body += QStringLiteral("，") + place;
    }
    if (!area.isEmpty() && !contains_nonempty(place, area)) {
        body += QStringLiteral("。") + area;
    }
    const QString extra = tsunami_overseas_extra_text(record, context);
    if (!extra.isEmpty() && !contains_nonempty(place, extra) && !contains_nonempty(area, extra)) {
        body += QStringLiteral("。") + extra;
    }
    return body;
}

QString ptwc_sentence(const EventRecord& record, const FormatContext& context, const QString& head,
                      const QString& place, double magnitude, std::optional<double> depth) {
    // Pieces are added in a fixed order: headline, event (only if it differs from the headline),
    // place and magnitude, depth, severity, magnitude type, labelled metadata, description and
    // web. Depth appears whenever it is present, 0 included.
    QString text = head;
    const QString headline = trimmed_text(record, "headline");
    const QString event = trimmed_text(record, "event");
    if (!headline.isEmpty()) {
        text += QStringLiteral("，") + headline;
    }
    if (!event.isEmpty() && event != headline) {
        text += QStringLiteral("，") + event;
    }
    if (!place.isEmpty() && magnitude > 0) {
        text += QStringLiteral(" - ") + place + QStringLiteral(" M") + fmt::magnitude(magnitude);
    } else if (!place.isEmpty()) {
        text += QStringLiteral(" - ") + place;
    } else if (magnitude > 0) {
        text += QStringLiteral(" - M") + fmt::magnitude(magnitude);
    }
    if (depth) {
        text += QStringLiteral(" 深度") + depth_km(*depth) + QStringLiteral("公里");
    }
    const QString severity = trimmed_text(record, "severity");
    if (!severity.isEmpty()) {
        text += QStringLiteral(" (") + severity + QStringLiteral(")");
    }
    const QString magnitude_type = trimmed_text(record, "magnitudeType");
    if (!magnitude_type.isEmpty()) {
        text += QStringLiteral(" 震级类型 ") + magnitude_type;
    }
    QStringList meta;
    const std::array<std::pair<const char*, const char16_t*>, 5> labels = {{
        {"certainty", u"确定性 "},
        {"urgency", u"紧急度 "},
        {"onset", u"生效 "},
        {"expires", u"失效 "},
        {"senderName", u"发送方 "},
    }};
    for (const auto& [key, label] : labels) {
        const QString v = trimmed_text(record, key);
        if (!v.isEmpty()) {
            meta << (QString::fromUtf16(label) + v);
        }
    }
    if (!meta.isEmpty()) {
        text += QStringLiteral("，") + meta.join(QStringLiteral("，"));
    }
    const QString description = collapse_spaces(trimmed_text(record, "description")).trimmed();
    if (!description.isEmpty()) {
        text += QStringLiteral("。") + description;
    }
    const QString web = trimmed_text(record, "web");
    if (!web.isEmpty()) {
        text += QStringLiteral(" ") + web;
    }
    // A limit of 0 or less disables the cut; otherwise the text is cut by code points,
    // right-trimmed and ended with "...".
    const int limit = context.message().max_message_length;
    if (limit > 0 && length(text) > limit) {
        text = right_trimmed(left(text, limit)) + QStringLiteral("...");
    }
    return text;
}

// ---------------------------------------------------------------- moment tensor

QString moment_tensor_sentence(const EventRecord& record, const FormatContext& context) {
    Q_UNUSED(context);
    // With no shock time, the current display time is used. A parsed time is shown as
    // year年month月day日 with unpadded date parts, for example "3月5日", followed by HH:mm:ss.
    const QJsonObject raw = record.raw_object();
    QString origin = shock_time(record);
    if (origin.isEmpty()) {
        origin = now_display_str();
    }
    QString time = origin;
    if (const auto dt = parse_display_time(origin)) {
        const QDate d = dt->date();
        const QTime t = dt->time();
        time = QString::number(d.year()) + QStringLiteral("年") + QString::number(d.month()) +
               QStringLiteral("月") + QString::number(d.day()) + QStringLiteral("日") +
               t.toString(QStringLiteral("HH:mm:ss"));
    }
    QString place = trimmed_text(record, "place_name");
    if (place.isEmpty()) {
        place = trimmed_text(raw, "placeName");
    }
    const QJsonObject mags = raw.value(QStringLiteral("allMagnitudes")).toObject();
    double magnitude = 0.0;
    bool found = false;
    // The first truthy value among Mww, M and the record's magnitude is used; if none is truthy,
    // the magnitude stays 0.
    for (const QJsonValue& v : {mags.value(QStringLiteral("Mww")), mags.value(QStringLiteral("M")),
                                record.value(QStringLiteral("magnitude"))}) {
        if (values::truthy(v)) {
            magnitude = values::number(v).value_or(0.0);
            found = true;
            break;
        }
    }
    Q_UNUSED(found);

    // Depth text such as "612(+/- 8)": the main value and an optional error.
    const QString depth_text = values::text(raw.value(QStringLiteral("depth"))).trimmed();
    // Falls back to 10 when the depth text does not start with a number.
    double main_depth = 10.0;
    static const QRegularExpression leading(QStringLiteral("^[0-9.]+"));
    if (const auto m = leading.match(depth_text); m.hasMatch()) {
        bool ok = false;
        const double d = m.captured(0).toDouble(&ok);
        if (ok && std::isfinite(d)) {
            main_depth = d;
        }
    }
    std::optional<double> error;
    // An ASCII or full-width plus is accepted. For example, "35 +/-2.5" gives main depth 35 and
    // error 2.5.
    static const QRegularExpression error_re(
        QStringLiteral("[+＋]\\s*/\\s*-\\s*([0-9]+(?:\\.[0-9]+)?)"));
    if (const auto m = error_re.match(depth_text); m.hasMatch()) {
        bool ok = false;
        const double e = m.captured(1).toDouble(&ok);
        if (ok && std::isfinite(e)) {
            error = e;
        }
    }
    // The centroid depth defaults to the main depth when raw has no numeric centroidDepth.
    QString centroid = depth_km(main_depth);
    if (const auto c = values::number(raw.value(QStringLiteral("centroidDepth")))) {
        centroid = depth_km(*c);
    }
    auto plane = [&](const char* key, const char* raw_key) {
        QString p = trimmed_text(record, key);
        if (p.isEmpty()) {
            p = trimmed_text(raw, raw_key);
        }
        return p;
    };
    const QString plane1 = plane("nodal_plane_1", "nodalPlane1");
    const QString plane2 = plane("nodal_plane_2", "nodalPlane2");

    QString org = organization(record);
    if (org.isEmpty()) {
        org = QStringLiteral("矩心矩张量解");
    }
    QString text = QStringLiteral("【") + org + QStringLiteral("】") + time;
    if (!place.isEmpty()) {
        text += QStringLiteral("，") + place;
    }
    text += QStringLiteral("发生Mw ") + fmt::magnitude(magnitude) + QStringLiteral("级地震");
    text += QStringLiteral("，震源深度") + depth_km(main_depth);
    if (error) {
        text += QStringLiteral(" km（±") + depth_km(*error) + QStringLiteral(" km）");
    } else {
        text += QStringLiteral(" km");
    }
    text += QStringLiteral("，矩心深度") + centroid + QStringLiteral(" km");
    text += QStringLiteral("，震源机制解：");
    // Only text of the form "a/b/c" with exactly three parts is used. Missing planes leave
    // "震源机制解：" followed directly by "。".
    auto plane_text = [](const QString& p, const QString& prefix) -> QString {
        if (!p.contains(QLatin1Char('/'))) {
            return {};
        }
        const QStringList parts = p.split(QLatin1Char('/'));
        if (parts.size() != 3) {
            return {};
        }
        return prefix + parts[0].trimmed() + QStringLiteral("°、倾角") + parts[1].trimmed() +
               QStringLiteral("°、滑动角") + parts[2].trimmed() + QStringLiteral("°");
    };
    text += plane_text(plane1, QStringLiteral("节面1走向"));
    text += plane_text(plane2, QStringLiteral("，节面2走向"));
    text += QStringLiteral("。");
    return text;
}

// ---------------------------------------------------------------- intensity report

namespace {

QString magnitude_short(double m) {
    // One decimal place with trailing zeros dropped: 5.0 becomes "5" and 5.4 becomes "5.4".
    QString s = values::fixed(m, 1);
    if (s.contains(QLatin1Char('.'))) {
        while (s.endsWith(QLatin1Char('0'))) {
            s.chop(1);
        }
        if (s.endsWith(QLatin1Char('.'))) {
            s.chop(1);
        }
    }
    return s.isEmpty() ? QStringLiteral("0") : s;
}

QString clean_intensity_info(QString text) {
    // The BOM and line breaks are removed and white space runs are collapsed before the patterns
    // run, so the patterns never see them.
    text.remove(QChar(0xFEFF));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    text = collapse_spaces(text).trimmed();
    static const QRegularExpression ascii_quoted(QStringLiteral("基于\\s*'([^']*)'"));
    static const QRegularExpression curly_quoted(QStringLiteral("基于\\s*‘([^’]*)’"));
    auto replace_first = [&](const QRegularExpression& re) {
        const QRegularExpressionMatch m = re.match(text);
        if (m.hasMatch()) {
            text.replace(m.capturedStart(0), m.capturedLength(0),
                         QStringLiteral("基于《") + m.captured(1) + QStringLiteral("》"));
        }
    };
    // Only the first quoted name after "基于" is turned into 《》. The curly-quote form is tried only
    // if the first 24 code points still lack "《".
    replace_first(ascii_quoted);
    if (!left(text, 24).contains(QStringLiteral("《"))) {
        replace_first(curly_quoted);
    }
    text.replace(QLatin1Char(','), QStringLiteral("，"));
    // A '.' is turned into "。" when it follows a digit plus "度" and is followed by a digit, or
    // when it follows "平方千米".
    static const QRegularExpression degree_point(QStringLiteral("(?<=[0-9]度)\\.(?=[0-9])"));
    text.replace(degree_point, QStringLiteral("。"));
    static const QRegularExpression area_point(QStringLiteral("(?<=平方千米)\\."));
    text.replace(area_point, QStringLiteral("。"));
    return text;
}

}  // namespace

QString intensity_report_sentence(const EventRecord& record, const FormatContext& context) {
    Q_UNUSED(context);
    const QJsonObject raw = record.raw_object();
    QString org = organization(record);
    if (org.isEmpty()) {
        org = QStringLiteral("中国地震台网中心烈度速报");
    }
    const QString time = shock_time(record);
    const QString place = place_name(record);
    const QString magnitude = magnitude_short(record.number(QStringLiteral("magnitude"), 0.0));

    // The record's field wins when it is not blank; otherwise the raw intensity_info_text is used.
    QString info = values::text(record.value(QStringLiteral("cenc_ir_intensity_info_text")));
    if (info.trimmed().isEmpty()) {
        info = values::text(raw.value(QStringLiteral("intensity_info_text")));
    }
    QString body = clean_intensity_info(info);

    QJsonValue rows_value = record.value(QStringLiteral("cenc_ir_instrument_intensity_json"));
    if (!rows_value.isArray()) {
        rows_value = raw.value(QStringLiteral("instrument_intensity_json"));
    }
    // rows counts every object row. The PGA/PGV maxima use only rows that have both values, and
    // the place is taken from the row with the highest estimate.
    int rows = 0;
    std::optional<double> max_pga;
    std::optional<double> max_pgv;
    std::optional<double> max_int;
    QString max_place;
    for (const QJsonValue& row_value : rows_value.toArray()) {
        if (!row_value.isObject()) {
            continue;
        }
        const QJsonObject row = row_value.toObject();
        ++rows;
        const auto pga = values::number(first_present(row, {"PGA", "pga"}));
        const auto pgv = values::number(first_present(row, {"PGV", "pgv"}));
        if (!pga || !pgv) {
            continue;
        }
        max_pga = max_pga ? std::max(*max_pga, *pga) : *pga;
        max_pgv = max_pgv ? std::max(*max_pgv, *pgv) : *pgv;
        const auto estimated = values::number(first_present(row, {"estimateInt", "INT", "int"}));
        if (estimated && (!max_int || *estimated > *max_int)) {
            max_int = estimated;
            QString where;
            for (const char* key : {"Province", "City", "County", "Town"}) {
                where += trimmed_text(row, key);
            }
            // The place parts are joined with no separator; location_name is used only when all
            // four top-level parts are blank.
            if (where.isEmpty()) {
                const QJsonObject location = row.value(QStringLiteral("location_name")).toObject();
                for (const char* key : {"province", "city", "county", "town"}) {
                    where += trimmed_text(location, key);
                }
            }
            max_place = where;
        }
    }

    // An empty time gives "【org】，place…", while a non-empty one gives "time ，place…".
    QString text = QStringLiteral("【") + org + QStringLiteral("】") + time +
                   (time.isEmpty() ? QStringLiteral("，") : QStringLiteral(" ，")) + place +
                   QStringLiteral("发生") + magnitude + QStringLiteral("级地震");
    // With no info text, a summary is built from the station rows, or a fixed phrase when no row
    // gave anything.
    if (body.isEmpty()) {
        QStringList parts;
        if (rows > 0) {
            parts << (QStringLiteral("共接入") + QString::number(rows) +
                      QStringLiteral("个台站烈度样本"));
        }
        if (max_int) {
            parts << (QStringLiteral("最大估计烈度") + values::fixed(*max_int, 1));
        }
        if (!max_place.isEmpty()) {
            parts << (QStringLiteral("代表区域") + max_place);
        }
        body = parts.isEmpty() ? QStringLiteral("台站烈度数据已接收")
                               : parts.join(QStringLiteral("，"));
    }
    text += QStringLiteral("，") + body;
    QStringList tail;
    if (max_pga) {
        tail << (QStringLiteral("最大PGA ") + values::general(*max_pga));
    }
    if (max_pgv) {
        tail << (QStringLiteral("最大PGV ") + values::general(*max_pgv));
    }
    // A "。" is added before the PGA/PGV tail unless the text already ends with a full-width
    // sentence mark.
    if (!tail.isEmpty()) {
        if (!ends_with_sentence_mark(text)) {
            text += QStringLiteral("。");
        }
        text += tail.join(QLatin1Char(' '));
    }
    if (!ends_with_sentence_mark(text)) {
        text += QStringLiteral("。");
    }
    return text;
}

// ---------------------------------------------------------------- typhoon

QString typhoon_sentence(const EventRecord& record, const FormatContext& context) {
    Q_UNUSED(context);
    // Each field prefers the capitalised key and falls back to the lower-case one.
    auto pair = [&](const char* upper, const char* lower) {
        return first_text(record, {upper, lower});
    };
    const QString time = pair("Time", "shock_time");
    const QString name = pair("Name", "place_name");
    const QString english = pair("Enname", "enname");
    const QString position = pair("Ckposition", "ckposition");
    const QString power = pair("Power", "power");
    const QString speed = pair("Speed", "speed");
    const QString strength = pair("Strong", "strong");
    const QString pressure = pair("Pressure", "pressure");
    const QString move_speed = pair("Movespeed", "movespeed");
    const QString direction = pair("Movedirection", "movedirection");
    const QString remark = pair("Jl", "jl");

    QString org = organization(record);
    if (org.isEmpty()) {
        org = QStringLiteral("台风实时与历史数据");
    }
    // Pieces are joined with "，"; the title is always present even when every field is blank.
    QStringList pieces;
    if (!time.isEmpty()) {
        pieces << time;
    }
    QString title = QStringLiteral("台风");
    if (!name.isEmpty()) {
        title = QStringLiteral("台风“") + name + QStringLiteral("”");
    }
    if (!english.isEmpty()) {
        title += QStringLiteral("（") + english + QStringLiteral("）");
    }
    if (!position.isEmpty()) {
        title += QStringLiteral("的中心位于") + position;
    }
    pieces << title;
    if (!power.isEmpty() || !speed.isEmpty()) {
        QString wind = QStringLiteral("中心附近最大风力");
        if (!power.isEmpty()) {
            wind += power + QStringLiteral("级");
        }
        if (!speed.isEmpty()) {
            wind += QStringLiteral("（") + speed + QStringLiteral("米/秒）");
        }
        pieces << wind;
    }
    if (!strength.isEmpty()) {
        pieces << (QStringLiteral("强度为") + strength);
    }
    if (!pressure.isEmpty()) {
        pieces << (QStringLiteral("中心气压") + pressure + QStringLiteral(" hPa"));
    }
    // With a speed: "将以N公里/小时的速度向D移动". Without a speed: "向D方向移动". Speed without direction:
    // "…的速度移动".
    if (!direction.isEmpty() || !move_speed.isEmpty()) {
        QString motion;
        if (!move_speed.isEmpty()) {
            motion = QStringLiteral("将以") + move_speed + QStringLiteral("公里/小时的速度");
        }
        if (!direction.isEmpty()) {
            motion += QStringLiteral("向") + direction +
                      (move_speed.isEmpty() ? QStringLiteral("方向移动") : QStringLiteral("移动"));
        } else {
            motion += QStringLiteral("移动");
        }
        pieces << motion;
    }
    if (!remark.isEmpty()) {
        pieces << remark;
    }
    return QStringLiteral("【") + org + QStringLiteral("】") + pieces.join(QStringLiteral("，")) +
           QStringLiteral("。");
}

// ---------------------------------------------------------------- weather

QString weather_sentence(const EventRecord& record, const FormatContext& context) {
    // The choice depends only on whether "title" is present, so a present but blank title does not
    // fall back to the headline.
    QString title = record.contains(QStringLiteral("title")) ? trimmed_text(record, "title")
                                                             : trimmed_text(record, "headline");
    const QString time = shock_time(record);
    QString description = trimmed_text(record, "description");
    if (context.message().force_single_line) {
        title = fold_lines(title);
        description = fold_lines(description);
    }
    // The description is limited to 120 code points: the first 117, right-trimmed, plus "...".
    description = ellipsize(description, 120, 117);
    QString prefix;
    const QString st = record.source_type();
    // The three flags, or the CMA source type, all map to the same CMA prefix; unknown sources get
    // the generic one.
    if (record.flag(QStringLiteral("whews")) || record.flag(QStringLiteral("talvo")) ||
        record.flag(QStringLiteral("kovra")) || st == QLatin1String("openquake_cma")) {
        prefix = QStringLiteral("【中国气象局气象预警】");
    } else if (st == QLatin1String("openquake_nmefc_wave")) {
        prefix = QStringLiteral("【国家海洋环境预报中心海浪警报】");
    } else if (st == QLatin1String("openquake_nmefc_surge")) {
        prefix = QStringLiteral("【国家海洋环境预报中心风暴潮警报】");
    } else {
        prefix = QStringLiteral("【气象预警】");
    }
    QString text = prefix + title;
    if (!time.isEmpty()) {
        text += QStringLiteral("。") + time;
    }
    if (!description.isEmpty()) {
        text += QStringLiteral("，") + description;
    }
    return text;
}

// ---------------------------------------------------------------- weather icon

QString kovra_alarm_icon_url(const QString& code) {
    // Uses the deployment's Kovra API endpoint.
    return kovra_alarm_icon_url(code, deployment().kovra_api);
}

QString kovra_alarm_icon_url(const QString& code, const ServiceEndpoint& api) {
    // The icon service is the deployment's Kovra API endpoint, with its own scheme and port;
    // a deployment without Kovra has no icon (never a made-up host).
    if (!api.configured) {
        return {};
    }
    // The code is percent-encoded, so characters such as spaces cannot break the query string.
    return api.http_scheme() + QStringLiteral("://") + api.host +
           QStringLiteral("/we/img/alarm_icon.php?type=") +
           QString::fromLatin1(QUrl::toPercentEncoding(code));
}

QString nmc_alarm_icon_url(const QString& code) {
    // The code is inserted without encoding; weather_image_path calls this only for codes already
    // matched against a plain pattern.
    return QStringLiteral("https://image.nmc.cn/assets/img/alarm/") + code + QStringLiteral(".png");
}

std::optional<QString> weather_image_path(const EventRecord& record) {
    try {
        // Non-weather records never get an image.
        if (record.type() != QLatin1String("weather")) {
            return std::nullopt;
        }
        const QJsonObject raw = record.raw_object();
        for (const char* key : {"img", "image", "icon"}) {
            const QJsonValue v = raw.value(QString::fromLatin1(key));
            if (!values::truthy(v)) {
                continue;
            }
            if (v.isString()) {
                QString url = v.toString().trimmed();
                if (url.startsWith(QLatin1String("http://"))) {
                    url = QStringLiteral("https://") + url.mid(7);
                }
                if (url.startsWith(QLatin1String("https://"))) {
                    get_logger().info(QStringLiteral("使用数据源 img 字段获取气象预警图片: ") +
                                      url);
                    return url;
                }
            }
            // Only the first truthy image field is considered. If it is not an http(s) string, the
            // search stops and falls back to the type code.
            break;
        }
        const QString code = values::text(raw.value(QStringLiteral("type"))).trimmed();
        if (!code.isEmpty()) {
            static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.\\-]*$"));
            static const QRegularExpression nmc(QStringLiteral("^[pP][0-9]+$"));
            // Invalid codes are rejected before either URL is built. Codes of the form p or P
            // followed by digits use the NMC host; all others need a configured Kovra endpoint.
            if (!valid.match(code).hasMatch()) {
                get_logger().warning(QStringLiteral("气象预警 type 编码无效，无法使用在线图标: '") +
                                     code + QStringLiteral("'"));
                return std::nullopt;
            }
            if (nmc.match(code).hasMatch()) {
                const QString url = nmc_alarm_icon_url(code);
                get_logger().info(QStringLiteral("使用 NMC 图床获取气象预警图片: ") + url);
                return url;
            }
            const QString url = kovra_alarm_icon_url(code);
            if (url.isEmpty()) {
                get_logger().debug(QStringLiteral("未配置 Kovra 接口地址，无法使用在线图标: ") +
                                   code);
                return std::nullopt;
            }
            get_logger().info(QStringLiteral("使用 type 字段获取气象预警图片: ") + url);
            return url;
        }
        if (!values::is_blank(raw.value(QStringLiteral("headline"))) ||
            !values::is_blank(raw.value(QStringLiteral("title")))) {
            get_logger().warning(QStringLiteral(
                "气象预警缺少 img/type，无法显示在线图标（数据源需提供 img 或 type）"));
        } else {
            get_logger().warning(QStringLiteral("气象预警数据中无 img/type 且无 headline/title"));
        }
        // Every path without a URL returns nullopt after logging; exceptions are caught and logged
        // the same way.
        return std::nullopt;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("匹配气象预警图片时出错: ") + error_text(e));
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- volcano

QString volcano_sentence(const EventRecord& record, const FormatContext& context) {
    auto field = [&](const char* key) {
        // Each field is translated when it counts as foreign, then folded to one line when
        // single-line output is forced.
        QString s = context.translate_text_if_needed(trimmed_text(record, key));
        if (context.message().force_single_line) {
            s = fold_lines(s);
        }
        return s;
    };
    const QString title = field("title");
    const QString volcano = field("volcano");
    const QString description = field("description");
    const QString name = field("name");
    const QString time = shock_time(record);

    QString text = QStringLiteral("【日本气象厅火山情报】");
    if (!title.isEmpty()) {
        text = QStringLiteral("【日本气象厅火山情报  ") + title + QStringLiteral("】");
    }
    if (!volcano.isEmpty()) {
        text += volcano + QStringLiteral("：");
    }
    text += description;
    // With both name and time blank, "发布" is appended directly after the description.
    if (!name.isEmpty() || !time.isEmpty()) {
        const QString piece =
            QStringLiteral("，") + name + QStringLiteral(" ") + time + QStringLiteral("发布");
        text += piece.trimmed();
    } else {
        text += QStringLiteral("发布");
    }
    return text;
}

}  // namespace fmt

}  // namespace lumaris
