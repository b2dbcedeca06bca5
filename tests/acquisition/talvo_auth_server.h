#pragma once

// A Talvo authentication service on loopback for the credential tests: a plain HTTP server
// on a thread of its own (the client under test blocks its thread), answering each request
// through a handler the test sets, and counting requests per path.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace lumaris::test {

struct AuthReply {
    int status = 200;
    QByteArray body;
    int delay_ms = 0;  // answer this much later (a slow service)
};

struct AuthRequest {
    QString method;
    QString path;
    QString authorization;  // the whole header value
};

class TalvoAuthServer {
public:
    using Handler = std::function<AuthReply(const AuthRequest&)>;

    TalvoAuthServer();
    ~TalvoAuthServer();
    TalvoAuthServer(const TalvoAuthServer&) = delete;
    TalvoAuthServer& operator=(const TalvoAuthServer&) = delete;

    // Listens on 127.0.0.1 (`port` 0: any); false when the port cannot be bound.
    bool listen(quint16 port = 0);
    quint16 port() const { return port_; }

    void set_handler(Handler handler);
    int count(const QString& path) const;
    QList<AuthRequest> requests() const;
    void reset_counts();

    // The handler of a well-behaved service: single-use login keys buy refresh tokens,
    // refresh tokens (until revoked) buy access tokens, each with the given lifetime.
    struct Service {
        mutable std::mutex mutex;
        QStringList login_keys;      // issued, not yet used
        QStringList refresh_tokens;  // valid
        QStringList access_tokens;   // valid
        int issued = 0;
        QByteArray refresh_lifetime = "\"expires_after_sec\":15552000";
        QByteArray access_lifetime = "\"expires_after_sec\":3600";
        bool access_down = false;  // the access exchange answers 429

        bool access_valid(const QString& token) const;
    };
    static Handler service_handler(const std::shared_ptr<Service>& service);

    // Called on the server's thread.
    AuthReply handle(const AuthRequest& request);

private:
    class Impl;
    std::unique_ptr<QThread> thread_;
    Impl* impl_ = nullptr;  // lives on thread_
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    Handler handler_;
    QHash<QString, int> counts_;
    QList<AuthRequest> requests_;
};

}  // namespace lumaris::test
