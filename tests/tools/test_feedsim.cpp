// The feed simulator as a process, driven through its standard input and reached by real
// WebSocket and HTTP clients on loopback.
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"

#include <zstd.h>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

using namespace lumaris;
using lumaris::test::FeedSim;
using lumaris::test::kWaitMs;
using lumaris::test::shipped;
using lumaris::test::wait_until;

namespace {

// How long a test watches for something that must not happen.
constexpr int kQuietMs = 800;

// Anchored patterns for the time strings the simulator produces: slash dates with seconds for JST
// fields, the same with three millisecond digits, and dash dates for the CST fields of the Chinese
// feeds. Any extra text fails the match.
const QRegularExpression kJstTime(QStringLiteral(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}$)"));
const QRegularExpression kJstMsTime(
    QStringLiteral(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}$)"));
const QRegularExpression kCstTime(QStringLiteral(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)"));

// Text that is not a JSON object gives an empty object, so later value() checks fail instead of
// crashing.
QJsonObject object_of(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Only the parse error decides the result; the content and shape of the document are not checked.
bool is_json(const QByteArray& bytes) {
    QJsonParseError err{};
    QJsonDocument::fromJson(bytes, &err);
    return err.error == QJsonParseError::NoError;
}

// A real WebSocket client that records what it sees.
struct Client {
    QWebSocket ws;
    // Every text message, in order of arrival; arrivals holds the matching times, so both lists
    // stay the same length.
    QStringList texts;
    QList<QByteArray> binaries;
    // Milliseconds since this client was built, one per text message; binary messages get no time.
    QList<qint64> arrivals;
    QElapsedTimer clock;
    int pongs = 0;
    bool connected = false;
    bool disconnected = false;
    // Holds only the first socket error, so the cause of a failed handshake is not overwritten by
    // a later error.
    std::optional<QAbstractSocket::SocketError> error;
    QString error_text;

    Client() {
        clock.start();
        // Both limits are raised to 256 MiB so large frames arrive whole; oversized_frame then
        // lowers the frame limit on purpose to make it trip.
        ws.setMaxAllowedIncomingFrameSize(256 * 1024 * 1024);
        ws.setMaxAllowedIncomingMessageSize(256 * 1024 * 1024);
        QObject::connect(&ws, &QWebSocket::connected, &ws, [this] { connected = true; });
        QObject::connect(&ws, &QWebSocket::disconnected, &ws, [this] { disconnected = true; });
        QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws, [this](const QString& t) {
            texts << t;
            arrivals << clock.elapsed();
        });
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, &ws,
                         [this](const QByteArray& b) { binaries << b; });
        QObject::connect(&ws, &QWebSocket::pong, &ws,
                         [this](quint64, const QByteArray&) { ++pongs; });
        QObject::connect(&ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &ws,
                         [this](QAbstractSocket::SocketError e) {
                             if (!error) {
                                 error = e;
                                 error_text = ws.errorString();
                             }
                         });
    }

    // Succeeds only when connected is set; an error or the kWaitMs timeout gives false. A
    // handshake that finishes after the timeout is not waited for.
    bool open(const QString& url) {
        ws.open(QUrl(url));
        return wait_until([this] { return connected || error.has_value(); }) && connected;
    }
};

// prepare runs before open(), so settings such as frame-size limits already apply to the
// connection being opened. The result is null when the socket does not connect or the simulator
// never logs the client.
std::unique_ptr<Client> connect_client(FeedSim& sim, const QString& service, const QString& path,
                                       const std::function<void(Client&)>& prepare = {}) {
    auto c = std::make_unique<Client>();
    if (prepare) {
        prepare(*c);
    }
    // The mark comes before open(), so the simulator's connected event cannot arrive ahead of it
    // and be missed.
    const qsizetype from = sim.mark();
    if (!c->open(sim.ws_url(service, path))) {
        return nullptr;
    }
    // The simulator counts the client once its side of the handshake is done.
    if (!sim.wait_prefix(from, QStringLiteral("event connected %1:%2").arg(service, path))) {
        return nullptr;
    }
    return c;
}

// status stays 0 when no HTTP answer came, for example when the connection dropped; finished marks
// the other fields as filled in.
struct HttpResult {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray retry_after;
    bool finished = false;
};

// Starts a GET; the result fills in when it finishes.
std::shared_ptr<HttpResult> start_get(QNetworkAccessManager& nam, const QString& url) {
    auto result = std::make_shared<HttpResult>();
    QNetworkRequest request{QUrl(url)};
    QNetworkReply* reply = nam.get(request);
    // The reply is the context, so the connection goes away with it. The shared result outlives
    // both the reply and this function, which lets callers poll finished later. This is how
    // stall_holds_everything_until_resume checks a request that must not finish yet.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, result] {
        result->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result->error = reply->error();
        result->body = reply->readAll();
        result->retry_after = reply->rawHeader("Retry-After");
        result->finished = true;
        reply->deleteLater();
    });
    return result;
}

HttpResult get(const QString& url) {
    // The manager is local and destroyed on return, after the result was copied out.
    QNetworkAccessManager nam;
    const std::shared_ptr<HttpResult> r = start_get(nam, url);
    // A request that never finishes would look like an empty answer: fail the test instead.
    if (!wait_until([&r] { return r->finished; })) {
        QTest::qFail("GET did not finish", __FILE__, __LINE__);
    }
    return *r;
}

}  // namespace

// QtTest runs the private slots in the order they are declared; each slot ending in _data supplies
// the rows for the slot of the same name without that suffix.
class TestFeedSim : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_program_reaches_it_through_the_endpoints_file();
    void nowquake_report_gains_stations_and_is_fetched();
    void nowquake_contour_encodings_data();
    void nowquake_contour_encodings();
    void replay_keeps_order_and_spacing();
    void replay_can_wait_for_a_client();
    void liveness_frames_data();
    void liveness_frames();
    void wolfx_query_answers_data();
    void wolfx_query_answers();
    void wolfx_answers_the_latest_bulletin_only_where_it_belongs();
    void history_answers_the_latest_bulletins();
    void close_with_code_and_reason_data();
    void close_with_code_and_reason();
    void refused_handshake_data();
    void refused_handshake();
    void a_kept_open_refusal_serves_the_next_request_data();
    void a_kept_open_refusal_serves_the_next_request();
    void stall_holds_everything_until_resume();
    void stalled_clients_can_leave_and_be_closed();
    void malformed_frames_data();
    void malformed_frames();
    void oversized_frame_data();
    void oversized_frame();
    void drop_in_the_middle_of_a_frame();
    void damaged_history_answers_data();
    void damaged_history_answers();
    void bad_commands_are_refused_without_effect_data();
    void bad_commands_are_refused_without_effect();
    void bad_scenario_lines_are_skipped();
    void shipped_scenarios_play_data();
    void shipped_scenarios_play();
    void p2pquake_sequence_tells_one_story();
    void jma_warning_is_upgraded_from_forecast();
};

// Checks the ready line and the endpoints file against the program's own configuration reader. It
// then connects real clients to the URLs that reader builds.
void TestFeedSim::the_program_reaches_it_through_the_endpoints_file() {
    FeedSim sim;
    QVERIFY2(sim.ready(), qPrintable(sim.log()));
    QVERIFY(sim.port(QStringLiteral("p2pquake")) > 0);
    QVERIFY(sim.port(QStringLiteral("wolfx")) > 0);
    // The two services must listen on different ports, or the URL comparisons below could pass by
    // accident.
    QVERIFY(sim.port(QStringLiteral("p2pquake")) != sim.port(QStringLiteral("wolfx")));
    // The endpoints key on the ready line names the path passed after --write-endpoints.
    QCOMPARE(sim.ready_value(QStringLiteral("endpoints")), sim.endpoints_file());

    // The program's own reader and catalogue turn the file into URLs on the simulator.
    QString error;
    // An empty error string is the success signal of load_deployment_file here.
    const Deployment d = load_deployment_file(sim.endpoints_file(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const SourceCatalog c = build_catalog(d);
    const QString p2p = QStringLiteral("127.0.0.1:%1").arg(sim.port(QStringLiteral("p2pquake")));
    const QString wolfx = QStringLiteral("127.0.0.1:%1").arg(sim.port(QStringLiteral("wolfx")));
    QCOMPARE(c.P2PQUAKE_WSS_URL, QStringLiteral("ws://%1/v2/ws").arg(p2p));
    QCOMPARE(
        c.P2PQUAKE_HISTORY_AGGREGATE_URL,
        QStringLiteral("http://%1/v2/history?codes=551&codes=552&codes=556&limit=10").arg(p2p));
    QCOMPARE(c.WOLFX_ALL_EEW_URL, QStringLiteral("ws://%1/all_eew").arg(wolfx));
    QCOMPARE(c.WOLFX_CWA_EEW_URL, QStringLiteral("ws://%1/cwa_eew").arg(wolfx));
    // Polled services are simulated too.
    QVERIFY(d.talvo.configured);
    QVERIFY(d.eqsc.configured);
    // Kovra and WeJet are simulated, Kovra with the application id it accepts.
    QCOMPARE(c.KOVRA_ALL_URL,
             QStringLiteral("ws://127.0.0.1:%1/all").arg(sim.port(QStringLiteral("kovra"))));
    QCOMPARE(d.kovra_app_id, QStringLiteral("lumaris-feedsim"));
    QCOMPARE(d.whews_primary.host,
             QStringLiteral("127.0.0.1:%1").arg(sim.port(QStringLiteral("whews_primary"))));
    QCOMPARE(d.whews_backup.host,
             QStringLiteral("127.0.0.1:%1").arg(sim.port(QStringLiteral("whews_backup"))));

    // Bare clients, not connect_client: only the handshake is checked, not the simulator's
    // connected event.
    for (const QString& url : {c.P2PQUAKE_WSS_URL, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL}) {
        Client client;
        QVERIFY2(client.open(url), qPrintable(url + QLatin1Char(' ') + client.error_text));
    }
    const HttpResult history = get(c.P2PQUAKE_HISTORY_AGGREGATE_URL);
    QCOMPARE(history.status, 200);
    QVERIFY(QJsonDocument::fromJson(history.body).isArray());
    // An unknown path on a simulated service is answered with 404 rather than left unanswered.
    QCOMPARE(get(sim.http_url(QStringLiteral("wolfx"), QStringLiteral("/nothing"))).status, 404);
}

// The five scenario lines mix both line formats the simulator accepts: endpoint with delay_ms, and
// service and path with delay. The fourth line names only the service and is still expected to
// reach the /v2/ws client. ${jst_ms} in the first frame must arrive as a JST time with
// milliseconds.
void TestFeedSim::replay_keeps_order_and_spacing() {
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    QVERIFY(client);
    const QString file = sim.write_scenario(
        QStringLiteral("order.jsonl"),
        {QStringLiteral(
             R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","frame":{"code":556,"n":1,"time":"${jst_ms}"}})"),
         QStringLiteral(
             R"({"delay_ms":600,"endpoint":"p2pquake:/v2/ws","frame":{"code":556,"n":2}})"),
         QStringLiteral(
             R"({"delay":600,"service":"p2pquake","path":"/v2/ws","frame":"heartbeat"})"),
         QStringLiteral(
             R"({"delay_ms":0,"endpoint":"p2pquake","frame":[{"code":551}],"binary":true})"),
         QStringLiteral(
             R"({"delay_ms":100,"endpoint":"p2pquake:/v2/ws","action":"close","code":4000,"reason":"scenario end"})")});
    const qsizetype from = sim.mark();
    // The 1 after "play" is the replay number; the play-done event below names the same number.
    // lines=5 skipped=0 means every line was accepted.
    QVERIFY(sim.command(QStringLiteral("play ") + file)
                .startsWith(QLatin1String("ok play 1 lines=5 skipped=0")));
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done 1")));
    // The close action of the last line is what ends the connection.
    QVERIFY(wait_until([&] { return client->disconnected; }));

    QCOMPARE(client->texts.size(), 3);
    QCOMPARE(object_of(client->texts.at(0)).value(QStringLiteral("n")).toInt(), 1);
    QVERIFY(
        kJstMsTime.match(object_of(client->texts.at(0)).value(QStringLiteral("time")).toString())
            .hasMatch());
    QCOMPARE(object_of(client->texts.at(1)).value(QStringLiteral("n")).toInt(), 2);
    // The third line's frame is the JSON string "heartbeat", and the client receives its bare
    // text, not quoted JSON.
    QCOMPARE(client->texts.at(2), QStringLiteral("heartbeat"));  // a string frame goes out as it is
    QCOMPARE(client->binaries.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(client->binaries.at(0))
                 .array()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("code"))
                 .toInt(),
             551);
    // The close line's code and reason reach the client unchanged.
    QCOMPARE(static_cast<int>(client->ws.closeCode()), 4000);
    QCOMPARE(client->ws.closeReason(), QStringLiteral("scenario end"));
    // 1.2 s separate the first and the third frame; leave room for a busy machine.
    QVERIFY2(client->arrivals.at(2) - client->arrivals.at(0) >= 900,
             qPrintable(QString::number(client->arrivals.at(2) - client->arrivals.at(0))));
}

// Checks that a replay started with "wait" holds until a client joins the endpoint of its first
// line, and that a wait_client line pauses it again halfway. The command wait-client is tested on
// the same run.
void TestFeedSim::replay_can_wait_for_a_client() {
    FeedSim sim;
    QVERIFY(sim.ready());
    const QString file = sim.write_scenario(
        QStringLiteral("wait.jsonl"),
        {QStringLiteral(
             R"({"delay_ms":0,"endpoint":"wolfx:/all_eew","frame":{"type":"cenc_eew","ReportNum":1}})"),
         QStringLiteral(
             R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","action":"wait_client","timeout_ms":0})"),
         QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","frame":{"code":556}})"),
         QStringLiteral(
             R"({"delay_ms":0,"endpoint":"wolfx:/all_eew","frame":{"type":"cenc_eew","ReportNum":2}})")});

    // Without a client a frame is only logged.
    QCOMPARE(sim.command(QStringLiteral(R"(send p2pquake:/v2/ws {"code":556})")),
             QStringLiteral("ok send p2pquake:/v2/ws clients=0"));

    // Only lines after this mark are searched, so the send answer above cannot satisfy the event
    // waits below.
    const qsizetype from = sim.mark();
    // The answer names the endpoint being waited for: the endpoint of the first scenario line, not
    // the p2pquake endpoint of the wait_client line.
    QCOMPARE(sim.command(QStringLiteral("play ") + file + QStringLiteral(" wait")),
             QStringLiteral("ok play 1 lines=4 skipped=0 waiting=wolfx:/all_eew"));
    QTest::qWait(kQuietMs);
    // A timeout of 0 makes this little more than a scan of the lines already kept after the quiet
    // period.
    QVERIFY(!sim.wait_prefix(from, QStringLiteral("event play-started"), 0));

    auto wolfx = connect_client(sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"));
    QVERIFY(wolfx);
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-started 1")));
    QVERIFY(wait_until([&] { return wolfx->texts.size() == 1; }));
    // The replay now waits for a P2PQuake client before going on.
    QTest::qWait(kQuietMs);
    // Still one frame after the quiet period: the wait_client line holds back the p2pquake frame
    // and the second wolfx frame.
    QCOMPARE(wolfx->texts.size(), 1);

    const qsizetype before_wait = sim.mark();
    // wait-client answers only once the count is reached, so a 500 ms command wait gives "<no
    // answer>". The late answer is found afterwards by searching from before_wait.
    QCOMPARE(sim.command(QStringLiteral("wait-client p2pquake:/v2/ws 1 10000"), 500),
             QStringLiteral("<no answer>"));
    auto p2p = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    QVERIFY(p2p);
    QCOMPARE(sim.wait_prefix(before_wait, QStringLiteral("ok wait-client")).value_or(QString()),
             QStringLiteral("ok wait-client p2pquake:/v2/ws clients=1"));
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done 1")));
    // Once the P2PQuake client joins, the held lines play: its 556 frame and the wolfx frame with
    // ReportNum 2.
    QVERIFY(wait_until([&] { return wolfx->texts.size() == 2 && p2p->texts.size() == 1; }));
    QCOMPARE(object_of(wolfx->texts.at(1)).value(QStringLiteral("ReportNum")).toInt(), 2);
    // Nobody joined /cwa_eew, so the 200 ms wait ends with a timeout error that reports clients=0.
    QCOMPARE(sim.command(QStringLiteral("wait-client wolfx:/cwa_eew 1 200")),
             QStringLiteral("error wait-client wolfx:/cwa_eew timeout clients=0"));
}

// Each row names the endpoint, the member every liveness frame must carry and its value: code 555
// for P2PQuake, type heartbeat for both wolfx paths.
void TestFeedSim::liveness_frames_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("p2pquake 555") << "p2pquake"
                                  << "/v2/ws"
                                  << "code" << QJsonValue(555);
    QTest::newRow("wolfx all_eew heartbeat") << "wolfx"
                                             << "/all_eew"
                                             << "type" << QJsonValue(QStringLiteral("heartbeat"));
    QTest::newRow("wolfx cwa_eew heartbeat") << "wolfx"
                                             << "/cwa_eew"
                                             << "type" << QJsonValue(QStringLiteral("heartbeat"));
}

void TestFeedSim::liveness_frames() {
    QFETCH(QString, service);
    QFETCH(QString, path);
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    // 150 ms intervals are added after the constructor's zeros, so liveness frames flow on both
    // services for every row.
    FeedSim sim({QStringLiteral("--p2pquake-liveness"), QStringLiteral("150"),
                 QStringLiteral("--wolfx-heartbeat"), QStringLiteral("150")});
    QVERIFY(sim.ready());
    auto client = connect_client(sim, service, path);
    QVERIFY(client);
    // Three frames show that liveness repeats rather than coming once after connecting.
    QVERIFY(wait_until([&] { return client->texts.size() >= 3; }));
    for (const QString& text : client->texts) {
        const QJsonObject frame = object_of(text);
        QCOMPARE(frame.value(member), value);
        if (service == QLatin1String("p2pquake")) {
            QVERIFY(kJstMsTime.match(frame.value(QStringLiteral("time")).toString()).hasMatch());
            QVERIFY(frame.value(QStringLiteral("areas")).isArray());
        } else {
            QVERIFY(frame.value(QStringLiteral("timestamp")).toDouble() > 1.6e12);
        }
    }
    // Liveness is no bulletin: the history stays empty.
    if (service == QLatin1String("p2pquake")) {
        // An empty history body is exactly "[]", so nothing from the liveness frames was stored.
        QCOMPARE(get(sim.http_url(service, QStringLiteral("/v2/history"))).body, QByteArray("[]"));
    }
}

// time_member is either a member of the answer or, with one dot, a member of a nested object such
// as No1. An empty name (the ping row) skips the time check, and the empty regular expression is
// then unused.
void TestFeedSim::wolfx_query_answers_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("time_member");  // "No1.time" for lists
    QTest::addColumn<QRegularExpression>("time_format");
    QTest::newRow("jma_eew") << "/all_eew"
                             << "query_jmaeew"
                             << "jma_eew"
                             << "OriginTime" << kJstTime;
    QTest::newRow("sc_eew") << "/all_eew"
                            << "query_sceew"
                            << "sc_eew"
                            << "OriginTime" << kCstTime;
    QTest::newRow("fj_eew") << "/all_eew"
                            << "query_fjeew"
                            << "fj_eew"
                            << "OriginTime" << kCstTime;
    QTest::newRow("cq_eew") << "/all_eew"
                            << "query_cqeew"
                            << "cq_eew"
                            << "OriginTime" << kCstTime;
    QTest::newRow("cenc_eew") << "/all_eew"
                              << "query_cenceew"
                              << "cenc_eew"
                              << "OriginTime" << kCstTime;
    QTest::newRow("cenc_eqlist") << "/all_eew"
                                 << "query_cenceqlist"
                                 << "cenc_eqlist"
                                 << "No1.time" << kCstTime;
    QTest::newRow("jma_eqlist") << "/all_eew"
                                << "query_jmaeqlist"
                                << "jma_eqlist"
                                << "No1.time_full" << kJstTime;
    QTest::newRow("cwa_eew") << "/cwa_eew"
                             << "query_cwaeew"
                             << "cwa_eew"
                             << "OriginTime" << kCstTime;
    QTest::newRow("ping") << "/all_eew"
                          << "ping"
                          << "pong"
                          << "" << QRegularExpression();
}

void TestFeedSim::wolfx_query_answers() {
    QFETCH(QString, path);
    QFETCH(QString, command);
    QFETCH(QString, type);
    QFETCH(QString, time_member);
    QFETCH(QRegularExpression, time_format);
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("wolfx"), path);
    // The bystander on the same path must receive nothing, which shows the answer goes only to the
    // client that asked.
    auto bystander = connect_client(sim, QStringLiteral("wolfx"), path);
    QVERIFY(client && bystander);
    const qsizetype from = sim.mark();
    client->ws.sendTextMessage(command);
    // The simulator logs the received text first, so a lost question fails here rather than as a
    // missing answer.
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event received wolfx:%1 %2").arg(path, command)));
    QVERIFY(wait_until([&] { return !client->texts.isEmpty(); }));
    const QJsonObject answer = object_of(client->texts.first());
    QCOMPARE(answer.value(QStringLiteral("type")).toString(), type);
    if (!time_member.isEmpty()) {
        const QStringList keys = time_member.split(QLatin1Char('.'));
        // Only one level of nesting is handled: "No1.time" reads answer["No1"]["time"], while a
        // name without a dot reads the answer itself.
        const QJsonObject holder = keys.size() == 2 ? answer.value(keys.at(0)).toObject() : answer;
        const QString time = holder.value(keys.last()).toString();
        QVERIFY2(time_format.match(time).hasMatch(), qPrintable(time));
    }
    if (type.endsWith(QLatin1String("eqlist"))) {
        // The list answers carry an md5 of exactly 32 lowercase hex digits.
        QVERIFY(answer.value(QStringLiteral("md5"))
                    .toString()
                    .contains(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))));
    }
    // Answers go to the client that asked.
    QTest::qWait(200);
    // The 200 ms wait leaves time for a wrongly routed answer to reach the bystander.
    QVERIFY(bystander->texts.isEmpty());
}

void TestFeedSim::wolfx_answers_the_latest_bulletin_only_where_it_belongs() {
    // The query delay option is set to 50, which lets all three questions be queued before the
    // first answer goes out.
    FeedSim sim({QStringLiteral("--wolfx-query-delay"), QStringLiteral("50")});
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"));
    QVERIFY(client);
    // send broadcasts and stores the frame; store only stores. So the client gets one text now,
    // yet both bulletins become answerable.
    QCOMPARE(sim.command(QStringLiteral(
                 R"(send wolfx:/all_eew {"type":"jma_eew","Serial":7,"OriginTime":"${jst-5}"})")),
             QStringLiteral("ok send wolfx:/all_eew clients=1"));
    QCOMPARE(sim.command(QStringLiteral(R"(store wolfx:/all_eew {"type":"sc_eew","ReportNum":9})")),
             QStringLiteral("ok store wolfx:/all_eew"));
    QVERIFY(wait_until([&] { return client->texts.size() == 1; }));
    // Taiwan is answered on /cwa_eew only; answers keep the order of the questions.
    for (const char* q : {"query_cwaeew", "query_jmaeew", "query_sceew"}) {
        // query_cwaeew asked on /all_eew gets no answer. That leaves two answers, three texts in
        // all, and the 300 ms wait below proves no late third one.
        client->ws.sendTextMessage(QLatin1String(q));
    }
    QVERIFY(wait_until([&] { return client->texts.size() == 3; }));
    QTest::qWait(300);
    QCOMPARE(client->texts.size(), 3);
    // texts[0] is the broadcast; texts[1] and texts[2] follow the order of the questions. The
    // ${jst-5} placeholder must come back as a filled-in JST time.
    const QJsonObject jma = object_of(client->texts.at(1));
    QCOMPARE(jma.value(QStringLiteral("Serial")).toInt(), 7);
    QVERIFY(kJstTime.match(jma.value(QStringLiteral("OriginTime")).toString()).hasMatch());
    QCOMPARE(object_of(client->texts.at(2)).value(QStringLiteral("ReportNum")).toInt(), 9);
}

// The seed file gives two older bulletins. Then one is stored and three are sent: code 9611, code
// 555, and code "556" written as a string.
void TestFeedSim::history_answers_the_latest_bulletins() {
    QTemporaryDir dir;
    const QString seed = dir.filePath(QStringLiteral("history.json"));
    test::write_file(seed, R"([{"code":551,"id":"seed-new","earthquake":{"time":"${jst-600}"}},
                              {"code":556,"id":"seed-old"}])");
    FeedSim sim({QStringLiteral("--p2pquake-history"), seed});
    QVERIFY2(sim.ready(), qPrintable(sim.log()));
    QVERIFY(sim.command(QStringLiteral(R"(store p2pquake:/v2/history {"code":552,"id":"stored"})"))
                .startsWith(QLatin1String("ok store")));
    QVERIFY(sim.command(QStringLiteral(R"(send p2pquake:/v2/ws {"code":9611,"id":"evaluation"})"))
                .startsWith(QLatin1String("ok send")));
    QVERIFY(sim.command(QStringLiteral(R"(send p2pquake:/v2/ws {"code":555,"id":"peers"})"))
                .startsWith(QLatin1String("ok send")));
    QVERIFY(sim.command(QStringLiteral(R"(send p2pquake:/v2/ws {"code":"556","id":"live"})"))
                .startsWith(QLatin1String("ok send")));

    auto ids = [](const QByteArray& body) {
        QStringList out;
        for (const QJsonValue& v : QJsonDocument::fromJson(body).array()) {
            out << v.toObject().value(QStringLiteral("id")).toString();
        }
        return out;
    };
    const HttpResult aggregate =
        get(sim.http_url(QStringLiteral("p2pquake"),
                         QStringLiteral("/v2/history?codes=551&codes=552&codes=556&limit=10")));
    QCOMPARE(aggregate.status, 200);
    // Newest first, and the seed file keeps its own order after the live entries. Code 9611 is
    // filtered out by codes, and the string code "556" still matches 556.
    QCOMPARE(ids(aggregate.body),
             (QStringList{QStringLiteral("live"), QStringLiteral("stored"),
                          QStringLiteral("seed-new"), QStringLiteral("seed-old")}));
    // Index 2 is seed-new, whose ${jst-600} placeholder must be resolved to a JST time when the
    // history is served.
    const QJsonObject seeded = QJsonDocument::fromJson(aggregate.body).array().at(2).toObject();
    QVERIFY(kJstTime
                .match(seeded.value(QStringLiteral("earthquake"))
                           .toObject()
                           .value(QStringLiteral("time"))
                           .toString())
                .hasMatch());

    // Without codes the first two are live and evaluation; the code 555 frame sent between them is
    // not in the history at all.
    QCOMPARE(
        ids(get(sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/history?limit=2")))
                .body),
        (QStringList{QStringLiteral("live"), QStringLiteral("evaluation")}));
    // Only live and seed-old have code 556; offset=1 skips live.
    QCOMPARE(ids(get(sim.http_url(QStringLiteral("p2pquake"),
                                  QStringLiteral("/v2/history?codes=556&offset=1")))
                     .body),
             QStringList{QStringLiteral("seed-old")});
    // A zero limit and a code that is not a number are both rejected with 400.
    QCOMPARE(
        get(sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/history?limit=0"))).status,
        400);
    QCOMPARE(
        get(sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/history?codes=x"))).status,
        400);
    // A plain GET on the WebSocket path gets 426, and an unknown version of the path gets 404.
    QCOMPARE(get(sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"))).status, 426);
    QCOMPARE(get(sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v1/history"))).status,
             404);
}

void TestFeedSim::close_with_code_and_reason_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("normal") << "p2pquake:/v2/ws" << 1000 << "bye";
    QTest::newRow("going away") << "wolfx:/all_eew" << 1001 << "server restart";
    QTest::newRow("internal error, Chinese reason")
        << "wolfx:/cwa_eew" << 1011 << QStringLiteral("服务器内部错误");
    // The empty reason leaves a trailing space in the command; the answer must still report the
    // code, and clients must see an empty reason.
    QTest::newRow("private code without reason") << "p2pquake:/v2/ws" << 4401 << "";
}

void TestFeedSim::close_with_code_and_reason() {
    QFETCH(QString, endpoint);
    QFETCH(int, code);
    QFETCH(QString, reason);
    FeedSim sim;
    QVERIFY(sim.ready());
    auto first = connect_client(sim, endpoint.section(QLatin1Char(':'), 0, 0),
                                endpoint.section(QLatin1Char(':'), 1));
    auto second = connect_client(sim, endpoint.section(QLatin1Char(':'), 0, 0),
                                 endpoint.section(QLatin1Char(':'), 1));
    QVERIFY(first && second);
    const qsizetype from = sim.mark();
    // Both clients are counted and closed by one command.
    QCOMPARE(sim.command(QStringLiteral("close %1 %2 %3").arg(endpoint).arg(code).arg(reason)),
             QStringLiteral("ok close %1 clients=2 code=%2").arg(endpoint).arg(code));
    for (Client* c : {first.get(), second.get()}) {
        QVERIFY(wait_until([c] { return c->disconnected; }));
        QCOMPARE(static_cast<int>(c->ws.closeCode()), code);
        QCOMPARE(c->ws.closeReason(), reason);
        // A proper closing handshake, so neither client sees a socket error.
        QVERIFY(!c->error.has_value());
    }
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event disconnected %1 clients=0").arg(endpoint)));
    // status lists each endpoint with its client count, so "=0" confirms both departures were
    // noticed.
    QVERIFY(sim.command(QStringLiteral("status")).contains(endpoint + QStringLiteral("=0")));
}

void TestFeedSim::refused_handshake_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("retry_after");
    QTest::addColumn<bool>("keep_alive");
    // target is a service (then /v2/ws is used) or service:path. count is a number or "all", and
    // retry_after may be empty. keep_alive asks the simulator not to close the connection after
    // refusing.
    QTest::newRow("429 twice, Retry-After") << "p2pquake" << 429 << "2"
                                            << "30" << false;
    QTest::newRow("503 once") << "wolfx:/all_eew" << 503 << "1"
                              << "" << false;
    QTest::newRow("521 until accepted") << "wolfx:/cwa_eew" << 521 << "all"
                                        << "" << false;
    QTest::newRow("429 twice, kept open") << "p2pquake" << 429 << "2"
                                          << "30" << true;
    QTest::newRow("503 until accepted, kept open") << "wolfx:/all_eew" << 503 << "all"
                                                   << "" << true;
}

void TestFeedSim::refused_handshake() {
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QString, count);
    QFETCH(QString, retry_after);
    QFETCH(bool, keep_alive);
    FeedSim sim;
    QVERIFY(sim.ready());
    const QString service = target.section(QLatin1Char(':'), 0, 0);
    const QString path = target.contains(QLatin1Char(':')) ? target.section(QLatin1Char(':'), 1)
                                                           : QStringLiteral("/v2/ws");
    const QString keep = keep_alive ? QStringLiteral(" keep-alive") : QString();
    // Without a Retry-After value the format leaves a trailing space; simplified() removes it
    // before keep-alive is added. For example, "refuse wolfx:/all_eew 503 1 " becomes "refuse
    // wolfx:/all_eew 503 1".
    QVERIFY(sim.command(QStringLiteral("refuse %1 %2 %3 %4")
                            .arg(target)
                            .arg(status)
                            .arg(count, retry_after)
                            .simplified() +
                        keep)
                .startsWith(QStringLiteral("ok refuse ")));

    // "all" has no end, so the loop tries three times and the status check below shows the refusal
    // is still active.
    const int refusals = count == QLatin1String("all") ? 3 : count.toInt();
    for (int i = 0; i < refusals; ++i) {
        Client c;
        const qsizetype from = sim.mark();
        // Each attempt must fail, and the simulator must log the refusal with the same status.
        QVERIFY(!c.open(sim.ws_url(service, path)));
        // What Qt tells a client whose handshake was refused.
        QCOMPARE(c.error.value_or(QAbstractSocket::UnknownSocketError),
                 QAbstractSocket::ConnectionRefusedError);
        QVERIFY2(c.error_text.contains(QStringLiteral("status code: %1").arg(status)),
                 qPrintable(c.error_text));
        QVERIFY(sim.wait_prefix(
            from, QStringLiteral("event refused %1:%2 %3").arg(service, path).arg(status)));
        if (keep_alive) {
            // The connection stays open: the client hears of no disconnect.
            QTest::qWait(kQuietMs);
            // With keep-alive the simulator leaves the socket open after the refusal, so no
            // disconnect reaches the client.
            QVERIFY(!c.disconnected);
        }
    }
    if (count == QLatin1String("all")) {
        // For example, "refusing=wolfx:/cwa_eew=521xall"; kept-open rows add "/keep-alive".
        QVERIFY(sim.command(QStringLiteral("status"))
                    .contains(QStringLiteral("refusing=%1=%2xall%3")
                                  .arg(target)
                                  .arg(status)
                                  .arg(keep_alive ? QStringLiteral("/keep-alive") : QString())));
        QVERIFY(
            sim.command(QStringLiteral("accept ") + target).startsWith(QLatin1String("ok accept")));
    }
    // Only the P2PQuake rows carry a Retry-After, so only they reach the HTTP check; it uses a
    // fresh refusal of count 1, since the earlier ones are used up or lifted.
    if (!retry_after.isEmpty()) {
        // The refusal of the service covers its HTTP endpoint too; Retry-After rides along.
        QVERIFY(
            sim.command(
                   QStringLiteral("refuse %1 %2 1 %3").arg(target).arg(status).arg(retry_after) +
                   keep)
                .startsWith(QLatin1String("ok")));
        const HttpResult r = get(sim.http_url(service, QStringLiteral("/v2/history")));
        QCOMPARE(r.status, status);
        QCOMPARE(r.retry_after, retry_after.toUtf8());
        QVERIFY(
            sim.command(QStringLiteral("accept ") + target).startsWith(QLatin1String("ok accept")));
    }
    // With the refusal used up or lifted by accept, the next handshake succeeds.
    Client after;
    QVERIFY2(after.open(sim.ws_url(service, path)), qPrintable(after.error_text));
}

// The same kept-open refusal is set once by command and once by a scenario line; both must show up
// in status as "429x1/keep-alive".
void TestFeedSim::a_kept_open_refusal_serves_the_next_request_data() {
    QTest::addColumn<QString>("refusal");
    QTest::newRow("command") << "refuse p2pquake:/v2/ws 429 1 keep-alive";
    QTest::newRow("scenario line")
        << R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","action":"refuse","status":429,"keep_alive":true})";
}

void TestFeedSim::a_kept_open_refusal_serves_the_next_request() {
    QFETCH(QString, refusal);
    FeedSim sim;
    QVERIFY(sim.ready());
    // For the scenario, play-done is awaited, so the refusal is in place before status is asked.
    if (refusal.startsWith(QLatin1Char('{'))) {
        const qsizetype from = sim.mark();
        const QString file = sim.write_scenario(QStringLiteral("refuse.jsonl"), {refusal});
        QVERIFY(sim.command(QStringLiteral("play ") + file).startsWith(QLatin1String("ok play")));
        QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done")));
    } else {
        QVERIFY(sim.command(refusal).startsWith(QLatin1String("ok refuse")));
    }
    QVERIFY(sim.command(QStringLiteral("status")).contains(QLatin1String("429x1/keep-alive")));

    // One HTTP/1.1 connection, two requests: the refused upgrade, then the history.
    QTcpSocket tcp;
    // A raw socket lets the test send both requests over one TCP connection and check that the
    // connection stays open between them.
    tcp.connectToHost(QHostAddress::LocalHost,
                      static_cast<quint16>(sim.port(QStringLiteral("p2pquake"))));
    QVERIFY(tcp.waitForConnected(kWaitMs));
    QByteArray received;
    QObject::connect(&tcp, &QTcpSocket::readyRead, &tcp, [&] { received += tcp.readAll(); });
    // A whole answer: head and Content-Length bytes of body.
    auto answer = [&]() -> std::optional<QByteArray> {
        // An answer counts as whole once the blank line after the head has arrived, plus
        // Content-Length bytes of body. A head ending at index 100 with Content-Length 2 needs 106
        // bytes. An answer without Content-Length never counts as whole. A whole answer is
        // returned and cleared from the buffer.
        const bool whole = wait_until([&] {
            const qsizetype end = received.indexOf("\r\n\r\n");
            if (end < 0) {
                return false;
            }
            // Built once and shared by every call of the lambda.
            static const QRegularExpression length(QStringLiteral("Content-Length: (\\d+)"));
            const auto m = length.match(QString::fromLatin1(received.left(end)));
            return m.hasMatch() && received.size() >= end + 4 + m.captured(1).toInt();
        });
        if (!whole) {
            return std::nullopt;
        }
        const QByteArray out = received;
        received.clear();
        return out;
    };
    // The request carries the headers a WebSocket upgrade needs; only the status line and the
    // Connection header of the answer are checked.
    tcp.write(
        "GET /v2/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::optional<QByteArray> refused = answer();
    QVERIFY(refused);
    QVERIFY2(refused->startsWith("HTTP/1.1 429 "), refused->constData());
    QVERIFY(refused->contains("Connection: keep-alive\r\n"));
    // Still connected after the quiet period: the simulator kept the connection open after
    // refusing.
    QTest::qWait(kQuietMs);
    QCOMPARE(tcp.state(), QAbstractSocket::ConnectedState);

    tcp.write("GET /v2/history HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::optional<QByteArray> history = answer();
    QVERIFY(history);
    QVERIFY2(history->startsWith("HTTP/1.1 200 "), history->constData());
    // The history answer ends the connection: its head says close, its body is the empty list
    // right after the head, and the socket then closes.
    QVERIFY(history->contains("Connection: close\r\n"));
    QVERIFY(history->endsWith("\r\n\r\n[]"));
    QVERIFY(wait_until([&] { return tcp.state() == QAbstractSocket::UnconnectedState; }));
}

void TestFeedSim::stall_holds_everything_until_resume() {
    // Liveness every 100 ms, so a stalled endpoint that still sent frames would show up during the
    // quiet period.
    FeedSim sim({QStringLiteral("--p2pquake-liveness"), QStringLiteral("100")});
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    auto wolfx = connect_client(sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"));
    QVERIFY(client && wolfx);
    QVERIFY(wait_until([&] { return !client->texts.isEmpty(); }));

    // Stalling a service stalls all its endpoints, WebSocket and HTTP alike, and the answer lists
    // them.
    QCOMPARE(sim.command(QStringLiteral("stall p2pquake")),
             QStringLiteral("ok stall p2pquake:/v2/ws,p2pquake:/v2/history"));
    QVERIFY(
        sim.command(QStringLiteral("stall wolfx:/all_eew")).startsWith(QLatin1String("ok stall")));
    // Counted after the stall started, so any later text would prove the stall leaked.
    const qsizetype seen = client->texts.size();
    client->ws.ping("are you there");
    wolfx->ws.sendTextMessage(QStringLiteral("query_jmaeew"));
    // The connected client is not counted while its endpoint is stalled, and the answer says so.
    QCOMPARE(sim.command(QStringLiteral(R"(send p2pquake:/v2/ws {"code":556})")),
             QStringLiteral("ok send p2pquake:/v2/ws clients=0 stalled"));
    Client newcomer;
    newcomer.ws.open(QUrl(sim.ws_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"))));
    QNetworkAccessManager nam;
    const std::shared_ptr<HttpResult> history =
        start_get(nam, sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/history")));

    // During the quiet period the ping, the query, the handshake of the newcomer and the HTTP
    // request all stay without an answer.
    QTest::qWait(kQuietMs);
    QCOMPARE(client->texts.size(), seen);  // no liveness frames
    QCOMPARE(client->pongs, 0);
    QVERIFY(wolfx->texts.isEmpty());
    QVERIFY(!newcomer.connected);
    QVERIFY(!history->finished);
    QVERIFY(sim.command(QStringLiteral("status"))
                .contains(
                    QStringLiteral("stalled=p2pquake:/v2/ws,p2pquake:/v2/history,wolfx:/all_eew")));

    // Resuming by service name covers both P2PQuake endpoints; wolfx is resumed by service name
    // too although only /all_eew was stalled.
    QVERIFY(sim.command(QStringLiteral("resume p2pquake")).startsWith(QLatin1String("ok resume")));
    QVERIFY(sim.command(QStringLiteral("resume wolfx")).startsWith(QLatin1String("ok resume")));
    QVERIFY(wait_until([&] { return client->pongs == 1; }));
    QVERIFY(wait_until([&] { return client->texts.size() > seen; }));
    QVERIFY(wait_until([&] { return newcomer.connected; }));
    QVERIFY(wait_until([&] { return history->finished; }));
    QCOMPARE(history->status, 200);
    // The query that waited out the stall is answered now.
    QVERIFY(wait_until([&] { return wolfx->texts.size() == 1; }));
    QCOMPARE(object_of(wolfx->texts.first()).value(QStringLiteral("type")).toString(),
             QStringLiteral("jma_eew"));
}

void TestFeedSim::stalled_clients_can_leave_and_be_closed() {
    FeedSim sim;
    QVERIFY(sim.ready());
    auto leaving = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    auto staying = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    QVERIFY(leaving && staying);
    QVERIFY(
        sim.command(QStringLiteral("stall p2pquake:/v2/ws")).startsWith(QLatin1String("ok stall")));
    // abort() drops the connection without a closing handshake while the endpoint is stalled; 300
    // ms lets the drop reach the simulator.
    leaving->ws.abort();
    QTest::qWait(300);
    // The departure during the stall is noticed now; the other client gets the close.
    QCOMPARE(sim.command(QStringLiteral("close p2pquake:/v2/ws 4000 bye")),
             QStringLiteral("ok close p2pquake:/v2/ws clients=1 code=4000"));
    QVERIFY(wait_until([&] { return staying->disconnected; }));
    QCOMPARE(static_cast<int>(staying->ws.closeCode()), 4000);
    // Each poll is a whole command round trip; the count may reach 0 only after the close answer.
    QVERIFY(wait_until([&] {
        return sim.command(QStringLiteral("status")).contains(QLatin1String("p2pquake:/v2/ws=0"));
    }));
    QVERIFY(sim.command(QStringLiteral("resume p2pquake")).startsWith(QLatin1String("ok resume")));
    // After resume the endpoint accepts new clients again.
    QVERIFY(connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws")));
}

// Kinds: truncated JSON, an HTML page instead of JSON, JSON with control characters, and binary
// bytes that are not UTF-8.
void TestFeedSim::malformed_frames_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("kind");
    QTest::newRow("truncated p2pquake") << "p2pquake:/v2/ws"
                                        << "truncated";
    QTest::newRow("truncated wolfx") << "wolfx:/all_eew"
                                     << "truncated";
    QTest::newRow("not json") << "wolfx:/cwa_eew"
                              << "notjson";
    QTest::newRow("control characters") << "p2pquake:/v2/ws"
                                        << "control";
    QTest::newRow("binary, not UTF-8") << "wolfx:/all_eew"
                                       << "binary";
}

void TestFeedSim::malformed_frames() {
    QFETCH(QString, endpoint);
    QFETCH(QString, kind);
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, endpoint.section(QLatin1Char(':'), 0, 0),
                                 endpoint.section(QLatin1Char(':'), 1));
    QVERIFY(client);
    QCOMPARE(sim.command(QStringLiteral("malformed %1 %2").arg(endpoint, kind)),
             QStringLiteral("ok malformed %1 %2 clients=1").arg(endpoint, kind));
    // Exactly one message, text or binary, must arrive.
    QVERIFY(wait_until([&] { return client->texts.size() + client->binaries.size() == 1; }));
    if (kind == QLatin1String("binary")) {
        const QByteArray bytes = client->binaries.first();
        // fromUtf8 replaces invalid bytes with U+FFFD, which encodes as three bytes, so a round
        // trip that no longer starts with the original bytes shows they were not valid UTF-8.
        QVERIFY(!QString::fromUtf8(bytes).toUtf8().startsWith(bytes));  // not valid UTF-8
        QVERIFY(!is_json(bytes));
        return;
    }
    const QString text = client->texts.first();
    QVERIFY(!text.isEmpty());
    QVERIFY2(!is_json(text.toUtf8()), qPrintable(text));
    if (kind == QLatin1String("control")) {
        // Damage that the program repairs: without the control characters it decodes.
        QString repaired = text;
        // Removes U+0000 to U+001F; what is left must parse.
        repaired.remove(QRegularExpression(QStringLiteral("[\\x00-\\x1f]")));
        QVERIFY(is_json(repaired.toUtf8()));
    }
    if (kind == QLatin1String("notjson")) {
        QVERIFY(text.startsWith(QLatin1String("<html>")));
    }
    // A damaged frame does not end the connection.
    QVERIFY(client->ws.state() == QAbstractSocket::ConnectedState);
}

void TestFeedSim::oversized_frame_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("binary");
    // One row well beyond 1 MiB as text, one just past 64 KiB as binary.
    QTest::newRow("2 MiB text") << qint64(2 * 1024 * 1024) << false;
    QTest::newRow("just over 64 KiB binary") << qint64(65 * 1024 + 3) << true;
}

void TestFeedSim::oversized_frame() {
    QFETCH(qint64, bytes);
    QFETCH(bool, binary);
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"));
    QVERIFY(client);
    // A single frame of that size, so that a frame-size limit in the client is what trips.
    client->ws.setMaxAllowedIncomingFrameSize(static_cast<quint64>(bytes));
    // With the frame limit equal to the frame size, the frame just fits and must arrive whole and
    // parse as JSON.
    QCOMPARE(sim.command(QStringLiteral("oversized wolfx:/all_eew %1%2")
                             .arg(bytes)
                             .arg(binary ? QStringLiteral(" binary") : QString())),
             QStringLiteral("ok oversized wolfx:/all_eew bytes=%1 clients=1").arg(bytes));
    QVERIFY(wait_until([&] { return client->texts.size() + client->binaries.size() == 1; }));
    const QByteArray got = binary ? client->binaries.first() : client->texts.first().toUtf8();
    QCOMPARE(got.size(), bytes);
    QVERIFY(is_json(got));

    // prepare sets a limit one byte below the frame size before the connection opens.
    auto strict = connect_client(
        sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"), [bytes](Client& c) {
            c.ws.setMaxAllowedIncomingFrameSize(static_cast<quint64>(bytes - 1));
        });
    QVERIFY(strict);
    // The command names only the service, so both connected clients receive the frame; only the
    // strict one must close, with the too-much-data code.
    QVERIFY(sim.command(QStringLiteral("oversized wolfx %1%2")
                            .arg(bytes)
                            .arg(binary ? QStringLiteral(" binary") : QString()))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] { return strict->disconnected; }));
    QCOMPARE(strict->ws.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

void TestFeedSim::drop_in_the_middle_of_a_frame() {
    FeedSim sim;
    QVERIFY(sim.ready());
    auto dropped = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    auto other = connect_client(sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"));
    QVERIFY(dropped && other);
    const qsizetype from = sim.mark();
    // drop cuts the connection of every client on that endpoint without sending anything first.
    QCOMPARE(sim.command(QStringLiteral("drop p2pquake:/v2/ws")),
             QStringLiteral("ok drop p2pquake:/v2/ws clients=1"));
    QVERIFY(wait_until([&] { return dropped->disconnected; }));
    QVERIFY(dropped->texts.isEmpty());
    // No closing handshake: Qt reports the connection as closed by the peer.
    QCOMPARE(dropped->error.value_or(QAbstractSocket::UnknownSocketError),
             QAbstractSocket::RemoteHostClosedError);
    QVERIFY(dropped->ws.closeReason().isEmpty());
    // The simulator notices the drop on its side and counts zero clients.
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event disconnected p2pquake:/v2/ws clients=0")));
    // Other endpoints are untouched and new clients are welcome.
    QVERIFY(other->ws.state() == QAbstractSocket::ConnectedState);
    QVERIFY(connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws")));
}

// Each command damages only the next history answer, which the answer confirms by ending in
// "next-request".
void TestFeedSim::damaged_history_answers_data() {
    QTest::addColumn<QString>("command");
    QTest::newRow("truncated body") << "malformed p2pquake:/v2/history";
    QTest::newRow("html instead of JSON") << "malformed p2pquake:/v2/history notjson";
    QTest::newRow("connection drops halfway") << "drop p2pquake:/v2/history";
}

void TestFeedSim::damaged_history_answers() {
    QFETCH(QString, command);
    FeedSim sim;
    QVERIFY(sim.ready());
    // One stored 556 bulletin, so the whole answer after the damaged one holds exactly one item.
    QVERIFY(
        sim.command(QStringLiteral(
                        R"(store p2pquake {"code":556,"id":"a","areas":[{"name":"石川県能登"}]})"))
            .startsWith(QLatin1String("ok")));
    QVERIFY(sim.command(command).endsWith(QLatin1String("next-request")));
    const QString url =
        sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/history?codes=556"));
    const HttpResult damaged = get(url);
    // A dropped connection gives a network error; the truncated and HTML answers arrive but do not
    // parse.
    QVERIFY(damaged.error != QNetworkReply::NoError || !is_json(damaged.body));
    // Only the next answer: the one after it is whole again.
    const HttpResult whole = get(url);
    // The next request gets a whole answer again.
    QCOMPARE(whole.status, 200);
    QCOMPARE(QJsonDocument::fromJson(whole.body).array().size(), 1);
}

void TestFeedSim::bad_commands_are_refused_without_effect_data() {
    QTest::addColumn<QString>("line");
    QTest::newRow("unknown verb") << "frobnicate now";
    QTest::newRow("unknown service") << R"(send nowhere {"code":556})";
    QTest::newRow("unknown path") << R"(send p2pquake:/v3/ws {"code":556})";
    QTest::newRow("frame to an HTTP endpoint") << R"(send p2pquake:/v2/history {"code":556})";
    QTest::newRow("frame not JSON") << R"(send p2pquake:/v2/ws {"code":556)";
    QTest::newRow("missing frame") << "send p2pquake:/v2/ws";
    // 1006 is reserved for reporting an abnormal closure and may not be sent in a close frame.
    QTest::newRow("reserved close code") << "close p2pquake:/v2/ws 1006 dropped";
    QTest::newRow("close code not a number") << "close p2pquake:/v2/ws soon";
    // 130 bytes is more than the 123 bytes a WebSocket close frame leaves for a reason.
    QTest::newRow("close reason too long")
        << QStringLiteral("close p2pquake:/v2/ws 1000 ") + QString(130, QLatin1Char('x'));
    QTest::newRow("refuse with 101") << "refuse p2pquake 101";
    QTest::newRow("refuse count zero") << "refuse p2pquake 429 0";
    // keep-alive has to come last, after the count.
    QTest::newRow("refuse, keep-alive not last") << "refuse p2pquake 429 keep-alive 2";
    QTest::newRow("oversized beyond the cap") << "oversized wolfx 999999999999";
    QTest::newRow("malformed kind unknown") << "malformed wolfx sideways";
    QTest::newRow("store without type") << R"(store wolfx {"ReportNum":1})";
    QTest::newRow("stop unknown replay") << "stop 42";
    QTest::newRow("play missing file") << "play /nonexistent/scenario.jsonl";
    QTest::newRow("play bad speed") << "play demo speed=0";
    QTest::newRow("wait-client zero") << "wait-client p2pquake 0";
}

void TestFeedSim::bad_commands_are_refused_without_effect() {
    QFETCH(QString, line);
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    QVERIFY(client);
    // status before and after must match, so a refused command changed no state.
    const QString status = sim.command(QStringLiteral("status"));
    const QString answer = sim.command(line);
    QVERIFY2(answer.startsWith(QLatin1String("error ")), qPrintable(answer));
    QVERIFY(sim.running());
    QCOMPARE(sim.command(QStringLiteral("status")), status);
    // Beyond the status, no frame reached the client, the client is still connected and the
    // history is still empty.
    QVERIFY(client->texts.isEmpty());
    QVERIFY(client->ws.state() == QAbstractSocket::ConnectedState);
    QCOMPARE(get(sim.http_url(QStringLiteral("p2pquake"), QStringLiteral("/v2/history"))).body,
             QByteArray("[]"));
}

void TestFeedSim::bad_scenario_lines_are_skipped() {
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    QVERIFY(client);
    // Eleven lines: a comment, two good frames and nine others, namely broken JSON, an array, a
    // negative delay, an unknown service, an unknown action, a close with code 1005, a line with
    // neither frame nor action, and an empty line.
    const QString file = sim.write_scenario(
        QStringLiteral("bad.jsonl"),
        {QStringLiteral("# a comment"),
         QStringLiteral(
             R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","frame":{"code":556,"n":1}})"),
         QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","frame":)"),
         QStringLiteral(R"(["not","an","object"])"),
         QStringLiteral(R"({"delay_ms":-5,"endpoint":"p2pquake:/v2/ws","frame":{}})"),
         QStringLiteral(R"({"delay_ms":0,"endpoint":"nowhere:/all","frame":{}})"),
         QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","action":"explode"})"),
         QStringLiteral(
             R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws","action":"close","code":1005})"),
         QStringLiteral(R"({"delay_ms":0,"endpoint":"p2pquake:/v2/ws"})"), QStringLiteral(""),
         QStringLiteral(
             R"({"delay_ms":10,"endpoint":"p2pquake:/v2/ws","frame":{"code":556,"n":2}})")});
    const qsizetype from = sim.mark();
    // 11 lines, 2 played and 7 skipped: the comment and the empty line count as neither.
    QCOMPARE(sim.command(QStringLiteral("play ") + file),
             QStringLiteral("ok play 1 lines=2 skipped=7"));
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done 1")));
    QVERIFY(wait_until([&] { return client->texts.size() == 2; }));
    QCOMPARE(object_of(client->texts.at(1)).value(QStringLiteral("n")).toInt(), 2);

    const QString empty =
        sim.write_scenario(QStringLiteral("empty.jsonl"), {QStringLiteral("not json")});
    // A file with no playable line is refused as a whole.
    QVERIFY(sim.command(QStringLiteral("play ") + empty).startsWith(QLatin1String("error play")));

    // A command line beyond the limit is refused as a whole and the next one works.
    sim.write_raw(QByteArray(9 * 1024 * 1024, 'x') + '\n');
    // A 9 MiB line is refused with the verb "-", which command() also accepts; the status answer
    // after it shows the input reader recovered.
    QVERIFY(sim.wait_prefix(from, QStringLiteral("error - line too long")));
    QVERIFY(sim.command(QStringLiteral("status")).startsWith(QLatin1String("ok status")));
}

namespace {

// The Zstandard frame inside a forecast text, and the content size it declares.
QByteArray forecast_frame(const QJsonValue& forecast, unsigned long long* declared) {
    // The forecast text is Base64 of a Zstandard frame. ZSTD_getFrameContentSize gives the size
    // the frame header declares, or ZSTD_CONTENTSIZE_UNKNOWN when none is stated, or
    // ZSTD_CONTENTSIZE_ERROR when the bytes are no frame header.
    const QByteArray frame = QByteArray::fromBase64(forecast.toString().toLatin1());
    *declared = ZSTD_getFrameContentSize(frame.constData(), static_cast<size_t>(frame.size()));
    return frame;
}

QByteArray unzstd(const QByteArray& frame) {
    // At most 1 MiB of output; more content than that, or a damaged or incomplete frame, makes
    // ZSTD_decompress fail and gives an empty result.
    QByteArray out(1 << 20, Qt::Uninitialized);
    const size_t n = ZSTD_decompress(out.data(), static_cast<size_t>(out.size()), frame.constData(),
                                     static_cast<size_t>(frame.size()));
    if (ZSTD_isError(n)) {
        return {};
    }
    out.resize(static_cast<qsizetype>(n));
    return out;
}

}  // namespace

void TestFeedSim::nowquake_report_gains_stations_and_is_fetched() {
    // Only nowquake is asked for, so ready() finds no p2pquake key and holds only if the ready
    // line carries more than one key=value pair.
    FeedSim sim({QStringLiteral("--services"), QStringLiteral("nowquake")});
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("nowquake"), QStringLiteral("/websocket"));
    QVERIFY(client);
    // Nothing sent yet: no latest id.
    QCOMPARE(QJsonDocument::fromJson(
                 get(sim.http_url(QStringLiteral("nowquake"), QStringLiteral("/lastid"))).body)
                 .object()
                 .value(QStringLiteral("eq_id"))
                 .toString(),
             QString());
    const qsizetype from = sim.mark();
    // A shipped scenario by name at speed=20; the wait for play-done allows 20 s instead of the
    // default 10 s.
    const QString answer = sim.command(QStringLiteral("play nowquake_report_stations speed=20"));
    QVERIFY2(answer.contains(QLatin1String("skipped=0")), qPrintable(answer));
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done"), 20000));
    QVERIFY(wait_until([&] { return client->texts.size() == 3; }));
    QList<int> stations;
    QString id;
    for (const QString& text : client->texts) {
        const QJsonObject o = object_of(text);
        QVERIFY2(!text.contains(QLatin1String("${")), qPrintable(text));
        QCOMPARE(o.value(QStringLiteral("type")).toString(), QStringLiteral("data"));
        // The first frame sets the id and every frame must repeat it.
        id = id.isEmpty() ? o.value(QStringLiteral("eq_id")).toString() : id;
        QCOMPARE(o.value(QStringLiteral("eq_id")).toString(), id);
        stations << static_cast<int>(o.value(QStringLiteral("stations")).toArray().size());
        // Contours as the service sends them: Base64 of Zstandard text of a JSON list.
        unsigned long long declared = 0;
        const QByteArray json =
            unzstd(forecast_frame(o.value(QStringLiteral("forecast")), &declared));
        QVERIFY(QJsonDocument::fromJson(json).isArray());
        // The declared content size must equal the length of the decompressed JSON.
        QCOMPARE(declared, static_cast<unsigned long long>(json.size()));
    }
    // Three updates of one event, with the station list growing each time.
    QCOMPARE(stations, (QList<int>{3, 8, 14}));
    QVERIFY(id.startsWith(QLatin1String("CC")));
    // The HTTP side answers the latest id and the event as last sent.
    QCOMPARE(QJsonDocument::fromJson(
                 get(sim.http_url(QStringLiteral("nowquake"), QStringLiteral("/lastid"))).body)
                 .object()
                 .value(QStringLiteral("eq_id"))
                 .toString(),
             id);
    const HttpResult event =
        get(sim.http_url(QStringLiteral("nowquake"), QStringLiteral("/event/") + id));
    QCOMPARE(event.status, 200);
    // Compared as objects, so member order in the HTTP body does not matter.
    QCOMPARE(object_of(QString::fromUtf8(event.body)), object_of(client->texts.last()));
    QCOMPARE(get(sim.http_url(QStringLiteral("nowquake"), QStringLiteral("/event/nope"))).status,
             404);
}

void TestFeedSim::nowquake_contour_encodings_data() {
    QTest::addColumn<QString>("mode");
    for (const char* mode :
         {"normal", "quoted", "nosize", "bomb", "notbase64", "notzstd", "truncated"}) {
        QTest::newRow(mode) << QString::fromLatin1(mode);
    }
}

void TestFeedSim::nowquake_contour_encodings() {
    QFETCH(QString, mode);
    FeedSim sim({QStringLiteral("--services"), QStringLiteral("nowquake")});
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("nowquake"), QStringLiteral("/websocket"));
    QVERIFY(client);
    // The mode applies to the forecast of the frame sent next.
    QVERIFY(
        sim.command(QStringLiteral("nowquake forecast ") + mode).startsWith(QLatin1String("ok")));
    const QByteArray contours = R"([{"type":"Feature","properties":{"intensity":5}}])";
    // The forecast is given as a plain JSON array; the simulator turns it into text according to
    // the mode.
    QVERIFY(sim.command(QStringLiteral(R"(send nowquake {"type":"data","eq_id":"E1",)"
                                       R"("hypocenter":"x","forecast":%1})")
                            .arg(QString::fromLatin1(contours)))
                .contains(QStringLiteral("clients=1")));
    QVERIFY(wait_until([&] { return client->texts.size() == 1; }));
    QString text = object_of(client->texts.at(0)).value(QStringLiteral("forecast")).toString();
    // In quoted mode the text carries literal quote characters around the Base64, which are
    // stripped before decoding.
    if (mode == QLatin1String("quoted")) {
        QVERIFY(text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')));
        text = text.mid(1, text.size() - 2);
    }
    // Strict decoding, so only notbase64 must fail here.
    const auto b64 =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QCOMPARE(bool(b64), mode != QLatin1String("notbase64"));
    if (!b64) {
        return;
    }
    const QByteArray frame = b64.decoded;
    const unsigned long long declared =
        ZSTD_getFrameContentSize(frame.constData(), static_cast<size_t>(frame.size()));
    // notzstd: Base64 of the plain JSON, so no frame header is found. bomb: a declared size over 8
    // MiB in under 64 KiB on the wire. nosize: no declared size. truncated: decompression fails.
    // normal and quoted: the contours come back exactly.
    if (mode == QLatin1String("notzstd")) {
        QCOMPARE(declared, ZSTD_CONTENTSIZE_ERROR);
        QCOMPARE(QJsonDocument::fromJson(frame), QJsonDocument::fromJson(contours));
    } else if (mode == QLatin1String("bomb")) {
        QVERIFY(declared > 8ULL * 1024 * 1024);
        QVERIFY(frame.size() < 64 * 1024);  // small on the wire
    } else if (mode == QLatin1String("nosize")) {
        QCOMPARE(declared, ZSTD_CONTENTSIZE_UNKNOWN);
    } else if (mode == QLatin1String("truncated")) {
        QVERIFY(unzstd(frame).isEmpty());
    } else {
        QCOMPARE(QJsonDocument::fromJson(unzstd(frame)), QJsonDocument::fromJson(contours));
    }
}

void TestFeedSim::shipped_scenarios_play_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("p2pquake_frames");
    QTest::addColumn<int>("wolfx_frames");
    // Expected frame counts per endpoint; "demo" is a shipped name without an extension and feeds
    // both services.
    QTest::newRow("p2pquake early warning") << "p2pquake_eew_sequence.jsonl" << 8 << 0;
    QTest::newRow("wolfx JMA upgrade") << "wolfx_jma_upgrade.jsonl" << 0 << 5;
    QTest::newRow("wolfx CENC list") << "wolfx_cenc_list_update.jsonl" << 0 << 2;
    QTest::newRow("demo") << "demo" << 3 << 5;
}

void TestFeedSim::shipped_scenarios_play() {
    QFETCH(QString, file);
    QFETCH(int, p2pquake_frames);
    QFETCH(int, wolfx_frames);
    FeedSim sim;
    QVERIFY(sim.ready());
    auto p2p = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    auto wolfx = connect_client(sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"));
    QVERIFY(p2p && wolfx);
    const qsizetype from = sim.mark();
    // Shipped names are found without a path.
    const QString answer = sim.command(QStringLiteral("play %1 speed=20").arg(file));
    QVERIFY2(answer.contains(QLatin1String("skipped=0")), qPrintable(answer));
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done 1"), 20000));
    // Exact counts on both clients, so a frame sent to the wrong service fails the check.
    QVERIFY(wait_until([&] {
        return p2p->texts.size() == p2pquake_frames && wolfx->texts.size() == wolfx_frames;
    }));
    for (const QString& text : p2p->texts + wolfx->texts) {
        QVERIFY2(QJsonDocument::fromJson(text.toUtf8()).isObject(), qPrintable(text));
        // No placeholder may be left unreplaced in any frame.
        QVERIFY2(!text.contains(QLatin1String("${")), qPrintable(text));
    }
    for (const QString& text : p2p->texts) {
        QVERIFY(QList<int>({551, 552, 556})
                    .contains(object_of(text).value(QStringLiteral("code")).toInt()));
    }
    if (!wolfx->texts.isEmpty()) {
        // What went out is what the next query is answered with.
        const QJsonObject last = object_of(wolfx->texts.last());
        const QString type = last.value(QStringLiteral("type")).toString();
        // The query is chosen from the type of the last frame: cenc_eqlist and cenc_eew have their
        // own queries, and every other type asks for jma_eew.
        const QString query = type == QLatin1String("cenc_eqlist")
                                  ? QStringLiteral("query_cenceqlist")
                              : type == QLatin1String("cenc_eew") ? QStringLiteral("query_cenceew")
                                                                  : QStringLiteral("query_jmaeew");
        wolfx->ws.sendTextMessage(query);
        QVERIFY(wait_until([&] { return wolfx->texts.size() == wolfx_frames + 1; }));
        // The answer to the query is the last frame sent, member for member.
        QCOMPARE(object_of(wolfx->texts.last()), last);
    }
}

void TestFeedSim::p2pquake_sequence_tells_one_story() {
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("p2pquake"), QStringLiteral("/v2/ws"));
    QVERIFY(client);
    const qsizetype from = sim.mark();
    // Here the scenario is given as a full path through shipped(); the other tests give only the
    // name.
    QVERIFY(sim.command(QStringLiteral("play ") +
                        shipped(QStringLiteral("p2pquake_eew_sequence.jsonl")) +
                        QStringLiteral(" speed=20"))
                .startsWith(QLatin1String("ok play")));
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done 1"), 20000));
    QVERIFY(wait_until([&] { return client->texts.size() == 8; }));
    QList<QJsonObject> f;
    for (const QString& t : client->texts) {
        f << object_of(t);
    }
    QList<int> codes;
    for (const QJsonObject& o : f) {
        codes << o.value(QStringLiteral("code")).toInt();
    }
    // Four early warnings, a report, another bulletin, and two more warnings.
    QCOMPARE(codes, (QList<int>{556, 556, 556, 556, 551, 552, 556, 556}));

    // Four serials of one event, growing, with JST times.
    const QString event = f.at(0)
                              .value(QStringLiteral("issue"))
                              .toObject()
                              .value(QStringLiteral("eventId"))
                              .toString();
    // The event id is exactly 14 digits.
    QVERIFY(event.contains(QRegularExpression(QStringLiteral("^\\d{14}$"))));
    double magnitude = 0;
    for (int i = 0; i < 4; ++i) {
        const QJsonObject issue = f.at(i).value(QStringLiteral("issue")).toObject();
        QCOMPARE(issue.value(QStringLiteral("eventId")).toString(), event);
        // serial is a string counting "1" to "4", and the magnitude must rise strictly with each
        // one.
        QCOMPARE(issue.value(QStringLiteral("serial")).toString(), QString::number(i + 1));
        QVERIFY(kJstTime.match(issue.value(QStringLiteral("time")).toString()).hasMatch());
        const QJsonObject quake = f.at(i).value(QStringLiteral("earthquake")).toObject();
        QVERIFY(kJstTime.match(quake.value(QStringLiteral("originTime")).toString()).hasMatch());
        const double m = quake.value(QStringLiteral("hypocenter"))
                             .toObject()
                             .value(QStringLiteral("magnitude"))
                             .toDouble();
        QVERIFY(m > magnitude);
        magnitude = m;
        QVERIFY(!f.at(i).value(QStringLiteral("areas")).toArray().isEmpty());
        QVERIFY(!f.at(i).value(QStringLiteral("cancelled")).toBool());
    }
    // The report names the same origin time and magnitude as the last serial.
    const QJsonObject report = f.at(4).value(QStringLiteral("earthquake")).toObject();
    // The report (code 551) repeats the origin time and the magnitude of the last serial.
    QCOMPARE(report.value(QStringLiteral("time")).toString(),
             f.at(3)
                 .value(QStringLiteral("earthquake"))
                 .toObject()
                 .value(QStringLiteral("originTime"))
                 .toString());
    QCOMPARE(report.value(QStringLiteral("hypocenter"))
                 .toObject()
                 .value(QStringLiteral("magnitude"))
                 .toDouble(),
             magnitude);
    QVERIFY(report.value(QStringLiteral("maxScale")).toInt() >= 10);
    // The 552 bulletin must list areas.
    QVERIFY(!f.at(5).value(QStringLiteral("areas")).toArray().isEmpty());
    // The second warning is withdrawn under its own event id.
    const QString second = f.at(6)
                               .value(QStringLiteral("issue"))
                               .toObject()
                               .value(QStringLiteral("eventId"))
                               .toString();
    // The last two warnings share an event id different from the first story's, and the last one
    // is cancelled.
    QVERIFY(second != event);
    QVERIFY(f.at(7).value(QStringLiteral("cancelled")).toBool());
    QCOMPARE(f.at(7)
                 .value(QStringLiteral("issue"))
                 .toObject()
                 .value(QStringLiteral("eventId"))
                 .toString(),
             second);
    // Everything sent is history now, newest first.
    const HttpResult history =
        get(sim.http_url(QStringLiteral("p2pquake"),
                         QStringLiteral("/v2/history?codes=551&codes=552&codes=556&limit=10")));
    // All eight frames are in the history, and the first item equals the last frame sent.
    const QJsonArray items = QJsonDocument::fromJson(history.body).array();
    QCOMPARE(items.size(), 8);
    QCOMPARE(items.first().toObject(), f.at(7));
}

void TestFeedSim::jma_warning_is_upgraded_from_forecast() {
    FeedSim sim;
    QVERIFY(sim.ready());
    auto client = connect_client(sim, QStringLiteral("wolfx"), QStringLiteral("/all_eew"));
    QVERIFY(client);
    const qsizetype from = sim.mark();
    QVERIFY(sim.command(QStringLiteral("play wolfx_jma_upgrade speed=20"))
                .startsWith(QLatin1String("ok play")));
    QVERIFY(sim.wait_prefix(from, QStringLiteral("event play-done 1"), 20000));
    QVERIFY(wait_until([&] { return client->texts.size() == 5; }));
    QString event;
    for (int i = 0; i < 5; ++i) {
        const QJsonObject o = object_of(client->texts.at(i));
        // Serials 1 and 2 are forecasts, 3 to 5 are warnings, and only serial 5 is final.
        const bool warning = i >= 2;
        QCOMPARE(o.value(QStringLiteral("type")).toString(), QStringLiteral("jma_eew"));
        QCOMPARE(o.value(QStringLiteral("Serial")).toInt(), i + 1);
        QCOMPARE(o.value(QStringLiteral("isWarn")).toBool(), warning);
        QVERIFY(o.value(QStringLiteral("Title"))
                    .toString()
                    .contains(warning ? QStringLiteral("警報") : QStringLiteral("予報")));
        QCOMPARE(o.value(QStringLiteral("isFinal")).toBool(), i == 4);
        QVERIFY(!o.value(QStringLiteral("isTraining")).toBool());
        QVERIFY(!o.value(QStringLiteral("isAssumption")).toBool());
        // Magunitude is the member name as the frames carry it.
        QVERIFY(o.value(QStringLiteral("Magunitude")).toDouble() > 0);
        QVERIFY(kJstTime.match(o.value(QStringLiteral("OriginTime")).toString()).hasMatch());
        // OriginalText must start with "36 " for a forecast and "37 " for a warning.
        QVERIFY(o.value(QStringLiteral("OriginalText"))
                    .toString()
                    .startsWith(warning ? QStringLiteral("37 ") : QStringLiteral("36 ")));
        for (const QJsonValue& area : o.value(QStringLiteral("WarnArea")).toArray()) {
            QCOMPARE(area.toObject().value(QStringLiteral("Type")).toString(),
                     warning ? QStringLiteral("警報") : QStringLiteral("予報"));
        }
        if (i == 0) {
            event = o.value(QStringLiteral("EventID")).toString();
        }
        // Every serial repeats the EventID of the first.
        QCOMPARE(o.value(QStringLiteral("EventID")).toString(), event);
    }
}

// Runs the tests under QCoreApplication without a GUI; the moc include is needed because the
// Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestFeedSim)
#include "test_feedsim.moc"
