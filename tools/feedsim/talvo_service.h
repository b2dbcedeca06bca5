#pragma once

#include "service.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTimer>

namespace lumaris::feedsim {

// Talvo Project. WebSocket /all admits a handshake only with a current access token of the
// talvo_auth service in the query member `key` (401 otherwise); it sends the snapshot (the
// latest bulletin of each of the 53 sub-sources, frame type "all"), answers the text
// "alllist" with one history list per sub-source, then relays what is sent to it (single
// bulletins, or arrays of frames as batches) and heartbeats. "talvo close-expired on" makes
// it close connections whose token has run out.
// HTTP /get/typhoon.php: "当前无台风" until a typhoon is stored; every store replaces the
// answer (store {"msg":"当前无台风"} again when it has dissipated).
class TalvoService : public SimulatedService {
    Q_OBJECT

public:
    explicit TalvoService(QObject* parent = nullptr);

    bool configure(const ServiceOptions& options, QString* error) override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;
    bool command(const QString& rest, QString* answer) override;
    QString command_help() const override;

protected:
    HttpReply on_http_get(const QString& path, const QUrlQuery& query) override;
    int handshake_refusal(const QString& path, const QUrlQuery& query) const override;
    void on_client_connected(const QString& path, QWebSocket* client) override;
    void on_client_text(const QString& path, QWebSocket* client, const QString& text) override;
    void on_published(const QString& path, const QByteArray& payload) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    // Keeps one bulletin frame ({"source"/"type", "Data"}); false when it is none.
    bool keep(const QJsonObject& frame);
    QByteArray snapshot() const;
    QList<QByteArray> history_lists() const;
    void close_expired();

    QByteArray typhoon_;
    QStringList order_;                         // sub-sources in catalogue order
    QHash<QString, QJsonObject> latest_;        // short name -> bulletin
    QHash<QString, QList<QJsonObject>> lists_;  // short name -> bulletins, newest first
    struct Admitted {
        QPointer<QWebSocket> ws;
        QString token;  // the access token it came with
    };
    QList<Admitted> admitted_;
    bool close_expired_ = false;
    QTimer heartbeat_;
    QTimer expiry_check_;
};

}  // namespace lumaris::feedsim
