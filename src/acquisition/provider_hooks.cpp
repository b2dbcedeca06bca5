/*
 * Connection hooks for several WebSocket sources, plus the function that registers the built-in
 * hooks on a manager. WolfxHooks holds back the opening of the WOLFX_CWA_EEW_URL connection until
 * the aggregate connection's first round of queries sets the manager's release flag, or a time-out
 * passes. P2PQuakeHooks fetches a history over HTTP, parses it on the parse pool and delivers its
 * records before the live connection is created. TalvoAllListHooks sends an "alllist" request
 * after opening when the performance mode allows it.
 */
#include "acquisition/provider_hooks.h"

#include "acquisition/kovra_hooks.h"
#include "acquisition/nowquake_hooks.h"
#include "acquisition/talvo_hooks.h"
#include "acquisition/websocket_manager.h"
#include "acquisition/whews_hooks.h"
#include "adapters/p2pquake_adapter.h"
#include "adapters/wolfx_adapter.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "pipeline/memory_policy.h"

#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include <memory>

namespace lumaris {

// ---------------------------------------------------------------- Wolfx

bool WolfxHooks::applies_to(const QString& url) const {
    const SourceCatalog& c = catalog();
    return url == c.WOLFX_ALL_EEW_URL || url == c.WOLFX_CWA_EEW_URL;
}

void WolfxHooks::before_open(WebSocketConnection& connection, std::function<void()> proceed) {
    // Only the CWA URL waits; the aggregate URL opens straight away.
    if (connection.url() != catalog().WOLFX_CWA_EEW_URL) {
        proceed();
        return;
    }
    WebSocketManager& manager = connection.manager();
    const QString& name = connection.source_name();
    // With no release registered, it connects at once and logs a warning instead of waiting.
    if (!manager.wolfx_release_exists()) {
        get_logger().warning(
            QStringLiteral(
                "[%1] 未注册 all_eew 放行事件（应经 start_all_connections 启动），将直接连接")
                .arg(name));
        proceed();
        return;
    }
    // Already released, for example on a reconnect after the first round: no timer is needed.
    if (manager.wolfx_released()) {
        proceed();
        return;
    }
    get_logger().info(
        QStringLiteral("[%1] 等待 all_eew 首轮错峰查询完成后再建立 WebSocket…").arg(name));
    // Whichever comes first, the release or the time-out, continues exactly once.
    auto timer = new QTimer(&connection);
    timer->setSingleShot(true);
    // finish and link are shared by the release slot and the time-out slot; whichever runs first
    // disconnects the other path and stops the timer, so proceed is called once.
    auto finish = std::make_shared<std::function<void(bool)>>();
    auto link = std::make_shared<QMetaObject::Connection>();
    // self becomes null if the connection is destroyed before either path fires, and proceed is
    // then skipped.
    QPointer<WebSocketConnection> self(&connection);
    *finish = [self, timer, link, proceed = std::move(proceed)](bool released) {
        QObject::disconnect(*link);
        timer->stop();
        timer->deleteLater();
        if (!self) {
            return;
        }
        if (released) {
            get_logger().info(QStringLiteral("[%1] 已放行，开始连接 %2")
                                  .arg(self->source_name(), url_for_log(self->url())));
        } else {
            get_logger().warning(
                QStringLiteral(
                    "[%1] 等待 all_eew 首轮错峰查询完成超时（%2s），仍将尝试连接 cwa_eew")
                    .arg(self->source_name())
                    .arg(WOLFX_CWA_WAIT_ALL_EEW_BOOTSTRAP_SEC));
        }
        proceed();
    };
    *link = QObject::connect(&manager, &WebSocketManager::wolfx_release_set, timer,
                             [finish] { (*finish)(true); });
    QObject::connect(timer, &QTimer::timeout, timer, [finish] { (*finish)(false); });
    timer->start(connection.wait_ms(WOLFX_CWA_WAIT_ALL_EEW_BOOTSTRAP_SEC));
}

void WolfxHooks::after_open(WebSocketConnection& connection, std::function<void()> done) {
    const bool aggregate = connection.url() == catalog().WOLFX_ALL_EEW_URL;
    const QStringList commands = wolfx_query_commands(connection.url(), *current_config());
    QPointer<WebSocketConnection> self(&connection);
    connection.run_queries(
        commands,
        [](const QByteArray& frame, BaseAdapter& adapter) {
            return _wolfx_message_is_query_response_frame(frame, &adapter);
        },
        [self, aggregate, done = std::move(done)] {
            // Only the aggregate connection sets the release, and only while it still exists;
            // otherwise the CWA connection continues when its time-out fires.
            if (self && aggregate) {
                get_logger().info(
                    QStringLiteral("[%1] all_eew 首轮错峰查询已完成，已放行 cwa_eew 建连")
                        .arg(self->source_name()));
                self->manager().set_wolfx_released();
            }
            done();
        });
}

// ---------------------------------------------------------------- P2PQuake

bool P2PQuakeHooks::applies_to(const QString& url) const {
    return url == catalog().P2PQUAKE_WSS_URL;
}

void P2PQuakeHooks::before_staged_start(WebSocketManager& manager, const QString& /*url*/,
                                        std::function<void()> done) {
    // The history GET, its parsing on the parse pool, then delivery on the manager's thread;
    // whatever fails, the live connection is created afterwards.
    const QString url = catalog().P2PQUAKE_HISTORY_AGGREGATE_URL;
    get_logger().info(p2pquake_backfill_start_log_text());
    // An unconfigured history endpoint still calls done(), so the live connection is created
    // anyway.
    if (!is_endpoint_configured(url)) {
        done();
        return;
    }
    // Created once, on the first call, as a child of that manager; NoProxy bypasses any system
    // proxy setting.
    if (network_ == nullptr) {
        network_ = new QNetworkAccessManager(&manager);
        network_->setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(P2PQUAKE_BACKFILL_TIMEOUT_SEC * 1000);
    request.setMaximumRedirectsAllowed(3);
    QNetworkReply* reply = network_->get(request);
    // A history of ten bulletins is a few kilobytes; anything far larger is not the history.
    constexpr qint64 kMaxHistoryBytes = 4 * 1024 * 1024;
    // Aborting reports OperationCanceledError, as the transfer time-out does, which is why the
    // failure branch words that error as too large or timed out.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply](qint64 received, qint64) {
                         if (received > kMaxHistoryBytes) {
                             reply->abort();
                         }
                     });
    QPointer<WebSocketManager> owner(&manager);
    // The manager as context drops this slot if it is deleted; a manager that has stopped running
    // still gets done().
    QObject::connect(reply, &QNetworkReply::finished, &manager, [owner, reply, url, done] {
        reply->deleteLater();
        if (!owner || !owner->running()) {
            done();
            return;
        }
        // toInt() on a missing status gives 0, so only real HTTP error codes reach the status
        // branch.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 400) {
            const QString error = reply->error() == QNetworkReply::OperationCanceledError
                                      ? QStringLiteral("响应过大或超时")
                                      : reply->errorString();
            // A 404 answer, for example, logs "HTTP 404" rather than the reply's error text.
            get_logger().error(p2pquake_backfill_fetch_failed_log_text(
                status >= 400 ? QStringLiteral("HTTP %1").arg(status) : error));
            done();
            return;
        }
        const QByteArray body = reply->readAll();
        // result() rethrows an exception raised while parsing; it is logged, records stay empty,
        // and done() still runs.
        auto* watcher = new QFutureWatcher<QList<SourcedRecord>>(owner);
        QObject::connect(watcher, &QFutureWatcherBase::finished, owner, [owner, watcher, done] {
            watcher->deleteLater();
            QList<SourcedRecord> records;
            try {
                records = watcher->result();
            } catch (const std::exception& e) {
                get_logger().error(
                    p2pquake_backfill_stage_failed_log_text(QString::fromUtf8(e.what())));
            }
            // Delivered on the manager's thread, in the order the parser returned them.
            for (const SourcedRecord& r : records) {
                owner->deliver(r.source_name, r.record);
            }
            done();
        });
        // The body is captured by value and parsed on the parse pool, away from the manager's
        // thread.
        watcher->setFuture(QtConcurrent::run(&owner->parse_pool(), [body, url] {
            return p2pquake_backfill_records_from_body(body, url);
        }));
    });
}

// ---------------------------------------------------------------- Talvo Project

bool TalvoAllListHooks::applies_to(const QString& url) const {
    return is_talvo_project_url(url);
}

void TalvoAllListHooks::after_open(WebSocketConnection& connection, std::function<void()> done) {
    const QString mode = current_config()->gui_config.performance_mode;
    // The performance mode alone decides whether the history list is requested.
    if (should_fetch_talvo_alllist(mode)) {
        QString error;
        if (connection.send_text(QStringLiteral("alllist"), &error)) {
            get_logger().info(QStringLiteral("[%1] 已发送 Talvo Project alllist 拉取历史列表")
                                  .arg(connection.source_name()));
        } else {
            get_logger().warning(QStringLiteral("[%1] 发送 Talvo Project alllist 失败: %2")
                                     .arg(connection.source_name(), error));
        }
    } else {
        get_logger().debug(QStringLiteral("[%1] 当前性能模式(%2)跳过 Talvo alllist")
                               .arg(connection.source_name(), mode));
    }
    // done() runs whether the request was sent, failed to send or was skipped.
    done();
}

// The manager takes ownership of each hook; WhewsHooks, KovraHooks and TalvoAuthHooks receive the
// manager at construction, while the others reach it through the connection they are given.
void install_builtin_hooks(WebSocketManager& manager) {
    // In the order of their after-open steps: the WeJet token, the Kovra key, the Wolfx
    // queries, the NowQuake first fetch.
    manager.add_hooks(std::make_unique<WhewsHooks>(manager));
    manager.add_hooks(std::make_unique<KovraHooks>(manager));
    manager.add_hooks(std::make_unique<P2PQuakeHooks>());
    manager.add_hooks(std::make_unique<WolfxHooks>());
    manager.add_hooks(std::make_unique<TalvoAuthHooks>(&manager));
    manager.add_hooks(std::make_unique<TalvoAllListHooks>());
    manager.add_hooks(std::make_unique<NowquakeHooks>());
}

}  // namespace lumaris
