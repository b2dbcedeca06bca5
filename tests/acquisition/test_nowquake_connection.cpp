// The NowQuake connection against the simulator through the real manager: the latest event
// fetched right after opening and before frames received meanwhile, one record for a
// fetched event pushed again, a fresh fetch after each reconnect, an event id that must stay
// one path segment, damaged contours, and a stop while the fetch hangs.
#include "acquisition/websocket_manager.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Joins a command word that ends in its own space with its payload, for example "send
// nowquake:/websocket " plus event JSON.
QString cmd(const char* verb, const QString& rest = QString()) {
    return QString::fromUtf8(verb) + rest;
}

// Starts the simulator with only the intensity service, on the given port.
QStringList sim_args(int port) {
    return {QStringLiteral("--services"), QStringLiteral("nowquake"), QStringLiteral("--port"),
            QStringLiteral("nowquake=%1").arg(port)};
}

// An event as the service sends it; `stations` stations, contours as JSON (the simulator
// compresses them).
QString event_json(const QString& id, int stations, bool contours = false) {
    // Builds the station entries with a comma before all but the first. For stations=3 the
    // longitudes are 102.0, 102.1 and 102.2. The count later shows up as the size of the record's
    // instrument intensity array.
    QString list;
    for (int i = 0; i < stations; ++i) {
        list +=
            QStringLiteral(R"(%1{"longitude":102.%2,"latitude":29.6,"int":5.5,"pga":120,)"
                           R"("pgv":9,"location_name":{"province":"四川省","county":"泸定县"}})")
                .arg(i == 0 ? QString() : QStringLiteral(","))
                .arg(i);
    }
    QJsonObject o{{QStringLiteral("type"), QStringLiteral("data")},
                  {QStringLiteral("eq_id"), id},
                  {QStringLiteral("hypocenter"), QStringLiteral("四川甘孜州泸定县")},
                  {QStringLiteral("happen_time"), 1700000000000.0},
                  {QStringLiteral("magnitude"), 5.2},
                  {QStringLiteral("latitude"), 29.59},
                  {QStringLiteral("longitude"), 102.08},
                  {QStringLiteral("depth"), 12},
                  {QStringLiteral("update_time"), QStringLiteral("2023-11-15 06:20:00")},
                  {QStringLiteral("maxintensity"), 7},
                  {QStringLiteral("info"), QStringLiteral("最大烈度7度")}};
    // The station list is parsed back into a JSON array, so the event carries real objects rather
    // than a string.
    o.insert(QStringLiteral("stations"),
             QJsonDocument::fromJson(QStringLiteral("[%1]").arg(list).toUtf8()).array());
    // With contours, the forecast is one Point feature; the decoded record is expected to hold a
    // feature collection of size 1.
    if (contours) {
        o.insert(QStringLiteral("forecast"),
                 QJsonDocument::fromJson(R"([{"type":"Feature","properties":{"intensity":6},)"
                                         R"("geometry":{"type":"Point","coordinates":[102,29]}}])")
                     .array());
    }
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QStringList ids(const QList<Delivered>& items) {
    QStringList out;
    for (const Delivered& d : items) {
        out << d.record.event_id();
    }
    return out;
}

// Reads the number after "requests=" in the stats answer. The word is 9 characters long, so mid(at
// + 9) starts at the digits, and section() stops at the next space: "... requests=2 ..." gives 2.
// With no such word the result is -1, so any count comparison fails.
int requests(FeedSim& sim, const QString& ep) {
    const QString answer = sim.command(QStringLiteral("stats ") + ep);
    const int at = answer.indexOf(QStringLiteral("requests="));
    return at < 0 ? -1 : answer.mid(at + 9).section(QLatin1Char(' '), 0, 0).toInt();
}

}  // namespace

// Each case starts its own simulator on the shared port before calling start(); cleanup stops the
// runner before dropping the simulator and sink.
class TestNowquakeConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void first_fetch_goes_before_frames_received_meanwhile();
    void each_reconnect_fetches_again();
    void an_id_with_a_slash_stays_one_segment();
    void damaged_contours_keep_the_record_data();
    void damaged_contours_keep_the_record();
    void stop_while_the_fetch_hangs();

private:
    void start();
    QString url() const { return catalog().NOWQUAKE_CENCINT_WSS_URL; }

    std::unique_ptr<TestHome> home_;
    QTemporaryDir endpoints_dir_;
    int port_ = 0;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<WebSocketRunner> runner_;
};

// Logging goes down to debug level for the console, so LogCapture can see the debug messages the
// cases look for.
void TestNowquakeConnection::initTestCase() {
    home_ = std::make_unique<TestHome>();
    get_logger().set_console_level(LogLevel::Debug);
    // The deployment is read once per process: every simulator of the run uses one port,
    // taken below the kernel's ephemeral range.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
        // The port is drawn from [20000, 32000), and up to 20 draws are tried. A draw whose
        // simulator fails to start is skipped; the first one that works fixes the port.
        const int port = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(12000));
        FeedSim first(sim_args(port));
        if (!first.ready()) {
            continue;
        }
        const QString endpoints = endpoints_dir_.filePath(QStringLiteral("endpoints.json"));
        QVERIFY(QFile::copy(first.endpoints_file(), endpoints));
        // The endpoints file is copied out before `first` is destroyed at the end of the
        // iteration, and the environment variable is set before the catalog is read.
        qputenv(kEndpointsEnvVar, endpoints.toUtf8());
        port_ = port;
    }
    QVERIFY(port_ > 0);
    // These checks confirm that the catalog now points both the socket URL and the HTTP base at
    // the chosen local port.
    QCOMPARE(url(), QStringLiteral("ws://127.0.0.1:%1/websocket").arg(port_));
    QCOMPARE(catalog().NOWQUAKE_CENCINT_HTTP_BASE,
             QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

void TestNowquakeConnection::cleanup() {
    if (runner_) {
        QVERIFY(runner_->stop());
        runner_.reset();
    }
    sim_.reset();
    sink_.reset();
}

// Only the manager is started here, without waiting; each case has already started and primed its
// simulator.
void TestNowquakeConnection::start() {
    use_config(config_with({url()}));
    sink_ = std::make_unique<Sink>();
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink_->callback(), options);
    runner_->start();
}

// The stall holds the event-detail request, while the last-id request is still answered with 200.
void TestNowquakeConnection::first_fetch_goes_before_frames_received_meanwhile() {
    sim_ = std::make_unique<FeedSim>(sim_args(port_));
    QVERIFY(sim_->ready());
    QVERIFY(sim_->command(cmd("store nowquake:/websocket ", event_json(QStringLiteral("CC1"), 2)))
                .startsWith(QLatin1String("ok")));
    QVERIFY(
        sim_->command(QStringLiteral("stall nowquake:/event/")).startsWith(QLatin1String("ok")));
    LogCapture log;
    start();
    // The fetch waits on /event/; a push arriving meanwhile is held behind it.
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event http nowquake:/lastid 200")));
    QVERIFY(sim_->command(cmd("send nowquake:/websocket ", event_json(QStringLiteral("CC2"), 3)))
                .contains(QStringLiteral("clients=1")));
    // The pushed frame is counted as received, but nothing is delivered while the fetch is
    // pending, so pushes wait behind it.
    QVERIFY(wait_until(
        [this] { return runner_->manager()->connection_stats(url()).frames_received >= 1; }));
    QCOMPARE(sink_->size(), 0);
    QVERIFY(
        sim_->command(QStringLiteral("resume nowquake:/event/")).startsWith(QLatin1String("ok")));
    // After resume, the fetched CC1 comes first and then the held CC2. Only the fetched record
    // suppresses speech.
    QVERIFY(wait_until([this] { return sink_->size() >= 2; }));
    QList<Delivered> items = sink_->items();
    QCOMPARE(ids(items), (QStringList{QStringLiteral("CC1"), QStringLiteral("CC2")}));
    QCOMPARE(items.at(0).source_name, QStringLiteral("cenc-ir"));
    QVERIFY(items.at(0).record.suppress_tts());
    QVERIFY(!items.at(1).record.suppress_tts());
    QCOMPARE(items.at(0)
                 .record.value(QStringLiteral("cenc_ir_instrument_intensity_json"))
                 .toArray()
                 .size(),
             2);
    QVERIFY(log.contains(QStringLiteral("Nowquake 首连已拉取最新烈度速报: CC1")));

    // CC2 pushed again unchanged: nothing; with one more station: a new record.
    sim_->command(cmd("send nowquake:/websocket ", event_json(QStringLiteral("CC2"), 3)));
    sim_->command(cmd("send nowquake:/websocket ", event_json(QStringLiteral("CC2"), 4)));
    QVERIFY(wait_until([this] { return sink_->size() >= 3; }));
    QCOMPARE(ids(sink_->items()),
             (QStringList{QStringLiteral("CC1"), QStringLiteral("CC2"), QStringLiteral("CC2")}));
    QCOMPARE(sink_->items()
                 .at(2)
                 .record.value(QStringLiteral("cenc_ir_instrument_intensity_json"))
                 .toArray()
                 .size(),
             4);
}

void TestNowquakeConnection::each_reconnect_fetches_again() {
    sim_ = std::make_unique<FeedSim>(sim_args(port_));
    QVERIFY(sim_->ready());
    QVERIFY(sim_->command(cmd("store nowquake:/websocket ", event_json(QStringLiteral("CC1"), 2)))
                .startsWith(QLatin1String("ok")));
    LogCapture log;
    start();
    QVERIFY(wait_until([this] { return sink_->size() >= 1; }));
    // The fetched event pushed unchanged: still one record.
    const qsizetype mark = sim_->mark();
    QVERIFY(sim_->command(cmd("send nowquake:/websocket ", event_json(QStringLiteral("CC1"), 2)))
                .contains(QStringLiteral("clients=1")));
    // CC9 arrives after the resent CC1, so seeing exactly CC1 then CC9 proves that the resend made
    // no record.
    sim_->command(cmd("send nowquake:/websocket ",
                      event_json(QStringLiteral("CC9"), 1)));  // a marker after it
    QVERIFY(wait_until([this] { return sink_->size() >= 2; }));
    QCOMPARE(ids(sink_->items()), (QStringList{QStringLiteral("CC1"), QStringLiteral("CC9")}));

    // A newer event arrives while the connection is down; the reconnect fetches it.
    QVERIFY(sim_->command(cmd("store nowquake:/websocket ", event_json(QStringLiteral("CC3"), 5)))
                .startsWith(QLatin1String("ok")));
    QVERIFY(
        sim_->command(QStringLiteral("drop nowquake:/websocket")).startsWith(QLatin1String("ok")));
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event disconnected nowquake:/websocket")));
    QVERIFY(wait_until([this] { return sink_->size() >= 3; }));
    QCOMPARE(ids(sink_->items()),
             (QStringList{QStringLiteral("CC1"), QStringLiteral("CC9"), QStringLiteral("CC3")}));
    // A record fetched on reconnect suppresses speech, like the first fetch.
    QVERIFY(sink_->items().at(2).record.suppress_tts());
    QCOMPARE(requests(*sim_, QStringLiteral("nowquake:/lastid")), 2);

    // Nothing new at the next reconnect: the fetch gives no record.
    QVERIFY(
        sim_->command(QStringLiteral("drop nowquake:/websocket")).startsWith(QLatin1String("ok")));
    QVERIFY(
        wait_until([&] { return log.count(QStringLiteral("Nowquake 首连无可用烈度速报")) >= 1; }));
    QCOMPARE(requests(*sim_, QStringLiteral("nowquake:/lastid")), 3);
    QCOMPARE(sink_->size(), 3);
}

void TestNowquakeConnection::an_id_with_a_slash_stays_one_segment() {
    sim_ = std::make_unique<FeedSim>(sim_args(port_));
    QVERIFY(sim_->ready());
    // The id contains "..", "/" and "?". A single request under /event/ and the unchanged id in
    // the record show that it travelled as one path segment.
    QVERIFY(
        sim_->command(cmd("store nowquake:/websocket ", event_json(QStringLiteral("../a/b?c"), 1)))
            .startsWith(QLatin1String("ok")));
    start();
    QVERIFY(wait_until([this] { return sink_->size() >= 1; }));
    QCOMPARE(sink_->items().at(0).record.event_id(), QStringLiteral("../a/b?c"));
    QCOMPARE(requests(*sim_, QStringLiteral("nowquake:/event/")), 1);
}

// In the first three modes the contours decode and stay on the record. In the other four they are
// damaged and the record is kept without them.
void TestNowquakeConnection::damaged_contours_keep_the_record_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("contours");
    for (const char* mode : {"normal", "quoted", "nosize"}) {
        QTest::newRow(mode) << QString::fromLatin1(mode) << true;
    }
    for (const char* mode : {"bomb", "notbase64", "notzstd", "truncated"}) {
        QTest::newRow(mode) << QString::fromLatin1(mode) << false;
    }
}

// The forecast mode applies both to pushes and to stored events. The damaged modes log one
// decompression failure for the push and one for the fetch, so two in all.
void TestNowquakeConnection::damaged_contours_keep_the_record() {
    QFETCH(QString, mode);
    QFETCH(bool, contours);
    sim_ = std::make_unique<FeedSim>(sim_args(port_));
    QVERIFY(sim_->ready());
    QVERIFY(
        sim_->command(QStringLiteral("nowquake forecast ") + mode).startsWith(QLatin1String("ok")));
    LogCapture log;
    start();
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected nowquake:/websocket")));
    // The first fetch finds nothing stored, so the manager is connected and idle before CC7 is
    // pushed.
    QVERIFY(
        wait_until([&] { return log.contains(QStringLiteral("Nowquake 首连无可用烈度速报")); }));
    // Pushed, and fetched after a reconnect: both paths decode alike.
    QVERIFY(
        sim_->command(cmd("send nowquake:/websocket ", event_json(QStringLiteral("CC7"), 2, true)))
            .contains(QStringLiteral("clients=1")));
    // This limit is three times the usual wait; on failure the captured log is printed.
    QVERIFY2(wait_until([this] { return sink_->size() >= 1; }, 3 * kWaitMs),
             qPrintable(log.text()));
    QVERIFY(
        sim_->command(cmd("store nowquake:/websocket ", event_json(QStringLiteral("CC8"), 2, true)))
            .startsWith(QLatin1String("ok")));
    QVERIFY(
        sim_->command(QStringLiteral("drop nowquake:/websocket")).startsWith(QLatin1String("ok")));
    QVERIFY2(wait_until([this] { return sink_->size() >= 2; }, 3 * kWaitMs),
             qPrintable(log.text()));
    const QList<Delivered> items = sink_->items();
    QCOMPARE(ids(items), (QStringList{QStringLiteral("CC7"), QStringLiteral("CC8")}));
    for (const Delivered& d : items) {
        QCOMPARE(d.record.contains(QStringLiteral("cenc_ir_contour_geojson")), contours);
        if (contours) {
            QCOMPARE(d.record.value(QStringLiteral("cenc_ir_contour_geojson"))
                         .toObject()
                         .value(QStringLiteral("features"))
                         .toArray()
                         .size(),
                     1);
        }
    }
    QCOMPARE(log.count(QStringLiteral("[cenc-ir/nowquake] forecast 解压失败: ")), contours ? 0 : 2);
}

// The event fetch hangs, and stop() must still return true. Once the runner is gone, no record
// from the abandoned fetch reaches the sink.
void TestNowquakeConnection::stop_while_the_fetch_hangs() {
    sim_ = std::make_unique<FeedSim>(sim_args(port_));
    QVERIFY(sim_->ready());
    QVERIFY(sim_->command(cmd("store nowquake:/websocket ", event_json(QStringLiteral("CC1"), 2)))
                .startsWith(QLatin1String("ok")));
    QVERIFY(
        sim_->command(QStringLiteral("stall nowquake:/event/")).startsWith(QLatin1String("ok")));
    start();
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event http nowquake:/lastid 200")));
    // The fetch is abandoned with the connection: the stop keeps its limit, nothing follows.
    QVERIFY(runner_->stop());
    runner_.reset();
    QCOMPARE(sink_->size(), 0);
}

QTEST_GUILESS_MAIN(TestNowquakeConnection)
#include "test_nowquake_connection.moc"
