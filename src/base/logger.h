#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumaris {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

QString log_level_name(LogLevel level);

// LUMARIS_LATENCY_TRACE set: console times to the millisecond and a debug line at the first
// painted frame of each new caption text, for the latency benchmark.
bool latency_trace_enabled();

// The four settings of the logging section the logger acts on.
struct LogSettings {
    bool output_to_file = true;
    bool clear_log_on_startup = true;
    bool split_by_date = false;
    int max_log_size = 10;  // MB
};

// Process-wide logger: a console sink (every level from the console threshold up) and a
// file sink that only takes DEBUG, ERROR and CRITICAL records. Safe to call from any
// thread; one record is written as one unit.
class Logger {
public:
    struct Options {
        QString log_dir;                   // empty: the per-user folder
        std::FILE* console = nullptr;      // null: standard error
        std::function<QDateTime()> clock;  // null: the local wall clock
        bool fallback_format = false;      // console-only fallback logger format
    };

    Logger();
    explicit Logger(Options options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void debug(const QString& message) { log(LogLevel::Debug, message); }
    void info(const QString& message) { log(LogLevel::Info, message); }
    void warning(const QString& message) { log(LogLevel::Warning, message); }
    void error(const QString& message) { log(LogLevel::Error, message); }
    void critical(const QString& message) { log(LogLevel::Critical, message); }
    // ERROR with the exception being handled and the call stack appended.
    void exception(const QString& message);
    void log(LogLevel level, const QString& message);

    // Rebuilds the file sink from the settings. The first call of a process start does the
    // start-up clearing (when asked) and writes out the file records held back until then.
    void set_log_config(const LogSettings& settings);
    void set_console_level(LogLevel level);

    QString log_directory() const;
    QString active_log_file() const;  // empty while file output is off
    LogSettings settings() const;

private:
    struct HeldRecord {
        QDateTime time;
        LogLevel level;
        QString message;
    };

    QDateTime now() const;
    QByteArray format_console(const QDateTime& t, LogLevel level, const QString& message) const;
    static QByteArray format_file(const QDateTime& t, LogLevel level, const QString& message);
    static bool passes_file_filter(LogLevel level);
    void write_file_locked(const QDateTime& t, const QByteArray& line);
    void open_file_sink_locked();
    void close_file_sink_locked();
    void clear_on_startup_locked(const QString& path);
    void rotate_by_size_locked();
    void rotate_at_midnight_locked(const QDateTime& t);
    static QDateTime next_midnight(const QDateTime& t);

    mutable std::mutex mutex_;
    Options options_;
    QString log_dir_;
    LogSettings settings_;
    LogLevel console_level_ = LogLevel::Debug;
    bool configured_ = false;  // set_log_config has run once
    bool cleared_ = false;     // start-up clearing is done for this process start
    std::unique_ptr<QFile> file_;
    QString active_path_;
    QDateTime rollover_at_;  // date split: next local midnight
    std::vector<HeldRecord> held_;
};

Logger& get_logger();

// Routes Qt's own diagnostics into the logger.
void install_qt_message_handler();

}  // namespace lumaris
