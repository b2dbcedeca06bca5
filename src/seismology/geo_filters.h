#pragma once

// Geodesy, the three user filters, weather-warning levels and the epicentral
// intensity that drives alert tiers. Pure functions, safe on any thread; nothing throws.

#include "config/config_sections.h"
#include "record/event_record.h"

#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace lumaris {

// Sources whose intensities are on the Japanese or Taiwanese scale. The first names the set
// for display, the second for alerting; both hold the same members.
const QSet<QString>& SOURCE_NO_CHINA_EPI_ESTIMATE();
const QSet<QString>& SOURCE_TW_JP_ALERT_EXCLUDE();
// Reports whose intensity is the observed maximum.
const QSet<QString>& SOURCE_JP_TW_REPORT_MAX_SHINDO();

// Great-circle distance on a sphere of radius 6371.0 km; angles in degrees.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// (latitude, longitude); none when either is not a number or both are exactly 0.
std::optional<std::pair<double, double>> event_coordinates(const EventRecord& record);

// A report that is not an earthquake: is_tsunami, is_typhoon or talvo_typhoon.
bool is_non_earthquake_report(const EventRecord& record);

// The filters. `config` may be null ("no message configuration": every filter passes).
// `message_type` empty means the record's own type.
bool passes_magnitude_filter(const EventRecord& record, const MessageConfig* config,
                             const QString& message_type);
bool passes_geo_filter(const EventRecord& record, const MessageConfig* config,
                       const QString& message_type);
bool passes_weather_filter(const EventRecord& record, const MessageConfig* config,
                           const QString& message_type);
// All three filters, in this order.
bool should_accept_message(const EventRecord& record, const MessageConfig* config,
                           const QString& message_type);

// Weather levels "blue", "yellow", "orange", "red" with ranks 1 to 4 (0 for anything else).
int weather_level_rank(const QString& level);
// Minimum rank of a level-filter mode: none 0, yellow_up 2, orange_up 3, red 4; unknown 0.
int weather_level_filter_min_rank(const QString& mode);
// "blue", "yellow", "orange", "red", or none.
std::optional<QString> extract_weather_level(const EventRecord& record);
// The region filter's keywords: pieces of `filter` split at separators, at least 2 characters.
QStringList weather_region_keywords(const QString& filter);
// A keyword matches `text` directly or by its core (the keyword without its region suffix).
bool weather_region_keyword_matches(const QString& keyword, const QString& text);

// Epicentral intensity (Chinese scale) for alerting: a positive number, or none.
std::optional<double> effective_epi_for_alert(const EventRecord& record);

}  // namespace lumaris
