/*
 * Turns a source's connection state and heartbeat flag into what the status tab shows: a text and
 * colour pair, a per-minute block, the list of card URLs and each card's label. StatusHistory
 * keeps a rolling window of blocks per URL, at most one per calendar minute.
 * process_status_history hands every caller the same instance, so recorded history outlives any
 * one page.
 */
#include "settings_ui/status_model.h"

#include "config/config_data.h"
#include "config/source_catalog.h"

#include <algorithm>

namespace lumaris {

// Order matters: the healthy connected case is tested first, so the later bare connected check
// only catches a connected source whose heartbeat timed out. Any other state string, including an
// empty one, falls through to the final pair.
SourceStatusView source_status_view(const QString& connection_state, bool heartbeat_timed_out) {
    if (connection_state == QLatin1String("connected") && !heartbeat_timed_out) {
        return {QStringLiteral("正常"), QStringLiteral("#2ECC71")};
    }
    if (connection_state == QLatin1String("connecting")) {
        return {QStringLiteral("重连中"), QStringLiteral("#F39C12")};
    }
    if (connection_state == QLatin1String("disconnected")) {
        return {QStringLiteral("断开"), QStringLiteral("#E74C3C")};
    }
    if (connection_state == QLatin1String("connected")) {
        return {QStringLiteral("心跳超时"), QStringLiteral("#E74C3C")};
    }
    return {QStringLiteral("未连接"), QStringLiteral("#95A5A6")};
}

// A disabled source is Empty whatever its state, and an unknown state is Empty too, so only the
// three known states colour a block.
MinuteBlock minute_block(bool enabled, const QString& connection_state, bool heartbeat_timed_out) {
    if (!enabled) {
        return MinuteBlock::Empty;
    }
    if (connection_state == QLatin1String("connected")) {
        return heartbeat_timed_out ? MinuteBlock::Red : MinuteBlock::Green;
    }
    if (connection_state == QLatin1String("connecting") ||
        connection_state == QLatin1String("disconnected")) {
        return MinuteBlock::Red;
    }
    return MinuteBlock::Empty;
}

QStringList status_card_urls(const QMap<QString, QString>& states,
                             const QMap<QString, HealthStatus>& health) {
    // QMap keys are already unique, and the loop skips health URLs already present, so each URL
    // appears once.
    QStringList urls = states.keys();
    for (auto it = health.begin(); it != health.end(); ++it) {
        if (!urls.contains(it.key())) {
            urls << it.key();
        }
    }
    // Dedicated and split WeJet endpoints are dropped after the union, so they vanish whichever
    // map reports them.
    urls.removeIf([](const QString& url) {
        return is_whews_dedicated_endpoint(url) || is_whews_cea_split_endpoint(url);
    });
    std::sort(urls.begin(), urls.end());
    return urls;
}

QString status_card_label(const QString& url, const ConfigData& config) {
    const SourceCatalog& c = catalog();
    const QString bare = strip_trailing_slashes(url.trimmed());
    auto same = [&bare](const QString& key) {
        return !key.isEmpty() && bare == strip_trailing_slashes(key);
    };
    if (same(c.P2PQUAKE_WSS_URL)) {
        return QStringLiteral("P2PQuake");
    }
    // EQSC, EMSC, WeJet and Talvo match by substring or predicate rather than exact equality, so
    // the first check that hits wins.
    if (!c.EQSC_HOST.isEmpty() && bare.contains(c.EQSC_HOST)) {
        return QStringLiteral("EQSC");
    }
    if (same(c.WOLFX_ALL_EEW_URL)) {
        return QStringLiteral("Wolfx all");
    }
    if (same(c.WOLFX_CWA_EEW_URL)) {
        return QStringLiteral("Wolfx cwa");
    }
    if (same(c.WOLFX_CENC_EQLIST_URL)) {
        return QStringLiteral("Wolfx cenc");
    }
    if (same(c.WOLFX_JMA_EQLIST_URL)) {
        return QStringLiteral("Wolfx jma list");
    }
    if (bare.toLower().contains(QLatin1String("emsc"))) {
        return QStringLiteral("EMSC");
    }
    if (same(c.NOWQUAKE_CENCINT_WSS_URL)) {
        return QStringLiteral("CENC烈度");
    }
    if (same(c.KOVRA_ALL_URL)) {
        return QStringLiteral("Kovra");
    }
    if (is_whews_all_url(url)) {
        return QStringLiteral("WeJet all");
    }
    if (same(c.TALVO_PROJECT_ALL_URL) || is_talvo_project_url(url)) {
        return QStringLiteral("Talvo Project");
    }
    // When get_source_name hands back the URL unchanged, the source is treated as unknown and the
    // URL is shown as url_for_log formats it.
    const QString source = config.get_source_name(url);
    if (source != url) {
        return ConfigData::get_organization_name(source);
    }
    return url_for_log(url);
}

void StatusHistory::record(const QString& url, MinuteBlock block, const QDateTime& now) {
    // Whole minutes since the epoch, so 12:00:00 and 12:00:59 share a minute. Later calls within a
    // minute are ignored even when they pass a different block.
    const qint64 minute = now.toSecsSinceEpoch() / 60;
    Entry& e = entries_[url];
    if (e.last_minute == minute) {
        return;
    }
    e.last_minute = minute;
    e.blocks.push_back(block);
    // The window holds at most 60 blocks, and the oldest go first. A minute with no call leaves no
    // gap, so the window spans the last 60 recorded minutes rather than 60 wall-clock minutes.
    while (e.blocks.size() > static_cast<std::size_t>(kMaxBlocks)) {
        e.blocks.pop_front();
    }
}

QList<MinuteBlock> StatusHistory::blocks(const QString& url) const {
    const auto it = entries_.constFind(url);
    if (it == entries_.constEnd()) {
        return {};
    }
    return QList<MinuteBlock>(it->blocks.begin(), it->blocks.end());
}

StatusHistory& process_status_history() {
    static StatusHistory history;
    return history;
}

}  // namespace lumaris
