/*
 * Decides which incoming alert records are read aloud and speaks them on an engine thread of its
 * own. SpeechDecider filters each record by message type, config switches, age, start-up sync and
 * per-event memory, and returns a SpeechRequest or nothing. trigger_alert_feedback passes that
 * request to the queue of the SpeechService singleton. SpeechService guards the queue with one
 * mutex and condition variable; a SpeechWorker on a QThread pulls requests through take_next, sets
 * a hang deadline with arm before each blocking step and reports through finished. A detached
 * watchdog thread checks that deadline and replaces an overrunning worker, and worker callbacks
 * carry the worker pointer so a replaced worker's late calls are ignored.
 */
#include "alerts/speech.h"

#include "alerts/speech_scripts.h"
#include "alerts/speech_worker.h"
#include "base/logger.h"
#include "pipeline/message_processor.h"
#include "pipeline/time_zones.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QSet>
#include <QTextToSpeech>
#include <QThread>
#include <QTimer>
#include <QVoice>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

// Backoff after a failed engine build or an engine error: ensure_engine will not try again until
// this many wall-clock seconds have passed.
constexpr double kEngineRetrySeconds = 30.0;

// Wall-clock seconds since the epoch with millisecond resolution; the decider's default clock and
// the worker's retry timer.
double epoch_now() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Pulls repeat counts into 1..10, so a configured 0 or a negative value still reads once, and 25
// reads ten times.
int clamp_repeat(int n) {
    return std::clamp(n, 1, 10);
}

// Clamps rate to 80..300 and volume to 0..100; for example tts_rate 40 becomes 80 and sound_volume
// 130 becomes 100. The voice is trimmed, so a setting of only spaces counts as no voice.
SpeechRequest request_for(const ConfigData& config, const QString& script, int repeat,
                          const QString& label) {
    SpeechRequest r;
    r.script = script;
    r.repeat = clamp_repeat(repeat);
    r.rate = std::clamp(config.alert_config.tts_rate, 80, 300);
    r.volume = std::clamp(config.alert_config.sound_volume, 0, 100);
    r.voice = config.alert_config.tts_voice.trimmed();
    r.label = label;
    return r;
}

}  // namespace

// ---------------------------------------------------------------- decisions

SpeechDecider::SpeechDecider(WarningFeedbackSuppressor& suppressor, std::function<double()> clock)
    : suppressor_(suppressor), clock_(std::move(clock)) {}

// An injected clock lets tests control time; an empty std::function falls back to the real epoch
// clock.
double SpeechDecider::now() const {
    return clock_ ? clock_() : epoch_now();
}

// The current instant is converted to the display zone, and its date and time are relabelled as
// UTC. The subtraction therefore compares display-zone wall-clock readings with the parsed shock
// time. Example: shock 12:00:00 and display-zone now 12:05:30 give 330 seconds. A shock time in
// the future gives a negative age.
std::optional<double> SpeechDecider::age_seconds(const EventRecord& record) const {
    const std::optional<QDateTime> shock = parse_display_time(record.shock_time());
    if (!shock) {
        return std::nullopt;
    }
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::llround(now() * 1000.0)), get_display_zone());
    // Relabelling drops the zone offset: 20:00 in a UTC+8 display zone becomes 20:00 UTC, not
    // 12:00 UTC.
    const QDateTime naive_now(local.date(), local.time(), Qt::UTC);
    return static_cast<double>(shock->msecsTo(naive_now)) / 1000.0;
}

int SpeechDecider::remembered_events() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(events_.size());
}

int SpeechDecider::remembered_reports() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(reports_.size());
}

// The caller holds mutex_. An insert replaces an existing entry for the same key. Every insert
// goes through here, so growth past kMaxEvents is at most one entry; the oldest stored times are
// then dropped until 500 remain.
void SpeechDecider::remember_event_locked(const QString& key, const EventEntry& entry) {
    events_.insert(key, entry);
    if (events_.size() > kMaxEvents) {
        std::vector<std::pair<double, QString>> by_time;
        by_time.reserve(static_cast<std::size_t>(events_.size()));
        for (auto it = events_.cbegin(); it != events_.cend(); ++it) {
            by_time.emplace_back(it->time, it.key());
        }
        // Pairs sort by time first, so the oldest come first; equal times fall back to key order.
        std::sort(by_time.begin(), by_time.end());
        const qsizetype excess = events_.size() - kMaxEvents;
        for (qsizetype i = 0; i < excess; ++i) {
            events_.remove(by_time[static_cast<std::size_t>(i)].second);
        }
    }
}

// Decides whether a weather or tsunami bulletin for a known event is read again, and records the
// event when it is read. An unknown key is always read and remembered. A cooldown of zero or less
// falls back to 60 seconds.
bool SpeechDecider::repetition_allows(const EventRecord& record, const QString& kind,
                                      const QString& policy_value, int cooldown_setting) {
    const double cooldown = cooldown_setting > 0 ? cooldown_setting : 60;
    const QString policy = policy_value.trimmed().toLower();
    const QString key = event_key(record);
    const double t = now();
    // Built before locking, so event_key and the clock run outside the mutex; below, only time,
    // kind and magnitude are compared.
    EventEntry next{t, record.magnitude(), kind, record.updates(), record.is_final()};
    std::lock_guard lock(mutex_);
    const auto it = events_.constFind(key);
    if (it == events_.constEnd()) {
        remember_event_locked(key, next);
        return true;
    }
    const EventEntry prev = *it;
    bool read = false;
    // first_only never rereads an event already in the map.
    if (policy == QLatin1String("first_only")) {
        read = false;
    } else if (policy == QLatin1String("always")) {
        // always rereads once the cooldown has passed, with a floor of 10 seconds: a cooldown of 5
        // still waits 10.
        read = t - prev.time >= std::max(10.0, cooldown);
    } else {
        // Any other policy, including an empty one, rereads on three triggers. One is a change
        // from a non-empty earlier kind. Another is a magnitude move of 0.5 or more (4.5 to 5.0
        // qualifies, 4.5 to 4.75 does not). The third is the cooldown elapsing.
        read = (!prev.kind.isEmpty() && prev.kind != kind) ||
               std::abs(next.magnitude - prev.magnitude) >= 0.5 || t - prev.time >= cooldown;
    }
    // Only a read refreshes the entry, so the cooldown counts from the last reading, not the last
    // arrival.
    if (read) {
        remember_event_locked(key, next);
    }
    return read;
}

// The caller holds mutex_. Scans from newest to oldest and stops at the first record that
// is_same_earthquake_report matches against a record rebuilt from the slim copy.
bool SpeechDecider::report_seen_locked(const EventRecord& record) const {
    for (auto it = reports_.crbegin(); it != reports_.crend(); ++it) {
        if (is_same_earthquake_report(record, EventRecord(*it))) {
            return true;
        }
    }
    return false;
}

// Keeps only identifying fields, so up to kMaxReports (300) entries stay small. Keys absent from
// the record are left out instead of stored as null. Past the cap, the oldest entries are dropped
// from the front.
void SpeechDecider::remember_report_locked(const EventRecord& record) {
    QJsonObject slim;
    for (const char* k : {"event_id", "id", "source_type", "shock_time", "place_name", "magnitude",
                          "latitude", "longitude", "info_type", "infoTypeName"}) {
        const QString key = QLatin1String(k);
        if (record.contains(key)) {
            slim.insert(key, record.value(key));
        }
    }
    reports_.push_back(slim);
    while (static_cast<int>(reports_.size()) > kMaxReports) {
        reports_.pop_front();
    }
}

// Shared path for weather and tsunami captions. The spoken text is the sanitized display text, and
// an empty result reads nothing. A record with no fields skips the repetition check, so it is read
// each time.
std::optional<SpeechRequest> SpeechDecider::decide_caption(const ConfigData& config,
                                                           const EventRecord& record,
                                                           const QString& display_text,
                                                           const QString& kind) {
    const AlertConfig& s = config.alert_config;
    const bool weather = kind == QLatin1String("weather");
    // Start-up snapshots are remembered without a repetition check, so the first live update of
    // the same event is judged against this entry and not treated as new.
    if (is_startup_sync_message(record)) {
        std::lock_guard lock(mutex_);
        remember_event_locked(event_key(record), EventEntry{now(), record.magnitude(), kind,
                                                            record.updates(), record.is_final()});
        get_logger().debug(weather ? QStringLiteral("启动同步或策略跳过气象 TTS")
                                   : QStringLiteral("启动同步跳过海啸 TTS"));
        return std::nullopt;
    }
    const QString script = sanitize_display_text(display_text, config);
    if (script.isEmpty()) {
        return std::nullopt;
    }
    if (!record.empty() &&
        !repetition_allows(record, kind, s.tts_repeat_policy, s.tts_cooldown_seconds)) {
        get_logger().debug(
            QStringLiteral("同一%1已播报，按策略跳过 TTS: event=%2")
                .arg(weather ? QStringLiteral("气象预警") : QStringLiteral("海啸信息"),
                     event_key(record)));
        return std::nullopt;
    }
    return request_for(config, script, weather ? s.weather_tts_repeat : s.tsunami_tts_repeat,
                       QStringLiteral("TtsAlert"));
}

// Routes by the trimmed, lower-cased type; anything other than weather, report and warning returns
// nothing. Tsunami reports are tested before ordinary reports, so they take the caption path and
// use the tsunami switches.
std::optional<SpeechRequest> SpeechDecider::decide(const ConfigData& config,
                                                   const QString& message_type,
                                                   const EventRecord& record,
                                                   const QString& display_text) {
    const AlertConfig& s = config.alert_config;
    const QString type = message_type.trimmed().toLower();
    if (type == QLatin1String("weather")) {
        if (!s.weather_tts_enabled) {
            return std::nullopt;
        }
        return decide_caption(config, record, display_text, QStringLiteral("weather"));
    }
    if (type == QLatin1String("report") && record.is_tsunami()) {
        if (!s.tsunami_tts_enabled) {
            return std::nullopt;
        }
        return decide_caption(config, record, display_text, QStringLiteral("tsunami"));
    }
    if (type == QLatin1String("report")) {
        if (!s.report_tts_enabled) {
            return std::nullopt;
        }
        // Typhoon records skip the magnitude floor, and a floor of 0 or less turns it off. With a
        // floor of 3.0, a magnitude 2.5 report is dropped.
        const bool typhoon = record.flag(QStringLiteral("is_typhoon")) ||
                             record.flag(QStringLiteral("talvo_typhoon"));
        const double min_mag = config.message_config.min_report_magnitude;
        if (!typhoon && min_mag > 0 && record.magnitude() < min_mag) {
            return std::nullopt;
        }
        // Computed before locking. A shock time that does not parse gives no age, and the report
        // is then not treated as stale.
        const std::optional<double> age = age_seconds(record);
        std::lock_guard lock(mutex_);
        // Reports older than 600 seconds and start-up reports are remembered unread, so a later
        // copy of the same report is also skipped.
        if (is_startup_sync_message(record) || (age && *age > REPORT_TTS_MAX_AGE_SECONDS)) {
            if (!report_seen_locked(record)) {
                remember_report_locked(record);
            }
            get_logger().debug(
                QStringLiteral("启动同步或过期速报，跳过 TTS: source=%1, shock_time=%2")
                    .arg(record.source_type(), record.shock_time()));
            return std::nullopt;
        }
        // The lock is held from this check through remember_report_locked, so two threads
        // delivering the same report cannot both read it.
        if (report_seen_locked(record)) {
            return std::nullopt;
        }
        remember_report_locked(record);
        return request_for(config, build_report_tts_script(record), s.report_tts_repeat,
                           QStringLiteral("TtsAlert"));
    }
    if (type == QLatin1String("warning")) {
        // When classify_eew_audio_tier gives no tier, the warning is not voiced. Otherwise
        // critical or felt picks both the enable switch and the repeat count.
        const std::optional<QString> tier = classify_eew_audio_tier(record, s);
        if (!tier) {
            return std::nullopt;
        }
        const bool critical = *tier == QLatin1String("critical");
        if (!(critical ? s.critical_tts_enabled : s.felt_tts_enabled)) {
            return std::nullopt;
        }
        const std::optional<double> age = age_seconds(record);
        // Warnings older than 300 seconds and start-up warnings are still registered with the
        // suppressor as seen, under the same tier and policy, before being skipped.
        if (is_startup_sync_message(record) || (age && *age > WARNING_TTS_MAX_AGE_SECONDS)) {
            suppressor_.register_warning_feedback_seen(record, *tier, s.warning_feedback_policy);
            get_logger().debug(
                QStringLiteral(
                    "预警发震时间已超过 %1 秒或启动同步，跳过 TTS: source=%2, shock_time=%3")
                    .arg(static_cast<int>(WARNING_TTS_MAX_AGE_SECONDS))
                    .arg(record.source_type(), record.shock_time()));
            return std::nullopt;
        }
        const QString script = build_warning_tts_script(record);
        // Records flagged _simulate bypass the suppressor completely. They are read even after the
        // same event, and the suppressor never learns of them.
        if (!record.flag(QStringLiteral("_simulate")) &&
            !suppressor_.should_play_warning_feedback(record, *tier, s.warning_feedback_policy)) {
            get_logger().debug(
                QStringLiteral("跳过重复预警 TTS: event_id=%1 source_type=%2 (同源或跨源同一震次)")
                    .arg(record.event_id(), record.source_type()));
            return std::nullopt;
        }
        return request_for(config, script, critical ? s.critical_tts_repeat : s.felt_tts_repeat,
                           QStringLiteral("TtsAlert"));
    }
    return std::nullopt;
}

// Process-wide decider bound to the shared warning_feedback_suppressor and using the real clock.
// As a function-local static, it is built once, on first use.
SpeechDecider& speech_decider() {
    static SpeechDecider decider(warning_feedback_suppressor());
    return decider;
}

// ---------------------------------------------------------------- the engine thread

namespace {

// Milliseconds since the first call, from a steady clock, so hang deadlines do not move with
// wall-clock changes. The static initialiser starts the timer only once.
qint64 monotonic_ms() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// Set by instance(), so existing() can tell whether the service was ever created without creating
// it.
std::atomic<SpeechService*> g_speech{nullptr};

}  // namespace

SpeechService& SpeechService::instance() {
    // Never destroyed: a hung engine thread may still be inside the speech service's client
    // when the process exits.
    static SpeechService* service = [] {
        // The lambda runs once, so g_speech is stored exactly once and never cleared.
        auto* s = new SpeechService();
        g_speech.store(s);
        return s;
    }();
    return *service;
}

SpeechService* SpeechService::existing() {
    return g_speech.load();
}

// Starts the first worker under the lock, then the watchdog. The detached watchdog captures this,
// and the service from instance() is never deleted.
SpeechService::SpeechService() {
    std::lock_guard lock(mutex_);
    start_worker_locked();
    watchdog_ = std::thread([this] { watch(); });
    watchdog_.detach();
}

// The caller holds mutex_. The worker has no parent and is moved to the new thread;
// QThread::finished schedules its deletion. Busy and deadline are reset so a replacement starts
// idle. The QThread object is not deleted here.
void SpeechService::start_worker_locked() {
    worker_thread_ = new QThread();
    worker_thread_->setObjectName(QStringLiteral("TtsAlert"));
    worker_ = new SpeechWorker(this);
    worker_->moveToThread(worker_thread_);
    QObject::connect(worker_thread_, &QThread::finished, worker_, &QObject::deleteLater);
    worker_thread_->start();
    worker_busy_ = false;
    hung_at_ms_ = 0;
}

// Wakes at least every 500 ms, or on notify, with the lock held. It acts only when an armed
// deadline has passed. Example: arming at monotonic 10,000 ms with the 60,000 ms engine limit
// gives hung_at_ms_ 75,000. The first wake at or after that time gives the worker up. Clearing
// worker_ makes every later call from the old worker fail the worker == worker_ checks.
void SpeechService::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        cv_.wait_for(lock, std::chrono::milliseconds(500));
        if (stopping_ || hung_at_ms_ == 0 || monotonic_ms() < hung_at_ms_) {
            continue;
        }
        // The worker is stuck inside the speech service's client: give it up.
        ++abandoned_;
        worker_->abandon();
        worker_ = nullptr;
        worker_thread_ = nullptr;  // left running; it ends if the call ever returns
        // After kMaxAbandoned (3) hangs, speech is off for the run. Pending requests are dropped,
        // and enqueue refuses new ones because worker_ stays null. Waiters in wait_until_idle wake
        // to an idle state.
        if (abandoned_ >= kMaxAbandoned) {
            disabled_ = true;
            queue_.clear();
            hung_at_ms_ = 0;
            worker_busy_ = false;
            get_logger().error(
                QStringLiteral("TTS 播报失败: 语音服务多次无响应，本次运行停用语音播报"));
            cv_.notify_all();
            continue;
        }
        get_logger().debug(
            QStringLiteral("TTS 播报失败: 语音服务无响应，放弃当前朗读并重建语音引擎"));
        // Otherwise a fresh worker starts and, if requests are waiting, gets one prompt; it drains
        // the rest itself through finish.
        start_worker_locked();
        if (!queue_.empty()) {
            QMetaObject::invokeMethod(worker_, &SpeechWorker::start_next, Qt::QueuedConnection);
        }
        cv_.notify_all();
    }
}

// Treats the rate as characters per minute, then allows 50% extra plus 5 seconds, capped at
// kMaxWaitMs. A 100-character script at rate 150 takes 40 s, giving a limit of 65,000 ms. A
// 2,000-character script at rate 80 hits the 120,000 ms cap.
int SpeechService::speaking_limit_ms(const QString& script, int rate) {
    const double cpm = std::clamp(rate, 80, 300);
    const double seconds = static_cast<double>(script.size()) * 60.0 / cpm;
    return static_cast<int>(std::min<double>(kMaxWaitMs, (seconds * 1.5 + 5.0) * 1000.0));
}

// Returns false in five cases: a blank script, after shutdown, after disable, while no worker
// exists, or when 32 requests already wait. A dropped script is logged by its first 40 characters.
// Each accepted request posts one start_next; surplus posts return at once while the worker is
// busy or the queue is empty.
bool SpeechService::enqueue(SpeechRequest request) {
    if (request.script.trimmed().isEmpty()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (stopping_ || disabled_ || worker_ == nullptr) {
        return false;
    }
    if (static_cast<int>(queue_.size()) >= kMaxPending) {
        get_logger().warning(QStringLiteral("语音播报排队已满（%1 条），丢弃: %2")
                                 .arg(kMaxPending)
                                 .arg(request.script.left(40)));
        return false;
    }
    queue_.push_back(std::move(request));
    QMetaObject::invokeMethod(worker_, &SpeechWorker::start_next, Qt::QueuedConnection);
    return true;
}

// Posts the engine build to the worker thread and returns without waiting.
void SpeechService::warm_up() {
    std::lock_guard lock(mutex_);
    if (worker_ != nullptr && !stopping_) {
        QMetaObject::invokeMethod(worker_, &SpeechWorker::warm, Qt::QueuedConnection);
    }
}

// Returns cached names at once once published. Otherwise it starts the warm-up and waits up to
// wait_ms, with a negative wait counting as 0. An empty list from a failed build also ends the
// wait, and shutdown forces voices_ready_ so waits end at once.
QStringList SpeechService::voices(int wait_ms) {
    {
        std::lock_guard lock(mutex_);
        if (voices_ready_) {
            return voice_names_;
        }
    }
    warm_up();
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(std::max(0, wait_ms)),
                 [this] { return voices_ready_; });
    return voice_names_;
}

// A replaced worker gets nothing and changes no state. For the current worker, an empty queue or
// stopping marks it idle, clears the deadline and wakes wait_until_idle. Taking a request marks it
// busy; arm sets the deadline separately.
std::optional<SpeechRequest> SpeechService::take_next(SpeechWorker* worker) {
    std::lock_guard lock(mutex_);
    if (worker != worker_ || stopping_ || queue_.empty()) {
        if (worker == worker_) {
            worker_busy_ = false;
            hung_at_ms_ = 0;
            cv_.notify_all();
        }
        return std::nullopt;
    }
    SpeechRequest next = std::move(queue_.front());
    queue_.pop_front();
    worker_busy_ = true;
    return next;
}

// limit_ms 0 disarms the watchdog. A positive limit sets the deadline to now plus the limit plus
// kHangGraceMs. Calls from a replaced worker are ignored.
void SpeechService::arm(SpeechWorker* worker, int limit_ms) {
    std::lock_guard lock(mutex_);
    if (worker == worker_) {
        hung_at_ms_ = limit_ms > 0 ? monotonic_ms() + limit_ms + kHangGraceMs : 0;
    }
}

// Clears the deadline but leaves worker_busy_ set; the worker's next take_next clears it once the
// queue is empty. Only successful readings are counted, and only a non-empty voice name replaces
// the last one.
void SpeechService::finished(SpeechWorker* worker, bool spoken, const QString& voice) {
    std::lock_guard lock(mutex_);
    if (worker != worker_) {
        return;
    }
    hung_at_ms_ = 0;
    if (spoken) {
        spoken_.fetch_add(1);
    }
    if (!voice.isEmpty()) {
        voice_in_use_ = voice;
    }
    cv_.notify_all();
}

// Wakes voices() waiters; an empty list still counts as ready.
void SpeechService::publish_voices(const QStringList& names) {
    std::lock_guard lock(mutex_);
    voice_names_ = names;
    voices_ready_ = true;
    cv_.notify_all();
}

int SpeechService::abandoned_count() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

QString SpeechService::voice_in_use() const {
    std::lock_guard lock(mutex_);
    return voice_in_use_;
}

// True once the worker holds no request and the queue is empty within the timeout; false on
// timeout.
bool SpeechService::wait_until_idle(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return !worker_busy_ && queue_.empty(); });
}

// A second call returns at once. Under the lock, pending requests are dropped, the worker is told
// to stop its engine and quit, and voice waiters are released. The thread is awaited outside the
// lock because the worker's finish path takes it. After a disable, worker_thread_ is null and
// nothing is awaited. Clearing busy at the end lets wait_until_idle return true.
void SpeechService::shutdown(int wait_ms) {
    QThread* thread = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        queue_.clear();
        if (worker_ != nullptr) {
            QMetaObject::invokeMethod(worker_, &SpeechWorker::stop_all, Qt::QueuedConnection);
        }
        thread = worker_thread_;
        voices_ready_ = true;
        cv_.notify_all();
    }
    if (thread != nullptr && !thread->wait(QDeadlineTimer(wait_ms))) {
        get_logger().debug(QStringLiteral("语音线程未在 %1 ms 内结束（可忽略）").arg(wait_ms));
    }
    std::lock_guard lock(mutex_);
    worker_busy_ = false;
    cv_.notify_all();
}

// ---------------------------------------------------------------- the worker

SpeechWorker::SpeechWorker(SpeechService* service) : service_(service) {
    // Runs on the worker thread when a reading overruns its limit. It stops the engine and fails
    // the request, quoting the limit in seconds to one decimal: 65000 ms shows as 65.0.
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, [this] {
        const int limit = deadline_->interval();
        if (engine_ != nullptr) {
            engine_->stop();  // may hang in the client: the watchdog covers that
        }
        finish(QStringLiteral("朗读超过 %1 秒未结束，已停止").arg(limit / 1000.0, 0, 'f', 1));
    });
}

SpeechWorker::~SpeechWorker() = default;

// Builds the engine ahead of the first request, with the 60 s engine limit armed around it so a
// hung build is caught by the watchdog. Skipped while a request is being read.
void SpeechWorker::warm() {
    if (!abandoned_.load() && !busy_) {
        service_->arm(this, SpeechService::kEngineLimitMs);
        ensure_engine();
        service_->arm(this, 0);
    }
}

// Disconnects before stopping, so the stateChanged handler cannot call finish during teardown. It
// then deletes the engine and quits the thread's event loop, which triggers the worker's
// deleteLater.
void SpeechWorker::stop_all() {
    deadline_->stop();
    if (engine_ != nullptr) {
        engine_->disconnect(this);
        engine_->stop();
        delete engine_;
        engine_ = nullptr;
    }
    thread()->quit();
}

// Returns false without trying in two cases: when no engine plugin exists, which is remembered for
// the run, or during the 30 s backoff after a failure. The no-plugin and error paths publish an
// empty voice list so voices() waiters stop waiting.
bool SpeechWorker::ensure_engine() {
    if (engine_ != nullptr) {
        return true;
    }
    if (engine_missing_ || epoch_now() < engine_retry_at_) {
        return false;
    }
    if (QTextToSpeech::availableEngines().isEmpty()) {
        engine_missing_ = true;
        get_logger().debug(QStringLiteral("TTS 当前仅支持 Windows SAPI"));
        service_->publish_voices({});
        return false;
    }
    // Constructing the engine can block; if the watchdog gave this worker up meanwhile, the new
    // engine is not used.
    auto* engine = new QTextToSpeech(this);
    if (abandoned_.load()) {
        return false;
    }
    // An Error state right after construction starts the backoff; the next attempt can come after
    // 30 s.
    if (engine->state() == QTextToSpeech::Error) {
        get_logger().debug(QStringLiteral("TTS 播报失败: 语音引擎 %1 不可用: %2")
                               .arg(engine->engine(), engine->errorString()));
        delete engine;
        engine_retry_at_ = epoch_now() + kEngineRetrySeconds;
        service_->publish_voices({});
        return false;
    }
    engine_ = engine;
    // The default locale and voice are captured first, because the scan below switches locale and
    // must restore them. The default goes first in all_voices_, where configure looks for a
    // Chinese default.
    const QLocale default_locale = engine_->locale();
    const QVoice default_voice = engine_->voice();
    all_voices_.clear();
    all_voices_.append({default_voice.name(), default_locale.name()});
    QStringList names;
    QSet<QString> seen;  // espeak-ng alone lists thousands of voices
    // Each voice is recorded with the locale it was listed under, because configure must switch to
    // that locale to select it. A duplicate name keeps only its first locale.
    for (const QLocale& locale : engine_->availableLocales()) {
        engine_->setLocale(locale);
        for (const QVoice& v : engine_->availableVoices()) {
            if (!seen.contains(v.name())) {
                seen.insert(v.name());
                names << v.name();
                all_voices_.append({v.name(), locale.name()});
            }
        }
    }
    engine_->setLocale(default_locale);
    engine_->setVoice(default_voice);
    // One reading counts as Speaking followed by Ready; a Ready before any Speaking is ignored.
    // Each completed reading decrements remaining_ and starts another until none remain. Signals
    // outside a request are ignored.
    connect(engine_, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) {
        if (!busy_) {
            return;
        }
        if (state == QTextToSpeech::Speaking) {
            saw_speaking_ = true;
        } else if (state == QTextToSpeech::Ready && saw_speaking_) {
            if (--remaining_ > 0) {
                speak_once();
            } else {
                finish(QString());
            }
        } else if (state == QTextToSpeech::Error) {
            QTextToSpeech* broken = engine_;
            const QString why = broken->errorString();
            engine_ = nullptr;
            broken->disconnect(this);
            broken->deleteLater();
            engine_retry_at_ = epoch_now() + kEngineRetrySeconds;
            finish(QStringLiteral("语音引擎出错: ") + why);
        }
    });
    service_->publish_voices(names);
    get_logger().debug(
        QStringLiteral("TTS 引擎已就绪: %1，%2 个音色").arg(engine_->engine()).arg(names.size()));
    return true;
}

// Rate goes through tts_rate_to_engine, and volume becomes 0.0..1.0 (80 gives 0.8). The configured
// voice is tried under each locale it was listed with. Failing that, the default voice is used if
// Chinese, else the first selectable Chinese voice; with none, the engine keeps its current voice.
void SpeechWorker::configure(const SpeechRequest& r) {
    engine_->setRate(tts_rate_to_engine(r.rate));
    engine_->setVolume(std::clamp(r.volume, 0, 100) / 100.0);
    // Qt lists voices per locale: switch to the voice's locale, then pick it by name.
    auto apply = [this](const Voice& wanted) {
        // Returns early when the voice is already current. Otherwise the locale switch may change
        // the current voice, and a false result leaves the engine on that new locale.
        if (engine_->voice().name() == wanted.name) {
            return true;
        }
        engine_->setLocale(QLocale(wanted.locale));
        for (const QVoice& v : engine_->availableVoices()) {
            if (v.name() == wanted.name) {
                engine_->setVoice(v);
                return true;
            }
        }
        return false;
    };
    if (!r.voice.isEmpty()) {
        for (const Voice& v : std::as_const(all_voices_)) {
            if (v.name == r.voice && apply(v)) {
                return;
            }
        }
        get_logger().debug(QStringLiteral("TTS 音色不存在，改用中文音色: %1").arg(r.voice));
    }
    // An English or C-locale default reads Chinese as noise: prefer a Chinese voice.
    if (!all_voices_.isEmpty() &&
        is_chinese_voice(all_voices_.first().name, all_voices_.first().locale)) {
        apply(all_voices_.first());
        return;
    }
    for (const Voice& v : std::as_const(all_voices_)) {
        if (is_chinese_voice(v.name, v.locale) && apply(v)) {
            return;
        }
    }
}

// Handles one request at a time and returns while busy or once abandoned. The 60 s engine limit is
// armed before ensure_engine because the build can block. When no engine exists for the run, the
// request ends without a failure line.
void SpeechWorker::start_next() {
    if (busy_ || abandoned_.load()) {
        return;
    }
    std::optional<SpeechRequest> next = service_->take_next(this);
    if (!next) {
        return;
    }
    busy_ = true;
    current_ = std::move(*next);
    service_->arm(this, SpeechService::kEngineLimitMs);
    if (!ensure_engine()) {
        finish(engine_missing_ ? QString() : QStringLiteral("语音引擎不可用"));
        return;
    }
    // An exception from configure ends only this request, logged with its text.
    try {
        configure(current_);
    } catch (const std::exception& e) {
        finish(QString::fromUtf8(e.what()));
        return;
    }
    remaining_ = clamp_repeat(current_.repeat);
    speak_once();
}

// Each repetition re-arms the in-thread timer and the watchdog with the same limit. Because the
// watchdog adds kHangGraceMs, the timer fires first unless the thread is stuck.
void SpeechWorker::speak_once() {
    saw_speaking_ = false;
    const int limit = SpeechService::speaking_limit_ms(current_.script, current_.rate);
    service_->arm(this, limit);
    deadline_->start(limit);
    get_logger().debug(QStringLiteral("开始朗读: %1").arg(current_.script));
    engine_->say(current_.script);
}

// An abandoned worker only quits its thread and reports nothing. Otherwise it logs, reports the
// outcome and current voice, clears busy and queues start_next. The post lets the next request
// start after this call unwinds, since finish can run inside an engine signal. Test failures log
// the kind after the 8-character prefix.
void SpeechWorker::finish(const QString& failure) {
    deadline_->stop();
    if (abandoned_.load()) {
        thread()->quit();
        return;
    }
    if (!failure.isEmpty()) {
        if (current_.label.startsWith(QLatin1String("TtsTest-"))) {
            get_logger().debug(
                QStringLiteral("TTS 测试失败 (%1): %2").arg(current_.label.mid(8), failure));
        } else {
            get_logger().debug(QStringLiteral("TTS 播报失败: %1").arg(failure));
        }
    } else {
        get_logger().debug(QStringLiteral("朗读结束"));
    }
    service_->finished(this, failure.isEmpty(),
                       engine_ != nullptr ? engine_->voice().name() : QString());
    busy_ = false;
    QMetaObject::invokeMethod(this, &SpeechWorker::start_next, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- public calls

void trigger_alert_feedback(const ConfigPtr& config, const QString& message_type,
                            const EventRecord* record, const QString& display_text) {
    // Calls without config or record are dropped. Only tts mode speaks, and only warning, report
    // and weather types. Exceptions from deciding or queueing are logged, not propagated.
    if (!config || record == nullptr) {
        return;
    }
    try {
        if (effective_feedback_mode(config->alert_config) != QLatin1String("tts")) {
            return;
        }
        const QString type = message_type.trimmed().toLower();
        if (type != QLatin1String("warning") && type != QLatin1String("report") &&
            type != QLatin1String("weather")) {
            return;
        }
        if (std::optional<SpeechRequest> r =
                speech_decider().decide(*config, type, *record, display_text)) {
            SpeechService::instance().enqueue(std::move(*r));
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("TTS 播报失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Can be empty while the engine is being built; wait_ms bounds the wait.
QStringList list_tts_voices(int wait_ms) {
    return SpeechService::instance().voices(wait_ms);
}

// True when any listed name passes is_chinese_voice; it waits just as list_tts_voices does.
bool has_chinese_tts_voice(int wait_ms) {
    const QStringList names = list_tts_voices(wait_ms);
    return std::any_of(names.begin(), names.end(),
                       [](const QString& n) { return is_chinese_voice(n); });
}

// Fixed samples per kind. Each caption is the fallback tts_test_request uses when formatting
// yields nothing. The tsunami sample is a report with is_tsunami set, matching the tsunami branch
// of decide. An unknown kind gives an empty record and caption.
std::pair<EventRecord, QString> tts_sample(const QString& kind) {
    const QString time = QStringLiteral("2026-01-01 12:00:00");
    if (kind == QLatin1String("warning")) {
        return {EventRecord(
                    QJsonObject{{QStringLiteral("type"), QStringLiteral("warning")},
                                {QStringLiteral("source_type"), QStringLiteral("cea")},
                                {QStringLiteral("organization"), QStringLiteral("中国地震预警网")},
                                {QStringLiteral("place_name"), QStringLiteral("测试地点")},
                                {QStringLiteral("magnitude"), 5.2},
                                {QStringLiteral("depth"), 10},
                                {QStringLiteral("updates"), 1},
                                {QStringLiteral("shock_time"), time}}),
                QStringLiteral("【中国地震预警网】第1报，测试地点发生5.2级地震，震源深度10公里。")};
    }
    if (kind == QLatin1String("report")) {
        return {EventRecord(QJsonObject{
                    {QStringLiteral("type"), QStringLiteral("report")},
                    {QStringLiteral("source_type"), QStringLiteral("cenc")},
                    {QStringLiteral("organization"), QStringLiteral("中国地震台网中心正式测定")},
                    {QStringLiteral("place_name"), QStringLiteral("测试地点")},
                    {QStringLiteral("magnitude"), 5.0},
                    {QStringLiteral("depth"), 10},
                    {QStringLiteral("shock_time"), time}}),
                QStringLiteral("【中国地震台网中心正式测定】2026-01-01 "
                               "12:00:00，测试地点发生5.0级地震，震源深度10公里。")};
    }
    if (kind == QLatin1String("weather")) {
        return {EventRecord(QJsonObject{
                    {QStringLiteral("type"), QStringLiteral("weather")},
                    {QStringLiteral("source_type"), QStringLiteral("weatheralarm")},
                    {QStringLiteral("organization"), QStringLiteral("气象预警")},
                    {QStringLiteral("place_name"), QStringLiteral("测试市")},
                    {QStringLiteral("title"), QStringLiteral("测试市发布暴雨黄色预警信号")}}),
                QStringLiteral("【气象预警】测试市发布暴雨黄色预警信号。")};
    }
    if (kind == QLatin1String("tsunami")) {
        return {EventRecord(QJsonObject{
                    {QStringLiteral("type"), QStringLiteral("report")},
                    {QStringLiteral("source_type"), QStringLiteral("tsunami")},
                    {QStringLiteral("organization"), QStringLiteral("自然资源部海啸预警中心")},
                    {QStringLiteral("place_name"), QStringLiteral("测试海域")},
                    {QStringLiteral("is_tsunami"), true}}),
                QStringLiteral("【自然资源部海啸预警中心】测试海域发生地震，发布海啸警报。")};
    }
    return {EventRecord(), QString()};
}

// Builds the request decide would build but bypasses every filter: mode, switches, age, repetition
// and suppression. An unclassified warning counts as felt. Weather and tsunami text comes from
// format_message, through a processor whose getter returns this config, with the sample caption as
// fallback. A script that is blank after sanitizing yields nothing.
std::optional<SpeechRequest> tts_test_request(const ConfigPtr& config, const QString& kind_value) {
    if (!config) {
        return std::nullopt;
    }
    const QString kind = kind_value.trimmed().toLower();
    const auto [record, caption] = tts_sample(kind);
    if (record.empty()) {
        return std::nullopt;
    }
    const AlertConfig& s = config->alert_config;
    const QString label = QStringLiteral("TtsTest-") + kind;
    std::optional<SpeechRequest> out;
    if (kind == QLatin1String("warning")) {
        const QString tier = classify_eew_audio_tier(record, s).value_or(QStringLiteral("felt"));
        out = request_for(
            *config, build_warning_tts_script(record),
            tier == QLatin1String("critical") ? s.critical_tts_repeat : s.felt_tts_repeat, label);
    } else if (kind == QLatin1String("report")) {
        out = request_for(*config, build_report_tts_script(record), s.report_tts_repeat, label);
    } else {
        const MessageProcessor processor(nullptr, [config] { return config; });
        QString text = processor.format_message(record, true).value_or(QString());
        if (text.trimmed().isEmpty()) {
            text = caption;
        }
        out = request_for(
            *config, sanitize_display_text(text, *config),
            kind == QLatin1String("weather") ? s.weather_tts_repeat : s.tsunami_tts_repeat, label);
    }
    if (out && out->script.trimmed().isEmpty()) {
        return std::nullopt;
    }
    return out;
}

// False for an unknown kind, an empty script or a refused enqueue; exceptions are logged with the
// kind and return false.
bool test_tts_from_latest(const ConfigPtr& config, const QString& kind) {
    try {
        std::optional<SpeechRequest> r = tts_test_request(config, kind);
        if (!r) {
            return false;
        }
        return SpeechService::instance().enqueue(std::move(*r));
    } catch (const std::exception& e) {
        get_logger().debug(
            QStringLiteral("TTS 测试失败 (%1): %2").arg(kind, QString::fromUtf8(e.what())));
        return false;
    }
}

// Reads the warning sample; the three functions below do the same for report, weather and tsunami.
bool test_tts_alert(const ConfigPtr& config) {
    return test_tts_from_latest(config, QStringLiteral("warning"));
}
bool test_tts_report(const ConfigPtr& config) {
    return test_tts_from_latest(config, QStringLiteral("report"));
}
bool test_tts_weather(const ConfigPtr& config) {
    return test_tts_from_latest(config, QStringLiteral("weather"));
}
bool test_tts_tsunami(const ConfigPtr& config) {
    return test_tts_from_latest(config, QStringLiteral("tsunami"));
}

}  // namespace lumaris
