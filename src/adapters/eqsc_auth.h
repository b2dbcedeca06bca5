#pragma once

// EQSC tokens: the login key buys a refresh token, the refresh token an access token, and
// every data request carries the access token. One process-wide cache per login key; callers
// asking at once share one fetch. All calls block their thread; a thread asked to stop
// (QThread interruption, or a polling thread whose event loop quits) gives up at once.

#include "adapters/blocking_http.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace lumaris {

// An access token is used until this long before its stated end.
inline constexpr qint64 _ACCESS_REFRESH_SKEW_SEC = 120;
// A refresh token that states no lifetime lasts 180 days.
inline constexpr qint64 _REFRESH_FALLBACK_TTL_SEC = 15552000;

using EqscHeaders = HttpHeaders;

QString EQSC_CREATE_REFRESH_TOKEN_URL();
QString EQSC_CREATE_ACCESS_TOKEN_URL();
QString EQSC_INTENSITY_DETAIL_URL();

struct EqscTokenAnswer {
    bool ok = false;
    QString token;
    QString message;
    qint64 lifetime = 0;  // minutes (refresh) or seconds (access); 0 when not stated
    bool cancelled = false;
};

struct EqscAuthResult {
    bool ok = false;
    QString token;
    QString message;
};

struct EqscHeadersResult {
    bool ok = false;
    EqscHeaders headers;
    QString message;
};

EqscTokenAnswer create_refresh_token(const QString& login_key, double timeout = 15.0);
EqscTokenAnswer create_access_token(const QString& refresh_token, double timeout = 15.0);
EqscAuthResult get_eqsc_access_token(const QString& login_key, bool force_refresh = false,
                                     double timeout = 15.0);
std::pair<bool, QString> warm_eqsc_access_token(const QString& login_key, double timeout = 15.0);
// The warm-up on a thread of its own: returns at once and logs the outcome. Requests that
// need a token meanwhile join its fetch.
void warm_eqsc_access_token_in_background(const QString& login_key, double timeout = 15.0);
EqscHeadersResult eqsc_auth_headers(const QString& login_key, double timeout = 15.0);
std::pair<bool, QString> test_eqsc_auth(const QString& login_key, double timeout = 15.0);
// Forgets one key's tokens, or every key's.
void invalidate_eqsc_token_cache(const std::optional<QString>& login_key = std::nullopt);

// A data request with this Authorization value was refused (401): that access token is
// forgotten, so the next request obtains a new one. Other tokens stay.
void forget_refused_eqsc_access_token(const QByteArray& authorization);

EqscHeaders _bearer_headers(const QString& token);
EqscTokenAnswer _parse_token_response(const QJsonValue& body);

// A GET on the calling thread with these headers. Never follows a redirect to another origin
// (the headers hold a credential). Gives up when the thread is asked to stop.
using EqscReply = BlockingReply;
EqscReply eqsc_blocking_get(const QUrl& url, const EqscHeaders& headers, double timeout);

// Test hooks: shifts the cache's clock (seconds), and the access expiry of a key's token.
void _set_eqsc_clock_offset(double seconds);
std::optional<double> _eqsc_access_expiry(const QString& login_key);
double _eqsc_now();
// Forgets which token failures were logged (each is logged once a minute).
void _reset_eqsc_log_quiet();

}  // namespace lumaris
