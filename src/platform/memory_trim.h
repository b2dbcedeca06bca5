#pragma once

namespace lumaris::platform {

// Hands memory the process holds but does not use back to the system (Windows: empties the
// working set; Linux: returns the allocator's free pages). True when the system did so.
bool trim_working_set();

}  // namespace lumaris::platform
