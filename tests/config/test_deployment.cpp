// Runs with LUMARIS_ENDPOINTS_FILE pointing at tests/data/deploy/loopback.json.
#include "config/config.h"
#include "config/deployment.h"
#include "support/test_env.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;

// Every slot reads the deployment loaded once from the file that LUMARIS_ENDPOINTS_FILE names, so
// each expected host and port below is tied to loopback.json; changing a port there means changing
// these strings.
class TestDeployment : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void every_url_follows_the_deployment_file();
    void unset_hosts_are_never_configured();
    void credentials_and_manifest_come_from_the_file();
    void broken_file_falls_back_to_the_builtin_hosts();
};

// Checks the catalog constants first, then builds a Config from a settings file to show that
// values derived from those constants follow the deployment file too.
void TestDeployment::every_url_follows_the_deployment_file() {
    const SourceCatalog& c = catalog();
    QCOMPARE(deployment().source_file,
             test::test_data_path(QStringLiteral("deploy/loopback.json")));
    QCOMPARE(c.P2PQUAKE_WSS_URL, QStringLiteral("ws://127.0.0.1:18001/v2/ws"));
    QCOMPARE(
        c.P2PQUAKE_HISTORY_AGGREGATE_URL,
        QStringLiteral("http://127.0.0.1:18001/v2/history?codes=551&codes=552&codes=556&limit=10"));
    QCOMPARE(c.WOLFX_ALL_EEW_URL, QStringLiteral("ws://127.0.0.1:18002/all_eew"));
    QCOMPARE(c.WOLFX_JMA_EQLIST_URL, QStringLiteral("ws://127.0.0.1:18002/jma_eqlist"));
    QCOMPARE(c.KOVRA_ALL_URL, QStringLiteral("ws://127.0.0.1:18003/all"));
    // kovra_ws_url uses the sub-source name as the path on the same host and port as
    // KOVRA_ALL_URL.
    QCOMPARE(c.kovra_ws_url(QStringLiteral("tsunami")),
             QStringLiteral("ws://127.0.0.1:18003/tsunami"));
    QCOMPARE(c.WHEWS_WS_URLS.first(), QStringLiteral("ws://127.0.0.1:18004/ws/all"));
    // Index 5 is on a second loopback address, so this needs a list of at least six entries that
    // spans two hosts from the file.
    QCOMPARE(c.WHEWS_WS_URLS.at(5), QStringLiteral("ws://127.0.0.2:18004/ws/all"));
    QCOMPARE(c.TALVO_PROJECT_ALL_URL, QStringLiteral("ws://talvo.localhost:18005/all"));
    QCOMPARE(c.TALVO_TYPHOON_HTTP, QStringLiteral("http://talvo.localhost:18005/get/typhoon.php"));
    QCOMPARE(c.OPENQUAKE_WS_ALL_URL, QStringLiteral("wss://127.0.0.1:18006/api/v1/alert/ws/all"));
    QCOMPARE(c.EQSC_HTTP_SOURCE_KEYS.first(),
             QStringLiteral("http://127.0.0.1:18007/jma_eew.json"));
    QCOMPARE(c.EQSC_WS_URL, QStringLiteral("ws://127.0.0.1:50023/"));

    test::TestHome home;
    test::write_file(home.settings_file(),
                     R"({"config_version": "2.8.6", "GUI_CONFIG": {"performance_mode": "custom"},
                        "DATA_PROVIDER": "whews", "WS_CONFIG": {"whews_host": "127.0.0.2:18004"},
                        "ENABLED_SOURCES": {"whews://all": true, "wolfx://master": true, "aux://master": true}})");
    Config config(home.settings_file());
    QCOMPARE(config.ws_urls, (QStringList{QStringLiteral("ws://127.0.0.2:18004/ws/all"),
                                          QStringLiteral("ws://127.0.0.1:18002/all_eew")}));
    // Source names are looked up by URL, so the lookup must match the loopback URL from the file
    // rather than a public one.
    QCOMPARE(config.get_source_name(QStringLiteral("ws://127.0.0.1:18002/all_eew")),
             QStringLiteral("wolfx_all_eew"));
    // Kovra on a loopback endpoint outside its domain is still Kovra: its sub-sources keep
    // their names.
    QVERIFY(is_kovra_all_url(c.KOVRA_ALL_URL));
    QCOMPARE(config.get_source_name(c.kovra_ws_url(QStringLiteral("cea"))), QStringLiteral("cea"));
    QCOMPARE(config.get_source_name(c.kovra_ws_url(QStringLiteral("tsunami"))),
             QStringLiteral("海啸信息"));
    // A WHEWS loopback URL must not count as Kovra, even though it sits on the same address as the
    // Kovra endpoint.
    QVERIFY(!is_kovra_url(QStringLiteral("ws://127.0.0.1:18004/ws/all")));
}

void TestDeployment::unset_hosts_are_never_configured() {
    // A service with a host in the file counts as configured, while an unset one keeps a
    // placeholder URL under ".invalid" that is reported as not configured.
    QVERIFY(is_endpoint_configured(catalog().P2PQUAKE_WSS_URL));
    QVERIFY(!is_endpoint_configured(catalog().NOWQUAKE_CENCINT_WSS_URL));
    QVERIFY(catalog().NOWQUAKE_CENCINT_WSS_URL.contains(QStringLiteral(".invalid")));
    // NowQuake's HTTP API has an entry of its own, unset as shipped: no first fetch.
    QVERIFY(!is_endpoint_configured(catalog().NOWQUAKE_CENCINT_HTTP_BASE));
    QString error;
    // Loads the shipped endpoints.json directly, apart from the environment variable, to prove
    // that the shipped file leaves NowQuake HTTP unset.
    const Deployment shipped =
        load_deployment_file(QStringLiteral(LUMARIS_SOURCE_DIR "/deploy/endpoints.json"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!shipped.nowquake_http.configured);
    QTemporaryDir dir;
    const QString own = dir.filePath(QStringLiteral("endpoints.json"));
    // The nowquake entry alone does not configure nowquake_http, which needs its own entry; here
    // its host carries a port and the scheme is given explicitly.
    test::write_file(own, R"({"services": {"nowquake": {"host": "ws.quake.example"},
        "nowquake_http": {"host": "api.quake.example:8443", "scheme": "http"}}})");
    const Deployment d = load_deployment_file(own, &error);
    QVERIFY(d.nowquake_http.configured);
    QCOMPARE(d.nowquake_http.host, QStringLiteral("api.quake.example:8443"));
    QCOMPARE(d.nowquake_http.http_scheme(), QStringLiteral("http"));
}

void TestDeployment::credentials_and_manifest_come_from_the_file() {
    // The manifest default is a function call, so it returns the loaded deployment's value rather
    // than a fixed constant.
    QCOMPARE(AUTO_UPDATE_MANIFEST_URL_DEFAULT(),
             QStringLiteral("http://127.0.0.1:18008/manifest.json"));
    // A default-constructed WebSocketConfig already holds the app id from the file, so no settings
    // entry is needed for credentials.
    WebSocketConfig ws;
    QVERIFY(whews_cea_app_configured(ws));
    QCOMPARE(ws.whews_cea_app_id, QStringLiteral("app-id-for-tests"));
    GUIConfig gui;
    QCOMPARE(gui.auto_update_manifest_url, QStringLiteral("http://127.0.0.1:18008/manifest.json"));
    QCOMPARE(deployment().kovra_app_id, QStringLiteral("kovra-app-for-tests"));
    QCOMPARE(deployment().tsunami_logo_host, QStringLiteral("img.tsunami.test"));
    // The kovra_api host includes the port, so joining the scheme and host with "://" gives the
    // full base URL.
    QCOMPARE(
        deployment().kovra_api.http_scheme() + QStringLiteral("://") + deployment().kovra_api.host,
        QStringLiteral("http://127.0.0.1:18003"));
}

void TestDeployment::broken_file_falls_back_to_the_builtin_hosts() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("endpoints.json"));
    test::write_file(path, "{ not json");
    QString error;
    // On a parse failure the error string is filled, but a Deployment is still returned with the
    // built-in public hosts, while optional services, credentials and the logo host stay unset.
    const Deployment d = load_deployment_file(path, &error);
    QVERIFY(!error.isEmpty());
    QCOMPARE(d.p2pquake.host, QStringLiteral("api.p2pquake.net"));
    QVERIFY(!d.talvo.configured);
    QVERIFY(d.whews_cea_app_secret.isEmpty());
    QVERIFY(d.kovra_app_id.isEmpty());
    QVERIFY(d.tsunami_logo_host.isEmpty());
    QVERIFY(!d.kovra_api.configured);
    // Keys that are present override the built-ins and absent keys keep them, so wolfx with only a
    // port keeps its built-in host.
    test::write_file(path, R"({"services": {"p2pquake": {"host": ""}, "wolfx": {"port": 99}}})");
    const Deployment off = load_deployment_file(path, &error);
    QVERIFY(!off.p2pquake.configured);  // an explicit empty host switches a public service off
    QCOMPARE(off.wolfx.host, QStringLiteral("ws-api.wolfx.jp"));
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDeployment)
#include "test_deployment.moc"
