// The auxiliary sources end to end against the simulator: PancakesAPI and a user's WebSocket
// feed through the real WebSocket manager, the typhoon and a user's HTTP feed through the
// real poller, each playing the simulator's shipped scenario.
#include "acquisition/http_polling.h"
#include "acquisition/websocket_manager.h"
#include "config/config_data.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// The poller's waits run five times faster: a 1 s interval is 200 ms.
constexpr double kPollScale = 0.2;

// Gives the source name of each delivered item in delivery order, so one QCOMPARE checks both
// which sources delivered and in what order.
QStringList names_of(const QList<Delivered>& items) {
    QStringList out;
    for (const Delivered& d : items) {
        out << d.source_name;
    }
    return out;
}

// Only what the test switches on: the default table polls or dials other services.
std::shared_ptr<ConfigData> only(const QStringList& keys) {
    // Starts from the default table, switches off every enabled key except those containing
    // "://master", then switches on just `keys`; with an empty list only those master keys keep
    // their value.
    auto c = config_with({});
    QStringList on;
    for (const auto& [key, value] : c->enabled_sources) {
        if (value && !key.contains(QLatin1String("://master"))) {
            on << key;
        }
    }
    // The keys are gathered in the loop above and switched off here, so the table is not changed
    // while it is being walked.
    for (const QString& key : on) {
        c->enabled_sources.set(key, false);
    }
    for (const QString& key : keys) {
        c->enabled_sources.set(key, true);
    }
    // The WebSocket URL list is rebuilt from the changed switches, so a connection is dialled only
    // for a source that is still on.
    c->ws_urls = c->_build_ws_urls_ordered();
    c->message_config.disable_warning_expiry_for_test = true;
    return c;
}

}  // namespace

class TestAuxSources : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void pancakes_stream_revises_warns_and_cancels();
    void custom_websocket_feed_data();
    void custom_websocket_feed();
    void custom_http_feed_in_every_shape();
    void typhoon_track_is_followed();

private:
    // Plays a shipped scenario at the given speed and waits for its end; returns "ok" or the text
    // to report on failure.
    QString play(const QString& scenario, int speed);

    std::unique_ptr<TestHome> home_;
    // The deployment is read once per process: one simulator for the whole run.
    std::unique_ptr<FeedSim> sim_;
    // Stopped and dropped in cleanup after each test, so no manager outlives the test that started
    // it.
    std::unique_ptr<WebSocketRunner> runner_;
};

// The simulator runs three services, and its openquake service is started with a status setting of
// 100, which the scenario test relies on for frequent non-record status frames.
void TestAuxSources::initTestCase() {
    home_ = std::make_unique<TestHome>();
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--services"), QStringLiteral("openquake,custom,talvo"),
                    QStringLiteral("--openquake-status"), QStringLiteral("100")});
    QVERIFY2(sim_->ready(), qPrintable(sim_->log()));
    // Set before the first catalog lookup, since the deployment is read only once per process; the
    // two checks confirm the endpoints file took effect.
    qputenv(kEndpointsEnvVar, sim_->endpoints_file().toUtf8());
    QVERIFY(is_endpoint_configured(catalog().OPENQUAKE_WS_ALL_URL));
    QVERIFY(is_endpoint_configured(catalog().TALVO_TYPHOON_HTTP));
}

void TestAuxSources::cleanup() {
    if (runner_) {
        // A runner that does not stop fails the test here, rather than leaking into the next test.
        QVERIFY(runner_->stop());
        runner_.reset();
    }
}

// Plays a shipped scenario and waits for its end; the answer of the play command.
QString TestAuxSources::play(const QString& scenario, int speed) {
    // The mark is taken before the command, so wait_prefix only matches a play-done event that
    // follows this play and never one left by an earlier play.
    const qsizetype from = sim_->mark();
    const QString answer =
        sim_->command(QStringLiteral("play %1 speed=%2").arg(scenario).arg(speed));
    // An answer that is not "ok", or that reports any skipped step, is returned as is so the
    // caller's failure message shows it.
    if (!answer.startsWith(QLatin1String("ok")) || !answer.contains(QLatin1String("skipped=0"))) {
        return answer;
    }
    // One minute at most for the scenario to finish.
    if (!sim_->wait_prefix(from, QStringLiteral("event play-done"), 60000)) {
        return QStringLiteral("no play-done: ") + answer;
    }
    return QStringLiteral("ok");
}

void TestAuxSources::pancakes_stream_revises_warns_and_cancels() {
    auto config = only({catalog().OPENQUAKE_WS_ALL_URL});
    // Every parse flag is turned on so each kind of record in the scenario is parsed rather than
    // filtered out.
    for (const QString& flag : OPENQUAKE_PARSE_FLAGS()) {
        config->message_config.set_parse_flag(flag, true);
    }
    use_config(config);
    Sink sink;
    LogCapture log;
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink.callback(), options);
    // The mark comes before start(), so the "connected" event cannot slip past the wait.
    const qsizetype from = sim_->mark();
    runner_->start();
    QVERIFY(sim_->wait_prefix(from, QStringLiteral("event connected openquake:")));
    const QString played = play(QStringLiteral("openquake_globalquake_revisions"), 20);
    QVERIFY2(played == QLatin1String("ok"), qPrintable(played));
    // Six records are expected; on a timeout the failure message carries the last 3000 characters
    // of the log.
    QVERIFY2(wait_until([&] { return sink.size() >= 6; }), qPrintable(log.text().right(3000)));
    // Status frames came every 100 ms throughout; none of them, nor the "connected" frame on
    // joining, is a record.
    const QList<Delivered> items = sink.items();
    QCOMPARE(names_of(items),
             (QStringList{QStringLiteral("openquake_gq"), QStringLiteral("openquake_gq"),
                          QStringLiteral("openquake_gq"), QStringLiteral("openquake_nmefc"),
                          QStringLiteral("openquake_cma"), QStringLiteral("openquake_gq")}));
    // The revisions and the cancellation are one event.
    const QString id = QStringLiteral("openquake_gq:gq-rehearsal-1");
    QStringList magnitudes;
    // Items 0, 1, 2 and 5 all belong to the same event; items 3 and 4 come from two other sources.
    for (const int i : {0, 1, 2, 5}) {
        QCOMPARE(items[i].record.text(QStringLiteral("event_id")), id);
    }
    for (const int i : {0, 1, 2}) {
        magnitudes << items[i].record.text(QStringLiteral("magnitude"));
        QVERIFY(!items[i].record.flag(QStringLiteral("cancel")));
    }
    QCOMPARE(magnitudes,
             (QStringList{QStringLiteral("6.1"), QStringLiteral("6.6"), QStringLiteral("6.9")}));
    QVERIFY(items[5].record.flag(QStringLiteral("cancel")));
    QVERIFY(items[3].record.flag(QStringLiteral("is_tsunami")));
    QCOMPARE(items[3].record.place_name(), QStringLiteral("台湾东部海域"));
    QCOMPARE(items[4].record.text(QStringLiteral("title")),
             QStringLiteral("中央气象台发布大风蓝色预警"));
    // The connection is still up after the whole scenario has been played.
    QCOMPARE(runner_->manager()->get_connection_status().value(catalog().OPENQUAKE_WS_ALL_URL),
             QStringLiteral("connected"));
}

// Three frame shapes: a flat object, the same fields nested under "Data", and a top-level array in
// which the second record names its own source, so it is delivered under "my_station". The array
// also gives its times as epoch seconds and as epoch milliseconds.
void TestAuxSources::custom_websocket_feed_data() {
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("places");

    QTest::newRow("flat")
        << QStringLiteral(
               R"({"placeName":"四川泸定","shockTime":"${cst-20}","magnitude":5.2,"latitude":29.6,"longitude":102.1})")
        << QStringList{QStringLiteral("custom")} << QStringList{QStringLiteral("四川泸定")};
    QTest::newRow("nested under Data")
        << QStringLiteral(
               R"({"Data":{"placeName":"云南大理","shockTime":"${cst-20}","magnitude":4.6}})")
        << QStringList{QStringLiteral("custom")} << QStringList{QStringLiteral("云南大理")};
    QTest::newRow("array, one naming its own source")
        << QStringLiteral(
               R"([{"id":"a1","placeName":"甲","shockTime":"${epoch}","magnitude":4.1},)"
               R"({"id":"a2","source_type":"my_station","placeName":"乙","shockTime":"${epoch_ms}","magnitude":5}])")
        << QStringList{QStringLiteral("custom"), QStringLiteral("my_station")}
        << QStringList{QStringLiteral("甲"), QStringLiteral("乙")};
}

void TestAuxSources::custom_websocket_feed() {
    QFETCH(QString, frame);
    QFETCH(QStringList, names);
    QFETCH(QStringList, places);
    auto config = only({});
    // only() has already built ws_urls; the custom URL is set afterwards, so the list is rebuilt
    // once more for the custom source to be dialled.
    config->custom_data_source_url = sim_->ws_url(QStringLiteral("custom"), QStringLiteral("/ws"));
    config->ws_urls = config->_build_ws_urls_ordered();
    use_config(config);
    Sink sink;
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink.callback(), options);
    const qsizetype from = sim_->mark();
    runner_->start();
    QVERIFY(sim_->wait_prefix(from, QStringLiteral("event connected custom:/ws")));
    // Sends the frame to the clients of the simulator's custom:/ws endpoint; an answer that does
    // not start with "ok" fails the test with that answer.
    const QString answer = sim_->command(QStringLiteral("send custom:/ws ") + frame);
    QVERIFY2(answer.startsWith(QLatin1String("ok")), qPrintable(answer));
    QVERIFY(wait_until([&] { return sink.size() >= names.size(); }));
    const QList<Delivered> items = sink.items();
    QCOMPARE(names_of(items), names);
    // The previous year is accepted as well, for a run close to the turn of the year.
    const QString year = QString::number(QDate::currentDate().year());
    for (qsizetype i = 0; i < items.size(); ++i) {
        QCOMPARE(items[i].record.place_name(), places[i]);
        // Seconds and milliseconds since the epoch both give today, never 1970.
        const QString shock = items[i].record.text(QStringLiteral("shock_time"));
        QVERIFY2(shock.startsWith(year) || shock.startsWith(QString::number(year.toInt() - 1)),
                 qPrintable(shock));
    }
}

void TestAuxSources::custom_http_feed_in_every_shape() {
    const QString url = sim_->http_url(QStringLiteral("custom"), QStringLiteral("/feed.json"));
    auto config = only({});
    config->custom_data_source_url = url;
    // A 1 s interval scaled by kPollScale (0.2) polls every 200 ms.
    config->http_poll_intervals.set(CUSTOM_HTTP_POLL_KEY, 1);
    use_config(config);
    Sink sink;
    HTTPPollingManager manager(sink.callback(), {kPollScale});
    manager.start_all_connections();
    // Exactly one polled URL shows that only() switched off every other polled source.
    QCOMPARE(manager.polled_urls(), QStringList{url});
    // Slow enough that every stored body is polled at least once on a loaded machine.
    const QString played = play(QStringLiteral("custom_feed_shapes"), 2);
    QVERIFY2(played == QLatin1String("ok"), qPrintable(played));
    QVERIFY(wait_until([&] { return sink.size() >= 4; }));
    // Polling is stopped before the items are read, so nothing can arrive between the count check
    // and the comparison.
    manager.stop_all();
    const QList<Delivered> items = sink.items();
    QCOMPARE(names_of(items),
             (QStringList{QStringLiteral("custom"), QStringLiteral("custom"),
                          QStringLiteral("custom"), QStringLiteral("my_station")}));
    QCOMPARE(items[1].record.place_name(), QStringLiteral("云南大理州漾濞县"));
    // The array's first record gives its time in seconds.
    const QString shock = items[2].record.text(QStringLiteral("shock_time"));
    QVERIFY2(!shock.startsWith(QLatin1String("1970")), qPrintable(shock));
}

void TestAuxSources::typhoon_track_is_followed() {
    const QString url = catalog().TALVO_TYPHOON_HTTP;
    auto config = only({url});
    config->http_poll_intervals.set(url, 1);
    use_config(config);
    Sink sink;
    HTTPPollingManager manager(sink.callback(), {kPollScale});
    manager.start_all_connections();
    QCOMPARE(manager.polled_urls(), QStringList{url});
    const QString played = play(QStringLiteral("talvo_typhoon_track"), 2);
    QVERIFY2(played == QLatin1String("ok"), qPrintable(played));
    // The last body says the typhoon is gone: polled after it, nothing more comes.
    const QString ep = QStringLiteral("talvo:/get/typhoon.php");
    // Reads the number after "requests=" in the stats answer for the typhoon endpoint; an answer
    // without it gives 0.
    auto requests = [&] {
        return sim_->command(QStringLiteral("stats ") + ep)
            .section(QStringLiteral("requests="), 1)
            .section(QLatin1Char(' '), 0, 0)
            .toInt();
    };
    const int before = requests();
    // Two more requests after play-done mean the final body was served at least once more; the
    // exact count of three records below then shows that it produced nothing new.
    QVERIFY(wait_until([&] { return requests() >= before + 2; }));
    manager.stop_all();
    const QList<Delivered> items = sink.items();
    QCOMPARE(names_of(items),
             (QStringList{QStringLiteral("talvo_typhoon"), QStringLiteral("talvo_typhoon"),
                          QStringLiteral("talvo_typhoon")}));
    QCOMPARE(items.last().record.text(QStringLiteral("Ckposition")),
             QStringLiteral("北纬22.10°，东经121.90°"));
}

QTEST_GUILESS_MAIN(TestAuxSources)
#include "test_aux_sources.moc"
