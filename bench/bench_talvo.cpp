// Talvo frames through the frame dispatch (decode, adapter, status copies, bulk limit, source
// names): a full snapshot of all 53 sub-sources and history lists totalling 5000 bulletins.
// Prints records per second next to the bare JSON decode of the same frames, their ratio, and
// the peak and retained resident growth while the frames are processed. Figures only.
#include "acquisition/frame_dispatch.h"
#include "adapters/talvo_project_adapter.h"
#include "base/logger.h"
#include "config/config_data.h"
#include "config/current_config.h"
#include "config/source_catalog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <vector>

using namespace lumaris;

namespace {

// VmRSS and VmHWM of this process, in kB.
std::pair<long, long> resident_kb() {
    // If the file cannot be opened both values stay 0. A line such as "VmRSS:   12345 kB" loses
    // its six-character prefix, is trimmed, and its first space-separated token is read as the
    // number.
    QFile f(QStringLiteral("/proc/self/status"));
    long rss = 0;
    long hwm = 0;
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                rss = line.mid(6).trimmed().split(' ').first().toLong();
            } else if (line.startsWith("VmHWM:")) {
                hwm = line.mid(6).trimmed().split(' ').first().toLong();
            }
        }
    }
    return {rss, hwm};
}

// The id is "<short_name>-<i>", for example "cenc-3". originTime advances by 60000 per index, and
// number cycles 1 to 5, so i = 7 gives 3. The description is 150 copies of one character, giving
// each bulletin a fixed text size.
QJsonObject bulletin(const QString& short_name, int i) {
    const qint64 origin = 1700000000000LL + qint64(i) * 60000;
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("%1-%2").arg(short_name).arg(i)},
                       {QStringLiteral("placeName"), QStringLiteral("四川雅安市芦山县")},
                       {QStringLiteral("title"), QStringLiteral("某地发布暴雨蓝色预警信号")},
                       {QStringLiteral("headline"), QStringLiteral("某地发布暴雨蓝色预警信号")},
                       {QStringLiteral("description"), QString(150, QChar(0x96E8))},
                       {QStringLiteral("originTime"), origin},
                       {QStringLiteral("magnitude"), 4.5},
                       {QStringLiteral("latitude"), 30.3},
                       {QStringLiteral("longitude"), 103.0},
                       {QStringLiteral("depth"), 12},
                       {QStringLiteral("number"), 1 + i % 5},
                       {QStringLiteral("level"), QStringLiteral("Warning")},
                       {QStringLiteral("orgUnit"), QStringLiteral("PTWC")}};
}

// Arrays and objects are serialized compactly; any other value goes through toObject and becomes
// an empty object.
QByteArray compact(const QJsonValue& v) {
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

// measure returns both rates, but main only uses the printed lines.
struct Figures {
    double records_per_second = 0;
    double decodes_per_second = 0;
};

// `bulletins`: how many bulletins one round of `frames` holds.
Figures measure(const char* name, const std::vector<QByteArray>& frames, qint64 bulletins,
                int rounds, const FrameContext& ctx) {
    // records counts deliveries whose record reports parse_status_only(); the rate below uses the
    // caller's bulletin count instead.
    qint64 records = 0;
    QElapsedTimer t;
    // The resident readings bracket only the dispatch loop. Peak growth is the VmHWM difference
    // and retained growth the VmRSS difference.
    const auto before = resident_kb();
    t.start();
    for (int r = 0; r < rounds; ++r) {
        // The "talvo_all" tag sends the frames down that route of process_frame.
        TalvoProjectAdapter adapter;  // a fresh connection each round
        adapter._manager_source_type = QStringLiteral("talvo_all");
        for (const QByteArray& f : frames) {
            const FrameOutcome out = process_frame(f, adapter, ctx);
            for (const Delivery& d : out.deliveries) {
                records += d.record.parse_status_only() ? 1 : 0;
            }
        }
    }
    // Nanoseconds to seconds; the decode pass below gets its own timer reading.
    const double dispatch_s = double(t.nsecsElapsed()) / 1e9;
    const auto after = resident_kb();
    qint64 decoded = 0;
    t.restart();
    // The same frames, decoded the same number of times with plain QJsonDocument, give the
    // baseline the dispatch time is compared against.
    for (int r = 0; r < rounds; ++r) {
        for (const QByteArray& f : frames) {
            decoded += QJsonDocument::fromJson(f).isNull() ? 0 : 1;
        }
    }
    const double decode_s = double(t.nsecsElapsed()) / 1e9;
    Figures fig;
    // Nominal bulletins times rounds: for the lists, 5000 × 20 = 100000 bulletins divided by the
    // dispatch seconds.
    fig.records_per_second = double(bulletins * rounds) / dispatch_s;
    // This rate counts frames that decoded, not bulletins.
    fig.decodes_per_second = double(decoded) / decode_s;
    std::printf(
        "%-34s %9.0f bulletins/s (%lld records out in %.3f s; bare decode %.3f s, "
        "dispatch/decode %.1fx)\n",
        name, fig.records_per_second, static_cast<long long>(records), dispatch_s, decode_s,
        decode_s > 0 ? dispatch_s / decode_s : 0.0);
    // The empty name keeps this line aligned under the rate line's name column.
    std::printf("%-34s peak resident growth %ld kB, retained %ld kB\n", "",
                after.second - before.second, after.first - before.first);
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Logging goes only to the console and only at Critical, so log output does not weigh on the
    // timing.
    LogSettings quiet;
    quiet.output_to_file = false;
    get_logger().set_log_config(quiet);
    get_logger().set_console_level(LogLevel::Critical);
    // Parse flags are set for every sub-source in the table so that parsing configuration is on
    // for each of them.
    auto config = std::make_shared<ConfigData>();
    config->apply_default_source_table();
    config->data_provider = DATA_PROVIDER_TALVO;
    config->enabled_sources.set(TALVO_MASTER_KEY, true);
    config->gui_config.performance_mode = QStringLiteral("high");
    config->translation_config.use_place_name_fix = false;
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        config->message_config.set_parse_flag(
            talvo_parse_flag_for_short(QString::fromUtf16(row.short_name)), true);
    }
    // The same const pointer is returned by the config source and held by the context, so
    // current_config() and ctx.config see one object.
    std::shared_ptr<const ConfigData> frozen = config;
    set_current_config_source([frozen] { return frozen; });
    // kovra_awaiting is false, so no frame is held back for authentication.
    const FrameContext ctx{catalog().TALVO_PROJECT_ALL_URL, QStringLiteral("talvo"), false, frozen};

    // Typed "all", this object takes the snapshot branch of the talvo_all route; each sub-source
    // gets a "source:<short name>" key holding bulletin 0.
    QJsonObject snapshot{{QStringLiteral("type"), QStringLiteral("all")},
                         {QStringLiteral("md5"), QStringLiteral("0")}};
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        const QString s = QString::fromUtf16(row.short_name);
        snapshot.insert(QStringLiteral("source:") + s,
                        QJsonObject{{QStringLiteral("Data"), bulletin(s, 0)}});
    }
    // 5000 bulletins over 20 lists (250 each).
    std::vector<QByteArray> lists;
    // Twenty short names; each list frame is typed "<name>list_response", which ends in
    // "_response" and so is parsed as a bulk list.
    const QStringList listed = QStringLiteral(
                                   "cenc usgs emsc jma cwa kma gfz ingv bmkg geonet tmd mmd afad "
                                   "noa sed isc knmi csn ssn ga")
                                   .split(QLatin1Char(' '));
    for (const QString& s : listed) {
        QJsonArray items;
        for (int i = 0; i < 250; ++i) {
            items.append(bulletin(s, i));
        }
        lists.push_back(compact(
            QJsonObject{{QStringLiteral("type"), QString(s + QStringLiteral("list_response"))},
                        {QStringLiteral("Data"), items}}));
    }
    std::printf("Talvo frames through the frame dispatch, a fresh connection per round\n");
    // One 53-bulletin frame for 200 rounds, then 20 frames of 250 bulletins (5000 a round) for 20
    // rounds.
    measure("full snapshot (53 sub-sources)", {compact(snapshot)}, 53, 200, ctx);
    measure("history lists (5000 bulletins)", lists, 5000, 20, ctx);
    {
        // The adapter alone on the decoded snapshot: what the dispatch adds is the rest.
        const QJsonValue decoded = snapshot;
        QElapsedTimer t;
        t.start();
        qint64 n = 0;
        for (int r = 0; r < 200; ++r) {
            TalvoProjectAdapter adapter;
            n += adapter.parse_all_sources(decoded).size();
        }
        std::printf("%-34s %9.0f bulletins/s\n", "snapshot, adapter alone",
                    double(n) / (double(t.nsecsElapsed()) / 1e9));
    }
    return 0;
}
