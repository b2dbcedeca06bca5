// The translation service's cache: a hit for names of 10 to 200 characters next to a bare
// hash lookup of the same key, and loading a cache file of 20 000 entries.
#include "base/logger.h"
#include "config/config_data.h"
#include "pipeline/translation_cache.h"
#include "pipeline/translation_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace lumaris;

namespace {

// Repeats the phrase until it reaches n characters, cuts at n, trims and appends "x". For n = 50
// the cut ends in a space, so the trimmed 49 characters plus "x" give 50; for n = 10, "Near the e"
// plus "x" gives 11.
QString name_of_length(int n) {
    static const QString words = QStringLiteral("Near the east coast of Honshu Japan ");
    QString s;
    while (s.size() < n) {
        s += words;
    }
    return s.left(n).trimmed() + QStringLiteral("x");
}

// Built once by the static initializer; every call returns the same shared config, with
// translation enabled and non-empty credentials.
std::shared_ptr<const ConfigData> credentials() {
    static const auto c = [] {
        auto d = std::make_shared<ConfigData>();
        d->translation_config.enabled = true;
        d->translation_config.baidu_app_id = QStringLiteral("bench");
        d->translation_config.baidu_secret = QStringLiteral("bench");
        return std::shared_ptr<const ConfigData>(d);
    }();
    return c;
}

void quiet() {
    LogSettings s;
    s.output_to_file = false;
    get_logger().set_log_config(s);
    get_logger().set_console_level(LogLevel::Critical);
}

// The cache entry is inserted under the normalized key, so translate can answer from the cache
// without a network request.
void BM_TranslateCacheHit(benchmark::State& state) {
    quiet();
    TranslationOptions o;
    o.url = QStringLiteral("http://127.0.0.1:9/api/trans/vip/translate");  // never reached
    o.config_source = credentials;
    TranslationService service(o);
    const QString text = name_of_length(static_cast<int>(state.range(0)));
    service.cache().insert(normalize_translation_text(text), QStringLiteral("日本本州东岸近海"));
    // Each iteration is a full translate call on a cache hit; DoNotOptimize keeps the result from
    // being discarded.
    for (auto _ : state) {
        benchmark::DoNotOptimize(service.translate(text));
    }
    // The label shows the actual length, which can differ from the argument by one (10 gives 11).
    state.SetLabel(QStringLiteral("%1 chars").arg(text.size()).toStdString());
}
BENCHMARK(BM_TranslateCacheHit)->Arg(10)->Arg(50)->Arg(200);

// The baseline: one QHash lookup of the same unnormalized text, with no service around it.
void BM_BareHashLookup(benchmark::State& state) {
    QHash<QString, QString> map;
    const QString text = name_of_length(static_cast<int>(state.range(0)));
    map.insert(text, QStringLiteral("日本本州东岸近海"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.value(text));
    }
}
BENCHMARK(BM_BareHashLookup)->Arg(10)->Arg(50)->Arg(200);

void BM_LoadCache20000(benchmark::State& state) {
    quiet();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("translation_cache.json"));
    {
        // The writer lives in its own block, so it is destroyed before the file's size is read and
        // the load loop starts.
        TranslationCache writer(path);
        // The index i makes every key distinct, giving 20000 entries; i % 300 varies the distance
        // part.
        for (int i = 0; i < 20000; ++i) {
            writer.insert(QStringLiteral("%1 km SW of Place %2, Region").arg(i % 300).arg(i),
                          QStringLiteral("某地区第%1处西南%2公里").arg(i).arg(i % 300));
        }
        writer.request_save();
    }
    // The file size is reported as a counter next to the timing.
    state.counters["bytes"] = static_cast<double>(QFile(path).size());
    for (auto _ : state) {
        // Each iteration constructs a new cache from the file; the measured time is that load.
        TranslationCache cache(path);
        benchmark::DoNotOptimize(cache.size());
    }
}
BENCHMARK(BM_LoadCache20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
