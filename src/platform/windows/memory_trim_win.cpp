/*
 * Empties the working set, falling back to SetProcessWorkingSetSize with both limits -1, which
 * also removes as many pages as possible.
 */
#include "platform/memory_trim.h"

#include <psapi.h>
#include <windows.h>

namespace lumaris::platform {

bool trim_working_set() {
    HANDLE process = ::GetCurrentProcess();
    if (::EmptyWorkingSet(process)) {
        return true;
    }
    return ::SetProcessWorkingSetSize(process, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)) !=
           0;
}

}  // namespace lumaris::platform
