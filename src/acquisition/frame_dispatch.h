#pragma once

#include "adapters/base_adapter.h"
#include "adapters/json_repair.h"
#include "config/config_data.h"
#include "record/event_record.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace lumaris {

// The source name a record is reported under (direct types, provider types, or the
// catalogue name of the Kovra sub-source it belongs to).
QString get_source_name_from_data(const EventRecord& record, const QString& default_source);

enum class LivenessMark { None, Heartbeat, Ping, Pong };

struct Delivery {
    QString source_name;
    EventRecord record;
};

struct KovraAuthUpdate {
    QString state;  // "ok" or "failed"
    QString message;
};

// What one frame amounts to; applied on the connection's loop in this order.
struct FrameOutcome {
    LivenessMark mark = LivenessMark::None;
    std::optional<KovraAuthUpdate> kovra_auth;
    bool clear_kovra_awaiting = false;
    std::optional<QJsonObject> whews_control;  // for the WeJet control handler
    std::vector<Delivery> deliveries;          // in the order they go to the message callback
};

struct FrameContext {
    QString url;
    QString source_name;
    bool kovra_awaiting = false;
    std::shared_ptr<const ConfigData> config;
};

// Everything the dispatch does with one frame except touching connection state: liveness
// and control frames, JSON repair, routing to the adapter, source names, the validity
// window, snapshot status copies and the bulk limit. Safe on a worker thread; the adapter
// is used by one frame at a time.
FrameOutcome process_frame(const QByteArray& frame, BaseAdapter& adapter,
                           const FrameContext& context);

// The hand-over of one record: an early warning past its validity window goes out as a
// status-only copy, anything else as it is, under `actual_source`.
void dispatch_record(const EventRecord& record, const QString& actual_source,
                     const FrameContext& context, FrameOutcome& out);

// The source name of a record parsed from a single frame (`update_frame`: the frame was an
// object of type "update").
QString single_record_source_name(const EventRecord& record, const FrameContext& context,
                                  bool update_frame = false);
// The source name of a record that did not come from a frame, as if `adapter` had parsed it
// from one: the custom source's list records by their own type, others as single records.
QString record_source_name(const EventRecord& record, const BaseAdapter& adapter,
                           const FrameContext& context);

}  // namespace lumaris
