/*
 * Turns raw standard-input bytes into line signals on this object's thread. Both platform variants
 * of start() hand chunks to take(), which splits on newlines, joins pieces across chunks in
 * pending_, strips one trailing carriage return and drops any line longer than kMaxLineBytes.
 * finish() flushes a last unterminated line and then signals the end of input.
 */
#include "stdin_reader.h"

#include <QCoreApplication>
#include <QString>

#ifdef Q_OS_WIN
#include <QPointer>

#include <cstdio>
#include <thread>
#else
#include <QSocketNotifier>

#include <unistd.h>
#include <cerrno>
#endif

namespace lumaris::feedsim {

StdinReader::StdinReader(QObject* parent) : QObject(parent) {}

StdinReader::~StdinReader() = default;

// A chunk may hold several lines or only part of one; bytes after its last newline wait in
// pending_ for the next chunk.
void StdinReader::take(const QByteArray& chunk) {
    qsizetype start = 0;
    while (start < chunk.size()) {
        const qsizetype nl = chunk.indexOf('\n', start);
        const qsizetype end = nl < 0 ? chunk.size() : nl;
        if (!discarding_) {
            pending_ += QByteArrayView(chunk).sliced(start, end - start);
            // The limit is checked as bytes arrive, so pending_ never grows far past it;
            // line_too_long fires once per line, and the rest of that line up to its newline is
            // skipped.
            if (pending_.size() > kMaxLineBytes) {
                pending_.clear();
                discarding_ = true;
                Q_EMIT line_too_long();
            }
        }
        if (nl < 0) {
            return;
        }
        if (!discarding_) {
            QByteArray line = pending_;
            pending_.clear();
            if (line.endsWith('\r')) {
                line.chop(1);
            }
            Q_EMIT line_read(QString::fromUtf8(line));
        }
        // A newline ends a skipped line, so the line after it is read normally.
        discarding_ = false;
        start = nl + 1;
    }
}

void StdinReader::finish() {
    // A last line without a newline still counts, unless it was being skipped.
    if (!pending_.isEmpty() && !discarding_) {
        Q_EMIT line_read(QString::fromUtf8(pending_));
    }
    pending_.clear();
    Q_EMIT end_of_input();
}

#ifdef Q_OS_WIN

// Console and pipe handles cannot be watched by a notifier here; a detached thread reads
// and posts each chunk to this object's thread.
void StdinReader::start() {
    QPointer<StdinReader> self(this);
    std::thread([self] {
        char buf[4096];
        for (;;) {
            // fgets returns at each newline, so commands are not held back.
            const bool eof = std::fgets(buf, sizeof buf, stdin) == nullptr;
            // On end of file or a read error an empty chunk is posted with eof set, and the thread
            // returns after posting it.
            const QByteArray chunk = eof ? QByteArray() : QByteArray(buf);
            QCoreApplication* app = QCoreApplication::instance();
            if (app == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(
                app,
                [self, chunk, eof] {
                    // The QPointer makes the queued call do nothing if the reader was destroyed
                    // while the thread was blocked in fgets.
                    if (!self) {
                        return;
                    }
                    if (eof) {
                        self->finish();
                    } else {
                        self->take(chunk);
                    }
                },
                Qt::QueuedConnection);
            if (eof) {
                return;
            }
        }
    }).detach();
}

#else

void StdinReader::start() {
    notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StdinReader::read_available);
}

void StdinReader::read_available() {
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
        take(QByteArray(buf, static_cast<qsizetype>(n)));
        return;
    }
    // Interrupted or would-block reads wait for the next notification; zero bytes (end of file) or
    // any other error end the input.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    // Disabling the notifier stops further activations, so finish() runs only once.
    notifier_->setEnabled(false);
    finish();
}

#endif

}  // namespace lumaris::feedsim
