/*
 * Tests Logger through its public calls. Each test builds a logger from a directory, a temporary
 * console file, an optional clock function and a flag, then applies LogSettings with
 * set_log_config and inspects the files and the console text. Records logged before the first
 * set_log_config still reach the file, and only that first configuration clears old logs. The
 * cases cover level filtering, line formats, startup clearing, size and midnight rotation,
 * concurrent writers, exception logging and the fallback when no directory can be created.
 */
#include "base/logger.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <thread>

using namespace lumaris;

namespace {

QString read_all(const QString& path) {
    return QString::fromUtf8(test::read_file(path));
}

// Sorted so that comparisons against expected lists do not depend on the order the directory lists
// its files.
QStringList log_files(const QString& dir) {
    QStringList names = QDir(dir).entryList(QDir::Files);
    names.sort();
    return names;
}

// Console output of a logger goes to a temporary file we can read back.
struct Console {
    // tmpfile gives an anonymous file that is removed when it is closed, so the destructor's
    // fclose also deletes it.
    std::FILE* file = std::tmpfile();
    ~Console() { std::fclose(file); }
    QString text() const {
        // The logger writes through this same FILE*, so buffered output must be flushed before
        // rewinding and reading from the start.
        std::fflush(file);
        std::rewind(file);
        QByteArray bytes;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
            bytes.append(buf, static_cast<qsizetype>(n));
        }
        return QString::fromUtf8(bytes);
    }
};

}  // namespace

class TestLogger : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void file_takes_only_debug_error_critical_data();
    void file_takes_only_debug_error_critical();
    void formats();
    void output_to_file_off_creates_nothing();
    void startup_clearing_data();
    void startup_clearing();
    void switches_while_running_clear_nothing_data();
    void switches_while_running_clear_nothing();
    void size_rotation_keeps_five_backups();
    void midnight_rotation_keeps_thirty_backups();
    void records_before_configuration_reach_the_file();
    void many_threads_never_interleave();
    void exception_appends_the_error();
    void uncreatable_directory_falls_back_to_data();
};

void TestLogger::file_takes_only_debug_error_critical_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("in_file");
    QTest::newRow("debug") << int(LogLevel::Debug) << true;
    QTest::newRow("info") << int(LogLevel::Info) << false;
    QTest::newRow("warning") << int(LogLevel::Warning) << false;
    QTest::newRow("error") << int(LogLevel::Error) << true;
    QTest::newRow("critical") << int(LogLevel::Critical) << true;
}

void TestLogger::file_takes_only_debug_error_critical() {
    QFETCH(int, level);
    QFETCH(bool, in_file);
    QTemporaryDir dir;
    Console console;
    // Here the temporary directory is the log directory and no clock function is passed; the
    // console file sees every record.
    Logger logger({dir.path(), console.file, nullptr, false});
    // Default settings turn file output on and use log.txt in the directory, which the check below
    // reads.
    logger.set_log_config({});
    logger.log(static_cast<LogLevel>(level), QStringLiteral("记录内容"));
    QCOMPARE(read_all(dir.filePath(QStringLiteral("log.txt"))).contains(QStringLiteral("记录内容")),
             in_file);
    QVERIFY(console.text().contains(QStringLiteral("记录内容")));  // console takes every level
}

void TestLogger::formats() {
    QTemporaryDir dir;
    Console console;
    // With the clock fixed at 08:30:12.345, the file line carries the full date, seconds and the
    // Lumaris name, while the console line carries only the time; neither shows milliseconds.
    const QDateTime t(QDate(2026, 1, 5), QTime(8, 30, 12, 345));
    Logger logger({dir.path(), console.file, [t] { return t; }, false});
    logger.set_log_config({});
    logger.error(QStringLiteral("出错了"));
    QCOMPARE(read_all(dir.filePath(QStringLiteral("log.txt"))),
             QStringLiteral("2026-01-05 08:30:12 [ERROR] Lumaris - 出错了\n"));
    QCOMPARE(console.text(), QStringLiteral("08:30:12 [ERROR] 出错了\n"));

    Console fallback_console;
    // With no directory, a true last flag and no set_log_config, output goes to the console in
    // another format: date, time with ",345" milliseconds, name, then the level.
    Logger fallback({QString(), fallback_console.file, [t] { return t; }, true});
    fallback.warning(QStringLiteral("x"));
    QCOMPARE(fallback_console.text(),
             QStringLiteral("2026-01-05 08:30:12,345 - Lumaris - WARNING - x\n"));
}

void TestLogger::output_to_file_off_creates_nothing() {
    QTemporaryDir dir;
    Console console;
    Logger logger({dir.path(), console.file, nullptr, false});
    LogSettings s;
    s.output_to_file = false;
    logger.set_log_config(s);
    logger.debug(QStringLiteral("只在控制台"));
    // File output off means no active file and not even an empty log.txt in the directory.
    QVERIFY(logger.active_log_file().isEmpty());
    QVERIFY(log_files(dir.path()).isEmpty());
    QVERIFY(console.text().contains(QStringLiteral("只在控制台")));
}

void TestLogger::startup_clearing_data() {
    QTest::addColumn<bool>("clear");
    QTest::addColumn<bool>("split");
    QTest::addColumn<QStringList>("expected");
    // Today's date in yyyyMMdd form, which is how the dated active file is named.
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    QTest::newRow("keep") << false << false
                          << QStringList{QStringLiteral("log.txt"), QStringLiteral("log.txt.1"),
                                         QStringLiteral("log_20200101.txt"),
                                         QStringLiteral("log_20200101.txt.2020-01-01"),
                                         QStringLiteral("notes.txt")};
    // With clearing, log.txt is recreated empty, and its numbered backup log.txt.1 and
    // log_20200101.txt are removed; the dated backup log_20200101.txt.2020-01-01 and the unrelated
    // notes.txt stay.
    QTest::newRow("clear") << true << false
                           << QStringList{QStringLiteral("log.txt"),
                                          QStringLiteral("log_20200101.txt.2020-01-01"),
                                          QStringLiteral("notes.txt")};
    // With split by date, the active file becomes log_<today>.txt, and the plain log.txt is
    // removed as well.
    QStringList with_date = {QStringLiteral("log_%1.txt").arg(today),
                             QStringLiteral("log_20200101.txt.2020-01-01"),
                             QStringLiteral("notes.txt")};
    with_date.sort();
    QTest::newRow("clear, split by date") << true << true << with_date;
}

void TestLogger::startup_clearing() {
    QFETCH(bool, clear);
    QFETCH(bool, split);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    // Every file holds "old run", so the active file's content shows whether it was truncated.
    for (const char* name :
         {"log.txt", "log.txt.1", "log_20200101.txt", "log_20200101.txt.2020-01-01", "notes.txt"}) {
        test::write_file(dir.filePath(QLatin1String(name)), "old run\n");
    }
    Console console;
    Logger logger({dir.path(), console.file, nullptr, false});
    LogSettings s;
    s.clear_log_on_startup = clear;
    s.split_by_date = split;
    logger.set_log_config(s);
    expected.sort();
    QCOMPARE(log_files(dir.path()), expected);
    const QString active = read_all(logger.active_log_file());
    QCOMPARE(active.contains(QStringLiteral("old run")), !clear);
}

void TestLogger::switches_while_running_clear_nothing_data() {
    QTest::addColumn<bool>("file_at_start");
    QTest::addColumn<bool>("split_later");
    QTest::addColumn<QString>("active_later");
    const QString dated =
        QStringLiteral("log_%1.txt").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    QTest::newRow("split by date switched on") << true << true << dated;
    QTest::newRow("file output switched on") << false << false << QStringLiteral("log.txt");
    QTest::newRow("file output and split switched on") << false << true << dated;
}

// Only the first configuration of a run clears; whatever lies in the folder after it
// survives every later change of the log settings.
void TestLogger::switches_while_running_clear_nothing() {
    QFETCH(bool, file_at_start);
    QFETCH(bool, split_later);
    QFETCH(QString, active_later);
    QTemporaryDir dir;
    // Both an undated and an old dated log exist before the first configuration, whatever that
    // configuration turns on.
    test::write_file(dir.filePath(QStringLiteral("log.txt")), "old run\n");
    test::write_file(dir.filePath(QStringLiteral("log_20200101.txt")), "old day\n");
    Console console;
    Logger logger({dir.path(), console.file, nullptr, false});
    LogSettings first;
    first.output_to_file = file_at_start;
    logger.set_log_config(first);
    logger.debug(QStringLiteral("第一条"));
    // Contents of every file right after the first configuration; later changes may append to them
    // but not shorten or delete them.
    QMap<QString, QString> before;
    for (const QString& name : log_files(dir.path())) {
        before.insert(name, read_all(dir.filePath(name)));
    }
    LogSettings later;
    // output_to_file keeps its default here, which is on, so rows that started with file output
    // off switch it on at this point.
    later.split_by_date = split_later;
    logger.set_log_config(later);
    logger.debug(QStringLiteral("第二条"));
    QCOMPARE(QFileInfo(logger.active_log_file()).fileName(), active_later);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        // startsWith rather than equality, because the active file may gain the second record but
        // must keep everything written before it.
        QVERIFY2(read_all(dir.filePath(it.key())).startsWith(it.value()), qPrintable(it.key()));
    }
    QVERIFY(read_all(logger.active_log_file()).contains(QStringLiteral("第二条")));
}

void TestLogger::size_rotation_keeps_five_backups() {
    QTemporaryDir dir;
    Console console;
    Logger logger({dir.path(), console.file, nullptr, false});
    LogSettings s;
    // The size is in megabytes: 1 gives the 1 MiB limit checked below. 75 records of about 100 KB
    // is roughly 7.3 MiB, about ten records per file, so there are at least seven rotations and
    // the oldest backups beyond .5 are dropped.
    s.max_log_size = 1;
    logger.set_log_config(s);
    const QString chunk(100 * 1024, QLatin1Char('x'));  // ~100 KB per record
    for (int i = 0; i < 75; ++i) {
        logger.debug(chunk);
    }
    QCOMPARE(log_files(dir.path()),
             (QStringList{QStringLiteral("log.txt"), QStringLiteral("log.txt.1"),
                          QStringLiteral("log.txt.2"), QStringLiteral("log.txt.3"),
                          QStringLiteral("log.txt.4"), QStringLiteral("log.txt.5")}));
    for (const QString& name : log_files(dir.path())) {
        // No file exceeds 1 MiB, so rotation happens before a write would cross the limit.
        QVERIFY2(QFileInfo(dir.filePath(name)).size() <= 1024 * 1024, qPrintable(name));
    }
}

void TestLogger::midnight_rotation_keeps_thirty_backups() {
    QTemporaryDir dir;
    Console console;
    // Two seconds before midnight; the first record is written on 1 March, the second after the
    // clock moves to 00:00:01 on 2 March.
    QDateTime now(QDate(2026, 3, 1), QTime(23, 59, 58));
    // The lambda captures now by reference, so assigning now later moves the logger's clock.
    Logger logger({dir.path(), console.file, [&now] { return now; }, false});
    // Older backups beyond the thirty to keep.
    for (int day = 1; day <= 35; ++day) {
        // Day 01 to 35 under the same base name; with the new backup for 2026-03-01 that makes 36,
        // so keeping 30 removes the six that sort first, 2026-01-01 to 2026-01-06.
        test::write_file(
            dir.filePath(
                QStringLiteral("log_20260301.txt.2026-01-%1").arg(day, 2, 10, QLatin1Char('0'))),
            "x");
    }
    LogSettings s;
    s.split_by_date = true;
    s.clear_log_on_startup = false;
    logger.set_log_config(s);
    logger.debug(QStringLiteral("三月一日"));
    now = QDateTime(QDate(2026, 3, 2), QTime(0, 0, 1));
    logger.debug(QStringLiteral("三月二日"));

    // After rollover, the active file keeps the name of the day it was opened, and the previous
    // day's records move to a backup suffixed with that date.
    const QString active = dir.filePath(QStringLiteral("log_20260301.txt"));
    QCOMPARE(logger.active_log_file(), active);
    QVERIFY(read_all(active).contains(QStringLiteral("三月二日")));
    QVERIFY(!read_all(active).contains(QStringLiteral("三月一日")));
    QVERIFY(read_all(dir.filePath(QStringLiteral("log_20260301.txt.2026-03-01")))
                .contains(QStringLiteral("三月一日")));
    const QStringList backups =
        QDir(dir.path()).entryList({QStringLiteral("log_20260301.txt.*")}, QDir::Files);
    QCOMPARE(backups.size(), 30);
    QVERIFY(!backups.contains(QStringLiteral("log_20260301.txt.2026-01-01")));
}

void TestLogger::records_before_configuration_reach_the_file() {
    QTemporaryDir dir;
    test::write_file(dir.filePath(QStringLiteral("log.txt")), "old run\n");
    Console console;
    Logger logger({dir.path(), console.file, nullptr, false});
    // Logged before any configuration: the debug record is held back and written after the old
    // log.txt is cleared and reopened, while the info record is filtered out as usual.
    logger.debug(QStringLiteral("配置加载前的记录"));
    logger.info(QStringLiteral("信息不进文件"));
    logger.set_log_config({});
    const QString text = read_all(dir.filePath(QStringLiteral("log.txt")));
    QVERIFY(text.contains(QStringLiteral("配置加载前的记录")));
    QVERIFY(!text.contains(QStringLiteral("old run")));
    QVERIFY(!text.contains(QStringLiteral("信息不进文件")));
}

void TestLogger::many_threads_never_interleave() {
    QTemporaryDir dir;
    Console console;
    Logger logger({dir.path(), console.file, nullptr, false});
    logger.set_log_config({});
    // 8 threads each writing 2000 records gives 16000 lines. A torn or merged line would fail
    // either the line count or the whole-line pattern below.
    constexpr int kThreads = 8;
    constexpr int kRecords = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kRecords; ++i) {
                logger.debug(QStringLiteral("线程%1-记录%2-%3")
                                 .arg(t)
                                 .arg(i)
                                 .arg(QString(40, QLatin1Char('z'))));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const QStringList lines = read_all(dir.filePath(QStringLiteral("log.txt")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), kThreads * kRecords);
    static const QRegularExpression whole(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[DEBUG\\] Lumaris - "
                       "线程\\d-记录\\d+-z{40}$"));
    for (const QString& line : lines) {
        QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
    }
    // The console must also hold exactly 16000 newlines, one per record.
    QCOMPARE(console.text().count(QLatin1Char('\n')), kThreads * kRecords);
}

void TestLogger::exception_appends_the_error() {
    QTemporaryDir dir;
    Console console;
    Logger logger({dir.path(), console.file, nullptr, false});
    logger.set_log_config({});
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // Called inside the catch block so that the exception being handled is available; its
        // message "boom" must reach the file next to the ERROR line.
        logger.exception(QStringLiteral("详细错误信息:"));
    }
    const QString text = read_all(dir.filePath(QStringLiteral("log.txt")));
    QVERIFY(text.contains(QStringLiteral("[ERROR] Lumaris - 详细错误信息:")));
    QVERIFY(text.contains(QStringLiteral("boom")));
}

void TestLogger::uncreatable_directory_falls_back_to_data() {
    test::TestHome home;
    // The configuration directory lies under a regular file, so it cannot be created.
    test::write_file(home.path() + QStringLiteral("/blocker"), "x");
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/blocker/cfg")).toUtf8());
    QTemporaryDir cwd;
    const QString old_cwd = QDir::currentPath();
    // Working in an empty temporary directory, so that the relative fallback "data" would be
    // created here and its absence can be checked.
    QDir::setCurrent(cwd.path());
    Console console;
    Logger logger({QString(), console.file, nullptr, false});
    // Given no directory and a configuration location that cannot be created, the logger falls
    // back to the relative path "data" and does not create it.
    QCOMPARE(logger.log_directory(), QStringLiteral("data"));
    QVERIFY(!QFileInfo::exists(cwd.filePath(QStringLiteral("data"))));
    logger.set_log_config({});  // "data" does not exist: console only
    logger.debug(QStringLiteral("仍然输出到控制台"));
    QVERIFY(logger.active_log_file().isEmpty());
    QVERIFY(console.text().contains(QStringLiteral("仍然输出到控制台")));
    QDir::setCurrent(old_cwd);
}

// Runs with a QCoreApplication only; no GUI is needed for file and console output.
QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
