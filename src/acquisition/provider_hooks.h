#pragma once

#include "acquisition/websocket_manager.h"

namespace lumaris {

// Wolfx: the Taiwanese connection waits for the aggregate's start-up queries before it
// opens; both connections send their queries right after opening.
class WolfxHooks : public ConnectionHooks {
public:
    bool applies_to(const QString& url) const override;
    void before_open(WsConnection& connection, std::function<void()> proceed) override;
    void after_open(WsConnection& connection, std::function<void()> done) override;
};

// The provider steps every manager runs.
void install_builtin_hooks(WebSocketManager& manager);

}  // namespace lumaris
