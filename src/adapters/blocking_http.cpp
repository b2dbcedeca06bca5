/*
 * Runs one HTTP request synchronously by spinning a private QEventLoop on the caller's thread
 * until the reply finishes, the time limit passes, the body would grow past 4 MiB, or the stop
 * callback answers true. A 50 ms timer wakes the loop so the limit and stop are checked even when
 * the network is idle. An unfinished or oversized reply is aborted and its body cleared; a
 * finished reply with no HTTP status carries the reply's error string.
 */
#include "adapters/blocking_http.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace lumaris {

namespace {

// Body cap of 4 MiB, checked before each incoming chunk is appended.
constexpr qint64 kBodyLimit = 4LL * 1024 * 1024;

}  // namespace

BlockingReply blocking_http_request(const QByteArray& verb, const QUrl& url,
                                    const HttpHeaders& headers, const QByteArray& body,
                                    double timeout, const std::function<bool()>& stop) {
    BlockingReply out;
    // An empty std::function means the request is never stopped early.
    auto stopping = [&stop] { return stop && stop(); };
    if (stopping()) {
        out.cancelled = true;
        return out;
    }
    // A fresh network manager for each call, with proxies explicitly turned off.
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    // The timeout is clamped to between 1 ms and one hour; for example 2.5 seconds becomes 2500
    // ms.
    const qint64 limit_ms = static_cast<qint64>(std::clamp(timeout, 0.001, 3600.0) * 1000.0);
    // Any verb other than GET or POST goes through sendCustomRequest, which sends the body along
    // with it.
    QNetworkReply* reply = verb == "GET"    ? network.get(request)
                           : verb == "POST" ? network.post(request, body)
                                            : network.sendCustomRequest(request, verb, body);
    bool too_big = false;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        // Rejects the chunk before reading it, so out.body stays within the cap; the too_big flag
        // then ends the wait loop.
        if (reply->bytesAvailable() + out.body.size() > kBodyLimit) {
            too_big = true;
            loop.quit();
            return;
        }
        out.body += reply->readAll();
    });
    QTimer check;
    check.setInterval(50);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (stopping() || clock.elapsed() >= limit_ms) {
            loop.quit();
        }
    });
    check.start();
    // Returns at once when the thread's event loop was told to quit (a stopping poller).
    while (!reply->isFinished() && !too_big && !stopping() && clock.elapsed() < limit_ms) {
        // A non-zero result means exit() was called on this loop with an error code, so the wait
        // ends at once.
        if (loop.exec() != 0) {
            break;
        }
    }
    if (!reply->isFinished() || too_big) {
        // The elapsed time is checked before abort so the reason can be reported. Ending without
        // an oversized body and before the limit counts as cancelled, with no error text.
        const bool timed_out = clock.elapsed() >= limit_ms;
        reply->abort();
        out.body.clear();
        if (too_big) {
            out.error = QStringLiteral("响应体超过 4 MiB 上限");
        } else if (timed_out) {
            out.error = QStringLiteral("请求超时");
        } else {
            out.cancelled = true;
        }
        return out;
    }
    // Picks up any bytes that arrived after the last readyRead.
    out.body += reply->readAll();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (out.status == 0) {
        out.error = reply->errorString();
    }
    return out;
}

}  // namespace lumaris
