/*
 * Turns a user's own feed into event records. parse_all takes JSON text, an object or an array and
 * sends each object to parse_bulletin, which reads the bulletin from the `Data` member when that
 * is an object. Bulletins typed report, warning or weather are copied into the record layout one
 * field at a time; all others become warnings assembled from place, time, organization and id
 * fields that may appear under many names. The helpers in the anonymous namespace pick the first
 * usable field and build fallbacks such as a coordinate place or a made-up id, and origin_time
 * turns epoch numbers and date texts into display time. No state is kept between calls.
 */
#include "adapters/custom_adapter.h"

#include "base/logger.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace lumaris {

namespace {

// Order is priority: the first field whose text is non-empty after HTML tags are stripped becomes
// the place.
const QStringList kPlaceFields = {QStringLiteral("placeName"), QStringLiteral("place_name"),
                                  QStringLiteral("region"),    QStringLiteral("title"),
                                  QStringLiteral("headline"),  QStringLiteral("location")};
// Tried in order by origin_time; numbers are read as epochs, text as dates.
const QStringList kTimeFields = {QStringLiteral("originTime"), QStringLiteral("shockTime"),
                                 QStringLiteral("shock_time"), QStringLiteral("effective")};
// Candidate id fields for built_id, first non-blank wins.
const QStringList kIdFields = {QStringLiteral("event_id"), QStringLiteral("id"),
                               QStringLiteral("eventId"), QStringLiteral("eventID")};
// On the pass-through path each of these present in the bulletin is copied as its JSON value,
// overwriting what was set before.
const QStringList kCopiedFields = {QStringLiteral("title"),       QStringLiteral("headline"),
                                   QStringLiteral("description"), QStringLiteral("warning_type"),
                                   QStringLiteral("intensity"),   QStringLiteral("epiIntensity"),
                                   QStringLiteral("mmi"),         QStringLiteral("cancel"),
                                   QStringLiteral("final"),       QStringLiteral("is_tsunami")};

// Epoch values up to this are seconds, larger ones milliseconds (a feed sending seconds
// would otherwise land in 1970).
constexpr double kSecondsLimit = 1e10;

// Anything from "<" to the next ">" is removed, so "<b>Tokyo</b>" gives "Tokyo"; a "<" with no
// closing ">" stays.
QString strip_html(const QJsonValue& v) {
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString text = values::scalar_text(v);
    text.remove(tags);
    return text.trimmed();
}

// NaN and infinities from lenient_number give the fallback as well, so record numbers are always
// finite.
double number_or(const QJsonValue& v, double fallback = 0.0) {
    const std::optional<double> n = lenient_number(v);
    return n && std::isfinite(*n) ? *n : fallback;
}

// Example: latitude -33.456 and longitude 151.2 give "33.46°S, 151.20°E". A point at 0,0, or
// either coordinate missing or not finite, gives no place.
QString coordinate_place(const QJsonObject& o) {
    const std::optional<double> lat = lenient_number(o.value(QStringLiteral("latitude")));
    const std::optional<double> lon = lenient_number(o.value(QStringLiteral("longitude")));
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon) ||
        (*lat == 0.0 && *lon == 0.0)) {
        return {};
    }
    const QString ns = *lat >= 0 ? QStringLiteral("%1°N").arg(*lat, 0, 'f', 2)
                                 : QStringLiteral("%1°S").arg(std::abs(*lat), 0, 'f', 2);
    const QString ew = *lon >= 0 ? QStringLiteral("%1°E").arg(*lon, 0, 'f', 2)
                                 : QStringLiteral("%1°W").arg(std::abs(*lon), 0, 'f', 2);
    return ns + QStringLiteral(", ") + ew;
}

QString place_of(const QJsonObject& o) {
    for (const QString& field : kPlaceFields) {
        const QString text = strip_html(o.value(field));
        if (!text.isEmpty()) {
            return text;
        }
    }
    return coordinate_place(o);
}

// Example: 1.7e9 is at most 1e10, so it is taken as seconds and multiplied by 1000; 1.7e12 is
// taken as milliseconds. Negative values give empty text.
QString epoch_to_display(double v) {
    if (!std::isfinite(v) || v < 0) {
        return {};
    }
    return ms_timestamp_utc_to_display(v <= kSecondsLimit ? v * 1000.0 : v);
}

// The first field holding a number in [1, 2e9) wins, truncated to int. A 0 or negative value moves
// on to the next field instead of ending the search.
std::optional<int> report_number(const QJsonObject& o) {
    for (const QString& field :
         {QStringLiteral("updates"), QStringLiteral("reportNum"), QStringLiteral("revisionId")}) {
        const std::optional<double> n = lenient_number(o.value(field));
        if (n && std::isfinite(*n) && *n >= 1 && *n < 2e9) {
            return static_cast<int>(*n);
        }
    }
    return std::nullopt;
}

// Order: the organization member, then the name fields of a `source` object, then `source` or
// `sourceName` as plain text, and finally the label "自定义".
QString organization_of(const QJsonObject& o) {
    const QString org = strip_html(o.value(QStringLiteral("organization")));
    if (!org.isEmpty()) {
        return org;
    }
    const QJsonValue source = o.value(QStringLiteral("source"));
    if (source.isObject()) {
        const QJsonObject so = source.toObject();
        for (const QString& field :
             {QStringLiteral("name"), QStringLiteral("sourceName"), QStringLiteral("title")}) {
            const QString text = values::scalar_text(so.value(field)).trimmed();
            if (!text.isEmpty()) {
                return text;
            }
        }
    }
    for (const QString& field : {QStringLiteral("source"), QStringLiteral("sourceName")}) {
        const QString text = values::scalar_text(o.value(field)).trimmed();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return QStringLiteral("自定义");
}

// Example: a raw id "abc123" is returned as it is. "EE_1234" with a known time is replaced by
// "custom:{place}:{time}". A raw id shorter than four characters is replaced only when both place
// and time are known; otherwise the raw id (possibly empty) is returned.
QString built_id(const QJsonObject& o, const QString& place, const QString& time) {
    QString raw;
    for (const QString& field : kIdFields) {
        raw = strip_html(o.value(field));
        if (!raw.isEmpty()) {
            break;
        }
    }
    // made is built whether or not place is empty, so the EE_ case can return "custom::{time}".
    const QString made = QStringLiteral("custom:%1:%2").arg(place, time);
    if (!raw.contains(QLatin1Char('<')) && raw.size() >= 4) {
        if (!raw.startsWith(QLatin1String("EE_"), Qt::CaseInsensitive)) {
            return raw;
        }
        if (!time.isEmpty()) {
            return made;
        }
    }
    if (!place.isEmpty() && !time.isEmpty()) {
        return made;
    }
    return raw;
}

// Numbers, booleans, 0 and false count as present; only missing, null and empty text do not.
bool present(const QJsonValue& v) {
    return !v.isUndefined() && !v.isNull() && !(v.isString() && v.toString().isEmpty());
}

}  // namespace

// Month, day and hour of one digit get a leading zero; minutes and seconds must already have two.
// Date parts may be separated by ".", "/" or "-", and the time follows after spaces, "T" or "-".
// Text before and after the match is dropped.
QString CustomAdapter::normalize_time_text(const QString& text) {
    static const QRegularExpression re(QStringLiteral(
        "(\\d{4})[./-](\\d{1,2})[./-](\\d{1,2})[-\\sT]+(\\d{1,2}):(\\d{2}):(\\d{2})"));
    const QString stripped = strip_html(text);
    const QRegularExpressionMatch m = re.match(stripped);
    if (!m.hasMatch()) {
        return stripped;
    }
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(m.captured(1), m.captured(2).rightJustified(2, QLatin1Char('0')),
             m.captured(3).rightJustified(2, QLatin1Char('0')),
             m.captured(4).rightJustified(2, QLatin1Char('0')), m.captured(5), m.captured(6));
}

// Fields are tried in kTimeFields order. A number or an all-digit text that gives no display time
// moves on to the next field, but the first non-empty other text ends the search even when neither
// conversion understands it. Without any of these fields, an id that embeds a date and time is
// used, then reportTime read as China Standard Time.
QString CustomAdapter::origin_time(const QJsonObject& o) {
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    static const QRegularExpression date_time(
        QStringLiteral("\\d{4}[./-]\\d{1,2}[./-]\\d{1,2}[-\\sT]+\\d{1,2}:\\d{2}:\\d{2}"));
    for (const QString& field : kTimeFields) {
        const QJsonValue v = o.value(field);
        if (v.isUndefined() || v.isNull()) {
            continue;
        }
        if (v.isDouble()) {
            const QString out = epoch_to_display(v.toDouble());
            if (!out.isEmpty()) {
                return out;
            }
            continue;
        }
        const QString text = values::scalar_text(v).trimmed();
        if (text.isEmpty()) {
            continue;
        }
        // Only plain digits count as an epoch; "1.7e9" or a value with a decimal point goes
        // through date parsing.
        if (digits.match(text).hasMatch()) {
            bool ok = false;
            const double n = text.toDouble(&ok);
            const QString out = ok ? epoch_to_display(n) : QString();
            if (!out.isEmpty()) {
                return out;
            }
            continue;
        }
        // The flexible parser is tried first; China Standard Time is the fallback reading.
        const QString normalized = normalize_time_text(text);
        QString out = flexible_time_to_display(normalized);
        if (out.isEmpty()) {
            out = cst_to_display(normalized);
        }
        return out;
    }
    const QString id = strip_html(o.value(QStringLiteral("id")));
    if (date_time.match(id).hasMatch()) {
        return cst_to_display(normalize_time_text(id));
    }
    const QString report_time = strip_html(o.value(QStringLiteral("reportTime")));
    if (!report_time.isEmpty()) {
        return cst_to_display(report_time);
    }
    return {};
}

// Invalid JSON text gives an empty list, and array items that are not objects are skipped. An
// exception drops the records already collected as well, so a failing feed gives no records at
// all.
QList<EventRecord> CustomAdapter::parse_all(const QJsonValue& raw) {
    QList<EventRecord> out;
    try {
        if (raw.isString()) {
            const QJsonDocument doc = QJsonDocument::fromJson(raw.toString().toUtf8());
            if (doc.isObject()) {
                return parse_all(doc.object());
            }
            if (doc.isArray()) {
                return parse_all(doc.array());
            }
            return out;
        }
        if (raw.isArray()) {
            for (const QJsonValue& item : raw.toArray()) {
                if (!item.isObject()) {
                    continue;
                }
                if (std::optional<EventRecord> r = parse_bulletin(item.toObject())) {
                    out << *r;
                }
            }
        } else if (raw.isObject()) {
            if (std::optional<EventRecord> r = parse_bulletin(raw.toObject())) {
                out << *r;
            }
        }
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("%1 解析失败: %2").arg(log_prefix(), QString::fromUtf8(e.what())));
        out.clear();
    }
    return out;
}

// Only the first record of parse_all is returned; any further bulletins in an array are lost here.
std::optional<EventRecord> CustomAdapter::parse(const QJsonValue& raw) {
    const QList<EventRecord> all = parse_all(raw);
    if (all.isEmpty()) {
        return std::nullopt;
    }
    return all.first();
}

std::optional<EventRecord> CustomAdapter::parse_bulletin(const QJsonObject& object) {
    const QJsonValue data = object.value(QStringLiteral("Data"));
    // Fields are read from `Data` when it is an object, but raw_data below keeps the whole outer
    // object.
    const QJsonObject b = data.isObject() ? data.toObject() : object;
    const QJsonObject raw_data = object;

    const QString kind = values::scalar_text(b.value(QStringLiteral("type"))).trimmed().toLower();
    const bool pass_through = kind == QLatin1String("report") || kind == QLatin1String("warning") ||
                              kind == QLatin1String("weather");
    QString place = place_of(b);
    const QString origin = origin_time(b);
    const QString org = organization_of(b);
    const std::optional<int> updates = report_number(b);

    // Pass-through needs a place. A weather bulletin always gets one from title, headline or
    // "气象预警"; a report or warning without a place falls to the warning path below, which then
    // returns nothing.
    if (pass_through) {
        if (place.isEmpty() && kind == QLatin1String("weather")) {
            place = strip_html(b.value(QStringLiteral("title")));
            if (place.isEmpty()) {
                place = strip_html(b.value(QStringLiteral("headline")));
            }
            if (place.isEmpty()) {
                place = QStringLiteral("气象预警");
            }
        }
        if (!place.isEmpty()) {
            // A shock_time member is used verbatim, untrimmed and unconverted; only when it is
            // missing does the converted origin time fill in.
            const QString given = values::scalar_text(b.value(QStringLiteral("shock_time")));
            const QString shock = given.isEmpty() ? origin : given;
            EventRecord r;
            r.set(QStringLiteral("type"), kind);
            r.set(QStringLiteral("place_name"), place);
            r.set(QStringLiteral("magnitude"), number_or(b.value(QStringLiteral("magnitude"))));
            r.set(QStringLiteral("latitude"), number_or(b.value(QStringLiteral("latitude"))));
            r.set(QStringLiteral("longitude"), number_or(b.value(QStringLiteral("longitude"))));
            r.set(QStringLiteral("depth"), number_or(b.value(QStringLiteral("depth"))));
            r.set(QStringLiteral("shock_time"), shock);
            r.set(QStringLiteral("organization"), org);
            const QString st =
                values::scalar_text(b.value(QStringLiteral("source_type"))).trimmed();
            r.set(QStringLiteral("source_type"), st.isEmpty() ? QStringLiteral("custom") : st);
            r.set(QStringLiteral("raw_data"), raw_data);
            if (updates) {
                r.set(QStringLiteral("updates"), *updates);
            }
            const QString own_id =
                values::scalar_text(b.value(QStringLiteral("event_id"))).trimmed();
            // An event_id member wins outright here; built_id is used only without one.
            const QString id = own_id.isEmpty() ? built_id(b, place, shock) : own_id;
            if (!id.isEmpty()) {
                r.set(QStringLiteral("event_id"), id);
            }
            for (const QString& field : kCopiedFields) {
                if (present(b.value(field))) {
                    r.set(field, b.value(field));
                }
            }
            // The copy loop above set title and description as raw values; for weather they are
            // set again as trimmed text, and the title falls back to the place.
            if (kind == QLatin1String("weather")) {
                QString title = values::scalar_text(b.value(QStringLiteral("title"))).trimmed();
                if (title.isEmpty()) {
                    title = values::scalar_text(b.value(QStringLiteral("headline"))).trimmed();
                }
                r.set(QStringLiteral("title"), title.isEmpty() ? place : title);
                r.set(QStringLiteral("description"),
                      values::scalar_text(b.value(QStringLiteral("description"))).trimmed());
            }
            return r;
        }
    }

    if (place.isEmpty()) {
        return std::nullopt;
    }
    // Without a given source_type, an organization naming globalquake in any case, or containing
    // "地震预警", marks the bulletin as globalquake.
    QString st = values::scalar_text(b.value(QStringLiteral("source_type"))).trimmed();
    if (st.isEmpty()) {
        st = org.contains(QLatin1String("globalquake"), Qt::CaseInsensitive) ||
                     org.contains(QStringLiteral("地震预警"))
                 ? QStringLiteral("globalquake")
                 : QStringLiteral("custom");
    }
    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("warning"));
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("magnitude"), number_or(b.value(QStringLiteral("magnitude"))));
    r.set(QStringLiteral("latitude"), number_or(b.value(QStringLiteral("latitude"))));
    r.set(QStringLiteral("longitude"), number_or(b.value(QStringLiteral("longitude"))));
    r.set(QStringLiteral("depth"), number_or(b.value(QStringLiteral("depth"))));
    r.set(QStringLiteral("shock_time"), origin);
    r.set(QStringLiteral("organization"), org);
    r.set(QStringLiteral("source_type"), st);
    // Unlike the pass-through path, updates is always set here, as null when no report number was
    // found.
    r.set(QStringLiteral("updates"), updates ? QJsonValue(*updates) : QJsonValue());
    r.set(QStringLiteral("raw_data"), raw_data);
    const QString id = built_id(b, place, origin);
    if (!id.isEmpty()) {
        r.set(QStringLiteral("event_id"), id);
    }
    // Only the first non-empty of the three fields is used. Numeric text goes to epiIntensity as a
    // number ("5.5" gives 5.5), any other text to intensity ("5弱" stays "5弱").
    for (const QString& field :
         {QStringLiteral("intensity"), QStringLiteral("epiIntensity"), QStringLiteral("mmi")}) {
        const QJsonValue v = b.value(field);
        const QString text = values::scalar_text(v).trimmed();
        if (text.isEmpty()) {
            continue;
        }
        bool ok = false;
        const double n = text.toDouble(&ok);
        if (ok && std::isfinite(n)) {
            r.set(QStringLiteral("epiIntensity"), n);
        } else {
            r.set(QStringLiteral("intensity"), text);
        }
        break;
    }
    return r;
}

}  // namespace lumaris
