/*
 * Gives each test a private home. TestHome saves HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, points
 * them into a temporary directory with a .config and a run folder, and writes the saved values
 * back on destruction. The free functions read fixtures and write files; a failure gives an empty
 * result or no write, never an error.
 */
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace lumaris::test {

TestHome::TestHome()
    : old_home_(qgetenv("HOME")),
      old_config_(qgetenv("XDG_CONFIG_HOME")),
      old_runtime_(qgetenv("XDG_RUNTIME_DIR")) {
    const QString home = dir_.path();
    QDir().mkpath(home + QStringLiteral("/.config"));
    QDir().mkpath(home + QStringLiteral("/run"));
    // The runtime folder is made owner-only (read, write, search), the mode expected of an XDG
    // runtime directory.
    QFile::setPermissions(home + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home + QStringLiteral("/run")).toUtf8());
}

TestHome::~TestHome() {
    qputenv("HOME", old_home_);
    qputenv("XDG_CONFIG_HOME", old_config_);
    qputenv("XDG_RUNTIME_DIR", old_runtime_);
}

QString TestHome::config_dir() const {
    return dir_.path() + QStringLiteral("/.config/brevane");
}

QString TestHome::settings_file() const {
    return config_dir() + QStringLiteral("/settings.json");
}

QString test_data_path(const QString& relative) {
    return QDir(QStringLiteral(LUMARIS_TEST_DATA)).filePath(relative);
}

// A missing or unreadable file gives an empty array, just like an empty file.
QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return f.readAll();
}

// Parent folders are created first. If the file still cannot be opened, nothing is written and the
// caller is not told.
void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(bytes);
    }
}

// The fixture is parsed and written out again in compact form, so its line breaks and indentation
// are gone. Because QJsonObject keeps its keys sorted, member order can differ from the file.
QString compact_fixture(const QString& relative) {
    return QString::fromUtf8(QJsonDocument::fromJson(read_file(test_data_path(relative)))
                                 .toJson(QJsonDocument::Compact));
}

}  // namespace lumaris::test
