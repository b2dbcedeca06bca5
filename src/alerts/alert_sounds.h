#pragma once

#include "config/config_data.h"
#include "pipeline/duplicate_suppression.h"
#include "record/event_record.h"

#include <QHash>
#include <QString>

#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace lumaris {

using ConfigPtr = std::shared_ptr<const ConfigData>;

inline constexpr double CRITICAL_MAGNITUDE = 4.8;
inline constexpr double CRITICAL_EPI_INTENSITY = 7.0;

// "felt", "critical" or none.
std::optional<QString> classify_eew_audio_tier(const EventRecord& record,
                                               const AlertConfig& alert_settings);
// The file to play for "felt", "critical", "nhk" or "jma_eew_alert": the custom path when
// it names a readable regular file, else the built-in file when it exists; else none.
std::optional<QString> resolve_sound_path(const QString& tier, const AlertConfig& alert_settings);
// The built-in file of a tier (whether or not it exists), and the custom setting.
QString builtin_sound_path(const QString& tier);
QString custom_sound_path(const QString& tier, const AlertConfig& alert_settings);
// The tier's repeat setting clamped to 1..10.
int sound_repeat(const QString& tier, const AlertConfig& alert_settings);
bool sound_switch_on(const QString& tier, const AlertConfig& alert_settings);

bool should_play_nhk_news_bell(const EventRecord& record, const AlertConfig& alert_settings);
bool should_play_jma_eew_alert_sound(const EventRecord& record, const AlertConfig& alert_settings);

// Last seen JMA early-warning type ("予報"/"警報") per event key, for the most recent
// `capacity` events.
class JmaWarnTypeMemory {
public:
    static constexpr int kCapacity = 500;
    explicit JmaWarnTypeMemory(int capacity = kCapacity) : capacity_(capacity) {}
    QString get(const QString& key) const;
    void put(const QString& key, const QString& warn_type);
    int size() const;

private:
    mutable std::mutex mutex_;
    int capacity_;
    std::list<QString> order_;  // oldest first
    QHash<QString, std::pair<QString, std::list<QString>::iterator>> map_;
};

// What to play, decided when the request arrives.
struct SoundDecision {
    QString tier;  // "felt", "critical", "nhk", "jma_eew_alert"
    int repeat = 1;
};

// The decisions of the sound outputs, on the thread of the caller, at the moment of the
// request: suppression windows run from the record's arrival, not from when an earlier
// sound let go. Process-wide state is injected so tests can use their own.
class SoundDecider {
public:
    SoundDecider(WarningFeedbackSuppressor& suppressor, JmaWarnTypeMemory& jma_memory)
        : suppressor_(suppressor), jma_memory_(jma_memory) {}

    std::optional<SoundDecision> decide_alert_sound(const AlertConfig& settings,
                                                    const QString& message_type,
                                                    const EventRecord* record, const QString& tier,
                                                    bool force);
    std::optional<SoundDecision> decide_nhk_news_bell(const AlertConfig& settings,
                                                      const EventRecord* record, bool force);
    std::optional<SoundDecision> decide_jma_eew_alert(const AlertConfig& settings,
                                                      const EventRecord* record, bool force);

private:
    WarningFeedbackSuppressor& suppressor_;
    JmaWarnTypeMemory& jma_memory_;
};

// The process-wide state of the sound outputs.
JmaWarnTypeMemory& jma_warn_type_memory();
SoundDecider& sound_decider();

// Return at once; the sound plays on the sound thread. A null config does nothing.
void play_alert_sound(const ConfigPtr& config,
                      const QString& message_type = QStringLiteral("warning"),
                      const EventRecord* record = nullptr, const QString& tier = QString(),
                      bool force = false);
void play_nhk_news_bell(const ConfigPtr& config, const EventRecord* record = nullptr,
                        bool force = false);
void play_jma_eew_alert_sound(const ConfigPtr& config, const EventRecord* record = nullptr,
                              bool force = false);

}  // namespace lumaris
