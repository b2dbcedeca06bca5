// WeJet's browser login with a deployment that leaves the authorisation server or the
// program's AppID unset: refused at once, nothing bound, nothing dialled. LUMARIS_WAUTH_EXPECT
// holds the message the deployment under test must give.

#include "acquisition/wauth_login.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;

class TestWAuthUnconfigured : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refused_without_binding();
};

void TestWAuthUnconfigured::refused_without_binding() {
    const test::TestHome home;
    QVERIFY(!wauth_configured());
    QString handed;
    QStringList statuses;
    const WAuthLoginResult r = login_with_browser(
        180, false, [&](const QString& url) { handed = url; },
        [&](const QString& text) { statuses << text; });
    QVERIFY(!r.ok);
    QCOMPARE(r.message, qEnvironmentVariable("LUMARIS_WAUTH_EXPECT"));
    QVERIFY(handed.isEmpty());
    QVERIFY(statuses.isEmpty());
    QVERIFY(r.api_token.isEmpty());
}

QTEST_GUILESS_MAIN(TestWAuthUnconfigured)
#include "test_wauth_unconfigured.moc"
