/*
 * Holds one fixed list of source names and derives from it, once, a priority and a list position
 * for each name. The first kWarningSources names are early warnings sharing priority 0, and the
 * rest are numbered from 1 in list order, so moving a name changes both its priority and its
 * index. Lookups are exact and case-sensitive; an unlisted name gets kDefaultSourcePriority, or an
 * index past every listed one. Eviction reuses the priority, except for a few names with their own
 * values.
 */
#include "pipeline/source_priority.h"

#include <QHash>

namespace lumaris {

namespace {

// Must equal the number of early-warning names at the top of the list (15, cea through
// p2pquake_eew). Adding one there without raising this count pushes p2pquake_eew to priority 1 and
// every later priority up by one.
constexpr int kWarningSources = 15;

// The name list, and maps from each name to its priority and to its position.
struct Tables {
    QStringList order;
    QHash<QString, int> priority;
    QHash<QString, int> index;
};

const Tables& tables() {
    // Built on the first call; the language makes this static initialisation thread-safe, and the
    // tables are only read afterwards.
    static const Tables t = [] {
        Tables t;
        t.order = {
            // early warnings, priority 0, in this fixed order
            QStringLiteral("cea"),
            QStringLiteral("cea-pr"),
            QStringLiteral("cwa-eew"),
            QStringLiteral("jma"),
            QStringLiteral("sa"),
            QStringLiteral("kma-eew"),
            QStringLiteral("early_est"),
            QStringLiteral("wolfx_jma_eew"),
            QStringLiteral("wolfx_sc_eew"),
            QStringLiteral("wolfx_fj_eew"),
            QStringLiteral("wolfx_cenc_eew"),
            QStringLiteral("wolfx_cq_eew"),
            QStringLiteral("wolfx_cwa_eew"),
            QStringLiteral("eqsc_jma_eew"),
            QStringLiteral("p2pquake_eew"),
            // everything else, numbered from 1 by place
            QStringLiteral("weatheralarm"),
            QStringLiteral("tsunami"),
            QStringLiteral("海啸信息"),
            QStringLiteral("ntwc"),
            QStringLiteral("ptwc"),
            QStringLiteral("incois"),
            QStringLiteral("cat_tsunami"),
            QStringLiteral("cenc"),
            QStringLiteral("cenc-ir"),
            QStringLiteral("wolfx_cenc"),
            QStringLiteral("eqsc_cenc"),
            QStringLiteral("eqsc_cenc_ir"),
            QStringLiteral("ningxia"),
            QStringLiteral("yunnan"),
            QStringLiteral("shanxi"),
            QStringLiteral("beijing"),
            QStringLiteral("guangxi"),
            QStringLiteral("fujian"),
            QStringLiteral("sichuan"),
            QStringLiteral("shaanxi"),
            QStringLiteral("hubei"),
            QStringLiteral("cwa"),
            QStringLiteral("eqsc_cwa"),
            QStringLiteral("cwa_tsunami"),
            QStringLiteral("jma_eq"),
            QStringLiteral("p2pquake"),
            QStringLiteral("wolfx_jma_eqlist"),
            QStringLiteral("eqsc_jma_report"),
            QStringLiteral("jma_tsunami"),
            QStringLiteral("p2pquake_tsunami"),
            QStringLiteral("eqsc_jma_tsunami"),
            QStringLiteral("hko"),
            QStringLiteral("eqsc_hko"),
            QStringLiteral("tmd"),
            QStringLiteral("mmd"),
            QStringLiteral("bmkg"),
            QStringLiteral("geonet"),
            QStringLiteral("usgs"),
            QStringLiteral("eqsc_usgs"),
            QStringLiteral("emsc"),
            QStringLiteral("eqsc_emsc"),
            QStringLiteral("gfz"),
            QStringLiteral("bcsf"),
            QStringLiteral("ingv"),
            QStringLiteral("usp"),
            QStringLiteral("nrcan"),
            QStringLiteral("afad"),
            QStringLiteral("ipma"),
            QStringLiteral("noa"),
            QStringLiteral("sed"),
            QStringLiteral("scsn"),
            QStringLiteral("ipgp"),
            QStringLiteral("infp"),
            QStringLiteral("isc"),
            QStringLiteral("knmi"),
            QStringLiteral("ncedc"),
            QStringLiteral("lmu"),
            QStringLiteral("kma"),
            QStringLiteral("koeri"),
            QStringLiteral("gsras"),
            QStringLiteral("csn"),
            QStringLiteral("phivolcs"),
            QStringLiteral("sgc"),
            QStringLiteral("ssn"),
            QStringLiteral("ga"),
            QStringLiteral("cenais"),
            QStringLiteral("igepn"),
            QStringLiteral("peru"),
            QStringLiteral("jma_volcano"),
            QStringLiteral("usgs_volcano"),
            QStringLiteral("eqsc_volcano"),
            QStringLiteral("usgs_tsunami"),
            QStringLiteral("fssn"),
            QStringLiteral("fssn-cmt"),
            QStringLiteral("cmt_usgs"),
            QStringLiteral("cmt_emsc"),
            QStringLiteral("cmt_cenc"),
            QStringLiteral("cmt_ingv"),
            QStringLiteral("talvo_typhoon"),
            QStringLiteral("eqsc_typhoon"),
            QStringLiteral("whews_typhoon"),
        };
        // Positions count from 0 and priorities are i - 14 past the warnings. weatheralarm at i=15
        // gets 1, cenc at i=22 gets 8, and the last name, whews_typhoon at i=95, gets 81. A name
        // listed twice would keep its later numbers, since insert overwrites.
        for (int i = 0; i < t.order.size(); ++i) {
            t.index.insert(t.order.at(i), i);
            t.priority.insert(t.order.at(i), i < kWarningSources ? 0 : i - kWarningSources + 1);
        }
        return t;
    }();
    return t;
}

}  // namespace

const QStringList& SOURCE_FIXED_ORDER() {
    return tables().order;
}

int get_source_priority(const QString& source) {
    return tables().priority.value(source, kDefaultSourcePriority);
}

int source_order_index(const QString& source) {
    const auto it = tables().index.constFind(source);
    // With 96 names, every unlisted source gets 96 + 999 = 1095, so all of them tie after the
    // whole list.
    return it != tables().index.constEnd()
               ? *it
               : static_cast<int>(tables().order.size()) + kDefaultSourcePriority;
}

int get_eviction_priority(const QString& source) {
    // The typhoon names get 20 instead of their regular 79 to 81, and 海啸信息 gets 2 instead of 3,
    // sharing it with tsunami. weatheralarm and tsunami keep their regular values, 1 and 2.
    static const QHash<QString, int> overrides = {
        {QStringLiteral("talvo_typhoon"), 20}, {QStringLiteral("eqsc_typhoon"), 20},
        {QStringLiteral("whews_typhoon"), 20}, {QStringLiteral("weatheralarm"), 1},
        {QStringLiteral("tsunami"), 2},        {QStringLiteral("海啸信息"), 2},
    };
    const auto it = overrides.constFind(source);
    return it != overrides.constEnd() ? *it : get_source_priority(source);
}

}  // namespace lumaris
