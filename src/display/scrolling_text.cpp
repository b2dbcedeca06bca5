/*
 * Builds the scrolling caption as either a software-painted QWidget or a QOpenGLWidget on an
 * OpenGL 2.1 compatibility surface; both create a ScrollingTextLogic, passing themselves, and hand
 * it painting, show and hide. create_caption picks the form from the backend name, probing with
 * opengl_context_available before building the OpenGL one and falling back to software. It returns
 * a CaptionHandle naming the widget, its logic and the backend actually built. Live settings go
 * through CaptionHandle::apply_config_changes, which reaches the OpenGL widget's own handler so
 * the swap interval is refreshed as well.
 */
#include "display/scrolling_text.h"

#include "base/logger.h"
#include "config/config_data.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QSurfaceFormat>

namespace lumaris {

// ---------------------------------------------------------------- software

ScrollingTextCPU::ScrollingTextCPU(ConfigData& config, QWidget* parent) : QWidget(parent) {
    // With this attribute Qt does not erase the widget before each paint, so whatever
    // logic_->paint draws has to cover the whole widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    get_logger().info(QStringLiteral("滚动组件使用 QWidget 软件渲染（CPU）"));
    logic_ = new ScrollingTextLogic(this, config);
}

void ScrollingTextCPU::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    logic_->paint(p);
}

void ScrollingTextCPU::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    logic_->on_show();
}

void ScrollingTextCPU::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    logic_->on_hide();
}

// ---------------------------------------------------------------- OpenGL

namespace {

// Only 0, 2, 4 and 8 pass through; any other configured count, such as 3 or 16, becomes 0, meaning
// no multisampling.
int msaa_samples(int configured) {
    return configured == 0 || configured == 2 || configured == 4 || configured == 8 ? configured
                                                                                    : 0;
}

}  // namespace

ScrollingText::ScrollingText(ConfigData& config, QWidget* parent)
    : QOpenGLWidget(parent), config_(config) {
    QSurfaceFormat fmt;
    // An interval of 1 waits for vertical sync before presenting a frame; 0 presents at once.
    fmt.setSwapInterval(config.gui_config.vsync_enabled ? 1 : 0);
    fmt.setRenderableType(QSurfaceFormat::OpenGL);
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    fmt.setVersion(2, 1);
    fmt.setDepthBufferSize(0);
    fmt.setStencilBufferSize(0);
    const int msaa = msaa_samples(config.gui_config.opengl_msaa_samples);
    fmt.setSamples(msaa);
    fmt.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    fmt.setOption(QSurfaceFormat::DeprecatedFunctions, false);
    setFormat(fmt);
    get_logger().info(
        QStringLiteral("滚动组件使用 QOpenGLWidget 硬件加速（VSync: %1, MSAA: %2x）")
            .arg(config.gui_config.vsync_enabled ? QStringLiteral("开启") : QStringLiteral("关闭"))
            .arg(msaa));
    logic_ = new ScrollingTextLogic(this, config);
}

void ScrollingText::initializeGL() {
    QOpenGLContext* ctx = context();
    // Returning here only skips the diagnostic log line; no GL state is set up in this method
    // either way.
    if (ctx == nullptr) {
        get_logger().warning(QStringLiteral("OpenGL 上下文不可用"));
        return;
    }
    const QSurfaceFormat f = ctx->format();
    // glGetString hands back an unsigned char pointer that can be null, hence the cast and the "?"
    // fallback below.
    const auto* version = reinterpret_cast<const char*>(ctx->functions()->glGetString(GL_VERSION));
    get_logger().info(
        QStringLiteral("OpenGL 上下文已初始化: 版本 %1.%2, 有效: %3, 驱动: %4")
            .arg(f.majorVersion())
            .arg(f.minorVersion())
            .arg(ctx->isValid() ? QStringLiteral("是") : QStringLiteral("否"),
                 version != nullptr ? QString::fromLatin1(version) : QStringLiteral("?")));
}

void ScrollingText::resizeGL(int /*w*/, int /*h*/) {}

void ScrollingText::paintGL() {
    QPainter p(this);
    logic_->paint(p);
}

void ScrollingText::showEvent(QShowEvent* event) {
    QOpenGLWidget::showEvent(event);
    logic_->on_show();
}

void ScrollingText::hideEvent(QHideEvent* event) {
    QOpenGLWidget::hideEvent(event);
    logic_->on_hide();
}

void ScrollingText::apply_config_changes() {
    logic_->apply_config_changes();
    const int wanted = config_.gui_config.vsync_enabled ? 1 : 0;
    // Comparing first keeps repeated calls with an unchanged setting from resetting the format and
    // logging again.
    if (format().swapInterval() != wanted) {
        QSurfaceFormat f = format();
        f.setSwapInterval(wanted);
        setFormat(f);  // takes effect when the surface is created again
        get_logger().info(QStringLiteral("VSync已更新: %1")
                              .arg(wanted ? QStringLiteral("开启") : QStringLiteral("关闭")));
    }
}

// ---------------------------------------------------------------- choice

bool opengl_context_available() {
    // Creating a QOpenGLWidget on the offscreen platform crashes inside Qt.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        return false;
    }
    // The probe context and offscreen surface are locals, so both are destroyed on return and the
    // check leaves nothing current.
    QOpenGLContext ctx;
    if (!ctx.create()) {
        return false;
    }
    QOffscreenSurface surface;
    surface.setFormat(ctx.format());
    surface.create();
    const bool ok = surface.isValid() && ctx.makeCurrent(&surface);
    if (ok) {
        ctx.doneCurrent();
    }
    return ok;
}

void CaptionHandle::apply_config_changes() {
    // qobject_cast yields null for the software widget or a null widget, so those cases call the
    // logic directly, and a default handle with no logic does nothing.
    if (auto* gl = qobject_cast<ScrollingText*>(widget)) {
        gl->apply_config_changes();
    } else if (logic != nullptr) {
        logic->apply_config_changes();
    }
}

CaptionHandle create_caption(const QString& backend, ConfigData& config, QWidget* parent) {
    CaptionHandle handle;
    // Any other name, including an empty one, builds the software caption; for example "opengl" on
    // a platform where the probe fails returns a handle whose backend is "cpu".
    if (backend == QLatin1String("opengl")) {
        if (opengl_context_available()) {
            auto* gl = new ScrollingText(config, parent);
            handle.widget = gl;
            handle.logic = &gl->logic();
            handle.backend = QStringLiteral("opengl");
            return handle;
        }
        get_logger().warning(QStringLiteral("无法创建 OpenGL 上下文，字幕回退到 CPU（软件）渲染"));
    }
    auto* cpu = new ScrollingTextCPU(config, parent);
    handle.widget = cpu;
    handle.logic = &cpu->logic();
    handle.backend = QStringLiteral("cpu");
    return handle;
}

}  // namespace lumaris
