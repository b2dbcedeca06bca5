/*
 * Fetches the latest event over HTTP after each open of the connection whose URL is
 * NOWQUAKE_CENCINT_WSS_URL, and hands it on as an ordered job of that connection, so it is
 * processed before any frame that arrives during the fetch. in_flight_ holds one cancel flag per
 * URL; a newer open or on_cleanup sets the older flag, and the job then drops its result. When the
 * HTTP base is not configured, after_open skips the fetch and calls done() at once.
 */
#include "acquisition/nowquake_hooks.h"

#include "acquisition/websocket_manager.h"
#include "adapters/nowquake_adapter.h"
#include "base/logger.h"
#include "config/deployment.h"
#include "config/source_catalog.h"

namespace lumaris {

namespace {

// Passed unchanged to fetch_latest_event as its time limit in seconds.
constexpr double kFetchTimeoutSeconds = 12.0;

}  // namespace

// Exact string comparison: a URL that differs only in case or by a trailing "/" gets no fetch.
bool NowquakeHooks::applies_to(const QString& url) const {
    return url == catalog().NOWQUAKE_CENCINT_WSS_URL;
}

void NowquakeHooks::after_open(WebSocketConnection& connection, std::function<void()> done) {
    if (!is_endpoint_configured(catalog().NOWQUAKE_CENCINT_HTTP_BASE)) {
        get_logger().debug(QStringLiteral("[%1] 未配置 NowQuake HTTP 地址，跳过首连拉取")
                               .arg(connection.source_name()));
        done();
        return;
    }
    _nowquake_bootstrap_latest(connection, std::move(done));
}

void NowquakeHooks::_nowquake_bootstrap_latest(WebSocketConnection& connection,
                                               std::function<void()> done) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // A reopen before the previous fetch finished cancels that fetch, so only the newest result is
    // delivered.
    if (const auto previous = in_flight_.value(connection.url())) {
        previous->store(true);
    }
    in_flight_.insert(connection.url(), cancel);
    const QString source_name = connection.source_name();
    // On the parse pool, in order with the frames: whatever arrives during the fetch is
    // processed after it, and the duplicate key sees the fetched event first.
    connection.run_in_order(
        [cancel, source_name](BaseAdapter& adapter, const FrameContext& ctx) {
            FrameOutcome out;
            try {
                // Any other adapter type throws here, and the catch below turns that into a
                // warning and an empty outcome.
                auto* nowquake = dynamic_cast<NowquakeCencintAdapter*>(&adapter);
                if (nowquake == nullptr) {
                    throw std::runtime_error("adapter is not NowquakeCencintAdapter");
                }
                std::optional<EventRecord> record =
                    nowquake->fetch_latest_event(kFetchTimeoutSeconds, cancel.get());
                // Checked after the fetch returns, because on_cleanup can set the flag from
                // another thread while it is blocked.
                if (cancel->load()) {
                    return out;  // the connection ended meanwhile
                }
                if (!record) {
                    get_logger().info(
                        QStringLiteral("[%1] Nowquake 首连无可用烈度速报").arg(source_name));
                    return out;
                }
                // Only the fetched record gets this mark; pushed frames are not touched here.
                record->set(QStringLiteral("_suppress_tts"), true);
                QString name = record->source_type();
                if (name.isEmpty()) {
                    name = QStringLiteral("cenc-ir");
                }
                get_logger().info(QStringLiteral("[%1] Nowquake 首连已拉取最新烈度速报: %2")
                                      .arg(source_name, record->event_id()));
                dispatch_record(*record, name, ctx, out);
            } catch (const std::exception& e) {
                get_logger().warning(QStringLiteral("[%1] Nowquake 首连拉取失败: %2")
                                         .arg(source_name, QString::fromUtf8(e.what())));
            }
            return out;
        },
        [this, url = connection.url(), cancel, done = std::move(done)] {
            // The entry is removed only while it still holds this call's flag, so a newer fetch
            // for the same URL keeps its own; done() runs either way.
            if (in_flight_.value(url) == cancel) {
                in_flight_.remove(url);
            }
            done();
        });
}

void NowquakeHooks::on_cleanup(WebSocketConnection& connection) {
    // take() both removes and cancels; with no entry nothing is in flight and nothing happens.
    if (const auto cancel = in_flight_.take(connection.url())) {
        cancel->store(true);
    }
}

}  // namespace lumaris
