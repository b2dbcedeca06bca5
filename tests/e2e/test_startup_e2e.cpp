// The real bar under a virtual display: first start, the caption on screen, the single
// instance of the packaged program.
#include "config/app_constants.h"
#include "config/ordered_json.h"
#include "support/test_env.h"
#include "xvfb.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

QString startup_log_path() {
    return binary_path(QStringLiteral("启动日志.txt"));
}

int count_startup_lines() {
    return static_cast<int>(
        QString::fromUtf8(read_file(startup_log_path())).count(QStringLiteral("启动时间: ")));
}

// Sends Return to the window with this title (the modal notice of a second instance).
bool press_return_on(const QString& display, const QString& title, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    while (t.elapsed() < timeout_ms) {
        QProcess search;
        search.setProcessEnvironment(env);
        search.start(QStringLiteral("xdotool"),
                     {QStringLiteral("search"), QStringLiteral("--name"), title});
        search.waitForFinished(3000);
        const QString window = QString::fromLatin1(search.readAllStandardOutput())
                                   .section(QLatin1Char('\n'), 0, 0)
                                   .trimmed();
        if (!window.isEmpty()) {
            QProcess key;
            key.setProcessEnvironment(env);
            key.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"),
                                                  window, QStringLiteral("Return")});
            key.waitForFinished(3000);
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

}  // namespace

class TestStartupE2E : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void first_start_with_an_empty_home();
    void custom_text_scrolls_in_its_colour_and_reports_passes();
    void second_packaged_instance_exits_with_zero();

private:
    std::unique_ptr<Xvfb> xvfb_;
};

void TestStartupE2E::initTestCase() {
    // A first start switches on the public services the deployment names; here they sit on
    // loopback ports where nothing listens, so no test ever dials the internet. Every run
    // below inherits it.
    qputenv("LUMARIS_ENDPOINTS_FILE",
            test_data_path(QStringLiteral("deploy/refused.json")).toUtf8());
    xvfb_ = std::make_unique<Xvfb>();
    QVERIFY2(xvfb_->running(), qPrintable(xvfb_->error()));
}

void TestStartupE2E::first_start_with_an_empty_home() {
    QTemporaryDir home;
    const int startup_lines = count_startup_lines();
    AppRun app(binary_path(QStringLiteral("lumaris")), xvfb_->display(), home.path());
    app.start();
    QVERIFY2(app.wait_for_output(QStringLiteral("字幕首帧已绘制"), 20000),
             qPrintable(app.output()));

    QCOMPARE(count_startup_lines(), startup_lines + 1);

    const QString dir = home.path() + QStringLiteral("/.config/brevane");
    QString error;
    const auto settings =
        OrderedJson::parse(read_file(dir + QStringLiteral("/settings.json")), &error);
    QVERIFY2(settings.has_value(), qPrintable(error));
    QStringList top;
    for (const auto& [key, value] : settings->as_object()) {
        top << key;
    }
    QCOMPARE(top, (QStringList{QStringLiteral("config_version"), QStringLiteral("GUI_CONFIG"),
                               QStringLiteral("MESSAGE_CONFIG"), QStringLiteral("ALERT_CONFIG"),
                               QStringLiteral("WS_CONFIG"), QStringLiteral("TRANSLATION_CONFIG"),
                               QStringLiteral("LOG_CONFIG"), QStringLiteral("DATA_PROVIDER"),
                               QStringLiteral("ENABLED_SOURCES"),
                               QStringLiteral("CUSTOM_DATA_SOURCE_URL"),
                               QStringLiteral("CUSTOM_DATA_SOURCE_INSECURE_SSL"),
                               QStringLiteral("HTTP_POLL_INTERVALS")}));
    QCOMPARE(settings->find(QStringLiteral("GUI_CONFIG"))->as_object().size(), std::size_t(42));

    const QStringList lines = QString::fromUtf8(read_file(dir + QStringLiteral("/log.txt")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    static const QRegularExpression file_line(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[(DEBUG|ERROR|CRITICAL)\\] Lumaris - "));
    for (const QString& line : lines) {
        QVERIFY2(file_line.match(line).hasMatch(), qPrintable(line));
    }
    QVERIFY(lines.join(QLatin1Char('\n')).contains(QStringLiteral("配置管理器初始化完成")));
    QVERIFY(
        app.output().contains(QStringLiteral("[INFO] 程序启动")));  // INFO reaches the console only

    // With no bulletins yet the loading hint scrolls in the default text colour.
    QVERIFY(app.wait_for_output(QStringLiteral("显示加载提示"), 20000));
    const long green =
        wait_for_screen_pixels(xvfb_->display(), QStringLiteral("#01FF00"), 300, 20000);
    QVERIFY2(green >= 300, qPrintable(QString::number(green)));

    // The public sources are configured but refused: the loading hint stays, and the log
    // names the sources that keep retrying in one line rather than a line per attempt.
    QVERIFY2(app.wait_for_output(QStringLiteral("数据源尚未连接，正在按重连间隔重试: "), 30000),
             qPrintable(app.output().right(3000)));
    for (const QString& source :
         {QStringLiteral("p2pquake_ws (ws://127.0.0.1:9/v2/ws，已失败 "),
          QStringLiteral("wolfx_all_eew (ws://127.0.0.1:19/all_eew，已失败 ")}) {
        QVERIFY2(app.wait_for_output(source, 30000), qPrintable(app.output().right(3000)));
    }
    const QString output = app.output();
    QVERIFY(!output.contains(QStringLiteral("没有可连接的数据源：")));
    QVERIFY(!output.contains(QStringLiteral("显示无数据源提示")));
}

void TestStartupE2E::custom_text_scrolls_in_its_colour_and_reports_passes() {
    QTemporaryDir home;
    write_file(
        home.path() + QStringLiteral("/.config/brevane/settings.json"),
        QStringLiteral(
            "{\"config_version\": \"2.8.6\", \"GUI_CONFIG\": {\"performance_mode\": \"custom\", "
            "\"text_speed\": 20, \"window_width\": 800, \"font_size\": 30, \"target_fps\": 60, "
            "\"last_seen_changelog_version\": \"%1\"}, "
            "\"MESSAGE_CONFIG\": {\"use_custom_text\": true, \"custom_text\": \"洋红色的字幕\", "
            "\"custom_text_color\": \"#FF00FF\"}}")
            .arg(APP_VERSION)
            .toUtf8());
    AppRun app(binary_path(QStringLiteral("lumaris")), xvfb_->display(), home.path());
    app.start();
    QVERIFY2(app.wait_for_output(QStringLiteral("字幕首帧已绘制"), 20000),
             qPrintable(app.output()));
    // The custom text is put up at the first completed pass (of the loading hint).
    QVERIFY2(app.wait_for_output(QStringLiteral("【当前轮播】洋红色的字幕"), 20000),
             qPrintable(app.output().right(3000)));
    const long magenta =
        wait_for_screen_pixels(xvfb_->display(), QStringLiteral("#FF00FF"), 100, 20000);
    QVERIFY2(magenta >= 100, qPrintable(QString::number(magenta)));
    QVERIFY2(app.wait_for_output(QStringLiteral("字幕滚动完成一轮（第 2 轮）"), 15000),
             qPrintable(app.output().right(3000)));
    QVERIFY(app.output().contains(QStringLiteral("颜色: #FF00FF")));
}

void TestStartupE2E::second_packaged_instance_exits_with_zero() {
    QTemporaryDir home;
    AppRun first(binary_path(QStringLiteral("lumaris-packaged")), xvfb_->display(), home.path());
    first.start();
    QVERIFY2(first.wait_for_output(QStringLiteral("字幕首帧已绘制"), 20000),
             qPrintable(first.output()));

    AppRun second(binary_path(QStringLiteral("lumaris-packaged")), xvfb_->display(), home.path());
    second.start();
    QVERIFY(press_return_on(xvfb_->display(), QStringLiteral("提示"), 15000));
    QVERIFY(second.wait_for_exit(10000));
    QCOMPARE(second.exit_status(), QProcess::NormalExit);
    QCOMPARE(second.exit_code(), 0);
    QVERIFY(!second.output().contains(QStringLiteral("主窗口初始化完成")));

    // A crashed first instance leaves its server entry behind; the next start still runs.
    first.kill();
    AppRun third(binary_path(QStringLiteral("lumaris-packaged")), xvfb_->display(), home.path());
    third.start();
    QVERIFY2(third.wait_for_output(QStringLiteral("字幕首帧已绘制"), 20000),
             qPrintable(third.output()));
}

QTEST_GUILESS_MAIN(TestStartupE2E)
#include "test_startup_e2e.moc"
