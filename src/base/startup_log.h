#pragma once

#include <QString>

namespace lumaris {

// Appends lines to "启动日志.txt" beside the executable (then beside the launch path, then
// in the current directory). Never truncates; every failure is swallowed.
void append_startup_log(const QString& line);

QString startup_log_path();

}  // namespace lumaris
