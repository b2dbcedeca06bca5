/*
 * Routes incoming event records to the scrolling caption. Records posted from any thread reach
 * _process_message_received on this object's thread, where they are filtered, formatted, announced
 * through the alert outputs and queued as MessageItems. Warnings also start the alert sequence.
 * process_messages drains the queue into warning_buffer_ and report_buffer_ and may switch the
 * caption at once. From then on, _on_scroll_completed picks each next item: alert hint phase, then
 * warnings until expiry, then the report rotation, then custom or loading text. Cancellations,
 * custom-text reloads and source purges edit the buffers, queue and current_ in place.
 */
#include "display/display_controller.h"

#include "alerts/alert_outputs.h"
#include "base/logger.h"
#include "config/config.h"
#include "display/alert_controller.h"
#include "display/report_images.h"
#include "display/scrolling_text_logic.h"
#include "pipeline/memory_policy.h"
#include "pipeline/source_priority.h"
#include "pipeline/time_zones.h"
#include "platform/process_info.h"
#include "seismology/geo_filters.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimer>
#include <QtConcurrent>

#include <cmath>
#include <utility>

namespace lumaris {

namespace {

// Used both when a custom-text item is created and on hot reload, whenever the configured text is
// empty.
const QString kDefaultCustomText = QStringLiteral("系统运行中，等待最新地震信息...");
// These keys are copied from the full record into every stored copy. A slimmed or reduced record
// thus keeps its source_type and event_id, which expiry checks and source purges later read back.
const QStringList kProvenanceKeys = {
    QStringLiteral("source_type"), QStringLiteral("kovra"),    QStringLiteral("whews"),
    QStringLiteral("eqsc"),        QStringLiteral("talvo"),    QStringLiteral("openquake"),
    QStringLiteral("type"),        QStringLiteral("event_id"), QStringLiteral("is_tsunami")};

// Formats a list for log lines as "['a', 'b']"; the items are inserted as they are.
QString python_list(const QStringList& items) {
    QStringList quoted;
    for (const QString& i : items) {
        quoted << QLatin1Char('\'') + i + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

bool is_http(const QString& path) {
    return path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// Moment tensors and CENC intensity reports carry a rendered picture after their text.
bool needs_report_image(const EventRecord& record) {
    // A nodal_plane_1 key counts whatever the source type. Such records are kept whole by
    // stored_record and get a picture rendered in the background.
    const QString st = record.source_type();
    return st == QLatin1String("fssn-cmt") || st == QLatin1String("cenc-ir") ||
           record.contains(QStringLiteral("nodal_plane_1"));
}

// Where a displayed message's shock time hides when neither the message nor its record has
// one: ", 2026-01-01 08:00:00" in the text.
QString shock_time_from_text(const QString& text) {
    // The pattern after the full-width comma is tried first, so a date following the comma wins
    // over an earlier date elsewhere in the text. Only then does the bare pattern take the first
    // date anywhere. Either '-' or '/' may separate the date parts.
    static const QRegularExpression after_comma(
        QStringLiteral("，(\\d{4}[-/]\\d{1,2}[-/]\\d{1,2}\\s+\\d{1,2}:\\d{1,2}:\\d{1,2})"));
    static const QRegularExpression bare(
        QStringLiteral("(\\d{4}[-/]\\d{1,2}[-/]\\d{1,2}\\s+\\d{1,2}:\\d{1,2}:\\d{1,2})"));
    QRegularExpressionMatch m = after_comma.match(text);
    if (!m.hasMatch()) {
        m = bare.match(text);
    }
    return m.hasMatch() ? m.captured(1) : QString();
}

// A function-local static: one map for the whole process, from an event key to the epoch seconds
// when its expiry was last logged at warning level.
QHash<QString, double>& expired_log_memory() {
    static QHash<QString, double> memory;
    return memory;
}

}  // namespace

// The queue and both buffers take their sizes from the message config at construction.
DisplayController::DisplayController(Config& config, QObject* parent)
    : QObject(parent),
      config_(config),
      queue_(config.message_config.message_queue_maxsize),
      warning_buffer_(config.message_config.message_buffer_max_size),
      report_buffer_(config.message_config.message_buffer_max_size),
      outputs_(&system_alert_outputs()),
      custom_text_active_(config.message_config.use_custom_text) {
    // Single-shot: each process_messages run re-arms it through schedule_tick, so ticks never
    // overlap and stop once running_ is false.
    tick_timer_ = new QTimer(this);
    tick_timer_->setSingleShot(true);
    connect(tick_timer_, &QTimer::timeout, this, &DisplayController::process_messages);
    // The lambda has this object as context, so a record emitted on another thread is delivered
    // queued on this object's thread. Only the JSON object travels; the EventRecord is rebuilt
    // here.
    connect(this, &DisplayController::message_received_signal, this,
            [this](const QString& source_name, const QJsonObject& record) {
                _process_message_received(source_name, EventRecord(record));
            });
}

DisplayController::~DisplayController() = default;

void DisplayController::set_caption(ScrollingTextLogic* caption) {
    caption_ = caption;
}

void DisplayController::set_alert_controller(AlertController* alert_controller) {
    alert_ = alert_controller;
}

void DisplayController::set_alert_outputs(AlertOutputs* outputs) {
    outputs_ = outputs;
}

void DisplayController::on_message_received(const QString& source_name, const EventRecord& record) {
    Q_EMIT message_received_signal(source_name, record.object());
}

// Reads the live config on every call. custom_text_active_, by contrast, remembers the mode as of
// the last start or hot reload, which lets _hot_reload_custom_text_mode tell an on/off change
// apart.
bool DisplayController::custom_text_mode() const {
    return config_.message_config.use_custom_text;
}

// "test" is the type trigger_alert_simulation sets, so a simulated alert counts as a warning when
// deciding whether to stop the flashing or to switch back to reports.
bool DisplayController::display_is_warning_like() const {
    const QString t = display_type_.toLower();
    return t == QLatin1String("warning") || t == QLatin1String("test");
}

MessageItemPtr DisplayController::make_custom_text_message() const {
    const MessageConfig& m = config_.message_config;
    auto item = std::make_shared<MessageItem>(
        m.custom_text.isEmpty() ? kDefaultCustomText : m.custom_text,
        m.custom_text_color.isEmpty() ? QStringLiteral("#01FF00") : m.custom_text_color);
    item->source = CUSTOM_TEXT_SOURCE;
    item->message_type = QStringLiteral("custom_text");
    return item;
}

MessageItemPtr DisplayController::find_custom_text() const {
    return report_buffer_.find_by_source(CUSTOM_TEXT_SOURCE);
}

// ---------------------------------------------------------------- start and tick

void DisplayController::start_processing() {
    // Custom text is injected only when none is buffered yet, so calling start again adds no
    // duplicate. The first tick follows 500 ms later.
    running_ = true;
    if (custom_text_mode() && !find_custom_text()) {
        report_buffer_.add(make_custom_text_message());
        get_logger().info(QStringLiteral("已注入自定义文本到 report_buffer（自定义文本模式）"));
    }
    custom_text_active_ = custom_text_mode();
    schedule_tick(500);
}

void DisplayController::stop_processing() {
    running_ = false;
    tick_timer_->stop();
}

// Doing nothing while stopped keeps a process_messages that finishes after stop_processing from
// starting the ticks again.
void DisplayController::schedule_tick(int ms) {
    if (running_) {
        tick_timer_->start(ms);
    }
}

void DisplayController::process_soon() {
    // The pending flag folds every call made before the queued run into that single run.
    if (!running_ || process_soon_pending_) {
        return;
    }
    process_soon_pending_ = true;
    // Queued behind records already posted from the connection threads, so a burst that
    // arrived together is still taken as one batch.
    QMetaObject::invokeMethod(
        this,
        [this] {
            process_soon_pending_ = false;
            if (running_) {
                process_messages();
            }
        },
        Qt::QueuedConnection);
}

// Drains the whole queue and puts the kept items back in their original order. Returns how many
// matched the predicate and were dropped.
int DisplayController::drop_queued(const std::function<bool(const MessageItem&)>& predicate) {
    std::vector<MessageItemPtr> kept;
    int dropped = 0;
    while (MessageItemPtr m = queue_.get()) {
        if (predicate(*m)) {
            ++dropped;
        } else {
            kept.push_back(m);
        }
    }
    for (const MessageItemPtr& m : kept) {
        queue_.put(m);
    }
    return dropped;
}

void DisplayController::process_messages() {
    try {
        std::vector<MessageItemPtr> batch;
        // At most five items per run. The rest wait for the next tick, 100 ms later, or for a
        // process_soon.
        while (batch.size() < 5) {
            MessageItemPtr m = queue_.get();
            if (!m) {
                break;
            }
            batch.push_back(m);
        }
        if (!batch.empty()) {
            get_logger().info(QStringLiteral("开始处理 %1 条新消息").arg(batch.size()));
            std::vector<MessageItemPtr> warnings, weather, others;
            // Bucketed by message_type. Every type other than warning and weather, reports
            // included, goes to others.
            for (const MessageItemPtr& m : batch) {
                (m->message_type == QLatin1String("warning")   ? warnings
                 : m->message_type == QLatin1String("weather") ? weather
                                                               : others)
                    .push_back(m);
            }
            if (!warnings.empty()) {
                // The loading text is interrupted like a report: a warning must not wait for a
                // placeholder to scroll out.
                const bool report_like = display_type_.isEmpty() ||
                                         display_type_.toLower() == QLatin1String("report") ||
                                         display_type_.toLower() == QLatin1String("test") ||
                                         display_type_.toLower() == QLatin1String("loading");
                // One flag per warning, true when it replaced a buffered item from the same
                // source. For example, three warnings with one flag set log updated=1 and added=2.
                const std::vector<bool> replaced =
                    warning_buffer_.batch_replace_by_source(warnings);
                const int updated =
                    static_cast<int>(std::count(replaced.begin(), replaced.end(), true));
                const int added = static_cast<int>(replaced.size()) - updated;
                if (report_like) {
                    QStringList sources;
                    for (const MessageItemPtr& w : warnings) {
                        sources << w->source;
                    }
                    get_logger().info(
                        QStringLiteral("预警入缓冲区（打断速报模式）: total=%1, updated=%2, "
                                       "added=%3, buffer_size=%4, sources=%5")
                            .arg(warnings.size())
                            .arg(updated)
                            .arg(added)
                            .arg(warning_buffer_.size())
                            .arg(python_list(sources)));
                    // The lowest get_source_priority value wins. On a tie, the earlier warning in
                    // the batch is kept.
                    MessageItemPtr best = warnings.front();
                    for (const MessageItemPtr& w : warnings) {
                        if (get_source_priority(w->source) < get_source_priority(best->source)) {
                            best = w;
                        }
                    }
                    _switch_to_warning_mode(best, true);
                    get_logger().info(QStringLiteral("[速报-打断] 收到预警立即切换: %1 | %2")
                                          .arg(best->source, best->text));
                } else {
                    for (std::size_t i = 0; i < warnings.size(); ++i) {
                        const MessageItemPtr& w = warnings[i];
                        get_logger().debug(
                            (replaced[i] ? QStringLiteral("预警数据源【%1】消息已更新: "
                                                          "event_id=%2, shock_time=%3, text=%4")
                                         : QStringLiteral("新增预警数据源【%1】消息: event_id=%2, "
                                                          "shock_time=%3, text=%4"))
                                .arg(w->source, w->event_id, w->shock_time, w->text));
                    }
                    get_logger().info(QStringLiteral("预警入缓冲区（预警模式）: total=%1, "
                                                     "updated=%2, added=%3, buffer_size=%4")
                                          .arg(warnings.size())
                                          .arg(updated)
                                          .arg(added)
                                          .arg(warning_buffer_.size()));
                    // Already in warning mode, a switch is needed only when nothing is shown, a
                    // non-warning is shown, or any warning in the batch belongs to a different
                    // event than current_.
                    bool switch_needed =
                        !current_ || current_->message_type != QLatin1String("warning");
                    for (const MessageItemPtr& w : warnings) {
                        if (current_ && !w->is_same_event(*current_)) {
                            switch_needed = true;
                        }
                    }
                    const int n = static_cast<int>(warnings.size());
                    if (switch_needed) {
                        // The buffer's first item is taken, not the batch's best, so the switch
                        // follows the buffer's own order.
                        const MessageItemPtr first = warning_buffer_.first();
                        if (!first) {
                            get_logger().warning(QStringLiteral("预警缓冲区为空，无法切换显示"));
                        } else if (caption_ && !caption_->is_scrolling()) {
                            _switch_to_warning_mode(first, false);
                            display_type_ = QStringLiteral("warning");
                            get_logger().info(
                                QStringLiteral("收到 %1 条预警消息，开始播放排序后的第一条预警")
                                    .arg(n));
                        } else {
                            // A scrolling caption is not interrupted. The new warning waits in the
                            // buffer until _on_scroll_completed picks it.
                            get_logger().info(QStringLiteral("收到 %1 "
                                                             "条预警消息，已有内容正在滚动，新预警"
                                                             "已加入缓冲区等待当前滚动结束")
                                                  .arg(n));
                        }
                    } else if (config_.message_config.show_one_alert_per_received) {
                        const MessageItemPtr first = warning_buffer_.first();
                        if (first) {
                            _switch_to_warning_mode(first, true);
                            get_logger().info(
                                QStringLiteral(
                                    "[收到预警更新报立即切换] 同事件更新报立即打断并更新: %1 | %2")
                                    .arg(first->source, first->text));
                        }
                    } else {
                        get_logger().info(QStringLiteral("收到 %1 "
                                                         "条预警更新报（同一事件），已后台替换缓冲"
                                                         "区，不打断当前正在滚动的内容")
                                              .arg(n));
                    }
                }
            }
            std::vector<MessageItemPtr> reports;
            // In custom-text mode, weather is dropped unless custom_text_return_after_warning is
            // set. Other reports are always kept.
            const bool weather_allowed =
                !custom_text_mode() || config_.message_config.custom_text_return_after_warning;
            if (weather_allowed) {
                reports = weather;
            }
            reports.insert(reports.end(), others.begin(), others.end());
            if (!reports.empty()) {
                for (const MessageItemPtr& m : reports) {
                    if (m->message_type == QLatin1String("weather")) {
                        get_logger().info(
                            QStringLiteral(
                                "处理气象预警消息: 数据源=%1, 图片路径=%2, parsed_data=%3")
                                .arg(m->source,
                                     m->image_path.isEmpty() ? QStringLiteral("None")
                                                             : m->image_path,
                                     m->parsed_data ? QStringLiteral("有") : QStringLiteral("无")));
                        if (is_http(m->image_path) && caption_) {
                            caption_->preload_image_url(m->image_path);
                        }
                        // A weather item without an image gets a background lookup, and a report
                        // that needs a picture gets one rendered. Both patch the item later
                        // through _update_message_image_path.
                        if (m->image_path.isEmpty() && m->parsed_data) {
                            _start_weather_image_lookup(m);
                        }
                    } else {
                        if (is_http(m->image_path) && caption_) {
                            caption_->preload_image_url(m->image_path);
                        }
                        if (m->image_path.isEmpty() && m->parsed_data &&
                            needs_report_image(EventRecord(*m->parsed_data))) {
                            _start_deferred_report_image(m);
                        }
                    }
                }
                // Read before the buffer changes, so it reflects the caption state this batch
                // found.
                const bool was_scrolling = caption_ && caption_->is_scrolling();
                const std::vector<bool> replaced = report_buffer_.batch_replace_by_source(reports);
                QStringList sources;
                for (std::size_t i = 0; i < reports.size(); ++i) {
                    const MessageItemPtr& m = reports[i];
                    sources << m->source;
                    if (!replaced[i]) {
                        continue;
                    }
                    get_logger().info(
                        QStringLiteral("收到数据源更新 【%1】: %2").arg(m->source, m->text));
                    // When the replaced source is the one on screen and the event is the same, the
                    // update is kept in pending_update_ and shown at the next scroll completion. A
                    // different event only replaces the buffered item.
                    if (current_ && current_->source == m->source) {
                        const MessageItemPtr buffered = report_buffer_.find_by_source(m->source);
                        if (buffered && buffered->is_same_event(*current_)) {
                            pending_update_ = buffered;
                            get_logger().debug(QStringLiteral("[%1] 同事件更新，等待轮播完成后刷新")
                                                   .arg(m->source));
                        } else {
                            get_logger().debug(
                                QStringLiteral("[%1] 不同事件，已静默更新缓冲区，不打断当前轮播")
                                    .arg(m->source));
                        }
                    }
                }
                // Only a batch without warnings schedules the switch, 100 ms later.
                // _switch_to_report_mode itself acts only when the display is warning-like.
                if (warnings.empty()) {
                    if (!was_scrolling) {
                        QTimer::singleShot(100, this, &DisplayController::_switch_to_report_mode);
                    } else {
                        get_logger().debug(
                            QStringLiteral("当前正在滚动，等待滚动完成后再切换速报消息"));
                    }
                }
                get_logger().info(QStringLiteral("已添加 %1 条消息到速报缓冲区: %2")
                                      .arg(reports.size())
                                      .arg(python_list(sources)));
                get_logger().info(
                    QStringLiteral("当前速报缓冲区大小: %1").arg(report_buffer_.size()));
            }
            get_logger().debug(QStringLiteral("处理了%1条消息").arg(batch.size()));
        }
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("处理消息时出错: %1\n%2")
                               .arg(QString::fromUtf8(e.what()), platform::current_stack_trace()));
    }
    // Outside the try block, so the next tick is armed even after an exception.
    schedule_tick(100);
}

// ---------------------------------------------------------------- intake

std::optional<QJsonObject> DisplayController::stored_record(const EventRecord& record,
                                                            const QString& type) const {
    // Decides how much of the record the MessageItem keeps. Warnings and weather keep the slimmed
    // record plus provenance keys; if slimming throws or returns nothing, they keep the full
    // record without raw_data. Records that need a picture keep everything. All others keep only
    // the provenance keys, plus tsunami display fields.
    const QJsonObject& full = record.object();
    QJsonObject provenance;
    for (const QString& key : kProvenanceKeys) {
        if (full.contains(key)) {
            provenance.insert(key, full.value(key));
        }
    }
    if (type == QLatin1String("warning") || type == QLatin1String("weather")) {
        std::optional<QJsonObject> slim;
        try {
            slim = slim_parsed_for_storage(QJsonValue(full), type);
        } catch (...) {
            slim.reset();
        }
        if (slim && !slim->isEmpty()) {
            for (auto it = provenance.begin(); it != provenance.end(); ++it) {
                slim->insert(it.key(), it.value());
            }
            return slim;
        }
        QJsonObject copy = full;
        copy.remove(QStringLiteral("raw_data"));
        return copy;
    }
    if (needs_report_image(record)) {
        // Kept whole because _start_deferred_report_image renders the picture from the stored
        // record. After rendering, that function strips the bulky keys.
        return full;
    }
    if (record.is_tsunami()) {
        provenance.insert(QStringLiteral("is_tsunami"), true);
        for (const char* key :
             {"logo_url", "tsunami_warning_level", "tsunami_level", "tsunami_level_raw"}) {
            const QJsonValue v = full.value(QLatin1String(key));
            // Undefined, null and empty-string values are skipped, so absent fields are not stored
            // as blanks.
            if (!v.isUndefined() && !v.isNull() && !(v.isString() && v.toString().isEmpty())) {
                provenance.insert(QLatin1String(key), v);
            }
        }
    }
    return provenance;
}

void DisplayController::log_expired_warning(const QString& source_name, const EventRecord& record) {
    const QString st = record.source_type();
    const QString event_id = record.event_id();
    // Keyed by source_type|event_id, or, without an id, by source|source_type|place, so repeated
    // copies of one event share a key.
    const QString key = event_id.isEmpty()
                            ? QStringLiteral("%1|%2|%3").arg(source_name, st, record.place_name())
                            : QStringLiteral("%1|%2").arg(st, event_id);
    const QString text = QStringLiteral(
                             "预警消息已过期（on_message_received 阶段），忽略: source=%1, "
                             "source_type=%2, place_name=%3, event_id=%4")
                             .arg(source_name, st, record.place_name(), event_id);
    QHash<QString, double>& memory = expired_log_memory();
    const double now = now_epoch_seconds();
    // Prune what can no longer silence anything, so the memory stays small.
    if (memory.size() > 1000) {
        for (auto it = memory.begin(); it != memory.end();) {
            it = now - it.value() >= 600 ? memory.erase(it) : std::next(it);
        }
    }
    const auto it = memory.constFind(key);
    // A key already warned within the last 600 s, or a record with suppress_tts, logs only at
    // debug. Otherwise the warning is logged and its time is stored, so one expired event warns at
    // most once per 600 s.
    if (record.suppress_tts() || (it != memory.constEnd() && now - *it < 600)) {
        get_logger().debug(text);
        return;
    }
    get_logger().warning(text);
    memory.insert(key, now);
}

void DisplayController::_process_message_received(const QString& source_name,
                                                  const EventRecord& incoming) {
    try {
        // Parse status is recorded for every record, including expired and status-only ones, which
        // stop here.
        if (incoming.ws_expired() || incoming.parse_status_only()) {
            parse_status_.mark_source_parsed(config_, source_name, incoming);
            return;
        }
        parse_status_.mark_source_parsed(config_, source_name, incoming);
        if (!should_process_data_source_message(config_, source_name, incoming)) {
            return;
        }
        EventRecord record = incoming;
        const QString type = record.type();
        if (!should_accept_message(record, &config_.message_config, type)) {
            QString place = record.place_name();
            if (place.isEmpty()) {
                place = record.text(QStringLiteral("title"));
            }
            get_logger().debug(
                QStringLiteral("消息被过滤: source=%1, type=%2, mag=%3, place=%4")
                    .arg(source_name, type, record.text(QStringLiteral("magnitude")), place));
            return;
        }
        const bool warning = type == QLatin1String("warning");
        // A cancelling warning never reaches formatting or the queue; it only edits the buffers
        // and the alert sequence.
        if (warning && record.is_cancel()) {
            handle_cancellation(source_name, record);
            return;
        }
        if (warning) {
            get_logger().info(
                QStringLiteral(
                    "收到预警消息: source=%1, place_name=%2, magnitude=%3, source_type=%4")
                    .arg(source_name, record.place_name(), record.text(QStringLiteral("magnitude")),
                         record.source_type()));
            // An expired warning is dropped before any sound or notification is produced.
            if (!processor_._is_warning_valid(record)) {
                log_expired_warning(source_name, record);
                return;
            }
        }
        const std::optional<QString> formatted = processor_.format_message(record);
        if (!formatted || formatted->isEmpty()) {
            get_logger().warning(QStringLiteral("[%1] 消息格式化失败: %2, parsed_data keys: %3")
                                     .arg(source_name, type, python_list(record.object().keys())));
            return;
        }
        const QString text = *formatted;
        // intensity_result is removed before the record goes to the outputs and to storage.
        record.remove(QStringLiteral("intensity_result"));

        // A single snapshot, so every output triggered by this record sees the same configuration.
        const std::shared_ptr<const ConfigData> snapshot = config_.snapshot();
        const QString mode = config_.alert_config.alert_feedback_mode.trimmed().toLower();
        // In "tts" mode, warnings, reports and weather all get spoken feedback. In any other mode,
        // only warnings play a sound. The JMA sound and the news bell below are decided
        // separately.
        if (mode == QLatin1String("tts")) {
            if (warning || type == QLatin1String("report") || type == QLatin1String("weather")) {
                outputs_->trigger_alert_feedback(snapshot, type, record, text);
            }
        } else if (warning) {
            outputs_->play_alert_sound(snapshot, QStringLiteral("warning"), &record, QString(),
                                       false);
        }
        if (warning) {
            outputs_->play_jma_eew_alert_sound(snapshot, &record, false);
        } else if (type == QLatin1String("report") &&
                   record.source_type().trimmed().toLower() == QLatin1String("p2pquake")) {
            outputs_->play_nhk_news_bell(snapshot, &record, false);
        }
        if (warning) {
            outputs_->show_event_notification(snapshot, QStringLiteral("地震预警"), text.left(200));
            get_logger().info(QStringLiteral("预警消息格式化成功: %1").arg(text));
            try {
                // A failure to start the alert sequence is only logged; the item is still queued
                // below.
                if (alert_) {
                    alert_->trigger(record, nullptr, text, config_.message_config.warning_color);
                }
            } catch (const std::exception& e) {
                get_logger().debug(QStringLiteral("触发告警序列失败（忽略，仅影响提示效果）: %1")
                                       .arg(QString::fromUtf8(e.what())));
            }
        }
        // get_message_color receives the record only for weather and reports; other types are
        // coloured by type alone.
        const bool with_record =
            type == QLatin1String("weather") || type == QLatin1String("report");
        const QString color = MessageProcessor::get_message_color(
            type, with_record ? &record : nullptr, config_.message_config);
        QString image_path;
        // A weather image path is tried synchronously here. If none is found, image_path stays
        // empty and process_messages starts the background lookup.
        if (type == QLatin1String("weather")) {
            try {
                if (const std::optional<QString> path =
                        MessageProcessor::get_weather_image_path(record)) {
                    image_path = *path;
                    get_logger().info(
                        QStringLiteral("✓ 气象预警图片路径已获取: %1").arg(image_path));
                } else {
                    get_logger().debug(
                        QStringLiteral("气象预警图片路径未找到，将在消息处理循环中异步获取"));
                }
            } catch (const std::exception& e) {
                get_logger().warning(
                    QStringLiteral("快速获取气象预警图片路径失败（将在消息处理循环中异步获取）: %1")
                        .arg(QString::fromUtf8(e.what())));
            }
        } else if (type == QLatin1String("report") && record.is_tsunami() &&
                   !record.text(QStringLiteral("logo_url")).isEmpty()) {
            image_path = record.text(QStringLiteral("logo_url"));
            get_logger().info(QStringLiteral("✓ 海啸预警图标路径: %1").arg(image_path));
        }
        const bool image_after_text = type == QLatin1String("report") && needs_report_image(record);

        auto item = std::make_shared<MessageItem>(text, color);
        item->message_type = type;
        item->source = source_name;
        item->image_path = image_path;
        item->image_after_text = image_after_text;
        item->event_id = record.event_id();
        // Only warnings carry shock_time on the item. _is_warning_still_valid falls back to the
        // stored record and then to the text.
        if (warning) {
            item->shock_time = record.shock_time();
        }
        item->parsed_data = stored_record(record, type);
        if (type == QLatin1String("weather")) {
            get_logger().info(
                QStringLiteral("创建气象预警MessageItem: 数据源=%1, 图片路径=%2, parsed_data=%3")
                    .arg(source_name, image_path.isEmpty() ? QStringLiteral("无") : image_path,
                         item->parsed_data ? QStringLiteral("有") : QStringLiteral("无")));
        }
        if (is_http(image_path) && caption_) {
            caption_->preload_image_url(image_path);
        }
        // put returns false when the queue is full, and the item is dropped. Warnings are
        // processed right away; other types wait for the next tick.
        if (queue_.put(item)) {
            if (warning) {
                get_logger().info(
                    QStringLiteral("收到新预警消息 【%1】: %2").arg(source_name, text));
                // A warning goes up now, not at the next tick.
                process_soon();
            } else if (type == QLatin1String("weather")) {
                get_logger().info(
                    QStringLiteral("收到新气象预警消息 【%1】: %2").arg(source_name, text));
            }
        } else {
            get_logger().warning(QStringLiteral("消息队列已满，丢弃消息"));
        }
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("处理消息时出错: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- cancellation

void DisplayController::handle_cancellation(const QString& source_name, const EventRecord& record) {
    // With an empty event_id nothing is removed from the buffers, but the alert controller still
    // receives an empty id, which ends whatever sequence is running.
    const QString event_id = record.event_id();
    const QString st_cancel = record.source_type();
    if (!event_id.isEmpty()) {
        // Read before removal. cancelled keeps the item so the notice can reuse its bracketed
        // prefix after current_ is cleared.
        const bool on_screen = current_ && current_->event_id == event_id;
        const MessageItemPtr cancelled = on_screen ? current_ : nullptr;
        // Removes every buffered warning with this event id, whatever its source.
        const int removed = warning_buffer_.remove_where(
            [&event_id](const MessageItem& m) { return m.event_id == event_id; });
        // A warning still waiting for the processing step must not come back after this.
        const int dropped = drop_queued([&event_id](const MessageItem& m) {
            return m.message_type == QLatin1String("warning") && m.event_id == event_id;
        });
        if (dropped > 0) {
            get_logger().info(
                QStringLiteral(
                    "取消报：已从消息队列移除 %1 条待处理预警（source=%2, source_type=%3, "
                    "event_id=%4）")
                    .arg(dropped)
                    .arg(source_name, st_cancel, event_id));
        }
        if (removed > 0) {
            get_logger().info(
                QStringLiteral(
                    "取消报：已从预警缓冲区移除 %1 条（source=%2, source_type=%3, event_id=%4）")
                    .arg(removed)
                    .arg(source_name, st_cancel, event_id));
        } else {
            get_logger().debug(
                QStringLiteral(
                    "取消报：缓冲中未找到对应消息（source=%1, source_type=%2, event_id=%3）")
                    .arg(source_name, st_cancel, event_id));
        }
        if (on_screen) {
            get_logger().info(QStringLiteral("取消报：当前显示消息已撤回（source=%1, event_id=%2）")
                                  .arg(source_name, event_id));
            // The name in the notice falls back from the record's organization to the source_type,
            // then to the source name.
            QString organization = record.organization().trimmed();
            if (organization.isEmpty()) {
                organization = st_cancel.isEmpty() ? source_name : st_cancel;
            }
            _show_cancellation_notice(organization, cancelled);
            // With no warning left, the display moves to reports or custom text. If the notice is
            // still scrolling, this is deferred through after_warnings_pending_.
            if (warning_buffer_.size() == 0) {
                get_logger().info(QStringLiteral("取消报：预警缓冲区已空，切换到速报轮播模式"));
                // The notice has just gone up: what follows waits until it has scrolled
                // through, or the loading text or custom text would replace it unseen.
                if (caption_ && caption_->is_scrolling()) {
                    after_warnings_pending_ = true;
                    get_logger().debug(
                        QStringLiteral("取消报通知滚动完成后再切换到速报/自定义模式"));
                } else {
                    _after_warning_buffer_emptied();
                }
            } else {
                // Other warnings remain. The notice stays up, and _on_scroll_completed puts up the
                // next warning once the notice has scrolled through.
                warning_buffer_.get_next();
                get_logger().info(
                    QStringLiteral("取消报：已有内容正在滚动，新预警将在当前滚动结束后显示"));
            }
        }
    }
    if (alert_) {
        alert_->cancel(event_id);
    }
}

void DisplayController::_show_cancellation_notice(const QString& organization,
                                                  const MessageItemPtr& cancelled) {
    QString prefix;
    const QString cancelled_text = cancelled ? cancelled->text : QString();
    // The prefix is the cancelled text up to and including the first "】". Without one, it is built
    // from the name: names ending in 预警 or 速报 are wrapped in 【】, a name already starting with 【 is
    // used as it is, and any other name gets 预警 appended inside the brackets. "ABC" becomes
    // "【ABC预警】".
    const qsizetype bracket = cancelled_text.indexOf(QStringLiteral("】"));
    if (bracket >= 0) {
        prefix = cancelled_text.left(bracket + 1);
    } else {
        const QString name = organization.trimmed();
        if (name.isEmpty()) {
            prefix = QStringLiteral("【地震预警】");
        } else if (name.endsWith(QStringLiteral("预警")) || name.endsWith(QStringLiteral("速报")) ||
                   name.startsWith(QStringLiteral("【"))) {
            prefix = name.startsWith(QStringLiteral("【"))
                         ? name
                         : QStringLiteral("【") + name + QStringLiteral("】");
        } else {
            prefix = QStringLiteral("【") + name + QStringLiteral("预警】");
        }
    }
    const QString notice = prefix + QStringLiteral("收到取消报，撤回当前预警信息");
    if (caption_) {
        CaptionUpdate u;
        // Forced, so the notice replaces whatever is scrolling.
        u.force = true;
        u.message_type = QStringLiteral("warning");
        caption_->update_text(notice, config_.message_config.warning_color, u);
    }
    get_logger().info(QStringLiteral("展示取消报通知: %1").arg(notice));
    // current_ and pending_update_ are cleared so no later step treats the cancelled item as
    // shown. The type stays "warning", so the screen still counts as warning-like.
    current_.reset();
    pending_update_.reset();
    display_type_ = QStringLiteral("warning");
    Q_EMIT displayed(display_type_, notice);
}

// ---------------------------------------------------------------- warning mode

void DisplayController::set_first_displayed(const MessageItemPtr& message) {
    // Set only the first time a warning is shown. This starts the grace period that
    // _is_warning_still_valid measures.
    if (message && message->message_type == QLatin1String("warning") &&
        !message->first_displayed_at) {
        message->first_displayed_at = now_epoch_seconds();
    }
}

// Logged at warning level. previous may be null and is then printed as "None"; next must not be
// null.
void DisplayController::log_switch(const char* prefix, const MessageItemPtr& previous,
                                   const MessageItemPtr& next) {
    get_logger().warning(
        QStringLiteral("%1 from source=%2, type=%3, event_id=%4 to source=%5, type=%6, event_id=%7")
            .arg(QString::fromUtf8(prefix), previous ? previous->source : QStringLiteral("None"),
                 previous ? previous->message_type : QStringLiteral("None"),
                 previous ? previous->event_id : QString(), next->source, next->message_type,
                 next->event_id));
}

// Returns the caption's own result, or false without a caption. Hint segments are added only when
// asked for, for a warning, with alerts enabled, and only when build_warning_hint_segments returns
// some.
bool DisplayController::put_up(const MessageItemPtr& message, bool force, bool with_hint) {
    if (!caption_) {
        return false;
    }
    CaptionUpdate u;
    u.force = force;
    u.image_path = message->image_path;
    u.message_type = message->message_type;
    if (message->parsed_data) {
        u.parsed_data = *message->parsed_data;
    }
    u.image_after_text = message->image_after_text;
    if (with_hint && message->message_type == QLatin1String("warning") &&
        config_.alert_config.enabled) {
        const EventRecord stored(message->parsed_data.value_or(QJsonObject()));
        if (auto segments = build_warning_hint_segments(config_, stored, nullptr, message->text)) {
            u.text_color_segments = *segments;
        }
    }
    return caption_->update_text(message->text, message->color, u);
}

void DisplayController::_switch_to_warning_mode(const MessageItemPtr& message,
                                                bool force_interrupt) {
    if (!message) {
        return;
    }
    // The buffer's copy of the same event becomes the rotation's current item; it may be a
    // different object from message.
    const MessageItemPtr in_buffer = warning_buffer_.find_same_event(*message);
    warning_buffer_.set_current(in_buffer);
    // While an alert sequence runs, the caption is driven by AlertController. Here only the
    // bookkeeping is updated and update_text is skipped.
    if (alert_ && alert_->alert_sequence_active()) {
        display_type_ = QStringLiteral("warning");
        current_ = message;
        set_first_displayed(message);
        pending_update_.reset();
        get_logger().debug(QStringLiteral(
            "【当前显示-预警】告警序列进行中，已同步缓冲区状态，跳过重复 update_text"));
        return;
    }
    const MessageItemPtr previous = current_;
    if (put_up(message, force_interrupt, true)) {
        display_type_ = QStringLiteral("warning");
        current_ = message;
        set_first_displayed(message);
        pending_update_.reset();
        get_logger().info(QStringLiteral("【当前显示-预警】%1 | 预警缓冲区: %2")
                              .arg(message->text)
                              .arg(warning_buffer_.size()));
        log_switch("[切屏-预警]", previous, message);
        Q_EMIT displayed(display_type_, message->text);
    } else {
        // Even on failure, current_ and the display type are set, so later batches treat this
        // warning as the one on screen. first_displayed_at is not set, so its grace period has not
        // started.
        get_logger().warning(
            QStringLiteral("预警消息更新失败（可能正在滚动）: %1，将在下次滚动完成时重试")
                .arg(message->text));
        display_type_ = QStringLiteral("warning");
        current_ = message;
    }
}

bool DisplayController::_is_warning_still_valid(const MessageItem& message) const {
    try {
        const MessageConfig& mc = config_.message_config;
        if (mc.disable_warning_expiry_for_test) {
            return true;
        }
        const double now = now_epoch_seconds();
        // Falls back to 600 seconds when the setting is 0 or less. A warning whose timestamp is
        // 700 s old then counts as inactive and expires.
        const double inactivity =
            mc.max_warning_inactivity_time > 0 ? mc.max_warning_inactivity_time : 600;
        if (message.timestamp > 0 && now - message.timestamp > inactivity) {
            get_logger().debug(QStringLiteral("预警无活动超时: 距上次更新 %1s")
                                   .arg(now - message.timestamp, 0, 'f', 0));
            return false;
        }
        const QJsonObject stored = message.parsed_data.value_or(QJsonObject());
        QString shock = message.shock_time;
        if (shock.isEmpty()) {
            shock = stored.value(QStringLiteral("shock_time")).toString();
        }
        if (shock.isEmpty()) {
            shock = shock_time_from_text(message.text);
        }
        QString st = stored.value(QStringLiteral("source_type")).toString();
        if (st.isEmpty()) {
            st = message.source;
        }
        // A minimal record holding only the shock time and source type, so the validity window is
        // computed the same way as for a fresh record.
        QJsonObject probe{{QStringLiteral("shock_time"), shock},
                          {QStringLiteral("source_type"), st},
                          {QStringLiteral("type"), QStringLiteral("warning")}};
        const std::optional<double> remaining =
            warning_shock_validity_remaining_seconds(EventRecord(probe), mc);
        const double min_display =
            mc.warning_min_display_seconds > 0 ? mc.warning_min_display_seconds : 300;
        const double window = warning_shock_validity_max_seconds(st, mc);
        // The grace period is the shorter of the minimum display time and the source's window.
        // With the 300 s default and a 120 s window, the grace period is 120 s.
        const double grace = std::min(min_display, window);
        // Once shown: an unknown remaining time keeps the warning while it has been shown less
        // than the minimum display time. Otherwise it stays while its window is open or it is
        // still within grace. With remaining -10, grace 120 and 90 s shown, it stays; at 130 s it
        // expires.
        if (message.first_displayed_at) {
            const double shown = now - *message.first_displayed_at;
            if (!remaining) {
                return shown < min_display;
            }
            if (*remaining > 0 || shown < grace) {
                return true;
            }
            get_logger().info(
                QStringLiteral("预警消息已过期: shock_time=%1, 发震窗口剩余=%2s, 已展示=%3s")
                    .arg(shock)
                    .arg(*remaining, 0, 'f', 0)
                    .arg(shown, 0, 'f', 0));
            return false;
        }
        // Never shown: an unknown remaining time keeps it, and it expires only once the window is
        // used up.
        if (!remaining || *remaining > 0) {
            return true;
        }
        get_logger().info(QStringLiteral("预警消息已过期: %1, 发震窗口剩余: %2秒")
                              .arg(shock)
                              .arg(*remaining, 0, 'f', 0));
        return false;
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("检查预警有效性失败: %1").arg(QString::fromUtf8(e.what())));
        // A check that throws counts as still valid, so the warning is kept.
        return true;
    }
}

// Removes every invalid warning and notes whether the one on screen, by pointer or by event, was
// among them. Only the alert flashing is stopped here; callers check the buffer size afterwards
// and switch the display themselves.
void DisplayController::_clean_expired_warnings() {
    bool current_removed = false;
    const int removed =
        warning_buffer_.remove_where([this, &current_removed](const MessageItem& m) {
            if (_is_warning_still_valid(m)) {
                return false;
            }
            if (current_ && (current_.get() == &m || current_->is_same_event(m))) {
                current_removed = true;
            }
            return true;
        });
    if (removed == 0) {
        return;
    }
    get_logger().info(QStringLiteral("清理了 %1 条过期预警消息，剩余: %2")
                          .arg(removed)
                          .arg(warning_buffer_.size()));
    if (current_removed) {
        get_logger().info(QStringLiteral("当前显示的预警消息已过期，需要切换到速报模式"));
        _stop_alert_flash_sync();
    }
    if (warning_buffer_.size() == 0 && display_is_warning_like()) {
        get_logger().info(QStringLiteral("清理过期预警后，预警缓冲区已空，准备切换到速报模式"));
        _stop_alert_flash_sync();
    }
}

void DisplayController::_stop_alert_flash_sync() {
    if (alert_) {
        // An empty id ends any running sequence. The badge is also switched off directly, for when
        // no alert controller is set.
        alert_->cancel(QString());
    }
    if (caption_) {
        caption_->set_lead_earthquake_badge_flashing(false);
    }
}

void DisplayController::_assign_current_display_type(const QString& type) {
    // The flashing is stopped only on a move from a warning-like display to reports, not on every
    // report switch.
    if (type == QLatin1String("report") && display_is_warning_like()) {
        _stop_alert_flash_sync();
    }
    display_type_ = type;
}

// ---------------------------------------------------------------- scroll completed

void DisplayController::_on_scroll_completed() {
    // The order matters: an alert hint phase consumes the completion first, then a deferred end of
    // warnings, then the warning rotation, then the report rotation, then the fallback text.
    ++completed_passes_;
    get_logger().debug(QStringLiteral("字幕滚动完成一轮（第 %1 轮）").arg(completed_passes_));
    try {
        if (alert_ && alert_->consume_scroll_completed_for_hint_phase()) {
            return;
        }
        // std::exchange clears the flag even when warnings remain. In that case the warning
        // rotation below carries on.
        if (std::exchange(after_warnings_pending_, false) && warning_buffer_.size() == 0) {
            _after_warning_buffer_emptied();
            return;
        }
        if (warning_buffer_.size() > 0) {
            _clean_expired_warnings();
            if (warning_buffer_.size() == 0) {
                get_logger().info(
                    QStringLiteral("预警缓冲区已空（清理过期消息后），切换到速报/自定义模式"));
                _after_warning_buffer_emptied();
                return;
            }
            // If the next warning has expired, it and its event are removed, the buffer is cleaned
            // again, and one more item is tried. A second expired item ends warning mode.
            MessageItemPtr next = warning_buffer_.get_next();
            if (next && !_is_warning_still_valid(*next)) {
                get_logger().info(
                    QStringLiteral("预警消息已过期，移除并切换到速报模式: %1").arg(next->text));
                const MessageItemPtr gone = next;
                warning_buffer_.remove_where([&gone](const MessageItem& m) {
                    return &m == gone.get() || m.is_same_event(*gone);
                });
                _clean_expired_warnings();
                if (warning_buffer_.size() == 0) {
                    _after_warning_buffer_emptied();
                    return;
                }
                next = warning_buffer_.get_next();
                if (!next || !_is_warning_still_valid(*next)) {
                    _after_warning_buffer_emptied();
                    return;
                }
            }
            if (!next) {
                return;
            }
            const MessageItemPtr previous = current_;
            // Put up without force. On failure nothing is recorded as shown.
            if (put_up(next, false, true)) {
                display_type_ = QStringLiteral("warning");
                current_ = next;
                set_first_displayed(next);
                pending_update_.reset();
                get_logger().info(QStringLiteral("【当前显示-预警】%1 | 预警缓冲区: %2")
                                      .arg(next->text)
                                      .arg(warning_buffer_.size()));
                // A switch is logged only when the source or the event changes, not on every loop
                // of the same warning.
                if (!previous || previous->source != next->source ||
                    previous->event_id != next->event_id) {
                    log_switch("[切屏-预警-轮播]", previous, next);
                }
                Q_EMIT displayed(display_type_, next->text);
            }
            return;
        }
        if (report_buffer_.size() > 0) {
            if (display_is_warning_like()) {
                _stop_alert_flash_sync();
            }
            // With return-after-warning on, once the deadline set by _start_limited_report_mode
            // has passed, the caption goes back to custom text only.
            if (config_.message_config.custom_text_return_after_warning &&
                custom_text_return_time_ && now_epoch_seconds() >= *custom_text_return_time_) {
                _switch_to_custom_text_only(QStringLiteral("timeout"));
                return;
            }
            MessageItemPtr next;
            // A pending same-event update comes first. The latest buffered item of that source is
            // shown, made the buffer's current item and marked as shown; the index loop only logs.
            // If it cannot be found, the pending item itself is used.
            if (pending_update_ && current_ && pending_update_->is_same_event(*current_)) {
                const QString source = pending_update_->source;
                MessageItemPtr latest = report_buffer_.find_by_source(source);
                if (latest) {
                    const auto all = report_buffer_.messages();
                    for (std::size_t i = 0; i < all.size(); ++i) {
                        if (all[i] == latest) {
                            get_logger().debug(
                                QStringLiteral("找到待更新数据源【%1】在缓冲区中的位置: 索引=%2")
                                    .arg(source)
                                    .arg(i));
                        }
                    }
                    report_buffer_.set_current(latest);
                } else {
                    get_logger().warning(
                        QStringLiteral("无法在缓冲区中找到数据源【%1】的最新消息").arg(source));
                    latest = pending_update_;
                }
                get_logger().info(
                    QStringLiteral("使用待更新的数据源【%1】消息: %2").arg(source, latest->text));
                report_buffer_.mark_source_shown(source);
                next = latest;
            } else {
                pending_update_.reset();
                // In custom-text mode, the next non-custom report is shown, else the custom text
                // itself. The first real report shown while no deadline is running starts the
                // limited-report timer.
                if (custom_text_mode()) {
                    next = report_buffer_.get_next_excluding_sources({CUSTOM_TEXT_SOURCE});
                    if (!next) {
                        next = find_custom_text();
                    }
                    const bool any_other = report_buffer_.any_where(
                        [](const MessageItem& m) { return m.source != CUSTOM_TEXT_SOURCE; });
                    if (config_.message_config.custom_text_return_after_warning &&
                        !custom_text_return_time_ && next && next->source != CUSTOM_TEXT_SOURCE &&
                        any_other) {
                        _start_limited_report_mode(false);
                    }
                } else {
                    next = report_buffer_.get_next();
                }
            }
            if (!next) {
                return;
            }
            if (next->message_type == QLatin1String("weather")) {
                get_logger().info(QStringLiteral("准备显示气象预警: 数据源=%1, 图片路径=%2")
                                      .arg(next->source, next->image_path));
            }
            const MessageItemPtr previous = current_;
            // Reports are put up without force and without the hint.
            if (put_up(next, false, false)) {
                _assign_current_display_type(QStringLiteral("report"));
                current_ = next;
                get_logger().info(QStringLiteral("【当前轮播】%1 | 数据源: %2 | 缓冲区大小: %3")
                                      .arg(next->text, next->source)
                                      .arg(report_buffer_.size()));
                if (previous) {
                    log_switch("[切屏-速报-轮播]", previous, next);
                }
                Q_EMIT displayed(display_type_, next->text);
            } else {
                get_logger().warning(
                    QStringLiteral("速报消息更新失败: %1 - %2").arg(next->source, next->text));
            }
            return;
        }
        // Both buffers are empty, but the screen still shows a warning or simulation.
        if (display_is_warning_like() && warning_buffer_.size() == 0) {
            get_logger().info(QStringLiteral("预警缓冲区已空，立即切换到速报/自定义模式"));
            _after_warning_buffer_emptied();
            return;
        }
        // Reached with both buffers empty and a display that is not warning-like. This shows
        // custom or loading text, so the caption is never left blank.
        _ensure_nonempty_display(QStringLiteral("scroll_completed_empty"));
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("处理滚动完成事件失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

// With reports buffered: in custom-text mode, with return-after-warning and at least one real
// report, the timer starts and reports are shown; otherwise only custom text. Outside custom-text
// mode, reports are shown. With no reports, custom or loading text is shown.
void DisplayController::_after_warning_buffer_emptied() {
    switching_to_report_ = false;
    if (report_buffer_.size() > 0) {
        if (custom_text_mode()) {
            const bool any_other = report_buffer_.any_where(
                [](const MessageItem& m) { return m.source != CUSTOM_TEXT_SOURCE; });
            if (config_.message_config.custom_text_return_after_warning && any_other) {
                _start_limited_report_mode(true);
                _switch_to_report_mode();
            } else {
                _switch_to_custom_text_only(QStringLiteral("no_report_after_warning"));
            }
        } else {
            _switch_to_report_mode();
        }
        return;
    }
    _ensure_nonempty_display(QStringLiteral("warning_emptied_no_report"));
}

// Acts only on a warning-like display. switching_to_report_ blocks re-entry while
// _do_switch_to_report runs and is always cleared at the end. While the caption scrolls, nothing
// happens here and the next scroll completion takes over.
void DisplayController::_switch_to_report_mode() {
    if (!display_is_warning_like()) {
        switching_to_report_ = false;
        return;
    }
    if (switching_to_report_) {
        get_logger().debug(QStringLiteral("正在切换到速报模式，忽略重复调用"));
        return;
    }
    if (report_buffer_.size() > 0 && caption_ && !caption_->is_scrolling()) {
        switching_to_report_ = true;
        _do_switch_to_report();
    }
    switching_to_report_ = false;
}

// The first report goes up with force, and begin_round_with starts the rotation from it.
void DisplayController::_do_switch_to_report() {
    const MessageItemPtr message = report_buffer_.first();
    if (!message) {
        return;
    }
    _stop_alert_flash_sync();
    get_logger().info(
        QStringLiteral("切换到速报模式，图片路径: %1, 消息类型: %2")
            .arg(message->image_path.isEmpty() ? QStringLiteral("None") : message->image_path,
                 message->message_type));
    const MessageItemPtr previous = current_;
    if (put_up(message, true, false)) {
        _assign_current_display_type(QStringLiteral("report"));
        current_ = message;
        pending_update_.reset();
        report_buffer_.begin_round_with(message);
        get_logger().info(QStringLiteral("【当前轮播】%1 | 数据源: %2 | 缓冲区大小: %3")
                              .arg(message->text, message->source)
                              .arg(report_buffer_.size()));
        log_switch("[切屏-速报]", previous, message);
        Q_EMIT displayed(display_type_, message->text);
    } else {
        get_logger().warning(QStringLiteral("速报消息更新失败: %1 - %2 (正在滚动: %3)")
                                 .arg(message->source, message->text,
                                      caption_ && caption_->is_scrolling()
                                          ? QStringLiteral("True")
                                          : QStringLiteral("False")));
    }
}

// Does nothing while either buffer holds items. The "loading" type it sets counts as report-like,
// so the next warning interrupts it at once.
void DisplayController::_ensure_nonempty_display(const QString& reason) {
    if (warning_buffer_.size() > 0 || report_buffer_.size() > 0) {
        return;
    }
    if (custom_text_mode()) {
        _switch_to_custom_text_only(reason);
        return;
    }
    if (caption_) {
        caption_->show_loading_message();
    }
    current_.reset();
    display_type_ = QStringLiteral("loading");
    get_logger().info(QStringLiteral("缓冲为空，已回落加载提示以避免黑屏 (%1)").arg(reason));
    Q_EMIT displayed(display_type_,
                     caption_ ? caption_->loading_text() : ScrollingTextLogic::kLoadingText);
}

// ---------------------------------------------------------------- custom text

void DisplayController::_switch_to_custom_text_only(const QString& reason) {
    // Clears the return deadline and removes every report except the custom text, so the rotation
    // holds only that item. Nothing changes without a custom item or a caption.
    _stop_alert_flash_sync();
    custom_text_return_time_.reset();
    const MessageItemPtr custom = find_custom_text();
    if (!custom || !caption_) {
        get_logger().info(
            QStringLiteral(
                "[FSM] "
                "试图切换为仅显示自定义文本，但未找到自定义文本消息或滚动组件不存在，reason=%1")
                .arg(reason));
        return;
    }
    report_buffer_.remove_where(
        [](const MessageItem& m) { return m.source != CUSTOM_TEXT_SOURCE; });
    report_buffer_.set_current(custom);
    if (put_up(custom, false, false)) {
        _assign_current_display_type(QStringLiteral("report"));
        current_ = custom;
        get_logger().info(QStringLiteral("[FSM] 已切换为仅显示自定义文本，reason=%1").arg(reason));
        Q_EMIT displayed(display_type_, custom->text);
    } else {
        get_logger().warning(
            QStringLiteral("[FSM] 切换为仅显示自定义文本失败，reason=%1").arg(reason));
    }
}

void DisplayController::_start_limited_report_mode(bool from_warning) {
    if (!custom_text_mode() || !config_.message_config.custom_text_return_after_warning) {
        return;
    }
    // 0 or less falls back to 300 seconds, and the value is clamped to 1..3600, so 7200 becomes
    // 3600. The deadline is an absolute epoch time.
    int seconds = config_.message_config.custom_text_return_seconds;
    if (seconds <= 0) {
        seconds = 300;
    }
    seconds = std::clamp(seconds, 1, 3600);
    custom_text_return_time_ = now_epoch_seconds() + seconds;
    get_logger().debug(QStringLiteral("[FSM] 预警后限时显示速报已启动 from_warning=%1, sec=%2")
                           .arg(from_warning ? QStringLiteral("True") : QStringLiteral("False"))
                           .arg(seconds));
}

// When turned on, the custom item is added or updated. Coming from off, it is shown at once unless
// a warning is up; if it was already on and the custom text is on screen, the caption is rewritten
// with force. When turned off, the custom item is removed and, if it was on screen, replaced by
// the next report or the default text.
void DisplayController::_hot_reload_custom_text_mode() {
    const MessageConfig& m = config_.message_config;
    const QString text = m.custom_text.isEmpty() ? kDefaultCustomText : m.custom_text;
    const QString color =
        m.custom_text_color.isEmpty() ? QStringLiteral("#01FF00") : m.custom_text_color;
    const bool was_on = custom_text_active_;
    MessageItemPtr custom = find_custom_text();
    if (m.use_custom_text) {
        if (!custom) {
            custom = make_custom_text_message();
            report_buffer_.add(custom);
            get_logger().info(QStringLiteral("已热注入自定义文本到 report_buffer"));
        } else {
            custom->text = text;
            custom->color = color;
        }
        if (!was_on) {
            if (!display_is_warning_like()) {
                _switch_to_custom_text_only(QStringLiteral("mode_switch_on"));
            }
        } else if (current_ && current_->source == CUSTOM_TEXT_SOURCE && caption_) {
            CaptionUpdate u;
            u.force = true;
            u.message_type = QStringLiteral("custom_text");
            caption_->update_text(text, color, u);
            current_->text = text;
            current_->color = color;
            get_logger().info(QStringLiteral("自定义文本已热更新到当前显示"));
        }
        custom_text_active_ = true;
        return;
    }
    custom_text_active_ = false;
    // Nothing to undo: custom text was off and no custom item exists.
    if (!was_on && !custom) {
        return;
    }
    custom_text_return_time_.reset();
    const bool custom_on_screen = current_ && current_->source == CUSTOM_TEXT_SOURCE;
    report_buffer_.remove_where(
        [](const MessageItem& msg) { return msg.source == CUSTOM_TEXT_SOURCE; });
    if (was_on && custom_on_screen && caption_) {
        const MessageItemPtr next = report_buffer_.get_next();
        CaptionUpdate u;
        u.force = true;
        if (next) {
            report_buffer_.set_current(next);
            current_ = next;
            // The display type is taken from the report shown. With nothing left, it is cleared,
            // which process_messages treats as report-like.
            display_type_ = next->message_type;
            put_up(next, true, false);
        } else {
            current_.reset();
            display_type_.clear();
            u.message_type = QStringLiteral("report");
            caption_->update_text(kDefaultCustomText, QStringLiteral("#01FF00"), u);
        }
    }
    get_logger().info(QStringLiteral("已热退出自定义文本模式，恢复地震速报显示"));
}

// ---------------------------------------------------------------- purge after source changes

void DisplayController::_purge_inactive_buffer_messages(bool force_clear_all) {
    // Clearing everything also empties the queue, so no record from the old providers still
    // appears. The caption then shows custom text or the loading text.
    if (force_clear_all) {
        const int removed_report = report_buffer_.size();
        const int removed_warning = warning_buffer_.size();
        report_buffer_.clear();
        warning_buffer_.clear();
        drop_queued([](const MessageItem&) { return true; });
        current_.reset();
        pending_update_.reset();
        after_warnings_pending_ = false;
        // Every warning is gone: a running alert sequence would otherwise put the purged
        // text back up at its final step.
        _stop_alert_flash_sync();
        if (custom_text_mode()) {
            const MessageItemPtr custom = make_custom_text_message();
            report_buffer_.add(custom);
            if (caption_) {
                CaptionUpdate u;
                u.force = true;
                u.message_type = QStringLiteral("custom_text");
                caption_->update_text(custom->text, custom->color, u);
            }
            current_ = custom;
            display_type_ = QStringLiteral("report");
        } else {
            if (caption_) {
                caption_->show_loading_message();
            }
            display_type_ = QStringLiteral("loading");
        }
        get_logger().info(
            QStringLiteral("热切换提供者：已清空全部缓冲，等待新数据源拉取 (速报=%1, 预警=%2)")
                .arg(removed_report)
                .arg(removed_warning));
        return;
    }
    // Custom text is never rejected. A stored record without source_type gets the item's source,
    // so the source filter can judge it.
    auto rejected = [this](const MessageItem& m) {
        if (m.source == CUSTOM_TEXT_SOURCE) {
            return false;
        }
        QJsonObject record = m.parsed_data.value_or(QJsonObject());
        if (record.value(QStringLiteral("source_type")).toString().isEmpty()) {
            record.insert(QStringLiteral("source_type"), m.source);
        }
        return !should_process_data_source_message(config_, m.source, EventRecord(record));
    };
    QSet<QString> purged_events;
    bool current_purged = false;
    const int removed_report = report_buffer_.remove_where(rejected);
    const int removed_warning = warning_buffer_.remove_where([&](const MessageItem& m) {
        if (!rejected(m)) {
            return false;
        }
        if (!m.event_id.isEmpty()) {
            purged_events.insert(m.event_id);
        }
        if (current_ && current_->is_same_event(m)) {
            current_purged = true;
        }
        return true;
    });
    drop_queued(rejected);
    // The alert's own event id is checked as well, since the running sequence may belong to a
    // purged warning other than current_.
    if (alert_ && alert_->alert_sequence_active() &&
        (current_purged || purged_events.contains(alert_->current_event_id()))) {
        get_logger().info(QStringLiteral("热切换后告警序列所属预警已被清理，停止告警序列"));
        _stop_alert_flash_sync();
    }
    if (removed_report + removed_warning > 0) {
        get_logger().info(
            QStringLiteral("热切换后已清理失效缓冲消息（开关/归属过滤）: 速报=%1, 预警=%2")
                .arg(removed_report)
                .arg(removed_warning));
    }
}

// ---------------------------------------------------------------- images

void DisplayController::_start_weather_image_lookup(const MessageItemPtr& message) {
    // The record is copied into the worker, which runs on the thread pool. finished is delivered
    // on this object's thread. The shared pointer keeps the item alive until then, even if it has
    // left the buffers.
    const EventRecord record(message->parsed_data.value_or(QJsonObject()));
    auto* watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcher<std::optional<QString>>::finished, this,
            [this, watcher, message] {
                const std::optional<QString> path = watcher->result();
                watcher->deleteLater();
                // A missing or empty result leaves the item unchanged.
                if (path && !path->isEmpty()) {
                    _update_message_image_path(message, *path);
                }
            });
    watcher->setFuture(QtConcurrent::run([record]() -> std::optional<QString> {
        try {
            return MessageProcessor::get_weather_image_path(record);
        } catch (const std::exception& e) {
            get_logger().error(QStringLiteral("异步获取气象预警图片路径失败: %1")
                                   .arg(QString::fromUtf8(e.what())));
            return std::nullopt;
        }
    }));
}

void DisplayController::_start_deferred_report_image(const MessageItemPtr& message) {
    const EventRecord record(message->parsed_data.value_or(QJsonObject()));
    const QString source = message->source;
    auto* watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcher<std::optional<QString>>::finished, this,
            [this, watcher, message] {
                const std::optional<QString> path = watcher->result();
                watcher->deleteLater();
                if (!path || path->isEmpty()) {
                    return;
                }
                // Once rendered, the picture is placed after the text, and the bulky station and
                // raw keys are dropped from the stored record.
                message->image_after_text = true;
                _update_message_image_path(message, *path);
                if (message->parsed_data) {
                    for (const char* key : {"stations", "station_list", "StationList", "raw_data",
                                            "raw", "intensity_map"}) {
                        message->parsed_data->remove(QLatin1String(key));
                    }
                }
                get_logger().info(QStringLiteral("✓ 速报配图已异步生成: %1").arg(*path));
            });
    watcher->setFuture(QtConcurrent::run([record, source]() -> std::optional<QString> {
        try {
            const QString st = record.source_type();
            if (st == QLatin1String("fssn-cmt") ||
                record.contains(QStringLiteral("nodal_plane_1"))) {
                // Falls back to nodalPlane1 in the raw object when nodal_plane_1 is absent.
                QJsonValue plane = record.value(QStringLiteral("nodal_plane_1"));
                if (plane.isUndefined()) {
                    plane = record.raw_object().value(QStringLiteral("nodalPlane1"));
                }
                return render_beachball_to_file(plane, record, record.event_id());
            }
            if (st == QLatin1String("cenc-ir")) {
                return render_cenc_station_map_to_file(record);
            }
        } catch (const std::exception& e) {
            get_logger().warning(QStringLiteral("异步生成速报配图失败 (%1): %2")
                                     .arg(source, QString::fromUtf8(e.what())));
        }
        // Any other source type, or a render that throws, gives no picture.
        return std::nullopt;
    }));
}

// Sets the path on the item, preloads http paths, and swaps the on-screen image when the current
// item has the same source and type. It also updates the buffered item of that source and type,
// which may be a newer replacement.
void DisplayController::_update_message_image_path(const MessageItemPtr& message,
                                                   const QString& path) {
    try {
        message->image_path = path;
        if (is_http(path) && caption_) {
            caption_->preload_image_url(path);
        }
        if (current_ && current_->source == message->source &&
            current_->message_type == message->message_type && caption_) {
            caption_->replace_current_image(path);
        }
        if (const MessageItemPtr m =
                report_buffer_.find_by_source_and_type(message->source, message->message_type)) {
            m->image_path = path;
            get_logger().debug(QStringLiteral("已更新缓冲区中消息的图片路径: %1").arg(m->source));
        }
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("更新消息图片路径失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- simulation

bool DisplayController::trigger_alert_simulation(const QString& place_name, double magnitude,
                                                 double epi_intensity) {
    if (!alert_) {
        get_logger().warning(QStringLiteral("AlertController 未初始化，无法模拟告警"));
        return false;
    }
    // A synthetic warning with a fixed location, a unique "test-<ms>" id, the current shock time
    // and the _simulate flag.
    QJsonObject r{{QStringLiteral("type"), QStringLiteral("warning")},
                  {QStringLiteral("source_type"), QStringLiteral("cea")},
                  {QStringLiteral("place_name"), place_name},
                  {QStringLiteral("magnitude"), magnitude},
                  {QStringLiteral("latitude"), 30.0},
                  {QStringLiteral("longitude"), 104.0},
                  {QStringLiteral("depth"), 10.0},
                  {QStringLiteral("event_id"),
                   QStringLiteral("test-%1").arg(QDateTime::currentMSecsSinceEpoch())},
                  {QStringLiteral("epiIntensity"), epi_intensity},
                  {QStringLiteral("shock_time"), now_display_str()},
                  {QStringLiteral("_simulate"), true}};
    const EventRecord record(r);
    // The intensity is clamped to 1..12 and rounded: 6.4 gives 6 and 0.3 gives 1.
    const int level = static_cast<int>(std::nearbyint(std::clamp(epi_intensity, 1.0, 12.0)));
    const QString text = QStringLiteral("【模拟】%1附近发生%2级地震（最大烈度 %3）")
                             .arg(place_name)
                             .arg(magnitude, 0, 'f', 1)
                             .arg(level);
    const QString color = config_.message_config.warning_color;
    // The audio feedback plays whether or not the alert sequence starts.
    if (config_.alert_config.alert_feedback_mode.trimmed().toLower() == QLatin1String("tts")) {
        outputs_->trigger_alert_feedback(config_.snapshot(), QStringLiteral("warning"), record,
                                         text);
    } else {
        outputs_->play_alert_sound(config_.snapshot(), QStringLiteral("warning"), &record,
                                   QString(), true);
    }
    // On success the type becomes "test", which counts as warning-like for later switches.
    if (alert_->trigger(record, nullptr, text, color, true)) {
        display_type_ = QStringLiteral("test");
        get_logger().info(QStringLiteral("模拟预警已触发: place=%1 mag=%2 epi=%3")
                              .arg(place_name)
                              .arg(magnitude, 0, 'f', 1)
                              .arg(epi_intensity, 0, 'f', 1));
        return true;
    }
    // The reasons are checked in order: magnitude below the minimum, then alerts disabled, then a
    // generic message.
    if (magnitude < config_.alert_config.min_magnitude) {
        get_logger().warning(QStringLiteral("模拟预警未触发: 震级 %1 低于最低阈值 %2")
                                 .arg(magnitude, 0, 'f', 1)
                                 .arg(config_.alert_config.min_magnitude, 0, 'f', 1));
    } else if (!config_.alert_config.enabled) {
        get_logger().info(QStringLiteral("模拟预警: 告警序列未启用，已尝试播放音频反馈"));
    } else {
        get_logger().warning(QStringLiteral("模拟预警未触发: 不满足烈度/震级条件或序列被占用"));
    }
    return false;
}

}  // namespace lumaris
