#pragma once

#include "acquisition/frame_dispatch.h"
#include "adapters/base_adapter.h"
#include "config/config_data.h"
#include "record/event_record.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QWebSocket;

namespace lumaris {

class WebSocketManager;
class WebSocketConnection;

// Heartbeat policy of a connection, by the kind of service behind its URL.
struct SourceKind {
    QString name;         // kovra, whews, talvo, wolfx, nowquake, p2pquake, eqsc, openquake, other
    int timeout_seconds;  // 0: not monitored
    QString probe;        // "", "text" ("ping") or "json" ({"type":"ping"})
};
SourceKind classify_source_kind(const QString& url);

// A change to the stored settings that a connection asks for (a refreshed token). The
// manager hands it to the user-interface thread, which applies `change` to the live
// configuration, saves, and calls `done` with whether the save worked. `done` may be called
// from any thread; the connection's callback runs on the connection's thread (or not at all
// once the connection is gone).
struct ConfigWriteBack {
    QString url;  // as configured
    QString source_name;
    std::function<void(ConfigData&)> change;
    std::function<void(bool saved)> done;
};

// What a connection has received and what its backlog holds.
struct ConnectionStats {
    quint64 frames_received = 0;
    quint64 frames_dropped = 0;  // oldest frames given up when the backlog was full
    int frames_pending = 0;
    qint64 bytes_pending = 0;
};

// Provider steps in a connection's life, in the order the manager calls them: once before
// the staged start-up creates the connection, before each attempt, right after opening, for
// every processed frame, on cleanup. Every step runs on the manager's thread; a step that
// takes a callback may call it later (after a network reply, a timer), exactly once.
// Hooks are added to the manager before it starts and live as long as it does.
class ConnectionHooks {
public:
    virtual ~ConnectionHooks() = default;
    virtual bool applies_to(const QString& url) const = 0;

    // Staged start-up only (never on reconnects or reloads): before the start-up group of
    // `url` creates its connections. Call done() to go on.
    virtual void before_staged_start(WebSocketManager& /*manager*/, const QString& /*url*/,
                                     std::function<void()> done) {
        done();
    }
    // Before each attempt, state "connecting". Call proceed() when the connection may open,
    // or connection.retry_later() instead to wait without counting an attempt. May choose
    // the URL to open with connection.set_dial_url().
    virtual void before_open(WebSocketConnection& /*connection*/, std::function<void()> proceed) {
        proceed();
    }
    // After opening, before the receive loop: nothing queued by send_message is written
    // until every after_open step has called done(), so a frame sent here goes first.
    virtual void after_open(WebSocketConnection& /*connection*/, std::function<void()> done) {
        done();
    }
    // Before a frame (or an ordered job) goes to the parse pool: what the dispatch should
    // know of the connection's provider state at that point.
    virtual void prepare_frame(WebSocketConnection& /*connection*/, FrameContext& /*context*/) {}
    // A frame has been processed; `out` is what the dispatch made of it.
    virtual void on_frame(WebSocketConnection& /*connection*/, const QByteArray& /*frame*/,
                          const FrameOutcome& /*out*/) {}
    // The connection ended (a close, an error, a stop); close_code() tells a peer's close.
    virtual void on_cleanup(WebSocketConnection& /*connection*/) {}
};

// One long-lived connection to one configured URL: before-open steps, opening, after-open
// steps, the receive loop, closing, and the wait before the next attempt. Lives on the
// manager's thread. Frames (and records handed in by hooks) are processed one at a time,
// in arrival order, on the manager's parse pool; a close stops the reading only, what was
// received before it is still processed and delivered.
class WebSocketConnection : public QObject {
    Q_OBJECT

public:
    WebSocketConnection(WebSocketManager& manager, QString url, QString source_name,
                        std::shared_ptr<BaseAdapter> adapter, std::vector<ConnectionHooks*> hooks);
    ~WebSocketConnection() override;

    // The URL as configured: the key of the status and health maps and what logs show.
    const QString& url() const { return url_; }
    const QString& source_name() const { return source_name_; }
    BaseAdapter& adapter() { return *adapter_; }
    WebSocketManager& manager() { return manager_; }

    void start();
    // Ends the task. `graceful`: an open socket gets a closing handshake of at most
    // close_timeout before it is cut; otherwise it is cut at once.
    void stop(bool graceful);
    bool is_open() const;

    // ---- for provider hooks (on the manager's thread)

    // The URL this attempt opens; reset to the configured URL before every attempt. Never
    // written to logs, health or status (it may carry a token).
    void set_dial_url(const QUrl& url);
    const QUrl& dial_url() const { return dial_url_; }
    void set_state(const QString& state);
    bool run_flag() const;
    // No further attempts until the connections are reloaded (the settings stay as they are).
    void stop_retrying();
    // The close code of the peer's close that ended the attempt (0: no close frame); valid
    // in on_cleanup.
    int close_code() const { return close_code_; }
    // The HTTP status of a refused handshake that ended the attempt (0: none); valid in
    // on_cleanup.
    int handshake_status() const { return handshake_status_; }
    // In before_open, instead of proceed(): this attempt ends without counting as a failed
    // one, and the next starts after `seconds` (scaled like every wait of the manager).
    void retry_later(double seconds);
    // Writes a text frame at once. False (with *error) when the connection is not open.
    bool send_text(const QString& text, QString* error = nullptr);
    // Query commands of an after_open step: each is sent, then the first frame `is_answer`
    // accepts (or the answer deadline) moves on to the next, a second later. Every frame is
    // dispatched as usual meanwhile.
    void run_queries(const QStringList& commands,
                     std::function<bool(const QByteArray& frame, BaseAdapter& adapter)> is_answer,
                     std::function<void()> done);
    // Work on the connection's adapter, in order with the frames: runs on the parse pool
    // after everything received before it; its outcome is applied like a frame's, then
    // `applied` runs (on this thread).
    using OrderedJob = std::function<FrameOutcome(BaseAdapter& adapter, const FrameContext&)>;
    void run_in_order(OrderedJob job, std::function<void()> applied = {});
    // A record that did not come from a frame (a bootstrap fetch), in order with the frames
    // and through the same dispatch (validity window, source name, message callback). An
    // empty `source_name` is chosen as if the adapter had parsed the record from a frame.
    void deliver_record(const EventRecord& record, const QString& source_name = QString());
    // Asks the user-interface thread to change and save the stored settings; see
    // ConfigWriteBack. `done` runs here afterwards (not at all if the connection is gone).
    void write_config(std::function<void(ConfigData&)> change,
                      std::function<void(bool saved)> done = {});
    // Milliseconds of a wait of `seconds` on the manager's time scale.
    int wait_ms(double seconds) const;

Q_SIGNALS:
    void finished();

private:
    friend class WebSocketManager;

    enum class Phase { Idle, BeforeOpen, Opening, AfterOpen, Receiving, Closing, Waiting, Done };

    struct Pending {
        QByteArray frame;  // empty with a job
        OrderedJob job;
        std::function<void()> applied;
        quint64 attempt = 0;  // the attempt whose socket received the frame
    };
    struct QueryState {
        QStringList commands;
        int index = 0;
        std::function<bool(const QByteArray&, BaseAdapter&)> is_answer;
        std::function<void()> done;
        bool waiting = false;
    };

    void attempt();
    void run_before_open(std::size_t index, quint64 attempt);
    void open_socket(quint64 attempt);
    void on_connected();
    void run_after_open(std::size_t index, quint64 attempt);
    void on_socket_error();
    void abort_socket();
    void end_attempt();
    void schedule_retry(std::optional<int> http_status);
    void end_task(const QString& state);
    void begin_close();
    void cleanup();
    void stop_timers();

    void on_frame(const QByteArray& frame);
    void enqueue(Pending item);
    void process_next();
    void apply_outcome(const QByteArray* frame, const FrameOutcome& outcome);  // null: a job
    void publish_stats();
    void report_dropped();

    void on_tick();
    void heartbeat_check();
    void flush_send_queue();
    void send_next_query();
    void advance_query();

    WebSocketManager& manager_;
    const QString url_;
    const QString source_name_;
    std::shared_ptr<BaseAdapter> adapter_;  // shared with a parse in flight
    const std::vector<ConnectionHooks*> hooks_;
    const SourceKind kind_;

    Phase phase_ = Phase::Idle;
    quint64 attempt_ = 0;  // callbacks of an earlier attempt find a newer number and do nothing
    QUrl dial_url_;
    QWebSocket* socket_ = nullptr;
    bool ever_opened_ = false;  // this attempt reached the open state
    bool handshake_timed_out_ = false;
    bool pong_timed_out_ = false;
    int close_code_ = 0;
    int handshake_status_ = 0;
    QString pre_open_error_;  // what the socket reported before it opened (a refused handshake)
    double last_frame_at_ = 0;

    QTimer* handshake_timer_ = nullptr;
    QTimer* ping_timer_ = nullptr;
    QTimer* pong_deadline_ = nullptr;
    QTimer* tick_timer_ = nullptr;
    QTimer* retry_timer_ = nullptr;
    QTimer* query_deadline_ = nullptr;
    QTimer* close_timer_ = nullptr;

    std::deque<Pending> pending_;
    qint64 pending_bytes_ = 0;
    int pending_frames_ = 0;
    bool processing_ = false;
    quint64 dropped_in_burst_ = 0;
    ConnectionStats stats_;

    std::optional<QueryState> query_;
};

}  // namespace lumaris
