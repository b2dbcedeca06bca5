/*
 * Serves a custom feed for the "custom" service, passing /ws and /feed.json to SimulatedService.
 * The body served for /feed.json is empty until store replaces it. sample_frame gives a fixed
 * bulletin with its placeholders expanded at the current time.
 */
#include "custom_service.h"

#include "output.h"
#include "placeholders.h"

namespace lumaris::feedsim {

namespace {

const QString kWsPath = QStringLiteral("/ws");
const QString kHttpPath = QStringLiteral("/feed.json");

// A bulletin in the flat layout a custom feed agrees on.
const QByteArray kSample = QByteArrayLiteral(
    R"({"placeName":"四川甘孜州泸定县","shockTime":"${cst-20}","magnitude":5.1,)"
    R"("latitude":29.6,"longitude":102.08,"depth":12,"updates":1,"organization":"自建预警网"})");

}  // namespace

CustomService::CustomService(QObject* parent)
    : SimulatedService(QStringLiteral("custom"), {kWsPath}, {kHttpPath}, parent) {}

// Only /feed.json can be stored; the body is replaced whole.
bool CustomService::store(const QString& path, const QByteArray& json, QString* error) {
    if (path != kHttpPath) {
        *error = QStringLiteral("store the feed on custom:%1").arg(kHttpPath);
        return false;
    }
    body_ = json;
    log_event(QStringLiteral("custom: feed body is now %1 bytes").arg(body_.size()));
    return true;
}

// Other paths go to the base class; /feed.json always answers 200, even with an empty body.
HttpReply CustomService::on_http_get(const QString& path, const QUrlQuery& query) {
    if (path != kHttpPath) {
        return SimulatedService::on_http_get(path, query);
    }
    return HttpReply{200, "application/json; charset=utf-8", body_};
}

// The path is ignored, so every WebSocket path gets the same sample.
QByteArray CustomService::sample_frame(const QString& /*path*/) const {
    return expand_placeholders(kSample, QDateTime::currentDateTimeUtc());
}

}  // namespace lumaris::feedsim
