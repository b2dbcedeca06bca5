/*
 * Parses dotted release versions with an optional dev, pre- or post-release suffix, orders them
 * and respells them for dpkg. Both compare and debian_version work on the parsed numbers, and
 * debian_version goes through parse, so it only formats texts the pattern accepts.
 */
#include "maintenance/version.h"

#include <QRegularExpression>

namespace lumaris {

namespace {

constexpr int kMaxVersionChars = 64;
constexpr int kMaxNumbers = 8;

const QRegularExpression& version_pattern() {
    // At most eight numbers of up to nine digits each, so every one fits in qint64; suffixes are
    // case-sensitive and attach directly for a, b and rc (2.9.0rc1) but after a dot for post and
    // dev (2.9.0.post1).
    static const QRegularExpression re(QStringLiteral(
        R"(^([0-9]{1,9}(?:\.[0-9]{1,9}){0,7})(?:(a|b|rc)([0-9]{1,9})|\.post([0-9]{1,9})|\.dev([0-9]{1,9}))?$)"));
    return re;
}

}  // namespace

std::optional<Version> Version::parse(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > kMaxVersionChars) {
        return std::nullopt;
    }
    const QRegularExpressionMatch m = version_pattern().match(t);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    Version v;
    const QStringList parts = m.captured(1).split(QLatin1Char('.'));
    if (parts.size() > kMaxNumbers) {
        return std::nullopt;
    }
    for (const QString& p : parts) {
        v.release << p.toLongLong();
    }
    if (!m.captured(2).isEmpty()) {
        const QString pre = m.captured(2);
        // Example: 2.9.0rc1 gives release [2, 9, 0], phase Candidate and number 1; with no suffix
        // the phase stays Release and the number 0.
        v.phase = pre == QLatin1String("a") ? Alpha : pre == QLatin1String("b") ? Beta : Candidate;
        v.number = m.captured(3).toLongLong();
    } else if (!m.captured(4).isEmpty()) {
        v.phase = Post;
        v.number = m.captured(4).toLongLong();
    } else if (!m.captured(5).isEmpty()) {
        v.phase = Dev;
        v.number = m.captured(5).toLongLong();
    }
    return v;
}

int Version::compare(const Version& other) const {
    // Missing numbers count as 0, so 1.2 equals 1.2.0; only when all tie do phase and then number
    // decide: 2.9.0.dev3 < 2.9.0a1 < 2.9.0.
    const qsizetype n = std::max(release.size(), other.release.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 a = release.value(i, 0);
        const qint64 b = other.release.value(i, 0);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (phase != other.phase) {
        return phase < other.phase ? -1 : 1;
    }
    if (number != other.number) {
        return number < other.number ? -1 : 1;
    }
    return 0;
}

QString debian_version(const QString& version) {
    const std::optional<Version> v = Version::parse(version);
    if (!v) {
        return {};
    }
    QStringList numbers;
    for (const qint64 n : v->release) {
        numbers << QString::number(n);
    }
    const QString base = numbers.join(QLatin1Char('.'));
    // The double tilde puts dev before the single-tilde pre-releases in dpkg's order, and + puts
    // post after the plain release; numbers are reprinted, so 02.9 becomes 2.9.
    switch (v->phase) {
        case Version::Dev:
            return base + QStringLiteral("~~dev") + QString::number(v->number);
        case Version::Alpha:
            return base + QStringLiteral("~a") + QString::number(v->number);
        case Version::Beta:
            return base + QStringLiteral("~b") + QString::number(v->number);
        case Version::Candidate:
            return base + QStringLiteral("~rc") + QString::number(v->number);
        case Version::Post:
            return base + QStringLiteral("+post") + QString::number(v->number);
        case Version::Release:
            break;
    }
    return base;
}

}  // namespace lumaris
