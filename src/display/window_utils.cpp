/*
 * Places windows on visible screen space and decodes images within limits on file bytes and pixel
 * edge. available_geometry_for chooses a screen by the window's position, then the widget's
 * screen, then a given point, then the primary screen, and finally a fixed rect. place_window
 * restores a saved position while it still overlaps a screen; otherwise it centres and clamps the
 * window with the helpers. Both image loaders reject data over the byte limit and then share
 * decode_capped. decode_capped sets a process-wide allocation limit once, asks the reader to scale
 * while decoding, and scales again afterwards if the result is still too large.
 */
#include "display/window_utils.h"

#include "base/logger.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <exception>
#include <mutex>

namespace lumaris {

namespace {

// Returned when there is no GUI application or no usable screen.
const QRect kFallbackArea(0, 0, 1920, 1080);

// Largest decoded image the readers may allocate: a capped edge squared in 32-bit pixels.
// Backs up the header-size check for formats that cannot decode at a reduced size or whose
// header says nothing about the size.
constexpr int kAllocationLimitMb =
    static_cast<int>(qint64(MAX_IMAGE_EDGE_PX) * MAX_IMAGE_EDGE_PX * 4 / (1024 * 1024));

// Screen queries need a QGuiApplication; a process with only a QCoreApplication, or none at all,
// gets false.
bool have_gui_application() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// Rounds toward negative infinity, unlike plain division: -5 gives -3 where -5 / 2 gives -2.
int floor_div2(int v) {
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// One decimal place in MiB, for example 1572864 bytes gives "1.5".
QString mib_text(qint64 bytes) {
    return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1);
}

// Whole MiB are printed without a decimal (20971520 gives "20"); anything else gets one decimal.
QString limit_text(qint64 bytes) {
    if (bytes % (1024 * 1024) == 0) {
        return QString::number(bytes / (1024 * 1024));
    }
    return mib_text(bytes);
}

// The limit applies to the whole process, and call_once sets it on the first decode from any
// thread.
void ensure_allocation_limit() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(kAllocationLimitMb); });
}

// Decodes with the size read from the header, so an oversized image is never allocated at
// full size by readers that can scale while decoding.
QImage decode_capped(QImageReader& reader, int max_edge, QString* error) {
    ensure_allocation_limit();
    reader.setAutoTransform(true);
    reader.setDecideFormatFromContent(true);
    // The size is read from the header without decoding and is invalid when the format does not
    // report it.
    const QSize header = reader.size();
    if (header.isValid() && std::max(header.width(), header.height()) > max_edge) {
        reader.setScaledSize(capped_decode_size(header, max_edge));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        *error = reader.errorString();
        return {};
    }
    // A second pass handles readers that ignore setScaledSize or report no size. Ignoring the
    // aspect ratio is harmless here because capped_decode_size already keeps it.
    if (std::max(image.width(), image.height()) > max_edge) {
        image = image.scaled(capped_decode_size(image.size(), max_edge), Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
    }
    return image;
}

}  // namespace

// ---------------------------------------------------------------- screen geometry

QRect available_geometry_for(const QWidget* widget, std::optional<QPoint> point) {
    if (!have_gui_application()) {
        return kFallbackArea;
    }
    QScreen* screen = nullptr;
    // The frame centre of the top-level window decides the screen, because the widget itself may
    // be a child.
    if (widget != nullptr) {
        // By position first: the platform may not have moved the window's screen yet.
        const QWidget* top = widget->window();
        screen = QGuiApplication::screenAt(top->frameGeometry().center());
        if (screen == nullptr) {
            screen = widget->screen();
        }
    }
    // The point is consulted only when no widget was given or its screen could not be found.
    if (screen == nullptr && point) {
        screen = QGuiApplication::screenAt(*point);
    }
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return kFallbackArea;
    }
    const QRect area = screen->availableGeometry();
    return area.isValid() ? area : kFallbackArea;
}

bool is_rect_visible_on(const QRect& rect, const QList<QRect>& areas, int min_visible_w,
                        int min_visible_h) {
    // Zero or negative sizes are widened to 1, so an empty rect can still be tested.
    const QRect r(rect.x(), rect.y(), std::max(1, rect.width()), std::max(1, rect.height()));
    for (const QRect& area : areas) {
        const QRect overlap = r.intersected(area);
        // One area must contain the whole required overlap; two partial overlaps on different
        // screens do not count.
        if (!overlap.isEmpty() && overlap.width() >= min_visible_w &&
            overlap.height() >= min_visible_h) {
            return true;
        }
    }
    return false;
}

bool is_rect_on_any_screen(int x, int y, int w, int h, int min_visible_w, int min_visible_h) {
    // Without a GUI application the rect counts as visible, so a saved position is used as is.
    if (!have_gui_application()) {
        return true;
    }
    QList<QRect> areas;
    for (QScreen* screen : QGuiApplication::screens()) {
        areas.append(screen->availableGeometry());
    }
    return is_rect_visible_on(QRect(x, y, w, h), areas, min_visible_w, min_visible_h);
}

QPoint clamp_top_left_to_screen(int x, int y, int w, int h, const QRect& screen, int margin) {
    const int m = std::max(0, margin);
    // Degenerate screens are treated as at least 1 pixel on each side.
    const int sw = std::max(1, screen.width());
    const int sh = std::max(1, screen.height());
    auto clamp_axis = [m](int pos, int size, int start, int extent) {
        // A window that does not fit inside the margins is pinned at start + margin. For example,
        // on a screen at 0 that is 1920 wide with margin 10, a width of 800 at x 1500 clamps to
        // 1110.
        if (size >= extent - 2 * m) {
            return start + m;
        }
        const int low = start + m;
        const int high = start + std::max(0, extent - size - m);
        return std::clamp(pos, low, std::max(low, high));
    };
    return {clamp_axis(x, w, screen.x(), sw), clamp_axis(y, h, screen.y(), sh)};
}

QPoint center_top_left_on_screen(int w, int h, const QRect& screen) {
    const int sw = std::max(1, screen.width());
    const int sh = std::max(1, screen.height());
    const int x = screen.x() + floor_div2(sw - w);
    const int y = screen.y() + floor_div2(sh - h);
    // A margin of 0 here means a window wider than the screen starts at the screen's left edge:
    // width 2000 on 1920 gives -40, which is clamped to 0.
    return clamp_top_left_to_screen(x, y, w, h, screen, 0);
}

void place_window(QWidget* window, int saved_x, int saved_y, const QWidget* prefer_widget) {
    if (window == nullptr) {
        return;
    }
    const int w = std::max(1, window->width());
    const int h = std::max(1, window->height());
    // A value of -1 in either coordinate means no saved position.
    if (saved_x != -1 && saved_y != -1 && is_rect_on_any_screen(saved_x, saved_y, w, h)) {
        window->move(saved_x, saved_y);
        return;
    }
    // prefer_widget, when given, chooses the screen, for example a parent window's.
    const QRect area = available_geometry_for(prefer_widget != nullptr ? prefer_widget : window);
    window->move(center_top_left_on_screen(w, h, area));
}

// ---------------------------------------------------------------- capped image decoding

QSize capped_decode_size(const QSize& source, int max_edge) {
    // 64-bit products avoid overflow in w * cap. For example, 10000x3000 with cap 2000 gives
    // 2000x600, and each edge stays at least 1.
    const int cap = std::max(1, max_edge);
    const qint64 w = source.width();
    const qint64 h = source.height();
    const qint64 longer = std::max(w, h);
    if (longer <= cap) {
        return source;
    }
    return {static_cast<int>(std::max<qint64>(1, w * cap / longer)),
            static_cast<int>(std::max<qint64>(1, h * cap / longer))};
}

// Returns an empty image for an empty path, a missing or non-regular file, a file over max_bytes,
// or a failed decode.
QImage load_qimage_capped(const QString& path, int max_edge, qint64 max_bytes) {
    try {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isFile()) {
            return {};
        }
        // The byte limit is checked on the file size before any data is read.
        if (info.size() > max_bytes) {
            get_logger().warning(QStringLiteral("图片过大已跳过 (%1MB > %2MB): %3")
                                     .arg(mib_text(info.size()), limit_text(max_bytes), path));
            return {};
        }
        QImageReader reader(path);
        QString error;
        QImage image = decode_capped(reader, std::max(1, max_edge), &error);
        if (image.isNull()) {
            get_logger().debug(QStringLiteral("图片解码失败: %1 %2").arg(path, error));
        }
        return image;
    } catch (const std::exception& e) {
        get_logger().warning(
            QStringLiteral("加载图片失败: %1: %2").arg(path, QString::fromLocal8Bit(e.what())));
        return {};
    }
}

QImage load_qimage_from_bytes_capped(const QByteArray& data, int max_edge, qint64 max_bytes) {
    try {
        if (data.isEmpty()) {
            return {};
        }
        // The same byte limit as for files, applied to the data size.
        if (data.size() > max_bytes) {
            get_logger().warning(QStringLiteral("图片数据过大已跳过 (%1MB > %2MB)")
                                     .arg(mib_text(data.size()), limit_text(max_bytes)));
            return {};
        }
        QBuffer buffer;
        buffer.setData(data);
        // A buffer that fails to open gives an empty image and is not logged.
        if (!buffer.open(QIODevice::ReadOnly)) {
            return {};
        }
        QImageReader reader(&buffer);
        QString error;
        QImage image = decode_capped(reader, std::max(1, max_edge), &error);
        if (image.isNull()) {
            get_logger().debug(QStringLiteral("图片解码失败: <内存> %1").arg(error));
        }
        return image;
    } catch (const std::exception& e) {
        get_logger().warning(
            QStringLiteral("从内存解码图片失败: %1").arg(QString::fromLocal8Bit(e.what())));
        return {};
    }
}

}  // namespace lumaris
