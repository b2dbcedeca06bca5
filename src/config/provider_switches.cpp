/*
 * Builds the lookup tables that turn a record's source type into the name of its parse switch, one
 * table per provider, and switch_for reads any of them. Each table is a function-local static
 * built on first call and returned by reference, so every caller shares one instance and the first
 * build is thread-safe under C++ rules. The whews switch table is derived from
 * WHEWS_SOURCE_TO_INTERNAL and the EQSC table from catalog(), so calling either one also builds
 * the table or catalogue it depends on.
 */
#include "config/provider_switches.h"

#include "config/source_catalog.h"

namespace lumaris {

// Built from KOVRA_SUB_CODES, so it holds one switch per code and follows that list's order and
// contents.
const QHash<QString, QString>& KOVRA_SOURCE_FLAG_FIELD() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const char16_t* code : KOVRA_SUB_CODES()) {
            // Example: the code "cea_pr" gives the switch "kovra_parse_cea_pr".
            const QString flag = QStringLiteral("kovra_parse_") + QString::fromUtf16(code);
            // Codes are stored with "_"; sub-source names use "-".
            t.insert(QString::fromUtf16(code).replace(QLatin1Char('_'), QLatin1Char('-')), flag);
            // The raw code is also a key, so both "cea-pr" and "cea_pr" find the same switch. For
            // codes with no '_' both inserts use the same key and the second one does nothing new.
            t.insert(QString::fromUtf16(code), flag);
        }
        return t;
    }();
    return table;
}

// Maps a whews short name to the internal source type. Names in the list map to themselves, and
// the renames then add or replace entries.
const QHash<QString, QString>& WHEWS_SOURCE_TO_INTERNAL() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const char* same :
             {"cea",       "cea-pr",      "cenc",        "cwa",         "hko",
              "usgs",      "emsc",        "bcsf",        "gfz",         "usp",
              "kma",       "bmkg",        "geonet",      "tmd",         "ingv",
              "nrcan",     "mmd",         "phivolcs",    "sgc",         "ga",
              "cenais",    "gsras",       "bgs",         "ipma",        "ssn",
              "afad",      "sed",         "noa",         "scsn",        "iag",
              "igp",       "nepal",       "tsunami",     "ntwc",        "ptwc",
              "incois",    "cat_tsunami", "cwa_tsunami", "jma_tsunami", "weatheralarm",
              "early_est", "cmt_usgs",    "cmt_emsc",    "cmt_cenc",    "cmt_ingv",
              "beijing",   "yunnan",      "ningxia"}) {
            t.insert(QLatin1String(same), QLatin1String(same));
        }
        // Short names whose internal type differs. "jma" is both a target ("jma_eew" becomes
        // "jma") and a key ("jma" becomes "jma_eq"). Each pair is a separate hash entry, so this
        // does not chain.
        const std::pair<const char*, const char*> renames[] = {
            {"jma_eew", "jma"},           {"jma", "jma_eq"},
            {"cwa_eew", "cwa-eew"},       {"sa_eew", "sa"},
            {"kma_eew", "kma-eew"},       {"cea_pr", "cea-pr"},
            {"typhoon", "whews_typhoon"}, {"va", "jma_volcano"},
        };
        for (const auto& [short_name, internal] : renames) {
            t.insert(QLatin1String(short_name), QLatin1String(internal));
        }
        return t;
    }();
    return table;
}

// Keyed by internal type, not short name, because adapters look the switch up after translating
// the name.
const QHash<QString, QString>& WHEWS_SOURCE_FLAG_FIELD() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        // Types that keep their WeJet name: the flag follows the name.
        const QHash<QString, QString>& to_internal = WHEWS_SOURCE_TO_INTERNAL();
        for (auto it = to_internal.begin(); it != to_internal.end(); ++it) {
            // Only identity entries qualify here. Example: "cwa_tsunami" gives
            // "whews_parse_cwa_tsunami", and "cea-pr" gives "whews_parse_cea_pr" after '-' becomes
            // '_'.
            if (it.key() == it.value()) {
                t.insert(it.value(),
                         QStringLiteral("whews_parse_") +
                             QString(it.key()).replace(QLatin1Char('-'), QLatin1Char('_')));
            }
        }
        // Renamed types take the flag of their WeJet name.
        t.insert(QStringLiteral("jma"), QStringLiteral("whews_parse_jma_eew"));
        // These inserts run after the loop, so for a key the loop already added, the fixed switch
        // below replaces it.
        t.insert(QStringLiteral("jma_eq"), QStringLiteral("whews_parse_jma"));
        t.insert(QStringLiteral("cwa-eew"), QStringLiteral("whews_parse_cwa_eew"));
        t.insert(QStringLiteral("sa"), QStringLiteral("whews_parse_sa_eew"));
        t.insert(QStringLiteral("kma-eew"), QStringLiteral("whews_parse_kma_eew"));
        t.insert(QStringLiteral("cea-pr"), QStringLiteral("whews_parse_cea_pr"));
        t.insert(QStringLiteral("whews_typhoon"), QStringLiteral("whews_parse_typhoon"));
        t.insert(QStringLiteral("jma_volcano"), QStringLiteral("whews_parse_jma_volcano"));
        return t;
    }();
    return table;
}

// The five source types and switches appear in the same order as WOLFX_PARSE_FLAGS() in the
// catalogue. Any other wolfx source type has no entry, so switch_for returns nullopt for it.
const QHash<QString, QString>& WOLFX_PARSE_FLAG() {
    static const QHash<QString, QString> table = {
        {QStringLiteral("wolfx_jma_eew"), QStringLiteral("ali_all_parse_nied")},
        {QStringLiteral("wolfx_sc_eew"), QStringLiteral("ali_all_parse_early_est")},
        {QStringLiteral("wolfx_fj_eew"), QStringLiteral("ali_all_parse_jma_volcano")},
        {QStringLiteral("wolfx_cenc_eew"), QStringLiteral("ali_all_parse_bmkg")},
        {QStringLiteral("wolfx_cq_eew"), QStringLiteral("ali_all_parse_cq_eew")},
    };
    return table;
}

// Mirrors EQSC_HTTP_SOURCES by source name. If two specs shared a name, the later spec would
// replace the earlier one.
const QHash<QString, QString>& EQSC_PARSE_FLAG() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const EqscHttpSpec& spec : catalog().EQSC_HTTP_SOURCES) {
            t.insert(spec.source_name, spec.parse_flag);
        }
        return t;
    }();
    return table;
}

const QHash<QString, QString>& OPENQUAKE_PARSE_FLAG() {
    static const QHash<QString, QString> table = {
        {QStringLiteral("openquake_gq"), QStringLiteral("openquake_parse_gq")},
        {QStringLiteral("openquake_nmefc"), QStringLiteral("openquake_parse_nmefc")},
        {QStringLiteral("openquake_nmefc_wave"), QStringLiteral("openquake_parse_nmefc_wave")},
        {QStringLiteral("openquake_nmefc_surge"), QStringLiteral("openquake_parse_nmefc_surge")},
        {QStringLiteral("openquake_cma"), QStringLiteral("openquake_parse_cma")},
    };
    return table;
}

// Returns a copy of the switch name, or nullopt when the type is absent. Callers can tell "no
// switch of its own" apart from a switch named by empty text.
std::optional<QString> switch_for(const QHash<QString, QString>& table,
                                  const QString& source_type) {
    const auto it = table.constFind(source_type);
    if (it == table.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

}  // namespace lumaris
