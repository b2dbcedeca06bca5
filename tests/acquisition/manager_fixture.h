#pragma once

// What the connection manager tests share: a sink for the message callback, configurations
// with chosen sources, the simulator's ports as the deployment, and early-warning frames.
#include "acquisition/websocket_manager.h"
#include "config/config_data.h"
#include "record/event_record.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

namespace lumaris::test {

// Waits of the manager run 20 times faster than in the program.
inline constexpr double kTimeScale = 0.05;

struct Delivered {
    QString source_name;
    EventRecord record;
};

// The message callback, called on the manager's thread.
class Sink {
public:
    MessageCallback callback();
    QList<Delivered> items() const;
    int size() const;

private:
    mutable std::mutex mutex_;
    QList<Delivered> items_;
};

// A configuration with exactly these source keys switched on (besides the default table).
// Short pings find a stalled peer fast; a slow peer (a flood from a sanitizer build) needs
// the program's own ping settings.
std::shared_ptr<ConfigData> config_with(const QStringList& keys, bool short_pings = true);
// What current_config() answers from now on, on every thread.
void use_config(const std::shared_ptr<const ConfigData>& config);

// Starts a first simulator, points the deployment (read once per process) at its ports and
// returns them; every test then starts its own simulator on the same ports.
struct SimPorts {
    int p2pquake = 0;
    int wolfx = 0;
    int kovra = 0;
    int whews_primary = 0;
    int whews_backup = 0;
};
SimPorts point_deployment_at_simulator(const QTemporaryDir& dir);
QStringList simulator_port_arguments(const SimPorts& ports);

// An early warning as P2PQuake sends it, current at the moment the simulator sends it.
QString eew_frame(int serial);
// The serial of a delivered P2PQuake early warning.
QString serial_of(const Delivered& d);

}  // namespace lumaris::test
