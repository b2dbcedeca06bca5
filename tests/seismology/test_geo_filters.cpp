// Distance, coordinates, the three user filters, weather levels and the epicentral
// intensity for alerts.

#include "config/config_sections.h"
#include "record/event_record.h"
#include "seismology/geo_filters.h"

#include <QJsonDocument>
#include <QtTest>

#include <cmath>

using namespace lumaris;

namespace {

// Invalid JSON yields an empty object, so a broken literal becomes an empty record rather than an
// error.
EventRecord rec(const char* json) {
    return EventRecord(QJsonDocument::fromJson(QByteArray(json)).object());
}

// Each call returns a fresh default MessageConfig, so no two tests share filter settings.
MessageConfig message_config() {
    return MessageConfig();
}

}  // namespace

// The test slots are defined inline. Each table-driven slot pairs with a *_data slot that declares
// the columns it fetches.
class TestGeoFilters : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void haversine() {
        // Beijing to Shanghai must come out within 0.5 km of 1067.3 km, and identical points give
        // exactly zero.
        QVERIFY(std::abs(haversine_km(39.9042, 116.4074, 31.2304, 121.4737) - 1067.3) < 0.5);
        QCOMPARE(haversine_km(30.0, 104.0, 30.0, 104.0), 0.0);
        // Antipodes: half the circumference, asin clamped at 1.
        QVERIFY(std::abs(haversine_km(0, 0, 0, 180) - 3.14159265358979 * 6371.0) < 1e-6);
        // Inputs far outside valid ranges must still give a finite distance, not NaN.
        QVERIFY(std::isfinite(haversine_km(500, -999, 91, 1e6)));
    }

    void coordinates_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("has");
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::newRow("numbers") << QByteArray(R"({"latitude": 30.6, "longitude": 104.1})") << true
                                 << 30.6 << 104.1;
        QTest::newRow("text") << QByteArray(R"({"latitude": "30.6", "longitude": " 104.1 "})")
                              << true << 30.6 << 104.1;
        // Exactly 0,0 counts as no position, so an event there is treated as having no
        // coordinates.
        QTest::newRow("origin has no position")
            << QByteArray(R"({"latitude": 0, "longitude": 0})") << false << 0.0 << 0.0;
        QTest::newRow("missing") << QByteArray(R"({})") << false << 0.0 << 0.0;
        // Null or an empty string reads as 0 rather than failing, so the pair keeps its position
        // as long as it is not 0,0.
        QTest::newRow("null latitude counts as 0")
            << QByteArray(R"({"latitude": null, "longitude": 104.1})") << true << 0.0 << 104.1;
        QTest::newRow("empty longitude counts as 0")
            << QByteArray(R"({"latitude": 30.6, "longitude": ""})") << true << 30.6 << 0.0;
        // A non-numeric string or a boolean in either field fails the whole pair.
        QTest::newRow("not a number")
            << QByteArray(R"({"latitude": "north", "longitude": 104.1})") << false << 0.0 << 0.0;
        QTest::newRow("boolean") << QByteArray(R"({"latitude": true, "longitude": 104.1})") << false
                                 << 0.0 << 0.0;
        // There is no range check, so 500 is returned as given.
        QTest::newRow("absurd but numeric")
            << QByteArray(R"({"latitude": 500, "longitude": 1})") << true << 500.0 << 1.0;
    }
    void coordinates() {
        QFETCH(QByteArray, json);
        QFETCH(bool, has);
        QFETCH(double, lat);
        QFETCH(double, lon);
        // lat and lon are compared only when a position is expected.
        const auto c = event_coordinates(rec(json.constData()));
        QCOMPARE(c.has_value(), has);
        if (has) {
            QCOMPARE(c->first, lat);
            QCOMPARE(c->second, lon);
        }
    }

    void magnitude_filter_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("minimum");
        QTest::addColumn<bool>("passes");
        // The minimum is inclusive: 3.0 passes at a minimum of 3.0, while 2.9 fails.
        QTest::newRow("report below")
            << QByteArray(R"({"type":"report","magnitude":2.9})") << "report" << 3.0 << false;
        QTest::newRow("report at")
            << QByteArray(R"({"type":"report","magnitude":3.0})") << "report" << 3.0 << true;
        // Only reports are held to the minimum. Warnings, tsunami records without a magnitude,
        // typhoon records and weather pass at any minimum.
        QTest::newRow("warning is not filtered")
            << QByteArray(R"({"type":"warning","magnitude":1.0})") << "warning" << 3.0 << true;
        QTest::newRow("tsunami without magnitude")
            << QByteArray(R"({"type":"report","is_tsunami":true})") << "report" << 3.0 << true;
        QTest::newRow("typhoon") << QByteArray(R"({"type":"report","talvo_typhoon":true})")
                                 << "report" << 3.0 << true;
        QTest::newRow("minimum 0")
            << QByteArray(R"({"type":"report","magnitude":0.1})") << "report" << 0.0 << true;
        // A missing magnitude reads as 0 and fails a positive minimum. Unreadable text also fails,
        // while numeric text passes like a number.
        QTest::newRow("missing magnitude counts as 0")
            << QByteArray(R"({"type":"report"})") << "report" << 3.0 << false;
        QTest::newRow("text magnitude")
            << QByteArray(R"({"type":"report","magnitude":"4.1"})") << "report" << 3.0 << true;
        QTest::newRow("unreadable magnitude fails")
            << QByteArray(R"({"type":"report","magnitude":"big"})") << "report" << 3.0 << false;
        // An empty type argument makes the filter take the type from the record, so this warning
        // still skips the minimum.
        QTest::newRow("type taken from the record")
            << QByteArray(R"({"type":"warning","magnitude":1.0})") << "" << 3.0 << true;
        QTest::newRow("weather is not filtered")
            << QByteArray(R"({"type":"weather"})") << "weather" << 3.0 << true;
    }
    void magnitude_filter() {
        QFETCH(QByteArray, json);
        QFETCH(QString, type);
        QFETCH(double, minimum);
        QFETCH(bool, passes);
        MessageConfig config = message_config();
        config.min_report_magnitude = minimum;
        const EventRecord r = rec(json.constData());
        // A null config turns the filter off, so every row must also pass with nullptr.
        QCOMPARE(passes_magnitude_filter(r, &config, type), passes);
        QCOMPARE(passes_magnitude_filter(r, nullptr, type), true);
    }

    void geo_filter_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("radius");
        QTest::addColumn<bool>("passes");
        // Centre: Beijing (the default).
        QTest::newRow("report at the origin is filtered")
            << QByteArray(R"({"type":"report","latitude":0,"longitude":0})") << 1000.0 << false;
        QTest::newRow("warning without position is filtered")
            << QByteArray(R"({"type":"warning"})") << 1000.0 << false;
        // Volcano records, and tsunami records in the next row, pass without coordinates instead
        // of failing.
        QTest::newRow("volcano without coordinates passes")
            << QByteArray(R"({"type":"volcano"})") << 1000.0 << true;
        QTest::newRow("tsunami without coordinates passes")
            << QByteArray(R"({"type":"report","is_tsunami":true})") << 1000.0 << true;
        // Weather, whether marked by type or by the weatheralarm source, passes even far outside a
        // 10 km radius.
        QTest::newRow("weather passes wherever it is")
            << QByteArray(R"({"type":"weather","latitude":-40,"longitude":-70})") << 10.0 << true;
        QTest::newRow("weatheralarm source passes")
            << QByteArray(
                   R"({"type":"report","source_type":"weatheralarm","latitude":-40,"longitude":-70})")
            << 10.0 << true;
        // Tianjin lies roughly 110 km from the Beijing centre, well inside 1000 km.
        QTest::newRow("tianjin within 1000 km")
            << QByteArray(R"({"type":"report","latitude":39.1,"longitude":117.2})") << 1000.0
            << true;
        // These two rows place Shanghai between 1000 and 1100 km from the centre.
        QTest::newRow("shanghai outside 1000 km")
            << QByteArray(R"({"type":"report","latitude":31.2304,"longitude":121.4737})") << 1000.0
            << false;
        QTest::newRow("shanghai within 1100 km")
            << QByteArray(R"({"type":"report","latitude":31.2304,"longitude":121.4737})") << 1100.0
            << true;
        // A radius of 0 is treated as 1000 km: Tianjin stays inside and Shanghai outside.
        QTest::newRow("radius 0 behaves as 1000 km: inside")
            << QByteArray(R"({"type":"report","latitude":39.1,"longitude":117.2})") << 0.0 << true;
        QTest::newRow("radius 0 behaves as 1000 km: outside")
            << QByteArray(R"({"type":"report","latitude":31.2304,"longitude":121.4737})") << 0.0
            << false;
        // A negative radius turns the distance check off.
        QTest::newRow("negative radius lets everything pass")
            << QByteArray(R"({"type":"report","latitude":-33,"longitude":-70})") << -1.0 << true;
        // Unreadable coordinates on a report count as no position, so the report fails.
        QTest::newRow("unreadable coordinates of a report")
            << QByteArray(R"({"type":"report","latitude":"x","longitude":1})") << 1000.0 << false;
    }
    void geo_filter() {
        QFETCH(QByteArray, json);
        QFETCH(double, radius);
        QFETCH(bool, passes);
        MessageConfig config = message_config();
        config.geo_filter_enabled = true;
        config.geo_filter_radius_km = radius;
        const EventRecord r = rec(json.constData());
        // With an empty type argument the filter reads the type from the record. Once the filter
        // is disabled, every row must pass.
        QCOMPARE(passes_geo_filter(r, &config, QString()), passes);
        config.geo_filter_enabled = false;
        QVERIFY(passes_geo_filter(r, &config, QString()));
    }

    // A NaN centre latitude must not reject records; the far-away report still passes.
    void geo_filter_centre_not_a_number() {
        MessageConfig config = message_config();
        config.geo_filter_enabled = true;
        config.geo_filter_latitude = std::nan("");
        QVERIFY(passes_geo_filter(rec(R"({"type":"report","latitude":-33,"longitude":-70})"),
                                  &config, QStringLiteral("report")));
    }

    void region_keywords() {
        // Keywords split on spaces, commas of either width, semicolons, enumeration commas and
        // tabs. Empty pieces and one-character pieces are dropped, which is why 深 and 京 vanish.
        QCOMPARE(weather_region_keywords(QStringLiteral("广东 阳江市")),
                 QStringList({QStringLiteral("广东"), QStringLiteral("阳江市")}));
        QCOMPARE(weather_region_keywords(QStringLiteral("北京，上海;;广州、深 ,\t天津；京")),
                 QStringList({QStringLiteral("北京"), QStringLiteral("上海"),
                              QStringLiteral("广州"), QStringLiteral("天津")}));
        QVERIFY(weather_region_keywords(QStringLiteral("  ")).isEmpty());
        // A keyword matches through its core, with a suffix such as 市, 自治州 or 盟 removed: 阳江市
        // matches text that says 阳江.
        QVERIFY(weather_region_keyword_matches(QStringLiteral("阳江市"),
                                               QStringLiteral("阳江发布暴雨预警")));
        QVERIFY(weather_region_keyword_matches(QStringLiteral("延边朝鲜族自治州"),
                                               QStringLiteral("延边朝鲜族发布")));
        QVERIFY(!weather_region_keyword_matches(QStringLiteral("京市"),
                                                QStringLiteral("北京发布")));  // core too short
        // A keyword that is only a suffix leaves no usable core and never matches, even identical
        // text.
        QVERIFY(!weather_region_keyword_matches(QStringLiteral("市"), QStringLiteral("市")));
        QVERIFY(weather_region_keyword_matches(QStringLiteral("阿拉善盟"),
                                               QStringLiteral("阿拉善发布大风预警")));
    }

    void weather_filter_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("region_on");
        QTest::addColumn<QString>("regions");
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("passes");
        // This record is shared by region and level rows; its title names the orange colour, 橙色.
        const QByteArray yangjiang =
            R"({"type":"weather","title":"阳江发布暴雨橙色预警","raw_data":{"type":"p0002002"}})";
        // 阳江市 reduces to 阳江, which appears in the title, so the region filter passes.
        QTest::newRow("region matches by core") << yangjiang << true << "广东 阳江市"
                                                << "none" << true;
        QTest::newRow("region does not match") << yangjiang << true << "北京 上海"
                                               << "none" << false;
        // With only a one-character keyword the list is empty, and the region filter lets the
        // record through.
        QTest::newRow("one-character keyword is ignored") << yangjiang << true << "京"
                                                          << "none" << true;
        // When there is no title, the region text comes from raw_data.areaDesc.
        QTest::newRow("region text from raw data")
            << QByteArray(R"({"type":"weather","raw_data":{"areaDesc":"上海市浦东新区"}})") << true
            << "浦东新区"
            << "none" << true;
        QTest::newRow("region filter off") << yangjiang << false << "北京"
                                           << "none" << true;
        // Level modes are thresholds. orange_up passes orange and red but fails yellow and records
        // with no level; red fails orange; yellow_up fails blue.
        QTest::newRow("orange_up: orange passes") << yangjiang << false << ""
                                                  << "orange_up" << true;
        QTest::newRow("orange_up: yellow fails")
            << QByteArray(R"({"type":"weather","title":"大风黄色预警"})") << false << ""
            << "orange_up" << false;
        QTest::newRow("orange_up: no level fails")
            << QByteArray(R"({"type":"weather","title":"雷电预警"})") << false << ""
            << "orange_up" << false;
        QTest::newRow("orange_up: red passes")
            << QByteArray(R"({"type":"weather","title":"高温红色预警"})") << false << ""
            << "orange_up" << true;
        QTest::newRow("red: orange fails") << yangjiang << false << ""
                                           << "red" << false;
        QTest::newRow("yellow_up: blue fails")
            << QByteArray(R"({"type":"weather","title":"大风蓝色预警"})") << false << ""
            << "yellow_up" << false;
        // An unrecognized mode acts as none, so a record with no level passes.
        QTest::newRow("unknown mode counts as none")
            << QByteArray(R"({"type":"weather","title":"雷电预警"})") << false << ""
            << "purple" << true;
        // Typhoon records skip both the region and the level filter.
        QTest::newRow("typhoon passes")
            << QByteArray(R"({"type":"weather","is_typhoon":true,"title":"台风"})") << true
            << "北京"
            << "red" << true;
        // Earthquake reports are not weather and ignore these filters.
        QTest::newRow("earthquake reports are not weather")
            << QByteArray(R"({"type":"report","place_name":"四川"})") << true << "北京"
            << "red" << true;
        // The weatheralarm source makes a report count as weather, so the red threshold rejects a
        // title that names no colour.
        QTest::newRow("weatheralarm source is weather")
            << QByteArray(R"({"type":"report","source_type":"weatheralarm","title":"雷电预警"})")
            << false << ""
            << "red" << false;
    }
    void weather_filter() {
        QFETCH(QByteArray, json);
        QFETCH(bool, region_on);
        QFETCH(QString, regions);
        QFETCH(QString, level);
        QFETCH(bool, passes);
        MessageConfig config = message_config();
        config.weather_region_filter_enabled = region_on;
        config.weather_region_filter = regions;
        config.weather_level_filter = level;
        QCOMPARE(passes_weather_filter(rec(json.constData()), &config, QString()), passes);
    }

    void should_accept() {
        MessageConfig config = message_config();
        config.min_report_magnitude = 3.0;
        config.geo_filter_enabled = true;
        config.weather_level_filter = QStringLiteral("red");
        // Rejected on magnitude alone, even though it sits at the centre.
        QVERIFY(!should_accept_message(
            rec(R"({"type":"report","magnitude":2.0,"latitude":39.9,"longitude":116.4})"), &config,
            QStringLiteral("report")));
        // Passes the magnitude check but lies far outside the default radius.
        QVERIFY(!should_accept_message(
            rec(R"({"type":"report","magnitude":5.0,"latitude":-33,"longitude":-70})"), &config,
            QStringLiteral("report")));
        QVERIFY(should_accept_message(
            rec(R"({"type":"report","magnitude":5.0,"latitude":39.9,"longitude":116.4})"), &config,
            QStringLiteral("report")));
        // Weather goes through the level filter: blue fails the red mode and red passes.
        QVERIFY(!should_accept_message(rec(R"({"type":"weather","title":"大风蓝色预警"})"), &config,
                                       QStringLiteral("weather")));
        QVERIFY(should_accept_message(rec(R"({"type":"weather","title":"大风红色预警"})"), &config,
                                      QStringLiteral("weather")));
        // A null config accepts everything, even an empty record.
        QVERIFY(should_accept_message(rec(R"({})"), nullptr, QString()));
    }

    void weather_level_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("level");
        // Each row fixes which level a field yields. Codes are compared regardless of case, as the
        // P0002004 row shows.
        QTest::newRow("cma code red") << QByteArray(R"({"raw_data":{"type":"p0005001"}})") << "red";
        QTest::newRow("cma code blue, any case")
            << QByteArray(R"({"warning_type":"P0002004"})") << "blue";
        // An English colour word after an underscore is found.
        QTest::newRow("english word after underscore")
            << QByteArray(R"({"raw_data":{"type":"11B20_yellow"}})") << "yellow";
        QTest::newRow("short code alone") << QByteArray(R"({"warning_type":"0041"})") << "blue";
        QTest::newRow("short code after a slash")
            << QByteArray(R"({"warning_type":"11B/0044"})") << "red";
        // White, written in Chinese or in English, is folded into blue.
        QTest::newRow("white counts as blue") << QByteArray(R"({"title":"白色预警"})") << "blue";
        QTest::newRow("chinese orange") << QByteArray(R"({"title":"暴雨橙色预警"})") << "orange";
        // Among Chinese colours the leftmost wins: 黄色 before 红色 gives yellow.
        QTest::newRow("leftmost chinese colour")
            << QByteArray(R"({"title":"黄色预警升级为红色预警"})") << "yellow";
        // An English word in severity takes priority over a Chinese colour in the title.
        QTest::newRow("english word wins over chinese")
            << QByteArray(R"({"title":"红色预警","severity":"Orange"})") << "orange";
        QTest::newRow("white word") << QByteArray(R"({"severity":"WHITE alert"})") << "blue";
        // A code written directly against Chinese characters is not a separate word and is not
        // recognized.
        QTest::newRow("code against an ideograph is not a word")
            << QByteArray(R"({"title":"预警p0005001中"})") << QString();
        // English colour words are matched inside longer words, so reddish counts as red.
        QTest::newRow("colour inside a longer word")
            << QByteArray(R"({"description":"reddish sky"})") << "red";
        QTest::newRow("nothing") << QByteArray(R"({"title":"雷电预警"})") << QString();
        QTest::newRow("empty record") << QByteArray(R"({})") << QString();
        QTest::newRow("weather_level field") << QByteArray(R"({"weather_level":"蓝色"})") << "blue";
        // Non-string fields are skipped rather than converted.
        QTest::newRow("wrong types are skipped")
            << QByteArray(R"({"title":["红色"],"description":{"x":"红色"},"warning_type":true})")
            << QString();
    }
    void weather_level() {
        QFETCH(QByteArray, json);
        QFETCH(QString, level);
        const auto found = extract_weather_level(rec(json.constData()));
        // No level compares as an empty string.
        QCOMPARE(found.value_or(QString()), level);
    }

    void epi_for_alert_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("value");  // 0: none
        // Text with a 度 suffix is read as its number.
        QTest::newRow("text with 度") << QByteArray(R"({"epi_intensity":"6度"})") << 6.0;
        QTest::newRow("number") << QByteArray(R"({"intensity":5.5})") << 5.5;
        // Sources in the exclusion set give no value even when an intensity is present, and the
        // source check ignores case.
        QTest::newRow("taiwan warning excluded")
            << QByteArray(R"({"source_type":"cwa-eew","intensity":5})") << 0.0;
        QTest::newRow("jma excluded, any case")
            << QByteArray(R"({"source_type":"JMA","intensity":5})") << 0.0;
        // Zero and negative intensities count as none.
        QTest::newRow("zero") << QByteArray(R"({"intensity":0})") << 0.0;
        QTest::newRow("negative") << QByteArray(R"({"intensity":-2})") << 0.0;
        // Blank or null fields are skipped, and the next candidate field is used.
        QTest::newRow("blank skipped")
            << QByteArray(R"({"intensity":" ","maxIntensity":7})") << 7.0;
        QTest::newRow("null skipped")
            << QByteArray(R"({"intensity":null,"MaxIntensity":"8"})") << 8.0;
        // The first present, non-blank field decides: an unreadable VI gives none rather than
        // falling through to 6.
        QTest::newRow("first present is unreadable")
            << QByteArray(R"({"intensity":"VI","max_intensity":6})") << 0.0;
        QTest::newRow("boolean is not a number") << QByteArray(R"({"intensity":true})") << 0.0;
        // raw_data is used only when the record's own fields give nothing, and a raw_data that is
        // not an object gives none.
        QTest::newRow("raw data") << QByteArray(R"({"raw_data":{"epiIntensity":"5.5"}})") << 5.5;
        QTest::newRow("raw data Intensity")
            << QByteArray(R"({"raw_data":{"Intensity":"4 度"}})") << 4.0;
        QTest::newRow("record wins over raw data")
            << QByteArray(R"({"intensity":3,"raw_data":{"epiIntensity":9}})") << 3.0;
        QTest::newRow("nothing") << QByteArray(R"({"raw_data":[1]})") << 0.0;
    }
    void epi_for_alert() {
        QFETCH(QByteArray, json);
        QFETCH(double, value);
        const auto v = effective_epi_for_alert(rec(json.constData()));
        // A table value of 0 means no result is expected.
        if (value == 0.0) {
            QVERIFY(!v.has_value());
        } else {
            QVERIFY(v.has_value());
            QCOMPARE(*v, value);
        }
    }

    void source_sets() {
        // The no-China-estimate set has 11 entries and equals the Taiwan/Japan alert exclusion
        // set. The report max-shindo set holds exactly four sources.
        QCOMPARE(SOURCE_NO_CHINA_EPI_ESTIMATE().size(), 11);
        QCOMPARE(SOURCE_NO_CHINA_EPI_ESTIMATE(), SOURCE_TW_JP_ALERT_EXCLUDE());
        QVERIFY(SOURCE_NO_CHINA_EPI_ESTIMATE().contains(QStringLiteral("cwa-eew")));
        QCOMPARE(SOURCE_JP_TW_REPORT_MAX_SHINDO(),
                 QSet<QString>({QStringLiteral("cwa"), QStringLiteral("jma_eq"),
                                QStringLiteral("p2pquake"), QStringLiteral("wolfx_jma_eqlist")}));
    }
};

QTEST_GUILESS_MAIN(TestGeoFilters)
#include "test_geo_filters.moc"
