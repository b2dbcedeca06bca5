// NowQuake's CENC intensity reports: event fields, stations, the duplicate key shared by
// pushes and the first fetch, contours (Base64 of Zstandard text) with every way they can be
// damaged, and the event id as one path segment of the fetch.
#include "adapter_fixture.h"
#include "adapters/adapter_registry.h"
#include "adapters/nowquake_adapter.h"
#include "base/logger.h"
#include "loopback_http.h"
#include "support/log_capture.h"

#include <QtConcurrent>

#include <zstd.h>

using namespace lumaris;

namespace {

QByteArray compress(const QByteArray& input, bool with_size) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    // with_size decides whether the frame header records the decompressed size. The contour rows
    // use both forms, so the decoder is tested when it can presize its output and when it has to
    // grow it.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    // Sizing the buffer with ZSTD_compressBound, the worst case for this input, lets one
    // ZSTD_compress2 call finish the whole frame. The buffer is then cut down to the n bytes
    // actually written.
    QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(input.size()))),
                   Qt::Uninitialized);
    const size_t n = ZSTD_compress2(cctx, out.data(), static_cast<size_t>(out.size()),
                                    input.constData(), static_cast<size_t>(input.size()));
    ZSTD_freeCCtx(cctx);
    out.resize(static_cast<qsizetype>(n));
    return out;
}

// Gives standard Base64 with '=' padding, the form the forecast member carries inside the event
// JSON.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// A JSON list of `size` bytes (white space inside the brackets).
QByteArray padded_list(qsizetype size) {
    // For example, size 5 gives "[   ]". That is an empty JSON list exactly size bytes long, so a
    // test can land a decompressed size on a byte boundary. It needs size of at least 2. A long
    // run of spaces compresses to a small fraction of its length, which is what makes the bomb
    // rows cheap to send.
    QByteArray big(size, ' ');
    big[0] = '[';
    big[size - 1] = ']';
    return big;
}

// One intensity-6 polygon whose ring closes on its first point. Each contour encoding variant must
// give back this object unchanged.
const QByteArray kContours =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"intensity":6},)"
    R"("geometry":{"type":"Polygon","coordinates":[[[102.0,29.5],[102.2,29.5],[102.1,29.7],[102.0,29.5]]]}}]})";

// An event as the service pushes it.
QJsonObject nq_event(const QByteArray& patch = {}) {
    // The base has spaces around hypocenter, info and one city, happen_time in epoch milliseconds,
    // and a second station with pga as text and pgv null. These let the expected records show
    // trimming, time conversion and number coercion.
    const QJsonObject base = QJsonDocument::fromJson(R"({"type":"data","eq_id":"CC20231115061320",
        "hypocenter":" 四川甘孜州泸定县 ","happen_time":1700000000000,"magnitude":5.2,
        "latitude":29.59,"longitude":102.08,"depth":12,"update_time":"2023-11-15 06:20:00",
        "maxintensity":7,"info":" 本次地震最大烈度7度 ","stations":[
        {"longitude":102.1,"latitude":29.6,"int":6.8,"pga":210.5,"pgv":18.2,
         "location_name":{"province":"四川省","city":" 甘孜藏族自治州","county":"泸定县",
                          "town":"磨西镇","placename":"磨西"}},
        {"longitude":102.3,"latitude":29.9,"int":4.1,"pga":"35.0","pgv":null}]})")
                                 .object();
    // With no patch the base goes back untouched instead of being passed through
    // test::merge_patch.
    if (patch.isEmpty()) {
        return base;
    }
    return test::merge_patch(base, QJsonDocument::fromJson(patch).object());
}

}  // namespace

// Each slot named X_data fills the rows that slot X runs once per row. home_ and config_ are built
// with the test object and live across every slot.
class TestNowquakeAdapter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { get_logger().set_console_level(LogLevel::Debug); }
    void events_data();
    void events();
    void pushes_share_one_duplicate_key();
    void stations_data();
    void stations();
    void contours_data();
    void contours();
    void output_limit_is_exact();
    void base64_data();
    void base64();
    void event_path_data();
    void event_path();
    void fetch_reads_lastid_then_event();
    void fetch_refuses_bad_ids_data();
    void fetch_refuses_bad_ids();
    void junk_anywhere_never_crashes();

private:
    test::TestHome home_;
    test::TestConfig config_;
};

void TestNowquakeAdapter::events_data() {
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");

    // happen_time 1700000000000 ms is 2023-11-14 22:13:20 UTC. The expected shock_time, 06:13:20
    // the next day, is that moment at UTC+8. maxintensity comes out under both max_intensity and
    // maxIntensity. With no forecast there is no contour member.
    QTest::newRow("full event")
        << QByteArray()
        << QByteArray(R"({"type":"report","source_type":"cenc-ir","place_name":"四川甘孜州泸定县",
            "shock_time":"2023-11-15 06:13:20","magnitude":5.2,"latitude":29.59,"longitude":102.08,
            "depth":12,"organization":"中国地震台网中心地震烈度速报","event_id":"CC20231115061320",
            "max_intensity":7,"maxIntensity":7,"cenc_ir_intensity_info_text":"本次地震最大烈度7度"})")
        << QStringList{QStringLiteral("cenc_ir_contour_geojson")};
    QTest::newRow("Beijing time text")
        << QByteArray(R"({"happen_time":"2023-11-15 06:13:20"})")
        << QByteArray(R"({"shock_time":"2023-11-15 06:13:20"})") << QStringList();
    QTest::newRow("unreadable time kept")
        << QByteArray(R"({"happen_time":"昨天夜里"})") << QByteArray(R"({"shock_time":"昨天夜里"})")
        << QStringList();
    // A maximum intensity of 0 becomes null under both output names, not 0.
    QTest::newRow("maximum intensity 0 is null")
        << QByteArray(R"({"maxintensity":0})")
        << QByteArray(R"({"max_intensity":null,"maxIntensity":null})") << QStringList();
    // Numeric text such as "5.6" is parsed. Text that isn't a number, and the empty string, become
    // 0.
    QTest::newRow("numbers as text, junk as 0")
        << QByteArray(R"({"magnitude":"5.6","depth":"深","latitude":"","maxintensity":"6"})")
        << QByteArray(R"({"magnitude":5.6,"depth":0,"latitude":0,"max_intensity":6})")
        << QStringList();
    // A blank eq_id makes the id from "nowquake_", the shock time, and the coordinates with one
    // decimal: latitude 30 gives "30.0", longitude 104 gives "104.0".
    QTest::newRow("id made from time and place")
        << QByteArray(R"({"eq_id":" ","latitude":30,"longitude":104})")
        << QByteArray(R"({"event_id":"nowquake_2023-11-15 06:13:20_30.0_104.0"})") << QStringList();
    QTest::newRow("no place") << QByteArray(R"({"hypocenter":""})")
                              << QByteArray(R"({"place_name":"未知地区"})") << QStringList();
    // Blank info drops the info text member. A stations value that is not an array drops the
    // station JSON member.
    QTest::newRow("no info, no stations")
        << QByteArray(R"({"info":"  ","stations":{"a":1}})") << QByteArray(R"({"type":"report"})")
        << QStringList{QStringLiteral("cenc_ir_intensity_info_text"),
                       QStringLiteral("cenc_ir_instrument_intensity_json")};
    QTest::newRow("no type is an event")
        << QByteArray(R"({"type":null})") << QByteArray(R"({"type":"report"})") << QStringList();
    // Rows with an empty expected are pushes that parse turns into no record: heartbeats, unknown
    // types, and events that lack both id and place, or both place and time, even when eq_id is
    // present.
    QTest::newRow("heartbeat") << QByteArray(R"({"type":"heartbeat"})") << QByteArray()
                               << QStringList();
    QTest::newRow("other type") << QByteArray(R"({"type":"notice"})") << QByteArray()
                                << QStringList();
    QTest::newRow("neither id nor place")
        << QByteArray(R"({"eq_id":null,"hypocenter":null})") << QByteArray() << QStringList();
    QTest::newRow("neither place nor time")
        << QByteArray(R"({"hypocenter":" ","happen_time":""})") << QByteArray() << QStringList();
}

// Each row uses a fresh adapter, so duplicate suppression left over from an earlier row cannot
// hide this row's record.
void TestNowquakeAdapter::events() {
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    NowquakeCencintAdapter adapter(QStringLiteral("cenc-ir"), QString());
    const std::optional<EventRecord> r = adapter.parse(nq_event(patch));
    test::check_record(r, expected, absent);
    if (r) {
        // raw_data must equal the input exactly, including the untrimmed spaces that the
        // normalized members lose.
        QCOMPARE(r->value(QStringLiteral("raw_data")).toObject(), nq_event(patch));
    }
}

void TestNowquakeAdapter::pushes_share_one_duplicate_key() {
    // Creating the adapter through the registry by class name checks that it is registered, as
    // well as its organization name.
    auto adapter = AdapterRegistry::instance().create(QStringLiteral("NowquakeCencintAdapter"),
                                                      QStringLiteral("cenc-ir"), QString());
    QVERIFY(adapter);
    QCOMPARE(adapter->get_organization_name(), NOWQUAKE_CENCINT_ORG);
    const QJsonObject first = nq_event();
    QVERIFY(adapter->parse(first));
    QVERIFY2(!adapter->parse(first), "the same event twice");
    // Another member that is not in the key changes nothing.
    QVERIFY(!adapter->parse(nq_event(R"({"info":"更新说明"})")));
    // One more station: a new record of the same event.
    QJsonObject more = first;
    // The added station carries only int 3, so the array grows from the base's two stations to
    // three.
    QJsonArray stations = more.value(QStringLiteral("stations")).toArray();
    stations.append(QJsonObject{{QStringLiteral("int"), 3}});
    more.insert(QStringLiteral("stations"), stations);
    const std::optional<EventRecord> grown = adapter->parse(more);
    QVERIFY(grown);
    QCOMPARE(grown->event_id(), QStringLiteral("CC20231115061320"));
    QCOMPARE(grown->value(QStringLiteral("cenc_ir_instrument_intensity_json")).toArray().size(), 3);
    // Each of update time, magnitude and maximum intensity counts on its own.
    QVERIFY(adapter->parse(test::merge_patch(
        more, QJsonObject{{QStringLiteral("update_time"), QStringLiteral("06:30")}})));
    QVERIFY(adapter->parse(test::merge_patch(
        more, QJsonObject{{QStringLiteral("update_time"), QStringLiteral("06:30")},
                          {QStringLiteral("magnitude"), 5.3}})));
    QVERIFY(adapter->parse(test::merge_patch(
        more, QJsonObject{{QStringLiteral("update_time"), QStringLiteral("06:30")},
                          {QStringLiteral("magnitude"), 5.3},
                          {QStringLiteral("maxintensity"), 8}})));
    // Back to the first: it differs from the last one, so it is produced again.
    QVERIFY(adapter->parse(first));
}

void TestNowquakeAdapter::stations_data() {
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");

    // A normalized station carries both naming styles: stlo/longitude, stla/latitude, INT and
    // estimateInt from int, PGA, PGV, and the capitalized location parts, trimmed. The original
    // int stays as well.
    QTest::newRow("full station")
        << QByteArray(R"({"longitude":102.1,"latitude":29.6,"int":6.8,"pga":210.5,"pgv":18.2,
            "location_name":{"province":"四川省","city":" 甘孜藏族自治州 ","county":"泸定县",
            "town":"磨西镇","placename":"磨西"}})")
        << QByteArray(R"({"stlo":102.1,"longitude":102.1,"stla":29.6,"latitude":29.6,"INT":6.8,
            "estimateInt":6.8,"PGA":210.5,"PGV":18.2,"Province":"四川省","City":"甘孜藏族自治州",
            "County":"泸定县","Town":"磨西镇","placeName":"磨西","int":6.8})")
        << QStringList();
    // A station's own INT wins over int, but estimateInt is still taken from int.
    QTest::newRow("own INT kept, estimateInt still added")
        << QByteArray(R"({"int":5,"INT":4.5})") << QByteArray(R"({"INT":4.5,"estimateInt":5})")
        << QStringList();
    // Numeric text is parsed. Text that isn't a number, null, and missing members, including the
    // coordinates, all become 0.
    QTest::newRow("missing and junk numbers are 0")
        << QByteArray(R"({"pga":"强","pgv":null,"int":"3.5"})")
        << QByteArray(R"({"PGA":0,"PGV":0,"INT":3.5,"stlo":0,"stla":0})") << QStringList();
    // Missing location parts become empty strings, but a blank placename is left out entirely.
    QTest::newRow("empty place name left out")
        << QByteArray(R"({"location_name":{"province":"云南省","placename":" "}})")
        << QByteArray(R"({"Province":"云南省","City":"","Town":""})")
        << QStringList{QStringLiteral("placeName")};
    // A location_name that is not an object is passed through as it is, with no split members.
    QTest::newRow("location not an object")
        << QByteArray(R"({"location_name":"泸定"})") << QByteArray(R"({"location_name":"泸定"})")
        << QStringList{QStringLiteral("Province"), QStringLiteral("placeName")};
}

void TestNowquakeAdapter::stations() {
    QFETCH(QByteArray, station);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    NowquakeCencintAdapter adapter(QStringLiteral("cenc-ir"), QString());
    QJsonObject e = nq_event();
    // The station sits between the number 7 and the string "x", so the result shows that entries
    // which are not objects are dropped rather than turned into empty stations.
    e.insert(QStringLiteral("stations"),
             QJsonArray{QJsonDocument::fromJson(station).object(), 7, QStringLiteral("x")});
    const std::optional<EventRecord> r = adapter.parse(e);
    QVERIFY(r);
    const QJsonArray normalized =
        r->value(QStringLiteral("cenc_ir_instrument_intensity_json")).toArray();
    QCOMPARE(normalized.size(), 1);  // entries that are no objects are left out
    // The one normalized station is wrapped in an EventRecord so the same member checks as the
    // events test apply.
    test::check_record(EventRecord(normalized.at(0).toObject()), expected, absent);
}

void TestNowquakeAdapter::contours_data() {
    QTest::addColumn<QJsonValue>("forecast");
    QTest::addColumn<QByteArray>("expected");  // empty: no contours
    QTest::addColumn<bool>("logged");          // the debug line of a failed decoding

    const QByteArray list = R"([{"type":"Feature","properties":{"intensity":5}}])";
    const QString plain = b64(compress(kContours, true));
    QTest::newRow("object") << QJsonValue(plain) << kContours << false;
    // A decoded list is wrapped as the features of a new FeatureCollection.
    QTest::newRow("list becomes a collection")
        << QJsonValue(b64(compress(list, true)))
        << QByteArray(R"({"type":"FeatureCollection","features":)" + list + "}") << false;
    // The forecast text can itself be a JSON string literal, and its outer quotes are stripped
    // before Base64 decoding.
    QTest::newRow("quoted once more")
        << QJsonValue(QStringLiteral("\"") + plain + QStringLiteral("\"")) << kContours << false;
    QTest::newRow("quoted with escapes")
        << QJsonValue(QStringLiteral("\"") + plain.left(8) +
                      QStringLiteral("\\u%1").arg(plain.at(8).unicode(), 4, 16, QLatin1Char('0')) +
                      plain.mid(9) + QStringLiteral("\""))
        << kContours << false;
    QTest::newRow("single quotes cut")
        << QJsonValue(QStringLiteral("'") + plain + QStringLiteral("'")) << kContours << false;
    // CR and LF inside the Base64 text must be skipped. The second insert position counts the
    // newline already added at 20.
    QTest::newRow("wrapped in lines")
        << QJsonValue(QString::fromLatin1(compress(kContours, true).toBase64())
                          .insert(20, QLatin1Char('\n'))
                          .insert(50, QStringLiteral("\r\n")))
        << kContours << false;
    QTest::newRow("no content size")
        << QJsonValue(b64(compress(kContours, false))) << kContours << false;
    // Two frames back to back, the second without a content size, are decoded in turn and joined:
    // {"a": followed by [1,2]} gives {"a":[1,2]}.
    QTest::newRow("two frames") << QJsonValue(b64(compress(R"({"a":)", true) +
                                                  compress(R"([1,2]})", false)))
                                << QByteArray(R"({"a":[1,2]})") << false;
    // Missing, blank, empty-quoted and non-string forecasts count as no contours at all. They are
    // not decoding failures, so nothing is logged.
    QTest::newRow("missing") << QJsonValue() << QByteArray() << false;
    QTest::newRow("blank") << QJsonValue(QStringLiteral("  ")) << QByteArray() << false;
    QTest::newRow("empty quotes") << QJsonValue(QStringLiteral("\"\"")) << QByteArray() << false;
    QTest::newRow("not text") << QJsonValue(QJsonObject{
                                     {QStringLiteral("type"), QStringLiteral("FeatureCollection")}})
                              << QByteArray() << false;
    // The text decodes to valid JSON, but the number 42 is neither object nor list, so it is
    // dropped without a failure line.
    QTest::newRow("JSON number inside")
        << QJsonValue(b64(compress("42", true))) << QByteArray() << false;
    QTest::newRow("not Base64") << QJsonValue(QStringLiteral("这不是Base64!!@@##")) << QByteArray()
                                << true;
    // Base64 of plain JSON with no compression has to fail in the Zstandard step.
    QTest::newRow("not Zstandard") << QJsonValue(b64(kContours)) << QByteArray() << true;
    // Cutting 6 bytes off the end leaves a frame that is incomplete.
    QTest::newRow("truncated") << QJsonValue(b64(compress(kContours, true).chopped(6)))
                               << QByteArray() << true;
    QTest::newRow("not JSON inside")
        << QJsonValue(b64(compress("{\"type\":", true))) << QByteArray() << true;
    // 64 × 1024 × 1024 = 67,108,864 bytes of valid JSON. For these rows to pass, that has to
    // exceed the output limit, both when the header declares the size and when the decoder must
    // discover it while growing.
    const QByteArray bomb = padded_list(64LL * 1024 * 1024);
    QTest::newRow("bomb") << QJsonValue(b64(compress(bomb, true))) << QByteArray() << true;
    QTest::newRow("bomb without content size")
        << QJsonValue(b64(compress(bomb, false))) << QByteArray() << true;
}

void TestNowquakeAdapter::contours() {
    QFETCH(QJsonValue, forecast);
    QFETCH(QByteArray, expected);
    QFETCH(bool, logged);
    NowquakeCencintAdapter adapter(QStringLiteral("cenc-ir"), QString());
    QJsonObject e = nq_event();
    e.insert(QStringLiteral("forecast"), forecast);
    // The log capture covers only the parse call, so it sees only this row's lines. Every parse
    // logs contour=yes or contour=no.
    std::optional<EventRecord> r;
    {
        test::LogCapture log;
        r = adapter.parse(e);
        QCOMPARE(log.contains(QStringLiteral("[cenc-ir/nowquake] forecast 解压失败: ")), logged);
        QVERIFY(log.contains(expected.isEmpty() ? QStringLiteral("contour=no")
                                                : QStringLiteral("contour=yes")));
    }
    QVERIFY2(r, "the record is kept whatever the contours");
    QCOMPARE(r->event_id(), QStringLiteral("CC20231115061320"));
    if (expected.isEmpty()) {
        QVERIFY(!r->contains(QStringLiteral("cenc_ir_contour_geojson")));
    } else {
        QCOMPARE(r->value(QStringLiteral("cenc_ir_contour_geojson")).toObject(),
                 QJsonDocument::fromJson(expected).object());
    }
}

// Checks the limit at the exact boundary, with and without a content size in the header. Exactly
// NOWQUAKE_FORECAST_MAX_BYTES must decode byte for byte. One byte more must fail with an error
// that names the limit.
void TestNowquakeAdapter::output_limit_is_exact() {
    for (const bool with_size : {true, false}) {
        const QByteArray at_limit = padded_list(NOWQUAKE_FORECAST_MAX_BYTES);
        QString error;
        const std::optional<QByteArray> whole = nowquake_zstd_decompress(
            compress(at_limit, with_size), NOWQUAKE_FORECAST_MAX_BYTES, &error);
        QVERIFY2(whole, qPrintable(error));
        QCOMPARE(whole->size(), at_limit.size());
        QVERIFY(*whole == at_limit);
        const std::optional<QByteArray> over = nowquake_zstd_decompress(
            compress(padded_list(NOWQUAKE_FORECAST_MAX_BYTES + 1), with_size),
            NOWQUAKE_FORECAST_MAX_BYTES, &error);
        QVERIFY(!over);
        QVERIFY2(error.contains(QString::number(NOWQUAKE_FORECAST_MAX_BYTES)), qPrintable(error));
    }
}

void TestNowquakeAdapter::base64_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    // Every length remainder, with and without padding, against Qt's encoder.
    for (int size = 0; size < 7; ++size) {
        const QByteArray bytes = QByteArray("\xff\x00\x80zst", size);
        QTest::addRow("%d bytes", size) << bytes.toBase64() << true;
        QTest::addRow("%d bytes, no padding", size)
            << bytes.toBase64(QByteArray::OmitTrailingEquals) << true;
    }
    // Line breaks may fall anywhere, even inside a four-character group.
    QTest::newRow("line breaks") << QByteArray("QU\r\nJD\nRA==\n") << true;
    // Five characters leave a remainder of one, which no byte count can produce.
    QTest::newRow("one character too many") << QByteArray("QUJDR") << false;
    // Padding is accepted only at the very end, and at most two '=' characters.
    QTest::newRow("padding inside") << QByteArray("QQ==QUJD") << false;
    QTest::newRow("three padding") << QByteArray("QQ===") << false;
    // The URL-safe alphabet ('-' and '_') is refused rather than mapped.
    QTest::newRow("URL alphabet") << QByteArray("-_-_") << false;
    QTest::newRow("not ASCII") << QByteArray("QUJ\xe4") << false;
    QTest::newRow("NUL") << QByteArray("QU\0D", 4) << false;
}

void TestNowquakeAdapter::base64() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const std::optional<QByteArray> got = nowquake_base64_decode(text);
    QCOMPARE(got.has_value(), valid);
    if (valid) {
        QByteArray compact = text;
        // The reference decoding is Qt's fromBase64 of the same text with CR and LF removed.
        compact.replace("\r", "").replace("\n", "");
        QCOMPARE(*got, QByteArray::fromBase64(compact));
    }
}

void TestNowquakeAdapter::event_path_data() {
    QTest::addColumn<QString>("eq_id");
    QTest::addColumn<QString>("path");  // empty: refused

    // An empty path means refused. An accepted id becomes exactly one percent-encoded segment
    // after /event/.
    QTest::newRow("plain") << "CC20231115061320"
                           << "/event/CC20231115061320";
    QTest::newRow("unreserved kept") << "a-b_c.d~e"
                                     << "/event/a-b_c.d~e";
    // Encoding '/' as %2F keeps ".." inside one segment, so the path cannot step up a level.
    QTest::newRow("climbing out") << "../x"
                                  << "/event/..%2Fx";
    QTest::newRow("slash and query") << "a/b?c"
                                     << "/event/a%2Fb%3Fc";
    // The '%' itself is encoded, so "%2F" in an id becomes "%252F" and is never read as a slash.
    QTest::newRow("fragment, percent, space") << "a#b%2F c"
                                              << "/event/a%23b%252F%20c";
    // Non-ASCII ids are encoded byte by byte from their UTF-8 form.
    QTest::newRow("Chinese") << "泸定"
                             << "/event/%E6%B3%B8%E5%AE%9A";
    // A whole id of "." or ".." is refused, since it would be a dot segment. So are control
    // characters, including DEL and C1, and any id longer than NOWQUAKE_MAX_EQ_ID_LENGTH. An id
    // exactly that long is kept.
    QTest::newRow("dot") << "."
                         << "";
    QTest::newRow("dot dot") << ".."
                             << "";
    QTest::newRow("newline") << "a\nb"
                             << "";
    QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("x") << "";
    QTest::newRow("DEL") << "a\x7f"
                         << "";
    QTest::newRow("C1 control") << QStringLiteral("a") + QChar(0x85) << "";
    QTest::newRow("10 kB") << QString(10000, QLatin1Char('a')) << "";
    QTest::newRow("longest kept") << QString(NOWQUAKE_MAX_EQ_ID_LENGTH, QLatin1Char('a'))
                                  << QStringLiteral("/event/") +
                                         QString(NOWQUAKE_MAX_EQ_ID_LENGTH, QLatin1Char('a'));
}

void TestNowquakeAdapter::event_path() {
    QFETCH(QString, eq_id);
    QFETCH(QString, path);
    QString error;
    const std::optional<QString> got = nowquake_event_path(eq_id, &error);
    if (path.isEmpty()) {
        QVERIFY(!got);
        QVERIFY(!error.isEmpty());
        // A refusal must set an error but keep it short, so the 10000-character id is not copied
        // into it.
        QVERIFY2(error.size() < 200, "the log line never carries a long id");
    } else {
        QCOMPARE(got.value_or(QString()), path);
    }
}

namespace {

// fetch_latest_event blocks, and the loopback server answers on this thread. The fetch therefore
// runs on a pool thread while qWait keeps this thread's event loop turning; without that the two
// would wait on each other. The adapter is captured by reference, and the loop keeps it alive
// until the worker returns.
std::optional<EventRecord> fetch_on_worker(NowquakeCencintAdapter& adapter, const QString& base) {
    QFuture<std::optional<EventRecord>> f = QtConcurrent::run(
        [&adapter, base] { return adapter.fetch_latest_event(5, nullptr, base); });
    // The server lives on this thread: keep its event loop turning.
    while (!f.isFinished()) {
        QTest::qWait(10);
    }
    return f.result();
}

}  // namespace

void TestNowquakeAdapter::fetch_reads_lastid_then_event() {
    test::LoopbackHttpServer server;
    // The id from /lastid is trimmed before it is used in the /event path.
    server.route("/lastid", {200, R"({"eq_id":" CC20231115061320 "})", {}, {}});
    QJsonObject e = nq_event();
    e.remove(QStringLiteral("type"));  // the HTTP answer carries none
    server.route("/event/CC20231115061320",
                 {200, QJsonDocument(e).toJson(QJsonDocument::Compact), {}, {}});
    NowquakeCencintAdapter adapter(QStringLiteral("cenc-ir"), QString());
    const std::optional<EventRecord> r = fetch_on_worker(adapter, server.url(""));
    QVERIFY(r);
    QCOMPARE(r->event_id(), QStringLiteral("CC20231115061320"));
    // The HTTP answer has no type member, yet the record's raw object carries type "data".
    QCOMPARE(r->raw_object().value(QStringLiteral("type")).toString(), QStringLiteral("data"));
    // The same event pushed afterwards is no new record.
    QVERIFY(!adapter.parse(nq_event()));
    // Nothing new on the server: the second fetch gives nothing either.
    QVERIFY(!fetch_on_worker(adapter, server.url("")));

    // Failures: one warning each, nothing produced.
    struct Case {
        // Each Case holds the /lastid body, the status and body of /event/CC1, and the warning
        // text expected after the log prefix.
        QByteArray lastid;
        int event_status;
        QByteArray event_body;
        QString log;
    };
    // An empty eq_id or a /lastid body that is not an object gives the /lastid message. A 500
    // status, or an event body that is not an object or not JSON, gives the fetch-failure message.
    // Each case must log exactly once.
    const QList<Case> cases = {
        {R"({"eq_id":""})", 200, "{}", QStringLiteral("/lastid 无有效 eq_id")},
        {R"([1,2])", 200, "{}", QStringLiteral("/lastid 无有效 eq_id")},
        {R"({"eq_id":"CC1"})", 500, "{}", QStringLiteral("首连拉取最新烈度速报失败: HTTP 500")},
        {R"({"eq_id":"CC1"})", 200, "[]", QStringLiteral("首连拉取最新烈度速报失败: ")},
        {R"({"eq_id":"CC1"})", 200, "not json", QStringLiteral("首连拉取最新烈度速报失败: ")},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh server and a fresh adapter, so neither earlier routes nor the
        // earlier duplicate key affect the result.
        test::LoopbackHttpServer s;
        s.route("/lastid", {200, c.lastid, {}, {}});
        s.route("/event/CC1", {c.event_status, c.event_body, {}, {}});
        NowquakeCencintAdapter fresh(QStringLiteral("cenc-ir"), QString());
        test::LogCapture log;
        QVERIFY(!fetch_on_worker(fresh, s.url("")));
        QVERIFY2(log.count(QStringLiteral("[cenc-ir/nowquake] ") + c.log) == 1,
                 qPrintable(log.text()));
    }
    // A server that is gone.
    NowquakeCencintAdapter gone(QStringLiteral("cenc-ir"), QString());
    test::LogCapture log;
    // Port 1 on loopback has no listener, so the connection fails and exactly one fetch warning is
    // expected.
    QVERIFY(!fetch_on_worker(gone, QStringLiteral("http://127.0.0.1:1")));
    QCOMPARE(log.count(QStringLiteral("[cenc-ir/nowquake] 首连拉取最新烈度速报失败: ")), 1);
}

void TestNowquakeAdapter::fetch_refuses_bad_ids_data() {
    QTest::addColumn<QByteArray>("lastid");
    QTest::addColumn<QByteArray>("requested");  // the event path asked for; empty: none

    // An id that can be encoded as one segment is requested in encoded form. No route matches it,
    // so the server answers 404. Ids that cannot be a segment produce no request at all.
    QTest::newRow("climbing out") << QByteArray(R"({"eq_id":"../x"})")
                                  << QByteArray("/event/..%2Fx");
    QTest::newRow("slash and query")
        << QByteArray(R"({"eq_id":"a/b?c"})") << QByteArray("/event/a%2Fb%3Fc");
    QTest::newRow("dot dot") << QByteArray(R"({"eq_id":".."})") << QByteArray();
    // The JSON escapes make this id contain CR LF, which would put a line break into the HTTP
    // request, so it is refused before any request is sent.
    QTest::newRow("control characters")
        << QByteArray(R"({"eq_id":"a\r\nHost: x"})") << QByteArray();
    QTest::newRow("10 kB") << R"({"eq_id":")" + QByteArray(10000, 'a') + R"("})" << QByteArray();
}

void TestNowquakeAdapter::fetch_refuses_bad_ids() {
    QFETCH(QByteArray, lastid);
    QFETCH(QByteArray, requested);
    test::LoopbackHttpServer server;
    server.route("/lastid", {200, lastid, {}, {}});
    NowquakeCencintAdapter adapter(QStringLiteral("cenc-ir"), QString());
    test::LogCapture log;
    QVERIFY(!fetch_on_worker(adapter, server.url("")));
    QCOMPARE(log.count(QStringLiteral("[cenc-ir/nowquake] 首连拉取最新烈度速报失败: ")), 1);
    QVERIFY2(log.text().size() < 2000, "the log never carries a long id");
    // Nothing reached the server but /lastid and, for an id that can be a segment, that one
    // event path (answered 404 here).
    QCOMPARE(server.requests("/lastid"), 1);
    // None of the decoded forms of the odd ids may ever reach the server as a path.
    QCOMPARE(server.requests("/x"), 0);
    QCOMPARE(server.requests("/a/b?c"), 0);
    QCOMPARE(server.requests("/event/a/b?c"), 0);
    if (!requested.isEmpty()) {
        QCOMPARE(server.requests(requested), 1);
        QVERIFY(log.contains(QStringLiteral("HTTP 404")));
    }
}

void TestNowquakeAdapter::junk_anywhere_never_crashes() {
    // A real Base64 forecast is included so that the varied events also travel through the contour
    // decoding.
    QJsonObject e = nq_event();
    e.insert(QStringLiteral("forecast"), b64(compress(kContours, true)));
    const QJsonArray junk{QJsonValue(),       true,         -1,           1e300,
                          QStringLiteral(""), QJsonArray(), QJsonObject()};
    int produced = 0;
    // Every variant gets a fresh adapter, so duplicate suppression cannot hide one variant's
    // record behind another's. Beyond not crashing, at least one variant must still yield a
    // record.
    test::for_each_mutation(e, junk, [&](const QJsonValue& v) {
        NowquakeCencintAdapter adapter(QStringLiteral("cenc-ir"), QString());
        produced += adapter.parse(v) ? 1 : 0;
    });
    QVERIFY(produced > 0);
}

// The test needs no GUI, but it does need the event loop that qWait drives for the loopback
// server.
QTEST_GUILESS_MAIN(TestNowquakeAdapter)
#include "test_nowquake_adapter.moc"
