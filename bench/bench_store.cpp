// Records per second through gate -> queue -> buffer, and the cost of one rotation step
// with full buffers.
#include "base/logger.h"
#include "config/config_data.h"
#include "config/performance_presets.h"
#include "pipeline/message_store.h"
#include "pipeline/source_gate.h"
#include "pipeline/source_priority.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace lumaris;

namespace {

// Uses the default source table under the "extreme" preset. It builds 4096 records that cycle
// through the fixed source order. A source of priority 0 gives a warning, and any other a report.
// The event id is i / 5, so five consecutive records share one id: i = 0 to 4 give E0.
struct Fixture {
    ConfigData config;
    std::vector<std::pair<QString, EventRecord>> records;

    Fixture() {
        config.apply_default_source_table();
        apply_performance_preset(config, QStringLiteral("extreme"));
        const QStringList& sources = SOURCE_FIXED_ORDER();
        for (int i = 0; i < 4096; ++i) {
            const QString& source = sources.at(i % sources.size());
            const bool warning = get_source_priority(source) == 0;
            QJsonObject r{{QStringLiteral("type"),
                           warning ? QStringLiteral("warning") : QStringLiteral("report")},
                          {QStringLiteral("source_type"), source},
                          {QStringLiteral("event_id"), QStringLiteral("E%1").arg(i / 5)},
                          {QStringLiteral("magnitude"), 4.5},
                          {QStringLiteral("talvo"), true}};
            records.emplace_back(source, EventRecord(r));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Each iteration offers one record to the gate and queues it if accepted. Every 16th iteration
// drains the queue, splits the items into warnings and reports, and replaces them by source in the
// matching buffer. The queue and buffer sizes come from the preset's message settings.
void BM_GateQueueBuffer(benchmark::State& state) {
    Fixture& f = fixture();
    MessageQueue queue(f.config.message_config.message_queue_maxsize);
    MessageBuffer warnings(f.config.message_config.message_buffer_max_size);
    MessageBuffer reports(f.config.message_config.message_buffer_max_size);
    std::size_t i = 0;
    std::vector<MessageItemPtr> w, r;
    for (auto _ : state) {
        const auto& [source, record] = f.records[i++ % f.records.size()];
        if (should_process_data_source_message(f.config, source, record)) {
            // The text and colour are placeholders. Only the source, event id and type are filled
            // in, since those are what this path reads.
            auto item = std::make_shared<MessageItem>(source, QStringLiteral("#FF0000"));
            item->source = source;
            item->event_id = record.event_id();
            item->message_type = record.type();
            queue.put(item);
        }
        if (i % 16 == 0) {
            w.clear();
            r.clear();
            while (MessageItemPtr m = queue.get()) {
                (m->message_type == QLatin1String("warning") ? w : r).push_back(m);
            }
            warnings.batch_replace_by_source(w);
            reports.batch_replace_by_source(r);
        }
    }
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GateQueueBuffer);

// Fills a 40-slot buffer with 40 items taken from positions 15 to 54 of the fixed source order, so
// every slot is used. Each iteration then measures one get_next step.
void BM_RotationStepFullBuffer(benchmark::State& state) {
    MessageBuffer buffer(40);
    std::vector<MessageItemPtr> batch;
    for (int i = 0; i < 40; ++i) {
        auto m = std::make_shared<MessageItem>(QStringLiteral("text %1").arg(i),
                                               QStringLiteral("#00FFFF"));
        m->source = SOURCE_FIXED_ORDER().at(15 + i);
        batch.push_back(m);
    }
    buffer.batch_replace_by_source(batch);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.get_next());
    }
}
BENCHMARK(BM_RotationStepFullBuffer);

}  // namespace

// The benchmarks are registered by BENCHMARK at namespace scope, so main only quiets the console
// and runs them.
int main(int argc, char** argv) {
    // The console would dominate the figures; the file sink is not set up here.
    get_logger().set_console_level(LogLevel::Error);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
