// JMA intensity ranks, labels, the area summary, forecast or warning, and the
// special estimation methods.

#include "record/event_record.h"
#include "seismology/jma_intensity.h"

#include <QJsonDocument>
#include <QtTest>

using namespace lumaris;

namespace {

// Qt Test cases that pin the behaviour of the JMA intensity helpers: reading ranks and labels from
// loose JSON values, converting P2PQuake scale codes, finding an event's highest rank and bell
// eligibility, summarising areas, deciding forecast versus warning and upgrades, classifying
// special estimation methods, judging validity, and the exported constants. Each slot ending in
// _data fills a table whose rows Qt Test feeds, one at a time, to the slot of the same name
// without the suffix, which fetches the columns and compares. These two helpers turn JSON text
// into the QJsonValue or EventRecord under test.
QJsonValue json_value(const QByteArray& text) {
    // Wrap so scalars parse too.
    return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

// Malformed JSON makes QJsonDocument::fromJson return a null document, whose object() is empty, so
// a bad literal silently becomes an empty record rather than failing here.
EventRecord rec(const char* json) {
    return EventRecord(QJsonDocument::fromJson(QByteArray(json)).object());
}

}  // namespace

// No slot depends on state left by another; each builds its own inputs from literals.
class TestJmaIntensity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rank_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("rank");  // -1: none
        // The rank scale these rows pin runs 0 to 10: 5弱 is 5, 5強 6, 6弱 7, 6強 8, 7 is 9 and any 超
        // or OVER form is 10. ASCII hyphen, full-width minus and the minus sign all read as 弱.
        QTest::newRow("6弱") << QByteArray(R"J("6弱")J") << 7;
        QTest::newRow("6-") << QByteArray(R"J("6-")J") << 7;
        QTest::newRow("震度6－ full-width minus") << QByteArray(R"J("震度6－")J") << 7;
        QTest::newRow("6 − minus sign") << QByteArray(R"J("6−")J") << 7;
        // Only half-width digits are recognised, so a full-width 6 yields no rank even with a
        // readable 弱.
        QTest::newRow("full-width digit") << QByteArray(R"J("震度６弱")J") << -1;
        // A bare JSON number and the same digit as text differ: number 5 gives rank 6, while text
        // "5" or "6" without a grade yields nothing.
        QTest::newRow("number 5") << QByteArray("5") << 6;
        QTest::newRow("text 5") << QByteArray(R"J("5")J") << -1;
        QTest::newRow("text 6") << QByteArray(R"J("6")J") << -1;
        QTest::newRow("7超") << QByteArray(R"J("7超")J") << 10;
        QTest::newRow("OVER") << QByteArray(R"J("OVER")J") << 10;
        QTest::newRow("Over") << QByteArray(R"J("Over")J") << 10;
        QTest::newRow("5強") << QByteArray(R"J("5強")J") << 6;
        QTest::newRow("5 + with a blank") << QByteArray(R"J(" 5 +")J") << 6;
        QTest::newRow("6＋") << QByteArray(R"J("6＋")J") << 8;
        // Only the traditional 強 counts; the simplified 强 leaves the value unreadable.
        QTest::newRow("simplified 强 is not read") << QByteArray(R"J("5强")J") << -1;
        QTest::newRow("3弱 has no grade") << QByteArray(R"J("3弱")J") << -1;
        QTest::newRow("4超") << QByteArray(R"J("4超")J") << 10;
        QTest::newRow("震度3") << QByteArray(R"J("震度3")J") << 3;
        QTest::newRow("7") << QByteArray(R"J("7")J") << 9;
        // Two-digit numbers are read as P2PQuake scale codes, so 45 and 46 both land on rank 5 and
        // 70 on rank 9.
        QTest::newRow("code 45") << QByteArray("45") << 5;
        QTest::newRow("code 46") << QByteArray("46") << 5;
        QTest::newRow("code 10") << QByteArray("10") << 1;
        QTest::newRow("code 70") << QByteArray("70") << 9;
        QTest::newRow("code -1") << QByteArray("-1") << -1;
        QTest::newRow("number 3") << QByteArray("3") << 3;
        QTest::newRow("number 0") << QByteArray("0") << 0;
        // Fractional numbers go through a separate band table: 4.7 gives 5, 5.4 gives 6, 5.9 gives
        // 7, 6.4 gives 8, 6.5 gives 9, while 3.5 gives none.
        QTest::newRow("decimal 4.7") << QByteArray("4.7") << 5;
        QTest::newRow("decimal 3.5") << QByteArray("3.5") << -1;
        QTest::newRow("decimal 5.4") << QByteArray("5.4") << 6;
        QTest::newRow("decimal 5.9") << QByteArray("5.9") << 7;
        QTest::newRow("decimal 6.4") << QByteArray("6.4") << 8;
        QTest::newRow("decimal 6.5") << QByteArray("6.5") << 9;
        QTest::newRow("null") << QByteArray("null") << -1;
        QTest::newRow("true") << QByteArray("true") << -1;
        QTest::newRow("list") << QByteArray("[3]") << -1;
        // An enormous number saturates at rank 9, not at the 超 rank 10.
        QTest::newRow("huge number") << QByteArray("1e300") << 9;
        QTest::newRow("empty text") << QByteArray(R"J("")J") << -1;
    }
    void rank() {
        QFETCH(QByteArray, value);
        QFETCH(int, rank);
        const auto r = shindo_rank(json_value(value));
        // value_or(-1) folds an empty optional into the -1 that the table uses for no rank.
        QCOMPARE(r.value_or(-1), rank);
    }

    void scale_codes() {
        // Code 46 has no text label yet has a decimal 4.6, so text and decimal conversion accept
        // different code sets.
        QCOMPARE(p2pquake_scale_to_shindo_text(QJsonValue(46)), QString());
        QCOMPARE(p2pquake_scale_to_shindo_text(QJsonValue(45)), QStringLiteral("5弱"));
        QCOMPARE(p2pquake_scale_to_shindo_text(QJsonValue(60)), QStringLiteral("6強"));
        // A numeric string is accepted as a code just like a JSON number.
        QCOMPARE(p2pquake_scale_to_shindo_text(QJsonValue(QStringLiteral("55"))),
                 QStringLiteral("6弱"));
        QCOMPARE(p2pquake_scale_to_shindo_text(QJsonValue(-1)), QString());
        QCOMPARE(p2pquake_scale_to_shindo_text(QJsonValue()), QString());
        QCOMPARE(p2pquake_scale_to_decimal(QJsonValue(46)).value_or(-1), 4.6);
        // 45.9 gives 4.5, so the fraction is dropped before scaling: 45 becomes 4.5.
        QCOMPARE(p2pquake_scale_to_decimal(QJsonValue(45.9)).value_or(-1), 4.5);
        QVERIFY(!p2pquake_scale_to_decimal(QJsonValue(-1)));
        QVERIFY(!p2pquake_scale_to_decimal(QJsonValue(33)));
        QVERIFY(!p2pquake_scale_to_decimal(QJsonValue(true)));
        QVERIFY(!p2pquake_scale_to_decimal(QJsonValue(QStringLiteral("abc"))));
        // Only whole instrumental values map to a rank; 4.2, negatives and NaN give none.
        QCOMPARE(instrumental_shindo_to_rank(4.0).value_or(-1), 4);
        QVERIFY(!instrumental_shindo_to_rank(-0.5));
        QVERIFY(!instrumental_shindo_to_rank(4.2));
        QVERIFY(!instrumental_shindo_to_rank(std::nan("")));
    }

    void highest_rank() {
        // The point with scale 55 raises the result above max_scale 40 to rank 7, which reaches
        // the bell threshold; the non-object point "x" is skipped.
        const EventRecord p2p = rec(
            R"J({"source_type":"p2pquake","max_scale":40,"points":[{"scale":55},{"scale":30},"x"]})J");
        QCOMPARE(max_jma_shindo_rank(p2p).value_or(-1), 7);
        QVERIFY(jma_shindo_meets_nhk_bell_threshold(p2p));
        // Without top-level fields, maxScale and points under raw_data are read; the highest is
        // code 50, rank 6, one short of the bell.
        const EventRecord raw_points = rec(
            R"J({"source_type":"p2pquake","raw_data":{"earthquake":{"maxScale":50},"points":[{"scale":45}]}})J");
        QCOMPARE(max_jma_shindo_rank(raw_points).value_or(-1), 6);
        QVERIFY(!jma_shindo_meets_nhk_bell_threshold(raw_points));
        // The result is the maximum over every field: raw WarnArea Shindo1 6強 gives 8, beating 5+
        // (6) in wolfx_warn_areas and epiIntensity 4.
        const EventRecord wolfx = rec(
            R"J({"source_type":"wolfx_jma_eew","epiIntensity":"4","raw_data":{"WarnArea":{"Shindo1":"6強","Shindo2":"5弱"}},"wolfx_warn_areas":[{"shindo1":"5+","shindo2":"4"}]})J");
        QCOMPARE(max_jma_shindo_rank(wolfx).value_or(-1), 8);
        // WarnArea may be a list, and both lowercase shindo1 and capitalised Shindo2 keys are
        // read, so 6- gives 7.
        const EventRecord list = rec(
            R"J({"source_type":"jma","raw_data":{"WarnArea":[{"shindo1":"3"},{"Shindo2":"6-"}]}})J");
        QCOMPARE(max_jma_shindo_rank(list).value_or(-1), 7);
        // An unreadable label and an empty record both yield no rank.
        QVERIFY(!max_jma_shindo_rank(rec(R"J({"source_type":"jma","intensity":"不明"})J")));
        QVERIFY(!max_jma_shindo_rank(rec(R"J({})J")));
    }

    void labels_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("label");
        QTest::newRow("number 3") << QByteArray("3") << "3";
        QTest::newRow("number 7") << QByteArray("7") << "7";
        QTest::newRow("code 45") << QByteArray("45") << "5弱";
        QTest::newRow("5-") << QByteArray(R"J("5-")J") << "5弱";
        QTest::newRow("6+") << QByteArray(R"J("6+")J") << "6強";
        QTest::newRow("震度 5 弱") << QByteArray(R"J("震度5 弱")J") << "5弱";
        // Any 超 form collapses to the single label 7超, whatever digit precedes it.
        QTest::newRow("7超") << QByteArray(R"J("7超")J") << "7超";
        QTest::newRow("3超") << QByteArray(R"J("3超")J") << "7超";
        // Text that yields no rank keeps its trimmed text as the label; only null and booleans
        // give an empty string.
        QTest::newRow("text 5 keeps the digit") << QByteArray(R"J("5")J") << "5";
        QTest::newRow("other text kept") << QByteArray(R"J(" 不明 ")J") << "不明";
        QTest::newRow("null") << QByteArray("null") << "";
        QTest::newRow("boolean") << QByteArray("false") << "";
    }
    void labels() {
        QFETCH(QByteArray, value);
        QFETCH(QString, label);
        QCOMPARE(jma_intensity_group_label(json_value(value)), label);
    }

    void area_summary() {
        // Numeric 2 and text "2" fall into one group, groups are ordered from highest intensity
        // down, names are joined with 、 and groups with ；.
        const QJsonArray areas = QJsonDocument::fromJson(R"J([
            {"name":"日高地方中部","intensity":2},{"name":"渡島地方東部","intensity":"2"},
            {"name":"十勝地方中部","intensity":1}])J")
                                     .array();
        QCOMPARE(
            format_jma_intensity_areas_detail(areas),
            QStringLiteral("各地震度详情：震度2：日高地方中部、渡島地方東部；震度1：十勝地方中部"));
        const QJsonArray zeros =
            QJsonDocument::fromJson(
                R"J([{"name":"A","intensity":0},{"name":"B","intensity":"0"}])J")
                .array();
        // Areas at intensity 0 are dropped, and when nothing is left the result is an empty string
        // with no heading.
        QCOMPARE(format_jma_intensity_areas_detail(zeros), QString());
        const QJsonArray repeated =
            QJsonDocument::fromJson(
                R"J([{"name":"A","intensity":"5弱"},{"name":"A","intensity":"5-"},{"name":" ","intensity":"7"},
                {"name":"C","intensity":"不明"},{"name":"D","intensity":"6強"}])J")
                .array();
        // A name repeated under equivalent labels (5弱, 5-) appears once, a blank name is skipped,
        // and an unrankable label such as 不明 forms its own group after the ranked ones.
        QCOMPARE(format_jma_intensity_areas_detail(repeated),
                 QStringLiteral("各地震度详情：震度6強：D；震度5弱：A；震度不明：C"));
        QCOMPARE(format_jma_intensity_areas_detail(QJsonArray()), QString());
        // Non-array input gives an empty string.
        QCOMPARE(format_jma_intensity_areas_detail(QJsonValue(QStringLiteral("x"))), QString());
    }

    void warn_type_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("type");
        // The answer is either 警報 or 予報; these rows pin the precedence: warn_area_type over
        // info_type, and info_type over raw isWarn.
        QTest::newRow("info_type wins over isWarn")
            << QByteArray(
                   R"J({"source_type":"jma","info_type":"警報","raw_data":{"isWarn":false}})J")
            << "警報";
        QTest::newRow("warn_area_type first")
            << QByteArray(
                   R"J({"source_type":"wolfx_jma_eew","warn_area_type":"予報","info_type":"警報"})J")
            << "予報";
        // Simplified-character text containing 警报 is normalised to 警報.
        QTest::newRow("simplified forms")
            << QByteArray(R"J({"source_type":"jma","info_type":"紧急地震速报（警报）"})J")
            << "警報";
        QTest::newRow("isWarn true")
            << QByteArray(R"J({"source_type":"jma","raw_data":{"isWarn":true}})J") << "警報";
        QTest::newRow("isWarn false")
            << QByteArray(R"J({"source_type":"jma","raw_data":{"isWarn":false}})J") << "予報";
        // A title is matched with either full-width or half-width parentheses around the type.
        QTest::newRow("title in full-width parentheses")
            << QByteArray(
                   R"J({"source_type":"wolfx_jma_eew","raw_data":{"Title":"緊急地震速報（予報）"}})J")
            << "予報";
        QTest::newRow("title in half-width parentheses")
            << QByteArray(R"J({"source_type":"jma","title":"緊急地震速報(警報)"})J") << "警報";
        QTest::newRow("infoTypeName")
            << QByteArray(R"J({"source_type":"jma","raw_data":{"infoTypeName":"予報"}})J")
            << "予報";
        // In a WarnArea list one 警報 item outweighs 予報 items; Type and type keys are both read.
        QTest::newRow("warn area items")
            << QByteArray(
                   R"J({"source_type":"jma","raw_data":{"WarnArea":[{"Type":"予報"},{"type":"警報"}]}})J")
            << "警報";
        QTest::newRow("warn area object")
            << QByteArray(R"J({"source_type":"jma","raw_data":{"WarnArea":{"Type":"予報"}}})J")
            << "予報";
        // Only sources in JMA_EEW_SOURCE_TYPES are classified; other sources give an empty string
        // even with an explicit info_type.
        QTest::newRow("other sources")
            << QByteArray(R"J({"source_type":"p2pquake_eew","info_type":"警報"})J") << "";
        QTest::newRow("nothing") << QByteArray(R"J({"source_type":"jma"})J") << "";
    }
    void warn_type() {
        QFETCH(QByteArray, json);
        QFETCH(QString, type);
        QCOMPARE(jma_eew_warn_type(rec(json.constData())), type);
    }

    void upgrade() {
        const EventRecord warning = rec(R"J({"source_type":"jma","info_type":"警報"})J");
        const EventRecord forecast = rec(R"J({"source_type":"jma","info_type":"予報"})J");
        // An upgrade needs the current record to be 警報 while the previous type is anything else,
        // an empty previous type included.
        QVERIFY(jma_eew_upgraded_to_alert(warning, QStringLiteral("予報")));
        QVERIFY(jma_eew_upgraded_to_alert(warning, QString()));
        // A simplified-character previous 警报 already counts as a warning, so no upgrade is
        // reported.
        QVERIFY(!jma_eew_upgraded_to_alert(warning, QStringLiteral("警报")));
        QVERIFY(!jma_eew_upgraded_to_alert(forecast, QStringLiteral("予報")));
    }

    void special_methods_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("plum");
        QTest::addColumn<bool>("level");
        QTest::addColumn<bool>("ipf1");
        QTest::addColumn<bool>("deep");
        // Method precedence is PLUM, then Level, then IPF; the losing flags are cleared, not just
        // the method text.
        QTest::newRow("plum beats level")
            << QByteArray(R"J({"isAssumption":true,"OriginalText":"35 04 00"})J") << "PLUM" << true
            << false << false << false;
        // Telegram text beginning with code 35 marks Level, and trailing fields after it do not
        // matter.
        QTest::newRow("telegram 35 is level")
            << QByteArray(R"J({"OriginalText":"35 04 00 240101"})J") << "Level" << false << true
            << false << false;
        QTest::newRow("telegram 36 is not plum") << QByteArray(R"J({"originalText":"36 04 00"})J")
                                                 << "" << false << false << false << false;
        QTest::newRow("level in the title")
            << QByteArray(R"J({"Title":"緊急地震速報（最大予測震度のみ）"})J") << "Level" << false
            << true << false << false;
        QTest::newRow("level in the code type")
            << QByteArray(R"J({"codeType":"Ｍ、最大予測震度のみ"})J") << "Level" << false << true
            << false << false;
        // Spaces and full-width parentheses in the epicenter accuracy text still match the
        // single-station IPF form.
        QTest::newRow("single-station IPF")
            << QByteArray(R"J({"Accuracy":{"Epicenter":"IPF 法 （1 点）"}})J") << "IPF" << false
            << false << true << false;
        QTest::newRow("IPF with half-width parentheses")
            << QByteArray(R"J({"accuracyEpicenter":"IPF法(1点)"})J") << "IPF" << false << false
            << true << false;
        QTest::newRow("IPF hidden by level")
            << QByteArray(R"J({"OriginalText":"35","accuracyEpicenter":"IPF法(1点)"})J") << "Level"
            << false << true << false << false;
        // Deep needs a depth above 150 after rounding: 151 qualifies, 150 does not, and "150.5"
        // rounds to even 150.
        QTest::newRow("depth 150 is not deep")
            << QByteArray(R"J({"Depth":150})J") << "" << false << false << false << false;
        QTest::newRow("depth 151 is deep")
            << QByteArray(R"J({"Depth":151})J") << "深発" << false << false << false << true;
        QTest::newRow("depth 150.5 rounds to even")
            << QByteArray(R"J({"depth":"150.5"})J") << "" << false << false << false << false;
        // The deep flag is independent of the method: with PLUM present the method stays PLUM
        // while is_deep is still true.
        QTest::newRow("deep and plum") << QByteArray(R"J({"isAssumption":true,"Depth":400})J")
                                       << "PLUM" << true << false << false << true;
        // A depth string that is not numeric is ignored rather than treated as deep.
        QTest::newRow("depth not a number")
            << QByteArray(R"J({"Depth":"deep"})J") << "" << false << false << false << false;
    }
    void special_methods() {
        QFETCH(QByteArray, json);
        QFETCH(QString, method);
        QFETCH(bool, plum);
        QFETCH(bool, level);
        QFETCH(bool, ipf1);
        QFETCH(bool, deep);
        const JmaEewSpecial s = classify_jma_eew_special(QJsonDocument::fromJson(json).object());
        QCOMPARE(s.method, method);
        QCOMPARE(s.is_plum, plum);
        QCOMPARE(s.is_level, level);
        QCOMPARE(s.is_ipf1, ipf1);
        QCOMPARE(s.is_deep, deep);
    }

    void validity() {
        QVERIFY(intensity_valid(QJsonValue(QStringLiteral("5弱"))));
        QVERIFY(intensity_valid(QJsonValue(3)));
        // Each placeholder text, including "0", blanks and the empty string, counts as no
        // intensity.
        for (const char* bad : {"0", "不明", "/", "//", "None", "null", "-", " ", ""}) {
            QVERIFY2(!intensity_valid(QJsonValue(QString::fromUtf8(bad))), bad);
        }
        // Numeric zero, null and booleans are invalid as well.
        QVERIFY(!intensity_valid(QJsonValue(0)));
        QVERIFY(!intensity_valid(QJsonValue()));
        QVERIFY(!intensity_valid(QJsonValue(true)));
    }

    void constants() {
        // Rank 7 on the scale above is 6弱, so the bell needs at least 6弱.
        QCOMPARE(JMA_NHK_BELL_MIN_RANK, 7);
        QCOMPARE(NHK_BELL_SOURCE_TYPES(), QSet<QString>({QStringLiteral("p2pquake")}));
        QCOMPARE(JMA_EEW_SOURCE_TYPES(),
                 QSet<QString>({QStringLiteral("jma"), QStringLiteral("wolfx_jma_eew")}));
        // The valid set holds exactly twelve P2PQuake scale codes.
        QCOMPARE(P2P_VALID_SCALE_CODES().size(), 12);
    }
};

// QTEST_GUILESS_MAIN creates only a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestJmaIntensity)
#include "test_jma_intensity.moc"
