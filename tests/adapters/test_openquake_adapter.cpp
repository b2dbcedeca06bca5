// PancakesAPI's stream: the five kinds it keeps, what it skips, GlobalQuake revisions and
// cancellations sharing one id, and the magnitude floor.
#include "adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/openquake_adapter.h"

using namespace lumaris;

// Data-driven tests of OpenQuakeApiAdapter: single frames against expected record members, the gq
// magnitude floor read from config, and a mutation pass through the adapter registry. Each test
// that changes config calls reset() at its end.
class TestOpenQuakeAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void frames_data();
    void frames();
    void magnitude_floor_data();
    void magnitude_floor();
    void junk_anywhere_never_crashes();

private:
    test::TestHome home_;
    // Test functions change message_config through change() before building the adapter, and
    // reset() puts the defaults back for the next row or test.
    test::TestConfig config_;
};

namespace {

// A complete gq earthquake update. The region is padded with spaces so trimming shows in the
// expected place_name, and originTimeMs is in milliseconds. magnitude_floor and the mutation test
// also start from this frame.
const QByteArray kGq = R"({"source":"gq","type":"earthquake","action":"update",
    "timestampMs":1700000000000,"payload":{"id":"gq-7","magnitude":5.2,"latitude":35.1,
    "longitude":139.2,"depth":30,"region":" Near Coast of Honshu ","intensity":"VI",
    "revisionId":3,"originTimeMs":1700000000000}})";

}  // namespace

// Each row pairs one frame with the record members it must yield. An empty expected array marks a
// frame the adapter drops.
void TestOpenQuakeAdapter::frames_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    // 1700000000000 ms comes out as 2023-11-15 06:13:20. event_id is the source_type, a colon and
    // the payload id. revisionId 3 becomes updates, and intensity is copied into both intensity
    // and mmi.
    QTest::newRow("GlobalQuake detection")
        << kGq << QByteArray(R"({"type":"warning","source_type":"openquake_gq","openquake":true,
            "magnitude":5.2,"place_name":"Near Coast of Honshu","shock_time":"2023-11-15 06:13:20",
            "organization":"GlobalQuake地震预警","event_id":"openquake_gq:gq-7","updates":3,
            "intensity":"VI","mmi":"VI"})");
    // 1700000000 is a seconds-sized value, yet it gives the same shock_time as kGq's milliseconds.
    // A missing revisionId gives updates 0, and a missing region gives the fixed unknown-area
    // text.
    QTest::newRow("GlobalQuake time in seconds")
        << QByteArray(R"({"source":"gq","type":"earthquake","payload":{"id":"a","magnitude":6,
            "originTimeMs":1700000000}})")
        << QByteArray(
               R"({"shock_time":"2023-11-15 06:13:20","updates":0,"place_name":"未知区域"})");
    // The cancellation carries only the id, but it yields the same event_id as the detection, so
    // it refers to that event. magnitude is 0.
    QTest::newRow("GlobalQuake cancellation shares the id")
        << QByteArray(R"({"source":"gq","type":"earthquake","action":"cancelled",
            "payload":{"id":"gq-7"}})")
        << QByteArray(R"({"cancel":true,"event_id":"openquake_gq:gq-7",
            "place_name":"GlobalQuake地震取消","magnitude":0})");
    // Dropped by action even at magnitude 9 with the floor at 0.
    QTest::newRow("intensity action skipped")
        << QByteArray(
               R"({"source":"gq","type":"earthquake","action":"intensity","payload":{"id":"x","magnitude":9}})")
        << QByteArray();
    QTest::newRow("station type skipped")
        << QByteArray(R"({"source":"gq","type":"station","payload":{"id":"x","magnitude":9}})")
        << QByteArray();
    // A gq earthquake with no payload id yields nothing.
    QTest::newRow("GlobalQuake without id")
        << QByteArray(R"({"source":"gq","type":"earthquake","payload":{"magnitude":9}})")
        << QByteArray();
    // event_id joins code and issueTime. Tags are stripped from assessment and repeated spaces
    // collapsed. A water level without an amplitude gives only its name, and the non-object 7 is
    // skipped.
    QTest::newRow("NMEFC tsunami")
        << QByteArray(R"({"source":"nmefc","type":"tsunami","payload":{"title":"海啸预警",
            "level":"黄色","location":"台湾东部海域","code":"T1","issueTime":"2024-04-03 08:30:00",
            "magnitude":7.3,"depthKm":15,"assessment":"<p>可能  产生</p>",
            "waterLevels":[{"stationName":"石垣","maxAmplitudeCm":30},{"stationName":"那霸"},7]}})")
        << QByteArray(R"({"type":"report","is_tsunami":true,"source_type":"openquake_nmefc",
            "place_name":"台湾东部海域","depth":15,"organization":"国家海洋环境预报中心海啸预警（黄色）",
            "event_id":"openquake_nmefc:T1:2024-04-03 08:30:00","tsunami_warning_level":"黄色",
            "tsunami_remarks":"海啸预警。台湾东部海域。可能 产生。水位观测：石垣最大振幅30厘米；那霸"})");
    // With no title or code, the title is built from the level and also serves as place_name and
    // as the id key.
    QTest::newRow("wave warning without title")
        << QByteArray(R"({"source":"nmefc-wave","type":"alert","payload":{"level":"蓝色",
            "updateDate":"2024-05-01 10:00:00"}})")
        << QByteArray(R"({"type":"weather","source_type":"openquake_nmefc_wave",
            "title":"海浪蓝色警报","place_name":"海浪蓝色警报","warning_type":"海浪",
            "event_id":"openquake_nmefc_wave:海浪蓝色警报:2024-05-01 10:00:00"})");
    // subtitle is appended to the title after a colon, author becomes organization, and alarmDate
    // is the time part of the id.
    QTest::newRow("surge warning with subtitle")
        << QByteArray(R"({"source":"nmefc-surge","type":"alert","payload":{"title":"风暴潮警报",
            "subtitle":"广东沿海","code":"S9","alarmDate":"2024-05-01 09:00:00","author":"南海预报中心"}})")
        << QByteArray(R"({"title":"风暴潮警报：广东沿海","organization":"南海预报中心",
            "warning_type":"风暴潮","event_id":"openquake_nmefc_surge:S9:2024-05-01 09:00:00"})");
    // A description alone is enough; place_name and title come out as empty strings rather than
    // being left out.
    QTest::newRow("CMA warning with only a description")
        << QByteArray(R"({"source":"cma","type":"weather","payload":{"description":"大风"}})")
        << QByteArray(R"({"type":"weather","source_type":"openquake_cma","place_name":"",
            "title":"","description":"大风","organization":"中国气象局"})");
    QTest::newRow("CMA warning with nothing")
        << QByteArray(R"({"source":"cma","type":"weather","payload":{}})") << QByteArray();
    // A source the adapter doesn't handle gives no record, even with an id.
    QTest::newRow("other kinds")
        << QByteArray(R"({"source":"usgs","type":"earthquake","payload":{"id":"1"}})")
        << QByteArray();
}

void TestOpenQuakeAdapter::frames() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    // Floor 0 lets every gq row through the magnitude check, so only the frame content decides.
    config_.change([](ConfigData& c) {
        c.message_config.openquake_gq_min_magnitude = 0;
        // The weather switches are off by default (one weather source at a time).
        for (const QString& flag : OPENQUAKE_PARSE_FLAGS()) {
            c.message_config.set_parse_flag(flag, true);
        }
    });
    OpenQuakeApiAdapter adapter(QStringLiteral("openquake"), QString());
    const QJsonDocument doc = QJsonDocument::fromJson(input);
    // A malformed row fails here instead of feeding an empty object to parse.
    QVERIFY(doc.isObject());
    test::check_record(adapter.parse(doc.object()), expected, {});
    config_.reset();
}

// The floor is inclusive: 4.0 at 4.0 is kept. A floor of 0 keeps 3.9.
void TestOpenQuakeAdapter::magnitude_floor_data() {
    QTest::addColumn<double>("floor");
    QTest::addColumn<double>("magnitude");
    QTest::addColumn<bool>("kept");
    QTest::newRow("3.9 under 4.0") << 4.0 << 3.9 << false;
    QTest::newRow("4.0 at 4.0") << 4.0 << 4.0 << true;
    QTest::newRow("no floor") << 0.0 << 3.9 << true;
}

void TestOpenQuakeAdapter::magnitude_floor() {
    QFETCH(double, floor);
    QFETCH(double, magnitude);
    QFETCH(bool, kept);
    config_.change([floor](ConfigData& c) { c.message_config.openquake_gq_min_magnitude = floor; });
    // QJsonObject holds values, so the edited payload copy must be inserted back into the frame
    // before parsing.
    QJsonObject frame = QJsonDocument::fromJson(kGq).object();
    QJsonObject payload = frame.value(QStringLiteral("payload")).toObject();
    payload.insert(QStringLiteral("magnitude"), magnitude);
    frame.insert(QStringLiteral("payload"), payload);
    OpenQuakeApiAdapter adapter(QStringLiteral("openquake"), QString());
    QCOMPARE(adapter.parse(frame).has_value(), kept);
    config_.reset();
}

// The adapter is built by class name through the registry, which also checks that it is
// registered. Results are discarded; the test passes when no mutated frame crashes parse.
void TestOpenQuakeAdapter::junk_anywhere_never_crashes() {
    std::unique_ptr<BaseAdapter> adapter = AdapterRegistry::instance().create(
        QStringLiteral("OpenQuakeApiAdapter"), QStringLiteral("openquake"), QString());
    QVERIFY(adapter);
    test::for_each_mutation(QJsonDocument::fromJson(kGq).object(), test::junk_values(),
                            [&](const QJsonValue& v) { (void)adapter->parse(v); });
}

QTEST_GUILESS_MAIN(TestOpenQuakeAdapter)
#include "test_openquake_adapter.moc"
