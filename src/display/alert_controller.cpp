/*
 * Drives a two-phase earthquake warning on a scrolling caption. trigger picks a level (none, alert
 * or flash) from an event record's magnitude and the value of effective_epi_for_alert. The hint
 * phase then shows the live text followed by a boxed safety hint, flashes the lead badge and
 * starts a single-shot timer. When that timer fires or the caption reports a finished scroll, the
 * final phase shows only the warning text and the controller returns to idle. The current event
 * id, level and texts persist between these steps until reset_to_idle clears them. Calls from
 * other threads are queued onto the controller's own thread: trigger waits a bounded time for the
 * result, while cancel returns at once.
 */
#include "display/alert_controller.h"

#include "base/logger.h"
#include "config/config_data.h"
#include "display/scrolling_text_logic.h"
#include "pipeline/message_processor.h"
#include "record/event_record.h"
#include "seismology/geo_filters.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace lumaris {

namespace {

const QString kNone = QStringLiteral("none");
const QString kAlert = QStringLiteral("alert");
const QString kFlash = QStringLiteral("flash");
const QString kRed = QStringLiteral("#FF0000");
const QString kWhite = QStringLiteral("#FFFFFF");

// Characters after which no "。" is added before the hint.
bool ends_sentence(QChar c) {
    // The set holds closing punctuation, both full-width and ASCII, so a live text ending in a
    // quote, bracket or ellipsis gets no extra full stop.
    static const QString enders =
        QStringLiteral("\u3002\uFF01\uFF1F.!?\u2026\u300D\uFF09)'\"\u3011\uFF3D");
    return enders.contains(c);
}

QString clean_live_text(QString text) {
    // Newlines become spaces and carriage returns are dropped so the caption stays on a single
    // line, and the result is trimmed; the blank checks elsewhere rely on this.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.remove(QLatin1Char('\r'));
    return text.trimmed();
}

// Numbers in log lines read like the other components' (5.0, 4.5).
QString number_text(double v) {
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    // Shortest formatting gives "5" for 5.0, which becomes "5.0"; "4.5" already has a dot and is
    // unchanged, exponent forms like "1e+20" are left alone, and NaN or infinity never get ".0".
    if (std::isfinite(v) && !s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e'))) {
        s += QStringLiteral(".0");
    }
    return s;
}

QString what_of(const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
}

}  // namespace

// Any level other than the two known ones yields an empty hint, which callers treat as "no hint".
QString alert_hint_text(const QString& level) {
    if (level == kFlash) {
        return QStringLiteral("现正发生强有感地震，请保持冷静，注意保护头部并远离掉落物。");
    }
    if (level == kAlert) {
        return QStringLiteral("现正发生有感地震。请注意安全");
    }
    return {};
}

QString hint_level_for_record(const EventRecord& record) {
    // The source type is trimmed and lower-cased before the lookup, so sources in the exclude set
    // never get a hint, whatever their value.
    if (SOURCE_TW_JP_ALERT_EXCLUDE().contains(record.source_type().trimmed().toLower())) {
        return {};
    }
    const std::optional<double> epi = effective_epi_for_alert(record);
    // A missing value, zero, a negative value or NaN gives no level, because NaN fails the > 0
    // test.
    if (!epi || !(*epi > 0.0)) {
        return {};
    }
    // Worked example: 6.0 or 6.2 gives flash, 5.9 gives alert, and 0.5 still gives alert.
    return *epi >= 6.0 ? kFlash : kAlert;
}

// Returns the full caption text together with coloured segments that cover it in order; an empty
// composition means there is nothing to show.
HintComposition compose_hint_text(const QString& live_text, const QString& hint,
                                  const QString& live_color, const QString& hint_color) {
    const QString live = clean_live_text(live_text);
    const QString h = hint.trimmed();
    if (h.isEmpty()) {
        if (live.isEmpty()) {
            return {};
        }
        return {live, {{live, live_color}}};
    }
    // The hint is framed by full-width vertical bars so it stands apart from the live text.
    const QString bar = QStringLiteral("\uFF5C ") % h % QStringLiteral(" \uFF5C");
    if (live.isEmpty()) {
        return {bar, {{bar, hint_color}}};
    }
    QString body = live;
    // Worked example: live "A" with hint "H" gives "A。｜ H ｜", but a live text already ending in
    // "。" or "!" is joined without the extra stop. The check is safe here because live is not
    // empty.
    if (!ends_sentence(body.back())) {
        body += QStringLiteral("\u3002");
    }
    return {body + bar, {{body, live_color}, {bar, hint_color}}};
}

// The result is nullopt when alerts are disabled, when the cleaned live text is blank, or when the
// record gets no hint level; otherwise it holds only the segments. The intensity result is
// ignored.
std::optional<ColorSegments> build_warning_hint_segments(const ConfigData& config,
                                                         const EventRecord& parsed_data,
                                                         const QJsonObject* /*intensity_result*/,
                                                         const QString& live_text) {
    if (!config.alert_config.enabled) {
        return std::nullopt;
    }
    if (clean_live_text(live_text).isEmpty()) {
        return std::nullopt;
    }
    const QString hint = alert_hint_text(hint_level_for_record(parsed_data));
    if (hint.isEmpty()) {
        return std::nullopt;
    }
    const QString configured = config.message_config.warning_color.trimmed();
    const QString live_color = configured.isEmpty() ? kRed : configured;
    return compose_hint_text(live_text, hint, live_color, kWhite).segments;
}

// ---------------------------------------------------------------- controller

AlertController::AlertController(ScrollingTextLogic* scrolling_text, const ConfigData& config,
                                 QObject* parent)
    : QObject(parent), scrolling_text_(scrolling_text), config_(config) {
    // The timer is owned by this object, and its single-shot timeout ends the hint phase.
    hint_timer_ = new QTimer(this);
    hint_timer_->setSingleShot(true);
    hint_timer_->setTimerType(Qt::PreciseTimer);
    connect(hint_timer_, &QTimer::timeout, this, &AlertController::_enter_final_phase);
}

AlertController::~AlertController() = default;

void AlertController::set_caption(ScrollingTextLogic* scrolling_text) {
    scrolling_text_ = scrolling_text;
}

// The weights order the levels for preemption, so a running sequence is replaced only by a
// strictly heavier level.
int AlertController::level_weight(const QString& level) {
    if (level == kFlash) {
        return 2;
    }
    if (level == kAlert) {
        return 1;
    }
    return 0;
}

int AlertController::hint_timer_interval_ms() const {
    return hint_timer_->interval();
}

bool AlertController::hint_timer_active() const {
    return hint_timer_->isActive();
}

QString AlertController::warning_color() const {
    const QString c = config_.message_config.warning_color.trimmed();
    return c.isEmpty() ? kRed : c;
}

bool AlertController::trigger(const EventRecord& parsed_data,
                              const QJsonObject* /*intensity_result*/, const QString& text,
                              const QString& color, bool simulate) {
    const QJsonObject& record = parsed_data.object();
    // thread() is the thread the controller lives on. State and caption changes happen only there,
    // so calls from other threads are routed through a queue.
    if (QThread::currentThread() != thread()) {
        return trigger_from_other_thread(record, text, color, simulate);
    }
    return trigger_here(record, text, color, simulate);
}

bool AlertController::trigger_from_other_thread(const QJsonObject& parsed_data, const QString& text,
                                                const QString& color, bool simulate) {
    // The caller waits, but never forever: an event loop that has stopped (closing) or is
    // itself waiting on this thread must not hang it. A trigger that arrives after the
    // caller gave up does nothing, because the caller then shows the warning itself.
    struct Pending {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
        bool result = false;
    };
    // The shared state lives on the heap so the queued lambda can still use it safely after this
    // function has returned on timeout.
    auto pending = std::make_shared<Pending>();
    const bool queued = QMetaObject::invokeMethod(
        this,
        [this, pending, parsed_data, text, color, simulate]() {
            // The lambda takes the same mutex the caller holds while it sets abandoned. Either the
            // lambda finishes before the timeout, or it sees abandoned and does nothing, so a late
            // trigger never runs.
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->abandoned) {
                return;
            }
            pending->result = trigger_here(parsed_data, text, color, simulate);
            pending->done = true;
            pending->cv.notify_all();
        },
        Qt::QueuedConnection);
    // invokeMethod reports false when the call could not be queued, and in that case nothing will
    // ever signal the condition variable.
    if (!queued) {
        get_logger().warning(QStringLiteral("AlertController.trigger: 主线程排队执行失败: %1")
                                 .arg(QStringLiteral("无法投递到主线程")));
        return false;
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    // The predicate guards against spurious wakeups. If the wait times out the lock is still held,
    // so setting abandoned cannot race with the lambda.
    if (!pending->cv.wait_for(lock, std::chrono::milliseconds(kCrossThreadWaitMs),
                              [&pending] { return pending->done; })) {
        pending->abandoned = true;
        get_logger().warning(
            QStringLiteral("AlertController.trigger: 主线程排队执行失败: %1")
                .arg(QStringLiteral("等待主线程超时 (%1ms)").arg(kCrossThreadWaitMs)));
        return false;
    }
    return pending->result;
}

QString AlertController::_evaluate_level(const EventRecord& record) const {
    const QJsonValue mv = record.value(QStringLiteral("magnitude"));
    double magnitude = 0.0;
    // An absent, null or blank magnitude counts as 0.0, so such a record passes only if
    // min_magnitude is at most 0. A present value that lenient_number cannot read gives no level.
    const bool missing =
        mv.isUndefined() || mv.isNull() || (mv.isString() && mv.toString().trimmed().isEmpty());
    if (!missing) {
        const std::optional<double> m = lenient_number(mv);
        if (!m) {
            return kNone;
        }
        magnitude = *m;
    }
    if (magnitude < config_.alert_config.min_magnitude) {
        get_logger().debug(QStringLiteral("AlertController: 震级 %1 未达最低阈值，忽略")
                               .arg(number_text(magnitude)));
        return kNone;
    }
    const QString level = hint_level_for_record(record);
    return level.isEmpty() ? kNone : level;
}

bool AlertController::trigger_here(const QJsonObject& parsed_data, const QString& text,
                                   const QString& color, bool simulate) {
    try {
        // simulate skips the enabled switch so test alerts still run when alerts are turned off.
        if (!config_.alert_config.enabled && !simulate) {
            return false;
        }
        const EventRecord record(parsed_data);
        const QString level = _evaluate_level(record);
        if (level == kNone) {
            return false;
        }
        const QString event_id = record.event_id().trimmed();
        const bool running = state_ != AlertState::IDLE;
        // A repeat of the running event is ignored. An empty event id never counts as a repeat, so
        // it goes on to the level check.
        if (running && !event_id.isEmpty() && event_id == current_event_id_) {
            get_logger().debug(
                QStringLiteral("AlertController: 同事件重复触发，忽略 event_id=%1").arg(event_id));
            return false;
        }
        if (running) {
            // Worked example: while an alert is running, a flash (2 > 1) takes over; while a flash
            // is running, nothing can take over.
            if (level_weight(level) <= level_weight(current_level_)) {
                get_logger().debug(
                    QStringLiteral(
                        "AlertController: 抢占失败（新等级未超过当前），忽略 new=%1 cur=%2")
                        .arg(level, current_level_));
                return false;
            }
            get_logger().info(
                QStringLiteral(
                    "AlertController: 抢占当前序列 cur_event=%1 -> new_event=%2 level %3->%4")
                    .arg(current_event_id_, event_id, current_level_, level));
            // The taken-over sequence ends silently.
            hint_timer_->stop();
            // No sequence_finished is emitted for the replaced event; only sequence_started is
            // emitted, for the new one.
            stop_badge();
        }
        current_event_id_ = event_id;
        current_level_ = level;
        const std::optional<double> epi = effective_epi_for_alert(record);
        // nearbyint uses the current rounding mode, which is round-half-to-even by default: 6.4
        // becomes 6, 5.5 becomes 6 and 4.5 becomes 4. No value gives 0.
        current_intensity_ = epi ? static_cast<int>(std::nearbyint(*epi)) : 0;
        formatted_text_ = text;
        // A blank colour falls back to red for the final-phase text.
        formatted_color_ = color.trimmed().isEmpty() ? kRed : color;
        _enter_hint_phase(record);
        return true;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("AlertController.trigger 失败: %1").arg(what_of(e)));
        // Any failure puts the controller back to idle and stops the badge, so no half-started
        // sequence is left behind.
        dispose();
        return false;
    }
}

int AlertController::hint_interval_for(const EventRecord& record) const {
    // Worked example: 12.3 s remaining gives 12300 ms before clamping. A negative value becomes 0
    // and is then raised to kMinHintMs. An unknown remaining time uses the maximum validity for
    // the source type.
    const std::optional<double> remaining =
        warning_shock_validity_remaining_seconds(record, config_.message_config);
    double ms = 0.0;
    if (!remaining) {
        ms = warning_shock_validity_max_seconds(record.source_type(), config_.message_config) *
             1000.0;
    } else if (std::isinf(*remaining) && *remaining > 0) {
        ms = kMaxHintMs;
    } else if (std::isnan(*remaining)) {
        ms = kMinHintMs;
    } else {
        ms = std::max(0.0, *remaining) * 1000.0;
    }
    // Every branch ends up between kMinHintMs and kMaxHintMs, so the timer is never started with
    // zero or an unbounded interval.
    return static_cast<int>(
        std::clamp(ms, static_cast<double>(kMinHintMs), static_cast<double>(kMaxHintMs)));
}

void AlertController::_enter_hint_phase(const EventRecord& record) {
    state_ = AlertState::HINT;
    if (current_level_ == kAlert || current_level_ == kFlash) {
        // A configured interval of 0 or less falls back to 400 ms, and a blank flash colour falls
        // back to red.
        const int interval = config_.alert_config.flash_interval_ms > 0
                                 ? config_.alert_config.flash_interval_ms
                                 : 400;
        const QString flash = config_.alert_config.flash_color.trimmed();
        if (ScrollingTextLogic* caption = scrolling_text_.data()) {
            caption->set_lead_earthquake_badge_flashing(true, interval,
                                                        flash.isEmpty() ? kRed : flash);
        }
    }

    // The live part uses the configured warning colour, not the colour passed to trigger; that
    // colour is kept for the final phase.
    const HintComposition composed = compose_hint_text(
        formatted_text_, alert_hint_text(current_level_), warning_color(), kWhite);
    hint_text_ = composed.text;
    hint_segments_ = composed.segments;
    get_logger().info(
        QStringLiteral("AlertController: 进入提示期 event_id=%1 level=%2 intensity=%3")
            .arg(current_event_id_, current_level_)
            .arg(current_intensity_));

    try {
        ScrollingTextLogic* caption = scrolling_text_.data();
        if (caption == nullptr) {
            get_logger().debug(QStringLiteral("AlertController 更新滚动文本失败: %1")
                                   .arg(QStringLiteral("没有滚动组件")));
        } else {
            CaptionUpdate update;
            // force makes the caption show the hint at once, and the segments colour each part
            // while white is the base colour.
            update.force = true;
            update.text_color_segments = hint_segments_;
            caption->update_text(hint_text_, kWhite, update);
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("AlertController 更新滚动文本失败: %1").arg(what_of(e)));
    }

    // Armed before the signal, so a listener that cancels leaves nothing running.
    hint_timer_->start(hint_interval_for(record));
    Q_EMIT sequence_started(current_event_id_, current_level_);
}

// The caption's scroll-completion handler calls this, and a true result means the hint phase took
// the event and ended early.
bool AlertController::consume_scroll_completed_for_hint_phase() {
    if (state_ != AlertState::HINT) {
        return false;
    }
    _enter_final_phase();
    return true;
}

void AlertController::_enter_final_phase() {
    // The guard makes a late timer timeout, or a second completion after a cancel or takeover, do
    // nothing.
    if (state_ != AlertState::HINT) {
        return;
    }
    hint_timer_->stop();
    state_ = AlertState::FINAL;
    get_logger().info(
        QStringLiteral("AlertController: 切换为纯预警条文 event_id=%1").arg(current_event_id_));
    stop_badge();
    // Blank text would leave the caption with nothing to complete.
    if (!formatted_text_.trimmed().isEmpty()) {
        try {
            if (ScrollingTextLogic* caption = scrolling_text_.data()) {
                CaptionUpdate update;
                update.force = true;
                update.message_type = QStringLiteral("warning");
                // The "warning" message type marks this as the lasting warning text, which
                // replaces the hint.
                caption->update_text(formatted_text_, formatted_color_, update);
            }
        } catch (const std::exception& e) {
            get_logger().debug(
                QStringLiteral("AlertController 更新滚动文本失败: %1").arg(what_of(e)));
        }
    }
    // The id is copied first because reset_to_idle clears it before the signal is emitted.
    const QString finished = current_event_id_;
    reset_to_idle();
    Q_EMIT sequence_finished(finished);
}

void AlertController::cancel(const QString& event_id) {
    if (QThread::currentThread() != thread()) {
        // A cancel from another thread is queued and not waited for, so any result comes later
        // through sequence_finished.
        const bool queued = QMetaObject::invokeMethod(
            this, [this, event_id]() { cancel_here(event_id); }, Qt::QueuedConnection);
        if (!queued) {
            get_logger().debug(QStringLiteral("AlertController.cancel 失败: %1")
                                   .arg(QStringLiteral("无法投递到主线程")));
        }
        return;
    }
    cancel_here(event_id);
}

void AlertController::cancel_here(const QString& event_id) {
    try {
        if (state_ == AlertState::IDLE) {
            return;
        }
        const QString id = event_id.trimmed();
        // An empty id cancels whichever sequence is running, while a different, non-empty id is
        // ignored.
        if (!id.isEmpty() && id != current_event_id_) {
            return;
        }
        get_logger().info(
            QStringLiteral("AlertController: 取消序列 event_id=%1").arg(current_event_id_));
        hint_timer_->stop();
        stop_badge();
        const QString finished = current_event_id_;
        reset_to_idle();
        Q_EMIT sequence_finished(finished);
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("AlertController.cancel 失败: %1").arg(what_of(e)));
    }
}

// Unlike cancel, dispose emits no sequence_finished and also runs when the controller is already
// idle.
void AlertController::dispose() {
    hint_timer_->stop();
    try {
        // stop_badge is wrapped in try so that a caption failure still lets reset_to_idle run.
        stop_badge();
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("AlertController 更新滚动文本失败: %1").arg(what_of(e)));
    }
    reset_to_idle();
}

void AlertController::stop_badge() {
    // The caption pointer may be null or gone, and every use checks it first.
    if (ScrollingTextLogic* caption = scrolling_text_.data()) {
        caption->set_lead_earthquake_badge_flashing(false);
    }
}

void AlertController::reset_to_idle() {
    state_ = AlertState::IDLE;
    current_event_id_.clear();
    current_level_ = kNone;
    current_intensity_ = 0;
    formatted_text_.clear();
    // The colour goes back to red rather than empty, matching the fallback used in trigger_here.
    formatted_color_ = kRed;
    hint_text_.clear();
    hint_segments_.clear();
}

}  // namespace lumaris
