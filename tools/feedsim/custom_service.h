#pragma once

#include "service.h"

namespace lumaris::feedsim {

// A user's own feed: the WebSocket /ws pushes what is sent, the HTTP /feed.json answers
// what was stored last (any text, so that empty and damaged bodies can be served too).
// It has no entry in the endpoints file: the bar reaches it through its custom URL.
class CustomService : public SimulatedService {
    Q_OBJECT

public:
    explicit CustomService(QObject* parent = nullptr);

    bool store(const QString& path, const QByteArray& json, QString* error) override;
    QJsonObject endpoints_entry() const override { return {}; }

protected:
    HttpReply on_http_get(const QString& path, const QUrlQuery& query) override;
    QByteArray sample_frame(const QString& path) const override;

private:
    QByteArray body_ = QByteArrayLiteral("[]");
};

}  // namespace lumaris::feedsim
