/*
 * Linux versions of the process queries: the executable path comes from the /proc/self/exe link,
 * and the stack trace from glibc's backtrace with its symbol strings.
 */
#include "platform/process_info.h"

#include <QFile>
#include <QStringList>

#include <execinfo.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace lumaris::platform {

QString native_executable_path() {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) {
        return {};
    }
    // readlink does not add a terminator; the buffer has one spare byte, so index n (at most
    // PATH_MAX) is always in range.
    buf[n] = '\0';
    return QFile::decodeName(buf);
}

QString current_stack_trace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    if (count <= 0) {
        return {};
    }
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        return {};
    }
    QStringList lines;
    // Skip this function's own frame.
    for (int i = 1; i < count; ++i) {
        lines << QString::fromLocal8Bit(symbols[i]);
    }
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace lumaris::platform
