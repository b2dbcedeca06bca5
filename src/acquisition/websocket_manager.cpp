/*
 * Runs every configured WebSocket source from one thread. It decides which URLs to dial, picks an
 * adapter for each, and creates one WebSocketConnection per URL, in seven start-up groups with an
 * optional stagger between connections. Connections report back through opened, closed,
 * count_attempt, deliver, mark_health and request_config_write. States, health, open connections,
 * send queues, stats, auth states and run flags live in maps under `mutex_`, so other threads can
 * read status and queue texts. WebSocketRunner owns the thread and moves the manager onto it, and
 * start, reload and stop reach it as queued calls. A settings change goes out by signal to the
 * user-interface thread, and its answer comes back only while the manager and the connection both
 * exist.
 */
#include "acquisition/websocket_manager.h"

#include "acquisition/kovra_hooks.h"
#include "acquisition/provider_hooks.h"
#include "adapters/adapter_registry.h"
#include "adapters/kovra_adapter.h"
#include "base/logger.h"
#include "config/config.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "pipeline/message_store.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace lumaris {

namespace {

// should_log_error stays quiet for a repeat of the same summary on the same URL within this
// window. A different summary is logged at once.
constexpr double kErrorLogQuietSeconds = 60.0;
// The retry summary: first soon after a source starts retrying (a start-up without network
// fails every source within moments, and they share one line), then at doubling intervals.
constexpr double kRetrySummaryFirstSeconds = 5.0;
// After the first summary, each later one waits 60 s times 2 to the power of the step: 60, 120,
// 240, 480, 960, 1920, then the 3600 cap from step 6 on.
constexpr double kRetrySummaryRepeatSeconds = 60.0;
// Every one of these waits is multiplied by options_.time_scale before it reaches the timer.
constexpr double kRetrySummaryLongestSeconds = 3600.0;

QString normalized_url(const QString& url) {
    QString s = url.trimmed().toLower();
    if (s.endsWith(QLatin1Char('/'))) {
        s.chop(1);
    }
    return s;
}

// Takes the last segment, or the one before it when the path ends in a slash: "/a/all" and
// "/a/all/" both give "all". An empty path gives an empty string.
QString last_path_segment(const QString& url) {
    const QString path = QUrl(url).path();
    QString seg = path.section(QLatin1Char('/'), -1);
    if (seg.isEmpty()) {
        seg = path.section(QLatin1Char('/'), -2, -2);
    }
    return seg;
}

// Lowercased host, plus ":port" only when the URL names a port (QUrl::port is -1 otherwise). Two
// URLs compare equal here only if both name the same port or neither names one.
QString host_and_port(const QString& url) {
    const QUrl u(url);
    QString h = u.host().toLower();
    if (u.port() > 0) {
        h += QLatin1Char(':') + QString::number(u.port());
    }
    return h;
}

// Start-up group of a URL, decided by exact comparison with catalog constants (whews by its own
// test). The result 0..6 indexes kStageNames, and anything unmatched falls into group 6.
int stage_of(const QString& url) {
    const SourceCatalog& c = catalog();
    if (url == c.KOVRA_ALL_URL) {
        return 0;
    }
    if (is_whews_url(url)) {
        return 1;
    }
    if (url == c.P2PQUAKE_WSS_URL) {
        return 2;
    }
    if (url == c.WOLFX_ALL_EEW_URL || url == c.WOLFX_CWA_EEW_URL) {
        return 3;
    }
    if (url == c.EQSC_WS_URL) {
        return 4;
    }
    if (url == c.OPENQUAKE_WS_ALL_URL) {
        return 5;
    }
    return 6;
}

// Seven names, in the same order as stage_of's results; start_all_connections loops over exactly
// these seven indices.
const char* const kStageNames[] = {"kovra", "whews",     "p2pquake", "wolfx",
                                   "eqsc",  "openquake", "other"};

}  // namespace

// ---------------------------------------------------------------- pure helpers

std::optional<int> http_status_of(const QString& error_text) {
    // Qt's handshake text is tried first ("status code: 429" gives 429), then a plain "HTTP 503".
    // With neither form present there is no status, and the default backoff applies.
    static const QRegularExpression qt_form(QStringLiteral("status code:\\s*(\\d{3})"));
    static const QRegularExpression http_form(QStringLiteral("HTTP (\\d+)"));
    QRegularExpressionMatch m = qt_form.match(error_text);
    if (!m.hasMatch()) {
        m = http_form.match(error_text);
    }
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    return m.captured(1).toInt();
}

// Worked waits: for 429, attempt 3 gives min(300, 150) = 150 s and attempt 8 reaches the 300 cap.
// For 503 or 521, attempt 2 gives 60 s and the 120 cap holds from attempt 6. Otherwise attempt 1
// waits 2 s and attempt 15 onward waits 30 s.
double reconnect_wait_seconds(int attempt, std::optional<int> http_status) {
    if (http_status == 429) {
        return std::min(300.0, 60.0 + 30.0 * attempt);
    }
    if (http_status == 503 || http_status == 521) {
        return std::min(120.0, 30.0 + 15.0 * attempt);
    }
    return std::min(2.0 * attempt, 30.0);
}

// ---------------------------------------------------------------- settings write-back

struct WebSocketManager::WriteBackChannel {
    // Guards `manager`, which the destructor nulls. Write-back answers hold this channel by
    // shared_ptr, so they can check it from any thread even after the manager is gone.
    std::mutex mutex;
    WebSocketManager* manager = nullptr;  // null once the manager is gone
};

// Applies the change, then saves. An exception from either one is logged and counts as not saved.
// `done` runs exactly once in every case, with the same result this function returns.
bool apply_config_write_back(Config& config, const ConfigWriteBack& write_back) {
    bool saved = false;
    try {
        if (write_back.change) {
            write_back.change(config);
        }
        saved = config.save_config();
    } catch (const std::exception& e) {
        get_logger().warning(QStringLiteral("[%1] 写入配置失败: %2")
                                 .arg(write_back.source_name, QString::fromUtf8(e.what())));
    }
    if (write_back.done) {
        write_back.done(saved);
    }
    return saved;
}

// Packs the connection's configured URL and source name with the change, and wraps `done` so the
// answer is routed back safely.
void WebSocketManager::request_config_write(WebSocketConnection& connection,
                                            std::function<void(ConfigData&)> change,
                                            std::function<void(bool)> done) {
    ConfigWriteBack w;
    w.url = connection.url();
    w.source_name = connection.source_name();
    w.change = std::move(change);
    // Called on the user-interface thread; the answer travels back to this thread and
    // reaches the connection only if it still exists.
    std::shared_ptr<WriteBackChannel> channel = write_back_channel_;
    QPointer<WebSocketConnection> target(&connection);
    // The lock keeps the destructor from nulling `manager` between the check and the post. The
    // QPointer is checked on the manager's thread, so a connection deleted in the meantime never
    // sees the answer. With no `done`, nothing is posted.
    w.done = [channel, target, done = std::move(done)](bool saved) {
        if (!done) {
            return;
        }
        std::lock_guard lock(channel->mutex);
        if (channel->manager == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(
            channel->manager,
            [target, done, saved] {
                if (target) {
                    done(saved);
                }
            },
            Qt::QueuedConnection);
    };
    // The write-back crosses threads by value, which is why its type is registered as a metatype
    // in the constructor.
    Q_EMIT config_write_requested(w);
}

// ---------------------------------------------------------------- manager

WebSocketManager::WebSocketManager(MessageCallback message_callback,
                                   WebSocketManagerOptions options, QObject* parent)
    : QObject(parent),
      message_callback_(std::move(message_callback)),
      options_(options),
      write_back_channel_(std::make_shared<WriteBackChannel>()) {
    // Needed before ConfigWriteBack can travel through a queued signal connection.
    qRegisterMetaType<ConfigWriteBack>();
    write_back_channel_->manager = this;
    parse_pool_.setObjectName(QStringLiteral("WebSocketParse"));
    // Starts at one thread; size_parse_pool raises the limit as connections are created.
    parse_pool_.setMaxThreadCount(1);
    // Built-in hooks go in here, ahead of any start, since hooks must be in place before the
    // manager runs.
    install_builtin_hooks(*this);
    // Single-shot: note_retrying arms it, and log_retry_summary re-arms it with the next, longer
    // interval.
    retry_summary_timer_ = new QTimer(this);
    retry_summary_timer_->setSingleShot(true);
    connect(retry_summary_timer_, &QTimer::timeout, this, &WebSocketManager::log_retry_summary);
}

// The channel is cut first, so no write-back answer can be posted to this object once its teardown
// begins.
WebSocketManager::~WebSocketManager() {
    {
        std::lock_guard lock(write_back_channel_->mutex);
        write_back_channel_->manager = nullptr;
    }
    // Connections go first: their parse watchers must not outlive the pool's jobs' results.
    for (const QPointer<WebSocketConnection>& task : tasks_) {
        // A connection already deleted leaves a null QPointer, and deleting null does nothing.
        delete task.data();
    }
    tasks_.clear();
    // Blocks until every queued or running parse job has finished, before the members those jobs'
    // results reach are destroyed.
    parse_pool_.waitForDone();
}

// Created on first use and parented to the manager, so it is deleted together with it.
QNetworkAccessManager& WebSocketManager::network() {
    if (network_ == nullptr) {
        network_ = new QNetworkAccessManager(this);
    }
    return *network_;
}

bool WebSocketManager::running() const {
    return running_;
}

// The manager takes ownership. The order of addition is the order in which hooks_for hands hooks
// to connections and to the start-up steps.
void WebSocketManager::add_hooks(std::unique_ptr<ConnectionHooks> hooks) {
    hooks_.push_back(std::move(hooks));
}

// Raw pointers owned by `hooks_`, in the order they were added, limited to hooks whose applies_to
// accepts the URL.
std::vector<ConnectionHooks*> WebSocketManager::hooks_for(const QString& url) const {
    std::vector<ConnectionHooks*> out;
    for (const auto& h : hooks_) {
        if (h->applies_to(url)) {
            out.push_back(h.get());
        }
    }
    return out;
}

// Emits on every call, even when the flag was already set.
void WebSocketManager::set_wolfx_released() {
    wolfx_release_ = true;
    Q_EMIT wolfx_release_set();
}

// Clearing the flag emits nothing; only a release announces itself through wolfx_release_set.
void WebSocketManager::reset_wolfx_release(bool released) {
    wolfx_release_ = released;
    if (released) {
        Q_EMIT wolfx_release_set();
    }
}

// Recorded state; get_connection_status reports "connected" over it while the URL has an open
// connection.
void WebSocketManager::set_state(const QString& url, const QString& state) {
    std::lock_guard lock(mutex_);
    connection_states_[url] = state;
}

// Caller must hold `mutex_`. The first use for a URL creates its entry, seeded with the kind and
// heartbeat timeout from classify_source_kind.
HealthEntry& WebSocketManager::health_locked(const QString& url) {
    auto it = health_.find(url);
    if (it == health_.end()) {
        const SourceKind kind = classify_source_kind(url);
        HealthEntry entry;
        entry.source_kind = kind.name;
        entry.timeout_seconds = kind.timeout_seconds;
        it = health_.insert(url, entry);
    }
    return *it;
}

// `change` runs under `mutex_`, which is not recursive, so it must not call any manager method
// that locks it again.
void WebSocketManager::mark_health(const QString& url,
                                   const std::function<void(HealthEntry&)>& change) {
    std::lock_guard lock(mutex_);
    change(health_locked(url));
}

// A URL never flagged counts as allowed to run.
bool WebSocketManager::run_flag(const QString& url) const {
    std::lock_guard lock(mutex_);
    return enabled_sources_.value(url, true);
}

void WebSocketManager::set_run_flag(const QString& url, bool on) {
    std::lock_guard lock(mutex_);
    enabled_sources_[url] = on;
}

// Returns the count after this failure, so the first failure gives 1. opened() and a reload's
// start reset the count to 0.
int WebSocketManager::count_attempt(const QString& url) {
    std::lock_guard lock(mutex_);
    return ++reconnect_attempts_[url];
}

// A successful open resets the failure count, publishes the connection for senders, and clears
// both the remembered failure kind and the retry summary entry.
void WebSocketManager::opened(const QString& url, WebSocketConnection* connection) {
    {
        std::lock_guard lock(mutex_);
        reconnect_attempts_[url] = 0;
        open_connections_[url] = connection;
        // operator[] inserts an empty queue; send_message refuses any URL that has no open
        // connection.
        send_queues_[url];  // make sure the queue exists
    }
    failure_kinds_.remove(url);
    note_not_retrying(url);
}

// True when this summary differs from the last one stored for the URL, and the new one is stored.
// Because opened() clears the memory, the first failure after a good open always reports.
bool WebSocketManager::first_failure_of_kind(const QString& url, const QString& summary) {
    auto it = failure_kinds_.find(url);
    if (it != failure_kinds_.end() && *it == summary) {
        return false;
    }
    failure_kinds_[url] = summary;
    return true;
}

// Only a URL that is newly retrying resets the step and restarts the timer at 5 s (scaled). That
// pulls a pending long interval forward. A URL already listed just updates its attempt count.
void WebSocketManager::note_retrying(const QString& url, const QString& source_name, int attempt) {
    const bool added = !retrying_.contains(url);
    retrying_[url] = {source_name, attempt};
    if (added) {
        retry_summary_step_ = 0;
        retry_summary_timer_->start(
            static_cast<int>(kRetrySummaryFirstSeconds * 1000 * options_.time_scale));
    }
}

// Once no source is retrying, no summary is pending.
void WebSocketManager::note_not_retrying(const QString& url) {
    retrying_.remove(url);
    if (retrying_.isEmpty()) {
        retry_summary_timer_->stop();
    }
}

// Prints one line listing every retrying source with its attempt count. It does nothing after
// stop_all or once the list is empty.
void WebSocketManager::log_retry_summary() {
    if (retrying_.isEmpty() || !running_) {
        return;
    }
    QStringList parts;
    for (auto it = retrying_.cbegin(); it != retrying_.cend(); ++it) {
        parts << QStringLiteral("%1 (%2，已失败 %3 次)")
                     .arg(it->source_name, url_for_log(it.key()))
                     .arg(it->attempt);
    }
    get_logger().warning(QStringLiteral("数据源尚未连接，正在按重连间隔重试: %1")
                             .arg(parts.join(QStringLiteral("、"))));
    const double next = std::min(kRetrySummaryLongestSeconds,
                                 kRetrySummaryRepeatSeconds * std::pow(2.0, retry_summary_step_));
    // The step stops growing at 16. Since 60 × 2^6 already exceeds 3600, the capped wait is
    // reached long before that.
    retry_summary_step_ = std::min(retry_summary_step_ + 1, 16);
    retry_summary_timer_->start(static_cast<int>(next * 1000 * options_.time_scale));
}

void WebSocketManager::closed(const QString& url, const WebSocketConnection* connection) {
    std::lock_guard lock(mutex_);
    // A connection stopped by a reload may finish closing after its successor opened.
    if (open_connections_.value(url) == connection) {
        // The send queue goes together with the entry, so texts queued for this connection and not
        // yet written are discarded.
        open_connections_.remove(url);
        send_queues_.remove(url);
    }
}

// Hands out one queued text per call, oldest first. It returns nothing when the URL has no queue
// or the queue is empty.
std::optional<QString> WebSocketManager::take_queued(const QString& url) {
    std::lock_guard lock(mutex_);
    auto it = send_queues_.find(url);
    if (it == send_queues_.end() || it->isEmpty()) {
        return std::nullopt;
    }
    return it->dequeue();
}

void WebSocketManager::set_stats(const QString& url, const ConnectionStats& stats) {
    std::lock_guard lock(mutex_);
    stats_[url] = stats;
}

ConnectionStats WebSocketManager::connection_stats(const QString& url) const {
    std::lock_guard lock(mutex_);
    // An unknown URL gives zeroed stats.
    return stats_.value(url);
}

void WebSocketManager::set_auth_state(const QString& url, const AuthState& state) {
    std::lock_guard lock(mutex_);
    auth_states_[url] = state;
}

WebSocketManager::AuthState WebSocketManager::auth_state(const QString& url) const {
    std::lock_guard lock(mutex_);
    // An unknown URL gives a default-constructed AuthState.
    return auth_states_.value(url);
}

// Records arriving after stop_all are dropped. An exception from the callback is logged and goes
// no further.
void WebSocketManager::deliver(const QString& source_name, const EventRecord& record) {
    if (!running_ || !message_callback_) {
        return;
    }
    try {
        message_callback_(source_name, record);
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("[%1] 处理消息时出错: %2")
                               .arg(source_name, QString::fromUtf8(e.what())));
    }
}

// Trace with one URL and one summary: logged at t=0, silent at t=30, logged again at t=61. Silent
// calls leave the stamp alone, so a steady repeat logs once a minute. A new summary logs at once
// and replaces the old one.
bool WebSocketManager::should_log_error(const QString& url, const QString& summary) {
    const double now = now_epoch_seconds();
    const auto it = error_log_memory_.constFind(url);
    if (it != error_log_memory_.constEnd() && it->second == summary &&
        now - it->first < kErrorLogQuietSeconds) {
        return false;
    }
    error_log_memory_[url] = {now, summary};
    return true;
}

// ---------------------------------------------------------------- adapters

namespace {

// The adapter table, first match wins; logs why a URL is refused.
std::optional<AdapterChoice> choose_adapter(const QString& url) {
    // First match wins, so order matters. Any URL on the all_eew host is decided here and refused
    // unless its path ends in /all_eew or /cwa_eew. The three fields are the class name, the
    // source name and the route, which get_adapter stores on the adapter.
    const SourceCatalog& c = catalog();
    const QString host = host_and_port(url);
    if (!host.isEmpty() && host == host_and_port(c.WOLFX_ALL_EEW_URL)) {
        const QString path = QUrl(url).path();
        if (path.endsWith(QLatin1String("/all_eew"))) {
            return AdapterChoice{QStringLiteral("WolfxAdapter"), QStringLiteral("wolfx_all_eew"),
                                 QStringLiteral("wolfx_all_eew")};
        }
        if (path.endsWith(QLatin1String("/cwa_eew"))) {
            return AdapterChoice{QStringLiteral("WolfxAdapter"), QStringLiteral("wolfx_cwa_eew"),
                                 QStringLiteral("wolfx_cwa_eew")};
        }
        return std::nullopt;
    }
    if (url == c.NOWQUAKE_CENCINT_WSS_URL) {
        return AdapterChoice{QStringLiteral("NowquakeCencintAdapter"), QStringLiteral("cenc-ir"),
                             QStringLiteral("cenc-ir")};
    }
    // Always refused, with a warning. adapter_choice's cache keeps that warning to once per URL.
    if (url == c.EQSC_WS_URL) {
        get_logger().warning(QStringLiteral("已拒绝连接 EQSC WebSocket（请改用 HTTP 轮询）: %1")
                                 .arg(url_for_log(url)));
        return std::nullopt;
    }
    // Path "/ws/jma" gives source and route "whews_jma". An empty last segment becomes "all", so
    // both are "whews_all".
    if (is_whews_url(url)) {
        QString path = last_path_segment(url);
        if (path.isEmpty()) {
            path = QStringLiteral("all");
        }
        return AdapterChoice{QStringLiteral("WhewsAdapter"), QStringLiteral("whews_") + path,
                             path == QLatin1String("all") ? QStringLiteral("whews_all")
                                                          : QStringLiteral("whews_") + path};
    }
    if (is_talvo_project_url(url)) {
        return AdapterChoice{QStringLiteral("TalvoProjectAdapter"), QStringLiteral("talvo"),
                             QStringLiteral("talvo_all")};
    }
    // Only a last segment equal to "all" (any case) is accepted. The source name keeps the
    // segment's own spelling, while the route is always "all".
    if (is_kovra_url(url)) {
        const QString seg = last_path_segment(url);
        if (seg.compare(QLatin1String("all"), Qt::CaseInsensitive) != 0) {
            get_logger().warning(QStringLiteral("已拒绝连接已下线的 Kovra 路径（仅保留 /all）: %1")
                                     .arg(url_for_log(url)));
            return std::nullopt;
        }
        return AdapterChoice{QStringLiteral("KovraAdapter"), seg, QStringLiteral("all")};
    }
    // Matched by scheme plus host and port only, so any path on that host is accepted.
    if (is_ws_scheme_key(url) && !host.isEmpty() && host == host_and_port(c.P2PQUAKE_WSS_URL)) {
        return AdapterChoice{QStringLiteral("P2PQuakeWebSocketAdapter"),
                             QStringLiteral("p2pquake_ws"), QStringLiteral("p2pquake_ws")};
    }
    if (is_ws_scheme_key(url) && !host.isEmpty() && host == host_and_port(c.OPENQUAKE_WS_ALL_URL)) {
        return AdapterChoice{QStringLiteral("OpenQuakeApiAdapter"), QStringLiteral("openquake"),
                             QStringLiteral("openquake")};
    }
    // Read from the live settings; this is the one choice that can change without the URL
    // changing.
    if (is_ws_scheme_key(url) && is_custom_data_source_url(url, *current_config())) {
        return AdapterChoice{QStringLiteral("CustomAdapter"), QStringLiteral("custom"),
                             QStringLiteral("custom")};
    }
    get_logger().warning(
        QStringLiteral("未识别的 WebSocket URL，跳过建连: %1").arg(url_for_log(url)));
    return std::nullopt;
}

}  // namespace

// Cached per URL together with the custom-source test result at the time of the decision. The lock
// is dropped while choose_adapter runs, since it logs and reads the settings.
std::optional<AdapterChoice> WebSocketManager::adapter_choice(const QString& url) const {
    // Only the custom-source test depends on the settings; a URL that becomes (or stops
    // being) the custom source is decided afresh.
    const bool custom = is_custom_data_source_url(url, *current_config());
    {
        std::lock_guard lock(mutex_);
        const auto it = adapter_choices_.constFind(url);
        if (it != adapter_choices_.constEnd() && it->custom == custom) {
            return it->choice;
        }
    }
    std::optional<AdapterChoice> choice = choose_adapter(url);
    // A choice whose class the registry cannot build is turned into "no adapter". That outcome is
    // cached too, so it is logged once.
    if (choice && !AdapterRegistry::instance().can_create(choice->class_name)) {
        get_logger().debug(QStringLiteral("尚无适配器 %1，跳过建连: %2")
                               .arg(choice->class_name, url_for_log(url)));
        choice.reset();
    }
    std::lock_guard lock(mutex_);
    adapter_choices_.insert(url, CachedChoice{custom, choice});
    return choice;
}

bool WebSocketManager::has_adapter(const QString& url) const {
    return adapter_choice(url).has_value();
}

// Builds a new adapter on every call. It returns null when there is no choice or the registry
// fails, and only a success writes *source_name.
std::unique_ptr<BaseAdapter> WebSocketManager::get_adapter(const QString& url,
                                                           QString* source_name) const {
    const std::optional<AdapterChoice> choice = adapter_choice(url);
    if (!choice) {
        return nullptr;
    }
    std::unique_ptr<BaseAdapter> adapter =
        AdapterRegistry::instance().create(choice->class_name, choice->source_name, url);
    if (!adapter) {
        return nullptr;
    }
    adapter->_manager_source_type = choice->route;
    if (source_name != nullptr) {
        *source_name = choice->source_name;
    }
    return adapter;
}

// Works on a copy, so disabling the whews dedicated endpoints leaves the caller's settings
// untouched. Order follows ws_urls, and duplicates there are kept. Only the custom URL is checked
// against the list before being appended.
QStringList collect_desired_ws_urls(const ConfigData& source, bool log) {
    ConfigData config = source;
    config._disable_whews_dedicated_endpoints();
    QStringList out;
    for (const QString& url : config.ws_urls) {
        if (url.contains(QLatin1String("kovra"), Qt::CaseInsensitive) &&
            !normalized_url(url).endsWith(QLatin1String("/all"))) {
            if (log) {
                get_logger().warning(
                    QStringLiteral("跳过已移除的 Kovra 路径: %1").arg(url_for_log(url)));
            }
            continue;
        }
        if (is_whews_dedicated_endpoint(url) || is_whews_cea_split_endpoint(url)) {
            if (log) {
                get_logger().debug(
                    QStringLiteral("跳过已废弃的 WeJet 专用端点: %1").arg(url_for_log(url)));
            }
            continue;
        }
        if (!config.is_url_active_for_provider(url)) {
            continue;
        }
        // A URL with no enabled entry counts as enabled.
        if (config.enabled_sources.value(url, true)) {
            out << url;
        }
    }
    const QString custom = config.custom_data_source_url.trimmed();
    if (!custom.isEmpty() && is_ws_scheme_key(custom) && !out.contains(custom)) {
        out << custom;
    }
    return out;
}

QStringList WebSocketManager::_collect_desired_ws_urls() const {
    return collect_desired_ws_urls(*current_config(), true);
}

// Drops URLs whose endpoint is not configured and marks them "unconfigured". Each is logged once
// for the manager's lifetime, because `unconfigured_logged_` is never cleared.
QStringList WebSocketManager::dialable(const QStringList& urls) {
    QStringList out;
    for (const QString& url : urls) {
        if (!is_endpoint_configured(url)) {
            if (!unconfigured_logged_.contains(url)) {
                unconfigured_logged_.insert(url);
                get_logger().info(
                    QStringLiteral("数据源服务地址未配置，不建立连接: %1").arg(url_for_log(url)));
            }
            set_state(url, QStringLiteral("unconfigured"));
            continue;
        }
        out << url;
    }
    return out;
}

// ---------------------------------------------------------------- connections

void WebSocketManager::size_parse_pool() {
    // One thread per connection, so a slow parse on one never waits for another's; one
    // more for a stopped connection's last parse and the start-up history.
    parse_pool_.setMaxThreadCount(std::max(1, static_cast<int>(tasks_.size()) + 1));
}

// Does nothing while a live task exists for the URL. An entry whose connection has been deleted
// (null QPointer) is replaced. No adapter means no task; the reason was logged when the adapter
// was chosen.
void WebSocketManager::start_connection(const QString& url) {
    if (tasks_.contains(url) && tasks_.value(url)) {
        return;
    }
    QString name;
    std::shared_ptr<BaseAdapter> adapter = get_adapter(url, &name);
    if (!adapter) {
        return;
    }
    const QString display = current_config()->get_source_name(url);
    // The first display name recorded in health stays; later starts do not overwrite it.
    mark_health(url, [&display](HealthEntry& h) {
        if (h.source_name.isEmpty()) {
            h.source_name = display;
        }
    });
    // The configured display name wins; the adapter's source name is the fallback. The adapter
    // becomes shared here, since a parse in flight also holds it.
    auto* connection = new WebSocketConnection(*this, url, display.isEmpty() ? name : display,
                                               std::move(adapter), hooks_for(url));
    tasks_[url] = connection;
    size_parse_pool();
    // Connected before start(), so even a connection that finishes at once is forgotten.
    connect(connection, &WebSocketConnection::finished, this,
            [this, url, connection] { forget_task(url, connection); });
    // Read by the stagger logic; any task created in this start-up makes the next one wait.
    ++created_tasks_;
    connection->start();
}

// The map entry is removed only if it still points to this connection, because a reload may have
// put a successor there. The finished connection itself is always deleted later.
void WebSocketManager::forget_task(const QString& url, WebSocketConnection* connection) {
    if (tasks_.value(url) == connection) {
        tasks_.remove(url);
        note_not_retrying(url);  // it gave up or was stopped
    }
    connection->deleteLater();
    size_parse_pool();
}

// Does nothing unless the manager is running. URLs keep their config order within a group, except
// the wolfx group, which is sorted all_eew, then cwa_eew, then the rest by URL.
void WebSocketManager::start_all_connections() {
    if (!running_) {
        return;
    }
    const QStringList urls = dialable(_collect_desired_ws_urls());
    for (const QString& url : urls) {
        set_run_flag(url, true);
    }
    if (urls.isEmpty()) {
        const auto config = current_config();
        QStringList keys;
        for (const auto& [key, on] : config->enabled_sources) {
            if (is_ws_scheme_key(key) && on) {
                keys << url_for_log(key);
            }
        }
        QStringList configured;
        for (const QString& u : config->ws_urls) {
            configured << url_for_log(u);
        }
        get_logger().warning(
            QStringLiteral(
                "ws_urls为空，没有可连接的数据源！配置列表: [%1]，启用的 WebSocket 开关: [%2]")
                .arg(configured.join(QStringLiteral(", ")), keys.join(QStringLiteral(", "))));
    } else {
        QStringList shown;
        for (const QString& u : urls) {
            shown << url_for_log(u);
        }
        get_logger().info(QStringLiteral("准备连接 %1 个数据源: %2")
                              .arg(urls.size())
                              .arg(shown.join(QStringLiteral(", "))));
    }
    stages_.clear();
    for (int s = 0; s < 7; ++s) {
        QStringList group;
        for (const QString& url : urls) {
            if (stage_of(url) == s) {
                group << url;
            }
        }
        if (s == 3) {
            const SourceCatalog& c = catalog();
            std::sort(group.begin(), group.end(), [&c](const QString& a, const QString& b) {
                auto rank = [&c](const QString& u) {
                    return u == c.WOLFX_ALL_EEW_URL ? 0 : u == c.WOLFX_CWA_EEW_URL ? 1 : 2;
                };
                // Ties on rank are broken by the URL string, so the order is stable.
                return std::make_pair(rank(a), a) < std::make_pair(rank(b), b);
            });
        }
        stages_.emplace_back(QString::fromLatin1(kStageNames[s]), group);
    }
    created_tasks_ = 0;
    run_stage(0);
}

// The hooks' start-up steps for every URL of a group, one after the other.
void WebSocketManager::run_staged_start_hooks(const QStringList& group,
                                              std::function<void()> done) {
    // One step per URL and matching hook, in group order and then hook order. URLs with no adapter
    // get none. Each hook must call its callback for the chain, and every later group, to go on. A
    // stop midway ends the chain without calling `done`.
    auto steps = std::make_shared<std::vector<std::pair<ConnectionHooks*, QString>>>();
    for (const QString& url : group) {
        if (!has_adapter(url)) {
            continue;
        }
        for (ConnectionHooks* h : hooks_for(url)) {
            steps->emplace_back(h, url);
        }
    }
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    QPointer<WebSocketManager> self(this);
    // The chain holds itself only weakly; a pending step's callback keeps it alive.
    *next = [self, steps, weak = std::weak_ptr(next), done = std::move(done)](std::size_t i) {
        if (!self || !self->running_) {
            return;
        }
        if (i >= steps->size()) {
            done();
            return;
        }
        const auto& [hooks, url] = (*steps)[i];
        // `weak.lock()` is taken while the chain is running, so each callback holds a strong
        // reference until it is called or dropped.
        hooks->before_staged_start(*self, url, [self, step = weak.lock(), i] {
            if (self && step) {
                (*step)(i + 1);
            }
        });
    };
    (*next)(0);
}

// Past the last group it logs the task count and emits all_started. An empty group passes straight
// to the next, at most seven levels deep.
void WebSocketManager::run_stage(int index) {
    if (!running_) {
        return;
    }
    if (index >= static_cast<int>(stages_.size())) {
        get_logger().info(
            QStringLiteral("已创建%1个连接任务，按序异步建连中...").arg(tasks_.size()));
        Q_EMIT all_started();
        return;
    }
    const auto& [stage, group] = stages_[static_cast<std::size_t>(index)];
    if (group.isEmpty()) {
        run_stage(index + 1);
        return;
    }
    // A negative stagger counts as none.
    const double stagger = std::max(0.0, current_config()->ws_config.startup_stagger_seconds);
    get_logger().info(QStringLiteral("启动阶段[%1]，准备创建%2个连接任务%3")
                          .arg(stage)
                          .arg(group.size())
                          .arg(stagger > 0 ? QStringLiteral("（相邻任务间隔 %1s）").arg(stagger)
                                           : QStringLiteral("（同时发起）")));
    // Trace with stagger 0.5 and time_scale 1: the first URL of the start-up opens at once and
    // each later one 500 ms after the previous. The first URL of a later group also waits, since
    // created_tasks_ is already above 0. URLs without an adapter are skipped without a wait.
    auto create_group = [this, index, group, stagger]() {
        auto remaining = std::make_shared<QStringList>(group);
        auto next = std::make_shared<std::function<void()>>();
        QPointer<WebSocketManager> self(this);
        *next = [self, remaining, weak = std::weak_ptr(next), index, stagger]() {
            if (!self || !self->running_) {
                return;
            }
            while (!remaining->isEmpty()) {
                const QString url = remaining->takeFirst();
                if (!self->has_adapter(url)) {
                    get_logger().debug(QStringLiteral("无适配器，跳过: %1").arg(url_for_log(url)));
                    continue;
                }
                if (self->created_tasks_ > 0 && stagger > 0) {
                    // The URL goes back to the front so the timer starts this same one.
                    remaining->prepend(url);
                    const int ms = static_cast<int>(stagger * 1000 * self->options_.time_scale);
                    // The timer holds the chain strongly; it starts the waiting URL, then resumes
                    // the loop for the rest.
                    QTimer::singleShot(ms, self, [self, remaining, next = weak.lock()] {
                        if (!self || !next || remaining->isEmpty()) {
                            return;
                        }
                        self->start_connection(remaining->takeFirst());
                        (*next)();
                    });
                    return;
                }
                self->start_connection(url);
            }
            // yield to the loop once, then the next group
            QTimer::singleShot(0, self, [self, index] {
                if (self) {
                    self->run_stage(index + 1);
                }
            });
        };
        (*next)();
    };
    // When the group has no all_eew, cwa_eew is released straight away. Otherwise the flag is
    // cleared silently before any wolfx connection exists.
    if (stage == QLatin1String("wolfx")) {
        const bool has_all = group.contains(catalog().WOLFX_ALL_EEW_URL);
        reset_wolfx_release(!has_all);
        if (!has_all) {
            get_logger().debug(
                QStringLiteral("Wolfx 阶段未启用 all_eew，已放行 cwa_eew 首轮查询等待"));
        }
    }
    // The group's connections are created only after its hooks' start-up steps have all called
    // back.
    run_staged_start_hooks(group, create_group);
}

// Stops tasks for URLs no longer wanted and starts missing ones at once, without stages, stagger
// or before_staged_start. A call made while `reloading_` is set is retried 100 ms later, a delay
// not scaled by time_scale.
void WebSocketManager::reload_connections() {
    if (!running_) {
        get_logger().warning(QStringLiteral("WebSocket 管理器未运行，无法热重载连接"));
        return;
    }
    if (reloading_) {
        QTimer::singleShot(100, this, &WebSocketManager::reload_connections);
        return;
    }
    reloading_ = true;
    const QStringList desired = dialable(_collect_desired_ws_urls());
    {
        std::lock_guard lock(mutex_);
        // Every known flag becomes whether its URL is desired, and each desired URL is flagged
        // true, new ones included.
        for (auto it = enabled_sources_.begin(); it != enabled_sources_.end(); ++it) {
            *it = desired.contains(it.key());
        }
        for (const QString& url : desired) {
            enabled_sources_[url] = true;
        }
    }
    // keys() is a copy, so taking entries out of tasks_ inside the loop is fine. A graceful stop
    // lets an open socket finish its closing handshake.
    for (const QString& url : tasks_.keys()) {
        if (desired.contains(url)) {
            continue;
        }
        set_run_flag(url, false);
        note_not_retrying(url);
        failure_kinds_.remove(url);
        QPointer<WebSocketConnection> task = tasks_.take(url);
        if (task) {
            const QString name = task->source_name();
            task->stop(true);
            task->deleteLater();
            get_logger().info(
                QStringLiteral("已热停止 WebSocket: %1 (%2)").arg(name, url_for_log(url)));
        }
        set_state(url, QStringLiteral("unconnected"));
    }
    size_parse_pool();
    // Desired URLs without a live task and with an adapter; running ones are left alone.
    QStringList to_start;
    for (const QString& url : desired) {
        if (tasks_.contains(url) && tasks_.value(url)) {
            continue;
        }
        if (!has_adapter(url)) {
            get_logger().debug(
                QStringLiteral("热重载跳过无适配器的数据源: %1").arg(url_for_log(url)));
            continue;
        }
        to_start << url;
    }
    const SourceCatalog& c = catalog();
    // Sorted by group, then all_eew before cwa_eew within the wolfx group, then by URL, so reload
    // starts in the same order as a staged start-up.
    std::sort(to_start.begin(), to_start.end(), [&c](const QString& a, const QString& b) {
        auto key = [&c](const QString& u) {
            const int wolfx_rank = u == c.WOLFX_ALL_EEW_URL ? 0 : u == c.WOLFX_CWA_EEW_URL ? 1 : 2;
            return std::make_tuple(stage_of(u), stage_of(u) == 3 ? wolfx_rank : 0, u);
        };
        return key(a) < key(b);
    });
    // cwa_eew is released unless all_eew is wanted and not yet running. If both are in to_start,
    // the release is cleared and all_eew starts first. If only cwa_eew starts while all_eew
    // already runs, it is released at once.
    const bool wolfx_starting = std::any_of(
        to_start.begin(), to_start.end(),
        [&c](const QString& u) { return u == c.WOLFX_ALL_EEW_URL || u == c.WOLFX_CWA_EEW_URL; });
    if (wolfx_starting) {
        const bool all_desired = desired.contains(c.WOLFX_ALL_EEW_URL);
        const bool all_running =
            tasks_.contains(c.WOLFX_ALL_EEW_URL) && tasks_.value(c.WOLFX_ALL_EEW_URL);
        if (!all_desired) {
            get_logger().debug(QStringLiteral("热重载 Wolfx：未启用 all_eew，已放行 cwa_eew"));
            reset_wolfx_release(true);
        } else if (all_running) {
            get_logger().debug(QStringLiteral("热重载 Wolfx：all_eew 已在运行，已放行 cwa_eew"));
            reset_wolfx_release(true);
        } else {
            reset_wolfx_release(false);
        }
    }
    for (const QString& url : to_start) {
        set_run_flag(url, true);
        {
            std::lock_guard lock(mutex_);
            // A restarted source counts its failures from zero.
            reconnect_attempts_[url] = 0;
        }
        start_connection(url);
        get_logger().info(QStringLiteral("已热启动 WebSocket: %1 (%2)")
                              .arg(current_config()->get_source_name(url), url_for_log(url)));
    }
    reloading_ = false;
}

// running_ goes false first, which stops deliveries, pending start-up chains and the retry
// summary. Sockets are cut without a closing handshake.
void WebSocketManager::stop_all() {
    if (!running_) {
        return;
    }
    running_ = false;
    retrying_.clear();
    retry_summary_timer_->stop();
    get_logger().info(QStringLiteral("正在停止所有 WebSocket 连接..."));
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (WebSocketConnection* task = it.value()) {
            task->stop(false);
            task->deleteLater();
            set_state(it.key(), QStringLiteral("unconnected"));
        }
    }
    tasks_.clear();
    {
        // Clearing these makes every later send fail, even before the connections are gone.
        std::lock_guard lock(mutex_);
        open_connections_.clear();
        send_queues_.clear();
    }
    get_logger().info(QStringLiteral("所有 WebSocket 连接已停止"));
    Q_EMIT stopped();
}

// Writes straight to the socket instead of the queue. With no open connection it returns false
// without logging; a failed write is logged with its error.
bool WebSocketManager::send_message_async(const QString& url, const QString& text) {
    WebSocketConnection* connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        connection = open_connections_.value(url);
    }
    QString error;
    if (connection == nullptr || !connection->send_text(text, &error)) {
        if (connection != nullptr) {
            get_logger().error(QStringLiteral("发送消息失败: %1").arg(error));
        }
        return false;
    }
    get_logger().info(QStringLiteral("已发送消息到 %1").arg(url_for_log(url)));
    return true;
}

// Queues under the lock only while the URL has an open connection. Queued texts go out oldest
// first; closed() discards whatever is left.
bool WebSocketManager::send_message(const QString& url, const QString& text) {
    {
        std::lock_guard lock(mutex_);
        if (!open_connections_.contains(url)) {
            get_logger().warning(QStringLiteral("连接不存在: %1").arg(url_for_log(url)));
            return false;
        }
        send_queues_[url].enqueue(text);
    }
    // Written by the connection's loop within half a second; nudge it now.
    QMetaObject::invokeMethod(
        this,
        [this, url] {
            WebSocketConnection* c = nullptr;
            {
                std::lock_guard lock(mutex_);
                c = open_connections_.value(url);
            }
            if (c != nullptr) {
                c->flush_send_queue();
            }
        },
        Qt::QueuedConnection);
    return true;
}

// Recorded states first, then "connected" for every open connection. Any flagged URL with nothing
// recorded is reported as "unconnected".
QMap<QString, QString> WebSocketManager::get_connection_status() const {
    std::lock_guard lock(mutex_);
    QMap<QString, QString> out = connection_states_;
    for (auto it = open_connections_.begin(); it != open_connections_.end(); ++it) {
        out[it.key()] = QStringLiteral("connected");
    }
    for (auto it = enabled_sources_.begin(); it != enabled_sources_.end(); ++it) {
        if (!out.contains(it.key())) {
            out[it.key()] = QStringLiteral("unconnected");
        }
    }
    return out;
}

// A disabled URL, including one never flagged (the default here is false), shows "unconnected",
// with a "timeout" heartbeat shown as "disconnected". Example: an enabled, connected source with a
// 60 s timeout and its last heartbeat 90 s ago shows "timeout" and an age of 90.
QMap<QString, HealthStatus> WebSocketManager::get_health_status() const {
    std::lock_guard lock(mutex_);
    const double now = now_epoch_seconds();
    QMap<QString, HealthStatus> out;
    auto snapshot = [&](const QString& url, const HealthEntry& entry) {
        HealthStatus s;
        // Copies the HealthEntry part; the extra fields are filled in below.
        static_cast<HealthEntry&>(s) = entry;
        s.enabled = enabled_sources_.value(url, false);
        const QString recorded = connection_states_.value(url);
        s.connection_state = !recorded.isEmpty()               ? recorded
                             : open_connections_.contains(url) ? QStringLiteral("connected")
                                                               : QStringLiteral("unconnected");
        if (!s.enabled) {
            s.connection_state = QStringLiteral("unconnected");
            if (s.heartbeat_state == QLatin1String("timeout")) {
                s.heartbeat_state = QStringLiteral("disconnected");
            }
        } else if (s.connection_state == QLatin1String("connected") && s.timeout_seconds > 0 &&
                   s.last_heartbeat_ts > 0 && now - s.last_heartbeat_ts > s.timeout_seconds) {
            s.heartbeat_state = QStringLiteral("timeout");
        }
        if (s.last_heartbeat_ts > 0) {
            s.heartbeat_age_seconds = now - s.last_heartbeat_ts;
        }
        out.insert(url, s);
    };
    for (auto it = health_.begin(); it != health_.end(); ++it) {
        snapshot(it.key(), it.value());
    }
    // Enabled URLs with no health entry get a fresh one for this snapshot only; `health_` is not
    // changed.
    for (auto it = enabled_sources_.begin(); it != enabled_sources_.end(); ++it) {
        if (!health_.contains(it.key())) {
            const SourceKind kind = classify_source_kind(it.key());
            HealthEntry fresh;
            fresh.source_kind = kind.name;
            fresh.timeout_seconds = kind.timeout_seconds;
            snapshot(it.key(), fresh);
        }
    }
    return out;
}

bool WebSocketManager::is_connection_active(const QString& url) const {
    std::lock_guard lock(mutex_);
    return open_connections_.contains(url);
}

// Merges the given flags; URLs missing from `flags` keep theirs.
void WebSocketManager::update_enabled_sources(const QMap<QString, bool>& flags) {
    std::lock_guard lock(mutex_);
    for (auto it = flags.begin(); it != flags.end(); ++it) {
        enabled_sources_[it.key()] = it.value();
    }
}

// An open aggregate connection is preferred, then any stored state, then "none". Both scans follow
// the map's URL order.
std::pair<QString, QString> WebSocketManager::get_kovra_auth_status() const {
    std::lock_guard lock(mutex_);
    for (auto it = open_connections_.begin(); it != open_connections_.end(); ++it) {
        if (is_kovra_aggregate_url(it.key())) {
            const AuthState s = auth_states_.value(it.key());
            return {s.state, s.message};
        }
    }
    for (auto it = auth_states_.begin(); it != auth_states_.end(); ++it) {
        if (is_kovra_aggregate_url(it.key())) {
            return {it->state, it->message};
        }
    }
    return {QStringLiteral("none"), QString()};
}

// The state turns "pending" before the send and "failed" if the queue refuses it. The
// kovra_auth_queued signal is posted, so it fires only after this call has returned.
bool WebSocketManager::send_kovra_auth(const QString& api_key) {
    const QString key = api_key.trimmed();
    if (key.isEmpty()) {
        get_logger().warning(QStringLiteral("Kovra API Key 为空，无法发送鉴权"));
        return false;
    }
    QString target;
    {
        std::lock_guard lock(mutex_);
        for (auto it = open_connections_.begin(); it != open_connections_.end(); ++it) {
            if (is_kovra_aggregate_url(it.key())) {
                target = it.key();
                break;
            }
        }
    }
    if (target.isEmpty()) {
        get_logger().info(QStringLiteral("Kovra /all 尚未连接，鉴权将在下次建连时自动发送"));
        return false;
    }
    try {
        set_auth_state(target,
                       {QStringLiteral("pending"), QStringLiteral("正在连接并鉴权…"), true});
        // Refused only if the connection closed between the lookup above and the enqueue.
        if (!send_message(target, build_kovra_auth_message(key))) {
            set_auth_state(target,
                           {QStringLiteral("failed"), QStringLiteral("鉴权消息发送失败"), false});
            return false;
        }
        get_logger().info(
            QStringLiteral("已向 Kovra /all 热发送鉴权请求: %1").arg(url_for_log(target)));
        QMetaObject::invokeMethod(
            this, [this, target] { Q_EMIT kovra_auth_queued(target); }, Qt::QueuedConnection);
        return true;
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        set_auth_state(target, {QStringLiteral("failed"),
                                QStringLiteral("热发送鉴权失败: %1").arg(error), false});
        get_logger().error(QStringLiteral("热发送鉴权失败: %1").arg(error));
        return false;
    }
}

// Two passes: first URLs that pass is_whews_cea_endpoint, then the rest. Each pass prefers an open
// connection over a stored state.
std::pair<QString, QString> WebSocketManager::get_whews_cea_auth_status() const {
    std::lock_guard lock(mutex_);
    // CEA endpoints first (the program never connects them today), then the aggregate
    // connection's own status.
    for (const bool cea : {true, false}) {
        auto matches = [cea](const QString& url) {
            return is_whews_url(url) && is_whews_cea_endpoint(url) == cea;
        };
        for (auto it = open_connections_.begin(); it != open_connections_.end(); ++it) {
            if (matches(it.key())) {
                const AuthState s = auth_states_.value(it.key());
                return {s.state, s.message};
            }
        }
        for (auto it = auth_states_.begin(); it != auth_states_.end(); ++it) {
            if (matches(it.key())) {
                return {it->state, it->message};
            }
        }
    }
    return {QStringLiteral("none"), QString()};
}

// Always the same answer; EQSC WebSocket URLs are refused in choose_adapter.
std::pair<QString, QString> WebSocketManager::get_eqsc_auth_status() const {
    return {QStringLiteral("none"), QStringLiteral("EQSC 仅支持 HTTP 轮询")};
}

// ---------------------------------------------------------------- runner

WebSocketRunner::WebSocketRunner(MessageCallback message_callback,
                                 WebSocketManagerOptions options) {
    thread_.setObjectName(QStringLiteral("WebSocketThread"));
    // Created without a parent, which moveToThread requires.
    manager_ = new WebSocketManager(std::move(message_callback), options);
    manager_->moveToThread(&thread_);
    // Deleted on its own thread, where its timers and sockets live.
    QObject::connect(&thread_, &QThread::finished, manager_.data(), &QObject::deleteLater);
}

WebSocketRunner::~WebSocketRunner() {
    // A thread that never started has no loop to run deleteLater, so the manager is deleted here
    // directly.
    if (!thread_.isRunning() && !thread_.isFinished()) {
        delete manager_.data();  // never started: nothing else deletes it
        return;
    }
    // Waits 3 s, then on until the thread ends.
    stop(3000);
}

// Ignored once stop has been asked for. The thread is started only once; each call queues another
// start_all_connections.
void WebSocketRunner::start() {
    if (manager_.isNull() || stop_requested_) {
        return;
    }
    if (!thread_.isRunning()) {
        thread_.start();
    }
    QMetaObject::invokeMethod(manager_.data(), &WebSocketManager::start_all_connections,
                              Qt::QueuedConnection);
}

// Posted only while the thread runs and no stop is pending. `after` runs only if the manager is
// still running after the reload.
void WebSocketRunner::reload(std::function<void(WebSocketManager&)> after) {
    if (thread_.isRunning() && !stop_requested_) {
        QMetaObject::invokeMethod(
            manager_.data(),
            [manager = manager_.data(), after = std::move(after)] {
                manager->reload_connections();
                if (after && manager->running()) {
                    after(*manager);
                }
            },
            Qt::QueuedConnection);
    }
}

// The stop is posted only once. A false result means the limit passed, but the thread has still
// ended before the return.
bool WebSocketRunner::stop(int limit_ms) {
    if (!thread_.isRunning()) {
        return true;
    }
    if (!stop_requested_) {
        stop_requested_ = true;
        // The loop ends right after stop_all(), never before it has run.
        QMetaObject::invokeMethod(
            manager_.data(),
            [manager = manager_.data()] {
                manager->stop_all();
                manager->thread()->quit();
            },
            Qt::QueuedConnection);
    }
    if (thread_.wait(QDeadlineTimer(limit_ms))) {
        return true;
    }
    // A thread object destroyed while its thread runs ends the process: wait on instead.
    get_logger().debug(QStringLiteral("等待 WebSocket 停止超时或失败（可忽略）: 超过 %1 "
                                      "毫秒，继续等待连接线程结束")
                           .arg(limit_ms));
    QElapsedTimer extra;
    extra.start();
    thread_.wait();
    get_logger().debug(
        QStringLiteral("WebSocket 连接线程已结束（超时后又等待 %1 毫秒）").arg(extra.elapsed()));
    return false;
}

}  // namespace lumaris
