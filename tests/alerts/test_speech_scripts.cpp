// What is read aloud and when: the scripts of warnings, reports and captions, and the
// speech decisions (start-up snapshots, age limits, repetition rules) on an injected clock.
#include "alerts/speech.h"
#include "alerts/speech_scripts.h"
#include "config/current_config.h"
#include "pipeline/time_zones.h"

#include <QJsonDocument>
#include <QTimeZone>
#include <QtTest>

using namespace lumaris;

namespace {

// Parses one JSON object into a record; text that is not valid JSON gives an empty object, and so
// an empty record.
EventRecord rec(const QByteArray& json) {
    return EventRecord(QJsonDocument::fromJson(json).object());
}

// Seconds since the epoch of a display-zone time text.
double display_epoch(const QString& text) {
    // The text must be one that parse_display_time accepts; the naive date and time are then
    // placed in the display zone.
    const QDateTime naive = *parse_display_time(text);
    return static_cast<double>(
        QDateTime(naive.date(), naive.time(), get_display_zone()).toSecsSinceEpoch());
}

}  // namespace

// One call to the decider in a scripted sequence; the clock is moved to origin plus t before the
// record is decided.
struct SpeechStep {
    double t;  // seconds after 2026-01-01 12:00:00 (display zone)
    const char* type;
    QByteArray record;
    const char* text;      // display text
    const char* expected;  // script read, "" nothing
};
// Lets a std::vector<SpeechStep> be a QTest data column.
Q_DECLARE_METATYPE(std::vector<SpeechStep>)

class TestSpeechScripts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void warning_scripts_data();
    void warning_scripts();
    void report_scripts_data();
    void report_scripts();
    void caption_scripts_data();
    void caption_scripts();
    void samples_data();
    void samples();
    void same_report_data();
    void same_report();
    void decisions_data();
    void decisions();
    void feedback_mode_data();
    void feedback_mode();
    void rate_mapping();
    void memories_are_bounded();
};

void TestSpeechScripts::initTestCase() {
    // Time zones and formatting read the shared settings: the defaults, never a file.
    static const auto defaults = std::make_shared<const ConfigData>();
    set_current_config_source([] { return defaults; });
}

void TestSpeechScripts::warning_scripts_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("script");
    QTest::newRow("CEA sample")
        << QByteArray(
               R"({"type":"warning","source_type":"cea","organization":"中国地震预警网","place_name":"测试地点","magnitude":5.2,"updates":1})")
        << "中国地震预警网 第1报，测试地点发生5.2级地震";
    // With kovra set, the province becomes the bureau's full name. Updates 2 reads as report 2,
    // while the 广西 row, which has no updates field, reads no report number at all.
    QTest::newRow("Kovra provincial bureau 四川")
        << QByteArray(
               R"({"kovra":true,"source_type":"cea-pr","province":"四川","place_name":"宜宾","magnitude":4.5,"updates":2})")
        << "四川省地震局 第2报，宜宾发生4.5级地震";
    QTest::newRow("Kovra provincial bureau 广西")
        << QByteArray(
               R"({"kovra":true,"source_type":"cea-pr","province":"广西","place_name":"百色","magnitude":4.0})")
        << "广西壮族自治区地震局，百色发生4.0级地震";
    QTest::newRow("final JMA warning")
        << QByteArray(
               R"({"source_type":"jma","organization":"日本气象厅","place_name":"石川県能登地方","magnitude":7.6,"updates":12,"final":true})")
        << "日本气象厅地震预警 最终报，石川県能登地方发生7.6级地震";
    QTest::newRow("ShakeAlert without updates")
        << QByteArray(R"({"source_type":"sa","place_name":"California","magnitude":4.6})")
        << "美国ShakeAlert 第1报，California发生4.6级地震";
    // warn_area_type is trimmed and joins the source name. The place loses its square brackets,
    // and magnitude 0 leaves the magnitude out.
    QTest::newRow("Wolfx JMA with warn area type")
        << QByteArray(
               R"({"source_type":"wolfx_jma_eew","place_name":"[千葉県東方沖]","magnitude":0,"updates":3,"warn_area_type":" 警報 "})")
        << "Wolfx 緊急地震速報 警報 第3报，千葉県東方沖发生地震";
    // Nested full-width brackets are stripped from the organisation. A blank place becomes the
    // unknown-place wording, and a fractional update count of 1.5 gives no report number.
    QTest::newRow("bracketed organisation, empty place, fractional update")
        << QByteArray(
               R"({"source_type":"x","organization":"【【福建地震预警】】","place_name":" ","magnitude":3.04,"updates":1.5})")
        << "福建地震预警，未知地点发生3.0级地震";
    QTest::newRow("Kovra organisation gets the suffix")
        << QByteArray(R"({"kovra":true,"source_type":"x","organization":"某机构","magnitude":4})")
        << "某机构地震预警，未知地点发生4.0级地震";
    // source_type alone selects the name here, and the full-width parentheses around the place are
    // removed.
    QTest::newRow("source name table")
        << QByteArray(R"({"source_type":"wolfx_fj_eew","place_name":"（台湾海峡）","magnitude":5})")
        << "福建省地震局，台湾海峡发生5.0级地震";
}

void TestSpeechScripts::warning_scripts() {
    QFETCH(QByteArray, record);
    QFETCH(QString, script);
    // The warning builder and the generic builder with type "warning" must agree.
    QCOMPARE(build_warning_tts_script(rec(record)), script);
    QCOMPARE(build_tts_script(rec(record), QStringLiteral("warning")), script);
}

void TestSpeechScripts::report_scripts_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("script");
    QTest::newRow("CENC sample")
        << QByteArray(
               R"({"type":"report","source_type":"cenc","organization":"中国地震台网中心正式测定","place_name":"测试地点","magnitude":5.0,"depth":10,"shock_time":"2026-01-01 12:00:00"})")
        << "中国地震台网中心，2026年1月1日12时0分0秒，测试地点发生5.0级地震，震源深度10公里";
    QTest::newRow("depth 2.5 reads 2")
        << QByteArray(R"({"organization":"FSSN","place_name":"P","magnitude":4.2,"depth":2.5})")
        << "FSSN，P发生4.2级地震，震源深度2公里";
    QTest::newRow("depth 3.5 reads 4")
        << QByteArray(
               R"({"organization":"香港天文台","place_name":"P","magnitude":4.2,"depth":3.5})")
        << "香港天文台，P发生4.2级地震，震源深度4公里";
    // Without depth there is no depth clause. Organisation Q gets a suffix here, while the FSSN
    // and 香港天文台 rows do not.
    QTest::newRow("no depth, unparsable time")
        << QByteArray(
               R"({"organization":"Q","place_name":"P","magnitude":4.2,"shock_time":"yesterday"})")
        << "Q地震信息，yesterday，P发生4.2级地震";
    // Depth 0 is still read, unlike the missing depth and the -1 in the last row.
    QTest::newRow("Kovra CENC automatic")
        << QByteArray(
               R"({"kovra":true,"source_type":"cenc","info_type":"[自动测定]","place_name":"P","magnitude":3.1,"depth":0})")
        << "中国地震台网中心自动测定，P发生3.1级地震，震源深度0公里";
    // The determination in raw_data infoTypeName wins over the combined organisation text.
    QTest::newRow("determination from raw data")
        << QByteArray(
               R"({"organization":"中国地震台网中心自动测定/正式测定","raw_data":{"infoTypeName":"【正式测定】"},"place_name":"P","magnitude":3.1})")
        << "中国地震台网中心正式测定，P发生3.1级地震";
    QTest::newRow("Kovra weather") << QByteArray(R"({"kovra":true,"source_type":"weatheralarm"})")
                                   << "中国气象局，未知地点发生地震";
    QTest::newRow("tsunami organisation")
        << QByteArray(R"({"organization":"【自然资源部海啸预警中心】","place_name":"海域"})")
        << "自然资源部海啸预警中心，海域发生地震";
    // Depth -1 gives no depth clause, and with no organisation or place the script falls back to
    // generic wording.
    QTest::newRow("nothing known") << QByteArray(R"({"depth":-1})") << "地震信息，未知地点发生地震";
}

void TestSpeechScripts::report_scripts() {
    QFETCH(QByteArray, record);
    QFETCH(QString, script);
    QCOMPARE(build_report_tts_script(rec(record)), script);
    QCOMPARE(build_tts_script(rec(record), QStringLiteral("report")), script);
}

void TestSpeechScripts::caption_scripts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("script");
    // A leading bracketed tag becomes a word followed by a full-width comma, and line breaks and
    // runs of blanks collapse to single spaces. The trailing comma in the next row is dropped,
    // while the full stop here is kept.
    QTest::newRow("weather sample") << "【气象预警】测试市发布暴雨黄色预警信号。" << 0
                                    << "气象预警，测试市发布暴雨黄色预警信号。";
    QTest::newRow("lines, square brackets, blanks") << "  [海啸]\n 发布   海啸警报，\r\n"
                                                    << 0 << "海啸， 发布 海啸警报";
    // A positive limit cuts the text and ends it with an ellipsis.
    QTest::newRow("cut to the limit") << "【A】一二三四五六七八九十" << 6 << "A，一二三四…";
    // Text of only punctuation and blanks leaves an empty script.
    QTest::newRow("only punctuation") << "，, ，" << 0 << "";
}

void TestSpeechScripts::caption_scripts() {
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, script);
    ConfigData config;
    config.message_config.max_message_length = limit;
    QCOMPARE(sanitize_display_text(text, config), script);
}

// "-" marks a kind with no sample; an empty script means the sample is checked only loosely.
void TestSpeechScripts::samples_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("script");
    QTest::newRow("warning") << "warning"
                             << "中国地震预警网 第1报，测试地点发生5.2级地震";
    QTest::newRow("report")
        << "report"
        << "中国地震台网中心，2026年1月1日12时0分0秒，测试地点发生5.0级地震，震源深度10公里";
    QTest::newRow("weather") << "weather"
                             << "";  // formatted or the table's caption
    QTest::newRow("tsunami") << "tsunami"
                             << "";
    QTest::newRow("unknown kind") << "volcano"
                                  << "-";
}

void TestSpeechScripts::samples() {
    QFETCH(QString, kind);
    QFETCH(QString, script);
    auto config = std::make_shared<ConfigData>();
    // The mode is sound, yet sample requests are still built, so the mode is not consulted here.
    config->alert_config.alert_feedback_mode = QStringLiteral("sound");  // tests ignore the mode
    config->alert_config.report_tts_repeat = 3;
    // The sample request for the kind, or an empty optional when the kind has none.
    const std::optional<SpeechRequest> r = tts_test_request(config, kind);
    if (script == QLatin1String("-")) {
        QVERIFY(!r);
        // An unknown kind also makes the latest-record test return false.
        QVERIFY(!test_tts_from_latest(config, kind));
        return;
    }
    QVERIFY(r);
    if (!script.isEmpty()) {
        QCOMPARE(r->script, script);
    } else {
        // Loose check for weather and tsunami: no full-width bracket is left, and the test city or
        // test sea area is named.
        QVERIFY2(!r->script.contains(QStringLiteral("【")), qPrintable(r->script));
        QVERIFY2(r->script.contains(kind == QLatin1String("weather") ? QStringLiteral("测试市")
                                                                     : QStringLiteral("测试海域")),
                 qPrintable(r->script));
    }
    // Only report samples take report_tts_repeat; every other kind is read once.
    QCOMPARE(r->repeat, kind == QLatin1String("report") ? 3 : 1);
    QCOMPARE(r->label, QStringLiteral("TtsTest-") + kind);
}

void TestSpeechScripts::same_report_data() {
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");
    const QByteArray cenc_auto =
        R"({"source_type":"cenc","event_id":"E1","info_type":"自动测定","shock_time":"2026-01-01 12:00:00","place_name":"四川宜宾"})";
    const QByteArray cenc_official =
        R"({"source_type":"cenc","event_id":"E1","info_type":"[正式测定]","shock_time":"2026-01-01 12:00:00","place_name":"四川宜宾"})";
    // Same event_id, but an automatic and then an official determination count as different, so
    // the official report is read after the automatic one.
    QTest::newRow("automatic and official both read") << cenc_auto << cenc_official << false;
    QTest::newRow("official twice") << cenc_official << cenc_official << true;
    // event_id on one side matches id on the other.
    QTest::newRow("same id") << QByteArray(R"({"event_id":"X"})") << QByteArray(R"({"id":"X"})")
                             << true;
    // Same source and shock time, with one place name contained in the other.
    QTest::newRow("same source and time, place contained")
        << QByteArray(R"({"source_type":"usgs","shock_time":"t1","place_name":"Alaska"})")
        << QByteArray(R"({"source_type":"usgs","shock_time":"t1","place_name":"Southern Alaska"})")
        << true;
    // Different sources still match when place, size and time are close: here 0.1 degree apart on
    // each axis, 0.3 in magnitude and 40 s apart.
    QTest::newRow("physically the same")
        << QByteArray(
               R"({"source_type":"a","latitude":30,"longitude":104,"magnitude":5.0,"shock_time":"2026-01-01 12:00:00"})")
        << QByteArray(
               R"({"source_type":"b","latitude":30.1,"longitude":104.1,"magnitude":5.3,"shock_time":"2026-01-01 12:00:40"})")
        << true;
    // Five degrees of latitude apart is not the same event, even with equal magnitude.
    QTest::newRow("far apart")
        << QByteArray(R"({"source_type":"a","latitude":30,"longitude":104,"magnitude":5.0})")
        << QByteArray(R"({"source_type":"b","latitude":35,"longitude":104,"magnitude":5.0})")
        << false;
}

void TestSpeechScripts::same_report() {
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    QCOMPARE(is_same_earthquake_report(rec(a), rec(b)), same);
}

// Each row sets the repeat policy and cooldown, then replays steps on the injected clock; an empty
// expected script means no request.
void TestSpeechScripts::decisions_data() {
    QTest::addColumn<QString>("policy");  // tts_repeat_policy
    QTest::addColumn<int>("cooldown");
    QTest::addColumn<std::vector<SpeechStep>>("steps");
    const QByteArray weather = R"({"type":"weather","event_id":"W1","magnitude":0})";
    const char* wtext = "【气象预警】测试市发布暴雨黄色预警信号。";
    const char* wscript = "气象预警，测试市发布暴雨黄色预警信号。";
    // With a 60 s cooldown, the repeat at 30 s is held back and the one at 91 s is read.
    QTest::newRow("weather smart 60: 30 s no, 61 s yes")
        << "smart" << 60
        << std::vector<SpeechStep>{{0, "weather", weather, wtext, wscript},
                                   {30, "weather", weather, wtext, ""},
                                   {91, "weather", weather, wtext, wscript}};
    // first_only never reads the same event again, even 5000 s later.
    QTest::newRow("weather first_only")
        << "first_only" << 60
        << std::vector<SpeechStep>{{0, "weather", weather, wtext, wscript},
                                   {5000, "weather", weather, wtext, ""}};
    // With policy always and a 5 s cooldown, 6 s is still too soon, and 10 s reads the event
    // again.
    QTest::newRow("weather always 5: again after 10 s")
        << "always" << 5
        << std::vector<SpeechStep>{{0, "weather", weather, wtext, wscript},
                                   {6, "weather", weather, wtext, ""},
                                   {10, "weather", weather, wtext, wscript}};
    // A cooldown of 0 is treated as 60, so 59 s is still too soon.
    QTest::newRow("a stored cooldown of 0 counts as 60")
        << "smart" << 0
        << std::vector<SpeechStep>{{0, "weather", weather, wtext, wscript},
                                   {59, "weather", weather, wtext, ""}};
    // A record flagged _suppress_tts is not read but is remembered, so the same event 10 s later
    // stays silent.
    QTest::newRow("start-up weather remembered, not read")
        << "smart" << 60
        << std::vector<SpeechStep>{
               {0, "weather", R"({"type":"weather","event_id":"W1","_suppress_tts":true})", wtext,
                ""},
               {10, "weather", weather, wtext, ""}};
    // The shock time is in 2020, yet a tsunami is still read.
    const QByteArray tsunami =
        R"({"type":"report","is_tsunami":true,"event_id":"T1","shock_time":"2020-01-01 00:00:00"})";
    QTest::newRow("tsunami read whatever its age")
        << "smart" << 60
        << std::vector<SpeechStep>{
               {0, "report", tsunami, "【海啸】发布海啸警报", "海啸，发布海啸警报"}};
    // Shock time 11:55:00, which is 300 s before the origin.
    const QByteArray report =
        R"({"type":"report","source_type":"cenc","event_id":"R1","info_type":"正式测定","place_name":"P","magnitude":4.0,"shock_time":"2026-01-01 11:55:00"})";
    const char* report_script = "中国地震台网中心正式测定，2026年1月1日11时55分0秒，P发生4.0级地震";
    // The same report 20 s later is not read again.
    QTest::newRow("report read once")
        << "smart" << 60
        << std::vector<SpeechStep>{{0, "report", report, "", report_script},
                                   {20, "report", report, "", ""}};
    // At t 301 the report is 601 s old, so it is refused, and one second later it is refused
    // again.
    QTest::newRow("report 601 s old not read, nor later")
        << "smart" << 60
        << std::vector<SpeechStep>{{301, "report", report, "", ""},
                                   {302, "report", report, "", ""}};
    // Magnitude 2.0 is below min_report_magnitude 3.0, which is set in decisions.
    QTest::newRow("report below the magnitude limit")
        << "smart" << 60
        << std::vector<SpeechStep>{
               {0, "report", R"({"type":"report","event_id":"R2","magnitude":2.0})", "", ""}};
    const QByteArray warning =
        R"({"type":"warning","source_type":"cea","event_id":"A","organization":"中国地震预警网","updates":1,"place_name":"P","magnitude":5.0,"latitude":30,"longitude":104,"shock_time":"2026-01-01 12:00:00"})";
    // A different source and event id, but 0.1 degree away, 0.3 larger and 10 s later.
    const QByteArray other =
        R"({"type":"warning","source_type":"sc","event_id":"B","updates":1,"place_name":"P2","magnitude":5.3,"latitude":30.1,"longitude":104.1,"shock_time":"2026-01-01 12:00:10"})";
    // The second warning arrives 3 s later and is held back as the same earthquake.
    QTest::newRow("warning once across sources")
        << "smart" << 60
        << std::vector<SpeechStep>{
               {0, "warning", warning, "", "中国地震预警网 第1报，P发生5.0级地震"},
               {3, "warning", other, "", ""}};
    // The warning's shock time is the origin, so at t 301 it is 301 s old and refused.
    QTest::newRow("warning 301 s old not read")
        << "smart" << 60 << std::vector<SpeechStep>{{301, "warning", warning, "", ""}};
    // With _simulate set, the same event 1 s later is still read.
    QTest::newRow("simulated warning skips the duplicate check")
        << "smart" << 60
        << std::vector<SpeechStep>{
               {0, "warning", warning, "", "中国地震预警网 第1报，P发生5.0级地震"},
               {1, "warning",
                R"({"type":"warning","source_type":"cea","event_id":"A","organization":"中国地震预警网","updates":1,"place_name":"P","magnitude":5.0,"_simulate":true,"shock_time":"2026-01-01 12:00:00"})",
                "", "中国地震预警网 第1报，P发生5.0级地震"}};
    // With felt_tts_enabled false, this magnitude 3.5 warning gives no speech.
    QTest::newRow("felt tier speech switched off")
        << "smart" << 60
        << std::vector<SpeechStep>{
               {0, "warning",
                R"({"type":"warning","source_type":"cea","event_id":"Z","magnitude":3.5})", "",
                ""}};
}

// Replays the steps on one decider and compares each result's script with the expected text.
void TestSpeechScripts::decisions() {
    QFETCH(QString, policy);
    QFETCH(int, cooldown);
    QFETCH(std::vector<SpeechStep>, steps);
    const double origin = display_epoch(QStringLiteral("2026-01-01 12:00:00"));
    double now = origin;
    // The suppressor and the decider read the same captured now, so moving now moves both clocks
    // together.
    WarningFeedbackSuppressor suppressor([&now] { return now; });
    SpeechDecider decider(suppressor, [&now] { return now; });
    // Critical speech is on, felt speech off, and reports need magnitude 3.0; policy and cooldown
    // come from the row.
    ConfigData config;
    config.alert_config.alert_feedback_mode = QStringLiteral("tts");
    config.alert_config.critical_tts_enabled = true;
    config.alert_config.felt_tts_enabled = false;
    config.alert_config.tts_repeat_policy = policy;
    config.alert_config.tts_cooldown_seconds = cooldown;
    config.message_config.min_report_magnitude = 3.0;
    for (const SpeechStep& step : steps) {
        now = origin + step.t;
        const std::optional<SpeechRequest> r = decider.decide(
            config, QString::fromUtf8(step.type), rec(step.record), QString::fromUtf8(step.text));
        // A refused step gives no request, which is compared as an empty string.
        QCOMPARE(r ? r->script : QString(), QString::fromUtf8(step.expected));
    }
}

void TestSpeechScripts::feedback_mode_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("playback");
    QTest::addColumn<bool>("felt_tts");
    QTest::addColumn<QString>("effective");
    // The mode is trimmed and matched without regard to case.
    QTest::newRow("sound") << " Sound "
                           << "replace" << true << "sound";
    QTest::newRow("tts") << "TTS"
                         << "supplement" << false << "tts";
    // An empty mode falls back on the older settings, and replace playback gives tts.
    QTest::newRow("older replace") << ""
                                   << "replace" << false << "tts";
    // Mode both gives tts with felt speech on, and sound with it off under supplement playback.
    QTest::newRow("older speech switch") << "both"
                                         << "supplement" << true << "tts";
    QTest::newRow("older default") << "both"
                                   << "supplement" << false << "sound";
}

void TestSpeechScripts::feedback_mode() {
    QFETCH(QString, mode);
    QFETCH(QString, playback);
    QFETCH(bool, felt_tts);
    QFETCH(QString, effective);
    AlertConfig s;
    s.alert_feedback_mode = mode;
    s.tts_playback_mode = playback;
    s.felt_tts_enabled = felt_tts;
    QCOMPARE(effective_feedback_mode(s), effective);
}

void TestSpeechScripts::rate_mapping() {
    // Rate 150 maps to 0, 80 to -1 and 300 to 1, and values outside 80 to 300 clamp to those ends.
    QCOMPARE(tts_rate_to_engine(150), 0.0);
    QCOMPARE(tts_rate_to_engine(80), -1.0);
    QCOMPARE(tts_rate_to_engine(300), 1.0);
    QCOMPARE(tts_rate_to_engine(10), -1.0);
    QCOMPARE(tts_rate_to_engine(1000), 1.0);
    // Starts below the lowest mapped value, so the map must rise strictly at every step from 80 to
    // 300.
    double previous = -2.0;
    for (int r = 80; r <= 300; ++r) {
        QVERIFY(tts_rate_to_engine(r) > previous);
        previous = tts_rate_to_engine(r);
    }
    // Each wait is bounded by the script at its rate, never beyond two minutes.
    const QString script(40, QChar(0x5730));
    QVERIFY(SpeechService::speaking_limit_ms(script, 80) >
            SpeechService::speaking_limit_ms(script, 300));
    // A script of 100000 characters hits the cap kMaxWaitMs.
    QCOMPARE(SpeechService::speaking_limit_ms(QString(100000, QLatin1Char('x')), 150),
             SpeechService::kMaxWaitMs);
}

void TestSpeechScripts::memories_are_bounded() {
    double now = 1'800'000'000.0;
    WarningFeedbackSuppressor suppressor([&now] { return now; });
    SpeechDecider decider(suppressor, [&now] { return now; });
    ConfigData config;
    // Feeds 700 distinct weather events and 700 distinct reports, one second apart.
    for (int i = 0; i < 700; ++i) {
        now += 1;
        decider.decide(config, QStringLiteral("weather"),
                       rec(QStringLiteral(R"({"event_id":"W%1"})").arg(i).toUtf8()),
                       QStringLiteral("气象 %1").arg(i));
        decider.decide(config, QStringLiteral("report"),
                       rec(QStringLiteral(R"({"event_id":"R%1","magnitude":4})").arg(i).toUtf8()),
                       QString());
    }
    // The counts must equal the caps, which holds only if each cap is at most 700.
    QCOMPARE(decider.remembered_events(), SpeechDecider::kMaxEvents);
    QCOMPARE(decider.remembered_reports(), SpeechDecider::kMaxReports);
}

QTEST_GUILESS_MAIN(TestSpeechScripts)
#include "test_speech_scripts.moc"
