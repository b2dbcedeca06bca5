/*
 * Declares the program's configuration sections as plain structs, one per section of the settings
 * file. Their fields carry in-class defaults, so a default-constructed section is a complete
 * default configuration. GUIConfig, MessageConfig and WebSocketConfig also declare constructors,
 * which cover members that have no in-class value. Each section declares validate() and a
 * defaulted operator== that compares every field. The three templates at the end read a section
 * from an OrderedJson object, write one back, and list its keys, all in the order the file uses.
 */
#pragma once

#include "base/logger.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace lumaris {

// A forward declaration is enough because this header names OrderedJson only in the template
// declarations below. Any code that instantiates read_section or write_section needs the full
// type.
class OrderedJson;

// Display section (GUI_CONFIG).
struct GUIConfig {
    int font_size = 40;
    QString font_family = QStringLiteral("SimSun");
    bool font_bold = false;
    bool font_italic = false;
    double text_speed = 4.0;
    QString bg_color = QStringLiteral("black");
    QString info_color = QStringLiteral("#01FF00");
    double opacity = 1.0;
    int window_width = 1000;
    int window_height = 100;
    int window_x = -1;
    int window_y = -1;
    bool resizable = true;
    bool vsync_enabled = true;
    int target_fps = 30;
    QString timezone = QStringLiteral("Asia/Shanghai");
    QString last_seen_changelog_version;
    bool use_gpu_rendering = false;
    QString render_backend = QStringLiteral("cpu");
    bool always_on_top = false;
    bool borderless = false;
    QString background_image_path;
    int background_blur_radius = 12;
    double background_overlay_opacity = 0.35;
    QString watermark_text;
    QString watermark_angle = QStringLiteral("horizontal");
    QString watermark_font_family;
    int watermark_font_size = 0;
    QString watermark_position = QStringLiteral("diagonal");
    bool auto_update_check_on_startup = true;
    bool auto_update_upgrade_only = true;
    QString auto_update_manifest_url;  // AUTO_UPDATE_MANIFEST_URL_DEFAULT, set at construction
    int auto_update_timeout_seconds = 15;
    QString auto_update_package_kind = QStringLiteral("installer");
    QString last_dismissed_update_offer_version;
    bool minimize_to_tray = false;
    bool toast_notifications_enabled = false;
    QString performance_mode = QStringLiteral("medium");
    int image_cache_max = 16;
    int text_texture_cache_max = 10;
    int opengl_msaa_samples = 0;
    bool auto_save_settings = false;

    GUIConfig();
    bool validate();
    // The defaulted comparison checks every member in declaration order. A field added to the
    // struct is therefore compared automatically, and two configs are equal only when all their
    // values match.
    bool operator==(const GUIConfig&) const = default;

    // The backend asked for: the explicit choice, else the older GPU switch.
    QString effective_render_backend() const {
        // The explicit backend wins whenever it is non-empty. Because it defaults to "cpu", the
        // older switch matters only when render_backend has been cleared.
        if (!render_backend.isEmpty()) {
            return render_backend;
        }
        // For example, render_backend "" with use_gpu_rendering true gives "opengl". The same
        // empty backend with the switch false gives "cpu".
        return use_gpu_rendering ? QStringLiteral("opengl") : QStringLiteral("cpu");
    }
};

// Message and parsing section (MESSAGE_CONFIG). The per-sub-source parse flags live in a
// table keyed by their names, so adding a sub-source is one row.
struct MessageConfig {
    int max_message_length = 0;
    int display_duration = 0;
    int max_warning_inactivity_time = 600;
    int warning_shock_validity_seconds = 300;
    int warning_shock_validity_seconds_nied = 300;
    int warning_shock_validity_seconds_early_est = 600;
    int warning_min_display_seconds = 300;
    bool disable_warning_expiry_for_test = false;
    int max_report_inactivity_time = 300;
    int max_other_inactivity_time = 300;
    int message_queue_maxsize = 100;
    int message_buffer_max_size = 40;
    QString no_activity_message = QStringLiteral("系统运行中，等待最新地震信息...");
    QString custom_text = QStringLiteral("系统运行中，等待最新地震信息...");
    bool use_custom_text = false;
    QString warning_color = QStringLiteral("#FF0000");
    QString report_color = QStringLiteral("#00FFFF");
    QString custom_text_color = QStringLiteral("#01FF00");
    QString default_color = QStringLiteral("#01FF00");
    QString weather_warning_color = QStringLiteral("#FFF500");
    bool show_one_alert_per_received = false;
    bool force_single_line = true;
    bool custom_text_return_after_warning = false;
    int custom_text_return_seconds = 300;
    bool enable_china_intensity = false;
    bool enable_felt_alert_flow = false;
    bool enable_strong_felt_alert_flow = true;
    int felt_alert_stage1_ms = 1500;
    int felt_alert_stage2_ms = 2500;
    int strong_felt_stage1_ms = 1500;
    int strong_felt_stage2_ms = 2500;
    int alert_flash_interval_ms = 400;
    double openquake_gq_min_magnitude = 4.5;
    double min_report_magnitude = 0.0;
    bool geo_filter_enabled = false;
    double geo_filter_latitude = 39.9042;
    double geo_filter_longitude = 116.4074;
    double geo_filter_radius_km = 1000.0;
    bool weather_region_filter_enabled = false;
    QString weather_region_filter;
    QString weather_level_filter = QStringLiteral("none");

    // QHash holds no particular key order. Any file order for these flags therefore has to come
    // from parse_flag_defaults, not from iterating this table.
    QHash<QString, bool> parse_flags;  // every known flag, filled with its default

    MessageConfig();
    bool validate();
    // Unknown flags read as false.
    bool parse_flag(const QString& name) const { return parse_flags.value(name, false); }
    // insert overwrites an existing entry. A name that is not yet present is added as a new key,
    // even if it is not one of the known flags.
    void set_parse_flag(const QString& name, bool on) { parse_flags.insert(name, on); }
    // This is the only way to tell a flag that is missing from one stored as false, since
    // parse_flag returns false for both.
    bool has_parse_flag(const QString& name) const { return parse_flags.contains(name); }
    // QHash equality compares keys and values regardless of insertion order. Two configs whose
    // flags were set in a different sequence still compare equal.
    bool operator==(const MessageConfig&) const = default;

    // Every parse flag in file order with its default.
    static const std::vector<std::pair<QString, bool>>& parse_flag_defaults();
    static bool parse_flag_default(const QString& name);
};

// Alert section (ALERT_CONFIG).
struct AlertConfig {
    bool enabled = false;
    double min_magnitude = 3.0;
    int flash_interval_ms = 400;
    QString flash_scope = QStringLiteral("scrolling_only");
    int flash_target_screen = -1;
    QString flash_color = QStringLiteral("#FF0000");
    int flash_max_alpha = 180;
    bool sound_enabled = false;
    QString sound_path;
    int sound_volume = 100;
    bool sound_warnings_only = true;
    bool felt_sound_enabled = false;
    QString felt_sound_path;
    int felt_sound_repeat = 1;
    bool critical_sound_enabled = false;
    QString critical_sound_path;
    int critical_sound_repeat = 1;
    bool ciev_sound_enabled = false;
    QString ciev_sound_path;
    int ciev_sound_repeat = 1;
    bool nhk_news_bell_enabled = false;
    QString nhk_news_bell_path;
    int nhk_news_bell_repeat = 1;
    bool jma_eew_alert_sound_enabled = true;
    QString jma_eew_alert_sound_path;
    int jma_eew_alert_sound_repeat = 2;
    QString alert_feedback_mode = QStringLiteral("sound");
    bool felt_tts_enabled = false;
    bool critical_tts_enabled = false;
    int felt_tts_repeat = 1;
    int critical_tts_repeat = 1;
    bool report_tts_enabled = true;
    int report_tts_repeat = 1;
    bool weather_tts_enabled = true;
    int weather_tts_repeat = 1;
    bool tsunami_tts_enabled = true;
    int tsunami_tts_repeat = 1;
    QString tts_playback_mode = QStringLiteral("supplement");
    int tts_rate = 150;
    QString tts_voice;
    bool tts_include_safety_hint = true;
    QString tts_repeat_policy = QStringLiteral("smart");
    int tts_cooldown_seconds = 60;
    QString warning_feedback_policy = QStringLiteral("first_received");

    // AlertConfig declares no constructor, so every value it starts with comes from the in-class
    // initializers above.
    bool validate();
    bool operator==(const AlertConfig&) const = default;
};

// Connection section (WS_CONFIG).
struct WebSocketConfig {
    int reconnect_interval = 5;
    int max_reconnect_attempts = -1;
    int ping_interval = 30;
    int ping_timeout = 10;
    int close_timeout = 5;
    int connection_timeout = 10;
    double startup_stagger_seconds = 1.5;
    QString kovra_api_key;
    QString whews_token;
    QString whews_cea_app_id;
    QString whews_cea_app_secret;
    QString eqsc_login_token;
    QString talvo_login_token;
    QString talvo_refresh_token;
    double talvo_refresh_expire_at = 0.0;
    QString whews_host;  // WHEWS_HOST_PRIMARY, set at construction

    WebSocketConfig();
    bool validate();
    bool operator==(const WebSocketConfig&) const = default;
};

// Place-name section (TRANSLATION_CONFIG).
struct TranslationConfig {
    bool use_place_name_fix = true;
    bool enabled = false;
    QString baidu_app_id;
    QString baidu_secret;
    bool use_volcano_translation = false;  // read from older files, never written

    // Like AlertConfig, this section has no constructor, and its defaults are exactly the
    // initializers listed.
    bool validate();
    bool operator==(const TranslationConfig&) const = default;
};

// Logging section (LOG_CONFIG).
struct LogConfig {
    bool output_to_file = true;
    bool clear_log_on_startup = true;
    bool split_by_date = false;
    int max_log_size = 10;

    bool validate();
    // LogSettings comes from base/logger.h, which is why this header includes it. The conversion
    // is const, so producing it never changes the section.
    LogSettings to_log_settings() const;
    bool operator==(const LogConfig&) const = default;
};

// Reading and writing a section in file order. Reading copies the keys the record has
// (other keys are ignored); a value of the wrong type keeps the current value and logs.
template <class Section>
void read_section(Section& section, const OrderedJson& object, const QString& section_name);
// This builds and returns a new OrderedJson from the section's fields, without changing the
// section.
template <class Section>
OrderedJson write_section(const Section& section);
// This needs only the section type, not an instance. Callers can list a section's keys before any
// object of it exists.
template <class Section>
QStringList section_keys();

}  // namespace lumaris
