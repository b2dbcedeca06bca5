/*
 * Maps each settings section to its stored JSON keys through one field table per section, and uses
 * that table to read, write and list those keys. read_section looks up each key in a JSON object
 * and converts the value to the member's type; when conversion fails, it keeps the member's
 * previous value and logs the section, key and JSON type. MessageConfig parse flags have no member
 * pointer: they are addressed by key through set_parse_flag and parse_flag, and their defaults
 * come from the same table. Each section's validate runs after reading. Some out-of-range values
 * make it fail at once; others are clamped or reset in place.
 */
#include "config/config_sections.h"

#include "config/deployment.h"
#include "config/ordered_json.h"
#include "config/performance_presets.h"
#include "config/source_catalog.h"

#include <cmath>
#include <limits>
#include <variant>

namespace lumaris {

namespace {

// Marker alternative for a MessageConfig parse flag: the field's key is itself the flag name in
// parse_flags, so there is no member to point at.
struct FlagField {};

// One stored key paired with its target; the variant alternative that is held decides which
// coercion read_section applies and how write_section reads the value back.
template <class S>
struct Field {
    QString key;
    std::variant<int S::*, double S::*, bool S::*, QString S::*, FlagField> member;
};

// The key is the member name turned into a string, so the JSON key always equals the C++
// identifier; renaming a member changes the stored key, and read_section then skips the old key in
// existing files.
#define LUMARIS_FIELD(S, name)          \
    Field<S> {                          \
        QStringLiteral(#name), &S::name \
    }

// Ints and bools are clamped into int range. Doubles are truncated toward zero and then clamped:
// 3.9 gives 3, -2.7 gives -2, 1e12 gives INT_MAX. NaN, infinities and anything else that cannot be
// parsed yield nullopt, so the caller keeps the old value.
std::optional<int> coerce_int(const OrderedJson& v) {
    constexpr qint64 lo = std::numeric_limits<int>::min();
    constexpr qint64 hi = std::numeric_limits<int>::max();
    if (v.is_int() || v.is_bool()) {
        return static_cast<int>(std::clamp<qint64>(v.as_int(), lo, hi));
    }
    if (v.is_double()) {
        const double d = v.as_double();
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        // Clamping happens before the cast because converting a double outside int range to int is
        // undefined behaviour.
        return static_cast<int>(std::clamp<double>(std::trunc(d), double(lo), double(hi)));
    }
    if (v.is_string()) {
        bool ok = false;
        const QString s = v.as_string().trimmed();
        // Integer parsing is tried first; a string such as "7.5" fails here and falls through to
        // the double path, giving 7, while " 42 " gives 42 after trimming.
        const qint64 i = s.toLongLong(&ok);
        if (ok) {
            return static_cast<int>(std::clamp<qint64>(i, lo, hi));
        }
        const double d = s.toDouble(&ok);
        if (ok && std::isfinite(d)) {
            return static_cast<int>(std::clamp<double>(std::trunc(d), double(lo), double(hi)));
        }
    }
    return std::nullopt;
}

// Accepts only finite numbers, bools, or trimmed numeric strings; for example, "1.5" gives 1.5,
// while "inf", "abc" or any array give nullopt.
std::optional<double> coerce_real(const OrderedJson& v) {
    if (v.is_number() || v.is_bool()) {
        const double d = v.as_double();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) {
        bool ok = false;
        const double d = v.as_string().trimmed().toDouble(&ok);
        if (ok && std::isfinite(d)) {
            return d;
        }
    }
    return std::nullopt;
}

// Any non-zero number is true, so 0.5 counts as true. The listed words match case-insensitively
// after trimming, and an empty string counts as false. Any other string, such as "maybe", gives
// nullopt, so the old value is kept.
std::optional<bool> coerce_bool(const OrderedJson& v) {
    if (v.is_bool()) {
        return v.as_bool();
    }
    if (v.is_number()) {
        return v.as_double() != 0.0;
    }
    if (v.is_string()) {
        const QString s = v.as_string().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes") ||
            s == QLatin1String("on")) {
            return true;
        }
        if (s == QLatin1String("false") || s == QLatin1String("0") || s == QLatin1String("no") ||
            s == QLatin1String("off") || s.isEmpty()) {
            return false;
        }
    }
    return std::nullopt;
}

// Numbers are turned into text, while bools, nulls, arrays and objects are refused, so a text
// field never takes "true" from a JSON bool.
std::optional<QString> coerce_text(const OrderedJson& v) {
    if (v.is_string()) {
        return v.as_string();
    }
    if (v.is_int()) {
        return QString::number(v.as_int());
    }
    if (v.is_double()) {
        return QString::fromLatin1(format_real(v.as_double()));
    }
    return std::nullopt;
}

// Only the six specializations below are defined, and read_section, write_section and section_keys
// use them; a section without a table here has nothing to link against.
template <class S>
const std::vector<Field<S>>& fields();

// Entry order is the order in which write_section sets the keys; adding a member here is all that
// is needed to read and write it.
template <>
const std::vector<Field<GUIConfig>>& fields<GUIConfig>() {
    using S = GUIConfig;
    static const std::vector<Field<S>> table = {
        LUMARIS_FIELD(S, font_size),
        LUMARIS_FIELD(S, font_family),
        LUMARIS_FIELD(S, font_bold),
        LUMARIS_FIELD(S, font_italic),
        LUMARIS_FIELD(S, text_speed),
        LUMARIS_FIELD(S, bg_color),
        LUMARIS_FIELD(S, info_color),
        LUMARIS_FIELD(S, opacity),
        LUMARIS_FIELD(S, window_width),
        LUMARIS_FIELD(S, window_height),
        LUMARIS_FIELD(S, window_x),
        LUMARIS_FIELD(S, window_y),
        LUMARIS_FIELD(S, resizable),
        LUMARIS_FIELD(S, vsync_enabled),
        LUMARIS_FIELD(S, target_fps),
        LUMARIS_FIELD(S, timezone),
        LUMARIS_FIELD(S, last_seen_changelog_version),
        LUMARIS_FIELD(S, use_gpu_rendering),
        LUMARIS_FIELD(S, render_backend),
        LUMARIS_FIELD(S, always_on_top),
        LUMARIS_FIELD(S, borderless),
        LUMARIS_FIELD(S, background_image_path),
        LUMARIS_FIELD(S, background_blur_radius),
        LUMARIS_FIELD(S, background_overlay_opacity),
        LUMARIS_FIELD(S, watermark_text),
        LUMARIS_FIELD(S, watermark_angle),
        LUMARIS_FIELD(S, watermark_font_family),
        LUMARIS_FIELD(S, watermark_font_size),
        LUMARIS_FIELD(S, watermark_position),
        LUMARIS_FIELD(S, auto_update_check_on_startup),
        LUMARIS_FIELD(S, auto_update_upgrade_only),
        LUMARIS_FIELD(S, auto_update_manifest_url),
        LUMARIS_FIELD(S, auto_update_timeout_seconds),
        LUMARIS_FIELD(S, auto_update_package_kind),
        LUMARIS_FIELD(S, last_dismissed_update_offer_version),
        LUMARIS_FIELD(S, minimize_to_tray),
        LUMARIS_FIELD(S, toast_notifications_enabled),
        LUMARIS_FIELD(S, performance_mode),
        LUMARIS_FIELD(S, image_cache_max),
        LUMARIS_FIELD(S, text_texture_cache_max),
        LUMARIS_FIELD(S, opengl_msaa_samples),
        LUMARIS_FIELD(S, auto_save_settings),
    };
    return table;
}

template <>
const std::vector<Field<MessageConfig>>& fields<MessageConfig>() {
    using S = MessageConfig;
    // Built once on first use by a lambda, because the flag entries come from catalog functions at
    // run time. The order of entries here sets both the written key order and the order of
    // parse_flag_defaults.
    static const std::vector<Field<S>> table = [] {
        auto flag = [](const QString& name) { return Field<S>{name, FlagField{}}; };
        // Adds one flag entry per code, keyed as the prefix followed by the code text.
        auto flags_with_prefix = [&](std::vector<Field<S>>& out, const QString& prefix,
                                     std::span<const char16_t* const> codes) {
            for (const char16_t* code : codes) {
                out.push_back(flag(prefix + QString::fromUtf16(code)));
            }
        };
        std::vector<Field<S>> t = {
            LUMARIS_FIELD(S, max_message_length),
            LUMARIS_FIELD(S, display_duration),
            LUMARIS_FIELD(S, max_warning_inactivity_time),
            LUMARIS_FIELD(S, warning_shock_validity_seconds),
            LUMARIS_FIELD(S, warning_shock_validity_seconds_nied),
            LUMARIS_FIELD(S, warning_shock_validity_seconds_early_est),
            LUMARIS_FIELD(S, warning_min_display_seconds),
            LUMARIS_FIELD(S, disable_warning_expiry_for_test),
            LUMARIS_FIELD(S, max_report_inactivity_time),
            LUMARIS_FIELD(S, max_other_inactivity_time),
            LUMARIS_FIELD(S, message_queue_maxsize),
            LUMARIS_FIELD(S, message_buffer_max_size),
            LUMARIS_FIELD(S, no_activity_message),
            LUMARIS_FIELD(S, custom_text),
            LUMARIS_FIELD(S, use_custom_text),
        };
        // These two fixed flag names are stored like every other flag entry, through parse_flags
        // rather than a member.
        t.push_back(flag(QStringLiteral("kovra_parse_warning")));
        t.push_back(flag(QStringLiteral("kovra_parse_report")));
        for (const QString& f : WOLFX_PARSE_FLAGS()) {
            t.push_back(flag(f));
        }
        for (const QString& f : EQSC_PARSE_FLAGS()) {
            t.push_back(flag(f));
        }
        for (const QString& f : P2PQUAKE_PARSE_FLAGS()) {
            t.push_back(flag(f));
        }
        for (const QString& f : OPENQUAKE_PARSE_FLAGS()) {
            t.push_back(flag(f));
        }
        t.push_back(LUMARIS_FIELD(S, openquake_gq_min_magnitude));
        for (auto f :
             {LUMARIS_FIELD(S, warning_color), LUMARIS_FIELD(S, report_color),
              LUMARIS_FIELD(S, custom_text_color), LUMARIS_FIELD(S, default_color),
              LUMARIS_FIELD(S, weather_warning_color),
              LUMARIS_FIELD(S, show_one_alert_per_received), LUMARIS_FIELD(S, force_single_line),
              LUMARIS_FIELD(S, custom_text_return_after_warning),
              LUMARIS_FIELD(S, custom_text_return_seconds),
              LUMARIS_FIELD(S, enable_china_intensity), LUMARIS_FIELD(S, enable_felt_alert_flow),
              LUMARIS_FIELD(S, enable_strong_felt_alert_flow),
              LUMARIS_FIELD(S, felt_alert_stage1_ms), LUMARIS_FIELD(S, felt_alert_stage2_ms),
              LUMARIS_FIELD(S, strong_felt_stage1_ms), LUMARIS_FIELD(S, strong_felt_stage2_ms),
              LUMARIS_FIELD(S, alert_flash_interval_ms)}) {
            t.push_back(f);
        }
        flags_with_prefix(t, QStringLiteral("kovra_parse_"), KOVRA_SUB_CODES());
        flags_with_prefix(t, QStringLiteral("whews_parse_"), WHEWS_PARSE_CODES());
        // Talvo flag keys are derived from each spec row's short name by
        // talvo_parse_flag_for_short, so changing that function changes the stored keys.
        for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
            t.push_back(flag(talvo_parse_flag_for_short(QString::fromUtf16(row.short_name))));
        }
        for (auto f :
             {LUMARIS_FIELD(S, min_report_magnitude), LUMARIS_FIELD(S, geo_filter_enabled),
              LUMARIS_FIELD(S, geo_filter_latitude), LUMARIS_FIELD(S, geo_filter_longitude),
              LUMARIS_FIELD(S, geo_filter_radius_km),
              LUMARIS_FIELD(S, weather_region_filter_enabled),
              LUMARIS_FIELD(S, weather_region_filter), LUMARIS_FIELD(S, weather_level_filter)}) {
            t.push_back(f);
        }
        return t;
    }();
    return table;
}

template <>
const std::vector<Field<AlertConfig>>& fields<AlertConfig>() {
    using S = AlertConfig;
    static const std::vector<Field<S>> table = {
        LUMARIS_FIELD(S, enabled),
        LUMARIS_FIELD(S, min_magnitude),
        LUMARIS_FIELD(S, flash_interval_ms),
        LUMARIS_FIELD(S, flash_scope),
        LUMARIS_FIELD(S, flash_target_screen),
        LUMARIS_FIELD(S, flash_color),
        LUMARIS_FIELD(S, flash_max_alpha),
        LUMARIS_FIELD(S, sound_enabled),
        LUMARIS_FIELD(S, sound_path),
        LUMARIS_FIELD(S, sound_volume),
        LUMARIS_FIELD(S, sound_warnings_only),
        LUMARIS_FIELD(S, felt_sound_enabled),
        LUMARIS_FIELD(S, felt_sound_path),
        LUMARIS_FIELD(S, felt_sound_repeat),
        LUMARIS_FIELD(S, critical_sound_enabled),
        LUMARIS_FIELD(S, critical_sound_path),
        LUMARIS_FIELD(S, critical_sound_repeat),
        LUMARIS_FIELD(S, ciev_sound_enabled),
        LUMARIS_FIELD(S, ciev_sound_path),
        LUMARIS_FIELD(S, ciev_sound_repeat),
        LUMARIS_FIELD(S, nhk_news_bell_enabled),
        LUMARIS_FIELD(S, nhk_news_bell_path),
        LUMARIS_FIELD(S, nhk_news_bell_repeat),
        LUMARIS_FIELD(S, jma_eew_alert_sound_enabled),
        LUMARIS_FIELD(S, jma_eew_alert_sound_path),
        LUMARIS_FIELD(S, jma_eew_alert_sound_repeat),
        LUMARIS_FIELD(S, alert_feedback_mode),
        LUMARIS_FIELD(S, felt_tts_enabled),
        LUMARIS_FIELD(S, critical_tts_enabled),
        LUMARIS_FIELD(S, felt_tts_repeat),
        LUMARIS_FIELD(S, critical_tts_repeat),
        LUMARIS_FIELD(S, report_tts_enabled),
        LUMARIS_FIELD(S, report_tts_repeat),
        LUMARIS_FIELD(S, weather_tts_enabled),
        LUMARIS_FIELD(S, weather_tts_repeat),
        LUMARIS_FIELD(S, tsunami_tts_enabled),
        LUMARIS_FIELD(S, tsunami_tts_repeat),
        LUMARIS_FIELD(S, tts_playback_mode),
        LUMARIS_FIELD(S, tts_rate),
        LUMARIS_FIELD(S, tts_voice),
        LUMARIS_FIELD(S, tts_include_safety_hint),
        LUMARIS_FIELD(S, tts_repeat_policy),
        LUMARIS_FIELD(S, tts_cooldown_seconds),
        LUMARIS_FIELD(S, warning_feedback_policy),
    };
    return table;
}

template <>
const std::vector<Field<WebSocketConfig>>& fields<WebSocketConfig>() {
    using S = WebSocketConfig;
    static const std::vector<Field<S>> table = {
        LUMARIS_FIELD(S, reconnect_interval),
        LUMARIS_FIELD(S, max_reconnect_attempts),
        LUMARIS_FIELD(S, ping_interval),
        LUMARIS_FIELD(S, ping_timeout),
        LUMARIS_FIELD(S, close_timeout),
        LUMARIS_FIELD(S, connection_timeout),
        LUMARIS_FIELD(S, startup_stagger_seconds),
        LUMARIS_FIELD(S, kovra_api_key),
        LUMARIS_FIELD(S, whews_token),
        LUMARIS_FIELD(S, whews_cea_app_id),
        LUMARIS_FIELD(S, whews_cea_app_secret),
        LUMARIS_FIELD(S, eqsc_login_token),
        LUMARIS_FIELD(S, talvo_login_token),
        LUMARIS_FIELD(S, talvo_refresh_token),
        LUMARIS_FIELD(S, talvo_refresh_expire_at),
        LUMARIS_FIELD(S, whews_host),
    };
    return table;
}

// Only the four stored keys; use_volcano_translation is read by the conversion of
// older files, never written.
template <>
const std::vector<Field<TranslationConfig>>& fields<TranslationConfig>() {
    using S = TranslationConfig;
    static const std::vector<Field<S>> table = {
        LUMARIS_FIELD(S, use_place_name_fix),
        LUMARIS_FIELD(S, enabled),
        LUMARIS_FIELD(S, baidu_app_id),
        LUMARIS_FIELD(S, baidu_secret),
    };
    return table;
}

template <>
const std::vector<Field<LogConfig>>& fields<LogConfig>() {
    using S = LogConfig;
    static const std::vector<Field<S>> table = {
        LUMARIS_FIELD(S, output_to_file),
        LUMARIS_FIELD(S, clear_log_on_startup),
        LUMARIS_FIELD(S, split_by_date),
        LUMARIS_FIELD(S, max_log_size),
    };
    return table;
}

#undef LUMARIS_FIELD

// Called only after a coercion has failed; the field has already kept its previous value, and
// loading continues with the next key.
void log_wrong_type(const QString& section, const QString& key, const OrderedJson& v) {
    // The value itself is not logged: it may be a secret.
    get_logger().warning(
        QStringLiteral("配置项类型无效，已保留原值: %1.%2（%3）").arg(section, key, v.type_name()));
}

// Lower bound first, then upper bound; for example, clamp_value(50, 0, 40) gives 40 and
// clamp_value(-3, 0, 40) gives 0.
template <class T>
T clamp_value(T v, T lo, T hi) {
    return std::min(std::max(v, lo), hi);
}

// Exact, case-sensitive comparison; callers that accept any case lower-case the value first, as
// alert_feedback_mode and weather_level_filter do.
bool in_list(const QString& v, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (v == QLatin1String(a)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Keys missing from the object leave their members untouched, so a partial file keeps the current
// or default values. Keys in the object that the table does not list are ignored. A value of the
// wrong type is logged and skipped, never thrown.
template <class Section>
void read_section(Section& section, const OrderedJson& object, const QString& section_name) {
    for (const Field<Section>& field : fields<Section>()) {
        const OrderedJson* v = object.find(field.key);
        if (v == nullptr) {
            continue;
        }
        bool ok = true;
        std::visit(
            [&](auto&& member) {
                using M = std::decay_t<decltype(member)>;
                // The branch is chosen at compile time for each variant alternative; the final
                // else handles FlagField.
                if constexpr (std::is_same_v<M, int Section::*>) {
                    const auto c = coerce_int(*v);
                    ok = c.has_value();
                    if (ok) {
                        section.*member = *c;
                    }
                } else if constexpr (std::is_same_v<M, double Section::*>) {
                    const auto c = coerce_real(*v);
                    ok = c.has_value();
                    if (ok) {
                        section.*member = *c;
                    }
                } else if constexpr (std::is_same_v<M, bool Section::*>) {
                    const auto c = coerce_bool(*v);
                    ok = c.has_value();
                    if (ok) {
                        section.*member = *c;
                    }
                } else if constexpr (std::is_same_v<M, QString Section::*>) {
                    const auto c = coerce_text(*v);
                    ok = c.has_value();
                    if (ok) {
                        section.*member = *c;
                    }
                } else {
                    // Only MessageConfig has set_parse_flag; for the other sections this branch
                    // compiles to nothing, and their tables hold no FlagField entries.
                    if constexpr (std::is_same_v<Section, MessageConfig>) {
                        const auto c = coerce_bool(*v);
                        ok = c.has_value();
                        if (ok) {
                            section.set_parse_flag(field.key, *c);
                        }
                    }
                }
            },
            field.member);
        if (!ok) {
            log_wrong_type(section_name, field.key, *v);
        }
    }
}

// Writes every key in the table from the current values, with no filtering, setting them in table
// order.
template <class Section>
OrderedJson write_section(const Section& section) {
    OrderedJson out = OrderedJson::object();
    for (const Field<Section>& field : fields<Section>()) {
        std::visit(
            [&](auto&& member) {
                using M = std::decay_t<decltype(member)>;
                // Flags are read back by name, so a flag key missing from parse_flags depends on
                // what parse_flag returns for it.
                if constexpr (std::is_same_v<M, FlagField>) {
                    if constexpr (std::is_same_v<Section, MessageConfig>) {
                        out.set(field.key, OrderedJson(section.parse_flag(field.key)));
                    }
                } else {
                    out.set(field.key, OrderedJson(section.*member));
                }
            },
            field.member);
    }
    return out;
}

// Returns every stored key of the section in table order, flag names included.
template <class Section>
QStringList section_keys() {
    QStringList keys;
    for (const Field<Section>& field : fields<Section>()) {
        keys << field.key;
    }
    return keys;
}

// The templates are defined only in this file, so these explicit instantiations are what other
// files link against, one set per section.
#define LUMARIS_INSTANTIATE(S)                                             \
    template void read_section<S>(S&, const OrderedJson&, const QString&); \
    template OrderedJson write_section<S>(const S&);                       \
    template QStringList section_keys<S>();
LUMARIS_INSTANTIATE(GUIConfig)
LUMARIS_INSTANTIATE(MessageConfig)
LUMARIS_INSTANTIATE(AlertConfig)
LUMARIS_INSTANTIATE(WebSocketConfig)
LUMARIS_INSTANTIATE(TranslationConfig)
LUMARIS_INSTANTIATE(LogConfig)
#undef LUMARIS_INSTANTIATE

// ---------------------------------------------------------------- GUIConfig

GUIConfig::GUIConfig() : auto_update_manifest_url(AUTO_UPDATE_MANIFEST_URL_DEFAULT()) {}

// The checks that return false stop at the first failure, so the repairs further down, such as
// cache clamping or MSAA reset, are skipped for that call. Window position, background, watermark,
// update and cache values are repaired in place rather than rejected.
bool GUIConfig::validate() {
    auto fail = [](const QString& message) {
        get_logger().error(QStringLiteral("GUI配置验证失败: %1").arg(message));
        return false;
    };
    if (font_size < 10 || font_size > 100) {
        return fail(QStringLiteral("字体大小必须在10-100之间"));
    }
    // The negated range form also rejects NaN, since every comparison with NaN is false.
    if (!(text_speed >= 0.1 && text_speed <= 20.0)) {
        return fail(QStringLiteral("滚动速度必须在0.1-20.0之间"));
    }
    if (!(opacity >= 0.1 && opacity <= 1.0)) {
        return fail(QStringLiteral("不透明度必须在0.1-1.0之间"));
    }
    if (window_width < 800 || window_width > 20000) {
        return fail(QStringLiteral("窗口宽度必须在800-20000之间"));
    }
    if (window_height < 100 || window_height > 5000) {
        return fail(QStringLiteral("窗口高度必须在100-5000之间"));
    }
    // A coordinate outside the 16-bit signed range is reset to -1 with a warning; -1 itself is
    // left as it is.
    for (auto [name, value] :
         {std::pair{"window_x", &window_x}, std::pair{"window_y", &window_y}}) {
        if (*value != -1 && (*value < -32768 || *value > 32767)) {
            get_logger().warning(
                QStringLiteral("%1=%2 超出范围，重置为 -1").arg(QLatin1String(name)).arg(*value));
            *value = -1;
        }
    }
    // A position counts only as a pair: x=100 with y=-1 resets both to -1.
    if ((window_x == -1) != (window_y == -1)) {
        window_x = -1;
        window_y = -1;
    }
    if (target_fps < 1 || target_fps > 240) {
        return fail(QStringLiteral("目标帧率必须在1-240之间"));
    }
    if (render_backend != QLatin1String("cpu") && render_backend != QLatin1String("opengl")) {
        return fail(QStringLiteral("render_backend 必须为 cpu 或 opengl"));
    }
    background_image_path = background_image_path.trimmed();
    // Blur radius is held to 0–40 and overlay opacity to 0.0–0.9; out-of-range values are clamped,
    // not rejected.
    background_blur_radius = clamp_value(background_blur_radius, 0, 40);
    background_overlay_opacity = clamp_value(background_overlay_opacity, 0.0, 0.9);
    if (!in_list(watermark_angle, {"horizontal", "45"})) {
        watermark_angle = QStringLiteral("horizontal");
    }
    if (watermark_font_size < 0) {
        watermark_font_size = 0;
    }
    if (!in_list(watermark_position,
                 {"diagonal", "top_left", "top_right", "bottom_left", "bottom_right"})) {
        watermark_position = QStringLiteral("diagonal");
    }
    // Trimmed first, so a URL made only of whitespace falls back to the default; longer URLs are
    // cut to 2048 characters.
    auto_update_manifest_url = auto_update_manifest_url.trimmed();
    if (auto_update_manifest_url.isEmpty()) {
        auto_update_manifest_url = AUTO_UPDATE_MANIFEST_URL_DEFAULT();
    }
    if (auto_update_manifest_url.size() > 2048) {
        auto_update_manifest_url.truncate(2048);
    }
    // Out-of-range timeouts are reset to 15 instead of clamped: 200 becomes 15, not 120.
    if (auto_update_timeout_seconds < 5 || auto_update_timeout_seconds > 120) {
        auto_update_timeout_seconds = 15;
    }
    if (!in_list(auto_update_package_kind, {"installer", "zip"})) {
        auto_update_package_kind = QStringLiteral("installer");
    }
    performance_mode = normalize_performance_mode(performance_mode);
    // Zero selects the default, and anything else is clamped: image cache 0 becomes 16, 2 becomes
    // 4, 50 becomes 32; text texture cache 0 becomes 10 and the range is 4–24.
    image_cache_max = image_cache_max == 0 ? 16 : clamp_value(image_cache_max, 4, 32);
    text_texture_cache_max =
        text_texture_cache_max == 0 ? 10 : clamp_value(text_texture_cache_max, 4, 24);
    // Only 0, 2, 4 and 8 samples are kept; any other count, such as 6, falls back to 0.
    if (opengl_msaa_samples != 0 && opengl_msaa_samples != 2 && opengl_msaa_samples != 4 &&
        opengl_msaa_samples != 8) {
        opengl_msaa_samples = 0;
    }
    return true;
}

// ---------------------------------------------------------------- MessageConfig

const std::vector<std::pair<QString, bool>>& MessageConfig::parse_flag_defaults() {
    // Derived from the FlagField entries of the MessageConfig table in table order, so each flag
    // added there gets a default here automatically. Every flag defaults to on except the six
    // names listed.
    static const std::vector<std::pair<QString, bool>> table = [] {
        static const QStringList off_by_default = {
            QStringLiteral("kovra_parse_weatheralarm"), QStringLiteral("whews_parse_weatheralarm"),
            QStringLiteral("whews_parse_typhoon"),      QStringLiteral("eqsc_parse_volcano"),
            QStringLiteral("p2pquake_parse_551"),       QStringLiteral("openquake_parse_cma"),
        };
        std::vector<std::pair<QString, bool>> out;
        for (const Field<MessageConfig>& f : fields<MessageConfig>()) {
            if (std::holds_alternative<FlagField>(f.member)) {
                out.emplace_back(f.key, !off_by_default.contains(f.key));
            }
        }
        return out;
    }();
    return table;
}

// Linear search over the defaults table; a name that is not a known flag gives false.
bool MessageConfig::parse_flag_default(const QString& name) {
    for (const auto& [key, value] : parse_flag_defaults()) {
        if (key == name) {
            return value;
        }
    }
    return false;
}

// Seeds parse_flags with every known flag before any file is read, so read_section only overrides
// flags the file mentions.
MessageConfig::MessageConfig() {
    for (const auto& [key, value] : parse_flag_defaults()) {
        parse_flags.insert(key, value);
    }
}

// The checks that return false stop at the first failure, leaving the later fallbacks and the
// level-filter normalisation unapplied. Both fallbacks depend on order: nied is repaired before
// early_est reads it. For example, shock=60, nied=90, early_est=0 gives early_est=90, and
// shock=60, nied=0 gives nied=60.
bool MessageConfig::validate() {
    auto fail = [](const QString& message) {
        get_logger().error(QStringLiteral("消息配置验证失败: %1").arg(message));
        return false;
    };
    if (max_message_length < 0) {
        return fail(QStringLiteral("消息最大长度不能为负数"));
    }
    if (display_duration < 0) {
        return fail(QStringLiteral("显示持续时间不能为负数"));
    }
    if (max_warning_inactivity_time <= 0) {
        return fail(QStringLiteral("预警无活动时长必须大于0"));
    }
    if (warning_shock_validity_seconds <= 0) {
        return fail(QStringLiteral("预警发震时间有效期必须大于0"));
    }
    if (warning_shock_validity_seconds_nied <= 0) {
        warning_shock_validity_seconds_nied = warning_shock_validity_seconds;
    }
    if (warning_shock_validity_seconds_early_est <= 0) {
        warning_shock_validity_seconds_early_est =
            std::max(warning_shock_validity_seconds, warning_shock_validity_seconds_nied);
    }
    if (warning_min_display_seconds <= 0) {
        return fail(QStringLiteral("预警最少展示时长必须大于0"));
    }
    // An overly long minimum display time is capped at 900 seconds rather than rejected.
    if (warning_min_display_seconds > 900) {
        warning_min_display_seconds = 900;
    }
    if (max_report_inactivity_time <= 0) {
        return fail(QStringLiteral("速报无活动时长必须大于0"));
    }
    if (max_other_inactivity_time <= 0) {
        return fail(QStringLiteral("其他消息无活动时长必须大于0"));
    }
    if (custom_text_return_seconds < 1 || custom_text_return_seconds > 3600) {
        return fail(QStringLiteral("custom_text_return_seconds 必须在 1–3600 之间"));
    }
    // Normalised before the check, so " Yellow_Up " is accepted as yellow_up, while an unknown
    // level becomes none.
    weather_level_filter = weather_level_filter.trimmed().toLower();
    if (!in_list(weather_level_filter, {"none", "yellow_up", "orange_up", "red"})) {
        weather_level_filter = QStringLiteral("none");
    }
    return true;
}

// ---------------------------------------------------------------- AlertConfig

bool AlertConfig::validate() {
    // Every value is repaired in place rather than rejected; false is returned only if a
    // std::exception escapes from the steps inside.
    try {
        // Every sound and speech repeat count is held to 1–10.
        for (int* repeat :
             {&felt_sound_repeat, &critical_sound_repeat, &ciev_sound_repeat, &nhk_news_bell_repeat,
              &jma_eew_alert_sound_repeat, &felt_tts_repeat, &critical_tts_repeat,
              &report_tts_repeat, &weather_tts_repeat, &tsunami_tts_repeat}) {
            *repeat = clamp_value(*repeat, 1, 10);
        }
        for (QString* path : {&felt_sound_path, &critical_sound_path, &ciev_sound_path,
                              &nhk_news_bell_path, &jma_eew_alert_sound_path}) {
            *path = path->trimmed();
        }
        if (min_magnitude < 0.0) {
            min_magnitude = 0.0;
        }
        flash_interval_ms = clamp_value(flash_interval_ms, 50, 2000);
        // The scope is forced to scrolling_only whatever the file holds.
        flash_scope = QStringLiteral("scrolling_only");
        if (flash_color.isEmpty()) {
            flash_color = QStringLiteral("#FF0000");
        }
        // Alpha is clamped to 30–255; an empty flash colour is replaced with red.
        flash_max_alpha = clamp_value(flash_max_alpha, 30, 255);
        alert_feedback_mode = alert_feedback_mode.trimmed().toLower();
        if (!in_list(alert_feedback_mode, {"sound", "tts"})) {
            alert_feedback_mode = QStringLiteral("sound");
        }
        if (!in_list(tts_playback_mode, {"supplement", "replace"})) {
            tts_playback_mode = QStringLiteral("supplement");
        }
        tts_rate = clamp_value(tts_rate, 80, 300);
        tts_voice = tts_voice.trimmed();
        if (!in_list(tts_repeat_policy, {"smart", "first_only", "always"})) {
            tts_repeat_policy = QStringLiteral("smart");
        }
        tts_cooldown_seconds = clamp_value(tts_cooldown_seconds, 0, 600);
        if (warning_feedback_policy != QLatin1String("smart")) {
            // first_report_only, first_only and anything unknown mean first_received
            warning_feedback_policy = QStringLiteral("first_received");
        }
        return true;
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("告警配置验证失败: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

// ---------------------------------------------------------------- WebSocketConfig

WebSocketConfig::WebSocketConfig() : whews_host(catalog().WHEWS_HOST_PRIMARY) {}

// Every check here is a hard failure; the host is normalised only when all of them pass. A
// max_reconnect_attempts of -1 is the lowest value accepted.
bool WebSocketConfig::validate() {
    auto fail = [](const QString& message) {
        get_logger().error(QStringLiteral("WebSocket配置验证失败: %1").arg(message));
        return false;
    };
    if (reconnect_interval <= 0) {
        return fail(QStringLiteral("重连间隔必须大于0"));
    }
    if (max_reconnect_attempts < -1) {
        return fail(QStringLiteral("最大重连次数必须≥-1"));
    }
    if (ping_interval <= 0) {
        return fail(QStringLiteral("心跳间隔必须大于0"));
    }
    if (ping_timeout <= 0) {
        return fail(QStringLiteral("心跳超时必须大于0"));
    }
    if (close_timeout <= 0) {
        return fail(QStringLiteral("关闭超时必须大于0"));
    }
    if (connection_timeout <= 0) {
        return fail(QStringLiteral("连接超时必须大于0"));
    }
    // Zero stagger is accepted; only negative values fail.
    if (startup_stagger_seconds < 0.0) {
        return fail(QStringLiteral("启动建连间隔不能为负"));
    }
    whews_host = normalize_whews_host(whews_host);
    return true;
}

// ---------------------------------------------------------------- TranslationConfig

bool TranslationConfig::validate() {
    // Enabling translation turns place-name correction off; missing credentials are only warned
    // about, and validation always succeeds.
    if (enabled) {
        use_place_name_fix = false;
        if (baidu_app_id.trimmed().isEmpty()) {
            get_logger().warning(QStringLiteral("百度翻译已启用但未配置 AppID，翻译功能将不可用"));
        }
        if (baidu_secret.trimmed().isEmpty()) {
            get_logger().warning(QStringLiteral("百度翻译已启用但未配置密钥，翻译功能将不可用"));
        }
    }
    return true;
}

// ---------------------------------------------------------------- LogConfig

bool LogConfig::validate() {
    auto fail = [](const QString& message) {
        get_logger().error(QStringLiteral("日志配置验证失败: %1").arg(message));
        return false;
    };
    // Accepted range is 1–1000; on failure the value stays in the record, which to_log_settings
    // compensates for.
    if (max_log_size <= 0) {
        return fail(QStringLiteral("日志大小必须大于0"));
    }
    if (max_log_size > 1000) {
        return fail(QStringLiteral("日志大小不能超过1000MB"));
    }
    return true;
}

LogSettings LogConfig::to_log_settings() const {
    LogSettings s;
    s.output_to_file = output_to_file;
    s.clear_log_on_startup = clear_log_on_startup;
    s.split_by_date = split_by_date;
    // An out-of-range size failed validation but is still in the record; the logger
    // never takes it.
    s.max_log_size = (max_log_size > 0 && max_log_size <= 1000) ? max_log_size : 10;
    return s;
}

}  // namespace lumaris
