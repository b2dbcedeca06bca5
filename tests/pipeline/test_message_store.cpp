/*
 * Tests the message pipeline's queue and buffer with Qt Test slots. It covers
 * MessageItem::is_same_event, MessageQueue's bounded put/get and what it does when full, and
 * MessageBuffer's per-source replacement, priority ordering, rotation rounds, eviction and removal
 * by predicate. Each test builds messages with msg and reads the buffer's order with sources. It
 * checks returned values, per-input flags and log lines captured by test::LogCapture. The rotation
 * tests depend on the order of their get_next calls, because the buffer keeps a current message
 * and the set of sources already shown in the round.
 */
#include "pipeline/message_store.h"
#include "support/log_capture.h"

#include <QtTest>

using namespace lumaris;

namespace {

// Builds a MessageItem with a fixed colour and the given optional timestamp, then sets source,
// type and event id. The type defaults to "report" and the event id to empty, so a test gets a
// plain report unless it asks for "warning", "weather" or "custom_text".
MessageItemPtr msg(const QString& source, const QString& text,
                   const QString& type = QStringLiteral("report"),
                   std::optional<double> ts = std::nullopt, const QString& event_id = QString()) {
    auto m = std::make_shared<MessageItem>(text, QStringLiteral("#00FFFF"), ts);
    m->source = source;
    m->message_type = type;
    m->event_id = event_id;
    return m;
}

// Lists sources in the order messages() returns them, so one comparison checks the buffer's
// priority sorting or what an eviction left behind.
QStringList sources(const MessageBuffer& buffer) {
    QStringList out;
    for (const MessageItemPtr& m : buffer.messages()) {
        out << m->source;
    }
    return out;
}

}  // namespace

class TestMessageStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void same_event_data();
    void same_event();
    void queue_overflow();
    void buffer_keeps_priority_order_and_one_per_source();
    void replacement_keeps_place_and_display_clock();
    void unchanged_repeat_is_ignored();
    void batch_keeps_the_greatest_rank_per_source();
    void rotation_rounds();
    void rotation_with_exclusions();
    void eviction_order();
    void remove_where_and_current();
};

// Rows for is_same_event. When both messages carry an event id, the ids alone decide: different
// texts with "e1" match, and equal texts with "e1"/"e2" do not. If only one id is present,
// identical text still does not match. Without ids, texts that differ only in report number,
// spacing, punctuation, full-width digits or a final-report mark match even 100 seconds apart,
// while unrelated texts do not.
void TestMessageStore::same_event_data() {
    QTest::addColumn<QString>("text_a");
    QTest::addColumn<QString>("id_a");
    QTest::addColumn<QString>("text_b");
    QTest::addColumn<QString>("id_b");
    QTest::addColumn<double>("gap");
    QTest::addColumn<bool>("same");
    QTest::newRow("same ids") << "a"
                              << "e1"
                              << "b"
                              << "e1" << 0.0 << true;
    QTest::newRow("different ids") << "a"
                                   << "e1"
                                   << "a"
                                   << "e2" << 0.0 << false;
    QTest::newRow("one id only") << "同文"
                                 << "e1"
                                 << "同文"
                                 << "" << 0.0 << false;
    QTest::newRow("report marks") << "四川发生地震 第 3 报"
                                  << ""
                                  << "四川发生地震第12报"
                                  << "" << 100.0 << true;
    QTest::newRow("full-width digits and final") << "四川发生地震，第３报"
                                                 << ""
                                                 << "四川发生地震 最终报。"
                                                 << "" << 100.0 << true;
    QTest::newRow("different texts far apart") << "甲地地震"
                                               << ""
                                               << "乙地地震"
                                               << "" << 100.0 << false;
    // Two 81-character texts share an 80-character prefix of U+4E00 and differ only in the last
    // character. They count as one event 10 seconds apart but not 40 seconds apart.
    const QString long_a = QString(80, QChar(0x4E00)) + QStringLiteral("甲");
    const QString long_b = QString(80, QChar(0x4E00)) + QStringLiteral("乙");
    QTest::newRow("same prefix, close in time") << long_a << "" << long_b << "" << 10.0 << true;
    QTest::newRow("same prefix, far in time") << long_a << "" << long_b << "" << 40.0 << false;
}

void TestMessageStore::same_event() {
    QFETCH(QString, text_a);
    QFETCH(QString, id_a);
    QFETCH(QString, text_b);
    QFETCH(QString, id_b);
    QFETCH(double, gap);
    QFETCH(bool, same);
    // Both messages use source cea and type warning, and b's timestamp is a's plus the row's gap,
    // so the gap alone sets the time distance.
    auto a = msg(QStringLiteral("cea"), text_a, QStringLiteral("warning"), 1000.0, id_a);
    auto b = msg(QStringLiteral("cea"), text_b, QStringLiteral("warning"), 1000.0 + gap, id_b);
    QCOMPARE(a->is_same_event(*b), same);
    // Moving b to another source must break the match in every row, including the equal-id row, so
    // a different source outweighs matching ids or texts.
    b->source = QStringLiteral("jma");
    QVERIFY(!a->is_same_event(*b));
}

// A capacity of 0 becomes 10. The queue is filled with one cea message and nine usgs reports.
// While full, a new usgs message is refused with the drop-new log line, since the only older
// candidate is the cea message. After get removes cea and one more usgs refills the queue, a new
// cea message succeeds by evicting the oldest usgs entry, "0".
void TestMessageStore::queue_overflow() {
    MessageQueue zero(0);
    QCOMPARE(zero.capacity(), 10);
    MessageQueue queue(10);
    QVERIFY(queue.put(msg(QStringLiteral("cea"), QStringLiteral("预警"))));
    for (int i = 0; i < 9; ++i) {
        QVERIFY(queue.put(msg(QStringLiteral("usgs"), QString::number(i))));
    }
    test::LogCapture log;
    QVERIFY(!queue.put(msg(QStringLiteral("usgs"), QStringLiteral("new"))));  // oldest is a warning
    QVERIFY(log.contains(QStringLiteral("消息队列已满，丢弃新消息")));
    // get is first-in first-out: the cea message went in first, so it comes out first and leaves
    // nine usgs entries.
    QCOMPARE(queue.get()->source, QStringLiteral("cea"));
    QVERIFY(queue.put(msg(QStringLiteral("usgs"), QStringLiteral("9"))));
    QVERIFY(
        queue.put(msg(QStringLiteral("cea"), QStringLiteral("新预警"))));  // oldest usgs gives way
    QVERIFY(log.contains(QStringLiteral("消息队列已满，丢弃最旧低优先级消息")));
    // Eviction held the size at capacity: usgs "1" to "9" plus the new cea message. That message
    // is queued behind them rather than placed first, so get returns "1".
    QCOMPARE(queue.size(), 10);
    QCOMPARE(queue.get()->text, QStringLiteral("1"));
}

// The buffer keeps one message per source, sorted by priority whatever the insertion order: the
// cea warning, then weatheralarm, cenc, usgs, my_feed, and last the custom text added through add.
void TestMessageStore::buffer_keeps_priority_order_and_one_per_source() {
    MessageBuffer buffer(10);
    buffer.batch_replace_by_source(
        {msg(QStringLiteral("usgs"), QStringLiteral("u")),
         msg(QStringLiteral("my_feed"), QStringLiteral("m")),
         msg(QStringLiteral("cenc"), QStringLiteral("c")),
         msg(QStringLiteral("weatheralarm"), QStringLiteral("w"), QStringLiteral("weather")),
         msg(QStringLiteral("cea"), QStringLiteral("e"), QStringLiteral("warning"))});
    // add inserts a single message outside the batch path, and the custom text still sorts after
    // every other source.
    buffer.add(msg(CUSTOM_TEXT_SOURCE, QStringLiteral("自定义"), QStringLiteral("custom_text")));
    QCOMPARE(sources(buffer), (QStringList{QStringLiteral("cea"), QStringLiteral("weatheralarm"),
                                           QStringLiteral("cenc"), QStringLiteral("usgs"),
                                           QStringLiteral("my_feed"), CUSTOM_TEXT_SOURCE}));
    QCOMPARE(buffer.find_by_source(QStringLiteral("cenc"))->text, QStringLiteral("c"));
    // find_by_source_and_type needs both to match: cenc exists only as a report, so asking for
    // weather gives nullptr.
    QCOMPARE(buffer.find_by_source_and_type(QStringLiteral("cenc"), QStringLiteral("weather")),
             nullptr);
    QCOMPARE(buffer.first()->source, QStringLiteral("cea"));
}

// When a source's message is replaced, the new item takes over the old one's place. current
// follows the replacement, the new item inherits first_displayed_at, and the weather item keeps
// the old image path. Replacement adds no entries, so the size stays 3.
void TestMessageStore::replacement_keeps_place_and_display_clock() {
    MessageBuffer buffer(10);
    auto old_a = msg(QStringLiteral("cenc"), QStringLiteral("a1"));
    buffer.batch_replace_by_source({old_a, msg(QStringLiteral("cenc-ir"), QStringLiteral("b"))});
    // get_next starts the round at cenc, the higher of the two sources, makes it current and
    // records cenc as shown.
    QCOMPARE(buffer.get_next(), old_a);
    // Marks the old cenc item as displayed at 42, so the test can watch the value move onto its
    // replacement.
    old_a->first_displayed_at = 42.0;
    auto weather_old =
        msg(QStringLiteral("weatheralarm"), QStringLiteral("w1"), QStringLiteral("weather"));
    weather_old->image_path = QStringLiteral("/icons/rain.png");
    buffer.batch_replace_by_source({weather_old});
    auto new_a = msg(QStringLiteral("cenc"), QStringLiteral("a2"));
    auto weather_new =
        msg(QStringLiteral("weatheralarm"), QStringLiteral("w2"), QStringLiteral("weather"));
    // One flag per input, in input order; both inputs change their source's text, so both flags
    // are true.
    const std::vector<bool> results = buffer.batch_replace_by_source({new_a, weather_new});
    QCOMPARE(results, (std::vector<bool>{true, true}));
    QCOMPARE(buffer.current(), new_a);  // the replaced message was current
    // new_a was built without first_displayed_at, so the 42 came from the item it replaced.
    QCOMPARE(new_a->first_displayed_at.value_or(0), 42.0);
    // weather_new was built without an image path, so this path came over from weather_old.
    QCOMPARE(weather_new->image_path, QStringLiteral("/icons/rain.png"));
    QCOMPARE(buffer.size(), 3);
    // cenc was shown this round: the next is cenc-ir, not cenc again.
    QCOMPARE(buffer.get_next()->source, QStringLiteral("weatheralarm"));
    // weatheralarm joined after the round began and had not been shown, so it came first; cenc-ir
    // follows as the last unshown source.
    QCOMPARE(buffer.get_next()->source, QStringLiteral("cenc-ir"));
}

// A message equal to the buffered one except for its timestamp is not a change. The result is
// false, the buffer keeps the original object with timestamp 100, and the ignore line names the
// source.
void TestMessageStore::unchanged_repeat_is_ignored() {
    MessageBuffer buffer(10);
    auto first =
        msg(QStringLiteral("cenc"), QStringLiteral("same"), QStringLiteral("report"), 100.0);
    buffer.batch_replace_by_source({first});
    test::LogCapture log;
    const std::vector<bool> r = buffer.batch_replace_by_source(
        {msg(QStringLiteral("cenc"), QStringLiteral("same"), QStringLiteral("report"), 200.0)});
    QCOMPARE(r, std::vector<bool>{false});
    QCOMPARE(buffer.find_by_source(QStringLiteral("cenc")), first);
    QCOMPARE(first->timestamp, 100.0);
    QVERIFY(log.contains(QStringLiteral("忽略重复更新消息: cenc")));
}

// Several messages for one source in one batch: the buffer keeps the one with the latest
// timestamp. a and b tie at 5, and b's larger event id "c" wins. c has the largest id but an older
// timestamp, so it loses. All three cea flags are true, one per input in input order.
void TestMessageStore::batch_keeps_the_greatest_rank_per_source() {
    MessageBuffer buffer(10);
    buffer.batch_replace_by_source(
        {msg(QStringLiteral("cea"), QStringLiteral("old"), QStringLiteral("warning"), 1.0)});
    auto a = msg(QStringLiteral("cea"), QStringLiteral("x"), QStringLiteral("warning"), 5.0,
                 QStringLiteral("b"));
    auto b = msg(QStringLiteral("cea"), QStringLiteral("y"), QStringLiteral("warning"), 5.0,
                 QStringLiteral("c"));
    auto c = msg(QStringLiteral("cea"), QStringLiteral("z"), QStringLiteral("warning"), 4.0,
                 QStringLiteral("z"));
    const std::vector<bool> r =
        buffer.batch_replace_by_source({a, b, c, msg(QStringLiteral("jma"), QStringLiteral("j"))});
    QCOMPARE(r, (std::vector<bool>{true, true, true, false}));
    QCOMPARE(buffer.find_by_source(QStringLiteral("cea")), b);
}

// Rotation shows each source once per round, in priority order. A higher-priority source that
// arrives mid-round is shown next. Once every source has been shown, get_next starts a fresh round
// at the top and logs it. begin_round_with resets the shown set to its message's source, so the
// next call skips usgs and returns weatheralarm. An empty buffer returns nullptr.
void TestMessageStore::rotation_rounds() {
    MessageBuffer buffer(10);
    buffer.batch_replace_by_source({msg(QStringLiteral("cenc"), QStringLiteral("c")),
                                    msg(QStringLiteral("usgs"), QStringLiteral("u"))});
    QCOMPARE(buffer.get_next()->source, QStringLiteral("cenc"));
    // A higher-priority source arriving mid-round comes next.
    buffer.batch_replace_by_source(
        {msg(QStringLiteral("weatheralarm"), QStringLiteral("w"), QStringLiteral("weather"))});
    QCOMPARE(buffer.get_next()->source, QStringLiteral("weatheralarm"));
    QCOMPARE(buffer.get_next()->source, QStringLiteral("usgs"));
    test::LogCapture log;
    QCOMPARE(buffer.get_next()->source,
             QStringLiteral("weatheralarm"));  // a fresh round starts at the top
    QVERIFY(log.contains(QStringLiteral("完成一轮轮播，从气象预警开始重复轮播")));
    auto usgs = buffer.find_by_source(QStringLiteral("usgs"));
    buffer.begin_round_with(usgs);
    QCOMPARE(buffer.shown_sources(), std::set<QString>{QStringLiteral("usgs")});
    QCOMPARE(buffer.get_next()->source, QStringLiteral("weatheralarm"));
    MessageBuffer empty(5);
    QCOMPARE(empty.get_next(), nullptr);
}

// get_next_excluding_sources skips the listed sources while others exist. With only the custom
// text buffered it still returns it. Once cenc and usgs arrive, the calls cycle cenc, usgs, cenc
// and never return the custom text.
void TestMessageStore::rotation_with_exclusions() {
    MessageBuffer buffer(10);
    auto custom = msg(CUSTOM_TEXT_SOURCE, QStringLiteral("自定义"), QStringLiteral("custom_text"));
    buffer.add(custom);
    QCOMPARE(buffer.get_next_excluding_sources({CUSTOM_TEXT_SOURCE}),
             custom);  // only the custom text
    buffer.batch_replace_by_source({msg(QStringLiteral("cenc"), QStringLiteral("c")),
                                    msg(QStringLiteral("usgs"), QStringLiteral("u"))});
    QCOMPARE(buffer.get_next_excluding_sources({CUSTOM_TEXT_SOURCE})->source,
             QStringLiteral("cenc"));
    QCOMPARE(buffer.get_next_excluding_sources({CUSTOM_TEXT_SOURCE})->source,
             QStringLiteral("usgs"));
    QCOMPARE(buffer.get_next_excluding_sources({CUSTOM_TEXT_SOURCE})->source,
             QStringLiteral("cenc"));
}

// A capacity-3 buffer holds the custom text, talvo_typhoon and cwa, so adding cenc forces one
// eviction; cwa is removed rather than the typhoon message.
void TestMessageStore::eviction_order() {
    MessageBuffer buffer(3);
    buffer.add(msg(CUSTOM_TEXT_SOURCE, QStringLiteral("自定义"), QStringLiteral("custom_text")));
    buffer.batch_replace_by_source({msg(QStringLiteral("talvo_typhoon"), QStringLiteral("t")),
                                    msg(QStringLiteral("cwa"), QStringLiteral("c"))});
    // Full: cwa (22) goes before the typhoon (counted as 20); the custom text stays.
    buffer.batch_replace_by_source({msg(QStringLiteral("cenc"), QStringLiteral("new"))});
    QCOMPARE(sources(buffer), (QStringList{QStringLiteral("cenc"), QStringLiteral("talvo_typhoon"),
                                           CUSTOM_TEXT_SOURCE}));
    // Warnings go last; among equals the oldest goes first.
    MessageBuffer warnings(2);
    warnings.batch_replace_by_source(
        {msg(QStringLiteral("cea"), QStringLiteral("1"), QStringLiteral("warning")),
         msg(QStringLiteral("jma"), QStringLiteral("2"), QStringLiteral("warning"))});
    warnings.batch_replace_by_source(
        {msg(QStringLiteral("sa"), QStringLiteral("3"), QStringLiteral("warning"))});
    // cea and jma are equal warnings and cea was inserted first in its batch, so sa pushes cea
    // out.
    QCOMPARE(sources(warnings), (QStringList{QStringLiteral("jma"), QStringLiteral("sa")}));
    // Only warnings buffered: the oldest of them makes room.
    warnings.batch_replace_by_source({msg(QStringLiteral("usgs"), QStringLiteral("r"))});
    // jma, the older remaining warning, made room; the surviving warning sa still sorts ahead of
    // the incoming usgs report.
    QCOMPARE(sources(warnings), (QStringList{QStringLiteral("sa"), QStringLiteral("usgs")}));
}

// cea is current when both E1 messages are removed, so remove_where returns 2, clears current,
// resets current_index to 0 and empties shown_sources.
void TestMessageStore::remove_where_and_current() {
    MessageBuffer buffer(10);
    buffer.batch_replace_by_source(
        {msg(QStringLiteral("cea"), QStringLiteral("a"), QStringLiteral("warning"), std::nullopt,
             QStringLiteral("E1")),
         msg(QStringLiteral("jma"), QStringLiteral("b"), QStringLiteral("warning"), std::nullopt,
             QStringLiteral("E1")),
         msg(QStringLiteral("sa"), QStringLiteral("c"), QStringLiteral("warning"), std::nullopt,
             QStringLiteral("E2"))});
    QCOMPARE(buffer.get_next()->source, QStringLiteral("cea"));
    const int removed =
        buffer.remove_where([](const MessageItem& m) { return m.event_id == QLatin1String("E1"); });
    QCOMPARE(removed, 2);
    QCOMPARE(buffer.current(), nullptr);
    QCOMPARE(buffer.current_index(), 0);
    QVERIFY(buffer.shown_sources().empty());
    QVERIFY(buffer.any_where([](const MessageItem& m) { return m.source == QLatin1String("sa"); }));
    auto stray = msg(QStringLiteral("x"), QStringLiteral("x"));
    // set_current ignores a message that is not in the buffer, so current stays nullptr.
    buffer.set_current(stray);
    QCOMPARE(buffer.current(), nullptr);
    auto same = msg(QStringLiteral("sa"), QStringLiteral("other"), QStringLiteral("warning"),
                    std::nullopt, QStringLiteral("E2"));
    // find_same_event finds the buffered sa message through its source and event id E2, although
    // the texts differ.
    QCOMPARE(buffer.find_same_event(*same)->text, QStringLiteral("c"));
    buffer.clear();
    QCOMPARE(buffer.size(), 0);
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMessageStore)
#include "test_message_store.moc"
