/*
 * Simulates an alert stream on a single WebSocket path. Each client that joins gets a "connected"
 * status frame. A timer started by configure broadcasts a status frame at the configured interval,
 * and sample_frame supplies an earthquake update. All three templates have their ${...}
 * placeholders expanded at the current UTC time.
 */
#include "openquake_service.h"

#include "placeholders.h"

#include <QWebSocket>

namespace lumaris::feedsim {

namespace {

const QString kAlertPath = QStringLiteral("/api/v1/alert/ws/all");

const QByteArray kConnected = QByteArrayLiteral(
    R"({"source":"system","type":"status","action":"connected",)"
    R"("payload":{"message":"connected","channels":["gq","nmefc","nmefc-wave","nmefc-surge","cma"]},)"
    R"("timestampMs":${epoch_ms}})");
const QByteArray kStatus = QByteArrayLiteral(
    R"({"source":"gq","type":"status","action":"info","payload":{"stations":412,"clusters":3},)"
    R"("timestampMs":${epoch_ms}})");
const QByteArray kSample = QByteArrayLiteral(
    R"({"source":"gq","type":"earthquake","action":"update","payload":{"id":"${uid}",)"
    R"("magnitude":5.6,"latitude":36.2,"longitude":70.9,"depth":180,"region":"Hindu Kush, )"
    R"(Afghanistan","intensity":"V","revisionId":2,"originTimeIso":"${utc-40}"},)"
    R"("timestampMs":${epoch_ms}})");

}  // namespace

OpenQuakeService::OpenQuakeService(QObject* parent)
    : SimulatedService(QStringLiteral("openquake"), {kAlertPath}, {}, parent) {
    connect(&status_, &QTimer::timeout, this, &OpenQuakeService::send_status);
}

bool OpenQuakeService::configure(const ServiceOptions& options, QString* /*error*/) {
    // A zero or negative interval sends no status frames; configure never fails.
    if (options.openquake_status_ms > 0) {
        status_.start(options.openquake_status_ms);
    }
    return true;
}

void OpenQuakeService::on_client_connected(const QString& /*path*/, QWebSocket* client) {
    // Goes only to the joining client, not to everyone connected.
    send_to(client, expand_placeholders(kConnected, QDateTime::currentDateTimeUtc()));
}

void OpenQuakeService::send_status() {
    broadcast(kAlertPath, expand_placeholders(kStatus, QDateTime::currentDateTimeUtc()), false,
              true);
}

QByteArray OpenQuakeService::sample_frame(const QString& /*path*/) const {
    return expand_placeholders(kSample, QDateTime::currentDateTimeUtc());
}

}  // namespace lumaris::feedsim
