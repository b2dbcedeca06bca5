#pragma once

#include "acquisition/websocket_manager.h"
#include "adapters/base_adapter.h"
#include "config/config_data.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace lumaris {

inline constexpr double HTTP_POLL_STARTUP_STAGGER_SEC = 1.0;
// A longer body is a failed request, as for the start-up history.
inline constexpr qint64 kHttpPollBodyLimit = 4LL * 1024 * 1024;

struct HTTPPollingOptions {
    // Scales every wait of the poller (intervals, stagger, tick, time-outs, log quiet time);
    // rehearsals on the simulator and tests run it faster.
    double time_scale = 1.0;
};

class PollWorker;

// Polls one URL on its own thread "HTTPPoll-<source>": a poll starts on the first
// half-second tick after the interval has elapsed, never while the previous one runs; an
// unchanged body delivers nothing; errors are logged at most once a minute per text.
class HTTPPollingConnection {
public:
    HTTPPollingConnection(QString url, QString source_name, std::unique_ptr<BaseAdapter> adapter,
                          int poll_interval, bool verify_tls, HTTPPollingOptions options = {});
    ~HTTPPollingConnection();
    HTTPPollingConnection(const HTTPPollingConnection&) = delete;
    HTTPPollingConnection& operator=(const HTTPPollingConnection&) = delete;

    // `startup_delay` in (unscaled) seconds before the first poll.
    void start(MessageCallback callback, double startup_delay);
    // Signals the thread (aborting a request in flight); join() waits for it. Once join()
    // returns, the callback is never called again.
    void request_stop();
    void join();
    void stop() {
        request_stop();
        join();
    }

    const QString& url() const { return url_; }
    const QString& source_name() const { return source_name_; }
    int poll_interval() const { return poll_interval_; }
    bool last_request_ok() const { return last_request_ok_.load(); }
    double last_request_time() const { return last_request_time_.load(); }
    // "ok", "error" or "unknown" (no request finished yet).
    QString status() const;

private:
    friend class PollWorker;
    class Thread;

    QString url_;
    QString source_name_;
    std::unique_ptr<BaseAdapter> adapter_;
    int poll_interval_;
    bool verify_tls_;
    HTTPPollingOptions options_;
    MessageCallback callback_;
    double startup_delay_ = 0;

    std::atomic<bool> running_{false};
    std::atomic<bool> last_request_ok_{false};
    std::atomic<double> last_request_time_{0};

    std::mutex worker_mutex_;
    PollWorker* worker_ = nullptr;  // lives on the thread while it runs
    std::unique_ptr<QThread> thread_;
};

// Keeps one polling connection per polled URL (EQSC kinds, the Talvo typhoon, an HTTP
// custom source). Start, reload and stop run on the caller's thread; the callback is called
// on the polling threads.
class HTTPPollingManager {
public:
    explicit HTTPPollingManager(MessageCallback message_callback, HTTPPollingOptions options = {});
    ~HTTPPollingManager();
    HTTPPollingManager(const HTTPPollingManager&) = delete;
    HTTPPollingManager& operator=(const HTTPPollingManager&) = delete;

    void start_all_connections();
    void reload_connections();
    // Every connection stopped and joined: no callback once this returns.
    void stop_all();
    // "ok", "error" or "unknown".
    QString get_custom_source_status(const QString& url) const;
    // URL -> "ok", "error" or "unknown" for every running connection.
    QMap<QString, QString> get_connection_status() const;
    QStringList polled_urls() const;
    bool running() const { return running_; }

    static bool is_http_source_enabled(const ConfigData& config, const QString& url);
    // Why a custom HTTP URL cannot be polled; empty when it can.
    static QString custom_url_problem(const QString& url);
    // The adapter class and name for a polled URL; nothing when it is not polled.
    static std::optional<AdapterChoice> adapter_choice(const ConfigData& config,
                                                       const QString& url);
    // collect_desired_http_urls() of the current configuration, logging what it leaves out.
    QStringList _collect_desired_http_urls() const;

private:
    MessageCallback message_callback_;
    HTTPPollingOptions options_;
    bool running_ = false;
    QMap<QString, std::shared_ptr<HTTPPollingConnection>> connections_;
    QSet<QString> unconfigured_logged_;
};

}  // namespace lumaris
