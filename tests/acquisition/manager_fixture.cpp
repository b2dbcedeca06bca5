/*
 * Helpers shared by the connection manager tests: a mutex-guarded sink for delivered records,
 * configurations with chosen sources switched on, and a hook that makes one configuration current
 * on every thread. The file also sets up simulator ports and builds early-warning frames with a
 * reader for their serial. point_deployment_at_simulator has to run first. Each test then starts
 * its own simulator with simulator_port_arguments on the returned ports.
 */
#include "manager_fixture.h"

#include "config/current_config.h"
#include "config/deployment.h"
#include "support/feedsim_process.h"

#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

namespace lumaris::test {

MessageCallback Sink::callback() {
    // The callback captures this, so the Sink must outlive any manager still holding it. The lock
    // lets the manager thread push while the test thread reads.
    return [this](const QString& source_name, const EventRecord& record) {
        std::lock_guard lock(mutex_);
        items_.push_back({source_name, record});
    };
}

QList<Delivered> Sink::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

int Sink::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(items_.size());
}

std::shared_ptr<ConfigData> config_with(const QStringList& keys, bool short_pings) {
    auto c = std::make_shared<ConfigData>();
    c->apply_default_source_table();
    c->gui_config.performance_mode = QStringLiteral("medium");
    if (short_pings) {
        c->ws_config.ping_interval = 1;
        c->ws_config.ping_timeout = 1;
        c->ws_config.connection_timeout = 3;
    }
    for (const QString& key : keys) {
        c->enabled_sources.set(key, true);
    }
    // ws_urls is rebuilt after the keys are enabled, so the list includes them.
    c->ws_urls = c->_build_ws_urls_ordered();
    return c;
}

void use_config(const std::shared_ptr<const ConfigData>& config) {
    // Both statics are shared across calls. The installed lambda captures nothing and reads
    // current under the mutex, so a later use_config changes what every thread sees.
    static std::mutex mutex;
    static std::shared_ptr<const ConfigData> current;
    {
        std::lock_guard lock(mutex);
        current = config;
    }
    set_current_config_source([] {
        std::lock_guard lock(mutex);
        return current;
    });
}

SimPorts point_deployment_at_simulator(const QTemporaryDir& dir) {
    // The deployment is read once per process, so every simulator of the run listens on the
    // same ports. They are taken below the kernel's ephemeral range: a port from that range
    // can be handed to any outgoing connection on the machine between two tests.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The base is a multiple of 5 from 20000 to 32495, so the five consecutive ports top out
        // at 32499.
        const int base = 20000 + 5 * static_cast<int>(QRandomGenerator::global()->bounded(2500));
        SimPorts ports{base, base + 1, base + 2, base + 3, base + 4};
        FeedSim first(simulator_port_arguments(ports));
        // A simulator that is not ready means the block of ports could not be used, so another
        // random base is tried, up to 20 times. Giving up returns all-zero ports.
        if (!first.ready()) {
            continue;  // taken: try another pair
        }
        const QString endpoints = dir.filePath(QStringLiteral("endpoints.json"));
        // The endpoints file is copied into the caller's directory before the environment variable
        // points the deployment at it. A failed copy returns all-zero ports.
        if (!QFile::copy(first.endpoints_file(), endpoints)) {
            return {};
        }
        qputenv(kEndpointsEnvVar, endpoints.toUtf8());
        return ports;
    }
    return {};
}

QStringList simulator_port_arguments(const SimPorts& ports) {
    // Only the services these tests dial: the others would make their hosts configured.
    return {QStringLiteral("--services"),
            QStringLiteral("p2pquake,wolfx,kovra,whews_primary,whews_backup"),
            QStringLiteral("--port"),
            QStringLiteral("p2pquake=%1").arg(ports.p2pquake),
            QStringLiteral("--port"),
            QStringLiteral("wolfx=%1").arg(ports.wolfx),
            QStringLiteral("--port"),
            QStringLiteral("kovra=%1").arg(ports.kovra),
            QStringLiteral("--port"),
            QStringLiteral("whews_primary=%1").arg(ports.whews_primary),
            QStringLiteral("--port"),
            QStringLiteral("whews_backup=%1").arg(ports.whews_backup)};
}

QString eew_frame(int serial) {
    // The ${...} placeholders are left for the simulator to fill in when it sends the frame. Only
    // %1, the serial, is substituted here.
    return QStringLiteral(
               R"({"_id":"${uid}","code":556,"id":"${uid}","time":"${jst_ms}","test":false,)"
               R"("cancelled":false,"earthquake":{"originTime":"${jst-8}","arrivalTime":"${jst-6}",)"
               R"("condition":"","hypocenter":{"name":"石川県能登地方","reduceName":"石川県",)"
               R"("latitude":37.5,"longitude":137.2,"depth":10,"magnitude":5.8}},)"
               R"("issue":{"time":"${jst}","eventId":"${jst_id-8}","serial":"%1"},"areas":[]})")
        .arg(serial);
}

QString serial_of(const Delivered& d) {
    // A missing issue or serial field yields an empty string, because absent keys give an
    // undefined QJsonValue whose toString is empty.
    return d.record.raw_object()
        .value(QStringLiteral("issue"))
        .toObject()
        .value(QStringLiteral("serial"))
        .toString();
}

}  // namespace lumaris::test
