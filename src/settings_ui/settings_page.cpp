/*
 * Builds the scrolling pages of the settings window and the controls on them. A page is a
 * borderless scroll area whose body holds cards; add_card, add_form and add_hint stack cards,
 * forms and hints. The make_ helpers create controls parented to the page and named by key.
 * watch_edits then connects each tracked editable child to the window's mark_edited for this tab,
 * so it only sees controls that exist when it is called. Free helpers keep line edits on one line
 * and select combo items by data, and ColourField pairs a colour swatch with the 48-colour picker.
 */
#include "settings_ui/settings_page.h"

#include "display/theme.h"
#include "settings_ui/settings_window.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace lumaris {

SettingsPage::SettingsPage(SettingsWindow& window, int tab, QWidget* parent)
    : QWidget(parent), window_(window), tab_(tab) {
    // Zero outer margins, so the scroll area fills the page. widgetResizable makes the body follow
    // the viewport width, and with the horizontal bar off, wide content wraps or shrinks instead
    // of scrolling.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("settingsScrollBody"));
    content_ = new QVBoxLayout(body);
    content_->setContentsMargins(12, 12, 12, 12);
    content_->setSpacing(12);
    scroll->setWidget(body);
    outer->addWidget(scroll);
}

namespace {

// Controls marked "untracked" report their edits themselves.
bool tracked(const QObject* o) {
    // Any value set for "untracked" excludes the control, even false, because only an unset
    // property is null.
    return o->property("untracked").isNull();
}

}  // namespace

void SettingsPage::watch_edits() {
    SettingsWindow* window = &window_;
    const int tab = tab_;
    // Captures the window and tab by value, so each connection reports to the same tab.
    auto report = [window, tab]() { window->mark_edited(tab); };
    connect(this, &SettingsPage::edited, this, report);
    for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
        // Only checkable buttons count: check boxes and radio buttons report through toggled,
        // while plain push buttons are skipped.
        if (b->isCheckable() && tracked(b)) {
            connect(b, &QAbstractButton::toggled, this, report);
        }
    }
    for (QSpinBox* s : findChildren<QSpinBox*>()) {
        if (tracked(s)) {
            connect(s, &QSpinBox::valueChanged, this, report);
        }
    }
    for (QDoubleSpinBox* s : findChildren<QDoubleSpinBox*>()) {
        if (tracked(s)) {
            connect(s, &QDoubleSpinBox::valueChanged, this, report);
        }
    }
    for (QComboBox* c : findChildren<QComboBox*>()) {
        if (tracked(c)) {
            connect(c, &QComboBox::currentIndexChanged, this, report);
        }
    }
    for (QSlider* s : findChildren<QSlider*>()) {
        if (tracked(s)) {
            connect(s, &QSlider::valueChanged, this, report);
        }
    }
    // Line edits inside spin and combo boxes are skipped because their parents already report
    // through valueChanged or currentIndexChanged.
    for (QLineEdit* e : findChildren<QLineEdit*>()) {
        // Spin boxes and combo boxes carry line edits of their own.
        if (e->isReadOnly() || !tracked(e) ||
            qobject_cast<QAbstractSpinBox*>(e->parentWidget()) != nullptr ||
            qobject_cast<QComboBox*>(e->parentWidget()) != nullptr) {
            continue;
        }
        connect(e, &QLineEdit::textChanged, this, report);
    }
    // Plain-text edits are checked only for read-only; the "untracked" property is not consulted
    // for them.
    for (QPlainTextEdit* e : findChildren<QPlainTextEdit*>()) {
        if (!e->isReadOnly()) {
            connect(e, &QPlainTextEdit::textChanged, this, report);
        }
    }
}

QFrame* SettingsPage::add_card(const QString& title, QVBoxLayout* into) {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("settingsCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    if (!title.isEmpty()) {
        auto* heading = new QLabel(title, card);
        heading->setObjectName(QStringLiteral("cardTitle"));
        layout->addWidget(heading);
    }
    (into != nullptr ? into : content_)->addWidget(card);
    return card;
}

QVBoxLayout* SettingsPage::card_layout(QFrame* card) const {
    // Yields null if the card's layout is not a QVBoxLayout; cards from add_card always have one.
    return qobject_cast<QVBoxLayout*>(card->layout());
}

QFormLayout* SettingsPage::add_form(QFrame* card) {
    auto* form = new QFormLayout();
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(8);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    // The form is appended below whatever the card already holds.
    card_layout(card)->addLayout(form);
    return form;
}

QLabel* SettingsPage::add_hint(QFrame* card, const QString& text) {
    auto* label = new QLabel(text, card);
    label->setProperty("role", QStringLiteral("hint"));
    label->setWordWrap(true);
    card_layout(card)->addWidget(label);
    return label;
}

QCheckBox* SettingsPage::make_check(const QString& text, const QString& key) {
    auto* box = new QCheckBox(text, this);
    box->setObjectName(key);
    return box;
}

// A spin box's inner line edit is a part the style sheet does not style on its own. The
// style sheet still caches rules for it, and for such parts it never forgets them when they
// are destroyed: every opening of the window would leave some behind. Styled by a sheet of
// its own it counts as a widget of its own and is forgotten with it. The box is put in
// place only after that.
template <class Box>
Box* spin_box_in(QWidget* parent) {
    auto* box = new Box();
    // If the box has no inner line edit, no sheet is set and the box is still returned.
    if (auto* inner = box->template findChild<QLineEdit*>()) {
        inner->setStyleSheet(QStringLiteral(
            "QLineEdit { border: none; background: transparent; padding: 0px; margin: 0px; }"));
    }
    box->setParent(parent);
    return box;
}

QComboBox* SettingsPage::make_combo(const QString& key) {
    // The same for a combo box's popup frame: given a sheet of its own before the box is
    // put in place, it is forgotten with the box.
    auto* combo = new QComboBox();
    if (QWidget* popup = combo->view()->parentWidget()) {
        popup->setStyleSheet(QStringLiteral("QFrame { }"));
    }
    combo->setParent(this);
    combo->setObjectName(key);
    return combo;
}

QSpinBox* SettingsPage::make_spin(int min, int max, int step, const QString& key,
                                  const QString& suffix) {
    auto* spin = spin_box_in<QSpinBox>(this);
    spin->setObjectName(key);
    spin->setRange(min, max);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    // With keyboard tracking off, typing 120 reports once, on Enter or loss of focus, instead of
    // for 1, 12 and 120.
    spin->setKeyboardTracking(false);
    return spin;
}

QDoubleSpinBox* SettingsPage::make_double_spin(double min, double max, double step, int decimals,
                                               const QString& key, const QString& suffix) {
    auto* spin = spin_box_in<QDoubleSpinBox>(this);
    spin->setObjectName(key);
    // Decimals come before the range because QDoubleSpinBox rounds its limits to the current
    // decimals: at the default 2, a minimum of 0.001 would become 0.00.
    spin->setDecimals(decimals);
    spin->setRange(min, max);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    spin->setKeyboardTracking(false);
    return spin;
}

QLineEdit* SettingsPage::make_line(const QString& key, int max_length, bool masked) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(key);
    edit->setMaxLength(max_length);
    if (masked) {
        edit->setEchoMode(QLineEdit::Password);
    }
    // Masked fields drop the whitespace at a line break entirely, while others put a single space
    // there.
    keep_single_line(edit, masked);
    return edit;
}

QRadioButton* SettingsPage::make_radio(const QString& text, const QString& key,
                                       const QString& value) {
    auto* radio = new QRadioButton(text, this);
    // Naming the radio "key:value" keeps each button of a group distinct; the value is also kept
    // as a property.
    radio->setObjectName(key + QLatin1Char(':') + value);
    radio->setProperty("value", value);
    return radio;
}

QPushButton* SettingsPage::make_button(const QString& text, bool primary) {
    auto* button = new QPushButton(text, this);
    if (primary) {
        button->setObjectName(QStringLiteral("primaryButton"));
    }
    // Without autoDefault, pressing Enter in a field does not click this button.
    button->setAutoDefault(false);
    return button;
}

QHBoxLayout* SettingsPage::make_row(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    // The trailing stretch packs the widgets to the left.
    row->addStretch(1);
    return row;
}

QString single_line(const QString& text, bool drop_spaces_at_breaks) {
    // Matches a run of CR, LF, line or paragraph separators together with the whitespace around
    // it. With spaces kept, "ab \r\n cd" becomes "ab cd"; with them dropped it becomes "abcd".
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n\\x{2028}\\x{2029}]+\\s*"));
    if (!text.contains(breaks)) {
        // Text without breaks is returned as it is, with no regex replace.
        return text;
    }
    QString out = text;
    out.replace(breaks, drop_spaces_at_breaks ? QString() : QStringLiteral(" "));
    return out;
}

void keep_single_line(QLineEdit* edit, bool drop_spaces_at_breaks) {
    QObject::connect(edit, &QLineEdit::textChanged, edit,
                     [edit, drop_spaces_at_breaks](const QString& text) {
                         const QString fixed = single_line(text, drop_spaces_at_breaks);
                         // setText fires textChanged again, but the fixed text has no breaks, so
                         // the second pass changes nothing and stops.
                         if (fixed != text) {
                             edit->setText(fixed);
                         }
                     });
}

bool select_data(QComboBox* combo, const QVariant& value) {
    const int index = combo->findData(value);
    // When no item carries the value, the current selection is left as it was.
    if (index < 0) {
        return false;
    }
    combo->setCurrentIndex(index);
    return true;
}

ColourField::ColourField(const QString& key, const QString& default_colour, QWidget* parent)
    : QWidget(parent), default_(default_colour.toUpper()) {
    setObjectName(key);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    swatch_ = new QLabel(this);
    swatch_->setFixedSize(36, 20);
    text_ = new QLabel(this);
    text_->setMinimumWidth(70);
    change_ = new QPushButton(QStringLiteral("修改颜色"), this);
    change_->setAutoDefault(false);
    reset_ = new QPushButton(QStringLiteral("恢复默认"), this);
    reset_->setAutoDefault(false);
    row->addWidget(swatch_);
    row->addWidget(text_);
    row->addWidget(change_);
    row->addWidget(reset_);
    row->addStretch(1);
    connect(change_, &QPushButton::clicked, this, &ColourField::pick);
    connect(reset_, &QPushButton::clicked, this, [this] {
        // Resetting when the colour already equals the default emits nothing.
        if (colour_ != default_) {
            set_colour(default_);
            Q_EMIT colour_changed(colour_);
        }
    });
    set_colour(default_);
}

void ColourField::set_colour(const QString& colour) {
    // A string QColor cannot parse is ignored, and the previous colour and swatch stay.
    const QColor c = QColor::fromString(colour.trimmed());
    if (!c.isValid()) {
        return;
    }
    // Normalised to upper-case #RRGGBB, so "green" is stored as "#008000".
    colour_ = c.name(QColor::HexRgb).toUpper();
    text_->setText(colour_);
    swatch_->setStyleSheet(
        QStringLiteral("background-color: %1; border: 1px solid #E5E2DC; border-radius: 4px;")
            .arg(colour_));
}

void ColourField::pick() {
    Color48Picker picker(colour_, default_, this);
    // Closing the picker does not count toward the application quitting.
    picker.setAttribute(Qt::WA_QuitOnClose, false);
    if (picker.exec() != QDialog::Accepted) {
        return;
    }
    const QString chosen = picker.get_color();
    // Cancelling the picker, or choosing the string that is already set, emits nothing.
    if (chosen != colour_) {
        set_colour(chosen);
        Q_EMIT colour_changed(colour_);
    }
}

}  // namespace lumaris
