#include "platform/system_sound.h"

#include <unistd.h>

namespace lumaris::platform {

namespace {

// Linux has no system player for files: the toolkit's players do the work.
class LinuxSystemSound final : public SystemSound {
public:
    Result play_wav(const QString& /*path*/, int /*repeat*/, QString* /*error*/) override {
        return Result::NotAvailable;
    }
    Result play_mp3(const QString& /*path*/, int /*repeat*/, QString* /*error*/) override {
        return Result::NotAvailable;
    }
    void stop() override {}
    void beep() override {
        const char bell = '\a';
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &bell, 1);
    }
};

}  // namespace

SystemSound& system_sound() {
    static LinuxSystemSound instance;
    return instance;
}

}  // namespace lumaris::platform
