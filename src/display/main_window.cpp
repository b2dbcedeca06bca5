/*
 * Builds and runs the main bar window. It owns a DisplayController, creates the caption through
 * create_caption, and wires the caption's scroll completion and right-click menu. After a short
 * delay it starts the controller, then the WebSocket runner and the HTTP poller; both feed records
 * into the controller through one shared callback. Size and position go back into the
 * configuration through debounced single-shot timers, and a registered config callback re-applies
 * appearance, render backend, custom-text mode and data sources. Closing either hides the bar to
 * the tray or runs the shutdown, which stops processing, saves geometry, disposes alerts, joins
 * the source threads and quits; closed_ records that this shutdown has run.
 */
#include "display/main_window.h"

#include "acquisition/source_availability.h"
#include "alerts/alert_outputs.h"
#include "alerts/desktop_notify.h"
#include "base/logger.h"
#include "base/paths.h"
#include "config/app_constants.h"
#include "config/config.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/performance_presets.h"
#include "config/source_catalog.h"
#include "display/alert_controller.h"
#include "display/changelog_dialog.h"
#include "display/window_utils.h"
#include "pipeline/memory_policy.h"
#include "platform/process_info.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace lumaris {

namespace {

// One style for both the right-click menu and the tray menu, so the two look alike.
const QString kMenuStyle = QStringLiteral(
    "QMenu { background-color: white; color: black; border: 1px solid #ccc; }"
    "QMenu::item { padding: 5px 20px 5px 20px; }"
    "QMenu::item:selected { background-color: #e0e0e0; }");

// Formats a flag as "True" or "False" for the appearance log line.
QString on_off(bool b) {
    return b ? QStringLiteral("True") : QStringLiteral("False");
}

// A function-local static, so the factory exists on first use and one instance is shared by
// set_settings_window_factory, the startup prefetch and _open_settings. Empty members mean nothing
// is prefetched and no settings window can be built.
SettingsWindowFactory& settings_window_factory() {
    static SettingsWindowFactory factory;
    return factory;
}

}  // namespace

// Replaces the process-wide factory. Only later calls read it, so a settings window that is
// already open stays as it was built.
void set_settings_window_factory(SettingsWindowFactory factory) {
    settings_window_factory() = std::move(factory);
}

MainWindow::MainWindow(Config& config, QWidget* parent) : QMainWindow(parent), config_(config) {
    // Created before _setup_ui, because install_caption connects the caption to the controller and
    // hands the caption to it.
    controller_ = std::make_unique<DisplayController>(config_);
    // Only the bar's own close and the quit paths end the program: closing a message box or a
    // dialog while the bar sits hidden in the tray must not.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The baseline for _hot_reload_data_sources, which clears every buffered message only when the
    // provider differs from this remembered value.
    active_provider_ = config_.get_active_data_provider();

    // Each resize restarts this 400 ms single-shot timer. A drag that raises many resize events
    // therefore writes the configuration once, 400 ms after the last event; the position timer
    // below works the same way for moves.
    size_save_timer_ = new QTimer(this);
    size_save_timer_->setSingleShot(true);
    size_save_timer_->setInterval(400);
    connect(size_save_timer_, &QTimer::timeout, this, &MainWindow::save_size);
    position_save_timer_ = new QTimer(this);
    position_save_timer_->setSingleShot(true);
    position_save_timer_->setInterval(400);
    connect(position_save_timer_, &QTimer::timeout, this, &MainWindow::save_position);

    // The id is kept so closeEvent or the destructor can unregister the callback, which holds a
    // raw this.
    callback_id_ = config_.add_config_callback([this] { _on_config_changed(); });
    // The provider captures a QPointer, so a call made after the window is gone yields nullptr.
    // The tray icon itself stays null until _setup_system_tray runs.
    set_tray_icon_provider([window = QPointer<MainWindow>(this)]() -> QSystemTrayIcon* {
        return window ? window->tray_icon_ : nullptr;
    });
    _setup_ui();
    // Sources start 100 ms later, once the constructor has returned. initialized_ is set only
    // after building the window, so resize and move events raised while building it do not start
    // the save timers.
    QTimer::singleShot(100, this, &MainWindow::_delayed_startup);
    initialized_ = true;
    get_logger().debug(QStringLiteral("主窗口初始化完成"));
}

MainWindow::~MainWindow() {
    // Cleared first: the QPointer in the provider is reset only when the QObject base is
    // destroyed, which is after this body, so without this step tray lookups during teardown would
    // still reach this window.
    set_tray_icon_provider({});
    // Before the widget base deletes it, so its end is seen while this window is whole.
    delete settings_window_.data();
    // Runs only when closeEvent has not done its shutdown. The shared source callback holds a raw
    // controller pointer, so the threads are stopped here, before controller_ is destroyed with
    // the other members.
    if (!closed_) {
        config_.remove_config_callback(callback_id_);
        if (ws_thread_) {
            ws_thread_->stop(kWebSocketStopLimitMs);
        }
        _stop_http_polling();
    }
}

void MainWindow::_stop_http_polling() {
    // Returns at once when no poller exists, so closeEvent and the destructor can both call it.
    if (!http_polling_) {
        return;
    }
    try {
        // Joins the polling threads: no record arrives once this returns.
        http_polling_->stop_all();
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("停止HTTP轮询管理器失败: %1").arg(QString::fromUtf8(e.what())));
    }
    // Reached even when stop_all threw, so the manager is released either way.
    http_polling_.reset();
}

void MainWindow::install_caption(CaptionHandle handle) {
    // Called for the first caption and again after each render-backend swap. active_backend_ is
    // what _hot_reload_render_backend compares the configured backend against.
    caption_ = handle;
    active_backend_ = handle.backend;
    caption_.widget->setContextMenuPolicy(Qt::CustomContextMenu);
    // Both pointers are checked because the caption widget can be replaced and the menu may not
    // exist yet.
    connect(caption_.widget, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (context_menu_ != nullptr && caption_.widget != nullptr) {
            context_menu_->popup(caption_.widget->mapToGlobal(pos));
        }
    });
    // Lets presses and moves on the caption start and continue a drag through handle_press and
    // handle_move before the caption handles them.
    caption_.widget->installEventFilter(this);
    // A new caption starts with the notice state already worked out, not with its own default.
    caption_.logic->set_no_source_notice(no_source_notice_);
    connect(caption_.logic, &ScrollingTextLogic::scroll_completed, controller_.get(),
            &DisplayController::_on_scroll_completed);
    controller_->set_caption(caption_.logic);
}

void MainWindow::_setup_ui() {
    setWindowTitle(QStringLiteral("Lumaris V%1").arg(APP_VERSION));
    const QString icon_path = get_resource_path(QStringLiteral("logo/icon.ico"));
    if (QFileInfo::exists(icon_path)) {
        setWindowIcon(QIcon(icon_path));
        get_logger().info(QStringLiteral("已设置窗口图标: %1").arg(icon_path));
    }
    const GUIConfig& g = config_.gui_config;
    // Saved sizes are clamped to 800–20000 by 100–5000. For example, a stored width of 500 opens
    // as 800 and a stored height of 9000 opens as 5000.
    setGeometry(100, 100, std::clamp(g.window_width, 800, 20000),
                std::clamp(g.window_height, 100, 5000));
    setMinimumHeight(100);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    install_caption(
        create_caption(config_.gui_config.effective_render_backend(), config_, central));
    layout->addWidget(caption_.widget);
    setCentralWidget(central);

    try {
        // If the constructor throws, alert_controller_ stays null and the display controller gets
        // no alert controller. The later calls to dispose and set_caption check for null first.
        alert_controller_ = new AlertController(caption_.logic, config_, this);
        controller_->set_alert_controller(alert_controller_);
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("创建 AlertController 失败: %1").arg(QString::fromUtf8(e.what())));
        alert_controller_ = nullptr;
    }

    setStyleSheet(QStringLiteral("QMainWindow { background-color: %1; }").arg(g.bg_color));
    // Keeps the bar from becoming invisible: a configured 0.05 is applied as 0.1, and anything
    // above 1.0 as 1.0.
    setWindowOpacity(std::clamp(g.opacity, 0.1, 1.0));
    _apply_window_chrome();
    try {
        place_window(this, g.window_x, g.window_y);
    } catch (const std::exception& e) {
        get_logger().warning(
            QStringLiteral("恢复窗口位置失败，回退居中: %1").arg(QString::fromUtf8(e.what())));
    }

    // The same menu opens from a right click on the caption (through its custom-context-menu
    // signal) and on the window (through contextMenuEvent).
    context_menu_ = new QMenu(this);
    context_menu_->setStyleSheet(kMenuStyle);
    context_menu_->addAction(QStringLiteral("设置"), this, &MainWindow::_open_settings);
    context_menu_->addAction(QStringLiteral("退出"), this, &MainWindow::_quit_application);
    get_logger().debug(QStringLiteral("右键菜单已创建"));
}

void MainWindow::_delayed_startup() {
    try {
        // The controller starts before any source thread exists, so the first records arrive at a
        // running controller.
        controller_->start_processing();  // also injects the custom text when it is on
        _start_data_sources();
        // Baseline for _hot_reload_data_sources. It is taken once sources have started, so a
        // settings save that changes nothing about the sources does not reconnect them.
        source_snapshot_ = data_source_snapshot();
        get_logger().info(QStringLiteral("后台任务已启动"));
        // Follow-up work is staggered: the menu is warmed at 300 ms, the changelog shown at 800
        // ms, settings assets prefetched at 2.5 s and the working set trimmed at 5 s. Each timer
        // is owned by this window and is dropped if the window is destroyed first.
        QTimer::singleShot(300, this, &MainWindow::_warm_context_menu);
        QTimer::singleShot(800, this, &MainWindow::_show_changelog_if_needed);
        QTimer::singleShot(2500, this, [] {
            try {
                if (settings_window_factory().prefetch_assets) {
                    settings_window_factory().prefetch_assets();
                }
            } catch (const std::exception& e) {
                get_logger().debug(QStringLiteral("设置页字体预热失败（可忽略）: %1")
                                       .arg(QString::fromUtf8(e.what())));
            }
        });
        QTimer::singleShot(5000, this, &MainWindow::_trim_working_set);
        // The tray is created only here, after the sources. An exception in an earlier step skips
        // it and every step after it.
        _setup_system_tray();
        warm_alert_outputs(config_.snapshot());
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("延迟启动后台任务失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::_start_data_sources() {
    try {
        // Worked out before any connection starts, so the caption can show the no-source notice
        // from the outset.
        update_source_notice();
        if (caption_.logic != nullptr) {
            caption_.logic->show_loading_message();
        }
        DisplayController* controller = controller_.get();
        // The one callback runs on the source threads, and on_message_received is the controller's
        // entry point callable from any thread. The same callback goes to both the WebSocket
        // runner and the HTTP poller.
        const MessageCallback callback = [controller](const QString& source_name,
                                                      const EventRecord& record) {
            controller->on_message_received(source_name, record);
        };
        ws_thread_ = std::make_unique<WebSocketRunner>(callback);
        // Values a connection refreshes (tokens) are written and saved here, on this thread.
        connect(ws_thread_->manager(), &WebSocketManager::config_write_requested, this,
                [this](const ConfigWriteBack& write_back) {
                    apply_config_write_back(config_, write_back);
                });
        // Started only once the write-back connection exists, so a token refreshed during the
        // first connect is not emitted before anything listens.
        ws_thread_->start();
        get_logger().debug(QStringLiteral("WebSocket连接线程已启动"));
        http_polling_ = std::make_unique<HTTPPollingManager>(callback);
        http_polling_->start_all_connections();
        get_logger().debug(QStringLiteral("HTTP轮询管理器已启动"));
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("启动数据源失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::_warm_context_menu() {
    if (context_menu_ == nullptr) {
        return;
    }
    // Pops the menu far off-screen, and the zero-delay timer hides it on the next event-loop turn.
    // Its widgets are thus built and styled once before the user's first right click.
    context_menu_->popup(QPoint(-10000, -10000));
    QTimer::singleShot(0, context_menu_, &QMenu::hide);
}

void MainWindow::_trim_working_set() {
    // Logs only when the platform call reports success; failure is silent.
    if (trim_process_working_set()) {
        get_logger().debug(QStringLiteral("已压缩进程工作集"));
    }
}

void MainWindow::_apply_window_chrome() {
    try {
        const bool on_top = config_.gui_config.always_on_top;
        const bool borderless = config_.gui_config.borderless;
        const Qt::WindowFlags current = windowFlags();
        // Returns early when both flags already match. setWindowFlags hides the window, so calling
        // it needlessly on every config change would make the bar flicker.
        if (current.testFlag(Qt::WindowStaysOnTopHint) == on_top &&
            current.testFlag(Qt::FramelessWindowHint) == borderless) {
            return;
        }
        Qt::WindowFlags flags = Qt::Window;
        if (borderless) {
            flags |= Qt::FramelessWindowHint;
        } else {
            flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                     Qt::WindowCloseButtonHint;
            // The maximize button is kept only if the window already had one. A framed window
            // otherwise gets title, system menu, minimize and close. For example, borderless off
            // with always-on-top on gives those four hints plus WindowStaysOnTopHint.
            if (current.testFlag(Qt::WindowMaximizeButtonHint)) {
                flags |= Qt::WindowMaximizeButtonHint;
            }
        }
        if (on_top) {
            flags |= Qt::WindowStaysOnTopHint;
        }
        // Read before setWindowFlags hides the window. It is shown again only if it was visible,
        // so a bar sitting in the tray stays hidden.
        const bool visible = isVisible();
        setWindowFlags(flags);
        if (visible) {
            show();
        }
        get_logger().info(QStringLiteral("窗口外观已更新: borderless=%1, always_on_top=%2")
                              .arg(on_off(borderless), on_off(on_top)));
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("应用窗口外观设置失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- dragging

bool MainWindow::handle_press(QMouseEvent* event) {
    // Drags are handled only in borderless mode with the left button; otherwise the event goes on
    // to normal handling.
    if (!config_.gui_config.borderless || event->button() != Qt::LeftButton) {
        return false;
    }
    QWindow* handle = windowHandle();
    // When the platform moves the window itself, the offset is cleared so handle_move ignores the
    // moves that follow.
    if (handle != nullptr && handle->startSystemMove()) {
        drag_offset_.reset();
        return true;
    }
    // Fallback manual drag: remember the cursor's offset from the frame corner. Cursor (500,300)
    // with corner (400,280) gives (100,20); a later cursor at (600,350) moves the window to
    // (500,330).
    drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    return true;
}

bool MainWindow::handle_move(QMouseEvent* event) {
    // Needs borderless mode, an offset from a manual press, and the left button still held; a
    // system move leaves no offset, so its moves fall through.
    if (!config_.gui_config.borderless || !drag_offset_ || !(event->buttons() & Qt::LeftButton)) {
        return false;
    }
    move(event->globalPosition().toPoint() - *drag_offset_);
    return true;
}

void MainWindow::handle_release(QMouseEvent* /*event*/) {
    // Always ends a manual drag, whatever button was released.
    drag_offset_.reset();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    // A press taken for a drag is accepted and not passed to the base class.
    if (handle_press(event)) {
        event->accept();
        return;
    }
    QMainWindow::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    if (handle_move(event)) {
        event->accept();
        return;
    }
    QMainWindow::mouseMoveEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event) {
    handle_release(event);
    QMainWindow::mouseReleaseEvent(event);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    // The base handler is never called, so the event does not go on to the parent.
    if (context_menu_ != nullptr) {
        context_menu_->popup(event->globalPos());
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only events on the current caption widget are routed; the check tracks the widget across
    // backend swaps.
    if (caption_.widget != nullptr && watched == caption_.widget) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
                return handle_press(static_cast<QMouseEvent*>(event));
            case QEvent::MouseMove:
                return handle_move(static_cast<QMouseEvent*>(event));
            case QEvent::MouseButtonRelease:
                handle_release(static_cast<QMouseEvent*>(event));
                // Releases are not consumed, so the caption still sees them after a drag.
                return false;
            default:
                break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------- geometry

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Skipped during construction, so building the window does not rewrite the saved size.
    if (initialized_) {
        size_save_timer_->start();
    }
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (initialized_) {
        position_save_timer_->start();
    }
}

void MainWindow::save_size() {
    try {
        // Same ranges as _setup_ui, so a saved value is restored unchanged. A window 650 wide is
        // stored as 800, and nothing is written when both values match the configuration.
        const int w = std::clamp(width(), 800, 20000);
        const int h = std::clamp(height(), 100, 5000);
        if (w == config_.gui_config.window_width && h == config_.gui_config.window_height) {
            return;
        }
        config_.gui_config.window_width = w;
        config_.gui_config.window_height = h;
        config_.save_config();
        get_logger().debug(QStringLiteral("主窗口大小已写入配置: %1x%2").arg(w).arg(h));
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("保存窗口大小到配置失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::save_position() {
    try {
        // Keeps the stored coordinates within ±32000 whatever the platform reports; nothing is
        // saved when they match.
        const int x = std::clamp(this->x(), -32000, 32000);
        const int y = std::clamp(this->y(), -32000, 32000);
        if (x == config_.gui_config.window_x && y == config_.gui_config.window_y) {
            return;
        }
        config_.gui_config.window_x = x;
        config_.gui_config.window_y = y;
        config_.save_config();
        get_logger().debug(QStringLiteral("主窗口位置已写入配置: (%1, %2)").arg(x).arg(y));
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("保存窗口位置到配置失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::save_geometry_on_close() {
    try {
        // Clamped like save_size and save_position, and written with a single save for all four
        // values. closeEvent stops both debounce timers first, so this is the last geometry write.
        const int w = std::clamp(width(), 800, 20000);
        const int h = std::clamp(height(), 100, 5000);
        const int x = std::clamp(this->x(), -32000, 32000);
        const int y = std::clamp(this->y(), -32000, 32000);
        GUIConfig& g = config_.gui_config;
        if (w == g.window_width && h == g.window_height && x == g.window_x && y == g.window_y) {
            return;
        }
        g.window_width = w;
        g.window_height = h;
        g.window_x = x;
        g.window_y = y;
        config_.save_config();
        get_logger().debug(
            QStringLiteral("主窗口几何已写入配置: (%1,%2) %3x%4").arg(x).arg(y).arg(w).arg(h));
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("保存窗口几何到配置失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- tray, menus, settings

void MainWindow::_setup_system_tray() {
    try {
        // Created at most once. With no system tray available tray_icon_ stays null, and
        // closeEvent then ignores minimize_to_tray and shuts down.
        if (tray_icon_ != nullptr || !QSystemTrayIcon::isSystemTrayAvailable()) {
            return;
        }
        tray_icon_ = new QSystemTrayIcon(windowIcon(), this);
        tray_icon_->setToolTip(QStringLiteral("Lumaris"));
        auto* menu = new QMenu(this);
        menu->setStyleSheet(kMenuStyle);
        menu->addAction(QStringLiteral("显示窗口"), this, &MainWindow::_show_from_tray);
        menu->addAction(QStringLiteral("设置"), this, &MainWindow::_open_settings);
        menu->addAction(QStringLiteral("退出"), this, &MainWindow::_quit_application);
        tray_icon_->setContextMenu(menu);
        connect(tray_icon_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Only a double click restores the window; other activations are left to the
                    // context menu.
                    if (reason == QSystemTrayIcon::DoubleClick) {
                        _show_from_tray();
                    }
                });
        tray_icon_->show();
    } catch (const std::exception& e) {
        get_logger().debug(
            QStringLiteral("系统托盘初始化失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::_show_from_tray() {
    // Restores a window that is either hidden in the tray or minimized, then brings it to the
    // front.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::_open_settings() {
    try {
        const SettingsWindowFactory& factory = settings_window_factory();
        // Prefetch runs on every opening, before the window is built or raised.
        if (factory.prefetch_assets) {
            factory.prefetch_assets();
        }
        // settings_window_ becomes null once a closed window deletes itself, so the next opening
        // builds a fresh one.
        if (settings_window_ == nullptr) {
            if (!factory.create) {
                get_logger().warning(QStringLiteral("设置窗口不可用"));
                return;
            }
            // Built anew at each opening and destroyed when closed, to give the memory back.
            QDialog* window = factory.create(*this, config_);
            window->setAttribute(Qt::WA_DeleteOnClose);
            settings_window_ = window;
            connect(window, &QObject::destroyed, this,
                    [this] { QTimer::singleShot(800, this, &MainWindow::_trim_working_set); });
        }
        // An open window is only raised: its unsaved edits stay.
        settings_window_->show();
        settings_window_->raise();
        settings_window_->activateWindow();
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("打开设置窗口失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::_quit_application() {
    // Set before close, so closeEvent skips the tray branch and runs the full shutdown, which also
    // calls quit.
    force_quit_ = true;
    close();
    QApplication::quit();
}

void MainWindow::_show_changelog_if_needed() {
    try {
        // Shown once per application version; changelog_ stops a second dialog while one is
        // already open.
        if (config_.gui_config.last_seen_changelog_version == APP_VERSION || changelog_) {
            return;
        }
        // Opened without a nested event loop: the bar keeps scrolling and processing while
        // the notes are read, and nothing started from a timer waits on the user.
        QDialog* dialog = create_changelog_dialog(this, available_geometry_for(this));
        changelog_ = dialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Window-modal: input to the bar is blocked while it is open, yet open() returns at once.
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // Closed by "确定" or by the window's own close button: read either way.
        connect(dialog, &QDialog::finished, this, [this] {
            try {
                // The version is marked read on any close, and the save failing is only logged.
                config_.gui_config.last_seen_changelog_version = APP_VERSION;
                config_.save_config();
                get_logger().debug(QStringLiteral("已记录更新说明已读版本: %1").arg(APP_VERSION));
            } catch (const std::exception& e) {
                get_logger().error(
                    QStringLiteral("显示更新说明失败: %1").arg(QString::fromUtf8(e.what())));
            }
        });
        dialog->open();
        get_logger().info(QStringLiteral("已显示更新说明: v%1").arg(APP_VERSION));
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("显示更新说明失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- closing

void MainWindow::closeEvent(QCloseEvent* event) {
    // A close after the shutdown has run is just accepted.
    if (closed_) {
        event->accept();
        return;
    }
    // Tray branch: the close is ignored and the window hidden, with a three-second balloon. It is
    // taken only when the option is on, a tray icon exists and the close did not come from the
    // quit action.
    if (config_.gui_config.minimize_to_tray && tray_icon_ != nullptr && !force_quit_) {
        event->ignore();
        hide();
        tray_icon_->showMessage(QStringLiteral("Lumaris"),
                                QStringLiteral("程序已最小化到系统托盘，仍在后台接收地震信息。"),
                                QSystemTrayIcon::Information, 3000);
        return;
    }
    try {
        // closed_ is set before the teardown steps, so a second close event accepts at once.
        running_ = false;
        closed_ = true;
        // Processing stops first and the save timers next, so no pending timer writes geometry
        // after the final save below.
        controller_->stop_processing();
        size_save_timer_->stop();
        position_save_timer_->stop();
        save_geometry_on_close();
        // Unregistered before the rest of teardown, so a config change can no longer re-apply
        // settings to a closing window.
        config_.remove_config_callback(callback_id_);
        if (alert_controller_ != nullptr) {
            alert_controller_->dispose();
        }
        shutdown_alert_outputs();
        if (caption_.logic != nullptr) {
            caption_.logic->timer()->stop();
        }
        if (ws_thread_) {
            // Logs an overrun of the limit and joins the thread all the same.
            ws_thread_->stop(kWebSocketStopLimitMs);
        }
        _stop_http_polling();
        get_logger().info(QStringLiteral("程序正在关闭..."));
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("关闭窗口时出错: %1").arg(QString::fromUtf8(e.what())));
    }
    event->accept();
    // Quitting on the last window closed is off, so the bar's own close ends the program.
    QCoreApplication::quit();
}

// ---------------------------------------------------------------- configuration changes

QString MainWindow::data_source_snapshot() const {
    // Builds one newline-joined string of every setting the sources read, so any difference
    // triggers a reload. Text values are trimmed, so edits that only add spaces do not reconnect.
    const WebSocketConfig& ws = config_.ws_config;
    QStringList parts;
    parts << _data_source_snapshot(config_);
    for (const QString& v :
         {ws.kovra_api_key, ws.whews_token, ws.whews_host, ws.whews_cea_app_id,
          ws.whews_cea_app_secret, ws.talvo_login_token, ws.talvo_refresh_token}) {
        parts << v.trimmed();
    }
    // Three decimals: a change smaller than 0.001 leaves the snapshot unchanged.
    parts << QString::number(ws.talvo_refresh_expire_at, 'f', 3);
    // What the poller reads besides the source table.
    parts << ws.eqsc_login_token.trimmed();
    parts << (config_.custom_data_source_insecure_ssl ? QStringLiteral("insecure=1")
                                                      : QStringLiteral("insecure=0"));
    QStringList polls;
    for (const auto& [key, seconds] : config_.http_poll_intervals) {
        polls << key + QLatin1Char('=') + QString::number(seconds);
    }
    // Sorted, so the snapshot does not depend on the map's iteration order. For example, {b: 30,
    // a: 10} becomes "a=10|b=30".
    polls.sort();
    parts << polls.join(QLatin1Char('|'));
    return parts.join(QLatin1Char('\n'));
}

void MainWindow::_on_config_changed() {
    try {
        get_logger().info(QStringLiteral("检测到配置变更，开始应用热修改..."));
        const GUIConfig& g = config_.gui_config;
        // Compares against the raw configured size but resizes to the clamped one, as at startup.
        if (width() != g.window_width || height() != g.window_height) {
            get_logger().info(QStringLiteral("窗口大小已更新: %1x%2 -> %3x%4")
                                  .arg(width())
                                  .arg(height())
                                  .arg(g.window_width)
                                  .arg(g.window_height));
            resize(std::clamp(g.window_width, 800, 20000), std::clamp(g.window_height, 100, 5000));
        }
        const double opacity = std::clamp(g.opacity, 0.1, 1.0);
        // Changes of 0.01 or less are ignored. A configured 0.905 against a current 0.9 leaves the
        // opacity alone.
        if (std::abs(windowOpacity() - opacity) > 0.01) {
            get_logger().info(QStringLiteral("窗口不透明度已更新: %1 -> %2")
                                  .arg(windowOpacity(), 0, 'f', 2)
                                  .arg(opacity, 0, 'f', 2));
            setWindowOpacity(opacity);
        }
        _apply_window_chrome();
        setStyleSheet(QStringLiteral("QMainWindow { background-color: %1; }").arg(g.bg_color));
        get_logger().info(QStringLiteral("背景颜色已更新: %1").arg(g.bg_color));
        get_logger().set_log_config(config_.log_config.to_log_settings());
        // The backend swap comes before apply_config_changes, so a new caption also receives the
        // rest of the new settings.
        _hot_reload_render_backend();
        if (caption_.logic != nullptr) {
            const MessageItemPtr current = controller_->current_displayed_message();
            // Only fills in a type the caption lacks; it never overwrites one it already has.
            if (current && !current->message_type.isEmpty() &&
                caption_.logic->current_message_type().isEmpty()) {
                caption_.logic->set_current_message_type(current->message_type);
            }
            caption_.apply_config_changes();
            get_logger().info(QStringLiteral(
                "滚动文本组件配置已更新（字体大小、VSync、目标帧率、滚动速度、消息颜色等）"));
        } else {
            get_logger().warning(QStringLiteral("滚动文本组件不存在，跳过配置更新"));
        }
        // Custom text and then the data sources come last. An exception in any earlier step is
        // logged with a stack trace and skips the rest.
        controller_->_hot_reload_custom_text_mode();
        _hot_reload_data_sources();
        get_logger().info(QStringLiteral("配置热修改应用完成"));
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("应用配置热修改失败: %1\n%2")
                               .arg(QString::fromUtf8(e.what()), platform::current_stack_trace()));
    }
}

void MainWindow::_hot_reload_render_backend() {
    try {
        const QString wanted = config_.gui_config.effective_render_backend();
        // With no caption the wanted backend is only recorded. With an unchanged backend nothing
        // happens.
        if (wanted == active_backend_ || caption_.widget == nullptr) {
            if (caption_.widget == nullptr) {
                active_backend_ = wanted;
            }
            return;
        }
        // Text, colour, type and image are read before the old caption stops, so the new one can
        // continue the same message.
        const QString text = caption_.logic->current_text();
        const QColor colour = caption_.logic->current_color();
        const QString type = caption_.logic->current_message_type();
        const QString image = caption_.logic->current_image_path();
        caption_.logic->timer()->stop();
        // Disconnected so the old caption cannot report a scroll completion to the controller
        // while it is being replaced.
        disconnect(caption_.logic, &ScrollingTextLogic::scroll_completed, controller_.get(),
                   &DisplayController::_on_scroll_completed);
        QWidget* old_widget = caption_.widget;
        auto* layout = qobject_cast<QVBoxLayout*>(centralWidget()->layout());
        CaptionHandle fresh = create_caption(wanted, config_, centralWidget());
        layout->replaceWidget(old_widget, fresh.widget);
        old_widget->hide();
        // Taken out of the central widget at once. deleteLater defers freeing it until control
        // returns to the event loop, after this handler.
        old_widget->setParent(nullptr);
        old_widget->deleteLater();
        install_caption(fresh);
        fresh.widget->show();
        if (alert_controller_ != nullptr) {
            // The alert controller must draw on the new caption, not on the one about to be
            // deleted.
            alert_controller_->set_caption(fresh.logic);
        }
        if (!text.isEmpty()) {
            CaptionUpdate u;
            u.force = true;
            u.image_path = image;
            u.message_type = type;
            // Replayed with force so the new caption shows it at once. HexRgb passes the colour as
            // #rrggbb without alpha, and an empty text is not replayed.
            fresh.logic->update_text(text, colour.name(QColor::HexRgb), u);
        }
        get_logger().info(QStringLiteral("渲染后端已热切换为: %1").arg(fresh.backend));
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("热切换渲染后端失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void MainWindow::_hot_reload_data_sources() {
    try {
        const QString snapshot = data_source_snapshot();
        // The first call, with no snapshot yet, always reloads; an identical snapshot returns
        // without touching any connection.
        if (source_snapshot_ && *source_snapshot_ == snapshot) {
            return;
        }
        source_snapshot_ = snapshot;
        if (ws_thread_) {
            // A key given meanwhile reaches an open Kovra connection without a reconnect.
            ws_thread_->reload([](WebSocketManager& manager) {
                // The captureless callback reads the settings through current_config(), not
                // through this window's config_.
                const auto config = current_config();
                const QString key = config->ws_config.kovra_api_key.trimmed();
                if (config->get_active_data_provider() == DATA_PROVIDER_KOVRA && !key.isEmpty()) {
                    manager.send_kovra_auth(key);
                }
            });
            get_logger().info(QStringLiteral("数据源连接已按配置热重载"));
        }
        if (http_polling_) {
            http_polling_->reload_connections();
            get_logger().info(QStringLiteral("HTTP 数据源已按配置热重载"));
        }
        const QString provider = config_.get_active_data_provider();
        // Needs a known previous provider. A first value after an empty one gives false, so only
        // messages from inactive sources are cleared, not every buffered message.
        const bool changed = !active_provider_.isEmpty() && provider != active_provider_;
        controller_->_purge_inactive_buffer_messages(changed);
        active_provider_ = provider;
        update_source_notice();
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("热重载数据源失败: %1\n%2")
                               .arg(QString::fromUtf8(e.what()), platform::current_stack_trace()));
    }
}

void MainWindow::update_source_notice() {
    try {
        const SourceAvailability availability = source_availability(config_);
        // Kept in a member so install_caption can hand the same state to a caption created later.
        no_source_notice_ = availability.nothing_dialable();
        if (no_source_notice_) {
            const QString line =
                no_dialable_source_log_line(availability, deployment().source_file);
            // Logs only when the line text changes, so repeated reloads with the same unreachable
            // sources warn once. Clearing it once a source becomes dialable lets the next outage
            // warn again.
            if (line != no_source_logged_) {
                get_logger().warning(line);
                no_source_logged_ = line;
            }
        } else {
            no_source_logged_.clear();
        }
        if (caption_.logic != nullptr) {
            caption_.logic->set_no_source_notice(no_source_notice_);
        }
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("检查可连接的数据源失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- pass-throughs

bool MainWindow::send_websocket_message(const QString& url, const QString& message) {
    WebSocketManager* manager = ws_manager();
    // False before the WebSocket runner exists, and likewise when sending throws.
    if (manager == nullptr) {
        get_logger().warning(QStringLiteral("WebSocket管理器未初始化"));
        return false;
    }
    try {
        return manager->send_message(url, message);
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("发送WebSocket消息失败: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

bool MainWindow::apply_kovra_api_key(const QString& api_key) {
    const QString key = api_key.trimmed();
    // Kept unsaved: the settings window saves when the user confirms.
    config_.ws_config.kovra_api_key = key;
    WebSocketManager* manager = ws_manager();
    if (key.isEmpty() || manager == nullptr) {
        return false;
    }
    return manager->send_kovra_auth(key);
}

QMap<QString, QString> MainWindow::get_data_source_status() const {
    // These pass-throughs return an empty map, or the status "none", while no WebSocket manager
    // exists, for example before the delayed startup.
    return ws_manager() != nullptr ? ws_manager()->get_connection_status()
                                   : QMap<QString, QString>();
}

std::pair<QString, QString> MainWindow::get_kovra_auth_status() const {
    return ws_manager() != nullptr ? ws_manager()->get_kovra_auth_status()
                                   : std::pair{QStringLiteral("none"), QString()};
}

std::pair<QString, QString> MainWindow::get_whews_cea_auth_status() const {
    return ws_manager() != nullptr ? ws_manager()->get_whews_cea_auth_status()
                                   : std::pair{QStringLiteral("none"), QString()};
}

QMap<QString, HealthStatus> MainWindow::get_data_source_health_snapshot() const {
    return ws_manager() != nullptr ? ws_manager()->get_health_status()
                                   : QMap<QString, HealthStatus>();
}

QSet<QString> MainWindow::get_parsed_status_keys() const {
    return controller_->get_parsed_status_keys();
}

bool MainWindow::send_wolfx_manual_query(const QString& command) {
    static const QStringList allowed = {
        QStringLiteral("query_cqeew"),     QStringLiteral("query_fjeew"),
        QStringLiteral("query_sceew"),     QStringLiteral("query_jmaeew"),
        QStringLiteral("query_cenceew"),   QStringLiteral("query_jmaeqlist"),
        QStringLiteral("query_cenceqlist")};
    // Normalised before the allow-list check, so " Query_JMAEEW " passes as "query_jmaeew" and is
    // sent in that form. A refused command is logged as given.
    const QString cmd = command.trimmed().toLower();
    if (!allowed.contains(cmd)) {
        get_logger().warning(QStringLiteral("不支持的 Wolfx 查询指令: %1").arg(command));
        return false;
    }
    return send_websocket_message(catalog().WOLFX_ALL_EEW_URL, cmd);
}

bool MainWindow::trigger_alert_simulation(const QString& place_name, double magnitude,
                                          double epi_intensity) {
    // Forwards unchanged; the controller decides whether the simulation runs and returns that
    // result.
    return controller_->trigger_alert_simulation(place_name, magnitude, epi_intensity);
}

}  // namespace lumaris
