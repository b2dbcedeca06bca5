#pragma once

#include "http_service.h"

#include <QHash>
#include <QString>

namespace lumaris::feedsim {

// WeJet's authorisation server (WAuth) for the browser login: OAuth 2.0 authorisation code
// with PKCE S256. GET /oauth2/authorize approves at once and answers 302 to the registered
// loopback redirect URI with a code and the caller's state; POST /oauth2/token checks the
// client credentials (basic authentication and form), the code, the redirect URI and the
// verifier and hands out an API token and an access token; GET /oauth2/userinfo answers the
// user for that access token. Faults per endpoint make the login fail in every way a real
// server can. Every code and token handed out is reported as
// `event issued wauth KIND VALUE`, so tests can look for leaks.
class WAuthService : public HttpService {
public:
    // Answers are built by helpers of the source file.
    using HttpService::Response;

    explicit WAuthService(QObject* parent);

    QJsonObject endpoints_entry() const override;
    bool command(const QString& rest, QString* answer) override;
    QString command_help() const override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;

protected:
    Response handle(const Request& request) override;

private:
    struct Grant {
        QString client_id;
        QString redirect_uri;
        QString challenge;
        qint64 expires_ms = 0;
    };

    Response authorize(const Request& request);
    Response token(const Request& request);
    Response userinfo(const Request& request);
    bool set_authorize_mode(const QString& mode, int count, QString* error);
    bool set_token_mode(const QString& mode, int status, QString* error);
    bool set_userinfo_mode(const QString& mode, QString* error);
    QString issue(const QString& kind);

    QString app_id_;
    QString app_secret_;
    QString redirect_uri_;
    QString username_ = QStringLiteral("feedsim-user");
    QString user_id_ = QStringLiteral("wj-10001");
    // approve, deny, wrong-state, no-code, none (a page that never redirects)
    QString authorize_mode_ = QStringLiteral("approve");
    int authorize_left_ = -1;  // logins the mode lasts for; -1: until changed
    QString deny_description_ = QStringLiteral("用户取消了授权");
    // normal, error, notjson, array, no-api-token
    QString token_mode_ = QStringLiteral("normal");
    int token_status_ = 0;  // notjson: the status it comes with
    // normal, error, notjson
    QString userinfo_mode_ = QStringLiteral("normal");
    QHash<QString, Grant> codes_;     // single use
    QHash<QString, QString> access_;  // access token -> user id
    int issued_ = 0;
};

}  // namespace lumaris::feedsim
