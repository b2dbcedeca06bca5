#pragma once

#include "adapters/base_adapter.h"

namespace lumaris {

// The Talvo Project's polled typhoon endpoint: the active typhoon's current point as one
// report; nothing while no typhoon is active.
class TalvoTyphoonHttpAdapter : public BaseAdapter {
public:
    TalvoTyphoonHttpAdapter(QString source_name, QString source_url);

    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    QString get_message_type(const EventRecord& /*record*/) const override {
        return QStringLiteral("report");
    }

private:
    std::optional<EventRecord> parse_typhoon(const QJsonValue& raw);
    bool serves_typhoon_ = false;
};

}  // namespace lumaris
