// Decisions of the sound outputs (tiers, files, repeats, the bell and the JMA tone, the
// start-up snapshot rule, cross-source suppression) and the built-in sound files.
#include "alerts/alert_sounds.h"
#include "alerts/sound_player.h"
#include "alerts/wav_header.h"
#include "base/paths.h"
#include "support/audio_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

using namespace lumaris;

namespace {

// Parses the JSON into a record. Text that is not valid JSON yields an empty object.
EventRecord rec(const QByteArray& json) {
    return EventRecord(QJsonDocument::fromJson(json).object());
}

// Turns all four sound switches on; every other AlertConfig field keeps its default.
AlertConfig all_sounds_on() {
    AlertConfig s;
    s.felt_sound_enabled = true;
    s.critical_sound_enabled = true;
    s.nhk_news_bell_enabled = true;
    s.jma_eew_alert_sound_enabled = true;
    return s;
}

// A minimal PCM WAV header followed by `data`.
QByteArray wav(int channels, int rate, int bits, const QByteArray& data, qint64 claimed_bytes = -1,
               int format = 1) {
    QByteArray h;
    auto u32 = [&h](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        h.append(b, 4);
    };
    auto u16 = [&h](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        h.append(b, 2);
    };
    // A negative claimed_bytes means the true data size. Otherwise the header may claim more than
    // follows, as in the 2 GB row.
    const quint32 claimed =
        claimed_bytes < 0 ? static_cast<quint32>(data.size()) : static_cast<quint32>(claimed_bytes);
    h.append("RIFF");
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 of fmt chunk, 8 of
    // data chunk header, then the data. That gives 36 plus the claimed size.
    u32(36 + claimed);
    h.append("WAVEfmt ");
    u32(16);
    u16(static_cast<quint16>(format));
    u16(static_cast<quint16>(channels));
    u32(static_cast<quint32>(rate));
    // Bytes per second. For example, 8000 Hz × 1 channel × 16 bits / 8 = 16000, which is why a
    // 16000-byte buffer is one second.
    u32(static_cast<quint32>(rate * channels * bits / 8));
    u16(static_cast<quint16>(channels * bits / 8));
    u16(static_cast<quint16>(bits));
    h.append("data");
    u32(claimed);
    return h + data;
}

// Returns an empty vector and leaves info_out untouched when the header is rejected. Otherwise it
// reads data_bytes starting at data_offset.
QVector<qint16> pcm_of(const QString& path, WavInfo* info_out) {
    QString error;
    const std::optional<WavInfo> info = read_wav_header(path, &error);
    if (!info) {
        return {};
    }
    *info_out = *info;
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    f.seek(info->data_offset);
    const QByteArray bytes = f.read(info->data_bytes);
    // Bytes are copied as 16-bit samples in host order. An odd last byte is dropped by the
    // division by two.
    QVector<qint16> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.constData(), static_cast<std::size_t>(out.size()) * 2);
    return out;
}

}  // namespace

// Slots build their own suppressor, JMA memory and config, so no decision state carries from one
// row to the next.
class TestAlertSounds : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tiers_data();
    void tiers();
    void files_data();
    void files();
    void repeats_data();
    void repeats();
    void news_bell_predicate_data();
    void news_bell_predicate();
    void tier_sound_decisions_data();
    void tier_sound_decisions();
    void jma_tone_sequence_data();
    void jma_tone_sequence();
    void jma_memory_is_capped();
    void wav_headers_data();
    void wav_headers();
    void builtin_files_data();
    void builtin_files();
};

void TestAlertSounds::tiers_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<double>("min_magnitude");
    QTest::addColumn<QString>("tier");
    // These rows place the critical rule: magnitude 4.7 with epicentral intensity of at least 7,
    // or 4.8 with no intensity. Intensity 6.9 falls back to felt.
    QTest::newRow("4.7 with intensity 7")
        << QByteArray(R"({"source_type":"cea","magnitude":4.7,"epiIntensity":7})") << 3.0
        << "critical";
    QTest::newRow("4.8 without intensity")
        << QByteArray(R"({"source_type":"cea","magnitude":4.8})") << 3.0 << "critical";
    QTest::newRow("4.7 with intensity 6.9")
        << QByteArray(R"({"source_type":"cea","magnitude":4.7,"epiIntensity":6.9})") << 3.0
        << "felt";
    // Below min_magnitude there is no tier at all, which value_or turns into "".
    QTest::newRow("2.9 below the minimum")
        << QByteArray(R"({"source_type":"cea","magnitude":2.9})") << 3.0 << "";
    QTest::newRow("minimum 0 lets everything through")
        << QByteArray(R"({"source_type":"cea","magnitude":0.4})") << 0.0 << "felt";
    // A missing magnitude counts as 0, so it passes only with a minimum of 0. A magnitude that is
    // not a number gives no tier even then.
    QTest::newRow("missing magnitude counts as 0")
        << QByteArray(R"({"source_type":"cea"})") << 0.0 << "felt";
    QTest::newRow("magnitude that is no number")
        << QByteArray(R"({"source_type":"cea","magnitude":"M?"})") << 0.0 << "";
    // For the wolfx_jma_eew source epiIntensity is not used, so magnitude 4.0 stays felt.
    QTest::newRow("Japanese intensity ignored")
        << QByteArray(R"({"source_type":"wolfx_jma_eew","magnitude":4.0,"epiIntensity":7})") << 3.0
        << "felt";
}

void TestAlertSounds::tiers() {
    QFETCH(QByteArray, record);
    QFETCH(double, min_magnitude);
    QFETCH(QString, tier);
    AlertConfig s;
    s.min_magnitude = min_magnitude;
    // value_or(QString()) maps no tier to the empty string that the silent rows expect.
    QCOMPARE(classify_eew_audio_tier(rec(record), s).value_or(QString()), tier);
}

void TestAlertSounds::files_data() {
    QTest::addColumn<QString>("custom");  // relative to a scratch folder; "" none
    QTest::addColumn<bool>("custom_wins");
    QTest::newRow("no custom path") << "" << false;
    QTest::newRow("missing file") << "missing.wav" << false;
    QTest::newRow("directory") << "folder.wav" << false;
    QTest::newRow("fifo") << "pipe.wav" << false;
    // An absolute path is used as given. A device is not a regular file, so the built-in path
    // wins.
    QTest::newRow("device") << "/dev/null" << false;
    QTest::newRow("regular file") << "alarm.wav" << true;
    QTest::newRow("blanks, # and Japanese") << "音 #1 アラーム.wav" << true;
    QTest::newRow("surrounding blanks trimmed") << "  alarm.wav  " << true;
}

void TestAlertSounds::files() {
    QFETCH(QString, custom);
    QFETCH(bool, custom_wins);
    QTemporaryDir dir;
    // Each row makes its fixtures in its own folder: a directory and a fifo with .wav names, and
    // two valid one-tone files.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.wav")));
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe.wav"))).constData(),
                     0600) == 0);
    // 1600 bytes at 8000 Hz, mono, 16-bit is 0.1 s.
    const QByteArray one_tone = wav(1, 8000, 16, QByteArray(1600, '\x10'));
    test::write_file(dir.filePath(QStringLiteral("alarm.wav")), one_tone);
    test::write_file(dir.filePath(QStringLiteral("音 #1 アラーム.wav")), one_tone);

    QString setting;
    // Relative settings get two leading blanks and one trailing blank, so resolve_sound_path must
    // trim them. An empty custom leaves the setting empty.
    if (!custom.isEmpty()) {
        setting = custom.startsWith(QLatin1Char('/'))
                      ? custom
                      : QStringLiteral("  ") + dir.filePath(custom.trimmed()) + QStringLiteral(" ");
    }
    for (const QString& tier : {QStringLiteral("felt"), QStringLiteral("critical"),
                                QStringLiteral("nhk"), QStringLiteral("jma_eew_alert")}) {
        AlertConfig s;
        s.felt_sound_path = s.critical_sound_path = s.nhk_news_bell_path =
            s.jma_eew_alert_sound_path = setting;
        // resolve_sound_path returns a value in every row. It gives the trimmed custom path when
        // that is a playable regular file, and the tier's built-in path otherwise.
        const std::optional<QString> path = resolve_sound_path(tier, s);
        QVERIFY(path.has_value());
        QCOMPARE(*path, custom_wins ? setting.trimmed() : builtin_sound_path(tier));
    }
}

void TestAlertSounds::repeats_data() {
    QTest::addColumn<int>("setting");
    // These rows keep the repeat count between 1 and 10: zero and negatives play once, and 15 is
    // cut to ten.
    QTest::addColumn<int>("repeat");
    QTest::newRow("0 plays once") << 0 << 1;
    QTest::newRow("negative plays once") << -4 << 1;
    QTest::newRow("3") << 3 << 3;
    QTest::newRow("15 plays ten times") << 15 << 10;
}

void TestAlertSounds::repeats() {
    QFETCH(int, setting);
    QFETCH(int, repeat);
    AlertConfig s;
    s.felt_sound_repeat = s.critical_sound_repeat = s.nhk_news_bell_repeat =
        s.jma_eew_alert_sound_repeat = setting;
    // The same rule holds for all four tiers.
    for (const QString& tier : {QStringLiteral("felt"), QStringLiteral("critical"),
                                QStringLiteral("nhk"), QStringLiteral("jma_eew_alert")}) {
        QCOMPARE(sound_repeat(tier, s), repeat);
    }
}

void TestAlertSounds::news_bell_predicate_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("rings");
    // These rows place the bell at max_scale 55 and above, while 50 stays silent. Only p2pquake
    // records of type report, or with no type, ring, and a cancellation never does.
    QTest::newRow("5強 rings no bell")
        << QByteArray(R"({"type":"report","source_type":"p2pquake","max_scale":50})") << false;
    QTest::newRow("6弱 rings")
        << QByteArray(R"({"type":"report","source_type":"p2pquake","max_scale":55})") << true;
    QTest::newRow("empty type rings")
        << QByteArray(R"({"source_type":"p2pquake","max_scale":60})") << true;
    QTest::newRow("cancellation")
        << QByteArray(R"({"type":"report","source_type":"p2pquake","max_scale":60,"cancel":true})")
        << false;
    QTest::newRow("warning type")
        << QByteArray(R"({"type":"warning","source_type":"p2pquake","max_scale":60})") << false;
    QTest::newRow("other source")
        << QByteArray(R"({"type":"report","source_type":"jma_eq","max_scale":60})") << false;
}

void TestAlertSounds::news_bell_predicate() {
    QFETCH(QByteArray, record);
    QFETCH(bool, rings);
    AlertConfig s = all_sounds_on();
    QCOMPARE(should_play_nhk_news_bell(rec(record), s), rings);
    // With the switch off, the same record never rings in any row.
    s.nhk_news_bell_enabled = false;
    QVERIFY(!should_play_nhk_news_bell(rec(record), s));
}

// Each row: a sequence of (seconds after the start, call, record) with the tier expected
// to sound ("" silent). Calls: "w" tier sound for a warning, "b" news bell, "t:<tier>"
// a test button, "f" a forced simulated warning.
struct SoundStep {
    // Seconds after the test's start. The fake clock is moved to this point before the call.
    double t;
    const char* call;
    QByteArray record;
    const char* expected;
};
// Registers the step vector so QTest can carry it as a column.
Q_DECLARE_METATYPE(std::vector<SoundStep>)

void TestAlertSounds::tier_sound_decisions_data() {
    QTest::addColumn<QString>("policy");
    QTest::addColumn<bool>("felt_on");
    QTest::addColumn<std::vector<SoundStep>>("steps");
    // a1 and a2 are two updates of event A. other_source reports a nearby place 5 s later, from
    // another source with id B.
    const QByteArray a1 =
        R"({"type":"warning","source_type":"cea","event_id":"A","updates":1,"magnitude":5.0,"latitude":30.0,"longitude":104.0,"shock_time":"2026-01-01 12:00:00"})";
    const QByteArray a2 =
        R"({"type":"warning","source_type":"cea","event_id":"A","updates":2,"magnitude":5.1,"latitude":30.0,"longitude":104.0,"shock_time":"2026-01-01 12:00:00"})";
    const QByteArray other_source =
        R"({"type":"warning","source_type":"sc","event_id":"B","updates":1,"magnitude":5.3,"latitude":30.15,"longitude":104.1,"shock_time":"2026-01-01 12:00:05"})";
    // The same as a1 but marked with _suppress_tts, the start-up snapshot flag.
    const QByteArray startup =
        R"({"type":"warning","source_type":"cea","event_id":"A","updates":1,"magnitude":5.0,"latitude":30.0,"longitude":104.0,"shock_time":"2026-01-01 12:00:00","_suppress_tts":true})";
    const QByteArray felt =
        R"({"type":"warning","source_type":"cea","event_id":"F","magnitude":4.0,"latitude":20.0,"longitude":100.0})";
    // burst_a and burst_b are unrelated places far apart. burst_c is at burst_b's place with
    // magnitude 5.0, enough for the critical tier.
    const QByteArray burst_a =
        R"({"type":"warning","source_type":"cea","event_id":"P","magnitude":4.0,"latitude":20.0,"longitude":100.0})";
    const QByteArray burst_b =
        R"({"type":"warning","source_type":"sc","event_id":"Q","magnitude":4.3,"latitude":40.0,"longitude":120.0})";
    const QByteArray burst_c =
        R"({"type":"warning","source_type":"sc","event_id":"R","magnitude":5.0,"latitude":40.0,"longitude":120.0})";
    const QByteArray bell =
        R"({"type":"report","source_type":"p2pquake","event_id":"N","max_scale":55})";

    // The second source, 10 s later and 0.15 and 0.1 degrees away, counts as the same earthquake
    // and stays silent under both policies.
    QTest::newRow("one earthquake from two sources sounds once")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "w", a1, "critical"}, {10, "w", other_source, ""}};
    QTest::newRow("same under smart")
        << "smart" << true
        << std::vector<SoundStep>{{0, "w", a1, "critical"}, {10, "w", other_source, ""}};
    QTest::newRow("updates of one event sound once under first_received")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "w", a1, "critical"}, {5, "w", a2, ""}};
    // Under first_received the snapshot is only silent, so the next report of event A sounds.
    // Under smart the snapshot registers the event, so that report is silent.
    QTest::newRow("start-up snapshot silent, its update sounds under first_received")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "w", startup, ""}, {5, "w", a1, "critical"}};
    QTest::newRow("start-up snapshot registered under smart")
        << "smart" << true << std::vector<SoundStep>{{0, "w", startup, ""}, {5, "w", a1, ""}};
    // With felt off, the magnitude 4.0 event is silent, but a1 at 100 s still sounds as critical.
    QTest::newRow("felt switched off, critical still sounds")
        << "first_received" << false
        << std::vector<SoundStep>{{0, "w", felt, ""}, {100, "w", a1, "critical"}};
    QTest::newRow("burst of unrelated places within 3 s")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "w", burst_a, "felt"}, {2, "w", burst_b, ""}};
    // Two seconds after burst_a, magnitude 4.3 stays silent while 5.0 reaches critical and sounds.
    QTest::newRow("burst with a clearly larger magnitude sounds")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "w", burst_a, "felt"}, {2, "w", burst_c, "critical"}};
    QTest::newRow("bell once per event")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "b", bell, "nhk"}, {30, "b", bell, ""}};
    // Test-button calls sound for a1 already heard, for a start-up snapshot, and with no record at
    // all.
    QTest::newRow("test buttons skip every check")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "w", a1, "critical"},
                                  {1, "t:felt", a1, "felt"},
                                  {2, "t:critical", startup, "critical"},
                                  {3, "t:nhk", {}, "nhk"}};
    QTest::newRow("a forced simulation sounds again")
        << "first_received" << true
        << std::vector<SoundStep>{{0, "w", a1, "critical"}, {1, "f", a1, "critical"}};
}

void TestAlertSounds::tier_sound_decisions() {
    QFETCH(QString, policy);
    QFETCH(bool, felt_on);
    QFETCH(std::vector<SoundStep>, steps);
    // A fake clock in seconds that the suppressor reads through the lambda, so setting now moves
    // time for each step.
    double now = 1'800'000'000.0;
    WarningFeedbackSuppressor suppressor([&now] { return now; });
    JmaWarnTypeMemory memory;
    SoundDecider decider(suppressor, memory);
    AlertConfig s = all_sounds_on();
    s.felt_sound_enabled = felt_on;
    s.warning_feedback_policy = policy;
    const double start = now;
    for (const SoundStep& step : steps) {
        now = start + step.t;
        const EventRecord r = rec(step.record);
        // An empty record stands for a call with no record.
        const EventRecord* rp = step.record.isEmpty() ? nullptr : &r;
        std::optional<SoundDecision> d;
        const QString call = QString::fromUtf8(step.call);
        if (call == QLatin1String("w")) {
            d = decider.decide_alert_sound(s, QStringLiteral("warning"), rp, QString(), false);
        } else if (call == QLatin1String("f")) {
            d = decider.decide_alert_sound(s, QStringLiteral("warning"), rp, QString(), true);
        } else if (call == QLatin1String("b")) {
            d = decider.decide_nhk_news_bell(s, rp, false);
        } else {
            // "t:felt" becomes the tier "felt" once the first two characters are dropped, and the
            // call is forced like a test button.
            d = decider.decide_alert_sound(s, QStringLiteral("warning"), rp, call.mid(2), true);
        }
        // A missing decision compares as "", so silent steps match.
        QCOMPARE(d ? d->tier : QString(), QString::fromUtf8(step.expected));
    }
}

void TestAlertSounds::jma_tone_sequence_data() {
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QList<bool>>("tones");
    QTest::addColumn<bool>("enabled");
    // J1 moves from 予報 to 警報 on the wolfx_jma_eew source. J2 starts as 警報 on the jma source, J3 is
    // a start-up snapshot, and J4 comes from cea.
    const QString yoho = QStringLiteral(
        R"({"type":"warning","source_type":"wolfx_jma_eew","event_id":"J1","warn_area_type":"予報"})");
    const QString keiho = QStringLiteral(
        R"({"type":"warning","source_type":"wolfx_jma_eew","event_id":"J1","warn_area_type":"警報"})");
    const QString cancel = QStringLiteral(
        R"({"type":"warning","source_type":"wolfx_jma_eew","event_id":"J1","warn_area_type":"警報","cancel":true})");
    const QString first_keiho = QStringLiteral(
        R"({"type":"warning","source_type":"jma","event_id":"J2","info_type":"警報"})");
    const QString snapshot = QStringLiteral(
        R"({"type":"warning","source_type":"jma","event_id":"J3","info_type":"警報","_suppress_tts":true})");
    const QString other = QStringLiteral(
        R"({"type":"warning","source_type":"cea","event_id":"J4","info_type":"警報"})");
    // The tone sounds once, on the change to 警報. A repeated 警報 and its cancellation stay silent.
    QTest::newRow("予報, 警報, 警報, cancellation")
        << QStringList{yoho, keiho, keiho, cancel} << QList<bool>{false, true, false, false}
        << true;
    QTest::newRow("a first report that is already 警報")
        << QStringList{first_keiho, first_keiho} << QList<bool>{true, false} << true;
    QTest::newRow("start-up snapshot and other sources")
        << QStringList{snapshot, other} << QList<bool>{false, false} << true;
    // With the tone off nothing sounds, but the memory still records J1's latest type.
    QTest::newRow("switched off: silent, but remembered")
        << QStringList{yoho, keiho} << QList<bool>{false, false} << false;
}

void TestAlertSounds::jma_tone_sequence() {
    QFETCH(QStringList, records);
    QFETCH(QList<bool>, tones);
    QFETCH(bool, enabled);
    WarningFeedbackSuppressor suppressor;
    JmaWarnTypeMemory memory;
    SoundDecider decider(suppressor, memory);
    AlertConfig s = all_sounds_on();
    s.jma_eew_alert_sound_enabled = enabled;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const EventRecord r = rec(records[i].toUtf8());
        QCOMPARE(decider.decide_jma_eew_alert(s, &r, false).has_value(), tones[i]);
    }
    if (!enabled) {
        // Checked only when disabled, to show the memory is updated whether or not the tone plays.
        QCOMPARE(memory.get(QStringLiteral("J1")), QStringLiteral("警報"));
    }
    // A test-button call with no record sounds in every row, even with the tone switched off.
    QVERIFY(decider.decide_jma_eew_alert(s, nullptr, true).has_value());  // test button
}

// 600 ids fill the memory in order. Putting event-150 again makes it the most recent, and
// event-600 is one more distinct id.
void TestAlertSounds::jma_memory_is_capped() {
    JmaWarnTypeMemory memory;
    for (int i = 0; i < 600; ++i) {
        memory.put(QStringLiteral("event-%1").arg(i), QStringLiteral("予報"));
    }
    memory.put(QStringLiteral("event-150"), QStringLiteral("警報"));  // touched: kept longer
    memory.put(QStringLiteral("event-600"), QStringLiteral("予報"));
    // These checks hold only for a capacity of 500. 601 distinct ids minus the 101 oldest
    // untouched ones (event-0 to event-100) leaves 500, and event-150 is spared because it was
    // touched.
    QCOMPARE(memory.size(), JmaWarnTypeMemory::kCapacity);
    QVERIFY(memory.get(QStringLiteral("event-0")).isEmpty());
    QVERIFY(memory.get(QStringLiteral("event-100")).isEmpty());  // oldest untouched
    QCOMPARE(memory.get(QStringLiteral("event-101")), QStringLiteral("予報"));
    QCOMPARE(memory.get(QStringLiteral("event-150")), QStringLiteral("警報"));
    QCOMPARE(memory.get(QStringLiteral("event-599")), QStringLiteral("予報"));
}

void TestAlertSounds::wav_headers_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("playable");
    QTest::addColumn<double>("seconds");
    // 16000 bytes at 8000 Hz, mono, 16-bit is exactly one second.
    const QByteArray second(16000, '\0');
    QTest::newRow("one second of 8 kHz mono") << wav(1, 8000, 16, second) << true << 1.0;
    // Format 3 with 32-bit stereo: 2 × 8000 × 4 = 64000 bytes per second, so 64000 bytes is one
    // second.
    QTest::newRow("float stereo") << wav(2, 8000, 32, QByteArray(64000, '\0'), -1, 3) << true
                                  << 1.0;
    // The header claims about 2 GB but only 16000 bytes follow. The expected length is one second,
    // so the data size is bounded by what the file holds.
    QTest::newRow("claims 2 GB, has one second")
        << wav(1, 8000, 16, second, 0x7FFFFFF0LL) << true << 1.0;
    QTest::newRow("empty file") << QByteArray() << false << 0.0;
    QTest::newRow("garbage") << QByteArray("this is not a sound file at all, not even close")
                             << false << 0.0;
    // Thirty bytes end before the 44-byte header is complete.
    QTest::newRow("truncated header") << wav(1, 8000, 16, second).left(30) << false << 0.0;
    // A complete header with zero data bytes is rejected.
    QTest::newRow("no samples") << wav(1, 8000, 16, QByteArray()) << false << 0.0;
    QTest::newRow("200 channels") << wav(200, 8000, 16, second) << false << 0.0;
    // The compressed, 200-channel, 3 Hz and 12-bit rows each break one header field and must all
    // be rejected.
    QTest::newRow("compressed format") << wav(1, 8000, 16, second, -1, 0x55) << false << 0.0;
    QTest::newRow("absurd sample rate") << wav(1, 3, 16, second) << false << 0.0;
    QTest::newRow("12-bit samples") << wav(1, 8000, 12, second) << false << 0.0;
}

void TestAlertSounds::wav_headers() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, playable);
    QFETCH(double, seconds);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.wav"));
    test::write_file(path, bytes);
    QString error;
    const std::optional<WavInfo> info = read_wav_header(path, &error);
    QCOMPARE(info.has_value(), playable);
    if (playable) {
        // QCOMPARE on doubles allows for rounding, so 1.0 matches a length computed by division.
        QCOMPARE(info->seconds(), seconds);
    } else {
        // Every rejection must also fill the error string.
        QVERIFY(!error.isEmpty());
    }
}

void TestAlertSounds::builtin_files_data() {
    QTest::addColumn<QString>("tier");
    QTest::addColumn<double>("pitch");  // of the first 50 ms
    QTest::newRow("felt") << "felt" << 880.0;
    QTest::newRow("critical") << "critical" << 1320.0;
    QTest::newRow("news bell") << "nhk" << 659.0;
    QTest::newRow("JMA tone") << "jma_eew_alert" << 460.0;  // rising sweep from 440 Hz
}

void TestAlertSounds::builtin_files() {
    QFETCH(QString, tier);
    QFETCH(double, pitch);
    const QString path = builtin_sound_path(tier);
    // Each built-in file must exist where builtin_sound_path points, as a playable regular file.
    QVERIFY2(is_playable_regular_file(path), qPrintable(path));
    WavInfo info;
    const QVector<qint16> s = pcm_of(path, &info);
    QCOMPARE(info.format, 1);
    QCOMPARE(info.bits_per_sample, 16);
    QCOMPARE(info.channels, 1);
    QCOMPARE(info.sample_rate, 44100);
    // Plain 16-bit mono PCM at 44.1 kHz, between one and three seconds long.
    QVERIFY(info.seconds() > 1.0 && info.seconds() < 3.0);
    // Starts at once, ends with a silent tail, one sound with its own pitch.
    const qsizetype first = test::PcmAnalysis::first_audible(s);
    // The first audible sample must come within 441 samples, that is 10 ms at 44.1 kHz.
    QVERIFY2(first >= 0 && first < 441, qPrintable(QString::number(first)));
    // The last 8820 samples, 0.2 s, must all be zero.
    QCOMPARE(test::PcmAnalysis::peak(s.mid(s.size() - 8820)), 0.0);
    const QVector<test::Burst> bursts = test::PcmAnalysis::bursts(s, 44100);
    QCOMPARE(bursts.size(), 1);
    // The pitch must be within 6 %; for example, 880 Hz allows anything strictly between 827.2 and
    // 932.8 Hz.
    QVERIFY2(std::abs(bursts.first().pitch_hz - pitch) < pitch * 0.06,
             qPrintable(QString::number(bursts.first().pitch_hz)));
    // The peak must exceed 10000 out of a full scale of 32767.
    QVERIFY(test::PcmAnalysis::peak(s) > 10000);
}

QTEST_GUILESS_MAIN(TestAlertSounds)
#include "test_alert_sounds.moc"
