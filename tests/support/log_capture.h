#pragma once

#include <QString>

namespace lumaris::test {

// Captures what the process writes to standard error (where the logger's console sink
// goes) while the object lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QString text() const;
    bool contains(const QString& needle) const { return text().contains(needle); }
    int count(const QString& needle) const { return static_cast<int>(text().count(needle)); }

private:
    int saved_fd_ = -1;
    QString path_;
};

}  // namespace lumaris::test
