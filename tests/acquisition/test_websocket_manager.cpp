// The connection manager on its own thread against the feed simulator on loopback: the
// staged start with the P2PQuake history, the Wolfx queries and release, reconnection after
// faults, refused handshakes, closes with frames still pending, floods, bad frames, unset
// hosts and reloads.
#include "acquisition/websocket_manager.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "record/event_record.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <thread>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Counts the simulator's log lines that start with the prefix, from index `from` on. The cast to
// int lets QCOMPARE match it against plain int literals such as 1 or 2 without a type mismatch.
int count_prefix(const FeedSim& sim, qsizetype from, const QString& prefix) {
    return static_cast<int>(sim.lines_with_prefix(from, prefix).size());
}

// Scans the whole simulator log from the start and returns the index of the first line with the
// prefix, or -1 if none matches. Order checks such as history < connected pass when only the left
// event is missing, so callers that need an event to exist also test it for >= 0.
qsizetype index_of(const FeedSim& sim, const QString& prefix) {
    for (qsizetype i = 0; i < sim.lines().size(); ++i) {
        if (sim.lines().at(i).startsWith(prefix)) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// Qt Test runs init() before and cleanup() after every slot, and once per row for slots that have
// a _data companion. So each test, and each data row, gets its own simulator and sink, while the
// home directory and the endpoints file last for the whole run.
class TestWebSocketManager : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void p2pquake_history_comes_before_the_live_feed();
    void wolfx_queries_then_taiwan_connects();
    void taiwan_connects_when_the_release_never_comes();
    void reconnects_after_faults_data();
    void reconnects_after_faults();
    void bad_frames_leave_the_connection_up_data();
    void bad_frames_leave_the_connection_up();
    void unset_hosts_are_never_dialled();
    void reload_follows_the_settings();
    void start_up_runs_the_groups_in_order();
    void scenario_records_arrive_once_in_order();
    void refused_handshakes_wait_by_status_data();
    void refused_handshakes_wait_by_status();
    void frames_before_a_close_are_all_delivered_data();
    void frames_before_a_close_are_all_delivered();
    void a_close_that_never_completes_is_cut_after_close_timeout();
    void heartbeat_time_out_sends_a_probe();
    void send_queue_takes_texts_from_other_threads();
    void a_flood_of_frames_stays_bounded();
    void retries_are_summarised_not_logged_one_by_one();

private:
    // Enables exactly the given source keys, applies the optional tweak to the config before it is
    // installed, and starts a runner that delivers into the current sink. short_pings defaults to
    // the test's shorter ping settings; pass false to keep the program's own.
    void start(const QStringList& keys, bool short_pings = true,
               const std::function<void(ConfigData&)>& tweak = {});
    // Each new simulator listens on the ports chosen in initTestCase, so the endpoints file
    // written there stays valid after a simulator is replaced. Extra arguments are appended to the
    // port arguments.
    std::unique_ptr<FeedSim> fresh_sim(const QStringList& extra = {});

    // Created in initTestCase and released in cleanupTestCase, so one test home covers every test.
    std::unique_ptr<test::TestHome> home_;
    // Replaced before each test, and inside the retry test to take the service away and bring it
    // back.
    std::unique_ptr<FeedSim> sim_;
    SimPorts ports_;
    // The deployment reads its endpoints file from this directory, so the directory must live as
    // long as the fixture.
    QTemporaryDir endpoints_dir_;
    // Points into sink_owner_. The runner is handed the sink's callback, so the sink must outlive
    // the runner; cleanup() frees them in that order.
    Sink* sink_ = nullptr;
    std::unique_ptr<Sink> sink_owner_;
    std::unique_ptr<WebSocketRunner> runner_;
};

// Runs once before all tests: it fixes the simulator ports and writes the endpoints file. The
// checks confirm that the deployment really reads that file, that P2PQuake has a host and that
// Talvo has none, which unset_hosts_are_never_dialled depends on.
void TestWebSocketManager::initTestCase() {
    home_ = std::make_unique<test::TestHome>();
    ports_ = point_deployment_at_simulator(endpoints_dir_);
    QVERIFY(ports_.p2pquake > 0 && ports_.wolfx > 0);
    QCOMPARE(deployment().source_file, endpoints_dir_.filePath(QStringLiteral("endpoints.json")));
    QVERIFY(is_endpoint_configured(catalog().P2PQUAKE_WSS_URL));
    QVERIFY(!is_endpoint_configured(catalog().TALVO_PROJECT_ALL_URL));
}

// Frees the test home only after every test and its cleanup have run.
void TestWebSocketManager::cleanupTestCase() {
    home_.reset();
}

std::unique_ptr<FeedSim> TestWebSocketManager::fresh_sim(const QStringList& extra) {
    return std::make_unique<FeedSim>(simulator_port_arguments(ports_) + extra);
}

// A fresh simulator gives each test a log that starts at index 0, so waits from 0 and index_of see
// only this test's events. Refusals or stalls left by an earlier row cannot carry over. A fresh
// sink makes sink_->size() start at 0.
void TestWebSocketManager::init() {
    sim_ = fresh_sim();
    QVERIFY(sim_->ready());
    sink_owner_ = std::make_unique<Sink>();
    sink_ = sink_owner_.get();
}

// The runner is stopped first so that no retry dials the departing simulator and no callback
// reaches a freed sink. A test that already reset runner_ itself skips this step. stop() must
// succeed, or the test fails.
void TestWebSocketManager::cleanup() {
    if (runner_) {
        QVERIFY(runner_->stop());
        runner_.reset();
    }
    sim_.reset();
    sink_owner_.reset();
}

void TestWebSocketManager::start(const QStringList& keys, bool short_pings,
                                 const std::function<void(ConfigData&)>& tweak) {
    // The tweak works on the config before use_config installs it, so the runner reads the changed
    // values from its first connection on.
    std::shared_ptr<ConfigData> config = config_with(keys, short_pings);
    if (tweak) {
        tweak(*config);
    }
    use_config(config);
    WebSocketManagerOptions options;
    // Scales the manager's waits and time-outs so that a back-off of tens of seconds fits in a
    // test run. refused_handshakes_wait_by_status checks that factor.
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink_->callback(), options);
    runner_->start();
}

// Frames stored for p2pquake:/v2/ws before start are what the history request returns. Here that
// is one EEW frame (serial 3) and one 552 tsunami fixture, so two history records are expected,
// both silent.
void TestWebSocketManager::p2pquake_history_comes_before_the_live_feed() {
    const SourceCatalog& c = catalog();
    QVERIFY(sim_->command(QStringLiteral("store p2pquake:/v2/ws ") + eew_frame(3))
                .startsWith(QLatin1String("ok")));
    QVERIFY(sim_->command(QStringLiteral("store p2pquake:/v2/ws ") +
                          test::compact_fixture(QStringLiteral("p2pquake/552_noto.json")))
                .startsWith(QLatin1String("ok")));
    // Captures before start() so that the start-up summary of the history push is included.
    test::LogCapture log;
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});

    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    QVERIFY(wait_until([&] { return sink_->size() >= 2; }));
    // The history was fetched before the live connection was made, once.
    const qsizetype http = index_of(*sim_, QStringLiteral("event http p2pquake:/v2/history 200"));
    QVERIFY(http >= 0);
    QVERIFY(http < index_of(*sim_, QStringLiteral("event connected p2pquake:/v2/ws")));
    // Exactly one history request, even though the live connection follows it.
    QCOMPARE(count_prefix(*sim_, 0, QStringLiteral("event http p2pquake:/v2/history")), 1);

    QSet<QString> sources;
    for (const Delivered& d : sink_->items()) {
        QVERIFY(d.record.suppress_tts());
        sources << d.source_name;
    }
    QCOMPARE(sources,
             (QSet<QString>{QStringLiteral("p2pquake_eew"), QStringLiteral("p2pquake_tsunami")}));
    // The summary counts match the two stored frames: no quake reports, one tsunami bulletin and
    // one EEW.
    QVERIFY(
        log.contains(QStringLiteral("[p2pquake] 启动前 HTTP 推送 0 条地震情报, 1 条海啸情报, 1 "
                                    "条緊急地震速报")));

    // Live bulletins carry sound and speech.
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew_frame(4))
                .contains(QLatin1String("clients=1")));
    // The live frame is the third record, after the two from the history.
    QVERIFY(wait_until([&] { return sink_->size() >= 3; }));
    const Delivered live = sink_->items().last();
    QVERIFY(!live.record.suppress_tts());
    QCOMPARE(live.record.type(), QStringLiteral("warning"));
    QCOMPARE(runner_->manager()->get_connection_status().value(c.P2PQUAKE_WSS_URL),
             QStringLiteral("connected"));
}

// With the Wolfx switches on, the aggregate sends its staged queries first; the Taiwanese
// connection must wait for the release that follows the last of them.
void TestWebSocketManager::wolfx_queries_then_taiwan_connects() {
    const SourceCatalog& c = catalog();
    test::LogCapture log;
    start({AUX_SOURCES_MASTER_KEY, WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL,
           c.WOLFX_CENC_EQLIST_URL});
    // Waiting for the Taiwanese query means the release and connection have already happened, so
    // every aggregate query is in the log.
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event received wolfx:/cwa_eew query_cwaeew")));

    QStringList queries;
    for (const QString& line :
         sim_->lines_with_prefix(0, QStringLiteral("event received wolfx:/all_eew "))) {
        // Field 3 when splitting on spaces: "event received wolfx:/all_eew query_sceew" gives
        // "query_sceew".
        queries << line.section(QLatin1Char(' '), 3);
    }
    // An exact list, so both the order and the absence of repeats are checked.
    QCOMPARE(queries,
             (QStringList{QStringLiteral("query_sceew"), QStringLiteral("query_jmaeew"),
                          QStringLiteral("query_fjeew"), QStringLiteral("query_cqeew"),
                          QStringLiteral("query_cenceew"), QStringLiteral("query_cenceqlist")}));
    // The Taiwanese connection opened only after the last aggregate query.
    QVERIFY(index_of(*sim_, QStringLiteral("event connected wolfx:/cwa_eew")) >
            index_of(*sim_, QStringLiteral("event received wolfx:/all_eew query_cenceqlist")));
    QVERIFY(log.contains(QStringLiteral("all_eew 首轮错峰查询已完成，已放行 cwa_eew 建连")));
    QVERIFY(log.contains(QStringLiteral("已放行，开始连接")));
    // The release must come from the answers, not from the wait for the business reply running
    // out.
    QVERIFY(!log.contains(QStringLiteral("在等待业务回包时超时")));

    // The query answers and later bulletins reach the callback.
    const int before = sink_->size();
    // The played scenario must produce at least one new record, and the last one must be typed as
    // JMA EEW.
    QVERIFY(
        sim_->command(QStringLiteral("play wolfx_jma_upgrade")).startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] { return sink_->size() > before; }));
    QCOMPARE(sink_->items().last().record.source_type(), QStringLiteral("wolfx_jma_eew"));
}

// With every aggregate handshake refused, no queries are answered and no release comes; the
// Taiwanese connection must still open once the wait for the release times out.
void TestWebSocketManager::taiwan_connects_when_the_release_never_comes() {
    const SourceCatalog& c = catalog();
    // "all" makes the refusal permanent, unlike the counted refusals in the other tests.
    QVERIFY(sim_->command(QStringLiteral("refuse wolfx:/all_eew 503 all"))
                .startsWith(QLatin1String("ok")));
    test::LogCapture log;
    start({AUX_SOURCES_MASTER_KEY, WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL});
    // 20 s of real time, which leaves room for the release time-out to expire first.
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected wolfx:/cwa_eew"), 20000));
    QVERIFY(log.contains(QStringLiteral("等待 all_eew 首轮错峰查询完成后再建立 WebSocket")));
    QVERIFY(log.contains(QStringLiteral("等待 all_eew 首轮错峰查询完成超时")));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event received wolfx:/cwa_eew query_cwaeew")));
    QCOMPARE(runner_->manager()->get_connection_status().value(c.WOLFX_CWA_EEW_URL),
             QStringLiteral("connected"));
}

// Each row takes a working connection down differently: a close code 1011 with a reason, a 1001
// going away, a drop during a frame, a stalled service that stops answering pings, and a frame of
// 34000000 bytes.
void TestWebSocketManager::reconnects_after_faults_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("close 1011") << QStringLiteral("close p2pquake:/v2/ws 1011 维护中");
    QTest::newRow("going away") << QStringLiteral("close p2pquake:/v2/ws 1001");
    QTest::newRow("dropped mid-frame") << QStringLiteral("drop p2pquake:/v2/ws");
    QTest::newRow("stalled: no pong") << QStringLiteral("stall p2pquake");
    QTest::newRow("frame over the limit") << QStringLiteral("oversized p2pquake:/v2/ws 34000000");
}

void TestWebSocketManager::reconnects_after_faults() {
    QFETCH(QString, fault);
    const SourceCatalog& c = catalog();
    // Two refused handshakes first: the manager backs off and keeps trying.
    QVERIFY(sim_->command(QStringLiteral("refuse p2pquake:/v2/ws 503 2"))
                .startsWith(QLatin1String("ok")));
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws"), 20000));
    QCOMPARE(count_prefix(*sim_, 0, QStringLiteral("event refused p2pquake:/v2/ws 503")), 2);

    // Later waits start from this mark, so the connection made before the fault cannot satisfy
    // them.
    const qsizetype mark = sim_->mark();
    QVERIFY(sim_->command(fault).startsWith(QLatin1String("ok")));
    // A stalled service answers nothing, so it is resumed only after the status has left
    // "connected"; resuming earlier could let the pong arrive and the fault would never take
    // effect.
    if (fault.startsWith(QLatin1String("stall"))) {
        // The pong deadline gives the connection up; the new handshake waits for the resume.
        QVERIFY(wait_until([&] {
            return runner_->manager()->get_connection_status().value(c.P2PQUAKE_WSS_URL) !=
                   QLatin1String("connected");
        }));
        QVERIFY(sim_->command(QStringLiteral("resume p2pquake")).startsWith(QLatin1String("ok")));
    }
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event connected p2pquake:/v2/ws"), 20000));

    // The new connection delivers.
    QVERIFY(wait_until([&] {
        return runner_->manager()->get_connection_status().value(c.P2PQUAKE_WSS_URL) ==
               QLatin1String("connected");
    }));
    const int before = sink_->size();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew_frame(1))
                .contains(QLatin1String("clients=1")));
    QVERIFY(wait_until([&] { return sink_->size() > before; }));
}

// Each row sends one kind of bad frame. repairable marks the rows where the manager recovers the
// bulletin from the bad frame.
void TestWebSocketManager::bad_frames_leave_the_connection_up_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("repairable");
    QTest::newRow("truncated") << QStringLiteral("malformed p2pquake:/v2/ws truncated") << false;
    QTest::newRow("proxy error page")
        << QStringLiteral("malformed p2pquake:/v2/ws notjson") << false;
    // The repair deletes the control characters and gets the bulletin back.
    QTest::newRow("control characters")
        << QStringLiteral("malformed p2pquake:/v2/ws control") << true;
    QTest::newRow("binary, not UTF-8")
        << QStringLiteral("malformed p2pquake:/v2/ws binary") << false;
    // 10000000 bytes, set against the 34000000-byte row above that must end the connection: this
    // size must be dropped without a reconnect.
    QTest::newRow("10 MB") << QStringLiteral("oversized p2pquake:/v2/ws 10000000") << false;
    // 5000 '[' followed by 5000 ']', 10000 characters of well-formed JSON nested 5000 levels deep.
    QTest::newRow("nested 5000 deep")
        << QStringLiteral("raw p2pquake:/v2/ws ") + QString(5000, QLatin1Char('[')) +
               QString(5000, QLatin1Char(']'))
        << false;
    QTest::newRow("unknown code") << QStringLiteral(R"(send p2pquake:/v2/ws {"code":9999})")
                                  << false;
    // Valid JSON, but an array rather than an object.
    QTest::newRow("array") << QStringLiteral("send p2pquake:/v2/ws [1,2,3]") << false;
}

void TestWebSocketManager::bad_frames_leave_the_connection_up() {
    QFETCH(QString, fault);
    QFETCH(bool, repairable);
    const SourceCatalog& c = catalog();
    // The program's ping settings: 30 MB in flight may hold a pong back for a while on a
    // loaded machine, and only the bad frames are tested here.
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL}, false);
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    const qsizetype mark = sim_->mark();
    test::LogCapture log;
    // The bad frame is sent three times to check that repeated bad frames neither pile up warnings
    // nor end the connection.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(sim_->command(fault).startsWith(QLatin1String("ok")));
    }
    // A good frame with serial 2 after the bad ones shows that the connection still delivers.
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew_frame(2))
                .contains(QLatin1String("clients=1")));
    // True once the newest record carries issue.serial "2", the marker that everything sent before
    // it has been worked off.
    const auto good_frame_arrived = [&] {
        const QList<Delivered> items = sink_->items();
        return !items.isEmpty() && items.last()
                                           .record.raw_object()
                                           .value(QStringLiteral("issue"))
                                           .toObject()
                                           .value(QStringLiteral("serial")) == QStringLiteral("2");
    };
    QVERIFY(wait_until(good_frame_arrived));
    // Repaired frames count as records: three repaired bulletins plus the good one make 4;
    // otherwise only the good one arrives.
    if (repairable) {
        QCOMPARE(sink_->size(), 4);
    } else {
        QCOMPARE(sink_->size(), 1);
    }
    // At most one line above debug level per bad frame.
    const QStringList loud =
        log.text()
            .split(QLatin1Char('\n'))
            .filter(QRegularExpression(QStringLiteral(R"(\[(WARNING|ERROR|CRITICAL)\])")));
    QVERIFY2(loud.size() <= 3, qPrintable(loud.join(QLatin1Char('\n'))));
    // No disconnect after the mark: bad frames must not cost the connection.
    QCOMPARE(count_prefix(*sim_, mark, QStringLiteral("event disconnected")), 0);
}

void TestWebSocketManager::unset_hosts_are_never_dialled() {
    const SourceCatalog& c = catalog();
    test::LogCapture log;
    // The default table asks for the Talvo aggregate, whose host the simulator leaves unset.
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    // The host with no address is reported as "unconfigured" and never dialled.
    QCOMPARE(runner_->manager()->get_connection_status().value(c.TALVO_PROJECT_ALL_URL),
             QStringLiteral("unconfigured"));
    QCOMPARE(log.count(QStringLiteral("数据源服务地址未配置，不建立连接")), 1);
    // A reload with unchanged settings must not log the unset host again; the 300 ms wait gives
    // the reload time to run before the count is checked.
    runner_->reload();
    QTest::qWait(300);
    QCOMPARE(log.count(QStringLiteral("数据源服务地址未配置，不建立连接")), 1);
    QVERIFY(!log.contains(QStringLiteral("talvo.invalid/all 已连接")));
}

void TestWebSocketManager::reload_follows_the_settings() {
    const SourceCatalog& c = catalog();
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));

    const qsizetype mark = sim_->mark();
    // The new settings drop P2PQuake and add the Wolfx aggregate, so the reload has to close one
    // connection and open another.
    use_config(config_with({AUX_SOURCES_MASTER_KEY, WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL}));
    runner_->reload();
    // The switched-off source gets a closing handshake, not a cut.
    const std::optional<QString> gone =
        sim_->wait_prefix(mark, QStringLiteral("event disconnected p2pquake:/v2/ws"));
    QVERIFY(gone);
    // Code 1000 is the normal WebSocket closure, which shows a closing handshake rather than a
    // cut.
    QVERIFY2(gone->endsWith(QLatin1String(" code=1000")), qPrintable(*gone));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event received wolfx:/all_eew query_sceew")));
    // No history fetch on a reload.
    QCOMPARE(count_prefix(*sim_, 0, QStringLiteral("event http p2pquake:/v2/history")), 1);
    QVERIFY(wait_until([&] {
        const auto status = runner_->manager()->get_connection_status();
        return status.value(c.WOLFX_ALL_EEW_URL) == QLatin1String("connected") &&
               status.value(c.P2PQUAKE_WSS_URL) != QLatin1String("connected");
    }));
    // Stopped here so that the aggregate's disconnect can be checked. Resetting runner_ afterwards
    // stops cleanup() from stopping it a second time.
    QVERIFY(runner_->stop());
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event disconnected wolfx:/all_eew")));
    runner_.reset();
}

// Both providers are enabled at once, and the start-up groups must run in turn: the P2PQuake
// history, then the P2PQuake socket, then the Wolfx aggregate, then Taiwan.
void TestWebSocketManager::start_up_runs_the_groups_in_order() {
    const SourceCatalog& c = catalog();
    test::LogCapture log;
    start({AUX_SOURCES_MASTER_KEY, WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL,
           c.P2PQUAKE_WSS_URL});
    // The Taiwanese connection comes last, so once it is seen the other three events are logged.
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected wolfx:/cwa_eew")));
    // P2PQuake's group (its history first) before Wolfx's, the aggregate before Taiwan.
    const qsizetype history = index_of(*sim_, QStringLiteral("event http p2pquake:/v2/history"));
    const qsizetype p2pquake = index_of(*sim_, QStringLiteral("event connected p2pquake:/v2/ws"));
    const qsizetype all = index_of(*sim_, QStringLiteral("event connected wolfx:/all_eew"));
    const qsizetype cwa = index_of(*sim_, QStringLiteral("event connected wolfx:/cwa_eew"));
    QVERIFY(history >= 0 && history < p2pquake);
    QVERIFY(p2pquake < all);
    QVERIFY(all < cwa);
    const QString text = log.text();
    QVERIFY(text.indexOf(QStringLiteral("启动阶段[p2pquake]，准备创建")) <
            text.indexOf(QStringLiteral("启动阶段[wolfx]，准备创建")));
    // The Wolfx group holds two tasks here: the aggregate and the Taiwanese connection.
    QVERIFY(text.contains(QStringLiteral("启动阶段[wolfx]，准备创建2个连接任务")));
}

void TestWebSocketManager::scenario_records_arrive_once_in_order() {
    const SourceCatalog& c = catalog();
    // What the scenario should yield: its 556 and 552 frames (551 is off by default).
    QList<std::pair<int, QString>> expected;
    const QByteArray scenario =
        test::read_file(test::shipped(QStringLiteral("p2pquake_eew_sequence.jsonl")));
    // An empty or non-JSON line, such as the one after a final newline, yields code 0 and is
    // skipped.
    for (const QByteArray& line : scenario.split('\n')) {
        const QJsonObject frame =
            QJsonDocument::fromJson(line).object().value(QStringLiteral("frame")).toObject();
        const int code = frame.value(QStringLiteral("code")).toInt();
        if (code == 556 || code == 552) {
            expected.push_back({code, frame.value(QStringLiteral("issue"))
                                          .toObject()
                                          .value(QStringLiteral("serial"))
                                          .toString()});
        }
    }
    // At least five expected records, so that an empty or short scenario cannot make the test pass
    // trivially.
    QVERIFY(expected.size() >= 5);

    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    const qsizetype mark = sim_->mark();
    // speed=10 plays the scenario's delays faster.
    QVERIFY(sim_->command(QStringLiteral("play p2pquake_eew_sequence speed=10"))
                .startsWith(QLatin1String("ok")));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event play-done"), 30000));
    QVERIFY(wait_until([&] { return sink_->size() >= expected.size(); }));
    // The extra 300 ms lets late duplicates arrive before the comparison, which checks count,
    // order and absence of repeats all at once.
    QTest::qWait(300);
    QList<std::pair<int, QString>> got;
    for (const Delivered& d : sink_->items()) {
        const QJsonObject raw = d.record.raw_object();
        got.push_back(
            {raw.value(QStringLiteral("code")).toInt(), raw.value(QStringLiteral("issue"))
                                                            .toObject()
                                                            .value(QStringLiteral("serial"))
                                                            .toString()});
        // Played frames are live, so none may be silenced.
        QVERIFY(!d.record.suppress_tts());
    }
    QCOMPARE(got, expected);
}

// Eight rows: four statuses, each with the connection closed and kept open. The expected wait is
// in unscaled seconds: 90 for 429, 45 for 503 and 521, and 2 for 500, which takes the ordinary
// back-off.
void TestWebSocketManager::refused_handshakes_wait_by_status_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("keep_alive");
    QTest::addColumn<int>("wait_seconds");
    for (const bool keep_alive : {false, true}) {
        // Kept open (HTTP keep-alive), the refusal brings an error but never a disconnect.
        const char* form = keep_alive ? "kept open" : "closed";
        QTest::addRow("429, %s", form) << 429 << keep_alive << 90;
        QTest::addRow("503, %s", form) << 503 << keep_alive << 45;
        QTest::addRow("521, %s", form) << 521 << keep_alive << 45;
        QTest::addRow("500 (ordinary back-off), %s", form) << 500 << keep_alive << 2;
    }
}

void TestWebSocketManager::refused_handshakes_wait_by_status() {
    QFETCH(int, status);
    QFETCH(bool, keep_alive);
    QFETCH(int, wait_seconds);
    const SourceCatalog& c = catalog();
    // This builds, for example, "refuse p2pquake:/v2/ws 429 1" or "refuse p2pquake:/v2/ws 503 1
    // keep-alive": one refusal with the given status, then normal handshakes.
    QVERIFY(sim_->command(QStringLiteral("refuse p2pquake:/v2/ws %1 1%2")
                              .arg(status)
                              .arg(keep_alive ? QStringLiteral(" keep-alive") : QString()))
                .startsWith(QLatin1String("ok")));
    test::LogCapture log;
    // Started before start() so the time of the refusal can be taken from the same clock.
    QElapsedTimer clock;
    clock.start();
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event refused p2pquake:/v2/ws %1").arg(status)));
    const qint64 refused_at = clock.elapsed();
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws"), 20000));
    // The log gives the unscaled wait, for example "90秒后重连(第1次)" for 429.
    QVERIFY2(log.contains(QStringLiteral("%1秒后重连(第1次)").arg(wait_seconds)),
             qPrintable(log.text().right(2000)));
    // The status was read from the refusal itself, not after the handshake time-out.
    QVERIFY(log.contains(QStringLiteral("status code: %1").arg(status)));
    QVERIFY(!log.contains(QStringLiteral("连接超时（握手阶段）")));
    // The wait was kept (scaled), not cut short.
    QVERIFY(clock.elapsed() - refused_at >= qint64(wait_seconds * 1000 * kTimeScale * 0.9));
}

// warnings is the number of EEW frames sent in one burst. end is the scenario line that closes the
// burst: a 1001 close with a reason, or a cut connection.
void TestWebSocketManager::frames_before_a_close_are_all_delivered_data() {
    QTest::addColumn<int>("warnings");
    QTest::addColumn<QString>("end");
    const QString going_away =
        QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","action":"close",)"
                       R"("code":1001,"reason":"restart"})");
    const QString drop =
        QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","action":"drop"})");
    QTest::newRow("5, then going away") << 5 << going_away;
    QTest::newRow("20, then going away") << 20 << going_away;
    QTest::newRow("100, then going away") << 100 << going_away;
    QTest::newRow("20, then dropped") << 20 << drop;
}

void TestWebSocketManager::frames_before_a_close_are_all_delivered() {
    QFETCH(int, warnings);
    QFETCH(QString, end);
    const SourceCatalog& c = catalog();
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    // Frames are played only once the manager counts the connection as active, so none are sent
    // before it reads.
    QVERIFY(
        wait_until([&] { return runner_->manager()->is_connection_active(c.P2PQUAKE_WSS_URL); }));
    QStringList lines;
    // Frame i carries serial i and no delay, so the whole burst and its end arrive back to back.
    for (int i = 1; i <= warnings; ++i) {
        lines << QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","frame":%1})")
                     .arg(eew_frame(i));
    }
    lines << end;
    // The file is written through the simulator, and the path it returns is what "play" takes.
    const QString file = sim_->write_scenario(QStringLiteral("burst.jsonl"), lines);
    const qsizetype mark = sim_->mark();
    QVERIFY(sim_->command(QStringLiteral("play ") + file).startsWith(QLatin1String("ok")));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event disconnected p2pquake:/v2/ws")));
    // Every warning sent before the end arrives once, in order; the next connection follows.
    QVERIFY2(wait_until([&] { return sink_->size() >= warnings; }),
             qPrintable(QStringLiteral("%1 of %2").arg(sink_->size()).arg(warnings)));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event connected p2pquake:/v2/ws"), 20000));
    const QList<Delivered> items = sink_->items();
    // Exactly warnings records, with no duplicates and no extra ones from the reconnection that
    // follows.
    QCOMPARE(items.size(), warnings);
    for (int i = 0; i < warnings; ++i) {
        // Record i must have serial i + 1, which checks both order and completeness.
        QCOMPARE(serial_of(items.at(i)), QString::number(i + 1));
    }
}

// The close never completes: the service is stalled and a large send has filled the buffers. The
// manager must cut the connection once the close time-out expires.
void TestWebSocketManager::a_close_that_never_completes_is_cut_after_close_timeout() {
    const SourceCatalog& c = catalog();
    // The program's own ping settings: only the close time-out may end this connection.
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL}, false,
          [](ConfigData& config) { config.ws_config.close_timeout = 1; });
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    WebSocketManager* manager = runner_->manager();
    QVERIFY(wait_until([&] { return manager->is_connection_active(c.P2PQUAKE_WSS_URL); }));
    test::LogCapture log;
    // The service hangs and its receive window fills: the close frame cannot even be written.
    QVERIFY(sim_->command(QStringLiteral("stall p2pquake")).startsWith(QLatin1String("ok")));
    // 16 * 1024 * 1024 = 16777216 characters, enough to fill the send path so that the close frame
    // cannot be written.
    QVERIFY(manager->send_message(c.P2PQUAKE_WSS_URL, QString(16 * 1024 * 1024, QLatin1Char('x'))));
    // Disabling the source is what starts the close.
    manager->update_enabled_sources({{c.P2PQUAKE_WSS_URL, false}});
    QVERIFY(wait_until([&] {
        return manager->get_connection_status().value(c.P2PQUAKE_WSS_URL) ==
               QLatin1String("unconnected");
    }));
    QVERIFY(!manager->is_connection_active(c.P2PQUAKE_WSS_URL));
    QVERIFY(log.contains(QStringLiteral("关闭握手未在 1 秒内完成")));
    // One close, not one per receive-loop check.
    QCOMPARE(log.count(QStringLiteral("数据源已禁用，主动断开连接")), 1);
    // Resumed so that the stalled service does not hang the simulator while cleanup() shuts it
    // down.
    QVERIFY(sim_->command(QStringLiteral("resume p2pquake")).startsWith(QLatin1String("ok")));
}

void TestWebSocketManager::heartbeat_time_out_sends_a_probe() {
    const SourceCatalog& c = catalog();
    test::LogCapture log;
    start({AUX_SOURCES_MASTER_KEY, WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL});
    // The probe is tested only after the staged queries have finished, so their traffic cannot
    // reset the heartbeat timer.
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event received wolfx:/all_eew query_cenceew")));
    QVERIFY(wait_until([&] { return log.contains(QStringLiteral("all_eew 首轮错峰查询已完成")); }));
    // One heartbeat, then silence: after the (scaled) 90 s the manager probes with "ping".
    const qsizetype mark = sim_->mark();
    QVERIFY(
        sim_
            ->command(QStringLiteral(
                R"(send wolfx:/all_eew {"type":"heartbeat","ver":18,"id":"x","timestamp":${epoch_ms}})"))
            .contains(QLatin1String("clients=1")));
    // 20 s of real time covers the scaled 90 s of silence plus the probe.
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event received wolfx:/all_eew ping"), 20000));
    QVERIFY(log.contains(QStringLiteral("心跳超时，已自动发送 ping")));
    // The health record must show both the time-out and the automatic ping.
    const HealthStatus health = runner_->manager()->get_health_status().value(c.WOLFX_ALL_EEW_URL);
    QVERIFY(health.timeout_count >= 1);
    QVERIFY(health.auto_ping_count >= 1);
    // A probe is not a reason to reconnect.
    QCOMPARE(count_prefix(*sim_, mark, QStringLiteral("event disconnected")), 0);
}

void TestWebSocketManager::send_queue_takes_texts_from_other_threads() {
    const SourceCatalog& c = catalog();
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    QVERIFY(
        wait_until([&] { return runner_->manager()->is_connection_active(c.P2PQUAKE_WSS_URL); }));
    WebSocketManager* manager = runner_->manager();
    constexpr int kPerThread = 50;
    // Thread n sends "tn-0" up to "tn-49". The lambda keeps only the manager pointer and a
    // reference to the catalog, both valid until the threads are joined.
    auto sender = [manager, &c](int thread) {
        for (int i = 0; i < kPerThread; ++i) {
            manager->send_message(c.P2PQUAKE_WSS_URL, QStringLiteral("t%1-%2").arg(thread).arg(i));
        }
    };
    // Both threads send at the same time, so the send queue must take texts from two threads that
    // are not the manager's.
    std::thread a(sender, 1);
    std::thread b(sender, 2);
    a.join();
    b.join();
    // All 100 texts arrive; the per-thread check below covers their order.
    QVERIFY(wait_until([&] {
        return count_prefix(*sim_, 0, QStringLiteral("event received p2pquake:/v2/ws t")) ==
               2 * kPerThread;
    }));
    // Each thread's texts keep their order.
    for (int thread : {1, 2}) {
        // Only thread n's lines, in arrival order: line i must end with "-i", for example "t2-7"
        // at index 7.
        const QStringList lines = sim_->lines_with_prefix(
            0, QStringLiteral("event received p2pquake:/v2/ws t%1-").arg(thread));
        for (int i = 0; i < kPerThread; ++i) {
            QVERIFY(lines.at(i).endsWith(QStringLiteral("-%1").arg(i)));
        }
    }
    // A URL without an open connection is refused, not queued for ever.
    QVERIFY(!manager->send_message(c.WOLFX_ALL_EEW_URL, QStringLiteral("x")));
}

void TestWebSocketManager::a_flood_of_frames_stays_bounded() {
    const SourceCatalog& c = catalog();
    // The program's own ping settings, so that the flood cannot cost the connection a pong.
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL}, false);
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    WebSocketManager* manager = runner_->manager();
    QVERIFY(wait_until([&] { return manager->is_connection_active(c.P2PQUAKE_WSS_URL); }));
    test::LogCapture log;
    // 6000 frames with no delay, more than the manager is meant to hold; the surplus must be
    // dropped.
    constexpr int kFrames = 6000;
    QStringList lines;
    for (int i = 1; i <= kFrames; ++i) {
        lines << QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","frame":%1})")
                     .arg(eew_frame(i));
    }
    const QString file = sim_->write_scenario(QStringLiteral("flood.jsonl"), lines);
    const qsizetype mark = sim_->mark();
    QVERIFY(sim_->command(QStringLiteral("play ") + file).startsWith(QLatin1String("ok")));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event play-done"), 60000));
    // Every frame is either delivered or counted as dropped, once it has been worked off.
    QVERIFY(wait_until(
        [&] {
            const ConnectionStats s = manager->connection_stats(c.P2PQUAKE_WSS_URL);
            return s.frames_received >= quint64(kFrames) && s.frames_pending == 0 &&
                   quint64(sink_->size()) + s.frames_dropped == quint64(kFrames);
        },
        60000));
    const ConnectionStats stats = manager->connection_stats(c.P2PQUAKE_WSS_URL);
    // Drops take the oldest: what arrives keeps its order, ends with the newest frame and
    // holds nothing twice.
    const QList<Delivered> items = sink_->items();
    QVERIFY(!items.isEmpty());
    // Strictly increasing serials mean the order is kept and no frame arrives twice.
    for (qsizetype i = 1; i < items.size(); ++i) {
        QVERIFY(serial_of(items.at(i)).toInt() > serial_of(items.at(i - 1)).toInt());
    }
    // The last record is frame 6000, so drops remove the oldest frames and never the newest.
    QCOMPARE(serial_of(items.last()), QString::number(kFrames));
    // Each burst of drops is logged once, with its count.
    quint64 logged = 0;
    static const QRegularExpression drop_line(QStringLiteral("已丢弃最早的 (\\d+) 帧"));
    // Sums the counts of all drop lines in the log; the total must equal the manager's own drop
    // counter.
    for (auto it = drop_line.globalMatch(log.text()); it.hasNext();) {
        logged += it.next().captured(1).toULongLong();
    }
    QCOMPARE(logged, stats.frames_dropped);
    QCOMPARE(count_prefix(*sim_, mark, QStringLiteral("event disconnected")), 0);
    // After the flood the same connection must still deliver a single new frame.
    const int before = sink_->size();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew_frame(1))
                .contains(QLatin1String("clients=1")));
    QVERIFY(wait_until([&] { return sink_->size() > before; }));
}

void TestWebSocketManager::retries_are_summarised_not_logged_one_by_one() {
    const SourceCatalog& c = catalog();
    sim_.reset();  // nothing listens: every dial is refused
    test::LogCapture log;
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    // The URL is escaped because characters such as '.' and '?' would otherwise act as regex
    // syntax. Group 1 captures the failure count.
    static const QRegularExpression summary(
        QStringLiteral("\\[WARNING\\] 数据源尚未连接，正在按重连间隔重试: p2pquake_ws "
                       "\\(%1，已失败 (\\d+) 次\\)")
            .arg(QRegularExpression::escape(c.P2PQUAKE_WSS_URL)));
    // Returns the failure count of each summary line, in log order.
    auto summaries = [&] {
        QList<int> attempts;
        auto it = summary.globalMatch(log.text());
        while (it.hasNext()) {
            attempts << it.next().captured(1).toInt();
        }
        return attempts;
    };
    // The second summary comes a scaled minute after the first, many retries later.
    QVERIFY2(wait_until([&] { return summaries().size() >= 2; }, 20000),
             qPrintable(log.text().right(2000)));
    const QList<int> attempts = summaries();
    // The second summary must report at least three failures more than the first, for example 4
    // then 7 or more, which shows that the retries in between were not logged one by one.
    QVERIFY2(attempts.at(1) > attempts.at(0) + 2, qPrintable(log.text().right(2000)));
    // Each of those retries failed the same way; only the first said so as a warning.
    static const QRegularExpression refused(
        QStringLiteral("\\[WARNING\\] \\[p2pquake_ws\\] 连接被重置或拒绝"));
    QCOMPARE(log.text().count(refused), 1);

    // Once it connects the summaries stop and a later failure is news again.
    sim_ = fresh_sim();
    QVERIFY(sim_->ready());
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws"), 20000));
    QVERIFY(wait_until([&] {
        return runner_->manager()->get_connection_status().value(c.P2PQUAKE_WSS_URL) ==
               QLatin1String("connected");
    }));
    // Summaries already logged are noted, so the check below looks only for new ones after the
    // next loss.
    const int summaries_when_connected = static_cast<int>(summaries().size());
    // Taking the service away again ends the connection; the next refusal is warned about again
    // (the count rises to 2), and the summaries resume.
    sim_.reset();
    QVERIFY(wait_until([&] { return log.text().count(refused) == 2; }, 20000));
    QVERIFY(wait_until([&] { return summaries().size() > summaries_when_connected; }, 20000));
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestWebSocketManager)
#include "test_websocket_manager.moc"
