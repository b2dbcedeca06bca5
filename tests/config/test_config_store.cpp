/*
 * Tests the Config store end to end, using a settings file in a temporary home. Loading fills in
 * defaults, rejects or normalises values, infers the data provider and writes missing keys back in
 * a fixed order. Saving merges with what the file holds, keeps copies of unreadable files, waits a
 * bounded time for the save lock and never leaves a half-written file. Most tests write a file
 * with file_with or the fixture, construct Config on it, then check fields, lines captured by
 * LogCapture, and the file as reread by load_file. main doubles as a child process: with
 * LUMARIS_SAVE_LOOP_FILE set, it only saves in a loop, so the kill test can interrupt saves at
 * random moments.
 */
#include "config/app_constants.h"
#include "config/config.h"
#include "config/ordered_json.h"
#include "config/performance_presets.h"
#include "config_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <thread>

using namespace lumaris;
using test::load_file;
using test::LogCapture;
using test::TestHome;

namespace {

// Keys in the order the object holds them, so tests can check the order in which the file was
// written.
QStringList keys_of(const OrderedJson& obj) {
    QStringList out;
    for (const auto& [k, v] : obj.as_object()) {
        out << k;
    }
    return out;
}

// A minimal current file: the loader then has little to complete.
QByteArray file_with(const QByteArray& sections) {
    // Unlike load_with, no performance_mode is added, so callers include a GUI_CONFIG themselves
    // when they want to keep the first-start preset away.
    return QByteArrayLiteral("{\"config_version\": \"2.8.6\", ") + sections +
           QByteArrayLiteral("}");
}

}  // namespace

class TestConfigStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void first_start_writes_every_key_in_file_order();
    void unreadable_file_gives_defaults_and_stays_untouched_data();
    void unreadable_file_gives_defaults_and_stays_untouched();
    void only_a_few_unreadable_files_are_kept();
    void wrong_types_keep_defaults_and_file_values();
    void failing_rule_stops_the_section_check_data();
    void failing_rule_stops_the_section_check();
    void normalisations_data();
    void normalisations();
    void window_position_out_of_range_resets_both();
    void poll_intervals_data();
    void poll_intervals();
    void empty_source_table_gives_default_table_and_talvo();
    void provider_is_inferred_from_the_switches_data();
    void provider_is_inferred_from_the_switches();
    void other_version_is_backed_up_and_merged();
    void current_file_triggers_no_write_back();
    void write_back_never_changes_stored_values();
    void save_keeps_file_only_keys_and_replaces_sources();
    void save_waits_at_most_five_seconds_for_the_lock();
    void failed_write_leaves_the_old_file();
    void killed_saves_never_leave_a_broken_file();
    void callbacks_run_in_order_and_survive_failures();
    void snapshots_are_immutable();
};

void TestConfigStore::first_start_writes_every_key_in_file_order() {
    TestHome home;
    LogCapture log;
    // A fresh TestHome has no settings file, so construction runs the first start and writes a
    // complete file.
    Config config(home.settings_file());
    const OrderedJson file = load_file(home.settings_file());
    QCOMPARE(
        keys_of(file),
        (QStringList{QStringLiteral("config_version"), QStringLiteral("GUI_CONFIG"),
                     QStringLiteral("MESSAGE_CONFIG"), QStringLiteral("ALERT_CONFIG"),
                     QStringLiteral("WS_CONFIG"), QStringLiteral("TRANSLATION_CONFIG"),
                     QStringLiteral("LOG_CONFIG"), QStringLiteral("DATA_PROVIDER"),
                     QStringLiteral("ENABLED_SOURCES"), QStringLiteral("CUSTOM_DATA_SOURCE_URL"),
                     QStringLiteral("CUSTOM_DATA_SOURCE_INSECURE_SSL"),
                     QStringLiteral("HTTP_POLL_INTERVALS")}));
    const QStringList gui = keys_of(*file.find(QStringLiteral("GUI_CONFIG")));
    QCOMPARE(gui.size(), 42);
    QCOMPARE(gui.first(), QStringLiteral("font_size"));
    QCOMPARE(gui.last(), QStringLiteral("auto_save_settings"));
    QCOMPARE(gui.indexOf(QStringLiteral("window_x")) + 1, gui.indexOf(QStringLiteral("window_y")));

    // Message keys: general keys, group switches, flag families, colours, the rest.
    const QStringList msg = keys_of(*file.find(QStringLiteral("MESSAGE_CONFIG")));
    // The terms add up to 199 message keys; any key added or removed changes this count.
    QCOMPARE(msg.size(), 41 + 2 + 5 + 11 + 3 + 5 + 24 + 55 + 53);
    // after(a, b) holds when b comes directly after a. The chain below pins the seams between
    // groups, so inserting a key at one of these seams makes a check fail.
    auto after = [&msg](const char* a, const char* b) {
        return msg.indexOf(QLatin1String(b)) == msg.indexOf(QLatin1String(a)) + 1;
    };
    QVERIFY(after("use_custom_text", "kovra_parse_warning"));
    QVERIFY(after("kovra_parse_report", "ali_all_parse_nied"));
    QVERIFY(after("ali_all_parse_cq_eew", "eqsc_parse_jma_eew"));
    QVERIFY(after("eqsc_parse_volcano", "p2pquake_parse_551"));
    QVERIFY(after("p2pquake_parse_556", "openquake_parse_gq"));
    QVERIFY(after("openquake_parse_cma", "openquake_gq_min_magnitude"));
    QVERIFY(after("openquake_gq_min_magnitude", "warning_color"));
    QVERIFY(after("weather_warning_color", "show_one_alert_per_received"));
    QVERIFY(after("alert_flash_interval_ms", "kovra_parse_cea"));
    QVERIFY(after("kovra_parse_tsunami", "whews_parse_jma_eew"));
    QVERIFY(after("whews_parse_typhoon", "talvo_parse_cea"));
    QVERIFY(after("talvo_parse_peru", "min_report_magnitude"));
    QCOMPARE(msg.last(), QStringLiteral("weather_level_filter"));
    QCOMPARE(keys_of(*file.find(QStringLiteral("TRANSLATION_CONFIG"))),
             (QStringList{QStringLiteral("use_place_name_fix"), QStringLiteral("enabled"),
                          QStringLiteral("baidu_app_id"), QStringLiteral("baidu_secret")}));

    // Written as a person would read it: two spaces, Chinese as it is, reals with a fraction.
    const QByteArray raw = test::read_file(home.settings_file());
    // The exact prefix fixes the two-space indent, config_version as the first key, GUI_CONFIG as
    // the first section and font_size 40 as its first entry.
    QVERIFY(raw.startsWith(
        "{\n  \"config_version\": \"2.8.6\",\n  \"GUI_CONFIG\": {\n    \"font_size\": 40,"));
    QVERIFY(raw.contains("\"text_speed\": 4.0,"));
    QVERIFY(raw.contains(
        QStringLiteral("\"custom_text\": \"系统运行中，等待最新地震信息...\"").toUtf8()));

    // The first start tunes itself to this machine.
    const QString mode = detect_auto_performance_mode();
    QVERIFY(log.contains(
        QStringLiteral("已根据本机配置自动匹配性能模式: %1").arg(performance_mode_label(mode))));
    QCOMPARE(config.gui_config.performance_mode, mode);
    QCOMPARE(file.find(QStringLiteral("GUI_CONFIG"))
                 ->find(QStringLiteral("performance_mode"))
                 ->as_string(),
             mode);
}

void TestConfigStore::unreadable_file_gives_defaults_and_stays_untouched_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("log_line");
    // Every row makes the file unusable in a different way; all except the top-level list and the
    // oversized file end in the same read-failure log line.
    QTest::newRow("empty") << QByteArray() << QStringLiteral("读取配置文件失败");
    QTest::newRow("truncated") << QByteArrayLiteral("{\"GUI_CONFIG\": {\"font_size\": 3")
                               << QStringLiteral("读取配置文件失败");
    QTest::newRow("not json") << QByteArrayLiteral("font_size=40\n")
                              << QStringLiteral("读取配置文件失败");
    QTest::newRow("invalid utf-8")
        << QByteArrayLiteral("{\"GUI_CONFIG\": {\"font_family\": \"\xff\xfe\"}}")
        << QStringLiteral("读取配置文件失败");
    // 100000 nested opening brackets must end in the same read failure as the other parse errors.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << QStringLiteral("读取配置文件失败");
    QTest::newRow("top-level list")
        << QByteArrayLiteral("[1, 2, 3]") << QStringLiteral("配置文件格式错误");
    // A 17 MiB string value puts the file above the size limit, which has its own log line.
    QTest::newRow("huge") << (QByteArrayLiteral("{\"pad\": \"") +
                              QByteArray(17 * 1024 * 1024, 'a') + QByteArrayLiteral("\"}"))
                          << QStringLiteral("文件过大");
}

void TestConfigStore::unreadable_file_gives_defaults_and_stays_untouched() {
    QFETCH(QByteArray, content);
    QFETCH(QString, log_line);
    TestHome home;
    test::write_file(home.settings_file(), content);
    LogCapture log;
    Config config(home.settings_file());
    QVERIFY2(log.contains(log_line), qPrintable(log.text().left(2000)));
    // Defaults are in effect: font size 40, talvo as the active provider and the talvo master
    // switch on.
    QCOMPARE(config.gui_config.font_size, 40);
    QCOMPARE(config.get_active_data_provider(), QStringLiteral("talvo"));
    QVERIFY(config.enabled_sources.value(TALVO_MASTER_KEY, false));
    // Loading never rewrites an unreadable file, and a second load_config also fails and leaves it
    // untouched.
    QVERIFY(test::read_file(home.settings_file()) == content);
    QVERIFY(!config.load_config());
    QVERIFY(test::read_file(home.settings_file()) == content);
    QVERIFY(!log.contains(QStringLiteral("已根据本机配置自动匹配性能模式")));  // no first start

    // The first save keeps the unreadable file beside the new one; later saves add nothing.
    QVERIFY(config.save_config());
    const QDir dir(home.config_dir());
    // Exactly one copy, named settings.json.broken-YYYYMMDD-HHMMSS, holding the unreadable bytes
    // unchanged, with its path in an ERROR line.
    const QStringList copies =
        dir.entryList({QStringLiteral("settings.json.broken-*")}, QDir::Files);
    QCOMPARE(copies.size(), 1);
    static const QRegularExpression name(
        QStringLiteral("^settings\\.json\\.broken-\\d{8}-\\d{6}$"));
    QVERIFY2(name.match(copies.first()).hasMatch(), qPrintable(copies.first()));
    QVERIFY(test::read_file(dir.filePath(copies.first())) == content);
    QVERIFY(log.contains(QStringLiteral("[ERROR] 配置文件无法读取，保存前已将原文件保留为 ") +
                         dir.filePath(copies.first())));
    QCOMPARE(load_file(home.settings_file())
                 .find(QStringLiteral("GUI_CONFIG"))
                 ->find(QStringLiteral("font_size"))
                 ->as_int(),
             40);
    QVERIFY(config.save_config());
    QCOMPARE(dir.entryList({QStringLiteral("settings.json.broken-*")}, QDir::Files), copies);
}

void TestConfigStore::only_a_few_unreadable_files_are_kept() {
    TestHome home;
    const QDir dir(home.config_dir());
    // kMaxBrokenCopies + 2 old copies dated 2020-01-01 onward exist before the save adds one more.
    for (int day = 1; day <= Config::kMaxBrokenCopies + 2; ++day) {
        test::write_file(dir.filePath(QStringLiteral("settings.json.broken-202001%1-080000")
                                          .arg(day, 2, 10, QLatin1Char('0'))),
                         "old");
    }
    // A truncated object, so loading fails and the save makes a broken copy.
    test::write_file(home.settings_file(), "{\"GUI_CONFIG\": ");
    Config config(home.settings_file());
    QVERIFY(config.save_config());
    const QStringList copies =
        dir.entryList({QStringLiteral("settings.json.broken-*")}, QDir::Files, QDir::Name);
    QCOMPARE(copies.size(), Config::kMaxBrokenCopies);
    // The oldest went; the copy just made is the newest.
    QCOMPARE(copies.first(), QStringLiteral("settings.json.broken-20200104-080000"));
    QVERIFY(test::read_file(dir.filePath(copies.last())) == "{\"GUI_CONFIG\": ");
}

void TestConfigStore::wrong_types_keep_defaults_and_file_values() {
    TestHome home;
    // Every value has the wrong JSON type, except window_width, a real that becomes 1200, and
    // kovra_api_key, a number accepted as its text "12345". The others keep their defaults, such
    // as borderless true and reconnect_interval 1.
    const QByteArray content = file_with(
        "\"GUI_CONFIG\": {\"font_size\": \"abc\", \"text_speed\": [1], \"borderless\": \"yes\", "
        "\"window_width\": 1200.7, \"bg_color\": null, \"opacity\": {\"a\": 1}}, "
        "\"WS_CONFIG\": {\"reconnect_interval\": true, \"kovra_api_key\": 12345}, "
        "\"ENABLED_SOURCES\": [1, 2], \"HTTP_POLL_INTERVALS\": \"often\"");
    test::write_file(home.settings_file(), content);
    LogCapture log;
    Config config(home.settings_file());
    QCOMPARE(config.gui_config.font_size, 40);
    QCOMPARE(config.gui_config.text_speed, 4.0);
    QCOMPARE(config.gui_config.borderless, true);
    QCOMPARE(config.gui_config.window_width, 1200);
    QCOMPARE(config.gui_config.bg_color, QStringLiteral("black"));
    QCOMPARE(config.gui_config.opacity, 1.0);
    QCOMPARE(config.ws_config.reconnect_interval, 1);
    QCOMPARE(config.ws_config.kovra_api_key, QStringLiteral("12345"));
    // The log names the section, the key and the type found, here "str" for the text "abc".
    QVERIFY(
        log.contains(QStringLiteral("配置项类型无效，已保留原值: GUI_CONFIG.font_size（str）")));
    QVERIFY(log.contains(QStringLiteral("ENABLED_SOURCES 不是对象")));
    QVERIFY(config.enabled_sources.value(TALVO_MASTER_KEY, false));  // default table
    // The values the file holds stay as they were until the next save.
    const OrderedJson file = load_file(home.settings_file());
    const OrderedJson* gui = file.find(QStringLiteral("GUI_CONFIG"));
    QCOMPARE(gui->find(QStringLiteral("font_size"))->as_string(), QStringLiteral("abc"));
    QVERIFY(gui->find(QStringLiteral("bg_color"))->is_null());
    QVERIFY(gui->contains(QStringLiteral("auto_save_settings")));  // missing keys were added
}

void TestConfigStore::failing_rule_stops_the_section_check_data() {
    QTest::addColumn<QByteArray>("sections");
    QTest::addColumn<QString>("message");
    // Each GUI row adds performance_mode "high" so the first-start preset stays out; every row
    // breaks exactly one rule.
    const auto gui = [](const char* kv) -> QByteArray {
        return QByteArrayLiteral("\"GUI_CONFIG\": {") + kv +
               QByteArrayLiteral(", \"performance_mode\": \"high\"}");
    };
    // Values sit just outside each range: 5 below 10, 25 above 20.0, 0.05 below 0.1, 799 below
    // 800, 5001 above 5000 and 0 below 1.
    QTest::newRow("font size") << gui("\"font_size\": 5")
                               << QStringLiteral("GUI配置验证失败: 字体大小必须在10-100之间");
    QTest::newRow("speed") << gui("\"text_speed\": 25")
                           << QStringLiteral("GUI配置验证失败: 滚动速度必须在0.1-20.0之间");
    QTest::newRow("opacity") << gui("\"opacity\": 0.05")
                             << QStringLiteral("GUI配置验证失败: 不透明度必须在0.1-1.0之间");
    QTest::newRow("width") << gui("\"window_width\": 799")
                           << QStringLiteral("GUI配置验证失败: 窗口宽度必须在800-20000之间");
    QTest::newRow("height") << gui("\"window_height\": 5001")
                            << QStringLiteral("GUI配置验证失败: 窗口高度必须在100-5000之间");
    QTest::newRow("fps") << gui("\"target_fps\": 0")
                         << QStringLiteral("GUI配置验证失败: 目标帧率必须在1-240之间");
    const auto msg = [](const char* kv) -> QByteArray {
        return QByteArrayLiteral("\"MESSAGE_CONFIG\": {") + kv + "}";
    };
    QTest::newRow("length") << msg("\"max_message_length\": -1")
                            << QStringLiteral("消息配置验证失败: 消息最大长度不能为负数");
    QTest::newRow("duration") << msg("\"display_duration\": -1")
                              << QStringLiteral("消息配置验证失败: 显示持续时间不能为负数");
    QTest::newRow("inactivity") << msg("\"max_warning_inactivity_time\": 0")
                                << QStringLiteral("消息配置验证失败: 预警无活动时长必须大于0");
    QTest::newRow("validity") << msg("\"warning_shock_validity_seconds\": 0")
                              << QStringLiteral("消息配置验证失败: 预警发震时间有效期必须大于0");
    QTest::newRow("min display") << msg("\"warning_min_display_seconds\": 0")
                                 << QStringLiteral("消息配置验证失败: 预警最少展示时长必须大于0");
    QTest::newRow("report idle") << msg("\"max_report_inactivity_time\": 0")
                                 << QStringLiteral("消息配置验证失败: 速报无活动时长必须大于0");
    QTest::newRow("other idle") << msg("\"max_other_inactivity_time\": -3")
                                << QStringLiteral("消息配置验证失败: 其他消息无活动时长必须大于0");
    QTest::newRow("return")
        << msg("\"custom_text_return_seconds\": 3601")
        << QStringLiteral("消息配置验证失败: custom_text_return_seconds 必须在 1–3600 之间");
    const auto ws = [](const char* kv) -> QByteArray {
        return QByteArrayLiteral("\"WS_CONFIG\": {") + kv + "}";
    };
    QTest::newRow("reconnect") << ws("\"reconnect_interval\": 0")
                               << QStringLiteral("WebSocket配置验证失败: 重连间隔必须大于0");
    QTest::newRow("attempts") << ws("\"max_reconnect_attempts\": -2")
                              << QStringLiteral("WebSocket配置验证失败: 最大重连次数必须≥-1");
    QTest::newRow("ping") << ws("\"ping_interval\": 0")
                          << QStringLiteral("WebSocket配置验证失败: 心跳间隔必须大于0");
    QTest::newRow("pong") << ws("\"ping_timeout\": 0")
                          << QStringLiteral("WebSocket配置验证失败: 心跳超时必须大于0");
    QTest::newRow("close") << ws("\"close_timeout\": 0")
                           << QStringLiteral("WebSocket配置验证失败: 关闭超时必须大于0");
    QTest::newRow("connect") << ws("\"connection_timeout\": 0")
                             << QStringLiteral("WebSocket配置验证失败: 连接超时必须大于0");
    QTest::newRow("stagger") << ws("\"startup_stagger_seconds\": -0.5")
                             << QStringLiteral("WebSocket配置验证失败: 启动建连间隔不能为负");
    // 0 and 1001 sit just outside the allowed 1 to 1000 MB.
    QTest::newRow("log size 0") << QByteArrayLiteral("\"LOG_CONFIG\": {\"max_log_size\": 0}")
                                << QStringLiteral("日志配置验证失败: 日志大小必须大于0");
    QTest::newRow("log size big") << QByteArrayLiteral("\"LOG_CONFIG\": {\"max_log_size\": 1001}")
                                  << QStringLiteral("日志配置验证失败: 日志大小不能超过1000MB");
}

void TestConfigStore::failing_rule_stops_the_section_check() {
    QFETCH(QByteArray, sections);
    QFETCH(QString, message);
    TestHome home;
    test::write_file(home.settings_file(), file_with(sections));
    LogCapture log;
    Config config(home.settings_file());
    // The message of the broken rule must appear as an ERROR line.
    QVERIFY2(log.contains(QStringLiteral("[ERROR] ") + message), qPrintable(message));
    // load_config reports failure while a section fails validation, as it does for an unreadable
    // file.
    QVERIFY(!config.load_config());
}

void TestConfigStore::normalisations_data() {
    QTest::addColumn<QByteArray>("sections");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    const auto gui = [](const char* kv) -> QByteArray {
        return QByteArrayLiteral("\"GUI_CONFIG\": {\"performance_mode\": \"high\", ") + kv + "}";
    };
    // Out-of-range numbers are clamped to the nearest limit: blur radius 99 becomes 40 and overlay
    // opacity 2 becomes 0.9.
    QTest::newRow("blur clamp") << gui("\"background_blur_radius\": 99") << "background_blur_radius"
                                << "40";
    QTest::newRow("overlay clamp")
        << gui("\"background_overlay_opacity\": 2") << "background_overlay_opacity"
        << "0.9";
    // Unknown choice values fall back to a fixed default: angle "30" gives horizontal, position
    // "middle" gives diagonal, and package kind "msi" gives installer.
    QTest::newRow("angle") << gui("\"watermark_angle\": \"30\"") << "watermark_angle"
                           << "horizontal";
    QTest::newRow("position") << gui("\"watermark_position\": \"middle\"") << "watermark_position"
                              << "diagonal";
    // A timeout of 4 seconds is raised to 15.
    QTest::newRow("timeout") << gui("\"auto_update_timeout_seconds\": 4")
                             << "auto_update_timeout_seconds"
                             << "15";
    QTest::newRow("package") << gui("\"auto_update_package_kind\": \"msi\"")
                             << "auto_update_package_kind"
                             << "installer";
    // The mode name is matched regardless of case, and "standard" maps to medium.
    QTest::newRow("standard mode")
        << QByteArrayLiteral("\"GUI_CONFIG\": {\"performance_mode\": \"Standard\"}")
        << "performance_mode"
        << "medium";
    // A cache size of 0 is replaced by 16, while 2 is raised to 4.
    QTest::newRow("image cache 0") << gui("\"image_cache_max\": 0") << "image_cache_max"
                                   << "16";
    QTest::newRow("image cache 2") << gui("\"image_cache_max\": 2") << "image_cache_max"
                                   << "4";
    QTest::newRow("texture cache")
        << gui("\"text_texture_cache_max\": 99") << "text_texture_cache_max"
        << "24";
    // An MSAA sample count of 3 becomes 0.
    QTest::newRow("msaa") << gui("\"opengl_msaa_samples\": 3") << "opengl_msaa_samples"
                          << "0";
    // The backend name is trimmed and lower-cased; an unknown name becomes cpu, and
    // use_gpu_rendering true without a backend gives opengl.
    QTest::newRow("backend") << gui("\"render_backend\": \" OpenGL \"") << "render_backend"
                             << "opengl";
    QTest::newRow("backend unknown") << gui("\"render_backend\": \"vulkan\"") << "render_backend"
                                     << "cpu";
    QTest::newRow("backend from gpu flag") << gui("\"use_gpu_rendering\": true") << "render_backend"
                                           << "opengl";
    const auto msg = [](const char* kv) -> QByteArray {
        return QByteArrayLiteral("\"MESSAGE_CONFIG\": {") + kv + "}";
    };
    // A zero per-source window takes the general warning_shock_validity_seconds, 200. The
    // early_est window of -1 takes the NIED value, 400, not the general one.
    QTest::newRow("nied window") << msg("\"warning_shock_validity_seconds\": 200, "
                                        "\"warning_shock_validity_seconds_nied\": 0")
                                 << "warning_shock_validity_seconds_nied"
                                 << "200";
    QTest::newRow("early-est window")
        << msg("\"warning_shock_validity_seconds\": 200, \"warning_shock_validity_seconds_nied\": "
               "400, \"warning_shock_validity_seconds_early_est\": -1")
        << "warning_shock_validity_seconds_early_est"
        << "400";
    // Minimum display time is capped at 900 seconds.
    QTest::newRow("min display cap")
        << msg("\"warning_min_display_seconds\": 5000") << "warning_min_display_seconds"
        << "900";
    // Level filters are trimmed and lower-cased, and an unknown level becomes none.
    QTest::newRow("level filter") << msg("\"weather_level_filter\": \" RED \"")
                                  << "weather_level_filter"
                                  << "red";
    QTest::newRow("level filter unknown")
        << msg("\"weather_level_filter\": \"purple\"") << "weather_level_filter"
        << "none";
    const auto alert = [](const char* kv) -> QByteArray {
        return QByteArrayLiteral(
                   "\"ALERT_CONFIG\": {\"felt_sound_enabled\": false, \"alert_feedback_mode\": "
                   "\"sound\", ") +
               kv + "}";
    };
    // Repeat counts are capped at 10, and non-numeric text gives the default 2.
    QTest::newRow("repeat") << alert("\"felt_sound_repeat\": 50") << "felt_sound_repeat"
                            << "10";
    QTest::newRow("repeat text") << alert("\"jma_eew_alert_sound_repeat\": \"x\"")
                                 << "jma_eew_alert_sound_repeat"
                                 << "2";
    // A negative magnitude is raised to 0, and a flash interval of 5 ms is raised to 50.
    QTest::newRow("magnitude") << alert("\"min_magnitude\": -2") << "min_magnitude"
                               << "0";
    QTest::newRow("flash") << alert("\"flash_interval_ms\": 5") << "flash_interval_ms"
                           << "50";
    // Unknown scope "fullscreen" becomes scrolling_only, and feedback mode " TTS " is trimmed and
    // lower-cased to tts.
    QTest::newRow("scope") << alert("\"flash_scope\": \"fullscreen\"") << "flash_scope"
                           << "scrolling_only";
    QTest::newRow("feedback") << alert("\"alert_feedback_mode\": \" TTS \"")
                              << "alert_feedback_mode"
                              << "tts";
    // A speech rate of 1000 is capped at 300, and the policy "first_only" maps to first_received.
    QTest::newRow("rate") << alert("\"tts_rate\": 1000") << "tts_rate"
                          << "300";
    QTest::newRow("policy") << alert("\"warning_feedback_policy\": \"first_only\"")
                            << "warning_feedback_policy"
                            << "first_received";
    // With translation enabled in this file, use_place_name_fix is saved as false.
    QTest::newRow("translation")
        << QByteArrayLiteral(
               "\"TRANSLATION_CONFIG\": {\"enabled\": true, \"use_place_name_fix\": true}")
        << "use_place_name_fix"
        << "false";
}

void TestConfigStore::normalisations() {
    QFETCH(QByteArray, sections);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    TestHome home;
    // A saved performance mode keeps the first-start preset out of the picture.
    if (!sections.contains("GUI_CONFIG")) {
        sections += ", \"GUI_CONFIG\": {\"performance_mode\": \"custom\"}";
    }
    test::write_file(home.settings_file(), file_with(sections));
    Config config(home.settings_file());
    // Read the normalised value back through a save: that is what reaches the file.
    QVERIFY(config.save_config());
    const OrderedJson file = load_file(home.settings_file());
    QString actual;
    // All four sections exist in a saved file, so the outer find never returns null here. The
    // value is turned into text so that booleans, strings and numbers compare against one column.
    for (const char* s : {"GUI_CONFIG", "MESSAGE_CONFIG", "ALERT_CONFIG", "TRANSLATION_CONFIG"}) {
        if (const OrderedJson* v = file.find(QLatin1String(s))->find(key)) {
            actual = v->is_bool()
                         ? (v->as_bool() ? QStringLiteral("true") : QStringLiteral("false"))
                     : v->is_string() ? v->as_string()
                                      : QString::number(v->as_double());
        }
    }
    QCOMPARE(actual, expected);
}

void TestConfigStore::window_position_out_of_range_resets_both() {
    TestHome home;
    test::write_file(home.settings_file(),
                     file_with("\"GUI_CONFIG\": {\"window_x\": 50000, \"window_y\": 20, "
                               "\"performance_mode\": \"low\"}"));
    LogCapture log;
    Config config(home.settings_file());
    // Only window_x is out of range, yet both coordinates are reset to -1.
    QCOMPARE(config.gui_config.window_x, -1);
    QCOMPARE(config.gui_config.window_y, -1);
    QVERIFY(log.contains(QStringLiteral("window_x=50000 超出范围，重置为 -1")));
}

void TestConfigStore::poll_intervals_data() {
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("expected");
    // A non-number is dropped, so the key is absent and value() returns the fallback -1. 0 is
    // raised to 1, the text "7" is read as 7, and 9.8 is cut down to 9.
    QTest::newRow("not a number") << QByteArrayLiteral("{\"x\": \"abc\"}") << "x" << -1;
    QTest::newRow("zero") << QByteArrayLiteral("{\"x\": 0}") << "x" << 1;
    QTest::newRow("text number") << QByteArrayLiteral("{\"x\": \"7\"}") << "x" << 7;
    QTest::newRow("real") << QByteArrayLiteral("{\"x\": 9.8}") << "x" << 9;
    // The custom HTTP entry keeps its stored 12 like any other key.
    QTest::newRow("custom kept") << QByteArrayLiteral("{\"__custom_http__\": 12}")
                                 << "__custom_http__" << 12;
}

void TestConfigStore::poll_intervals() {
    QFETCH(QByteArray, table);
    QFETCH(QString, key);
    QFETCH(int, expected);
    TestHome home;
    test::write_file(
        home.settings_file(),
        file_with("\"GUI_CONFIG\": {\"performance_mode\": \"high\"}, \"HTTP_POLL_INTERVALS\": " +
                  table));
    Config config(home.settings_file());
    QCOMPARE(config.http_poll_intervals.value(key, -1), expected);
    // Without its own entry, the custom HTTP interval defaults to 1.
    QCOMPARE(config.http_poll_intervals.value(CUSTOM_HTTP_POLL_KEY, -1),
             key == CUSTOM_HTTP_POLL_KEY ? expected : 1);
    // Every default URL is present whatever the file's table held, so defaults are merged in
    // beneath the file's values.
    for (const auto& [url, seconds] : catalog().DEFAULT_HTTP_POLL_INTERVALS) {
        QVERIFY(config.http_poll_intervals.contains(url));
    }
}

void TestConfigStore::empty_source_table_gives_default_table_and_talvo() {
    TestHome home;
    test::write_file(home.settings_file(),
                     file_with("\"DATA_PROVIDER\": \"kovra\", \"ENABLED_SOURCES\": {}, "
                               "\"GUI_CONFIG\": {\"performance_mode\": \"medium\"}"));
    LogCapture log;
    Config config(home.settings_file());
    QCOMPARE(config.data_provider, QStringLiteral("talvo"));
    QVERIFY(
        log.contains(QStringLiteral("配置文件中没有数据源配置，使用默认配置（Talvo Project）")));
    QVERIFY(config.enabled_sources.value(TALVO_MASTER_KEY, false));
    QVERIFY(config.enabled_sources.value(AUX_SOURCES_MASTER_KEY, false));
    QVERIFY(config.enabled_sources.value(catalog().TALVO_TYPHOON_HTTP, false));
    QVERIFY(!config.enabled_sources.value(catalog().KOVRA_ALL_URL, true));
    QCOMPARE(config.ws_urls, QStringList{catalog().TALVO_PROJECT_ALL_URL});
}

void TestConfigStore::provider_is_inferred_from_the_switches_data() {
    QTest::addColumn<QByteArray>("sources");
    QTest::addColumn<QString>("provider");
    const QByteArray kovra = catalog().KOVRA_ALL_URL.toUtf8();
    // The provider follows the switches when exactly one provider is on; with none or two on,
    // talvo is chosen.
    QTest::newRow("kovra only") << ("{\"" + kovra + "\": true, \"talvo://master\": false}")
                                << "kovra";
    QTest::newRow("whews only") << QByteArrayLiteral(
                                       "{\"whews://all\": true, \"talvo://master\": false}")
                                << "whews";
    QTest::newRow("none") << ("{\"" + kovra + "\": false, \"talvo://master\": false}") << "talvo";
    QTest::newRow("two") << ("{\"" + kovra + "\": true, \"whews://all\": true}") << "talvo";
}

void TestConfigStore::provider_is_inferred_from_the_switches() {
    QFETCH(QByteArray, sources);
    QFETCH(QString, provider);
    TestHome home;
    test::write_file(
        home.settings_file(),
        file_with("\"GUI_CONFIG\": {\"performance_mode\": \"medium\"}, \"ENABLED_SOURCES\": " +
                  sources));
    Config config(home.settings_file());
    QCOMPARE(config.data_provider, provider);
}

void TestConfigStore::other_version_is_backed_up_and_merged() {
    TestHome home;
    // An app_version of 2.7.0 and no config_version make this another version's file. The unknown
    // section and the unknown GUI key must survive the merge.
    const QByteArray content =
        "{\"app_version\": \"2.7.0\", \"MY_OWN_SECTION\": {\"a\": 1}, "
        "\"GUI_CONFIG\": {\"font_size\": 55, \"my_gui_key\": \"keep me\", \"performance_mode\": "
        "\"medium\"}, "
        "\"MESSAGE_CONFIG\": {\"custom_text\": \"自定义文字\"}}";
    test::write_file(home.settings_file(), content);
    {
        // The modification time is set to a known past value, so the check below can tell that
        // .bak kept the original timestamp.
        QFile f(home.settings_file());
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)),
                              QFileDevice::FileModificationTime));
    }
    LogCapture log;
    Config config(home.settings_file());
    QVERIFY(log.contains(QStringLiteral(
        "配置版本(2.7.0)与当前程序版本(2.8.6)不一致，将合并加载并补全缺失项，保留用户设置")));
    const QString bak = home.settings_file() + QStringLiteral(".bak");
    QCOMPARE(test::read_file(bak), content);
    QCOMPARE(QFileInfo(bak).lastModified(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
    const OrderedJson file = load_file(home.settings_file());
    // The rewritten file carries the current APP_VERSION as its config_version.
    QCOMPARE(file.find(QStringLiteral("config_version"))->as_string(), APP_VERSION);
    QCOMPARE(file.find(QStringLiteral("MY_OWN_SECTION"))->find(QStringLiteral("a"))->as_int(), 1);
    const OrderedJson* gui = file.find(QStringLiteral("GUI_CONFIG"));
    QCOMPARE(gui->find(QStringLiteral("font_size"))->as_int(), 55);
    QCOMPARE(gui->find(QStringLiteral("my_gui_key"))->as_string(), QStringLiteral("keep me"));
    QCOMPARE(file.find(QStringLiteral("MESSAGE_CONFIG"))
                 ->find(QStringLiteral("custom_text"))
                 ->as_string(),
             QStringLiteral("自定义文字"));
    QCOMPARE(config.message_config.custom_text, QStringLiteral("自定义文字"));
    QVERIFY(log.contains(QStringLiteral("已补全缺失配置项并写回，保留用户自定义设置")));
}

void TestConfigStore::current_file_triggers_no_write_back() {
    TestHome home;
    { Config first(home.settings_file()); }
    const QByteArray before = test::read_file(home.settings_file());
    const QDateTime stamp = QFileInfo(home.settings_file()).lastModified();
    LogCapture log;
    Config second(home.settings_file());
    // No write-back log line, identical bytes and an unchanged modification time together show
    // that a current file is not rewritten.
    QVERIFY2(!log.contains(QStringLiteral("写回")), qPrintable(log.text()));
    QCOMPARE(test::read_file(home.settings_file()), before);
    QCOMPARE(QFileInfo(home.settings_file()).lastModified(), stamp);
}

void TestConfigStore::write_back_never_changes_stored_values() {
    TestHome home;
    test::write_file(home.settings_file(),
                     file_with("\"GUI_CONFIG\": {\"window_x\": 50000, \"window_y\": 20, "
                               "\"performance_mode\": \"low\"}"));
    // Loading resets window_x to -1 in memory, but the write-back that adds missing sections keeps
    // the stored 50000; only an explicit save replaces it.
    Config config(home.settings_file());
    OrderedJson file = load_file(home.settings_file());
    QCOMPARE(file.find(QStringLiteral("GUI_CONFIG"))->find(QStringLiteral("window_x"))->as_int(),
             50000);
    QVERIFY(file.find(QStringLiteral("LOG_CONFIG")) != nullptr);  // the write-back did run
    QVERIFY(config.save_config());
    file = load_file(home.settings_file());
    QCOMPARE(file.find(QStringLiteral("GUI_CONFIG"))->find(QStringLiteral("window_x"))->as_int(),
             -1);
}

void TestConfigStore::save_keeps_file_only_keys_and_replaces_sources() {
    TestHome home;
    Config config(home.settings_file());
    OrderedJson file = load_file(home.settings_file());
    // Edits the file behind the loaded Config: a GUI key unknown to Config, a source URL Config
    // never saw, and an extra top-level section.
    file.find(QStringLiteral("GUI_CONFIG"))->set(QStringLiteral("only_in_file"), OrderedJson(7));
    file.find(QStringLiteral("ENABLED_SOURCES"))
        ->set(QStringLiteral("wss://stale.example/x"), OrderedJson(true));
    file.set(QStringLiteral("EXTRA"), OrderedJson(QStringLiteral("kept")));
    test::write_file(home.settings_file(), file.dump());
    config.gui_config.font_size = 66;
    QVERIFY(config.save_config());
    file = load_file(home.settings_file());
    QCOMPARE(
        file.find(QStringLiteral("GUI_CONFIG"))->find(QStringLiteral("only_in_file"))->as_int(), 7);
    QCOMPARE(file.find(QStringLiteral("GUI_CONFIG"))->find(QStringLiteral("font_size"))->as_int(),
             66);
    QCOMPARE(file.find(QStringLiteral("EXTRA"))->as_string(), QStringLiteral("kept"));
    // ENABLED_SOURCES is written from Config's table as a whole, so the added URL is dropped while
    // the other file-only keys are kept.
    QVERIFY(!file.find(QStringLiteral("ENABLED_SOURCES"))
                 ->contains(QStringLiteral("wss://stale.example/x")));
    // The settings.tmp file used during the write is gone after a successful save.
    QVERIFY(!QFileInfo::exists(
        QFileInfo(home.settings_file()).dir().filePath(QStringLiteral("settings.tmp"))));
}

void TestConfigStore::save_waits_at_most_five_seconds_for_the_lock() {
    TestHome home;
    Config config(home.settings_file());
    const QByteArray before = test::read_file(home.settings_file());
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // Another thread holds save_lock until it is released; save_config must give up after its wait
    // and leave the file unchanged.
    std::thread other([&] {
        std::lock_guard lock(config.save_lock());
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Spin until the lock is held, otherwise the save could take it first and succeed.
    while (!held) {
        std::this_thread::yield();
    }
    config.gui_config.font_size = 77;
    LogCapture log;
    QElapsedTimer t;
    t.start();
    QVERIFY(!config.save_config());
    const qint64 waited = t.elapsed();
    // Released only after the elapsed time is taken, so the measurement covers the save's own
    // timeout.
    release = true;
    other.join();
    // 4900 ms rather than 5000 leaves room for timer granularity.
    QVERIFY2(waited >= 4900, qPrintable(QString::number(waited)));
    QVERIFY(log.contains(QStringLiteral("配置保存失败: 无法获取文件锁，可能正在被其他线程使用")));
    QCOMPARE(test::read_file(home.settings_file()), before);
}

void TestConfigStore::failed_write_leaves_the_old_file() {
    TestHome home;
    Config config(home.settings_file());
    const QByteArray before = test::read_file(home.settings_file());
    // settings.tmp cannot be written when a directory stands in its place.
    QDir().mkpath(home.config_dir() + QStringLiteral("/settings.tmp"));
    config.gui_config.font_size = 88;
    LogCapture log;
    QVERIFY(!config.save_config());
    // Both the write-back error and the overall save failure are logged, and the old file stays
    // byte for byte the same.
    QVERIFY(log.contains(QStringLiteral("写回配置文件失败")));
    QVERIFY(log.contains(QStringLiteral("配置保存失败")));
    QCOMPARE(test::read_file(home.settings_file()), before);
}

void TestConfigStore::killed_saves_never_leave_a_broken_file() {
    TestHome home;
    { Config first(home.settings_file()); }
    auto* rng = QRandomGenerator::global();
    // 12 rounds, each killing a child that saves in a loop after 150 to 349 ms, which lands inside
    // some save at a random point.
    for (int round = 0; round < 12; ++round) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMARIS_SAVE_LOOP_FILE"), home.settings_file());
        child.setProcessEnvironment(env);
        // The child is this same test binary; the environment variable switches its main to
        // save_loop.
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QThread::msleep(150 + rng->bounded(200));
        child.kill();
        child.waitForFinished();
        QString error;
        const std::optional<OrderedJson> parsed =
            OrderedJson::parse(test::read_file(home.settings_file()), &error);
        // After every kill the file must still parse as a complete object; a kill that left a
        // partly written settings file in place would fail here.
        QVERIFY2(parsed && parsed->is_object(), qPrintable(error));
        QVERIFY(parsed->contains(QStringLiteral("HTTP_POLL_INTERVALS")));
    }
}

void TestConfigStore::callbacks_run_in_order_and_survive_failures() {
    TestHome home;
    Config config(home.settings_file());
    QStringList calls;
    const int a = config.add_config_callback([&] { calls << QStringLiteral("a"); });
    // The throwing callback is logged and skipped, and the callbacks registered after it still run
    // in order.
    config.add_config_callback([&] { throw std::runtime_error("broken"); });
    config.add_config_callback([&] { calls << QStringLiteral("c"); });
    const int a2 = config.add_config_callback([&] { calls << QStringLiteral("a2"); });
    LogCapture log;
    config._notify_config_changed();
    QCOMPARE(calls, (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("a2")}));
    QVERIFY(log.contains(QStringLiteral("配置变更回调执行失败: broken")));
    calls.clear();
    // Callbacks are removed by the id add_config_callback returned. Once a and a2 are gone, only c
    // and the throwing one remain, so only "c" is recorded.
    config.remove_config_callback(a);
    config.remove_config_callback(a);  // unknown now: nothing happens
    config.remove_config_callback(a2);
    config._notify_config_changed();
    QCOMPARE(calls, QStringList{QStringLiteral("c")});
}

void TestConfigStore::snapshots_are_immutable() {
    TestHome home;
    Config config(home.settings_file());
    const std::shared_ptr<const ConfigData> before = config.snapshot();
    QCOMPARE(before->gui_config.font_size, 40);
    // A reader keeps using what it took while the user-interface thread changes and republishes.
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> changed_under_reader{0};
    // The reader reads each value twice from one snapshot, with a yield in between; any difference
    // would mean a published snapshot was changed in place.
    std::thread reader([&] {
        while (!stop) {
            const auto snap = config.snapshot();
            const int size = snap->gui_config.font_size;
            const bool talvo = is_ws_url_enabled(*snap, catalog().TALVO_PROJECT_ALL_URL);
            std::this_thread::yield();
            if (snap->gui_config.font_size != size ||
                is_ws_url_enabled(*snap, catalog().TALVO_PROJECT_ALL_URL) != talvo) {
                ++changed_under_reader;
            }
            ++reads;
        }
    });
    // 200 changes: font size cycles through 40 to 89, each round enables a new URL, and
    // _notify_config_changed publishes the result.
    for (int i = 0; i < 200; ++i) {
        config.gui_config.font_size = 40 + i % 50;
        config.enabled_sources.set(QStringLiteral("wss://x%1.example/").arg(i), true);
        config._notify_config_changed();
    }
    // Waits until the reader has taken at least one snapshot; QTRY keeps processing events for up
    // to 5 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(reads > 0, 5000);
    stop = true;
    reader.join();
    QCOMPARE(changed_under_reader.load(), 0L);
    // The snapshot taken before the changes still shows 40.
    QCOMPARE(before->gui_config.font_size, 40);
    // The last round, i = 199, gives 40 + 199 % 50 = 40 + 49 = 89.
    QCOMPARE(config.snapshot()->gui_config.font_size, 40 + 199 % 50);
}

// The child side of killed_saves_never_leave_a_broken_file: save in a loop until killed.
static int save_loop(const QString& path) {
    // Never returns; the parent ends the process with kill.
    Config config(path);
    for (int i = 0;; ++i) {
        // Text length varies from 1000 to 5999 characters and the CJK character changes each
        // round, so consecutive saves differ in size and content.
        config.message_config.custom_text = QString(1000 + i % 5000, QChar(0x4E00 + i % 100));
        // The result is ignored: a failed save just moves on to the next one.
        config.save_config();
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Set only by killed_saves_never_leave_a_broken_file for the children it starts.
    const QString loop_file = qEnvironmentVariable("LUMARIS_SAVE_LOOP_FILE");
    if (!loop_file.isEmpty()) {
        return save_loop(loop_file);
    }
    TestConfigStore tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_config_store.moc"
