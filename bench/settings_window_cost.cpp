// Opening the settings window in the running bar, over many open and close cycles: the time
// from "设置" to the window's first painted frame and to all seven tabs ready, and the
// bar's resident memory before opening, while open and after closing plus the trim.
// Prints figures; asserts nothing. Run it through bench/settings_window.sh (needs a display).
#include "base/logger.h"
#include "config/app_constants.h"
#include "config/config.h"
#include "config/source_catalog.h"
#include "display/main_window.h"
#include "settings_ui/settings_install.h"
#include "settings_ui/settings_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace lumaris;

namespace {

// A line of /proc/self/status in KiB (Linux): VmRSS, or its parts RssAnon and RssFile.
long status_kib(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

long resident_kib() {
    return status_kib("VmRSS");
}

// Bytes the allocator has handed out and not had back, in KiB (glibc); -1 elsewhere.
long heap_in_use_kib() {
#ifdef __GLIBC__
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#else
    return -1;
#endif
}

void run_events_for(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

bool run_events_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int cycles = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--cycles") == 0) {
            cycles = std::max(2, atoi(argv[i + 1]));
        }
    }

    Config& config = Config::instance();
    get_logger().set_log_config(config.log_config.to_log_settings());
    config.gui_config.last_seen_changelog_version = APP_VERSION;
    config.gui_config.minimize_to_tray = false;
    config.gui_config.performance_mode = QStringLiteral("custom");
    config.gui_config.render_backend = QStringLiteral("cpu");
    config.enabled_sources.set(TALVO_MASTER_KEY, false);
    config.enabled_sources.set(catalog().TALVO_TYPHOON_HTTP, false);
    config.ws_urls = config._build_ws_urls_ordered();
    config.save_config();

    install_settings_window();
    MainWindow bar(config);
    bar.show();
    // Past the start-up warm-ups: the menu at 0.3 s, the settings assets at 2.5 s, the
    // working-set trim at 5 s.
    run_events_for(6000);

    const long anon_start = status_kib("RssAnon");
    const long file_start = status_kib("RssFile");
    QAction* open = nullptr;
    for (QMenu* menu : bar.findChildren<QMenu*>()) {
        for (QAction* a : menu->actions()) {
            if (a->text() == QStringLiteral("设置")) {
                open = a;
            }
        }
    }
    if (open == nullptr) {
        std::fprintf(stderr, "no \"设置\" entry in the bar's menu\n");
        return 1;
    }

    std::printf("%-6s %12s %12s %12s %12s %12s %12s %12s\n", "cycle", "paint_ms", "all_tabs_ms",
                "rss_before", "rss_open", "rss_after", "heap_before", "heap_after");
    std::vector<double> paint;
    std::vector<double> all_tabs;
    std::vector<long> before;
    std::vector<long> opened;
    std::vector<long> after;
    long heap_first_before = -1;
    long heap_last_after = -1;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        run_events_for(300);
        before.push_back(resident_kib());
        const long heap_before = heap_in_use_kib();
        QElapsedTimer t;
        qint64 painted_at = -1;
        qint64 ready_at = -1;
        t.start();
        open->trigger();
        auto* window = qobject_cast<SettingsWindow*>(bar.settings_window());
        if (window == nullptr) {
            std::fprintf(stderr, "the settings window did not open\n");
            return 1;
        }
        QObject::connect(window, &SettingsWindow::first_painted,
                         [&](qint64) { painted_at = t.elapsed(); });
        QObject::connect(window, &SettingsWindow::secondary_tabs_completed,
                         [&](qint64) { ready_at = t.elapsed(); });
        if (!run_events_until([&] { return painted_at >= 0 && ready_at >= 0; }, 20000)) {
            std::fprintf(stderr, "cycle %d: the window did not get ready\n", cycle);
            return 1;
        }
        // Every tab shown once, as a user looking around would.
        for (int tab = 0; tab < SettingsWindow::kTabCount; ++tab) {
            window->tabs()->setCurrentIndex(tab);
            run_events_for(30);
        }
        run_events_for(300);
        opened.push_back(resident_kib());
        QPointer<SettingsWindow> gone(window);
        window->close();
        run_events_until([&] { return gone.isNull(); }, 5000);
        // The bar trims the working set 800 ms after the window is gone.
        run_events_for(1200);
        after.push_back(resident_kib());
        const long heap_after = heap_in_use_kib();
        heap_first_before = heap_first_before < 0 ? heap_before : heap_first_before;
        heap_last_after = heap_after;
        paint.push_back(static_cast<double>(painted_at));
        all_tabs.push_back(static_cast<double>(ready_at));
        std::printf("%-6d %12lld %12lld %12ld %12ld %12ld %12ld %12ld\n", cycle,
                    static_cast<long long>(painted_at), static_cast<long long>(ready_at),
                    before.back(), opened.back(), after.back(), heap_before, heap_after);
        std::fflush(stdout);
    }

    const std::vector<double> later_paint(paint.begin() + 1, paint.end());
    const std::vector<double> later_tabs(all_tabs.begin() + 1, all_tabs.end());
    std::printf("\nfirst opening: first paint %.0f ms, all tabs %.0f ms\n", paint.front(),
                all_tabs.front());
    std::printf(
        "later openings (median / max): first paint %.0f / %.0f ms, all tabs %.0f / "
        "%.0f ms\n",
        median(later_paint), *std::max_element(later_paint.begin(), later_paint.end()),
        median(later_tabs), *std::max_element(later_tabs.begin(), later_tabs.end()));
    std::printf(
        "resident memory: before first opening %ld KiB, while open (median) %.0f KiB, "
        "after closing and trim: first %ld KiB, last %ld KiB\n",
        before.front(), median(std::vector<double>(opened.begin(), opened.end())), after.front(),
        after.back());
    std::printf(
        "after closing minus before opening: %+ld KiB (first cycle), %+ld KiB (last "
        "cycle); growth from the first to the last close: %+ld KiB over %d cycles\n",
        after.front() - before.front(), after.back() - before.front(), after.back() - after.front(),
        cycles - 1);
    // Mapped files (library code, fonts) touched by the first opening stay resident; only
    // the anonymous part is the window's own memory.
    std::printf(
        "resident split: anonymous %ld -> %ld KiB, files %ld -> %ld KiB (before the first "
        "opening -> after the last close)\n",
        anon_start, status_kib("RssAnon"), file_start, status_kib("RssFile"));
    std::printf(
        "allocator bytes in use: before first opening %ld KiB, after the last close %ld "
        "KiB\n",
        heap_first_before, heap_last_after);
    bar.close();
    return 0;
}
