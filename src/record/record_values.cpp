/*
 * Converts loosely typed JSON values to text, numbers and truth values, and formats doubles for
 * display with printf-style rules. The readers turn anything that is not the expected kind into
 * empty text or none. The formatters return empty text for NaN and infinities and do not show a
 * negative zero. fixed, whole_half_even and general all render through printf_double, which writes
 * into a fixed buffer.
 */
#include "record/record_values.h"

#include "record/event_record.h"

#include <QJsonArray>
#include <QLocale>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>

namespace lumaris::values {

QString text(const QJsonValue& v) {
    if (v.isString()) {
        return v.toString();
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d)) {
            return {};
        }
        // Whole values below 1e15 print as integers, so 42.0 gives "42"; others use the shortest
        // text that reads back to the same double, so 0.1 gives "0.1".
        if (is_whole(d) && std::abs(d) < 1e15) {
            return QString::number(static_cast<qint64>(d));
        }
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    return {};
}

QString scalar_text(const QJsonValue& v) {
    if (v.isString()) {
        return v.toString();
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Differs from text(): booleans become "true" or "false", and non-whole numbers use
        // QString::number's default of six significant digits, so 3.14159265 gives "3.14159".
        if (std::floor(d) == d && std::abs(d) < 9e15) {
            return QString::number(static_cast<qint64>(d));
        }
        return QString::number(d);
    }
    if (v.isBool()) {
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return {};
}

bool is_blank(const QJsonValue& v) {
    // Booleans, numbers, lists and objects are never blank, even false, 0 or an empty list.
    if (v.isNull() || v.isUndefined()) {
        return true;
    }
    if (v.isString()) {
        return v.toString().trimmed().isEmpty();
    }
    return false;
}

std::optional<double> number(const QJsonValue& v) {
    return lenient_number(v);
}

bool truthy(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::Bool:
            return v.toBool();
        case QJsonValue::Double:
            return v.toDouble() != 0.0;
        case QJsonValue::String: {
            const QString s = v.toString().trimmed().toLower();
            // Any other non-empty text is true, including "no" or "off".
            return !s.isEmpty() && s != QLatin1String("false") && s != QLatin1String("0");
        }
        case QJsonValue::Array:
            return !v.toArray().isEmpty();
        case QJsonValue::Object:
            return !v.toObject().isEmpty();
        default:
            return false;
    }
}

namespace {

QString printf_double(const char* format, double v) {
    // Large enough for any %f of a double (about 310 digits) plus sign and decimals.
    char buffer[400];
    // snprintf returns the length it would have written; the min keeps a truncated result within
    // the buffer, leaving out its terminator.
    const int n = std::snprintf(buffer, sizeof(buffer), format, v);
    if (n <= 0) {
        return {};
    }
    return QString::fromLatin1(buffer, std::min<int>(n, static_cast<int>(sizeof(buffer)) - 1));
}

}  // namespace

QString fixed(double v, int decimals) {
    if (!std::isfinite(v)) {
        return {};
    }
    // Comparing equal to 0.0 also catches -0.0, and the assignment replaces it with +0.0.
    if (v == 0.0) {
        v = 0.0;  // no "-0.0"
    }
    char format[8];
    // Decimals are clamped to 0..9, so the format is at most "%.9f" and fits the 8-byte buffer.
    std::snprintf(format, sizeof(format), "%%.%df", std::clamp(decimals, 0, 9));
    QString s = printf_double(format, v);
    // A tiny negative value rounds to "-0.0": show it as 0.
    if (s.startsWith(QLatin1Char('-'))) {
        bool all_zero = true;
        for (qsizetype i = 1; i < s.size(); ++i) {
            if (s[i] != QLatin1Char('0') && s[i] != QLatin1Char('.')) {
                all_zero = false;
                break;
            }
        }
        if (all_zero) {
            s.remove(0, 1);
        }
    }
    return s;
}

double round_half_even(double v) {
    if (!std::isfinite(v)) {
        return v;
    }
    // nearbyint follows the current rounding mode, so the mode is forced to round-to-nearest (ties
    // to even) and restored afterwards; 10.5 gives 10 and 11.5 gives 12.
    const int saved = std::fegetround();
    if (saved != FE_TONEAREST) {
        std::fesetround(FE_TONEAREST);
    }
    double r = std::nearbyint(v);
    if (saved != FE_TONEAREST) {
        std::fesetround(saved);
    }
    // -0.4 rounds to -0.0, which is returned as +0.0.
    return r == 0.0 ? 0.0 : r;
}

QString whole_half_even(double v) {
    if (!std::isfinite(v)) {
        return {};
    }
    // Example: 2.5 gives "2" and -2.5 gives "-2".
    return printf_double("%.0f", round_half_even(v));
}

QString general(double v) {
    if (!std::isfinite(v)) {
        return {};
    }
    if (v == 0.0) {
        v = 0.0;
    }
    // %g keeps six significant digits and switches to exponent form for large or tiny values, so
    // 1234567 gives "1.23457e+06".
    return printf_double("%g", v);
}

bool is_whole(double v) {
    return std::isfinite(v) && std::trunc(v) == v;
}

}  // namespace lumaris::values
