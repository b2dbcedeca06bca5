#pragma once

#include "config/ordered_json.h"

namespace lumaris {

struct AlertConfig;

// Conversions of settings written by older versions that work on the file's raw data.
// Each is idempotent: on a current file it changes nothing.

// Drops the retired Talvo Project sections, keys and per-URL switches from parsed file
// data; returns whether anything was removed.
bool _remove_legacy_talvo_project_settings(OrderedJson& data);

// Alert section present but without the tiered sound switches.
void _migrate_tiered_sound_fields(const OrderedJson& section, AlertConfig& alert);
// Alert section present without alert_feedback_mode.
void _migrate_alert_feedback_mode(const OrderedJson& section, AlertConfig& alert);
// No alert section at all: derive it from the message section of older files.
void _migrate_legacy_alert_fields(const OrderedJson& file, AlertConfig& alert);

// Returns a copy of the translation section with the older keys read as the current ones.
OrderedJson _migrate_translation_keys(const OrderedJson& section);

}  // namespace lumaris
