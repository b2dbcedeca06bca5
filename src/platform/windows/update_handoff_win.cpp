/*
 * Launches a script through cmd.exe with /c in a new console window, detached from this process,
 * and converts text to GBK bytes through code page 936, failing when any character has no mapping.
 */
#include "platform/update_handoff.h"

#include <QDir>
#include <QProcess>

#include <windows.h>

namespace lumaris::platform {

bool start_update_script(const QString& script, const QString& working_dir, QString* error) {
    QProcess p;
    p.setProgram(QStringLiteral("cmd.exe"));
    p.setArguments({QStringLiteral("/c"), QDir::toNativeSeparators(script)});
    p.setWorkingDirectory(working_dir);
    p.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NEW_CONSOLE; });
    // On failure the error text comes from QProcess and no process was started.
    if (!p.startDetached()) {
        *error = p.errorString();
        return false;
    }
    return true;
}

std::optional<QByteArray> encode_gbk(const QString& text, QString* error) {
    const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
    const int wide_len = static_cast<int>(text.size());
    // Empty input returns an empty array here, because a zero size from the query below would be
    // reported as a failure.
    if (wide_len == 0) {
        return QByteArray();
    }
    BOOL used_default = FALSE;
    // Two passes: the first, with a null buffer, only measures the output size; used_default
    // reports any character that had to be replaced by the default character, and either pass
    // setting it rejects the text.
    const int n = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide, wide_len, nullptr, 0,
                                      nullptr, &used_default);
    if (n <= 0 || used_default) {
        *error = QStringLiteral("GBK 编码中缺少其中的字符");
        return std::nullopt;
    }
    QByteArray out(n, '\0');
    WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide, wide_len, out.data(), n, nullptr,
                        &used_default);
    if (used_default) {
        *error = QStringLiteral("GBK 编码中缺少其中的字符");
        return std::nullopt;
    }
    return out;
}

}  // namespace lumaris::platform
