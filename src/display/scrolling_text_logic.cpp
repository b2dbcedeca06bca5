/*
 * Drives a one-line caption that a host widget paints: it resolves the caption font, picks a
 * colour per message type, measures the text and moves it left on a precise frame timer, with an
 * optional flashing badge at the left edge. update_text sets the text, colour and render font,
 * measures it into cached static text and places it at the right edge. tick then shifts x_ by
 * speed times elapsed time and emits scroll_completed once the content has left the window. The
 * host forwards its paint, show and hide events to paint, on_show and on_hide. Font faces and
 * resolved families are cached per font setting and dropped whenever rebuild_caption_font runs,
 * and the frame interval follows the refresh rate of the window's current screen.
 */
#include "display/scrolling_text_logic.h"

#include "base/logger.h"
#include "config/config_data.h"
#include "pipeline/message_processor.h"
#include "platform/process_info.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QRawFont>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace lumaris {

// set_no_source_notice compares current_text_ against these two strings, so any caption equal to
// either of them counts as the loading message and is swapped when the notice changes.
const QString ScrollingTextLogic::kLoadingText = QStringLiteral("正在加载数据，请稍后......");
const QString ScrollingTextLogic::kNoSourceText =
    QStringLiteral("未启用可用的数据源：请在设置中开启数据源，或检查 endpoints.json");
const QString ScrollingTextLogic::kBadgeText = QStringLiteral("地震预警");

namespace {

// Used when a colour is invalid, when the custom text colour is empty, and for unknown message
// types.
const QString kDefaultGreen = QStringLiteral("#01FF00");

// Gives "#RRGGBB" in upper case, used only to format colours for the log.
QString hex_upper(const QColor& c) {
    return c.name(QColor::HexRgb).toUpper();
}

// Covers the CJK Unified Ideographs block, Extension A and the Compatibility Ideographs block;
// other scripts never trigger a font fallback.
bool is_cjk(char32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0xF900 && cp <= 0xFAFF);
}

// Returns only the ideographs, in text order and with repeats, so coverage checks ignore Latin
// letters and punctuation.
std::vector<char32_t> cjk_code_points(const QString& text) {
    std::vector<char32_t> out;
    for (char32_t cp : text.toUcs4()) {
        if (is_cjk(cp)) {
            out.push_back(cp);
        }
    }
    return out;
}

// Line breaks never reach the painter: the caption is one line.
QString single_line_for_drawing(QString s) {
    // "\r\n" is replaced first so that a CRLF pair becomes one space rather than two.
    s.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return s;
}

int round_half_even(double v) {
    return static_cast<int>(std::nearbyint(v));
}

// Chinese family names mapped to their Latin names, tried when the name as written does not match
// an installed family.
const QHash<QString, QString>& font_family_aliases() {
    static const QHash<QString, QString> aliases = {
        {QStringLiteral("楷体"), QStringLiteral("KaiTi")},
        {QStringLiteral("黑体"), QStringLiteral("SimHei")},
        {QStringLiteral("仿宋"), QStringLiteral("FangSong")},
        {QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei")},
    };
    return aliases;
}

// QFont::exactMatch() reports false for every family under fontconfig, so the match is
// judged by what the font database holds and what a query actually resolves to.
bool exact_family(const QString& family, int point_size) {
    // A family the database lists counts at once; the QFontInfo query below catches names that
    // only resolve through the font system.
    if (QFontDatabase::hasFamily(family)) {
        return true;
    }
    QFont f(family);
    if (point_size > 0) {
        f.setPointSize(point_size);
    }
    // The comparison ignores case, so "simsun" asked for and "SimSun" resolved counts as a match.
    return QFontInfo(f).family().compare(family, Qt::CaseInsensitive) == 0;
}

}  // namespace

ScrollingTextLogic::ScrollingTextLogic(QWidget* host, ConfigData& config)
    : QObject(host), host_(host), config_(config) {
    // The font is built first because render_font_, the badge width and the first measurement all
    // depend on caption_font_.
    rebuild_caption_font(true);
    render_font_ = caption_font_;

    badge_timer_ = new QTimer(this);
    // PreciseTimer keeps the flash period close to the requested interval rather than letting it
    // drift by a few percent.
    badge_timer_->setTimerType(Qt::PreciseTimer);
    connect(badge_timer_, &QTimer::timeout, this, [this] {
        badge_phase_on_ = !badge_phase_on_;
        // repaint() paints at once instead of queueing an update, so the phase change shows in the
        // same turn of the event loop.
        host_->repaint();
    });

    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &ScrollingTextLogic::tick);
    int effective = 0;
    // At construction the widget may not be shown yet, so current_refresh_rate can fall back to
    // the primary screen or any listed screen; track_screen corrects it later.
    interval_ms_ =
        compute_interval_ms(config_.gui_config.target_fps, current_refresh_rate(), &effective);
    timer_->setInterval(interval_ms_);
    timer_->start();
    get_logger().info(
        QStringLiteral("定时器间隔设置为: %1ms (PreciseTimer, 目标帧率: %2fps, VSync: %3)")
            .arg(interval_ms_)
            .arg(effective)
            .arg(config_.gui_config.vsync_enabled ? QStringLiteral("开启")
                                                  : QStringLiteral("关闭")));
    // Started here so that the first tick measures its step from construction; tick caps that step
    // at 0.1 s.
    clock_.start();

    apply_background();

    // Deferred to the event loop because the native window handle may not exist while the widget
    // is still being built.
    QTimer::singleShot(0, this, &ScrollingTextLogic::track_screen);
}

ScrollingTextLogic::~ScrollingTextLogic() = default;

// ---------------------------------------------------------------- fonts

QString ScrollingTextLogic::_resolve_font_family(const QString& family, int point_size) {
    const QString requested = family.trimmed();
    // An empty or blank name goes straight to the default family without querying the font
    // database.
    if (requested.isEmpty()) {
        return QStringLiteral("SimSun");
    }
    if (exact_family(requested, point_size)) {
        return requested;
    }
    const auto alias = font_family_aliases().constFind(requested);
    if (alias != font_family_aliases().constEnd() && exact_family(*alias, point_size)) {
        get_logger().debug(
            QStringLiteral("字体解析: 请求「%1」通过别名「%2」匹配").arg(requested, *alias));
        return *alias;
    }
    // Looks for an installed variant whose name extends the request or is a prefix of it, for
    // example "ABC" finding "ABC Pro"; the first such family in database order that resolves wins.
    const QStringList families = QFontDatabase::families();
    for (const QString& f : families) {
        // The exact name was already tested above, so it is skipped here.
        if (f == requested) {
            continue;
        }
        const bool related = f.startsWith(requested, Qt::CaseInsensitive) ||
                             requested.startsWith(f, Qt::CaseInsensitive);
        if (related && exact_family(f, point_size)) {
            get_logger().debug(
                QStringLiteral("字体解析: 请求「%1」通过变体「%2」匹配").arg(requested, f));
            return f;
        }
    }
    // Only the default family gets this last fallback, to its Chinese name; any other unmatched
    // request is returned unchanged and left to the toolkit.
    if (requested == QStringLiteral("宋体") || requested == QLatin1String("SimSun")) {
        get_logger().warning(
            QStringLiteral("字体解析: 请求宋体/SimSun 无法 exactMatch，已回退到宋体"));
        return QStringLiteral("宋体");
    }
    return requested;
}

void ScrollingTextLogic::apply_background() {
    const QColor setting(config_.gui_config.bg_color);
    // An invalid setting paints a black background, while the palette below receives the setting
    // exactly as written.
    background_ = setting.isValid() ? setting : QColor(Qt::black);
    QPalette pal = host_->palette();
    pal.setColor(QPalette::Window, setting);
    host_->setPalette(pal);
}

ScrollingTextLogic::FontRequest ScrollingTextLogic::font_request() const {
    const GUIConfig& g = config_.gui_config;
    // The size is clamped to 1..1000 points, so a zero or negative setting becomes 1; this struct
    // is what apply_config_changes compares to decide whether fonts must be rebuilt.
    return FontRequest{g.font_family.isEmpty() ? QStringLiteral("SimSun") : g.font_family,
                       std::clamp(g.font_size, 1, 1000), g.font_bold, g.font_italic};
}

void ScrollingTextLogic::rebuild_caption_font(bool log) {
    const GUIConfig& g = config_.gui_config;
    font_request_ = font_request();
    // Resolutions depend on the point size, so the cache is emptied before resolve_family runs for
    // the new setting.
    resolved_families_.clear();
    const int size = font_request_.size;
    QFont f(resolve_family(font_request_.family));
    f.setPointSize(size);
    f.setBold(g.font_bold);
    f.setItalic(g.font_italic);
    // Antialiasing without hinting keeps glyph advances fractional, so the scroll moves smoothly
    // rather than in whole-pixel steps.
    f.setStyleStrategy(QFont::PreferAntialias);
    f.setHintingPreference(QFont::PreferNoHinting);
    caption_font_ = f;
    badge_font_ = f;
    badge_font_.setBold(true);
    // -1 marks the cached badge width as stale; badge_width recomputes it from the new bold font
    // on the next call.
    badge_width_cache_ = -1;
    // Faces and fallbacks belong to one font setting.
    caption_face_.reset();
    // Dropping the fallback faces also clears their announced flags, so each fallback is logged
    // again once under the new font.
    yahei_face_.reset();
    simsun_face_.reset();
    if (log) {
        get_logger().info(
            QStringLiteral("使用字体: %1, 大小: %2pt, 加粗: %3, 倾斜: %4")
                .arg(f.family())
                .arg(size)
                .arg(g.font_bold ? QStringLiteral("True") : QStringLiteral("False"),
                     g.font_italic ? QStringLiteral("True") : QStringLiteral("False")));
    }
}

QString ScrollingTextLogic::resolve_family(const QString& family) {
    auto it = resolved_families_.constFind(family);
    if (it == resolved_families_.constEnd()) {
        // A miss resolves at the size of the current font request and stores the result, so later
        // calls for the same family cost one hash lookup.
        it = resolved_families_.insert(family, _resolve_font_family(family, font_request_.size));
    }
    return *it;
}

ScrollingTextLogic::Face& ScrollingTextLogic::face(std::optional<Face>& slot,
                                                   const QString& family) {
    // A face is built on first use only; rebuild_caption_font empties the slots, which forces a
    // rebuild with the new caption font.
    if (!slot) {
        QFont f = caption_font_;
        if (!family.isEmpty()) {
            f.setFamily(resolve_family(family));
        }
        // The primary font only: the toolkit's own per-glyph fallback must not count.
        slot = Face{f, QRawFont::fromFont(f, QFontDatabase::Any), false};
    }
    return *slot;
}

// Falls back for the whole sentence, never per glyph: text with no ideographs, or whose ideographs
// the caption face all has, keeps the caption font; otherwise the first fallback is tried, and the
// second is used even when it lacks glyphs.
QFont ScrollingTextLogic::choose_render_font(const QString& text) {
    const std::vector<char32_t> cps = cjk_code_points(text);
    if (cps.empty() || face(caption_face_, QString()).covers(cps)) {
        return caption_font_;
    }
    // Fallbacks are resolved and announced once per font setting, not per caption.
    Face& yahei = face(yahei_face_, QStringLiteral("微软雅黑"));
    if (yahei.covers(cps)) {
        if (!yahei.announced) {
            yahei.announced = true;
            get_logger().info(QStringLiteral("文本含中文且当前字体不支持，已整句回退到: %1")
                                  .arg(yahei.font.family()));
        }
        return yahei.font;
    }
    Face& simsun = face(simsun_face_, QStringLiteral("SimSun"));
    if (!simsun.announced) {
        simsun.announced = true;
        get_logger().info(
            QStringLiteral("文本含中文且字体支持不足，已整句回退到: %1").arg(simsun.font.family()));
    }
    return simsun.font;
}

// An invalid raw font covers nothing; an empty list counts as covered because the loop never runs.
bool ScrollingTextLogic::Face::covers(const std::vector<char32_t>& cps) const {
    if (!raw.isValid()) {
        return false;
    }
    for (char32_t cp : cps) {
        if (!raw.supportsCharacter(static_cast<uint>(cp))) {
            return false;
        }
    }
    return true;
}

void ScrollingTextLogic::measure_text() {
    // render_font_ must already be chosen, because the advances and static text are built from it.
    const QFontMetricsF fm(render_font_);
    if (segments_.empty()) {
        text_width_ =
            static_cast<int>(fm.horizontalAdvance(single_line_for_drawing(current_text_)));
    } else {
        double total = 0.0;
        // Each piece's advance is written back into its tuple, and paint steps through the pieces
        // by these stored values.
        for (auto& [piece, colour, advance] : segments_) {
            advance = fm.horizontalAdvance(single_line_for_drawing(piece));
            total += advance;
        }
        // The width is truncated, not rounded: pieces of 10.6 and 20.7 give 31.3 and a width of
        // 31.
        text_width_ = static_cast<int>(total);
    }
    // Static text is rebuilt after every measurement so that paint draws layouts made with the
    // same font as the widths.
    prepare_static_text();
}

// ---------------------------------------------------------------- colours

QColor ScrollingTextLogic::validate_color(const QColor& color, const QString& message_type) const {
    try {
        if (!color.isValid()) {
            // An invalid colour becomes the default green before any background check.
            return QColor(kDefaultGreen);
        }
        const QColor bg(config_.gui_config.bg_color);
        // Any colour is kept unless its RGB equals the background's; with an invalid background
        // setting every valid colour is kept.
        if (!bg.isValid() || color.rgb() != bg.rgb()) {
            return color;
        }
        const MessageConfig& m = config_.message_config;
        QColor replacement;
        if (message_type == QLatin1String("report")) {
            replacement = QColor(m.report_color);
        } else if (message_type == QLatin1String("warning")) {
            replacement = QColor(m.warning_color);
        } else if (message_type == QLatin1String("weather")) {
            replacement = QColor(QStringLiteral("#FFF500"));
        } else if (message_type == QLatin1String("custom_text")) {
            replacement =
                QColor(m.custom_text_color.isEmpty() ? kDefaultGreen : m.custom_text_color);
        } else {
            replacement = QColor(kDefaultGreen);
        }
        // The type colour replaces one that clashes with the background, unless it clashes as
        // well; for example, with a "#000000" background and a black report colour, the code falls
        // through to white.
        if (replacement.isValid() && replacement.rgb() != bg.rgb()) {
            return replacement;
        }
        const QString setting = config_.gui_config.bg_color.trimmed().toLower();
        // Only the literal settings "black" and "#000000" lead to white; any other background that
        // matched falls back to yellow.
        return QColor(setting == QLatin1String("black") || setting == QLatin1String("#000000")
                          ? QStringLiteral("#FFFFFF")
                          : QStringLiteral("#FFFF00"));
    } catch (...) {
        // Any exception while reading colours yields white rather than leaving the caption without
        // a colour.
        return QColor(QStringLiteral("#FFFFFF"));
    }
}

QColor ScrollingTextLogic::colour_for_type(const QString& message_type,
                                           const std::optional<QJsonObject>& record) {
    const MessageConfig& m = config_.message_config;
    QString chosen;
    if (message_type == QLatin1String("report")) {
        chosen = m.report_color;
        // A tsunami bulletin scrolls in the colour of its grade.
        try {
            // Only report messages that carry a parsed record are checked; the record is rebuilt
            // as an EventRecord to ask whether it is a tsunami bulletin.
            if (record) {
                const EventRecord stored(*record);
                if (stored.is_tsunami()) {
                    chosen = MessageProcessor::get_message_color(message_type, &stored, m);
                }
            }
        } catch (const std::exception& e) {
            get_logger().error(
                QStringLiteral("获取消息颜色失败: %1").arg(QString::fromUtf8(e.what())));
        }
    } else if (message_type == QLatin1String("warning")) {
        chosen = m.warning_color;
    } else if (message_type == QLatin1String("custom_text")) {
        chosen = m.custom_text_color.isEmpty() ? kDefaultGreen : m.custom_text_color;
    } else {
        chosen = kDefaultGreen;
    }
    // Every chosen colour still goes through validate_color, so a type colour equal to the
    // background is replaced.
    return validate_color(QColor(chosen), message_type);
}

// ---------------------------------------------------------------- content

bool ScrollingTextLogic::update_text(const QString& text, const QString& color,
                                     const CaptionUpdate& update) {
    // A pass in progress is never cut short unless the update is forced; the caller learns of the
    // refusal from the false return.
    if (scrolling_.load() && !update.force) {
        get_logger().debug(
            QStringLiteral("当前正在滚动，忽略新消息: %1 (force=%2)")
                .arg(text, update.force ? QStringLiteral("True") : QStringLiteral("False")));
        return false;
    }
    segments_.clear();
    segment_static_.clear();
    const bool single_line = config_.message_config.force_single_line;
    // With single-line forcing on, line breaks become spaces in the stored text; with it off they
    // stay in current_text_ but are still folded when drawn.
    auto fold = [single_line](QString s) { return single_line ? single_line_for_drawing(s) : s; };

    if (!update.text_color_segments.empty()) {
        QString joined;
        std::vector<std::pair<QString, QString>> pieces;
        for (const auto& [piece, piece_color] : update.text_color_segments) {
            const QString p = fold(piece);
            joined += p;
            // A piece without a colour is drawn white, subject to the background check below.
            pieces.emplace_back(p, piece_color.isEmpty() ? QStringLiteral("#FFFFFF") : piece_color);
        }
        // The joined text is trimmed, while the pieces keep their own spaces; the width therefore
        // comes from the pieces, not from current_text_.
        current_text_ = joined.trimmed();
        // Clearing the type makes apply_config_changes treat a segmented caption as untyped and
        // leave its colours alone.
        current_message_type_.clear();
        current_color_ = validate_color(QColor(Qt::white), QString());
        // The font is chosen from the whole joined text, so all pieces share one font.
        render_font_ = choose_render_font(current_text_);
        for (const auto& [p, c] : pieces) {
            // Empty pieces are dropped so that no zero-width static text is prepared for them.
            if (!p.isEmpty()) {
                segments_.emplace_back(p, validate_color(QColor(c), QString()), 0.0);
            }
        }
        measure_text();
        get_logger().info(QStringLiteral("update_text: 分段着色 %1 段, 总宽 %2")
                              .arg(segments_.size())
                              .arg(text_width_));
    } else {
        current_text_ = fold(text.trimmed());
        const QString& type = update.message_type;
        if (type == QLatin1String("report") || type == QLatin1String("warning") ||
            type == QLatin1String("custom_text")) {
            current_color_ = colour_for_type(type, update.parsed_data);
            get_logger().info(
                QStringLiteral("update_text: 使用配置中的颜色 - 消息类型: %1, 颜色: %2")
                    .arg(type, hex_upper(current_color_)));
        } else {
            current_color_ = validate_color(QColor(color), type);
        }
        current_message_type_ = type;
    }
    current_record_ = update.parsed_data;
    current_image_path_ = update.image_path;
    image_after_text_ = update.image_after_text;

    // A host not yet laid out (width of 1 or less) uses the configured window width as the start
    // position.
    const int x0 = host_->width() > 1 ? host_->width() : config_.gui_config.window_width;
    get_logger().info(
        QStringLiteral("更新文本: %1, 颜色: %2, 图片路径: %3, 窗口尺寸: %4x%5, 初始X位置: %6")
            .arg(current_text_, hex_upper(current_color_),
                 current_image_path_.isEmpty() ? QStringLiteral("无") : current_image_path_)
            .arg(host_->width())
            .arg(host_->height())
            .arg(x0));
    // Subtracting the badge width makes the drawn origin, x_ plus badge width, land exactly on the
    // right edge: width 800 with a 120 px badge gives x_ = 680.
    x_ = x0 - badge_width();
    get_logger().info(QStringLiteral("文本初始位置设置为: %1").arg(x_));

    image_ = QPixmap();
    image_width_ = 0;
    // Set before the timer is started so that is_scrolling reports the new pass at once; tick
    // clears it when the pass ends.
    scrolling_.store(true);
    ++image_task_id_;

    if (segments_.empty()) {
        // The segmented path above has already chosen and measured its font; this handles the
        // plain text.
        render_font_ = choose_render_font(current_text_);
        measure_text();
    }

    // Only a plain caption of a type other than warning switches the badge off; segmented captions
    // and warnings keep it as it is.
    if (segments_.empty() && current_message_type_ != QLatin1String("warning") && badge_enabled_) {
        set_lead_earthquake_badge_flashing(false);
    }

    ensure_timer_running();
    host_->update();
    // Flags the next paint so that the first frame of this content can be logged for latency
    // measurement.
    trace_next_paint_ = latency_trace_enabled();
    return true;
}

void ScrollingTextLogic::prepare_static_text() {
    auto make = [this](const QString& text) {
        QStaticText st(single_line_for_drawing(text));
        st.setTextFormat(Qt::PlainText);
        // AggressiveCaching keeps the laid-out glyphs between frames, so each tick only redraws at
        // a new position.
        st.setPerformanceHint(QStaticText::AggressiveCaching);
        // Prepared with the identity transform, which matches the untransformed painter in paint.
        st.prepare(QTransform(), render_font_);
        return st;
    };
    segment_static_.clear();
    if (!segments_.empty()) {
        for (const auto& seg : segments_) {
            segment_static_.push_back(make(std::get<0>(seg)));
        }
        // Segmented and plain captions never draw together: only one of the two caches holds text
        // at a time.
        static_text_ = QStaticText();
    } else {
        static_text_ = make(current_text_);
    }
}

void ScrollingTextLogic::show_loading_message() {
    try {
        CaptionUpdate u;
        // Forced so that the message replaces a caption even while one is still scrolling.
        u.force = true;
        update_text(loading_text(), kDefaultGreen, u);
        if (no_source_notice_) {
            get_logger().info(QStringLiteral("显示无数据源提示：") + kNoSourceText);
        } else {
            get_logger().info(QStringLiteral("显示加载提示：正在加载数据，请稍后......"));
        }
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("显示加载提示失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void ScrollingTextLogic::set_no_source_notice(bool on) {
    // Repeating the current state does nothing, so a caption already showing is not restarted.
    if (on == no_source_notice_) {
        return;
    }
    no_source_notice_ = on;
    // Only a loading text or notice already on screen is swapped; any other caption keeps
    // scrolling untouched.
    if (current_text_ == kLoadingText || current_text_ == kNoSourceText) {
        show_loading_message();
    }
}

// ---------------------------------------------------------------- badge

int ScrollingTextLogic::badge_width() const {
    // A hidden badge takes no room, so text placement and the end-of-pass test use 0.
    if (!badge_enabled_) {
        return 0;
    }
    if (badge_width_cache_ < 0) {
        const int advance = QFontMetrics(badge_font_).horizontalAdvance(kBadgeText);
        // 28 px of padding with an 88 px minimum: an advance of 40 gives 88, an advance of 100
        // gives 128, and an advance of 0 gives 120.
        badge_width_cache_ = advance > 0 ? std::max(88, advance + 28) : 120;
    }
    return badge_width_cache_;
}

void ScrollingTextLogic::set_lead_earthquake_badge_flashing(bool enabled, int interval_ms,
                                                            const QString& flash_color) {
    if (!enabled) {
        badge_enabled_ = false;
        // Stopping resets the phase to off, so the next start always begins bright.
        badge_phase_on_ = false;
        badge_timer_->stop();
        host_->update();
        return;
    }
    const QColor bright(flash_color);
    badge_bright_ = bright.isValid() ? bright : QColor(QStringLiteral("#FF0000"));
    // The dim phase is fixed; only the bright colour comes from the caller, and an invalid one
    // falls back to red.
    badge_dim_ = QColor(QStringLiteral("#120000"));
    // A value of 0 or less means the default 400 ms; other values are clamped, so 10 becomes 50
    // and 5000 becomes 2000.
    const int interval = interval_ms <= 0 ? 400 : std::clamp(interval_ms, 50, 2000);
    badge_enabled_ = true;
    badge_phase_on_ = true;
    badge_timer_->start(interval);
    host_->repaint();
}

// ---------------------------------------------------------------- frames

int ScrollingTextLogic::compute_interval_ms(int target_fps, double refresh_hz, int* effective_fps) {
    // A target of 0 or less means 30 fps, and a refresh rate under 20 Hz counts as unknown: target
    // 0 with rate 0 gives 30 fps and 33 ms.
    const int target = target_fps <= 0 ? 30 : target_fps;
    int effective = target;
    if (refresh_hz >= 20.0) {
        // The screen caps the target: 60 fps on a 144 Hz screen stays 60 (16 ms), while 120 fps on
        // a 59.94 Hz screen becomes 60 (16 ms).
        effective = std::min(target, round_half_even(refresh_hz));
    }
    effective = std::max(1, effective);
    if (effective_fps != nullptr) {
        *effective_fps = effective;
    }
    // Integer division, floored at 16 ms: 200 fps with an unknown rate gives 5 ms, raised to 16.
    return std::max(16, 1000 / effective);
}

double ScrollingTextLogic::current_refresh_rate() const {
    // Candidates go from most to least specific: the window's screen, the screen under the
    // widget's centre when visible, the primary screen, then every screen; the first reporting at
    // least 20 Hz wins.
    std::vector<QScreen*> candidates;
    if (QWindow* w = host_->window()->windowHandle()) {
        candidates.push_back(w->screen());
    }
    if (host_->isVisible()) {
        candidates.push_back(QGuiApplication::screenAt(host_->mapToGlobal(host_->rect().center())));
    }
    candidates.push_back(QGuiApplication::primaryScreen());
    for (QScreen* s : QGuiApplication::screens()) {
        candidates.push_back(s);
    }
    for (QScreen* s : candidates) {
        // screenAt can return null, so null candidates are skipped rather than dereferenced.
        if (s != nullptr && s->refreshRate() >= 20.0) {
            return s->refreshRate();
        }
    }
    return 0.0;
}

void ScrollingTextLogic::resync_timer(bool force_log) {
    int effective = 0;
    const double hz = current_refresh_rate();
    const int interval = compute_interval_ms(config_.gui_config.target_fps, hz, &effective);
    // The interval is only set when it differs, so resyncing with an unchanged screen leaves the
    // running timer alone.
    const bool changed = interval != interval_ms_;
    if (changed) {
        interval_ms_ = interval;
        timer_->setInterval(interval);
    }
    if (changed || force_log) {
        get_logger().info(
            QStringLiteral("滚动定时器已按当前屏同步: interval=%1ms (target_fps=%2, screen_hz≈%3)")
                .arg(interval_ms_)
                .arg(config_.gui_config.target_fps)
                .arg(hz, 0, 'f', 1));
    }
}

void ScrollingTextLogic::ensure_timer_running() {
    // Restarts only when there is text to move and the widget is visible, matching the two
    // conditions under which tick stops the timer.
    if (!current_text_.isEmpty() && host_->isVisible() && !timer_->isActive()) {
        timer_->start();
        get_logger().debug(QStringLiteral("定时器已恢复运行"));
    }
}

int ScrollingTextLogic::content_width() const {
    const bool has_image = !image_.isNull();
    if (image_after_text_ && has_image && text_width_ > 0) {
        // The 10 px gap between text and a trailing picture matches the image position in paint:
        // text 300 and image 50 give 360.
        return text_width_ + 10 + image_width_;
    }
    return (has_image ? image_width_ : 0) + (current_text_.isEmpty() ? 0 : text_width_);
}

void ScrollingTextLogic::tick() {
    if (!host_->isVisible()) {
        // Frames are not produced while hidden; on_show restarts the timer.
        timer_->stop();
        return;
    }
    if (current_text_.isEmpty()) {
        scrolling_.store(false);
        timer_->stop();
        get_logger().debug(QStringLiteral("定时器已暂停（无内容或不可见）"));
        return;
    }
    // restart() returns the milliseconds since the last start and starts again, so dt is the real
    // gap between ticks, not the nominal interval.
    double dt = clock_.isValid() ? static_cast<double>(clock_.restart()) / 1000.0 : 0.0;
    if (!clock_.isValid()) {
        clock_.start();
    }
    // Steps longer than 0.1 s are capped so a stalled event loop does not make the text jump.
    dt = std::min(dt, 0.1);
    // A speed that failed validation must still move the text and finish each pass.
    const double speed = std::clamp(config_.gui_config.text_speed, 0.1, 20.0) * 60.0;
    // Speed is in pixels per second: a setting of 2 gives 120 px/s, and a 16 ms tick moves 1.92
    // px.
    x_ -= speed * dt;
    const int width = content_width();
    // The pass ends when the right edge of the content, x_ plus badge width plus content width,
    // has passed the left window edge, or when there is no content to show.
    if (width <= 0 || x_ + badge_width() + width < 0) {
        scrolling_.store(false);
        Q_EMIT scroll_completed();
        return;
    }
    host_->update();
}

// ---------------------------------------------------------------- screens

void ScrollingTextLogic::track_screen() {
    QWindow* w = host_->window()->windowHandle();
    if (w == nullptr) {
        // Retries every 200 ms until the native window exists.
        QTimer::singleShot(200, this, &ScrollingTextLogic::track_screen);
        return;
    }
    // The QPointer becomes null if the window is destroyed, so a new window is tracked and
    // connected, while the same window is never connected twice.
    if (tracked_window_ == w) {
        return;
    }
    tracked_window_ = w;
    connect(w, &QWindow::screenChanged, this, [this](QScreen* s) { handle_screen(s, false); });
    handle_screen(w->screen(), true);
}

void ScrollingTextLogic::handle_screen(QScreen* screen, bool /*initial*/) {
    if (screen == nullptr) {
        return;
    }
    const QString name = screen->name();
    double hz = screen->refreshRate();
    // A screen reporting under 20 Hz is treated as unknown and the rate is looked up among the
    // other candidates.
    if (hz < 20.0) {
        hz = current_refresh_rate();
    }
    int dpr = 100;
    const double ratio = screen->devicePixelRatio();
    if (ratio > 0.0) {
        // Stored as a percentage clamped to 50..400: a ratio of 1.25 gives 125 and a ratio of 5
        // gives 400.
        dpr = std::clamp(round_half_even(ratio * 100.0), 50, 400);
    }
    const bool changed =
        name != last_screen_name_ || std::abs(hz - last_refresh_) >= 0.5 || dpr != last_dpr_pct_;
    // The timer is resynced even when nothing counted as changed, since the screen's rate may
    // still differ from the current interval.
    resync_timer(false);
    if (changed) {
        last_screen_name_ = name;
        last_refresh_ = hz;
        last_dpr_pct_ = dpr;
        get_logger().info(QStringLiteral("窗口已切换显示器: name=%1, refresh≈%2Hz, dpr=%3")
                              .arg(name.isEmpty() ? QStringLiteral("?") : name)
                              .arg(hz, 0, 'f', 1)
                              .arg(dpr / 100.0, 0, 'f', 2));
        host_->update();
    }
}

void ScrollingTextLogic::on_show() {
    // The window handle may only exist once the widget is shown, so screen tracking is attempted
    // again here.
    track_screen();
    resync_timer(false);
    host_->update();
    ensure_timer_running();
}

void ScrollingTextLogic::on_hide() {
    // Stopping on hide saves wakeups; tick would also stop the timer on its next call.
    timer_->stop();
}

// ---------------------------------------------------------------- configuration

void ScrollingTextLogic::apply_config_changes() {
    const GUIConfig& g = config_.gui_config;
    get_logger().info(
        QStringLiteral("滚动速度已更新（配置热修改）: %1").arg(g.text_speed, 0, 'f', 1));

    // Fonts are resolved again only when the font setting changed.
    const bool font_changed = !(font_request() == font_request_);
    if (font_changed) {
        rebuild_caption_font(false);
        get_logger().info(
            QStringLiteral("字体已更新: %1, %2pt, 加粗=%3, 倾斜=%4")
                .arg(caption_font_.family())
                .arg(g.font_size)
                .arg(g.font_bold ? QStringLiteral("True") : QStringLiteral("False"),
                     g.font_italic ? QStringLiteral("True") : QStringLiteral("False")));
    }

    // The log is forced so that every configuration change records the interval in use.
    resync_timer(true);
    apply_background();

    const bool typed = !current_text_.isEmpty() && !current_message_type_.isEmpty();
    // The record stays with the text, so a tsunami bulletin keeps the colour of its grade.
    if (typed && current_message_type_ != QLatin1String("weather")) {
        current_color_ = colour_for_type(current_message_type_, current_record_);
    }
    // The text, coloured pieces included, is measured again with the new font, and always
    // for a typed message, whose colour may have changed.
    if (!current_text_.isEmpty() && (font_changed || typed)) {
        // The render font is chosen again from the new caption font; without this the old font
        // would keep being drawn after a font change.
        render_font_ = choose_render_font(current_text_);
        measure_text();
    }
    if (typed) {
        host_->update();
    }
}

// ---------------------------------------------------------------- pictures

void ScrollingTextLogic::preload_image_url(const QString& url) {
    get_logger().debug(QStringLiteral("图片预加载暂未启用: %1").arg(url.left(60)));
}

void ScrollingTextLogic::replace_current_image(const QString& path) {
    get_logger().debug(QStringLiteral("字幕配图暂未启用: %1").arg(path));
}

// ---------------------------------------------------------------- painting

void ScrollingTextLogic::paint(QPainter& p) {
    try {
        const double w = host_->width();
        const double h = host_->height();
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        // The whole widget is filled every frame, so no text from earlier frames remains.
        p.fillRect(QRectF(0, 0, w, h), background_);

        const int bw = badge_width();
        if (badge_enabled_) {
            // The badge box alternates between the bright and dim colours each time the badge
            // timer fires.
            p.fillRect(QRectF(0, 0, bw, h), badge_phase_on_ ? badge_bright_ : badge_dim_);
            p.setFont(badge_font_);
            p.setPen(Qt::white);
            p.drawText(QRectF(0, 0, bw, h), Qt::AlignCenter | Qt::TextSingleLine, kBadgeText);
        }

        if (!current_text_.isEmpty()) {
            // The content starts to the right of the badge: x_ plus badge width, which equals the
            // window width at the start of a pass.
            const double origin = x_ + bw;
            double text_x = origin;
            double image_x = origin;
            if (!image_.isNull()) {
                if (image_after_text_) {
                    image_x = origin + text_width_ + 10;
                } else {
                    // A picture placed before the text pushes the text right by the picture's
                    // width.
                    text_x = origin + image_width_;
                }
            }
            if (badge_enabled_) {
                // The clip keeps scrolled text from drawing over the badge; its width never falls
                // below 1 px.
                p.setClipRect(QRectF(bw, 0, std::max(1.0, w - bw), h));
            }
            p.setFont(render_font_);
            if (!segments_.empty()) {
                double x = text_x;
                for (std::size_t i = 0; i < segments_.size(); ++i) {
                    const auto& [piece, colour, advance] = segments_[i];
                    // Pieces wholly off screen are skipped, with 2 px of slack on the left for
                    // glyphs drawn past their advance.
                    if (x + advance + 2 >= 0 && x <= w) {
                        const QSizeF size = segment_static_[i].size();
                        p.setPen(colour);
                        // Each piece is centred vertically by its own laid-out height.
                        p.drawStaticText(QPointF(x, (h - size.height()) / 2.0), segment_static_[i]);
                    }
                    x += advance;
                }
            } else if (text_x + text_width_ >= 0 && text_x <= w) {
                const QSizeF size = static_text_.size();
                p.setPen(current_color_);
                p.drawStaticText(QPointF(text_x, (h - size.height()) / 2.0), static_text_);
            }
            if (!image_.isNull()) {
                // The pixmap height is divided by its device pixel ratio so the picture is centred
                // by its height in logical pixels.
                const double ih = image_.height() / image_.devicePixelRatio();
                p.drawPixmap(QPointF(image_x, (h - ih) / 2.0), image_);
            }
            // Clipping is switched off again so that the badge clip does not carry into any later
            // drawing with this painter.
            p.setClipping(false);
        }
        if (!first_paint_logged_) {
            first_paint_logged_ = true;
            get_logger().debug(QStringLiteral("字幕首帧已绘制"));
        }
        if (trace_next_paint_) {
            trace_next_paint_ = false;
            get_logger().debug(QStringLiteral("[latency] 新内容首帧已绘制"));
        }
    } catch (const std::exception& e) {
        // Exceptions are logged with a stack trace and do not leave paint; the frame is left as
        // far as it was drawn.
        get_logger().error(QStringLiteral("绘制失败: %1\n%2")
                               .arg(QString::fromUtf8(e.what()), platform::current_stack_trace()));
    }
}

}  // namespace lumaris
