#pragma once

namespace lumaris {

// The whole start-up sequence and the event loop; returns the process exit code.
int run_application(int argc, char** argv, bool packaged);

}  // namespace lumaris
