#pragma once

#include <QString>

namespace lumaris {

// The build variant is chosen by the entry point; libraries only read it.
void set_packaged_build(bool packaged);
bool is_packaged_build();

// The program's launch path (argv[0]), remembered for the start-up log fallback.
void set_launch_path(const QString& path);
// Directory of the launch path; empty when it is not known.
QString get_launch_dir();

QString get_executable_path();
QString get_executable_dir();
// The resource root joined with a relative path; existence is the caller's business.
QString get_resource_path(const QString& relative_path);
// An installed (packaged) program on Linux writes nothing beside its executable: its
// start-up log goes to the per-user folder and its image cache to the user's cache folder.
bool writes_to_user_folders();

// Writable image cache folder, created on each call; empty when it cannot be created.
QString get_cmt_weather_cache_root();

// The per-user folder "brevane": AppData/Roaming on Windows, the XDG configuration
// directory elsewhere. Not created here.
QString user_data_dir();

}  // namespace lumaris
