// The real bar's first start in a fresh home under a virtual display: the public sources the
// shipped deployment names are switched on and dialled, a deployment without any service
// says so on screen, a user's own settings stay as they are, and the changelog shows its
// whole notice.
#include "config/app_constants.h"
#include "config/ordered_json.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"
#include "xvfb.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Limits after which a wait gives up; every wait ends on the program's state.
constexpr int kStartMs = 30000;
constexpr int kShowMs = 20000;

const QString kLoadingColour = QStringLiteral("#01FF00");
const QString kNoticeColour = QStringLiteral("#B22222");  // the changelog's red notice
const QString kNotesColour = QStringLiteral("#333333");

QString shipped_deployment() {
    return QStringLiteral(LUMARIS_SOURCE_DIR "/deploy/endpoints.json");
}

// A P2PQuake early warning, current when the simulator sends it.
QString eew() {
    return QStringLiteral(
        R"({"_id":"${uid}","code":556,"id":"${uid}","time":"${jst_ms}","test":false,)"
        R"("cancelled":false,"earthquake":{"originTime":"${jst-2}","arrivalTime":"${jst}",)"
        R"("condition":"","hypocenter":{"name":"石川県能登地方","reduceName":"石川県",)"
        R"("latitude":37.5,"longitude":137.2,"depth":10,"magnitude":5.9}},)"
        R"("issue":{"time":"${jst}","eventId":"20991231235959","serial":"1"},)"
        R"("areas":[{"pref":"石川","name":"石川県能登","scaleFrom":50,"scaleTo":55,)"
        R"("kindCode":"10","arrivalTime":"${jst+5}"}]})");
}

// Rows of the picture that hold the colour, grouped into bands of touching rows: one band
// per line of text. Each entry is a band's height.
QList<int> text_bands(const QImage& image, const QColor& colour, int tolerance = 40) {
    QList<int> bands;
    int run = 0;
    for (int y = 0; y < image.height(); ++y) {
        bool hit = false;
        for (int x = 0; x < image.width() && !hit; ++x) {
            const QRgb c = image.pixel(x, y);
            hit = std::abs(qRed(c) - colour.red()) <= tolerance &&
                  std::abs(qGreen(c) - colour.green()) <= tolerance &&
                  std::abs(qBlue(c) - colour.blue()) <= tolerance;
        }
        if (hit) {
            ++run;
        } else if (run > 0) {
            bands << run;
            run = 0;
        }
    }
    if (run > 0) {
        bands << run;
    }
    return bands;
}

QString bands_text(const QList<int>& bands) {
    QStringList out;
    for (int b : bands) {
        out << QString::number(b);
    }
    return out.join(QLatin1Char(' '));
}

QJsonObject settings_json(const QString& path) {
    return QJsonDocument::fromJson(read_file(path)).object();
}

}  // namespace

class TestFirstStartE2E : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void shipped_public_sources_are_dialled_and_shown();
    void no_configured_service_is_said_on_screen();
    void own_settings_with_those_sources_off_stay();
    void changelog_shows_its_whole_notice();

private:
    std::unique_ptr<AppRun> start_bar(const QString& home, const QString& endpoints);

    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<AppRun> bar_;
};

void TestFirstStartE2E::initTestCase() {
    // Tall enough for the changelog dialog of a first start to fit whole.
    xvfb_ = std::make_unique<Xvfb>(1280, 900);
    QVERIFY2(xvfb_->running(), qPrintable(xvfb_->error()));
}

void TestFirstStartE2E::cleanup() {
    if (QTest::currentTestFailed() && bar_) {
        qWarning().noquote() << bar_->output().right(6000);
    }
    bar_.reset();
}

std::unique_ptr<AppRun> TestFirstStartE2E::start_bar(const QString& home,
                                                     const QString& endpoints) {
    auto bar =
        std::make_unique<AppRun>(binary_path(QStringLiteral("lumaris")), xvfb_->display(), home);
    bar->env().insert(QStringLiteral("LUMARIS_ENDPOINTS_FILE"), endpoints);
    bar->start();
    return bar;
}

// The shipped deployment with only the keyless public services moved to the simulator: the
// default main provider stays unconfigured, as on a fresh install.
static QStringList public_services() {
    return {QStringLiteral("--services"), QStringLiteral("p2pquake,wolfx"),
            QStringLiteral("--endpoints-base"), shipped_deployment()};
}

void TestFirstStartE2E::shipped_public_sources_are_dialled_and_shown() {
    // The shipped deployment with the P2PQuake and Wolfx hosts moved to the simulator.
    FeedSim sim(public_services());
    QVERIFY(sim.ready());
    const QJsonObject services = QJsonDocument::fromJson(read_file(sim.endpoints_file()))
                                     .object()
                                     .value(QLatin1String("services"))
                                     .toObject();
    QCOMPARE(
        services.value(QLatin1String("talvo")).toObject().value(QLatin1String("host")).toString(),
        QString());
    QCOMPARE(services.value(QLatin1String("p2pquake"))
                 .toObject()
                 .value(QLatin1String("host"))
                 .toString(),
             QStringLiteral("127.0.0.1"));

    QTemporaryDir home;
    bar_ = start_bar(home.path(), sim.endpoints_file());
    QVERIFY(bar_->wait_for_output(
        QStringLiteral(
            "首次启动：主数据源 Talvo Project 未在部署文件中配置，已开启免密钥公共数据源: "
            "P2PQuake 实时推送（含启动历史）、Wolfx 预警聚合（含 CENC、JMA 地震列表）"),
        kStartMs));
    // The start-up history first, then the live feeds.
    QVERIFY(sim.wait_prefix(0, QStringLiteral("event http p2pquake:/v2/history 200"), kStartMs));
    QVERIFY(sim.wait_prefix(0, QStringLiteral("event connected p2pquake:/v2/ws"), kStartMs));
    QVERIFY(sim.wait_prefix(0, QStringLiteral("event connected wolfx:/all_eew"), kStartMs));
    QVERIFY(sim.wait_prefix(0, QStringLiteral("event received wolfx:/all_eew query_cenceqlist"),
                            kStartMs));
    QVERIFY(sim.wait_prefix(0, QStringLiteral("event received wolfx:/all_eew query_jmaeqlist"),
                            kStartMs));
    QVERIFY(!bar_->output().contains(QStringLiteral("没有可连接的数据源")));

    const qsizetype mark = bar_->mark();
    QVERIFY(sim.command(QStringLiteral("send p2pquake:/v2/ws ") + eew())
                .contains(QLatin1String("clients=1")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("【当前显示-预警】【P2PQuake 緊急地震速報】"),
                                  kShowMs, mark));

    // The choice is saved: the next start is no first start.
    const QJsonObject sources =
        settings_json(home.path() + QStringLiteral("/.config/brevane/settings.json"))
            .value(QLatin1String("ENABLED_SOURCES"))
            .toObject();
    const QString p2p =
        QStringLiteral("ws://127.0.0.1:%1/v2/ws").arg(sim.port(QStringLiteral("p2pquake")));
    QVERIFY2(sources.value(p2p).toBool(), QJsonDocument(sources).toJson().constData());
    QVERIFY(sources.value(QStringLiteral("aux://master")).toBool());
}

void TestFirstStartE2E::no_configured_service_is_said_on_screen() {
    QTemporaryDir home;
    bar_ = start_bar(home.path(), test_data_path(QStringLiteral("deploy/unconfigured.json")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("字幕首帧已绘制"), kStartMs));
    QVERIFY(bar_->wait_for_output(
        QStringLiteral("[WARNING] 没有可连接的数据源：已启用的数据源均无法连接 [talvo ("),
        kStartMs));
    QVERIFY(bar_->output().contains(QStringLiteral("服务地址未在部署文件中配置")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("显示无数据源提示：未启用可用的数据源：请在设置中"
                                                 "开启数据源，或检查 endpoints.json"),
                                  kStartMs));
    // It stands in for the loading text, which never shows, and it is on screen in its colour.
    QVERIFY(!bar_->output().contains(QStringLiteral("显示加载提示")));
    const long green = wait_for_screen_pixels(xvfb_->display(), kLoadingColour, 300, kShowMs);
    QVERIFY2(green >= 300, qPrintable(QString::number(green)));
    // Still there after a whole pass.
    const qsizetype mark = bar_->mark();
    QVERIFY(bar_->wait_for_output(QStringLiteral("字幕滚动完成一轮"), 60000, mark));
    QVERIFY(bar_->wait_for_output(QStringLiteral("显示无数据源提示"), kShowMs, mark));
    QCOMPARE(bar_->output().count(QStringLiteral("没有可连接的数据源：")), 1);
}

void TestFirstStartE2E::own_settings_with_those_sources_off_stay() {
    FeedSim sim(public_services());
    QVERIFY(sim.ready());
    QTemporaryDir home;
    const QString p2p =
        QStringLiteral("ws://127.0.0.1:%1/v2/ws").arg(sim.port(QStringLiteral("p2pquake")));
    const QString wolfx =
        QStringLiteral("ws://127.0.0.1:%1/all_eew").arg(sim.port(QStringLiteral("wolfx")));
    const QString file = home.path() + QStringLiteral("/.config/brevane/settings.json");
    write_file(
        file,
        QJsonDocument(
            QJsonObject{{QStringLiteral("config_version"), APP_VERSION},
                        {QStringLiteral("GUI_CONFIG"),
                         QJsonObject{{QStringLiteral("last_seen_changelog_version"), APP_VERSION}}},
                        {QStringLiteral("ENABLED_SOURCES"),
                         QJsonObject{{QStringLiteral("aux://master"), true},
                                     {QStringLiteral("wolfx://master"), false},
                                     {wolfx, false},
                                     {p2p, false}}}})
            .toJson());
    bar_ = start_bar(home.path(), sim.endpoints_file());
    // Only the Talvo aggregate is asked for, and its host is unset.
    QVERIFY(bar_->wait_for_output(QStringLiteral("[WARNING] 没有可连接的数据源："), kStartMs));
    QVERIFY(bar_->wait_for_output(QStringLiteral("ws_urls为空"), kStartMs));
    QVERIFY(!bar_->output().contains(QStringLiteral("首次启动")));
    QVERIFY(sim.lines_with_prefix(0, QStringLiteral("event connected")).isEmpty());
    const QJsonObject sources =
        settings_json(file).value(QLatin1String("ENABLED_SOURCES")).toObject();
    QCOMPARE(sources.value(p2p).toBool(true), false);
    QCOMPARE(sources.value(wolfx).toBool(true), false);
    QCOMPARE(sources.value(QStringLiteral("wolfx://master")).toBool(true), false);
}

void TestFirstStartE2E::changelog_shows_its_whole_notice() {
    QTemporaryDir home;
    bar_ = start_bar(home.path(), test_data_path(QStringLiteral("deploy/unconfigured.json")));
    QVERIFY(bar_->wait_for_output(QStringLiteral("已显示更新说明: v") + APP_VERSION, kStartMs));
    QVERIFY(wait_for_screen_pixels(xvfb_->display(), kNoticeColour, 500, kShowMs) >= 500);

    const QString shot = home.filePath(QStringLiteral("changelog.png"));
    count_screen_pixels(xvfb_->display(), kNoticeColour, shot);
    const QImage image(shot);
    QVERIFY(!image.isNull());
    // One band of red per line of the notice, each the full height of its line: a line cut by
    // what lies below it is shorter, or missing.
    const QList<int> notice = text_bands(image, QColor(kNoticeColour));
    QVERIFY2(notice.size() == APP_DECLARATION_TEXT.size(), qPrintable(bands_text(notice)));
    const int tallest = *std::max_element(notice.begin(), notice.end());
    for (int h : notice) {
        QVERIFY2(h * 10 >= tallest * 7, qPrintable(bands_text(notice)));
    }
    // The heading and every non-empty line of the notes, all whole, in the dark text colour.
    const QList<int> dark = text_bands(image, QColor(kNotesColour), 24);
    QVERIFY2(dark.size() == 1 + CHANGELOG_TEXT.size() - CHANGELOG_TEXT.count(QString()),
             qPrintable(bands_text(dark)));
}

QTEST_GUILESS_MAIN(TestFirstStartE2E)
#include "test_first_start_e2e.moc"
