#pragma once

#include "maintenance/update_manifest.h"

#include <QString>

#include <optional>

class QApplication;
class QWidget;

namespace lumaris {

class Config;

// Start-up update check. True when an installation was handed off and the process must
// end now. A development build, or a start-up check switched off, never updates. Also
// reports what the previous hand-off recorded.
bool run_startup_auto_update(QApplication& app, Config& config);

// The settings window's "检查更新" button. True when the hand-off started: the caller then
// ends the process at once.
bool run_interactive_update_check(QWidget* parent, Config& config);

QString portable_dist_folder_name(const QString& version);
QString portable_exe_basename(const QString& version);

// What the flow may be told instead of asking the system (tests and tools).
struct UpdateRunOptions {
    QString current_version;                   // empty: APP_VERSION
    std::optional<bool> packaged;              // empty: is_packaged_build()
    std::optional<bool> installed_by_package;  // empty: asks dpkg-query (Linux)
    QString arch;                              // empty: this build's Debian architecture
    qint64 max_package_bytes = UPDATE_MAX_PACKAGE_BYTES;
    QString result_file;                // empty: update_result.txt in the per-user folder
    QString temp_root;                  // empty: the system's temporary folder
    qint64 wait_pid = 0;                // 0: this process
    QString apt_get;                    // empty: /usr/bin/apt-get
    QString launch;                     // empty: this program
    QString* written_script = nullptr;  // receives the script's path
};

enum class UpdateMode { Startup, Interactive };

// The whole flow; `parent` may be null. Dialogs are real message boxes.
bool run_update_flow(UpdateMode mode, QWidget* parent, Config& config,
                     const UpdateRunOptions& options = {});

// Logs (and after a failure shows) what the last hand-off recorded, then forgets it.
void report_previous_update_outcome(const QString& result_file = {});
QString update_result_file();

// The .deb at `path` must be package lumaris of `version` (manifest spelling) for `arch`.
// Returns why not, or nothing when it is.
std::optional<QString> check_deb_identity(const QString& path, const QString& version,
                                          const QString& arch);
// True when `executable` belongs to the installed package lumaris.
bool installed_by_lumaris_package(const QString& executable);

}  // namespace lumaris
