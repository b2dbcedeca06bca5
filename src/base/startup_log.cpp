/*
 * Appends lines to the start-up log, opening and closing the file for each line, so no handle
 * stays open between calls. Directories are tried in fixed order, and the first successful write
 * ends the search.
 */
#include "base/startup_log.h"

#include "base/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace lumaris {

namespace {

const QString kStartupLogName = QStringLiteral("启动日志.txt");

bool append_to(const QString& dir, const QByteArray& bytes) {
    if (dir.isEmpty()) {
        return false;
    }
    QFile f(QDir(dir).filePath(kStartupLogName));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return false;
    }
    // The write counts as success only if every byte was written; a partial write lets the next
    // directory be tried.
    const bool ok = f.write(bytes) == bytes.size();
    f.close();
    return ok;
}

}  // namespace

QString startup_log_path() {
    // This returns the first candidate only, not the fallback directory that append_startup_log
    // may actually have written to.
    if (writes_to_user_folders()) {
        return QDir(user_data_dir()).filePath(kStartupLogName);
    }
    return QDir(get_executable_dir()).filePath(kStartupLogName);
}

void append_startup_log(const QString& line) {
    try {
        const QByteArray bytes = line.toUtf8() + '\n';
        // In user-folder mode there is no fallback; if the folder cannot be created, the line is
        // lost.
        if (writes_to_user_folders()) {
            const QString dir = user_data_dir();
            if (!dir.isEmpty() && QDir().mkpath(dir)) {
                append_to(dir, bytes);
            }
            return;
        }
        if (append_to(get_executable_dir(), bytes)) {
            return;
        }
        if (append_to(get_launch_dir(), bytes)) {
            return;
        }
        append_to(QDir::currentPath(), bytes);
    } catch (...) {
        // The start-up log never stands in the way of start-up.
    }
}

}  // namespace lumaris
