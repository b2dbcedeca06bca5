// Which alert outputs the display controller fires for each record, seen through a
// recorder in place of the real outputs (nothing sounds).
#include "alert_fixtures.h"
#include "alerts/alert_outputs.h"
#include "config/app_constants.h"
#include "config/config.h"
#include "config/current_config.h"
#include "config/source_catalog.h"
#include "display/alert_controller.h"
#include "display/display_controller.h"
#include "display/scrolling_text.h"
#include "pipeline/time_zones.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

QStringList texts_of(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* i : items) {
        out << QString::fromUtf8(i);
    }
    return out;
}

class Recorder : public AlertOutputs {
public:
    QStringList fired;  // "output:type:source_type[:force]"
    // Spoken or notification text for each call; it is empty for the sound,
    // play_jma_eew_alert_sound and bell outputs, which carry no text.
    QStringList texts;
    // The settings snapshot each output was handed, kept so the test can check which feedback mode
    // it carried.
    QList<std::shared_ptr<const ConfigData>> configs;

    // Speech output: tagged with the feedback type and the record's source type, and it keeps the
    // caption text that would be read.
    void trigger_alert_feedback(const ConfigPtr& config, const QString& type,
                                const EventRecord& record, const QString& text) override {
        note(config, QStringLiteral("tts:") + type + QLatin1Char(':') + record.source_type(), text);
    }
    // Sound output: the tier segment is added only when the tier is non-empty, and ":force" only
    // when forced. So a simulated warning of source type cea with no tier gives
    // "sound:warning:cea:force". A null record leaves the source segment empty.
    void play_alert_sound(const ConfigPtr& config, const QString& type, const EventRecord* record,
                          const QString& tier, bool force) override {
        note(config,
             QStringLiteral("sound:") + type + QLatin1Char(':') +
                 (record ? record->source_type() : QString()) +
                 (tier.isEmpty() ? QString() : QLatin1Char(':') + tier) +
                 (force ? QStringLiteral(":force") : QString()),
             QString());
    }
    // A null record gives "jma:" with an empty source segment.
    void play_jma_eew_alert_sound(const ConfigPtr& config, const EventRecord* record,
                                  bool force) override {
        note(config,
             QStringLiteral("jma:") + (record ? record->source_type() : QString()) +
                 (force ? QStringLiteral(":force") : QString()),
             QString());
    }
    // Same tag shape as the play_jma_eew_alert_sound tag, under "bell:".
    void play_nhk_news_bell(const ConfigPtr& config, const EventRecord* record,
                            bool force) override {
        note(config,
             QStringLiteral("bell:") + (record ? record->source_type() : QString()) +
                 (force ? QStringLiteral(":force") : QString()),
             QString());
    }
    // The tag carries the title; the body goes into texts for the length and place checks.
    void show_event_notification(const ConfigPtr& config, const QString& title,
                                 const QString& body) override {
        note(config, QStringLiteral("notify:") + title, body);
    }

private:
    // The single append point, which keeps fired, texts and configs the same length, so index i in
    // each describes the same call.
    void note(const ConfigPtr& config, const QString& what, const QString& text) {
        fired << what;
        texts << text;
        configs << config;
    }
};

}  // namespace

class TestOutputWiring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void outputs_per_record_data();
    void outputs_per_record();
    void simulated_warning_data();
    void simulated_warning();

private:
    // Temporary home holding the settings file; it is destroyed last in cleanup.
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<Config> config_;
    std::unique_ptr<ScrollingTextCPU> caption_;
    std::unique_ptr<AlertController> alert_;
    std::unique_ptr<DisplayController> controller_;
    // Owned by the test object, so its address stays valid for the controller across rows.
    Recorder recorder_;
};

void TestOutputWiring::initTestCase() {
    // Static, so the lambda needs no capture and the snapshot outlives every test.
    static const auto defaults = std::make_shared<const ConfigData>();
    // Code that reads the current settings gets these defaults rather than any file.
    set_current_config_source([] { return defaults; });
}

void TestOutputWiring::init() {
    home_ = std::make_unique<TestHome>();
    // Wolfx and P2PQuake (with its earthquake reports) on, the way the simulator runs them.
    const SourceCatalog& c = catalog();
    // The settings are written to disk and loaded back through Config, so the tests use the same
    // parsing as a settings file.
    const QJsonObject settings{
        {QStringLiteral("config_version"), QStringLiteral("2.8.6")},
        {QStringLiteral("GUI_CONFIG"),
         QJsonObject{{QStringLiteral("performance_mode"), QStringLiteral("custom")}}},
        {QStringLiteral("MESSAGE_CONFIG"), QJsonObject{{QStringLiteral("p2pquake_parse_551"), true},
                                                       {QStringLiteral("talvo_parse_jma"), false},
                                                       {QStringLiteral("whews_parse_jma"), false}}},
        {QStringLiteral("ENABLED_SOURCES"), QJsonObject{{AUX_SOURCES_MASTER_KEY, true},
                                                        {WOLFX_MASTER_KEY, true},
                                                        {TALVO_MASTER_KEY, false},
                                                        {c.WOLFX_ALL_EEW_URL, true},
                                                        {c.P2PQUAKE_WSS_URL, true}}}};
    write_file(home_->settings_file(), QJsonDocument(settings).toJson());
    config_ = std::make_unique<Config>(home_->settings_file());
    // Applied after loading, on top of what the file set.
    config_->alert_config.enabled = true;
    config_->message_config.warning_color = QStringLiteral("#FF0000");
    caption_ = std::make_unique<ScrollingTextCPU>(*config_);
    caption_->resize(800, 100);
    // The alert controller and the display controller share the same caption logic and Config.
    alert_ = std::make_unique<AlertController>(&caption_->logic(), *config_);
    controller_ = std::make_unique<DisplayController>(*config_);
    controller_->set_caption(&caption_->logic());
    controller_->set_alert_controller(alert_.get());
    // Outputs go to the recorder, so nothing is sounded, spoken or shown.
    controller_->set_alert_outputs(&recorder_);
    // Clears anything recorded in an earlier row. Assignment keeps the same object, so the pointer
    // just passed to the controller stays valid.
    recorder_ = Recorder();
}

// Destroys in reverse order of construction, so each object goes before the caption, Config or
// home it was given in init.
void TestOutputWiring::cleanup() {
    controller_.reset();
    alert_.reset();
    caption_.reset();
    config_.reset();
    home_.reset();
}

// Each row gives the feedback mode, the source key, the record JSON, and the exact ordered list of
// tags expected.
void TestOutputWiring::outputs_per_record_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("fired");
    // Current display time, so the live records count as fresh; the expired row instead uses a
    // fixed 2020 time and expects nothing.
    const QString now = now_display_str();
    const QByteArray jma_warning =
        QStringLiteral(
            R"({"type":"warning","source_type":"wolfx_jma_eew","event_id":"W1","place_name":"千葉県東方沖","magnitude":5.1,"latitude":35.5,"longitude":140.5,"shock_time":"%1","warn_area_type":"予報","updates":1})")
            .arg(now)
            .toUtf8();
    const QByteArray p2p_report =
        QStringLiteral(
            R"({"type":"report","source_type":"p2pquake","event_id":"P1","place_name":"石川県能登地方","magnitude":6.1,"max_scale":55,"latitude":37.5,"longitude":137.2,"depth":10,"shock_time":"%1"})")
            .arg(now)
            .toUtf8();
    const QByteArray cancelled =
        QStringLiteral(
            R"({"type":"warning","source_type":"wolfx_jma_eew","event_id":"W2","cancel":true,"shock_time":"%1"})")
            .arg(now)
            .toUtf8();
    const QByteArray expired =
        R"({"type":"warning","source_type":"wolfx_jma_eew","event_id":"W3","place_name":"X","magnitude":5.1,"latitude":35.5,"longitude":140.5,"shock_time":"2020-01-01 00:00:00"})";
    // In sound mode a warning gives the generic sound, then play_jma_eew_alert_sound, then a
    // notification. In tts mode, speech takes the generic sound's place and the other two stay.
    const QStringList sound_warning =
        texts_of({"sound:warning:wolfx_jma_eew", "jma:wolfx_jma_eew", "notify:地震预警"});
    const QStringList tts_warning =
        texts_of({"tts:warning:wolfx_jma_eew", "jma:wolfx_jma_eew", "notify:地震预警"});
    QTest::newRow("sound mode, warning") << "sound"
                                         << "wolfx_jma_eew" << jma_warning << sound_warning;
    QTest::newRow("tts mode, warning") << "tts"
                                       << "wolfx_jma_eew" << jma_warning << tts_warning;
    // A report in sound mode only rings the bell; in tts mode it is first read aloud, then the
    // bell rings.
    QTest::newRow("sound mode, P2PQuake report")
        << "sound"
        << "p2pquake" << p2p_report << texts_of({"bell:p2pquake"});
    QTest::newRow("tts mode, P2PQuake report")
        << "tts"
        << "p2pquake" << p2p_report << texts_of({"tts:report:p2pquake", "bell:p2pquake"});
    // A cancel record fires nothing.
    QTest::newRow("cancelled warning") << "sound"
                                       << "wolfx_jma_eew" << cancelled << QStringList{};
    QTest::newRow("expired warning") << "tts"
                                     << "wolfx_jma_eew" << expired << QStringList{};
}

void TestOutputWiring::outputs_per_record() {
    QFETCH(QString, mode);
    QFETCH(QString, source);
    QFETCH(QByteArray, record);
    QFETCH(QStringList, fired);
    // The mode is set and published before the message, because the checks below expect each
    // output's snapshot to carry this mode.
    config_->alert_config.alert_feedback_mode = mode;
    config_->publish_snapshot();
    // Calls the handler directly with the source key and the parsed record, rather than going
    // through a network source.
    controller_->_process_message_received(source, rec(record));
    QCOMPARE(recorder_.fired, fired);
    // Walks the parallel lists by index. Since fired already matched, the loop runs once per
    // expected tag.
    for (int i = 0; i < recorder_.fired.size(); ++i) {
        // Each output got the settings of the moment, as an immutable snapshot.
        QVERIFY(recorder_.configs[i]);
        QCOMPARE(recorder_.configs[i]->alert_config.alert_feedback_mode, mode);
        // Only the warning rows expect a notification, so the place name checked here is the one
        // in jma_warning.
        if (recorder_.fired[i].startsWith(QLatin1String("notify:"))) {
            QVERIFY(!recorder_.texts[i].isEmpty() && recorder_.texts[i].size() <= 200);
            QVERIFY(recorder_.texts[i].contains(QStringLiteral("千葉県東方沖")));
        }
        if (recorder_.fired[i].startsWith(QLatin1String("tts:"))) {
            QVERIFY(!recorder_.texts[i].isEmpty());  // the formatted caption text
        }
    }
}

// A simulated warning has source type cea. In sound mode its sound is forced, in tts mode it is
// spoken, and nothing else fires either way.
void TestOutputWiring::simulated_warning_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("fired");
    QTest::newRow("sound") << "sound" << texts_of({"sound:warning:cea:force"});
    QTest::newRow("tts") << "tts" << texts_of({"tts:warning:cea"});
}

void TestOutputWiring::simulated_warning() {
    QFETCH(QString, mode);
    QFETCH(QStringList, fired);
    config_->alert_config.alert_feedback_mode = mode;
    config_->publish_snapshot();
    // The comparison right after expects every output to have fired before this call returns.
    QVERIFY(controller_->trigger_alert_simulation());
    QCOMPARE(recorder_.fired, fired);
}

QTEST_MAIN(TestOutputWiring)
#include "test_output_wiring.moc"
