/*
 * Decides whether a warning's main feedback plays for a record, keeping per-event state in events_
 * (keyed by event_key) and a bounded history of recent plays in recent_.
 * should_play_warning_feedback builds the next State from the stored one and applies the
 * "first_received" or "smart" policy. For a key it has not seen before, it also checks whether
 * another source's report of the same physical event already played, or whether any play happened
 * within the last few seconds. register_warning_feedback_seen records an event without deciding
 * anything, so later reports of it are judged against it. All access to events_ and recent_
 * happens under mutex_, and the free functions forward to one process-wide instance.
 */
#include "pipeline/duplicate_suppression.h"

#include "pipeline/message_store.h"
#include "pipeline/time_zones.h"
#include "seismology/geo_filters.h"

#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

// Seconds. Used both as the largest gap between two origin times and as the largest age of a
// recent play that can still match.
constexpr double kSameEventWindow = 120.0;
// Seconds. Any play this recent with a compatible magnitude suppresses a newly seen event.
constexpr double kBurstWindow = 3.0;
// A magnitude of 0 is treated as unknown by the callers and skips this comparison.
constexpr double kMagnitudeTolerance = 0.5;
constexpr double kDistanceLimitKm = 50.0;
// A magnitude change smaller than this still counts as an unchanged report when deciding whether a
// report is a repeat.
constexpr double kUnchangedMagnitude = 0.01;
// Under the smart policy, a magnitude change of at least this much replays the feedback.
constexpr double kSmartReplayMagnitude = 0.5;

// Only these tiers take part: any other tier never plays and never touches the stored state.
bool counted_tier(const QString& tier) {
    return tier == QLatin1String("felt") || tier == QLatin1String("critical") ||
           tier == QLatin1String("nhk");
}

// Returns nullopt when the text does not parse. find_duplicate_index then falls back to how old
// the recent play is.
std::optional<double> origin_seconds(const QString& shock_time) {
    const std::optional<QDateTime> t = parse_display_time(shock_time);
    if (!t) {
        return std::nullopt;
    }
    // Both sides are read the same way, so only differences count.
    return static_cast<double>(QDateTime(t->date(), t->time(), Qt::UTC).toSecsSinceEpoch());
}

// A report number is needed to tell whether a report is newer than the last one. A record with no
// number and no special case gives nullopt, and nullopt compares equal to nullopt in the repeat
// test.
std::optional<int> source_update_count(const EventRecord& record) {
    if (const std::optional<int> n = record.updates()) {
        return n;
    }
    if (record.source_type() == QLatin1String("sa") && record.type() == QLatin1String("warning")) {
        return 1;  // ShakeAlert sends no report number on its first report
    }
    return std::nullopt;
}

// A missing or unreadable magnitude becomes 0, which the matching code treats as "matches any
// magnitude".
double magnitude_of(const QJsonObject& snapshot) {
    return lenient_number(snapshot.value(QStringLiteral("magnitude"))).value_or(0.0);
}

}  // namespace

// Anything other than "smart", compared after trimming and lower-casing, maps to first_received;
// this includes empty and unknown values.
QString normalize_warning_feedback_policy(const QString& value) {
    return value.trimmed().toLower() == QLatin1String("smart") ? QStringLiteral("smart")
                                                               : QStringLiteral("first_received");
}

// Drops a trailing "_digits" suffix only when the part before it contains a dot. For example,
// "ab.12_3" becomes "ab.12", while "abc_3" and "ab.1_" are returned unchanged.
QString normalize_event_id(const QString& id) {
    const qsizetype underscore = id.lastIndexOf(QLatin1Char('_'));
    if (underscore < 0) {
        return id;
    }
    const QString suffix = id.mid(underscore + 1);
    const QString prefix = id.left(underscore);
    const bool digits = !suffix.isEmpty() && std::all_of(suffix.begin(), suffix.end(),
                                                         [](QChar c) { return c.isDigit(); });
    return digits && prefix.contains(QLatin1Char('.')) ? prefix : id;
}

// Tries event_id, then the "id" text, then place plus shock time, then place alone. Records with
// none of these all share the empty key.
QString event_key(const EventRecord& record) {
    QString id = record.event_id();
    if (id.isEmpty()) {
        id = record.text(QStringLiteral("id")).trimmed();
    }
    if (!id.isEmpty()) {
        return normalize_event_id(id);
    }
    const QString place = record.place_name().trimmed();
    const QString shock = record.shock_time().trimmed();
    if (!place.isEmpty() && !shock.isEmpty()) {
        return QStringLiteral("pt|%1|%2").arg(place, shock);
    }
    if (!place.isEmpty()) {
        return QStringLiteral("pn|") + place;
    }
    return QString();
}

bool is_startup_sync_message(const EventRecord& record) {
    return record.suppress_tts();
}

// Matches only entries within kDistanceLimitKm, whose magnitudes differ by at most 0.5 (or either
// is 0), and whose origin times differ by at most 120 s. A record without coordinates never
// matches.
std::optional<int> find_duplicate_index(const EventRecord& record,
                                        const std::deque<RecentPlay>& recent, double now) {
    const auto coords = event_coordinates(record);
    if (!coords) {
        return std::nullopt;
    }
    const double magnitude = record.magnitude();
    const std::optional<double> origin = origin_seconds(record.shock_time());
    // Walks from the back of the deque, so the newest matching play is the one returned.
    for (int i = static_cast<int>(recent.size()) - 1; i >= 0; --i) {
        const RecentPlay& entry = recent[static_cast<std::size_t>(i)];
        const EventRecord other(entry.snapshot);
        const auto other_coords = event_coordinates(other);
        if (!other_coords) {
            continue;
        }
        if (haversine_km(coords->first, coords->second, other_coords->first, other_coords->second) >
            kDistanceLimitKm) {
            continue;
        }
        const double other_magnitude = magnitude_of(entry.snapshot);
        if (magnitude > 0 && other_magnitude > 0 &&
            std::abs(magnitude - other_magnitude) > kMagnitudeTolerance) {
            continue;
        }
        // If the other origin fails to parse, the time test is skipped for that entry rather than
        // failing it.
        if (origin) {
            const std::optional<double> other_origin = origin_seconds(other.shock_time());
            if (other_origin && std::abs(*origin - *other_origin) > kSameEventWindow) {
                continue;
            }
        } else if (entry.received > 0 && now - entry.received > kSameEventWindow) {
            continue;
        }
        return i;
    }
    return std::nullopt;
}

// An empty clock makes now() use now_epoch_seconds.
WarningFeedbackSuppressor::WarningFeedbackSuppressor(std::function<double()> clock)
    : clock_(std::move(clock)) {}

double WarningFeedbackSuppressor::now() const {
    return clock_ ? clock_() : now_epoch_seconds();
}

// Caller must hold mutex_. When over kMaxEvents, keys are sorted by (time, key) and the oldest are
// erased, so 501 entries lose exactly the one with the smallest time.
void WarningFeedbackSuppressor::store_locked(const QString& key, const State& state) {
    events_[key] = state;
    if (static_cast<int>(events_.size()) > kMaxEvents) {
        std::vector<std::pair<double, QString>> by_time;
        by_time.reserve(events_.size());
        for (const auto& [k, s] : events_) {
            by_time.emplace_back(s.time, k);
        }
        std::sort(by_time.begin(), by_time.end());
        const std::size_t excess = events_.size() - kMaxEvents;
        for (std::size_t i = 0; i < excess; ++i) {
            events_.erase(by_time[i].second);
        }
    }
}

// The snapshot keeps only the fields that find_duplicate_index and the place/time fallback read.
// The oldest entries are dropped beyond kMaxRecentPlays.
void WarningFeedbackSuppressor::remember_play_locked(const EventRecord& record, double when,
                                                     const QString& tier) {
    QJsonObject snapshot;
    for (const char* key : {"latitude", "longitude", "magnitude", "shock_time", "place_name",
                            "event_id", "source_type"}) {
        const QString k = QLatin1String(key);
        if (record.contains(k)) {
            snapshot.insert(k, record.value(k));
        }
    }
    recent_.push_back({snapshot, when, tier});
    while (static_cast<int>(recent_.size()) > kMaxRecentPlays) {
        recent_.pop_front();
    }
}

bool WarningFeedbackSuppressor::should_play_warning_feedback(const EventRecord& record,
                                                             const QString& tier,
                                                             const QString& policy_value) {
    if (!counted_tier(tier)) {
        return false;
    }
    const QString policy = normalize_warning_feedback_policy(policy_value);
    std::lock_guard lock(mutex_);
    const QString key = event_key(record);
    const double magnitude = record.magnitude();
    const double t = now();
    const auto prev_it = events_.find(key);
    const std::optional<State> prev =
        prev_it != events_.end() ? std::optional<State>(prev_it->second) : std::nullopt;

    State next;
    next.time = t;
    next.magnitude = magnitude;
    next.tier = tier;
    next.update_count = record.updates();
    next.source_update_count = source_update_count(record);
    next.final = record.is_final();

    // A repeat has the same tier, a magnitude within 0.01, the same source report number and the
    // same final flag; under both policies it never plays.
    const bool repeat =
        prev && prev->tier == tier && std::abs(prev->magnitude - magnitude) < kUnchangedMagnitude &&
        prev->source_update_count == next.source_update_count && prev->final == next.final;
    // sequence counts calls for this key, and played is carried over, so first_received can play
    // at most once per key.
    next.sequence = prev ? prev->sequence + 1 : 1;
    next.played = prev ? prev->played : false;

    bool play = false;
    if (policy == QLatin1String("first_received")) {
        if (repeat) {
            return false;
        }
        // sequence is 1 only when there is no stored state, so this plays only on the first
        // sighting of a key.
        play = !next.played && next.sequence == 1;
    } else {
        // Example: stored M5.0 with report 2, new M5.6 with report 2 and the same tier. The
        // magnitude difference is 0.6, which is at least 0.5, so it plays.
        const bool newly_final = next.final && !(prev && prev->final);
        const bool newer_count = next.source_update_count && *next.source_update_count >= 2 &&
                                 (!prev || !prev->source_update_count ||
                                  *next.source_update_count > *prev->source_update_count);
        play = !prev || (newly_final && prev) || newer_count ||
               (prev && !prev->tier.isEmpty() && prev->tier != tier) ||
               (prev && std::abs(magnitude - prev->magnitude) >= kSmartReplayMagnitude);
        if (repeat) {
            play = false;
        }
    }

    // Only keys with no stored state are checked against other sources' plays; known keys were
    // already checked when first seen.
    if (play && !prev) {
        bool duplicate = find_duplicate_index(record, recent_, t).has_value();
        if (!duplicate) {
            const QString place = record.place_name().trimmed();
            const QString shock = record.shock_time().trimmed();
            if (!place.isEmpty() && !shock.isEmpty()) {
                // Fallback match on exact place and shock-time text. Only the newest entry with
                // that text is considered, and its age alone decides.
                for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
                    if (it->snapshot.value(QStringLiteral("place_name")).toString().trimmed() ==
                            place &&
                        it->snapshot.value(QStringLiteral("shock_time")).toString().trimmed() ==
                            shock) {
                        duplicate = t - it->received <= kSameEventWindow;
                        break;
                    }
                }
            }
        }
        bool burst = false;
        // Walks back from the newest entry while entries are at most kBurstWindow old.
        for (auto it = recent_.rbegin(); it != recent_.rend() && t - it->received <= kBurstWindow;
             ++it) {
            const double other = magnitude_of(it->snapshot);
            // A magnitude of 0 on either side counts as compatible, so an unknown magnitude joins
            // any burst.
            if (magnitude == 0 || other == 0 ||
                std::abs(magnitude - other) <= kMagnitudeTolerance) {
                burst = true;
                break;
            }
        }
        if (duplicate || burst) {
            // The key is stored with played false, so later reports of it follow the normal policy
            // path instead of this cross-source check.
            store_locked(key, next);  // the event counts as handled
            return false;
        }
    }
    // A play also enters recent_, so reports from other sources with different keys can be matched
    // against it.
    if (play) {
        next.played = true;
        store_locked(key, next);
        remember_play_locked(record, t, tier);
        return true;
    }
    // Under first_received, a changed report that does not play still updates the stored state.
    // Under smart, a report that does not play leaves the last stored state as the baseline.
    if (policy == QLatin1String("first_received") && prev && !repeat) {
        store_locked(key, next);
    }
    return false;
}

void WarningFeedbackSuppressor::register_warning_feedback_seen(const EventRecord& record,
                                                               const QString& tier,
                                                               const QString& policy) {
    // Does nothing unless the tier is counted and the policy is smart.
    if (!counted_tier(tier) ||
        normalize_warning_feedback_policy(policy) != QLatin1String("smart")) {
        return;
    }
    std::lock_guard lock(mutex_);
    const QString key = event_key(record);
    const auto prev_it = events_.find(key);
    State next;
    next.time = now();
    next.magnitude = record.magnitude();
    next.tier = tier;
    next.update_count = record.updates();
    next.source_update_count = source_update_count(record);
    next.final = record.is_final();
    // played stays false here, but the snapshot still enters recent_, so other sources' reports of
    // this event are suppressed.
    next.sequence = prev_it != events_.end() ? prev_it->second.sequence + 1 : 1;
    store_locked(key, next);
    remember_play_locked(record, next.time, tier);
}

std::size_t WarningFeedbackSuppressor::event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::size_t WarningFeedbackSuppressor::recent_play_count() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
}

WarningFeedbackSuppressor& warning_feedback_suppressor() {
    // A function-local static, built on first use with the default clock.
    static WarningFeedbackSuppressor instance;
    return instance;
}

bool should_play_warning_feedback(const EventRecord& record, const QString& tier,
                                  const QString& policy) {
    return warning_feedback_suppressor().should_play_warning_feedback(record, tier, policy);
}

void register_warning_feedback_seen(const EventRecord& record, const QString& tier,
                                    const QString& policy) {
    warning_feedback_suppressor().register_warning_feedback_seen(record, tier, policy);
}

}  // namespace lumaris
