#pragma once

#include "http_service.h"

namespace lumaris::feedsim {

// The Talvo login service: POST /api/refresh turns a login key (single use, short-lived)
// into a refresh token, POST /api/access a refresh token into an access token; each takes
// its credential as bearer and no body. /login is the page where users ask for a key. The
// fixed key lk_sim-feedsim-login-key is accepted once; "talvo_auth issue-key" (or a
// scenario's store of {"login_key": ...}) announces more. Every credential it hands out is
// reported as "event issued talvo_auth KIND VALUE" so that tests can search logs for leaks.
class TalvoAuthService : public HttpService {
public:
    explicit TalvoAuthService(QObject* parent);

    bool configure(const ServiceOptions& options, QString* error) override;
    QJsonObject endpoints_entry() const override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;
    bool command(const QString& rest, QString* answer) override;
    QString command_help() const override;
    QString status_words() const override;

protected:
    Response handle(const Request& request) override;

private:
    struct Exchange {
        int requests = 0;
        int granted = 0;
        int refused = 0;
        // normal, refuse, refuse-4202, 429, notjson, array, no-token, empty, html, control
        QString answer = QStringLiteral("normal");
        int retry_after = 30;
        // How the lifetime is stated: sec (expires_after_sec), min (expires_after_min), absent.
        QString lifetime_form = QStringLiteral("sec");
    };

    Response exchange(bool refresh, const Request& request);
    QString issue_key(const QString& wanted, int ttl_sec);

    Exchange refresh_;
    Exchange access_;
    qint64 refresh_ttl_sec_ = 15552000;
    qint64 access_ttl_sec_ = 3600;
};

}  // namespace lumaris::feedsim
