/*
 * Runs the inspect tool in-process through run_tool, which feeds bytes as standard input and
 * parses each standard-output line back into a JSON object, so each test states which records,
 * display texts, colours and flags an adapter makes from captured frames. Data-driven slots pair a
 * *_data table with a checker that runs the tool once per row. Helpers such as element and line
 * turn fixture files into single JSON Lines. The TestHome member gives a home directory whose
 * settings file must never appear, and the last slot runs the built executable as a separate
 * process to check its real UTF-8 output. A loopback HTTP server lets one test count page
 * requests, and a log capture lets tests read what was logged.
 */
#include "adapters/loopback_http.h"
#include "config/source_catalog.h"
#include "inspect.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;

namespace {

// Raw bytes of a fixture file, unparsed, so pretty-printed documents reach the tool just as
// stored.
QByteArray data(const QString& relative) {
    return test::read_file(test::test_data_path(relative));
}

// One JSON document as one line, for JSON Lines input.
QByteArray line(const QString& relative) {
    return test::compact_fixture(relative).toUtf8() + '\n';
}

// Outcome of one in-process run: exit code, standard output as parsed objects in print order, and
// standard error as text.
struct Result {
    int code = 0;
    // One entry per non-empty output line; a line that is not a JSON object becomes {"bad": true},
    // so counts stay right and field checks fail on it.
    QList<QJsonObject> lines;
    QString err;
};

// The program name is prepended because run takes a full argument list with argv[0] first; three
// QBuffers act as standard input, output and error, and output is split on newlines only after run
// returns.
Result run_tool(QStringList args, const QByteArray& standard_input = QByteArray()) {
    args.prepend(QStringLiteral("lumaris-inspect"));
    // Copied because QBuffer wraps a non-const byte array, even though it is opened read-only
    // here.
    QByteArray in_bytes = standard_input;
    QBuffer in(&in_bytes);
    in.open(QIODevice::ReadOnly);
    QByteArray out_bytes;
    QBuffer out(&out_bytes);
    out.open(QIODevice::WriteOnly);
    QByteArray err_bytes;
    QBuffer err(&err_bytes);
    err.open(QIODevice::WriteOnly);
    Result r;
    r.code = inspect::run(args, in, out, err);
    for (const QByteArray& l : out_bytes.split('\n')) {
        // Blank lines, including the empty piece after a trailing newline, are not records.
        if (l.isEmpty()) {
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(l, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            qWarning("not a JSON line: %s", l.constData());
            // The marker object keeps the line counted, so size and field checks fail instead of
            // silently skipping it.
            r.lines << QJsonObject{{QStringLiteral("bad"), true}};
            continue;
        }
        r.lines << doc.object();
    }
    r.err = QString::fromUtf8(err_bytes);
    return r;
}

// "T" a display text, "N" null, one letter per line.
QString text_pattern(const Result& r) {
    // A missing or non-string text counts as N; e.g. three lines with texts string, string, null
    // give "TTN".
    QString p;
    for (const QJsonObject& o : r.lines) {
        p += o.value(QStringLiteral("text")).isString() ? QLatin1Char('T') : QLatin1Char('N');
    }
    return p;
}

// Element `i` of a fixture holding a list of frames, as one JSON line.
QByteArray element(const QString& relative, int i) {
    // QJsonArray::at gives an undefined value for an index out of range, so a bad index yields the
    // line "{}" rather than a crash.
    const QJsonArray list = QJsonDocument::fromJson(data(relative)).array();
    return QJsonDocument(list.at(i).toObject()).toJson(QJsonDocument::Compact) + '\n';
}

// A line without source_name contributes an empty string, so it still shows in list comparisons.
QStringList source_names(const Result& r) {
    QStringList names;
    for (const QJsonObject& o : r.lines) {
        names << o.value(QStringLiteral("source_name")).toString();
    }
    return names;
}

}  // namespace

class TestInspect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void records_as_the_dispatch_gives_them_data();
    void records_as_the_dispatch_gives_them();
    void history_is_replayed_without_sound();
    void nowquake_first_fetch_is_not_run();
    void what_reaches_the_screen_data();
    void what_reaches_the_screen();
    void snapshots_and_replays_sound_nothing_data();
    void snapshots_and_replays_sound_nothing();
    void remarks_pages_unless_told_not_to();
    void talvo_frames_as_the_dispatch_gives_them_data();
    void talvo_frames_as_the_dispatch_gives_them();
    void bad_usage_data();
    void bad_usage();
    void settings_file_is_read_from_a_copy();
    void payload_splitting_data();
    void payload_splitting();
    void executable_prints_utf8_lines();

private:
    // Home directory given to the child process in executable_prints_utf8_lines; its settings file
    // is checked to stay absent, so neither in-process runs with -s nor the executable may create
    // one.
    test::TestHome home_;
};

// Columns: arguments after the program name, the bytes on standard input, expected source names in
// output order, one T or N letter per output line, and record keys that must be true.
void TestInspect::records_as_the_dispatch_gives_them_data() {
    const SourceCatalog& c = catalog();
    const QString wolfx = QStringLiteral("WolfxAdapter");
    const QString jma = QStringLiteral("wolfx/jma_eew.json");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QString>("texts");
    QTest::addColumn<QStringList>("flags");  // record keys that must be true, per line in order

    // With --ignore-expiry the same bulletin that the next row finds expired is printed with text.
    QTest::newRow("warning, expiry ignored")
        << QStringList{QStringLiteral("-a"), wolfx, QStringLiteral("--ignore-expiry")} << data(jma)
        << QStringList{QStringLiteral("wolfx_jma_eew")} << "T" << QStringList();
    // With neither --now nor --ignore-expiry, expiry is judged against the current clock; the
    // stored bulletin counts as expired and is still printed, with null text and _ws_expired true.
    QTest::newRow("old warning measured from the real time")
        << QStringList{QStringLiteral("-a"), wolfx} << data(jma)
        << QStringList{QStringLiteral("wolfx_jma_eew")} << "N"
        << QStringList{QStringLiteral("_ws_expired")};
    // This and the next row use --now readings two seconds apart that bracket the end of the
    // bulletin's display window: the earlier gives text, the later an expired record.
    QTest::newRow("measured from a time inside the window")
        << QStringList{QStringLiteral("-a"), wolfx, QStringLiteral("--now"),
                       QStringLiteral("2024-01-01 15:15:08")}
        << data(jma) << QStringList{QStringLiteral("wolfx_jma_eew")} << "T" << QStringList();
    QTest::newRow("measured from a time past the window")
        << QStringList{QStringLiteral("-a"), wolfx, QStringLiteral("--now"),
                       QStringLiteral("2024-01-01 15:15:10")}
        << data(jma) << QStringList{QStringLiteral("wolfx_jma_eew")} << "N"
        << QStringList{QStringLiteral("_ws_expired")};
    // The offset is honoured: read without it, in the same zone as the rows above, this reading
    // would lie past the window and give N, yet T is expected.
    QTest::newRow("measured from a time with an offset")
        << QStringList{QStringLiteral("-a"), wolfx, QStringLiteral("--now"),
                       QStringLiteral("2024-01-01T16:11:00+09:00")}
        << data(jma) << QStringList{QStringLiteral("wolfx_jma_eew")} << "T" << QStringList();
    // A bare word, a heartbeat object, a broken object and a blank line between two frames yield
    // no records and no error; only the two bulletins come out, in input order.
    QTest::newRow("JSON Lines with liveness and junk between")
        << QStringList{QStringLiteral("-a"), wolfx, QStringLiteral("--ignore-expiry")}
        << (line(QStringLiteral("wolfx/sc_eew.json")) + "ping\n{\"type\":\"heartbeat\"}\n{bad\n\n" +
            line(QStringLiteral("wolfx/cenc_eew.json")))
        << QStringList{QStringLiteral("wolfx_sc_eew"), QStringLiteral("wolfx_cenc_eew")} << "TT"
        << QStringList();
    // The same frame yields nothing on the aggregate adapter and one record when the adapter is
    // chosen by its own URL in the next row.
    QTest::newRow("Taiwan frame on the aggregate adapter")
        << QStringList{QStringLiteral("-a"), wolfx, QStringLiteral("--ignore-expiry")}
        << data(QStringLiteral("wolfx/cwa_eew.json")) << QStringList() << "" << QStringList();
    QTest::newRow("Taiwan frame on the Taiwanese URL")
        << QStringList{QStringLiteral("-u"), c.WOLFX_CWA_EEW_URL, QStringLiteral("--ignore-expiry")}
        << data(QStringLiteral("wolfx/cwa_eew.json"))
        << QStringList{QStringLiteral("wolfx_cwa_eew")} << "T" << QStringList();
    // Lists need a switch that is off by default; --all-switches turns on every such switch.
    QTest::newRow("list off by default")
        << QStringList{QStringLiteral("-a"), wolfx}
        << data(QStringLiteral("wolfx/cenc_eqlist.json")) << QStringList() << "" << QStringList();
    // Two identical list frames give one record: a repeated list is not reported again.
    QTest::newRow("list switched on, repeated list once")
        << QStringList{QStringLiteral("-a"), wolfx, QStringLiteral("--all-switches")}
        << (line(QStringLiteral("wolfx/cenc_eqlist.json")) +
            line(QStringLiteral("wolfx/cenc_eqlist.json")))
        << QStringList{QStringLiteral("wolfx_cenc")} << "T" << QStringList();
    QTest::newRow("P2PQuake earthquake information off by default")
        << QStringList{QStringLiteral("-u"), c.P2PQUAKE_WSS_URL}
        << data(QStringLiteral("p2pquake/551_noto.json")) << QStringList() << "" << QStringList();
    QTest::newRow("P2PQuake earthquake information switched on")
        << QStringList{QStringLiteral("-u"), c.P2PQUAKE_WSS_URL, QStringLiteral("--all-switches")}
        << data(QStringLiteral("p2pquake/551_noto.json")) << QStringList{QStringLiteral("p2pquake")}
        << "T" << QStringList();
    // An array frame yields nothing on the live-connection adapter, whereas the list adapter below
    // reports from the same file.
    QTest::newRow("P2PQuake array frame on the live connection")
        << QStringList{QStringLiteral("-a"), QStringLiteral("P2PQuakeWebSocketAdapter")}
        << data(QStringLiteral("p2pquake/history.json")) << QStringList() << "" << QStringList();
    // A cancellation carries no display text but is still printed, with its cancel flag set.
    QTest::newRow("P2PQuake cancellation has no display text")
        << QStringList{QStringLiteral("-a"), QStringLiteral("P2PQuakeWebSocketAdapter")}
        << data(QStringLiteral("p2pquake/556_cancel.json"))
        << QStringList{QStringLiteral("p2pquake_eew")} << "N"
        << QStringList{QStringLiteral("cancel")};
    QTest::newRow("named list adapter: every item of the array")
        << QStringList{QStringLiteral("-a"), QStringLiteral("P2PQuakeAdapter")}
        << data(QStringLiteral("p2pquake/history.json")) << QStringList{QStringLiteral("p2pquake")}
        << "T" << QStringList();

    // Inline poll body; it is sent twice and then followed by a body reporting no storm.
    const QByteArray typhoon = R"({"code":200,"msg":"success","Data":[{"tfid":"202412",
        "name":"山陀儿","isactive":"1","latitude":"21.2","longitude":"120.1",
        "points":[{"time":"2024-10-03 08:00:00","strong":"强台风","power":"15"}]}]})";
    // Three polls give one record: the first shows the storm, the identical second adds nothing,
    // and the third, with no active storm, prints nothing.
    QTest::newRow("typhoon polls: appears, unchanged, gone")
        << QStringList{QStringLiteral("-u"), c.TALVO_TYPHOON_HTTP}
        << (QJsonDocument::fromJson(typhoon).toJson(QJsonDocument::Compact) + '\n' +
            QJsonDocument::fromJson(typhoon).toJson(QJsonDocument::Compact) + '\n' +
            QByteArray(R"({"msg":"当前无台风"})") + '\n')
        << QStringList{QStringLiteral("talvo_typhoon")} << "T" << QStringList();

    // EQSC polls: lists reduced to their newest entry, an intensity-report list entry
    // given nothing (its detail would need a request), the detail body itself reported.
    const QByteArray cenc =
        R"({"No1":{"type":"reviewed","eventID":"CC.1","shockTime":"2026-01-01 10:00:00",
        "placeName":"四川泸定","magnitude":"5.1","latitude":"29.6","longitude":"102.08","depth":"12"}})";
    const QByteArray ir_list = R"({"No1":{"eventID":"IR.1","placeName":"四川泸定","magnitude":"6.8",
        "url":"https://eqsc.example/intensityReport/1"}})";
    const QByteArray ir_detail = R"({"eventInfo":{"eventID":"IR.1","placeName":"四川甘孜州泸定县",
        "magnitude":6.8,"latitude":29.59,"longitude":102.08,"shockTime":"2022-09-05 12:52:18"},
        "intensityReport":{"maxIntensity":"Ⅸ","info":"最大烈度为9度"}})";
    // Reflows a multi-line raw string into one compact JSON line, so each poll body is exactly one
    // input line.
    auto one_line = [](const QByteArray& json) -> QByteArray {
        QByteArray out = QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact);
        out.append('\n');
        return out;
    };
    // Two identical polls give one record, whose eqsc flag must be true.
    QTest::newRow("EQSC CENC list polls: new entry, unchanged")
        << QStringList{QStringLiteral("-u"),
                       c.EQSC_HTTP_BASE + QStringLiteral("/eqlistCENC.json?limit=2")}
        << (one_line(cenc) + one_line(cenc)) << QStringList{QStringLiteral("eqsc_cenc")} << "T"
        << QStringList{QStringLiteral("eqsc")};
    // The list poll alone yields nothing because its detail needs a request; the detail body fed
    // next is reported as one record.
    QTest::newRow("EQSC intensity report: the list entry alone gives nothing, the detail a report")
        << QStringList{QStringLiteral("-u"),
                       c.EQSC_HTTP_BASE + QStringLiteral("/listIntensityReportCENC.json?limit=2"),
                       QStringLiteral("--verbose")}
        << (one_line(ir_list) + one_line(ir_detail)) << QStringList{QStringLiteral("eqsc_cenc_ir")}
        << "T" << QStringList{QStringLiteral("eqsc")};

    // Two lines about one event: the update prints with text, the cancellation with null text,
    // giving TN under one source name.
    QTest::newRow("PancakesAPI: a GlobalQuake revision, then its cancellation")
        << QStringList{QStringLiteral("-a"), QStringLiteral("OpenQuakeApiAdapter"),
                       QStringLiteral("--ignore-expiry")}
        << QByteArray(
               R"({"source":"gq","type":"earthquake","action":"update","payload":{"id":"g1",)"
               R"("magnitude":6.1,"region":"Off Honshu","revisionId":2,"originTimeMs":1700000000000}})"
               "\n"
               R"({"source":"gq","type":"earthquake","action":"cancelled","payload":{"id":"g1"}})"
               "\n")
        << QStringList{QStringLiteral("openquake_gq"), QStringLiteral("openquake_gq")} << "TN"
        << QStringList();

    // NowQuake: a report, the same pushed again (nothing), then with one more station.
    const QByteArray nowquake =
        R"({"type":"data","eq_id":"CC1","hypocenter":"四川甘孜州泸定县","happen_time":1700000000000,)"
        R"("magnitude":5.2,"latitude":29.59,"longitude":102.08,"depth":12,"update_time":"06:20",)"
        R"("maxintensity":7,"info":"最大烈度7度","stations":[{"int":6.8,"pga":210}]})";
    // The same report with a second station appended, so it differs from the original only in its
    // station list.
    QByteArray grown = nowquake;
    grown.replace(R"([{"int":6.8,"pga":210}])", R"([{"int":6.8,"pga":210},{"int":4.1}])");
    // Four lines give two records: the heartbeat and the identical repeat are dropped, while the
    // grown station list counts as new.
    QTest::newRow("NowQuake: a report gaining stations, repeats dropped")
        << QStringList{QStringLiteral("-a"), QStringLiteral("NowquakeCencintAdapter")}
        << (nowquake + '\n' + R"({"type":"heartbeat","timestamp":1})" + '\n' + nowquake + '\n' +
            grown + '\n')
        << QStringList{QStringLiteral("cenc-ir"), QStringLiteral("cenc-ir")} << "TT"
        << QStringList();

    // A user's own feed, checked before it is set up in the bar.
    const QByteArray flat = R"({"placeName":"四川泸定","shockTime":"2026-01-01 10:00:00",
        "magnitude":5.1,"latitude":29.6,"longitude":102.08,"depth":12})";
    const QByteArray other = R"({"placeName":"云南大理","shockTime":"2026-01-01 11:00:00",
        "magnitude":4.0,"organization":"GlobalQuake"})";
    const QString feed = QStringLiteral("--custom-url");
    // An http URL given to --custom-url is read as a polled feed; the flat bulletin gives one
    // record named custom.
    QTest::newRow("custom HTTP feed: one poll of a flat bulletin")
        << QStringList{feed, QStringLiteral("http://feed.example/a.json"),
                       QStringLiteral("--ignore-expiry")}
        << flat << QStringList{QStringLiteral("custom")} << "T" << QStringList();
    // Three polls, the second identical to the first, give two records; the third body's
    // organization field changes its source name.
    QTest::newRow("custom HTTP feed: an unchanged body prints nothing")
        << QStringList{feed, QStringLiteral("https://feed.example/a.json"),
                       QStringLiteral("--ignore-expiry")}
        << (QJsonDocument::fromJson(flat).toJson(QJsonDocument::Compact) + '\n' +
            QJsonDocument::fromJson(flat).toJson(QJsonDocument::Compact) + '\n' +
            QJsonDocument::fromJson(other).toJson(QJsonDocument::Compact) + '\n')
        << QStringList{QStringLiteral("custom"), QStringLiteral("globalquake")} << "TT"
        << QStringList();
    // A ws URL takes one array frame and reports each element, two records from one frame.
    QTest::newRow("custom WebSocket feed: an array frame")
        << QStringList{feed, QStringLiteral("ws://feed.example/ws"),
                       QStringLiteral("--ignore-expiry")}
        << (QByteArray("[") + flat + "," + other + "]")
        << QStringList{QStringLiteral("custom"), QStringLiteral("globalquake")} << "TT"
        << QStringList();
}

// Beyond the table's columns, each output line must have a record whose source_type equals the
// line's source_name, a colour starting with #, and no internal status-only marker.
void TestInspect::records_as_the_dispatch_gives_them() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(QStringList, sources);
    QFETCH(QString, texts);
    QFETCH(QStringList, flags);
    const Result r = run_tool(args, input);
    QCOMPARE(r.code, inspect::EXIT_OK);
    QCOMPARE(source_names(r), sources);
    QCOMPARE(text_pattern(r), texts);
    for (const QJsonObject& o : r.lines) {
        const QJsonObject record = o.value(QStringLiteral("record")).toObject();
        QCOMPARE(record.value(QStringLiteral("source_type")).toString(),
                 o.value(QStringLiteral("source_name")).toString());
        QVERIFY(o.value(QStringLiteral("color")).toString().startsWith(QLatin1Char('#')));
        QVERIFY(!record.contains(QStringLiteral("_parse_status_only")));
        for (const QString& flag : flags) {
            // Every listed flag must be true on every printed line of the row.
            QCOMPARE(record.value(flag), QJsonValue(true));
        }
    }
}

// The history aggregate URL replays stored events: all three records carry _suppress_tts so
// replays stay silent, and the third comes out with no text.
void TestInspect::history_is_replayed_without_sound() {
    const Result r = run_tool({QStringLiteral("-u"), catalog().P2PQUAKE_HISTORY_AGGREGATE_URL,
                               QStringLiteral("--ignore-expiry")},
                              data(QStringLiteral("p2pquake/history.json")));
    QCOMPARE(r.code, inspect::EXIT_OK);
    QCOMPARE(source_names(r),
             (QStringList{QStringLiteral("p2pquake_tsunami"), QStringLiteral("p2pquake_eew"),
                          QStringLiteral("p2pquake_eew")}));
    QCOMPARE(text_pattern(r), QStringLiteral("TTN"));
    for (const QJsonObject& o : r.lines) {
        QCOMPARE(
            o.value(QStringLiteral("record")).toObject().value(QStringLiteral("_suppress_tts")),
            QJsonValue(true));
    }
    // Each keeps its colour: the tsunami forecast that of its highest grade (a major warning,
    // not the report colour), the early warnings the warning colour.
    QCOMPARE(r.lines.at(0).value(QStringLiteral("color")).toString(), QStringLiteral("#FF0000"));
    QCOMPARE(r.lines.at(1).value(QStringLiteral("color")).toString(), QStringLiteral("#FF0000"));
}

void TestInspect::nowquake_first_fetch_is_not_run() {
    // The deployment's NowQuake HTTP host is unset in this test; --verbose says why no fetch
    // happens anyway, and the pushed event is all there is.
    test::LogCapture log;
    // happen_time is given as text, not milliseconds, and must reach shock_time unchanged.
    const Result r = run_tool(
        {QStringLiteral("-a"), QStringLiteral("NowquakeCencintAdapter"), QStringLiteral("-v")},
        R"({"type":"data","eq_id":"CC5","hypocenter":"云南大理州漾濞县","happen_time":"2021-05-21 21:48:34",)"
        R"("magnitude":6.4,"maxintensity":8})");
    QCOMPARE(r.code, inspect::EXIT_OK);
    QCOMPARE(source_names(r), QStringList{QStringLiteral("cenc-ir")});
    const QJsonObject record = r.lines.at(0).value(QStringLiteral("record")).toObject();
    QCOMPARE(record.value(QStringLiteral("shock_time")).toString(),
             QStringLiteral("2021-05-21 21:48:34"));
    // The verbose log must hold the no-request message and must not report a failed
    // first-connection fetch, so no fetch was attempted.
    QVERIFY2(log.contains(QStringLiteral("不发出任何网络请求")), qPrintable(log.text()));
    QVERIFY(!log.contains(QStringLiteral("首连拉取最新烈度速报失败")));
}

// One row per frame of two fixture files; the checker compares only the start of the display text,
// so the rest of the text may change without failing it.
void TestInspect::what_reaches_the_screen_data() {
    QTest::addColumn<QString>("adapter");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("source_name");  // empty: nothing reaches the screen
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("color");
    const QString kovra = QStringLiteral("KovraAdapter");
    const QString whews = QStringLiteral("WhewsAdapter");
    // Fixture files holding arrays of frames; element picks one by index.
    const QString k = QStringLiteral("kovra/updates.json");
    const QString w = QStringLiteral("whews/frames.json");
    const QString red = QStringLiteral("#FF0000");
    const QString cyan = QStringLiteral("#00FFFF");
    const QString yellow = QStringLiteral("#FFFF00");

    QTest::newRow("kovra cea") << kovra << element(k, 0) << "cea"
                               << "【中国地震预警网地震预警】" << red;
    QTest::newRow("kovra jma forecast") << kovra << element(k, 2) << "jma"
                                        << "【日本气象厅  緊急地震速報  予報】" << red;
    QTest::newRow("kovra provincial 广西") << kovra << element(k, 1) << "cea-pr"
                                           << "【广西壮族自治区地震局地震预警】" << red;
    QTest::newRow("kovra cenc formal") << kovra << element(k, 4) << "cenc"
                                       << "【中国地震台网中心地震信息 正式测定】" << cyan;
    QTest::newRow("kovra chinese tsunami") << kovra << element(k, 5) << "海啸信息"
                                           << "【自然资源部海啸预警中心 第3报 黄色】" << yellow;
    QTest::newRow("kovra moment tensor") << kovra << element(k, 6) << "fssn-cmt"
                                         << "【FSSN 矩心矩张量解】" << cyan;
    QTest::newRow("kovra weather p0005001") << kovra << element(k, 9) << "weatheralarm"
                                            << "【中国气象局气象预警】" << red;
    QTest::newRow("kovra weather 11B20_yellow") << kovra << element(k, 10) << "weatheralarm"
                                                << "【中国气象局气象预警】" << yellow;
    QTest::newRow("kovra volcano") << kovra << element(k, 8) << "jma_volcano"
                                   << "【日本气象厅火山情报  噴火警報（居住地域）】" << cyan;
    // An empty expected source name means the frame must produce no line at all.
    QTest::newRow("kovra typhoon is ignored") << kovra << element(k, 11) << ""
                                              << ""
                                              << "";

    QTest::newRow("whews cea") << whews << element(w, 0) << "cea"
                               << "【中国地震预警网】" << red;
    QTest::newRow("whews jma forecast") << whews << element(w, 1) << "jma"
                                        << "【日本气象厅 紧急地震速报 予報】" << red;
    QTest::newRow("whews jma final") << whews << element(w, 2) << "jma"
                                     << "【日本气象厅 紧急地震速报 警報】最终报" << red;
    QTest::newRow("whews provincial 广西") << whews << element(w, 3) << "cea-pr"
                                           << "【广西地震局地震预警】" << red;
    QTest::newRow("whews cenc formal") << whews << element(w, 4) << "cenc"
                                       << "【中国地震台网中心正式测定】" << cyan;
    QTest::newRow("whews chinese tsunami") << whews << element(w, 5) << "tsunami"
                                           << "【自然资源部海啸预警中心 第3报 黄色】" << yellow;
    QTest::newRow("whews pacific warning") << whews << element(w, 6) << "ptwc"
                                           << "【太平洋海啸预警中心 (PTWC) 第2报 警报】" << red;
    QTest::newRow("whews pacific cancellation")
        << whews << element(w, 7) << "ptwc"
        << "【太平洋海啸预警中心 (PTWC) 第3报 解除】" << cyan;
    // The tsunami warning colour is its own, distinct from the major warning's red and the
    // cancellation's cyan.
    QTest::newRow("whews jma tsunami warning")
        << whews << element(w, 8) << "jma_tsunami"
        << "【日本气象厅海啸预警 海啸警报】" << QStringLiteral("#FF8C00");
    QTest::newRow("whews jma major tsunami warning") << whews << element(w, 9) << "jma_tsunami"
                                                     << "【日本气象厅海啸预警 大海啸警报】" << red;
    QTest::newRow("whews moment tensor") << whews << element(w, 10) << "cmt_usgs"
                                         << "【USGS 矩心矩张量解】" << cyan;
    QTest::newRow("whews weather p0005001") << whews << element(w, 11) << "weatheralarm"
                                            << "【中国气象局气象预警】" << red;
    QTest::newRow("whews weather 11B20_yellow") << whews << element(w, 12) << "weatheralarm"
                                                << "【中国气象局气象预警】" << yellow;
    QTest::newRow("whews volcano") << whews << element(w, 13) << "jma_volcano"
                                   << "【日本气象厅火山情报  噴火警報（居住地域）】" << cyan;
    QTest::newRow("whews typhoon") << whews << element(w, 14) << "whews_typhoon"
                                   << "【实时台风】" << cyan;
}

void TestInspect::what_reaches_the_screen() {
    QFETCH(QString, adapter);
    QFETCH(QByteArray, input);
    QFETCH(QString, source_name);
    QFETCH(QString, header);
    QFETCH(QString, color);
    // --no-fetch stops requests such as remarks pages, and --all-switches lets every switchable
    // kind through, so only the adapter's own filtering decides what prints.
    const Result r = run_tool({QStringLiteral("-a"), adapter, QStringLiteral("--ignore-expiry"),
                               QStringLiteral("--all-switches"), QStringLiteral("--no-fetch")},
                              input);
    QCOMPARE(r.code, inspect::EXIT_OK);
    if (source_name.isEmpty()) {
        QVERIFY(r.lines.isEmpty());
        return;
    }
    // Exactly one line per frame; a frame expanding into several records fails here.
    QCOMPARE(r.lines.size(), 1);
    const QJsonObject line = r.lines.first();
    QCOMPARE(line.value(QStringLiteral("source_name")).toString(), source_name);
    const QString text = line.value(QStringLiteral("text")).toString();
    // Prefix match only, on the part that names source and grade.
    QVERIFY2(text.startsWith(header), qPrintable(text));
    QCOMPARE(line.value(QStringLiteral("color")).toString(), color);
}

// Rows give a first-connection payload on its provider's URL and how many records it must expand
// into.
void TestInspect::snapshots_and_replays_sound_nothing_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("records");
    QTest::newRow("kovra snapshot on the kovra URL")
        << QStringList{QStringLiteral("-u"), catalog().KOVRA_ALL_URL}
        << data(QStringLiteral("kovra/initial_all.json")) << 24;
    // whews_ws_url builds the URL with a key that the checker later requires to stay out of
    // standard error.
    QTest::newRow("wejet first-connection array on the wejet URL")
        << QStringList{QStringLiteral("-u"),
                       whews_ws_url(QStringLiteral("all"), QString(), QStringLiteral("s3cret"))}
        << data(QStringLiteral("whews/replay.json")) << 11;
}

void TestInspect::snapshots_and_replays_sound_nothing() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, records);
    const Result r =
        run_tool(args + QStringList{QStringLiteral("--ignore-expiry"),
                                    QStringLiteral("--all-switches"), QStringLiteral("--no-fetch")},
                 input);
    QCOMPARE(r.code, inspect::EXIT_OK);
    QCOMPARE(r.lines.size(), records);
    // e.g. 24 records must give 24 Ts: every replayed record has text.
    QCOMPARE(text_pattern(r), QString(records, QLatin1Char('T')));
    for (const QJsonObject& o : r.lines) {
        const QJsonObject record = o.value(QStringLiteral("record")).toObject();
        // Snapshot records are muted and carry no remarks URL, so no page is fetched for them.
        QCOMPARE(record.value(QStringLiteral("_suppress_tts")), QJsonValue(true));
        QVERIFY(!record.contains(QStringLiteral("_remarks_url")));
    }
    // Single frames of the same providers are no snapshot.
    const bool kovra = args.at(1) == catalog().KOVRA_ALL_URL;
    // Without --all-switches and fed one update frame, the same URL gives one record without
    // _suppress_tts, so muting follows the snapshot shape rather than the URL.
    const Result single = run_tool(
        args + QStringList{QStringLiteral("--ignore-expiry"), QStringLiteral("--no-fetch")},
        kovra ? element(QStringLiteral("kovra/updates.json"), 0)
              : element(QStringLiteral("whews/frames.json"), 0));
    QCOMPARE(single.lines.size(), 1);
    QVERIFY(!single.lines.first()
                 .value(QStringLiteral("record"))
                 .toObject()
                 .contains(QStringLiteral("_suppress_tts")));
    // The key embedded in the URL must not be echoed in diagnostics.
    QVERIFY(!r.err.contains(QStringLiteral("s3cret")));
}

// Three ways of choosing the same adapter, by class, by URL with a key, and both; the checker
// expects the same output from each.
void TestInspect::talvo_frames_as_the_dispatch_gives_them_data() {
    QTest::addColumn<QStringList>("args");
    // The query key is a marker the checker searches for in logs, standard error and output.
    const QString url = catalog().TALVO_PROJECT_ALL_URL + QStringLiteral("?key=t0ken-s3cret");
    QTest::newRow("adapter class")
        << QStringList{QStringLiteral("-a"), QStringLiteral("TalvoProjectAdapter")};
    QTest::newRow("talvo URL with its key") << QStringList{QStringLiteral("-u"), url};
    QTest::newRow("both") << QStringList{
        QStringLiteral("-a"), QStringLiteral("TalvoProjectAdapter"), QStringLiteral("-u"), url};
}

void TestInspect::talvo_frames_as_the_dispatch_gives_them() {
    QFETCH(QStringList, args);
    // A snapshot, a history list (its newest bulletin), a batch, an increment and a late
    // lower update of the same warning (parsed, not shown); low mode shows the increment only.
    const QByteArray w1 =
        R"({"id":"e1","placeName":"四川雅安","originTime":1700000000000,"magnitude":4.1,"number":1})";
    const QByteArray w2 =
        R"({"id":"e1","placeName":"四川雅安","originTime":1700000000000,"magnitude":4.3,"number":2})";
    // r2 originates 3600000 ms, one hour, after r1, so it is the newer entry of the list built
    // below.
    const QByteArray r1 = R"({"placeName":"Kuril Islands","originTime":1700000000000})";
    const QByteArray r2 = R"({"placeName":"Kuril Islands","originTime":1700003600000})";
    // Five input lines: a snapshot holding cea (w1) and cenc (r1), a list response [r2, r1], a
    // two-item batch from gfz and emsc, the update w2, and finally w1 again.
    const QByteArray input =
        QByteArray(R"({"type":"all","md5":"x","source:cea":{"Data":)") + w1 +
        R"(},"source:cenc":{"Data":)" + r1 + "}}\n" + R"({"type":"usgslist_response","Data":[)" +
        r2 + "," + r1 + "]}\n" + R"([{"type":"update","source":"gfz","Data":)" + r1 +
        R"(},{"type":"emsc","Data":)" + r1 + "}]\n" + R"({"type":"update","source":"cea","Data":)" +
        w2 + "}\n" + R"({"type":"update","source":"cea","Data":)" + w1 + "}\n";
    test::LogCapture capture;
    const QStringList common{QStringLiteral("--ignore-expiry"), QStringLiteral("-v")};
    const Result r = run_tool(args + common, input);
    QCOMPARE(r.code, inspect::EXIT_OK);
    QStringList names = source_names(r);
    // Sorted before comparing, since the order of records across the run is not asserted here.
    names.sort();
    // Six records: two from the snapshot, one (r2) from the list, two from the batch and one for
    // w2; the late w1 with the lower number gives no line.
    QCOMPARE(names,
             (QStringList{QStringLiteral("cea"), QStringLiteral("cea"), QStringLiteral("cenc"),
                          QStringLiteral("emsc"), QStringLiteral("gfz"), QStringLiteral("usgs")}));
    QCOMPARE(text_pattern(r), QString(6, QLatin1Char('T')));
    for (const QJsonObject& o : r.lines) {
        const QJsonObject record = o.value(QStringLiteral("record")).toObject();
        QCOMPARE(record.value(QStringLiteral("talvo")), QJsonValue(true));
        QVERIFY(!record.contains(QStringLiteral("_suppress_tts")));
        // The list record must carry r2's origin time, not r1's, which shows the list was reduced
        // to its newest entry.
        if (record.value(QStringLiteral("source_type")) == QJsonValue(QStringLiteral("usgs"))) {
            QCOMPARE(record.value(QStringLiteral("shock_time")).toString(),
                     QStringLiteral("2023-11-15 07:13:20"));
        }
    }
    // The last printed record must have updates equal to 2.
    QCOMPARE(
        r.lines.last().value(QStringLiteral("record")).toObject().value(QStringLiteral("updates")),
        QJsonValue(2));

    // The low performance mode limits the bulk frames only.
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.json"));
    QFile f(settings);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"GUI_CONFIG":{"performance_mode":"low"}})");
    f.close();
    const Result low = run_tool(args + common + QStringList{QStringLiteral("-s"), settings}, input);
    QCOMPARE(low.code, inspect::EXIT_OK);
    // In low mode only the increment remains: snapshot, list and batch records are all dropped.
    QCOMPARE(source_names(low), QStringList{QStringLiteral("cea")});
    // The key must not reach the log, standard error or any printed record of either run.
    QVERIFY(!capture.contains(QStringLiteral("s3cret")));
    QVERIFY(!r.err.contains(QStringLiteral("s3cret")));
    for (const QJsonObject& o : r.lines + low.lines) {
        QVERIFY(!QJsonDocument(o).toJson().contains("s3cret"));
    }
}

void TestInspect::remarks_pages_unless_told_not_to() {
    test::LoopbackHttpServer server;
    // Serves the stored remarks page with status 200 at one path, counting how often it is
    // requested.
    server.route(
        "/warning/TS2024001.html",
        test::LoopbackHttpServer::Response{200,
                                           data(QStringLiteral("kovra/remarks/TS2024001.html")),
                                           {},
                                           test::LoopbackHttpServer::Kind::Whole});
    // Takes the tsunami frame at index 5 and points its details.htmlUrl at the local server; each
    // nested object is copied out, changed and put back, since QJsonObject::value returns a copy.
    QJsonArray frames = QJsonDocument::fromJson(data(QStringLiteral("kovra/updates.json"))).array();
    QJsonObject tsunami = frames.at(5).toObject();
    QJsonObject bulletin = tsunami.value(QStringLiteral("Data")).toObject();
    QJsonObject details = bulletin.value(QStringLiteral("details")).toObject();
    details.insert(QStringLiteral("htmlUrl"), server.url("/warning/TS2024001.html"));
    bulletin.insert(QStringLiteral("details"), details);
    tsunami.insert(QStringLiteral("Data"), bulletin);
    // The tsunami bulletin, then a warning that must not wait for its page.
    const QByteArray input = QJsonDocument(tsunami).toJson(QJsonDocument::Compact) + '\n' +
                             element(QStringLiteral("kovra/updates.json"), 0);
    const QString remarks = QStringLiteral(
        "预计此次地震引发的海啸将对我国浙江、福建沿岸造成影响。请沿岸有关单位做好防范&应对准备。");

    // Left out: no request, nothing waits.
    const Result left_out =
        run_tool({QStringLiteral("-a"), QStringLiteral("KovraAdapter"),
                  QStringLiteral("--ignore-expiry"), QStringLiteral("--no-fetch")},
                 input);
    QCOMPARE(source_names(left_out),
             (QStringList{QStringLiteral("海啸信息"), QStringLiteral("cea")}));
    const QJsonObject plain = left_out.lines.first().value(QStringLiteral("record")).toObject();
    QVERIFY(!plain.contains(QStringLiteral("tsunami_remarks")));
    QVERIFY(!plain.contains(QStringLiteral("_remarks_url")));
    QCOMPARE(server.requests("/warning/TS2024001.html"), 0);

    // Fetched: the warning goes first, the bulletin follows with its remarks.
    const Result fetched = run_tool(
        {QStringLiteral("-a"), QStringLiteral("KovraAdapter"), QStringLiteral("--ignore-expiry")},
        input);
    QCOMPARE(source_names(fetched),
             (QStringList{QStringLiteral("cea"), QStringLiteral("海啸信息")}));
    const QJsonObject record = fetched.lines.at(1).value(QStringLiteral("record")).toObject();
    QCOMPARE(record.value(QStringLiteral("tsunami_remarks")).toString(), remarks);
    // The internal _remarks_url key is removed before printing.
    QVERIFY(!record.contains(QStringLiteral("_remarks_url")));
    QVERIFY(fetched.lines.at(1)
                .value(QStringLiteral("text"))
                .toString()
                .endsWith(QStringLiteral("，") + remarks));
    // Exactly one request: the page is fetched once.
    QCOMPARE(server.requests("/warning/TS2024001.html"), 1);
}

void TestInspect::bad_usage_data() {
    // Each row must fail with the given exit code and a message fragment on standard error.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("neither adapter nor URL")
        << QStringList() << inspect::EXIT_USAGE << "--adapter or --url";
    QTest::newRow("unknown adapter")
        << QStringList{QStringLiteral("-a"), QStringLiteral("NoSuchAdapter")} << inspect::EXIT_USAGE
        << "Unknown adapter class: NoSuchAdapter";
    QTest::newRow("abstract adapter")
        << QStringList{QStringLiteral("-a"), QStringLiteral("BaseAdapter")} << inspect::EXIT_USAGE
        << "Unknown adapter class";
    QTest::newRow("unknown URL")
        << QStringList{QStringLiteral("-u"), QStringLiteral("wss://nowhere.invalid/x?token=s3cret")}
        << inspect::EXIT_USAGE << "No adapter serves this URL: wss://nowhere.invalid/x";
    QTest::newRow("unreadable time")
        << QStringList{QStringLiteral("-a"), QStringLiteral("WolfxAdapter"),
                       QStringLiteral("--now"), QStringLiteral("yesterday")}
        << inspect::EXIT_USAGE << "Unreadable --now time: yesterday";
    // --now and --ignore-expiry together are rejected as mutually exclusive.
    QTest::newRow("time and no expiry")
        << QStringList{QStringLiteral("-a"), QStringLiteral("WolfxAdapter"),
                       QStringLiteral("--now"), QStringLiteral("2024-01-01 00:00:00"),
                       QStringLiteral("--ignore-expiry")}
        << inspect::EXIT_USAGE << "exclude each other";
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--frobnicate")} << inspect::EXIT_USAGE << "frobnicate";
    QTest::newRow("missing settings file")
        << QStringList{QStringLiteral("-a"), QStringLiteral("WolfxAdapter"), QStringLiteral("-s"),
                       QStringLiteral("/nonexistent/settings.json")}
        << inspect::EXIT_USAGE << "Settings file not found";
}

void TestInspect::bad_usage() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    // Standard input carries a valid frame, so each failure comes from the arguments alone; no
    // record may be printed.
    const Result r = run_tool(args, data(QStringLiteral("wolfx/sc_eew.json")));
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY(!r.err.contains(QStringLiteral("s3cret")));
    QVERIFY(r.lines.isEmpty());
}

// The settings file given with -s is read, left byte for byte intact, and nothing is written to
// the home settings path.
void TestInspect::settings_file_is_read_from_a_copy() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("my-settings.json"));
    // The Asia/Tokyo zone under GUI_CONFIG sets how record times are shown.
    const QByteArray settings =
        R"({"config_version": "2.8.6", "GUI_CONFIG": {"performance_mode": "custom", "timezone": "Asia/Tokyo"}})";
    test::write_file(path, settings);

    const QString missing = dir.filePath(QStringLiteral("missing.json"));
    const QString payload = test::test_data_path(QStringLiteral("p2pquake/551_noto.json"));
    // Arguments after the options are input files read in order; the missing one comes first.
    const Result r =
        run_tool({QStringLiteral("-u"), catalog().P2PQUAKE_WSS_URL, QStringLiteral("-s"), path,
                  QStringLiteral("--all-switches"), missing, payload});
    // The missing input is reported; the other is still read.
    QCOMPARE(r.code, inspect::EXIT_INPUT_ERROR);
    QVERIFY(r.err.contains(missing));
    QCOMPARE(r.lines.size(), 1);
    const QJsonObject record = r.lines.at(0).value(QStringLiteral("record")).toObject();
    // The settings' own display zone: Japan time stays Japan time.
    QCOMPARE(record.value(QStringLiteral("shock_time")).toString(),
             QStringLiteral("2024-01-01 16:10:00"));
    QCOMPARE(test::read_file(path), settings);
    QVERIFY(!QFile::exists(home_.settings_file()));
}

// Only the count of pieces is checked: blank and whitespace-only lines are skipped, CRLF endings
// are accepted, and one multi-line document stays whole.
void TestInspect::payload_splitting_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("count");
    QTest::newRow("pretty-printed document") << data(QStringLiteral("wolfx/jma_eew.json")) << 1;
    QTest::newRow("array document") << data(QStringLiteral("p2pquake/history.json")) << 1;
    // {"a":1}, {"b":2} and [3] make 3 pieces; the empty and space-only lines between count as
    // none.
    QTest::newRow("JSON Lines with blank lines")
        << QByteArray("{\"a\":1}\n\n  \n{\"b\":2}\r\n[3]\n") << 3;
    // A raw newline inside a string value does not split the document, giving 1.
    QTest::newRow("raw newline inside a value")
        << QByteArray("{\"type\":\"sc_eew\",\"HypoCenter\":\"四川\n宜宾\"}") << 1;
    QTest::newRow("nothing") << QByteArray(" \n\t") << 0;
    // Text that is not JSON is split by line: three lines give three pieces.
    QTest::newRow("not JSON at all") << QByteArray("<html>\n<body>502</body>\n</html>") << 3;
}

void TestInspect::payload_splitting() {
    QFETCH(QByteArray, input);
    QFETCH(int, count);
    QCOMPARE(inspect::split_payloads(input).size(), count);
}

void TestInspect::executable_prints_utf8_lines() {
    // Runs the built binary as a child process, with HOME pointed at the test home so the user's
    // own settings are untouched.
    const QString program = QStringLiteral(LUMARIS_BINARY_DIR "/bin/lumaris-inspect");
    QVERIFY2(QFile::exists(program), qPrintable(program));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home_.path());
    process.setProcessEnvironment(env);
    process.start(program, {QStringLiteral("--adapter"), QStringLiteral("WolfxAdapter"),
                            QStringLiteral("--ignore-expiry")});
    QVERIFY(process.waitForStarted());
    // Two lines, then the write channel is closed so the tool sees end of input and exits.
    process.write(line(QStringLiteral("wolfx/jma_eew.json")) +
                  line(QStringLiteral("wolfx/sc_eew.json")));
    process.closeWriteChannel();
    // Waits up to 60000 ms, one minute, for the child to exit.
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    // trimmed drops the final newline, so split gives exactly the printed lines.
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    // Plain UTF-8, not escaped.
    QVERIFY(lines.at(0).contains(QStringLiteral("石川県能登地方").toUtf8()));
    const QJsonObject first = QJsonDocument::fromJson(lines.at(0)).object();
    QCOMPARE(first.value(QStringLiteral("source_name")).toString(),
             QStringLiteral("wolfx_jma_eew"));
    QVERIFY(QJsonDocument::fromJson(lines.at(1)).isObject());
    QVERIFY(!QFile::exists(home_.settings_file()));

    // The same QProcess is reused after the first run ended; --list-adapters must print each
    // listed adapter class name.
    process.start(program, {QStringLiteral("--list-adapters")});
    QVERIFY(process.waitForFinished(60000));
    const QByteArray names = process.readAllStandardOutput();
    for (const char* name :
         {"P2PQuakeAdapter", "P2PQuakeTsunamiAdapter", "P2PQuakeEEWAdapter",
          "P2PQuakeWebSocketAdapter", "WolfxAdapter", "KovraAdapter", "WhewsAdapter"}) {
        QVERIFY(names.contains(name));
    }
}

// Creates a QCoreApplication, with no GUI, and runs every private slot of TestInspect.
QTEST_GUILESS_MAIN(TestInspect)
#include "test_inspect.moc"
