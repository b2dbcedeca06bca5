/*
 * Plays queued alert sounds one at a time on a thread of its own. enqueue may run on any thread:
 * it appends the job under mutex_ and posts start_next to the sound thread, which takes the next
 * job, bumps serial_ and hands the job to play_job. play_job picks the file and tries the system
 * player first. Otherwise it uses a QSoundEffect for small WAV files and a QMediaPlayer for
 * everything else. Every path ends in done or fail, which clear the current objects and post
 * start_next again. Callbacks capture serial_ and do nothing once it has moved on. busy_ is
 * touched only on the sound thread; active_ mirrors it under mutex_ for waiters.
 */
#include "alerts/sound_player.h"

#include "alerts/wav_header.h"
#include "base/logger.h"
#include "platform/system_sound.h"

#include <QAudioOutput>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QSoundEffect>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

constexpr int kMaxCachedEffects = 6;
// Until the media player knows the length of a file, it gets this long to start.
constexpr int kMediaLoadLimitMs = 10'000;

// Covers the whole playback plus slack, kept within 1..120 s. For example, 2.5 s played 3 times
// gives 7500 + 3000 = 10500 ms, while 50 s played 3 times gives 153000 ms, cut to 120000. A repeat
// below 1 counts as 1.
int bounded_wait_ms(double seconds, int repeat) {
    const double ms = seconds * 1000.0 * std::max(1, repeat) + SoundPlayer::kWaitSlackMs;
    return static_cast<int>(std::clamp(ms, 1000.0, static_cast<double>(SoundPlayer::kMaxWaitMs)));
}

QString suffix_of(const QString& path) {
    return QFileInfo(path).suffix().toLower();
}

}  // namespace

bool is_playable_regular_file(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    // stat follows symbolic links, so a link to a regular file passes. Directories, pipes, devices
    // and paths that stat cannot read fail.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && QFileInfo(path).isReadable();
}

namespace {
// Set only by instance(), so existing() stays null in a process that never asked for the player.
std::atomic<SoundPlayer*> g_player{nullptr};
}  // namespace

SoundPlayer& SoundPlayer::instance() {
    // Never destroyed: the thread may still be ending when the process exits.
    static SoundPlayer* player = [] {
        auto* p = new SoundPlayer();
        g_player.store(p);
        return p;
    }();
    return *player;
}

SoundPlayer* SoundPlayer::existing() {
    return g_player.load();
}

// The timers are children of this object, so moveToThread carries them to the sound thread as
// well; the thread is started only after the object lives on it.
SoundPlayer::SoundPlayer() {
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("AudioAlert"));
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    load_timer_ = new QTimer(this);
    load_timer_->setSingleShot(true);
    moveToThread(thread_);
    thread_->start();
}

bool SoundPlayer::enqueue(SoundJob job) {
    // Refused once shutdown has begun. A start_next posted while a job plays returns at once; the
    // waiting job is picked up when done or fail posts start_next again.
    if (stopping_.load()) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // At most kMaxPending jobs wait; the 33rd is logged and dropped, and the call returns
        // false.
        if (static_cast<int>(queue_.size()) >= kMaxPending) {
            get_logger().warning(QStringLiteral("告警音排队已满（%1 个），丢弃: %2")
                                     .arg(kMaxPending)
                                     .arg(job.label));
            return false;
        }
        queue_.push_back(std::move(job));
    }
    QMetaObject::invokeMethod(this, &SoundPlayer::start_next, Qt::QueuedConnection);
    return true;
}

void SoundPlayer::shutdown(int wait_ms) {
    // exchange lets only the first call do the work; any later call returns at once.
    if (stopping_.exchange(true)) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    platform::system_sound().stop();
    // The cleanup runs on the sound thread, which owns these objects. The cached effects are
    // deleted directly, and then the thread's event loop is told to quit.
    QMetaObject::invokeMethod(
        this,
        [this] {
            clear_current();
            for (QSoundEffect* e : std::as_const(effects_)) {
                e->disconnect(this);
                e->stop();
                delete e;
            }
            effects_.clear();
            thread()->quit();
        },
        Qt::QueuedConnection);
    // On time-out only a debug line is written; active_ is cleared anyway, so callers of
    // wait_until_idle are released.
    if (!thread_->wait(QDeadlineTimer(wait_ms))) {
        get_logger().debug(QStringLiteral("告警音线程未在 %1 ms 内结束（可忽略）").arg(wait_ms));
    }
    std::lock_guard lock(mutex_);
    active_ = false;
    idle_cv_.notify_all();
}

bool SoundPlayer::wait_until_idle(int timeout_ms) {
    std::unique_lock lock(mutex_);
    // Idle means nothing playing and nothing queued; returns false when timeout_ms passes first.
    return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return !active_ && queue_.empty(); });
}

void SoundPlayer::start_next() {
    // start_next may be posted several times, so busy_ keeps a second job from starting over the
    // current one.
    if (busy_ || stopping_.load()) {
        return;
    }
    SoundJob job;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            active_ = false;
            idle_cv_.notify_all();
            return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        active_ = true;
    }
    busy_ = true;
    // The new serial makes handlers captured for the previous job ignore any of its signals that
    // still arrive.
    ++serial_;
    job_ = std::move(job);
    play_job(job_);
}

void SoundPlayer::play_job(const SoundJob& job) {
    QString path;
    if (!job.custom_path.isEmpty()) {
        if (is_playable_regular_file(job.custom_path)) {
            const qint64 size = QFileInfo(job.custom_path).size();
            // For example, an 80 MB custom file is logged as 80 MB, and the built-in file plays
            // instead.
            if (size > kMaxFileBytes) {
                get_logger().warning(QStringLiteral("自定义提示音文件过大（%1 MB），改用内置: %2")
                                         .arg(size / (1024 * 1024))
                                         .arg(job.custom_path));
            } else {
                path = job.custom_path;
            }
        } else {
            get_logger().warning(QStringLiteral("自定义提示音不是可读的普通文件，改用内置: %1")
                                     .arg(job.custom_path));
        }
    }
    if (path.isEmpty()) {
        if (!is_playable_regular_file(job.builtin_path)) {
            get_logger().warning(QStringLiteral("%1: 内置提示音文件缺失: %2")
                                     .arg(job.failure_log, job.builtin_path));
            // A missing built-in file ends the job through done, without the fallback beep that
            // fail gives.
            done();
            return;
        }
        path = job.builtin_path;
    }
    job_path_ = path;
    // For example, a repeat of 0 plays once and a repeat of 25 plays ten times.
    const int repeat = std::clamp(job.repeat, 1, 10);
    // A retry after a lost sound server is not counted as another playback.
    if (!job.retried) {
        started_.fetch_add(1);
    }
    get_logger().debug(
        QStringLiteral("开始播放提示音: %1, file=%2, repeat=%3").arg(job.label, path).arg(repeat));

    const QString suffix = suffix_of(path);
    // The system's own player first, where there is one.
    QString error;
    platform::SystemSound::Result sys = platform::SystemSound::Result::NotAvailable;
    if (suffix == QLatin1String("wav")) {
        sys = platform::system_sound().play_wav(path, repeat, &error);
    } else if (suffix == QLatin1String("mp3")) {
        sys = platform::system_sound().play_mp3(path, repeat, &error);
    }
    // The system player handles repeats itself, so Played ends the job at once. After Failed, or
    // for any suffix the system player does not take, the Qt players are used.
    if (sys == platform::SystemSound::Result::Played) {
        done();
        return;
    }
    if (sys == platform::SystemSound::Result::Failed) {
        get_logger().debug(QStringLiteral("%1: %2").arg(job.failure_log, error));
    }

    if (suffix == QLatin1String("wav")) {
        const std::optional<WavInfo> info = read_wav_header(path, &error);
        if (!info) {
            fail(QStringLiteral("无法读取 WAV 文件 %1: %2").arg(path, error));
            return;
        }
        // When the whole file up to the end of its sample data fits in kMaxEffectBytes, it is
        // loaded as an effect; larger files are streamed. Both paths use the length from the
        // header.
        if (info->data_offset + info->data_bytes <= kMaxEffectBytes) {
            play_effect(path, info->seconds());
        } else {
            play_media(path, info->seconds());
        }
        return;
    }
    // For other formats the length is unknown here, so play_media runs on the load limit until
    // durationChanged supplies it.
    play_media(path, 0.0);
}

QSoundEffect* SoundPlayer::effect_for(const QString& path) {
    const QFileInfo fi(path);
    // The key includes size and modification time, so a file replaced at the same path gets a
    // fresh entry instead of stale samples.
    const QString key = path + QLatin1Char('|') + QString::number(fi.size()) + QLatin1Char('|') +
                        QString::number(fi.lastModified().toMSecsSinceEpoch());
    if (QSoundEffect* e = effects_.value(key)) {
        return e;
    }
    // At six entries, one entry is removed before the new one is added.
    if (effects_.size() >= kMaxCachedEffects) {
        // Keep a handful of decoded sounds; drop the oldest.
        auto it = effects_.begin();
        it.value()->disconnect(this);
        delete it.value();
        effects_.erase(it);
    }
    auto* e = new QSoundEffect(this);
    e->setSource(QUrl::fromLocalFile(path));
    effects_.insert(key, e);
    return e;
}

void SoundPlayer::play_effect(const QString& path, double seconds) {
    // A played effect is never played again (Qt 6.4 sometimes leaves a replayed one
    // silent); the kept one only holds the decoded samples, so a fresh one loads at once.
    effect_for(path);
    effect_ = new QSoundEffect(this);
    effect_->setSource(QUrl::fromLocalFile(path));
    const int repeat = std::clamp(job_.repeat, 1, 10);
    const quint64 serial = serial_;
    // begin runs either at once or later from statusChanged; the captured serial makes a late call
    // for an abandoned job do nothing.
    auto begin = [this, serial, seconds, repeat] {
        if (serial != serial_ || effect_ == nullptr) {
            return;
        }
        load_timer_->stop();
        effect_->setLoopCount(repeat);
        connect(effect_, &QSoundEffect::playingChanged, this, [this, serial] {
            if (serial != serial_ || effect_ == nullptr || effect_->isPlaying()) {
                return;
            }
            const qint64 elapsed = effect_clock_.elapsed();
            // An end far too early means the server dropped the stream. For example, 2 s played 3
            // times expects 6000 ms: an end after 1000 ms (under 1500) calls server_lost, while an
            // end at 5200 ms waits the remaining 800 ms before done.
            if (elapsed < effect_expected_ms_ / 4) {
                server_lost(QStringLiteral("播放 %1 ms 即结束（应约 %2 ms）")
                                .arg(elapsed)
                                .arg(effect_expected_ms_));
                return;
            }
            // Qt reports the end once the last samples are handed to the sound server; they
            // are heard later. The next sound starts after them, never over them.
            const qint64 still_playing = effect_expected_ms_ - elapsed;
            if (still_playing > 0) {
                QTimer::singleShot(still_playing, this, [this, serial] {
                    if (serial == serial_) {
                        done();
                    }
                });
            } else {
                done();
            }
        });
        // Armed only once playback starts; loading time is bounded separately by load_timer_.
        arm_deadline(bounded_wait_ms(seconds, repeat), QStringLiteral("播放"));
        effect_expected_ms_ = static_cast<qint64>(seconds * 1000.0 * repeat);
        effect_clock_.start();
        effect_->play();
    };
    if (effect_->status() == QSoundEffect::Ready) {
        begin();
        return;
    }
    if (effect_->status() == QSoundEffect::Error) {
        server_lost(QStringLiteral("无法加载 %1").arg(path));
        return;
    }
    connect(effect_, &QSoundEffect::statusChanged, this, [this, serial, path, begin] {
        if (serial != serial_ || effect_ == nullptr) {
            return;
        }
        if (effect_->status() == QSoundEffect::Ready) {
            // The effect's connections to this object must be removed before begin runs, because
            // removing them afterwards would also drop the playingChanged handler that begin adds.
            effect_->disconnect(this);
            begin();
        } else if (effect_->status() == QSoundEffect::Error) {
            server_lost(QStringLiteral("无法加载 %1").arg(path));
        }
    });
    // Drops the previous job's timeout handler, so only this job's handler fires. A load that
    // outlasts kLoadLimitMs goes to fail, not to a retry.
    load_timer_->disconnect(this);
    connect(load_timer_, &QTimer::timeout, this, [this, serial, path] {
        if (serial == serial_) {
            fail(QStringLiteral("加载超过 %1 ms: %2").arg(kLoadLimitMs).arg(path));
        }
    });
    load_timer_->start(kLoadLimitMs);
}

void SoundPlayer::play_media(const QString& path, double seconds) {
    player_ = new QMediaPlayer(this);
    // The output is a child of the player, so it is deleted along with the player.
    auto* output = new QAudioOutput(player_);
    player_->setAudioOutput(output);
    media_remaining_ = std::clamp(job_.repeat, 1, 10);
    media_seconds_ = seconds;
    const quint64 serial = serial_;
    connect(player_, &QMediaPlayer::errorOccurred, this,
            [this, serial](QMediaPlayer::Error, const QString& text) {
                if (serial == serial_) {
                    fail(QStringLiteral("媒体播放器错误: %1").arg(text));
                }
            });
    // Applies only when no length was known at the start: the decoded length replaces the load
    // limit with a deadline based on the plays still left.
    connect(player_, &QMediaPlayer::durationChanged, this, [this, serial](qint64 ms) {
        if (serial == serial_ && ms > 0 && media_seconds_ <= 0.0) {
            media_seconds_ = static_cast<double>(ms) / 1000.0;
            arm_deadline(bounded_wait_ms(media_seconds_, media_remaining_), QStringLiteral("播放"));
        }
    });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this,
            [this, serial](QMediaPlayer::MediaStatus status) {
                if (serial != serial_ || player_ == nullptr) {
                    return;
                }
                if (status == QMediaPlayer::InvalidMedia) {
                    fail(QStringLiteral("无法解码 %1").arg(job_path_));
                } else if (status == QMediaPlayer::EndOfMedia) {
                    // media_remaining_ counts the plays left. With repeat 3, the first two ends
                    // rewind and play again, and the third calls done.
                    if (--media_remaining_ > 0) {
                        player_->setPosition(0);
                        player_->play();
                    } else {
                        done();
                    }
                }
            });
    // With a known length the deadline is bounded by it; otherwise kMediaLoadLimitMs applies until
    // durationChanged replaces it.
    arm_deadline(seconds > 0 ? bounded_wait_ms(seconds, media_remaining_) : kMediaLoadLimitMs,
                 QStringLiteral("播放"));
    player_->setSource(QUrl::fromLocalFile(path));
    player_->play();
}

void SoundPlayer::arm_deadline(int ms, const QString& what) {
    // Only one deadline is active at a time: earlier handlers are removed, and start restarts the
    // single-shot timer.
    deadline_->disconnect(this);
    const quint64 serial = serial_;
    connect(deadline_, &QTimer::timeout, this, [this, serial, ms, what] {
        if (serial != serial_) {
            return;
        }
        get_logger().warning(QStringLiteral("%1: 等待%2结束超过 %3 秒，已停止: %4")
                                 .arg(job_.failure_log, what)
                                 .arg(ms / 1000.0, 0, 'f', 1)
                                 .arg(job_path_));
        // An effect that never ends may hold a broken stream: the next sound gets new ones.
        drop_effects();
        done();
    });
    deadline_->start(ms);
}

// Same ending as done, except that it sounds the system beep after clearing the playback, so the
// alert is not silent.
void SoundPlayer::fail(const QString& why) {
    get_logger().debug(QStringLiteral("%1: %2").arg(job_.failure_log, why));
    clear_current();
    // Last resort: Qt 6 has no simple file playback, so the system beep.
    platform::system_sound().beep();
    get_logger().debug(QStringLiteral("%1: 已改用系统提示音").arg(job_.label));
    busy_ = false;
    QMetaObject::invokeMethod(this, &SoundPlayer::start_next, Qt::QueuedConnection);
}

// Empties the cache. Each effect is first disconnected from this object, so its later signals
// reach no handler, and the event loop frees it afterwards.
void SoundPlayer::drop_effects() {
    for (QSoundEffect* e : std::as_const(effects_)) {
        e->disconnect(this);
        e->stop();
        e->deleteLater();
    }
    effects_.clear();
}

void SoundPlayer::server_lost(const QString& why) {
    // Only one retry per job: a second loss goes to fail and its beep.
    if (job_.retried) {
        fail(why);
        return;
    }
    get_logger().warning(QStringLiteral("%1: %2；声音服务可能已断开，%3 秒后重试一次")
                             .arg(job_.failure_log, why)
                             .arg(kRetryDelayMs / 1000.0, 0, 'f', 1));
    clear_current();
    drop_effects();  // their streams belong to the lost connection
    // busy_ stays true through the delay, so queued jobs wait behind the retry instead of starting
    // in its place.
    SoundJob again = job_;
    again.retried = true;
    const quint64 serial = serial_;
    QTimer::singleShot(kRetryDelayMs, this, [this, serial, again] {
        // The serial was taken after clear_current, so only a later clear_current, such as the one
        // in shutdown's cleanup, cancels the retry.
        if (serial != serial_ || stopping_.load()) {
            return;
        }
        ++serial_;
        job_ = again;
        play_job(job_);
    });
}

void SoundPlayer::done() {
    clear_current();
    get_logger().debug(QStringLiteral("提示音播放结束: %1").arg(job_.label));
    busy_ = false;
    // start_next is posted rather than called, so it runs after the signal handler that ended this
    // job has returned.
    QMetaObject::invokeMethod(this, &SoundPlayer::start_next, Qt::QueuedConnection);
}

// Shared by done, fail, server_lost and shutdown. The objects go through deleteLater because this
// runs from inside their own signal handlers, as when playingChanged leads to done.
void SoundPlayer::clear_current() {
    ++serial_;  // late signals of the finished job are ignored
    deadline_->stop();
    load_timer_->stop();
    if (effect_ != nullptr) {
        effect_->disconnect(this);
        effect_->stop();
        effect_->deleteLater();
        effect_ = nullptr;
    }
    if (player_ != nullptr) {
        player_->disconnect(this);
        player_->stop();
        player_->deleteLater();
        player_ = nullptr;
    }
}

}  // namespace lumaris
