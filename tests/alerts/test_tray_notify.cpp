// Without a notification service, a warning's notification goes to the tray balloon when
// a tray host runs (a real X server and tray host, started here).
#include "alerts/desktop_notify.h"
#include "e2e/xvfb.h"
#include "support/log_capture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

class TestTrayNotify : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void balloon_without_a_notification_service();
};

void TestTrayNotify::balloon_without_a_notification_service() {
    // main polls up to 15 seconds for a tray host; if none registered in that time, the test is
    // skipped, not failed.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        QSKIP("no tray host");
    }
    QSystemTrayIcon tray(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
    tray.show();
    // The lambda captures the stack-local icon by reference; the provider is cleared again further
    // down, before the icon goes out of scope.
    set_tray_icon_provider([&tray] { return &tray; });
    auto config = std::make_shared<ConfigData>();
    config->gui_config.toast_notifications_enabled = true;
    LogCapture log;
    show_event_notification(config, QStringLiteral("地震预警"),
                            QStringLiteral("四川宜宾发生5.2级地震"));
    QVERIFY2(log.contains(QStringLiteral("系统通知已通过托盘气泡显示")), qPrintable(log.text()));
    // Without a tray provider there is only the log line.
    set_tray_icon_provider({});
    show_event_notification(config, QStringLiteral("地震预警"), QStringLiteral("x"));
    QVERIFY(log.contains(QStringLiteral("系统通知跳过：托盘与 WinRT 均不可用")));
}

int main(int argc, char** argv) {
    // A virtual X server of 800 by 200 pixels gives the tray host and Qt's xcb platform a display;
    // if it fails to start, the run exits with 1.
    Xvfb xvfb(800, 200);
    if (!xvfb.running()) {
        qWarning("%s", qPrintable(xvfb.error()));
        return 1;
    }
    // Set before the tray host is started and before QApplication exists, so both connect to the
    // virtual display.
    qputenv("DISPLAY", xvfb.display().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QProcess trayer;
    trayer.start(QStringLiteral("trayer"),
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--SetDockType"),
                  QStringLiteral("false")});
    QApplication app(argc, argv);
    // Poll in 50 ms steps for up to 15 seconds while the tray host registers; the tests run either
    // way.
    QDeadlineTimer deadline(15000);
    while (!QSystemTrayIcon::isSystemTrayAvailable() && !deadline.hasExpired()) {
        QTest::qWait(50);
    }
    TestTrayNotify test;
    const int rc = QTest::qExec(&test, argc, argv);
    trayer.kill();
    trayer.waitForFinished(2000);
    return rc;
}

#include "test_tray_notify.moc"
