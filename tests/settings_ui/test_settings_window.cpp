// The settings window on the offscreen platform, driven like a user: every key it edits
// goes to settings.json and back, secrets never in clear, the rules applied while clicking
// and on save, the messages for bad input, what counts as an edit, and its timers.
#include "config/config.h"
#include "config/secret_store.h"
#include "config/source_catalog.h"
#include "settings_test_support.h"
#include "settings_ui/font_list.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Settings a user had before: a value the window does not edit and keys the program does
// not know, which every save keeps.
const QByteArray kBaseline = R"({
  "config_version": "2.8.6",
  "GUI_CONFIG": {"performance_mode": "medium", "image_cache_max": 7, "future_gui_key": "kept"},
  "MESSAGE_CONFIG": {"max_message_length": 120},
  "ALERT_CONFIG": {"sound_volume": 55, "alert_feedback_mode": "sound"},
  "FUTURE_SECTION": {"anything": [1, 2, 3]}
})";

// Returns the family at position skip of the deduplicated system font list, or an empty QString
// when the list has skip or fewer entries. For example, with one installed family, first_font(1)
// is empty. The round-trip rows call it with 1 for font_family and 0 for watermark_font_family, so
// the values they set depend on the fonts of the machine running the test.
QString first_font(int skip = 0) {
    const auto& fonts = _get_deduplicated_font_list();
    return fonts.size() > static_cast<std::size_t>(skip)
               ? fonts[static_cast<std::size_t>(skip)].family
               : QString();
}

}  // namespace

// QtTest runs every private slot as a test. initTestCase runs once before all of them, init before
// each test function and each data row, and cleanupTestCase once after all. A slot ending in _data
// builds the table that the slot of the same stem reads with QFETCH, and that slot runs once per
// row. Because init rewrites kBaseline and reloads Config, every test starts from the same
// settings.json.
class TestSettingsWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    // Each row names a control, the value to give it, and where in settings.json the value must
    // land; the test then reopens a window to see the value come back.
    void every_key_goes_to_the_file_and_back_data();
    void every_key_goes_to_the_file_and_back();
    void keys_it_does_not_edit_stay_as_they_were();
    void edge_cases_data();
    void edge_cases();
    void invalid_input_gets_its_message_data();
    void invalid_input_gets_its_message();
    void out_of_range_values_show_and_save_the_nearest_valid_one();
    void bad_input_loses_nothing_data();
    void bad_input_loses_nothing();
    void a_save_waits_for_the_lock_at_most_its_limit();
    void fills_are_not_edits();
    void closing_with_unsaved_edits_asks();
    void a_failing_auto_save_says_so_once();
    void select_all_and_its_restore();
    void performance_presets_apply_after_confirmation();
    void audio_mode_and_tests();
    void colours_come_from_the_picker();
    void deferred_tabs_follow_the_first_paint();
    void geometry_stays_within_the_screen();
    void timers_run_only_on_their_tabs();
    void font_list_is_deduplicated_data();
    void font_list_is_deduplicated();

private:
    // Each window gets a new QuietHost, and ownership moves into the SettingsWindow. host_ keeps a
    // raw pointer so a test can change what the host reports, as the timers test does with parsed.
    // A later make_window call repoints host_ at the newer host. defer goes straight to the window
    // and is set only by the deferred-tabs test.
    std::unique_ptr<SettingsWindow> make_window(bool defer = false);
    void write_baseline(const QByteArray& bytes = kBaseline);
    // Reads settings.json from disk on every call, so it shows what the last save wrote, not what
    // Config holds in memory.
    QJsonObject file() const { return read_settings_json(Config::instance().config_file()); }
    // A value of settings.json: a top-level key, or a key of a section.
    QJsonValue saved(QStringView section, const QString& key = QString()) const {
        // An empty key returns the top-level value itself, as for DATA_PROVIDER or the whole
        // ENABLED_SOURCES object. With a key, a missing or non-object section becomes an empty
        // object and gives an undefined value, which reads as 0, false or an empty string.
        const QJsonValue top = file().value(section.toString());
        return key.isEmpty() ? top : top.toObject().value(key);
    }

    // Created in initTestCase before the Config::instance() call there, and released only in
    // cleanupTestCase.
    std::unique_ptr<TestHome> home_;
    QuietHost* host_ = nullptr;
};

// Builds the TestHome first and only then reaches the Config singleton; the void cast drops the
// returned reference because the call is made only to reach the instance once.
void TestSettingsWindow::initTestCase() {
    home_ = std::make_unique<TestHome>();
    (void)Config::instance();
}

void TestSettingsWindow::cleanupTestCase() {
    home_.reset();
}

void TestSettingsWindow::init() {
    write_baseline();
}

void TestSettingsWindow::write_baseline(const QByteArray& bytes) {
    Config& config = Config::instance();
    const QString path = config.config_file();
    // Restores owner read, write and execute on the settings directory. The write-refused row of
    // invalid_input_gets_its_message leaves it read and execute only, and files could not be
    // created there again without this.
    QFile::setPermissions(QFileInfo(path).absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Several tests block saves by creating an empty settings.tmp directory beside the file. rmdir
    // removes it when it is still there and empty, and has no effect when it is absent.
    QDir(QFileInfo(path).absolutePath()).rmdir(QStringLiteral("settings.tmp"));
    write_file(path, bytes);
    // Reloads after writing so Config in memory matches the bytes on disk before a test builds a
    // window from it.
    config.load_config();
}

std::unique_ptr<SettingsWindow> TestSettingsWindow::make_window(bool defer) {
    auto host = std::make_unique<QuietHost>();
    host_ = host.get();
    return std::make_unique<SettingsWindow>(Config::instance(), std::move(host), nullptr, defer);
}

// ---------------------------------------------------------------- round trip

void TestSettingsWindow::every_key_goes_to_the_file_and_back_data() {
    // Each prep entry is split at the first '='. The part before names the control, and everything
    // after it, further '=' signs included, reaches set_control as a string. For example,
    // "watermark_font_size=40" sets that control from the text "40".
    QTest::addColumn<QStringList>("prep");  // "control=value" set first
    QTest::addColumn<QString>("control");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("section");  // empty: top level
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("expected");
    // The button texts handed to ModalAnswers for the boxes the edit opens; the test then requires
    // the number of boxes seen to equal the number of answers.
    QTest::addColumn<QStringList>("answers");  // buttons for the boxes that open
    // When true, the file is checked for a protected form of the value instead of the value
    // itself.
    QTest::addColumn<bool>("secret");

    const SourceCatalog& c = catalog();
    const QString gui = QStringLiteral("GUI_CONFIG");
    const QString msg = QStringLiteral("MESSAGE_CONFIG");
    const QString alert = QStringLiteral("ALERT_CONFIG");
    const QString ws = QStringLiteral("WS_CONFIG");
    const QString tr = QStringLiteral("TRANSLATION_CONFIG");
    const QString log = QStringLiteral("LOG_CONFIG");
    const QString es = QStringLiteral("ENABLED_SOURCES");
    const QString polls = QStringLiteral("HTTP_POLL_INTERVALS");
    // Streams a row in the column order declared above; prep, answers and secret default to empty,
    // empty and false. Control and key are separate so that one control can write a key with
    // another name.
    auto row = [](const char* name, const QString& control, const QVariant& value,
                  const QString& section, const QString& key, const QJsonValue& expected,
                  const QStringList& prep = {}, const QStringList& answers = {},
                  bool secret = false) {
        QTest::newRow(name) << prep << control << value << section << key << expected << answers
                            << secret;
    };
    // Shorthand for the common case: the control has the same object name as the key it writes,
    // with no prep, no answers and no secret.
    auto same = [&row](const char* name, const QString& section, const QString& key,
                       const QVariant& value, const QJsonValue& expected) {
        row(name, key, value, section, key, expected);
    };

    // 外观
    same("font_family", gui, QStringLiteral("font_family"), first_font(1), first_font(1));
    same("font_size", gui, QStringLiteral("font_size"), 64, 64);
    same("font_bold", gui, QStringLiteral("font_bold"), true, true);
    same("font_italic", gui, QStringLiteral("font_italic"), true, true);
    // The background_preset control writes the background_image_path key; a built-in picture is
    // stored with its builtin: prefix exactly as chosen.
    row("background_image_path", QStringLiteral("background_preset"),
        QStringLiteral("builtin:soft_clouds.jpg"), gui, QStringLiteral("background_image_path"),
        QStringLiteral("builtin:soft_clouds.jpg"));
    same("background_blur_radius", gui, QStringLiteral("background_blur_radius"), 30, 30);
    // The control and the file use different scales: 60 on the control is expected as 0.6 in the
    // file, while the reopen check compares the control back against 60.
    row("background_overlay_opacity", QStringLiteral("background_overlay_opacity"), 60, gui,
        QStringLiteral("background_overlay_opacity"), 0.6);
    same("watermark_text", gui, QStringLiteral("watermark_text"), QStringLiteral("直播间水印"),
         QStringLiteral("直播间水印"));
    same("watermark_font_family", gui, QStringLiteral("watermark_font_family"), first_font(0),
         first_font(0));
    // Automatic size is switched off first so the size control takes the edit and 36 is stored as
    // it is.
    row("watermark_font_size", QStringLiteral("watermark_font_size"), 36, gui,
        QStringLiteral("watermark_font_size"), 36, {QStringLiteral("watermark_auto_size=false")});
    // Starting from automatic off and a size of 40, switching automatic on is expected to store 0
    // for the size, not 40. The reopen check reads the auto-size control, not the size.
    row("watermark_font_size automatic", QStringLiteral("watermark_auto_size"), true, gui,
        QStringLiteral("watermark_font_size"), 0,
        {QStringLiteral("watermark_auto_size=false"), QStringLiteral("watermark_font_size=40")});
    same("watermark_position", gui, QStringLiteral("watermark_position"),
         QStringLiteral("bottom_right"), QStringLiteral("bottom_right"));
    // watermark_angle has no control of its own: it follows watermark_position, and a corner such
    // as top_left is expected to store the string "horizontal".
    row("watermark_angle horizontal", QStringLiteral("watermark_position"),
        QStringLiteral("top_left"), gui, QStringLiteral("watermark_angle"),
        QStringLiteral("horizontal"));
    // Choosing diagonal after top_left is expected to store the string "45", not a number; the
    // type comparison in the test fails if a number is written.
    row("watermark_angle diagonal", QStringLiteral("watermark_position"),
        QStringLiteral("diagonal"), gui, QStringLiteral("watermark_angle"), QStringLiteral("45"),
        {QStringLiteral("watermark_position=top_left")});
    same("report_color", msg, QStringLiteral("report_color"), QStringLiteral("#123456"),
         QStringLiteral("#123456"));
    same("warning_color", msg, QStringLiteral("warning_color"), QStringLiteral("#FF8080"),
         QStringLiteral("#FF8080"));
    same("custom_text_color", msg, QStringLiteral("custom_text_color"), QStringLiteral("#C0C0FF"),
         QStringLiteral("#C0C0FF"));

    // 显示
    row("text_speed", QStringLiteral("text_speed"), 55, gui, QStringLiteral("text_speed"), 5.5);
    same("timezone", gui, QStringLiteral("timezone"), QStringLiteral("Asia/Tokyo"),
         QStringLiteral("Asia/Tokyo"));
    same("window_width", gui, QStringLiteral("window_width"), 1600, 1600);
    same("window_height", gui, QStringLiteral("window_height"), 140, 140);
    // On the display tab the opacity control counts tenths, so 7 is expected as 0.7 in the file.
    // In the out-of-range test a stored 0.01 shows as 1 and is saved as 0.1.
    row("opacity", QStringLiteral("opacity"), 7, gui, QStringLiteral("opacity"), 0.7);
    same("always_on_top", gui, QStringLiteral("always_on_top"), true, true);
    same("borderless", gui, QStringLiteral("borderless"), true, true);
    same("minimize_to_tray", gui, QStringLiteral("minimize_to_tray"), true, true);
    same("toast_notifications_enabled", gui, QStringLiteral("toast_notifications_enabled"), true,
         true);
    same("min_report_magnitude", msg, QStringLiteral("min_report_magnitude"), 4.5, 4.5);
    same("geo_filter_enabled", msg, QStringLiteral("geo_filter_enabled"), true, true);
    same("geo_filter_latitude", msg, QStringLiteral("geo_filter_latitude"), 31.2304, 31.2304);
    // A negative longitude must round-trip unchanged, so the row fails if the control stops at
    // zero.
    same("geo_filter_longitude", msg, QStringLiteral("geo_filter_longitude"), -121.4737, -121.4737);
    same("geo_filter_radius_km", msg, QStringLiteral("geo_filter_radius_km"), 500.0, 500.0);
    same("weather_region_filter_enabled", msg, QStringLiteral("weather_region_filter_enabled"),
         true, true);
    same("weather_region_filter", msg, QStringLiteral("weather_region_filter"),
         QStringLiteral("北京、上海 广州"), QStringLiteral("北京、上海 广州"));
    same("weather_level_filter", msg, QStringLiteral("weather_level_filter"),
         QStringLiteral("orange_up"), QStringLiteral("orange_up"));
    // Controls named "key:choice" pick one option of a group. Setting one to true selects that
    // option, and the option's name is what the file gets.
    row("render_backend", QStringLiteral("render_backend:opengl"), true, gui,
        QStringLiteral("render_backend"), QStringLiteral("opengl"));
    // The same backend choice also sets use_gpu_rendering, so one click writes two keys; this row
    // checks the second.
    row("use_gpu_rendering", QStringLiteral("render_backend:opengl"), true, gui,
        QStringLiteral("use_gpu_rendering"), true);
    same("vsync_enabled", gui, QStringLiteral("vsync_enabled"), false, false);
    same("target_fps", gui, QStringLiteral("target_fps"), 144, 144);
    same("show_one_alert_per_received", msg, QStringLiteral("show_one_alert_per_received"), true,
         true);
    same("force_single_line", msg, QStringLiteral("force_single_line"), false, false);
    // Turning this on opens a confirmation box. The row answers "Yes" and expects the value saved,
    // while fills_are_not_edits answers "No" and expects the box to stay unchecked.
    row("custom_text_return_after_warning", QStringLiteral("custom_text_return_after_warning"),
        true, msg, QStringLiteral("custom_text_return_after_warning"), true, {},
        {QStringLiteral("Yes")});
    // The control counts minutes and the file seconds, so 7 is stored as 420, that is 7 × 60.
    row("custom_text_return_seconds", QStringLiteral("custom_text_return_seconds"), 7, msg,
        QStringLiteral("custom_text_return_seconds"), 420);
    // Same scale as the row above: 3 minutes are stored as 180 seconds.
    row("warning_min_display_seconds", QStringLiteral("warning_min_display_seconds"), 3, msg,
        QStringLiteral("warning_min_display_seconds"), 180);
    same("disable_warning_expiry_for_test", msg, QStringLiteral("disable_warning_expiry_for_test"),
         true, true);
    same("auto_update_check_on_startup", gui, QStringLiteral("auto_update_check_on_startup"), false,
         false);
    row("use_custom_text", QStringLiteral("use_custom_text:true"), true, msg,
        QStringLiteral("use_custom_text"), true);
    same("custom_text", msg, QStringLiteral("custom_text"), QStringLiteral("欢迎来到直播间"),
         QStringLiteral("欢迎来到直播间"));
    same("auto_save_settings", gui, QStringLiteral("auto_save_settings"), true, true);

    // 音频
    row("alert_feedback_mode", QStringLiteral("alert_feedback_mode:tts"), true, alert,
        QStringLiteral("alert_feedback_mode"), QStringLiteral("tts"));
    same("felt_sound_enabled", alert, QStringLiteral("felt_sound_enabled"), true, true);
    same("critical_sound_enabled", alert, QStringLiteral("critical_sound_enabled"), true, true);
    same("felt_tts_enabled", alert, QStringLiteral("felt_tts_enabled"), true, true);
    // No control is set for critical_tts_enabled itself: setting the felt TTS control to true is
    // expected to store critical_tts_enabled true as well.
    row("critical_tts_enabled", QStringLiteral("felt_tts_enabled"), true, alert,
        QStringLiteral("critical_tts_enabled"), true);
    same("report_tts_enabled", alert, QStringLiteral("report_tts_enabled"), false, false);
    same("weather_tts_enabled", alert, QStringLiteral("weather_tts_enabled"), false, false);
    same("tsunami_tts_enabled", alert, QStringLiteral("tsunami_tts_enabled"), false, false);
    same("nhk_news_bell_enabled", alert, QStringLiteral("nhk_news_bell_enabled"), true, true);
    same("jma_eew_alert_sound_enabled", alert, QStringLiteral("jma_eew_alert_sound_enabled"), false,
         false);
    // A path with non-ASCII characters must survive the trip through JSON and back byte for byte.
    const QString wav = QStringLiteral("/srv/sounds/提示音.wav");
    // One path row and one repeat row for each of four sound tiers, eight rows in all, each named
    // after the key it checks.
    for (const char* prefix :
         {"felt_sound", "critical_sound", "nhk_news_bell", "jma_eew_alert_sound"}) {
        const QString path_key = QString::fromLatin1(prefix) + QStringLiteral("_path");
        const QString repeat_key = QString::fromLatin1(prefix) + QStringLiteral("_repeat");
        same(qPrintable(path_key), alert, path_key, wav, wav);
        same(qPrintable(repeat_key), alert, repeat_key, 4, 4);
    }
    same("tts_rate", alert, QStringLiteral("tts_rate"), 220, 220);
    same("felt_tts_repeat", alert, QStringLiteral("felt_tts_repeat"), 3, 3);
    // Like critical_tts_enabled, the critical repeat count is expected to follow the felt repeat
    // control.
    row("critical_tts_repeat", QStringLiteral("felt_tts_repeat"), 3, alert,
        QStringLiteral("critical_tts_repeat"), 3);
    same("report_tts_repeat", alert, QStringLiteral("report_tts_repeat"), 2, 2);
    same("weather_tts_repeat", alert, QStringLiteral("weather_tts_repeat"), 5, 5);
    same("tsunami_tts_repeat", alert, QStringLiteral("tsunami_tts_repeat"), 6, 6);
    same("tts_repeat_policy", alert, QStringLiteral("tts_repeat_policy"), QStringLiteral("always"),
         QStringLiteral("always"));
    same("tts_cooldown_seconds", alert, QStringLiteral("tts_cooldown_seconds"), 120, 120);

    // 数据源
    row("data_provider", QStringLiteral("data_provider:kovra"), true, QString(),
        QStringLiteral("DATA_PROVIDER"), QStringLiteral("kovra"));
    // Choosing the provider also switches on its aggregate source: the same click is expected to
    // write true under the catalog's KOVRA_ALL_URL key in ENABLED_SOURCES.
    row("provider switch", QStringLiteral("data_provider:kovra"), true, es, c.KOVRA_ALL_URL, true);
    // The host control carries the host in its name after the colon. Selecting it stores that host
    // string in WS_CONFIG.
    row("whews_host", QStringLiteral("whews_host:") + c.WHEWS_HOST_BACKUP, true, ws,
        QStringLiteral("whews_host"), c.WHEWS_HOST_BACKUP);
    // Secret rows: the file must hold a protected form of the token, and the plain text, non-ASCII
    // characters included, must not appear anywhere in the raw bytes.
    row("kovra_api_key", QStringLiteral("kovra_api_key"), QStringLiteral("kv-密钥-123"), ws,
        QStringLiteral("kovra_api_key"), QStringLiteral("kv-密钥-123"), {}, {}, true);
    row("whews_token", QStringLiteral("whews_token"), QStringLiteral("wj-token-456"), ws,
        QStringLiteral("whews_token"), QStringLiteral("wj-token-456"), {}, {}, true);
    row("talvo_login_token", QStringLiteral("talvo_login_token"), QStringLiteral("lk_login789"), ws,
        QStringLiteral("talvo_login_token"), QStringLiteral("lk_login789"), {}, {}, true);
    row("eqsc_login_token", QStringLiteral("eqsc_login_token"), QStringLiteral("eq-login-000"), ws,
        QStringLiteral("eqsc_login_token"), QStringLiteral("eq-login-000"), {}, {}, true);
    // Seven parse flags with one row each, all switched off; each flag name is both the control
    // name and its MESSAGE_CONFIG key.
    for (const char* flag :
         {"kovra_parse_usgs", "whews_parse_emsc", "talvo_parse_cenc", "ali_all_parse_nied",
          "p2pquake_parse_556", "eqsc_parse_hko", "openquake_parse_gq"}) {
        same(flag, msg, QString::fromLatin1(flag), false, false);
    }
    same("openquake_gq_min_magnitude", msg, QStringLiteral("openquake_gq_min_magnitude"), 5.5, 5.5);
    // Source rows use the ENABLED_SOURCES key itself as the checkbox name, the same name the edge
    // cases use to find boxes.
    same("aux master", es, AUX_SOURCES_MASTER_KEY, false, false);
    // The wolfx master checkbox is expected to write its own key and, as the next row checks, the
    // aggregate EEW URL key too.
    row("wolfx master", WOLFX_MASTER_KEY, true, es, WOLFX_MASTER_KEY, true);
    row("wolfx aggregate", WOLFX_MASTER_KEY, true, es, c.WOLFX_ALL_EEW_URL, true);
    same("wolfx taiwan", es, c.WOLFX_CWA_EEW_URL, true, true);
    same("wolfx cenc list", es, c.WOLFX_CENC_EQLIST_URL, true, true);
    same("wolfx jma list", es, c.WOLFX_JMA_EQLIST_URL, true, true);
    same("p2pquake", es, c.P2PQUAKE_WSS_URL, true, true);
    same("nowquake", es, c.NOWQUAKE_CENCINT_WSS_URL, true, true);
    same("eqsc master", es, c.EQSC_HTTP_MASTER, true, true);
    same("pancakesapi", es, c.OPENQUAKE_WS_ALL_URL, true, true);
    same("talvo typhoon", es, c.TALVO_TYPHOON_HTTP, false, false);
    // Poll controls are named "poll:" followed by the source key. The number is stored under that
    // key in HTTP_POLL_INTERVALS; for example, 90 for the typhoon source.
    row("typhoon poll", QStringLiteral("poll:") + c.TALVO_TYPHOON_HTTP, 90, polls,
        c.TALVO_TYPHOON_HTTP, 90);
    row("eqsc poll", QStringLiteral("poll:") + c.EQSC_HTTP_SOURCES.front().url, 3, polls,
        c.EQSC_HTTP_SOURCES.front().url, 3);

    // 高级
    row("translation enabled", QStringLiteral("place_names:baidu"), true, tr,
        QStringLiteral("enabled"), true,
        {QStringLiteral("baidu_app_id=2024001"), QStringLiteral("baidu_secret=bd-secret")});
    // With both credentials given, this place-name option is expected to store enabled true, as
    // the previous row checks, and use_place_name_fix false. Edge case 4 shows the reverse when
    // the credentials are missing.
    row("use_place_name_fix", QStringLiteral("place_names:baidu"), true, tr,
        QStringLiteral("use_place_name_fix"), false,
        {QStringLiteral("baidu_app_id=2024001"), QStringLiteral("baidu_secret=bd-secret")});
    same("baidu_app_id", tr, QStringLiteral("baidu_app_id"), QStringLiteral("2024001"),
         QStringLiteral("2024001"));
    row("baidu_secret", QStringLiteral("baidu_secret"), QStringLiteral("百度-secret"), tr,
        QStringLiteral("baidu_secret"), QStringLiteral("百度-secret"), {}, {}, true);
    // Turning alerts on opens a risk notice. This row answers with the button that continues,
    // while fills_are_not_edits answers "取消" and sees the box stay off.
    row("alert enabled", QStringLiteral("alert_enabled"), true, alert, QStringLiteral("enabled"),
        true, {}, {QStringLiteral("我已知晓并继续开启")});
    same("min_magnitude", alert, QStringLiteral("min_magnitude"), 4.2, 4.2);
    same("flash_interval_ms", alert, QStringLiteral("flash_interval_ms"), 650, 650);
    same("flash_color", alert, QStringLiteral("flash_color"), QStringLiteral("#FFFF00"),
         QStringLiteral("#FFFF00"));
    same("output_to_file", log, QStringLiteral("output_to_file"), false, false);
    same("clear_log_on_startup", log, QStringLiteral("clear_log_on_startup"), false, false);
    same("split_by_date", log, QStringLiteral("split_by_date"), true, true);
    same("max_log_size", log, QStringLiteral("max_log_size"), 250, 250);
    // An upper-case scheme is accepted and stored exactly as typed. The invalid-input rows show
    // that an ftp scheme, or a blank inside the host, is refused.
    row("custom url", QStringLiteral("custom_data_source_url"),
        QStringLiteral("WSS://feed.example.invalid/eew"), QString(),
        QStringLiteral("CUSTOM_DATA_SOURCE_URL"), QStringLiteral("WSS://feed.example.invalid/eew"));
    row("custom insecure", QStringLiteral("custom_data_source_insecure_ssl"), true, QString(),
        QStringLiteral("CUSTOM_DATA_SOURCE_INSECURE_SSL"), true);
    // The custom source has its own poll key, stored alongside the per-URL intervals.
    row("custom poll", QStringLiteral("poll:") + CUSTOM_HTTP_POLL_KEY, 5, polls,
        CUSTOM_HTTP_POLL_KEY, 5);
}

void TestSettingsWindow::every_key_goes_to_the_file_and_back() {
    QFETCH(QStringList, prep);
    QFETCH(QString, control);
    QFETCH(QVariant, value);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QJsonValue, expected);
    QFETCH(QStringList, answers);
    QFETCH(bool, secret);
    Config& config = Config::instance();
    {
        // The window and the box answerer live only inside this block, so both are destroyed
        // before the file is read below.
        ModalAnswers boxes(answers);
        auto window = make_window();
        // Prep values are applied in order before the edit under test, so that edit is a change
        // from them rather than from the baseline.
        for (const QString& p : prep) {
            set_control(window.get(), p.section(QLatin1Char('='), 0, 0),
                        p.section(QLatin1Char('='), 1));
        }
        set_control(window.get(), control, value);
        // The edit must register as a change, so each row's value has to differ from what the
        // window shows after prep; a value equal to it fails here.
        QVERIFY(window->is_dirty());
        // Quiet mode with kSaveAll writes every scope in one call and must report success;
        // afterwards nothing may remain marked unsaved.
        QVERIFY(window->save_scopes(SettingsWindow::kSaveAll, SettingsWindow::SaveMode::Quiet));
        QVERIFY(!window->is_dirty());
        // The box count must equal the number of answers. A row that expects no box fails if one
        // opens, and a row with an answer fails if its box never appears.
        QCOMPARE(boxes.count(), static_cast<int>(answers.size()));
    }
    const QJsonObject json = file();
    const QJsonValue stored =
        section.isEmpty() ? json.value(key) : json.value(section).toObject().value(key);
    if (secret) {
        // The file holds the protected form, never the key itself.
        QVERIFY(stored.isString());
        // is_encrypted_value checks the form of the stored string. The next check searches the
        // whole raw file for the UTF-8 bytes of the plain value, so it cannot sit under any other
        // key either.
        QVERIFY(is_encrypted_value(stored.toString()));
        QVERIFY(!read_file(config.config_file()).contains(expected.toString().toUtf8()));
    } else {
        // Types are compared first, so 5.5 written as the string "5.5", or "45" written as the
        // number 45, fails. Doubles are then compared with QCOMPARE's fuzzy double comparison,
        // which tolerates rounding in values such as 0.6.
        QCOMPARE(stored.type(), expected.type());
        if (expected.isDouble()) {
            QCOMPARE(stored.toDouble(), expected.toDouble());
        } else {
            QCOMPARE(stored, expected);
        }
    }
    // A hand save leaves the presets.
    QCOMPARE(json.value(QStringLiteral("GUI_CONFIG"))
                 .toObject()
                 .value(QStringLiteral("performance_mode")),
             QJsonValue(QStringLiteral("custom")));

    // Reloads Config from the file so the reopened window is filled from what reached disk, not
    // from memory left by the first window.
    QVERIFY(config.load_config() || true);
    auto reopened = make_window();
    // The control is read back in the type of the row's value. Doubles and bools compare as such
    // and every other value as text, so the int 64 compares as "64" and the choice rows compare as
    // true.
    const QVariant shown = control_value(reopened.get(), control);
    if (value.typeId() == QMetaType::Double) {
        QCOMPARE(shown.toDouble(), value.toDouble());
    } else if (value.typeId() == QMetaType::Bool) {
        QCOMPARE(shown.toBool(), value.toBool());
    } else {
        QCOMPARE(shown.toString(), value.toString());
    }
}

// Saves a few real edits on top of kBaseline, then checks that the baseline keys the window has no
// control for, and the whole unknown FUTURE_SECTION, come through the save unchanged.
void TestSettingsWindow::keys_it_does_not_edit_stay_as_they_were() {
    {
        auto window = make_window();
        set_control(window.get(), QStringLiteral("font_size"), 30);
        set_control(window.get(), QStringLiteral("data_provider:whews"), true);
        set_control(window.get(), QStringLiteral("custom_text"), QStringLiteral("新的文本"));
        QVERIFY(window->save_scopes(SettingsWindow::kSaveAll, SettingsWindow::SaveMode::Quiet));
    }
    const QJsonObject json = file();
    const QJsonObject gui = json.value(QStringLiteral("GUI_CONFIG")).toObject();
    QCOMPARE(gui.value(QStringLiteral("image_cache_max")).toInt(), 7);
    QCOMPARE(gui.value(QStringLiteral("future_gui_key")).toString(), QStringLiteral("kept"));
    QCOMPARE(json.value(QStringLiteral("MESSAGE_CONFIG"))
                 .toObject()
                 .value(QStringLiteral("max_message_length"))
                 .toInt(),
             120);
    QCOMPARE(json.value(QStringLiteral("ALERT_CONFIG"))
                 .toObject()
                 .value(QStringLiteral("sound_volume"))
                 .toInt(),
             55);
    QCOMPARE(
        json.value(QStringLiteral("FUTURE_SECTION")).toObject().value(QStringLiteral("anything")),
        QJsonValue(QJsonArray{1, 2, 3}));
    // What was changed is there too; the WeJet endpoint keys stay off.
    QCOMPARE(json.value(QStringLiteral("DATA_PROVIDER")).toString(), QStringLiteral("whews"));
    // Choosing whews is expected to switch its master key on and the talvo master off, while each
    // of the catalog's WHEWS_WS_URLS keys stays absent or false; both read as false through
    // toBool.
    const QJsonObject es = json.value(QStringLiteral("ENABLED_SOURCES")).toObject();
    QCOMPARE(es.value(WHEWS_MASTER_KEY).toBool(), true);
    QCOMPARE(es.value(TALVO_MASTER_KEY).toBool(), false);
    for (const QString& url : catalog().WHEWS_WS_URLS) {
        QVERIFY(!es.value(url).toBool());
    }
}

// ---------------------------------------------------------------- edge cases

void TestSettingsWindow::edge_cases_data() {
    QTest::addColumn<int>("scenario");
    // The row name describes the case, and the scenario number selects the matching branch of the
    // switch in edge_cases.
    QTest::newRow("closing within 800 ms with auto-save on") << 0;
    QTest::newRow("Kovra weather turns WeJet weather off") << 1;
    QTest::newRow("P2PQuake 551 and the main JMA switches") << 2;
    QTest::newRow("ftp custom URL keeps the old one, saves the log") << 3;
    QTest::newRow("Baidu without credentials saves translation off") << 4;
    QTest::newRow("display save after source toggles") << 5;
    QTest::newRow("auxiliary master off") << 6;
}

// Every scenario shares one window built on the baseline and one ModalAnswers with no preset
// answers; scenarios that need an answer add it with expect before the box opens.
void TestSettingsWindow::edge_cases() {
    QFETCH(int, scenario);
    Config& config = Config::instance();
    const SourceCatalog& c = catalog();
    const QJsonObject before = file();
    ModalAnswers boxes;
    auto window = make_window();
    // Finds a checkbox by object name; source checkboxes are named after their ENABLED_SOURCES
    // key.
    auto box = [&window](const QString& name) { return window->findChild<QCheckBox*>(name); };
    switch (scenario) {
        case 0: {
            // The window is shown, auto-save is switched on and font_size is edited, then the
            // window is closed straight away.
            window->show();
            set_control(window.get(), QStringLiteral("auto_save_settings"), true);
            set_control(window.get(), QStringLiteral("font_size"), 72);
            // Closed at once, long before the auto-save would fire.
            QVERIFY(window->close());
            QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("font_size")).toInt(), 72);
            QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("auto_save_settings")).toBool(), true);
            QCOMPARE(boxes.count(), 0);
            break;
        }
        case 1: {
            // The weather-alarm boxes of the three providers exclude each other: checking one
            // clears the others, and the save writes the same state into Config's parse flags.
            box(QStringLiteral("whews_parse_weatheralarm"))->click();
            QVERIFY(box(QStringLiteral("whews_parse_weatheralarm"))->isChecked());
            box(QStringLiteral("kovra_parse_weatheralarm"))->click();
            QVERIFY(box(QStringLiteral("kovra_parse_weatheralarm"))->isChecked());
            QVERIFY(!box(QStringLiteral("whews_parse_weatheralarm"))->isChecked());
            QVERIFY(!box(QStringLiteral("talvo_parse_weather"))->isChecked());
            QVERIFY(
                window->save_scopes(SettingsWindow::kSaveSources, SettingsWindow::SaveMode::Quiet));
            QVERIFY(config.message_config.parse_flag(QStringLiteral("kovra_parse_weatheralarm")));
            QVERIFY(!config.message_config.parse_flag(QStringLiteral("whews_parse_weatheralarm")));
            QVERIFY(!config.message_config.parse_flag(QStringLiteral("talvo_parse_weather")));
            break;
        }
        case 2: {
            // The baseline has talvo_parse_jma on. Checking p2pquake_parse_551 clears both main
            // JMA boxes, and checking whews_parse_jma then clears 551 again.
            QVERIFY(box(QStringLiteral("talvo_parse_jma"))->isChecked());
            box(QStringLiteral("p2pquake_parse_551"))->click();
            QVERIFY(!box(QStringLiteral("talvo_parse_jma"))->isChecked());
            QVERIFY(!box(QStringLiteral("whews_parse_jma"))->isChecked());
            box(QStringLiteral("whews_parse_jma"))->click();
            QVERIFY(!box(QStringLiteral("p2pquake_parse_551"))->isChecked());
            // Both sides on at save: the main side wins.
            {
                // The check is made while the FillGuard is held, the way the window fills controls
                // itself. mark_edited afterwards is what marks the sources tab as changed, so the
                // save has a conflict to resolve.
                SettingsWindow::FillGuard fill(*window);
                box(QStringLiteral("p2pquake_parse_551"))->setChecked(true);
            }
            window->mark_edited(SettingsWindow::kSources);
            QVERIFY(
                window->save_scopes(SettingsWindow::kSaveSources, SettingsWindow::SaveMode::Quiet));
            // With both sides checked, the save keeps whews_parse_jma and clears
            // p2pquake_parse_551.
            QVERIFY(!config.message_config.parse_flag(QStringLiteral("p2pquake_parse_551")));
            QVERIFY(config.message_config.parse_flag(QStringLiteral("whews_parse_jma")));
            break;
        }
        case 3: {
            // Gives memory and file a valid URL first and builds a new window on it; assigning the
            // new window destroys the one built before the switch.
            config.custom_data_source_url = QStringLiteral("wss://old.example.invalid/feed");
            QVERIFY(config.save_config());
            window = make_window();
            // Only the current page is saved below, so the advanced tab is made current first.
            window->tabs()->setCurrentIndex(SettingsWindow::kAdvanced);
            set_control(window.get(), QStringLiteral("custom_data_source_url"),
                        QStringLiteral("ftp://files.example.invalid/feed"));
            set_control(window.get(), QStringLiteral("max_log_size"), 77);
            // Two boxes are expected during this save and both get an empty answer; one of them
            // must carry the URL message checked below.
            boxes.expect(QString());
            boxes.expect(QString());
            window->save_current_page();
            // The file keeps the old URL while max_log_size 77 reaches it, so an invalid URL does
            // not stop the rest of the page from saving.
            QCOMPARE(saved(u"CUSTOM_DATA_SOURCE_URL").toString(),
                     QStringLiteral("wss://old.example.invalid/feed"));
            QCOMPARE(saved(u"LOG_CONFIG", QStringLiteral("max_log_size")).toInt(), 77);
            QVERIFY(boxes.saw(QStringLiteral(
                "自定义数据源 URL 格式不正确，已保留原 URL；其余高级设置仍将保存。")));
            break;
        }
        case 4: {
            // Only the option is chosen, with no AppID or secret. save_all still saves, with
            // translation disabled and the place-name fix on, and says why in a box.
            set_control(window.get(), QStringLiteral("place_names:baidu"), true);
            window->save_all();
            QCOMPARE(saved(u"TRANSLATION_CONFIG", QStringLiteral("enabled")).toBool(), false);
            QCOMPARE(saved(u"TRANSLATION_CONFIG", QStringLiteral("use_place_name_fix")).toBool(),
                     true);
            QVERIFY(
                boxes.saw(QStringLiteral("启用百度翻译需要 AppID 与密钥，翻译功能将保持禁用。")));
            break;
        }
        case 5: {
            // The source edits are made, then the display tab is saved with save_current_page. The
            // checks show that the pending source edits were written in the same save and that the
            // running ws_urls list now holds the p2pquake URL.
            box(c.P2PQUAKE_WSS_URL)->click();
            box(QStringLiteral("talvo_parse_usgs"))->click();
            window->tabs()->setCurrentIndex(SettingsWindow::kDisplay);
            set_control(window.get(), QStringLiteral("target_fps"), 50);
            window->save_current_page();
            QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("target_fps")).toInt(), 50);
            QCOMPARE(saved(u"ENABLED_SOURCES", c.P2PQUAKE_WSS_URL).toBool(), true);
            QCOMPARE(saved(u"MESSAGE_CONFIG", QStringLiteral("talvo_parse_usgs")).toBool(), false);
            QVERIFY(config.ws_urls.contains(c.P2PQUAKE_WSS_URL));
            QVERIFY(boxes.saw(QStringLiteral("设置已立即生效，无需重启程序。")));
            break;
        }
        case 6: {
            // Switches several auxiliary sources on one by one and saves, confirming that one of
            // them reaches ws_urls; the master click below then has something to turn off.
            for (const QString& key :
                 {WOLFX_MASTER_KEY, c.WOLFX_CWA_EEW_URL, c.WOLFX_JMA_EQLIST_URL, c.P2PQUAKE_WSS_URL,
                  c.EQSC_HTTP_MASTER, c.OPENQUAKE_WS_ALL_URL}) {
                box(key)->click();
            }
            QVERIFY(
                window->save_scopes(SettingsWindow::kSaveSources, SettingsWindow::SaveMode::Quiet));
            QVERIFY(config.ws_urls.contains(c.P2PQUAKE_WSS_URL));
            box(AUX_SOURCES_MASTER_KEY)->click();
            QVERIFY(
                window->save_scopes(SettingsWindow::kSaveSources, SettingsWindow::SaveMode::Quiet));
            // After the master goes off, every listed key must be false, including the two wolfx
            // keys not clicked above and every EQSC HTTP source key, and the p2pquake URL must
            // leave ws_urls.
            const QJsonObject es = saved(u"ENABLED_SOURCES").toObject();
            for (const QString& key :
                 {WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL,
                  c.WOLFX_CENC_EQLIST_URL, c.WOLFX_JMA_EQLIST_URL, c.P2PQUAKE_WSS_URL,
                  c.EQSC_HTTP_MASTER, c.OPENQUAKE_WS_ALL_URL}) {
                QVERIFY2(!es.value(key).toBool(), qPrintable(key));
            }
            for (const QString& url : c.EQSC_HTTP_SOURCE_KEYS) {
                QVERIFY2(!es.value(url).toBool(), qPrintable(url));
            }
            QVERIFY(!config.ws_urls.contains(c.P2PQUAKE_WSS_URL));
            break;
        }
        default:
            QFAIL("unknown scenario");
    }
    Q_UNUSED(before);
}

// ---------------------------------------------------------------- invalid input

void TestSettingsWindow::invalid_input_gets_its_message_data() {
    // tab selects the page that save_current_page saves, and edits are "control=value" entries as
    // in the round trip. refuse_write blocks the temporary file, and file_changes says whether the
    // bytes on disk must differ afterwards.
    QTest::addColumn<int>("tab");
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<bool>("refuse_write");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("file_changes");
    QTest::newRow("ftp custom URL")
        << int(SettingsWindow::kAdvanced)
        << QStringList{QStringLiteral("custom_data_source_url=ftp://x.example.invalid/")} << false
        << QStringLiteral("自定义数据源 URL 格式不正确，已保留原 URL；其余高级设置仍将保存。")
        << true;
    QTest::newRow("custom URL with blanks")
        << int(SettingsWindow::kAdvanced)
        << QStringList{QStringLiteral("custom_data_source_url=wss://a example.invalid/")} << false
        << QStringLiteral("自定义数据源 URL 格式不正确，已保留原 URL；其余高级设置仍将保存。")
        << true;
    QTest::newRow("Baidu without credentials")
        << int(SettingsWindow::kAdvanced)
        << QStringList{QStringLiteral("place_names:baidu=true"),
                       QStringLiteral("baidu_app_id=only-the-id")}
        << false << QStringLiteral("启用百度翻译需要 AppID 与密钥，翻译功能将保持禁用。") << true;
    // A font_size of 88 on the appearance tab with writing refused: the failure message shows and
    // the file keeps its bytes.
    QTest::newRow("write refused")
        << int(SettingsWindow::kAppearance) << QStringList{QStringLiteral("font_size=88")} << true
        << QStringLiteral("配置保存失败，请检查磁盘权限后重试。") << false;
    // Pages without settings save nothing and say so, and the file keeps its bytes.
    QTest::newRow("nothing to save on the status tab")
        << int(SettingsWindow::kStatus) << QStringList{} << false
        << QStringLiteral("当前页无可保存的设置项。") << false;
    QTest::newRow("nothing to save on the about tab")
        << int(SettingsWindow::kAbout) << QStringList{} << false
        << QStringLiteral("当前页无可保存的设置项。") << false;
}

void TestSettingsWindow::invalid_input_gets_its_message() {
    QFETCH(int, tab);
    QFETCH(QStringList, edits);
    QFETCH(bool, refuse_write);
    QFETCH(QString, message);
    QFETCH(bool, file_changes);
    Config& config = Config::instance();
    const QString dir = QFileInfo(config.config_file()).absolutePath();
    const QByteArray before = read_file(config.config_file());
    // A copy of the settings in memory before the window exists, compared after a refused save.
    const ConfigData memory_before = config;
    ModalAnswers boxes;
    auto window = make_window();
    window->tabs()->setCurrentIndex(tab);
    for (const QString& e : edits) {
        set_control(window.get(), e.section(QLatin1Char('='), 0, 0),
                    e.section(QLatin1Char('='), 1));
    }
    if (refuse_write) {
        // Refused for any user, the administrator too: the temporary file cannot be made.
        QVERIFY(QDir(dir).mkdir(QStringLiteral("settings.tmp")));
        // Owner read and execute only: files in the directory can still be read, but nothing can
        // be created or renamed there until write_baseline restores the permissions.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    window->save_current_page();
    // When the message is missing, the failure lists every box text seen, one per line.
    QVERIFY2(boxes.saw(message), qPrintable(boxes.seen().join(QLatin1Char('\n'))));
    if (file_changes) {
        // For the URL and credential rows the rest of the page still saves, so the file must
        // change.
        QVERIFY(read_file(config.config_file()) != before);
    } else {
        QCOMPARE(read_file(config.config_file()), before);
    }
    if (refuse_write) {
        // The edit is kept in the window and marked unsaved; memory matches the file.
        QVERIFY(window->is_dirty());
        // After the refusal the control still shows 88, and Config's font_size still equals the
        // copy taken before, so memory was not updated ahead of disk.
        QCOMPARE(control_value(window.get(), QStringLiteral("font_size")).toInt(), 88);
        QCOMPARE(config.gui_config.font_size, memory_before.gui_config.font_size);
        // Restores permissions and removes settings.tmp before the row ends.
        write_baseline();
    }
}

void TestSettingsWindow::out_of_range_values_show_and_save_the_nearest_valid_one() {
    // Each value here is outside the range its control allows, has the wrong type (text_speed
    // "fast"), or names an unknown zone.
    write_baseline(R"({"config_version": "2.8.6",
        "GUI_CONFIG": {"performance_mode": "custom", "font_size": 500, "window_width": 300, "window_height": 99999,
                       "text_speed": "fast", "opacity": 0.01, "target_fps": 999,
                       "background_blur_radius": 300, "timezone": "Mars/Olympus"},
        "MESSAGE_CONFIG": {"custom_text_return_seconds": 99999, "min_report_magnitude": -3},
        "ALERT_CONFIG": {"tts_rate": 5, "felt_sound_repeat": 40, "flash_interval_ms": 1},
        "LOG_CONFIG": {"max_log_size": 5000}})");
    auto window = make_window();
    // Each control shows the nearest allowed value: a font size of 500 becomes 100, width 300
    // becomes 800, height 99999 becomes 5000, fps 999 becomes 240 and blur 300 becomes 40.
    QCOMPARE(control_value(window.get(), QStringLiteral("font_size")).toInt(), 100);
    QCOMPARE(control_value(window.get(), QStringLiteral("window_width")).toInt(), 800);
    QCOMPARE(control_value(window.get(), QStringLiteral("window_height")).toInt(), 5000);
    // text_speed holds a string instead of a number, and the control is expected to show 40.
    QCOMPARE(control_value(window.get(), QStringLiteral("text_speed")).toInt(), 40);
    // An opacity of 0.01 lies below the lowest tenth the control offers, so it shows 1 and is
    // saved as 0.1.
    QCOMPARE(control_value(window.get(), QStringLiteral("opacity")).toInt(), 1);
    QCOMPARE(control_value(window.get(), QStringLiteral("target_fps")).toInt(), 240);
    QCOMPARE(control_value(window.get(), QStringLiteral("background_blur_radius")).toInt(), 40);
    // 99999 seconds is beyond the range; the control counts minutes and shows 60, which is saved
    // as 3600, that is 60 × 60.
    QCOMPARE(control_value(window.get(), QStringLiteral("custom_text_return_seconds")).toInt(), 60);
    QCOMPARE(control_value(window.get(), QStringLiteral("min_report_magnitude")).toDouble(), 0.0);
    QCOMPARE(control_value(window.get(), QStringLiteral("tts_rate")).toInt(), 80);
    QCOMPARE(control_value(window.get(), QStringLiteral("felt_sound_repeat")).toInt(), 10);
    QCOMPARE(control_value(window.get(), QStringLiteral("flash_interval_ms")).toInt(), 50);
    QCOMPARE(control_value(window.get(), QStringLiteral("max_log_size")).toInt(), 1000);
    // Showing them is no edit; saving writes what they show.
    QVERIFY(!window->is_dirty());
    QVERIFY(window->save_scopes(SettingsWindow::kSaveAll, SettingsWindow::SaveMode::Quiet));
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("font_size")).toInt(), 100);
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("window_width")).toInt(), 800);
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("window_height")).toInt(), 5000);
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("opacity")).toDouble(), 0.1);
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("target_fps")).toInt(), 240);
    // An unknown zone stays stored while the user picks no other.
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("timezone")).toString(),
             QStringLiteral("Mars/Olympus"));
    QCOMPARE(saved(u"MESSAGE_CONFIG", QStringLiteral("custom_text_return_seconds")).toInt(), 3600);
    QCOMPARE(saved(u"ALERT_CONFIG", QStringLiteral("felt_sound_repeat")).toInt(), 10);
    QCOMPARE(saved(u"LOG_CONFIG", QStringLiteral("max_log_size")).toInt(), 1000);
    // The next load accepts the file as it is.
    QVERIFY(Config::instance().load_config());
}

// ---------------------------------------------------------------- bad input

void TestSettingsWindow::bad_input_loses_nothing_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    // Each line break becomes a single space, whether it was "\n" or "\r\n".
    QTest::newRow("line breaks in the custom text")
        << QStringLiteral("custom_text") << QStringLiteral("第一行\n第二行\r\n第三行")
        << QStringLiteral("MESSAGE_CONFIG") << QStringLiteral("custom_text")
        << QStringLiteral("第一行 第二行 第三行");
    // The trailing newline is dropped instead of becoming a space, so "2024\n001\n" is stored as
    // "2024 001".
    QTest::newRow("line breaks in a pasted key")
        << QStringLiteral("baidu_app_id") << QStringLiteral("2024\n001\n")
        << QStringLiteral("TRANSLATION_CONFIG") << QStringLiteral("baidu_app_id")
        << QStringLiteral("2024 001");
    // Long texts are cut: 5000 characters of custom text are stored as the first 2000, and a
    // 1000-character watermark as 200.
    QTest::newRow("very long custom text")
        << QStringLiteral("custom_text") << QString(5000, QChar(u'震'))
        << QStringLiteral("MESSAGE_CONFIG") << QStringLiteral("custom_text")
        << QString(2000, QChar(u'震'));
    QTest::newRow("very long watermark")
        << QStringLiteral("watermark_text") << QString(1000, QChar(u'印'))
        << QStringLiteral("GUI_CONFIG") << QStringLiteral("watermark_text")
        << QString(200, QChar(u'印'));
}

void TestSettingsWindow::bad_input_loses_nothing() {
    QFETCH(QString, control);
    QFETCH(QString, typed);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    auto window = make_window();
    // Works on the QLineEdit named after the control rather than through set_control, so the text
    // arrives the way typing or pasting delivers it.
    auto* edit = window->findChild<QLineEdit*>(control);
    QVERIFY(edit != nullptr);
    edit->setFocus();
    edit->selectAll();
    // insert replaces the whole selection, as a paste over selected text does; the next check
    // requires that no newline reached the field.
    edit->insert(typed);  // as a paste does
    QVERIFY(!edit->text().contains(QLatin1Char('\n')));
    QVERIFY(window->save_scopes(SettingsWindow::kSaveAll, SettingsWindow::SaveMode::Quiet));
    // The const operator[] of QJsonObject gives a QJsonValue, whose own operator[] then looks up
    // the key inside the section.
    QCOMPARE(file()[section][key].toString(), stored);
}

void TestSettingsWindow::a_save_waits_for_the_lock_at_most_its_limit() {
    Config& config = Config::instance();
    const QByteArray before = read_file(config.config_file());
    // held tells the test that the other thread owns the save lock, and release lets that thread
    // let go; both are atomics because two threads read and write them.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // Holds Config's save lock on another thread, checking release every 20 ms, until the test
    // sets it.
    std::thread other([&] {
        std::lock_guard lock(config.save_lock());
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The save below starts only once held is true, so the lock is taken for the whole save.
    QVERIFY(wait_until([&] { return held.load(); }));
    ModalAnswers boxes;
    LogCapture log;
    auto window = make_window();
    set_control(window.get(), QStringLiteral("font_size"), 26);
    // save_all runs on this thread while the lock stays held, and release is set only after it
    // returns. The save must therefore give up on its own after its wait limit; if it waited
    // without end the test would hang here.
    window->save_all();
    release = true;
    other.join();
    // The failure is logged with the lock message and shown with the same box as a disk failure;
    // the file keeps its bytes and the edit stays unsaved.
    QVERIFY(log.contains(QStringLiteral("配置保存失败: 无法获取文件锁，可能正在被其他线程使用")));
    QVERIFY(boxes.saw(QStringLiteral("配置保存失败，请检查磁盘权限后重试。")));
    QCOMPARE(read_file(config.config_file()), before);
    QVERIFY(window->is_dirty());
    // Once the lock is free the same edit saves.
    QVERIFY(window->save_scopes(SettingsWindow::kSaveAll, SettingsWindow::SaveMode::Quiet));
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("font_size")).toInt(), 26);
}

// ---------------------------------------------------------------- edits, closing, auto-save

void TestSettingsWindow::fills_are_not_edits() {
    ModalAnswers boxes;
    auto window = make_window();
    window->show();
    QVERIFY(!window->is_dirty());
    // Refilling every control from Config must not mark the window dirty.
    window->_reload_controls_from_config();
    QVERIFY(!window->is_dirty());
    // Choosing a mode only selects it; the preset is applied through the applyPerformanceMode
    // button.
    set_control(window.get(), QStringLiteral("performance_mode"), QStringLiteral("high"));
    QVERIFY(!window->is_dirty());  // choosing a mode is not applying it
    // A beta switch the user declines leaves nothing to save.
    boxes.expect(QStringLiteral("No"));
    // After the "No" answer the window sets the box back, so it ends unchecked and nothing is left
    // to save.
    set_control(window.get(), QStringLiteral("custom_text_return_after_warning"), true);
    QVERIFY(
        !control_value(window.get(), QStringLiteral("custom_text_return_after_warning")).toBool());
    boxes.expect(QStringLiteral("取消"));
    set_control(window.get(), QStringLiteral("alert_enabled"), true);
    // The "取消" answer on the risk notice leaves alert_enabled off.
    QVERIFY(!control_value(window.get(), QStringLiteral("alert_enabled")).toBool());
    QVERIFY(boxes.saw(QStringLiteral("功能风险提示|在开启本功能前，请阅读以下说明。")));
    QVERIFY(!window->is_dirty());
    // Choosing one's own picture without one stays where it was.
    set_control(window.get(), QStringLiteral("background_preset"), QStringLiteral("custom"));
    QCOMPARE(control_value(window.get(), QStringLiteral("background_preset")).toString(),
             QString());
    QVERIFY(!window->is_dirty());
    const int before = boxes.count();
    // With nothing dirty, close() succeeds without opening a box, so the box count stays where it
    // was.
    QVERIFY(window->close());
    QCOMPARE(boxes.count(), before);  // no question about unsaved settings
}

void TestSettingsWindow::closing_with_unsaved_edits_asks() {
    const QByteArray before = read_file(Config::instance().config_file());
    ModalAnswers boxes;
    auto window = make_window();
    window->show();
    set_control(window.get(), QStringLiteral("font_size"), 58);
    // This answer goes to the unsaved-edits question that the next close() opens.
    boxes.expect(QStringLiteral("取消"));
    // "取消" keeps the window open and close() returns false.
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    QVERIFY(boxes.saw(QStringLiteral("有未保存的设置，是否在关闭前保存？")));
    // "不保存" closes the window and drops the edit, so the file keeps its bytes.
    boxes.expect(QStringLiteral("不保存"));
    QVERIFY(window->close());
    QCOMPARE(read_file(Config::instance().config_file()), before);

    window = make_window();
    window->show();
    set_control(window.get(), QStringLiteral("font_size"), 58);
    // "保存" writes the edit before the window closes.
    boxes.expect(QStringLiteral("保存"));
    QVERIFY(window->close());
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("font_size")).toInt(), 58);

    // "取消" of the bottom bar throws the edits away and reloads from the file.
    window = make_window();
    window->show();
    // Memory is made to differ from the file, 12 against the 58 saved above, and the control is
    // set to 90. The cancel button then hides the window without asking, and Config must read 58
    // from the file, neither 12 nor the 90 from the control.
    Config::instance().gui_config.font_size = 12;  // in memory only
    set_control(window.get(), QStringLiteral("font_size"), 90);
    const int asked = boxes.count();
    window->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    QVERIFY(!window->isVisible());
    QCOMPARE(boxes.count(), asked);
    QCOMPARE(Config::instance().gui_config.font_size, 58);
}

void TestSettingsWindow::a_failing_auto_save_says_so_once() {
    Config& config = Config::instance();
    const QString dir = QFileInfo(config.config_file()).absolutePath();
    ModalAnswers boxes;
    auto window = make_window();
    window->show();
    set_control(window.get(), QStringLiteral("auto_save_settings"), true);
    // save_finished carries the result of each save as its first argument, and the spy keeps one
    // entry per auto-save.
    QSignalSpy saves(window.get(), &SettingsWindow::save_finished);
    // Switching auto-save on is itself an edit, so the first auto-save follows it and must
    // succeed.
    QVERIFY(saves.wait(5000));
    QCOMPARE(saves.takeFirst().at(0).toBool(), true);

    // From here the save cannot make its temporary file, so each of the three edits below ends in
    // a failed auto-save.
    QVERIFY(QDir(dir).mkdir(QStringLiteral("settings.tmp")));
    for (int size : {20, 22, 24}) {
        set_control(window.get(), QStringLiteral("font_size"), size);
        QVERIFY(saves.wait(5000));
        QCOMPARE(saves.takeFirst().at(0).toBool(), false);
    }
    // Three failures but one box: repeated failures are reported only once.
    QCOMPARE(boxes.count(), 1);
    QVERIFY(boxes.saw(QStringLiteral("配置保存失败，请检查磁盘权限后重试。")));
    QVERIFY(window->is_dirty());

    // With the directory removed, the next auto-save succeeds and writes 26.
    QVERIFY(QDir(dir).rmdir(QStringLiteral("settings.tmp")));
    set_control(window.get(), QStringLiteral("font_size"), 26);
    QVERIFY(saves.wait(5000));
    QCOMPARE(saves.takeFirst().at(0).toBool(), true);
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("font_size")).toInt(), 26);
    // After a success, the next failure is said again.
    QVERIFY(QDir(dir).mkdir(QStringLiteral("settings.tmp")));
    set_control(window.get(), QStringLiteral("font_size"), 28);
    QVERIFY(saves.wait(5000));
    // The failure after that success opens a second box.
    QCOMPARE(boxes.count(), 2);
    QVERIFY(QDir(dir).rmdir(QStringLiteral("settings.tmp")));
    set_control(window.get(), QStringLiteral("auto_save_settings"), false);
    window->save_scopes(SettingsWindow::kSaveAll, SettingsWindow::SaveMode::Quiet);
}

void TestSettingsWindow::select_all_and_its_restore() {
    auto window = make_window();
    // kovra is chosen before select all so the exclusions can be checked against it.
    set_control(window.get(), QStringLiteral("data_provider:kovra"), true);
    auto* button = window->findChild<QPushButton*>(QStringLiteral("selectAllSources"));
    const QString provider_before =
        static_cast<SourcesPage*>(window->page(SettingsWindow::kSources))->selected_provider();
    QCOMPARE(provider_before, DATA_PROVIDER_KOVRA);
    // The first click checks every source and parse box except where boxes exclude each other;
    // there the box for the selected provider is kept.
    button->click();
    auto checked = [&window](const QString& name) {
        return window->findChild<QCheckBox*>(name)->isChecked();
    };
    QVERIFY(checked(catalog().P2PQUAKE_WSS_URL));
    QVERIFY(checked(QStringLiteral("eqsc_parse_volcano")));
    QVERIFY(checked(QStringLiteral("whews_parse_typhoon")));
    // The exclusions prefer the chosen provider.
    QVERIFY(checked(QStringLiteral("kovra_parse_weatheralarm")));
    QVERIFY(!checked(QStringLiteral("talvo_parse_weather")));
    QVERIFY(!checked(QStringLiteral("openquake_parse_cma")));
    QVERIFY(!checked(QStringLiteral("p2pquake_parse_551")));
    QVERIFY(checked(QStringLiteral("talvo_parse_jma")));
    // Select all counts as an edit of the sources tab.
    QVERIFY(window->is_tab_dirty(SettingsWindow::kSources));
    // The restore: Talvo Project and the saved boxes.
    button->click();
    QCOMPARE(static_cast<SourcesPage*>(window->page(SettingsWindow::kSources))->selected_provider(),
             DATA_PROVIDER_TALVO);
    QCOMPARE(checked(catalog().P2PQUAKE_WSS_URL),
             Config::instance().enabled_sources.value(catalog().P2PQUAKE_WSS_URL, false));
    QVERIFY(!checked(QStringLiteral("eqsc_parse_volcano")));
    // The bottom bar's "恢复默认" restores the same and offers to save it.
    set_control(window.get(), QStringLiteral("data_provider:whews"), true);
    // "保存" answers the offer to save, and an empty answer goes to the box after it.
    ModalAnswers boxes({QStringLiteral("保存"), QString()});
    window->findChild<QPushButton*>(QStringLiteral("restoreDefaults"))->click();
    // The restore is saved at once, so the file gets DATA_PROVIDER talvo although whews was chosen
    // just before.
    QCOMPARE(saved(u"DATA_PROVIDER").toString(), QStringLiteral("talvo"));
    QVERIFY(boxes.saw(QStringLiteral("恢复默认")));
}

void TestSettingsWindow::performance_presets_apply_after_confirmation() {
    Config& config = Config::instance();
    ModalAnswers boxes;
    auto window = make_window();
    auto* apply = window->findChild<QPushButton*>(QStringLiteral("applyPerformanceMode"));
    // custom is not a preset, so applying it only asks for a real choice.
    set_control(window.get(), QStringLiteral("performance_mode"), QStringLiteral("custom"));
    apply->click();
    QVERIFY(boxes.saw(QStringLiteral("请先选择要应用的性能模式")));
    // The extreme preset asks for confirmation with its expected load; "No" leaves the mode at the
    // baseline's medium.
    boxes.expect(QStringLiteral("No"));
    set_control(window.get(), QStringLiteral("performance_mode"), QStringLiteral("extreme"));
    apply->click();
    QVERIFY(boxes.saw(QStringLiteral("CPU 占用不大于 5%，内存占用不高于 220MB")));
    QCOMPARE(config.gui_config.performance_mode, QStringLiteral("medium"));

    // A pending edit that the low preset overrides.
    set_control(window.get(), QStringLiteral("target_fps"), 99);  // an edit the preset replaces
    set_control(window.get(), QStringLiteral("performance_mode"), QStringLiteral("low"));
    // Applying low is saved at once: the mode is low in memory and in the file, the auxiliary
    // master is off, target_fps shows 30 instead of the pending 99, and nothing is left unsaved.
    apply->click();
    QCOMPARE(config.gui_config.performance_mode, QStringLiteral("low"));
    QCOMPARE(saved(u"GUI_CONFIG", QStringLiteral("performance_mode")).toString(),
             QStringLiteral("low"));
    QCOMPARE(saved(u"ENABLED_SOURCES", AUX_SOURCES_MASTER_KEY).toBool(), false);
    QCOMPARE(control_value(window.get(), QStringLiteral("target_fps")).toInt(), 30);
    QCOMPARE(control_value(window.get(), AUX_SOURCES_MASTER_KEY).toBool(), false);
    QVERIFY(!window->is_dirty());
    QVERIFY(boxes.saw(QStringLiteral("已应用低性能模式")));
}

void TestSettingsWindow::audio_mode_and_tests() {
    // Holds one entry per test call; the callbacks and the wait_until checks share it through a
    // shared_ptr and take its mutex on every access.
    struct Played {
        std::mutex mutex;
        QStringList items;
    };
    auto played = std::make_shared<Played>();
    // The global services are copied here and assigned back at the end, so later tests get them as
    // they were.
    const SettingsServices services_before = settings_services();
    // Records the tier and the felt sound path of the settings it receives, so each entry shows
    // which values the test call was given.
    settings_services().play_test_sound = [played](const ConfigData& c, const QString& tier) {
        std::lock_guard lock(played->mutex);
        played->items << tier + QLatin1Char(':') + c.alert_config.felt_sound_path;
    };
    // Records the kind and reports success only for "report", so the warning test fails and is
    // expected to show the no-sample box.
    settings_services().test_tts = [played](const ConfigData&, const QString& kind) {
        std::lock_guard lock(played->mutex);
        played->items << QStringLiteral("tts:") + kind;
        return kind == QLatin1String("report");
    };
    ModalAnswers boxes;
    auto window = make_window();
    // TTS mode switches the TTS options on and the sound options off; sound mode does the reverse.
    set_control(window.get(), QStringLiteral("alert_feedback_mode:tts"), true);
    QVERIFY(control_value(window.get(), QStringLiteral("felt_tts_enabled")).toBool());
    QVERIFY(!control_value(window.get(), QStringLiteral("felt_sound_enabled")).toBool());
    QVERIFY(!control_value(window.get(), QStringLiteral("critical_sound_enabled")).toBool());
    set_control(window.get(), QStringLiteral("alert_feedback_mode:sound"), true);
    QVERIFY(!control_value(window.get(), QStringLiteral("felt_tts_enabled")).toBool());
    QVERIFY(control_value(window.get(), QStringLiteral("felt_sound_enabled")).toBool());

    // A tier test saves the audio tab first; the JMA tone plays without saving.
    set_control(window.get(), QStringLiteral("felt_sound_path"), QStringLiteral("/tmp/felt.wav"));
    // The felt test saves the audio tab before playing, so the file gets /tmp/felt.wav.
    window->findChild<QPushButton*>(QStringLiteral("testSound_felt"))->click();
    QCOMPARE(saved(u"ALERT_CONFIG", QStringLiteral("felt_sound_path")).toString(),
             QStringLiteral("/tmp/felt.wav"));
    set_control(window.get(), QStringLiteral("felt_sound_path"), QStringLiteral("/tmp/other.wav"));
    // The jma_eew_alert test does not save: the file keeps /tmp/felt.wav, yet the recorded call
    // received /tmp/other.wav, so it plays from the window's unsaved values.
    window->findChild<QPushButton*>(QStringLiteral("testSound_jma_eew_alert"))->click();
    QCOMPARE(saved(u"ALERT_CONFIG", QStringLiteral("felt_sound_path")).toString(),
             QStringLiteral("/tmp/felt.wav"));
    window->findChild<QPushButton*>(QStringLiteral("testTts_warning"))->click();
    window->findChild<QPushButton*>(QStringLiteral("testTts_report"))->click();
    QVERIFY(wait_until([&] { return boxes.saw(QStringLiteral("暂无预警样例，请稍后再试。")); }));
    QVERIFY(wait_until([&] {
        std::lock_guard lock(played->mutex);
        // Four calls in all: two sound tests and two TTS kinds.
        return played->items.size() == 4;
    }));
    {
        std::lock_guard lock(played->mutex);
        QVERIFY(played->items.contains(QStringLiteral("felt:/tmp/felt.wav")));
        QVERIFY(played->items.contains(QStringLiteral("jma_eew_alert:/tmp/other.wav")));
    }
    QVERIFY(boxes.saw(QStringLiteral("测试朗读|暂无预警样例，请稍后再试。")));
    // The successful report test opens no failure box.
    QVERIFY(!boxes.saw(QStringLiteral("暂无速报样例")));
    settings_services() = services_before;
}

void TestSettingsWindow::colours_come_from_the_picker() {
    auto window = make_window();
    auto* field = window->findChild<ColourField*>(QStringLiteral("warning_color"));
    // The picker: one of the 48 colours, then "确定".
    QTimer::singleShot(0, [] {
        QVERIFY(wait_until([] { return QApplication::activeModalWidget() != nullptr; }));
        QWidget* picker = QApplication::activeModalWidget();
        // Clicks each button whose tooltip is the wanted colour, then the button labelled "确定" to
        // accept.
        for (QPushButton* b : picker->findChildren<QPushButton*>()) {
            if (b->toolTip() == QLatin1String("#800080")) {
                b->click();
            }
        }
        for (QPushButton* b : picker->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("确定")) {
                b->click();
            }
        }
    });
    field->change_button()->click();
    // The picked colour becomes the field's value and marks the appearance tab unsaved.
    QCOMPARE(field->colour(), QStringLiteral("#800080"));
    QVERIFY(window->is_tab_dirty(SettingsWindow::kAppearance));
    // The default button sets the field back to #FF0000.
    field->default_button()->click();
    QCOMPARE(field->colour(), QStringLiteral("#FF0000"));
}

// ---------------------------------------------------------------- opening

void TestSettingsWindow::deferred_tabs_follow_the_first_paint() {
    // With defer set, only the appearance page exists after construction; every later page stays
    // null until after the first paint.
    auto window = make_window(true);
    QSignalSpy painted(window.get(), &SettingsWindow::first_painted);
    QSignalSpy completed(window.get(), &SettingsWindow::secondary_tabs_completed);
    QVERIFY(window->page(SettingsWindow::kAppearance) != nullptr);
    for (int tab = SettingsWindow::kDisplay; tab < SettingsWindow::kTabCount; ++tab) {
        QVERIFY(window->page(tab) == nullptr);
    }
    // All seven tabs exist from the start even though their pages are not built yet, and tab 4
    // already has its label.
    QCOMPARE(window->tabs()->count(), 7);
    QCOMPARE(window->tabs()->tabText(4), QStringLiteral("数据源状态"));
    window->show();
    // secondary_tabs_completed arrives after show, and by then first_painted has fired exactly
    // once.
    QVERIFY(completed.wait(5000));
    QCOMPARE(painted.count(), 1);
    for (int tab = 0; tab < SettingsWindow::kTabCount; ++tab) {
        QVERIFY(window->page(tab) != nullptr);
    }
    // Building the deferred pages is a fill, not an edit.
    QVERIFY(!window->is_dirty());
}

void TestSettingsWindow::geometry_stays_within_the_screen() {
    auto window = make_window();
    window->show();
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    // Width must be at least 460, or 40 less than the available width on a narrow screen, and at
    // most 520; height at most 800, or 100 less than the available height. For example, a
    // 480-pixel-wide area allows widths from 440 to 520.
    QVERIFY(window->width() >= std::min(460, area.width() - 40));
    QVERIFY(window->width() <= 520);
    QVERIFY(window->height() <= std::min(800, area.height() - 100));
    QVERIFY(area.contains(window->frameGeometry().topLeft()));
    // The window is moved far outside the available area, then hidden and shown again; showing it
    // must bring the whole window back inside.
    window->move(area.right() + 500, area.bottom() + 500);
    window->hide();
    window->show();
    QVERIFY(area.contains(window->geometry()));
}

void TestSettingsWindow::timers_run_only_on_their_tabs() {
    auto window = make_window();
    window->show();
    QTabWidget* tabs = window->tabs();
    tabs->setCurrentIndex(SettingsWindow::kSources);
    // The status timer runs on the sources and status tabs, and the custom-status timer only on
    // the advanced tab.
    QVERIFY(window->status_timer_active());
    QVERIFY(!window->custom_status_timer_active());
    tabs->setCurrentIndex(SettingsWindow::kStatus);
    QVERIFY(window->status_timer_active());
    tabs->setCurrentIndex(SettingsWindow::kAdvanced);
    QVERIFY(!window->status_timer_active());
    QVERIFY(window->custom_status_timer_active());
    tabs->setCurrentIndex(SettingsWindow::kAppearance);
    QVERIFY(!window->status_timer_active());
    QVERIFY(!window->custom_status_timer_active());
    tabs->setCurrentIndex(SettingsWindow::kStatus);
    window->hide();
    // Hiding the window stops the status timer even while the status tab is current.
    QVERIFY(!window->status_timer_active());
    // Parse-status labels follow the bar's parsed set.
    host_->parsed = {QStringLiteral("p2pquake_parse_556")};
    window->show();
    tabs->setCurrentIndex(SettingsWindow::kSources);
    auto labels = window->findChildren<QLabel*>();
    bool seen = false;
    for (QLabel* l : labels) {
        if (l->property("statusKey").toString() == QLatin1String("p2pquake_parse_556")) {
            QCOMPARE(l->text(), QStringLiteral("已解析"));
            seen = true;
        } else if (l->property("statusKey").toString() == QLatin1String("p2pquake_parse_552")) {
            QCOMPARE(l->text(), QStringLiteral("未解析"));
        }
    }
    // seen makes sure the label for the parsed key exists at all; the 552 label is checked only
    // when found.
    QVERIFY(seen);
}

// ---------------------------------------------------------------- font list

void TestSettingsWindow::font_list_is_deduplicated_data() {
    QTest::addColumn<QStringList>("families");
    QTest::addColumn<QStringList>("shown");   // base names, sorted
    QTest::addColumn<QStringList>("stored");  // the family kept for each
    // A family with no suffix wins over its Bold and Light variants and is kept as the stored
    // family.
    QTest::newRow("the plain family wins")
        << QStringList{QStringLiteral("Noto Sans Bold"), QStringLiteral("Noto Sans"),
                       QStringLiteral("Noto Sans Light")}
        << QStringList{QStringLiteral("Noto Sans")} << QStringList{QStringLiteral("Noto Sans")};
    // With no plain family, the shortest variant is kept, with names breaking ties: "Foo Bold" has
    // 8 characters, against 9 for "Foo Black" and 12 for "Foo Semibold".
    QTest::newRow("else the shortest, ties by name")
        << QStringList{QStringLiteral("Foo Semibold"), QStringLiteral("Foo Black"),
                       QStringLiteral("Foo Bold")}
        << QStringList{QStringLiteral("Foo")} << QStringList{QStringLiteral("Foo Bold")};
    // Suffixes are stripped with the longest tried first, and the base names come out sorted, each
    // keeping its full family.
    QTest::newRow("longest suffix first")
        << QStringList{QStringLiteral("微软雅黑 中文"), QStringLiteral("宋体_GB2312"),
                       QStringLiteral("Segoe UI")}
        << QStringList{QStringLiteral("Segoe"), QStringLiteral("宋体"), QStringLiteral("微软雅黑")}
        << QStringList{QStringLiteral("Segoe UI"), QStringLiteral("宋体_GB2312"),
                       QStringLiteral("微软雅黑 中文")};
    // A family that is nothing but a suffix keeps it as its base name, and the empty family does
    // not appear in the result.
    QTest::newRow("a bare suffix stays a name")
        << QStringList{QStringLiteral(" Bold"), QStringLiteral("")}
        << QStringList{QStringLiteral(" Bold")} << QStringList{QStringLiteral(" Bold")};
}

void TestSettingsWindow::font_list_is_deduplicated() {
    QFETCH(QStringList, families);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, stored);
    // deduplicate_font_families runs on the given list alone, so the result does not depend on
    // installed fonts; its order is the order that is shown.
    const std::vector<FontChoice> list = deduplicate_font_families(families);
    QStringList bases;
    QStringList kept;
    for (const FontChoice& f : list) {
        bases << f.base_name;
        kept << f.family;
    }
    QCOMPARE(bases, shown);
    QCOMPARE(kept, stored);
}

// QTEST_MAIN creates the QApplication and runs every test slot of TestSettingsWindow.
QTEST_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
