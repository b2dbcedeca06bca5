#pragma once

#include "service.h"

#include <QHash>
#include <QStringList>
#include <QTimer>

namespace lumaris::feedsim {

// NowQuake's CENC intensity reports: the WebSocket /websocket with heartbeats and "data"
// events, and over HTTP /lastid (the latest event's id) and /event/{id}. A `forecast` given
// as JSON is put on the wire as the service does: Base64 of its Zstandard-compressed text,
// optionally quoted once more; "nowquake forecast MODE" damages it on purpose.
class NowQuakeService : public SimulatedService {
    Q_OBJECT

public:
    explicit NowQuakeService(QObject* parent = nullptr);

    bool configure(const ServiceOptions& options, QString* error) override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;
    QJsonObject extra_endpoints_entries() const override;
    QString endpoint_path(const QString& request_path) const override;
    bool command(const QString& rest, QString* result) override;
    QString command_help() const override;

protected:
    HttpReply on_http_get(const QString& path, const QUrlQuery& query) override;
    void on_published(const QString& path, const QByteArray& payload) override;
    QByteArray prepare_frame(const QString& path, const QByteArray& payload) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    void remember(const QByteArray& frame);
    void send_heartbeat();

    QHash<QString, QByteArray> events_;  // eq_id -> event as on the wire
    QStringList order_;
    QString latest_id_;
    QString forecast_mode_ = QStringLiteral("normal");
    QTimer heartbeat_;
};

// The forecast encodings the service can put on the wire; "normal" is the real one.
QStringList nowquake_forecast_modes();
// `json` compressed and Base64-encoded in `mode` (empty for an unknown mode).
QByteArray encode_forecast(const QByteArray& json, const QString& mode);

}  // namespace lumaris::feedsim
