/*
 * Sends everything the process writes to its standard error descriptor into a new temporary file
 * while the object lives, and puts the old descriptor back on destruction. text() rereads the
 * whole file each time, so contains() and count() see everything captured so far.
 */
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

namespace lumaris::test {

LogCapture::LogCapture() {
    path_ = QDir::temp().filePath(
        QStringLiteral("lumaris-log-%1.txt").arg(QUuid::createUuid().toString(QUuid::Id128)));
    // Output already buffered by stdio must go out before the descriptor switch, or it would land
    // in the capture file.
    std::fflush(stderr);
    saved_fd_ = ::dup(STDERR_FILENO);
    // The file is readable by its owner only. If it cannot be opened, standard error keeps
    // pointing where it did.
    const int fd = ::open(QFile::encodeName(path_).constData(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
}

LogCapture::~LogCapture() {
    // Flushed before the old descriptor returns, so the last buffered output stays in the capture
    // rather than reaching the console.
    std::fflush(stderr);
    if (saved_fd_ >= 0) {
        ::dup2(saved_fd_, STDERR_FILENO);
        ::close(saved_fd_);
    }
    QFile::remove(path_);
}

QString LogCapture::text() const {
    // stdio may still hold output that is not in the file yet; flushing first lets the read see
    // it.
    std::fflush(stderr);
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.readAll());
}

}  // namespace lumaris::test
