/*
 * Serves a SimulatedService's HTTP paths on a loopback TCP server with a minimal HTTP/1.1
 * implementation that closes the connection after each answer. A connection is parsed in
 * on_ready_read and routed by dispatch through the stall and refusal checks to handle(). The
 * Response is then turned into a Transfer by start_response and fed to the socket in pieces by
 * pump. Each transfer is held in transfers_ until its socket is destroyed. The socket property
 * "feedsim_answered" marks connections whose request has been taken, so later data is discarded
 * and the idle timer spares them.
 */
#include "http_service.h"

#include "output.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace lumaris::feedsim {

namespace {

// The request head may take up to 16 KiB; a head without its blank line by then aborts the
// connection.
constexpr qint64 kMaxHeadBytes = 16 * 1024;
constexpr qint64 kChunkBytes = 256 * 1024;
// pump tops up the socket's queue to about 1 MiB, then waits for bytesWritten before sending more.
constexpr qint64 kWriteAhead = 1024 * 1024;  // bytes queued on a socket before waiting
constexpr int kTrickleTickMs = 100;
constexpr int kStallPollMs = 50;
// Counted against transfers_, so connections still waiting for their request are not included.
constexpr int kMaxConnections = 256;

}  // namespace

// Uses the built-in path when it is a directory. Otherwise it uses ../share/lumaris/feedsim/<name>
// beside the executable, for an installed layout.
QString feedsim_share_dir(const QString& built_in, const QString& name) {
    if (QFileInfo(built_in).isDir()) {
        return built_in;
    }
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../share/lumaris/feedsim/") + name);
}

// One answer in progress. The socket pointer is guarded because the socket may be destroyed before
// the body is out.
struct HttpService::Transfer {
    QPointer<QTcpSocket> socket;
    QString path;
    Response response;
    std::unique_ptr<QFile> file;
    qint64 total = 0;  // body bytes to send; -1: endless
    qint64 sent = 0;
    QTimer* tick = nullptr;
    bool done = false;
};

// Registers no WebSocket paths with the base class, only HTTP ones.
HttpService::HttpService(QString name, QStringList http_paths, QObject* parent)
    : SimulatedService(std::move(name), {}, std::move(http_paths), parent) {}

bool HttpService::listen(quint16 port, QString* error) {
    server_ = new_server();
    connect(server_, &QTcpServer::pendingConnectionAvailable, this,
            &HttpService::on_new_connection);
    // Binds the loopback interface only; port 0 lets the system pick, and port() reports the
    // result.
    if (!server_->listen(QHostAddress::LocalHost, port)) {
        *error = QStringLiteral("%1: cannot listen on 127.0.0.1:%2: %3")
                     .arg(name())
                     .arg(port)
                     .arg(server_->errorString());
        return false;
    }
    log_event(QStringLiteral("%1 listening on %2 (HTTP %3)")
                  .arg(name(), base_url(), http_paths().join(QStringLiteral(", "))));
    return true;
}

quint16 HttpService::port() const {
    return server_ != nullptr ? server_->serverPort() : 0;
}

QString HttpService::base_url() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(tls() ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port());
}

QJsonObject HttpService::endpoints_entry() const {
    return QJsonObject{
        {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), static_cast<int>(port())},
        {QStringLiteral("scheme"), tls() ? QStringLiteral("https") : QStringLiteral("http")}};
}

QByteArray HttpService::sample_frame(const QString& /*path*/) const {
    return QByteArrayLiteral("{}");
}

// A registered path ending in '/' covers everything below it, e.g. "/tsunami/" matches
// "/tsunami/TS2024001.html". Otherwise the match must be exact, and the first registered path that
// matches wins.
QString HttpService::fault_path(const QString& path) const {
    for (const QString& p : http_paths()) {
        if (p == path || (p.endsWith(QLatin1Char('/')) && path.startsWith(p))) {
            return p;
        }
    }
    return {};
}

void HttpService::on_new_connection() {
    while (server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        // Over the limit, new connections are aborted without an answer.
        if (transfers_.size() >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
        // A client that has not completed a request within 10 seconds is aborted. The timer is
        // parented to the socket, so it dies with the socket.
        QTimer::singleShot(10000, socket, [socket] {
            if (socket->property("feedsim_answered").isNull()) {
                socket->abort();
            }
        });
        // Data may already be buffered before readyRead is connected, so it is handled now rather
        // than waiting for another signal.
        if (socket->bytesAvailable() > 0) {
            on_ready_read(socket);
        }
    }
}

void HttpService::on_ready_read(QTcpSocket* socket) {
    if (!socket->property("feedsim_answered").isNull()) {
        socket->readAll();  // nothing more is read from a client once answered
        return;
    }
    // peek leaves the data in the socket, so a partial request is parsed again from the start when
    // more arrives.
    const QByteArray data = socket->peek(kMaxHeadBytes + kMaxRequestBodyBytes);
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0) {
        if (data.size() >= kMaxHeadBytes) {
            socket->setProperty("feedsim_answered", true);
            socket->abort();
        }
        return;
    }
    Request request;
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    // The request line must have exactly three space-separated parts with a path starting at '/';
    // otherwise 400 and close.
    if (first.size() != 3 || !first.at(1).startsWith('/')) {
        socket->setProperty("feedsim_answered", true);
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    request.method = first.at(0).toUpper();
    const QUrl url = QUrl::fromEncoded(first.at(1));
    request.path = url.path();
    request.query = QUrlQuery(url);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            // Header names are lowercased, and a repeated header keeps only its last value.
            request.headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
        }
    }
    // A missing Content-Length, or one that is not a number, reads as 0.
    const qint64 length = request.headers.value("content-length", "0").toLongLong();
    if (length < 0 || length > kMaxRequestBodyBytes) {
        socket->setProperty("feedsim_answered", true);
        socket->write(
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    if (data.size() < end + 4 + length) {
        return;  // wait for the rest of the body
    }
    request.body = data.mid(end + 4, length);
    // Consumes only the head and declared body from the socket, then marks the socket answered
    // before dispatching.
    socket->read(end + 4 + length);
    socket->setProperty("feedsim_answered", true);
    dispatch(socket, request);
}

void HttpService::dispatch(QTcpSocket* socket, const Request& request) {
    const QString fp = fault_path(request.path);
    // Paths outside the registered ones get 404 directly, skipping stall and refusal checks.
    if (fp.isEmpty()) {
        Response r;
        r.status = 404;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "not found\n";
        start_response(socket, request.path, r);
        return;
    }
    if (stalled(fp)) {
        // Held until the stall ends; the client sees nothing meanwhile.
        log_event(
            QStringLiteral("%1: endpoint stalled, request left unanswered").arg(endpoint(fp)));
        // The poll timer is parented to the socket, so a client that disconnects during a stall
        // takes the timer and its pending request with it.
        auto* poll = new QTimer(socket);
        poll->setInterval(kStallPollMs);
        connect(poll, &QTimer::timeout, this, [this, socket, request, poll, fp] {
            if (!stalled(fp)) {
                poll->deleteLater();
                dispatch(socket, request);
            }
        });
        poll->start();
        return;
    }
    const QString refusal = this->refusal(fp);
    if (!refusal.isEmpty()) {
        // The refusal text is "<status>x<count>", e.g. "503x2". That re-registers the refusal with
        // count 1 for the next request, and "503x1" returns the path to normal after this one.
        // "all" refuses until changed elsewhere.
        const qsizetype x = refusal.indexOf(QLatin1Char('x'));
        const int status = refusal.left(x).toInt();
        const QString left = refusal.mid(x + 1);
        if (left != QLatin1String("all")) {
            const int n = left.toInt();
            if (n <= 1) {
                accept(fp);
            } else {
                refuse(fp, status, n - 1, -1);
            }
        }
        log_event(QStringLiteral("%1: request refused with %2").arg(endpoint(fp)).arg(status));
        Response r;
        r.status = status;
        r.content_type = "text/plain; charset=utf-8";
        r.body = QByteArray::number(status) + ' ' + http_reason(status) + '\n';
        start_response(socket, fp, r);
        return;
    }
    // Only a request that passed both the stall and the refusal check reaches handle().
    start_response(socket, fp, handle(request));
}

void HttpService::start_response(QTcpSocket* socket, const QString& path, Response response) {
    auto t = std::make_shared<Transfer>();
    t->socket = socket;
    t->path = path;
    qint64 size = response.body.size();
    if (!response.file.isEmpty()) {
        t->file = std::make_unique<QFile>(response.file);
        // An unreadable file becomes a 500 answer; the whole Response is replaced, so any fault
        // settings it carried are dropped.
        if (!t->file->open(QIODevice::ReadOnly)) {
            response = Response{};
            response.status = 500;
            response.body = "package unreadable\n";
            t->file.reset();
            size = response.body.size();
        } else {
            size = t->file->size();
        }
    }
    // total is -1 for endless bodies. pump then never ends the transfer on size and generates or
    // loops data instead.
    t->total = response.endless ? -1 : size;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      http_reason(response.status) + "\r\n";
    head += "Server: lumaris-feedsim\r\n";
    head += "Content-Type: " + response.content_type + "\r\n";
    if (!response.no_length && !response.endless) {
        // announced_length, when set, lets the header claim a different length from the body
        // actually sent.
        const qint64 announced = response.announced_length >= 0 ? response.announced_length : size;
        head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    // Every answer closes the connection, so the client reads the body until close when no length
    // is given.
    head += "Connection: close\r\n\r\n";
    t->response = std::move(response);
    socket->write(head);
    log_event(QStringLiteral("%1: answered %2 (%3)")
                  .arg(endpoint(path))
                  .arg(t->response.status)
                  .arg(t->total < 0 ? QStringLiteral("endless")
                                    : QStringLiteral("%1 bytes").arg(t->total)));
    Q_EMIT request_answered(endpoint(path), t->response.status);

    // The raw pointer stays valid while transfers_ holds the shared pointer, which forget removes
    // only when the socket is destroyed.
    Transfer* raw = t.get();
    transfers_.append(t);
    auto forget = [this, raw] {
        raw->done = true;
        for (qsizetype i = 0; i < transfers_.size(); ++i) {
            if (transfers_.at(i).get() == raw) {
                transfers_.removeAt(i);
                break;
            }
        }
    };
    connect(socket, &QObject::destroyed, this, forget);
    // A trickle is paced by its timer alone; other answers go on as the socket drains.
    connect(socket, &QTcpSocket::bytesWritten, this, [this, raw] {
        if (!raw->done && raw->response.trickle_bytes_per_s == 0) {
            pump(raw);
        }
    });
    if (t->response.trickle_bytes_per_s > 0) {
        // The tick timer is parented to the socket, so it stops when the socket goes away.
        raw->tick = new QTimer(socket);
        raw->tick->setInterval(kTrickleTickMs);
        connect(raw->tick, &QTimer::timeout, this, [this, raw] {
            if (!raw->done) {
                pump(raw);
            }
        });
        raw->tick->start();
    }
    // Sends the first part now; later parts follow from bytesWritten or the tick.
    pump(raw);
}

void HttpService::pump(Transfer* t) {
    QTcpSocket* socket = t->socket.data();
    // Returns quietly once the socket is gone or disconnected; the transfer is then dropped
    // through the socket's destroyed signal.
    if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    const Response& r = t->response;
    while (socket->bytesToWrite() < kWriteAhead) {
        // Each piece is at most 256 KiB and never past the body's end. The cut_after and
        // stall_after limits below can shrink it further, and a limit of 0 ends the loop.
        qint64 limit = t->total < 0 ? kChunkBytes : std::min(kChunkBytes, t->total - t->sent);
        if (r.cut_after >= 0) {
            limit = std::min(limit, r.cut_after - t->sent);
        }
        if (r.stall_after >= 0) {
            limit = std::min(limit, r.stall_after - t->sent);
        }
        if (r.trickle_bytes_per_s > 0) {
            // One tick's share at a time: the next tick or write sends more.
            const qint64 share = std::max<qint64>(1, r.trickle_bytes_per_s * kTrickleTickMs / 1000);
            // A new trickle share is written only once the previous one has left the queue, so the
            // pacing is not buried in socket buffering.
            if (socket->bytesToWrite() > 0) {
                return;
            }
            limit = std::min(limit, share);
        }
        if (limit <= 0) {
            break;
        }
        QByteArray chunk;
        if (t->file) {
            // An endless file body restarts from the beginning whenever it runs out.
            if (t->total < 0 && t->file->atEnd()) {
                t->file->seek(0);
            }
            chunk = t->file->read(limit);
        } else if (t->total < 0) {
            // An endless body without a file is a stream of 'x' bytes.
            chunk = QByteArray(limit, 'x');
        } else {
            chunk = r.body.mid(t->sent, limit);
        }
        if (chunk.isEmpty()) {
            break;
        }
        socket->write(chunk);
        t->sent += chunk.size();
        if (r.trickle_bytes_per_s > 0) {
            return;
        }
    }
    // A cut answer is flushed and then closed mid-body, so the client receives fewer bytes than
    // announced.
    if (r.cut_after >= 0 && t->sent >= r.cut_after) {
        log_event(
            QStringLiteral("%1: answer cut after %2 bytes").arg(endpoint(t->path)).arg(t->sent));
        t->done = true;
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    if (r.stall_after >= 0 && t->sent >= r.stall_after) {
        if (!t->done) {
            log_event(QStringLiteral("%1: answer stalled after %2 bytes")
                          .arg(endpoint(t->path))
                          .arg(t->sent));
        }
        // Marking the transfer done stops bytesWritten and the tick from sending more, while the
        // socket stays open.
        t->done = true;  // the connection stays open with nothing more to come
        return;
    }
    // A finished body closes the connection once. The done flag keeps later bytesWritten signals
    // from closing it again.
    if (t->total >= 0 && t->sent >= t->total && !t->done) {
        t->done = true;
        socket->disconnectFromHost();
    }
}

}  // namespace lumaris::feedsim
