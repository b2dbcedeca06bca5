#pragma once

#include "acquisition/websocket_connection.h"

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QString>

class QTimer;

namespace lumaris {

// Seconds a connection without a WeJet token waits before it looks at the settings again.
inline constexpr double WHEWS_NO_TOKEN_RETRY_SEC = 30.0;
// The service's close code for a missing, late or unknown token.
inline constexpr int WHEWS_AUTH_CLOSE_CODE = 4401;

// Seconds from an access token's grant to its refresh: max(5, lifetime - 60), the lifetime
// being the granted seconds (600 when absent, 0 or not a whole number), at least 1. Capped
// at a day so that no timer overflows; refreshing early is harmless.
double whews_refresh_delay_seconds(const QJsonValue& expires_in, int* lifetime = nullptr);

// WeJet: the token travels in the URL and as the first frame; the service's control frames
// set the authentication state and drive the access-token refresh; a 4401 close ends the
// retries until the connections are reloaded.
class WhewsHooks : public QObject, public ConnectionHooks {
    Q_OBJECT

public:
    explicit WhewsHooks(WebSocketManager& manager);

    bool applies_to(const QString& url) const override;
    void before_open(WebSocketConnection& connection, std::function<void()> proceed) override;
    void after_open(WebSocketConnection& connection, std::function<void()> done) override;
    void on_frame(WebSocketConnection& connection, const QByteArray& frame,
                  const FrameOutcome& out) override;
    void on_cleanup(WebSocketConnection& connection) override;

    void _maybe_send_whews_auth(WebSocketConnection& connection);
    void _handle_whews_cea_control(WebSocketConnection& connection, const QJsonObject& frame);

private:
    void schedule_refresh(WebSocketConnection& connection, double delay_seconds);
    void cancel_refresh(const QString& url);

    WebSocketManager& manager_;
    QHash<QString, QString> access_tokens_;            // per URL
    QHash<QString, QPointer<QTimer>> refresh_timers_;  // per URL
};

}  // namespace lumaris
