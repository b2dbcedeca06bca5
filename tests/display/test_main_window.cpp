// The main window on the offscreen platform: window chrome from the settings, geometry
// remembered, dragging a frameless bar, the Wolfx query and provider authentication
// pass-throughs, the changelog, what ends the program, and closing with the WebSocket
// thread.
#include "acquisition/websocket_manager.h"
#include "config/app_constants.h"
#include "config/config.h"
#include "display/main_window.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>

using namespace lumaris;

namespace {

QJsonObject gui_in_file(const Config& config) {
    return QJsonDocument::fromJson(test::read_file(config.config_file()))
        .object()
        .value(QStringLiteral("GUI_CONFIG"))
        .toObject();
}

void send_mouse(QWidget* target, QEvent::Type type, const QPoint& global, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
    const QPointF local = target->mapFromGlobal(QPointF(global));
    QMouseEvent event(type, local, QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Notes every request to end the application's event loop.
class QuitWatch : public QObject {
public:
    QuitWatch() { qApp->installEventFilter(this); }
    ~QuitWatch() override { qApp->removeEventFilter(this); }
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::Quit) {
            seen = true;
        }
        return false;
    }
};

QDialog* visible_changelog(const MainWindow& window) {
    for (QDialog* d : window.findChildren<QDialog*>()) {
        if (d->isVisible() && d->windowTitle() == QStringLiteral("更新说明")) {
            return d;
        }
    }
    return nullptr;
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void chrome_follows_the_settings_data();
    void chrome_follows_the_settings();
    void size_and_position_are_remembered();
    void frameless_bar_is_dragged();
    void wolfx_manual_queries_are_checked();
    void provider_authentication_passes_through();
    void changelog_leaves_the_bar_running();
    void closing_a_dialog_while_the_bar_is_hidden_keeps_running();
    void no_source_notice_follows_the_sources();
    void websocket_thread_is_joined_when_stopping_overruns_the_limit();
    void http_polling_follows_the_source_settings();
    void closing_saves_stops_and_quits();

private:
    std::unique_ptr<test::TestHome> home_;
    // What the window logs from its construction on (the delayed start-up among it).
    std::unique_ptr<test::LogCapture> startup_log_;
    std::unique_ptr<MainWindow> window_;
};

void TestMainWindow::initTestCase() {
    home_ = std::make_unique<test::TestHome>();
    Config& config = Config::instance();
    // No changelog popup: it is modal.
    config.gui_config.last_seen_changelog_version = APP_VERSION;
    config.gui_config.minimize_to_tray = false;
    config.gui_config.window_x = 100;
    config.gui_config.window_y = 100;
    QVERIFY(config.save_config());
    startup_log_ = std::make_unique<test::LogCapture>();
    window_ = std::make_unique<MainWindow>(config);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QTest::qWait(200);
}

void TestMainWindow::cleanupTestCase() {
    window_.reset();
    startup_log_.reset();
    home_.reset();
}

void TestMainWindow::chrome_follows_the_settings_data() {
    QTest::addColumn<bool>("borderless");
    QTest::addColumn<bool>("on_top");
    QTest::newRow("framed") << false << false;
    QTest::newRow("framed, on top") << false << true;
    QTest::newRow("frameless, on top") << true << true;
    QTest::newRow("frameless") << true << false;
}

void TestMainWindow::chrome_follows_the_settings() {
    QFETCH(bool, borderless);
    QFETCH(bool, on_top);
    Config& config = Config::instance();
    config.gui_config.borderless = borderless;
    config.gui_config.always_on_top = on_top;
    config._notify_config_changed();
    QTest::qWait(50);
    QCOMPARE(window_->windowFlags().testFlag(Qt::FramelessWindowHint), borderless);
    QCOMPARE(window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint), on_top);
    QVERIFY(window_->isVisible());
}

void TestMainWindow::size_and_position_are_remembered() {
    Config& config = Config::instance();
    window_->resize(900, 120);
    window_->move(140, 60);
    // Both are saved after a short quiet period, once.
    QTRY_COMPARE_WITH_TIMEOUT(config.gui_config.window_width, 900, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(config.gui_config.window_height, 120, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(config.gui_config.window_x, window_->frameGeometry().x(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(config.gui_config.window_y, window_->frameGeometry().y(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(gui_in_file(config).value(QStringLiteral("window_width")).toInt(),
                              900, 3000);
    QCOMPARE(gui_in_file(config).value(QStringLiteral("window_x")).toInt(),
             window_->frameGeometry().x());
}

void TestMainWindow::frameless_bar_is_dragged() {
    Config& config = Config::instance();
    config.gui_config.borderless = true;
    config._notify_config_changed();
    window_->move(200, 50);
    QTest::qWait(50);
    const QPoint start = window_->frameGeometry().topLeft();
    QWidget* target = window_->centralWidget() ? window_->centralWidget() : window_.get();
    const QPoint grab = target->mapToGlobal(QPoint(20, 20));
    send_mouse(target, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
    send_mouse(target, QEvent::MouseMove, grab + QPoint(30, 15), Qt::NoButton, Qt::LeftButton);
    send_mouse(target, QEvent::MouseMove, grab + QPoint(60, 25), Qt::NoButton, Qt::LeftButton);
    send_mouse(target, QEvent::MouseButtonRelease, grab + QPoint(60, 25), Qt::LeftButton,
               Qt::NoButton);
    QTRY_COMPARE_WITH_TIMEOUT(window_->frameGeometry().topLeft(), start + QPoint(60, 25), 2000);
    // A framed window leaves dragging to the window manager.
    config.gui_config.borderless = false;
    config._notify_config_changed();
    QTest::qWait(50);
    const QPoint framed = window_->frameGeometry().topLeft();
    QWidget* framed_target = window_->centralWidget() ? window_->centralWidget() : window_.get();
    const QPoint grab2 = framed_target->mapToGlobal(QPoint(20, 20));
    send_mouse(framed_target, QEvent::MouseButtonPress, grab2, Qt::LeftButton, Qt::LeftButton);
    send_mouse(framed_target, QEvent::MouseMove, grab2 + QPoint(40, 10), Qt::NoButton,
               Qt::LeftButton);
    send_mouse(framed_target, QEvent::MouseButtonRelease, grab2 + QPoint(40, 10), Qt::LeftButton,
               Qt::NoButton);
    QTest::qWait(50);
    QCOMPARE(window_->frameGeometry().topLeft(), framed);
}

void TestMainWindow::wolfx_manual_queries_are_checked() {
    test::LogCapture log;
    QVERIFY(!window_->send_wolfx_manual_query(QStringLiteral("query_cwaeew")));
    QVERIFY(log.contains(QStringLiteral("不支持的 Wolfx 查询指令: query_cwaeew")));
    // Accepted (trimmed, lower case) and handed to the connection, which is not open here.
    QVERIFY(!window_->send_wolfx_manual_query(QStringLiteral("  QUERY_JMAEEW ")));
    QCOMPARE(log.count(QStringLiteral("不支持的 Wolfx 查询指令")), 1);
    QVERIFY(log.contains(QStringLiteral("连接不存在")));
}

void TestMainWindow::provider_authentication_passes_through() {
    test::LogCapture log;
    Config& config = Config::instance();
    const QString saved = QString::fromUtf8(test::read_file(config.config_file()));
    // Kept trimmed for the next connection; no Kovra connection is open to send it on.
    QVERIFY(!window_->apply_kovra_api_key(QStringLiteral("  kv-pass-through  ")));
    QCOMPARE(config.ws_config.kovra_api_key, QStringLiteral("kv-pass-through"));
    QVERIFY(!window_->apply_kovra_api_key(QStringLiteral("   ")));
    QCOMPARE(config.ws_config.kovra_api_key, QString());
    QCOMPARE(QString::fromUtf8(test::read_file(config.config_file())), saved);  // unsaved
    QVERIFY(!log.contains(QStringLiteral("kv-pass-through")));
    QCOMPARE(window_->get_kovra_auth_status().first, QStringLiteral("none"));
    QCOMPARE(window_->get_whews_cea_auth_status(), std::pair(QStringLiteral("none"), QString()));
}

void TestMainWindow::changelog_leaves_the_bar_running() {
    Config& config = Config::instance();
    config.gui_config.last_seen_changelog_version = QStringLiteral("0.0.1");
    // A bar of a new version shows its changelog shortly after starting.
    auto bar = std::make_unique<MainWindow>(config);
    bar->show();
    // Should the dialog hold its own event loop, nothing below would run while it is open:
    // this closes it then, so the test fails instead of hanging.
    bool had_to_close = false;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [&had_to_close] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            had_to_close = true;
            modal->close();
        }
    });
    guard.start(15000);
    QTRY_VERIFY_WITH_TIMEOUT(visible_changelog(*bar) != nullptr, 20000);
    QVERIFY(!had_to_close);
    QPointer<QDialog> dialog = visible_changelog(*bar);
    // The bar goes on with its work meanwhile: its caption still moves.
    const double x = bar->caption().logic->x_position();
    QTRY_VERIFY_WITH_TIMEOUT(bar->caption().logic->x_position() != x, 10000);
    QVERIFY(dialog);
    QCOMPARE(config.gui_config.last_seen_changelog_version, QStringLiteral("0.0.1"));

    QPushButton* ok = nullptr;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("确定")) {
            ok = b;
        }
    }
    QVERIFY(ok != nullptr);
    ok->click();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 5000);
    QCOMPARE(config.gui_config.last_seen_changelog_version, APP_VERSION);
    QCOMPARE(gui_in_file(config).value(QStringLiteral("last_seen_changelog_version")).toString(),
             APP_VERSION);
    bar.reset();
}

void TestMainWindow::closing_a_dialog_while_the_bar_is_hidden_keeps_running() {
    window_->hide();  // as when it went to the tray
    auto* box =
        new QMessageBox(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("已复制"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QuitWatch watch;
    // Inside the application's own event loop, as in the program: close the box, then end
    // the loop from here once the close has had every effect it posts.
    QTimer::singleShot(0, box, [box] {
        box->close();
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!watch.seen);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void TestMainWindow::no_source_notice_follows_the_sources() {
    // No service is configured: the default Talvo aggregate cannot be dialled.
    ScrollingTextLogic* caption = window_->caption().logic;
    QTRY_COMPARE_WITH_TIMEOUT(caption->current_text(), ScrollingTextLogic::kNoSourceText, 10000);
    test::LogCapture log;
    Config& config = Config::instance();
    // A source that can be dialled (though nothing answers there): the loading text is back.
    config.custom_data_source_url = QStringLiteral("ws://127.0.0.1:9/feed");
    config._notify_config_changed();
    QCOMPARE(caption->current_text(), ScrollingTextLogic::kLoadingText);
    QVERIFY(!log.contains(QStringLiteral("没有可连接的数据源")));
    // Gone again: the notice, and the warning once more since the state changed.
    config.custom_data_source_url.clear();
    config._notify_config_changed();
    QCOMPARE(caption->current_text(), ScrollingTextLogic::kNoSourceText);
    QCOMPARE(log.count(QStringLiteral("[WARNING] 没有可连接的数据源：")), 1);
    // A change elsewhere does not repeat it.
    config.gui_config.opacity = 0.95;
    config._notify_config_changed();
    QCOMPARE(log.count(QStringLiteral("[WARNING] 没有可连接的数据源：")), 1);
    config.gui_config.opacity = 1.0;
    config._notify_config_changed();
}

void TestMainWindow::websocket_thread_is_joined_when_stopping_overruns_the_limit() {
    test::LogCapture log;
    std::atomic<bool> stopped{false};
    {
        WebSocketRunner thread([](const QString&, const EventRecord&) {});
        connect(
            thread.manager(), &WebSocketManager::stopped, thread.manager(),
            [&stopped] { stopped = true; }, Qt::DirectConnection);
        thread.start();
        // The connection thread is held up well past the limit, as by a slow parse.
        QSemaphore busy;
        QMetaObject::invokeMethod(
            thread.manager(),
            [&busy] {
                busy.release();
                QThread::msleep(1500);
            },
            Qt::QueuedConnection);
        busy.acquire();
        QVERIFY(!thread.stop(100));
        // Said so, then waited: the thread has ended, after the manager's own stop.
        QVERIFY(log.contains(QStringLiteral("等待 WebSocket 停止超时或失败")));
        QVERIFY(!thread.running());
        QVERIFY(stopped);
        QVERIFY(thread.manager() == nullptr);
    }  // and its destruction is quiet
}

void TestMainWindow::http_polling_follows_the_source_settings() {
    // A user's own feed on a loopback server answering every request with an empty list.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    int requests = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, s, [&requests, s] {
                if (!s->readAll().contains("\r\n\r\n")) {
                    return;
                }
                ++requests;
                s->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 2\r\nConnection: close\r\n\r\n[]");
                s->disconnectFromHost();
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server.serverPort());

    // The delayed start-up made the poller.
    QVERIFY(test::wait_until(
        [&] { return startup_log_->contains(QStringLiteral("HTTP轮询管理器已启动")); }));
    QVERIFY(window_->http_polling() != nullptr);
    QVERIFY(window_->http_polling()->polled_urls().isEmpty());
    Config& config = Config::instance();
    test::LogCapture log;
    const QString reloaded = QStringLiteral("HTTP 数据源已按配置热重载");
    config.custom_data_source_url = url;
    config._notify_config_changed();
    QVERIFY(test::wait_until([&] { return requests >= 1; }));
    QCOMPARE(window_->http_polling()->polled_urls(), QStringList{url});
    QCOMPARE(log.count(reloaded), 1);

    config.gui_config.font_size += 2;
    config._notify_config_changed();
    QTest::qWait(50);
    QCOMPARE(log.count(reloaded), 1);

    config.http_poll_intervals.set(CUSTOM_HTTP_POLL_KEY, 3);
    config._notify_config_changed();
    QVERIFY(test::wait_until([&] { return log.count(reloaded) == 2; }));
    QCOMPARE(window_->http_polling()->polled_urls(), QStringList{url});
}

void TestMainWindow::closing_saves_stops_and_quits() {
    Config& config = Config::instance();
    window_->resize(1000, 90);
    // Closing the bar ends the application's event loop by itself.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
    guard.start(30000);
    bool accepted = false;
    QTimer::singleShot(0, window_.get(), [this, &accepted] { accepted = window_->close(); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(accepted);
    QVERIFY(!window_->is_running());
    QVERIFY(window_->http_polling() == nullptr);
    QCOMPARE(config.gui_config.window_width, 1000);
    QCOMPARE(gui_in_file(config).value(QStringLiteral("window_width")).toInt(), 1000);
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
