#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace lumaris::test {

// A private X server for one test: started on a free display, stopped with the object.
class Xvfb {
public:
    Xvfb(int width = 1280, int height = 200);
    ~Xvfb();
    bool running() const { return !display_.isEmpty(); }
    QString display() const { return display_; }
    QString error() const { return error_; }

private:
    QProcess process_;
    QString display_;
    QString error_;
};

// One run of a program under test with its own home, runtime folder and temp folder.
class AppRun {
public:
    AppRun(const QString& program, const QString& display, const QString& home);
    ~AppRun();
    void start(const QStringList& args = {});
    // Waits until the output from character `from` on holds the text; false on time-out or
    // exit.
    bool wait_for_output(const QString& text, int timeout_ms, qsizetype from = 0);
    // Where the output has got to, for waits that must see only what comes next.
    qsizetype mark() { return output().size(); }
    bool wait_for_exit(int timeout_ms);
    QString output();
    int exit_code() const { return process_.exitCode(); }
    QProcess::ExitStatus exit_status() const { return process_.exitStatus(); }
    qint64 pid() const { return process_.processId(); }
    void kill();
    QProcessEnvironment& env() { return env_; }

private:
    QProcess process_;
    QProcessEnvironment env_;
    QString program_;
    QString output_;
};

// Pixels of the display within `tolerance` of the colour, counted by the screenshot tool.
long count_screen_pixels(const QString& display, const QString& colour,
                         const QString& save_to = {});

// For a check made once the program has said the content is up: the most pixels of the
// colour seen until there are `at_least` or `deadline_ms`, counted from the call, has passed.
// A scrolling text is partly outside the window at times, so one look is not enough.
long wait_for_screen_pixels(const QString& display, const QString& colour, long at_least,
                            int deadline_ms);
// For a check made once the program has said the colour is gone: the pixels left when they
// reach zero or the deadline has passed (the screen follows at the next painted frame).
long wait_for_no_screen_pixels(const QString& display, const QString& colour, int deadline_ms);

QString binary_path(const QString& name);

}  // namespace lumaris::test
