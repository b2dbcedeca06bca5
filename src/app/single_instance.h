#pragma once

class QCoreApplication;

namespace lumaris {

inline constexpr const char* kSingleInstanceKey = "Brevane_Lumaris_SingleInstance";

// False when another instance of the packaged program already runs. A development build,
// or a system where the local socket cannot be used, always gets true.
bool try_acquire_single_instance(QCoreApplication& app);

// The guard itself, independent of the build variant.
bool acquire_single_instance_guard(QCoreApplication& app, const char* key = kSingleInstanceKey);

}  // namespace lumaris
