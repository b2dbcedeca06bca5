#pragma once

class QApplication;

namespace lumaris {

class Config;

// Start-up update check. True when an installation was handed off and the process must
// end now. A development build, or a start-up check switched off, never updates.
bool run_startup_auto_update(QApplication& app, Config& config);

}  // namespace lumaris
