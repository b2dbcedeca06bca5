/*
 * Implements the process-wide Logger, where every record is handled under one mutex. A record goes
 * to the console when its level is at or above the console threshold, and to a file sink only when
 * it is DEBUG, ERROR or CRITICAL. Until set_log_config first runs, file-bound records wait in
 * memory and are then written with their original times. The file is either log.txt, rotated by
 * size into numbered backups, or log_<date>.txt, rotated at midnight into dated backups; only the
 * first configuration may clear old logs. get_logger builds the singleton lazily, and
 * install_qt_message_handler routes Qt's messages into it.
 */
#include "base/logger.h"

#include "base/paths.h"
#include "platform/process_info.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>
#include <typeinfo>

namespace lumaris {

namespace {

// Size rotation keeps log.txt.1 through log.txt.5. Date rotation keeps the 30 newest dated backups
// and deletes older ones.
constexpr int kSizeBackups = 5;
constexpr int kDateBackups = 30;
// Records kept in memory until the stored log settings are known.
constexpr std::size_t kMaxHeldRecords = 2000;

// The logger reports its own failures here, straight to stdout. Those paths run with mutex_ held,
// and calling log() from them would try to lock the non-recursive mutex a second time.
void print_stdout(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// "log.txt*" and "log_*.txt": plain comparisons, so that start-up compiles no pattern.
bool is_old_log_name(const QString& name) {
    // Examples: "log.txt.3" and "log_abc.txt" match, and so does "log_.txt" (8 characters, the
    // minimum). "log.tx" and "mylog.txt" do not match.
    const QLatin1String prefix("log_");
    const QLatin1String suffix(".txt");
    return name.startsWith(QLatin1String("log.txt")) ||
           (name.size() >= prefix.size() + suffix.size() && name.startsWith(prefix) &&
            name.endsWith(suffix));
}

}  // namespace

bool latency_trace_enabled() {
    // The variable is read once, on the first call; changes to the environment after that have no
    // effect.
    static const bool enabled = qEnvironmentVariableIsSet("LUMARIS_LATENCY_TRACE");
    return enabled;
}

QString log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return QStringLiteral("DEBUG");
        case LogLevel::Info:
            return QStringLiteral("INFO");
        case LogLevel::Warning:
            return QStringLiteral("WARNING");
        case LogLevel::Error:
            return QStringLiteral("ERROR");
        case LogLevel::Critical:
            return QStringLiteral("CRITICAL");
    }
    // This return is reached only for a value outside the enumerators, such as an integer cast to
    // LogLevel.
    return QStringLiteral("INFO");
}

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : options_(std::move(options)) {
    if (options_.fallback_format) {
        // log_dir_ stays empty here, so log_directory() returns an empty string for the fallback
        // logger.
        return;  // console only
    }
    if (!options_.log_dir.isEmpty()) {
        log_dir_ = options_.log_dir;
    } else {
        const QString dir = user_data_dir();
        // The per-user folder is created here. If it cannot be determined or created, the relative
        // "data" path resolves against the current directory whenever the file is opened.
        if (!dir.isEmpty() && QDir().mkpath(dir)) {
            log_dir_ = dir;
        } else {
            // Relative fallback, deliberately not created.
            log_dir_ = QStringLiteral("data");
        }
    }
}

Logger::~Logger() {
    // The lock keeps a concurrent log() from writing while the file is closed.
    std::lock_guard lock(mutex_);
    close_file_sink_locked();
}

QDateTime Logger::now() const {
    // Options.clock lets a caller supply fixed times, so timestamps, file names and rollover
    // become predictable.
    return options_.clock ? options_.clock() : QDateTime::currentDateTime();
}

bool Logger::passes_file_filter(LogLevel level) {
    // INFO and WARNING never reach the file, whatever the settings are.
    return level == LogLevel::Debug || level == LogLevel::Error || level == LogLevel::Critical;
}

QByteArray Logger::format_console(const QDateTime& t, LogLevel level,
                                  const QString& message) const {
    if (options_.fallback_format) {
        return (t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) +
                QStringLiteral(" - Lumaris - ") + log_level_name(level) + QStringLiteral(" - ") +
                message + QLatin1Char('\n'))
            .toUtf8();
    }
    // Latency measurements need the console's times to the millisecond.
    const QString format =
        latency_trace_enabled() ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss");
    return (t.toString(format) + QStringLiteral(" [") + log_level_name(level) +
            QStringLiteral("] ") + message + QLatin1Char('\n'))
        .toUtf8();
}

QByteArray Logger::format_file(const QDateTime& t, LogLevel level, const QString& message) {
    return (t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" [") +
            log_level_name(level) + QStringLiteral("] Lumaris - ") + message + QLatin1Char('\n'))
        .toUtf8();
}

void Logger::log(LogLevel level, const QString& message) {
    std::lock_guard lock(mutex_);
    // The comparison uses the enum's numbers. Example: with the console level at Warning (30), an
    // Info record (20) is skipped and an Error record (40) is printed.
    const bool to_console = static_cast<int>(level) >= static_cast<int>(console_level_);
    const bool to_file = !options_.fallback_format && passes_file_filter(level) &&
                         (configured_ ? file_ != nullptr : held_.size() < kMaxHeldRecords);
    if (!to_console && !to_file) {
        return;  // nobody takes it: skip even the clock
    }
    // The time is taken once, so the console line and the file line carry the same timestamp.
    const QDateTime t = now();
    if (to_console) {
        const QByteArray line = format_console(t, level, message);
        std::FILE* out = options_.console != nullptr ? options_.console : stderr;
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), out);
        std::fflush(out);
    }
    if (!to_file) {
        return;
    }
    if (!configured_) {
        // The raw record is kept, not a formatted line, so format_file formats it when the held
        // records are written out.
        held_.push_back({t, level, message});
        return;
    }
    write_file_locked(t, format_file(t, level, message));
}

void Logger::exception(const QString& message) {
    QString text = message;
    // std::current_exception is non-null only while an exception is being handled. Called outside
    // a catch block, this method logs just the message and the stack trace.
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            // typeid(...).name() returns a type name whose spelling depends on the compiler.
            text += QStringLiteral("\n%1: %2")
                        .arg(QString::fromLatin1(typeid(e).name()), QString::fromUtf8(e.what()));
        } catch (...) {
            text += QStringLiteral("\n(unknown exception)");
        }
    }
    const QString trace = platform::current_stack_trace();
    if (!trace.isEmpty()) {
        text += QStringLiteral("\nTraceback:\n") + trace;
    }
    log(LogLevel::Error, text);
}

void Logger::set_log_config(const LogSettings& settings) {
    std::lock_guard lock(mutex_);
    if (options_.fallback_format) {
        return;
    }
    settings_ = settings;
    // A size of zero or less becomes 10 MB, so the size limit computed in write_file_locked is
    // never zero or negative.
    if (settings_.max_log_size <= 0) {
        settings_.max_log_size = 10;
    }
    // The sink is closed and reopened on every call, so a change of split mode takes effect at
    // once and active_path_ is cleared when output is turned off.
    close_file_sink_locked();
    const bool first = !configured_;
    configured_ = true;
    if (settings_.output_to_file) {
        open_file_sink_locked();
    }
    // Only the first configuration of a run may clear: turning file output on later keeps
    // the earlier files.
    cleared_ = true;
    if (first) {
        std::vector<HeldRecord> held;
        // The swap empties held_, so these records are written at most once. If file output is off
        // or the file failed to open, they are discarded.
        held.swap(held_);
        if (file_) {
            for (const HeldRecord& r : held) {
                write_file_locked(r.time, format_file(r.time, r.level, r.message));
            }
        }
    }
}

void Logger::set_console_level(LogLevel level) {
    std::lock_guard lock(mutex_);
    console_level_ = level;
}

QString Logger::log_directory() const {
    std::lock_guard lock(mutex_);
    return log_dir_;
}

QString Logger::active_log_file() const {
    std::lock_guard lock(mutex_);
    return active_path_;
}

LogSettings Logger::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void Logger::close_file_sink_locked() {
    // rollover_at_ is left as it is here; open_file_sink_locked sets it again.
    if (file_) {
        file_->close();
        file_.reset();
    }
    active_path_.clear();
}

void Logger::open_file_sink_locked() {
    const QDateTime t = now();
    // In date mode the file name is fixed from the day the sink opens. After a midnight rotation
    // the same name is reopened.
    const QString name =
        settings_.split_by_date
            ? QStringLiteral("log_%1.txt").arg(t.toString(QStringLiteral("yyyyMMdd")))
            : QStringLiteral("log.txt");
    const QString path = QDir(log_dir_).filePath(name);

    // Clearing needs both the setting and a sink that has not yet cleared in this process start.
    if (!cleared_ && settings_.clear_log_on_startup) {
        clear_on_startup_locked(path);
    }
    cleared_ = true;  // later rebuilds never clear

    auto file = std::make_unique<QFile>(path);
    // Append mode means a file already left in place (not cleared) keeps its earlier content.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        print_stdout(QStringLiteral("警告: 无法创建日志文件: %1").arg(file->errorString()));
        return;
    }
    file_ = std::move(file);
    active_path_ = path;
    // An invalid rollover_at_ turns the midnight check off in size mode.
    rollover_at_ = settings_.split_by_date ? next_midnight(t) : QDateTime();
}

void Logger::clear_on_startup_locked(const QString& path) {
    const QFileInfo info(path);
    // The file about to be used is truncated in place, not deleted. Every other file matching the
    // old-log names is removed.
    if (info.exists()) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            print_stdout(
                QStringLiteral("警告: 无法清空日志文件 %1: %2").arg(path, f.errorString()));
        }
    }
    QDir dir(log_dir_);
    if (!dir.exists()) {
        return;
    }
    const QStringList entries = dir.entryList(QDir::Files | QDir::Hidden);
    for (const QString& entry : entries) {
        if (entry == info.fileName()) {
            continue;
        }
        if (is_old_log_name(entry)) {
            QFile::remove(dir.filePath(entry));  // files in use elsewhere are skipped
        }
    }
}

QDateTime Logger::next_midnight(const QDateTime& t) {
    // Example: any time on day D gives 00:00 on day D+1, in the same time spec as t.
    return QDateTime(t.date().addDays(1), QTime(0, 0), t.timeSpec());
}

void Logger::write_file_locked(const QDateTime& t, const QByteArray& line) {
    // file_ is null when output is off or a reopen after rotation failed. Records are then dropped
    // until set_log_config opens a file again.
    if (!file_) {
        return;
    }
    if (settings_.split_by_date) {
        // The record's own time is compared, so held records written out later can trigger a
        // rotation based on when they were logged.
        if (rollover_at_.isValid() && t >= rollover_at_) {
            rotate_at_midnight_locked(t);
        }
    } else {
        const qint64 limit = static_cast<qint64>(settings_.max_log_size) * 1024 * 1024;
        // Example: at 10 MB the limit is 10485760 bytes. A 10485700-byte file plus a 100-byte line
        // rotates. An empty file is never rotated, so a single oversized line is still written.
        if (file_->size() > 0 && file_->size() + line.size() > limit) {
            rotate_by_size_locked();
        }
    }
    // This is checked again because a failed reopen during rotation resets file_.
    if (file_) {
        file_->write(line);
        file_->flush();
    }
}

void Logger::rotate_by_size_locked() {
    const QString base = file_->fileName();
    file_->close();
    // The oldest backup is removed first so each rename has a free target: .4→.5, .3→.4, .2→.3 and
    // .1→.2, then the live file becomes .1.
    QFile::remove(QStringLiteral("%1.%2").arg(base).arg(kSizeBackups));
    for (int i = kSizeBackups - 1; i >= 1; --i) {
        const QString from = QStringLiteral("%1.%2").arg(base).arg(i);
        if (QFile::exists(from)) {
            QFile::rename(from, QStringLiteral("%1.%2").arg(base).arg(i + 1));
        }
    }
    QFile::rename(base, base + QStringLiteral(".1"));
    // The same QFile object reopens the base name, which now creates a new, empty file.
    if (!file_->open(QIODevice::WriteOnly | QIODevice::Append)) {
        print_stdout(QStringLiteral("警告: 无法创建日志文件: %1").arg(file_->errorString()));
        file_.reset();
        active_path_.clear();
    }
}

void Logger::rotate_at_midnight_locked(const QDateTime& t) {
    const QString base = file_->fileName();
    file_->close();
    // The backup carries the date of the day that just ended.
    const QString stamp = rollover_at_.addDays(-1).toString(QStringLiteral("yyyy-MM-dd"));
    const QString backup = base + QLatin1Char('.') + stamp;
    // Any backup with the same date is removed first, because QFile::rename does not overwrite an
    // existing target.
    QFile::remove(backup);
    QFile::rename(base, backup);

    const QFileInfo info(base);
    QDir dir = info.dir();
    // The pattern is compiled only on the first midnight rotation, not at start-up.
    static const QRegularExpression suffix(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    QStringList backups;
    const QString prefix = info.fileName() + QLatin1Char('.');
    for (const QString& entry : dir.entryList(QDir::Files)) {
        if (entry.startsWith(prefix) && suffix.match(entry.mid(prefix.size())).hasMatch()) {
            backups << entry;
        }
    }
    // Names differ only in their yyyy-MM-dd suffix, so sorting them puts them in date order and
    // takeFirst removes the oldest.
    backups.sort();
    while (backups.size() > kDateBackups) {
        QFile::remove(dir.filePath(backups.takeFirst()));
    }

    if (!file_->open(QIODevice::WriteOnly | QIODevice::Append)) {
        print_stdout(QStringLiteral("警告: 无法创建日志文件: %1").arg(file_->errorString()));
        file_.reset();
        active_path_.clear();
        return;
    }
    // The next rollover is taken from the time of the record that triggered this one.
    rollover_at_ = next_midnight(t);
}

Logger& get_logger() {
    // The instance is created on the first call through a static initialiser, which C++ runs once
    // even with concurrent callers. It is never deleted, so its destructor does not run.
    static Logger* instance = []() -> Logger* {
        try {
            return new Logger();
        } catch (const std::exception& e) {
            print_stdout(
                QStringLiteral("警告: 日志初始化失败: %1").arg(QString::fromUtf8(e.what())));
            Logger::Options fallback;
            fallback.fallback_format = true;
            return new Logger(fallback);
        }
    }();
    return *instance;
}

namespace {

// The message context is ignored. Critical messages map to ERROR and fatal messages to CRITICAL,
// so both reach the file.
void qt_message_handler(QtMsgType type, const QMessageLogContext& /*context*/, const QString& msg) {
    switch (type) {
        case QtDebugMsg:
            get_logger().debug(msg);
            break;
        case QtInfoMsg:
            get_logger().info(msg);
            break;
        case QtWarningMsg:
            get_logger().warning(msg);
            break;
        case QtCriticalMsg:
            get_logger().error(msg);
            break;
        case QtFatalMsg:
            get_logger().critical(msg);
            break;
    }
}

}  // namespace

void install_qt_message_handler() {
    // This replaces whatever handler Qt had before, so every later Qt diagnostic goes through
    // get_logger().
    qInstallMessageHandler(qt_message_handler);
}

}  // namespace lumaris
