/*
 * Windows versions: the executable path from GetModuleFileNameW, and a trace of up to 64 raw
 * return addresses in hex, without symbol names.
 */
#include "platform/process_info.h"

#include <QStringList>

#include <dbghelp.h>
#include <windows.h>

namespace lumaris::platform {

QString native_executable_path() {
    wchar_t buf[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    // A return equal to the buffer size means the path was cut short, so an empty string is
    // returned.
    if (n == 0 || n >= std::size(buf)) {
        return {};
    }
    return QString::fromWCharArray(buf, static_cast<int>(n));
}

QString current_stack_trace() {
    void* frames[64];
    const USHORT count = ::CaptureStackBackTrace(1, 64, frames, nullptr);
    QStringList lines;
    for (USHORT i = 0; i < count; ++i) {
        lines << QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(frames[i]), 0, 16);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace lumaris::platform
