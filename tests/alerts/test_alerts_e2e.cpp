// The whole bar against the feed simulator with real outputs: what the private sound
// server plays is recorded, notifications reach a recording service on the private bus.
#include "config/app_constants.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "e2e/xvfb.h"
#include "support/audio_capture.h"
#include "support/feedsim_process.h"
#include "support/notification_server.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <csignal>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Startup budget in milliseconds, used separately by each of the four waits in start_bar, so a
// slow start can take up to four times this before the test fails.
constexpr int kStartMs = 60000;
// Budget in milliseconds for each step after startup: an alert being logged, a tone finishing,
// bursts being captured and notifications arriving.
constexpr int kSoundMs = 30000;

// Pitch check with an 8% tolerance relative to the expected value: near(1380, 1320) holds because
// 60 < 105.6, while near(1450, 1320) fails because 130 > 105.6. A zero or negative expected value
// never matches, because the bound is then not positive.
bool near(double value, double expected) {
    return std::abs(value - expected) < expected * 0.08;
}

QString describe(const QVector<Burst>& bursts) {
    QStringList out;
    for (const Burst& b : bursts) {
        out << QStringLiteral("%1Hz@%2s/%3s")
                   .arg(b.pitch_hz, 0, 'f', 0)
                   .arg(b.start, 0, 'f', 2)
                   .arg(b.seconds(), 0, 'f', 2);
    }
    return out.join(QLatin1Char(' '));
}

// Builds a raw code-551 report to push through the simulator's p2pquake websocket. %1 fills both
// _id and id, %2 fills maxScale and the single point's scale, and %3 fills the hypocenter
// latitude. The ${...} fields contain no %N, so arg() leaves them as literal text.
QString report_551(const QString& id, int max_scale, double lat) {
    return QStringLiteral(
               R"({"_id":"%1","code":551,"id":"%1","time":"${jst_ms}","issue":{"source":"気象庁","time":"${jst}","type":"DetailScale","correct":"None"},"earthquake":{"time":"${jst-30}","maxScale":%2,"domesticTsunami":"None","foreignTsunami":"Unknown","hypocenter":{"name":"石川県能登地方","latitude":%3,"longitude":137.2,"depth":10,"magnitude":5.9}},"points":[{"pref":"石川県","addr":"輪島市","isArea":false,"scale":%2}]})")
        .arg(id)
        .arg(max_scale)
        .arg(lat);
}

}  // namespace

// Runs the real lumaris binary on a virtual X display. Each test gets a fresh home, simulator and
// notification service, and the audio capture is restarted per test.
class TestAlertsE2E : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void one_tier_sound_for_one_earthquake_from_two_sources();
    void jma_tone_once_on_the_upgrade();
    void news_bell_from_6_weak_once();
    void tts_mode_reads_aloud_and_still_sounds_the_tone();
    void interrupt_ends_a_repeating_sound();

private:
    void write_settings(const QJsonObject& alert, bool toast = true);
    void start_bar();
    // The from offset, normally taken from bar_->mark(), keeps text logged before that point from
    // satisfying the wait.
    bool wait_bar(const QString& text, int timeout_ms, qsizetype from = 0) {
        return bar_->wait_for_output(text, timeout_ms, from);
    }

    std::unique_ptr<Xvfb> xvfb_;
    QTemporaryDir endpoints_dir_;
    // Path of this suite's own copy of the first simulator's endpoints file; it is exported to the
    // test process and to every bar it starts.
    QString endpoints_;
    // Fixed by the first simulator in initTestCase; each per-test simulator is told to listen on
    // the same ports, so the endpoints read once stay valid.
    int p2pquake_port_ = 0;
    int wolfx_port_ = 0;
    // Recreated in init so that settings written by one test never reach the next.
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<AppRun> bar_;
    std::unique_ptr<NotificationServer> notifications_;
    AudioCapture capture_;
};

void TestAlertsE2E::initTestCase() {
    if (!audio_services_available()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    // A 1280x200 display, wide enough for the 1200x100 window set in write_settings.
    xvfb_ = std::make_unique<Xvfb>(1280, 200);
    QVERIFY2(xvfb_->running(), qPrintable(xvfb_->error()));
    // The settings keys follow the endpoints, read once per process: every test's simulator
    // listens on the first one's ports.
    FeedSim first;
    QVERIFY(first.ready());
    p2pquake_port_ = first.port(QStringLiteral("p2pquake"));
    wolfx_port_ = first.port(QStringLiteral("wolfx"));
    endpoints_ = endpoints_dir_.filePath(QStringLiteral("endpoints.json"));
    // The copy outlives first, which is destroyed when initTestCase returns; QFile::copy fails if
    // the destination already exists.
    QVERIFY(QFile::copy(first.endpoints_file(), endpoints_));
    qputenv(kEndpointsEnvVar, endpoints_.toUtf8());
    // Confirms deployment() picked up the variable and points at the copy, so the endpoints the
    // bar uses match the ports captured above.
    QCOMPARE(deployment().source_file, endpoints_);
}

// A failure in any of these steps aborts the test before start_bar runs; cleanup still resets
// whatever was created.
void TestAlertsE2E::init() {
    home_ = std::make_unique<QTemporaryDir>();
    // The same ports on every run, because the settings keys follow the endpoints fixed in
    // initTestCase.
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--port"), QStringLiteral("p2pquake=%1").arg(p2pquake_port_),
                    QStringLiteral("--port"), QStringLiteral("wolfx=%1").arg(wolfx_port_)});
    QVERIFY(sim_->ready());
    notifications_ = std::make_unique<NotificationServer>();
    QVERIFY(notifications_->start());
    QVERIFY(capture_.start());
}

// On failure, dumps the last 8000 characters of the bar's output. The bar is destroyed first,
// before the simulator and services it talks to, and the home folder goes last.
void TestAlertsE2E::cleanup() {
    if (QTest::currentTestFailed() && bar_) {
        qWarning().noquote() << bar_->output().right(8000);
    }
    bar_.reset();
    sim_.reset();
    notifications_.reset();
    capture_.stop();
    home_.reset();
}

// Writes the settings file under the per-test home that start_bar hands to the bar. Only code-551
// parsing from p2pquake is on, and only the wolfx all-EEW and p2pquake websocket sources are
// enabled. The alert block is copied verbatim, and toast turns desktop notifications on or off.
void TestAlertsE2E::write_settings(const QJsonObject& alert, bool toast) {
    const SourceCatalog& c = catalog();
    QJsonObject settings{
        {QStringLiteral("config_version"), QStringLiteral("2.8.6")},
        {QStringLiteral("GUI_CONFIG"),
         QJsonObject{{QStringLiteral("performance_mode"), QStringLiteral("custom")},
                     {QStringLiteral("window_width"), 1200},
                     {QStringLiteral("window_height"), 100},
                     {QStringLiteral("text_speed"), 25},
                     {QStringLiteral("toast_notifications_enabled"), toast}}},
        {QStringLiteral("MESSAGE_CONFIG"), QJsonObject{{QStringLiteral("p2pquake_parse_551"), true},
                                                       {QStringLiteral("talvo_parse_jma"), false},
                                                       {QStringLiteral("whews_parse_jma"), false}}},
        {QStringLiteral("ALERT_CONFIG"), alert},
        {QStringLiteral("ENABLED_SOURCES"), QJsonObject{{AUX_SOURCES_MASTER_KEY, true},
                                                        {WOLFX_MASTER_KEY, true},
                                                        {TALVO_MASTER_KEY, false},
                                                        {c.WOLFX_ALL_EEW_URL, true},
                                                        {c.P2PQUAKE_WSS_URL, true}}}};
    write_file(home_->path() + QStringLiteral("/.config/brevane/settings.json"),
               QJsonDocument(settings).toJson());
}

// The tests send simulator commands only after four waits pass in order: the first frame drawn,
// both simulator connections, and the first staggered all_eew round.
void TestAlertsE2E::start_bar() {
    bar_ = std::make_unique<AppRun>(binary_path(QStringLiteral("lumaris")), xvfb_->display(),
                                    home_->path());
    bar_->env().insert(QString::fromLatin1(kEndpointsEnvVar), endpoints_);
    bar_->start();
    QVERIFY(wait_bar(QStringLiteral("字幕首帧已绘制"), kStartMs));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws"), kStartMs));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected wolfx:/all_eew"), kStartMs));
    QVERIFY(wait_bar(QStringLiteral("all_eew 首轮错峰查询已完成"), kStartMs));
}

// Runs one earthquake reported by two sources with all three sounds on. The second warning's tone
// must be skipped as a duplicate, so only one critical burst near 1320 Hz is heard. Each warning
// still notifies.
void TestAlertsE2E::one_tier_sound_for_one_earthquake_from_two_sources() {
    write_settings(QJsonObject{{QStringLiteral("felt_sound_enabled"), true},
                               {QStringLiteral("critical_sound_enabled"), true},
                               {QStringLiteral("jma_eew_alert_sound_enabled"), true}});
    start_bar();
    // Taken after startup, so log lines from startup cannot satisfy the waits below.
    const qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("play cross_source_quake wait"))
                .startsWith(QLatin1String("ok play")));
    QVERIFY(wait_bar(QStringLiteral("收到预警消息: source=p2pquake_eew"), kSoundMs, mark));
    QVERIFY(wait_bar(QStringLiteral("跳过重复预警告警音"), kSoundMs, mark));
    QVERIFY(wait_bar(QStringLiteral("提示音播放结束: critical"), kSoundMs, mark));
    QVERIFY(capture_.wait_for_bursts(1, kSoundMs, 1.0));
    const QVector<Burst> got = capture_.bursts();
    // Exactly one burst: a duplicate tone or a second tier sound would fail here.
    QVERIFY2(got.size() == 1 && near(got.first().pitch_hz, 1320), qPrintable(describe(got)));
    // One notification per warning: two services, two notifications.
    QTRY_COMPARE_WITH_TIMEOUT(notifications_->calls.size(), 2, kSoundMs);
    QCOMPARE(notifications_->calls.first().app_name, QStringLiteral("Lumaris"));
    QCOMPARE(notifications_->calls.first().summary, QStringLiteral("地震预警"));
}

// With only the critical sound on and toasts off, the replayed upgrade must give one 1320 Hz tier
// burst, then the 460 Hz tone twice. The upgrade log line must appear exactly once.
void TestAlertsE2E::jma_tone_once_on_the_upgrade() {
    write_settings(QJsonObject{{QStringLiteral("critical_sound_enabled"), true}}, false);
    start_bar();
    const qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("play wolfx_jma_upgrade wait"))
                .startsWith(QLatin1String("ok play")));
    // Waits until the simulator has sent the whole scenario before checking how the bar handled
    // it.
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event play-done"), kSoundMs));
    QVERIFY(wait_bar(QStringLiteral("JMA 緊急地震速報升级为警報"), kSoundMs, mark));
    QVERIFY(wait_bar(QStringLiteral("提示音播放结束: jma_eew_alert"), kSoundMs, mark));
    // All five reports handled (the last, final one included).
    QVERIFY(wait_until(
        [&] { return bar_->output().mid(mark).count(QStringLiteral("收到预警消息")) >= 5; },
        kSoundMs));
    // Asks for three bursts, covering the tier sound and the tone's two repeats.
    QVERIFY(capture_.wait_for_bursts(3, kSoundMs, 1.5));
    const QVector<Burst> got = capture_.bursts();
    // The tier sound once for the event, then the tone with its default two repeats.
    QVERIFY2(got.size() == 3, qPrintable(describe(got)));
    QVERIFY2(near(got[0].pitch_hz, 1320), qPrintable(describe(got)));
    QVERIFY2(near(got[1].pitch_hz, 460) && near(got[2].pitch_hz, 460), qPrintable(describe(got)));
    // Counts across the whole output, not from mark, so a repeated upgrade anywhere fails the
    // test.
    QCOMPARE(bar_->output().count(QStringLiteral("JMA 緊急地震速報升级为警報")), 1);
}

// Sends three 551 reports. The first, with maxScale 50, only has to reach the display; the second,
// with 55, rings the bell; resending it must log a skipped duplicate. Exactly one burst near 659
// Hz results.
void TestAlertsE2E::news_bell_from_6_weak_once() {
    write_settings(QJsonObject{{QStringLiteral("nhk_news_bell_enabled"), true}}, false);
    start_bar();
    qsizetype mark = bar_->mark();
    const QString ws = QStringLiteral("send p2pquake:/v2/ws ");
    QVERIFY(sim_->command(ws + report_551(QStringLiteral("bell-5plus"), 50, 36.0))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_bar(QStringLiteral("石川県能登地方"), kSoundMs, mark));
    // The mark is moved forward after each send, so each wait sees only output caused by that
    // report.
    mark = bar_->mark();
    QVERIFY(sim_->command(ws + report_551(QStringLiteral("bell-6minus"), 55, 37.5))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_bar(QStringLiteral("提示音播放结束: nhk"), kSoundMs, mark));
    mark = bar_->mark();
    // Same id, scale and latitude as the report before, making it a duplicate.
    QVERIFY(sim_->command(ws + report_551(QStringLiteral("bell-6minus"), 55, 37.5))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_bar(QStringLiteral("跳过重复 NHK 新闻铃"), kSoundMs, mark));
    QVERIFY(capture_.wait_for_bursts(1, kSoundMs, 1.0));
    const QVector<Burst> got = capture_.bursts();
    QVERIFY2(got.size() == 1 && near(got.first().pitch_hz, 659), qPrintable(describe(got)));
}

// In tts mode at rate 300 with the critical sound on, the upgrade must be read aloud and still end
// with the jma tone. The critical tier tone must never start.
void TestAlertsE2E::tts_mode_reads_aloud_and_still_sounds_the_tone() {
    write_settings(QJsonObject{{QStringLiteral("alert_feedback_mode"), QStringLiteral("tts")},
                               {QStringLiteral("critical_tts_enabled"), true},
                               {QStringLiteral("critical_sound_enabled"), true},
                               {QStringLiteral("tts_rate"), 300}},
                   false);
    start_bar();
    const qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("play wolfx_jma_upgrade wait"))
                .startsWith(QLatin1String("ok play")));
    // Speech gets a 60 s budget both to start and to finish.
    QVERIFY(wait_bar(QStringLiteral("开始朗读: Wolfx 緊急地震速報"), 60000, mark));
    QVERIFY(wait_bar(QStringLiteral("朗读结束"), 60000, mark));
    QVERIFY(wait_bar(QStringLiteral("提示音播放结束: jma_eew_alert"), kSoundMs, mark));
    QVERIFY(capture_.wait_for_sound(5000));
    // Checked only from mark, so anything logged during startup does not count.
    QVERIFY(!bar_->output().mid(mark).contains(QStringLiteral("开始播放提示音: critical")));
}

// A critical sound repeating ten times must stop when SIGINT ends the bar normally; its last
// captured burst must be under 10 s.
void TestAlertsE2E::interrupt_ends_a_repeating_sound() {
    write_settings(QJsonObject{{QStringLiteral("critical_sound_enabled"), true},
                               {QStringLiteral("critical_sound_repeat"), 10}},
                   false);
    start_bar();
    const qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("play cross_source_quake wait"))
                .startsWith(QLatin1String("ok play")));
    QVERIFY(wait_bar(QStringLiteral("开始播放提示音: critical"), kSoundMs, mark));
    QVERIFY(capture_.wait_for_sound(kSoundMs));
    ::kill(static_cast<pid_t>(bar_->pid()), SIGINT);
    // The bar must exit within 10 s of the signal, and exit normally rather than crash.
    QVERIFY(bar_->wait_for_exit(10000));
    QCOMPARE(bar_->exit_status(), QProcess::NormalExit);
    // The ten repetitions (about 19 s) were cut short.
    QVERIFY(capture_.wait_for_bursts(1, 10000, 1.5));
    const QVector<Burst> got = capture_.bursts();
    // Checks the duration of the last burst, which is the one the interrupt cut.
    QVERIFY2(got.last().seconds() < 10.0, qPrintable(describe(got)));
}

// No application GUI runs in the test process; the bar runs as a separate process on the Xvfb
// display.
QTEST_GUILESS_MAIN(TestAlertsE2E)
#include "test_alerts_e2e.moc"
