#include "maintenance/update_scripts.h"

#include "platform/update_handoff.h"

#include <QStringList>

namespace lumaris {

namespace {

QString crlf(const QStringList& lines) {
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// Inside a single-quoted PowerShell string a quote is doubled.
QString ps_quote(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

const QString kTitle = QStringLiteral("title 正在自动更新中，请稍候......");

}  // namespace

QString shell_quote(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString linux_handoff_script(const LinuxHandoff& h) {
    QStringList s;
    s << QStringLiteral("#!/bin/sh")
      << QStringLiteral(
             "# Lumaris update: installs the verified package once the program has ended.")
      << QStringLiteral("set -u") << QStringLiteral("PID=%1").arg(h.pid)
      << QStringLiteral("DIR=%1").arg(shell_quote(h.dir))
      << QStringLiteral("DEB=%1").arg(shell_quote(h.deb))
      << QStringLiteral("SUM=%1").arg(shell_quote(h.sha256))
      << QStringLiteral("VERSION=%1").arg(shell_quote(h.version))
      << QStringLiteral("RESULT=%1").arg(shell_quote(h.result_file))
      << QStringLiteral("APT=%1").arg(shell_quote(h.apt_get))
      << QStringLiteral("PKEXEC=%1").arg(shell_quote(h.pkexec))
      << QStringLiteral("LAUNCH=%1").arg(shell_quote(h.launch))
      << QStringLiteral("LOG=\"$DIR/install.log\"") << QString() << QStringLiteral("record() {")
      << QStringLiteral("    mkdir -p \"$(dirname \"$RESULT\")\" 2>/dev/null")
      << QStringLiteral("    tmp=\"$RESULT.tmp.$$\"") << QStringLiteral("    {")
      << QStringLiteral("        printf '%s %s\\n' \"$1\" \"$VERSION\"")
      << QStringLiteral("        if [ $# -gt 1 ]; then printf '%s\\n' \"$2\"; fi")
      << QStringLiteral("        if [ -f \"$LOG\" ]; then tail -n 20 \"$LOG\"; fi")
      << QStringLiteral("    } >\"$tmp\" 2>/dev/null")
      << QStringLiteral("    mv -f \"$tmp\" \"$RESULT\"")
      << QStringLiteral("}") << QStringLiteral("finish() {")
      << QStringLiteral(
             "    [ -x \"$LAUNCH\" ] && (setsid \"$LAUNCH\" >/dev/null 2>&1 </dev/null &)")
      << QStringLiteral("    rm -rf \"$DIR\"") << QStringLiteral("    exit 0")
      << QStringLiteral("}") << QString() << QStringLiteral("i=0")
      << QStringLiteral("while [ \"$PID\" -gt 0 ] && kill -0 \"$PID\" 2>/dev/null; do")
      << QStringLiteral("    i=$((i + 1))")
      << QStringLiteral(
             "    if [ \"$i\" -gt 600 ]; then record 1 '程序未在 60 秒内退出，未安装更新'; rm -rf "
             "\"$DIR\"; exit 0; fi")
      << QStringLiteral("    sleep 0.1") << QStringLiteral("done")
      << QStringLiteral(
             "if ! printf '%s  %s\\n' \"$SUM\" \"$DEB\" | sha256sum -c --status 2>/dev/null; then")
      << QStringLiteral("    record 2 '安装包校验失败（SHA256 不一致），未安装更新'")
      << QStringLiteral("    finish") << QStringLiteral("fi")
      << QStringLiteral("if [ \"$(id -u)\" -eq 0 ]; then") << QStringLiteral("    set -- \"$APT\"")
      << QStringLiteral("elif command -v \"$PKEXEC\" >/dev/null 2>&1; then")
      << QStringLiteral("    set -- \"$PKEXEC\" \"$APT\"") << QStringLiteral("else")
      << QStringLiteral("    record 3 '找不到 pkexec，无法取得安装权限；请手动安装更新'")
      << QStringLiteral("    finish") << QStringLiteral("fi")
      << QStringLiteral(
             "\"$@\" install -y --no-remove -o DPkg::Lock::Timeout=60 %1\"$DEB\" >\"$LOG\" 2>&1 "
             "</dev/null")
             .arg(h.allow_downgrade ? QStringLiteral("--allow-downgrades ") : QString())
      << QStringLiteral("rc=$?") << QStringLiteral("case $rc in")
      << QStringLiteral("    0) record 0 ;;")
      << QStringLiteral("    126|127) record \"$rc\" '安装授权被拒绝或已取消' ;;")
      << QStringLiteral("    *) record \"$rc\" \"apt-get 安装失败（状态 $rc）\" ;;")
      << QStringLiteral("esac") << QStringLiteral("finish");
    return s.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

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

bool installer_shows_full_ui(const QString& mode) {
    const QString m = mode.trimmed().toLower();
    return m == QLatin1String("full") || m == QLatin1String("wizard") ||
           m == QLatin1String("normal");
}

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
