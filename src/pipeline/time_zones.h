#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <optional>
#include <utility>
#include <vector>

namespace lumaris {

// Every source time becomes a display time string "YYYY-MM-DD HH:MM:SS" in the user's
// display zone (GUI_CONFIG.timezone, read at every call). Text that cannot be parsed comes
// back unchanged; bad numbers give an empty string. Safe on any thread.

QTimeZone get_display_zone();
QString get_display_zone_name();

QString utc_to_display(const QString& text);
QString jst_to_display(const QString& text);
QString cst_to_display(const QString& text);
QString flexible_time_to_display(const QString& text);
QString timestamp_to_display(qint64 ts);
QString timestamp_to_display(const QJsonValue& ts);
QString ms_timestamp_utc_to_display(double ms);

// A display time string as a naive date-time, held in UTC so that no local-zone rules
// apply (compare it only with now_in_display_tz(), which is naive in the same way).
std::optional<QDateTime> parse_display_time(const QString& text);
QDateTime now_in_display_tz();
QString now_display_str();

using TzOption = std::pair<QString, QString>;  // display text, IANA name
const std::vector<TzOption>& TZ_OFFSET_CITY();
std::vector<TzOption> get_tz_options();
QString iana_to_display(const QString& name);

// The same conversions into an explicit zone (the functions above use the display zone).
QString to_display_string(const QDateTime& instant, const QTimeZone& zone);
QTimeZone zone_by_name(const QString& iana);

}  // namespace lumaris
