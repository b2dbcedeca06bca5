/*
 * Linux helpers for durable file writes: sync_file_to_disk pushes a file's data to the disk, then
 * replace_file renames it over its target.
 */
#include "platform/file_sync.h"

#include <QFile>
#include <QString>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumaris::platform {

bool sync_file_to_disk(QFile& file) {
    if (!file.flush()) {
        return false;
    }
    const int fd = file.handle();
    // handle() is -1 when the file is not open, which reports false.
    return fd >= 0 && ::fsync(fd) == 0;
}

bool replace_file(const QString& from, const QString& to, QString* error) {
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        if (error != nullptr) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
        }
        return false;
    }
    return true;
}

}  // namespace lumaris::platform
