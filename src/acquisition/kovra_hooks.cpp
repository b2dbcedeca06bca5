#include "acquisition/kovra_hooks.h"

#include "acquisition/websocket_manager.h"
#include "adapters/kovra_adapter.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/source_catalog.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <memory>

namespace lumaris {

namespace {

QString normalized(const QString& url) {
    QString s = url.trimmed().toLower();
    if (s.endsWith(QLatin1Char('/'))) {
        s.chop(1);
    }
    return s;
}

}  // namespace

bool is_kovra_aggregate_url(const QString& url) {
    const QString n = normalized(url);
    if (n.isEmpty()) {
        return false;
    }
    if (n == normalized(catalog().KOVRA_ALL_URL) || is_kovra_all_url(url)) {
        return true;
    }
    return n.endsWith(QLatin1String("/all")) && n.contains(QLatin1String("kovra"));
}

KovraHooks::KovraHooks(WebSocketManager& manager) : QObject(&manager), manager_(manager) {
    // A key sent later (send_kovra_auth) waits for its answer like the one sent at opening.
    connect(&manager, &WebSocketManager::kovra_auth_queued, this, [this](const QString& url) {
        if (manager_.auth_state(url).awaiting) {
            arm_answer_deadline(url, manager_.get_health_status().value(url).source_name);
        }
    });
}

bool KovraHooks::applies_to(const QString& url) const {
    return is_kovra_aggregate_url(url);
}

void KovraHooks::after_open(WebSocketConnection& connection, std::function<void()> done) {
    _maybe_send_kovra_auth(connection);
    done();
}

void KovraHooks::_maybe_send_kovra_auth(WebSocketConnection& connection) {
    const QString& url = connection.url();
    const QString& name = connection.source_name();
    const QString key = current_config()->ws_config.kovra_api_key.trimmed();
    if (key.isEmpty()) {
        disarm(url);
        manager_.set_auth_state(url, {QStringLiteral("none"), QStringLiteral("未配置 API Key")});
        get_logger().info(
            QStringLiteral("[%1] 未配置 Kovra API Key，跳过鉴权（将仅接收公开精简数据流）")
                .arg(name));
        return;
    }
    manager_.set_auth_state(url,
                            {QStringLiteral("pending"), QStringLiteral("正在连接并鉴权…"), true});
    QString error;
    if (!connection.send_text(build_kovra_auth_message(key), &error)) {
        disarm(url);
        manager_.set_auth_state(
            url, {QStringLiteral("failed"), QStringLiteral("发送鉴权失败: %1").arg(error)});
        get_logger().warning(QStringLiteral("[%1] 发送 Kovra 鉴权失败: %2").arg(name, error));
        return;
    }
    get_logger().info(QStringLiteral("[%1] 已发送 Kovra 鉴权请求").arg(name));
    arm_answer_deadline(url, name);
}

void KovraHooks::prepare_frame(WebSocketConnection& connection, FrameContext& context) {
    context.kovra_awaiting = manager_.auth_state(connection.url()).awaiting;
}

void KovraHooks::on_frame(WebSocketConnection& connection, const QByteArray& /*frame*/,
                          const FrameOutcome& out) {
    if (!out.kovra_auth && !out.clear_kovra_awaiting) {
        return;
    }
    const QString& url = connection.url();
    WebSocketManager::AuthState state = manager_.auth_state(url);
    if (out.kovra_auth) {
        state.state = out.kovra_auth->state;
        state.message = out.kovra_auth->message;
    }
    state.awaiting = false;
    manager_.set_auth_state(url, state);
    disarm(url);
}

void KovraHooks::on_cleanup(WebSocketConnection& connection) {
    disarm(connection.url());
    manager_.set_auth_state(connection.url(),
                            {QStringLiteral("none"), QStringLiteral("连接已断开")});
}

// Without this an answer that never comes would hold back every snapshot for as long as
// the connection lives.
void KovraHooks::arm_answer_deadline(const QString& url, const QString& source_name) {
    disarm(url);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, url, source_name, timer] {
        timer->deleteLater();
        deadlines_.remove(url);
        if (!manager_.auth_state(url).awaiting) {
            return;
        }
        const QString text = QStringLiteral("等待鉴权响应超时，请检查网络或稍后重试");
        manager_.set_auth_state(url, {QStringLiteral("failed"), text});
        get_logger().warning(QStringLiteral("[%1] Kovra %2").arg(source_name, text));
    });
    deadlines_.insert(url, timer);
    timer->start(
        static_cast<int>(KOVRA_AUTH_ANSWER_TIMEOUT_SEC * 1000.0 * manager_.options().time_scale));
}

void KovraHooks::disarm(const QString& url) {
    if (QPointer<QTimer> t = deadlines_.take(url)) {
        t->stop();
        t->deleteLater();
    }
}

// ---------------------------------------------------------------- login panel test

KovraAuthTestResult test_kovra_auth(const QString& api_key, double timeout_seconds,
                                    const QString& url) {
    const QString key = api_key.trimmed();
    if (key.isEmpty()) {
        return {false, QStringLiteral("请先填写 Kovra API Key")};
    }
    const QUrl target(url.isEmpty() ? catalog().KOVRA_ALL_URL : url);
    constexpr int kOpenLimitMs = 10000;
    constexpr int kCloseLimitMs = 3000;
    const int answer_limit_ms = static_cast<int>(std::max(3.0, timeout_seconds) * 1000.0);

    QEventLoop loop;
    QWebSocket socket;
    std::optional<KovraAuthTestResult> result;
    auto finish = [&](KovraAuthTestResult r) {
        if (!result) {
            result = std::move(r);
            loop.quit();
        }
    };
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        finish({false, socket.state() == QAbstractSocket::ConnectedState
                           ? QStringLiteral("等待鉴权响应超时，请检查网络或稍后重试")
                           : QStringLiteral("连接失败: 建立连接超时")});
    });
    QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
        const qint64 written = socket.sendTextMessage(build_kovra_auth_message(key));
        if (written <= 0) {
            finish({false, QStringLiteral("连接失败: %1").arg(socket.errorString())});
            return;
        }
        deadline.start(answer_limit_ms);
    });
    auto on_frame = [&](const QByteArray& frame) {
        const KovraAuthVerdict v = parse_kovra_auth_response(frame);
        if (v.ok.has_value()) {
            finish({*v.ok, v.message});
        }
    };
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop,
                     [&](const QString& text) { on_frame(text.toUtf8()); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &loop,
                     [&](const QByteArray& data) {
                         // Undecodable bytes are replaced, as a lenient reader does.
                         on_frame(QString::fromUtf8(data).toUtf8());
                     });
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, [&] {
        const int code = static_cast<int>(socket.closeCode());
        finish({false, socket.error() != QAbstractSocket::UnknownSocketError
                           ? QStringLiteral("连接失败: %1").arg(socket.errorString())
                           : QStringLiteral("连接失败: 连接已关闭 (code=%1)").arg(code)});
    });
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    QObject::connect(
        &socket, &QWebSocket::errorOccurred, &loop,
#else
    QObject::connect(
        &socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &loop,
#endif
        [&](QAbstractSocket::SocketError) {
            if (socket.state() != QAbstractSocket::ConnectedState) {
                finish({false, QStringLiteral("连接失败: %1").arg(socket.errorString())});
            }
        });
    deadline.start(kOpenLimitMs);
    socket.open(target);
    if (!result) {
        loop.exec();
    }
    deadline.stop();
    socket.disconnect();
    if (socket.state() == QAbstractSocket::ConnectedState) {
        // A short closing handshake; the peer may never answer it.
        QEventLoop closing;
        QObject::connect(&socket, &QWebSocket::disconnected, &closing, &QEventLoop::quit);
        QTimer::singleShot(kCloseLimitMs, &closing, &QEventLoop::quit);
        socket.close();
        if (socket.state() != QAbstractSocket::UnconnectedState) {
            closing.exec();
        }
    }
    socket.abort();
    return *result;
}

}  // namespace lumaris
