#pragma once

#include <QString>

namespace lumaris::platform {

// Where the system groups windows and notifications by an explicit application id
// (Windows' AppUserModelID), sets it for this process. Returns true when it was set or
// when the platform has no such notion; false with *error filled when setting it failed.
bool set_explicit_app_id(const QString& app_id, QString* error);

// Whether the platform uses an explicit application id at all.
bool has_explicit_app_id();

}  // namespace lumaris::platform
