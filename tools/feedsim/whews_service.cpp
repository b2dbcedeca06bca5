/*
 * Serves WebSocket clients on /ws/all that must present a known token as their first text message
 * before they are sent frames. on_client_connected() closes a client at once if the address
 * carries an unknown token, and otherwise arms a deadline that closes it with 4401 if no token was
 * accepted by then. on_client_text() accepts the token, and accept_token() then sends an optional
 * hello, an optional auth_ok and a replay of latest_. latest_ holds the newest frame for each
 * source, filled from the fixture in configure(), from published payloads and from store().
 * delivers_to() limits broadcasts to accepted clients, and accepted_ and access_tokens_ forget a
 * socket when it is destroyed.
 */
#include "whews_service.h"

#include "fixture_data.h"
#include "output.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebSocket>

namespace lumaris::feedsim {

namespace {

const QString kAllPath = QStringLiteral("/ws/all");
// A close code in the application range 4000–4999 of WebSocket close codes, used for every token
// rejection and timeout.
constexpr int kAuthCloseCode = 4401;

QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Invalid JSON or a non-object gives an empty object, which has no source, so keep() drops it.
QJsonObject object_of(const QByteArray& payload) {
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Trimmed and lowercased, so " News " and "news" count as one source.
QString source_of(const QJsonObject& frame) {
    return frame.value(QStringLiteral("source")).toString().trimmed().toLower();
}

QString type_of(const QJsonObject& frame) {
    return frame.value(QStringLiteral("type")).toString().trimmed().toLower();
}

}  // namespace

WhewsService::WhewsService(const QString& name, QObject* parent)
    : SimulatedService(name, {kAllPath}, fixture_http_paths(), parent) {
    // The heartbeat runs only once configure() starts the timer with a positive interval.
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
        broadcast(kAllPath, QByteArrayLiteral(R"({"type":"heartbeat"})"), false, true);
    });
}

bool WhewsService::configure(const ServiceOptions& options, QString* error) {
    // The replay fixture must be a JSON array; entries that are not objects are skipped, and
    // keep() drops objects without source or Data.
    const QJsonValue fixture = load_fixture(QStringLiteral("whews/replay.json"), error);
    if (!fixture.isArray()) {
        return false;
    }
    for (const QJsonValue& v : fixture.toArray()) {
        if (v.isObject()) {
            keep(v.toObject());
        }
    }
    options_ = options;
    // The greeting must be none, noauth or needauth, compared as written.
    if (!QStringList{QStringLiteral("none"), QStringLiteral("noauth"), QStringLiteral("needauth")}
             .contains(options.whews_hello)) {
        *error = QStringLiteral("%1: unknown greeting %2").arg(name(), options.whews_hello);
        return false;
    }
    if (options.whews_heartbeat_ms > 0) {
        heartbeat_.start(options.whews_heartbeat_ms);
    }
    return true;
}

QJsonObject WhewsService::endpoints_entry() const {
    // A fixed loopback ws entry with the bound port, built without the base entry.
    return QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("port"), static_cast<int>(port())},
                       {QStringLiteral("scheme"), QStringLiteral("ws")}};
}

void WhewsService::on_client_connected(const QString& path, QWebSocket* client) {
    // Removing the socket on destruction keeps accepted_ and access_tokens_ from holding dangling
    // pointers.
    connect(client, &QObject::destroyed, this, [this, client] {
        accepted_.remove(client);
        access_tokens_.remove(client);
    });
    const QString query_token =
        QUrlQuery(client->requestUrl()).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    // A token in the address can only reject: an unknown one closes at once, while a known one
    // must still be sent as a text message to be accepted.
    if (!query_token.isEmpty() && !options_.whews_tokens.contains(query_token)) {
        log_event(QStringLiteral("%1: unknown token in the address, closing with 4401")
                      .arg(endpoint(path)));
        client->close(static_cast<QWebSocketProtocol::CloseCode>(kAuthCloseCode),
                      QStringLiteral("invalid token"));
        return;
    }
    // With client as the context the timer is dropped if the socket goes first, and the QPointer
    // check covers the same case. At the deadline a client that is still connected and not
    // accepted is closed with 4401.
    QTimer::singleShot(
        options_.whews_token_deadline_ms, client, [this, path, ws = QPointer<QWebSocket>(client)] {
            if (ws && !accepted_.contains(ws.data()) &&
                ws->state() == QAbstractSocket::ConnectedState) {
                log_event(
                    QStringLiteral("%1: no token in time, closing with 4401").arg(endpoint(path)));
                ws->close(static_cast<QWebSocketProtocol::CloseCode>(kAuthCloseCode),
                          QStringLiteral("auth timeout"));
            }
        });
}

void WhewsService::on_client_text(const QString& path, QWebSocket* client, const QString& text) {
    const QString trimmed = text.trimmed();
    // Before acceptance, the whole trimmed message is the token; anything else closes the socket.
    if (!accepted_.contains(client)) {
        if (options_.whews_tokens.contains(trimmed)) {
            accept_token(client);
        } else {
            log_event(QStringLiteral("%1: unknown token, closing with 4401").arg(endpoint(path)));
            client->close(static_cast<QWebSocketProtocol::CloseCode>(kAuthCloseCode),
                          QStringLiteral("invalid token"));
        }
        return;
    }
    const QJsonObject frame = object_of(trimmed.toUtf8());
    const QString type = type_of(frame);
    if (type == QLatin1String("ping")) {
        send_to(client, QByteArrayLiteral(R"({"type":"pong"})"));
        return;
    }
    // A refresh succeeds only when whews_refresh_answer is ok and data.accessToken equals the
    // newest token granted to this socket; otherwise it gets auth_fail with TOKEN_EXPIRED.
    if (type == QLatin1String("refresh")) {
        const QString token = frame.value(QStringLiteral("data"))
                                  .toObject()
                                  .value(QStringLiteral("accessToken"))
                                  .toString();
        if (options_.whews_refresh_answer == QLatin1String("ok") &&
            token == access_tokens_.value(client)) {
            grant(client);
        } else {
            send_to(
                client,
                compact(QJsonObject{
                    {QStringLiteral("type"), QStringLiteral("auth_fail")},
                    {QStringLiteral("data"),
                     QJsonObject{{QStringLiteral("code"), QStringLiteral("TOKEN_EXPIRED")},
                                 {QStringLiteral("message"), QStringLiteral("访问令牌已失效")}}}}));
        }
        return;
    }
    log_event(QStringLiteral("%1: client text ignored").arg(endpoint(path)));
}

void WhewsService::accept_token(QWebSocket* client) {
    accepted_.insert(client);
    // Sent in order: hello unless the greeting is none (needAuth true only for needauth), auth_ok
    // when a lifetime is configured, then the replay.
    if (options_.whews_hello != QLatin1String("none")) {
        send_to(client, compact(QJsonObject{
                            {QStringLiteral("type"), QStringLiteral("hello")},
                            {QStringLiteral("data"),
                             QJsonObject{{QStringLiteral("needAuth"),
                                          options_.whews_hello == QLatin1String("needauth")}}}}));
    }
    if (!options_.whews_expires_in.isEmpty()) {
        grant(client);
    }
    QJsonArray replay;
    // The replay lists the kept frames in the order their sources were first seen.
    for (const QJsonObject& frame : latest_) {
        replay.append(frame);
    }
    if (options_.whews_replay_junk) {
        replay.insert(1, QStringLiteral("not a frame"));
    }
    send_to(client, with_base(QJsonDocument(replay).toJson(QJsonDocument::Compact)));
}

void WhewsService::grant(QWebSocket* client) {
    // Numbers come from one counter across all sockets; the new token replaces this socket's
    // previous one, so only the newest can refresh.
    const QString token = QStringLiteral("feedsim-access-%1").arg(++grants_);
    access_tokens_.insert(client, token);
    // The lifetime is sent as written on the command line (a number, a text, anything).
    const QJsonDocument expires =
        QJsonDocument::fromJson("[" + options_.whews_expires_in.toUtf8() + "]");
    const QJsonValue lifetime = expires.isArray() && !expires.array().isEmpty()
                                    ? expires.array().first()
                                    : QJsonValue(options_.whews_expires_in);
    send_to(client, compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("auth_ok")},
                                        {QStringLiteral("data"),
                                         QJsonObject{{QStringLiteral("accessToken"), token},
                                                     {QStringLiteral("expiresIn"), lifetime}}}}));
}

bool WhewsService::delivers_to(const QString& /*path*/, const QWebSocket* client,
                               const QByteArray& /*payload*/) const {
    // Broadcasts, heartbeats included, reach only accepted sockets.
    return accepted_.contains(client);
}

void WhewsService::keep(const QJsonObject& frame) {
    const QString source = source_of(frame);
    // A frame needs a non-empty source and a Data key (case-sensitive). A newer frame for a known
    // source replaces the old one in place, keeping its replay position, and a new source is
    // appended.
    if (source.isEmpty() || !frame.contains(QStringLiteral("Data"))) {
        return;
    }
    for (QJsonObject& f : latest_) {
        if (source_of(f) == source) {
            f = frame;
            return;
        }
    }
    latest_ << frame;
}

void WhewsService::on_published(const QString& /*path*/, const QByteArray& payload) {
    keep(object_of(payload));
}

bool WhewsService::store(const QString& /*path*/, const QByteArray& json, QString* error) {
    // The scenario text goes through with_base() before parsing, then must pass the same source
    // and Data test as keep().
    const QJsonObject frame = object_of(with_base(json));
    if (source_of(frame).isEmpty() || !frame.contains(QStringLiteral("Data"))) {
        *error = QStringLiteral("a WeJet bulletin is a frame with source and Data");
        return false;
    }
    keep(frame);
    return true;
}

HttpReply WhewsService::on_http_get(const QString& path, const QUrlQuery& query) {
    // Fixture files take precedence; other paths go to the base class.
    if (std::optional<HttpReply> reply = fixture_http_reply(path)) {
        return *reply;
    }
    return SimulatedService::on_http_get(path, query);
}

QByteArray WhewsService::sample_frame(const QString& /*path*/) const {
    // The first kept frame, or an empty object when nothing is kept.
    return latest_.isEmpty() ? QByteArrayLiteral("{}") : compact(latest_.first());
}

}  // namespace lumaris::feedsim
