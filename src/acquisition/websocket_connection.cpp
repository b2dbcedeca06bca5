/*
 * Runs one WebSocket data source as a loop of attempts: each attempt runs the hooks' before-open
 * steps, opens a socket, runs their after-open steps, and then receives until the socket ends,
 * when the reconnect policy either schedules the next attempt or ends the task. The counter
 * attempt_ is bumped whenever an attempt is abandoned, and every delayed continuation carries the
 * id it started with, so the steps of a stale attempt do nothing. Incoming frames and jobs from
 * hooks share one ordered backlog; each item is parsed on the manager's thread pool one at a time,
 * and its outcome is applied back on this object's thread in arrival order. Seven timers owned by
 * the object drive the handshake, keepalive, closing, retry, receive-loop and query deadlines, and
 * phase_ decides which of their callbacks may act.
 */
#include "acquisition/websocket_connection.h"

#include "acquisition/websocket_manager.h"
#include "adapters/wolfx_adapter.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/source_catalog.h"
#include "pipeline/message_store.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <QtConcurrent>

#include <algorithm>

namespace lumaris {

namespace {

// The backlog of frames waiting for their turn. Under a flood the oldest go first, so that
// the newest warnings survive; a few megabytes per connection at most.
constexpr qint64 kMaxBacklogBytes = 4LL * 1024 * 1024;
// Frames alone count toward both caps; ordered jobs from hooks are held outside them.
constexpr int kMaxBacklogFrames = 2048;
// Larger messages close the connection rather than fill memory.
constexpr qint64 kMaxIncomingMessage = 32LL * 1024 * 1024;

QString normalized_url(const QString& url) {
    QString s = url.trimmed().toLower();
    if (s.endsWith(QLatin1Char('/'))) {
        s.chop(1);
    }
    return s;
}

}  // namespace

// Checks are tried in order and the first match wins, so a URL matching several rules takes the
// earliest kind. The number is the heartbeat timeout in seconds used by heartbeat_check, where 0
// (the "other" kind) turns the check off. The last field names the probe sent on a stale
// heartbeat: "text" sends "ping", "json" sends a JSON ping, and empty sends nothing.
SourceKind classify_source_kind(const QString& raw_url) {
    const QString url = normalized_url(raw_url);
    const SourceCatalog& c = catalog();
    if (is_kovra_url(url)) {
        return {QStringLiteral("kovra"), 45, QStringLiteral("text")};
    }
    if (is_whews_url(url)) {
        return {QStringLiteral("whews"), 90, QStringLiteral("json")};
    }
    if (is_talvo_project_url(url)) {
        return {QStringLiteral("talvo"), 90, QString()};
    }
    if (url == normalized_url(c.WOLFX_ALL_EEW_URL) || url == normalized_url(c.WOLFX_CWA_EEW_URL)) {
        return {QStringLiteral("wolfx"), 90, QStringLiteral("text")};
    }
    if (url == normalized_url(c.NOWQUAKE_CENCINT_WSS_URL)) {
        return {QStringLiteral("nowquake"), 90, QString()};
    }
    if (url == normalized_url(c.P2PQUAKE_WSS_URL) || url.contains(QLatin1String("p2pquake"))) {
        return {QStringLiteral("p2pquake"), 120, QString()};
    }
    // An empty host would match every URL through contains(), hence the emptiness checks here and
    // for the other host below.
    if (!c.EQSC_HOST.isEmpty() && url.contains(c.EQSC_HOST)) {
        return {QStringLiteral("eqsc"), 45, QString()};
    }
    if (url == normalized_url(c.OPENQUAKE_WS_ALL_URL) ||
        (!c.OPENQUAKE_HOST.isEmpty() && url.contains(c.OPENQUAKE_HOST))) {
        return {QStringLiteral("openquake"), 120, QString()};
    }
    return {QStringLiteral("other"), 0, QString()};
}

WebSocketConnection::WebSocketConnection(WebSocketManager& manager, QString url,
                                         QString source_name, std::shared_ptr<BaseAdapter> adapter,
                                         std::vector<ConnectionHooks*> hooks)
    : QObject(&manager),
      manager_(manager),
      url_(std::move(url)),
      source_name_(std::move(source_name)),
      adapter_(std::move(adapter)),
      hooks_(std::move(hooks)),
      kind_(classify_source_kind(url_)),
      dial_url_(url_) {
    // The timers are children of this object, so they are destroyed with it; single-shot ones
    // serve as deadlines and repeating ones as periodic work.
    auto make_timer = [this](bool single) {
        auto* t = new QTimer(this);
        t->setSingleShot(single);
        return t;
    };
    handshake_timer_ = make_timer(true);
    ping_timer_ = make_timer(false);
    pong_deadline_ = make_timer(true);
    tick_timer_ = make_timer(false);
    retry_timer_ = make_timer(true);
    query_deadline_ = make_timer(true);
    close_timer_ = make_timer(true);
    // The receive loop's period: run-flag checks, queued sends and heartbeat checks happen at most
    // every half second.
    tick_timer_->setInterval(500);
    // The flag is set before the abort because end_attempt reads it to choose the
    // handshake-timeout message over a generic socket error.
    connect(handshake_timer_, &QTimer::timeout, this, [this] {
        handshake_timed_out_ = true;
        abort_socket();
    });
    connect(ping_timer_, &QTimer::timeout, this, [this] {
        // A ping is sent only on a connected socket; the pong deadline is started only if not
        // already running, so a missing pong is measured from the first unanswered ping rather
        // than the latest one.
        if (socket_ != nullptr && socket_->state() == QAbstractSocket::ConnectedState) {
            socket_->ping();
            if (!pong_deadline_->isActive()) {
                pong_deadline_->start();
            }
        }
    });
    // The flag makes end_attempt report close code 1011 with a keepalive reason instead of
    // whatever the aborted socket reports.
    connect(pong_deadline_, &QTimer::timeout, this, [this] {
        pong_timed_out_ = true;
        abort_socket();
    });
    // Fires only when a closing handshake begun by begin_close gets no answer within
    // close_timeout; aborting forces the disconnect that ends the attempt.
    connect(close_timer_, &QTimer::timeout, this, [this] {
        get_logger().warning(QStringLiteral("[%1] 关闭握手未在 %2 秒内完成，已中断连接")
                                 .arg(source_name_)
                                 .arg(close_timer_->interval() / 1000));
        abort_socket();
    });
    connect(tick_timer_, &QTimer::timeout, this, &WebSocketConnection::on_tick);
    connect(retry_timer_, &QTimer::timeout, this, &WebSocketConnection::attempt);
    // Clears a query left waiting: the command is logged as timed out and the next one is
    // scheduled, as if it had been answered.
    connect(query_deadline_, &QTimer::timeout, this, [this] {
        if (!query_) {
            return;
        }
        get_logger().warning(QStringLiteral("[%1] Wolfx 查询指令 %2 在等待业务回包时超时（%3s）")
                                 .arg(source_name_, query_->commands.value(query_->index))
                                 .arg(WOLFX_QUERY_RESPONSE_DEADLINE_SEC));
        advance_query();
    });
}

WebSocketConnection::~WebSocketConnection() = default;

// Delays are multiplied by the manager's time_scale and clamped at zero, then truncated; 1.5 s at
// scale 0.1 gives 150 ms, and a negative input gives 0.
int WebSocketConnection::wait_ms(double seconds) const {
    return static_cast<int>(std::max(0.0, seconds * 1000.0 * manager_.options().time_scale));
}

// ever_opened_ and the phase are checked besides the socket state, because a socket can report
// connected while after-open hooks are still pending is allowed but a closing or retried one is
// not.
bool WebSocketConnection::is_open() const {
    return socket_ != nullptr && ever_opened_ &&
           (phase_ == Phase::AfterOpen || phase_ == Phase::Receiving) &&
           socket_->state() == QAbstractSocket::ConnectedState;
}

// Only lasts for the current attempt: attempt() resets dial_url_ to url_, so a before-open hook
// has to set it again on every attempt.
void WebSocketConnection::set_dial_url(const QUrl& url) {
    dial_url_ = url;
}

void WebSocketConnection::set_state(const QString& state) {
    manager_.set_state(url_, state);
}

bool WebSocketConnection::run_flag() const {
    return manager_.run_flag(url_);
}

void WebSocketConnection::stop_retrying() {
    manager_.set_run_flag(url_, false);
}

// ---------------------------------------------------------------- life cycle

void WebSocketConnection::start() {
    attempt();
}

// Each attempt gets a fresh id; continuations started for an earlier id see the mismatch and stop.
void WebSocketConnection::attempt() {
    if (phase_ == Phase::Done || !manager_.running()) {
        return;
    }
    // A cleared run flag before dialling ends the task instead of waiting for a retry.
    if (!run_flag()) {
        end_task(QStringLiteral("unconnected"));
        return;
    }
    const quint64 id = ++attempt_;
    phase_ = Phase::BeforeOpen;
    dial_url_ = QUrl(url_);
    set_state(QStringLiteral("connecting"));
    run_before_open(0, id);
}

// Runs the hooks' before_open steps one after another; each hook calls the continuation when it is
// done, possibly later, and the chain only proceeds if the attempt and phase are unchanged by
// then.
void WebSocketConnection::run_before_open(std::size_t index, quint64 id) {
    if (id != attempt_ || phase_ != Phase::BeforeOpen) {
        return;  // retried, stopped or already past this step
    }
    if (index >= hooks_.size()) {
        open_socket(id);
        return;
    }
    // The QPointer lets a continuation that arrives after this object was deleted do nothing.
    QPointer<WebSocketConnection> self(this);
    hooks_[index]->before_open(*this, [self, index, id] {
        if (self) {
            self->run_before_open(index + 1, id);
        }
    });
}

// Only a before-open hook can postpone the attempt; the id bump voids the pending continuation so
// it cannot open a socket while the retry timer runs.
void WebSocketConnection::retry_later(double seconds) {
    if (phase_ != Phase::BeforeOpen) {
        return;
    }
    ++attempt_;  // the rest of this attempt's steps do nothing
    phase_ = Phase::Waiting;
    retry_timer_->start(wait_ms(seconds));
}

// Reached when every before-open hook has called its continuation; the checks repeat because hooks
// may finish asynchronously after a stop or a retry.
void WebSocketConnection::open_socket(quint64 id) {
    if (id != attempt_ || phase_ != Phase::BeforeOpen || !manager_.running()) {
        return;
    }
    if (!run_flag()) {
        end_task(QStringLiteral("unconnected"));
        return;
    }
    // Per-attempt flags are reset here so that end_attempt classifies this attempt's ending and
    // not the previous one's.
    phase_ = Phase::Opening;
    ever_opened_ = false;
    handshake_timed_out_ = false;
    pong_timed_out_ = false;
    pre_open_error_.clear();
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
    connect(socket_, &QWebSocket::connected, this, &WebSocketConnection::on_connected);
    connect(socket_, &QWebSocket::disconnected, this, &WebSocketConnection::end_attempt);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(socket_, &QWebSocket::errorOccurred, this, &WebSocketConnection::on_socket_error);
#else
    connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &WebSocketConnection::on_socket_error);
#endif
    // Text frames are converted to UTF-8 so both frame kinds enter the same backlog as bytes.
    connect(socket_, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { on_frame(text.toUtf8()); });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &WebSocketConnection::on_frame);
    connect(socket_, &QWebSocket::pong, this,
            [this](quint64, const QByteArray&) { pong_deadline_->stop(); });
    // Each value is floored at one second, so a configured 0 becomes 1000 ms instead of a timer
    // firing at once or never.
    const std::shared_ptr<const ConfigData> config = current_config();
    const WebSocketConfig& ws = config->ws_config;
    handshake_timer_->start(std::max(1, ws.connection_timeout) * 1000);
    ping_timer_->setInterval(std::max(1, ws.ping_interval) * 1000);
    pong_deadline_->setInterval(std::max(1, ws.ping_timeout) * 1000);
    close_timer_->setInterval(std::max(1, ws.close_timeout) * 1000);
    // The handshake timer is already running, so a socket that never connects or errors is aborted
    // after connection_timeout.
    socket_->open(dial_url_);
}

// Marks the attempt open, registers it with the manager, starts keepalive pings and then runs the
// after-open hooks for the current attempt id.
void WebSocketConnection::on_connected() {
    handshake_timer_->stop();
    ever_opened_ = true;
    phase_ = Phase::AfterOpen;
    get_logger().info(QStringLiteral("[%1] 已连接到 %2").arg(source_name_, url_for_log(url_)));
    manager_.opened(url_, this);
    set_state(QStringLiteral("connected"));
    manager_.mark_health(url_, [](HealthEntry& h) {
        h.heartbeat_state = QStringLiteral("connected");
        h.last_message_ts = now_epoch_seconds();
    });
    ping_timer_->start();
    last_frame_at_ = now_epoch_seconds();
    run_after_open(0, attempt_);
}

// Same chaining as run_before_open; the extra is_open() check stops the chain if the socket
// dropped while a hook was working.
void WebSocketConnection::run_after_open(std::size_t index, quint64 id) {
    if (id != attempt_ || phase_ != Phase::AfterOpen || !is_open()) {
        return;
    }
    if (index >= hooks_.size()) {
        // Only now does the receive loop start and may queued messages be sent, so hook-sent
        // frames such as queries go first.
        phase_ = Phase::Receiving;
        tick_timer_->start();
        flush_send_queue();  // what was queued meanwhile goes now, after the hooks' frames
        return;
    }
    QPointer<WebSocketConnection> self(this);
    hooks_[index]->after_open(*this, [self, index, id] {
        if (self) {
            self->run_after_open(index + 1, id);
        }
    });
}

// Before the socket opens, an error ends the attempt at once: a handshake refused with an
// HTTP status over a kept-open connection (keep-alive) never brings a disconnect.
void WebSocketConnection::on_socket_error() {
    // Once open, errors are left alone; the disconnected signal then ends the attempt with its
    // close code.
    if (socket_ == nullptr || ever_opened_) {
        return;  // an open connection reports its end through disconnected()
    }
    // Saved because end_attempt prefers this text over the socket's error string read later.
    pre_open_error_ = socket_->errorString();
    // Out of the socket's own call stack; a disconnect arriving first makes this a no-op.
    QPointer<QWebSocket> socket(socket_);
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            // Matching the stored socket makes the call a no-op if the attempt already ended or a
            // new socket replaced it.
            if (socket && socket == socket_) {
                end_attempt();
            }
        },
        Qt::QueuedConnection);
}

// Used by every deadline. abort() may emit disconnected synchronously, which runs end_attempt and
// clears socket_; the comparison then skips a second call.
void WebSocketConnection::abort_socket() {
    QWebSocket* socket = socket_;
    if (socket == nullptr) {
        return;
    }
    socket->abort();
    if (socket_ == socket) {
        end_attempt();  // in case the abort did not report a disconnect
    }
}

void WebSocketConnection::stop_timers() {
    for (QTimer* t : {handshake_timer_, ping_timer_, pong_deadline_, tick_timer_, retry_timer_,
                      query_deadline_, close_timer_}) {
        t->stop();
    }
}

// Clearing socket_ first makes any re-entrant call, such as from abort() below, return at once.
// The socket's error, close code and reason are read before its signals are disconnected and it is
// deleted later.
void WebSocketConnection::end_attempt() {
    QWebSocket* socket = socket_;
    if (socket == nullptr) {
        return;
    }
    socket_ = nullptr;
    stop_timers();
    query_.reset();
    const bool opened = ever_opened_;
    const QString error_text = !pre_open_error_.isEmpty() ? pre_open_error_ : socket->errorString();
    const QAbstractSocket::SocketError error = socket->error();
    const int close_code = static_cast<int>(socket->closeCode());
    const QString close_reason = socket->closeReason();
    socket->disconnect(this);
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        socket->abort();
    }
    socket->deleteLater();
    // Frames received before the end stay in the backlog and are still delivered.

    std::optional<int> status;
    // An attempt that had opened logs its close code; after a pong timeout that is 1011 with a
    // keepalive reason, and an empty reason shows as "N/A".
    if (opened) {
        const int code = pong_timed_out_ ? 1011 : close_code;
        QString reason = pong_timed_out_ ? QStringLiteral("keepalive ping timeout") : close_reason;
        if (reason.isEmpty()) {
            reason = QStringLiteral("N/A");
        }
        get_logger().warning(QStringLiteral("[%1] 连接断开: code=%2, reason=%3")
                                 .arg(source_name_)
                                 .arg(code)
                                 .arg(reason));
        // close_code_ holds the code only while the hooks' on_cleanup runs, then returns to 0.
        close_code_ = code;
        cleanup();
        close_code_ = 0;
    } else if (handshake_timed_out_) {
        const QString line = QStringLiteral("[%1] 连接超时（握手阶段）: %2，将按重连间隔重试")
                                 .arg(source_name_, error_text);
        if (manager_.first_failure_of_kind(url_, QStringLiteral("handshake-timeout"))) {
            get_logger().warning(line);
        } else {
            get_logger().debug(line);
        }
        cleanup();
    } else if ((status = http_status_of(error_text))) {
        // Repeated errors are grouped by this summary of at most 120 characters of text; the
        // manager decides whether a repeat is logged as a warning.
        const QString summary = QStringLiteral("InvalidStatus: ") + error_text.left(120);
        if (manager_.should_log_error(url_, summary)) {
            get_logger().warning(QStringLiteral("[%1] 连接错误: %2，将按重连间隔重试")
                                     .arg(source_name_, error_text));
        } else {
            get_logger().debug(
                QStringLiteral("[%1] 连接错误（已降噪）: %2").arg(source_name_, error_text));
        }
        // Like close_code_, handshake_status_ is visible to hooks only during cleanup().
        handshake_status_ = *status;
        cleanup();
        handshake_status_ = 0;
    } else {
        // A source that keeps failing the same way is reported once here; the manager's
        // retry summary then says that it is still retrying.
        auto once = [this, error](const QString& line) {
            // Failures are grouped by the numeric socket error, so the first refusal and the first
            // host lookup failure each warn once.
            if (manager_.first_failure_of_kind(url_, QString::number(static_cast<int>(error)))) {
                get_logger().warning(line);
            } else {
                get_logger().debug(line);
            }
        };
        if (error == QAbstractSocket::ConnectionRefusedError ||
            error == QAbstractSocket::RemoteHostClosedError) {
            once(QStringLiteral("[%1] 连接被重置或拒绝（握手/建连阶段）: %2，将按重连间隔重试")
                     .arg(source_name_, error_text));
        } else if (error == QAbstractSocket::HostNotFoundError ||
                   error == QAbstractSocket::NetworkError ||
                   error == QAbstractSocket::SocketTimeoutError ||
                   error == QAbstractSocket::SocketAccessError ||
                   error == QAbstractSocket::TemporaryError) {
            once(QStringLiteral("[%1] 网络错误: %2，将按重连间隔重试")
                     .arg(source_name_, error_text));
        } else {
            // Errors outside the two groups above are logged as errors, deduplicated by their text
            // summary.
            const QString summary = QStringLiteral("WebSocketError: ") + error_text.left(120);
            if (manager_.should_log_error(url_, summary)) {
                get_logger().error(
                    QStringLiteral("[%1] 连接错误: %2").arg(source_name_, error_text));
            } else {
                get_logger().debug(
                    QStringLiteral("[%1] 连接错误（已降噪）: %2").arg(source_name_, error_text));
            }
        }
        cleanup();
    }
    // Runs after every ending, including an opened connection that closed normally; schedule_retry
    // itself decides whether to retry or end.
    schedule_retry(status);
}

// Stops quietly if the task is done or the manager is shutting down, and ends the task when the
// source was disabled.
void WebSocketConnection::schedule_retry(std::optional<int> http_status) {
    if (phase_ == Phase::Done || !manager_.running()) {
        return;
    }
    if (!run_flag()) {
        end_task(QStringLiteral("unconnected"));
        return;
    }
    // The manager counts attempts per URL; with max_reconnect_attempts 5, the fifth counted
    // failure clears the run flag and ends the task, while 0 or a negative value means retry
    // without limit.
    const int attempt_count = manager_.count_attempt(url_);
    const int max_attempts = current_config()->ws_config.max_reconnect_attempts;
    if (max_attempts > 0 && attempt_count >= max_attempts) {
        get_logger().warning(
            QStringLiteral("[%1] 重连失败%2次，暂停").arg(source_name_).arg(max_attempts));
        manager_.set_run_flag(url_, false);
        end_task(QStringLiteral("unconnected"));
        return;
    }
    manager_.note_retrying(url_, source_name_, attempt_count);
    // The wait depends on the count and, for a refused handshake, on its HTTP status.
    const double wait = reconnect_wait_seconds(attempt_count, http_status);
    get_logger().debug(
        QStringLiteral("[%1] %2秒后重连(第%3次)").arg(source_name_).arg(wait).arg(attempt_count));
    phase_ = Phase::Waiting;
    retry_timer_->start(wait_ms(wait));
}

// Idempotent; the id bump voids every pending continuation, and finished() is emitted once per
// task.
void WebSocketConnection::end_task(const QString& state) {
    if (phase_ == Phase::Done) {
        return;
    }
    phase_ = Phase::Done;
    ++attempt_;
    stop_timers();
    set_state(state);
    Q_EMIT finished();
}

// The receive loop found the run flag cleared: one closing handshake, cut after
// close_timeout when the peer never completes it.
void WebSocketConnection::begin_close() {
    get_logger().info(QStringLiteral("[%1] 数据源已禁用，主动断开连接").arg(source_name_));
    phase_ = Phase::Closing;
    // The tick is stopped so the loop does not start the closing handshake again on the next tick.
    tick_timer_->stop();
    close_timer_->start();
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
}

// Unlike end_task, this also drops the backlog and the query and does not emit finished(). The
// drop warning is logged before the backlog is cleared.
void WebSocketConnection::stop(bool graceful) {
    const bool was_done = phase_ == Phase::Done;
    phase_ = Phase::Done;
    ++attempt_;
    stop_timers();
    query_.reset();
    report_dropped();
    pending_.clear();
    pending_bytes_ = 0;
    pending_frames_ = 0;
    if (QWebSocket* socket = socket_) {
        socket_ = nullptr;
        socket->disconnect(this);
        // A graceful close reparents the socket to the manager so it survives this object; it
        // deletes itself when the peer answers or when the single-shot timer fires after
        // close_timeout. That timer uses the socket as its context, so it is dropped if the socket
        // is already gone.
        if (graceful && socket->state() == QAbstractSocket::ConnectedState) {
            // The socket outlives this task until the peer answers the close or
            // close_timeout has passed.
            socket->setParent(&manager_);
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(close_timer_->interval(), socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            socket->close(QWebSocketProtocol::CloseCodeNormal);
        } else {
            socket->abort();
            socket->deleteLater();
        }
        // cleanup runs when a socket existed or the task was still live; a task already done
        // without a socket has been cleaned up by end_attempt.
        cleanup();
    } else if (!was_done) {
        cleanup();
    }
    publish_stats();
}

// Every hook sees the cleanup before the manager is told the connection closed, so close_code_ and
// handshake_status_ set by the caller are readable in on_cleanup.
void WebSocketConnection::cleanup() {
    for (ConnectionHooks* h : hooks_) {
        h->on_cleanup(*this);
    }
    manager_.closed(url_, this);
    set_state(QStringLiteral("disconnected"));
    manager_.mark_health(
        url_, [](HealthEntry& h) { h.heartbeat_state = QStringLiteral("disconnected"); });
}

// ---------------------------------------------------------------- frames, in order

void WebSocketConnection::on_frame(const QByteArray& frame) {
    // Each frame is stamped with the attempt it arrived on; only frames of the current attempt can
    // answer a waiting query.
    last_frame_at_ = now_epoch_seconds();
    ++stats_.frames_received;
    Pending item;
    item.frame = frame;
    item.attempt = attempt_;
    enqueue(std::move(item));
}

// Hook work goes into the same backlog as frames, so it runs after everything received before it
// and before what arrives later. `applied` runs on this thread once the job's outcome is applied.
void WebSocketConnection::run_in_order(OrderedJob job, std::function<void()> applied) {
    if (phase_ == Phase::Done) {
        return;
    }
    Pending item;
    item.job = std::move(job);
    item.applied = std::move(applied);
    item.attempt = attempt_;
    enqueue(std::move(item));
}

void WebSocketConnection::deliver_record(const EventRecord& record, const QString& source_name) {
    // The record is captured by value for the worker thread; an empty source_name is resolved
    // there from the record, adapter and context.
    run_in_order([record, source_name](BaseAdapter& adapter, const FrameContext& ctx) {
        FrameOutcome out;
        dispatch_record(
            record, source_name.isEmpty() ? record_source_name(record, adapter, ctx) : source_name,
            ctx, out);
        return out;
    });
}

// Frames are evicted from the oldest end, skipping jobs, until the new frame fits: with 2048
// frames pending, one more drops the oldest. A frame larger than the byte cap empties every other
// frame and is still kept.
void WebSocketConnection::enqueue(Pending item) {
    if (!item.job) {
        // Make room by giving up the oldest frames (records from hooks are never dropped).
        const qint64 size = item.frame.size();
        auto it = pending_.begin();
        while ((pending_frames_ >= kMaxBacklogFrames || pending_bytes_ + size > kMaxBacklogBytes) &&
               it != pending_.end()) {
            if (it->job) {
                ++it;
                continue;
            }
            pending_bytes_ -= it->frame.size();
            --pending_frames_;
            ++dropped_in_burst_;
            ++stats_.frames_dropped;
            it = pending_.erase(it);
        }
        pending_bytes_ += size;
        ++pending_frames_;
    }
    pending_.push_back(std::move(item));
    publish_stats();
    process_next();
}

// One warning per burst: the count collects over the flood and is reported when the backlog drains
// or the connection stops.
void WebSocketConnection::report_dropped() {
    if (dropped_in_burst_ == 0) {
        return;
    }
    get_logger().warning(QStringLiteral("[%1] 待处理帧积压过多，已丢弃最早的 %2 帧")
                             .arg(source_name_)
                             .arg(dropped_in_burst_));
    dropped_in_burst_ = 0;
}

void WebSocketConnection::publish_stats() {
    stats_.frames_pending = pending_frames_;
    stats_.bytes_pending = pending_bytes_;
    manager_.set_stats(url_, stats_);
}

// Processes one item at a time: processing_ stays set until the worker's result has been applied,
// so outcomes reach the manager in backlog order even though parsing runs on a pool.
void WebSocketConnection::process_next() {
    if (processing_ || phase_ == Phase::Done) {
        return;
    }
    if (pending_.empty()) {
        report_dropped();  // the burst is over
        return;
    }
    processing_ = true;
    Pending item = std::move(pending_.front());
    pending_.pop_front();
    if (!item.job) {
        pending_bytes_ -= item.frame.size();
        --pending_frames_;
    }
    publish_stats();

    // The context is built on this thread with the latest config, and each hook may add to it
    // before the worker sees it.
    FrameContext ctx;
    ctx.url = url_;
    ctx.source_name = source_name_;
    ctx.config = current_config();
    for (ConnectionHooks* h : hooks_) {
        h->prepare_frame(*this, ctx);
    }
    // Only a frame of the current socket can answer the current query.
    const bool check_answer =
        !item.job && item.attempt == attempt_ && query_.has_value() && query_->waiting;
    // The predicate is copied so the worker can run it without touching query_, which may change
    // on this thread meanwhile.
    auto is_answer = check_answer ? query_->is_answer : nullptr;
    struct Result {
        FrameOutcome outcome;
        bool answer = false;
    };
    auto* watcher = new QFutureWatcher<Result>(this);
    const QByteArray frame = item.frame;
    const bool is_frame = !item.job;
    std::function<void()> applied = std::move(item.applied);
    connect(watcher, &QFutureWatcher<Result>::finished, this,
            [this, watcher, frame, is_frame, applied = std::move(applied)] {
                // An exception from the worker is logged and leaves an empty outcome, so the loop
                // goes on to the next item.
                Result r;
                try {
                    r = watcher->result();
                } catch (const std::exception& e) {
                    get_logger().error(QStringLiteral("[%1] 处理消息时出错: %2")
                                           .arg(source_name_, QString::fromUtf8(e.what())));
                }
                watcher->deleteLater();
                // Cleared before the Done check, so a stopped connection does not keep the flag
                // set.
                processing_ = false;
                if (phase_ == Phase::Done) {
                    return;
                }
                // Only a socket frame is passed as a frame; a job's outcome only delivers its
                // records.
                apply_outcome(is_frame ? &frame : nullptr, r.outcome);
                // The answer advances the query only if it is still waiting; a deadline may have
                // moved it on already.
                if (r.answer && query_ && query_->waiting) {
                    advance_query();
                }
                if (applied) {
                    applied();
                }
                process_next();
            });
    // The shared adapter pointer keeps the adapter alive for the worker even if this object goes
    // away first.
    std::shared_ptr<BaseAdapter> adapter = adapter_;
    OrderedJob job = std::move(item.job);
    watcher->setFuture(QtConcurrent::run(&manager_.parse_pool(),
                                         [frame, adapter, ctx, is_answer, job = std::move(job)]() {
                                             Result r;
                                             if (job) {
                                                 r.outcome = job(*adapter, ctx);
                                                 return r;
                                             }
                                             if (is_answer) {
                                                 // A throwing predicate counts as no answer rather
                                                 // than ending the frame's processing.
                                                 try {
                                                     r.answer = is_answer(frame, *adapter);
                                                 } catch (...) {
                                                     r.answer = false;
                                                 }
                                             }
                                             r.outcome = process_frame(frame, *adapter, ctx);
                                             return r;
                                         }));
}

// Health timestamps and hook callbacks only follow socket frames; the outcome's liveness mark says
// which heartbeat, ping or pong time is stamped, and only a heartbeat or pong sets the state to
// "ok".
void WebSocketConnection::apply_outcome(const QByteArray* frame, const FrameOutcome& outcome) {
    if (frame != nullptr) {
        const double now = now_epoch_seconds();
        manager_.mark_health(url_, [&](HealthEntry& h) {
            h.last_message_ts = now;
            switch (outcome.mark) {
                case LivenessMark::Heartbeat:
                    h.last_heartbeat_ts = now;
                    h.heartbeat_state = QStringLiteral("ok");
                    break;
                case LivenessMark::Ping:
                    h.last_ping_ts = now;
                    break;
                case LivenessMark::Pong:
                    h.last_pong_ts = now;
                    h.heartbeat_state = QStringLiteral("ok");
                    break;
                case LivenessMark::None:
                    break;
            }
        });
    }
    if (frame != nullptr) {
        for (ConnectionHooks* h : hooks_) {
            h->on_frame(*this, *frame, outcome);
        }
    }
    for (const Delivery& d : outcome.deliveries) {
        manager_.deliver(d.source_name, d.record);
    }
}

// ---------------------------------------------------------------- receive loop

void WebSocketConnection::on_tick() {
    // Does nothing outside the Receiving phase, so a closing, waiting or done connection neither
    // sends nor probes.
    if (phase_ != Phase::Receiving || socket_ == nullptr) {
        return;
    }
    if (!run_flag()) {
        begin_close();
        return;
    }
    flush_send_queue();
    // The heartbeat is checked only after half a second without frames, so a steady stream skips
    // it.
    if (now_epoch_seconds() - last_frame_at_ >= 0.5) {
        heartbeat_check();
    }
}

void WebSocketConnection::flush_send_queue() {
    if (phase_ != Phase::Receiving) {
        return;  // held until the after-open steps are done
    }
    while (std::optional<QString> text = manager_.take_queued(url_)) {
        QString error;
        if (send_text(*text, &error)) {
            get_logger().info(QStringLiteral("[%1] 已发送消息").arg(source_name_));
        } else {
            get_logger().error(QStringLiteral("[%1] 发送消息失败: %2").arg(source_name_, error));
        }
    }
}

// A negative count, or zero bytes for non-empty text, counts as failure; sending an empty string
// that writes nothing succeeds.
bool WebSocketConnection::send_text(const QString& text, QString* error) {
    if (!is_open()) {
        if (error != nullptr) {
            *error = QStringLiteral("连接未打开");
        }
        return false;
    }
    const qint64 written = socket_->sendTextMessage(text);
    if (written < 0 || (written == 0 && !text.isEmpty())) {
        if (error != nullptr) {
            *error = socket_->errorString();
        }
        return false;
    }
    return true;
}

// Nothing happens until a heartbeat has been seen; after that, a heartbeat older than the kind's
// timeout times the time scale marks it "timeout" and raises timeout_count on every check while it
// stays stale.
void WebSocketConnection::heartbeat_check() {
    const SourceKind& kind = kind_;
    if (kind.timeout_seconds <= 0) {
        return;
    }
    const double now = now_epoch_seconds();
    const double scale = manager_.options().time_scale;
    const double timeout = kind.timeout_seconds * scale;
    bool probe = false;
    manager_.mark_health(url_, [&](HealthEntry& h) {
        if (h.last_heartbeat_ts <= 0 || now - h.last_heartbeat_ts <= timeout) {
            return;
        }
        h.heartbeat_state = QStringLiteral("timeout");
        ++h.timeout_count;
        // Probes are spaced by half the timeout in integer seconds, at least 10, scaled: kind
        // "kovra" with 45 waits max(10, 22) = 22 s between probes. Kinds with no probe text only
        // count timeouts.
        const double gap = std::max(10, kind.timeout_seconds / 2) * scale;
        if (!kind.probe.isEmpty() && now - h.last_auto_ping_ts >= gap) {
            probe = true;
            h.last_ping_ts = now;
            h.last_auto_ping_ts = now;
            ++h.auto_ping_count;
        }
    });
    if (!probe) {
        return;
    }
    const QString text = kind.probe == QLatin1String("json")
                             ? QStringLiteral("{\"type\": \"ping\"}")
                             : QStringLiteral("ping");
    QString error;
    if (send_text(text, &error)) {
        get_logger().info(QStringLiteral("[%1] 心跳超时，已自动发送 ping").arg(source_name_));
    } else {
        get_logger().warning(
            QStringLiteral("[%1] 心跳超时后发送 ping 失败: %2").arg(source_name_, error));
    }
}

// ---------------------------------------------------------------- hook services

void WebSocketConnection::write_config(std::function<void(ConfigData&)> change,
                                       std::function<void(bool)> done) {
    // The manager owns config writes; `done` receives whether the change succeeded.
    manager_.request_config_write(*this, std::move(change), std::move(done));
}

// Sends the commands one by one and waits for each one's answer, as judged by is_answer on the
// worker thread. An empty list calls done at once; a new call replaces any query still running.
void WebSocketConnection::run_queries(
    const QStringList& commands, std::function<bool(const QByteArray&, BaseAdapter&)> is_answer,
    std::function<void()> done) {
    if (commands.isEmpty()) {
        done();
        return;
    }
    QueryState q;
    q.commands = commands;
    q.is_answer = std::move(is_answer);
    q.done = std::move(done);
    query_ = std::move(q);
    send_next_query();
}

// The current command is answered, timed out or unsendable: the next one follows a second
// later; after the last, the queries are done.
void WebSocketConnection::advance_query() {
    // Callers reach this only with a query set: the query deadline's handler, process_next after
    // an answer and send_next_query all check it first.
    query_->waiting = false;
    query_deadline_->stop();
    ++query_->index;
    if (query_->index < query_->commands.size()) {
        QPointer<WebSocketConnection> self(this);
        const quint64 id = attempt_;
        // The next command is sent after the stagger delay; the id check drops it if the attempt
        // ended or was retried in between.
        QTimer::singleShot(wait_ms(WOLFX_QUERY_STAGGER_INTERVAL_SEC), this, [self, id] {
            if (self && self->attempt_ == id) {
                self->send_next_query();
            }
        });
        return;
    }
    // done is moved out and the query cleared first, so done may start a new query without it
    // being reset afterwards.
    auto done = std::move(query_->done);
    query_.reset();
    done();
}

void WebSocketConnection::send_next_query() {
    // Queries run only in the AfterOpen phase; once receiving starts or the attempt ends, a
    // pending command is not sent.
    if (!query_ || phase_ != Phase::AfterOpen) {
        return;
    }
    const QString cmd = query_->commands.value(query_->index);
    QString error;
    // An unsendable command is skipped like a timed-out one, and the rest still follow with the
    // stagger.
    if (!send_text(cmd, &error)) {
        get_logger().warning(
            QStringLiteral("[%1] 发送 Wolfx 查询指令失败(%2): %3").arg(source_name_, cmd, error));
        advance_query();
        return;
    }
    get_logger().info(QStringLiteral("[%1] 已发送 Wolfx 查询指令: %2").arg(source_name_, cmd));
    query_->waiting = true;
    // The deadline is scaled like every other wait; when it fires, the query deadline's handler
    // moves to the next command.
    query_deadline_->start(wait_ms(WOLFX_QUERY_RESPONSE_DEADLINE_SEC));
}

}  // namespace lumaris
