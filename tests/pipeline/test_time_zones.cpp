/*
 * Checks the helpers that turn UTC, JST, CST and free-form time text into "yyyy-MM-dd HH:mm:ss" in
 * the display zone. The zone is not passed as an argument: use_zone installs a configuration
 * snapshot through set_current_config_source, and the helpers read it, so a case must call
 * use_zone before converting. Text that cannot be parsed comes back unchanged, while blank input
 * becomes empty. Further slots cover numeric timestamps, parsing display text back into a
 * QDateTime, and the zone option list with its labels.
 */
#include "config/current_config.h"
#include "pipeline/time_zones.h"

#include <QtTest>

using namespace lumaris;

namespace {

// The display zone comes from the configuration; tests swap in their own snapshot.
void use_zone(const QString& zone) {
    // The const snapshot is captured by value in the lambda, so it lives as long as the installed
    // source. Each call replaces the whole configuration.
    auto config = std::make_shared<ConfigData>();
    config->gui_config.timezone = zone;
    std::shared_ptr<const ConfigData> snapshot = config;
    set_current_config_source([snapshot] { return snapshot; });
}

}  // namespace

class TestTimeZones : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void conversions_data();
    void conversions();
    void timestamps();
    void display_time_parsing();
    void zone_list();
};

void TestTimeZones::conversions_data() {
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // 12:00 UTC plus Shanghai's +8 gives 20:00.
    QTest::newRow("utc Z shanghai") << "Asia/Shanghai"
                                    << "utc"
                                    << "2024-05-01T12:00:00Z"
                                    << "2024-05-01 20:00:00";
    QTest::newRow("utc Z tokyo") << "Asia/Tokyo"
                                 << "utc"
                                 << "2024-05-01T12:00:00Z"
                                 << "2024-05-01 21:00:00";
    // Naive text is read as UTC, and the .5 fraction is dropped rather than rounded.
    QTest::newRow("utc naive") << "Asia/Shanghai"
                               << "utc"
                               << "2024-05-01 12:00:00.5"
                               << "2024-05-01 20:00:00";
    // At -0300, 12:00 local is 15:00 UTC, which is 23:00 in Shanghai.
    QTest::newRow("utc offset") << "Asia/Shanghai"
                                << "utc"
                                << "2024-05-01T12:00:00-0300"
                                << "2024-05-01 23:00:00";
    QTest::newRow("utc garbage") << "Asia/Shanghai"
                                 << "utc"
                                 << "yesterday"
                                 << "yesterday";
    // Whitespace-only input gives an empty string instead of being echoed back.
    QTest::newRow("utc empty") << "Asia/Shanghai"
                               << "utc"
                               << "   "
                               << "";
    // Without an offset, jst input is UTC+9: 09:30 JST is 00:30 UTC, which is 08:30 in Shanghai.
    // Missing seconds become 00.
    QTest::newRow("jst minutes") << "Asia/Shanghai"
                                 << "jst"
                                 << "2024/05/01 09:30"
                                 << "2024-05-01 08:30:00";
    QTest::newRow("jst offset") << "Asia/Shanghai"
                                << "jst"
                                << "2024-05-01T09:30:00+09:00"
                                << "2024-05-01 08:30:00";
    // An explicit offset overrides the jst assumption: 09:30 at +00:00 is 17:30 in Shanghai.
    QTest::newRow("jst offset elsewhere") << "Asia/Shanghai"
                                          << "jst"
                                          << "2024-05-01T09:30:00+00:00"
                                          << "2024-05-01 17:30:00";
    QTest::newRow("jst naive iso") << "Asia/Shanghai"
                                   << "jst"
                                   << "2024-01-01T10:00:00"
                                   << "2024-01-01 09:00:00";
    // Fourteen digits are read as year, month, day, hour, minute, second; the next row shows
    // one-digit fields are also accepted.
    QTest::newRow("jst compact") << "Asia/Shanghai"
                                 << "jst"
                                 << "20240101100000"
                                 << "2024-01-01 09:00:00";
    QTest::newRow("jst one-digit fields") << "Asia/Shanghai"
                                          << "jst"
                                          << "2024/5/1 9:05:07"
                                          << "2024-05-01 08:05:07";
    // Any trailing text makes the jst parse fail, so the whole input is returned.
    QTest::newRow("jst trailing text") << "Asia/Shanghai"
                                       << "jst"
                                       << "2024/05/01 09:30 JST"
                                       << "2024/05/01 09:30 JST";
    // cst input is UTC+8, so 08:00 becomes 09:00 in Tokyo. Dots and a dash also work as
    // separators.
    QTest::newRow("cst dotted") << "Asia/Tokyo"
                                << "cst"
                                << "2024.05.01-08:00:00"
                                << "2024-05-01 09:00:00";
    // Twelve digits are read down to the minute, with seconds set to 00.
    QTest::newRow("cst minutes") << "Asia/Tokyo"
                                 << "cst"
                                 << "202405010800"
                                 << "2024-05-01 09:00:00";
    QTest::newRow("cst fraction") << "Asia/Shanghai"
                                  << "cst"
                                  << "2024-05-01 08:00:00.123456"
                                  << "2024-05-01 08:00:00";
    QTest::newRow("cst no match") << "Asia/Shanghai"
                                  << "cst"
                                  << "五月一日"
                                  << "五月一日";
    // A matched but impossible date such as 30 February is returned unchanged.
    QTest::newRow("cst bad date") << "Asia/Shanghai"
                                  << "cst"
                                  << "2024-02-30 08:00:00"
                                  << "2024-02-30 08:00:00";
    // Rolling past year 9999 gives a five-digit year: 23:30 CST is 00:30 the next day in Tokyo.
    QTest::newRow("cst year 9999") << "Asia/Tokyo"
                                   << "cst"
                                   << "9999-12-31 23:30:00"
                                   << "10000-01-01 00:30:00";
    // Without an offset, flexible reads the time as UTC+8 and drops the fraction. It is unchanged
    // in Shanghai, and in the flexible space row 08:00 becomes 09:00 in Tokyo.
    QTest::newRow("flexible fraction") << "Asia/Shanghai"
                                       << "flexible"
                                       << "2024-05-01T08:00:00.123"
                                       << "2024-05-01 08:00:00";
    QTest::newRow("flexible offset") << "Asia/Shanghai"
                                     << "flexible"
                                     << "2024-05-01T00:00:00Z"
                                     << "2024-05-01 08:00:00";
    QTest::newRow("flexible space") << "Asia/Tokyo"
                                    << "flexible"
                                    << "2024-05-01 08:00:00"
                                    << "2024-05-01 09:00:00";
    // An empty zone, like the unknown name in the next row, falls back to UTC+8, so 12:00Z shows
    // as 20:00.
    QTest::newRow("empty zone") << ""
                                << "utc"
                                << "2024-05-01T12:00:00Z"
                                << "2024-05-01 20:00:00";
    QTest::newRow("unknown zone") << "Mars/Olympus"
                                  << "utc"
                                  << "2024-05-01T12:00:00Z"
                                  << "2024-05-01 20:00:00";
    // New York in July is on daylight time, UTC-4, so 12:00Z shows 08:00. The zone's own rules are
    // applied, not a fixed offset.
    QTest::newRow("daylight saving") << "America/New_York"
                                     << "utc"
                                     << "2024-07-01T12:00:00Z"
                                     << "2024-07-01 08:00:00";
}

// kind selects the converter; any kind not listed falls through to flexible_time_to_display.
void TestTimeZones::conversions() {
    QFETCH(QString, zone);
    QFETCH(QString, kind);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    use_zone(zone);
    QString out;
    if (kind == QLatin1String("utc")) {
        out = utc_to_display(input);
    } else if (kind == QLatin1String("jst")) {
        out = jst_to_display(input);
    } else if (kind == QLatin1String("cst")) {
        out = cst_to_display(input);
    } else {
        out = flexible_time_to_display(input);
    }
    QCOMPARE(out, expected);
}

void TestTimeZones::timestamps() {
    use_zone(QStringLiteral("Asia/Shanghai"));
    // 1714564800 s is 12:00 UTC, 20:00 in Shanghai. The millisecond form of the same instant must
    // give the same text.
    QCOMPARE(timestamp_to_display(1714564800), QStringLiteral("2024-05-01 20:00:00"));
    QCOMPARE(timestamp_to_display(Q_INT64_C(1714564800000)), QStringLiteral("2024-05-01 20:00:00"));
    // 10000000000 is still read as seconds, landing in 2286, so the switch to milliseconds happens
    // above this value.
    QCOMPARE(timestamp_to_display(Q_INT64_C(10000000000)), QStringLiteral("2286-11-21 01:46:40"));
    // A numeric string is read like a number. Non-numeric text, null and 1e300 all give an empty
    // string.
    QCOMPARE(timestamp_to_display(QJsonValue(QStringLiteral("1714564800"))),
             QStringLiteral("2024-05-01 20:00:00"));
    QCOMPARE(timestamp_to_display(QJsonValue(QStringLiteral("soon"))), QString());
    QCOMPARE(timestamp_to_display(QJsonValue()), QString());
    QCOMPARE(timestamp_to_display(QJsonValue(1e300)), QString());
    // Fractional milliseconds are cut to the whole second; NaN gives an empty string.
    QCOMPARE(ms_timestamp_utc_to_display(1714564800999.9), QStringLiteral("2024-05-01 20:00:00"));
    QCOMPARE(ms_timestamp_utc_to_display(std::nan("")), QString());
}

void TestTimeZones::display_time_parsing() {
    // Both '-' and '/' dates are accepted and outer spaces are trimmed. A 'T' separator or blank
    // input gives no value.
    QCOMPARE(parse_display_time(QStringLiteral("2024-05-01 08:00:00")).value(),
             QDateTime(QDate(2024, 5, 1), QTime(8, 0)));
    QCOMPARE(parse_display_time(QStringLiteral(" 2024/05/01 08:00:00 ")).value(),
             QDateTime(QDate(2024, 5, 1), QTime(8, 0)));
    QVERIFY(!parse_display_time(QStringLiteral("2024-05-01T08:00:00")).has_value());
    QVERIFY(!parse_display_time(QStringLiteral("   ")).has_value());
    // Round trip: the current display-zone time, formatted and parsed back, must lie 0 to 2 s
    // behind now_in_display_tz. This allows a second tick between the calls plus the truncated
    // fraction.
    use_zone(QStringLiteral("Asia/Tokyo"));
    const qint64 age = parse_display_time(now_display_str())->secsTo(now_in_display_tz());
    QVERIFY(age >= 0 && age <= 2);
}

void TestTimeZones::zone_list() {
    // The list holds exactly 28 options. Hong Kong shares the Beijing label, a 45-minute offset
    // shows its IANA name, and an unknown name falls back to the UTC+8 Beijing label.
    QCOMPARE(get_tz_options().size(), std::size_t(28));
    QCOMPARE(iana_to_display(QStringLiteral("Asia/Tokyo")), QStringLiteral("UTC+9 东京"));
    QCOMPARE(iana_to_display(QStringLiteral("Asia/Hong_Kong")), QStringLiteral("UTC+8 北京"));
    QCOMPARE(iana_to_display(QStringLiteral("Australia/Eucla")),
             QStringLiteral("UTC+8:45（Australia/Eucla）"));
    QCOMPARE(iana_to_display(QStringLiteral("Nowhere/Land")), QStringLiteral("UTC+8 北京"));
}

QTEST_GUILESS_MAIN(TestTimeZones)
#include "test_time_zones.moc"
