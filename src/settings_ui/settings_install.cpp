#include "settings_ui/settings_install.h"

#include "display/main_window.h"
#include "settings_ui/font_list.h"
#include "settings_ui/settings_host.h"
#include "settings_ui/settings_window.h"

namespace lumaris {

void install_settings_window() {
    SettingsWindowFactory factory;
    factory.prefetch_assets = [] { prefetch_settings_assets(); };
    factory.create = [](MainWindow& parent, Config& config) -> QDialog* {
        // Only the appearance tab before the first paint; the rest right after it.
        return new SettingsWindow(config, make_main_window_host(parent), &parent, true);
    };
    set_settings_window_factory(std::move(factory));
}

}  // namespace lumaris
