// lumaris-test-notifyd: the recording notification service as a program, for whole-program
// tests and the alert benchmark. Prints one line per Notify call:
//   notify <epoch-ms> <summary> | <body>
// Options: --markup (announce body-markup), --stall, --error. Ends on end of input.
#include "support/notification_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>

#include <unistd.h>
#include <cstdio>

using lumaris::test::NotificationServer;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    NotificationServer::Mode mode = NotificationServer::Mode::Answer;
    if (args.contains(QStringLiteral("--stall"))) {
        mode = NotificationServer::Mode::Stall;
    } else if (args.contains(QStringLiteral("--error"))) {
        mode = NotificationServer::Mode::Error;
    }
    NotificationServer server(args.contains(QStringLiteral("--markup")), mode);
    server.on_notify = [](const NotificationServer::Call& c) {
        std::printf("notify %lld %s | %s\n",
                    static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                    c.summary.toUtf8().constData(), c.body.toUtf8().constData());
        std::fflush(stdout);
    };
    if (!server.start()) {
        std::fprintf(stderr, "lumaris-test-notifyd: cannot register on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
            app.quit();
        }
    });
    return app.exec();
}
