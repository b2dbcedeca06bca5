/*
 * Parses a RIFF WAVE header from the first 64 KiB of a file and checks its format fields.
 * read_wav_header walks the chunks up to data, fills a WavInfo and rejects unsupported encodings,
 * channel counts, rates and bit depths. WavInfo::seconds then derives the playing time from the
 * data size.
 */
#include "alerts/wav_header.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>

namespace lumaris {

namespace {

// A chunk that begins beyond this prefix is never seen, so a data chunk placed after large
// metadata is reported as missing.
constexpr qint64 kHeaderScanBytes = 64 * 1024;

quint32 le32(const char* p) {
    return qFromLittleEndian<quint32>(p);
}
quint16 le16(const char* p) {
    return qFromLittleEndian<quint16>(p);
}

std::optional<WavInfo> fail(QString* error, const QString& why) {
    if (error != nullptr) {
        *error = why;
    }
    return std::nullopt;
}

}  // namespace

double WavInfo::seconds() const {
    // Only whole frames count: 44100 Hz stereo 16-bit audio with 176401 data bytes has 44100
    // frames, which is one second, and the odd byte is dropped.
    const qint64 frame = static_cast<qint64>(channels) * (bits_per_sample / 8);
    if (frame <= 0 || sample_rate <= 0) {
        return 0.0;
    }
    return static_cast<double>(data_bytes / frame) / sample_rate;
}

std::optional<WavInfo> read_wav_header(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(error, QStringLiteral("无法打开: %1").arg(file.errorString()));
    }
    const qint64 file_size = file.size();
    const QByteArray head = file.read(kHeaderScanBytes);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE") {
        return fail(error, QStringLiteral("不是 RIFF/WAVE 文件"));
    }
    WavInfo info;
    bool have_fmt = false;
    qint64 pos = 12;
    while (pos + 8 <= head.size()) {
        const char* chunk = head.constData() + pos;
        const QByteArray id(chunk, 4);
        const qint64 size = le32(chunk + 4);
        const qint64 body = pos + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > head.size()) {
                return fail(error, QStringLiteral("fmt 块不完整"));
            }
            const char* f = head.constData() + body;
            info.format = le16(f);
            info.channels = le16(f + 2);
            info.sample_rate = static_cast<int>(le32(f + 4));
            info.bits_per_sample = le16(f + 14);
            // 0xFFFE marks an extensible header, whose sub-format starts 24 bytes into the body;
            // its first two bytes are the real encoding code.
            if (info.format == 0xFFFE && size >= 40 && body + 40 <= head.size()) {
                info.format = le16(f + 24);  // the sub-format of an extensible header
            }
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) {
                return fail(error, QStringLiteral("data 块在 fmt 块之前"));
            }
            info.data_offset = body;
            // A declared size larger than what remains in the file is cut to the real remainder.
            info.data_bytes = std::min(size, file_size - body);
            break;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
        pos = body + size + (size & 1);
    }
    if (!have_fmt) {
        return fail(error, QStringLiteral("缺少 fmt 块"));
    }
    if (info.format != 1 && info.format != 3) {
        return fail(error, QStringLiteral("不支持的编码 %1").arg(info.format));
    }
    if (info.channels < 1 || info.channels > 8) {
        return fail(error, QStringLiteral("不支持的声道数 %1").arg(info.channels));
    }
    if (info.sample_rate < 8000 || info.sample_rate > 384000) {
        return fail(error, QStringLiteral("不支持的采样率 %1").arg(info.sample_rate));
    }
    if (info.bits_per_sample != 8 && info.bits_per_sample != 16 && info.bits_per_sample != 24 &&
        info.bits_per_sample != 32) {
        return fail(error, QStringLiteral("不支持的位深 %1").arg(info.bits_per_sample));
    }
    if (info.data_offset == 0) {
        return fail(error, QStringLiteral("缺少 data 块"));
    }
    // At least one full frame must be present.
    if (info.data_bytes < static_cast<qint64>(info.channels) * (info.bits_per_sample / 8)) {
        return fail(error, QStringLiteral("没有音频数据"));
    }
    return info;
}

}  // namespace lumaris
