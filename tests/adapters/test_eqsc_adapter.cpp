// The EQSC adapter without the network: scope inference, each kind's record, repeats, the
// token answer check, and what an intensity-report list entry gives without its detail.
#include "adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/eqsc_adapter.h"
#include "adapters/eqsc_auth.h"
#include "support/log_capture.h"

using namespace lumaris;

namespace {

// Stops the whole run on malformed table JSON, so a typo cannot silently become an empty object.
// The top-level array or object is returned as it was.
QJsonValue doc(const QByteArray& json) {
    const QJsonDocument d = QJsonDocument::fromJson(json);
    if (d.isNull()) {
        qFatal("bad JSON in test table: %s", json.constData());
    }
    return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

// A JMA early warning as the service sends it (Wolfx-style fields, Magunitude spelled so).
const QByteArray kJmaEew =
    R"({"Title":"緊急地震速報（予報）","CodeType":"Ｍ、最大予測震度及び主要動到達予測時刻の緊急地震速報",
  "Issue":{"Source":"東京","Status":"通常"},"EventID":"20240101161010","Serial":3,
  "AnnouncedTime":"2024/01/01 16:10:30","OriginTime":"2024/01/01 16:10:09",
  "Hypocenter":"石川県能登地方","Latitude":37.5,"Longitude":137.2,"Magunitude":7.4,"Depth":10,
  "MaxIntensity":"7","Accuracy":{"Epicenter":"IPF 法（5 点以上）","Depth":"IPF 法（5 点以上）",
  "Magnitude":"防災科研システム"},"isSea":false,"isTraining":false,"isAssumption":false,
  "isWarn":true,"isFinal":false,"isCancel":false,"OriginalText":"37 03 00",
  "WarnArea":[{"Chiiki":"石川県能登","Shindo1":"7","Shindo2":"6+","Time":"16:10:20",
  "Type":"警報","Arrive":true}]})";

// No1 is the newest entry, an automatic determination with its depth written as "10km"; No2 is
// older, so a change to No2 alone should not count as news.
const QByteArray kCencList = R"({"No1":{"type":"automatic","eventID":"CC.20240101161009",
  "shockTime":"2024-01-01 15:10:09","longitude":"137.2","latitude":"37.5",
  "placeName":"日本本州西岸近海","magnitude":"7.4","depth":"10km","reportTime":"2024-01-01 15:12:00",
  "location":"日本本州西岸近海"},"No2":{"type":"reviewed","eventID":"CC.old","shockTime":"2023-12-31 00:00:00",
  "placeName":"旧","magnitude":"3.0"}})";

// A list entry with only a url, which needs its detail fetched before it gives a record.
const QByteArray kIrList = R"({"No1":{"eventID":"CENC.IR.20240101","placeName":"四川泸定",
  "magnitude":"6.8","shockTime":"2022-09-05 12:52:18","url":"https://eqsc.example/intensityReport/1"}})";

// Its shockTime uses the eight-digit date form, and the maximum intensity is a Roman numeral
// character.
const QByteArray kIrDetail =
    R"({"eventInfo":{"eventID":"CENC.IR.20240101","placeName":"四川甘孜州泸定县",
  "magnitude":6.8,"latitude":29.59,"longitude":102.08,"depth":16,"shockTime":"20220905 12:52:18"},
  "intensityReport":{"maxIntensity":"Ⅸ","info":"此次地震的最大烈度为9度，等震线长轴总体呈北西走向"}})";

}  // namespace

class TestEqscAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void inferred_scope_data();
    void inferred_scope();
    void scoped_records_data();
    void scoped_records();
    void repeats_give_one_record_data();
    void repeats_give_one_record();
    void switches_and_training();
    void intensity_summary_without_token_is_retried_silently();
    void token_answers_data();
    void token_answers();
    void empty_key_answers_without_request();
    void junk_anywhere_never_crashes();

private:
    test::TestHome home_;
    test::TestConfig config_;
};

// Qt runs init() before every test function, so flags changed by one slot, as
// switches_and_training does, do not carry over.
void TestEqscAdapter::init() {
    // Volcano bulletins are off by default; every kind is on here.
    config_.reset();
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("eqsc_parse_volcano"), true);
    });
}

// An empty source_type marks input that must give no record. Lists are told apart by their newest
// entry: hypoCenterName means HKO; areaIntensity or an id like "CWA2024" means CWA; author means
// EMSC; magnitudeType or an id like "USGS9" means USGS; a url means an intensity-report list.
void TestEqscAdapter::inferred_scope_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("source_type");  // empty: nothing

    QTest::newRow("JMA early warning (Magunitude)") << kJmaEew << "eqsc_jma_eew";
    QTest::newRow("JMA early warning (MaxIntensity, EventID, Hypocenter)")
        << QByteArray(R"({"MaxIntensity":"4","EventID":"1","Hypocenter":"千葉県東方沖"})")
        << "eqsc_jma_eew";
    QTest::newRow("JMA report")
        << QByteArray(
               R"({"Control":{"Title":"震源・震度情報"},"Head":{"Title":"震源・震度情報","EventID":"1"}})")
        << "eqsc_jma_report";
    QTest::newRow("JMA tsunami") << QByteArray(
                                        R"({"areas":[{"grade":"Watch","name":"石川県能登"}]})")
                                 << "eqsc_jma_tsunami";
    // An area without a grade is not enough to recognise a tsunami bulletin.
    QTest::newRow("tsunami without grade is no tsunami")
        << QByteArray(R"({"areas":[{"name":"石川県能登"}]})") << "";
    QTest::newRow("intensity-report detail") << kIrDetail << "eqsc_cenc_ir";
    QTest::newRow("typhoon") << QByteArray(R"({"typhoon":[{"id":"2401","nameCN":"艾云尼"}]})")
                             << "eqsc_typhoon";
    QTest::newRow("volcano")
        << QByteArray(
               R"({"volcanoes":[{"typeCode":"12","typeName":"火口周辺規制","volcanoInfo":{"name":"桜島"}}]})")
        << "eqsc_volcano";
    QTest::newRow("HKO list")
        << QByteArray(R"({"No1":{"eventID":"HKO1","hypoCenterName":"台湾东部海域"}})")
        << "eqsc_hko";
    QTest::newRow("CWA by area intensity")
        << QByteArray(R"({"No1":{"eventID":"X","areaIntensity":[]}})") << "eqsc_cwa";
    QTest::newRow("CWA by id") << QByteArray(R"({"No_1":{"eventID":"CWA2024","location":"花莲"}})")
                               << "eqsc_cwa";
    QTest::newRow("EMSC by author")
        << QByteArray(R"({"no1":{"eventID":"1","author":"EMSC","location":"X"}})") << "eqsc_emsc";
    QTest::newRow("USGS by magnitude type")
        << QByteArray(R"({"No1":{"eventID":"us7000","magnitudeType":"mww"}})") << "eqsc_usgs";
    QTest::newRow("intensity-report list by its url") << kIrList << "eqsc_cenc_ir";
    QTest::newRow("CENC list") << kCencList << "eqsc_cenc";
    // Entry keys are compared by their number, with or without "_". No_3 beats No10 as the newest,
    // although text order would put No10 first, and its "USGS9" id picks USGS.
    QTest::newRow("newest entry inside data, numbered No_3 and No10")
        << QByteArray(
               R"({"data":{"No10":{"eventID":"old","shockTime":"t"},"No_3":{"eventID":"USGS9"}}})")
        << "eqsc_usgs";
    // A type naming a scope overrides what the entry's fields would suggest.
    QTest::newRow("a named type wins over the structure")
        << QByteArray(R"({"type":"eqlistHKO","No1":{"eventID":"CWA1","location":"香港"}})")
        << "eqsc_hko";
    // A control frame's type stops inference even when the frame carries an early-warning field.
    QTest::newRow("control message") << QByteArray(R"({"type":"Heartbeat","Magunitude":5})") << "";
    QTest::newRow("nothing recognisable") << QByteArray(R"({"hello":"world"})") << "";
    // A top-level array is never inferred.
    QTest::newRow("list body") << QByteArray(R"([{"eventID":"1"}])") << "";
}

void TestEqscAdapter::inferred_scope() {
    QFETCH(QByteArray, input);
    QFETCH(QString, source_type);
    EqscAdapter adapter;  // no scope: the structure decides
    const std::optional<EventRecord> r = adapter.parse(doc(input));
    if (source_type.isEmpty()) {
        QVERIFY(!r.has_value());
        return;
    }
    if (source_type == QLatin1String("eqsc_cenc_ir") && !input.contains("eventInfo")) {
        QVERIFY(!r.has_value());  // a list entry needs its detail (no login key here)
        return;
    }
    QVERIFY(r.has_value());
    QCOMPARE(r->source_type(), source_type);
    // Every inferred type must be one of EQSC_DIRECT_SOURCE_TYPES, and each record carries the
    // eqsc flag and kovra false.
    QVERIFY(EQSC_DIRECT_SOURCE_TYPES().contains(source_type));
    QVERIFY(r->flag(QStringLiteral("eqsc")));
    QCOMPARE(r->value(QStringLiteral("kovra")), QJsonValue(false));
}

// The rows have the same shape as in the custom adapter's table. JMA times at +09:00 come out an
// hour earlier, in UTC+8.
void TestEqscAdapter::scoped_records_data() {
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");

    // Magunitude is read as magnitude, Serial as updates, and MaxIntensity as both intensity and
    // epiIntensity. OriginTime 16:10:09 gives 15:10:09. Warn area keys are lower-cased, with Type
    // becoming warn_type, and warn_area_type comes out as 警報.
    QTest::newRow("JMA early warning")
        << "jma_eew" << kJmaEew << QByteArray(R"({"type":"warning","source_type":"eqsc_jma_eew",
            "organization":"日本气象厅（EQSC）","magnitude":7.4,"place_name":"石川県能登地方",
            "shock_time":"2024-01-01 15:10:09","event_id":"20240101161010","updates":3,
            "depth":10,"intensity":"7","epiIntensity":"7","warn_area_type":"警報",
            "final":false,"cancel":false,"eqsc":true,"whews":false,
            "accuracy":{"epicenter":"IPF 法（5 点以上）","depth":"IPF 法（5 点以上）","magnitude":"防災科研システム"},
            "eqsc_warn_areas":[{"chiiki":"石川県能登","shindo1":"7","shindo2":"6+","time":"16:10:20","arrive":true,"warn_type":"警報"}]})")
        << QStringList{};
    // Without Hypocenter, the first area's Chiiki is the place and the title's bracket gives 予報.
    // "yes" reads as true, and an unreadable Serial leaves updates out. With no EventID the id is
    // "eqsc_jma_eew_" plus the converted time.
    QTest::newRow("JMA early warning: place from the first area, class from the title, no id")
        << "jma_eew"
        << QByteArray(
               R"({"Magnitude":"5.1","Title":"緊急地震速報（予報）","OriginTime":"2024/03/01 09:00:00",
            "WarnArea":[{"Chiiki":"千葉県北西部","shindo1":"4"}],"isFinal":"yes","ReportNum":"0","Serial":"x"})")
        << QByteArray(R"({"place_name":"千葉県北西部","warn_area_type":"予報","final":true,
            "event_id":"eqsc_jma_eew_2024-03-01 08:00:00","magnitude":5.1})")
        << QStringList{QStringLiteral("updates"), QStringLiteral("depth"),
                       QStringLiteral("intensity"), QStringLiteral("accuracy")};
    // isWarn as the text "false" gives 予報, and "0km" gives depth 0 rather than none. Without a
    // time, both shock_time and event_id are empty.
    QTest::newRow("JMA early warning: isWarn text false, depth 0 kept")
        << "jma_eew"
        << QByteArray(R"({"Magunitude":3,"Hypocenter":"x","isWarn":"false","Depth":"0km"})")
        << QByteArray(
               R"({"warn_area_type":"予報","depth":0,"place_name":"x","shock_time":"","event_id":""})")
        << QStringList{};
    // Hypocenter.Area.Name is preferred as the place over Hypocenter.Name. Head.Title, not
    // Control.Title, is kept as eqsc_jma_report_title. Depth text becomes a number and MaxInt
    // becomes intensity.
    QTest::newRow("JMA report")
        << "jma_report"
        << QByteArray(
               R"({"Control":{"Title":"震源・震度に関する情報"},"Head":{"Title":"震源・震度情報",
            "EventID":"20240101161010","ReportDateTime":"2024-01-01T16:40:00+09:00"},
            "Body":{"Earthquake":{"OriginTime":"2024-01-01T16:10:00+09:00","Magnitude":"7.6",
            "Hypocenter":{"Name":"石川県能登地方","Latitude":37.5,"Longitude":137.3,"Depth":"16",
            "Area":{"Name":"能登半島沖"}}},"Intensity":{"Observation":{"MaxInt":"7"}}}})")
        << QByteArray(R"({"type":"report","source_type":"eqsc_jma_report","place_name":"能登半島沖",
            "latitude":37.5,"longitude":137.3,"depth":16,"magnitude":7.6,"event_id":"20240101161010",
            "shock_time":"2024-01-01 15:10:00","intensity":"7","eqsc_jma_report_title":"震源・震度情報"})")
        << QStringList{};
    // Magnitude can sit inside MagnitudeInfo, TargetDateTime stands in for the origin time and the
    // Control title for the place. With no EventID the id joins parts with "|", its first part
    // empty.
    QTest::newRow("JMA report: magnitude info, title as place, no id")
        << "jma_report"
        << QByteArray(
               R"({"Control":{"Title":"震度速報"},"Head":{"TargetDateTime":"2024-02-02T10:00:00+09:00"},
            "Body":{"Earthquake":{"MagnitudeInfo":{"Magnitude":4.2}}}})")
        << QByteArray(
               R"({"place_name":"震度速報","magnitude":4.2,"shock_time":"2024-02-02 09:00:00",
            "event_id":"|2024-02-02 09:00:00|4.2|震度速報|震度速報"})")
        << QStringList{QStringLiteral("depth"), QStringLiteral("intensity")};
    // The highest grade present, Warning, sets the heading. The height shown is ５ｍ from 能登's
    // description, not 佐渡's value 1. Each area is listed with its firstHeight condition or arrival
    // time in brackets, or bare when it has neither.
    QTest::newRow("tsunami with grade, height and arrivals")
        << "jma_tsunami"
        << QByteArray(
               R"({"areas":[{"grade":"Warning","name":"能登","maxHeight":{"description":"５ｍ"},
            "firstHeight":{"condition":"ただちに津波来襲と予測"}},{"grade":"Watch","name":"佐渡",
            "maxHeight":{"value":1},"firstHeight":{"arrivalTime":"16:22"}},{"name":"富山"}]})")
        << QByteArray(
               R"({"place_name":"海啸警报。预计浪高约５ｍ。能登(ただちに津波来襲と予測)、佐渡(16:22)、富山",
            "is_tsunami":true,"depth":0,"shock_time":"","type":"report"})")
        << QStringList{};
    // Areas may sit under data; without grade or height only the names are joined.
    QTest::newRow("tsunami without grade or height: regions only")
        << "jma_tsunami" << QByteArray(R"({"data":{"areas":[{"name":"能登"},{"name":"佐渡"}]}})")
        << QByteArray(R"({"place_name":"能登、佐渡"})") << QStringList{};
    // What the service answers while nothing is in force: no bulletin, above all no warning.
    QTest::newRow("tsunami without areas")
        << "jma_tsunami" << QByteArray(R"({"areas":[]})") << QByteArray() << QStringList{};
    // Empty answers give no record rather than an empty bulletin.
    QTest::newRow("JMA early warning, empty answer")
        << "jma_eew" << QByteArray("{}") << QByteArray() << QStringList{};
    QTest::newRow("JMA report, empty answer")
        << "jma_report" << QByteArray(R"({"Head":{},"Body":{}})") << QByteArray() << QStringList{};
    // No1 is taken as the newest entry. Its shockTime is already Beijing time and is kept as it
    // is, "10km" becomes 10, and type automatic gives info_type 自动测定.
    QTest::newRow("CENC list, newest entry, Beijing time, depth with km")
        << "eqlistCENC" << kCencList
        << QByteArray(R"({"source_type":"eqsc_cenc","organization":"中国地震台网中心（EQSC）",
            "place_name":"日本本州西岸近海","magnitude":7.4,"depth":10,"event_id":"CC.20240101161009",
            "shock_time":"2024-01-01 15:10:09","info_type":"自动测定"})")
        << QStringList{QStringLiteral("intensity")};
    // The trailing digit in the scope is ignored. The UTC time 07:10:09 gains eight hours, and a
    // negative depth is left out.
    QTest::newRow("USGS list under the numbered scope, UTC time")
        << "eqlistUSGS4"
        << QByteArray(R"({"No1":{"eventID":"us7000abcd","location":"Noto Peninsula, Japan",
            "magnitude":7.5,"magnitudeType":"mww","time":"2024-01-01 07:10:09","depth":-5}})")
        << QByteArray(R"({"source_type":"eqsc_usgs","organization":"美国地质调查局（EQSC）",
            "shock_time":"2024-01-01 15:10:09","place_name":"Noto Peninsula, Japan"})")
        << QStringList{QStringLiteral("depth"), QStringLiteral("info_type")};
    // With no numbered key, the object itself is taken as the entry. The built id "|4.0||GREECE"
    // keeps its empty parts.
    QTest::newRow("EMSC list: the object itself is the entry")
        << "eqlistEMSC" << QByteArray(R"({"magnitude":"4.0","place":"GREECE"})")
        << QByteArray(
               R"({"source_type":"eqsc_emsc","place_name":"GREECE","event_id":"|4.0||GREECE"})")
        << QStringList{};
    // A missing place falls back to a fixed placeholder name and a missing time to "".
    QTest::newRow("HKO list without place")
        << "eqlistHKO" << QByteArray(R"({"No1":{"eventID":"h1"}})")
        << QByteArray(R"({"place_name":"未知地区","shock_time":""})") << QStringList{};
    QTest::newRow("list with no entry")
        << "eqlistCWA" << QByteArray(R"({"code":0})") << QByteArray() << QStringList{};
    // The eight-digit date "20220905" becomes 2022-09-05. maxIntensity fills three fields, and
    // info becomes cenc_ir_intensity_info_text.
    QTest::newRow("intensity-report detail, eight-digit date")
        << "listIntensityReportCENC" << kIrDetail
        << QByteArray(
               R"({"source_type":"eqsc_cenc_ir","place_name":"四川甘孜州泸定县","magnitude":6.8,
            "shock_time":"2022-09-05 12:52:18","event_id":"CENC.IR.20240101","depth":16,
            "max_intensity":"Ⅸ","maxIntensity":"Ⅸ","epiIntensity":"Ⅸ",
            "cenc_ir_intensity_info_text":"此次地震的最大烈度为9度，等震线长轴总体呈北西走向"})")
        << QStringList{QStringLiteral("eqsc_need_intensity_detail")};
    // The detail may sit under data and spell MaxIntensity with a capital. Without an id, one is
    // joined from magnitude, intensity and empty parts.
    QTest::newRow("intensity-report detail inside data")
        << "intensityReportCENC"
        << QByteArray(
               R"({"data":{"eventInfo":{"placeName":"云南","magnitude":"5"},"intensityReport":{"MaxIntensity":"Ⅵ"}}})")
        << QByteArray(R"({"place_name":"云南","maxIntensity":"Ⅵ","event_id":"|5|Ⅵ|"})")
        << QStringList{QStringLiteral("cenc_ir_intensity_info_text")};
    // Inactive typhoons are dropped. 2402 shows its English name, since no Chinese one is sent,
    // followed by its id and the last track point's type name; 2403 has no names and shows its id
    // alone. Position, time and event_id come from 2402, the first active one, and its last track
    // point.
    QTest::newRow("typhoon: active ones, latest point, time as sent")
        << "typhoonNMC"
        << QByteArray(
               R"({"typhoon":[{"id":"2401","nameCN":"艾云尼","isActive":false,"historyTrack":[]},
            {"id":"2402","nameEN":"MALIKSI","isActive":true,"historyTrack":[{"lat":18,"lng":115,"type":"TS"},
            {"lat":19.5,"lng":114.2,"typeNameCN":"强热带风暴","time":"2024-05-31T08:00:00"}]},
            {"id":"2403","isActive":true}]})")
        << QByteArray(R"({"type":"weather","source_type":"eqsc_typhoon","is_typhoon":true,
            "place_name":"MALIKSI(2402) 强热带风暴；2403","latitude":19.5,"longitude":114.2,
            "shock_time":"2024-05-31T08:00:00","event_id":"2402"})")
        << QStringList{};
    QTest::newRow("typhoon list empty")
        << "typhoonNMC" << QByteArray(R"({"typhoon":[]})") << QByteArray() << QStringList{};
    // Code 11 is not listed. The others are, with their typeName in brackets, or the code when the
    // name is missing. The position is taken from 桜島, the first listed.
    QTest::newRow("volcano: notable ones with their level")
        << "volcanoJMA"
        << QByteArray(
               R"({"volcanoes":[{"typeCode":"11","typeName":"活火山であることに留意","volcanoInfo":{"name":"富士山"}},
            {"typeCode":"13","typeName":"入山規制","volcanoInfo":{"name":"桜島","lat":31.58,"lng":130.66}},
            {"typeCode":"12","volcanoInfo":{"name":"阿蘇山"}}]})")
        << QByteArray(
               R"({"place_name":"桜島（入山規制）；阿蘇山（12）","latitude":31.58,"longitude":130.66,
            "is_volcano":true,"shock_time":""})")
        << QStringList{};
    // When none is notable, the first three are used. The one without a name is skipped, an empty
    // typeCode adds no bracket, and the fourth entry is never looked at.
    QTest::newRow("volcano: none notable, the named of the first three")
        << "volcanoJMA"
        << QByteArray(
               R"({"volcanoes":[{"typeCode":"11","typeName":"平常","volcanoInfo":{"name":"富士山"}},
            {"volcanoInfo":{}},{"typeCode":"","volcanoInfo":{"name":"浅間山"}},{"volcanoInfo":{"name":"四番目"}}]})")
        << QByteArray(R"({"place_name":"富士山（平常）；浅間山"})") << QStringList{};
    // An unknown scope gives nothing, even for a body that inference would recognise.
    QTest::newRow("scope unknown even without digits")
        << "eqlistXYZ9" << kCencList << QByteArray() << QStringList{};
}

void TestEqscAdapter::scoped_records() {
    QFETCH(QString, scope);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    // The scope serves as both source name and scope, with no URL.
    EqscAdapter adapter(scope, QString(), scope);
    test::check_record(adapter.parse(doc(input)), expected, absent);
}

// second_reported says whether the changed body gives a fresh record.
void TestEqscAdapter::repeats_give_one_record_data() {
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("patch");  // merged into the first; empty: the same body
    QTest::addColumn<bool>("second_reported");

    QTest::newRow("same CENC list") << "eqlistCENC" << kCencList << QByteArray() << false;
    // A new reportTime on the newest entry counts as news, while changes only to older entries do
    // not.
    QTest::newRow("CENC list with a new report time")
        << "eqlistCENC" << kCencList
        << QByteArray(R"({"No1":{"reportTime":"2024-01-01 15:20:00"}})") << true;
    QTest::newRow("CENC list: older entries change only")
        << "eqlistCENC" << kCencList << QByteArray(R"({"No2":{"magnitude":"3.1"}})") << false;
    QTest::newRow("same JMA early warning") << "jma_eew" << kJmaEew << QByteArray() << false;
    // A new Hypocenter alone is not news; a higher Serial or magnitude is, and so is a new
    // AnnouncedTime.
    QTest::newRow("JMA warning announced again, same numbers")
        << "jma_eew" << kJmaEew << QByteArray(R"({"Hypocenter":"能登半島沖"})") << false;
    QTest::newRow("JMA warning upgraded")
        << "jma_eew" << kJmaEew << QByteArray(R"({"Serial":4,"Magunitude":7.6})") << true;
    QTest::newRow("JMA warning re-announced")
        << "jma_eew" << kJmaEew << QByteArray(R"({"AnnouncedTime":"2024/01/01 16:11:00"})") << true;
    QTest::newRow("same tsunami areas")
        << "jma_tsunami" << QByteArray(R"({"areas":[{"grade":"Watch","name":"能登"}]})")
        << QByteArray() << false;
    QTest::newRow("same typhoon") << "typhoonNMC"
                                  << QByteArray(R"({"typhoon":[{"id":"1","nameCN":"甲"}]})")
                                  << QByteArray() << false;
    QTest::newRow("same intensity detail")
        << "intensityReportCENC" << kIrDetail << QByteArray() << false;
    QTest::newRow("intensity detail revised")
        << "intensityReportCENC" << kIrDetail
        << QByteArray(R"({"intensityReport":{"maxIntensity":"Ⅷ"}})") << true;
}

void TestEqscAdapter::repeats_give_one_record() {
    QFETCH(QString, scope);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, patch);
    QFETCH(bool, second_reported);
    EqscAdapter adapter(scope, QString(), scope);
    // One adapter sees all three bodies, so its memory of what it has reported carries from call
    // to call.
    const QJsonObject one = doc(first).toObject();
    QVERIFY(adapter.parse(one).has_value());
    const QJsonObject two = patch.isEmpty() ? one : test::merge_patch(one, doc(patch).toObject());
    QCOMPARE(adapter.parse(two).has_value(), second_reported);
    // A third, identical body never repeats.
    QVERIFY(!adapter.parse(two).has_value());
}

void TestEqscAdapter::switches_and_training() {
    EqscAdapter adapter(QStringLiteral("eqlistCENC"), QString(), QStringLiteral("eqlistCENC"));
    // The parse flag is read at each parse, so changing it after construction takes effect at
    // once.
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("eqsc_parse_cenc"), false);
    });
    QVERIFY(!adapter.parse(doc(kCencList)).has_value());
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("eqsc_parse_cenc"), true);
    });
    // A switched-off kind remembers nothing: once on, the same body is reported.
    QVERIFY(adapter.parse(doc(kCencList)).has_value());

    EqscAdapter eew(QStringLiteral("jma_eew"), QString(), QStringLiteral("jma_eew"));
    test::LogCapture log;
    // isTraining and is_training are both read, in any letter case and with spaces trimmed. Each
    // training body is dropped and logged once.
    for (const QByteArray& training :
         {QByteArray(R"({"isTraining":"YES"})"), QByteArray(R"({"is_training":true})"),
          QByteArray(R"({"isTraining":" on "})")}) {
        QVERIFY(!eew.parse(test::merge_patch(doc(kJmaEew).toObject(), doc(training).toObject()))
                     .has_value());
    }
    QCOMPARE(log.count(QStringLiteral("[EQSC] 训练报跳过")), 3);
    QVERIFY(eew.parse(test::merge_patch(doc(kJmaEew).toObject(),
                                        doc(R"({"isTraining":"no"})").toObject()))
                .has_value());
}

void TestEqscAdapter::intensity_summary_without_token_is_retried_silently() {
    // Without a login key the list entry is dropped; its fingerprint is forgotten, so the
    // same entry is tried again (no request is made, so the poller is not asked to retry).
    test::LogCapture log;
    EqscAdapter adapter(QStringLiteral("listIntensityReportCENC"), QString(),
                        QStringLiteral("listIntensityReportCENC"));
    QVERIFY(!adapter.parse(doc(kIrList)).has_value());
    QVERIFY(!adapter.parse(doc(kIrList)).has_value());
    QCOMPARE(
        log.count(QStringLiteral("CENC IR 详情拉取失败，已丢弃列表摘要 event_id=CENC.IR.20240101")),
        2);
    QVERIFY(!adapter.take_retry_request());
    // Without network (the inspection tool) the same.
    adapter.set_network_allowed(false);
    config_.change([](ConfigData& c) { c.ws_config.eqsc_login_token = QStringLiteral("lk"); });
    QVERIFY(!adapter.parse(doc(kIrList)).has_value());
    QVERIFY(!adapter.take_retry_request());
    QVERIFY(adapter.fetch_headers().isEmpty());
}

// The lifetime comes from expiresAfterSec or expiresAfterMin as given: 1440 minutes stays 1440.
// Code may be text; text that is not a number and a code too large both show as -1. A blank or
// non-text token fails, and a description replaces the default message. Out-of-range or unreadable
// lifetimes give 0 while ok stays true.
void TestEqscAdapter::token_answers_data() {
    QTest::addColumn<QByteArray>("body");  // "" for a body that is no JSON object
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("lifetime");

    QTest::newRow("access token") << QByteArray(R"({"code":0,"token":"at","expiresAfterSec":3600})")
                                  << true << "OK" << qint64(3600);
    QTest::newRow("refresh token with description")
        << QByteArray(R"({"code":"0","token":"rt","description":"成功","expiresAfterMin":"1440"})")
        << true << "成功" << qint64(1440);
    QTest::newRow("code as text that is no number") << QByteArray(R"({"code":"zero","token":"t"})")
                                                    << false << "鉴权失败(code=-1)" << qint64(0);
    QTest::newRow("no token") << QByteArray(R"({"code":0,"description":""})") << false
                              << "鉴权失败(code=0)" << qint64(0);
    QTest::newRow("blank token") << QByteArray(R"({"code":0,"token":"  "})") << false
                                 << "鉴权失败(code=0)" << qint64(0);
    QTest::newRow("refused with description")
        << QByteArray(R"({"code":401,"description":"登录密钥无效"})") << false << "登录密钥无效"
        << qint64(0);
    QTest::newRow("token not text")
        << QByteArray(R"({"code":0,"token":{"a":1}})") << false << "鉴权失败(code=0)" << qint64(0);
    QTest::newRow("absurd lifetime")
        << QByteArray(R"({"code":0,"token":"t","expiresAfterSec":1e300})") << true << "OK"
        << qint64(0);
    QTest::newRow("negative lifetime")
        << QByteArray(R"({"code":0,"token":"t","expiresAfterSec":-100000})") << true << "OK"
        << qint64(0);
    QTest::newRow("lifetime not a number")
        << QByteArray(R"({"code":0,"token":"t","expiresAfterMin":"soon"})") << true << "OK"
        << qint64(0);
    QTest::newRow("huge code") << QByteArray(R"({"code":1e300,"token":"t"})") << false
                               << "鉴权失败(code=-1)" << qint64(0);
    QTest::newRow("not an object") << QByteArray() << false << "响应格式无效" << qint64(0);
}

void TestEqscAdapter::token_answers() {
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(qint64, lifetime);
    // An empty body column sends an array, which is the non-object case.
    const EqscTokenAnswer a =
        _parse_token_response(body.isEmpty() ? QJsonValue(QJsonArray{}) : doc(body));
    QCOMPARE(a.ok, ok);
    QCOMPARE(a.message, message);
    QCOMPARE(a.lifetime, lifetime);
}

// A key of only spaces, an empty key and an empty refresh token are all refused before any
// request. The bearer headers put "Bearer " plus the token first and a fixed client identifier
// third.
void TestEqscAdapter::empty_key_answers_without_request() {
    // No deployment host is needed: nothing is requested.
    const auto [ok, message] = test_eqsc_auth(QStringLiteral("   "));
    QVERIFY(!ok);
    QCOMPARE(message, QStringLiteral("请先填写 EQSC 登录密钥"));
    QCOMPARE(get_eqsc_access_token(QString()).message, QStringLiteral("请先填写 EQSC 登录密钥"));
    QCOMPARE(create_access_token(QString()).message, QStringLiteral("RefreshToken 为空"));
    const EqscHeaders h = _bearer_headers(QStringLiteral("tok"));
    QCOMPARE(h.value(0).second, QByteArray("Bearer tok"));
    QCOMPARE(h.value(2).second, QByteArray("Brevane-EQSC/1.0"));
}

void TestEqscAdapter::junk_anywhere_never_crashes() {
    const QList<std::pair<QString, QByteArray>> bodies{
        {QStringLiteral("jma_eew"), kJmaEew},
        {QStringLiteral("eqlistCENC"), kCencList},
        {QStringLiteral("intensityReportCENC"), kIrDetail},
        {QStringLiteral("typhoonNMC"),
         R"({"typhoon":[{"id":"1","isActive":true,"historyTrack":[{"lat":1,"lng":2}]}]})"},
        {QStringLiteral("volcanoJMA"),
         R"({"volcanoes":[{"typeCode":"13","typeName":"x","volcanoInfo":{"name":"y"}}]})"},
        {QStringLiteral("jma_tsunami"),
         R"({"areas":[{"grade":"Watch","name":"a","maxHeight":{"value":1},"firstHeight":{"condition":"c"}}]})"},
    };
    int parsed = 0;
    // Each body is mutated under its own scope. Both adapters are created fresh for every variant,
    // so repeat memory cannot make later variants skip parsing.
    for (const auto& [scope, body] : bodies) {
        test::for_each_mutation(doc(body), test::junk_values(), [&](const QJsonValue& v) {
            EqscAdapter scoped(scope, QString(), scope);
            EqscAdapter inferred;
            (void)scoped.parse(v);
            (void)inferred.parse(v);
            ++parsed;
        });
    }
    // Makes sure the mutations produced many variants rather than passing with none.
    QVERIFY(parsed > 100);
}

QTEST_GUILESS_MAIN(TestEqscAdapter)
#include "test_eqsc_adapter.moc"
