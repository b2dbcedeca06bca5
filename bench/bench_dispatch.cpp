// Frames per second through the frame dispatch (decode, repair when needed, adapter, source
// name, validity window) for P2PQuake, Wolfx, Kovra and WeJet frames (single frames, a Kovra
// snapshot of all 24 sub-sources, a WeJet first-connection array; place-name data loaded, no
// remarks pages fetched), next to the bare JSON decode of the same frames; the ratio of the
// two is printed at the end. Then the P2PQuake frames through a live connection of the
// manager on loopback (socket, backlog, parse pool, dispatch, message callback), in bursts.
#include "acquisition/frame_dispatch.h"
#include "acquisition/websocket_manager.h"
#include "adapters/adapter_registry.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "pipeline/place_names.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using namespace lumaris;

namespace {

// Reads a fixture below LUMARIS_TEST_DATA and writes it back as compact JSON, so the frames carry
// no indentation or line breaks. A missing file ends the whole process with status 1 before any
// benchmark runs, so no feed is measured on partial data.
QByteArray compact(const QString& relative) {
    QFile f(QStringLiteral(LUMARIS_TEST_DATA "/") + relative);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "missing fixture %s\n", qPrintable(relative));
        std::exit(1);
    }
    return QJsonDocument::fromJson(f.readAll()).toJson(QJsonDocument::Compact);
}

// Each element of a fixture that holds a list of frames, as received.
std::vector<QByteArray> compact_elements(const QString& relative) {
    std::vector<QByteArray> out;
    // Decodes the compacted array again and writes each element out as its own compact object. An
    // element that is not an object becomes an empty object through toObject.
    for (const QJsonValue& v : QJsonDocument::fromJson(compact(relative)).array()) {
        out.push_back(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    }
    return out;
}

// One measured feed. The adapter class name goes to the registry, and the source name and URL go
// into the dispatch context. The frames are cycled round-robin. An empty provider means the plain
// settings of bench_config are used.
struct Feed {
    QString adapter_class;
    QString source_name;
    QString url;
    std::vector<QByteArray> frames;
    QString provider;  // an aggregate provider's feed runs with that provider active
};

// Names of the feeds, in the order they are measured and reported.
const char* const kFeeds[] = {"p2pquake",       "wolfx",        "kovra_updates",
                              "kovra_snapshot", "whews_frames", "whews_replay"};

// Builds the whole table once, on the first call, through a function-local static, so every
// fixture is read only once. The catalogue URLs are also read only then, which is after main has
// set the endpoints variable. An unknown name throws std::out_of_range from at().
const Feed& feed(const QString& name) {
    static const std::map<QString, Feed> feeds = [] {
        const SourceCatalog& c = catalog();
        std::map<QString, Feed> out;
        out[QStringLiteral("p2pquake")] = {QStringLiteral("P2PQuakeWebSocketAdapter"),
                                           QStringLiteral("p2pquake_ws"),
                                           c.P2PQUAKE_WSS_URL,
                                           {compact(QStringLiteral("p2pquake/556_noto.json")),
                                            compact(QStringLiteral("p2pquake/552_noto.json")),
                                            compact(QStringLiteral("p2pquake/551_noto.json")),
                                            compact(QStringLiteral("p2pquake/556_cancel.json"))},
                                           QString()};
        out[QStringLiteral("wolfx")] = {QStringLiteral("WolfxAdapter"),
                                        QStringLiteral("wolfx_all_eew"),
                                        c.WOLFX_ALL_EEW_URL,
                                        {compact(QStringLiteral("wolfx/jma_eew.json")),
                                         compact(QStringLiteral("wolfx/sc_eew.json")),
                                         compact(QStringLiteral("wolfx/cenc_eew.json")),
                                         compact(QStringLiteral("wolfx/fj_eew.json")),
                                         compact(QStringLiteral("wolfx/cq_eew.json"))},
                                        QString()};
        // The update fixture is split into one frame per array element. The snapshot below is the
        // whole initial file sent as a single frame. The WeJet pair splits the same way:
        // frames.json per element, replay.json whole.
        out[QStringLiteral("kovra_updates")] = {
            QStringLiteral("KovraAdapter"), QStringLiteral("all"), c.KOVRA_ALL_URL,
            compact_elements(QStringLiteral("kovra/updates.json")), DATA_PROVIDER_KOVRA};
        out[QStringLiteral("kovra_snapshot")] = {
            QStringLiteral("KovraAdapter"),
            QStringLiteral("all"),
            c.KOVRA_ALL_URL,
            {compact(QStringLiteral("kovra/initial_all.json"))},
            DATA_PROVIDER_KOVRA};
        out[QStringLiteral("whews_frames")] = {
            QStringLiteral("WhewsAdapter"), QStringLiteral("whews_all"),
            whews_ws_url(QStringLiteral("all")),
            compact_elements(QStringLiteral("whews/frames.json")), DATA_PROVIDER_WHEWS};
        out[QStringLiteral("whews_replay")] = {QStringLiteral("WhewsAdapter"),
                                               QStringLiteral("whews_all"),
                                               whews_ws_url(QStringLiteral("all")),
                                               {compact(QStringLiteral("whews/replay.json"))},
                                               DATA_PROVIDER_WHEWS};
        return out;
    }();
    return feeds.at(name);
}

// Settings shared by the plain feeds, built once. They are the defaults plus the 551 parse flag,
// the auxiliary master key, and the P2PQuake and Wolfx connections. ws_urls is rebuilt after the
// enables so the ordered list reflects them. The stagger of zero lets the connection benchmark's
// runner open its sockets at once.
std::shared_ptr<const ConfigData> bench_config() {
    static const std::shared_ptr<const ConfigData> config = [] {
        auto c = std::make_shared<ConfigData>();
        c->apply_default_source_table();
        c->message_config.set_parse_flag(QStringLiteral("p2pquake_parse_551"), true);
        c->enabled_sources.set(AUX_SOURCES_MASTER_KEY, true);
        c->enabled_sources.set(catalog().P2PQUAKE_WSS_URL, true);
        c->enabled_sources.set(catalog().WOLFX_ALL_EEW_URL, true);
        c->ws_urls = c->_build_ws_urls_ordered();
        c->ws_config.startup_stagger_seconds = 0;
        return std::shared_ptr<const ConfigData>(c);
    }();
    return config;
}

// An aggregate provider active, its connection on and every parse switch on.
std::shared_ptr<const ConfigData> provider_config(const QString& provider) {
    // Copies bench_config rather than changing it, so the shared settings stay as they are for the
    // plain feeds. Only the chosen provider's connection key is switched on. Every flag listed in
    // parse_flag_defaults is forced on. A new copy is made on each call, so each dispatch run gets
    // its own.
    auto c = std::make_shared<ConfigData>(*bench_config());
    c->data_provider = provider;
    c->enabled_sources.set(catalog().KOVRA_ALL_URL, provider == DATA_PROVIDER_KOVRA);
    c->enabled_sources.set(WHEWS_MASTER_KEY, provider == DATA_PROVIDER_WHEWS);
    for (const auto& [flag, on] : MessageConfig::parse_flag_defaults()) {
        c->message_config.set_parse_flag(flag, true);
    }
    c->gui_config.performance_mode = QStringLiteral("high");
    return c;
}

// What current_config() gives the adapters while a feed is measured.
std::shared_ptr<const ConfigData> g_feed_config;

// The adapter is created by class name through the registry. Its context carries the same config
// that current_config() hands out through g_feed_config, so the adapter and the dispatch see one
// set of settings. For an aggregate provider, the adapter is given the source type its manager
// would assign.
void BM_Dispatch(benchmark::State& state, const QString& name) {
    const Feed& f = feed(name);
    std::unique_ptr<BaseAdapter> adapter =
        AdapterRegistry::instance().create(f.adapter_class, f.source_name, f.url);
    FrameContext ctx;
    ctx.url = f.url;
    ctx.source_name = f.source_name;
    ctx.config = f.provider.isEmpty() ? bench_config() : provider_config(f.provider);
    // This stays set after the run ends. The next dispatch run replaces it, and BM_Connection
    // clears it.
    g_feed_config = ctx.config;
    if (f.provider == DATA_PROVIDER_KOVRA) {
        adapter->_manager_source_type = QStringLiteral("all");
    } else if (f.provider == DATA_PROVIDER_WHEWS) {
        adapter->_manager_source_type = QStringLiteral("whews_all");
    }
    std::size_t i = 0;
    std::size_t records = 0;
    for (auto _ : state) {
        // Frames are taken round-robin. With the four P2PQuake frames, iterations 0, 4, 8 and so
        // on reuse the first frame.
        const FrameOutcome out = process_frame(f.frames[i++ % f.frames.size()], *adapter, ctx);
        for (const Delivery& d : out.deliveries) {
            // Copies that only mark a source as parsed are not records shown.
            records += d.record.parse_status_only() ? 0 : 1;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Divides by at least one, so a run with no iterations reports zero records per frame instead
    // of dividing by zero.
    state.counters["records_per_frame"] =
        static_cast<double>(records) /
        static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

// The baseline for the ratio. It uses the same frames in the same rotation but only decodes the
// JSON, so dispatch time divided by this time is the overhead beyond parsing.
void BM_BareDecode(benchmark::State& state, const QString& name) {
    const Feed& f = feed(name);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.frames[i++ % f.frames.size()]));
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The P2PQuake service on loopback, as the deployment names it.
struct LoopbackFeed {
    // Listens without TLS, which matches the ws scheme written into the endpoints file.
    QWebSocketServer server{QStringLiteral("bench"), QWebSocketServer::NonSecureMode};
    // Holds the endpoints file for as long as the static lives.
    QTemporaryDir dir;
    // The most recently accepted socket. It stays null until the manager connects.
    QWebSocket* client = nullptr;
};

// A function-local static, so the server and its endpoints file outlive main's setup and every
// benchmark.
LoopbackFeed& loopback() {
    static LoopbackFeed feed;
    return feed;
}

// Before anything reads the catalogue: the deployment points P2PQuake at the local server.
void point_p2pquake_at_loopback() {
    LoopbackFeed& f = loopback();
    // Port 0 lets the system pick a free port. serverPort() below reads the port that was actually
    // chosen.
    f.server.listen(QHostAddress::LocalHost, 0);
    // Keeps only the latest pending connection. Parenting it to the server ties its lifetime to
    // the server's.
    QObject::connect(&f.server, &QWebSocketServer::newConnection, &f.server, [&f] {
        while (f.server.hasPendingConnections()) {
            f.client = f.server.nextPendingConnection();
            f.client->setParent(&f.server);
        }
    });
    const QJsonObject services{
        {QStringLiteral("p2pquake"),
         QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                     {QStringLiteral("port"), static_cast<int>(f.server.serverPort())},
                     {QStringLiteral("scheme"), QStringLiteral("ws")}}},
        {QStringLiteral("wolfx"), QJsonObject{{QStringLiteral("host"), QString()}}}};
    const QString path = f.dir.filePath(QStringLiteral("endpoints.json"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        std::exit(1);
    }
    out.write(QJsonDocument(QJsonObject{{QStringLiteral("services"), services}}).toJson());
    out.close();
    // The deployment reads this variable to locate the endpoints file. It must be set before the
    // first call to catalog(), or P2PQuake keeps its usual address.
    qputenv(kEndpointsEnvVar, path.toUtf8());
}

// Pumps this thread's event loop in slices of up to 5 ms until done() returns true. It returns
// false once timeout_ms has passed; the default is 30 s. The loopback server and its sockets only
// make progress while events are processed here.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Each iteration sends a burst of 256 frames from the server side, then waits until the message
// callback has counted 256 more records. The rate therefore covers socket, backlog, parse pool,
// dispatch and callback. main sets this run to real time, because most of the work happens outside
// the measuring thread.
void BM_Connection(benchmark::State& state) {
    constexpr int kBurst = 256;
    const Feed& f = feed(QStringLiteral("p2pquake"));
    // The live connection runs with the plain settings, not the last aggregate feed's.
    g_feed_config.reset();
    // Atomic because the callback's increments and this thread's reads may come from different
    // threads.
    std::atomic<qint64> delivered{0};
    WebSocketRunner runner(
        [&delivered](const QString&, const EventRecord&) { delivered.fetch_add(1); });
    runner.start();
    LoopbackFeed& lf = loopback();
    // The run is skipped when the server has no client, or when the manager does not report the
    // P2PQuake connection as active within the timeout.
    if (!spin_until([&] {
            return lf.client != nullptr &&
                   runner.manager()->is_connection_active(catalog().P2PQUAKE_WSS_URL);
        })) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<QString> frames;
    // The frames are converted to QString once, before timing starts, because sendTextMessage
    // takes QString.
    for (const QByteArray& frame : f.frames) {
        frames.push_back(QString::fromUtf8(frame));
    }
    qint64 sent = 0;
    for (auto _ : state) {
        // Taking the count before sending means records left over from earlier bursts never
        // satisfy this burst's wait.
        const qint64 base = delivered.load();
        for (int i = 0; i < kBurst; ++i) {
            lf.client->sendTextMessage(frames[static_cast<std::size_t>(sent++) % frames.size()]);
        }
        // Every frame of the feed gives one record (551 is switched on here).
        const qint64 expected = base + kBurst;
        if (!spin_until([&] { return delivered.load() >= expected; })) {
            state.SkipWithError("records missing");
            break;
        }
    }
    // Counts frames, not iterations. For example, 100 iterations in 2 s give 100 × 256 / 2 = 12
    // 800 frames per second.
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBurst, benchmark::Counter::kIsRate);
    runner.stop();
    // Cleared so that a repeated run waits for a fresh connection instead of using a socket that
    // may be gone.
    lf.client = nullptr;
}

// Prints dispatch time over decode time per feed after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores the CPU time per iteration for each plain iteration run. Aggregates such as mean or
    // median are ignored. Microsecond times are multiplied by 1000 so every stored value is in
    // nanoseconds; the dispatch and decode runs keep the default nanosecond unit. The runs are
    // then passed on to ConsoleReporter for the usual table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
                ns_per_frame_[run.benchmark_name()] =
                    run.GetAdjustedCPUTime() *
                    (run.time_unit == benchmark::kMicrosecond ? 1000.0 : 1.0);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // After the table, prints one line per feed in kFeeds order. For example, 20 000 ns for
    // dispatch and 4 000 ns for decode print 50 000 and 250 000 frames/s and a ratio of 5.00. A
    // feed is left out when either run was filtered out, or when its decode time is zero.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* name : kFeeds) {
            const auto d = ns_per_frame_.find(std::string("BM_Dispatch/") + name);
            const auto b = ns_per_frame_.find(std::string("BM_BareDecode/") + name);
            if (d != ns_per_frame_.end() && b != ns_per_frame_.end() && b->second > 0) {
                std::printf(
                    "%-14s dispatch %8.0f frames/s, bare decode %8.0f frames/s, ratio %.2f\n", name,
                    1e9 / d->second, 1e9 / b->second, d->second / b->second);
            }
        }
    }

private:
    // Keyed by the full registered name, such as "BM_Dispatch/wolfx".
    std::map<std::string, double> ns_per_frame_;
};

}  // namespace

// The order matters. The Qt application comes first for the sockets, and the loopback endpoints
// are written before anything reads the catalogue. The config source and the place-name directory
// are set before any adapter runs. Benchmarks are registered before Initialize, so command-line
// filters apply to them.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    point_p2pquake_at_loopback();
    // The console would dominate the figures; the file sink is not set up here.
    get_logger().set_console_level(LogLevel::Error);
    // Adapters read their settings through this source. It gives the current feed's config when
    // one is set, otherwise the plain bench settings.
    set_current_config_source([] { return g_feed_config ? g_feed_config : bench_config(); });
    set_place_name_data_dir(QStringLiteral(LUMARIS_TEST_DATA "/place_names"));
    for (const char* name : kFeeds) {
        const QString feed_name = QString::fromLatin1(name);
        benchmark::RegisterBenchmark((std::string("BM_Dispatch/") + name).c_str(), BM_Dispatch,
                                     feed_name);
        benchmark::RegisterBenchmark((std::string("BM_BareDecode/") + name).c_str(), BM_BareDecode,
                                     feed_name);
    }
    // Real time in milliseconds, because each iteration waits on sockets and other threads rather
    // than using this thread's CPU.
    benchmark::RegisterBenchmark("BM_Connection/p2pquake", BM_Connection)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
