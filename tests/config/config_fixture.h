#pragma once

#include "config/config.h"
#include "config/ordered_json.h"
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

// A settings file as written, or an empty document when it is missing or broken.
inline OrderedJson load_file(const QString& path) {
    QString error;
    return OrderedJson::parse(read_file(path), &error).value_or(OrderedJson());
}

}  // namespace lumaris::test
