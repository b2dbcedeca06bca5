/*
 * Signs a user in through the system browser with an OAuth2 authorization-code flow using PKCE,
 * then returns the api_token from the token endpoint. run_login makes a random verifier, its S256
 * challenge and a random state, and starts a LoopbackServer on the fixed loopback host and port
 * before opening the authorize URL. It then waits, by deadline or cancel flag, for the browser to
 * reach /callback. The code goes to the token endpoint with Basic client authentication, and
 * userinfo is read if an access_token came back. Every step blocks the calling thread in nested
 * event loops that are checked every kTickMs, and login_with_browser turns std::exception into a
 * failure result.
 */
#include "acquisition/wauth_login.h"

#include "base/logger.h"
#include "config/deployment.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace lumaris {

namespace {

// Lower bound for the browser wait: wauth_deadline_seconds(10) gives 30, and
// wauth_deadline_seconds(120) gives 120.
constexpr int kMinDeadlineSeconds = 30;
constexpr int kTickMs = 50;      // how often the waits look at the deadline and cancel flag
constexpr int kMaxWaitMs = 500;  // no single wait lasts longer
// Cap on one request head. on_ready_read reads up to this plus 4 bytes, so a head whose closing
// blank line ends just past 16 KiB is still accepted.
constexpr qsizetype kMaxHeadBytes = 16 * 1024;
// Only live, unanswered connections count toward this limit; answered ones that are still flushing
// do not.
constexpr int kMaxConnections = 16;  // browsers open a few speculative connections
// drop_idle removes an unanswered connection after 10 s, so a silent browser socket cannot use up
// a slot for long.
constexpr int kIdleConnectionMs = 10000;
// Total time close() waits for answered pages to drain before aborting every socket.
constexpr int kFlushMs = 1000;
constexpr int kTokenTimeoutSec = 20;
constexpr int kUserinfoTimeoutSec = 15;
// Cap on one HTTP answer body. It is checked before each append in blocking_request, not only
// after the reply finishes.
constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
// Number of characters of an unparseable token response that are quoted in the error description.
constexpr qsizetype kErrorBodyChars = 300;

// Used whether cancellation is seen during the browser wait, the token request or the userinfo
// request.
const QString kCancelled = QStringLiteral("登录已取消");

// Unpadded base64url. 32 bytes become 43 characters and 16 bytes become 22.
QString base64url(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Each byte is bounded(256), so 0 to 255 inclusive, drawn from the system generator.
QByteArray random_bytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    QRandomGenerator* source = QRandomGenerator::system();
    for (int i = 0; i < count; ++i) {
        out[i] = static_cast<char>(source->bounded(256));
    }
    return out;
}

// Joins percent-encoded name=value pairs with '&'. A space becomes %20, never '+', so "openid
// profile email" goes out as openid%20profile%20email.
QByteArray form_encode(const QList<std::pair<QString, QString>>& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty()) {
            out += '&';
        }
        out += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

// First value of each member of a query, decoded as a form ('+' is a blank).
QHash<QString, QString> parse_query(const QByteArray& query) {
    QHash<QString, QString> out;
    for (const QByteArray& pair : query.split('&')) {
        if (pair.isEmpty()) {
            continue;
        }
        const qsizetype eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        name.replace('+', ' ');
        value.replace('+', ' ');
        const QString key = QString::fromUtf8(QByteArray::fromPercentEncoding(name));
        if (!out.contains(key)) {
            out.insert(key, QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
        }
    }
    return out;
}

// An empty function is skipped. Status and URL callbacks are optional for the caller.
void call_quietly(const std::function<void(const QString&)>& fn, const QString& text) {
    if (!fn) {
        return;
    }
    try {
        fn(text);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a caller's failure is not the login's
    }
}

// A null flag means the login cannot be cancelled.
bool cancelled(const std::atomic_bool* cancel) {
    return cancel != nullptr && cancel->load();
}

// Reason phrases cover only the statuses this server sends; any other status falls back to
// "Error".
QByteArray reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

// Both title and text are HTML-escaped, so an error description copied from the callback query is
// shown as text rather than markup.
QByteArray page_html(const QString& title, const QString& text) {
    const QString t = title.toHtmlEscaped();
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
               "<title>%1</title>\n<style>\n"
               "body{margin:0;padding:48px 16px;background:#f5f7fa;color:#1d2129;"
               "font-family:\"Segoe UI\",\"Microsoft YaHei\",sans-serif;line-height:1.6;}\n"
               ".card{box-sizing:border-box;max-width:480px;margin:0 auto;padding:28px;"
               "background:#ffffff;border-radius:12px;box-shadow:0 4px 20px rgba(0,0,0,0.08);}\n"
               "h2{margin-top:0;}\n"
               ".note{color:#86909c;font-size:13px;}\n"
               "</style>\n</head>\n<body>\n<div class=\"card\">\n<h2>%1</h2>\n<p>%2</p>\n"
               "<p "
               "class=\"note\">可关闭本页，返回Lumaris设置窗口。</p>\n</div>\n</body>\n</html>\n")
        .arg(t, text.toHtmlEscaped())
        .toUtf8();
}

// Content-Length comes from the body size and every answer closes the connection. Each extra
// header must carry its own CRLF, as in "Allow: GET\r\n".
QByteArray http_answer(int status, const QByteArray& body,
                       const QByteArray& content_type = "text/html; charset=utf-8",
                       const QByteArray& extra_headers = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) +
           "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nCache-Control: no-store\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
}

// What the loopback server learnt from the browser.
struct Callback {
    // Set by the first /callback request, whether it succeeds or fails. Either error or code is
    // filled, never both.
    bool handled = false;
    QString error;
    QString code;
};

// The loopback server: one login's HTTP endpoint on 127.0.0.1, alive only for the login.
// Connections are read as they come, so a silent or slow one never holds up the callback.
class LoopbackServer {
public:
    // The state the browser must echo back for the code to be accepted.
    explicit LoopbackServer(QString state) : state_(std::move(state)) {}
    ~LoopbackServer() { close(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The newConnection handler is connected before listening so no early connection is missed. On
    // failure the error text is written through `error`, which must not be null, and the server is
    // discarded.
    bool listen(QString* error) {
        server_ = std::make_unique<QTcpServer>();
        QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(),
                         [this] { accept_pending(); });
        if (!server_->listen(QHostAddress(QString::fromLatin1(WAUTH_LOOPBACK_HOST)),
                             static_cast<quint16>(WAUTH_LOOPBACK_PORT))) {
            *error = server_->errorString();
            server_.reset();
            return false;
        }
        return true;
    }

    // Serves requests until a callback is handled, the deadline passes or the login is
    // cancelled. Returns false on the last two.
    bool wait(const QDeadlineTimer& deadline, const std::atomic_bool* cancel) {
        // serve_get quits the loop through loop_ as soon as a callback is handled. The timer
        // covers the deadline, cancellation and idle cleanup. loop_ is cleared before returning so
        // a late request never quits a destroyed loop.
        QEventLoop loop;
        loop_ = &loop;
        QTimer tick;
        tick.setInterval(kTickMs);
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            drop_idle();
            if (callback_.handled || deadline.hasExpired() || cancelled(cancel)) {
                loop.quit();
            }
        });
        tick.start();
        while (!callback_.handled && !deadline.hasExpired() && !cancelled(cancel)) {
            loop.exec();
        }
        loop_ = nullptr;
        return callback_.handled;
    }

    const Callback& callback() const { return callback_; }

    // Stops listening; pages already written get a moment to reach the browser.
    void close() {
        if (server_) {
            server_->close();
            server_.reset();
        }
        QElapsedTimer clock;
        clock.start();
        // Waits only while some answered socket still has unwritten bytes: at most kFlushMs
        // overall, and at most kMaxWaitMs per socket wait. After that every socket is aborted and
        // deleted. A second call, as from the destructor, finds nothing to do.
        while (clock.elapsed() < kFlushMs && std::any_of(conns_.begin(), conns_.end(), [](auto& c) {
                   return c.socket && c.answered && c.socket->bytesToWrite() > 0;
               })) {
            for (Conn& c : conns_) {
                if (c.socket && c.socket->bytesToWrite() > 0) {
                    c.socket->waitForBytesWritten(std::min<int>(kMaxWaitMs, kFlushMs));
                }
            }
        }
        for (Conn& c : conns_) {
            if (c.socket) {
                c.socket->abort();
                delete c.socket.data();
            }
        }
        conns_.clear();
    }

private:
    // socket is a QPointer so it reads null once deleted. head accumulates the request head. since
    // starts at accept. answered is set once a reply has been written.
    struct Conn {
        QPointer<QTcpSocket> socket;
        QByteArray head;
        QElapsedTimer since;
        bool answered = false;
    };

    // Sockets are detached from the server so resetting server_ does not delete them; conns_
    // deletes them explicitly. Data already buffered at accept time is handled at once, because
    // readyRead may have fired before the connection was made.
    void accept_pending() {
        while (server_ && server_->hasPendingConnections()) {
            QTcpSocket* socket = server_->nextPendingConnection();
            socket->setParent(nullptr);
            if (std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) {
                    return c.socket && !c.answered;
                }) >= kMaxConnections) {
                socket->abort();
                delete socket;
                continue;
            }
            Conn c;
            c.socket = socket;
            c.since.start();
            conns_.push_back(std::move(c));
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [this, socket] { on_ready_read(socket); });
            if (socket->bytesAvailable() > 0) {
                on_ready_read(socket);
            }
        }
    }

    // Linear search by socket pointer; returns null for a socket not in conns_.
    Conn* find(const QTcpSocket* socket) {
        for (Conn& c : conns_) {
            if (c.socket == socket) {
                return &c;
            }
        }
        return nullptr;
    }

    // Called from the timer, never from a socket's own signal: deleting here is safe.
    void drop_idle() {
        for (auto it = conns_.begin(); it != conns_.end();) {
            // A connection is dropped if its socket was deleted, has disconnected (which includes
            // answered ones after disconnectFromHost completes), or stayed unanswered for more
            // than 10 s. Answered sockets that are still connected are kept so their page can
            // finish.
            const bool gone = !it->socket ||
                              it->socket->state() == QAbstractSocket::UnconnectedState ||
                              (!it->answered && it->since.elapsed() > kIdleConnectionMs);
            if (gone) {
                if (it->socket) {
                    it->socket->abort();
                    delete it->socket.data();
                }
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void answer(Conn& c, const QByteArray& wire) {
        // Set before writing so that any further data on this socket is simply read and discarded.
        // disconnectFromHost closes the connection only after pending bytes are written.
        c.answered = true;
        c.socket->write(wire);
        c.socket->flush();
        c.socket->disconnectFromHost();
    }

    void on_ready_read(QTcpSocket* socket) {
        Conn* c = find(socket);
        if (c == nullptr || c->answered) {
            socket->readAll();  // bodies and anything after the answer are ignored
            return;
        }
        // Reads only enough to reach kMaxHeadBytes + 4 in total. With 16000 bytes already held, at
        // most 388 more are read.
        c->head += socket->read(kMaxHeadBytes + 4 - c->head.size());
        const qsizetype end = c->head.indexOf("\r\n\r\n");
        // No blank line yet: the head is answered with 431 once it reaches 16 KiB, otherwise the
        // code waits for more data.
        if (end < 0) {
            if (c->head.size() >= kMaxHeadBytes) {
                answer(*c, http_answer(431, {}, "text/plain; charset=utf-8"));
            }
            return;
        }
        // Once the head is complete, any body or pipelined data is discarded.
        socket->readAll();
        // Expects a request line like "GET /callback?code=x&state=y HTTP/1.1": exactly three
        // space-separated parts, the last starting with HTTP/.
        const QByteArray line = c->head.left(c->head.indexOf("\r\n"));
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || !parts.at(2).startsWith("HTTP/")) {
            answer(*c, http_answer(400, {}, "text/plain; charset=utf-8"));
            return;
        }
        if (parts.at(0) != "GET") {
            answer(*c, http_answer(405, {}, "text/plain; charset=utf-8", "Allow: GET\r\n"));
            return;
        }
        serve_get(*c, parts.at(1));
    }

    void serve_get(Conn& c, const QByteArray& target) {
        const qsizetype q = target.indexOf('?');
        QByteArray path = q < 0 ? target : target.left(q);
        // One trailing slash is dropped except on "/", so "/callback/" is treated as "/callback".
        // Once a callback is handled, later ones get 404.
        if (path.size() > 1 && path.endsWith('/')) {
            path.chop(1);
        }
        if (path != "/callback" || callback_.handled) {
            answer(c, http_answer(404, page_html(QStringLiteral("未找到"),
                                                 QStringLiteral("无效的回调路径。"))));
            return;
        }
        const QHash<QString, QString> query = parse_query(q < 0 ? QByteArray() : target.mid(q + 1));
        int status = 400;
        QByteArray page;
        // Checks run in order: an error member, then a missing code, then a state mismatch. Only a
        // request that passes all three stores the code. Every outcome marks the callback handled,
        // so a failed redirect also ends the wait.
        if (query.contains(QStringLiteral("error"))) {
            callback_.error = query.value(QStringLiteral("error"));
            const QString desc = query.value(QStringLiteral("error_description"));
            page = page_html(QStringLiteral("登录失败"),
                             QStringLiteral("授权被拒绝或失败：%1")
                                 .arg(desc.isEmpty() ? callback_.error : desc));
        } else if (query.value(QStringLiteral("code")).isEmpty()) {
            callback_.error = QStringLiteral("missing_code");
            page = page_html(QStringLiteral("登录失败"), QStringLiteral("回调中缺少授权码。"));
        } else if (query.value(QStringLiteral("state")) != state_) {
            callback_.error = QStringLiteral("invalid_state");
            page =
                page_html(QStringLiteral("登录失败"), QStringLiteral("state 校验失败，请重试。"));
        } else {
            callback_.code = query.value(QStringLiteral("code"));
            status = 200;
            page = page_html(QStringLiteral("登录成功"),
                             QStringLiteral("WeJet 统一登录已完成，请返回设置窗口。"));
        }
        callback_.handled = true;
        answer(c, http_answer(status, page));
        if (loop_ != nullptr) {
            loop_->quit();
        }
    }

    QString state_;
    std::unique_ptr<QTcpServer> server_;
    std::vector<Conn> conns_;
    Callback callback_;
    QEventLoop* loop_ = nullptr;
};

// status 0 means no HTTP status arrived. cancelled is set only when the request was aborted
// unfinished.
struct HttpResult {
    int status = 0;  // 0: no HTTP answer (see error)
    QByteArray body;
    QString error;
    bool cancelled = false;
};

// One request on the calling thread, TLS verified as usual, no redirect to another origin.
HttpResult blocking_request(const QByteArray& method, const QUrl& url,
                            const QList<std::pair<QByteArray, QByteArray>>& headers,
                            const QByteArray& body, int timeout_sec,
                            const std::atomic_bool* cancel) {
    // Each call uses its own QNetworkAccessManager on the stack. The reply is deleted explicitly
    // on every path before the manager is destroyed.
    HttpResult out;
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    // Any method other than "POST" is sent as GET.
    QNetworkReply* reply = method == "POST" ? network.post(request, body) : network.get(request);
    QEventLoop loop;
    QDeadlineTimer deadline(static_cast<qint64>(timeout_sec) * 1000);
    bool too_big = false;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (out.body.size() + reply->bytesAvailable() > kMaxAnswerBytes) {
            too_big = true;
            loop.quit();
            return;
        }
        out.body += reply->readAll();
    });
    QTimer tick;
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (cancelled(cancel) || deadline.hasExpired()) {
            loop.quit();
        }
    });
    tick.start();
    // Re-enters the loop until the reply finishes, the body exceeds the cap, the flag is set or
    // the deadline passes.
    while (!reply->isFinished() && !too_big && !cancelled(cancel) && !deadline.hasExpired()) {
        loop.exec();
    }
    if (!reply->isFinished() || too_big) {
        // The timeout text is used for cancellation too; callers must test `cancelled` first to
        // tell the two apart.
        out.cancelled = cancelled(cancel);
        out.error = too_big ? QStringLiteral("响应过大") : QStringLiteral("请求超时");
        reply->abort();
        out.body.clear();
        delete reply;
        return out;
    }
    // Bytes still buffered after finished are held to the same 1 MiB cap.
    if (out.body.size() + reply->bytesAvailable() > kMaxAnswerBytes) {
        out.error = QStringLiteral("响应过大");
        out.body.clear();
        delete reply;
        return out;
    }
    out.body += reply->readAll();
    // An HTTP error status such as 400 keeps its body for the caller to parse. Status 0, for
    // example on a connection failure, reports the reply's error string instead.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (out.status == 0) {
        out.error = reply->errorString();
        out.body.clear();
    }
    delete reply;
    return out;
}

// A token we may put into a header or a URL: no blanks or control characters inside.
bool clean_token(const QString& token) {
    // An empty token passes this test because none_of is true on an empty range, so callers must
    // check emptiness themselves.
    return std::none_of(token.begin(), token.end(), [](QChar ch) {
        return ch.isSpace() || ch.category() == QChar::Other_Control;
    });
}

QString json_text(const QJsonValue& v) {
    if (v.isString()) {
        return v.toString().trimmed();
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == static_cast<double>(static_cast<qint64>(d))) {
            return QString::number(static_cast<qint64>(d));
        }
        return QString::number(d);
    }
    return {};
}

// Returns the first non-empty value in the order the names are listed, or an empty string.
QString first_text(const QJsonObject& obj, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const QString v = json_text(obj.value(QLatin1String(name)));
        if (!v.isEmpty()) {
            return v;
        }
    }
    return {};
}

// Only message is set; every other member keeps the default from WAuthLoginResult.
WAuthLoginResult failure(const QString& message) {
    WAuthLoginResult r;
    r.message = message;
    return r;
}

// Base64 of UTF-8 "id:secret". run_login sends the same client credentials in the form body as
// well.
QByteArray basic_auth(const QString& id, const QString& secret) {
    return "Basic " + (id + QLatin1Char(':') + secret).toUtf8().toBase64();
}

WAuthLoginResult run_login(int timeout_seconds, bool open_browser,
                           const std::function<void(const QString&)>& on_authorize_url,
                           const std::function<void(const QString&)>& on_status,
                           const std::atomic_bool* cancel) {
    const Deployment& d = deployment();
    const QString client_id = d.wauth_app_id;
    const QString client_secret = d.wauth_app_secret;
    // The app id and the issuer are checked separately so the message says which one is missing.
    if (client_id.isEmpty()) {
        return failure(QStringLiteral("未配置 WAuth AppID"));
    }
    const QString issuer = WAUTH_ISSUER();
    if (issuer.isEmpty()) {
        return failure(QStringLiteral("未配置 WAuth 授权服务器地址"));
    }
    // The server listens on the same host and port this URI names. The identical string must be
    // sent to both the authorize and token endpoints.
    const QString redirect_uri = WAUTH_REDIRECT_URI();

    // PKCE: the verifier is 43 base64url characters, and the challenge is the base64url SHA-256 of
    // the verifier's ASCII bytes. The 22-character state is checked by LoopbackServer against the
    // callback.
    const QString verifier = base64url(random_bytes(32));
    const QString challenge =
        base64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
    const QString state = base64url(random_bytes(16));

    // The query is already percent-encoded by form_encode, so it is parsed strictly rather than
    // encoded a second time.
    const QUrl authorize_url = QUrl::fromEncoded(
        (issuer + QStringLiteral("/oauth2/authorize?")).toUtf8() +
            form_encode({{QStringLiteral("response_type"), QStringLiteral("code")},
                         {QStringLiteral("client_id"), client_id},
                         {QStringLiteral("redirect_uri"), redirect_uri},
                         {QStringLiteral("scope"), QStringLiteral("openid profile email")},
                         {QStringLiteral("state"), state},
                         {QStringLiteral("code_challenge"), challenge},
                         {QStringLiteral("code_challenge_method"), QStringLiteral("S256")}}),
        QUrl::StrictMode);

    // Listening starts before the browser opens, so the redirect never reaches a closed port.
    LoopbackServer server(state);
    QString listen_error;
    if (!server.listen(&listen_error)) {
        return failure(QStringLiteral("无法监听 %1（端口可能被占用，请关闭残留进程后重试）：%2")
                           .arg(redirect_uri, listen_error));
    }

    // The caller gets the authorize address even when opening the browser is requested, so it can
    // be shown for opening by hand.
    const QString address = authorize_url.toString(QUrl::FullyEncoded);
    call_quietly(on_authorize_url, address);
    call_quietly(on_status, QStringLiteral("正在打开浏览器…"));
    if (open_browser && !QDesktopServices::openUrl(authorize_url)) {
        call_quietly(on_status, QStringLiteral("无法自动打开浏览器，请手动打开授权链接"));
    }
    call_quietly(on_status,
                 QStringLiteral("已打开浏览器，请完成登录；成功后应跳转到本地回调页（%1）…")
                     .arg(redirect_uri));

    const QDeadlineTimer deadline(static_cast<qint64>(wauth_deadline_seconds(timeout_seconds)) *
                                  1000);
    const bool handled = server.wait(deadline, cancel);
    // The callback is copied and the server closed before any token traffic, freeing the port.
    // Cancellation wins even over a callback that was already handled.
    const Callback callback = server.callback();
    server.close();
    if (cancelled(cancel)) {
        return failure(kCancelled);
    }
    if (!handled) {
        return failure(QStringLiteral("等待授权超时。请确认浏览器最终跳转到本地回调页（%1），"
                                      "而不是仅停留在 WeJet 个人中心。")
                           .arg(redirect_uri));
    }
    if (!callback.error.isEmpty()) {
        return failure(QStringLiteral("授权失败：%1").arg(callback.error));
    }
    if (callback.code.isEmpty()) {
        return failure(QStringLiteral("未收到授权码"));
    }

    call_quietly(on_status, QStringLiteral("已收到授权码，正在换取令牌…"));
    // The code goes back with the same redirect_uri and the verifier, so the issuer can match it
    // to the challenge.
    const QByteArray form =
        form_encode({{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                     {QStringLiteral("code"), callback.code},
                     {QStringLiteral("redirect_uri"), redirect_uri},
                     {QStringLiteral("code_verifier"), verifier},
                     {QStringLiteral("client_id"), client_id},
                     {QStringLiteral("client_secret"), client_secret}});
    const HttpResult token_reply =
        blocking_request("POST", QUrl(issuer + QStringLiteral("/oauth2/token")),
                         {{"Authorization", basic_auth(client_id, client_secret)},
                          {"Accept", "application/json"},
                          {"Content-Type", "application/x-www-form-urlencoded"}},
                         form, kTokenTimeoutSec, cancel);
    if (token_reply.cancelled) {
        return failure(kCancelled);
    }
    if (token_reply.status == 0) {
        return failure(QStringLiteral("登录失败：%1").arg(token_reply.error));
    }
    // A non-JSON body becomes an error object quoting its first 300 characters. A JSON array stays
    // an array.
    QJsonParseError parse_error{};
    const QJsonDocument doc = QJsonDocument::fromJson(token_reply.body, &parse_error);
    QJsonValue payload;
    if (parse_error.error != QJsonParseError::NoError) {
        payload = QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_response")},
                              {QStringLiteral("error_description"),
                               QString::fromUtf8(token_reply.body).left(kErrorBodyChars)}};
    } else if (doc.isObject()) {
        payload = doc.object();
    } else {
        payload = doc.array();
    }
    // The error code comes from "error", or is "http_<status>" when that is missing, so a 502
    // without one gives "http_502". The description comes from error_description or message, else
    // the whole payload as compact JSON.
    if (token_reply.status >= 400) {
        const QJsonObject obj = payload.toObject();
        QString err = json_text(obj.value(QStringLiteral("error")));
        if (err.isEmpty()) {
            err = QStringLiteral("http_%1").arg(token_reply.status);
        }
        QString desc = first_text(obj, {"error_description", "message"});
        if (desc.isEmpty()) {
            desc = payload.isObject()
                       ? QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact))
                       : QString::fromUtf8(
                             QJsonDocument(payload.toArray()).toJson(QJsonDocument::Compact));
        }
        return failure(QStringLiteral("换取令牌失败：%1 — %2").arg(err, desc));
    }
    // A JSON array is rejected here. A non-JSON success body arrives as the synthetic error object
    // and fails below for lack of api_token.
    if (!payload.isObject()) {
        return failure(QStringLiteral("换取令牌失败：响应格式无效"));
    }
    const QJsonObject tokens = payload.toObject();
    // api_token is required. access_token is optional and used only for userinfo.
    const QString api_token = json_text(tokens.value(QStringLiteral("api_token")));
    const QString access_token = json_text(tokens.value(QStringLiteral("access_token")));
    if (api_token.isEmpty()) {
        return failure(QStringLiteral("令牌响应中缺少 api_token，请检查应用权限或联系 WeJet"));
    }
    if (!clean_token(api_token)) {
        // It would go into a WebSocket address: never store one with blanks or controls.
        return failure(QStringLiteral("令牌响应中的 api_token 格式无效，请联系 WeJet"));
    }

    WAuthLoginResult result;
    result.ok = true;
    result.api_token = api_token;
    result.access_token = access_token;
    // userinfo is a bonus: an error status or transport failure leaves username and user_id empty
    // without failing the login. Only cancellation turns this step into a failure.
    if (!access_token.isEmpty() && clean_token(access_token)) {
        const HttpResult info_reply = blocking_request(
            "GET", QUrl(issuer + QStringLiteral("/oauth2/userinfo")),
            {{"Authorization", "Bearer " + access_token.toUtf8()}, {"Accept", "application/json"}},
            {}, kUserinfoTimeoutSec, cancel);
        if (info_reply.cancelled) {
            return failure(kCancelled);
        }
        if (info_reply.status > 0 && info_reply.status < 400) {
            // A body that is not a JSON object gives an empty object, so both names stay empty.
            const QJsonObject info = QJsonDocument::fromJson(info_reply.body).object();
            result.username = first_text(info, {"preferred_username", "name", "username"});
            result.user_id = first_text(info, {"sub", "user_id"});
        }
    }
    result.message = result.username.isEmpty()
                         ? QStringLiteral("登录成功")
                         : QStringLiteral("登录成功：%1").arg(result.username);
    return result;
}

}  // namespace

QString WAUTH_ISSUER() {
    const ServiceEndpoint& e = deployment().wauth;
    if (!e.configured) {
        return {};
    }
    return e.http_scheme() + QStringLiteral("://") + e.host;
}

// Built from the same constants LoopbackServer::listen uses, so the browser is sent back to the
// port this process listens on.
QString WAUTH_REDIRECT_URI() {
    return QStringLiteral("http://%1:%2/callback")
        .arg(QString::fromLatin1(WAUTH_LOOPBACK_HOST))
        .arg(WAUTH_LOOPBACK_PORT);
}

// Needs both the endpoint and the app id; the secret is not checked here.
bool wauth_configured() {
    const Deployment& d = deployment();
    return d.wauth.configured && !d.wauth_app_id.isEmpty();
}

int wauth_deadline_seconds(int timeout_seconds) {
    return std::max(kMinDeadlineSeconds, timeout_seconds);
}

WAuthLoginResult login_with_browser(int timeout_seconds, bool open_browser,
                                    std::function<void(const QString&)> on_authorize_url,
                                    std::function<void(const QString&)> on_status,
                                    const std::atomic_bool* cancel) {
    // Only std::exception is caught, logged as a warning and returned as a failure message. The
    // callbacks are taken by value and passed on as references.
    try {
        return run_login(timeout_seconds, open_browser, on_authorize_url, on_status, cancel);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        get_logger().warning(QStringLiteral("[WAuth] 登录异常: %1").arg(text));
        return failure(QStringLiteral("登录失败：%1").arg(text));
    }
}

}  // namespace lumaris
