/*
 * Reads loosely typed members out of bulletin JSON and builds derived values from them: event
 * identities, report numbers, a place from parenthesised text, moment-tensor depths, a tsunami
 * summary line and a logo address. The small readers (text, first_text, number, object, list)
 * return an empty value or a fallback for a member of the wrong type, and the builders further
 * down are made from them. The functions share no state beyond static compiled regular
 * expressions, and tsunami_logo_url reads the deployment's logo host on every call.
 */
#include "adapters/bulletin_fields.h"

#include "config/deployment.h"
#include "record/event_record.h"
#include "record/record_values.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <cmath>
#include <limits>

namespace lumaris::fields {

// Trimming means a member holding only white space reads as empty, so first_text treats it as
// missing.
QString text(const QJsonObject& o, QLatin1StringView key) {
    return values::text(o.value(key)).trimmed();
}

// Keys are tried in the order given. A member that is present but blank is skipped, so a later key
// can still supply the value.
QString first_text(const QJsonObject& o, std::initializer_list<QLatin1StringView> keys) {
    for (const QLatin1StringView key : keys) {
        const QString s = text(o, key);
        if (!s.isEmpty()) {
            return s;
        }
    }
    return {};
}

// Whether a value counts as numeric is left to lenient_number; anything it rejects gives
// `fallback`.
double number(const QJsonValue& v, double fallback) {
    return lenient_number(v).value_or(fallback);
}

// Numbers and booleans never count as empty, so a member holding 0 or false is present.
bool is_empty(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            return true;
        case QJsonValue::String:
            return v.toString().isEmpty();
        case QJsonValue::Array:
            return v.toArray().isEmpty();
        case QJsonValue::Object:
            return v.toObject().isEmpty();
        default:
            return false;
    }
}

// toObject on a member that is not an object gives an empty object, so callers need no type check.
QJsonObject object(const QJsonObject& o, QLatin1StringView key) {
    return o.value(key).toObject();
}

QJsonArray list(const QJsonObject& o, QLatin1StringView key) {
    return o.value(key).toArray();
}

// Example with no own id: code "X", place " P ", empty time, latitude 30.5 and longitude 104 give
// "X:P:30.5000,104.0000".
QString report_event_id(const QJsonObject& data, const QString& code, const QString& place,
                        const QString& display_time, double latitude, double longitude) {
    const QString own = first_text(
        data,
        {QLatin1StringView("eventId"), QLatin1StringView("uniEventId"), QLatin1StringView("id")});
    if (!own.isEmpty()) {
        return own;
    }
    QStringList parts;
    // Place and display time are trimmed before the emptiness test; code is taken as it is.
    for (const QString& p : {code, place.trimmed(), display_time.trimmed()}) {
        if (!p.isEmpty()) {
            parts << p;
        }
    }
    // A point at exactly 0,0 is read as no coordinates and adds no part.
    if (latitude != 0.0 || longitude != 0.0) {
        parts << QStringLiteral("%1,%2").arg(values::fixed(latitude, 4),
                                             values::fixed(longitude, 4));
    }
    return parts.isEmpty() ? code + QStringLiteral(":unknown") : parts.join(QLatin1Char(':'));
}

// A number is truncated toward zero (3.9 gives 3, -2.5 gives -2), and NaN, infinities and values
// outside the int range give 1. Text must read as a whole int after trimming: "3" gives 3, "3.0"
// gives 1. Zero and negative numbers are returned as they are.
int report_number(const QJsonObject& data) {
    const QJsonValue v = data.value(QLatin1StringView("updates"));
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        // abs(INT_MIN) is above INT_MAX, so the lowest int is refused along with everything beyond
        // the range.
        if (std::isfinite(d) && std::abs(d) <= std::numeric_limits<int>::max()) {
            return static_cast<int>(d);
        }
        return 1;
    }
    if (v.isString()) {
        bool ok = false;
        const int n = v.toString().trimmed().toInt(&ok);
        return ok ? n : 1;
    }
    return 1;
}

QString intensity_text(const QJsonValue& v) {
    return values::text(v).trimmed();
}

// Only the first pair of parentheses counts, either width and even mixed, and it must hold no
// parenthesis itself. Example: "南方 10 公里 (位於花蓮縣壽豐鄉)" gives "花蓮縣壽豐鄉"; "(位於)" leaves nothing inside,
// so the whole trimmed value is returned.
QString cwa_place(const QString& value) {
    static const QRegularExpression parenthesised(QStringLiteral("[(（]([^()（）]*)[)）]"));
    static const QRegularExpression white(QStringLiteral("\\s+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    const QString trimmed = value.trimmed();
    const QRegularExpressionMatch m = parenthesised.match(value);
    if (!m.hasMatch()) {
        return trimmed;
    }
    QString inner = m.captured(1);
    inner.remove(QStringLiteral("位於"));
    inner.replace(white, QStringLiteral(" "));
    inner = inner.trimmed();
    return inner.isEmpty() ? trimmed : inner;
}

// Example: "12.5km" gives 12.5 and "abc" gives 10. "1.2.3" matches the leading run but does not
// convert, so it also gives 10. Text starting with a sign never matches.
double moment_tensor_depth(const QJsonValue& v) {
    if (v.isString()) {
        static const QRegularExpression leading(QStringLiteral("^[0-9.]+"));
        const QRegularExpressionMatch m = leading.match(v.toString().trimmed());
        bool ok = false;
        const double d = m.hasMatch() ? m.captured(0).toDouble(&ok) : 0.0;
        return ok && std::isfinite(d) ? d : 10.0;
    }
    return number(v, 10.0);
}

// The height comes from the first forecast with a non-blank maxWaveHeight that is not the number
// 0; the text "0" still counts.
QString tsunami_summary(const QString& place, const QJsonArray& forecasts, const QString& level) {
    QString height;
    for (const QJsonValue& f : forecasts) {
        const QJsonValue h = f.toObject().value(QLatin1StringView("maxWaveHeight"));
        const QString t = values::text(h).trimmed();
        if (!t.isEmpty() && !(h.isDouble() && h.toDouble() == 0.0)) {
            height = t;
            break;
        }
    }
    if (!height.isEmpty()) {
        // The unit test is a substring search: any text containing "m" or "米" is kept as it is,
        // while a bare "50" becomes "50厘米".
        static const QStringList units = {QStringLiteral("厘米"), QStringLiteral("cm"),
                                          QStringLiteral("CM"),   QStringLiteral("米"),
                                          QStringLiteral("m"),    QStringLiteral("M")};
        bool has_unit = false;
        for (const QString& u : units) {
            has_unit = has_unit || height.contains(u);
        }
        if (!has_unit) {
            height += QStringLiteral("厘米");
        }
    }
    QStringList regions;
    int seen = 0;
    // seen counts every object entry, named or not, so at most eight objects are examined and
    // fewer than eight regions may be listed.
    for (const QJsonValue& f : forecasts) {
        if (!f.isObject()) {
            continue;
        }
        if (++seen > 8) {
            break;
        }
        const QJsonObject o = f.toObject();
        const QString name =
            first_text(o, {QLatin1StringView("province"), QLatin1StringView("forecastArea"),
                           QLatin1StringView("forecastPoint"), QLatin1StringView("warningLevel")});
        if (name.isEmpty()) {
            continue;
        }
        const QString eta = text(o, QLatin1StringView("estimatedArrivalTime"));
        regions << (eta.isEmpty() ? name : QStringLiteral("%1(%2)").arg(name, eta));
    }
    // Example: place "P", height "1m" and one region "A" with arrival "10:00" give
    // "P。预计浪高约1m。A(10:00)".
    QString line = place;
    if (!height.isEmpty() || !regions.isEmpty()) {
        if (!line.isEmpty()) {
            line += QStringLiteral("。");
        }
        if (!height.isEmpty()) {
            line += QStringLiteral("预计浪高约%1。").arg(height);
        }
        line += regions.join(QStringLiteral("、"));
    }
    line = line.trimmed();
    if (!line.isEmpty()) {
        return line;
    }
    if (!place.trimmed().isEmpty()) {
        return place.trimmed();
    }
    // With nothing else to show, the trimmed `level` is used, then the generic label.
    return level.trimmed().isEmpty() ? QStringLiteral("海啸信息") : level.trimmed();
}

QString tsunami_logo_url(const QString& logo, const QString& html_url) {
    const QString trimmed = logo.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    QUrl url(trimmed);
    // Text that QUrl rejects is returned trimmed and unchanged, with no resolving or re-encoding.
    if (!url.isValid()) {
        return trimmed;
    }
    QString address = trimmed;
    // A relative logo is resolved only against an http or https page address; otherwise it stays
    // relative.
    if (url.isRelative() && !html_url.trimmed().isEmpty()) {
        const QUrl base(html_url.trimmed());
        const QString scheme = base.scheme().toLower();
        if (base.isValid() &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
            url = base.resolved(url);
            address = url.toString(QUrl::FullyEncoded);
        }
    }
    // Only the URL's host is lowered before the comparison, so the configured host must be lower
    // case to match. An empty setting turns the rewrite off.
    const QString host = deployment().tsunami_logo_host;
    if (host.isEmpty() || url.host().toLower() != host) {
        return address;
    }
    // The centre's image host names logos in Chinese, sometimes half encoded: one clean
    // UTF-8 encoding of the path, and the host's https address.
    const QString decoded = QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8());
    QString out =
        url.scheme().toLower() == QLatin1String("http") ? QStringLiteral("https") : url.scheme();
    out += QStringLiteral("://") + url.authority(QUrl::FullyEncoded) +
           QString::fromLatin1(QUrl::toPercentEncoding(decoded, "/"));
    if (url.hasQuery()) {
        out += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    }
    if (url.hasFragment()) {
        out += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
    }
    return out;
}

}  // namespace lumaris::fields
