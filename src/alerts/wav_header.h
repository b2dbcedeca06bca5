#pragma once

#include <QString>

#include <optional>

namespace lumaris {

// What the header of a RIFF WAV file says, read without loading the samples.
struct WavInfo {
    int format = 0;  // 1 PCM, 3 float
    int channels = 0;
    int sample_rate = 0;
    int bits_per_sample = 0;
    qint64 data_offset = 0;
    qint64 data_bytes = 0;  // as present in the file (a larger claim is cut to the file)
    double seconds() const;
};

// Reads at most the first 64 KiB of `path`. None with *error for anything that is not a
// playable PCM or float WAV with 1 to 8 channels, 8 to 384 kHz and 8/16/24/32 bits.
std::optional<WavInfo> read_wav_header(const QString& path, QString* error);

}  // namespace lumaris
