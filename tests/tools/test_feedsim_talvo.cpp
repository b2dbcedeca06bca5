// The simulator's Talvo services as a process: the credential exchanges of talvo_auth with
// their refusals, faults and counters, the handshake of talvo:/all behind a current access
// token, and what the stream sends (snapshot, history lists, increments, batches), read by
// the program's own TalvoProjectAdapter.
#include "adapters/talvo_project_adapter.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/credential_prefixes.h"
#include "config/current_config.h"
#include "config/source_catalog.h"
#include "pipeline/place_names.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebSocket>
#include <QtTest>

#include <memory>
#include <mutex>
#include <optional>

using namespace lumaris;
using lumaris::test::FeedSim;
using lumaris::test::wait_until;

namespace {

// Holds what one HTTP exchange returned: the status code, the raw body and the Retry-After header.
// json() yields an empty object when the body is not a JSON object, so value(u"token") on a
// refused or garbled answer gives an empty string rather than failing.
struct Answer {
    int status = 0;
    QByteArray body;
    QByteArray retry_after;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One POST with the credential as bearer and no body, as the program sends it.
Answer post(const QString& url, const QString& bearer) {
    // A fresh manager per call, so no connection or cookie state carries from one exchange to the
    // next.
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(url)};
    // A null bearer (the "none" credential, whose QString is never assigned) sends no
    // Authorization header at all, which is different from sending "Bearer " with an empty value.
    if (!bearer.isNull()) {
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    }
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = nam.post(request, QByteArray());
    // Blocks on the event loop until the reply finishes; a refused exchange still finishes, with
    // its HTTP status.
    wait_until([reply] { return reply->isFinished(); });
    Answer a;
    // toInt() gives 0 when no HTTP status arrived, so a transport failure shows up as status 0 in
    // the comparisons.
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = reply->readAll();
    a.retry_after = reply->rawHeader("Retry-After");
    reply->deleteLater();
    return a;
}

// A blocking-style WebSocket client for the tests: the signal handlers only set flags and collect
// text frames in arrival order, and open() and wait_texts() spin wait_until on those flags.
struct Client {
    QWebSocket ws;
    QStringList texts;
    bool connected = false;
    bool disconnected = false;
    bool failed = false;

    Client() {
        // Raises the incoming message cap to 64 × 1024 × 1024 = 67108864 bytes.
        ws.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
        QObject::connect(&ws, &QWebSocket::connected, &ws, [this] { connected = true; });
        QObject::connect(&ws, &QWebSocket::disconnected, &ws, [this] { disconnected = true; });
        QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws,
                         [this](const QString& t) { texts << t; });
        QObject::connect(&ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &ws,
                         [this](QAbstractSocket::SocketError) { failed = true; });
    }
    bool open(const QString& url) {
        ws.open(QUrl(url));
        // A failed or dropped handshake also ends the wait, and the result is true only if the
        // socket really connected; this is how a refused key turns into false.
        return wait_until([this] { return connected || failed || disconnected; }) && connected;
    }
    // Counts every text frame received since the socket opened, so n is cumulative: after the
    // snapshot and one alllist burst, the count is 1 + 53.
    bool wait_texts(qsizetype n) {
        return wait_until([this, n] { return texts.size() >= n; });
    }
    // Batches arrive as JSON arrays and everything else as objects, so both shapes are kept. An
    // index past the end gives an empty string, which parses to an empty object.
    QJsonValue frame(qsizetype i) const {
        const QJsonDocument doc = QJsonDocument::fromJson(texts.value(i).toUtf8());
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }
};

// The configuration the adapter reads: Talvo the provider, every sub-source on.
class Config {
public:
    // The parse flag is switched on for every sub-source in the spec table, so the adapter turns
    // down no frame for being disabled.
    Config() {
        auto c = std::make_shared<ConfigData>();
        c->apply_default_source_table();
        c->data_provider = DATA_PROVIDER_TALVO;
        c->enabled_sources.set(TALVO_MASTER_KEY, true);
        for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
            c->message_config.set_parse_flag(
                talvo_parse_flag_for_short(QString::fromUtf16(row.short_name)), true);
        }
        config_ = std::move(c);
        // The installed source copies the shared pointer under the mutex on each call, so readers
        // always get a whole ConfigData.
        set_current_config_source([this] {
            std::lock_guard lock(mutex_);
            return std::shared_ptr<const ConfigData>(config_);
        });
    }
    // Resets the global source to an empty function, so nothing still calls the lambda that
    // captured this object.
    ~Config() { set_current_config_source({}); }

private:
    std::mutex mutex_;
    std::shared_ptr<ConfigData> config_;
};

}  // namespace

// Starts one feedsim process with the talvo and talvo_auth services for the whole run. The auth
// exchanges are tested by direct POSTs, and the /all stream through a WebSocket client whose
// frames are fed to TalvoProjectAdapter and to the lumaris-inspect tool. Fault switches set by a
// test are turned back off within that test, because the simulator is shared by every row.
class TestFeedsimTalvo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Stops the simulator process before the test object and its Config are destroyed.
    void cleanupTestCase() { sim_.reset(); }

    void exchanges_data();
    void exchanges();
    void handshake_needs_a_current_access_token_data();
    void handshake_needs_a_current_access_token();
    void every_sub_source_of_the_snapshot_makes_a_record_data();
    void every_sub_source_of_the_snapshot_makes_a_record();
    void alllist_increments_batches_and_the_next_snapshot();
    void connection_closed_when_its_token_expires();
    void inspect_tool_reads_the_simulators_frames();

private:
    // Builds the talvo_auth address of one exchange, for example "refresh" becomes the
    // /api/refresh path on that service.
    QString url(const QString& exchange) const {
        return sim_->http_url(QStringLiteral("talvo_auth"), QStringLiteral("/api/") + exchange);
    }
    QString command(const QString& line) { return sim_->command(line); }
    QString new_login_key() {
        const QString answer = command(QStringLiteral("talvo_auth issue-key"));
        // The new key is the fourth space-separated word of the command's answer.
        return answer.section(QLatin1Char(' '), 3, 3);
    }
    // An access token obtained the way the program does: login key, refresh, access.
    QString access_token() {
        // Each call spends a fresh login key, so tests never share a refresh or access token.
        const QString refresh =
            post(url(QStringLiteral("refresh")), new_login_key()).json().value(u"token").toString();
        return post(url(QStringLiteral("access")), refresh).json().value(u"token").toString();
    }
    // The key always percent-encoded, as the program sends it.
    QString all_url(const QString& key) const {
        const QString base = sim_->ws_url(QStringLiteral("talvo"), QStringLiteral("/all"));
        // A null key gives the bare address with no query. Percent-encoding keeps characters such
        // as '&' and '=' inside the one key parameter.
        return key.isNull() ? base
                            : base + QStringLiteral("?key=") +
                                  QString::fromLatin1(QUrl::toPercentEncoding(key));
    }

    // Declared before sim_, so the simulator is destroyed first when the members are torn down.
    std::unique_ptr<Config> config_;
    std::unique_ptr<FeedSim> sim_;
    // The first frame of one admitted connection, taken once in initTestCase and read by every row
    // of the snapshot test.
    QJsonObject snapshot_;
};

void TestFeedsimTalvo::initTestCase() {
    // Only warnings and above reach the console, which keeps the output of the many rows short.
    get_logger().set_console_level(LogLevel::Warning);
    set_place_name_data_dir(test::test_data_path(QStringLiteral("no_place_names_here")));
    config_ = std::make_unique<Config>();
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--services"), QStringLiteral("talvo,talvo_auth")});
    // All later tests depend on the simulator having started and written its endpoints file.
    QVERIFY(sim_->ready());
    // The endpoints file names the login service with its key page.
    QFile f(sim_->endpoints_file());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject entry = QJsonDocument::fromJson(f.readAll())
                                  .object()
                                  .value(u"services")
                                  .toObject()
                                  .value(u"talvo_auth")
                                  .toObject();
    QCOMPARE(entry.value(u"host").toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(entry.value(u"login_page").toString().endsWith(QStringLiteral("/login")));

    // Opening /all here also checks the whole credential chain once before any data-driven row
    // runs.
    Client c;
    QVERIFY(c.open(all_url(access_token())));
    QVERIFY(c.wait_texts(1));
    snapshot_ = c.frame(0).toObject();
    // The first frame of a connection is the snapshot, tagged with type "all".
    QCOMPARE(snapshot_.value(u"type").toString(), QStringLiteral("all"));
}

// Each row: commands run first, then one exchange with a credential of the named kind; the
// status, members of the answer, and the counters afterwards (relative to before).
void TestFeedsimTalvo::exchanges_data() {
    // The counter named in the last column must grow by exactly one. For the "no token" and "not
    // JSON" rows it is the exchange's own request counter, since neither grant nor refusal is
    // counted there.
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("exchange");
    QTest::addColumn<QString>("credential");  // key, spent-key, fixed-key, refresh, access, none
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("members");  // expected members of the JSON answer
    QTest::addColumn<QString>("token_prefix");
    QTest::addColumn<QString>("counted");  // the counter that grows by one

    const QStringList none;
    QTest::newRow("login key for a refresh token")
        << none << "refresh"
        << "key" << 200 << QByteArray(R"({"ok":true,"expires_after_sec":15552000})")
        << TALVO_REFRESH_TOKEN_PREFIX << "refresh_granted";
    // A fixed key that the simulator accepts, used as it stands.
    QTest::newRow("the fixed test key") << none << "refresh"
                                        << "fixed-key" << 200 << QByteArray(R"({"ok":true})")
                                        << TALVO_REFRESH_TOKEN_PREFIX << "refresh_granted";
    QTest::newRow("a spent login key")
        << none << "refresh"
        << "spent-key" << 401
        << QByteArray(R"({"ok":false,"error":"invalid_login_key","code":4101})") << QString()
        << "refresh_refused";
    QTest::newRow("a refresh token where the key belongs")
        << none << "refresh"
        << "refresh" << 401 << QByteArray(R"({"code":4101})") << QString() << "refresh_refused";
    QTest::newRow("no credential")
        << none << "refresh"
        << "none" << 401 << QByteArray(R"({"code":4101})") << QString() << "refresh_refused";
    QTest::newRow("refresh token for an access token")
        << none << "access"
        << "refresh" << 200 << QByteArray(R"({"ok":true,"expires_after_sec":3600})")
        << TALVO_ACCESS_TOKEN_PREFIX << "access_granted";
    QTest::newRow("access lifetime set")
        << QStringList{QStringLiteral("talvo_auth access-ttl 90")} << "access"
        << "refresh" << 200 << QByteArray(R"({"expires_after_sec":90})")
        << TALVO_ACCESS_TOKEN_PREFIX << "access_granted";
    // 259200 minutes times 60 is the 15552000 seconds expected in the first row, so with the
    // lifetime set to minutes the answer reports the same length in a different unit.
    QTest::newRow("lifetime in minutes")
        << QStringList{QStringLiteral("talvo_auth lifetime refresh min")} << "refresh"
        << "key" << 200 << QByteArray(R"({"expires_after_min":259200})")
        << TALVO_REFRESH_TOKEN_PREFIX << "refresh_granted";
    QTest::newRow("a login key where the refresh token belongs")
        << none << "access"
        << "key" << 401 << QByteArray(R"({"ok":false,"error":"invalid refresh token","code":4201})")
        << QString() << "access_refused";
    QTest::newRow("an access token where the refresh token belongs")
        << none << "access"
        << "access" << 401 << QByteArray(R"({"code":4201})") << QString() << "access_refused";
    QTest::newRow("revoked refresh token")
        << QStringList{QStringLiteral("talvo_auth revoke refresh")} << "access"
        << "refresh" << 401 << QByteArray(R"({"code":4201})") << QString() << "access_refused";
    QTest::newRow("refused on purpose")
        << QStringList{QStringLiteral("talvo_auth answer access refuse-4202")} << "access"
        << "refresh" << 401 << QByteArray(R"({"code":4202})") << QString() << "access_refused";
    // "429 7" makes the access exchange answer with status 429 and a Retry-After of 7, which the
    // test checks.
    QTest::newRow("rate limited") << QStringList{QStringLiteral("talvo_auth answer access 429 7")}
                                  << "access"
                                  << "refresh" << 429 << QByteArray(R"({"ok":false})") << QString()
                                  << "access_refused";
    QTest::newRow("no token in the answer")
        << QStringList{QStringLiteral("talvo_auth answer refresh no-token")} << "refresh"
        << "key" << 200 << QByteArray(R"({"ok":true})") << QString() << "refresh";
    QTest::newRow("not JSON") << QStringList{QStringLiteral("talvo_auth answer access notjson")}
                              << "access"
                              << "refresh" << 200 << QByteArray() << QString() << "access";
}

void TestFeedsimTalvo::exchanges() {
    QFETCH(QStringList, setup);
    QFETCH(QString, exchange);
    QFETCH(QString, credential);
    QFETCH(int, status);
    QFETCH(QByteArray, members);
    QFETCH(QString, token_prefix);
    QFETCH(QString, counted);

    // Credentials of every kind, made before the row's faults are switched on.
    QString value;
    if (credential == QLatin1String("key")) {
        value = new_login_key();
    } else if (credential == QLatin1String("fixed-key")) {
        value = QStringLiteral("lk_sim-feedsim-login-key");
    } else if (credential == QLatin1String("spent-key")) {
        value = new_login_key();
        // Spends the key once with a success, so the exchange under test presents an already-used
        // key.
        QCOMPARE(post(url(QStringLiteral("refresh")), value).status, 200);
    } else if (credential == QLatin1String("refresh")) {
        value =
            post(url(QStringLiteral("refresh")), new_login_key()).json().value(u"token").toString();
        QVERIFY(value.startsWith(TALVO_REFRESH_TOKEN_PREFIX));
    } else if (credential == QLatin1String("access")) {
        value = access_token();
        QVERIFY(value.startsWith(TALVO_ACCESS_TOKEN_PREFIX));
    }
    for (const QString& line : setup) {
        QVERIFY2(command(line).startsWith(QStringLiteral("ok ")), qPrintable(line));
    }
    // Reads "name=value" pairs from the counters line and returns -1 when the name is absent. Both
    // counters are read before the exchange, so the test compares the change, not an absolute
    // count.
    auto counter = [this](const QString& name) {
        const QString line = command(QStringLiteral("talvo_auth counters"));
        for (const QString& part : line.split(QLatin1Char(' '))) {
            if (part.startsWith(name + QLatin1Char('='))) {
                return part.mid(name.size() + 1).toInt();
            }
        }
        return -1;
    };
    const int before = counter(counted);
    // Every exchange bumps its own request counter, whether it is granted, refused or faulted.
    const int requests_before = counter(exchange);

    const Answer a = post(url(exchange), value);

    // Back to the normal service for the next row.
    QVERIFY(command(QStringLiteral("talvo_auth answer %1 normal").arg(exchange)).startsWith(u"ok"));
    QVERIFY(command(QStringLiteral("talvo_auth lifetime %1 sec").arg(exchange)).startsWith(u"ok"));
    QVERIFY(command(QStringLiteral("talvo_auth access-ttl 3600")).startsWith(u"ok"));

    QCOMPARE(a.status, status);
    QCOMPARE(counter(exchange), requests_before + 1);
    // The status line carries the request counts too.
    QVERIFY(command(QStringLiteral("status"))
                .contains(QStringLiteral("talvo_auth_requests=refresh:%1,access:%2")
                              .arg(counter(QStringLiteral("refresh")))
                              .arg(counter(QStringLiteral("access")))));
    QCOMPARE(counter(counted), before + 1);
    if (status == 429) {
        QCOMPARE(a.retry_after, QByteArray("7"));
    }
    // An empty members column means "not JSON": the body must not parse at all.
    if (members.isEmpty()) {
        QVERIFY(QJsonDocument::fromJson(a.body).isNull());
        return;
    }
    const QJsonObject answer = a.json();
    const QJsonObject expected = QJsonDocument::fromJson(members).object();
    // Only the expected members are checked, so an answer may carry more fields than the row
    // lists, such as the token itself.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        QCOMPARE(answer.value(it.key()), it.value());
    }
    if (token_prefix.isEmpty()) {
        // A refused answer carries no token, so toString() gives "" and the check passes. It fails
        // only if an access token leaked into a refusal.
        QVERIFY(!answer.value(u"token").toString().startsWith(TALVO_ACCESS_TOKEN_PREFIX));
    } else {
        QVERIFY(answer.value(u"token").toString().startsWith(token_prefix));
        // Every credential handed out is reported, so that tests can search logs for it.
        const QString token = answer.value(u"token").toString();
        // Searches the simulator's output from its first line for the issue event that ends with
        // this exact token.
        QVERIFY(sim_->wait_line(0, [&token](const QString& l) {
            return l.startsWith(QLatin1String("event issued talvo_auth ")) && l.endsWith(token);
        }));
    }
}

void TestFeedsimTalvo::handshake_needs_a_current_access_token_data() {
    // "none" leaves the key null, so the URL carries no key parameter at all.
    QTest::addColumn<QString>("key");  // "none", "junk", "refresh", "expired", "current"
    QTest::addColumn<bool>("admitted");
    QTest::newRow("no key") << "none" << false;
    QTest::newRow("unknown key") << "junk" << false;
    QTest::newRow("a refresh token") << "refresh" << false;
    QTest::newRow("an expired access token") << "expired" << false;
    QTest::newRow("a current access token") << "current" << true;
}

void TestFeedsimTalvo::handshake_needs_a_current_access_token() {
    QFETCH(QString, key);
    QFETCH(bool, admitted);
    QString value;
    if (key == QLatin1String("junk")) {
        // A string that was never issued. Its " &key=x" tail would add a second query parameter if
        // it were not percent-encoded.
        value = QStringLiteral("at_not-issued &key=x");
    } else if (key == QLatin1String("refresh")) {
        value =
            post(url(QStringLiteral("refresh")), new_login_key()).json().value(u"token").toString();
    } else if (key == QLatin1String("expired") || key == QLatin1String("current")) {
        value = access_token();
        QVERIFY(value.startsWith(TALVO_ACCESS_TOKEN_PREFIX));
    }
    if (key == QLatin1String("expired")) {
        // Expires the token after it was issued, so the key is well formed and known but no longer
        // current.
        QVERIFY(command(QStringLiteral("talvo_auth expire access")).startsWith(u"ok"));
    }
    // The mark makes wait_prefix look only at output printed after this point, so an event from an
    // earlier row cannot satisfy it.
    const qsizetype from = sim_->mark();
    Client c;
    QCOMPARE(c.open(all_url(value)), admitted);
    if (admitted) {
        QVERIFY(sim_->wait_prefix(from, QStringLiteral("event connected talvo:/all")));
        QVERIFY(c.wait_texts(1));
        QCOMPARE(c.frame(0).toObject().value(u"type").toString(), QStringLiteral("all"));
    } else {
        QVERIFY(sim_->wait_prefix(from, QStringLiteral("event refused talvo:/all 401")));
        // The connection is refused with 401 during the handshake, so not even a snapshot frame
        // arrives.
        QVERIFY(c.texts.isEmpty());
    }
}

void TestFeedsimTalvo::every_sub_source_of_the_snapshot_makes_a_record_data() {
    QTest::addColumn<QString>("short_name");
    QTest::addColumn<QString>("internal");
    // One row per sub-source in the spec table, named by its short name.
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        QTest::newRow(qPrintable(QString::fromUtf16(row.short_name)))
            << QString::fromUtf16(row.short_name) << QString::fromUtf16(row.internal_type);
    }
}

void TestFeedsimTalvo::every_sub_source_of_the_snapshot_makes_a_record() {
    QFETCH(QString, short_name);
    QFETCH(QString, internal);
    // The snapshot holds the 53 sub-sources and nothing else.
    QCOMPARE(snapshot_.size(), 54);
    const QString member = QStringLiteral("source:") + short_name;
    QVERIFY2(snapshot_.value(member).isObject(), qPrintable(member));
    // Wraps the one sub-source in a minimal snapshot, so exactly one record is expected and a
    // fault can be traced to this row.
    const QJsonObject one{{QStringLiteral("type"), QStringLiteral("all")},
                          {member, snapshot_.value(member)}};
    TalvoProjectAdapter adapter;
    const QList<EventRecord> records = adapter.parse_all_sources(one);
    QCOMPARE(records.size(), 1);
    const EventRecord& r = records.first();
    QCOMPARE(r.source_type(), internal);
    QVERIFY(r.flag(QStringLiteral("talvo")));
    // Each time form the service uses is read: no record without a display time.
    QVERIFY2(!r.shock_time().isEmpty(), qPrintable(short_name));
    QVERIFY(!r.value(QStringLiteral("place_name")).toString().isEmpty());
}

void TestFeedsimTalvo::alllist_increments_batches_and_the_next_snapshot() {
    Client c;
    QVERIFY(c.open(all_url(access_token())));
    QVERIFY(c.wait_texts(1));
    // Marked before sending, so the received event found is the one for this request.
    const qsizetype from = sim_->mark();
    c.ws.sendTextMessage(QStringLiteral("alllist"));
    QVERIFY(sim_->wait_prefix(from, QStringLiteral("event received talvo:/all alllist")));
    // Frame 0 is the snapshot and frames 1 to 53 are the history lists, one per sub-source.
    QVERIFY(c.wait_texts(1 + 53));
    QSet<QString> listed;
    for (qsizetype i = 1; i <= 53; ++i) {
        const QJsonObject list = c.frame(i).toObject();
        QVERIFY(list.value(u"type").toString().endsWith(QStringLiteral("list_response")));
        QVERIFY(list.value(u"Data").isArray());
        TalvoProjectAdapter adapter;
        const QList<EventRecord> records = adapter.parse_all_sources(list);
        QVERIFY2(!records.isEmpty(), qPrintable(list.value(u"type").toString()));
        // The first record of each list stands for its sub-source. All 53 must be distinct, so no
        // sub-source is listed twice or left out.
        listed.insert(records.first().source_type());
    }
    QCOMPARE(listed.size(), 53);

    // An increment reaches the client as sent and heads the sub-source's list and snapshot.
    const QByteArray increment =
        R"({"type":"cenc","source":"cenc","Data":{"id":"inc-1","placeName":"四川宜宾市珙县",)"
        R"("originTime":"${epoch_ms}","magnitude":3.9,"latitude":28.4,"longitude":104.7,"depth":10}})";
    QVERIFY(command(QStringLiteral("send talvo:/all ") + QString::fromUtf8(increment))
                .startsWith(u"ok"));
    // The increment becomes frame 54, right after the snapshot and the 53 lists.
    QVERIFY(c.wait_texts(55));
    TalvoProjectAdapter adapter;
    // parse() reads one frame into at most one record, as opposed to parse_all_sources(), which a
    // batch needs.
    const std::optional<EventRecord> record = adapter.parse(c.frame(54));
    QVERIFY(record.has_value());
    QCOMPARE(record->value(QStringLiteral("event_id")).toString(), QStringLiteral("inc-1"));

    // A batch: an array of frames, as sent.
    const QByteArray batch =
        R"([{"type":"gfz","source":"gfz","Data":{"id":"b1","placeName":"Southern Iran",)"
        R"("originTime":"${epoch_ms}"}},{"type":"emsc","source":"emsc","Data":{"id":"b2",)"
        R"("placeName":"CRETE, GREECE","originTime":"${epoch_ms}"}}])";
    QVERIFY(
        command(QStringLiteral("send talvo:/all ") + QString::fromUtf8(batch)).startsWith(u"ok"));
    // The whole batch arrives as a single frame, 55, holding a JSON array of two frames.
    QVERIFY(c.wait_texts(56));
    QCOMPARE(adapter.parse_all_sources(c.frame(55)).size(), 2);

    c.ws.sendTextMessage(QStringLiteral("alllist"));
    // The second alllist burst takes frames 56 to 108.
    QVERIFY(c.wait_texts(56 + 53));
    bool found = false;
    for (qsizetype i = 56; i < c.texts.size(); ++i) {
        const QJsonObject list = c.frame(i).toObject();
        if (list.value(u"type") == QJsonValue(QStringLiteral("cenclist_response"))) {
            found = true;
            const QJsonArray data = list.value(u"Data").toArray();
            // The cenc list now holds two entries, and the increment is at the front.
            QCOMPARE(data.size(), 2);
            QCOMPARE(data.first().toObject().value(u"id").toString(), QStringLiteral("inc-1"));
        }
    }
    QVERIFY(found);

    // A reconnection's snapshot holds the latest bulletin of each sub-source.
    Client again;
    // A new connection with a new token, so its snapshot reflects everything sent above.
    QVERIFY(again.open(all_url(access_token())));
    QVERIFY(again.wait_texts(1));
    const QJsonObject snapshot = again.frame(0).toObject();
    QCOMPARE(snapshot.value(u"source:cenc").toObject().value(u"Data").toObject().value(u"id"),
             QJsonValue(QStringLiteral("inc-1")));
    // The emsc member holds b2 from the batch, so frames inside a batch also update the snapshot.
    QCOMPARE(snapshot.value(u"source:emsc").toObject().value(u"Data").toObject().value(u"id"),
             QJsonValue(QStringLiteral("b2")));
}

void TestFeedsimTalvo::connection_closed_when_its_token_expires() {
    Client c;
    QVERIFY(c.open(all_url(access_token())));
    QVERIFY(c.wait_texts(1));
    // Without the fault an expired token leaves the connection open.
    QVERIFY(command(QStringLiteral("talvo_auth expire access")).startsWith(u"ok"));
    // The heartbeat is a frame that can only arrive over an open connection, which proves the
    // expired token did not close it.
    QVERIFY(command(QStringLiteral("send talvo:/all {\"type\":\"heartbeat\"}")).startsWith(u"ok"));
    QVERIFY(c.wait_texts(2));
    QVERIFY(!c.disconnected);

    QVERIFY(command(QStringLiteral("talvo close-expired on")).startsWith(u"ok"));
    // The switch also acts on a connection that is already open; no further frame is needed to
    // trigger the close.
    QVERIFY(wait_until([&c] { return c.disconnected; }));
    // Closed with close code 1008, policy violation.
    QCOMPARE(c.ws.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    // Turned off again so connections in later tests stay open once their tokens expire.
    QVERIFY(command(QStringLiteral("talvo close-expired off")).startsWith(u"ok"));
}

void TestFeedsimTalvo::inspect_tool_reads_the_simulators_frames() {
    // The snapshot and the history lists as the stream sends them, one frame a line.
    Client c;
    QVERIFY(c.open(all_url(access_token())));
    QVERIFY(c.wait_texts(1));
    c.ws.sendTextMessage(QStringLiteral("alllist"));
    QVERIFY(c.wait_texts(1 + 53));
    // The temporary directory and its JSONL file are removed when the test returns.
    QTemporaryDir dir;
    QFile frames(dir.filePath(QStringLiteral("talvo.jsonl")));
    QVERIFY(frames.open(QIODevice::WriteOnly));
    // Writes all 54 frames, the snapshot and the 53 lists, one JSON text per line.
    for (const QString& text : std::as_const(c.texts)) {
        frames.write(text.toUtf8() + '\n');
    }
    frames.close();

    QProcess inspect;
    inspect.start(QStringLiteral(LUMARIS_BINARY_DIR "/bin/lumaris-inspect"),
                  {QStringLiteral("-a"), QStringLiteral("TalvoProjectAdapter"),
                   QStringLiteral("--ignore-expiry"), frames.fileName()});
    // Waits up to 60000 ms for the tool to exit.
    QVERIFY(inspect.waitForFinished(60000));
    QCOMPARE(inspect.exitCode(), 0);
    QSet<QString> types;
    // Lines without a "record" object, such as the empty piece after the final newline, are
    // skipped.
    for (const QByteArray& line : inspect.readAllStandardOutput().split('\n')) {
        const QJsonObject record =
            QJsonDocument::fromJson(line).object().value(u"record").toObject();
        if (!record.isEmpty()) {
            types.insert(record.value(u"source_type").toString());
        }
    }
    QSet<QString> expected;
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        expected.insert(QString::fromUtf16(row.internal_type));
    }
    // The tool must print records for exactly the internal types in the spec table, no more and no
    // fewer.
    QCOMPARE(types, expected);
}

QTEST_GUILESS_MAIN(TestFeedsimTalvo)
#include "test_feedsim_talvo.moc"
