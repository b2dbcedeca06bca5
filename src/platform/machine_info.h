#pragma once

#include <QtGlobal>

namespace lumaris::platform {

// Total physical memory in megabytes, or 0 when it cannot be determined.
qint64 total_physical_memory_mb();

// Number of logical processors, or 0 when unknown.
int logical_processor_count();

}  // namespace lumaris::platform
