#include "display/websocket_thread.h"

#include "base/logger.h"

#include <QElapsedTimer>

namespace lumaris {

WebSocketThread::WebSocketThread(MessageCallback message_callback,
                                 WebSocketManagerOptions options) {
    thread_.setObjectName(QStringLiteral("WebSocketThread"));
    manager_ = new WebSocketManager(std::move(message_callback), options);
    manager_->moveToThread(&thread_);
    // Deleted on its own thread, where its timers and sockets live.
    QObject::connect(&thread_, &QThread::finished, manager_.data(), &QObject::deleteLater);
}

WebSocketThread::~WebSocketThread() {
    if (!thread_.isRunning() && !thread_.isFinished()) {
        delete manager_.data();  // never started: nothing else deletes it
        return;
    }
    stop(3000);
}

void WebSocketThread::start() {
    if (manager_.isNull() || stop_requested_) {
        return;
    }
    if (!thread_.isRunning()) {
        thread_.start();
    }
    QMetaObject::invokeMethod(manager_.data(), &WebSocketManager::start_all_connections,
                              Qt::QueuedConnection);
}

void WebSocketThread::reload() {
    if (thread_.isRunning() && !stop_requested_) {
        QMetaObject::invokeMethod(manager_.data(), &WebSocketManager::reload_connections,
                                  Qt::QueuedConnection);
    }
}

bool WebSocketThread::stop(int limit_ms) {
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
