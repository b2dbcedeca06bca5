/*
 * Tests how Config rewrites settings files from older versions while it is being constructed. Each
 * case copies a fixture from the settings test data, or wraps inline sections, into a fresh
 * TestHome and builds a Config there. It then checks three things: the fields in memory, the log
 * lines the migration wrote, and the file that was rewritten on disk. The idempotency case saves a
 * migrated file, loads it a second time and expects no further migration, an identical dumped
 * model and identical file bytes. The last case calls _migrate_legacy_alert_fields directly on a
 * bare JSON object.
 */
#include "config/config.h"
#include "config/migrations.h"
#include "config_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;
using test::load_file;
using test::LogCapture;
using test::TestHome;

namespace {

// Copies a fixture into a fresh home and loads it.
std::unique_ptr<Config> load_fixture(TestHome& home, const QString& name) {
    // Works on a copy, so the rewrite and the .bak land in the temporary home and the fixture
    // stays unchanged; the .bak comparison in official_provider_file relies on that.
    test::write_file(home.settings_file(),
                     test::read_file(test::test_data_path(QStringLiteral("settings/") + name)));
    // Construction is what runs the migrations, so callers start their LogCapture before calling
    // this.
    return std::make_unique<Config>(home.settings_file());
}

}  // namespace

// Each private slot is one test; the _data slots supply rows for the slot of the same name.
class TestMigrations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void official_provider_file();
    void talvo_sub_source_switches_file();
    void talvo_sub_source_switches_choose_the_provider_data();
    void talvo_sub_source_switches_choose_the_provider();
    void single_sound_file();
    void older_file_without_performance_mode_keeps_its_choices();
    void conversions_are_idempotent_data();
    void conversions_are_idempotent();
    void legacy_alert_fields_without_message_section();
};

// The 2.3 fixture carries several kinds of legacy data at once: the provider value "official",
// renamed source keys, an entry to remove, unknown sockets and translation fields.
void TestMigrations::official_provider_file() {
    TestHome home;
    LogCapture log;
    auto config = load_fixture(home, QStringLiteral("v2_3_official.json"));
    const SourceCatalog& c = catalog();
    // In memory the stored value "official" becomes "kovra", while the rewritten file still holds
    // "official", as checked further down.
    QCOMPARE(config->data_provider, QStringLiteral("kovra"));
    QCOMPARE(config->gui_config.font_size, 36);
    QCOMPARE(config->gui_config.render_backend, QStringLiteral("opengl"));
    // No alert section: derived from the message section.
    QVERIFY(config->alert_config.enabled);
    // This 250 is derived from the old message section; without that section the default stays
    // 400, as legacy_alert_fields_without_message_section shows.
    QCOMPARE(config->alert_config.flash_interval_ms, 250);
    QVERIFY(log.contains(QStringLiteral("已从旧版字段迁移 AlertConfig（首次升级）")));
    // Kovra sub-source flags follow the group switches unless stored.
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("kovra_parse_cea")));
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("kovra_parse_kma_eew")));
    QVERIFY(config->message_config.parse_flag(QStringLiteral("kovra_parse_usgs")));
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("kovra_parse_cenc")));
    // Translation keys of older files.
    QVERIFY(config->translation_config.enabled);
    QVERIFY(!config->translation_config.use_place_name_fix);
    QCOMPARE(config->translation_config.baidu_secret, QStringLiteral("old-secret"));
    // Source keys.
    const SourceTable& es = config->enabled_sources;
    // The typhoon switch lives under TALVO_TYPHOON_HTTP, off and with interval 45, and the legacy
    // Kovra key no longer exists.
    QVERIFY(!es.value(c.TALVO_TYPHOON_HTTP, true));
    QCOMPARE(config->http_poll_intervals.value(c.TALVO_TYPHOON_HTTP), 45);
    QVERIFY(!es.contains(c.KOVRA_LEGACY_TYPHOON_HTTP));
    QVERIFY(!config->http_poll_intervals.contains(
        QStringLiteral("https://api.kovra.invalid/we/aqi.php")));
    // The legacy OpenQuake key is replaced by the current one, which is on, and the old key is
    // gone.
    QVERIFY(es.value(c.OPENQUAKE_WS_ALL_URL, false));
    QVERIFY(!es.contains(c.OPENQUAKE_WS_ALL_URL_LEGACY));
    QVERIFY(!es.contains(c.P2PQUAKE_LEGACY_HISTORY_URL));
    QVERIFY(!es.value(c.P2PQUAKE_HISTORY_AGGREGATE_URL, true));
    QVERIFY(
        es.value(c.EQSC_HTTP_MASTER, false));  // the EQSC WebSocket switch became the HTTP master
    QVERIFY(!es.contains(c.EQSC_WS_URL));
    // Socket keys the catalog does not know are dropped from the table; the log must name the
    // private one.
    QVERIFY(!es.contains(QStringLiteral("wss://ws.kovra.invalid/cenc")));
    QVERIFY(!es.contains(QStringLiteral("wss://private.example/feed")));
    // QCOMPARE on a QStringList checks order too, so the Kovra main channel must come before the
    // OpenQuake socket.
    QCOMPARE(config->ws_urls, (QStringList{c.KOVRA_ALL_URL, c.OPENQUAKE_WS_ALL_URL}));
    // Each migration step must leave its own log line, including the line that reports the version
    // mismatch between 2.3.1 and 2.8.6.
    for (const char* line :
         {"已迁移台风 HTTP：", "已迁移 PancakesAPI WebSocket：",
          "已移除遗留的 Kovra 空气质量（aqi.php）HTTP 数据源配置",
          "已将 EQSC WebSocket 开关迁移为 HTTP 总开关", "'wss://private.example/feed'",
          "配置版本(2.3.1)与当前程序版本(2.8.6)不一致"}) {
        QVERIFY2(log.contains(QString::fromUtf8(line)), line);
    }
    // The rewritten file: current version, the user's values, no forbidden keys stored.
    const OrderedJson file = load_file(home.settings_file());
    QCOMPARE(file.find(QStringLiteral("config_version"))->as_string(), QStringLiteral("2.8.6"));
    QCOMPARE(file.find(QStringLiteral("DATA_PROVIDER"))->as_string(),
             QStringLiteral("official"));  // stored value kept
    const OrderedJson* stored = file.find(QStringLiteral("ENABLED_SOURCES"));
    QVERIFY(!stored->contains(QStringLiteral("wss://private.example/feed")));
    QVERIFY(!stored->contains(c.EQSC_WS_URL));
    QVERIFY(stored->find(c.OPENQUAKE_WS_ALL_URL)->as_bool());
    QCOMPARE(file.find(QStringLiteral("MESSAGE_CONFIG"))
                 ->find(QStringLiteral("custom_text"))
                 ->as_string(),
             QStringLiteral("老版本的自定义文字"));
    QVERIFY(file.find(QStringLiteral("TRANSLATION_CONFIG"))
                ->find(QStringLiteral("enabled"))
                ->as_bool());
    // The .bak must match the fixture byte for byte, so the original is backed up before it is
    // rewritten.
    QVERIFY(test::read_file(home.settings_file() + QStringLiteral(".bak")) ==
            test::read_file(test::test_data_path(QStringLiteral("settings/v2_3_official.json"))));
}

// The 2.6 fixture holds per-source Talvo keys and legacy sections that must be folded into the
// master switch and then removed from the file.
void TestMigrations::talvo_sub_source_switches_file() {
    TestHome home;
    LogCapture log;
    auto config = load_fixture(home, QStringLiteral("v2_6_talvo_keys.json"));
    const MessageConfig& mc = config->message_config;
    QVERIFY(mc.parse_flag(QStringLiteral("talvo_parse_cenc")));
    // Retired direct HTTP sources are unknown keys by the time the table is read: dropped.
    QVERIFY(!mc.parse_flag(QStringLiteral("talvo_parse_usgs")));
    QCOMPARE(config->data_provider, QStringLiteral("talvo"));
    // A removed Talvo URL key that was on carries its state over to TALVO_MASTER_KEY.
    QVERIFY(
        config->enabled_sources.value(TALVO_MASTER_KEY, false));  // a removed Talvo URL key was on
    for (const auto& [key, on] : config->enabled_sources) {
        QVERIFY2(!key.startsWith(QStringLiteral("talvo://")) || key == TALVO_MASTER_KEY,
                 qPrintable(key));
        QVERIFY2(
            !key.contains(QStringLiteral("usgs.gov")) && !key.contains(QStringLiteral("jma.go.jp")),
            qPrintable(key));
    }
    QVERIFY(!config->http_poll_intervals.contains(QStringLiteral(
        "https://earthquake.usgs.gov/earthquakes/feed/v1.0/summary/all_hour.geojson")));
    QVERIFY(config->ws_urls.contains(catalog().TALVO_PROJECT_ALL_URL));
    QVERIFY(log.contains(
        QStringLiteral("已清理非公开 WebSocket 数据源: ['https://earthquake.usgs.gov")));
    QVERIFY(
        log.contains(QStringLiteral("已清理遗留国际 HTTP 数据源配置项")));  // the poll-table entry
    QVERIFY(log.contains(QStringLiteral("已清理 settings.json 中遗留的 Talvo Project 配置并写回")));
    const OrderedJson file = load_file(home.settings_file());
    QVERIFY(!file.contains(QStringLiteral("TALVO_PROJECT_CONFIG")));
    QVERIFY(!file.contains(QStringLiteral("ALI_ALL_CONFIG")));
    QVERIFY(!file.find(QStringLiteral("MESSAGE_CONFIG"))
                 ->contains(QStringLiteral("ali_all_parse_geonet")));
    QVERIFY(
        !file.find(QStringLiteral("ENABLED_SOURCES"))->contains(QStringLiteral("talvo://cenc")));
}

// A stale Talvo sub-switch that is off leaves the stored provider alone; one that is on, or the
// Talvo master, moves the provider to talvo. An empty main_channel means ws_urls.value(0) must
// return an empty string, so no main channel is set.
void TestMigrations::talvo_sub_source_switches_choose_the_provider_data() {
    QTest::addColumn<QByteArray>("sections");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("main_channel");
    const SourceCatalog& c = catalog();
    const QByteArray kovra = c.KOVRA_ALL_URL.toUtf8();
    QTest::newRow("kovra with a stale switch off")
        << ("\"DATA_PROVIDER\": \"kovra\", \"ENABLED_SOURCES\": {\"" + kovra +
            "\": true, \"talvo://cenc\": false, \"talvo://jma-eew\": false}")
        << "kovra" << c.KOVRA_ALL_URL;
    QTest::newRow("whews with a stale switch off")
        << QByteArrayLiteral(
               "\"DATA_PROVIDER\": \"whews\", \"ENABLED_SOURCES\": "
               "{\"whews://all\": true, \"talvo://cenc\": false}")
        << "whews" << catalog().WHEWS_WS_URLS.at(0);
    QTest::newRow("kovra with a switch on")
        << ("\"DATA_PROVIDER\": \"kovra\", \"ENABLED_SOURCES\": {\"" + kovra +
            "\": true, \"talvo://cenc\": true}")
        << "talvo" << QString();
    QTest::newRow("kovra with the Talvo master on")
        << ("\"DATA_PROVIDER\": \"kovra\", \"ENABLED_SOURCES\": {\"" + kovra +
            "\": true, \"talvo://master\": true, \"talvo://cenc\": false}")
        << "talvo" << c.TALVO_PROJECT_ALL_URL;
}

// load_with builds a settings file from the given sections in the home, so Config migrates it like
// any stored file.
void TestMigrations::talvo_sub_source_switches_choose_the_provider() {
    QFETCH(QByteArray, sections);
    QFETCH(QString, provider);
    QFETCH(QString, main_channel);
    TestHome home;
    auto config = test::load_with(home, sections);
    QCOMPARE(config->data_provider, provider);
    QCOMPARE(config->ws_urls.value(0), main_channel);
    QVERIFY(!config->enabled_sources.contains(QStringLiteral("talvo://cenc")));
}

// The 2.7 fixture has the older single-sound alert fields and an aggregate URL that carries a
// token.
void TestMigrations::single_sound_file() {
    TestHome home;
    auto config = load_fixture(home, QStringLiteral("v2_7_tiered_sound.json"));
    const AlertConfig& a = config->alert_config;
    QVERIFY(a.felt_sound_enabled);
    QVERIFY(a.critical_sound_enabled);
    // In memory the path is trimmed, while the file keeps the stored "  /sounds/old alert.wav  "
    // with its spaces, as checked below.
    QCOMPARE(a.felt_sound_path, QStringLiteral("/sounds/old alert.wav"));
    QCOMPARE(a.alert_feedback_mode, QStringLiteral("tts"));
    QCOMPARE(a.tts_rate, 120);
    // The aggregate URL with its token became the WeJet switch; the token stays in its field.
    QVERIFY(config->enabled_sources.value(WHEWS_MASTER_KEY, false));
    QVERIFY(
        !config->enabled_sources.value(catalog().WHEWS_WS_URLS.at(1), true));  // dedicated cenc off
    QCOMPARE(config->ws_config.whews_token, QStringLiteral("plain-token-from-old-build"));
    QVERIFY(config->ws_urls.isEmpty() == false);
    const OrderedJson file = load_file(home.settings_file());
    // An unknown top-level key survives the rewrite unchanged.
    QCOMPARE(file.find(QStringLiteral("MY_NOTES"))->as_string(), QStringLiteral("kept as it is"));
    const OrderedJson* alert = file.find(QStringLiteral("ALERT_CONFIG"));
    QCOMPARE(alert->find(QStringLiteral("alert_feedback_mode"))->as_string(),
             QStringLiteral("tts"));
    QCOMPARE(alert->find(QStringLiteral("sound_path"))->as_string(),
             QStringLiteral("  /sounds/old alert.wav  "));
    // No source key in the written file may contain the token, so the token is stored only in
    // ws_config.
    for (const auto& [key, value] : file.find(QStringLiteral("ENABLED_SOURCES"))->as_object()) {
        QVERIFY2(!key.contains(QStringLiteral("token")), qPrintable(key));
    }
}

// A 2.5 file without a performance mode must not get an automatic preset; every source and alert
// choice stays as stored, both in memory and on disk.
void TestMigrations::older_file_without_performance_mode_keeps_its_choices() {
    TestHome home;
    LogCapture log;
    auto config = load_fixture(home, QStringLiteral("v2_5_no_performance_mode.json"));
    QVERIFY(!log.contains(QStringLiteral("已根据本机配置自动匹配性能模式")));
    const SourceCatalog& c = catalog();
    const QList<std::pair<QString, bool>> sources = {
        {AUX_SOURCES_MASTER_KEY, true},  {WOLFX_MASTER_KEY, true},
        {c.WOLFX_ALL_EEW_URL, true},     {c.WOLFX_CWA_EEW_URL, false},
        {c.WOLFX_CENC_EQLIST_URL, true}, {c.WOLFX_JMA_EQLIST_URL, false},
        {c.P2PQUAKE_WSS_URL, true},      {c.NOWQUAKE_CENCINT_WSS_URL, false},
        {c.TALVO_TYPHOON_HTTP, true},
    };
    const OrderedJson file = load_file(home.settings_file());
    const OrderedJson* stored = file.find(QStringLiteral("ENABLED_SOURCES"));
    for (const auto& [key, on] : sources) {
        // The default is the opposite of the expected value, so a missing key fails instead of
        // passing by chance.
        QVERIFY2(config->enabled_sources.value(key, !on) == on, qPrintable(key));
        QVERIFY2(stored->find(key) != nullptr && stored->find(key)->as_bool() == on,
                 qPrintable(key));
    }
    QVERIFY(config->ws_urls.contains(c.WOLFX_ALL_EEW_URL));
    QVERIFY(config->ws_urls.contains(c.P2PQUAKE_WSS_URL));
    const AlertConfig& a = config->alert_config;
    QVERIFY(a.enabled);
    QVERIFY(a.felt_sound_enabled);
    QVERIFY(a.critical_sound_enabled);
    QCOMPARE(a.alert_feedback_mode, QStringLiteral("tts"));
    QVERIFY(a.felt_tts_enabled);
    QVERIFY(a.critical_tts_enabled);
    QCOMPARE(config->message_config.message_queue_maxsize, 100);
    QVERIFY(config->gui_config.toast_notifications_enabled);
    // The mode the file lacked is recorded; nothing of a preset came with it.
    QCOMPARE(config->gui_config.performance_mode, QStringLiteral("medium"));
    // The mode that was filled in is also written to the file, so the next load finds it there.
    QCOMPARE(file.find(QStringLiteral("GUI_CONFIG"))
                 ->find(QStringLiteral("performance_mode"))
                 ->as_string(),
             QStringLiteral("medium"));
    QCOMPARE(file.find(QStringLiteral("ALERT_CONFIG"))
                 ->find(QStringLiteral("alert_feedback_mode"))
                 ->as_string(),
             QStringLiteral("tts"));
}

// One row per fixture, so every migration path is checked for a stable second load.
void TestMigrations::conversions_are_idempotent_data() {
    QTest::addColumn<QString>("fixture");
    QTest::newRow("2.3") << QStringLiteral("v2_3_official.json");
    QTest::newRow("2.6") << QStringLiteral("v2_6_talvo_keys.json");
    QTest::newRow("2.7") << QStringLiteral("v2_7_tiered_sound.json");
    QTest::newRow("2.5 without a performance mode")
        << QStringLiteral("v2_5_no_performance_mode.json");
}

// Migrates and saves, then keeps both the file bytes and the dumped model. A second Config on the
// saved file must log no write-back and no migration, must produce the same dump and must leave
// the file unchanged.
void TestMigrations::conversions_are_idempotent() {
    QFETCH(QString, fixture);
    TestHome home;
    auto first = load_fixture(home, fixture);
    QVERIFY(first->save_config());
    const QByteArray saved = test::read_file(home.settings_file());
    const QByteArray model = first->_get_full_config_dict().dump();
    LogCapture log;
    Config second(home.settings_file());
    QVERIFY2(!log.contains(QStringLiteral("写回")), qPrintable(log.text()));
    QVERIFY(!log.contains(QStringLiteral("已迁移")));
    const QByteArray again = second._get_full_config_dict().dump();
    if (again != model) {
        // On a mismatch this prints the first differing line of the shared prefix; if one dump
        // only has extra lines, nothing is printed, but the QCOMPARE below still fails.
        const QList<QByteArray> a = model.split('\n'), b = again.split('\n');
        for (int i = 0; i < std::min(a.size(), b.size()); ++i) {
            if (a[i] != b[i]) {
                qWarning() << "first difference at line" << i << a[i] << "vs" << b[i];
                break;
            }
        }
    }
    QCOMPARE(again, model);
    QCOMPARE(test::read_file(home.settings_file()), saved);
}

// With no MESSAGE_CONFIG the alert keeps enabled false and 400 ms. A MESSAGE_CONFIG that is a
// string rather than an object must log the failure instead of throwing.
void TestMigrations::legacy_alert_fields_without_message_section() {
    OrderedJson file = OrderedJson::object();
    AlertConfig alert;
    LogCapture log;
    _migrate_legacy_alert_fields(file, alert);
    QVERIFY(!alert.enabled);
    QCOMPARE(alert.flash_interval_ms, 400);
    file.set(QStringLiteral("MESSAGE_CONFIG"), OrderedJson(QStringLiteral("not a section")));
    _migrate_legacy_alert_fields(file, alert);
    QVERIFY(log.contains(QStringLiteral("迁移旧版告警配置失败（使用默认值）")));
}

QTEST_GUILESS_MAIN(TestMigrations)
#include "test_migrations.moc"
