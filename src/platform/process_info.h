#pragma once

#include <QString>

namespace lumaris::platform {

// Full path of the running executable as the operating system reports it (UTF-16 on
// Windows, so non-ASCII folders survive). Empty when the system cannot tell.
QString native_executable_path();

// Best-effort text of the current call stack, one frame per line; empty when unavailable.
QString current_stack_trace();

}  // namespace lumaris::platform
