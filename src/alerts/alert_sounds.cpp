/*
 * Decides which alert sound, if any, a record should make and queues it on the sound player. There
 * are four tiers: felt and critical for early warnings, the news bell for P2PQuake reports, and
 * the JMA warning tone. Each tier has its own switch, repeat count and custom or bundled file. The
 * play functions take the settings snapshot, ask the one shared SoundDecider, and enqueue a job
 * only when it returns a decision. The decider uses the shared warning-feedback suppressor against
 * repeats, and a bounded memory of each JMA event's last warn type so the tone sounds only on an
 * upgrade to 警報.
 */
#include "alerts/alert_sounds.h"

#include "alerts/sound_player.h"
#include "base/logger.h"
#include "base/paths.h"
#include "seismology/geo_filters.h"
#include "seismology/jma_intensity.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

const QString kFelt = QStringLiteral("felt");
const QString kCritical = QStringLiteral("critical");
const QString kNhk = QStringLiteral("nhk");
const QString kJma = QStringLiteral("jma_eew_alert");

// The record's own type field, trimmed and lower-cased; callers let an empty type through as a
// match.
QString raw_type(const EventRecord& record) {
    return record.text(QStringLiteral("type")).trimmed().toLower();
}

// Accepts JMA early warnings under either source type that carries them, ignoring case and
// surrounding spaces.
bool is_jma_eew_source(const EventRecord& record) {
    const QString st = record.source_type().trimmed().toLower();
    return st == QLatin1String("jma") || st == QLatin1String("wolfx_jma_eew");
}

}  // namespace

// A missing or null magnitude counts as 0, so it passes only when min_magnitude is at most 0,
// while a present value that is not a finite number yields no tier at all. Above the minimum,
// reaching CRITICAL_MAGNITUDE or an effective epicentral intensity of CRITICAL_EPI_INTENSITY gives
// critical, and anything else gives felt.
std::optional<QString> classify_eew_audio_tier(const EventRecord& record,
                                               const AlertConfig& alert_settings) {
    double magnitude = 0.0;
    if (record.contains(QStringLiteral("magnitude"))) {
        const QJsonValue v = record.value(QStringLiteral("magnitude"));
        if (!v.isNull()) {
            const std::optional<double> m = lenient_number(v);
            if (!m || !std::isfinite(*m)) {
                return std::nullopt;
            }
            magnitude = *m;
        }
    }
    if (magnitude < alert_settings.min_magnitude) {
        return std::nullopt;
    }
    const std::optional<double> epi = effective_epi_for_alert(record);
    if (magnitude >= CRITICAL_MAGNITUDE || (epi && *epi >= CRITICAL_EPI_INTENSITY)) {
        return kCritical;
    }
    return kFelt;
}

// An unknown tier gets an empty path, which the playable-file checks reject.
QString builtin_sound_path(const QString& tier) {
    if (tier == kFelt) {
        return get_resource_path(QStringLiteral("media/eewalert.wav"));
    }
    if (tier == kCritical) {
        return get_resource_path(QStringLiteral("media/eewcritical.wav"));
    }
    if (tier == kNhk) {
        return get_resource_path(QStringLiteral("media/NHK一級ニュースベル.wav"));
    }
    if (tier == kJma) {
        return get_resource_path(QStringLiteral("media/NHK緊急地震速報の音.wav"));
    }
    return QString();
}

// The user's file for the tier, trimmed; empty for an unknown tier.
QString custom_sound_path(const QString& tier, const AlertConfig& s) {
    if (tier == kFelt) {
        return s.felt_sound_path.trimmed();
    }
    if (tier == kCritical) {
        return s.critical_sound_path.trimmed();
    }
    if (tier == kNhk) {
        return s.nhk_news_bell_path.trimmed();
    }
    if (tier == kJma) {
        return s.jma_eew_alert_sound_path.trimmed();
    }
    return QString();
}

int sound_repeat(const QString& tier, const AlertConfig& s) {
    int n = 1;
    if (tier == kFelt) {
        n = s.felt_sound_repeat;
    } else if (tier == kCritical) {
        n = s.critical_sound_repeat;
    } else if (tier == kNhk) {
        n = s.nhk_news_bell_repeat;
    } else if (tier == kJma) {
        n = s.jma_eew_alert_sound_repeat;
    }
    // Clamped to 1..10, so a stored 0 or -3 still plays once and 25 plays ten times; an unknown
    // tier plays once.
    return std::clamp(n, 1, 10);
}

// An unknown tier counts as switched off, so decide_alert_sound drops it.
bool sound_switch_on(const QString& tier, const AlertConfig& s) {
    if (tier == kFelt) {
        return s.felt_sound_enabled;
    }
    if (tier == kCritical) {
        return s.critical_sound_enabled;
    }
    if (tier == kNhk) {
        return s.nhk_news_bell_enabled;
    }
    if (tier == kJma) {
        return s.jma_eew_alert_sound_enabled;
    }
    return false;
}

// The custom file wins only when it is a playable regular file; otherwise the bundled one, and
// nullopt when neither passes.
std::optional<QString> resolve_sound_path(const QString& tier, const AlertConfig& s) {
    const QString custom = custom_sound_path(tier, s);
    if (is_playable_regular_file(custom)) {
        return custom;
    }
    const QString builtin = builtin_sound_path(tier);
    if (is_playable_regular_file(builtin)) {
        return builtin;
    }
    return std::nullopt;
}

// Only non-cancelled P2PQuake records whose type is report or empty, and whose shindo reaches the
// bell threshold, ring the bell; the switch is checked first.
bool should_play_nhk_news_bell(const EventRecord& record, const AlertConfig& s) {
    if (!s.nhk_news_bell_enabled || record.is_cancel()) {
        return false;
    }
    const QString type = raw_type(record);
    if (!type.isEmpty() && type != QLatin1String("report")) {
        return false;
    }
    if (record.source_type().trimmed().toLower() != QLatin1String("p2pquake")) {
        return false;
    }
    return jma_shindo_meets_nhk_bell_threshold(record);
}

// A stateless check: unlike decide_jma_eew_alert, it is true for every 警報 frame, not just the
// first one of an event.
bool should_play_jma_eew_alert_sound(const EventRecord& record, const AlertConfig& s) {
    if (!s.jma_eew_alert_sound_enabled || is_startup_sync_message(record) || record.is_cancel()) {
        return false;
    }
    const QString type = raw_type(record);
    if (!type.isEmpty() && type != QLatin1String("warning")) {
        return false;
    }
    return is_jma_eew_source(record) && jma_eew_warn_type(record) == QStringLiteral("警報");
}

// ---------------------------------------------------------------- JMA memory

QString JmaWarnTypeMemory::get(const QString& key) const {
    std::lock_guard lock(mutex_);
    // An unknown key reads as an empty string, the same as never having seen the event.
    const auto it = map_.constFind(key);
    return it == map_.constEnd() ? QString() : it->first;
}

// Putting an existing key moves it to the back of order_, and the oldest keys are then dropped
// until at most capacity_ remain. get does not reorder, so age means time since the last put. map_
// keeps each key's iterator into order_, so a key can be unlinked without searching the list.
void JmaWarnTypeMemory::put(const QString& key, const QString& warn_type) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it != map_.end()) {
        order_.erase(it->second);
        map_.erase(it);
    }
    order_.push_back(key);
    map_.insert(key, {warn_type, std::prev(order_.end())});
    while (static_cast<int>(order_.size()) > capacity_) {
        map_.remove(order_.front());
        order_.pop_front();
    }
}

int JmaWarnTypeMemory::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(map_.size());
}

// ---------------------------------------------------------------- decisions

std::optional<SoundDecision> SoundDecider::decide_alert_sound(const AlertConfig& s,
                                                              const QString& message_type,
                                                              const EventRecord* record,
                                                              const QString& tier_given,
                                                              bool force) {
    const QString policy = s.warning_feedback_policy;
    // Startup sync records never sound unless forced. A warning is still registered as seen with
    // the suppressor, under the given tier or the one it would be classed as (felt when
    // unclassifiable), so suppression knows about the event.
    if (!force && record != nullptr && is_startup_sync_message(*record)) {
        if (record->is_warning()) {
            QString tier = tier_given;
            if (tier.isEmpty()) {
                tier = classify_eew_audio_tier(*record, s).value_or(kFelt);
            }
            suppressor_.register_warning_feedback_seen(*record, tier, policy);
        }
        get_logger().debug(QStringLiteral("启动同步消息，跳过告警音: event_id=%1 source_type=%2")
                               .arg(record->event_id(), record->source_type()));
        return std::nullopt;
    }
    // A given tier skips classification and duplicate suppression; only felt, critical and nhk are
    // accepted here, so the JMA tone has to go through decide_jma_eew_alert.
    QString tier = tier_given.trimmed().toLower();
    if (!tier.isEmpty()) {
        if ((tier != kFelt && tier != kCritical && tier != kNhk) || !sound_switch_on(tier, s)) {
            return std::nullopt;
        }
        return SoundDecision{tier, sound_repeat(tier, s)};
    }
    // Without a tier, only warning messages with a record are classified.
    if (message_type.trimmed().toLower() != QLatin1String("warning") || record == nullptr) {
        return std::nullopt;
    }
    const std::optional<QString> classified = classify_eew_audio_tier(*record, s);
    if (!classified || !sound_switch_on(*classified, s)) {
        return std::nullopt;
    }
    // Force skips only the duplicate check; the record must still classify and the tier's switch
    // must be on.
    if (!force && !suppressor_.should_play_warning_feedback(*record, *classified, policy)) {
        get_logger().debug(
            QStringLiteral("跳过重复预警告警音: event_id=%1 source_type=%2 (同源或跨源同一震次)")
                .arg(record->event_id(), record->source_type()));
        return std::nullopt;
    }
    return SoundDecision{*classified, sound_repeat(*classified, s)};
}

std::optional<SoundDecision> SoundDecider::decide_nhk_news_bell(const AlertConfig& s,
                                                                const EventRecord* record,
                                                                bool force) {
    // A forced bell skips every check, including the bell's own switch and a null record.
    if (!force) {
        if (record == nullptr || !should_play_nhk_news_bell(*record, s) ||
            is_startup_sync_message(*record)) {
            return std::nullopt;
        }
        if (!suppressor_.should_play_warning_feedback(*record, kNhk, s.warning_feedback_policy)) {
            get_logger().debug(QStringLiteral("跳过重复 NHK 新闻铃: event_id=%1 source_type=%2")
                                   .arg(record->event_id(), record->source_type()));
            return std::nullopt;
        }
    }
    return SoundDecision{kNhk, sound_repeat(kNhk, s)};
}

std::optional<SoundDecision> SoundDecider::decide_jma_eew_alert(const AlertConfig& s,
                                                                const EventRecord* record,
                                                                bool force) {
    // As with the bell, force plays the tone even when its switch is off.
    if (force) {
        return SoundDecision{kJma, sound_repeat(kJma, s)};
    }
    if (record == nullptr || is_startup_sync_message(*record) || record->is_cancel()) {
        return std::nullopt;
    }
    const QString type = raw_type(*record);
    if ((!type.isEmpty() && type != QLatin1String("warning")) || !is_jma_eew_source(*record)) {
        return std::nullopt;
    }
    // The previous warn type is read before the current one is stored, so the tone sounds on the
    // first 警報 seen for an event key: 予報 then 警報 sounds once, and a later 警報 for the same event
    // stays silent. Empty warn types are not stored, so they never erase a remembered 警報.
    const QString key = event_key(*record);
    const QString previous = jma_memory_.get(key);
    const QString current = jma_eew_warn_type(*record);
    const bool upgrade = current == QStringLiteral("警報") && previous != QStringLiteral("警報");
    if (!current.isEmpty()) {
        jma_memory_.put(key, current);
    }
    // Memory is updated before the switch is checked, so upgrades seen while the tone is off still
    // count as heard.
    if (upgrade && s.jma_eew_alert_sound_enabled) {
        get_logger().info(QStringLiteral("JMA 緊急地震速報升级为警報，播放提示音: event_id=%1")
                              .arg(record->event_id()));
        return SoundDecision{kJma, sound_repeat(kJma, s)};
    }
    return std::nullopt;
}

JmaWarnTypeMemory& jma_warn_type_memory() {
    // A function-local static, built once on first call and shared by every caller, including the
    // decider below.
    static JmaWarnTypeMemory memory;
    return memory;
}

SoundDecider& sound_decider() {
    // The decider keeps references to the shared suppressor and JMA memory, so every play call
    // sees the same history.
    static SoundDecider decider(warning_feedback_suppressor(), jma_warn_type_memory());
    return decider;
}

// ---------------------------------------------------------------- play calls

namespace {

// Both the custom and the bundled path go into the job, leaving the choice of file to the player.
void enqueue(const AlertConfig& s, const SoundDecision& d, const QString& failure_log) {
    SoundJob job;
    job.label = d.tier;
    job.custom_path = custom_sound_path(d.tier, s);
    job.builtin_path = builtin_sound_path(d.tier);
    job.repeat = d.repeat;
    job.failure_log = failure_log;
    SoundPlayer::instance().enqueue(std::move(job));
}

}  // namespace

void play_alert_sound(const ConfigPtr& config, const QString& message_type,
                      const EventRecord* record, const QString& tier, bool force) {
    // A null config does nothing; otherwise errors thrown while deciding or queueing are logged at
    // debug level and swallowed, so a failed sound never reaches the caller.
    if (!config) {
        return;
    }
    try {
        const AlertConfig& s = config->alert_config;
        if (const auto d =
                sound_decider().decide_alert_sound(s, message_type, record, tier, force)) {
            enqueue(s, *d, QStringLiteral("播放告警音失败"));
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("播放告警音失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void play_nhk_news_bell(const ConfigPtr& config, const EventRecord* record, bool force) {
    if (!config) {
        return;
    }
    try {
        const AlertConfig& s = config->alert_config;
        if (const auto d = sound_decider().decide_nhk_news_bell(s, record, force)) {
            enqueue(s, *d, QStringLiteral("播放 NHK 新闻铃失败"));
        }
    } catch (const std::exception& e) {
        get_logger().debug(
            QStringLiteral("播放 NHK 新闻铃失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void play_jma_eew_alert_sound(const ConfigPtr& config, const EventRecord* record, bool force) {
    if (!config) {
        return;
    }
    try {
        const AlertConfig& s = config->alert_config;
        if (const auto d = sound_decider().decide_jma_eew_alert(s, record, force)) {
            enqueue(s, *d, QStringLiteral("播放 JMA 警報提示音失败"));
        }
    } catch (const std::exception& e) {
        get_logger().debug(
            QStringLiteral("播放 JMA 警報提示音失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace lumaris
