#pragma once

#include "pipeline/message_processor.h"
#include "pipeline/message_store.h"
#include "pipeline/source_gate.h"
#include "record/event_record.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class QTimer;

namespace lumaris {

class AlertController;
class AlertOutputs;
class Config;
class ScrollingTextLogic;

// Decides what the caption shows: takes records from every source, gates, filters and
// formats them, fires the alert outputs for early warnings, keeps the warning and report
// buffers and runs the report rotation, warning mode and custom-text mode. Lives on the
// user-interface thread; records from other threads arrive through a queued signal.
class DisplayController : public QObject {
    Q_OBJECT

public:
    explicit DisplayController(Config& config, QObject* parent = nullptr);
    ~DisplayController() override;

    void set_caption(ScrollingTextLogic* caption);
    void set_alert_controller(AlertController* alert_controller);
    // Where sounds, speech and notifications go (tests install a recorder).
    void set_alert_outputs(AlertOutputs* outputs);

    // The message callback of the acquisition managers: callable from any thread.
    void on_message_received(const QString& source_name, const EventRecord& record);

    void start_processing();
    void stop_processing();
    void process_messages();
    void _process_message_received(const QString& source_name, const EventRecord& record);
    void _on_scroll_completed();
    void _hot_reload_custom_text_mode();
    void _purge_inactive_buffer_messages(bool force_clear_all);
    bool trigger_alert_simulation(const QString& place_name = QStringLiteral("测试地点"),
                                  double magnitude = 5.0, double epi_intensity = 7.0);
    QSet<QString> get_parsed_status_keys() const { return parse_status_.get_parsed_status_keys(); }

    // State, for the shell and for inspection.
    QString current_display_type() const { return display_type_; }
    MessageItemPtr current_displayed_message() const { return current_; }
    MessageBuffer& warning_buffer() { return warning_buffer_; }
    MessageBuffer& report_buffer() { return report_buffer_; }
    MessageQueue& message_queue() { return queue_; }
    bool _is_warning_still_valid(const MessageItem& message) const;

Q_SIGNALS:
    void message_received_signal(const QString& source_name, const QJsonObject& record);
    // A new message went up on the caption (display type, text).
    void displayed(const QString& display_type, const QString& text);

private:
    qint64 completed_passes_ = 0;          // passes of the caption, for the log
    bool after_warnings_pending_ = false;  // a cancellation notice scrolls first
    MessageItemPtr make_custom_text_message() const;
    MessageItemPtr find_custom_text() const;
    std::optional<QJsonObject> stored_record(const EventRecord& record, const QString& type) const;
    void handle_cancellation(const QString& source_name, const EventRecord& record);
    void _show_cancellation_notice(const QString& organization, const MessageItemPtr& cancelled);
    void log_expired_warning(const QString& source_name, const EventRecord& record);
    void _switch_to_warning_mode(const MessageItemPtr& message, bool force_interrupt = false);
    bool put_up(const MessageItemPtr& message, bool force, bool with_hint);
    void set_first_displayed(const MessageItemPtr& message);
    void log_switch(const char* prefix, const MessageItemPtr& previous, const MessageItemPtr& next);
    void _clean_expired_warnings();
    void _after_warning_buffer_emptied();
    void _switch_to_report_mode();
    void _do_switch_to_report();
    void _ensure_nonempty_display(const QString& reason = QStringLiteral("empty_buffers"));
    void _switch_to_custom_text_only(const QString& reason);
    void _start_limited_report_mode(bool from_warning);
    void _assign_current_display_type(const QString& type);
    void _stop_alert_flash_sync();
    void _start_deferred_report_image(const MessageItemPtr& message);
    void _start_weather_image_lookup(const MessageItemPtr& message);
    void _update_message_image_path(const MessageItemPtr& message, const QString& path);
    bool custom_text_mode() const;
    bool display_is_warning_like() const;
    void schedule_tick(int ms);
    // Runs the processing step on the next turn of the event loop, once however many ask.
    void process_soon();
    // Drops queued (not yet processed) messages; returns how many.
    int drop_queued(const std::function<bool(const MessageItem&)>& predicate);

    Config& config_;
    MessageProcessor processor_;
    MessageQueue queue_;
    MessageBuffer warning_buffer_;
    MessageBuffer report_buffer_;
    ParseStatusKeys parse_status_;
    QPointer<ScrollingTextLogic> caption_;
    QPointer<AlertController> alert_;
    AlertOutputs* outputs_ = nullptr;

    QString display_type_;  // empty: nothing put up yet
    MessageItemPtr current_;
    MessageItemPtr pending_update_;
    bool switching_to_report_ = false;
    std::optional<double> custom_text_return_time_;
    bool custom_text_active_ = false;
    bool running_ = false;
    bool process_soon_pending_ = false;
    QTimer* tick_timer_ = nullptr;
};

}  // namespace lumaris
