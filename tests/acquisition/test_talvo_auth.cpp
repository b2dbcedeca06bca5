// The Talvo credential chain against an authentication service on loopback: how answers
// are read, lifetimes and expiries on a test clock, the shared exchange of concurrent
// callers, renewal through the login key, and the connect button's results.

#include "acquisition/talvo_auth.h"
#include "config/credential_prefixes.h"
#include "config/deployment.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "talvo_auth_server.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Every expiry asserted below is written as kT0 plus an offset, so the outcomes do not depend on
// the machine's clock.
constexpr double kT0 = 1800000000.0;  // the test clock's "now"
// This host is written into the deployment's login_page and is expected back in the message for a
// refused login key.
const QString kPageHost = QStringLiteral("login.talvo.test");

}  // namespace

// One loopback server and one test clock serve the whole run; init resets the clock, the token
// cache, the counts, the handler and the log capture before each test.
class TestTalvoAuth : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void reads_exchange_answers_data();
    void reads_exchange_answers();
    void refuses_unusable_input_without_dialling_data();
    void refuses_unusable_input_without_dialling();
    void lifetimes_on_the_test_clock_data();
    void lifetimes_on_the_test_clock();
    void a_cached_access_token_is_reused_until_five_seconds_before_expiry_data();
    void a_cached_access_token_is_reused_until_five_seconds_before_expiry();
    void a_stored_refresh_token_near_its_end_is_not_used();
    void concurrent_callers_share_one_exchange();
    void connect_button_buys_and_reports_a_refresh_token();
    void a_spent_login_key_is_never_sent_again();
    void a_refused_refresh_token_is_replaced_through_the_login_key();
    void a_refused_refresh_token_without_login_key_asks_for_a_new_key();
    void a_pasted_refresh_token_works_like_a_stored_one();
    void a_refused_login_key_names_the_login_page();
    void a_slow_service_times_out_with_its_log_line();
    void a_refused_access_token_is_dropped_from_the_cache();
    void ws_key_and_expiry_date_data();
    void ws_key_and_expiry_date();

private:
    // Swaps in a stateful fake service, which tests then fill with accepted login keys and refresh
    // tokens.
    void use_service();
    // Gives one fixed reply for one path and 404 with "{}" for every other path; delay_ms stands
    // in for a slow service.
    void answer(const QString& path, int status, const QByteArray& body, int delay_ms = 0);

    std::unique_ptr<TestHome> home_;
    QTemporaryDir dir_;
    std::unique_ptr<TalvoAuthServer> server_;
    std::shared_ptr<TalvoAuthServer::Service> service_;
    std::unique_ptr<LogCapture> log_;
    // A shared atomic lets the clock lambda installed once keep reading whatever the current test
    // stores, including from the threads in concurrent_callers_share_one_exchange.
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(kT0);
};

// The server must listen before the deployment file is written, because the file needs its port.
void TestTalvoAuth::initTestCase() {
    home_ = std::make_unique<TestHome>();
    server_ = std::make_unique<TalvoAuthServer>();
    QVERIFY(server_->listen());
    // The deployment is read once per process.
    const QString endpoints = dir_.filePath(QStringLiteral("endpoints.json"));
    write_file(endpoints,
               QStringLiteral(R"({"services":{"talvo_auth":{"host":"127.0.0.1","port":%1,)"
                              R"("scheme":"http","login_page":"https://%2/key"}}})")
                   .arg(server_->port())
                   .arg(kPageHost)
                   .toUtf8());
    // The environment variable must be set before the deployment is first read; that happens once
    // per process, so it is done here and not in init.
    qputenv(kEndpointsEnvVar, endpoints.toUtf8());
    QVERIFY(talvo_auth_configured());
    // The refresh URL is built from the deployment's scheme, host and port plus /api/refresh.
    QCOMPARE(TALVO_REFRESH_URL(),
             QStringLiteral("http://127.0.0.1:%1/api/refresh").arg(server_->port()));
    auto now = now_;
    // The lambda holds its own copy of the shared pointer, not this, so the clock it reads stays
    // valid on its own.
    _set_talvo_clock([now] { return now->load(); });
}

// Without clearing the token cache, an access token cached by one test could be reused in the next
// and change its request counts.
void TestTalvoAuth::init() {
    now_->store(kT0);
    invalidate_talvo_token_cache();
    server_->reset_counts();
    server_->set_handler({});
    service_.reset();
    log_ = std::make_unique<LogCapture>();
}

// Runs after every test and fails it if any credential sent to the server, or any issued-token
// prefix, shows up in the captured log.
void TestTalvoAuth::cleanup() {
    // Whatever a test did, no credential reached a log line.
    const QString text = log_->text();
    // The capture is closed before the checks so that failures reported here are not themselves
    // captured.
    log_.reset();
    for (const AuthRequest& r : server_->requests()) {
        // mid(7) strips the seven characters of "Bearer " and leaves the bare credential.
        const QString bearer = r.authorization.mid(7);
        // An empty credential is skipped, because every text contains the empty string.
        QVERIFY2(bearer.isEmpty() || !text.contains(bearer), qPrintable(r.path));
    }
    QVERIFY(!text.contains(QLatin1String("Bearer")));
    QVERIFY(!text.contains(QLatin1String("at_issued")));
    QVERIFY(!text.contains(QLatin1String("rt_issued")));
}

void TestTalvoAuth::use_service() {
    service_ = std::make_shared<TalvoAuthServer::Service>();
    server_->set_handler(TalvoAuthServer::service_handler(service_));
}

void TestTalvoAuth::answer(const QString& path, int status, const QByteArray& body, int delay_ms) {
    server_->set_handler([path, status, body, delay_ms](const AuthRequest& r) {
        return r.path == path ? AuthReply{status, body, delay_ms} : AuthReply{404, "{}", 0};
    });
}

// access picks the exchange; the expected lifetime is in seconds for access answers and in minutes
// for refresh answers.
void TestTalvoAuth::reads_exchange_answers_data() {
    QTest::addColumn<bool>("access");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("lifetime");

    const QString ok = QStringLiteral("OK");
    const QString bad_shape = QStringLiteral("响应格式无效");
    // 15552000 s is 180 days, which is 259200 minutes.
    QTest::newRow("refresh seconds")
        << false << 200 << QByteArray(R"({"ok":true,"token":"rt_a","expires_after_sec":15552000})")
        << true << ok << qint64(259200);
    // A lifetime of 30 s is reported as 1 minute, not 0.
    QTest::newRow("refresh seconds under a minute")
        << false << 200 << QByteArray(R"({"ok":true,"token":"rt_a","expires_after_sec":30})")
        << true << ok << qint64(1);
    QTest::newRow("refresh minutes")
        << false << 200 << QByteArray(R"({"ok":true,"token":"rt_a","expires_after_min":90})")
        << true << ok << qint64(90);
    // When both are given the seconds field wins: 120 s gives 2 minutes, and the 9 is ignored.
    QTest::newRow("seconds read before minutes")
        << false << 200
        << QByteArray(R"({"ok":true,"token":"rt_a","expires_after_sec":120,"expires_after_min":9})")
        << true << ok << qint64(2);
    // Access minutes are converted to seconds: 2 gives 120.
    QTest::newRow("access minutes")
        << true << 200 << QByteArray(R"({"ok":true,"token":"at_a","expires_after_min":2})") << true
        << ok << qint64(120);
    // A token with no "ok" field still counts as success, and the surrounding spaces are trimmed
    // from the token.
    QTest::newRow("access seconds")
        << true << 200 << QByteArray(R"({"token":" at_a ","expires_after_sec":90})") << true << ok
        << qint64(90);
    // A lifetime that is negative, fractional, a string, too large, null or a boolean gives 0, and
    // the answer itself stays successful.
    for (const char* v : {"-60", "3600.5", "\"3600\"", "1e30", "null", "true"}) {
        QTest::addRow("lifetime %s counts as absent", v)
            << true << 200
            << (QByteArray(R"({"ok":true,"token":"at_a","expires_after_sec":)") + v + "}") << true
            << ok << qint64(0);
    }
    // A refusal is reported as its error text followed by " (code=N)".
    QTest::newRow("refusal with code")
        << false << 401 << QByteArray(R"({"ok":false,"error":"invalid_login_key","code":4101})")
        << false << QStringLiteral("invalid_login_key (code=4101)") << qint64(0);
    // An empty error falls back to the message field.
    QTest::newRow("refusal message")
        << true << 200 << QByteArray(R"({"ok":false,"error":"","message":"revoked"})") << false
        << QStringLiteral("revoked") << qint64(0);
    QTest::newRow("bare refusal") << true << 200 << QByteArray(R"({"ok":false})") << false
                                  << QStringLiteral("鉴权失败") << qint64(0);
    // A code given as a string is still appended after the default refusal text.
    QTest::newRow("refusal code only")
        << true << 200 << QByteArray(R"({"ok":false,"code":"4202"})") << false
        << QStringLiteral("鉴权失败 (code=4202)") << qint64(0);
    QTest::newRow("no token, error text") << true << 200 << QByteArray(R"({"error":"busy"})")
                                          << false << QStringLiteral("busy") << qint64(0);
    // An empty body and a blank token both give the same no-token text.
    QTest::newRow("empty body") << true << 200 << QByteArray() << false
                                << QStringLiteral("未返回令牌") << qint64(0);
    QTest::newRow("blank token") << true << 200 << QByteArray(R"({"ok":true,"token":"  "})")
                                 << false << QStringLiteral("未返回令牌") << qint64(0);
    // Text that is not JSON and a top-level array are both reported as a bad response shape.
    QTest::newRow("not json") << true << 200 << QByteArray("<html>hi</html>") << false << bad_shape
                              << qint64(0);
    QTest::newRow("array") << true << 200 << QByteArray(R"([{"token":"at_a"}])") << false
                           << bad_shape << qint64(0);
    QTest::newRow("status without text")
        << true << 401 << QByteArray() << false << QStringLiteral("HTTP 401") << qint64(0);
    // On an error status a non-JSON body reports the status, not the shape.
    QTest::newRow("rate limited page") << true << 429 << QByteArray("<html>slow down</html>")
                                       << false << QStringLiteral("HTTP 429") << qint64(0);
    // An error status fails even when the body carries a token.
    QTest::newRow("token on an error status")
        << true << 500 << QByteArray(R"({"ok":true,"token":"at_a"})") << false
        << QStringLiteral("HTTP 500") << qint64(0);
    // Tokens with white space or URL characters are refused, because the token is later put into a
    // query string.
    QTest::newRow("token with white space")
        << true << 200 << QByteArray(R"({"ok":true,"token":"at_a b"})") << false
        << QStringLiteral("响应中的令牌格式无效") << qint64(0);
    QTest::newRow("token with URL characters")
        << true << 200 << QByteArray(R"({"ok":true,"token":"at_a&key=x"})") << false
        << QStringLiteral("响应中的令牌格式无效") << qint64(0);
    // The bell character and the line break between the two words come out as a single space.
    QTest::newRow("control characters in the text")
        << true << 200 << QByteArray(R"({"ok":false,"error":"bad\u0007\nthing"})") << false
        << QStringLiteral("bad thing") << qint64(0);
    // The credential that was sent is masked as *** when the service echoes it back.
    QTest::newRow("the credential echoed back")
        << true << 401 << QByteArray(R"({"ok":false,"error":"rt_secret1 is revoked"})") << false
        << QStringLiteral("*** is revoked") << qint64(0);
}

void TestTalvoAuth::reads_exchange_answers() {
    QFETCH(bool, access);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(qint64, lifetime);
    const QString path = access ? QStringLiteral("/api/access") : QStringLiteral("/api/refresh");
    answer(path, status, body);
    if (access) {
        // The spaces around the credential are trimmed before it is sent, as the expected
        // Authorization header shows.
        const TalvoAccessAnswer a = talvo::create_access_token(QStringLiteral(" rt_secret1 "));
        QCOMPARE(a.message, message);
        QCOMPARE(a.ok, ok);
        QCOMPARE(a.lifetime_seconds, lifetime);
        QCOMPARE(a.access_token, ok ? QStringLiteral("at_a") : QString());
    } else {
        const TalvoRefreshAnswer r = talvo::create_refresh_token(QStringLiteral("lk_secret1"));
        QCOMPARE(r.message, message);
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.lifetime_minutes, lifetime);
        QCOMPARE(r.refresh_token, ok ? QStringLiteral("rt_a") : QString());
    }
    const QList<AuthRequest> requests = server_->requests();
    // Each call makes exactly one POST, so there is no retry inside a single exchange.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QStringLiteral("POST"));
    QCOMPARE(requests.first().path, path);
    QCOMPARE(requests.first().authorization,
             access ? QStringLiteral("Bearer rt_secret1") : QStringLiteral("Bearer lk_secret1"));
}

// Each row pairs the login field and the stored refresh token with the refusal text expected
// before any request is sent.
void TestTalvoAuth::refuses_unusable_input_without_dialling_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("refresh");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing") << QString() << QString()
                             << QStringLiteral(
                                    "请先填写邮件内 lk_ 登录密钥，或确认已保存长期 Token");
    // An at_ value in the login field is refused even when a refresh token is stored, so the login
    // field is checked first.
    QTest::newRow("access token pasted")
        << QStringLiteral(" at_abc ") << QStringLiteral("rt_x")
        << QStringLiteral("请勿填写 at_ 访问令牌；请填邮件 lk_，由软件换取并保存 rt_");
    QTest::newRow("refresh token with white space")
        << QString() << QStringLiteral("rt_a b")
        << QStringLiteral("凭据含有空白、控制或特殊字符，请重新粘贴邮件内的原文");
    // An unknown prefix with no refresh token gets a prompt for an lk_ key.
    QTest::newRow("unknown kind, no refresh token")
        << QStringLiteral("hello") << QString()
        << QStringLiteral("请填写邮件内 lk_ 开头的登录密钥（约 5 分钟有效、用后作废）");
    QTest::newRow("login key with a line break")
        << QStringLiteral("lk_a\nb") << QString()
        << QStringLiteral("凭据含有空白、控制或特殊字符，请重新粘贴邮件内的原文");
}

void TestTalvoAuth::refuses_unusable_input_without_dialling() {
    QFETCH(QString, login);
    QFETCH(QString, refresh);
    QFETCH(QString, message);
    use_service();
    const TalvoAccessResult r = get_talvo_access_token(login, refresh, 0);
    QVERIFY(!r.ok);
    QCOMPARE(r.message, message);
    QVERIFY(r.access_token.isEmpty());
    // The low-level calls also refuse empty or blank input locally.
    QCOMPARE(talvo::create_refresh_token(QString()).message,
             QStringLiteral("请先填写 Talvo 登录密钥（邮件内 lk_…）"));
    QCOMPARE(talvo::create_access_token(QStringLiteral("  ")).message,
             QStringLiteral("长期 Token 为空"));
    // None of these refusals may reach the server.
    QVERIFY(server_->requests().isEmpty());
}

// refresh_ahead and access_ahead are how many seconds past kT0 each expiry is expected to land.
void TestTalvoAuth::lifetimes_on_the_test_clock_data() {
    QTest::addColumn<QByteArray>("refresh_lifetime");
    QTest::addColumn<QByteArray>("access_lifetime");
    QTest::addColumn<double>("refresh_ahead");
    QTest::addColumn<double>("access_ahead");
    // An access lifetime of 3600 s is held as 3480, 120 s short.
    QTest::newRow("180 days in seconds, an hour")
        << QByteArray("\"expires_after_sec\":15552000") << QByteArray("\"expires_after_sec\":3600")
        << 15552000.0 << 3480.0;
    // A refresh lifetime of 0 minutes means 180 days, and a 90 s access lifetime is held as 60.
    QTest::newRow("minutes 0 means 180 days, 90 s access")
        << QByteArray("\"expires_after_min\":0") << QByteArray("\"expires_after_sec\":90")
        << 15552000.0 << 60.0;
    // A 600 s refresh lifetime is raised to an hour, and an unstated access lifetime gives the
    // same 3480 as an explicit hour.
    QTest::newRow("short refresh lifetime held to an hour, access unstated")
        << QByteArray("\"expires_after_sec\":600") << QByteArray("\"other\":1") << 3600.0 << 3480.0;
    // 2880 minutes is 172800 s, and 30 minutes (1800 s) is held as 1680.
    QTest::newRow("two days in minutes, access in minutes")
        << QByteArray("\"expires_after_min\":2880") << QByteArray("\"expires_after_min\":30")
        << 172800.0 << 1680.0;
}

void TestTalvoAuth::lifetimes_on_the_test_clock() {
    QFETCH(QByteArray, refresh_lifetime);
    QFETCH(QByteArray, access_lifetime);
    QFETCH(double, refresh_ahead);
    QFETCH(double, access_ahead);
    use_service();
    service_->refresh_lifetime = refresh_lifetime;
    service_->access_lifetime = access_lifetime;
    service_->login_keys << QStringLiteral("lk_mail1");
    // With only a login key, the button buys the refresh token and then an access token.
    const TalvoAuthTestResult r = test_talvo_auth(QStringLiteral("lk_mail1"), QString(), 0);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.refresh_token, QStringLiteral("rt_issued1"));
    QCOMPARE(r.refresh_expire_at, kT0 + refresh_ahead);
    QCOMPARE(r.message, QStringLiteral("鉴权成功，已换取并保存长期 Token，约有效至 %1")
                            .arg(format_talvo_refresh_expire(kT0 + refresh_ahead)));
    // The bundle is looked up by the login key that bought it.
    QCOMPARE(peek_talvo_refresh_bundle(QStringLiteral("lk_mail1")).expire_at, kT0 + refresh_ahead);
    // The access token is reused right up to 5 s before its (shortened) expiry.
    now_->store(kT0 + access_ahead - 5.5);
    const TalvoAccessResult cached =
        get_talvo_access_token(QString(), r.refresh_token, r.refresh_expire_at);
    QCOMPARE(cached.message, QStringLiteral("OK(cached)"));
    QCOMPARE(server_->count(QStringLiteral("/api/access")), 1);
    now_->store(kT0 + access_ahead - 4.5);
    const TalvoAccessResult renewed =
        get_talvo_access_token(QString(), r.refresh_token, r.refresh_expire_at);
    QCOMPARE(renewed.message, QStringLiteral("OK"));
    QVERIFY(renewed.access_token != cached.access_token);
    QCOMPARE(server_->count(QStringLiteral("/api/access")), 2);
    // Renewal goes through the stored refresh token, so the login key is spent only once.
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 1);
}

// With the service's default hour the shortened expiry is kT0 + 3480, so 3474 is 6 s before it and
// 3476 is 4 s before it.
void TestTalvoAuth::a_cached_access_token_is_reused_until_five_seconds_before_expiry_data() {
    QTest::addColumn<double>("later");
    QTest::addColumn<bool>("reused");
    QTest::newRow("right after") << 0.0 << true;
    QTest::newRow("6 s before the shortened expiry") << 3474.0 << true;
    QTest::newRow("4 s before") << 3476.0 << false;
    QTest::newRow("past the service's own lifetime") << 3700.0 << false;
}

// The stored refresh token path (the connection's): the access token sits under it.
void TestTalvoAuth::a_cached_access_token_is_reused_until_five_seconds_before_expiry() {
    // Stored expiry 0 means none is known, so the cache sets its own.
    QFETCH(double, later);
    QFETCH(bool, reused);
    use_service();
    service_->refresh_tokens << QStringLiteral("rt_stored");
    const TalvoAccessResult first =
        get_talvo_access_token(QString(), QStringLiteral("rt_stored"), 0);
    QVERIFY2(first.ok, qPrintable(first.message));
    now_->store(kT0 + later);
    const TalvoAccessResult second =
        get_talvo_access_token(QString(), QStringLiteral("rt_stored"), 0);
    QVERIFY(second.ok);
    QCOMPARE(second.access_token == first.access_token, reused);
    QCOMPARE(server_->count(QStringLiteral("/api/access")), reused ? 1 : 2);
    // No expiry was stored: the cache dates the refresh token 180 days ahead.
    QCOMPARE(peek_talvo_refresh_bundle(QStringLiteral("rt_stored")).expire_at,
             kT0 + later + 15552000.0);
}

// 30 s before the stored expiry the token is refused without a request, 61 s before it is used,
// and with a login key at hand it is renewed first.
void TestTalvoAuth::a_stored_refresh_token_near_its_end_is_not_used() {
    use_service();
    service_->refresh_tokens << QStringLiteral("rt_old");
    const TalvoAccessResult r =
        get_talvo_access_token(QString(), QStringLiteral("rt_old"), kT0 + 30);
    QVERIFY(!r.ok);
    QCOMPARE(r.message,
             QStringLiteral("请粘贴邮件内新的 lk_ 登录密钥（约 5 分钟有效）；换票成功后会"
                            "本地保存 180 天长期 Token"));
    QVERIFY(server_->requests().isEmpty());
    // Still 61 s to go: it is used.
    invalidate_talvo_token_cache();
    QVERIFY(get_talvo_access_token(QString(), QStringLiteral("rt_old"), kT0 + 61).ok);
    // With a login key at hand the near-dead token is replaced first.
    invalidate_talvo_token_cache();
    server_->reset_counts();
    service_->login_keys << QStringLiteral("lk_new");
    const TalvoAccessResult renewed =
        get_talvo_access_token(QStringLiteral("lk_new"), QStringLiteral("rt_old"), kT0 + 30);
    QVERIFY2(renewed.ok, qPrintable(renewed.message));
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 1);
    // The bundle found under the old token now holds the newly bought one.
    const QString bought = peek_talvo_refresh_bundle(QStringLiteral("rt_old")).refresh_token;
    QVERIFY(bought.startsWith(QStringLiteral("rt_issued")));
}

void TestTalvoAuth::concurrent_callers_share_one_exchange() {
    use_service();
    service_->refresh_tokens << QStringLiteral("rt_shared");
    auto base = TalvoAuthServer::service_handler(service_);
    // The access exchange takes a while, so that the second caller finds it in flight.
    server_->set_handler([base](const AuthRequest& r) {
        AuthReply reply = base(r);
        reply.delay_ms = 400;
        return reply;
    });
    TalvoAccessResult a;
    TalvoAccessResult b;
    std::thread first(
        [&] { a = get_talvo_access_token(QString(), QStringLiteral("rt_shared"), 0); });
    std::thread second(
        [&] { b = get_talvo_access_token(QStringLiteral("rt_shared"), QString(), 0); });
    first.join();
    second.join();
    QVERIFY2(a.ok && b.ok, qPrintable(a.message + QLatin1Char('|') + b.message));
    QCOMPARE(a.access_token, b.access_token);
    QCOMPARE(server_->count(QStringLiteral("/api/access")), 1);
}

void TestTalvoAuth::connect_button_buys_and_reports_a_refresh_token() {
    use_service();
    service_->login_keys << QStringLiteral("lk_mail");
    service_->refresh_tokens << QStringLiteral("rt_previous");
    // A login key in the field renews even though a valid refresh token is stored.
    const TalvoAuthTestResult r =
        test_talvo_auth(QStringLiteral(" lk_mail "), QStringLiteral("rt_previous"), kT0 + 86400);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.refresh_token, QStringLiteral("rt_issued1"));
    // The fake service states no lifetime, so the expiry is 180 days past kT0.
    QCOMPARE(r.refresh_expire_at, kT0 + 15552000.0);
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 1);
    QCOMPARE(server_->count(QStringLiteral("/api/access")), 1);
    // The stored token alone: checked, not renewed.
    const TalvoAuthTestResult stored =
        test_talvo_auth(QString(), r.refresh_token, r.refresh_expire_at);
    QVERIFY2(stored.ok, qPrintable(stored.message));
    QCOMPARE(stored.message, QStringLiteral("长期 Token 有效，已换取访问令牌，约有效至 %1")
                                 .arg(format_talvo_refresh_expire(r.refresh_expire_at)));
    QCOMPARE(stored.refresh_token, r.refresh_token);
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 1);
    QCOMPARE(test_talvo_auth(QString(), QString(), 0).message,
             QStringLiteral("请先粘贴邮件内 lk_ 登录密钥"));
    const TalvoAuthTestResult access = test_talvo_auth(QStringLiteral("at_x"), QString(), 0);
    QVERIFY(!access.ok);
    QVERIFY(access.message.startsWith(QStringLiteral("请勿填写 at_ 访问令牌")));
}

// The access exchange fails right after the key bought a refresh token (the service is
// rate limiting): the refresh token is kept, and pressing the button again with the same
// key goes on with it instead of spending the key a second time.
void TestTalvoAuth::a_spent_login_key_is_never_sent_again() {
    use_service();
    service_->login_keys << QStringLiteral("lk_once");
    // While access_down is set the access exchange fails, and its text "slow down" is passed
    // through as the message.
    service_->access_down = true;
    const TalvoAuthTestResult failed = test_talvo_auth(QStringLiteral("lk_once"), QString(), 0);
    QVERIFY(!failed.ok);
    QCOMPARE(failed.message, QStringLiteral("slow down"));
    // The refresh token bought before the failure is kept under the key.
    QCOMPARE(peek_talvo_refresh_bundle(QStringLiteral("lk_once")).refresh_token,
             QStringLiteral("rt_issued1"));
    service_->access_down = false;
    const TalvoAuthTestResult again = test_talvo_auth(QStringLiteral("lk_once"), QString(), 0);
    QVERIFY2(again.ok, qPrintable(again.message));
    QCOMPARE(again.refresh_token, QStringLiteral("rt_issued1"));
    // The connection's own call also goes on with the kept token, so the key is sent once in all.
    const TalvoAccessResult hook = get_talvo_access_token(QStringLiteral("lk_once"), QString(), 0);
    QVERIFY(hook.ok);
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 1);
}

void TestTalvoAuth::a_refused_refresh_token_is_replaced_through_the_login_key() {
    use_service();
    service_->login_keys << QStringLiteral("lk_fresh");
    // rt_revoked is not among the service's valid tokens.
    const TalvoAccessResult r = get_talvo_access_token(QStringLiteral("lk_fresh"),
                                                       QStringLiteral("rt_revoked"), kT0 + 86400);
    QVERIFY2(r.ok, qPrintable(r.message));
    // Two access calls: the first is refused for rt_revoked, the second uses the token bought with
    // lk_fresh.
    QCOMPARE(server_->count(QStringLiteral("/api/access")), 2);
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 1);
    QCOMPARE(peek_talvo_refresh_bundle(QStringLiteral("rt_revoked")).refresh_token,
             QStringLiteral("rt_issued1"));
    // The key is not accepted a second time: the first refusal's text stands.
    invalidate_talvo_token_cache();
    server_->reset_counts();
    // The cache is cleared, so rt_revoked is tried again and refused; lk_gone is then refused, and
    // the message keeps the refresh token's refusal.
    const TalvoAccessResult again = get_talvo_access_token(
        QStringLiteral("lk_gone"), QStringLiteral("rt_revoked"), kT0 + 86400);
    QVERIFY(!again.ok);
    QCOMPARE(again.message, QStringLiteral("invalid refresh token (code=4201)"));
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 1);
    QCOMPARE(server_->count(QStringLiteral("/api/access")), 1);
}

void TestTalvoAuth::a_refused_refresh_token_without_login_key_asks_for_a_new_key() {
    use_service();
    const TalvoAccessResult r =
        get_talvo_access_token(QString(), QStringLiteral("rt_revoked"), kT0 + 86400);
    // With no key there is no refresh exchange; the refusal text is followed by a prompt to
    // request a new key.
    QVERIFY(!r.ok);
    QCOMPARE(r.message, QStringLiteral("invalid refresh token (code=4201)。请重新申请邮件 lk_ "
                                       "并点「连接」换取新的长期 Token"));
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 0);
    // Refused tokens are reported, not deleted.
    QCOMPARE(peek_talvo_refresh_bundle(QStringLiteral("rt_revoked")).refresh_token,
             QStringLiteral("rt_revoked"));
}

void TestTalvoAuth::a_pasted_refresh_token_works_like_a_stored_one() {
    use_service();
    service_->refresh_tokens << QStringLiteral("rt_pasted");
    // An rt_ value in the login field, even with spaces around it, is used directly as the refresh
    // token and no refresh exchange is made.
    const TalvoAccessResult r = get_talvo_access_token(QStringLiteral(" rt_pasted "), QString(), 0);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(server_->count(QStringLiteral("/api/refresh")), 0);
    QCOMPARE(server_->requests().first().authorization, QStringLiteral("Bearer rt_pasted"));
    const TalvoAuthTestResult button = test_talvo_auth(QStringLiteral("rt_pasted"), QString(), 0);
    QVERIFY2(button.ok, qPrintable(button.message));
    QCOMPARE(button.refresh_token, QStringLiteral("rt_pasted"));
    // With no stored expiry, the button reports 180 days past kT0.
    QCOMPARE(button.refresh_expire_at, kT0 + 15552000.0);
    QVERIFY(
        button.message.startsWith(QStringLiteral("长期 Token 有效，已换取访问令牌，约有效至 ")));
}

void TestTalvoAuth::a_refused_login_key_names_the_login_page() {
    use_service();
    const TalvoAuthTestResult r = test_talvo_auth(QStringLiteral("lk_expired"), QString(), 0);
    QVERIFY(!r.ok);
    // Only the host from the deployment's login_page is put into the message, not the full page
    // URL.
    QCOMPARE(r.message,
             QStringLiteral("invalid_login_key (code=4101)。lk_ 约 5 分钟有效且用后作废，"
                            "请到 %1 重新申请邮件密钥")
                 .arg(kPageHost));
    QVERIFY(r.refresh_token.isEmpty());
}

void TestTalvoAuth::a_slow_service_times_out_with_its_log_line() {
    // A 3 s reply against a 0.3 s timeout forces the timeout path, both in the result and in the
    // log.
    answer(QStringLiteral("/api/access"), 200, R"({"ok":true,"token":"at_late"})", 3000);
    const TalvoAccessAnswer a = talvo::create_access_token(QStringLiteral("rt_slow"), 0.3);
    QVERIFY(!a.ok);
    QCOMPARE(a.message, QStringLiteral("获取访问令牌失败: 请求超时"));
    QVERIFY(log_->contains(QStringLiteral("[Talvo] 获取访问令牌失败: 请求超时")));
    answer(QStringLiteral("/api/refresh"), 200, R"({"ok":true,"token":"rt_late"})", 3000);
    // The fourth argument is the timeout, which the button's refresh exchange also obeys.
    const TalvoAuthTestResult r = test_talvo_auth(QStringLiteral("lk_slow"), QString(), 0, 0.3);
    QVERIFY(!r.ok);
    QCOMPARE(r.message, QStringLiteral("获取长期 Token 失败: 请求超时"));
    QVERIFY(log_->contains(QStringLiteral("[Talvo] 获取长期 Token 失败: 请求超时")));
}

void TestTalvoAuth::a_refused_access_token_is_dropped_from_the_cache() {
    use_service();
    service_->refresh_tokens << QStringLiteral("rt_kept");
    const TalvoAccessResult first = get_talvo_access_token(QString(), QStringLiteral("rt_kept"), 0);
    QVERIFY(first.ok);
    // Dropping a refused access token from the cache makes the next call fetch a new one, even
    // though it would not have expired.
    forget_refused_talvo_access_token(first.access_token);
    const TalvoAccessResult second =
        get_talvo_access_token(QString(), QStringLiteral("rt_kept"), 0);
    QVERIFY(second.ok);
    QVERIFY(second.access_token != first.access_token);
    QCOMPARE(server_->count(QStringLiteral("/api/access")), 2);
}

void TestTalvoAuth::ws_key_and_expiry_date_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("expected");
    // The token goes into a key query parameter.
    QTest::newRow("added") << "wss://api.talvo.test/all"
                           << "at_1"
                           << "wss://api.talvo.test/all?key=at_1";
    // An existing key is removed and the new one goes last, while the other parameters keep their
    // order.
    QTest::newRow("others kept, old key replaced") << "ws://h:1/all?a=1&key=old&b=2"
                                                   << "at_2"
                                                   << "ws://h:1/all?a=1&b=2&key=at_2";
    // The token is percent-encoded, so &, =, space, + and % cannot break the query.
    QTest::newRow("encoded") << "ws://h/all"
                             << "at_a&b=c d+%"
                             << "ws://h/all?key=at_a%26b%3Dc%20d%2B%25";
    // An empty token or an empty URL gives back the URL unchanged.
    QTest::newRow("no token") << "ws://h/all?x=1"
                              << ""
                              << "ws://h/all?x=1";
    QTest::newRow("no URL") << ""
                            << "at_1"
                            << "";
}

void TestTalvoAuth::ws_key_and_expiry_date() {
    QFETCH(QString, url);
    QFETCH(QString, token);
    QFETCH(QString, expected);
    QCOMPARE(append_talvo_ws_key(url, token), expected);
    // The decoded query holds key= only when both a URL and a token were given.
    QCOMPARE(QUrl(expected).query(QUrl::FullyDecoded).contains(QLatin1String("key=")),
             !token.isEmpty() && !url.isEmpty());
    // The expiry date of the settings line.
    for (const double bad :
         {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        QVERIFY(format_talvo_refresh_expire(bad).isEmpty());
    }
    // 23:30 local time formats as that same local calendar date.
    const QDateTime local(QDate(2027, 3, 4), QTime(23, 30), Qt::LocalTime);
    QCOMPARE(format_talvo_refresh_expire(static_cast<double>(local.toSecsSinceEpoch())),
             QStringLiteral("2027-03-04"));
}

// Runs the tests on a core application, with no GUI.
QTEST_GUILESS_MAIN(TestTalvoAuth)
#include "test_talvo_auth.moc"
