/*
 * Builds the change-log dialog: a heading, the red declaration text, the notes inside a scroll
 * area, and a button that accepts the dialog. The width comes from the screen area. Each label's
 * height is then measured from its wrapped text by text_height, so no line is clipped. The scroll
 * area is capped relative to the screen height and shrunk again if the whole dialog would be
 * taller than 92% of the area. The dialog is placed on the area and returned without being shown.
 */
#include "display/changelog_dialog.h"

#include "config/app_constants.h"
#include "display/theme.h"
#include "display/window_utils.h"

#include <QDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace lumaris {

namespace {

// Padding the style sheets below give the labels, top plus bottom.
constexpr int kDeclarationPadding = 8 + 4;
// Matches the notes' "padding: 8px 2px", which is 8 pixels at the top and 8 at the bottom.
constexpr int kNotesPadding = 8 + 8;

// The height the label's wrapped text needs at this width, in the font it is drawn with
// (the style sheet's, so the label must be polished first), plus its padding.
int text_height(QLabel* label, int width, int padding) {
    // The font size comes from the style sheet. Until the label is polished, font() returns the
    // default font, and the measured height would fit the wrong text size.
    label->ensurePolished();
    const QFontMetrics fm(label->font());
    // The rectangle is made 100000 pixels tall so the height is never limited, and at least 1
    // pixel wide so a zero width still measures.
    const QRect box = fm.boundingRect(QRect(0, 0, std::max(1, width), 100000),
                                      Qt::TextWordWrap | Qt::AlignLeft, label->text());
    // Takes the larger of Qt's own heightForWidth and the measured box plus padding, so neither
    // measurement can cut the text short.
    return std::max(label->heightForWidth(width), box.height() + padding);
}

}  // namespace

QDialog* create_changelog_dialog(QWidget* parent, const QRect& area) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QStringLiteral("更新说明"));
    dialog->setMinimumWidth(300);
    apply_light_palette(dialog, QStringLiteral("#f5f5f5"), QStringLiteral("#333333"));
    dialog->setStyleSheet(light_dialog_stylesheet(QStringLiteral("#f5f5f5")) + LIGHT_SCROLLBAR_QSS);
    auto* layout = new QVBoxLayout(dialog);
    layout->setSpacing(12);
    layout->setContentsMargins(22, 16, 22, 14);
    auto* heading = new QLabel(QStringLiteral("更新说明  v%1").arg(APP_VERSION), dialog);
    heading->setStyleSheet(
        QStringLiteral("font-size: 18px; font-weight: bold; color: #333333; padding-bottom: 2px;"));
    layout->addWidget(heading);
    auto rule = [dialog]() {
        auto* line = new QFrame(dialog);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        line->setStyleSheet(
            QStringLiteral("color: #e0e0e0; background-color: #e0e0e0; max-height: 1px;"));
        return line;
    };
    layout->addWidget(rule());
    auto* declaration = new QLabel(APP_DECLARATION_TEXT.join(QLatin1Char('\n')), dialog);
    declaration->setObjectName(QStringLiteral("changelog_declaration"));
    declaration->setWordWrap(true);
    declaration->setTextInteractionFlags(Qt::TextSelectableByMouse);
    declaration->setStyleSheet(
        QStringLiteral("color: #B22222; font-weight: bold; font-size: 15px; "
                       "padding-top: 8px; padding-bottom: 4px;"));
    layout->addWidget(declaration);
    layout->addWidget(rule());
    // Created without a parent; scroll->setWidget below gives ownership of it to the scroll area.
    auto* notes = new QLabel(CHANGELOG_TEXT.join(QLatin1Char('\n')));
    notes->setObjectName(QStringLiteral("changelog_notes"));
    notes->setWordWrap(true);
    notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notes->setStyleSheet(QStringLiteral("font-size: 15px; color: #333333; padding: 8px 2px;"));
    auto* scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("changelog_scroll"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(notes);
    layout->addWidget(scroll);
    auto* ok = new QPushButton(QStringLiteral("确定"), dialog);
    ok->setMinimumSize(96, 36);
    ok->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #4A90E2; color: white; border: none; "
                       "border-radius: 4px; font-size: 14px; }"
                       "QPushButton:hover { background-color: #357ABD; } QPushButton:pressed { "
                       "background-color: #2E5F8F; }"));
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignHCenter);

    // The width is clamped to 360..560 pixels after a 48-pixel margin. For an area 1920 wide, 1872
    // gives 560; for an area 400 wide, 352 gives 360.
    const int dialog_width = std::min(560, std::max(360, area.width() - 48));
    // 44 is the layout's left and right margins (22 + 22). The inner width never drops below 280.
    const int inner = std::max(280, dialog_width - 44);
    // The notice is never cut: it takes the height its text needs.
    declaration->setFixedWidth(inner);
    declaration->setFixedHeight(text_height(declaration, inner, kDeclarationPadding));
    notes->setFixedWidth(inner);
    // Four pixels less, for the notes' 2-pixel left and right padding.
    const int n = text_height(notes, inner - 4, kNotesPadding);
    notes->setMinimumHeight(n);
    // The notes scroll when the screen is too small for them.
    int scroll_height = std::min(n, std::max(180, static_cast<int>(area.height() * 0.45)));
    // A floor of min(96, n), so very short notes keep their full height and longer ones get at
    // least 96 pixels.
    scroll_height = std::max(scroll_height, std::min(96, n));
    scroll->setFixedHeight(scroll_height);
    dialog->setFixedWidth(dialog_width);
    dialog->adjustSize();
    // For an area 600 high the limit is 552. A dialog 640 high then shrinks the scroll area by 640
    // - 552 + 8 = 96 pixels, but never below 100.
    const int limit = static_cast<int>(area.height() * 0.92);
    if (dialog->height() > limit) {
        scroll->setFixedHeight(std::max(100, scroll_height - (dialog->height() - limit + 8)));
        dialog->adjustSize();
    }
    dialog->move(center_top_left_on_screen(dialog->width(), dialog->height(), area));
    return dialog;
}

}  // namespace lumaris
