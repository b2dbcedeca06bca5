#pragma once

#include "record/event_record.h"

#include <QJsonObject>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace lumaris {

// One earthquake reported by several services, several times, sounds once: decides whether
// a warning's main feedback (tier sound, speech or news bell) plays for a record.

QString normalize_warning_feedback_policy(const QString& value);
QString normalize_event_id(const QString& id);
QString event_key(const EventRecord& record);
bool is_startup_sync_message(const EventRecord& record);

struct RecentPlay {
    QJsonObject
        snapshot;  // latitude, longitude, magnitude, shock_time, place_name, event_id, source_type
    double received = 0.0;
    QString tier;
};

// Index (oldest first) of the newest recent play describing the same physical event.
std::optional<int> find_duplicate_index(const EventRecord& record,
                                        const std::deque<RecentPlay>& recent, double now);

class WarningFeedbackSuppressor {
public:
    static constexpr int kMaxEvents = 500;
    static constexpr int kMaxRecentPlays = 64;

    explicit WarningFeedbackSuppressor(std::function<double()> clock = {});

    bool should_play_warning_feedback(const EventRecord& record, const QString& tier,
                                      const QString& policy);
    void register_warning_feedback_seen(const EventRecord& record, const QString& tier,
                                        const QString& policy);

    std::size_t event_count() const;
    std::size_t recent_play_count() const;

private:
    struct State {
        double time = 0.0;
        double magnitude = 0.0;
        QString tier;
        std::optional<int> update_count;
        std::optional<int> source_update_count;
        int sequence = 0;
        bool played = false;
        bool final = false;
    };

    double now() const;
    void store_locked(const QString& key, const State& state);
    void remember_play_locked(const EventRecord& record, double when, const QString& tier);

    mutable std::mutex mutex_;
    std::function<double()> clock_;
    std::unordered_map<QString, State> events_;
    std::deque<RecentPlay> recent_;
};

// The process-wide instance the alert outputs share.
WarningFeedbackSuppressor& warning_feedback_suppressor();
bool should_play_warning_feedback(const EventRecord& record, const QString& tier,
                                  const QString& policy);
void register_warning_feedback_seen(const EventRecord& record, const QString& tier,
                                    const QString& policy);

}  // namespace lumaris
