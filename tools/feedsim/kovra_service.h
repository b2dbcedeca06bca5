#pragma once

#include "service.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

namespace lumaris::feedsim {

// Kovra: one aggregate WebSocket /all. A client gets a reduced public snapshot at once; an
// "auth" frame with the application id and key the simulator was given answers
// auth_success and the full snapshot, anything else an error. Updates of the public
// sub-sources go to everyone, the others to authenticated clients only. Heartbeats; "ping"
// is answered "pong". HTTP: weather icons, remarks pages and logos.
class KovraService : public SimulatedService {
    Q_OBJECT

public:
    explicit KovraService(QObject* parent = nullptr);

    bool configure(const ServiceOptions& options, QString* error) override;
    QJsonObject endpoints_entry() const override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;

protected:
    void on_client_connected(const QString& path, QWebSocket* client) override;
    void on_client_text(const QString& path, QWebSocket* client, const QString& text) override;
    HttpReply on_http_get(const QString& path, const QUrlQuery& query) override;
    void on_published(const QString& path, const QByteArray& payload) override;
    bool delivers_to(const QString& path, const QWebSocket* client,
                     const QByteArray& payload) const override;
    QByteArray sample_frame(const QString& path) const override;

private:
    QByteArray snapshot(bool full) const;
    void answer_auth(QWebSocket* client, const QJsonObject& frame);
    void keep(const QJsonObject& frame);

    QJsonObject latest_;  // sub-source code -> {"Data": ...}, in snapshot order
    QSet<const QWebSocket*> authenticated_;
    QString app_id_;
    QString key_;
    QString auth_mode_;
    QTimer heartbeat_;
};

}  // namespace lumaris::feedsim
