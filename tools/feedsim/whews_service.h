#pragma once

#include "service.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace lumaris::feedsim {

// WeJet, on its primary or backup host: /ws/all?token=... A client must send a token it was
// given as its first frame within the deadline, else it is closed with 4401. An accepted
// client may get a greeting and an access-token grant, then the first-connection array
// (the latest frame of each source); later frames one at a time, to accepted clients only.
// "refresh" is answered auth_ok or auth_fail; a JSON ping gets a pong; heartbeats.
class WhewsService : public SimulatedService {
    Q_OBJECT

public:
    WhewsService(const QString& name, QObject* parent = nullptr);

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
    void accept_token(QWebSocket* client);
    void grant(QWebSocket* client);
    void keep(const QJsonObject& frame);

    QList<QJsonObject> latest_;  // one frame per source, in the order first seen
    QSet<const QWebSocket*> accepted_;
    QHash<const QWebSocket*, QString> access_tokens_;
    ServiceOptions options_;
    QTimer heartbeat_;
    int grants_ = 0;
};

}  // namespace lumaris::feedsim
