/*
 * Starts the program. run_application records the build variant and launch path, writes a start
 * line to the startup log, and runs run_steps inside handlers that log any escaping exception with
 * a stack trace and return 1. run_steps loads the config and logging and sets up rendering before
 * the QApplication exists. It then checks the single-instance guard, sets the icon, schedules
 * translations, runs the startup update check, shows the main window and runs the event loop.
 * Alert outputs are shut down after the loop returns.
 */
#include "app/startup.h"

#include "alerts/alert_outputs.h"
#include "alerts/desktop_notify.h"
#include "app/single_instance.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/startup_log.h"
#include "config/config.h"
#include "display/main_window.h"
#include "maintenance/auto_update.h"
#include "pipeline/translation_service.h"
#include "platform/interrupt.h"
#include "platform/process_info.h"
#include "settings_ui/settings_install.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QSurfaceFormat>
#include <QTimer>
#include <QTranslator>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace lumaris {

namespace {

QString what_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Local time in ISO 8601 with microseconds, e.g. 2026-01-05T08:30:12.345678.
QString iso_now_with_microseconds() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // QDateTime holds only milliseconds, so the fraction is formatted from micros itself and
    // padded to six digits: 345678 µs past the second prints as .345678.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.")) +
           QStringLiteral("%1").arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

// A missing icon file is only logged. A loadable image is scaled to four square sizes; otherwise
// QIcon reads the file itself.
void set_application_icon(QApplication& app) {
    const QString icon_path = get_resource_path(QStringLiteral("logo/icon.ico"));
    try {
        if (!QFileInfo::exists(icon_path)) {
            get_logger().debug(QStringLiteral("图标文件不存在: %1").arg(icon_path));
            return;
        }
        QIcon icon;
        const QPixmap source(icon_path);
        if (!source.isNull()) {
            for (int size : {16, 32, 48, 256}) {
                icon.addPixmap(
                    source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            }
        } else {
            icon = QIcon(icon_path);
        }
        app.setWindowIcon(icon);
        get_logger().info(QStringLiteral("已设置应用程序图标: %1").arg(icon_path));
    } catch (const std::exception& e) {
        get_logger().warning(QStringLiteral("设置应用程序图标失败: %1").arg(what_of(e)));
    }
}

// Only the first directory that exists is used: the bundled translations folder, otherwise Qt's
// own. The translator is installed even when loading qtbase fails there.
void load_translations(QApplication& app) {
    try {
        const QLocale locale(QLocale::Chinese, QLocale::China);
        auto* translator = new QTranslator(&app);
        const QString local_dir = get_resource_path(QStringLiteral("translations"));
        if (QFileInfo(local_dir).isDir()) {
            if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                                  local_dir)) {
                get_logger().debug(
                    QStringLiteral("本地翻译目录中没有 qtbase 中文翻译: %1").arg(local_dir));
            }
            QApplication::installTranslator(translator);
            get_logger().info(QStringLiteral("已加载Qt中文翻译"));
            return;
        }
        const QString qt_dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (QFileInfo(qt_dir).isDir()) {
            if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), qt_dir)) {
                get_logger().debug(
                    QStringLiteral("Qt 安装目录中没有 qtbase 中文翻译: %1").arg(qt_dir));
            }
            QApplication::installTranslator(translator);
            get_logger().info(QStringLiteral("已从Qt安装目录加载中文翻译: %1").arg(qt_dir));
        }
    } catch (const std::exception& e) {
        get_logger().warning(
            QStringLiteral("加载Qt中文翻译失败: %1，将使用系统默认语言").arg(what_of(e)));
    }
}

// This must run before the QApplication is constructed, because the OpenGL attribute and the
// default surface format apply only then. The swap interval follows the vsync setting.
void setup_opengl_format(const Config& config) {
    try {
        QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL);
        QSurfaceFormat fmt;
        fmt.setRenderableType(QSurfaceFormat::OpenGL);
        fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
        fmt.setVersion(2, 1);
        fmt.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
        fmt.setSwapInterval(config.gui_config.vsync_enabled ? 1 : 0);
        QSurfaceFormat::setDefaultFormat(fmt);
        get_logger().info(config.gui_config.vsync_enabled
                              ? QStringLiteral("OpenGL 默认格式已设置（VSync: 开启）")
                              : QStringLiteral("OpenGL 默认格式已设置（VSync: 关闭）"));
    } catch (const std::exception& e) {
        get_logger().warning(QStringLiteral("OpenGL 设置失败，回退到默认渲染: %1").arg(what_of(e)));
        append_startup_log(QStringLiteral("OpenGL 回退到默认渲染: ") + what_of(e));
    }
}

// Non-Unix systems always report false, so the console level change in run_steps happens only on
// Unix.
bool stderr_is_terminal() {
#ifdef Q_OS_UNIX
    return ::isatty(STDERR_FILENO) == 1;
#else
    return false;
#endif
}

int run_steps(int argc, char** argv) {
    Logger& log = get_logger();
    log.info(QStringLiteral("程序启动"));

    Config& config = Config::instance();
    log.set_log_config(config.log_config.to_log_settings());
    register_translation_service();
    log.info(QStringLiteral("数据源: %1个").arg(config.ws_urls.size()));

    const QString backend = config.gui_config.effective_render_backend();

    // The rounding policy has to be set before the QApplication exists; PassThrough leaves
    // fractional scale factors such as 1.25 unrounded.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    if (backend == QLatin1String("opengl")) {
        setup_opengl_format(config);
    } else {
        log.info(QStringLiteral("已选择 CPU（软件）渲染，跳过 OpenGL 设置"));
    }

    ensure_windows_app_id();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumaris"));
    QApplication::setOrganizationName(QStringLiteral("Kovra"));
    install_qt_message_handler();
    // Quitting makes exec return, so shutdown_alert_outputs still runs after an interrupt.
    platform::install_console_interrupt_handler([&app] {
        get_logger().info(QStringLiteral("程序被用户中断"));
        app.quit();
    });

    try {
        // An exception from the guard is logged, and startup carries on as if no other instance
        // were running.
        if (!try_acquire_single_instance(app)) {
            QMessageBox::warning(
                nullptr, QStringLiteral("提示"),
                QStringLiteral("程序已在运行。\n若正在更新，请等待当前窗口完成下载与安装。"));
            return 0;
        }
    } catch (const std::exception& e) {
        log.warning(QStringLiteral("单实例检测异常（已忽略）: %1").arg(what_of(e)));
    }

    set_application_icon(app);
    // The timer fires only once exec is running, so translations load after the window has been
    // shown.
    QTimer::singleShot(100, &app, [&app] { load_translations(app); });

    try {
        // True means the update step has taken over. std::_Exit ends the process at once, without
        // destructors or atexit handlers, the QApplication's destructor included.
        if (run_startup_auto_update(app, config)) {
            std::_Exit(0);
        }
    } catch (const std::exception& e) {
        log.warning(QStringLiteral("启动时检查更新异常（已忽略）: %1").arg(what_of(e)));
    }

    install_settings_window();
    MainWindow window(config);
    window.show();
    // A packaged build run from a terminal sends only errors to the console.
    if (is_packaged_build() && stderr_is_terminal()) {
        log.set_console_level(LogLevel::Error);
    }
    const int rc = app.exec();
    // Sounds and speech end before the application object goes (an interrupt skips the
    // window's closing).
    shutdown_alert_outputs();
    return rc;
}

}  // namespace

// The start line is written before run_steps, so it exists even when config loading throws. If
// logging the exception throws in turn, the inner handler writes a generic note and a trace.
// Non-standard exceptions get an unknown-error note, and every failure path returns 1.
int run_application(int argc, char** argv, bool packaged) {
    set_packaged_build(packaged);
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
        set_launch_path(QString::fromLocal8Bit(argv[0]));
    }
    append_startup_log(QStringLiteral("启动时间: ") + iso_now_with_microseconds());
    try {
        return run_steps(argc, argv);
    } catch (const std::exception& e) {
        try {
            append_startup_log(QStringLiteral("---"));
            append_startup_log(QStringLiteral("异常: ") + what_of(e));
            append_startup_log(platform::current_stack_trace());
            get_logger().error(QStringLiteral("程序运行失败: %1").arg(what_of(e)));
            get_logger().exception(QStringLiteral("详细错误信息:"));
        } catch (...) {
            append_startup_log(QStringLiteral("---"));
            append_startup_log(QStringLiteral("启动或导入阶段异常:"));
            append_startup_log(platform::current_stack_trace());
        }
        return 1;
    } catch (...) {
        append_startup_log(QStringLiteral("---"));
        append_startup_log(QStringLiteral("异常: 未知错误"));
        append_startup_log(platform::current_stack_trace());
        return 1;
    }
}

}  // namespace lumaris
