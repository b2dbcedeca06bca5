/*
 * Maps a performance mode (low, medium, high, extreme) onto many settings in a ConfigData and
 * picks a default mode from the machine's memory and processor count. apply_performance_preset is
 * the main entry: it normalizes the requested name, records a text snapshot of data-source state,
 * rewrites GUI, message, alert, translation, source and poll-interval fields, then runs the
 * ConfigData helpers, the mutex checks and each section's validate(). Finally it rebuilds ws_urls
 * and compares a second snapshot against the first to report whether sources changed. For many
 * fields the medium mode restores defaults rather than setting fixed values.
 */
#include "config/performance_presets.h"

#include "config/config_data.h"
#include "platform/machine_info.h"

#include <QStringList>

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace lumaris {

namespace {

// One row per mode: the key it is matched by, the label shown to users, and the CPU percent and
// memory megabytes quoted by the budget hint.
struct ModeRow {
    const char* mode;
    const char* label;
    int cpu_pct;
    int mem_mb;
};

constexpr ModeRow kModes[] = {
    {"low", "低性能模式", 2, 100},
    {"medium", "中性能模式", 3, 160},
    {"high", "高性能模式", 4, 210},
    {"extreme", "极致模式", 5, 220},
    {"custom", "自定义（未跟随预设）", 3, 70},
};

// Normalizes first, so an unknown or blank name resolves to the medium row, and " High " resolves
// to the high row.
const ModeRow& row_for(const QString& mode) {
    const QString m = normalize_performance_mode(mode);
    for (const ModeRow& row : kModes) {
        if (m == QLatin1String(row.mode)) {
            return row;
        }
    }
    return kModes[4];
}

// Keeps the order of codes; for example "whews_parse_" with "cea" gives "whews_parse_cea".
QStringList prefixed(const QString& prefix, std::span<const char16_t* const> codes) {
    QStringList out;
    for (const char16_t* code : codes) {
        out << prefix + QString::fromUtf16(code);
    }
    return out;
}

// The two fixed kovra flags come first, followed by one flag per sub-code.
QStringList kovra_flags() {
    QStringList out = {QStringLiteral("kovra_parse_warning"), QStringLiteral("kovra_parse_report")};
    return out + prefixed(QStringLiteral("kovra_parse_"), KOVRA_SUB_CODES());
}

QStringList whews_flags() {
    return prefixed(QStringLiteral("whews_parse_"), WHEWS_PARSE_CODES());
}

QStringList talvo_flags() {
    QStringList out;
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        out << talvo_parse_flag_for_short(QString::fromUtf16(row.short_name));
    }
    return out;
}

// Lists every flag the data-source snapshot records, so a change to any of them marks sources as
// changed.
QStringList covered_flags() {
    return kovra_flags() + whews_flags() + WOLFX_PARSE_FLAGS() + P2PQUAKE_PARSE_FLAGS() +
           talvo_flags() + QStringList{QStringLiteral("openquake_parse_cma")};
}

void set_flags(MessageConfig& mc, const QStringList& flags, bool on) {
    for (const QString& f : flags) {
        mc.set_parse_flag(f, on);
    }
}

// In low mode each family gets an explicit on-list and everything else in that family is switched
// off. Medium resets flags to their defaults, except 13 whews flags that keep their current value.
// High and extreme switch nearly everything on. Only high and extreme set openquake_parse_cma, and
// no mode changes whews_parse_jma.
void apply_parse_flags(MessageConfig& mc, const QString& mode) {
    const QString whews_jma = QStringLiteral("whews_parse_jma");
    if (mode == QLatin1String("low")) {
        const QStringList kovra_on = {
            QStringLiteral("kovra_parse_warning"), QStringLiteral("kovra_parse_report"),
            QStringLiteral("kovra_parse_cea"),     QStringLiteral("kovra_parse_cea_pr"),
            QStringLiteral("kovra_parse_cwa_eew"), QStringLiteral("kovra_parse_jma"),
            QStringLiteral("kovra_parse_sa"),      QStringLiteral("kovra_parse_kma_eew"),
            QStringLiteral("kovra_parse_cenc")};
        // Each kovra flag is written, which turns a flag off when it is not in kovra_on.
        for (const QString& f : kovra_flags()) {
            mc.set_parse_flag(f, kovra_on.contains(f));
        }
        const QStringList whews_on =
            prefixed(QStringLiteral("whews_parse_"),
                     std::array<const char16_t*, 7>{u"jma_eew", u"cwa_eew", u"sa_eew", u"cea",
                                                    u"cea_pr", u"cenc", u"kma_eew"});
        for (const QString& f : whews_flags()) {
            if (f != whews_jma) {
                mc.set_parse_flag(f, whews_on.contains(f));
            }
        }
        // Every wolfx flag is on except the JMA volcano one.
        for (const QString& f : WOLFX_PARSE_FLAGS()) {
            mc.set_parse_flag(f, f != QLatin1String("ali_all_parse_jma_volcano"));
        }
        mc.set_parse_flag(QStringLiteral("p2pquake_parse_551"), false);
        mc.set_parse_flag(QStringLiteral("p2pquake_parse_552"), false);
        mc.set_parse_flag(QStringLiteral("p2pquake_parse_556"), true);
        const QStringList talvo_on =
            prefixed(QStringLiteral("talvo_parse_"),
                     std::array<const char16_t*, 8>{u"cea", u"cea_pr", u"cwa_eew", u"jma_eew",
                                                    u"sa", u"kma_eew", u"early_est", u"cenc"});
        for (const QString& f : talvo_flags()) {
            mc.set_parse_flag(f, talvo_on.contains(f));
        }
        return;
    }
    // Flags in whews_left are not added to reset, so the user's choice for them survives.
    if (mode == QLatin1String("medium")) {
        const QStringList whews_left =
            prefixed(QStringLiteral("whews_parse_"),
                     std::array<const char16_t*, 13>{u"jma", u"gsras", u"bgs", u"ipma", u"ssn",
                                                     u"afad", u"sed", u"noa", u"scsn", u"iag",
                                                     u"igp", u"nepal", u"typhoon"});
        QStringList reset =
            kovra_flags() + WOLFX_PARSE_FLAGS() + P2PQUAKE_PARSE_FLAGS() + talvo_flags();
        for (const QString& f : whews_flags()) {
            if (!whews_left.contains(f)) {
                reset << f;
            }
        }
        for (const QString& f : reset) {
            mc.set_parse_flag(f, MessageConfig::parse_flag_default(f));
        }
        return;
    }
    // high and extreme
    for (const QString& f : kovra_flags()) {
        // Everything except weather alarms.
        mc.set_parse_flag(f, f != QLatin1String("kovra_parse_weatheralarm"));
    }
    for (const QString& f : whews_flags()) {
        if (f == whews_jma) {
            continue;
        }
        // whews_parse_jma was skipped above; weather alarms and typhoon are off, all other whews
        // flags are on.
        mc.set_parse_flag(f, f != QLatin1String("whews_parse_weatheralarm") &&
                                 f != QLatin1String("whews_parse_typhoon"));
    }
    mc.set_parse_flag(QStringLiteral("openquake_parse_cma"), false);
    set_flags(mc, WOLFX_PARSE_FLAGS(), true);
    mc.set_parse_flag(QStringLiteral("p2pquake_parse_551"), false);
    mc.set_parse_flag(QStringLiteral("p2pquake_parse_552"), true);
    mc.set_parse_flag(QStringLiteral("p2pquake_parse_556"), true);
    set_flags(mc, talvo_flags(), true);
}

}  // namespace

// Trims and lowercases the name. "standard" is an alias for medium, and any unrecognized name
// becomes medium. "custom" is passed through, for example " CUSTOM" gives "custom".
QString normalize_performance_mode(const QString& mode) {
    const QString m = mode.trimmed().toLower();
    if (m == QLatin1String("standard")) {
        return QStringLiteral("medium");
    }
    for (const ModeRow& row : kModes) {
        if (m == QLatin1String(row.mode)) {
            return m;
        }
    }
    return QStringLiteral("medium");
}

QString performance_mode_label(const QString& mode) {
    return QString::fromUtf8(row_for(mode).label);
}

QString performance_mode_budget_hint(const QString& mode) {
    const ModeRow& row = row_for(mode);
    return QStringLiteral("CPU 占用不大于 %1%，内存占用不高于 %2MB")
        .arg(row.cpu_pct)
        .arg(row.mem_mb);
}

// Either a low memory size or a low processor count is enough to pick the lower mode. For example,
// 8192 MB with 8 processors gives high, and 16384 MB with 4 processors gives medium.
QString performance_mode_for_machine(qint64 memory_mb, int processors) {
    if (memory_mb < 3072 || processors <= 2) {
        return QStringLiteral("low");
    }
    if (memory_mb < 6144 || processors <= 4) {
        return QStringLiteral("medium");
    }
    if (memory_mb < 12288 || processors <= 6) {
        return QStringLiteral("high");
    }
    return QStringLiteral("extreme");
}

// A non-positive platform value falls back to 4096 MB. With the processor fallback of 2 as well,
// detection picks low.
qint64 detected_memory_mb() {
    const qint64 mb = platform::total_physical_memory_mb();
    return mb > 0 ? mb : 4096;
}

int detected_processor_count() {
    const int n = platform::logical_processor_count();
    return n > 0 ? n : 2;
}

QString detect_auto_performance_mode() {
    return performance_mode_for_machine(detected_memory_mb(), detected_processor_count());
}

// Source entries are sorted, so a reordering of enabled_sources alone does not count as a change.
// The URL list keeps its order. The text is only compared, never parsed.
QString _data_source_snapshot(const ConfigData& config) {
    QStringList parts;
    parts << QStringLiteral("urls=") + config.ws_urls.join(QLatin1Char('|'));
    QStringList entries;
    for (const auto& [key, on] : config.enabled_sources) {
        entries << key + (on ? QStringLiteral("=1") : QStringLiteral("=0"));
    }
    entries.sort();
    parts << QStringLiteral("sources=") + entries.join(QLatin1Char('|'));
    parts << QStringLiteral("custom=") + config.custom_data_source_url.trimmed();
    parts << QStringLiteral("provider=") + config.data_provider;
    parts << QStringLiteral("custom_text=") + (config.message_config.use_custom_text
                                                   ? QStringLiteral("1")
                                                   : QStringLiteral("0"));
    for (const QString& f : covered_flags()) {
        parts << f + (config.message_config.parse_flag(f) ? QStringLiteral("=1")
                                                          : QStringLiteral("=0"));
    }
    return parts.join(QLatin1Char('\n'));
}

// Only the four preset modes are accepted. A request for "custom" survives normalization, so it
// returns an error with ok left false.
PresetResult apply_performance_preset(ConfigData& config, const QString& requested) {
    PresetResult result;
    const QString mode = normalize_performance_mode(requested);
    if (mode != QLatin1String("low") && mode != QLatin1String("medium") &&
        mode != QLatin1String("high") && mode != QLatin1String("extreme")) {
        result.error = QStringLiteral("无法应用性能模式: %1").arg(mode);
        return result;
    }
    const bool low = mode == QLatin1String("low");
    const bool medium = mode == QLatin1String("medium");
    const bool extreme = mode == QLatin1String("extreme");
    // True for high and extreme.
    const bool high_up = !low && !medium;

    const QString old_backend = config.gui_config.render_backend;
    // Taken before any field changes so that it can be compared with the snapshot taken at the
    // end.
    const QString before = _data_source_snapshot(config);

    GUIConfig& g = config.gui_config;
    g.render_backend = high_up ? QStringLiteral("opengl") : QStringLiteral("cpu");
    g.use_gpu_rendering = high_up;
    g.target_fps = extreme ? 60 : 30;
    g.vsync_enabled = !low;
    g.toast_notifications_enabled = extreme;
    g.minimize_to_tray = high_up;
    g.auto_update_check_on_startup = !low;
    // Blur is 0 for low and medium, 4 for high and 8 for extreme.
    g.background_blur_radius = low || medium ? 0 : (extreme ? 8 : 4);
    g.image_cache_max = low ? 4 : medium ? 6 : extreme ? 12 : 8;
    g.text_texture_cache_max = low ? 4 : medium ? 5 : extreme ? 8 : 6;
    g.opengl_msaa_samples = extreme ? 2 : 0;

    MessageConfig& m = config.message_config;
    m.message_queue_maxsize = low ? 24 : medium ? 32 : extreme ? 56 : 48;
    m.message_buffer_max_size = low ? 12 : medium ? 16 : extreme ? 24 : 20;
    // Medium copies these three values from a default-constructed MessageConfig instead of
    // choosing them itself.
    if (medium) {
        const MessageConfig defaults;
        m.enable_china_intensity = defaults.enable_china_intensity;
        m.enable_felt_alert_flow = defaults.enable_felt_alert_flow;
        m.enable_strong_felt_alert_flow = defaults.enable_strong_felt_alert_flow;
    } else {
        m.enable_china_intensity = high_up;
        m.enable_felt_alert_flow = extreme;
        m.enable_strong_felt_alert_flow = high_up;
    }
    // Runs after the queue and flow settings and before the mutex checks below, so those checks
    // see the preset's flags.
    apply_parse_flags(m, mode);

    AlertConfig& a = config.alert_config;
    if (medium) {
        const AlertConfig d;
        a.enabled = d.enabled;
        a.alert_feedback_mode = d.alert_feedback_mode;
        a.felt_sound_enabled = d.felt_sound_enabled;
        a.critical_sound_enabled = d.critical_sound_enabled;
        a.sound_enabled = d.sound_enabled;
        a.felt_tts_enabled = d.felt_tts_enabled;
        a.critical_tts_enabled = d.critical_tts_enabled;
        a.weather_tts_enabled = d.weather_tts_enabled;
        a.tsunami_tts_enabled = d.tsunami_tts_enabled;
    } else {
        a.enabled = high_up;
        a.alert_feedback_mode = QStringLiteral("sound");
        a.felt_sound_enabled = high_up;
        a.critical_sound_enabled = high_up;
        a.sound_enabled = high_up;
        a.felt_tts_enabled = false;
        a.critical_tts_enabled = false;
        // Outside low and medium, weather and tsunami TTS keep their existing values.
        if (low) {
            a.weather_tts_enabled = false;
            a.tsunami_tts_enabled = false;
        }
    }

    // Medium leaves translation settings untouched.
    if (!medium) {
        config.translation_config.enabled = false;
        config.translation_config.use_place_name_fix = true;
    }

    const SourceCatalog& c = catalog();
    SourceTable& es = config.enabled_sources;
    es.set(AUX_SOURCES_MASTER_KEY, !low);
    for (const QString& key :
         {WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL, c.WOLFX_CENC_EQLIST_URL,
          c.WOLFX_JMA_EQLIST_URL, c.NOWQUAKE_CENCINT_WSS_URL, c.P2PQUAKE_WSS_URL}) {
        es.set(key, high_up);
    }
    // The P2PQuake history aggregate source is switched off in every mode.
    es.set(c.P2PQUAKE_HISTORY_AGGREGATE_URL, false);
    es.set(c.TALVO_TYPHOON_HTTP, !low);

    // These helpers run only after the source table edits above, so they work from the preset's
    // values.
    config._sync_p2pquake_http_with_wss();
    config._ensure_talvo_source_defaults();
    config._ensure_wolfx_source_defaults();
    enforce_weather_source_mutex(m, config.get_active_data_provider());
    enforce_jma_report_mutex(m, QStringLiteral("main"));

    // nearbyint rounds by the current floating-point mode. Forcing round-to-nearest makes low-mode
    // scaling predictable: 3 s × 2.5 = 7.5 gives 8, and 5 s × 2.5 = 12.5 gives 12 (ties go to
    // even). The caller's rounding mode is restored afterwards.
    const int old_round = std::fegetround();
    std::fesetround(FE_TONEAREST);
    for (const auto& [url, seconds] : c.DEFAULT_HTTP_POLL_INTERVALS) {
        const int value = low ? static_cast<int>(std::nearbyint(seconds * 2.5)) : seconds;
        // Clamps every interval to at least one second, so a default of 0 is stored as 1.
        config.http_poll_intervals.set(url, std::max(1, value));
    }
    std::fesetround(old_round);
    config._ensure_http_poll_interval_defaults();

    // Stored before validate so that validation sees the new mode.
    g.performance_mode = mode;
    g.validate();
    m.validate();
    a.validate();
    config.translation_config.validate();

    // Rebuilt before the second snapshot, so changes to the URL list count toward sources_changed.
    config.ws_urls = config._build_ws_urls_ordered();
    const QString after = _data_source_snapshot(config);

    result.ok = true;
    result.mode = mode;
    // Compares against the backend captured before any change, so reapplying the same mode reports
    // false.
    result.render_backend_changed = old_backend != g.render_backend;
    result.sources_changed = before != after;
    // Presets never request a restart here.
    result.needs_restart = false;
    return result;
}

}  // namespace lumaris
