/*
 * Turns P2PQuake JSON into EventRecords for three message kinds (earthquake reports, tsunami
 * forecasts and early warnings), each handled by its own adapter whose build() maps one item to a
 * record, or to nothing to skip it. The parse() entry points accept an object, an array, or either
 * one as JSON text, and return the first item that builds; P2PQuakeAdapter::parse_all keeps every
 * item that builds. The WebSocket adapter reads one frame, chooses a kind by its code, checks that
 * code's config flag and hands the item to an adapter it owns for that kind. The backfill
 * functions do the same over an HTTP history list, mark each record as not to be spoken and count
 * the records of each kind. Each level catches exceptions, logs them and returns an empty result
 * instead.
 */
#include "adapters/p2pquake_adapter.h"

#include "base/logger.h"
#include "config/current_config.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"
#include "seismology/jma_intensity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <exception>

namespace lumaris {

namespace {

// Place name used when a hypocenter has no name; the three tags that follow prefix the log lines
// of the earthquake, tsunami and early-warning paths.
const QString kUnknownPlace = QStringLiteral("未知地区");
const QString kEarthquakeLog = QStringLiteral("【P2PQuake适配器】");
const QString kTsunamiTag = QStringLiteral("[P2PQuake海啸]");
const QString kEewTag = QStringLiteral("[P2PQuake EEW]");

// Gives the type name that the format-error logs report when a payload is not the shape a caller
// expects.
QString json_type_name(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::Null:
            return QStringLiteral("null");
        case QJsonValue::Bool:
            return QStringLiteral("bool");
        case QJsonValue::Double:
            return QStringLiteral("number");
        case QJsonValue::String:
            return QStringLiteral("string");
        case QJsonValue::Array:
            return QStringLiteral("array");
        case QJsonValue::Object:
            return QStringLiteral("object");
        default:
            return QStringLiteral("undefined");
    }
}

QString what(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// A frame handed over as text is decoded here; anything else passes through.
std::optional<QJsonValue> decode_if_text(const QJsonValue& raw, QString* error) {
    // Values that are not strings, including null and numbers, come back unchanged, so the
    // caller's own object or array checks decide what happens to them.
    if (!raw.isString()) {
        return raw;
    }
    QJsonParseError parse_error{};
    const QJsonDocument doc = QJsonDocument::fromJson(raw.toString().toUtf8(), &parse_error);
    // Both a syntax error and a null document count as failure, and the parser's message is
    // written through error, which must therefore not be null.
    if (parse_error.error != QJsonParseError::NoError || doc.isNull()) {
        *error = parse_error.errorString();
        return std::nullopt;
    }
    // A decoded document is returned as an object or an array, the same shape the caller would
    // have received from a frame that was already parsed.
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

// The tsunami and early-warning adapters skip what they cannot read with one debug line
// "<tag> 解析跳过: <why>".
template <typename Build>
std::optional<EventRecord> skip_on_error(const QString& tag, Build build) {
    // Only std::exception is caught here; exceptions of any other type pass out to the caller.
    try {
        return build();
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("%1 解析跳过: %2").arg(tag, what(e)));
        return std::nullopt;
    }
}

// A single object, or the first item of a list that `take` accepts and that parses.
template <typename Take, typename ParseItem>
std::optional<EventRecord> parse_first_item(const QJsonValue& raw, const QString& tag, Take take,
                                            ParseItem parse_item) {
    // The whole body runs inside skip_on_error, so an exception thrown by decoding, by take or by
    // parse_item ends as one debug line and an empty result.
    return skip_on_error(tag, [&]() -> std::optional<EventRecord> {
        QString error;
        const std::optional<QJsonValue> data = decode_if_text(raw, &error);
        if (!data) {
            get_logger().debug(QStringLiteral("%1 解析跳过: %2").arg(tag, error));
            return std::nullopt;
        }
        // A lone object skips the take filter, which applies only to list items.
        if (data->isObject()) {
            return parse_item(data->toObject());
        }
        // A value that is neither an object nor an array gives an empty toArray(), so the loop
        // does nothing and the result is empty with no log line.
        for (const QJsonValue& item : data->toArray()) {
            if (!take(item)) {
                continue;
            }
            // The first accepted item that builds wins; an item that is accepted but does not
            // build does not stop the scan.
            if (std::optional<EventRecord> r = parse_item(item.toObject())) {
                return r;
            }
        }
        return std::nullopt;
    });
}

// A missing or non-object member gives an empty object, so chained lookups never fail and only end
// in undefined values.
QJsonObject object_at(const QJsonObject& o, const QString& key) {
    return o.value(key).toObject();
}

// P2PQuake times are JST. The item's own `time` carries milliseconds
// ("2024/01/01 16:22:30.123"), which the converter does not read; without them it converts,
// so the record never keeps a Japan time that no validity window can read.
QString p2p_time(const QJsonValue& v) {
    const QString text = values::text(v).trimmed();
    if (text.isEmpty()) {
        return {};
    }
    // A result that differs from its input counts as converted; a result equal to its input means
    // the converter did not read that text.
    const QString converted = jst_to_display(text);
    if (converted != text) {
        return converted;
    }
    static const QRegularExpression fraction(
        QStringLiteral("^(\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{1,2}:\\d{1,2})\\.\\d{1,6}$"));
    // With no match, converted still equals the input text, so an unreadable time is returned as
    // it was given.
    const QRegularExpressionMatch m = fraction.match(text);
    return m.hasMatch() ? jst_to_display(m.captured(1)) : converted;
}

// Unknown coordinates come as -200; anything off the globe counts as not given, and one
// bad member makes the pair unusable.
std::pair<double, double> coordinates(const QJsonObject& hypocenter) {
    // A missing or non-numeric member becomes 0 through value_or. With latitude 35.0 and longitude
    // -200, |lon| > 180, so the pair collapses to (0, 0). Exactly ±90 and ±180 are kept.
    const double lat = lenient_number(hypocenter.value(QStringLiteral("latitude"))).value_or(0.0);
    const double lon = lenient_number(hypocenter.value(QStringLiteral("longitude"))).value_or(0.0);
    if (std::abs(lat) > 90.0 || std::abs(lon) > 180.0) {
        return {0.0, 0.0};
    }
    return {lat, lon};
}

// Depth in km; none when missing, not a number or negative (-1 is "unknown").
std::optional<double> valid_depth(const QJsonObject& hypocenter) {
    // A depth of 0 is kept; only values below zero are dropped.
    const std::optional<double> d = lenient_number(hypocenter.value(QStringLiteral("depth")));
    if (!d || *d < 0.0) {
        return std::nullopt;
    }
    return d;
}

// The code member of an item permits the adapter of `expected` when it is absent (or null)
// or names that code.
bool code_permits(const QJsonObject& item, int expected) {
    // An absent or null code permits any adapter. A present code that p2pquake_code cannot read
    // gives an empty optional, which never equals expected, so that item is rejected.
    const QJsonValue v = item.value(QStringLiteral("code"));
    if (v.isUndefined() || v.isNull()) {
        return true;
    }
    return p2pquake_code(v) == expected;
}

// Four decimals keep fallback ids for the same position stable across repeated reports.
QString fixed4(double v) {
    return values::fixed(v, 4);
}

// The highest grade among all areas ("MajorWarning", "Warning", "Watch"), or empty: it sets
// the bulletin's colour, whichever area happens to come first.
QString highest_tsunami_grade(const QJsonArray& areas) {
    // The list runs from lowest to highest, so a grade's index is its rank. An unknown grade gives
    // indexOf -1 and never raises best. For example, Watch then MajorWarning gives indexes 0 and
    // 2, so the result is "MajorWarning".
    static const QStringList ranked = {QStringLiteral("Watch"), QStringLiteral("Warning"),
                                       QStringLiteral("MajorWarning")};
    qsizetype best = -1;
    for (const QJsonValue& v : areas) {
        const QString grade = values::text(v.toObject().value(QStringLiteral("grade"))).trimmed();
        best = std::max(best, ranked.indexOf(grade));
    }
    // An empty array, or one with only unknown grades, leaves best at -1 and returns an empty
    // string.
    return best < 0 ? QString() : ranked.at(best);
}

// Never returns null, so callers can dereference the result without a check.
std::shared_ptr<const ConfigData> config_or_default() {
    if (std::shared_ptr<const ConfigData> cfg = current_config()) {
        return cfg;
    }
    return std::make_shared<const ConfigData>();
}

}  // namespace

// Accepts a JSON number or numeric text; bool, null, arrays and objects give nothing. A fractional
// value such as 551.5, or anything beyond ±1e6, is rejected, which keeps the int cast in range.
std::optional<int> p2pquake_code(const QJsonValue& value) {
    std::optional<double> d;
    if (value.isDouble()) {
        d = value.toDouble();
    } else if (value.isString()) {
        d = lenient_number(value);
    }
    if (!d || !values::is_whole(*d) || std::abs(*d) > 1e6) {
        return std::nullopt;
    }
    return static_cast<int>(*d);
}

bool p2pquake_code_enabled(const ConfigData& config, int code) {
    QString name;
    bool fallback = false;
    // Unknown codes are always disabled. When config has no flag for a code, earthquake reports
    // default to off, while tsunami and early warnings default to on.
    switch (code) {
        case P2PQUAKE_CODE_EARTHQUAKE:
            name = QStringLiteral("p2pquake_parse_551");
            fallback = false;
            break;
        case P2PQUAKE_CODE_TSUNAMI:
            name = QStringLiteral("p2pquake_parse_552");
            fallback = true;
            break;
        case P2PQUAKE_CODE_EEW:
            name = QStringLiteral("p2pquake_parse_556");
            fallback = true;
            break;
        default:
            return false;
    }
    const MessageConfig& mc = config.message_config;
    // A flag present in the message config overrides the per-code default, in either direction.
    return mc.has_parse_flag(name) ? mc.parse_flag(name) : fallback;
}

// ---------------------------------------------------------------- 551

P2PQuakeAdapter::P2PQuakeAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)) {}

// Returns nothing to skip an item. Exceptions thrown here are caught and logged by
// _parse_single_item.
std::optional<EventRecord> P2PQuakeAdapter::build(const QJsonObject& item) const {
    if (!code_permits(item, P2PQUAKE_CODE_EARTHQUAKE)) {
        return std::nullopt;
    }
    const QJsonObject earthquake = object_at(item, QStringLiteral("earthquake"));
    const QJsonObject hypocenter = object_at(earthquake, QStringLiteral("hypocenter"));

    // No magnitude, no bulletin: -1 is the service's "not yet known".
    const std::optional<double> magnitude =
        lenient_number(hypocenter.value(QStringLiteral("magnitude")));
    // A magnitude of 0 is kept; a missing or non-numeric magnitude also skips the item.
    if (!magnitude || *magnitude < 0.0) {
        return std::nullopt;
    }

    const auto [latitude, longitude] = coordinates(hypocenter);
    const QJsonValue name = hypocenter.value(QStringLiteral("name"));
    // Only an absent or null name gets kUnknownPlace; a name that is present is used as its
    // trimmed text, even when that text is empty.
    const QString place =
        (name.isUndefined() || name.isNull()) ? kUnknownPlace : values::text(name).trimmed();
    // The untouched time text is kept for the fallback id, so the id does not depend on whether
    // the time could be converted.
    const QString eq_time_raw = values::text(earthquake.value(QStringLiteral("time")));

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("source_type"), QStringLiteral("p2pquake"));
    r.set(QStringLiteral("magnitude"), *magnitude);
    r.set(QStringLiteral("latitude"), latitude);
    r.set(QStringLiteral("longitude"), longitude);
    // When the depth is unknown the depth key is left unset rather than written as zero.
    if (const std::optional<double> depth = valid_depth(hypocenter)) {
        r.set(QStringLiteral("depth"), *depth);
    }
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), p2p_time(earthquake.value(QStringLiteral("time"))));

    QString event_id = values::text(item.value(QStringLiteral("id"))).trimmed();
    // With no id, the same quake reported twice builds the same key from its place, raw time and
    // four-decimal coordinates, so the two reports share one event_id.
    if (event_id.isEmpty()) {
        event_id = QStringLiteral("p2pquake:%1:%2:%3:%4")
                       .arg(place, eq_time_raw, fixed4(latitude), fixed4(longitude));
    }
    r.set(QStringLiteral("event_id"), event_id);
    r.set(QStringLiteral("organization"), get_organization_name());

    const std::optional<double> max_scale =
        lenient_number(earthquake.value(QStringLiteral("maxScale")));
    // Negative or very large maxScale values are dropped. The cast truncates, so 45.7 becomes 45.
    if (max_scale && *max_scale >= 0.0 && *max_scale < 1e6) {
        const int scale = static_cast<int>(*max_scale);
        r.set(QStringLiteral("max_scale"), scale);
        const QString shindo = p2pquake_scale_to_shindo_text(QJsonValue(scale));
        // Intensity text is set only when the scale maps to a known text, and it is written under
        // both key spellings.
        if (!shindo.isEmpty()) {
            r.set(QStringLiteral("epiIntensity"), shindo);
            r.set(QStringLiteral("epi_intensity"), shindo);
        }
    }

    const QJsonValue issue_time =
        object_at(item, QStringLiteral("issue")).value(QStringLiteral("time"));
    // A blank issue time leaves issue_time unset instead of writing an empty string.
    if (!values::is_blank(issue_time)) {
        r.set(QStringLiteral("issue_time"), p2p_time(issue_time));
    }
    const QJsonArray points = item.value(QStringLiteral("points")).toArray();
    // A non-array points member also reads as empty, so points is set only for a non-empty list.
    if (!points.isEmpty()) {
        r.set(QStringLiteral("points"), points);
    }
    r.set(QStringLiteral("raw_data"), item);
    return r;
}

// Logs at error level, unlike the debug-level skips of the other two adapters. The WebSocket and
// backfill paths also call this method for single items.
std::optional<EventRecord> P2PQuakeAdapter::_parse_single_item(const QJsonObject& item) {
    try {
        return build(item);
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("%1 解析单个事件时出错: %2").arg(kEarthquakeLog, what(e)));
        return std::nullopt;
    }
}

std::optional<EventRecord> P2PQuakeAdapter::parse(const QJsonValue& raw) {
    try {
        QString error;
        const std::optional<QJsonValue> data = decode_if_text(raw, &error);
        if (!data) {
            get_logger().debug(QStringLiteral("%1 JSON 解码失败: %2").arg(kEarthquakeLog, error));
            return std::nullopt;
        }
        // A single object is parsed directly. In an array, items that are not objects are skipped
        // and the first item that builds is returned.
        if (data->isObject()) {
            return _parse_single_item(data->toObject());
        }
        // Anything other than an object or an array, such as a number or null, is logged as a
        // format warning.
        if (!data->isArray()) {
            get_logger().warning(QStringLiteral("%1 数据格式错误，期望数组，得到: %2")
                                     .arg(kEarthquakeLog, json_type_name(*data)));
            return std::nullopt;
        }
        for (const QJsonValue& item : data->toArray()) {
            if (!item.isObject()) {
                continue;
            }
            if (std::optional<EventRecord> r = _parse_single_item(item.toObject())) {
                return r;
            }
        }
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("%1 解析数据时出错: %2").arg(kEarthquakeLog, what(e)));
    }
    return std::nullopt;
}

// Unlike parse, this requires an array; a single object is rejected with the format warning.
QList<EventRecord> P2PQuakeAdapter::parse_all(const QJsonValue& raw) {
    QList<EventRecord> out;
    try {
        QString error;
        const std::optional<QJsonValue> data = decode_if_text(raw, &error);
        if (!data) {
            get_logger().debug(QStringLiteral("%1 JSON 解码失败: %2").arg(kEarthquakeLog, error));
            return out;
        }
        if (!data->isArray()) {
            get_logger().warning(QStringLiteral("%1 数据格式错误，期望数组，得到: %2")
                                     .arg(kEarthquakeLog, json_type_name(*data)));
            return out;
        }
        for (const QJsonValue& item : data->toArray()) {
            if (!item.isObject()) {
                continue;
            }
            // Items that fail to build are dropped and the scan goes on, so one bad item does not
            // lose the rest.
            if (std::optional<EventRecord> r = _parse_single_item(item.toObject())) {
                out.append(std::move(*r));
            }
        }
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("%1 解析数据时出错: %2").arg(kEarthquakeLog, what(e)));
    }
    return out;
}

// ---------------------------------------------------------------- 552

P2PQuakeTsunamiAdapter::P2PQuakeTsunamiAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)) {}

// Builds "<grade> 预计浪高约<height>。<regions>". For example, a first area with grade Warning,
// maxHeight value "1", name A and immediate true, followed by an area named B with no arrival
// time, gives "警报 预计浪高约1m。A(立即)、B".
QString P2PQuakeTsunamiAdapter::tsunami_summary(const QJsonObject& item) {
    const QString issue_type =
        values::text(object_at(item, QStringLiteral("issue")).value(QStringLiteral("type")))
            .trimmed();
    // The issue type, or a fixed label when that is blank, is used when there are no areas or when
    // nothing else could be built.
    const QString fallback = issue_type.isEmpty() ? QStringLiteral("海啸情报") : issue_type;
    const QJsonArray areas = item.value(QStringLiteral("areas")).toArray();
    if (areas.isEmpty()) {
        return fallback;
    }

    // The first grade and the first height; the scan ends at the first area with a height.
    QString grade_text;
    QString height;
    for (const QJsonValue& v : areas) {
        if (!v.isObject()) {
            continue;
        }
        const QJsonObject area = v.toObject();
        // An area with a blank grade leaves grade_text empty, so the next area is tried. Grades
        // outside the three known ones are shown as given.
        if (grade_text.isEmpty()) {
            const QString grade = values::text(area.value(QStringLiteral("grade"))).trimmed();
            if (grade == QLatin1String("Watch")) {
                grade_text = QStringLiteral("注意报");
            } else if (grade == QLatin1String("Warning")) {
                grade_text = QStringLiteral("警报");
            } else if (grade == QLatin1String("MajorWarning")) {
                grade_text = QStringLiteral("大津波警报");
            } else {
                grade_text = grade;
            }
        }
        const QJsonObject max_height = object_at(area, QStringLiteral("maxHeight"));
        const QString description =
            values::text(max_height.value(QStringLiteral("description"))).trimmed();
        const QString value = values::text(max_height.value(QStringLiteral("value"))).trimmed();
        if (!description.isEmpty() || !value.isEmpty()) {
            // The description is preferred; a bare value gets "m" appended.
            height = description.isEmpty() ? value + QStringLiteral("m") : description;
            break;
        }
    }

    QStringList regions;
    // Only the first six entries are read, counting non-objects and nameless areas, so fewer than
    // six names may appear.
    for (qsizetype i = 0; i < std::min<qsizetype>(areas.size(), 6); ++i) {
        const QJsonValue v = areas.at(i);
        if (!v.isObject()) {
            continue;
        }
        const QJsonObject area = v.toObject();
        QString name = values::text(area.value(QStringLiteral("name"))).trimmed();
        if (name.isEmpty()) {
            name = values::text(area.value(QStringLiteral("name_en"))).trimmed();
        }
        if (name.isEmpty()) {
            continue;
        }
        QString arrival;
        if (lenient_flag(area.value(QStringLiteral("immediate")))) {
            arrival = QStringLiteral("立即");
        } else {
            const QString raw_time = values::text(object_at(area, QStringLiteral("firstHeight"))
                                                      .value(QStringLiteral("arrivalTime")))
                                         .trimmed();
            if (!raw_time.isEmpty()) {
                const QString converted = p2p_time(QJsonValue(raw_time));
                const qsizetype space = converted.indexOf(QLatin1Char(' '));
                // When the converted text has a space, the five characters after it are taken,
                // which is the HH:MM of a date-time text.
                if (space >= 0) {
                    arrival = converted.mid(space + 1, 5);
                } else if (raw_time.size() < 8) {
                    arrival = raw_time;
                } else {
                    // HH:MM of a text ending in HH:MM:SS.
                    arrival = raw_time.mid(raw_time.size() - 8, 5);
                }
            }
        }
        regions << (arrival.isEmpty() ? name : QStringLiteral("%1(%2)").arg(name, arrival));
    }

    QString text;
    if (!grade_text.isEmpty()) {
        text += grade_text + QLatin1Char(' ');
    }
    if (!height.isEmpty()) {
        text += QStringLiteral("预计浪高约%1。").arg(height);
    }
    text += regions.join(QStringLiteral("、"));
    // Trimming removes the trailing space that a grade with no height and no regions would leave.
    text = text.trimmed();
    return text.isEmpty() ? fallback : text;
}

std::optional<EventRecord> P2PQuakeTsunamiAdapter::build(const QJsonObject& item) const {
    if (!code_permits(item, P2PQUAKE_CODE_TSUNAMI)) {
        return std::nullopt;
    }
    // A lifted forecast is not announced.
    if (lenient_flag(item.value(QStringLiteral("cancelled")))) {
        return std::nullopt;
    }
    // An item with neither areas nor issue has nothing to summarise and is skipped.
    if (!item.contains(QStringLiteral("areas")) && !item.contains(QStringLiteral("issue"))) {
        return std::nullopt;
    }
    // Uses the issue time, or the item's own time when the issue time is blank.
    QJsonValue time = object_at(item, QStringLiteral("issue")).value(QStringLiteral("time"));
    if (values::is_blank(time)) {
        time = item.value(QStringLiteral("time"));
    }

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("source_type"), QStringLiteral("p2pquake_tsunami"));
    r.set(QStringLiteral("is_tsunami"), true);
    r.set(QStringLiteral("place_name"), tsunami_summary(item));
    r.set(QStringLiteral("shock_time"), p2p_time(time));
    // Tsunami items carry no hypocenter here, so magnitude, depth and coordinates are written as
    // zeros.
    r.set(QStringLiteral("magnitude"), 0.0);
    r.set(QStringLiteral("depth"), 0.0);
    r.set(QStringLiteral("latitude"), 0.0);
    r.set(QStringLiteral("longitude"), 0.0);
    // No fallback id is built, so an item without an id gets an empty event_id.
    r.set(QStringLiteral("event_id"), values::text(item.value(QStringLiteral("id"))).trimmed());
    r.set(QStringLiteral("organization"), get_organization_name());
    // This is the highest grade over all areas, which can differ from the first-area grade shown
    // in place_name.
    const QString grade = highest_tsunami_grade(item.value(QStringLiteral("areas")).toArray());
    if (!grade.isEmpty()) {
        r.set(QStringLiteral("tsunami_level_raw"), grade);
    }
    r.set(QStringLiteral("raw_data"), item);
    return r;
}

std::optional<EventRecord> P2PQuakeTsunamiAdapter::parse_single_item(const QJsonObject& item) {
    // Failures log at debug level under the tsunami tag and yield nothing.
    return skip_on_error(kTsunamiTag, [&] { return build(item); });
}

std::optional<EventRecord> P2PQuakeTsunamiAdapter::parse(const QJsonValue& raw) {
    // Every object in a list is accepted here; the code check happens inside build through
    // code_permits.
    return parse_first_item(
        raw, kTsunamiTag, [](const QJsonValue& item) { return item.isObject(); },
        [this](const QJsonObject& item) { return parse_single_item(item); });
}

// ---------------------------------------------------------------- 556

P2PQuakeEEWAdapter::P2PQuakeEEWAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)) {}

// Reads at most the first twelve entries, using name or else pref, with an intensity suffix only
// when scaleTo maps to a text, for example "A(震度X)、B".
QString P2PQuakeEEWAdapter::warning_area_summary(const QJsonArray& areas) {
    QStringList parts;
    for (qsizetype i = 0; i < std::min<qsizetype>(areas.size(), 12); ++i) {
        const QJsonValue v = areas.at(i);
        if (!v.isObject()) {
            continue;
        }
        const QJsonObject area = v.toObject();
        QString name = values::text(area.value(QStringLiteral("name"))).trimmed();
        if (name.isEmpty()) {
            name = values::text(area.value(QStringLiteral("pref"))).trimmed();
        }
        if (name.isEmpty()) {
            continue;
        }
        const QString shindo = p2pquake_scale_to_shindo_text(area.value(QStringLiteral("scaleTo")));
        parts << (shindo.isEmpty() ? name : QStringLiteral("%1(震度%2)").arg(name, shindo));
    }
    return parts.join(QStringLiteral("、"));
}

std::optional<EventRecord> P2PQuakeEEWAdapter::build(const QJsonObject& item) const {
    if (!code_permits(item, P2PQUAKE_CODE_EEW)) {
        return std::nullopt;
    }
    const QJsonObject issue = object_at(item, QStringLiteral("issue"));
    const QString issue_event_id = values::text(issue.value(QStringLiteral("eventId"))).trimmed();
    const QString item_id = values::text(item.value(QStringLiteral("id"))).trimmed();

    // A withdrawal becomes a minimal record with cancel set and zeroed position. Its id comes from
    // issue.eventId, or else the item id.
    if (lenient_flag(item.value(QStringLiteral("cancelled")))) {
        // A withdrawal must name what it withdraws.
        const QString event_id = issue_event_id.isEmpty() ? item_id : issue_event_id;
        if (event_id.isEmpty()) {
            return std::nullopt;
        }
        EventRecord r;
        r.set(QStringLiteral("type"), QStringLiteral("warning"));
        r.set(QStringLiteral("source_type"), QStringLiteral("p2pquake_eew"));
        r.set(QStringLiteral("cancel"), true);
        r.set(QStringLiteral("place_name"), QStringLiteral("紧急地震速报取消"));
        // A withdrawal takes its time from issue.time only, with no fallback to the item's own
        // time.
        r.set(QStringLiteral("shock_time"), p2p_time(issue.value(QStringLiteral("time"))));
        r.set(QStringLiteral("magnitude"), 0.0);
        r.set(QStringLiteral("depth"), 0.0);
        r.set(QStringLiteral("latitude"), 0.0);
        r.set(QStringLiteral("longitude"), 0.0);
        r.set(QStringLiteral("organization"), get_organization_name());
        r.set(QStringLiteral("event_id"), event_id);
        r.set(QStringLiteral("raw_data"), item);
        return r;
    }

    const QJsonObject earthquake = object_at(item, QStringLiteral("earthquake"));
    const QJsonObject hypocenter = object_at(earthquake, QStringLiteral("hypocenter"));

    // The place is hypocenter name, then reduceName, then the unknown-place text.
    QString place = values::text(hypocenter.value(QStringLiteral("name"))).trimmed();
    if (place.isEmpty()) {
        place = values::text(hypocenter.value(QStringLiteral("reduceName"))).trimmed();
    }
    if (place.isEmpty()) {
        place = kUnknownPlace;
    }
    // Unlike earthquake reports, a missing or negative magnitude does not skip the warning; it
    // becomes 0.
    double magnitude = lenient_number(hypocenter.value(QStringLiteral("magnitude"))).value_or(0.0);
    if (magnitude < 0.0) {
        magnitude = 0.0;
    }
    const auto [latitude, longitude] = coordinates(hypocenter);

    const QString origin_raw = values::text(earthquake.value(QStringLiteral("originTime")));
    // The time falls back from originTime to issue.time, then to the item's own time.
    QString shock_time = p2p_time(earthquake.value(QStringLiteral("originTime")));
    if (shock_time.isEmpty()) {
        QJsonValue issue_time = issue.value(QStringLiteral("time"));
        if (values::is_blank(issue_time)) {
            issue_time = item.value(QStringLiteral("time"));
        }
        shock_time = p2p_time(issue_time);
    }

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("warning"));
    r.set(QStringLiteral("source_type"), QStringLiteral("p2pquake_eew"));
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), latitude);
    r.set(QStringLiteral("longitude"), longitude);
    if (const std::optional<double> depth = valid_depth(hypocenter)) {
        r.set(QStringLiteral("depth"), *depth);
    }
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), get_organization_name());

    const std::optional<double> serial = lenient_number(issue.value(QStringLiteral("serial")));
    // The serial becomes updates only from 1 up to below 1e6, truncated to an int.
    if (serial && *serial >= 1.0 && *serial < 1e6) {
        r.set(QStringLiteral("updates"), static_cast<int>(*serial));
    }

    // Preferring issue.eventId means a later withdrawal with the same eventId gets the same
    // event_id as the warning it withdraws.
    QString event_id = issue_event_id.isEmpty() ? item_id : issue_event_id;
    if (event_id.isEmpty()) {
        event_id = QStringLiteral("p2pquake_eew:%1:%2").arg(place, origin_raw);
    }
    r.set(QStringLiteral("event_id"), event_id);

    // The strongest forecast grade over all areas. scaleTo 99 means "or more" and has no
    // grade of its own, so only codes with a grade text take part.
    const QJsonArray areas = item.value(QStringLiteral("areas")).toArray();
    std::optional<int> best;
    for (const QJsonValue& v : areas) {
        const QJsonObject area = v.toObject();
        // Both the upper and lower bounds of each area compete. For example, if codes 40 and 45
        // both have a text, best ends at 45.
        for (const QString& key : {QStringLiteral("scaleTo"), QStringLiteral("scaleFrom")}) {
            const QJsonValue code = area.value(key);
            if (p2pquake_scale_to_shindo_text(code).isEmpty()) {
                continue;
            }
            // Only codes that map to a text reach this line, so the value_or fallback applies only
            // if lenient_number reads the code differently from that mapping.
            const int c = static_cast<int>(std::trunc(lenient_number(code).value_or(0.0)));
            if (!best || c > *best) {
                best = c;
            }
        }
    }
    if (best) {
        const QString shindo = p2pquake_scale_to_shindo_text(QJsonValue(*best));
        r.set(QStringLiteral("epiIntensity"), shindo);
        r.set(QStringLiteral("epi_intensity"), shindo);
    }
    const QString summary = warning_area_summary(areas);
    if (!summary.isEmpty()) {
        r.set(QStringLiteral("warning_areas"), summary);
    }
    r.set(QStringLiteral("raw_data"), item);
    return r;
}

std::optional<EventRecord> P2PQuakeEEWAdapter::parse_single_item(const QJsonObject& item) {
    // Failures log at debug level under the early-warning tag and yield nothing.
    return skip_on_error(kEewTag, [&] { return build(item); });
}

std::optional<EventRecord> P2PQuakeEEWAdapter::parse(const QJsonValue& raw) {
    // In a list only items whose code is the number 556 are early warnings.
    return parse_first_item(
        raw, kEewTag,
        [](const QJsonValue& item) {
            // A code given as text never passes this list filter, and a non-object item reads as
            // an empty object with no code. For a lone object, build's code_permits decides
            // instead.
            const QJsonValue code = item.toObject().value(QStringLiteral("code"));
            return code.isDouble() && code.toDouble() == P2PQUAKE_CODE_EEW;
        },
        [this](const QJsonObject& item) { return parse_single_item(item); });
}

// ---------------------------------------------------------------- live connection

P2PQuakeWebSocketAdapter::P2PQuakeWebSocketAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), source_url),
      earthquake_(std::make_unique<P2PQuakeAdapter>(P2PQUAKE_SOURCE_NAME, source_url)),
      tsunami_(std::make_unique<P2PQuakeTsunamiAdapter>(P2PQUAKE_TSUNAMI_SOURCE_NAME, source_url)),
      eew_(std::make_unique<P2PQuakeEEWAdapter>(P2PQUAKE_EEW_SOURCE_NAME, source_url)) {}

P2PQuakeWebSocketAdapter::~P2PQuakeWebSocketAdapter() = default;

std::optional<EventRecord> P2PQuakeWebSocketAdapter::parse(const QJsonValue& raw) {
    try {
        QString error;
        const std::optional<QJsonValue> data = decode_if_text(raw, &error);
        if (!data) {
            get_logger().debug(QStringLiteral("[P2PQuake WSS] JSON 解析失败: %1").arg(error));
            return std::nullopt;
        }
        // Frames that are arrays or scalars are ignored without a log line.
        if (!data->isObject()) {
            return std::nullopt;
        }
        const QJsonObject item = data->toObject();
        // Frames with an unreadable code, or a code outside the three kinds, are dropped quietly.
        const std::optional<int> code = p2pquake_code(item.value(QStringLiteral("code")));
        if (!code || (*code != P2PQUAKE_CODE_EARTHQUAKE && *code != P2PQUAKE_CODE_TSUNAMI &&
                      *code != P2PQUAKE_CODE_EEW)) {
            return std::nullopt;
        }
        // The adapter's own config is used first, then the current config, then a default one.
        std::shared_ptr<const ConfigData> cfg = config();
        if (!cfg) {
            cfg = config_or_default();
        }
        if (!p2pquake_code_enabled(*cfg, *code)) {
            return std::nullopt;
        }
        switch (*code) {
            case P2PQUAKE_CODE_EARTHQUAKE: {
                std::optional<EventRecord> r = earthquake_->_parse_single_item(item);
                if (r) {
                    r->set(QStringLiteral("source_type"), QStringLiteral("p2pquake"));
                }
                return r;
            }
            case P2PQUAKE_CODE_TSUNAMI:
                return tsunami_->parse_single_item(item);
            // Only the early-warning code can reach default, because the check above rejects every
            // other code.
            default:
                return eew_->parse_single_item(item);
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("[P2PQuake WSS] 解析跳过: %1").arg(what(e)));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- backfill

QString p2pquake_backfill_start_log_text() {
    // Log text announcing the one HTTP fetch of all three kinds that is made before the WebSocket
    // starts.
    return QStringLiteral(
        "P2PQuake WSS 启动前，先通过 HTTP 拉取一次最新地震/海啸/EEW 情报（聚合 551/552/556）");
}

QString p2pquake_backfill_fetch_failed_log_text(const QString& error) {
    return QStringLiteral("[p2pquake] 启动前 HTTP 获取地震/海啸情报失败: %1").arg(error);
}

QString p2pquake_backfill_stage_failed_log_text(const QString& error) {
    return QStringLiteral("P2PQuake 启动前 HTTP 拉取阶段异常: %1").arg(error);
}

// Each history item is routed by its code to the adapter for that kind, and only when that code is
// enabled. Records are returned paired with their source name.
QList<SourcedRecord> p2pquake_backfill_records(const QJsonValue& body, const QString& history_url) {
    QList<SourcedRecord> out;
    try {
        // Nothing to show: ends quietly.
        if (body.isUndefined() || body.isNull() || (body.isArray() && body.toArray().isEmpty()) ||
            (body.isObject() && body.toObject().isEmpty()) ||
            (body.isString() && body.toString().isEmpty())) {
            return out;
        }
        if (!body.isArray()) {
            get_logger().error(
                QStringLiteral("[p2pquake] 启动前 HTTP 返回数据格式错误，期望 list，实际 %1")
                    .arg(json_type_name(body)));
            return out;
        }

        // The adapters are built for each call and carry history_url as their source URL, not the
        // live URL.
        P2PQuakeAdapter earthquake(P2PQUAKE_SOURCE_NAME, history_url);
        P2PQuakeTsunamiAdapter tsunami(P2PQUAKE_TSUNAMI_SOURCE_NAME, history_url);
        P2PQuakeEEWAdapter eew(P2PQUAKE_EEW_SOURCE_NAME, history_url);
        // The flags are read once, so every item in this batch sees the same config.
        const std::shared_ptr<const ConfigData> cfg = config_or_default();
        const bool on_551 = p2pquake_code_enabled(*cfg, P2PQUAKE_CODE_EARTHQUAKE);
        const bool on_552 = p2pquake_code_enabled(*cfg, P2PQUAKE_CODE_TSUNAMI);
        const bool on_556 = p2pquake_code_enabled(*cfg, P2PQUAKE_CODE_EEW);

        int eq_count = 0;
        int tsu_count = 0;
        int eew_count = 0;
        for (const QJsonValue& v : body.toArray()) {
            if (!v.isObject()) {
                continue;
            }
            const QJsonObject item = v.toObject();
            const std::optional<int> code = p2pquake_code(item.value(QStringLiteral("code")));
            // Items whose code cannot be read are skipped before any adapter runs.
            if (!code) {
                continue;
            }
            std::optional<EventRecord> r;
            QString source_name;
            // A code that is disabled, or that is none of the three, leaves r empty, so the item
            // is dropped and no count changes.
            if (*code == P2PQUAKE_CODE_EARTHQUAKE && on_551) {
                // _parse_single_item already catches std::exception, so this catch only guards
                // against throws that escape it.
                try {
                    r = earthquake._parse_single_item(item);
                } catch (const std::exception& e) {
                    get_logger().error(
                        QStringLiteral("[p2pquake] 启动前 HTTP 解析地震情报单条失败: %1")
                            .arg(what(e)));
                }
                source_name = P2PQUAKE_SOURCE_NAME;
                eq_count += r ? 1 : 0;
            } else if (*code == P2PQUAKE_CODE_TSUNAMI && on_552) {
                try {
                    r = tsunami.parse_single_item(item);
                } catch (const std::exception& e) {
                    get_logger().error(
                        QStringLiteral("[p2pquake_tsunami] 启动前 HTTP 解析海啸情报单条失败: %1")
                            .arg(what(e)));
                }
                source_name = P2PQUAKE_TSUNAMI_SOURCE_NAME;
                // Each count includes only items that built a record.
                tsu_count += r ? 1 : 0;
            } else if (*code == P2PQUAKE_CODE_EEW && on_556) {
                try {
                    r = eew.parse_single_item(item);
                } catch (const std::exception& e) {
                    get_logger().error(
                        QStringLiteral("[p2pquake_eew] 启动前 HTTP 解析 EEW 单条失败: %1")
                            .arg(what(e)));
                }
                source_name = P2PQUAKE_EEW_SOURCE_NAME;
                eew_count += r ? 1 : 0;
            }
            if (r) {
                // Replayed history is shown, never sounded.
                r->set(QStringLiteral("_suppress_tts"), true);
                out.append(SourcedRecord{source_name, std::move(*r)});
            }
        }
        get_logger().info(
            QStringLiteral("[p2pquake] 启动前 HTTP 推送 %1 条地震情报, %2 条海啸情报, "
                           "%3 条緊急地震速报；后续由 WSS 长连接接收实时更新")
                .arg(eq_count)
                .arg(tsu_count)
                .arg(eew_count));
    } catch (const std::exception& e) {
        get_logger().error(p2pquake_backfill_stage_failed_log_text(what(e)));
        // An exception in the stage discards every record collected so far, so the caller gets all
        // of them or none.
        out.clear();
    }
    return out;
}

QList<SourcedRecord> p2pquake_backfill_records_from_body(const QByteArray& body,
                                                         const QString& history_url) {
    // A body that is only whitespace returns nothing and logs nothing.
    if (body.trimmed().isEmpty()) {
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // A JSON parse failure is logged as a fetch failure, using the parser's message.
    if (error.error != QJsonParseError::NoError || doc.isNull()) {
        get_logger().error(p2pquake_backfill_fetch_failed_log_text(error.errorString()));
        return {};
    }
    // A document that is an object is passed on as an object, so a non-empty one is logged as a
    // format error and an empty one returns nothing quietly.
    return p2pquake_backfill_records(
        doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()), history_url);
}

}  // namespace lumaris
