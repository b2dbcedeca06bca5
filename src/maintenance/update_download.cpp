/*
 * Fetches one URL into memory or a file while blocking in a local event loop, following redirects
 * by hand, hashing with SHA-256 and enforcing a byte cap. fetch_to_memory and fetch_to_file both
 * call run, which checks each URL with is_allowed_update_url and issues a GET. It streams chunks
 * through readyRead into the hash and the sink, and on finish decides between redirect, failure
 * and success. reply_ points at the request in flight so that cancel and the destructor can abort
 * it; cancelled_ is reset at the start of each run.
 */
#include "maintenance/update_download.h"

#include "config/app_constants.h"
#include "maintenance/update_manifest.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace lumaris {

UpdateFetcher::UpdateFetcher(QObject* parent)
    : QObject(parent), nam_(new QNetworkAccessManager(this)) {}

// Aborts a request still in flight so the reply does not outlive its owner.
UpdateFetcher::~UpdateFetcher() {
    if (reply_) {
        reply_->abort();
    }
}

// Runs from a signal while run's loop is executing. The abort makes the reply emit finished, which
// ends the loop, and run then reports cancellation.
void UpdateFetcher::cancel() {
    cancelled_ = true;
    if (reply_) {
        reply_->abort();
    }
}

FetchResult UpdateFetcher::fetch_to_memory(const QUrl& url, qint64 max_bytes, int timeout_ms) {
    return run(url, nullptr, max_bytes, timeout_ms, {});
}

FetchResult UpdateFetcher::fetch_to_file(const QUrl& url, const QString& path, qint64 max_bytes,
                                         int timeout_ms, const Progress& progress) {
    // A failed or cancelled download deletes the partial file, so the path survives only with a
    // complete body.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        FetchResult r;
        r.error = QStringLiteral("无法写入 %1: %2").arg(path, file.errorString());
        return r;
    }
    FetchResult r = run(url, &file, max_bytes, timeout_ms, progress);
    file.close();
    if (!r.ok) {
        QFile::remove(path);
    }
    return r;
}

FetchResult UpdateFetcher::run(const QUrl& first_url, QFile* file, qint64 max_bytes, int timeout_ms,
                               const Progress& progress) {
    FetchResult result;
    cancelled_ = false;
    QUrl url = first_url;
    QString why;
    if (!is_allowed_update_url(url, &why)) {
        result.error = why;
        return result;
    }
    // Each pass is one request. A redirect restarts the loop with a fresh hash and fresh counters,
    // so only the final response's bytes count; hop counts the redirects followed.
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader,
                          QStringLiteral("Lumaris/%1").arg(APP_VERSION));
        // Redirects are handled manually so that every hop's target can be checked.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        // setTransferTimeout aborts when no data moves for timeout_ms; it does not limit the total
        // time.
        request.setTransferTimeout(timeout_ms);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray body;
        qint64 received = 0;
        qint64 announced = -1;
        QString failure;

        QNetworkReply* reply = nam_->get(request);
        reply_ = reply;
        // Bounds buffering so readyRead drains the reply in chunks of up to 256 KiB.
        reply->setReadBufferSize(256 * 1024);
        QEventLoop loop;
        // Keeps only the first reason, so later callbacks caused by the same abort do not
        // overwrite it.
        auto fail = [&](const QString& why_text) {
            if (failure.isEmpty()) {
                failure = why_text;
            }
            reply->abort();
        };
        auto status_of = [reply] {
            return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        };
        // Content-Length is checked against the cap before any body arrives: 50 MB announced
        // against a 40 MB cap aborts at once. Headers of responses outside 2xx are ignored here.
        connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
            const int status = status_of();
            if (status < 200 || status >= 300) {
                return;  // redirects and errors are read when the reply ends
            }
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid()) {
                announced = length.toLongLong();
                if (announced > max_bytes) {
                    fail(QStringLiteral("文件大小 %1 字节超过上限 %2")
                             .arg(announced)
                             .arg(max_bytes));
                }
            }
        });
        connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            const int status = status_of();
            if (status < 200 || status >= 300) {
                // Bodies of redirects and error pages are drained and discarded, never hashed or
                // written.
                reply->readAll();
                return;
            }
            while (reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(256 * 1024);
                received += chunk.size();
                if (received > max_bytes) {
                    fail(QStringLiteral("数据超过上限 %1 字节").arg(max_bytes));
                    return;
                }
                // A body longer than its announced length is refused while it arrives. A shorter
                // one is caught after the reply ends.
                if (announced >= 0 && received > announced) {
                    fail(QStringLiteral("数据超过声明的长度 %1 字节").arg(announced));
                    return;
                }
                hash.addData(chunk);
                if (file != nullptr) {
                    if (file->write(chunk) != chunk.size()) {
                        fail(QStringLiteral("写入失败: %1").arg(file->errorString()));
                        return;
                    }
                } else {
                    body += chunk;
                }
            }
            if (progress) {
                progress(received, announced);
            }
        });
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Skipped when the reply has already finished, because finished would not be emitted
        // again.
        if (!reply->isFinished()) {
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        // deleteLater keeps reply valid for the status, header and error reads below.
        reply->deleteLater();
        reply_ = nullptr;
        const int status = status_of();
        // Cancellation takes precedence over any other failure reason.
        if (cancelled_) {
            result.cancelled = true;
            result.error = QStringLiteral("已取消");
            return result;
        }
        if (!failure.isEmpty()) {
            result.error = failure;
            return result;
        }
        if (status >= 300 && status < 400) {
            const QUrl target =
                url.resolved(reply->header(QNetworkRequest::LocationHeader).toUrl());
            if (hop + 1 > UPDATE_MAX_REDIRECTS) {
                result.error = QStringLiteral("重定向超过 %1 次").arg(UPDATE_MAX_REDIRECTS);
                return result;
            }
            if (url.scheme().toLower() == QLatin1String("https") &&
                target.scheme().toLower() != QLatin1String("https")) {
                result.error = QStringLiteral("拒绝从 HTTPS 重定向到 %1").arg(target.scheme());
                return result;
            }
            if (!is_allowed_update_url(target, &why)) {
                result.error = QStringLiteral("重定向目标被拒绝: %1").arg(why);
                return result;
            }
            // Empties the file so the next hop writes from the start.
            if (file != nullptr && (!file->seek(0) || !file->resize(0))) {
                result.error = file->errorString();
                return result;
            }
            url = target;
            continue;
        }
        if (reply->error() != QNetworkReply::NoError) {
            // Cancellation and fail() were handled above. Any remaining OperationCanceledError
            // therefore comes from the transfer time-out's abort and is reported as a time-out.
            const bool timed_out = reply->error() == QNetworkReply::OperationCanceledError ||
                                   reply->error() == QNetworkReply::TimeoutError;
            result.error = timed_out
                               ? QStringLiteral("连接超时或停顿超过 %1 秒").arg(timeout_ms / 1000)
                               : reply->errorString();
            return result;
        }
        if (status < 200 || status >= 300) {
            result.error = QStringLiteral("HTTP 状态 %1").arg(status);
            return result;
        }
        // A body shorter than Content-Length fails, e.g. 900 of 1000 bytes.
        if (announced >= 0 && received != announced) {
            result.error =
                QStringLiteral("数据不完整（收到 %1 / %2 字节）").arg(received).arg(announced);
            return result;
        }
        if (file != nullptr && !file->flush()) {
            result.error = file->errorString();
            return result;
        }
        result.ok = true;
        result.bytes = received;
        // The hash covers the whole final body and is returned as lower-case hex.
        result.sha256 = QString::fromLatin1(hash.result().toHex());
        result.body = std::move(body);
        // The final progress call reports received as both values, so a listener sees completion
        // even when no length was announced.
        if (progress) {
            progress(received, received);
        }
        return result;
    }
}

}  // namespace lumaris
