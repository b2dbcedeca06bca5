/*
 * Turns Wolfx WebSocket frames, meaning early warnings of several networks plus the CENC and JMA
 * earthquake lists, into EventRecords. parse_impl decodes a frame (text goes through
 * decode_frame_json's repair) and maps its lower-cased type through WOLFX_TYPE_MAP. It then drops
 * frames the endpoint route, the config switches or the training flag exclude, and hands list
 * frames to build_list and the rest to build_warning. List frames are deduplicated by a
 * fingerprint per source type in last_list_fingerprint_, which only parse writes, after a record
 * is made. parse_dry_run runs the same path without storing, and the query-response check uses it
 * to test frames.
 */
#include "adapters/wolfx_adapter.h"

#include "adapters/json_repair.h"
#include "base/logger.h"
#include "config/provider_switches.h"
#include "config/source_catalog.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"
#include "seismology/jma_intensity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>

namespace lumaris {

namespace {

// Internal source types used more than once in this file; the other four warning types appear only
// inside the tables.
const QString kJmaEew = QStringLiteral("wolfx_jma_eew");
const QString kCwaEew = QStringLiteral("wolfx_cwa_eew");
const QString kCencList = QStringLiteral("wolfx_cenc");
const QString kJmaList = QStringLiteral("wolfx_jma_eqlist");

// Only these two types go through build_list and its fingerprint check; every other mapped type is
// built as a warning.
bool is_list_type(const QString& source_type) {
    return source_type == kCencList || source_type == kJmaList;
}

// The first member of `keys` that is present (not missing, not null).
QJsonValue first_present(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QJsonValue v = o.value(QLatin1StringView(k));
        if (!v.isUndefined() && !v.isNull()) {
            return v;
        }
    }
    return QJsonValue(QJsonValue::Undefined);
}

// The first member of `keys` whose text is not blank, trimmed.
QString first_text(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QString s = values::text(o.value(QLatin1StringView(k))).trimmed();
        if (!s.isEmpty()) {
            return s;
        }
    }
    return {};
}

// The capitalised member, or the lower-case one when that is missing or empty.
QJsonValue cap_or_lower(const QJsonObject& o, const QString& cap) {
    const QJsonValue v = o.value(cap);
    if (!v.isUndefined() && !v.isNull() && !(v.isString() && v.toString().isEmpty())) {
        return v;
    }
    const QJsonValue lower = o.value(cap.toLower());
    return lower.isUndefined() ? QJsonValue(QJsonValue::Null) : lower;
}

// WarnArea arrives as one object or a list of them.
QList<QJsonObject> warn_area_objects(const QJsonObject& frame) {
    const QJsonValue v = frame.value(QStringLiteral("WarnArea"));
    QList<QJsonObject> out;
    if (v.isObject()) {
        out << v.toObject();
    } else if (v.isArray()) {
        for (const QJsonValue& item : v.toArray()) {
            if (item.isObject()) {
                out << item.toObject();
            }
        }
    }
    return out;
}

// The object itself, or the first list item (when that is an object).
QJsonObject first_warn_area(const QJsonObject& frame) {
    const QJsonValue v = frame.value(QStringLiteral("WarnArea"));
    if (v.isObject()) {
        return v.toObject();
    }
    if (v.isArray() && !v.toArray().isEmpty()) {
        return v.toArray().first().toObject();
    }
    return {};
}

QString area_type(const QJsonObject& area) {
    return first_text(area, {"Type", "type"});
}

// Off-the-globe coordinates make the position unusable rather than wrong.
std::pair<double, double> coordinates(const QJsonObject& o) {
    const double lat = WolfxAdapter::_to_float(first_present(o, {"Latitude", "latitude"}), 0.0);
    const double lon = WolfxAdapter::_to_float(first_present(o, {"Longitude", "longitude"}), 0.0);
    if (std::abs(lat) > 90.0 || std::abs(lon) > 180.0) {
        return {0.0, 0.0};
    }
    return {lat, lon};
}

// Depth when given and not negative; a blank or null depth is no depth.
std::optional<double> optional_depth(const QJsonValue& v) {
    if (values::is_blank(v)) {
        return std::nullopt;
    }
    const double d = WolfxAdapter::_to_float(v, -1.0);
    return d >= 0.0 ? std::optional<double>(d) : std::nullopt;
}

// The two JMA types are converted from Japan time, and every other type through cst_to_display.
// Empty text stays empty.
QString to_display_time(const QString& source_type, const QString& text) {
    if (text.isEmpty()) {
        return {};
    }
    return (source_type == kJmaEew || source_type == kJmaList) ? jst_to_display(text)
                                                               : cst_to_display(text);
}

// The latest entry of a list frame: No1 (no1, 1), else the No<n> member with the smallest n.
std::optional<QJsonObject> latest_entry(const QJsonObject& frame) {
    for (const QString& key : {QStringLiteral("No1"), QStringLiteral("no1"), QStringLiteral("1")}) {
        const QJsonValue v = frame.value(key);
        if (v.isObject()) {
            return v.toObject();
        }
    }
    static const QRegularExpression numbered(QStringLiteral("^no(\\d{1,9})$"),
                                             QRegularExpression::CaseInsensitiveOption);
    std::optional<QJsonObject> best;
    // Starting at the largest qint64 lets the first matching key always become the candidate.
    qint64 best_n = std::numeric_limits<qint64>::max();
    for (auto it = frame.constBegin(); it != frame.constEnd(); ++it) {
        const QRegularExpressionMatch m = numbered.match(it.key());
        if (!m.hasMatch() || !it.value().isObject()) {
            continue;
        }
        const qint64 n = m.captured(1).toLongLong();
        if (n < best_n) {
            best_n = n;
            best = it.value().toObject();
        }
    }
    return best;
}

// Looks only at the first bracketed group, in half- or full-width brackets. It gives 警報 or 予報 only
// when that group holds exactly one of them after trimming: "…（警報）" gives 警報, while "（予報 第2報）"
// gives empty.
QString title_token(const QString& title) {
    static const QRegularExpression paren(QStringLiteral("[（(]([^（()）]*)[）)]"));
    const QRegularExpressionMatch m = paren.match(title);
    if (!m.hasMatch()) {
        return {};
    }
    const QString inner = m.captured(1).trimmed();
    return (inner == QStringLiteral("警報") || inner == QStringLiteral("予報")) ? inner : QString();
}

// Frames handed over as text are decoded with the dispatch's repair; only objects count.
std::optional<QJsonObject> decode_object(const QString& text) {
    const std::optional<QJsonValue> v = decode_frame_json(text.toUtf8());
    if (!v || !v->isObject()) {
        return std::nullopt;
    }
    return v->toObject();
}

}  // namespace

// One row per WarnArea object. chiiki, shindo1, shindo2, time and arrive are always present, null
// when absent, and warn_type is added only when the area has a Type.
QJsonArray jma_warn_area_rows(const QList<QJsonObject>& areas) {
    QJsonArray rows;
    for (const QJsonObject& area : areas) {
        QJsonObject row;
        row.insert(QStringLiteral("chiiki"), cap_or_lower(area, QStringLiteral("Chiiki")));
        row.insert(QStringLiteral("shindo1"), cap_or_lower(area, QStringLiteral("Shindo1")));
        row.insert(QStringLiteral("shindo2"), cap_or_lower(area, QStringLiteral("Shindo2")));
        row.insert(QStringLiteral("time"), cap_or_lower(area, QStringLiteral("Time")));
        // Arrive counts whenever it is there, even empty.
        const QJsonValue arrive = area.contains(QStringLiteral("Arrive"))
                                      ? area.value(QStringLiteral("Arrive"))
                                      : area.value(QStringLiteral("arrive"));
        // The test is contains, not emptiness, so an Arrive that is present wins even when it is
        // null or empty. The lower-case member is read only when Arrive is absent, and a missing
        // one is stored as null.
        row.insert(QStringLiteral("arrive"),
                   arrive.isUndefined() ? QJsonValue(QJsonValue::Null) : arrive);
        const QString type = area_type(area);
        if (!type.isEmpty()) {
            row.insert(QStringLiteral("warn_type"), type);
        }
        rows.append(row);
    }
    return rows;
}

// Keys are a frame's lower-cased type, values the internal source types. A type outside the table
// is unsupported, and parse_impl skips it.
const QHash<QString, QString>& WOLFX_TYPE_MAP() {
    static const QHash<QString, QString> map = {
        {QStringLiteral("jma_eew"), kJmaEew},
        {QStringLiteral("sc_eew"), QStringLiteral("wolfx_sc_eew")},
        {QStringLiteral("fj_eew"), QStringLiteral("wolfx_fj_eew")},
        {QStringLiteral("cenc_eew"), QStringLiteral("wolfx_cenc_eew")},
        {QStringLiteral("cq_eew"), QStringLiteral("wolfx_cq_eew")},
        {QStringLiteral("cwa_eew"), kCwaEew},
        {QStringLiteral("cenc_eqlist"), kCencList},
        {QStringLiteral("jma_eqlist"), kJmaList},
    };
    return map;
}

// Any type outside the table is not one of the two list types, so it falls through to 地震预警.
QString wolfx_organization(const QString& source_type) {
    static const QHash<QString, QString> names = {
        {kJmaEew, QStringLiteral("日本气象厅（Wolfx）")},
        {QStringLiteral("wolfx_sc_eew"), QStringLiteral("四川省地震局（Wolfx）")},
        {QStringLiteral("wolfx_fj_eew"), QStringLiteral("福建省地震局（Wolfx）")},
        {QStringLiteral("wolfx_cenc_eew"), QStringLiteral("中国地震台网（Wolfx）")},
        {QStringLiteral("wolfx_cq_eew"), QStringLiteral("重庆市地震局（Wolfx）")},
        {kCwaEew, QStringLiteral("台湾中央气象署（Wolfx）")},
        {kCencList, QStringLiteral("中国地震台网中心（Wolfx）")},
        {kJmaList, QStringLiteral("日本气象厅地震情报（Wolfx）")},
    };
    const auto it = names.constFind(source_type);
    if (it != names.constEnd()) {
        return *it;
    }
    return is_list_type(source_type) ? QStringLiteral("地震信息") : QStringLiteral("地震预警");
}

// The Taiwan route is recognised by the route constant, the catalogue URL, or a URL path ending in
// /cwa_eew, and it asks only for query_cwaeew. Every other route asks for the five warning
// queries. The two list queries are added only when their list URL is enabled in config, and a
// missing entry counts as off.
QStringList wolfx_query_commands(const QString& route, const ConfigData& config) {
    const SourceCatalog& c = catalog();
    const bool taiwan = route == WOLFX_CWA_EEW_ROUTE || route == c.WOLFX_CWA_EEW_URL ||
                        QUrl(route).path().endsWith(QStringLiteral("/cwa_eew"));
    if (taiwan) {
        return {QStringLiteral("query_cwaeew")};
    }
    QStringList commands = {QStringLiteral("query_sceew"), QStringLiteral("query_jmaeew"),
                            QStringLiteral("query_fjeew"), QStringLiteral("query_cqeew"),
                            QStringLiteral("query_cenceew")};
    if (config.enabled_sources.value(c.WOLFX_CENC_EQLIST_URL, false)) {
        commands << QStringLiteral("query_cenceqlist");
    }
    if (config.enabled_sources.value(c.WOLFX_JMA_EQLIST_URL, false)) {
        commands << QStringLiteral("query_jmaeqlist");
    }
    return commands;
}

// The following frames are not query responses: keep-alive text, undecodable or non-object frames,
// an empty or keep-alive type, and a code reading as 555. A type in WOLFX_TYPE_MAP counts as a
// response before any config filtering. Otherwise the adapter decides by parsing: a WolfxAdapter
// through parse_dry_run, so its list fingerprints stay untouched, and any other adapter through
// parse. Any std::exception gives false.
bool _wolfx_message_is_query_response_frame(const QString& text, BaseAdapter* adapter) {
    try {
        const QString trimmed = text.trimmed();
        const QString lowered = trimmed.toLower();
        if (trimmed.isEmpty() || lowered == QLatin1String("heartbeat") ||
            lowered == QLatin1String("ping") || lowered == QLatin1String("pong")) {
            return false;
        }
        const std::optional<QJsonObject> frame = decode_object(text);
        if (!frame) {
            return false;
        }
        const QString type = values::text(frame->value(QStringLiteral("type"))).trimmed().toLower();
        if (type.isEmpty() || type == QLatin1String("heartbeat") || type == QLatin1String("ping") ||
            type == QLatin1String("pong")) {
            return false;
        }
        const QJsonValue code = frame->value(QStringLiteral("code"));
        if (lenient_number(code) == 555.0) {
            return false;
        }
        if (WOLFX_TYPE_MAP().contains(type)) {
            return true;
        }
        if (adapter == nullptr) {
            return false;
        }
        if (const auto* wolfx = dynamic_cast<const WolfxAdapter*>(adapter)) {
            return wolfx->parse_dry_run(QJsonValue(*frame)).has_value();
        }
        return adapter->parse(QJsonValue(*frame)).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// The byte overload only decodes UTF-8 and then applies the text rules.
bool _wolfx_message_is_query_response_frame(const QByteArray& bytes, BaseAdapter* adapter) {
    // Undecodable bytes become replacement characters, as with any received frame.
    return _wolfx_message_is_query_response_frame(QString::fromUtf8(bytes), adapter);
}

WolfxAdapter::WolfxAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)) {}

// Finite JSON numbers are returned as they are. A string is trimmed, lower-cased and stripped of
// every "km", then its leading signed decimal is read: "10km" gives 10, " -3.5 deg" gives -3.5 and
// ".5" gives 0.5. A string the pattern misses is tried whole. Non-finite results, empty strings,
// booleans, null, arrays and objects give the fallback.
double WolfxAdapter::_to_float(const QJsonValue& value, double fallback) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        return std::isfinite(d) ? d : fallback;
    }
    if (!value.isString()) {
        return fallback;
    }
    QString s = value.toString().trimmed().toLower();
    if (s.isEmpty()) {
        return fallback;
    }
    s.remove(QStringLiteral("km"));
    static const QRegularExpression leading(
        QStringLiteral("^\\s*([+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+))"));
    const QRegularExpressionMatch m = leading.match(s);
    bool ok = false;
    double d = m.hasMatch() ? m.captured(1).toDouble(&ok) : s.toDouble(&ok);
    if (!ok || !std::isfinite(d)) {
        return fallback;
    }
    return d;
}

// After a record is made, its fingerprint is stored under the record's source_type, so only the
// next differing list copy yields a record. A frame that yields nothing leaves the stored
// fingerprint as it was. Exceptions are logged and give nothing.
std::optional<EventRecord> WolfxAdapter::parse(const QJsonValue& raw) {
    try {
        QString fingerprint;
        std::optional<EventRecord> r = parse_impl(raw, &fingerprint);
        if (r && !fingerprint.isEmpty()) {
            last_list_fingerprint_.insert(r->source_type(), fingerprint);
        }
        return r;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("%1 WolfxAdapter 解析失败: %2")
                               .arg(log_prefix(), QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

// Same result as parse but nothing is stored, so probing a list frame does not make its later real
// delivery look unchanged.
std::optional<EventRecord> WolfxAdapter::parse_dry_run(const QJsonValue& raw) const {
    try {
        QString fingerprint;
        return parse_impl(raw, &fingerprint);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<EventRecord> WolfxAdapter::parse_impl(const QJsonValue& raw,
                                                    QString* fingerprint) const {
    QJsonObject frame;
    if (raw.isString()) {
        const std::optional<QJsonObject> decoded = decode_object(raw.toString());
        if (!decoded) {
            get_logger().debug(QStringLiteral("WolfxAdapter: 非 JSON 对象，跳过"));
            return std::nullopt;
        }
        frame = *decoded;
    } else if (raw.isObject()) {
        frame = raw.toObject();
    } else {
        return std::nullopt;
    }

    const QString type = values::text(frame.value(QStringLiteral("type"))).trimmed().toLower();
    // Keep-alive types and the bulk types initial_all and update yield nothing on this path.
    if (type.isEmpty() || type == QLatin1String("heartbeat") || type == QLatin1String("pong") ||
        type == QLatin1String("ping") || type == QLatin1String("initial_all") ||
        type == QLatin1String("update")) {
        return std::nullopt;
    }
    const QString source_type = WOLFX_TYPE_MAP().value(type);
    if (source_type.isEmpty()) {
        get_logger().debug(QStringLiteral("WolfxAdapter: 未支持的 type='%1'，跳过").arg(type));
        return std::nullopt;
    }

    // Each endpoint serves its own kinds only.
    if (_manager_source_type == WOLFX_CWA_EEW_ROUTE && source_type != kCwaEew) {
        return std::nullopt;
    }
    if (_manager_source_type == WOLFX_ALL_EEW_ROUTE && source_type == kCwaEew) {
        return std::nullopt;
    }

    // Without config the filtering is skipped and parsing goes on. List types need their list URL
    // enabled. A parse flag blocks its type only when the flag exists and is false, so a missing
    // flag means enabled.
    if (const std::shared_ptr<const ConfigData> cfg = config()) {
        const SourceCatalog& c = catalog();
        if (source_type == kCencList &&
            !cfg->enabled_sources.value(c.WOLFX_CENC_EQLIST_URL, false)) {
            return std::nullopt;
        }
        if (source_type == kJmaList && !cfg->enabled_sources.value(c.WOLFX_JMA_EQLIST_URL, false)) {
            return std::nullopt;
        }
        if (const std::optional<QString> flag = switch_for(WOLFX_PARSE_FLAG(), source_type)) {
            const MessageConfig& mc = cfg->message_config;
            if (mc.has_parse_flag(*flag) && !mc.parse_flag(*flag)) {
                return std::nullopt;
            }
        }
    } else {
        get_logger().debug(QStringLiteral("WolfxAdapter: 读取配置失败，继续解析"));
    }

    // Training frames are dropped under either spelling, after all the filtering above.
    if (lenient_flag(frame.value(QStringLiteral("isTraining"))) ||
        lenient_flag(frame.value(QStringLiteral("is_training")))) {
        get_logger().debug(QStringLiteral("WolfxAdapter: 训练报 isTraining，跳过"));
        return std::nullopt;
    }

    if (is_list_type(source_type)) {
        return build_list(frame, source_type, fingerprint);
    }
    return build_warning(frame, source_type);
}

// The record describes only the latest entry, not the whole list.
std::optional<EventRecord> WolfxAdapter::build_list(const QJsonObject& frame,
                                                    const QString& source_type,
                                                    QString* fingerprint_out) const {
    const std::optional<QJsonObject> found = latest_entry(frame);
    if (!found) {
        get_logger().debug(QStringLiteral("WolfxAdapter: %1 无 No1 条目，跳过").arg(source_type));
        return std::nullopt;
    }
    const QJsonObject& entry = *found;

    // The fingerprint is the frame's md5, else the entry's md5, else "EventID|time|magnitude",
    // such as "123|<time>|5.2". Even empty parts give "||", so it is never empty. A value equal to
    // the stored one for this type yields nothing, so a repeated list push makes at most one
    // record.
    QString fingerprint = first_text(frame, {"md5", "MD5"});
    if (fingerprint.isEmpty()) {
        fingerprint = first_text(entry, {"md5", "MD5"});
    }
    if (fingerprint.isEmpty()) {
        fingerprint = QStringLiteral("%1|%2|%3")
                          .arg(first_text(entry, {"EventID", "event_id"}),
                               first_text(entry, {"time", "time_full"}),
                               values::text(entry.value(QStringLiteral("magnitude"))).trimmed());
    }
    if (fingerprint == last_list_fingerprint_.value(source_type)) {
        get_logger().debug(QStringLiteral("WolfxAdapter: %1 列表未变化（%2…），跳过")
                               .arg(source_type, fingerprint.left(16)));
        return std::nullopt;
    }
    *fingerprint_out = fingerprint;

    const auto [latitude, longitude] = coordinates(entry);
    QString event_id = first_text(entry, {"EventID", "event_id"});
    // The fingerprint stands in as the id, so every list record has one.
    if (event_id.isEmpty()) {
        event_id = fingerprint;
    }

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("source_type"), source_type);
    r.set(QStringLiteral("magnitude"), _to_float(entry.value(QStringLiteral("magnitude")), 0.0));
    r.set(QStringLiteral("latitude"), latitude);
    r.set(QStringLiteral("longitude"), longitude);
    // Depth is set only when it is given and not negative.
    if (const std::optional<double> depth = optional_depth(entry.value(QStringLiteral("depth")))) {
        r.set(QStringLiteral("depth"), *depth);
    }
    r.set(QStringLiteral("place_name"), first_text(entry, {"location", "placeName", "place_name"}));
    r.set(QStringLiteral("shock_time"),
          to_display_time(source_type, first_text(entry, {"time_full", "time", "ReportTime"})));
    r.set(QStringLiteral("organization"), wolfx_organization(source_type));
    r.set(QStringLiteral("event_id"), event_id);
    r.set(QStringLiteral("raw_data"), entry);
    r.set(QStringLiteral("kovra"), false);
    r.set(QStringLiteral("whews"), false);

    // CENC entries map type "reviewed" to 正式测定 and "automatic" to 自动测定; any other value sets no
    // info_type. A non-blank intensity is copied to both intensity keys.
    if (source_type == kCencList) {
        const QString kind = values::text(entry.value(QStringLiteral("type"))).trimmed().toLower();
        if (kind == QLatin1String("reviewed")) {
            r.set(QStringLiteral("info_type"), QStringLiteral("正式测定"));
        } else if (kind == QLatin1String("automatic")) {
            r.set(QStringLiteral("info_type"), QStringLiteral("自动测定"));
        }
        const QJsonValue intensity = entry.value(QStringLiteral("intensity"));
        if (!values::is_blank(intensity) && !values::text(intensity).isEmpty()) {
            r.set(QStringLiteral("intensity"), intensity);
            r.set(QStringLiteral("epiIntensity"), intensity);
        }
    } else {
        // JMA list entries copy a non-empty shindo to both intensity keys and keep the title and
        // the info text when present.
        const QJsonValue shindo = entry.value(QStringLiteral("shindo"));
        if (!values::text(shindo).trimmed().isEmpty()) {
            r.set(QStringLiteral("epiIntensity"), shindo);
            r.set(QStringLiteral("intensity"), shindo);
        }
        const QString title = first_text(entry, {"Title", "title"});
        if (!title.isEmpty()) {
            r.set(QStringLiteral("wolfx_jma_eqlist_title"), title);
        }
        const QString info = values::text(entry.value(QStringLiteral("info"))).trimmed();
        if (!info.isEmpty()) {
            r.set(QStringLiteral("tsunami_info"), info);
        }
    }
    return r;
}

std::optional<EventRecord> WolfxAdapter::build_warning(const QJsonObject& frame,
                                                       const QString& source_type) const {
    const bool jma = source_type == kJmaEew;

    // The service writes Magunitude; other spellings only when it is absent.
    double magnitude =
        _to_float(first_present(frame, {"Magunitude", "Magnitude", "magnitude"}), 0.0);
    // Falls back through the hypocentre spellings. For JMA warnings with none, the first
    // WarnArea's Chiiki stands in.
    QString place = first_text(frame, {"HypoCenter", "Hypocenter", "hypocenter", "place_name"});
    if (jma && place.isEmpty()) {
        place = values::text(first_warn_area(frame).value(QStringLiteral("Chiiki"))).trimmed();
    }
    const auto [latitude, longitude] = coordinates(frame);
    std::optional<double> depth = optional_depth(first_present(frame, {"Depth", "depth"}));

    const QString shock_time = to_display_time(
        source_type, first_text(frame, {"OriginTime", "origin_time", "ReportTime"}));
    // Without an id, the id becomes "<source type>_<display time>", and it stays empty when the
    // time is missing too.
    QString event_id = first_text(frame, {"EventID", "event_id", "ID"});
    if (event_id.isEmpty() && !shock_time.isEmpty()) {
        event_id = QStringLiteral("%1_%2").arg(source_type, shock_time);
    }

    QJsonValue updates(QJsonValue::Null);
    // The first present member is read leniently and kept as an int only when 1 <= n < 1e6: "3"
    // gives 3, 2.9 gives 2, and 0 or 1e7 gives null. An unreadable ReportNum is not skipped for
    // Serial, so it gives null too.
    const QJsonValue serial = first_present(frame, {"ReportNum", "Serial", "updates"});
    if (const std::optional<double> n = lenient_number(serial); n && *n >= 1.0 && *n < 1e6) {
        updates = static_cast<int>(*n);
    }

    const QJsonValue intensity =
        first_present(frame, {"MaxIntensity", "maxIntensity", "epiIntensity"});
    const bool final_report = lenient_flag(frame.value(QStringLiteral("isFinal"))) ||
                              lenient_flag(frame.value(QStringLiteral("final")));
    const bool cancel = lenient_flag(frame.value(QStringLiteral("isCancel"))) ||
                        lenient_flag(frame.value(QStringLiteral("cancel")));

    // JMA takes the first area Type found, else 警報 or 予報 from the title's bracket, else from
    // isWarn as a boolean or as the text "true"/"false". Other sources read Type from the first
    // WarnArea only.
    const QList<QJsonObject> areas = warn_area_objects(frame);
    QString warn_area_type;
    if (jma) {
        for (const QJsonObject& area : areas) {
            warn_area_type = area_type(area);
            if (!warn_area_type.isEmpty()) {
                break;
            }
        }
        if (warn_area_type.isEmpty()) {
            warn_area_type = title_token(first_text(frame, {"Title", "title"}));
        }
        if (warn_area_type.isEmpty()) {
            const QJsonValue is_warn = frame.value(QStringLiteral("isWarn"));
            const QString text = values::text(is_warn).trimmed().toLower();
            if ((is_warn.isBool() && is_warn.toBool()) || text == QLatin1String("true")) {
                warn_area_type = QStringLiteral("警報");
            } else if ((is_warn.isBool() && !is_warn.toBool()) || text == QLatin1String("false")) {
                warn_area_type = QStringLiteral("予報");
            }
        }
    } else {
        warn_area_type = area_type(first_warn_area(frame));
    }

    // Rows are built for every source type, and the record gets them only when the list is
    // non-empty.
    const QJsonArray rows = jma_warn_area_rows(areas);

    const QJsonObject issue = frame.value(QStringLiteral("Issue")).toObject();
    const QString issue_source = first_text(issue, {"Source", "source"});
    const QString issue_status = first_text(issue, {"Status", "status"});

    // For JMA, classify_jma_eew_special supplies the method and flags. is_plum or is_level zeroes
    // the magnitude and removes the depth, while is_ipf1 removes only the depth.
    QString method;
    bool omit_depth = false;
    if (jma) {
        const JmaEewSpecial special = classify_jma_eew_special(frame);
        method = special.method;
        if (special.is_plum || special.is_level) {
            magnitude = 0.0;
            omit_depth = true;
        } else if (special.is_ipf1) {
            omit_depth = true;
        }
        if (omit_depth) {
            depth.reset();
        }
        const QString prefix = QStringLiteral("（%1）").arg(method);
        // The method is prefixed as （method） unless the place already starts with it, so the
        // prefix is never doubled. An empty method adds nothing.
        if (!method.isEmpty() && !place.startsWith(prefix)) {
            place = prefix + place;
        }
    }

    // Core fields are always set; the optional ones below are added only when present.
    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("warning"));
    r.set(QStringLiteral("source_type"), source_type);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), latitude);
    r.set(QStringLiteral("longitude"), longitude);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), wolfx_organization(source_type));
    r.set(QStringLiteral("event_id"), event_id);
    r.set(QStringLiteral("updates"), updates);
    r.set(QStringLiteral("raw_data"), frame);
    r.set(QStringLiteral("final"), final_report);
    r.set(QStringLiteral("cancel"), cancel);
    r.set(QStringLiteral("kovra"), false);
    r.set(QStringLiteral("whews"), false);
    if (depth) {
        r.set(QStringLiteral("depth"), *depth);
    }
    if (!method.isEmpty()) {
        r.set(QStringLiteral("jma_method"), method);
    }
    if (omit_depth) {
        r.set(QStringLiteral("jma_omit_depth"), true);
    }
    // epiIntensity is added only when intensity_valid accepts the first present intensity member.
    if (intensity_valid(intensity)) {
        r.set(QStringLiteral("epiIntensity"), intensity);
    }
    if (!warn_area_type.isEmpty()) {
        r.set(QStringLiteral("warn_area_type"), warn_area_type);
    }
    if (!rows.isEmpty()) {
        r.set(QStringLiteral("wolfx_warn_areas"), rows);
    }
    if (!issue_source.isEmpty()) {
        r.set(QStringLiteral("wolfx_issue_source"), issue_source);
    }
    if (!issue_status.isEmpty()) {
        r.set(QStringLiteral("wolfx_issue_status"), issue_status);
    }
    if (jma) {
        const QString code_type = first_text(frame, {"CodeType", "codeType"});
        if (!code_type.isEmpty()) {
            r.set(QStringLiteral("wolfx_jma_code_type"), code_type);
        }
        const QString title = first_text(frame, {"Title", "title"});
        if (!title.isEmpty()) {
            r.set(QStringLiteral("wolfx_jma_title"), title);
        }
        // Each accuracy member is copied as trimmed text under its own key only when non-empty.
        const QJsonObject accuracy = frame.value(QStringLiteral("Accuracy")).toObject();
        const std::pair<const char*, const char*> accuracy_keys[] = {
            {"Epicenter", "wolfx_jma_accuracy_epicenter"},
            {"Depth", "wolfx_jma_accuracy_depth"},
            {"Magnitude", "wolfx_jma_accuracy_magnitude"},
        };
        for (const auto& [member, key] : accuracy_keys) {
            const QString text =
                values::text(accuracy.value(QString::fromLatin1(member))).trimmed();
            if (!text.isEmpty()) {
                r.set(QString::fromLatin1(key), text);
            }
        }
        // MaxIntChange is stored as {string, reason} when either part is non-empty; the missing
        // one stays as an empty string.
        const QJsonObject change = frame.value(QStringLiteral("MaxIntChange")).toObject();
        const QString change_string =
            values::text(change.value(QStringLiteral("String"))).trimmed();
        const QString change_reason =
            values::text(change.value(QStringLiteral("Reason"))).trimmed();
        if (!change_string.isEmpty() || !change_reason.isEmpty()) {
            r.set(QStringLiteral("wolfx_jma_max_int_change"),
                  QJsonObject{{QStringLiteral("string"), change_string},
                              {QStringLiteral("reason"), change_reason}});
        }
    }
    return r;
}

}  // namespace lumaris
