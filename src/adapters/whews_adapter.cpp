/*
 * Turns frames of the WHEWS feed into event records. parse and parse_all_sources decode string
 * frames and hand each object to parse_frame, either directly or through parse_array, which also
 * counts skipped frames. parse_frame drops control frames and finds the source short name in the
 * frame, then inside Data, then in the endpoint the constructor took from the source address. It
 * maps that name to an internal type through source_lookup, checks the provider and per-source
 * switches, and dispatches on the internal type to one of the type parsers below. Each parse takes
 * one config snapshot and passes it down to every parser and place-name repair.
 */
#include "adapters/whews_adapter.h"

#include "adapters/bulletin_fields.h"
#include "adapters/json_repair.h"
#include "base/logger.h"
#include "config/source_catalog.h"
#include "pipeline/place_names.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>
#include <exception>

namespace lumaris {

namespace {

using L = QLatin1StringView;

// Short names longer than this are junk; logs show at most this much of them.
constexpr qsizetype kMaxShortName = 64;

// The exception message is read as UTF-8.
QString what(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// A member under any spelling of its name: the usual ones first, then any case.
QJsonValue member_any_case(const QJsonObject& o, L usual, L lower) {
    // The exact usual spelling is tried first, then the lower-case one, then a scan that compares
    // every key to `lower` ignoring case, so "DATA" is found when neither "Data" nor "data"
    // exists. Undefined means no key matched, which lets callers tell an absent member from a null
    // one.
    QJsonValue v = o.value(usual);
    if (!v.isUndefined()) {
        return v;
    }
    v = o.value(lower);
    if (!v.isUndefined()) {
        return v;
    }
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (it.key().compare(lower, Qt::CaseInsensitive) == 0) {
            return it.value();
        }
    }
    return QJsonValue(QJsonValue::Undefined);
}

// Connection chatter rather than events; parse_frame drops these before it looks for Data, and
// counts no skip for them.
bool is_control_type(const QString& type) {
    static const QSet<QString> control = {
        QStringLiteral("heartbeat"), QStringLiteral("ping"),    QStringLiteral("pong"),
        QStringLiteral("hello"),     QStringLiteral("auth_ok"), QStringLiteral("auth_fail"),
        QStringLiteral("auth"),      QStringLiteral("refresh"), QStringLiteral("error")};
    return control.contains(type);
}

// Internal types that go to parse_warning. They are matched against the resolved internal type,
// not the short name the frame carried.
const QSet<QString>& warning_types() {
    static const QSet<QString> s = {QStringLiteral("sa"),        QStringLiteral("cea"),
                                    QStringLiteral("cea-pr"),    QStringLiteral("jma"),
                                    QStringLiteral("early_est"), QStringLiteral("cwa-eew"),
                                    QStringLiteral("kma-eew")};
    return s;
}

// Internal types that go to parse_moment_tensor.
const QSet<QString>& cmt_types() {
    static const QSet<QString> s = {QStringLiteral("cmt_cenc"), QStringLiteral("cmt_emsc"),
                                    QStringLiteral("cmt_ingv"), QStringLiteral("cmt_usgs")};
    return s;
}

// Internal types that go to parse_overseas_tsunami.
const QSet<QString>& overseas_tsunami_types() {
    static const QSet<QString> s = {QStringLiteral("ntwc"), QStringLiteral("ptwc"),
                                    QStringLiteral("incois"), QStringLiteral("cat_tsunami"),
                                    QStringLiteral("cwa_tsunami")};
    return s;
}

// The internal types WeJet sends, by every spelling of their short names.
const QHash<QString, QString>& source_lookup() {
    // Built once, on first use. The keys are sorted so that the result is the same on every run
    // when two short names yield the same variant spelling.
    static const QHash<QString, QString> lookup = [] {
        const QHash<QString, QString>& table = WHEWS_SOURCE_TO_INTERNAL();
        QStringList keys = table.keys();
        std::sort(keys.begin(), keys.end());
        QHash<QString, QString> out;
        // Names as written first, so a spelling variant never shadows a real short name.
        for (const QString& k : keys) {
            // Everything is stored lower-cased, and resolve_whews_internal_source lower-cases its
            // input, so matching ignores case. If two keys differ only in case, the later one in
            // sorted order overwrites the earlier.
            out.insert(k.toLower(), table.value(k));
        }
        for (const QString& k : keys) {
            // Each name is also reachable with underscores written as hyphens and hyphens written
            // as underscores: a key "a-b" adds "a_b", and "a_b" adds "a-b".
            for (const QString& form :
                 {QString(k.toLower()).replace(QLatin1Char('_'), QLatin1Char('-')),
                  QString(k.toLower()).replace(QLatin1Char('-'), QLatin1Char('_'))}) {
                // A variant is added only if no real name and no earlier variant already holds
                // that spelling.
                if (!out.contains(form)) {
                    out.insert(form, table.value(k));
                }
            }
        }
        return out;
    }();
    return lookup;
}

// The parse switch of an internal type; a switch the settings do not carry counts as on.
bool source_switched_on(const MessageConfig& mc, const QString& internal) {
    // An internal type that has no switch name under the WHEWS flag field counts as off.
    const std::optional<QString> name = switch_for(WHEWS_SOURCE_FLAG_FIELD(), internal);
    if (!name) {
        return false;
    }
    // A switch the message config does not carry counts as on; otherwise the switch's own value
    // decides.
    return !mc.has_parse_flag(*name) || mc.parse_flag(*name);
}

QString repaired(const QString& place, double lat, double lon, const QString& internal,
                 bool warning, const ConfigData& config) {
    // Place-name repair with the WHEWS log prefix. `warning` is true only on the early-warning
    // path.
    return repair_adapter_place_name(place, lat, lon, internal, warning, config.translation_config,
                                     QStringLiteral("[WHEWS] 地名修正失败: "));
}

// These fields are shared by every record type. raw_data keeps the whole Data object as received.
void set_core(EventRecord& r, const QString& type, const QString& internal,
              const QJsonObject& data) {
    r.set(QStringLiteral("type"), type);
    r.set(QStringLiteral("source_type"), internal);
    r.set(QStringLiteral("organization"), whews_organization(internal));
    r.set(QStringLiteral("raw_data"), data);
}

// ---------------------------------------------------------------- early warnings

QString kma_origin_time(const QJsonValue& v) {
    // The value is epoch milliseconds. Anything beyond 1e15 in magnitude is refused, which keeps
    // the cast to qint64 in range; a missing, unreadable or invalid value gives an empty string,
    // and the caller then keeps the empty time.
    const std::optional<double> ms = lenient_number(v);
    if (!ms || std::abs(*ms) > 1e15) {
        return {};
    }
    // Shown at a fixed UTC+9 offset: 0 gives "1970-01-01 09:00:00".
    const QDateTime t =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*ms), QTimeZone(9 * 3600));
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

std::optional<EventRecord> parse_warning(const QJsonObject& data, const QString& internal,
                                         const ConfigData& config) {
    // kma-eew implies jst. The times of jma and kma-eew go through jst_to_display; every other
    // warning goes through cst_to_display.
    const bool kma = internal == QLatin1String("kma-eew");
    const bool jst = kma || internal == QLatin1String("jma");
    QString place = fields::first_text(data, {L("placeName"), L("place_name"), L("location"),
                                              L("loc"), L("epicenter"), L("locationDesc")});
    // The Korean place name is used only when none of the usual place keys gave text.
    if (place.isEmpty() && kma) {
        place = fields::text(data, L("placeNameKo"));
    }
    QString time_raw = fields::first_text(
        data, {L("shockTime"), L("shock_time"), L("createTime"), L("time"), L("timestamp")});
    // originTime is read only when no text time was found.
    if (time_raw.isEmpty() && kma) {
        time_raw = kma_origin_time(data.value(L("originTime")));
    }
    // The top-level magnitude wins when it is positive. Otherwise the alternative keys are tried
    // in order, and the check sits at the top of the loop, so the search goes on past keys that
    // give 0. Example: magnitude 0, mb absent, Mw "5.1" gives 5.1, and the loop stops at the next
    // key.
    double magnitude = fields::number(data, L("magnitude"));
    for (const char* key : {"mb", "mB", "Mw", "mw", "Ms", "ms", "ML", "ml"}) {
        if (magnitude > 0) {
            break;
        }
        const QJsonValue v = data.value(L(key));
        if (!v.isUndefined() && !fields::is_empty(v)) {
            magnitude = fields::number(v);
        }
    }
    const double lat = fields::number(data, L("latitude"));
    const double lon = fields::number(data, L("longitude"));
    // Repair runs before the missing-field check, so the check sees the repaired place.
    place = repaired(place, lat, lon, internal, true, config);
    const QString event_id = fields::first_text(data, {L("eventId"), L("id")});
    // This only logs. Unlike reports and moment tensors, a warning with neither place nor time is
    // still turned into a record.
    if (place.isEmpty() && time_raw.isEmpty()) {
        get_logger().warning(
            QStringLiteral("[WHEWS] 预警缺少 placeName/shockTime: source_type=%1, eventId=%2")
                .arg(internal, event_id));
    }
    QString intensity;
    // For kma-eew the numeric maxMmi comes first, then its label.
    if (kma) {
        intensity = fields::intensity_text(data.value(L("maxMmi")));
        if (intensity.isEmpty()) {
            intensity = fields::intensity_text(data.value(L("maxMmiLabel")));
        }
    } else {
        // For other warnings, epicentral intensity comes before maximum intensity, the reverse of
        // the order parse_report uses.
        intensity = fields::first_text(data, {L("epiIntensity"), L("maxIntensity")});
    }

    EventRecord r;
    set_core(r, QStringLiteral("warning"), internal, data);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), jst ? jst_to_display(time_raw) : cst_to_display(time_raw));
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), lat);
    r.set(QStringLiteral("longitude"), lon);
    r.set(QStringLiteral("depth"), fields::number(data, L("depth")));
    r.set(QStringLiteral("event_id"), event_id);
    r.set(QStringLiteral("intensity"), intensity);
    r.set(QStringLiteral("updates"), fields::report_number(data));
    // A key is copied only when present, so an absent key stays absent rather than becoming null
    // in the record.
    auto copy = [&](const char* from, const char* to) {
        if (data.contains(L(from))) {
            r.set(QString::fromLatin1(to), data.value(L(from)));
        }
    };
    if (internal == QLatin1String("jma")) {
        copy("infoTypeName", "info_type");
        copy("final", "final");
        copy("cancel", "cancel");
    } else if (internal == QLatin1String("cwa-eew")) {
        copy("locationDesc", "location_desc");
    } else if (kma) {
        // The Chinese area list is preferred unless empty; then affectedAreas is used, and the
        // field is set only when the chosen value is non-empty.
        const QJsonValue zh = data.value(L("maxAreasZh"));
        const QJsonValue areas = fields::is_empty(zh) ? data.value(L("affectedAreas")) : zh;
        if (!fields::is_empty(areas)) {
            r.set(QStringLiteral("affected_areas"), areas);
        }
        const QString info_type = fields::text(data, L("infoType"));
        if (!info_type.isEmpty()) {
            r.set(QStringLiteral("info_type"), info_type);
        }
    } else if (internal == QLatin1String("cea-pr")) {
        // The province is set only for cea-pr, and only when non-empty.
        const QString province = fields::text(data, L("province"));
        if (!province.isEmpty()) {
            r.set(QStringLiteral("province"), province);
        }
    }
    return r;
}

// ---------------------------------------------------------------- earthquake reports

// Typhoon fields the typhoon sentence reads, in both spellings.
const char* const kTyphoonKeys[] = {"Time",          "Name",          "Enname",    "enname",
                                    "Ckposition",    "ckposition",    "Power",     "power",
                                    "Speed",         "speed",         "Strong",    "strong",
                                    "Pressure",      "pressure",      "Movespeed", "movespeed",
                                    "Movedirection", "movedirection", "Jl",        "jl"};

std::optional<EventRecord> parse_report(const QJsonObject& data, const QString& internal,
                                        const ConfigData& config) {
    // Typhoon positions arrive on the report path and are flagged here for their own handling.
    const bool typhoon = internal == QLatin1String("whews_typhoon");
    QString place;
    // For cwa, loc is preferred whenever the key exists, even if empty. Any value that is not a
    // non-empty string, such as a number or "", becomes a fixed placeholder before
    // fields::cwa_place.
    if (internal == QLatin1String("cwa")) {
        const QJsonValue v =
            data.contains(L("loc")) ? data.value(L("loc")) : data.value(L("placeName"));
        const QString raw =
            v.isString() && !v.toString().isEmpty() ? v.toString() : QStringLiteral("未知地区");
        place = fields::cwa_place(raw);
    } else {
        // Whether the key is present decides, not whether it holds text: a present but empty
        // placeName does not fall back to title.
        place = fields::text(data, data.contains(L("placeName")) ? L("placeName") : L("title"));
    }
    // Same rule: a present shockTime, even an empty one, keeps createTime unread.
    QString time_raw =
        fields::text(data, data.contains(L("shockTime")) ? L("shockTime") : L("createTime"));
    if (typhoon) {
        // Typhoon positions name the storm and its time in fields of their own.
        if (place.isEmpty()) {
            place = fields::text(data, L("Name"));
        }
        if (time_raw.isEmpty()) {
            time_raw = fields::text(data, L("Time"));
        }
    }
    // Reports with neither place nor time are dropped without any skip counter.
    if (place.isEmpty() && time_raw.isEmpty()) {
        get_logger().debug(QStringLiteral("[WHEWS] %1 缺少地点和时间，跳过").arg(internal));
        return std::nullopt;
    }
    const QJsonValue mag = data.value(L("magnitude"));
    // An absent or null magnitude falls back to the "magnitudel" field.
    const double magnitude = (mag.isUndefined() || mag.isNull())
                                 ? fields::number(data, L("magnitudel"))
                                 : fields::number(mag);
    const double lat = fields::number(data, L("latitude"));
    const double lon = fields::number(data, L("longitude"));
    // The typhoon's name is kept as the place.
    if (!typhoon) {
        // A storm's name is no place to look up by coordinates.
        place = repaired(place, lat, lon, internal, false, config);
    }
    // The displayed time and the repaired place feed report_event_id, so changing repair or time
    // formatting changes event ids.
    const QString shock_time = cst_to_display(time_raw);

    EventRecord r;
    set_core(r, QStringLiteral("report"), internal, data);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), lat);
    r.set(QStringLiteral("longitude"), lon);
    r.set(QStringLiteral("depth"), fields::number(data, L("depth")));
    r.set(QStringLiteral("event_id"),
          fields::report_event_id(data, internal, place, shock_time, lat, lon));
    const QString info_type = fields::text(data, L("infoTypeName"));
    // info_type is left out for hko and usgs even when given.
    if (!info_type.isEmpty() && internal != QLatin1String("hko") &&
        internal != QLatin1String("usgs")) {
        r.set(QStringLiteral("info_type"), info_type);
    }
    // For reports, maximum intensity comes before epicentral intensity; intensity is set only when
    // non-empty.
    const QString intensity = fields::first_text(data, {L("maxIntensity"), L("epiIntensity")});
    if (!intensity.isEmpty()) {
        r.set(QStringLiteral("intensity"), intensity);
    }
    if (internal == QLatin1String("hko") && data.contains(L("region"))) {
        r.set(QStringLiteral("region"), data.value(L("region")));
    }
    if (internal == QLatin1String("usgs") && data.contains(L("url"))) {
        r.set(QStringLiteral("url"), data.value(L("url")));
    }
    // Typhoon fields are copied under their original names, in both spellings, only when present.
    if (typhoon) {
        r.set(QStringLiteral("is_typhoon"), true);
        for (const char* key : kTyphoonKeys) {
            if (data.contains(L(key))) {
                r.set(QString::fromLatin1(key), data.value(L(key)));
            }
        }
    }
    return r;
}

// ---------------------------------------------------------------- moment tensors

std::optional<EventRecord> parse_moment_tensor(const QJsonObject& data, const QString& internal,
                                               const ConfigData& config) {
    // Unlike parse_report, a present but empty first key falls through to the next one.
    QString place = fields::first_text(data, {L("placeName"), L("title")});
    const QString time_raw = fields::first_text(data, {L("shockTime"), L("createTime")});
    if (place.isEmpty() && time_raw.isEmpty()) {
        get_logger().debug(QStringLiteral("[WHEWS] %1 缺少地点和时间，跳过").arg(internal));
        return std::nullopt;
    }
    // The magnitude is the first non-zero value among Mww, Mw, M, mB, mb, Mwp in allMagnitudes:
    // {"Mww":0,"mb":5.4} gives 5.4. If all of these are zero, the top-level magnitude is used.
    double magnitude = 0.0;
    const QJsonObject all = fields::object(data, L("allMagnitudes"));
    for (const char* key : {"Mww", "Mw", "M", "mB", "mb", "Mwp"}) {
        magnitude = fields::number(all, L(key));
        if (magnitude != 0.0) {
            break;
        }
    }
    if (magnitude == 0.0) {
        magnitude = fields::number(data, L("magnitude"));
    }
    const double lat = fields::number(data, L("latitude"));
    const double lon = fields::number(data, L("longitude"));
    place = repaired(place, lat, lon, internal, false, config);
    const QString shock_time = cst_to_display(time_raw);

    EventRecord r;
    set_core(r, QStringLiteral("report"), internal, data);
    r.set(QStringLiteral("is_cmt"), true);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), lat);
    r.set(QStringLiteral("longitude"), lon);
    // Depth goes through the moment-tensor conversion rather than plain number reading.
    r.set(QStringLiteral("depth"), fields::moment_tensor_depth(data.value(L("depth"))));
    r.set(QStringLiteral("event_id"),
          fields::report_event_id(data, internal, place, shock_time, lat, lon));
    // Each nodal plane is read under its long name, else its short name, and stored under the
    // record name only when non-empty.
    for (const auto& [names, to] : {std::pair{std::pair{"nodalPlane1", "np1"}, "nodal_plane_1"},
                                    std::pair{std::pair{"nodalPlane2", "np2"}, "nodal_plane_2"}}) {
        QJsonValue v = data.value(L(names.first));
        if (fields::is_empty(v)) {
            v = data.value(L(names.second));
        }
        if (!fields::is_empty(v)) {
            r.set(QString::fromLatin1(to), v);
        }
    }
    // Tensor components are stored as given unless absent or an empty string; they are not
    // converted to numbers.
    for (const char* key : {"mnn", "mee", "mdd", "mne", "mnd", "med"}) {
        const QJsonValue v = data.value(L(key));
        if (!v.isUndefined() && !(v.isString() && v.toString().isEmpty())) {
            r.set(QString::fromLatin1(key), v);
        }
    }
    return r;
}

// ---------------------------------------------------------------- weather, volcano

std::optional<EventRecord> parse_weather(const QJsonObject& data) {
    // headline falls back to title, and title falls back to headline, so both are empty only when
    // the frame has neither.
    const QString headline = fields::first_text(data, {L("headline"), L("title")});
    QString title = fields::text(data, L("title"));
    if (title.isEmpty()) {
        title = headline;
    }
    const QString effective = fields::text(data, L("effective"));
    // Presence of the id key decides between id and eventId. Without either, and with headline and
    // effective both set, the id is "<headline>_<effective>".
    QString event_id = fields::text(data, data.contains(L("id")) ? L("id") : L("eventId"));
    if (event_id.isEmpty() && !headline.isEmpty() && !effective.isEmpty()) {
        event_id = headline + QLatin1Char('_') + effective;
    }
    // With the Unicode option, \s also matches non-ASCII spaces, so every whitespace run becomes
    // one plain space.
    static const QRegularExpression white(QStringLiteral("\\s+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    QString description = fields::text(data, L("description"));
    description.replace(white, QStringLiteral(" "));
    // Long descriptions end up at most 120 characters: 200 characters become 117 with trailing
    // spaces removed, plus "...", which is 120 or fewer.
    if (description.size() > 120) {
        description = description.left(117);
        while (!description.isEmpty() && description.back().isSpace()) {
            description.chop(1);
        }
        description += QStringLiteral("...");
    }
    const QString display = whews_weather_display_title(headline.isEmpty() ? title : headline);
    // An effective time that cannot be read is shown as it came.
    QString shock_time = flexible_time_to_display(effective);
    if (shock_time.isEmpty()) {
        shock_time = effective;
    }

    EventRecord r;
    // source_type is always weatheralarm, whatever short name the frame used.
    set_core(r, QStringLiteral("weather"), QStringLiteral("weatheralarm"), data);
    // Weather alerts carry zero magnitude and depth.
    r.set(QStringLiteral("magnitude"), 0);
    r.set(QStringLiteral("depth"), 0);
    r.set(QStringLiteral("latitude"), fields::number(data, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(data, L("longitude")));
    r.set(QStringLiteral("place_name"), display);
    r.set(QStringLiteral("title"), display);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("description"), description);
    r.set(QStringLiteral("warning_type"), fields::text(data, L("type")));
    r.set(QStringLiteral("event_id"), event_id);
    return r;
}

}  // namespace

// ---------------------------------------------------------------- exported helpers

QString whews_weather_display_title(const QString& text) {
    if (text.isEmpty()) {
        return {};
    }
    // The prefix marks texts that name Hong Kong or Macao, in Chinese or English.
    const QString prefix = QStringLiteral("【港澳气象预警】");
    auto names_hk_macao = [](const QString& s) {
        for (const char16_t* marker : {u"香港", u"澳門", u"澳门"}) {
            if (s.contains(QString::fromUtf16(marker))) {
                return true;
            }
        }
        return false;
    };
    const bool hk = names_hk_macao(text) || text.contains(QLatin1String("HKO")) ||
                    text.contains(QLatin1String("Hong Kong"));
    // The text is split at the two-character "发布" marker, with the region before it and the
    // warning after it, joined by one space: "X发布Y" becomes "X Y". at + 2 skips the marker's two
    // UTF-16 units.
    const qsizetype at = text.indexOf(QStringLiteral("发布"));
    if (at >= 0) {
        const QString region = text.left(at).trimmed();
        const QString warning = text.mid(at + 2).trimmed();
        const QString title = QString(region + QLatin1Char(' ') + warning).trimmed();
        return (hk || names_hk_macao(region)) ? prefix + title : title;
    }
    // Without the marker, the text is kept whole, with the prefix only for Hong Kong or Macao
    // texts.
    return hk ? prefix + text : text;
}

// The source value is trimmed and lower-cased before lookup.
QString normalize_whews_source(const QJsonValue& value) {
    return values::text(value).trimmed().toLower();
}

// Trimmed and lower-cased, so " CEA " matches an entry stored as "cea".
std::optional<QString> resolve_whews_internal_source(const QString& short_name) {
    const auto it = source_lookup().constFind(short_name.trimmed().toLower());
    if (it == source_lookup().constEnd()) {
        return std::nullopt;
    }
    return *it;
}

// A failed organization lookup is logged at debug level and falls back to the internal type name.
QString whews_organization(const QString& internal) {
    try {
        return ConfigData::get_organization_name(internal);
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("[WHEWS] 获取机构名称失败: ") + what(e));
        return internal;
    }
}

// ---------------------------------------------------------------- adapter

WhewsAdapter::WhewsAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)) {
    QString path =
        this->source_url().section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const qsizetype scheme_end = path.indexOf(QStringLiteral("://"));
    const QString rest = scheme_end >= 0 ? path.mid(scheme_end + 3) : path;
    endpoint_ =
        rest.contains(QLatin1Char('/')) ? rest.section(QLatin1Char('/'), -1).toLower() : QString();
    if (endpoint_.isEmpty()) {
        endpoint_ = QStringLiteral("all");
    }
}

std::optional<EventRecord> WhewsAdapter::parse_frame(const QJsonObject& frame,
                                                     const ConfigData& config, Skips* skips) const {
    // The frame type is read under any spelling, trimmed and lower-cased.
    const QString type =
        values::text(member_any_case(frame, L("type"), L("type"))).trimmed().toLower();
    // Control frames and frames without Data end quietly, without counting a skip.
    if (is_control_type(type)) {
        return std::nullopt;
    }
    const QJsonValue data = member_any_case(frame, L("Data"), L("data"));
    if (data.isUndefined()) {
        return std::nullopt;
    }
    // The source is looked for in the frame first, then inside Data.
    QString short_name = normalize_whews_source(member_any_case(frame, L("source"), L("source")));
    if (short_name.isEmpty() && data.isObject()) {
        short_name =
            normalize_whews_source(member_any_case(data.toObject(), L("source"), L("source")));
    }
    // Only the cenc, cea-pr (either spelling) and cea endpoints supply a source that frames omit.
    if (short_name.isEmpty()) {
        if (endpoint_ == QLatin1String("cenc")) {
            short_name = QStringLiteral("cenc");
        } else if (endpoint_ == QLatin1String("cea-pr") || endpoint_ == QLatin1String("cea_pr")) {
            short_name = QStringLiteral("cea-pr");
        } else if (endpoint_ == QLatin1String("cea")) {
            short_name = QStringLiteral("cea");
        }
    }
    if (short_name.isEmpty()) {
        get_logger().debug(QStringLiteral("[WHEWS] 无法识别 source，跳过"));
        if (skips != nullptr) {
            ++skips->unreadable;
        }
        return std::nullopt;
    }
    // Short names longer than kMaxShortName are never looked up and count as unsupported; the log
    // line shows at most that many characters.
    const std::optional<QString> internal = short_name.size() > kMaxShortName
                                                ? std::nullopt
                                                : resolve_whews_internal_source(short_name);
    if (!internal) {
        const QString line =
            QStringLiteral("[WHEWS] 未支持的 source=%1，跳过").arg(short_name.left(kMaxShortName));
        // In the array path, each frame logs at debug level and parse_array sums the skips at info
        // level; single frames log at info level themselves.
        if (skips != nullptr) {
            ++skips->unsupported;
            get_logger().debug(line);
        } else {
            get_logger().info(line);
        }
        return std::nullopt;
    }
    // A source is parsed only when WHEWS is the active provider, the WHEWS all-sources entry is
    // enabled, and the source's own switch is on.
    const bool enabled = config.get_active_data_provider() == DATA_PROVIDER_WHEWS &&
                         is_whews_all_enabled(config.enabled_sources) &&
                         source_switched_on(config.message_config, *internal);
    if (!enabled) {
        get_logger().debug(
            QStringLiteral("[WHEWS] source=%1(%2) 未勾选解析，跳过").arg(short_name, *internal));
        if (skips != nullptr) {
            ++skips->switched_off;
        }
        return std::nullopt;
    }
    // Data is checked after the switches, so a switched-off frame with bad Data counts as
    // switched_off, not unreadable.
    if (!data.isObject() || data.toObject().isEmpty()) {
        get_logger().debug(
            QStringLiteral("[WHEWS] source=%1 的 Data 不是非空对象，跳过").arg(short_name));
        if (skips != nullptr) {
            ++skips->unreadable;
        }
        return std::nullopt;
    }
    const QJsonObject o = data.toObject();
    std::optional<EventRecord> r;
    // Internal types that match no list fall through to parse_report, typhoon positions included.
    if (warning_types().contains(*internal)) {
        r = parse_warning(o, *internal, config);
    } else if (cmt_types().contains(*internal)) {
        r = parse_moment_tensor(o, *internal, config);
    } else if (*internal == QLatin1String("tsunami")) {
        r = parse_cn_tsunami(o);
    } else if (overseas_tsunami_types().contains(*internal)) {
        r = parse_overseas_tsunami(o, *internal);
    } else if (*internal == QLatin1String("jma_tsunami")) {
        r = parse_jma_tsunami(o);
    } else if (*internal == QLatin1String("jma_volcano")) {
        r = fields::jma_volcano_record(o, whews_organization(QStringLiteral("jma_volcano")),
                                       QStringLiteral("[WHEWS]"));
    } else if (*internal == QLatin1String("weatheralarm")) {
        r = parse_weather(o);
    } else {
        r = parse_report(o, *internal, config);
    }
    if (!r) {
        return std::nullopt;
    }
    // These flags mark the record as coming from WHEWS and set the other provider flags to false.
    r->set(QStringLiteral("whews"), true);
    r->set(QStringLiteral("kovra"), false);
    r->set(QStringLiteral("talvo"), false);
    // A parser that set update_source keeps it; otherwise the short name is used.
    if (!r->contains(QStringLiteral("update_source"))) {
        r->set(QStringLiteral("update_source"), short_name);
    }
    return r;
}

QList<EventRecord> WhewsAdapter::parse_array(const QJsonArray& frames, bool first_only) {
    // One config snapshot serves the whole array, so every frame is judged by the same settings.
    const std::shared_ptr<const ConfigData> settings = config();
    QList<EventRecord> records;
    Skips skips;
    int failed = 0;
    qsizetype index = 0;
    for (const QJsonValue& element : frames) {
        ++index;
        // Non-object elements are skipped without counting, but index still advances, so the
        // logged position is the element's 1-based place in the array.
        if (!element.isObject()) {
            continue;
        }
        // One element that fails costs that element only.
        try {
            // With first_only, the loop stops at the first frame that yields a record.
            if (std::optional<EventRecord> r = parse_frame(element.toObject(), *settings, &skips)) {
                records << std::move(*r);
                if (first_only) {
                    break;
                }
            }
        } catch (const std::exception& e) {
            ++failed;
            get_logger().error(QStringLiteral("[WHEWS] 首连数组第 %1 帧解析失败，已跳过: %2")
                                   .arg(index)
                                   .arg(what(e)));
        }
    }
    // Switched-off frames are left out of the summary; only unsupported and unreadable counts are
    // reported.
    if (skips.unsupported > 0 || skips.unreadable > 0) {
        get_logger().info(
            QStringLiteral("[WHEWS] 首连数组中 %1 帧来源未支持、%2 帧无法识别，已跳过")
                .arg(skips.unsupported)
                .arg(skips.unreadable));
    }
    return records;
}

std::optional<EventRecord> WhewsAdapter::parse(const QJsonValue& raw) {
    try {
        QJsonValue value = raw;
        if (raw.isString()) {
            // String frames are decoded through decode_frame_json; text that gives no JSON is
            // skipped.
            const std::optional<QJsonValue> decoded = decode_frame_json(raw.toString().toUtf8());
            if (!decoded) {
                get_logger().debug(QStringLiteral("[WHEWS] 非 JSON 字符串，跳过"));
                return std::nullopt;
            }
            value = *decoded;
        }
        if (value.isArray()) {
            // An array given to parse yields at most its first record.
            const QList<EventRecord> records = parse_array(value.toArray(), true);
            return records.isEmpty() ? std::nullopt : std::optional<EventRecord>(records.first());
        }
        if (!value.isObject()) {
            return std::nullopt;
        }
        const std::shared_ptr<const ConfigData> settings = config();
        // A null skips pointer makes parse_frame log unsupported sources at info level.
        return parse_frame(value.toObject(), *settings, nullptr);
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("[WHEWS] parse 失败: ") + what(e));
        return std::nullopt;
    }
}

QList<EventRecord> WhewsAdapter::parse_all_sources(const QJsonValue& raw) {
    try {
        QJsonValue value = raw;
        if (raw.isString()) {
            const std::optional<QJsonValue> decoded = decode_frame_json(raw.toString().toUtf8());
            if (!decoded) {
                get_logger().debug(QStringLiteral("[WHEWS] 非 JSON 字符串，跳过"));
                return {};
            }
            value = *decoded;
        }
        if (value.isObject()) {
            const std::shared_ptr<const ConfigData> settings = config();
            // A single object yields zero or one records.
            std::optional<EventRecord> r = parse_frame(value.toObject(), *settings, nullptr);
            return r ? QList<EventRecord>{*r} : QList<EventRecord>{};
        }
        if (!value.isArray()) {
            return {};
        }
        // Arrays keep every record, in array order.
        const QList<EventRecord> records = parse_array(value.toArray(), false);
        if (!records.isEmpty()) {
            get_logger().info(QStringLiteral("[WHEWS] 首连数组解析出 %1 条").arg(records.size()));
        }
        return records;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("[WHEWS] parse_all_sources 失败: ") + what(e));
        return {};
    }
}

}  // namespace lumaris
