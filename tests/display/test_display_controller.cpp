// The display controller with a real caption and alert controller on the offscreen
// platform: when a warning expires, warnings on screen at once, cancellations (also of
// warnings still queued) and the purge after a source or provider change.
#include "config/config.h"
#include "config/current_config.h"
#include "config/source_catalog.h"
#include "display/alert_controller.h"
#include "display/display_controller.h"
#include "display/scrolling_text.h"
#include "pipeline/time_zones.h"
#include "record/event_record.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QtTest>

using namespace lumaris;
using test::TestHome;

namespace {

// The notice the caption shows after a cancelled warning's heading; the cancellation test expects
// the caption to be exactly that heading plus this text.
const QString kNotice = QStringLiteral("收到取消报，撤回当前预警信息");

// Formats the moment `seconds` before now in the display zone as "yyyy-MM-dd HH:mm:ss", so
// display_time_ago(3) is a shock three seconds old. Shock times built here are read in the same
// zone the controller measures them in.
QString display_time_ago(int seconds) {
    return now_in_display_tz().addSecs(-seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// An early warning as the adapters build it, current unless told otherwise. An epicentral
// intensity of 7 starts a strongly felt alert sequence.
EventRecord warning(const QString& source_type, const QString& event_id, const QString& place,
                    double intensity = 7.0) {
    // Magnitude 5.6 clears the min_magnitude of 3.0 that init sets, so only the intensity argument
    // decides whether an alert sequence starts.
    return EventRecord(QJsonObject{{QStringLiteral("type"), QStringLiteral("warning")},
                                   {QStringLiteral("source_type"), source_type},
                                   {QStringLiteral("event_id"), event_id},
                                   {QStringLiteral("shock_time"), display_time_ago(3)},
                                   {QStringLiteral("place_name"), place},
                                   {QStringLiteral("magnitude"), 5.6},
                                   {QStringLiteral("latitude"), 30.6},
                                   {QStringLiteral("longitude"), 104.1},
                                   {QStringLiteral("depth"), 10},
                                   {QStringLiteral("updates"), 1},
                                   {QStringLiteral("intensity"), intensity}});
}

// A warning-typed record that carries only source, event id and the cancel flag, with no shock
// time or place. Passing an empty id gives a cancellation that names no event, as the test that
// ends only the sequence uses.
EventRecord cancellation(const QString& source_type, const QString& event_id) {
    return EventRecord(QJsonObject{{QStringLiteral("type"), QStringLiteral("warning")},
                                   {QStringLiteral("source_type"), source_type},
                                   {QStringLiteral("event_id"), event_id},
                                   {QStringLiteral("cancel"), true}});
}

// A cenc report with event id "R-" plus the place and a shock ten minutes old; it takes the report
// path, not the warning path.
EventRecord report(const QString& place) {
    return EventRecord(
        QJsonObject{{QStringLiteral("type"), QStringLiteral("report")},
                    {QStringLiteral("source_type"), QStringLiteral("cenc")},
                    {QStringLiteral("event_id"), QString(QStringLiteral("R-") + place)},
                    {QStringLiteral("shock_time"), display_time_ago(600)},
                    {QStringLiteral("place_name"), place},
                    {QStringLiteral("magnitude"), 4.2},
                    {QStringLiteral("latitude"), 30.6},
                    {QStringLiteral("longitude"), 104.1},
                    {QStringLiteral("depth"), 10}});
}

}  // namespace

// Each test starts from fresh objects built in init and destroyed in cleanup, so buffers, queues
// and alert state never carry over between tests or data rows.
class TestDisplayController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void warning_validity_data();
    void warning_validity();
    void warnings_go_up_on_arrival();
    void cancelling_the_warning_on_screen();
    void cancellation_reaches_queued_warnings();
    void cancellation_without_event_id_ends_only_the_sequence();
    void purge_after_source_change_data();
    void purge_after_source_change();

private:
    // Returns the logic inside the caption widget; init hands this one object to both the alert
    // controller and the display controller, so both act on the same caption.
    ScrollingTextLogic* caption() { return &caption_->logic(); }
    // Intake and one processing step, as the tick would run it.
    void arrive(const QString& source, const EventRecord& record, bool process = true);
    // Lets the caption finish its current pass for real; the controller reacts to it.
    bool complete_pass();

    // Declared in build order; cleanup resets them explicitly in the opposite order.
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<Config> config_;
    std::unique_ptr<ScrollingTextCPU> caption_;
    std::unique_ptr<AlertController> alert_;
    std::unique_ptr<DisplayController> ctrl_;
};

void TestDisplayController::initTestCase() {
    // Validity windows read the display zone from the shared settings; keep them default.
    static const auto defaults = std::make_shared<const ConfigData>();
    set_current_config_source([] { return defaults; });
}

void TestDisplayController::init() {
    home_ = std::make_unique<TestHome>();
    // Each test's settings live in its own TestHome, so a test never sees the file another test
    // changed.
    config_ = std::make_unique<Config>(home_->settings_file());
    config_->gui_config.font_family = QStringLiteral("DejaVu Sans");
    config_->gui_config.font_size = 20;
    config_->gui_config.text_speed = 0.1;  // slow: a pass completes only when a test says so
    // Alerts on with a low minimum, so the 5.6 warnings can start an alert sequence when they
    // carry an intensity.
    config_->alert_config.enabled = true;
    config_->alert_config.min_magnitude = 3.0;
    config_->message_config.warning_color = QStringLiteral("#FF0000");
    // Wolfx has to be enabled here, or switching it off in the purge test would change nothing.
    config_->enabled_sources.set(AUX_SOURCES_MASTER_KEY, true);
    config_->enabled_sources.set(WOLFX_MASTER_KEY, true);
    caption_ = std::make_unique<ScrollingTextCPU>(*config_);
    caption_->resize(400, 100);
    caption_->show();
    // The caption is a real window; waiting for it to be exposed before the tests run lets its
    // scroll passes actually complete.
    QVERIFY(QTest::qWaitForWindowExposed(caption_.get()));
    // The alert controller drives the same caption logic that the display controller is given
    // below.
    alert_ = std::make_unique<AlertController>(caption(), *config_);
    ctrl_ = std::make_unique<DisplayController>(*config_);
    ctrl_->set_caption(caption());
    ctrl_->set_alert_controller(alert_.get());
    // Without this link a finished pass would never advance the controller, and every
    // complete_pass step in the tests would leave the same text on screen.
    connect(caption(), &ScrollingTextLogic::scroll_completed, ctrl_.get(),
            &DisplayController::_on_scroll_completed);
}

void TestDisplayController::cleanup() {
    // The controller goes first, since it holds raw pointers to the caption and the alert
    // controller; the config outlives everything built with a reference to it.
    ctrl_.reset();
    alert_.reset();
    caption_.reset();
    config_.reset();
    home_.reset();
}

// Intake puts the record in the controller's message queue. process_messages then runs one step of
// the tick; with process false the record stays queued, which the queued-cancellation test needs.
void TestDisplayController::arrive(const QString& source, const EventRecord& record, bool process) {
    ctrl_->_process_message_received(source, record);
    if (process) {
        ctrl_->process_messages();
    }
}

bool TestDisplayController::complete_pass() {
    // The spy is set up before the speed rises, so a pass that ends at once is still caught.
    QSignalSpy done(caption(), &ScrollingTextLogic::scroll_completed);
    config_->gui_config.text_speed = 20.0;
    // At 20.0 the pass ends within the 20000 ms wait; the result is false if it does not.
    const bool completed = done.wait(20000);
    // Slow again, so the next text stays on screen until a test calls this once more.
    config_->gui_config.text_speed = 0.1;
    return completed;
}

// ---------------------------------------------------------------- expiry

void TestDisplayController::warning_validity_data() {
    // "message" puts the shock time in the item, "record" in its stored record, "text" inside the
    // caption text, and "none" nowhere.
    QTest::addColumn<QString>("shock_in");  // message, record, text or none
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("record_source_type");
    QTest::addColumn<int>("shock_age");  // seconds since the shock
    QTest::addColumn<int>("shown");      // seconds on screen; -1: never displayed
    QTest::addColumn<int>("idle");       // seconds since the last changed update
    QTest::addColumn<int>("min_display");
    QTest::addColumn<int>("window");
    QTest::addColumn<bool>("expiry_off");
    QTest::addColumn<bool>("valid");

    const QString cea = QStringLiteral("cea");
    const QString m = QStringLiteral("message");
    // clang-format off
    QTest::newRow("never shown, inside the window")         << m << cea << cea << 60  << -1  << 0   << 300 << 300 << false << true;
    QTest::newRow("never shown, window run out")             << m << cea << cea << 400 << -1  << 0   << 300 << 300 << false << false;
    QTest::newRow("never shown, no shock time")              << "none" << cea << cea << 0 << -1 << 0 << 300 << 300 << false << true;
    // Shock 100 s old and inside the 300 s window, so valid even though 250 s on screen is past
    // the 60 s minimum.
    QTest::newRow("shown, inside the window")                << m << cea << cea << 100 << 250 << 0   << 60  << 300 << false << true;
    // The window ran out, but 100 s on screen is under the 300 s minimum, so the warning stays.
    QTest::newRow("window run out, shown under the minimum") << m << cea << cea << 400 << 100 << 0   << 300 << 300 << false << true;
    QTest::newRow("window run out, shown past the minimum")  << m << cea << cea << 400 << 320 << 0   << 300 << 300 << false << false;
    // Shock 100 s old with a 60 s window; 70 s on screen exceeds the 60 s window, so the 300 s
    // minimum cannot keep it.
    QTest::newRow("minimum extends by at most the window")   << m << cea << cea << 100 << 70  << 0   << 300 << 60  << false << false;
    // Same short window, but 30 s on screen is within 60 s, so the minimum still holds it.
    QTest::newRow("short window, shown within it")           << m << cea << cea << 100 << 30  << 0   << 300 << 60  << false << true;
    QTest::newRow("no shock time, shown under the minimum")  << "none" << cea << cea << 0 << 200 << 0 << 300 << 300 << false << true;
    QTest::newRow("no shock time, shown past the minimum")   << "none" << cea << cea << 0 << 400 << 0 << 300 << 300 << false << false;
    // A zero minimum is treated as 300 s: 250 s on screen without a shock time stays valid.
    QTest::newRow("no shock time, zero minimum counts 300")  << "none" << cea << cea << 0 << 250 << 0 << 0   << 300 << false << true;
    // An idle time of 700 s is past the 600 s inactivity limit set in warning_validity, so the row
    // is invalid even with a fresh shock.
    QTest::newRow("inactive past the limit")                 << m << cea << cea << 10  << 5   << 700 << 300 << 300 << false << false;
    QTest::newRow("inactive past the limit, never shown")    << "none" << cea << cea << 0 << -1 << 700 << 300 << 300 << false << false;
    QTest::newRow("shock time from the stored record")       << "record" << cea << cea << 400 << -1 << 0 << 300 << 300 << false << false;
    QTest::newRow("shock time from the text")                << "text" << cea << cea << 400 << -1 << 0 << 300 << 300 << false << false;
    QTest::newRow("recent shock time in the text")           << "text" << cea << cea << 30 << -1 << 0 << 300 << 300 << false << true;
    // The stored source type selects the 30 s Japanese window set in warning_validity, so a 60 s
    // old shock has expired.
    QTest::newRow("Japanese window by source type")          << m << cea << "wolfx_jma_eew" << 60 << -1 << 0 << 300 << 300 << false << false;
    // With no source type in the stored record, the controller takes it from item.source and picks
    // the same 30 s window.
    QTest::newRow("source type from the source name")        << m << "wolfx_jma_eew" << "" << 60 << -1 << 0 << 300 << 300 << false << false;
    // Every age is 4000 s, far past all limits, and the row is still valid only because expiry is
    // switched off.
    QTest::newRow("expiry switched off")                     << m << cea << cea << 4000 << 4000 << 4000 << 300 << 300 << true << true;
    // clang-format on
}

void TestDisplayController::warning_validity() {
    QFETCH(QString, shock_in);
    QFETCH(QString, source);
    QFETCH(QString, record_source_type);
    QFETCH(int, shock_age);
    QFETCH(int, shown);
    QFETCH(int, idle);
    QFETCH(int, min_display);
    QFETCH(int, window);
    QFETCH(bool, expiry_off);
    QFETCH(bool, valid);

    MessageConfig& mc = config_->message_config;
    mc.warning_min_display_seconds = min_display;
    mc.warning_shock_validity_seconds = window;
    mc.warning_shock_validity_seconds_nied = 30;  // the Japanese window
    // Rows with an idle time of 700 s exceed this limit; an idle time of 0 never does.
    mc.max_warning_inactivity_time = 600;
    mc.disable_warning_expiry_for_test = expiry_off;

    const QString shock = display_time_ago(shock_age);
    const double now = now_epoch_seconds();
    // The third argument sets the last-update time `idle` seconds back, which the inactivity limit
    // is measured against.
    MessageItem item(QStringLiteral("【中国地震预警网】第1报，四川成都市发生5.6级地震"),
                     QStringLiteral("#FF0000"), now - idle);
    item.message_type = QStringLiteral("warning");
    item.source = source;
    QJsonObject stored;
    // An empty column leaves source_type out of the stored record, so item.source is the only
    // source left to go by.
    if (!record_source_type.isEmpty()) {
        stored.insert(QStringLiteral("source_type"), record_source_type);
    }
    if (shock_in == QLatin1String("message")) {
        item.shock_time = shock;
    } else if (shock_in == QLatin1String("record")) {
        stored.insert(QStringLiteral("shock_time"), shock);
    } else if (shock_in == QLatin1String("text")) {
        // The "text" rows differ from the others only by the shock time written into the caption
        // text itself.
        item.text =
            QStringLiteral("【中国地震预警网】第1报，%1，四川成都市发生5.6级地震").arg(shock);
    }
    item.parsed_data = stored;
    // A value of -1 leaves first_displayed_at unset, meaning the warning was never displayed.
    if (shown >= 0) {
        item.first_displayed_at = now - shown;
    }
    QCOMPARE(ctrl_->_is_warning_still_valid(item), valid);
}

// ---------------------------------------------------------------- on arrival

void TestDisplayController::warnings_go_up_on_arrival() {
    ctrl_->start_processing();
    // A report waits for the processing tick...
    ctrl_->on_message_received(QStringLiteral("cenc"), report(QStringLiteral("云南大理州")));
    // Delivers only the events already posted to the controller; no timer runs, so the report
    // stays in the queue.
    QCoreApplication::sendPostedEvents(ctrl_.get());
    QCOMPARE(ctrl_->message_queue().size(), 1);
    QVERIFY(ctrl_->current_display_type().isEmpty());

    // ...a warning does not: it is on the caption once the events already posted have run,
    // with no timer involved. (No epicentral intensity: no hint sequence puts it up first.)
    ctrl_->on_message_received(
        QStringLiteral("cea"),
        warning(QStringLiteral("cea"), QStringLiteral("E1"), QStringLiteral("四川成都市"), 0.0));
    QCoreApplication::sendPostedEvents(ctrl_.get());
    // The warning drained the whole queue at once, including the report queued before it.
    QCOMPARE(ctrl_->message_queue().size(), 0);
    QCOMPARE(ctrl_->current_display_type(), QStringLiteral("warning"));
    QVERIFY(ctrl_->current_displayed_message());
    QCOMPARE(ctrl_->current_displayed_message()->event_id, QStringLiteral("E1"));
    QVERIFY(caption()->current_text().contains(QStringLiteral("四川成都市")));
    // The report came along in the same batch, in its buffer.
    QCOMPARE(ctrl_->report_buffer().size(), 1);
}

// ---------------------------------------------------------------- cancellations

void TestDisplayController::cancelling_the_warning_on_screen() {
    // The default intensity of 7 starts the alert sequence that is checked below.
    arrive(QStringLiteral("cea"),
           warning(QStringLiteral("cea"), QStringLiteral("E1"), QStringLiteral("四川成都市")));
    // The same event from a second source, and another event waiting its turn.
    arrive(QStringLiteral("cea_relay"),
           warning(QStringLiteral("cea"), QStringLiteral("E1"), QStringLiteral("四川成都市")));
    arrive(QStringLiteral("cea_other"),
           warning(QStringLiteral("cea"), QStringLiteral("E2"), QStringLiteral("福建泉州市")));
    // One buffered message per source: two for E1 and one for E2.
    QCOMPARE(ctrl_->warning_buffer().size(), 3);
    QCOMPARE(ctrl_->current_displayed_message()->event_id, QStringLiteral("E1"));
    QVERIFY(alert_->alert_sequence_active());
    const QString on_screen = ctrl_->current_displayed_message()->text;
    // The heading ends at '】'; the notice expected below keeps everything up to and including it.
    QVERIFY(on_screen.contains(QStringLiteral("】")));

    // Intake alone is enough: the cancellation takes effect without a processing step.
    ctrl_->_process_message_received(QStringLiteral("cea"),
                                     cancellation(QStringLiteral("cea"), QStringLiteral("E1")));
    // Every source's message of the event is gone; the other event stays.
    QCOMPARE(ctrl_->warning_buffer().size(), 1);
    QCOMPARE(ctrl_->warning_buffer().messages().front()->event_id, QStringLiteral("E2"));
    // The notice goes up at once, with the withdrawn warning's own heading.
    QCOMPARE(caption()->current_text(),
             on_screen.left(on_screen.indexOf(QStringLiteral("】")) + 1) + kNotice);
    // The display type stays "warning" while the notice runs, although no message is current.
    QCOMPARE(ctrl_->current_display_type(), QStringLiteral("warning"));
    QVERIFY(!ctrl_->current_displayed_message());
    QVERIFY(!alert_->alert_sequence_active());
    QVERIFY(!caption()->badge_enabled());

    // When the notice has scrolled through, the waiting warning follows.
    QVERIFY(complete_pass());
    // Only after the notice's pass does the controller take E2 from the buffer.
    QVERIFY(ctrl_->current_displayed_message());
    QCOMPARE(ctrl_->current_displayed_message()->event_id, QStringLiteral("E2"));
    QVERIFY(caption()->current_text().contains(QStringLiteral("福建泉州市")));
}

void TestDisplayController::cancellation_reaches_queued_warnings() {
    // Both warnings are queued and not processed yet when the cancellation comes.
    arrive(QStringLiteral("cea"),
           warning(QStringLiteral("cea"), QStringLiteral("E1"), QStringLiteral("四川成都市"), 0.0),
           false);
    arrive(QStringLiteral("cea_relay"),
           warning(QStringLiteral("cea"), QStringLiteral("E2"), QStringLiteral("福建泉州市"), 0.0),
           false);
    // Both warnings are still in the queue; neither has reached the buffer.
    QCOMPARE(ctrl_->message_queue().size(), 2);
    ctrl_->_process_message_received(QStringLiteral("cea"),
                                     cancellation(QStringLiteral("cea"), QStringLiteral("E1")));
    ctrl_->process_messages();
    // The cancelled warning never reaches the buffer or the screen; the other one does.
    QCOMPARE(ctrl_->warning_buffer().size(), 1);
    QCOMPARE(ctrl_->current_displayed_message()->event_id, QStringLiteral("E2"));
    QVERIFY(!caption()->current_text().contains(QStringLiteral("四川成都市")));
    // Two further passes show the cancelled E1 never comes back later either.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(complete_pass());
        QVERIFY(!caption()->current_text().contains(QStringLiteral("四川成都市")));
    }
}

void TestDisplayController::cancellation_without_event_id_ends_only_the_sequence() {
    arrive(QStringLiteral("cea"),
           warning(QStringLiteral("cea"), QStringLiteral("E1"), QStringLiteral("四川成都市")));
    QVERIFY(alert_->alert_sequence_active());
    // An empty event id names no event to withdraw, so the buffered E1 and its display stay.
    ctrl_->_process_message_received(QStringLiteral("cea"),
                                     cancellation(QStringLiteral("cea"), QString()));
    QVERIFY(!alert_->alert_sequence_active());
    QCOMPARE(ctrl_->warning_buffer().size(), 1);
    QCOMPARE(ctrl_->current_displayed_message()->event_id, QStringLiteral("E1"));
}

// ---------------------------------------------------------------- purge

void TestDisplayController::purge_after_source_change_data() {
    QTest::addColumn<bool>("provider_switch");  // else Wolfx is switched off
    QTest::addColumn<QString>("sequence_source");
    QTest::addColumn<bool>("sequence_stops");
    QTest::addColumn<int>("warnings_left");

    // A provider switch drops every warning and puts the loading text up, so none are left.
    QTest::newRow("provider switched") << true << QStringLiteral("cea") << true << 0;
    // The sequence runs on the Wolfx warning E1, which is purged; the cea warning E2 remains.
    QTest::newRow("source of the sequence switched off")
        << false << QStringLiteral("wolfx_sc_eew") << true << 1;
    // The sequence runs on the cea warning E1, which survives; only the Wolfx warning E2 goes.
    QTest::newRow("another source switched off") << false << QStringLiteral("cea") << false << 1;
}

void TestDisplayController::purge_after_source_change() {
    QFETCH(bool, provider_switch);
    QFETCH(QString, sequence_source);
    QFETCH(bool, sequence_stops);
    QFETCH(int, warnings_left);

    // The other warning comes from whichever of the two sources the sequence does not use.
    const QString other = sequence_source == QLatin1String("cea") ? QStringLiteral("wolfx_sc_eew")
                                                                  : QStringLiteral("cea");
    arrive(sequence_source,
           warning(sequence_source, QStringLiteral("E1"), QStringLiteral("四川成都市")));
    QVERIFY(alert_->alert_sequence_active());
    const QString purged_place = QStringLiteral("四川成都市");
    // Intensity 0 keeps this warning from starting a sequence of its own.
    arrive(other, warning(other, QStringLiteral("E2"), QStringLiteral("福建泉州市"), 0.0));
    // One more of the switched-off source waits in the queue.
    arrive(QStringLiteral("wolfx_sc_eew"),
           warning(QStringLiteral("wolfx_sc_eew"), QStringLiteral("E3"),
                   QStringLiteral("四川宜宾市"), 0.0),
           false);
    // E1 and E2 are buffered; E3 is still queued.
    QCOMPARE(ctrl_->warning_buffer().size(), 2);

    if (provider_switch) {
        config_->data_provider = DATA_PROVIDER_KOVRA;
    } else {
        config_->enabled_sources.set(WOLFX_MASTER_KEY, false);
    }
    // The argument says whether the provider changed, which sets how much is purged.
    ctrl_->_purge_inactive_buffer_messages(provider_switch);
    QCOMPARE(alert_->alert_sequence_active(), !sequence_stops);
    QCOMPARE(caption()->badge_enabled(), !sequence_stops);
    if (provider_switch) {
        QCOMPARE(ctrl_->current_display_type(), QStringLiteral("loading"));
        QCOMPARE(caption()->current_text(), ScrollingTextLogic::kLoadingText);
    }
    // What was still queued from the switched-off source stays out too.
    ctrl_->process_messages();
    // Only the cea warning can be left, and none after a provider switch.
    QCOMPARE(ctrl_->warning_buffer().size(), warnings_left);
    QVERIFY(!ctrl_->warning_buffer().any_where(
        [](const MessageItem& m) { return m.source == QLatin1String("wolfx_sc_eew"); }));
    // A stopped sequence never puts the purged warning back at its final step.
    for (int i = 0; i < 2; ++i) {
        // The final step of a stopped sequence would put its warning back on screen; two passes
        // show it does not, and the queued E3 never shows either.
        QVERIFY(complete_pass());
        if (sequence_stops) {
            QVERIFY2(!caption()->current_text().contains(purged_place),
                     qPrintable(caption()->current_text()));
        }
        QVERIFY(!caption()->current_text().contains(QStringLiteral("四川宜宾市")));
    }
}

// Builds the test program's main; the moc include is needed because this Q_OBJECT class is
// declared in a .cpp file.
QTEST_MAIN(TestDisplayController)
#include "test_display_controller.moc"
