#pragma once

#include "acquisition/frame_dispatch.h"
#include "acquisition/websocket_connection.h"
#include "adapters/base_adapter.h"
#include "record/event_record.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace lumaris {

class Config;

using MessageCallback = std::function<void(const QString& source_name, const EventRecord& record)>;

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
    // timing, hook waits); rehearsals on the simulator and tests run it faster.
    double time_scale = 1.0;
};

// The adapter class serving a URL, its source name and route tag.
struct AdapterChoice {
    QString class_name;
    QString source_name;
    QString route;
};

// The WebSocket URLs the configuration asks to connect, in connection order: `ws_urls` less
// retired paths and sources of another provider or switched off, then the custom source when
// it is a WebSocket URL. `log` reports the retired paths skipped.
QStringList collect_desired_ws_urls(const ConfigData& config, bool log);

// Applies a connection's settings change to the live configuration and saves it; calls the
// change's `done` with the result. For the user-interface thread.
bool apply_config_write_back(Config& config, const ConfigWriteBack& write_back);

// Keeps one connection per enabled WebSocket source: the staged start-up, hot reload, stop,
// the status and health tables, the send queues, and the parse pool the connections share.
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
    // Sends the Kovra authentication on the open aggregate connection (a new key without a
    // reconnect); false when the key is empty or no such connection is open.
    bool send_kovra_auth(const QString& api_key);
    std::pair<QString, QString> get_whews_cea_auth_status() const;
    std::pair<QString, QString> get_eqsc_auth_status() const;

    // Authentication state per URL, written by the provider hooks on the manager's thread.
    struct AuthState {
        QString state = QStringLiteral("none");  // none, pending, ok, failed
        QString message;
        bool awaiting = false;  // Kovra: an answer to the authentication is due
    };
    void set_auth_state(const QString& url, const AuthState& state);
    AuthState auth_state(const QString& url) const;
    ConnectionStats connection_stats(const QString& url) const;

    // The adapter class for a URL, decided once per URL (warnings for refused URLs are
    // logged then); nothing for a URL that must not be connected.
    std::optional<AdapterChoice> adapter_choice(const QString& url) const;
    // A new adapter for a URL with its route tag, or null for a URL that must not be
    // connected or whose adapter class is not built in.
    std::unique_ptr<BaseAdapter> get_adapter(const QString& url,
                                             QString* source_name = nullptr) const;
    bool has_adapter(const QString& url) const;
    QStringList _collect_desired_ws_urls() const;
    // Drops URLs whose service the deployment leaves unset (state "unconfigured", one log line).
    QStringList dialable(const QStringList& urls);
    bool running() const;

    // Provider steps, owned by the manager; add them before the manager starts.
    void add_hooks(std::unique_ptr<ConnectionHooks> hooks);
    std::vector<ConnectionHooks*> hooks_for(const QString& url) const;

    // Straight to the message callback, without the dispatch (start-up history records).
    void deliver(const QString& source_name, const EventRecord& record);
    // Parsing and other blocking work of the connections; sized to their number so that a
    // slow parse on one connection never waits for, or holds up, another.
    QThreadPool& parse_pool() { return parse_pool_; }
    QNetworkAccessManager& network();

    // Wolfx release event: set once the aggregate connection has finished its queries.
    bool wolfx_release_exists() const { return wolfx_release_.has_value(); }
    bool wolfx_released() const { return wolfx_release_.value_or(false); }
    void set_wolfx_released();
    void reset_wolfx_release(bool released);

    const WebSocketManagerOptions& options() const { return options_; }

Q_SIGNALS:
    void wolfx_release_set();
    // The Kovra authentication was queued on an open connection (manager's thread).
    void kovra_auth_queued(const QString& url);
    void all_started();  // every connection task of the staged start-up exists
    void stopped();
    // Emitted on the manager's thread; connect it to the user-interface thread (queued).
    void config_write_requested(const lumaris::ConfigWriteBack& write_back);

private:
    friend class WebSocketConnection;

    // State shared with other threads; written on the manager's thread under the lock.
    void set_state(const QString& url, const QString& state);
    void mark_health(const QString& url, const std::function<void(HealthEntry&)>& change);
    HealthEntry& health_locked(const QString& url);
    bool run_flag(const QString& url) const;
    void set_run_flag(const QString& url, bool on);
    int count_attempt(const QString& url);
    void opened(const QString& url, WebSocketConnection* connection);
    void closed(const QString& url, const WebSocketConnection* connection);
    std::optional<QString> take_queued(const QString& url);
    void set_stats(const QString& url, const ConnectionStats& stats);
    bool should_log_error(const QString& url, const QString& summary);
    // True the first time since the URL last opened that it fails this way: repeats of the
    // same failure on every retry go to the debug log, and the retry summary says the rest.
    bool first_failure_of_kind(const QString& url, const QString& summary);
    // A connection that failed and waits to retry (attempt: its failures since it last
    // opened), and the end of that, by opening or stopping.
    void note_retrying(const QString& url, const QString& source_name, int attempt);
    void note_not_retrying(const QString& url);
    void log_retry_summary();
    void request_config_write(WebSocketConnection& connection,
                              std::function<void(ConfigData&)> change,
                              std::function<void(bool)> done);

    void start_connection(const QString& url);
    void forget_task(const QString& url, WebSocketConnection* connection);
    void size_parse_pool();
    void run_stage(int index);
    void run_staged_start_hooks(const QStringList& group, std::function<void()> done);

    MessageCallback message_callback_;
    WebSocketManagerOptions options_;
    bool running_ = true;

    mutable std::mutex mutex_;  // guards everything below that other threads read
    QMap<QString, QString> connection_states_;
    QMap<QString, bool> enabled_sources_;
    QMap<QString, int> reconnect_attempts_;
    QMap<QString, HealthEntry> health_;
    QMap<QString, QQueue<QString>> send_queues_;
    QMap<QString, WebSocketConnection*> open_connections_;
    QMap<QString, AuthState> auth_states_;
    QMap<QString, ConnectionStats> stats_;
    struct CachedChoice {
        bool custom = false;  // the URL was the custom source when decided
        std::optional<AdapterChoice> choice;
    };
    mutable QHash<QString, CachedChoice> adapter_choices_;

    QMap<QString, QPointer<WebSocketConnection>> tasks_;  // manager thread only
    QMap<QString, std::pair<double, QString>> error_log_memory_;
    std::optional<bool> wolfx_release_;
    std::vector<std::unique_ptr<ConnectionHooks>> hooks_;
    QNetworkAccessManager* network_ = nullptr;
    QThreadPool parse_pool_;
    bool reloading_ = false;
    QSet<QString> unconfigured_logged_;
    QMap<QString, QString> failure_kinds_;  // since the URL last opened
    // Sources waiting to retry: one summary line soon after the set grows, then at doubling
    // intervals up to an hour, so a source that never connects costs a few lines a day.
    struct Retrying {
        QString source_name;
        int attempt = 0;
    };
    QMap<QString, Retrying> retrying_;
    QTimer* retry_summary_timer_ = nullptr;
    int retry_summary_step_ = 0;
    // Lets a settings write-back answered after the manager is gone do nothing.
    struct WriteBackChannel;
    std::shared_ptr<WriteBackChannel> write_back_channel_;

    // staged start-up
    std::vector<std::pair<QString, QStringList>> stages_;
    int created_tasks_ = 0;
};

// Owns the background thread "WebSocketThread" and the manager living on its event loop;
// the user-interface side reaches the manager only by scheduling calls onto that loop or
// through the manager's thread-safe operations.
class WebSocketRunner {
public:
    explicit WebSocketRunner(MessageCallback message_callback,
                             WebSocketManagerOptions options = {});
    // Stops and joins the thread, however long that takes.
    ~WebSocketRunner();
    WebSocketRunner(const WebSocketRunner&) = delete;
    WebSocketRunner& operator=(const WebSocketRunner&) = delete;

    // Null once the thread has ended (the manager is deleted on it).
    WebSocketManager* manager() const { return manager_.data(); }
    bool running() const { return thread_.isRunning(); }
    void start();
    // `after` runs on the connection thread once the reload has finished.
    void reload(std::function<void(WebSocketManager&)> after = {});
    // Schedules stop_all() on the loop and ends it. Returns false when that took longer than
    // `limit_ms`: the overrun is logged and the thread is still joined before returning, so
    // it never outlives this object.
    bool stop(int limit_ms = 3000);

private:
    QThread thread_;
    QPointer<WebSocketManager> manager_;
    bool stop_requested_ = false;
};

}  // namespace lumaris

Q_DECLARE_METATYPE(lumaris::ConfigWriteBack)
