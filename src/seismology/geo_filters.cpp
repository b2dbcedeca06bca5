/*
 * Decides whether a bulletin record is accepted and derives two values from it.
 * should_accept_message runs the magnitude, distance and weather filters in turn. Each filter
 * reads a nullable MessageConfig and an optional message type that overrides the record's own
 * type, and passes records it does not apply to. The weather filter matches region keywords
 * against text joined from record and raw_data fields, and ranks the colour level that
 * extract_weather_level finds in similar text. effective_epi_for_alert searches a fixed list of
 * intensity keys for a positive value, skipping sources in SOURCE_TW_JP_ALERT_EXCLUDE.
 */
#include "seismology/geo_filters.h"

#include "record/record_values.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <cmath>

namespace lumaris {

namespace {

// Types are compared exactly and case-sensitively against these constants after trimming.
const QString kReport = QStringLiteral("report");
const QString kWarning = QStringLiteral("warning");
const QString kWeather = QStringLiteral("weather");
const QString kWeatherAlarm = QStringLiteral("weatheralarm");

// Both SOURCE_NO_CHINA_EPI_ESTIMATE and SOURCE_TW_JP_ALERT_EXCLUDE are built from this one list,
// so their members cannot drift apart; entries are lower case.
QSet<QString> jp_tw_sources() {
    return {QStringLiteral("cwa"),           QStringLiteral("jma"),
            QStringLiteral("jma_eq"),        QStringLiteral("eqsc_cwa"),
            QStringLiteral("p2pquake"),      QStringLiteral("eqsc_jma_eew"),
            QStringLiteral("p2pquake_eew"),  QStringLiteral("wolfx_cwa_eew"),
            QStringLiteral("wolfx_jma_eew"), QStringLiteral("wolfx_jma_eqlist"),
            QStringLiteral("cwa-eew")};
}

QString effective_type(const EventRecord& record, const QString& message_type) {
    // A non-blank message type wins over the record's type; a blank one falls back to
    // EventRecord::type, which yields "report" when the key is missing.
    const QString t = message_type.trimmed();
    return t.isEmpty() ? record.type() : t;
}

bool is_weather_record(const EventRecord& record, const QString& type) {
    // A record counts as weather when the effective type, the record's own type or its source type
    // says so; the source check catches weather alarms whose type is something else.
    return type == kWeather || record.type() == kWeather || record.source_type() == kWeatherAlarm;
}

// Non-empty values, trimmed, joined by blanks.
QString join_texts(const EventRecord& record, std::initializer_list<const char*> keys,
                   const QJsonObject& raw, std::initializer_list<const char*> raw_keys) {
    // Record fields come before raw_data fields, so the leftmost-match searches in
    // extract_weather_level prefer the record's own keys; booleans, lists and objects add nothing.
    QStringList parts;
    for (const char* key : keys) {
        const QString v = values::text(record.value(QString::fromLatin1(key))).trimmed();
        if (!v.isEmpty()) {
            parts << v;
        }
    }
    for (const char* key : raw_keys) {
        const QString v = values::text(raw.value(QString::fromLatin1(key))).trimmed();
        if (!v.isEmpty()) {
            parts << v;
        }
    }
    return parts.join(QLatin1Char(' '));
}

// Counts code points rather than UTF-16 units, so a single character outside the Basic
// Multilingual Plane (a surrogate pair) counts as one and fails the two-character minimum of the
// keyword rules.
qsizetype code_points(const QString& s) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            ++i;
        }
        ++n;
    }
    return n;
}

}  // namespace

const QSet<QString>& SOURCE_NO_CHINA_EPI_ESTIMATE() {
    // A function-local static, built once on the first call and then returned by reference.
    static const QSet<QString> set = jp_tw_sources();
    return set;
}

const QSet<QString>& SOURCE_TW_JP_ALERT_EXCLUDE() {
    static const QSet<QString> set = jp_tw_sources();
    return set;
}

const QSet<QString>& SOURCE_JP_TW_REPORT_MAX_SHINDO() {
    static const QSet<QString> set = {QStringLiteral("cwa"), QStringLiteral("jma_eq"),
                                      QStringLiteral("p2pquake"),
                                      QStringLiteral("wolfx_jma_eqlist")};
    return set;
}

// Haversine formula; a is clamped to [0, 1] because rounding can push it slightly outside, which
// would make sqrt or asin return NaN. Example: one degree of latitude along a meridian gives about
// 111.2 km.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRadius = 6371.0;
    constexpr double kDeg = 3.14159265358979323846 / 180.0;
    const double phi1 = lat1 * kDeg;
    const double phi2 = lat2 * kDeg;
    const double dphi = (lat2 - lat1) * kDeg;
    const double dlambda = (lon2 - lon1) * kDeg;
    const double s1 = std::sin(dphi / 2.0);
    const double s2 = std::sin(dlambda / 2.0);
    const double a = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
    return 2.0 * kRadius * std::asin(std::min(1.0, std::sqrt(std::max(0.0, a))));
}

std::optional<std::pair<double, double>> event_coordinates(const EventRecord& record) {
    // A blank latitude or longitude (missing, null or whitespace) reads as 0 rather than failing,
    // while non-numeric text fails; so a blank latitude with longitude 120 yields (0, 120).
    auto read = [&](const char* key) -> std::optional<double> {
        const QJsonValue v = record.value(QString::fromLatin1(key));
        if (values::is_blank(v)) {
            return 0.0;
        }
        return values::number(v);
    };
    const std::optional<double> lat = read("latitude");
    const std::optional<double> lon = read("longitude");
    if (!lat || !lon) {
        return std::nullopt;
    }
    // Both values exactly 0 mean no position, so an event truly at 0,0 is treated as unlocated.
    if (*lat == 0.0 && *lon == 0.0) {
        return std::nullopt;
    }
    return std::make_pair(*lat, *lon);
}

bool is_non_earthquake_report(const EventRecord& record) {
    return record.flag(QStringLiteral("is_tsunami")) || record.flag(QStringLiteral("is_typhoon")) ||
           record.flag(QStringLiteral("talvo_typhoon"));
}

bool passes_magnitude_filter(const EventRecord& record, const MessageConfig* config,
                             const QString& message_type) {
    // Only earthquake reports are filtered: other types, tsunami or typhoon reports, a null
    // config, and a minimum that is non-finite or not above 0 all pass.
    if (config == nullptr) {
        return true;
    }
    if (effective_type(record, message_type) != kReport) {
        return true;
    }
    if (is_non_earthquake_report(record)) {
        return true;
    }
    const double minimum =
        std::isfinite(config->min_report_magnitude) ? config->min_report_magnitude : 0.0;
    if (minimum <= 0.0) {
        return true;
    }
    // A missing or null magnitude counts as 0 and so fails any positive minimum, and non-numeric
    // text rejects the record. Example: minimum 3.0 and magnitude "2.9" is rejected.
    const QJsonValue v = record.value(QStringLiteral("magnitude"));
    const std::optional<double> magnitude =
        (v.isUndefined() || v.isNull()) ? std::optional<double>(0.0) : values::number(v);
    if (!magnitude) {
        return false;
    }
    return *magnitude >= minimum;
}

bool passes_geo_filter(const EventRecord& record, const MessageConfig* config,
                       const QString& message_type) {
    if (config == nullptr || !config->geo_filter_enabled) {
        return true;
    }
    const QString type = effective_type(record, message_type);
    // Weather records skip the distance check; unlike is_weather_record, this looks only at the
    // effective type and the source type.
    if (type == kWeather || record.source_type() == kWeatherAlarm) {
        return true;
    }
    const auto coordinates = event_coordinates(record);
    if (!coordinates) {
        // Without coordinates, earthquake reports and warnings are dropped because their distance
        // cannot be checked, while other types and tsunami or typhoon records pass.
        if ((type == kReport || type == kWarning) && !is_non_earthquake_report(record)) {
            return false;
        }
        return true;
    }
    const double centre_lat = config->geo_filter_latitude;
    const double centre_lon = config->geo_filter_longitude;
    // A non-finite centre disables the filter rather than rejecting every record.
    if (!std::isfinite(centre_lat) || !std::isfinite(centre_lon)) {
        return true;
    }
    double radius = config->geo_filter_radius_km;
    // A negative radius disables the filter; 0 or NaN (which fails both comparisons) falls back to
    // 1000 km, so with radius NaN an event 800 km away passes.
    if (radius < 0.0) {
        return true;
    }
    if (!(radius > 0.0)) {  // 0 or not a number
        radius = 1000.0;
    }
    const double distance =
        haversine_km(coordinates->first, coordinates->second, centre_lat, centre_lon);
    // The boundary is inclusive: an event exactly at the radius passes.
    return distance <= radius;
}

QStringList weather_region_keywords(const QString& filter) {
    // Separators cover ASCII and full-width commas and semicolons, the enumeration comma and
    // whitespace. Example: "杭州, 宁波；温" yields "杭州" and "宁波", and "温" is dropped as a single
    // character.
    static const QRegularExpression separators(QStringLiteral("[,，;；、\\s]+"));
    QStringList keywords;
    for (const QString& piece : filter.split(separators, Qt::SkipEmptyParts)) {
        const QString k = piece.trimmed();
        if (code_points(k) >= 2) {
            keywords << k;
        }
    }
    return keywords;
}

bool weather_region_keyword_matches(const QString& keyword, const QString& text) {
    const QString k = keyword.trimmed();
    if (code_points(k) < 2) {
        return false;
    }
    // A plain, case-sensitive substring search; the suffix fallback below runs only when the whole
    // keyword is absent.
    if (text.contains(k)) {
        return true;
    }
    // Longer suffixes come before the shorter ones they end with (自治州 before 州, 自治区 and 地区 before
    // 区), because the loop stops at the first suffix that fits.
    static const std::array<QString, 11> suffixes = {
        QStringLiteral("自治州"), QStringLiteral("自治县"), QStringLiteral("自治区"),
        QStringLiteral("地区"),   QStringLiteral("林区"),   QStringLiteral("市"),
        QStringLiteral("县"),     QStringLiteral("区"),     QStringLiteral("旗"),
        QStringLiteral("盟"),     QStringLiteral("州")};
    for (const QString& suffix : suffixes) {
        // The size check keeps a keyword that is only a suffix from producing an empty core.
        // Example: "杭州市", if absent from the text, strips 市 and searches for "杭州"; "广州" strips 州
        // to a one-character core and fails.
        if (k.endsWith(suffix) && k.size() > suffix.size()) {
            const QString core = k.left(k.size() - suffix.size());
            if (core != k && code_points(core) >= 2 && text.contains(core)) {
                return true;
            }
            break;  // only the first suffix the keyword ends with
        }
    }
    return false;
}

int weather_level_rank(const QString& level) {
    // Exact lower-case names only, so "Red" ranks 0; extract_weather_level returns only these four
    // lower-case names.
    if (level == QLatin1String("blue")) {
        return 1;
    }
    if (level == QLatin1String("yellow")) {
        return 2;
    }
    if (level == QLatin1String("orange")) {
        return 3;
    }
    if (level == QLatin1String("red")) {
        return 4;
    }
    return 0;
}

int weather_level_filter_min_rank(const QString& mode) {
    // Any other mode, including empty text or a misspelling, gives 0 and turns the level filter
    // off; there is no mode for blue.
    const QString m = mode.trimmed().toLower();
    if (m == QLatin1String("yellow_up")) {
        return 2;
    }
    if (m == QLatin1String("orange_up")) {
        return 3;
    }
    if (m == QLatin1String("red")) {
        return 4;
    }
    return 0;
}

bool passes_weather_filter(const EventRecord& record, const MessageConfig* config,
                           const QString& message_type) {
    if (config == nullptr) {
        return true;
    }
    const QString type = effective_type(record, message_type);
    if (!is_weather_record(record, type)) {
        return true;
    }
    // Typhoon bulletins bypass both the region and the level checks.
    if (record.flag(QStringLiteral("is_typhoon"))) {
        return true;
    }
    // An enabled region filter with no usable keywords (all shorter than two characters) rejects
    // nothing; otherwise one matching keyword is enough.
    if (config->weather_region_filter_enabled) {
        const QStringList keywords = weather_region_keywords(config->weather_region_filter);
        if (!keywords.isEmpty()) {
            // Place, title, description and headline from the record are joined with raw_data
            // fields such as senderName and areaDesc, so a keyword may match in any of them.
            const QString text = join_texts(
                record, {"place_name", "title", "description", "headline"}, record.raw_object(),
                {"headline", "title", "description", "senderName", "areaDesc", "area"});
            bool matched = false;
            for (const QString& k : keywords) {
                if (weather_region_keyword_matches(k, text)) {
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                return false;
            }
        }
    }
    const int minimum = weather_level_filter_min_rank(config->weather_level_filter);
    // With a level filter set, a record whose level cannot be found is rejected, as is one ranked
    // below the minimum; orange_up (3) rejects yellow (2) and accepts red (4).
    if (minimum > 0) {
        const std::optional<QString> level = extract_weather_level(record);
        if (!level || weather_level_rank(*level) < minimum) {
            return false;
        }
    }
    return true;
}

bool should_accept_message(const EventRecord& record, const MessageConfig* config,
                           const QString& message_type) {
    // Short-circuits, so a record rejected by the magnitude filter never reaches the distance or
    // weather checks.
    return passes_magnitude_filter(record, config, message_type) &&
           passes_geo_filter(record, config, message_type) &&
           passes_weather_filter(record, config, message_type);
}

std::optional<QString> extract_weather_level(const EventRecord& record) {
    // The stages below run from most to least specific, and the first that matches decides the
    // level.
    const QString text = join_texts(
        record,
        {"weather_level", "warning_type", "warning_level", "severity", "title", "place_name",
         "description"},
        record.raw_object(), {"type", "severity", "headline", "title", "description", "level"});
    if (text.isEmpty()) {
        return std::nullopt;
    }
    constexpr auto kOptions =
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
    // 1. CMA alarm icon code: 1 red, 2 orange, 3 yellow, 4 blue.
    static const QRegularExpression cma(QStringLiteral("\\bp00[0-9]{4}([1-4])\\b"), kOptions);
    // Matching ignores case, so "P00" also matches. Example: "p0012341" ends in 1 and gives red.
    if (const auto m = cma.match(text); m.hasMatch()) {
        static const std::array<const char*, 4> levels = {"red", "orange", "yellow", "blue"};
        return QString::fromLatin1(levels[m.captured(1).toInt() - 1]);
    }
    // 2. Four-digit short code: 1 blue, 2 yellow, 3 orange, 4 red.
    static const QRegularExpression short_code(
        QStringLiteral("(?:^|[\\s_/\\-])[0-9]{3}([1-4])(?=$|[\\s_/\\-])"), kOptions);
    // The code must stand alone between the start or end of the text, whitespace, an underscore, a
    // slash or a hyphen, so digits inside longer numbers are ignored. Example: "alarm_0023" gives
    // 3, orange.
    if (const auto m = short_code.match(text); m.hasMatch()) {
        static const std::array<const char*, 4> levels = {"blue", "yellow", "orange", "red"};
        return QString::fromLatin1(levels[m.captured(1).toInt() - 1]);
    }
    // White maps to blue here and in the Chinese list.
    auto english = [](const QString& word) {
        const QString w = word.toLower();
        return w == QLatin1String("white") ? QStringLiteral("blue") : w;
    };
    // 3. An English colour word followed by a word boundary.
    static const QRegularExpression colour_word(QStringLiteral("(blue|yellow|orange|red|white)\\b"),
                                                kOptions);
    // A word boundary is required after the colour, so "redness" does not match here but can still
    // match in stage 4.
    if (const auto m = colour_word.match(text); m.hasMatch()) {
        return english(m.captured(1));
    }
    // 4. The leftmost Chinese or English colour anywhere.
    static const QRegularExpression anywhere(
        QStringLiteral("(红色|橙色|黄色|蓝色|白色|blue|yellow|orange|red|white)"), kOptions);
    // Stage 4 drops the boundary, so colours inside longer words or Chinese text count; when
    // several colours are present, the one earliest in the joined text wins.
    if (const auto m = anywhere.match(text); m.hasMatch()) {
        const QString c = m.captured(1);
        if (c == QStringLiteral("红色")) {
            return QStringLiteral("red");
        }
        if (c == QStringLiteral("橙色")) {
            return QStringLiteral("orange");
        }
        if (c == QStringLiteral("黄色")) {
            return QStringLiteral("yellow");
        }
        if (c == QStringLiteral("蓝色") || c == QStringLiteral("白色")) {
            return QStringLiteral("blue");
        }
        return english(c);
    }
    return std::nullopt;
}

std::optional<double> effective_epi_for_alert(const EventRecord& record) {
    // The source is lowercased before lookup because the set's entries are lower case.
    if (SOURCE_TW_JP_ALERT_EXCLUDE().contains(record.source_type().toLower())) {
        return std::nullopt;
    }
    static const std::array<QString, 6> keys = {
        QStringLiteral("intensity"),    QStringLiteral("max_intensity"),
        QStringLiteral("epiIntensity"), QStringLiteral("epi_intensity"),
        QStringLiteral("maxIntensity"), QStringLiteral("MaxIntensity")};
    // The first non-blank value wins even when it is not a number: the record's keys are tried in
    // list order, then the same keys in raw_data, then raw_data's Intensity; a later numeric key
    // is not consulted.
    QJsonValue raw_value;
    bool found = false;
    for (const QString& key : keys) {
        const QJsonValue v = record.value(key);
        if (!values::is_blank(v)) {
            raw_value = v;
            found = true;
            break;
        }
    }
    if (!found) {
        const QJsonObject raw = record.raw_object();
        for (const QString& key : keys) {
            const QJsonValue v = raw.value(key);
            if (!values::is_blank(v)) {
                raw_value = v;
                found = true;
                break;
            }
        }
        if (!found) {
            const QJsonValue v = raw.value(QStringLiteral("Intensity"));
            if (!values::is_blank(v)) {
                raw_value = v;
                found = true;
            }
        }
    }
    if (!found) {
        return std::nullopt;
    }
    std::optional<double> result;
    // Only numbers and text are read, so a boolean, list or object found above yields none. Text
    // has every 度 removed before parsing, so "5.5度" gives 5.5, while "about 5" fails.
    if (raw_value.isDouble()) {
        result = values::number(raw_value);
    } else if (raw_value.isString()) {
        QString s = raw_value.toString().trimmed();
        s.remove(QStringLiteral("度"));
        bool ok = false;
        const double d = s.trimmed().toDouble(&ok);
        if (ok && std::isfinite(d)) {
            result = d;
        }
    }
    // Zero and negative intensities count as no value.
    if (result && *result > 0.0) {
        return result;
    }
    return std::nullopt;
}

}  // namespace lumaris
