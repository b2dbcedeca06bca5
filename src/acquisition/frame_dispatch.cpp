/*
 * Turns one raw frame from a data connection into a FrameOutcome. process_frame first answers
 * short liveness words, then decodes the JSON and handles liveness, control and authentication
 * objects. It drops frames from switched-off sources, and then routes by the adapter's
 * _manager_source_type: to bulk parsing through Dispatcher::snapshot, to custom lists, or to a
 * single parse. snapshot delivers a status-only copy of every non-empty record, limits the rest by
 * performance mode and passes each to dispatch_record, which sets aside expired warnings. Source
 * names come from get_source_name_from_data or single_record_source_name, falling back to the
 * context's source_name.
 */
#include "acquisition/frame_dispatch.h"

#include "base/logger.h"
#include "config/provider_switches.h"
#include "config/source_catalog.h"
#include "pipeline/memory_policy.h"
#include "pipeline/message_processor.h"
#include "platform/process_info.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace lumaris {

namespace {

// Built once on first call; shared by is_direct_source_type and get_source_name_from_data, so a
// type added here changes both.
const QSet<QString>& wolfx_direct_types() {
    static const QSet<QString> types = {
        QStringLiteral("wolfx_jma_eew"), QStringLiteral("wolfx_sc_eew"),
        QStringLiteral("wolfx_fj_eew"),  QStringLiteral("wolfx_cenc_eew"),
        QStringLiteral("wolfx_cq_eew"),  QStringLiteral("wolfx_cwa_eew"),
        QStringLiteral("wolfx_cenc"),    QStringLiteral("wolfx_jma_eqlist"),
    };
    return types;
}

// Reported under their own source type when they come as single frames.
bool is_direct_source_type(const QString& st) {
    // A type counts as direct if it is in the wolfx set, in either parse-flag collection, or in
    // this set of five. Unlike get_source_name_from_data, "ptwc" is not on this list.
    static const QSet<QString> others = {
        QStringLiteral("p2pquake"), QStringLiteral("p2pquake_tsunami"),
        QStringLiteral("p2pquake_eew"), QStringLiteral("emsc"), QStringLiteral("cenc-ir")};
    return wolfx_direct_types().contains(st) || EQSC_PARSE_FLAG().contains(st) ||
           OPENQUAKE_PARSE_FLAG().contains(st) || others.contains(st);
}

// Resolves the name through current_config(), not through the FrameContext's config, so it follows
// whatever config source is installed.
QString kovra_catalogue_name(const QString& sub_source) {
    const auto config = current_config();
    return config->get_source_name(catalog().kovra_ws_url(sub_source));
}

// The type is trimmed and lowercased, so " PING " gives "ping"; a missing or non-string type gives
// an empty string, which matches no branch.
QString type_of(const QJsonObject& o) {
    return o.value(QStringLiteral("type")).toString().trimmed().toLower();
}

// Only these exact lowercase words give a mark; the callers lowercase first, and any other word
// gives None.
LivenessMark mark_for(const QString& word) {
    if (word == QLatin1String("heartbeat")) {
        return LivenessMark::Heartbeat;
    }
    if (word == QLatin1String("ping")) {
        return LivenessMark::Ping;
    }
    if (word == QLatin1String("pong")) {
        return LivenessMark::Pong;
    }
    return LivenessMark::None;
}

// Accepts the number 555 or the string "555" after trimming; a string such as "555.0" does not
// match.
bool is_code_555(const QJsonObject& o) {
    const QJsonValue code = o.value(QStringLiteral("code"));
    if (code.isDouble()) {
        return code.toDouble() == 555.0;
    }
    return code.isString() && code.toString().trimmed() == QLatin1String("555");
}

// Holds references to the context and the outcome, so it must not outlive either; process_frame
// creates it as a local for one frame.
class Dispatcher {
public:
    Dispatcher(const FrameContext& ctx, FrameOutcome& out) : ctx_(ctx), out_(out) {}

    void dispatch(const EventRecord& record, const QString& actual_source) {
        dispatch_record(record, actual_source, ctx_, out_);
    }

    // `limit`: bulk frames (snapshots, lists, batches) take the performance mode's limit; a
    // single increment never does, so it shows in every mode.
    void snapshot(const QList<EventRecord>& all, bool suppress_tts, bool limit = true) {
        // Each non-empty record yields a status-only copy delivery first, in input order. Only
        // records not already marked status-only go on to be limited and shown, so a stale update
        // still appears once as a status copy.
        QList<EventRecord> records;
        for (const EventRecord& r : all) {
            if (r.empty()) {
                continue;
            }
            EventRecord copy = r;
            copy.set(QStringLiteral("_parse_status_only"), true);
            out_.deliveries.push_back({get_source_name_from_data(r, ctx_.source_name), copy});
            // An adapter marks a record it parsed but must not show (a stale update).
            if (!r.parse_status_only()) {
                records << r;
            }
        }
        QList<EventRecord> shown = records;
        // The limiter runs only for bulk calls with something to show, and an empty mode counts as
        // "standard". If the limiter throws, the full list is shown, so a limiter failure never
        // loses records.
        if (limit && !records.isEmpty()) {
            const QString mode = ctx_.config->gui_config.performance_mode.isEmpty()
                                     ? QStringLiteral("standard")
                                     : ctx_.config->gui_config.performance_mode;
            try {
                shown = limit_bulk_parsed_messages(records, mode);
                if (shown.size() < records.size()) {
                    get_logger().info(QStringLiteral("批量快照已按性能模式限流: %1 -> %2 (mode=%3)")
                                          .arg(records.size())
                                          .arg(shown.size())
                                          .arg(mode));
                }
            } catch (const std::exception& e) {
                get_logger().debug(QStringLiteral("批量限流失败，使用原始列表: %1")
                                       .arg(QString::fromUtf8(e.what())));
                shown = records;
            }
        }
        // r is taken by value, so the _suppress_tts flag changes only this copy and not the
        // caller's list; the source name is looked up again for each record.
        for (EventRecord r : shown) {
            if (suppress_tts) {
                r.set(QStringLiteral("_suppress_tts"), true);
            }
            dispatch(r, get_source_name_from_data(r, ctx_.source_name));
        }
    }

private:
    const FrameContext& ctx_;
    FrameOutcome& out_;
};

}  // namespace

// Checks run in order: direct types and "ptwc" return the source type itself. A whews, talvo or
// openquake flag with a non-empty type also returns the type, and any other non-empty type goes
// through the catalogue. With no type, the raw "source" and then "_update_source" fields are
// tried, then the organization table. Example: an empty type with raw source "cenc" returns
// kovra_catalogue_name("cenc").
QString get_source_name_from_data(const EventRecord& record, const QString& default_source) {
    try {
        const QString st = record.source_type();
        if (wolfx_direct_types().contains(st) || EQSC_PARSE_FLAG().contains(st) ||
            OPENQUAKE_PARSE_FLAG().contains(st) || st == QLatin1String("ptwc") ||
            st == QLatin1String("emsc") || st == QLatin1String("cenc-ir")) {
            return st;
        }
        if (!st.isEmpty() &&
            (record.flag(QStringLiteral("whews")) || record.flag(QStringLiteral("talvo")) ||
             record.flag(QStringLiteral("openquake")))) {
            return st;
        }
        if (!st.isEmpty()) {
            return kovra_catalogue_name(st);
        }
        const QJsonObject raw = record.raw_object();
        for (const char* key : {"source", "_update_source"}) {
            const QString v = raw.value(QLatin1String(key)).toString();
            if (!v.isEmpty()) {
                return kovra_catalogue_name(v);
            }
        }
        // Maps organization display names to sub-source keys, which are then resolved to catalogue
        // names; an organization not listed falls through to default_source.
        static const QHash<QString, QString> by_organization = {
            {QStringLiteral("中国地震台网中心自动测定/正式测定"), QStringLiteral("cenc")},
            {QStringLiteral("中国地震预警网"), QStringLiteral("cea")},
            {QStringLiteral("中国地震预警网-省级预警"), QStringLiteral("cea-pr")},
            {QStringLiteral("宁夏地震局"), QStringLiteral("ningxia")},
            {QStringLiteral("广西地震局"), QStringLiteral("guangxi")},
            {QStringLiteral("山西地震局"), QStringLiteral("shanxi")},
            {QStringLiteral("北京地震局"), QStringLiteral("beijing")},
            {QStringLiteral("云南地震局"), QStringLiteral("yunnan")},
            {QStringLiteral("福建地震局"), QStringLiteral("fujian")},
            {QStringLiteral("四川地震局"), QStringLiteral("sichuan")},
            {QStringLiteral("陕西地震局"), QStringLiteral("shaanxi")},
            {QStringLiteral("湖北地震局"), QStringLiteral("hubei")},
            {QStringLiteral("台湾中央气象署"), QStringLiteral("cwa")},
            {QStringLiteral("台湾中央气象署地震预警"), QStringLiteral("cwa-eew")},
            {QStringLiteral("日本气象厅"), QStringLiteral("jma")},
            {QStringLiteral("香港天文台"), QStringLiteral("hko")},
            {QStringLiteral("美国地质调查局"), QStringLiteral("usgs")},
            {QStringLiteral("美国ShakeAlert地震预警"), QStringLiteral("sa")},
            {QStringLiteral("欧洲地中海地震中心"), QStringLiteral("emsc")},
            {QStringLiteral("法国中央地震研究所"), QStringLiteral("bcsf")},
            {QStringLiteral("德国地学研究中心"), QStringLiteral("gfz")},
            {QStringLiteral("巴西圣保罗大学"), QStringLiteral("usp")},
            {QStringLiteral("韩国气象厅"), QStringLiteral("kma")},
            {QStringLiteral("韩国气象厅地震预警"), QStringLiteral("kma-eew")},
            {QStringLiteral("FSSN"), QStringLiteral("fssn")},
            {QStringLiteral("气象预警"), QStringLiteral("weatheralarm")},
            {QStringLiteral("自然资源部海啸预警中心"), QStringLiteral("tsunami")},
        };
        const auto it = by_organization.constFind(record.organization());
        if (it != by_organization.constEnd()) {
            return kovra_catalogue_name(*it);
        }
        return default_source;
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("获取数据源名称失败: %1").arg(QString::fromUtf8(e.what())));
        return default_source;
    }
}

void dispatch_record(const EventRecord& record, const QString& actual_source,
                     const FrameContext& ctx, FrameOutcome& out) {
    // Only "warning" records are checked for expiry. A record with no remaining time computed goes
    // on to be shown; one at zero or below is delivered as a copy flagged _ws_expired and skips
    // the info log.
    if (record.type() == QLatin1String("warning")) {
        const std::optional<double> remaining =
            warning_shock_validity_remaining_seconds(record, ctx.config->message_config);
        if (remaining && *remaining <= 0) {
            get_logger().debug(
                QStringLiteral("[%1] 预警已过期，WebSocket 层丢弃展示: event_id=%2 place=%3")
                    .arg(actual_source, record.event_id(), record.place_name()));
            EventRecord copy = record;
            copy.set(QStringLiteral("_ws_expired"), true);
            out.deliveries.push_back({actual_source, copy});
            return;
        }
    }
    // "unknown" is used only in the log line when the record has no type field; the record itself
    // is delivered unchanged.
    const QString msg_type = record.contains(QStringLiteral("type"))
                                 ? record.text(QStringLiteral("type"))
                                 : QStringLiteral("unknown");
    get_logger().info(QStringLiteral("[%1] %2消息").arg(actual_source, msg_type));
    out.deliveries.push_back({actual_source, record});
}

namespace {

// An empty type or the literal "custom" falls back to the connection's source_name; any other type
// is used as the name as it stands.
QString custom_list_source_name(const EventRecord& record, const FrameContext& ctx) {
    const QString st = record.source_type();
    return st.isEmpty() || st == QLatin1String("custom") ? ctx.source_name : st;
}

// Both conditions must hold: the URL is a custom data source in the context's config, and the
// adapter offers parse_all.
bool uses_custom_lists(const BaseAdapter& adapter, const FrameContext& ctx) {
    return is_custom_data_source_url(ctx.url, *ctx.config) && adapter.has_parse_all();
}

}  // namespace

// Picks the same naming rule process_frame uses for this adapter and context, so callers outside
// the dispatch name records consistently.
QString record_source_name(const EventRecord& record, const BaseAdapter& adapter,
                           const FrameContext& ctx) {
    return uses_custom_lists(adapter, ctx) ? custom_list_source_name(record, ctx)
                                           : single_record_source_name(record, ctx);
}

// Direct types win first, then flagged whews or talvo records with a type go through the full
// lookup. Openquake records keep their type. Only update frames try the full lookup for the rest;
// everything else takes the connection's name.
QString single_record_source_name(const EventRecord& record, const FrameContext& ctx,
                                  bool update_frame) {
    const QString st = record.source_type();
    if (is_direct_source_type(st)) {
        return st;
    }
    if ((record.flag(QStringLiteral("whews")) || record.flag(QStringLiteral("talvo"))) &&
        !st.isEmpty()) {
        return get_source_name_from_data(record, ctx.source_name);
    }
    if (record.flag(QStringLiteral("openquake"))) {
        return st;
    }
    // process_frame passes true only when the frame's type field is "update".
    if (update_frame) {
        return get_source_name_from_data(record, ctx.source_name);
    }
    return ctx.source_name;
}

// Every path returns out, possibly empty. An exception is logged with a stack trace and whatever
// was added to out before the throw is still returned.
FrameOutcome process_frame(const QByteArray& frame, BaseAdapter& adapter, const FrameContext& ctx) {
    FrameOutcome out;
    try {
        // 2. plain-text liveness frames
        const QByteArray trimmed = frame.trimmed();
        // Nine bytes fits the longest word, "heartbeat". Checking before JSON decoding keeps bare
        // words from being logged as JSON failures.
        if (trimmed.size() <= 9) {
            const QByteArray word = trimmed.toLower();
            const LivenessMark mark = mark_for(QString::fromLatin1(word));
            if (mark != LivenessMark::None) {
                out.mark = mark;
                get_logger().debug(QStringLiteral("[%1] 收到心跳/探测帧: %2")
                                       .arg(ctx.source_name, QString::fromLatin1(word)));
                return out;
            }
        }
        // 3. JSON, repaired when needed
        const std::optional<QJsonValue> decoded = decode_frame_json(frame);
        if (!decoded) {
            get_logger().warning(
                QStringLiteral("[%1] JSON解析失败，跳过消息").arg(ctx.source_name));
            return out;
        }
        const QJsonValue value = *decoded;
        // 4. liveness and control objects
        if (value.isObject()) {
            const QJsonObject o = value.toObject();
            const QString type = type_of(o);
            const LivenessMark mark = mark_for(type);
            if (mark != LivenessMark::None) {
                out.mark = mark;
                return out;
            }
            // On whews URLs these four types go to whews_control, except a hello on a non-CEA
            // endpoint whose data.needAuth is not true. Because "error" returns here, the Kovra
            // error branch below is reached only on other URLs.
            if (is_whews_url(ctx.url) &&
                (type == QLatin1String("hello") || type == QLatin1String("auth_ok") ||
                 type == QLatin1String("auth_fail") || type == QLatin1String("error"))) {
                const bool ignored_hello = type == QLatin1String("hello") &&
                                           !is_whews_cea_endpoint(ctx.url) &&
                                           !o.value(QStringLiteral("data"))
                                                .toObject()
                                                .value(QStringLiteral("needAuth"))
                                                .toBool();
                if (!ignored_hello) {
                    out.whews_control = o;
                }
                return out;
            }
            // A code of 555 anywhere in an object frame is treated as a heartbeat, before any
            // authentication handling.
            if (is_code_555(o)) {
                out.mark = LivenessMark::Heartbeat;
                return out;
            }
            // An empty message is replaced by a default text; success always clears the awaiting
            // state.
            if (type == QLatin1String("auth_success")) {
                const QString msg = o.value(QStringLiteral("message")).toString().trimmed();
                out.kovra_auth = KovraAuthUpdate{
                    QStringLiteral("ok"),
                    msg.isEmpty() ? QStringLiteral("鉴权成功，已接入数据流。") : msg};
                out.clear_kovra_awaiting = true;
                get_logger().info(QStringLiteral("[%1] Kovra 鉴权成功: %2")
                                      .arg(ctx.source_name, out.kovra_auth->message));
                return out;
            }
            if (type == QLatin1String("error")) {
                QString msg = o.value(QStringLiteral("message")).toString().trimmed();
                if (msg.isEmpty()) {
                    msg = QStringLiteral("鉴权失败");
                }
                // An error counts as an authentication failure while authentication is awaited, or
                // when its message mentions authentication, key or appid. Either way the awaiting
                // state is cleared.
                const bool auth = ctx.kovra_awaiting || msg.contains(QStringLiteral("鉴权")) ||
                                  msg.contains(QLatin1String("auth"), Qt::CaseInsensitive) ||
                                  msg.contains(QLatin1String("key"), Qt::CaseInsensitive) ||
                                  msg.contains(QLatin1String("appid"), Qt::CaseInsensitive);
                if (auth) {
                    out.kovra_auth = KovraAuthUpdate{QStringLiteral("failed"), msg};
                    get_logger().warning(
                        QStringLiteral("[%1] Kovra 鉴权失败: %2").arg(ctx.source_name, msg));
                } else {
                    get_logger().warning(
                        QStringLiteral("[%1] Kovra 错误: %2").arg(ctx.source_name, msg));
                }
                out.clear_kovra_awaiting = true;
                return out;
            }
            // While authentication is pending, an initial_all is dropped, not queued: out comes
            // back with nothing in it.
            if (ctx.kovra_awaiting && type == QLatin1String("initial_all")) {
                get_logger().debug(
                    QStringLiteral("[%1] 等待 Kovra 鉴权完成，暂缓处理鉴权前的 initial_all")
                        .arg(ctx.source_name));
                return out;
            }
        }
        // 5. switched-off source
        if (!is_ws_url_enabled(*ctx.config, ctx.url)) {
            get_logger().debug(QStringLiteral("[%1] 数据源已关闭，忽略消息").arg(ctx.source_name));
            return out;
        }
        // 6. route by the connection's tag
        Dispatcher d(ctx, out);
        // An adapter with no tag is routed as "unknown", which matches none of the tag-specific
        // branches below.
        const QString route = adapter._manager_source_type.isEmpty() ? QStringLiteral("unknown")
                                                                     : adapter._manager_source_type;
        const QString frame_type = value.isObject() ? type_of(value.toObject()) : QString();
        // Only an "all" connection receiving an initial_all object is parsed as a full snapshot;
        // text-to-speech is suppressed and the bulk limit applies.
        if (route == QLatin1String("all") && value.isObject() &&
            frame_type == QLatin1String("initial_all")) {
            get_logger().info(QStringLiteral("[%1] 收到initial_all类型消息，开始处理所有数据源")
                                  .arg(ctx.source_name));
            const QList<EventRecord> records = adapter.parse_all_sources(value);
            get_logger().info(QStringLiteral("[%1] initial_all解析完成，共%2条有效数据")
                                  .arg(ctx.source_name)
                                  .arg(records.size()));
            d.snapshot(records, true);
            return out;
        }
        // A whews connection's array frame is treated as a bulk snapshot with speech suppressed,
        // whatever its element types.
        if (route.startsWith(QLatin1String("whews")) && value.isArray()) {
            get_logger().info(QStringLiteral("[%1] 收到 WeJet 首连数组，共%2帧")
                                  .arg(ctx.source_name)
                                  .arg(value.toArray().size()));
            d.snapshot(adapter.parse_all_sources(value), true);
            return out;
        }
        // Snapshots typed "all", arrays and list replies whose type ends in "_response" (such as
        // "cenclist_response") are bulk and limited. Any other frame is parsed singly with the
        // limit off; speech is never suppressed on this route.
        if (route == QLatin1String("talvo_all")) {
            QList<EventRecord> records;
            bool bulk = true;
            if (value.isObject() && frame_type == QLatin1String("all")) {
                get_logger().info(
                    QStringLiteral("[%1] 收到 Talvo Project 聚合快照").arg(ctx.source_name));
                records = adapter.parse_all_sources(value);
            } else if (value.isArray()) {
                get_logger().info(QStringLiteral("[%1] 收到 Talvo Project 批量帧，共%2条")
                                      .arg(ctx.source_name)
                                      .arg(value.toArray().size()));
                records = adapter.parse_all_sources(value);
            } else if (value.isObject() && frame_type.endsWith(QLatin1String("_response"))) {
                records = adapter.parse_all_sources(value);
            } else {
                bulk = false;
                if (const std::optional<EventRecord> r = adapter.parse(value)) {
                    records << *r;
                }
            }
            d.snapshot(records, false, bulk);
            return out;
        }
        // Custom lists dispatch each record directly: no status copies and no bulk limit, unlike
        // snapshot.
        if (uses_custom_lists(adapter, ctx)) {
            const QList<EventRecord> records = adapter.parse_all(value);
            if (records.isEmpty()) {
                get_logger().debug(QStringLiteral("[%1] 数据无效或被过滤").arg(ctx.source_name));
                return out;
            }
            for (const EventRecord& r : records) {
                d.dispatch(r, custom_list_source_name(r, ctx));
            }
            return out;
        }
        // Every other connection parses one record; update frames may take a name from the
        // record's own data.
        const std::optional<EventRecord> record = adapter.parse(value);
        if (!record) {
            get_logger().debug(QStringLiteral("[%1] 数据无效或被过滤").arg(ctx.source_name));
            return out;
        }
        const QString actual =
            single_record_source_name(*record, ctx, frame_type == QLatin1String("update"));
        d.dispatch(*record, actual);
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("[%1] 处理消息时出错: %2\n%3")
                               .arg(ctx.source_name, QString::fromUtf8(e.what()),
                                    platform::current_stack_trace()));
    }
    return out;
}

}  // namespace lumaris
