#pragma once

#include <QString>
#include <QStringList>

namespace lumaris {

struct ConfigData;
struct Deployment;

// True when the deployment names a host for the service of the configuration's main
// provider.
bool main_provider_configured(const ConfigData& config, const Deployment& deployment);

// A fresh installation whose main provider has no service in this deployment would connect
// to nothing. Switches on the keyless public feeds the deployment does name: the P2PQuake
// live feed (its start-up history comes with it) and the Wolfx early-warning channel with
// its CENC and JMA lists. Returns the labels of the sources switched on; empty when the main
// provider is configured or no such feed is, and then nothing changes.
QStringList switch_on_public_sources(ConfigData& config, const Deployment& deployment);

// The INFO line that tells which sources were switched on and why.
QString public_sources_log_line(const ConfigData& config, const QStringList& labels);

}  // namespace lumaris
