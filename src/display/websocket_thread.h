#pragma once

#include "acquisition/websocket_manager.h"

#include <QPointer>
#include <QThread>

namespace lumaris {

// The background thread "WebSocketThread" with the WebSocket manager living on its event
// loop. The window reaches the manager only by scheduling calls onto that loop or through
// the manager's thread-safe operations.
class WebSocketThread {
public:
    explicit WebSocketThread(MessageCallback message_callback,
                             WebSocketManagerOptions options = {});
    // Stops and joins the thread, however long that takes.
    ~WebSocketThread();
    WebSocketThread(const WebSocketThread&) = delete;
    WebSocketThread& operator=(const WebSocketThread&) = delete;

    // Null once the thread has ended (the manager is deleted on it).
    WebSocketManager* manager() const { return manager_.data(); }
    bool running() const { return thread_.isRunning(); }
    void start();
    void reload();
    // Schedules stop_all() on the loop and ends it. Returns false when that took longer than
    // `limit_ms`: the overrun is logged and the thread is still joined before returning, so
    // it never outlives this object.
    bool stop(int limit_ms);

private:
    QThread thread_;
    QPointer<WebSocketManager> manager_;
    bool stop_requested_ = false;
};

}  // namespace lumaris
