#pragma once

#include "service.h"

#include <QStringList>

#include <functional>
#include <vector>

namespace lumaris::feedsim {

// The services the simulator can stand in for. A new service is a SimulatedService
// subclass plus one row here; its name is its key under "services" in the deployment
// endpoints file.
struct ServiceInfo {
    QString name;
    QString summary;
    std::function<SimulatedService*(QObject* parent)> make;
};

const std::vector<ServiceInfo>& service_registry();
QStringList service_names();

// Every service key of the deployment endpoints file, simulated or not, with the member
// that names its host ("domain" for Kovra).
const std::vector<std::pair<QString, QString>>& deployment_service_keys();

}  // namespace lumaris::feedsim
