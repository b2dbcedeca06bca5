#pragma once

#include "service.h"

#include <QHash>
#include <QTimer>

namespace lumaris::feedsim {

// Wolfx: early warnings and the CENC and JMA earthquake lists on /all_eew, Taiwanese
// warnings on /cwa_eew. The service keeps the latest bulletin of each kind and answers the
// query commands with it; it sends heartbeats and answers the text "ping".
class WolfxService : public SimulatedService {
    Q_OBJECT

public:
    explicit WolfxService(QObject* parent = nullptr);

    bool configure(const ServiceOptions& options, QString* error) override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;

protected:
    void on_client_text(const QString& path, QWebSocket* client, const QString& text) override;
    void on_published(const QString& path, const QByteArray& payload) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    void send_heartbeat();

    QHash<QString, QByteArray> latest_;  // frame type -> latest frame text
    QTimer heartbeat_;
    int query_delay_ms_ = 0;
};

}  // namespace lumaris::feedsim
