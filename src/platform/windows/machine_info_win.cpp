/*
 * Reads physical memory and logical processor count from Windows; 17,179,869,184 bytes divide to
 * 16384 MB.
 */
#include "platform/machine_info.h"

#include <windows.h>

namespace lumaris::platform {

qint64 total_physical_memory_mb() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status)) {
        return 0;
    }
    return static_cast<qint64>(status.ullTotalPhys / (1024ULL * 1024ULL));
}

int logical_processor_count() {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

}  // namespace lumaris::platform
