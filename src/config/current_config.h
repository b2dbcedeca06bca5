#pragma once

#include "config/config_data.h"

#include <functional>
#include <memory>

namespace lumaris {

// The configuration as code off the user-interface thread sees it: an immutable snapshot.
// By default the process-wide store's latest snapshot; tools and tests may supply their own.
std::shared_ptr<const ConfigData> current_config();

using ConfigSource = std::function<std::shared_ptr<const ConfigData>()>;
void set_current_config_source(ConfigSource source);

}  // namespace lumaris
