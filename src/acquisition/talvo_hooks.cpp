#include "acquisition/talvo_hooks.h"

#include "acquisition/talvo_auth.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/credential_prefixes.h"
#include "config/current_config.h"
#include "config/source_catalog.h"

#include <QPointer>
#include <QThread>

#include <exception>

namespace lumaris {

namespace {

struct Outcome {
    TalvoAccessResult result;
    TalvoRefreshBundle bundle;  // the cached refresh token after the exchange
    QString exception;          // non-empty: an unexpected error
};

}  // namespace

TalvoAuthHooks::TalvoAuthHooks(QObject* parent) : QObject(parent) {}

TalvoAuthHooks::~TalvoAuthHooks() {
    // An exchange in flight gives up within a moment when its thread is asked to stop.
    for (const Worker& w : std::as_const(workers_)) {
        w.thread->requestInterruption();
    }
    for (const Worker& w : std::as_const(workers_)) {
        w.thread->wait();
    }
}

bool TalvoAuthHooks::applies_to(const QString& url) const {
    return is_talvo_project_url(url);
}

void TalvoAuthHooks::before_open(WebSocketConnection& connection, std::function<void()> proceed) {
    const QString url = connection.url();
    const QString name = connection.source_name();
    const std::shared_ptr<const ConfigData> config = current_config();
    const QString login = config->ws_config.talvo_login_token.trimmed();
    const QString refresh = config->ws_config.talvo_refresh_token.trimmed();
    const double expire_at = config->ws_config.talvo_refresh_expire_at;
    dialled_tokens_.remove(url);
    if (login.isEmpty() && refresh.isEmpty()) {
        get_logger().error(
            QStringLiteral("[%1] 未配置 Talvo 长期 Token，暂停连接（请在设置中粘贴邮件 "
                           "%2 并点「连接」换取 180 天 Token）")
                .arg(name, TALVO_LOGIN_KEY_PREFIX));
        connection.set_state(QStringLiteral("unconnected"));
        connection.retry_later(TALVO_NO_TOKEN_RETRY_SEC);
        return;
    }
    // A worker left from an earlier attempt (the connection was stopped meanwhile) is told
    // to give up; its answer finds another thread in the table and is dropped.
    if (const Worker old = workers_.take(url); old.thread) {
        old.thread->requestInterruption();
        old.thread->wait();
    }
    const QString cache_key = refresh.isEmpty() ? login : refresh;
    QPointer<WebSocketConnection> target(&connection);
    const quint64 id = ++next_worker_id_;
    std::shared_ptr<QThread> thread(QThread::create([this, login, refresh, expire_at, cache_key,
                                                     target, url, id, name,
                                                     proceed = std::move(proceed)] {
        Outcome out;
        try {
            out.result = get_talvo_access_token(login, refresh, expire_at);
            out.bundle = peek_talvo_refresh_bundle(cache_key);
        } catch (const std::exception& e) {
            out.exception = QString::fromUtf8(e.what());
        } catch (...) {
            out.exception = QStringLiteral("未知错误");
        }
        // `this` outlives the thread (its destructor waits), and a queued call to an object
        // already gone is dropped.
        QMetaObject::invokeMethod(
            this,
            [this, out, refresh, target, url, id, name, proceed] {
                if (workers_.value(url).id != id) {
                    return;  // an older attempt's answer
                }
                workers_.take(url).thread->wait();
                if (!target) {
                    return;
                }
                WebSocketConnection& c = *target;
                // A refresh token the login key bought is stored even when the access
                // exchange then failed: the key cannot be used a second time.
                const TalvoRefreshBundle& b = out.bundle;
                if (out.exception.isEmpty() && !b.refresh_token.isEmpty() &&
                    b.refresh_token != refresh &&
                    classify_talvo_credential(b.refresh_token) == TalvoCredentialKind::refresh) {
                    const QString token = b.refresh_token;
                    const double expire = b.expire_at;
                    c.write_config(
                        [token, expire](ConfigData& data) {
                            data.ws_config.talvo_refresh_token = token;
                            data.ws_config.talvo_refresh_expire_at = expire;
                            data.ws_config.talvo_login_token.clear();
                        },
                        [name](bool saved) {
                            if (saved) {
                                get_logger().info(
                                    QStringLiteral("[%1] 已将 Talvo 长期 Token 写入本地配置")
                                        .arg(name));
                            } else {
                                get_logger().warning(
                                    QStringLiteral("[%1] 保存 Talvo 长期 Token 失败: %2")
                                        .arg(name, QStringLiteral("配置文件未能写入")));
                            }
                        });
                }
                if (!out.exception.isEmpty()) {
                    get_logger().error(
                        QStringLiteral("[%1] Talvo 鉴权异常: %2").arg(name, out.exception));
                } else if (!out.result.ok || out.result.access_token.isEmpty()) {
                    get_logger().error(QStringLiteral("[%1] Talvo 换取访问令牌失败: %2")
                                           .arg(name, out.result.message));
                } else {
                    dialled_tokens_.insert(url, out.result.access_token);
                    c.set_dial_url(append_talvo_ws_key(QUrl(c.url()), out.result.access_token));
                    get_logger().info(QStringLiteral("[%1] 已附带 Talvo 访问令牌握手").arg(name));
                    proceed();
                    return;
                }
                c.set_state(QStringLiteral("unconnected"));
                c.retry_later(TALVO_AUTH_FAILURE_RETRY_SEC);
            },
            Qt::QueuedConnection);
    }));
    thread->setObjectName(QStringLiteral("TalvoAuth"));
    workers_.insert(url, Worker{id, thread});
    thread->start();
}

void TalvoAuthHooks::on_cleanup(WebSocketConnection& connection) {
    const QString token = dialled_tokens_.take(connection.url());
    const int status = connection.handshake_status();
    if (!token.isEmpty() && (status == 401 || status == 403)) {
        // The service no longer takes this token: the next attempt exchanges again instead
        // of repeating it until its local expiry.
        forget_refused_talvo_access_token(token);
        get_logger().info(
            QStringLiteral("[%1] Talvo 握手被拒绝（HTTP %2），已丢弃访问令牌，重连时重新换取")
                .arg(connection.source_name())
                .arg(status));
    }
}

}  // namespace lumaris
