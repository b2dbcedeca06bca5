/*
 * Table-driven checks of the source gate. Each gate row builds a configuration from a compact
 * settings string through config_with, turns a JSON literal into an EventRecord, and passes both
 * to should_process_data_source_message. A row passes only when the record is admitted exactly
 * when the expected reason is empty and the reason text matches word for word. A second table
 * requires resolve_parse_status_keys to return an exact ordered key list, then marks the same
 * record twice in a ParseStatusKeys to show that repeats add nothing. A last case floods the
 * status set with invented source names and requires only the custom key to remain.
 */
#include "config/config_data.h"
#include "pipeline/source_gate.h"

#include <QJsonDocument>
#include <QtTest>

using namespace lumaris;

namespace {

// A configuration with the switches of a row: "key=0/1" for sources, "flag=0/1" for parse
// switches, "provider=..." for the main provider.
ConfigData config_with(const QString& settings) {
    // Starts from the default configuration plus the default source table, so a row only states
    // the switches it changes. An empty settings string gives exactly this baseline.
    ConfigData c;
    c.apply_default_source_table();
    // Parts are split on semicolons, and SkipEmptyParts ignores a trailing or doubled one.
    // "P2P=1;AUX=1" gives the two parts "P2P=1" and "AUX=1", and an empty string runs no
    // iterations.
    for (const QString& part : settings.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // The key is the text before the first '=' and the value is everything after it, both
        // trimmed. A part with no '=', such as "-p2pquake_parse_551", yields the whole part as key
        // and an empty value.
        const QString key = part.section(QLatin1Char('='), 0, 0).trimmed();
        const QString value = part.section(QLatin1Char('='), 1).trimmed();
        // provider stores the main provider as written and skips the switch handling below, so it
        // is never read as a source or a parse flag.
        if (key == QLatin1String("provider")) {
            c.data_provider = value;
            continue;
        }
        // Only the exact text "1" turns a switch on; "0", "true" or an empty value all leave it
        // off.
        const bool on = value == QLatin1String("1");
        const SourceCatalog& cat = catalog();
        // This static table is built on the first call and reused after that. It maps the short
        // names used in rows to catalog URLs or master keys. EQSC_USGS names the entry at index 7
        // of the EQSC HTTP key list.
        static const QHash<QString, QString> aliases = {
            {QStringLiteral("KOVRA_ALL"), cat.KOVRA_ALL_URL},
            {QStringLiteral("NOWQUAKE"), cat.NOWQUAKE_CENCINT_WSS_URL},
            {QStringLiteral("EQSC_MASTER"), cat.EQSC_HTTP_MASTER},
            {QStringLiteral("EQSC_USGS"), cat.EQSC_HTTP_SOURCE_KEYS.at(7)},
            {QStringLiteral("WOLFX_ALL"), cat.WOLFX_ALL_EEW_URL},
            {QStringLiteral("WOLFX_CWA"), cat.WOLFX_CWA_EEW_URL},
            {QStringLiteral("WOLFX_CENC"), cat.WOLFX_CENC_EQLIST_URL},
            {QStringLiteral("WOLFX_JMA"), cat.WOLFX_JMA_EQLIST_URL},
            {QStringLiteral("P2P"), cat.P2PQUAKE_WSS_URL},
            {QStringLiteral("OPENQUAKE"), cat.OPENQUAKE_WS_ALL_URL},
            {QStringLiteral("TYPHOON"), cat.TALVO_TYPHOON_HTTP},
            {QStringLiteral("AUX"), AUX_SOURCES_MASTER_KEY},
            {QStringLiteral("TALVO"), TALVO_MASTER_KEY},
            {QStringLiteral("WHEWS"), WHEWS_MASTER_KEY},
            {QStringLiteral("WOLFX"), WOLFX_MASTER_KEY},
        };
        // Alias keys toggle entries in enabled_sources. Any other key is treated as a parse flag.
        if (aliases.contains(key)) {
            c.enabled_sources.set(aliases.value(key), on);
        } else if (key.startsWith(QLatin1String("-"))) {
            // A leading '-' deletes the flag instead of setting it false, so rows can test a flag
            // that is absent rather than merely off.
            c.message_config.parse_flags.remove(key.mid(1));  // a switch the configuration lacks
        } else {
            c.message_config.set_parse_flag(key, on);
        }
    }
    return c;
}

}  // namespace

// Each *_data slot fills a table, and its rows run through the slot of the same name without the
// suffix.
class TestSourceGate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gate_data();
    void gate();
    void parse_status_keys_data();
    void parse_status_keys();
    void invented_source_types_add_no_keys();
};

// Rows are grouped by the rule they probe: weather provider, JMA report exclusivity, provider-only
// sources, auxiliary sources, typhoon, and custom feeds. Reasons are compared verbatim, so any
// change to the gate's wording must be repeated here.
void TestSourceGate::gate_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("source_name");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("reason");  // empty: admitted
    // weather: one provider at a time
    QTest::newRow("talvo weather, talvo chosen")
        << ""
        << "talvo" << QByteArray(R"({"type":"weather","source_type":"weatheralarm","talvo":true})")
        << "";
    // Setting provider=kovra still rejects a kovra weather record, and the reason names talvo as
    // current. The weather provider therefore does not follow the main provider.
    QTest::newRow("kovra weather, talvo chosen")
        << "provider=kovra"
        << "kovra" << QByteArray(R"({"type":"weather","source_type":"weatheralarm","kovra":true})")
        << "已忽略消息：气象预警源「kovra」未启用（当前为 talvo）";
    // Turning off talvo_parse_weather leaves no weather source, and the reason shows 无 as current.
    // This record has no source_type, so the type field alone marks it as weather.
    QTest::newRow("no weather source")
        << "talvo_parse_weather=0"
        << "talvo" << QByteArray(R"({"type":"weather","talvo":true})")
        << "已忽略消息：气象预警源「talvo」未启用（当前为 无）";
    // JMA reports
    QTest::newRow("p2p 551 against main")
        << "P2P=1;AUX=1;p2pquake_parse_551=1"
        << "p2pquake" << QByteArray(R"({"type":"report","source_type":"p2pquake"})")
        << "已忽略消息：主源 JMA 情报已启用，互斥丢弃 P2PQuake 551";
    // With talvo_parse_jma and whews_parse_jma off and 551 on, the main-provider JMA record is the
    // one dropped. In the row above, with the JMA flags at their defaults, the p2pquake record was
    // dropped instead.
    QTest::newRow("main jma against p2p")
        << "talvo_parse_jma=0;whews_parse_jma=0;p2pquake_parse_551=1"
        << "talvo" << QByteArray(R"({"type":"report","source_type":"jma_eq","talvo":true})")
        << "已忽略消息：P2PQuake 551 已启用，互斥丢弃主源 JMA 情报";
    // With the same switches and the p2pquake source enabled, the 551 record is admitted.
    // Exclusivity drops it only while the main JMA flags are on.
    QTest::newRow("p2p 551 alone")
        << "P2P=1;talvo_parse_jma=0;whews_parse_jma=0;p2pquake_parse_551=1"
        << "p2pquake" << QByteArray(R"({"type":"report","source_type":"p2pquake"})") << "";
    // The 551 flag is deleted through the leading '-' in config_with. The gate still reports the
    // switch as closed, so a missing flag acts as off.
    QTest::newRow("p2p 551 switch absent")
        << "P2P=1;talvo_parse_jma=0;whews_parse_jma=0;-p2pquake_parse_551"
        << "p2pquake" << QByteArray(R"({"type":"report","source_type":"p2pquake"})")
        << "已忽略消息：P2PQuake 地震情報解析已关闭";
    // providers
    QTest::newRow("kovra-only source under talvo")
        << ""
        << "kovra" << QByteArray(R"({"source_type":"fssn","kovra":true})")
        << "已忽略消息：Kovra 专属源「fssn」不属于当前提供者";
    // Unlike fssn in the row above, which is rejected as belonging only to kovra, shanxi arriving
    // from talvo is admitted under the default provider.
    QTest::newRow("talvo relays shanxi too")
        << ""
        << "talvo" << QByteArray(R"({"source_type":"shanxi","talvo":true})") << "";
    // A kovra record of a general type such as cenc is rejected because the main provider is not
    // kovra. Its reason differs from the kovra-only case above.
    QTest::newRow("kovra record under talvo")
        << ""
        << "kovra" << QByteArray(R"({"source_type":"cenc","kovra":true})")
        << "已忽略消息：当前非 Kovra 提供者";
    // With kovra as provider, turning off the KOVRA_ALL aggregate blocks its records before any
    // sub-switch is named.
    QTest::newRow("kovra record, aggregate off")
        << "provider=kovra;KOVRA_ALL=0;talvo_parse_weather=0"
        << "kovra" << QByteArray(R"({"source_type":"cenc","kovra":true})")
        << "已忽略消息：Kovra 聚合连接（All）已关闭";
    // Sub-switch names come from source_type with '-' replaced by '_' after a kovra_parse_ prefix.
    // For example, cea-pr gives kovra_parse_cea_pr, and the reason quotes that flag as False.
    QTest::newRow("kovra sub-switch off")
        << "provider=kovra;KOVRA_ALL=1;kovra_parse_cea_pr=0"
        << "kovra" << QByteArray(R"({"source_type":"cea-pr","kovra":true})")
        << "已忽略消息：Kovra 子源「cea-pr」解析已关闭（kovra_parse_cea_pr=False）";
    // whews records are rejected while talvo is the default provider.
    QTest::newRow("whews under talvo")
        << ""
        << "whews" << QByteArray(R"({"source_type":"cenc","whews":true})")
        << "已忽略消息：当前非 WeJet 提供者";
    // With provider whews and its WHEWS master off, the master reason is reported whatever the
    // sub-switches are.
    QTest::newRow("whews aggregate off")
        << "provider=whews;WHEWS=0"
        << "whews" << QByteArray(R"({"source_type":"cenc","whews":true})")
        << "已忽略消息：WeJet /ws/all 已关闭";
    // The whews sub-switch is not a plain copy of source_type: sa maps to whews_parse_sa_eew.
    QTest::newRow("whews sub-switch off")
        << "provider=whews;WHEWS=1;whews_parse_sa_eew=0"
        << "whews" << QByteArray(R"({"source_type":"sa","whews":true})")
        << "已忽略消息：WeJet 子源「sa」解析已关闭（whews_parse_sa_eew=False）";
    // Turning off the TALVO master rejects talvo records even though their own sub-switch stays at
    // its default.
    QTest::newRow("talvo all flags off")
        << "TALVO=0"
        << "talvo" << QByteArray(R"({"source_type":"cea","talvo":true})")
        << "已忽略消息：Talvo Project 国际源均未启用";
    // With the master on, turning off the single sub-switch talvo_parse_cea rejects a cea record.
    QTest::newRow("talvo sub-switch off")
        << "talvo_parse_cea=0"
        << "talvo" << QByteArray(R"({"source_type":"cea","talvo":true})")
        << "已忽略消息：Talvo Project 子源「cea」未启用或解析已关闭";
    // auxiliary sources
    QTest::newRow("nowquake off") << ""
                                  << "cenc-ir" << QByteArray(R"({"source_type":"cenc-ir"})")
                                  << "已忽略消息：CENC 烈度速报（Nowquake）已关闭";
    // The row above shows the default table leaves the NOWQUAKE source off. Here EQSC_MASTER off
    // rejects an eqsc record with the master reason.
    QTest::newRow("eqsc master off")
        << "EQSC_MASTER=0"
        << "eqsc_usgs" << QByteArray(R"({"source_type":"eqsc_usgs","eqsc":true})")
        << "已忽略消息：EQSC 总开关已关闭";
    // With the master and the URL on, eqsc_parse_usgs decides. The flag is eqsc_parse_ followed by
    // the part of source_type after eqsc_, so eqsc_usgs gives eqsc_parse_usgs.
    QTest::newRow("eqsc sub-switch off")
        << "EQSC_MASTER=1;EQSC_USGS=1;eqsc_parse_usgs=0"
        << "eqsc_usgs" << QByteArray(R"({"source_type":"eqsc_usgs","eqsc":true})")
        << "已忽略消息：EQSC 子源「eqsc_usgs」解析已关闭（eqsc_parse_usgs=False）";
    // Master on but the URL entry off: the reason ends with the catalog key itself, so the
    // expected text is built from catalog() rather than written out.
    QTest::newRow("eqsc url off") << "EQSC_MASTER=1;EQSC_USGS=0"
                                  << "eqsc_usgs"
                                  << QByteArray(R"({"source_type":"eqsc_usgs","eqsc":true})")
                                  << QStringLiteral("已忽略消息：EQSC HTTP 源已关闭: ") +
                                         catalog().EQSC_HTTP_SOURCE_KEYS.at(7);
    // AUX off wins over WOLFX=1: the auxiliary master is reported instead of the wolfx switch.
    QTest::newRow("aux master off")
        << "AUX=0;WOLFX=1"
        << "wolfx_jma_eew" << QByteArray(R"({"source_type":"wolfx_jma_eew"})")
        << "已忽略消息：辅助数据源总开关已关闭";
    // With AUX on but both the wolfx master and the all_eew URL off, the reason names the global
    // wolfx switch.
    QTest::newRow("wolfx off") << "AUX=1;WOLFX=0;WOLFX_ALL=0"
                               << "wolfx_jma_eew"
                               << QByteArray(R"({"source_type":"wolfx_jma_eew"})")
                               << "已忽略消息：Wolfx 全局辅助源已关闭";
    // Enabling only the CWA URL moves the reason to the all_eew aggregate, which is the feed
    // reported as off for a wolfx_jma_eew record.
    QTest::newRow("wolfx taiwan line only")
        << "AUX=1;WOLFX=0;WOLFX_ALL=0;WOLFX_CWA=1"
        << "wolfx_jma_eew" << QByteArray(R"({"source_type":"wolfx_jma_eew"})")
        << "已忽略消息：Wolfx 聚合预警（all_eew）已关闭";
    // wolfx_cenc records depend on their own list URL WOLFX_CENC even while the wolfx master is
    // on.
    QTest::newRow("wolfx cenc list off")
        << "AUX=1;WOLFX=1;WOLFX_CENC=0"
        << "wolfx_cenc" << QByteArray(R"({"source_type":"wolfx_cenc"})")
        << "已忽略消息：Wolfx 中国地震台网地震信息已关闭";
    // With AUX and WOLFX on and the default table otherwise, a wolfx_jma_eew record is admitted.
    QTest::newRow("wolfx jma warning")
        << "AUX=1;WOLFX=1"
        << "wolfx_jma_eew" << QByteArray(R"({"source_type":"wolfx_jma_eew"})") << "";
    // With AUX on and P2P off, a p2pquake_eew warning is rejected with the p2pquake master reason.
    QTest::newRow("p2p off") << "AUX=1;P2P=0"
                             << "p2pquake_eew"
                             << QByteArray(R"({"type":"warning","source_type":"p2pquake_eew"})")
                             << "已忽略消息：P2PQuake 总开关已关闭";
    // With P2P on, tsunami records answer to p2pquake_parse_552.
    QTest::newRow("p2p tsunami switch off")
        << "AUX=1;P2P=1;p2pquake_parse_552=0"
        << "p2pquake_tsunami" << QByteArray(R"({"source_type":"p2pquake_tsunami"})")
        << "已忽略消息：P2PQuake 津波予報解析已关闭";
    // With the OPENQUAKE master off, openquake records are rejected with the master reason.
    QTest::newRow("pancakes off") << "AUX=1;OPENQUAKE=0"
                                  << "openquake_gq"
                                  << QByteArray(
                                         R"({"source_type":"openquake_gq","openquake":true})")
                                  << "已忽略消息：PancakesAPI 总开关已关闭";
    // The source name is openquake, while source_type carries the sub-source. The flag is built
    // from source_type, so openquake_nmefc gives openquake_parse_nmefc.
    QTest::newRow("pancakes sub-switch off")
        << "AUX=1;OPENQUAKE=1;openquake_parse_nmefc=0"
        << "openquake" << QByteArray(R"({"source_type":"openquake_nmefc","openquake":true})")
        << "已忽略消息：PancakesAPI "
           "子源「openquake_nmefc」解析已关闭（openquake_parse_nmefc=False）";
    // typhoon records answer only to the typhoon switch
    QTest::newRow("typhoon under talvo, kovra flagged")
        << "TYPHOON=1"
        << "talvo_typhoon"
        << QByteArray(R"({"source_type":"talvo_typhoon","talvo_typhoon":true,"kovra":true})") << "";
    // The row above shows that a kovra flag on a typhoon record does not trigger the provider
    // check. Here TYPHOON=0 alone is enough to reject, and the reason quotes the source name.
    QTest::newRow("typhoon off") << "TYPHOON=0"
                                 << "talvo_typhoon"
                                 << QByteArray(
                                        R"({"source_type":"talvo_typhoon","talvo_typhoon":true})")
                                 << "已忽略消息：台风 HTTP 源「talvo_typhoon」已关闭";
    // A custom warning is admitted with default settings, so no provider or master check rejects
    // it.
    QTest::newRow("custom source")
        << ""
        << "custom" << QByteArray(R"({"type":"warning","source_type":"custom"})") << "";
}

// Each record is parsed fresh. A malformed literal gives an empty object rather than a failure, so
// a typo quietly changes the case under test.
void TestSourceGate::gate() {
    QFETCH(QString, settings);
    QFETCH(QString, source_name);
    QFETCH(QByteArray, record);
    QFETCH(QString, reason);
    const ConfigData config = config_with(settings);
    QString why;
    // The reason is compared first, so a mismatch shows which rule fired. The admission check then
    // ties the two results: an admitted record must leave why empty, and a rejected one must set
    // it.
    const bool admitted = should_process_data_source_message(
        config, source_name, EventRecord(QJsonDocument::fromJson(record).object()), &why);
    QCOMPARE(why, reason);
    QCOMPARE(admitted, reason.isEmpty());
}

void TestSourceGate::parse_status_keys_data() {
    QTest::addColumn<QString>("source_name");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("keys");
    const SourceCatalog& c = catalog();
    // A wolfx_jma_eew record resolves to the single key ali_all_parse_nied, while wolfx_cenc
    // resolves to its list URL. A key need not share the source's own name.
    QTest::newRow("wolfx warning")
        << "wolfx_jma_eew" << QByteArray(R"({"source_type":"wolfx_jma_eew"})")
        << QStringList{QStringLiteral("ali_all_parse_nied")};
    QTest::newRow("wolfx list") << "wolfx_cenc" << QByteArray(R"({"source_type":"wolfx_cenc"})")
                                << QStringList{c.WOLFX_CENC_EQLIST_URL};
    // eqsc resolves to three keys in a fixed order: the parse flag, the URL entry at index 7, then
    // the HTTP master.
    QTest::newRow("eqsc") << "eqsc_usgs" << QByteArray(R"({"source_type":"eqsc_usgs","eqsc":true})")
                          << QStringList{QStringLiteral("eqsc_parse_usgs"),
                                         c.EQSC_HTTP_SOURCE_KEYS.at(7), c.EQSC_HTTP_MASTER};
    // source_type may be non-ASCII text; the whews tsunami-info type maps to whews_parse_tsunami.
    QTest::newRow("whews tsunami info")
        << "whews" << QByteArray(R"({"source_type":"海啸信息","whews":true})")
        << QStringList{QStringLiteral("whews_parse_tsunami")};
    // For talvo, source_type jma resolves to the warning flag talvo_parse_jma_eew. This is a
    // different flag from talvo_parse_jma, which the gate rows switch for JMA reports.
    QTest::newRow("talvo jma warning")
        << "talvo" << QByteArray(R"({"source_type":"jma","talvo":true})")
        << QStringList{QStringLiteral("talvo_parse_jma_eew")};
    // kovra source types become flag names by replacing '-' with '_': fssn-cmt gives
    // kovra_parse_fssn_cmt.
    QTest::newRow("kovra code") << "kovra"
                                << QByteArray(R"({"source_type":"fssn-cmt","kovra":true})")
                                << QStringList{QStringLiteral("kovra_parse_fssn_cmt")};
    // Typhoon records resolve only to the catalog's typhoon HTTP key, with no parse flag.
    QTest::newRow("typhoon") << "talvo_typhoon" << QByteArray(R"({"source_type":"talvo_typhoon"})")
                             << QStringList{c.TALVO_TYPHOON_HTTP};
    QTest::newRow("p2p eew") << "p2pquake_eew" << QByteArray(R"({"source_type":"p2pquake_eew"})")
                             << QStringList{QStringLiteral("p2pquake_parse_556")};
    // The sub-source flag comes before the shared websocket URL in the result.
    QTest::newRow("pancakes") << "openquake"
                              << QByteArray(R"({"source_type":"openquake_gq","openquake":true})")
                              << QStringList{QStringLiteral("openquake_parse_gq"),
                                             c.OPENQUAKE_WS_ALL_URL};
    // A source named by a URL resolves to custom plus the URL itself; its source_type globalquake
    // adds nothing.
    QTest::newRow("custom http") << "https://mine.example/feed"
                                 << QByteArray(R"({"source_type":"globalquake"})")
                                 << QStringList{QStringLiteral("custom"),
                                                QStringLiteral("https://mine.example/feed")};
    // A custom feed whose source_type is a known kovra sub-source picks up that sub-source flag
    // first, then custom.
    QTest::newRow("custom feed naming a Kovra sub-source")
        << "custom" << QByteArray(R"({"source_type":"cea-pr"})")
        << QStringList{QStringLiteral("kovra_parse_cea_pr"), QStringLiteral("custom")};
    // When both the name and the source_type are the feed's own, no keys result, so unknown names
    // never enter the status set.
    QTest::newRow("custom feed's own name")
        << "my_station" << QByteArray(R"({"source_type":"my_station"})") << QStringList{};
}

// Uses a plain ConfigData without apply_default_source_table, unlike the gate rows.
void TestSourceGate::parse_status_keys() {
    QFETCH(QString, source_name);
    QFETCH(QByteArray, record);
    QFETCH(QStringList, keys);
    ConfigData config;
    const EventRecord r(QJsonDocument::fromJson(record).object());
    QCOMPARE(resolve_parse_status_keys(config, source_name, r), keys);
    ParseStatusKeys status;
    // Marking twice must leave exactly as many stored keys as one resolution returns. The status
    // set removes repeats and adds nothing beyond the resolved keys.
    status.mark_source_parsed(config, source_name, r);
    status.mark_source_parsed(config, source_name, r);
    QCOMPARE(status.get_parsed_status_keys().size(), static_cast<qsizetype>(keys.size()));
}

void TestSourceGate::invented_source_types_add_no_keys() {
    // A user's feed naming each record anew, as delivered by the custom source.
    ConfigData config;
    ParseStatusKeys status;
    // Each of the 5000 iterations marks a record under its own invented name and again under
    // custom. Only custom may remain, so the set stays bounded however many names a feed invents.
    for (int i = 0; i < 5000; ++i) {
        const QString name = QStringLiteral("station-%1").arg(i);
        const EventRecord r(QJsonObject{{QStringLiteral("source_type"), name}});
        status.mark_source_parsed(config, name, r);
        status.mark_source_parsed(config, QStringLiteral("custom"), r);
    }
    QCOMPARE(status.get_parsed_status_keys(), QSet<QString>{QStringLiteral("custom")});
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication with no display. The moc include
// provides the Q_OBJECT code for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSourceGate)
#include "test_source_gate.moc"
