// NowQuake contour decoding, stage by stage, for a typical intensity report (hundreds of
// stations, contours of a few hundred kilobytes on the wire): Base64, Zstandard (the
// program's limited streaming decoder next to a bare ZSTD_decompressStream loop), JSON, the
// three together, and whole events per second through the adapter.
#include "adapters/nowquake_adapter.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/current_config.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace lumaris;

namespace {

// Sizes of the synthetic event: 400 stations and 8 contour rings. Each ring has 2500 distinct
// angles plus one more point.
constexpr int kStations = 400;
constexpr int kContourLevels = 8;
constexpr int kPointsPerRing = 2500;

// Each field is derived from the one before it: contour JSON, then its Zstandard frame, then its
// Base64 text, then the event frame that carries that text as "forecast".
struct Fixture {
    QByteArray contours_json;  // the decoded contours
    QByteArray compressed;     // Zstandard frame
    QByteArray base64;         // as on the wire
    QByteArray event_frame;    // a whole "data" frame
};

// Isoseismal rings around an epicentre: wobbly closed polygons with 4-decimal coordinates,
// as contour data comes.
QByteArray make_contours() {
    // A fixed seed makes the contours, and so every printed size, the same from run to run.
    QRandomGenerator rng(20231115);
    QJsonArray features;
    for (int level = 0; level < kContourLevels; ++level) {
        // The ring radius grows by 0.22 per level, from 0.08 at level 0 to 0.08 + 0.22 × 7 = 1.62
        // at level 7.
        const double radius = 0.08 + 0.22 * level;
        QJsonArray ring;
        // The loop runs to kPointsPerRing inclusive. i % kPointsPerRing brings the last point back
        // to angle 0, which gives 2501 points per ring.
        for (int i = 0; i <= kPointsPerRing; ++i) {
            const double a = 2 * M_PI * (i % kPointsPerRing) / kPointsPerRing;
            // The radius wobbles by ±8 % with five lobes, plus up to 1 % random noise.
            const double r = radius * (1 + 0.08 * std::sin(5 * a) + 0.01 * rng.generateDouble());
            // Longitude is stretched by 1.15. Both coordinates are rounded to four decimals by
            // scaling by 1e4, rounding and dividing back, for example 102.123456 → 102.1235.
            ring.append(QJsonArray{std::round((102.08 + 1.15 * r * std::cos(a)) * 1e4) / 1e4,
                                   std::round((29.59 + r * std::sin(a)) * 1e4) / 1e4});
        }
        features.append(QJsonObject{
            {QStringLiteral("type"), QStringLiteral("Feature")},
            {QStringLiteral("properties"), QJsonObject{{QStringLiteral("intensity"), 9 - level}}},
            {QStringLiteral("geometry"),
             QJsonObject{{QStringLiteral("type"), QStringLiteral("Polygon")},
                         {QStringLiteral("coordinates"), QJsonArray{ring}}}}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("FeatureCollection")},
                                     {QStringLiteral("features"), features}})
        .toJson(QJsonDocument::Compact);
}

// The buffer is sized with ZSTD_compressBound so any input fits. The data is compressed at level
// 3, and the buffer is then cut to the n bytes actually written.
QByteArray compress(const QByteArray& input) {
    QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(input.size()))),
                   Qt::Uninitialized);
    const size_t n = ZSTD_compress(out.data(), static_cast<size_t>(out.size()), input.constData(),
                                   static_cast<size_t>(input.size()), 3);
    out.resize(static_cast<qsizetype>(n));
    return out;
}

QByteArray make_event(const QByteArray& base64) {
    QRandomGenerator rng(7);
    QJsonArray stations;
    for (int i = 0; i < kStations; ++i) {
        stations.append(QJsonObject{
            {QStringLiteral("longitude"), 100 + 4 * rng.generateDouble()},
            {QStringLiteral("latitude"), 27 + 4 * rng.generateDouble()},
            {QStringLiteral("int"), std::round(60 * rng.generateDouble()) / 10},
            {QStringLiteral("pga"), std::round(3000 * rng.generateDouble()) / 10},
            {QStringLiteral("pgv"), std::round(300 * rng.generateDouble()) / 10},
            {QStringLiteral("location_name"),
             QJsonObject{{QStringLiteral("province"), QStringLiteral("四川省")},
                         {QStringLiteral("city"), QStringLiteral("甘孜藏族自治州")},
                         {QStringLiteral("county"), QStringLiteral("泸定县")},
                         {QStringLiteral("town"), QStringLiteral("磨西镇")},
                         {QStringLiteral("placename"), QStringLiteral("站%1").arg(i)}}}});
    }
    const QJsonObject event{{QStringLiteral("type"), QStringLiteral("data")},
                            {QStringLiteral("eq_id"), QStringLiteral("CC20231115061320")},
                            {QStringLiteral("hypocenter"), QStringLiteral("四川甘孜州泸定县")},
                            {QStringLiteral("happen_time"), 1700000000000.0},
                            {QStringLiteral("magnitude"), 5.2},
                            {QStringLiteral("latitude"), 29.59},
                            {QStringLiteral("longitude"), 102.08},
                            {QStringLiteral("depth"), 12},
                            {QStringLiteral("update_time"), QStringLiteral("2023-11-15 06:20:00")},
                            {QStringLiteral("maxintensity"), 7},
                            {QStringLiteral("info"), QStringLiteral("最大烈度7度")},
                            {QStringLiteral("stations"), stations},
                            {QStringLiteral("forecast"), QString::fromLatin1(base64)}};
    return QJsonDocument(event).toJson(QJsonDocument::Compact);
}

// Built once, lazily. main calls this before running the benchmarks, so building the fixture is
// never timed.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        x.contours_json = make_contours();
        x.compressed = compress(x.contours_json);
        x.base64 = x.compressed.toBase64();
        x.event_frame = make_event(x.base64);
        return x;
    }();
    return f;
}

void BM_Base64(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nowquake_base64_decode(f.base64));
    }
    // Throughput is counted in Base64 input bytes.
    state.SetBytesProcessed(state.iterations() * f.base64.size());
}

// The program's decoder runs with its output cap NOWQUAKE_FORECAST_MAX_BYTES. Bytes are counted as
// output, so the figure compares directly with the bare streaming loop and with the 300 MB/s aim.
void BM_ZstdLimited(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            nowquake_zstd_decompress(f.compressed, NOWQUAKE_FORECAST_MAX_BYTES, nullptr));
    }
    state.SetBytesProcessed(state.iterations() * f.contours_json.size());  // output bytes
}

// A bare streaming loop into a buffer already of the right size: the library's own speed.
void BM_ZstdBareStream(benchmark::State& state) {
    const Fixture& f = fixture();
    // One context is reused for all iterations. Resetting only the session keeps its parameters,
    // so each pass decodes the frame from the start without a new allocation.
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(f.contours_json.size())]);
    for (auto _ : state) {
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        ZSTD_inBuffer in{f.compressed.constData(), static_cast<size_t>(f.compressed.size()), 0};
        ZSTD_outBuffer o{out.get(), static_cast<size_t>(f.contours_json.size()), 0};
        // Runs until all input has been consumed. A library error skips the run with an error
        // instead of spinning.
        while (in.pos < in.size) {
            const size_t ret = ZSTD_decompressStream(dctx, &o, &in);
            if (ZSTD_isError(ret)) {
                state.SkipWithError("zstd error");
                break;
            }
        }
        benchmark::DoNotOptimize(out.get());
    }
    ZSTD_freeDCtx(dctx);
    state.SetBytesProcessed(state.iterations() * f.contours_json.size());
}

void BM_Json(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.contours_json));
    }
    state.SetBytesProcessed(state.iterations() * f.contours_json.size());
}

// All three stages in one call: Base64, Zstandard and JSON, applied to the forecast string as it
// appears in the frame. Bytes are counted in Base64 input, and items count forecasts.
void BM_DecodeForecast(benchmark::State& state) {
    const Fixture& f = fixture();
    const QJsonValue forecast(QString::fromLatin1(f.base64));
    for (auto _ : state) {
        benchmark::DoNotOptimize(_decode_forecast_geojson(forecast));
    }
    state.SetBytesProcessed(state.iterations() * f.base64.size());
    state.SetItemsProcessed(state.iterations());
}

// A whole frame: JSON of the event, stations, contours, record. A fresh adapter each time,
// so that the duplicate key never drops it.
void BM_Event(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // Constructing the adapter inside the loop adds its cost to every event measured.
        NowquakeCencintAdapter adapter(QStringLiteral("cenc-ir"), QString());
        std::optional<EventRecord> r = adapter.parse_text(f.event_frame);
        // The run is skipped as soon as a frame gives no record, or a record without contours, so
        // the figures never cover an incomplete parse.
        if (!r || !r->contains(QStringLiteral("cenc_ir_contour_geojson"))) {
            state.SkipWithError("no record with contours");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * f.event_frame.size());
}

BENCHMARK(BM_Base64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZstdLimited)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZstdBareStream)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Json)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeForecast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Event)->Unit(benchmark::kMillisecond);

}  // namespace

// The config source is installed before the fixture is built and before any adapter runs. The
// fixture is built here so that its sizes can be printed above the results.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The console would dominate the figures.
    get_logger().set_console_level(LogLevel::Error);
    auto config = std::make_shared<ConfigData>();
    set_current_config_source([config] { return config; });
    const Fixture& f = fixture();
    std::printf(
        "typical event: %d stations, frame %lld bytes; contours %lld bytes of JSON, "
        "%lld compressed, %lld as Base64\n",
        kStations, static_cast<long long>(f.event_frame.size()),
        static_cast<long long>(f.contours_json.size()), static_cast<long long>(f.compressed.size()),
        static_cast<long long>(f.base64.size()));
    std::printf("aims: Zstandard at least 300 MB/s of output; one event under 10 ms\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
