/*
 * Exercises the Wolfx adapter through Qt Test: data tables pair a fixture file, a JSON patch laid
 * over it, a connection route and an optional configuration tweak with the record fields that must
 * appear and the keys that must be absent. Each row runs through apply_tweak, patched and parse,
 * and check_record judges the outcome. Other tests cover the list fingerprint memory kept inside
 * one adapter instance, choosing the entry of a list frame, the query commands built from the
 * source table, the query-answer check and the registry. A mutation sweep over the fixtures closes
 * the file, and init resets config_ before every test function.
 */
#include "adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/wolfx_adapter.h"
#include "config/source_catalog.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;
using test::check_record;
using test::fixture;
using test::patched;

namespace {

// Turns a bare fixture name into its relative path, e.g. "jma_eew" gives "wolfx/jma_eew.json". The
// tables, fixture and patched all take that path.
QString f(const char* name) {
    return QStringLiteral("wolfx/%1.json").arg(QLatin1String(name));
}

// A configuration change of a table row: "off:<switch>", "missing:<switch>", "on:<key>"
// (an enable key of the source table).
void apply_tweak(test::TestConfig& config, const QString& tweak) {
    // Most rows pass an empty tweak, which leaves the configuration as init left it.
    if (tweak.isEmpty()) {
        return;
    }
    const QString kind = tweak.section(QLatin1Char(':'), 0, 0);
    const QString name = tweak.section(QLatin1Char(':'), 1);
    // All three kinds share one change call. A kind that matches none of the branches changes
    // nothing.
    config.change([&](ConfigData& c) {
        if (kind == QLatin1String("off")) {
            c.message_config.set_parse_flag(name, false);
        } else if (kind == QLatin1String("missing")) {
            // Removing the flag differs from setting it false, so a row can check how an absent
            // switch is treated.
            c.message_config.parse_flags.remove(name);
        } else if (kind == QLatin1String("on")) {
            c.enabled_sources.set(name, true);
        }
    });
}

}  // namespace

// Qt Test runs each private slot as a test function. A slot ending in _data supplies the rows for
// the slot of the same name without that suffix.
class TestWolfxAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before every test function. Resetting config_ here keeps one function's
    // enabled sources and switches from reaching the next.
    void init() { config_.reset(); }

    void warnings_data();
    void warnings();
    void warning_area_rows();
    void lenient_numbers_data();
    void lenient_numbers();

    void lists_data();
    void lists();
    void list_fingerprint_memory();
    void list_latest_entry();

    void query_commands();
    void query_answers_data();
    void query_answers();
    void answer_test_leaves_list_memory_alone();

    void registry_and_type();
    void junk_anywhere_never_crashes();

private:
    // Declared before config_, so it is constructed first and destroyed last.
    test::TestHome home_;
    test::TestConfig config_;
};

// ---------------------------------------------------------------- warnings

void TestWolfxAdapter::warnings_data() {
    // The columns are the fixture path, a patch merged over it, the route the adapter serves, a
    // config tweak, the expected record fragment and the keys that must be missing.
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("tweak");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // Rows pick one of these two routes, which decides which connection the adapter is built for.
    const QString all = WOLFX_ALL_EEW_ROUTE;
    const QString cwa = WOLFX_CWA_EEW_ROUTE;

    // The unpatched JMA fixture gives the full record. jma_method and jma_omit_depth must be
    // absent for an ordinary bulletin.
    QTest::newRow("JMA warning")
        << f("jma_eew") << QByteArray() << all << QString()
        << QByteArray(R"j({"type":"warning","source_type":"wolfx_jma_eew","magnitude":7.4,
            "latitude":37.6,"longitude":137.2,"depth":10,"place_name":"石川県能登地方",
            "shock_time":"2024-01-01 15:10:09","event_id":"20240101161010","updates":5,
            "epiIntensity":"7","final":false,"cancel":false,"kovra":false,"whews":false,
            "organization":"日本气象厅（Wolfx）","warn_area_type":"警報","wolfx_issue_source":"東京",
            "wolfx_issue_status":"通常","wolfx_jma_title":"緊急地震速報（警報）",
            "wolfx_jma_code_type":"Ｍ、最大予測震度及び主要動到達予測時刻の緊急地震速報",
            "wolfx_jma_accuracy_epicenter":"IPF 法（5 点以上）","wolfx_jma_accuracy_depth":"IPF 法（5 点以上）",
            "wolfx_jma_accuracy_magnitude":"防災科研システム",
            "wolfx_jma_max_int_change":{"string":"最大予測震度が上昇","reason":"不明、未設定時、キャンセル時"}})j")
        << QStringList{QStringLiteral("jma_method"), QStringLiteral("jma_omit_depth")};
    // The expected 7.4 is the fixture's own value, so neither the patched Magnitude 3.0 nor
    // magnitude 2.0 replaces it.
    QTest::newRow("Magunitude wins over Magnitude")
        << f("jma_eew") << QByteArray(R"j({"Magnitude":3.0,"magnitude":2.0})j") << all << QString()
        << QByteArray(R"j({"magnitude":7.4})j") << QStringList();
    // With Magunitude null, the text "6.1" in Magnitude is read as the number 6.1.
    QTest::newRow("Magnitude when Magunitude is absent, as text")
        << f("jma_eew") << QByteArray(R"j({"Magunitude":null,"Magnitude":"6.1"})j") << all
        << QString() << QByteArray(R"j({"magnitude":6.1})j") << QStringList();
    // isAssumption alone turns the record into a PLUM one. Magnitude becomes 0, depth is dropped
    // and the place gains the （PLUM） prefix.
    QTest::newRow("PLUM: magnitude 0, no depth, place prefixed")
        << f("jma_eew") << QByteArray(R"j({"isAssumption":true})j") << all << QString()
        << QByteArray(R"j({"magnitude":0,"jma_method":"PLUM","jma_omit_depth":true,
            "place_name":"（PLUM）石川県能登地方"})j")
        << QStringList{QStringLiteral("depth")};
    // The hypocenter already begins with the prefix, so it is kept as given rather than prefixed
    // again.
    QTest::newRow("PLUM place already prefixed is not prefixed twice")
        << f("jma_eew")
        << QByteArray(R"j({"isAssumption":true,"Hypocenter":"（PLUM）石川県能登"})j") << all
        << QString() << QByteArray(R"j({"place_name":"（PLUM）石川県能登"})j") << QStringList();
    // This OriginalText patch alone gives the Level method, with the same zero magnitude, omitted
    // depth and prefixed place as PLUM.
    QTest::newRow("Level (telegram 35)")
        << f("jma_eew") << QByteArray(R"j({"OriginalText":"35 04 00 240101161050 C11"})j") << all
        << QString() << QByteArray(R"j({"magnitude":0,"jma_method":"Level","jma_omit_depth":true,
            "place_name":"（Level）石川県能登地方"})j")
        << QStringList{QStringLiteral("depth")};
    // A single-station IPF epicenter drops the depth like PLUM does, but the magnitude stays at
    // the fixture's 7.4.
    QTest::newRow("IPF single station: no depth, magnitude kept")
        << f("jma_eew") << QByteArray(R"j({"Accuracy":{"Epicenter":"IPF 法（1 点）"}})j") << all
        << QString() << QByteArray(R"j({"magnitude":7.4,"jma_method":"IPF","jma_omit_depth":true,
            "place_name":"（IPF）石川県能登地方"})j")
        << QStringList{QStringLiteral("depth")};
    // Depth 400 gives the 深発 method and prefix while keeping the depth, so jma_omit_depth stays
    // absent. The 不明 intensity removes epiIntensity.
    QTest::newRow("deep event with unknown intensity")
        << f("jma_eew") << QByteArray(R"j({"Depth":400,"MaxIntensity":"不明"})j") << all
        << QString()
        << QByteArray(
               R"j({"depth":400,"jma_method":"深発","place_name":"（深発）石川県能登地方"})j")
        << QStringList{QStringLiteral("epiIntensity"), QStringLiteral("jma_omit_depth")};
    // 不明 in MaxIntensity removes epiIntensity and leaves the rest of the record intact.
    QTest::newRow("intensity 不明 gives no intensity")
        << f("jma_eew") << QByteArray(R"j({"MaxIntensity":"不明"})j") << all << QString()
        << QByteArray(R"j({"magnitude":7.4})j") << QStringList{QStringLiteral("epiIntensity")};
    // A blank Hypocenter falls back to the name of the first warning area in the fixture.
    QTest::newRow("no place: first warning area")
        << f("jma_eew") << QByteArray(R"j({"Hypocenter":" "})j") << all << QString()
        << QByteArray(R"j({"place_name":"石川県能登"})j") << QStringList();
    // WarnArea here is a single object with no Type, so the class comes from the bracketed part of
    // the title.
    QTest::newRow("class from the title when areas have none")
        << f("jma_eew")
        << QByteArray(
               R"j({"Title":"緊急地震速報(予報)","WarnArea":{"Chiiki":"石川県能登","Shindo1":"4"}})j")
        << all << QString() << QByteArray(R"j({"warn_area_type":"予報"})j") << QStringList();
    // An empty WarnArea list with isWarn false still gives the 予報 class, and wolfx_warn_areas is
    // left out entirely.
    QTest::newRow("class from isWarn false")
        << f("jma_eew") << QByteArray(R"j({"Title":"緊急地震速報","WarnArea":[],"isWarn":false})j")
        << all << QString() << QByteArray(R"j({"warn_area_type":"予報"})j")
        << QStringList{QStringLiteral("wolfx_warn_areas")};
    // With all three nulled, the record carries neither warn_area_type nor wolfx_jma_title.
    QTest::newRow("no class at all")
        << f("jma_eew") << QByteArray(R"j({"Title":null,"WarnArea":null,"isWarn":null})j") << all
        << QString() << QByteArray(R"j({"magnitude":7.4})j")
        << QStringList{QStringLiteral("warn_area_type"), QStringLiteral("wolfx_jma_title")};
    QTest::newRow("no report number: updates null")
        << f("jma_eew") << QByteArray(R"j({"Serial":null})j") << all << QString()
        << QByteArray(R"j({"updates":null})j") << QStringList();
    // A serial given as text is read as a number, and 0 counts as no report number, giving updates
    // null.
    QTest::newRow("report number as text, zero is none")
        << f("jma_eew") << QByteArray(R"j({"Serial":"0"})j") << all << QString()
        << QByteArray(R"j({"updates":null})j") << QStringList();
    // An empty EventID is replaced by source type, underscore and display time: "wolfx_jma_eew" +
    // "_" + "2024-01-01 15:10:09".
    QTest::newRow("no id: source type and display time")
        << f("jma_eew") << QByteArray(R"j({"EventID":""})j") << all << QString()
        << QByteArray(R"j({"event_id":"wolfx_jma_eew_2024-01-01 15:10:09"})j") << QStringList();
    // Without an id and a time, the fallback id stays empty and shock_time is an empty string.
    QTest::newRow("no id, no time: empty id")
        << f("jma_eew") << QByteArray(R"j({"EventID":null,"OriginTime":null})j") << all << QString()
        << QByteArray(R"j({"event_id":"","shock_time":""})j") << QStringList();
    // The lower-case depth "30km" supplies 30 once its unit is stripped.
    QTest::newRow("depth null or with unit")
        << f("jma_eew") << QByteArray(R"j({"Depth":"__null__","depth":"30km"})j") << all
        << QString() << QByteArray(R"j({"depth":30})j") << QStringList();
    QTest::newRow("training bulletin") << f("jma_eew") << QByteArray(R"j({"isTraining":true})j")
                                       << all << QString() << QByteArray() << QStringList();
    // is_training given as the text "true" counts like the boolean isTraining.
    QTest::newRow("training, snake case")
        << f("sc_eew") << QByteArray(R"j({"is_training":"true"})j") << all << QString()
        << QByteArray() << QStringList();
    QTest::newRow("JMA switch off") << f("jma_eew") << QByteArray() << all
                                    << "off:ali_all_parse_nied" << QByteArray() << QStringList();
    // Removing the cq_eew switch from the parse flags still lets the Chongqing warning through.
    QTest::newRow("missing switch counts as on")
        << f("cq_eew") << QByteArray() << all << "missing:ali_all_parse_cq_eew"
        << QByteArray(R"j({"source_type":"wolfx_cq_eew"})j") << QStringList();
    // The Sichuan intensity stays the number 6, the depth is absent and the JMA-only fields are
    // not set.
    QTest::newRow("Sichuan: Beijing time, numeric intensity, null depth")
        << f("sc_eew") << QByteArray() << all << QString()
        << QByteArray(
               R"j({"source_type":"wolfx_sc_eew","magnitude":4.5,"place_name":"四川宜宾市珙县",
            "shock_time":"2024-01-01 12:00:10","updates":3,"epiIntensity":6,
            "event_id":"20240101121010.0001_1","organization":"四川省地震局（Wolfx）"})j")
        << QStringList{QStringLiteral("depth"), QStringLiteral("warn_area_type"),
                       QStringLiteral("wolfx_jma_title")};
    QTest::newRow("Sichuan switch off")
        << f("sc_eew") << QByteArray() << all << "off:ali_all_parse_early_est" << QByteArray()
        << QStringList();
    // The CENC fixture's magnitude 4.2 is read from its Magnitude spelling.
    QTest::newRow("CENC spells Magnitude")
        << f("cenc_eew") << QByteArray() << all << QString()
        << QByteArray(
               R"j({"source_type":"wolfx_cenc_eew","magnitude":4.2,"depth":10,"epiIntensity":5,
            "organization":"中国地震台网（Wolfx）"})j")
        << QStringList();
    QTest::newRow("Fujian final report")
        << f("fj_eew") << QByteArray() << all << QString()
        << QByteArray(R"j({"source_type":"wolfx_fj_eew","final":true,"updates":2})j")
        << QStringList{QStringLiteral("epiIntensity"), QStringLiteral("depth")};
    QTest::newRow("Fujian switch off")
        << f("fj_eew") << QByteArray() << all << "off:ali_all_parse_jma_volcano" << QByteArray()
        << QStringList();
    // isCancel true sets cancel, and the fixture's depth with a unit is read as 8.
    QTest::newRow("Chongqing cancellation, depth with unit")
        << f("cq_eew") << QByteArray(R"j({"isCancel":true})j") << all << QString()
        << QByteArray(R"j({"cancel":true,"depth":8})j") << QStringList();
    // For non-JMA sources the class is taken from the single area's Type.
    QTest::newRow("non-JMA warning class from its area")
        << f("cenc_eew") << QByteArray(R"j({"WarnArea":{"Chiiki":"喀什","Type":"预警"}})j") << all
        << QString() << QByteArray(R"j({"warn_area_type":"预警"})j") << QStringList();
    // A Taiwanese frame arriving on the aggregate route gives no record, while the next row on its
    // own route does.
    QTest::newRow("Taiwan on the aggregate connection")
        << f("cwa_eew") << QByteArray() << all << QString() << QByteArray() << QStringList();
    QTest::newRow("Taiwan on its own connection")
        << f("cwa_eew") << QByteArray() << cwa << QString()
        << QByteArray(R"j({"source_type":"wolfx_cwa_eew","magnitude":7.2,"epiIntensity":"6強",
            "organization":"台湾中央气象署（Wolfx）","event_id":"1130072"})j")
        << QStringList();
    // JMA frames are refused on the Taiwanese route, so the route limits which types are accepted.
    QTest::newRow("JMA on the Taiwanese connection")
        << f("jma_eew") << QByteArray() << cwa << QString() << QByteArray() << QStringList();
    // The type is trimmed and compared without case, so " SC_EEW " matches sc_eew.
    QTest::newRow("type with case and blanks")
        << f("sc_eew") << QByteArray(R"j({"type":" SC_EEW "})j") << all << QString()
        << QByteArray(R"j({"source_type":"wolfx_sc_eew"})j") << QStringList();
    QTest::newRow("unknown type") << f("sc_eew") << QByteArray(R"j({"type":"gd_eew"})j") << all
                                  << QString() << QByteArray() << QStringList();
    QTest::newRow("heartbeat") << f("sc_eew") << QByteArray(R"j({"type":"heartbeat"})j") << all
                               << QString() << QByteArray() << QStringList();
    QTest::newRow("no type") << f("sc_eew") << QByteArray(R"j({"type":null})j") << all << QString()
                             << QByteArray() << QStringList();
    // A latitude beyond 90 sets both coordinates to 0, not only the latitude.
    QTest::newRow("coordinates off the globe")
        << f("sc_eew") << QByteArray(R"j({"Latitude":"95.5","Longitude":104.87})j") << all
        << QString() << QByteArray(R"j({"latitude":0,"longitude":0})j") << QStringList();
}

void TestWolfxAdapter::warnings() {
    QFETCH(QString, base);
    QFETCH(QByteArray, patch);
    QFETCH(QString, route);
    QFETCH(QString, tweak);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    apply_tweak(config_, tweak);
    const QJsonObject frame = patched(base, patch);
    // The URL is built from the route minus its first six characters. A route like "wolfx_all_eew"
    // ends the URL in "all_eew".
    WolfxAdapter adapter(route, QStringLiteral("wss://wolfx.example/") + route.mid(6));
    // The same route is also set as the manager source type before parse runs.
    adapter._manager_source_type = route;
    const std::optional<EventRecord> r = adapter.parse(frame);
    check_record(r, expected, absent);
    if (r) {
        // For warnings the raw data is the whole frame. The list test compares against the No1
        // entry instead.
        QCOMPARE(r->raw_data(), QJsonValue(frame));
        QCOMPARE(adapter.get_message_type(*r), QStringLiteral("warning"));
    }
    // The frame's text gives the same.
    QCOMPARE(adapter.parse(QString::fromUtf8(QJsonDocument(frame).toJson())), r);
}

// A mixed WarnArea list. The string element is dropped, which is why three rows are expected from
// four elements.
void TestWolfxAdapter::warning_area_rows() {
    const QJsonObject frame = patched(f("jma_eew"), R"j({"WarnArea":[
        {"Chiiki":"石川県能登","Shindo1":"７","Shindo2":"６強","Time":"16:10:11","Type":"警報","Arrive":true},
        {"Chiiki":"","chiiki":"富山県東部","shindo1":"5-","Time":null,"time":"16:10:40","Arrive":""},
        {"chiiki":"佐渡","arrive":false,"type":" "},
        "not an area"]})j");
    const auto r = WolfxAdapter().parse(frame);
    QVERIFY(r);
    const QJsonArray rows = r->value(QStringLiteral("wolfx_warn_areas")).toArray();
    QCOMPARE(rows.size(), 3);
    const QJsonObject first = rows.at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("chiiki")).toString(), QStringLiteral("石川県能登"));
    QCOMPARE(first.value(QStringLiteral("shindo2")).toString(), QStringLiteral("６強"));
    // A boolean Arrive is kept as a boolean.
    QCOMPARE(first.value(QStringLiteral("arrive")), QJsonValue(true));
    QCOMPARE(first.value(QStringLiteral("warn_type")).toString(), QStringLiteral("警報"));
    // Lower-case members stand in for empty or missing capitalised ones; Arrive counts even
    // when empty.
    const QJsonObject second = rows.at(1).toObject();
    QCOMPARE(second.value(QStringLiteral("chiiki")).toString(), QStringLiteral("富山県東部"));
    QCOMPARE(second.value(QStringLiteral("shindo1")).toString(), QStringLiteral("5-"));
    QCOMPARE(second.value(QStringLiteral("time")).toString(), QStringLiteral("16:10:40"));
    // An empty Arrive string is kept as an empty string rather than dropped or turned into false.
    QCOMPARE(second.value(QStringLiteral("arrive")), QJsonValue(QString()));
    QVERIFY(!second.contains(QStringLiteral("warn_type")));
    const QJsonObject third = rows.at(2).toObject();
    QCOMPARE(third.value(QStringLiteral("arrive")), QJsonValue(false));
    // A row with no shindo value at all holds null for shindo1.
    QVERIFY(third.value(QStringLiteral("shindo1")).isNull());
    // A blank Type " " yields no warn_type key, the same as a missing Type.
    QVERIFY(!third.contains(QStringLiteral("warn_type")));
    // The record's class matches the first row's Type, 警報.
    QCOMPARE(r->text(QStringLiteral("warn_area_type")), QStringLiteral("警報"));
}

void TestWolfxAdapter::lenient_numbers_data() {
    // Each value sits in a one-element array because QJsonDocument holds only an array or an
    // object at its top level.
    QTest::addColumn<QByteArray>("json");  // [value]
    QTest::addColumn<double>("expected");  // with fallback -1
    QTest::newRow("number") << QByteArray("[5.5]") << 5.5;
    QTest::newRow("text with blanks") << QByteArray(R"j([" 5.5 "])j") << 5.5;
    // The trailing unit is dropped, so "10km" gives 10.
    QTest::newRow("unit") << QByteArray(R"j(["10km"])j") << 10.0;
    QTest::newRow("unit with capitals and blank") << QByteArray(R"j(["10 KM"])j") << 10.0;
    // The sign survives and a non-ASCII unit is stripped too.
    QTest::newRow("signed") << QByteArray(R"j(["-3.25度"])j") << -3.25;
    // Empty text, null, words, booleans and nested arrays all give the fallback -1.
    QTest::newRow("empty") << QByteArray(R"j([""])j") << -1.0;
    QTest::newRow("null") << QByteArray("[null]") << -1.0;
    QTest::newRow("words") << QByteArray(R"j(["ごく浅い"])j") << -1.0;
    QTest::newRow("boolean") << QByteArray("[true]") << -1.0;
    QTest::newRow("overflow") << QByteArray(R"j(["1e400"])j") << 1.0;
    QTest::newRow("list") << QByteArray("[[1]]") << -1.0;
}

void TestWolfxAdapter::lenient_numbers() {
    QFETCH(QByteArray, json);
    QFETCH(double, expected);
    const QJsonValue v = QJsonDocument::fromJson(json).array().at(0);
    QCOMPARE(WolfxAdapter::_to_float(v, -1.0), expected);
}

// ---------------------------------------------------------------- lists

void TestWolfxAdapter::lists_data() {
    // There is no route column. Every list row runs on the aggregate warning route.
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("tweak");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // Rows enable a list by prefixing "on:" to its URL from the catalog, which apply_tweak then
    // sets in enabled_sources.
    const SourceCatalog& c = catalog();

    // Without the tweak the list source stays off and the frame gives no record.
    QTest::newRow("CENC list switched off (default)")
        << f("cenc_eqlist") << QByteArray() << QString() << QByteArray() << QStringList();
    QTest::newRow("CENC list")
        << f("cenc_eqlist") << QByteArray() << QStringLiteral("on:") + c.WOLFX_CENC_EQLIST_URL
        << QByteArray(
               R"j({"type":"report","source_type":"wolfx_cenc","magnitude":4.2,"latitude":39.7,
            "longitude":77.1,"depth":10,"place_name":"新疆喀什地区伽师县","shock_time":"2024-01-01 12:01:04",
            "organization":"中国地震台网中心（Wolfx）","event_id":"4f6a0e1c2b9d8e7f6a5b4c3d2e1f0a9b",
            "info_type":"正式测定","intensity":"6","epiIntensity":"6","kovra":false,"whews":false})j")
        << QStringList{QStringLiteral("updates"), QStringLiteral("cancel")};
    // AUTOMATIC gives the 自动测定 info type. A blank intensity removes both intensity keys, the
    // EventID is trimmed, and an empty depth is left out.
    QTest::newRow("CENC automatic, blank intensity, own id, blank depth")
        << f("cenc_eqlist")
        << QByteArray(
               R"j({"No1":{"type":"AUTOMATIC","intensity":" ","EventID":" cc2024 ","depth":""}})j")
        << QStringLiteral("on:") + c.WOLFX_CENC_EQLIST_URL
        << QByteArray(R"j({"info_type":"自动测定","event_id":"cc2024"})j")
        << QStringList{QStringLiteral("intensity"), QStringLiteral("epiIntensity"),
                       QStringLiteral("depth")};
    QTest::newRow("JMA list switched off (default)")
        << f("jma_eqlist") << QByteArray() << QString() << QByteArray() << QStringList();
    QTest::newRow("JMA list: JST, depth with unit, shindo, title, info")
        << f("jma_eqlist") << QByteArray() << QStringLiteral("on:") + c.WOLFX_JMA_EQLIST_URL
        << QByteArray(R"j({"source_type":"wolfx_jma_eqlist","magnitude":7.6,"depth":10,
            "shock_time":"2024-01-01 15:10:00","epiIntensity":"7","intensity":"7",
            "wolfx_jma_eqlist_title":"震源・震度情報","organization":"日本气象厅地震情报（Wolfx）",
            "tsunami_info":"この地震により、日本海沿岸で大津波警報・津波警報を発表しています。"})j")
        << QStringList{QStringLiteral("info_type")};
    // Depth given in words is not a number and is dropped. An empty shindo removes epiIntensity,
    // and a null Title removes the title key.
    QTest::newRow("JMA list, depth in words, no shindo")
        << f("jma_eqlist")
        << QByteArray(R"j({"No1":{"depth":"ごく浅い","shindo":"","Title":null}})j")
        << QStringLiteral("on:") + c.WOLFX_JMA_EQLIST_URL << QByteArray(R"j({"magnitude":7.6})j")
        << QStringList{QStringLiteral("depth"), QStringLiteral("epiIntensity"),
                       QStringLiteral("wolfx_jma_eqlist_title")};
    // A frame whose numbered entries are all null gives no record.
    QTest::newRow("no entry") << f("jma_eqlist") << QByteArray(R"j({"No1":null,"No2":null})j")
                              << QStringLiteral("on:") + c.WOLFX_JMA_EQLIST_URL << QByteArray()
                              << QStringList();
    QTest::newRow("training list")
        << f("jma_eqlist") << QByteArray(R"j({"isTraining":true})j")
        << QStringLiteral("on:") + c.WOLFX_JMA_EQLIST_URL << QByteArray() << QStringList();
}

void TestWolfxAdapter::lists() {
    QFETCH(QString, base);
    QFETCH(QByteArray, patch);
    QFETCH(QString, tweak);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    apply_tweak(config_, tweak);
    const QJsonObject frame = patched(base, patch);
    WolfxAdapter adapter;
    adapter._manager_source_type = WOLFX_ALL_EEW_ROUTE;
    const std::optional<EventRecord> r = adapter.parse(frame);
    check_record(r, expected, absent);
    if (r) {
        // A list record's raw data is the chosen No1 entry, not the whole frame.
        QCOMPARE(r->raw_data(), frame.value(QStringLiteral("No1")));
        QCOMPARE(adapter.get_message_type(*r), QStringLiteral("report"));
    }
}

void TestWolfxAdapter::list_fingerprint_memory() {
    const SourceCatalog& c = catalog();
    config_.change([&](ConfigData& cfg) {
        cfg.enabled_sources.set(c.WOLFX_CENC_EQLIST_URL, true);
        cfg.enabled_sources.set(c.WOLFX_JMA_EQLIST_URL, true);
    });
    WolfxAdapter adapter;
    adapter._manager_source_type = WOLFX_ALL_EEW_ROUTE;
    const QJsonObject cenc = fixture(f("cenc_eqlist")).toObject();
    // The first parse stores the list's fingerprint in this adapter.
    QVERIFY(adapter.parse(cenc));
    test::LogCapture log;
    // The same frame again gives nothing. The log shows the first 16 characters of the fingerprint
    // followed by an ellipsis.
    QVERIFY(!adapter.parse(cenc));
    QVERIFY(log.contains(
        QStringLiteral("WolfxAdapter: wolfx_cenc 列表未变化（4f6a0e1c2b9d8e7f…），跳过")));
    // Each list has its own memory.
    QVERIFY(adapter.parse(fixture(f("jma_eqlist"))));
    QVERIFY(!adapter.parse(cenc));
    // A changed md5 is a new list.
    QJsonObject changed = cenc;
    // A different md5 counts as a new list and is delivered.
    changed.insert(QStringLiteral("md5"), QStringLiteral("ffff"));
    QVERIFY(adapter.parse(changed));
    // Without md5: event id, time and magnitude of the entry.
    QJsonObject plain = patched(f("cenc_eqlist"), R"j({"md5":null})j");
    const auto r = adapter.parse(plain);
    QVERIFY(r);
    // Without md5, the fingerprint and event id join id, time and magnitude with "|". The id part
    // is empty here, giving "|2024-01-01 12:01:04|4.2".
    QCOMPARE(r->event_id(), QStringLiteral("|2024-01-01 12:01:04|4.2"));
    QVERIFY(!adapter.parse(plain));
    // The magnitude, given as the text "4.3", changes the joined value, so this frame passes.
    plain = patched(f("cenc_eqlist"), R"j({"md5":null,"No1":{"magnitude":"4.3"}})j");
    QVERIFY(adapter.parse(plain));
    // An entry md5 counts when the frame has none.
    plain = patched(f("cenc_eqlist"), R"j({"md5":"","No1":{"MD5":"entry-md5"}})j");
    // An empty frame md5 lets the entry's MD5 serve as both event id and stored fingerprint.
    QCOMPARE(adapter.parse(plain)->event_id(), QStringLiteral("entry-md5"));
    QCOMPARE(adapter.list_fingerprint(QStringLiteral("wolfx_cenc")), QStringLiteral("entry-md5"));
    // A new connection starts afresh.
    WolfxAdapter fresh;
    // Memory lives in the instance, so a new adapter accepts the frame already seen by the old
    // one.
    QVERIFY(fresh.parse(cenc));
}

void TestWolfxAdapter::list_latest_entry() {
    config_.change(
        [](ConfigData& cfg) { cfg.enabled_sources.set(catalog().WOLFX_CENC_EQLIST_URL, true); });
    // The three entries name their place through location, placeName and place_name, and all three
    // spellings are read.
    const QJsonObject entry3{{QStringLiteral("location"), QStringLiteral("三号")},
                             {QStringLiteral("time"), QStringLiteral("2024-01-01 03:00:00")}};
    const QJsonObject entry2{{QStringLiteral("placeName"), QStringLiteral("二号")},
                             {QStringLiteral("time"), QStringLiteral("2024-01-01 02:00:00")}};
    const QJsonObject entry1{{QStringLiteral("place_name"), QStringLiteral("一号")}};
    const QJsonObject base{{QStringLiteral("type"), QStringLiteral("cenc_eqlist")}};

    QJsonObject frame = base;
    frame.insert(QStringLiteral("No3"), entry3);
    frame.insert(QStringLiteral("No02"), entry2);
    frame.insert(QStringLiteral("no10"), entry1);
    auto r = WolfxAdapter().parse(frame);
    QVERIFY(r);
    // No3, No02 and no10 number 3, 2 and 10. The smallest, No02, wins regardless of leading zeros
    // or the case of "No".
    QCOMPARE(r->place_name(), QStringLiteral("二号"));

    frame = base;
    frame.insert(QStringLiteral("1"), entry1);
    frame.insert(QStringLiteral("No0"), entry3);
    r = WolfxAdapter().parse(frame);
    // A bare "1" counts as an entry while No0 is passed over. entry1 has no time, so shock_time is
    // empty.
    QCOMPARE(r->place_name(), QStringLiteral("一号"));
    QCOMPARE(r->shock_time(), QString());

    frame = base;
    frame.insert(QStringLiteral("No1"), QStringLiteral("not an entry"));
    frame.insert(QStringLiteral("NO2"), entry2);
    frame.insert(QStringLiteral("No99999999999999999999"), entry3);
    r = WolfxAdapter().parse(frame);
    // No1 is not an object and is skipped, and NO2 in capitals is taken.
    QCOMPARE(r->place_name(), QStringLiteral("二号"));

    test::LogCapture log;
    // A frame with no numbered entries gives nothing and logs the skip.
    QVERIFY(!WolfxAdapter().parse(base));
    QVERIFY(log.contains(QStringLiteral("WolfxAdapter: wolfx_cenc 无 No1 条目，跳过")));
}

// ---------------------------------------------------------------- queries

void TestWolfxAdapter::query_commands() {
    const SourceCatalog& c = catalog();
    ConfigData cfg;
    // A fresh ConfigData with the default source table, where both lists start off.
    cfg.apply_default_source_table();
    const QStringList eew = {QStringLiteral("query_sceew"), QStringLiteral("query_jmaeew"),
                             QStringLiteral("query_fjeew"), QStringLiteral("query_cqeew"),
                             QStringLiteral("query_cenceew")};
    QCOMPARE(wolfx_query_commands(WOLFX_ALL_EEW_ROUTE, cfg), eew);
    // The route constant and the catalog URL give the same commands.
    QCOMPARE(wolfx_query_commands(c.WOLFX_ALL_EEW_URL, cfg), eew);
    cfg.enabled_sources.set(c.WOLFX_JMA_EQLIST_URL, true);
    const QString jma_list = QStringLiteral("query_jmaeqlist");
    const QString cenc_list = QStringLiteral("query_cenceqlist");
    const QStringList taiwan = {QStringLiteral("query_cwaeew")};
    // Enabling the JMA list appends its query after the five warning queries.
    QCOMPARE(wolfx_query_commands(WOLFX_ALL_EEW_ROUTE, cfg), eew + QStringList(jma_list));
    cfg.enabled_sources.set(c.WOLFX_CENC_EQLIST_URL, true);
    const QStringList both = eew + QStringList{cenc_list, jma_list};
    // The CENC list query comes before the JMA one, whatever order they were enabled in.
    QCOMPARE(wolfx_query_commands(WOLFX_ALL_EEW_ROUTE, cfg), both);
    // The Taiwanese route gives only its own query, even with both lists enabled.
    QCOMPARE(wolfx_query_commands(WOLFX_CWA_EEW_ROUTE, cfg), taiwan);
    QCOMPARE(wolfx_query_commands(c.WOLFX_CWA_EEW_URL, cfg), taiwan);
}

void TestWolfxAdapter::query_answers_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("answer");
    // Blank text, liveness words and objects, and unknown or empty types are not answers. Any
    // known data type is, even when training or switched off.
    QTest::newRow("empty") << QByteArray("  ") << false;
    QTest::newRow("heartbeat text") << QByteArray(" Heartbeat ") << false;
    QTest::newRow("pong text") << QByteArray("PONG") << false;
    QTest::newRow("not JSON") << QByteArray("{\"type\":") << false;
    QTest::newRow("array") << QByteArray(R"j([{"type":"jma_eew"}])j") << false;
    QTest::newRow("empty type") << QByteArray(R"j({"type":" "})j") << false;
    QTest::newRow("heartbeat object")
        << QByteArray(R"j({"type":"heartbeat","ver":18,"timestamp":1704093010000})j") << false;
    QTest::newRow("ping object") << QByteArray(R"j({"type":"Ping"})j") << false;
    // An object carrying code 555 is not an answer, whatever its type.
    QTest::newRow("P2PQuake liveness") << QByteArray(R"j({"type":"x","code":555})j") << false;
    QTest::newRow("early warning, even training")
        << QByteArray(R"j({"type":"jma_eew","isTraining":true})j") << true;
    QTest::newRow("Taiwanese warning") << QByteArray(R"j({"type":"cwa_eew"})j") << true;
    QTest::newRow("list, even switched off") << QByteArray(R"j({"type":"jma_eqlist"})j") << true;
    QTest::newRow("type in capitals") << QByteArray(R"j({"type":"CENC_EQLIST"})j") << true;
    QTest::newRow("unknown type") << QByteArray(R"j({"type":"gd_eew"})j") << false;
    // The raw newline inside a string makes the text invalid JSON. It is still recognised once
    // repaired.
    QTest::newRow("raw newline in a value, repaired")
        << QByteArray("{\"type\":\"sc_eew\",\"HypoCenter\":\"四川\n宜宾\"}") << true;
    // A number with a leading zero is invalid JSON as well, and is likewise accepted after repair.
    QTest::newRow("updates with a leading zero, repaired")
        << QByteArray(R"j({"type":"fj_eew","updates":016})j") << true;
}

void TestWolfxAdapter::query_answers() {
    QFETCH(QByteArray, frame);
    QFETCH(bool, answer);
    WolfxAdapter adapter;
    adapter._manager_source_type = WOLFX_ALL_EEW_ROUTE;
    // Bytes, the same text as a QString, and a null adapter must all give the same answer.
    QCOMPARE(_wolfx_message_is_query_response_frame(frame, &adapter), answer);
    QCOMPARE(_wolfx_message_is_query_response_frame(QString::fromUtf8(frame), &adapter), answer);
    QCOMPARE(_wolfx_message_is_query_response_frame(frame, nullptr), answer);
}

void TestWolfxAdapter::answer_test_leaves_list_memory_alone() {
    config_.change(
        [](ConfigData& cfg) { cfg.enabled_sources.set(catalog().WOLFX_CENC_EQLIST_URL, true); });
    WolfxAdapter adapter;
    adapter._manager_source_type = WOLFX_ALL_EEW_ROUTE;
    const QJsonObject frame = fixture(f("cenc_eqlist")).toObject();
    const QByteArray text = QJsonDocument(frame).toJson();
    // Checking for a query answer must not consume the list fingerprint.
    QVERIFY(_wolfx_message_is_query_response_frame(text, &adapter));
    QVERIFY(adapter.parse_dry_run(frame));
    // Two dry runs in a row both succeed and leave the stored fingerprint empty.
    QVERIFY(adapter.parse_dry_run(frame));
    QVERIFY(adapter.list_fingerprint(QStringLiteral("wolfx_cenc")).isEmpty());
    // The dispatch that follows still delivers it.
    QVERIFY(adapter.parse(frame));
    // After the real parse has stored the fingerprint, a dry run of the same frame reports nothing
    // new.
    QVERIFY(!adapter.parse_dry_run(frame));
}

void TestWolfxAdapter::registry_and_type() {
    // Created by class name with the aggregate route and an empty URL.
    auto adapter = AdapterRegistry::instance().create(QStringLiteral("WolfxAdapter"),
                                                      QStringLiteral("wolfx_all_eew"), QString());
    QVERIFY(dynamic_cast<WolfxAdapter*>(adapter.get()));
    // Even an empty record is classed as a warning by the created adapter.
    QCOMPARE(adapter->get_message_type(EventRecord()), QStringLiteral("warning"));
    QVERIFY(!adapter->has_parse_all());
    // Text that is no JSON object gives nothing.
    QVERIFY(!adapter->parse(QStringLiteral("ping")));
    QVERIFY(!adapter->parse(QJsonArray{fixture(f("sc_eew"))}));
    // Truncated JSON text gives nothing, while the full fixture file's text parses.
    QVERIFY(!adapter->parse_text("{\"type\":\"sc_eew\""));
    QVERIFY(adapter->parse_text(test::read_file(test::test_data_path(f("sc_eew")))));
}

void TestWolfxAdapter::junk_anywhere_never_crashes() {
    config_.change([](ConfigData& cfg) {
        cfg.enabled_sources.set(catalog().WOLFX_CENC_EQLIST_URL, true);
        cfg.enabled_sources.set(catalog().WOLFX_JMA_EQLIST_URL, true);
    });
    WolfxAdapter adapter;
    int frames = 0;
    int records = 0;
    for (const char* name :
         {"jma_eew", "sc_eew", "cq_eew", "cwa_eew", "cenc_eqlist", "jma_eqlist"}) {
        // Each fixture is rewritten with junk values, and every mutated frame goes through both
        // parse and the query-answer check.
        test::for_each_mutation(fixture(f(name)), test::junk_values(), [&](const QJsonValue& v) {
            ++frames;
            const std::optional<EventRecord> r = adapter.parse(v);
            // The result is ignored. Only finishing without a crash counts here.
            _wolfx_message_is_query_response_frame(QJsonDocument(v.toObject()).toJson(), &adapter);
            if (r) {
                ++records;
                // Any record that does come out must keep finite magnitude, coordinates within the
                // globe, string place and id, and updates null, absent or at least 1.
                QVERIFY(std::isfinite(r->magnitude()));
                QVERIFY(std::abs(r->latitude()) <= 90.0 && std::abs(r->longitude()) <= 180.0);
                QVERIFY(r->object().value(QStringLiteral("place_name")).isString());
                QVERIFY(r->object().value(QStringLiteral("event_id")).isString());
                const QJsonValue updates = r->value(QStringLiteral("updates"));
                QVERIFY(updates.isNull() || updates.isUndefined() || updates.toDouble() >= 1);
            }
        });
    }
    // Guards against the sweep silently running on too few frames or rejecting every one.
    QVERIFY(frames > 500);
    QVERIFY(records > 0);
}

// Supplies main with a QCoreApplication, so the tests run without a GUI.
QTEST_GUILESS_MAIN(TestWolfxAdapter)
#include "test_wolfx_adapter.moc"
