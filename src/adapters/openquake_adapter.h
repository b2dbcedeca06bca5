#pragma once

#include "adapters/base_adapter.h"

namespace lumaris {

// PancakesAPI's aggregate stream, filtered to GlobalQuake detections, NMEFC tsunami, wave
// and storm-surge warnings and CMA weather warnings. Stateless.
class OpenQuakeApiAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    std::optional<EventRecord> parse(const QJsonValue& raw) override;
};

}  // namespace lumaris
