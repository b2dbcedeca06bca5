#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

class QWidget;

namespace lumaris {

// ---------------------------------------------------------------- screen geometry
// Positions are virtual-desktop coordinates: negative left of or above the primary screen.

// Available area (screen minus task bars) of the screen holding the widget, else of the
// screen containing the point (primary when none does), else of the primary screen;
// (0, 0, 1920, 1080) when nothing can be determined.
QRect available_geometry_for(const QWidget* widget = nullptr,
                             std::optional<QPoint> point = std::nullopt);

// Whether the rectangle overlaps some screen's available area by at least the given amounts;
// true when there is no application object.
bool is_rect_on_any_screen(int x, int y, int w, int h, int min_visible_w = 80,
                           int min_visible_h = 24);
// The same test against given areas.
bool is_rect_visible_on(const QRect& rect, const QList<QRect>& areas, int min_visible_w = 80,
                        int min_visible_h = 24);

// Top-left that keeps a w x h window inside `screen` with a margin.
QPoint clamp_top_left_to_screen(int x, int y, int w, int h, const QRect& screen, int margin = 10);
// Top-left that centres a w x h window in `screen`.
QPoint center_top_left_on_screen(int w, int h, const QRect& screen);

// Restores a saved position when it is still visible, otherwise centres the window on the
// screen of `prefer_widget` (or its own).
void place_window(QWidget* window, int saved_x = -1, int saved_y = -1,
                  const QWidget* prefer_widget = nullptr);

// ---------------------------------------------------------------- capped image decoding
// Safe on worker threads (images, never pixmaps).

inline constexpr int MAX_IMAGE_EDGE_PX = 8192;
inline constexpr qint64 MAX_IMAGE_BYTES = 41'943'040;  // 40 MiB of encoded data

// Null for anything that is not a regular file, too large, or not decodable. Larger images
// are decoded directly at a size whose longer edge is `max_edge`.
QImage load_qimage_capped(const QString& path, int max_edge = MAX_IMAGE_EDGE_PX,
                          qint64 max_bytes = MAX_IMAGE_BYTES);
QImage load_qimage_from_bytes_capped(const QByteArray& data, int max_edge = MAX_IMAGE_EDGE_PX,
                                     qint64 max_bytes = MAX_IMAGE_BYTES);

// The size an image of `source` is decoded at: unchanged within the cap, otherwise the
// longer edge becomes `max_edge` and the other is scaled down with it (at least 1).
QSize capped_decode_size(const QSize& source, int max_edge = MAX_IMAGE_EDGE_PX);

}  // namespace lumaris
