#include "acquisition/provider_hooks.h"

#include "adapters/wolfx_adapter.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/source_catalog.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace lumaris {

bool WolfxHooks::applies_to(const QString& url) const {
    const SourceCatalog& c = catalog();
    return url == c.WOLFX_ALL_EEW_URL || url == c.WOLFX_CWA_EEW_URL;
}

void WolfxHooks::before_open(WsConnection& connection, std::function<void()> proceed) {
    if (connection.url() != catalog().WOLFX_CWA_EEW_URL) {
        proceed();
        return;
    }
    WebSocketManager& manager = connection.manager();
    const QString& name = connection.source_name();
    if (!manager.wolfx_release_exists()) {
        get_logger().warning(
            QStringLiteral(
                "[%1] 未注册 all_eew 放行事件（应经 start_all_connections 启动），将直接连接")
                .arg(name));
        proceed();
        return;
    }
    if (manager.wolfx_released()) {
        proceed();
        return;
    }
    get_logger().info(
        QStringLiteral("[%1] 等待 all_eew 首轮错峰查询完成后再建立 WebSocket…").arg(name));
    // Whichever comes first, the release or the time-out, continues exactly once.
    auto timer = new QTimer(&connection);
    timer->setSingleShot(true);
    auto finish = std::make_shared<std::function<void(bool)>>();
    auto link = std::make_shared<QMetaObject::Connection>();
    QPointer<WsConnection> self(&connection);
    *finish = [self, timer, link, proceed = std::move(proceed)](bool released) {
        QObject::disconnect(*link);
        timer->stop();
        timer->deleteLater();
        if (!self) {
            return;
        }
        if (released) {
            get_logger().info(
                QStringLiteral("[%1] 已放行，开始连接 %2").arg(self->source_name(), self->url()));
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
    timer->start(static_cast<int>(WOLFX_CWA_WAIT_ALL_EEW_BOOTSTRAP_SEC * 1000 *
                                  manager.options().time_scale));
}

void WolfxHooks::after_open(WsConnection& connection, std::function<void()> done) {
    const bool aggregate = connection.url() == catalog().WOLFX_ALL_EEW_URL;
    const QStringList commands = wolfx_query_commands(connection.url(), *current_config());
    QPointer<WsConnection> self(&connection);
    connection.run_queries(
        commands,
        [](const QByteArray& frame, BaseAdapter& adapter) {
            return _wolfx_message_is_query_response_frame(frame, &adapter);
        },
        [self, aggregate, done = std::move(done)] {
            if (self && aggregate) {
                get_logger().info(
                    QStringLiteral("[%1] all_eew 首轮错峰查询已完成，已放行 cwa_eew 建连")
                        .arg(self->source_name()));
                self->manager().set_wolfx_released();
            }
            done();
        });
}

void install_builtin_hooks(WebSocketManager& manager) {
    manager.add_hooks(std::make_unique<WolfxHooks>());
}

}  // namespace lumaris
