/*
 * Checks the source catalog and the rules Config applies to data sources: table contents, provider
 * and host normalisation, URL classification, source and organisation naming, poll intervals, and
 * which sources are enabled or connected. Some tests call catalog functions or ConfigData methods
 * directly on in-memory objects. Others write a settings fragment with load_with into a fresh
 * TestHome and inspect the ws_urls and enabled_sources that the load derived, or the file a save
 * produced. Data-driven tests pair each `_data` method with a method that reads its rows through
 * QFETCH. json_sources builds the ENABLED_SOURCES fragment, and c() is a short alias for
 * catalog().
 */
#include "config/config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "config_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace lumaris;
using test::load_with;
using test::TestHome;

namespace {

// Short alias so table lookups read as c().NAME.
const SourceCatalog& c() {
    return catalog();
}

// Yields `"ENABLED_SOURCES": {...}` with no enclosing braces, so it can be joined with other
// fragments for load_with; for example {{"a", true}} gives `"ENABLED_SOURCES": {"a":true}`.
// QJsonObject keeps keys sorted, so entry order is not preserved, and a repeated key keeps its
// last value.
QByteArray json_sources(std::initializer_list<std::pair<QString, bool>> entries) {
    QJsonObject o;
    for (const auto& [k, v] : entries) {
        o.insert(k, v);
    }
    return "\"ENABLED_SOURCES\": " + QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

// Holds no state; each test builds its own ConfigData, MessageConfig or TestHome.
class TestSourceCatalog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tables_are_complete();
    void provider_names_data();
    void provider_names();
    void whews_urls_and_classes();
    void source_names_data();
    void source_names();
    void organization_names();
    void poll_intervals();
    void enabled_check_for_frames();
    void provider_membership_data();
    void provider_membership();
    void talvo_without_parse_flags_connects_nothing();
    void inactive_provider_switch_never_connects();
    void whews_token_rides_in_the_url_but_is_never_stored();
    void auxiliary_master_off_stops_auxiliaries_but_not_nowquake();
    void missing_auxiliary_master_counts_as_on();
    void wolfx_list_switch_forces_the_master_on();
    void connection_order_is_fixed();
    void weather_exclusion();
    void weather_provider_of_records_data();
    void weather_provider_of_records();
    void jma_report_exclusion();
    void only_public_keys_are_kept_and_stored();
};

void TestSourceCatalog::tables_are_complete() {
    QCOMPARE(TALVO_SUB_SOURCE_SPECS().size(), std::size_t(53));
    int differing = 0;
    QSet<QString> flags;
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        const QString short_name = QString::fromUtf16(row.short_name);
        // Counts the rows whose short name differs from the internal type; exactly 10 are
        // expected.
        differing += short_name != QString::fromUtf16(row.internal_type);
        // The set reaching 53 entries proves each of the 53 short names maps to its own parse
        // flag.
        flags.insert(talvo_parse_flag_for_short(short_name));
        // The upper-cased short name still maps back to the row's internal type, so the lookup
        // ignores case.
        QCOMPARE(talvo_short_to_internal(short_name.toUpper()),
                 QString::fromUtf16(row.internal_type));
    }
    QCOMPARE(differing, 10);
    QCOMPARE(flags.size(), 53);
    // Trims, lower-cases and turns underscores into hyphens: " Foo_Bar " becomes "foo-bar".
    QCOMPARE(talvo_short_to_internal(QStringLiteral(" Foo_Bar ")), QStringLiteral("foo-bar"));
    // The mapping is not by name: "jma" selects the EEW flag, while "jma_eq" selects the plain
    // talvo_parse_jma flag.
    QCOMPARE(talvo_parse_flag_for_internal(QStringLiteral("jma")).value(),
             QStringLiteral("talvo_parse_jma_eew"));
    QCOMPARE(talvo_parse_flag_for_internal(QStringLiteral("jma_eq")).value(),
             QStringLiteral("talvo_parse_jma"));
    QCOMPARE(talvo_parse_flag_for_internal(QStringLiteral("cea-pr")).value(),
             QStringLiteral("talvo_parse_cea_pr"));
    // Empty and unknown internal types have no parse flag.
    QVERIFY(!talvo_parse_flag_for_internal(QString()).has_value());
    QVERIFY(!talvo_parse_flag_for_internal(QStringLiteral("nope")).has_value());
    QCOMPARE(c().EQSC_HTTP_SOURCE_KEYS.size(), 11);
    QCOMPARE(c().DEFAULT_HTTP_POLL_INTERVALS.size(), std::size_t(13));
    QCOMPARE(c().ALL_KNOWN_HTTP_SOURCE_KEYS.size(), 14);
    QCOMPARE(c().WHEWS_WS_URLS.size(), 10);
    // A URL carrying a query still maps to its scope: the base plus "/eqlistUSGS4.json?limit=2"
    // gives "eqlistUSGS".
    QCOMPARE(c().EQSC_HTTP_URL_TO_SCOPE.value(c().EQSC_HTTP_BASE +
                                              QStringLiteral("/eqlistUSGS4.json?limit=2")),
             QStringLiteral("eqlistUSGS"));
    QCOMPARE(c().P2PQUAKE_HISTORY_AGGREGATE_URL,
             QStringLiteral(
                 "https://api.p2pquake.net/v2/history?codes=551&codes=552&codes=556&limit=10"));
    QCOMPARE(c().WOLFX_ALL_EEW_URL, QStringLiteral("wss://ws-api.wolfx.jp/all_eew"));
}

void TestSourceCatalog::provider_names_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("provider");
    // Input is trimmed and case-folded; "official" is an alias for kovra; empty or unknown names
    // fall back to talvo; "Talvo_Project" and "talvoproject" both give talvo.
    QTest::newRow("official") << "official"
                              << "kovra";
    QTest::newRow("official upper") << " OFFICIAL "
                                    << "kovra";
    QTest::newRow("empty") << ""
                           << "talvo";
    QTest::newRow("kovra blank") << "kovra "
                                 << "kovra";
    QTest::newRow("whews") << "WheWs"
                           << "whews";
    QTest::newRow("talvo project") << "Talvo_Project"
                                   << "talvo";
    QTest::newRow("talvoproject") << "talvoproject"
                                  << "talvo";
    QTest::newRow("unknown") << "nasa"
                             << "talvo";
}

void TestSourceCatalog::provider_names() {
    QFETCH(QString, value);
    QFETCH(QString, provider);
    QCOMPARE(normalize_data_provider(value), provider);
}

void TestSourceCatalog::whews_urls_and_classes() {
    const QString primary = c().WHEWS_HOST_PRIMARY;
    const QString backup = c().WHEWS_HOST_BACKUP;
    // An empty host gives the primary host; case is folded, and the scheme and path are stripped
    // down to the bare host.
    QCOMPARE(normalize_whews_host(QString()), primary);
    QCOMPARE(normalize_whews_host(backup.toUpper()), backup);
    QCOMPARE(normalize_whews_host(QStringLiteral("wss://") + backup + QStringLiteral("/ws/all")),
             backup);
    // The token is trimmed, then percent-encoded: " a/b c+&=中 " becomes
    // a%2Fb%20c%2B%26%3D%E4%B8%AD; the leading slash of "/all" does not double the one after /ws.
    const QString url =
        whews_ws_url(QStringLiteral("/all"), backup, QStringLiteral(" a/b c+&=中 "));
    QCOMPARE(url, QStringLiteral("wss://") + backup +
                      QStringLiteral("/ws/all?token=a%2Fb%20c%2B%26%3D%E4%B8%AD"));
    QVERIFY(is_whews_all_url(url));
    const QString base = QStringLiteral("wss://") + primary + QStringLiteral("/ws/");
    // Each row gives a path under the primary host and the expected result of the five
    // classifiers.
    struct Row {
        const char* path;
        bool all, dedicated, cea, cea_all, split;
    };
    // The rows show that a trailing slash, case, a query and a fragment are all ignored; cea-pr
    // and cea_pr are split endpoints; cea_all counts as a CEA endpoint but not a split one.
    for (const Row& r : {Row{"all/", true, false, false, false, false},
                         Row{"cenc", false, true, false, false, false},
                         Row{"CEA?token=x#f", false, false, true, false, true},
                         Row{"cea-pr", false, false, true, false, true},
                         Row{"cea_pr", false, false, true, false, true},
                         Row{"cea_all", false, false, true, true, false}}) {
        const QString u = base + QLatin1String(r.path);
        QCOMPARE(is_whews_all_url(u), r.all);
        QCOMPARE(is_whews_dedicated_endpoint(u), r.dedicated);
        QCOMPARE(is_whews_cea_endpoint(u), r.cea);
        QCOMPARE(is_whews_cea_all_endpoint(u), r.cea_all);
        QCOMPARE(is_whews_cea_split_endpoint(u), r.split);
    }
    // The right path on another host is not an all URL, so the host is part of the match.
    QVERIFY(!is_whews_all_url(QStringLiteral("wss://elsewhere.example/ws/all")));
}

void TestSourceCatalog::source_names_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    // Matches the custom URL that source_names places in its ConfigData.
    QTest::newRow("custom") << "wss://my.example/feed"
                            << "custom";
    QTest::newRow("typhoon") << c().TALVO_TYPHOON_HTTP << "talvo_typhoon";
    QTest::newRow("p2p history") << c().P2PQUAKE_HISTORY_AGGREGATE_URL << "p2pquake";
    QTest::newRow("p2p old history") << c().P2PQUAKE_LEGACY_HISTORY_URL << "p2pquake";
    QTest::newRow("p2p old tsunami") << c().P2PQUAKE_LEGACY_TSUNAMI_URL << "p2pquake_tsunami";
    QTest::newRow("eqsc usgs") << c().EQSC_HTTP_SOURCE_KEYS.at(7) << "eqsc_usgs";
    QTest::newRow("talvo sub-source") << "talvo://jma-eew"
                                      << "jma";
    QTest::newRow("talvo master") << TALVO_MASTER_KEY << "talvo";
    QTest::newRow("wolfx master") << WOLFX_MASTER_KEY << "wolfx";
    QTest::newRow("whews with token")
        << whews_ws_url(QStringLiteral("all"), QString(), QStringLiteral("t")) << "whews";
    // cea_all is named "whews_cea", while plain cea falls back to the provider name "whews".
    QTest::newRow("whews cea_all") << whews_ws_url(QStringLiteral("cea_all")) << "whews_cea";
    QTest::newRow("whews cenc") << whews_ws_url(QStringLiteral("cenc")) << "cenc";
    QTest::newRow("whews cea") << whews_ws_url(QStringLiteral("cea")) << "whews";
    QTest::newRow("kovra all") << c().KOVRA_ALL_URL << "kovra";
    QTest::newRow("kovra tsunami") << c().kovra_ws_url(QStringLiteral("tsunami")) << "海啸信息";
    QTest::newRow("kovra cea-pr") << c().kovra_ws_url(QStringLiteral("cea-pr/")) << "cea-pr";
    // A kovra sub-path with no connection of its own is still named after its path.
    QTest::newRow("kovra sub-source without a connection")
        << c().kovra_ws_url(QStringLiteral("jma_volcano")) << "jma_volcano";
    QTest::newRow("wolfx all") << c().WOLFX_ALL_EEW_URL << "wolfx_all_eew";
    // A trailing slash does not change the name.
    QTest::newRow("wolfx cwa") << c().WOLFX_CWA_EEW_URL + QStringLiteral("/") << "wolfx_cwa_eew";
    QTest::newRow("wolfx cenc list") << c().WOLFX_CENC_EQLIST_URL << "wolfx_cenc";
    QTest::newRow("wolfx jma list") << c().WOLFX_JMA_EQLIST_URL << "wolfx_jma_eqlist";
    QTest::newRow("nowquake") << c().NOWQUAKE_CENCINT_WSS_URL << "cenc-ir";
    QTest::newRow("p2p ws") << c().P2PQUAKE_WSS_URL << "p2pquake_ws";
    QTest::newRow("pancakes") << c().OPENQUAKE_WS_ALL_URL << "openquake";
    QTest::newRow("talvo all") << c().TALVO_PROJECT_ALL_URL << "talvo";
    // An unknown URL is returned as its own name, minus the trailing slash.
    QTest::newRow("unknown") << "wss://unknown.example/x/"
                             << "wss://unknown.example/x";
}

void TestSourceCatalog::source_names() {
    QFETCH(QString, url);
    QFETCH(QString, name);
    ConfigData config;
    // Setting the custom URL is what lets the "custom" row resolve.
    config.custom_data_source_url = QStringLiteral("wss://my.example/feed");
    QCOMPARE(config.get_source_name(url), name);
}

void TestSourceCatalog::organization_names() {
    // Known source keys map to an organisation's display name; an unknown key, as the last call
    // shows, is returned unchanged.
    QCOMPARE(ConfigData::get_organization_name(QStringLiteral("海啸信息")),
             QStringLiteral("自然资源部海啸预警中心"));
    QCOMPARE(ConfigData::get_organization_name(QStringLiteral("p2pquake_eew")),
             QStringLiteral("日本气象厅紧急地震速报"));
    QCOMPARE(ConfigData::get_organization_name(QStringLiteral("nepal")),
             QStringLiteral("尼泊尔地震局"));
    QCOMPARE(ConfigData::get_organization_name(QStringLiteral("my_adapter")),
             QStringLiteral("my_adapter"));
}

void TestSourceCatalog::poll_intervals() {
    ConfigData config;
    // An unknown URL gets the default of 2, and the EQSC source at index 9 gets 300.
    QCOMPARE(config.get_http_poll_interval(QStringLiteral("https://nowhere.example/x")), 2);
    QCOMPARE(config.get_http_poll_interval(c().EQSC_HTTP_SOURCE_KEYS.at(9)), 300);
    // A stored interval of 0 is read as 1, so polling never runs with a zero interval.
    config.http_poll_intervals.set(c().TALVO_TYPHOON_HTTP, 0);
    QCOMPARE(config.get_http_poll_interval(c().TALVO_TYPHOON_HTTP), 1);
    config.custom_data_source_url = QStringLiteral("https://mine.example/feed.json");
    // The custom URL's interval is looked up under CUSTOM_HTTP_POLL_KEY, not under the URL itself.
    config.http_poll_intervals.set(CUSTOM_HTTP_POLL_KEY, 9);
    QCOMPARE(config.get_http_poll_interval(QStringLiteral("https://mine.example/feed.json")), 9);
}

void TestSourceCatalog::enabled_check_for_frames() {
    ConfigData config;
    // The key is stored with a trailing slash but still matches the URL without it, and a URL
    // missing from the table counts as enabled.
    config.enabled_sources.set(QStringLiteral("wss://a.example/feed/"), false);
    QVERIFY(!is_ws_url_enabled(config, QStringLiteral("wss://a.example/feed")));
    QVERIFY(is_ws_url_enabled(config, QStringLiteral("wss://b.example/feed")));
    // Once the custom URL (trimmed) equals the URL, it counts as enabled even though its own
    // switch is off.
    config.custom_data_source_url = QStringLiteral(" wss://a.example/feed ");
    QVERIFY(is_ws_url_enabled(config, QStringLiteral("wss://a.example/feed")));
}

void TestSourceCatalog::provider_membership_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("aux");
    QTest::addColumn<bool>("active");
    // Each row holds a URL, the active provider, the value stored under AUX_SOURCES_MASTER_KEY,
    // and the expected result. Blank and unknown URLs are never active. Auxiliary feeds follow the
    // aux switch whatever the provider. The nowquake URL and the typhoon URL stay active with aux
    // off. Provider-bound URLs are active only for their own provider.
    QTest::newRow("blank") << "  "
                           << "talvo" << true << false;
    QTest::newRow("p2p, aux on") << c().P2PQUAKE_WSS_URL << "kovra" << true << true;
    QTest::newRow("p2p, aux off") << c().P2PQUAKE_WSS_URL << "kovra" << false << false;
    QTest::newRow("wolfx virtual, aux off")
        << c().WOLFX_JMA_EQLIST_URL << "talvo" << false << false;
    QTest::newRow("eqsc http") << c().EQSC_HTTP_SOURCE_KEYS.first() << "whews" << true << true;
    QTest::newRow("pancakes legacy") << c().OPENQUAKE_WS_ALL_URL_LEGACY << "talvo" << true << true;
    QTest::newRow("nowquake, aux off") << c().NOWQUAKE_CENCINT_WSS_URL << "talvo" << false << true;
    QTest::newRow("typhoon") << c().TALVO_TYPHOON_HTTP << "kovra" << false << true;
    QTest::newRow("kovra with kovra") << c().KOVRA_ALL_URL << "kovra" << true << true;
    QTest::newRow("kovra with talvo") << c().KOVRA_ALL_URL << "talvo" << true << false;
    QTest::newRow("whews master with whews") << WHEWS_MASTER_KEY << "whews" << true << true;
    QTest::newRow("whews url with kovra")
        << whews_ws_url(QStringLiteral("all")) << "kovra" << true << false;
    QTest::newRow("talvo all with talvo") << c().TALVO_PROJECT_ALL_URL << "talvo" << true << true;
    QTest::newRow("talvo master with whews") << TALVO_MASTER_KEY << "whews" << true << false;
    QTest::newRow("unknown") << "wss://unknown.example/"
                             << "talvo" << true << false;
}

void TestSourceCatalog::provider_membership() {
    QFETCH(QString, url);
    QFETCH(QString, provider);
    QFETCH(bool, aux);
    QFETCH(bool, active);
    ConfigData config;
    config.enabled_sources.set(AUX_SOURCES_MASTER_KEY, aux);
    QCOMPARE(config.is_url_active_for_provider(url, provider), active);
}

void TestSourceCatalog::talvo_without_parse_flags_connects_nothing() {
    TestHome home;
    QByteArray flags = "\"MESSAGE_CONFIG\": {";
    // Every talvo sub-source flag is set false, so its master switch stays on but no sub-source
    // wants data.
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        flags += "\"" + talvo_parse_flag_for_short(QString::fromUtf16(row.short_name)).toUtf8() +
                 "\": false, ";
    }
    flags += "\"use_custom_text\": false}";
    // The master stays enabled in the table, yet the all-URL is not connected and no internal type
    // reports as enabled.
    auto config = load_with(home, flags + ", " + json_sources({{TALVO_MASTER_KEY, true}}));
    QVERIFY(config->enabled_sources.value(TALVO_MASTER_KEY, false));
    QVERIFY(!config->ws_urls.contains(c().TALVO_PROJECT_ALL_URL));
    QVERIFY(!talvo_internal_enabled(*config, QStringLiteral("cea")));
}

void TestSourceCatalog::inactive_provider_switch_never_connects() {
    TestHome home;
    // With kovra as the provider, the whews master's switch does not produce a connection, yet the
    // persisted table still records it as on.
    auto config = load_with(
        home, "\"DATA_PROVIDER\": \"kovra\", " + json_sources({{c().KOVRA_ALL_URL, true},
                                                               {WHEWS_MASTER_KEY, true},
                                                               {AUX_SOURCES_MASTER_KEY, true}}));
    QCOMPARE(config->ws_urls, QStringList{c().KOVRA_ALL_URL});
    QVERIFY(config->_get_persisted_enabled_sources().value(WHEWS_MASTER_KEY, false));
}

void TestSourceCatalog::whews_token_rides_in_the_url_but_is_never_stored() {
    TestHome home;
    auto config = load_with(
        home, "\"DATA_PROVIDER\": \"whews\", \"WS_CONFIG\": {\"whews_token\": \"tok/1\"}, " +
                  json_sources({{WHEWS_MASTER_KEY, true}}));
    // The token "tok/1" rides in the only URL, encoded as tok%2F1.
    QCOMPARE(config->ws_urls.size(), 1);
    QCOMPARE(config->ws_urls.first(), QStringLiteral("wss://") + c().WHEWS_HOST_PRIMARY +
                                          QStringLiteral("/ws/all?token=tok%2F1"));
    QVERIFY(config->save_config());
    const QString text = QString::fromUtf8(test::read_file(home.settings_file()));
    QVERIFY(!text.contains(QStringLiteral("token=")));
    QVERIFY(text.contains(QStringLiteral("\"whews://all\": true")));
}

void TestSourceCatalog::auxiliary_master_off_stops_auxiliaries_but_not_nowquake() {
    TestHome home;
    // With the aux master off, only the talvo all-URL and the nowquake URL connect; the wolfx, p2p
    // and openquake feeds and every EQSC HTTP source are left off.
    auto config = load_with(
        home, "\"MESSAGE_CONFIG\": {}, " + json_sources({{TALVO_MASTER_KEY, true},
                                                         {AUX_SOURCES_MASTER_KEY, false},
                                                         {WOLFX_MASTER_KEY, true},
                                                         {c().P2PQUAKE_WSS_URL, true},
                                                         {c().OPENQUAKE_WS_ALL_URL, true},
                                                         {c().EQSC_HTTP_MASTER, true},
                                                         {c().NOWQUAKE_CENCINT_WSS_URL, true}}));
    QCOMPARE(config->ws_urls,
             (QStringList{c().TALVO_PROJECT_ALL_URL, c().NOWQUAKE_CENCINT_WSS_URL}));
    for (const QString& url : c().EQSC_HTTP_SOURCE_KEYS) {
        // The default is true, so a key missing from the table would fail this check; every EQSC
        // key must be present and false.
        QVERIFY(!config->enabled_sources.value(url, true));
    }
}

void TestSourceCatalog::missing_auxiliary_master_counts_as_on() {
    SourceTable es;
    // An empty table counts the aux master as on, and the openquake master reads the
    // OPENQUAKE_WS_ALL_URL switch.
    QVERIFY(aux_sources_enabled(es));
    es.set(c().OPENQUAKE_WS_ALL_URL, true);
    QVERIFY(openquake_master_enabled(es));
    TestHome home;
    // No aux key is written, yet the p2p feed connects.
    auto config =
        load_with(home, json_sources({{TALVO_MASTER_KEY, true}, {c().P2PQUAKE_WSS_URL, true}}));
    QVERIFY(config->ws_urls.contains(c().P2PQUAKE_WSS_URL));
}

void TestSourceCatalog::wolfx_list_switch_forces_the_master_on() {
    TestHome home;
    // Enabling a wolfx list URL turns the wolfx master and the all_eew switch on, even though the
    // master was stored off.
    auto config = load_with(home, json_sources({{TALVO_MASTER_KEY, true},
                                                {WOLFX_MASTER_KEY, false},
                                                {c().WOLFX_JMA_EQLIST_URL, true}}));
    QVERIFY(config->enabled_sources.value(WOLFX_MASTER_KEY, false));
    QVERIFY(config->enabled_sources.value(c().WOLFX_ALL_EEW_URL, false));
    QVERIFY(config->ws_urls.contains(c().WOLFX_ALL_EEW_URL));
    QVERIFY(!config->ws_urls.contains(c().WOLFX_JMA_EQLIST_URL));  // asked over the all_eew channel
}

void TestSourceCatalog::connection_order_is_fixed() {
    TestHome home;
    // Whatever switches are on, ws_urls follows this fixed order: talvo, wolfx all_eew, wolfx CWA,
    // p2p, openquake, nowquake.
    auto config = load_with(home, json_sources({{c().NOWQUAKE_CENCINT_WSS_URL, true},
                                                {c().OPENQUAKE_WS_ALL_URL, true},
                                                {c().P2PQUAKE_WSS_URL, true},
                                                {c().WOLFX_CWA_EEW_URL, true},
                                                {WOLFX_MASTER_KEY, true},
                                                {TALVO_MASTER_KEY, true}}));
    QCOMPARE(config->ws_urls,
             (QStringList{c().TALVO_PROJECT_ALL_URL, c().WOLFX_ALL_EEW_URL, c().WOLFX_CWA_EEW_URL,
                          c().P2PQUAKE_WSS_URL, c().OPENQUAKE_WS_ALL_URL,
                          c().NOWQUAKE_CENCINT_WSS_URL}));
}

void TestSourceCatalog::weather_exclusion() {
    MessageConfig mc;
    // With the whews and openquake weather flags both on, asking for " KOVRA " resolves to whews
    // and clears openquake's flag.
    mc.set_parse_flag(QStringLiteral("talvo_parse_weather"), false);
    mc.set_parse_flag(QStringLiteral("whews_parse_weatheralarm"), true);
    mc.set_parse_flag(QStringLiteral("openquake_parse_cma"), true);
    QCOMPARE(enforce_weather_source_mutex(mc, QStringLiteral(" KOVRA ")), QStringLiteral("whews"));
    QVERIFY(!mc.parse_flag(QStringLiteral("openquake_parse_cma")));
    QCOMPARE(active_weather_source(mc), QStringLiteral("whews"));
    mc.set_parse_flag(QStringLiteral("openquake_parse_cma"), true);
    // Asking for openquake keeps openquake and clears the whews flag instead.
    QCOMPARE(enforce_weather_source_mutex(mc, QStringLiteral("openquake")),
             QStringLiteral("openquake"));
    QVERIFY(!mc.parse_flag(QStringLiteral("whews_parse_weatheralarm")));
    mc.set_parse_flag(QStringLiteral("openquake_parse_cma"), false);
    // With all three weather flags off, asking for talvo yields an empty string, meaning no
    // weather source is active.
    QCOMPARE(enforce_weather_source_mutex(mc, QStringLiteral("talvo")), QString());
}

void TestSourceCatalog::weather_provider_of_records_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("provider");
    // Each row holds a raw record and its weather owner; an empty provider means no owner. An
    // explicit openquake source_type or marker decides. When both talvo and kovra markers are
    // present, talvo wins. A non-boolean whews marker counts. A bare " weatheralarm " source_type
    // falls to kovra, while type "weather" without a marker, a non-weather record and a non-object
    // get no owner.
    QTest::newRow("pancakes cma") << QByteArray(R"({"source_type":"openquake_cma"})")
                                  << "openquake";
    QTest::newRow("weather with openquake marker")
        << QByteArray(R"({"type":"Weather","openquake":true})") << "openquake";
    QTest::newRow("talvo marker")
        << QByteArray(R"({"source_type":"weatheralarm","talvo":true,"kovra":true})") << "talvo";
    QTest::newRow("whews marker") << QByteArray(R"({"type":"weather","whews":1})") << "whews";
    QTest::newRow("no marker") << QByteArray(R"({"source_type":" weatheralarm "})") << "kovra";
    QTest::newRow("not weather") << QByteArray(R"({"type":"report","talvo":true})") << "";
    QTest::newRow("weather without owner") << QByteArray(R"({"type":"weather"})") << "";
    QTest::newRow("not a map") << QByteArray("[1,2]") << "";
}

void TestSourceCatalog::weather_provider_of_records() {
    QFETCH(QByteArray, record);
    QFETCH(QString, provider);
    const QJsonDocument doc = QJsonDocument::fromJson(record);
    // A non-object document is passed as its array, so the function also sees values that are not
    // maps.
    const QJsonValue value = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    // value_or turns "no owner" into an empty string, to match the empty rows.
    QCOMPARE(weather_provider_for_parsed(value).value_or(QString()), provider);
}

void TestSourceCatalog::jma_report_exclusion() {
    TestHome home;
    // Loading with both JMA report flags on keeps talvo's flag and clears the p2pquake 551 flag.
    auto config = load_with(
        home, "\"MESSAGE_CONFIG\": {\"talvo_parse_jma\": true, \"p2pquake_parse_551\": true}");
    QVERIFY(config->message_config.parse_flag(QStringLiteral("talvo_parse_jma")));
    QVERIFY(!config->message_config.parse_flag(QStringLiteral("p2pquake_parse_551")));
    MessageConfig mc;
    mc.set_parse_flag(QStringLiteral("p2pquake_parse_551"), true);
    // Asking for "p2p" keeps the p2p flag, which turns the main JMA report off.
    QCOMPARE(enforce_jma_report_mutex(mc, QStringLiteral("p2p")), QStringLiteral("p2p"));
    QVERIFY(!main_jma_report_enabled(mc));
    QVERIFY(p2p_jma_report_enabled(mc));
}

void TestSourceCatalog::only_public_keys_are_kept_and_stored() {
    ConfigData config;
    // Clearing the defaults leaves only the keys set below to be judged.
    config.enabled_sources.clear();
    const QString token_url =
        whews_ws_url(QStringLiteral("all"), QString(), QStringLiteral("secret"));
    // The ten known WeJet URLs are allowed as they are (switched off elsewhere); variants of
    // the dedicated channels are not.
    const QString cenc_variant =
        whews_ws_url(QStringLiteral("cenc"), QString(), QStringLiteral("t"));
    const QString cea_variant =
        whews_ws_url(QStringLiteral("cea-pr"), QString(), QStringLiteral("t"));
    for (const QString& key :
         {QStringLiteral("wss://private.example/feed"), cenc_variant, cea_variant,
          whews_ws_url(QStringLiteral("cenc")), token_url, whews_ws_url(QStringLiteral("cea_all")),
          c().KOVRA_ALL_URL, QStringLiteral("talvo://anything"), c().EQSC_HTTP_MASTER,
          QStringLiteral("https://random.example/api")}) {
        config.enabled_sources.set(key, true);
    }
    // Returns the keys it dropped, in the order they were set: the private and random URLs plus
    // the token-bearing variants of the dedicated cenc and cea-pr channels.
    const QStringList removed = config._enforce_public_ws_sources();
    QCOMPARE(removed, (QStringList{QStringLiteral("wss://private.example/feed"), cenc_variant,
                                   cea_variant, QStringLiteral("https://random.example/api")}));
    // The plain cenc URL is one of the known URLs and stays in the table.
    QVERIFY(config.enabled_sources.contains(whews_ws_url(QStringLiteral("cenc"))));
    const SourceTable stored = config._get_persisted_enabled_sources();
    QVERIFY(!stored.contains(token_url));
    QVERIFY(stored.contains(whews_ws_url(QStringLiteral("cea_all"))));
    QVERIFY(stored.contains(QStringLiteral("talvo://anything")));
    QVERIFY(stored.contains(c().EQSC_HTTP_MASTER));
}

QTEST_GUILESS_MAIN(TestSourceCatalog)
#include "test_source_catalog.moc"
