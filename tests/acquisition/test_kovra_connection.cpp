// The Kovra aggregate connection against the simulator: the public stream without a key,
// the authentication with one (the exact frame, snapshots held back until the answer, the
// full snapshot), refusals, a key given while connected, re-authentication after a
// reconnect, an answer that never comes, and the login panel's own test connection.
#include "acquisition/kovra_hooks.h"
#include "acquisition/websocket_manager.h"
#include "config/config_data.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtConcurrent>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// The key the simulator accepts in these runs; one test expects it verbatim inside the auth frame,
// and the tests check that it never appears in the log.
const QString kKey = QStringLiteral("feedsim-kovra-key");

// Returns each delivered record's source_type in delivery order, with duplicates kept, so callers
// can check both which sources arrived and the order they first appeared in.
QStringList source_types(const QList<Delivered>& items) {
    QStringList out;
    for (const Delivered& d : items) {
        out << d.record.text(QStringLiteral("source_type"));
    }
    return out;
}

}  // namespace

// Each case builds its own simulator and usually a runner, through start() or directly, and
// cleanup() tears both down. Cases share only the deployment endpoints set once in initTestCase.
class TestKovraConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void without_a_key_the_public_stream_is_parsed();
    void a_key_is_sent_exactly_and_the_full_snapshot_follows_the_answer();
    void a_refused_key_keeps_the_public_stream();
    void a_key_given_while_connected_is_sent_without_reconnecting();
    void a_reconnect_authenticates_again();
    void an_answer_that_never_comes_stops_holding_snapshots();
    void the_login_test_reports_the_verdict_data();
    void the_login_test_reports_the_verdict();

private:
    void start(const QString& key, const QStringList& sim_args = {});
    // Returns (state, message) from the manager; these tests expect the states "none", "pending",
    // "ok" and "failed".
    std::pair<QString, QString> status() const {
        return runner_->manager()->get_kovra_auth_status();
    }
    // Polls until the auth state equals the given one, within wait_until's default limit; it
    // returns false on timeout so the caller's QVERIFY fails.
    bool wait_status(const QString& state) {
        return wait_until([&] { return status().first == state; });
    }
    // Simulator log lines for frames the client sent on the aggregate path, counted from the given
    // mark onwards. Every sent frame here is an auth frame, so the list size is the number of auth
    // attempts.
    QStringList auth_frames(qsizetype from) const {
        return sim_->lines_with_prefix(from, QStringLiteral("event received kovra:/all "));
    }

    // Created once and kept for the whole run.
    std::unique_ptr<TestHome> home_;
    // Holds the endpoints file the deployment is pointed at, so it must outlive every simulator
    // and manager of the run.
    QTemporaryDir endpoints_dir_;
    SimPorts ports_;
    // The simulator, sink and runner are recreated in each case; cleanup resets the runner first,
    // then the simulator, then the sink.
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<WebSocketRunner> runner_;
};

// The deployment is pointed at the simulator once per process. The checks confirm that the
// catalog's aggregate URL now resolves to the local port and still counts as the aggregate source.
void TestKovraConnection::initTestCase() {
    home_ = std::make_unique<TestHome>();
    ports_ = point_deployment_at_simulator(endpoints_dir_);
    QVERIFY(ports_.kovra > 0);
    QCOMPARE(catalog().KOVRA_ALL_URL, QStringLiteral("ws://127.0.0.1:%1/all").arg(ports_.kovra));
    // The simulator is recognised by the deployment's endpoint, not by a domain in its URL.
    QVERIFY(is_kovra_aggregate_url(catalog().KOVRA_ALL_URL));
    QCOMPARE(classify_source_kind(catalog().KOVRA_ALL_URL).name, QStringLiteral("kovra"));
}

void TestKovraConnection::cleanup() {
    if (runner_) {
        // A stop() that returns false fails the case. The runner goes before the sink because it
        // was built with the sink's callback.
        QVERIFY(runner_->stop());
        runner_.reset();
    }
    sim_.reset();
    sink_.reset();
}

void TestKovraConnection::start(const QString& key, const QStringList& sim_args) {
    // Extra arguments go after the port arguments; for example {"--kovra-auth", "silent"} makes
    // the simulator never answer an auth frame.
    sim_ = std::make_unique<FeedSim>(simulator_port_arguments(ports_) + sim_args);
    QVERIFY(sim_->ready());
    std::shared_ptr<ConfigData> config = config_with({catalog().KOVRA_ALL_URL});
    config->data_provider = DATA_PROVIDER_KOVRA;
    config->ws_config.kovra_api_key = key;
    // The ordered URL list is rebuilt after the provider and key are set, so the list the manager
    // reads reflects them.
    config->ws_urls = config->_build_ws_urls_ordered();
    use_config(config);
    sink_ = std::make_unique<Sink>();
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink_->callback(), options);
    runner_->start();
    // start() returns only after the manager reports the URL active and the simulator has logged
    // the connection, so every case begins on an open socket.
    QVERIFY(wait_until(
        [this] { return runner_->manager()->is_connection_active(catalog().KOVRA_ALL_URL); }));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected kovra:/all")));
}

void TestKovraConnection::without_a_key_the_public_stream_is_parsed() {
    LogCapture log;
    start(QString());
    // Two records are enough, because the public snapshot alone carries both cea and cenc.
    QVERIFY(wait_until([this] { return sink_->size() >= 2; }));
    QCOMPARE(status(), std::pair(QStringLiteral("none"), QStringLiteral("未配置 API Key")));
    const QStringList types = source_types(sink_->items());
    QVERIFY2(types.contains(QStringLiteral("cea")) && types.contains(QStringLiteral("cenc")),
             qPrintable(types.join(QLatin1Char(','))));
    // jma comes only in the full snapshot, so its absence shows that no full data arrives without
    // a key.
    QVERIFY(!types.contains(QStringLiteral("jma")));  // not public
    QVERIFY(auth_frames(0).isEmpty());
    QVERIFY(log.contains(QStringLiteral("未配置 Kovra API Key，跳过鉴权")));
}

void TestKovraConnection::a_key_is_sent_exactly_and_the_full_snapshot_follows_the_answer() {
    LogCapture log;
    // The service sends its public snapshot again between the key and the answer.
    start(kKey, {QStringLiteral("--kovra-auth"), QStringLiteral("snapshot-first")});
    QVERIFY(wait_status(QStringLiteral("ok")));
    QCOMPARE(status().second, QStringLiteral("鉴权成功，已接入完整数据流。"));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event received kovra:/all ")));
    // The frame is compared as a whole string, so the field order (type, appId, key) and the exact
    // key both matter.
    QCOMPARE(
        auth_frames(0),
        QStringList{QStringLiteral(
            R"(event received kovra:/all {"type":"auth","appId":"lumaris-feedsim","key":"feedsim-kovra-key"})")});
    QVERIFY(wait_until(
        [this] { return source_types(sink_->items()).contains(QStringLiteral("jma")); }));
    // Only the full snapshot was parsed: both public snapshots came while the answer was due.
    QCOMPARE(log.count(QStringLiteral("收到initial_all类型消息")), 1);
    // In snapshot order.
    QStringList order;
    // Keeps only the first appearance of each source, so the order below is the order in which
    // sources first arrived.
    for (const QString& t : source_types(sink_->items())) {
        if (!order.contains(t)) {
            order << t;
        }
    }
    const QStringList expected_order = {QStringLiteral("cea"), QStringLiteral("cea-pr"),
                                        QStringLiteral("jma"), QStringLiteral("cenc")};
    qsizetype last = -1;
    // Each expected source must first appear after the one before it. A missing source gives
    // indexOf -1, which is not above last (at least -1), so the case fails.
    for (const QString& t : expected_order) {
        const qsizetype at = order.indexOf(t);
        QVERIFY2(at > last, qPrintable(order.join(QLatin1Char(','))));
        last = at;
    }
    // Neither the key nor the auth frame may reach the log.
    QVERIFY(!log.contains(kKey));
}

void TestKovraConnection::a_refused_key_keeps_the_public_stream() {
    LogCapture log;
    start(QStringLiteral("wrong-key"));
    QVERIFY(wait_status(QStringLiteral("failed")));
    QCOMPARE(status().second, QStringLiteral("鉴权失败：API Key 或 AppId 无效"));
    // Public updates still come; full-stream ones do not reach this client.
    QVERIFY(
        sim_
            ->command(QStringLiteral(
                R"(send kovra {"type":"update","source":"jma","Data":{"eventId":"J1","placeName":"千葉県東方沖","shockTime":"${cst}","magnitude":5.1,"latitude":35.7,"longitude":140.9,"depth":30,"infoTypeName":"予報","updates":1}})"))
            .startsWith(QLatin1String("ok send kovra:/all clients=0")));
    QVERIFY(
        sim_
            ->command(QStringLiteral(
                R"(send kovra {"type":"update","source":"cenc","Data":{"eventId":"C9","placeName":"云南大理州漾濞县","shockTime":"${cst}","magnitude":4.4,"latitude":25.6,"longitude":99.8,"depth":10,"infoTypeName":"[正式测定]"}})"))
            .startsWith(QLatin1String("ok send kovra:/all clients=1")));
    // C9 must still be delivered, which shows that the refusal left the public stream parsed.
    QVERIFY(wait_until([this] {
        for (const Delivered& d : sink_->items()) {
            if (d.record.text(QStringLiteral("event_id")) == QLatin1String("C9")) {
                return true;
            }
        }
        return false;
    }));
    QVERIFY(!log.contains(QStringLiteral("wrong-key")));
}

void TestKovraConnection::a_key_given_while_connected_is_sent_without_reconnecting() {
    start(QString());
    QVERIFY(wait_status(QStringLiteral("none")));
    // Everything before the mark is ignored, so only frames and connections caused by the late key
    // are counted.
    const qsizetype mark = sim_->mark();
    // A key made only of whitespace is rejected with false; the key padded with a leading space is
    // accepted.
    QVERIFY(!runner_->manager()->send_kovra_auth(QStringLiteral("  ")));
    QVERIFY(runner_->manager()->send_kovra_auth(QStringLiteral(" ") + kKey));
    QVERIFY(wait_status(QStringLiteral("ok")));
    QVERIFY(wait_until(
        [this] { return source_types(sink_->items()).contains(QStringLiteral("jma")); }));
    QVERIFY(wait_until([&] { return auth_frames(mark).size() == 1; }));
    // No new connection event after the mark: the key went over the socket that was already open.
    QVERIFY(sim_->lines_with_prefix(mark, QStringLiteral("event connected kovra")).isEmpty());
}

void TestKovraConnection::a_reconnect_authenticates_again() {
    start(kKey);
    QVERIFY(wait_status(QStringLiteral("ok")));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event received kovra:/all")));
    // The mark separates the first connection's auth frame from the one sent after the reconnect.
    const qsizetype mark = sim_->mark();
    QVERIFY(
        sim_->command(QStringLiteral("close kovra 1001 restart")).startsWith(QLatin1String("ok")));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event connected kovra")));
    QVERIFY(wait_until([&] { return auth_frames(mark).size() == 1; }));
    QVERIFY(wait_status(QStringLiteral("ok")));
}

void TestKovraConnection::an_answer_that_never_comes_stops_holding_snapshots() {
    LogCapture log;
    // In silent mode the simulator never answers. The status goes through "pending" and then turns
    // "failed" once the wait runs out.
    start(kKey, {QStringLiteral("--kovra-auth"), QStringLiteral("silent")});
    QVERIFY(wait_status(QStringLiteral("pending")));
    QVERIFY(wait_status(QStringLiteral("failed")));
    QCOMPARE(status().second, QStringLiteral("等待鉴权响应超时，请检查网络或稍后重试"));
    // After the timeout, a snapshot sent by hand is parsed again, which shows that snapshots are
    // no longer held back.
    const int before = sink_->size();
    QVERIFY(
        sim_
            ->command(QStringLiteral(
                R"(send kovra {"type":"initial_all","cenc":{"Data":{"eventId":"S1","placeName":"四川甘孜州泸定县","shockTime":"${cst}","magnitude":3.9,"latitude":29.6,"longitude":102.1,"depth":12,"infoTypeName":"[正式测定]"}}})"))
            .startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] { return sink_->size() > before; }));
    QVERIFY(log.contains(QStringLiteral("Kovra 等待鉴权响应超时")));
}

// Each row gives a key, the extra simulator arguments, and the expected verdict and message. The
// whitespace key fails with its own message.
void TestKovraConnection::the_login_test_reports_the_verdict_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("sim_args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::newRow("accepted") << kKey << QStringList() << true
                              << QStringLiteral("鉴权成功，已接入完整数据流。");
    QTest::newRow("refused") << QStringLiteral("nope") << QStringList() << false
                             << QStringLiteral("鉴权失败：API Key 或 AppId 无效");
    QTest::newRow("refused without a message")
        << QStringLiteral("nope")
        << QStringList{QStringLiteral("--kovra-auth"), QStringLiteral("bare-error")} << false
        << QStringLiteral("鉴权失败");
    QTest::newRow("silent") << kKey
                            << QStringList{QStringLiteral("--kovra-auth"), QStringLiteral("silent")}
                            << false << QStringLiteral("等待鉴权响应超时，请检查网络或稍后重试");
    QTest::newRow("empty key") << QStringLiteral("   ") << QStringList() << false
                               << QStringLiteral("请先填写 Kovra API Key");
}

void TestKovraConnection::the_login_test_reports_the_verdict() {
    QFETCH(QString, key);
    QFETCH(QStringList, sim_args);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    // No runner is started here; test_kovra_auth opens its own connection to the simulator.
    sim_ = std::make_unique<FeedSim>(simulator_port_arguments(ports_) + sim_args);
    QVERIFY(sim_->ready());
    // On a thread of its own, as the login panel runs it.
    QFuture<KovraAuthTestResult> f = QtConcurrent::run([key] { return test_kovra_auth(key, 1.0); });
    // The limit is 20000 ms, which leaves room for the silent row's wait to run out.
    QVERIFY(wait_until([&] { return f.isFinished(); }, 20000));
    QCOMPARE(f.result().ok, ok);
    QCOMPARE(f.result().message, message);
    // The close of the test connection is checked only when a connection was made and answered.
    // The whitespace key never connects, and the silent row is skipped.
    if (!key.trimmed().isEmpty() && !sim_args.contains(QStringLiteral("silent"))) {
        // The test's connection is closed afterwards.
        QVERIFY(sim_->wait_prefix(0, QStringLiteral("event disconnected kovra:/all")));
    }
    // A refused handshake is a connection error.
    if (qstrcmp(QTest::currentDataTag(), "accepted") == 0) {
        QVERIFY(
            sim_->command(QStringLiteral("refuse kovra 503 1")).startsWith(QLatin1String("ok")));
        QFuture<KovraAuthTestResult> refused =
            QtConcurrent::run([] { return test_kovra_auth(kKey, 1.0); });
        QVERIFY(wait_until([&] { return refused.isFinished(); }, 20000));
        QVERIFY(!refused.result().ok);
        QVERIFY2(refused.result().message.startsWith(QStringLiteral("连接失败: ")),
                 qPrintable(refused.result().message));
    }
}

QTEST_MAIN(TestKovraConnection)
#include "test_kovra_connection.moc"
