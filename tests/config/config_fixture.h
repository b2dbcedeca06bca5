#pragma once

#include "config/config.h"
#include "support/test_env.h"

#include <QByteArray>

#include <memory>

namespace lumaris::test {

// A configuration loaded from a file holding these sections (a saved performance mode
// keeps the first-start preset out of the way).
inline std::unique_ptr<Config> load_with(TestHome& home, const QByteArray& sections) {
    write_file(
        home.settings_file(),
        "{\"config_version\": \"2.8.6\", \"GUI_CONFIG\": {\"performance_mode\": \"custom\"}, " +
            sections + "}");
    return std::make_unique<Config>(home.settings_file());
}

}  // namespace lumaris::test
