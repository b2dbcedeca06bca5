#include "platform/app_identity.h"

namespace lumaris::platform {

// Linux desktops group windows by the desktop file name, which the toolkit sets;
// there is no per-process id to set.
bool set_explicit_app_id(const QString& /*app_id*/, QString* /*error*/) {
    return true;
}

bool has_explicit_app_id() {
    return false;
}

}  // namespace lumaris::platform
