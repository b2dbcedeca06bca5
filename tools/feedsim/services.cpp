/*
 * Builds a fixed table of simulated services: each row pairs a name with a one-line summary and a
 * factory that creates the service under a given Qt parent. The table is built on the first call
 * and returned by reference. service_names reads the names from it in row order, and
 * Simulator::start creates services in that same order. A second fixed list gives every service
 * key of the deployment endpoints file with the member that holds its host, including keys that no
 * row here simulates.
 */
#include "services.h"

#include "custom_service.h"
#include "eqsc_service.h"
#include "kovra_service.h"
#include "nowquake_service.h"
#include "openquake_service.h"
#include "p2pquake_service.h"
#include "talvo_service.h"
#include "translation_service.h"
#include "update_service.h"
#include "wauth_service.h"
#include "whews_service.h"
#include "wolfx_service.h"

namespace lumaris::feedsim {

// The static local is initialised once, on first use, and lives until exit. Each factory returns a
// raw pointer; Simulator::start passes itself as the parent, keeps the pointer in services_ and
// deletes it in its destructor.
const std::vector<ServiceInfo>& service_registry() {
    static const std::vector<ServiceInfo> registry = {
        {QStringLiteral("p2pquake"), QStringLiteral("P2PQuake: WebSocket /v2/ws, HTTP /v2/history"),
         [](QObject* parent) -> SimulatedService* { return new P2PQuakeService(parent); }},
        {QStringLiteral("wolfx"), QStringLiteral("Wolfx: WebSocket /all_eew and /cwa_eew"),
         [](QObject* parent) -> SimulatedService* { return new WolfxService(parent); }},
        {QStringLiteral("eqsc"),
         QStringLiteral("EQSC: HTTP kind lists, intensity-report detail, token endpoints"),
         [](QObject* parent) -> SimulatedService* { return new EqscService(parent); }},
        {QStringLiteral("talvo"), QStringLiteral("Talvo Project: HTTP /get/typhoon.php"),
         [](QObject* parent) -> SimulatedService* { return new TalvoService(parent); }},
        {QStringLiteral("nowquake"),
         QStringLiteral("NowQuake: WebSocket /websocket, HTTP /lastid and /event/{id}"),
         [](QObject* parent) -> SimulatedService* { return new NowQuakeService(parent); }},
        {QStringLiteral("openquake"), QStringLiteral("PancakesAPI: WebSocket /api/v1/alert/ws/all"),
         [](QObject* parent) -> SimulatedService* { return new OpenQuakeService(parent); }},
        {QStringLiteral("custom"),
         QStringLiteral(
             "a custom feed: WebSocket /ws, HTTP /feed.json (not in the endpoints file)"),
         [](QObject* parent) -> SimulatedService* { return new CustomService(parent); }},
        {QStringLiteral("kovra"),
         QStringLiteral("Kovra: WebSocket /all (auth), HTTP icons, remarks pages, logos"),
         [](QObject* parent) -> SimulatedService* { return new KovraService(parent); }},
        {QStringLiteral("whews_primary"),
         QStringLiteral("WeJet primary host: WebSocket /ws/all?token=, HTTP remarks pages"),
         [](QObject* parent) -> SimulatedService* {
             // The two WeJet rows build the same class; the name passed to the constructor is the
             // only thing that tells them apart.
             return new WhewsService(QStringLiteral("whews_primary"), parent);
         }},
        {QStringLiteral("whews_backup"),
         QStringLiteral("WeJet backup host: WebSocket /ws/all?token=, HTTP remarks pages"),
         [](QObject* parent) -> SimulatedService* {
             return new WhewsService(QStringLiteral("whews_backup"), parent);
         }},
        {QStringLiteral("update"), QStringLiteral("Update server: HTTP /manifest.json, /packages/"),
         [](QObject* parent) -> SimulatedService* { return new UpdateService(parent); }},
        {QStringLiteral("translation"),
         QStringLiteral("Translation API: HTTP POST /api/trans/vip/translate"),
         [](QObject* parent) -> SimulatedService* { return new TranslationService(parent); }},
        {QStringLiteral("wauth"),
         QStringLiteral(
             "WeJet login (WAuth): HTTP /oauth2/authorize, /oauth2/token, /oauth2/userinfo"),
         [](QObject* parent) -> SimulatedService* { return new WAuthService(parent); }},
    };
    return registry;
}

// Row order is kept, so the "known" list in Simulator::start's unknown-service error matches the
// table order.
QStringList service_names() {
    QStringList names;
    for (const ServiceInfo& info : service_registry()) {
        names << info.name;
    }
    return names;
}

// Used only when no base endpoints file is given. write_endpoints then writes an empty host under
// each key. Running services afterwards replace their own key. Keys such as "nowquake_http" have
// no row in the registry, so they keep the empty host.
const std::vector<std::pair<QString, QString>>& deployment_service_keys() {
    static const std::vector<std::pair<QString, QString>> keys = {
        {QStringLiteral("kovra"), QStringLiteral("domain")},
        {QStringLiteral("whews_primary"), QStringLiteral("host")},
        {QStringLiteral("whews_backup"), QStringLiteral("host")},
        {QStringLiteral("talvo"), QStringLiteral("host")},
        {QStringLiteral("p2pquake"), QStringLiteral("host")},
        {QStringLiteral("wolfx"), QStringLiteral("host")},
        {QStringLiteral("nowquake"), QStringLiteral("host")},
        {QStringLiteral("nowquake_http"), QStringLiteral("host")},
        {QStringLiteral("openquake"), QStringLiteral("host")},
        {QStringLiteral("eqsc"), QStringLiteral("host")},
        {QStringLiteral("translation"), QStringLiteral("host")},
        {QStringLiteral("wauth"), QStringLiteral("host")},
    };
    return keys;
}

}  // namespace lumaris::feedsim
