/*
 * Implements EventRecord's typed readers over the stored JSON object, together with the
 * lenient_number and lenient_flag helpers they rely on. Every reader goes through object_.value,
 * so a missing key behaves like a null value. The number and flag readers delegate to the shared
 * helpers, so adapters and records parse values the same way.
 */
#include "record/event_record.h"

#include <QRegularExpression>

#include <cmath>

namespace lumaris {

std::optional<double> lenient_number(const QJsonValue& v, bool allow_unit) {
    // JSON booleans never count as numbers; strings are trimmed first and must parse completely,
    // unless allow_unit lets a leading number stand on its own.
    if (v.isDouble()) {
        const double d = v.toDouble();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.isBool()) {
        return std::nullopt;
    }
    if (v.isString()) {
        const QString s = v.toString().trimmed();
        if (s.isEmpty()) {
            return std::nullopt;
        }
        bool ok = false;
        const double d = s.toDouble(&ok);
        if (ok && std::isfinite(d)) {
            return d;
        }
        // Example: "10km" fails the full parse, and with allow_unit the pattern takes "10". The
        // pattern needs digits before any decimal point, so ".5km" yields none.
        if (allow_unit) {
            static const QRegularExpression leading(QStringLiteral("^([+-]?\\d+(?:\\.\\d+)?)"));
            const QRegularExpressionMatch m = leading.match(s);
            if (m.hasMatch()) {
                return m.captured(1).toDouble();
            }
        }
    }
    return std::nullopt;
}

QString EventRecord::text(const QString& key) const {
    const QJsonValue v = object_.value(key);
    if (v.isString()) {
        return v.toString();
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Whole values below 1e15 print without a decimal point, so 7.0 gives "7"; other values
        // use up to 15 significant digits. Booleans give "True" or "False", and null, lists and
        // objects give empty text.
        if (std::trunc(d) == d && std::abs(d) < 1e15) {
            return QString::number(static_cast<qint64>(d));
        }
        return QString::number(d, 'g', 15);
    }
    if (v.isBool()) {
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    }
    return QString();
}

double EventRecord::number(const QString& key, double fallback) const {
    // optional_number calls lenient_number without units, so "10km" falls back as well.
    return optional_number(key).value_or(fallback);
}

std::optional<double> EventRecord::optional_number(const QString& key) const {
    return lenient_number(object_.value(key));
}

bool EventRecord::flag(const QString& key) const {
    return lenient_flag(object_.value(key));
}

bool lenient_flag(const QJsonValue& v) {
    if (v.isBool()) {
        return v.toBool();
    }
    if (v.isDouble()) {
        return v.toDouble() != 0.0;
    }
    if (v.isString()) {
        const QString s = v.toString().trimmed().toLower();
        // Only "true" and "1" count after trimming and lowering; "yes" or "on" are false.
        return s == QLatin1String("true") || s == QLatin1String("1");
    }
    return false;
}

QString EventRecord::type() const {
    const QString t = text(QStringLiteral("type")).trimmed();
    // Numbers stored under the type key come back as their text before trimming.
    return t.isEmpty() ? QStringLiteral("report") : t;
}

QString EventRecord::source_type() const {
    return text(QStringLiteral("source_type")).trimmed();
}

QString EventRecord::event_id() const {
    return text(QStringLiteral("event_id")).trimmed();
}

QString EventRecord::shock_time() const {
    return text(QStringLiteral("shock_time"));
}

QString EventRecord::place_name() const {
    return text(QStringLiteral("place_name"));
}

QString EventRecord::organization() const {
    return text(QStringLiteral("organization"));
}

std::optional<int> EventRecord::updates() const {
    const std::optional<double> v = optional_number(QStringLiteral("updates"));
    // Values above 1e9 are rejected; accepted values are truncated toward zero, so 3.9 gives 3.
    if (!v || *v <= 0 || *v > 1e9) {
        return std::nullopt;
    }
    return static_cast<int>(*v);
}

bool EventRecord::is_cancel() const {
    // Any one of the three keys being set is enough.
    return flag(QStringLiteral("cancel")) || flag(QStringLiteral("isCancel")) ||
           flag(QStringLiteral("is_cancel"));
}

}  // namespace lumaris
