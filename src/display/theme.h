#pragma once

#include <QDialog>
#include <QLatin1String>
#include <QMessageBox>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class QLabel;
class QWidget;

namespace lumaris {

// Dialogs stay light on a dark desktop theme: a style sheet alone does not cover what the
// palette paints, so every dialog gets both.
inline constexpr QLatin1String LIGHT_DIALOG_BG{"#FFFFFF"};
inline constexpr QLatin1String LIGHT_DIALOG_TEXT{"#1F2937"};

inline constexpr QLatin1String LIGHT_SCROLLBAR_QSS{
    "QScrollBar:vertical { background: #F3F1ED; width: 10px; margin: 0px; border: none; }\n"
    "QScrollBar:horizontal { background: #F3F1ED; height: 10px; margin: 0px; border: none; }\n"
    "QScrollBar::handle:vertical { background: #C8C4BC; border-radius: 5px; min-height: 28px; }\n"
    "QScrollBar::handle:horizontal { background: #C8C4BC; border-radius: 5px; min-width: 28px; }\n"
    "QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: "
    "#A8A49C; }\n"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical,\n"
    "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; height: 0px; "
    "border: none; background: none; }\n"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical,\n"
    "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: #F3F1ED; }\n"
    "QAbstractScrollArea::corner { background: #F3F1ED; }\n"};

inline constexpr QLatin1String LIGHT_MESSAGE_BOX_QSS{
    "QMessageBox { background-color: #FFFFFF; }\n"
    "QMessageBox QLabel { background-color: #FFFFFF; color: #1F2937; }\n"
    "QMessageBox QPushButton { background-color: #F3F1ED; color: #1F2937; border: 1px solid "
    "#E5E2DC; border-radius: 8px; padding: 6px 16px; min-width: 70px; }\n"
    "QMessageBox QPushButton:hover { background-color: #EAE7E1; }\n"};

// The settings window's palette: page, cards, inputs, text, secondary text, borders, accent.
inline constexpr QLatin1String SETTINGS_PAGE_BG{"#F3F1ED"};
inline constexpr QLatin1String SETTINGS_CARD_BG{"#F7F5F1"};
inline constexpr QLatin1String SETTINGS_INPUT_BG{"#FFFEFC"};
inline constexpr QLatin1String SETTINGS_TEXT{"#1F2937"};
inline constexpr QLatin1String SETTINGS_SECONDARY_TEXT{"#6B7280"};
inline constexpr QLatin1String SETTINGS_BORDER{"#E5E2DC"};
inline constexpr QLatin1String SETTINGS_ACCENT{"#3B82F6"};

// The settings window's whole style in one sheet, applied once to the dialog: cards
// ("settingsCard", titles "cardTitle"), hints (property role=hint), text fields, check and
// radio marks, buttons ("primaryButton"), tabs, plus the light dialog and scroll-bar
// styles. Spin and combo boxes keep the palette's drawing (their arrows need no sheet).
QString settings_window_stylesheet();

// Window, base and button roles take the background; window text, text and button text the
// text colour; the widget fills its background.
void apply_light_palette(QWidget* widget, const QString& bg_color = QStringLiteral("#FFFFFF"),
                         const QString& text_color = QStringLiteral("#1F2937"));
// The settings window's palette: page background, inputs, text, accent for selections.
void apply_settings_palette(QWidget* widget);

// Dialog background, transparent labels and frames, borderless scroll areas and the
// settings scroll body ("settingsScrollBody") in the background colour.
QString light_dialog_stylesheet(const QString& bg_color = QStringLiteral("#FFFFFF"));

// Modal light message boxes.
void show_info(QWidget* parent, const QString& title, const QString& text);
void show_warning(QWidget* parent, const QString& title, const QString& text);
void show_critical(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton show_question(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
    QMessageBox::StandardButton default_button = QMessageBox::Yes);
// An empty light message box for callers that add their own buttons; owned by the caller.
// Closing it never ends the program, with or without a parent.
std::unique_ptr<QMessageBox> styled_message_box(QWidget* parent);

// The 48 standard colours of the picker, six rows of eight.
inline constexpr std::array<QLatin1String, 48> COLORS_48 = {
    QLatin1String("#000000"), QLatin1String("#FFFFFF"), QLatin1String("#FF0000"),
    QLatin1String("#00FF00"), QLatin1String("#0000FF"), QLatin1String("#FFFF00"),
    QLatin1String("#FF00FF"), QLatin1String("#00FFFF"),

    QLatin1String("#800000"), QLatin1String("#008000"), QLatin1String("#000080"),
    QLatin1String("#808000"), QLatin1String("#800080"), QLatin1String("#008080"),
    QLatin1String("#808080"), QLatin1String("#C0C0C0"),

    QLatin1String("#FF8080"), QLatin1String("#FF4040"), QLatin1String("#FF0000"),
    QLatin1String("#CC0000"), QLatin1String("#990000"), QLatin1String("#660000"),
    QLatin1String("#FFC0C0"), QLatin1String("#FFA0A0"),

    QLatin1String("#80FF80"), QLatin1String("#40FF40"), QLatin1String("#00FF00"),
    QLatin1String("#00CC00"), QLatin1String("#009900"), QLatin1String("#006600"),
    QLatin1String("#C0FFC0"), QLatin1String("#A0FFA0"),

    QLatin1String("#8080FF"), QLatin1String("#4040FF"), QLatin1String("#0000FF"),
    QLatin1String("#0000CC"), QLatin1String("#000099"), QLatin1String("#000066"),
    QLatin1String("#C0C0FF"), QLatin1String("#A0A0FF"),

    QLatin1String("#FFFF80"), QLatin1String("#FFFF40"), QLatin1String("#FFFF00"),
    QLatin1String("#CCCC00"), QLatin1String("#999900"), QLatin1String("#666600"),
    QLatin1String("#FFFFC0"), QLatin1String("#FFFFA0"),
};

// Modal colour picker for the report, warning and custom-text colours.
class Color48Picker : public QDialog {
    Q_OBJECT

public:
    explicit Color48Picker(const QString& initial_color = QStringLiteral("#000000"),
                           const std::optional<QString>& default_color = std::nullopt,
                           QWidget* parent = nullptr);

    // Upper-case "#RRGGBB".
    QString get_color() const { return selected_; }
    std::optional<QString> default_color() const { return default_; }

Q_SIGNALS:
    void colorSelected(const QString& color);

private:
    void select(const QString& color);
    void open_custom_dialog();
    void confirm();

    QString selected_;
    std::optional<QString> default_;
    QLabel* swatch_ = nullptr;
    QLabel* color_text_ = nullptr;
};

}  // namespace lumaris
