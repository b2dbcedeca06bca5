#pragma once

#include "service.h"

namespace lumaris::feedsim {

// Talvo Project's typhoon endpoint /get/typhoon.php: "当前无台风" until a typhoon is stored;
// every store replaces the answer (store {"msg":"当前无台风"} again when it has dissipated).
class TalvoService : public SimulatedService {
    Q_OBJECT

public:
    explicit TalvoService(QObject* parent = nullptr);

    bool store(const QString& path, const QByteArray& json, QString* error) override;

protected:
    HttpReply on_http_get(const QString& path, const QUrlQuery& query) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    QByteArray typhoon_;
};

}  // namespace lumaris::feedsim
