// WeJet's browser login against the simulator's authorisation server, with the test playing
// the browser: it takes the authorisation address from the login, follows the redirect to the
// loopback callback and reads the page, while the login runs on a worker thread as in the
// settings window. Every test here binds 127.0.0.1:18765 (one resource lock in CMake).

#include "acquisition/wauth_login.h"
#include "config/deployment.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "wauth_browser.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>

using namespace lumaris;
using namespace lumaris::test;

// Each test drives one login through LoginRun and checks its result, its status messages and the
// page the browser receives.
class TestWAuthLogin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void constants();
    void deadline_data();
    void deadline();
    void authorize_address();
    void login_data();
    void login();
    void callback_requests_data();
    void callback_requests();
    void stray_requests_do_not_block_the_callback();
    void busy_port_fails_at_once();
    void cancel_frees_the_port();
    void cancel_ends_a_stalled_exchange();
    void shipped_scenario_denies_then_approves();

private:
    QStringList issued(qsizetype from) const;

    // Shared by every test. Commands sent to sim_ change how it answers, so cleanup resets them.
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<FeedSim> sim_;
};

void TestWAuthLogin::initTestCase() {
    // A TestHome is created before the simulator starts and is kept for the whole process.
    home_ = std::make_unique<TestHome>();
    // The simulator runs only its wauth service. Its endpoints file becomes the deployment, so
    // wauth_configured must be true.
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--services"), QStringLiteral("wauth")});
    QVERIFY2(sim_->ready(), qPrintable(sim_->log()));
    qputenv(kEndpointsEnvVar, sim_->endpoints_file().toUtf8());
    QVERIFY(wauth_configured());
}

void TestWAuthLogin::cleanup() {
    // Restores normal authorize, token and userinfo answers and the client credentials the program
    // sends, so one row's commands do not carry into the next.
    for (const QString& line :
         {QStringLiteral("wauth authorize approve"), QStringLiteral("wauth token normal"),
          QStringLiteral("wauth userinfo normal"),
          QStringLiteral("wauth credentials feedsim-wauth-app feedsim-wauth-secret")}) {
        QCOMPARE(sim_->command(line).left(2), QStringLiteral("ok"));
    }
    QVERIFY2(wait_until(port_free), "the loopback port stayed bound after a login");
}

// Collects what the simulator issued after the mark. section(' ', 4) keeps everything from the
// fifth field on: "event issued wauth code abc" gives "abc".
QStringList TestWAuthLogin::issued(qsizetype from) const {
    QStringList values;
    for (const QString& line :
         sim_->lines_with_prefix(from, QStringLiteral("event issued wauth "))) {
        values << line.section(QLatin1Char(' '), 4);
    }
    return values;
}

void TestWAuthLogin::constants() {
    // The redirect address is fixed at port 18765. The issuer follows whatever port the
    // simulator's wauth service got.
    QCOMPARE(WAUTH_REDIRECT_URI(), QStringLiteral("http://127.0.0.1:18765/callback"));
    QCOMPARE(WAUTH_ISSUER(),
             QStringLiteral("http://127.0.0.1:%1").arg(sim_->port(QStringLiteral("wauth"))));
}

void TestWAuthLogin::deadline_data() {
    // The deadline is never below 30 s: 10, 0 and -5 all give 30, while 180 passes through
    // unchanged.
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("seconds");
    QTest::newRow("short time-out still waits 30 s") << 10 << 30;
    QTest::newRow("default") << 180 << 180;
    QTest::newRow("zero") << 0 << 30;
    QTest::newRow("negative") << -5 << 30;
    QTest::newRow("exactly the floor") << 30 << 30;
}

void TestWAuthLogin::deadline() {
    QFETCH(int, timeout);
    QFETCH(int, seconds);
    QCOMPARE(wauth_deadline_seconds(timeout), seconds);
}

// The address carries every member of the authorisation request, with fresh PKCE values
// and state for each login; the challenge is S256 of the verifier the token request proves.
void TestWAuthLogin::authorize_address() {
    QStringList states;
    QStringList challenges;
    // Two logins are run so their state and challenge can be compared.
    for (int i = 0; i < 2; ++i) {
        LoginRun run;
        QVERIFY(run.wait_url());
        const QUrl url(run.url());
        QCOMPARE(url.path(), QStringLiteral("/oauth2/authorize"));
        QCOMPARE(query_item(run.url(), QStringLiteral("response_type")), QStringLiteral("code"));
        QCOMPARE(query_item(run.url(), QStringLiteral("client_id")),
                 QStringLiteral("feedsim-wauth-app"));
        QCOMPARE(query_item(run.url(), QStringLiteral("redirect_uri")), WAUTH_REDIRECT_URI());
        QCOMPARE(query_item(run.url(), QStringLiteral("scope")),
                 QStringLiteral("openid profile email"));
        QCOMPARE(query_item(run.url(), QStringLiteral("code_challenge_method")),
                 QStringLiteral("S256"));
        const QString state = query_item(run.url(), QStringLiteral("state"));
        const QString challenge = query_item(run.url(), QStringLiteral("code_challenge"));
        // Base64URL of 16 and 32 bytes without padding.
        static const QRegularExpression b64url(QStringLiteral("^[A-Za-z0-9_-]+$"));
        // Base64URL without padding: 16 bytes give ceil(16 × 4 / 3) = 22 characters, and 32 bytes
        // give ceil(32 × 4 / 3) = 43.
        QCOMPARE(state.size(), 22);
        QCOMPARE(challenge.size(), 43);
        QVERIFY(b64url.match(state).hasMatch());
        QVERIFY(b64url.match(challenge).hasMatch());
        // The client secret appears only in the token request and never in an address handed to
        // the browser.
        QVERIFY(!run.url().contains(QStringLiteral("feedsim-wauth-secret")));
        states << state;
        challenges << challenge;
        // Cancelling and finishing frees the loopback port before the next iteration binds it
        // again.
        run.cancel();
        QVERIFY(run.finish());
    }
    QVERIFY(states.at(0) != states.at(1));
    QVERIFY(challenges.at(0) != challenges.at(1));
}

void TestWAuthLogin::login_data() {
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    // page_status is 400 when the callback itself fails. Once a code has arrived, the page shows
    // success with 200, even when the token exchange fails afterwards.
    QTest::addColumn<int>("page_status");
    QTest::addColumn<QString>("page_text");

    const QString success_page = QStringLiteral("WeJet 统一登录已完成，请返回设置窗口。");
    const QString no_api_token =
        QStringLiteral("令牌响应中缺少 api_token，请检查应用权限或联系 WeJet");
    QTest::newRow("success") << QStringList{} << true << QStringLiteral("登录成功：feedsim-user")
                             << 200 << success_page;
    QTest::newRow("user information fails: no name")
        << QStringList{QStringLiteral("wauth userinfo error")} << true << QStringLiteral("登录成功")
        << 200 << success_page;
    QTest::newRow("user information not JSON")
        << QStringList{QStringLiteral("wauth userinfo notjson")} << true
        << QStringLiteral("登录成功") << 200 << success_page;
    QTest::newRow("denied") << QStringList{QStringLiteral("wauth authorize deny")} << false
                            << QStringLiteral("授权失败：access_denied") << 400
                            << QStringLiteral("授权被拒绝或失败：用户取消了授权");
    QTest::newRow("wrong state") << QStringList{QStringLiteral("wauth authorize wrong-state")}
                                 << false << QStringLiteral("授权失败：invalid_state") << 400
                                 << QStringLiteral("state 校验失败，请重试。");
    QTest::newRow("no code") << QStringList{QStringLiteral("wauth authorize no-code")} << false
                             << QStringLiteral("授权失败：missing_code") << 400
                             << QStringLiteral("回调中缺少授权码。");
    QTest::newRow("token endpoint error")
        << QStringList{QStringLiteral("wauth token error")} << false
        << QStringLiteral("换取令牌失败：server_error — simulated token failure") << 200
        << success_page;
    // The 502 page is 36 characters of markup followed by dots, cut to 300 characters. The
    // expected message carries exactly these 300 characters after "invalid_response — ".
    const QString gateway = QString(QStringLiteral("<html><body><h1>502 Bad Gateway</h1>") +
                                    QString(400, QLatin1Char('.')))
                                .left(300);
    QTest::newRow("token answer not JSON, 502")
        << QStringList{QStringLiteral("wauth token notjson")} << false
        << QStringLiteral("换取令牌失败：invalid_response — ") + gateway << 200 << success_page;
    // A body that is not JSON but comes with status 200 ends in the missing api_token message, not
    // in invalid_response.
    QTest::newRow("token answer not JSON, 200")
        << QStringList{QStringLiteral("wauth token notjson 200")} << false << no_api_token << 200
        << success_page;
    QTest::newRow("token answer an array")
        << QStringList{QStringLiteral("wauth token array")} << false
        << QStringLiteral("换取令牌失败：响应格式无效") << 200 << success_page;
    QTest::newRow("no api_token") << QStringList{QStringLiteral("wauth token no-api-token")}
                                  << false << no_api_token << 200 << success_page;
    // The server knows another secret: the program's must really travel with the code.
    QTest::newRow("client secret refused")
        << QStringList{QStringLiteral("wauth credentials feedsim-wauth-app another-secret")}
        << false << QStringLiteral("换取令牌失败：invalid_client — client authentication failed")
        << 200 << success_page;
}

void TestWAuthLogin::login() {
    QFETCH(QStringList, commands);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(int, page_status);
    QFETCH(QString, page_text);
    for (const QString& c : commands) {
        QCOMPARE(sim_->command(c).left(2), QStringLiteral("ok"));
    }
    // The mark limits issued() to codes and tokens handed out during this login.
    const qsizetype mark = sim_->mark();
    LogCapture log;
    LoginRun run;
    QVERIFY(run.wait_url());
    // browse plays the browser: it opens the address, follows the redirect to the loopback
    // callback and returns the final page.
    const Page page = browse(run.url());
    QVERIFY(run.finish());
    const WAuthLoginResult& r = run.result();

    QCOMPARE(page.status, page_status);
    QCOMPARE(page.content_type, QStringLiteral("text/html; charset=utf-8"));
    QVERIFY2(page.body.contains(page_text), qPrintable(page.body));
    QVERIFY(page.body.contains(QStringLiteral("lang=\"zh-CN\"")));
    QVERIFY(page.body.contains(QStringLiteral("可关闭本页，返回Lumaris设置窗口。")));
    QCOMPARE(r.message, message);
    QCOMPARE(r.ok, ok);

    const QStringList tokens = issued(mark);
    if (ok) {
        // The tokens are the ones the server handed out.
        QVERIFY(r.api_token.startsWith(QStringLiteral("wjk_")));
        QVERIFY(tokens.contains(r.api_token));
        QVERIFY(tokens.contains(r.access_token));
        // A success message with a name ("登录成功：feedsim-user") uses the full-width colon. When user
        // information fails, the message is a bare "登录成功" and the name and id stay empty.
        const bool named = message.contains(QStringLiteral("："));
        QCOMPARE(r.username, named ? QStringLiteral("feedsim-user") : QString());
        QCOMPARE(r.user_id, named ? QStringLiteral("wj-10001") : QString());
        // The three status messages are checked only for a successful login, in the order they are
        // reported.
        QCOMPARE(run.statuses(),
                 QStringList({QStringLiteral("正在打开浏览器…"),
                              QStringLiteral("已打开浏览器，请完成登录；成功后应跳转到本地回调页"
                                             "（http://127.0.0.1:18765/callback）…"),
                              QStringLiteral("已收到授权码，正在换取令牌…")}));
    } else {
        QVERIFY(r.api_token.isEmpty());
        QVERIFY(r.access_token.isEmpty());
    }
    // No code or token reaches a log or a message.
    for (const QString& value : tokens) {
        QVERIFY2(!log.contains(value), qPrintable(value));
        QVERIFY(!r.message.contains(value));
    }
    QVERIFY(!log.contains(QStringLiteral("feedsim-wauth-secret")));
}

// Callbacks the browser may bring, sent straight to the loopback server: the trailing slash
// is ignored, form-encoded values are decoded, the first value of a member counts. A code the
// server never issued reaches the token exchange and is refused there.
void TestWAuthLogin::callback_requests_data() {
    QTest::addColumn<QString>("query");  // "{state}" stands for the login's state
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("page_text");
    QTest::addColumn<QString>("message");

    QTest::newRow("error with a form-encoded description")
        << QStringLiteral("error=access_denied&error_description=user+said+no%21&state={state}")
        << QStringLiteral("/callback") << 400 << QStringLiteral("授权被拒绝或失败：user said no!")
        << QStringLiteral("授权失败：access_denied");
    QTest::newRow("error without a description")
        << QStringLiteral("error=server_error") << QStringLiteral("/callback") << 400
        << QStringLiteral("授权被拒绝或失败：server_error")
        << QStringLiteral("授权失败：server_error");
    QTest::newRow("empty code counts as none")
        << QStringLiteral("code=&state={state}") << QStringLiteral("/callback/") << 400
        << QStringLiteral("回调中缺少授权码。") << QStringLiteral("授权失败：missing_code");
    QTest::newRow("no state") << QStringLiteral("code=abc") << QStringLiteral("/callback") << 400
                              << QStringLiteral("state 校验失败，请重试。")
                              << QStringLiteral("授权失败：invalid_state");
    QTest::newRow("second state value ignored")
        << QStringLiteral("code=abc&state=wrong&state={state}") << QStringLiteral("/callback")
        << 400 << QStringLiteral("state 校验失败，请重试。")
        << QStringLiteral("授权失败：invalid_state");
    QTest::newRow("code the server never issued, trailing slash")
        << QStringLiteral("code=forged&state={state}") << QStringLiteral("/callback/") << 200
        << QStringLiteral("WeJet 统一登录已完成，请返回设置窗口。")
        << QStringLiteral(
               "换取令牌失败：invalid_grant — authorization code unknown, used or "
               "expired");
}

void TestWAuthLogin::callback_requests() {
    QFETCH(QString, query);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, page_text);
    QFETCH(QString, message);
    LoginRun run;
    QVERIFY(run.wait_url());
    // The state is taken from the login's own address, so rows with "{state}" pass the state check
    // and rows without it fail it.
    const QString state = query_item(run.url(), QStringLiteral("state"));
    // The request goes straight to the loopback callback, bypassing the authorisation server. Only
    // the code=forged row reaches the token endpoint.
    const Page page =
        browse(QStringLiteral("http://127.0.0.1:%1%2?%3")
                   .arg(WAUTH_LOOPBACK_PORT)
                   .arg(path, QString(query).replace(QStringLiteral("{state}"), state)));
    QVERIFY(run.finish());
    QCOMPARE(page.status, status);
    QVERIFY2(page.body.contains(page_text), qPrintable(page.body));
    QCOMPARE(run.result().message, message);
    QVERIFY(!run.result().ok);
}

// A favicon request, a POST, a silent connection and an oversized request head come first;
// the login keeps waiting and the real callback still completes it.
void TestWAuthLogin::stray_requests_do_not_block_the_callback() {
    LoginRun run(/*open_browser=*/true);  // no GUI application here: the browser cannot open
    QVERIFY(run.wait_url());

    // This connection sends nothing and stays open until the test ends. The login must keep
    // answering other requests in the meantime.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), WAUTH_LOOPBACK_PORT);
    QVERIFY(silent.waitForConnected(5000));

    const Page favicon = browse(QStringLiteral("http://127.0.0.1:18765/favicon.ico"));
    QCOMPARE(favicon.status, 404);
    QVERIFY(favicon.body.contains(QStringLiteral("无效的回调路径。")));
    QVERIFY(favicon.body.contains(QStringLiteral("<h2>未找到</h2>")));
    QVERIFY(favicon.body.contains(QStringLiteral("<title>未找到</title>")));

    // A POST to the callback path is answered with 405.
    const QByteArray post = raw_exchange(
        "POST /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
    QVERIFY2(post.startsWith("HTTP/1.1 405 "), post.constData());

    // A 64 KiB request head without a line end is answered either with 431 or by closing the
    // connection with no answer.
    const QByteArray huge = raw_exchange("GET /callback?" + QByteArray(64 * 1024, 'a'));
    QVERIFY2(huge.startsWith("HTTP/1.1 431 ") || huge.isEmpty(), huge.left(100).constData());

    // The browser cannot open here, so the login reports that the address must be opened by hand,
    // and it keeps waiting.
    QVERIFY(!run.statuses().isEmpty());
    QVERIFY(run.statuses().contains(QStringLiteral("无法自动打开浏览器，请手动打开授权链接")));

    const Page page = browse(run.url());
    QVERIFY(run.finish());
    QCOMPARE(page.status, 200);
    QVERIFY(run.result().ok);
    QCOMPARE(run.result().message, QStringLiteral("登录成功：feedsim-user"));
}

void TestWAuthLogin::busy_port_fails_at_once() {
    // The holder binds the port first. The login then finishes without ever producing an address.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), WAUTH_LOOPBACK_PORT));
    LoginRun run;
    QVERIFY(run.finish());
    QVERIFY(run.url().isEmpty());  // nothing was handed to a browser
    QVERIFY(!run.result().ok);
    QVERIFY2(run.result().message.startsWith(
                 QStringLiteral("无法监听 http://127.0.0.1:18765/callback（端口可能被占用，"
                                "请关闭残留进程后重试）：")),
             qPrintable(run.result().message));
    // The message must be longer than the prefix, so the listening error's own text follows it.
    QVERIFY(run.result().message.size() >
            QStringLiteral("无法监听 http://127.0.0.1:18765/callback（端口可能被占用，"
                           "请关闭残留进程后重试）：")
                .size());
}

// The bar sets the flag when it quits: the waiting login ends and the port is free again.
void TestWAuthLogin::cancel_frees_the_port() {
    LoginRun run;
    QVERIFY(run.wait_url());
    // While the login waits, it holds the port.
    QVERIFY(!port_free());
    run.cancel();
    QVERIFY(run.finish());
    QVERIFY(!run.result().ok);
    QCOMPARE(run.result().message, QStringLiteral("登录已取消"));
    QVERIFY(port_free());
}

// The browser came back but the token endpoint never answers; quitting ends the login at
// once instead of after the exchange's 20 s, and no token is kept.
void TestWAuthLogin::cancel_ends_a_stalled_exchange() {
    // The token endpoint stalls until the resume command below, which must be sent so later tests
    // get answers again.
    QCOMPARE(sim_->command(QStringLiteral("stall wauth:/oauth2/token")).left(2),
             QStringLiteral("ok"));
    const qsizetype mark = sim_->mark();
    LoginRun run;
    QVERIFY(run.wait_url());
    const Page page = browse(run.url());
    QCOMPARE(page.status, 200);
    // The code being issued shows that the browser part is complete.
    QVERIFY(sim_->wait_line(mark, [](const QString& l) {
        return l.startsWith(QLatin1String("event issued wauth code "));
    }));
    // Cancelling only after the exchange status appears makes the cancel hit the stalled token
    // request, not the wait for the callback.
    QVERIFY(wait_until(
        [&] { return run.statuses().contains(QStringLiteral("已收到授权码，正在换取令牌…")); }));
    run.cancel();
    QVERIFY(run.finish());
    QCOMPARE(sim_->command(QStringLiteral("resume wauth:/oauth2/token")).left(2),
             QStringLiteral("ok"));
    QVERIFY(!run.result().ok);
    QCOMPARE(run.result().message, QStringLiteral("登录已取消"));
    QVERIFY(run.result().api_token.isEmpty());
}

void TestWAuthLogin::shipped_scenario_denies_then_approves() {
    // The scenario is accepted only if the answer starts with "ok play" and reports skipped=0. The
    // logins start only after its play-done event.
    const QString answer = sim_->command(QStringLiteral("play wauth_login_rehearsal.jsonl"));
    QVERIFY2(answer.startsWith(QStringLiteral("ok play")) &&
                 answer.contains(QStringLiteral("skipped=0")),
             qPrintable(answer));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event play-done")));
    // The first login is denied and the second is approved for the scenario's user.
    const QStringList expected = {QStringLiteral("授权失败：access_denied"),
                                  QStringLiteral("登录成功：演练用户")};
    for (const QString& message : expected) {
        LoginRun run;
        QVERIFY(run.wait_url());
        const Page page = browse(run.url());
        QVERIFY(run.finish());
        QCOMPARE(run.result().message, message);
        if (!run.result().ok) {
            QVERIFY(page.body.contains(QStringLiteral("演练：用户拒绝授权")));
        }
    }
    // Puts back the user name and id that login expects, because cleanup does not reset the user.
    QCOMPARE(sim_->command(QStringLiteral("wauth user feedsim-user wj-10001")).left(2),
             QStringLiteral("ok"));
}

QTEST_GUILESS_MAIN(TestWAuthLogin)
#include "test_wauth_login.moc"
