/*
 * Turns frames of an aggregated JSON feed into records. parse takes a frame either as text or as a
 * decoded object and drops station, status, cluster and connection-control frames. It then
 * dispatches on the lower-cased (source, type) pair to one of four builders: earthquake warnings,
 * tsunami reports, wave and surge alerts (sharing one builder) and weather warnings. Each builder
 * starts from base_record, which sets the openquake flag and keeps the whole frame as raw_data.
 * Each branch is gated by a parse flag from the settings, where a missing flag counts as on.
 */
#include "adapters/openquake_adapter.h"

#include "base/logger.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <stdexcept>

namespace lumaris {

namespace {

// Payload fields may be text or numbers; both are read as trimmed text.
QString text_of(const QJsonValue& v) {
    return values::scalar_text(v).trimmed();
}

// Missing, non-numeric and non-finite values become 0.0.
double number(const QJsonValue& v) {
    const std::optional<double> n = lenient_number(v);
    return n && std::isfinite(*n) ? *n : 0.0;
}

// Removes everything between '<' and '>' and collapses whitespace runs; "<p>Wave  <b>3 m</b></p>"
// becomes "Wave 3 m".
QString strip_html(const QString& text) {
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString out = text;
    out.remove(tags);
    out.replace(spaces, QStringLiteral(" "));
    return out.trimmed();
}

// Epoch values up to 10^10 count as seconds.
QString epoch_to_display(const QJsonValue& v) {
    const std::optional<double> n = lenient_number(v);
    if (!n || !std::isfinite(*n) || *n <= 0) {
        return {};
    }
    return ms_timestamp_utc_to_display(*n <= 1e10 ? *n * 1000.0 : *n);
}

// Text that flexible_time_to_display cannot read is shown as it came.
QString flexible_or_raw(const QString& text) {
    const QString out = flexible_time_to_display(text);
    return out.isEmpty() ? text : out;
}

// A flag absent from the settings counts as on.
bool switch_on(const ConfigData& config, const QString& flag) {
    return config.message_config.parse_flags.value(flag, true);
}

EventRecord base_record(const QString& type, const QString& source_type, const QJsonObject& frame) {
    EventRecord r;
    r.set(QStringLiteral("type"), type);
    r.set(QStringLiteral("source_type"), source_type);
    r.set(QStringLiteral("openquake"), true);
    r.set(QStringLiteral("raw_data"), frame);
    return r;
}

// Frames without an id give nothing. The time comes from the first source that yields text: the
// ISO origin time (flexible, then UTC parsing), then originTimeMs, then the frame's timestampMs.
std::optional<EventRecord> globalquake(const QJsonObject& frame, const QJsonObject& p,
                                       const QString& action, const ConfigData& config) {
    const QString id = text_of(p.value(QStringLiteral("id")));
    if (id.isEmpty()) {
        return std::nullopt;
    }
    const QString event_id = QStringLiteral("openquake_gq:") + id;
    QString time;
    const QString iso = text_of(p.value(QStringLiteral("originTimeIso")));
    if (!iso.isEmpty()) {
        time = flexible_time_to_display(iso);
        if (time.isEmpty()) {
            time = utc_to_display(iso);
        }
    }
    if (time.isEmpty()) {
        time = epoch_to_display(p.value(QStringLiteral("originTimeMs")));
    }
    if (time.isEmpty()) {
        time = epoch_to_display(frame.value(QStringLiteral("timestampMs")));
    }
    const QString org = QStringLiteral("GlobalQuake地震预警");
    // A cancellation is built before the action and magnitude filters, so it passes whatever the
    // minimum magnitude is, and it keeps the same event_id as that event's updates.
    if (action == QLatin1String("cancelled")) {
        EventRecord r =
            base_record(QStringLiteral("warning"), QStringLiteral("openquake_gq"), frame);
        r.set(QStringLiteral("cancel"), true);
        for (const QString& k : {QStringLiteral("magnitude"), QStringLiteral("latitude"),
                                 QStringLiteral("longitude"), QStringLiteral("depth")}) {
            r.set(k, 0);
        }
        r.set(QStringLiteral("place_name"), QStringLiteral("GlobalQuake地震取消"));
        r.set(QStringLiteral("shock_time"), time);
        r.set(QStringLiteral("organization"), org);
        r.set(QStringLiteral("event_id"), event_id);
        return r;
    }
    // Only an empty action, "update" and "archived" produce a warning; any other action gives
    // nothing.
    if (!action.isEmpty() && action != QLatin1String("update") &&
        action != QLatin1String("archived")) {
        return std::nullopt;
    }
    const double magnitude = number(p.value(QStringLiteral("magnitude")));
    const double min = config.message_config.openquake_gq_min_magnitude;
    // The minimum applies only when it is above zero; a missing magnitude counts as 0 and is
    // dropped by any positive minimum.
    if (min > 0 && magnitude < min) {
        return std::nullopt;
    }
    EventRecord r = base_record(QStringLiteral("warning"), QStringLiteral("openquake_gq"), frame);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), number(p.value(QStringLiteral("latitude"))));
    r.set(QStringLiteral("longitude"), number(p.value(QStringLiteral("longitude"))));
    r.set(QStringLiteral("depth"), number(p.value(QStringLiteral("depth"))));
    const QString region = text_of(p.value(QStringLiteral("region")));
    r.set(QStringLiteral("place_name"), region.isEmpty() ? QStringLiteral("未知区域") : region);
    r.set(QStringLiteral("shock_time"), time);
    r.set(QStringLiteral("organization"), org);
    r.set(QStringLiteral("event_id"), event_id);
    // A missing, negative or too large revision gives 0 updates; the 2e9 bound keeps the int cast
    // within range.
    const double revision = number(p.value(QStringLiteral("revisionId")));
    r.set(QStringLiteral("updates"),
          revision >= 0 && revision < 2e9 ? static_cast<int>(revision) : 0);
    // The intensity text is stored as is under both keys, without conversion.
    const QString intensity = text_of(p.value(QStringLiteral("intensity")));
    if (!intensity.isEmpty()) {
        r.set(QStringLiteral("intensity"), intensity);
        r.set(QStringLiteral("mmi"), intensity);
    }
    return r;
}

// The title, code and organization each fall back to a default, so this builder always returns a
// record.
std::optional<EventRecord> nmefc_tsunami(const QJsonObject& frame, const QJsonObject& p) {
    QString title = text_of(p.value(QStringLiteral("title")));
    if (title.isEmpty()) {
        title = QStringLiteral("海啸预警");
    }
    const QString level = text_of(p.value(QStringLiteral("level")));
    const QString location = text_of(p.value(QStringLiteral("location")));
    QString code = text_of(p.value(QStringLiteral("code")));
    if (code.isEmpty()) {
        code = text_of(p.value(QStringLiteral("id")));
    }
    const QString issue = text_of(p.value(QStringLiteral("issueTime")));
    const QString time = !issue.isEmpty()
                             ? flexible_or_raw(issue)
                             : epoch_to_display(frame.value(QStringLiteral("timestampMs")));
    // The organization name gets a fixed suffix and, when a level is given, the level in
    // full-width parentheses.
    QString org = text_of(p.value(QStringLiteral("orgUnit")));
    if (org.isEmpty()) {
        org = QStringLiteral("国家海洋环境预报中心");
    }
    org += QStringLiteral("海啸预警");
    if (!level.isEmpty()) {
        org += QStringLiteral("（%1）").arg(level);
    }
    // Remarks are the title, the location and three HTML-stripped texts, plus a water-level line;
    // the empty ones are removed before joining.
    QStringList parts{title, location,
                      strip_html(text_of(p.value(QStringLiteral("earthquakeDescription")))),
                      strip_html(text_of(p.value(QStringLiteral("assessment")))),
                      strip_html(text_of(p.value(QStringLiteral("followUpNote"))))};
    QStringList stations;
    for (const QJsonValue& v : p.value(QStringLiteral("waterLevels")).toArray()) {
        // At most six stations are listed; later entries, non-objects and entries without a
        // station name are skipped.
        if (!v.isObject() || stations.size() >= 6) {
            continue;
        }
        const QJsonObject o = v.toObject();
        const QString name = text_of(o.value(QStringLiteral("stationName")));
        const QString amp = text_of(o.value(QStringLiteral("maxAmplitudeCm")));
        if (!name.isEmpty() && !amp.isEmpty()) {
            stations << QStringLiteral("%1最大振幅%2厘米").arg(name, amp);
        } else if (!name.isEmpty()) {
            stations << name;
        }
    }
    if (!stations.isEmpty()) {
        parts << QStringLiteral("水位观测：") + stations.join(QStringLiteral("；"));
    }
    parts.removeAll(QString());
    EventRecord r = base_record(QStringLiteral("report"), QStringLiteral("openquake_nmefc"), frame);
    r.set(QStringLiteral("is_tsunami"), true);
    r.set(QStringLiteral("magnitude"), number(p.value(QStringLiteral("magnitude"))));
    r.set(QStringLiteral("latitude"), number(p.value(QStringLiteral("latitude"))));
    r.set(QStringLiteral("longitude"), number(p.value(QStringLiteral("longitude"))));
    r.set(QStringLiteral("depth"), number(p.value(QStringLiteral("depthKm"))));
    r.set(QStringLiteral("place_name"), location.isEmpty() ? title : location);
    r.set(QStringLiteral("shock_time"), time);
    // The raw issueTime text is part of the id, so a reissue with a new time becomes a new event.
    r.set(QStringLiteral("organization"), org);
    r.set(QStringLiteral("event_id"),
          QStringLiteral("openquake_nmefc:%1:%2").arg(code.isEmpty() ? title : code, issue));
    r.set(QStringLiteral("tsunami_warning_level"), level);
    r.set(QStringLiteral("tsunami_warning_title"), title);
    r.set(QStringLiteral("tsunami_remarks"), parts.join(QStringLiteral("。")));
    return r;
}

std::optional<EventRecord> marine(const QJsonObject& frame, const QJsonObject& p,
                                  const QString& source_type, const QString& default_kind) {
    // The kind falls back to the caller's default (wave or surge), and a missing title is built
    // from the kind and the level.
    QString kind = text_of(p.value(QStringLiteral("warnType")));
    if (kind.isEmpty()) {
        kind = default_kind;
    }
    const QString level = text_of(p.value(QStringLiteral("level")));
    QString title = text_of(p.value(QStringLiteral("title")));
    if (title.isEmpty()) {
        title = level.isEmpty() ? QStringLiteral("%1警报").arg(kind)
                                : QStringLiteral("%1%2警报").arg(kind, level);
    }
    // The subtitle is appended only when the title does not already contain it.
    const QString subtitle = text_of(p.value(QStringLiteral("subtitle")));
    const QString display = !subtitle.isEmpty() && !title.contains(subtitle)
                                ? QStringLiteral("%1：%2").arg(title, subtitle)
                                : title;
    const QString update = text_of(p.value(QStringLiteral("updateDate")));
    const QString alarm = text_of(p.value(QStringLiteral("alarmDate")));
    // updateDate wins over alarmDate, which wins over the frame's timestampMs.
    const QString time = !update.isEmpty() ? flexible_or_raw(update)
                         : !alarm.isEmpty()
                             ? flexible_or_raw(alarm)
                             : epoch_to_display(frame.value(QStringLiteral("timestampMs")));
    // The organization comes from orgUnit, then author, then a fixed default.
    QString org = text_of(p.value(QStringLiteral("orgUnit")));
    if (org.isEmpty()) {
        org = text_of(p.value(QStringLiteral("author")));
    }
    if (org.isEmpty()) {
        org = QStringLiteral("国家海洋环境预报中心");
    }
    // The id is source_type:code-or-display:update-or-alarm, so a new updateDate gives a new
    // event.
    QString code = text_of(p.value(QStringLiteral("code")));
    if (code.isEmpty()) {
        code = text_of(p.value(QStringLiteral("id")));
    }
    // Marine alerts have no position, so magnitude, coordinates and depth are all zero.
    EventRecord r = base_record(QStringLiteral("weather"), source_type, frame);
    for (const QString& k : {QStringLiteral("magnitude"), QStringLiteral("latitude"),
                             QStringLiteral("longitude"), QStringLiteral("depth")}) {
        r.set(k, 0);
    }
    r.set(QStringLiteral("place_name"), display);
    r.set(QStringLiteral("title"), display);
    r.set(QStringLiteral("description"),
          strip_html(text_of(p.value(QStringLiteral("description")))));
    r.set(QStringLiteral("shock_time"), time);
    r.set(QStringLiteral("organization"), org);
    r.set(QStringLiteral("warning_type"), kind);
    r.set(QStringLiteral("weather_level"), level);
    r.set(QStringLiteral("event_id"), QStringLiteral("%1:%2:%3")
                                          .arg(source_type, code.isEmpty() ? display : code,
                                               update.isEmpty() ? alarm : update));
    return r;
}

std::optional<EventRecord> cma(const QJsonObject& frame, const QJsonObject& p) {
    const QString raw_headline = text_of(p.value(QStringLiteral("headline")));
    const QString raw_title = text_of(p.value(QStringLiteral("title")));
    // headline and title stand in for each other; the frame is dropped only when they and the
    // description are all empty.
    const QString headline = raw_headline.isEmpty() ? raw_title : raw_headline;
    const QString title = raw_title.isEmpty() ? headline : raw_title;
    const QString description = strip_html(text_of(p.value(QStringLiteral("description"))));
    if (headline.isEmpty() && title.isEmpty() && description.isEmpty()) {
        return std::nullopt;
    }
    QString effective = text_of(p.value(QStringLiteral("effective")));
    // Slashes become dashes before the time is parsed; the rewritten text is also used in the
    // fallback id.
    effective.replace(QLatin1Char('/'), QLatin1Char('-'));
    const QString time = !effective.isEmpty()
                             ? flexible_or_raw(effective)
                             : epoch_to_display(frame.value(QStringLiteral("timestampMs")));
    // Without an id the key is title_effective, so two alerts with the same title and start share
    // one event id.
    QString id = text_of(p.value(QStringLiteral("id")));
    if (id.isEmpty()) {
        id = QStringLiteral("%1_%2").arg(title, effective);
    }
    EventRecord r = base_record(QStringLiteral("weather"), QStringLiteral("openquake_cma"), frame);
    r.set(QStringLiteral("magnitude"), 0);
    // Unlike the marine alerts, this keeps the payload's coordinates; magnitude and depth stay
    // zero.
    r.set(QStringLiteral("latitude"), number(p.value(QStringLiteral("latitude"))));
    r.set(QStringLiteral("longitude"), number(p.value(QStringLiteral("longitude"))));
    r.set(QStringLiteral("depth"), 0);
    r.set(QStringLiteral("place_name"), headline.isEmpty() ? title : headline);
    r.set(QStringLiteral("title"), headline.isEmpty() ? title : headline);
    r.set(QStringLiteral("description"), description);
    r.set(QStringLiteral("shock_time"), time);
    r.set(QStringLiteral("organization"), QStringLiteral("中国气象局"));
    r.set(QStringLiteral("warning_type"), text_of(p.value(QStringLiteral("type"))));
    r.set(QStringLiteral("event_id"), QString(QStringLiteral("openquake_cma:") + id));
    return r;
}

}  // namespace

std::optional<EventRecord> OpenQuakeApiAdapter::parse(const QJsonValue& raw) {
    try {
        QJsonValue value = raw;
        // Text frames are decoded here; a text frame holding a JSON array becomes an empty object
        // and later matches no source.
        if (raw.isString()) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(raw.toString().toUtf8(), &error);
            if (error.error != QJsonParseError::NoError) {
                get_logger().debug(
                    QStringLiteral("[PancakesAPI] JSON 解析失败: %1").arg(error.errorString()));
                return std::nullopt;
            }
            value = doc.object();
        }
        if (!value.isObject()) {
            return std::nullopt;
        }
        const QJsonObject frame = value.toObject();
        // Source, type and action are compared in lower case, so "GQ" and "gq" route alike.
        const QString source = text_of(frame.value(QStringLiteral("source"))).toLower();
        const QString type = text_of(frame.value(QStringLiteral("type"))).toLower();
        const QString action = text_of(frame.value(QStringLiteral("action"))).toLower();
        const QJsonObject payload = frame.value(QStringLiteral("payload")).toObject();
        // Frames matching these types or actions are dropped before any source is looked at.
        static const QStringList skipped_types = {
            QStringLiteral("station"), QStringLiteral("status"), QStringLiteral("cluster")};
        static const QStringList skipped_actions = {
            QStringLiteral("connected"), QStringLiteral("disconnected"), QStringLiteral("info"),
            QStringLiteral("intensity"), QStringLiteral("remove")};
        if (skipped_types.contains(type) || skipped_actions.contains(action)) {
            return std::nullopt;
        }
        // Settings are read once per frame, so the flag check and the builder see the same
        // snapshot.
        const std::shared_ptr<const ConfigData> c = config();
        if (source == QLatin1String("gq") && type == QLatin1String("earthquake")) {
            // A disabled flag drops the frame without a log line.
            return switch_on(*c, QStringLiteral("openquake_parse_gq"))
                       ? globalquake(frame, payload, action, *c)
                       : std::nullopt;
        }
        if (source == QLatin1String("nmefc") && type == QLatin1String("tsunami")) {
            return switch_on(*c, QStringLiteral("openquake_parse_nmefc"))
                       ? nmefc_tsunami(frame, payload)
                       : std::nullopt;
        }
        if (source == QLatin1String("nmefc-wave") && type == QLatin1String("alert")) {
            return switch_on(*c, QStringLiteral("openquake_parse_nmefc_wave"))
                       ? marine(frame, payload, QStringLiteral("openquake_nmefc_wave"),
                                QStringLiteral("海浪"))
                       : std::nullopt;
        }
        if (source == QLatin1String("nmefc-surge") && type == QLatin1String("alert")) {
            return switch_on(*c, QStringLiteral("openquake_parse_nmefc_surge"))
                       ? marine(frame, payload, QStringLiteral("openquake_nmefc_surge"),
                                QStringLiteral("风暴潮"))
                       : std::nullopt;
        }
        if (source == QLatin1String("cma") && type == QLatin1String("weather")) {
            return switch_on(*c, QStringLiteral("openquake_parse_cma")) ? cma(frame, payload)
                                                                        : std::nullopt;
        }
        // Any other (source, type) pair gives nothing.
        return std::nullopt;
    } catch (const std::exception& e) {
        // Exceptions from any builder are logged at debug level and yield nothing, so one bad
        // frame does not stop the stream.
        get_logger().debug(
            QStringLiteral("[PancakesAPI] 解析跳过: %1").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

}  // namespace lumaris
