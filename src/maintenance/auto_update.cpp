#include "maintenance/auto_update.h"

#include "base/logger.h"
#include "base/paths.h"
#include "config/config.h"

namespace lumaris {

bool run_startup_auto_update(QApplication& /*app*/, Config& config) {
    if (!is_packaged_build()) {
        return false;
    }
    if (!config.gui_config.auto_update_check_on_startup) {
        return false;
    }
    // The manifest check and hand-off arrive with the update feature; until then a
    // packaged build starts without updating.
    get_logger().debug(QStringLiteral("启动时检查更新：当前构建未包含自动更新，跳过。"));
    return false;
}

}  // namespace lumaris
