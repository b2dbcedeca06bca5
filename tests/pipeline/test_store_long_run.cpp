// A day of bulletins from every source pushed through gate, queue, buffers and duplicate
// suppression: nothing retained may grow with uptime.
#include "config/config_data.h"
#include "config/performance_presets.h"
#include "pipeline/duplicate_suppression.h"
#include "pipeline/message_store.h"
#include "pipeline/source_gate.h"
#include "pipeline/source_priority.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace lumaris;

// A single long run: 300000 records pass through mark_source_parsed, the gate, a bounded queue,
// two bounded buffers and the warning suppressor, under a fake clock.
class TestStoreLongRun : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void a_day_of_bulletins_stays_bounded();
};

void TestStoreLongRun::a_day_of_bulletins_stays_bounded() {
    ConfigData config;
    config.apply_default_source_table();
    // The extreme preset sets the queue and buffer limits read next. Taking them from config keeps
    // the final bounds in step with the preset.
    apply_performance_preset(config, QStringLiteral("extreme"));
    const int queue_size = config.message_config.message_queue_maxsize;
    const int buffer_size = config.message_config.message_buffer_max_size;
    MessageQueue queue(queue_size);
    MessageBuffer warnings(buffer_size);
    MessageBuffer reports(buffer_size);
    // This custom text item is placed in reports before the run, and the final check requires it
    // to survive every eviction.
    auto custom =
        std::make_shared<MessageItem>(QStringLiteral("自定义"), QStringLiteral("#01FF00"));
    custom->source = CUSTOM_TEXT_SOURCE;
    custom->message_type = QStringLiteral("custom_text");
    reports.add(custom);
    ParseStatusKeys status;
    double now = 1.7e9;
    // The suppressor reads the clock through now, captured by reference. Each record advances it
    // by 0.3 s, so expiry is exercised without real waiting.
    WarningFeedbackSuppressor suppressor([&now] { return now; });

    QStringList sources = SOURCE_FIXED_ORDER();
    // custom and unknown_feed are added so that names outside the fixed order also pass through
    // the status set and the gate.
    sources << QStringLiteral("custom") << QStringLiteral("unknown_feed");
    auto* rng = QRandomGenerator::global();
    constexpr int kRecords = 300000;  // a busy day is a few tens of thousands
    int admitted = 0;
    for (int i = 0; i < kRecords; ++i) {
        now += 0.3;
        const QString source =
            sources.at(static_cast<int>(rng->bounded(static_cast<quint32>(sources.size()))));
        // Priority 0 sources produce warnings; every other source produces reports.
        const bool warning = get_source_priority(source) == 0;
        QJsonObject r{{QStringLiteral("type"),
                       warning ? QStringLiteral("warning") : QStringLiteral("report")},
                      {QStringLiteral("source_type"), source},
                      {QStringLiteral("event_id"), QStringLiteral("%1-%2").arg(source).arg(i / 7)},
                      {QStringLiteral("magnitude"), 3.0 + rng->bounded(40) / 10.0},
                      {QStringLiteral("latitude"), rng->bounded(90.0)},
                      {QStringLiteral("longitude"), rng->bounded(180.0)},
                      {QStringLiteral("updates"), 1 + i % 7}};
        // Every third record carries the talvo flag, so the provider checks see both flagged and
        // unflagged records.
        if (i % 3 == 0) {
            r.insert(QStringLiteral("talvo"), true);
        }
        const EventRecord record(r);
        // Marking happens before the gate, so rejected records also reach the key set checked at
        // the end.
        status.mark_source_parsed(config, source, record);
        if (!should_process_data_source_message(config, source, record)) {
            continue;
        }
        ++admitted;
        auto item = std::make_shared<MessageItem>(
            QStringLiteral("第%1报 %2").arg(i % 7 + 1).arg(source), QStringLiteral("#FF0000"), now);
        item->source = source;
        item->event_id = record.event_id();
        item->message_type = warning ? QStringLiteral("warning") : QStringLiteral("report");
        queue.put(item);
        if (warning) {
            suppressor.should_play_warning_feedback(
                record, i % 2 ? QStringLiteral("felt") : QStringLiteral("critical"),
                QStringLiteral("smart"));
        }
        if (i % 10 == 0) {  // the processing tick drains the queue
            std::vector<MessageItemPtr> w, rep;
            while (MessageItemPtr m = queue.get()) {
                (m->message_type == QLatin1String("warning") ? w : rep).push_back(m);
            }
            warnings.batch_replace_by_source(w);
            reports.batch_replace_by_source(rep);
        }
        if (i % 25 == 0) {  // a caption pass
            warnings.get_next();
            reports.get_next_excluding_sources({CUSTOM_TEXT_SOURCE});
        }
        // The queue is drained only every tenth record, so its capacity is checked after every put
        // rather than only at the end.
        QVERIFY(queue.size() <= queue.capacity());
    }
    // Requiring more than a third to be admitted keeps the size checks meaningful; a gate that
    // rejected almost everything would pass them trivially.
    QVERIFY(admitted > kRecords / 3);
    QVERIFY(warnings.size() <= buffer_size);
    QVERIFY(reports.size() <= buffer_size);
    QVERIFY(reports.find_by_source(CUSTOM_TEXT_SOURCE) != nullptr);  // never evicted
    // After 300000 records both suppressor tables must sit exactly at their caps, which shows they
    // fill up and then evict rather than grow.
    QCOMPARE(suppressor.event_count(), std::size_t(WarningFeedbackSuppressor::kMaxEvents));
    QCOMPARE(suppressor.recent_play_count(),
             std::size_t(WarningFeedbackSuppressor::kMaxRecentPlays));
    QVERIFY(status.get_parsed_status_keys().size() < 300);  // a fixed vocabulary, not per record
}

QTEST_GUILESS_MAIN(TestStoreLongRun)
#include "test_store_long_run.moc"
