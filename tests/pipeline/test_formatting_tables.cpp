// Table-driven tests of every sentence kind: each table under
// tests/data/records holds event records built the way the adapters
// build them, with the exact caption text and colour expected.
//
// A case: {"name", "record", "text" (exact, or null for "not shown"), "text_regex" (instead
// of "text" where the current time appears), "color" (expected colour; the record is passed
// for weather and report as the display controller does), "color_type" (message type for the
// colour when it is not the record's type), "config" (settings overrides on top of the
// table's "defaults"), "translations" (a fake translation service answering from this map),
// "place_data": "fixtures" (the place-name data files of tests/data/place_names; otherwise
// none), "ignore_expiry", "log" (a text that must appear in the log), "no_log", "image"
// (expected weather icon, or null)}.

#include "adapters/adapter_registry.h"
#include "config/current_config.h"
#include "config/source_catalog.h"
#include "pipeline/formatting_fixtures.h"
#include "pipeline/message_processor.h"
#include "pipeline/place_names.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Adds one data row per case in the table file, and each row also carries the table's defaults.
// Case names become the QTest row tags, so they must be non-empty and unique within a file. A bad
// name stops the whole run with qFatal.
void add_rows(const QString& file) {
    QTest::addColumn<QJsonObject>("defaults");
    QTest::addColumn<QJsonObject>("scenario");
    const RecordTable table = load_record_table(file);
    QSet<QString> names;
    for (const QJsonValue& c : table.cases) {
        const QJsonObject o = c.toObject();
        const QString name = o.value(QStringLiteral("name")).toString();
        if (name.isEmpty() || names.contains(name)) {
            qFatal("%s: missing or repeated case name '%s'", qPrintable(file), qPrintable(name));
        }
        names.insert(name);
        QTest::newRow(qPrintable(name)) << table.defaults << o;
    }
}

// Runs one case end to end. It merges the table and case config overrides, with the case winning
// field by field, and installs the snapshot globally and in the processor. It then picks the
// place-name folder, builds an optional fake translator and formats the record under log capture.
// Finally it checks text, colour, icon, translator requests and log lines, each only when the case
// names it.
void run_case(const QJsonObject& defaults, const QJsonObject& scenario) {
    const QJsonObject overrides = merge_config(defaults.value(QStringLiteral("config")).toObject(),
                                               scenario.value(QStringLiteral("config")).toObject());
    const std::shared_ptr<const ConfigData> config = make_config(overrides);
    use_config(config);
    // Place data is on if either the case or the table defaults says "fixtures", so a case cannot
    // switch off data that the defaults switched on. Otherwise a folder that does not exist is
    // set, so no place data is found.
    const bool fixtures =
        scenario.value(QStringLiteral("place_data")).toString() == QLatin1String("fixtures") ||
        defaults.value(QStringLiteral("place_data")).toString() == QLatin1String("fixtures");
    set_place_name_data_dir(fixtures ? place_name_fixture_dir() : missing_place_name_dir());

    // Stays null when there is no "translations" map, and the processor is then given a null
    // translator.
    std::shared_ptr<FakeTranslator> translator;
    if (scenario.contains(QStringLiteral("translations"))) {
        QHash<QString, QString> table;
        const QJsonObject map = scenario.value(QStringLiteral("translations")).toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            table.insert(it.key(), it.value().toString());
        }
        translator = std::make_shared<FakeTranslator>(table);
    }
    // The processor's config source returns the same snapshot that use_config installed, so the
    // processor and current_config() read identical settings.
    MessageProcessor processor(translator, [config] { return config; });
    const EventRecord record(scenario.value(QStringLiteral("record")).toObject());

    // Capture starts right before formatting and is read after the colour and icon calls, so log
    // text from all three is checked.
    LogCapture capture;
    const std::optional<QString> text =
        processor.format_message(record, scenario.value(QStringLiteral("ignore_expiry")).toBool());

    // text_regex takes precedence over text and is anchored at both ends, so it must match the
    // whole caption.
    if (scenario.contains(QStringLiteral("text_regex"))) {
        QVERIFY2(text.has_value(), "no text");
        const QRegularExpression re(QStringLiteral("^") +
                                    scenario.value(QStringLiteral("text_regex")).toString() +
                                    QStringLiteral("$"));
        QVERIFY2(re.match(*text).hasMatch(), qPrintable(*text));
    } else {
        const QJsonValue expected = scenario.value(QStringLiteral("text"));
        // A JSON null means the record must not be shown. A missing text key reads as undefined,
        // not null, and fails as a case without an expected text.
        if (expected.isNull()) {
            QVERIFY2(!text.has_value(), qPrintable(text.value_or(QString())));
        } else {
            QVERIFY2(expected.isString(), "case without an expected text");
            QVERIFY2(text.has_value(), "no text");
            QVERIFY2(*text == expected.toString(),
                     qPrintable(QStringLiteral("\n   actual: ") + *text +
                                QStringLiteral("\n expected: ") + expected.toString()));
        }
    }

    if (scenario.contains(QStringLiteral("color"))) {
        // color_type replaces the record's type. For any type other than weather or report, the
        // colour is asked for with a null record.
        const QString type = scenario.contains(QStringLiteral("color_type"))
                                 ? scenario.value(QStringLiteral("color_type")).toString()
                                 : record.type();
        const bool with_record =
            type == QLatin1String("weather") || type == QLatin1String("report");
        QCOMPARE(MessageProcessor::get_message_color(type, with_record ? &record : nullptr,
                                                     config->message_config),
                 scenario.value(QStringLiteral("color")).toString());
        // The form without explicit settings reads the same snapshot.
        QCOMPARE(MessageProcessor::get_message_color(type, with_record ? &record : nullptr),
                 scenario.value(QStringLiteral("color")).toString());
    }

    // A null image requires that no icon is returned, and a string requires that exact path.
    if (scenario.contains(QStringLiteral("image"))) {
        const QJsonValue expected = scenario.value(QStringLiteral("image"));
        const std::optional<QString> image = MessageProcessor::get_weather_image_path(record);
        if (expected.isNull()) {
            QVERIFY2(!image.has_value(), qPrintable(image.value_or(QString())));
        } else {
            QVERIFY(image.has_value());
            QCOMPARE(*image, expected.toString());
        }
    }

    // translated lists the requests the processor made, in order and as sent. It needs a
    // translations map, because without one the translator is null and the case fails.
    if (scenario.contains(QStringLiteral("translated"))) {
        QVERIFY(translator);
        QStringList expected;
        for (const QJsonValue& v : scenario.value(QStringLiteral("translated")).toArray()) {
            expected << v.toString();
        }
        QCOMPARE(translator->requests(), expected);
    }

    const QString log = capture.text();
    // Every log entry must appear somewhere in the captured text as a substring, and no no_log
    // entry may appear anywhere in it.
    for (const QJsonValue& v : scenario.value(QStringLiteral("log")).toArray()) {
        QVERIFY2(log.contains(v.toString()), qPrintable(QStringLiteral("missing log line: ") +
                                                        v.toString() + QStringLiteral("\n") + log));
    }
    for (const QJsonValue& v : scenario.value(QStringLiteral("no_log")).toArray()) {
        QVERIFY2(!log.contains(v.toString()),
                 qPrintable(QStringLiteral("unexpected log line: ") + v.toString()));
    }
}

}  // namespace

class TestFormattingTables : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Installs a default snapshot for any code that reads current_config() before a case sets its
    // own.
    void initTestCase() { use_config(make_config()); }
    // Clears the global place-name folder and config source so the last case's settings do not
    // outlive the test object.
    void cleanupTestCase() {
        set_place_name_data_dir(QString());
        set_current_config_source({});
    }

    // Fails when a table file is added or removed without updating this list, which must be in
    // name order because record_table_files sorts. A new table also needs its LUMARIS_TABLE line
    // below before it is actually run.
    void every_table_is_run() {
        const QStringList expected = {
            QStringLiteral("bad_input.json"),         QStringLiteral("generic.json"),
            QStringLiteral("intensity_reports.json"), QStringLiteral("moment_tensors.json"),
            QStringLiteral("place_names.json"),       QStringLiteral("ptwc.json"),
            QStringLiteral("reports.json"),           QStringLiteral("tsunami.json"),
            QStringLiteral("typhoons.json"),          QStringLiteral("volcanoes.json"),
            QStringLiteral("warnings.json"),          QStringLiteral("weather.json"),
            QStringLiteral("weather_icons.json")};
        QCOMPARE(record_table_files(), expected);
    }

    // The adapters that exist build the table records: their output gives the same sentence.
    void adapters_build_the_table_records_data() {
        // Each frame names an adapter class, a source name, the raw frame, and the table file and
        // case whose expected output the adapter's record must reproduce.
        QTest::addColumn<QJsonObject>("frame");
        const QJsonObject doc =
            QJsonDocument::fromJson(
                read_file(test_data_path(QStringLiteral("records/frames/adapter_frames.json"))))
                .object();
        for (const QJsonValue& f : doc.value(QStringLiteral("frames")).toArray()) {
            QTest::newRow(qPrintable(f.toObject().value(QStringLiteral("name")).toString()))
                << f.toObject();
        }
    }
    void adapters_build_the_table_records() {
        QFETCH(QJsonObject, frame);
        const RecordTable table =
            load_record_table(frame.value(QStringLiteral("table")).toString());
        QJsonObject scenario;
        // Looks up the case by name in order. If names repeat, the last match wins, although
        // add_rows rejects repeats when that table runs.
        for (const QJsonValue& c : table.cases) {
            if (c.toObject().value(QStringLiteral("name")) == frame.value(QStringLiteral("case"))) {
                scenario = c.toObject();
            }
        }
        QVERIFY2(!scenario.isEmpty(), "no such table case");
        // The adapter reads the settings too: those of the case, with the provider of the
        // frame active, its parse switches on, and no place-name data.
        auto settings = std::make_shared<ConfigData>(
            *make_config(merge_config(table.defaults.value(QStringLiteral("config")).toObject(),
                                      scenario.value(QStringLiteral("config")).toObject())));
        // Every known parse switch is turned on, whatever its default.
        for (const auto& [name, on] : MessageConfig::parse_flag_defaults()) {
            settings->message_config.set_parse_flag(name, true);
        }
        const QString adapter_class = frame.value(QStringLiteral("adapter")).toString();
        // Only these two adapter classes get a data provider and an enabled source. Other adapters
        // parse under the case's settings alone.
        if (adapter_class == QLatin1String("KovraAdapter")) {
            settings->data_provider = DATA_PROVIDER_KOVRA;
            settings->enabled_sources.set(catalog().KOVRA_ALL_URL, true);
        } else if (adapter_class == QLatin1String("WhewsAdapter")) {
            settings->data_provider = DATA_PROVIDER_WHEWS;
            settings->enabled_sources.set(WHEWS_MASTER_KEY, true);
        }
        // The adapter parses under these settings. run_case later installs the case's own snapshot
        // before formatting.
        use_config(settings);
        set_place_name_data_dir(missing_place_name_dir());
        std::unique_ptr<BaseAdapter> adapter = AdapterRegistry::instance().create(
            frame.value(QStringLiteral("adapter")).toString(),
            frame.value(QStringLiteral("source_name")).toString(), QStringLiteral("test://frames"));
        QVERIFY(adapter);
        const std::optional<EventRecord> record =
            adapter->parse(frame.value(QStringLiteral("frame")));
        QVERIFY2(record.has_value(), "the adapter gives no record");
        // The adapter's record replaces the table's record. The expected log lines are dropped,
        // while no_log and every other check still apply.
        scenario.insert(QStringLiteral("record"), record->object());
        scenario.remove(QStringLiteral("log"));
        run_case(table.defaults, scenario);
    }

// Expands to a _data slot that loads one table's rows and a test slot that runs each row through
// run_case.
#define LUMARIS_TABLE(slot, file)       \
    void slot##_data() {                \
        add_rows(QStringLiteral(file)); \
    }                                   \
    void slot() {                       \
        QFETCH(QJsonObject, defaults);  \
        QFETCH(QJsonObject, scenario);  \
        run_case(defaults, scenario);   \
    }

    LUMARIS_TABLE(warnings, "warnings.json")
    LUMARIS_TABLE(reports, "reports.json")
    LUMARIS_TABLE(tsunami, "tsunami.json")
    LUMARIS_TABLE(ptwc, "ptwc.json")
    LUMARIS_TABLE(moment_tensors, "moment_tensors.json")
    LUMARIS_TABLE(intensity_reports, "intensity_reports.json")
    LUMARIS_TABLE(typhoons, "typhoons.json")
    LUMARIS_TABLE(weather, "weather.json")
    LUMARIS_TABLE(weather_icons, "weather_icons.json")
    LUMARIS_TABLE(volcanoes, "volcanoes.json")
    LUMARIS_TABLE(generic, "generic.json")
    LUMARIS_TABLE(place_names, "place_names.json")
    LUMARIS_TABLE(bad_input, "bad_input.json")
#undef LUMARIS_TABLE
};

QTEST_GUILESS_MAIN(TestFormattingTables)
#include "test_formatting_tables.moc"
