/*
 * Tests the memory-policy helpers through Qt Test. It covers the fixed source-order table with its
 * priority lookups, the bulk limit that filters, deduplicates, reorders and caps parsed JSON
 * messages by memory mode, the slimming of parsed records before storage, and the mode check that
 * decides whether talvo history is fetched. The helpers rec and sources_of build tagged inputs and
 * read outputs back as source lists. Outputs can then be compared against prefixes of
 * SOURCE_FIXED_ORDER. bulk_limit_by_mode_data supplies rows of mode and expected count to
 * bulk_limit_by_mode.
 */
#include "pipeline/memory_policy.h"
#include "pipeline/source_priority.h"

#include <QJsonArray>
#include <QtTest>

using namespace lumaris;

namespace {

// Builds a minimal parsed message that holds only a source_type and a counter "n". When several
// inputs share a source, the counter shows which of them survived.
QJsonValue rec(const QString& source, int n) {
    return QJsonObject{{QStringLiteral("source_type"), source}, {QStringLiteral("n"), n}};
}

// Keeps output order. A whole result can then be checked against a slice of the fixed order in one
// QCOMPARE.
QStringList sources_of(const QList<EventRecord>& records) {
    QStringList out;
    for (const EventRecord& r : records) {
        out << r.source_type();
    }
    return out;
}

}  // namespace

class TestMemoryPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void priority_table();
    void bulk_limit_orders_and_keeps_the_last();
    void bulk_limit_by_mode_data();
    void bulk_limit_by_mode();
    void slimming();
    void talvo_history_only_for_big_modes();
};

void TestMemoryPolicy::priority_table() {
    // These exact values pin the table. Inserting or moving any entry of SOURCE_FIXED_ORDER
    // changes the size, the indexes, or both.
    QCOMPARE(SOURCE_FIXED_ORDER().size(), 96);
    QCOMPARE(get_source_priority(QStringLiteral("cea")), 0);
    QCOMPARE(get_source_priority(QStringLiteral("p2pquake_eew")), 0);
    QCOMPARE(get_source_priority(QStringLiteral("weatheralarm")), 1);
    QCOMPARE(get_source_priority(QStringLiteral("海啸信息")), 3);
    QCOMPARE(get_source_priority(QStringLiteral("cwa")), 22);
    QCOMPARE(get_source_priority(QStringLiteral("whews_typhoon")), 81);
    QCOMPARE(get_source_priority(QStringLiteral("__custom_text__")), 999);
    QCOMPARE(source_order_index(QStringLiteral("cea-pr")), 1);
    QCOMPARE(source_order_index(QStringLiteral("custom")), 1095);
    // Eviction priority is a separate ranking from display priority. "海啸信息" is 3 for display but 2
    // for eviction, while "cwa" is 22 in both.
    QCOMPARE(get_eviction_priority(QStringLiteral("talvo_typhoon")), 20);
    QCOMPARE(get_eviction_priority(QStringLiteral("海啸信息")), 2);
    QCOMPARE(get_eviction_priority(QStringLiteral("cwa")), 22);
}

void TestMemoryPolicy::bulk_limit_orders_and_keeps_the_last() {
    // There are eight inputs. Three are "cea" variants, one is a bare string rather than an
    // object, one has only a "type", and one has neither source_type nor type.
    const QList<QJsonValue> items = {
        rec(QStringLiteral("cea"), 1),
        rec(QStringLiteral("my_feed"), 2),
        QJsonValue(QStringLiteral("not a map")),
        rec(QStringLiteral("cea"), 3),
        rec(QStringLiteral("weatheralarm"), 4),
        rec(QStringLiteral("CEA "), 5),
        QJsonObject{{QStringLiteral("type"), QStringLiteral("Weather")}},
        QJsonObject{{QStringLiteral("x"), 1}}};
    // Only five records survive, so the cap of this mode is not reached. The case checks
    // filtering, deduplication and order.
    const QList<EventRecord> out = limit_bulk_parsed_messages(items, QStringLiteral("standard"));
    // The non-object input is dropped, and the three "cea" spellings collapse into one. The
    // expected order is cea (priority 0), weatheralarm (1), the unknown my_feed, the type-only
    // record, and finally the record with no source.
    QCOMPARE(out.size(), 5);
    QCOMPARE(out[0].number(QStringLiteral("n")), 5.0);  // the last "cea" (case and blanks ignored)
    QCOMPARE(out[1].source_type(), QStringLiteral("weatheralarm"));
    QCOMPARE(out[2].source_type(), QStringLiteral("my_feed"));
    QCOMPARE(out[3].type(), QStringLiteral("Weather"));
    QVERIFY(out[4].object().contains(QStringLiteral("x")));  // the "default" source
}

void TestMemoryPolicy::bulk_limit_by_mode_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("count");
    // Mode names are matched without regard to case ("High"). An unrecognised name such as "turbo"
    // gets the medium cap of 40. Low lets nothing through, and high, extreme and custom all cap at
    // 28.
    QTest::newRow("low") << "low" << 0;
    QTest::newRow("medium") << "medium" << 40;
    QTest::newRow("unknown counts as medium") << "turbo" << 40;
    QTest::newRow("high") << "High" << 28;
    QTest::newRow("extreme") << "extreme" << 28;
    QTest::newRow("custom") << "custom" << 28;
}

void TestMemoryPolicy::bulk_limit_by_mode() {
    QFETCH(QString, mode);
    QFETCH(int, count);
    QList<QJsonValue> items;
    // The input holds the first 40 fixed-order sources once each, so every "n" equals its table
    // index. Feeding them backwards means a limit that merely truncated its input would fail the
    // comparison below.
    for (int i = 39; i >= 0; --i) {  // reversed: the limit must reorder
        items << rec(SOURCE_FIXED_ORDER().at(i), i);
    }
    const QList<EventRecord> out = limit_bulk_parsed_messages(items, mode);
    QCOMPARE(out.size(), count);
    // Every mode lets through a prefix of the same ordered sequence.
    QCOMPARE(sources_of(out), SOURCE_FIXED_ORDER().mid(0, count));
}

void TestMemoryPolicy::slimming() {
    const QJsonObject warning{{QStringLiteral("type"), QStringLiteral("warning")},
                              {QStringLiteral("place_name"), QStringLiteral("四川")},
                              {QStringLiteral("raw_data"), QJsonObject{{QStringLiteral("big"), 1}}},
                              {QStringLiteral("wolfx_warn_areas"), QJsonArray{1, 2}}};
    // A warning keeps its display fields (place_name, wolfx_warn_areas) but loses its raw_data
    // payload.
    const auto slim = slim_parsed_for_storage(warning);
    QVERIFY(slim.has_value());
    QVERIFY(!slim->contains(QStringLiteral("raw_data")));
    QCOMPARE(slim->value(QStringLiteral("place_name")).toString(), QStringLiteral("四川"));
    QVERIFY(slim->contains(QStringLiteral("wolfx_warn_areas")));
    // An object without the expected fields yields no value, even when "warning" is passed
    // explicitly as the type.
    QVERIFY(!slim_parsed_for_storage(QJsonObject{{QStringLiteral("noise"), 1}},
                                     QStringLiteral("warning")));
    QVERIFY(!slim_parsed_for_storage(QJsonObject{{QStringLiteral("place_name"), 1}}));  // a report
    // Input that is not a JSON object yields no value.
    QVERIFY(!slim_parsed_for_storage(QJsonValue(QStringLiteral("text"))));
    const QJsonObject weather{
        {QStringLiteral("type"), QStringLiteral("weather")},
        {QStringLiteral("title"), QStringLiteral("暴雨蓝色预警")},
        {QStringLiteral("raw_data"),
         QJsonObject{{QStringLiteral("icon"), QStringLiteral("u")}, {QStringLiteral("huge"), 1}}}};
    // For weather records, raw_data is cut down to its "icon" entry, and every other key inside it
    // is dropped.
    const auto slim_weather = slim_parsed_for_storage(weather);
    QCOMPARE(slim_weather->value(QStringLiteral("raw_data")).toObject(),
             (QJsonObject{{QStringLiteral("icon"), QStringLiteral("u")}}));
    const QJsonObject weather_plain_raw{
        {QStringLiteral("type"), QStringLiteral("weather")},
        {QStringLiteral("raw_data"), QJsonObject{{QStringLiteral("huge"), 1}}}};
    // When raw_data holds no icon, the whole key is removed rather than kept as an empty object.
    QVERIFY(!slim_parsed_for_storage(weather_plain_raw)->contains(QStringLiteral("raw_data")));
}

void TestMemoryPolicy::talvo_history_only_for_big_modes() {
    QVERIFY(!should_fetch_talvo_alllist(QStringLiteral("low")));
    QVERIFY(!should_fetch_talvo_alllist(QStringLiteral("medium")));
    QVERIFY(!should_fetch_talvo_alllist(QStringLiteral("custom")));
    // The mode is trimmed and compared without regard to case, so " HIGH " counts as high.
    QVERIFY(should_fetch_talvo_alllist(QStringLiteral(" HIGH ")));
    QVERIFY(should_fetch_talvo_alllist(QStringLiteral("extreme")));
    trim_process_working_set();  // must simply not fail
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestMemoryPolicy)
#include "test_memory_policy.moc"
