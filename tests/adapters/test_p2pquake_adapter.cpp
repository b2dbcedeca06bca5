/*
 * Tests the P2PQuake adapters and backfill functions against fixture items for codes 551, 552 and
 * 556, including a 556 cancellation. Most record rows load a fixture and merge a JSON patch into
 * it with patched(). The resulting record must then contain the expected members and lack the
 * listed keys. The WebSocket adapter takes single frames and keeps only those whose code is 551,
 * 552 or 556 and whose p2pquake_parse_* switch is on. The backfill functions turn an HTTP history
 * body into SourcedRecords in their original order and log counts per kind. init() resets config
 * before every test function, so switch changes never carry over.
 */
#include "adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/p2pquake_adapter.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

using namespace lumaris;
using test::check_record;
using test::fixture;
using test::patched;

namespace {

// Paths are relative to the test data directory, and k556Cancel is a 556 cancellation item.
// fixture() and patched() load these.
const QString k551 = QStringLiteral("p2pquake/551_noto.json");
const QString k552 = QStringLiteral("p2pquake/552_noto.json");
const QString k556 = QStringLiteral("p2pquake/556_noto.json");
const QString k556Cancel = QStringLiteral("p2pquake/556_cancel.json");

// Common table columns: base fixture, patch, expected members, keys that must be absent.
void add_record_columns() {
    // Shared by the 551, 556 and 552 tables, so their test functions fetch the same four columns.
    // An empty expected means no record.
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
}

}  // namespace

class TestP2PQuakeAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before each test function. With defaults restored, for example, 551
    // parsing is off unless a test turns it on.
    void init() { config_.reset(); }

    void earthquake_records_data();
    void earthquake_records();
    void earthquake_arrays_and_bad_input();

    void eew_records_data();
    void eew_records();
    void eew_area_summary_lists_at_most_twelve();
    void eew_arrays_take_numeric_code_only();

    void tsunami_records_data();
    void tsunami_records();

    void live_connection_routes_by_code_data();
    void live_connection_routes_by_code();
    void live_connection_bad_frames();

    void backfill_keeps_order_and_switches_data();
    void backfill_keeps_order_and_switches();
    void backfill_bad_bodies();

    void registry_knows_the_classes();
    void junk_anywhere_never_crashes();

private:
    test::TestHome home_;
    test::TestConfig config_;
};

// ---------------------------------------------------------------- 551

void TestP2PQuakeAdapter::earthquake_records_data() {
    add_record_columns();
    // The raw time in the fixture is 16:10 and comes out 15:10, one hour earlier in the display
    // zone. maxScale 70 maps to the grade text 7 in both intensity keys.
    QTest::newRow("full report, JST into display zone")
        << k551 << QByteArray()
        << QByteArray(R"j({"type":"report","source_type":"p2pquake","magnitude":7.6,"latitude":37.5,
            "longitude":137.3,"depth":10,"place_name":"石川県能登地方","shock_time":"2024-01-01 15:10:00",
            "event_id":"65926f6ea5f1f1b6f14e1a2b","max_scale":70,"epiIntensity":"7","epi_intensity":"7",
            "issue_time":"2024-01-01 15:22:00","organization":"日本气象厅地震情报"})j")
        << QStringList();
    // Magnitude -1, null or non-numeric text drops the whole 551 record. Numeric text such as
    // "4.1" is parsed.
    QTest::newRow("magnitude -1: no record")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"magnitude":-1}}})j") << QByteArray()
        << QStringList();
    QTest::newRow("magnitude missing: no record")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"magnitude":null}}})j")
        << QByteArray() << QStringList();
    QTest::newRow("magnitude not a number: no record")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"magnitude":"M?"}}})j")
        << QByteArray() << QStringList();
    QTest::newRow("magnitude as text")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"magnitude":"4.1"}}})j")
        << QByteArray(R"j({"magnitude":4.1})j") << QStringList();
    // Depth -1 means unknown and removes the key, while 0 is kept as a real depth.
    QTest::newRow("depth -1: no depth")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"depth":-1}}})j")
        << QByteArray(R"j({"magnitude":7.6})j") << QStringList{QStringLiteral("depth")};
    QTest::newRow("depth 0 is a very shallow focus")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"depth":0}}})j")
        << QByteArray(R"j({"depth":0})j") << QStringList();
    QTest::newRow("depth null: no depth")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"depth":"__null__"}}})j")
        << QByteArray(R"j({"magnitude":7.6})j") << QStringList{QStringLiteral("depth")};
    // maxScale -1 removes the scale and both intensity texts. 46 is not on the grade table, so the
    // number stays without text, while 55 maps to 6弱.
    QTest::newRow("maxScale -1: no scale, no intensity")
        << k551 << QByteArray(R"j({"earthquake":{"maxScale":-1}})j")
        << QByteArray(R"j({"magnitude":7.6})j")
        << QStringList{QStringLiteral("max_scale"), QStringLiteral("epiIntensity"),
                       QStringLiteral("epi_intensity")};
    QTest::newRow("maxScale 46 has no grade text")
        << k551 << QByteArray(R"j({"earthquake":{"maxScale":46}})j")
        << QByteArray(R"j({"max_scale":46})j")
        << QStringList{QStringLiteral("epiIntensity"), QStringLiteral("epi_intensity")};
    QTest::newRow("maxScale 55 is 6弱")
        << k551 << QByteArray(R"j({"earthquake":{"maxScale":55}})j")
        << QByteArray(R"j({"max_scale":55,"epiIntensity":"6弱","epi_intensity":"6弱"})j")
        << QStringList();
    // Only a null or missing name falls back to the unknown-area text; an empty string is kept as
    // it is.
    QTest::newRow("empty name stays empty")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"name":""}}})j")
        << QByteArray(R"j({"place_name":""})j") << QStringList();
    QTest::newRow("missing name is unknown")
        << k551 << QByteArray(R"j({"earthquake":{"hypocenter":{"name":null}}})j")
        << QByteArray(R"j({"place_name":"未知地区"})j") << QStringList();
    // A whitespace id counts as missing. The fallback joins the prefix, the place, the raw
    // unshifted time with slashes and the coordinates to four decimals.
    QTest::newRow("blank id: built from place, raw time and coordinates")
        << k551 << QByteArray(R"j({"id":"  "})j")
        << QByteArray(
               R"j({"event_id":"p2pquake:石川県能登地方:2024/01/01 16:10:00:37.5000:137.3000"})j")
        << QStringList();
    // -200 is the unknown-position marker: both coordinates become 0, and the built id uses
    // 0.0000.
    QTest::newRow("unknown coordinates -200 mean no position")
        << k551
        << QByteArray(
               R"j({"id":"","earthquake":{"hypocenter":{"latitude":-200,"longitude":-200}}})j")
        << QByteArray(R"j({"latitude":0,"longitude":0,
            "event_id":"p2pquake:石川県能登地方:2024/01/01 16:10:00:0.0000:0.0000"})j")
        << QStringList();
    // This adapter accepts the code as the text "551"; code 556 in the next row gives nothing.
    QTest::newRow("code as text") << k551 << QByteArray(R"j({"code":"551"})j")
                                  << QByteArray(R"j({"source_type":"p2pquake"})j") << QStringList();
    QTest::newRow("other code: nothing")
        << k551 << QByteArray(R"j({"code":556})j") << QByteArray() << QStringList();
    // A null time gives an empty shock_time, and a null issue or empty points leave those keys
    // out.
    QTest::newRow("no time, no issue, no points")
        << k551 << QByteArray(R"j({"earthquake":{"time":null},"issue":null,"points":[]})j")
        << QByteArray(R"j({"shock_time":""})j")
        << QStringList{QStringLiteral("issue_time"), QStringLiteral("points")};
    QTest::newRow("earthquake of the wrong type")
        << k551 << QByteArray(R"j({"earthquake":"M7.6"})j") << QByteArray() << QStringList();
}

// A record keeps the unpatched input item as raw_data. parse() on the same object must give an
// equal record, so both entry points agree.
void TestP2PQuakeAdapter::earthquake_records() {
    QFETCH(QString, base);
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    const QJsonObject item = patched(base, patch);
    P2PQuakeAdapter adapter;
    // This adapter's single-item method is reached directly; registry_knows_the_classes shows it
    // does not report has_parse_single_item.
    const std::optional<EventRecord> r = adapter._parse_single_item(item);
    check_record(r, expected, absent);
    if (r) {
        QCOMPARE(r->raw_data(), QJsonValue(item));
        QCOMPARE(adapter.parse(item), r);
    }
}

// parse() on an array returns the first item that yields a record, skipping the string, the
// magnitude -1 item and 7. parse_all() returns every record in order: good and second.
void TestP2PQuakeAdapter::earthquake_arrays_and_bad_input() {
    P2PQuakeAdapter adapter;
    const QJsonObject good = fixture(k551).toObject();
    QJsonObject second = good;
    second.insert(QStringLiteral("id"), QStringLiteral("second"));
    const QJsonObject no_magnitude =
        patched(k551, R"j({"earthquake":{"hypocenter":{"magnitude":-1}}})j");
    const QJsonArray list{QStringLiteral("junk"), no_magnitude, good, 7, second};

    const std::optional<EventRecord> first = adapter.parse(list);
    QVERIFY(first);
    QCOMPARE(first->event_id(), good.value(QStringLiteral("id")).toString());

    const QList<EventRecord> all = adapter.parse_all(list);
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.at(1).event_id(), QStringLiteral("second"));

    // Text frames are decoded first.
    QVERIFY(adapter.parse(QString::fromUtf8(QJsonDocument(list).toJson())));
    QCOMPARE(adapter.parse_all(QString::fromUtf8(QJsonDocument(list).toJson())).size(), 2);

    // Log lines are captured from here on. parse_all() on an object logs the format error with the
    // JSON type name.
    test::LogCapture log;
    QVERIFY(adapter.parse_all(good).isEmpty());
    QVERIFY(
        log.contains(QStringLiteral("【P2PQuake适配器】 数据格式错误，期望数组，得到: object")));
    QVERIFY(!adapter.parse(QJsonValue(5)));
    QVERIFY(log.contains(QStringLiteral("期望数组，得到: number")));
    // Malformed JSON and an HTML error page both give nothing, and an empty array gives nullopt
    // and an empty list.
    QVERIFY(!adapter.parse(QStringLiteral("{not json")));
    QVERIFY(!adapter.parse_text("<html>502</html>"));
    QVERIFY(adapter.parse(QJsonArray{}) == std::nullopt);
    QVERIFY(adapter.parse_all(QJsonArray{}).isEmpty());
}

// ---------------------------------------------------------------- 556

void TestP2PQuakeAdapter::eew_records_data() {
    add_record_columns();
    // Each area is listed with the grade of its scaleTo, joined by 、, and epiIntensity is the
    // highest grade. A warning has no cancel key.
    QTest::newRow("warning with areas")
        << k556 << QByteArray()
        << QByteArray(
               R"j({"type":"warning","source_type":"p2pquake_eew","place_name":"石川県能登地方",
            "magnitude":7.4,"latitude":37.6,"longitude":137.2,"depth":10,"shock_time":"2024-01-01 15:10:09",
            "updates":3,"event_id":"20240101161010","epiIntensity":"7","epi_intensity":"7",
            "warning_areas":"石川県能登(震度7)、新潟県上越(震度6弱)、富山県東部(震度5強)",
            "organization":"日本气象厅紧急地震速报"})j")
        << QStringList{QStringLiteral("cancel")};
    // The area label uses scaleTo, so A shows 6弱 and B shows 5弱. The highest, 55, sets
    // epiIntensity.
    QTest::newRow("scaleTo 55 and 45 give 6弱")
        << k556
        << QByteArray(
               R"j({"areas":[{"name":"A","scaleFrom":45,"scaleTo":55},{"name":"B","scaleFrom":40,"scaleTo":45}]})j")
        << QByteArray(R"j({"epiIntensity":"6弱","warning_areas":"A(震度6弱)、B(震度5弱)"})j")
        << QStringList();
    // scaleTo 99 gives no grade: the area appears without brackets, and epiIntensity falls back to
    // scaleFrom 50, which is 5強.
    QTest::newRow("scaleTo 99 (or more) has no grade of its own")
        << k556 << QByteArray(R"j({"areas":[{"name":"石川県能登","scaleFrom":50,"scaleTo":99}]})j")
        << QByteArray(R"j({"epiIntensity":"5強","warning_areas":"石川県能登"})j") << QStringList();
    // The string x is skipped. The blank-named area is left out of the summary yet still raises
    // epiIntensity to 4 through scaleTo 40. pref stands in for a missing name, text "30" is parsed
    // as 3, and -1 is ignored.
    QTest::newRow("areas without names, non-objects, pref only")
        << k556
        << QByteArray(
               R"j({"areas":["x",{"name":" ","scaleTo":40},{"pref":"富山県","scaleTo":"30"},{"scaleTo":-1}]})j")
        << QByteArray(R"j({"epiIntensity":"4","warning_areas":"富山県(震度3)"})j") << QStringList();
    QTest::newRow("no areas: no intensity, no summary")
        << k556 << QByteArray(R"j({"areas":null})j") << QByteArray(R"j({"magnitude":7.4})j")
        << QStringList{QStringLiteral("epiIntensity"), QStringLiteral("warning_areas")};
    // A blank name falls back to reduceName; when both are missing, the unknown-area text is used.
    QTest::newRow("name empty: reduceName")
        << k556 << QByteArray(R"j({"earthquake":{"hypocenter":{"name":" "}}})j")
        << QByteArray(R"j({"place_name":"石川県"})j") << QStringList();
    QTest::newRow("no names: unknown place")
        << k556 << QByteArray(R"j({"earthquake":{"hypocenter":{"name":"","reduceName":null}}})j")
        << QByteArray(R"j({"place_name":"未知地区"})j") << QStringList();
    // Unlike 551, magnitude -1 here keeps the record with magnitude 0. Depth -1 still removes the
    // key.
    QTest::newRow("magnitude -1 and depth -1")
        << k556 << QByteArray(R"j({"earthquake":{"hypocenter":{"magnitude":-1,"depth":-1}}})j")
        << QByteArray(R"j({"magnitude":0})j") << QStringList{QStringLiteral("depth")};
    // Serial "0" removes updates instead of reporting 0.
    QTest::newRow("serial 0 and missing serial: no report number")
        << k556 << QByteArray(R"j({"issue":{"serial":"0"}})j")
        << QByteArray(R"j({"magnitude":7.4})j") << QStringList{QStringLiteral("updates")};
    // With both ids missing, event_id joins the prefix, the place and the raw origin time, which
    // is not shifted into the display zone.
    QTest::newRow("no ids: built from place and raw origin")
        << k556 << QByteArray(R"j({"id":null,"issue":{"eventId":""}})j")
        << QByteArray(R"j({"event_id":"p2pquake_eew:石川県能登地方:2024/01/01 16:10:09"})j")
        << QStringList();
    QTest::newRow("no eventId: item id")
        << k556 << QByteArray(R"j({"issue":{"eventId":null}})j")
        << QByteArray(R"j({"event_id":"65926d7ba5f1f1b6f14e18f0"})j") << QStringList();
    // The first fallback is issue time. The second row's expected value is whole seconds.
    QTest::newRow("no origin time: issue time")
        << k556 << QByteArray(R"j({"earthquake":{"originTime":""}})j")
        << QByteArray(R"j({"shock_time":"2024-01-01 15:10:22"})j") << QStringList();
    QTest::newRow("no origin, no issue time: the item time with milliseconds")
        << k556 << QByteArray(R"j({"earthquake":{"originTime":null},"issue":{"time":null}})j")
        << QByteArray(R"j({"shock_time":"2024-01-01 15:10:23"})j") << QStringList();
    // The cancellation uses fixed place text and zeros for magnitude, depth and position. Its
    // event_id equals the warning row's eventId, so it withdraws that warning.
    QTest::newRow("cancellation with eventId withdraws that event")
        << k556Cancel << QByteArray()
        << QByteArray(R"j({"type":"warning","source_type":"p2pquake_eew","cancel":true,
            "place_name":"紧急地震速报取消","shock_time":"2024-01-01 15:12:40","magnitude":0,"depth":0,
            "latitude":0,"longitude":0,"event_id":"20240101161010","organization":"日本气象厅紧急地震速报"})j")
        << QStringList();
    QTest::newRow("cancellation with the item id only")
        << k556Cancel << QByteArray(R"j({"issue":{"eventId":null}})j")
        << QByteArray(R"j({"cancel":true,"event_id":"6592700aa5f1f1b6f14e1c01"})j")
        << QStringList();
    // A cancellation that has neither a usable eventId nor an item id can't name its event, so no
    // record is made.
    QTest::newRow("cancellation without any id: nothing")
        << k556Cancel << QByteArray(R"j({"issue":{"eventId":" "},"id":null})j") << QByteArray()
        << QStringList();
    // The code as the text "556" is accepted by parse_single_item;
    // eew_arrays_take_numeric_code_only shows that array parsing rejects it.
    QTest::newRow("code as text") << k556 << QByteArray(R"j({"code":"556"})j")
                                  << QByteArray(R"j({"type":"warning"})j") << QStringList();
    QTest::newRow("other code: nothing")
        << k556 << QByteArray(R"j({"code":551})j") << QByteArray() << QStringList();
}

// Every record from this adapter has the message type warning.
void TestP2PQuakeAdapter::eew_records() {
    QFETCH(QString, base);
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    const QJsonObject item = patched(base, patch);
    P2PQuakeEEWAdapter adapter;
    const std::optional<EventRecord> r = adapter.parse_single_item(item);
    check_record(r, expected, absent);
    if (r) {
        QCOMPARE(r->raw_data(), QJsonValue(item));
        QCOMPARE(adapter.get_message_type(*r), QStringLiteral("warning"));
    }
}

// 13 areas give 11 separators, so the summary holds 12 entries and stops at 地域12.
void TestP2PQuakeAdapter::eew_area_summary_lists_at_most_twelve() {
    QJsonArray areas;
    for (int i = 1; i <= 13; ++i) {
        areas.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("地域%1").arg(i)},
                                 {QStringLiteral("scaleTo"), 30}});
    }
    QJsonObject item = fixture(k556).toObject();
    item.insert(QStringLiteral("areas"), areas);
    const auto r = P2PQuakeEEWAdapter().parse_single_item(item);
    QVERIFY(r);
    const QString summary = r->text(QStringLiteral("warning_areas"));
    QCOMPARE(summary.count(QStringLiteral("、")), 11);
    QVERIFY(summary.endsWith(QStringLiteral("地域12(震度3)")));
    QVERIFY(!summary.contains(QStringLiteral("地域13")));
}

// The array holds a text code, a 551 item and a cancellation without an id. None of them yields a
// record, so parse() returns the one built from good. An array holding only the text-code item
// gives nothing.
void TestP2PQuakeAdapter::eew_arrays_take_numeric_code_only() {
    P2PQuakeEEWAdapter adapter;
    const QJsonObject text_code = patched(k556, R"j({"code":"556","id":"text"})j");
    const QJsonObject cancel_no_id =
        patched(k556Cancel, R"j({"id":null,"issue":{"eventId":null}})j");
    const QJsonObject good = patched(k556, R"j({"issue":{"eventId":"good"}})j");
    const auto r = adapter.parse(QJsonArray{text_code, fixture(k551), cancel_no_id, good});
    QVERIFY(r);
    QCOMPARE(r->event_id(), QStringLiteral("good"));
    QVERIFY(!adapter.parse(QJsonArray{text_code}));
    QVERIFY(!adapter.parse(QStringLiteral("[1,")));
}

// ---------------------------------------------------------------- 552

void TestP2PQuakeAdapter::tsunami_records_data() {
    add_record_columns();
    // place_name joins a grade label, the height text and the regions. Each region carries its
    // shifted arrival time or 立即 when immediate. tsunami_level_raw keeps the raw grade name.
    QTest::newRow("major warning: grade, height, six regions with arrival")
        << k552 << QByteArray()
        << QByteArray(R"j({"type":"report","source_type":"p2pquake_tsunami","is_tsunami":true,
            "place_name":"大津波警报 预计浪高约５ｍ。石川県能登(立即)、新潟県上中下越(15:30)、富山県(15:40)、佐渡、北海道日本海沿岸南部(15:30)、福井県(15:50)",
            "shock_time":"2024-01-01 15:22:00","magnitude":0,"depth":0,"latitude":0,"longitude":0,
            "event_id":"65926f2da5f1f1b6f14e19b7","organization":"日本气象厅海啸预报",
            "tsunami_level_raw":"MajorWarning"})j")
        << QStringList();
    QTest::newRow("cancelled: nothing")
        << k552 << QByteArray(R"j({"cancelled":true})j") << QByteArray() << QStringList();
    QTest::newRow("neither areas nor issue: nothing")
        << k552 << QByteArray(R"j({"areas":null,"issue":null})j") << QByteArray() << QStringList();
    // name_en stands in for name, and arrival 16:30 is shifted to 15:30. With no grade,
    // tsunami_level_raw is left out.
    QTest::newRow("regions only")
        << k552
        << QByteArray(
               R"j({"areas":[{"name":"A","immediate":false},{"name_en":"Sado","firstHeight":{"arrivalTime":"2024/01/01 16:30:00"}}]})j")
        << QByteArray(R"j({"place_name":"A、Sado(15:30)"})j")
        << QStringList{QStringLiteral("tsunami_level_raw")};
    // The scan for the label and height ends at the first area that has a height, so B's Watch
    // adds no prefix.
    QTest::newRow("height stops the scan before a later grade")
        << k552
        << QByteArray(
               R"j({"areas":[{"name":"A","maxHeight":{"value":1}},{"name":"B","grade":"Watch"}]})j")
        << QByteArray(R"j({"place_name":"预计浪高约1m。A、B"})j") << QStringList();
    // The label comes from A, where the scan stopped. tsunami_level_raw is the highest grade over
    // all object areas (MajorWarning over Warning over Watch), and the string x is skipped.
    QTest::newRow("level: the highest grade of every area, not the first one")
        << k552
        << QByteArray(
               R"j({"areas":[{"name":"A","grade":"Watch","maxHeight":{"value":1}},"x",{"name":"B","grade":"MajorWarning"},{"name":"C","grade":"Warning"}]})j")
        << QByteArray(
               R"j({"place_name":"注意报 预计浪高约1m。A、B、C","tsunami_level_raw":"MajorWarning"})j")
        << QStringList();
    QTest::newRow("level: warning over watch")
        << k552
        << QByteArray(
               R"j({"areas":[{"name":"A","grade":"Watch"},{"name":"B","grade":"Warning"}]})j")
        << QByteArray(R"j({"place_name":"注意报 A、B","tsunami_level_raw":"Warning"})j")
        << QStringList();
    // A has no height, so the scan goes on to B and takes its Watch label.
    QTest::newRow("grade of a later area without heights")
        << k552 << QByteArray(R"j({"areas":[{"name":"A"},{"name":"B","grade":"Watch"}]})j")
        << QByteArray(R"j({"place_name":"注意报 A、B","tsunami_level_raw":"Watch"})j")
        << QStringList();
    // An unknown grade is shown as it arrives and sets no tsunami_level_raw. A height description
    // wins over the numeric value.
    QTest::newRow("unknown grade as it arrives, description over value")
        << k552
        << QByteArray(
               R"j({"areas":[{"name":"A","grade":"Forecast","maxHeight":{"description":"若干の海面変動","value":0.2}}]})j")
        << QByteArray(R"j({"place_name":"Forecast 预计浪高约若干の海面変動。A"})j")
        << QStringList{QStringLiteral("tsunami_level_raw")};
    // An arrival without a date is not shifted; its first five characters are used, so 16:30:00
    // becomes 16:30.
    QTest::newRow("arrival without a date: cut from the raw text")
        << k552
        << QByteArray(
               R"j({"areas":[{"name":"A","firstHeight":{"arrivalTime":"16:30:00"}},{"name":"B","firstHeight":{"arrivalTime":"16:30"}}]})j")
        << QByteArray(R"j({"place_name":"A(16:30)、B(16:30)"})j") << QStringList();
    // With no areas, place_name is the fixture's issue type.
    QTest::newRow("empty areas: issue type")
        << k552 << QByteArray(R"j({"areas":[]})j") << QByteArray(R"j({"place_name":"Focus"})j")
        << QStringList();
    QTest::newRow("nameless areas, no issue type: fixed text")
        << k552 << QByteArray(R"j({"areas":[{"immediate":true},"x"],"issue":{"type":null}})j")
        << QByteArray(R"j({"place_name":"海啸情报"})j") << QStringList();
    // Unlike 551 and 556, a missing id here gives an empty event_id and no built fallback.
    QTest::newRow("no issue time: item time with milliseconds; no id")
        << k552 << QByteArray(R"j({"issue":{"time":null},"id":null})j")
        << QByteArray(R"j({"shock_time":"2024-01-01 15:22:05","event_id":""})j") << QStringList();
    QTest::newRow("code as text") << k552 << QByteArray(R"j({"code":"552"})j")
                                  << QByteArray(R"j({"is_tsunami":true})j") << QStringList();
    QTest::newRow("other code: nothing")
        << k552 << QByteArray(R"j({"code":556})j") << QByteArray() << QStringList();
}

// A string ahead of the item in the array is skipped, so parse() gives the same result as the
// single item, nullopt included.
void TestP2PQuakeAdapter::tsunami_records() {
    QFETCH(QString, base);
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    const QJsonObject item = patched(base, patch);
    P2PQuakeTsunamiAdapter adapter;
    const std::optional<EventRecord> r = adapter.parse_single_item(item);
    check_record(r, expected, absent);
    // parse() of a one-item array gives the same.
    QCOMPARE(adapter.parse(QJsonArray{QStringLiteral("x"), item}), r);
}

// ---------------------------------------------------------------- live connection

void TestP2PQuakeAdapter::live_connection_routes_by_code_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("switch_name");
    QTest::addColumn<int>("switch_state");  // -1 missing from the settings, 0 off, 1 on, 2 default
    QTest::addColumn<QString>("source_type");  // empty: nothing

    // A switch missing from parse_flags takes the code's default: 551 stays off and 552 stays on.
    QTest::newRow("551 off by default") << k551 << QByteArray() << QString() << 2 << QString();
    QTest::newRow("551 on") << k551 << QByteArray() << "p2pquake_parse_551" << 1 << "p2pquake";
    QTest::newRow("551 missing counts as off")
        << k551 << QByteArray() << "p2pquake_parse_551" << -1 << QString();
    QTest::newRow("552 on by default")
        << k552 << QByteArray() << QString() << 2 << "p2pquake_tsunami";
    QTest::newRow("552 off") << k552 << QByteArray() << "p2pquake_parse_552" << 0 << QString();
    QTest::newRow("552 missing counts as on")
        << k552 << QByteArray() << "p2pquake_parse_552" << -1 << "p2pquake_tsunami";
    QTest::newRow("556 code as text")
        << k556 << QByteArray(R"j({"code":"556"})j") << QString() << 2 << "p2pquake_eew";
    QTest::newRow("556 off") << k556 << QByteArray() << "p2pquake_parse_556" << 0 << QString();
    QTest::newRow("556 cancellation")
        << k556Cancel << QByteArray() << QString() << 2 << "p2pquake_eew";
    // Code 555 carries no event, and a null or non-numeric code matches none of the handled codes.
    QTest::newRow("liveness 555") << k556 << QByteArray(R"j({"code":555})j") << QString() << 2
                                  << QString();
    QTest::newRow("no code") << k556 << QByteArray(R"j({"code":null})j") << QString() << 2
                             << QString();
    QTest::newRow("code junk") << k556 << QByteArray(R"j({"code":"55x"})j") << QString() << 2
                               << QString();
}

void TestP2PQuakeAdapter::live_connection_routes_by_code() {
    QFETCH(QString, base);
    QFETCH(QByteArray, patch);
    QFETCH(QString, switch_name);
    QFETCH(int, switch_state);
    QFETCH(QString, source_type);
    // State 2 leaves the defaults from init. -1 removes the key so that absence is tested apart
    // from an explicit false.
    if (switch_state != 2) {
        config_.change([&](ConfigData& c) {
            if (switch_state < 0) {
                c.message_config.parse_flags.remove(switch_name);
            } else {
                c.message_config.set_parse_flag(switch_name, switch_state == 1);
            }
        });
    }
    const QJsonObject item = patched(base, patch);
    P2PQuakeWebSocketAdapter adapter(QStringLiteral("p2pquake_ws"),
                                     QStringLiteral("wss://p2p.example/v2/ws"));
    const std::optional<EventRecord> r = adapter.parse(item);
    // An empty source_type is expected when no record is made.
    QCOMPARE(r ? r->source_type() : QString(), source_type);
    // The text of the frame gives the same.
    QCOMPARE(adapter.parse(QString::fromUtf8(QJsonDocument(item).toJson())), r);
    if (r) {
        // The organization on a record is the name that config gives for its source_type.
        QCOMPARE(r->organization(), ConfigData::get_organization_name(source_type));
    }
}

// The live adapter takes single objects only, so an array of a valid 556 item gives nothing.
// Truncated JSON logs a parse failure. The 551 fixture gives nothing because 551 is off by default
// after init, and an empty record's message type is report.
void TestP2PQuakeAdapter::live_connection_bad_frames() {
    P2PQuakeWebSocketAdapter adapter;
    QVERIFY(!adapter.parse(QJsonArray{fixture(k556)}));
    test::LogCapture log;
    QVERIFY(!adapter.parse(QStringLiteral("{\"code\":556,")));
    QVERIFY(log.contains(QStringLiteral("[P2PQuake WSS] JSON 解析失败: ")));
    QVERIFY(!adapter.parse(QJsonValue(556)));
    QVERIFY(!adapter.parse(QJsonValue()));
    const auto r = adapter.parse(fixture(k551));
    QVERIFY(!r);
    QCOMPARE(adapter.get_message_type(EventRecord()), QStringLiteral("report"));
}

// ---------------------------------------------------------------- backfill

void TestP2PQuakeAdapter::backfill_keeps_order_and_switches_data() {
    QTest::addColumn<bool>("parse_551");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QString>("counts");
    // With 551 off, the history's 551 item is dropped. The other records keep their order in the
    // body, and the counts line tallies each kind.
    QTest::newRow("defaults: 551 off")
        << false
        << QStringList{QStringLiteral("p2pquake_tsunami"), QStringLiteral("p2pquake_eew"),
                       QStringLiteral("p2pquake_eew")}
        << "[p2pquake] 启动前 HTTP 推送 0 条地震情报, 1 条海啸情报, 2 条緊急地震速报；后续由 WSS "
           "长连接接收实时更新";
    QTest::newRow("551 on") << true
                            << QStringList{QStringLiteral("p2pquake_tsunami"),
                                           QStringLiteral("p2pquake"),
                                           QStringLiteral("p2pquake_eew"),
                                           QStringLiteral("p2pquake_eew")}
                            << "[p2pquake] 启动前 HTTP 推送 1 条地震情报, 1 条海啸情报, 2 "
                               "条緊急地震速报；后续由 WSS 长连接接收实时更新";
}

// Each output's source_name equals its record's source_type, and TTS is suppressed for all of
// them. The last record in this history is a cancellation.
void TestP2PQuakeAdapter::backfill_keeps_order_and_switches() {
    QFETCH(bool, parse_551);
    QFETCH(QStringList, sources);
    QFETCH(QString, counts);
    config_.change([&](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("p2pquake_parse_551"), parse_551);
    });
    test::LogCapture log;
    const QList<SourcedRecord> out = p2pquake_backfill_records_from_body(
        test::read_file(test::test_data_path(QStringLiteral("p2pquake/history.json"))),
        QStringLiteral("https://p2p.example/v2/history?codes=551&codes=552&codes=556&limit=10"));
    QStringList names;
    for (const SourcedRecord& s : out) {
        names << s.source_name;
        QCOMPARE(s.record.source_type(), s.source_name);
        QVERIFY(s.record.suppress_tts());
    }
    QCOMPARE(names, sources);
    QVERIFY(out.last().record.is_cancel());
    QVERIFY2(log.contains(counts), qPrintable(log.text()));
}

// An object instead of a list logs a format error naming object, and a non-JSON body logs a fetch
// failure. Empty, [] and null inputs end with no counts line, but an array of only junk still logs
// zero counts.
void TestP2PQuakeAdapter::backfill_bad_bodies() {
    test::LogCapture log;
    QVERIFY(p2pquake_backfill_records(QJsonObject{{QStringLiteral("code"), 551}}).isEmpty());
    QVERIFY(log.contains(
        QStringLiteral("[p2pquake] 启动前 HTTP 返回数据格式错误，期望 list，实际 object")));
    QVERIFY(p2pquake_backfill_records_from_body("<html>503 Service Unavailable</html>").isEmpty());
    QVERIFY(log.contains(QStringLiteral("[p2pquake] 启动前 HTTP 获取地震/海啸情报失败: ")));
    // Nothing to deliver ends quietly: no counts line.
    QVERIFY(p2pquake_backfill_records_from_body("").isEmpty());
    QVERIFY(p2pquake_backfill_records_from_body("[]").isEmpty());
    QVERIFY(p2pquake_backfill_records(QJsonValue()).isEmpty());
    QVERIFY(!log.contains(QStringLiteral("启动前 HTTP 推送")));
    // Only junk: the counts are logged as zero.
    QVERIFY(p2pquake_backfill_records(QJsonArray{1, QStringLiteral("x"), QJsonObject{}}).isEmpty());
    QVERIFY(log.contains(QStringLiteral("推送 0 条地震情报, 0 条海啸情报, 0 条")));
}

// Each class name builds the matching adapter, and the live one accepts the 556 fixture with
// default switches. P2PQuakeAdapter exposes parse_all but not parse_single_item; the EEW and
// tsunami adapters expose parse_single_item.
void TestP2PQuakeAdapter::registry_knows_the_classes() {
    const AdapterRegistry& registry = AdapterRegistry::instance();
    auto live =
        registry.create(QStringLiteral("P2PQuakeWebSocketAdapter"), QStringLiteral("p2pquake_ws"),
                        QStringLiteral("wss://p2p.example/v2/ws"));
    QVERIFY(dynamic_cast<P2PQuakeWebSocketAdapter*>(live.get()));
    QVERIFY(live->parse(fixture(k556)));
    auto eew = registry.create(QStringLiteral("P2PQuakeEEWAdapter"), QStringLiteral("p2pquake_eew"),
                               QString());
    QVERIFY(eew && eew->has_parse_single_item());
    QCOMPARE(eew->get_message_type(EventRecord()), QStringLiteral("warning"));
    auto quake =
        registry.create(QStringLiteral("P2PQuakeAdapter"), QStringLiteral("p2pquake"), QString());
    QVERIFY(quake && quake->has_parse_all() && !quake->has_parse_single_item());
    auto tsunami = registry.create(QStringLiteral("P2PQuakeTsunamiAdapter"),
                                   QStringLiteral("p2pquake_tsunami"), QString());
    QVERIFY(tsunami && tsunami->has_parse_single_item());
}

void TestP2PQuakeAdapter::junk_anywhere_never_crashes() {
    // 551 is turned on so all four fixtures can produce records from the live adapter. Each
    // mutation also goes through parse_all as a one-item array.
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("p2pquake_parse_551"), true);
    });
    P2PQuakeWebSocketAdapter live;
    P2PQuakeAdapter quake;
    int frames = 0;
    int records = 0;
    for (const QString& name : {k551, k552, k556, k556Cancel}) {
        test::for_each_mutation(fixture(name), test::junk_values(), [&](const QJsonValue& v) {
            ++frames;
            const std::optional<EventRecord> r = live.parse(v);
            if (r) {
                ++records;
                // Whatever survives is a usable record.
                QVERIFY(!r->source_type().isEmpty());
                QVERIFY(std::isfinite(r->magnitude()));
                QVERIFY(std::abs(r->latitude()) <= 90.0 && std::abs(r->longitude()) <= 180.0);
                QVERIFY(r->object().value(QStringLiteral("place_name")).isString());
                QVERIFY(r->object().value(QStringLiteral("shock_time")).isString());
            }
            quake.parse_all(QJsonArray{v});
        });
    }
    // These counts show the mutation helper really ran and that some records survived, so the
    // checks above were not vacuous.
    QVERIFY(frames > 500);
    QVERIFY(records > 0);
}

QTEST_GUILESS_MAIN(TestP2PQuakeAdapter)
#include "test_p2pquake_adapter.moc"
