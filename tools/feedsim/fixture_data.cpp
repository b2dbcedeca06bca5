/*
 * Supplies the Kovra and WeJet services with their starting bulletins, remarks pages and logos
 * from the test fixture directory. load_fixture reads a JSON fixture and rewrites its remarks-page
 * address prefix into "${base}/tsunami/", leaving the placeholder for the serving service to
 * expand. fixture_http_paths names the HTTP paths such a service should register.
 * fixture_http_reply answers them: remarks pages are read from disk, and every logo path gets the
 * same one-pixel image. Both readers share the directory lookup and the size cap.
 */
#include "fixture_data.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace lumaris::feedsim {

namespace {

// Caps each fixture and remarks page at 4 MiB; larger files count as unreadable.
constexpr qint64 kMaxFixtureBytes = 4 * 1024 * 1024;

// The environment variable, when set and non-empty, replaces the compiled-in fixture directory.
QString fixture_dir() {
    const QString other = qEnvironmentVariable("LUMARIS_FEEDSIM_FIXTURES");
    return other.isEmpty() ? QStringLiteral(LUMARIS_FEEDSIM_FIXTURE_DIR) : other;
}

// The fixtures name the tsunami centre's pages under this address.
const QByteArray kFixturePageBase = QByteArrayLiteral("https://tsunami.invalid/warning/");

// The smallest valid PNG (one transparent pixel), standing in for a bulletin logo.
const QByteArray kPixelPng =
    QByteArray::fromBase64(QByteArrayLiteral("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQ"
                                             "VR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="));

}  // namespace

QJsonValue load_fixture(const QString& relative_path, QString* error) {
    QFile f(QDir(fixture_dir()).filePath(relative_path));
    // The size check runs after a successful open, so the message says "too large" when the file
    // was opened and gives the open error otherwise.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFixtureBytes) {
        *error = QStringLiteral("cannot read fixture %1: %2")
                     .arg(f.fileName(), f.isOpen() ? QStringLiteral("too large") : f.errorString());
        return {};
    }
    QByteArray text = f.readAll();
    // Rewrites each occurrence in the raw text before parsing, so the addresses change wherever
    // they appear in the JSON.
    text.replace(kFixturePageBase, QByteArrayLiteral("${base}/tsunami/"));
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &perr);
    if (perr.error != QJsonParseError::NoError) {
        *error = QStringLiteral("fixture %1: %2").arg(f.fileName(), perr.errorString());
        return {};
    }
    // The top-level array or object as a value; errors return the null value with *error set.
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

QStringList fixture_http_paths() {
    return {QStringLiteral("/tsunami/TS2024001.html"), QStringLiteral("/tsunami/no_marker.html"),
            QStringLiteral("/images/logo/黄色.png")};
}

std::optional<HttpReply> fixture_http_reply(const QString& path) {
    // mid(9) drops the 9-character "/tsunami/" prefix, so "/tsunami/TS2024001.html" is read from
    // kovra/remarks/TS2024001.html. A missing or oversized file answers 404.
    if (path.startsWith(QLatin1String("/tsunami/"))) {
        QFile f(QDir(fixture_dir()).filePath(QStringLiteral("kovra/remarks/") + path.mid(9)));
        if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFixtureBytes) {
            return HttpReply{404, "text/plain; charset=utf-8", "not found\n"};
        }
        return HttpReply{200, "text/html; charset=utf-8", f.readAll()};
    }
    // Any name under /images/logo/ gets the same image, whatever colour it names.
    if (path.startsWith(QLatin1String("/images/logo/"))) {
        return HttpReply{200, "image/png", kPixelPng};
    }
    // nullopt tells the caller this path is not a fixture path.
    return std::nullopt;
}

}  // namespace lumaris::feedsim
