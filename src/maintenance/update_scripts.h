#pragma once

// The hand-off scripts that install an update once the program has ended. Plain text
// builders, so that the Windows ones are checked on Linux too.

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumaris {

// Linux: waits for the program, checks the digest again, installs the .deb with apt-get
// (through pkexec unless root; a busy package manager waited for up to a minute; nothing
// removed; a downgrade only when allowed), starts the program, records the outcome and
// removes its folder (itself included).
struct LinuxHandoff {
    qint64 pid = 0;
    QString dir;  // the private download folder
    QString deb;  // inside dir
    QString sha256;
    QString version;      // the manifest's
    QString result_file;  // per-user outcome record
    bool allow_downgrade = false;
    QString apt_get = QStringLiteral("/usr/bin/apt-get");
    QString pkexec = QStringLiteral("pkexec");
    QString launch = QStringLiteral("/usr/bin/lumaris");
};
QString linux_handoff_script(const LinuxHandoff& h);
// 'text' for the shell, whatever it holds.
QString shell_quote(const QString& text);

// Windows (Inno Setup installer and portable folder), CRLF line ends; encode with
// encode_windows_script before writing.
QString installer_flags(const QString& mode);
bool installer_shows_full_ui(const QString& mode);
QString windows_installer_script(const QString& installer, const QString& mode,
                                 const QString& result_file, const QString& version);
QString windows_portable_script(const QString& archive, const QString& extract_dir,
                                const QString& folder_name, const QString& destination,
                                const QString& new_program, const QString& result_file,
                                const QString& version);
// Why a path cannot go into a batch file ('%', '"', control characters), or empty.
QString unsafe_batch_path_reason(const QString& path);
// The script in the GBK code page; nothing (with *error naming the first offending
// character) when the text holds characters GBK lacks.
std::optional<QByteArray> encode_windows_script(const QString& text, QString* error);

// The outcome a hand-off script recorded: the first line "STATUS VERSION", then the
// installer's last lines.
struct HandoffOutcome {
    int status = -1;
    QString version;
    QString details;
    bool ok() const { return status == 0; }
};
std::optional<HandoffOutcome> parse_handoff_outcome(const QByteArray& text);

}  // namespace lumaris
