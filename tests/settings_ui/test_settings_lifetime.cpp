// The settings window over the bar's life, under a virtual display with a tray host:
// opened and closed many times it leaves nothing behind; closing it or a message box never
// ends the program while the bar sits in the tray; work it started that ends after it is
// gone is dropped; its Chinese texts are drawn as glyphs.
#include "config/app_constants.h"
#include "config/config.h"
#include "display/main_window.h"
#include "display/theme.h"
#include "settings_test_support.h"
#include "settings_ui/settings_install.h"
#include "settings_ui/settings_window.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <limits>
#include <map>
#include <thread>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// How many objects of each class (timers included) live under these roots, and how many
// widgets exist anywhere.
struct Census {
    std::map<QString, int> objects;
    int widgets = 0;
    bool operator==(const Census&) const = default;
};

Census take_census(const QList<QObject*>& roots) {
    Census c;
    for (QObject* root : roots) {
        for (QObject* o : root->findChildren<QObject*>()) {
            const QString name = QString::fromLatin1(o->metaObject()->className());
            // Pending one-shot calls come and go with the bar's own start-up and trims.
            if (name == QLatin1String("QSingleShotTimer")) {
                continue;
            }
            ++c.objects[name];
        }
    }
    c.widgets = static_cast<int>(QApplication::allWidgets().size());
    return c;
}

QString describe(const Census& c) {
    QStringList parts;
    for (const auto& [name, n] : c.objects) {
        parts << QStringLiteral("%1=%2").arg(name).arg(n);
    }
    return QStringLiteral("widgets=%1 %2").arg(c.widgets).arg(parts.join(QLatin1Char(' ')));
}

// Mean difference per pixel and channel of two images of the same size, 0 to 255.
double difference(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull() || a.size() != b.size()) {
        return 255;
    }
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double total = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                     std::abs(qBlue(p) - qBlue(q));
        }
    }
    return total / (3.0 * x.width() * x.height());
}

}  // namespace

class TestSettingsLifetime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void open_and_close_cycles_leave_nothing_behind();
    void work_that_ends_after_the_window_is_dropped();
    void chinese_texts_are_drawn_as_glyphs();
    void closing_windows_keeps_the_bar_in_the_tray_data();
    void closing_windows_keeps_the_bar_in_the_tray();
    void quitting_from_the_tray_ends_the_program();

private:
    QAction* action(const QString& text) const;
    SettingsWindow* open_settings();

    std::unique_ptr<TestHome> home_;
    std::unique_ptr<MainWindow> bar_;
};

void TestSettingsLifetime::initTestCase() {
    home_ = std::make_unique<TestHome>();
    QVERIFY(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000));
    Config& config = Config::instance();
    config.gui_config.last_seen_changelog_version = APP_VERSION;
    config.gui_config.minimize_to_tray = true;
    config.gui_config.window_x = 40;
    config.gui_config.window_y = 700;
    // Nothing to dial: the bar runs without sources.
    config.enabled_sources.set(TALVO_MASTER_KEY, false);
    config.enabled_sources.set(catalog().TALVO_TYPHOON_HTTP, false);
    config.ws_urls = config._build_ws_urls_ordered();
    QVERIFY(config.save_config());
    install_settings_window();
    bar_ = std::make_unique<MainWindow>(config);
    bar_->show();
    QVERIFY(QTest::qWaitForWindowExposed(bar_.get()));
    // The tray comes with the delayed start.
    QVERIFY(wait_until([this] { return bar_->findChild<QSystemTrayIcon*>() != nullptr; }));
}

void TestSettingsLifetime::cleanupTestCase() {
    bar_.reset();
    home_.reset();
}

QAction* TestSettingsLifetime::action(const QString& text) const {
    // The tray menu's entries (the context menu has "设置" and "退出" too).
    QSystemTrayIcon* tray = bar_->findChild<QSystemTrayIcon*>();
    for (QAction* a : tray->contextMenu()->actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

SettingsWindow* TestSettingsLifetime::open_settings() {
    action(QStringLiteral("设置"))->trigger();
    auto* window = qobject_cast<SettingsWindow*>(bar_->settings_window());
    if (window == nullptr) {
        return nullptr;
    }
    if (!window->secondary_tabs_ready()) {
        QSignalSpy ready(window, &SettingsWindow::secondary_tabs_completed);
        if (!ready.wait(15000)) {
            return nullptr;
        }
    }
    return window;
}

void TestSettingsLifetime::open_and_close_cycles_leave_nothing_behind() {
    const QList<QObject*> roots{bar_.get(), qApp};
    // One cycle first: what the process keeps for good (the font list, the text engine)
    // is made then.
    SettingsWindow* warm = open_settings();
    QVERIFY(warm != nullptr);
    QVERIFY(warm->close());
    QVERIFY(wait_until([this] { return bar_->settings_window() == nullptr; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const Census before = take_census(roots);

    for (int cycle = 0; cycle < 25; ++cycle) {
        LogCapture log;
        SettingsWindow* window = open_settings();
        QVERIFY(window != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Every tab shown once, so every timer and page has run.
        for (int tab = 0; tab < SettingsWindow::kTabCount; ++tab) {
            window->tabs()->setCurrentIndex(tab);
        }
        QPointer<SettingsWindow> gone(window);
        QVERIFY(window->close());
        QVERIFY(wait_until([&gone] { return gone.isNull(); }));
        QCOMPARE(bar_->settings_window(), nullptr);
        if (cycle == 0) {
            // The memory goes back to the system shortly after.
            QVERIFY(
                wait_until([&log] { return log.contains(QStringLiteral("已压缩进程工作集")); }));
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const Census after = take_census(roots);
        QVERIFY2(after == before, qPrintable(QStringLiteral("cycle %1:\nbefore %2\nafter  %3")
                                                 .arg(cycle)
                                                 .arg(describe(before), describe(after))));
    }
    // Nothing of the window listens for configuration changes any more.
    Config::instance()._notify_config_changed();
    QCOMPARE(take_census(roots), before);
}

void TestSettingsLifetime::work_that_ends_after_the_window_is_dropped() {
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    const SettingsServices saved = settings_services();
    settings_services().test_tts = [&](const ConfigData&, const QString&) {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ++finished;
        return false;  // would say "暂无预警样例" to a window that is gone
    };
    SettingsWindow* window = open_settings();
    QVERIFY(window != nullptr);
    window->tabs()->setCurrentIndex(SettingsWindow::kAudio);
    window->findChild<QPushButton*>(QStringLiteral("testTts_warning"))->click();
    QPointer<SettingsWindow> gone(window);
    QVERIFY(window->close());
    QVERIFY(wait_until([&gone] { return gone.isNull(); }));
    ModalAnswers boxes;
    release = true;
    QVERIFY(wait_until([&] { return finished.load() == 1; }));
    // The answer arrives on this thread after the window has gone, and is dropped.
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(boxes.count(), 0);
    settings_services() = saved;
}

void TestSettingsLifetime::chinese_texts_are_drawn_as_glyphs() {
    SettingsWindow* window = open_settings();
    QVERIFY(window != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->tabs()->setCurrentIndex(SettingsWindow::kAppearance);
    QTabBar* bar = window->tabs()->tabBar();
    const QString title = window->tabs()->tabText(SettingsWindow::kStatus);
    QCOMPARE(title, QStringLiteral("数据源状态"));
    const QRect tab = bar->tabRect(SettingsWindow::kStatus);
    const QRect on_screen(bar->mapToGlobal(tab.topLeft()), tab.size());
    const QRect in_window(bar->mapTo(window, tab.topLeft()), tab.size());
    QScreen* screen = window->screen();

    // The window drawn by itself, and drawn again with a font that has no Chinese glyphs and
    // may not fall back to another one: boxes.
    const QImage glyphs = window->grab(in_window).toImage();
    const QFont own = bar->font();
    QFont no_cjk(QStringLiteral("DejaVu Sans"));
    no_cjk.setPixelSize(QFontInfo(own).pixelSize());
    no_cjk.setStyleStrategy(QFont::NoFontMerging);
    bar->setFont(no_cjk);
    const QImage boxes = window->grab(in_window).toImage();
    bar->setFont(own);
    QVERIFY2(difference(glyphs, boxes) > 2.0, "the two drawings do not differ");

    // The screen shows the glyphs once the tab has been drawn there.
    double to_glyphs = 0;
    double to_boxes = 0;
    QImage shot;
    const bool drawn = wait_until([&] {
        shot =
            screen
                ->grabWindow(0, on_screen.x(), on_screen.y(), on_screen.width(), on_screen.height())
                .toImage();
        to_glyphs = difference(shot, glyphs);
        to_boxes = difference(shot, boxes);
        return to_glyphs * 4 < to_boxes;
    });
    shot.save(QDir(home_->path()).filePath(QStringLiteral("tab.png")));
    QVERIFY2(drawn,
             qPrintable(
                 QStringLiteral("screen to glyphs %1, to boxes %2").arg(to_glyphs).arg(to_boxes)));
    QVERIFY(window->close());
}

void TestSettingsLifetime::closing_windows_keeps_the_bar_in_the_tray_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("the settings window") << 0;
    QTest::newRow("a message box of the settings window") << 1;
    QTest::newRow("a parentless light message box") << 2;
    QTest::newRow("a parentless plain message box") << 3;
}

void TestSettingsLifetime::closing_windows_keeps_the_bar_in_the_tray() {
    QFETCH(int, kind);
    if (kind == 3 && QGuiApplication::quitOnLastWindowClosed()) {
        QSKIP("the program-wide quit rule is not in this build");
    }
    // The bar goes to the tray when closed.
    bar_->close();
    QVERIFY(!bar_->isVisible());
    QVERIFY(bar_->is_running());

    bool reached = false;
    QTimer::singleShot(0, this, [&] {
        ModalAnswers boxes;
        if (kind == 2 || kind == 3) {
            std::unique_ptr<QMessageBox> box =
                kind == 2 ? styled_message_box(nullptr) : std::make_unique<QMessageBox>();
            box->setText(QStringLiteral("独立提示"));
            box->exec();
        } else {
            SettingsWindow* window = open_settings();
            if (window == nullptr) {
                QCoreApplication::exit(2);
                return;
            }
            if (kind == 1) {
                window->tabs()->setCurrentIndex(SettingsWindow::kAbout);
                window->save_current_page();  // "当前页无可保存的设置项。"
            }
            window->close();
        }
        // Queued behind anything closing the last window may have set off.
        QMetaObject::invokeMethod(
            qApp,
            [&reached] {
                reached = true;
                QCoreApplication::exit(7);
            },
            Qt::QueuedConnection);
    });
    const int code = QApplication::exec();
    QVERIFY(reached);
    QCOMPARE(code, 7);
    QVERIFY(bar_->is_running());
    action(QStringLiteral("显示窗口"))->trigger();
    QVERIFY(bar_->isVisible());
}

void TestSettingsLifetime::quitting_from_the_tray_ends_the_program() {
    SettingsWindow* window = open_settings();
    QVERIFY(window != nullptr);
    bar_->close();  // to the tray
    QVERIFY(bar_->is_running());
    QTimer::singleShot(0, this, [this] { action(QStringLiteral("退出"))->trigger(); });
    const int code = QApplication::exec();
    QCOMPARE(code, 0);
    QVERIFY(!bar_->is_running());
}

int main(int argc, char** argv) {
    VirtualDisplay display(1280, 1024);
    if (!display.running() || !display.start_tray_host()) {
        qCritical("Xvfb or the tray host did not start");
        return 1;
    }
    QApplication app(argc, argv);
    TestSettingsLifetime test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_lifetime.moc"
