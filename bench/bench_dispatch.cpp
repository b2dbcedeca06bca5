// Frames per second through the frame dispatch (decode, repair when needed, adapter, source
// name, validity window) for P2PQuake and Wolfx frames, next to the bare JSON decode of the
// same frames; the ratio of the two is printed at the end.
#include "acquisition/frame_dispatch.h"
#include "adapters/adapter_registry.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "config/source_catalog.h"

#include <QFile>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace lumaris;

namespace {

QByteArray compact(const QString& relative) {
    QFile f(QStringLiteral(LUMARIS_TEST_DATA "/") + relative);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "missing fixture %s\n", qPrintable(relative));
        std::exit(1);
    }
    return QJsonDocument::fromJson(f.readAll()).toJson(QJsonDocument::Compact);
}

struct Feed {
    QString adapter_class;
    QString source_name;
    QString url;
    std::vector<QByteArray> frames;
};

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
                                            compact(QStringLiteral("p2pquake/556_cancel.json"))}};
        out[QStringLiteral("wolfx")] = {QStringLiteral("WolfxAdapter"),
                                        QStringLiteral("wolfx_all_eew"),
                                        c.WOLFX_ALL_EEW_URL,
                                        {compact(QStringLiteral("wolfx/jma_eew.json")),
                                         compact(QStringLiteral("wolfx/sc_eew.json")),
                                         compact(QStringLiteral("wolfx/cenc_eew.json")),
                                         compact(QStringLiteral("wolfx/fj_eew.json")),
                                         compact(QStringLiteral("wolfx/cq_eew.json"))}};
        return out;
    }();
    return feeds.at(name);
}

std::shared_ptr<const ConfigData> bench_config() {
    static const std::shared_ptr<const ConfigData> config = [] {
        auto c = std::make_shared<ConfigData>();
        c->apply_default_source_table();
        c->message_config.set_parse_flag(QStringLiteral("p2pquake_parse_551"), true);
        c->enabled_sources.set(catalog().P2PQUAKE_WSS_URL, true);
        c->enabled_sources.set(catalog().WOLFX_ALL_EEW_URL, true);
        return std::shared_ptr<const ConfigData>(c);
    }();
    return config;
}

void BM_Dispatch(benchmark::State& state, const QString& name) {
    const Feed& f = feed(name);
    std::unique_ptr<BaseAdapter> adapter =
        AdapterRegistry::instance().create(f.adapter_class, f.source_name, f.url);
    FrameContext ctx;
    ctx.url = f.url;
    ctx.source_name = f.source_name;
    ctx.config = bench_config();
    std::size_t i = 0;
    std::size_t records = 0;
    for (auto _ : state) {
        const FrameOutcome out = process_frame(f.frames[i++ % f.frames.size()], *adapter, ctx);
        records += out.deliveries.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records_per_frame"] =
        static_cast<double>(records) /
        static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_BareDecode(benchmark::State& state, const QString& name) {
    const Feed& f = feed(name);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.frames[i++ % f.frames.size()]));
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Prints dispatch time over decode time per feed after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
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
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* name : {"p2pquake", "wolfx"}) {
            const auto d = ns_per_frame_.find(std::string("BM_Dispatch/") + name);
            const auto b = ns_per_frame_.find(std::string("BM_BareDecode/") + name);
            if (d != ns_per_frame_.end() && b != ns_per_frame_.end() && b->second > 0) {
                std::printf(
                    "%-9s dispatch %8.0f frames/s, bare decode %8.0f frames/s, ratio %.2f\n", name,
                    1e9 / d->second, 1e9 / b->second, d->second / b->second);
            }
        }
    }

private:
    std::map<std::string, double> ns_per_frame_;
};

}  // namespace

int main(int argc, char** argv) {
    // The console would dominate the figures; the file sink is not set up here.
    get_logger().set_console_level(LogLevel::Error);
    set_current_config_source(&bench_config);
    for (const char* name : {"p2pquake", "wolfx"}) {
        const QString feed_name = QString::fromLatin1(name);
        benchmark::RegisterBenchmark((std::string("BM_Dispatch/") + name).c_str(), BM_Dispatch,
                                     feed_name);
        benchmark::RegisterBenchmark((std::string("BM_BareDecode/") + name).c_str(), BM_BareDecode,
                                     feed_name);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
