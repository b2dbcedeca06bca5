#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace lumaris {

// One bulletin as every adapter produces it and every later stage reads it: a JSON object
// in which the presence of a key matters. The typed readers apply the "missing counts as
// empty, 0 or false" rules once, so no reader repeats them.
class EventRecord {
public:
    EventRecord() = default;
    explicit EventRecord(QJsonObject object) : object_(std::move(object)) {}

    const QJsonObject& object() const { return object_; }
    QJsonObject& object() { return object_; }
    bool contains(const QString& key) const { return object_.contains(key); }
    QJsonValue value(const QString& key) const { return object_.value(key); }
    void set(const QString& key, const QJsonValue& v) { object_.insert(key, v); }
    void remove(const QString& key) { object_.remove(key); }
    bool empty() const { return object_.isEmpty(); }

    // Generic readers.
    QString text(const QString& key) const;  // numbers as text; missing: empty
    double number(const QString& key, double fallback = 0.0) const;  // lenient; missing: fallback
    std::optional<double> optional_number(const QString& key) const;
    bool flag(const QString& key) const;  // true, non-zero, "true"; missing: false

    // Core keys.
    QString type() const;  // "report" when missing or empty
    QString source_type() const;
    QString event_id() const;  // trimmed, numbers as text
    QString shock_time() const;
    QString place_name() const;
    QString organization() const;
    double magnitude() const { return number(QStringLiteral("magnitude")); }
    double latitude() const { return number(QStringLiteral("latitude")); }
    double longitude() const { return number(QStringLiteral("longitude")); }
    std::optional<double> depth() const { return optional_number(QStringLiteral("depth")); }
    bool has_position() const { return latitude() != 0.0 || longitude() != 0.0; }
    QJsonValue raw_data() const { return object_.value(QStringLiteral("raw_data")); }
    QJsonObject raw_object() const { return raw_data().toObject(); }

    // Updates and cancellations.
    std::optional<int> updates() const;  // absent, null, 0 or below: none
    bool is_final() const { return flag(QStringLiteral("final")); }
    bool is_cancel() const;  // cancel, isCancel or is_cancel
    bool is_warning() const { return type() == QLatin1String("warning"); }
    bool is_tsunami() const { return flag(QStringLiteral("is_tsunami")); }

    // Acquisition flags.
    bool suppress_tts() const { return flag(QStringLiteral("_suppress_tts")); }
    bool parse_status_only() const { return flag(QStringLiteral("_parse_status_only")); }
    bool ws_expired() const { return flag(QStringLiteral("_ws_expired")); }

    bool operator==(const EventRecord& other) const = default;

private:
    QJsonObject object_;
};

// Lenient number reading shared by adapters and readers: numbers, numeric text, and with
// `allow_unit` a leading number followed by a unit ("10km").
std::optional<double> lenient_number(const QJsonValue& v, bool allow_unit = false);
// A switch-like value: true, a non-zero number, or the text "true"/"1" (any case, trimmed).
bool lenient_flag(const QJsonValue& v);

}  // namespace lumaris
