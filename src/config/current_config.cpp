/*
 * Hands out the configuration snapshot through a replaceable source function, falling back to the
 * process-wide store when none is set or it yields null; the mutex guards only the slot, so
 * sources run unlocked.
 */
#include "config/current_config.h"

#include "config/config.h"

#include <mutex>

namespace lumaris {

namespace {

std::mutex g_mutex;
ConfigSource& source_slot() {
    static ConfigSource source;
    return source;
}

}  // namespace

std::shared_ptr<const ConfigData> current_config() {
    ConfigSource source;
    {
        std::lock_guard lock(g_mutex);
        source = source_slot();
    }
    if (source) {
        if (auto snap = source()) {
            return snap;
        }
    }
    return Config::instance().snapshot();
}

void set_current_config_source(ConfigSource source) {
    std::lock_guard lock(g_mutex);
    source_slot() = std::move(source);
}

}  // namespace lumaris
