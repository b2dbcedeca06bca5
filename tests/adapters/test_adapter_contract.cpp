/*
 * Checks the behaviour every adapter inherits from BaseAdapter. This covers EventRecord's tolerant
 * field readers, BaseAdapter::format_time, the base parse_text, get_message_type and parse_all,
 * and AdapterRegistry's creation of adapters on demand. EchoAdapter is the smallest subclass that
 * reaches these, turning any object frame into a record. Each data-driven slot pairs a _data table
 * with a body that fetches its columns in the same order.
 */
#include "adapters/adapter_registry.h"
#include "record/event_record.h"

#include <QJsonDocument>
#include <QtTest>

using namespace lumaris;

namespace {

// The smallest real adapter: one record per object frame, nothing for anything else.
class EchoAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;
    // Any non-object value, an array included, gives no record.
    std::optional<EventRecord> parse(const QJsonValue& raw) override {
        if (!raw.isObject()) {
            return std::nullopt;
        }
        return EventRecord(raw.toObject());
    }
};

}  // namespace

class TestAdapterContract : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void record_readers_data();
    void record_readers();
    void format_time_data();
    void format_time();
    void adapter_basics();
    void registry_creates_on_demand();
};

// The updates column uses -1 for "no value". The rows pin down how tolerant the readers are.
// Numbers sent as text are read as numbers, and a numeric event_id becomes text. " a1 " is
// trimmed. Updates of 0 or -2 count as absent. Both isCancel and is_cancel are read, and the text
// "true" counts as true. A null or list type reads as "report". A single coordinate is enough for
// a position.
void TestAdapterContract::record_readers_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("event_id");
    QTest::addColumn<double>("magnitude");
    QTest::addColumn<bool>("has_depth");
    QTest::addColumn<int>("updates");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("has_position");
    QTest::newRow("empty") << QByteArray("{}") << "report"
                           << "" << 0.0 << false << -1 << false << false;
    QTest::newRow("numbers as text")
        << QByteArray(
               R"({"type":"warning","event_id":123,"magnitude":"5.5","depth":"10","updates":"3","latitude":30})")
        << "warning"
        << "123" << 5.5 << true << 3 << false << true;
    QTest::newRow("null and junk")
        << QByteArray(
               R"({"type":null,"event_id":" a1 ","magnitude":"abc","depth":null,"updates":0,"isCancel":true})")
        << "report"
        << "a1" << 0.0 << false << -1 << true << false;
    QTest::newRow("lists where values belong")
        << QByteArray(
               R"({"type":[1],"magnitude":{"x":1},"updates":-2,"is_cancel":"true","longitude":-0.5})")
        << "report"
        << "" << 0.0 << false << -1 << true << true;
}

void TestAdapterContract::record_readers() {
    QFETCH(QByteArray, json);
    QFETCH(QString, type);
    QFETCH(QString, event_id);
    QFETCH(double, magnitude);
    QFETCH(bool, has_depth);
    QFETCH(int, updates);
    QFETCH(bool, cancel);
    QFETCH(bool, has_position);
    const EventRecord r(QJsonDocument::fromJson(json).object());
    QCOMPARE(r.type(), type);
    QCOMPARE(r.event_id(), event_id);
    QCOMPARE(r.magnitude(), magnitude);
    QCOMPARE(r.depth().has_value(), has_depth);
    QCOMPARE(r.updates().value_or(-1), updates);
    QCOMPARE(r.is_cancel(), cancel);
    QCOMPARE(r.has_position(), has_position);
}

// A fraction of a second is dropped and "/" becomes "-". An ISO offset or Z is dropped without
// converting the clock time. with_date false keeps only the time. Text that does not match, or
// holds month 13, comes back unchanged.
void TestAdapterContract::format_time_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("with_date");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dash") << "2024-05-01 09:30:00" << true << "2024-05-01 09:30:00";
    QTest::newRow("fraction") << "2024-05-01 09:30:00.123456" << true << "2024-05-01 09:30:00";
    QTest::newRow("slash") << "2024/05/01 09:30:00" << true << "2024-05-01 09:30:00";
    QTest::newRow("iso offset kept as wall clock")
        << "2024-05-01T09:30:00+09:00" << true << "2024-05-01 09:30:00";
    QTest::newRow("iso compact offset")
        << "2024-05-01T09:30:00.5-0300" << true << "2024-05-01 09:30:00";
    QTest::newRow("iso Z") << "2024-05-01T09:30:00Z" << true << "2024-05-01 09:30:00";
    QTest::newRow("time only") << "2024-05-01T09:30:00" << false << "09:30:00";
    QTest::newRow("no match") << "上午九点" << true << "上午九点";
    QTest::newRow("invalid date") << "2024-13-01 09:30:00" << true << "2024-13-01 09:30:00";
}

void TestAdapterContract::format_time() {
    QFETCH(QString, input);
    QFETCH(bool, with_date);
    QFETCH(QString, expected);
    QCOMPARE(BaseAdapter::format_time(input, with_date), expected);
}

// "p2pquake_eew" is a source name with a fixed organisation name. A record without type reads as
// "report". The base class has no parse_all of its own and answers an empty list.
void TestAdapterContract::adapter_basics() {
    EchoAdapter adapter(QStringLiteral("p2pquake_eew"), QStringLiteral("wss://example/x"));
    QCOMPARE(adapter.source_name(), QStringLiteral("p2pquake_eew"));
    QCOMPARE(adapter.get_organization_name(), QStringLiteral("日本气象厅紧急地震速报"));
    QVERIFY(!adapter.parse_text("not json").has_value());
    QVERIFY(!adapter.parse_text("[1,2]").has_value());
    const auto r = adapter.parse_text(R"({"place_name":"x"})");
    QVERIFY(r.has_value());
    QCOMPARE(adapter.get_message_type(*r), QStringLiteral("report"));
    QVERIFY(!adapter.has_parse_all());
    QVERIFY(adapter.parse_all(QJsonValue()).isEmpty());
    // An unknown source name with no URL falls back to the name itself as the organisation.
    EchoAdapter unnamed(QStringLiteral("my_own"), QString());
    QCOMPARE(unnamed.get_organization_name(), QStringLiteral("my_own"));
}

// The registry is one process-wide instance. "BaseAdapter" is known, but create() gives no adapter
// for it. register_adapter() only stores the factory, which then runs once per create() with the
// given name and URL. An unknown name gives null.
void TestAdapterContract::registry_creates_on_demand() {
    AdapterRegistry& registry = AdapterRegistry::instance();
    QVERIFY(registry.has(QStringLiteral("BaseAdapter")));
    QVERIFY(!registry.create(QStringLiteral("BaseAdapter"), QStringLiteral("x"), QString()));
    int created = 0;
    registry.register_adapter(QStringLiteral("EchoAdapter"),
                              [&created](const QString& name, const QString& url) {
                                  ++created;
                                  return std::make_unique<EchoAdapter>(name, url);
                              });
    QCOMPARE(created, 0);
    auto adapter = registry.create(QStringLiteral("EchoAdapter"), QStringLiteral("custom"),
                                   QStringLiteral("u"));
    QVERIFY(adapter);
    QCOMPARE(adapter->source_url(), QStringLiteral("u"));
    QCOMPARE(created, 1);
    QVERIFY(!registry.create(QStringLiteral("NoSuchAdapter"), QStringLiteral("x"), QString()));
}

QTEST_GUILESS_MAIN(TestAdapterContract)
#include "test_adapter_contract.moc"
