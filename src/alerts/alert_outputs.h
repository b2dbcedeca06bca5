#pragma once

#include "config/config_data.h"
#include "record/event_record.h"

#include <QString>

#include <memory>

namespace lumaris {

// The alert outputs the display controller fires for a record: speech, the tier sound, the
// JMA warning tone, the news bell and the desktop notification. Each takes the settings
// snapshot of the moment it is called and returns at once. Replaceable, so display tests
// can record what fired instead of making noise.
class AlertOutputs {
public:
    using ConfigPtr = std::shared_ptr<const ConfigData>;

    virtual ~AlertOutputs() = default;
    virtual void trigger_alert_feedback(const ConfigPtr& config, const QString& message_type,
                                        const EventRecord& record, const QString& display_text);
    virtual void play_alert_sound(const ConfigPtr& config, const QString& message_type,
                                  const EventRecord* record, const QString& tier, bool force);
    virtual void play_jma_eew_alert_sound(const ConfigPtr& config, const EventRecord* record,
                                          bool force);
    virtual void play_nhk_news_bell(const ConfigPtr& config, const EventRecord* record, bool force);
    virtual void show_event_notification(const ConfigPtr& config, const QString& title,
                                         const QString& body);
};

// The real outputs.
AlertOutputs& system_alert_outputs();

// Prepares what would make the first alert wait: the speech engine in `tts` mode.
void warm_alert_outputs(const std::shared_ptr<const ConfigData>& config);

// Ends what plays or speaks and stops the output threads, within about `wait_ms`.
void shutdown_alert_outputs(int wait_ms = 2500);

}  // namespace lumaris
