// The formatter beyond the sentence tables: the validity window of early warnings, the translation
// service factory, the colour function, and robustness: every key of every table record is
// replaced by values of the wrong type or absurd values, and formatting must give a clean
// caption or nothing, never crash.

#include "base/logger.h"
#include "config/current_config.h"
#include "pipeline/formatting_fixtures.h"
#include "pipeline/hazard_formatting.h"
#include "pipeline/message_processor.h"
#include "pipeline/place_names.h"
#include "pipeline/time_zones.h"
#include "support/log_capture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Formats the moment `seconds` before now in the display time zone, in the same layout shock_time
// uses. A negative argument gives a future time, as with -86400 below.
QString ago(int seconds) {
    return now_in_display_tz().addSecs(-seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Builds an early warning with fixed values (event_id "e1", magnitude 5.0, depth 10, update 1).
// Expected captions and log lines depend on these values.
EventRecord warning(const QString& source_type, const QString& shock_time) {
    QJsonObject o{{QStringLiteral("type"), QStringLiteral("warning")},
                  {QStringLiteral("source_type"), source_type},
                  {QStringLiteral("event_id"), QStringLiteral("e1")},
                  {QStringLiteral("place_name"), QStringLiteral("四川成都市")},
                  {QStringLiteral("magnitude"), 5.0},
                  {QStringLiteral("depth"), 10},
                  {QStringLiteral("updates"), 1},
                  {QStringLiteral("organization"), QStringLiteral("中国地震预警网")}};
    // A null QString leaves shock_time out entirely. The checks then exercise the missing-key path
    // rather than an empty value.
    if (!shock_time.isNull()) {
        o.insert(QStringLiteral("shock_time"), shock_time);
    }
    return EventRecord(o);
}

// A caption that a viewer would call garbled.
QString garbled_reason(const QString& text) {
    // Returns an empty string for an acceptable caption. Otherwise it returns a short reason,
    // which ends up in the failure message of the robustness test.
    if (text.trimmed().isEmpty()) {
        return QStringLiteral("blank");
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // Flags C0 controls other than newline, carriage return and tab, plus the range 0x7F–0x9F
        // and the byte-order mark U+FEFF.
        if ((u < 0x20 && u != u'\n' && u != u'\r' && u != u'\t') || (u >= 0x7F && u <= 0x9F) ||
            u == 0xFEFF) {
            return QStringLiteral("control character");
        }
        // Surrogates are checked from both sides, so a high surrogate at the end of the text fails
        // as well as a low surrogate with no high one before it.
        if (text[i].isHighSurrogate() && !(i + 1 < text.size() && text[i + 1].isLowSurrogate())) {
            return QStringLiteral("lone surrogate");
        }
        if (text[i].isLowSurrogate() && !(i > 0 && text[i - 1].isHighSurrogate())) {
            return QStringLiteral("lone surrogate");
        }
    }
    // Catches values that leaked into the text as stringified data. These include nan/inf
    // spellings, literal words from other languages, "[object", JSON fragments, negative zero, and
    // a minus sign directly after the depth or magnitude phrases. The pattern is static, so it is
    // compiled once for the tens of thousands of captions checked.
    static const QRegularExpression junk(
        QStringLiteral("\\b(nan|inf|NaN|Infinity|None|True|False|undefined)\\b|\\[object|"
                       "\\{\"|\\[\"|-0\\.0|震源深度-|级地震-"));
    if (const auto m = junk.match(text); m.hasMatch()) {
        return QStringLiteral("junk: ") + m.captured(0);
    }
    return {};
}

}  // namespace

class TestMessageProcessor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Points place-name lookup at missing_place_name_dir() and installs a default
        // configuration, so every test starts from the same global state.
        set_place_name_data_dir(missing_place_name_dir());
        use_config(make_config());
    }
    void cleanupTestCase() {
        // Resets the global hooks (place-name directory, settings source, translator factory) that
        // the tests replace.
        set_place_name_data_dir(QString());
        set_current_config_source({});
        set_translator_factory({});
    }
    // Runs before every test function. Many tests call use_config, so this keeps one test's
    // settings from leaking into the next.
    void init() { use_config(make_config()); }

    void window_per_source_type_data() {
        // The columns hold the window under a default MessageConfig, under custom settings, and
        // with the NIED and Early-est settings set to 0. The defaults are 300 s in general and 600
        // s for Early-est. wolfx_jma_eew follows the NIED setting and wolfx_sc_eew follows the
        // Early-est one. When both special settings are 0, every source falls back to the general
        // 120.
        QTest::addColumn<QString>("source");
        QTest::addColumn<double>("defaults");
        QTest::addColumn<double>("custom");        // general 120, NIED 90, Early-est 900
        QTest::addColumn<double>("zero_special");  // NIED and Early-est settings 0
        QTest::newRow("wolfx jma uses NIED") << "wolfx_jma_eew" << 300.0 << 90.0 << 120.0;
        QTest::newRow("wolfx sichuan uses Early-est") << "wolfx_sc_eew" << 600.0 << 900.0 << 120.0;
        QTest::newRow("early-est") << "early_est" << 600.0 << 900.0 << 120.0;
        // The source type is trimmed before matching. An empty source uses the general window.
        QTest::newRow("trimmed") << " early_est " << 600.0 << 900.0 << 120.0;
        QTest::newRow("cea") << "cea" << 300.0 << 120.0 << 120.0;
        QTest::newRow("jma") << "jma" << 300.0 << 120.0 << 120.0;
        QTest::newRow("sa") << "sa" << 300.0 << 120.0 << 120.0;
        QTest::newRow("openquake_gq") << "openquake_gq" << 300.0 << 120.0 << 120.0;
        QTest::newRow("empty") << "" << 300.0 << 120.0 << 120.0;
    }
    void window_per_source_type() {
        QFETCH(QString, source);
        QFETCH(double, defaults);
        QFETCH(double, custom);
        QFETCH(double, zero_special);
        MessageConfig mc;
        QCOMPARE(warning_shock_validity_max_seconds(source, mc), defaults);
        // This overload reads the current settings. Since init() reinstalled the defaults, they
        // must match a default-constructed MessageConfig.
        QCOMPARE(warning_shock_validity_max_seconds(source), defaults);  // current settings
        mc.warning_shock_validity_seconds = 120;
        mc.warning_shock_validity_seconds_nied = 90;
        mc.warning_shock_validity_seconds_early_est = 900;
        QCOMPARE(warning_shock_validity_max_seconds(source, mc), custom);
        mc.warning_shock_validity_seconds_nied = 0;
        mc.warning_shock_validity_seconds_early_est = 0;
        QCOMPARE(warning_shock_validity_max_seconds(source, mc), zero_special);
    }

    void early_est_falls_back_to_the_larger_window() {
        // With Early-est set to 0, early_est takes the larger of the general and NIED windows.
        // Here that is max(100, 400) = 400.
        MessageConfig mc;
        mc.warning_shock_validity_seconds = 100;
        mc.warning_shock_validity_seconds_nied = 400;
        mc.warning_shock_validity_seconds_early_est = 0;
        QCOMPARE(warning_shock_validity_max_seconds(QStringLiteral("early_est"), mc), 400.0);
    }

    void remaining_seconds() {
        // The default cea window is 300 s, so a warning 100 s old has about 200 s left. The lower
        // bound of 195 allows for time spent between building the record and checking it.
        MessageConfig mc;
        const auto fresh =
            warning_shock_validity_remaining_seconds(warning(QStringLiteral("cea"), ago(100)), mc);
        QVERIFY(fresh.has_value());
        QVERIFY2(*fresh > 195 && *fresh <= 200, qPrintable(QString::number(*fresh)));
        const auto old =
            warning_shock_validity_remaining_seconds(warning(QStringLiteral("cea"), ago(400)), mc);
        // Being 400 s old against a 300 s window leaves about -100, which is negative but still a
        // value rather than empty.
        QVERIFY(old.has_value() && *old < 0);
        // Slashes as date separators parse to the same instant, within the 2 s allowed for the two
        // readings of the clock.
        const auto slashed = warning_shock_validity_remaining_seconds(
            warning(QStringLiteral("cea"), ago(100).replace(QLatin1Char('-'), QLatin1Char('/'))),
            mc);
        QVERIFY(slashed.has_value() && std::abs(*slashed - *fresh) < 2);
        // A missing shock_time, or text that cannot be read as a time, yields no value rather than
        // a remaining time.
        QVERIFY(!warning_shock_validity_remaining_seconds(warning(QStringLiteral("cea"), QString()),
                                                          mc));
        QVERIFY(!warning_shock_validity_remaining_seconds(
            warning(QStringLiteral("cea"), QStringLiteral("昨天")), mc));
        // With expiry switched off, the remaining time is +infinity, so any age counts as valid.
        mc.disable_warning_expiry_for_test = true;
        const auto off =
            warning_shock_validity_remaining_seconds(warning(QStringLiteral("cea"), ago(4000)), mc);
        QVERIFY(off.has_value() && std::isinf(*off) && *off > 0);
    }

    // The validity check reads display times on its own, without local-time conversions; it
    // must read exactly what parse_display_time reads, and "now" as now_in_display_tz.
    void display_clock_agrees_with_the_time_zone_functions() {
        // The texts mix readable forms with several kinds of input. Some are padded, unpadded or
        // slash-separated. Some sit at the edge of the date range. Some are impossible dates (29
        // February 2023, month 13, hour 24, minute 60). Others are near misses: a T separator, a
        // double space, mixed separators, no seconds, fractional seconds, two- or five-digit
        // years, full-width digits, a Z suffix, and a bare epoch number. Apart from the first
        // four, only agreement with parse_display_time is required.
        const QStringList texts = {QStringLiteral("2024-05-01 12:00:00"),
                                   QStringLiteral(" 2024-5-1 2:3:4 "),
                                   QStringLiteral("2024/05/01 12:00:00"),
                                   QStringLiteral("2024/5/01 23:59:59"),
                                   QStringLiteral("0001-01-01 00:00:00"),
                                   QStringLiteral("9999-12-31 23:59:59"),
                                   QStringLiteral("0000-01-01 00:00:00"),
                                   QStringLiteral("2024-02-29 12:00:00"),
                                   QStringLiteral("2023-02-29 12:00:00"),
                                   QStringLiteral("2024-13-01 12:00:00"),
                                   QStringLiteral("2024-12-01 24:00:00"),
                                   QStringLiteral("2024-12-01 23:60:00"),
                                   QStringLiteral("2024-05-01T12:00:00"),
                                   QStringLiteral("2024-05-01  12:00:00"),
                                   QStringLiteral("2024-05/01 12:00:00"),
                                   QStringLiteral("2024-05-01 12:00"),
                                   QStringLiteral("2024-05-01 12:00:00.5"),
                                   QStringLiteral("24-05-01 12:00:00"),
                                   QStringLiteral("12024-05-01 12:00:00"),
                                   QStringLiteral("2024-005-01 12:00:00"),
                                   QStringLiteral("２０２４-05-01 12:00:00"),
                                   QStringLiteral("昨天"),
                                   QString(),
                                   QStringLiteral("2024-05-01 12:00:00Z"),
                                   QStringLiteral("1714536000")};
        // Both parsers are compared as seconds counted from 0001-01-01 00:00:00 UTC. The parsed
        // wall-clock fields are placed in UTC so that no zone offset enters the comparison.
        const QDateTime base(QDate(1, 1, 1), QTime(0, 0, 0), QTimeZone::utc());
        // The first four are plainly readable: agreement on "unreadable" alone proves nothing.
        for (qsizetype i = 0; i < 4; ++i) {
            QVERIFY2(fmt::display_time_seconds(texts.at(i)).has_value(), qPrintable(texts.at(i)));
        }
        for (const QString& t : texts) {
            const auto ours = fmt::display_time_seconds(t);
            const auto theirs = parse_display_time(t);
            QVERIFY2(ours.has_value() == theirs.has_value(), qPrintable(t));
            if (theirs) {
                const QDateTime naive(theirs->date(), theirs->time(), QTimeZone::utc());
                QCOMPARE(*ours, base.secsTo(naive));
            }
        }
        // The list covers zones with different offsets, one with a half-hour daylight shift, and
        // an unknown zone name. The 2-second tolerance covers the two separate readings of the
        // clock.
        for (const char* zone : {"Asia/Shanghai", "Asia/Tokyo", "America/New_York", "UTC",
                                 "Australia/Lord_Howe", "No/Such_Zone"}) {
            auto config = std::make_shared<ConfigData>();
            config->gui_config.timezone = QString::fromLatin1(zone);
            use_config(config);
            const QDateTime now = now_in_display_tz();
            const double ours = fmt::now_display_seconds();
            const QDateTime naive(now.date(), now.time(), QTimeZone::utc());
            QVERIFY2(std::abs(ours - static_cast<double>(base.secsTo(naive))) < 2.0, zone);
        }
    }

    void expiry_in_format_message() {
        // Built with no translator. The processor is created before the use_config call further
        // down, which shows that it reads settings at call time.
        const MessageProcessor processor(nullptr);
        // 301 seconds old with the default window: not shown...
        {
            LogCapture log;
            const EventRecord old = warning(QStringLiteral("cea"), ago(301));
            QVERIFY(!processor._is_warning_valid(old));
            QVERIFY(!processor.format_message(old).has_value());
            static const QRegularExpression line(QStringLiteral(
                "预警消息已过期\\(入口判定\\): source_type=cea, event_id=e1, shock_time=\\S+ \\S+, "
                "time_diff=30[1-3]秒\\(5\\.0分钟\\), max_seconds=300"));
            QVERIFY2(line.match(log.text()).hasMatch(), qPrintable(log.text()));
            QVERIFY(log.contains(
                QStringLiteral("预警消息已过期（format_message 阶段），忽略: event_id=e1")));
            // ...but formatted for speech.
            const auto spoken = processor.format_message(old, true);
            // The speech path ignores expiry, so the expired warning is still spoken, with the
            // organisation and update number at the start.
            QVERIFY(spoken.has_value());
            QVERIFY(spoken->startsWith(QStringLiteral("【中国地震预警网】第1报，")));
        }
        // The same age is valid for Early-est (600 s).
        {
            LogCapture log;
            const EventRecord early = warning(QStringLiteral("early_est"), ago(301));
            QVERIFY(processor._is_warning_valid(early));
            QVERIFY(processor.format_message(early).has_value());
            QVERIFY(log.contains(
                QStringLiteral("预警消息仍在有效期内: source_type=early_est, event_id=e1")));
        }
        // A fresh warning, one without time, one with free text, and expiry switched off.
        QVERIFY(processor._is_warning_valid(warning(QStringLiteral("cea"), ago(5))));
        // A missing shock_time or unreadable time text counts as valid rather than expired, and so
        // does a time one day in the future.
        QVERIFY(processor._is_warning_valid(warning(QStringLiteral("cea"), QString())));
        QVERIFY(processor._is_warning_valid(warning(QStringLiteral("cea"), QStringLiteral("?"))));
        QVERIFY(processor._is_warning_valid(warning(QStringLiteral("cea"), ago(-86400))));
        // Changing the current settings after construction reaches this processor. The disabled
        // expiry lets a warning more than a day old through.
        use_config(make_config(
            QJsonObject{{QStringLiteral("MESSAGE_CONFIG"),
                         QJsonObject{{QStringLiteral("disable_warning_expiry_for_test"), true}}}}));
        QVERIFY(processor._is_warning_valid(warning(QStringLiteral("cea"), ago(100000))));
        QVERIFY(processor.format_message(warning(QStringLiteral("cea"), ago(100000))).has_value());
    }

    void nied_window_from_settings() {
        // With a NIED window of 60 s, a wolfx_jma_eew warning 90 s old expires. A cea warning of
        // the same age is still inside the default 300 s.
        use_config(make_config(QJsonObject{
            {QStringLiteral("MESSAGE_CONFIG"),
             QJsonObject{{QStringLiteral("warning_shock_validity_seconds_nied"), 60}}}}));
        const MessageProcessor processor(nullptr);
        QVERIFY(!processor._is_warning_valid(warning(QStringLiteral("wolfx_jma_eew"), ago(90))));
        QVERIFY(processor._is_warning_valid(warning(QStringLiteral("cea"), ago(90))));
    }

    void explicit_settings_source() {
        auto config = make_config(
            QJsonObject{{QStringLiteral("MESSAGE_CONFIG"),
                         QJsonObject{{QStringLiteral("disable_warning_expiry_for_test"), true}}}});
        // The processor reads from the settings source it is given rather than from the current
        // config, and config() returns that same pointer.
        const MessageProcessor processor(nullptr, [config] { return config; });
        QCOMPARE(processor.config(), config);
        QVERIFY(processor.format_message(warning(QStringLiteral("cea"), ago(100000))).has_value());
    }

    void translator_factory_hook() {
        {
            // With no factory installed, no translator is created and nothing about the
            // translation service is logged.
            set_translator_factory({});
            LogCapture log;
            const MessageProcessor processor;
            QVERIFY(processor.translator() == nullptr);
            QVERIFY(!log.contains(QStringLiteral("翻译服务")));
        }
        {
            set_translator_factory([] { return std::make_shared<FakeTranslator>(); });
            LogCapture log;
            const MessageProcessor processor;
            QVERIFY(processor.translator() != nullptr);
            QVERIFY(log.contains(QStringLiteral("翻译服务已初始化")));
        }
        {
            // A factory that throws is caught in the constructor. The processor is left without a
            // translator, and the exception text is logged.
            set_translator_factory([]() -> std::shared_ptr<Translator> {
                throw std::runtime_error("no cache folder");
            });
            LogCapture log;
            const MessageProcessor processor;
            QVERIFY(processor.translator() == nullptr);
            QVERIFY(log.contains(QStringLiteral("初始化翻译服务失败: no cache folder")));
            // And it still formats.
            use_config(make_config(QJsonObject{{QStringLiteral("TRANSLATION_CONFIG"),
                                                QJsonObject{{QStringLiteral("enabled"), true}}}}));
            // Reuses the warning builder but turns it into a usgs report. The expected caption
            // takes its prefix from the organisation field and keeps the English place name as
            // given.
            EventRecord r = warning(QStringLiteral("usgs"), QString());
            r.set(QStringLiteral("type"), QStringLiteral("report"));
            r.set(QStringLiteral("place_name"), QStringLiteral("Kuril Islands"));
            const QString text = processor.format_message(r).value_or(QString());
            QVERIFY2(text.startsWith(QStringLiteral("【中国地震预警网地震信息】")),
                     qPrintable(text));
            QVERIFY2(text.endsWith(QStringLiteral("，Kuril Islands发生5.0级地震，震源深度10公里")),
                     qPrintable(text));
        }
        // Clears the throwing factory, so later tests construct processors without it.
        set_translator_factory({});
    }

    void colours() {
        MessageConfig mc;
        const EventRecord red_weather(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("weather")},
                        {QStringLiteral("title"), QStringLiteral("高温红色预警")}});
        // A weather record takes its colour from the level in its title, so a red-level title
        // gives #FF0000. Without a record, weather falls back to yellow #FFF500.
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("weather"), &red_weather, mc),
                 QStringLiteral("#FF0000"));
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("weather"), nullptr, mc),
                 QStringLiteral("#FFF500"));
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("warning"), nullptr, mc),
                 QStringLiteral("#FF0000"));
        // Report and volcano share the report colour. Custom text and an empty type both fall back
        // to #01FF00.
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("report"), nullptr, mc),
                 QStringLiteral("#00FFFF"));
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("volcano"), nullptr, mc),
                 QStringLiteral("#00FFFF"));
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("custom_text"), nullptr, mc),
                 QStringLiteral("#01FF00"));
        QCOMPARE(MessageProcessor::get_message_color(QString(), nullptr, mc),
                 QStringLiteral("#01FF00"));
        mc.warning_color = QStringLiteral("#123456");
        mc.report_color = QStringLiteral("#654321");
        mc.weather_warning_color = QStringLiteral("#ABCDEF");  // never used
        // The configured warning and report colours are honoured. Weather without a record stays
        // yellow whatever the configuration says.
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("warning"), nullptr, mc),
                 QStringLiteral("#123456"));
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("volcano"), nullptr, mc),
                 QStringLiteral("#654321"));
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("weather"), nullptr, mc),
                 QStringLiteral("#FFF500"));
        const EventRecord no_level(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("weather")}});
        LogCapture log;
        // A weather record whose title yields no level logs this fact and returns the default
        // yellow.
        QCOMPARE(MessageProcessor::get_message_color(QStringLiteral("weather"), &no_level, mc),
                 QStringLiteral("#FFF500"));
        QVERIFY(log.contains(QStringLiteral("无法提取气象预警颜色，使用默认黄色")));
    }

    void long_and_strange_texts() {
        // Expiry is disabled because the fixed 2024 shock time below would otherwise be far
        // outside the window.
        use_config(make_config(
            QJsonObject{{QStringLiteral("MESSAGE_CONFIG"),
                         QJsonObject{{QStringLiteral("disable_warning_expiry_for_test"), true}}}}));
        const MessageProcessor processor(nullptr);
        EventRecord r = warning(QStringLiteral("cea"), QStringLiteral("2024-05-01 12:00:00"));
        // A place name of 100,000 copies of one CJK character must appear in the caption intact.
        const QString huge = QString(100000, QChar(0x5730));
        r.set(QStringLiteral("place_name"), huge);
        const auto text = processor.format_message(r);
        QVERIFY(text.has_value());
        QVERIFY(text->contains(huge));
        // A lone surrogate and control characters disappear.
        r.set(QStringLiteral("place_name"),
              QString(QString(QChar(0xD800)) + QStringLiteral("成都\u0001\u009F")));
        QCOMPARE(
            processor.format_message(r).value_or(QString()),
            QStringLiteral(
                "【中国地震预警网】第1报，2024-05-01 12:00:00，成都发生5.0级地震，震源深度10公里"));
    }

    // Every key of every table record replaced by values of the wrong type or absurd values.
    void robustness_against_bad_values() {
        // The values cover null, booleans, zero, negative, huge and fractional numbers, empty,
        // blank, non-numeric and numeric strings, edge and impossible dates, control characters, a
        // 5000-character string, and empty or filled arrays and objects.
        const QJsonArray bad_values = {QJsonValue(),
                                       QJsonValue(true),
                                       QJsonValue(false),
                                       QJsonValue(0),
                                       QJsonValue(-5),
                                       QJsonValue(99),
                                       QJsonValue(1e300),
                                       QJsonValue(-1e300),
                                       QJsonValue(500.5),
                                       QJsonValue(QString()),
                                       QJsonValue(QStringLiteral("   ")),
                                       QJsonValue(QStringLiteral("abc")),
                                       QJsonValue(QStringLiteral("5.5")),
                                       QJsonValue(QStringLiteral("0001-01-01 00:00:00")),
                                       QJsonValue(QStringLiteral("9999-12-31 23:59:59")),
                                       QJsonValue(QStringLiteral("2024-13-45 25:61:61")),
                                       QJsonValue(QStringLiteral("\u0000\u0007\u001b\u007f")),
                                       QJsonValue(QString(5000, QLatin1Char('x'))),
                                       QJsonValue(QJsonArray{1, 2}),
                                       QJsonValue(QJsonArray{}),
                                       QJsonValue(QJsonObject{{QStringLiteral("a"), 1}}),
                                       QJsonValue(QJsonObject{})};
        // One translator instance is shared by every processor built in the loop.
        const std::shared_ptr<FakeTranslator> translator = std::make_shared<FakeTranslator>();
        // Tens of thousands of records: keep the console quiet meanwhile.
        get_logger().set_console_level(LogLevel::Critical);
        // Restores the console level when the function exits. This also happens when a failing
        // QVERIFY returns early, so later tests keep their console output.
        struct Restore {
            ~Restore() { get_logger().set_console_level(LogLevel::Debug); }
        } restore;
        int formatted = 0;
        int none = 0;
        for (const QString& file : record_table_files()) {
            const RecordTable table = load_record_table(file);
            for (const QJsonValue& c : table.cases) {
                const QJsonObject base = c.toObject().value(QStringLiteral("record")).toObject();
                for (const bool translate : {false, true}) {
                    // Each table record is run under two settings. The first has translation off,
                    // max_message_length 0 and expiry active. The second has translation on,
                    // max_message_length 50 and expiry disabled.
                    auto config = make_config(QJsonObject{
                        {QStringLiteral("TRANSLATION_CONFIG"),
                         QJsonObject{{QStringLiteral("enabled"), translate}}},
                        {QStringLiteral("MESSAGE_CONFIG"),
                         QJsonObject{
                             {QStringLiteral("max_message_length"), translate ? 50 : 0},
                             {QStringLiteral("disable_warning_expiry_for_test"), translate}}}});
                    const MessageProcessor processor(translator, [config] { return config; });
                    // Besides the record's own keys, extra keys are added that the record may
                    // lack, so inserting a bad value where none existed is also covered.
                    QStringList keys = base.keys();
                    keys << QStringLiteral("type") << QStringLiteral("raw_data")
                         << QStringLiteral("intensity") << QStringLiteral("is_tsunami")
                         << QStringLiteral("is_cmt") << QStringLiteral("kovra");
                    for (const QString& key : keys) {
                        for (const QJsonValue& bad : bad_values) {
                            QJsonObject o = base;
                            o.insert(key, bad);
                            const EventRecord r(o);
                            // Only the plain caption is inspected. The speech caption, the colour
                            // and the image path must simply return without crashing, so their
                            // results are discarded.
                            const std::optional<QString> text = processor.format_message(r);
                            (void)processor.format_message(r, true);
                            (void)MessageProcessor::get_message_color(r.type(), &r,
                                                                      config->message_config);
                            (void)MessageProcessor::get_weather_image_path(r);
                            // Returning nothing is an accepted outcome for a bad value and is only
                            // counted.
                            if (!text) {
                                ++none;
                                continue;
                            }
                            ++formatted;
                            const QString reason = garbled_reason(*text);
                            QVERIFY2(reason.isEmpty(),
                                     qPrintable(
                                         file + QStringLiteral(": ") + key + QStringLiteral(" = ") +
                                         QString::fromUtf8(QJsonDocument(QJsonArray{bad})
                                                               .toJson(QJsonDocument::Compact)) +
                                         QStringLiteral(" gives ") + reason + QStringLiteral(": ") +
                                         text->left(300)));
                        }
                    }
                }
            }
        }
        qInfo("robustness: %d captions checked, %d records not shown", formatted, none);
        // Requiring more than 10,000 captions shows the tables were actually loaded and exercised.
        // An empty table list would otherwise pass trivially.
        QVERIFY(formatted > 10000);
    }

    void formatting_from_several_threads() {
        // Uses the fixture place-name data, so the coordinates 35, 139 with "Honshu" resolve to
        // the Chinese name in the expected caption.
        set_place_name_data_dir(place_name_fixture_dir());
        auto config = make_config(
            QJsonObject{{QStringLiteral("MESSAGE_CONFIG"),
                         QJsonObject{{QStringLiteral("disable_warning_expiry_for_test"), true}}}});
        const MessageProcessor processor(nullptr, [config] { return config; });
        const EventRecord usgs(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("report")},
                        {QStringLiteral("source_type"), QStringLiteral("usgs")},
                        {QStringLiteral("organization"), QStringLiteral("美国地质调查局")},
                        {QStringLiteral("place_name"), QStringLiteral("Honshu")},
                        {QStringLiteral("shock_time"), QStringLiteral("2024-05-01 04:00:00")},
                        {QStringLiteral("latitude"), 35.0},
                        {QStringLiteral("longitude"), 139.0},
                        {QStringLiteral("magnitude"), 5.0}});
        const QString expected = QStringLiteral(
            "【美国地质调查局地震信息】2024-05-01 04:00:00，日本本州东部发生5.0级地震");
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        // Six threads share one const processor and format the same record 300 times each. All 6 ×
        // 300 = 1800 results must equal the expected caption exactly.
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&] {
                for (int k = 0; k < 300; ++k) {
                    if (processor.format_message(usgs).value_or(QString()) == expected) {
                        ++good;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        QCOMPARE(good.load(), 1800);
        // Switches back to the missing directory installed by initTestCase, so the remaining tests
        // see the same place-name data as before.
        set_place_name_data_dir(missing_place_name_dir());
    }
};

QTEST_GUILESS_MAIN(TestMessageProcessor)
#include "test_message_processor.moc"
