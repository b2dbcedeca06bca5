// Talvo Project: short names and frame shapes, every catalogue entry through a snapshot with
// its switch on and off, the five parsers and the origin-time forms, place names, the
// reordering memory (stale warning updates, newest bulletin of a history list), bad input,
// and frames through the real frame dispatch for the bulk limit. Runs with the loopback
// deployment (tests/data/deploy/loopback.json).

#include "acquisition/frame_dispatch.h"
#include "acquisition/websocket_manager.h"
#include "adapters/adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/talvo_project_adapter.h"
#include "base/logger.h"
#include "config/current_config.h"
#include "config/source_catalog.h"
#include "pipeline/place_names.h"
#include "support/log_capture.h"

#include <QDateTime>
#include <QtTest>

#include <cmath>
#include <stdexcept>

using namespace lumaris;
using namespace lumaris::test;
using namespace Qt::StringLiterals;

namespace {

// Parses a test-table text into a JSON object. Empty text gives an empty object instead of
// failing. Any other text that is not a JSON object stops the whole run through qFatal, so a typo
// in a table row fails loudly rather than feeding the adapter an empty bulletin.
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

// Like json() but also accepts a top-level array, which batch frames and history lists need. A
// document that is neither an array nor an object stops the run. A frame that is a bare JSON
// string cannot come back from here, so frame_shapes reads those itself.
QJsonValue json_value(const QByteArray& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (doc.isNull()) {
        qFatal("bad JSON in test table: %s", text.constData());
    }
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// 2023-11-14 22:13:20 UTC; the display zone is Asia/Shanghai.
constexpr qint64 kOriginMs = 1700000000000LL;
// The display text of kOriginMs in the display zone: 22:13:20 UTC plus eight hours is 06:13:20 on
// the following day. Every row that expects kOriginShown depends on that zone.
const char* const kOriginShown = "2023-11-15 06:13:20";

// A bulletin every parser accepts.
QJsonObject any_bulletin(const QString& id) {
    // Carries a place (placeName and title), a headline, a description and an origin time, so each
    // parser family finds both a place or title and a time. The magnitude, depth and report number
    // 1 fill the warning fields. The id varies per call so the bulletins of one test stay
    // distinguishable.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("placeName"), QStringLiteral("测试地点")},
                       {QStringLiteral("title"), QStringLiteral("测试地点")},
                       {QStringLiteral("headline"), QStringLiteral("测试标题")},
                       {QStringLiteral("description"), QStringLiteral("测试内容")},
                       {QStringLiteral("originTime"), kOriginMs},
                       {QStringLiteral("magnitude"), 5.1},
                       {QStringLiteral("depth"), 10},
                       {QStringLiteral("number"), 1}};
}

// Builds an increment frame. The type "update" is no short name, so the sub-source comes only from
// "source", and the bulletin sits under "Data". frame_shapes shows that "source" wins over "type"
// when both name a sub-source.
QJsonObject increment(const QString& source, const QJsonObject& data) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("update")},
                       {QStringLiteral("source"), source},
                       {QStringLiteral("Data"), data},
                       {QStringLiteral("md5"), QStringLiteral("0")}};
}

// Early-warning bulletin for the ordering tests, with the event id and report number the
// reordering memory works on. The magnitude grows with the number (number 3 gives 4.3), so
// successive updates of one event differ in content as well as in number.
QJsonObject warning(const QString& id, int number, qint64 origin_ms = kOriginMs) {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("placeName"), QStringLiteral("四川雅安")},
                       {QStringLiteral("originTime"), origin_ms},
                       {QStringLiteral("magnitude"), 4.0 + number * 0.1},
                       {QStringLiteral("number"), number}};
}

// Expected record type for an internal source type. The seven warning types give "warning",
// "weatheralarm" gives "weather" and the two volcano types give "volcano". Everything else gives
// "report", and the tsunami rows below confirm "report" for tsunami bulletins.
QString record_type_of(const QString& internal) {
    static const QSet<QString> warnings = {u"sa"_s,        u"cea"_s,     u"cea-pr"_s, u"jma"_s,
                                           u"early_est"_s, u"cwa-eew"_s, u"kma-eew"_s};
    static const QSet<QString> tsunami = {u"tsunami"_s, u"cwa_tsunami"_s, u"jma_tsunami"_s,
                                          u"usgs_tsunami"_s};
    if (warnings.contains(internal)) {
        return QStringLiteral("warning");
    }
    if (internal == QLatin1String("weatheralarm")) {
        return QStringLiteral("weather");
    }
    if (internal == QLatin1String("jma_volcano") || internal == QLatin1String("usgs_volcano")) {
        return QStringLiteral("volcano");
    }
    Q_UNUSED(tsunami);
    // Tsunami types fall through to "report" like any network report.
    return QStringLiteral("report");
}

// Source types in the order the records came, so a QCOMPARE against this list checks ordering as
// well as membership.
QStringList source_types(const QList<EventRecord>& records) {
    QStringList out;
    for (const EventRecord& r : records) {
        out << r.source_type();
    }
    return out;
}

// Throws for a bulletin whose id is "boom", as an unforeseen failure would.
class FailingTalvoAdapter : public TalvoProjectAdapter {
public:
    using TalvoProjectAdapter::TalvoProjectAdapter;

protected:
    // A bulletin whose id is exactly "boom" throws before the base parser sees it, and every other
    // bulletin goes to the base unchanged. one_failing_bulletin_costs_only_itself expects
    // parse_all_sources and parse to run each bulletin through this override, so one failure can
    // be told apart from its neighbours.
    std::optional<EventRecord> parse_bulletin(const QJsonObject& bulletin, const QString& internal,
                                              const ConfigData& config) const override {
        if (bulletin.value(QStringLiteral("id")) == QJsonValue(QStringLiteral("boom"))) {
            throw std::runtime_error("unforeseen bulletin");
        }
        return TalvoProjectAdapter::parse_bulletin(bulletin, internal, config);
    }
};

}  // namespace

// QtTest runs each private slot in declaration order, calling init before and cleanup after every
// one. Slots ending in _data fill the rows of the slot with the same name. Each row runs with a
// fresh init.
class TestTalvoProjectAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Debug level, so the log lines the tests search for reach LogCapture. Tests that raise the
    // level for bulk loops set it back to Debug when done.
    void initTestCase() { get_logger().set_console_level(LogLevel::Debug); }
    void init();
    // Drops the place-name directory a test may have pointed at the tables, so lookups cannot leak
    // into the next test.
    void cleanup() { set_place_name_data_dir(QString()); }

    void registered_and_chosen_for_the_talvo_url();
    void short_names_data();
    void short_names();
    void catalogue_entry_through_a_snapshot_data();
    void catalogue_entry_through_a_snapshot();
    void frame_shapes_data();
    void frame_shapes();
    void warnings_data();
    void warnings();
    void reports_data();
    void reports();
    void weather_data();
    void weather();
    void tsunami_data();
    void tsunami();
    void volcano_data();
    void volcano();
    void origin_times_data();
    void origin_times();
    void place_names_data();
    void place_names();
    void stale_warning_updates_are_only_reported();
    void warning_memory_is_bounded();
    void history_list_shows_its_newest_bulletin();
    void history_list_never_goes_back_in_time();
    void one_failing_bulletin_costs_only_itself();
    void bad_input_data();
    void bad_input();
    void huge_batch_logs_once();
    void junk_in_every_field_never_escapes();
    void dispatch_limits_only_bulk_frames_data();
    void dispatch_limits_only_bulk_frames();
    void dispatch_reports_stale_updates_without_showing_them();

private:
    // Configuration that every test changes through change(). It is reset in init, so changes in
    // one test never reach the next.
    TestConfig config_;
    TestHome home_;
};

// Each test starts from a reset configuration with the Talvo provider selected, the master switch
// on and the parse flag of every catalogue entry on. A test therefore turns off only what it
// checks.
void TestTalvoProjectAdapter::init() {
    config_.reset();
    config_.change([](ConfigData& c) {
        c.data_provider = DATA_PROVIDER_TALVO;
        c.enabled_sources.set(TALVO_MASTER_KEY, true);
        // Catalogue rows keep their names as UTF-16, hence fromUtf16 before the short name is
        // mapped to its parse flag.
        for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
            c.message_config.set_parse_flag(
                talvo_parse_flag_for_short(QString::fromUtf16(row.short_name)), true);
        }
    });
    // Points place-name lookups at a directory named no_place_names_here. Place names stay as
    // received unless a test switches to the tables.
    set_place_name_data_dir(test_data_path(QStringLiteral("no_place_names_here")));
}

// The registry must know the adapter by class name and build the Talvo type from it. The adapter
// must answer has_parse_all_sources, and an empty record must get the message type "report".
void TestTalvoProjectAdapter::registered_and_chosen_for_the_talvo_url() {
    QVERIFY(AdapterRegistry::instance().can_create(QStringLiteral("TalvoProjectAdapter")));
    const std::unique_ptr<BaseAdapter> a = AdapterRegistry::instance().create(
        QStringLiteral("TalvoProjectAdapter"), QStringLiteral("talvo"), QString());
    QVERIFY(dynamic_cast<TalvoProjectAdapter*>(a.get()) != nullptr);
    QVERIFY(a->has_parse_all_sources());
    QCOMPARE(a->get_message_type(EventRecord()), QStringLiteral("report"));
}

// The kind column picks the function under test. For "short" and "member" an empty expected text
// stands for no result, because the call's optional is read with value_or(QString()). For "list"
// the function returns the text directly.
void TestTalvoProjectAdapter::short_names_data() {
    QTest::addColumn<QString>("kind");  // short, member, list
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");  // empty: none
    QTest::newRow("plain") << "short"
                           << "cenc"
                           << "cenc";
    // The warning spelling "jma-eew" resolves to the internal "jma", while plain "jma" resolves to
    // "jma_eq" (next rows). warnings() depends on this split when it turns internal types back
    // into short names.
    QTest::newRow("renamed warning") << "short"
                                     << "jma-eew"
                                     << "jma";
    // Input is trimmed, upper case is folded and an underscore reads as a dash, so " JMA_EEW "
    // resolves like "jma-eew".
    QTest::newRow("underscore for dash, upper case") << "short"
                                                     << " JMA_EEW "
                                                     << "jma";
    QTest::newRow("jma is earthquake information") << "short"
                                                   << "jma"
                                                   << "jma_eq";
    QTest::newRow("early-est underscore") << "short"
                                          << "early_est"
                                          << "early_est";
    QTest::newRow("weather") << "short"
                             << "weather"
                             << "weatheralarm";
    QTest::newRow("chinese tsunami") << "short"
                                     << "nmefc_tsunami"
                                     << "tsunami";
    QTest::newRow("usgs volcano") << "short"
                                  << "usgs-volcano"
                                  << "usgs_volcano";
    QTest::newRow("last of the list") << "short"
                                      << "peru"
                                      << "peru";
    // A network name that is not in this catalogue resolves to nothing.
    QTest::newRow("a kovra-only network") << "short"
                                          << "guangxi"
                                          << "";
    // Internal type names are not accepted as short names: "weather" resolves to "weatheralarm",
    // but "weatheralarm" itself gives nothing.
    QTest::newRow("internal type is no short name") << "short"
                                                    << "weatheralarm"
                                                    << "";
    QTest::newRow("empty") << "short"
                           << ""
                           << "";
    // 500 letters resolve to nothing rather than failing.
    QTest::newRow("very long") << "short" << QString(500, QLatin1Char('a')) << "";

    // Snapshot member names are "source" plus a colon and the short name. The name after the colon
    // comes back as written, not resolved.
    QTest::newRow("member ascii colon") << "member"
                                        << "source:cenc"
                                        << "cenc";
    // The prefix is matched without regard to case, a full-width colon counts like the ASCII one,
    // and blanks around the whole name and after the colon are allowed. "jma-eew" stays "jma-eew"
    // here.
    QTest::newRow("member full-width colon, blank, capitals") << "member"
                                                              << " SOURCE： jma-eew"
                                                              << "jma-eew";
    QTest::newRow("member blank after colon") << "member"
                                              << "Source: cwa"
                                              << "cwa";
    // A blank between "source" and the colon rejects the member, unlike a blank after it.
    QTest::newRow("member blank before colon") << "member"
                                               << "source :cwa"
                                               << "";
    QTest::newRow("member without name") << "member"
                                         << "source:"
                                         << "";
    QTest::newRow("member other word") << "member"
                                       << "src:cenc"
                                       << "";
    // Non-source members of a snapshot such as md5 give no name, so they are skipped rather than
    // treated as sub-sources.
    QTest::newRow("member md5") << "member"
                                << "md5"
                                << "";

    // A history-list type maps to a short name by dropping "list_response". Where the list name
    // has no separator, the dash spelling comes back (jmavolcano gives jma-volcano). A name that
    // already holds an underscore keeps it (jma_eew).
    QTest::newRow("list of cenc") << "list"
                                  << "cenclist_response"
                                  << "cenc";
    QTest::newRow("list of jma volcano") << "list"
                                         << "jmavolcanolist_response"
                                         << "jma-volcano";
    QTest::newRow("list of usgs volcano") << "list"
                                          << "usgsvolcanolist_response"
                                          << "usgs-volcano";
    QTest::newRow("list of weather") << "list"
                                     << "weatherlist_response"
                                     << "weather";
    QTest::newRow("list of jma eew") << "list"
                                     << "jma_eewlist_response"
                                     << "jma_eew";
}

void TestTalvoProjectAdapter::short_names() {
    QFETCH(QString, kind);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    if (kind == QLatin1String("short")) {
        QCOMPARE(resolve_talvo_internal_source(input).value_or(QString()), expected);
    } else if (kind == QLatin1String("member")) {
        QCOMPARE(talvo_snapshot_member_source(input).value_or(QString()), expected);
    } else {
        QCOMPARE(talvo_list_short_name(input), expected);
    }
}

// Two rows per catalogue entry, named "<short> on" and "<short> off", so each entry's parse flag
// is tried both ways.
void TestTalvoProjectAdapter::catalogue_entry_through_a_snapshot_data() {
    QTest::addColumn<QString>("short_name");
    QTest::addColumn<QString>("internal");
    QTest::addColumn<bool>("on");
    for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
        const QString short_name = QString::fromUtf16(row.short_name);
        const QString internal = QString::fromUtf16(row.internal_type);
        for (const bool on : {true, false}) {
            QTest::addRow("%s %s", qPrintable(short_name), on ? "on" : "off")
                << short_name << internal << on;
        }
    }
}

// init turned every flag on, so only this row's flag changes. The snapshot wraps the bulletin as
// member "source:<short>" with a "Data" object, and its md5 member must not turn into a record.
void TestTalvoProjectAdapter::catalogue_entry_through_a_snapshot() {
    QFETCH(QString, short_name);
    QFETCH(QString, internal);
    QFETCH(bool, on);
    config_.change([&](ConfigData& c) {
        c.message_config.set_parse_flag(talvo_parse_flag_for_short(short_name), on);
    });
    const QJsonObject bulletin = any_bulletin(QStringLiteral("ev-") + short_name);
    const QJsonObject snapshot{
        {QStringLiteral("type"), QStringLiteral("all")},
        {QStringLiteral("md5"), QStringLiteral("x")},
        {QStringLiteral("source:") + short_name, QJsonObject{{QStringLiteral("Data"), bulletin}}}};
    TalvoProjectAdapter adapter;
    const QList<EventRecord> records = adapter.parse_all_sources(snapshot);
    // With the flag off the entry yields nothing, from the snapshot or as an increment.
    if (!on) {
        QVERIFY(records.isEmpty());
        QVERIFY(!adapter.parse(increment(short_name, bulletin)).has_value());
        return;
    }
    // With the flag on, exactly one record comes out with the expected source and record type, the
    // talvo flag, the shown origin time and the bulletin kept unchanged as its raw object.
    QCOMPARE(records.size(), 1);
    const EventRecord& r = records.first();
    QCOMPARE(r.source_type(), internal);
    QCOMPARE(r.type(), record_type_of(internal));
    QVERIFY(r.flag(QStringLiteral("talvo")));
    QCOMPARE(r.shock_time(), QString::fromLatin1(kOriginShown));
    QCOMPARE(r.raw_object(), bulletin);
    QVERIFY(!r.organization().isEmpty());
    // Reported under its own type, not a Kovra catalogue name.
    QCOMPARE(get_source_name_from_data(r, QStringLiteral("talvo")), internal);
    // The same bulletin as an increment, the sub-source in the other spelling.
    const QString other = QString(short_name).replace(QLatin1Char('-'), QLatin1Char('_'));
    // A second adapter, so nothing the first one remembered about this event or sub-source can
    // mark the repeat as stale. Both paths must then produce the same record object.
    TalvoProjectAdapter fresh;
    const std::optional<EventRecord> single = fresh.parse(increment(other.toUpper(), bulletin));
    QVERIFY(single.has_value());
    QCOMPARE(single->object(), r.object());
}

void TestTalvoProjectAdapter::frame_shapes_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QStringList>("all_sources");  // source types of parse_all_sources
    QTest::addColumn<QString>("single");           // source type of parse; empty: nothing
    // Smallest bulletin the report and warning parsers accept: a place and a millisecond origin
    // time.
    const QByteArray b = R"({"placeName":"甲地","originTime":1700000000000})";
    // The JSON reader keeps no member order; records follow the catalogue (warnings first).
    QTest::newRow("snapshot: two spellings of the member name, in catalogue order")
        << QByteArray(R"({"type":"all","source:cenc":{"Data":)" + b +
                      R"(},"SOURCE： jma-eew":{"Data":)" + b + R"(}})")
        << QStringList{u"jma"_s, u"cenc"_s} << "jma";
    // A member value without "Data" is taken as the bulletin itself.
    QTest::newRow("snapshot member without Data is the bulletin itself")
        << QByteArray(R"({"type":"all","source:usgs":)" + b + "}") << QStringList{u"usgs"_s}
        << "usgs";
    // "guangxi" is no known sub-source and cwa's empty Data object yields no record. Only ga
    // survives.
    QTest::newRow("snapshot skips unknown and empty members")
        << QByteArray(R"({"type":"all","source:guangxi":{"Data":)" + b +
                      R"(},"source:cwa":{"Data":{}},"source:ga":{"Data":)" + b + "}}")
        << QStringList{u"ga"_s} << "ga";
    // With no "source", a "type" that is a short name names the sub-source.
    QTest::newRow("increment without source takes its type")
        << QByteArray(R"({"type":"cenc","Data":)" + b + "}") << QStringList{u"cenc"_s} << "cenc";
    QTest::newRow("increment source wins over type")
        << QByteArray(R"({"type":"cenc","source":"kma","Data":)" + b + "}") << QStringList{u"kma"_s}
        << "kma";
    // Control frames (ping, error) yield nothing even when they carry a bulletin under Data.
    QTest::newRow("ping with Data")
        << QByteArray(R"({"type":"ping","Data":)" + b + "}") << QStringList{} << "";
    QTest::newRow("error frame") << QByteArray(R"({"type":"error","source":"cenc","Data":)" + b +
                                               "}")
                                 << QStringList{} << "";
    // A type ending in "_response" that is not a "list_response" resolves to nothing.
    QTest::newRow("response type is never a short name")
        << QByteArray(R"({"type":"cenc_response","Data":)" + b + "}") << QStringList{} << "";
    // Member names are matched case-sensitively: "Type", "SOURCE" and "data" are not read, so
    // nothing comes out.
    QTest::newRow("members match case exactly")
        << QByteArray(R"({"Type":"all","SOURCE":"cenc","data":)" + b + "}") << QStringList{} << "";
    QTest::newRow("history list") << QByteArray(R"({"type":"cenclist_response","Data":[)" + b +
                                                "]}")
                                  << QStringList{u"cenc"_s} << "cenc";
    // The batch element 7 is skipped. The others come out in batch order (hko, usgs, tmd), and
    // parse returns only the first record, hko.
    QTest::newRow("batch of a snapshot, a list and increments")
        << QByteArray(R"([{"type":"all","source:hko":{"Data":)" + b +
                      R"(}},{"type":"usgslist_response","Data":[)" + b + R"(]},7,)" +
                      R"({"type":"update","source":"tmd","Data":)" + b + "}]")
        << QStringList{u"hko"_s, u"usgs"_s, u"tmd"_s} << "hko";
    // A frame that is a JSON string holding the frame text. The inner quotes of b are escaped so
    // the whole stays one valid string.
    QTest::newRow("text frame") << QByteArray(R"("{\"type\":\"cenc\",\"Data\":)" +
                                              QByteArray(b).replace("\"", "\\\"") + "}\"")
                                << QStringList{u"cenc"_s} << "cenc";
    QTest::newRow("text that is no JSON") << QByteArray(R"("<html>")") << QStringList{} << "";
}

// A frame that starts with a quote is a bare JSON string, which json_value cannot return. Wrapping
// it in brackets makes an array whose one element is the string value. Separate adapters keep the
// memory of the parse_all_sources pass away from the parse pass. A missing parse result becomes a
// default record, whose source type the rows expect to be empty.
void TestTalvoProjectAdapter::frame_shapes() {
    QFETCH(QByteArray, frame);
    QFETCH(QStringList, all_sources);
    QFETCH(QString, single);
    QJsonValue value;
    if (frame.startsWith('"')) {
        value = QJsonDocument::fromJson("[" + frame + "]").array().at(0);
    } else {
        value = json_value(frame);
    }
    TalvoProjectAdapter adapter;
    QCOMPARE(source_types(adapter.parse_all_sources(value)), all_sources);
    TalvoProjectAdapter other;
    QCOMPARE(other.parse(value).value_or(EventRecord()).source_type(), single);
}

// expected holds keys and values the record must have, and absent holds keys it must lack. Rows
// named as yielding nothing carry empty expected text.
void TestTalvoProjectAdapter::warnings_data() {
    QTest::addColumn<QString>("internal");
    QTest::addColumn<QByteArray>("bulletin");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // Text fields are trimmed, magnitude text "5.5" becomes the number 5.5, number 3 becomes
    // updates 3 and epiIntensity 7.5 becomes intensity text "7.5". cancel, province and
    // placename_zh are absent because the bulletin has no source for them.
    QTest::newRow("cea with every core field")
        << "cea" << QByteArray(R"({"id":" ev1 ","placeName":" 四川雅安 ","originTime":1700000000000,
                         "magnitude":"5.5","latitude":30.1,"longitude":103.2,"depth":12,
                         "number":3,"epiIntensity":7.5})")
        << QByteArray(R"({"type":"warning","source_type":"cea","event_id":"ev1",
                         "place_name":"四川雅安","shock_time":"2023-11-15 06:13:20",
                         "magnitude":5.5,"latitude":30.1,"longitude":103.2,"depth":12,
                         "updates":3,"intensity":"7.5","organization":"中国地震预警网",
                         "talvo":true})")
        << QStringList{u"cancel"_s, u"province"_s, u"placename_zh"_s};
    // Fallbacks: eventId 9 gives event_id "9", location gives the place and shockTime gives the
    // time. Unreadable magnitude "big", null latitude and missing longitude or depth all become 0.
    // serial "2" gives updates 2.
    QTest::newRow("place from location, id from eventId, junk numbers are 0")
        << "sa"
        << QByteArray(R"({"eventId":9,"location":"Ridgecrest","shockTime":"2023-11-15 06:13:20",
                         "magnitude":"big","latitude":null,"serial":"2"})")
        << QByteArray(R"({"event_id":"9","place_name":"Ridgecrest","magnitude":0,"latitude":0,
                         "longitude":0,"depth":0,"updates":2})")
        << QStringList{u"intensity"_s};
    // The report number is the first truthy candidate. number 0 is passed over, and updates "0"
    // counts because non-empty text is truthy, giving updates 0.
    QTest::newRow("first truthy report number: 0 skipped, text 0 counts")
        << "cwa-eew" << QByteArray(R"({"placeName":"花莲","number":0,"updates":"0"})")
        << QByteArray(R"({"updates":0})") << QStringList{};
    // A report number of 2.5 is no integer, so updates is left out rather than rounded.
    QTest::newRow("report number that is no integer is left out")
        << "cwa-eew" << QByteArray(R"({"placeName":"花莲","number":2.5})")
        << QByteArray(R"({"type":"warning"})") << QStringList{u"updates"_s};
    // isCancel true gives cancel true even though cancel is null. The provincial centre cea-pr
    // copies province, trimmed.
    QTest::newRow("cancel from isCancel, provincial centre")
        << "cea-pr"
        << QByteArray(R"({"placeName":"云南","isCancel":true,"cancel":null,"province":" 云南 "})")
        << QByteArray(R"({"cancel":true,"province":"云南"})") << QStringList{};
    // A present but falsy cancel (0) gives cancel false. province is not copied for plain cea.
    QTest::newRow("cancel false when present and falsy")
        << "cea" << QByteArray(R"({"placeName":"云南","cancel":0})")
        << QByteArray(R"({"cancel":false})") << QStringList{u"province"_s};
    QTest::newRow("null cancel members give no key")
        << "cea" << QByteArray(R"({"placeName":"云南","cancel":null,"isCancel":null})")
        << QByteArray(R"({"type":"warning"})") << QStringList{u"cancel"_s};
    // For kma-eew the trimmed placename_zh replaces the place name and is kept as well. isWarn 1
    // becomes true and phase "2" becomes 2, and maxMMI fills both max_mmi and intensity. Area
    // entries are trimmed, the empty one and null are dropped and the number 3 becomes text "3".
    QTest::newRow("korean warning fields")
        << "kma-eew" << QByteArray(R"({"placeName":"경북 포항","placename_zh":" 韩国庆尚北道 ",
                         "originTime":1700000000000,"infoTypeName":" 지진속보 ","isWarn":1,
                         "phase":"2","maxMMI":"V","maxIntensityArea":[" 경북 ","",3,null]})")
        << QByteArray(R"({"place_name":"韩国庆尚北道","placename_zh":"韩国庆尚北道",
                         "info_type":"지진속보","isWarn":true,"phase":2,"max_mmi":"V",
                         "intensity":"V","affected_areas":["경북","3"]})")
        << QStringList{};
    // Empty intensity passes to epiIntensity "4", so maxMMI 6 only fills max_mmi and stays a
    // number. isWarn 0 becomes false, and an empty area list, missing phase and missing
    // placename_zh leave their keys out.
    QTest::newRow("korean intensity only from maxMMI when the others are empty")
        << "kma-eew" << QByteArray(R"({"placeName":"x","intensity":"","epiIntensity":"4","maxMMI":6,
                         "isWarn":0,"maxIntensityArea":[]})")
        << QByteArray(R"({"intensity":"4","max_mmi":6,"isWarn":false})")
        << QStringList{u"affected_areas"_s, u"phase"_s, u"placename_zh"_s};
    // The +09:00 time 16:10:09 is shown as 15:10:09 in the display zone. The flags keep their own
    // names and values ("yes" stays "yes"), the empty warnArea is not carried and wolfx_warn_areas
    // is copied. isCancel false gives cancel false, and infoTypeName stays under its own name
    // instead of info_type.
    QTest::newRow("jma copies its flags and warning areas")
        << "jma"
        << QByteArray(R"({"placeName":"石川県能登地方","originTime":"2024-01-01T16:10:09+09:00",
                         "infoTypeName":"予報","isFinal":false,"isCancel":false,
                         "isTraining":false,"isPLUM":true,"isWarn":"yes",
                         "warnArea":[],"wolfx_warn_areas":[{"a":1}]})")
        << QByteArray(R"({"shock_time":"2024-01-01 15:10:09","infoTypeName":"予報",
                         "isFinal":false,"isCancel":false,"isTraining":false,"isPLUM":true,
                         "isWarn":"yes","wolfx_warn_areas":[{"a":1}],"cancel":false})")
        << QStringList{u"info_type"_s};
    // The same keys on a cea bulletin are all ignored. Network-specific fields are copied only for
    // their own networks.
    QTest::newRow("other networks copy no jma or korean keys")
        << "cea" << QByteArray(R"({"placeName":"x","isWarn":true,"isPLUM":true,"phase":1,
                         "maxIntensityArea":["a"],"infoTypeName":"x","province":"y"})")
        << QByteArray(R"({"type":"warning"})")
        << QStringList{u"isWarn"_s,         u"isPLUM"_s,    u"phase"_s,
                       u"affected_areas"_s, u"info_type"_s, u"province"_s};
    // A ten-digit origin time of 1700000000 is read as seconds and shows the usual time. A missing
    // place gives empty place text, yet the record is still made.
    QTest::newRow("time without place is enough")
        << "early_est" << QByteArray(R"({"originTime":1700000000})")
        << QByteArray(R"({"place_name":"","shock_time":"2023-11-15 06:13:20"})") << QStringList{};
    QTest::newRow("neither place nor time")
        << "cea" << QByteArray(R"({"magnitude":5,"id":"x"})") << QByteArray() << QStringList{};
}

// The internal types "jma" and "early_est" need their warning short names ("jma-eew",
// "early-est"), because plain "jma" resolves to "jma_eq". Every other internal type here is also
// its own short name.
void TestTalvoProjectAdapter::warnings() {
    QFETCH(QString, internal);
    QFETCH(QByteArray, bulletin);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    TalvoProjectAdapter adapter;
    const QString short_name = internal == QLatin1String("jma") ? QStringLiteral("jma-eew")
                               : internal == QLatin1String("early_est")
                                   ? QStringLiteral("early-est")
                                   : internal;
    check_record(adapter.parse(increment(short_name, json(bulletin))), expected, absent);
}

void TestTalvoProjectAdapter::reports_data() {
    QTest::addColumn<QString>("short_name");
    QTest::addColumn<QByteArray>("bulletin");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // Depth text "8" becomes 8, and infoTypeName is trimmed into info_type. maxIntensity 5 gives
    // intensity text "5", and intensityAreas is copied as intensity_areas.
    QTest::newRow("cenc report")
        << "cenc" << QByteArray(R"({"id":"cc1","placeName":"四川成都市","originTime":1700000000000,
                         "magnitude":4.2,"latitude":30.6,"longitude":104.1,"depth":"8",
                         "infoTypeName":" 正式测定 ","maxIntensity":5,"intensityAreas":[{"x":1}]})")
        << QByteArray(R"({"type":"report","source_type":"cenc","event_id":"cc1",
                         "place_name":"四川成都市","magnitude":4.2,"depth":8,
                         "info_type":"正式测定","intensity":"5","intensity_areas":[{"x":1}],
                         "talvo":true})")
        << QStringList{u"placename_zh"_s, u"updates"_s};
    // The trimmed title stands in for the place. Without an id the event id is "usgs:" plus the
    // shown origin time, and blank intensity and an empty area list add nothing.
    QTest::newRow("place from title, built event id")
        << "usgs" << QByteArray(R"({"title":" M 5.0 - Kuril Islands ","originTime":1700000000000,
                         "intensity":" ","intensityAreas":[]})")
        << QByteArray(R"({"place_name":"M 5.0 - Kuril Islands",
                         "event_id":"usgs:2023-11-15 06:13:20"})")
        << QStringList{u"intensity"_s, u"intensity_areas"_s, u"info_type"_s};
    // Plain "jma" is the jma_eq report. Its naive slash time 16:10:00 is read as +09:00 and shown
    // as 15:10:00.
    QTest::newRow("jma report is jma_eq, JST text")
        << "jma" << QByteArray(R"({"placeName":"能登半島沖","originTime":"2024/01/01 16:10:00"})")
        << QByteArray(R"({"source_type":"jma_eq","shock_time":"2024-01-01 15:10:00"})")
        << QStringList{};
    // Unlike kma-eew, the report keeps its Korean place and only adds placename_zh.
    QTest::newRow("korean report keeps its place and adds the chinese name")
        << "kma"
        << QByteArray(R"({"placeName":"경북 포항시 북구","placename_zh":"韩国庆尚北道浦项市",
                         "latitude":36.1,"longitude":129.3,"originTime":1700000000000})")
        << QByteArray(R"({"place_name":"경북 포항시 북구","placename_zh":"韩国庆尚北道浦项市"})")
        << QStringList{};
    QTest::newRow("neither place nor time")
        << "emsc" << QByteArray(R"({"magnitude":3})") << QByteArray() << QStringList{};
}

void TestTalvoProjectAdapter::reports() {
    QFETCH(QString, short_name);
    QFETCH(QByteArray, bulletin);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    TalvoProjectAdapter adapter;
    check_record(adapter.parse(increment(short_name, json(bulletin))), expected, absent);
}

void TestTalvoProjectAdapter::weather_data() {
    QTest::addColumn<QByteArray>("bulletin");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // The headline is split around its verb into issuer and warning name, joined by a space, and
    // this text also becomes the title. Whitespace runs in the description collapse to single
    // blanks and the ends are trimmed. The bulletin's own "type" becomes warning_type, and
    // magnitude and depth are 0.
    QTest::newRow("red warning")
        << QByteArray(R"({"id":"w1","headline":"成都市气象台发布暴雨红色预警信号",
                         "title":"暴雨红色预警","originTime":1700000000000,"type":"p0002004",
                         "description":"  预计未来\n3小时\t降雨  ","latitude":30.6,"longitude":104})")
        << QByteArray(R"({"type":"weather","source_type":"weatheralarm","event_id":"w1",
                         "place_name":"成都市气象台 暴雨红色预警信号",
                         "title":"成都市气象台 暴雨红色预警信号","magnitude":0,"depth":0,
                         "latitude":30.6,"longitude":104,"shock_time":"2023-11-15 06:13:20",
                         "description":"预计未来 3小时 降雨","warning_type":"p0002004",
                         "organization":"气象预警","talvo":true})")
        << QStringList{};
    // Without a headline the title is split the same way, and this issuer gets a bracketed prefix
    // in the place name. The built id is the title, "_" and the origin milliseconds. A
    // 200-character description comes back as its first 117 characters plus three dots, 120 in
    // all.
    QTest::newRow("hong kong prefix, built id, long description cut")
        << QByteArray(R"({"title":"香港天文台发布黄色暴雨警告","originTime":1700000000000,
                         "description":")" +
                      QByteArray(200, 'a') + R"("})")
        << QByteArray(R"({"place_name":"【港澳气象预警】香港天文台 黄色暴雨警告",
                         "event_id":"香港天文台发布黄色暴雨警告_1700000000000",
                         "description":")" +
                      QByteArray(117, 'a') + R"(..."})")
        << QStringList{};
    // Without originTime the built id ends in a bare "_", and the time comes from effective.
    QTest::newRow("built id without originTime, time from effective")
        << QByteArray(R"({"headline":"某地发布大风蓝色预警","effective":"2023-11-15 06:00:00"})")
        << QByteArray(R"({"event_id":"某地发布大风蓝色预警_","shock_time":"2023-11-15 06:00:00",
                         "title":"某地 大风蓝色预警"})")
        << QStringList{};
    QTest::newRow("neither title nor time")
        << QByteArray(R"({"description":"x"})") << QByteArray() << QStringList{};
    QTest::newRow("empty bulletin") << QByteArray(R"({})") << QByteArray() << QStringList{};
}

// The frame carries no "source", so its type "weather" names the sub-source.
void TestTalvoProjectAdapter::weather() {
    QFETCH(QByteArray, bulletin);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    TalvoProjectAdapter adapter;
    const QJsonObject frame{{QStringLiteral("type"), QStringLiteral("weather")},
                            {QStringLiteral("Data"), json(bulletin)}};
    check_record(adapter.parse(frame), expected, absent);
}

void TestTalvoProjectAdapter::tsunami_data() {
    QTest::addColumn<QString>("short_name");
    QTest::addColumn<QByteArray>("bulletin");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // The organization is built from a fixed name, the unit in parentheses, the report number 3
    // and the translated level. The raw level is kept too. The headline "WEPA42" becomes the
    // product code and tsunami_headline stays empty. The URL and telegram are trimmed, and
    // newlines in the description become blanks.
    QTest::newRow("ptwc warning: unit, report number, level")
        << "usgs-tsunami" << QByteArray(R"({"id":"t1","orgUnit":"PTWC","number":3,"level":"Warning",
                         "title":"Tsunami Message","place":"Off the coast of Chile",
                         "originTime":1700000000000,"headline":"WEPA42",
                         "description":"Hazardous\nwaves","area":"Chile","htmlUrl":" https://x/t1 ",
                         "telegram":" TEXT "})")
        << QByteArray(R"({"type":"report","is_tsunami":true,"source_type":"usgs_tsunami",
                         "organization":"太平洋海啸预警中心 (PTWC) 第3报 警报",
                         "place_name":"Off the coast of Chile","tsunami_level":"警报",
                         "tsunami_warning_level":"警报","tsunami_level_raw":"Warning",
                         "tsunami_headline":"","tsunami_product_code":"WEPA42",
                         "tsunami_description":"Hazardous waves","tsunami_area":"Chile",
                         "tsunami_warning_title":"Tsunami Message","detail_url":"https://x/t1",
                         "telegram":"TEXT","event_id":"t1","talvo":true})")
        << QStringList{};
    // The place is the part of the title after the middle dot. updates "0" counts as report number
    // 0, as for warnings. The level shows converted in the organization, while tsunami_level_raw
    // keeps it as sent.
    QTest::newRow("cwa place after the middle dot, text 0 report number")
        << "cwa-tsunami"
        << QByteArray(R"({"title":"海嘯消息·花蓮縣","orgUnit":"中央氣象署","updates":"0",
                         "level":"黃色","headline":"海嘯警報"})")
        << QByteArray(R"({"place_name":"花蓮縣","organization":"台湾气象署海啸信息 第0报 黄色",
                         "tsunami_headline":"海嘯警報","tsunami_level_raw":"黃色"})")
        << QStringList{u"tsunami_product_code"_s, u"tsunami_area"_s, u"detail_url"_s,
                       u"telegram"_s};
    // A title like "WEAK53" is not taken as a place, so the translated level stands in as the
    // place name. The +09:00 time 16:22 is shown as 15:22.
    QTest::newRow("product code title is no place; level stands in")
        << "jma-tsunami"
        << QByteArray(
               R"({"title":"WEAK53","level":"津波注意報","originTime":"2024-01-01T16:22:00+09:00"})")
        << QByteArray(R"({"place_name":"海啸注意报","shock_time":"2024-01-01 15:22:00",
                         "organization":"日本气象厅海啸预警 海啸注意报","tsunami_warning_title":"WEAK53"})")
        << QStringList{};
    // The trimmed unknown level is kept unchanged and stands in as the place, because the title
    // "123456" is not used either.
    QTest::newRow("chinese centre, unknown level unchanged, no place at all")
        << "nmefc-tsunami"
        << QByteArray(R"({"description":"测试","level":" 特别 ","title":"123456"})")
        << QByteArray(R"({"source_type":"tsunami","place_name":"特别",
                         "organization":"自然资源部海啸预警中心 特别","tsunami_level":"特别"})")
        << QStringList{};
    // A level alone is not enough for a record.
    QTest::newRow("nothing to show")
        << "nmefc-tsunami" << QByteArray(R"({"level":"信息"})") << QByteArray() << QStringList{};
}

void TestTalvoProjectAdapter::tsunami() {
    QFETCH(QString, short_name);
    QFETCH(QByteArray, bulletin);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    TalvoProjectAdapter adapter;
    check_record(adapter.parse(increment(short_name, json(bulletin))), expected, absent);
}

void TestTalvoProjectAdapter::volcano_data() {
    QTest::addColumn<QString>("short_name");
    QTest::addColumn<QByteArray>("bulletin");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // The trimmed title names the volcano and the place. The headline becomes the title and the
    // observation the description. The naive JMA time 10:00 is read as +09:00 and shown as 09:00.
    QTest::newRow("jma volcano")
        << "jma-volcano" << QByteArray(R"({"id":"v1","title":" 桜島 ","headline":"噴火警報",
                         "observation":"噴煙 1000m","originTime":"2024-01-01 10:00:00"})")
        << QByteArray(R"({"type":"volcano","source_type":"jma_volcano","volcano":"桜島",
                         "title":"噴火警報","description":"噴煙 1000m","place_name":"桜島",
                         "shock_time":"2024-01-01 09:00:00","name":"日本气象厅火山情报",
                         "organization":"日本气象厅火山情报","event_id":"v1","talvo":true})")
        << QStringList{};
    // The title is built from alertLevel, and with no description text the description is empty.
    // The organization adds the observatory in parentheses and colour/level joined by a slash.
    QTest::newRow("usgs volcano: observatory, colour and level")
        << "usgs-volcano"
        << QByteArray(R"({"volcanoName":"Kilauea","observatory":"HVO","colorCode":"ORANGE",
                         "alertLevel":"WATCH","originTime":1700000000000})")
        << QByteArray(R"({"volcano":"Kilauea","title":"警戒级别 WATCH","description":"",
                         "organization":"美国地质调查局火山警戒 (HVO) ORANGE/WATCH"})")
        << QStringList{};
    // Without an observatory and a level the organization ends with the colour, with no empty
    // parentheses or dangling slash, and the colour serves as the title. A 250-character
    // description comes back as 197 characters plus three dots, 200 in all.
    QTest::newRow("usgs volcano: slashes trimmed, colour as title")
        << "usgs-volcano"
        << QByteArray(R"({"volcanoName":"Etna","colorCode":"RED","description":")" +
                      QByteArray(250, 'b') + R"("})")
        << QByteArray(R"({"organization":"美国地质调查局火山警戒 RED","title":"RED",
                         "description":")" +
                      QByteArray(197, 'b') + R"(..."})")
        << QStringList{};
    // The headline alone fills title, description and place.
    QTest::newRow("description from the headline, default title")
        << "jma-volcano" << QByteArray(R"({"headline":"火山の状況に関する解説情報"})")
        << QByteArray(R"({"title":"火山の状況に関する解説情報",
                         "description":"火山の状況に関する解説情報","place_name":"火山の状況に関する解説情報"})")
        << QStringList{};
    QTest::newRow("only a level: nothing to show")
        << "usgs-volcano" << QByteArray(R"({"alertLevel":"ADVISORY"})") << QByteArray()
        << QStringList{};
}

void TestTalvoProjectAdapter::volcano() {
    QFETCH(QString, short_name);
    QFETCH(QByteArray, bulletin);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    TalvoProjectAdapter adapter;
    check_record(adapter.parse(increment(short_name, json(bulletin))), expected, absent);
}

// Every row except the last five should show as kOriginShown, from a different form of the same
// instant. An empty expected means no time.
void TestTalvoProjectAdapter::origin_times_data() {
    QTest::addColumn<QString>("internal");
    QTest::addColumn<QByteArray>("bulletin");
    QTest::addColumn<QString>("expected");
    const QString shown = QString::fromLatin1(kOriginShown);
    QTest::newRow("milliseconds") << "cenc" << QByteArray(R"({"originTime":1700000000000})")
                                  << shown;
    QTest::newRow("seconds as digit text")
        << "cenc" << QByteArray(R"({"originTime":" 1700000000 "})") << shown;
    QTest::newRow("seconds as a number")
        << "usgs" << QByteArray(R"({"originTime":1700000000})") << shown;
    QTest::newRow("iso with Z") << "usgs" << QByteArray(R"({"originTime":"2023-11-14T22:13:20Z"})")
                                << shown;
    QTest::newRow("jma iso with +09:00 offset")
        << "jma_eq" << QByteArray(R"({"originTime":"2023-11-15T07:13:20+09:00"})") << shown;
    // 00:13:20.5 at +02:00 is 22:13:20.5 UTC on the 14th, and eight hours later that is 06:13:20
    // on the 15th. The fraction is dropped.
    QTest::newRow("iso +02:00 on a european network")
        << "ingv" << QByteArray(R"({"originTime":"2023-11-15T00:13:20.5+02:00"})") << shown;
    // The jma family reads a naive time as +09:00: 07:13:20 minus one hour is 06:13:20 in the
    // display zone.
    QTest::newRow("jma family naive text is JST")
        << "jma_tsunami" << QByteArray(R"({"originTime":"2023-11-15 07:13:20"})") << shown;
    // An explicit offset counts outside the jma family as well, even after a blank instead of a
    // "T".
    QTest::newRow("+09:00 outside the jma family")
        << "kma" << QByteArray(R"({"originTime":"2023-11-15 07:13:20+09:00"})") << shown;
    QTest::newRow("naive text elsewhere is Beijing time")
        << "cenc" << QByteArray(R"({"originTime":"2023/11/15 06:13:20"})") << shown;
    // Null and blank members are passed over in turn. createTime is reached before effective, so
    // effective's year-2000 value is never used.
    QTest::newRow("null originTime falls back past blank members")
        << "cenc"
        << QByteArray(R"({"originTime":null,"shockTime":"","shock_time":"  ","reportTime":null,
                         "createTime":"2023-11-15 06:13:20","effective":"2000-01-01 00:00:00"})")
        << shown;
    QTest::newRow("effective last")
        << "cenc" << QByteArray(R"({"effective":"2023-11-15 06:13:20"})") << shown;
    // An empty originTime string ends the search with no time, unlike null, even though shockTime
    // holds a good value.
    QTest::newRow("blank originTime wins over the others")
        << "cenc" << QByteArray(R"({"originTime":"","shockTime":"2023-11-15 06:13:20"})")
        << QString();
    // Text that reads as no time is carried as it stands.
    QTest::newRow("unreadable text is carried")
        << "cenc" << QByteArray(R"({"originTime":"昨天夜里"})") << QStringLiteral("昨天夜里");
    QTest::newRow("boolean") << "cenc" << QByteArray(R"({"originTime":true})") << QString();
    // 1e300, a boolean or a 23-digit number yields no time rather than an overflowed date.
    QTest::newRow("out of range") << "cenc" << QByteArray(R"({"originTime":1e300})") << QString();
    QTest::newRow("too many digits")
        << "cenc" << QByteArray(R"({"originTime":"99999999999999999999999"})") << QString();
    QTest::newRow("none") << "cenc" << QByteArray(R"({})") << QString();
}

// talvo_origin_time takes the internal type, not a short name, which is why jma_eq and jma_tsunami
// appear here.
void TestTalvoProjectAdapter::origin_times() {
    QFETCH(QString, internal);
    QFETCH(QByteArray, bulletin);
    QFETCH(QString, expected);
    QCOMPARE(talvo_origin_time(json(bulletin), internal), expected);
}

// data_files picks the directory with the place-name tables or an empty one, and repair_on sets
// use_place_name_fix. zh is the expected placename_zh, and an empty value means the key must be
// missing.
void TestTalvoProjectAdapter::place_names_data() {
    QTest::addColumn<QString>("short_name");
    QTest::addColumn<QByteArray>("bulletin");
    QTest::addColumn<bool>("data_files");
    QTest::addColumn<bool>("repair_on");
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("zh");  // placename_zh; empty: absent
    const QByteArray kma_eew =
        R"({"placeName":"경북 포항시 북구 북쪽 9km 지역","latitude":36.1,"longitude":129.3,"originTime":1700000000000})";
    const QByteArray sa =
        R"({"placeName":"3 km NW of Ridgecrest, CA","latitude":35.65,"longitude":-117.65,"originTime":1700000000000})";
    const QByteArray usgs =
        R"({"placeName":"Kuril Islands","latitude":46.2,"longitude":151.8,"originTime":1700000000000})";
    // A kma-eew warning takes the table's Chinese name as its place and also records it as
    // placename_zh. Without the tables, or with repair off, it keeps the Korean text and adds
    // nothing.
    QTest::newRow("korean warning takes the table's chinese name")
        << "kma-eew" << kma_eew << true << true << "韩国庆尚北道浦项市"
        << "韩国庆尚北道浦项市";
    QTest::newRow("korean warning without the tables")
        << "kma-eew" << kma_eew << false << true << "경북 포항시 북구 북쪽 9km 지역"
        << "";
    QTest::newRow("korean warning with repair off")
        << "kma-eew" << kma_eew << true << false << "경북 포항시 북구 북쪽 9km 지역"
        << "";
    // A kma report keeps its own place and only adds the looked-up name.
    QTest::newRow("korean report keeps its place, adds the looked-up name")
        << "kma" << kma_eew << true << true << "경북 포항시 북구 북쪽 9km 지역"
        << "韩国庆尚北道浦项市";
    QTest::newRow("shakealert warning from its table")
        << "sa" << sa << true << true << "美国加利福尼亚州里奇克莱斯特"
        << "";
    QTest::newRow("foreign report from the world table")
        << "usgs" << usgs << true << true << "千岛群岛"
        << "";
    QTest::newRow("foreign report with repair off")
        << "usgs" << usgs << true << false << "Kuril Islands"
        << "";
    QTest::newRow("usgs tsunami place from the world table")
        << "usgs-tsunami" << usgs << true << true << "千岛群岛"
        << "";
    // With the tables present and repair on, a bulletin without latitude and longitude keeps its
    // place, so the lookup needs a position.
    QTest::newRow("no position, no repair")
        << "usgs" << QByteArray(R"({"placeName":"Kuril Islands","originTime":1700000000000})")
        << true << true << "Kuril Islands"
        << "";
}

void TestTalvoProjectAdapter::place_names() {
    QFETCH(QString, short_name);
    QFETCH(QByteArray, bulletin);
    QFETCH(bool, data_files);
    QFETCH(bool, repair_on);
    QFETCH(QString, place);
    QFETCH(QString, zh);
    // The directory is set per row, and cleanup clears it after the test.
    set_place_name_data_dir(test_data_path(data_files ? QStringLiteral("place_names")
                                                      : QStringLiteral("no_place_names_here")));
    config_.change([&](ConfigData& c) { c.translation_config.use_place_name_fix = repair_on; });
    TalvoProjectAdapter adapter;
    const std::optional<EventRecord> r = adapter.parse(increment(short_name, json(bulletin)));
    QVERIFY(r.has_value());
    QCOMPARE(r->place_name(), place);
    // text() gives empty text for a missing key, so the contains check is what tells an absent key
    // from an empty one.
    QCOMPARE(r->text(QStringLiteral("placename_zh")), zh);
    QCOMPARE(r->contains(QStringLiteral("placename_zh")), !zh.isEmpty());
}

void TestTalvoProjectAdapter::stale_warning_updates_are_only_reported() {
    TalvoProjectAdapter adapter;
    // Every frame in this test must give a record, so a missing one stops the run. The result is
    // whether the record is only a status copy.
    auto status_only = [&](const QJsonObject& frame) {
        const std::optional<EventRecord> r = adapter.parse(frame);
        if (!r) {
            qFatal("no record");
        }
        return r->parse_status_only();
    };
    LogCapture capture;
    // One adapter throughout, so its memory carries from step to step: e1 has updates 1 and then
    // 3, both shown.
    QVERIFY(!status_only(increment(QStringLiteral("cea"), warning(QStringLiteral("e1"), 1))));
    QVERIFY(!status_only(increment(QStringLiteral("cea"), warning(QStringLiteral("e1"), 3))));
    // A late second update after the third: parsed, not shown.
    QVERIFY(status_only(increment(QStringLiteral("cea"), warning(QStringLiteral("e1"), 2))));
    // QTRY_COMPARE re-checks while running the event loop, up to its default timeout. Exactly one
    // stale-update log line is expected.
    QTRY_COMPARE(capture.count(QStringLiteral("迟到的旧预警更新")), 1);
    // A repeat of the newest is no stale update (duplicates are dropped further on).
    QVERIFY(!status_only(increment(QStringLiteral("cea"), warning(QStringLiteral("e1"), 3))));
    // Another sub-source or another event has its own numbers.
    QVERIFY(!status_only(increment(QStringLiteral("cea-pr"), warning(QStringLiteral("e1"), 1))));
    QVERIFY(!status_only(increment(QStringLiteral("cea"), warning(QStringLiteral("e2"), 1))));
    // A cancellation is never stale, whatever its number.
    QJsonObject cancel = warning(QStringLiteral("e1"), 1);
    cancel.insert(QStringLiteral("isCancel"), true);
    QVERIFY(!status_only(increment(QStringLiteral("cea"), cancel)));
    // The snapshot after a reconnect with an older update of the event.
    const QJsonObject snapshot{
        {QStringLiteral("type"), QStringLiteral("all")},
        {QStringLiteral("source:cea"),
         QJsonObject{{QStringLiteral("Data"), warning(QStringLiteral("e1"), 2)}}}};
    // The adapter still holds update 3 for e1, so the snapshot's update 2 is marked as a status
    // copy just like a late increment.
    const QList<EventRecord> records = adapter.parse_all_sources(snapshot);
    QCOMPARE(records.size(), 1);
    QVERIFY(records.first().parse_status_only());
    // Without an id or a number there is nothing to order by.
    QJsonObject anonymous = warning(QString(), 1);
    anonymous.remove(QStringLiteral("id"));
    // Sending the same anonymous warning twice shows both times, since there is no id to tie them
    // together.
    QVERIFY(!status_only(increment(QStringLiteral("cea"), anonymous)));
    QVERIFY(!status_only(increment(QStringLiteral("cea"), anonymous)));
}

// Fills the memory with three times its limit of distinct events, each at update 5. The console
// level is raised to Warning for the loop so the per-record Debug lines do not flood the output.
void TestTalvoProjectAdapter::warning_memory_is_bounded() {
    TalvoProjectAdapter adapter;
    get_logger().set_console_level(LogLevel::Warning);
    const int events = 3 * static_cast<int>(TalvoProjectAdapter::kMaxRememberedWarnings);
    for (int i = 0; i < events; ++i) {
        QVERIFY(adapter.parse(
            increment(QStringLiteral("cea"), warning(QStringLiteral("m%1").arg(i), 5))));
    }
    get_logger().set_console_level(LogLevel::Debug);
    // The memory holds exactly kMaxRememberedWarnings, not all the events sent.
    QCOMPARE(adapter.remembered_warning_updates(), TalvoProjectAdapter::kMaxRememberedWarnings);
    // The newest events are still ordered.
    const std::optional<EventRecord> late = adapter.parse(
        increment(QStringLiteral("cea"), warning(QStringLiteral("m%1").arg(events - 1), 4)));
    QVERIFY(late && late->parse_status_only());
}

void TestTalvoProjectAdapter::history_list_shows_its_newest_bulletin() {
    // One hour in milliseconds, 3,600,000, so w0, w1 and w2 lie at origin +0h, +1h and +2h.
    const qint64 hour = 3600LL * 1000;
    // The list is built newest first and then oldest first, to show that the choice goes by origin
    // time rather than position.
    for (const bool newest_first : {true, false}) {
        QJsonArray list;
        for (int i = 0; i < 3; ++i) {
            QJsonObject b{
                {QStringLiteral("headline"), QStringLiteral("某地发布大风蓝色预警%1").arg(i)},
                {QStringLiteral("id"), QStringLiteral("w%1").arg(i)},
                {QStringLiteral("originTime"), kOriginMs + i * hour}};
            if (newest_first) {
                list.prepend(b);
            } else {
                list.append(b);
            }
        }
        // A bulletin with no time is put at index 1 in both orders. It never wins and adds no
        // record.
        list.insert(1, QJsonObject{{QStringLiteral("headline"), QStringLiteral("无时间")}});
        TalvoProjectAdapter adapter;
        const QJsonObject frame{{QStringLiteral("type"), QStringLiteral("weatherlist_response")},
                                {QStringLiteral("Data"), list}};
        const QList<EventRecord> records = adapter.parse_all_sources(frame);
        // A whole list yields one record, w2, and it is shown rather than kept as a status copy.
        // parse on a fresh adapter picks the same bulletin.
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().source_type(), QStringLiteral("weatheralarm"));
        QCOMPARE(records.first().event_id(), QStringLiteral("w2"));
        QVERIFY(!records.first().parse_status_only());
        TalvoProjectAdapter other;
        QCOMPARE(other.parse(frame).value_or(EventRecord()).event_id(), QStringLiteral("w2"));
    }
    // The newest that yields a record: a newer bulletin without place or time is passed over.
    TalvoProjectAdapter adapter;
    // The second bulletin has a blank originTime and no place. As origin_times shows, a blank
    // originTime gives no time, so it yields no record despite its later shockTime, and "old" is
    // taken instead.
    const QJsonObject frame{
        {QStringLiteral("type"), QStringLiteral("cenclist_response")},
        {QStringLiteral("Data"),
         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("old")},
                                {QStringLiteral("placeName"), QStringLiteral("甲")},
                                {QStringLiteral("originTime"), kOriginMs}},
                    QJsonObject{{QStringLiteral("originTime"), QStringLiteral("")},
                                {QStringLiteral("shockTime"), QStringLiteral("2030-01-01")}}}}};
    const QList<EventRecord> records = adapter.parse_all_sources(frame);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().event_id(), QStringLiteral("old"));
}

void TestTalvoProjectAdapter::history_list_never_goes_back_in_time() {
    TalvoProjectAdapter adapter;
    // One day in milliseconds, 86,400,000.
    const qint64 day = 24LL * 3600 * 1000;
    QJsonObject newest = any_bulletin(QStringLiteral("new"));
    newest.insert(QStringLiteral("originTime"), kOriginMs + day);
    // An increment one day newer than kOriginMs is delivered first on usgs.
    QVERIFY(adapter.parse(increment(QStringLiteral("usgs"), newest)));
    const QJsonObject list{{QStringLiteral("type"), QStringLiteral("usgslist_response")},
                           {QStringLiteral("Data"), QJsonArray{any_bulletin(QStringLiteral("a")),
                                                               any_bulletin(QStringLiteral("b"))}}};
    LogCapture capture;
    // Both list bulletins lie a day earlier, so the one record the list gives is only a status
    // copy, with a log line naming the sub-source.
    const QList<EventRecord> older = adapter.parse_all_sources(list);
    QCOMPARE(older.size(), 1);
    QVERIFY(older.first().parse_status_only());
    QTRY_VERIFY(capture.contains(QStringLiteral("历史列表 usgs 的最新快报早于已收到的")));
    // The same origin time as delivered is no step back; another sub-source is unaffected.
    QJsonObject same = any_bulletin(QStringLiteral("same"));
    same.insert(QStringLiteral("originTime"), kOriginMs + day);
    // The same adapter again: a list whose newest time equals what was delivered is shown.
    QVERIFY(!adapter
                 .parse_all_sources(
                     QJsonObject{{QStringLiteral("type"), QStringLiteral("usgslist_response")},
                                 {QStringLiteral("Data"), QJsonArray{same}}})
                 .first()
                 .parse_status_only());
    // emsc keeps its own memory, so its list at kOriginMs is shown even though usgs is a day
    // ahead.
    QVERIFY(!adapter
                 .parse_all_sources(QJsonObject{
                     {QStringLiteral("type"), QStringLiteral("emsclist_response")},
                     {QStringLiteral("Data"), QJsonArray{any_bulletin(QStringLiteral("e"))}}})
                 .first()
                 .parse_status_only());
}

// FailingTalvoAdapter throws for the usgs bulletin with id "boom". Only that bulletin is lost, in
// a snapshot and in a batch.
void TestTalvoProjectAdapter::one_failing_bulletin_costs_only_itself() {
    FailingTalvoAdapter adapter;
    const QJsonObject snapshot{{QStringLiteral("type"), QStringLiteral("all")},
                               {QStringLiteral("source:cenc"),
                                QJsonObject{{QStringLiteral("Data"), any_bulletin(u"c"_s)}}},
                               {QStringLiteral("source:usgs"),
                                QJsonObject{{QStringLiteral("Data"), any_bulletin(u"boom"_s)}}},
                               {QStringLiteral("source:emsc"),
                                QJsonObject{{QStringLiteral("Data"), any_bulletin(u"e"_s)}}}};
    LogCapture capture;
    // cenc and emsc come out in catalogue order, with usgs missing between them.
    QCOMPARE(source_types(adapter.parse_all_sources(snapshot)),
             (QStringList{u"cenc"_s, u"emsc"_s}));
    const QJsonArray batch{increment(QStringLiteral("usgs"), any_bulletin(u"boom"_s)),
                           increment(QStringLiteral("gfz"), any_bulletin(u"g"_s))};
    QCOMPARE(source_types(adapter.parse_all_sources(batch)), QStringList{u"gfz"_s});
    // The skip line is logged once per failure, twice in all: once from the snapshot and once from
    // the batch.
    QTRY_COMPARE(capture.count(QStringLiteral("[Talvo] 子源 usgs 的一条快报解析失败，已跳过: "
                                              "unforeseen bulletin")),
                 2);
    // parse yields nothing for the failing bulletin instead of letting the exception out.
    QVERIFY(!adapter.parse(increment(QStringLiteral("usgs"), any_bulletin(u"boom"_s))).has_value());
}

// records is the expected count from parse_all_sources, and log is text the capture must hold. An
// empty log checks no log text.
void TestTalvoProjectAdapter::bad_input_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("records");
    QTest::addColumn<QString>("log");
    const QString malformed = QStringLiteral("成员格式不符");
    // The text, array and null members are counted together in one log line with the number 3. The
    // gfz member has no Data and is read as the bulletin itself, giving the one record.
    QTest::newRow("snapshot members that are no objects")
        << QByteArray(R"({"type":"all","source:cenc":"text","source:usgs":[1],"source:emsc":null,
                         "source:gfz":{"placeName":"x","originTime":1}})")
        << 1 << QStringLiteral("3 个成员格式不符");
    QTest::newRow("snapshot member whose Data is a list")
        << QByteArray(R"({"type":"all","source:cenc":{"Data":[{"placeName":"x"}]}})") << 0
        << malformed;
    QTest::newRow("increment whose Data is a list")
        << QByteArray(R"({"type":"update","source":"cenc","Data":[{"placeName":"x"}]})") << 0
        << malformed;
    // Data given as JSON text is not parsed as a bulletin, unlike a whole frame sent as text.
    QTest::newRow("increment whose Data is text")
        << QByteArray(R"({"type":"update","source":"cenc","Data":"{\"placeName\":\"x\"}"})") << 0
        << malformed;
    QTest::newRow("increment whose Data is a number")
        << QByteArray(R"({"type":"update","source":"cenc","Data":5})") << 0 << malformed;
    QTest::newRow("history list whose Data is an object")
        << QByteArray(R"({"type":"cenclist_response","Data":{"placeName":"x"}})") << 0 << malformed;
    // 1, "x", null, [] and {} are the five malformed elements, so even an empty object counts. The
    // last element gives the one record.
    QTest::newRow("history list with junk elements")
        << QByteArray(R"({"type":"cenclist_response","Data":[1,"x",null,[],{},
                         {"placeName":"甲","originTime":1700000000000}]})")
        << 1 << QStringLiteral("5 个成员格式不符");
    // A nested array inside a batch counts as malformed, not as a batch to descend into. A place
    // alone is enough for the last cenc report.
    QTest::newRow("batch with junk elements")
        << QByteArray(R"([1,"x",null,[{"type":"cenc","Data":{"placeName":"x"}}],
                         {"type":"cenc","Data":{"placeName":"甲"}}])")
        << 1 << QStringLiteral("4 个成员格式不符");
    // A "source" that is not text is reported as an unknown sub-source.
    QTest::newRow("source of the wrong type")
        << QByteArray(R"({"type":"update","source":{"a":1},"Data":{"placeName":"x"}})") << 0
        << QStringLiteral("未知子源");
    // A "type" that is not text does not stop the valid "source" from being used.
    QTest::newRow("type of the wrong type")
        << QByteArray(R"({"type":[1],"source":"cenc","Data":{"placeName":"甲"}})") << 1
        << QString();
    QTest::newRow("unknown sub-source")
        << QByteArray(R"({"type":"update","source":"mars","Data":{"placeName":"x"}})") << 0
        << QStringLiteral("未知子源 mars");
}

void TestTalvoProjectAdapter::bad_input() {
    QFETCH(QByteArray, frame);
    QFETCH(int, records);
    QFETCH(QString, log);
    TalvoProjectAdapter adapter;
    LogCapture capture;
    QCOMPARE(adapter.parse_all_sources(json_value(frame)).size(), records);
    if (!log.isEmpty()) {
        // On failure the captured log text is printed with the message.
        QTRY_VERIFY2(capture.contains(log), qPrintable(capture.text()));
    }
}

// 10,000 increments for an unknown sub-source give nothing. At Info level only the one summary
// line with the count is captured, and no per-frame unknown sub-source line.
void TestTalvoProjectAdapter::huge_batch_logs_once() {
    TalvoProjectAdapter adapter;
    QJsonArray unknown;
    for (int i = 0; i < 10000; ++i) {
        unknown.append(increment(QStringLiteral("mars"), any_bulletin(QStringLiteral("x"))));
    }
    get_logger().set_console_level(LogLevel::Info);
    LogCapture capture;
    QVERIFY(adapter.parse_all_sources(unknown).isEmpty());
    QTRY_VERIFY(capture.contains(QStringLiteral("批量帧异常庞大（10000 条）")));
    QCOMPARE(capture.count(QStringLiteral("未知子源 mars")), 0);

    QJsonObject snapshot{{QStringLiteral("type"), QStringLiteral("all")}};
    for (int i = 0; i < 10000; ++i) {
        snapshot.insert(QStringLiteral("source:x%1").arg(i), QJsonObject{});
    }
    // The cenc member has no Data, so it is read as the bulletin itself. The 10,000 empty members
    // beside it cost nothing but themselves.
    snapshot.insert(QStringLiteral("source:cenc"), any_bulletin(QStringLiteral("c")));
    QCOMPARE(source_types(adapter.parse_all_sources(snapshot)), QStringList{u"cenc"_s});

    QJsonArray bulletins;
    for (int i = 0; i < 10000; ++i) {
        bulletins.append(
            increment(QStringLiteral("cenc"), any_bulletin(QStringLiteral("c%1").arg(i))));
    }
    // 10,000 valid increments with distinct ids all come back: the size warning drops no records.
    QCOMPARE(adapter.parse_all_sources(bulletins).size(), 10000);
    get_logger().set_console_level(LogLevel::Debug);
}

// full holds every field each parser family reads, so replacing any one leaf tests a field some
// parser really uses.
void TestTalvoProjectAdapter::junk_in_every_field_never_escapes() {
    // One full bulletin per parser family, every leaf replaced by junk in turn, as an
    // increment and inside a snapshot.
    const QJsonObject full = json(R"({"id":"x1","eventId":"x2","placeName":"甲","title":"乙",
        "location":"丙","headline":"丁","description":"戊","observation":"己","volcanoName":"庚",
        "originTime":1700000000000,"shockTime":"2023-11-15 06:13:20","magnitude":5,
        "latitude":36.1,"longitude":129.3,"depth":10,"number":2,"updates":3,"serial":4,
        "intensity":"5","epiIntensity":6,"maxMMI":"V","isCancel":false,"cancel":true,
        "province":"云南","infoTypeName":"t","isWarn":true,"phase":1,"maxIntensityArea":["a"],
        "isFinal":true,"isPLUM":false,"warnArea":[{"a":1}],"maxIntensity":4,
        "intensityAreas":[1],"placename_zh":"韩国","type":"p0001","level":"Warning",
        "place":"某地","area":"区","orgUnit":"PTWC","htmlUrl":"u","telegram":"t",
        "observatory":"HVO","colorCode":"RED","alertLevel":"WATCH"})");
    // The tables are loaded so place lookups also run on junk coordinates.
    set_place_name_data_dir(test_data_path(QStringLiteral("place_names")));
    // Critical level keeps the many warnings about junk off the console.
    get_logger().set_console_level(LogLevel::Critical);
    // One adapter for all mutations, so the reordering memory also fills from junk ids and
    // numbers.
    TalvoProjectAdapter adapter;
    int read = 0;
    // Ten short names cover the warning, Korean and jma warning, report, weather, tsunami and
    // volcano parsers.
    for (const QString& short_name :
         {u"cea"_s, u"kma-eew"_s, u"jma-eew"_s, u"kma"_s, u"usgs"_s, u"weather"_s,
          u"usgs-tsunami"_s, u"cwa-tsunami"_s, u"usgs-volcano"_s, u"jma-volcano"_s}) {
        for_each_mutation(full, junk_values(), [&](const QJsonValue& mutated) {
            ++read;
            const QJsonObject bulletin = mutated.toObject();
            const QJsonObject snapshot{{QStringLiteral("type"), QStringLiteral("all")},
                                       {QStringLiteral("source:") + short_name,
                                        QJsonObject{{QStringLiteral("Data"), bulletin}}}};
            // The increment pass and the snapshot pass are both parsed before the loop runs.
            // Either may yield no record, but any record that does come out must hold the checks
            // below.
            for (const QList<EventRecord>& records :
                 {adapter.parse_all_sources(increment(short_name, bulletin)),
                  adapter.parse_all_sources(snapshot)}) {
                for (const EventRecord& r : records) {
                    for (const char* key : {"type", "source_type", "event_id", "place_name",
                                            "shock_time", "organization"}) {
                        // These keys must stay text whatever junk came in, and latitude must stay
                        // a finite number.
                        QVERIFY2(r.value(QLatin1String(key)).isString(), key);
                    }
                    QVERIFY(r.value(QStringLiteral("latitude")).isDouble());
                    QVERIFY(std::isfinite(r.latitude()));
                }
            }
        });
    }
    get_logger().set_console_level(LogLevel::Debug);
    // Proves the mutation loop really ran, over a thousand times.
    QVERIFY(read > 1000);
}

// status_copies counts deliveries that are only status copies, and shown lists the source names of
// shown deliveries in order.
void TestTalvoProjectAdapter::dispatch_limits_only_bulk_frames_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("status_copies");
    QTest::addColumn<QStringList>("shown");  // source names, in order
    // w is an early-warning bulletin with report number 1, and r is a minimal report.
    const QByteArray w =
        R"({"id":"e9","placeName":"四川雅安","originTime":1700000000000,"number":1})";
    const QByteArray r = R"({"placeName":"甲","originTime":1700000000000})";
    const QByteArray increment_frame = R"({"type":"update","source":"cea","Data":)" + w + "}";
    const QByteArray snapshot =
        R"({"type":"all","source:cea":{"Data":)" + w + R"(},"source:cenc":{"Data":)" + r + "}}";
    const QByteArray list = R"({"type":"cenclist_response","Data":[)" + r + "," + r + "]}";
    const QByteArray batch =
        "[" + increment_frame + R"(,{"type":"update","source":"cenc","Data":)" + r + "}]";
    // In low mode, single increments are still shown, while the snapshot, the history list and the
    // batch show nothing. Each still sends status copies: one per record, so two for the snapshot
    // and the batch. The list's two identical bulletins give one record. In high mode every record
    // is shown.
    for (const QString& mode : {QStringLiteral("low"), QStringLiteral("high")}) {
        const bool low = mode == QLatin1String("low");
        QTest::addRow("%s: early warning increment", qPrintable(mode))
            << mode << increment_frame << 1 << QStringList{u"cea"_s};
        QTest::addRow("%s: report increment without source", qPrintable(mode))
            << mode << (R"({"type":"cenc","Data":)" + r + "}") << 1 << QStringList{u"cenc"_s};
        QTest::addRow("%s: snapshot", qPrintable(mode))
            << mode << snapshot << 2 << (low ? QStringList{} : QStringList{u"cea"_s, u"cenc"_s});
        QTest::addRow("%s: history list", qPrintable(mode))
            << mode << list << 1 << (low ? QStringList{} : QStringList{u"cenc"_s});
        QTest::addRow("%s: batch", qPrintable(mode))
            << mode << batch << 2 << (low ? QStringList{} : QStringList{u"cea"_s, u"cenc"_s});
    }
}

void TestTalvoProjectAdapter::dispatch_limits_only_bulk_frames() {
    QFETCH(QString, mode);
    QFETCH(QByteArray, frame);
    QFETCH(int, status_copies);
    QFETCH(QStringList, shown);
    // performance_mode selects the low or high row. disable_warning_expiry_for_test is set so that
    // shown records can be checked against ws_expired below.
    config_.change([&](ConfigData& c) {
        c.gui_config.performance_mode = mode;
        c.message_config.disable_warning_expiry_for_test = true;
    });
    FrameContext ctx{catalog().TALVO_PROJECT_ALL_URL, QStringLiteral("Talvo Project"), false,
                     current_config()};
    // The manager picks the adapter from the Talvo URL, just as a live connection would, and tags
    // it with the "talvo_all" source type.
    WebSocketManager manager({});
    QString name;
    std::unique_ptr<BaseAdapter> adapter = manager.get_adapter(ctx.url, &name);
    QVERIFY(dynamic_cast<TalvoProjectAdapter*>(adapter.get()) != nullptr);
    QCOMPARE(adapter->_manager_source_type, QStringLiteral("talvo_all"));
    // process_frame runs the real frame dispatch on the raw frame text with this adapter.
    const FrameOutcome out = process_frame(frame, *adapter, ctx);
    int copies = 0;
    QStringList names;
    for (const Delivery& d : out.deliveries) {
        if (d.record.parse_status_only()) {
            ++copies;
        } else {
            // Shown records must not be silenced for speech and must not be expired.
            QVERIFY(!d.record.suppress_tts());
            QVERIFY(!d.record.ws_expired());
            names << d.source_name;
        }
    }
    QCOMPARE(copies, status_copies);
    QCOMPARE(names, shown);
}

void TestTalvoProjectAdapter::dispatch_reports_stale_updates_without_showing_them() {
    config_.change([](ConfigData& c) {
        c.gui_config.performance_mode = QStringLiteral("high");
        c.message_config.disable_warning_expiry_for_test = true;
    });
    FrameContext ctx{catalog().TALVO_PROJECT_ALL_URL, QStringLiteral("Talvo Project"), false,
                     current_config()};
    WebSocketManager manager({});
    QString name;
    std::unique_ptr<BaseAdapter> adapter = manager.get_adapter(ctx.url, &name);
    QVERIFY(adapter != nullptr);
    auto frame = [](int n) {
        return QJsonDocument(increment(QStringLiteral("cea"), warning(QStringLiteral("e5"), n)))
            .toJson(QJsonDocument::Compact);
    };
    // A new update yields two deliveries, of which frame_shapes and the previous test count one as
    // a status copy and one as shown.
    QCOMPARE(process_frame(frame(4), *adapter, ctx).deliveries.size(), size_t(2));
    // Update 3 after update 4 comes through as one delivery, a status copy only, still under the
    // source name "cea".
    const FrameOutcome late = process_frame(frame(3), *adapter, ctx);
    QCOMPARE(late.deliveries.size(), size_t(1));
    QVERIFY(late.deliveries.front().record.parse_status_only());
    QCOMPARE(late.deliveries.front().source_name, QStringLiteral("cea"));
    // A batch with the late update and a new bulletin shows the new one only.
    const QByteArray batch = "[" + frame(2) + "," + frame(5) + "]";
    const FrameOutcome mixed = process_frame(batch, *adapter, ctx);
    QStringList shown;
    for (const Delivery& d : mixed.deliveries) {
        if (!d.record.parse_status_only()) {
            shown << d.record.text(QStringLiteral("updates"));
        }
    }
    QCOMPARE(shown, QStringList{u"5"_s});
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestTalvoProjectAdapter)
#include "test_talvo_project_adapter.moc"
