// The Talvo Project connection of the real manager against a WebSocket server on loopback
// that admits only a current access token, bought from an authentication service on
// loopback before each attempt: the handshake carries it, a bought refresh token is saved,
// missing or refused credentials wait; the history lists are asked for in the high and
// extreme modes only, and in every mode an increment shows while the bulk frames take the
// mode's limit.

#include "acquisition/talvo_auth.h"
#include "acquisition/websocket_manager.h"
#include "config/config.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "talvo_auth_server.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// The service's side: admits a handshake only with a key `accept` takes (else answers 401),
// records what the client sends and sends frames to it.
class TalvoServer {
public:
    // Two servers cooperate here: front_ takes every raw TCP connection and screens its handshake,
    // and only sockets that pass are handed to server_ through handleConnection, so server_ itself
    // never listens on a port. Sockets that reach server_ are appended to clients, and every text
    // frame they send is appended to texts.
    TalvoServer() : server_(QStringLiteral("talvo"), QWebSocketServer::NonSecureMode) {
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            // The loop drains every pending connection, because one newConnection signal can stand
            // for several sockets.
            while (server_.hasPendingConnections()) {
                QWebSocket* ws = server_.nextPendingConnection();
                // Parenting to server_ ties each socket's lifetime to the server. clients holds
                // QPointer, so a socket that is destroyed reads back as null rather than dangling.
                ws->setParent(&server_);
                clients << ws;
                QObject::connect(ws, &QWebSocket::textMessageReceived, ws,
                                 [this](const QString& t) { texts << t; });
            }
        });
        // The handshake may arrive in several pieces, so screen runs on each readyRead until the
        // header is complete. The context object &front_ drops the connection when front_ is
        // destroyed.
        QObject::connect(&front_, &QTcpServer::newConnection, &front_, [this] {
            while (front_.hasPendingConnections()) {
                QTcpSocket* socket = front_.nextPendingConnection();
                QObject::connect(socket, &QTcpSocket::readyRead, &front_,
                                 [this, socket] { screen(socket); });
            }
        });
    }
    // Only front_ listens. Port 0 lets the system pick a free port, which initTestCase uses to
    // choose port_.
    bool listen(quint16 port) { return front_.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return front_.serverPort(); }
    // Returns the most recently admitted connection, or nullptr before any handshake has passed
    // screening. The tests wait for a non-null value to know that a handshake was accepted.
    QWebSocket* client() const { return clients.isEmpty() ? nullptr : clients.last().data(); }
    // This requires an admitted client: with none, client() is null and the call dereferences it.
    void send(const QByteArray& frame) { client()->sendTextMessage(QString::fromUtf8(frame)); }

    // When unset, every handshake is admitted. start_server and
    // a_refused_handshake_gets_a_new_access_token install the rule.
    std::function<bool(const QString& key)> accept;
    QList<QPointer<QWebSocket>> clients;
    QStringList texts;
    QStringList keys;  // the key of every handshake, admitted or not
    // Counts the handshakes answered with 401.
    int refused = 0;

private:
    // Reads the handshake's request line without consuming it; the WebSocket server then
    // takes the socket as it is.
    void screen(QTcpSocket* socket) {
        // peek leaves the bytes in the socket buffer, so handleConnection later reads the complete
        // request. At most 16384 bytes are inspected.
        const QByteArray head = socket->peek(16384);
        // The header is not complete yet. The next readyRead calls screen again.
        if (!head.contains("\r\n\r\n")) {
            return;
        }
        // Once the header is complete, the readyRead hook is removed. Later data then goes only to
        // the WebSocket server, and the key is recorded once per handshake.
        QObject::disconnect(socket, &QTcpSocket::readyRead, &front_, nullptr);
        // For a request line such as "GET /?key=abc HTTP/1.1", field 1 is "/?key=abc". value(1)
        // yields an empty target if the line has no second field.
        const QByteArray target = head.left(head.indexOf("\r\n")).split(' ').value(1);
        // A handshake without a key query item gives an empty key, which is still recorded and
        // still passed to accept.
        const QString key = QUrlQuery(QUrl(QString::fromLatin1(target)))
                                .queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
        keys << key;
        // A refusal is a plain HTTP 401 that closes the connection. The client sees its handshake
        // rejected with that status, which a_refused_handshake_gets_a_new_access_token looks for
        // in the log.
        if (accept && !accept(key)) {
            ++refused;
            socket->write(
                "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        // The WebSocket server now performs the handshake on the untouched socket.
        server_.handleConnection(socket);
    }

    QTcpServer front_;
    QWebSocketServer server_;
};

// Builds an "update" frame for source cea. Every call uses the same id "live-1", so only the
// number field tells the copies apart. It is sent as 2, 1, 3 so that 1 arrives after a higher
// number.
QByteArray warning_increment(int number) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return QJsonDocument(
               QJsonObject{{QStringLiteral("type"), QStringLiteral("update")},
                           {QStringLiteral("source"), QStringLiteral("cea")},
                           {QStringLiteral("Data"),
                            QJsonObject{{QStringLiteral("id"), QStringLiteral("live-1")},
                                        {QStringLiteral("placeName"), QStringLiteral("四川雅安")},
                                        {QStringLiteral("originTime"), now},
                                        {QStringLiteral("magnitude"), 4.5},
                                        {QStringLiteral("number"), number}}}})
        .toJson(QJsonDocument::Compact);
}

// An "all" frame carrying two sub-sources, cenc and usgs, each with a Data object. Together they
// give the two snapshot status copies counted in alllist_and_limits_by_mode.
const QByteArray kSnapshot =
    R"({"type":"all","source:cenc":{"Data":{"placeName":"甲","originTime":1700000000000}},)"
    R"("source:usgs":{"Data":{"placeName":"乙","originTime":1700000000000}}})";

}  // namespace

class TestTalvoConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void alllist_and_limits_by_mode_data();
    void alllist_and_limits_by_mode();
    void the_handshake_carries_a_bought_token_and_the_refresh_token_is_saved();
    void waits_without_credentials_or_after_a_refused_exchange_data();
    void waits_without_credentials_or_after_a_refused_exchange();
    void a_refused_handshake_gets_a_new_access_token();

private:
    // A Talvo-only configuration with these stored credentials.
    std::shared_ptr<ConfigData> talvo_config(const QString& login, const QString& refresh,
                                             const QString& mode = QStringLiteral("medium"));
    // The WebSocket server, admitting the access tokens the auth service issued.
    void start_server();
    // Writes the connection's settings changes into `store`, as the window does.
    void save_into(Config& store, QObject& receiver);

    // Created once in initTestCase and kept for the whole process.
    std::unique_ptr<TestHome> home_;
    // Holds the endpoints file. The directory must outlive the test case because the environment
    // variable keeps pointing at it.
    QTemporaryDir dir_;
    std::unique_ptr<TalvoAuthServer> auth_;
    // Replaced in init for each test. Both the auth handler and the WebSocket server's accept rule
    // consult it, so an access token is valid at the handshake only if this service issued it.
    std::shared_ptr<TalvoAuthServer::Service> service_;
    std::unique_ptr<TalvoServer> server_;
    std::unique_ptr<WebSocketRunner> runner_;
    // Fixed for the process in initTestCase. Every test's TalvoServer listens on it.
    quint16 port_ = 0;
};

void TestTalvoConnection::initTestCase() {
    home_ = std::make_unique<TestHome>();
    // The deployment is read once per process: every test's server takes the same port.
    TalvoServer probe;
    // The probe only reserves a free port number. It is destroyed when initTestCase returns,
    // freeing the port for start_server.
    QVERIFY(probe.listen(0));
    port_ = probe.port();
    const QString endpoints = dir_.filePath(QStringLiteral("endpoints.json"));
    QFile f(endpoints);
    QVERIFY(f.open(QIODevice::WriteOnly));
    auth_ = std::make_unique<TalvoAuthServer>();
    // The auth server must be listening before the file is written, because its port goes into the
    // talvo_auth entry.
    QVERIFY(auth_->listen());
    f.write(QStringLiteral(R"({"services":{"talvo":{"host":"127.0.0.1","port":%1,"scheme":"ws"},)"
                           R"("talvo_auth":{"host":"127.0.0.1","port":%2,"scheme":"http",)"
                           R"("login_page":"https://login.talvo.test/key"}}})")
                .arg(port_)
                .arg(auth_->port())
                .toUtf8());
    f.close();
    // Must be set before the deployment is first read. catalog() on the next line is such a read,
    // and it must already recognise the all URL as a Talvo Project address.
    qputenv(kEndpointsEnvVar, endpoints.toUtf8());
    QVERIFY(is_talvo_project_url(catalog().TALVO_PROJECT_ALL_URL));
}

void TestTalvoConnection::init() {
    // Clearing the cache stops an access token bought in an earlier test from being reused without
    // an exchange.
    invalidate_talvo_token_cache();
    // Resetting the counts makes the count() checks apply to this test alone.
    auth_->reset_counts();
    service_ = std::make_shared<TalvoAuthServer::Service>();
    // Only rt_fixture is a valid refresh token at the start. Rows that store rt_revoked are
    // therefore refused.
    service_->refresh_tokens << QStringLiteral("rt_fixture");
    auth_->set_handler(TalvoAuthServer::service_handler(service_));
}

void TestTalvoConnection::cleanup() {
    // The runner is stopped before the server is destroyed, and stop() must report success. The
    // server reset then frees port_ for the next test.
    if (runner_) {
        QVERIFY(runner_->stop());
        runner_.reset();
    }
    server_.reset();
}

std::shared_ptr<ConfigData> TestTalvoConnection::talvo_config(const QString& login,
                                                              const QString& refresh,
                                                              const QString& mode) {
    // A configuration whose only address is the Talvo Project all URL, with the master key.
    std::shared_ptr<ConfigData> config =
        config_with({catalog().TALVO_PROJECT_ALL_URL, TALVO_MASTER_KEY});
    config->data_provider = DATA_PROVIDER_TALVO;
    config->gui_config.performance_mode = mode;
    // Turns on the parse flag of every Talvo sub-source, so the cenc, usgs and cea records of the
    // frames are parsed.
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        config->message_config.set_parse_flag(
            talvo_parse_flag_for_short(QString::fromUtf16(row.short_name)), true);
    }
    // ws_urls is rebuilt after the provider and flags are set.
    config->ws_urls = config->_build_ws_urls_ordered();
    config->ws_config.talvo_login_token = login;
    config->ws_config.talvo_refresh_token = refresh;
    config->ws_config.talvo_refresh_expire_at = 0;
    return config;
}

void TestTalvoConnection::start_server() {
    server_ = std::make_unique<TalvoServer>();
    std::shared_ptr<TalvoAuthServer::Service> service = service_;
    // The lambda captures its own shared_ptr copy of the service, so it keeps working even if
    // service_ is later replaced.
    server_->accept = [service](const QString& key) { return service->access_valid(key); };
    // The port of the probe may be taken again for a moment by the previous run's close.
    QVERIFY(wait_until([&] { return server_->listen(port_); }));
}

void TestTalvoConnection::save_into(Config& store, QObject& receiver) {
    // Each write-back the manager requests is applied to store by reference. receiver is the
    // context, so the connection ends when receiver is destroyed; store must be declared before
    // receiver to outlive it.
    connect(runner_->manager(), &WebSocketManager::config_write_requested, &receiver,
            [&store](const ConfigWriteBack& w) { apply_config_write_back(store, w); });
}

void TestTalvoConnection::alllist_and_limits_by_mode_data() {
    // The expected behaviour per mode: the alllist request is sent only in high and extreme, and
    // the snapshot records are shown in every mode except low.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("alllist");
    QTest::addColumn<bool>("snapshot_shown");
    QTest::newRow("low") << "low" << false << false;
    QTest::newRow("medium") << "medium" << false << true;
    QTest::newRow("high") << "high" << true << true;
    QTest::newRow("extreme") << "extreme" << true << true;
}

void TestTalvoConnection::alllist_and_limits_by_mode() {
    QFETCH(QString, mode);
    QFETCH(bool, alllist);
    QFETCH(bool, snapshot_shown);
    start_server();
    const QString url = catalog().TALVO_PROJECT_ALL_URL;
    std::shared_ptr<ConfigData> config =
        talvo_config(QString(), QStringLiteral("rt_fixture"), mode);
    use_config(config);
    Sink sink;
    LogCapture log;
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink.callback(), options);
    runner_->start();
    // Both conditions are required: the server has admitted a handshake, and the manager reports
    // the connection active.
    QVERIFY(wait_until([&] {
        return server_->client() != nullptr && runner_->manager()->is_connection_active(url);
    }));
    // In high and extreme the client must send the text "alllist" and log it. In other modes it
    // must log that alllist was skipped.
    if (alllist) {
        QVERIFY(wait_until([&] { return server_->texts.contains(QStringLiteral("alllist")); }));
        QVERIFY(log.contains(QStringLiteral("已发送 Talvo Project alllist 拉取历史列表")));
    } else {
        QVERIFY(wait_until([&] { return log.contains(QStringLiteral("跳过 Talvo alllist")); }));
    }
    // Frames are sent only after the alllist decision, so they follow it on the connection.
    server_->send(kSnapshot);
    server_->send(warning_increment(2));
    server_->send(warning_increment(1));  // late: parsed, not shown
    server_->send(warning_increment(3));
    // Status copies: two of the snapshot, one per increment.
    QVERIFY(wait_until([&] {
        // Waiting for all five status copies ensures every frame has been handled before the shown
        // records are collected.
        int copies = 0;
        for (const Delivered& d : sink.items()) {
            copies += d.record.parse_status_only() ? 1 : 0;
        }
        return copies == 5;
    }));
    // Shown records are keyed as source plus the updates text. In the snapshot that text is empty
    // ("cenc:"); for the increments it is the number, so the late 1 must not appear.
    QStringList shown;
    for (const Delivered& d : sink.items()) {
        if (!d.record.parse_status_only()) {
            shown << d.source_name + QLatin1Char(':') + d.record.text(QStringLiteral("updates"));
        }
    }
    QStringList expected;
    if (snapshot_shown) {
        expected << QStringLiteral("cenc:") << QStringLiteral("usgs:");
    }
    expected << QStringLiteral("cea:2") << QStringLiteral("cea:3");
    // Both lists are sorted, so the comparison does not depend on the order of delivery.
    shown.sort();
    expected.sort();
    QCOMPARE(shown, expected);
    // Checked again after the traffic: low and medium never send alllist, not even later in the
    // connection.
    if (!alllist) {
        QVERIFY(!server_->texts.contains(QStringLiteral("alllist")));
    }
}

void TestTalvoConnection::the_handshake_carries_a_bought_token_and_the_refresh_token_is_saved() {
    start_server();
    // lk_mailed becomes a login key the service accepts once. The configuration stores it with
    // surrounding spaces, and the exchange still succeeds.
    service_->login_keys << QStringLiteral("lk_mailed");
    const QString url = catalog().TALVO_PROJECT_ALL_URL;
    use_config(talvo_config(QStringLiteral(" lk_mailed "), QString()));
    // The store already holds the login key on disk, so the write-back must clear it from the
    // saved settings.
    Config store(home_->path() + QStringLiteral("/talvo/settings.json"));
    store.ws_config.talvo_login_token = QStringLiteral("lk_mailed");
    QVERIFY(store.save_config());
    Sink sink;
    LogCapture log;
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink.callback(), options);
    QObject receiver;
    save_into(store, receiver);
    // Taken just before the start, this is the lower bound for the saved expiry. 15552000 s is 180
    // days, and both bounds allow 1 s for rounding.
    const double before = QDateTime::currentSecsSinceEpoch();
    runner_->start();
    QVERIFY(wait_until([&] {
        return server_->client() != nullptr && runner_->manager()->is_connection_active(url);
    }));
    QVERIFY(wait_until(
        [&] { return log.contains(QStringLiteral("已将 Talvo 长期 Token 写入本地配置")); }));
    QVERIFY(log.contains(QStringLiteral("已附带 Talvo 访问令牌握手")));
    // The handshake carried the access token the service had just issued.
    QCOMPARE(server_->keys.size(), 1);
    QVERIFY(service_->access_valid(server_->keys.first()));
    // One exchange of the login key for a refresh token, then one exchange of that refresh token
    // for an access token.
    QCOMPARE(auth_->count(QStringLiteral("/api/refresh")), 1);
    QCOMPARE(auth_->count(QStringLiteral("/api/access")), 1);
    // Saved: the refresh token (protected, so not in the file in clear), its expiry, and no
    // login key, which cannot be used twice.
    QCOMPARE(store.ws_config.talvo_refresh_token, QStringLiteral("rt_issued1"));
    QVERIFY(store.ws_config.talvo_login_token.isEmpty());
    QVERIFY(store.ws_config.talvo_refresh_expire_at >= before + 15552000.0 - 1);
    QVERIFY(store.ws_config.talvo_refresh_expire_at <=
            QDateTime::currentSecsSinceEpoch() + 15552000.0 + 1);
    // The raw file must hold neither credential. A fresh Config read from the same file still
    // yields rt_issued1, so the protected form reads back.
    const QByteArray file = read_file(store.config_file());
    QVERIFY(!file.contains("rt_issued1"));
    QVERIFY(!file.contains("lk_mailed"));
    Config reread(store.config_file());
    QCOMPARE(reread.ws_config.talvo_refresh_token, QStringLiteral("rt_issued1"));
    QVERIFY(reread.ws_config.talvo_login_token.isEmpty());
    // No credential in any log line.
    const QString text = log.text();
    // "key=" is included so that a handshake address with its query string never reaches the log.
    for (const QString& secret : {QStringLiteral("lk_mailed"), QStringLiteral("rt_issued"),
                                  QStringLiteral("at_issued"), QStringLiteral("key=")}) {
        QVERIFY2(!text.contains(secret), qPrintable(secret));
    }
}

void TestTalvoConnection::waits_without_credentials_or_after_a_refused_exchange_data() {
    // Each row expects one exact log line. Both stored values are given without surrounding
    // spaces.
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("refresh");
    QTest::addColumn<QString>("line");
    // With nothing stored, the line tells the user to paste the emailed lk_ key and press connect.
    QTest::newRow("nothing stored")
        << QString() << QString()
        << QStringLiteral(
               "未配置 Talvo 长期 Token，暂停连接（请在设置中粘贴邮件 lk_ 并点「连接」"
               "换取 180 天 Token）");
    // rt_revoked is not among the service's refresh tokens, so the access exchange is refused with
    // code 4201.
    QTest::newRow("revoked refresh token")
        << QString() << QStringLiteral("rt_revoked")
        << QStringLiteral(
               "Talvo 换取访问令牌失败: invalid refresh token (code=4201)。请重新申请"
               "邮件 lk_ 并点「连接」换取新的长期 Token");
    // lk_spent is not among the service's login keys, so the refresh exchange is refused with code
    // 4101.
    QTest::newRow("spent login key")
        << QStringLiteral("lk_spent") << QString()
        << QStringLiteral(
               "Talvo 换取访问令牌失败: invalid_login_key (code=4101)。lk_ 约 5 分钟"
               "有效且用后作废，请到 login.talvo.test 重新申请邮件密钥");
}

void TestTalvoConnection::waits_without_credentials_or_after_a_refused_exchange() {
    QFETCH(QString, login);
    QFETCH(QString, refresh);
    QFETCH(QString, line);
    start_server();
    const QString url = catalog().TALVO_PROJECT_ALL_URL;
    use_config(talvo_config(login, refresh));
    Sink sink;
    LogCapture log;
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink.callback(), options);
    runner_->start();
    // It keeps trying (after 30 or 15 scaled seconds), and never dials the service.
    QVERIFY(wait_until([&] { return log.count(line) >= 2; }));
    QCOMPARE(runner_->manager()->get_connection_status().value(url), QStringLiteral("unconnected"));
    // keys is empty only if no handshake ever reached the WebSocket server.
    QVERIFY(server_->keys.isEmpty());
    // A refused or missing credential causes no settings write-back.
    QVERIFY(!log.contains(QStringLiteral("写入本地配置")));
    // The row's credential must not be logged: the refresh token when one is stored, otherwise
    // lk_spent.
    QVERIFY(!log.contains(refresh.isEmpty() ? QStringLiteral("lk_spent") : refresh));
}

void TestTalvoConnection::a_refused_handshake_gets_a_new_access_token() {
    start_server();
    const QString url = catalog().TALVO_PROJECT_ALL_URL;
    // The first token is refused at the handshake, as a service does with one it revoked.
    std::shared_ptr<TalvoAuthServer::Service> service = service_;
    // keys is appended before accept runs, so on the first handshake size() is 1 and the token is
    // refused. The second handshake sees 2 and is admitted only with a valid token.
    server_->accept = [this, service](const QString& key) {
        return server_->keys.size() > 1 && service->access_valid(key);
    };
    use_config(talvo_config(QString(), QStringLiteral("rt_fixture")));
    Sink sink;
    LogCapture log;
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink.callback(), options);
    runner_->start();
    QVERIFY(wait_until([&] {
        return server_->client() != nullptr && runner_->manager()->is_connection_active(url);
    }));
    // Exactly one refusal, followed by a handshake with a different key. Two /api/access calls
    // show that the manager bought a fresh access token rather than reusing the refused one.
    QCOMPARE(server_->refused, 1);
    QCOMPARE(server_->keys.size(), 2);
    QVERIFY(server_->keys.at(0) != server_->keys.at(1));
    QCOMPARE(auth_->count(QStringLiteral("/api/access")), 2);
    QVERIFY(log.contains(QStringLiteral("Talvo 握手被拒绝（HTTP 401）")));
    // Neither key, the refused one or the admitted one, may appear in the log.
    for (const QString& key : std::as_const(server_->keys)) {
        QVERIFY(!log.contains(key));
    }
}

QTEST_GUILESS_MAIN(TestTalvoConnection)
#include "test_talvo_connection.moc"
