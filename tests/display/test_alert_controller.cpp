/*
 * Tests AlertController, which turns a warning EventRecord into a hint sequence on a
 * ScrollingTextLogic caption. trigger picks a level ("alert" or "flash") from the record's
 * intensity, source, magnitude threshold and the enabled or simulate flags. It then shows the
 * warning text followed by a white hint bar and a blinking badge. A final step replaces this with
 * the plain warning text once a scroll completion is consumed or the hint timer runs out. init
 * builds a fresh TestHome, Config, ScrollingTextCPU and controller for every test, and cleanup
 * tears them down in reverse order. The free functions compose_hint_text and
 * build_warning_hint_segments, and cross-thread calls with a bounded wait, are tested too.
 */
#include "config/config.h"
#include "config/current_config.h"
#include "display/alert_controller.h"
#include "display/scrolling_text.h"
#include "pipeline/time_zones.h"
#include "record/event_record.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>

using namespace lumaris;
using test::LogCapture;
using test::TestHome;

namespace {

// Short helper for test-data rows so that UTF-8 literals become QString values without repeating
// fromUtf8.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Expected hint text for the "flash" level; comparisons below are exact, so this must match the
// controller's string character for character.
const QString kFlashHint =
    QStringLiteral("现正发生强有感地震，请保持冷静，注意保护头部并远离掉落物。");
// Expected hint text for the "alert" level, compared exactly like kFlashHint.
const QString kAlertHint = QStringLiteral("现正发生有感地震。请注意安全");

// Expected form of a hint segment: the hint framed by full-width bars with one space inside each,
// e.g. bar(kAlertHint) is "｜ " + kAlertHint + " ｜".
QString bar(const QString& hint) {
    return QStringLiteral("｜ ") + hint + QStringLiteral(" ｜");
}

// Formats the moment `seconds` before now in the display time zone, in the layout used for
// shock_time; display_time_ago(3600) gives an hour-old shock for the expired-timer row.
QString display_time_ago(int seconds) {
    return now_in_display_tz().addSecs(-seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Builds a warning record where an empty event_id or an Undefined magnitude or intensity leaves
// that key out, so tests can exercise missing fields rather than null ones.
EventRecord warning_record(const QString& event_id, const QJsonValue& magnitude,
                           const QJsonValue& intensity,
                           const QString& source_type = QStringLiteral("cea"),
                           const QString& shock_time = QString()) {
    QJsonObject o{{QStringLiteral("type"), QStringLiteral("warning")},
                  {QStringLiteral("source_type"), source_type},
                  {QStringLiteral("place_name"), QStringLiteral("四川雅安")}};
    if (!event_id.isEmpty()) {
        o.insert(QStringLiteral("event_id"), event_id);
    }
    if (!magnitude.isUndefined()) {
        o.insert(QStringLiteral("magnitude"), magnitude);
    }
    if (!intensity.isUndefined()) {
        o.insert(QStringLiteral("intensity"), intensity);
    }
    // A null shock_time means "now"; an empty but non-null one is stored as an empty string, which
    // hint_timer_interval then removes to get a record without the key.
    o.insert(QStringLiteral("shock_time"), shock_time.isNull() ? display_time_ago(0) : shock_time);
    return EventRecord(o);
}

// Flattens the caption's segments into (text, colour) pairs for comparison with ColorSegments
// literals; widths are dropped and the colour is upper-cased because QColor::name yields
// lower-case hex.
ColorSegments caption_segments(ScrollingTextLogic* logic) {
    ColorSegments out;
    for (const auto& [text, colour, width] : logic->segments()) {
        Q_UNUSED(width);
        out.emplace_back(text, colour.name(QColor::HexRgb).toUpper());
    }
    return out;
}

}  // namespace

// QTest runs each private slot as a test, calling init before it and cleanup after it; every slot
// with a _data companion runs once per row added there.
class TestAlertController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void flash_sequence_shows_text_then_hint();
    void levels_and_start_conditions_data();
    void levels_and_start_conditions();
    void same_event_does_not_restart();
    void takeover_only_by_higher_level_data();
    void takeover_only_by_higher_level();
    void hint_composition_data();
    void hint_composition();
    void rotation_hint_segments_data();
    void rotation_hint_segments();
    void hint_timer_interval_data();
    void hint_timer_interval();
    void final_step_on_consumed_completion();
    void final_step_after_real_scroll_completion();
    void final_step_when_validity_runs_out();
    void cancel_by_event_id_data();
    void cancel_by_event_id();
    void dispose_is_silent();
    void caption_swap_and_loss();
    void trigger_and_cancel_from_another_thread();
    void trigger_from_another_thread_gives_up_when_ui_is_blocked();

private:
    // Caption logic of the current widget; it is only valid between init and cleanup, because the
    // widget is rebuilt per test.
    ScrollingTextLogic* logic() { return &widget_->logic(); }

    // Owned per test; cleanup resets these members explicitly, controller first, because the
    // controller holds a pointer into the widget's logic and the widget reads config_.
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<Config> config_;
    std::unique_ptr<ScrollingTextCPU> widget_;
    std::unique_ptr<AlertController> ctrl_;
};

// Runs once before all tests; the static shared pointer makes the source lambda hand back the same
// default settings object on every call.
void TestAlertController::initTestCase() {
    // Validity windows read the display zone from the shared settings; keep them default.
    static const auto defaults = std::make_shared<const ConfigData>();
    set_current_config_source([] { return defaults; });
}

// Every test starts from a fresh settings file, widget and controller, so no sequence, timer or
// deduplicated event id leaks between tests.
void TestAlertController::init() {
    home_ = std::make_unique<TestHome>();
    config_ = std::make_unique<Config>(home_->settings_file());
    config_->gui_config.font_family = QStringLiteral("DejaVu Sans");
    config_->gui_config.font_size = 20;
    config_->gui_config.text_speed = 0.1;  // slow: nothing completes unless a test wants it
    config_->alert_config.enabled = true;
    config_->alert_config.min_magnitude = 3.0;
    // Default warning colour; the flash test expects its body segment in this colour, and the
    // final plain warning text takes its colour from this setting.
    config_->message_config.warning_color = QStringLiteral("#FF0000");
    widget_ = std::make_unique<ScrollingTextCPU>(*config_);
    // The widget is shown and waited on until exposed so that grab() paints real pixels and the
    // caption can actually scroll.
    widget_->resize(800, 100);
    widget_->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget_.get()));
    // Built last because it needs the widget's logic; tests that change config_ afterwards still
    // affect trigger, so the controller reads settings at call time.
    ctrl_ = std::make_unique<AlertController>(logic(), *config_);
}

void TestAlertController::cleanup() {
    // Reverse order of construction: the controller goes before the caption it points at, and the
    // config before the home directory that holds its file.
    ctrl_.reset();
    widget_.reset();
    config_.reset();
    home_.reset();
}

// Intensity 7 gives the "flash" level; trigger enters HINT at once, emits sequence_started with id
// and level, and shows body plus flash hint with the badge on.
void TestAlertController::flash_sequence_shows_text_then_hint() {
    config_->alert_config.flash_color = QStringLiteral("#FF2200");
    QSignalSpy started(ctrl_.get(), &AlertController::sequence_started);
    LogCapture log;
    const QString text = QStringLiteral("四川雅安发生5.0级地震");
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr, text));

    QCOMPARE(ctrl_->state(), AlertState::HINT);
    QVERIFY(ctrl_->alert_sequence_active());
    QCOMPARE(ctrl_->current_level(), QStringLiteral("flash"));
    QCOMPARE(ctrl_->current_intensity(), 7);
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.at(0).at(0).toString(), QStringLiteral("ev1"));
    QCOMPARE(started.at(0).at(1).toString(), QStringLiteral("flash"));

    QVERIFY(logic()->badge_enabled());
    QVERIFY(logic()->badge_phase_on());
    // The body gains a full stop because the text ends in a character without closing punctuation;
    // the hint segment is white regardless of the warning colour.
    const ColorSegments expected = {{text + QStringLiteral("。"), QStringLiteral("#FF0000")},
                                    {bar(kFlashHint), QStringLiteral("#FFFFFF")}};
    QCOMPARE(caption_segments(logic()), expected);
    QCOMPARE(logic()->current_text(), text + QStringLiteral("。") + bar(kFlashHint));
    QVERIFY(logic()->is_scrolling());
    QVERIFY(log.contains(
        QStringLiteral("AlertController: 进入提示期 event_id=ev1 level=flash intensity=7")));

    // The badge runs in the configured colour: its bright phase paints it.
    const QImage frame = widget_->grab().toImage();
    QCOMPARE(frame.pixelColor(5, 5), QColor(QStringLiteral("#FF2200")));
}

// Each row sets the source, magnitude, intensity, the enabled flag, the simulate argument and the
// threshold; an empty level means trigger must refuse, and rounded is the expected
// current_intensity.
void TestAlertController::levels_and_start_conditions_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QJsonValue>("magnitude");
    QTest::addColumn<QJsonValue>("intensity");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("simulate");
    QTest::addColumn<double>("min_magnitude");
    QTest::addColumn<QString>("level");  // empty: no sequence
    QTest::addColumn<int>("rounded");

    const QJsonValue missing(QJsonValue::Undefined);
    QTest::newRow("strongly felt")
        << S("cea") << QJsonValue(5.0) << QJsonValue(7) << true << false << 3.0 << S("flash") << 7;
    // 6.0 is the lowest "flash" intensity here; in the next row 5.9 stays "alert" yet reports 6,
    // so the level is chosen before rounding.
    QTest::newRow("6.0 is strongly felt") << S("cea") << QJsonValue(5.0) << QJsonValue(6.0) << true
                                          << false << 3.0 << S("flash") << 6;
    QTest::newRow("felt") << S("cea") << QJsonValue(4.2) << QJsonValue(5.9) << true << false << 3.0
                          << S("alert") << 6;
    // 4.5 reports 4, not 5: ties round to the even neighbour.
    QTest::newRow("half rounds to even") << S("cea") << QJsonValue(4.2) << QJsonValue(4.5) << true
                                         << false << 3.0 << S("alert") << 4;
    // Numbers given as text are parsed: intensity "8" yields "flash" and 8.
    QTest::newRow("intensity as text")
        << S("cea") << QJsonValue(QStringLiteral("5.5")) << QJsonValue(QStringLiteral("8")) << true
        << false << 3.0 << S("flash") << 8;
    // Zero or absent intensity starts nothing, even with magnitude and source that would otherwise
    // qualify.
    QTest::newRow("intensity 0") << S("cea") << QJsonValue(5.0) << QJsonValue(0) << true << false
                                 << 3.0 << S("") << 0;
    QTest::newRow("no intensity") << S("cea") << QJsonValue(5.0) << missing << true << false << 3.0
                                  << S("") << 0;
    // These sources never start a sequence; the wolfx_jma_eew row shows the source is trimmed and
    // compared without case, and that simulation does not lift this rule.
    QTest::newRow("jma") << S("jma") << QJsonValue(7.0) << QJsonValue(7) << true << false << 3.0
                         << S("") << 0;
    QTest::newRow("cwa-eew") << S("cwa-eew") << QJsonValue(7.0) << QJsonValue(7) << true << false
                             << 3.0 << S("") << 0;
    QTest::newRow("wolfx_jma_eew in capitals")
        << S(" WOLFX_JMA_EEW ") << QJsonValue(7.0) << QJsonValue(7) << true << true << 3.0 << S("")
        << 0;
    // The magnitude threshold holds even when simulating: 2.9 < 3.0 refuses although simulate
    // bypasses the disabled flag in the "alerts off, simulated" row.
    QTest::newRow("below threshold")
        << S("cea") << QJsonValue(2.9) << QJsonValue(7) << true << false << 3.0 << S("") << 0;
    QTest::newRow("below threshold in simulation")
        << S("cea") << QJsonValue(2.9) << QJsonValue(7) << false << true << 3.0 << S("") << 0;
    QTest::newRow("alerts off") << S("cea") << QJsonValue(5.0) << QJsonValue(7) << false << false
                                << 3.0 << S("") << 0;
    QTest::newRow("alerts off, simulated")
        << S("cea") << QJsonValue(5.0) << QJsonValue(7) << false << true << 3.0 << S("flash") << 7;
    // An unparseable magnitude refuses even with a threshold of 0, whereas a missing one counts as
    // 0 and passes 0 >= 0.0 but fails 3.0.
    QTest::newRow("magnitude not a number") << S("cea") << QJsonValue(QStringLiteral("强"))
                                            << QJsonValue(7) << true << false << 0.0 << S("") << 0;
    QTest::newRow("missing magnitude is 0")
        << S("cea") << missing << QJsonValue(4) << true << false << 0.0 << S("alert") << 4;
    QTest::newRow("missing magnitude under threshold")
        << S("cea") << missing << QJsonValue(4) << true << false << 3.0 << S("") << 0;
}

void TestAlertController::levels_and_start_conditions() {
    QFETCH(QString, source);
    QFETCH(QJsonValue, magnitude);
    QFETCH(QJsonValue, intensity);
    QFETCH(bool, enabled);
    QFETCH(bool, simulate);
    QFETCH(double, min_magnitude);
    QFETCH(QString, level);
    QFETCH(int, rounded);
    // Applied after the controller exists; the outcome shows trigger reads these settings at call
    // time.
    config_->alert_config.enabled = enabled;
    config_->alert_config.min_magnitude = min_magnitude;
    QSignalSpy started(ctrl_.get(), &AlertController::sequence_started);

    const EventRecord record = warning_record(QStringLiteral("ev"), magnitude, intensity, source);
    const bool ok = ctrl_->trigger(record, nullptr, QStringLiteral("预警正文"),
                                   QStringLiteral("#FF0000"), simulate);
    // trigger reports success exactly when a level is expected, and the signal and badge follow
    // that result.
    QCOMPARE(ok, !level.isEmpty());
    QCOMPARE(started.count(), ok ? 1 : 0);
    QCOMPARE(logic()->badge_enabled(), ok);
    if (ok) {
        QCOMPARE(ctrl_->current_level(), level);
        QCOMPARE(ctrl_->current_intensity(), rounded);
    } else {
        // A refused trigger must leave the caption untouched, so it stays empty from init.
        QCOMPARE(ctrl_->state(), AlertState::IDLE);
        QVERIFY(logic()->current_text().isEmpty());
    }
}

// The second report of the same event, with padded id " ev1 " matching "ev1" and intensity 8 that
// alone would mean "flash", is ignored and returns false.
void TestAlertController::same_event_does_not_restart() {
    QSignalSpy started(ctrl_.get(), &AlertController::sequence_started);
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 4), nullptr,
                           QStringLiteral("第1报")));
    // Caption offset before the repeat; an unchanged value proves the scroll was not restarted,
    // since no events are processed in between.
    const double x = logic()->x_position();
    LogCapture log;
    // Even a stronger next report of the same event keeps the running sequence.
    QVERIFY(!ctrl_->trigger(warning_record(QStringLiteral(" ev1 "), 6.0, 8), nullptr,
                            QStringLiteral("第2报")));
    QCOMPARE(started.count(), 1);
    QCOMPARE(ctrl_->current_level(), QStringLiteral("alert"));
    QVERIFY(logic()->current_text().startsWith(QStringLiteral("第1报")));
    QCOMPARE(logic()->x_position(), x);
    QVERIFY(log.contains(QStringLiteral("AlertController: 同事件重复触发，忽略 event_id=ev1")));
}

// A second trigger takes over only when its level is strictly higher; with intensities 4 ("alert")
// and 7 ("flash") only alert-to-flash qualifies.
void TestAlertController::takeover_only_by_higher_level_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("second_id");
    QTest::addColumn<bool>("taken");
    // Intensities: 4 is felt ("alert"), 7 strongly felt ("flash").
    QTest::newRow("flash takes over alert") << 4 << 7 << S("ev2") << true;
    // A record without an event id can still take over, and the log then shows an empty new_event.
    QTest::newRow("flash without id takes over") << 4 << 7 << S("") << true;
    QTest::newRow("alert never takes over alert") << 4 << 5 << S("ev2") << false;
    QTest::newRow("alert never takes over flash") << 7 << 4 << S("ev2") << false;
    QTest::newRow("flash never takes over flash") << 7 << 8 << S("ev2") << false;
}

// A first "alert" or "flash" sequence for ev1 runs, then a second event arrives; either way the
// controller stays in HINT with the badge on.
void TestAlertController::takeover_only_by_higher_level() {
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(QString, second_id);
    QFETCH(bool, taken);
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, first), nullptr,
                           QStringLiteral("第一个事件")));
    const QString first_level = ctrl_->current_level();
    QSignalSpy started(ctrl_.get(), &AlertController::sequence_started);
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    LogCapture log;

    const bool ok = ctrl_->trigger(warning_record(second_id, 5.0, second), nullptr,
                                   QStringLiteral("第二个事件"));
    QCOMPARE(ok, taken);
    QCOMPARE(finished.count(), 0);  // a taken-over sequence ends silently
    QCOMPARE(ctrl_->state(), AlertState::HINT);
    QVERIFY(logic()->badge_enabled());
    // On takeover the new event's id, level and text replace the old ones and sequence_started
    // fires once for the new event.
    if (taken) {
        QCOMPARE(started.count(), 1);
        QCOMPARE(ctrl_->current_event_id(), second_id);
        QCOMPARE(ctrl_->current_level(), QStringLiteral("flash"));
        QVERIFY(logic()->current_text().startsWith(QStringLiteral("第二个事件")));
        QVERIFY(log.contains(
            QStringLiteral(
                "AlertController: 抢占当前序列 cur_event=ev1 -> new_event=%1 level alert->flash")
                .arg(second_id)));
    } else {
        // On refusal the first event's id, level and caption text stay as they were.
        QCOMPARE(started.count(), 0);
        QCOMPARE(ctrl_->current_event_id(), QStringLiteral("ev1"));
        QCOMPARE(ctrl_->current_level(), first_level);
        QVERIFY(logic()->current_text().startsWith(QStringLiteral("第一个事件")));
        QVERIFY(log.contains(
            QStringLiteral("AlertController: 抢占失败（新等级未超过当前），忽略 new=")));
    }
}

// Rows give live text and hint, the expected body segment (empty when none) and the expected hint
// segment built with bar().
void TestAlertController::hint_composition_data() {
    QTest::addColumn<QString>("live");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("body");  // first segment; empty: only the hint segment
    QTest::addColumn<QString>("hint_piece");

    const QString b = bar(kAlertHint);
    // A trailing digit gets a full stop; a trailing closing bracket such as the report tag keeps
    // the text unchanged.
    QTest::newRow("digit gets a full stop")
        << S("最大烈度6") << kAlertHint << S("最大烈度6。") << b;
    QTest::newRow("closing bracket keeps none")
        << S("【预警】四川地震【第3报】") << kAlertHint << S("【预警】四川地震【第3报】") << b;
    // Each of these closing marks already ends the sentence, so the body stays as given with no
    // added full stop.
    for (const QString& end :
         {QStringLiteral("。"), QStringLiteral("！"), QStringLiteral("？"), QStringLiteral("."),
          QStringLiteral("!"), QStringLiteral("?"), QStringLiteral("…"), QStringLiteral("」"),
          QStringLiteral("）"), QStringLiteral(")"), QStringLiteral("'"), QStringLiteral("\""),
          QStringLiteral("］")}) {
        const QString live = QStringLiteral("正文") + end;
        // Row names are built from each ending so a failure names the mark.
        QTest::newRow(qPrintable(QStringLiteral("ends with ") + end))
            << live << kAlertHint << live << b;
    }
    // Line breaks of either style become single spaces, surrounding blanks are trimmed, then the
    // full stop is added.
    QTest::newRow("line breaks") << S("  第一行\r\n第二行\n第三行  ") << kAlertHint
                                 << S("第一行 第二行 第三行。") << b;
    // Whitespace-only live text produces no body segment; the hint is trimmed before framing, so
    // two leading spaces still give bar(kAlertHint).
    QTest::newRow("no live text") << S(" \r\n ") << QStringLiteral("  ") + kAlertHint << S("") << b;
    // An empty hint produces no hint segment, and the body still gets its full stop.
    QTest::newRow("no hint") << S("正文") << S("") << S("正文") << S("");
}

// The composed segments are body then hint, each only when non-empty, and text must equal their
// concatenation.
void TestAlertController::hint_composition() {
    QFETCH(QString, live);
    QFETCH(QString, hint);
    QFETCH(QString, body);
    QFETCH(QString, hint_piece);
    const HintComposition c =
        compose_hint_text(live, hint, QStringLiteral("#FF0000"), QStringLiteral("#FFFFFF"));
    ColorSegments expected;
    if (!body.isEmpty()) {
        expected.emplace_back(body, QStringLiteral("#FF0000"));
    }
    if (!hint_piece.isEmpty()) {
        expected.emplace_back(hint_piece, QStringLiteral("#FFFFFF"));
    }
    QCOMPARE(c.segments, expected);
    QCOMPARE(c.text, body + hint_piece);
}

// build_warning_hint_segments returns no value when alerts are off, the live text is blank, the
// source is excluded or intensity is missing; otherwise body plus level hint.
void TestAlertController::rotation_hint_segments_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QJsonValue>("intensity");
    QTest::addColumn<QString>("live");
    QTest::addColumn<QString>("warning_color");
    QTest::addColumn<QString>("expected_hint");  // empty: no segments
    QTest::addColumn<QString>("expected_live_color");

    QTest::newRow("felt") << true << S("cea") << QJsonValue(4) << S("正文") << S("#FF8800")
                          << kAlertHint << S("#FF8800");
    // With an empty warning colour the body falls back to #FF0000; intensity 6.5 selects the flash
    // hint.
    QTest::newRow("strongly felt")
        << true << S("cea") << QJsonValue(6.5) << S("正文") << S("") << kFlashHint << S("#FF0000");
    QTest::newRow("alerts off") << false << S("cea") << QJsonValue(7) << S("正文") << S("#FF0000")
                                << S("") << S("");
    QTest::newRow("empty text") << true << S("cea") << QJsonValue(7) << S(" \n ") << S("#FF0000")
                                << S("") << S("");
    QTest::newRow("jma") << true << S("jma") << QJsonValue(7) << S("正文") << S("#FF0000") << S("")
                         << S("");
    QTest::newRow("cwa-eew") << true << S("cwa-eew") << QJsonValue(7) << S("正文") << S("#FF0000")
                             << S("") << S("");
    QTest::newRow("no intensity") << true << S("cea") << QJsonValue(QJsonValue::Undefined)
                                  << S("正文") << S("#FF0000") << S("") << S("");
}

void TestAlertController::rotation_hint_segments() {
    QFETCH(bool, enabled);
    QFETCH(QString, source);
    QFETCH(QJsonValue, intensity);
    QFETCH(QString, live);
    QFETCH(QString, warning_color);
    QFETCH(QString, expected_hint);
    QFETCH(QString, expected_live_color);
    config_->alert_config.enabled = enabled;
    config_->message_config.warning_color = warning_color;
    // The magnitude threshold is the sequence's business, not the rotation hint's.
    const EventRecord record = warning_record(QStringLiteral("ev"), 1.0, intensity, source);
    const auto segments = build_warning_hint_segments(*config_, record, nullptr, live);
    if (expected_hint.isEmpty()) {
        QVERIFY(!segments.has_value());
        return;
    }
    QVERIFY(segments.has_value());
    // Valid only because every accepted row's text ends without punctuation, so the body is the
    // trimmed text plus a full stop.
    const ColorSegments expected = {{live.trimmed() + QStringLiteral("。"), expected_live_color},
                                    {bar(expected_hint), QStringLiteral("#FFFFFF")}};
    QCOMPARE(*segments, expected);
}

// Rows give the expected range of the hint timer interval in milliseconds; equal bounds demand an
// exact value.
void TestAlertController::hint_timer_interval_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("shock_time");  // null: now
    QTest::addColumn<bool>("expiry_off");
    QTest::addColumn<int>("min_ms");
    QTest::addColumn<int>("max_ms");

    // With expiry disabled the timer runs 86,400,000 ms, i.e. 24 hours.
    QTest::newRow("expiry off: 24 hours")
        << S("cea") << QString() << true << 86'400'000 << 86'400'000;
    // Without a readable shock time the whole 300 s window applies: 300,000 ms.
    QTest::newRow("no shock time: whole window")
        << S("cea") << S("") << false << 300'000 << 300'000;
    QTest::newRow("unreadable shock time: whole window")
        << S("cea") << S("昨天") << false << 300'000 << 300'000;
    // This source uses the separate 600 s window, giving 600,000 ms.
    QTest::newRow("Early-est window") << S("wolfx_sc_eew") << S("") << false << 600'000 << 600'000;
    // Remaining time of a fresh warning: the window less the seconds already gone.
    QTest::newRow("fresh warning") << S("cea") << QString() << false << 240'000 << 300'000;
    // A shock an hour ago leaves a negative remainder, which is raised to a 100 ms floor rather
    // than skipping the timer.
    QTest::newRow("expired warning: floor")
        << S("cea") << display_time_ago(3600) << false << 100 << 100;
}

void TestAlertController::hint_timer_interval() {
    QFETCH(QString, source);
    QFETCH(QString, shock_time);
    QFETCH(bool, expiry_off);
    QFETCH(int, min_ms);
    QFETCH(int, max_ms);
    config_->message_config.disable_warning_expiry_for_test = expiry_off;
    config_->message_config.warning_shock_validity_seconds = 300;
    config_->message_config.warning_shock_validity_seconds_early_est = 600;
    EventRecord record = warning_record(QStringLiteral("ev"), 5.0, 7, source, shock_time);
    // An empty but non-null value marks rows that need the key absent, so the empty string written
    // by warning_record is removed.
    if (!shock_time.isNull() && shock_time.isEmpty()) {
        record.remove(QStringLiteral("shock_time"));
    }
    QVERIFY(ctrl_->trigger(record, nullptr, QStringLiteral("正文")));
    QVERIFY(ctrl_->hint_timer_active());
    // On failure the actual interval is printed as the message.
    QVERIFY2(ctrl_->hint_timer_interval_ms() >= min_ms && ctrl_->hint_timer_interval_ms() <= max_ms,
             qPrintable(QString::number(ctrl_->hint_timer_interval_ms())));
}

// Consuming a scroll completion during HINT performs the final step: caption shows the plain
// warning text with no segments, and the sequence ends once.
void TestAlertController::final_step_on_consumed_completion() {
    config_->message_config.warning_color = QStringLiteral("#FF3300");
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    // With no running sequence, the completion is not claimed and false is returned.
    QVERIFY(!ctrl_->consume_scroll_completed_for_hint_phase());  // idle: not ours
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 4), nullptr,
                           QStringLiteral("四川地震预警"), QStringLiteral("#00FF00")));
    LogCapture log;
    QVERIFY(ctrl_->consume_scroll_completed_for_hint_phase());
    QCOMPARE(ctrl_->state(), AlertState::IDLE);
    QVERIFY(ctrl_->current_event_id().isEmpty());
    QCOMPARE(ctrl_->current_level(), QStringLiteral("none"));
    QVERIFY(!ctrl_->hint_timer_active());
    QVERIFY(!logic()->badge_enabled());
    // The plain text has neither the added full stop nor the hint bar.
    QCOMPARE(logic()->current_text(), QStringLiteral("四川地震预警"));
    QCOMPARE(logic()->current_message_type(), QStringLiteral("warning"));
    // The colour comes from the warning colour setting (#FF3300), not the #00FF00 passed to
    // trigger.
    QCOMPARE(logic()->current_color(), QColor(QStringLiteral("#FF3300")));
    QVERIFY(logic()->segments().empty());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("ev1"));
    QVERIFY(log.contains(QStringLiteral("AlertController: 切换为纯预警条文 event_id=ev1")));
    // A second completion is no longer claimed and emits nothing more, since the controller is
    // back in IDLE.
    QVERIFY(!ctrl_->consume_scroll_completed_for_hint_phase());
    QCOMPARE(finished.count(), 1);
}

void TestAlertController::final_step_after_real_scroll_completion() {
    config_->gui_config.text_speed = 20.0;  // 1200 px/s
    // Wires completion to the controller the way a display controller would, so the final step is
    // driven by a genuine scroll ending.
    connect(logic(), &ScrollingTextLogic::scroll_completed, ctrl_.get(),
            [this] { ctrl_->consume_scroll_completed_for_hint_phase(); });
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr,
                           QStringLiteral("短文")));
    // Waits up to 20 s for the short text to scroll off at the fast speed.
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("ev1"));
    QCOMPARE(logic()->current_text(), QStringLiteral("短文"));
    QVERIFY(!logic()->badge_enabled());
}

// A 2 s validity makes the hint timer end the sequence long before the twenty-fold text could
// finish scrolling at the slow default speed.
void TestAlertController::final_step_when_validity_runs_out() {
    config_->message_config.warning_shock_validity_seconds = 2;
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    const QString text = QStringLiteral("很长的预警正文").repeated(20);
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev9"), 5.0, 7), nullptr, text));
    // The interval cannot exceed the 2 s window, i.e. 2000 ms.
    QVERIFY(ctrl_->hint_timer_interval_ms() <= 2000);
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("ev9"));
    QVERIFY(logic()->is_scrolling());  // ended by the timer, not by the caption
    // After the timer's final step the caption shows the plain text and keeps scrolling.
    QCOMPARE(logic()->current_text(), text);
    QCOMPARE(logic()->current_message_type(), QStringLiteral("warning"));
    QVERIFY(!logic()->badge_enabled());
}

// Cancelling with a different id leaves the sequence running; the same id or an empty one ends it.
void TestAlertController::cancel_by_event_id_data() {
    QTest::addColumn<QString>("cancel_id");
    QTest::addColumn<bool>("ends");
    QTest::newRow("another event") << S("ev2") << false;
    QTest::newRow("this event") << S("ev1") << true;
    QTest::newRow("without id") << S("") << true;
}

void TestAlertController::cancel_by_event_id() {
    QFETCH(QString, cancel_id);
    QFETCH(bool, ends);
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    ctrl_->cancel();  // idle: nothing to end
    QCOMPARE(finished.count(), 0);

    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr,
                           QStringLiteral("正文")));
    const QString hint_text = logic()->current_text();
    LogCapture log;
    // Only the controller's own state changes on cancel: sequence flag, timer, badge and the
    // finished signal.
    ctrl_->cancel(cancel_id);
    QCOMPARE(ctrl_->alert_sequence_active(), !ends);
    QCOMPARE(ctrl_->hint_timer_active(), !ends);
    QCOMPARE(logic()->badge_enabled(), !ends);
    QCOMPARE(finished.count(), ends ? 1 : 0);
    // The caption keeps what it shows; the display controller decides what follows.
    QCOMPARE(logic()->current_text(), hint_text);
    if (ends) {
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("ev1"));
        QVERIFY(log.contains(QStringLiteral("AlertController: 取消序列 event_id=ev1")));
        // After a cancel the next scroll completion is not claimed for a hint phase.
        QVERIFY(!ctrl_->consume_scroll_completed_for_hint_phase());
    }
}

// dispose stops the timer and badge and returns to IDLE without emitting sequence_finished.
void TestAlertController::dispose_is_silent() {
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr,
                           QStringLiteral("正文")));
    ctrl_->dispose();
    QCOMPARE(ctrl_->state(), AlertState::IDLE);
    QVERIFY(!ctrl_->hint_timer_active());
    QVERIFY(!logic()->badge_enabled());
    QCOMPARE(finished.count(), 0);
    // A fresh sequence can start afterwards.
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr,
                           QStringLiteral("正文")));
}

// set_caption moves a running sequence to a new caption; the final step then writes the plain
// warning text there.
void TestAlertController::caption_swap_and_loss() {
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr,
                           QStringLiteral("正文")));
    auto fresh = std::make_unique<ScrollingTextCPU>(*config_);
    fresh->resize(800, 100);
    fresh->show();
    QVERIFY(QTest::qWaitForWindowExposed(fresh.get()));
    ctrl_->set_caption(&fresh->logic());
    QVERIFY(ctrl_->consume_scroll_completed_for_hint_phase());
    QCOMPARE(fresh->logic().current_text(), QStringLiteral("正文"));
    QCOMPARE(fresh->logic().current_message_type(), QStringLiteral("warning"));

    // A caption that is gone is skipped; the sequence still runs its course.
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    fresh.reset();
    // Once the caption widget is destroyed the controller reports no caption instead of a dangling
    // one.
    QVERIFY(ctrl_->scrolling_text() == nullptr);
    // With no caption, trigger and the final step still succeed and finished is emitted, so the
    // sequence completes without drawing.
    QVERIFY(ctrl_->trigger(warning_record(QStringLiteral("ev2"), 5.0, 7), nullptr,
                           QStringLiteral("正文")));
    QVERIFY(ctrl_->consume_scroll_completed_for_hint_phase());
    QCOMPARE(finished.count(), 1);
}

// trigger called off the user-interface thread is run on it and returns its real result; cancel
// from another thread is queued and returns at once.
void TestAlertController::trigger_and_cancel_from_another_thread() {
    QSignalSpy started(ctrl_.get(), &AlertController::sequence_started);
    QSignalSpy finished(ctrl_.get(), &AlertController::sequence_finished);
    // -1 means the worker has not returned yet; 1 and 0 are trigger's result.
    std::atomic<int> result{-1};
    std::unique_ptr<QThread> worker(QThread::create([this, &result] {
        result = ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr,
                                QStringLiteral("正文"))
                     ? 1
                     : 0;
    }));
    worker->start();
    // QTRY_COMPARE keeps this thread's event loop running, which lets the queued trigger execute
    // and unblock the worker.
    QTRY_COMPARE_WITH_TIMEOUT(result.load(), 1, 10000);
    QVERIFY(worker->wait(10000));
    QCOMPARE(started.count(), 1);
    QCOMPARE(ctrl_->state(), AlertState::HINT);
    QVERIFY(logic()->badge_enabled());

    std::unique_ptr<QThread> canceller(
        QThread::create([this] { ctrl_->cancel(QStringLiteral("ev1")); }));
    canceller->start();
    QVERIFY(canceller->wait(10000));  // returns at once, without the user-interface thread
    // The queued cancel only takes effect once this thread processes events, which the QTRY loop
    // does.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(ctrl_->state(), AlertState::IDLE);
}

// The test thread blocks in wait without processing events, so the worker's queued trigger cannot
// run; trigger must give up after kCrossThreadWaitMs, return false and log it.
void TestAlertController::trigger_from_another_thread_gives_up_when_ui_is_blocked() {
    std::atomic<int> result{-1};
    LogCapture log;
    std::unique_ptr<QThread> worker(QThread::create([this, &result] {
        result = ctrl_->trigger(warning_record(QStringLiteral("ev1"), 5.0, 7), nullptr,
                                QStringLiteral("正文"))
                     ? 1
                     : 0;
    }));
    worker->start();
    // This thread does not run its event loop meanwhile: the caller must not wait forever.
    QVERIFY(worker->wait(AlertController::kCrossThreadWaitMs + 20000));
    QCOMPARE(result.load(), 0);
    QVERIFY(log.contains(QStringLiteral("AlertController.trigger: 主线程排队执行失败: ")));
    // The late request is dropped: the caller has already shown the warning its own way.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(ctrl_->state(), AlertState::IDLE);
    QVERIFY(!logic()->badge_enabled());
}

// Creates the application object required by the widgets and runs every test slot; the moc include
// that follows is needed because the Q_OBJECT class is defined in this file.
QTEST_MAIN(TestAlertController)
#include "test_alert_controller.moc"
