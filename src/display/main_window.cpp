#include "display/main_window.h"

#include "app/logger.h"
#include "app/paths.h"
#include "config/app_constants.h"
#include "config/config.h"

#include <QFileInfo>
#include <QIcon>
#include <QTimer>
#include <QVBoxLayout>

namespace lumaris {

namespace {

QString backend_for(const GUIConfig& g) {
    if (!g.render_backend.isEmpty()) {
        return g.render_backend;
    }
    return g.use_gpu_rendering ? QStringLiteral("opengl") : QStringLiteral("cpu");
}

}  // namespace

MainWindow::MainWindow(Config& config, QWidget* parent) : QMainWindow(parent), config_(config) {
    setWindowTitle(QStringLiteral("Lumaris V%1").arg(APP_VERSION));
    const QString icon_path = get_resource_path(QStringLiteral("logo/icon.ico"));
    if (QFileInfo::exists(icon_path)) {
        setWindowIcon(QIcon(icon_path));
        get_logger().info(QStringLiteral("已设置窗口图标: %1").arg(icon_path));
    }
    const GUIConfig& g = config_.gui_config;
    setGeometry(100, 100, std::clamp(g.window_width, 800, 20000),
                std::clamp(g.window_height, 100, 5000));
    setMinimumHeight(100);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    caption_ = create_caption(backend_for(g), config_, central);
    layout->addWidget(caption_.widget);
    setCentralWidget(central);
    connect(caption_.logic, &ScrollingTextLogic::scroll_completed, this,
            &MainWindow::on_scroll_completed);

    setStyleSheet(QStringLiteral("QMainWindow { background-color: %1; }").arg(g.bg_color));
    setWindowOpacity(std::clamp(g.opacity, 0.1, 1.0));
    if (g.window_x != -1 && g.window_y != -1) {
        move(g.window_x, g.window_y);
    }

    callback_id_ = config_.add_config_callback([this] { on_config_changed(); });
    QTimer::singleShot(0, this, [this] { show_custom_text(true); });
    get_logger().debug(QStringLiteral("主窗口初始化完成"));
}

MainWindow::~MainWindow() {
    config_.remove_config_callback(callback_id_);
}

void MainWindow::show_custom_text(bool force) {
    CaptionUpdate u;
    u.force = force;
    u.message_type = QStringLiteral("custom_text");
    caption_.logic->update_text(config_.message_config.custom_text,
                                config_.message_config.custom_text_color, u);
}

void MainWindow::on_scroll_completed() {
    ++completed_passes_;
    get_logger().debug(QStringLiteral("字幕滚动完成一轮（第 %1 轮）").arg(completed_passes_));
    show_custom_text(false);
}

void MainWindow::on_config_changed() {
    caption_.apply_config_changes();
}

}  // namespace lumaris
