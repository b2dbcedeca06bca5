#pragma once

#include "acquisition/http_polling.h"
#include "acquisition/websocket_manager.h"
#include "display/display_controller.h"
#include "display/scrolling_text.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace lumaris {

class AlertController;
class Config;
class MainWindow;

// How the bar opens its settings window, which lives in a library above this one; start-up
// installs it.
struct SettingsWindowFactory {
    std::function<void()> prefetch_assets;
    // A new settings window owned by `parent`, built with only its first tab.
    std::function<QDialog*(MainWindow& parent, Config& config)> create;
};
void set_settings_window_factory(SettingsWindowFactory factory);

// The program's one permanent window: a long thin bar filled by the caption, framed or
// frameless, optionally on top, dragged, resized and remembered, with its menu and tray icon.
// The display controller decides what the caption shows.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(Config& config, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Pass-throughs for the settings window.
    bool send_websocket_message(const QString& url, const QString& message);
    bool apply_kovra_api_key(const QString& api_key);
    QMap<QString, QString> get_data_source_status() const;
    std::pair<QString, QString> get_kovra_auth_status() const;
    std::pair<QString, QString> get_whews_cea_auth_status() const;
    QMap<QString, HealthStatus> get_data_source_health_snapshot() const;
    QSet<QString> get_parsed_status_keys() const;
    bool send_wolfx_manual_query(const QString& command);
    bool trigger_alert_simulation(const QString& place_name = QStringLiteral("测试地点"),
                                  double magnitude = 5.0, double epi_intensity = 7.0);

    // How long closing waits for the WebSocket thread before saying so (it then waits on).
    static constexpr int kWebSocketStopLimitMs = 3000;

    DisplayController& display_controller() { return *controller_; }
    CaptionHandle& caption() { return caption_; }
    WebSocketManager* ws_manager() const { return ws_thread_ ? ws_thread_->manager() : nullptr; }
    // The poller of the HTTP sources; null before the delayed start-up and after closing.
    HTTPPollingManager* http_polling() const { return http_polling_.get(); }
    AlertController* alert_controller() const { return alert_controller_; }
    bool is_running() const { return running_; }
    // The open settings window, or null.
    QDialog* settings_window() const { return settings_window_; }

public Q_SLOTS:
    void _on_config_changed();
    void _open_settings();
    void _quit_application();
    void _show_from_tray();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _setup_ui();
    void _delayed_startup();
    void _start_data_sources();
    void _stop_http_polling();
    void _apply_window_chrome();
    void _hot_reload_render_backend();
    void _hot_reload_data_sources();
    // Shows the no-source notice instead of the loading text while no enabled source can be
    // dialled, with one WARNING line per distinct reason; clears it once one can.
    void update_source_notice();
    void _setup_system_tray();
    void _show_changelog_if_needed();
    void _warm_context_menu();
    void _trim_working_set();
    void install_caption(CaptionHandle handle);
    QString data_source_snapshot() const;
    void save_size();
    void save_position();
    void save_geometry_on_close();
    bool handle_press(QMouseEvent* event);
    bool handle_move(QMouseEvent* event);
    void handle_release(QMouseEvent* event);

    Config& config_;
    std::unique_ptr<DisplayController> controller_;  // no QObject parent: this is its one owner
    CaptionHandle caption_;
    QString active_backend_;
    AlertController* alert_controller_ = nullptr;
    std::unique_ptr<WebSocketRunner> ws_thread_;        // destroyed (joined) before the controller
    std::unique_ptr<HTTPPollingManager> http_polling_;  // likewise
    QMenu* context_menu_ = nullptr;
    QSystemTrayIcon* tray_icon_ = nullptr;
    QPointer<QDialog> settings_window_;
    QPointer<QDialog> changelog_;
    QTimer* size_save_timer_ = nullptr;
    QTimer* position_save_timer_ = nullptr;
    std::optional<QPoint> drag_offset_;
    std::optional<QString> source_snapshot_;
    QString active_provider_;
    bool no_source_notice_ = false;
    QString no_source_logged_;  // the last WARNING line, so a repeat of it is not logged again
    int callback_id_ = 0;
    bool running_ = true;
    bool initialized_ = false;
    bool force_quit_ = false;
    bool closed_ = false;
};

}  // namespace lumaris
