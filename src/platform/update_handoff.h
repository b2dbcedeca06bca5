#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumaris::platform {

// Starts the update hand-off script as a process of its own that outlives this one
// (Linux: /bin/sh; Windows: cmd /c in a console window of its own). False with *error on
// failure.
bool start_update_script(const QString& script, const QString& working_dir, QString* error);

// The text in the GBK code page (the one Chinese Windows batch files are read in); nothing,
// with *error naming the first character GBK lacks, when it cannot be written so.
std::optional<QByteArray> encode_gbk(const QString& text, QString* error);

}  // namespace lumaris::platform
