// The status side of the settings window: how a source's connection reads, the hour of
// minute blocks on an injected clock, and the status tab and the custom-source line
// following a real connection to the feed simulator through connect, stall and close.
#include "acquisition/websocket_manager.h"
#include "config/config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "settings_test_support.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"
#include "settings_ui/status_model.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"

#include <QFrame>
#include <QLabel>
#include <QTabWidget>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// The connection manager's waits run 50 times faster: a heartbeat time-out of two minutes
// takes under three seconds.
constexpr double kTimeScale = 0.02;

// The bar as far as the status tab sees it: a real connection manager.
class ManagerHost : public SettingsHost {
public:
    // Backs the settings window with a real connection manager for status queries. Alert
    // simulation and key application report failure, and quitting does nothing.
    explicit ManagerHost(WebSocketManager* manager) : manager_(manager) {}
    QSet<QString> get_parsed_status_keys() const override { return {}; }
    QMap<QString, QString> get_data_source_status() const override {
        return manager_->get_connection_status();
    }
    QMap<QString, HealthStatus> get_data_source_health_snapshot() const override {
        return manager_->get_health_status();
    }
    QString get_custom_source_status(const QString& url) const override {
        // Goes through settings_services(), so http_custom_source_line can swap in a fixed poller
        // state.
        return settings_services().custom_http_source_status(url);
    }
    bool trigger_alert_simulation(const QString&, double, double) override { return false; }
    bool apply_kovra_api_key(const QString&) override { return false; }
    QSize caption_size() const override { return {1000, 100}; }
    void quit_application() override {}

private:
    WebSocketManager* manager_;
};

}  // namespace

class TestSettingsStatus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void a_connection_reads_data();
    void a_connection_reads();
    void minute_blocks_data();
    void minute_blocks();
    void the_strip_keeps_one_block_a_minute_for_an_hour();
    void cards_are_labelled_and_filtered();
    void http_custom_source_line_data();
    void http_custom_source_line();
    void status_tab_follows_a_real_connection();

private:
    std::unique_ptr<TestHome> home_;
    QTemporaryDir endpoints_dir_;
    // Port the first simulator listened on for P2PQuake; later simulators bind to it because the
    // deployment is not read again.
    int p2pquake_port_ = 0;
};

void TestSettingsStatus::initTestCase() {
    home_ = std::make_unique<TestHome>();
    // The deployment is read once: every simulator of this test listens on the first one's
    // ports.
    FeedSim first;
    QVERIFY(first.ready());
    p2pquake_port_ = first.port(QStringLiteral("p2pquake"));
    const QString endpoints = endpoints_dir_.filePath(QStringLiteral("endpoints.json"));
    QVERIFY(QFile::copy(first.endpoints_file(), endpoints));
    qputenv(kEndpointsEnvVar, endpoints.toUtf8());
    QCOMPARE(deployment().source_file, endpoints);
    (void)Config::instance();
}

void TestSettingsStatus::cleanupTestCase() {
    home_.reset();
}

// Rows map a state plus heartbeat time-out to a label and colour. The time-out changes only the
// connected state: connecting stays 重连中 either way. The unknown state "unconfigured" reads like
// unconnected.
void TestSettingsStatus::a_connection_reads_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("timed_out");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    QTest::newRow("connected") << "connected" << false << "正常"
                               << "#2ECC71";
    QTest::newRow("connected, heartbeat late") << "connected" << true << "心跳超时"
                                               << "#E74C3C";
    QTest::newRow("connecting") << "connecting" << false << "重连中"
                                << "#F39C12";
    QTest::newRow("connecting, late") << "connecting" << true << "重连中"
                                      << "#F39C12";
    QTest::newRow("disconnected") << "disconnected" << false << "断开"
                                  << "#E74C3C";
    QTest::newRow("unconnected") << "unconnected" << false << "未连接"
                                 << "#95A5A6";
    QTest::newRow("host left unset") << "unconfigured" << false << "未连接"
                                     << "#95A5A6";
}

void TestSettingsStatus::a_connection_reads() {
    QFETCH(QString, state);
    QFETCH(bool, timed_out);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    const SourceStatusView view = source_status_view(state, timed_out);
    QCOMPARE(view.text, text);
    QCOMPARE(view.colour, colour);
}

// A switched-off source gives an empty block whatever its state. Among enabled sources, only
// connected without a time-out is green, and never connected is empty.
void TestSettingsStatus::minute_blocks_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("timed_out");
    QTest::addColumn<int>("block");
    const int green = int(MinuteBlock::Green);
    const int red = int(MinuteBlock::Red);
    const int empty = int(MinuteBlock::Empty);
    QTest::newRow("connected") << true << "connected" << false << green;
    QTest::newRow("connected, late") << true << "connected" << true << red;
    QTest::newRow("reconnecting") << true << "connecting" << false << red;
    QTest::newRow("disconnected") << true << "disconnected" << false << red;
    QTest::newRow("never connected") << true << "unconnected" << false << empty;
    QTest::newRow("switched off") << false << "disconnected" << false << empty;
}

void TestSettingsStatus::minute_blocks() {
    QFETCH(bool, enabled);
    QFETCH(QString, state);
    QFETCH(bool, timed_out);
    QFETCH(int, block);
    QCOMPARE(int(minute_block(enabled, state, timed_out)), block);
}

// Only the first record within a calendar minute is kept. The records then run from 10:00:05
// through minute 74, 75 in all, and are cut to kMaxBlocks. For the Red of minute one to drop out,
// that limit must be at most 73.
void TestSettingsStatus::the_strip_keeps_one_block_a_minute_for_an_hour() {
    StatusHistory history;
    const QString url = QStringLiteral("wss://a.example.invalid/ws");
    QDateTime t = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:05Z"), Qt::ISODate);
    history.record(url, MinuteBlock::Green, t);
    history.record(url, MinuteBlock::Red, t.addSecs(30));  // same calendar minute: ignored
    QCOMPARE(history.blocks(url), (QList<MinuteBlock>{MinuteBlock::Green}));
    history.record(url, MinuteBlock::Red, t.addSecs(56));  // 10:01:01, the next minute
    QCOMPARE(history.blocks(url), (QList<MinuteBlock>{MinuteBlock::Green, MinuteBlock::Red}));
    for (int minute = 2; minute < 75; ++minute) {
        history.record(url, minute == 74 ? MinuteBlock::Empty : MinuteBlock::Green,
                       t.addSecs(minute * 60));
    }
    const QList<MinuteBlock> hour = history.blocks(url);
    QCOMPARE(hour.size(), StatusHistory::kMaxBlocks);
    QCOMPARE(hour.last(), MinuteBlock::Empty);
    QVERIFY(!hour.contains(MinuteBlock::Red));  // the oldest dropped out
    // A URL that was never recorded has no blocks.
    QVERIFY(history.blocks(QStringLiteral("wss://other.example.invalid/")).isEmpty());
}

void TestSettingsStatus::cards_are_labelled_and_filtered() {
    const SourceCatalog& c = catalog();
    const ConfigData& config = Config::instance();
    QCOMPARE(status_card_label(c.P2PQUAKE_WSS_URL, config), QStringLiteral("P2PQuake"));
    QCOMPARE(status_card_label(c.WOLFX_ALL_EEW_URL, config), QStringLiteral("Wolfx all"));
    QCOMPARE(status_card_label(c.WOLFX_CWA_EEW_URL, config), QStringLiteral("Wolfx cwa"));
    QCOMPARE(status_card_label(c.NOWQUAKE_CENCINT_WSS_URL, config), QStringLiteral("CENC烈度"));
    QCOMPARE(status_card_label(c.KOVRA_ALL_URL, config), QStringLiteral("Kovra"));
    // The label is the same with a token in the URL, so the token does not appear in it.
    QCOMPARE(
        status_card_label(
            whews_ws_url(QStringLiteral("all"), QString(), QStringLiteral("secret-token")), config),
        QStringLiteral("WeJet all"));
    QCOMPARE(status_card_label(c.OPENQUAKE_WS_ALL_URL, config), QStringLiteral("PancakesAPI"));
    // WeJet dedicated channels are left out; the rest are sorted.
    QMap<QString, QString> states{
        {c.WOLFX_ALL_EEW_URL, QStringLiteral("connected")},
        {whews_ws_url(QStringLiteral("cenc")), QStringLiteral("connected")}};
    QMap<QString, HealthStatus> health;
    health.insert(c.P2PQUAKE_WSS_URL, HealthStatus{});
    QStringList expected{c.P2PQUAKE_WSS_URL, c.WOLFX_ALL_EEW_URL};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(status_card_urls(states, health), expected);
}

// An empty URL reads as unconfigured whatever the poller says. The uppercase scheme row shows that
// HTTP URLs match regardless of case; after that, the poller's ok, error and unknown pick the
// line.
void TestSettingsStatus::http_custom_source_line_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("poller");
    QTest::addColumn<QString>("line");
    QTest::newRow("none") << ""
                          << "unknown"
                          << "状态：未配置";
    QTest::newRow("answering") << "https://feed.example.invalid/x"
                               << "ok"
                               << "状态：已连接";
    QTest::newRow("failing") << "HTTP://feed.example.invalid/x"
                             << "error"
                             << "状态：已断开";
    QTest::newRow("not polled yet") << "http://feed.example.invalid/x"
                                    << "unknown"
                                    << "状态：未连接";
}

void TestSettingsStatus::http_custom_source_line() {
    QFETCH(QString, url);
    QFETCH(QString, poller);
    QFETCH(QString, line);
    // The services are copied so the swapped poller can be put back for later tests.
    const SettingsServices saved = settings_services();
    settings_services().custom_http_source_status = [poller](const QString&) { return poller; };
    Config& config = Config::instance();
    config.custom_data_source_url = url;
    // Never started: its manager only gives ManagerHost something to answer from.
    WebSocketRunner runner([](const QString&, const EventRecord&) {});
    SettingsWindow window(config, std::make_unique<ManagerHost>(runner.manager()));
    window.show();
    window.tabs()->setCurrentIndex(SettingsWindow::kAdvanced);
    auto* page = static_cast<AdvancedPage*>(window.page(SettingsWindow::kAdvanced));
    QCOMPARE(page->custom_status_text(), line);
    settings_services() = saved;
    config.custom_data_source_url.clear();
}

void TestSettingsStatus::status_tab_follows_a_real_connection() {
    const SourceCatalog& c = catalog();
    // Binds to the port recorded in initTestCase, because the deployment already points there.
    FeedSim sim({QStringLiteral("--port"), QStringLiteral("p2pquake=%1").arg(p2pquake_port_),
                 QStringLiteral("--p2pquake-liveness"), QStringLiteral("200")});
    QVERIFY(sim.ready());
    Config& config = Config::instance();
    config.enabled_sources.set(TALVO_MASTER_KEY, false);
    config.enabled_sources.set(AUX_SOURCES_MASTER_KEY, true);
    config.enabled_sources.set(c.P2PQUAKE_WSS_URL, true);
    switch_wolfx_off(config);  // only P2PQuake
    // The custom source line reads the same connection.
    config.custom_data_source_url = c.P2PQUAKE_WSS_URL;
    config.ws_urls = config._build_ws_urls_ordered();
    // Publishes the config so the runner started below connects to P2PQuake only.
    config.publish_snapshot();
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    WebSocketRunner runner([](const QString&, const EventRecord&) {}, options);
    runner.start();

    QDateTime clock = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00Z"), Qt::ISODate);
    // The history is process-wide, so it is cleared here; the block count checked at the end
    // starts from zero.
    process_status_history().clear();
    SettingsWindow window(config, std::make_unique<ManagerHost>(runner.manager()));
    window.set_clock([&clock] { return clock; });
    window.show();
    window.tabs()->setCurrentIndex(SettingsWindow::kStatus);
    auto* page = static_cast<StatusPage*>(window.page(SettingsWindow::kStatus));
    auto* advanced = static_cast<AdvancedPage*>(window.page(SettingsWindow::kAdvanced));
    // Refreshes on every poll, since the card only changes when the status is refreshed.
    auto reads = [&](const QString& text) {
        return wait_until([&] {
            window.refresh_status_now();
            return page->card_status_text(c.P2PQUAKE_WSS_URL) == text;
        });
    };
    // The next minute of the injected clock records a block of the state now shown.
    auto next_minute = [&] {
        clock = clock.addSecs(60);
        window.refresh_status_now();
    };

    // Mark 0 searches the simulator's log from its very start.
    QVERIFY(sim.wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws")));
    QVERIFY(reads(QStringLiteral("状态：正常")));
    next_minute();
    QCOMPARE(page->card_urls(), QStringList{c.P2PQUAKE_WSS_URL});
    // Kept so it can be shown later that a status change updates these frames rather than
    // rebuilding them.
    const QList<QFrame*> cards_before = page->findChildren<QFrame*>(QStringLiteral("settingsCard"));
    advanced->refresh_custom_status();
    QCOMPARE(advanced->custom_status_text(), QStringLiteral("状态：已连接"));

    // The peer goes silent: the heartbeat times out while the socket stays open. Only a
    // connection that has had a heartbeat can miss one, so wait for the first.
    QVERIFY(wait_until([&] {
        return runner.manager()->get_health_status().value(c.P2PQUAKE_WSS_URL).last_heartbeat_ts >
               0;
    }));
    QVERIFY(sim.command(QStringLiteral("stall p2pquake")).startsWith(QLatin1String("ok")));
    QVERIFY(reads(QStringLiteral("状态：心跳超时")));
    next_minute();
    // The same card, updated in place.
    QCOMPARE(page->findChildren<QFrame*>(QStringLiteral("settingsCard")), cards_before);

    // The peer closes and refuses every new handshake: reconnecting or disconnected.
    QVERIFY(sim.command(QStringLiteral("resume p2pquake")).startsWith(QLatin1String("ok")));
    // With every new handshake refused, the close leaves the connection unable to come back, so it
    // stays reconnecting or disconnected.
    QVERIFY(sim.command(QStringLiteral("refuse p2pquake 503 all")).startsWith(QLatin1String("ok")));
    QVERIFY(sim.command(QStringLiteral("close p2pquake 1001 maintenance"))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] {
        window.refresh_status_now();
        const QString text = page->card_status_text(c.P2PQUAKE_WSS_URL);
        return text == QStringLiteral("状态：重连中") || text == QStringLiteral("状态：断开");
    }));
    advanced->refresh_custom_status();
    QVERIFY(advanced->custom_status_text() == QStringLiteral("状态：重连中") ||
            advanced->custom_status_text() == QStringLiteral("状态：已断开"));
    next_minute();

    // One block per minute of the injected clock (after the one of the opening minute):
    // normal, late, reconnecting.
    const QList<MinuteBlock> blocks = process_status_history().blocks(c.P2PQUAKE_WSS_URL);
    // Four blocks: one recorded when the window opened, plus one for each of the three next_minute
    // calls.
    QCOMPARE(blocks.size(), 4);
    // The first block is skipped because its colour depends on whether the connection was already
    // up when the window opened.
    QCOMPARE(blocks.mid(1),
             (QList<MinuteBlock>{MinuteBlock::Green, MinuteBlock::Red, MinuteBlock::Red}));
    // Stopping the runner must succeed before the custom URL is cleared for the tests after this
    // one.
    QVERIFY(runner.stop());
    config.custom_data_source_url.clear();
}

QTEST_MAIN(TestSettingsStatus)
#include "test_settings_status.moc"
