#pragma once

#include "acquisition/frame_dispatch.h"
#include "adapters/base_adapter.h"
#include "record/event_record.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QNetworkAccessManager;
class QTimer;
class QWebSocket;

namespace lumaris {

using MessageCallback = std::function<void(const QString& source_name, const EventRecord& record)>;

// Heartbeat policy of a connection, by the kind of service behind its URL.
struct SourceKind {
    QString name;         // kovra, whews, talvo, wolfx, nowquake, p2pquake, eqsc, openquake, other
    int timeout_seconds;  // 0: not monitored
    QString probe;        // "", "text" ("ping") or "json" ({"type":"ping"})
};
SourceKind classify_source_kind(const QString& url);

// Seconds to wait before attempt `attempt` + 1: the status wait of a refused handshake when
// there is one, else min(2 x attempt, 30).
double reconnect_wait_seconds(int attempt, std::optional<int> http_status);
// The HTTP status in the error text of a refused opening handshake.
std::optional<int> http_status_of(const QString& error_text);

struct HealthEntry {
    QString source_name;
    QString source_kind;
    int timeout_seconds = 0;
    double last_message_ts = 0;
    double last_heartbeat_ts = 0;
    double last_ping_ts = 0;
    double last_pong_ts = 0;
    double last_auto_ping_ts = 0;
    int timeout_count = 0;
    int auto_ping_count = 0;
    QString heartbeat_state = QStringLiteral("unknown");
};

struct HealthStatus : HealthEntry {
    bool enabled = false;
    QString connection_state;
    std::optional<double> heartbeat_age_seconds;
};

struct WebSocketManagerOptions {
    // Scales every wait of the manager (back-off, status waits, stagger, release and query
    // timing); rehearsals on the simulator and tests run it faster.
    double time_scale = 1.0;
};

// Provider steps in a connection's life. Each provider adds its own; the manager calls
// them in this order: before each attempt, right after opening, for frames, on cleanup.
class WsConnection;
class ConnectionHooks {
public:
    virtual ~ConnectionHooks() = default;
    virtual bool applies_to(const QString& url) const = 0;
    // Before an attempt; call proceed() when the connection may open (possibly later).
    virtual void before_open(WsConnection& /*connection*/, std::function<void()> proceed) {
        proceed();
    }
    // After opening; call done() when the connection may start its normal receive loop.
    virtual void after_open(WsConnection& /*connection*/, std::function<void()> done) { done(); }
    // A frame has been processed (on the connection's loop).
    virtual void on_frame(WsConnection& /*connection*/, const QByteArray& /*frame*/,
                          const FrameOutcome& /*out*/) {}
    virtual void on_cleanup(WsConnection& /*connection*/) {}
};

class WebSocketManager;

// One long-lived connection: connecting, open, waiting to reconnect. Lives on the
// manager's thread; frames are parsed on worker threads one at a time, in arrival order.
class WsConnection : public QObject {
    Q_OBJECT

public:
    WsConnection(WebSocketManager& manager, QString url, QString source_name,
                 std::shared_ptr<BaseAdapter> adapter);
    ~WsConnection() override;

    const QString& url() const { return url_; }
    const QString& source_name() const { return source_name_; }
    BaseAdapter& adapter() { return *adapter_; }
    WebSocketManager& manager() { return manager_; }

    void start();
    void stop();  // ends the task: closes the socket, stops every timer
    bool is_open() const;
    bool send_text(const QString& text, QString* error = nullptr);
    // Queries of the after-open step: send, then wait for the first frame `is_answer` accepts.
    void run_queries(const QStringList& commands,
                     std::function<bool(const QByteArray& frame, BaseAdapter& adapter)> is_answer,
                     std::function<void()> done);

Q_SIGNALS:
    void finished();

private:
    friend class WebSocketManager;
    void attempt();
    void open_socket();
    void on_connected();
    void on_disconnected();
    void on_frame(const QByteArray& frame);
    void process_next_frame();
    void apply_outcome(const QByteArray& frame, const FrameOutcome& outcome);
    void on_tick();
    void heartbeat_check();
    void flush_send_queue();
    void schedule_retry(std::optional<int> http_status);
    void end_task(const QString& state);
    void send_next_query();
    void advance_query();
    void cleanup();
    int scaled_ms(double seconds) const;

    WebSocketManager& manager_;
    QString url_;
    QString source_name_;
    std::shared_ptr<BaseAdapter> adapter_;  // shared with a parse in flight
    std::vector<ConnectionHooks*> hooks_;
    const SourceKind kind_;  // heartbeat rules of the URL

    QWebSocket* socket_ = nullptr;
    bool ever_opened_ = false;  // this attempt reached the open state
    bool handshake_timed_out_ = false;
    bool pong_timed_out_ = false;
    bool querying_ = false;
    bool stopped_ = false;
    bool in_receive_loop_ = false;
    double last_frame_at_ = 0;

    QTimer* handshake_timer_ = nullptr;
    QTimer* ping_timer_ = nullptr;
    QTimer* pong_deadline_ = nullptr;
    QTimer* tick_timer_ = nullptr;
    QTimer* retry_timer_ = nullptr;
    QTimer* query_deadline_ = nullptr;  // the current query command's answer

    std::deque<QByteArray> pending_frames_;
    qint64 pending_bytes_ = 0;
    bool processing_ = false;
    bool overflow_logged_ = false;

    struct QueryState {
        QStringList commands;
        int index = 0;
        std::function<bool(const QByteArray&, BaseAdapter&)> is_answer;
        std::function<void()> done;
        bool waiting = false;
    };
    std::optional<QueryState> query_;
};

class WebSocketManager : public QObject {
    Q_OBJECT

public:
    explicit WebSocketManager(MessageCallback message_callback,
                              WebSocketManagerOptions options = {}, QObject* parent = nullptr);
    ~WebSocketManager() override;

    // ---- on the manager's own thread
    void start_all_connections();
    void reload_connections();
    void stop_all();
    bool send_message_async(const QString& url, const QString& text);

    // ---- from any thread
    bool send_message(const QString& url, const QString& text);
    QMap<QString, QString> get_connection_status() const;
    QMap<QString, HealthStatus> get_health_status() const;
    bool is_connection_active(const QString& url) const;
    void update_enabled_sources(const QMap<QString, bool>& flags);
    std::pair<QString, QString> get_kovra_auth_status() const;
    std::pair<QString, QString> get_eqsc_auth_status() const;

    // The adapter for a URL with its route tag, or null for a URL that must not be connected.
    std::unique_ptr<BaseAdapter> get_adapter(const QString& url,
                                             QString* source_name = nullptr) const;
    QStringList _collect_desired_ws_urls() const;
    // Drops URLs whose service the deployment leaves unset (state "unconfigured", one log line).
    QStringList dialable(const QStringList& urls);
    bool running() const;

    // Provider steps; owned by the manager.
    void add_hooks(std::unique_ptr<ConnectionHooks> hooks);
    std::vector<ConnectionHooks*> hooks_for(const QString& url) const;

    // Wolfx release event: set once the aggregate connection has finished its queries.
    bool wolfx_release_exists() const { return wolfx_release_.has_value(); }
    bool wolfx_released() const { return wolfx_release_.value_or(false); }
    void set_wolfx_released();
    void reset_wolfx_release(bool released);

    const WebSocketManagerOptions& options() const { return options_; }
    QNetworkAccessManager& network();

Q_SIGNALS:
    void wolfx_release_set();
    void all_started();  // every connection task of the staged start-up exists
    void stopped();

private:
    friend class WsConnection;

    // State shared with other threads; written on the manager's thread under the lock.
    void set_state(const QString& url, const QString& state);
    void mark_health(const QString& url, const std::function<void(HealthEntry&)>& change);
    HealthEntry& health_locked(const QString& url);
    bool run_flag(const QString& url) const;
    void set_run_flag(const QString& url, bool on);
    int& attempts_locked(const QString& url);
    void register_socket(const QString& url, WsConnection* connection);
    void unregister_socket(const QString& url);
    std::optional<QString> take_queued(const QString& url);
    void deliver(const QString& source_name, const EventRecord& record);
    bool should_log_error(const QString& url, const QString& summary);

    void start_connection(const QString& url);
    void run_stage(int index);
    void run_p2pquake_backfill(std::function<void()> done);

    MessageCallback message_callback_;
    WebSocketManagerOptions options_;
    bool running_ = true;

    mutable std::mutex mutex_;  // guards everything below that other threads read
    QMap<QString, QString> connection_states_;
    QMap<QString, bool> enabled_sources_;
    QMap<QString, int> reconnect_attempts_;
    QMap<QString, HealthEntry> health_;
    QMap<QString, QQueue<QString>> send_queues_;
    QMap<QString, WsConnection*> open_connections_;
    QMap<QString, std::pair<QString, QString>> kovra_auth_;

    QMap<QString, QPointer<WsConnection>> tasks_;  // manager thread only
    QMap<QString, std::pair<double, QString>> error_log_memory_;
    std::optional<bool> wolfx_release_;
    std::vector<std::unique_ptr<ConnectionHooks>> hooks_;
    QNetworkAccessManager* network_ = nullptr;
    QNetworkAccessManager* backfill_network_ = nullptr;  // direct, no system proxy
    bool reloading_ = false;
    QSet<QString> unconfigured_logged_;

    // staged start-up
    std::vector<std::pair<QString, QStringList>> stages_;
    int created_tasks_ = 0;
};

// Owns the background thread "WebSocketThread" and the manager living on it; the
// user-interface side talks to the manager only through this.
class WebSocketRunner {
public:
    explicit WebSocketRunner(MessageCallback message_callback,
                             WebSocketManagerOptions options = {});
    ~WebSocketRunner();
    WebSocketRunner(const WebSocketRunner&) = delete;
    WebSocketRunner& operator=(const WebSocketRunner&) = delete;

    WebSocketManager* manager() const { return manager_; }
    void start();
    void reload();
    // Stops every connection and the thread; waits at most `timeout_ms`.
    bool stop(int timeout_ms = 3000);

private:
    QThread thread_;
    WebSocketManager* manager_ = nullptr;
};

}  // namespace lumaris
