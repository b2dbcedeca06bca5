#pragma once

#include "record/event_record.h"

#include <QJsonValue>
#include <QString>

#include <optional>

namespace lumaris {

// Pictures rendered for reports: a focal-mechanism image for moment tensors and a station
// intensity map for intensity reports. Run on worker threads; a path to a PNG, or none.
std::optional<QString> render_beachball_to_file(const QJsonValue& nodal_plane,
                                                const EventRecord& record, const QString& event_id);
std::optional<QString> render_cenc_station_map_to_file(const EventRecord& record);

}  // namespace lumaris
