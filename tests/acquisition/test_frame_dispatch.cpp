/*
 * Checks that process_frame takes a raw websocket frame and returns an outcome: a liveness mark,
 * deliveries, control results for authentication, plus log lines. Each case builds a config, and
 * context() installs that config as the current config before frames go to an EchoAdapter, whose
 * call counter shows whether a frame ever reached parse. The remaining cases cover the standalone
 * helpers: JSON repair, source naming, reconnect waits and source kinds.
 */
#include "acquisition/frame_dispatch.h"
#include "acquisition/websocket_manager.h"
#include "config/current_config.h"
#include "pipeline/time_zones.h"
#include "support/log_capture.h"

#include <QJsonDocument>
#include <QtTest>

using namespace lumaris;

namespace {

// Turns every object frame into one record, as a provider adapter would.
class EchoAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;
    // Counted only in parse; parse_all_sources leaves it untouched, so a count of 0 means parse
    // was never called.
    int calls = 0;
    std::optional<EventRecord> parse(const QJsonValue& raw) override {
        ++calls;
        // Non-objects and objects with skip set to true yield no record: the JSON was valid, but
        // the adapter declines it.
        if (!raw.isObject() || raw.toObject().value(QStringLiteral("skip")).toBool()) {
            return std::nullopt;
        }
        return EventRecord(raw.toObject());
    }
    bool has_parse_all_sources() const override { return true; }
    // Accepts a bare array or an object's data array and keeps only the object items; for example,
    // [1,{}] gives one record.
    QList<EventRecord> parse_all_sources(const QJsonValue& raw) override {
        QList<EventRecord> out;
        const QJsonArray items =
            raw.isArray() ? raw.toArray() : raw.toObject().value(QStringLiteral("data")).toArray();
        for (const QJsonValue& v : items) {
            if (v.isObject()) {
                out << EventRecord(v.toObject());
            }
        }
        return out;
    }
};

// Default source table in medium performance mode, the baseline that each case adjusts.
std::shared_ptr<ConfigData> base_config() {
    auto c = std::make_shared<ConfigData>();
    c->apply_default_source_table();
    c->gui_config.performance_mode = QStringLiteral("medium");
    return c;
}

// Besides filling the context, installs the config as the current config; source_names calls it
// only for that side effect.
FrameContext context(const std::shared_ptr<ConfigData>& config,
                     const QString& url = QStringLiteral("wss://feed.example/x")) {
    FrameContext ctx;
    ctx.url = url;
    ctx.source_name = QStringLiteral("feed");
    ctx.config = config;
    // The lambda holds the same object, not a copy, so later edits to config also show through the
    // current config.
    std::shared_ptr<const ConfigData> snapshot = config;
    set_current_config_source([snapshot] { return snapshot; });
    return ctx;
}

}  // namespace

class TestFrameDispatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void json_repair();
    void liveness_frames_data();
    void liveness_frames();
    void bad_frames_never_reach_the_adapter_data();
    void bad_frames_never_reach_the_adapter();
    void source_names_data();
    void source_names();
    void expired_warning_becomes_a_status_copy();
    void snapshot_reports_all_and_shows_the_limited_prefix();
    void kovra_control_objects();
    void switched_off_source_is_ignored();
    void waits_and_statuses_data();
    void waits_and_statuses();
    void source_kinds();
};

void TestFrameDispatch::json_repair() {
    // A raw newline inside a string is removed and leading zeros are stripped, so 016 becomes 16
    // and 00 becomes 0, while a lone 0 stays as it is.
    const QString damaged =
        QStringLiteral("{\"place\":\"四川\n雅安\",\"updates\": 016,\"Updates\":00,\"n\":0}");
    const QString repaired = sanitize_json_text(damaged);
    QCOMPARE(repaired,
             QStringLiteral("{\"place\":\"四川雅安\",\"updates\": 16,\"Updates\":0,\"n\":0}"));
    // The damaged text decodes directly, with updates read as 16.
    const auto decoded = decode_frame_json(damaged.toUtf8());
    QVERIFY(decoded.has_value());
    QCOMPARE(decoded->toObject().value(QStringLiteral("updates")).toInt(), 16);
}

void TestFrameDispatch::liveness_frames_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("mark");
    // Surrounding spaces and the trailing newline are ignored when matching the text mark.
    QTest::newRow("text heartbeat") << QByteArray("  Heartbeat \n") << int(LivenessMark::Heartbeat);
    QTest::newRow("text pong") << QByteArray("pong") << int(LivenessMark::Pong);
    QTest::newRow("json PING") << QByteArray(R"({"type":"PING"})") << int(LivenessMark::Ping);
    // An object with code 555 counts as a heartbeat, not as data.
    QTest::newRow("p2pquake 555") << QByteArray(R"({"code":555,"time":"2026/01/01 00:00:00"})")
                                  << int(LivenessMark::Heartbeat);
}

void TestFrameDispatch::liveness_frames() {
    QFETCH(QByteArray, frame);
    QFETCH(int, mark);
    EchoAdapter adapter(QStringLiteral("feed"), QString());
    const FrameOutcome out = process_frame(frame, adapter, context(base_config()));
    QCOMPARE(int(out.mark), mark);
    // A liveness frame produces no deliveries and never calls parse.
    QVERIFY(out.deliveries.empty());
    QCOMPARE(adapter.calls, 0);
}

void TestFrameDispatch::bad_frames_never_reach_the_adapter_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("warned");
    // Each malformed row logs the JSON failure exactly once; the skipped row logs nothing, because
    // its JSON was valid.
    QTest::newRow("not json") << QByteArray("<html>502</html>") << true;
    QTest::newRow("truncated") << QByteArray(R"({"type":"warning","place":"x)") << true;
    // 100000 opening brackets also count as a JSON failure.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << true;
    QTest::newRow("binary garbage") << QByteArray("\xff\xfe\x00\x01", 4) << true;
    QTest::newRow("skipped by the adapter") << QByteArray(R"({"skip":true})") << false;
}

void TestFrameDispatch::bad_frames_never_reach_the_adapter() {
    QFETCH(QByteArray, frame);
    QFETCH(bool, warned);
    EchoAdapter adapter(QStringLiteral("feed"), QString());
    test::LogCapture log;
    const FrameOutcome out = process_frame(frame, adapter, context(base_config()));
    QVERIFY(out.deliveries.empty());
    QCOMPARE(log.count(QStringLiteral("[feed] JSON解析失败，跳过消息")), warned ? 1 : 0);
}

void TestFrameDispatch::source_names_data() {
    // Each row carries a single naming field: source_type is used as it stands except tsunami,
    // which maps to a display name; raw_data.source comes next, then a known organisation;
    // otherwise the fallback passed in is returned.
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("name");
    QTest::newRow("wolfx direct") << QByteArray(R"({"source_type":"wolfx_jma_eew"})")
                                  << "wolfx_jma_eew";
    QTest::newRow("eqsc direct") << QByteArray(R"({"source_type":"eqsc_usgs"})") << "eqsc_usgs";
    QTest::newRow("whews cea") << QByteArray(R"({"source_type":"cea","whews":true})") << "cea";
    QTest::newRow("kovra cea") << QByteArray(R"({"source_type":"cea"})") << "cea";
    QTest::newRow("kovra tsunami") << QByteArray(R"({"source_type":"tsunami"})") << "海啸信息";
    QTest::newRow("raw source") << QByteArray(R"({"raw_data":{"source":"cwa-eew"}})") << "cwa-eew";
    QTest::newRow("organisation") << QByteArray(R"({"organization":"美国地质调查局"})") << "usgs";
    QTest::newRow("nothing known") << QByteArray(R"({"organization":"谁"})") << "feed";
}

void TestFrameDispatch::source_names() {
    QFETCH(QByteArray, record);
    QFETCH(QString, name);
    // Called only to install a current config.
    context(base_config());
    QCOMPARE(get_source_name_from_data(EventRecord(QJsonDocument::fromJson(record).object()),
                                       QStringLiteral("feed")),
             name);
}

void TestFrameDispatch::expired_warning_becomes_a_status_copy() {
    auto config = base_config();
    const FrameContext ctx = context(config);
    EchoAdapter adapter(QStringLiteral("feed"), QString());
    adapter._manager_source_type = QStringLiteral("wolfx_all_eew");
    QJsonObject old_warning{{QStringLiteral("type"), QStringLiteral("warning")},
                            {QStringLiteral("source_type"), QStringLiteral("wolfx_jma_eew")},
                            {QStringLiteral("shock_time"), QStringLiteral("2020-01-01 00:00:00")}};
    // A years-old shock time gives one delivery, named by the record's own source_type and marked
    // ws_expired; a current time clears the mark.
    FrameOutcome out = process_frame(QJsonDocument(old_warning).toJson(), adapter, ctx);
    QCOMPARE(out.deliveries.size(), std::size_t(1));
    QCOMPARE(out.deliveries[0].source_name, QStringLiteral("wolfx_jma_eew"));
    QVERIFY(out.deliveries[0].record.ws_expired());
    old_warning.insert(QStringLiteral("shock_time"), now_display_str());
    out = process_frame(QJsonDocument(old_warning).toJson(), adapter, ctx);
    QVERIFY(!out.deliveries.at(0).record.ws_expired());
    old_warning.insert(QStringLiteral("shock_time"), QStringLiteral("不知道什么时候"));
    out = process_frame(QJsonDocument(old_warning).toJson(), adapter,
                        ctx);  // unknown age: still valid
    QVERIFY(!out.deliveries.at(0).record.ws_expired());
}

void TestFrameDispatch::snapshot_reports_all_and_shows_the_limited_prefix() {
    auto config = base_config();
    config->gui_config.performance_mode = QStringLiteral("low");
    // Uses a catalog URL for the feed, so the frame is handled as a snapshot from that source.
    const FrameContext ctx = context(config, catalog().WHEWS_WS_URLS.first());
    EchoAdapter adapter(QStringLiteral("whews_all"), QString());
    adapter._manager_source_type = QStringLiteral("whews_all");
    QJsonArray replay;
    for (int i = 0; i < 40; ++i) {
        replay.append(QJsonObject{{QStringLiteral("source_type"), QStringLiteral("src%1").arg(i)},
                                  {QStringLiteral("whews"), true}});
    }
    test::LogCapture log;
    // In low mode, all 40 items come back as status-only copies, and the log reports 40 -> 0
    // shown.
    FrameOutcome out = process_frame(QJsonDocument(replay).toJson(), adapter, ctx);
    QCOMPARE(out.deliveries.size(), std::size_t(40));  // status copies only in low mode
    for (const Delivery& d : out.deliveries) {
        QVERIFY(d.record.parse_status_only());
    }
    QVERIFY(log.contains(QStringLiteral("批量快照已按性能模式限流: 40 -> 0 (mode=low)")));
    config->gui_config.performance_mode = QStringLiteral("high");
    out = process_frame(QJsonDocument(replay).toJson(), adapter, context(config, ctx.url));
    // In high mode the 40 status copies are followed by 28 full ones, src0 to src27; the last of
    // these has TTS suppressed.
    QCOMPARE(out.deliveries.size(), std::size_t(40 + 28));
    QVERIFY(out.deliveries.back().record.suppress_tts());
    QCOMPARE(out.deliveries.back().source_name, QStringLiteral("src27"));
}

void TestFrameDispatch::kovra_control_objects() {
    const FrameContext base = context(base_config());
    EchoAdapter adapter(QStringLiteral("kovra"), QString());
    adapter._manager_source_type = QStringLiteral("all");
    FrameContext awaiting = base;
    awaiting.kovra_awaiting = true;
    test::LogCapture log;
    // An error with a blank message becomes an authentication failure carrying the default
    // message.
    FrameOutcome out = process_frame(R"({"type":"error","message":"  "})", adapter, base);
    QCOMPARE(out.kovra_auth->state, QStringLiteral("failed"));
    QCOMPARE(out.kovra_auth->message, QStringLiteral("鉴权失败"));
    // An error with a non-blank message is only logged; it produces no authentication result.
    out = process_frame(R"({"type":"error","message":"busy"})", adapter, base);
    QVERIFY(!out.kovra_auth.has_value());
    QVERIFY(log.contains(QStringLiteral("[feed] Kovra 错误: busy")));
    // While authentication is awaited, initial_all data is dropped.
    out = process_frame(R"({"type":"initial_all","data":[{"source_type":"cea"}]})", adapter,
                        awaiting);
    QVERIFY(out.deliveries.empty());
    // auth_success reports ok and tells the caller to clear the awaiting flag; none of these
    // control objects reached parse.
    out = process_frame(R"({"type":"auth_success"})", adapter, awaiting);
    QCOMPARE(out.kovra_auth->state, QStringLiteral("ok"));
    QVERIFY(out.clear_kovra_awaiting);
    QCOMPARE(adapter.calls, 0);
}

void TestFrameDispatch::switched_off_source_is_ignored() {
    auto config = base_config();
    // Switching off the context's URL makes process_frame ignore the frame before parse is called.
    config->enabled_sources.set(QStringLiteral("wss://feed.example/x"), false);
    EchoAdapter adapter(QStringLiteral("feed"), QString());
    const FrameOutcome out = process_frame(R"({"type":"report"})", adapter, context(config));
    QVERIFY(out.deliveries.empty());
    QCOMPARE(adapter.calls, 0);
}

void TestFrameDispatch::waits_and_statuses_data() {
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QString>("error");
    QTest::addColumn<double>("wait");
    // The plain rows fit two seconds per attempt with a 30 s cap: attempt 1 gives 2 s, 2 gives 4
    // s, 7 gives 14 s and 40 gives 30 s.
    QTest::newRow("first failure") << 1 << QString() << 2.0;
    QTest::newRow("seventh") << 7 << QString() << 14.0;
    QTest::newRow("capped") << 40 << QString() << 30.0;
    // 429 gives 150 s on the third attempt and is capped at 300 s; 503 starts at 45 s; 521 is
    // capped at 120 s; 404 follows the plain curve.
    QTest::newRow("429 third") << 3
                               << QStringLiteral(
                                      "QWebSocketPrivate::processHandshake: Unhandled http status "
                                      "code: 429 (Too Many Requests).")
                               << 150.0;
    QTest::newRow("429 capped") << 20
                                << QStringLiteral("server rejected WebSocket connection: HTTP 429")
                                << 300.0;
    QTest::newRow("503 first") << 1
                               << QStringLiteral(
                                      "Unhandled http status code: 503 (Service Unavailable).")
                               << 45.0;
    QTest::newRow("521 capped") << 9 << QStringLiteral("HTTP 521") << 120.0;
    QTest::newRow("404 normal") << 2
                                << QStringLiteral("Unhandled http status code: 404 (Not Found).")
                                << 4.0;
}

void TestFrameDispatch::waits_and_statuses() {
    QFETCH(int, attempt);
    QFETCH(QString, error);
    QFETCH(double, wait);
    // An empty error passes no status; otherwise http_status_of reads the code from either wording
    // of the error.
    QCOMPARE(
        reconnect_wait_seconds(attempt, error.isEmpty() ? std::nullopt : http_status_of(error)),
        wait);
}

void TestFrameDispatch::source_kinds() {
    const SourceCatalog& c = catalog();
    // Kinds carry their own time-outs: 45 and 120 s for two catalog URLs and 0 for an unknown URL;
    // a trailing slash still matches its kind.
    QCOMPARE(classify_source_kind(c.KOVRA_ALL_URL).timeout_seconds, 45);
    QCOMPARE(classify_source_kind(c.WHEWS_WS_URLS.first()).probe, QStringLiteral("json"));
    QCOMPARE(classify_source_kind(c.WOLFX_CWA_EEW_URL + QStringLiteral("/")).name,
             QStringLiteral("wolfx"));
    QCOMPARE(classify_source_kind(c.P2PQUAKE_WSS_URL).timeout_seconds, 120);
    QCOMPARE(classify_source_kind(QStringLiteral("wss://mine.example/feed")).timeout_seconds, 0);
}

// The tests need an event loop but no widgets.
QTEST_GUILESS_MAIN(TestFrameDispatch)
#include "test_frame_dispatch.moc"
