#pragma once

namespace lumaris {

// Lets the bar open the settings window ("设置" in its menu and tray) and warm its assets.
void install_settings_window();

}  // namespace lumaris
