/*
 * Simulates a feed service on 127.0.0.1. One TCP listener, optionally TLS, reads each HTTP request
 * head itself, routes it by path, and either answers through the `on_http_get` hook or hands a
 * WebSocket upgrade to a `QWebSocketServer`. Per-path `PathState` holds the conditions a scenario
 * sets: refusals, stalls, queued damaged or cut answers, redirects, oversized or trickled bodies
 * and delays. `route`, `answer_http`, `deliver_http` and `write_reply` apply them in that order.
 * Each WebSocket client is kept in `clients_` together with its TCP socket, so that a stall can
 * stop reading and a drop can write raw partial frames. Subclasses fill in the hooks for answers,
 * client text and published frames.
 */
#include "service.h"

#include "output.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace lumaris::feedsim {

namespace {

// A request head must end within 16 KiB. If no blank line is found by then, the answer is 431.
constexpr qint64 kMaxHeadBytes = 16 * 1024;
// Each connection gets 10 s to deliver a complete request head before it is aborted.
constexpr int kHeadTimeoutMs = 10000;
constexpr int kMaxOpenRequests = 256;  // request heads being read plus requests held by a stall
// Upgrades beyond this many tracked WebSocket clients are answered with 503.
constexpr int kMaxClients = 512;
// Caps each incoming client frame and message at 1 MiB.
constexpr quint64 kMaxClientMessageBytes = 1024 * 1024;
// While stalled, a client's unread input stops at this size and TCP pushes back.
constexpr qint64 kStallReadBuffer = 64 * 1024;

// What a broken proxy in front of a service sends instead of JSON.
const QByteArray kNotJsonText = QByteArrayLiteral(
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
    "Gateway</h1></center>\r\n</body>\r\n</html>\r\n");

// Bytes that are not UTF-8 (a lone continuation byte, an overlong form, a bad lead byte).
const QByteArray kBinaryJunk = QByteArray("\xff\xfe\x00{\"code\":\xc3\x28,\x80\xbf}", 16);

// Makes a damaged version of a valid sample for each `MalformedKind`. A kind outside the switch
// returns the sample unchanged.
QByteArray damaged(const QByteArray& sample, MalformedKind kind) {
    switch (kind) {
        case MalformedKind::Truncated: {
            // Cut on a character boundary so that the text frame stays valid UTF-8.
            qsizetype cut = std::max<qsizetype>(1, sample.size() / 2);
            // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a lead byte.
            // For example, in a 10-byte sample where bytes 4–5 are one two-byte character, the cut
            // starts at 5, moves back to 4, and 4 bytes are kept. An empty sample yields empty
            // text.
            while (cut > 1 && (static_cast<unsigned char>(sample.at(cut)) & 0xc0) == 0x80) {
                --cut;
            }
            return sample.left(cut);
        }
        case MalformedKind::NotJson:
            return kNotJsonText;
        case MalformedKind::Control: {
            // Raw control characters inside the first string value and between two
            // members: parsers refuse the text, the program's repair (which deletes every
            // control character) gives back the original.
            QByteArray out = sample;
            const qsizetype comma = out.indexOf(',');
            if (comma >= 0) {
                out.insert(comma + 1, QByteArray("\x01\x1f", 2));
            }
            const qsizetype value = out.indexOf("\":\"");
            // Without any `":"` in the sample, the newline and tab go at the very start of the
            // text.
            out.insert(value >= 0 ? value + 3 : 0, QByteArray("\n\t", 2));
            return out;
        }
        case MalformedKind::Binary:
            return kBinaryJunk;
    }
    return sample;
}

// A valid JSON object of exactly `bytes` bytes.
QByteArray padding_frame(qint64 bytes) {
    return padding_json(bytes);
}

// The simulator's clock for request gaps.
qint64 monotonic_ms() {
    // Initialised on first call, so the values only measure time between requests, not absolute
    // time.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// Writes a body in pieces: as fast as the peer takes it (large bodies) or spread over a
// time (trickle), chunk-encoded when asked, for ever when endless. Calls done() once the
// last byte is queued; lives as long as its socket.
class BodyWriter : public QObject {
public:
    // Parented to the socket, so the writer is deleted with it. Trickling splits the body into 20
    // pieces sent at `trickle_ms / 20` intervals; for example, 1000 bytes over 2000 ms goes as
    // 50-byte pieces every 100 ms. Without trickling, each `bytesWritten` sends the next 64 KiB.
    // The first piece is written from the constructor.
    BodyWriter(QTcpSocket* socket, QByteArray body, HttpReply::Framing framing, int trickle_ms,
               std::function<void()> done)
        : QObject(socket),
          socket_(socket),
          body_(std::move(body)),
          framing_(framing),
          done_(std::move(done)) {
        if (trickle_ms > 0) {
            constexpr int kPieces = 20;
            // Rounds the piece size up and never lets it fall below 1. For example, 41 bytes gives
            // 3-byte pieces, the last one 2 bytes.
            piece_ = std::max<qint64>(1, (body_.size() + kPieces - 1) / kPieces);
            timer_.setInterval(std::max(1, trickle_ms / kPieces));
            connect(&timer_, &QTimer::timeout, this, &BodyWriter::step);
            timer_.start();
        } else {
            connect(socket_, &QTcpSocket::bytesWritten, this, &BodyWriter::step);
        }
        step();
    }

private:
    void write_piece(const QByteArray& piece) {
        if (framing_ == HttpReply::Framing::Chunked || framing_ == HttpReply::Framing::Endless) {
            // Chunked and endless bodies use chunk framing: the size in hex, CRLF, the data, CRLF.
            // For example, 255 bytes start with "ff\r\n".
            socket_->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        } else {
            socket_->write(piece);
        }
    }

    void step() {
        if (finished_ || socket_->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        constexpr qint64 kHighWater = 256 * 1024;
        // The backlog limit only applies in `bytesWritten` mode. Timed pieces go out whatever is
        // still queued.
        if (timer_.isActive() == false && socket_->bytesToWrite() > kHighWater) {
            return;  // wait for the peer to read
        }
        // An endless body opens a JSON string and then adds 64 KiB of spaces on every step. It
        // never calls `done_`, so it ends only when the connection closes.
        if (framing_ == HttpReply::Framing::Endless) {
            static const QByteArray filler(64 * 1024, ' ');
            if (!started_) {
                write_piece(QByteArrayLiteral("{\"pad\":\""));
                started_ = true;
            }
            write_piece(filler);
            return;
        }
        started_ = true;
        // When trickling, pieces follow the computed size. Otherwise they are 64 KiB each, and
        // `mid` shortens the last one.
        const qint64 n = timer_.isActive() ? piece_ : 64 * 1024;
        write_piece(body_.mid(offset_, n));
        offset_ += n;
        if (offset_ >= body_.size()) {
            // `finished_` guards against a late timer tick or `bytesWritten` running the end
            // twice. The chunked terminator is queued before `done_` closes the connection.
            finished_ = true;
            timer_.stop();
            if (framing_ == HttpReply::Framing::Chunked) {
                socket_->write("0\r\n\r\n");
            }
            done_();
        }
    }

    QTcpSocket* socket_;
    QByteArray body_;
    HttpReply::Framing framing_;
    std::function<void()> done_;
    QTimer timer_;
    qint64 piece_ = 0;
    qint64 offset_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

// Header of one unmasked, final server frame (text or binary) announcing `length` bytes.
QByteArray frame_header(quint64 length, bool binary) {
    // First byte is FIN plus opcode 1 (text) or 2 (binary). The mask bit stays clear, since server
    // frames are unmasked. Lengths under 126 fit in seven bits; up to 65535 they follow a 126
    // marker as 16 bits big-endian; larger ones follow a 127 marker as 64 bits. For example, 300
    // bytes gives 0x81, 126, 0x01, 0x2c.
    QByteArray h;
    h.append(static_cast<char>(binary ? 0x82 : 0x81));
    if (length < 126) {
        h.append(static_cast<char>(length));
    } else if (length <= 0xffff) {
        h.append(static_cast<char>(126));
        h.append(static_cast<char>((length >> 8) & 0xff));
        h.append(static_cast<char>(length & 0xff));
    } else {
        h.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            h.append(static_cast<char>((length >> shift) & 0xff));
        }
    }
    return h;
}

}  // namespace

// Reason phrases for the status line. Codes not listed get "Status" below 400 and "Error" from 400
// up.
QByteArray http_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 426:
            return "Upgrade Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 520:
            return "Web Server Returned an Unknown Error";
        case 521:
            return "Web Server Is Down";
        case 522:
            return "Connection Timed Out";
        case 523:
            return "Origin Is Unreachable";
        case 524:
            return "A Timeout Occurred";
        default:
            return status < 400 ? "Status" : "Error";
    }
}

// The WebSocket server is given sockets only through `handleConnection` in this code, and accepts
// them in non-secure mode. When TLS is used, the TCP listener's socket has already done the TLS
// handshake.
SimulatedService::SimulatedService(QString name, QStringList ws_paths, QStringList http_paths,
                                   QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      ws_paths_(std::move(ws_paths)),
      http_paths_(std::move(http_paths)),
      tcp_server_(new QTcpServer(this)),
      ws_server_(new QWebSocketServer(QStringLiteral("lumaris-feedsim"),
                                      QWebSocketServer::NonSecureMode, this)) {
    connect(tcp_server_, &QTcpServer::pendingConnectionAvailable, this,
            &SimulatedService::on_new_tcp_connection);
    connect(ws_server_, &QWebSocketServer::newConnection, this,
            &SimulatedService::on_new_websocket);
    connect(ws_server_, &QWebSocketServer::serverError, this,
            [this](QWebSocketProtocol::CloseCode code) {
                log_event(QStringLiteral("%1: WebSocket handshake failed (%2): %3")
                              .arg(name_)
                              .arg(static_cast<int>(code))
                              .arg(ws_server_->errorString()));
            });
}

// The list is copied and cleared before deleting, and each socket's signals to this service are
// cut. That way a `disconnected` emitted during deletion cannot reach `forget_client` or touch
// `clients_`.
SimulatedService::~SimulatedService() {
    // The QWebSocket owns its TCP socket while the TCP server is still that socket's
    // parent: delete the clients first so that each socket goes exactly once.
    const QList<Client> clients = clients_;
    clients_.clear();
    for (const Client& c : clients) {
        if (c.ws) {
            c.ws->disconnect(this);
            delete c.ws.data();
        }
    }
}

// The base service accepts any options. Subclasses override this to read theirs and return false
// with a message.
bool SimulatedService::configure(const ServiceOptions& /*options*/, QString* /*error*/) {
    return true;
}

// Commands are refused by default, and the answer text explains why.
bool SimulatedService::command(const QString& /*rest*/, QString* answer) {
    *answer = QStringLiteral("%1 has no commands of its own").arg(name_);
    return false;
}

// Replaces the listener with a TLS one. The old server is deleted, so calling this after `listen`
// would close the port, and the new server is not listening.
void SimulatedService::use_tls(const QSslConfiguration& configuration) {
    tls_configuration_ = configuration;
    tls_ = true;
    delete tcp_server_;
    tcp_server_ = new_server();
    connect(tcp_server_, &QTcpServer::pendingConnectionAvailable, this,
            &SimulatedService::on_new_tcp_connection);
}

QTcpServer* SimulatedService::new_server() {
    if (!tls_) {
        return new QTcpServer(this);
    }
    auto* server = new QSslServer(this);
    server->setSslConfiguration(tls_configuration_);
    connect(server, &QSslServer::errorOccurred, this,
            [this](QSslSocket*, QAbstractSocket::SocketError) {
                log_event(QStringLiteral("%1: TLS handshake failed").arg(name_));
            });
    return server;
}

// Binds to loopback only. With port 0 the system picks a port, which `port()` then reports. In the
// log line, the multi-argument `arg` fills %3, %4 and %5 in that order.
bool SimulatedService::listen(quint16 port, QString* error) {
    if (!tcp_server_->listen(QHostAddress::LocalHost, port)) {
        *error = QStringLiteral("%1: cannot listen on 127.0.0.1:%2: %3")
                     .arg(name_)
                     .arg(port)
                     .arg(tcp_server_->errorString());
        return false;
    }
    log_event(QStringLiteral("%1 listening on 127.0.0.1:%2%5 (WebSocket %3%4)")
                  .arg(name_)
                  .arg(tcp_server_->serverPort())
                  .arg(ws_paths_.join(QStringLiteral(", ")),
                       http_paths_.isEmpty()
                           ? QString()
                           : QStringLiteral("; HTTP ") + http_paths_.join(QStringLiteral(", ")),
                       tls_ ? QStringLiteral(" with TLS") : QString()));
    return true;
}

quint16 SimulatedService::port() const {
    return tcp_server_->serverPort();
}

// The scheme follows the TLS setting, so clients are told to use wss when TLS is on.
QJsonObject SimulatedService::endpoints_entry() const {
    return QJsonObject{
        {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), static_cast<int>(port())},
        {QStringLiteral("scheme"), tls_ ? QStringLiteral("wss") : QStringLiteral("ws")}};
}

// Counts entries for the path, including any whose `QWebSocket` is already gone.
int SimulatedService::client_count(const QString& path) const {
    return static_cast<int>(std::count_if(clients_.cbegin(), clients_.cend(),
                                          [&path](const Client& c) { return c.path == path; }));
}

// `value()` gives a default `PathState` for paths never touched, so those read as not stalled.
bool SimulatedService::stalled(const QString& path) const {
    return states_.value(path).stalled;
}

// Returns the refusal as text. For example, status 503 for the next 3 requests gives "503x3", and
// 429 for all with keep-alive gives "429xall/keep-alive". With no refusal it is empty.
QString SimulatedService::refusal(const QString& path) const {
    const PathState st = states_.value(path);
    if (st.refuse_status == 0) {
        return {};
    }
    return QString::number(st.refuse_status) + QLatin1Char('x') +
           (st.refuse_left < 0 ? QStringLiteral("all") : QString::number(st.refuse_left)) +
           (st.keep_alive ? QStringLiteral("/keep-alive") : QString());
}

// The pointers point into `clients_` and are valid only until that list next changes.
QList<SimulatedService::Client*> SimulatedService::clients_of(const QString& path) {
    QList<Client*> out;
    for (Client& c : clients_) {
        if (c.path == path && c.ws) {
            out << &c;
        }
    }
    return out;
}

SimulatedService::Client* SimulatedService::find_client(const QWebSocket* ws) {
    for (Client& c : clients_) {
        if (c.ws == ws) {
            return &c;
        }
    }
    return nullptr;
}

// `QPointer`s are collected before any client is woken, because waking can call `forget_client`,
// which removes entries and invalidates `Client` pointers. The result holds only the clients that
// are still live and still tracked afterwards.
QList<QPointer<QWebSocket>> SimulatedService::wake_clients(const QString& path) {
    QList<QPointer<QWebSocket>> targets;
    for (Client* c : clients_of(path)) {
        targets << c->ws;
    }
    QList<QPointer<QWebSocket>> alive;
    for (const QPointer<QWebSocket>& ws : targets) {
        // Looked up afresh each time: waking a client may forget it and move the others.
        if (Client* c = find_client(ws.data()); ws && c != nullptr) {
            set_client_stalled(*c, false);
        }
        if (ws && find_client(ws.data()) != nullptr) {
            alive << ws;
        }
    }
    return alive;
}

QString SimulatedService::path_of(const QWebSocket* client) const {
    for (const Client& c : clients_) {
        if (c.ws == client) {
            return c.path;
        }
    }
    return {};
}

// Address and port joined by `|`. `on_new_websocket` builds the same key to find the TCP socket
// behind a new `QWebSocket`.
QString SimulatedService::peer_key(const QTcpSocket* socket) {
    return socket->peerAddress().toString() + QLatin1Char('|') +
           QString::number(socket->peerPort());
}

// ---------------------------------------------------------------- accepting and routing

void SimulatedService::on_new_tcp_connection() {
    // The limit counts heads still being read plus requests held by a stall. Connections beyond it
    // are aborted without an answer.
    while (tcp_server_->hasPendingConnections()) {
        QTcpSocket* socket = tcp_server_->nextPendingConnection();
        if (open_requests_ + held_.size() >= kMaxOpenRequests) {
            log_event(QStringLiteral("%1: too many open requests, connection dropped").arg(name_));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A connection that closes while its head is still being read gives its slot back, so
        // `open_requests_` stays balanced.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket->property("feedsim_reading").toBool()) {
                socket->setProperty("feedsim_reading", false);
                --open_requests_;
            }
            socket->deleteLater();
        });
        read_request(socket);
    }
}

// Runs for each new connection and again after every keep-alive answer. `feedsim_counted` is reset
// so the next request adds to the path statistics once, even if `resume` routes it a second time.
void SimulatedService::read_request(QTcpSocket* socket) {
    ++open_requests_;
    socket->setProperty("feedsim_reading", true);
    socket->setProperty("feedsim_counted", false);
    // Each wait for a head has its own deadline; an older one finds a newer number.
    const int wait = socket->property("feedsim_head_wait").toInt() + 1;
    socket->setProperty("feedsim_head_wait", wait);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_head_ready(socket); });
    // The timer is tied to the socket, so it cannot fire after the socket is deleted.
    QTimer::singleShot(kHeadTimeoutMs, socket, [this, socket, wait] {
        if (socket->property("feedsim_reading").toBool() &&
            socket->property("feedsim_head_wait").toInt() == wait) {
            log_event(QStringLiteral("%1: no complete request head in %2 s, connection closed")
                          .arg(name_)
                          .arg(kHeadTimeoutMs / 1000));
            socket->abort();
        }
    });
    // Bytes may already be buffered, for example a second request after keep-alive, and
    // `readyRead` would not fire again for them.
    if (socket->bytesAvailable() > 0) {
        on_head_ready(socket);
    }
}

// The head is only peeked, never read. For upgrades this leaves it in the buffer for the WebSocket
// server to parse, and for keep-alive `write_reply` discards it later using `feedsim_head_size`.
void SimulatedService::on_head_ready(QTcpSocket* socket) {
    if (!socket->property("feedsim_reading").toBool()) {
        return;
    }
    const QByteArray data = socket->peek(kMaxHeadBytes);
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0 && data.size() < kMaxHeadBytes) {
        return;  // wait for the rest of the head
    }
    socket->setProperty("feedsim_reading", false);
    --open_requests_;
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // Head length including the blank line. It stays 0 when the head was too large.
    socket->setProperty("feedsim_head_size", end < 0 ? 0 : end + 4);
    if (end < 0) {
        log_event(
            QStringLiteral("%1: request head over %2 bytes refused").arg(name_).arg(kMaxHeadBytes));
        write_reply(socket, QString(),
                    HttpReply{431, "text/plain; charset=utf-8", "head too large\n"}, false);
        return;
    }

    // Lines are split on `\n` and trimmed, which also removes `\r`.
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    Request request;
    // The request line must have exactly three space-separated parts, an absolute path, and an
    // `HTTP/1.` version.
    if (first.size() != 3 || !first.at(2).startsWith("HTTP/1.") || !first.at(1).startsWith('/')) {
        log_event(QStringLiteral("%1: bad request line '%2'")
                      .arg(name_, printable(QString::fromLatin1(lines.value(0).trimmed()))));
        write_reply(socket, QString(), HttpReply{400, "text/plain; charset=utf-8", "bad request\n"},
                    false);
        return;
    }
    request.method = first.at(0).toUpper();
    const QUrl url = QUrl::fromEncoded(first.at(1));
    request.request_path = url.path(QUrl::FullyEncoded);
    request.path = endpoint_path(url.path());
    request.query = QUrlQuery(url);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // The upgrade check ignores case. Header names are stored in lower case, so later lookups
        // such as "authorization" ignore the client's spelling.
        if (name == "upgrade" && value.toLower().contains("websocket")) {
            request.upgrade = true;
        }
        request.headers.insert(name, value);
    }
    route(socket, request);
}

// Checks run in a fixed order: unknown path, statistics, refusal, stall, then the WebSocket checks
// or the HTTP answer. A refusal therefore beats a stall, and a stall holds even requests that
// would later be refused.
void SimulatedService::route(QTcpSocket* socket, const Request& request) {
    const QString& path = request.path;
    if (!has_path(path)) {
        log_event(QStringLiteral("%1: %2 %3 -> 404")
                      .arg(name_, QString::fromLatin1(request.method), printable(path)));
        write_reply(socket, path, HttpReply{404, "text/plain; charset=utf-8", "not found\n"},
                    request.method == "HEAD");
        return;
    }
    PathState& st = states_[path];
    if (!is_ws_path(path) && !socket->property("feedsim_counted").toBool()) {
        socket->setProperty("feedsim_counted", true);
        // Only HTTP requests on known paths are counted, and each records whether it carried an
        // authorization header.
        st.stats.started(monotonic_ms(), request.headers.contains("authorization"));
    }
    if (st.refuse_status != 0) {
        const int status = st.refuse_status;
        const int retry_after = st.retry_after;
        const bool keep_alive = st.keep_alive;
        // Values are copied before the countdown, because the last refusal clears them. For
        // example, with 2 left the first request leaves 1 and the second resets the path. Counts
        // of zero or below never run down.
        if (st.refuse_left > 0 && --st.refuse_left == 0) {
            st.refuse_status = 0;
            st.retry_after = -1;
            st.keep_alive = false;
        }
        log_event(QStringLiteral("%1: %2 refused with %3%4%5")
                      .arg(endpoint(path), request.upgrade ? QStringLiteral("handshake")
                                                           : QStringLiteral("request"))
                      .arg(status)
                      .arg(retry_after >= 0 ? QStringLiteral(" (Retry-After %1)").arg(retry_after)
                                            : QString(),
                           keep_alive ? QStringLiteral(", connection kept open") : QString()));
        if (request.upgrade) {
            Q_EMIT handshake_refused(endpoint(path), status);
        }
        HttpReply reply{status, "text/plain; charset=utf-8",
                        QByteArray::number(status) + ' ' + http_reason(status) + '\n'};
        write_reply(socket, path, reply, request.method == "HEAD", retry_after, false, keep_alive);
        return;
    }
    if (st.stalled) {
        log_event(QStringLiteral("%1: endpoint stalled, %2 left unanswered")
                      .arg(endpoint(path), request.upgrade ? QStringLiteral("handshake")
                                                           : QStringLiteral("request")));
        // The socket stays open without an answer until `resume` routes the request again. Held
        // requests count against `kMaxOpenRequests`.
        held_.append(Held{socket, request});
        return;
    }
    if (is_ws_path(path)) {
        if (!request.upgrade) {
            write_reply(socket, path,
                        HttpReply{426, "text/plain; charset=utf-8", "WebSocket endpoint\n"},
                        request.method == "HEAD");
            return;
        }
        if (const int status = handshake_refusal(path, request.query); status != 0) {
            log_event(
                QStringLiteral("%1: handshake refused with %2").arg(endpoint(path)).arg(status));
            Q_EMIT handshake_refused(endpoint(path), status);
            write_reply(socket, path,
                        HttpReply{status, "text/plain; charset=utf-8",
                                  QByteArray::number(status) + ' ' + http_reason(status) + '\n'},
                        false);
            return;
        }
        if (clients_.size() >= kMaxClients) {
            log_event(QStringLiteral("%1: client limit reached").arg(endpoint(path)));
            write_reply(socket, path, HttpReply{503, "text/plain; charset=utf-8", "busy\n"}, false);
            return;
        }
        for (auto it = upgrading_.begin(); it != upgrading_.end();) {
            // Drops entries whose TCP socket has gone, so the map does not grow with failed
            // handshakes.
            it = it.value().isNull() ? upgrading_.erase(it) : std::next(it);
        }
        upgrading_.insert(peer_key(socket), socket);
        // Removes this service's connections from the socket, including its `disconnected`
        // handler. From here on, the socket's life is left to the WebSocket server.
        socket->disconnect(this);  // Qt owns it from here
        ws_server_->handleConnection(socket);
        return;
    }
    answer_http(socket, request);
}

// Only GET and HEAD are answered. The request path and headers are readable by the hook only
// during the `on_http_get` call. One queued fault, the oldest, is used up per answer.
void SimulatedService::answer_http(QTcpSocket* socket, const Request& request) {
    const QString& path = request.path;
    if (request.method != "GET" && request.method != "HEAD") {
        write_reply(socket, path,
                    HttpReply{405, "text/plain; charset=utf-8", "method not allowed\n"}, false);
        return;
    }
    current_request_path_ = request.request_path;
    current_request_headers_ = request.headers;
    HttpReply reply = on_http_get(path, request.query);
    current_request_path_.clear();
    current_request_headers_.clear();
    bool truncate = false;
    PathState& st = states_[path];
    if (!st.http_faults.isEmpty()) {
        const PendingHttpFault fault = st.http_faults.takeFirst();
        if (fault.fault == HttpFault::Truncated) {
            truncate = true;
            log_event(QStringLiteral("%1: answer cut off halfway").arg(endpoint(path)));
        } else {
            reply.body = damaged(reply.body, fault.kind);
            if (fault.kind == MalformedKind::NotJson) {
                // The HTML text is labelled as HTML, as a proxy error page would be.
                reply.content_type = "text/html";
            }
            log_event(QStringLiteral("%1: answer body damaged (%2)")
                          .arg(endpoint(path), malformed_name(fault.kind)));
        }
    }
    deliver_http(socket, path, std::move(reply), request.method == "HEAD", truncate);
}

// A redirect takes precedence over an oversized body and counts down like a refusal, but stays on
// for ever only when `redirect_left` is negative. An oversized body applies once and is then
// cleared. A content-type override, trickling and delay apply to every answer.
void SimulatedService::deliver_http(QTcpSocket* socket, const QString& path, HttpReply reply,
                                    bool head_only, bool truncate) {
    HttpPathFaults& f = states_[path].faults;
    if (!f.redirect_to.isEmpty() && f.redirect_left != 0) {
        reply = HttpReply{302, "text/plain; charset=utf-8", "moved\n"};
        reply.location = f.redirect_to.toUtf8();
        log_event(QStringLiteral("%1: redirected to %2").arg(endpoint(path), f.redirect_to));
        if (f.redirect_left > 0 && --f.redirect_left == 0) {
            f.redirect_to.clear();
        }
    } else if (f.big != HttpPathFaults::BigBody::None) {
        switch (f.big) {
            case HttpPathFaults::BigBody::Length:
                reply.framing = HttpReply::Framing::Length;
                break;
            case HttpPathFaults::BigBody::NoLength:
                reply.framing = HttpReply::Framing::NoLength;
                break;
            case HttpPathFaults::BigBody::Chunked:
                reply.framing = HttpReply::Framing::Chunked;
                break;
            case HttpPathFaults::BigBody::Endless:
            case HttpPathFaults::BigBody::None:
                // `None` cannot reach this switch; it shares the endless case so every enum value
                // is handled.
                reply.framing = HttpReply::Framing::Endless;
                break;
        }
        reply.status = 200;
        reply.body =
            reply.framing == HttpReply::Framing::Endless ? QByteArray() : padding_json(f.big_bytes);
        log_event(QStringLiteral("%1: oversized answer (%2)").arg(endpoint(path), f.describe()));
        f.big = HttpPathFaults::BigBody::None;
    }
    if (f.content_type) {
        reply.content_type = *f.content_type;
    }
    reply.trickle_ms = f.trickle_ms;
    if (f.delay_ms <= 0) {
        write_reply(socket, path, reply, head_only, -1, truncate);
        return;
    }
    log_event(QStringLiteral("%1: answer held back %2 ms").arg(endpoint(path)).arg(f.delay_ms));
    QPointer<QTcpSocket> guard(socket);
    // The reply is copied into the lambda. If the client left during the delay, the request is
    // still closed in the statistics.
    QTimer::singleShot(f.delay_ms, this, [this, guard, path, reply, head_only, truncate] {
        if (guard && guard->state() == QAbstractSocket::ConnectedState) {
            write_reply(guard.data(), path, reply, head_only, -1, truncate);
        } else {
            finish_request(path);
        }
    });
}

// Only HTTP paths have request statistics to close.
void SimulatedService::finish_request(const QString& path) {
    if (!path.isEmpty() && http_paths_.contains(path)) {
        states_[path].stats.finished();
    }
}

void SimulatedService::write_reply(QTcpSocket* socket, const QString& path, const HttpReply& reply,
                                   bool head_only, int retry_after, bool truncate,
                                   bool keep_alive) {
    // 204 and 304 carry neither a body nor a `Content-Length`.
    const bool no_body = reply.status == 204 || reply.status == 304;
    const bool chunked = reply.framing == HttpReply::Framing::Chunked ||
                         reply.framing == HttpReply::Framing::Endless;
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + http_reason(reply.status) + "\r\n";
    out += "Server: lumaris-feedsim\r\n";
    if (!reply.content_type.isEmpty()) {
        out += "Content-Type: " + reply.content_type + "\r\n";
    }
    if (!reply.location.isEmpty()) {
        out += "Location: " + reply.location + "\r\n";
    }
    if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
        // Chunked and endless bodies, and bodies with no length, always close the connection.
        keep_alive = false;
    } else if (reply.framing == HttpReply::Framing::NoLength) {
        keep_alive = false;  // the end of the connection ends the body
    } else if (!no_body) {
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    if (retry_after >= 0) {
        out += "Retry-After: " + QByteArray::number(retry_after) + "\r\n";
    }
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // HEAD sends no body but keeps the full `Content-Length`. A cut answer also keeps the full
    // length, so the client receives fewer bytes than announced; for example, with a 1000-byte
    // body, 500 bytes are sent before the close.
    const QByteArray body = head_only || no_body
                                ? QByteArray()
                                : (truncate ? reply.body.left(reply.body.size() / 2) : reply.body);
    // Only known HTTP paths are logged and signalled here, and only they have their request
    // closed.
    const bool http_path = !path.isEmpty() && http_paths_.contains(path);
    if (http_path) {
        log_event(QStringLiteral("%1: answered %2 (%3 bytes%4)")
                      .arg(endpoint(path))
                      .arg(reply.status)
                      .arg(reply.framing == HttpReply::Framing::Endless ? -1 : reply.body.size())
                      .arg(reply.trickle_ms > 0 ? QStringLiteral(", trickled") : QString()));
        Q_EMIT request_answered(endpoint(path), reply.status);
    }
    // Chunked, trickled and over-1-MiB bodies are handed to `BodyWriter` after the head. The
    // shared flag makes sure the end runs only once, whether the writer finishes first or the
    // client disconnects first. A streamed answer always closes the connection afterwards,
    // whatever `keep_alive` says.
    const bool streamed =
        !head_only && !no_body && (chunked || reply.trickle_ms > 0 || body.size() > 1024 * 1024);
    if (streamed) {
        socket->write(out);
        QPointer<QTcpSocket> guard(socket);
        auto finished = std::make_shared<bool>(false);
        auto end = [this, guard, path, finished] {
            if (*finished) {
                return;
            }
            *finished = true;
            finish_request(path);
            if (guard && guard->state() == QAbstractSocket::ConnectedState) {
                guard->disconnectFromHost();
            }
        };
        // An endless body, or a client that leaves early, ends with the connection.
        connect(socket, &QTcpSocket::disconnected, this, end);
        new BodyWriter(socket, body, reply.framing, reply.trickle_ms, end);
        return;
    }
    out += body;
    socket->write(out);
    if (http_path) {
        finish_request(path);
    }
    if (keep_alive && socket->state() == QAbstractSocket::ConnectedState) {
        // Discards the peeked head so the next request starts at the next byte. Request bodies are
        // not read.
        socket->read(socket->property("feedsim_head_size").toInt());  // this request's head
        read_request(socket);
        return;
    }
    if (socket->state() == QAbstractSocket::ConnectedState) {
        socket->disconnectFromHost();
    } else {
        // A socket that is already unconnected will not emit `disconnected` again, so it is
        // scheduled for deletion here.
        socket->deleteLater();
    }
}

// ---------------------------------------------------------------- WebSocket clients

void SimulatedService::on_new_websocket() {
    while (ws_server_->hasPendingConnections()) {
        QWebSocket* ws = ws_server_->nextPendingConnection();
        const QString key =
            ws->peerAddress().toString() + QLatin1Char('|') + QString::number(ws->peerPort());
        // Finds the TCP socket this upgrade came from through the peer key. If none is found,
        // `tcp` is null and stalls and drops have no effect on that client.
        const QPointer<QTcpSocket> tcp = upgrading_.take(key);
        const QString path = ws->requestUrl().path();
        if (!is_ws_path(path)) {
            ws->abort();
            ws->deleteLater();
            continue;
        }
        // Takes ownership from the WebSocket server and caps what the client may send.
        ws->setParent(this);
        ws->setMaxAllowedIncomingFrameSize(kMaxClientMessageBytes);
        ws->setMaxAllowedIncomingMessageSize(kMaxClientMessageBytes);
        clients_.append(Client{ws, tcp, path});
        connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& text) {
            // The path is looked up again for every message, not captured. A client that has
            // already been forgotten gets an empty path.
            const QString path = path_of(ws);
            log_event(QStringLiteral("%1: client sent '%2'").arg(endpoint(path), printable(text)));
            Q_EMIT text_received(endpoint(path), text);
            on_client_text(path, ws, text);
        });
        connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray& data) {
            log_event(QStringLiteral("%1: client sent a binary frame of %2 bytes, ignored")
                          .arg(endpoint(path_of(ws)))
                          .arg(data.size()));
        });
        connect(ws, &QWebSocket::disconnected, this,
                [this, ws] { forget_client(ws, static_cast<int>(ws->closeCode())); });
        const int count = client_count(path);
        log_event(QStringLiteral("%1: client connected from port %2 (%3 connected)")
                      .arg(endpoint(path))
                      .arg(ws->peerPort())
                      .arg(count));
        // A client that connects while its path is stalled is stalled at once, like the ones
        // already connected.
        if (states_.value(path).stalled) {
            set_client_stalled(clients_.last(), true);
        }
        Q_EMIT client_connected(endpoint(path), count);
        on_client_connected(path, ws);
    }
}

// Unknown sockets return early, so a second call for the same client does nothing. `deleteLater`
// is used because this can run inside the socket's own `disconnected` signal.
void SimulatedService::forget_client(QWebSocket* ws, int close_code) {
    QString path;
    for (qsizetype i = 0; i < clients_.size(); ++i) {
        if (clients_.at(i).ws == ws) {
            path = clients_.at(i).path;
            clients_.removeAt(i);
            break;
        }
    }
    if (path.isEmpty()) {
        return;
    }
    ws->disconnect(this);
    ws->deleteLater();
    const int count = client_count(path);
    log_event(QStringLiteral("%1: client disconnected (close code %2, %3 connected)")
                  .arg(endpoint(path))
                  .arg(close_code)
                  .arg(count));
    Q_EMIT client_disconnected(endpoint(path), count, close_code);
}

void SimulatedService::set_client_stalled(Client& client, bool stalled) {
    // Without a TCP socket, the client cannot be stalled or woken.
    QTcpSocket* tcp = client.tcp.data();
    if (tcp == nullptr) {
        return;
    }
    if (stalled) {
        // With the socket's signals blocked the QWebSocket reads nothing: client frames
        // and pings wait unanswered, as with a service that hangs.
        tcp->setReadBufferSize(kStallReadBuffer);
        tcp->blockSignals(true);
        return;
    }
    tcp->blockSignals(false);
    // A size of 0 removes the cap.
    tcp->setReadBufferSize(0);
    if (tcp->state() != QAbstractSocket::ConnectedState) {
        // It went away during the stall; its disconnect was never seen.
        forget_client(client.ws.data(),
                      static_cast<int>(QWebSocketProtocol::CloseCodeAbnormalDisconnection));
        return;
    }
    if (tcp->bytesAvailable() > 0) {
        // Signals were blocked while this data arrived, so `readyRead` is emitted by hand to let
        // the `QWebSocket` read it.
        Q_EMIT tcp->readyRead();  // what arrived during the stall is read now
    }
}

// ---------------------------------------------------------------- operations

bool SimulatedService::send_to(QWebSocket* client, const QByteArray& payload) {
    // Only tracked clients on unstalled paths are sent to. The return value tells whether the text
    // was sent.
    const QString path = path_of(client);
    if (path.isEmpty()) {
        return false;
    }
    if (stalled(path)) {
        log_event(QStringLiteral("%1: stalled, answer not sent").arg(endpoint(path)));
        return false;
    }
    client->sendTextMessage(QString::fromUtf8(payload));
    log_event(QStringLiteral("%1: answered port %2: %3")
                  .arg(endpoint(path))
                  .arg(client->peerPort())
                  .arg(printable(QString::fromUtf8(payload))));
    return true;
}

int SimulatedService::broadcast(const QString& path, const QByteArray& payload, bool binary,
                                bool quiet) {
    // When `quiet` is set, a stalled path, or a send that reaches nobody, leaves no log line.
    if (stalled(path)) {
        if (!quiet) {
            log_event(QStringLiteral("%1: stalled, frame not sent").arg(endpoint(path)));
        }
        return 0;
    }
    QList<Client*> targets;
    // The target list is fixed before anything is sent, using the `delivers_to` filter.
    for (Client* c : clients_of(path)) {
        if (delivers_to(path, c->ws.data(), payload)) {
            targets << c;
        }
    }
    for (Client* c : targets) {
        if (binary) {
            c->ws->sendBinaryMessage(payload);
        } else {
            c->ws->sendTextMessage(QString::fromUtf8(payload));
        }
    }
    if (!quiet || !targets.isEmpty()) {
        log_event(QStringLiteral("%1: sent to %2 client(s): %3")
                      .arg(endpoint(path))
                      .arg(targets.size())
                      .arg(binary ? QStringLiteral("<%1 binary bytes>").arg(payload.size())
                                  : printable(QString::fromUtf8(payload))));
    }
    return static_cast<int>(targets.size());
}

QByteArray SimulatedService::with_base(const QByteArray& payload) const {
    if (!payload.contains("${base}")) {
        return payload;
    }
    QByteArray out = payload;
    const QByteArray base =
        QByteArray(tls_ ? "https" : "http") + "://127.0.0.1:" + QByteArray::number(port());
    return out.replace(QByteArrayLiteral("${base}"), base);
}

int SimulatedService::publish(const QString& path, const QByteArray& payload, bool binary) {
    // `on_published` gets the final frame even when the path is stalled and nothing is sent. In
    // that case `broadcast` returns 0.
    const QByteArray frame = prepare_frame(path, with_base(payload));
    on_published(path, frame);
    return broadcast(path, frame, binary);
}

// The base service keeps nothing, so a store is always refused with a message.
bool SimulatedService::store(const QString& path, const QByteArray& /*json*/, QString* error) {
    *error = QStringLiteral("%1 keeps no data to store").arg(endpoint(path));
    return false;
}

int SimulatedService::close_clients(const QString& path, int code, const QString& reason) {
    int n = 0;
    // Stalled clients are woken first. Only those still connected afterwards are closed and
    // counted.
    for (const QPointer<QWebSocket>& ws : wake_clients(path)) {
        if (ws && ws->state() == QAbstractSocket::ConnectedState) {
            ws->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
            ++n;
        }
    }
    log_event(QStringLiteral("%1: closed %2 client(s) with %3 '%4'")
                  .arg(endpoint(path))
                  .arg(n)
                  .arg(code)
                  .arg(printable(reason)));
    return n;
}

int SimulatedService::send_malformed(const QString& path, MalformedKind kind) {
    // HTTP paths get the damage on their next answer, and 0 is returned because nothing is sent
    // now. A WebSocket path sends a damaged sample at once, binary only for the binary kind. A
    // stall suppresses it.
    if (!is_ws_path(path)) {
        states_[path].http_faults.append(PendingHttpFault{HttpFault::Malformed, kind});
        log_event(QStringLiteral("%1: next answer will be damaged (%2)")
                      .arg(endpoint(path), malformed_name(kind)));
        return 0;
    }
    const QByteArray frame = damaged(sample_frame(path), kind);
    log_event(QStringLiteral("%1: damaged frame (%2)").arg(endpoint(path), malformed_name(kind)));
    return broadcast(path, frame, kind == MalformedKind::Binary);
}

int SimulatedService::send_oversized(const QString& path, qint64 bytes, bool binary) {
    if (stalled(path)) {
        log_event(QStringLiteral("%1: stalled, frame not sent").arg(endpoint(path)));
        return 0;
    }
    const QByteArray frame = padding_frame(bytes);
    // Goes to every client on the path, without the `delivers_to` filter used by `broadcast`.
    const QList<Client*> targets = clients_of(path);
    for (Client* c : targets) {
        // One frame, not a fragmented message.
        const quint64 before = c->ws->outgoingFrameSize();
        // The outgoing frame size is raised to at least `bytes`, so the frame goes out
        // unfragmented, and restored after the send. `fromLatin1` maps each byte to one character.
        c->ws->setOutgoingFrameSize(std::max<quint64>(before, static_cast<quint64>(bytes)));
        if (binary) {
            c->ws->sendBinaryMessage(frame);
        } else {
            c->ws->sendTextMessage(QString::fromLatin1(frame));
        }
        c->ws->setOutgoingFrameSize(before);
    }
    log_event(QStringLiteral("%1: sent a %2 frame of %3 bytes to %4 client(s)")
                  .arg(endpoint(path), binary ? QStringLiteral("binary") : QStringLiteral("text"))
                  .arg(bytes)
                  .arg(targets.size()));
    return static_cast<int>(targets.size());
}

int SimulatedService::drop_clients(const QString& path) {
    // HTTP paths queue a cut answer for the next request. WebSocket clients are woken first, and
    // their TCP sockets are collected afterwards, because waking can forget a client.
    if (!is_ws_path(path)) {
        states_[path].http_faults.append(PendingHttpFault{HttpFault::Truncated, {}});
        log_event(QStringLiteral("%1: next answer will stop halfway").arg(endpoint(path)));
        return 0;
    }
    const QByteArray frame = sample_frame(path);
    // A header announcing the whole sample, followed by only half of it. For example, a 200-byte
    // sample gives a header announcing 200 and then 100 bytes.
    const QByteArray partial =
        frame_header(static_cast<quint64>(frame.size()), false) + frame.left(frame.size() / 2);
    QList<QPointer<QTcpSocket>> targets;
    for (const QPointer<QWebSocket>& ws : wake_clients(path)) {
        if (const Client* c = find_client(ws.data())) {
            targets << c->tcp;
        }
    }
    int n = 0;
    for (const QPointer<QTcpSocket>& tcp : targets) {
        if (tcp && tcp->state() == QAbstractSocket::ConnectedState) {
            // Straight onto the TCP stream: the frame header promises more than follows.
            tcp->write(partial);
            tcp->flush();
            tcp->disconnectFromHost();
            ++n;
        }
    }
    log_event(QStringLiteral("%1: dropped %2 connection(s) after %3 of %4 frame bytes")
                  .arg(endpoint(path))
                  .arg(n)
                  .arg(frame.size() / 2)
                  .arg(frame.size()));
    return n;
}

// A negative count refuses every request. Only positive counts run down, so any other count keeps
// refusing until `accept` is called.
void SimulatedService::refuse(const QString& path, int status, int count, int retry_after,
                              bool keep_alive) {
    PathState& st = states_[path];
    st.refuse_status = status;
    st.refuse_left = count;
    st.retry_after = retry_after;
    st.keep_alive = keep_alive;
    log_event(QStringLiteral("%1: refusing %2 with %3%4")
                  .arg(endpoint(path), count < 0
                                           ? QStringLiteral("every request")
                                           : QStringLiteral("the next %1 request(s)").arg(count))
                  .arg(status)
                  .arg(keep_alive ? QStringLiteral(", keeping the connection open") : QString()));
}

// Clears only the refusal. Stalls and HTTP faults stay as they are.
void SimulatedService::accept(const QString& path) {
    PathState& st = states_[path];
    st.refuse_status = 0;
    st.refuse_left = 0;
    st.retry_after = -1;
    st.keep_alive = false;
    log_event(QStringLiteral("%1: accepting again").arg(endpoint(path)));
}

// Existing clients stop reading, and new requests and handshakes on the path are held by `route`.
// Broadcasts and answers are skipped until `resume` is called.
void SimulatedService::stall(const QString& path) {
    states_[path].stalled = true;
    for (Client* c : clients_of(path)) {
        set_client_stalled(*c, true);
    }
    log_event(QStringLiteral("%1: stalled").arg(endpoint(path)));
}

void SimulatedService::resume(const QString& path) {
    states_[path].stalled = false;
    wake_clients(path);
    log_event(QStringLiteral("%1: resumed").arg(endpoint(path)));
    // Held requests for the path are taken out before any is routed, because `route` can add to
    // `held_` again. Requests whose client has left are dropped.
    QList<Held> waiting;
    for (qsizetype i = 0; i < held_.size();) {
        if (held_.at(i).request.path == path) {
            waiting << held_.takeAt(i);
        } else {
            ++i;
        }
    }
    for (const Held& h : waiting) {
        if (h.socket && h.socket->state() == QAbstractSocket::ConnectedState) {
            route(h.socket.data(), h.request);
        }
    }
}

// ---------------------------------------------------------------- default hooks

void SimulatedService::on_client_connected(const QString& /*path*/, QWebSocket* /*client*/) {}

// By default, client text is only logged.
void SimulatedService::on_client_text(const QString& path, QWebSocket* /*client*/,
                                      const QString& /*text*/) {
    log_event(QStringLiteral("%1: client text ignored").arg(endpoint(path)));
}

// By default every HTTP GET is answered with 404, until a subclass overrides the hook.
HttpReply SimulatedService::on_http_get(const QString& /*path*/, const QUrlQuery& /*query*/) {
    return HttpReply{404, "text/plain; charset=utf-8", "not found\n"};
}

void SimulatedService::on_published(const QString& /*path*/, const QByteArray& /*payload*/) {}

}  // namespace lumaris::feedsim
