// WeJet's browser login against an authorisation server whose certificate nobody vouches
// for (the simulator with --tls): the browser may accept it, the program must not. The code
// exchange fails on the certificate and no token is handed out.

#include "acquisition/wauth_login.h"
#include "config/deployment.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"
#include "wauth_browser.h"

#include <QtTest>

#include <memory>

using namespace lumaris;
using namespace lumaris::test;

class TestWAuthTls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void code_exchange_verifies_the_certificate();
};

void TestWAuthTls::code_exchange_verifies_the_certificate() {
    const TestHome home;
    FeedSim sim({QStringLiteral("--services"), QStringLiteral("wauth"), QStringLiteral("--tls")});
    QVERIFY2(sim.ready(), qPrintable(sim.log()));
    qputenv(kEndpointsEnvVar, sim.endpoints_file().toUtf8());
    QVERIFY(WAUTH_ISSUER().startsWith(QStringLiteral("https://")));

    const qsizetype mark = sim.mark();
    LoginRun run;
    QVERIFY(run.wait_url());
    const Page page = browse(
        run.url(), QSslCertificate::fromPath(
                       QStringLiteral(LUMARIS_SOURCE_DIR "/tools/feedsim/tls/localhost.crt")));
    QCOMPARE(page.status, 200);  // the browser trusted it and came back with a code
    QVERIFY(run.finish());
    QVERIFY(!run.result().ok);
    QVERIFY2(run.result().message.startsWith(QStringLiteral("登录失败：")),
             qPrintable(run.result().message));
    QVERIFY2(run.result().message.contains(QStringLiteral("SSL"), Qt::CaseInsensitive),
             qPrintable(run.result().message));
    QVERIFY(run.result().api_token.isEmpty());
    QVERIFY(sim.lines_with_prefix(mark, QStringLiteral("event issued wauth code ")).size() == 1);
    QVERIFY(sim.lines_with_prefix(mark, QStringLiteral("event issued wauth api_token ")).isEmpty());
}

QTEST_GUILESS_MAIN(TestWAuthTls)
#include "test_wauth_tls.moc"
