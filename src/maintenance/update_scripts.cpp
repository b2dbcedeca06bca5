/*
 * Builds the text of the scripts that install an update after the program exits, and reads back
 * the outcome they leave behind. The Linux script is a template whose @NAME@ placeholders are
 * filled with shell-quoted values. The Windows batch scripts are joined with CRLF and are meant to
 * be encoded by encode_windows_script, their paths screened by unsafe_batch_path_reason. Each
 * script writes a "STATUS VERSION" line to its result file, which parse_handoff_outcome turns into
 * a HandoffOutcome.
 */
#include "maintenance/update_scripts.h"

#include "platform/update_handoff.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace lumaris {

namespace {

// The last line is terminated too, so the result always ends in CRLF.
QString crlf(const QStringList& lines) {
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// Inside a single-quoted PowerShell string a quote is doubled.
QString ps_quote(const QString& text) {
    // Example: O'Neil becomes 'O''Neil'.
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

const QString kTitle = QStringLiteral("title 正在自动更新中，请稍候......");

}  // namespace

// Closes the quote, emits an escaped quote and reopens: it's becomes 'it'\''s', and an empty text
// becomes ''.
QString shell_quote(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString linux_handoff_script(const LinuxHandoff& h) {
    // Waits for PID to vanish, polling every 0.1 s up to 600 times (60 s; a PID of 0 skips this),
    // rechecks the digest with sha256sum, then runs apt-get directly as root or through pkexec. It
    // records status 1 if the program stayed, 2 on a digest mismatch, 3 without pkexec, else
    // apt-get's code, with 126 and 127 read as refused authorisation. record writes a temporary
    // file and renames it, so a reader never sees half a record.
    const QString script = QStringLiteral(R"SH(#!/bin/sh
# Lumaris update: installs the verified package once the program has ended.
set -u
PID=@PID@
DIR=@DIR@
DEB=@DEB@
SUM=@SUM@
VERSION=@VERSION@
RESULT=@RESULT@
APT=@APT@
PKEXEC=@PKEXEC@
LAUNCH=@LAUNCH@
LOG="$DIR/install.log"

record() {
    mkdir -p "$(dirname "$RESULT")" 2>/dev/null
    tmp="$RESULT.tmp.$$"
    {
        printf '%s %s\n' "$1" "$VERSION"
        if [ $# -gt 1 ]; then printf '%s\n' "$2"; fi
        if [ -f "$LOG" ]; then tail -n 20 "$LOG"; fi
    } >"$tmp" 2>/dev/null
    mv -f "$tmp" "$RESULT"
}
finish() {
    [ -x "$LAUNCH" ] && (setsid "$LAUNCH" >/dev/null 2>&1 </dev/null &)
    rm -rf "$DIR"
    exit 0
}

i=0
while [ "$PID" -gt 0 ] && kill -0 "$PID" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 600 ]; then record 1 '程序未在 60 秒内退出，未安装更新'; rm -rf "$DIR"; exit 0; fi
    sleep 0.1
done
if ! printf '%s  %s\n' "$SUM" "$DEB" | sha256sum -c --status 2>/dev/null; then
    record 2 '安装包校验失败（SHA256 不一致），未安装更新'
    finish
fi
if [ "$(id -u)" -eq 0 ]; then
    set -- "$APT"
elif command -v "$PKEXEC" >/dev/null 2>&1; then
    set -- "$PKEXEC" "$APT"
else
    record 3 '找不到 pkexec，无法取得安装权限；请手动安装更新'
    finish
fi
"$@" install -y --no-remove -o DPkg::Lock::Timeout=60 @DOWNGRADE@"$DEB" >"$LOG" 2>&1 </dev/null
rc=$?
case $rc in
    0) record 0 ;;
    126|127) record "$rc" '安装授权被拒绝或已取消' ;;
    *) record "$rc" "apt-get 安装失败（状态 $rc）" ;;
esac
finish
)SH");
    // Every value is quoted for the shell, so no path or text can become a command; one
    // pass, so that a value holding a placeholder's name stays as it is.
    const QHash<QString, QString> values{
        {QStringLiteral("PID"), QString::number(h.pid)},
        {QStringLiteral("DIR"), shell_quote(h.dir)},
        {QStringLiteral("DEB"), shell_quote(h.deb)},
        {QStringLiteral("SUM"), shell_quote(h.sha256)},
        {QStringLiteral("VERSION"), shell_quote(h.version)},
        {QStringLiteral("RESULT"), shell_quote(h.result_file)},
        {QStringLiteral("APT"), shell_quote(h.apt_get)},
        {QStringLiteral("PKEXEC"), shell_quote(h.pkexec)},
        {QStringLiteral("LAUNCH"), shell_quote(h.launch)},
        {QStringLiteral("DOWNGRADE"),
         h.allow_downgrade ? QStringLiteral("--allow-downgrades ") : QString()},
    };
    // An unknown name keeps its @NAME@ text, because the lookup defaults to the whole match;
    // @DOWNGRADE@ expands to the flag with its trailing space or to nothing.
    static const QRegularExpression placeholder(QStringLiteral("@([A-Z]+)@"));
    QString out;
    qsizetype from = 0;
    for (auto it = placeholder.globalMatch(script); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(script).mid(from, m.capturedStart() - from);
        out += values.value(m.captured(1), m.captured(0));
        from = m.capturedEnd();
    }
    out += QStringView(script).mid(from);
    return out;
}

// Example: "Full" or "wizard" gives only the common flags, "none" or "verysilent" prepends
// /VERYSILENT /SUPPRESSMSGBOXES, and anything else, "progress" or an empty mode included, prepends
// /SILENT /SUPPRESSMSGBOXES.
QString installer_flags(const QString& mode) {
    const QString common =
        QStringLiteral("/NORESTART /CLOSEAPPLICATIONS /FORCECLOSEAPPLICATIONS /SP-");
    const QString m = mode.trimmed().toLower();
    if (installer_shows_full_ui(m)) {
        return common;
    }
    if (m == QLatin1String("verysilent") || m == QLatin1String("none")) {
        return QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES ") + common;
    }
    return QStringLiteral("/SILENT /SUPPRESSMSGBOXES ") + common;
}

// Trimmed and case-insensitive, so " Normal " counts as the full wizard.
bool installer_shows_full_ui(const QString& mode) {
    const QString m = mode.trimmed().toLower();
    return m == QLatin1String("full") || m == QLatin1String("wizard") ||
           m == QLatin1String("normal");
}

// Pauses 3 s, runs the installer and waits for it, writes its exit status and the version to the
// result file, starts the program from the first of three install locations where it exists, then
// deletes itself. A missing installer jumps to the end, so no result is written.
QString windows_installer_script(const QString& installer, const QString& mode,
                                 const QString& result_file, const QString& version) {
    return crlf({
        QStringLiteral("@echo off"),
        QStringLiteral("setlocal"),
        kTitle,
        QStringLiteral("echo."),
        QStringLiteral("echo   正在自动更新中，请稍候......"),
        QStringLiteral("echo."),
        QStringLiteral("echo   请勿关闭本窗口；安装完成后本窗口将自动关闭。"),
        QStringLiteral("echo   请勿在安装未完成前再次启动本软件，以免更新失败。"),
        QStringLiteral("echo."),
        QStringLiteral("timeout /t 3 /nobreak >nul"),
        QStringLiteral("if not exist \"%1\" goto end").arg(installer),
        QStringLiteral("start \"\" /wait \"%1\" %2").arg(installer, installer_flags(mode)),
        QStringLiteral(">\"%1\" echo %ERRORLEVEL% %2").arg(result_file, version),
        QStringLiteral("set \"APP=%ProgramFiles(x86)%\\Brevane\\Brevane.exe\""),
        QStringLiteral("if not exist \"%APP%\" set \"APP=%ProgramFiles%\\Brevane\\Brevane.exe\""),
        QStringLiteral(
            "if not exist \"%APP%\" set \"APP=%LOCALAPPDATA%\\Programs\\Brevane\\Brevane.exe\""),
        QStringLiteral("if exist \"%APP%\" start \"\" \"%APP%\""),
        QStringLiteral(":end"),
        QStringLiteral("(goto) 2>nul & del \"%~f0\""),
    });
}

QString windows_portable_script(const QString& archive, const QString& extract_dir,
                                const QString& folder_name, const QString& destination,
                                const QString& new_program, const QString& result_file,
                                const QString& version) {
    // The archive is unpacked into extract_dir and its top folder is copied over the same-named
    // folder under destination; robocopy codes of 8 and up mean failure, lower ones are written as
    // 0, and RC stays 9 when the unpacked folder is absent.
    const QString source = extract_dir + QLatin1Char('\\') + folder_name;
    const QString target = destination + QLatin1Char('\\') + folder_name;
    return crlf({
        QStringLiteral("@echo off"),
        QStringLiteral("setlocal"),
        kTitle,
        QStringLiteral("echo."),
        QStringLiteral("echo   正在自动更新中，请稍候......"),
        QStringLiteral("echo."),
        QStringLiteral("echo   正在解压并更新便携版文件，请勿关闭本窗口。"),
        QStringLiteral("echo."),
        QStringLiteral("timeout /t 3 /nobreak >nul"),
        QStringLiteral("powershell -NoProfile -ExecutionPolicy Bypass -Command \"Expand-Archive "
                       "-LiteralPath %1 -DestinationPath %2 -Force\"")
            .arg(ps_quote(archive), ps_quote(extract_dir)),
        QStringLiteral("set RC=9"),
        QStringLiteral("if exist \"%1\" robocopy \"%1\" \"%2\" /E /IS /IT /NFL /NDL /NJH /NJS >nul")
            .arg(source, target),
        QStringLiteral("if exist \"%1\" if errorlevel 8 (set RC=%ERRORLEVEL%) else (set RC=0)")
            .arg(source),
        QStringLiteral(">\"%1\" echo %RC% %2").arg(result_file, version),
        QStringLiteral("if exist \"%1\" start \"\" \"%1\"").arg(new_program),
        QStringLiteral("(goto) 2>nul & del \"%~f0\""),
    });
}

// Scans left to right and reports only the first offending character; an empty result means the
// path may be used.
QString unsafe_batch_path_reason(const QString& path) {
    for (const QChar c : path) {
        if (c == QLatin1Char('%')) {
            return QStringLiteral("路径中含有 %，批处理会把它当作变量: %1").arg(path);
        }
        if (c == QLatin1Char('"')) {
            return QStringLiteral("路径中含有双引号: %1").arg(path);
        }
        if (c.unicode() < 0x20) {
            return QStringLiteral("路径中含有控制字符: %1").arg(path);
        }
    }
    return {};
}

std::optional<QByteArray> encode_windows_script(const QString& text, QString* error) {
    return platform::encode_gbk(text, error);
}

// Reads at most 64 KiB as UTF-8; the first line needs an integer and a version separated by
// blanks, and further words on it are dropped. Example: "0 2.9.0\nlog" gives status 0, version
// 2.9.0 and details "log", while "0" alone or "x 2.9.0" gives nothing.
std::optional<HandoffOutcome> parse_handoff_outcome(const QByteArray& text) {
    const QString t = QString::fromUtf8(text.left(64 * 1024));
    const qsizetype nl = t.indexOf(QLatin1Char('\n'));
    const QString first = (nl < 0 ? t : t.left(nl)).trimmed();
    const QStringList parts = first.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool ok = false;
    const int status = parts.value(0).toInt(&ok);
    if (!ok || parts.size() < 2) {
        return std::nullopt;
    }
    HandoffOutcome o;
    o.status = status;
    o.version = parts.at(1).left(64);
    o.details = nl < 0 ? QString() : t.mid(nl + 1).trimmed();
    return o;
}

}  // namespace lumaris
