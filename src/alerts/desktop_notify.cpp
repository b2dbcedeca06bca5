#include "alerts/desktop_notify.h"

#include "base/logger.h"
#include "platform/app_identity.h"

#include <atomic>

namespace lumaris {

void ensure_windows_app_id() {
    static std::atomic<bool> done{false};
    if (done.load() || !platform::has_explicit_app_id()) {
        return;
    }
    QString error;
    if (platform::set_explicit_app_id(QStringLiteral("Kovra.Brevane"), &error)) {
        done.store(true);
    } else {
        get_logger().debug(QStringLiteral("设置 AppUserModelID 失败（可忽略）: %1").arg(error));
    }
}

}  // namespace lumaris
