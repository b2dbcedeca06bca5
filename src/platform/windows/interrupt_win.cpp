/*
 * Turns console Ctrl+C and Ctrl+Break into one callback run on the application object's thread;
 * the console handler runs on a system thread, so it only queues the call.
 */
#include "platform/interrupt.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace lumaris::platform {

namespace {

std::function<void()>* g_callback = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (g_callback != nullptr && QCoreApplication::instance() != nullptr) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { (*g_callback)(); }, Qt::QueuedConnection);
    }
    return TRUE;
}

}  // namespace

void install_console_interrupt_handler(std::function<void()> on_interrupt) {
    if (g_callback != nullptr) {
        return;
    }
    // Never freed, so the pointer stays valid whenever the handler fires; later installs are
    // ignored.
    g_callback = new std::function<void()>(std::move(on_interrupt));
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace lumaris::platform
