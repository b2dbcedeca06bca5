#pragma once

// A small real HTTP/1.1 server on the loopback interface for the tests of code that fetches
// web pages: fixed answers per path, plus the misbehaviours a page host can show (held
// answers, endless slow bodies, oversized bodies, redirects). Lives on the test's thread;
// the test's event loop (QTRY_*, QSignalSpy::wait) drives it.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace lumaris::test {

class LoopbackHttpServer {
public:
    enum class Kind {
        Whole,    // the body at once
        Hold,     // nothing until release_held()
        Drip,     // headers without a length, then one byte every 50 ms for ever
        Chunked,  // the body in 64 KiB chunks without a length
    };
    struct Response {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        Kind kind = Kind::Whole;
    };

    LoopbackHttpServer() {
        server_ = std::make_unique<QTcpServer>();
        server_->listen(QHostAddress::LocalHost, 0);
        QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] {
            // One newConnection signal can stand for several queued sockets, so all of them are
            // drained. Accepted sockets are children of the server and are destroyed with it.
            while (QTcpSocket* socket = server_->nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    // The "answered" property means that later bytes on the same connection, such
                    // as a request body or a second request, never produce a second answer.
                    if (end < 0 || socket->property("answered").toBool()) {
                        return;
                    }
                    socket->setProperty("answered", true);
                    // From "GET /a?b=1 HTTP/1.1" the second word gives "/a?b=1", query included,
                    // and that is also the key for counts and routes. A request line without a
                    // space falls back to "/".
                    const QList<QByteArray> first =
                        buffer->left(buffer->indexOf("\r\n")).split(' ');
                    answer(socket, first.size() > 1 ? first.at(1) : QByteArray("/"));
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    quint16 port() const { return server_->serverPort(); }
    QString url(const QByteArray& path) const {
        return QStringLiteral("http://127.0.0.1:%1").arg(port()) + QString::fromLatin1(path);
    }

    // A path ending in "*" answers every path that starts with what comes before it.
    void route(const QByteArray& path, Response response) { routes_.insert(path, response); }
    void redirect(const QByteArray& path, const QByteArray& location) {
        route(path, Response{302, QByteArray(), {{"Location", location}}, Kind::Whole});
    }
    // Counted by the path as requested, not by the route pattern that matched it; a path never
    // seen gives 0.
    int requests(const QByteArray& path) const { return counts_.value(path); }
    // Only entries whose socket is still open are counted; closed ones stay in held_ until
    // release_held() runs.
    int held() const {
        int n = 0;
        for (const auto& h : held_) {
            n += h.first ? 1 : 0;
        }
        return n;
    }
    // Answers every held request with its route's body.
    void release_held() {
        // The list is taken and cleared before anything is written, so each held request is
        // answered once and held() is left at zero. Sockets closed meanwhile are skipped.
        const auto held = held_;
        held_.clear();
        for (const auto& [socket, response] : held) {
            if (socket) {
                write_whole(socket, response);
            }
        }
    }

private:
    void answer(QTcpSocket* socket, const QByteArray& path) {
        counts_[path] += 1;
        Response response{404, QByteArray("not found"), {}, Kind::Whole};
        if (routes_.contains(path)) {
            response = routes_.value(path);
        } else {
            for (auto it = routes_.constBegin(); it != routes_.constEnd(); ++it) {
                if (it.key().endsWith('*') && path.startsWith(it.key().chopped(1))) {
                    response = it.value();
                    break;
                }
            }
        }
        switch (response.kind) {
            case Kind::Whole:
                write_whole(socket, response);
                break;
            case Kind::Hold:
                // Nothing is written and the connection stays open. The QPointer lets held() and
                // release_held() notice when the client has gone away.
                held_.append({QPointer<QTcpSocket>(socket), response});
                break;
            case Kind::Drip: {
                socket->write(head(response, QByteArray()));
                // The timer is parented to the socket, so it stops when the socket is deleted
                // after disconnect.
                auto* timer = new QTimer(socket);
                QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
                timer->start(50);
                break;
            }
            case Kind::Chunked: {
                socket->write(head(response, "Transfer-Encoding: chunked\r\n"));
                const QByteArray chunk(64 * 1024, 'a');
                // Sends ceil(body size / 65536) chunks of 'a' and never the body's own bytes. A
                // 100000-byte body gives two chunks, 131072 bytes in all, each prefixed by
                // "10000", the length in hex.
                for (qsizetype sent = 0; sent < response.body.size(); sent += chunk.size()) {
                    socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
                }
                socket->write("0\r\n\r\n");
                break;
            }
        }
    }

    static QByteArray head(const Response& r, const QByteArray& length_line) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
        for (const auto& [name, value] : r.headers) {
            out += name + ": " + value + "\r\n";
        }
        // Every answer asks the client to close, because only one request is read per connection.
        return out + length_line + "Connection: close\r\n\r\n";
    }

    static void write_whole(QTcpSocket* socket, const Response& r) {
        bool has_length = false;
        for (const auto& [name, value] : r.headers) {
            has_length = has_length || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
        }
        socket->write(
            head(r, has_length ? QByteArray()
                               : "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n"));
        socket->write(r.body);
        // disconnectFromHost() closes only after pending writes are flushed, so the body is not
        // cut short.
        socket->disconnectFromHost();
    }

    std::unique_ptr<QTcpServer> server_;
    QHash<QByteArray, Response> routes_;
    QHash<QByteArray, int> counts_;
    QList<std::pair<QPointer<QTcpSocket>, Response>> held_;
};

}  // namespace lumaris::test
