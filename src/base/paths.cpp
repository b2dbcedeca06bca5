/*
 * Resolves where the program reads its resources and writes its caches and logs. The choice
 * depends on three inputs: the packaged flag, the source root fixed at compile time, and the
 * executable's location. The packaged flag and launch path are process globals that the entry
 * point sets; every path function reads them on each call, so values set later change later
 * results.
 */
#include "base/paths.h"

#include "platform/process_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>

#ifndef LUMARIS_SOURCE_ROOT
// This is empty when the build does not define it. A development build then looks for resources in
// the current directory and puts its cache beside the executable.
#define LUMARIS_SOURCE_ROOT ""
#endif

namespace lumaris {

namespace {

// The flag is atomic, so any thread can read it without locking.
std::atomic<bool> g_packaged{false};

QString& launch_path() {
    static QString path;
    return path;
}

QString source_root() {
    return QString::fromUtf8(LUMARIS_SOURCE_ROOT);
}

QString resource_root() {
    if (!is_packaged_build()) {
        // In a development build, the source tree's resources folder is used only when the source
        // root is known and the folder exists.
        const QString dev = QDir(source_root()).filePath(QStringLiteral("resources"));
        if (!source_root().isEmpty() && QFileInfo(dev).isDir()) {
            return dev;
        }
    } else {
        const QDir exe_dir(get_executable_dir());
        // In a packaged build, a "logo" or "media" folder beside the executable marks it as the
        // resource root.
        if (exe_dir.exists(QStringLiteral("logo")) || exe_dir.exists(QStringLiteral("media"))) {
            return exe_dir.absolutePath();
        }
        // Unix-style install: <prefix>/bin/lumaris with <prefix>/share/lumaris.
        const QString share = exe_dir.absoluteFilePath(QStringLiteral("../share/lumaris"));
        if (QFileInfo(share).isDir()) {
            return QDir::cleanPath(share);
        }
        // If neither layout is found, the executable's folder is still returned, even without
        // resources in it.
        return exe_dir.absolutePath();
    }
    // This is reached only by a development build whose source resources folder is missing.
    return QDir::currentPath();
}

}  // namespace

void set_packaged_build(bool packaged) {
    g_packaged.store(packaged);
}

bool is_packaged_build() {
    return g_packaged.load();
}

void set_launch_path(const QString& path) {
    launch_path() = path;
}

QString get_launch_dir() {
    if (launch_path().isEmpty()) {
        return {};
    }
    return QFileInfo(launch_path()).absolutePath();
}

QString get_executable_path() {
    QString path = platform::native_executable_path();
    // The fallbacks run in order: the platform's own answer, then Qt's (only once an application
    // object exists), then argv[0] made absolute. The result may still be empty.
    if (path.isEmpty() && QCoreApplication::instance() != nullptr) {
        path = QCoreApplication::applicationFilePath();
    }
    if (path.isEmpty() && !launch_path().isEmpty()) {
        path = QFileInfo(launch_path()).absoluteFilePath();
    }
    return path;
}

QString get_executable_dir() {
    const QString path = get_executable_path();
    if (path.isEmpty()) {
        // With no executable path known, the current directory stands in for the executable's
        // folder.
        return QDir::currentPath();
    }
    return QFileInfo(path).absolutePath();
}

QString get_resource_path(const QString& relative_path) {
    return QDir(resource_root()).filePath(relative_path);
}

bool writes_to_user_folders() {
#ifdef Q_OS_WIN
    // On Windows every build writes beside the executable.
    return false;
#else
    return is_packaged_build();
#endif
}

QString get_cmt_weather_cache_root() {
    // A packaged build, or a build without a known source root, uses the executable's folder.
    // Other builds use the source tree.
    QString base =
        is_packaged_build() || source_root().isEmpty() ? get_executable_dir() : source_root();
    if (writes_to_user_folders()) {
        const QString cache =
            QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        if (cache.isEmpty()) {
            return {};
        }
        base = QDir(cache).filePath(QStringLiteral("lumaris"));
    }
    const QString dir = QDir(base).filePath(QStringLiteral("cmt-weather"));
    // mkpath succeeds when the folder already exists, so repeated calls return the same path.
    if (!QDir().mkpath(dir)) {
        return {};
    }
    return dir;
}

QString user_data_dir() {
#ifdef Q_OS_WIN
    // This folder is built from the home directory, not from QStandardPaths.
    return QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Roaming/brevane"));
#else
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) {
        return {};
    }
    return QDir(base).filePath(QStringLiteral("brevane"));
#endif
}

}  // namespace lumaris
