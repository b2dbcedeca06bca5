/*
 * Checks an update manifest, downloads and verifies the offered package, then writes and starts a
 * platform hand-off script so the caller can exit while the script installs. The public entry
 * points first require a packaged build, then call the anonymous flow, which walks its numbered
 * steps: manifest address, fetch and decision, version outcomes, earlier dismissal, package
 * ownership, the user's answer, download into a temporary folder, SHA-256 and .deb identity
 * checks, script writing, notice and start. Reporter sends each outcome either to a message box
 * (interactive) or to a log line (start-up). The script is given a result file path, which
 * report_previous_update_outcome reads, logs and deletes on a later start.
 */
#include "maintenance/auto_update.h"

#include "base/logger.h"
#include "base/paths.h"
#include "config/app_constants.h"
#include "config/config.h"
#include "config/deployment.h"
#include "maintenance/update_download.h"
#include "maintenance/update_scripts.h"
#include "maintenance/version.h"
#include "platform/update_handoff.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <exception>

namespace lumaris {

namespace {

const QString kTitle = QStringLiteral("检查更新");
// Applies separately to starting and to finishing a helper process in run_tool. Because run_tool
// blocks the calling thread, a hung dpkg tool can stall it for up to about a minute.
constexpr int kToolTimeoutMs = 30000;

QString what_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// On Windows the kind is zip only when the setting is exactly "zip". Any other value, including
// empty, means the installer. Other platforms always use deb.
QString package_kind(const Config& config) {
#ifdef Q_OS_WIN
    return config.gui_config.auto_update_package_kind == QLatin1String("zip")
               ? QStringLiteral("zip")
               : QStringLiteral("installer");
#else
    Q_UNUSED(config);
    return QStringLiteral("deb");
#endif
}

// Dialogs of the interactive check and log lines of the start-up one.
class Reporter {
public:
    Reporter(UpdateMode mode, QWidget* parent) : mode_(mode), parent_(parent) {}

    bool interactive() const { return mode_ == UpdateMode::Interactive; }
    QWidget* parent() const { return parent_; }

    // `dialog` for the interactive check, `log_line` (info) at start-up.
    void tell(QMessageBox::Icon icon, const QString& dialog, const QString& log_line) const {
        // At start-up, an empty log line means that outcome stays silent.
        if (interactive()) {
            box(icon, kTitle, dialog);
        } else if (!log_line.isEmpty()) {
            get_logger().info(log_line);
        }
    }
    // box and ask show a dialog in either mode. At start-up they are reached only once an update
    // has been found, so a silent start-up check never shows them.
    void box(QMessageBox::Icon icon, const QString& title, const QString& text) const {
        QMessageBox b(icon, title, text, QMessageBox::Ok, parent_);
        b.exec();
    }
    bool ask(const QString& title, const QString& text) const {
        QMessageBox b(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                      parent_);
        // Yes is the default, so Enter accepts. No, Escape or closing the box all return false.
        b.setDefaultButton(QMessageBox::Yes);
        return b.exec() == QMessageBox::Yes;
    }

private:
    UpdateMode mode_;
    QWidget* parent_;
};

// Runs the program synchronously and returns at most 64 KiB of its standard output, decoded as
// UTF-8. Standard error is discarded. *exit_code is -1 when the process fails to start, times out
// or crashes; otherwise it is the process's exit code.
QString run_tool(const QString& program, const QStringList& args, int* exit_code) {
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForStarted(kToolTimeoutMs) || !p.waitForFinished(kToolTimeoutMs)) {
        // Kills the process so it does not outlive the call; the short wait reaps it.
        p.kill();
        p.waitForFinished(1000);
        *exit_code = -1;
        return {};
    }
    *exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput().left(64 * 1024));
}

// Builds the last dialog before hand-off. A shared paragraph tells the user to let the program
// exit, followed by two lines specific to deb, zip or any other kind (treated as the installer).
// For the installer, the first line depends on whether installer_shows_full_ui reports the full
// wizard for `mode`.
QString handoff_notice(const QString& kind, const QString& mode) {
    QString first;
    QString second;
    if (kind == QLatin1String("deb")) {
        first = QStringLiteral("随后将请求管理员授权（pkexec），由 apt-get 安装新版本。");
        second = QStringLiteral(
            "安装完成后将自动启动新版本；结果会在下次启动时记入日志，若未自动启动，请从应用菜单打开"
            " Lumaris。");
    } else if (kind == QLatin1String("zip")) {
        first = QStringLiteral(
            "随后将出现黑色命令行窗口，显示「正在自动更新中」并完成解压与文件复制。");
        second = QStringLiteral(
            "完成后请在新版本文件夹中运行 exe；若未自动启动，请手动打开新版本目录下的主程序。");
    } else {
        first = installer_shows_full_ui(mode)
                    ? QStringLiteral("随后将打开【安装程序完整界面】，请按向导完成安装。")
                    : QStringLiteral(
                          "随后将打开【安装进度】窗口，同时会显示黑色命令行窗口（内有「正在自动更新"
                          "中」提示）。");
        second = QStringLiteral(
            "安装结束后一般会尝试自动启动新版本；若未自动打开，请从开始菜单或安装目录手动运行。");
    }
    return QStringLiteral(
               "安装包已下载并校验完成。\n\n请点击「确定」：本程序将立即退出，请勿在安装完成前再次"
               "启动本程序，以免文件被占用导致更新失败。\n\n") +
           first + QLatin1Char('\n') + second;
}

// Writes the script for the package; its path, or nothing with *error.
std::optional<QString> write_handoff_script(const QString& kind, const UpdatePackage& package,
                                            const QString& dir, const QString& file,
                                            const QString& remote, bool downgrade,
                                            const UpdateRunOptions& options, QString* error) {
    // An explicit options.result_file overrides the per-user default. Whichever path results goes
    // into both script kinds.
    const QString result_file =
        options.result_file.isEmpty() ? update_result_file() : options.result_file;
    if (kind == QLatin1String("deb")) {
        LinuxHandoff h;
        // The Linux script is told which process to wait for. By default that is this process,
        // which exits after the hand-off starts.
        h.pid = options.wait_pid > 0 ? options.wait_pid : QCoreApplication::applicationPid();
        h.dir = dir;
        h.deb = file;
        h.sha256 = package.sha256;
        h.version = remote;
        h.result_file = result_file;
        h.allow_downgrade = downgrade;
        if (!options.apt_get.isEmpty()) {
            h.apt_get = options.apt_get;
        }
        // Names the program to start after installation: options.launch when set, otherwise this
        // executable.
        h.launch = options.launch.isEmpty() ? get_executable_path() : options.launch;
        // The script is written into the download folder, beside the package it installs.
        const QString path = QDir(dir).filePath(QStringLiteral("install_update.sh"));
        QFile out(path);
        const QByteArray bytes = linux_handoff_script(h).toUtf8();
        // A short write counts as failure, so a truncated script is never returned for starting.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(bytes) != bytes.size()) {
            *error = out.errorString();
            return std::nullopt;
        }
        out.close();
        // Grants owner-only read, write and execute, so the shell script can be run directly.
        QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    // Windows batch files: every path must survive cmd's parsing and the GBK code page.
    const QString native_dir = QDir::toNativeSeparators(dir);
    const QString native_file = QDir::toNativeSeparators(file);
    const QString native_result = QDir::toNativeSeparators(result_file);
    QString text;
    if (kind == QLatin1String("zip")) {
        // For the portable zip, destination is the parent of the running program's folder, so the
        // new version sits beside the current one. For example, running from C:\Apps\Lumaris
        // V2.3.0 with remote 2.4.0 gives C:\Apps\Lumaris V2.4.0\Lumaris V2.4.0.exe.
        const QString running_folder = QFileInfo(get_executable_dir()).absoluteFilePath();
        const QString destination =
            QDir::toNativeSeparators(QFileInfo(running_folder).absolutePath());
        const QString folder = portable_dist_folder_name(remote);
        const QString extract =
            QDir::toNativeSeparators(QDir(dir).filePath(QStringLiteral("extract")));
        const QString new_program = destination + QLatin1Char('\\') + folder + QLatin1Char('\\') +
                                    portable_exe_basename(remote);
        // Screens every path the batch file uses before any text is built. The first reason found
        // aborts with that reason as the error.
        for (const QString& p : {native_dir, destination, native_result}) {
            if (const QString why = unsafe_batch_path_reason(p); !why.isEmpty()) {
                *error = why;
                return std::nullopt;
            }
        }
        text = windows_portable_script(native_file, extract, folder, destination, new_program,
                                       native_result, remote);
    } else {
        for (const QString& p : {native_dir, native_result}) {
            if (const QString why = unsafe_batch_path_reason(p); !why.isEmpty()) {
                *error = why;
                return std::nullopt;
            }
        }
        // package.user_interface is the same value handoff_notice uses to word its notice.
        text = windows_installer_script(native_file, package.user_interface, native_result, remote);
    }
    QString encode_error;
    // encode_windows_script may refuse the text. Its error is then reported together with the
    // download folder.
    const std::optional<QByteArray> bytes = encode_windows_script(text, &encode_error);
    if (!bytes) {
        *error = QStringLiteral("%1（文件夹: %2）").arg(encode_error, native_dir);
        return std::nullopt;
    }
    const QString path = QDir(dir).filePath(QStringLiteral("install_update.bat"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(*bytes) != bytes->size()) {
        *error = out.errorString();
        return std::nullopt;
    }
    return path;
}

// Runs the update steps in order. Every early return yields false and leaves no files behind,
// because the temporary folder removes itself until the script has started. It returns true only
// once the script is running.
bool flow(UpdateMode mode, QWidget* parent, Config& config, const UpdateRunOptions& options) {
    Logger& log = get_logger();
    const Reporter ui(mode, parent);
    // Tests may supply the current version; otherwise the built-in APP_VERSION is compared.
    const QString current =
        options.current_version.isEmpty() ? APP_VERSION : options.current_version;
    const GUIConfig& gui = config.gui_config;

    // 1. Address and time-out.
    QString manifest_url = gui.auto_update_manifest_url.trimmed();
    // An empty configured URL falls back to the built-in default. If both are empty the check
    // ends, silently at start-up.
    if (manifest_url.isEmpty()) {
        manifest_url = AUTO_UPDATE_MANIFEST_URL_DEFAULT().trimmed();
    }
    if (manifest_url.isEmpty()) {
        ui.tell(QMessageBox::Information, QStringLiteral("未配置更新清单地址，无法检查更新。"),
                QString());
        return false;
    }
    // A setting of 0 means 15 s, and any value is then clamped to 5–120 s: 300 becomes 120 and 2
    // becomes 5. Both fetches use the result as their stall time-out in milliseconds.
    const int timeout_s = std::clamp(
        gui.auto_update_timeout_seconds == 0 ? 15 : gui.auto_update_timeout_seconds, 5, 120);

    // 2. The manifest.
    UpdateFetcher fetcher;
    // The manifest is held in memory and capped at UPDATE_MAX_MANIFEST_BYTES.
    const FetchResult manifest = fetcher.fetch_to_memory(
        QUrl(manifest_url, QUrl::StrictMode), UPDATE_MAX_MANIFEST_BYTES, timeout_s * 1000);
    const QString kind = package_kind(config);
    const QString arch = options.arch.isEmpty() ? debian_architecture() : options.arch;
    UpdateDecision decision;
    // decide_update runs only on a fetched body; its outcome selects every branch that follows.
    if (manifest.ok) {
        decision = decide_update(manifest.body, current, gui.auto_update_upgrade_only, kind, arch);
    }
    // Fetch errors and manifest errors share one user message, while the log keeps the specific
    // reason.
    if (!manifest.ok || decision.outcome == UpdateDecision::ManifestError) {
        log.warning(QStringLiteral("拉取更新清单失败: %1")
                        .arg(manifest.ok ? decision.error : manifest.error));
        ui.tell(QMessageBox::Warning, QStringLiteral("无法获取更新清单，请检查网络或稍后再试。"),
                QStringLiteral("启动时检查更新：无法获取清单，跳过。"));
        return false;
    }
    // 3./4. Version.
    if (decision.outcome == UpdateDecision::MissingVersion) {
        ui.tell(QMessageBox::Warning, QStringLiteral("清单中缺少 latest_version 字段。"),
                QStringLiteral("启动时检查更新：清单缺少 latest_version，跳过。"));
        return false;
    }
    if (decision.outcome == UpdateDecision::InvalidVersion) {
        log.info(QStringLiteral("版本号解析失败: %1").arg(decision.error));
        ui.tell(QMessageBox::Warning, QStringLiteral("清单中的版本号无效，已忽略。"), QString());
        return false;
    }
    const QString remote = decision.remote_version;
    if (decision.outcome == UpdateDecision::UpToDate) {
        ui.tell(QMessageBox::Information,
                QStringLiteral("当前版本 v%1 已是最新（或高于服务器版本）。\n服务器最新：v%2")
                    .arg(current, remote),
                QString());
        return false;
    }
    // 5. Declined before.
    if (!ui.interactive() && gui.last_dismissed_update_offer_version == remote) {
        log.info(QStringLiteral("启动时检查更新：已记录跳过版本 v%1，与清单一致，不再弹窗。")
                     .arg(remote));
        return false;
    }
    // Only a copy installed by the package can be replaced by it.
    if (kind == QLatin1String("deb")) {
        // Ownership is settled by options when given, otherwise by asking dpkg-query about the
        // running executable. The package upgrade can only replace a copy it owns.
        const bool installed = options.installed_by_package.has_value()
                                   ? *options.installed_by_package
                                   : installed_by_lumaris_package(get_executable_path());
        if (!installed) {
            log.info(
                QStringLiteral("发现新版本 v%1，但本程序不是由 lumaris 软件包安装的，不能自动更新")
                    .arg(remote));
            ui.tell(QMessageBox::Information,
                    QStringLiteral("发现新版本 v%1（当前 v%2）。\n本程序不是通过 lumaris "
                                   "软件包安装的，无法自动更新，请手动下载安装新版本。")
                        .arg(remote, current),
                    QString());
            return false;
        }
    }
    // 6. Ask.
    if (!ui.ask(
            QStringLiteral("发现新版本"),
            QStringLiteral(
                "发现新版本 v%1（当前 v%2）。\n是否下载并安装？\n\n安装完成后将自动启动新版本。")
                .arg(remote, current))) {
        // Declining at start-up records this version so later start-ups stay quiet about it. A
        // failed save is only logged at debug level, since the answer has already been honoured
        // for this run.
        if (!ui.interactive()) {
            config.gui_config.last_dismissed_update_offer_version = remote;
            try {
                if (!config.save_config()) {
                    log.debug(QStringLiteral("记录跳过更新版本失败(可忽略): 保存失败"));
                }
            } catch (const std::exception& e) {
                log.debug(QStringLiteral("记录跳过更新版本失败(可忽略): %1").arg(what_of(e)));
            }
        }
        return false;
    }
    // 7. The package.
    if (decision.outcome != UpdateDecision::Offered || !decision.package) {
        log.warning(QStringLiteral("清单中没有可用的安装包: %1")
                        .arg(decision.refusals.join(QStringLiteral("; "))));
        ui.box(QMessageBox::Warning, kTitle,
               QStringLiteral("清单中未找到可用的 %1 下载地址（installer / zip）。").arg(kind));
        return false;
    }
    const UpdatePackage package = *decision.package;

    // 8. Download into a private folder that any failure removes.
    const QString temp_root = options.temp_root.isEmpty() ? QDir::tempPath() : options.temp_root;
    // QTemporaryDir replaces the trailing XXXXXX with a unique suffix. It deletes the folder on
    // destruction unless auto-remove is turned off.
    QTemporaryDir dir(QDir(temp_root).filePath(QStringLiteral("lumaris-update-XXXXXX")));
    if (!dir.isValid()) {
        log.warning(QStringLiteral("下载更新文件失败: 无法创建临时目录 %1").arg(dir.errorString()));
        ui.box(QMessageBox::Warning, kTitle, QStringLiteral("下载已取消或失败。"));
        return false;
    }
    QString file_name = QStringLiteral("setup_update.exe");
    if (kind == QLatin1String("zip")) {
        file_name = QStringLiteral("update.zip");
    } else if (kind == QLatin1String("deb")) {
        // The .deb file name combines the Debian spelling of the remote version with the
        // architecture.
        file_name = QStringLiteral("lumaris_%1_%2.deb").arg(debian_version(remote), arch);
    }
    const QString file = dir.filePath(file_name);
    // Shown at once and never closing or resetting itself at 100, so the flow decides when it
    // closes. It is window-modal to `parent`.
    QProgressDialog progress(QStringLiteral("正在下载更新…"), QStringLiteral("取消"), 0, 100,
                             parent);
    progress.setWindowTitle(QStringLiteral("更新"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);
    progress.show();
    // Cancel aborts the running reply; fetch_to_file then returns with cancelled set.
    QObject::connect(&progress, &QProgressDialog::canceled, &fetcher,
                     [&fetcher] { fetcher.cancel(); });
    const FetchResult download = fetcher.fetch_to_file(
        QUrl(package.url, QUrl::StrictMode), file, options.max_package_bytes, timeout_s * 1000,
        [&progress](qint64 received, qint64 total) {
            // With an unknown total the bar stays at 0. Otherwise it shows the percentage, e.g. 5
            // of 10 MB shows 50, and a complete count shows 99 until the fetch returns.
            if (total > 0) {
                progress.setValue(received >= total ? 99
                                                    : static_cast<int>(received * 100 / total));
            }
        });
    if (!download.ok) {
        progress.close();
        if (!download.cancelled) {
            log.warning(QStringLiteral("下载更新文件失败: %1").arg(download.error));
        } else {
            log.info(QStringLiteral("更新下载已取消"));
        }
        ui.box(QMessageBox::Warning, kTitle, QStringLiteral("下载已取消或失败。"));
        return false;
    }
    progress.setValue(100);
    progress.close();

    // 9. Verify.
    if (download.sha256 != package.sha256) {
        log.warning(QStringLiteral("更新文件校验失败: 清单 %1，实际 %2")
                        .arg(package.sha256, download.sha256));
        ui.box(QMessageBox::Warning, kTitle,
               QStringLiteral("文件校验失败（SHA256 不一致），已中止更新。"));
        return false;
    }
    if (kind == QLatin1String("deb")) {
        // Beyond the hash, a .deb must name package lumaris, the manifest's version and this
        // machine's architecture.
        if (const std::optional<QString> why = check_deb_identity(file, remote, arch)) {
            log.warning(QStringLiteral("更新安装包与清单不符: %1").arg(*why));
            ui.box(QMessageBox::Warning, kTitle,
                   QStringLiteral("下载的安装包与清单不符，已中止更新。\n%1").arg(*why));
            return false;
        }
    }

    // 11. The hand-off script.
    QString script_error;
    // decision.downgrade is passed only to the Linux script, as allow_downgrade.
    const std::optional<QString> script = write_handoff_script(
        kind, package, dir.path(), file, remote, decision.downgrade, options, &script_error);
    if (!script) {
        log.error(QStringLiteral("写入更新脚本失败: %1").arg(script_error));
        ui.box(QMessageBox::Warning, kTitle,
               QStringLiteral("无法写入安装脚本，已中止更新。\n%1").arg(script_error));
        return false;
    }
    // 12. Notice, 13. start.
    ui.box(QMessageBox::Information, QStringLiteral("准备安装更新"),
           handoff_notice(kind, package.user_interface));
    QCoreApplication::processEvents();
    QString start_error;
    // If starting fails, the temporary folder still auto-removes, taking the package and script
    // with it.
    if (!platform::start_update_script(*script, dir.path(), &start_error)) {
        log.error(QStringLiteral("启动更新脚本失败: %1").arg(start_error));
        ui.box(QMessageBox::Warning, kTitle, QStringLiteral("无法启动安装脚本。"));
        return false;
    }
    dir.setAutoRemove(false);  // the script removes it
    // Lets tests and tools learn where the script was written.
    if (options.written_script != nullptr) {
        *options.written_script = *script;
    }
    log.info(QStringLiteral("已启动更新脚本，程序即将退出以安装 v%1").arg(remote));
    // True tells the caller to end the process at once.
    return true;
}

}  // namespace

// The version is trimmed, so " 2.4.0 " gives "Lumaris V2.4.0". The zip script receives the folder
// and exe names built here.
QString portable_dist_folder_name(const QString& version) {
    return QStringLiteral("Lumaris V%1").arg(version.trimmed());
}

QString portable_exe_basename(const QString& version) {
    return QStringLiteral("Lumaris V%1.exe").arg(version.trimmed());
}

// Returns empty when there is no per-user data folder; callers then have no result file to use.
QString update_result_file() {
    const QString dir = user_data_dir();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(QStringLiteral("update_result.txt"));
}

// Reads at most 64 KiB and deletes the file before parsing, so each record is reported once,
// whether it is readable or not. If the file cannot be opened, empty bytes are passed to
// parse_handoff_outcome.
void report_previous_update_outcome(const QString& result_file) {
    const QString path = result_file.isEmpty() ? update_result_file() : result_file;
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return;
    }
    QFile f(path);
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly)) {
        bytes = f.read(64 * 1024);
        f.close();
    }
    QFile::remove(path);
    const std::optional<HandoffOutcome> outcome = parse_handoff_outcome(bytes);
    if (!outcome) {
        get_logger().error(QStringLiteral("上次更新的结果记录无法读取，已删除"));
        return;
    }
    if (outcome->ok()) {
        get_logger().info(QStringLiteral("上次更新已完成: v%1").arg(outcome->version));
        return;
    }
    const QString why =
        outcome->details.isEmpty() ? QStringLiteral("（无详细信息）") : outcome->details;
    get_logger().error(QStringLiteral("上次更新 v%1 失败（状态 %2）: %3")
                           .arg(outcome->version)
                           .arg(outcome->status)
                           .arg(why));
    // The dialog needs a widget application. Under a core-only application the failure is only
    // logged. The box is modeless and deletes itself on close, so start-up continues without
    // waiting.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
        auto* box =
            new QMessageBox(QMessageBox::Warning, QStringLiteral("更新失败"),
                            QStringLiteral("上次更新到 v%1 未能完成，仍在使用当前版本。\n\n%2")
                                .arg(outcome->version, why.left(2000)),
                            QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
}

std::optional<QString> check_deb_identity(const QString& path, const QString& version,
                                          const QString& arch) {
    const QString dpkg_deb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    if (dpkg_deb.isEmpty()) {
        return QStringLiteral("找不到 dpkg-deb");
    }
    int code = 0;
    // dpkg-deb --field prints one "Name: value" line per requested field. Each line is split at
    // its first colon and both sides are trimmed, e.g. "Architecture: amd64" stores Architecture →
    // amd64.
    const QString out = run_tool(dpkg_deb,
                                 {QStringLiteral("--field"), path, QStringLiteral("Package"),
                                  QStringLiteral("Version"), QStringLiteral("Architecture")},
                                 &code);
    if (code != 0) {
        return QStringLiteral("不是有效的 .deb 安装包");
    }
    QHash<QString, QString> fields;
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0) {
            fields.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
    }
    const QString package = fields.value(QStringLiteral("Package"));
    const QString got_version = fields.value(QStringLiteral("Version"));
    const QString got_arch = fields.value(QStringLiteral("Architecture"));
    // Fields are checked in the order name, version, architecture, and the first mismatch is
    // returned. Values echoed into messages are cut to 64 or 32 characters.
    if (package != QLatin1String("lumaris")) {
        return QStringLiteral("软件包名为 %1，不是 lumaris").arg(package.left(64));
    }
    if (got_version != debian_version(version)) {
        return QStringLiteral("软件包版本为 %1，清单为 %2")
            .arg(got_version.left(64), debian_version(version));
    }
    if (got_arch != arch) {
        return QStringLiteral("软件包架构为 %1，本机为 %2").arg(got_arch.left(32), arch);
    }
    return std::nullopt;
}

// dpkg-query -S prints "package: path" for a file some package owns. The canonical path resolves
// symlinks before the query. A missing dpkg-query or an empty path means not installed, and only
// an exact "lumaris:" prefix counts.
bool installed_by_lumaris_package(const QString& executable) {
    const QString query = QStandardPaths::findExecutable(QStringLiteral("dpkg-query"));
    if (query.isEmpty() || executable.isEmpty()) {
        return false;
    }
    int code = 0;
    const QString out =
        run_tool(query, {QStringLiteral("-S"), QFileInfo(executable).canonicalFilePath()}, &code);
    return code == 0 && out.startsWith(QLatin1String("lumaris:"));
}

bool run_update_flow(UpdateMode mode, QWidget* parent, Config& config,
                     const UpdateRunOptions& options) {
    // options.packaged overrides the build check.
    const bool packaged = options.packaged.value_or(is_packaged_build());
    if (!packaged) {
        return false;
    }
    return flow(mode, parent, config, options);
}

bool run_startup_auto_update(QApplication& /*app*/, Config& config) {
    // Runs before any gate, so even a development build or a disabled check reports the last
    // hand-off.
    report_previous_update_outcome();
    if (!is_packaged_build() || !config.gui_config.auto_update_check_on_startup) {
        return false;
    }
    return run_update_flow(UpdateMode::Startup, nullptr, config);
}

bool run_interactive_update_check(QWidget* parent, Config& config) {
    if (!is_packaged_build()) {
        QMessageBox::information(
            parent, kTitle,
            QStringLiteral("当前为源码/解释器运行模式，不支持自动下载安装。\n请使用打包后的 exe "
                           "或自行从发布页获取安装包。"));
        return false;
    }
    // Only the interactive path catches exceptions and shows them. The start-up path lets them
    // propagate to its caller.
    try {
        return run_update_flow(UpdateMode::Interactive, parent, config);
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("检查更新失败: %1").arg(what_of(e)));
        QMessageBox::critical(parent, QStringLiteral("错误"), what_of(e));
        return false;
    }
}

}  // namespace lumaris
