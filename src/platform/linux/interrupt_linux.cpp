/*
 * Routes SIGINT to a callback on the UI thread. The signal handler only writes one byte into a
 * socket pair, and a socket notifier parented to the application object reads that byte and calls
 * the callback.
 */
#include "platform/interrupt.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace lumaris::platform {

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int) {
    const char c = 1;
    // Only async-signal-safe calls here; the notifier does the rest on the UI thread.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &c, 1);
}

}  // namespace

void install_console_interrupt_handler(std::function<void()> on_interrupt) {
    // A later call returns at once, so only the first callback is kept; a failed socketpair
    // installs no handler.
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) {
        return;
    }
    auto* notifier =
        new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, on_interrupt = std::move(on_interrupt)] {
                         char c = 0;
                         [[maybe_unused]] const ssize_t n = ::read(g_pipe[1], &c, 1);
                         // Disabling the notifier means the callback runs for the first interrupt
                         // only.
                         notifier->setEnabled(false);
                         on_interrupt();
                     });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace lumaris::platform
