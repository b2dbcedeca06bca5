#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

namespace lumaris::feedsim {

// Reads standard input line by line without blocking the event loop.
class StdinReader : public QObject {
    Q_OBJECT

public:
    explicit StdinReader(QObject* parent = nullptr);
    ~StdinReader() override;

    void start();

    // Longer lines are reported as too long and skipped up to their end.
    static constexpr qsizetype kMaxLineBytes = 8 * 1024 * 1024;

Q_SIGNALS:
    void line_read(const QString& line);
    void line_too_long();
    void end_of_input();

private:
    void take(const QByteArray& chunk);
    void finish();

    QByteArray pending_;
    bool discarding_ = false;
#ifndef Q_OS_WIN
    void read_available();
    QSocketNotifier* notifier_ = nullptr;
#endif
};

}  // namespace lumaris::feedsim
