#pragma once

#include "display/scrolling_text.h"

#include <QMainWindow>

namespace lumaris {

class Config;

// The bar: one caption filling the window. For now it scrolls the standing custom text
// and puts it up again after each pass.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(Config& config, QWidget* parent = nullptr);
    ~MainWindow() override;

    CaptionHandle& caption() { return caption_; }
    int completed_passes() const { return completed_passes_; }

private:
    void show_custom_text(bool force);
    void on_scroll_completed();
    void on_config_changed();

    Config& config_;
    CaptionHandle caption_;
    int callback_id_ = 0;
    int completed_passes_ = 0;
};

}  // namespace lumaris
