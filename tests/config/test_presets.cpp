/*
 * Tests the performance presets: choosing a mode from a machine's memory and core count,
 * normalizing mode names and labels, and what apply_performance_preset changes in channels,
 * sources, poll intervals, parse flags, alerts and rendering. Most cases load a Config in a
 * TestHome from inline ENABLED_SOURCES through load_with and apply presets to it directly. The
 * last case goes through the Config member, which must notify the callbacks once and log the
 * result.
 */
#include "config/config.h"
#include "config/performance_presets.h"
#include "config_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;
using test::load_with;
using test::LogCapture;
using test::TestHome;

namespace {}  // namespace

class TestPresets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void machine_class_data();
    void machine_class();
    void mode_names();
    void low_keeps_the_main_channel_and_stops_the_rest();
    void high_keeps_kovra();
    void medium_after_high_resets();
    void same_preset_twice_changes_no_sources();
    void config_method_notifies_and_logs();
};

// Memory is given in MB, as the row names pair 2048 with 2 GB. In these rows the weaker resource
// sets the class: 16 GB with 2 cores is still low, and 2 GB with 8 cores is also low.
void TestPresets::machine_class_data() {
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<int>("cpus");
    QTest::addColumn<QString>("mode");
    QTest::newRow("2 GB, 8 cores") << qint64(2048) << 8 << "low";
    QTest::newRow("16 GB, 2 cores") << qint64(16384) << 2 << "low";
    QTest::newRow("16 GB, 4 cores") << qint64(16384) << 4 << "medium";
    QTest::newRow("4 GB, 8 cores") << qint64(4096) << 8 << "medium";
    QTest::newRow("8 GB, 8 cores") << qint64(8192) << 8 << "high";
    QTest::newRow("16 GB, 6 cores") << qint64(16384) << 6 << "high";
    QTest::newRow("16 GB, 8 cores") << qint64(16384) << 8 << "extreme";
}

void TestPresets::machine_class() {
    QFETCH(qint64, memory);
    QFETCH(int, cpus);
    QFETCH(QString, mode);
    QCOMPARE(performance_mode_for_machine(memory, cpus), mode);
}

// Names are trimmed and matched case-insensitively, so " Standard " maps to medium, and an unknown
// name also falls back to medium. "custom" has a budget hint but cannot be applied; on success the
// result carries the normalized mode.
void TestPresets::mode_names() {
    QCOMPARE(normalize_performance_mode(QStringLiteral(" Standard ")), QStringLiteral("medium"));
    QCOMPARE(normalize_performance_mode(QStringLiteral("turbo")), QStringLiteral("medium"));
    QCOMPARE(performance_mode_label(QStringLiteral("extreme")), QStringLiteral("极致模式"));
    QCOMPARE(performance_mode_budget_hint(QStringLiteral("low")),
             QStringLiteral("CPU 占用不大于 2%，内存占用不高于 100MB"));
    QCOMPARE(performance_mode_budget_hint(QStringLiteral("custom")),
             QStringLiteral("CPU 占用不大于 3%，内存占用不高于 70MB"));
    ConfigData config;
    const PresetResult refused = apply_performance_preset(config, QStringLiteral("custom"));
    QVERIFY(!refused.ok);
    QCOMPARE(refused.error, QStringLiteral("无法应用性能模式: custom"));
    const PresetResult standard = apply_performance_preset(config, QStringLiteral("Standard"));
    QVERIFY(standard.ok);
    QCOMPARE(standard.mode, QStringLiteral("medium"));
    QCOMPARE(config.gui_config.performance_mode, QStringLiteral("medium"));
}

// Even with the Wolfx master stored as on, low keeps only the Talvo main channel, turns off the
// aux sources and sets the poll intervals, queue size, parse flags and CPU rendering.
void TestPresets::low_keeps_the_main_channel_and_stops_the_rest() {
    TestHome home;
    auto config =
        load_with(home, R"("ENABLED_SOURCES": {"talvo://master": true, "wolfx://master": true})");
    const SourceCatalog& c = catalog();
    const PresetResult r = apply_performance_preset(*config, QStringLiteral("low"));
    QVERIFY(r.ok);
    QCOMPARE(config->ws_urls, QStringList{c.TALVO_PROJECT_ALL_URL});
    QVERIFY(!config->enabled_sources.value(AUX_SOURCES_MASTER_KEY, true));
    QVERIFY(!config->enabled_sources.value(c.TALVO_TYPHOON_HTTP, true));
    QCOMPARE(config->http_poll_intervals.value(c.EQSC_HTTP_SOURCE_KEYS.at(2)), 38);  // 15 s tsunami
    QCOMPARE(config->http_poll_intervals.value(c.EQSC_HTTP_SOURCE_KEYS.at(0)), 2);   // 1 s
    QCOMPARE(config->http_poll_intervals.value(c.P2PQUAKE_HISTORY_AGGREGATE_URL), 5);
    QCOMPARE(config->http_poll_intervals.value(c.EQSC_HTTP_SOURCE_KEYS.at(9)), 750);
    QCOMPARE(config->http_poll_intervals.value(CUSTOM_HTTP_POLL_KEY), 1);
    QCOMPARE(config->message_config.message_queue_maxsize, 24);
    QVERIFY(config->message_config.parse_flag(QStringLiteral("talvo_parse_early_est")));
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("talvo_parse_usgs")));
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("ali_all_parse_jma_volcano")));
    QVERIFY(!config->alert_config.weather_tts_enabled);
    QCOMPARE(config->gui_config.render_backend, QStringLiteral("cpu"));
    QVERIFY(!config->gui_config.vsync_enabled);
}

// High keeps the Kovra provider and its main channel first, leaves the Talvo master off, adds the
// P2PQUAKE socket and switches rendering to opengl, which the result reports.
void TestPresets::high_keeps_kovra() {
    TestHome home;
    auto config = load_with(home, "\"DATA_PROVIDER\": \"kovra\", \"ENABLED_SOURCES\": {\"" +
                                      catalog().KOVRA_ALL_URL.toUtf8() +
                                      "\": true, \"talvo://master\": false}");
    const PresetResult r = apply_performance_preset(*config, QStringLiteral("high"));
    QVERIFY(r.ok);
    QVERIFY(r.render_backend_changed);
    QCOMPARE(config->get_active_data_provider(), QStringLiteral("kovra"));
    QCOMPARE(config->ws_urls.first(), catalog().KOVRA_ALL_URL);
    QVERIFY(!config->enabled_sources.value(TALVO_MASTER_KEY, true));
    QVERIFY(config->ws_urls.contains(catalog().P2PQUAKE_WSS_URL));
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("kovra_parse_weatheralarm")));
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("p2pquake_parse_551")));
    QVERIFY(config->alert_config.enabled);
    QCOMPARE(config->gui_config.render_backend, QStringLiteral("opengl"));
}

// Medium after high must turn high's extra sockets off again and return to the main channel only.
// A parse flag the user changed between the two presets is not reset.
void TestPresets::medium_after_high_resets() {
    TestHome home;
    auto config = load_with(home, R"("ENABLED_SOURCES": {"talvo://master": true})");
    apply_performance_preset(*config, QStringLiteral("high"));
    config->message_config.set_parse_flag(QStringLiteral("whews_parse_gsras"), false);
    const PresetResult r = apply_performance_preset(*config, QStringLiteral("medium"));
    QVERIFY(r.sources_changed);
    const SourceCatalog& c = catalog();
    for (const QString& key : {WOLFX_MASTER_KEY, c.NOWQUAKE_CENCINT_WSS_URL, c.P2PQUAKE_WSS_URL}) {
        QVERIFY2(!config->enabled_sources.value(key, true), qPrintable(key));
    }
    QCOMPARE(config->ws_urls, QStringList{c.TALVO_PROJECT_ALL_URL});
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("kovra_parse_weatheralarm")));
    QVERIFY(config->message_config.parse_flag(QStringLiteral("kovra_parse_fssn")));
    QVERIFY(
        !config->message_config.parse_flag(QStringLiteral("whews_parse_gsras")));  // left as it was
    QVERIFY(config->message_config.enable_strong_felt_alert_flow);
    QVERIFY(!config->alert_config.enabled);
}

// A second identical apply reports no source or render change, and the extreme values for fps and
// MSAA stay in place.
void TestPresets::same_preset_twice_changes_no_sources() {
    TestHome home;
    auto config = load_with(home, R"("ENABLED_SOURCES": {"talvo://master": true})");
    QVERIFY(apply_performance_preset(*config, QStringLiteral("extreme")).sources_changed);
    const PresetResult again = apply_performance_preset(*config, QStringLiteral("extreme"));
    QVERIFY(!again.sources_changed);
    QVERIFY(!again.render_backend_changed);
    QCOMPARE(config->gui_config.target_fps, 60);
    QCOMPARE(config->gui_config.opengl_msaa_samples, 2);
}

// The Config member wraps the free function: it notifies the callbacks once on success, logs the
// flags in the capitalised True form and updates the snapshot. A refused mode logs the error
// without notifying.
void TestPresets::config_method_notifies_and_logs() {
    TestHome home;
    auto config = load_with(home, R"("ENABLED_SOURCES": {"talvo://master": true})");
    int notified = 0;
    config->add_config_callback([&] { ++notified; });
    LogCapture log;
    const PresetResult r = config->apply_performance_preset(QStringLiteral("high"));
    QVERIFY(r.ok);
    QCOMPARE(notified, 1);
    QVERIFY(log.contains(
        QStringLiteral("已应用性能模式 high（render_changed=True, sources_changed=True）")));
    QCOMPARE(config->snapshot()->gui_config.performance_mode, QStringLiteral("high"));
    config->apply_performance_preset(QStringLiteral("custom"));
    QCOMPARE(notified, 1);
    QVERIFY(log.contains(QStringLiteral("无法应用性能模式: custom")));
}

QTEST_GUILESS_MAIN(TestPresets)
#include "test_presets.moc"
