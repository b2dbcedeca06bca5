/*
 * Entry point that passes whether this is a packaged build to run_application.
 */
#include "app/startup.h"

#ifdef LUMARIS_PACKAGED_BUILD
constexpr bool kPackaged = true;
#else
constexpr bool kPackaged = false;
#endif

int main(int argc, char** argv) {
    return lumaris::run_application(argc, argv, kPackaged);
}
