// Kovra: authentication texts, the URLs it is known by, the snapshot walk with its switches,
// update routing, every sub-source parser, place names with and without the data files, the
// names the dispatch reports records under, and junk in every field. Runs with the loopback
// deployment (tests/data/deploy/loopback.json).

#include "acquisition/frame_dispatch.h"
#include "adapters/adapter_fixture.h"
#include "adapters/kovra_adapter.h"
#include "adapters/tsunami_remarks.h"
#include "base/logger.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "pipeline/hazard_formatting.h"
#include "pipeline/message_processor.h"
#include "pipeline/place_names.h"
#include "support/log_capture.h"

#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Each call returns its own QJsonObject value, so a test that inserts members into its copy leaves
// every later call unchanged.
QJsonObject snapshot() {
    return fixture(QStringLiteral("kovra/initial_all.json")).toObject();
}

// An absent code or a member whose Data is not an object gives an empty object, since
// QJsonValue::toObject returns one for non-objects.
QJsonObject member(const QString& code) {
    return snapshot().value(code).toObject().value(QStringLiteral("Data")).toObject();
}

// Empty text gives an empty object, so rows can pass no patch. Text that does not parse to an
// object stops the whole run with qFatal rather than quietly testing different input.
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

// An update of `source` whose Data is the snapshot member of `base` (default: the same
// code) with `patch` merged in.
QJsonValue update(const QString& source, const QByteArray& patch = QByteArray(),
                  const QString& base = QString()) {
    // Patch members are applied over the base Data, so update(cea, {"updates":"3"}) is the
    // recorded cea bulletin with only its report number changed. The base code lets a row send one
    // sub-source's content under another source name, as the typhoon, cenc-ir and xyz rows do.
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("update")},
        {QStringLiteral("source"), source},
        {QStringLiteral("Data"), merge_patch(member(base.isEmpty() ? source : base), json(patch))}};
}

// Keeps record order, so comparing these lists also checks the order in which the adapter emitted
// its records.
QStringList source_types(const QList<EventRecord>& records) {
    QStringList out;
    for (const EventRecord& r : records) {
        out << r.source_type();
    }
    return out;
}

// removeAll drops every occurrence of a code, and a code that is not in the list changes nothing.
QStringList snapshot_order_without(const QStringList& left_out) {
    QStringList out = KOVRA_SNAPSHOT_ORDER();
    for (const QString& code : left_out) {
        out.removeAll(code);
    }
    return out;
}

// "name=1" / "name=0" switch settings.
void apply_switches(ConfigData& c, const QStringList& switches) {
    // section splits at the first '='. Only a value of exactly "1" turns a switch on, so any other
    // value, such as "x=yes", turns it off.
    for (const QString& s : switches) {
        c.message_config.set_parse_flag(s.section(QLatin1Char('='), 0, 0),
                                        s.section(QLatin1Char('='), 1) == QLatin1String("1"));
    }
}

}  // namespace

// Qt Test runs each slot in declaration order, with init before and cleanup after each one, and
// runs every x() once per row that x_data() adds.
class TestKovraAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The level stays in force across slots, so every test that lowers it puts Debug back before
    // it returns.
    void initTestCase() { get_logger().set_console_level(LogLevel::Debug); }
    void init();
    // Resets the place-name data directory after each test, so a directory chosen by one test does
    // not carry into the next.
    void cleanup() { set_place_name_data_dir(QString()); }

    void auth_message_data();
    void auth_message();
    void auth_responses_data();
    void auth_responses();
    void kovra_urls_data();
    void kovra_urls();
    void snapshot_walk_data();
    void snapshot_walk();
    void snapshot_members_that_are_no_bulletins();
    void parse_takes_the_first_of_a_snapshot_data();
    void parse_takes_the_first_of_a_snapshot();
    void updates_data();
    void updates();
    void tsunami_bulletins_data();
    void tsunami_bulletins();
    void place_names_data();
    void place_names();
    void unreadable_place_data_keeps_the_name();
    void names_the_dispatch_reports_data();
    void names_the_dispatch_reports();
    void weather_icons_from_the_deployment();
    void junk_in_every_field_never_escapes();

private:
    // Reset by init and edited by each test through change().
    TestConfig config_;
    TestHome home_;
};

// Every test starts with the Kovra provider, the aggregate URL enabled, the weather detail switch
// on, an empty tsunami remarks cache and a place-name directory without tables, so place names
// come back as sent unless a test points elsewhere.
void TestKovraAdapter::init() {
    config_.reset();
    config_.change([](ConfigData& c) {
        c.data_provider = DATA_PROVIDER_KOVRA;
        c.enabled_sources.set(catalog().KOVRA_ALL_URL, true);
        c.message_config.set_parse_flag(QStringLiteral("kovra_parse_weatheralarm"), true);
    });
    // The cache is a single shared instance, and clearing it keeps remarks left by one test out of
    // another test's records.
    TsunamiRemarksCache::instance().clear();
    set_place_name_data_dir(test_data_path(QStringLiteral("no_place_names_here")));
}

// ---------------------------------------------------------------- authentication

void TestKovraAdapter::auth_message_data() {
    // The expected texts are compact JSON with members in the order type, appId, key, so the exact
    // serialisation is pinned and not only the content.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain key") << "k-123"
                               << R"({"type":"auth","appId":"kovra-app-for-tests","key":"k-123"})";
    // Spaces and a tab around the key are trimmed before the message is built.
    QTest::newRow("key trimmed")
        << "  k-123\t"
        << R"({"type":"auth","appId":"kovra-app-for-tests","key":"k-123"})";
    // A quote, a backslash and the control character U+0001 come out as JSON's own escapes.
    QTest::newRow("quotes, backslashes and controls escaped")
        << QStringLiteral("a\"b\\c\u0001d")
        << R"({"type":"auth","appId":"kovra-app-for-tests","key":"a\"b\\c\u0001d"})";
    QTest::newRow("non-ASCII as it is")
        << QStringLiteral("密钥ü")
        << QStringLiteral(R"({"type":"auth","appId":"kovra-app-for-tests","key":"密钥ü"})");
}

void TestKovraAdapter::auth_message() {
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // The app id comes from the loopback deployment this test runs with.
    QCOMPARE(get_kovra_app_id(), QStringLiteral("kovra-app-for-tests"));
    const QString message = build_kovra_auth_message(key);
    QCOMPARE(message, expected);
    // The same members as the payload object.
    QCOMPARE(QJsonDocument::fromJson(message.toUtf8()).object(), build_kovra_auth_payload(key));
}

void TestKovraAdapter::auth_responses_data() {
    QTest::addColumn<QJsonValue>("frame");
    QTest::addColumn<int>("verdict");  // -1 none, 0 refused, 1 accepted
    QTest::addColumn<QString>("message");
    // Rows hold either a parsed object or raw text; both forms go through the same parser.
    QTest::newRow("accepted") << QJsonValue(json(R"({"type":"auth_success","message":"欢迎"})"))
                              << 1 << "欢迎";
    // With no message member, the accepted verdict carries a default text.
    QTest::newRow("accepted without a message")
        << QJsonValue(json(R"({"type":"auth_success"})")) << 1 << "鉴权成功，已接入数据流。";
    // Text is parsed first. The type is matched after trimming and ignoring case, and the message
    // is trimmed.
    QTest::newRow("type in another case, as text")
        << QJsonValue(QStringLiteral(R"({"type":" Auth_Success ","message":" ok "})")) << 1 << "ok";
    QTest::newRow("refused") << QJsonValue(json(R"({"type":"error","message":"key 无效"})")) << 0
                             << "key 无效";
    // An empty message is replaced by the default refusal text, and so is a message that is not a
    // string.
    QTest::newRow("refused without a message")
        << QJsonValue(json(R"({"type":"error","message":""})")) << 0 << "鉴权失败";
    QTest::newRow("message that is no text")
        << QJsonValue(json(R"({"type":"error","message":{"a":1}})")) << 0 << "鉴权失败";
    // Frames that are neither auth_success nor error leave ok unset, which means no verdict yet,
    // and have an empty message.
    QTest::newRow("heartbeat is no answer")
        << QJsonValue(json(R"({"type":"heartbeat"})")) << -1 << "";
    // Text that does not parse as JSON gives no verdict rather than an error, and so does a list.
    QTest::newRow("text that is no JSON") << QJsonValue(QStringLiteral("auth_success")) << -1 << "";
    QTest::newRow("a list") << QJsonValue(QJsonArray{1}) << -1 << "";
}

void TestKovraAdapter::auth_responses() {
    QFETCH(QJsonValue, frame);
    QFETCH(int, verdict);
    QFETCH(QString, message);
    const KovraAuthVerdict v = parse_kovra_auth_response(frame);
    // Maps the optional verdict onto the table's -1, 0 and 1.
    QCOMPARE(v.ok.has_value() ? (*v.ok ? 1 : 0) : -1, verdict);
    QCOMPARE(v.message, message);
    // A text frame is also fed as raw UTF-8 bytes through the QByteArray overload, and the verdict
    // must match; only ok is compared for that form.
    if (frame.isString()) {
        QCOMPARE(parse_kovra_auth_response(frame.toString().toUtf8()).ok, v.ok);
    }
}

// ---------------------------------------------------------------- URLs

void TestKovraAdapter::kovra_urls_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("kovra");
    QTest::addColumn<bool>("aggregate");
    QTest::addColumn<QString>("sub_source");  // of an adapter on this URL named "Kovra"
    // Only ws or wss URLs on the deployment's host and port, or on the Kovra domain, count. The
    // last path segment names the sub-source, and "all" marks the aggregate.
    QTest::newRow("deployment endpoint") << "ws://127.0.0.1:18003/all" << true << true << "all";
    // A trailing slash and a query string do not change the sub-source.
    QTest::newRow("trailing slash") << "ws://127.0.0.1:18003/all/" << true << true << "all";
    QTest::newRow("sub-source path") << "ws://127.0.0.1:18003/cea" << true << false << "cea";
    QTest::newRow("the domain") << "wss://ws.kovra.test/all" << true << true << "all";
    QTest::newRow("the domain with a query")
        << "wss://ws.kovra.test/all?x=1" << true << true << "all";
    // The same host on another port is not Kovra, and an adapter on such a URL falls back to the
    // sub-source "kovra".
    QTest::newRow("another port on the same host")
        << "ws://127.0.0.1:18004/ws/all" << false << false << "kovra";
    QTest::newRow("default port") << "ws://127.0.0.1/all" << false << false << "kovra";
    QTest::newRow("http") << "http://127.0.0.1:18003/all" << false << false << "kovra";
    // The host must equal the domain exactly; beginning or ending with it is not enough.
    QTest::newRow("a host that only starts like the domain")
        << "wss://ws.kovra.test.example/all" << false << false << "kovra";
    QTest::newRow("a host that only ends like it")
        << "wss://evilkovra.test/all" << false << false << "kovra";
}

void TestKovraAdapter::kovra_urls() {
    QFETCH(QString, url);
    QFETCH(bool, kovra);
    QFETCH(bool, aggregate);
    QFETCH(QString, sub_source);
    QCOMPARE(is_kovra_url(url), kovra);
    QCOMPARE(is_kovra_all_url(url), aggregate);
    // The adapter is named "Kovra" on every row, so the sub-source shown here comes from the URL
    // alone.
    QCOMPARE(KovraAdapter(QStringLiteral("Kovra"), url).data_source_type(), sub_source);
}

// ---------------------------------------------------------------- snapshots

void TestKovraAdapter::snapshot_walk_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<bool>("old_settings");  // no detail switch at all
    QTest::addColumn<bool>("aggregate_off");
    QTest::addColumn<QStringList>("expected");

    // With default settings, every member of the recorded snapshot comes back, ordered as in
    // KOVRA_SNAPSHOT_ORDER.
    QTest::newRow("every sub-source, in snapshot order")
        << QStringList() << false << false << KOVRA_SNAPSHOT_ORDER();
    QTest::newRow("weather switched off")
        << QStringList{QStringLiteral("kovra_parse_weatheralarm=0")} << false << false
        << snapshot_order_without({QStringLiteral("weatheralarm")});
    // When detail switches exist, turning off the coarse report switch alone drops no sub-source
    // from a snapshot.
    QTest::newRow("coarse switches do not thin a snapshot with detail switches")
        << QStringList{QStringLiteral("kovra_parse_report=0")} << false << false
        << KOVRA_SNAPSHOT_ORDER();
    // With every detail switch removed, the coarse switches decide: turning reports off leaves
    // only the warning sources, and turning warnings off leaves only the reports.
    QTest::newRow("very old settings: warnings only")
        << QStringList{QStringLiteral("kovra_parse_report=0")} << true << false
        << KOVRA_WARNING_SOURCES();
    QTest::newRow("very old settings: reports only")
        << QStringList{QStringLiteral("kovra_parse_warning=0")} << true << false
        << KOVRA_REPORT_SOURCES();
    // With the aggregate URL disabled in enabled_sources, the walk yields no record.
    QTest::newRow("aggregate switched off") << QStringList() << false << true << QStringList();
}

void TestKovraAdapter::snapshot_walk() {
    QFETCH(QStringList, switches);
    QFETCH(bool, old_settings);
    QFETCH(bool, aggregate_off);
    QFETCH(QStringList, expected);
    config_.change([&](ConfigData& c) {
        // Removes each kovra_parse_<code> flag, with '-' turned into '_', so cea-pr becomes
        // kovra_parse_cea_pr. This leaves settings with no detail switch at all.
        if (old_settings) {
            for (const QString& code : KOVRA_SNAPSHOT_ORDER()) {
                c.message_config.parse_flags.remove(
                    QStringLiteral("kovra_parse_") +
                    QString(code).replace(QLatin1Char('-'), QLatin1Char('_')));
            }
        }
        apply_switches(c, switches);
        c.enabled_sources.set(catalog().KOVRA_ALL_URL, !aggregate_off);
    });
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    // The capture starts here, so only this walk's log lines are searched.
    LogCapture capture;
    const QList<EventRecord> records = adapter.parse_all_sources(snapshot());
    QCOMPARE(source_types(records), expected);
    // Every snapshot record is flagged kovra true and whews false, and none carries
    // _update_source, which the update rows show is set only on updates.
    for (const EventRecord& r : records) {
        QCOMPARE(r.value(QStringLiteral("kovra")), QJsonValue(true));
        QCOMPARE(r.value(QStringLiteral("whews")), QJsonValue(false));
        QVERIFY(!r.raw_object().contains(QStringLiteral("_update_source")));
    }
    // QTRY_VERIFY polls until a timeout, so log lines that arrive late still count.
    QTRY_VERIFY(capture.contains(QStringLiteral("[Kovra适配器] 启用的数据源名称集合:")));
    // The summary line gives the record count, or a separate text when nothing was parsed.
    QVERIFY(capture.contains(
        expected.isEmpty()
            ? QStringLiteral("[Kovra] initial_all未解析出任何数据")
            : QStringLiteral("[Kovra] initial_all解析出 %1 条数据").arg(expected.size())));
    // Text frames are read the same way; anything but a snapshot gives nothing.
    QCOMPARE(
        adapter.parse_all_sources(QString::fromUtf8(QJsonDocument(snapshot()).toJson())).size(),
        expected.size());
    // An update frame is not a snapshot, and neither is a list holding one; both give no record.
    QVERIFY(adapter.parse_all_sources(update(QStringLiteral("cea"))).isEmpty());
    QVERIFY(adapter.parse_all_sources(QJsonArray{snapshot()}).isEmpty());
}

// Broken members are each skipped without stopping the walk, and many unknown members are dropped
// quietly.
void TestKovraAdapter::snapshot_members_that_are_no_bulletins() {
    QJsonObject frame = snapshot();
    // Five known members are broken in different ways: a list instead of an object, and a Data
    // that is text, null, an empty object or an empty list.
    frame.insert(QStringLiteral("cea"), QJsonArray{1, 2});
    frame.insert(QStringLiteral("cea-pr"),
                 QJsonObject{{QStringLiteral("Data"), QStringLiteral("x")}});
    frame.insert(QStringLiteral("cwa-eew"), QJsonObject{{QStringLiteral("Data"), QJsonValue()}});
    frame.insert(QStringLiteral("jma"), QJsonObject{{QStringLiteral("Data"), QJsonObject()}});
    frame.insert(QStringLiteral("sa"), QJsonObject{{QStringLiteral("Data"), QJsonArray{}}});
    // Ten thousand keys the adapter does not know, each with a numeric Data.
    for (int i = 0; i < 10000; ++i) {
        frame.insert(QStringLiteral("x%1").arg(i), QJsonObject{{QStringLiteral("Data"), i}});
    }
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    // At Info level, debug lines do not reach the capture, so the line count below covers only
    // Info and higher. Debug is restored right after parsing.
    get_logger().set_console_level(LogLevel::Info);
    LogCapture capture;
    const QList<EventRecord> records = adapter.parse_all_sources(frame);
    get_logger().set_console_level(LogLevel::Debug);
    // Only the five broken members drop out, and the rest keep their order.
    QCOMPARE(source_types(records),
             snapshot_order_without({QStringLiteral("cea"), QStringLiteral("cea-pr"),
                                     QStringLiteral("cwa-eew"), QStringLiteral("jma"),
                                     QStringLiteral("sa")}));
    // Members it does not know cost no log line each.
    QTRY_VERIFY(capture.contains(QStringLiteral("[Kovra] initial_all解析出 19 条数据")));
    // Fewer than ten lines in all shows that the ten thousand unknown members did not each log a
    // line.
    QVERIFY(capture.count(QStringLiteral("\n")) < 10);
}

void TestKovraAdapter::parse_takes_the_first_of_a_snapshot_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<QString>("expected");
    // Collects an "=0" switch for each code listed before hko, so that once they are off the first
    // member taken is hko, or whatever parse ranks ahead of it.
    QStringList before_hko;
    for (const QString& code : KOVRA_SNAPSHOT_ORDER()) {
        if (code == QLatin1String("hko")) {
            break;
        }
        before_hko << QStringLiteral("kovra_parse_") +
                          QString(code).replace(QLatin1Char('-'), QLatin1Char('_')) +
                          QStringLiteral("=0");
    }
    // With default settings, parse returns only the record of cea.
    QTest::newRow("the first sub-source") << QStringList() << "cea";
    // With those sub-sources off and p2pquake_parse_551 on, the inserted p2pquake member is taken
    // ahead of hko.
    QTest::newRow("p2pquake comes between cwa and hko")
        << (before_hko + QStringList{QStringLiteral("p2pquake_parse_551=1")}) << "p2pquake";
    // Without its own switch, the p2pquake member is passed over and hko is first.
    QTest::newRow("p2pquake behind its own switch") << before_hko << "hko";
}

void TestKovraAdapter::parse_takes_the_first_of_a_snapshot() {
    QFETCH(QStringList, switches);
    QFETCH(QString, expected);
    config_.change([&](ConfigData& c) { apply_switches(c, switches); });
    QJsonObject frame = snapshot();
    // Gives the frame a p2pquake member with the cenc bulletin as its Data, so there is a p2pquake
    // member to take.
    frame.insert(QStringLiteral("p2pquake"),
                 QJsonObject{{QStringLiteral("Data"), member(QStringLiteral("cenc"))}});
    KovraAdapter aggregate(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    // On the aggregate, parse returns a single record: the first enabled member in the order the
    // rows above show.
    const std::optional<EventRecord> r = aggregate.parse(frame);
    QVERIFY(r.has_value());
    QCOMPARE(r->source_type(), expected);

    // An adapter of one sub-source reads its own member.
    KovraAdapter single(QStringLiteral("Kovra"), catalog().kovra_ws_url(QStringLiteral("usgs")));
    // The usgs adapter picks the usgs member even though other members come first in the order.
    QCOMPARE(single.parse(frame)->source_type(), QStringLiteral("usgs"));
}

// ---------------------------------------------------------------- updates

void TestKovraAdapter::updates_data() {
    // Each row gives a frame, the switches to apply, the members the record must have, the members
    // it must lack, and a log text that must appear; an empty log text means the log is not
    // checked.
    QTest::addColumn<QJsonValue>("frame");
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<QByteArray>("expected");  // members the record must have; empty: none
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QString>("log");
    const QStringList none;
    const QString cea = QStringLiteral("cea");
    const QString cenc = QStringLiteral("cenc");

    // Early warnings.
    QTest::newRow("cea warning")
        << update(cea) << none
        << QByteArray(R"({"type":"warning","source_type":"cea","kovra":true,"whews":false,
            "event_id":"202405011200.0001","shock_time":"2024-05-01 12:00:00",
            "place_name":"四川成都市","magnitude":5.2,"latitude":30.6,"longitude":104.1,
            "depth":10,"intensity":"6","updates":1,"organization":"中国地震预警网"})")
        << QStringList{QStringLiteral("info_type"), QStringLiteral("province")} << QString();
    // Text "3" becomes the number 3.
    QTest::newRow("report number as text") << update(cea, R"({"updates":"3"})") << none
                                           << QByteArray(R"({"updates":3})") << none << QString();
    // A null report number defaults to 1, and so does text that does not read as a number.
    QTest::newRow("no report number") << update(cea, R"({"updates":null})") << none
                                      << QByteArray(R"({"updates":1})") << none << QString();
    QTest::newRow("unreadable report number")
        << update(cea, R"({"updates":"三"})") << none << QByteArray(R"({"updates":1})") << none
        << QString();
    // Numeric text is trimmed and converted, so " 12 " gives depth 12.
    QTest::newRow("numbers as text")
        << update(cea, R"({"magnitude":"5.6","latitude":"30.6","depth":" 12 "})") << none
        << QByteArray(R"({"magnitude":5.6,"latitude":30.6,"depth":12})") << none << QString();
    // With no epicentre intensity, maxIntensity supplies the intensity.
    QTest::newRow("intensity from the maximum")
        << update(cea, R"({"epiIntensity":null,"maxIntensity":"7"})") << none
        << QByteArray(R"({"intensity":"7"})") << none << QString();
    // An empty placeName falls through to location.
    QTest::newRow("place from a later field")
        << update(cea, R"({"placeName":"","location":"云南大理州"})") << none
        << QByteArray(R"({"place_name":"云南大理州"})") << none << QString();
    // A warning that lacks both place and time is still built, with both empty, and the log names
    // the missing fields, the source and the event id.
    QTest::newRow("warning without place and time is still built")
        << update(cea, R"({"placeName":null,"shockTime":null})") << none
        << QByteArray(R"({"type":"warning","place_name":"","shock_time":""})") << none
        << QStringLiteral(
               "预警数据缺少必要字段（placeName和shockTime），数据源: cea, eventId: "
               "202405011200.0001");
    // jma's time is converted from Japan time, and the record carries its info kind and its final
    // and cancel flags.
    QTest::newRow("jma from Japan time with its kind")
        << update(QStringLiteral("jma")) << none
        << QByteArray(R"({"shock_time":"2024-01-01 15:10:09","info_type":"予報","final":false,
            "cancel":false,"intensity":"6強","organization":"日本气象厅地震预警"})")
        << none << QString();
    QTest::newRow("provincial names its province")
        << update(QStringLiteral("cea-pr")) << none
        << QByteArray(R"({"province":"广西","updates":2,"organization":"中国地震预警网-省级预警"})")
        << none << QString();
    QTest::newRow("taiwan keeps its location description")
        << update(QStringLiteral("cwa-eew")) << none
        << QByteArray(R"({"location_desc":"花蓮縣政府南南東方 25.0 公里","intensity":"6強"})")
        << none << QString();
    QTest::newRow("korea keeps its affected areas")
        << update(QStringLiteral("kma-eew")) << none
        << QByteArray(R"({"affected_areas":["경북","울산"],"event_id":"2024005021"})") << none
        << QString();
    // The source is trimmed and lowercased before routing, so " CEA " is read as cea.
    QTest::newRow("source in another case")
        << update(QStringLiteral(" CEA "), QByteArray(), cea) << none
        << QByteArray(R"({"source_type":"cea"})") << none << QString();

    // Earthquake reports.
    QTest::newRow("cenc report")
        << update(cenc) << none
        << QByteArray(R"({"type":"report","source_type":"cenc","info_type":"[正式测定]",
            "event_id":"CC.20240501120000.0001","organization":"中国地震台网中心自动测定/正式测定",
            "depth":12,"magnitude":5.0})")
        << QStringList{QStringLiteral("intensity")} << QString();
    // With no id at all, one is built as source:place:time:lat,lon, with four decimals for each
    // coordinate.
    QTest::newRow("id built from its parts")
        << update(cenc, R"({"eventId":null})") << none
        << QByteArray(R"({"event_id":"cenc:四川成都市:2024-05-01 12:00:00:30.6000,104.1000"})")
        << none << QString();
    // With latitude 0 and a longitude that is not a number, the coordinate part is left off the
    // built id.
    QTest::newRow("id built without coordinates")
        << update(cenc, R"({"eventId":null,"latitude":0,"longitude":"x"})") << none
        << QByteArray(R"({"event_id":"cenc:四川成都市:2024-05-01 12:00:00"})") << none << QString();
    // A numeric id is turned into text.
    QTest::newRow("numeric id as text")
        << update(cenc, R"({"eventId":20240501})") << none
        << QByteArray(R"({"event_id":"20240501"})") << none << QString();
    // A blank eventId is skipped, and the trimmed uniEventId is used instead.
    QTest::newRow("blank id falls through")
        << update(cenc, R"({"eventId":"  ","uniEventId":" U-1 "})") << none
        << QByteArray(R"({"event_id":"U-1"})") << none << QString();
    // When magnitude is null, magnitudel supplies the value.
    QTest::newRow("magnitude from the other member")
        << update(cenc, R"({"magnitude":null,"magnitudel":4.4})") << none
        << QByteArray(R"({"magnitude":4.4})") << none << QString();
    QTest::newRow("title stands in for the place")
        << update(cenc, R"({"placeName":null,"title":"四川"})") << none
        << QByteArray(R"({"place_name":"四川"})") << none << QString();
    QTest::newRow("creation time stands in")
        << update(cenc, R"({"shockTime":null,"createTime":"2024-05-01 12:00:05"})") << none
        << QByteArray(R"({"shock_time":"2024-05-01 12:00:05"})") << none << QString();
    // A report that lacks both place and time gives no record at all, unlike a warning.
    QTest::newRow("report without place and time")
        << update(cenc, R"({"placeName":null,"shockTime":null})") << none << QByteArray() << none
        << QString();
    // cwa's place is taken from inside the parentheses of its loc text.
    QTest::newRow("taiwan place inside the parentheses")
        << update(QStringLiteral("cwa")) << none
        << QByteArray(R"({"place_name":"臺灣東部海域","depth":15.5})") << none << QString();
    // Without parentheses the whole loc is used, trimmed. With no loc, a fixed unknown-region text
    // stands in.
    QTest::newRow("taiwan place without parentheses")
        << update(QStringLiteral("cwa"), R"({"loc":" 花蓮縣近海 "})") << none
        << QByteArray(R"({"place_name":"花蓮縣近海"})") << none << QString();
    QTest::newRow("taiwan without location")
        << update(QStringLiteral("cwa"), R"({"loc":null})") << none
        << QByteArray(R"({"place_name":"未知地区"})") << none << QString();
    // The Chinese place name is preferred, and an infoTypeName in the bulletin does not become
    // info_type.
    QTest::newRow("fssn prefers the chinese name and has no kind")
        << update(QStringLiteral("fssn"), R"({"infoTypeName":"自动"})") << none
        << QByteArray(R"({"place_name":"印尼苏门答腊岛南部","organization":"FSSN"})")
        << QStringList{QStringLiteral("info_type")} << QString();
    QTest::newRow("hko keeps its region and has no kind")
        << update(QStringLiteral("hko")) << none
        << QByteArray(R"({"region":"Near East Coast of Honshu, Japan"})")
        << QStringList{QStringLiteral("info_type")} << QString();
    QTest::newRow("usgs keeps its link")
        << update(QStringLiteral("usgs")) << none
        << QByteArray(R"({"url":"https://earthquake.usgs.gov/earthquakes/eventpage/us7000m1"})")
        << none << QString();
    QTest::newRow("korean report intensity")
        << update(QStringLiteral("kma")) << none << QByteArray(R"({"intensity":"V"})") << none
        << QString();

    // Moment tensors, weather, volcanoes.
    const QString cmt = QStringLiteral("fssn-cmt");
    // Nodal planes come as strike/dip/rake text, and the tensor components are copied as numbers.
    QTest::newRow("moment tensor")
        << update(cmt) << none
        << QByteArray(R"({"type":"report","depth":612,"magnitude":5.3,"nodal_plane_1":"120/45/90",
            "nodal_plane_2":"300/45/90","mnn":1.2,"mee":-0.4,"mdd":-0.8,
            "organization":"FSSN 矩心矩张量解","event_id":"fssn-cmt-2024-0501"})")
        << QStringList{QStringLiteral("mne")} << QString();
    // "33.0 km" reads as depth 33.
    QTest::newRow("tensor depth text with a unit")
        << update(cmt, R"({"depth":"33.0 km"})") << none << QByteArray(R"({"depth":33})") << none
        << QString();
    // A missing tensor depth defaults to 10.
    QTest::newRow("tensor without depth") << update(cmt, R"({"depth":null})") << none
                                          << QByteArray(R"({"depth":10})") << none << QString();
    // A zero Mww is skipped, and the next magnitude kind supplies 5.1.
    QTest::newRow("tensor magnitude from the next kind")
        << update(cmt, R"({"allMagnitudes":{"Mww":0}})") << none
        << QByteArray(R"({"magnitude":5.1})") << none << QString();
    // Empty text parts are left out of the record instead of being kept as empty values.
    QTest::newRow("empty tensor parts are left out")
        << update(cmt, R"({"mee":"","nodalPlane2":""})") << none << QByteArray(R"({"mnn":1.2})")
        << QStringList{QStringLiteral("mee"), QStringLiteral("nodal_plane_2")} << QString();
    const QString weather = QStringLiteral("weatheralarm");
    // Weather warnings carry a magnitude and depth of zero, and the title doubles as the place.
    QTest::newRow("weather warning")
        << update(weather) << none
        << QByteArray(R"({"type":"weather","event_id":"w3","place_name":"北京市发布大风蓝色预警",
            "title":"北京市发布大风蓝色预警","shock_time":"2024-05-01 12:00:00",
            "warning_type":"11B06_blue","organization":"气象预警","magnitude":0,"depth":0,
            "latitude":39.9,"source_type":"weatheralarm"})")
        << none << QString();
    // With no id, the id is the title and the time joined by an underscore.
    QTest::newRow("weather id from title and time")
        << update(weather, R"({"id":null})") << none
        << QByteArray(R"({"event_id":"北京市发布大风蓝色预警_2024-05-01 12:00:00"})") << none
        << QString();
    // 05:00 at +01:00 is 04:00 UTC, and it is shown as 12:00, which is UTC+8.
    QTest::newRow("weather time with an offset")
        << update(weather, R"({"effective":"2024-05-01T05:00:00+01:00"})") << none
        << QByteArray(R"({"shock_time":"2024-05-01 12:00:00"})") << none << QString();
    // A time that cannot be read is kept as text, trimmed.
    QTest::newRow("unreadable weather time kept")
        << update(weather, R"({"effective":" 五月一日 "})") << none
        << QByteArray(R"({"shock_time":"五月一日"})") << none << QString();
    QTest::newRow("weather switched off")
        << update(weather) << QStringList{QStringLiteral("kovra_parse_weatheralarm=0")}
        << QByteArray() << none << QString();
    // The volcano bulletin is entry 8 of the recorded update list.
    QTest::newRow("jma volcano")
        << QJsonValue(fixture(QStringLiteral("kovra/updates.json")).toArray().at(8)) << none
        << QByteArray(
               R"({"type":"volcano","source_type":"jma_volcano","title":"噴火警報（居住地域）",
            "volcano":"桜島","name":"鹿児島地方気象台","shock_time":"2024-05-01 12:00:00",
            "place_name":"桜島","organization":"日本气象厅火山情报","event_id":"va-20240501"})")
        << none << QString();

    // Routing and skips.
    QTest::newRow("typhoon is retired")
        << update(QStringLiteral("typhoon"), QByteArray(), cenc) << none << QByteArray() << none
        << QStringLiteral("[Kovra] 已忽略停运的 typhoon 子源");
    // cenc-ir updates are skipped with a log line, and typhoon updates likewise.
    QTest::newRow("intensity reports come from elsewhere")
        << update(QStringLiteral("cenc-ir"), QByteArray(), cenc) << none << QByteArray() << none
        << QStringLiteral("[Kovra] update cenc-ir：独立连接已移除，跳过");
    // p2pquake needs p2pquake_parse_551. By default it yields no record, and with the switch on it
    // is read as a Japanese report.
    QTest::newRow("p2pquake behind its switch")
        << update(QStringLiteral("p2pquake"), QByteArray(), cenc) << none << QByteArray() << none
        << QString();
    QTest::newRow("p2pquake switched on")
        << update(QStringLiteral("p2pquake"), QByteArray(), cenc)
        << QStringList{QStringLiteral("p2pquake_parse_551=1")}
        << QByteArray(R"({"source_type":"p2pquake","organization":"日本气象厅地震情报"})") << none
        << QString();
    QTest::newRow("detail switch off")
        << update(cea) << QStringList{QStringLiteral("kovra_parse_cea=0")} << QByteArray() << none
        << QString();
    // Unlike a snapshot, an update obeys the coarse warning switch even when detail switches
    // exist, while reports still pass.
    QTest::newRow("warnings switched off")
        << update(cea) << QStringList{QStringLiteral("kovra_parse_warning=0")} << QByteArray()
        << none << QString();
    QTest::newRow("warnings off leave reports")
        << update(cenc) << QStringList{QStringLiteral("kovra_parse_warning=0")}
        << QByteArray(R"({"source_type":"cenc"})") << none << QString();
    QTest::newRow("reports switched off")
        << update(cenc) << QStringList{QStringLiteral("kovra_parse_report=0")} << QByteArray()
        << none << QString();
    // An unknown code is read as an earthquake report, and the code doubles as the organisation.
    QTest::newRow("unknown sub-source read as a report")
        << update(QStringLiteral("xyz"), QByteArray(), cenc) << none
        << QByteArray(R"({"type":"report","source_type":"xyz","organization":"xyz"})") << none
        << QStringLiteral("[Kovra] 未知子源 xyz，按地震信息解析");

    // Frames that are no bulletins, and bad input.
    QJsonObject numeric_source = update(cea).toObject();
    // A source that is a number is rejected with a log line.
    numeric_source.insert(QStringLiteral("source"), 5);
    QTest::newRow("source is a number")
        << QJsonValue(numeric_source) << none << QByteArray() << none
        << QStringLiteral("update 的 source 不是有效的子源代码");
    QJsonObject long_source = update(cea).toObject();
    // A source of 100000 letters is rejected in the same way.
    long_source.insert(QStringLiteral("source"), QString(100000, QLatin1Char('a')));
    QTest::newRow("source of a hundred thousand letters")
        << QJsonValue(long_source) << none << QByteArray() << none
        << QStringLiteral("update 的 source 不是有效的子源代码");
    QJsonObject list_data = update(cea).toObject();
    // A Data that is a list is skipped with a log line, and so is a Data that is text, even when
    // that text is "{}".
    list_data.insert(QStringLiteral("Data"), QJsonArray{member(cea)});
    QTest::newRow("Data is a list") << QJsonValue(list_data) << none << QByteArray() << none
                                    << QStringLiteral("[Kovra] cea 的 Data 不是对象，跳过");
    QJsonObject text_data = update(cea).toObject();
    text_data.insert(QStringLiteral("Data"), QStringLiteral("{}"));
    QTest::newRow("Data is text") << QJsonValue(text_data) << none << QByteArray() << none
                                  << QStringLiteral("[Kovra] cea 的 Data 不是对象，跳过");
    QJsonObject no_data = update(cea).toObject();
    // An update with no Data gives no record.
    no_data.remove(QStringLiteral("Data"));
    QTest::newRow("no Data") << QJsonValue(no_data) << none << QByteArray() << none << QString();
    // An error frame logs its message, or a default text when it has none.
    QTest::newRow("error frame") << QJsonValue(json(R"({"type":"error","message":"busy"})")) << none
                                 << QByteArray() << none << QStringLiteral("[Kovra] 错误: busy");
    QTest::newRow("error frame without a message")
        << QJsonValue(json(R"({"type":"error"})")) << none << QByteArray() << none
        << QStringLiteral("[Kovra] 错误: 未知错误");
    QTest::newRow("heartbeat") << QJsonValue(json(R"({"type":"heartbeat"})")) << none
                               << QByteArray() << none << QString();
    // Text that does not parse as JSON is logged and skipped.
    QTest::newRow("text that is no JSON")
        << QJsonValue(QStringLiteral("{bad")) << none << QByteArray() << none
        << QStringLiteral("[Kovra] 非 JSON 字符串，跳过");
    // The same cea update sent as text gives the same record.
    QTest::newRow("update as text")
        << QJsonValue(QString::fromUtf8(QJsonDocument(update(cea).toObject()).toJson())) << none
        << QByteArray(R"({"source_type":"cea"})") << none << QString();
    // Without a type member, an update is not routed, and the aggregate logs an unknown message
    // type.
    QJsonObject untyped = update(cenc).toObject();
    untyped.remove(QStringLiteral("type"));
    QTest::newRow("bulletin without a type on the aggregate")
        << QJsonValue(untyped) << none << QByteArray() << none
        << QStringLiteral("[Kovra] 未知消息类型");
}

void TestKovraAdapter::updates() {
    QFETCH(QJsonValue, frame);
    QFETCH(QStringList, switches);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    QFETCH(QString, log);
    config_.change([&](ConfigData& c) { apply_switches(c, switches); });
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    LogCapture capture;
    const std::optional<EventRecord> record = adapter.parse(frame);
    // An empty expected means the test requires that no record came out.
    check_record(record, expected, absent);
    if (record) {
        // The update's source travels in the provider object.
        const QString source =
            frame.isObject()
                ? frame.toObject().value(QStringLiteral("source")).toString().trimmed().toLower()
                : QStringLiteral("cea");
        QCOMPARE(record->raw_object().value(QStringLiteral("_update_source")).toString(), source);
        // get_message_type must agree with the record's own type.
        QCOMPARE(adapter.get_message_type(*record), record->type());
    }
    if (!log.isEmpty()) {
        // When the line never appears, the whole capture is printed with the failure.
        QTRY_VERIFY2(capture.contains(log), qPrintable(capture.text()));
    }
}

// ---------------------------------------------------------------- tsunami bulletins

void TestKovraAdapter::tsunami_bulletins_data() {
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");

    // organization is the centre's name followed by the batch and the level. place_name joins the
    // place, a wave-height sentence and the forecast regions with their arrival times.
    // tsunami_remarks must be absent while only _remarks_url names the page.
    QTest::newRow("full bulletin")
        << QByteArray()
        << QByteArray(R"j({"type":"report","is_tsunami":true,"source_type":"tsunami",
            "organization":"自然资源部海啸预警中心 第3报 黄色",
            "place_name":"日本本州东岸近海。预计浪高约50厘米。浙江(2024-05-01 14:00)、福建(2024-05-01 14:30)",
            "shock_time":"2024-05-01 12:00:00","magnitude":7.1,"depth":10,"latitude":38.3,
            "longitude":142.4,"event_id":"TS2024001","tsunami_code":"TS2024001",
            "tsunami_warning_level":"黄色","tsunami_level":"黄色","tsunami_warning_title":"海啸预警",
            "tsunami_warning_subtitle":"日本本州东岸近海","tsunami_place":"日本本州东岸近海",
            "tsunami_update_time":"2024-05-01 12:30:00",
            "tsunami_water_level_monitoring":[{"station":"石浦","time":"2024-05-01 14:20","height":"12厘米"}],
            "logo_url":"https://tsunami.invalid/images/logo/%E9%BB%84%E8%89%B2.png",
            "_remarks_url":"https://tsunami.invalid/warning/TS2024001.html","kovra":true})j")
        << QStringList{QStringLiteral("tsunami_remarks")};
    // With an empty batch and an empty level, the warning title follows the centre's name.
    QTest::newRow("neither batch nor level: the title")
        << QByteArray(R"({"details":{"batch":""},"warningInfo":{"level":""}})")
        << QByteArray(R"({"organization":"自然资源部海啸预警中心 海啸预警"})") << QStringList();
    // With a batch but no level, tsunami_level is empty.
    QTest::newRow("batch only")
        << QByteArray(R"({"warningInfo":{"level":null}})")
        << QByteArray(R"({"organization":"自然资源部海啸预警中心 第3报","tsunami_level":""})")
        << QStringList();
    // With no org unit, title, level or batch, the catalogue's text names the bulletin and also
    // becomes tsunami_warning_title.
    QTest::newRow("organisation from the catalogue")
        << QByteArray(
               R"({"warningInfo":{"orgUnit":null,"title":null,"level":null},"details":{"batch":null}})")
        << QByteArray(
               R"({"organization":"自然资源部海啸预警中心 海啸信息","tsunami_warning_title":"海啸信息"})")
        << QStringList();
    // With no shock time, the alarm time stands in.
    QTest::newRow("alarm time stands in")
        << QByteArray(R"({"shockInfo":{"shockTime":null}})")
        << QByteArray(R"({"shock_time":"2024-05-01 12:10:00"})") << QStringList();
    // With neither a shock time nor an alarm date, no record comes out.
    QTest::newRow("no time at all")
        << QByteArray(R"({"shockInfo":{"shockTime":null},"timeInfo":{"alarmDate":""}})")
        << QByteArray() << QStringList();
    // A bare number such as 30 gets the centimetre unit appended.
    QTest::newRow("height as a number gets its unit")
        << QByteArray(R"({"forecasts":[{"province":"浙江","maxWaveHeight":30}]})")
        << QByteArray(R"({"place_name":"日本本州东岸近海。预计浪高约30厘米。浙江"})")
        << QStringList();
    // A height with its own unit is trimmed and kept. A forecast without a region adds nothing to
    // the region list.
    QTest::newRow("height with its own unit")
        << QByteArray(R"({"forecasts":[{"maxWaveHeight":" 1.2米 "}]})")
        << QByteArray(R"({"place_name":"日本本州东岸近海。预计浪高约1.2米。"})") << QStringList();
    QTest::newRow("regions of the first eight forecasts")
        << QByteArray(R"({"forecasts":[{"maxWaveHeight":"20"},{"province":"A"},{"province":"B"},
            {"province":"C"},{"province":"D"},{"province":"E"},{"province":"F"},{"province":"G"},
            {"province":"H"},{"province":"I"}]})")
        << QByteArray(R"({"place_name":"日本本州东岸近海。预计浪高约20厘米。A、B、C、D、E、F、G"})")
        << QStringList();
    // forecastArea or forecastPoint stands in for province, and the arrival time is trimmed and
    // put in parentheses. An entry that is not an object is skipped, and with no height the wave
    // sentence is left out.
    QTest::newRow("area and point stand in for the province")
        << QByteArray(
               R"({"forecasts":[{"forecastArea":"舟山"},{"forecastPoint":"石浦","estimatedArrivalTime":" 14:20 "},"junk"]})")
        << QByteArray(R"j({"place_name":"日本本州东岸近海。舟山、石浦(14:20)"})j") << QStringList();
    // The warning subtitle stands in for a missing place. With no subtitle either, the catalogue's
    // title names it.
    QTest::newRow("subtitle stands in for the place")
        << QByteArray(R"({"shockInfo":{"placeName":null},"forecasts":[]})")
        << QByteArray(R"({"place_name":"日本本州东岸近海","tsunami_place":"日本本州东岸近海"})")
        << QStringList();
    QTest::newRow("nothing to name it by")
        << QByteArray(
               R"({"shockInfo":{"placeName":null},"warningInfo":{"subtitle":null},"forecasts":[]})")
        << QByteArray(R"({"place_name":"海啸信息"})") << QStringList();
    // Values that are not lists come out as empty arrays.
    QTest::newRow("lists that are no lists")
        << QByteArray(R"({"forecasts":"none","waterLevelMonitoring":{"a":1}})")
        << QByteArray(R"({"place_name":"日本本州东岸近海","tsunami_forecasts":[],
            "tsunami_water_level_monitoring":[]})")
        << QStringList();
    // On the centre's image host, the logo moves to https. Bytes that are already escaped stay as
    // they are, and raw characters and spaces are percent-encoded.
    QTest::newRow("logo on the centre's image host: one clean encoding over https")
        << QByteArray(
               R"({"details":{"logoUrl":"http://img.tsunami.test/images/%E9%BB%84色 图.png"}})")
        << QByteArray(
               R"({"logo_url":"https://img.tsunami.test/images/%E9%BB%84%E8%89%B2%20%E5%9B%BE.png"})")
        << QStringList();
    // A logo on any other host keeps its URL, only trimmed.
    QTest::newRow("logo elsewhere is kept")
        << QByteArray(R"({"details":{"logoUrl":" http://cdn.invalid/黄色.png "}})")
        << QByteArray(R"({"logo_url":"http://cdn.invalid/黄色.png"})") << QStringList();
    // A page URL with a file scheme is dropped, so no remarks URL is kept, and the logo falls back
    // to a relative path named by the level.
    QTest::newRow("page that may not be fetched")
        << QByteArray(R"({"details":{"htmlUrl":"file:///etc/passwd"}})")
        << QByteArray(R"({"logo_url":"/images/logo/黄色.png"})")
        << QStringList{QStringLiteral("_remarks_url"), QStringLiteral("tsunami_remarks")};
    // With details null there is no page and no logo, and the organisation uses the level alone.
    QTest::newRow("no page, no logo")
        << QByteArray(R"({"details":null})")
        << QByteArray(R"({"organization":"自然资源部海啸预警中心 黄色"})")
        << QStringList{QStringLiteral("_remarks_url"), QStringLiteral("logo_url")};
}

void TestKovraAdapter::tsunami_bulletins() {
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    // Each row patches the recorded tsunami member and sends it as an update on the aggregate.
    check_record(adapter.parse(update(QStringLiteral("tsunami"), patch)), expected, absent);
}

// ---------------------------------------------------------------- place names

void TestKovraAdapter::place_names_data() {
    QTest::addColumn<QJsonValue>("frame");
    QTest::addColumn<bool>("data_files");
    QTest::addColumn<QByteArray>("translation");  // TRANSLATION_CONFIG members
    QTest::addColumn<QString>("expected");
    // No translation members means the repair is on and translation is off.
    const QByteArray defaults;
    // With the data files present, the shakealert warning's name is replaced from its region
    // table. Without them, the English name is kept.
    QTest::newRow("shakealert warning from its table")
        << update(QStringLiteral("sa")) << true << defaults << "美国加利福尼亚州里奇克莱斯特";
    QTest::newRow("shakealert warning without the data files")
        << update(QStringLiteral("sa")) << false << defaults << "3 km NW of Ridgecrest, CA";
    QTest::newRow("korean warning from its table")
        << update(QStringLiteral("kma-eew")) << true << defaults << "韩国庆尚北道浦项市";
    // kma reports are left as sent, even when the tables are present.
    QTest::newRow("korean report is not repaired")
        << update(QStringLiteral("kma")) << true << defaults << "경북 포항시 북구 북쪽 9km 지역";
    QTest::newRow("foreign report from the world table")
        << update(QStringLiteral("usgs")) << true << defaults << "千岛群岛";
    QTest::newRow("foreign report without the data files")
        << update(QStringLiteral("usgs")) << false << defaults << "Kuril Islands";
    // A moment tensor inside China is named from the county grid.
    QTest::newRow("moment tensor inside china from the county grid")
        << update(QStringLiteral("fssn-cmt")) << true << defaults << "四川省成都市金牛区";
    QTest::newRow("chinese report keeps its name")
        << update(QStringLiteral("cenc")) << true << defaults << "四川成都市";
    QTest::newRow("taiwan warning keeps its name")
        << update(QStringLiteral("cwa-eew")) << true << defaults << "花蓮縣近海";
    QTest::newRow("repair switched off")
        << update(QStringLiteral("usgs")) << true << QByteArray(R"({"use_place_name_fix":false})")
        << "Kuril Islands";
    // With translation enabled, the table repair does not run.
    QTest::newRow("translation instead of repair")
        << update(QStringLiteral("usgs")) << true << QByteArray(R"({"enabled":true})")
        << "Kuril Islands";
    // Latitude 0 counts as no position, so no table is consulted.
    QTest::newRow("no position") << update(QStringLiteral("usgs"), R"({"latitude":0})") << true
                                 << defaults << "Kuril Islands";
}

void TestKovraAdapter::place_names() {
    QFETCH(QJsonValue, frame);
    QFETCH(bool, data_files);
    QFETCH(QByteArray, translation);
    QFETCH(QString, expected);
    set_place_name_data_dir(test_data_path(data_files ? QStringLiteral("place_names")
                                                      : QStringLiteral("no_place_names_here")));
    const QJsonObject t = json(translation);
    // toBool's default applies when a row leaves a member out: the repair stays on and translation
    // stays off.
    config_.change([&](ConfigData& c) {
        c.translation_config.use_place_name_fix =
            t.value(QStringLiteral("use_place_name_fix")).toBool(true);
        c.translation_config.enabled = t.value(QStringLiteral("enabled")).toBool(false);
    });
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    const std::optional<EventRecord> r = adapter.parse(frame);
    QVERIFY(r.has_value());
    QCOMPARE(r->place_name(), expected);
}

void TestKovraAdapter::unreadable_place_data_keeps_the_name() {
    QTemporaryDir dir;
    // All four table files hold invalid JSON, so every lookup meets unreadable data.
    for (const char* file :
         {SA_REGION_FILE, KOREA_REGION_FILE, FE_FIX_REGION_FILE, CHINA_PLACE_INDEX_FILE}) {
        write_file(dir.filePath(QString::fromLatin1(file)), "{ not json");
    }
    set_place_name_data_dir(dir.path());
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    LogCapture capture;
    QCOMPARE(adapter.parse(update(QStringLiteral("sa")))->place_name(),
             QStringLiteral("3 km NW of Ridgecrest, CA"));
    QCOMPARE(adapter.parse(update(QStringLiteral("usgs")))->place_name(),
             QStringLiteral("Kuril Islands"));
    // The failure is logged, and the names come back as sent.
    QTRY_VERIFY(capture.contains(QStringLiteral("区域地名修正文件内容不是合法 JSON")));
}

// ---------------------------------------------------------------- dispatch

void TestKovraAdapter::names_the_dispatch_reports_data() {
    QTest::addColumn<QJsonValue>("frame");
    QTest::addColumn<QStringList>("names");
    const QJsonArray updates = fixture(QStringLiteral("kovra/updates.json")).toArray();
    // The first recorded update is reported under its sub-source code.
    QTest::newRow("warning") << updates.at(0) << QStringList{QStringLiteral("cea")};
    QTest::newRow("tsunami under the centre's name")
        << update(QStringLiteral("tsunami")) << QStringList{QStringLiteral("海啸信息")};
    QTest::newRow("volcano under its code")
        << updates.at(8) << QStringList{QStringLiteral("jma_volcano")};
    QTest::newRow("unknown sub-source under its code")
        << update(QStringLiteral("xyz"), QByteArray(), QStringLiteral("cenc"))
        << QStringList{QStringLiteral("xyz")};
    // A snapshot reports one name per sub-source, with the tsunami entry under the centre's name
    // instead of its code.
    QStringList snapshot_names = KOVRA_SNAPSHOT_ORDER();
    snapshot_names.replace(snapshot_names.indexOf(QStringLiteral("tsunami")),
                           QStringLiteral("海啸信息"));
    QTest::newRow("snapshot") << QJsonValue(snapshot()) << snapshot_names;
}

void TestKovraAdapter::names_the_dispatch_reports() {
    QFETCH(QJsonValue, frame);
    QFETCH(QStringList, names);
    config_.change([](ConfigData& c) {
        // Expiry off and the high performance mode are the dispatch settings every row runs under.
        c.message_config.disable_warning_expiry_for_test = true;
        c.gui_config.performance_mode = QStringLiteral("high");
    });
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    // Set to "all" to match the source name in the frame context.
    adapter._manager_source_type = QStringLiteral("all");
    const FrameContext context{catalog().KOVRA_ALL_URL, QStringLiteral("all"), false,
                               current_config()};
    // The frame is passed as compact JSON bytes, the form a socket frame arrives in.
    const FrameOutcome out = process_frame(
        QJsonDocument(frame.toObject()).toJson(QJsonDocument::Compact), adapter, context);
    QStringList delivered;
    for (const Delivery& d : out.deliveries) {
        // Status-only records are left out, and every other delivery's source name is collected.
        if (!d.record.parse_status_only()) {
            delivered << d.source_name;
            // A snapshot sounds nothing.
            QCOMPARE(d.record.suppress_tts(), frame.toObject().value(QStringLiteral("type")) ==
                                                  QLatin1String("initial_all"));
        }
    }
    // Both sides are sorted, since only the set of names is checked and not the delivery order.
    delivered.sort();
    names.sort();
    QCOMPARE(delivered, names);
}

void TestKovraAdapter::weather_icons_from_the_deployment() {
    // With the loopback deployment, the icon URL uses its http endpoint.
    QCOMPARE(fmt::kovra_alarm_icon_url(QStringLiteral("11B20_yellow")),
             QStringLiteral("http://127.0.0.1:18003/we/img/alarm_icon.php?type=11B20_yellow"));
    // The built-in deployment's API endpoint gives no URL.
    QCOMPARE(
        fmt::kovra_alarm_icon_url(QStringLiteral("11B20_yellow"), builtin_deployment().kovra_api),
        QString());
    ServiceEndpoint api;
    api.host = QStringLiteral("api.kovra.example:8443");
    api.configured = true;
    // An endpoint marked configured is reached over https, and the type is percent-encoded, so "a
    // b" becomes "a%20b".
    QCOMPARE(fmt::kovra_alarm_icon_url(QStringLiteral("a b"), api),
             QStringLiteral("https://api.kovra.example:8443/we/img/alarm_icon.php?type=a%20b"));

    // A Kovra weather warning names its icon at that endpoint.
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    // Entry 10 of the recorded updates is a weather warning whose type names the icon.
    const std::optional<EventRecord> r =
        adapter.parse(fixture(QStringLiteral("kovra/updates.json")).toArray().at(10));
    QVERIFY(r.has_value());
    QCOMPARE(MessageProcessor::get_weather_image_path(*r),
             std::optional<QString>(
                 QStringLiteral("http://127.0.0.1:18003/we/img/alarm_icon.php?type=11B20_yellow")));
}

void TestKovraAdapter::junk_in_every_field_never_escapes() {
    // Critical level keeps the thousands of junk frames from flooding the log. Debug is restored
    // once the loops end.
    get_logger().set_console_level(LogLevel::Critical);
    config_.change([](ConfigData& c) {
        // Turns p2pquake on so that its parser also meets the junk.
        c.message_config.set_parse_flag(QStringLiteral("p2pquake_parse_551"), true);
    });
    KovraAdapter adapter(QStringLiteral("all"), catalog().KOVRA_ALL_URL);
    int frames = 0;
    for (const QString& code : KOVRA_SNAPSHOT_ORDER()) {
        // for_each_mutation calls the lambda once for each variant of the update built from
        // junk_values(), covering every code in the snapshot order.
        for_each_mutation(update(code), junk_values(), [&](const QJsonValue& frame) {
            ++frames;
            // Junk may yield no record, but any record that does come out must keep its core keys
            // as strings.
            if (const std::optional<EventRecord> r = adapter.parse(frame)) {
                // Whatever came in, the core keys have their types.
                QVERIFY(r->value(QStringLiteral("type")).isString());
                QVERIFY(r->value(QStringLiteral("event_id")).isString());
                QVERIFY(r->value(QStringLiteral("place_name")).isString());
            }
        });
    }
    // The snapshot is mutated with null, text and an empty list. Only that the walk returns is
    // checked, not its records.
    for_each_mutation(snapshot(), QJsonArray{QJsonValue(), QStringLiteral("x"), QJsonArray{}},
                      [&](const QJsonValue& frame) {
                          ++frames;
                          adapter.parse_all_sources(frame);
                      });
    get_logger().set_console_level(LogLevel::Debug);
    // More than 1000 frames shows that the mutations really ran and the loops were not empty.
    QVERIFY(frames > 1000);
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestKovraAdapter)
#include "test_kovra_adapter.moc"
