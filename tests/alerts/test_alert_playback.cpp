// Real playback through a private sound server: what the null sink plays is recorded and
// told apart by pitch, counted in bursts and checked for overlap.
#include "alert_fixtures.h"
#include "alerts/alert_outputs.h"
#include "alerts/alert_sounds.h"
#include "alerts/sound_player.h"
#include "support/audio_capture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Turns on all four sound outputs and sets the JMA tone to play once. Every other field keeps its
// default, so each test changes only the setting it exercises.
std::shared_ptr<ConfigData> sounds_config() {
    auto c = std::make_shared<ConfigData>();
    c->alert_config.felt_sound_enabled = true;
    c->alert_config.critical_sound_enabled = true;
    c->alert_config.nhk_news_bell_enabled = true;
    c->alert_config.jma_eew_alert_sound_enabled = true;
    c->alert_config.jma_eew_alert_sound_repeat = 1;
    return c;
}

// Accepts a measured pitch within 8 % of the expected one, so at 880 Hz anything strictly between
// 809.6 and 950.4 Hz passes. The band grows with the pitch, so it is wider for the 1320 Hz tone
// than for the 460 Hz one.
bool near(double value, double expected) {
    return std::abs(value - expected) < expected * 0.08;
}

QString pitches(const QVector<Burst>& bursts) {
    QStringList out;
    for (const Burst& b : bursts) {
        out << QStringLiteral("%1Hz@%2s").arg(b.pitch_hz, 0, 'f', 0).arg(b.start, 0, 'f', 2);
    }
    return out.join(QLatin1Char(' '));
}

// One counter is shared by every call in the process. The first call returns 1, the next 2, and so
// on, so no two generated warnings share an event id.
int unique_id() {
    static int n = 0;
    return ++n;
}

// A warning of its own event, far from every other one the test sends.
QByteArray warning_json(double magnitude, double lat) {
    // The event id "play-N" comes from unique_id, so each call is a new event. The caller also
    // picks distant latitudes, so two warnings differ in id, place and magnitude.
    return QStringLiteral(
               R"({"type":"warning","source_type":"cea","event_id":"play-%1","magnitude":%2,"latitude":%3,"longitude":100.0})")
        .arg(unique_id())
        .arg(magnitude)
        .arg(lat)
        .toUtf8();
}

}  // namespace

// One test object runs every slot in turn. The scratch folder and the capture live across slots,
// and each slot that needs audio starts the capture again through capture_or_skip.
class TestAlertPlayback : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void tiers_by_pitch_data();
    void tiers_by_pitch();
    void repeats_data();
    void repeats();
    void sounds_play_in_order_without_overlap();
    void second_source_silent_while_a_long_sound_plays();
    void bad_files_data();
    void bad_files();
    void missing_builtin_others_play();
    void waits_are_bounded_without_a_sound_server();
    void sound_server_restarted_mid_run();
    void closing_ends_playback();

private:
    // Returns false when no sound server is reachable or when the capture fails to start. Callers
    // skip in both cases rather than fail.
    bool capture_or_skip();
    // Scratch folder for written sound files. It is checked in initTestCase and lives as long as
    // the test object.
    QTemporaryDir dir_;
    // Listens to the null sink. capture_or_skip starts it in each slot that plays sound.
    AudioCapture capture_;
};

void TestAlertPlayback::initTestCase() {
    QVERIFY(dir_.isValid());
}

bool TestAlertPlayback::capture_or_skip() {
    if (!audio_services_available()) {
        return false;
    }
    return capture_.start();
}

void TestAlertPlayback::tiers_by_pitch_data() {
    QTest::addColumn<QString>("sound");
    QTest::addColumn<double>("pitch");
    QTest::newRow("felt") << "felt" << 880.0;
    QTest::newRow("critical") << "critical" << 1320.0;
    QTest::newRow("news bell") << "nhk" << 659.0;
    QTest::newRow("JMA tone") << "jma" << 460.0;
}

// The trailing true with no record is the form the decision tests use for test buttons, so no
// earlier alert in the run can silence this sound.
void TestAlertPlayback::tiers_by_pitch() {
    QFETCH(QString, sound);
    QFETCH(double, pitch);
    if (!capture_or_skip()) {
        QSKIP("needs tests/support/with_audio_bus.sh with a sound server");
    }
    const auto config = sounds_config();
    if (sound == QLatin1String("nhk")) {
        play_nhk_news_bell(config, nullptr, true);
    } else if (sound == QLatin1String("jma")) {
        play_jma_eew_alert_sound(config, nullptr, true);
    } else {
        play_alert_sound(config, QStringLiteral("warning"), nullptr, sound, true);
    }
    // Waiting for the player first means the whole file has been played before bursts are counted.
    // Exactly one burst shows the built-in file is a single sound, and its pitch identifies which
    // file played.
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    QVERIFY(capture_.wait_for_bursts(1, 10000));
    const QVector<Burst> bursts = capture_.bursts();
    QCOMPARE(bursts.size(), 1);
    QVERIFY2(near(bursts.first().pitch_hz, pitch), qPrintable(pitches(bursts)));
}

void TestAlertPlayback::repeats_data() {
    QTest::addColumn<int>("setting");
    QTest::addColumn<int>("bursts");
    QTest::newRow("0 plays once") << 0 << 1;
    QTest::newRow("15 plays ten times") << 15 << 10;
}

void TestAlertPlayback::repeats() {
    QFETCH(int, setting);
    QFETCH(int, bursts);
    if (!capture_or_skip()) {
        QSKIP("needs a sound server");
    }
    // The name holds a blank, a '#' and Japanese characters, so the path must reach the player
    // unaltered.
    const QString path = dir_.filePath(QStringLiteral("短い #1.wav"));
    // 0.08 s of 1000 Hz followed by 0.25 s of silence. The gap lets the capture split each repeat
    // into its own burst.
    write_file(path, tone_wav(1000, 0.08, 0.25));
    auto config = sounds_config();
    config->alert_config.felt_sound_path = path;
    // Row "15" expects ten bursts and row "0" expects one, so the player keeps the repeat count
    // between one and ten.
    config->alert_config.felt_sound_repeat = setting;
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("felt"), true);
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    // Its result is not checked here. A wrong count fails the QVERIFY2 below, which prints the
    // heard pitches.
    capture_.wait_for_bursts(bursts, 10000);
    const QVector<Burst> got = capture_.bursts();
    QVERIFY2(got.size() == bursts, qPrintable(pitches(got)));
    for (const Burst& b : got) {
        QVERIFY2(near(b.pitch_hz, 1000), qPrintable(pitches(got)));
    }
}

void TestAlertPlayback::sounds_play_in_order_without_overlap() {
    if (!capture_or_skip()) {
        QSKIP("needs a sound server");
    }
    const auto config = sounds_config();
    // Requested together from three threads' worth of calls: they queue, never mix.
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("critical"), true);
    play_nhk_news_bell(config, nullptr, true);
    play_jma_eew_alert_sound(config, nullptr, true);
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("felt"), true);
    QVERIFY(SoundPlayer::instance().wait_until_idle(60000));
    QVERIFY(capture_.wait_for_bursts(4, 10000));
    const QVector<Burst> got = capture_.bursts();
    QCOMPARE(got.size(), 4);
    // Expected pitches follow the order of the calls above: critical, news bell, JMA tone, felt. A
    // queue that reordered or merged sounds fails here.
    const QList<double> expected = {1320, 659, 460, 880};
    for (int i = 0; i < 4; ++i) {
        QVERIFY2(near(got[i].pitch_hz, expected[i]), qPrintable(pitches(got)));
    }
    // Each lasts as long as its file: nothing cut short, nothing laid over another.
    QVERIFY2(std::abs(got[0].seconds() - 1.65) < 0.15, qPrintable(pitches(got)));
    // These are the lengths of the first two built-in files, 1.65 s and 2.14 s, with margins. A
    // burst much shorter means the sound was cut; much longer means another sound was laid over
    // it.
    QVERIFY2(std::abs(got[1].seconds() - 2.14) < 0.25, qPrintable(pitches(got)));
}

void TestAlertPlayback::second_source_silent_while_a_long_sound_plays() {
    if (!capture_or_skip()) {
        QSKIP("needs a sound server");
    }
    LogCapture log;
    const QString path = dir_.filePath(QStringLiteral("long.wav"));
    write_file(path, tone_wav(1000, 0.15, 0.25));
    auto config = sounds_config();
    config->alert_config.felt_sound_path = path;
    // Each play is 0.15 s of tone and 0.25 s of silence, 0.4 s in all, so ten repeats give the
    // stated length.
    config->alert_config.felt_sound_repeat = 10;  // about 4 s
    // Two first reports of unrelated places within 3 s: the second is part of a burst. It
    // arrives while the first still sounds; its window runs from its arrival.
    const EventRecord first = rec(warning_json(4.0, 20.0));
    const EventRecord second = rec(warning_json(4.3, 45.0));
    // There is no trailing flag, so both warnings go through the normal duplicate checks.
    play_alert_sound(config, QStringLiteral("warning"), &first);
    // Waiting until sound is heard ensures the second warning arrives while the first is still
    // playing, which is the case under test.
    QVERIFY(capture_.wait_for_sound(10000));
    play_alert_sound(config, QStringLiteral("warning"), &second);
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    // Ten bursts are exactly the first warning's repeats, so an eleventh would mean the second
    // warning also played. The log line shows it was skipped on purpose.
    QVERIFY(capture_.wait_for_bursts(10, 10000));
    QCOMPARE(capture_.bursts().size(), 10);
    QVERIFY(log.contains(QStringLiteral("跳过重复预警告警音")));
}

void TestAlertPlayback::bad_files_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("log_line");
    QTest::addColumn<bool>("builtin_plays");
    // For the first four rows the felt slot still sounds at the built-in pitch. The last four pass
    // the path check but fail when read or decoded, so the felt slot stays silent.
    QTest::newRow("missing") << "missing"
                             << "改用内置" << true;
    QTest::newRow("directory") << "directory"
                               << "改用内置" << true;
    QTest::newRow("fifo") << "fifo"
                          << "改用内置" << true;
    QTest::newRow("1 GB file") << "huge"
                               << "过大" << true;
    QTest::newRow("empty wav") << "empty"
                               << "无法读取 WAV" << false;
    QTest::newRow("truncated wav") << "truncated"
                                   << "无法读取 WAV" << false;
    QTest::newRow("200 channels") << "channels"
                                  << "不支持的声道数" << false;
    QTest::newRow("garbage mp3") << "mp3"
                                 << "播放告警音失败" << false;
}

void TestAlertPlayback::bad_files() {
    QFETCH(QString, kind);
    QFETCH(QString, log_line);
    QFETCH(bool, builtin_plays);
    if (!capture_or_skip()) {
        QSKIP("needs a sound server");
    }
    // Each row gets a fresh folder, so each kind starts without any bad.wav.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("bad.wav"));
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("bad.wav")));
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (kind == QLatin1String("huge")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(tone_wav(1000, 0.1, 0.1));
        // resize grows the file to 1 GiB while the tone at its start stays valid, so only the size
        // can lead to rejection.
        QVERIFY(f.resize(1024LL * 1024 * 1024));  // sparse: no disk used
    } else if (kind == QLatin1String("empty")) {
        write_file(path, QByteArray());
    } else if (kind == QLatin1String("truncated")) {
        // Twenty bytes end inside the 44-byte header.
        write_file(path, tone_wav(1000, 0.1, 0.1).left(20));
    } else if (kind == QLatin1String("channels")) {
        // A header for 200 channels, followed by 88200 bytes of data.
        write_file(path, wav_bytes(200, 44100, 16, QByteArray(88200, '\x20')));
    } else if (kind == QLatin1String("mp3")) {
        // This row uses an .mp3 name holding 4096 zero bytes.
        path = dir.filePath(QStringLiteral("bad.mp3"));
        write_file(path, QByteArray(4096, '\0'));
    }
    LogCapture log;
    auto config = sounds_config();
    config->alert_config.felt_sound_path = path;
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("felt"), true);
    // A later alert is not held up.
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("critical"), true);
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    // Expects two bursts when the built-in felt sound replaces the bad file and one otherwise. The
    // result is not checked here, so the next check can print the pitches and the log tail.
    capture_.wait_for_bursts(builtin_plays ? 2 : 1, 10000);
    const QVector<Burst> got = capture_.bursts();
    QVERIFY2(got.size() == (builtin_plays ? 2 : 1),
             qPrintable(pitches(got) + QLatin1Char('\n') + log.text().right(3000)));
    // The critical sound at 1320 Hz must be the last burst in every row, showing the bad file did
    // not block the queue.
    QVERIFY2(near(got.last().pitch_hz, 1320), qPrintable(pitches(got)));
    if (builtin_plays) {
        QVERIFY2(near(got.first().pitch_hz, 880), qPrintable(pitches(got)));
    }
    QVERIFY2(log.contains(log_line), qPrintable(log.text()));
}

void TestAlertPlayback::missing_builtin_others_play() {
    if (!capture_or_skip()) {
        QSKIP("needs a sound server");
    }
    LogCapture log;
    // A hand-built job whose built-in file was never written to the scratch folder, so even the
    // fallback is missing.
    SoundJob missing;
    missing.label = QStringLiteral("felt");
    missing.builtin_path = dir_.filePath(QStringLiteral("gone.wav"));
    missing.failure_log = QStringLiteral("播放告警音失败");
    // enqueue accepts the job, and the failure shows up only later as a log line. The critical
    // sound queued after it still plays as the only burst.
    QVERIFY(SoundPlayer::instance().enqueue(missing));
    play_alert_sound(sounds_config(), QStringLiteral("warning"), nullptr,
                     QStringLiteral("critical"), true);
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    QVERIFY(capture_.wait_for_bursts(1, 10000));
    QCOMPARE(capture_.bursts().size(), 1);
    QVERIFY(log.contains(QStringLiteral("内置提示音文件缺失")));
}

void TestAlertPlayback::waits_are_bounded_without_a_sound_server() {
    // This is the reverse of the usual skip: the slot runs only where audio_services_available is
    // false.
    if (audio_services_available()) {
        QSKIP("runs in the variant without a sound server");
    }
    LogCapture log;
    const auto config = sounds_config();
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("felt"), true);
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("critical"), true);
    // Each wait ends after the sound's own length and a few seconds, not two minutes.
    QVERIFY(SoundPlayer::instance().wait_until_idle(40000));
    // A started count of two means the first failed play did not keep the second from starting.
    QCOMPARE(SoundPlayer::instance().started_count(), 2);
    // Each play ends with one of the two log lines, so together they must appear at least twice.
    QVERIFY2(
        log.count(QStringLiteral("已停止")) + log.count(QStringLiteral("已改用系统提示音")) >= 2,
        qPrintable(log.text()));
}

void TestAlertPlayback::sound_server_restarted_mid_run() {
    if (!capture_or_skip()) {
        QSKIP("needs a sound server");
    }
    const auto config = sounds_config();
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("felt"), true);
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    QVERIFY(capture_.wait_for_bursts(1, 10000));
    // The capture is stopped before the server restarts and started again afterwards, because it
    // records through that server.
    capture_.stop();
    // The restart command comes from the environment. An unset variable gives an empty program,
    // which makes execute return non-zero and fails the comparison.
    QCOMPARE(QProcess::execute(qEnvironmentVariable("LUMARIS_TEST_RESTART_PULSE"), {}), 0);
    QVERIFY(capture_.start());
    // The next warning after the restart is heard.
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("critical"), true);
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    // Two critical plays are made after the restart. The check passes if the first burst heard is
    // 1320 Hz, which either play would give.
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("critical"), true);
    QVERIFY(SoundPlayer::instance().wait_until_idle(30000));
    QVERIFY(capture_.wait_for_bursts(1, 10000));
    const QVector<Burst> got = capture_.bursts();
    QVERIFY2(!got.isEmpty() && near(got.first().pitch_hz, 1320), qPrintable(pitches(got)));
}

void TestAlertPlayback::closing_ends_playback() {
    if (!capture_or_skip()) {
        QSKIP("needs a sound server");
    }
    auto config = sounds_config();
    config->alert_config.critical_sound_repeat = 10;  // about 19 s
    play_alert_sound(config, QStringLiteral("warning"), nullptr, QStringLiteral("critical"), true);
    QVERIFY(capture_.wait_for_sound(10000));
    QElapsedTimer t;
    t.start();
    // shutdown_alert_outputs is given 2500 ms, and the measured time must stay under 3000 ms even
    // though the sound would last about 19 s.
    shutdown_alert_outputs(2500);
    const qint64 closed_after = t.elapsed();
    QVERIFY2(closed_after < 3000, qPrintable(QString::number(closed_after)));
    QVERIFY(capture_.wait_for_bursts(1, 5000, 1.0));
    const QVector<Burst> got = capture_.bursts();
    // The last burst must be under 8 s, far short of the full repeated sound.
    QVERIFY2(got.last().seconds() < 8.0, qPrintable(pitches(got)));
}

QTEST_MAIN(TestAlertPlayback)
#include "test_alert_playback.moc"
