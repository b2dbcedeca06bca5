// The running bar under a virtual display, connected to the feed simulator, with its
// settings window opened from its own menu: every change saved there is followed at once,
// without a restart.
#include "base/logger.h"
#include "config/app_constants.h"
#include "config/config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "display/main_window.h"
#include "pipeline/time_zones.h"
#include "settings_test_support.h"
#include "settings_ui/settings_install.h"
#include "settings_ui/settings_window.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using namespace lumaris;
using namespace lumaris::test;

namespace {

enum Probe {
    kFontSize,
    kSpeed,
    kCustomColour,
    kWindowSize,
    kOpacity,
    kOnTop,
    kFrameless,
    kBackend,
    kSlowFrames,
    kFastFrames,
    kCustomText,
    kZone,
    kLogFile,
};

// Pixels per second the caption moves, from its own position over a run of frames.
double measured_speed(ScrollingTextLogic* logic) {
    // Collects one rate per caption frame from the timer's timeouts and returns their median, so a
    // few late frames do not move the result. For example, x going from 300 to 285 in 16 ms gives
    // 15 * 1000 / 16 = 937.5 px/s.
    QList<double> rates;
    QElapsedTimer clock;
    double last_x = logic->x_position();
    clock.start();
    QMetaObject::Connection c = QObject::connect(logic->timer(), &QTimer::timeout, [&] {
        const double x = logic->x_position();
        const qint64 ms = clock.restart();
        // A rightward jump is the caption wrapping round. Zero ms would divide by zero, and a gap
        // over 90 ms is a stalled frame; all three are dropped so they do not skew the rate.
        if (x < last_x && ms > 0 && ms <= 90) {  // a wrap or a stalled frame tells nothing
            rates << (last_x - x) * 1000.0 / static_cast<double>(ms);
        }
        last_x = x;
    });
    // Waits up to 20 s for 25 samples. If fewer arrive, the median of those gathered is used, and
    // with none at all the result is 0, which fails the caller's tolerance check.
    wait_until([&] { return rates.size() >= 25; }, 20000);
    // The lambda captures locals by reference, so it must be disconnected before they go out of
    // scope.
    QObject::disconnect(c);
    if (rates.isEmpty()) {
        return 0;
    }
    std::sort(rates.begin(), rates.end());
    // Median by index size/2: with 25 samples this is the 13th smallest, and with an even count it
    // is the upper of the two middle values.
    return rates.at(rates.size() / 2);
}

}  // namespace

// Qt runs these slots and their data rows in declaration order, all against one bar and one
// settings window. opened_from_the_menu must come first because every later test reads settings().
// Some rows also depend on the row before: custom text waits out the slow speed, and framed again
// undoes frameless.
class TestSettingsLive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void opened_from_the_menu();
    void the_running_bar_follows_data();
    void the_running_bar_follows();
    void p2pquake_connects_recolours_and_is_purged();
    void alert_simulation_from_the_window();

private:
    // Saves through the window's primary button and requires the "no restart needed" notice among
    // the boxes shown. If it is missing, every text seen is printed. Afterwards the window must no
    // longer be dirty.
    void save_all();
    // Null until the window has been opened from the bar's menu.
    SettingsWindow* settings() const {
        return qobject_cast<SettingsWindow*>(bar_->settings_window());
    }

    std::unique_ptr<TestHome> home_;
    // Holds the copied endpoints file for the whole run, since the environment variable keeps
    // pointing at it.
    QTemporaryDir endpoints_dir_;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<MainWindow> bar_;
};

void TestSettingsLive::initTestCase() {
    home_ = std::make_unique<TestHome>();
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--p2pquake-liveness"), QStringLiteral("0")});
    QVERIFY(sim_->ready());
    // The simulator's endpoints file is copied and the environment variable pointed at the copy.
    // The comparison then checks that the deployment was read from that copy.
    const QString endpoints = endpoints_dir_.filePath(QStringLiteral("endpoints.json"));
    QVERIFY(QFile::copy(sim_->endpoints_file(), endpoints));
    qputenv(kEndpointsEnvVar, endpoints.toUtf8());
    QCOMPARE(deployment().source_file, endpoints);

    Config& config = Config::instance();
    config.gui_config.last_seen_changelog_version = APP_VERSION;  // no modal popup
    config.gui_config.minimize_to_tray = false;
    config.gui_config.window_x = 40;
    config.gui_config.window_y = 40;
    // Starting on the CPU backend means the opengl row of the_running_bar_follows is a real
    // change.
    config.gui_config.render_backend = QStringLiteral("cpu");
    config.enabled_sources.set(AUX_SOURCES_MASTER_KEY, true);
    // Auxiliary sources are on but P2PQuake is off, so the P2PQuake test can switch it on from the
    // window and watch it connect.
    config.enabled_sources.set(catalog().P2PQUAKE_WSS_URL, false);
    switch_wolfx_off(config);  // its reports would take the place of the custom text
    // The ordered URL list is rebuilt from the source switches just set, before the config is
    // saved and the bar is built from it.
    config.ws_urls = config._build_ws_urls_ordered();
    QVERIFY(config.save_config());
    get_logger().set_log_config(config.log_config.to_log_settings());

    install_settings_window();
    bar_ = std::make_unique<MainWindow>(config);
    bar_->show();
    QVERIFY(QTest::qWaitForWindowExposed(bar_.get()));
    // The bar's connection manager may come up after the window is exposed, so this waits for it
    // before any test talks to the simulator.
    QVERIFY(wait_until([this] { return bar_->ws_manager() != nullptr; }));
}

// Tears down in dependency order: the bar, which holds connections to the simulator, goes before
// the simulator, and the test home is removed last.
void TestSettingsLive::cleanupTestCase() {
    if (bar_) {
        bar_->close();
        bar_.reset();
    }
    sim_.reset();
    home_.reset();
}

void TestSettingsLive::save_all() {
    ModalAnswers boxes;
    settings()->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
    QVERIFY2(boxes.saw(QStringLiteral("设置已立即生效，无需重启程序。")),
             qPrintable(boxes.seen().join(QLatin1Char('\n'))));
    QVERIFY(!settings()->is_dirty());
}

void TestSettingsLive::opened_from_the_menu() {
    QAction* open = nullptr;
    // Searches every menu of the bar. If more than one action has this text, the last one found is
    // used.
    for (QMenu* menu : bar_->findChildren<QMenu*>()) {
        for (QAction* a : menu->actions()) {
            if (a->text() == QStringLiteral("设置")) {
                open = a;
            }
        }
    }
    QVERIFY(open != nullptr);
    open->trigger();
    QVERIFY(settings() != nullptr);
    QSignalSpy ready(settings(), &SettingsWindow::secondary_tabs_completed);
    // The secondary tabs may have finished before the spy was connected, so readiness is checked
    // first and the signal is awaited only otherwise.
    QVERIFY(settings()->secondary_tabs_ready() || ready.wait(10000));
    QVERIFY(QTest::qWaitForWindowExposed(settings()));
    // "设置" again raises the same window with its edits.
    set_control(settings(), QStringLiteral("font_size"), 44);
    SettingsWindow* first = settings();
    open->trigger();
    QCOMPARE(settings(), first);
    QCOMPARE(control_value(settings(), QStringLiteral("font_size")).toInt(), 44);
    QVERIFY(settings()->is_dirty());
}

// Each edit is "control=value", where the control name may carry a ":option" suffix to pick one
// radio choice. The expected speeds are the setting divided by ten, times 60: 150 gives 900 px/s
// and 20 gives 120 px/s. Opacity 6 maps to 0.6. The frame-rate bounds allow slack around 1000/10 =
// 100 ms and 1000/60 ≈ 16.7 ms.
void TestSettingsLive::the_running_bar_follows_data() {
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<int>("probe");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("font size") << QStringList{QStringLiteral("font_size=56")} << int(kFontSize)
                               << QVariant(56);
    QTest::newRow("speed") << QStringList{QStringLiteral("text_speed=150")} << int(kSpeed)
                           << QVariant(15.0 * 60.0);
    QTest::newRow("slow speed") << QStringList{QStringLiteral("text_speed=20")} << int(kSpeed)
                                << QVariant(2.0 * 60.0);
    QTest::newRow("custom text") << QStringList{QStringLiteral("use_custom_text:true=true"),
                                                QStringLiteral("custom_text=设置窗口热更新测试")}
                                 << int(kCustomText)
                                 << QVariant(QStringLiteral("设置窗口热更新测试"));
    QTest::newRow("colours") << QStringList{QStringLiteral("custom_text_color=#FFAA00")}
                             << int(kCustomColour) << QVariant(QStringLiteral("#ffaa00"));
    QTest::newRow("window size") << QStringList{QStringLiteral("window_width=1100"),
                                                QStringLiteral("window_height=150")}
                                 << int(kWindowSize) << QVariant(QSize(1100, 150));
    QTest::newRow("opacity") << QStringList{QStringLiteral("opacity=6")} << int(kOpacity)
                             << QVariant(0.6);
    QTest::newRow("on top") << QStringList{QStringLiteral("always_on_top=true")} << int(kOnTop)
                            << QVariant(true);
    QTest::newRow("frameless") << QStringList{QStringLiteral("borderless=true")} << int(kFrameless)
                               << QVariant(true);
    QTest::newRow("framed again") << QStringList{QStringLiteral("borderless=false")}
                                  << int(kFrameless) << QVariant(false);
    QTest::newRow("render backend opengl")
        << QStringList{QStringLiteral("render_backend:opengl=true")} << int(kBackend)
        << QVariant(QStringLiteral("opengl"));
    QTest::newRow("render backend cpu") << QStringList{QStringLiteral("render_backend:cpu=true")}
                                        << int(kBackend) << QVariant(QStringLiteral("cpu"));
    QTest::newRow("frame rate low")
        << QStringList{QStringLiteral("target_fps=10")} << int(kSlowFrames) << QVariant(90);
    QTest::newRow("frame rate high")
        << QStringList{QStringLiteral("target_fps=60")} << int(kFastFrames) << QVariant(20);
    QTest::newRow("display zone") << QStringList{QStringLiteral("timezone=Asia/Tokyo")}
                                  << int(kZone) << QVariant(QStringLiteral("Asia/Tokyo"));
    QTest::newRow("log to file off")
        << QStringList{QStringLiteral("output_to_file=false")} << int(kLogFile) << QVariant(false);
    QTest::newRow("log to file on")
        << QStringList{QStringLiteral("output_to_file=true")} << int(kLogFile) << QVariant(true);
}

void TestSettingsLive::the_running_bar_follows() {
    QFETCH(QStringList, edits);
    QFETCH(int, probe);
    QFETCH(QVariant, expected);
    QVERIFY(settings() != nullptr);
    for (const QString& e : edits) {
        // The name is the text before the first '=' and the value is everything after it. For
        // "use_custom_text:true=true", the control "use_custom_text:true" is set to "true".
        set_control(settings(), e.section(QLatin1Char('='), 0, 0), e.section(QLatin1Char('='), 1));
    }
    save_all();
    // Taken after the save. Rows that may swap the caption, such as the backend rows, re-read
    // bar_->caption() rather than using this pointer.
    ScrollingTextLogic* caption = bar_->caption().logic;
    switch (probe) {
        case kFontSize:
            QTRY_COMPARE_WITH_TIMEOUT(bar_->caption().logic->caption_font().pointSize(),
                                      expected.toInt(), 5000);
            break;
        case kSpeed: {
            const double speed = measured_speed(caption);
            // Allows 25 % either way: for 900 px/s, anything between 675 and 1125 passes.
            QVERIFY2(std::abs(speed - expected.toDouble()) < expected.toDouble() * 0.25,
                     qPrintable(QStringLiteral("measured %1 px/s").arg(speed)));
            break;
        }
        // The new text takes over once the line on screen has scrolled off, which at the
        // slow speed of the row before can take long on a loaded machine.
        case kCustomText:
            QTRY_COMPARE_WITH_TIMEOUT(bar_->caption().logic->current_text(), expected.toString(),
                                      60000);
            break;
        case kCustomColour:
            QTRY_COMPARE_WITH_TIMEOUT(bar_->caption().logic->current_color().name(),
                                      expected.toString(), 60000);
            break;
        case kWindowSize:
            QTRY_COMPARE_WITH_TIMEOUT(bar_->size(), expected.toSize(), 5000);
            break;
        case kOpacity:
            QTRY_VERIFY_WITH_TIMEOUT(std::abs(bar_->windowOpacity() - expected.toDouble()) < 0.02,
                                     5000);
            break;
        case kOnTop:
            // Flags are checked without waiting. The visibility check matters because setting
            // window flags hides a Qt widget, so the bar has to have been shown again.
            QCOMPARE(bar_->windowFlags().testFlag(Qt::WindowStaysOnTopHint), expected.toBool());
            QVERIFY(bar_->isVisible());
            break;
        case kFrameless:
            QCOMPARE(bar_->windowFlags().testFlag(Qt::FramelessWindowHint), expected.toBool());
            QVERIFY(bar_->isVisible());
            break;
        case kBackend:
            QTRY_COMPARE_WITH_TIMEOUT(bar_->caption().backend, expected.toString(), 5000);
            // The text carries over to the new caption and keeps scrolling.
            QVERIFY(!bar_->caption().logic->current_text().isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(bar_->caption().logic->timer()->isActive(), 5000);
            break;
        case kSlowFrames:
            QTRY_VERIFY_WITH_TIMEOUT(caption->frame_interval_ms() >= expected.toInt(), 5000);
            break;
        case kFastFrames:
            QTRY_VERIFY_WITH_TIMEOUT(caption->frame_interval_ms() <= expected.toInt(), 5000);
            break;
        case kZone:
            // The display zone is expected to be in effect as soon as the save returns.
            QCOMPARE(get_display_zone_name(), expected.toString());
            break;
        case kLogFile:
            // A non-empty active log path stands for file output being on.
            QCOMPARE(!get_logger().active_log_file().isEmpty(), expected.toBool());
            break;
        default:
            QFAIL("unknown probe");
    }
}

void TestSettingsLive::p2pquake_connects_recolours_and_is_purged() {
    const SourceCatalog& c = catalog();
    // Reports rather than the custom text.
    set_control(settings(), QStringLiteral("use_custom_text:false"), true);
    // The mark is taken before the source is enabled, so the wait below only matches a connection
    // made after this point.
    const qsizetype mark = sim_->mark();
    set_control(settings(), c.P2PQUAKE_WSS_URL, true);
    // JMA reports from P2PQuake, which turns the main provider's JMA switches off.
    set_control(settings(), QStringLiteral("p2pquake_parse_551"), true);
    // Turning on 551 parsing for P2PQuake must have switched the main provider's JMA parsing off
    // in the window itself, before any save.
    QVERIFY(!control_value(settings(), QStringLiteral("talvo_parse_jma")).toBool());
    save_all();
    QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event connected p2pquake:/v2/ws"), 20000));

    // The simulator pushes the fixture to its connected clients. The reply must count exactly one,
    // which is the bar.
    QVERIFY(sim_->command(QStringLiteral("send p2pquake:/v2/ws ") +
                          compact_fixture(QStringLiteral("p2pquake/551_noto.json")))
                .contains(QLatin1String("clients=1")));
    DisplayController& controller = bar_->display_controller();
    // True while any buffered report came from a source whose name contains p2pquake.
    auto p2pquake_buffered = [&controller] {
        return controller.report_buffer().any_where(
            [](const MessageItem& m) { return m.source.contains(QLatin1String("p2pquake")); });
    };
    QVERIFY(wait_until(p2pquake_buffered, 20000));
    QVERIFY(wait_until(
        [this] { return bar_->caption().logic->current_message_type() == QLatin1String("report"); },
        30000));

    // The report on the caption takes the new report colour at once.
    set_control(settings(), QStringLiteral("report_color"), QStringLiteral("#FF00AA"));
    save_all();
    QTRY_COMPARE_WITH_TIMEOUT(bar_->caption().logic->current_color().name(),
                              QStringLiteral("#ff00aa"), 5000);

    // Marked before switching off, so the disconnect event found is the one caused by this save.
    const qsizetype before_off = sim_->mark();
    set_control(settings(), c.P2PQUAKE_WSS_URL, false);
    save_all();
    // Checked without waiting: the save itself must already have purged P2PQuake's reports from
    // the buffer.
    QVERIFY(!p2pquake_buffered());
    QVERIFY(
        sim_->wait_prefix(before_off, QStringLiteral("event disconnected p2pquake:/v2/ws"), 20000));
}

void TestSettingsLive::alert_simulation_from_the_window() {
    // Answers the confirmation box raised when alerts are enabled with the button of this text.
    ModalAnswers boxes({QStringLiteral("我已知晓并继续开启")});
    settings()->tabs()->setCurrentIndex(SettingsWindow::kAdvanced);
    set_control(settings(), QStringLiteral("alert_enabled"), true);
    set_control(settings(), QStringLiteral("min_magnitude"), 3.0);
    // The simulation runs from the window's current, unsaved values; nothing is saved in this
    // test.
    settings()->findChild<QPushButton*>(QStringLiteral("simulateWarning"))->click();
    QVERIFY(boxes.saw(QStringLiteral("已触发模拟预警")));
    QTRY_VERIFY_WITH_TIMEOUT(
        bar_->caption().logic->current_text().contains(QStringLiteral("测试地点")), 10000);
    // A threshold above 5.0 explains why nothing starts.
    set_control(settings(), QStringLiteral("min_magnitude"), 6.0);
    settings()->findChild<QPushButton*>(QStringLiteral("simulateWarning"))->click();
    QVERIFY(boxes.saw(QStringLiteral("最低震级（6.0）高于模拟震级 5.0")));
}

int main(int argc, char** argv) {
    // The virtual display must be running before QApplication is created. Its 1280 x 1024 size
    // leaves room for the 1100-pixel-wide bar.
    VirtualDisplay display(1280, 1024);
    if (!display.running()) {
        qCritical("Xvfb did not start");
        return 1;
    }
    QApplication app(argc, argv);
    TestSettingsLive test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_live.moc"
