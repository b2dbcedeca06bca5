#pragma once

// One event record into the single line of Chinese text the caption scrolls, and
// its colour; the validity window of early warnings. The sentences of the other bulletin
// kinds are in pipeline/hazard_formatting.h.

#include "config/config_data.h"
#include "config/current_config.h"
#include "pipeline/translation.h"
#include "record/event_record.h"

#include <QString>

#include <memory>
#include <optional>

namespace lumaris {

// ---------------------------------------------------------------- validity window

// The window of a warning's source type (seconds): wolfx_jma_eew the NIED setting,
// wolfx_sc_eew and early_est the Early-est setting, any other the general one.
double warning_shock_validity_max_seconds(const QString& source_type,
                                          const MessageConfig& message_config);
double warning_shock_validity_max_seconds(const QString& source_type);  // current settings
// Seconds left (may be 0 or negative); +infinity when expiry is switched off; none when the
// record has no readable shock_time (the age is not known: callers treat it as valid).
std::optional<double> warning_shock_validity_remaining_seconds(const EventRecord& record,
                                                               const MessageConfig& message_config);
std::optional<double> warning_shock_validity_remaining_seconds(const EventRecord& record);

// ---------------------------------------------------------------- the processor

class MessageProcessor {
public:
    // Reads the current settings (current_config()) at every call and gets its translation
    // service from the registered factory (translation.h), if any.
    MessageProcessor();
    // An explicit service (may be null) and settings source (empty: current_config()).
    explicit MessageProcessor(std::shared_ptr<Translator> translator,
                              ConfigSource config_source = ConfigSource());

    // The display text, or none: a cancelled or expired warning, or a failure (logged).
    std::optional<QString> format_message(const EventRecord& record,
                                          bool ignore_warning_expiry = false) const;

    // Colour "#RRGGBB" of a message. Needs no processor: the caption and the display
    // controller call it directly. `record` may be null; it matters for "weather" and
    // "report". The first form reads the current settings.
    static QString get_message_color(const QString& message_type, const EventRecord* record);
    static QString get_message_color(const QString& message_type, const EventRecord* record,
                                     const MessageConfig& message_config);

    // Icon URL of a weather warning, or none. Needs no processor either.
    static std::optional<QString> get_weather_image_path(const EventRecord& record);

    // The warning is still within its validity window (or its age is unknown).
    bool _is_warning_valid(const EventRecord& record) const;

    Translator* translator() const { return translator_.get(); }
    std::shared_ptr<const ConfigData> config() const;

private:
    std::shared_ptr<Translator> translator_;
    ConfigSource config_source_;
};

}  // namespace lumaris
