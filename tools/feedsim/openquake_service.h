#pragma once

#include "service.h"

#include <QTimer>

namespace lumaris::feedsim {

// PancakesAPI's alert stream /api/v1/alert/ws/all: a "connected" status frame to each client
// on joining, status frames at an interval, and whatever is sent (GlobalQuake detections,
// NMEFC tsunami and marine warnings, CMA weather warnings).
class OpenQuakeService : public SimulatedService {
    Q_OBJECT

public:
    explicit OpenQuakeService(QObject* parent = nullptr);

    bool configure(const ServiceOptions& options, QString* error) override;

protected:
    void on_client_connected(const QString& path, QWebSocket* client) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    void send_status();

    QTimer status_;
};

}  // namespace lumaris::feedsim
