/*
 * On a first start, decides whether the chosen main data provider has a host in the deployment. If
 * not, it switches on the keyless public feeds that the deployment does configure and returns
 * their labels, which public_sources_log_line joins into one log line. switch_on_public_sources
 * changes the ConfigData in place and recomputes its dependent tables and ws_urls itself.
 */
#include "config/first_start_sources.h"

#include "config/config_data.h"
#include "config/deployment.h"

namespace lumaris {

namespace {

QString provider_label(const QString& provider) {
    if (provider == DATA_PROVIDER_KOVRA) {
        return QStringLiteral("Kovra");
    }
    if (provider == DATA_PROVIDER_WHEWS) {
        return QStringLiteral("WeJet");
    }
    // Every provider value other than the two named ones falls through to this label, the same
    // fallthrough main_provider_configured uses.
    return QStringLiteral("Talvo Project");
}

}  // namespace

bool main_provider_configured(const ConfigData& config, const Deployment& deployment) {
    const QString provider = config.get_active_data_provider();
    if (provider == DATA_PROVIDER_KOVRA) {
        return deployment.kovra_ws.configured;
    }
    if (provider == DATA_PROVIDER_WHEWS) {
        // This provider counts as configured if either of its two endpoints is.
        return deployment.whews_primary.configured || deployment.whews_backup.configured;
    }
    return deployment.talvo.configured;
}

QStringList switch_on_public_sources(ConfigData& config, const Deployment& deployment) {
    if (main_provider_configured(config, deployment)) {
        return {};
    }
    const SourceCatalog& c = catalog();
    SourceTable& es = config.enabled_sources;
    QStringList labels;
    if (deployment.p2pquake.configured) {
        es.set(c.P2PQUAKE_WSS_URL, true);
        labels << QStringLiteral("P2PQuake 实时推送（含启动历史）");
    }
    if (deployment.wolfx.configured) {
        for (const QString& key : {WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CENC_EQLIST_URL,
                                   c.WOLFX_JMA_EQLIST_URL}) {
            es.set(key, true);
        }
        labels << QStringLiteral("Wolfx 预警聚合（含 CENC、JMA 地震列表）");
    }
    if (labels.isEmpty()) {
        return {};
    }
    // Both are auxiliary sources, which a small machine's preset switches off as a group.
    es.set(AUX_SOURCES_MASTER_KEY, true);
    // The switches changed above feed these steps, so they must run after them, with ws_urls
    // rebuilt last from the updated tables.
    config._sync_p2pquake_http_with_wss();
    config._ensure_wolfx_source_defaults();
    config.ws_urls = config._build_ws_urls_ordered();
    return labels;
}

QString public_sources_log_line(const ConfigData& config, const QStringList& labels) {
    return QStringLiteral("首次启动：主数据源 %1 未在部署文件中配置，已开启免密钥公共数据源: %2")
        .arg(provider_label(config.get_active_data_provider()), labels.join(QStringLiteral("、")));
}

}  // namespace lumaris
