#pragma once

#include "config/config_data.h"
#include "record/event_record.h"

#include <QString>

namespace lumaris {

// The alert outputs the display controller fires: tier sounds, speech, the JMA warning
// sound, the news bell and desktop notifications. Called on the user-interface thread;
// every output does its slow work elsewhere and never blocks the caller.
void trigger_alert_feedback(const ConfigData& config, const QString& message_type,
                            const EventRecord& record, const QString& display_text);
void play_alert_sound(const ConfigData& config, const QString& kind, const EventRecord* parsed_data,
                      bool force = false);
void play_jma_eew_alert_sound(const ConfigData& config, const EventRecord& parsed_data);
void play_nhk_news_bell(const ConfigData& config, const EventRecord& parsed_data);
void show_event_notification(const ConfigData& config, const QString& title, const QString& text);

}  // namespace lumaris
