/*
 * Builds a small Debian package for the update tests. It writes a staging tree with a
 * DEBIAN/control file and one README under usr/share/doc, then runs dpkg-deb on that tree and
 * returns the path of the package. It returns an empty string if the control file cannot be
 * opened, if dpkg-deb exits non-zero, or if dpkg-deb runs past the timeout.
 */
#pragma once

// Small real .deb files made with dpkg-deb for the update tests.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

namespace lumaris::test {

// Builds <dir>/<file_name> as a package with these control fields; empty on failure.
inline QString make_deb(const QString& dir, const QString& file_name, const QString& package,
                        const QString& version, const QString& arch) {
    // The staging tree sits beside the output as <file_name>.tree, for example
    // lumaris_99.0.0_amd64.deb.tree, and is left there after the build.
    const QString root = QDir(dir).filePath(file_name + QStringLiteral(".tree"));
    QDir().mkpath(root + QStringLiteral("/DEBIAN"));
    QDir().mkpath(root + QStringLiteral("/usr/share/doc/") + package);
    QFile control(root + QStringLiteral("/DEBIAN/control"));
    if (!control.open(QIODevice::WriteOnly)) {
        return {};
    }
    control.write(QStringLiteral("Package: %1\nVersion: %2\nArchitecture: %3\nMaintainer: Test "
                                 "<test@example.invalid>\nDescription: update test package\n")
                      .arg(package, version, arch)
                      .toUtf8());
    control.close();
    QFile payload(root + QStringLiteral("/usr/share/doc/") + package + QStringLiteral("/README"));
    payload.open(QIODevice::WriteOnly);
    payload.write("test\n");
    payload.close();
    const QString out = QDir(dir).filePath(file_name);
    QProcess p;
    // --root-owner-group records every file in the archive as owned by root, so the package does
    // not depend on the user running the test.
    p.start(QStringLiteral("dpkg-deb"),
            {QStringLiteral("--root-owner-group"), QStringLiteral("--build"), root, out});
    // If the build runs longer than 60 seconds, that counts as a failure, just like a non-zero
    // exit code.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        return {};
    }
    return out;
}

}  // namespace lumaris::test
