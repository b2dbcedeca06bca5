// Provider hooks, the parse pool and the backlog, seen through a provider of the tests' own
// on the custom-source route: a WebSocket server on loopback, an adapter that turns every
// object frame into a record (and can hold one until the test lets it go), and hooks whose
// steps each test writes.
#include "acquisition/websocket_manager.h"
#include "adapters/adapter_registry.h"
#include "config/config.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "config/source_catalog.h"
#include "manager_fixture.h"
#include "record/event_record.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QThreadPool>
#include <QTimeZone>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Holds whoever calls pass() while closed.
class Gate {
public:
    // Holds every later pass() caller until open().
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // The flag is cleared under the lock, and waiters are woken after the lock is released.
    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    // entered_ is counted before waiting, so a test can see that a thread has reached a closed
    // gate while it is still held there.
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        cv_.wait(lock, [this] { return !closed_; });
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    // Opens first so that any held thread leaves, then zeroes the count for the next test.
    void reset() {
        open();
        std::lock_guard lock(mutex_);
        entered_ = 0;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    int entered_ = 0;
};

// One gate shared by the adapter's parse on a pool thread and by the test on its own thread.
Gate& parse_gate() {
    static Gate gate;
    return gate;
}

// Counts DummyAdapter constructions; init() resets it to 0 for each test.
std::atomic<int> g_adapters_built{0};

// Every object frame is a record; {"hold": true} waits at the parse gate first.
class DummyAdapter : public BaseAdapter {
public:
    DummyAdapter(QString name, QString url) : BaseAdapter(std::move(name), std::move(url)) {
        ++g_adapters_built;
    }
    // A frame that is not an object gives no record; an object with "hold" true blocks this parse
    // thread at the gate until the test opens it.
    std::optional<EventRecord> parse(const QJsonValue& raw) override {
        if (!raw.isObject()) {
            return std::nullopt;
        }
        const QJsonObject o = raw.toObject();
        if (o.value(QStringLiteral("hold")).toBool()) {
            parse_gate().pass();
        }
        return EventRecord(o);
    }
};

// Steps the test fills in; unset steps go straight on.
class DummyHooks : public ConnectionHooks {
public:
    using Step = std::function<void(WebSocketConnection&, std::function<void()>)>;
    // Applies only to the dummy server's URL, so other sources, such as P2PQuake in the last test,
    // never run these steps.
    explicit DummyHooks(QString url) : url_(std::move(url)) {}
    bool applies_to(const QString& url) const override { return url == url_; }
    // An unset step calls its continuation at once; a set step decides when, or whether, to call
    // it.
    void before_open(WebSocketConnection& c, std::function<void()> proceed) override {
        before ? before(c, std::move(proceed)) : proceed();
    }
    void after_open(WebSocketConnection& c, std::function<void()> done) override {
        after ? after(c, std::move(done)) : done();
    }
    Step before;
    Step after;

private:
    QString url_;
};

// The provider's side: a WebSocket server on loopback that records what its clients do.
class DummyServer {
public:
    // Listens on a free loopback port. Each accepted socket is parented to the server, so it is
    // freed with it, and `clients` holds QPointers that turn null if a socket is deleted first.
    // Text messages are collected in arrival order.
    DummyServer() : server_(QStringLiteral("dummy"), QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            while (server_.hasPendingConnections()) {
                QWebSocket* ws = server_.nextPendingConnection();
                ws->setParent(&server_);
                request_urls << ws->requestUrl();
                clients << ws;
                QObject::connect(ws, &QWebSocket::textMessageReceived, ws,
                                 [this](const QString& t) { texts << t; });
            }
        });
    }
    QString url() const {
        return QStringLiteral("ws://127.0.0.1:%1/feed").arg(server_.serverPort());
    }
    // The most recent connection, or null before any client has connected.
    QWebSocket* client() const { return clients.isEmpty() ? nullptr : clients.last().data(); }
    // Sends to the most recent client; a client must already have connected.
    void send(const QJsonObject& frame) {
        client()->sendTextMessage(
            QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }

    QList<QUrl> request_urls;
    QList<QPointer<QWebSocket>> clients;
    QStringList texts;

private:
    QWebSocketServer server_;
};

// The event id "e<seq>" and the "seq" field let a test check delivery order from the records
// alone.
QJsonObject report(int seq) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("report")},
                       {QStringLiteral("source_type"), QStringLiteral("dummy")},
                       {QStringLiteral("event_id"), QStringLiteral("e%1").arg(seq)},
                       {QStringLiteral("seq"), seq}};
}

// Gives -1 for a record without "seq".
int seq_of(const Delivered& d) {
    return d.record.object().value(QStringLiteral("seq")).toInt(-1);
}

}  // namespace

class TestConnectionHooks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void a_hook_chooses_the_url_opened();
    void a_hook_waits_for_credentials_without_counting_attempts();
    void a_hook_frame_goes_before_queued_messages();
    void a_hook_record_is_dispatched_in_frame_order();
    void a_hook_writes_settings_through_the_user_interface_thread();
    void the_adapter_is_built_once_per_url();
    void a_full_backlog_gives_up_the_oldest_frames();
    void a_slow_parse_never_holds_another_connection();

private:
    // The dummy provider as the custom source, with `keys` switched on besides.
    void start(const QStringList& keys = {}, const std::function<void(ConfigData&)>& tweak = {});
    bool wait_connected();

    std::unique_ptr<TestHome> home_;
    QTemporaryDir endpoints_dir_;
    SimPorts ports_;
    std::unique_ptr<DummyServer> server_;
    // Owned by the manager after add_hooks; cleared in cleanup so no test reaches a previous
    // test's hooks.
    DummyHooks* hooks_ = nullptr;  // owned by the manager
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<WebSocketRunner> runner_;
};

void TestConnectionHooks::initTestCase() {
    home_ = std::make_unique<TestHome>();
    // A port of 0 would mean the simulator's ports were not found.
    ports_ = point_deployment_at_simulator(endpoints_dir_);
    QVERIFY(ports_.p2pquake > 0);
    // Registered under "CustomAdapter", so the custom-source route builds a DummyAdapter for the
    // dummy server's URL.
    AdapterRegistry::instance().register_adapter(
        QStringLiteral("CustomAdapter"), [](const QString& name, const QString& url) {
            return std::make_unique<DummyAdapter>(name, url);
        });
}

void TestConnectionHooks::init() {
    // A fresh server for each test, on a fresh port, so each test has its own custom-source URL
    // and hook target.
    server_ = std::make_unique<DummyServer>();
    sink_ = std::make_unique<Sink>();
    parse_gate().reset();
    g_adapters_built = 0;
}

void TestConnectionHooks::cleanup() {
    // Opened before stopping, so a parse still held at the gate returns and the stop can finish.
    parse_gate().open();  // a held parse would keep the manager's pool from finishing
    if (runner_) {
        QVERIFY(runner_->stop());
        runner_.reset();
    }
    server_.reset();
    sink_.reset();
    hooks_ = nullptr;
}

// Builds the config and the runner and adds the hooks, but does not start the runner; tests set
// hooks_->before or hooks_->after in between, so the steps are in place before the first dial.
void TestConnectionHooks::start(const QStringList& keys,
                                const std::function<void(ConfigData&)>& tweak) {
    // The program's ping settings: megabytes in flight may hold a pong back on a slow
    // (sanitizer) build, and no test here needs a dead peer found fast.
    std::shared_ptr<ConfigData> config = config_with(keys, false);
    config->custom_data_source_url = server_->url();
    // The tweak runs before use_config, so it is part of the settings the runner starts with.
    if (tweak) {
        tweak(*config);
    }
    use_config(config);
    WebSocketManagerOptions options;
    options.time_scale = kTimeScale;
    runner_ = std::make_unique<WebSocketRunner>(sink_->callback(), options);
    auto hooks = std::make_unique<DummyHooks>(server_->url());
    hooks_ = hooks.get();
    runner_->manager()->add_hooks(std::move(hooks));
}

// Connected means both sides agree: the server has accepted a client, and the manager reports the
// configured URL as active.
bool TestConnectionHooks::wait_connected() {
    return wait_until([this] {
        return server_->client() != nullptr &&
               runner_->manager()->is_connection_active(server_->url());
    });
}

void TestConnectionHooks::a_hook_chooses_the_url_opened() {
    start();
    // Dials the configured URL with a query added; the server should see the query, while status,
    // health and logs use only the URL as configured.
    hooks_->before = [](WebSocketConnection& c, std::function<void()> proceed) {
        QUrl dial(c.url());
        dial.setQuery(QStringLiteral("key=s3cret-token"));
        c.set_dial_url(dial);
        proceed();
    };
    LogCapture log;
    runner_->start();
    QVERIFY(wait_connected());
    QCOMPARE(server_->request_urls.last().query(), QStringLiteral("key=s3cret-token"));
    // Status, health and logs know the configured URL only.
    const QString url = server_->url();
    QCOMPARE(runner_->manager()->get_connection_status().value(url), QStringLiteral("connected"));
    QVERIFY(runner_->manager()->get_health_status().contains(url));
    QVERIFY(log.contains(QStringLiteral("已连接到 ") + url));
    // The dial query must never reach the log.
    QVERIFY(!log.contains(QStringLiteral("s3cret")));
}

void TestConnectionHooks::a_hook_waits_for_credentials_without_counting_attempts() {
    // Two counted failures would pause the source for good.
    start({}, [](ConfigData& c) { c.ws_config.max_reconnect_attempts = 2; });
    auto credentials = std::make_shared<std::atomic<bool>>(false);
    auto waits = std::make_shared<std::atomic<int>>(0);
    auto flag_seen = std::make_shared<std::atomic<bool>>(true);
    hooks_->before = [credentials, waits, flag_seen](WebSocketConnection& c,
                                                     std::function<void()> proceed) {
        // Stays true only if the run flag was set on every call of the step.
        flag_seen->store(flag_seen->load() && c.run_flag());
        if (credentials->load()) {
            proceed();
            return;
        }
        // Without credentials the step reports the connection unconnected and asks to be tried
        // again in 1 s, without calling proceed, so no dial is made.
        c.set_state(QStringLiteral("unconnected"));
        ++*waits;
        c.retry_later(1.0);
    };
    LogCapture log;
    runner_->start();
    const QString url = server_->url();
    QVERIFY(wait_until([&] {
        return waits->load() >= 4 && runner_->manager()->get_connection_status().value(url) ==
                                         QLatin1String("unconnected");
    }));
    // No dial reached the server while the step was waiting.
    QVERIFY(server_->request_urls.isEmpty());
    credentials->store(true);
    QVERIFY(wait_connected());
    QVERIFY(flag_seen->load());
    QVERIFY(!log.contains(QStringLiteral("重连失败")));
    // The first real failure after the waits is the first counted attempt.
    server_->client()->close(QWebSocketProtocol::CloseCodeGoingAway);
    QVERIFY(wait_until([&] { return log.contains(QStringLiteral("秒后重连(第1次)")); }));
}

void TestConnectionHooks::a_hook_frame_goes_before_queued_messages() {
    start();
    // The after-open step holds until the test lets it send its token.
    auto held = std::make_shared<std::function<void()>>();
    hooks_->after = [held](WebSocketConnection& c, std::function<void()> done) {
        // The connection may be destroyed before the test calls the held step; in that case the
        // QPointer is null and neither the token nor done() is sent.
        QPointer<WebSocketConnection> self(&c);
        *held = [self, done] {
            if (self) {
                self->send_text(QStringLiteral("token"));
                done();
            }
        };
    };
    runner_->start();
    QVERIFY(wait_connected());
    WebSocketManager* manager = runner_->manager();
    // Both messages are queued while the after-open step is still holding; they must be written
    // only after its token.
    QVERIFY(manager->send_message(server_->url(), QStringLiteral("queued-1")));
    QVERIFY(manager->send_message(server_->url(), QStringLiteral("queued-2")));
    // Posted after the queue's own nudge: by now a queue written too early has been written.
    QMetaObject::invokeMethod(
        manager, [held] { (*held)(); }, Qt::QueuedConnection);
    QVERIFY(wait_until([&] { return server_->texts.size() >= 3; }));
    // The token first, then the queued messages in the order they were queued.
    QCOMPARE(server_->texts, (QStringList{QStringLiteral("token"), QStringLiteral("queued-1"),
                                          QStringLiteral("queued-2")}));
}

void TestConnectionHooks::a_hook_record_is_dispatched_in_frame_order() {
    start();
    auto connection = std::make_shared<std::atomic<WebSocketConnection*>>(nullptr);
    // Keeps the connection so the test can later post a bootstrap record on that connection's
    // thread.
    hooks_->after = [connection](WebSocketConnection& c, std::function<void()> done) {
        connection->store(&c);
        done();
    };
    runner_->start();
    QVERIFY(wait_connected());
    WebSocketManager* manager = runner_->manager();
    const QString url = server_->url();
    // Record 1 blocks in its parse; record 2 is received while it waits, and frames_received
    // reaching 2 confirms this.
    parse_gate().close();
    QJsonObject first = report(1);
    first.insert(QStringLiteral("hold"), true);
    server_->send(first);
    QVERIFY(wait_until([] { return parse_gate().entered() == 1; }));
    server_->send(report(2));
    QVERIFY(wait_until([&] { return manager->connection_stats(url).frames_received == 2; }));

    // A bootstrap record: an early warning an hour old, of a type reported under its own name.
    const QDateTime hour_ago =
        QDateTime::currentDateTime().toTimeZone(QTimeZone("Asia/Shanghai")).addSecs(-3600);
    EventRecord fetched(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("warning")},
        {QStringLiteral("source_type"), QStringLiteral("wolfx_jma_eew")},
        {QStringLiteral("event_id"), QStringLiteral("boot")},
        {QStringLiteral("shock_time"), hour_ago.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
        {QStringLiteral("seq"), 3}});
    auto queued = std::make_shared<std::atomic<bool>>(false);
    WebSocketConnection* c = connection->load();
    QVERIFY(c != nullptr);
    // Posted to the connection's own thread; `queued` turns true once deliver_record has returned
    // there.
    QMetaObject::invokeMethod(
        c,
        [c, fetched, queued] {
            c->deliver_record(fetched);
            queued->store(true);
        },
        Qt::QueuedConnection);
    QVERIFY(wait_until([&] { return queued->load(); }));
    server_->send(report(4));
    QVERIFY(wait_until([&] { return manager->connection_stats(url).frames_received == 3; }));
    // Three frames received plus one bootstrap record, and nothing delivered: nothing may pass the
    // held record 1.
    QCOMPARE(sink_->size(), 0);
    parse_gate().open();

    QVERIFY(wait_until([&] { return sink_->size() >= 4; }));
    const QList<Delivered> items = sink_->items();
    QCOMPARE(items.size(), 4);
    QList<int> order;
    for (const Delivered& d : items) {
        order << seq_of(d);
    }
    // The bootstrap record takes its place between the frames, not ahead of the held parse.
    QCOMPARE(order, (QList<int>{1, 2, 3, 4}));
    // The same dispatch as a frame's: its own source name, the validity window applied.
    QCOMPARE(items.at(2).source_name, QStringLiteral("wolfx_jma_eew"));
    // The hour-old warning is marked expired, while the fresh frame record is not.
    QVERIFY(items.at(2).record.flag(QStringLiteral("_ws_expired")));
    QCOMPARE(items.at(0).source_name, QStringLiteral("custom"));
    QVERIFY(!items.at(0).record.flag(QStringLiteral("_ws_expired")));
}

void TestConnectionHooks::a_hook_writes_settings_through_the_user_interface_thread() {
    start();
    struct Answer {
        std::mutex mutex;
        bool called = false;
        bool saved = false;
        QString thread;
    };
    auto answer = std::make_shared<Answer>();
    // The hook asks for a settings change and a callback with the result; the callback records
    // whether the write was saved and the name of the thread it ran on.
    hooks_->after = [answer](WebSocketConnection& c, std::function<void()> done) {
        c.write_config(
            [](ConfigData& config) {
                config.ws_config.talvo_refresh_token = QStringLiteral("fresh-refresh-token");
                config.ws_config.talvo_refresh_expire_at = 1893456000.0;
            },
            [answer](bool saved) {
                std::lock_guard lock(answer->mutex);
                answer->called = true;
                answer->saved = saved;
                answer->thread = QThread::currentThread()->objectName();
            });
        done();
    };
    // Secret fields need a keyring to reach the file; the expiry beside the token does not.
    Config store(home_->path() + QStringLiteral("/write-back/settings.json"));
    QThread* applied_on = nullptr;
    QObject receiver;  // on this thread, and gone with the test
    // The receiver lives on the test thread, so the write is applied there; applied_on proves it.
    connect(runner_->manager(), &WebSocketManager::config_write_requested, &receiver,
            [&store, &applied_on](const ConfigWriteBack& w) {
                applied_on = QThread::currentThread();
                apply_config_write_back(store, w);
            });
    runner_->start();
    QVERIFY(wait_until([&] {
        std::lock_guard lock(answer->mutex);
        return answer->called;
    }));
    QCOMPARE(applied_on, QThread::currentThread());
    {
        std::lock_guard lock(answer->mutex);
        QVERIFY(answer->saved);
        // The result is reported back on the connection's own thread.
        QCOMPARE(answer->thread, QStringLiteral("WebSocketThread"));
    }
    QCOMPARE(store.ws_config.talvo_refresh_token, QStringLiteral("fresh-refresh-token"));
    // Only the expiry is checked in the reread file, because the token is a secret field that
    // needs a keyring to be written out.
    Config reread(store.config_file());
    QCOMPARE(reread.ws_config.talvo_refresh_expire_at, 1893456000.0);
    // The connection's own view of the settings was never written to.
    QVERIFY(current_config()->ws_config.talvo_refresh_token.isEmpty());
}

void TestConnectionHooks::the_adapter_is_built_once_per_url() {
    start();
    LogCapture log;
    runner_->start();
    QVERIFY(wait_connected());
    // A reconnect and two reloads keep the connection's adapter.
    server_->client()->close(QWebSocketProtocol::CloseCodeGoingAway);
    QVERIFY(wait_until([&] {
        return server_->clients.size() == 2 &&
               runner_->manager()->is_connection_active(server_->url());
    }));
    runner_->reload();
    runner_->reload();
    // The record reaches the sink through the reconnected client, with the adapter still built
    // only once.
    server_->send(report(1));
    QVERIFY(wait_until([&] { return sink_->size() == 1; }));
    QCOMPARE(g_adapters_built.load(), 1);
    // A URL no adapter serves is decided, and warned about, once.
    const QString unknown = QStringLiteral("ws://127.0.0.1:9/nothing-here");
    // Asked three times, the unknown URL must produce one warning only.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!runner_->manager()->has_adapter(unknown));
    }
    QCOMPARE(log.count(QStringLiteral("未识别的 WebSocket URL，跳过建连")), 1);
}

void TestConnectionHooks::a_full_backlog_gives_up_the_oldest_frames() {
    start();
    runner_->start();
    QVERIFY(wait_connected());
    WebSocketManager* manager = runner_->manager();
    const QString url = server_->url();
    LogCapture log;
    parse_gate().close();
    QJsonObject first = report(0);
    first.insert(QStringLiteral("hold"), true);
    server_->send(first);
    QVERIFY(wait_until([] { return parse_gate().entered() == 1; }));
    // 6 MB behind the held frame.
    constexpr int kFrames = 3000;
    const QString pad(2000, QLatin1Char('x'));
    for (int i = 1; i <= kFrames; ++i) {
        QJsonObject frame = report(i);
        frame.insert(QStringLiteral("pad"), pad);
        server_->send(frame);
    }
    // Up to 30 s for all 3001 frames to be received, the held one included.
    QVERIFY(wait_until(
        [&] { return manager->connection_stats(url).frames_received == quint64(kFrames) + 1; },
        30000));
    const ConnectionStats full = manager->connection_stats(url);
    QVERIFY(full.frames_dropped > 0);
    // Dropping keeps the pending bytes under 8 MiB even though about 6 MB were sent.
    QVERIFY2(full.bytes_pending < 8 * 1024 * 1024, qPrintable(QString::number(full.bytes_pending)));
    parse_gate().open();

    // For example, 1000 dropped frames leave 2000 kept; items 1 to 2000 then carry seq 1001 to
    // 3000, the newest frames, in order.
    const int kept = kFrames - static_cast<int>(full.frames_dropped);
    QVERIFY(wait_until([&] { return sink_->size() == 1 + kept; }, 30000));
    // The held frame, then the newest frames in order.
    const QList<Delivered> items = sink_->items();
    QCOMPARE(seq_of(items.first()), 0);
    for (int i = 1; i < items.size(); ++i) {
        QCOMPARE(seq_of(items.at(i)), kFrames - kept + i);
    }
    // The backlog warning appears once, with the number of frames dropped.
    QVERIFY(wait_until([&] { return log.contains(QStringLiteral("待处理帧积压过多")); }));
    QCOMPARE(log.count(QStringLiteral("待处理帧积压过多")), 1);
    QVERIFY(log.contains(QStringLiteral("已丢弃最早的 %1 帧").arg(full.frames_dropped)));
}

void TestConnectionHooks::a_slow_parse_never_holds_another_connection() {
    const SourceCatalog& c = catalog();
    FeedSim sim(simulator_port_arguments(ports_));
    QVERIFY(sim.ready());
    // Image rendering and the like keep every thread of Qt's shared pool busy meanwhile.
    auto busy = std::make_shared<Gate>();
    busy->close();
    struct Release {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->open(); }
    } release{busy};
    QThreadPool* shared = QThreadPool::globalInstance();
    const int threads = shared->maxThreadCount();
    for (int i = 0; i < threads; ++i) {
        shared->start([busy] { busy->pass(); });
    }
    QVERIFY(wait_until([&] { return busy->entered() == threads; }));

    // The master switch and P2PQuake are on besides the dummy source, so two connections run side
    // by side.
    start({AUX_SOURCES_MASTER_KEY, c.P2PQUAKE_WSS_URL});
    runner_->start();
    QVERIFY(wait_connected());
    QVERIFY(
        wait_until([&] { return runner_->manager()->is_connection_active(c.P2PQUAKE_WSS_URL); }));
    parse_gate().close();
    QJsonObject held = report(1);
    held.insert(QStringLiteral("hold"), true);
    // Record 1 blocks its parse; record 2 queues behind it on the same connection.
    server_->send(held);
    server_->send(report(2));
    QVERIFY(wait_until([] { return parse_gate().entered() == 1; }));

    // "clients=1" confirms the simulator sent the frame to one connected client.
    QVERIFY(sim.command(QStringLiteral("send p2pquake:/v2/ws ") + eew_frame(7))
                .contains(QLatin1String("clients=1")));
    // The P2PQuake record is delivered while the dummy parse is still held and the shared pool is
    // full.
    QVERIFY(wait_until([&] { return sink_->size() == 1; }));
    QCOMPARE(sink_->items().first().source_name, QStringLiteral("p2pquake_eew"));
    parse_gate().open();
    // The held connection's frames follow, still in their order.
    QVERIFY(wait_until([&] { return sink_->size() == 3; }));
    QCOMPARE(seq_of(sink_->items().at(1)), 1);
    QCOMPARE(seq_of(sink_->items().at(2)), 2);
}

QTEST_GUILESS_MAIN(TestConnectionHooks)
#include "test_connection_hooks.moc"
