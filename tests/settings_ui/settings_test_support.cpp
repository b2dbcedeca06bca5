/*
 * Helpers shared by the settings-window tests. ModalAnswers checks for the active modal widget
 * every 5 ms, records what it shows and clicks the next queued button. set_control and
 * control_value drive and read a control by object name, as a user would. VirtualDisplay forks an
 * X server and, on request, a tray host; it reads the display number back over a pipe and points
 * DISPLAY at it. It only sets environment variables, so it has to exist before the QApplication.
 * Its destructor stops both child processes, each with SIGTERM and then SIGKILL.
 */
#include "settings_test_support.h"

#include "config/config_data.h"
#include "config/source_catalog.h"
#include "settings_ui/settings_page.h"
#include "support/test_env.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

namespace lumaris::test {

namespace {

// Drops the '&' mnemonic markers so a queued answer can be plain text: "&Yes" becomes "Yes".
QString plain(QString text) {
    return text.remove(QLatin1Char('&'));
}

}  // namespace

// The timer is parented to this object, so it stops and is deleted with it. While it runs, every
// poll can answer at most one modal.
ModalAnswers::ModalAnswers(const QStringList& buttons) : answers_(buttons) {
    timer_ = new QTimer(this);
    timer_->setInterval(5);
    connect(timer_, &QTimer::timeout, this, &ModalAnswers::poll);
    timer_->start();
}

ModalAnswers::~ModalAnswers() = default;

// Plain substring search over every record, so a fragment can match the title, the text or the
// informative text.
bool ModalAnswers::saw(const QString& fragment) const {
    for (const QString& s : seen_) {
        if (s.contains(fragment)) {
            return true;
        }
    }
    return false;
}

// The answer is taken from the queue only once a new, unanswered modal is visible. A box that
// stays open across several ticks therefore uses one answer, not one per tick.
void ModalAnswers::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // Boxes are often made at the address of the previous one: mark each one answered.
    if (modal == nullptr || !modal->isVisible() || modal->property("answered").toBool()) {
        return;
    }
    modal->setProperty("answered", true);
    const QString answer = answers_.isEmpty() ? QString() : answers_.takeFirst();
    QAbstractButton* target = nullptr;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen_ << box->windowTitle() + QLatin1Char('|') + box->text() + QLatin1Char('|') +
                     box->informativeText();
        // The loop does not stop at the first match, so if two buttons share a label the last one
        // wins. An answer that matches no button leaves target null, and the box is rejected
        // further down.
        for (QAbstractButton* b : box->buttons()) {
            if (!answer.isEmpty() && plain(b->text()) == answer) {
                target = b;
            }
        }
        // The default button, or failing that the first button, is used only when nothing was
        // queued. A queued answer that matches nothing is never replaced by a default.
        if (target == nullptr && answer.isEmpty()) {
            target =
                box->defaultButton() != nullptr ? box->defaultButton() : box->buttons().value(0);
        }
    } else {
        seen_ << modal->windowTitle() + QStringLiteral("||");
        // For non-box dialogs only push buttons are searched. With no answer queued, the button
        // must carry the fixed default label in the code; otherwise the dialog is rejected.
        for (QPushButton* b : modal->findChildren<QPushButton*>()) {
            if (plain(b->text()) == (answer.isEmpty() ? QStringLiteral("取消") : answer)) {
                target = b;
            }
        }
    }
    if (target != nullptr) {
        // Queued so the click runs from the modal's own event loop after poll returns, not nested
        // inside the timer slot.
        QMetaObject::invokeMethod(target, &QAbstractButton::click, Qt::QueuedConnection);
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    }
}

// A failed QVERIFY2 or QFAIL here returns from this helper only. The test is already marked
// failed, but its own body keeps running.
void set_control(QWidget* root, const QString& name, const QVariant& value) {
    QWidget* w = root->findChild<QWidget*>(name);
    QVERIFY2(w != nullptr, qPrintable(QStringLiteral("no control named ") + name));
    if (auto* radio = qobject_cast<QRadioButton*>(w)) {
        // A radio can only be switched on. A false value leaves it untouched, because clicking a
        // checked radio does not uncheck it.
        if (value.toBool() && !radio->isChecked()) {
            radio->click();
        }
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
        // Clicked instead of setChecked so the click-driven handlers run, and only when the state
        // differs, so a repeated call is a no-op.
        if (box->isChecked() != value.toBool()) {
            box->click();
        }
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
        spin->setValue(value.toInt());
    } else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(w)) {
        dspin->setValue(value.toDouble());
    } else if (auto* slider = qobject_cast<QSlider*>(w)) {
        slider->setValue(value.toInt());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        // The value is matched against the entries' item data, not their visible text. Setting the
        // index does not emit activated, which Qt reserves for user choices, so it is emitted by
        // hand.
        const int index = combo->findData(value);
        QVERIFY2(index >= 0, qPrintable(name + QStringLiteral(": no entry ") + value.toString()));
        combo->setCurrentIndex(index);
        Q_EMIT combo->activated(index);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        // Selecting all and inserting replaces the whole text in one edit.
        edit->selectAll();
        edit->insert(value.toString());
    } else if (auto* colour = qobject_cast<ColourField*>(w)) {
        colour->set_colour(value.toString());
        // The signal is emitted here so listeners react as they would to a user's pick.
        Q_EMIT colour->colour_changed(colour->colour());
    } else {
        QFAIL(qPrintable(QStringLiteral("cannot set ") + name));
    }
}

// A missing control, or a type not listed below, gives an invalid QVariant.
QVariant control_value(QWidget* root, const QString& name) {
    QWidget* w = root->findChild<QWidget*>(name);
    if (w == nullptr) {
        return {};
    }
    // Checked first, so radios, check boxes and any other button all report their checked state as
    // a bool.
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        return button->isChecked();
    }
    if (auto* spin = qobject_cast<QSpinBox*>(w)) {
        return spin->value();
    }
    if (auto* dspin = qobject_cast<QDoubleSpinBox*>(w)) {
        return dspin->value();
    }
    if (auto* slider = qobject_cast<QSlider*>(w)) {
        return slider->value();
    }
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        return combo->currentData();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        return edit->text();
    }
    if (auto* colour = qobject_cast<ColourField*>(w)) {
        return colour->colour();
    }
    return {};
}

// Turns off the master switch and each individual feed, so no single feed stays enabled under a
// disabled master.
void switch_wolfx_off(ConfigData& config) {
    const SourceCatalog& c = catalog();
    for (const QString& key : {WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL,
                               c.WOLFX_CENC_EQLIST_URL, c.WOLFX_JMA_EQLIST_URL}) {
        config.enabled_sources.set(key, false);
    }
}

QJsonObject read_settings_json(const QString& path) {
    return QJsonDocument::fromJson(read_file(path)).object();
}

namespace {

// argv points into the strings of args, which stay alive until execvp runs in the child. fork
// failure returns -1, which stop treats as nothing to stop.
pid_t spawn(const char* program, const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child sends stderr to /dev/null, and stdout too unless a descriptor is given. If
        // exec fails it leaves with _exit(127), so the parent's exit handlers never run in the
        // child.
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execvp(program, argv.data());
        _exit(127);
    }
    return pid;
}

// Sends SIGTERM, then polls for up to 300 × 10 ms = 3 s. A child still alive after that gets
// SIGKILL and a blocking wait. Setting pid to -1 makes a second call a no-op.
void stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
            usleep(10000);
        }
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
}

}  // namespace

// If the pipe cannot be made, display_ stays empty and running() reports false.
VirtualDisplay::VirtualDisplay(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The pipe's write end is inherited across exec, so the X server can write its chosen display
    // number there; -displayfd picks a free display and avoids clashes. Example: "1280x1024x24" is
    // the requested screen.
    xvfb_ = spawn(
        "Xvfb", {"-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"});
    // The parent closes its copy of the write end so the read loop sees end of file if the server
    // dies before writing. Otherwise read would block forever.
    close(fds[1]);
    std::string number;
    char c = 0;
    // Reads byte by byte up to the newline. For example, "99\n" gives ":99".
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        stop(xvfb_);
        return;
    }
    display_ = QStringLiteral(":") + QString::fromStdString(number);
    qputenv("DISPLAY", display_.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
}

VirtualDisplay::~VirtualDisplay() {
    // The tray host goes first, while the server it runs on is still up.
    stop(tray_);
    stop(xvfb_);
}

// True means only that fork succeeded. Whether the program started, and whether a tray is
// available, the caller has to find out itself.
bool VirtualDisplay::start_tray_host() {
    if (!running()) {
        return false;
    }
    tray_ = spawn("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                             "120", "--height", "24", "--transparent", "false"});
    return tray_ > 0;
}

}  // namespace lumaris::test
