#pragma once

#include <QHash>
#include <QString>

namespace lumaris::feedsim {

// Credentials of the Talvo login service, shared with the Talvo data service that checks the
// access tokens in its WebSocket handshakes. Expiry times are ms since the epoch; 0 means no
// expiry. The simulator runs on one thread, so no lock.
struct TalvoTokenBook {
    QHash<QString, qint64> login_keys;  // single use: removed when exchanged
    QHash<QString, qint64> refresh_tokens;
    QHash<QString, qint64> access_tokens;

    // When the access token runs out: -1 when it is unknown or already expired.
    qint64 access_expiry(const QString& token, qint64 now_ms) const;
    static bool current(const QHash<QString, qint64>& tokens, const QString& token, qint64 now_ms);
};

TalvoTokenBook& talvo_token_book();

}  // namespace lumaris::feedsim
