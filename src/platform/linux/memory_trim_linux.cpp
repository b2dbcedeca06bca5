#include "platform/memory_trim.h"

#include <malloc.h>

namespace lumaris::platform {

bool trim_working_set() {
#ifdef __GLIBC__
    // malloc_trim reports 1 when it released memory to the system.
    return ::malloc_trim(0) == 1;
#else
    return false;
#endif
}

}  // namespace lumaris::platform
