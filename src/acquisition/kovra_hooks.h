#pragma once

#include "acquisition/websocket_connection.h"

#include <QHash>
#include <QPointer>
#include <QString>

class QTimer;

namespace lumaris {

// The Kovra aggregate connection: the URL the deployment names, or one ending in /all on a
// Kovra host (compared trimmed, lower-case, without a trailing "/").
bool is_kovra_aggregate_url(const QString& url);

// Seconds an authentication answer may take before the state gives up waiting (and the
// snapshots held back meanwhile pass again).
inline constexpr double KOVRA_AUTH_ANSWER_TIMEOUT_SEC = 15.0;

// Kovra: the user's key goes out right after opening (or later, from send_kovra_auth); the
// answer sets the authentication state, and snapshots are held back while it is due.
class KovraHooks : public QObject, public ConnectionHooks {
    Q_OBJECT

public:
    explicit KovraHooks(WebSocketManager& manager);

    bool applies_to(const QString& url) const override;
    void after_open(WebSocketConnection& connection, std::function<void()> done) override;
    void prepare_frame(WebSocketConnection& connection, FrameContext& context) override;
    void on_frame(WebSocketConnection& connection, const QByteArray& frame,
                  const FrameOutcome& out) override;
    void on_cleanup(WebSocketConnection& connection) override;

    void _maybe_send_kovra_auth(WebSocketConnection& connection);

private:
    void arm_answer_deadline(const QString& url, const QString& source_name);
    void disarm(const QString& url);

    WebSocketManager& manager_;
    QHash<QString, QPointer<QTimer>> deadlines_;  // per URL, while an answer is due
};

struct KovraAuthTestResult {
    bool ok = false;
    QString message;
};

// The login panel's test: a connection of its own to the Kovra aggregate URL that sends the
// key and waits for the verdict. Blocks the calling thread (never the user-interface one)
// for at most the opening limit plus max(3, timeout_seconds); touches no manager state.
// `url` empty: the deployment's Kovra aggregate URL.
KovraAuthTestResult test_kovra_auth(const QString& api_key, double timeout_seconds = 15.0,
                                    const QString& url = QString());

}  // namespace lumaris
