/*
 * Builds the short Chinese scripts read aloud for earthquake warnings and reports, and the helpers
 * that clean caption text, choose a feedback mode, map speech rates and match voices. A warning
 * script is organisation, an optional update label, then place and magnitude. A report script is
 * organisation, an optional spoken time, then place, magnitude and depth. The organisation helpers
 * give records flagged "kovra" fixed names first, then fall back to the record's organisation text
 * and finally to a table keyed by source type.
 */
#include "alerts/speech_scripts.h"

#include "pipeline/duplicate_suppression.h"
#include "pipeline/time_zones.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

// Fixed notation with exactly one decimal, so a magnitude of 5 is spoken as 5.0.
QString one_decimal(double v) {
    return QString::number(v, 'f', 1);
}

bool contains_any(const QString& text, std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](const char* p) { return text.contains(QString::fromUtf8(p)); });
}

// Every run of white space, newlines and tabs included, becomes one blank before trimming. The
// regex is static, so it is compiled once.
QString collapse_spaces(const QString& text) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString out = text;
    out.replace(spaces, QStringLiteral(" "));
    return out.trimmed();
}

// Shared by both scripts. A place that cleans to empty is replaced by the unknown-place wording,
// and a magnitude of zero or below drops the magnitude words.
QString place_body(const EventRecord& record) {
    QString place = clean_place_for_speech(record.place_name());
    if (place.isEmpty()) {
        place = QStringLiteral("未知地点");
    }
    const double m = record.magnitude();
    if (m > 0) {
        return place + QStringLiteral("发生") + one_decimal(m) + QStringLiteral("级地震");
    }
    return place + QStringLiteral("发生地震");
}

// The update count of a warning: an integer above 0; ShakeAlert's first report has none.
std::optional<int> speech_update_count(const EventRecord& record) {
    // Only a whole number from 1 to below 1e9 counts, so 2.5, 0 or -1 give no label. Only an
    // absent field on an "sa" record counts as report 1; a present but invalid value does not.
    const std::optional<double> v = record.optional_number(QStringLiteral("updates"));
    if (v && *v > 0 && *v < 1e9 && std::floor(*v) == *v) {
        return static_cast<int>(*v);
    }
    if (!v && record.source_type() == QLatin1String("sa")) {
        return 1;
    }
    return std::nullopt;
}

QString warning_source_name(const QString& source_type) {
    static const QHash<QString, QString> names = {
        {QStringLiteral("cea"), QStringLiteral("中国地震预警网")},
        {QStringLiteral("cea-pr"), QStringLiteral("省级地震局")},
        {QStringLiteral("cwa-eew"), QStringLiteral("台湾中央气象局")},
        {QStringLiteral("jma"), QStringLiteral("日本气象厅")},
        {QStringLiteral("wolfx_jma_eew"), QStringLiteral("日本气象厅")},
        {QStringLiteral("eqsc_jma_eew"), QStringLiteral("日本气象厅")},
        {QStringLiteral("sa"), QStringLiteral("美国ShakeAlert")},
        {QStringLiteral("kma-eew"), QStringLiteral("韩国气象厅")},
        {QStringLiteral("wolfx_sc_eew"), QStringLiteral("四川省地震局")},
        {QStringLiteral("wolfx_fj_eew"), QStringLiteral("福建省地震局")},
        {QStringLiteral("wolfx_cenc_eew"), QStringLiteral("中国地震台网")},
    };
    return names.value(source_type, QStringLiteral("地震预警"));
}

// Appending and then collapsing doubles keeps an organisation that already ends in the suffix from
// saying it twice: X地震预警 plus 地震预警 stays X地震预警.
QString organisation_with_suffix(const QString& org, const QString& suffix) {
    QString out = org + suffix;
    const QString doubled = suffix + suffix;
    while (out.contains(doubled)) {
        out.replace(doubled, suffix);
    }
    return out;
}

// Flagged records get fixed names per source type, and jma adds its info_type when present. A
// flagged record with an empty organisation of an unlisted type drops through to the unflagged
// rules below.
QString warning_organisation(const EventRecord& r) {
    const QString st = r.source_type();
    const QString org = r.organization().trimmed();
    const QString province = r.text(QStringLiteral("province")).trimmed();
    if (r.flag(QStringLiteral("kovra"))) {
        if (st == QLatin1String("cea")) {
            return QStringLiteral("中国地震预警网");
        }
        if (st == QLatin1String("cea-pr")) {
            return provincial_bureau_name(province);
        }
        if (st == QLatin1String("cwa-eew")) {
            return QStringLiteral("台湾省气象署");
        }
        if (st == QLatin1String("sa")) {
            return QStringLiteral("美国ShakeAlert");
        }
        if (st == QLatin1String("jma")) {
            const QString info = r.text(QStringLiteral("info_type")).trimmed();
            return info.isEmpty() ? QStringLiteral("日本气象厅")
                                  : QStringLiteral("日本气象厅 ") + info;
        }
        if (st == QLatin1String("kma-eew")) {
            return QStringLiteral("韩国气象厅");
        }
        if (!org.isEmpty()) {
            if (contains_any(org, {"地震预警", "地震情报"})) {
                return strip_outer_brackets(org);
            }
            return organisation_with_suffix(org, QStringLiteral("地震预警"));
        }
    }
    if (st == QLatin1String("wolfx_jma_eew")) {
        const QString area = r.text(QStringLiteral("warn_area_type")).trimmed();
        return area.isEmpty() ? QStringLiteral("Wolfx 緊急地震速報")
                              : QStringLiteral("Wolfx 緊急地震速報 ") + area;
    }
    // Without province text, cea-pr falls through to the organisation rules and then to
    // warning_source_name.
    if (st == QLatin1String("cea-pr") && !province.isEmpty()) {
        return provincial_bureau_name(province);
    }
    if (!org.isEmpty()) {
        if (contains_any(org, {"地震预警", "地震情报"})) {
            return strip_outer_brackets(org);
        }
        // Unlike the flagged branch, an organisation ending in either warning wording is kept
        // whole rather than passed through organisation_with_suffix.
        if (org.endsWith(QStringLiteral("地震预警网")) || org.endsWith(QStringLiteral("预警"))) {
            return org;
        }
        return org + QStringLiteral("地震预警");
    }
    return warning_source_name(st);
}

// The candidates are tried in order, and the first that carries either label decides; within one
// candidate the official label wins when both occur. An empty result means the name is spoken
// without a label.
QString determination(const EventRecord& r) {
    const QStringList candidates = {
        r.text(QStringLiteral("info_type")), r.text(QStringLiteral("infoTypeName")),
        r.raw_object().value(QStringLiteral("infoTypeName")).toString()};
    for (const QString& c : candidates) {
        const QString t = strip_outer_brackets(c.trimmed());
        if (t.contains(QStringLiteral("正式测定"))) {
            return QStringLiteral("正式测定");
        }
        if (t.contains(QStringLiteral("自动测定"))) {
            return QStringLiteral("自动测定");
        }
    }
    return QString();
}

// Report counterpart of warning_organisation. A few listed organisations are spoken unchanged, and
// cenc records get the centre name plus whatever determination() finds.
QString report_organisation(const EventRecord& r) {
    const QString st = r.source_type();
    const QString org = r.organization().trimmed();
    if (r.flag(QStringLiteral("kovra"))) {
        if (st == QLatin1String("weatheralarm")) {
            return QStringLiteral("中国气象局");
        }
        if (st == QLatin1String("cenc")) {
            return QStringLiteral("中国地震台网中心") + determination(r);
        }
        if (!org.isEmpty()) {
            if (contains_any(org, {"地震信息", "地震情报"})) {
                return strip_outer_brackets(org);
            }
            return org + QStringLiteral("地震信息");
        }
    }
    if (org == QLatin1String("FSSN") || org == QStringLiteral("香港天文台") ||
        org == QStringLiteral("美国地质调查局")) {
        return org;
    }
    // The combined label would otherwise speak both determinations; it is replaced by the one the
    // record carries, or by the bare centre name.
    if (org == QStringLiteral("中国地震台网中心自动测定/正式测定") || st == QLatin1String("cenc")) {
        return QStringLiteral("中国地震台网中心") + determination(r);
    }
    if (!org.isEmpty()) {
        if (contains_any(org, {"地震信息", "地震情报", "海啸"})) {
            return strip_outer_brackets(org);
        }
        return org + QStringLiteral("地震信息");
    }
    return QStringLiteral("地震信息");
}

// Blank input gives empty, so the script leaves the time out. Text that parse_display_time rejects
// is spoken as given. Numbers are not padded, so an hour of 08 is spoken as 8.
QString spoken_time(const QString& shock_time) {
    const QString t = shock_time.trimmed();
    if (t.isEmpty()) {
        return QString();
    }
    const std::optional<QDateTime> dt = parse_display_time(t);
    if (!dt) {
        return t;
    }
    const QDate d = dt->date();
    const QTime tm = dt->time();
    return QStringLiteral("%1年%2月%3日%4时%5分%6秒")
        .arg(d.year())
        .arg(d.month())
        .arg(d.day())
        .arg(tm.hour())
        .arg(tm.minute())
        .arg(tm.second());
}

QString cleaned_place(const EventRecord& r) {
    return clean_place_for_speech(r.place_name());
}

}  // namespace

// Full-width pairs are peeled before square ones, so 【[X]】 unwraps fully but [【X】] keeps its inner
// full-width pair.
QString strip_outer_brackets(const QString& text) {
    QString t = text.trimmed();
    while (t.size() >= 2 && t.startsWith(QStringLiteral("【")) &&
           t.endsWith(QStringLiteral("】"))) {
        t = t.mid(1, t.size() - 2).trimmed();
    }
    while (t.size() >= 2 && t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
        t = t.mid(1, t.size() - 2).trimmed();
    }
    return t;
}

// Brackets and bars become blanks rather than being deleted, so the words on either side stay
// apart after spaces collapse.
QString clean_place_for_speech(const QString& place) {
    QString p = place;
    for (const QChar c : QStringLiteral("【】[]()（）｜|")) {
        p.replace(c, QLatin1Char(' '));
    }
    return collapse_spaces(p);
}

// The four municipalities get the city suffix, the five short region names expand to full region
// names, and any other bare name is taken as a province. For example, 新疆 becomes 新疆维吾尔自治区地震局.
QString provincial_bureau_name(const QString& province) {
    const QString p = province.trimmed();
    if (p.isEmpty()) {
        return QStringLiteral("省级地震局");
    }
    if (p.endsWith(QStringLiteral("地震局"))) {
        return p;
    }
    for (const char* suffix : {"省", "市", "壮族自治区", "回族自治区", "维吾尔自治区", "自治区"}) {
        if (p.endsWith(QString::fromUtf8(suffix))) {
            return p + QStringLiteral("地震局");
        }
    }
    static const QStringList cities = {QStringLiteral("北京"), QStringLiteral("上海"),
                                       QStringLiteral("天津"), QStringLiteral("重庆")};
    if (cities.contains(p)) {
        return p + QStringLiteral("市地震局");
    }
    static const QHash<QString, QString> regions = {
        {QStringLiteral("内蒙古"), QStringLiteral("内蒙古自治区")},
        {QStringLiteral("广西"), QStringLiteral("广西壮族自治区")},
        {QStringLiteral("西藏"), QStringLiteral("西藏自治区")},
        {QStringLiteral("宁夏"), QStringLiteral("宁夏回族自治区")},
        {QStringLiteral("新疆"), QStringLiteral("新疆维吾尔自治区")},
    };
    if (regions.contains(p)) {
        return regions.value(p) + QStringLiteral("地震局");
    }
    return p + QStringLiteral("省地震局");
}

// Only sources in final_sources replace the number with the final-report wording when the record
// is final; other sources always say the number. A label joins the organisation with a space,
// giving "org 第3报，body".
QString build_warning_tts_script(const EventRecord& record) {
    const QString org = warning_organisation(record);
    const QString body = place_body(record);
    QString updates;
    if (const std::optional<int> n = speech_update_count(record)) {
        static const QStringList final_sources = {
            QStringLiteral("jma"), QStringLiteral("wolfx_jma_eew"), QStringLiteral("wolfx_fj_eew"),
            QStringLiteral("eqsc_jma_eew")};
        if (record.is_final() && final_sources.contains(record.source_type())) {
            updates = QStringLiteral("最终报");
        } else {
            updates = QStringLiteral("第%1报").arg(*n);
        }
    }
    if (updates.isEmpty()) {
        return org + QStringLiteral("，") + body;
    }
    return org + QLatin1Char(' ') + updates + QStringLiteral("，") + body;
}

QString build_report_tts_script(const EventRecord& record) {
    const QString org = report_organisation(record);
    QString body = place_body(record);
    // A missing or negative depth is not spoken; a depth of zero is.
    if (const std::optional<double> depth = record.depth(); depth && *depth >= 0) {
        // Halves go to the even neighbour (the default rounding mode).
        body += QStringLiteral("，震源深度%1公里").arg(static_cast<qint64>(std::nearbyint(*depth)));
    }
    const QString time = spoken_time(record.shock_time());
    if (time.isEmpty()) {
        return org + QStringLiteral("，") + body;
    }
    return org + QStringLiteral("，") + time + QStringLiteral("，") + body;
}

// Any message_type other than exactly "report", empty included, gets a warning script.
QString build_tts_script(const EventRecord& record, const QString& message_type) {
    return message_type == QLatin1String("report") ? build_report_tts_script(record)
                                                   : build_warning_tts_script(record);
}

// Each 【X】 or [X] anywhere becomes X followed by a full-width comma, so a bracketed heading reads
// as its own clause. Trimming commas and blanks at both ends then drops the comma added after a
// final bracket. A positive limit cuts to that many UTF-16 units and adds an ellipsis, so the
// result can be one unit longer than the limit.
QString sanitize_display_text(const QString& text, const ConfigData& config) {
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    t.replace(QLatin1Char('\r'), QLatin1Char(' '));
    t = t.trimmed();
    static const QRegularExpression full(QStringLiteral("【([^】]*)】"));
    static const QRegularExpression square(QStringLiteral("\\[([^\\]]*)\\]"));
    t.replace(full, QStringLiteral("\\1，"));
    t.replace(square, QStringLiteral("\\1，"));
    t = collapse_spaces(t);
    auto trim_char = [](QChar c) {
        return c == QChar(0xFF0C) || c == QLatin1Char(',') || c == QLatin1Char(' ');
    };
    qsizetype begin = 0;
    qsizetype end = t.size();
    while (begin < end && trim_char(t.at(begin))) {
        ++begin;
    }
    while (end > begin && trim_char(t.at(end - 1))) {
        --end;
    }
    t = t.mid(begin, end - begin);
    const int limit = config.message_config.max_message_length;
    if (limit > 0 && t.size() > limit) {
        QString cut = t.left(limit);
        while (!cut.isEmpty() && cut.back().isSpace()) {
            cut.chop(1);
        }
        t = cut + QStringLiteral("…");
    }
    return t;
}

// An explicit sound or tts value, in any letter case, wins. Otherwise the older settings decide.
QString effective_feedback_mode(const AlertConfig& s) {
    const QString mode = s.alert_feedback_mode.trimmed().toLower();
    if (mode == QLatin1String("sound") || mode == QLatin1String("tts")) {
        return mode;
    }
    if (s.tts_playback_mode.trimmed().toLower() == QLatin1String("replace") || s.felt_tts_enabled ||
        s.critical_tts_enabled) {
        return QStringLiteral("tts");
    }
    return QStringLiteral("sound");
}

// The key is compared across records, so text naming neither label is returned itself, brackets
// stripped. Only empty or blank text gives unknown.
QString cenc_determination_key(const EventRecord& record) {
    QString text = record.text(QStringLiteral("info_type"));
    if (text.trimmed().isEmpty()) {
        text = record.text(QStringLiteral("infoTypeName"));
    }
    text = strip_outer_brackets(text);
    if (text.contains(QStringLiteral("正式测定"))) {
        return QStringLiteral("official");
    }
    if (text.contains(QStringLiteral("自动测定"))) {
        return QStringLiteral("auto");
    }
    return text.isEmpty() ? QStringLiteral("unknown") : text;
}

// Checks run in this order. Cenc pairs with equal keys match on an equal non-empty id or shock
// time. Other pairs match on equal ids unless they are cenc records with different determinations.
// Pairs with the same source type and shock time match when the cleaned places are equal or one
// contains the other. Different cenc determinations never match. Anything left is decided by
// find_duplicate_index, with b as the only history entry.
bool is_same_earthquake_report(const EventRecord& a, const EventRecord& b) {
    const bool both_cenc =
        a.source_type() == QLatin1String("cenc") && b.source_type() == QLatin1String("cenc");
    const bool different_determination =
        both_cenc && cenc_determination_key(a) != cenc_determination_key(b);
    auto id_of = [](const EventRecord& r) {
        QString id = r.event_id();
        return id.isEmpty() ? r.text(QStringLiteral("id")).trimmed() : id;
    };
    const QString id_a = id_of(a);
    const QString id_b = id_of(b);
    const QString time_a = a.shock_time().trimmed();
    const QString time_b = b.shock_time().trimmed();
    if (both_cenc && !different_determination &&
        ((!id_a.isEmpty() && id_a == id_b) || (!time_a.isEmpty() && time_a == time_b))) {
        return true;
    }
    if (!id_a.isEmpty() && id_a == id_b) {
        return !different_determination;
    }
    if (!a.source_type().isEmpty() && a.source_type() == b.source_type() && !time_a.isEmpty() &&
        time_a == time_b && !different_determination) {
        const QString pa = cleaned_place(a);
        const QString pb = cleaned_place(b);
        if (pa == pb || (!pa.isEmpty() && !pb.isEmpty() && (pa.contains(pb) || pb.contains(pa)))) {
            return true;
        }
    }
    if (different_determination) {
        return false;
    }
    std::deque<RecentPlay> one;
    one.push_back(RecentPlay{b.object(), 0.0, QString()});
    return find_duplicate_index(a, one, 0.0).has_value();
}

// Two linear pieces meet at 150, so 80 gives -1, 115 gives -0.5, 225 gives 0.5 and 300 gives 1.
// Settings outside 80..300 are clamped first, so 50 speaks like 80.
double tts_rate_to_engine(int rate) {
    const int r = std::clamp(rate, 80, 300);
    if (r <= 150) {
        return (r - 150) / 70.0;
    }
    return (r - 150) / 150.0;
}

// These are case-insensitive substring tests on the name, plus a zh locale prefix. With an empty
// locale, the name alone decides.
bool is_chinese_voice(const QString& name, const QString& locale_name) {
    const QString n = name.toLower();
    const QString l = locale_name.toLower();
    return n.contains(QLatin1String("chinese")) || n.contains(QLatin1String("zh-")) ||
           n.contains(QLatin1String("huihui")) || n.contains(QLatin1String("kangkang")) ||
           n.contains(QLatin1String("mandarin")) || l.startsWith(QLatin1String("zh"));
}

}  // namespace lumaris
