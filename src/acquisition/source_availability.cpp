/*
 * Splits the enabled WebSocket and HTTP sources into those the deployment gives an endpoint for
 * and those it does not, and builds the warning line used when none can be dialled.
 * collect_desired_http_urls gathers the HTTP keys. source_availability appends them after the
 * WebSocket URLs from collect_desired_ws_urls and sorts each with is_endpoint_configured.
 * no_dialable_source_log_line only reads the lists that result.
 */
#include "acquisition/source_availability.h"

#include "acquisition/http_polling.h"
#include "acquisition/websocket_manager.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/deployment.h"
#include "config/source_catalog.h"

#include <QUrl>

namespace lumaris {

namespace {

bool is_http_key(const QString& key) {
    return key.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           key.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QString unconfigured_reason() {
    return QStringLiteral("服务地址未在部署文件中配置");
}

}  // namespace

QStringList collect_desired_http_urls(const ConfigData& config) {
    QStringList out;
    // Keys keep the map's iteration order, and the contains check keeps only the first of any
    // duplicates.
    for (const auto& [key, on] : config.enabled_sources) {
        if (is_http_key(key) && HTTPPollingManager::is_http_source_enabled(config, key) &&
            !out.contains(key)) {
            out << key;
        }
    }
    // The custom URL goes last, and only when custom_url_problem finds nothing wrong and it is not
    // already an enabled key.
    const QString custom = config.custom_data_source_url.trimmed();
    if (is_http_key(custom) && !out.contains(custom) &&
        HTTPPollingManager::custom_url_problem(custom).isEmpty()) {
        out << custom;
    }
    return out;
}

SourceAvailability source_availability(const ConfigData& config) {
    SourceAvailability out;
    // WebSocket URLs come first, so dialable and unreachable both keep that order.
    const QStringList wanted =
        collect_desired_ws_urls(config, false) + collect_desired_http_urls(config);
    for (const QString& url : wanted) {
        if (is_endpoint_configured(url)) {
            out.dialable << url;
        } else {
            // Every missing endpoint gets the same reason, because the deployment check is the
            // only test made here.
            out.unreachable.push_back({url, config.get_source_name(url), unconfigured_reason()});
        }
    }
    return out;
}

QString no_dialable_source_log_line(const SourceAvailability& availability,
                                    const QString& deployment_file) {
    const QString file = deployment_file.isEmpty()
                             ? QStringLiteral("内置默认部署（未找到 endpoints.json）")
                             : deployment_file;
    // An empty unreachable list is reported as nothing enabled; dialable is never consulted here.
    if (availability.unreachable.empty()) {
        return QStringLiteral("没有可连接的数据源：未启用任何数据源（部署文件: %1）").arg(file);
    }
    QStringList parts;
    for (const UnreachableSource& s : availability.unreachable) {
        parts << QStringLiteral("%1 (%2): %3").arg(s.name, url_for_log(s.key), s.reason);
    }
    return QStringLiteral("没有可连接的数据源：已启用的数据源均无法连接 [%1]（部署文件: %2）")
        .arg(parts.join(QStringLiteral("；")), file);
}

}  // namespace lumaris
