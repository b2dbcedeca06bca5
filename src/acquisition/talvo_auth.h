#pragma once

// Talvo credentials: an e-mailed login key (single use, minutes) buys a long-term refresh
// token, the refresh token buys short access tokens, and each WebSocket connection carries
// one in its `key` query member. Every call blocks its (worker) thread and never throws.
// Access tokens live only in this process-wide cache; callers asking for one key at once
// share one exchange.

#include <QString>
#include <QUrl>

#include <functional>

namespace lumaris {

QString TALVO_AUTH_BASE();
QString TALVO_REFRESH_URL();
QString TALVO_ACCESS_URL();
QString TALVO_AUTH_PAGE();

// False when the deployment leaves the authentication service unset: nothing is dialled.
bool talvo_auth_configured();

enum class TalvoCredentialKind { login, refresh, access, unknown };
TalvoCredentialKind classify_talvo_credential(const QString& text);

struct TalvoRefreshAnswer {
    bool ok = false;
    QString refresh_token;
    QString message;
    qint64 lifetime_minutes = 0;  // 0: not stated
};
struct TalvoAccessAnswer {
    bool ok = false;
    QString access_token;
    QString message;
    qint64 lifetime_seconds = 0;  // 0: not stated
};
struct TalvoAccessResult {
    bool ok = false;
    QString access_token;
    QString message;
};
struct TalvoRefreshBundle {
    QString refresh_token;
    double expire_at = 0;
};
struct TalvoAuthTestResult {
    bool ok = false;
    QString message;
    QString refresh_token;
    double refresh_expire_at = 0;
};

// The two exchanges; in a namespace of their own beside the EQSC exchanges of the same name.
namespace talvo {
TalvoRefreshAnswer create_refresh_token(const QString& login_key, double timeout = 15.0);
TalvoAccessAnswer create_access_token(const QString& refresh_token, double timeout = 15.0);
}  // namespace talvo
TalvoAccessResult get_talvo_access_token(const QString& login_key, const QString& persisted_refresh,
                                         double persisted_refresh_expire_at,
                                         bool force_refresh = false, double timeout = 15.0);
TalvoRefreshBundle peek_talvo_refresh_bundle(const QString& cache_key = QString());
QString seed_talvo_refresh_cache(const QString& refresh_token, double expire_at,
                                 const QString& cache_key = QString());
// Forgets one key's entry, or everything when the key is empty.
void invalidate_talvo_token_cache(const QString& cache_key = QString());
TalvoAuthTestResult test_talvo_auth(const QString& login_key, const QString& persisted_refresh,
                                    double persisted_refresh_expire_at, double timeout = 15.0);
QUrl append_talvo_ws_key(const QUrl& url, const QString& access_token);
QString append_talvo_ws_key(const QString& url, const QString& access_token);
// Local date "YYYY-MM-DD"; empty for 0, negative or invalid values.
QString format_talvo_refresh_expire(double expire_at);

// A handshake refused with this access token: it is dropped from the cache so the next
// attempt exchanges again instead of repeating it.
void forget_refused_talvo_access_token(const QString& access_token);

// Test hooks: the cache's clock (seconds since the epoch) is the wall clock plus this offset,
// or the given function when set.
void _set_talvo_clock_offset(double seconds);
void _set_talvo_clock(std::function<double()> clock);
double _talvo_now();

}  // namespace lumaris
