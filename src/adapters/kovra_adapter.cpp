/*
 * Turns frames from the Kovra stream into EventRecords, and builds the authentication message and
 * reads the service's reply to it. Text frames are decoded with the shared repair, then dispatched
 * on their "type": error, auth and keep-alive frames yield nothing, "initial_all" snapshots and
 * "update" frames are routed by sub-source code, and other frames are read only if they carry
 * "Data". An aggregate adapter reads every sub-source and checks the settings' parse switches for
 * each code. A single-source adapter uses the one code taken from its URL. Every bulletin ends in
 * _parse_specific_source, which picks a parser by code, with the generic report parser as the
 * fallback.
 */
#include "adapters/kovra_adapter.h"

#include "adapters/bulletin_fields.h"
#include "adapters/json_repair.h"
#include "adapters/tsunami_remarks.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/provider_switches.h"
#include "config/source_catalog.h"
#include "pipeline/place_names.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <exception>

namespace lumaris {

namespace {

using L = QLatin1StringView;

// kAdapterTag prefixes the error logs of the parse entry points; kTsunamiTag is handed to
// attach_tsunami_remarks for its own log lines.
const QString kAdapterTag = QStringLiteral("【Kovra适配器】");
const QString kTsunamiTag = QStringLiteral("[Kovra][海啸]");
// Longer sub-source codes are junk, not codes.
constexpr qsizetype kMaxCodeLength = 64;

// Converts an exception's UTF-8 message so it can be placed into Qt log text.
QString what(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Keeps the stored table's order, and that order later fixes the order of snapshot parsing. For
// example, a stored "cwa_eew" becomes the code "cwa-eew".
QStringList codes_of(std::span<const char16_t* const> stored) {
    QStringList out;
    for (const char16_t* c : stored) {
        // Switch names use "_" where the service's codes use "-".
        out << QString::fromUtf16(c).replace(QLatin1Char('_'), QLatin1Char('-'));
    }
    return out;
}

// The inverse of codes_of. The code is copied first because replace() changes its string in place.
// For example, "cwa-eew" gives "kovra_parse_cwa_eew".
QString switch_name(const QString& code) {
    return QStringLiteral("kovra_parse_") +
           QString(code).replace(QLatin1Char('-'), QLatin1Char('_'));
}

// A detail switch that the settings do not carry counts as on.
bool detail_switch_on(const MessageConfig& mc, const QString& code) {
    const QString name = switch_name(code);
    return !mc.has_parse_flag(name) || mc.parse_flag(name);
}

// Uses the same missing-means-on rule as detail_switch_on, but for a fixed group name such as
// "kovra_parse_warning".
bool coarse_switch_on(const MessageConfig& mc, const char* name) {
    const QString n = QString::fromLatin1(name);
    return !mc.has_parse_flag(n) || mc.parse_flag(n);
}

// Sub-sources the service sends that have no detail switch.
bool known_without_switch(const QString& code) {
    // This only decides whether parse_update logs a code as unknown. It does not change how the
    // bulletin is parsed.
    return code == QLatin1String("jma_volcano") || code == QLatin1String("p2pquake") ||
           code == QLatin1String("typhoon") || code == QLatin1String("cenc-ir");
}

// Sorting makes the log line independent of QSet iteration order. For example, {"usgs", "cwa"}
// prints as "[cwa, usgs]".
QString sorted_names(const QSet<QString>& names) {
    QStringList list(names.begin(), names.end());
    std::sort(list.begin(), list.end());
    return QStringLiteral("[") + list.join(QStringLiteral(", ")) + QStringLiteral("]");
}

// JSON text of one string as the service expects it: only quotes, backslashes and control
// characters escaped, everything else as it is.
QString json_string(const QString& s) {
    // The two extra characters are for the quotes. Escapes may still grow the string past this.
    QString out;
    out.reserve(s.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : s) {
        switch (c.unicode()) {
            case '"':
                out += QStringLiteral("\\\"");
                break;
            case '\\':
                out += QStringLiteral("\\\\");
                break;
            case '\b':
                out += QStringLiteral("\\b");
                break;
            case '\f':
                out += QStringLiteral("\\f");
                break;
            case '\n':
                out += QStringLiteral("\\n");
                break;
            case '\r':
                out += QStringLiteral("\\r");
                break;
            case '\t':
                out += QStringLiteral("\\t");
                break;
            default:
                if (c.unicode() < 0x20) {
                    out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
                } else {
                    out += c;
                }
        }
    }
    out += QLatin1Char('"');
    return out;
}

// ---------------------------------------------------------------- parsers

QString repaired(const QString& place, double lat, double lon, const QString& code, bool warning,
                 const ConfigData& config) {
    // The warning flag is true only when called from parse_warning, so the repair can treat early
    // warnings apart from reports.
    return repair_adapter_place_name(place, lat, lon, code, warning, config.translation_config,
                                     QStringLiteral("[Kovra] 地名修正失败: "));
}

// Generic earthquake report parser. It handles every code that no more specific parser claims,
// unknown codes included. Only the choice of place field varies by code; the rest of the record
// has the same shape for all codes.
std::optional<EventRecord> parse_report(const QJsonObject& data, const QString& code,
                                        const QString& organization, const ConfigData& config) {
    QString place;
    // For cwa, a missing place is replaced by a fixed placeholder before cwa_place formats it.
    if (code == QLatin1String("cwa")) {
        const QString raw = fields::first_text(data, {L("loc"), L("placeName")});
        place = fields::cwa_place(raw.isEmpty() ? QStringLiteral("未知地区") : raw);
    } else if (code == QLatin1String("fssn")) {
        place = fields::first_text(data, {L("placeName_zh"), L("placeName"), L("title")});
    } else {
        place = fields::first_text(data, {L("placeName"), L("title")});
    }
    const QString time_raw = fields::first_text(data, {L("shockTime"), L("createTime")});
    // A report is dropped only when both place and time are missing; either one alone is enough to
    // keep it.
    if (place.isEmpty() && time_raw.isEmpty()) {
        get_logger().debug(QStringLiteral("[Kovra] %1 地震信息缺少地点和时间，跳过").arg(code));
        return std::nullopt;
    }
    // "magnitudel" is read only when the "magnitude" key is absent, so a magnitude that is present
    // but zero is not replaced.
    const double magnitude = data.contains(L("magnitude")) ? fields::number(data, L("magnitude"))
                                                           : fields::number(data, L("magnitudel"));
    const double lat = fields::number(data, L("latitude"));
    const double lon = fields::number(data, L("longitude"));
    // The repair needs the coordinates, so they are read before the place is finalised.
    place = repaired(place, lat, lon, code, false, config);
    // Every report code goes through cst_to_display. Warnings differ: jma uses jst_to_display.
    const QString shock_time = cst_to_display(time_raw);

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), lat);
    r.set(QStringLiteral("longitude"), lon);
    r.set(QStringLiteral("depth"), fields::number(data, L("depth")));
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), organization);
    // The id is derived after the place repair and the time conversion, so it is built from the
    // final values stored in the record.
    r.set(QStringLiteral("event_id"),
          fields::report_event_id(data, code, place, shock_time, lat, lon));
    r.set(QStringLiteral("source_type"), code);
    r.set(QStringLiteral("raw_data"), data);
    // info_type is left out for hko, usgs and fssn even when the frame carries it.
    const QString info_type = fields::text(data, L("infoTypeName"));
    if (!info_type.isEmpty() && code != QLatin1String("hko") && code != QLatin1String("usgs") &&
        code != QLatin1String("fssn")) {
        r.set(QStringLiteral("info_type"), info_type);
    }
    // The extras below are copied as raw JSON values, and only when their key is present.
    if (code == QLatin1String("kma") && data.contains(L("epiIntensity"))) {
        r.set(QStringLiteral("intensity"), data.value(L("epiIntensity")));
    }
    if (code == QLatin1String("hko") && data.contains(L("region"))) {
        r.set(QStringLiteral("region"), data.value(L("region")));
    }
    if (code == QLatin1String("usgs") && data.contains(L("url"))) {
        r.set(QStringLiteral("url"), data.value(L("url")));
    }
    return r;
}

// Unlike the other parsers, a warning with neither place nor time is only logged. The record is
// still built and returned.
std::optional<EventRecord> parse_warning(const QJsonObject& data, const QString& code,
                                         const QString& organization, const ConfigData& config) {
    // The first non-empty key in each list wins, so "placeName" beats "epicenter" when both are
    // set.
    QString place = fields::first_text(data, {L("placeName"), L("place_name"), L("location"),
                                              L("loc"), L("epicenter"), L("locationDesc")});
    const QString time_raw =
        fields::first_text(data, {L("shockTime"), L("shock_time"), L("createTime"), L("time"),
                                  L("timestamp"), L("originTime")});
    const QString event_id = fields::first_text(data, {L("eventId"), L("id")});
    if (place.isEmpty() && time_raw.isEmpty()) {
        get_logger().warning(
            QStringLiteral("预警数据缺少必要字段（placeName和shockTime），数据源: %1, eventId: %2")
                .arg(code, event_id.isEmpty() ? QStringLiteral("unknown") : event_id));
    }
    const double lat = fields::number(data, L("latitude"));
    const double lon = fields::number(data, L("longitude"));
    place = repaired(place, lat, lon, code, true, config);
    const bool jma = code == QLatin1String("jma");
    // Only jma warning times are converted as jst; all other codes use cst.
    const QString shock_time = jma ? jst_to_display(time_raw) : cst_to_display(time_raw);
    // maxIntensity is consulted only when epiIntensity gives empty text.
    QString intensity = fields::intensity_text(data.value(L("epiIntensity")));
    if (intensity.isEmpty()) {
        intensity = fields::intensity_text(data.value(L("maxIntensity")));
    }

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("warning"));
    r.set(QStringLiteral("magnitude"), fields::number(data, L("magnitude")));
    r.set(QStringLiteral("latitude"), lat);
    r.set(QStringLiteral("longitude"), lon);
    r.set(QStringLiteral("depth"), fields::number(data, L("depth")));
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), organization);
    r.set(QStringLiteral("event_id"), event_id);
    r.set(QStringLiteral("intensity"), intensity);
    r.set(QStringLiteral("updates"), fields::report_number(data));
    r.set(QStringLiteral("source_type"), code);
    r.set(QStringLiteral("raw_data"), data);
    // Copies a raw field only when its key exists, optionally under a new name. For example,
    // "locationDesc" is stored as "location_desc".
    auto copy = [&](const char* from, const char* to) {
        if (data.contains(L(from))) {
            r.set(QString::fromLatin1(to), data.value(L(from)));
        }
    };
    if (jma) {
        r.set(QStringLiteral("info_type"), fields::text(data, L("infoTypeName")));
        copy("final", "final");
        copy("cancel", "cancel");
    } else if (code == QLatin1String("cea-pr")) {
        copy("province", "province");
    } else if (code == QLatin1String("cwa-eew")) {
        copy("locationDesc", "location_desc");
    } else if (code == QLatin1String("kma-eew")) {
        copy("affectedAreas", "affected_areas");
    }
    return r;
}

// This parser never returns none. A weather bulletin with no usable fields still yields a record.
std::optional<EventRecord> parse_weather(const QJsonObject& data, const QString& organization) {
    const QString title = values::text(data.value(L("title")));
    const QString headline = values::text(data.value(L("headline")));
    const QString effective = values::text(data.value(L("effective")));
    QString event_id = fields::first_text(data, {L("id"), L("eventId")});
    // The title prefers "title" over "headline", while place_name prefers "headline" over "title".
    // For example, title "A" with headline "B" stores title "A" and place_name "B".
    const QString id_title = title.isEmpty() ? headline : title;
    // An id is synthesised only when none was sent and both a title and an effective time exist.
    // For example, "A" with effective "E" gives "A_E".
    if (event_id.isEmpty() && !id_title.isEmpty() && !effective.isEmpty()) {
        event_id = id_title + QLatin1Char('_') + effective;
    }
    // If the effective time cannot be converted, its trimmed raw text is shown instead.
    QString shock_time = flexible_time_to_display(effective);
    if (shock_time.isEmpty()) {
        shock_time = effective.trimmed();
    }

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("weather"));
    r.set(QStringLiteral("magnitude"), 0);
    r.set(QStringLiteral("latitude"), fields::number(data, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(data, L("longitude")));
    r.set(QStringLiteral("depth"), 0);
    r.set(QStringLiteral("place_name"), headline.isEmpty() ? title : headline);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), organization);
    r.set(QStringLiteral("title"), id_title);
    r.set(QStringLiteral("description"), values::text(data.value(L("description"))));
    r.set(QStringLiteral("warning_type"), values::text(data.value(L("type"))));
    r.set(QStringLiteral("event_id"), event_id);
    // source_type is fixed here rather than taken from the caller's code.
    r.set(QStringLiteral("source_type"), QStringLiteral("weatheralarm"));
    r.set(QStringLiteral("raw_data"), data);
    return r;
}

// A volcano bulletin is dropped only if volcano name, title and description are all missing.
std::optional<EventRecord> parse_volcano(const QJsonObject& data, const QString& organization) {
    const QString volcano = fields::text(data, L("volcanoName"));
    const QString title = fields::first_text(data, {L("kindName"), L("title"), L("infoKind")});
    const QString description =
        fields::first_text(data, {L("observation"), L("headline"), L("activity")});
    if (volcano.isEmpty() && title.isEmpty() && description.isEmpty()) {
        get_logger().debug(QStringLiteral("[Kovra] 火山情报缺少火山名、标题和内容，跳过"));
        return std::nullopt;
    }
    QString office = fields::text(data, L("publishingOffice"));
    if (office.isEmpty()) {
        office = QStringLiteral("日本气象厅");
    }
    // Both fallbacks are converted as jst.
    const QString time_raw = fields::first_text(data, {L("reportTime"), L("targetTime")});

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("volcano"));
    r.set(QStringLiteral("source_type"), QStringLiteral("jma_volcano"));
    r.set(QStringLiteral("title"), title);
    r.set(QStringLiteral("volcano"), volcano);
    r.set(QStringLiteral("description"), description);
    r.set(QStringLiteral("name"), office);
    r.set(QStringLiteral("shock_time"), jst_to_display(time_raw));
    // Without a volcano name, the title serves as the place.
    r.set(QStringLiteral("place_name"), volcano.isEmpty() ? title : volcano);
    r.set(QStringLiteral("organization"), organization);
    r.set(QStringLiteral("event_id"), fields::text(data, L("id")));
    r.set(QStringLiteral("latitude"), fields::number(data, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(data, L("longitude")));
    r.set(QStringLiteral("raw_data"), data);
    return r;
}

std::optional<EventRecord> parse_moment_tensor(const QJsonObject& data, const QString& organization,
                                               const ConfigData& config) {
    const QString code = QStringLiteral("fssn-cmt");
    QString place = fields::text(data, L("placeName"));
    const QString time_raw = fields::text(data, L("shockTime"));
    if (place.isEmpty() && time_raw.isEmpty()) {
        get_logger().debug(QStringLiteral("[Kovra] fssn-cmt 缺少地点和时间，跳过"));
        return std::nullopt;
    }
    double magnitude = 0.0;
    const QJsonObject all = fields::object(data, L("allMagnitudes"));
    // Takes the first non-zero value in this priority order. For example, with Mww reading 0 and M
    // reading 5.1, the magnitude is 5.1. If every key reads 0, the magnitude stays 0.
    for (const char* key : {"Mww", "M", "mB", "mb", "Mwp"}) {
        const double m = fields::number(all, L(key));
        if (m != 0.0) {
            magnitude = m;
            break;
        }
    }
    const double lat = fields::number(data, L("latitude"));
    const double lon = fields::number(data, L("longitude"));
    place = repaired(place, lat, lon, code, false, config);
    const QString shock_time = cst_to_display(time_raw);

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("source_type"), code);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), lat);
    r.set(QStringLiteral("longitude"), lon);
    // Depth goes through moment_tensor_depth rather than the plain number reader used by the other
    // parsers.
    r.set(QStringLiteral("depth"), fields::moment_tensor_depth(data.value(L("depth"))));
    r.set(QStringLiteral("organization"), organization);
    r.set(QStringLiteral("event_id"),
          fields::report_event_id(data, code, place, shock_time, lat, lon));
    r.set(QStringLiteral("raw_data"), data);
    // Nodal planes are copied under snake_case names, and only when is_empty rejects neither.
    for (const auto& [from, to] :
         {std::pair{"nodalPlane1", "nodal_plane_1"}, std::pair{"nodalPlane2", "nodal_plane_2"}}) {
        if (!fields::is_empty(data.value(L(from)))) {
            r.set(QString::fromLatin1(to), data.value(L(from)));
        }
    }
    // A tensor component is skipped only when absent or an empty string, so numeric zero and JSON
    // null are both copied.
    for (const char* key : {"mnn", "mee", "mdd", "mne", "mnd", "med"}) {
        const QJsonValue v = data.value(L(key));
        if (!v.isUndefined() && !(v.isString() && v.toString().isEmpty())) {
            r.set(QString::fromLatin1(key), v);
        }
    }
    return r;
}

// The tsunami parser reads nested warningInfo, timeInfo, shockInfo and details objects. A time is
// its only required field.
std::optional<EventRecord> parse_tsunami(const QJsonObject& data, const QString& default_org) {
    const QJsonObject warning = fields::object(data, L("warningInfo"));
    const QJsonObject times = fields::object(data, L("timeInfo"));
    const QJsonObject shock = fields::object(data, L("shockInfo"));
    const QJsonObject details = fields::object(data, L("details"));
    // The shock time is preferred; the bulletin's alarm date stands in when it is missing.
    QString time_raw = fields::text(shock, L("shockTime"));
    if (time_raw.isEmpty()) {
        time_raw = fields::text(times, L("alarmDate"));
    }
    if (time_raw.isEmpty()) {
        get_logger().debug(QStringLiteral("[Kovra] 海啸信息缺少发震和发布时间，跳过"));
        return std::nullopt;
    }
    const QString batch = fields::text(details, L("batch"));
    const QString level = fields::text(warning, L("level"));
    QString title = fields::text(warning, L("title"));
    if (title.isEmpty()) {
        title = QStringLiteral("海啸信息");
    }
    // Builds the shown organisation from the issuing unit, the batch and the level. For example,
    // unit "X", batch "2", level "L" gives "X 第2报 L". Unit "X" with batch "2" and no level gives
    // "X 第2报". The title is appended only when there is neither a level nor a batch.
    QString organization = fields::text(warning, L("orgUnit"));
    if (organization.isEmpty()) {
        organization = default_org;
    }
    if (!batch.isEmpty()) {
        organization += QStringLiteral(" 第%1报").arg(batch);
    }
    if (!level.isEmpty()) {
        organization += QLatin1Char(' ') + level;
    } else if (batch.isEmpty()) {
        organization += QLatin1Char(' ') + title;
    }
    const QString subtitle = fields::text(warning, L("subtitle"));
    // The subtitle stands in for a missing epicentre name.
    QString place = fields::text(shock, L("placeName"));
    if (place.isEmpty()) {
        place = subtitle;
    }
    const QJsonArray forecasts = fields::list(data, L("forecasts"));
    const QString html_url = fields::text(details, L("htmlUrl"));
    const QString logo = fields::tsunami_logo_url(fields::text(details, L("logoUrl")), html_url);

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("is_tsunami"), true);
    r.set(QStringLiteral("source_type"), QStringLiteral("tsunami"));
    r.set(QStringLiteral("place_name"), fields::tsunami_summary(place, forecasts, QString()));
    r.set(QStringLiteral("shock_time"), cst_to_display(time_raw));
    // Trimming removes the leading space left when both the issuing unit and default_org are
    // empty.
    r.set(QStringLiteral("organization"), organization.trimmed());
    r.set(QStringLiteral("magnitude"), fields::number(shock, L("magnitude")));
    r.set(QStringLiteral("depth"), fields::number(shock, L("depth")));
    r.set(QStringLiteral("latitude"), fields::number(shock, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(shock, L("longitude")));
    // The id prefers "id" and falls back to "code", while tsunami_code always stores "code" on its
    // own.
    r.set(QStringLiteral("event_id"), fields::first_text(data, {L("id"), L("code")}));
    r.set(QStringLiteral("tsunami_code"), fields::text(data, L("code")));
    r.set(QStringLiteral("tsunami_warning_level"), level);
    r.set(QStringLiteral("tsunami_level"), level);
    r.set(QStringLiteral("tsunami_warning_title"), title);
    r.set(QStringLiteral("tsunami_warning_subtitle"), subtitle);
    r.set(QStringLiteral("tsunami_place"), place);
    r.set(QStringLiteral("tsunami_update_time"), fields::text(times, L("updateDate")));
    r.set(QStringLiteral("tsunami_forecasts"), forecasts);
    r.set(QStringLiteral("tsunami_water_level_monitoring"),
          fields::list(data, L("waterLevelMonitoring")));
    r.set(QStringLiteral("raw_data"), data);
    if (!logo.isEmpty()) {
        r.set(QStringLiteral("logo_url"), logo);
    }
    // Remarks are attached last, to the fully filled record, using the bulletin's HTML link.
    attach_tsunami_remarks(r, html_url, kTsunamiTag);
    return r;
}

}  // namespace

// ---------------------------------------------------------------- tables

const QStringList& KOVRA_WARNING_SOURCES() {
    // Function-local statics are built once, on first use. C++ guarantees that initialisation runs
    // once even under concurrent first calls.
    static const QStringList codes = codes_of(KOVRA_WARNING_CODES());
    return codes;
}

const QStringList& KOVRA_REPORT_SOURCES() {
    static const QStringList codes = codes_of(KOVRA_REPORT_CODES());
    return codes;
}

const QStringList& KOVRA_SNAPSHOT_ORDER() {
    // Warning codes come first, so snapshots are scanned for warnings before reports.
    static const QStringList codes = KOVRA_WARNING_SOURCES() + KOVRA_REPORT_SOURCES();
    return codes;
}

// ---------------------------------------------------------------- authentication

QString get_kovra_app_id() {
    return deployment().kovra_app_id;
}

// The object form holds the same three members as the hand-written message. The key is trimmed in
// both forms.
QJsonObject build_kovra_auth_payload(const QString& api_key) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("auth")},
                       {QStringLiteral("appId"), get_kovra_app_id()},
                       {QStringLiteral("key"), api_key.trimmed()}};
}

QString build_kovra_auth_message(const QString& api_key) {
    // Written by hand: a JSON writer sorts the members, and the service wants this order.
    return QStringLiteral("{\"type\":\"auth\",\"appId\":") + json_string(get_kovra_app_id()) +
           QStringLiteral(",\"key\":") + json_string(api_key.trimmed()) + QLatin1Char('}');
}

// Accepts either a text frame, decoded with the shared repair, or an already parsed object.
// Anything else, and any frame whose type is neither success nor error, gives the
// default-constructed verdict.
KovraAuthVerdict parse_kovra_auth_response(const QJsonValue& data) {
    QJsonObject frame;
    if (data.isString()) {
        const std::optional<QJsonValue> decoded = decode_frame_json(data.toString().toUtf8());
        if (!decoded || !decoded->isObject()) {
            return {};
        }
        frame = decoded->toObject();
    } else if (data.isObject()) {
        frame = data.toObject();
    } else {
        return {};
    }
    // The type is matched after trimming and lowercasing, so " AUTH_SUCCESS " counts as success.
    const QString type = values::text(frame.value(L("type"))).trimmed().toLower();
    const QString message = values::text(frame.value(L("message"))).trimmed();
    if (type == QLatin1String("auth_success")) {
        return {true, message.isEmpty() ? QStringLiteral("鉴权成功，已接入数据流。") : message};
    }
    if (type == QLatin1String("error")) {
        return {false, message.isEmpty() ? QStringLiteral("鉴权失败") : message};
    }
    return {};
}

// The bytes are turned into a string and sent through the string path, so the repair applies here
// too.
KovraAuthVerdict parse_kovra_auth_response(const QByteArray& frame) {
    return parse_kovra_auth_response(QJsonValue(QString::fromUtf8(frame)));
}

// ---------------------------------------------------------------- adapter

KovraAdapter::KovraAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)) {
    // The query is cut off and the path's last segment becomes the sub-source code. For example, a
    // URL ending in "/a/cwa?x=1" gives "cwa", and one ending in "/a/cwa/" also gives "cwa". URLs
    // that is_kovra_url does not accept, or that have too few segments, fall back to the
    // lowercased source name.
    QString url = this->source_url().section(QLatin1Char('?'), 0, 0);
    const QStringList parts = url.split(QLatin1Char('/'));
    if (is_kovra_url(url) && parts.size() > 3) {
        data_source_type_ = parts.last().isEmpty() ? parts.at(parts.size() - 2) : parts.last();
    } else {
        data_source_type_ = this->source_name().toLower();
    }
}

// An override takes precedence over the global settings. Callers hold the returned pointer for the
// whole parse, so the settings stay alive while records are built.
std::shared_ptr<const ConfigData> KovraAdapter::settings() const {
    return config_override_ ? config_override_ : config();
}

// A single-source adapter always reports its own organisation. An aggregate one looks the name up
// per code, and shows the bare code if the lookup throws.
QString KovraAdapter::organization_of(const QString& code) const {
    if (!is_aggregate()) {
        return get_organization_name();
    }
    try {
        return ConfigData::get_organization_name(code);
    } catch (const std::exception&) {
        return code;
    }
}

// Computes which snapshot codes are enabled. If the master switch for the all-sources URL is off,
// the set is empty; when the settings lack that switch, it counts as on.
QSet<QString> KovraAdapter::enabled_sources(const ConfigData& config) {
    QSet<QString> enabled;
    if (!config.enabled_sources.value(catalog().KOVRA_ALL_URL, true)) {
        return enabled;
    }
    const MessageConfig& mc = config.message_config;
    // If any per-code switch is present, the settings are treated as per-code. Each code then
    // follows its own switch, with a missing switch counting as on, and the group switches are
    // ignored.
    bool any_detail = false;
    for (const QString& code : KOVRA_SNAPSHOT_ORDER()) {
        any_detail = any_detail || mc.has_parse_flag(switch_name(code));
    }
    if (!any_detail) {
        // Settings from before the per-sub-source switches.
        if (coarse_switch_on(mc, "kovra_parse_warning")) {
            enabled.unite(
                QSet<QString>(KOVRA_WARNING_SOURCES().begin(), KOVRA_WARNING_SOURCES().end()));
        }
        if (coarse_switch_on(mc, "kovra_parse_report")) {
            enabled.unite(
                QSet<QString>(KOVRA_REPORT_SOURCES().begin(), KOVRA_REPORT_SOURCES().end()));
        }
        return enabled;
    }
    for (const QString& code : KOVRA_SNAPSHOT_ORDER()) {
        if (detail_switch_on(mc, code)) {
            enabled.insert(code);
        }
    }
    return enabled;
}

// Common bulletin path for every frame kind. Empty data and the typhoon code are dropped before
// any parsing. The specific codes are checked before warning-list membership, and every unmatched
// code falls through to the report parser.
std::optional<EventRecord> KovraAdapter::_parse_specific_source(const QJsonValue& data,
                                                                const QString& source_type,
                                                                const QString& update_source,
                                                                const ConfigData& config) const {
    if (fields::is_empty(data)) {
        return std::nullopt;
    }
    if (source_type == QLatin1String("typhoon")) {
        get_logger().debug(QStringLiteral("[Kovra] 已忽略停运的 typhoon 子源"));
        return std::nullopt;
    }
    try {
        if (!data.isObject()) {
            get_logger().debug(
                QStringLiteral("[Kovra] %1 的 Data 不是对象，跳过").arg(source_type));
            return std::nullopt;
        }
        const QJsonObject o = data.toObject();
        const QString organization = organization_of(source_type);
        std::optional<EventRecord> r;
        if (source_type == QLatin1String("weatheralarm")) {
            r = parse_weather(o, organization);
        } else if (source_type == QLatin1String("tsunami")) {
            r = parse_tsunami(o, organization);
        } else if (source_type == QLatin1String("jma_volcano")) {
            r = parse_volcano(o, organization);
        } else if (source_type == QLatin1String("fssn-cmt")) {
            r = parse_moment_tensor(o, organization, config);
        } else if (KOVRA_WARNING_SOURCES().contains(source_type)) {
            r = parse_warning(o, source_type, organization, config);
        } else {
            r = parse_report(o, source_type, organization, config);
        }
        if (!r) {
            return std::nullopt;
        }
        // Only update frames pass a source. It is stamped into a copy of raw_data, which then
        // replaces the stored one.
        if (!update_source.isEmpty() && r->raw_data().isObject()) {
            QJsonObject raw = r->raw_object();
            raw.insert(QStringLiteral("_update_source"), update_source);
            r->set(QStringLiteral("raw_data"), raw);
        }
        // Every record that leaves this path carries these two flags.
        r->set(QStringLiteral("kovra"), true);
        r->set(QStringLiteral("whews"), false);
        return r;
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("%1 解析%2数据时出错: %3").arg(kAdapterTag, source_type, what(e)));
        return std::nullopt;
    }
}

// Returns every enabled member of an "initial_all" snapshot, whereas parse returns at most one
// record. An undecodable string, a non-object value or any other frame type gives an empty list.
QList<EventRecord> KovraAdapter::parse_all_sources(const QJsonValue& raw) {
    try {
        QJsonValue value = raw;
        if (raw.isString()) {
            const std::optional<QJsonValue> decoded = decode_frame_json(raw.toString().toUtf8());
            if (!decoded) {
                return {};
            }
            value = *decoded;
        }
        const QJsonObject frame = value.toObject();
        if (values::text(frame.value(L("type"))).trimmed().toLower() !=
            QLatin1String("initial_all")) {
            return {};
        }
        const std::shared_ptr<const ConfigData> config = settings();
        const QSet<QString> enabled = enabled_sources(*config);
        get_logger().info(QStringLiteral("[Kovra适配器] 启用的数据源名称集合: ") +
                          sorted_names(enabled));
        QList<EventRecord> records;
        // Records come out in table order, not in the frame's member order.
        for (const QString& code : KOVRA_SNAPSHOT_ORDER()) {
            if (!enabled.contains(code)) {
                continue;
            }
            const QJsonValue member = frame.value(code);
            if (member.isUndefined()) {
                continue;
            }
            const QJsonValue data = member.toObject().value(L("Data"));
            if (fields::is_empty(data)) {
                get_logger().debug(QStringLiteral("[Kovra] initial_all 的 %1 没有数据").arg(code));
                continue;
            }
            // No update source is passed, so snapshot records carry no "_update_source".
            if (std::optional<EventRecord> r =
                    _parse_specific_source(data, code, QString(), *config)) {
                records << std::move(*r);
            } else {
                get_logger().debug(
                    QStringLiteral("[Kovra] initial_all 的 %1 未解析出数据").arg(code));
            }
        }
        if (!records.isEmpty()) {
            get_logger().info(
                QStringLiteral(
                    "[Kovra] initial_all解析出 %1 条数据（已过滤未启用的数据源），启用的数据源: %2")
                    .arg(records.size())
                    .arg(sorted_names(enabled)));
        } else {
            get_logger().warning(
                QStringLiteral("[Kovra] initial_all未解析出任何数据，启用的数据源: ") +
                sorted_names(enabled));
        }
        return records;
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("%1 解析initial_all所有数据源时出错: %2").arg(kAdapterTag, what(e)));
        return {};
    }
}

// Decodes text frames with the shared repair and drops anything that is not a JSON object, an
// array included.
std::optional<EventRecord> KovraAdapter::parse(const QJsonValue& raw) {
    try {
        QJsonValue value = raw;
        if (raw.isString()) {
            const std::optional<QJsonValue> decoded = decode_frame_json(raw.toString().toUtf8());
            if (!decoded) {
                get_logger().debug(QStringLiteral("[Kovra] 非 JSON 字符串，跳过"));
                return std::nullopt;
            }
            value = *decoded;
        }
        if (!value.isObject()) {
            return std::nullopt;
        }
        const std::shared_ptr<const ConfigData> config = settings();
        return parse_object(value.toObject(), *config);
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("%1 解析数据时出错: %2").arg(kAdapterTag, what(e)));
        return std::nullopt;
    }
}

// Control frames are handled first, so an error or auth frame is never read as a bulletin even if
// it carries "Data".
std::optional<EventRecord> KovraAdapter::parse_object(const QJsonObject& frame,
                                                      const ConfigData& config) {
    const QString type = values::text(frame.value(L("type"))).trimmed().toLower();
    if (type == QLatin1String("error")) {
        QString message = values::text(frame.value(L("message"))).trimmed();
        if (message.isEmpty()) {
            message = QStringLiteral("未知错误");
        }
        get_logger().warning(QStringLiteral("[Kovra] 错误: ") + message);
        return std::nullopt;
    }
    if (type == QLatin1String("auth_success")) {
        get_logger().info(QStringLiteral("[Kovra] 鉴权成功"));
        return std::nullopt;
    }
    if (type == QLatin1String("heartbeat") || type == QLatin1String("ping") ||
        type == QLatin1String("pong")) {
        return std::nullopt;
    }
    if (type == QLatin1String("initial_all")) {
        if (is_aggregate()) {
            return first_of_snapshot(frame, config);
        }
        // A single-source adapter reads only its own member of the snapshot.
        return _parse_specific_source(frame.value(data_source_type_).toObject().value(L("Data")),
                                      data_source_type_, QString(), config);
    }
    if (type == QLatin1String("update")) {
        return parse_update(frame, config);
    }
    // Frames of any other type count as bulletins only when they carry "Data", and only for
    // single-source adapters.
    if (!frame.contains(L("Data"))) {
        return std::nullopt;
    }
    if (is_aggregate()) {
        // The aggregate stream names the sub-source of every bulletin; without a type there is
        // nothing to read it as.
        get_logger().debug(QStringLiteral("[Kovra] 未知消息类型 %1，跳过")
                               .arg(type.isEmpty() ? QStringLiteral("(无)") : type.left(40)));
        return std::nullopt;
    }
    return _parse_specific_source(frame.value(L("Data")), data_source_type_, QString(), config);
}

std::optional<EventRecord> KovraAdapter::parse_update(const QJsonObject& frame,
                                                      const ConfigData& config) {
    // A non-string source counts as empty. The value is trimmed and lowercased, so " CWA-EEW "
    // becomes "cwa-eew".
    const QJsonValue source_value = frame.value(L("source"));
    QString source;
    if (source_value.isString()) {
        source = source_value.toString().trimmed().toLower();
    }
    if (is_aggregate()) {
        if (source.isEmpty() || source.size() > kMaxCodeLength) {
            get_logger().info(QStringLiteral("[Kovra] update 的 source 不是有效的子源代码，跳过"));
            return std::nullopt;
        }
        const MessageConfig& mc = config.message_config;
        // In aggregate mode, cenc-ir updates are always dropped.
        if (source == QLatin1String("cenc-ir")) {
            get_logger().debug(QStringLiteral("[Kovra] update cenc-ir：独立连接已移除，跳过"));
            return std::nullopt;
        }
        // p2pquake reads its flag directly through parse_flag, not through the missing-means-on
        // helpers used for the other codes.
        if (source == QLatin1String("p2pquake") &&
            !mc.parse_flag(QStringLiteral("p2pquake_parse_551"))) {
            get_logger().debug(
                QStringLiteral("[Kovra] update p2pquake：p2pquake_parse_551 已关闭，跳过"));
            return std::nullopt;
        }
        // Warning membership is tested first, so a code listed in both tables is treated as a
        // warning.
        const bool warning = KOVRA_WARNING_SOURCES().contains(source);
        const bool report = !warning && KOVRA_REPORT_SOURCES().contains(source);
        // An update must pass both its group switch and its own switch, each counting as on when
        // missing. Snapshots differ: in enabled_sources the per-code switches replace the group
        // ones.
        if (warning && !coarse_switch_on(mc, "kovra_parse_warning")) {
            get_logger().debug(
                QStringLiteral("[Kovra] update %1：预警解析已关闭，跳过").arg(source));
            return std::nullopt;
        }
        if (report && !coarse_switch_on(mc, "kovra_parse_report")) {
            get_logger().debug(
                QStringLiteral("[Kovra] update %1：报告解析已关闭，跳过").arg(source));
            return std::nullopt;
        }
        if ((warning || report) && !detail_switch_on(mc, source)) {
            get_logger().debug(QStringLiteral("[Kovra] update %1：%2=False，跳过")
                                   .arg(source, switch_name(source)));
            return std::nullopt;
        }
        // Unknown codes are still parsed, as reports, by the fallback in _parse_specific_source.
        // Typhoon passes this check and is then dropped there.
        if (!warning && !report && !known_without_switch(source)) {
            get_logger().info(QStringLiteral("[Kovra] 未知子源 %1，按地震信息解析").arg(source));
        }
    }
    if (!frame.contains(L("Data"))) {
        return std::nullopt;
    }
    // A single-source adapter parses under its own code whatever the frame names. A non-empty
    // source is still recorded as the update source.
    const QString as = is_aggregate() ? source : data_source_type_;
    return _parse_specific_source(frame.value(L("Data")), as, source, config);
}

// Returns the first snapshot member that parses, in table order. p2pquake is placed just before
// hko and is gated by its own flag rather than by enabled_sources.
std::optional<EventRecord> KovraAdapter::first_of_snapshot(const QJsonObject& frame,
                                                           const ConfigData& config) const {
    const QSet<QString> enabled = enabled_sources(config);
    const bool p2p_on = config.message_config.parse_flag(QStringLiteral("p2pquake_parse_551"));
    QStringList order = KOVRA_SNAPSHOT_ORDER();
    order.insert(order.indexOf(QStringLiteral("hko")), QStringLiteral("p2pquake"));
    for (const QString& code : order) {
        const bool on = code == QLatin1String("p2pquake") ? p2p_on : enabled.contains(code);
        if (!on || !frame.contains(code)) {
            continue;
        }
        const QJsonValue data = frame.value(code).toObject().value(L("Data"));
        // A member that yields none does not stop the scan; the next enabled member is tried.
        if (std::optional<EventRecord> r = _parse_specific_source(data, code, QString(), config)) {
            return r;
        }
    }
    return std::nullopt;
}

}  // namespace lumaris
