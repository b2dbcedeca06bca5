/*
 * Records mono 16-bit audio from a monitor source through a parec child process and analyses it
 * for tests. AudioCapture appends parec's output to a byte buffer on each drain, samples() copies
 * those bytes into qint16 values, and PcmAnalysis splits the samples into loud bursts with an
 * estimated pitch. start() restarts capture and clears earlier audio. The wait helpers poll until
 * the analysis meets a condition or a deadline passes.
 */
#include "support/audio_capture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lumaris::test {

// Scans 10 ms windows (441 samples at 44100 Hz), and a window is loud when its peak reaches
// threshold. A burst closes only after more than gap_windows quiet windows: min_gap 0.5 gives 50,
// so the 51st quiet window after last_loud ends it. Trailing samples short of a full window are
// ignored.
QVector<Burst> PcmAnalysis::bursts(const QVector<qint16>& s, int rate, double min_gap,
                                   int threshold) {
    QVector<Burst> out;
    const qsizetype window = rate / 100;  // 10 ms
    const qsizetype gap_windows = static_cast<qsizetype>(min_gap * 100);
    qsizetype start = -1;
    qsizetype last_loud = -1;
    const qsizetype windows = s.size() / window;
    // The burst runs from its first to its last loud window, inclusive. Pitch is measured on at
    // most its first 50 ms (rate/20, or 2205 samples).
    auto close = [&](qsizetype end_window) {
        Burst b;
        b.start = static_cast<double>(start * window) / rate;
        b.end = static_cast<double>((end_window + 1) * window) / rate;
        const qsizetype from = start * window;
        const qsizetype count = std::min<qsizetype>(rate / 20, (end_window + 1 - start) * window);
        b.pitch_hz = zero_crossing_pitch(s, rate, from, count);
        out.append(b);
    };
    for (qsizetype w = 0; w < windows; ++w) {
        int peak = 0;
        for (qsizetype i = w * window; i < (w + 1) * window; ++i) {
            peak = std::max(peak, std::abs(static_cast<int>(s[i])));
        }
        if (peak >= threshold) {
            if (start < 0) {
                start = w;
            }
            last_loud = w;
        } else if (start >= 0 && w - last_loud > gap_windows) {
            close(last_loud);
            start = -1;
        }
    }
    // A burst still open when the recording ends is closed at its last loud window.
    if (start >= 0) {
        close(last_loud);
    }
    return out;
}

// Returns -1 when no sample reaches threshold, which includes an empty vector.
qsizetype PcmAnalysis::first_audible(const QVector<qint16>& s, int threshold) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (std::abs(static_cast<int>(s[i])) >= threshold) {
            return i;
        }
    }
    return -1;
}

double PcmAnalysis::zero_crossing_pitch(const QVector<qint16>& s, int rate, qsizetype from,
                                        qsizetype count) {
    // From the first loud sample on, over whole periods: leading silence and fades do not
    // count.
    qsizetype begin = from;
    const qsizetype end = std::min<qsizetype>(s.size(), from + count);
    while (begin < end && std::abs(static_cast<int>(s[begin])) < 600) {
        ++begin;
    }
    qsizetype first = -1;
    qsizetype last = -1;
    int crossings = 0;
    // Counts sign changes, and the first and last crossing positions bound the measured span.
    for (qsizetype i = begin + 1; i < end; ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) {
            if (first < 0) {
                first = i;
            }
            last = i;
            ++crossings;
        }
    }
    // Fewer than three crossings cannot span a full period, so 0.0 means no pitch.
    if (crossings < 3 || last <= first) {
        return 0.0;
    }
    // Two crossings make one period. For example, 9 crossings over 400 samples at 44100 Hz give 4
    // periods in about 9.07 ms, or about 441 Hz.
    return (crossings - 1) / 2.0 / (static_cast<double>(last - first) / rate);
}

double PcmAnalysis::peak(const QVector<qint16>& s) {
    int p = 0;
    for (qint16 v : s) {
        p = std::max(p, std::abs(static_cast<int>(v)));
    }
    return p;
}

AudioCapture::AudioCapture() = default;

AudioCapture::~AudioCapture() {
    stop();
}

bool AudioCapture::start() {
    // Clearing raw_ makes sample indices count from this capture.
    stop();
    raw_.clear();
    parec_ = std::make_unique<QProcess>();
    parec_->start(
        QStringLiteral("parec"),
        {QStringLiteral("-d"), QStringLiteral("nullsink.monitor"), QStringLiteral("--format=s16le"),
         QStringLiteral("--rate=44100"), QStringLiteral("--channels=1"), QStringLiteral("--raw"),
         QStringLiteral("--latency-msec=20")});
    if (!parec_->waitForStarted(5000)) {
        parec_.reset();
        return false;
    }
    clock_.start();
    // parec delivers nothing until the stream runs: wait for the first bytes of silence.
    QDeadlineTimer deadline(5000);
    // The loop also ends if parec exits early, and start then returns false.
    while (raw_.isEmpty() && !deadline.hasExpired() && parec_->state() == QProcess::Running) {
        parec_->waitForReadyRead(100);
        drain();
    }
    return !raw_.isEmpty();
}

void AudioCapture::stop() {
    if (parec_) {
        // Reads pending output before the kill, so samples() still returns the last bytes after
        // stop.
        drain();
        parec_->kill();
        parec_->waitForFinished(2000);
        parec_.reset();
    }
}

void AudioCapture::drain() {
    if (parec_) {
        raw_ += parec_->readAllStandardOutput();
    }
}

QVector<qint16> AudioCapture::samples() {
    drain();
    // An odd trailing byte is left out until its partner arrives.
    QVector<qint16> out(raw_.size() / 2);
    std::memcpy(out.data(), raw_.constData(), static_cast<std::size_t>(out.size()) * 2);
    return out;
}

QVector<Burst> AudioCapture::bursts(double min_gap) {
    return PcmAnalysis::bursts(samples(), kRate, min_gap);
}

// Succeeds only once at least count bursts exist and quiet seconds have been recorded after the
// last one ends, so a burst still sounding does not count.
bool AudioCapture::wait_for_bursts(int count, int timeout_ms, double quiet) {
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (parec_) {
            parec_->waitForReadyRead(50);
        }
        const QVector<qint16> s = samples();
        const QVector<Burst> b = PcmAnalysis::bursts(s, kRate);
        const double recorded = static_cast<double>(s.size()) / kRate;
        if (b.size() >= count && recorded - b.last().end >= quiet) {
            return true;
        }
    }
    return false;
}

// from is a sample index into the whole recording, so a caller can pass an earlier
// samples().size() to check only newer audio.
bool AudioCapture::wait_for_sound(int timeout_ms, qsizetype from) {
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (parec_) {
            parec_->waitForReadyRead(50);
        }
        const QVector<qint16> s = samples();
        if (s.size() > from && PcmAnalysis::first_audible(s.mid(from)) >= 0) {
            return true;
        }
    }
    return false;
}

bool audio_services_available() {
    return !qEnvironmentVariableIsEmpty("LUMARIS_TEST_PULSE_PID_FILE");
}

}  // namespace lumaris::test
