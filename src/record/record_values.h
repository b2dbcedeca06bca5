#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace lumaris::values {

// Readers over single JSON values with the tolerant rules every formatter and filter uses,
// so a record with wrong types never turns into "True", "null" or a serialised list on screen.

// Text of a value: text as it is; a finite number in its shortest form (whole numbers without
// a decimal point); anything else (null, boolean, list, object) is empty.
QString text(const QJsonValue& v);

// Text of a scalar as loosely typed feeds send it: text as it is, a whole number without a
// decimal point, another number with six significant digits, a boolean as "true" or "false";
// anything else is empty.
QString scalar_text(const QJsonValue& v);
// The value at `key` of an object as text (see above).
inline QString text(const QJsonObject& o, const QString& key) {
    return text(o.value(key));
}

// Missing, null, or text that is empty after trimming.
bool is_blank(const QJsonValue& v);

// A finite number, or numeric text (trimmed); anything else is none.
std::optional<double> number(const QJsonValue& v);

// Truth in the loose sense readers use: true, a non-zero number, a non-empty text other than
// "false"/"0", a non-empty list or object.
bool truthy(const QJsonValue& v);

// printf-style number forms. `fixed(5, 1)` is "5.0"; `whole_half_even(10.5)` is "10";
// `general(0.00012)` is "0.00012" (%g).
QString fixed(double v, int decimals);
double round_half_even(double v);
QString whole_half_even(double v);
QString general(double v);

// The value is a whole number (finite, no fraction).
bool is_whole(double v);

}  // namespace lumaris::values
