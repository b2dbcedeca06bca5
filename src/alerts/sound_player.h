#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

class QMediaPlayer;
class QSoundEffect;
class QThread;
class QTimer;

namespace lumaris {

// One sound to play: the user's file when it is a readable regular file, else the
// built-in one; `repeat` times in a row.
struct SoundJob {
    QString label;         // tier or sound name, for the log
    QString custom_path;   // trimmed setting; may be empty
    QString builtin_path;  // the shipped file
    int repeat = 1;
    QString failure_log;   // prefix of the failure line, e.g. "播放告警音失败"
    bool retried = false;  // played again once after the sound server was lost
};

// Plays alert sounds on a thread of its own, one at a time, in the order they were
// requested. Every wait is bounded by the sound's own length, so a sound server that never
// reports the end (or is missing) delays later sounds by seconds, not minutes.
class SoundPlayer : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxPending = 32;
    static constexpr int kLoadLimitMs = 1000;
    static constexpr int kMaxWaitMs = 120'000;
    static constexpr int kWaitSlackMs = 3000;
    // Larger WAV files are streamed by the media player instead of loaded whole.
    static constexpr qint64 kMaxEffectBytes = 4 * 1024 * 1024;
    // A custom file beyond this is no alert sound (it would hold every later alert for the
    // longest wait): the built-in file plays instead.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
    // A sound that ends far too early went to a sound server that is gone; Qt connects
    // again about 3 s later, so the sound is played once more after this delay.
    static constexpr int kRetryDelayMs = 3500;

    static SoundPlayer& instance();
    // The instance when something has used it, else null (nothing to stop).
    static SoundPlayer* existing();

    // Any thread; returns at once. False when the queue is full (the job is dropped).
    bool enqueue(SoundJob job);
    // Stops what plays, drops what waits and ends the thread, waiting at most `wait_ms`.
    void shutdown(int wait_ms);
    // For tests and tools: waits until nothing plays or waits; false on time-out.
    bool wait_until_idle(int timeout_ms);

    // Playbacks started since the start of the process (tests, inspection).
    int started_count() const { return started_.load(); }

private:
    SoundPlayer();
    void start_next();
    void play_job(const SoundJob& job);
    void play_effect(const QString& path, double seconds);
    void play_media(const QString& path, double seconds);
    void arm_deadline(int ms, const QString& what);
    void fail(const QString& why);
    void server_lost(const QString& why);
    void drop_effects();
    void done();
    void clear_current();
    QSoundEffect* effect_for(const QString& path);

    QThread* thread_ = nullptr;
    QTimer* deadline_ = nullptr;
    QTimer* load_timer_ = nullptr;
    QHash<QString, QSoundEffect*> effects_;  // path -> loaded effect (built-ins, recent)
    QSoundEffect* effect_ = nullptr;         // playing now
    QMediaPlayer* player_ = nullptr;         // playing now
    QElapsedTimer effect_clock_;
    qint64 effect_expected_ms_ = 0;
    int media_remaining_ = 0;
    double media_seconds_ = 0.0;
    SoundJob job_;
    QString job_path_;
    bool busy_ = false;
    quint64 serial_ = 0;

    std::mutex mutex_;
    std::condition_variable idle_cv_;
    std::deque<SoundJob> queue_;
    bool active_ = false;  // a job is playing (mirrors busy_ for other threads)
    std::atomic<bool> stopping_{false};
    std::atomic<int> started_{0};
};

// A readable regular file (not a directory, pipe or device), following links.
bool is_playable_regular_file(const QString& path);

}  // namespace lumaris
