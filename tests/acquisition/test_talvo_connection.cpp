// The Talvo Project connection of the real manager against a WebSocket server on loopback:
// the history lists are asked for in the high and extreme modes only, and in every mode an
// increment shows while the bulk frames take the mode's limit.

#include "acquisition/websocket_manager.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// The service's side: records what the client sends and sends frames to it.
class TalvoServer {
public:
    TalvoServer() : server_(QStringLiteral("talvo"), QWebSocketServer::NonSecureMode) {
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            while (server_.hasPendingConnections()) {
                QWebSocket* ws = server_.nextPendingConnection();
                ws->setParent(&server_);
                clients << ws;
                QObject::connect(ws, &QWebSocket::textMessageReceived, ws,
                                 [this](const QString& t) { texts << t; });
            }
        });
    }
    bool listen(quint16 port) { return server_.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return server_.serverPort(); }
    QWebSocket* client() const { return clients.isEmpty() ? nullptr : clients.last().data(); }
    void send(const QByteArray& frame) { client()->sendTextMessage(QString::fromUtf8(frame)); }

    QList<QPointer<QWebSocket>> clients;
    QStringList texts;

private:
    QWebSocketServer server_;
};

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

const QByteArray kSnapshot =
    R"({"type":"all","source:cenc":{"Data":{"placeName":"甲","originTime":1700000000000}},)"
    R"("source:usgs":{"Data":{"placeName":"乙","originTime":1700000000000}}})";

}  // namespace

class TestTalvoConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void alllist_and_limits_by_mode_data();
    void alllist_and_limits_by_mode();

private:
    std::unique_ptr<TestHome> home_;
    QTemporaryDir dir_;
    std::unique_ptr<TalvoServer> server_;
    std::unique_ptr<WebSocketRunner> runner_;
    quint16 port_ = 0;
};

void TestTalvoConnection::initTestCase() {
    home_ = std::make_unique<TestHome>();
    // The deployment is read once per process: every test's server takes the same port.
    TalvoServer probe;
    QVERIFY(probe.listen(0));
    port_ = probe.port();
    const QString endpoints = dir_.filePath(QStringLiteral("endpoints.json"));
    QFile f(endpoints);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral(R"({"services":{"talvo":{"host":"127.0.0.1","port":%1,"scheme":"ws"}}})")
                .arg(port_)
                .toUtf8());
    f.close();
    qputenv(kEndpointsEnvVar, endpoints.toUtf8());
    QVERIFY(is_talvo_project_url(catalog().TALVO_PROJECT_ALL_URL));
}

void TestTalvoConnection::cleanup() {
    if (runner_) {
        QVERIFY(runner_->stop());
        runner_.reset();
    }
    server_.reset();
}

void TestTalvoConnection::alllist_and_limits_by_mode_data() {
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
    server_ = std::make_unique<TalvoServer>();
    // The port of the probe may be taken again for a moment by the previous run's close.
    QVERIFY(wait_until([&] { return server_->listen(port_); }));
    const QString url = catalog().TALVO_PROJECT_ALL_URL;
    std::shared_ptr<ConfigData> config = config_with({url, TALVO_MASTER_KEY});
    config->data_provider = DATA_PROVIDER_TALVO;
    config->gui_config.performance_mode = mode;
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        config->message_config.set_parse_flag(
            talvo_parse_flag_for_short(QString::fromUtf16(row.short_name)), true);
    }
    config->ws_urls = config->_build_ws_urls_ordered();
    use_config(config);
    Sink sink;
    LogCapture log;
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink.callback(), options);
    runner_->start();
    QVERIFY(wait_until([&] {
        return server_->client() != nullptr && runner_->manager()->is_connection_active(url);
    }));
    if (alllist) {
        QVERIFY(wait_until([&] { return server_->texts.contains(QStringLiteral("alllist")); }));
        QVERIFY(log.contains(QStringLiteral("已发送 Talvo Project alllist 拉取历史列表")));
    } else {
        QVERIFY(wait_until([&] { return log.contains(QStringLiteral("跳过 Talvo alllist")); }));
    }
    server_->send(kSnapshot);
    server_->send(warning_increment(2));
    server_->send(warning_increment(1));  // late: parsed, not shown
    server_->send(warning_increment(3));
    // Status copies: two of the snapshot, one per increment.
    QVERIFY(wait_until([&] {
        int copies = 0;
        for (const Delivered& d : sink.items()) {
            copies += d.record.parse_status_only() ? 1 : 0;
        }
        return copies == 5;
    }));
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
    shown.sort();
    expected.sort();
    QCOMPARE(shown, expected);
    if (!alllist) {
        QVERIFY(!server_->texts.contains(QStringLiteral("alllist")));
    }
}

QTEST_GUILESS_MAIN(TestTalvoConnection)
#include "test_talvo_connection.moc"
