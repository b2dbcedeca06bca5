// Which enabled sources can be dialled under a deployment that names only the Wolfx host:
// the sources each configuration asks for, those left without a service, and the warning
// line that lists them.
#include "acquisition/source_availability.h"
#include "config/config_data.h"
#include "config/deployment.h"
#include "config/source_catalog.h"

#include <QtTest>

using namespace lumaris;

// Registering ConfigData as a metatype is what lets it be a QTest data column, read back with
// QFETCH in enabled_sources_sorted_by_reach.
Q_DECLARE_METATYPE(lumaris::ConfigData)

namespace {

// The default table (Talvo aggregate and typhoon poll on) with these keys set.
ConfigData config_with(const QList<std::pair<QString, bool>>& keys,
                       const QString& custom = QString()) {
    // Builds on the default table, so any key not in the list keeps its default value.
    ConfigData c;
    c.apply_default_source_table();
    for (const auto& [key, on] : keys) {
        c.enabled_sources.set(key, on);
    }
    c.custom_data_source_url = custom;
    // ws_urls is rebuilt only after the keys and the custom URL are set, so it comes from them and
    // not from the bare defaults.
    c.ws_urls = c._build_ws_urls_ordered();
    return c;
}

// Reduces each unreachable entry to its key, keeping the order, so a row can compare it with a
// plain QStringList.
QStringList keys_of(const std::vector<UnreachableSource>& sources) {
    QStringList out;
    for (const UnreachableSource& s : sources) {
        out << s.key;
    }
    return out;
}

}  // namespace

// Every expectation here assumes the deployment checked in initTestCase: Wolfx configured,
// P2PQuake and Talvo not.
class TestSourceAvailability : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void enabled_sources_sorted_by_reach_data();
    void enabled_sources_sorted_by_reach();
    void warning_line_names_every_source_and_the_file();
};

// Stops the run early if the deployment differs, because every expected row depends on which
// services are configured.
void TestSourceAvailability::initTestCase() {
    QVERIFY(deployment().wolfx.configured);
    QVERIFY(!deployment().p2pquake.configured);
    QVERIFY(!deployment().talvo.configured);
}

// Each row gives a configuration, the URLs expected to be dialable in their order, and the keys
// expected to be unreachable.
void TestSourceAvailability::enabled_sources_sorted_by_reach_data() {
    const SourceCatalog& c = catalog();
    QTest::addColumn<ConfigData>("config");
    QTest::addColumn<QStringList>("dialable");
    QTest::addColumn<QStringList>("unreachable");

    // Defaults ask for two Talvo sources, and the deployment has no Talvo service, so both are
    // unreachable and nothing can be dialled.
    QTest::newRow("fresh defaults: Talvo aggregate and typhoon poll, both unset")
        << config_with({}) << QStringList{}
        << QStringList{c.TALVO_PROJECT_ALL_URL, c.TALVO_TYPHOON_HTTP};
    // With every master switch off nothing is asked for, so both lists are empty and no warning
    // entry appears.
    QTest::newRow("nothing enabled") << config_with({{TALVO_MASTER_KEY, false},
                                                     {c.TALVO_TYPHOON_HTTP, false},
                                                     {AUX_SOURCES_MASTER_KEY, false}})
                                     << QStringList{} << QStringList{};
    // The Wolfx source is dialable because its service is configured, while the P2PQuake URL is
    // asked for but has no service.
    QTest::newRow("Wolfx beside an unset P2PQuake")
        << config_with({{TALVO_MASTER_KEY, false},
                        {c.TALVO_TYPHOON_HTTP, false},
                        {AUX_SOURCES_MASTER_KEY, true},
                        {WOLFX_MASTER_KEY, true},
                        {c.WOLFX_ALL_EEW_URL, true},
                        {c.P2PQUAKE_WSS_URL, true}})
        << QStringList{c.WOLFX_ALL_EEW_URL} << QStringList{c.P2PQUAKE_WSS_URL};
    // The auxiliary master switch off takes Wolfx with it: it is not asked for at all.
    QTest::newRow("Wolfx under a master switch that is off")
        << config_with({{TALVO_MASTER_KEY, false},
                        {c.TALVO_TYPHOON_HTTP, false},
                        {AUX_SOURCES_MASTER_KEY, false},
                        {WOLFX_MASTER_KEY, true},
                        {c.WOLFX_ALL_EEW_URL, true}})
        << QStringList{} << QStringList{};
    // A custom URL is dialable without any deployment entry, and it is the only source left once
    // the Talvo defaults are switched off.
    QTest::newRow("custom WebSocket source")
        << config_with({{TALVO_MASTER_KEY, false}, {c.TALVO_TYPHOON_HTTP, false}},
                       QStringLiteral("ws://127.0.0.1:9/feed"))
        << QStringList{QStringLiteral("ws://127.0.0.1:9/feed")} << QStringList{};
    // The Talvo master switch stays at its default here, so the aggregate is still asked for and
    // is reported unreachable beside the custom source.
    QTest::newRow("custom HTTP source beside the unset Talvo aggregate")
        << config_with({{c.TALVO_TYPHOON_HTTP, false}}, QStringLiteral("http://127.0.0.1:9/q"))
        << QStringList{QStringLiteral("http://127.0.0.1:9/q")}
        << QStringList{c.TALVO_PROJECT_ALL_URL};
}

void TestSourceAvailability::enabled_sources_sorted_by_reach() {
    QFETCH(ConfigData, config);
    QFETCH(QStringList, dialable);
    QFETCH(QStringList, unreachable);
    // Both lists come from one call, so dialable and unreachable are checked against the same
    // configuration.
    const SourceAvailability a = source_availability(config);
    QCOMPARE(a.dialable, dialable);
    QCOMPARE(keys_of(a.unreachable), unreachable);
    // nothing_dialable must follow the dialable list alone: the first row has unreachable sources
    // yet still reports nothing dialable.
    QCOMPARE(a.nothing_dialable(), dialable.isEmpty());
}

// Checks that the warning names each unreachable source with its URL and reason, and names the
// deployment file.
void TestSourceAvailability::warning_line_names_every_source_and_the_file() {
    const SourceCatalog& c = catalog();
    // The typhoon poll is on by default, so three sources are unreachable: the Talvo aggregate,
    // P2PQuake and the typhoon poll.
    const SourceAvailability unset = source_availability(config_with(
        {{TALVO_MASTER_KEY, true}, {AUX_SOURCES_MASTER_KEY, true}, {c.P2PQUAKE_WSS_URL, true}}));
    const QString line = no_dialable_source_log_line(unset, QStringLiteral("/opt/endpoints.json"));
    QVERIFY2(line.startsWith(QStringLiteral("没有可连接的数据源：")), qPrintable(line));
    // Each unreachable entry appears as "key (url): reason"; the typhoon poll is matched by its
    // key only, and the path passed in must appear too.
    for (const QString& part :
         {QStringLiteral("talvo (%1): 服务地址未在部署文件中配置").arg(c.TALVO_PROJECT_ALL_URL),
          QStringLiteral("p2pquake_ws (%1): 服务地址未在部署文件中配置").arg(c.P2PQUAKE_WSS_URL),
          QStringLiteral("talvo_typhoon"), QStringLiteral("/opt/endpoints.json")}) {
        QVERIFY2(line.contains(part), qPrintable(line + QStringLiteral(" lacks ") + part));
    }

    // With no sources and no file path, the line must say that no source is enabled and mention
    // the built-in default deployment instead of a file.
    const QString none = no_dialable_source_log_line(SourceAvailability{}, QString());
    QVERIFY2(none.contains(QStringLiteral("未启用任何数据源")), qPrintable(none));
    QVERIFY2(none.contains(QStringLiteral("内置默认部署")), qPrintable(none));
}

// Runs the tests on a core application, with no GUI.
QTEST_GUILESS_MAIN(TestSourceAvailability)
#include "test_source_availability.moc"
