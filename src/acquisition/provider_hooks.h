#pragma once

#include "acquisition/websocket_connection.h"

class QNetworkAccessManager;

namespace lumaris {

// Wolfx: the Taiwanese connection waits for the aggregate's start-up queries before it
// opens; both connections send their queries right after opening.
class WolfxHooks : public ConnectionHooks {
public:
    bool applies_to(const QString& url) const override;
    void before_open(WebSocketConnection& connection, std::function<void()> proceed) override;
    void after_open(WebSocketConnection& connection, std::function<void()> done) override;
};

// P2PQuake: the staged start-up fetches the recent history once, before the live
// connection is created, and hands its records straight to the message callback.
class P2PQuakeHooks : public ConnectionHooks {
public:
    bool applies_to(const QString& url) const override;
    void before_staged_start(WebSocketManager& manager, const QString& url,
                             std::function<void()> done) override;

private:
    QNetworkAccessManager* network_ = nullptr;  // direct, no system proxy; owned by the manager
};

// Talvo Project: right after opening, the history lists are asked for ("alllist") in the
// high and extreme performance modes only.
class TalvoAllListHooks : public ConnectionHooks {
public:
    bool applies_to(const QString& url) const override;
    void after_open(WebSocketConnection& connection, std::function<void()> done) override;
};

// The provider steps every manager runs.
void install_builtin_hooks(WebSocketManager& manager);

}  // namespace lumaris
