/*
 * Linux side of the update hand-off: runs the script under /bin/sh as a detached process, and
 * converts text to GBK bytes through iconv, naming the first character it cannot convert.
 */
#include "platform/update_handoff.h"

#include <QProcess>

#include <iconv.h>
#include <cerrno>

namespace lumaris::platform {

bool start_update_script(const QString& script, const QString& working_dir, QString* error) {
    // startDetached applies the directory and redirections set here; the child outlives this
    // QProcess and this process, with all three standard streams on the null device.
    QProcess p;
    p.setProgram(QStringLiteral("/bin/sh"));
    p.setArguments({script});
    p.setWorkingDirectory(working_dir);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    if (!p.startDetached()) {
        *error = p.errorString();
        return false;
    }
    return true;
}

std::optional<QByteArray> encode_gbk(const QString& text, QString* error) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        *error = QStringLiteral("系统不支持 GBK 编码");
        return std::nullopt;
    }
    QByteArray in = text.toUtf8();
    QByteArray out(in.size() * 2 + 16, '\0');
    char* in_ptr = in.data();
    size_t in_left = static_cast<size_t>(in.size());
    char* out_ptr = out.data();
    size_t out_left = static_cast<size_t>(out.size());
    const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    const int err = errno;
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || rc > 0) {
        // rc > 0: characters replaced irreversibly, which counts as missing too.
        const qsizetype done = in_ptr - in.data();
        const QString rest = QString::fromUtf8(in.constData() + done, in.size() - done);
        *error =
            err == EILSEQ || rc > 0
                ? QStringLiteral("GBK 编码中没有字符「%1」")
                      .arg(rest.left(rest.isEmpty() ? 0 : (rest.at(0).isHighSurrogate() ? 2 : 1)))
                : QStringLiteral("GBK 编码失败");
        return std::nullopt;
    }
    // Keeps only what iconv wrote: two Chinese characters are 6 UTF-8 bytes, giving a 6 * 2 + 16 =
    // 28-byte buffer; GBK needs 4, so 24 are cut.
    out.truncate(out.size() - static_cast<qsizetype>(out_left));
    return out;
}

}  // namespace lumaris::platform
