#include "display/report_images.h"

#include "base/logger.h"

namespace lumaris {

// The renderers arrive with the image feature; until then reports scroll without a picture.

std::optional<QString> render_beachball_to_file(const QJsonValue& /*nodal_plane*/,
                                                const EventRecord& record,
                                                const QString& /*event_id*/) {
    get_logger().debug(QStringLiteral("震源机制图渲染暂未启用: %1").arg(record.source_type()));
    return std::nullopt;
}

std::optional<QString> render_cenc_station_map_to_file(const EventRecord& record) {
    get_logger().debug(QStringLiteral("台站烈度图渲染暂未启用: %1").arg(record.source_type()));
    return std::nullopt;
}

}  // namespace lumaris
