// A fresh installation whose main provider has no service in the deployment switches on the
// keyless public feeds; existing settings files are never touched. Runs with the shipped
// deployment file.
#include "config/config.h"
#include "config/deployment.h"
#include "config/first_start_sources.h"
#include "config/performance_presets.h"
#include "config_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;
using test::load_file;
using test::LogCapture;
using test::TestHome;

namespace {

// The whole log message expected on a genuine first start, listing both public feeds; the test
// looks for it after an "[INFO] " prefix and requires that it comes after the preset line.
const QString kSwitchedOnLine = QStringLiteral(
    "首次启动：主数据源 Talvo Project 未在部署文件中配置，已开启免密钥公共数据源: "
    "P2PQuake 实时推送（含启动历史）、Wolfx 预警聚合（含 CENC、JMA 地震列表）");

// Any load error only goes to qWarning and the Deployment is returned anyway, so a row never fails
// here; its expectations decide the outcome.
Deployment deployment_at(const QString& path) {
    QString error;
    Deployment d = load_deployment_file(path, &error);
    if (!error.isEmpty()) {
        qWarning() << path << error;
    }
    return d;
}

}  // namespace

// Qt Test runs each private slot as a test; a slot ending in _data supplies the rows for the slot
// of the same name, which reads them with QFETCH.
class TestFirstStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void public_sources_follow_the_deployment_data();
    void public_sources_follow_the_deployment();
    void genuine_first_start_dials_the_public_sources();
    void existing_files_are_left_as_they_are_data();
    void existing_files_are_left_as_they_are();
};

// In these rows a feed is expected on only when the deployment leaves the chosen provider without
// a service and carries that feed itself. For example, wolfx_only with talvo gives false/true,
// while unconfigured gives nothing because neither feed is present. The shipped file is checked at
// three machine modes and with kovra.
void TestFirstStart::public_sources_follow_the_deployment_data() {
    QTest::addColumn<QString>("deployment");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("p2pquake");
    QTest::addColumn<bool>("wolfx");
    // LUMARIS_SOURCE_DIR points at the real deploy folder, so these rows follow whatever the
    // shipped endpoints file contains; the other three files come from the test data folder.
    const QString shipped = QStringLiteral(LUMARIS_SOURCE_DIR "/deploy/endpoints.json");
    const QString loopback = test::test_data_path(QStringLiteral("deploy/loopback.json"));
    const QString wolfx_only = test::test_data_path(QStringLiteral("deploy/wolfx_only.json"));
    const QString none = test::test_data_path(QStringLiteral("deploy/unconfigured.json"));
    QTest::newRow("shipped, small machine") << shipped << "talvo"
                                            << "low" << true << true;
    QTest::newRow("shipped, medium machine") << shipped << "talvo"
                                             << "medium" << true << true;
    QTest::newRow("shipped, large machine") << shipped << "talvo"
                                            << "extreme" << true << true;
    QTest::newRow("shipped, kovra") << shipped << "kovra"
                                    << "low" << true << true;
    QTest::newRow("main configured, small") << loopback << "talvo"
                                            << "low" << false << false;
    QTest::newRow("main configured, medium") << loopback << "talvo"
                                             << "medium" << false << false;
    QTest::newRow("kovra configured") << loopback << "kovra"
                                      << "low" << false << false;
    QTest::newRow("only wolfx configured") << wolfx_only << "talvo"
                                           << "low" << false << true;
    QTest::newRow("nothing configured") << none << "talvo"
                                        << "low" << false << false;
}

void TestFirstStart::public_sources_follow_the_deployment() {
    QFETCH(QString, deployment);
    QFETCH(QString, provider);
    QFETCH(QString, mode);
    QFETCH(bool, p2pquake);
    QFETCH(bool, wolfx);
    const SourceCatalog& c = catalog();
    ConfigData config;
    config._apply_default_config();
    // Mimics a user who chose kovra: the provider field, its all-URL channel switch and a Talvo
    // master turned off, so the feed logic is also exercised away from the default provider.
    if (provider == DATA_PROVIDER_KOVRA) {
        config.data_provider = provider;
        config.enabled_sources.set(c.KOVRA_ALL_URL, true);
        config.enabled_sources.set(TALVO_MASTER_KEY, false);
    }
    // The preset is applied before the copy is taken, so every later comparison shows only what
    // switch_on_public_sources changed and nothing the preset did.
    QVERIFY(apply_performance_preset(config, mode).ok);
    const ConfigData before = config;

    const QStringList labels = switch_on_public_sources(config, deployment_at(deployment));
    // One label per feed switched on; for example, the wolfx_only row expects 0 + 1 = 1 label.
    QCOMPARE(labels.size(), int(p2pquake) + int(wolfx));
    // No label means nothing was switched on, so the whole data-source part of the config must
    // match the copy exactly.
    if (labels.isEmpty()) {
        QCOMPARE(_data_source_snapshot(config), _data_source_snapshot(before));
        return;
    }
    const SourceTable& es = config.enabled_sources;
    // Switching on any feed must also turn on the aux master, or the feed's own switch would have
    // no effect.
    QVERIFY(es.value(AUX_SOURCES_MASTER_KEY, false));
    // A preset can already list the P2PQUAKE socket, so the check accepts it either when this row
    // expects it or when it was present before.
    QCOMPARE(config.ws_urls.contains(c.P2PQUAKE_WSS_URL),
             p2pquake || before.ws_urls.contains(c.P2PQUAKE_WSS_URL));
    QVERIFY(!es.value(c.P2PQUAKE_HISTORY_AGGREGATE_URL, true));  // fetched once, never polled
    // The Wolfx socket, its master and both earthquake-list keys must all share one state: all on
    // when wolfx is expected, all off otherwise.
    QCOMPARE(config.ws_urls.contains(c.WOLFX_ALL_EEW_URL), wolfx);
    for (const QString& key : {WOLFX_MASTER_KEY, c.WOLFX_CENC_EQLIST_URL, c.WOLFX_JMA_EQLIST_URL}) {
        QCOMPARE(es.value(key, false), wolfx);
    }
    // The main channel, the parse switches and everything else stay as the preset left them.
    QCOMPARE(config.ws_urls.value(0), before.ws_urls.value(0));
    QCOMPARE(config.data_provider, before.data_provider);
    QCOMPARE(config.gui_config.performance_mode, mode);
    QVERIFY(config.message_config == before.message_config);
    QCOMPARE(es.value(c.OPENQUAKE_WS_ALL_URL, true),
             before.enabled_sources.value(c.OPENQUAKE_WS_ALL_URL, true));
    QCOMPARE(es.value(c.NOWQUAKE_CENCINT_WSS_URL, true),
             before.enabled_sources.value(c.NOWQUAKE_CENCINT_WSS_URL, true));
    // A default of true makes a missing EQSC key fail the check as well, not just one that is
    // stored as on.
    for (const QString& url : c.EQSC_HTTP_SOURCE_KEYS) {
        QVERIFY2(!es.value(url, true), qPrintable(url));
    }
}

// A fresh home has no settings file, so the Config constructor takes the first-start path: it
// matches a preset to the machine, switches on the feeds, logs both steps and writes the file.
void TestFirstStart::genuine_first_start_dials_the_public_sources() {
    const SourceCatalog& c = catalog();
    TestHome home;
    LogCapture log;
    Config config(home.settings_file());
    const QString text = log.text();
    // The position of the preset line is the reference point: the feeds line must come later, so
    // the preset runs first and cannot undo the feeds.
    const qsizetype preset = text.indexOf(QStringLiteral("已根据本机配置自动匹配性能模式"));
    QVERIFY2(preset >= 0, qPrintable(text));
    QVERIFY2(text.indexOf(QStringLiteral("[INFO] ") + kSwitchedOnLine) > preset, qPrintable(text));
    // Exactly one first-start line, so the feeds are not switched on twice during a single
    // construction.
    QCOMPARE(log.count(QStringLiteral("首次启动：")), 1);
    QCOMPARE(config.gui_config.performance_mode, detect_auto_performance_mode());
    QVERIFY(config.ws_urls.contains(c.WOLFX_ALL_EEW_URL));
    QVERIFY(config.ws_urls.contains(c.P2PQUAKE_WSS_URL));
    // The published snapshot must already include the new channels, not only the live fields.
    QCOMPARE(config.snapshot()->ws_urls, config.ws_urls);
    const OrderedJson file = load_file(home.settings_file());
    const OrderedJson* stored = file.find(QStringLiteral("ENABLED_SOURCES"));
    QVERIFY(stored != nullptr);
    // Each key must both be present and be true in the written file; a missing key fails through
    // the null check before as_bool is called.
    for (const QString& key :
         {AUX_SOURCES_MASTER_KEY, WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CENC_EQLIST_URL,
          c.WOLFX_JMA_EQLIST_URL, c.P2PQUAKE_WSS_URL}) {
        QVERIFY2(stored->find(key) != nullptr && stored->find(key)->as_bool(), qPrintable(key));
    }

    // The file exists from now on: the next start is no first start.
    LogCapture again;
    // Loading the same file again must restore the same channel list without taking the
    // first-start path.
    Config second(home.settings_file());
    QVERIFY(!again.contains(QStringLiteral("首次启动：")));
    QCOMPARE(second.ws_urls, config.ws_urls);
}

// Three existing files: two well-formed ones that store both feeds as explicitly off, and a
// malformed one. None of them may count as a first start.
void TestFirstStart::existing_files_are_left_as_they_are_data() {
    QTest::addColumn<QByteArray>("content");
    const SourceCatalog& c = catalog();
    const QByteArray sources =
        "\"ENABLED_SOURCES\": {\"talvo://master\": true, \"aux://master\": true, \"" +
        c.P2PQUAKE_WSS_URL.toUtf8() + "\": false, \"wolfx://master\": false, \"" +
        c.WOLFX_ALL_EEW_URL.toUtf8() + "\": false}";
    QTest::newRow("current file")
        << "{\"config_version\": \"2.8.6\", \"GUI_CONFIG\": {\"performance_mode\": \"low\"}, " +
               sources + "}";
    QTest::newRow("older file without a performance mode")
        << "{\"config_version\": \"2.7.2\", \"GUI_CONFIG\": {\"font_size\": 30}, " + sources + "}";
    // The text "{,}" does not parse, yet the file still exists, and existence alone is what blocks
    // the first-start path.
    QTest::newRow("unreadable file") << QByteArrayLiteral("{\"ENABLED_SOURCES\": {,}");
}

// The file is written before Config is constructed, so neither the first-start line nor the
// auto-preset line may appear. After save_config, both feed keys must be stored as false,
// including for the unreadable row.
void TestFirstStart::existing_files_are_left_as_they_are() {
    QFETCH(QByteArray, content);
    const SourceCatalog& c = catalog();
    TestHome home;
    test::write_file(home.settings_file(), content);
    LogCapture log;
    Config config(home.settings_file());
    QVERIFY2(!log.contains(QStringLiteral("首次启动：")), qPrintable(log.text()));
    QVERIFY(!log.contains(QStringLiteral("已根据本机配置自动匹配性能模式")));
    QVERIFY(!config.ws_urls.contains(c.P2PQUAKE_WSS_URL));
    QVERIFY(!config.ws_urls.contains(c.WOLFX_ALL_EEW_URL));
    QVERIFY(config.save_config());
    const OrderedJson file = load_file(home.settings_file());
    const OrderedJson* stored = file.find(QStringLiteral("ENABLED_SOURCES"));
    QVERIFY(stored != nullptr);
    QVERIFY(!stored->find(c.P2PQUAKE_WSS_URL)->as_bool());
    QVERIFY(!stored->find(c.WOLFX_ALL_EEW_URL)->as_bool());
}

QTEST_GUILESS_MAIN(TestFirstStart)
#include "test_first_start.moc"
