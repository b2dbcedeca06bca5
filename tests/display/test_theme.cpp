/*
 * Tests the light theme helpers and the 48-colour picker against a dark application palette set
 * once in initTestCase. Palette and stylesheet tests check colour roles and pixels grabbed from
 * shown widgets. Message box and colour dialog tests use when_modal, which must be armed before
 * the blocking call: it polls for the modal widget, records what it sees and closes it. Picker
 * tests find grid buttons by the object names color48_0 to color48_47, the colour label by
 * colorText and the action buttons by their text. They then check get_color, the label and
 * colorSelected.
 */
#include "display/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

using namespace lumaris;

namespace {

// Lets data rows with Chinese or hex strings be written as plain UTF-8 literals.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Runs `act` on the next modal widget of type T once it is up (the code under test is
// blocked in exec() meanwhile).
template <typename T>
void when_modal(std::function<void(T*)> act) {
    // The timer has no parent and deletes itself with deleteLater, either once the widget appears
    // or after 500 polls at 10 ms, about 5 s. The counter lives in a shared_ptr because the copied
    // lambda must update it across calls.
    auto* poll = new QTimer();
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act, tries]() {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            // Stopped before act runs, so act fires only once even if it spins the event loop.
            act(w);
        } else if (++*tries > 500) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
}

// Returns the first button whose text matches exactly, or nullptr. The tests dereference the
// result directly.
QPushButton* button_with_text(QWidget* parent, const QString& text) {
    for (QPushButton* b : parent->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

// Always returns 48 entries, with nullptr for any missing name, so index i lines up with
// COLORS_48[i].
QList<QPushButton*> grid_buttons(QWidget* picker) {
    QList<QPushButton*> out;
    for (int i = 0; i < 48; ++i) {
        out.append(picker->findChild<QPushButton*>(QStringLiteral("color48_%1").arg(i)));
    }
    return out;
}

// Assumes the picker has a child QLabel named colorText.
QString colour_text(const Color48Picker& picker) {
    return picker.findChild<QLabel*>(QStringLiteral("colorText"))->text();
}

}  // namespace

class TestTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void palette_roles_data();
    void palette_roles();
    void dialog_stays_light_on_a_dark_desktop();
    void message_boxes_data();
    void message_boxes();
    void styled_message_box_for_own_buttons();

    void picker_initial_colour_data();
    void picker_initial_colour();
    void picker_grid_selects_colours();
    void picker_cancel_emits_nothing();
    void picker_ok_without_click_emits_initial_colour();
    void picker_default_button_data();
    void picker_default_button();
    void picker_custom_colour_data();
    void picker_custom_colour();
};

void TestTheme::initTestCase() {
    // A dark desktop theme: what the light helpers must override.
    QPalette dark;
    // Dark window, base and button roles with light text, so a helper that only partly overrides
    // the palette would show dark pixels.
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
        dark.setColor(role, QColor(QStringLiteral("#151515")));
    }
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(role, QColor(QStringLiteral("#EEEEEE")));
    }
    QApplication::setPalette(dark);
}

// With no arguments the defaults are #FFFFFF on #1F2937. Lower-case input compares equal because
// QColor parses hex case-insensitively.
void TestTheme::palette_roles_data() {
    QTest::addColumn<QString>("bg");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("want_bg");
    QTest::addColumn<QString>("want_text");
    QTest::newRow("defaults") << QString() << QString() << S("#FFFFFF") << S("#1F2937");
    QTest::newRow("given") << S("#F3F1ED") << S("#000000") << S("#F3F1ED") << S("#000000");
    QTest::newRow("lower case") << S("#fafafa") << S("#333333") << S("#FAFAFA") << S("#333333");
}

void TestTheme::palette_roles() {
    QFETCH(QString, bg);
    QFETCH(QString, text);
    QFETCH(QString, want_bg);
    QFETCH(QString, want_text);
    QWidget w;
    // A null bg selects the call without colour arguments, exercising the defaults.
    if (bg.isNull()) {
        apply_light_palette(&w);
    } else {
        apply_light_palette(&w, bg, text);
    }
    QVERIFY(w.autoFillBackground());
    // Only the Active and Inactive groups are checked.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
            QCOMPARE(w.palette().color(group, role), QColor(want_bg));
        }
        for (QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            QCOMPARE(w.palette().color(group, role), QColor(want_text));
        }
    }
}

// The dialog background must show through a label and the scroll body. The forced vertical scroll
// bar must be 10 px wide, with a #F3F1ED track and a #C8C4BC handle.
void TestTheme::dialog_stays_light_on_a_dark_desktop() {
    const QColor bg(QStringLiteral("#FAF7F0"));
    QDialog dialog;
    apply_light_palette(&dialog, bg.name());
    dialog.setStyleSheet(light_dialog_stylesheet(bg.name()) + LIGHT_SCROLLBAR_QSS);
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QStringLiteral("说明"), &dialog);
    layout->addWidget(label);
    auto* scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget();
    body->setObjectName(QStringLiteral("settingsScrollBody"));
    auto* body_layout = new QVBoxLayout(body);
    body->setMinimumHeight(2000);  // forces a vertical scroll bar
    body_layout->addWidget(new QCheckBox(QStringLiteral("选项"), body));
    scroll->setWidget(body);
    layout->addWidget(scroll);
    dialog.resize(400, 300);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    const QImage shot = dialog.grab().toImage();
    // Maps a point in a child widget's coordinates into the dialog grab.
    auto at = [&](QWidget* w, QPoint p) { return shot.pixelColor(w->mapTo(&dialog, p)); };
    QCOMPARE(shot.pixelColor(1, 1), bg);
    QCOMPARE(at(label, QPoint(label->width() - 3, label->height() / 2)), bg);  // transparent
    QCOMPARE(at(body, QPoint(body->width() - 3, 40)), bg);
    QScrollBar* bar = scroll->verticalScrollBar();
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->width(), 10);
    // Track below the handle.
    QCOMPARE(at(bar, QPoint(5, bar->height() - 3)), QColor(QStringLiteral("#F3F1ED")));
    // Handle at the top (no step buttons).
    QCOMPARE(at(bar, QPoint(5, 12)), QColor(QStringLiteral("#C8C4BC")));
}

// Pressing "close" dismisses via the close button and must return No for a question.
void TestTheme::message_boxes_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("press");  // "yes", "no", "close"
    QTest::addColumn<int>("expected");
    QTest::newRow("info") << S("info") << int(QMessageBox::Information) << S("ok")
                          << int(QMessageBox::Ok);
    QTest::newRow("warning") << S("warning") << int(QMessageBox::Warning) << S("ok")
                             << int(QMessageBox::Ok);
    QTest::newRow("critical") << S("critical") << int(QMessageBox::Critical) << S("ok")
                              << int(QMessageBox::Ok);
    QTest::newRow("question: yes")
        << S("question") << int(QMessageBox::Question) << S("yes") << int(QMessageBox::Yes);
    QTest::newRow("question: no") << S("question") << int(QMessageBox::Question) << S("no")
                                  << int(QMessageBox::No);
    QTest::newRow("question: closed")
        << S("question") << int(QMessageBox::Question) << S("close") << int(QMessageBox::No);
}

void TestTheme::message_boxes() {
    QFETCH(QString, kind);
    QFETCH(int, icon);
    QFETCH(QString, press);
    QFETCH(int, expected);
    // Observed inside, checked after the box has closed: a failed check must not leave it open.
    struct Seen {
        bool shown = false;
        int icon = -1;
        QString title, text;
        QColor window, window_text, corner;
        bool yes_is_default = false;
        bool pressed = false;  // the asked-for button existed and was clicked
    } seen;
    // Armed before show_* is called, because show_* blocks in exec() until the box closes.
    when_modal<QMessageBox>([&](QMessageBox* box) {
        seen.shown = true;
        seen.icon = int(box->icon());
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.window = box->palette().color(QPalette::Window);
        seen.window_text = box->palette().color(QPalette::WindowText);
        // The corner pixel of the grab shows whether the light background was actually painted.
        seen.corner = box->grab().toImage().pixelColor(2, 2);
        seen.yes_is_default = box->button(QMessageBox::Yes) != nullptr &&
                              box->defaultButton() == box->button(QMessageBox::Yes);
        QAbstractButton* target = nullptr;
        if (press == QLatin1String("yes")) {
            target = box->button(QMessageBox::Yes);
        } else if (press == QLatin1String("no")) {
            target = box->button(QMessageBox::No);
        } else if (press == QLatin1String("ok")) {
            target = box->button(QMessageBox::Ok);
        }
        seen.pressed = target != nullptr;
        if (target != nullptr) {
            target->click();
        } else {
            box->close();  // the title bar's close button
        }
    });
    // show_info, show_warning and show_critical are called without using a return value, so Ok is
    // assumed for them. Only show_question's return value is checked.
    int result = QMessageBox::NoButton;
    const QString title = QStringLiteral("标题");
    const QString text = QStringLiteral("内容");
    if (kind == QLatin1String("info")) {
        show_info(nullptr, title, text);
        result = QMessageBox::Ok;
    } else if (kind == QLatin1String("warning")) {
        show_warning(nullptr, title, text);
        result = QMessageBox::Ok;
    } else if (kind == QLatin1String("critical")) {
        show_critical(nullptr, title, text);
        result = QMessageBox::Ok;
    } else {
        result = show_question(nullptr, title, text);
    }
    QVERIFY(seen.shown);
    QCOMPARE(seen.pressed, press != QLatin1String("close"));
    QCOMPARE(result, expected);
    QCOMPARE(seen.icon, icon);
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.window, QColor(QStringLiteral("#FFFFFF")));
    QCOMPARE(seen.window_text, QColor(QStringLiteral("#1F2937")));
    QCOMPARE(seen.corner, QColor(QStringLiteral("#FFFFFF")));
    QCOMPARE(seen.yes_is_default, kind == QLatin1String("question"));
}

// styled_message_box starts with no buttons. An added button must be at least 70 px wide and
// painted #F3F1ED on a white box.
void TestTheme::styled_message_box_for_own_buttons() {
    std::unique_ptr<QMessageBox> box = styled_message_box(nullptr);
    QVERIFY(box->buttons().isEmpty());
    QPushButton* retry = box->addButton(QStringLiteral("重试"), QMessageBox::AcceptRole);
    box->setText(QStringLiteral("内容"));
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    const QImage shot = box->grab().toImage();
    QCOMPARE(shot.pixelColor(2, 2), QColor(QStringLiteral("#FFFFFF")));
    QVERIFY(retry->width() >= 70);
    const QPoint inside = retry->mapTo(box.get(), QPoint(retry->width() / 2, 3));
    QCOMPARE(shot.pixelColor(inside), QColor(QStringLiteral("#F3F1ED")));
}

// The initial colour is trimmed and upper-cased. Empty or unparsable input shows #000000.
void TestTheme::picker_initial_colour_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("shown");
    QTest::newRow("lower case") << S("#ff8800") << S("#FF8800");
    QTest::newRow("padded") << S("  #00ffaa ") << S("#00FFAA");
    QTest::newRow("empty") << S("") << S("#000000");
    QTest::newRow("not a colour") << S("不是颜色") << S("#000000");
}

void TestTheme::picker_initial_colour() {
    QFETCH(QString, initial);
    QFETCH(QString, shown);
    Color48Picker picker(initial);
    QCOMPARE(picker.get_color(), shown);
    QCOMPARE(colour_text(picker), shown);
    QCOMPARE(picker.windowTitle(), QStringLiteral("选择颜色"));
    QVERIFY(picker.isModal());
    QVERIFY(picker.minimumWidth() >= 400 && picker.minimumHeight() >= 350);
}

// Each grid button is 40×40 with its COLORS_48 entry as tooltip. They form six rows of eight:
// button 8 sits under 0 and 47 shares a row with 40.
void TestTheme::picker_grid_selects_colours() {
    Color48Picker picker(QStringLiteral("#000000"));
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    const QList<QPushButton*> buttons = grid_buttons(&picker);
    QCOMPARE(
        picker.findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^color48_"))).size(),
        48);
    for (int i = 0; i < 48; ++i) {
        QVERIFY(buttons[i] != nullptr);
        QCOMPARE(buttons[i]->toolTip(), QString(COLORS_48[static_cast<size_t>(i)]));
        QCOMPARE(buttons[i]->size(), QSize(40, 40));
    }
    // Six rows of eight.
    QCOMPARE(buttons[8]->x(), buttons[0]->x());
    QVERIFY(buttons[8]->y() > buttons[0]->y());
    QCOMPARE(buttons[47]->y(), buttons[40]->y());
    QVERIFY(buttons[7]->x() > buttons[0]->x());

    // A button paints its colour.
    const QImage shot = buttons[10]->grab().toImage();
    QCOMPARE(shot.pixelColor(20, 20), QColor(QStringLiteral("#000080")));

    QSignalSpy selected(&picker, &Color48Picker::colorSelected);
    // Clicking a grid button updates get_color and the label but emits nothing.
    buttons[10]->click();
    QCOMPARE(picker.get_color(), QStringLiteral("#000080"));
    QCOMPARE(colour_text(picker), QStringLiteral("#000080"));
    buttons[33]->click();
    QCOMPARE(picker.get_color(), QStringLiteral("#4040FF"));
    QCOMPARE(selected.count(), 0);  // only "确定" announces a choice
}

// A grid click followed by cancel must reject the dialog without emitting colorSelected.
void TestTheme::picker_cancel_emits_nothing() {
    Color48Picker picker(QStringLiteral("#123456"), QStringLiteral("#FF0000"));
    QSignalSpy selected(&picker, &Color48Picker::colorSelected);
    grid_buttons(&picker)[2]->click();
    button_with_text(&picker, QStringLiteral("取消"))->click();
    QCOMPARE(picker.result(), int(QDialog::Rejected));
    QCOMPARE(selected.count(), 0);
}

// Accepting without a click emits the normalised initial colour once.
void TestTheme::picker_ok_without_click_emits_initial_colour() {
    Color48Picker picker(QStringLiteral("#00ffaa"));
    QSignalSpy selected(&picker, &Color48Picker::colorSelected);
    button_with_text(&picker, QStringLiteral("确定"))->click();
    QCOMPARE(picker.result(), int(QDialog::Accepted));
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.at(0).at(0).toString(), QStringLiteral("#00FFAA"));
}

void TestTheme::picker_default_button_data() {
    QTest::addColumn<bool>("with_default");
    QTest::addColumn<QString>("default_color");
    QTest::newRow("no default") << false << QString();
    QTest::newRow("report default") << true << S("#00ffff");
    QTest::newRow("warning default") << true << S("#FF0000");
}

// The reset button exists only when a default is given. It sets the upper-cased default, which
// accepting then emits.
void TestTheme::picker_default_button() {
    QFETCH(bool, with_default);
    QFETCH(QString, default_color);
    Color48Picker picker(QStringLiteral("#123456"),
                         with_default ? std::optional<QString>(default_color) : std::nullopt);
    QPushButton* reset = button_with_text(&picker, QStringLiteral("恢复默认"));
    QCOMPARE(reset != nullptr, with_default);
    if (!with_default) {
        return;
    }
    QSignalSpy selected(&picker, &Color48Picker::colorSelected);
    reset->click();
    QCOMPARE(picker.get_color(), default_color.toUpper());
    button_with_text(&picker, QStringLiteral("确定"))->click();
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.at(0).at(0).toString(), default_color.toUpper());
}

void TestTheme::picker_custom_colour_data() {
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("expected");
    QTest::newRow("chosen") << true << S("#12AB34");
    QTest::newRow("dismissed") << false << S("#FF8800");
}

// The custom button opens a colour dialog starting at the current colour. Accepting it stores
// #12AB34 in upper case; dismissing it keeps #FF8800.
void TestTheme::picker_custom_colour() {
    QFETCH(bool, accept);
    QFETCH(QString, expected);
    Color48Picker picker(QStringLiteral("#ff8800"));
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QString title;
    QColor start;
    when_modal<QColorDialog>([&](QColorDialog* dialog) {
        title = dialog->windowTitle();
        start = dialog->currentColor();
        dialog->setCurrentColor(QColor(QStringLiteral("#12ab34")));
        if (accept) {
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
    // Blocks until the when_modal callback accepts or rejects the colour dialog.
    button_with_text(&picker, QStringLiteral("打开颜色选择器"))->click();
    QCOMPARE(title, QStringLiteral("选择自定义颜色"));
    QCOMPARE(start, QColor(QStringLiteral("#FF8800")));
    QCOMPARE(picker.get_color(), expected);
}

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
