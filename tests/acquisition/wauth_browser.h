#pragma once

// The browser's part in WeJet's login tests: the login runs on a worker thread as in the
// settings window, while the test's main thread takes the authorisation address and follows
// the redirects to the loopback callback.

#include "acquisition/wauth_login.h"
#include "support/feedsim_process.h"

#include <QHostAddress>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <memory>
#include <mutex>

namespace lumaris::test {

// What the browser saw at the end of its redirects.
struct Page {
    int status = 0;
    QString content_type;
    QString body;
};

// One login on a worker thread. The authorisation address and the progress texts come back
// under a lock; setting the cancel flag on destruction frees the port in every case.
class LoginRun {
public:
    explicit LoginRun(bool open_browser = false, int timeout = 180) {
        thread_.reset(QThread::create([this, open_browser, timeout] {
            result_ = login_with_browser(
                timeout, open_browser,
                [this](const QString& url) {
                    std::lock_guard lock(mutex_);
                    url_ = url;
                },
                [this](const QString& text) {
                    std::lock_guard lock(mutex_);
                    statuses_ << text;
                },
                &cancel_);
        }));
        thread_->start();
    }
    ~LoginRun() {
        cancel_ = true;
        thread_->wait();
    }
    LoginRun(const LoginRun&) = delete;
    LoginRun& operator=(const LoginRun&) = delete;

    QString url() const {
        std::lock_guard lock(mutex_);
        return url_;
    }
    QStringList statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // True once the login listens and handed out its address.
    bool wait_url() {
        return wait_until([this] { return !url().isEmpty() || thread_->isFinished(); }) &&
               !url().isEmpty();
    }
    bool finish() {
        return wait_until([this] { return thread_->isFinished(); }, 60000);
    }
    void cancel() { cancel_ = true; }
    // Read only after finish().
    const WAuthLoginResult& result() const { return result_; }

private:
    mutable std::mutex mutex_;
    QString url_;
    QStringList statuses_;
    std::atomic_bool cancel_{false};
    WAuthLoginResult result_;
    std::unique_ptr<QThread> thread_;
};

// A GET as a browser does it: redirects followed (https to http included, as browsers do),
// the final page kept. `trusted` are further certificates to accept.
inline Page browse(const QString& url, const QList<QSslCertificate>& trusted = {}) {
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QUrl next(url);
    Page page;
    for (int hop = 0; hop < 5; ++hop) {
        QNetworkRequest request(next);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        if (!trusted.isEmpty()) {
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            ssl.addCaCertificates(trusted);
            request.setSslConfiguration(ssl);
        }
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        wait_until([&] { return reply->isFinished(); });
        page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        page.content_type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
        page.body = QString::fromUtf8(reply->readAll());
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (page.status < 300 || page.status >= 400 || location.isEmpty()) {
            break;
        }
        next = next.resolved(location);
    }
    return page;
}

// The raw answer of the loopback server to bytes written on one connection.
inline QByteArray raw_exchange(const QByteArray& bytes) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), WAUTH_LOOPBACK_PORT);
    if (!socket.waitForConnected(5000)) {
        return {};
    }
    socket.write(bytes);
    QByteArray answer;
    wait_until([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    return answer + socket.readAll();
}

inline QString query_item(const QString& url, const QString& name) {
    return QUrlQuery(QUrl(url)).queryItemValue(name, QUrl::FullyDecoded);
}

inline bool port_free() {
    QTcpServer probe;
    return probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), WAUTH_LOOPBACK_PORT);
}

}  // namespace lumaris::test
