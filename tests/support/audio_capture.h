#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QVector>

#include <memory>

namespace lumaris::test {

// One stretch of sound in a capture, separated from the next by at least the gap given
// to bursts().
struct Burst {
    double start = 0.0;  // seconds from the capture's start
    double end = 0.0;
    double pitch_hz = 0.0;  // from zero crossings of the burst's first 50 ms
    double seconds() const { return end - start; }
};

// Analysis of 16-bit mono PCM.
struct PcmAnalysis {
    static QVector<Burst> bursts(const QVector<qint16>& samples, int rate, double min_gap = 0.15,
                                 int threshold = 600);
    // Index of the first sample louder than `threshold`, or -1.
    static qsizetype first_audible(const QVector<qint16>& samples, int threshold = 600);
    static double zero_crossing_pitch(const QVector<qint16>& samples, int rate, qsizetype from,
                                      qsizetype count);
    static double peak(const QVector<qint16>& samples);
};

// Records what the private sound server plays (`parec` on nullsink.monitor, started by
// tests/support/with_audio_bus.sh) as 16-bit mono PCM at 44.1 kHz.
class AudioCapture {
public:
    static constexpr int kRate = 44100;

    AudioCapture();
    ~AudioCapture();
    // Starts recording; false when parec cannot run (no sound server).
    bool start();
    void stop();
    // What was recorded so far (reads pending data first).
    QVector<qint16> samples();
    // Waits (spinning the event loop) until a burst that ended is followed by `quiet`
    // seconds of silence and at least `count` bursts exist, or until `timeout_ms`.
    bool wait_for_bursts(int count, int timeout_ms, double quiet = 0.4);
    // Waits until any sound at all was recorded since sample `from`.
    bool wait_for_sound(int timeout_ms, qsizetype from = 0);
    QVector<Burst> bursts(double min_gap = 0.15);
    // Milliseconds since start() at which the first audible sample arrived, or -1.
    qint64 started_ms_ago() const { return clock_.elapsed(); }

private:
    void drain();
    std::unique_ptr<QProcess> parec_;
    QByteArray raw_;
    QElapsedTimer clock_;
};

// True when the test runs under with_audio_bus.sh with a sound server.
bool audio_services_available();

}  // namespace lumaris::test
