// Desktop notifications against a real notification service on a private session bus:
// the fields sent, cuts and escaping, one call per warning, and what happens when the
// service stalls, errors, is missing, or appears later.
#include "alerts/desktop_notify.h"
#include "support/log_capture.h"
#include "support/notification_server.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// A fresh config with only the toast flag set; every other field keeps its default.
std::shared_ptr<ConfigData> notify_config(bool on = true) {
    auto c = std::make_shared<ConfigData>();
    c->gui_config.toast_notifications_enabled = on;
    return c;
}

}  // namespace

// Calls show_event_notification directly against a NotificationServer on the session bus. Most
// tests skip without a bus, and no_session_bus runs only without one.
class TestDesktopNotify : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void fields_sent();
    void title_and_body_data();
    void title_and_body();
    void markup_escaped_only_for_markup_servers_data();
    void markup_escaped_only_for_markup_servers();
    void three_updates_three_calls();
    void setting_off_sends_nothing();
    void stalling_server_never_blocks();
    void erroring_server_is_logged();
    void missing_server_then_appearing();
    void no_session_bus();

private:
    // The bus counts as present only when DBUS_SESSION_BUS_ADDRESS is set and non-empty.
    bool have_bus() const { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }
};

// Resets the tray icon provider to an empty one before each test, so no test inherits a provider
// from another.
void TestDesktopNotify::init() {
    set_tray_icon_provider({});
}

// Checks one plain call: app name Lumaris, no replaced id, unchanged summary and body, no actions
// and an 8000 ms expiry.
void TestDesktopNotify::fields_sent() {
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    NotificationServer server;
    QVERIFY(server.start());
    show_event_notification(notify_config(), QStringLiteral("地震预警"),
                            QStringLiteral("【中国地震预警网】第1报，四川宜宾发生5.2级地震"));
    QTRY_COMPARE(server.calls.size(), 1);
    const NotificationServer::Call& c = server.calls.first();
    QCOMPARE(c.app_name, QStringLiteral("Lumaris"));
    QCOMPARE(c.replaces_id, 0u);
    QCOMPARE(c.summary, QStringLiteral("地震预警"));
    QCOMPARE(c.body, QStringLiteral("【中国地震预警网】第1报，四川宜宾发生5.2级地震"));
    QVERIFY(c.actions.isEmpty());
    QCOMPARE(c.expire_timeout, 8000);
}

// A whitespace-only title is sent as the default summary. A title of 130 characters is cut to 120,
// a body of 600 is cut to 500, and a blank body sends nothing at all.
void TestDesktopNotify::title_and_body_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("sent_body");  // "-" nothing sent
    QTest::newRow("empty title") << "  "
                                 << "正文"
                                 << "地震情报"
                                 << "正文";
    QTest::newRow("long title cut to 120")
        << QString(130, QChar(0x9707)) << "正文" << QString(120, QChar(0x9707)) << "正文";
    QTest::newRow("600 characters cut to 500")
        << "地震预警" << QString(600, QChar(0x5730)) << "地震预警" << QString(500, QChar(0x5730));
    QTest::newRow("blank body shows nothing") << "地震预警"
                                              << " \n "
                                              << ""
                                              << "-";
}

// The marker makes an absent call observable: when the marker arrives and the call count is 1, the
// first call was dropped; otherwise exactly two calls are expected.
void TestDesktopNotify::title_and_body() {
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(QString, summary);
    QFETCH(QString, sent_body);
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    NotificationServer server;
    QVERIFY(server.start());
    show_event_notification(notify_config(), title, body);
    // A marker notification afterwards: once it is there, anything before it is too.
    show_event_notification(notify_config(), QStringLiteral("marker"), QStringLiteral("marker"));
    QTRY_VERIFY(!server.calls.isEmpty() && server.calls.last().summary == QLatin1String("marker"));
    if (sent_body == QLatin1String("-")) {
        QCOMPARE(server.calls.size(), 1);
        return;
    }
    QCOMPARE(server.calls.size(), 2);
    QCOMPARE(server.calls.first().summary, summary);
    QCOMPARE(server.calls.first().body, sent_body);
}

// The body contains <, >, & and quotes; only a server created with the markup flag gets it
// entity-escaped, while a plain server gets it byte for byte.
void TestDesktopNotify::markup_escaped_only_for_markup_servers_data() {
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("sent");
    const QString body = QStringLiteral("<a href=\"x\">M5.0</a> & <img src=y>");
    QTest::newRow("plain server gets the text") << false << body;
    QTest::newRow("markup server gets it escaped")
        << true << "&lt;a href=&quot;x&quot;&gt;M5.0&lt;/a&gt; &amp; &lt;img src=y&gt;";
}

void TestDesktopNotify::markup_escaped_only_for_markup_servers() {
    QFETCH(bool, markup);
    QFETCH(QString, sent);
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    // The bool argument selects whether this server is the markup kind.
    NotificationServer server(markup);
    QVERIFY(server.start());
    show_event_notification(notify_config(), QStringLiteral("<b>地震预警</b>"),
                            QStringLiteral("<a href=\"x\">M5.0</a> & <img src=y>"));
    QTRY_COMPARE(server.calls.size(), 1);
    QCOMPARE(server.calls.first().body, sent);
    // The summary is checked to arrive unescaped even on a markup server.
    QCOMPARE(server.calls.first().summary, QStringLiteral("<b>地震预警</b>"));  // never markup
}

// Three updates for one quake make three separate calls, each with replaces_id 0, so none replaces
// an earlier one.
void TestDesktopNotify::three_updates_three_calls() {
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    NotificationServer server;
    QVERIFY(server.start());
    for (int i = 1; i <= 3; ++i) {
        show_event_notification(notify_config(), QStringLiteral("地震预警"),
                                QStringLiteral("第%1报，四川宜宾发生5.2级地震").arg(i));
    }
    QTRY_COMPARE(server.calls.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(server.calls[i].replaces_id, 0u);
        QVERIFY(server.calls[i].body.startsWith(QStringLiteral("第%1报").arg(i + 1)));
    }
    QCOMPARE(server.capability_requests, 1);  // asked once per instance of the service
}

// A disabled toast setting and a null config both send nothing; the marker arriving as the only
// call proves nothing before it got through.
void TestDesktopNotify::setting_off_sends_nothing() {
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    NotificationServer server;
    QVERIFY(server.start());
    LogCapture log;
    show_event_notification(notify_config(false), QStringLiteral("地震预警"), QStringLiteral("x"));
    show_event_notification(nullptr, QStringLiteral("地震预警"), QStringLiteral("x"));
    show_event_notification(notify_config(), QStringLiteral("marker"), QStringLiteral("marker"));
    QTRY_COMPARE(server.calls.size(), 1);
    QCOMPARE(server.calls.first().summary, QStringLiteral("marker"));
}

// In stall mode the server delays its replies, yet three calls must return in under 2 s in total
// and still all reach the server.
void TestDesktopNotify::stalling_server_never_blocks() {
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    NotificationServer server(false, NotificationServer::Mode::Stall);
    QVERIFY(server.start());
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 3; ++i) {
        show_event_notification(notify_config(), QStringLiteral("地震预警"),
                                QStringLiteral("第%1报").arg(i + 1));
    }
    // A blocking call would wait for the service's answer (seconds each).
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    // Arrival is checked after the timing, so waiting for replies is not counted in the 2 s.
    QTRY_COMPARE(server.calls.size(), 3);
}

// An error reply must be logged with the D-Bus error name and message.
void TestDesktopNotify::erroring_server_is_logged() {
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    NotificationServer server(false, NotificationServer::Mode::Error);
    QVERIFY(server.start());
    LogCapture log;
    show_event_notification(notify_config(), QStringLiteral("地震预警"), QStringLiteral("x"));
    QTRY_VERIFY(
        log.contains(QStringLiteral("桌面通知服务失败: org.freedesktop.Notifications.Refused: "
                                    "refused by the test server")));
}

// With no service running, the first call only logs the skip message. Once a server starts, the
// next call reaches it, so only the later body arrives.
void TestDesktopNotify::missing_server_then_appearing() {
    if (!have_bus()) {
        QSKIP("needs tests/support/with_audio_bus.sh");
    }
    LogCapture log;
    show_event_notification(notify_config(), QStringLiteral("地震预警"), QStringLiteral("早"));
    QVERIFY(log.contains(QStringLiteral("系统通知跳过：托盘与 WinRT 均不可用")));
    NotificationServer server;
    QVERIFY(server.start());
    show_event_notification(notify_config(), QStringLiteral("地震预警"), QStringLiteral("晚"));
    QTRY_COMPARE(server.calls.size(), 1);
    QCOMPARE(server.calls.first().body, QStringLiteral("晚"));
}

// Runs only without a bus; the call must log the skip message instead of reaching any service.
void TestDesktopNotify::no_session_bus() {
    if (have_bus()) {
        QSKIP("runs in the variant without a session bus");
    }
    TestHome home;  // a runtime folder without a bus socket
    LogCapture log;
    show_event_notification(notify_config(), QStringLiteral("地震预警"), QStringLiteral("x"));
    QVERIFY(log.contains(QStringLiteral("系统通知跳过：托盘与 WinRT 均不可用")));
}

QTEST_MAIN(TestDesktopNotify)
#include "test_desktop_notify.moc"
