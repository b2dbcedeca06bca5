#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace lumaris {

// A release version: dotted numbers, optionally one of a pre-release (a, b, rc and a
// number), a post-release (.postN) or a development release (.devN). For one release
// number: dev < a < b < rc < the release < post. Missing trailing numbers count as 0.
struct Version {
    enum Phase { Dev = 0, Alpha = 1, Beta = 2, Candidate = 3, Release = 4, Post = 5 };

    QList<qint64> release;
    Phase phase = Release;
    qint64 number = 0;  // of the dev, pre- or post-release

    // Nothing for texts that are not a version, and for absurd ones (more than 64
    // characters, 8 numbers or 9 digits in a number): such a text never reaches a name,
    // a path or a command.
    static std::optional<Version> parse(const QString& text);
    int compare(const Version& other) const;
    bool operator==(const Version& other) const { return compare(other) == 0; }
    bool operator<(const Version& other) const { return compare(other) < 0; }
};

// The Debian spelling that dpkg orders the same way: 2.9.0rc1 -> 2.9.0~rc1,
// 2.9.0.dev1 -> 2.9.0~~dev1, 2.9.0.post1 -> 2.9.0+post1. Empty for an invalid version.
QString debian_version(const QString& version);

}  // namespace lumaris
