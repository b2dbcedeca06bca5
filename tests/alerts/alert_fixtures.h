#pragma once

#include "record/event_record.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QtEndian>

#include <cmath>

namespace lumaris::test {

inline EventRecord rec(const QByteArray& json) {
    return EventRecord(QJsonDocument::fromJson(json).object());
}

// A WAV header (PCM unless `format` says otherwise) followed by `data`; `claimed_bytes`
// lets the header lie about the data size.
inline QByteArray wav_bytes(int channels, int rate, int bits, const QByteArray& data,
                            qint64 claimed_bytes = -1, int format = 1) {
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
    const quint32 claimed =
        claimed_bytes < 0 ? static_cast<quint32>(data.size()) : static_cast<quint32>(claimed_bytes);
    h.append("RIFF");
    u32(36 + claimed);
    h.append("WAVEfmt ");
    u32(16);
    u16(static_cast<quint16>(format));
    u16(static_cast<quint16>(channels));
    u32(static_cast<quint32>(rate));
    u32(static_cast<quint32>(rate * channels * bits / 8));
    u16(static_cast<quint16>(channels * bits / 8));
    u16(static_cast<quint16>(bits));
    h.append("data");
    u32(claimed);
    return h + data;
}

// 44.1 kHz mono 16-bit: a sine of `hz` for `seconds`, then `tail` seconds of silence.
inline QByteArray tone_wav(double hz, double seconds, double tail) {
    const int rate = 44100;
    const int n = static_cast<int>(seconds * rate);
    const int quiet = static_cast<int>(tail * rate);
    QByteArray data((n + quiet) * 2, '\0');
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<qint16>(16000 * std::sin(2 * M_PI * hz * i / rate));
        qToLittleEndian(v, data.data() + 2 * i);
    }
    return wav_bytes(1, rate, 16, data);
}

}  // namespace lumaris::test
