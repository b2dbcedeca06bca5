#pragma once

#include <functional>

namespace lumaris::platform {

// Calls `on_interrupt` on the user-interface thread when the console asks the program to
// stop (Ctrl+C). Needs a running application object.
void install_console_interrupt_handler(std::function<void()> on_interrupt);

}  // namespace lumaris::platform
