#pragma once

#include "alerts/alert_sounds.h"
#include "config/config_data.h"
#include "pipeline/duplicate_suppression.h"
#include "record/event_record.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QThread;

namespace lumaris {

inline constexpr double WARNING_TTS_MAX_AGE_SECONDS = 300.0;
inline constexpr double REPORT_TTS_MAX_AGE_SECONDS = 600.0;

// One utterance: the script, read `repeat` times with the voice settings of its request.
struct SpeechRequest {
    QString script;
    int repeat = 1;
    int rate = 150;    // the setting, 80..300
    int volume = 100;  // percent
    QString voice;     // the setting; empty: the engine's Chinese default
    QString label;     // for failure lines: "TtsAlert" or "TtsTest-{kind}"
};

// Which records are read aloud, decided when each arrives: start-up snapshots and stale
// records are not read, weather and tsunami bulletins follow the repetition rule, a report
// is read once per event, a warning once per earthquake across sources. The clock gives
// seconds since the epoch (tests inject one).
class SpeechDecider {
public:
    static constexpr int kMaxEvents = 500;
    static constexpr int kMaxReports = 300;

    SpeechDecider(WarningFeedbackSuppressor& suppressor, std::function<double()> clock = {});

    std::optional<SpeechRequest> decide(const ConfigData& config, const QString& message_type,
                                        const EventRecord& record, const QString& display_text);

    // Age of a record in seconds (display-zone clock minus its shock time); none when its
    // time does not parse.
    std::optional<double> age_seconds(const EventRecord& record) const;

    int remembered_events() const;
    int remembered_reports() const;

private:
    struct EventEntry {
        double time = 0.0;
        double magnitude = 0.0;
        QString kind;
        std::optional<int> update_count;
        bool final = false;
    };
    double now() const;
    bool repetition_allows(const EventRecord& record, const QString& kind, const QString& policy,
                           int cooldown);
    void remember_event_locked(const QString& key, const EventEntry& entry);
    bool report_seen_locked(const EventRecord& record) const;
    void remember_report_locked(const EventRecord& record);
    std::optional<SpeechRequest> decide_caption(const ConfigData& config, const EventRecord& record,
                                                const QString& display_text, const QString& kind);

    WarningFeedbackSuppressor& suppressor_;
    std::function<double()> clock_;
    mutable std::mutex mutex_;
    QHash<QString, EventEntry> events_;
    std::deque<QJsonObject> reports_;  // oldest first
};

class SpeechWorker;

// Speaks requests on a thread of its own with one engine, made there on first need (its
// constructor blocks for seconds) and reused. One utterance at a time, in arrival order;
// each wait is bounded by the script's length at its rate. The speech service's client
// calls can block for good when the service hangs (its audio output stuck): a watchdog then
// gives up that thread and engine and starts afresh, so later requests are not held.
class SpeechService {
public:
    static constexpr int kMaxPending = 32;
    static constexpr int kMaxWaitMs = 120'000;
    // Making the engine lists every voice of the speech service: seconds, more when its
    // audio output is missing.
    static constexpr int kEngineLimitMs = 60'000;
    // Beyond its own bound, a step counts as hung after this much more.
    static constexpr int kHangGraceMs = 5000;
    // Engines given up before speech is switched off for the rest of the run.
    static constexpr int kMaxAbandoned = 3;

    static SpeechService& instance();
    // The instance when something has used it, else null (nothing to stop).
    static SpeechService* existing();

    bool enqueue(SpeechRequest request);  // any thread, returns at once
    // Makes the engine now (in the background) so the first utterance does not wait for it.
    void warm_up();
    // Voices known so far (empty until the engine has been made); waits up to `wait_ms` for
    // the engine when it is not ready (0: never waits). Starts making it when needed.
    QStringList voices(int wait_ms);
    void shutdown(int wait_ms);
    bool wait_until_idle(int timeout_ms);
    int spoken_count() const { return spoken_.load(); }
    int abandoned_count() const;
    // Name of the voice of the last utterance (inspection and tests).
    QString voice_in_use() const;

    // Upper bound for one reading of `script` at `rate` (milliseconds).
    static int speaking_limit_ms(const QString& script, int rate);

private:
    friend class SpeechWorker;
    SpeechService();
    void start_worker_locked();
    void watch();
    // Called by the worker.
    std::optional<SpeechRequest> take_next(SpeechWorker* worker);
    void arm(SpeechWorker* worker, int limit_ms);
    void finished(SpeechWorker* worker, bool spoken, const QString& voice);
    void publish_voices(const QStringList& names);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<SpeechRequest> queue_;
    SpeechWorker* worker_ = nullptr;
    QThread* worker_thread_ = nullptr;
    qint64 hung_at_ms_ = 0;  // monotonic; 0: the worker is not in a step
    bool worker_busy_ = false;
    int abandoned_ = 0;
    bool disabled_ = false;
    QStringList voice_names_;
    QString voice_in_use_;
    bool voices_ready_ = false;
    bool stopping_ = false;
    std::thread watchdog_;
    std::atomic<int> spoken_{0};
};

SpeechDecider& speech_decider();

// Reads a record aloud in `tts` mode (warnings, reports, weather); returns at once.
void trigger_alert_feedback(const ConfigPtr& config,
                            const QString& message_type = QStringLiteral("warning"),
                            const EventRecord* record = nullptr,
                            const QString& display_text = QString());
// Installed voice names (empty on failure or while the engine is being made).
QStringList list_tts_voices(int wait_ms = 0);
bool has_chinese_tts_voice(int wait_ms = 0);
// Reads a built-in sample of `kind` ("warning", "report", "weather", "tsunami") whatever
// the mode. False for another kind or an empty script.
bool test_tts_from_latest(const ConfigPtr& config, const QString& kind);
bool test_tts_alert(const ConfigPtr& config);
bool test_tts_report(const ConfigPtr& config);
bool test_tts_weather(const ConfigPtr& config);
bool test_tts_tsunami(const ConfigPtr& config);
// The built-in sample record and caption of a kind (empty record for an unknown kind).
std::pair<EventRecord, QString> tts_sample(const QString& kind);
// The script a test of `kind` reads, and its repeat count.
std::optional<SpeechRequest> tts_test_request(const ConfigPtr& config, const QString& kind);

}  // namespace lumaris
