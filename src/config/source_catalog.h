#pragma once

#include "config/ordered_json.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <vector>

namespace lumaris {

struct ConfigData;
struct MessageConfig;
struct WebSocketConfig;

using SourceTable = OrderedMap<QString, bool>;  // enabled_sources
using PollTable = OrderedMap<QString, int>;     // http_poll_intervals

// ---------------------------------------------------------------- providers

inline const QString DATA_PROVIDER_KOVRA = QStringLiteral("kovra");
inline const QString DATA_PROVIDER_WHEWS = QStringLiteral("whews");
inline const QString DATA_PROVIDER_TALVO = QStringLiteral("talvo");
inline const QString DATA_PROVIDER_OFFICIAL = QStringLiteral("official");
inline const QStringList DATA_PROVIDERS = {DATA_PROVIDER_KOVRA, DATA_PROVIDER_WHEWS,
                                           DATA_PROVIDER_TALVO};

// ---------------------------------------------------------------- logical keys

inline const QString WHEWS_MASTER_KEY = QStringLiteral("whews://all");
inline const QString TALVO_LOGICAL_PREFIX = QStringLiteral("talvo://");
inline const QString TALVO_MASTER_KEY = QStringLiteral("talvo://master");
inline const QString WOLFX_MASTER_KEY = QStringLiteral("wolfx://master");
inline const QString AUX_SOURCES_MASTER_KEY = QStringLiteral("aux://master");
// Poll-table key of the custom source when it is an HTTP URL.
inline const QString CUSTOM_HTTP_POLL_KEY = QStringLiteral("__custom_http__");

// ---------------------------------------------------------------- sub-source tables

struct TalvoSubSourceSpec {
    const char16_t* short_name;
    const char16_t* label;
    const char16_t* internal_type;
};
std::span<const TalvoSubSourceSpec> TALVO_SUB_SOURCE_SPECS();

struct EqscHttpSpec {
    QString url;
    QString scope;
    QString parse_flag;
    int poll_seconds;
    QString source_name;
};

// Sub-source codes whose parse flags the message section carries, in file order.
std::span<const char16_t* const> KOVRA_SUB_CODES();      // 24: kovra_parse_<code>
std::span<const char16_t* const> KOVRA_WARNING_CODES();  // 6 of them
std::span<const char16_t* const> KOVRA_REPORT_CODES();   // 18 of them
std::span<const char16_t* const> WHEWS_PARSE_CODES();    // 55: whews_parse_<code>
QStringList WOLFX_PARSE_FLAGS();                         // ali_all_parse_*
QStringList EQSC_PARSE_FLAGS();                          // eqsc_parse_*
QStringList P2PQUAKE_PARSE_FLAGS();
QStringList OPENQUAKE_PARSE_FLAGS();

struct WeatherSourceFlag {
    QString source;
    QString flag;
};
const std::vector<WeatherSourceFlag>& WEATHER_SOURCE_FLAGS();
inline const QStringList MAIN_JMA_REPORT_PARSE_FLAGS = {QStringLiteral("talvo_parse_jma"),
                                                        QStringLiteral("whews_parse_jma")};
inline const QString P2PQUAKE_JMA_REPORT_FLAG = QStringLiteral("p2pquake_parse_551");

// ---------------------------------------------------------------- endpoints

// Every endpoint constant; hosts come from the deployment file, paths are fixed.
struct SourceCatalog {
    QString KOVRA_DOMAIN;
    QString KOVRA_ALL_URL;
    QStringList KOVRA_ALL_URLS;
    QString KOVRA_API_HOST;
    QString KOVRA_LEGACY_TYPHOON_HTTP;  // retired typhoon key of older files

    QString WHEWS_HOST_PRIMARY;
    QString WHEWS_HOST_BACKUP;
    QStringList WHEWS_HOSTS;
    QStringList WHEWS_WS_URLS;  // the ten known WeJet URLs

    QString TALVO_PROJECT_DOMAIN;
    QString TALVO_PROJECT_ALL_URL;
    QString TALVO_TYPHOON_HTTP;
    QStringList TALVO_TYPHOON_HTTP_KEYS;

    QString P2PQUAKE_HOST;
    QString P2PQUAKE_WSS_URL;
    QString P2PQUAKE_HISTORY_AGGREGATE_URL;
    QStringList P2PQUAKE_HTTP_SOURCE_KEYS;
    QString P2PQUAKE_LEGACY_HISTORY_URL;
    QString P2PQUAKE_LEGACY_TSUNAMI_URL;

    QString WOLFX_HOST;
    QString WOLFX_DOMAIN;
    QString WOLFX_ALL_EEW_URL;
    QString WOLFX_CWA_EEW_URL;
    QString WOLFX_CENC_EQLIST_URL;
    QString WOLFX_JMA_EQLIST_URL;
    QStringList WOLFX_VIRTUAL_SOURCE_KEYS;

    QString NOWQUAKE_HOST;
    QString NOWQUAKE_DOMAIN;
    QString NOWQUAKE_CENCINT_WSS_URL;
    QString NOWQUAKE_CENCINT_HTTP_BASE;  // scheme and host of its own deployment entry

    QString OPENQUAKE_HOST;
    QString OPENQUAKE_WS_BASE;
    QString OPENQUAKE_WS_ALL_URL;
    QString OPENQUAKE_WS_ALL_URL_LEGACY;

    QString EQSC_HOST;
    QString EQSC_HTTP_BASE;
    QString EQSC_HTTP_MASTER;
    QString EQSC_WS_URL;
    std::vector<EqscHttpSpec> EQSC_HTTP_SOURCES;  // table order
    QStringList EQSC_HTTP_SOURCE_KEYS;
    QHash<QString, QString> EQSC_HTTP_URL_TO_SCOPE;
    QHash<QString, QString> EQSC_PARSE_FLAG_TO_URL;

    PollTable DEFAULT_HTTP_POLL_INTERVALS;
    QStringList ALL_KNOWN_HTTP_SOURCE_KEYS;

    QString kovra_ws_url(const QString& path) const;
};

const SourceCatalog& catalog();
SourceCatalog build_catalog(const struct Deployment& d);

// ---------------------------------------------------------------- free functions

QString normalize_data_provider(const QString& value);
QString normalize_whews_host(const QString& value);
QString whews_ws_url(const QString& path, const QString& host = QString(),
                     const QString& token = QString());
QStringList all_whews_ws_urls();
// A Kovra WebSocket URL: ws/wss on the deployment's Kovra WebSocket endpoint (host and port),
// or on a host under KOVRA_DOMAIN. The aggregate URL is such a URL with the path /all.
bool is_kovra_url(const QString& url);
bool is_kovra_all_url(const QString& url);
bool is_whews_url(const QString& url);
bool is_whews_all_url(const QString& url);
bool is_whews_dedicated_endpoint(const QString& url);
bool is_whews_cea_endpoint(const QString& url);
bool is_whews_cea_all_endpoint(const QString& url);
bool is_whews_cea_split_endpoint(const QString& url);
// Overwrites the record's CEA application credentials with the deployment's.
void apply_deployment_cea_credentials(WebSocketConfig& ws_config);
bool whews_cea_app_configured(WebSocketConfig& ws_config);
bool is_whews_all_enabled(const SourceTable& es);
bool is_talvo_project_url(const QString& url);
bool is_talvo_logical_key(const QString& key);
QString talvo_logical_key(const QString& short_name);
QString talvo_short_to_internal(const QString& short_name);
QString talvo_parse_flag_for_short(const QString& short_name);
std::optional<QString> talvo_parse_flag_for_internal(const QString& internal);
bool aux_sources_enabled(const SourceTable& es);
bool wolfx_master_enabled(const SourceTable& es);
bool openquake_master_enabled(const SourceTable& es);
bool p2pquake_master_enabled(const SourceTable& es);
bool talvo_internal_enabled(const ConfigData& config, const QString& internal);
bool any_talvo_source_enabled(const ConfigData& config);
QString enforce_weather_source_mutex(MessageConfig& mc, const QString& prefer);
QString active_weather_source(const MessageConfig& mc);
// The weather source an event record belongs to; nullopt when it is no weather warning.
std::optional<QString> weather_provider_for_parsed(const QJsonValue& record);
bool main_jma_report_enabled(const MessageConfig& mc);
bool p2p_jma_report_enabled(const MessageConfig& mc);
QString enforce_jma_report_mutex(MessageConfig& mc, const QString& prefer);
bool is_custom_data_source_url(const QString& url, const ConfigData& config);
bool is_ws_url_enabled(const ConfigData& config, const QString& url);
bool is_kovra_path_key(const QString& key);
bool is_allowed_logical_key(const QString& key);
bool is_allowed_ws_url(const QString& key);

// Returns the URL without its query, fragment, user name and password, for log lines (tokens
// ride in queries).
QString url_for_log(const QString& url);

bool is_ws_scheme_key(const QString& key);  // ws:// or wss://
QString strip_trailing_slashes(const QString& s);

}  // namespace lumaris
