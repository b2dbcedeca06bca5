#pragma once

#include "service.h"

#include <QHash>
#include <QSet>
#include <QStringList>

namespace lumaris::feedsim {

// EQSC over HTTP: one JSON document per bulletin kind (the list paths honour `limit`), the
// intensity-report detail by `?id=`, and the two token endpoints. Every data request needs
// a valid access token as bearer (401 otherwise); the refresh endpoint takes the login key,
// the access endpoint a refresh token. Commands expire or revoke what was issued.
class EqscService : public SimulatedService {
    Q_OBJECT

public:
    explicit EqscService(QObject* parent = nullptr);

    bool configure(const ServiceOptions& options, QString* error) override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;
    bool command(const QString& rest, QString* result) override;
    QString command_help() const override;

protected:
    HttpReply on_http_get(const QString& path, const QUrlQuery& query) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    HttpReply token_answer(bool refresh);
    QString bearer() const;
    static bool valid(const QHash<QString, qint64>& tokens, const QString& token);

    QHash<QString, QByteArray> bodies_;
    QHash<QString, QByteArray> details_;  // intensity-report details by event id
    QStringList detail_order_;
    QString login_key_;
    bool key_revoked_ = false;
    int refresh_ttl_min_ = 259200;
    int access_ttl_sec_ = 3600;
    // Issued tokens and when they run out (ms since the epoch; the lifetimes granted).
    QHash<QString, qint64> refresh_tokens_;
    QHash<QString, qint64> access_tokens_;
    int issued_ = 0;
    // How the token endpoints answer: normal, notjson, code-text, no-token, huge-lifetime,
    // negative-lifetime.
    QString refresh_answer_ = QStringLiteral("normal");
    QString access_answer_ = QStringLiteral("normal");
};

}  // namespace lumaris::feedsim
