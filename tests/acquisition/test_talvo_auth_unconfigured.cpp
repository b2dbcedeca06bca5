// A deployment without the Talvo authentication service: nothing is dialled, and every
// exchange and the connect button say at once that the service is not configured.

#include "acquisition/talvo_auth.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

class TestTalvoAuthUnconfigured : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void nothing_is_dialled_data();
    void nothing_is_dialled();
};

void TestTalvoAuthUnconfigured::nothing_is_dialled_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("refresh");
    QTest::newRow("login key") << "lk_mail"
                               << "";
    QTest::newRow("stored refresh token") << ""
                                          << "rt_stored";
    QTest::newRow("both") << "lk_mail"
                          << "rt_stored";
}

void TestTalvoAuthUnconfigured::nothing_is_dialled() {
    QFETCH(QString, login);
    QFETCH(QString, refresh);
    TestHome home;
    LogCapture log;
    QVERIFY(!talvo_auth_configured());
    const QString message = QStringLiteral("未配置 Talvo 登录服务");
    invalidate_talvo_token_cache();
    const TalvoAuthTestResult button = test_talvo_auth(login, refresh, 0);
    QVERIFY(!button.ok);
    QVERIFY2(button.message.startsWith(message), qPrintable(button.message));
    const TalvoAccessResult hook = get_talvo_access_token(login, refresh, 0);
    QVERIFY(!hook.ok);
    QVERIFY2(hook.message.startsWith(message), qPrintable(hook.message));
    QCOMPARE(talvo::create_refresh_token(QStringLiteral("lk_mail")).message, message);
    QCOMPARE(talvo::create_access_token(QStringLiteral("rt_stored")).message, message);
    // No transport error was ever logged: no request was attempted.
    QVERIFY(!log.contains(QStringLiteral("[Talvo]")));
}

QTEST_GUILESS_MAIN(TestTalvoAuthUnconfigured)
#include "test_talvo_auth_unconfigured.moc"
