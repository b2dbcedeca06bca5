#pragma once

#include "acquisition/websocket_connection.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <memory>

namespace lumaris {

// NowQuake: right after each open (reconnects included) the latest event is fetched over
// HTTP and handed on in order before any frame received meanwhile; the fetch shares the
// adapter's duplicate key with the pushed events.
class NowquakeHooks : public ConnectionHooks {
public:
    bool applies_to(const QString& url) const override;
    void after_open(WebSocketConnection& connection, std::function<void()> done) override;
    void on_cleanup(WebSocketConnection& connection) override;

    // The manager hook itself: the fetch as an ordered job of `connection`; `done` runs once
    // its outcome is applied.
    void _nowquake_bootstrap_latest(WebSocketConnection& connection, std::function<void()> done);

private:
    // Per URL, the cancel flag of the fetch in flight (set when its connection ends).
    QHash<QString, std::shared_ptr<std::atomic<bool>>> in_flight_;
};

}  // namespace lumaris
