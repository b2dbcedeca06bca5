// WeJet: short names in their three spellings, the dispatch steps of one frame (member
// spellings, the source's place, the enabled set), every parser including the three tsunami
// parsers, the first-connection array, place names with and without the data files, and junk
// in every field. Runs with the loopback deployment (tests/data/deploy/loopback.json).

#include "adapters/adapter_fixture.h"
#include "adapters/tsunami_remarks.h"
#include "adapters/whews_adapter.h"
#include "base/logger.h"
#include "config/source_catalog.h"
#include "pipeline/place_names.h"
#include "seismology/geo_filters.h"
#include "support/log_capture.h"

#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Returns the fixture array by value, so a test that edits one of its frames changes only its own
// copy. The positions in this array are the values of the enum F below.
QJsonArray frames() {
    return fixture(QStringLiteral("whews/frames.json")).toArray();
}

// Turns a table literal into an object. Empty text gives an empty object, so frame() with no patch
// merges nothing. Text that is not a JSON object stops the whole run with qFatal, because a
// malformed row is a fault in the table, not a case under test.
QJsonObject json(const QByteArray& text) {
    if (text.isEmpty()) {
        return {};
    }
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject()) {
        qFatal("bad JSON in test table: %s", text.constData());
    }
    return doc.object();
}

// Frame `i` of frames.json with `data_patch` merged into its Data.
QJsonValue frame(int i, const QByteArray& data_patch = QByteArray()) {
    // The Data member is always rewritten with the merge result. A fixture frame without a Data
    // object therefore leaves with one, built from an empty object and the patch.
    QJsonObject f = frames().at(i).toObject();
    f.insert(QStringLiteral("Data"),
             merge_patch(f.value(QStringLiteral("Data")).toObject(), json(data_patch)));
    return f;
}

// Indexes into frames.json, so the order here must follow the order of the fixture file. A new
// fixture frame needs a new value that matches its position.
enum F {
    kCea = 0,
    kJmaForecast = 1,
    kJmaFinal = 2,
    kCeaPr = 3,
    kCenc = 4,
    kTsunami = 5,
    kPtwcWarning = 6,
    kPtwcCancel = 7,
    kJmaTsunami = 8,
    kJmaMajorTsunami = 9,
    kCmtUsgs = 10,
    kWeatherRed = 11,
    kWeatherYellow = 12,
    kVolcano = 13,
    kTyphoon = 14,
    kKmaEew = 15,
    kSaEew = 16,
    kUsgs = 17,
    kCwa = 18,
};

// "flag=1", "provider=talvo", "source:<enable key>=0".
void apply(ConfigData& c, const QStringList& settings) {
    // The name is the text before the first '='; the value is everything after it, so a value may
    // itself contain '='. An enable key that contains '=' would be split at that point.
    for (const QString& s : settings) {
        const QString name = s.section(QLatin1Char('='), 0, 0);
        const QString value = s.section(QLatin1Char('='), 1);
        if (name == QLatin1String("provider")) {
            c.data_provider = value;
        } else if (name.startsWith(QLatin1String("source:"))) {
            c.enabled_sources.set(name.mid(7), value == QLatin1String("1"));
        } else {
            // Any other name counts as a parse flag, for example "whews_parse_cenc=0".
            c.message_config.set_parse_flag(name, value == QLatin1String("1"));
        }
    }
}

// Throws for one marked element, as a parser failing on an unforeseen bulletin would.
class FailingWhewsAdapter : public WhewsAdapter {
public:
    using WhewsAdapter::WhewsAdapter;

protected:
    // Throws only when the frame's md5 member is the string "boom"; every other frame goes to the
    // real parser. The tests use this to check that parse and parse_all_sources contain an
    // exception thrown inside a parser.
    std::optional<EventRecord> parse_frame(const QJsonObject& frame, const ConfigData& config,
                                           Skips* skips) const override {
        if (frame.value(QStringLiteral("md5")) == QJsonValue(QStringLiteral("boom"))) {
            throw std::runtime_error("unforeseen bulletin");
        }
        return WhewsAdapter::parse_frame(frame, config, skips);
    }
};

// Keeps the order of the records, so a comparison with a list also checks that array results come
// out in array order.
QStringList source_types(const QList<EventRecord>& records) {
    QStringList out;
    for (const EventRecord& r : records) {
        out << r.source_type();
    }
    return out;
}

}  // namespace

class TestWhewsAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Starts at Debug. The slots that lower the console level set it back to Debug before they
    // finish.
    void initTestCase() { get_logger().set_console_level(LogLevel::Debug); }
    void init();
    // Runs after every slot and undoes the place-name directory that init or place_names set.
    void cleanup() { set_place_name_data_dir(QString()); }

    void short_names_data();
    void short_names();
    void dispatch_steps_data();
    void dispatch_steps();
    void parsers_data();
    void parsers();
    void tsunami_parsers_data();
    void tsunami_parsers();
    void first_connection_array();
    void a_failing_element_costs_only_itself();
    void switches_apply_from_the_next_frame();
    void typhoons_are_no_earthquakes();
    void place_names_data();
    void place_names();
    void huge_arrays_log_one_line();
    void junk_in_every_field_never_escapes();

private:
    TestConfig config_;
    TestHome home_;
};

// Runs before every slot. It gives a fresh configuration in which WHEWS is the provider and its
// master key is enabled, so the rows below only state how they differ from this.
void TestWhewsAdapter::init() {
    config_.reset();
    config_.change([](ConfigData& c) {
        c.data_provider = DATA_PROVIDER_WHEWS;
        c.enabled_sources.set(WHEWS_MASTER_KEY, true);
    });
    // The cache is emptied so tsunami remarks from one row cannot show up in a later one. The
    // tsunami rows expect no tsunami_remarks.
    TsunamiRemarksCache::instance().clear();
    // Points place-name lookup at a directory that holds no data files. Foreign names therefore
    // stay raw unless a row of place_names asks for the tables.
    set_place_name_data_dir(test_data_path(QStringLiteral("no_place_names_here")));
}

// Each row first normalizes the value and then resolves it. The internal name need not match the
// input: "cea_pr" becomes "cea-pr", while "cat-tsunami" becomes "cat_tsunami". A number, null or
// an unknown name resolves to nothing.
void TestWhewsAdapter::short_names_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("internal");  // empty: not a WeJet source
    QTest::newRow("as written") << QJsonValue(QStringLiteral("jma_eew")) << "jma";
    QTest::newRow("dash for underscore") << QJsonValue(QStringLiteral("jma-eew")) << "jma";
    QTest::newRow("upper case") << QJsonValue(QStringLiteral("CENC")) << "cenc";
    QTest::newRow("jma is earthquake information") << QJsonValue(QStringLiteral("JMA")) << "jma_eq";
    QTest::newRow("provincial, underscore") << QJsonValue(QStringLiteral("cea_pr")) << "cea-pr";
    QTest::newRow("provincial, dash") << QJsonValue(QStringLiteral("cea-pr")) << "cea-pr";
    QTest::newRow("taiwan warning, dash") << QJsonValue(QStringLiteral("cwa-eew")) << "cwa-eew";
    QTest::newRow("tsunami centre, dash")
        << QJsonValue(QStringLiteral("cat-tsunami")) << "cat_tsunami";
    QTest::newRow("volcano") << QJsonValue(QStringLiteral("va")) << "jma_volcano";
    QTest::newRow("typhoon with blanks")
        << QJsonValue(QStringLiteral(" Typhoon ")) << "whews_typhoon";
    QTest::newRow("unknown") << QJsonValue(QStringLiteral("unknown_net")) << "";
    QTest::newRow("a number") << QJsonValue(5) << "";
    QTest::newRow("null") << QJsonValue() << "";
}

void TestWhewsAdapter::short_names() {
    QFETCH(QJsonValue, value);
    QFETCH(QString, internal);
    // An empty optional is compared as an empty string, so an empty "internal" column means the
    // value names no WeJet source.
    const std::optional<QString> resolved =
        resolve_whews_internal_source(normalize_whews_source(value));
    QCOMPARE(resolved.value_or(QString()), internal);
    if (!internal.isEmpty()) {
        // Every internal type has its switch.
        QVERIFY(WHEWS_SOURCE_FLAG_FIELD().contains(internal));
    }
}

// Columns: the frame, the endpoint name the adapter is built for, setting strings for apply(), the
// JSON that check_record matches, and a log substring. In these rows an empty expected value
// stands for no record, and an empty log means no log line is checked.
void TestWhewsAdapter::dispatch_steps_data() {
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("log");
    const QStringList none;
    const QString all = QStringLiteral("all");
    // The Data objects of three fixture frames. The rows reuse them to place the source in
    // different members or leave it out.
    const QJsonObject cenc_data = frame(kCenc).toObject().value(QStringLiteral("Data")).toObject();
    const QJsonObject cea_data = frame(kCea).toObject().value(QStringLiteral("Data")).toObject();
    const QJsonObject pr_data = frame(kCeaPr).toObject().value(QStringLiteral("Data")).toObject();

    // The member names "data" and "Source" are accepted in this letter case. The row also expects
    // whews true and the kovra and talvo marks false.
    QTest::newRow("members spelled data and Source")
        << QJsonValue(QJsonObject{{QStringLiteral("data"), cenc_data},
                                  {QStringLiteral("Source"), QStringLiteral("CENC")}})
        << all << none
        << QByteArray(
               R"({"source_type":"cenc","update_source":"cenc","whews":true,"kovra":false,"talvo":false})")
        << QString();
    // This object carries its own source inside Data. The next rows show three cases: the
    // frame-level source takes precedence; a blank frame-level source falls back to this inner
    // one; and update_source keeps the raw spelling while source_type holds the internal name.
    QJsonObject inner = cea_data;
    inner.insert(QStringLiteral("source"), QStringLiteral("jma-eew"));
    QTest::newRow("source inside the data")
        << QJsonValue(QJsonObject{{QStringLiteral("Data"), inner}}) << all << none
        << QByteArray(R"({"source_type":"jma","update_source":"jma-eew"})") << QString();
    QTest::newRow("the frame's source wins")
        << QJsonValue(QJsonObject{{QStringLiteral("Data"), inner},
                                  {QStringLiteral("source"), QStringLiteral("cea")}})
        << all << none << QByteArray(R"({"source_type":"cea"})") << QString();
    QTest::newRow("a blank frame source gives way")
        << QJsonValue(QJsonObject{{QStringLiteral("Data"), inner},
                                  {QStringLiteral("source"), QStringLiteral("  ")}})
        << all << none << QByteArray(R"({"source_type":"jma"})") << QString();
    // With no source anywhere, the endpoint supplies it. "cea_pr" gives cea-pr and "cenc" gives
    // cenc. The "all" endpoint names no single source, so that frame is skipped with a log line.
    QTest::newRow("no source on the provincial endpoint")
        << QJsonValue(QJsonObject{{QStringLiteral("Data"), pr_data}}) << "cea_pr" << none
        << QByteArray(R"({"source_type":"cea-pr","update_source":"cea-pr"})") << QString();
    QTest::newRow("no source on the cenc endpoint")
        << QJsonValue(QJsonObject{{QStringLiteral("Data"), cenc_data}}) << "cenc" << none
        << QByteArray(R"({"source_type":"cenc"})") << QString();
    QTest::newRow("no source on the aggregate")
        << QJsonValue(QJsonObject{{QStringLiteral("Data"), cenc_data}}) << all << none
        << QByteArray() << QStringLiteral("[WHEWS] 无法识别 source，跳过");
    // A control frame gives no record, whatever its data holds.
    QTest::newRow("control frame")
        << QJsonValue(json(R"({"type":"auth_ok","data":{"accessToken":"t","expiresIn":600}})"))
        << all << none << QByteArray() << QString();
    // The Type member is matched after trimming and case folding, so " ERROR " is still treated as
    // a control type. The frame around it is an ordinary CEA bulletin.
    QJsonObject typed = frame(kCea).toObject();
    typed.insert(QStringLiteral("Type"), QStringLiteral(" ERROR "));
    QTest::newRow("control type under another spelling")
        << QJsonValue(typed) << all << none << QByteArray() << QString();
    // An unknown name and a non-string value are handled the same way. The log shows the value as
    // text, so the number 5 appears as "5".
    QTest::newRow("unsupported source")
        << QJsonValue(QJsonObject{{QStringLiteral("Data"), cenc_data},
                                  {QStringLiteral("source"), QStringLiteral("unknown_net")}})
        << all << none << QByteArray()
        << QStringLiteral("[WHEWS] 未支持的 source=unknown_net，跳过");
    QTest::newRow("source is a number")
        << QJsonValue(
               QJsonObject{{QStringLiteral("Data"), cenc_data}, {QStringLiteral("source"), 5}})
        << all << none << QByteArray() << QStringLiteral("[WHEWS] 未支持的 source=5，跳过");
    // Only the per-source switch logs why the frame was skipped. For another active provider or a
    // disabled aggregate key, no log line is checked.
    QTest::newRow("source switched off")
        << frame(kCenc) << all << QStringList{QStringLiteral("whews_parse_cenc=0")} << QByteArray()
        << QStringLiteral("[WHEWS] source=cenc(cenc) 未勾选解析，跳过");
    QTest::newRow("another provider active")
        << frame(kCenc) << all << QStringList{QStringLiteral("provider=talvo")} << QByteArray()
        << QString();
    QTest::newRow("aggregate switched off")
        << frame(kCenc) << all << QStringList{QStringLiteral("source:whews://all=0")}
        << QByteArray() << QString();
    QTest::newRow("an older /ws/all key counts")
        << frame(kCenc) << all
        << QStringList{QStringLiteral("source:whews://all=0"),
                       QStringLiteral("source:") + whews_ws_url(QStringLiteral("all")) +
                           QStringLiteral("=1")}
        << QByteArray(R"({"source_type":"cenc"})") << QString();
    // Data must be a non-empty object. A list or a string is logged. An empty object or a missing
    // Data gives no record, and no log line is checked for those two.
    QJsonObject list_data = frame(kCenc).toObject();
    list_data.insert(QStringLiteral("Data"), QJsonArray{cenc_data});
    QTest::newRow("Data is a list")
        << QJsonValue(list_data) << all << none << QByteArray()
        << QStringLiteral("[WHEWS] source=cenc 的 Data 不是非空对象，跳过");
    QJsonObject text_data = frame(kCenc).toObject();
    text_data.insert(QStringLiteral("Data"), QStringLiteral("{}"));
    QTest::newRow("Data is text") << QJsonValue(text_data) << all << none << QByteArray()
                                  << QStringLiteral(
                                         "[WHEWS] source=cenc 的 Data 不是非空对象，跳过");
    QJsonObject empty_data = frame(kCenc).toObject();
    empty_data.insert(QStringLiteral("Data"), QJsonObject());
    QTest::newRow("Data is empty")
        << QJsonValue(empty_data) << all << none << QByteArray() << QString();
    QJsonObject no_data = frame(kCenc).toObject();
    no_data.remove(QStringLiteral("Data"));
    QTest::newRow("no Data") << QJsonValue(no_data) << all << none << QByteArray() << QString();
    // A frame that arrives as JSON text is parsed like the object itself. Text that is not JSON is
    // logged, and a bare number gives nothing.
    QTest::newRow("frame as text")
        << QJsonValue(QString::fromUtf8(QJsonDocument(frame(kCenc).toObject()).toJson())) << all
        << none << QByteArray(R"({"source_type":"cenc"})") << QString();
    QTest::newRow("text that is no JSON")
        << QJsonValue(QStringLiteral("{bad")) << all << none << QByteArray()
        << QStringLiteral("[WHEWS] 非 JSON 字符串，跳过");
    QTest::newRow("a number") << QJsonValue(5) << all << none << QByteArray() << QString();
}

void TestWhewsAdapter::dispatch_steps() {
    QFETCH(QJsonValue, input);
    QFETCH(QString, endpoint);
    QFETCH(QStringList, settings);
    QFETCH(QByteArray, expected);
    QFETCH(QString, log);
    // Settings are applied before the adapter is built.
    config_.change([&](ConfigData& c) { apply(c, settings); });
    // The URL carries a token, and endpoint() must still recover the bare endpoint name.
    WhewsAdapter adapter(QStringLiteral("whews_") + endpoint,
                         whews_ws_url(endpoint, QString(), QStringLiteral("secret-token")));
    QCOMPARE(adapter.endpoint(), endpoint);
    // Capture starts before parse, so lines logged during the parse are caught.
    LogCapture capture;
    check_record(adapter.parse(input), expected, {});
    if (!log.isEmpty()) {
        // QTRY polls with the event loop running until it times out, so a log line that is
        // delivered late still counts. On failure, the message shows all captured text.
        QTRY_VERIFY2(capture.contains(log), qPrintable(capture.text()));
    }
}

// Compared with the dispatch table, this one adds "absent": keys the record must not contain at
// all, which is not the same as holding null or an empty value.
void TestWhewsAdapter::parsers_data() {
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QString>("log");
    const QStringList none;

    // Early warnings.
    QTest::newRow("cea warning")
        << frame(kCea) << none
        << QByteArray(R"({"type":"warning","source_type":"cea","update_source":"cea",
            "event_id":"202405011200.0001","organization":"中国地震预警网","intensity":"6.5",
            "updates":3,"place_name":"四川成都市","shock_time":"2024-05-01 12:00:00",
            "magnitude":5.2,"latitude":30.6,"longitude":104.1,"depth":10})")
        << QStringList{QStringLiteral("info_type"), QStringLiteral("final")} << QString();
    QTest::newRow("jma forecast from Japan time")
        << frame(kJmaForecast) << none
        << QByteArray(R"({"source_type":"jma","update_source":"jma_eew",
            "shock_time":"2024-01-01 15:10:09","info_type":"予報","final":false,"cancel":false,
            "intensity":"5弱","updates":2,"organization":"日本气象厅地震预警"})")
        << none << QString();
    // Null kind fields remove the keys instead of writing null or false.
    QTest::newRow("jma without its kind fields")
        << frame(kJmaForecast, R"({"infoTypeName":null,"final":null,"cancel":null})") << none
        << QByteArray(R"({"source_type":"jma"})")
        << QStringList{QStringLiteral("info_type"), QStringLiteral("final"),
                       QStringLiteral("cancel")}
        << QString();
    // A magnitude of 0 moves on to the other magnitude members in order. Null, empty text and the
    // unreadable "x" are passed over; mw 4.8 is taken ahead of ML 5.0, so the order of members
    // decides the result.
    QTest::newRow("magnitude from the first other kind above zero")
        << frame(kCea, R"({"magnitude":0,"mb":null,"mB":"","Mw":"x","mw":4.8,"ML":5.0})") << none
        << QByteArray(R"({"magnitude":4.8})") << none << QString();
    // A numeric string becomes the number 5. An unreadable report number falls back to 1 in the
    // next row.
    QTest::newRow("report number as text") << frame(kCea, R"({"updates":"5"})") << none
                                           << QByteArray(R"({"updates":5})") << none << QString();
    QTest::newRow("unreadable report number")
        << frame(kCea, R"({"updates":"五"})") << none << QByteArray(R"({"updates":1})") << none
        << QString();
    // The province is trimmed. A blank province, in the row after, leaves the key out.
    QTest::newRow("provincial province trimmed")
        << frame(kCeaPr) << none
        << QByteArray(R"({"source_type":"cea-pr","province":"广西","update_source":"cea_pr"})")
        << none << QString();
    QTest::newRow("provincial without province")
        << frame(kCeaPr, R"({"province":" "})") << none << QByteArray(R"({"source_type":"cea-pr"})")
        << QStringList{QStringLiteral("province")} << QString();
    // Built by hand because the Taiwan warning has no frame of its own. It reuses the CEA Data
    // with a locationDesc added, which is kept as location_desc.
    QTest::newRow("taiwan keeps its location description")
        << QJsonValue(QJsonObject{
               {QStringLiteral("source"), QStringLiteral("cwa_eew")},
               {QStringLiteral("Data"),
                merge_patch(frame(kCea).toObject().value(QStringLiteral("Data")).toObject(),
                            json(R"({"locationDesc":"花蓮縣政府南南東方 25.0 公里"})"))}})
        << none
        << QByteArray(R"({"source_type":"cwa-eew","location_desc":"花蓮縣政府南南東方 25.0 公里"})")
        << none << QString();
    QTest::newRow("korea from its epoch time, korean place and areas")
        << frame(kKmaEew) << none
        << QByteArray(R"({"source_type":"kma-eew","shock_time":"2024-05-01 09:00:00",
            "place_name":"경북 포항시 북구 북쪽 9km 지역","intensity":"5",
            "affected_areas":["庆尚北道","蔚山"],"info_type":"发表"})")
        << none << QString();
    // The epoch value is in milliseconds and is rendered eight hours ahead of UTC. 1700000000000
    // ms is 2023-11-14 22:13:20 UTC, which gives 2023-11-15 06:13:20.
    QTest::newRow("korean epoch time 1700000000000")
        << frame(kKmaEew, R"({"originTime":1700000000000})") << none
        << QByteArray(R"({"shock_time":"2023-11-15 06:13:20"})") << none << QString();
    // With maxMmi null, the intensity comes from maxMmiLabel. With maxAreasZh empty, affectedAreas
    // are used as given, untranslated.
    QTest::newRow("korean intensity label and plain areas")
        << frame(kKmaEew,
                 R"({"maxMmi":null,"maxMmiLabel":"V","maxAreasZh":[],"affectedAreas":["경북"]})")
        << none << QByteArray(R"({"intensity":"V","affected_areas":["경북"]})") << none
        << QString();
    // A warning is still built with empty place and time, unlike a report. The log line names the
    // source type and the event id.
    QTest::newRow("warning without place and time is still built")
        << frame(kCea, R"({"placeName":null,"shockTime":null})") << none
        << QByteArray(R"({"type":"warning","place_name":"","shock_time":""})") << none
        << QStringLiteral(
               "[WHEWS] 预警缺少 placeName/shockTime: source_type=cea, eventId=202405011200.0001");

    // Earthquake reports.
    QTest::newRow("cenc report")
        << frame(kCenc) << none
        << QByteArray(R"({"type":"report","source_type":"cenc","info_type":"[正式测定]",
            "event_id":"CC.20240501120000.0001","organization":"中国地震台网中心自动测定/正式测定"})")
        << QStringList{QStringLiteral("intensity")} << QString();
    // A numeric epicentre intensity is stored as text, so 6 becomes "6".
    QTest::newRow("report intensity from the epicentre")
        << frame(kCenc, R"({"epiIntensity":6})") << none << QByteArray(R"({"intensity":"6"})")
        << none << QString();
    QTest::newRow("usgs keeps its link and has no kind")
        << frame(kUsgs, R"({"infoTypeName":"M"})") << none
        << QByteArray(
               R"({"source_type":"usgs","url":"https://earthquake.usgs.gov/earthquakes/eventpage/us7000m2"})")
        << QStringList{QStringLiteral("info_type")} << QString();
    // An empty placeName stands and does not fall back to title. A missing id is built as "usgs:",
    // then the shock time, then ":", then latitude and longitude to four decimals, as the expected
    // value shows.
    QTest::newRow("an empty place member stands, the id is built")
        << frame(kUsgs, R"({"placeName":"","title":"T","id":null})") << none
        << QByteArray(R"({"place_name":"","event_id":"usgs:2024-01-05 03:04:05:46.2000,151.8000"})")
        << none << QString();
    // A report with no place, no title and no time gives no record at all.
    QTest::newRow("report without place and time")
        << frame(kUsgs, R"({"placeName":null,"title":null,"shockTime":null})") << none
        << QByteArray() << none << QString();
    // The magnitude member is replaced in the patch, and the value then comes from magnitudel.
    QTest::newRow("magnitude from the other member")
        << frame(kUsgs, R"({"magnitude":"__null__","magnitudel":6.6})") << none
        << QByteArray(R"({"magnitude":6.6})") << none << QString();
    QTest::newRow("taiwan report")
        << frame(kCwa) << none
        << QByteArray(R"({"source_type":"cwa","place_name":"臺灣東部海域","intensity":"6強"})")
        << none << QString();
    // An empty loc gives the fixed placeholder shown. The next row shows that a null loc falls
    // back to placeName.
    QTest::newRow("taiwan with an empty location")
        << frame(kCwa, R"({"loc":""})") << none << QByteArray(R"({"place_name":"未知地区"})")
        << none << QString();
    QTest::newRow("taiwan from the place name")
        << frame(kCwa, R"({"loc":null,"placeName":"花蓮縣近海"})") << none
        << QByteArray(R"({"place_name":"花蓮縣近海"})") << none << QString();
    // Built by hand. The region is kept, and infoTypeName is ignored for this source.
    QTest::newRow("hong kong keeps its region and has no kind")
        << QJsonValue(json(
               R"({"source":"hko","Data":{"placeName":"日本","shockTime":"2024-05-01 12:00:00","region":"Japan","infoTypeName":"K"}})"))
        << none << QByteArray(R"({"region":"Japan"})") << QStringList{QStringLiteral("info_type")}
        << QString();
    // The typhoon switch is off by default, so this row turns it on. The storm's fields are copied
    // under their own capitalised names, and its name also serves as place_name.
    QTest::newRow("typhoon with its fields")
        << frame(kTyphoon) << QStringList{QStringLiteral("whews_parse_typhoon=1")}
        << QByteArray(R"({"type":"report","source_type":"whews_typhoon","is_typhoon":true,
            "place_name":"摩羯","shock_time":"2024-09-05 14:00:00","Name":"摩羯","Enname":"YAGI",
            "Ckposition":"海南省文昌市东南方向约300公里的海面上","Power":"17","Speed":"62",
            "Strong":"超强台风","Pressure":"915","Movespeed":"15","Movedirection":"西北",
            "organization":"实时台风","update_source":"typhoon"})")
        << none << QString();
    QTest::newRow("typhoon switched off (the default)")
        << frame(kTyphoon) << none << QByteArray() << none << QString();

    // Moment tensors.
    QTest::newRow("usgs moment tensor")
        << frame(kCmtUsgs) << none
        << QByteArray(R"({"type":"report","is_cmt":true,"source_type":"cmt_usgs","depth":33,
            "magnitude":7.1,"nodal_plane_1":"215/22/102","nodal_plane_2":"22/69/86",
            "organization":"USGS 矩心矩张量解","event_id":"us7000m1"})")
        << none << QString();
    // Depth text with a unit is read as a number, so "12.5 km" gives 12.5. The next row shows that
    // a missing depth gives 10.
    QTest::newRow("tensor depth 12.5 km") << frame(kCmtUsgs, R"({"depth":"12.5 km"})") << none
                                          << QByteArray(R"({"depth":12.5})") << none << QString();
    QTest::newRow("tensor without depth") << frame(kCmtUsgs, R"({"depth":null})") << none
                                          << QByteArray(R"({"depth":10})") << none << QString();
    // allMagnitudes is searched for the first kind above zero: Mww 0 is passed over and "6.1"
    // under M is read. When allMagnitudes is null, the record's own magnitude is used.
    QTest::newRow("tensor magnitude down the kinds")
        << frame(kCmtUsgs, R"({"allMagnitudes":{"Mww":0,"M":"6.1"}})") << none
        << QByteArray(R"({"magnitude":6.1})") << none << QString();
    QTest::newRow("tensor magnitude from the record")
        << frame(kCmtUsgs, R"({"allMagnitudes":null,"magnitude":6.9})") << none
        << QByteArray(R"({"magnitude":6.9})") << none << QString();

    // Weather and volcanoes.
    const QStringList weather_on{QStringLiteral("whews_parse_weatheralarm=1")};
    // Weather parsing needs its switch. Magnitude and depth are written as 0, and the headline is
    // used for both place_name and title.
    QTest::newRow("weather warning")
        << frame(kWeatherRed) << weather_on
        << QByteArray(R"({"type":"weather","source_type":"weatheralarm",
            "place_name":"广东省阳江市气象台 暴雨红色预警","title":"广东省阳江市气象台 暴雨红色预警",
            "shock_time":"2024-05-01 12:00:00","event_id":"44170041600000_20240501120000",
            "warning_type":"p0005001","organization":"气象预警","magnitude":0,"depth":0})")
        << none << QString();
    QTest::newRow("weather switched off (the default)")
        << frame(kWeatherRed) << none << QByteArray() << none << QString();
    // A headline of the usual shape is reworded after the prefix. A headline of any other shape is
    // appended whole.
    QTest::newRow("hong kong warning")
        << frame(kWeatherRed, R"({"headline":"香港天文台发布黄色暴雨警告信号"})") << weather_on
        << QByteArray(R"({"place_name":"【港澳气象预警】香港天文台 黄色暴雨警告信号"})") << none
        << QString();
    QTest::newRow("hong kong warning without the usual shape")
        << frame(kWeatherRed, R"({"headline":"Hong Kong Observatory: Red Rainstorm"})")
        << weather_on
        << QByteArray(R"({"place_name":"【港澳气象预警】Hong Kong Observatory: Red Rainstorm"})")
        << none << QString();
    // A missing id is built from the headline, "_" and the time written with a +08:00 offset.
    QTest::newRow("weather id from headline and time")
        << frame(kWeatherRed, R"({"id":null})") << weather_on
        << QByteArray(
               R"({"event_id":"广东省阳江市气象台发布暴雨红色预警_2024-05-01T12:00:00+08:00"})")
        << none << QString();
    // A 130-character description is cut to its first 117 characters plus "...", which makes 120
    // characters in all.
    QTest::newRow("long description cut")
        << frame(kWeatherRed, QByteArray(R"({"description":")") +
                                  QString(130, QChar(0x96E8)).toUtf8() + QByteArray(R"("})"))
        << weather_on
        << QByteArray(R"({"description":")") + QString(117, QChar(0x96E8)).toUtf8() +
               QByteArray(R"(..."})")
        << none << QString();
    // Each run of whitespace, newlines and tabs included, becomes a single blank, and the ends are
    // trimmed.
    QTest::newRow("description on one line")
        << frame(kWeatherRed, R"({"description":" 第一行\n\n第二行 \t 末尾 "})") << weather_on
        << QByteArray(R"({"description":"第一行 第二行 末尾"})") << none << QString();
    // The volcano name serves as place_name. A volcano record has no magnitude or depth keys.
    QTest::newRow("jma volcano")
        << frame(kVolcano) << none
        << QByteArray(R"({"type":"volcano","source_type":"jma_volcano","update_source":"va",
            "title":"噴火警報（居住地域）","volcano":"桜島","name":"鹿児島地方気象台",
            "shock_time":"2024-05-01 12:00:00","event_id":"va1","organization":"日本气象厅火山情报",
            "place_name":"桜島"})")
        << QStringList{QStringLiteral("magnitude"), QStringLiteral("depth")} << QString();
    // With no volcano name, no kind and no observation text, no record is built.
    QTest::newRow("volcano without name, title and text")
        << frame(kVolcano, R"({"volcanoName":null,"kindName":null,"observation":null})") << none
        << QByteArray() << none << QString();
}

void TestWhewsAdapter::parsers() {
    QFETCH(QJsonValue, input);
    QFETCH(QStringList, settings);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    QFETCH(QString, log);
    config_.change([&](ConfigData& c) { apply(c, settings); });
    // Every parser row goes through the "all" endpoint, so each frame must name its own source.
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    LogCapture capture;
    const std::optional<EventRecord> record = adapter.parse(input);
    check_record(record, expected, absent);
    if (record) {
        // Every WHEWS record is marked whews, and get_message_type must agree with the record's
        // own type.
        QCOMPARE(record->value(QStringLiteral("whews")), QJsonValue(true));
        QCOMPARE(adapter.get_message_type(*record), record->type());
    }
    if (!log.isEmpty()) {
        QTRY_VERIFY2(capture.contains(log), qPrintable(capture.text()));
    }
}

// No settings column: the tsunami parsers run under the default switches set in init. No remarks
// are expected, because init empties the remarks cache.
void TestWhewsAdapter::tsunami_parsers_data() {
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    const QStringList none;

    // The Chinese tsunami warning centre.
    QTest::newRow("chinese bulletin")
        << frame(kTsunami)
        << QByteArray(R"j({"type":"report","is_tsunami":true,"source_type":"tsunami",
            "organization":"自然资源部海啸预警中心 第3报 黄色",
            "place_name":"日本本州东岸近海。预计浪高约50厘米。浙江(2024-05-01 14:00)、福建(2024-05-01 14:30)",
            "shock_time":"2024-05-01 12:00:00","event_id":"TS2024001","tsunami_code":"TS2024001",
            "tsunami_level":"黄色","tsunami_warning_level":"黄色","tsunami_warning_title":"海啸预警",
            "tsunami_alarm_time":"2024-05-01 12:10:00","tsunami_update_time":"2024-05-01 12:30:00",
            "tsunami_maps":{"epicenter":"https://tsunami.invalid/maps/TS2024001.png"},
            "detail_url":"https://tsunami.invalid/warning/TS2024001.html",
            "_remarks_url":"https://tsunami.invalid/warning/TS2024001.html",
            "logo_url":"https://tsunami.invalid/images/logo/%E9%BB%84%E8%89%B2.png",
            "magnitude":7.1,"latitude":38.3})j")
        << QStringList{QStringLiteral("tsunami_remarks")};
    // Batch "0" leaves out the report number. Batch text that is not a number is trimmed and used
    // as written.
    QTest::newRow("batch 0 is no report number")
        << frame(kTsunami, R"({"details":{"batch":"0"}})")
        << QByteArray(R"({"organization":"自然资源部海啸预警中心 黄色"})") << none;
    QTest::newRow("batch that is no number")
        << frame(kTsunami, R"({"details":{"batch":" 三 "}})")
        << QByteArray(R"({"organization":"自然资源部海啸预警中心 第三报 黄色"})") << none;
    // With no place, no subtitle and no forecasts, the level text becomes the place.
    QTest::newRow("level stands in for a missing place")
        << frame(
               kTsunami,
               R"({"shockInfo":{"placeName":null},"warningInfo":{"subtitle":null},"forecasts":[]})")
        << QByteArray(R"({"place_name":"黄色"})") << none;
    // Maps that are not an object give an empty map. A null htmlUrl removes both detail_url and
    // _remarks_url.
    QTest::newRow("maps that are no map, no page")
        << frame(kTsunami, R"({"details":{"maps":[1],"htmlUrl":null}})")
        << QByteArray(R"({"tsunami_maps":{}})")
        << QStringList{QStringLiteral("detail_url"), QStringLiteral("_remarks_url")};
    // Without both the shock time and the alarm date there is no record.
    QTest::newRow("chinese bulletin without any time")
        << frame(kTsunami, R"({"shockInfo":{"shockTime":null},"timeInfo":{"alarmDate":null}})")
        << QByteArray() << none;

    // Overseas centres.
    QTest::newRow("pacific warning")
        << frame(kPtwcWarning)
        << QByteArray(
               R"({"source_type":"ptwc","organization":"太平洋海啸预警中心 (PTWC) 第2报 警报",
            "place_name":"east coast of Kamchatka","tsunami_level":"警报",
            "tsunami_warning_level":"警报","tsunami_level_raw":"Warning",
            "tsunami_headline":"Tsunami Threat Message","tsunami_mag_type":"Mww",
            "tsunami_issue_time":"2024-05-01 12:05:00","tsunami_bulletin_type":"Threat",
            "cap_url":"https://ptwc.invalid/cap/1.xml","event_id":"PTWC-1","magnitude":7.5,
            "tsunami_maps":{}})")
        << QStringList{QStringLiteral("bulletin_url"), QStringLiteral("detail_url")};
    QTest::newRow("cancellation, second report")
        << frame(kPtwcCancel, R"({"updates":2})")
        << QByteArray(
               R"({"organization":"太平洋海啸预警中心 (PTWC) 第2报 解除","tsunami_level":"解除"})")
        << none;
    // A level missing from the mapping is trimmed and used for both the label and the raw value.
    QTest::newRow("a level the table does not know")
        << frame(kPtwcWarning, R"({"level":" Major-Warning "})")
        << QByteArray(R"({"tsunami_level":"Major-Warning","tsunami_level_raw":"Major-Warning"})")
        << none;
    // A leading word such as "NEAR" is removed regardless of letter case, and so is a trailing
    // point. "Offshore of" is removed as well. "Inland Sea" stays whole because only a whole
    // leading word is stripped.
    QTest::newRow("near and a trailing point")
        << frame(kPtwcWarning, R"({"placeName":"NEAR coast of Chile."})")
        << QByteArray(R"({"place_name":"coast of Chile"})") << none;
    QTest::newRow("offshore of") << frame(kPtwcWarning,
                                          R"({"placeName":"Offshore of Oaxaca, Mexico"})")
                                 << QByteArray(R"({"place_name":"Oaxaca, Mexico"})") << none;
    QTest::newRow("a word that only starts like one")
        << frame(kPtwcWarning, R"({"placeName":"Inland Sea"})")
        << QByteArray(R"({"place_name":"Inland Sea"})") << none;
    // Missing values fall back in turn: a missing place takes the level, and a missing shock time
    // takes the issue time. A report number of 0 is left out of the organization, and with no time
    // at all there is no record.
    QTest::newRow("level stands in for the place")
        << frame(kPtwcWarning, R"({"placeName":null})") << QByteArray(R"({"place_name":"警报"})")
        << none;
    QTest::newRow("issue time stands in")
        << frame(kPtwcWarning, R"({"shockTime":null})")
        << QByteArray(R"({"shock_time":"2024-05-01 12:05:00"})") << none;
    QTest::newRow("report number 0 is none")
        << frame(kPtwcWarning, R"({"updates":0})")
        << QByteArray(R"({"organization":"太平洋海啸预警中心 (PTWC) 警报"})") << none;
    QTest::newRow("overseas bulletin without any time")
        << frame(kPtwcWarning, R"({"shockTime":null,"issueTime":null})") << QByteArray() << none;

    // JMA.
    QTest::newRow("jma tsunami warning")
        << frame(kJmaTsunami)
        << QByteArray(R"j({"source_type":"jma_tsunami","organization":"日本气象厅海啸预警 海啸警报",
            "place_name":"海啸警报 预计浪高约3m。石川県能登(ただちに津波来襲と予測)、新潟県上中下越(15:12)",
            "shock_time":"2024-01-01 15:22:00","tsunami_level":"海啸警报","tsunami_cancel":false,
            "tsunami_headline":"能登半島沖で地震 津波警報を発表","tsunami_info_type":"発表",
            "magnitude":0,"depth":0,"latitude":0,"longitude":0,"event_id":"jt1"})j")
        << none;
    QTest::newRow("major tsunami warning")
        << frame(kJmaMajorTsunami)
        << QByteArray(
               R"({"organization":"日本气象厅海啸预警 大海啸警报","tsunami_level":"大海啸警报"})")
        << none;
    // The height comes from the area of the higher kind. The warning outranks the advisory, so B's
    // 1 gives "1m": a number gets "m" appended.
    QTest::newRow("the higher kind's height wins")
        << frame(kJmaTsunami, R"({"areas":[{"name":"A","kind":"津波注意報","maxHeightDesc":"0.2m"},
            {"name":"B","kind":"津波警報","maxHeight":1}]})")
        << QByteArray(R"({"place_name":"海啸警报 预计浪高约1m。A、B"})") << none;
    // Text heights are kept as written. The lower-kind area's "9" is not used.
    QTest::newRow("heights with their own units")
        << frame(kJmaTsunami, R"({"areas":[{"name":"A","kind":"津波警報","maxHeight":"1メートル"},
            {"name":"B","kind":"津波予報","maxHeight":"9"}]})")
        << QByteArray(R"({"place_name":"海啸警报 预计浪高约1メートル。A、B"})") << none;
    // The kind of information alone can cancel the bulletin, which sets the level to the cancel
    // label and cancel to true.
    QTest::newRow("cancelled by its kind of information")
        << frame(kJmaTsunami, R"({"infoTypeName":"取消"})")
        << QByteArray(R"({"tsunami_level":"解除","tsunami_cancel":true,
            "organization":"日本气象厅海啸预警 解除"})")
        << none;
    // Empty names are passed over, and at most eight names are joined. Of ten entries, "9" is
    // dropped after the blank one is skipped.
    QTest::newRow("eight areas at most")
        << frame(kJmaTsunami, R"({"areas":[{"name":"1"},{"name":"2"},{"name":""},{"name":"3"},
            {"name":"4"},{"name":"5"},{"name":"6"},{"name":"7"},{"name":"8"},{"name":"9"}]})")
        << QByteArray(R"({"place_name":"1、2、3、4、5、6、7、8"})") << none;
    // With no areas, the headline becomes the place, the organization ends with the kind of
    // information, and tsunami_areas is an empty array.
    QTest::newRow("no areas: the headline, the kind of information")
        << frame(kJmaTsunami, R"({"areas":null})")
        << QByteArray(R"({"place_name":"能登半島沖で地震 津波警報を発表",
            "organization":"日本气象厅海啸预警 発表","tsunami_areas":[]})")
        << none;
    // Without createTime there is no record.
    QTest::newRow("jma bulletin without a time")
        << frame(kJmaTsunami, R"({"createTime":null})") << QByteArray() << none;
}

void TestWhewsAdapter::tsunami_parsers() {
    QFETCH(QJsonValue, input);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    check_record(adapter.parse(input), expected, absent);
}

// The replay holds eleven frames with one unsupported source. The ten records come back in array
// order, and the skipped frame is reported as a count in a summary line.
void TestWhewsAdapter::first_connection_array() {
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    const QJsonValue replay = fixture(QStringLiteral("whews/replay.json"));
    LogCapture capture;
    const QList<EventRecord> records = adapter.parse_all_sources(replay);
    QCOMPARE(source_types(records),
             (QStringList{QStringLiteral("cea"), QStringLiteral("jma"), QStringLiteral("cea-pr"),
                          QStringLiteral("cenc"), QStringLiteral("tsunami"), QStringLiteral("ptwc"),
                          QStringLiteral("jma_tsunami"), QStringLiteral("cmt_usgs"),
                          QStringLiteral("jma_volcano"), QStringLiteral("kma-eew")}));
    QTRY_VERIFY(capture.contains(QStringLiteral("[WHEWS] 首连数组解析出 10 条")));
    QVERIFY(capture.contains(QStringLiteral("[WHEWS] 首连数组中 1 帧来源未支持")));
    // A single frame gives a list of one; parse() of the array its first record.
    QCOMPARE(adapter.parse_all_sources(frame(kCenc)).size(), 1);
    QCOMPARE(adapter.parse(replay)->source_type(), QStringLiteral("cea"));
    QVERIFY(adapter.parse_all_sources(QJsonValue(QStringLiteral("[bad"))).isEmpty());
}

// The second element, the JMA frame, is made to throw. The other nine survive, cea-pr moves up to
// position 1, and the log counts frames from 1, so it names frame 2.
void TestWhewsAdapter::a_failing_element_costs_only_itself() {
    QJsonArray replay = fixture(QStringLiteral("whews/replay.json")).toArray();
    QJsonObject failing = replay.at(1).toObject();
    failing.insert(QStringLiteral("md5"), QStringLiteral("boom"));
    replay.replace(1, failing);
    FailingWhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    LogCapture capture;
    const QList<EventRecord> records = adapter.parse_all_sources(replay);
    QCOMPARE(records.size(), 9);
    QCOMPARE(records.first().source_type(), QStringLiteral("cea"));
    QCOMPARE(records.at(1).source_type(), QStringLiteral("cea-pr"));
    QTRY_VERIFY(capture.contains(
        QStringLiteral("[WHEWS] 首连数组第 2 帧解析失败，已跳过: unforeseen bulletin")));
    // A single failing frame yields nothing and says so.
    QVERIFY(!adapter.parse(failing).has_value());
    QTRY_VERIFY(capture.contains(QStringLiteral("[WHEWS] parse 失败: unforeseen bulletin")));
}

// The adapter reads the configuration on every parse, so a changed switch takes effect on the next
// frame without building a new adapter.
void TestWhewsAdapter::switches_apply_from_the_next_frame() {
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    QVERIFY(adapter.parse(frame(kCenc)).has_value());
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("whews_parse_cenc"), false);
    });
    // Only CENC is switched off; the CEA frame is still parsed.
    QVERIFY(!adapter.parse(frame(kCenc)).has_value());
    QVERIFY(adapter.parse(frame(kCea)).has_value());
    config_.change([](ConfigData& c) {
        c.message_config.parse_flags.remove(QStringLiteral("whews_parse_cenc"));
    });
    // A switch the settings do not carry counts as on.
    QVERIFY(adapter.parse(frame(kCenc)).has_value());
}

void TestWhewsAdapter::typhoons_are_no_earthquakes() {
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("whews_parse_typhoon"), true);
    });
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    // Latitude and longitude are nulled so the storm has no position, which is the case a circle
    // filter would drop.
    const std::optional<EventRecord> typhoon =
        adapter.parse(frame(kTyphoon, R"({"latitude":null,"longitude":null})"));
    QVERIFY(typhoon.has_value());
    // The earthquake filters (a minimum magnitude; a circle, which drops earthquakes without
    // a position) let a storm position pass.
    MessageConfig filters;
    filters.min_report_magnitude = 4.0;
    filters.geo_filter_enabled = true;
    // A fresh MessageConfig with only these two fields set, so no other filter setting takes part.
    QVERIFY(should_accept_message(*typhoon, &filters, QString()));
    // Without its mark it would count as an earthquake of magnitude 0 and no position.
    EventRecord unmarked = *typhoon;
    unmarked.remove(QStringLiteral("is_typhoon"));
    // Once is_typhoon is removed, the same record fails both the magnitude filter and the geo
    // filter.
    QVERIFY(!passes_magnitude_filter(unmarked, &filters, QString()));
    QVERIFY(!passes_geo_filter(unmarked, &filters, QString()));
}

// data_files chooses between the directory with the place-name tables and the one without them.
// Without the tables, foreign names stay in their source language.
void TestWhewsAdapter::place_names_data() {
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<bool>("data_files");
    QTest::addColumn<QString>("expected");
    QTest::newRow("shakealert warning from its table")
        << frame(kSaEew) << true << "美国加利福尼亚州里奇克莱斯特";
    QTest::newRow("shakealert warning without the data files")
        << frame(kSaEew) << false << "3 km NW of Ridgecrest, CA";
    QTest::newRow("korean warning from its table")
        << frame(kKmaEew) << true << "韩国庆尚北道浦项市";
    QTest::newRow("foreign report from the world table") << frame(kUsgs) << true << "千岛群岛";
    QTest::newRow("foreign report without the data files")
        << frame(kUsgs) << false << "Kuril Islands";
    QTest::newRow("moment tensor from the world table") << frame(kCmtUsgs) << true << "千岛群岛";
    QTest::newRow("chinese report keeps its name") << frame(kCenc) << true << "四川成都市";
    // The typhoon is given coordinates that a table could look up, yet its name is kept as the
    // place.
    QTest::newRow("a typhoon's name is no place")
        << frame(kTyphoon, R"({"latitude":30.6,"longitude":104.1})") << true << "摩羯";
}

void TestWhewsAdapter::place_names() {
    QFETCH(QJsonValue, input);
    QFETCH(bool, data_files);
    QFETCH(QString, expected);
    // Each row sets its own directory. cleanup() resets it afterwards.
    set_place_name_data_dir(test_data_path(data_files ? QStringLiteral("place_names")
                                                      : QStringLiteral("no_place_names_here")));
    // The typhoon switch is on so that the typhoon row yields a record to check.
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("whews_parse_typhoon"), true);
    });
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    const std::optional<EventRecord> r = adapter.parse(input);
    QVERIFY(r.has_value());
    QCOMPARE(r->place_name(), expected);
}

// At Info level, ten thousand unsupported frames must produce one summary line and no line per
// frame. The second half checks that a large array of valid frames loses none of them.
void TestWhewsAdapter::huge_arrays_log_one_line() {
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    QJsonArray unknown;
    const QJsonObject stranger{{QStringLiteral("source"), QStringLiteral("unknown_net")},
                               {QStringLiteral("Data"), QJsonObject{{QStringLiteral("a"), 1}}}};
    for (int i = 0; i < 10000; ++i) {
        unknown.append(stranger);
    }
    // The level is raised before the capture starts and set back to Debug at the end of this slot.
    get_logger().set_console_level(LogLevel::Info);
    LogCapture capture;
    QVERIFY(adapter.parse_all_sources(unknown).isEmpty());
    QTRY_VERIFY(capture.contains(QStringLiteral("[WHEWS] 首连数组中 10000 帧来源未支持")));
    QCOMPARE(capture.count(QStringLiteral("未支持的 source=")), 0);

    QJsonArray bulletins;
    for (int i = 0; i < 10000; ++i) {
        bulletins.append(frame(kCenc));
    }
    QCOMPARE(adapter.parse_all_sources(bulletins).size(), 10000);
    get_logger().set_console_level(LogLevel::Debug);
}

void TestWhewsAdapter::junk_in_every_field_never_escapes() {
    // Critical mutes the flood of skip lines from the mutated frames.
    get_logger().set_console_level(LogLevel::Critical);
    config_.change([](ConfigData& c) {
        c.message_config.set_parse_flag(QStringLiteral("whews_parse_weatheralarm"), true);
        c.message_config.set_parse_flag(QStringLiteral("whews_parse_typhoon"), true);
    });
    WhewsAdapter adapter(QStringLiteral("whews_all"), whews_ws_url(QStringLiteral("all")));
    int frames_read = 0;
    // Every fixture frame, and every field of it, gets each junk value. Whatever record survives
    // must still have string type, event_id and place_name.
    for (const QJsonValue& f : frames()) {
        for_each_mutation(f, junk_values(), [&](const QJsonValue& mutated) {
            ++frames_read;
            if (const std::optional<EventRecord> r = adapter.parse(mutated)) {
                QVERIFY(r->value(QStringLiteral("type")).isString());
                QVERIFY(r->value(QStringLiteral("event_id")).isString());
                QVERIFY(r->value(QStringLiteral("place_name")).isString());
            }
        });
    }
    get_logger().set_console_level(LogLevel::Debug);
    // The count shows that the mutation loop really ran, and not just over one or two frames.
    QVERIFY(frames_read > 1000);
}

// Runs the slots under a QCoreApplication with no GUI. The moc include below is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestWhewsAdapter)
#include "test_whews_adapter.moc"
