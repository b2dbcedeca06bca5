#pragma once

// Reading an update manifest and deciding what it offers. Pure code: the same decision
// serves the program, the settings window and lumaris-inspect (offline).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace lumaris {

inline constexpr qint64 UPDATE_MAX_MANIFEST_BYTES = 1024 * 1024;
inline constexpr qint64 UPDATE_MAX_PACKAGE_BYTES = 512LL * 1024 * 1024;
inline constexpr int UPDATE_MAX_REDIRECTS = 5;

// HTTPS, or plain HTTP to a loopback address; anything else (file:, ftp:, HTTP elsewhere)
// is refused with the reason in *why.
bool is_allowed_update_url(const QUrl& url, QString* why);
bool is_loopback_host(const QString& host);

// 64 hexadecimal digits (any case, surrounding blanks ignored).
bool is_sha256_digest(const QString& text);

// The Debian architecture this program was built for (amd64, arm64, i386, armhf, ...).
QString debian_architecture();

struct UpdatePackage {
    QString kind;  // "deb", "installer" or "zip"
    QString url;
    QString sha256;          // lower case
    QString user_interface;  // installer only: progress, full, ...
};

struct UpdateDecision {
    enum Outcome {
        ManifestError,   // not a JSON object, too large, ...
        MissingVersion,  // latest_version absent or empty
        InvalidVersion,  // not a version
        UpToDate,        // nothing offered
        Offered,         // package is set
        NoPackage,       // a newer version but no usable package; refusals say why
    };
    Outcome outcome = ManifestError;
    QString error;  // for ManifestError / InvalidVersion
    QString remote_version;
    bool downgrade = false;
    std::optional<UpdatePackage> package;
    QStringList refusals;  // why packages of the manifest were not usable

    bool offered() const { return outcome == Offered; }
    QString outcome_name() const;
};

// `kind`: "deb" (with `arch`), "installer" or "zip".
UpdateDecision decide_update(const QByteArray& manifest, const QString& current_version,
                             bool upgrade_only, const QString& kind, const QString& arch);

}  // namespace lumaris
