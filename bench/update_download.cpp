// One update package fetched with the program's own downloader: MB/s of download with the
// digest computed on the way, and how much the peak resident memory grew meanwhile.
// Usage: lumaris-bench-update-download URL EXPECTED_SHA256 OUT_FILE
#include "maintenance/update_download.h"
#include "maintenance/update_manifest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <ctime>

namespace {

// VmHWM (peak resident set) of this process in kB.
long peak_kb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4) {
        std::fputs("usage: lumaris-bench-update-download URL EXPECTED_SHA256 OUT_FILE\n", stderr);
        return 2;
    }
    lumaris::UpdateFetcher fetcher;
    const long before = peak_kb();
    QElapsedTimer t;
    t.start();
    const std::clock_t cpu_start = std::clock();
    const lumaris::FetchResult r = fetcher.fetch_to_file(QUrl(args.at(1)), args.at(3),
                                                         lumaris::UPDATE_MAX_PACKAGE_BYTES, 15000);
    const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
    // This process's processor time (all its threads): the figure a shared, loaded machine
    // disturbs least.
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const long after = peak_kb();
    if (!r.ok) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(r.error));
        return 1;
    }
    const double mb = static_cast<double>(r.bytes) / 1e6;
    std::printf("downloaded and hashed %.1f MB in %.2f s: %.1f MB/s\n", mb, seconds, mb / seconds);
    std::printf("downloader's own processor time %.2f s: %.1f MB per processor-second\n",
                cpu_seconds, cpu_seconds > 0 ? mb / cpu_seconds : 0.0);
    std::printf("digest %s\n", r.sha256 == args.at(2) ? "matches" : "DIFFERS");
    std::printf("peak resident memory %ld kB before, %ld kB after: growth %.1f MB\n", before, after,
                static_cast<double>(after - before) / 1024.0);
    QFile::remove(args.at(3));
    return r.sha256 == args.at(2) ? 0 : 1;
}
