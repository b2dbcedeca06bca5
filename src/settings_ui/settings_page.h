#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;

namespace lumaris {

struct ConfigData;
class SettingsWindow;

// One tab of the settings window: a scrollable page of cards. A page fills its controls
// from the configuration (never counted as an edit) and copies them back on save. Every
// control that carries a setting is named after its key, so it can be found by that name.
class SettingsPage : public QWidget {
    Q_OBJECT

public:
    // Built inside its tab from the start: a page moved into the styled window afterwards
    // leaves style caches behind for every control.
    SettingsPage(SettingsWindow& window, int tab, QWidget* parent);

    int tab() const { return tab_; }
    virtual void load(const ConfigData& config) = 0;
    virtual void store(ConfigData& config) = 0;
    // Called when the page is shown or the status timer ticks while it is visible.
    virtual void refresh_status() {}

    // Reports every change of an editable control below this page to the window.
    void watch_edits();

Q_SIGNALS:
    // A change the user made that no control signal reports (a picked colour, a cleared path).
    void edited();

protected:
    QVBoxLayout* content() const { return content_; }
    // A titled card appended to the page (or to `into`), with a vertical layout.
    QFrame* add_card(const QString& title, QVBoxLayout* into = nullptr);
    QVBoxLayout* card_layout(QFrame* card) const;
    QFormLayout* add_form(QFrame* card);
    QLabel* add_hint(QFrame* card, const QString& text);

    QCheckBox* make_check(const QString& text, const QString& key);
    QComboBox* make_combo(const QString& key);
    QSpinBox* make_spin(int min, int max, int step, const QString& key,
                        const QString& suffix = QString());
    QDoubleSpinBox* make_double_spin(double min, double max, double step, int decimals,
                                     const QString& key, const QString& suffix = QString());
    QLineEdit* make_line(const QString& key, int max_length = 1000, bool masked = false);
    QRadioButton* make_radio(const QString& text, const QString& key, const QString& value);
    QPushButton* make_button(const QString& text, bool primary = false);
    // A row of widgets with a stretch at the end.
    QHBoxLayout* make_row(std::initializer_list<QWidget*> widgets);

    SettingsWindow& window_;

private:
    int tab_;
    QVBoxLayout* content_ = nullptr;
};

// One-line fields take pasted text with line breaks as one line.
void keep_single_line(QLineEdit* edit, bool drop_spaces_at_breaks = false);
QString single_line(const QString& text, bool drop_spaces_at_breaks = false);

// Selects the item whose data equals `value`; false when there is none.
bool select_data(QComboBox* combo, const QVariant& value);

// A colour setting: swatch, hex text, "修改颜色" (the 48-colour picker) and "恢复默认".
class ColourField : public QWidget {
    Q_OBJECT

public:
    ColourField(const QString& key, const QString& default_colour, QWidget* parent = nullptr);

    QString colour() const { return colour_; }
    // Upper-case "#RRGGBB"; text that is no colour is ignored.
    void set_colour(const QString& colour);
    QPushButton* change_button() const { return change_; }
    QPushButton* default_button() const { return reset_; }

Q_SIGNALS:
    void colour_changed(const QString& colour);

private:
    void pick();

    QString colour_;
    QString default_;
    QLabel* swatch_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* change_ = nullptr;
    QPushButton* reset_ = nullptr;
};

}  // namespace lumaris
