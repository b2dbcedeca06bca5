// The custom source's adapter: both agreed layouts, pass-through of bulletins in the record
// layout, the generic early-warning reading and its field-name fallbacks.
#include "adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/custom_adapter.h"

using namespace lumaris;

class TestCustomAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bulletins_data();
    void bulletins();
    void lists_and_text_data();
    void lists_and_text();
    void junk_anywhere_never_crashes();

private:
    test::TestHome home_;
    test::TestConfig config_;
};

// Each row gives an input object, the fields the record must hold and the names it must lack; an
// empty expected stands for no record. Times come out in Beijing time, UTC+8.
void TestCustomAdapter::bulletins_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");

    // 1700000000000 ms is 1700000000 s, which is 2023-11-14 22:13:20 UTC, so 06:13:20 the next day
    // at UTC+8. The event_id joins "custom:", the place and that time.
    QTest::newRow("flat early warning, time in milliseconds")
        << QByteArray(R"({"placeName":"四川泸定","shockTime":1700000000000,"magnitude":5.1,
            "latitude":29.6,"longitude":102.08,"depth":12})")
        << QByteArray(R"({"type":"warning","source_type":"custom","place_name":"四川泸定",
            "shock_time":"2023-11-15 06:13:20","magnitude":5.1,"latitude":29.6,
            "longitude":102.08,"depth":12,"organization":"自定义","updates":null,
            "event_id":"custom:四川泸定:2023-11-15 06:13:20"})")
        << QStringList{QStringLiteral("intensity")};
    QTest::newRow("time in seconds is not 1970")
        << QByteArray(R"({"placeName":"四川泸定","shockTime":"1700000000"})")
        << QByteArray(R"({"shock_time":"2023-11-15 06:13:20"})") << QStringList();
    // 10^10 s is 2286-11-20 17:46:40 UTC, so 01:46:40 the next day at UTC+8: the boundary value
    // itself still counts as seconds.
    QTest::newRow("digits up to 10^10 are seconds")
        << QByteArray(R"({"placeName":"四川泸定","shockTime":10000000000})")
        << QByteArray(R"({"shock_time":"2286-11-21 01:46:40"})") << QStringList();
    // 10000000001 ms is about 10000000 s, which is 1970-04-26 17:46:40 UTC, so 01:46:40 the next
    // day at UTC+8. The leftover millisecond is dropped.
    QTest::newRow("digits beyond 10^10 are milliseconds")
        << QByteArray(R"({"placeName":"四川泸定","shockTime":"10000000001"})")
        << QByteArray(R"({"shock_time":"1970-04-27 01:46:40"})") << QStringList();
    // Single-digit parts are padded and "/" and "T" are normalised without shifting the clock.
    QTest::newRow("time text normalised, read as Beijing time")
        << QByteArray(R"({"placeName":"甲","originTime":"2024/1/2T3:04:05"})")
        << QByteArray(R"({"shock_time":"2024-01-02 03:04:05"})") << QStringList();
    // Fields are read from under Data. HTML tags are stripped from the region and magnitude text
    // becomes a number, while raw_data keeps the whole untouched object, code included.
    QTest::newRow("Data-nested bulletin, raw_data the whole object")
        << QByteArray(R"({"Data":{"region":"<b>云南大理</b>","magnitude":"4.2","updates":3},
            "code":0})")
        << QByteArray(R"({"place_name":"云南大理","magnitude":4.2,"updates":3,
            "raw_data":{"Data":{"region":"<b>云南大理</b>","magnitude":"4.2","updates":3},"code":0}})")
        << QStringList();
    // A bulletin already in the record layout keeps its values; only type is lower-cased and the
    // empty description is dropped.
    QTest::newRow("report passes through with its exact shock_time")
        << QByteArray(
               R"({"type":"Report","place_name":"台湾花莲","shock_time":"2024-04-03 07:58:09",
            "magnitude":7.3,"event_id":"e-1","final":true,"description":""})")
        << QByteArray(R"({"type":"report","shock_time":"2024-04-03 07:58:09","event_id":"e-1",
            "final":true,"source_type":"custom"})")
        << QStringList{QStringLiteral("description")};
    // The title, stripped of tags, becomes the place. Title itself is kept as sent and description
    // is trimmed.
    QTest::newRow("weather without place uses its title")
        << QByteArray(R"({"type":"weather","title":"<i>暴雨橙色预警</i>","description":" 大雨 "})")
        << QByteArray(
               R"({"type":"weather","place_name":"暴雨橙色预警","title":"<i>暴雨橙色预警</i>",
            "description":"大雨"})")
        << QStringList();
    // source.name becomes organization, and the match on it that sets source_type ignores letter
    // case.
    QTest::newRow("organisation naming GlobalQuake gives its type")
        << QByteArray(R"({"placeName":"甲","source":{"name":"GLOBALQUAKE relay"}})")
        << QByteArray(R"({"source_type":"globalquake","organization":"GLOBALQUAKE relay"})")
        << QStringList();
    QTest::newRow("own source_type kept")
        << QByteArray(R"({"placeName":"甲","source_type":" cea ","organization":"地震预警网"})")
        << QByteArray(R"({"source_type":"cea"})") << QStringList();
    // The text after "EE_" is taken as the time, which then builds event_id just as for a bulletin
    // without an id.
    QTest::newRow("EE_ id gives the time and a built id")
        << QByteArray(R"({"placeName":"甲","id":"EE_2024-05-06 07:08:09"})")
        << QByteArray(
               R"({"shock_time":"2024-05-06 07:08:09","event_id":"custom:甲:2024-05-06 07:08:09"})")
        << QStringList();
    // A numeric intensity goes to epiIntensity as a number, while a Roman numeral, trimmed, goes
    // to intensity instead.
    QTest::newRow("intensity as number text")
        << QByteArray(R"({"placeName":"甲","intensity":"5.5"})")
        << QByteArray(R"({"epiIntensity":5.5})") << QStringList{QStringLiteral("intensity")};
    QTest::newRow("intensity as Roman numeral")
        << QByteArray(R"({"placeName":"甲","mmi":" VII "})") << QByteArray(R"({"intensity":"VII"})")
        << QStringList{QStringLiteral("epiIntensity")};
    // Without a name, the place is the coordinates to two decimals with hemisphere letters;
    // negative values turn into S and W.
    QTest::newRow("coordinates only")
        << QByteArray(R"({"latitude":30.5,"longitude":104.2})")
        << QByteArray(R"({"place_name":"30.50°N, 104.20°E"})") << QStringList();
    QTest::newRow("western and southern coordinates")
        << QByteArray(R"({"latitude":-33.45,"longitude":-70.66})")
        << QByteArray(R"({"place_name":"33.45°S, 70.66°W"})") << QStringList();
    // 0,0 counts as no position, so with no name there is no record, even with a magnitude.
    QTest::newRow("coordinates both zero are no place")
        << QByteArray(R"({"latitude":0,"longitude":0,"magnitude":3})") << QByteArray()
        << QStringList();
    // An unreadable magnitude or depth falls back to 0, and unreadable updates to null.
    QTest::newRow("non-numeric numbers give defaults")
        << QByteArray(R"({"placeName":"甲","magnitude":"big","depth":"","updates":"x"})")
        << QByteArray(R"({"magnitude":0,"depth":0,"updates":null})") << QStringList();
}

// A fresh adapter per row keeps the rows from affecting each other.
void TestCustomAdapter::bulletins() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    CustomAdapter adapter(QStringLiteral("custom"), QStringLiteral("http://feed.example/a"));
    const QJsonValue raw = QJsonDocument::fromJson(input).object();
    QVERIFY(raw.isObject());
    test::check_record(adapter.parse(raw), expected, absent);
}

void TestCustomAdapter::lists_and_text_data() {
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<QStringList>("places");

    // Of the four elements only the first and the fourth give a place, the fourth through its
    // title. The magnitude-only object has neither name nor coordinates, and the string is not an
    // object.
    const QJsonArray three{QJsonObject{{QStringLiteral("placeName"), QStringLiteral("甲")}},
                           QJsonObject{{QStringLiteral("magnitude"), 3}},
                           QStringLiteral("not an object"),
                           QJsonObject{{QStringLiteral("title"), QStringLiteral("乙")}}};
    QTest::newRow("array keeps order, skips what has no place")
        << QJsonValue(three) << QStringList{QStringLiteral("甲"), QStringLiteral("乙")};
    QTest::newRow("text holding an array")
        << QJsonValue(QString::fromUtf8(QJsonDocument(three).toJson()))
        << QStringList{QStringLiteral("甲"), QStringLiteral("乙")};
    QTest::newRow("undecodable text")
        << QJsonValue(QStringLiteral("{\"placeName\":")) << QStringList();
    QTest::newRow("null") << QJsonValue() << QStringList();
    QTest::newRow("number") << QJsonValue(5) << QStringList();
}

void TestCustomAdapter::lists_and_text() {
    QFETCH(QJsonValue, input);
    QFETCH(QStringList, places);
    CustomAdapter adapter(QStringLiteral("custom"), QString());
    QStringList got;
    for (const EventRecord& r : adapter.parse_all(input)) {
        got << r.place_name();
    }
    QCOMPARE(got, places);
    // parse() yields a record exactly when parse_all() finds one, for arrays and text alike.
    QCOMPARE(adapter.parse(input).has_value(), !places.isEmpty());
}

void TestCustomAdapter::junk_anywhere_never_crashes() {
    const QJsonValue base =
        QJsonDocument::fromJson(
            R"({"Data":{"placeName":"甲","shockTime":1700000000000,"magnitude":5,"latitude":1,
            "longitude":2,"source":{"name":"x"},"updates":2,"type":"report"}})")
            .object();
    // Created through the registry by name, which also checks that "CustomAdapter" is registered.
    std::unique_ptr<BaseAdapter> adapter = AdapterRegistry::instance().create(
        QStringLiteral("CustomAdapter"), QStringLiteral("custom"), QString());
    QVERIFY(adapter);
    // The results are discarded; it is enough that every call returns.
    test::for_each_mutation(base, test::junk_values(),
                            [&](const QJsonValue& v) { (void)adapter->parse_all(v); });
}

QTEST_GUILESS_MAIN(TestCustomAdapter)
#include "test_custom_adapter.moc"
