#pragma once

#include "service.h"

#include <QJsonObject>
#include <QList>
#include <QTimer>

namespace lumaris::feedsim {

// P2PQuake: the live feed at /v2/ws (JMA bulletins by code, 555 peer counts as liveness)
// and the history at /v2/history, which answers with the latest stored bulletins.
class P2PQuakeService : public SimulatedService {
    Q_OBJECT

public:
    explicit P2PQuakeService(QObject* parent = nullptr);

    bool configure(const ServiceOptions& options, QString* error) override;
    bool store(const QString& path, const QByteArray& json, QString* error) override;

    static constexpr int kHistoryCapacity = 1000;

protected:
    HttpReply on_http_get(const QString& path, const QUrlQuery& query) override;
    void on_published(const QString& path, const QByteArray& payload) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    bool remember(const QJsonObject& item, QString* error);
    void send_liveness();

    QList<QJsonObject> history_;  // newest first
    QTimer liveness_;
};

}  // namespace lumaris::feedsim
