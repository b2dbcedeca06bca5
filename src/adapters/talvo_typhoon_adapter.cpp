/*
 * Turns the JSON reply of a polled typhoon endpoint into at most one report record. parse accepts
 * a JSON value or a string holding JSON and passes the result to parse_typhoon. parse_typhoon
 * skips replies that carry the fixed no-typhoon message or an upstream error, picks one typhoon
 * object, and reads the current values from that typhoon's first track point. Each field is looked
 * up through a list of alternative member names (first_text), and most fields are written under
 * two key spellings. The adapter produces records only when its source URL contains "typhoon.php".
 */
#include "adapters/talvo_typhoon_adapter.h"

#include "base/logger.h"
#include "record/record_values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace lumaris {

namespace {

// Trimming here means a value made only of whitespace counts as blank in first_text.
QString text_of(const QJsonValue& v) {
    return values::scalar_text(v).trimmed();
}

// The first member present, not null and not blank.
QString first_text(const QJsonObject& o, const QStringList& members) {
    // List order is priority: with {"latitude":"","centerlat":"21.5"} the blank latitude is passed
    // over and "21.5" is returned; with no match the result is an empty string.
    for (const QString& m : members) {
        const QString t = text_of(o.value(m));
        if (!t.isEmpty()) {
            return t;
        }
    }
    return {};
}

// "isactive" wins over "active" when both are present, even if its value is blank; an object with
// neither member counts as active.
bool is_active(const QJsonObject& o) {
    QString flag;
    if (o.contains(QStringLiteral("isactive"))) {
        flag = text_of(o.value(QStringLiteral("isactive")));
    } else if (o.contains(QStringLiteral("active"))) {
        flag = text_of(o.value(QStringLiteral("active")));
    } else {
        flag = QStringLiteral("1");
    }
    flag = flag.trimmed().toLower();
    // A blank flag counts as active, and the test ignores case after lowering, so "TRUE" or "Yes"
    // are active while "0", "false" or any other text are not.
    return flag.isEmpty() || flag == QLatin1String("1") || flag == QLatin1String("true") ||
           flag == QLatin1String("yes");
}

// Formats a coordinate as a hemisphere prefix plus the absolute value to two decimals: "-12.345"
// becomes the negative prefix followed by "12.35°", and 0 takes the positive prefix. Text that is
// not a number, or is infinite or NaN, gives an empty string.
QString axis_text(const QString& text, const QString& positive, const QString& negative) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v)) {
        return {};
    }
    return (v >= 0 ? positive : negative) + QStringLiteral("%1°").arg(std::abs(v), 0, 'f', 2);
}

QString position_text(const QJsonObject& typhoon) {
    const QString lat =
        first_text(typhoon, {QStringLiteral("latitude"), QStringLiteral("Latitude"),
                             QStringLiteral("centerlat"), QStringLiteral("center_lat"),
                             QStringLiteral("centerLat")});
    const QString lon =
        first_text(typhoon, {QStringLiteral("longitude"), QStringLiteral("Longitude"),
                             QStringLiteral("centerlng"), QStringLiteral("center_lng"),
                             QStringLiteral("centerLng")});
    if (lat.isEmpty() || lon.isEmpty()) {
        return {};
    }
    const QString ns = axis_text(lat, QStringLiteral("北纬"), QStringLiteral("南纬"));
    const QString ew = axis_text(lon, QStringLiteral("东经"), QStringLiteral("西经"));
    // If either coordinate fails to parse, for example "N/A" with "120", the raw texts are joined
    // with the full-width comma instead.
    if (ns.isEmpty() || ew.isEmpty()) {
        return lat + QStringLiteral("，") + lon;
    }
    return ns + QStringLiteral("，") + ew;
}

}  // namespace

// The endpoint test is made once here; parse checks the stored result on every call.
TalvoTyphoonHttpAdapter::TalvoTyphoonHttpAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)),
      serves_typhoon_(this->source_url().contains(QLatin1String("typhoon.php"))) {}

std::optional<EventRecord> TalvoTyphoonHttpAdapter::parse(const QJsonValue& raw) {
    if (!serves_typhoon_) {
        return std::nullopt;
    }
    QJsonValue value = raw;
    if (raw.isString()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(raw.toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || doc.isNull()) {
            get_logger().debug(QStringLiteral("[Typhoon HTTP] 非 JSON 字符串，跳过"));
            return std::nullopt;
        }
        // A document that parsed without error is either an object or an array, so nothing else
        // reaches parse_typhoon.
        value = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    // An exception thrown while building the record is logged and gives no record, so it does not
    // propagate to the caller.
    try {
        return parse_typhoon(value);
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("[Typhoon HTTP] 解析数据失败: %1").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

std::optional<EventRecord> TalvoTyphoonHttpAdapter::parse_typhoon(const QJsonValue& raw) {
    QJsonValue value = raw;
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        // This reply marks that no typhoon is active, so it yields no record and writes no log
        // line.
        if (o.value(QStringLiteral("msg")).toString() == QStringLiteral("当前无台风")) {
            return std::nullopt;
        }
        const QJsonValue error = o.value(QStringLiteral("error"));
        // Treated as an upstream failure when lenient_flag holds for the value or when it is a
        // non-blank string.
        if (lenient_flag(error) || (error.isString() && !error.toString().trimmed().isEmpty())) {
            get_logger().debug(QStringLiteral("[Typhoon HTTP] 上游错误: %1").arg(text_of(error)));
            return std::nullopt;
        }
        // A "Data" member replaces the reply as the value to read, as an array or an object;
        // without one, the reply object itself is taken as the typhoon.
        if (o.contains(QStringLiteral("Data"))) {
            value = o.value(QStringLiteral("Data"));
        }
    }
    QJsonObject typhoon;
    // The first object that passes is_active wins: in [{"isactive":"0"},{"isactive":"1"}] the
    // second is taken. If no object is active, the first element is used when it is an object.
    if (value.isArray()) {
        const QJsonArray list = value.toArray();
        for (const QJsonValue& item : list) {
            if (item.isObject() && is_active(item.toObject())) {
                typhoon = item.toObject();
                break;
            }
        }
        if (typhoon.isEmpty() && !list.isEmpty() && list.first().isObject()) {
            typhoon = list.first().toObject();
        }
    } else if (value.isObject()) {
        typhoon = value.toObject();
    }
    // An empty list, a list without a usable object, or an empty object all end here with no
    // record.
    if (typhoon.isEmpty()) {
        return std::nullopt;
    }
    // The first "points" entry is the current reading; without one, the typhoon object itself
    // supplies the reading fields, so flat replies also work.
    QJsonObject point = typhoon;
    const QJsonArray points = typhoon.value(QStringLiteral("points")).toArray();
    if (!points.isEmpty() && points.first().isObject()) {
        point = points.first().toObject();
    }

    // Time and the table fields below are read from the point, while name, position and id are
    // read from the typhoon object.
    const QString time = first_text(
        point, {QStringLiteral("updateTime"), QStringLiteral("UpdateTime"), QStringLiteral("Time"),
                QStringLiteral("time"), QStringLiteral("TimePoint"), QStringLiteral("time_point"),
                QStringLiteral("updated_at"), QStringLiteral("starttime")});
    const QString name = first_text(
        typhoon, {QStringLiteral("name"), QStringLiteral("Name"), QStringLiteral("typhoonName"),
                  QStringLiteral("TyphoonName"), QStringLiteral("NameCn")});
    const QString en_name =
        first_text(typhoon, {QStringLiteral("name_en"), QStringLiteral("Enname"),
                             QStringLiteral("enname"), QStringLiteral("EngName"),
                             QStringLiteral("EnglishName"), QStringLiteral("enName")});
    // A ready-made position text is preferred; only without one is it built from the coordinates.
    QString position =
        first_text(typhoon, {QStringLiteral("ckposition"), QStringLiteral("Ckposition"),
                             QStringLiteral("centerPosition"), QStringLiteral("center_position"),
                             QStringLiteral("center"), QStringLiteral("centerPositionText")});
    if (position.isEmpty()) {
        position = position_text(typhoon);
    }
    const QString id =
        first_text(typhoon, {QStringLiteral("id"), QStringLiteral("tfid"),
                             QStringLiteral("TyphoonID"), QStringLiteral("typhoon_id")});

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("source_type"), source_name());
    r.set(QStringLiteral("organization"), get_organization_name());
    // Writes the same text under both key spellings; empty texts are still written.
    auto pair = [&r](const QString& upper, const QString& lower, const QString& text) {
        r.set(upper, text);
        r.set(lower, text);
    };
    pair(QStringLiteral("shock_time"), QStringLiteral("Time"), time);
    pair(QStringLiteral("place_name"), QStringLiteral("Name"), name);
    r.set(QStringLiteral("Enname"), en_name);
    pair(QStringLiteral("Ckposition"), QStringLiteral("ckposition"), position);
    // Each entry gives the two output keys and the point members to try, in order; "Strong", for
    // example, takes the point's "type" member first.
    const struct {
        const char16_t* upper;
        const char16_t* lower;
        QStringList members;
    } point_fields[] = {
        {u"Power",
         u"power",
         {QStringLiteral("Power"), QStringLiteral("power"), QStringLiteral("PowerLevel")}},
        {u"Speed",
         u"speed",
         {QStringLiteral("windSpeed"), QStringLiteral("Speed"), QStringLiteral("speed"),
          QStringLiteral("WindSpeed")}},
        {u"Strong",
         u"strong",
         {QStringLiteral("type"), QStringLiteral("Strong"), QStringLiteral("strong"),
          QStringLiteral("intensity")}},
        {u"Pressure",
         u"pressure",
         {QStringLiteral("Pressure"), QStringLiteral("pressure"), QStringLiteral("pressure_hpa")}},
        {u"Movespeed",
         u"movespeed",
         {QStringLiteral("moveSpeed"), QStringLiteral("Movespeed"), QStringLiteral("movespeed"),
          QStringLiteral("move_speed")}},
        {u"Movedirection",
         u"movedirection",
         {QStringLiteral("moveDirection"), QStringLiteral("Movedirection"),
          QStringLiteral("movedirection"), QStringLiteral("direction")}},
        {u"Jl",
         u"jl",
         {QStringLiteral("Jl"), QStringLiteral("jl"), QStringLiteral("JlRemark"),
          QStringLiteral("remark"), QStringLiteral("备注")}},
    };
    for (const auto& f : point_fields) {
        pair(QString::fromUtf16(f.upper), QString::fromUtf16(f.lower),
             first_text(point, f.members));
    }
    r.set(QStringLiteral("raw_data"), typhoon);
    // Identity falls back from id to name to English name, then to "unknown". For example, an
    // empty id, the name "X" and an empty time give "talvo_typhoon:X:unknown".
    QString who = !id.isEmpty() ? id : !name.isEmpty() ? name : en_name;
    if (who.isEmpty()) {
        who = QStringLiteral("unknown");
    }
    r.set(QStringLiteral("event_id"),
          QStringLiteral("talvo_typhoon:%1:%2")
              .arg(who, time.isEmpty() ? QStringLiteral("unknown") : time));
    // The source flags mark this record as coming from this adapter and from none of the other
    // three sources.
    r.set(QStringLiteral("talvo_typhoon"), true);
    r.set(QStringLiteral("kovra"), false);
    r.set(QStringLiteral("talvo"), false);
    r.set(QStringLiteral("whews"), false);
    return r;
}

}  // namespace lumaris
