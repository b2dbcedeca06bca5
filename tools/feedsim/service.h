#pragma once

#include "action.h"
#include "http_faults.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringList>
#include <QUrlQuery>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace lumaris::feedsim {

struct HttpReply {
    HttpReply() = default;
    HttpReply(int status_code, QByteArray type, QByteArray content)
        : status(status_code), content_type(std::move(type)), body(std::move(content)) {}

    int status = 200;
    // Empty: the answer has no Content-Type header.
    QByteArray content_type = QByteArrayLiteral("application/json; charset=utf-8");
    QByteArray body;
    QByteArray location;  // a redirect's target
    enum class Framing { Length, NoLength, Chunked, Endless };
    Framing framing = Framing::Length;
    int trickle_ms = 0;  // the body is spread over this time
};

// Settings shared by all services; each reads what concerns it.
struct ServiceOptions {
    QDateTime started;  // base of the placeholders in built-in data
    int p2pquake_liveness_ms = 60000;
    int wolfx_heartbeat_ms = 60000;
    int wolfx_query_delay_ms = 0;
    QString p2pquake_history_file;  // JSON array, newest first
    // EQSC: the login key its token endpoint accepts and the lifetimes it grants.
    QString eqsc_login_key = QStringLiteral("lk_feedsim_login_key");
    int eqsc_refresh_ttl_min = 259200;
    int eqsc_access_ttl_sec = 3600;
    int openquake_status_ms = 30000;
    int nowquake_heartbeat_ms = 30000;
    // Kovra: the credentials it accepts, its heartbeat, and how it answers an auth frame:
    // "answer" (auth_success or error), "silent" (never), "bare-error" (an error without a
    // message), "snapshot-first" (the public snapshot again before the answer).
    QString kovra_app_id = QStringLiteral("lumaris-feedsim");
    QString kovra_key = QStringLiteral("feedsim-kovra-key");
    int kovra_heartbeat_ms = 30000;
    QString kovra_auth_mode = QStringLiteral("answer");
    // WeJet: the tokens it accepts, the deadline for the token frame, the greeting ("none",
    // "noauth", "needauth"), the access-token grant after the token (empty: none; else the
    // JSON text of expiresIn), the answer to a refresh ("ok" or "fail"), and a replay with
    // an element that is not an object.
    QStringList whews_tokens = {QStringLiteral("wj-feedsim-token")};
    int whews_heartbeat_ms = 60000;
    int whews_token_deadline_ms = 5000;
    QString whews_hello = QStringLiteral("none");
    QString whews_expires_in;
    QString whews_refresh_answer = QStringLiteral("ok");
    bool whews_replay_junk = false;
    int talvo_heartbeat_ms = 30000;
    bool tls = false;  // every service serves https and wss (--tls)
};

// One simulated data service on its own loopback port. It accepts TCP connections itself,
// reads the request head, answers plain HTTP and refused handshakes itself and hands
// WebSocket upgrades to a QWebSocketServer, so that one port serves both kinds like the
// real hosts do. Faults are kept per path. Subclasses add the service's protocol.
class SimulatedService : public QObject {
    Q_OBJECT

public:
    ~SimulatedService() override;

    const QString& name() const { return name_; }
    const QStringList& ws_paths() const { return ws_paths_; }
    const QStringList& http_paths() const { return http_paths_; }
    QStringList paths() const { return ws_paths_ + http_paths_; }
    bool has_path(const QString& path) const { return paths().contains(path); }
    bool is_ws_path(const QString& path) const { return ws_paths_.contains(path); }
    QString endpoint(const QString& path) const { return name_ + QLatin1Char(':') + path; }

    virtual bool configure(const ServiceOptions& options, QString* error);
    // Serves HTTPS and WSS with this configuration instead of plain HTTP (before listen).
    void use_tls(const QSslConfiguration& configuration);
    bool tls() const { return tls_; }
    virtual bool listen(quint16 port, QString* error);
    virtual quint16 port() const;
    // The service's entry under "services" in the deployment endpoints file.
    virtual QJsonObject endpoints_entry() const;
    // Entries of further deployment keys the service also answers for (a second base URL).
    virtual QJsonObject extra_endpoints_entries() const { return {}; }
    // Entries outside "services" that the service fills in the endpoints file.
    virtual void add_endpoints_root(QJsonObject& /*root*/) const {}
    // The endpoint a request path belongs to (paths with an id in them share one endpoint).
    virtual QString endpoint_path(const QString& request_path) const { return request_path; }
    // A command of the service's own ("eqsc expire access", "update fault cut"), given without
    // the service name. False with *answer as the reason.
    virtual bool command(const QString& rest, QString* answer);
    // The service's own part of the status line ("name=value" words), empty when none.
    virtual QString status_words() const { return {}; }
    // One-line summary of the service's own commands, empty when it has none.
    virtual QString command_help() const { return {}; }

    int client_count(const QString& path) const;
    bool stalled(const QString& path) const;
    QString refusal(const QString& path) const;  // "429x2", "503xall/keep-alive" or empty

    // Sends a frame to every client of a WebSocket path and lets the service remember it
    // (history, query answers). Returns the number of clients reached.
    int publish(const QString& path, const QByteArray& payload, bool binary);
    // Keeps a frame as current data without sending it. False with *error when the
    // service has no use for it.
    virtual bool store(const QString& path, const QByteArray& json, QString* error);

    int close_clients(const QString& path, int code, const QString& reason);
    // WebSocket path: a damaged frame to every client now. HTTP path: the next answer.
    int send_malformed(const QString& path, MalformedKind kind);
    int send_oversized(const QString& path, qint64 bytes, bool binary);
    // WebSocket path: every client gets half a frame, then TCP ends. HTTP path: the next
    // answer stops halfway through its body.
    int drop_clients(const QString& path);
    // keep_alive: the refusal leaves the TCP connection open for the next request, as an
    // HTTP/1.1 server does.
    void refuse(const QString& path, int status, int count, int retry_after,
                bool keep_alive = false);
    void accept(const QString& path);
    void stall(const QString& path);
    void resume(const QString& path);
    // HTTP paths: faults of the answers (slow, wrong type, redirects, huge bodies) and what
    // the requests looked like.
    HttpPathFaults& http_faults(const QString& path) { return states_[path].faults; }
    RequestStats request_stats(const QString& path) const { return states_.value(path).stats; }

Q_SIGNALS:
    void client_connected(const QString& endpoint, int clients);
    void client_disconnected(const QString& endpoint, int clients, int close_code);
    void text_received(const QString& endpoint, const QString& text);
    void request_answered(const QString& endpoint, int status);
    void handshake_refused(const QString& endpoint, int status);

protected:
    SimulatedService(QString name, QStringList ws_paths, QStringList http_paths, QObject* parent);

    virtual void on_client_connected(const QString& path, QWebSocket* client);
    virtual void on_client_text(const QString& path, QWebSocket* client, const QString& text);
    // `path` is the endpoint path; request_path() and request_header() tell more about the
    // request being answered.
    virtual HttpReply on_http_get(const QString& path, const QUrlQuery& query);
    const QString& request_path() const { return current_request_path_; }
    QByteArray request_header(const QByteArray& lower_name) const {
        return current_request_headers_.value(lower_name);
    }
    virtual void on_published(const QString& path, const QByteArray& payload);
    // A frame about to be sent or kept, in the form the service puts on the wire.
    virtual QByteArray prepare_frame(const QString& /*path*/, const QByteArray& payload) {
        return payload;
    }
    // Whether a frame sent to every client of the path reaches this one (a service that
    // keeps part of its stream for authenticated clients).
    virtual bool delivers_to(const QString& /*path*/, const QWebSocket* /*client*/,
                             const QByteArray& /*payload*/) const {
        return true;
    }
    // An HTTP status that refuses a WebSocket handshake for its query (a missing or stale
    // credential), 0 to admit it.
    virtual int handshake_refusal(const QString& /*path*/, const QUrlQuery& /*query*/) const {
        return 0;
    }
    // "${base}" becomes this service's HTTP address (remarks pages, logos).
    QByteArray with_base(const QByteArray& payload) const;
    // A realistic frame of the path, for the damaged-frame faults.
    virtual QByteArray sample_frame(const QString& path) const = 0;
    // A server for the service's port, TLS after use_tls. Connections are taken at
    // pendingConnectionAvailable: a TLS connection is pending only once its handshake is done,
    // which newConnection (emitted at accept) does not wait for.
    QTcpServer* new_server();

    // One frame to one client (answers); nothing while its path is stalled.
    bool send_to(QWebSocket* client, const QByteArray& payload);
    // One frame to every client of the path (liveness); nothing while stalled.
    int broadcast(const QString& path, const QByteArray& payload, bool binary = false,
                  bool quiet = false);
    QString path_of(const QWebSocket* client) const;

private:
    struct Client {
        QPointer<QWebSocket> ws;
        QPointer<QTcpSocket> tcp;
        QString path;
    };
    enum class HttpFault { Malformed, Truncated };
    struct PendingHttpFault {
        HttpFault fault;
        MalformedKind kind;
    };
    struct PathState {
        bool stalled = false;
        int refuse_status = 0;
        int refuse_left = 0;  // -1: until accepted
        int retry_after = -1;
        bool keep_alive = false;
        QList<PendingHttpFault> http_faults;
        HttpPathFaults faults;
        RequestStats stats;
    };
    struct Request {
        QByteArray method;
        QString path;
        QString request_path;  // as requested (path is the endpoint it belongs to)
        QUrlQuery query;
        QHash<QByteArray, QByteArray> headers;  // lower-case names
        bool upgrade = false;
    };
    struct Held {
        QPointer<QTcpSocket> socket;
        Request request;
    };

    void on_new_tcp_connection();
    void on_head_ready(QTcpSocket* socket);
    void route(QTcpSocket* socket, const Request& request);
    void answer_http(QTcpSocket* socket, const Request& request);
    void write_reply(QTcpSocket* socket, const QString& path, const HttpReply& reply,
                     bool head_only, int retry_after = -1, bool truncate = false,
                     bool keep_alive = false);
    // The answer of an HTTP path with its faults applied: at once, late, or trickled.
    void deliver_http(QTcpSocket* socket, const QString& path, HttpReply reply, bool head_only,
                      bool truncate);
    void finish_request(const QString& path);
    // Reads the next request head from a connection (a new one, or one kept open).
    void read_request(QTcpSocket* socket);
    void on_new_websocket();
    void set_client_stalled(Client& client, bool stalled);
    // Ends the stall of every client of the path (close and drop reach stalled clients
    // too) and returns those still connected.
    QList<QPointer<QWebSocket>> wake_clients(const QString& path);
    Client* find_client(const QWebSocket* ws);
    void forget_client(QWebSocket* ws, int close_code);
    QList<Client*> clients_of(const QString& path);
    static QString peer_key(const QTcpSocket* socket);

    QString name_;
    QStringList ws_paths_;
    QStringList http_paths_;
    QTcpServer* tcp_server_ = nullptr;
    QWebSocketServer* ws_server_ = nullptr;
    QList<Client> clients_;
    QHash<QString, PathState> states_;
    QHash<QString, QPointer<QTcpSocket>> upgrading_;  // peer key -> socket handed to Qt
    QList<Held> held_;                                // requests waiting out a stall
    int open_requests_ = 0;
    bool tls_ = false;
    QSslConfiguration tls_configuration_;
    QString current_request_path_;
    QHash<QByteArray, QByteArray> current_request_headers_;
};

// Reason phrase of an HTTP status.
QByteArray http_reason(int status);

}  // namespace lumaris::feedsim
