#pragma once

#include <QString>

#include <atomic>
#include <functional>

namespace lumaris {

// WeJet's browser login: OAuth 2.0 authorisation code with PKCE (S256) and a redirect to a
// small HTTP server on the loopback interface. Lives in its own library because opening the
// system browser needs QtGui; it never links QtWidgets.

inline constexpr const char* WAUTH_LOOPBACK_HOST = "127.0.0.1";
inline constexpr int WAUTH_LOOPBACK_PORT = 18765;

// Scheme and host of the authorisation server from the deployment file; empty when unset.
QString WAUTH_ISSUER();
// "http://127.0.0.1:18765/callback": the address registered with the authorisation server.
QString WAUTH_REDIRECT_URI();
// Issuer host and AppID both set.
bool wauth_configured();

// How long a login waits for the browser: never less than 30 seconds.
int wauth_deadline_seconds(int timeout_seconds);

struct WAuthLoginResult {
    bool ok = false;
    QString message;  // shown to the user
    QString api_token;
    QString access_token;
    QString username;
    QString user_id;
};

// Blocking; run it on a worker thread. `on_authorize_url` receives the authorisation address
// before the browser opens, `on_status` progress texts (both called on the calling thread).
// Setting `cancel` ends a waiting login at once and frees the loopback port.
WAuthLoginResult login_with_browser(int timeout_seconds = 180, bool open_browser = true,
                                    std::function<void(const QString&)> on_authorize_url = {},
                                    std::function<void(const QString&)> on_status = {},
                                    const std::atomic_bool* cancel = nullptr);

}  // namespace lumaris
