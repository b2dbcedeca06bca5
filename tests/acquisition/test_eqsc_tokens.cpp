// EQSC against the simulator: the shared token cache (one fetch for callers at once, renewal
// before expiry, a new refresh token when the access request fails, a refused token
// replaced), hostile token answers, stopping with a fetch in flight, redirects, the
// intensity-report detail and its id, and the shipped scenarios through the real poller.
#include "acquisition/http_polling.h"
#include "adapters/eqsc_adapter.h"
#include "adapters/eqsc_auth.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Waits of the poller run twenty times faster: the 30 s lists are polled every 1.5 s.
constexpr double kScale = 0.05;
// Login key put into every test config and passed to the token calls; several cases also assert
// that it never shows up in captured logs.
const QString kKey = QStringLiteral("lk_feedsim_login_key");
// Simulator endpoint names, written in its eqsc: scheme rather than as URLs, for use with the
// stats, stall, resume and store commands.
const QString kRefreshEp = QStringLiteral("eqsc:/createRefreshToken/v1");
const QString kAccessEp = QStringLiteral("eqsc:/createAccessToken/v1");
const QString kDetailEp = QStringLiteral("eqsc:/intensityReportCENC.json");

// Appends a path and optional query to the configured EQSC base; initTestCase points that base at
// the simulator through the endpoints file.
QString eqsc_url(const QString& path_and_query) {
    return catalog().EQSC_HTTP_BASE + path_and_query;
}

// Polls the master entry plus one URL per given path, so an empty list leaves only the master
// entry, as detail_id_is_one_query_value uses; the login token lets the poller authenticate.
std::shared_ptr<ConfigData> eqsc_config(const QStringList& kinds) {
    QStringList keys{catalog().EQSC_HTTP_MASTER};
    for (const QString& k : kinds) {
        keys << eqsc_url(k);
    }
    auto config = config_with(keys);
    config->ws_config.eqsc_login_token = kKey;
    // Only EQSC: the typhoon endpoint is the other origin of the redirect test.
    config->enabled_sources.set(catalog().TALVO_TYPHOON_HTTP, false);
    return config;
}

// Serial sets both the Serial field and the seconds of AnnouncedTime, so each serial is a
// distinct, later report: serial 1 gives 16:10:11 and serial 2 gives 16:10:12.
QString eew_body(int serial, double magnitude, bool final_report = false) {
    return QString::fromUtf8(
               R"({"Title":"緊急地震速報（予報）","EventID":"20240101161010","Serial":%1,)"
               R"("AnnouncedTime":"2024/01/01 16:10:%2","OriginTime":"2024/01/01 16:10:09",)"
               R"("Hypocenter":"石川県能登地方","Latitude":37.5,"Longitude":137.2,"Magunitude":%3,)"
               R"("Depth":10,"MaxIntensity":"5+","isWarn":false,"isFinal":%4,"isCancel":false,)"
               R"("isTraining":false,"WarnArea":[]})")
        .arg(serial)
        .arg(10 + serial)
        .arg(magnitude)
        .arg(final_report ? QStringLiteral("true") : QStringLiteral("false"));
}

// The eventID in eventInfo is the id the test asked for, so callers can compare the parsed
// record's event id, and the maxIntensity under intensityReport is the value
// intensity_report_waits_for_its_detail checks.
QString detail_body(const QString& id) {
    QJsonObject info{{QStringLiteral("eventID"), id},
                     {QStringLiteral("placeName"), QStringLiteral("四川甘孜州泸定县")},
                     {QStringLiteral("magnitude"), 6.8},
                     {QStringLiteral("latitude"), 29.59},
                     {QStringLiteral("longitude"), 102.08},
                     {QStringLiteral("depth"), 16},
                     {QStringLiteral("shockTime"), QStringLiteral("2022-09-05 12:52:18")}};
    QJsonObject report{{QStringLiteral("maxIntensity"), QStringLiteral("Ⅸ")},
                       {QStringLiteral("info"), QStringLiteral("此次地震的最大烈度为9度")}};
    // Compact form keeps the whole body on one line, which is then appended to the store command
    // text.
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("eventInfo"), info},
                                                       {QStringLiteral("intensityReport"), report}})
                                 .toJson(QJsonDocument::Compact));
}

}  // namespace

// One simulator serves every case and keeps cumulative counters, so cases compare request counts
// against baselines; init empties the shared token cache and resets the clock offset, and cleanup
// removes any fault a failed case left switched on.
class TestEqscTokens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void simulator_answers_data();
    void simulator_answers();
    void concurrent_polls_share_one_fetch();
    void token_near_expiry_is_replaced_data();
    void token_near_expiry_is_replaced();
    void failed_access_request_buys_one_new_refresh_token();
    void refused_token_is_replaced_on_the_next_poll();
    void token_answer_faults_data();
    void token_answer_faults();
    void stop_and_reload_with_a_token_fetch_in_flight();
    void interrupted_fetch_gives_up();
    void redirect_to_another_origin_carries_no_token();
    void detail_id_is_one_query_value_data();
    void detail_id_is_one_query_value();
    void intensity_report_waits_for_its_detail();
    void shipped_scenarios_through_the_poller();

private:
    int requests(const QString& endpoint);
    bool last_had_auth(const QString& endpoint);

    // Created once and kept for the whole run.
    std::unique_ptr<TestHome> home_;
    // Started with both the eqsc and talvo services; talvo provides the other origin used in the
    // redirect case.
    std::unique_ptr<FeedSim> sim_;
};

void TestEqscTokens::initTestCase() {
    home_ = std::make_unique<TestHome>();
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--services"), QStringLiteral("eqsc,talvo")});
    QVERIFY2(sim_->ready(), qPrintable(sim_->log()));
    // The endpoints file from the simulator is published through the environment, and the check
    // confirms that the EQSC base resolves to it before any case runs.
    qputenv(kEndpointsEnvVar, sim_->endpoints_file().toUtf8());
    QVERIFY(is_endpoint_configured(catalog().EQSC_HTTP_BASE));
}

void TestEqscTokens::init() {
    // Each case and each data row starts with no token, so a row's request counts cannot be thrown
    // off by a token an earlier row left cached.
    invalidate_eqsc_token_cache();
    _reset_eqsc_log_quiet();
    // The offset shifts the clock the token cache reads, so tests can age a token without waiting.
    _set_eqsc_clock_offset(0);
}

void TestEqscTokens::cleanup() {
    // Runs even after a failed assertion, so a stalled refresh endpoint, an altered token answer
    // or a redirect cannot hang or mislead the next case; the command replies are ignored.
    _set_eqsc_clock_offset(0);
    for (const QString& line : {QStringLiteral("resume %1").arg(kRefreshEp),
                                QStringLiteral("eqsc token-answer refresh normal"),
                                QStringLiteral("eqsc token-answer access normal"),
                                QStringLiteral("redirect eqsc:/jma_eew.json off")}) {
        sim_->command(line);
    }
}

// Parses requests= from the stats answer; if nothing matches, captured(1) is empty and toInt gives
// 0.
int TestEqscTokens::requests(const QString& endpoint) {
    static const QRegularExpression re(QStringLiteral("requests=(\\d+)"));
    return re.match(sim_->command(QStringLiteral("stats ") + endpoint)).captured(1).toInt();
}

// True when the stats answer for the endpoint contains auth=yes.
bool TestEqscTokens::last_had_auth(const QString& endpoint) {
    return sim_->command(QStringLiteral("stats ") + endpoint).contains(QLatin1String("auth=yes"));
}

void TestEqscTokens::simulator_answers_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("with_token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("members");  // top-level members of the answer
    // Expected members are compared after sorting, so each row lists them in sorted order; limit=2
    // cuts the stored three-entry list to No1 and No2.
    QTest::newRow("list cut at its limit")
        << "/eqlistCENC.json?limit=2" << true << 200
        << QStringList{QStringLiteral("No1"), QStringLiteral("No2")};
    QTest::newRow("list without limit")
        << "/eqlistCENC.json" << true << 200
        << QStringList{QStringLiteral("No1"), QStringLiteral("No2"), QStringLiteral("No3")};
    // Without headers the simulator answers 401 with an error object instead of list entries.
    QTest::newRow("no token") << "/eqlistCENC.json?limit=2" << false << 401
                              << QStringList{QStringLiteral("code"), QStringLiteral("description")};
    // An id with no stored detail gives 404 with the same error shape.
    QTest::newRow("unknown detail")
        << "/intensityReportCENC.json?id=nope" << true << 404
        << QStringList{QStringLiteral("code"), QStringLiteral("description")};
}

void TestEqscTokens::simulator_answers() {
    QFETCH(QString, path);
    QFETCH(bool, with_token);
    QFETCH(int, status);
    QFETCH(QStringList, members);
    // Stores a known three-entry list for every row, so the list rows always start from the same
    // body.
    QVERIFY(
        sim_
            ->command(QString::fromUtf8(
                R"(store eqsc:/eqlistCENC.json {"No1":{"eventID":"a"},"No2":{"eventID":"b"},"No3":{"eventID":"c"}})"))
            .startsWith(QLatin1String("ok")));
    // Stays empty when the row asks for no token, so the request carries no authorisation.
    EqscHeaders headers;
    if (with_token) {
        const EqscHeadersResult auth = eqsc_auth_headers(kKey);
        QVERIFY(auth.ok);
        headers = auth.headers;
    }
    const EqscReply reply = eqsc_blocking_get(QUrl(eqsc_url(path)), headers, 5.0);
    QCOMPARE(reply.status, status);
    QStringList keys = QJsonDocument::fromJson(reply.body).object().keys();
    keys.sort();
    QCOMPARE(keys, members);
    // Stats are keyed by path alone, so the query is dropped: /eqlistCENC.json?limit=2 becomes
    // eqsc:/eqlistCENC.json.
    const QString endpoint = QStringLiteral("eqsc:") + QUrl(eqsc_url(path)).path();
    QCOMPARE(last_had_auth(endpoint), with_token);
}

void TestEqscTokens::concurrent_polls_share_one_fetch() {
    // The token service holds its answer: the warm-up and both first polls all need the
    // token while one fetch is under way.
    QVERIFY(
        sim_->command(QStringLiteral("stall %1").arg(kRefreshEp)).startsWith(QLatin1String("ok")));
    // Baselines are taken before starting because the counters accumulate across cases.
    const int refresh = requests(kRefreshEp);
    const int access = requests(kAccessEp);
    const int eew = requests(QStringLiteral("eqsc:/jma_eew.json"));
    const int cenc = requests(QStringLiteral("eqsc:/eqlistCENC.json"));
    use_config(
        eqsc_config({QStringLiteral("/jma_eew.json"), QStringLiteral("/eqlistCENC.json?limit=2")}));
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    // The caller never waits for the warm-up: it has not ended, neither well nor badly.
    QVERIFY(!log.contains(QStringLiteral("EQSC AccessToken 预热")));
    // Both list URLs are already polled while the token fetch is still held.
    QCOMPARE(manager.polled_urls().size(), 2);
    // Makes sure the held refresh request has reached the simulator before it is released.
    QVERIFY(wait_until([&] { return requests(kRefreshEp) > refresh; }));
    QVERIFY(
        sim_->command(QStringLiteral("resume %1").arg(kRefreshEp)).startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] {
        return requests(QStringLiteral("eqsc:/jma_eew.json")) > eew &&
               requests(QStringLiteral("eqsc:/eqlistCENC.json")) > cenc;
    }));
    manager.stop_all();
    // After the warm-up and both polls have needed the token, there is only one refresh request
    // and one access request in total: every caller shared a single fetch.
    QCOMPARE(requests(kRefreshEp), refresh + 1);
    QCOMPARE(requests(kAccessEp), access + 1);
    QVERIFY(last_had_auth(QStringLiteral("eqsc:/jma_eew.json")));
    QVERIFY(last_had_auth(QStringLiteral("eqsc:/eqlistCENC.json")));
    // The warm-up success line can arrive after the polls have finished, so the test waits for it.
    QVERIFY(wait_until([&] { return log.contains(QStringLiteral("EQSC AccessToken 预热成功")); }));
}

// The rows straddle the renewal point: 6 s left is reused and 4 s left is replaced, so renewal
// starts somewhere between those two.
void TestEqscTokens::token_near_expiry_is_replaced_data() {
    QTest::addColumn<double>("seconds_left");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("10 s left: reused") << 10.0 << false;
    QTest::newRow("6 s left: reused") << 6.0 << false;
    QTest::newRow("4 s left: replaced") << 4.0 << true;
    // Puts the clock 30 s past the cached expiry.
    QTest::newRow("expired: replaced") << -30.0 << true;
}

void TestEqscTokens::token_near_expiry_is_replaced() {
    QFETCH(double, seconds_left);
    QFETCH(bool, replaced);
    const EqscAuthResult first = get_eqsc_access_token(kKey);
    QVERIFY2(first.ok, qPrintable(first.message));
    const std::optional<double> expiry = _eqsc_access_expiry(kKey);
    QVERIFY(expiry.has_value());
    // The service grants 3600 s; the cache keeps 120 s in hand.
    const double granted = *expiry - _eqsc_now();
    // 3600 s minus the 120 s margin is 3480; the lower bound of 3400 leaves room for the time the
    // request takes.
    QVERIFY2(granted > 3400 && granted <= 3480, qPrintable(QString::number(granted)));
    const int refresh = requests(kRefreshEp);
    const int access = requests(kAccessEp);
    // Moves now to seconds_left before the cached expiry; for example, granted 3480 with 4 s left
    // gives an offset of 3476.
    _set_eqsc_clock_offset(granted - seconds_left);
    const EqscAuthResult second = get_eqsc_access_token(kKey);
    QVERIFY(second.ok);
    QCOMPARE(second.token != first.token, replaced);
    // The message tells a cache hit from a fresh fetch.
    QCOMPARE(second.message, replaced ? QStringLiteral("OK") : QStringLiteral("OK(cached)"));
    QCOMPARE(requests(kAccessEp), access + (replaced ? 1 : 0));
    QCOMPARE(requests(kRefreshEp), refresh);  // the refresh token lasts 180 days
}

void TestEqscTokens::failed_access_request_buys_one_new_refresh_token() {
    const EqscAuthResult first = get_eqsc_access_token(kKey);
    QVERIFY(first.ok);
    // The service forgets the refresh token the cache still holds as valid.
    QVERIFY(sim_->command(QStringLiteral("eqsc expire refresh")).startsWith(QLatin1String("ok")));
    // One hour ahead makes the cached access token stale, so the next call sends an access request
    // with the forgotten refresh token.
    _set_eqsc_clock_offset(3600);
    const int refresh = requests(kRefreshEp);
    const int access = requests(kAccessEp);
    const EqscAuthResult second = get_eqsc_access_token(kKey);
    QVERIFY2(second.ok, qPrintable(second.message));
    QVERIFY(second.token != first.token);
    QCOMPARE(requests(kRefreshEp), refresh + 1);
    // Recovery costs one new refresh token and two access requests: the refused one and the retry
    // with the new refresh token.
    QCOMPARE(requests(kAccessEp), access + 2);

    // A revoked login key: both tries fail, the first failure is reported.
    QVERIFY(sim_->command(QStringLiteral("eqsc revoke key")).startsWith(QLatin1String("ok")));
    // A further hour ahead forces yet another fetch.
    _set_eqsc_clock_offset(7200);
    const EqscAuthResult third = get_eqsc_access_token(kKey);
    // The key is restored before the assertions, because a failing check returns early and would
    // otherwise leave the key revoked for later cases.
    sim_->command(QStringLiteral("eqsc restore key"));
    QVERIFY(!third.ok);
    QCOMPARE(third.message, QStringLiteral("RefreshToken 无效或已过期"));
}

void TestEqscTokens::refused_token_is_replaced_on_the_next_poll() {
    // Stored before polling starts, so the first poll delivers exactly one record.
    sim_->command(QStringLiteral("store eqsc:/jma_eew.json ") + eew_body(1, 5.9));
    use_config(eqsc_config({QStringLiteral("/jma_eew.json")}));
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    QVERIFY(wait_until([&] { return sink.size() == 1; }));
    // The service forgets every access token it gave out.
    const int access = requests(kAccessEp);
    QVERIFY(sim_->command(QStringLiteral("eqsc expire access")).startsWith(QLatin1String("ok")));
    // Serial 2 changes the body, so a second delivery proves that polling recovered after the
    // refusal.
    sim_->command(QStringLiteral("store eqsc:/jma_eew.json ") + eew_body(2, 6.1));
    QVERIFY(wait_until([&] { return sink.size() == 2; }));
    manager.stop_all();
    // Only one new access request: the refusal leads to one replacement, and later polls reuse it.
    QCOMPARE(requests(kAccessEp), access + 1);
    // Exactly one poll failed with 401 before the replacement took effect.
    QCOMPARE(log.count(QStringLiteral("轮询失败: HTTP 401")), 1);
    const QList<Delivered> items = sink.items();
    QCOMPARE(items[0].source_name, QStringLiteral("eqsc_jma_eew"));
    // The second record's updates value equals the Serial of the second body.
    QCOMPARE(items[1].record.value(QStringLiteral("updates")).toInt(), 2);
    QVERIFY(!log.contains(kKey));
}

// mode chooses how the simulator spoils the named token answer; message is compared only when ok
// is false, and logged is the line expected exactly once.
void TestEqscTokens::token_answer_faults_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");  // of a failure
    QTest::addColumn<QString>("logged");

    QTest::newRow("refresh not JSON") << "refresh"
                                      << "notjson" << false << "响应格式无效"
                                      << "[EQSC] RefreshToken 请求未成功";
    QTest::newRow("refresh code as text") << "refresh"
                                          << "code-text" << false << "OK"
                                          << "[EQSC] RefreshToken 请求未成功";
    QTest::newRow("refresh without token") << "refresh"
                                           << "no-token" << false << "OK"
                                           << "[EQSC] RefreshToken 请求未成功";
    QTest::newRow("access not JSON") << "access"
                                     << "notjson" << false << "响应格式无效"
                                     << "[EQSC] AccessToken 请求未成功";
    QTest::newRow("access without token") << "access"
                                          << "no-token" << false << "OK"
                                          << "[EQSC] AccessToken 请求未成功";
    QTest::newRow("access code as text") << "access"
                                         << "code-text" << false << "OK"
                                         << "[EQSC] AccessToken 请求未成功";
    // Lifetime faults still produce a usable token, so these rows expect ok and an empty message.
    QTest::newRow("refresh lifetime absurd")
        << "refresh"
        << "huge-lifetime" << true << QString() << "[EQSC] 令牌有效期无效";
    QTest::newRow("access lifetime absurd")
        << "access"
        << "huge-lifetime" << true << QString() << "[EQSC] 令牌有效期无效";
    QTest::newRow("access lifetime negative")
        << "access"
        << "negative-lifetime" << true << QString() << "[EQSC] 令牌有效期无效";
}

void TestEqscTokens::token_answer_faults() {
    QFETCH(QString, endpoint);
    QFETCH(QString, mode);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(QString, logged);
    // Sets the fault for this row only; cleanup puts both answers back to normal.
    QVERIFY(sim_->command(QStringLiteral("eqsc token-answer %1 %2").arg(endpoint, mode))
                .startsWith(QLatin1String("ok")));
    LogCapture log;
    const EqscAuthResult r = get_eqsc_access_token(kKey, false, 5.0);
    QCOMPARE(r.ok, ok);
    if (!ok) {
        QCOMPARE(r.message, message);
        // A failed fetch leaves nothing in the cache, so no expiry is recorded.
        QVERIFY(!_eqsc_access_expiry(kKey).has_value());
    } else {
        // An unreadable lifetime counts as none: the usual hour, less the margin.
        const double left = *_eqsc_access_expiry(kKey) - _eqsc_now();
        QVERIFY2(left > 3400 && left <= 3480, qPrintable(QString::number(left)));
    }
    // One line, also where the access request fails twice.
    QVERIFY2(log.count(logged) == 1, qPrintable(log.text()));
    // Neither the key nor any token reaches the log.
    QVERIFY(!log.contains(kKey));
    QVERIFY(!log.contains(QStringLiteral("rt_")));
    QVERIFY(!log.contains(QStringLiteral("at_")));
    QVERIFY(!log.contains(QStringLiteral("Bearer")));
}

void TestEqscTokens::stop_and_reload_with_a_token_fetch_in_flight() {
    const int refresh = requests(kRefreshEp);
    const int access = requests(kAccessEp);
    QVERIFY(
        sim_->command(QStringLiteral("stall %1").arg(kRefreshEp)).startsWith(QLatin1String("ok")));
    use_config(eqsc_config({QStringLiteral("/jma_eew.json")}));
    Sink sink;
    // Unscaled: the token request's own time-out (15 s) would end it far later.
    HTTPPollingManager manager(sink.callback());
    manager.start_all_connections();
    // Waits until the refresh request is being held by the stalled endpoint.
    QVERIFY(wait_until([&] { return requests(kRefreshEp) > refresh; }));
    QElapsedTimer clock;
    clock.start();
    // Reload and stop are timed separately, and each must return within a second while the token
    // fetch stays blocked.
    manager.reload_connections();
    const qint64 reload_ms = clock.elapsed();
    clock.restart();
    manager.stop_all();
    const qint64 stop_ms = clock.elapsed();
    qInfo("with a token request in flight: reload %lld ms, stop_all %lld ms", reload_ms, stop_ms);
    QVERIFY(reload_ms < 1000);
    QVERIFY(stop_ms < 1000);
    // The reload's warm-up joined the fetch in flight instead of asking again.
    QCOMPARE(requests(kRefreshEp), refresh + 1);
    // The stall is released only after the manager has stopped, which shows that the fetch
    // outlives the manager.
    sim_->command(QStringLiteral("resume %1").arg(kRefreshEp));
    // The fetch completes in the background and fills the cache; nothing is delivered.
    QVERIFY(wait_until([&] { return requests(kAccessEp) > access; }));
    QVERIFY(wait_until([&] { return _eqsc_access_expiry(kKey).has_value(); }));
    // The token arrives after the stop, so no poll runs and nothing reaches the sink.
    QCOMPARE(sink.size(), 0);
}

void TestEqscTokens::interrupted_fetch_gives_up() {
    const int refresh = requests(kRefreshEp);
    QVERIFY(
        sim_->command(QStringLiteral("stall %1").arg(kRefreshEp)).startsWith(QLatin1String("ok")));
    // Filled in by the threads and read only after wait() has returned for each of them.
    EqscAuthResult leader;
    EqscAuthResult follower;
    std::unique_ptr<QThread> a(
        QThread::create([&] { leader = get_eqsc_access_token(kKey, false, 15.0); }));
    a->start();
    // The first caller's refresh request must already be in flight before the second caller
    // starts, so the second one waits on it instead of fetching itself.
    QVERIFY(wait_until([&] { return requests(kRefreshEp) > refresh; }));
    std::unique_ptr<QThread> b(
        QThread::create([&] { follower = get_eqsc_access_token(kKey, false, 15.0); }));
    b->start();
    QElapsedTimer clock;
    clock.start();
    // The waiting caller is interrupted first, showing that it gives up on its own without waiting
    // for the held fetch.
    b->requestInterruption();
    QVERIFY(b->wait(5000));
    a->requestInterruption();
    QVERIFY(a->wait(5000));
    qInfo("both callers gave up after %lld ms", clock.elapsed());
    // Both calls return long before the 15.0 passed to each, so the interruption ended them, not
    // their limit.
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(!leader.ok);
    QVERIFY(!follower.ok);
    // Released only after both callers gave up, so the late answer arrives with nobody waiting for
    // it.
    sim_->command(QStringLiteral("resume %1").arg(kRefreshEp));
    // Nothing was cached; the next caller fetches afresh.
    QVERIFY(!_eqsc_access_expiry(kKey).has_value());
    QVERIFY(get_eqsc_access_token(kKey).ok);
}

void TestEqscTokens::redirect_to_another_origin_carries_no_token() {
    const QString other = QStringLiteral("talvo:/get/typhoon.php");
    const int other_before = requests(other);
    const int eew_before = requests(QStringLiteral("eqsc:/jma_eew.json"));
    // Every jma_eew request is answered with a redirect to the typhoon endpoint on the talvo
    // service.
    QVERIFY(sim_->command(QStringLiteral("redirect eqsc:/jma_eew.json %1 all").arg(other))
                .startsWith(QLatin1String("ok")));
    use_config(eqsc_config({QStringLiteral("/jma_eew.json")}));
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    // Three requests mean that several polls met the redirect.
    QVERIFY(wait_until(
        [&] { return requests(QStringLiteral("eqsc:/jma_eew.json")) >= eew_before + 3; }));
    manager.stop_all();
    // The original request to the EQSC endpoint still carried the token.
    QVERIFY(last_had_auth(QStringLiteral("eqsc:/jma_eew.json")));
    // The other origin never saw a request, let alone the token.
    QCOMPARE(requests(other), other_before);
    // Since the redirect is not followed, nothing is delivered and each poll logs a failure.
    QCOMPARE(sink.size(), 0);
    QVERIFY(log.contains(QStringLiteral("轮询失败")));
}

void TestEqscTokens::detail_id_is_one_query_value_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("fetched");
    QTest::addColumn<QString>("shown");  // in the log line of a refusal
    // Rows marked fetched must travel as a single id query value, so the stored detail comes back
    // with exactly the raw id; the other rows are refused before any request is sent.
    QTest::newRow("dot segments") << "../x" << true << QString();
    QTest::newRow("slash and question mark") << "a/b?c" << true << QString();
    QTest::newRow("another query key") << "a&id=b#c" << true << QString();
    // The percent sign and the plus must reach the simulator literally, not as a slash or a space.
    QTest::newRow("spaces, percent and plus") << "四川 泸定%2F+1" << true << QString();
    QTest::newRow("new line") << "a\nb" << false << "id=a?b: 编号含控制字符";
    // The log shows each control character as a question mark, so both a newline and a bell
    // between a and b appear as a?b.
    QTest::newRow("bell") << QStringLiteral("a%1b").arg(QChar(7)) << false
                          << "id=a?b: 编号含控制字符";
    // An id of 10000 characters is refused, and the log shows only its first 64 characters
    // followed by an ellipsis.
    QTest::newRow("ten kilobytes")
        << QString(10000, u'9') << false
        << QStringLiteral("id=") + QString(64, u'9') + QStringLiteral("…: 编号过长");
}

void TestEqscTokens::detail_id_is_one_query_value() {
    QFETCH(QString, id);
    QFETCH(bool, fetched);
    QFETCH(QString, shown);
    // Only ids expected to go through get a stored detail; refused ids must not reach the
    // simulator at all.
    if (fetched) {
        QVERIFY(sim_->command(QStringLiteral("store %1 %2").arg(kDetailEp, detail_body(id)))
                    .startsWith(QLatin1String("ok")));
    }
    // An empty kinds list still installs a config that carries the login token.
    use_config(eqsc_config({}));
    const int before = requests(kDetailEp);
    LogCapture log;
    EqscAdapter adapter(QStringLiteral("listIntensityReportCENC"), QString(),
                        QStringLiteral("listIntensityReportCENC"));
    const std::optional<EventRecord> r = adapter.fetch_intensity_detail(id, kKey);
    QCOMPARE(r.has_value(), fetched);
    if (fetched) {
        // The id comes back unchanged, so it was neither split nor mangled on the way.
        QCOMPARE(r->event_id(), id);
        QCOMPARE(requests(kDetailEp), before + 1);
    } else {
        QCOMPARE(requests(kDetailEp), before);
        QVERIFY2(log.contains(QStringLiteral("[EQSC] 拉取烈度详情失败 ") + shown),
                 qPrintable(log.text()));
    }
}

void TestEqscTokens::intensity_report_waits_for_its_detail() {
    // The id is new each run, so no detail stored by an earlier case carries it and the first
    // polls find none.
    const QString id = QStringLiteral("CENC.IR.%1").arg(QDateTime::currentMSecsSinceEpoch());
    const QString list =
        QString::fromUtf8(R"({"No1":{"eventID":"%1","placeName":"四川泸定","magnitude":"6.8",)"
                          R"("url":"https://eqsc.example/intensityReport/1"}})")
            .arg(id);
    QVERIFY(sim_->command(QStringLiteral("store eqsc:/listIntensityReportCENC.json ") + list)
                .startsWith(QLatin1String("ok")));
    use_config(eqsc_config({QStringLiteral("/listIntensityReportCENC.json?limit=2")}));
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    // No detail yet: the summary is dropped and the unchanged list body parsed again at each
    // poll, each time asking for the detail; the failure is logged once.
    const int asked = requests(kDetailEp);
    // Allows up to 30 s for three detail requests at the scaled poll interval.
    QVERIFY(wait_until([&] { return requests(kDetailEp) >= asked + 3; }, 30000));
    // Three or more failed detail requests, but only one log line for that id.
    QCOMPARE(log.count(QStringLiteral("[EQSC] 拉取烈度详情失败 id=") + id), 1);
    QCOMPARE(sink.size(), 0);
    QVERIFY(sim_->command(QStringLiteral("store %1 %2").arg(kDetailEp, detail_body(id)))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] { return sink.size() == 1; }));
    // Baseline for showing that no detail is requested after the delivery.
    const int detail_requests = requests(kDetailEp);
    // Reported once: later polls of the same list ask for nothing more.
    const int list_requests = requests(QStringLiteral("eqsc:/listIntensityReportCENC.json"));
    QVERIFY(wait_until([&] {
        return requests(QStringLiteral("eqsc:/listIntensityReportCENC.json")) >= list_requests + 2;
    }));
    manager.stop_all();
    QCOMPARE(sink.size(), 1);
    // No further detail requests: the reported id is remembered across polls of the same list.
    QCOMPARE(requests(kDetailEp), detail_requests);
    const Delivered d = sink.items().first();
    QCOMPARE(d.source_name, QStringLiteral("eqsc_cenc_ir"));
    QCOMPARE(d.record.event_id(), id);
    // The delivered record carries maxIntensity from the detail, not from the list summary.
    QCOMPARE(d.record.value(QStringLiteral("maxIntensity")).toString(), QStringLiteral("Ⅸ"));
}

void TestEqscTokens::shipped_scenarios_through_the_poller() {
    use_config(eqsc_config({QStringLiteral("/jma_eew.json"),
                            QStringLiteral("/listIntensityReportCENC.json?limit=2")}));
    Sink sink;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    for (const QString& name : {QStringLiteral("eqsc_jma_upgrade.jsonl"),
                                QStringLiteral("eqsc_cenc_intensity_report.jsonl")}) {
        // Both scenarios play into the simulator at four times speed while the poller runs.
        QVERIFY(sim_->command(QStringLiteral("play %1 speed=4").arg(shipped(name)))
                    .startsWith(QLatin1String("ok")));
    }
    // Waits up to 60 s until both a final warning and an intensity report have been delivered.
    QVERIFY(wait_until(
        [&] {
            const QList<Delivered> items = sink.items();
            bool final_seen = false;
            bool report_seen = false;
            for (const Delivered& d : items) {
                final_seen |= d.source_name == QLatin1String("eqsc_jma_eew") && d.record.is_final();
                report_seen |= d.source_name == QLatin1String("eqsc_cenc_ir");
            }
            return final_seen && report_seen;
        },
        60000));
    manager.stop_all();
    int last_serial = 0;
    QString last_class;
    int reports = 0;
    for (const Delivered& d : sink.items()) {
        if (d.source_name == QLatin1String("eqsc_jma_eew")) {
            const int serial = d.record.value(QStringLiteral("updates")).toInt();
            QVERIFY2(serial > last_serial, "warnings in order, none repeated");
            last_serial = serial;
            // Only the class of the last warning is kept, for the check after the loop.
            last_class = d.record.text(QStringLiteral("warn_area_type"));
        } else {
            ++reports;
            QVERIFY(!d.record.text(QStringLiteral("cenc_ir_intensity_info_text")).isEmpty());
        }
    }
    QCOMPARE(last_class, QStringLiteral("警報"));
    // Exactly one intensity report, even though the list is polled again and again.
    QCOMPARE(reports, 1);
}

QTEST_GUILESS_MAIN(TestEqscTokens)
#include "test_eqsc_tokens.moc"
