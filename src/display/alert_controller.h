#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace lumaris {

struct ConfigData;
class EventRecord;
class ScrollingTextLogic;

// Pieces of caption text with their "#RRGGBB" colours.
using ColorSegments = std::vector<std::pair<QString, QString>>;

enum class AlertState { IDLE = 0, HINT = 1, FINAL = 2 };

// Hint texts of the two alert levels.
QString alert_hint_text(const QString& level);

// "flash", "alert" or empty for a record: Japanese and Taiwanese sources and records
// without a positive epicentral intensity get no hint.
QString hint_level_for_record(const EventRecord& record);

// The warning text with the hint appended (never inserted into it), as one text and as
// coloured segments.
struct HintComposition {
    QString text;
    ColorSegments segments;
};
HintComposition compose_hint_text(const QString& live_text, const QString& hint,
                                  const QString& live_color, const QString& hint_color);

// Hint segments for a warning shown from the rotation; none when alerts are off, the text
// is empty or the record gives no hint. `intensity_result` is accepted and ignored.
std::optional<ColorSegments> build_warning_hint_segments(const ConfigData& config,
                                                         const EventRecord& parsed_data,
                                                         const QJsonObject* intensity_result,
                                                         const QString& live_text);

// The early-warning alert sequence on the caption: the badge flashes and the warning is
// shown once with a safety hint, then as plain warning text. Lives on the user-interface
// thread; trigger and cancel may be called from any thread.
class AlertController : public QObject {
    Q_OBJECT

public:
    // How long a trigger from another thread waits for the user-interface thread.
    static constexpr int kCrossThreadWaitMs = 5000;
    static constexpr int kMinHintMs = 100;
    static constexpr int kMaxHintMs = 86'400'000;

    AlertController(ScrollingTextLogic* scrolling_text, const ConfigData& config,
                    QObject* parent = nullptr);
    ~AlertController() override;

    // The main window swaps the caption widget; the running sequence carries on with the new one.
    void set_caption(ScrollingTextLogic* scrolling_text);
    ScrollingTextLogic* scrolling_text() const { return scrolling_text_.data(); }

    // True when a sequence was started; a caller that gets false shows the warning normally.
    // `intensity_result` is accepted and ignored.
    bool trigger(const EventRecord& parsed_data, const QJsonObject* intensity_result,
                 const QString& text, const QString& color = QStringLiteral("#FF0000"),
                 bool simulate = false);
    // Ends the running sequence; with an id only when it is that event's sequence.
    void cancel(const QString& event_id = QString());
    // Called first on every scroll completion; true when it ended the hint phase.
    bool consume_scroll_completed_for_hint_phase();
    bool alert_sequence_active() const { return state_ != AlertState::IDLE; }
    // Stops everything without signals (window closing).
    void dispose();

    AlertState state() const { return state_; }
    QString current_event_id() const { return current_event_id_; }
    QString current_level() const { return current_level_; }
    int current_intensity() const { return current_intensity_; }
    QString hint_text() const { return hint_text_; }
    const ColorSegments& hint_segments() const { return hint_segments_; }
    int hint_timer_interval_ms() const;
    bool hint_timer_active() const;

    static int level_weight(const QString& level);

Q_SIGNALS:
    void sequence_started(const QString& event_id, const QString& level);
    void sequence_finished(const QString& event_id);

private:
    bool trigger_here(const QJsonObject& parsed_data, const QString& text, const QString& color,
                      bool simulate);
    bool trigger_from_other_thread(const QJsonObject& parsed_data, const QString& text,
                                   const QString& color, bool simulate);
    void cancel_here(const QString& event_id);
    QString _evaluate_level(const EventRecord& record) const;
    void _enter_hint_phase(const EventRecord& record);
    void _enter_final_phase();
    int hint_interval_for(const EventRecord& record) const;
    void stop_badge();
    void reset_to_idle();
    QString warning_color() const;

    QPointer<ScrollingTextLogic> scrolling_text_;
    const ConfigData& config_;
    AlertState state_ = AlertState::IDLE;
    QString current_event_id_;
    QString current_level_ = QStringLiteral("none");
    int current_intensity_ = 0;
    QString formatted_text_;
    QString formatted_color_ = QStringLiteral("#FF0000");
    QString hint_text_;
    ColorSegments hint_segments_;
    QTimer* hint_timer_ = nullptr;
};

}  // namespace lumaris
