// The HTTP poller against a real loopback server: which URLs are polled, change detection,
// errors, overlapping polls, size cap, naming and stopping.
#include "acquisition/http_polling.h"
#include "config/config.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <numeric>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Waits of the poller run five times faster: a 1 s interval is 200 ms.
constexpr double kScale = 0.2;

// A one-path HTTP server answering every request with the current answer; counts the
// requests, how many were answered at once and when each started.
class StubHttp : public QObject {
public:
    int status = 200;
    QByteArray body = QByteArrayLiteral("[]");
    int delay_ms = 0;     // the answer starts this late
    bool stall = false;   // no answer at all
    qint64 big_body = 0;  // a body of this many bytes instead
    QByteArray content_type = QByteArrayLiteral("application/json");  // empty: none

    StubHttp() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { on_read(s); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    if (s->property("active").toBool()) {
                        --active_;
                        ++dropped_;
                    }
                    s->deleteLater();
                });
            }
        });
        clock_.start();
    }

    QString url(const QString& path = QStringLiteral("/feed.json")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
    }
    int requests() const { return static_cast<int>(starts_.size()); }
    int peak() const { return peak_; }
    int dropped() const { return dropped_; }
    QList<qint64> gaps() const {
        QList<qint64> out;
        for (qsizetype i = 1; i < starts_.size(); ++i) {
            out << starts_[i] - starts_[i - 1];
        }
        return out;
    }

private:
    void on_read(QTcpSocket* s) {
        QByteArray buffer = s->property("buffer").toByteArray() + s->readAll();
        s->setProperty("buffer", buffer);
        if (!buffer.contains("\r\n\r\n") || s->property("active").toBool()) {
            return;
        }
        s->setProperty("active", true);
        starts_ << clock_.elapsed();
        peak_ = std::max(peak_, ++active_);
        if (stall) {
            return;
        }
        QPointer<QTcpSocket> socket(s);
        QTimer::singleShot(delay_ms, this, [this, socket] {
            if (!socket) {
                return;
            }
            QByteArray payload = body;
            if (big_body > 0) {
                payload = QByteArray("[\"") + QByteArray(big_body, 'x') + QByteArray("\"]");
            }
            QByteArray head = QByteArray("HTTP/1.1 ") + QByteArray::number(status) + " X\r\n";
            if (!content_type.isEmpty()) {
                head += "Content-Type: " + content_type + "\r\n";
            }
            head += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
            socket->setProperty("active", false);
            --active_;
            socket->write(head + "Connection: close\r\n\r\n" + payload);
            socket->disconnectFromHost();
        });
    }

    QTcpServer server_;
    QElapsedTimer clock_;
    QList<qint64> starts_;
    int active_ = 0;
    int peak_ = 0;
    int dropped_ = 0;
};

QByteArray flat(const QString& place, const QString& source_type = {}) {
    QJsonObject o{{QStringLiteral("placeName"), place},
                  {QStringLiteral("shockTime"), QStringLiteral("2026-01-01 10:00:00")},
                  {QStringLiteral("magnitude"), 5.0}};
    if (!source_type.isEmpty()) {
        o.insert(QStringLiteral("source_type"), source_type);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The settings with `url` as the custom source.
std::shared_ptr<ConfigData> custom_config(const QString& url, int interval = 1) {
    auto c = config_with({});
    // Only the custom source: the default table polls the simulator's typhoon endpoint.
    QStringList polled;
    for (const auto& [key, on] : c->enabled_sources) {
        if (key.startsWith(QLatin1String("http"))) {
            polled << key;
        }
    }
    for (const QString& key : polled) {
        c->enabled_sources.set(key, false);
    }
    c->custom_data_source_url = url;
    c->http_poll_intervals.set(CUSTOM_HTTP_POLL_KEY, interval);
    c->message_config.disable_warning_expiry_for_test = true;
    return c;
}

}  // namespace

class TestHttpPolling : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void which_urls_are_polled_data();
    void which_urls_are_polled();
    void unchanged_body_delivered_once_and_again_after_reload();
    void records_named_by_their_source_type();
    void errors_keep_the_interval_and_log_once();
    void slow_answers_never_overlap();
    void oversized_body_is_a_failed_request_data();
    void oversized_body_is_a_failed_request();
    void bad_bodies_leave_polling_running_data();
    void bad_bodies_leave_polling_running();
    void stop_aborts_a_stalled_request_data();
    void stop_aborts_a_stalled_request();
    void bad_settings_leave_polling_running_data();
    void bad_settings_leave_polling_running();
    void credentials_never_reach_the_log();
    void custom_source_with_its_own_certificate();
    void typhoon_appears_moves_and_dissipates();

private:
    std::unique_ptr<TestHome> home_;
    // The polled services of the whole run: the deployment is read once per process.
    std::unique_ptr<FeedSim> sim_;
};

void TestHttpPolling::initTestCase() {
    home_ = std::make_unique<TestHome>();
    sim_ = std::make_unique<FeedSim>(
        QStringList{QStringLiteral("--services"), QStringLiteral("talvo,eqsc")});
    QVERIFY2(sim_->ready(), qPrintable(sim_->log()));
    qputenv(kEndpointsEnvVar, sim_->endpoints_file().toUtf8());
    QVERIFY(is_endpoint_configured(catalog().TALVO_TYPHOON_HTTP));
}

void TestHttpPolling::which_urls_are_polled_data() {
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QString>("custom");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QStringList>("expected");

    const SourceCatalog& c = catalog();
    const QString kind = c.EQSC_HTTP_SOURCE_KEYS.value(0);
    QTest::newRow("EQSC kind without login key")
        << QStringList{c.EQSC_HTTP_MASTER, kind} << QString() << QString() << QStringList{};
    QTest::newRow("EQSC master only")
        << QStringList{c.EQSC_HTTP_MASTER} << QString() << QStringLiteral("key") << QStringList{};
    QTest::newRow("EQSC master and a kind") << QStringList{c.EQSC_HTTP_MASTER, kind} << QString()
                                            << QStringLiteral("key") << QStringList{kind};
    QTest::newRow("P2PQuake history never polled")
        << QStringList{c.P2PQUAKE_HISTORY_AGGREGATE_URL} << QString() << QString() << QStringList{};
    QTest::newRow("custom http") << QStringList{} << QStringLiteral("http://127.0.0.1:9/x.json")
                                 << QString()
                                 << QStringList{QStringLiteral("http://127.0.0.1:9/x.json")};
    QTest::newRow("custom https") << QStringList{} << QStringLiteral("https://feed.example/a")
                                  << QString()
                                  << QStringList{QStringLiteral("https://feed.example/a")};
    QTest::newRow("custom WebSocket is not polled")
        << QStringList{} << QStringLiteral("wss://feed.example/ws") << QString() << QStringList{};
    QTest::newRow("custom ftp") << QStringList{} << QStringLiteral("ftp://feed.example/a")
                                << QString() << QStringList{};
    QTest::newRow("custom file") << QStringList{} << QStringLiteral("file:///etc/passwd")
                                 << QString() << QStringList{};
    QTest::newRow("custom javascript")
        << QStringList{} << QStringLiteral("javascript:alert(1)") << QString() << QStringList{};
    QTest::newRow("custom hostless")
        << QStringList{} << QStringLiteral("http:///feed") << QString() << QStringList{};
    QTest::newRow("custom with control characters")
        << QStringList{} << QStringLiteral("http://feed.example/a\nb") << QString()
        << QStringList{};
    QTest::newRow("custom of 100 kB")
        << QStringList{} << QStringLiteral("http://feed.example/") + QString(100000, u'a')
        << QString() << QStringList{};
}

void TestHttpPolling::which_urls_are_polled() {
    QFETCH(QStringList, enabled);
    QFETCH(QString, custom);
    QFETCH(QString, token);
    QFETCH(QStringList, expected);
    auto config = config_with(enabled);
    config->custom_data_source_url = custom;
    config->ws_config.eqsc_login_token = token;
    use_config(config);
    const HTTPPollingManager manager({});
    QStringList urls = manager._collect_desired_http_urls();
    // The default table may poll other sources; only these rows' URLs matter here.
    const SourceCatalog& c = catalog();
    urls.removeIf([&](const QString& u) {
        return !enabled.contains(u) && u != custom && !c.EQSC_HTTP_SOURCE_KEYS.contains(u);
    });
    QCOMPARE(urls, expected);
}

void TestHttpPolling::unchanged_body_delivered_once_and_again_after_reload() {
    StubHttp server;
    server.body = flat(QStringLiteral("四川泸定"));
    use_config(custom_config(server.url()));
    Sink sink;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    QCOMPARE(manager.polled_urls(), QStringList{server.url()});
    QVERIFY(wait_until([&] { return server.requests() >= 4; }));
    QCOMPARE(sink.size(), 1);
    QCOMPARE(manager.get_custom_source_status(server.url()), QStringLiteral("ok"));

    server.body = flat(QStringLiteral("云南大理"));
    QVERIFY(wait_until([&] { return sink.size() == 2; }));
    QCOMPARE(sink.items().last().record.place_name(), QStringLiteral("云南大理"));

    manager.reload_connections();
    QVERIFY(wait_until([&] { return sink.size() == 3; }));
    const int before = server.requests();
    QVERIFY(wait_until([&] { return server.requests() >= before + 3; }));
    QCOMPARE(sink.size(), 3);
    manager.stop_all();
}

void TestHttpPolling::records_named_by_their_source_type() {
    StubHttp server;
    server.body = "[" + flat(QStringLiteral("甲"), QStringLiteral("globalquake")) + "," +
                  flat(QStringLiteral("乙"), QStringLiteral("custom")) + "," +
                  flat(QStringLiteral("丙")) + "]";
    use_config(custom_config(server.url()));
    Sink sink;
    QString thread_name;
    std::mutex mutex;
    HTTPPollingManager manager(
        [&](const QString& name, const EventRecord& record) {
            {
                std::lock_guard lock(mutex);
                thread_name = QThread::currentThread()->objectName();
            }
            sink.callback()(name, record);
        },
        {kScale});
    manager.start_all_connections();
    QVERIFY(wait_until([&] { return sink.size() == 3; }));
    manager.stop_all();
    const QList<Delivered> items = sink.items();
    QCOMPARE(items[0].source_name, QStringLiteral("globalquake"));
    QCOMPARE(items[1].source_name, QStringLiteral("custom"));
    QCOMPARE(items[2].source_name, QStringLiteral("custom"));
    QCOMPARE(items[2].record.place_name(), QStringLiteral("丙"));
    std::lock_guard lock(mutex);
    QCOMPARE(thread_name, QStringLiteral("HTTPPoll-custom"));
}

void TestHttpPolling::errors_keep_the_interval_and_log_once() {
    StubHttp server;
    server.status = 503;
    server.body = flat(QStringLiteral("四川泸定"));
    use_config(custom_config(server.url()));
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    QVERIFY(wait_until([&] { return server.requests() >= 6; }));
    QCOMPARE(manager.get_custom_source_status(server.url()), QStringLiteral("error"));
    QCOMPARE(sink.size(), 0);
    // Six failures within the quiet time (60 s scaled to 12 s): one line.
    QCOMPARE(log.count(QStringLiteral("[custom] 轮询失败: HTTP 503")), 1);
    // A failed poll never brings the next one forward. The server sees each request after
    // its connection set-up (the thread's first one is slow), which on a loaded machine can
    // eat most of one gap and shorten it: from the second poll on, the polls are one
    // interval apart on average all the same.
    const qint64 interval_ms = static_cast<qint64>(1000 * kScale);
    const QList<qint64> gaps = server.gaps().mid(1);
    const qint64 total = std::accumulate(gaps.cbegin(), gaps.cend(), qint64{0});
    QVERIFY2(total >= interval_ms * gaps.size() - interval_ms / 2,
             qPrintable(QStringLiteral("%1 ms for %2 gaps").arg(total).arg(gaps.size())));
    qInfo("gaps between polls: %lld to %lld ms (interval %lld ms)",
          *std::min_element(gaps.cbegin(), gaps.cend()),
          *std::max_element(gaps.cbegin(), gaps.cend()), interval_ms);

    server.status = 200;
    QVERIFY(wait_until([&] { return sink.size() == 1; }));
    QCOMPARE(manager.get_custom_source_status(server.url()), QStringLiteral("ok"));
    manager.stop_all();
}

void TestHttpPolling::slow_answers_never_overlap() {
    StubHttp server;
    server.delay_ms = static_cast<int>(3 * 1000 * kScale);  // three intervals
    server.body = flat(QStringLiteral("四川泸定"));
    use_config(custom_config(server.url()));
    Sink sink;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    QVERIFY(wait_until([&] { return server.requests() >= 3; }));
    manager.stop_all();
    QCOMPARE(server.peak(), 1);
    QCOMPARE(sink.size(), 1);
}

void TestHttpPolling::oversized_body_is_a_failed_request_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("declared length") << QStringLiteral("4194305 length");
    QTest::newRow("no length, ends by closing") << QStringLiteral("4194305 nolength");
    QTest::newRow("chunked") << QStringLiteral("4194305 chunked");
    QTest::newRow("endless chunks") << QStringLiteral("endless");
}

void TestHttpPolling::oversized_body_is_a_failed_request() {
    QFETCH(QString, form);
    FeedSim sim({QStringLiteral("--services"), QStringLiteral("custom")});
    QVERIFY2(sim.ready(), qPrintable(sim.log()));
    const QString ep = QStringLiteral("custom:/feed.json");
    QVERIFY(sim.command(QStringLiteral("body %1 %2")
                            .arg(ep, QString::fromUtf8(flat(QStringLiteral("四川泸定")))))
                .startsWith(QLatin1String("ok")));
    // The next answer only; the one after it is the body above.
    const QString answer = sim.command(QStringLiteral("oversized-body %1 %2").arg(ep, form));
    QVERIFY2(answer.startsWith(QLatin1String("ok")), qPrintable(answer));
    const QString url = sim.http_url(QStringLiteral("custom"), QStringLiteral("/feed.json"));
    use_config(custom_config(url));
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    QVERIFY2(wait_until([&] { return log.contains(QStringLiteral("超过 4 MiB")); }),
             qPrintable(log.text()));
    // Polling carries on, and the body under the cap is read.
    QVERIFY(wait_until([&] { return sink.size() == 1; }));
    QCOMPARE(manager.get_custom_source_status(url), QStringLiteral("ok"));
    QCOMPARE(log.count(QStringLiteral("超过 4 MiB")), 1);
    manager.stop_all();
}

void TestHttpPolling::bad_bodies_leave_polling_running_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("content_type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("log_line");
    QTest::addColumn<int>("records");

    const QByteArray json = QByteArrayLiteral("application/json");
    QTest::newRow("empty") << 200 << json << QByteArray() << QStringLiteral("[custom] 响应为空")
                           << 0;
    QTest::newRow("truncated") << 200 << json << QByteArray(R"({"placeName":"四川泸)")
                               << QStringLiteral("[custom] 响应不是有效的 JSON") << 0;
    QTest::newRow("not JSON") << 200 << QByteArrayLiteral("text/html")
                              << QByteArrayLiteral("<html><body>busy</body></html>")
                              << QStringLiteral("[custom] 响应不是有效的 JSON") << 0;
    QTest::newRow("100 000 nested arrays")
        << 200 << json << QByteArray(100000, '[') + QByteArray(100000, ']')
        << QStringLiteral("[custom] 响应不是有效的 JSON") << 0;
    // The body decides, not its label.
    QTest::newRow("JSON labelled as a web page")
        << 200 << QByteArrayLiteral("text/html") << flat(QStringLiteral("四川泸定")) << QString()
        << 1;
    QTest::newRow("JSON without a type")
        << 200 << QByteArray() << flat(QStringLiteral("四川泸定")) << QString() << 1;
    QTest::newRow("204") << 204 << QByteArray() << QByteArray()
                         << QStringLiteral("[custom] 轮询失败: HTTP 204") << 0;
}

void TestHttpPolling::bad_bodies_leave_polling_running() {
    QFETCH(int, status);
    QFETCH(QByteArray, content_type);
    QFETCH(QByteArray, body);
    QFETCH(QString, log_line);
    QFETCH(int, records);
    StubHttp server;
    server.status = status;
    server.content_type = content_type;
    server.body = body;
    use_config(custom_config(server.url()));
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    QVERIFY(wait_until([&] { return server.requests() >= 4; }));
    QCOMPARE(sink.size(), records);
    if (!log_line.isEmpty()) {
        QCOMPARE(log.count(log_line), 1);  // once, not once a poll
    }
    // The next good body is read.
    server.status = 200;
    server.content_type = QByteArrayLiteral("application/json");
    server.body = flat(QStringLiteral("云南大理"));
    QVERIFY(wait_until([&] { return sink.size() == records + 1; }));
    QCOMPARE(sink.items().last().record.place_name(), QStringLiteral("云南大理"));
    manager.stop_all();
}

void TestHttpPolling::bad_settings_leave_polling_running_data() {
    // The custom URL and its interval as they stand in the settings file; STUB is a
    // loopback feed.
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("interval");
    QTest::addColumn<QString>("log_line");
    // Polls of the custom feed while the typhoon is polled on: 0 none, 1 one, 3 several.
    QTest::addColumn<int>("polls");

    const QByteArray stub = QByteArrayLiteral("\"STUB\"");
    const QString scheme = QStringLiteral("自定义数据源地址协议不受支持");
    QTest::newRow("URL blank") << QByteArrayLiteral("\"\"") << QByteArrayLiteral("1") << QString()
                               << 0;
    QTest::newRow("URL ftp") << QByteArrayLiteral("\"ftp://feed.example/a\"")
                             << QByteArrayLiteral("1") << scheme << 0;
    QTest::newRow("URL file") << QByteArrayLiteral("\"file:///etc/passwd\"")
                              << QByteArrayLiteral("1") << scheme << 0;
    QTest::newRow("URL javascript")
        << QByteArrayLiteral("\"javascript:alert(1)\"") << QByteArrayLiteral("1") << scheme << 0;
    QTest::newRow("URL hostless") << QByteArrayLiteral("\"http:///feed.json\"")
                                  << QByteArrayLiteral("1") << QStringLiteral("地址无效") << 0;
    QTest::newRow("URL with control characters")
        << QByteArrayLiteral("\"http://feed.example/a\\u0001\\nb\"") << QByteArrayLiteral("1")
        << QStringLiteral("地址含控制字符") << 0;
    QTest::newRow("URL of 100 kB") << "\"http://feed.example/" + QByteArray(100000, 'a') + "\""
                                   << QByteArrayLiteral("1") << QStringLiteral("地址过长") << 0;
    QTest::newRow("URL a number") << QByteArrayLiteral("12345") << QByteArrayLiteral("1") << scheme
                                  << 0;
    QTest::newRow("URL an object")
        << QByteArrayLiteral("{\"url\":\"STUB\"}") << QByteArrayLiteral("1") << QString() << 0;
    QTest::newRow("interval 0") << stub << QByteArrayLiteral("0") << QString() << 3;
    QTest::newRow("interval negative") << stub << QByteArrayLiteral("-5") << QString() << 3;
    QTest::newRow("interval 1e12") << stub << QByteArrayLiteral("1e12") << QString() << 1;
    QTest::newRow("interval text") << stub << QByteArrayLiteral("\"often\"")
                                   << QStringLiteral("HTTP_POLL_INTERVALS 含无效值") << 3;
}

void TestHttpPolling::bad_settings_leave_polling_running() {
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, interval);
    QFETCH(QString, log_line);
    QFETCH(int, polls);
    StubHttp server;
    server.body = flat(QStringLiteral("四川泸定"));
    const QByteArray typhoon = catalog().TALVO_TYPHOON_HTTP.toUtf8();
    const QByteArray text =
        "{\"config_version\": \"2.8.6\", \"DATA_PROVIDER\": \"talvo\", "
        "\"GUI_CONFIG\": {\"performance_mode\": \"custom\"}, "
        "\"ENABLED_SOURCES\": {\"talvo://master\": true, \"" +
        typhoon + "\": true}, \"HTTP_POLL_INTERVALS\": {\"" + typhoon +
        "\": 1, \"__custom_http__\": " + interval +
        "}, \"CUSTOM_DATA_SOURCE_URL\": " + QByteArray(url).replace("STUB", server.url().toUtf8()) +
        "}";
    const QString file = home_->settings_file();
    write_file(file, text);
    LogCapture log;
    auto config = [&] {
        const Config loaded(file);
        return std::make_shared<ConfigData>(static_cast<const ConfigData&>(loaded));
    }();
    use_config(config);
    const QString ep = QStringLiteral("talvo:/get/typhoon.php");
    auto typhoon_polls = [&] {
        return sim_->command(QStringLiteral("stats ") + ep)
            .section(QStringLiteral("requests="), 1)
            .section(QLatin1Char(' '), 0, 0)
            .toInt();
    };
    const int before = typhoon_polls();
    Sink sink;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    if (polls == 3) {
        QVERIFY(wait_until([&] { return server.requests() >= 3; }));
        QVERIFY(wait_until([&] { return typhoon_polls() >= before + 1; }));
        // One interval or more apart: no tight loop.
        const QList<qint64> gaps = server.gaps().mid(1);
        const qint64 total = std::accumulate(gaps.cbegin(), gaps.cend(), qint64{0});
        QVERIFY2(total >= 1000 * kScale * static_cast<double>(gaps.size()) - 100,
                 qPrintable(QStringLiteral("%1 ms for %2 gaps").arg(total).arg(gaps.size())));
    } else {
        // The typhoon is polled on all the same.
        QVERIFY(wait_until([&] { return typhoon_polls() >= before + 4; }));
        QCOMPARE(server.requests(), polls);
    }
    manager.stop_all();
    if (!log_line.isEmpty()) {
        QCOMPARE(log.count(log_line), 1);
    }
    const QString text_logged = log.text();
    QVERIFY(!text_logged.contains(QChar(0x01)));
    QVERIFY(!text_logged.contains(QString(1000, u'a')));

    // The settings file is still whole: the bad value never took it down.
    const QJsonDocument after = QJsonDocument::fromJson(read_file(file));
    QVERIFY(after.isObject());
    QVERIFY(after.object()
                .value(QStringLiteral("ENABLED_SOURCES"))
                .toObject()
                .value(catalog().TALVO_TYPHOON_HTTP)
                .toBool());
}

void TestHttpPolling::credentials_never_reach_the_log() {
    // Refused connections, a scheme that is not polled and a hostless address, each with a
    // user, a password and a query token.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    for (const QString& url :
         {QStringLiteral("http://alice:s3cr3t-pw@127.0.0.1:%1/feed.json?token=s3cr3t-q").arg(port),
          QStringLiteral("ftp://alice:s3cr3t-pw@feed.example/a?token=s3cr3t-q"),
          QStringLiteral("wss://alice:s3cr3t-pw@/ws?token=s3cr3t-q"),
          QStringLiteral("https://alice:s3cr3t-pw@feed.example:99999/a?token=s3cr3t-q")}) {
        LogCapture log;
        use_config(custom_config(url));
        Sink sink;
        HTTPPollingManager manager(sink.callback(), {kScale});
        manager.start_all_connections();
        if (!manager.polled_urls().isEmpty()) {
            QVERIFY(wait_until([&] { return log.contains(QStringLiteral("[custom] 轮询失败")); }));
        }
        manager.stop_all();
        QVERIFY2(!log.contains(QStringLiteral("s3cr3t")), qPrintable(log.text()));
        QVERIFY2(!log.contains(QStringLiteral("alice")), qPrintable(log.text()));
    }
}

void TestHttpPolling::stop_aborts_a_stalled_request_data() {
    QTest::addColumn<bool>("reload");
    QTest::newRow("stop_all") << false;
    QTest::newRow("reload") << true;
}

void TestHttpPolling::stop_aborts_a_stalled_request() {
    QFETCH(bool, reload);
    StubHttp server;
    server.stall = true;
    use_config(custom_config(server.url()));
    Sink sink;
    // Unscaled: the request's own time-out (15 s) would end it far later than the abort.
    HTTPPollingManager manager(sink.callback());
    manager.start_all_connections();
    QVERIFY(wait_until([&] { return server.requests() == 1; }));
    QElapsedTimer clock;
    clock.start();
    if (reload) {
        manager.reload_connections();
    } else {
        manager.stop_all();
    }
    const qint64 took = clock.elapsed();
    qInfo("%s with a stalled request: %lld ms", reload ? "reload" : "stop_all", took);
    QVERIFY(took < 10000);
    QVERIFY(wait_until([&] { return server.dropped() == 1; }));
    if (reload) {
        // The new connection polls at once and stalls in its turn.
        QVERIFY(wait_until([&] { return server.requests() == 2; }));
        QCOMPARE(manager.polled_urls(), QStringList{server.url()});
        manager.stop_all();
        QVERIFY(wait_until([&] { return server.dropped() == 2; }));
    }
    QCOMPARE(manager.get_custom_source_status(server.url()), QStringLiteral("unknown"));
    QCOMPARE(sink.size(), 0);
}

void TestHttpPolling::custom_source_with_its_own_certificate() {
    FeedSim sim({QStringLiteral("--services"), QStringLiteral("custom"), QStringLiteral("--tls")});
    QVERIFY2(sim.ready(), qPrintable(sim.log()));
    const QString answer = sim.command(QStringLiteral("body custom:/feed.json ") +
                                       QString::fromUtf8(flat(QStringLiteral("四川泸定"))));
    QVERIFY2(answer.startsWith(QLatin1String("ok")), qPrintable(answer));
    const QString url =
        QStringLiteral("https://127.0.0.1:%1/feed.json").arg(sim.port(QStringLiteral("custom")));
    auto config = custom_config(url);
    use_config(config);
    Sink sink;
    LogCapture log;
    HTTPPollingManager manager(sink.callback(), {kScale});
    manager.start_all_connections();
    QVERIFY(wait_until(
        [&] { return manager.get_custom_source_status(url) == QLatin1String("error"); }));
    QVERIFY(log.contains(QStringLiteral("[custom] 轮询失败")));
    QCOMPARE(sink.size(), 0);

    // The user's explicit choice for a server with a self-made certificate.
    auto insecure = std::make_shared<ConfigData>(*config);
    insecure->custom_data_source_insecure_ssl = true;
    use_config(insecure);
    manager.reload_connections();
    QVERIFY2(wait_until([&] { return sink.size() == 1; }), qPrintable(log.text().right(2000)));
    QCOMPARE(manager.get_custom_source_status(url), QStringLiteral("ok"));
    manager.stop_all();
}

void TestHttpPolling::typhoon_appears_moves_and_dissipates() {
    const QString url = catalog().TALVO_TYPHOON_HTTP;
    const QString ep = QStringLiteral("talvo:/get/typhoon.php");
    auto config = config_with({url});
    config->http_poll_intervals.set(url, 1);
    use_config(config);
    auto requests = [&] {
        const QString stats = sim_->command(QStringLiteral("stats ") + ep);
        return stats.section(QStringLiteral("requests="), 1)
            .section(QLatin1Char(' '), 0, 0)
            .toInt();
    };
    auto typhoon = [](const QString& time, double lat) {
        return QStringLiteral(
                   R"({"code":200,"msg":"success","Data":[{"tfid":"202412",)"
                   R"("name":"山陀儿","isactive":"1","latitude":"%1","longitude":"120.1",)"
                   R"("points":[{"time":"%2","strong":"强台风","power":"15"}]}]})")
            .arg(lat)
            .arg(time);
    };
    Sink sink;
    QString thread_name;
    std::mutex mutex;
    HTTPPollingManager manager(
        [&](const QString& name, const EventRecord& record) {
            {
                std::lock_guard lock(mutex);
                thread_name = QThread::currentThread()->objectName();
            }
            sink.callback()(name, record);
        },
        {kScale});
    manager.start_all_connections();
    QCOMPARE(manager.polled_urls(), QStringList{url});
    QVERIFY(wait_until([&] { return requests() >= 2; }));
    QCOMPARE(sink.size(), 0);  // no typhoon yet

    QVERIFY(sim_->command(QStringLiteral("store %1 %2")
                              .arg(ep, typhoon(QStringLiteral("2024-10-03 08:00:00"), 21.2)))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] { return sink.size() == 1; }));
    QVERIFY(sim_->command(QStringLiteral("store %1 %2")
                              .arg(ep, typhoon(QStringLiteral("2024-10-03 11:00:00"), 22.0)))
                .startsWith(QLatin1String("ok")));
    QVERIFY(wait_until([&] { return sink.size() == 2; }));
    QVERIFY(sim_->command(QStringLiteral("store %1 {\"msg\":\"当前无台风\"}").arg(ep))
                .startsWith(QLatin1String("ok")));
    const int before = requests();
    QVERIFY(wait_until([&] { return requests() >= before + 2; }));
    manager.stop_all();

    const QList<Delivered> items = sink.items();
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0].source_name, QStringLiteral("talvo_typhoon"));
    QCOMPARE(items[1].record.text(QStringLiteral("Ckposition")),
             QStringLiteral("北纬22.00°，东经120.10°"));
    std::lock_guard lock(mutex);
    QCOMPARE(thread_name, QStringLiteral("HTTPPoll-talvo_typhoon"));
}

QTEST_GUILESS_MAIN(TestHttpPolling)
#include "test_http_polling.moc"
