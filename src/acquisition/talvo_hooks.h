#pragma once

#include "acquisition/websocket_connection.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class QThread;

namespace lumaris {

// Seconds a Talvo connection waits before trying again: without any stored credential, and
// after a failed exchange or an unexpected error.
inline constexpr double TALVO_NO_TOKEN_RETRY_SEC = 30.0;
inline constexpr double TALVO_AUTH_FAILURE_RETRY_SEC = 15.0;

// Talvo Project: before every attempt an access token is obtained on a worker thread (the
// stored refresh token, or the pasted login key), a newly bought refresh token is written
// back to the settings, and the handshake carries the access token in `key`.
class TalvoAuthHooks : public QObject, public ConnectionHooks {
    Q_OBJECT

public:
    explicit TalvoAuthHooks(QObject* parent = nullptr);
    ~TalvoAuthHooks() override;

    bool applies_to(const QString& url) const override;
    void before_open(WebSocketConnection& connection, std::function<void()> proceed) override;
    void on_cleanup(WebSocketConnection& connection) override;

private:
    QHash<QString, QString> dialled_tokens_;  // per URL: the access token of the attempt
    struct Worker {
        quint64 id = 0;
        std::shared_ptr<QThread> thread;
    };
    QHash<QString, Worker> workers_;  // per URL, while an exchange runs
    quint64 next_worker_id_ = 0;
};

}  // namespace lumaris
