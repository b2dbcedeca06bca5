/*
 * Reports the machine's memory in megabytes and its online processor count, trying /proc/meminfo
 * before sysconf; either function returns 0 when nothing usable is found.
 */
#include "platform/machine_info.h"

#include <QByteArray>
#include <QFile>

#include <unistd.h>

namespace lumaris::platform {

qint64 total_physical_memory_mb() {
    QFile f(QStringLiteral("/proc/meminfo"));
    if (f.open(QIODevice::ReadOnly)) {
        // "MemTotal:       24597084 kB"
        const QByteArray data = f.read(4096);
        for (const QByteArray& line : data.split('\n')) {
            if (line.startsWith("MemTotal:")) {
                const QList<QByteArray> parts = line.mid(9).simplified().split(' ');
                bool ok = false;
                const qint64 kb = parts.value(0).toLongLong(&ok);
                if (ok && kb > 0) {
                    // Kilobytes to megabytes, rounded down: 24597084 kB gives 24020.
                    return kb / 1024;
                }
            }
        }
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        // Widened before multiplying so the product is computed in 64 bits even where long is 32
        // bits.
        return static_cast<qint64>(pages) * page_size / (1024 * 1024);
    }
    return 0;
}

int logical_processor_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace lumaris::platform
