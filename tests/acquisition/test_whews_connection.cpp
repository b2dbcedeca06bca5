// The WeJet aggregate connection against the simulator: no token, the token as the first
// frame, the first-connection array in order, 4401 by a wrong or late token (no retries
// until a reload), other closes retried, the control frames' statuses, the access-token
// refresh, the JSON probe and the backup host.
#include "acquisition/websocket_manager.h"
#include "acquisition/whews_hooks.h"
#include "config/config_data.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QJsonValue>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// The token the simulator is run to accept; tests also check that it never appears in the log.
const QString kToken = QStringLiteral("wj-feedsim-token");

}  // namespace

// Each test function builds a fresh simulator, sink and runner through start(), and cleanup()
// tears them down, so no connection or backup choice carries over to the next row. Each `_data`
// slot feeds rows to the slot of the same name.
class TestWhewsConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once: creates the test home and writes the simulator's endpoints into endpoints_dir_,
    // failing if no primary port was assigned.
    void initTestCase();
    // Called after every test function and data row; the runner is stopped before the sink it
    // delivers into is destroyed.
    void cleanup();

    void without_a_token_the_connection_waits();
    void the_token_goes_first_and_the_array_is_replayed_in_order();
    void a_refused_token_stops_retries_until_a_reload_data();
    void a_refused_token_stops_retries_until_a_reload();
    void other_closes_are_retried();
    void control_frames_set_the_status_data();
    void control_frames_set_the_status();
    void the_access_token_is_refreshed_and_not_after_a_drop();
    void the_refresh_delay_data();
    void the_refresh_delay();
    void a_silent_service_gets_a_json_probe();
    void the_backup_host_is_dialled_when_chosen();

private:
    // Starts the simulator with its port arguments plus sim_args, installs a WeJet configuration
    // with the given token and, when host is not empty, that host (marking backup_), then starts
    // the runner. Call it once per test.
    void start(const QString& token, const QStringList& sim_args = {},
               const QString& host = QString());
    // The aggregate URL chosen by start(); it is the key into the manager's connection status map.
    QString url() const { return url_; }
    // The manager's CEA authorisation state and message; the rows below expect the states none,
    // pending, ok and failed.
    std::pair<QString, QString> status() const {
        return runner_->manager()->get_whews_cea_auth_status();
    }
    QString service() const {
        return backup_ ? QStringLiteral("whews_backup") : QStringLiteral("whews_primary");
    }

    std::unique_ptr<TestHome> home_;
    // Holds the endpoint files for the whole run, so the deployment keeps pointing at the
    // simulator.
    QTemporaryDir endpoints_dir_;
    SimPorts ports_;
    std::unique_ptr<FeedSim> sim_;
    // Collects the records the runner delivers through the callback handed over in start().
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<WebSocketRunner> runner_;
    QString url_;
    // Set by start() when a host is given, cleared by cleanup().
    bool backup_ = false;
};

void TestWhewsConnection::initTestCase() {
    home_ = std::make_unique<TestHome>();
    ports_ = point_deployment_at_simulator(endpoints_dir_);
    QVERIFY(ports_.whews_primary > 0);
}

void TestWhewsConnection::cleanup() {
    if (runner_) {
        QVERIFY(runner_->stop());
        runner_.reset();
    }
    sim_.reset();
    sink_.reset();
    backup_ = false;
}

void TestWhewsConnection::start(const QString& token, const QStringList& sim_args,
                                const QString& host) {
    sim_ = std::make_unique<FeedSim>(simulator_port_arguments(ports_) + sim_args);
    QVERIFY(sim_->ready());
    std::shared_ptr<ConfigData> config = config_with({WHEWS_MASTER_KEY});
    config->data_provider = DATA_PROVIDER_WHEWS;
    config->ws_config.whews_token = token;
    if (!host.isEmpty()) {
        config->ws_config.whews_host = host;
        backup_ = true;
    }
    // The URL list is rebuilt after the token and host are set; the loop keeps the last URL that
    // is_whews_all_url accepts.
    config->ws_urls = config->_build_ws_urls_ordered();
    url_.clear();
    for (const QString& u : config->ws_urls) {
        if (is_whews_all_url(u)) {
            url_ = u;
        }
    }
    QVERIFY(!url_.isEmpty());
    use_config(config);
    sink_ = std::make_unique<Sink>();
    WebSocketManagerOptions options;
    // The scaled timers let waits such as the 90 s heartbeat silence and the 5 s refresh delay
    // pass in test time.
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink_->callback(), options);
    runner_->start();
}

void TestWhewsConnection::without_a_token_the_connection_waits() {
    LogCapture log;
    start(QString());
    QVERIFY(
        wait_until([&] { return log.count(QStringLiteral("未配置 WeJet 令牌，暂停连接")) >= 2; }));
    QCOMPARE(runner_->manager()->get_connection_status().value(url()),
             QStringLiteral("unconnected"));
    QVERIFY(sim_->lines_with_prefix(0, QStringLiteral("event connected")).isEmpty());
    QVERIFY(!log.contains(QStringLiteral("重连(第")));  // no attempt counted
}

void TestWhewsConnection::the_token_goes_first_and_the_array_is_replayed_in_order() {
    LogCapture log;
    start(kToken);
    // The first frame received on the aggregate path must be the bare token, joined by a space in
    // the simulator's event line.
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event received whews_primary:/ws/all")));
    QCOMPARE(sim_->lines_with_prefix(0, QStringLiteral("event received")).first(),
             QStringLiteral("event received whews_primary:/ws/all ") + kToken);
    // At least four records from the replayed first-connection array.
    QVERIFY(wait_until([this] { return sink_->size() >= 4; }));
    QStringList types;
    for (const Delivered& d : sink_->items()) {
        // Each source type is kept once, in order of first appearance, so indexOf() compares where
        // each type first arrived.
        if (!types.contains(d.record.text(QStringLiteral("source_type")))) {
            types << d.record.text(QStringLiteral("source_type"));
        }
        // A replay is shown silently.
        QVERIFY(d.record.flag(QStringLiteral("_suppress_tts")) || d.record.parse_status_only());
    }
    // Array order: cea, jma (jma_eew), cea-pr, cenc ...
    QVERIFY2(types.indexOf(QStringLiteral("cea")) < types.indexOf(QStringLiteral("jma")) &&
                 types.indexOf(QStringLiteral("jma")) < types.indexOf(QStringLiteral("cea-pr")) &&
                 types.indexOf(QStringLiteral("cea-pr")) < types.indexOf(QStringLiteral("cenc")),
             qPrintable(types.join(QLatin1Char(','))));
    // A single frame afterwards.
    QVERIFY(
        sim_
            ->command(QStringLiteral(
                R"(send whews_primary {"Data":{"eventId":"N1","placeName":"新疆阿克苏地区乌什县","shockTime":"${cst}","magnitude":4.0,"latitude":41.2,"longitude":78.6,"depth":10,"infoTypeName":"[正式测定]"},"md5":"x","source":"cenc"})"))
            .startsWith(QLatin1String("ok send whews_primary:/ws/all clients=1")));
    // The hand-sent event N1 must become the newest delivered record.
    QVERIFY(wait_until([this] {
        return sink_->items().last().record.text(QStringLiteral("event_id")) == QLatin1String("N1");
    }));
    QVERIFY(log.contains(QStringLiteral("已发送 WeJet 纯文本令牌鉴权")));
    // The authorisation is logged, but never the token text itself.
    QVERIFY(!log.contains(kToken));
}

void TestWhewsConnection::a_refused_token_stops_retries_until_a_reload_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QStringList>("sim_args");
    // An unknown token, and the valid token with a deadline of 0 so it arrives too late; both
    // should be closed with 4401.
    QTest::newRow("unknown") << QStringLiteral("wj-unknown") << QStringList();
    QTest::newRow("late") << kToken
                          << QStringList{QStringLiteral("--whews-token-deadline"),
                                         QStringLiteral("0")};
}

// Expects the 4401 stop message, an unconnected status, no reconnect delay logged and exactly one
// connection seen by the simulator. Only reload() dials again.
void TestWhewsConnection::a_refused_token_stops_retries_until_a_reload() {
    QFETCH(QString, token);
    QFETCH(QStringList, sim_args);
    LogCapture log;
    start(token, sim_args);
    QVERIFY(wait_until(
        [&] { return log.contains(QStringLiteral("WeJet 鉴权失败(4401)，已停止重连")); }));
    QVERIFY(wait_until([&] {
        return runner_->manager()->get_connection_status().value(url()) ==
               QLatin1String("unconnected");
    }));
    QVERIFY(!log.contains(QStringLiteral("秒后重连")));
    QVERIFY(sim_->wait_prefix(
        0, QStringLiteral("event disconnected whews_primary:/ws/all clients=0 code=4401")));
    QCOMPARE(sim_->lines_with_prefix(0, QStringLiteral("event connected")).size(), 1);
    QVERIFY(!log.contains(token));
    // A reload tries again.
    const qsizetype mark = sim_->mark();
    runner_->reload();
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event connected whews_primary")));
}

// A close with 4000 must lead to a new connection after the mark, unlike 4401.
void TestWhewsConnection::other_closes_are_retried() {
    start(kToken);
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected whews_primary")));
    const qsizetype mark = sim_->mark();
    QVERIFY(sim_->command(QStringLiteral("close whews_primary 4000 maintenance"))
                .startsWith(QLatin1String("ok")));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event connected whews_primary")));
}

void TestWhewsConnection::control_frames_set_the_status_data() {
    QTest::addColumn<QStringList>("sim_args");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    // Without a greeting the state stays none with no message; a greeting asking for authorisation
    // gives pending.
    QTest::newRow("no greeting") << QStringList() << QStringLiteral("none") << QString();
    QTest::newRow("greeting asking for the exchange")
        << QStringList{QStringLiteral("--whews-hello"), QStringLiteral("needauth")}
        << QStringLiteral("pending") << QStringLiteral("等待 App 鉴权…");
    // A grant with a 600 s lifetime gives ok and names the lifetime in the message.
    QTest::newRow("grant") << QStringList{QStringLiteral("--whews-hello"),
                                          QStringLiteral("needauth"),
                                          QStringLiteral("--whews-expires-in"),
                                          QStringLiteral("600")}
                           << QStringLiteral("ok")
                           << QStringLiteral("CEA App 鉴权成功（约 600s 有效）");
    // A text lifetime falls back to 600 s, as the "text" row of the_refresh_delay expects.
    QTest::newRow("grant with a text lifetime")
        << QStringList{QStringLiteral("--whews-expires-in"), QStringLiteral("\"soon\"")}
        << QStringLiteral("ok") << QStringLiteral("CEA App 鉴权成功（约 600s 有效）");
    // A 1 s lifetime brings an early refresh, which the simulator refuses, ending in failed.
    QTest::newRow("refresh refused")
        << QStringList{QStringLiteral("--whews-expires-in"), QStringLiteral("1"),
                       QStringLiteral("--whews-refresh"), QStringLiteral("fail")}
        << QStringLiteral("failed") << QStringLiteral("TOKEN_EXPIRED: 访问令牌已失效");
}

// The first delivery is awaited before the status because the replay follows the control frames.
// After a close with 4000 of the stalled service, the status returns to none with the disconnect
// message.
void TestWhewsConnection::control_frames_set_the_status() {
    QFETCH(QStringList, sim_args);
    QFETCH(QString, state);
    QFETCH(QString, message);
    start(kToken, sim_args);
    // The replay comes after the control frames.
    QVERIFY(wait_until([this] { return sink_->size() > 0; }));
    QVERIFY(wait_until([&] { return status().first == state; }));
    QCOMPARE(status().second, message);
    // Cleanup resets it.
    QVERIFY(sim_->command(QStringLiteral("stall whews_primary")).startsWith(QLatin1String("ok")));
    QVERIFY(
        sim_->command(QStringLiteral("close whews_primary 4000")).startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] {
        return status() == std::pair(QStringLiteral("none"), QStringLiteral("连接已断开"));
    }));
}

void TestWhewsConnection::the_access_token_is_refreshed_and_not_after_a_drop() {
    LogCapture log;
    // 61 s: refreshed after max(5, 1) = 5 s, on the manager's time scale.
    start(kToken, {QStringLiteral("--whews-expires-in"), QStringLiteral("61")});
    // The refresh frame carries the access token the simulator granted.
    QVERIFY(sim_->wait_line(0, [](const QString& l) {
        return l.startsWith(QLatin1String(
            "event received whews_primary:/ws/all "
            "{\"data\":{\"accessToken\":\"feedsim-access-1\"},\"type\":\"refresh\"}"));
    }));
    QVERIFY(log.contains(QStringLiteral("已发送 CEA AccessToken 续票")));
    // Neither the access token nor its prefix may reach the log.
    QVERIFY(!log.contains(QStringLiteral("feedsim-access-")));
    // A token granted, then the connection ends for good (4401): its refresh never goes out.
    QVERIFY(wait_until([&] { return log.count(QStringLiteral("CEA App 鉴权成功")) >= 2; }));
    const qsizetype mark = sim_->mark();
    QVERIFY(sim_->command(QStringLiteral("close whews_primary 4401 bye"))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] { return log.contains(QStringLiteral("已停止重连")); }));
    // Two 5 s refresh delays in milliseconds, scaled like the manager's timers.
    QTest::qWait(static_cast<int>(2 * 5 * 1000 * kTimeScale));  // two refresh delays
    QVERIFY(sim_->lines_with_prefix(mark, QStringLiteral("event received")).isEmpty());
}

void TestWhewsConnection::the_refresh_delay_data() {
    QTest::addColumn<QJsonValue>("expires_in");
    QTest::addColumn<double>("delay");
    QTest::addColumn<int>("lifetime");
    // The table expects delay = max(5, lifetime - 60) capped at 86400 s: 600 gives 540, 120 gives
    // 60, and 30 gives 5.
    QTest::newRow("600") << QJsonValue(600) << 540.0 << 600;
    QTest::newRow("30") << QJsonValue(30) << 5.0 << 30;
    // Absent, zero, fractional and non-numeric lifetimes fall back to 600 s, hence 540.
    QTest::newRow("absent") << QJsonValue() << 540.0 << 600;
    QTest::newRow("zero") << QJsonValue(0) << 540.0 << 600;
    QTest::newRow("numeric text") << QJsonValue(QStringLiteral("120")) << 60.0 << 120;
    QTest::newRow("text") << QJsonValue(QStringLiteral("soon")) << 540.0 << 600;
    QTest::newRow("fraction") << QJsonValue(90.5) << 540.0 << 600;
    // A negative lifetime is reported as 1 s, and its delay is the 5 s floor.
    QTest::newRow("negative") << QJsonValue(-5) << 5.0 << 1;
    // 1e300 caps the delay at 86400 s and the lifetime at 1 << 30.
    QTest::newRow("huge") << QJsonValue(1e300) << 86400.0 << (1 << 30);
}

// Calls the delay function directly, without the simulator, comparing the returned delay and the
// lifetime written through the pointer.
void TestWhewsConnection::the_refresh_delay() {
    QFETCH(QJsonValue, expires_in);
    QFETCH(double, delay);
    QFETCH(int, lifetime);
    int got = 0;
    QCOMPARE(whews_refresh_delay_seconds(expires_in, &got), delay);
    QCOMPARE(got, lifetime);
}

void TestWhewsConnection::a_silent_service_gets_a_json_probe() {
    start(kToken);
    // A delivery shows the token was accepted before the heartbeat is sent.
    QVERIFY(wait_until([this] { return sink_->size() > 0; }));  // the token was accepted
    const qsizetype mark = sim_->mark();
    // After this single heartbeat the service stays silent.
    QVERIFY(sim_->command(QStringLiteral(R"(send whews_primary {"type":"heartbeat"})"))
                .startsWith(QLatin1String("ok send whews_primary:/ws/all clients=1")));
    // 90 s without a heartbeat on the manager's time scale, then the probe.
    QVERIFY(sim_->wait_prefix(
        mark, QStringLiteral("event received whews_primary:/ws/all {\"type\": \"ping\"}"), 30000));
}

void TestWhewsConnection::the_backup_host_is_dialled_when_chosen() {
    // A host given in start() makes the runner dial the simulator's backup port.
    start(kToken, {}, QStringLiteral("127.0.0.1:%1").arg(ports_.whews_backup));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected whews_backup:/ws/all")));
    QVERIFY(wait_until([this] { return sink_->size() > 0; }));
    // The primary service must never have seen a connection.
    QVERIFY(sim_->lines_with_prefix(0, QStringLiteral("event connected whews_primary")).isEmpty());
}

QTEST_MAIN(TestWhewsConnection)
#include "test_whews_connection.moc"
