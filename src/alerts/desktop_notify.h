#pragma once

namespace lumaris {

// The explicit application id under which the system groups this program's notifications
// (Windows' AppUserModelID "Kovra.Brevane"). Once per process; elsewhere there is nothing
// to set.
void ensure_windows_app_id();

}  // namespace lumaris
