#pragma once

#include <QString>

namespace lumaris {

// One data service as the deployment file names it. An unset host gets a placeholder
// under the reserved ".invalid" domain so that keys built from it stay distinct and
// well-formed, and such a service is never dialled.
struct ServiceEndpoint {
    QString host;  // host[:port] as used in URLs and membership tests
    bool configured = false;
    bool secure = true;  // wss/https, else ws/http

    QString ws_scheme() const { return secure ? QStringLiteral("wss") : QStringLiteral("ws"); }
    QString http_scheme() const {
        return secure ? QStringLiteral("https") : QStringLiteral("http");
    }
    // host without its first label ("ws-api.wolfx.jp" -> "wolfx.jp")
    QString domain() const;
};

struct Deployment {
    QString kovra_domain;       // KOVRA_DOMAIN
    ServiceEndpoint kovra_ws;   // "ws." + domain unless given
    ServiceEndpoint kovra_api;  // "api." + domain unless given
    ServiceEndpoint whews_primary;
    ServiceEndpoint whews_backup;
    ServiceEndpoint talvo;
    // Talvo authentication service (refresh and access exchanges); unset: never dialled.
    ServiceEndpoint talvo_auth;
    // Page where users request a login key by e-mail; empty when not configured.
    QString talvo_auth_page;
    // WeJet's authorisation server for the browser login; unset: the login is refused.
    ServiceEndpoint wauth;
    // This program's WAuth application; secrets of the deployment, never logged, empty as shipped.
    QString wauth_app_id;
    QString wauth_app_secret;
    ServiceEndpoint p2pquake;
    ServiceEndpoint wolfx;
    ServiceEndpoint nowquake;
    // NowQuake's HTTP API (the latest event fetched after connecting); unset: no fetch.
    ServiceEndpoint nowquake_http;
    ServiceEndpoint openquake;
    ServiceEndpoint eqsc;
    // Translation service (http(s) only); unset: nothing is ever sent.
    ServiceEndpoint translation;
    double translation_max_requests_per_second = 1.0;
    QString auto_update_manifest_url;  // AUTO_UPDATE_MANIFEST_URL_DEFAULT
    QString whews_cea_app_id;
    QString whews_cea_app_secret;
    // This program's application id at the Kovra service ("kovra.app_id"); a secret of the
    // deployment: never logged, empty as shipped.
    QString kovra_app_id;
    // Image host of the Chinese tsunami warning centre's bulletin logos (addresses on it are
    // re-encoded and moved to https); empty: no address is rewritten.
    QString tsunami_logo_host;
    QString source_file;  // where it was read from; empty: built-in defaults
};

// Translation requests per second a deployment may allow at most.
inline constexpr double kMaxTranslationRequestsPerSecond = 50.0;

// Name of the environment variable that points at another deployment file.
inline constexpr const char* kEndpointsEnvVar = "LUMARIS_ENDPOINTS_FILE";

// Loaded once per process: the file named by the environment variable, else
// "endpoints.json" beside the executable, else the built-in defaults.
const Deployment& deployment();

// Reads one deployment file; on error fills *error and returns the built-in defaults.
Deployment load_deployment_file(const QString& path, QString* error);
Deployment builtin_deployment();

// False for URLs whose host the deployment left unset.
bool is_endpoint_configured(const QString& url);

QString AUTO_UPDATE_MANIFEST_URL_DEFAULT();

}  // namespace lumaris
