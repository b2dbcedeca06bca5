#pragma once

// Field readers shared by the two aggregate providers' adapters (Kovra and WeJet), whose
// bulletins carry the same field names for the same things: lenient numbers, built event
// identities, the CWA location, moment-tensor depths and the Chinese tsunami summary and logo.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <initializer_list>

namespace lumaris::fields {

// The member's text (numbers as text), trimmed; empty for null, lists, objects, booleans.
QString text(const QJsonObject& o, QLatin1StringView key);
// The first member whose trimmed text is not empty.
QString first_text(const QJsonObject& o, std::initializer_list<QLatin1StringView> keys);
// A number or numeric text; `fallback` for anything else (null, junk, lists, infinities).
double number(const QJsonValue& v, double fallback = 0.0);
inline double number(const QJsonObject& o, QLatin1StringView key, double fallback = 0.0) {
    return number(o.value(key), fallback);
}
// Null, missing, empty text, empty list or empty object.
bool is_empty(const QJsonValue& v);
// The object at `key`, empty when the member is anything else.
QJsonObject object(const QJsonObject& o, QLatin1StringView key);
// The list at `key`, empty when the member is anything else.
QJsonArray list(const QJsonObject& o, QLatin1StringView key);

// Identity of a report or moment tensor: the first non-blank of eventId, uniEventId, id;
// else the non-empty parts of code, place, display time and (when either is non-zero) the
// coordinates with four decimals joined by ":"; else "{code}:unknown".
QString report_event_id(const QJsonObject& data, const QString& code, const QString& place,
                        const QString& display_time, double latitude, double longitude);

// The report number: `updates` as a whole number; 1 when absent or unreadable.
int report_number(const QJsonObject& data);

// Intensity text of a value (numbers in their shortest form); empty for none.
QString intensity_text(const QJsonValue& v);

// The place inside the first pair of parentheses with "位於" removed and white space
// collapsed, or the trimmed value; an empty result falls back to the trimmed value.
QString cwa_place(const QString& value);

// Moment-tensor depth: a number as it is, text by its leading run of digits and points;
// 10 km when there is none.
double moment_tensor_depth(const QJsonValue& v);

// The detail line of a Chinese tsunami bulletin: the place, the largest wave height and up to
// eight forecast regions with their arrival times; else the place, `level` or "海啸信息".
QString tsunami_summary(const QString& place, const QJsonArray& forecasts, const QString& level);

// The logo address of a Chinese tsunami bulletin: trimmed, a relative one resolved against
// the page address; on the centre's image host (a deployment value) its path re-encoded as
// UTF-8 and http moved to https. Empty when there is none.
QString tsunami_logo_url(const QString& logo, const QString& html_url);

}  // namespace lumaris::fields
