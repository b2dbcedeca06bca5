/*
 * Connection hooks for one token-authenticated websocket service. before_open holds the dial back
 * when no token is configured; otherwise it rewrites the dial URL so its query carries the current
 * token, and after_open sends the same token as a text frame. Control frames parsed elsewhere
 * arrive through on_frame and move the manager's per-URL authentication state between pending, ok
 * and failed. An auth_ok answer stores the granted access token for the URL and arms one
 * single-shot timer that sends a refresh frame. A failure, an error on a CEA endpoint or cleanup
 * cancels that timer, and cleanup also clears the URL's token and state and stops retrying after a
 * 4401 close.
 */
#include "acquisition/whews_hooks.h"

#include "acquisition/websocket_manager.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/source_catalog.h"

#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

// Status detail for the ok state when no application exchange is needed: after the plain token is
// sent on a CEA endpoint, or after a hello that does not ask for one.
const QString kNoAppAuth = QStringLiteral("无需 App 鉴权（已取消二次鉴权）");

// Reads a JSON field as text: strings are trimmed, whole numbers under 1e15 in magnitude print
// without a fraction (42.0 gives "42"), other numbers print in their default form, and anything
// else gives an empty string.
QString text_of(const QJsonValue& v) {
    if (v.isString()) {
        return v.toString().trimmed();
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The 1e15 bound keeps the cast to qint64 exact; fractional or larger values go through
        // QString::number(double) instead.
        return d == std::floor(d) && std::abs(d) < 1e15 ? QString::number(static_cast<qint64>(d))
                                                        : QString::number(d);
    }
    return {};
}

// "{code}: {message}" when there is a code, else the message (or the fallback).
QString detail_of(const QJsonObject& frame, const QString& fallback, bool top_level_too) {
    // Fields under data win; with top_level_too, the frame's own code and message fill only
    // whichever of the two is still empty.
    const QJsonObject data = frame.value(QStringLiteral("data")).toObject();
    QString code = text_of(data.value(QStringLiteral("code")));
    QString message = text_of(data.value(QStringLiteral("message")));
    if (top_level_too) {
        if (code.isEmpty()) {
            code = text_of(frame.value(QStringLiteral("code")));
        }
        if (message.isEmpty()) {
            message = text_of(frame.value(QStringLiteral("message")));
        }
    }
    if (message.isEmpty()) {
        message = fallback;
    }
    // A server's text could be anything; a log line stays one readable line.
    message = message.left(200).simplified();
    // The code is cut to 40 characters; for example code 1001 with message "bad  token" gives
    // "1001: bad token".
    return code.isEmpty() ? message : code.left(40) + QStringLiteral(": ") + message;
}

}  // namespace

// Worked cases: expiresIn 3600 gives lifetime 3600 and delay 3540; the string "30" gives lifetime
// 30 and delay max(5, -30) = 5; 2.5 or a missing field gives lifetime 600 and delay 540; -7 gives
// lifetime 1 and delay 5.
double whews_refresh_delay_seconds(const QJsonValue& expires_in, int* lifetime_out) {
    constexpr double kMaxDelay = 86400.0;
    qint64 n = 0;
    bool whole = false;
    if (expires_in.isDouble()) {
        const double d = expires_in.toDouble();
        whole = std::isfinite(d) && d == std::floor(d);
        // Clamping to plus or minus 1e12 before the cast keeps a huge but finite double from
        // overflowing qint64.
        n = whole ? static_cast<qint64>(std::clamp(d, -1e12, 1e12)) : 0;
    } else if (expires_in.isString()) {
        // toLongLong sets whole only when the trimmed text is a plain integer, so a value such as
        // "12s" falls back to 600.
        n = expires_in.toString().trimmed().toLongLong(&whole);
    }
    const qint64 lifetime = (!whole || n == 0) ? 600 : std::max<qint64>(1, n);
    // The reported lifetime is capped at 2^30 so that it fits an int.
    if (lifetime_out != nullptr) {
        *lifetime_out = static_cast<int>(std::min<qint64>(lifetime, 1LL << 30));
    }
    return std::min(kMaxDelay, std::max(5.0, static_cast<double>(lifetime) - 60.0));
}

// Parented to the manager, so Qt deletes these hooks together with the manager they report to.
WhewsHooks::WhewsHooks(WebSocketManager& manager) : QObject(&manager), manager_(manager) {}

bool WhewsHooks::applies_to(const QString& url) const {
    return is_whews_url(url);
}

// Without a token the connection is marked unconnected and told to retry after
// WHEWS_NO_TOKEN_RETRY_SEC, and proceed is never called, so no socket is opened on this attempt.
void WhewsHooks::before_open(WebSocketConnection& connection, std::function<void()> proceed) {
    const QString token = current_config()->ws_config.whews_token.trimmed();
    if (token.isEmpty()) {
        get_logger().error(QStringLiteral("[%1] 未配置 WeJet 令牌，暂停连接，请在设置中登录 "
                                          "WeJet 或粘贴 WeJet 令牌")
                               .arg(connection.source_name()));
        connection.set_state(QStringLiteral("unconnected"));
        connection.retry_later(WHEWS_NO_TOKEN_RETRY_SEC);
        return;
    }
    // The handshake carries the current token, whatever the configured URL was built with.
    const QString base = connection.url().trimmed().section(QLatin1Char('?'), 0, 0);
    connection.set_dial_url(
        QUrl(base + QStringLiteral("?token=") + QString::fromLatin1(QUrl::toPercentEncoding(token)),
             QUrl::StrictMode));
    proceed();
}

// The token frame is sent before done() hands control back, so authentication starts on the
// freshly opened socket.
void WhewsHooks::after_open(WebSocketConnection& connection, std::function<void()> done) {
    _maybe_send_whews_auth(connection);
    done();
}

// Reads the token again instead of reusing the dialled one, so a settings change between dial and
// open is what gets sent. On a CEA endpoint a successful send alone marks the state ok; other
// endpoints keep whatever state they had.
void WhewsHooks::_maybe_send_whews_auth(WebSocketConnection& connection) {
    const QString& name = connection.source_name();
    const QString token = current_config()->ws_config.whews_token.trimmed();
    if (token.isEmpty()) {
        get_logger().warning(QStringLiteral("[%1] WeJet 令牌为空，无法鉴权").arg(name));
        return;
    }
    QString error;
    if (!connection.send_text(token, &error)) {
        get_logger().error(QStringLiteral("[%1] 发送 WeJet 令牌失败: %2").arg(name, error));
        return;
    }
    get_logger().info(QStringLiteral("[%1] 已发送 WeJet 纯文本令牌鉴权").arg(name));
    if (is_whews_cea_endpoint(connection.url())) {
        manager_.set_auth_state(connection.url(), {QStringLiteral("ok"), kNoAppAuth});
    }
}

// Only frames whose parse produced a control object are acted on; the raw bytes are not looked at.
void WhewsHooks::on_frame(WebSocketConnection& connection, const QByteArray& /*frame*/,
                          const FrameOutcome& out) {
    if (out.whews_control) {
        _handle_whews_cea_control(connection, *out.whews_control);
    }
}

// Dispatches on the frame's type. The key is matched case-insensitively and the value is
// lower-cased, so {"TYPE":"Auth_OK"} is handled as auth_ok; unknown types do nothing.
void WhewsHooks::_handle_whews_cea_control(WebSocketConnection& connection,
                                           const QJsonObject& frame) {
    const QString& url = connection.url();
    const QString& name = connection.source_name();
    QString type;
    for (auto it = frame.begin(); it != frame.end(); ++it) {
        if (it.key().compare(QLatin1String("type"), Qt::CaseInsensitive) == 0) {
            type = it.value().toString().trimmed().toLower();
            break;
        }
    }
    const QJsonObject data = frame.value(QStringLiteral("data")).toObject();
    const bool cea = is_whews_cea_endpoint(url);
    if (type == QLatin1String("hello")) {
        // A greeting that asks for the application exchange is not yet an answer.
        if (data.value(QStringLiteral("needAuth")).toBool()) {
            manager_.set_auth_state(url,
                                    {QStringLiteral("pending"), QStringLiteral("等待 App 鉴权…")});
            get_logger().info(QStringLiteral("[%1] WeJet 要求 App 鉴权，等待结果").arg(name));
        } else {
            manager_.set_auth_state(url, {QStringLiteral("ok"), kNoAppAuth});
        }
        return;
    }
    // The access token is kept only when it is a non-blank string. Without one the refresh timer
    // is still armed, but it fires without sending anything.
    if (type == QLatin1String("auth_ok")) {
        const QJsonValue token = data.value(QStringLiteral("accessToken"));
        if (token.isString() && !token.toString().trimmed().isEmpty()) {
            access_tokens_.insert(url, token.toString().trimmed());
        } else {
            access_tokens_.remove(url);
            get_logger().warning(
                QStringLiteral("[%1] CEA App 鉴权应答缺少有效的 accessToken，不会续票").arg(name));
        }
        // The 600 is overwritten, because whews_refresh_delay_seconds always writes the lifetime
        // when it is given a pointer.
        int lifetime = 600;
        const double delay =
            whews_refresh_delay_seconds(data.value(QStringLiteral("expiresIn")), &lifetime);
        manager_.set_auth_state(url,
                                {QStringLiteral("ok"),
                                 QStringLiteral("CEA App 鉴权成功（约 %1s 有效）").arg(lifetime)});
        get_logger().info(
            QStringLiteral("[%1] CEA App 鉴权成功, expiresIn=%2").arg(name).arg(lifetime));
        schedule_refresh(connection, delay);
        return;
    }
    // A failure stops any pending refresh and forgets the token, so no timer can later send a
    // token the service has just rejected.
    if (type == QLatin1String("auth_fail")) {
        cancel_refresh(url);
        access_tokens_.remove(url);
        const QString detail = detail_of(frame, QStringLiteral("鉴权失败"), false);
        manager_.set_auth_state(url, {QStringLiteral("failed"), detail});
        get_logger().warning(QStringLiteral("[%1] CEA App 鉴权失败: %2").arg(name, detail));
        return;
    }
    // Unlike auth_fail, errors also accept a top-level code and message. They change the auth
    // state only on CEA endpoints; elsewhere they are just logged.
    if (type == QLatin1String("error")) {
        const QString detail = detail_of(frame, QStringLiteral("服务端错误"), true);
        if (cea) {
            cancel_refresh(url);
            manager_.set_auth_state(url, {QStringLiteral("failed"), detail});
            get_logger().warning(QStringLiteral("[%1] CEA 控制错误: %2").arg(name, detail));
        } else {
            get_logger().warning(QStringLiteral("[%1] WeJet 错误: %2").arg(name, detail));
        }
    }
}

// Keeps at most one timer per URL by cancelling the previous one first. The timer is a child of
// the connection so it goes away with it, and the lambda holds a QPointer so that a deleted
// connection is noticed.
void WhewsHooks::schedule_refresh(WebSocketConnection& connection, double delay_seconds) {
    const QString url = connection.url();
    cancel_refresh(url);
    auto* timer = new QTimer(&connection);  // goes with the connection
    timer->setSingleShot(true);
    QPointer<WebSocketConnection> self(&connection);
    // On firing, the timer schedules its own deletion and removes its map entry only if the map
    // still holds this timer, which leaves a newer timer for the URL in place.
    connect(timer, &QTimer::timeout, this, [this, self, url, timer] {
        timer->deleteLater();
        if (refresh_timers_.value(url) == timer) {
            refresh_timers_.remove(url);
        }
        if (!self || !self->is_open()) {
            return;
        }
        // The token is looked up when the timer fires rather than when it is armed, so whatever
        // auth_ok stored last is what gets sent.
        const QString token = access_tokens_.value(url);
        if (token.isEmpty()) {
            return;
        }
        // Sends compact JSON of the form {"type":"refresh","data":{"accessToken":...}}. Only a
        // later auth_ok answer arms the next timer.
        const QJsonObject refresh{
            {QStringLiteral("type"), QStringLiteral("refresh")},
            {QStringLiteral("data"), QJsonObject{{QStringLiteral("accessToken"), token}}}};
        QString error;
        if (self->send_text(
                QString::fromUtf8(QJsonDocument(refresh).toJson(QJsonDocument::Compact)), &error)) {
            get_logger().info(
                QStringLiteral("[%1] 已发送 CEA AccessToken 续票").arg(self->source_name()));
        } else {
            get_logger().warning(
                QStringLiteral("[%1] CEA 续票发送失败: %2").arg(self->source_name(), error));
        }
    });
    refresh_timers_.insert(url, timer);
    timer->start(connection.wait_ms(delay_seconds));
}

void WhewsHooks::cancel_refresh(const QString& url) {
    // take also removes the entry; a QPointer that is already null, because its timer went away
    // with its connection, is skipped.
    if (QPointer<QTimer> t = refresh_timers_.take(url)) {
        t->stop();
        t->deleteLater();
    }
}

// Clears everything held for the URL and reports the state none; a close with
// WHEWS_AUTH_CLOSE_CODE also stops any further retries.
void WhewsHooks::on_cleanup(WebSocketConnection& connection) {
    const QString& url = connection.url();
    cancel_refresh(url);
    access_tokens_.remove(url);
    manager_.set_auth_state(url, {QStringLiteral("none"), QStringLiteral("连接已断开")});
    if (connection.close_code() == WHEWS_AUTH_CLOSE_CODE) {
        get_logger().error(QStringLiteral("[%1] WeJet 鉴权失败(4401)，已停止重连，请检查令牌")
                               .arg(connection.source_name()));
        connection.stop_retrying();
    }
}

}  // namespace lumaris
