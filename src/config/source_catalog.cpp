/*
 * Holds the fixed tables of sub-sources, parse codes and organisation names, builds the catalogue
 * of endpoint URLs once from the deployment, and answers questions about URLs, source keys and
 * parse switches. catalog() creates the SourceCatalog on first use from deployment(), and most URL
 * tests and switch helpers read it, so the deployment must be settled before that first call. The
 * enforce_* functions keep mutually exclusive parse switches consistent by turning flags off in a
 * MessageConfig, while the other helpers only read configuration. Table order matters in several
 * places, because it decides which row a lookup finds first and which provider is kept.
 */
#include "config/source_catalog.h"

#include "config/config_data.h"
#include "config/deployment.h"

#include <QJsonObject>
#include <QUrl>

#include <array>

namespace lumaris {

namespace {

// Each row holds a short name, a display label and an internal type. Short names use '-' while
// internal types may differ, for example "jma-eew" maps to "jma" and "jma" maps to "jma_eq".
// Lookups stop at the first matching row.
constexpr std::array<TalvoSubSourceSpec, 53> kTalvoSubSources = {{
    {u"cea", u"中国地震预警网", u"cea"},
    {u"cea-pr", u"中国地震预警网省级分中心", u"cea-pr"},
    {u"cwa-eew", u"台湾中央气象署地震预警", u"cwa-eew"},
    {u"jma-eew", u"日本气象厅紧急地震速报", u"jma"},
    {u"sa", u"美国 ShakeAlert 地震预警", u"sa"},
    {u"kma-eew", u"韩国气象厅地震预警", u"kma-eew"},
    {u"early-est", u"INGV Early-est 快速定位", u"early_est"},
    {u"weather", u"中国气象局气象预警", u"weatheralarm"},
    {u"nmefc-tsunami", u"自然资源部海啸预警", u"tsunami"},
    {u"cwa-tsunami", u"台湾中央气象署海啸资讯", u"cwa_tsunami"},
    {u"jma-tsunami", u"日本气象厅津波警报", u"jma_tsunami"},
    {u"jma-volcano", u"日本气象厅火山情报", u"jma_volcano"},
    {u"usgs-volcano", u"USGS 火山警戒", u"usgs_volcano"},
    {u"usgs-tsunami", u"NOAA/USGS 海啸预警", u"usgs_tsunami"},
    {u"cenc", u"CENC 中国地震台网中心", u"cenc"},
    {u"ningxia", u"宁夏地震局", u"ningxia"},
    {u"yunnan", u"云南省地震局", u"yunnan"},
    {u"shanxi", u"山西省地震局", u"shanxi"},
    {u"beijing", u"北京市地震局", u"beijing"},
    {u"cwa", u"CWA 台湾中央气象署速报", u"cwa"},
    {u"jma", u"日本气象厅地震情报", u"jma_eq"},
    {u"hko", u"HKO 香港天文台", u"hko"},
    {u"kma", u"KMA 韩国气象厅速报", u"kma"},
    {u"tmd", u"TMD 泰国气象局", u"tmd"},
    {u"mmd", u"MMD 马来西亚气象局", u"mmd"},
    {u"bmkg", u"BMKG 印尼气象气候地球物理局", u"bmkg"},
    {u"geonet", u"GeoNet 新西兰地质灾害监测网", u"geonet"},
    {u"usgs", u"USGS 美国地质调查局", u"usgs"},
    {u"emsc", u"EMSC 欧洲地中海地震中心", u"emsc"},
    {u"gfz", u"GFZ 德国地学研究中心", u"gfz"},
    {u"bcsf", u"BCSF 法国中央地震局", u"bcsf"},
    {u"ingv", u"INGV 意大利国家地球物理与火山学研究所", u"ingv"},
    {u"usp", u"USP 巴西圣保罗大学", u"usp"},
    {u"nrcan", u"NRCan 加拿大自然资源部", u"nrcan"},
    {u"afad", u"AFAD 土耳其灾害应急管理局", u"afad"},
    {u"ipma", u"IPMA 葡萄牙气象局", u"ipma"},
    {u"noa", u"NOA 希腊国家天文台", u"noa"},
    {u"sed", u"SED 瑞士地震服务中心", u"sed"},
    {u"scsn", u"SCSN 南加州地震数据中心", u"scsn"},
    {u"ipgp", u"IPGP 巴黎地球物理研究所", u"ipgp"},
    {u"infp", u"INFP 罗马尼亚国家地球物理研究所", u"infp"},
    {u"isc", u"ISC 国际地震中心", u"isc"},
    {u"knmi", u"KNMI 荷兰皇家气象研究所", u"knmi"},
    {u"ncedc", u"NCEDC 北加州地震数据中心", u"ncedc"},
    {u"lmu", u"LMU 慕尼黑大学地震服务", u"lmu"},
    {u"koeri", u"KOERI 土耳其坎迪利天文台", u"koeri"},
    {u"gsras", u"GSRAS 俄罗斯地球物理局", u"gsras"},
    {u"csn", u"CSN 智利国家地震中心", u"csn"},
    {u"phivolcs", u"PHIVOLCS 菲律宾火山与地震研究所", u"phivolcs"},
    {u"ssn", u"SSN 墨西哥国家地震服务", u"ssn"},
    {u"ga", u"GA 澳大利亚地质局", u"ga"},
    {u"igepn", u"IGEPN 厄瓜多尔地球物理研究所", u"igepn"},
    {u"peru", u"IGP 秘鲁地球物理研究所", u"peru"},
}};

// Order matters: the first six codes are the warning codes and the remaining 18 are report codes,
// split by KOVRA_WARNING_CODES and KOVRA_REPORT_CODES.
constexpr std::array<const char16_t*, 24> kKovraSubCodes = {
    u"cea",  u"cea_pr",  u"cwa_eew", u"jma",      u"sa",           u"kma_eew",
    u"cenc", u"ningxia", u"guangxi", u"shanxi",   u"beijing",      u"yunnan",
    u"cwa",  u"hko",     u"usgs",    u"emsc",     u"bcsf",         u"gfz",
    u"usp",  u"kma",     u"fssn",    u"fssn_cmt", u"weatheralarm", u"tsunami"};

constexpr std::array<const char16_t*, 55> kWhewsParseCodes = {
    u"jma_eew",     u"jma",         u"cwa_eew",   u"sa_eew",       u"cea",      u"cea_pr",
    u"cenc",        u"cwa",         u"hko",       u"usgs",         u"emsc",     u"bcsf",
    u"gfz",         u"usp",         u"kma",       u"bmkg",         u"geonet",   u"tmd",
    u"ingv",        u"nrcan",       u"mmd",       u"kma_eew",      u"beijing",  u"yunnan",
    u"ningxia",     u"jma_volcano", u"tsunami",   u"weatheralarm", u"phivolcs", u"sgc",
    u"ga",          u"cenais",      u"ntwc",      u"ptwc",         u"incois",   u"jma_tsunami",
    u"cat_tsunami", u"cwa_tsunami", u"early_est", u"cmt_usgs",     u"cmt_emsc", u"cmt_cenc",
    u"cmt_ingv",    u"gsras",       u"bgs",       u"ipma",         u"ssn",      u"afad",
    u"sed",         u"noa",         u"scsn",      u"iag",          u"igp",      u"nepal",
    u"typhoon"};

struct OrgName {
    const char16_t* source;
    const char16_t* organization;
};

// Read by get_organization_name. A source with no row is shown under its own name.
constexpr std::array<OrgName, 113> kOrganizationNames = {{
    {u"custom", u"自定义数据源"},
    {u"kovra", u"Kovra数据源"},
    {u"whews", u"WeJet"},
    {u"whews_cea", u"中国地震预警网"},
    {u"weatheralarm", u"气象预警"},
    {u"cenc", u"中国地震台网中心自动测定/正式测定"},
    {u"cenc-ir", u"中国地震台网中心地震烈度速报"},
    {u"cea", u"中国地震预警网"},
    {u"cea-pr", u"中国地震预警网-省级预警"},
    {u"ningxia", u"宁夏地震局"},
    {u"guangxi", u"广西地震局"},
    {u"shanxi", u"山西地震局"},
    {u"beijing", u"北京地震局"},
    {u"yunnan", u"云南地震局"},
    {u"fujian", u"福建地震局"},
    {u"sichuan", u"四川地震局"},
    {u"shaanxi", u"陕西地震局"},
    {u"hubei", u"湖北地震局"},
    {u"nrcan", u"加拿大自然资源部"},
    {u"mmd", u"马来西亚气象局"},
    {u"tsunami", u"自然资源部海啸预警中心"},
    {u"海啸信息", u"自然资源部海啸预警中心"},
    {u"cwa", u"台湾中央气象署"},
    {u"cwa-eew", u"台湾中央气象署地震预警"},
    {u"jma", u"日本气象厅地震预警"},
    {u"jma_eq", u"日本气象厅地震情报"},
    {u"p2pquake", u"日本气象厅地震情报"},
    {u"p2pquake_tsunami", u"日本气象厅海啸预报"},
    {u"p2pquake_eew", u"日本气象厅紧急地震速报"},
    {u"openquake", u"PancakesAPI"},
    {u"openquake_gq", u"GlobalQuake地震预警"},
    {u"openquake_nmefc", u"国家海洋环境预报中心海啸预警"},
    {u"openquake_nmefc_wave", u"国家海洋环境预报中心海浪警报"},
    {u"openquake_nmefc_surge", u"国家海洋环境预报中心风暴潮警报"},
    {u"openquake_cma", u"中国气象局气象预警"},
    {u"hko", u"香港天文台"},
    {u"talvo_typhoon", u"实时台风"},
    {u"whews_typhoon", u"实时台风"},
    {u"typhoon", u"实时台风"},
    {u"usgs", u"美国地质调查局"},
    {u"sa", u"美国ShakeAlert地震预警"},
    {u"emsc", u"欧洲地中海地震中心"},
    {u"bcsf", u"法国中央地震研究所"},
    {u"gfz", u"德国地学研究中心"},
    {u"usp", u"巴西圣保罗大学"},
    {u"kma", u"韩国气象厅"},
    {u"kma-eew", u"韩国气象厅地震预警"},
    {u"fssn", u"FSSN"},
    {u"fssn-cmt", u"FSSN 矩心矩张量解"},
    {u"p2pquake_ws", u"日本气象厅地震/海啸 (P2PQuake WSS)"},
    {u"wolfx_jma_eew", u"緊急地震速報"},
    {u"wolfx_sc_eew", u"四川省地震局"},
    {u"wolfx_fj_eew", u"福建省地震局"},
    {u"wolfx_cenc_eew", u"中国地震台网"},
    {u"wolfx_cq_eew", u"重庆市地震局"},
    {u"wolfx_cwa_eew", u"台湾中央气象署"},
    {u"wolfx_cenc", u"中国地震台网中心"},
    {u"wolfx_jma_eqlist", u"日本气象厅地震情报"},
    {u"bmkg", u"印尼气象气候和地球物理局"},
    {u"geonet", u"新西兰 GeoNet"},
    {u"ingv", u"意大利国家地球物理与火山学研究所"},
    {u"tmd", u"泰国地震局"},
    {u"early_est", u"Early-est"},
    {u"jma_volcano", u"日本气象厅火山情报"},
    {u"usgs_volcano", u"美国地质调查局火山警戒"},
    {u"usgs_tsunami", u"NOAA/USGS 海啸预警"},
    {u"eqsc", u"EQSC"},
    {u"eqsc_jma_eew", u"日本气象厅（EQSC）"},
    {u"eqsc_jma_report", u"日本气象厅地震情报（EQSC）"},
    {u"eqsc_jma_tsunami", u"日本气象厅海啸情报（EQSC）"},
    {u"eqsc_cenc", u"中国地震台网中心（EQSC）"},
    {u"eqsc_cenc_ir", u"中国地震台网中心烈度速报（EQSC）"},
    {u"eqsc_cwa", u"台湾中央气象署（EQSC）"},
    {u"eqsc_hko", u"香港天文台（EQSC）"},
    {u"eqsc_usgs", u"美国地质调查局（EQSC）"},
    {u"eqsc_emsc", u"欧洲地中海地震中心（EQSC）"},
    {u"eqsc_typhoon", u"中央气象台台风（EQSC）"},
    {u"eqsc_volcano", u"日本气象厅火山（EQSC）"},
    {u"ptwc", u"太平洋海啸预警中心 (PTWC)"},
    {u"ntwc", u"美国国家海啸预警中心 (NTWC)"},
    {u"incois", u"印度海啸早期预警中心 (INCOIS)"},
    {u"cat_tsunami", u"墨西哥海啸预警中心 (CAT)"},
    {u"cwa_tsunami", u"台湾气象署海啸信息"},
    {u"jma_tsunami", u"日本气象厅海啸预警"},
    {u"cmt_usgs", u"USGS 矩心矩张量解"},
    {u"cmt_emsc", u"EMSC 矩心矩张量解"},
    {u"cmt_cenc", u"中国地震台网中心矩心矩张量解"},
    {u"cmt_ingv", u"INGV 矩心矩张量解"},
    {u"phivolcs", u"菲律宾火山与地震研究所"},
    {u"sgc", u"哥伦比亚地质服务局"},
    {u"ga", u"澳大利亚地质局"},
    {u"cenais", u"古巴国家地震研究中心"},
    {u"gsras", u"俄罗斯地球物理局"},
    {u"bgs", u"英国地质调查局"},
    {u"ipma", u"葡萄牙气象局"},
    {u"ssn", u"墨西哥国家地震服务"},
    {u"afad", u"土耳其灾害和应急管理总局"},
    {u"sed", u"瑞士地震服务中心"},
    {u"noa", u"希腊国家天文台"},
    {u"scsn", u"南加州地震数据中心"},
    {u"ipgp", u"巴黎地球物理研究所"},
    {u"infp", u"罗马尼亚国家地球物理研究所"},
    {u"isc", u"国际地震中心"},
    {u"knmi", u"荷兰皇家气象研究所"},
    {u"ncedc", u"北加州地震数据中心"},
    {u"lmu", u"慕尼黑大学地震服务"},
    {u"koeri", u"土耳其坎迪利天文台"},
    {u"csn", u"智利国家地震中心"},
    {u"igepn", u"厄瓜多尔地球物理研究所"},
    {u"peru", u"秘鲁地球物理研究所"},
    {u"iag", u"阿根廷国家地震研究所"},
    {u"igp", u"秘鲁地质矿产与金属研究所"},
    {u"nepal", u"尼泊尔地震局"},
}};

QString s16(const char16_t* s) {
    return QString::fromUtf16(s);
}

// "host:443" gives "host". Text with no ':' comes back whole.
QString host_only(const QString& host_and_port) {
    return host_and_port.section(QLatin1Char(':'), 0, 0);
}

// Lower-cased, cut at '#' then at '?', trailing '/' removed.
QString url_path_form(const QString& url) {
    QString s = url.toLower();
    s = s.section(QLatin1Char('#'), 0, 0);
    s = s.section(QLatin1Char('?'), 0, 0);
    while (s.endsWith(QLatin1Char('/'))) {
        s.chop(1);
    }
    return s;
}

// Removes every trailing slash, so "a//" becomes "a" and "/" becomes empty.
QString strip_trailing_slash(QString s) {
    while (s.endsWith(QLatin1Char('/'))) {
        s.chop(1);
    }
    return s;
}

bool is_ws_scheme(const QString& key) {
    const QString lower = key.trimmed().toLower();
    return lower.startsWith(QLatin1String("ws://")) || lower.startsWith(QLatin1String("wss://"));
}

// The true-ish reading of a provider marker inside an event record.
bool marker_on(const QJsonObject& record, const QString& key) {
    // Booleans count as themselves, numbers when non-zero, and strings when non-empty, so the
    // string "false" is on. Missing, null, array and object values are off.
    const QJsonValue v = record.value(key);
    if (v.isBool()) {
        return v.toBool();
    }
    if (v.isDouble()) {
        return v.toDouble() != 0.0;
    }
    if (v.isString()) {
        return !v.toString().isEmpty();
    }
    return false;
}

}  // namespace

// Each span views a static array, so it stays valid for the life of the program.
std::span<const TalvoSubSourceSpec> TALVO_SUB_SOURCE_SPECS() {
    return kTalvoSubSources;
}
std::span<const char16_t* const> KOVRA_SUB_CODES() {
    return kKovraSubCodes;
}
std::span<const char16_t* const> KOVRA_WARNING_CODES() {
    // The first six Kovra codes, cea through kma_eew.
    return std::span<const char16_t* const>(kKovraSubCodes).first(6);
}
std::span<const char16_t* const> KOVRA_REPORT_CODES() {
    // The 18 codes after the warning codes.
    return std::span<const char16_t* const>(kKovraSubCodes).subspan(6);
}
std::span<const char16_t* const> WHEWS_PARSE_CODES() {
    return kWhewsParseCodes;
}

// Same names and order as the values of WOLFX_PARSE_FLAG in provider_switches.
QStringList WOLFX_PARSE_FLAGS() {
    return {QStringLiteral("ali_all_parse_nied"), QStringLiteral("ali_all_parse_early_est"),
            QStringLiteral("ali_all_parse_jma_volcano"), QStringLiteral("ali_all_parse_bmkg"),
            QStringLiteral("ali_all_parse_cq_eew")};
}

// One switch per EQSC HTTP row, in row order.
QStringList EQSC_PARSE_FLAGS() {
    QStringList out;
    for (const EqscHttpSpec& spec : catalog().EQSC_HTTP_SOURCES) {
        out << spec.parse_flag;
    }
    return out;
}

QStringList P2PQUAKE_PARSE_FLAGS() {
    return {QStringLiteral("p2pquake_parse_551"), QStringLiteral("p2pquake_parse_552"),
            QStringLiteral("p2pquake_parse_556")};
}

QStringList OPENQUAKE_PARSE_FLAGS() {
    return {QStringLiteral("openquake_parse_gq"), QStringLiteral("openquake_parse_nmefc"),
            QStringLiteral("openquake_parse_nmefc_wave"),
            QStringLiteral("openquake_parse_nmefc_surge"), QStringLiteral("openquake_parse_cma")};
}

// Order is priority. active_weather_source returns the first provider that is on, and
// enforce_weather_source_mutex keeps the first provider that is on when the preference matches
// none of them.
const std::vector<WeatherSourceFlag>& WEATHER_SOURCE_FLAGS() {
    static const std::vector<WeatherSourceFlag> table = {
        {DATA_PROVIDER_TALVO, QStringLiteral("talvo_parse_weather")},
        {DATA_PROVIDER_KOVRA, QStringLiteral("kovra_parse_weatheralarm")},
        {DATA_PROVIDER_WHEWS, QStringLiteral("whews_parse_weatheralarm")},
        {QStringLiteral("openquake"), QStringLiteral("openquake_parse_cma")},
    };
    return table;
}

// ---------------------------------------------------------------- the catalogue

QString SourceCatalog::kovra_ws_url(const QString& path) const {
    QString p = path;
    while (p.startsWith(QLatin1Char('/'))) {
        p.remove(0, 1);
    }
    const ServiceEndpoint& e = deployment().kovra_ws;
    return e.ws_scheme() + QStringLiteral("://") + e.host + QLatin1Char('/') + p;
}

// Derives every URL from the deployment's endpoints, each as scheme + "://" + host + path.
// Example: KOVRA_ALL_URL is the kovra ws scheme, "://", the kovra ws host and "/all". Nothing here
// reads other state, so the same deployment always gives the same catalogue.
SourceCatalog build_catalog(const Deployment& d) {
    SourceCatalog c;
    const QString sep = QStringLiteral("://");

    c.KOVRA_DOMAIN = d.kovra_domain;
    c.KOVRA_ALL_URL = d.kovra_ws.ws_scheme() + sep + d.kovra_ws.host + QStringLiteral("/all");
    c.KOVRA_ALL_URLS = {c.KOVRA_ALL_URL};
    c.KOVRA_API_HOST = d.kovra_api.host;
    c.KOVRA_LEGACY_TYPHOON_HTTP =
        d.kovra_api.http_scheme() + sep + d.kovra_api.host + QStringLiteral("/we/typhoon.php");

    c.WHEWS_HOST_PRIMARY = d.whews_primary.host;
    c.WHEWS_HOST_BACKUP = d.whews_backup.host;
    c.WHEWS_HOSTS = {c.WHEWS_HOST_PRIMARY, c.WHEWS_HOST_BACKUP};
    // Ten URLs: the primary host's five channels, then the backup host's five, in that order.
    for (const ServiceEndpoint* e : {&d.whews_primary, &d.whews_backup}) {
        for (const char* channel : {"all", "cenc", "cea", "cea-pr", "cea_all"}) {
            c.WHEWS_WS_URLS << e->ws_scheme() + sep + e->host + QStringLiteral("/ws/") +
                                   QLatin1String(channel);
        }
    }

    c.TALVO_PROJECT_DOMAIN = d.talvo.host;
    c.TALVO_PROJECT_ALL_URL = d.talvo.ws_scheme() + sep + d.talvo.host + QStringLiteral("/all");
    c.TALVO_TYPHOON_HTTP =
        d.talvo.http_scheme() + sep + d.talvo.host + QStringLiteral("/get/typhoon.php");
    c.TALVO_TYPHOON_HTTP_KEYS = {c.TALVO_TYPHOON_HTTP};

    c.P2PQUAKE_HOST = d.p2pquake.host;
    c.P2PQUAKE_WSS_URL = d.p2pquake.ws_scheme() + sep + d.p2pquake.host + QStringLiteral("/v2/ws");
    const QString p2p_http = d.p2pquake.http_scheme() + sep + d.p2pquake.host;
    // One aggregate request covers codes 551, 552 and 556 and is the only P2PQuake HTTP source
    // key.
    c.P2PQUAKE_HISTORY_AGGREGATE_URL =
        p2p_http + QStringLiteral("/v2/history?codes=551&codes=552&codes=556&limit=10");
    c.P2PQUAKE_HTTP_SOURCE_KEYS = {c.P2PQUAKE_HISTORY_AGGREGATE_URL};
    c.P2PQUAKE_LEGACY_HISTORY_URL = p2p_http + QStringLiteral("/v2/history?codes=551&limit=3");
    c.P2PQUAKE_LEGACY_TSUNAMI_URL = p2p_http + QStringLiteral("/v2/jma/tsunami?limit=1");

    c.WOLFX_HOST = d.wolfx.host;
    c.WOLFX_DOMAIN = d.wolfx.domain();
    const QString wolfx = d.wolfx.ws_scheme() + sep + d.wolfx.host;
    c.WOLFX_ALL_EEW_URL = wolfx + QStringLiteral("/all_eew");
    c.WOLFX_CWA_EEW_URL = wolfx + QStringLiteral("/cwa_eew");
    c.WOLFX_CENC_EQLIST_URL = wolfx + QStringLiteral("/cenc_eqlist");
    c.WOLFX_JMA_EQLIST_URL = wolfx + QStringLiteral("/jma_eqlist");
    // The two eqlist URLs also serve as logical keys in the enabled-sources table.
    c.WOLFX_VIRTUAL_SOURCE_KEYS = {c.WOLFX_CENC_EQLIST_URL, c.WOLFX_JMA_EQLIST_URL};

    c.NOWQUAKE_HOST = d.nowquake.host;
    c.NOWQUAKE_DOMAIN = d.nowquake.domain();
    c.NOWQUAKE_CENCINT_WSS_URL =
        d.nowquake.ws_scheme() + sep + d.nowquake.host + QStringLiteral("/websocket");
    c.NOWQUAKE_CENCINT_HTTP_BASE = d.nowquake_http.http_scheme() + sep + d.nowquake_http.host;

    c.OPENQUAKE_HOST = d.openquake.host;
    c.OPENQUAKE_WS_BASE = d.openquake.ws_scheme() + sep + d.openquake.host;
    c.OPENQUAKE_WS_ALL_URL = c.OPENQUAKE_WS_BASE + QStringLiteral("/api/v1/alert/ws/all");
    c.OPENQUAKE_WS_ALL_URL_LEGACY = c.OPENQUAKE_WS_BASE + QStringLiteral("/ws/all");

    c.EQSC_HOST = d.eqsc.host;
    c.EQSC_HTTP_BASE = d.eqsc.http_scheme() + sep + d.eqsc.host;
    c.EQSC_HTTP_MASTER = c.EQSC_HTTP_BASE + QLatin1Char('/');
    // Only the host name is kept and port 50023 is fixed, so any port in the configured EQSC host
    // does not reach this URL.
    c.EQSC_WS_URL = d.eqsc.ws_scheme() + sep + host_only(d.eqsc.host) + QStringLiteral(":50023/");
    struct Row {
        const char* path;
        const char* scope;
        const char* flag;
        int poll;
        const char* name;
    };
    // Each row holds the path, scope, parse switch, poll seconds and source name. Example:
    // "/jma_eew.json" is polled every second, and the typhoon and volcano files every 300 seconds.
    static constexpr Row rows[] = {
        {"/jma_eew.json", "jma_eew", "eqsc_parse_jma_eew", 1, "eqsc_jma_eew"},
        {"/jma_report.json", "jma_report", "eqsc_parse_jma_report", 30, "eqsc_jma_report"},
        {"/jma_tsunami.json", "jma_tsunami", "eqsc_parse_jma_tsunami", 15, "eqsc_jma_tsunami"},
        {"/eqlistCENC.json?limit=2", "eqlistCENC", "eqsc_parse_cenc", 30, "eqsc_cenc"},
        {"/listIntensityReportCENC.json?limit=2", "listIntensityReportCENC", "eqsc_parse_cenc_ir",
         30, "eqsc_cenc_ir"},
        {"/eqlistCWA.json?limit=2", "eqlistCWA", "eqsc_parse_cwa", 30, "eqsc_cwa"},
        {"/eqlistHKO.json?limit=2", "eqlistHKO", "eqsc_parse_hko", 60, "eqsc_hko"},
        {"/eqlistUSGS4.json?limit=2", "eqlistUSGS", "eqsc_parse_usgs", 60, "eqsc_usgs"},
        {"/eqlistEMSC4.json?limit=2", "eqlistEMSC", "eqsc_parse_emsc", 60, "eqsc_emsc"},
        {"/typhoonNMC.json", "typhoonNMC", "eqsc_parse_typhoon", 300, "eqsc_typhoon"},
        {"/volcanoJMA.json", "volcanoJMA", "eqsc_parse_volcano", 300, "eqsc_volcano"},
    };
    // Each row is registered four times: as a source key, in the URL-to-scope map, in the
    // switch-to-URL map and as a spec, all keyed by the full URL.
    for (const Row& r : rows) {
        EqscHttpSpec spec{c.EQSC_HTTP_BASE + QLatin1String(r.path), QLatin1String(r.scope),
                          QLatin1String(r.flag), r.poll, QLatin1String(r.name)};
        c.EQSC_HTTP_SOURCE_KEYS << spec.url;
        c.EQSC_HTTP_URL_TO_SCOPE.insert(spec.url, spec.scope);
        c.EQSC_PARSE_FLAG_TO_URL.insert(spec.parse_flag, spec.url);
        c.EQSC_HTTP_SOURCES.push_back(std::move(spec));
    }

    // Default poll intervals: 2 s for the P2PQuake aggregate, each EQSC row's own period, and 60 s
    // for the talvo typhoon feed.
    c.DEFAULT_HTTP_POLL_INTERVALS.set(c.P2PQUAKE_HISTORY_AGGREGATE_URL, 2);
    for (const EqscHttpSpec& spec : c.EQSC_HTTP_SOURCES) {
        c.DEFAULT_HTTP_POLL_INTERVALS.set(spec.url, spec.poll_seconds);
    }
    c.DEFAULT_HTTP_POLL_INTERVALS.set(c.TALVO_TYPHOON_HTTP, 60);
    // Three fixed keys followed by the eleven EQSC URLs, 14 entries in all.
    c.ALL_KNOWN_HTTP_SOURCE_KEYS = {c.P2PQUAKE_HISTORY_AGGREGATE_URL, c.TALVO_TYPHOON_HTTP,
                                    c.EQSC_HTTP_MASTER};
    c.ALL_KNOWN_HTTP_SOURCE_KEYS << c.EQSC_HTTP_SOURCE_KEYS;
    return c;
}

const SourceCatalog& catalog() {
    // Built once, on first call, from whatever deployment() returns at that moment. Later changes
    // to the deployment do not reach the catalogue.
    static const SourceCatalog instance = build_catalog(deployment());
    return instance;
}

// ---------------------------------------------------------------- free functions

QString normalize_data_provider(const QString& value) {
    // Input is trimmed and lower-cased. "official" maps to kovra, talvo's spellings map to talvo,
    // names in DATA_PROVIDERS pass through, and anything else, including empty text, falls back to
    // talvo.
    const QString v = value.trimmed().toLower();
    if (v == DATA_PROVIDER_OFFICIAL) {
        return DATA_PROVIDER_KOVRA;
    }
    // The second-to-last label of the talvo host. Example: "api.example.org:443" gives "example".
    // A host with a single label gives empty text, which never matches.
    static const QString talvo_second_level = [] {
        const QStringList labels =
            host_only(catalog().TALVO_PROJECT_DOMAIN).split(QLatin1Char('.'));
        return labels.size() >= 2 ? labels.at(labels.size() - 2) : QString();
    }();
    if (v == QLatin1String("talvoproject") || v == QLatin1String("talvo_project") ||
        (!talvo_second_level.isEmpty() && v == talvo_second_level)) {
        return DATA_PROVIDER_TALVO;
    }
    if (DATA_PROVIDERS.contains(v)) {
        return v;
    }
    return DATA_PROVIDER_TALVO;
}

QString normalize_whews_host(const QString& value) {
    const QString v = value.trimmed().toLower();
    const SourceCatalog& c = catalog();
    for (const QString& host : c.WHEWS_HOSTS) {
        if (v == host) {
            return host;
        }
    }
    for (const QString& host : c.WHEWS_HOSTS) {
        if (v.contains(host)) {
            return host;
        }
    }
    return c.WHEWS_HOST_PRIMARY;
}

QString whews_ws_url(const QString& path, const QString& host, const QString& token) {
    const QString h = normalize_whews_host(host);
    const Deployment& d = deployment();
    // The scheme comes from whichever endpoint owns the normalised host, so the backup host keeps
    // its own scheme.
    const ServiceEndpoint& e = h == d.whews_backup.host ? d.whews_backup : d.whews_primary;
    QString p = path;
    while (p.startsWith(QLatin1Char('/'))) {
        p.remove(0, 1);
    }
    QString url = e.ws_scheme() + QStringLiteral("://") + h + QStringLiteral("/ws/") + p;
    const QString t = token.trimmed();
    if (!t.isEmpty()) {
        // Example: path "all" and token "a b" give ".../ws/all?token=a%20b". A path that already
        // carries '?' gets "&token=" instead.
        url += (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'));
        url += QStringLiteral("token=") + QString::fromLatin1(QUrl::toPercentEncoding(t));
    }
    return url;
}

QStringList all_whews_ws_urls() {
    return catalog().WHEWS_WS_URLS;
}

namespace {

// wss and https default to 443, every other scheme to 80. Used so that a URL with no port matches
// an endpoint that names its default port.
int default_port_of(const QString& scheme) {
    return (scheme == QLatin1String("wss") || scheme == QLatin1String("https")) ? 443 : 80;
}

}  // namespace

// Only ws and wss URLs with a host qualify. A URL matches either the deployment's ws endpoint by
// host and effective port, or the kovra domain and its subdomains. Example with domain "k.org":
// "a.k.org" matches and "ak.org" does not.
bool is_kovra_url(const QString& url) {
    const QUrl u(url.trimmed());
    const QString scheme = u.scheme().toLower();
    if ((scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) || u.host().isEmpty()) {
        return false;
    }
    const QString host = u.host().toLower();
    const ServiceEndpoint& ws = deployment().kovra_ws;
    const QUrl endpoint(ws.ws_scheme() + QStringLiteral("://") + ws.host + QLatin1Char('/'));
    if (host == endpoint.host().toLower() &&
        u.port(default_port_of(scheme)) == endpoint.port(default_port_of(ws.ws_scheme()))) {
        return true;
    }
    const QString domain = catalog().KOVRA_DOMAIN.toLower();
    return !domain.isEmpty() && (host == domain || host.endsWith(QLatin1Char('.') + domain));
}

bool is_kovra_all_url(const QString& url) {
    if (!is_kovra_url(url)) {
        return false;
    }
    return strip_trailing_slash(QUrl(url.trimmed()).path().toLower()) == QLatin1String("/all");
}

// A case-insensitive substring test over the whole URL, so the host may appear anywhere, including
// a path or query. Empty hosts are skipped so they cannot match everything.
bool is_whews_url(const QString& url) {
    const QString lower = url.toLower();
    for (const QString& host : catalog().WHEWS_HOSTS) {
        if (!host.isEmpty() && lower.contains(host)) {
            return true;
        }
    }
    return false;
}

bool is_whews_all_url(const QString& url) {
    return is_whews_url(url) && url_path_form(url).endsWith(QLatin1String("/ws/all"));
}

bool is_whews_dedicated_endpoint(const QString& url) {
    return is_whews_url(url) && url_path_form(url).endsWith(QLatin1String("/ws/cenc"));
}

// Accepts both the "-" and "_" spellings of the provincial channel, plus cea_all.
bool is_whews_cea_endpoint(const QString& url) {
    if (!is_whews_url(url)) {
        return false;
    }
    const QString p = url_path_form(url);
    return p.endsWith(QLatin1String("/ws/cea")) || p.endsWith(QLatin1String("/ws/cea-pr")) ||
           p.endsWith(QLatin1String("/ws/cea_pr")) || p.endsWith(QLatin1String("/ws/cea_all"));
}

bool is_whews_cea_all_endpoint(const QString& url) {
    return is_whews_url(url) && url_path_form(url).endsWith(QLatin1String("/ws/cea_all"));
}

// The split endpoints are the cea channels other than cea_all.
bool is_whews_cea_split_endpoint(const QString& url) {
    return is_whews_cea_endpoint(url) && !is_whews_cea_all_endpoint(url);
}

// Overwrites whatever the configuration held with the deployment's values.
void apply_deployment_cea_credentials(WebSocketConfig& ws_config) {
    ws_config.whews_cea_app_id = deployment().whews_cea_app_id;
    ws_config.whews_cea_app_secret = deployment().whews_cea_app_secret;
}

// Also writes the deployment credentials into ws_config before testing them. Whitespace-only
// values count as missing.
bool whews_cea_app_configured(WebSocketConfig& ws_config) {
    apply_deployment_cea_credentials(ws_config);
    return !ws_config.whews_cea_app_id.trimmed().isEmpty() &&
           !ws_config.whews_cea_app_secret.trimmed().isEmpty();
}

// The master key counts even if no whews URL is enabled. Otherwise any enabled key that is a whews
// /ws/all URL is enough.
bool is_whews_all_enabled(const SourceTable& es) {
    if (es.value(WHEWS_MASTER_KEY, false)) {
        return true;
    }
    for (const auto& [key, on] : es) {
        if (on && is_whews_all_url(key)) {
            return true;
        }
    }
    return false;
}

bool is_talvo_project_url(const QString& url) {
    const QString lower = strip_trailing_slash(url.toLower());
    const QString registrable = deployment().talvo.domain();
    // Needs the registrable domain somewhere in the URL and a ws or wss scheme. An empty domain
    // rejects every URL.
    return !registrable.isEmpty() && lower.contains(registrable) &&
           (lower.startsWith(QLatin1String("ws://")) || lower.startsWith(QLatin1String("wss://")));
}

bool is_talvo_logical_key(const QString& key) {
    return key.startsWith(TALVO_LOGICAL_PREFIX);
}

// Trimmed and lower-cased, so "  CEA " and "cea" give the same key.
QString talvo_logical_key(const QString& short_name) {
    return TALVO_LOGICAL_PREFIX + short_name.trimmed().toLower();
}

// Unknown short names have '_' turned into '-'. Example: "jma-eew" gives "jma", and "foo_bar"
// gives "foo-bar".
QString talvo_short_to_internal(const QString& short_name) {
    const QString s = short_name.trimmed().toLower();
    for (const TalvoSubSourceSpec& row : kTalvoSubSources) {
        if (s == QStringView(row.short_name)) {
            return s16(row.internal_type);
        }
    }
    return QString(s).replace(QLatin1Char('_'), QLatin1Char('-'));
}

// No trimming or case change. Example: "cea-pr" gives "talvo_parse_cea_pr".
QString talvo_parse_flag_for_short(const QString& short_name) {
    return QStringLiteral("talvo_parse_") +
           QString(short_name).replace(QLatin1Char('-'), QLatin1Char('_'));
}

// Searches by internal type and builds the switch from the first row's short name. Example:
// "jma_eq" gives "talvo_parse_jma".
std::optional<QString> talvo_parse_flag_for_internal(const QString& internal) {
    const QString t = internal.trimmed().toLower();
    if (t.isEmpty()) {
        return std::nullopt;
    }
    for (const TalvoSubSourceSpec& row : kTalvoSubSources) {
        if (t == QStringView(row.internal_type)) {
            return talvo_parse_flag_for_short(s16(row.short_name));
        }
    }
    return std::nullopt;
}

// A missing key counts as on. Only an explicit false disables the auxiliary sources.
bool aux_sources_enabled(const SourceTable& es) {
    const bool* v = es.find(AUX_SOURCES_MASTER_KEY);
    return v == nullptr || *v;
}

// Either the master key or the all_eew URL turns wolfx on.
bool wolfx_master_enabled(const SourceTable& es) {
    return es.value(WOLFX_MASTER_KEY, false) || es.value(catalog().WOLFX_ALL_EEW_URL, false);
}

// Needs both the auxiliary master and the OpenQuake all URL. A missing URL key counts as off.
bool openquake_master_enabled(const SourceTable& es) {
    return aux_sources_enabled(es) && es.value(catalog().OPENQUAKE_WS_ALL_URL, false);
}

bool p2pquake_master_enabled(const SourceTable& es) {
    return es.value(catalog().P2PQUAKE_WSS_URL, false);
}

// False unless talvo is the active provider and its master key is on. After that, any talvo
// sub-source switch that is on is enough.
bool any_talvo_source_enabled(const ConfigData& config) {
    if (config.get_active_data_provider() != DATA_PROVIDER_TALVO ||
        !config.enabled_sources.value(TALVO_MASTER_KEY, false)) {
        return false;
    }
    for (const TalvoSubSourceSpec& row : kTalvoSubSources) {
        if (config.message_config.parse_flag(talvo_parse_flag_for_short(s16(row.short_name)))) {
            return true;
        }
    }
    return false;
}

bool talvo_internal_enabled(const ConfigData& config, const QString& internal) {
    if (config.get_active_data_provider() != DATA_PROVIDER_TALVO ||
        !config.enabled_sources.value(TALVO_MASTER_KEY, false)) {
        return false;
    }
    const std::optional<QString> flag = talvo_parse_flag_for_internal(internal);
    // A switch the message config does not hold counts as off here, even though parse_flag might
    // report it otherwise.
    return flag && config.message_config.has_parse_flag(*flag) &&
           config.message_config.parse_flag(*flag);
}

// Zero or one source on leaves every flag unchanged. With two or more, the preferred source is
// kept if it is on, otherwise the first one on in table order, and every other weather switch is
// cleared. Example: kovra and openquake on with preference "whews" keeps kovra and turns openquake
// off.
QString enforce_weather_source_mutex(MessageConfig& mc, const QString& prefer) {
    QStringList on;
    for (const WeatherSourceFlag& w : WEATHER_SOURCE_FLAGS()) {
        if (mc.parse_flag(w.flag)) {
            on << w.source;
        }
    }
    if (on.isEmpty()) {
        return QString();
    }
    if (on.size() == 1) {
        return on.first();
    }
    const QString p = prefer.trimmed().toLower();
    const QString keep = on.contains(p) ? p : on.first();
    for (const WeatherSourceFlag& w : WEATHER_SOURCE_FLAGS()) {
        if (w.source != keep) {
            mc.set_parse_flag(w.flag, false);
        }
    }
    return keep;
}

// Returns the first provider whose switch is on, in table order, or empty text when none is.
QString active_weather_source(const MessageConfig& mc) {
    for (const WeatherSourceFlag& w : WEATHER_SOURCE_FLAGS()) {
        if (mc.parse_flag(w.flag)) {
            return w.source;
        }
    }
    return QString();
}

// Checks in order: an openquake_cma source type or a weather record with an openquake marker, then
// the provider markers (talvo, whews, kovra), then an openquake marker with an organisation that
// matches, and finally the weatheralarm type defaulting to kovra. A weather record with no markers
// gives nullopt.
std::optional<QString> weather_provider_for_parsed(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject record = value.toObject();
    const QString type = record.value(QStringLiteral("type")).toString().trimmed().toLower();
    const QString source_type =
        record.value(QStringLiteral("source_type")).toString().trimmed().toLower();
    const bool openquake = marker_on(record, QStringLiteral("openquake"));
    if (source_type == QLatin1String("openquake_cma") ||
        (type == QLatin1String("weather") && openquake)) {
        return QStringLiteral("openquake");
    }
    if (source_type == QLatin1String("weatheralarm") || type == QLatin1String("weather")) {
        for (const QString& p : {DATA_PROVIDER_TALVO, DATA_PROVIDER_WHEWS, DATA_PROVIDER_KOVRA}) {
            if (marker_on(record, p)) {
                return p;
            }
        }
        if (openquake && record.value(QStringLiteral("organization"))
                             .toString()
                             .contains(QStringLiteral("中国气象局"))) {
            return QStringLiteral("openquake");
        }
        if (source_type == QLatin1String("weatheralarm")) {
            return DATA_PROVIDER_KOVRA;
        }
    }
    return std::nullopt;
}

// On if any of the main JMA report switches is on.
bool main_jma_report_enabled(const MessageConfig& mc) {
    for (const QString& f : MAIN_JMA_REPORT_PARSE_FLAGS) {
        if (mc.parse_flag(f)) {
            return true;
        }
    }
    return false;
}

bool p2p_jma_report_enabled(const MessageConfig& mc) {
    return mc.parse_flag(P2PQUAKE_JMA_REPORT_FLAG);
}

QString enforce_jma_report_mutex(MessageConfig& mc, const QString& prefer) {
    const bool main = main_jma_report_enabled(mc);
    const bool p2p = p2p_jma_report_enabled(mc);
    if (!main && !p2p) {
        return QString();
    }
    if (main && !p2p) {
        return QStringLiteral("main");
    }
    if (p2p && !main) {
        return QStringLiteral("p2p");
    }
    // Only "p2p" (trimmed, any case) keeps the P2P switch and clears every main switch. Any other
    // preference keeps main and clears the P2P switch.
    if (prefer.trimmed().toLower() == QLatin1String("p2p")) {
        for (const QString& f : MAIN_JMA_REPORT_PARSE_FLAGS) {
            mc.set_parse_flag(f, false);
        }
        return QStringLiteral("p2p");
    }
    mc.set_parse_flag(P2PQUAKE_JMA_REPORT_FLAG, false);
    return QStringLiteral("main");
}

// Trailing slashes and surrounding spaces are ignored. An empty custom URL never matches.
bool is_custom_data_source_url(const QString& url, const ConfigData& config) {
    const QString custom = strip_trailing_slash(config.custom_data_source_url.trimmed());
    return !custom.isEmpty() && custom == strip_trailing_slash(url.trimmed());
}

// The custom source is always on. Then an exact key decides, then the first key equal apart from
// spaces and trailing slashes. A URL absent from the table is on.
bool is_ws_url_enabled(const ConfigData& config, const QString& url) {
    if (is_custom_data_source_url(url, config)) {
        return true;
    }
    if (const bool* v = config.enabled_sources.find(url)) {
        return *v;
    }
    const QString wanted = strip_trailing_slash(url.trimmed());
    for (const auto& [key, on] : config.enabled_sources) {
        if (strip_trailing_slash(key.trimmed()) == wanted) {
            return on;
        }
    }
    return true;
}

// True for a non-HTTP key that contains the kovra domain but is not the kovra all URL, comparing
// case-insensitively and ignoring trailing slashes.
bool is_kovra_path_key(const QString& key) {
    const QString lower = key.toLower();
    const QString domain = catalog().KOVRA_DOMAIN.toLower();
    if (domain.isEmpty() || !lower.contains(domain)) {
        return false;
    }
    if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"))) {
        return false;
    }
    return strip_trailing_slash(lower) != strip_trailing_slash(catalog().KOVRA_ALL_URL.toLower());
}

bool is_allowed_logical_key(const QString& key) {
    if (key == TALVO_MASTER_KEY || key == WHEWS_MASTER_KEY || key == WOLFX_MASTER_KEY ||
        key == AUX_SOURCES_MASTER_KEY || is_talvo_logical_key(key)) {
        return true;
    }
    // Besides the master keys and talvo logical keys, only the two wolfx eqlist keys are allowed.
    // Comparison is exact.
    return catalog().WOLFX_VIRTUAL_SOURCE_KEYS.contains(key);
}

bool is_allowed_ws_url(const QString& key) {
    const SourceCatalog& c = catalog();
    // Exact string matches only, so a trailing slash or different case makes a URL not allowed.
    return key == c.KOVRA_ALL_URL || key == c.TALVO_PROJECT_ALL_URL || key == c.P2PQUAKE_WSS_URL ||
           key == c.NOWQUAKE_CENCINT_WSS_URL || key == c.WOLFX_ALL_EEW_URL ||
           key == c.WOLFX_CWA_EEW_URL || key == c.OPENQUAKE_WS_ALL_URL ||
           c.WOLFX_VIRTUAL_SOURCE_KEYS.contains(key) || c.WHEWS_WS_URLS.contains(key);
}

QString url_for_log(const QString& url) {
    const qsizetype cut = url.indexOf(QLatin1Char('?'));
    QString out = cut >= 0 ? url.left(cut) : url;
    const qsizetype hash = out.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        out.truncate(hash);
    }
    // A user name and password ride before the host, as tokens ride in queries.
    const qsizetype scheme = out.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        const qsizetype host_start = scheme + 3;
        qsizetype host_end = out.indexOf(QLatin1Char('/'), host_start);
        if (host_end < 0) {
            host_end = out.size();
        }
        // The search ends before the first '/' after the host, so an '@' in the path is not taken
        // as a user-info separator.
        const qsizetype at = out.lastIndexOf(QLatin1Char('@'), host_end - 1);
        if (at >= host_start) {
            out.remove(host_start, at + 1 - host_start);
        }
    }
    return out;
}

// ---------------------------------------------------------------- organisation names

QString ConfigData::get_organization_name(const QString& source_name) {
    // Built once on first call. If a source appears twice in the table, the later row wins.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const OrgName& row : kOrganizationNames) {
            t.insert(s16(row.source), s16(row.organization));
        }
        return t;
    }();
    return table.value(source_name, source_name);
}

// Exposed for the rules file.
bool is_ws_scheme_key(const QString& key) {
    return is_ws_scheme(key);
}
QString strip_trailing_slashes(const QString& s) {
    return strip_trailing_slash(s);
}

}  // namespace lumaris
