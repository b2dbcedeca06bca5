// Rules of the source catalogue that read or rewrite a configuration's source table.
#include "config/app_constants.h"
#include "config/config_data.h"
#include "config/deployment.h"

#include "base/logger.h"

#include <QSet>

namespace lumaris {

namespace {

QString last_path_segment(const QString& url) {
    QString s = url.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    s = strip_trailing_slashes(s);
    const qsizetype scheme_end = s.indexOf(QStringLiteral("://"));
    const QString rest = scheme_end >= 0 ? s.mid(scheme_end + 3) : s;
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        return QString();  // no path at all
    }
    return rest.section(QLatin1Char('/'), -1);
}

}  // namespace

// Seeds the poll table from the catalogue defaults and adds the custom-source key at 1 second, so
// a fresh object already has an interval for every known HTTP source.
ConfigData::ConfigData() : http_poll_intervals(catalog().DEFAULT_HTTP_POLL_INTERVALS) {
    http_poll_intervals.set(CUSTOM_HTTP_POLL_KEY, 1);
}

// ---------------------------------------------------------------- queries

QString ConfigData::get_active_data_provider() const {
    return normalize_data_provider(data_provider);
}

QString ConfigData::get_whews_host() const {
    return normalize_whews_host(ws_config.whews_host);
}

// Only the "all" endpoint is produced. An empty host argument falls back to the configured host,
// and the configured token is attached.
OrderedMap<QString, QString> ConfigData::get_whews_endpoint_urls(const QString& host) const {
    OrderedMap<QString, QString> out;
    const QString h = host.isEmpty() ? get_whews_host() : normalize_whews_host(host);
    out.set(QStringLiteral("all"), whews_ws_url(QStringLiteral("all"), h, ws_config.whews_token));
    return out;
}

// The order of the checks decides the outcome. Auxiliary hosts (P2PQuake, EQSC, Wolfx, OpenQuake)
// follow the aux master switch whatever the provider is. The custom source, NowQuake and the
// typhoon feed are always active. Only after that is the URL matched against the chosen provider.
// An empty provider argument means the configured data_provider.
bool ConfigData::is_url_active_for_provider(const QString& url, const QString& provider) const {
    const QString p = normalize_data_provider(provider.isEmpty() ? data_provider : provider);
    if (url.trimmed().isEmpty()) {
        return false;
    }
    const SourceCatalog& c = catalog();
    const QString lower = url.toLower();
    const bool aux = aux_sources_enabled(enabled_sources);
    // These checks run before the custom-source check. A custom URL on one of these hosts
    // therefore follows the aux switch.
    if (url == c.P2PQUAKE_WSS_URL || lower.contains(c.P2PQUAKE_HOST)) {
        return aux;
    }
    if (lower.contains(c.EQSC_HOST)) {
        return aux;
    }
    if (lower.contains(c.WOLFX_DOMAIN) || c.WOLFX_VIRTUAL_SOURCE_KEYS.contains(url) ||
        url == WOLFX_MASTER_KEY) {
        return aux;
    }
    if (url == c.OPENQUAKE_WS_ALL_URL || url == c.OPENQUAKE_WS_ALL_URL_LEGACY ||
        lower.contains(c.OPENQUAKE_HOST)) {
        return aux;
    }
    if (is_custom_data_source_url(url, *this)) {
        return true;
    }
    if (url == c.NOWQUAKE_CENCINT_WSS_URL || lower.contains(c.NOWQUAKE_DOMAIN)) {
        return true;
    }
    if (url == c.TALVO_TYPHOON_HTTP || url.contains(c.TALVO_TYPHOON_HTTP) ||
        lower.contains(QLatin1String("typhoon.php"))) {
        return true;
    }
    // Any URL containing "kovra" counts, not just the aggregate URL.
    if (p == DATA_PROVIDER_KOVRA) {
        return url == c.KOVRA_ALL_URL || lower.contains(QLatin1String("kovra")) ||
               lower.contains(c.KOVRA_DOMAIN);
    }
    if (p == DATA_PROVIDER_WHEWS) {
        return url == WHEWS_MASTER_KEY || is_whews_all_url(url);
    }
    if (p == DATA_PROVIDER_TALVO) {
        return url == TALVO_MASTER_KEY || url == c.TALVO_PROJECT_ALL_URL ||
               is_talvo_project_url(url);
    }
    // Reached for the official provider or any provider without a branch above, so only the
    // always-active URLs pass for it.
    return false;
}

// Looks up the custom key for the custom source, then the URL's own entry, then the catalogue
// default (2 when it has none). Every result is clamped to at least 1, so a stored 0 or a negative
// value yields 1.
int ConfigData::get_http_poll_interval(const QString& url) const {
    if (!custom_data_source_url.isEmpty() && custom_data_source_url == url) {
        return std::max(1, http_poll_intervals.value(CUSTOM_HTTP_POLL_KEY, 1));
    }
    if (const int* v = http_poll_intervals.find(url)) {
        return std::max(1, *v);
    }
    return std::max(1, catalog().DEFAULT_HTTP_POLL_INTERVALS.value(url, 2));
}

// Maps a URL or logical key to the source name used for events. The custom-source test compares
// the raw URL, while every later test compares the URL with trailing slashes removed. An unmatched
// URL is returned as its own name.
QString ConfigData::get_source_name(const QString& raw_url) const {
    if (!custom_data_source_url.isEmpty() && custom_data_source_url == raw_url) {
        return QStringLiteral("custom");
    }
    const QString url = strip_trailing_slashes(raw_url);
    const SourceCatalog& c = catalog();
    if (url == c.TALVO_TYPHOON_HTTP) {
        return QStringLiteral("talvo_typhoon");
    }
    if (url == c.P2PQUAKE_HISTORY_AGGREGATE_URL || url == c.P2PQUAKE_LEGACY_HISTORY_URL) {
        return QStringLiteral("p2pquake");
    }
    if (url == c.P2PQUAKE_LEGACY_TSUNAMI_URL) {
        return QStringLiteral("p2pquake_tsunami");
    }
    for (const EqscHttpSpec& spec : c.EQSC_HTTP_SOURCES) {
        if (url == spec.url) {
            return spec.source_name;
        }
    }
    if (url == TALVO_MASTER_KEY) {
        return QStringLiteral("talvo");
    }
    if (url == WOLFX_MASTER_KEY) {
        return QStringLiteral("wolfx");
    }
    if (is_talvo_logical_key(url)) {
        return talvo_short_to_internal(url.mid(TALVO_LOGICAL_PREFIX.size()));
    }
    // WeJet URLs are named by their last segment. A missing segment counts as "all". Any segment
    // other than cea_all or cenc folds into "whews", so dedicated endpoints share the aggregate
    // name.
    if (is_ws_scheme_key(url) && is_whews_url(url)) {
        QString seg = last_path_segment(url);
        if (seg.isEmpty()) {
            seg = QStringLiteral("all");
        }
        if (seg == QLatin1String("all")) {
            return QStringLiteral("whews");
        }
        if (seg == QLatin1String("cea_all")) {
            return QStringLiteral("whews_cea");
        }
        if (seg == QLatin1String("cenc")) {
            return QStringLiteral("cenc");
        }
        return QStringLiteral("whews");
    }
    if (is_ws_scheme_key(url) && is_kovra_url(url)) {
        QString seg = last_path_segment(url);
        if (seg.isEmpty() || seg == QLatin1String("all")) {
            return QStringLiteral("kovra");
        }
        if (seg == QLatin1String("tsunami")) {
            return QStringLiteral("海啸信息");
        }
        // Every other sub-source goes under its own code, also those the catalogue has no
        // connection for (jma_volcano, p2pquake): never under a URL nobody connects to.
        return seg;
    }
    if (url == c.WOLFX_ALL_EEW_URL) {
        return QStringLiteral("wolfx_all_eew");
    }
    if (url == c.WOLFX_CWA_EEW_URL) {
        return QStringLiteral("wolfx_cwa_eew");
    }
    if (url == c.WOLFX_CENC_EQLIST_URL) {
        return QStringLiteral("wolfx_cenc");
    }
    if (url == c.WOLFX_JMA_EQLIST_URL) {
        return QStringLiteral("wolfx_jma_eqlist");
    }
    if (url == c.NOWQUAKE_CENCINT_WSS_URL) {
        return QStringLiteral("cenc-ir");
    }
    if (url == c.P2PQUAKE_WSS_URL) {
        return QStringLiteral("p2pquake_ws");
    }
    if (url == c.OPENQUAKE_WS_ALL_URL) {
        return QStringLiteral("openquake");
    }
    if (url == c.TALVO_PROJECT_ALL_URL) {
        return QStringLiteral("talvo");
    }
    return url;
}

// Builds the subset of enabled_sources that gets saved. Kovra path keys are dropped even when
// otherwise allowed. Of the rest, only allowed logical keys, allowed WebSocket URLs and known HTTP
// keys are kept, in their existing order. Other keys stay in memory but are not written.
SourceTable ConfigData::_get_persisted_enabled_sources() const {
    SourceTable out;
    const QStringList& http_keys = catalog().ALL_KNOWN_HTTP_SOURCE_KEYS;
    for (const auto& [key, on] : enabled_sources) {
        if (is_kovra_path_key(key)) {
            continue;
        }
        if (is_allowed_logical_key(key) || is_allowed_ws_url(key) || http_keys.contains(key)) {
            out.set(key, on);
        }
    }
    return out;
}

// ---------------------------------------------------------------- rules

QStringList ConfigData::_enforce_public_ws_sources() {
    // Collects the removed keys in iteration order so the caller can report them.
    QStringList removed;
    const QStringList& http_keys = catalog().ALL_KNOWN_HTTP_SOURCE_KEYS;
    for (const QString& key : enabled_sources.keys()) {
        bool keep = false;
        // Logical keys always survive. WebSocket keys survive when allowed or when they are a
        // WeJet aggregate (plain or CEA). Dedicated and CEA split endpoints are dropped, and any
        // other ws key survives only if it is a WeJet URL. Every non-ws key must be a known HTTP
        // key.
        if (is_allowed_logical_key(key)) {
            keep = true;
        } else if (is_ws_scheme_key(key)) {
            if (is_allowed_ws_url(key) || is_whews_all_url(key) || is_whews_cea_all_endpoint(key)) {
                keep = true;
            } else if (is_whews_dedicated_endpoint(key) || is_whews_cea_split_endpoint(key)) {
                keep = false;
            } else {
                keep = is_whews_url(key);
            }
        } else {
            keep = http_keys.contains(key);
        }
        if (!keep) {
            enabled_sources.remove(key);
            removed << key;
        }
    }
    return removed;
}

void ConfigData::_cleanup_invalid_kovra_ws_sources() {
    const QString all = strip_trailing_slashes(catalog().KOVRA_ALL_URL.toLower());
    const QString domain = catalog().KOVRA_DOMAIN.toLower();
    for (const QString& key : enabled_sources.keys()) {
        if (!is_ws_scheme_key(key)) {
            continue;
        }
        const QString lower = key.toLower();
        // The domain test is skipped when the domain is empty, because contains() with an empty
        // string matches every key.
        const bool kovra =
            lower.contains(QLatin1String("kovra")) || (!domain.isEmpty() && lower.contains(domain));
        if (kovra && strip_trailing_slashes(lower) != all) {
            enabled_sources.remove(key);
            get_logger().debug(
                QStringLiteral("已移除无效 Kovra WebSocket 配置: %1").arg(url_for_log(key)));
        }
    }
}

// After migration every P2PQuake HTTP key is forced off, whatever value the file held.
void ConfigData::_sync_p2pquake_http_with_wss() {
    _migrate_p2pquake_http_keys();
    for (const QString& key : catalog().P2PQUAKE_HTTP_SOURCE_KEYS) {
        enabled_sources.set(key, false);
    }
}

// The migrations run first, and only then are the master key and the sub-source keys settled.
void ConfigData::_ensure_talvo_source_defaults() {
    _remove_legacy_kovra_aqi();
    _migrate_legacy_http_to_talvo_logical_keys();
    _migrate_talvo_logical_keys_to_parse_flags();
    _purge_obsolete_intl_http_config();
    if (!enabled_sources.contains(TALVO_MASTER_KEY)) {
        enabled_sources.set(TALVO_MASTER_KEY, false);
    }
    // The project aggregate URL is replaced by the master key. If it was on, the master turns on.
    // If it was off, the key is just dropped and the master keeps its value.
    const QString& all = catalog().TALVO_PROJECT_ALL_URL;
    if (const bool* v = enabled_sources.find(all)) {
        const bool was_on = *v;
        enabled_sources.remove(all);
        if (was_on) {
            enabled_sources.set(TALVO_MASTER_KEY, true);
        }
    }
    // Per-sub-source logical keys are removed after the migrations above, so none survive this
    // step.
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        enabled_sources.remove(talvo_logical_key(QString::fromUtf16(row.short_name)));
    }
}

// The Wolfx master decides the all-EEW URL. Example: with no master key, all-EEW off and the CENC
// earthquake list on, the master starts false, is raised to true by the list, and all-EEW is then
// set true to match.
void ConfigData::_ensure_wolfx_source_defaults() {
    const SourceCatalog& c = catalog();
    if (!enabled_sources.contains(WOLFX_MASTER_KEY)) {
        enabled_sources.set(WOLFX_MASTER_KEY, enabled_sources.value(c.WOLFX_ALL_EEW_URL, false));
    }
    if (enabled_sources.value(c.WOLFX_CENC_EQLIST_URL, false) ||
        enabled_sources.value(c.WOLFX_JMA_EQLIST_URL, false)) {
        enabled_sources.set(WOLFX_MASTER_KEY, true);
    }
    enabled_sources.set(c.WOLFX_ALL_EEW_URL, enabled_sources.value(WOLFX_MASTER_KEY, false));
    for (const QString& key :
         {c.WOLFX_CWA_EEW_URL, c.WOLFX_CENC_EQLIST_URL, c.WOLFX_JMA_EQLIST_URL}) {
        if (!enabled_sources.contains(key)) {
            enabled_sources.set(key, false);
        }
    }
}

// Migrates old URL keys into the master first. It then adds each missing key as off (the master
// and every known WeJet URL), and finally switches the dedicated endpoints off.
void ConfigData::_ensure_whews_source_defaults() {
    _migrate_whews_url_keys_to_master();
    if (!enabled_sources.contains(WHEWS_MASTER_KEY)) {
        enabled_sources.set(WHEWS_MASTER_KEY, false);
    }
    for (const QString& url : catalog().WHEWS_WS_URLS) {
        if (!enabled_sources.contains(url)) {
            enabled_sources.set(url, false);
        }
    }
    _disable_whews_dedicated_endpoints();
}

// Matching keys are set false, not removed, and only those that were on get logged. The second
// loop also inserts known dedicated URLs as false when absent.
void ConfigData::_disable_whews_dedicated_endpoints() {
    auto dedicated = [](const QString& url) {
        return is_whews_dedicated_endpoint(url) || is_whews_cea_split_endpoint(url) ||
               is_whews_cea_endpoint(url);
    };
    for (auto& [key, on] : enabled_sources) {
        if (dedicated(key)) {
            if (on) {
                get_logger().info(QStringLiteral("已关闭 WeJet 专用端点（改走 /ws/all）: %1")
                                      .arg(url_for_log(key)));
            }
            on = false;
        }
    }
    for (const QString& url : catalog().WHEWS_WS_URLS) {
        if (dedicated(url)) {
            enabled_sources.set(url, false);
        }
    }
}

// Drops the EQSC WebSocket key. If it was on, the HTTP master is switched on (when not already
// on). An off value is discarded silently.
void ConfigData::_migrate_eqsc_ws_switch() {
    const SourceCatalog& c = catalog();
    if (const bool* v = enabled_sources.find(c.EQSC_WS_URL)) {
        const bool was_on = *v;
        enabled_sources.remove(c.EQSC_WS_URL);
        if (was_on && !enabled_sources.value(c.EQSC_HTTP_MASTER, false)) {
            enabled_sources.set(c.EQSC_HTTP_MASTER, true);
            get_logger().info(QStringLiteral("已将 EQSC WebSocket 开关迁移为 HTTP 总开关"));
        }
        if (was_on) {
            get_logger().info(QStringLiteral("已关闭 EQSC WebSocket（改用 HTTP 轮询）"));
        }
    }
}

// The migration must run before the WebSocket key is re-added as false; otherwise an enabled
// WebSocket switch would be lost instead of carried to the HTTP master.
void ConfigData::_ensure_eqsc_http_defaults() {
    const SourceCatalog& c = catalog();
    _migrate_eqsc_ws_switch();
    enabled_sources.set(c.EQSC_WS_URL, false);
    if (!enabled_sources.contains(c.EQSC_HTTP_MASTER)) {
        enabled_sources.set(c.EQSC_HTTP_MASTER, false);
    }
    for (const QString& url : c.EQSC_HTTP_SOURCE_KEYS) {
        if (!enabled_sources.contains(url)) {
            enabled_sources.set(url, false);
        }
    }
    // This recomputes every per-URL EQSC value from parse flags, so values loaded from the file
    // for those URLs are overwritten.
    _sync_eqsc_http_from_parse_flags();
}

// An EQSC HTTP URL is on only when the aux master, the EQSC HTTP master and its own parse flag are
// all on. A flag absent from the message section counts as on, except for volcano. Example: with
// both masters on and no flags saved, every URL is on except the volcano one.
void ConfigData::_sync_eqsc_http_from_parse_flags() {
    const SourceCatalog& c = catalog();
    const bool master =
        aux_sources_enabled(enabled_sources) && enabled_sources.value(c.EQSC_HTTP_MASTER, false);
    for (const EqscHttpSpec& spec : c.EQSC_HTTP_SOURCES) {
        const bool missing_default = spec.parse_flag != QLatin1String("eqsc_parse_volcano");
        const bool flag = message_config.has_parse_flag(spec.parse_flag)
                              ? message_config.parse_flag(spec.parse_flag)
                              : missing_default;
        enabled_sources.set(spec.url, master && flag);
    }
    enabled_sources.set(c.EQSC_WS_URL, false);
}

// Fills only the missing entries, so intervals the user has set are kept. The custom key is added
// at 1 second if absent.
void ConfigData::_ensure_http_poll_interval_defaults() {
    for (const auto& [url, seconds] : catalog().DEFAULT_HTTP_POLL_INTERVALS) {
        if (!http_poll_intervals.contains(url)) {
            http_poll_intervals.set(url, seconds);
        }
    }
    if (!http_poll_intervals.contains(CUSTOM_HTTP_POLL_KEY)) {
        http_poll_intervals.set(CUSTOM_HTTP_POLL_KEY, 1);
    }
}

// Runs the clean-ups first, so the table read below is already pruned. The main provider
// contributes at most one aggregate URL.
QStringList ConfigData::_build_ws_urls_ordered() {
    _cleanup_invalid_kovra_ws_sources();
    _migrate_openquake_ws_url();
    _enforce_public_ws_sources();
    _disable_whews_dedicated_endpoints();
    _migrate_whews_url_keys_to_master();

    const SourceCatalog& c = catalog();
    QStringList urls;
    // Skips duplicates while keeping first-seen order.
    auto add = [&urls](const QString& url) {
        if (!urls.contains(url)) {
            urls << url;
        }
    };
    const QString provider = get_active_data_provider();
    if (provider == DATA_PROVIDER_KOVRA) {
        if (enabled_sources.value(c.KOVRA_ALL_URL, false)) {
            add(c.KOVRA_ALL_URL);
        }
    } else if (provider == DATA_PROVIDER_WHEWS) {
        // The WeJet URL is built from the normalized host and the configured token, not taken from
        // the table.
        if (is_whews_all_enabled(enabled_sources)) {
            add(get_whews_endpoint_urls().value(QStringLiteral("all")));
        }
    } else if (provider == DATA_PROVIDER_TALVO) {
        if (any_talvo_source_enabled(*this)) {
            add(c.TALVO_PROJECT_ALL_URL);
        }
    }
    // Wolfx CWA, the P2PQuake WebSocket and OpenQuake each need both the aux master and their own
    // key. NowQuake below ignores the aux master.
    if (aux_sources_enabled(enabled_sources)) {
        if (wolfx_master_enabled(enabled_sources)) {
            add(c.WOLFX_ALL_EEW_URL);
        }
        for (const QString& url :
             {c.WOLFX_CWA_EEW_URL, c.P2PQUAKE_WSS_URL, c.OPENQUAKE_WS_ALL_URL}) {
            if (enabled_sources.value(url, false)) {
                add(url);
            }
        }
    }
    if (enabled_sources.value(c.NOWQUAKE_CENCINT_WSS_URL, false)) {
        add(c.NOWQUAKE_CENCINT_WSS_URL);
    }
    // The final pass drops dedicated WeJet endpoints and any URL that is inactive for the current
    // provider. For example, the Talvo project URL survives only while the provider is Talvo.
    QStringList out;
    for (const QString& url : urls) {
        if (is_whews_dedicated_endpoint(url)) {
            continue;
        }
        if (!is_url_active_for_provider(url)) {
            continue;
        }
        out << url;
    }
    return out;
}

// Replaces the whole table. Only the typhoon HTTP feed, the aux master and the Talvo master start
// on, and the provider becomes Talvo.
void ConfigData::apply_default_source_table() {
    const SourceCatalog& c = catalog();
    enabled_sources.clear();
    enabled_sources.set(c.KOVRA_ALL_URL, false);
    enabled_sources.set(c.P2PQUAKE_HISTORY_AGGREGATE_URL, false);
    enabled_sources.set(c.TALVO_TYPHOON_HTTP, true);
    enabled_sources.set(WOLFX_MASTER_KEY, false);
    enabled_sources.set(c.WOLFX_ALL_EEW_URL, false);
    enabled_sources.set(c.WOLFX_CWA_EEW_URL, false);
    enabled_sources.set(c.WOLFX_CENC_EQLIST_URL, false);
    enabled_sources.set(c.WOLFX_JMA_EQLIST_URL, false);
    enabled_sources.set(c.NOWQUAKE_CENCINT_WSS_URL, false);
    enabled_sources.set(c.P2PQUAKE_WSS_URL, false);
    enabled_sources.set(c.OPENQUAKE_WS_ALL_URL, false);
    enabled_sources.set(AUX_SOURCES_MASTER_KEY, true);
    enabled_sources.set(TALVO_MASTER_KEY, true);
    enabled_sources.set(WHEWS_MASTER_KEY, false);
    data_provider = DATA_PROVIDER_TALVO;
}

// Every section is reset, then the default table is run through the same ensure steps as a loaded
// file, in the same order. The weather and JMA-report conflicts are resolved in favour of Talvo
// and the main report, and the WebSocket list is built last.
void ConfigData::_apply_default_config() {
    gui_config = GUIConfig();
    message_config = MessageConfig();
    alert_config = AlertConfig();
    ws_config = WebSocketConfig();
    translation_config = TranslationConfig();
    log_config = LogConfig();
    apply_default_source_table();
    _ensure_talvo_source_defaults();
    _ensure_wolfx_source_defaults();
    _ensure_whews_source_defaults();
    _ensure_eqsc_http_defaults();
    _ensure_http_poll_interval_defaults();
    _enforce_public_ws_sources();
    enforce_weather_source_mutex(message_config, DATA_PROVIDER_TALVO);
    enforce_jma_report_mutex(message_config, QStringLiteral("main"));
    ws_urls = _build_ws_urls_ordered();
    custom_data_source_url.clear();
    custom_data_source_insecure_ssl = false;
    QStringList shown;
    // URLs go through url_for_log, so tokens in queries never reach the log.
    for (const QString& u : ws_urls) {
        shown << url_for_log(u);
    }
    get_logger().info(QStringLiteral("已应用默认配置（主源 Talvo Project）: [%1]")
                          .arg(shown.join(QStringLiteral(", "))));
}

// Not const: the deployment's CEA credentials are written into ws_config before serializing, so
// the saved file carries them.
OrderedJson ConfigData::_get_full_config_dict() {
    apply_deployment_cea_credentials(ws_config);
    OrderedJson root = OrderedJson::object();
    root.set(QStringLiteral("config_version"), OrderedJson(APP_VERSION));

    OrderedJson gui = write_section(gui_config);
    // An empty manifest URL is saved as the built-in default. Empty weather filters are saved as
    // "" and "none".
    if (gui_config.auto_update_manifest_url.isEmpty()) {
        gui.set(QStringLiteral("auto_update_manifest_url"),
                OrderedJson(AUTO_UPDATE_MANIFEST_URL_DEFAULT()));
    }
    root.set(QStringLiteral("GUI_CONFIG"), gui);

    OrderedJson msg = write_section(message_config);
    if (message_config.weather_region_filter.isEmpty()) {
        msg.set(QStringLiteral("weather_region_filter"), OrderedJson(QString()));
    }
    if (message_config.weather_level_filter.isEmpty()) {
        msg.set(QStringLiteral("weather_level_filter"), OrderedJson(QStringLiteral("none")));
    }
    root.set(QStringLiteral("MESSAGE_CONFIG"), msg);
    root.set(QStringLiteral("ALERT_CONFIG"), write_section(alert_config));

    OrderedJson ws = write_section(ws_config);
    // The host and the provider are written in normalized form, whatever spelling is held in
    // memory.
    ws.set(QStringLiteral("whews_host"), OrderedJson(normalize_whews_host(ws_config.whews_host)));
    root.set(QStringLiteral("WS_CONFIG"), ws);
    root.set(QStringLiteral("TRANSLATION_CONFIG"), write_section(translation_config));
    root.set(QStringLiteral("LOG_CONFIG"), write_section(log_config));
    root.set(QStringLiteral("DATA_PROVIDER"), OrderedJson(normalize_data_provider(data_provider)));

    OrderedJson sources = OrderedJson::object();
    // Only the persisted subset of the source table is written. All poll intervals are written,
    // including the custom key.
    for (const auto& [key, on] : _get_persisted_enabled_sources()) {
        sources.set(key, OrderedJson(on));
    }
    root.set(QStringLiteral("ENABLED_SOURCES"), sources);
    root.set(QStringLiteral("CUSTOM_DATA_SOURCE_URL"), OrderedJson(custom_data_source_url));
    root.set(QStringLiteral("CUSTOM_DATA_SOURCE_INSECURE_SSL"),
             OrderedJson(custom_data_source_insecure_ssl));
    OrderedJson polls = OrderedJson::object();
    for (const auto& [key, seconds] : http_poll_intervals) {
        polls.set(key, OrderedJson(seconds));
    }
    root.set(QStringLiteral("HTTP_POLL_INTERVALS"), polls);
    return root;
}

}  // namespace lumaris
