// The polled typhoon endpoint: which typhoon and point are read, the field fallbacks, the
// position text and the answers that mean "no typhoon".
#include "adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/talvo_typhoon_adapter.h"

using namespace lumaris;

namespace {

// Checks how TalvoTyphoonHttpAdapter turns answers from the typhoon URL into one report record. A
// table of bodies is paired with the record fields each must yield. Every body is parsed twice:
// once as a parsed JSON value and once as raw text, and both must give the same result. Further
// cases check that an adapter built for another URL, or handed an HTML error page, gives nothing.
// An adapter created through the registry by class name is fed mutated copies of a sample answer
// and must not crash.
const QString kUrl = QStringLiteral("https://api.talvo.example/get/typhoon.php");

}  // namespace

class TestTalvoTyphoonAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answers_data();
    void answers();
    void other_url_yields_nothing();
    void junk_anywhere_never_crashes();

private:
    test::TestHome home_;
    test::TestConfig config_;
};

// Each row pairs an answer body with the fields the record must carry. Rows with an empty expected
// array are the answers that must give no record.
void TestTalvoTyphoonAdapter::answers_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    // Coordinates 21.2 and 120.1 come out with two decimals as "北纬21.20°，东经120.10°". The event id
    // joins the source name, the tfid and the point's time. Each mixed-case key also appears under
    // a second spelling.
    QTest::newRow("active typhoon with its current point")
        << QByteArray(R"({"code":200,"msg":"success","Data":[{"tfid":"202412","name":"山陀儿",
            "enname":"KRATHON","isactive":"1","latitude":"21.2","longitude":"120.1",
            "points":[{"time":"2024-10-03 08:00:00","strong":"强台风","power":"15","speed":"48",
            "pressure":"945","movespeed":"8","movedirection":"北","remark":"将登陆"}]}]})")
        << QByteArray(R"({"type":"report","source_type":"talvo_typhoon","place_name":"山陀儿",
            "Name":"山陀儿","Enname":"KRATHON","shock_time":"2024-10-03 08:00:00",
            "Time":"2024-10-03 08:00:00","Ckposition":"北纬21.20°，东经120.10°",
            "ckposition":"北纬21.20°，东经120.10°","Strong":"强台风","Power":"15","speed":"48",
            "Pressure":"945","movespeed":"8","Movedirection":"北","Jl":"将登陆",
            "event_id":"talvo_typhoon:202412:2024-10-03 08:00:00","talvo_typhoon":true,
            "talvo":false,"kovra":false,"whews":false})");
    // A numeric 0 counts as inactive but a missing flag does not, so the second entry is read.
    // With no tfid, the name stands in the event id, and a missing time becomes "unknown".
    QTest::newRow("first inactive, second without a flag: the second")
        << QByteArray(R"([{"name":"甲","isactive":0},{"name":"乙"}])")
        << QByteArray(R"({"place_name":"乙","event_id":"talvo_typhoon:乙:unknown"})");
    // The string "no" under isactive and "false" under active both count as inactive. When no
    // entry is active, the first entry is used.
    QTest::newRow("none active: the first")
        << QByteArray(R"([{"name":"甲","isactive":"no"},{"name":"乙","active":"false"}])")
        << QByteArray(R"({"place_name":"甲"})");
    // A bare object with no list is read as the only typhoon, and its own time is used when there
    // are no points. A negative latitude gives 南纬 and a negative longitude gives 西经, with absolute
    // values: -18.5 becomes 18.50 and -70.25 becomes 70.25.
    QTest::newRow("southern and western position")
        << QByteArray(R"({"name":"甲","latitude":-18.5,"longitude":-70.25,"time":"t"})")
        << QByteArray(R"({"Ckposition":"南纬18.50°，西经70.25°","shock_time":"t"})");
    // Values under center_lat and centerLng that do not parse as numbers are joined as given, with
    // a full-width comma between them.
    QTest::newRow("position texts that are no numbers are joined")
        << QByteArray(R"({"name":"甲","center_lat":"北纬二十度","centerLng":"x"})")
        << QByteArray(R"({"ckposition":"北纬二十度，x"})");
    // The center text is trimmed and used in place of the numeric latitude and longitude.
    QTest::newRow("the service's own position text wins")
        << QByteArray(R"({"name":"甲","center":" 菲律宾以东 ","latitude":1,"longitude":2})")
        << QByteArray(R"({"Ckposition":"菲律宾以东"})");
    // With no tfid or name, EnglishName fills the event id, the point's UpdateTime serves as its
    // time, and place_name stays empty.
    QTest::newRow("English name identifies it when there is no id or name")
        << QByteArray(R"({"EnglishName":"KONG-REY","points":[{"UpdateTime":"u"}]})")
        << QByteArray(R"({"event_id":"talvo_typhoon:KONG-REY:u","place_name":""})");
    // A success code with an empty data list is read as "no typhoon" and gives no record.
    QTest::newRow("no typhoon") << QByteArray(R"({"code":200,"msg":"当前无台风","data":[]})")
                                << QByteArray();
    QTest::newRow("upstream error") << QByteArray(R"({"error":"rate limited"})") << QByteArray();
    QTest::newRow("empty list") << QByteArray(R"({"Data":[]})") << QByteArray();
    QTest::newRow("list of no objects") << QByteArray(R"([1,"x"])") << QByteArray();
}

void TestTalvoTyphoonAdapter::answers() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    TalvoTyphoonHttpAdapter adapter(QStringLiteral("talvo_typhoon"), kUrl);
    const QJsonDocument doc = QJsonDocument::fromJson(input);
    QVERIFY(!doc.isNull());
    // QJsonDocument holds either an object or an array, so the matching QJsonValue is built from
    // whichever one it holds.
    const QJsonValue raw = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    test::check_record(adapter.parse(raw), expected, {});
    // The body as text, as the poller hands over a body that is not JSON, gives the same.
    test::check_record(adapter.parse(QString::fromUtf8(input)), expected, {});
}

// The URL decides whether anything is parsed. A plausible typhoon object sent to the other.php URL
// still gives no record.
void TestTalvoTyphoonAdapter::other_url_yields_nothing() {
    TalvoTyphoonHttpAdapter adapter(QStringLiteral("talvo_typhoon"),
                                    QStringLiteral("https://api.talvo.example/get/other.php"));
    QVERIFY(!adapter.parse(QJsonObject{{QStringLiteral("name"), QStringLiteral("甲")}}));
    TalvoTyphoonHttpAdapter typhoon(QStringLiteral("talvo_typhoon"), kUrl);
    // Raw text that is not JSON, such as a gateway error page, gives no record.
    QVERIFY(!typhoon.parse(QStringLiteral("<html>502</html>")));
}

void TestTalvoTyphoonAdapter::junk_anywhere_never_crashes() {
    const QJsonValue base =
        QJsonDocument::fromJson(
            R"({"Data":[{"name":"甲","isactive":"1","latitude":"1","longitude":"2",
            "points":[{"time":"t","power":"9"}]}]})")
            .object();
    // Creating the adapter through the registry also checks that it is registered under this class
    // name.
    std::unique_ptr<BaseAdapter> adapter = AdapterRegistry::instance().create(
        QStringLiteral("TalvoTyphoonHttpAdapter"), QStringLiteral("talvo_typhoon"), kUrl);
    QVERIFY(adapter);
    // The parse result is thrown away. The test passes as long as every mutated value is parsed
    // without crashing.
    test::for_each_mutation(base, test::junk_values(),
                            [&](const QJsonValue& v) { (void)adapter->parse(v); });
}

QTEST_GUILESS_MAIN(TestTalvoTyphoonAdapter)
#include "test_talvo_typhoon_adapter.moc"
