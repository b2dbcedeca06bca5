#pragma once

#include <QString>

namespace lumaris::feedsim {

// One line on standard error per event, with a time stamp.
void log_event(const QString& text);

// One line on standard output: the ready line, command answers and events. Flushed at once
// so that a test reading the pipe sees it without delay.
void write_line(const QString& text);

// The text on one line (control characters escaped), cut to at most max characters.
QString printable(const QString& text, int max = 160);

}  // namespace lumaris::feedsim
