#pragma once

// Fetching the manifest and the package: HTTPS with certificate checks (HTTP only to
// loopback), never from HTTPS to HTTP, at most five redirects, a size cap, never past the
// announced length. The time-out bounds connecting and pauses, not a transfer that keeps
// moving. The package's SHA-256 is computed while it streams to disk.

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace lumaris {

struct FetchResult {
    bool ok = false;
    bool cancelled = false;
    QString error;
    QByteArray body;  // fetch_to_memory only
    QString sha256;   // lower-case hex of what was received
    qint64 bytes = 0;
};

class UpdateFetcher : public QObject {
public:
    using Progress = std::function<void(qint64 received, qint64 total)>;

    explicit UpdateFetcher(QObject* parent = nullptr);
    ~UpdateFetcher() override;

    // Both run a local event loop until done (the caller's dialogs stay alive).
    FetchResult fetch_to_memory(const QUrl& url, qint64 max_bytes, int timeout_ms);
    FetchResult fetch_to_file(const QUrl& url, const QString& path, qint64 max_bytes,
                              int timeout_ms, const Progress& progress = {});
    // Aborts the transfer under way at once.
    void cancel();

private:
    FetchResult run(const QUrl& url, QFile* file, qint64 max_bytes, int timeout_ms,
                    const Progress& progress);

    QNetworkAccessManager* nam_;
    QPointer<QNetworkReply> reply_;
    bool cancelled_ = false;
};

}  // namespace lumaris
