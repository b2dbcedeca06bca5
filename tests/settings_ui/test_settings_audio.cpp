// The audio tab's test buttons through the program's own alert outputs, heard on a private
// sound server: each row plays its own sound (told apart by pitch) with the repeat count the
// row shows, saved first except for the JMA tone, and a speech test is spoken aloud.
#include "alerts/sound_player.h"
#include "config/config.h"
#include "settings_test_support.h"
#include "settings_ui/settings_window.h"
#include "support/audio_capture.h"
#include "support/test_env.h"

#include <QJsonObject>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <cmath>

using namespace lumaris;
using namespace lumaris::test;

class TestSettingsAudio : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void sound_rows_play_their_sound_data();
    void sound_rows_play_their_sound();
    void speech_test_is_spoken();

private:
    std::unique_ptr<SettingsWindow> open_window();
    std::unique_ptr<TestHome> home_;
};

void TestSettingsAudio::initTestCase() {
    home_ = std::make_unique<TestHome>();
    // The real outputs, not what another test may have put in their place.
    settings_services() = default_settings_services();
    QVERIFY2(audio_services_available(), "needs tests/support/with_audio_bus.sh");
}

void TestSettingsAudio::cleanupTestCase() {
    home_.reset();
}

std::unique_ptr<SettingsWindow> TestSettingsAudio::open_window() {
    Config& config = Config::instance();
    AlertConfig& a = config.alert_config;
    a.alert_feedback_mode = QStringLiteral("sound");
    a.felt_sound_enabled = a.critical_sound_enabled = true;
    a.nhk_news_bell_enabled = a.jma_eew_alert_sound_enabled = true;
    a.felt_sound_repeat = a.critical_sound_repeat = a.nhk_news_bell_repeat = 1;
    a.jma_eew_alert_sound_repeat = 3;
    a.felt_tts_repeat = a.critical_tts_repeat = 1;
    if (!config.save_config()) {
        return nullptr;
    }
    auto window = std::make_unique<SettingsWindow>(config, std::make_unique<QuietHost>());
    window->show();
    window->tabs()->setCurrentIndex(SettingsWindow::kAudio);
    return window;
}

void TestSettingsAudio::sound_rows_play_their_sound_data() {
    QTest::addColumn<QString>("tier");
    QTest::addColumn<QString>("repeat_key");
    QTest::addColumn<int>("repeat");  // typed into the row, not saved by hand
    QTest::addColumn<double>("pitch");
    QTest::addColumn<int>("stored_repeat");  // what settings.json holds afterwards
    QTest::newRow("felt, saved first") << "felt"
                                       << "felt_sound_repeat" << 2 << 880.0 << 2;
    QTest::newRow("critical, saved first") << "critical"
                                           << "critical_sound_repeat" << 1 << 1320.0 << 1;
    QTest::newRow("news bell, saved first") << "nhk"
                                            << "nhk_news_bell_repeat" << 2 << 659.0 << 2;
    QTest::newRow("JMA tone, as the row stands, unsaved")
        << "jma_eew_alert"
        << "jma_eew_alert_sound_repeat" << 1 << 460.0 << 3;
}

void TestSettingsAudio::sound_rows_play_their_sound() {
    QFETCH(QString, tier);
    QFETCH(QString, repeat_key);
    QFETCH(int, repeat);
    QFETCH(double, pitch);
    QFETCH(int, stored_repeat);
    auto window = open_window();
    QVERIFY(window != nullptr);
    set_control(window.get(), repeat_key, repeat);

    AudioCapture capture;
    QVERIFY(capture.start());
    window->findChild<QPushButton*>(QStringLiteral("testSound_") + tier)->click();
    // The sound is queued from a worker: first heard, then played to its end.
    QVERIFY(capture.wait_for_sound(30000));
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    QVERIFY(capture.wait_for_bursts(repeat, 10000));
    const QVector<Burst> bursts = capture.bursts();
    QCOMPARE(bursts.size(), repeat);
    for (const Burst& b : bursts) {
        QVERIFY2(std::abs(b.pitch_hz - pitch) < pitch * 0.08,
                 qPrintable(QStringLiteral("heard %1 Hz").arg(b.pitch_hz)));
    }
    const QJsonObject file = read_settings_json(Config::instance().config_file());
    QCOMPARE(file.value(QStringLiteral("ALERT_CONFIG")).toObject().value(repeat_key).toInt(),
             stored_repeat);
}

void TestSettingsAudio::speech_test_is_spoken() {
    auto window = open_window();
    QVERIFY(window != nullptr);
    ModalAnswers boxes;
    AudioCapture capture;
    QVERIFY(capture.start());
    // In sound mode too: a test reads the built-in sample.
    window->findChild<QPushButton*>(QStringLiteral("testTts_warning"))->click();
    QVERIFY(capture.wait_for_sound(60000));
    QVERIFY2(!boxes.saw(QStringLiteral("暂无预警样例")),
             qPrintable(boxes.seen().join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestSettingsAudio)
#include "test_settings_audio.moc"
