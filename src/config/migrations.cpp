/*
 * Rewrites settings left by older versions into their current form. The free functions work on the
 * file's parsed JSON: dropping retired sections, deriving alert settings and reading old
 * translation keys. The ConfigData members work on the loaded switch and poll-interval tables:
 * moving legacy keys to current ones, folding per-URL switches into master keys, and in two cases
 * changing data_provider. _migrate_legacy_http_to_talvo_logical_keys writes the logical keys that
 * _migrate_talvo_logical_keys_to_parse_flags turns into parse flags. It must run before
 * _purge_obsolete_intl_http_config, which deletes retired-host keys whatever their state.
 */
#include "config/migrations.h"

#include "config/config_data.h"
#include "config/deployment.h"

#include "base/logger.h"

namespace lumaris {

namespace {

bool is_http_key(const QString& key) {
    const QString lower = key.trimmed().toLower();
    return lower.startsWith(QLatin1String("http://")) ||
           lower.startsWith(QLatin1String("https://"));
}

// Truthiness of a possibly missing value: a missing key (nullptr), null, false, zero, an empty
// string and an empty array or object are false; a non-empty string such as "0" is true.
bool json_truthy(const OrderedJson* v) {
    if (v == nullptr) {
        return false;
    }
    if (v->is_bool()) {
        return v->as_bool();
    }
    if (v->is_number()) {
        return v->as_double() != 0.0;
    }
    if (v->is_string()) {
        return !v->as_string().isEmpty();
    }
    if (v->is_array()) {
        return !v->as_array().empty();
    }
    if (v->is_object()) {
        return !v->as_object().empty();
    }
    return false;
}

// Host fragments of the retired direct HTTP sources, in matching order, with the Talvo
// sub-source each one became.
struct RetiredHost {
    const char* fragment;
    const char* talvo_short;
};
// Matched by substring on the lower-cased key, and the first matching entry wins, so order decides
// when a key could contain more than one fragment.
constexpr RetiredHost kRetiredHosts[] = {
    {"bmkg.go.id", "bmkg"},
    {"geonet.org.nz", "geonet"},
    {"webservices.ingv.it", "ingv"},
    {"early-est", "early-est"},
    {"earthquake.usgs.gov", "usgs"},
    {"hko.gov.hk", "hko"},
    {"gfz-potsdam.de", "gfz"},
    {"usp.br", "usp"},
    {"opendata.cwa.gov.tw", "cwa"},
    {"seismicportal.eu", "emsc"},
    {"tmd.go.th", "tmd"},
    {"franceseisme.fr", "bcsf"},
    {"met.gov.my", "mmd"},
    {"earthquakescanada.nrcan.gc.ca", "nrcan"},
    {"ceic.ac.cn", "cenc"},
};
// Retired tsunami, KMA and JMA XML feeds.
constexpr const char* kRetiredFeeds[] = {"tsunami.gov", "kma.go.kr", "data.jma.go.jp"};

}  // namespace

// ---------------------------------------------------------------- raw file data

bool _remove_legacy_talvo_project_settings(OrderedJson& data) {
    bool removed = false;
    for (const char* key :
         {"TALVO_PROJECT_CONFIG", "TALVOPROJECT_CONFIG", "ALI_ALL_CONFIG", "INTEGRATION_CONFIG"}) {
        // |= rather than || so that every removal runs even after an earlier one has succeeded.
        removed |= data.remove(QLatin1String(key));
    }
    if (OrderedJson* mc = data.find(QStringLiteral("MESSAGE_CONFIG")); mc && mc->is_object()) {
        removed |= mc->remove(QStringLiteral("ali_all_parse_geonet"));
        removed |= mc->remove(QStringLiteral("ali_all_parse_ptwc"));
    }
    // Per-URL switches under the retired project domain are dropped, except the typhoon HTTP key,
    // which _migrate_typhoon_http_url uses as its target. If any dropped switch was truthy, the
    // master switch is turned on so that the on state survives; it is never turned off here.
    if (OrderedJson* es = data.find(QStringLiteral("ENABLED_SOURCES")); es && es->is_object()) {
        const QString domain = catalog().TALVO_PROJECT_DOMAIN;
        const QString typhoon = catalog().TALVO_TYPHOON_HTTP;
        bool any_on = false;
        for (const QString& key : es->as_object().keys()) {
            if (key.contains(domain) && key != typhoon) {
                any_on |= json_truthy(es->find(key));
                es->remove(key);
                removed = true;
            }
        }
        if (any_on) {
            es->set(TALVO_MASTER_KEY, OrderedJson(true));
        }
    }
    return removed;
}

void _migrate_tiered_sound_fields(const OrderedJson& section, AlertConfig& alert) {
    // Either tiered field being present means the section is already current, so nothing is
    // overwritten.
    if (section.contains(QStringLiteral("felt_sound_enabled")) ||
        section.contains(QStringLiteral("critical_sound_enabled"))) {
        return;
    }
    // The single old switch drives both tiers, and a missing sound_enabled makes both false. The
    // old path goes to the felt tier only; a blank or non-string path leaves felt_sound_path as it
    // was.
    const bool old_enabled = json_truthy(section.find(QStringLiteral("sound_enabled")));
    alert.felt_sound_enabled = old_enabled;
    alert.critical_sound_enabled = old_enabled;
    const OrderedJson* path = section.find(QStringLiteral("sound_path"));
    if (path != nullptr && path->is_string() && !path->as_string().trimmed().isEmpty()) {
        alert.felt_sound_path = path->as_string().trimmed();
    }
}

void _migrate_alert_feedback_mode(const OrderedJson& section, AlertConfig& alert) {
    if (section.contains(QStringLiteral("alert_feedback_mode"))) {
        return;
    }
    const OrderedJson* mode = section.find(QStringLiteral("tts_playback_mode"));
    // The old playback mode "replace" (trimmed, any case) or either old TTS flag selects tts,
    // otherwise sound; a section holding only felt_tts_enabled: 1 gives tts.
    const bool replace = mode != nullptr && mode->is_string() &&
                         mode->as_string().trimmed().toLower() == QLatin1String("replace");
    const bool tts = replace || json_truthy(section.find(QStringLiteral("felt_tts_enabled"))) ||
                     json_truthy(section.find(QStringLiteral("critical_tts_enabled")));
    alert.alert_feedback_mode = tts ? QStringLiteral("tts") : QStringLiteral("sound");
}

void _migrate_legacy_alert_fields(const OrderedJson& file, AlertConfig& alert) {
    const OrderedJson* mc = file.find(QStringLiteral("MESSAGE_CONFIG"));
    // A missing section is read as empty and gives defaults, while a present non-object section
    // leaves alert untouched apart from the warning.
    if (mc != nullptr && !mc->is_object()) {
        get_logger().warning(
            QStringLiteral("迁移旧版告警配置失败（使用默认值）: MESSAGE_CONFIG 不是对象"));
        return;
    }
    const OrderedJson empty = OrderedJson::object();
    const OrderedJson& section = mc != nullptr ? *mc : empty;
    // Set before the interval check, so this value stays in place even if the check below returns
    // early.
    alert.enabled = json_truthy(section.find(QStringLiteral("enable_china_intensity")));
    int interval = 400;
    if (const OrderedJson* v = section.find(QStringLiteral("alert_flash_interval_ms"))) {
        // A number or bool is accepted (true counts as 1) and clamped to ±1,000,000, so 5000000
        // becomes 1000000; null keeps 400, and any other type warns and returns with the flash
        // fields unchanged.
        if (v->is_number() || v->is_bool()) {
            interval = static_cast<int>(std::clamp<qint64>(v->as_int(), -1000000, 1000000));
        } else if (!v->is_null()) {
            get_logger().warning(QStringLiteral(
                "迁移旧版告警配置失败（使用默认值）: alert_flash_interval_ms 不是数字"));
            return;
        }
    }
    // Only zero is replaced by 400; the clamp above has already bounded every other value.
    alert.flash_interval_ms = interval == 0 ? 400 : interval;
    // Every alert derived this way gets the scrolling_only scope, whatever the old file held.
    alert.flash_scope = QStringLiteral("scrolling_only");
    get_logger().info(QStringLiteral("已从旧版字段迁移 AlertConfig（首次升级）"));
}

OrderedJson _migrate_translation_keys(const OrderedJson& section) {
    // Works on a copy, so the caller's section is left as read.
    OrderedJson out = section;
    // The old volcano flag turns translation on and place-name fixing off, but only when the file
    // has no explicit enabled key.
    if (!out.contains(QStringLiteral("enabled")) &&
        json_truthy(out.find(QStringLiteral("use_volcano_translation")))) {
        out.set(QStringLiteral("enabled"), OrderedJson(true));
        out.set(QStringLiteral("use_place_name_fix"), OrderedJson(false));
    }
    // The old secret is copied under the new name only when that name is absent, so a new value
    // wins; the old key stays in the output.
    if (out.contains(QStringLiteral("baidu_secret_key")) &&
        !out.contains(QStringLiteral("baidu_secret"))) {
        out.set(QStringLiteral("baidu_secret"), *out.find(QStringLiteral("baidu_secret_key")));
    }
    return out;
}

// ---------------------------------------------------------------- live source tables

void ConfigData::_migrate_typhoon_http_url() {
    const QString& legacy = catalog().KOVRA_LEGACY_TYPHOON_HTTP;
    const QString& target = catalog().TALVO_TYPHOON_HTTP;
    // The switch and the poll interval move to the target independently, each only if the legacy
    // key has one, and each overwrites whatever the target already held.
    if (const bool* v = enabled_sources.find(legacy)) {
        const bool on = *v;
        enabled_sources.remove(legacy);
        enabled_sources.set(target, on);
        get_logger().info(QStringLiteral("已迁移台风 HTTP：%1 → %2").arg(legacy, target));
    }
    if (const int* seconds = http_poll_intervals.find(legacy)) {
        const int s = *seconds;
        http_poll_intervals.remove(legacy);
        http_poll_intervals.set(target, s);
    }
}

void ConfigData::_migrate_openquake_ws_url() {
    const QString& legacy = catalog().OPENQUAKE_WS_ALL_URL_LEGACY;
    const QString& target = catalog().OPENQUAKE_WS_ALL_URL;
    const bool* v = enabled_sources.find(legacy);
    if (v == nullptr) {
        return;
    }
    const bool on = *v;
    enabled_sources.remove(legacy);
    // An on legacy switch always wins, while an off one only fills a missing target: legacy false
    // with target true leaves target true. The log line is written whenever the legacy key
    // existed.
    if (!enabled_sources.contains(target) || on) {
        enabled_sources.set(target, on);
    }
    get_logger().info(QStringLiteral("已迁移 PancakesAPI WebSocket：%1 → %2").arg(legacy, target));
}

void ConfigData::_migrate_p2pquake_http_keys() {
    const SourceCatalog& c = catalog();
    // Runs unconditionally: both legacy keys leave both tables, and the aggregate key is seeded as
    // off with an interval of 2 only where missing, so values a user already set are kept.
    for (const QString& legacy : {c.P2PQUAKE_LEGACY_HISTORY_URL, c.P2PQUAKE_LEGACY_TSUNAMI_URL}) {
        enabled_sources.remove(legacy);
        http_poll_intervals.remove(legacy);
    }
    if (!enabled_sources.contains(c.P2PQUAKE_HISTORY_AGGREGATE_URL)) {
        enabled_sources.set(c.P2PQUAKE_HISTORY_AGGREGATE_URL, false);
    }
    if (!http_poll_intervals.contains(c.P2PQUAKE_HISTORY_AGGREGATE_URL)) {
        http_poll_intervals.set(c.P2PQUAKE_HISTORY_AGGREGATE_URL, 2);
    }
}

void ConfigData::_migrate_whews_url_keys_to_master() {
    bool any_on = false;
    // Every per-URL whews key is removed whatever its state; the master switch is turned on when
    // at least one was on, and is never turned off.
    for (const QString& key : enabled_sources.keys()) {
        if (is_whews_all_url(key)) {
            any_on |= enabled_sources.value(key, false);
            enabled_sources.remove(key);
        }
    }
    if (any_on) {
        enabled_sources.set(WHEWS_MASTER_KEY, true);
    }
}

void ConfigData::_remove_legacy_kovra_aqi() {
    bool removed = false;
    for (const QString& key : enabled_sources.keys()) {
        // Matches the script name anywhere in the key, in both tables independently; the log line
        // appears only if something was removed.
        if (key.contains(QLatin1String("aqi.php"))) {
            removed |= enabled_sources.remove(key);
        }
    }
    for (const QString& key : http_poll_intervals.keys()) {
        if (key.contains(QLatin1String("aqi.php"))) {
            removed |= http_poll_intervals.remove(key);
        }
    }
    if (removed) {
        get_logger().info(QStringLiteral("已移除遗留的 Kovra 空气质量（aqi.php）HTTP 数据源配置"));
    }
}

void ConfigData::_migrate_legacy_http_to_talvo_logical_keys() {
    bool converted = false;
    for (const QString& key : enabled_sources.keys()) {
        // Only switched-on keys are converted and removed; off keys under a retired host remain
        // for _purge_obsolete_intl_http_config to delete. Matching stops at the first fragment
        // found, so a key containing "earthquake.usgs.gov" becomes the logical key for "usgs".
        if (!is_http_key(key)) {
            continue;
        }
        const QString lower = key.toLower();
        for (const RetiredHost& host : kRetiredHosts) {
            if (lower.contains(QLatin1String(host.fragment))) {
                const bool on = enabled_sources.value(key, false);
                if (on) {
                    enabled_sources.remove(key);
                    enabled_sources.set(talvo_logical_key(QLatin1String(host.talvo_short)), true);
                    converted = true;
                }
                break;
            }
        }
    }
    if (converted) {
        get_logger().info(QStringLiteral("已将遗留国际 HTTP 开关键迁移为 Talvo Project 解析开关"));
    }
    // Independent of the key loop: the retired official provider value, compared trimmed and
    // case-insensitively, becomes the kovra provider.
    if (data_provider.trimmed().toLower() == DATA_PROVIDER_OFFICIAL) {
        data_provider = DATA_PROVIDER_KOVRA;
        get_logger().info(
            QStringLiteral("已将主数据源「官方+Wolfx」迁移为 Kovra；国际速报请选用 Talvo Project "
                           "主源，Wolfx 仅作辅助源"));
    }
}

void ConfigData::_migrate_talvo_logical_keys_to_parse_flags() {
    bool converted = false;
    bool converted_on = false;
    // Every logical key found is removed whatever its value; only on keys set their parse flag,
    // and a flag that is already set is never cleared here.
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        const QString short_name = QString::fromUtf16(row.short_name);
        const QString key = talvo_logical_key(short_name);
        if (const bool* v = enabled_sources.find(key)) {
            if (*v) {
                message_config.set_parse_flag(talvo_parse_flag_for_short(short_name), true);
                converted_on = true;
            }
            enabled_sources.remove(key);
            converted = true;
        }
    }
    // Stale switches that were all off say nothing about the provider: a Kovra user keeps
    // Kovra and its channel.
    if (converted && (converted_on || enabled_sources.value(TALVO_MASTER_KEY, false))) {
        const QString p = data_provider.trimmed().toLower();
        // Only a kovra or unrecognised provider is switched, so a user on any other known provider
        // keeps it even when some keys were on.
        if (p == DATA_PROVIDER_KOVRA || !DATA_PROVIDERS.contains(p)) {
            data_provider = DATA_PROVIDER_TALVO;
        }
    }
}

void ConfigData::_purge_obsolete_intl_http_config() {
    const SourceCatalog& c = catalog();
    // Keys on these hosts survive both passes. The last entry comes from the deployment: a talvo
    // host "api.example.org" keeps keys containing "example.org", and an unset deployment yields
    // its .invalid placeholder domain.
    const QStringList kept_hosts = {c.P2PQUAKE_HOST, c.KOVRA_API_HOST, c.EQSC_HOST,
                                    deployment().talvo.domain()};
    auto on_kept_host = [&kept_hosts](const QString& lower) {
        for (const QString& h : kept_hosts) {
            // Empty entries are skipped because an empty string is found in every key.
            if (!h.isEmpty() && lower.contains(h)) {
                return true;
            }
        }
        return false;
    };
    bool removed = false;
    for (const QString& key : enabled_sources.keys()) {
        if (!is_http_key(key)) {
            continue;
        }
        const QString lower = key.toLower();
        if (on_kept_host(lower)) {
            continue;
        }
        // In the switch table, only keys on a retired feed or a retired host are removed; other
        // HTTP keys stay.
        bool retired = false;
        for (const char* feed : kRetiredFeeds) {
            retired |= lower.contains(QLatin1String(feed));
        }
        for (const RetiredHost& host : kRetiredHosts) {
            retired |= lower.contains(QLatin1String(host.fragment));
        }
        if (retired) {
            removed |= enabled_sources.remove(key);
        }
    }
    // The poll-interval table is pruned more widely: every HTTP key not on a kept host goes,
    // retired or not.
    for (const QString& key : http_poll_intervals.keys()) {
        if (is_http_key(key) && !on_kept_host(key.toLower())) {
            removed |= http_poll_intervals.remove(key);
        }
    }
    if (removed) {
        get_logger().info(QStringLiteral("已清理遗留国际 HTTP 数据源配置项"));
    }
}

}  // namespace lumaris
