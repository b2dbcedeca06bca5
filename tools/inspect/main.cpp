/*
 * Wraps standard input, output and error in QFile devices and passes them, with the command-line
 * arguments, to the in-process entry point, returning its exit code.
 */
#include "inspect.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumaris-inspect"));
    QFile in;
    QFile out;
    QFile err;
    if (!in.open(stdin, QIODevice::ReadOnly) || !out.open(stdout, QIODevice::WriteOnly) ||
        !err.open(stderr, QIODevice::WriteOnly)) {
        // The error device may be unopened here, so the message goes straight to the C stream.
        std::fputs("lumaris-inspect: cannot open the standard streams\n", stderr);
        return lumaris::inspect::EXIT_INPUT_ERROR;
    }
    return lumaris::inspect::run(QCoreApplication::arguments(), in, out, err);
}
