/*
 * Windows durability helpers: Qt's buffer is flushed, then the C runtime descriptor committed to
 * disk; a rename replaces any existing target with write-through before returning.
 */
#include "platform/file_sync.h"

#include <QFile>
#include <QString>

#include <io.h>
#include <windows.h>

namespace lumaris::platform {

bool sync_file_to_disk(QFile& file) {
    if (!file.flush()) {
        return false;
    }
    // handle() is -1 for a file that is not open, which counts as a failed sync.
    const int fd = file.handle();
    return fd >= 0 && ::_commit(fd) == 0;
}

bool replace_file(const QString& from, const QString& to, QString* error) {
    if (!::MoveFileExW(reinterpret_cast<LPCWSTR>(from.utf16()),
                       reinterpret_cast<LPCWSTR>(to.utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (error != nullptr) {
            *error = QStringLiteral("MoveFileExW 失败: %1").arg(::GetLastError());
        }
        return false;
    }
    return true;
}

}  // namespace lumaris::platform
