/*
 * A minimal HTTP responder, on its own thread, for tests of token acquisition. Impl lives on that
 * thread and accepts local connections. It reads each request up to the blank line, parses the
 * method, path and Authorization header, and asks the owner's handle for a reply, which it writes
 * after an optional delay before closing. The owner counts and stores requests under a mutex and
 * delegates to a replaceable handler. service_handler builds a handler that trades login keys for
 * refresh tokens and refresh tokens for access tokens over shared Service state.
 */
#include "talvo_auth_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace lumaris::test {

class TalvoAuthServer::Impl : public QObject {
public:
    explicit Impl(TalvoAuthServer& owner) : owner_(owner) {
        // One signal can stand for several queued sockets, so every pending socket is drained
        // here.
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (server_.hasPendingConnections()) {
                serve(server_.nextPendingConnection());
            }
        });
    }

    bool listen(quint16 port) { return server_.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return server_.serverPort(); }

private:
    void serve(QTcpSocket* socket) {
        // Parenting to Impl keeps the socket on the worker thread's object tree, so it is deleted
        // with Impl if it never disconnects.
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        // Per-socket state shared with the lambda: the buffer collects chunks until the header
        // ends, and answered stops later data from producing a second reply.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            if (*answered) {
                return;  // already answered
            }
            *buffer += socket->readAll();
            // A header split across reads waits for more data. Anything after the blank line is
            // never parsed.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            *answered = true;
            AuthRequest request;
            // "POST /api/refresh HTTP/1.1" gives method POST and path /api/refresh. A shorter line
            // leaves the missing parts empty, because value() returns a default.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = QString::fromLatin1(first.value(0));
            request.path = QString::fromLatin1(first.value(1));
            for (const QByteArray& line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                // Header names compare case-insensitively, and a repeated Authorization header
                // keeps the last value.
                if (colon > 0 && line.left(colon).trimmed().toLower() == "authorization") {
                    request.authorization = QString::fromLatin1(line.mid(colon + 1).trimmed());
                }
            }
            const AuthReply reply = owner_.handle(request);
            // The QPointer lets a delayed answer skip a socket that was deleted in the meantime.
            QPointer<QTcpSocket> target(socket);
            auto answer = [target, reply] {
                if (!target) {
                    return;
                }
                // Content-Length counts the body's bytes. Connection: close together with
                // disconnectFromHost gives each connection exactly one reply.
                QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) +
                                 " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                                 QByteArray::number(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + reply.body;
                target->write(out);
                target->disconnectFromHost();
            };
            if (reply.delay_ms > 0) {
                QTimer::singleShot(reply.delay_ms, socket, answer);
            } else {
                answer();
            }
        });
    }

    TalvoAuthServer& owner_;
    QTcpServer server_{this};
};

TalvoAuthServer::TalvoAuthServer() : thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(QStringLiteral("TalvoAuthServer"));
    // Impl is created without a parent so it can be moved to the worker thread. It is scheduled
    // for deletion there when the thread finishes.
    impl_ = new Impl(*this);
    impl_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, impl_, &QObject::deleteLater);
    thread_->start();
}

TalvoAuthServer::~TalvoAuthServer() {
    // The destructor blocks until the worker thread has stopped, so no connection is served after
    // the owner is gone.
    thread_->quit();
    thread_->wait();
}

bool TalvoAuthServer::listen(quint16 port) {
    bool ok = false;
    // BlockingQueuedConnection runs the lambda on the worker thread and waits for it, so ok and
    // port_ are set before the return. Calling this from the worker thread itself would deadlock.
    QMetaObject::invokeMethod(
        impl_,
        [this, port, &ok] {
            ok = impl_->listen(port);
            // port_ holds the port actually bound, which differs from the argument when 0 lets the
            // system choose.
            port_ = impl_->port();
        },
        Qt::BlockingQueuedConnection);
    return ok;
}

void TalvoAuthServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

int TalvoAuthServer::count(const QString& path) const {
    std::lock_guard lock(mutex_);
    return counts_.value(path);
}

QList<AuthRequest> TalvoAuthServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TalvoAuthServer::reset_counts() {
    std::lock_guard lock(mutex_);
    counts_.clear();
    requests_.clear();
}

AuthReply TalvoAuthServer::handle(const AuthRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        ++counts_[request.path];
        requests_ << request;
        handler = handler_;
    }
    // With no handler set, every request gets 404 and an empty JSON object.
    return handler ? handler(request) : AuthReply{404, "{}", 0};
}

bool TalvoAuthServer::Service::access_valid(const QString& token) const {
    std::lock_guard lock(mutex);
    return access_tokens.contains(token);
}

TalvoAuthServer::Handler TalvoAuthServer::service_handler(const std::shared_ptr<Service>& s) {
    return [s](const AuthRequest& r) -> AuthReply {
        // The token is whatever follows "Bearer ". Any other form of the header gives an empty
        // QString.
        const QString bearer = r.authorization.startsWith(QLatin1String("Bearer "))
                                   ? r.authorization.mid(7)
                                   : QString();
        std::lock_guard lock(s->mutex);
        if (r.method != QLatin1String("POST")) {
            return {405, R"({"ok":false,"error":"method"})", 0};
        }
        if (r.path == QLatin1String("/api/refresh")) {
            // removeOne makes each login key single-use, so a second refresh with the same key
            // gets 401.
            if (!s->login_keys.removeOne(bearer)) {
                return {401, R"({"ok":false,"error":"invalid_login_key","code":4101})", 0};
            }
            // One counter serves both kinds of token, so names never repeat: a first refresh
            // yields rt_issued1, and a following access call yields at_issued2.
            const QString token = QStringLiteral("rt_issued%1").arg(++s->issued);
            s->refresh_tokens << token;
            // refresh_lifetime is spliced in as raw text after the token field, so it has to be a
            // valid JSON key-value fragment.
            return {
                200,
                "{\"ok\":true,\"token\":\"" + token.toLatin1() + "\"," + s->refresh_lifetime + "}",
                0};
        }
        if (r.path == QLatin1String("/api/access")) {
            // While access_down is set, every access request gets 429 before its token is checked.
            if (s->access_down) {
                return {429, R"({"ok":false,"error":"slow down"})", 0};
            }
            // Refresh tokens are not consumed, so one refresh token can fetch many access tokens.
            if (!s->refresh_tokens.contains(bearer)) {
                return {401, R"({"ok":false,"error":"invalid refresh token","code":4201})", 0};
            }
            const QString token = QStringLiteral("at_issued%1").arg(++s->issued);
            s->access_tokens << token;
            return {
                200,
                "{\"ok\":true,\"token\":\"" + token.toLatin1() + "\"," + s->access_lifetime + "}",
                0};
        }
        return {404, "{}", 0};
    };
}

}  // namespace lumaris::test
