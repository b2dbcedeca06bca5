// Speech through the real engine (speech-dispatcher with espeak-ng) into a private sound
// server: audible, shorter when faster, silent at volume 0, Mandarin by default, and
// bounded when the speech service is missing or never finishes.
#include "alerts/alert_outputs.h"
#include "alerts/speech.h"
#include "alerts/speech_scripts.h"
#include "support/audio_capture.h"
#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Builds speech-mode settings. The defaults are rate 150, full volume and an empty voice, which
// leaves the voice choice to the engine.
std::shared_ptr<ConfigData> speech_config(int rate = 150, int volume = 100,
                                          const QString& voice = QString()) {
    auto c = std::make_shared<ConfigData>();
    c->alert_config.alert_feedback_mode = QStringLiteral("tts");
    c->alert_config.tts_rate = rate;
    c->alert_config.sound_volume = volume;
    c->alert_config.tts_voice = voice;
    return c;
}

// Seconds from the first to the last audible sample, words and pauses together.
double spoken_span(const QVector<Burst>& bursts) {
    // Zero when nothing was heard; otherwise the span runs from the first burst's start to the
    // last burst's end.
    return bursts.isEmpty() ? 0.0 : bursts.last().end - bursts.first().start;
}

// True when a sound server is present and this is not the variant without speech-dispatcher; most
// tests skip otherwise.
bool speechd_expected() {
    return audio_services_available() &&
           qEnvironmentVariable("WITH_AUDIO_NO_SPEECHD") != QLatin1String("1");
}

}  // namespace

class TestSpeechEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void voices_include_mandarin();
    void sample_is_audible_in_mandarin();
    void rate_changes_length();
    void volume_zero_is_silent();
    void unknown_voice_falls_back();
    void live_warning_is_read_once();
    void missing_speech_service_is_logged();
    void speech_ends_without_a_sound_server();
    void closing_ends_speech();

private:
    // One capture shared by every test; each test calls start() before it speaks.
    AudioCapture capture_;
};

void TestSpeechEngine::voices_include_mandarin() {
    if (!speechd_expected()) {
        QSKIP("needs speech-dispatcher");
    }
    // The first call makes the engine (seconds) off this thread; waiting is the caller's
    // choice.
    QElapsedTimer t;
    t.start();
    // A bound of 0 must not block. The list may still be empty at this point, so it is not
    // checked.
    const QStringList immediately = list_tts_voices(0);
    QVERIFY(t.elapsed() < 1000);
    Q_UNUSED(immediately);
    // Waits within the bound for the engine and requires a Chinese voice, after which the voice
    // list must be non-empty.
    QVERIFY(has_chinese_tts_voice(30000));
    QVERIFY(!list_tts_voices(0).isEmpty());
}

void TestSpeechEngine::sample_is_audible_in_mandarin() {
    if (!speechd_expected()) {
        QSKIP("needs speech-dispatcher");
    }
    QVERIFY(capture_.start());
    QVERIFY(test_tts_alert(speech_config()));
    // Speaking runs apart from the caller, so the test waits for the service to go idle before
    // looking for sound in the capture.
    QVERIFY(SpeechService::instance().wait_until_idle(60000));
    QVERIFY(capture_.wait_for_sound(5000));
    QVERIFY(is_chinese_voice(SpeechService::instance().voice_in_use()));
}

void TestSpeechEngine::rate_changes_length() {
    if (!speechd_expected()) {
        QSKIP("needs speech-dispatcher");
    }
    // Index 0 holds the span at rate 80, index 1 the span at rate 300.
    double spans[2] = {0, 0};
    const int rates[2] = {80, 300};
    for (int i = 0; i < 2; ++i) {
        // The capture restarts for each rate, so the bursts measured belong to that reading alone.
        QVERIFY(capture_.start());
        QVERIFY(test_tts_report(speech_config(rates[i])));
        QVERIFY(SpeechService::instance().wait_until_idle(90000));
        QVERIFY(capture_.wait_for_bursts(1, 10000, 1.0));
        spans[i] = spoken_span(capture_.bursts(0.6));
    }
    // The fast reading must last over half a second, so it was really heard, and under 60% of the
    // slow one. For example, a 10 s reading at rate 80 leaves the rate 300 reading under 6 s.
    QVERIFY2(spans[1] > 0.5 && spans[1] < spans[0] * 0.6,
             qPrintable(QStringLiteral("80: %1 s, 300: %2 s").arg(spans[0]).arg(spans[1])));
}

void TestSpeechEngine::volume_zero_is_silent() {
    if (!speechd_expected()) {
        QSKIP("needs speech-dispatcher");
    }
    QVERIFY(capture_.start());
    const int before = SpeechService::instance().spoken_count();
    QVERIFY(test_tts_weather(speech_config(150, 0)));
    QVERIFY(SpeechService::instance().wait_until_idle(60000));
    // The count rising by one shows the request was spoken, even though no sound reaches the
    // capture within 1.5 s.
    QCOMPARE(SpeechService::instance().spoken_count(), before + 1);
    QVERIFY(!capture_.wait_for_sound(1500));
}

void TestSpeechEngine::unknown_voice_falls_back() {
    if (!speechd_expected()) {
        QSKIP("needs speech-dispatcher");
    }
    LogCapture log;
    QVERIFY(capture_.start());
    // A voice name that does not exist must be logged, and speech still comes out in a Chinese
    // voice.
    QVERIFY(test_tts_tsunami(speech_config(220, 100, QStringLiteral("no-such-voice"))));
    QVERIFY(SpeechService::instance().wait_until_idle(60000));
    QVERIFY(capture_.wait_for_sound(5000));
    QVERIFY(log.contains(QStringLiteral("TTS 音色不存在")));
    QVERIFY(is_chinese_voice(SpeechService::instance().voice_in_use()));
}

void TestSpeechEngine::live_warning_is_read_once() {
    if (!speechd_expected()) {
        QSKIP("needs speech-dispatcher");
    }
    // Rate 300 keeps the reading short; critical_tts_enabled lets a warning be spoken at all.
    auto config = speech_config(300);
    config->alert_config.critical_tts_enabled = true;
    const EventRecord warning(
        QJsonObject{{QStringLiteral("type"), QStringLiteral("warning")},
                    {QStringLiteral("source_type"), QStringLiteral("cea")},
                    {QStringLiteral("event_id"), QStringLiteral("speech-live-1")},
                    {QStringLiteral("magnitude"), 5.5},
                    {QStringLiteral("latitude"), 31.0},
                    {QStringLiteral("longitude"), 103.0},
                    {QStringLiteral("place_name"), QStringLiteral("四川汶川")}});
    const int before = SpeechService::instance().spoken_count();
    // The same warning twice in a row; only one reading may follow.
    trigger_alert_feedback(config, QStringLiteral("warning"), &warning, QString());
    trigger_alert_feedback(config, QStringLiteral("warning"), &warning, QString());
    QVERIFY(SpeechService::instance().wait_until_idle(60000));
    QCOMPARE(SpeechService::instance().spoken_count(), before + 1);
}

void TestSpeechEngine::missing_speech_service_is_logged() {
    if (qEnvironmentVariable("WITH_AUDIO_NO_SPEECHD") != QLatin1String("1")) {
        QSKIP("runs in the variant without speech-dispatcher");
    }
    LogCapture log;
    QElapsedTimer t;
    t.start();
    QVERIFY(test_tts_alert(speech_config()));
    // The request returns within a second even with no service. The failure appears in the log
    // once the service is idle, and either of the two logged messages counts.
    QVERIFY(t.elapsed() < 1000);  // the call returns at once
    QVERIFY(SpeechService::instance().wait_until_idle(60000));
    QVERIFY2(log.contains(QStringLiteral("TTS 测试失败")) ||
                 log.contains(QStringLiteral("TTS 当前仅支持 Windows SAPI")),
             qPrintable(log.text()));
}

void TestSpeechEngine::speech_ends_without_a_sound_server() {
    // Runs only with speech-dispatcher present but no sound server.
    if (audio_services_available() ||
        qEnvironmentVariable("WITH_AUDIO_NO_SPEECHD") == QLatin1String("1")) {
        QSKIP("runs in the variant with speech-dispatcher and no sound server");
    }
    LogCapture log;
    QVERIFY(test_tts_alert(speech_config()));
    QVERIFY(test_tts_report(speech_config()));
    // Each reading ends, by itself or by its bound; a speech service that hangs the client
    // is given up, so both requests are done and later ones are not held.
    QVERIFY2(SpeechService::instance().wait_until_idle(170000), qPrintable(log.text()));
}

void TestSpeechEngine::closing_ends_speech() {
    if (!speechd_expected()) {
        QSKIP("needs speech-dispatcher");
    }
    QVERIFY(capture_.start());
    auto config = speech_config(80);
    // Rate 80 and ten repeats make the reading long enough to still be going when shutdown is
    // called.
    config->alert_config.report_tts_repeat = 10;
    QVERIFY(test_tts_report(config));
    QVERIFY(capture_.wait_for_sound(30000));
    QElapsedTimer t;
    t.start();
    // Shutdown with a 2500 ms bound must return in under 3 s, even while speech is under way.
    shutdown_alert_outputs(2500);
    QVERIFY(t.elapsed() < 3000);
    QVERIFY(capture_.wait_for_bursts(1, 6000, 1.5));
}

QTEST_MAIN(TestSpeechEngine)
#include "test_speech_engine.moc"
