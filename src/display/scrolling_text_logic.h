#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRawFont>
#include <QStaticText>
#include <QString>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <optional>
#include <vector>

class QPainter;
class QScreen;
class QWidget;

namespace lumaris {

struct ConfigData;

// Optional parts of a caption update.
struct CaptionUpdate {
    QString image_path;
    bool force = false;
    QString message_type;  // "report", "warning", "weather", "custom_text" or empty
    std::optional<QJsonObject> parsed_data;
    QString fallback_image_path;  // accepted and ignored
    bool image_after_text = false;
    // Pieces of text with their "#RRGGBB" colours; when present they replace the text.
    std::vector<std::pair<QString, QString>> text_color_segments;
};

// The caption logic shared by the software and the OpenGL widget: one line of text that
// enters at the right edge and moves left at a constant speed, with the warning badge.
// Lives on the user-interface thread.
class ScrollingTextLogic : public QObject {
    Q_OBJECT

public:
    static const QString kLoadingText;
    // Shown instead of the loading text while no enabled source can be dialled.
    static const QString kNoSourceText;
    static const QString kBadgeText;

    ScrollingTextLogic(QWidget* host, ConfigData& config);
    ~ScrollingTextLogic() override;

    bool update_text(const QString& text, const QString& color, const CaptionUpdate& update = {});
    bool is_scrolling() const { return scrolling_.load(); }
    // Puts up the loading text, or the no-source notice while that is on.
    void show_loading_message();
    // Switches the notice on or off; a loading text or notice on screen is replaced at once.
    void set_no_source_notice(bool on);
    bool no_source_notice() const { return no_source_notice_; }
    QString loading_text() const { return no_source_notice_ ? kNoSourceText : kLoadingText; }
    void set_lead_earthquake_badge_flashing(bool enabled, int interval_ms = 400,
                                            const QString& flash_color = QStringLiteral("#FF0000"));
    void apply_config_changes();
    // Pictures beside the text (remote images are fetched ahead, local ones replace the
    // current image).
    void preload_image_url(const QString& url);
    void replace_current_image(const QString& path);

    QString current_text() const { return current_text_; }
    QColor current_color() const { return current_color_; }
    QString current_message_type() const { return current_message_type_; }
    void set_current_message_type(const QString& type) { current_message_type_ = type; }
    QString current_image_path() const { return current_image_path_; }
    QTimer* timer() { return timer_; }

    // Host widget hooks.
    void paint(QPainter& painter);
    void on_show();
    void on_hide();

    // Read by tests and the measuring tools.
    double x_position() const { return x_; }
    int badge_width() const;
    int text_width() const { return text_width_; }
    int frame_interval_ms() const { return interval_ms_; }
    bool badge_enabled() const { return badge_enabled_; }
    bool badge_phase_on() const { return badge_phase_on_; }
    QFont render_font() const { return render_font_; }
    QFont caption_font() const { return caption_font_; }
    const std::vector<std::tuple<QString, QColor, double>>& segments() const { return segments_; }

    // Frame interval for a target rate and a screen refresh rate (0: unknown).
    static int compute_interval_ms(int target_fps, double refresh_hz, int* effective_fps = nullptr);
    // Family the toolkit should be asked for, following aliases and installed variants.
    static QString _resolve_font_family(const QString& family, int point_size);

    // One frame step; the timer calls it, tests may too.
    void tick();

Q_SIGNALS:
    void scroll_completed();

private:
    QColor colour_for_type(const QString& message_type, const std::optional<QJsonObject>& record);
    QColor validate_color(const QColor& color, const QString& message_type) const;
    // The font settings as written (an empty family counts as "SimSun").
    struct FontRequest {
        QString family;
        int size = 0;
        bool bold = false;
        bool italic = false;
        bool operator==(const FontRequest&) const = default;
    };
    // A font with its primary face, for coverage checks; `announced` once its fallback was
    // logged.
    struct Face {
        QFont font;
        QRawFont raw;
        bool announced = false;
        bool covers(const std::vector<char32_t>& code_points) const;
    };
    FontRequest font_request() const;
    // The caption font from the settings, resolved once per font setting.
    void rebuild_caption_font(bool log);
    // _resolve_font_family at the current size, asked once per family and font setting.
    QString resolve_family(const QString& family);
    // The caption font in `family` (empty: as it is), made on first use.
    Face& face(std::optional<Face>& slot, const QString& family);
    QFont choose_render_font(const QString& text);
    // Text width and the advance of each coloured piece in the render font.
    void measure_text();
    // The background colour from the settings (black when it is not a colour) and the window
    // palette.
    void apply_background();
    void ensure_timer_running();
    void resync_timer(bool force_log);
    double current_refresh_rate() const;
    void track_screen();
    void handle_screen(QScreen* screen, bool initial);
    void prepare_static_text();
    int content_width() const;

    QWidget* host_;
    ConfigData& config_;

    double x_ = 0.0;
    QString current_text_;
    bool no_source_notice_ = false;
    QColor current_color_ = QColor(QStringLiteral("#01FF00"));
    QString current_message_type_;
    std::optional<QJsonObject> current_record_;
    QString current_image_path_;
    QPixmap image_;
    bool image_after_text_ = false;
    std::vector<std::tuple<QString, QColor, double>> segments_;
    std::vector<QStaticText> segment_static_;
    QStaticText static_text_;
    int text_width_ = 0;
    int image_width_ = 0;
    QFont caption_font_;
    FontRequest font_request_;  // what caption_font_ was built from
    QHash<QString, QString> resolved_families_;
    std::optional<Face> caption_face_;
    std::optional<Face> yahei_face_;  // whole-sentence fallbacks
    std::optional<Face> simsun_face_;
    QFont badge_font_;  // the caption font in bold
    QColor background_ = QColor(Qt::black);
    QFont render_font_;
    std::atomic<bool> scrolling_{false};
    int image_task_id_ = 0;
    QElapsedTimer clock_;
    QTimer* timer_ = nullptr;
    int interval_ms_ = 33;

    bool badge_enabled_ = false;
    bool badge_phase_on_ = false;
    QColor badge_bright_ = QColor(QStringLiteral("#FF0000"));
    QColor badge_dim_ = QColor(QStringLiteral("#120000"));
    QTimer* badge_timer_ = nullptr;
    mutable int badge_width_cache_ = -1;

    QPointer<QWindow> tracked_window_;
    QString last_screen_name_;
    double last_refresh_ = 0.0;
    int last_dpr_pct_ = 100;
    bool first_paint_logged_ = false;
    bool trace_next_paint_ = false;  // latency measurements only
};

}  // namespace lumaris
