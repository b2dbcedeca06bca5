#pragma once

#include "display/scrolling_text_logic.h"

#include <QOpenGLWidget>
#include <QWidget>

namespace lumaris {

struct ConfigData;

// The caption drawn in software.
class ScrollingTextCPU : public QWidget {
    Q_OBJECT

public:
    ScrollingTextCPU(ConfigData& config, QWidget* parent = nullptr);
    ScrollingTextLogic& logic() { return *logic_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ScrollingTextLogic* logic_;
};

// The caption drawn through an OpenGL 2.1 compatibility surface.
class ScrollingText : public QOpenGLWidget {
    Q_OBJECT

public:
    ScrollingText(ConfigData& config, QWidget* parent = nullptr);
    ScrollingTextLogic& logic() { return *logic_; }
    // Live settings, including the swap interval.
    void apply_config_changes();

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ConfigData& config_;
    ScrollingTextLogic* logic_;
};

// Whether an OpenGL context can be made here (offscreen platforms cannot).
bool opengl_context_available();

// The caption for a render backend; "opengl" falls back to software when no OpenGL
// context can be made. *active_backend receives what was built.
struct CaptionHandle {
    QWidget* widget = nullptr;
    ScrollingTextLogic* logic = nullptr;
    QString backend;
    void apply_config_changes();
};
CaptionHandle create_caption(const QString& backend, ConfigData& config, QWidget* parent);

}  // namespace lumaris
