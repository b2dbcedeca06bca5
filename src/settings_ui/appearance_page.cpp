/*
 * Builds the appearance settings page: font, subtitle background, watermark and colour cards, each
 * widget made through SettingsPage helpers with its config key as object name. load() copies
 * GUIConfig and MessageConfig values into the widgets, clamping numbers to the widget ranges, and
 * store() writes them back. The background lives apart from the preset combo in background_path_,
 * with preset_index_ holding the last accepted entry and custom_background_ the last picture of
 * one's own. on_preset_chosen, the clear button and load() keep these three in step and then call
 * show_background_path() to refresh the read-only path field.
 */
#include "config/config_data.h"
#include "display/backgrounds.h"
#include "settings_ui/font_list.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace lumaris {

namespace {

const QString kFollowMainFont = QStringLiteral("跟随主字体");

// Where extra families go: after the "follow the main font" entry when there is one.
int with_follow_offset(const QComboBox* combo) {
    // Returns 1 only when item 0 carries empty data, which is the follow entry added by
    // fill_font_combo(..., true); the main font combo starts with a real family in its data, so it
    // gets 0.
    return combo->count() > 0 && combo->itemData(0).toString().isEmpty() ? 1 : 0;
}

struct PositionChoice {
    const char* key;
    const char* label;
};
constexpr PositionChoice kPositions[] = {
    {"diagonal", "斜向 45 度平铺（整屏）"},
    {"top_left", "左上角"},
    {"top_right", "右上角"},
    {"bottom_left", "左下角"},
    {"bottom_right", "右下角"},
};

// Preset list: 0 plain colour, 1..7 the built-in pictures, 8 a picture of one's own.
constexpr int kPresetNone = 0;
// The custom entry comes after the plain entry and every built-in picture, so with seven built-ins
// its index is 7 + 1 = 8.
constexpr int kPresetCustom = static_cast<int>(BUILTIN_BACKGROUNDS.size()) + 1;

}  // namespace

AppearancePage::AppearancePage(SettingsWindow& window, QWidget* parent)
    : SettingsPage(window, SettingsWindow::kAppearance, parent) {
    // ---- font
    QFrame* font_card = add_card(QStringLiteral("字体"));
    QFormLayout* font_form = add_form(font_card);
    font_family_ = make_combo(QStringLiteral("font_family"));
    font_family_->setMaxVisibleItems(20);
    fill_font_combo(font_family_, false);
    font_form->addRow(QStringLiteral("字体："), font_family_);
    font_size_ = make_spin(10, 100, 2, QStringLiteral("font_size"), QStringLiteral(" px"));
    font_form->addRow(QStringLiteral("字号："), font_size_);
    font_bold_ = make_check(QStringLiteral("粗体"), QStringLiteral("font_bold"));
    font_italic_ = make_check(QStringLiteral("斜体"), QStringLiteral("font_italic"));
    font_form->addRow(QString(), make_row({font_bold_, font_italic_}));

    // ---- background
    QFrame* bg_card = add_card(QStringLiteral("字幕背景"));
    QFormLayout* bg_form = add_form(bg_card);
    preset_ = make_combo(QStringLiteral("background_preset"));
    preset_->addItem(QStringLiteral("纯色（无图片）"), QString());
    for (const BuiltinBackground& b : BUILTIN_BACKGROUNDS) {
        // Each built-in entry stores the path make_builtin_path gives for its file, and load()
        // later finds the entry by that same path.
        preset_->addItem(b.label.toString(), make_builtin_path(b.file));
    }
    preset_->addItem(QStringLiteral("自定义图片"), QStringLiteral("custom"));
    // Reported by hand: choosing a picture of one's own may be undone at once.
    preset_->setProperty("untracked", true);
    bg_form->addRow(QStringLiteral("背景："), preset_);
    path_ = new QLineEdit(this);
    path_->setObjectName(QStringLiteral("background_image_path"));
    path_->setReadOnly(true);
    path_->setPlaceholderText(QStringLiteral("未设置背景图"));
    bg_form->addRow(QStringLiteral("图片："), path_);
    // "选择…" and "裁切…" take their place in this slot, left of "清除".
    picker_slot_ = new QWidget(this);
    picker_slot_->setObjectName(QStringLiteral("backgroundPickerSlot"));
    auto* slot_layout = new QHBoxLayout(picker_slot_);
    slot_layout->setContentsMargins(0, 0, 0, 0);
    slot_layout->setSpacing(8);
    QPushButton* clear = make_button(QStringLiteral("清除"));
    clear->setObjectName(QStringLiteral("backgroundClear"));
    bg_form->addRow(QString(), make_row({picker_slot_, clear}));
    blur_ = make_spin(0, 40, 1, QStringLiteral("background_blur_radius"));
    bg_form->addRow(QStringLiteral("模糊半径："), blur_);
    overlay_ =
        make_spin(0, 90, 5, QStringLiteral("background_overlay_opacity"), QStringLiteral(" %"));
    bg_form->addRow(QStringLiteral("暗色遮罩："), overlay_);
    // activated is emitted only for a user choice, not for setCurrentIndex, so load() and the
    // guarded resets below never reach on_preset_chosen.
    connect(preset_, &QComboBox::activated, this, &AppearancePage::on_preset_chosen);
    connect(clear, &QPushButton::clicked, this, [this] {
        // With nothing to clear, no edit is reported.
        if (background_path_.isEmpty()) {
            return;
        }
        background_path_.clear();
        {
            // The guard's scope covers only the combo reset; edited() is emitted by hand after it
            // ends.
            SettingsWindow::FillGuard fill(window_);
            preset_->setCurrentIndex(kPresetNone);
        }
        // preset_index_ must follow the combo, or choosing the earlier built-in entry again would
        // match preset_index_ and be ignored by on_preset_chosen.
        preset_index_ = kPresetNone;
        show_background_path();
        Q_EMIT edited();
    });

    // ---- watermark
    QFrame* wm_card = add_card(QStringLiteral("水印"));
    QFormLayout* wm_form = add_form(wm_card);
    watermark_text_ = make_line(QStringLiteral("watermark_text"), 200);
    watermark_text_->setPlaceholderText(QStringLiteral("留空则不显示水印"));
    wm_form->addRow(QStringLiteral("水印文字："), watermark_text_);
    watermark_font_ = make_combo(QStringLiteral("watermark_font_family"));
    watermark_font_->setMaxVisibleItems(20);
    fill_font_combo(watermark_font_, true);
    wm_form->addRow(QStringLiteral("水印字体："), watermark_font_);
    watermark_auto_size_ =
        make_check(QStringLiteral("自动"), QStringLiteral("watermark_auto_size"));
    watermark_size_ =
        make_spin(8, 100, 1, QStringLiteral("watermark_font_size"), QStringLiteral(" px"));
    wm_form->addRow(QStringLiteral("水印字号："),
                    make_row({watermark_auto_size_, watermark_size_}));
    // Auto size disables the pixel spin; load() also sets this state directly.
    connect(watermark_auto_size_, &QCheckBox::toggled, watermark_size_, &QWidget::setDisabled);
    watermark_position_ = make_combo(QStringLiteral("watermark_position"));
    for (const PositionChoice& p : kPositions) {
        // The shown label is UTF-8 and the item data the Latin-1 key that store() writes and
        // load() looks up.
        watermark_position_->addItem(QString::fromUtf8(p.label), QString::fromLatin1(p.key));
    }
    wm_form->addRow(QStringLiteral("水印位置："), watermark_position_);

    // ---- colours
    QFrame* colour_card = add_card(QStringLiteral("颜色"));
    QFormLayout* colour_form = add_form(colour_card);
    report_colour_ =
        new ColourField(QStringLiteral("report_color"), QStringLiteral("#00FFFF"), this);
    warning_colour_ =
        new ColourField(QStringLiteral("warning_color"), QStringLiteral("#FF0000"), this);
    custom_text_colour_ =
        new ColourField(QStringLiteral("custom_text_color"), QStringLiteral("#01FF00"), this);
    colour_form->addRow(QStringLiteral("速报颜色："), report_colour_);
    colour_form->addRow(QStringLiteral("预警颜色："), warning_colour_);
    colour_form->addRow(QStringLiteral("自定义文本颜色："), custom_text_colour_);
    for (ColourField* f : {report_colour_, warning_colour_, custom_text_colour_}) {
        // Each colour field reports its own change, so every colour edit marks the page edited.
        connect(f, &ColourField::colour_changed, this, &SettingsPage::edited);
    }
    content()->addStretch(1);
}

void AppearancePage::fill_font_combo(QComboBox* combo, bool with_follow_item) {
    if (with_follow_item) {
        // The follow entry carries empty data, so a watermark left on it stores an empty family.
        combo->addItem(kFollowMainFont, QString());
    }
    const std::vector<FontChoice>& fonts = _get_deduplicated_font_list();
    for (const FontChoice& f : fonts) {
        // The shown text is the base name; the item data is the family stored in the config.
        combo->addItem(f.base_name, f.family);
    }
}

void AppearancePage::select_font(QComboBox* combo, const QString& family) {
    if (!select_data(combo, family)) {
        // A family the list does not show under its own name stays as it is stored.
        combo->insertItem(with_follow_offset(combo), family, family);
        select_data(combo, family);
    }
}

void AppearancePage::load(const ConfigData& config) {
    const GUIConfig& g = config.gui_config;
    select_font(font_family_, g.font_family);
    // A stored size of 8 shows as 10 and 150 as 100.
    font_size_->setValue(std::clamp(g.font_size, 10, 100));
    font_bold_->setChecked(g.font_bold);
    font_italic_->setChecked(g.font_italic);

    // The path is trimmed before it is classified, and store() writes this trimmed value back.
    background_path_ = g.background_image_path.trimmed();
    int index = kPresetNone;
    if (background_path_.isEmpty()) {
        index = kPresetNone;
    } else if (is_builtin_background(background_path_)) {
        const int found =
            preset_->findData(make_builtin_path(builtin_id_from_path(background_path_)));
        // findData gives -1 for a built-in path with no entry, and 0 would be the plain entry, so
        // both fall into the custom slot; custom_background_ is not set in this case.
        index = found > 0 ? found : kPresetCustom;
    } else {
        index = kPresetCustom;
        // Remembered so the custom entry can be picked again after switching to a built-in or
        // plain colour.
        custom_background_ = background_path_;
    }
    preset_->setCurrentIndex(index);
    preset_index_ = index;
    show_background_path();
    blur_->setValue(std::clamp(g.background_blur_radius, 0, 40));
    overlay_->setValue(
        static_cast<int>(std::lround(std::clamp(g.background_overlay_opacity, 0.0, 0.9) * 100.0)));

    watermark_text_->setText(g.watermark_text);
    if (g.watermark_font_family.trimmed().isEmpty()) {
        // A blank family selects the follow entry at index 0.
        watermark_font_->setCurrentIndex(0);
    } else {
        select_font(watermark_font_, g.watermark_font_family);
    }
    // Zero or less means automatic: the spin then shows 24 and is disabled; a stored 120 is
    // instead clamped to 100 and left enabled.
    const bool automatic = g.watermark_font_size <= 0;
    watermark_auto_size_->setChecked(automatic);
    watermark_size_->setValue(automatic ? 24 : std::clamp(g.watermark_font_size, 8, 100));
    watermark_size_->setDisabled(automatic);
    // An unknown position falls back to the first entry, the diagonal tiling.
    if (!select_data(watermark_position_, g.watermark_position)) {
        watermark_position_->setCurrentIndex(0);
    }

    const MessageConfig& m = config.message_config;
    report_colour_->set_colour(m.report_color);
    warning_colour_->set_colour(m.warning_color);
    custom_text_colour_->set_colour(m.custom_text_color);
}

void AppearancePage::store(ConfigData& config) {
    GUIConfig& g = config.gui_config;
    // The item data holds the family, not the shown base name.
    g.font_family = font_family_->currentData().toString();
    g.font_size = font_size_->value();
    g.font_bold = font_bold_->isChecked();
    g.font_italic = font_italic_->isChecked();
    // The stored path comes from background_path_, not from the preset combo's data.
    g.background_image_path = background_path_;
    g.background_blur_radius = blur_->value();
    g.background_overlay_opacity = overlay_->value() / 100.0;
    g.watermark_text = watermark_text_->text().trimmed();
    g.watermark_font_family = watermark_font_->currentData().toString();
    // Automatic size is written as 0, matching the <= 0 test in load().
    g.watermark_font_size = watermark_auto_size_->isChecked() ? 0 : watermark_size_->value();
    g.watermark_position = watermark_position_->currentData().toString();
    // Only the diagonal position gets the 45 angle; each corner position is stored as horizontal.
    g.watermark_angle = g.watermark_position == QLatin1String("diagonal")
                            ? QStringLiteral("45")
                            : QStringLiteral("horizontal");

    MessageConfig& m = config.message_config;
    m.report_color = report_colour_->colour();
    m.warning_color = warning_colour_->colour();
    m.custom_text_color = custom_text_colour_->colour();
}

void AppearancePage::on_preset_chosen(int index) {
    // Choosing the entry already in force does nothing and reports no edit.
    if (index == preset_index_) {
        return;
    }
    if (index == kPresetCustom) {
        if (custom_background_.isEmpty()) {
            // No picture of one's own yet: choosing one comes with the picture chooser;
            // until one is chosen the previous background stays.
            SettingsWindow::FillGuard fill(window_);
            // Puts the combo back on the previous entry; preset_index_ and background_path_ stay
            // as they were.
            preset_->setCurrentIndex(preset_index_);
            return;
        }
        background_path_ = custom_background_;
    } else {
        // Empty for the plain-colour entry, the built-in path for a built-in entry.
        background_path_ = preset_->itemData(index).toString();
    }
    preset_index_ = index;
    show_background_path();
    Q_EMIT edited();
}

void AppearancePage::show_background_path() {
    path_->setText(background_path_);
    // The tooltip is empty with no picture, the built-in display name for built-ins, and the full
    // path for a picture of one's own.
    if (background_path_.isEmpty()) {
        path_->setToolTip(QString());
    } else if (is_builtin_background(background_path_)) {
        path_->setToolTip(QStringLiteral("内置：") + builtin_display_name(background_path_));
    } else {
        path_->setToolTip(QStringLiteral("自定义：") + background_path_);
    }
}

}  // namespace lumaris
