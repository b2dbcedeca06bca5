// The real bar under a virtual display, fed by the feed simulator through the endpoints
// file: what a viewer sees when early warnings and reports arrive.
#include "config/app_constants.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"
#include "xvfb.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Every wait ends on the program's own state (a log line) or on what the screen shows; these
// are only the limits after which a test gives up, generous for a loaded machine.
constexpr int kStartMs = 30000;
constexpr int kShowMs = 20000;
constexpr int kPassMs = 60000;  // a long text scrolling through once

// Colours no other part of the bar uses, so pixels can be told apart.
const QString kWarningColour = QStringLiteral("#FF00AA");
const QString kFlashColour = QStringLiteral("#00FFFF");
const QString kCustomColour = QStringLiteral("#FFAA00");

// A P2PQuake early warning for one fixed event, current when the simulator sends it.
QString eew(int serial, double magnitude, int origin_offset = -2) {
    return QStringLiteral(
               R"({"_id":"${uid}","code":556,"id":"${uid}","time":"${jst_ms}","test":false,)"
               R"("cancelled":false,"earthquake":{"originTime":"${jst%3}","arrivalTime":"${jst}",)"
               R"("condition":"","hypocenter":{"name":"石川県能登地方","reduceName":"石川県",)"
               R"("latitude":37.5,"longitude":137.2,"depth":10,"magnitude":%2}},)"
               R"("issue":{"time":"${jst}","eventId":"20991231235959","serial":"%1"},)"
               R"("areas":[{"pref":"石川","name":"石川県能登","scaleFrom":50,"scaleTo":55,)"
               R"("kindCode":"10","arrivalTime":"${jst+5}"}]})")
        .arg(serial)
        .arg(magnitude)
        .arg(origin_offset);
}

QString eew_cancel() {
    return QStringLiteral(
        R"({"_id":"${uid}","code":556,"id":"${uid}","time":"${jst_ms}","test":false,)"
        R"("cancelled":true,"issue":{"time":"${jst}","eventId":"20991231235959","serial":"9"}})");
}

// A China early warning relayed by Wolfx with a strongly felt epicentral intensity.
QString cenc_eew() {
    return QStringLiteral(
        R"({"type":"cenc_eew","ID":"${uid}","EventID":"${cst_id-3}","ReportTime":"${cst}",)"
        R"("ReportNum":1,"OriginTime":"${cst-3}","HypoCenter":"四川甘孜州泸定县","Latitude":29.6,)"
        R"("Longitude":102.1,"Magnitude":6.1,"Depth":16,"MaxIntensity":8.3})");
}

// The sources named by "【当前轮播】... | 数据源: X |" lines from `from` on, in order.
QStringList rotation_sources(const QString& output, qsizetype from) {
    static const QRegularExpression line(QStringLiteral("【当前轮播】.*\\| 数据源: (\\S+) \\|"));
    QStringList out;
    auto it = line.globalMatch(output.mid(from));
    while (it.hasNext()) {
        out << it.next().captured(1);
    }
    return out;
}

long wait_for_pixels(const QString& display, const QString& colour, long at_least) {
    return wait_for_screen_pixels(display, colour, at_least, kShowMs);
}

long wait_for_no_pixels(const QString& display, const QString& colour) {
    return wait_for_no_screen_pixels(display, colour, kShowMs);
}

}  // namespace

class TestLiveBarE2E : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void early_warning_takes_over_updates_and_is_withdrawn();
    void felt_warning_flashes_the_badge();
    void expired_warning_gives_way_to_the_report_rotation();
    void reports_rotate_in_priority_order();
    void custom_text_comes_back_after_a_warning();

private:
    // Settings with P2PQuake and Wolfx (with both report lists unless told otherwise) on and
    // fast scrolling; the changelog of this version already read, so no dialog covers the bar.
    void write_settings(const QJsonObject& message_extra = {}, const QJsonObject& alert = {},
                        const QJsonObject& gui_extra = {}, bool report_lists = true);
    void start_bar();

    std::unique_ptr<Xvfb> xvfb_;
    QTemporaryDir endpoints_dir_;
    QString endpoints_;
    int p2pquake_port_ = 0;
    int wolfx_port_ = 0;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<AppRun> bar_;
};

void TestLiveBarE2E::initTestCase() {
    xvfb_ = std::make_unique<Xvfb>(1280, 200);
    QVERIFY2(xvfb_->running(), qPrintable(xvfb_->error()));
    // The settings keys follow the endpoints, which this process reads once: every test's
    // simulator listens on the first one's ports.
    FeedSim first;
    QVERIFY(first.ready());
    p2pquake_port_ = first.port(QStringLiteral("p2pquake"));
    wolfx_port_ = first.port(QStringLiteral("wolfx"));
    endpoints_ = endpoints_dir_.filePath(QStringLiteral("endpoints.json"));
    QVERIFY(QFile::copy(first.endpoints_file(), endpoints_));
    qputenv(kEndpointsEnvVar, endpoints_.toUtf8());
    QCOMPARE(deployment().source_file, endpoints_);
}

void TestLiveBarE2E::init() {
    home_ = std::make_unique<QTemporaryDir>();
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--port"), QStringLiteral("p2pquake=%1").arg(p2pquake_port_),
                    QStringLiteral("--port"), QStringLiteral("wolfx=%1").arg(wolfx_port_)});
    QVERIFY(sim_->ready());
}

void TestLiveBarE2E::cleanup() {
    if (QTest::currentTestFailed() && bar_) {
        qWarning().noquote() << bar_->output().right(6000);
    }
    bar_.reset();
    sim_.reset();
    home_.reset();
}

void TestLiveBarE2E::write_settings(const QJsonObject& message_extra, const QJsonObject& alert,
                                    const QJsonObject& gui_extra, bool report_lists) {
    const SourceCatalog& c = catalog();
    QJsonObject message{{QStringLiteral("warning_color"), kWarningColour}};
    for (auto it = message_extra.begin(); it != message_extra.end(); ++it) {
        message.insert(it.key(), it.value());
    }
    QJsonObject gui{{QStringLiteral("performance_mode"), QStringLiteral("custom")},
                    {QStringLiteral("window_width"), 1200},
                    {QStringLiteral("window_height"), 100},
                    {QStringLiteral("font_size"), 30},
                    {QStringLiteral("target_fps"), 60},
                    {QStringLiteral("text_speed"), 25},
                    {QStringLiteral("last_seen_changelog_version"), APP_VERSION}};
    for (auto it = gui_extra.begin(); it != gui_extra.end(); ++it) {
        gui.insert(it.key(), it.value());
    }
    QJsonObject settings{
        {QStringLiteral("config_version"), QStringLiteral("2.8.6")},
        {QStringLiteral("GUI_CONFIG"), gui},
        {QStringLiteral("MESSAGE_CONFIG"), message},
        {QStringLiteral("ENABLED_SOURCES"), QJsonObject{{AUX_SOURCES_MASTER_KEY, true},
                                                        {WOLFX_MASTER_KEY, true},
                                                        {TALVO_MASTER_KEY, false},
                                                        {c.WOLFX_ALL_EEW_URL, true},
                                                        {c.WOLFX_CENC_EQLIST_URL, report_lists},
                                                        {c.WOLFX_JMA_EQLIST_URL, report_lists},
                                                        {c.P2PQUAKE_WSS_URL, true}}}};
    if (!alert.isEmpty()) {
        settings.insert(QStringLiteral("ALERT_CONFIG"), alert);
    }
    write_file(home_->path() + QStringLiteral("/.config/brevane/settings.json"),
               QJsonDocument(settings).toJson());
}

void TestLiveBarE2E::start_bar() {
    bar_ = std::make_unique<AppRun>(binary_path(QStringLiteral("lumaris")), xvfb_->display(),
                                    home_->path());
    bar_->env().insert(QString::fromLatin1(kEndpointsEnvVar), endpoints_);
    bar_->start();
    QVERIFY(bar_->wait_for_output(QStringLiteral("字幕首帧已绘制"), kStartMs));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws"), kStartMs));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected wolfx:/all_eew"), kStartMs));
    // The Wolfx start-up queries are answered before the test sends anything.
    QVERIFY(bar_->wait_for_output(QStringLiteral("all_eew 首轮错峰查询已完成"), kStartMs));
}

void TestLiveBarE2E::early_warning_takes_over_updates_and_is_withdrawn() {
    write_settings();
    start_bar();

    qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew(1, 5.8))
                .contains(QLatin1String("clients=1")));
    // It interrupts whatever scrolls, at once.
    QVERIFY(bar_->wait_for_output(QStringLiteral("[速报-打断] 收到预警立即切换: p2pquake_eew"),
                                  kShowMs, mark));
    QVERIFY(bar_->wait_for_output(QStringLiteral("【当前显示-预警】【P2PQuake 緊急地震速報】第1报"),
                                  kShowMs, mark));
    // What a viewer sees: text in the warning colour.
    const long warning_pixels = wait_for_pixels(xvfb_->display(), kWarningColour, 200);
    QVERIFY2(warning_pixels >= 200, qPrintable(QString::number(warning_pixels)));

    // An update of the same event replaces it.
    mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew(2, 6.4))
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("预警数据源【p2pquake_eew】消息已更新"), kShowMs,
                                  mark));
    QVERIFY(bar_->wait_for_output(QStringLiteral("【当前显示-预警】【P2PQuake 緊急地震速報】第2报"),
                                  kShowMs, mark));
    QVERIFY(bar_->output().indexOf(QStringLiteral("第1报"),
                                   bar_->output().indexOf(QStringLiteral("第2报"), mark)) < 0);

    // The cancellation withdraws it.
    mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew_cancel())
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("收到取消报，撤回当前预警信息"), kShowMs, mark));
    QVERIFY(bar_->wait_for_output(QStringLiteral("取消报：当前显示消息已撤回（source=p2pquake_eew"),
                                  kShowMs, mark));
    QVERIFY(bar_->wait_for_output(QStringLiteral("展示取消报通知"), kShowMs, mark));
    // The notice scrolls through before anything replaces it.
    const qsizetype notice = bar_->output().indexOf(QStringLiteral("展示取消报通知"), mark);
    QVERIFY(bar_->wait_for_output(QStringLiteral("更新文本: "), kShowMs, notice));
    const qsizetype next_text = bar_->output().indexOf(QStringLiteral("更新文本: "), notice);
    const qsizetype pass_done = bar_->output().indexOf(QStringLiteral("字幕滚动完成一轮"), notice);
    QVERIFY(pass_done >= 0 && pass_done < next_text);
    // What follows scrolls through once without the warning coming back.
    QVERIFY(bar_->wait_for_output(QStringLiteral("字幕滚动完成一轮"), kPassMs, next_text));
    QVERIFY(bar_->output().indexOf(QStringLiteral("【当前显示-预警】"), notice) < 0);
    QCOMPARE(count_screen_pixels(xvfb_->display(), kWarningColour), 0L);
}

void TestLiveBarE2E::felt_warning_flashes_the_badge() {
    // Slower text: the hint phase lasts one pass of the hinted text, long enough to look at
    // the badge several times even when the screenshots are slow.
    write_settings({},
                   QJsonObject{{QStringLiteral("enabled"), true},
                               {QStringLiteral("min_magnitude"), 3.0},
                               {QStringLiteral("flash_interval_ms"), 200},
                               {QStringLiteral("flash_color"), kFlashColour}},
                   QJsonObject{{QStringLiteral("text_speed"), 6}});
    start_bar();
    const qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("send wolfx:/all_eew ") + cenc_eew())
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("AlertController: 进入提示期"), kShowMs, mark));
    QVERIFY(bar_->output().indexOf(QStringLiteral("level=flash"), mark) > 0);
    // During the hint the badge alternates between the flash colour and its dim phase.
    const auto hint_over = [&] {
        return bar_->output().indexOf(QStringLiteral("AlertController: 切换为纯预警条文"), mark) >=
               0;
    };
    long lit = 0;
    bool dark_after_lit = false;
    QElapsedTimer t;
    t.start();
    while ((lit < 500 || !dark_after_lit) && !hint_over() && t.elapsed() < kPassMs) {
        const long n = count_screen_pixels(xvfb_->display(), kFlashColour);
        if (n >= 500 && !hint_over()) {
            lit = std::max(lit, n);
        } else if (n == 0 && lit > 0) {
            dark_after_lit = true;
        }
        QTest::qWait(30);
    }
    QVERIFY2(lit >= 500, qPrintable(QString::number(lit)));
    QVERIFY(dark_after_lit);
    QVERIFY(wait_for_pixels(xvfb_->display(), kWarningColour, 200) >= 200);
    // Once the hinted text has scrolled through, the plain warning stays without the badge.
    QVERIFY(
        bar_->wait_for_output(QStringLiteral("AlertController: 切换为纯预警条文"), kPassMs, mark));
    QCOMPARE(wait_for_no_pixels(xvfb_->display(), kFlashColour), 0L);
    QVERIFY(wait_for_pixels(xvfb_->display(), kWarningColour, 200) >= 200);
}

void TestLiveBarE2E::expired_warning_gives_way_to_the_report_rotation() {
    write_settings(QJsonObject{{QStringLiteral("warning_shock_validity_seconds"), 8}});
    start_bar();
    // A report first, then a warning whose window closes eight seconds after its origin.
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") +
                          compact_fixture(QStringLiteral("p2pquake/552_noto.json")))
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("数据源: p2pquake_tsunami"), kShowMs));
    const qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew(1, 5.8, -1))
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("【当前显示-预警】"), kShowMs, mark));
    QVERIFY(bar_->wait_for_output(QStringLiteral("切换到速报"), kShowMs, mark));
    const qsizetype back = bar_->output().indexOf(QStringLiteral("切换到速报"), mark);
    QVERIFY(bar_->wait_for_output(QStringLiteral("【当前轮播】"), kShowMs, back));
    // The report scrolls through and the rotation goes on without the warning.
    const qsizetype report = bar_->output().indexOf(QStringLiteral("【当前轮播】"), back);
    QVERIFY(bar_->wait_for_output(QStringLiteral("字幕滚动完成一轮"), kPassMs, report));
    QVERIFY(bar_->output().indexOf(QStringLiteral("【当前显示-预警】"), back) < 0);
}

void TestLiveBarE2E::reports_rotate_in_priority_order() {
    write_settings();
    start_bar();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") +
                          compact_fixture(QStringLiteral("p2pquake/552_noto.json")))
                .contains(QLatin1String("clients=1")));
    QVERIFY(sim_->command(QStringLiteral("send wolfx:/all_eew ") +
                          compact_fixture(QStringLiteral("wolfx/jma_eqlist.json")))
                .contains(QLatin1String("clients=1")));
    QVERIFY(sim_->command(QStringLiteral("send wolfx:/all_eew ") +
                          compact_fixture(QStringLiteral("wolfx/cenc_eqlist.json")))
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("数据源: p2pquake_tsunami"), kShowMs));
    QVERIFY(bar_->wait_for_output(QStringLiteral("数据源: wolfx_jma_eqlist"), kShowMs));
    QVERIFY(bar_->wait_for_output(QStringLiteral("数据源: wolfx_cenc"), kShowMs));
    // Two more rounds: each source follows the one before it in priority order, one at a time.
    const qsizetype mark = bar_->mark();
    QStringList seen;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000 && (seen = rotation_sources(bar_->output(), mark)).size() < 7) {
        bar_->wait_for_output(QStringLiteral("\n"), 200, bar_->mark());
    }
    QVERIFY2(seen.size() >= 7, qPrintable(seen.join(QLatin1Char(' '))));
    // CENC reports rank above JMA lists, which rank above tsunami forecasts.
    const QStringList order{QStringLiteral("wolfx_cenc"), QStringLiteral("wolfx_jma_eqlist"),
                            QStringLiteral("p2pquake_tsunami")};
    QStringList distinct = seen;
    distinct.removeDuplicates();
    distinct.sort();
    QStringList expected_sources = order;
    expected_sources.sort();
    QCOMPARE(distinct, expected_sources);
    for (qsizetype i = 1; i < seen.size(); ++i) {
        const qsizetype prev = order.indexOf(seen.at(i - 1));
        QCOMPARE(order.indexOf(seen.at(i)), (prev + 1) % order.size());
    }
}

void TestLiveBarE2E::custom_text_comes_back_after_a_warning() {
    // No report lists: reports would take the custom text's place in the rotation.
    write_settings(QJsonObject{{QStringLiteral("use_custom_text"), true},
                               {QStringLiteral("custom_text"), QStringLiteral("本台字幕测试中")},
                               {QStringLiteral("custom_text_color"), kCustomColour}},
                   {}, {}, false);
    start_bar();
    QVERIFY(bar_->wait_for_output(QStringLiteral("【当前轮播】本台字幕测试中"), kShowMs));
    QVERIFY(wait_for_pixels(xvfb_->display(), kCustomColour, 200) >= 200);
    const qsizetype mark = bar_->mark();
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew(1, 5.8))
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("【当前显示-预警】"), kShowMs, mark));
    QVERIFY(wait_for_pixels(xvfb_->display(), kWarningColour, 200) >= 200);
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") + eew_cancel())
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("收到取消报"), kShowMs, mark));
    // Once the notice has scrolled through, the custom text is put up again.
    QVERIFY(bar_->wait_for_output(QStringLiteral("[FSM] 已切换为仅显示自定义文本"), kPassMs, mark));
    QVERIFY(wait_for_pixels(xvfb_->display(), kCustomColour, 200) >= 200);
}

QTEST_GUILESS_MAIN(TestLiveBarE2E)
#include "test_live_bar_e2e.moc"
