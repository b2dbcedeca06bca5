/*
 * Tests the duplicate-suppression step in four areas: how event_key derives a key from a record,
 * what WarningFeedbackSuppressor decides under the first_received and smart policies, how start-up
 * snapshot records are registered, and the caps on the suppressor's stored state. Decision
 * scenarios inject a clock. Before each Step asks whether the record's warning feedback should
 * play, the clock is moved to a fixed start plus that step's offset. This lets the time windows be
 * tested without waiting.
 */
#include "config/current_config.h"
#include "pipeline/duplicate_suppression.h"

#include <QJsonDocument>
#include <QtTest>

using namespace lumaris;

namespace {

// Invalid JSON gives an empty object, which is a record with no members, like the "nothing" row.
EventRecord rec(const QByteArray& json) {
    return EventRecord(QJsonDocument::fromJson(json).object());
}

// One step of a scenario: at time t a record asks for a tier under a policy.
struct Step {
    // Seconds after the scenario start, not after the previous step.
    double t;
    QByteArray record;
    // Converted with fromLatin1, so tier names must be plain ASCII.
    const char* tier;
    // What should_play_warning_feedback must return at this step.
    bool expected;
};

}  // namespace

// Lets a vector of Steps serve as a QTest data column.
Q_DECLARE_METATYPE(std::vector<Step>)

class TestDuplicateSuppression : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keys_data();
    void keys();
    void decisions_data();
    void decisions();
    void startup_snapshot_registration();
    void memory_stays_bounded();
};

void TestDuplicateSuppression::keys_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("key");
    // The expected keys show the rules. An _N suffix after a dotted id is dropped, while an id
    // without a dot keeps its suffix. A numeric id member becomes text. Place and time give a pt|
    // key with the place trimmed, place alone gives pn|, and a record with neither gives an empty
    // key.
    QTest::newRow("numeric suffix")
        << QByteArray(R"({"event_id":"202606290012.0001_1"})") << "202606290012.0001";
    QTest::newRow("bare id") << QByteArray(R"({"event_id":"202606290012.0001"})")
                             << "202606290012.0001";
    QTest::newRow("suffix without dot") << QByteArray(R"({"event_id":"cea_12"})") << "cea_12";
    QTest::newRow("id member") << QByteArray(R"({"id":12345})") << "12345";
    QTest::newRow("place and time")
        << QByteArray(R"({"place_name":" 四川 ","shock_time":"2026-01-01 00:00:00"})")
        << "pt|四川|2026-01-01 00:00:00";
    QTest::newRow("place only") << QByteArray(R"({"place_name":"四川"})") << "pn|四川";
    QTest::newRow("nothing") << QByteArray("{}") << "";
}

void TestDuplicateSuppression::keys() {
    QFETCH(QByteArray, record);
    QFETCH(QString, key);
    QCOMPARE(event_key(rec(record)), key);
}

void TestDuplicateSuppression::decisions_data() {
    QTest::addColumn<QString>("policy");
    QTest::addColumn<std::vector<Step>>("steps");
    const QByteArray u13 = R"({"event_id":"E","updates":13,"magnitude":5.0})";
    const QByteArray u14 = R"({"event_id":"E","updates":14,"magnitude":5.0})";
    // Under first_received, update 14 of event E, arriving five seconds after update 13, stays
    // silent.
    QTest::newRow("first received: late start")
        << "first_received" << std::vector<Step>{{0, u13, "felt", true}, {5, u14, "felt", false}};
    // Under smart, the following play again: a higher update count, a final flag, a change of
    // tier, or a magnitude change of 0.5. A resend with the same values stays silent, and so does
    // a magnitude change of 0.4.
    QTest::newRow("smart: update plays")
        << "smart" << std::vector<Step>{{0, u13, "felt", true}, {5, u14, "felt", true}};
    QTest::newRow("smart: identical resend")
        << "smart" << std::vector<Step>{{0, u13, "felt", true}, {5, u13, "felt", false}};
    QTest::newRow("smart: final report")
        << "smart"
        << std::vector<Step>{
               {0, u13, "felt", true},
               {5, R"({"event_id":"E","updates":13,"magnitude":5.0,"final":true})", "felt", true}};
    QTest::newRow("smart: tier change")
        << "smart" << std::vector<Step>{{0, u13, "felt", true}, {5, u13, "critical", true}};
    QTest::newRow("smart: small magnitude change")
        << "smart"
        << std::vector<Step>{
               {0, u13, "felt", true},
               {5, R"({"event_id":"E","updates":13,"magnitude":5.4})", "felt", false}};
    QTest::newRow("smart: large magnitude change")
        << "smart"
        << std::vector<Step>{{0, u13, "felt", true},
                             {5, R"({"event_id":"E","updates":13,"magnitude":5.5})", "felt", true}};
    // A tier the suppressor does not know never plays, even on the first report.
    QTest::newRow("unknown tier") << "smart" << std::vector<Step>{{0, u13, "loud", false}};
    // Different ids can still count as one quake. Report B, 0.27 degrees north, 20 s later in
    // shock time, 0.3 larger and received ten seconds after A, is silenced.
    QTest::newRow("two sources, one quake")
        << "first_received"
        << std::vector<Step>{
               {0,
                R"({"event_id":"A","latitude":30.0,"longitude":103.0,"magnitude":5.0,"shock_time":"2026-01-01 10:00:00"})",
                "felt", true},
               {10,
                R"({"event_id":"B","latitude":30.27,"longitude":103.0,"magnitude":5.3,"shock_time":"2026-01-01 10:00:20"})",
                "felt", false}};
    // Two unrelated places two seconds apart: a second report only 0.3 larger is held back as part
    // of a burst, while one a full unit larger (next row) plays.
    QTest::newRow("burst of unrelated reports")
        << "first_received"
        << std::vector<Step>{
               {0, R"({"event_id":"A","place_name":"甲","magnitude":4.0})", "felt", true},
               {2, R"({"event_id":"B","place_name":"乙","magnitude":4.3})", "felt", false}};
    QTest::newRow("burst with different sizes")
        << "first_received"
        << std::vector<Step>{
               {0, R"({"event_id":"A","place_name":"甲","magnitude":4.0})", "felt", true},
               {2, R"({"event_id":"B","place_name":"乙","magnitude":5.0})", "felt", true}};
    const QByteArray same_place_a =
        R"({"event_id":"A","place_name":"甲地","shock_time":"2026-01-01 10:00:00","magnitude":4.0})";
    const QByteArray same_place_b =
        R"({"event_id":"B","place_name":"甲地","shock_time":"2026-01-01 10:00:00","magnitude":4.0})";
    // Same place and shock time under different ids: a second report 100 s later is silent, and
    // one 130 s later plays. The match therefore expires somewhere between those two times.
    QTest::newRow("same place and time, 100 s")
        << "first_received"
        << std::vector<Step>{{0, same_place_a, "felt", true}, {100, same_place_b, "felt", false}};
    QTest::newRow("same place and time, 130 s")
        << "first_received"
        << std::vector<Step>{{0, same_place_a, "felt", true}, {130, same_place_b, "felt", true}};
}

void TestDuplicateSuppression::decisions() {
    QFETCH(QString, policy);
    QFETCH(std::vector<Step>, steps);
    double now = 1'000'000.0;
    // The clock captures now by reference, so each assignment below moves the suppressor's time.
    WarningFeedbackSuppressor suppressor([&now] { return now; });
    const double start = now;
    for (const Step& step : steps) {
        now = start + step.t;
        QCOMPARE(suppressor.should_play_warning_feedback(rec(step.record),
                                                         QString::fromLatin1(step.tier), policy),
                 step.expected);
    }
}

// A record with _suppress_tts is a start-up sync snapshot. Under first_only, registering it stores
// no event, so the live report of the same event still plays. Under smart, the snapshot is
// remembered and the identical live report stays silent.
void TestDuplicateSuppression::startup_snapshot_registration() {
    const EventRecord snapshot =
        rec(R"({"event_id":"S","updates":1,"magnitude":5.0,"_suppress_tts":true})");
    const EventRecord live = rec(R"({"event_id":"S","updates":1,"magnitude":5.0})");
    QVERIFY(is_startup_sync_message(snapshot));
    WarningFeedbackSuppressor first;
    first.register_warning_feedback_seen(snapshot, QStringLiteral("felt"),
                                         QStringLiteral("first_only"));
    QCOMPARE(first.event_count(), std::size_t(0));
    QVERIFY(first.should_play_warning_feedback(live, QStringLiteral("felt"),
                                               QStringLiteral("first_only")));
    WarningFeedbackSuppressor smart;
    smart.register_warning_feedback_seen(snapshot, QStringLiteral("felt"), QStringLiteral("smart"));
    QVERIFY(
        !smart.should_play_warning_feedback(live, QStringLiteral("felt"), QStringLiteral("smart")));
}

// Feeds 5000 events with distinct ids, 10 s apart, and ignores the decisions. Afterwards both
// stores must sit exactly at kMaxEvents and kMaxRecentPlays, so entries beyond the caps are
// evicted rather than kept.
void TestDuplicateSuppression::memory_stays_bounded() {
    double now = 0;
    WarningFeedbackSuppressor suppressor([&now] { return now; });
    for (int i = 0; i < 5000; ++i) {
        now += 10;  // far apart: no burst
        const QJsonObject r{{QStringLiteral("event_id"), QStringLiteral("E%1").arg(i)},
                            {QStringLiteral("latitude"), 10.0 + (i % 60)},
                            {QStringLiteral("longitude"), 100.0 + (i % 50)},
                            {QStringLiteral("magnitude"), 4.0 + (i % 30) / 10.0}};
        suppressor.should_play_warning_feedback(EventRecord(r), QStringLiteral("felt"),
                                                QStringLiteral("smart"));
    }
    QCOMPARE(suppressor.event_count(), std::size_t(WarningFeedbackSuppressor::kMaxEvents));
    QCOMPARE(suppressor.recent_play_count(),
             std::size_t(WarningFeedbackSuppressor::kMaxRecentPlays));
}

QTEST_GUILESS_MAIN(TestDuplicateSuppression)
#include "test_duplicate_suppression.moc"
