/*
 * Gives dialogs a fixed light look on any desktop theme. Palette helpers fill the colour roles
 * that a style sheet leaves alone, and the style-sheet builders supply the matching rules; the
 * settings variants layer their colours over the plain light ones. Every message box comes from
 * styled_message_box, which combines both and stops the box from quitting the program. The show_*
 * functions set icon, text and buttons on such a box and run it modally. In Color48Picker, the
 * grid, the custom-colour button and the reset button all route through select, which normalizes
 * the choice and refreshes the preview; confirm emits the stored colour and accepts.
 */
#include "display/theme.h"

#include "base/logger.h"

#include <QColor>
#include <QColorDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace lumaris {

namespace {

// Upper-case "#RRGGBB", or none for text that is not a colour.
std::optional<QString> normalized_hex(const QString& raw) {
    // Surrounding whitespace is dropped first, so " #ff0000 " is accepted; blank text gives none
    // without parsing.
    const QString s = raw.trimmed();
    if (s.isEmpty()) {
        return std::nullopt;
    }
    // Named colours and short hex forms are accepted here as well, for example "red" or "#f00".
    const QColor c = QColor::fromString(s);
    if (!c.isValid()) {
        return std::nullopt;
    }
    // The name is lower-case "#rrggbb" with any alpha dropped, so "#f00" ends up as "#FF0000"
    // after the upper-casing.
    return c.name(QColor::HexRgb).toUpper();
}

// The fallback is parsed without a check, so it must itself be valid text or the result is an
// invalid colour.
QColor colour_or(const QString& text, const QString& fallback) {
    const QColor c = QColor::fromString(text.trimmed());
    return c.isValid() ? c : QColor::fromString(fallback);
}

// The unique_ptr owns the box, and the box is destroyed as soon as exec() returns; it offers only
// an OK button.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    std::unique_ptr<QMessageBox> box = styled_message_box(parent);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok);
    box->exec();
}

// The placeholders map as %1 background, %2 text, %3 padding, %4 optional bold declaration, %5
// hover and %6 pressed. The multi-argument arg fills them in one pass, so a value containing "%"
// is not substituted again.
QString button_qss(const QString& bg, const QString& fg, const QString& padding,
                   const QString& hover, const QString& pressed, bool bold) {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: none; "
               "border-radius: 4px; padding: %3; font-size: 13px;%4 }\n"
               "QPushButton:hover { background-color: %5; }\n"
               "QPushButton:pressed { background-color: %6; }")
        .arg(bg, fg, padding, bold ? QStringLiteral(" font-weight: bold;") : QString(), hover,
             pressed);
}

// Shared by the picker's "current" and "custom" section labels.
const QString kSectionLabelQss = QStringLiteral("font-size: 13px; color: #333333;");

}  // namespace

// Colour text that is empty or does not parse falls back to the light defaults. All three colour
// groups are set, so inactive and disabled states match the active one.
void apply_light_palette(QWidget* widget, const QString& bg_color, const QString& text_color) {
    if (widget == nullptr) {
        return;
    }
    const QColor bg = colour_or(bg_color, LIGHT_DIALOG_BG);
    const QColor fg = colour_or(text_color, LIGHT_DIALOG_TEXT);
    // Starts from the widget's own palette, so roles not named below keep their current colours.
    QPalette pal = widget->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, bg);
        pal.setColor(group, QPalette::Base, bg);
        pal.setColor(group, QPalette::Button, bg);
        pal.setColor(group, QPalette::WindowText, fg);
        pal.setColor(group, QPalette::Text, fg);
        pal.setColor(group, QPalette::ButtonText, fg);
    }
    widget->setPalette(pal);
    // Without auto-fill, the Window colour set above is not painted behind the widget.
    widget->setAutoFillBackground(true);
}

// The order matters. The light call first sets every group to the page colours, and the loop below
// then overrides only Active and Inactive, so disabled inputs keep the page background.
void apply_settings_palette(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    apply_light_palette(widget, SETTINGS_PAGE_BG, SETTINGS_TEXT);
    QPalette pal = widget->palette();
    // Inputs and buttons take the input background, and selections take the accent with white
    // text.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Base, QColor(SETTINGS_INPUT_BG));
        pal.setColor(group, QPalette::Button, QColor(SETTINGS_INPUT_BG));
        pal.setColor(group, QPalette::Highlight, QColor(SETTINGS_ACCENT));
        pal.setColor(group, QPalette::HighlightedText, Qt::white);
        pal.setColor(group, QPalette::PlaceholderText, QColor(SETTINGS_SECONDARY_TEXT));
    }
    // Disabled text in all widgets is drawn in the secondary text colour.
    pal.setColor(QPalette::Disabled, QPalette::Text, QColor(SETTINGS_SECONDARY_TEXT));
    pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(SETTINGS_SECONDARY_TEXT));
    widget->setPalette(pal);
}

QString light_dialog_stylesheet(const QString& bg_color) {
    // Blank or whitespace-only text selects LIGHT_DIALOG_BG; any other text is inserted trimmed
    // but not validated.
    const QString bg = bg_color.trimmed().isEmpty() ? QString(LIGHT_DIALOG_BG) : bg_color.trimmed();
    // Scroll areas are frames too: they are named again after the frame rule so that
    // theirs wins.
    return QStringLiteral(
               "QDialog { background-color: %1; }\n"
               "QDialog QLabel, QDialog QCheckBox, QDialog QRadioButton, QDialog QFrame { "
               "background: transparent; }\n"
               "QScrollArea, QDialog QScrollArea { background-color: %1; border: none; }\n"
               "QWidget#settingsScrollBody { background-color: %1; }\n")
        .arg(bg);
}

// The result is the light dialog sheet on the page background, then the settings rules, then the
// scroll-bar rules. At equal specificity a later rule wins, so rules appended later override
// earlier ones.
QString settings_window_stylesheet() {
    QString qss = light_dialog_stylesheet(SETTINGS_PAGE_BG);
    // The placeholders map as %1 page, %2 card, %3 input, %4 text, %5 secondary text, %6 border
    // and %7 accent, matching the order of the arguments below.
    qss += QStringLiteral(
               "QDialog#settingsWindow { background-color: %1; }\n"
               "QDialog#settingsWindow QLabel, QDialog#settingsWindow QCheckBox, "
               "QDialog#settingsWindow QRadioButton { color: %4; }\n"
               "QFrame#settingsCard { background-color: %2; border: 1px solid %6; "
               "border-radius: 10px; }\n"
               "QLabel#cardTitle { font-size: 15px; font-weight: bold; color: %4; }\n"
               "QLabel[role=\"hint\"] { color: %5; font-size: 12px; }\n"
               "QLineEdit, QPlainTextEdit { background-color: %3; color: %4; "
               "border: 1px solid %6; border-radius: 6px; padding: 3px 6px; }\n"
               "QLineEdit:focus, QPlainTextEdit:focus { border-color: %7; }\n"
               "QLineEdit:disabled { color: %5; }\n"
               "QCheckBox::indicator, QRadioButton::indicator { width: 14px; height: 14px; "
               "background-color: %3; border: 1px solid #A8A49C; }\n"
               "QCheckBox::indicator { border-radius: 3px; }\n"
               "QRadioButton::indicator { border-radius: 8px; }\n"
               "QCheckBox::indicator:checked, QRadioButton::indicator:checked { "
               "background-color: %7; border-color: %7; }\n"
               "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { "
               "background-color: %6; }\n"
               "QPushButton { background-color: %3; color: %4; border: 1px solid %6; "
               "border-radius: 6px; padding: 5px 12px; }\n"
               "QPushButton:hover { border-color: %7; }\n"
               "QPushButton:disabled { color: %5; }\n"
               "QPushButton#primaryButton { background-color: %7; color: white; border: none; }\n"
               "QPushButton#primaryButton:hover { background-color: #2563EB; }\n"
               "QTabWidget::pane { border: none; background-color: %1; }\n"
               "QTabBar::tab { background: transparent; color: %5; padding: 6px 8px; "
               "border: none; }\n"
               "QTabBar::tab:selected { color: %7; border-bottom: 2px solid %7; }\n"
               "QWidget#settingsBottomBar { background-color: %1; border-top: 1px solid %6; }\n")
               .arg(SETTINGS_PAGE_BG, SETTINGS_CARD_BG, SETTINGS_INPUT_BG, SETTINGS_TEXT,
                    SETTINGS_SECONDARY_TEXT, SETTINGS_BORDER, SETTINGS_ACCENT);
    // Appended last, so these scroll-bar rules come after every other rule in the sheet.
    qss += LIGHT_SCROLLBAR_QSS;
    return qss;
}

// The caller owns the box, and deleting it closes it.
std::unique_ptr<QMessageBox> styled_message_box(QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    // Closing a box that is the last visible window would otherwise quit the application.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    // The palette covers what the sheet below does not style, such as the box's own drawing roles.
    apply_light_palette(box.get(), LIGHT_DIALOG_BG, LIGHT_DIALOG_TEXT);
    box->setStyleSheet(LIGHT_MESSAGE_BOX_QSS);
    return box;
}

void show_info(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Information, title, text);
}

void show_warning(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Warning, title, text);
}

void show_critical(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Critical, title, text);
}

// Returns whichever standard button ends the box; the default button is the one Enter triggers.
QMessageBox::StandardButton show_question(QWidget* parent, const QString& title,
                                          const QString& text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
    std::unique_ptr<QMessageBox> box = styled_message_box(parent);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(title);
    box->setText(text);
    box->setStandardButtons(buttons);
    box->setDefaultButton(default_button);
    box->exec();
    // Closing the box counts as its escape button (the toolkit records it as clicked).
    return box->standardButton(box->clickedButton());
}

// ---------------------------------------------------------------- colour picker

Color48Picker::Color48Picker(const QString& initial_color,
                             const std::optional<QString>& default_color, QWidget* parent)
    : QDialog(parent) {
    // Invalid non-blank text is logged and replaced by black; blank text becomes black without a
    // log entry.
    const std::optional<QString> initial = normalized_hex(initial_color);
    if (!initial && !initial_color.trimmed().isEmpty()) {
        get_logger().debug(
            QStringLiteral("颜色选择器: 初始颜色无效，使用 #000000: %1").arg(initial_color));
    }
    selected_ = initial.value_or(QStringLiteral("#000000"));
    // A default that does not normalize is dropped, and then no reset button is built.
    if (default_color) {
        default_ = normalized_hex(*default_color);
    }

    setWindowTitle(QStringLiteral("选择颜色"));
    setModal(true);
    setMinimumSize(400, 350);
    // The dialog gets both the palette and the sheet, the same pairing used for message boxes.
    apply_light_palette(this, LIGHT_DIALOG_BG, LIGHT_DIALOG_TEXT);
    setStyleSheet(light_dialog_stylesheet(LIGHT_DIALOG_BG));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(15);

    // Preview.
    auto* preview = new QHBoxLayout();
    preview->setSpacing(10);
    auto* current_label = new QLabel(QStringLiteral("当前颜色:"), this);
    current_label->setStyleSheet(kSectionLabelQss);
    preview->addWidget(current_label);
    swatch_ = new QLabel(this);
    swatch_->setObjectName(QStringLiteral("colorSwatch"));
    swatch_->setFixedSize(80, 40);
    preview->addWidget(swatch_);
    color_text_ = new QLabel(this);
    color_text_->setObjectName(QStringLiteral("colorText"));
    color_text_->setStyleSheet(
        QStringLiteral("font-size: 13px; color: #333333; font-family: monospace;"));
    color_text_->setMinimumWidth(100);
    preview->addWidget(color_text_);
    preview->addStretch(1);
    layout->addLayout(preview);

    // The standard colours.
    auto* grid_label = new QLabel(QStringLiteral("48色标准颜色:"), this);
    grid_label->setStyleSheet(
        QStringLiteral("font-size: 13px; font-weight: bold; color: #333333;"));
    layout->addWidget(grid_label);
    auto* grid = new QGridLayout();
    grid->setSpacing(5);
    // Buttons fill eight columns per row: index i goes to row i / 8 and column i % 8, so index 19
    // lands in row 2, column 3.
    for (int i = 0; i < static_cast<int>(COLORS_48.size()); ++i) {
        // Each button's lambda captures its own copy of the colour string.
        const QString colour(COLORS_48[static_cast<size_t>(i)]);
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("color48_%1").arg(i));
        button->setFixedSize(40, 40);
        button->setToolTip(colour);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background-color: %1; border: 2px solid #CCCCCC; "
                           "border-radius: 4px; }")
                .arg(colour));
        // Clicking a grid button only changes the selection; the dialog stays open until OK.
        connect(button, &QPushButton::clicked, this, [this, colour]() { select(colour); });
        grid->addWidget(button, i / 8, i % 8);
    }
    layout->addLayout(grid);

    // Any other colour through the system dialog.
    auto* custom = new QHBoxLayout();
    auto* custom_label = new QLabel(QStringLiteral("自定义颜色:"), this);
    custom_label->setStyleSheet(kSectionLabelQss);
    custom->addWidget(custom_label);
    auto* custom_button = new QPushButton(QStringLiteral("打开颜色选择器"), this);
    custom_button->setObjectName(QStringLiteral("customColorButton"));
    custom_button->setStyleSheet(button_qss(QStringLiteral("#4A90E2"), QStringLiteral("white"),
                                            QStringLiteral("8px 15px"), QStringLiteral("#357ABD"),
                                            QStringLiteral("#2E5F8F"), false));
    connect(custom_button, &QPushButton::clicked, this, &Color48Picker::open_custom_dialog);
    custom->addWidget(custom_button);
    custom->addStretch(1);
    layout->addLayout(custom);

    // Buttons.
    auto* buttons = new QHBoxLayout();
    // The reset button exists only when a valid default was given.
    if (default_) {
        auto* reset = new QPushButton(QStringLiteral("恢复默认"), this);
        reset->setObjectName(QStringLiteral("resetColorButton"));
        reset->setStyleSheet(button_qss(QStringLiteral("#FF9800"), QStringLiteral("white"),
                                        QStringLiteral("8px 15px"), QStringLiteral("#F57C00"),
                                        QStringLiteral("#E65100"), false));
        // The lambda keeps its own copy of the default rather than reading default_ at click time.
        const QString def = *default_;
        connect(reset, &QPushButton::clicked, this, [this, def]() { select(def); });
        buttons->addWidget(reset);
    }
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("okColorButton"));
    ok->setStyleSheet(button_qss(QStringLiteral("#4CAF50"), QStringLiteral("white"),
                                 QStringLiteral("8px 20px"), QStringLiteral("#45a049"),
                                 QStringLiteral("#3d8b40"), true));
    connect(ok, &QPushButton::clicked, this, &Color48Picker::confirm);
    buttons->addWidget(ok);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancelColorButton"));
    cancel->setStyleSheet(button_qss(QStringLiteral("#CCCCCC"), QStringLiteral("black"),
                                     QStringLiteral("8px 20px"), QStringLiteral("#BBBBBB"),
                                     QStringLiteral("#AAAAAA"), false));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    // Fills the swatch and the hex label, which start empty. It must run after both labels exist,
    // because select writes to them without a check.
    select(selected_);
}

// Input that does not normalize is ignored, and the previous selection stays.
void Color48Picker::select(const QString& color) {
    const std::optional<QString> hex = normalized_hex(color);
    if (!hex) {
        return;
    }
    selected_ = *hex;
    // The swatch shows its colour through a style sheet, so each selection replaces the whole
    // sheet.
    swatch_->setStyleSheet(
        QStringLiteral("background-color: %1; border: 2px solid #333333; border-radius: 4px;")
            .arg(selected_));
    color_text_->setText(selected_);
}

// getColor returns an invalid colour when cancelled, which leaves the selection unchanged.
void Color48Picker::open_custom_dialog() {
    const QColor chosen = QColorDialog::getColor(QColor::fromString(selected_), this,
                                                 QStringLiteral("选择自定义颜色"));
    if (chosen.isValid()) {
        // The lower-case name returned here is upper-cased again by select.
        select(chosen.name(QColor::HexRgb));
    }
}

// Emits before accept, so listeners receive the colour before exec() returns. Cancel goes through
// reject and emits nothing.
void Color48Picker::confirm() {
    Q_EMIT colorSelected(selected_);
    accept();
}

}  // namespace lumaris
