/*
 * Caps and slims parsed event records according to a performance mode. limit_bulk_parsed_messages
 * keeps one record per source and orders those sources; its record-list overload converts to JSON
 * and delegates to it. slim_parsed_for_storage keeps only fixed whitelists of keys for warning and
 * weather records. The two remaining functions turn the mode into a fetch decision and wrap the
 * platform's working-set trim.
 */
#include "pipeline/memory_policy.h"

#include "config/performance_presets.h"

#include "pipeline/source_priority.h"
#include "platform/memory_trim.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace lumaris {

namespace {

// The source is the first non-empty, trimmed, lower-cased text of `source_type`, then `type`. A
// non-text value reads as empty and falls through. For example, {"source_type":" ","type":"CENC"}
// gives "cenc", and a record with neither gives "default".
QString source_of(const QJsonObject& record) {
    for (const char* key : {"source_type", "type"}) {
        const QString s = record.value(QLatin1String(key)).toString().trimmed().toLower();
        if (!s.isEmpty()) {
            return s;
        }
    }
    return QStringLiteral("default");
}

// Copies only the top-level members whose key is in `keys`; nested values are kept whole. The
// result is empty when no key matches.
QJsonObject restricted(const QJsonObject& record, const QSet<QString>& keys) {
    QJsonObject out;
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (keys.contains(it.key())) {
            out.insert(it.key(), it.value());
        }
    }
    return out;
}

}  // namespace

// Returns nothing for empty input or the "low" mode, and items that are not JSON objects are
// skipped.
QList<EventRecord> limit_bulk_parsed_messages(const QList<QJsonValue>& items, const QString& mode) {
    const QString m = normalize_performance_mode(mode);
    if (items.isEmpty() || m == QLatin1String("low")) {
        return {};
    }
    // One record per source; the last one of each wins, first appearance keeps the place.
    QStringList first_seen;
    QHash<QString, QJsonObject> last;
    for (const QJsonValue& item : items) {
        if (!item.isObject()) {
            continue;
        }
        const QJsonObject record = item.toObject();
        const QString source = source_of(record);
        if (!last.contains(source)) {
            first_seen << source;
        }
        last.insert(source, record);
    }
    // Sources in SOURCE_FIXED_ORDER come first in that order, then all other sources in order of
    // first appearance. For example, sources b, x, b, a with fixed order [a, b] give a, b, x, and
    // b carries its second (third-item) record.
    QStringList ordered;
    for (const QString& source : SOURCE_FIXED_ORDER()) {
        if (last.contains(source)) {
            ordered << source;
        }
    }
    for (const QString& source : first_seen) {
        if (!SOURCE_FIXED_ORDER().contains(source)) {
            ordered << source;
        }
    }
    // Only "medium" is uncapped. Every other mode that gets this far keeps the first 28 sources,
    // so sources late in the order are dropped first.
    if (m != QLatin1String("medium") && ordered.size() > 28) {
        ordered = ordered.mid(0, 28);
    }
    QList<EventRecord> out;
    out.reserve(ordered.size());
    for (const QString& source : ordered) {
        out << EventRecord(last.value(source));
    }
    return out;
}

// Records are turned into JSON values and passed through the JSON overload, so the result holds
// new records built from the kept objects.
QList<EventRecord> limit_bulk_parsed_messages(const QList<EventRecord>& items,
                                              const QString& mode) {
    QList<QJsonValue> values;
    values.reserve(items.size());
    for (const EventRecord& r : items) {
        values << QJsonValue(r.object());
    }
    return limit_bulk_parsed_messages(values, mode);
}

// The type is the trimmed, lower-cased `message_type`, else the record's own `type`, else
// "report". Only "warning" and "weather" produce output, so "report" and any other type yield
// none, as does data that is not an object.
std::optional<QJsonObject> slim_parsed_for_storage(const QJsonValue& parsed_data,
                                                   const QString& message_type) {
    if (!parsed_data.isObject()) {
        return std::nullopt;
    }
    const QJsonObject record = parsed_data.toObject();
    QString type = message_type.trimmed().toLower();
    if (type.isEmpty()) {
        type = record.value(QStringLiteral("type")).toString().trimmed().toLower();
    }
    if (type.isEmpty()) {
        type = QStringLiteral("report");
    }
    static const QSet<QString> warning_keys = {
        QStringLiteral("eqsc"),
        QStringLiteral("talvo"),
        QStringLiteral("type"),
        QStringLiteral("depth"),
        QStringLiteral("title"),
        QStringLiteral("whews"),
        QStringLiteral("cancel"),
        QStringLiteral("isPLUM"),
        QStringLiteral("isFinal"),
        QStringLiteral("updates"),
        QStringLiteral("event_id"),
        QStringLiteral("isCancel"),
        QStringLiteral("latitude"),
        QStringLiteral("logo_url"),
        QStringLiteral("kovra"),
        QStringLiteral("intensity"),
        QStringLiteral("longitude"),
        QStringLiteral("magnitude"),
        QStringLiteral("openquake"),
        QStringLiteral("isTraining"),
        QStringLiteral("is_tsunami"),
        QStringLiteral("place_name"),
        QStringLiteral("shock_time"),
        QStringLiteral("source_type"),
        QStringLiteral("epiIntensity"),
        QStringLiteral("infoTypeName"),
        QStringLiteral("organization"),
        QStringLiteral("epi_intensity"),
        QStringLiteral("wolfx_warn_areas"),
    };
    static const QSet<QString> weather_keys = {
        QStringLiteral("img"),           QStringLiteral("eqsc"),
        QStringLiteral("icon"),          QStringLiteral("talvo"),
        QStringLiteral("type"),          QStringLiteral("color"),
        QStringLiteral("image"),         QStringLiteral("level"),
        QStringLiteral("title"),         QStringLiteral("whews"),
        QStringLiteral("event_id"),      QStringLiteral("headline"),
        QStringLiteral("severity"),      QStringLiteral("kovra"),
        QStringLiteral("openquake"),     QStringLiteral("place_name"),
        QStringLiteral("description"),   QStringLiteral("source_type"),
        QStringLiteral("warning_type"),  QStringLiteral("warning_level"),
        QStringLiteral("weather_level"),
    };
    static const QSet<QString> weather_raw_keys = {
        QStringLiteral("img"),      QStringLiteral("icon"),     QStringLiteral("type"),
        QStringLiteral("image"),    QStringLiteral("level"),    QStringLiteral("title"),
        QStringLiteral("headline"), QStringLiteral("severity"), QStringLiteral("description"),
    };
    if (type == QLatin1String("warning")) {
        QJsonObject out = restricted(record, warning_keys);
        // Returns none rather than an empty object when no whitelisted key is present.
        return out.isEmpty() ? std::nullopt : std::optional<QJsonObject>(out);
    }
    if (type == QLatin1String("weather")) {
        QJsonObject out = restricted(record, weather_keys);
        // A `raw_data` object is cut down to the smaller raw whitelist and added only when a key
        // survives. A `raw_data` that is not an object is dropped.
        const QJsonValue raw = record.value(QStringLiteral("raw_data"));
        if (raw.isObject()) {
            const QJsonObject slim_raw = restricted(raw.toObject(), weather_raw_keys);
            if (!slim_raw.isEmpty()) {
                out.insert(QStringLiteral("raw_data"), slim_raw);
            }
        }
        return out.isEmpty() ? std::nullopt : std::optional<QJsonObject>(out);
    }
    return std::nullopt;
}

// True only when the normalized mode is "high" or "extreme".
bool should_fetch_talvo_alllist(const QString& mode) {
    const QString m = normalize_performance_mode(mode);
    return m == QLatin1String("high") || m == QLatin1String("extreme");
}

// Any exception from the platform trim is reported as false, the same result as a trim that did
// not happen.
bool trim_process_working_set() {
    try {
        return platform::trim_working_set();
    } catch (...) {
        return false;
    }
}

}  // namespace lumaris
