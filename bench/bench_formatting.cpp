// Formatting throughput: a mixed set of event records (early warnings, earthquake reports,
// tsunami bulletins, weather warnings; the record tables of tests/data/records) turned into
// caption texts and colours by MessageProcessor on one core. Prints records per second
// (the counter "records/s"); the aim is at least 100 000.
//
//   cmake -S . -B build -DLUMARIS_BUILD_BENCH=ON && cmake --build build --target bench_formatting
//   build/bin/bench_formatting

#include "base/logger.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "pipeline/message_processor.h"
#include "pipeline/place_names.h"
#include "pipeline/time_zones.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace lumaris;

namespace {

std::vector<EventRecord> load(const char* file) {
    QFile f(QStringLiteral(LUMARIS_RECORD_TABLES "/") + QString::fromLatin1(file));
    std::vector<EventRecord> records;
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(f.fileName()));
        return records;
    }
    const QJsonArray cases =
        QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("cases")).toArray();
    const QString now = now_display_str();
    for (const QJsonValue& c : cases) {
        const QJsonObject o = c.toObject();
        if (o.value(QStringLiteral("text")).isNull() && !o.contains(QStringLiteral("text_regex"))) {
            continue;  // cancellations and other records that are never shown
        }
        QJsonObject record = o.value(QStringLiteral("record")).toObject();
        if (record.value(QStringLiteral("type")).toString() == QLatin1String("warning")) {
            record.insert(QStringLiteral("shock_time"),
                          now);  // a live warning: full validity check
        }
        records.emplace_back(record);
    }
    return records;
}

struct Fixture {
    std::shared_ptr<const ConfigData> config;
    std::unique_ptr<MessageProcessor> processor;
    std::vector<EventRecord> warnings, reports, tsunami, weather, mixed;

    Fixture() {
        auto c = std::make_shared<ConfigData>();
        c->message_config.warning_shock_validity_seconds = 86400;  // stays valid while measured
        config = c;
        set_current_config_source([cfg = config] { return cfg; });
        // Formatting logs at debug level; measure the formatting, not the console.
        get_logger().set_console_level(LogLevel::Critical);
        processor = std::make_unique<MessageProcessor>(nullptr, [cfg = config] { return cfg; });
        warnings = load("warnings.json");
        reports = load("reports.json");
        tsunami = load("tsunami.json");
        weather = load("weather.json");
        // The mix: interleaved so that consecutive records differ in kind.
        const std::vector<const std::vector<EventRecord>*> kinds = {&warnings, &reports, &tsunami,
                                                                    &weather};
        for (std::size_t i = 0;; ++i) {
            bool any = false;
            for (const auto* kind : kinds) {
                if (i < kind->size()) {
                    mixed.push_back((*kind)[i]);
                    any = true;
                }
            }
            if (!any) {
                break;
            }
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State& state, const std::vector<EventRecord>& records) {
    const MessageProcessor& processor = *fixture().processor;
    const MessageConfig& mc = fixture().config->message_config;
    std::size_t shown = 0;
    for (auto _ : state) {
        for (const EventRecord& r : records) {
            const std::optional<QString> text = processor.format_message(r);
            const QString type = r.type();
            const bool with_record =
                type == QLatin1String("weather") || type == QLatin1String("report");
            const QString colour =
                MessageProcessor::get_message_color(type, with_record ? &r : nullptr, mc);
            benchmark::DoNotOptimize(text);
            benchmark::DoNotOptimize(colour);
            shown += text.has_value() ? 1 : 0;
        }
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(records.size());
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["records/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["records"] = static_cast<double>(records.size());
    state.counters["shown"] = state.iterations() > 0 ? static_cast<double>(shown) /
                                                           static_cast<double>(state.iterations())
                                                     : 0;
}

void BM_FormatMixed(benchmark::State& state) {
    run(state, fixture().mixed);
}
void BM_FormatWarnings(benchmark::State& state) {
    run(state, fixture().warnings);
}
void BM_FormatReports(benchmark::State& state) {
    run(state, fixture().reports);
}
void BM_FormatTsunami(benchmark::State& state) {
    run(state, fixture().tsunami);
}
void BM_FormatWeather(benchmark::State& state) {
    run(state, fixture().weather);
}

// The same mix with the place-name data files present (world and county repair of foreign
// names by table lookup).
void BM_FormatMixedWithPlaceData(benchmark::State& state) {
    set_place_name_data_dir(QStringLiteral(LUMARIS_PLACE_NAME_FIXTURES));
    run(state, fixture().mixed);
    set_place_name_data_dir(QString());
}

}  // namespace

BENCHMARK(BM_FormatMixed);
BENCHMARK(BM_FormatWarnings);
BENCHMARK(BM_FormatReports);
BENCHMARK(BM_FormatTsunami);
BENCHMARK(BM_FormatWeather);
BENCHMARK(BM_FormatMixedWithPlaceData);

BENCHMARK_MAIN();
