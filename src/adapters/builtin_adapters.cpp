#include "adapters/adapter_registry.h"

namespace lumaris {

void register_builtin_adapters(AdapterRegistry& /*registry*/) {}

}  // namespace lumaris
