#include "acquisition/websocket_manager.h"

#include "acquisition/provider_hooks.h"
#include "adapters/adapter_registry.h"
#include "adapters/p2pquake_adapter.h"
#include "adapters/wolfx_adapter.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "pipeline/message_store.h"

#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

// Frames waiting for their turn: a flood may not grow memory without bound.
constexpr int kMaxPendingFrames = 4096;
constexpr qint64 kMaxPendingBytes = 64LL * 1024 * 1024;
// Larger messages close the connection rather than fill memory.
constexpr qint64 kMaxIncomingMessage = 32LL * 1024 * 1024;
constexpr double kErrorLogQuietSeconds = 60.0;

QString normalized_url(const QString& url) {
    QString s = url.trimmed().toLower();
    if (s.endsWith(QLatin1Char('/'))) {
        s.chop(1);
    }
    return s;
}

QString last_path_segment(const QString& url) {
    const QString path = QUrl(url).path();
    QString seg = path.section(QLatin1Char('/'), -1);
    if (seg.isEmpty()) {
        seg = path.section(QLatin1Char('/'), -2, -2);
    }
    return seg;
}

QString host_and_port(const QString& url) {
    const QUrl u(url);
    QString h = u.host().toLower();
    if (u.port() > 0) {
        h += QLatin1Char(':') + QString::number(u.port());
    }
    return h;
}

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

const char* const kStageNames[] = {"kovra", "whews",     "p2pquake", "wolfx",
                                   "eqsc",  "openquake", "other"};

}  // namespace

// ---------------------------------------------------------------- pure helpers

SourceKind classify_source_kind(const QString& raw_url) {
    const QString url = normalized_url(raw_url);
    const SourceCatalog& c = catalog();
    if (!c.KOVRA_DOMAIN.isEmpty() && url.contains(c.KOVRA_DOMAIN)) {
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
    if (!c.EQSC_HOST.isEmpty() && url.contains(c.EQSC_HOST)) {
        return {QStringLiteral("eqsc"), 45, QString()};
    }
    if (url == normalized_url(c.OPENQUAKE_WS_ALL_URL) ||
        (!c.OPENQUAKE_HOST.isEmpty() && url.contains(c.OPENQUAKE_HOST))) {
        return {QStringLiteral("openquake"), 120, QString()};
    }
    return {QStringLiteral("other"), 0, QString()};
}

std::optional<int> http_status_of(const QString& error_text) {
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

double reconnect_wait_seconds(int attempt, std::optional<int> http_status) {
    if (http_status == 429) {
        return std::min(300.0, 60.0 + 30.0 * attempt);
    }
    if (http_status == 503 || http_status == 521) {
        return std::min(120.0, 30.0 + 15.0 * attempt);
    }
    return std::min(2.0 * attempt, 30.0);
}

// ---------------------------------------------------------------- connection

WsConnection::WsConnection(WebSocketManager& manager, QString url, QString source_name,
                           std::shared_ptr<BaseAdapter> adapter)
    : QObject(&manager),
      manager_(manager),
      url_(std::move(url)),
      source_name_(std::move(source_name)),
      adapter_(std::move(adapter)),
      hooks_(manager.hooks_for(url_)),
      kind_(classify_source_kind(url_)) {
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
    tick_timer_->setInterval(500);
    connect(handshake_timer_, &QTimer::timeout, this, [this] {
        handshake_timed_out_ = true;
        if (socket_ != nullptr) {
            socket_->abort();
        }
    });
    connect(ping_timer_, &QTimer::timeout, this, [this] {
        if (socket_ != nullptr && socket_->state() == QAbstractSocket::ConnectedState) {
            socket_->ping();
            if (!pong_deadline_->isActive()) {
                pong_deadline_->start();
            }
        }
    });
    connect(pong_deadline_, &QTimer::timeout, this, [this] {
        pong_timed_out_ = true;
        if (socket_ != nullptr) {
            socket_->abort();
        }
    });
    connect(tick_timer_, &QTimer::timeout, this, &WsConnection::on_tick);
    connect(retry_timer_, &QTimer::timeout, this, &WsConnection::attempt);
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

WsConnection::~WsConnection() = default;

int WsConnection::scaled_ms(double seconds) const {
    return static_cast<int>(std::max(0.0, seconds * 1000.0 * manager_.options().time_scale));
}

bool WsConnection::is_open() const {
    return socket_ != nullptr && socket_->state() == QAbstractSocket::ConnectedState &&
           ever_opened_;
}

void WsConnection::start() {
    attempt();
}

void WsConnection::end_task(const QString& state) {
    manager_.set_state(url_, state);
    stopped_ = true;
    Q_EMIT finished();
}

void WsConnection::stop() {
    stopped_ = true;
    for (QTimer* t : {handshake_timer_, ping_timer_, pong_deadline_, tick_timer_, retry_timer_,
                      query_deadline_}) {
        t->stop();
    }
    query_.reset();
    if (socket_ != nullptr) {
        socket_->disconnect(this);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
    cleanup();
}

void WsConnection::attempt() {
    if (stopped_ || !manager_.running()) {
        return;
    }
    if (!manager_.run_flag(url_)) {
        end_task(QStringLiteral("unconnected"));
        return;
    }
    // Provider steps before opening, one after the other.
    auto hooks = std::make_shared<std::vector<ConnectionHooks*>>(hooks_);
    // The chain holds itself only weakly; a pending hook's callback keeps it alive.
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    QPointer<WsConnection> self(this);
    *step = [self, hooks, weak = std::weak_ptr(step)](std::size_t i) {
        if (!self || self->stopped_) {
            return;
        }
        if (i >= hooks->size()) {
            self->open_socket();
            return;
        }
        (*hooks)[i]->before_open(*self, [self, step = weak.lock(), i] {
            if (self && step) {
                (*step)(i + 1);
            }
        });
    };
    (*step)(0);
}

void WsConnection::open_socket() {
    if (stopped_ || !manager_.running() || !manager_.run_flag(url_)) {
        return;
    }
    manager_.set_state(url_, QStringLiteral("connecting"));
    ever_opened_ = false;
    handshake_timed_out_ = false;
    pong_timed_out_ = false;
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
    connect(socket_, &QWebSocket::connected, this, &WsConnection::on_connected);
    connect(socket_, &QWebSocket::disconnected, this, &WsConnection::on_disconnected);
    connect(socket_, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { on_frame(text.toUtf8()); });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &WsConnection::on_frame);
    connect(socket_, &QWebSocket::pong, this,
            [this](quint64, const QByteArray&) { pong_deadline_->stop(); });
    const std::shared_ptr<const ConfigData> config = current_config();
    const WebSocketConfig& ws = config->ws_config;
    handshake_timer_->start(std::max(1, ws.connection_timeout) * 1000);
    ping_timer_->setInterval(std::max(1, ws.ping_interval) * 1000);
    pong_deadline_->setInterval(std::max(1, ws.ping_timeout) * 1000);
    socket_->open(QUrl(url_));
}

void WsConnection::on_connected() {
    handshake_timer_->stop();
    ever_opened_ = true;
    get_logger().info(QStringLiteral("[%1] 已连接到 %2").arg(source_name_, url_for_log(url_)));
    {
        std::lock_guard lock(manager_.mutex_);
        manager_.attempts_locked(url_) = 0;
        manager_.send_queues_[url_];  // make sure the queue exists
    }
    manager_.register_socket(url_, this);
    manager_.set_state(url_, QStringLiteral("connected"));
    manager_.mark_health(url_, [](HealthEntry& h) {
        h.heartbeat_state = QStringLiteral("connected");
        h.last_message_ts = now_epoch_seconds();
    });
    ping_timer_->start();
    last_frame_at_ = now_epoch_seconds();
    // After-open steps, then the normal receive loop.
    querying_ = true;
    auto hooks = std::make_shared<std::vector<ConnectionHooks*>>(hooks_);
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    QPointer<WsConnection> self(this);
    *step = [self, hooks, weak = std::weak_ptr(step)](std::size_t i) {
        if (!self || self->stopped_ || !self->is_open()) {
            return;
        }
        if (i >= hooks->size()) {
            self->querying_ = false;
            self->in_receive_loop_ = true;
            self->tick_timer_->start();
            return;
        }
        (*hooks)[i]->after_open(*self, [self, step = weak.lock(), i] {
            if (self && step) {
                (*step)(i + 1);
            }
        });
    };
    (*step)(0);
}

void WsConnection::on_frame(const QByteArray& frame) {
    last_frame_at_ = now_epoch_seconds();
    if (static_cast<int>(pending_frames_.size()) >= kMaxPendingFrames ||
        pending_bytes_ + frame.size() > kMaxPendingBytes) {
        if (!overflow_logged_) {
            get_logger().warning(
                QStringLiteral("[%1] 待处理帧积压过多，已丢弃新帧").arg(source_name_));
            overflow_logged_ = true;
        }
        return;
    }
    pending_frames_.push_back(frame);
    pending_bytes_ += frame.size();
    process_next_frame();
}

void WsConnection::process_next_frame() {
    if (processing_ || pending_frames_.empty() || stopped_) {
        return;
    }
    processing_ = true;
    QByteArray frame = std::move(pending_frames_.front());
    pending_frames_.pop_front();
    pending_bytes_ -= frame.size();
    if (pending_frames_.empty()) {
        overflow_logged_ = false;
    }
    FrameContext ctx;
    ctx.url = url_;
    ctx.source_name = source_name_;
    ctx.config = current_config();
    {
        std::lock_guard lock(manager_.mutex_);
        ctx.kovra_awaiting = manager_.kovra_auth_.value(url_).first == QLatin1String("pending");
    }
    const bool check_answer = query_.has_value() && query_->waiting;
    auto is_answer = check_answer ? query_->is_answer : nullptr;
    std::shared_ptr<BaseAdapter> adapter = adapter_;
    struct Result {
        FrameOutcome outcome;
        bool answer = false;
    };
    auto* watcher = new QFutureWatcher<Result>(this);
    connect(watcher, &QFutureWatcher<Result>::finished, this, [this, watcher, frame] {
        const Result r = watcher->result();
        watcher->deleteLater();
        processing_ = false;
        if (stopped_) {
            return;
        }
        apply_outcome(frame, r.outcome);
        if (r.answer && query_ && query_->waiting) {
            advance_query();
        }
        process_next_frame();
    });
    watcher->setFuture(QtConcurrent::run([frame, adapter, ctx, is_answer]() {
        Result r;
        if (is_answer) {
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

void WsConnection::apply_outcome(const QByteArray& frame, const FrameOutcome& outcome) {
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
    if (outcome.kovra_auth || outcome.clear_kovra_awaiting) {
        std::lock_guard lock(manager_.mutex_);
        auto& state = manager_.kovra_auth_[url_];
        if (outcome.kovra_auth) {
            state = {outcome.kovra_auth->state, outcome.kovra_auth->message};
        } else if (state.first == QLatin1String("pending")) {
            state.first = QStringLiteral("none");
        }
    }
    for (ConnectionHooks* h : hooks_) {
        h->on_frame(*this, frame, outcome);
    }
    for (const Delivery& d : outcome.deliveries) {
        manager_.deliver(d.source_name, d.record);
    }
}

void WsConnection::on_tick() {
    if (stopped_ || querying_ || !in_receive_loop_) {
        return;
    }
    if (!manager_.run_flag(url_)) {
        get_logger().info(QStringLiteral("[%1] 数据源已禁用，主动断开连接").arg(source_name_));
        if (socket_ != nullptr) {
            socket_->close();
        }
        return;
    }
    flush_send_queue();
    if (now_epoch_seconds() - last_frame_at_ >= 0.5) {
        heartbeat_check();
    }
}

void WsConnection::flush_send_queue() {
    while (std::optional<QString> text = manager_.take_queued(url_)) {
        QString error;
        if (send_text(*text, &error)) {
            get_logger().info(QStringLiteral("[%1] 已发送消息").arg(source_name_));
        } else {
            get_logger().error(QStringLiteral("[%1] 发送消息失败: %2").arg(source_name_, error));
        }
    }
}

bool WsConnection::send_text(const QString& text, QString* error) {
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

void WsConnection::heartbeat_check() {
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

void WsConnection::run_queries(const QStringList& commands,
                               std::function<bool(const QByteArray&, BaseAdapter&)> is_answer,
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
void WsConnection::advance_query() {
    query_->waiting = false;
    query_deadline_->stop();
    ++query_->index;
    if (query_->index < query_->commands.size()) {
        QTimer::singleShot(scaled_ms(WOLFX_QUERY_STAGGER_INTERVAL_SEC), this,
                           &WsConnection::send_next_query);
        return;
    }
    auto done = std::move(query_->done);
    query_.reset();
    done();
}

void WsConnection::send_next_query() {
    if (!query_ || stopped_) {
        return;
    }
    const QString cmd = query_->commands.value(query_->index);
    QString error;
    if (!send_text(cmd, &error)) {
        get_logger().warning(
            QStringLiteral("[%1] 发送 Wolfx 查询指令失败(%2): %3").arg(source_name_, cmd, error));
        advance_query();
        return;
    }
    get_logger().info(QStringLiteral("[%1] 已发送 Wolfx 查询指令: %2").arg(source_name_, cmd));
    query_->waiting = true;
    query_deadline_->start(scaled_ms(WOLFX_QUERY_RESPONSE_DEADLINE_SEC));
}

void WsConnection::cleanup() {
    for (ConnectionHooks* h : hooks_) {
        h->on_cleanup(*this);
    }
    manager_.unregister_socket(url_);
    {
        std::lock_guard lock(manager_.mutex_);
        if (url_ == catalog().KOVRA_ALL_URL) {
            manager_.kovra_auth_[url_] = {QStringLiteral("none"), QStringLiteral("连接已断开")};
        }
    }
    manager_.set_state(url_, QStringLiteral("disconnected"));
    manager_.mark_health(
        url_, [](HealthEntry& h) { h.heartbeat_state = QStringLiteral("disconnected"); });
}

void WsConnection::on_disconnected() {
    if (socket_ == nullptr) {
        return;
    }
    for (QTimer* t :
         {handshake_timer_, ping_timer_, pong_deadline_, tick_timer_, query_deadline_}) {
        t->stop();
    }
    query_.reset();
    querying_ = false;
    in_receive_loop_ = false;
    QWebSocket* socket = socket_;
    socket_ = nullptr;
    socket->disconnect(this);
    socket->deleteLater();
    pending_frames_.clear();
    pending_bytes_ = 0;

    const QString error_text = socket->errorString();
    std::optional<int> status;
    if (ever_opened_) {
        const int code = pong_timed_out_ ? 1011 : static_cast<int>(socket->closeCode());
        QString reason =
            pong_timed_out_ ? QStringLiteral("keepalive ping timeout") : socket->closeReason();
        if (reason.isEmpty()) {
            reason = QStringLiteral("N/A");
        }
        get_logger().warning(QStringLiteral("[%1] 连接断开: code=%2, reason=%3")
                                 .arg(source_name_)
                                 .arg(code)
                                 .arg(reason));
        cleanup();
        if (code == 4401 && is_whews_url(url_)) {
            get_logger().error(QStringLiteral("[%1] WeJet 鉴权失败(4401)，已停止重连，请检查令牌")
                                   .arg(source_name_));
            manager_.set_run_flag(url_, false);
            end_task(QStringLiteral("unconnected"));
            return;
        }
    } else if (handshake_timed_out_) {
        get_logger().warning(QStringLiteral("[%1] 连接超时（握手阶段）: %2，将按重连间隔重试")
                                 .arg(source_name_, error_text));
        cleanup();
    } else if ((status = http_status_of(error_text))) {
        const QString summary = QStringLiteral("InvalidStatus: ") + error_text.left(120);
        if (manager_.should_log_error(url_, summary)) {
            get_logger().warning(QStringLiteral("[%1] 连接错误: %2，将按重连间隔重试")
                                     .arg(source_name_, error_text));
        } else {
            get_logger().debug(
                QStringLiteral("[%1] 连接错误（已降噪）: %2").arg(source_name_, error_text));
        }
        cleanup();
    } else {
        const QAbstractSocket::SocketError err = socket->error();
        if (err == QAbstractSocket::ConnectionRefusedError ||
            err == QAbstractSocket::RemoteHostClosedError) {
            get_logger().warning(
                QStringLiteral("[%1] 连接被重置或拒绝（握手/建连阶段）: %2，将按重连间隔重试")
                    .arg(source_name_, error_text));
        } else if (err == QAbstractSocket::HostNotFoundError ||
                   err == QAbstractSocket::NetworkError ||
                   err == QAbstractSocket::SocketTimeoutError ||
                   err == QAbstractSocket::SocketAccessError ||
                   err == QAbstractSocket::TemporaryError) {
            get_logger().warning(QStringLiteral("[%1] 网络错误: %2，将按重连间隔重试")
                                     .arg(source_name_, error_text));
        } else {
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
    schedule_retry(status);
}

void WsConnection::schedule_retry(std::optional<int> http_status) {
    if (stopped_ || !manager_.running()) {
        return;
    }
    if (!manager_.run_flag(url_)) {
        end_task(QStringLiteral("unconnected"));
        return;
    }
    int attempt_count = 0;
    {
        std::lock_guard lock(manager_.mutex_);
        attempt_count = ++manager_.attempts_locked(url_);
    }
    const int max_attempts = current_config()->ws_config.max_reconnect_attempts;
    if (max_attempts > 0 && attempt_count >= max_attempts) {
        get_logger().warning(
            QStringLiteral("[%1] 重连失败%2次，暂停").arg(source_name_).arg(max_attempts));
        manager_.set_run_flag(url_, false);
        end_task(QStringLiteral("unconnected"));
        return;
    }
    const double wait = reconnect_wait_seconds(attempt_count, http_status);
    get_logger().debug(
        QStringLiteral("[%1] %2秒后重连(第%3次)").arg(source_name_).arg(wait).arg(attempt_count));
    retry_timer_->start(scaled_ms(wait));
}

// ---------------------------------------------------------------- manager

WebSocketManager::WebSocketManager(MessageCallback message_callback,
                                   WebSocketManagerOptions options, QObject* parent)
    : QObject(parent), message_callback_(std::move(message_callback)), options_(options) {
    install_builtin_hooks(*this);
}

WebSocketManager::~WebSocketManager() = default;

QNetworkAccessManager& WebSocketManager::network() {
    if (network_ == nullptr) {
        network_ = new QNetworkAccessManager(this);
    }
    return *network_;
}

bool WebSocketManager::running() const {
    return running_;
}

void WebSocketManager::add_hooks(std::unique_ptr<ConnectionHooks> hooks) {
    hooks_.push_back(std::move(hooks));
}

std::vector<ConnectionHooks*> WebSocketManager::hooks_for(const QString& url) const {
    std::vector<ConnectionHooks*> out;
    for (const auto& h : hooks_) {
        if (h->applies_to(url)) {
            out.push_back(h.get());
        }
    }
    return out;
}

void WebSocketManager::set_wolfx_released() {
    wolfx_release_ = true;
    Q_EMIT wolfx_release_set();
}

void WebSocketManager::reset_wolfx_release(bool released) {
    wolfx_release_ = released;
    if (released) {
        Q_EMIT wolfx_release_set();
    }
}

void WebSocketManager::set_state(const QString& url, const QString& state) {
    std::lock_guard lock(mutex_);
    connection_states_[url] = state;
}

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

void WebSocketManager::mark_health(const QString& url,
                                   const std::function<void(HealthEntry&)>& change) {
    std::lock_guard lock(mutex_);
    change(health_locked(url));
}

bool WebSocketManager::run_flag(const QString& url) const {
    std::lock_guard lock(mutex_);
    return enabled_sources_.value(url, true);
}

void WebSocketManager::set_run_flag(const QString& url, bool on) {
    std::lock_guard lock(mutex_);
    enabled_sources_[url] = on;
}

int& WebSocketManager::attempts_locked(const QString& url) {
    return reconnect_attempts_[url];
}

void WebSocketManager::register_socket(const QString& url, WsConnection* connection) {
    std::lock_guard lock(mutex_);
    open_connections_[url] = connection;
}

void WebSocketManager::unregister_socket(const QString& url) {
    std::lock_guard lock(mutex_);
    open_connections_.remove(url);
    send_queues_.remove(url);
}

std::optional<QString> WebSocketManager::take_queued(const QString& url) {
    std::lock_guard lock(mutex_);
    auto it = send_queues_.find(url);
    if (it == send_queues_.end() || it->isEmpty()) {
        return std::nullopt;
    }
    return it->dequeue();
}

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

std::unique_ptr<BaseAdapter> WebSocketManager::get_adapter(const QString& url,
                                                           QString* source_name) const {
    const SourceCatalog& c = catalog();
    const QString host = host_and_port(url);
    QString class_name;
    QString name;
    QString route;
    if (!host.isEmpty() && host == host_and_port(c.WOLFX_ALL_EEW_URL)) {
        const QString path = QUrl(url).path();
        if (path.endsWith(QLatin1String("/all_eew"))) {
            class_name = QStringLiteral("WolfxAdapter");
            name = route = QStringLiteral("wolfx_all_eew");
        } else if (path.endsWith(QLatin1String("/cwa_eew"))) {
            class_name = QStringLiteral("WolfxAdapter");
            name = route = QStringLiteral("wolfx_cwa_eew");
        } else {
            return nullptr;
        }
    } else if (url == c.NOWQUAKE_CENCINT_WSS_URL) {
        class_name = QStringLiteral("NowquakeCencintAdapter");
        name = route = QStringLiteral("cenc-ir");
    } else if (url == c.EQSC_WS_URL) {
        get_logger().warning(QStringLiteral("已拒绝连接 EQSC WebSocket（请改用 HTTP 轮询）: %1")
                                 .arg(url_for_log(url)));
        return nullptr;
    } else if (is_whews_url(url)) {
        QString path = last_path_segment(url);
        if (path.isEmpty()) {
            path = QStringLiteral("all");
        }
        class_name = QStringLiteral("WhewsAdapter");
        name = QStringLiteral("whews_") + path;
        route = path == QLatin1String("all") ? QStringLiteral("whews_all")
                                             : QStringLiteral("whews_") + path;
    } else if (is_talvo_project_url(url)) {
        class_name = QStringLiteral("TalvoProjectAdapter");
        name = QStringLiteral("talvo");
        route = QStringLiteral("talvo_all");
    } else if (!c.KOVRA_DOMAIN.isEmpty() && url.toLower().contains(c.KOVRA_DOMAIN)) {
        const QString seg = last_path_segment(url);
        if (seg.compare(QLatin1String("all"), Qt::CaseInsensitive) != 0) {
            get_logger().warning(QStringLiteral("已拒绝连接已下线的 Kovra 路径（仅保留 /all）: %1")
                                     .arg(url_for_log(url)));
            return nullptr;
        }
        class_name = QStringLiteral("KovraAdapter");
        name = seg;
        route = QStringLiteral("all");
    } else if (is_ws_scheme_key(url) && !host.isEmpty() &&
               host == host_and_port(c.P2PQUAKE_WSS_URL)) {
        class_name = QStringLiteral("P2PQuakeWebSocketAdapter");
        name = route = QStringLiteral("p2pquake_ws");
    } else if (is_ws_scheme_key(url) && !host.isEmpty() &&
               host == host_and_port(c.OPENQUAKE_WS_ALL_URL)) {
        class_name = QStringLiteral("OpenQuakeApiAdapter");
        name = route = QStringLiteral("openquake");
    } else if (is_ws_scheme_key(url) && is_custom_data_source_url(url, *current_config())) {
        class_name = QStringLiteral("CustomAdapter");
        name = route = QStringLiteral("custom");
    } else {
        get_logger().warning(
            QStringLiteral("未识别的 WebSocket URL，跳过建连: %1").arg(url_for_log(url)));
        return nullptr;
    }
    std::unique_ptr<BaseAdapter> adapter =
        AdapterRegistry::instance().create(class_name, name, url);
    if (!adapter) {
        get_logger().debug(
            QStringLiteral("尚无适配器 %1，跳过建连: %2").arg(class_name, url_for_log(url)));
        return nullptr;
    }
    adapter->_manager_source_type = route;
    if (source_name != nullptr) {
        *source_name = name;
    }
    return adapter;
}

QStringList WebSocketManager::_collect_desired_ws_urls() const {
    auto config = std::make_shared<ConfigData>(*current_config());
    config->_disable_whews_dedicated_endpoints();
    QStringList out;
    for (const QString& url : config->ws_urls) {
        if (url.contains(QLatin1String("kovra"), Qt::CaseInsensitive) &&
            !normalized_url(url).endsWith(QLatin1String("/all"))) {
            get_logger().warning(
                QStringLiteral("跳过已移除的 Kovra 路径: %1").arg(url_for_log(url)));
            continue;
        }
        if (is_whews_dedicated_endpoint(url) || is_whews_cea_split_endpoint(url)) {
            get_logger().debug(
                QStringLiteral("跳过已废弃的 WeJet 专用端点: %1").arg(url_for_log(url)));
            continue;
        }
        if (!config->is_url_active_for_provider(url)) {
            continue;
        }
        if (config->enabled_sources.value(url, true)) {
            out << url;
        }
    }
    const QString custom = config->custom_data_source_url.trimmed();
    if (!custom.isEmpty() && is_ws_scheme_key(custom) && !out.contains(custom)) {
        out << custom;
    }
    return out;
}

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
    mark_health(url, [&display](HealthEntry& h) {
        if (h.source_name.isEmpty()) {
            h.source_name = display;
        }
    });
    auto* connection =
        new WsConnection(*this, url, display.isEmpty() ? name : display, std::move(adapter));
    tasks_[url] = connection;
    connect(connection, &WsConnection::finished, this, [this, url, connection] {
        if (tasks_.value(url) == connection) {
            tasks_.remove(url);
        }
        connection->deleteLater();
    });
    ++created_tasks_;
    connection->start();
}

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
                return std::make_pair(rank(a), a) < std::make_pair(rank(b), b);
            });
        }
        stages_.emplace_back(QString::fromLatin1(kStageNames[s]), group);
    }
    created_tasks_ = 0;
    run_stage(0);
}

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
    const double stagger = std::max(0.0, current_config()->ws_config.startup_stagger_seconds);
    get_logger().info(QStringLiteral("启动阶段[%1]，准备创建%2个连接任务%3")
                          .arg(stage)
                          .arg(group.size())
                          .arg(stagger > 0 ? QStringLiteral("（相邻任务间隔 %1s）").arg(stagger)
                                           : QStringLiteral("（同时发起）")));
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
                if (!self->get_adapter(url)) {
                    get_logger().debug(QStringLiteral("无适配器，跳过: %1").arg(url_for_log(url)));
                    continue;
                }
                if (self->created_tasks_ > 0 && stagger > 0) {
                    remaining->prepend(url);
                    const int ms = static_cast<int>(stagger * 1000 * self->options_.time_scale);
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
    if (stage == QLatin1String("p2pquake") && group.contains(catalog().P2PQUAKE_WSS_URL)) {
        run_p2pquake_backfill(create_group);
        return;
    }
    if (stage == QLatin1String("wolfx")) {
        const bool has_all = group.contains(catalog().WOLFX_ALL_EEW_URL);
        reset_wolfx_release(!has_all);
        if (!has_all) {
            get_logger().debug(
                QStringLiteral("Wolfx 阶段未启用 all_eew，已放行 cwa_eew 首轮查询等待"));
        }
    }
    create_group();
}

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
        for (auto it = enabled_sources_.begin(); it != enabled_sources_.end(); ++it) {
            *it = desired.contains(it.key());
        }
        for (const QString& url : desired) {
            enabled_sources_[url] = true;
        }
    }
    for (const QString& url : tasks_.keys()) {
        if (desired.contains(url)) {
            continue;
        }
        set_run_flag(url, false);
        QPointer<WsConnection> task = tasks_.take(url);
        if (task) {
            const QString name = task->source_name();
            task->stop();
            task->deleteLater();
            get_logger().info(
                QStringLiteral("已热停止 WebSocket: %1 (%2)").arg(name, url_for_log(url)));
        }
        set_state(url, QStringLiteral("unconnected"));
    }
    QStringList to_start;
    for (const QString& url : desired) {
        if (tasks_.contains(url) && tasks_.value(url)) {
            continue;
        }
        if (!get_adapter(url)) {
            get_logger().debug(
                QStringLiteral("热重载跳过无适配器的数据源: %1").arg(url_for_log(url)));
            continue;
        }
        to_start << url;
    }
    const SourceCatalog& c = catalog();
    std::sort(to_start.begin(), to_start.end(), [&c](const QString& a, const QString& b) {
        auto key = [&c](const QString& u) {
            const int wolfx_rank = u == c.WOLFX_ALL_EEW_URL ? 0 : u == c.WOLFX_CWA_EEW_URL ? 1 : 2;
            return std::make_tuple(stage_of(u), stage_of(u) == 3 ? wolfx_rank : 0, u);
        };
        return key(a) < key(b);
    });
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
            reconnect_attempts_[url] = 0;
        }
        start_connection(url);
        get_logger().info(QStringLiteral("已热启动 WebSocket: %1 (%2)")
                              .arg(current_config()->get_source_name(url), url_for_log(url)));
    }
    reloading_ = false;
}

void WebSocketManager::stop_all() {
    if (!running_) {
        return;
    }
    running_ = false;
    get_logger().info(QStringLiteral("正在停止所有 WebSocket 连接..."));
    for (const QPointer<WsConnection>& task : tasks_) {
        if (task) {
            task->stop();
            task->deleteLater();
        }
    }
    tasks_.clear();
    {
        std::lock_guard lock(mutex_);
        open_connections_.clear();
    }
    get_logger().info(QStringLiteral("所有 WebSocket 连接已停止"));
    Q_EMIT stopped();
}

bool WebSocketManager::send_message_async(const QString& url, const QString& text) {
    WsConnection* connection = nullptr;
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
            std::lock_guard lock(mutex_);
            if (WsConnection* c = open_connections_.value(url)) {
                QMetaObject::invokeMethod(c, &WsConnection::flush_send_queue, Qt::QueuedConnection);
            }
        },
        Qt::QueuedConnection);
    return true;
}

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

QMap<QString, HealthStatus> WebSocketManager::get_health_status() const {
    std::lock_guard lock(mutex_);
    const double now = now_epoch_seconds();
    QMap<QString, HealthStatus> out;
    auto snapshot = [&](const QString& url, const HealthEntry& entry) {
        HealthStatus s;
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

void WebSocketManager::update_enabled_sources(const QMap<QString, bool>& flags) {
    std::lock_guard lock(mutex_);
    for (auto it = flags.begin(); it != flags.end(); ++it) {
        enabled_sources_[it.key()] = it.value();
    }
}

std::pair<QString, QString> WebSocketManager::get_kovra_auth_status() const {
    std::lock_guard lock(mutex_);
    return kovra_auth_.value(catalog().KOVRA_ALL_URL, {QStringLiteral("none"), QString()});
}

std::pair<QString, QString> WebSocketManager::get_eqsc_auth_status() const {
    return {QStringLiteral("none"), QStringLiteral("EQSC 仅支持 HTTP 轮询")};
}

void WebSocketManager::run_p2pquake_backfill(std::function<void()> done) {
    // Runs once per staged start: the history GET, its parsing on a worker, then delivery
    // here; whatever fails, the live connection is created afterwards.
    const QString url = catalog().P2PQUAKE_HISTORY_AGGREGATE_URL;
    get_logger().info(p2pquake_backfill_start_log_text());
    if (!is_endpoint_configured(url)) {
        done();
        return;
    }
    if (backfill_network_ == nullptr) {
        backfill_network_ = new QNetworkAccessManager(this);
        backfill_network_->setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(P2PQUAKE_BACKFILL_TIMEOUT_SEC * 1000);
    request.setMaximumRedirectsAllowed(3);
    QNetworkReply* reply = backfill_network_->get(request);
    // A history of ten bulletins is a few kilobytes; anything far larger is not the history.
    constexpr qint64 kMaxHistoryBytes = 4 * 1024 * 1024;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxHistoryBytes) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, done = std::move(done)] {
        reply->deleteLater();
        if (!running_) {
            done();
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 400) {
            const QString error = reply->error() == QNetworkReply::OperationCanceledError
                                      ? QStringLiteral("响应过大或超时")
                                      : reply->errorString();
            get_logger().error(p2pquake_backfill_fetch_failed_log_text(
                status >= 400 ? QStringLiteral("HTTP %1").arg(status) : error));
            done();
            return;
        }
        const QByteArray body = reply->readAll();
        auto* watcher = new QFutureWatcher<QList<SourcedRecord>>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done] {
            watcher->deleteLater();
            QList<SourcedRecord> records;
            try {
                records = watcher->result();
            } catch (const std::exception& e) {
                get_logger().error(
                    p2pquake_backfill_stage_failed_log_text(QString::fromUtf8(e.what())));
            }
            for (const SourcedRecord& r : records) {
                deliver(r.source_name, r.record);
            }
            done();
        });
        watcher->setFuture(QtConcurrent::run(
            [body, url] { return p2pquake_backfill_records_from_body(body, url); }));
    });
}

// ---------------------------------------------------------------- runner

WebSocketRunner::WebSocketRunner(MessageCallback message_callback,
                                 WebSocketManagerOptions options) {
    thread_.setObjectName(QStringLiteral("WebSocketThread"));
    manager_ = new WebSocketManager(std::move(message_callback), options);
    manager_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, manager_, &QObject::deleteLater);
}

WebSocketRunner::~WebSocketRunner() {
    if (!thread_.isRunning() && !thread_.isFinished()) {
        delete manager_;  // never started: nothing else will delete it
        return;
    }
    stop();
}

void WebSocketRunner::start() {
    if (!thread_.isRunning()) {
        thread_.start();
    }
    QMetaObject::invokeMethod(manager_, &WebSocketManager::start_all_connections,
                              Qt::QueuedConnection);
}

void WebSocketRunner::reload() {
    QMetaObject::invokeMethod(manager_, &WebSocketManager::reload_connections,
                              Qt::QueuedConnection);
}

bool WebSocketRunner::stop(int timeout_ms) {
    if (!thread_.isRunning()) {
        return true;
    }
    QMetaObject::invokeMethod(manager_, &WebSocketManager::stop_all, Qt::QueuedConnection);
    thread_.quit();
    return thread_.wait(timeout_ms);
}

}  // namespace lumaris
