#pragma once

#include "alerts/speech.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>

class QTextToSpeech;
class QTimer;

namespace lumaris {

// The thread side of SpeechService: owns the engine and speaks one request at a time.
// Once the service has given it up (a client call hung), it touches nothing shared again.
class SpeechWorker : public QObject {
    Q_OBJECT

public:
    explicit SpeechWorker(SpeechService* service);
    ~SpeechWorker() override;

    void start_next();
    void warm();
    void stop_all();  // on its own thread: stop speaking, end the thread
    void abandon() { abandoned_.store(true); }

private:
    bool ensure_engine();
    void configure(const SpeechRequest& request);
    void speak_once();
    void finish(const QString& failure);

    struct Voice {
        QString name;
        QString locale;
    };

    SpeechService* service_;
    std::atomic<bool> abandoned_{false};
    QTextToSpeech* engine_ = nullptr;
    QTimer* deadline_ = nullptr;
    bool engine_missing_ = false;   // no speech engine at all in this build
    double engine_retry_at_ = 0.0;  // after a failed engine, seconds since the epoch
    SpeechRequest current_;
    int remaining_ = 0;
    bool busy_ = false;
    bool saw_speaking_ = false;
    QList<Voice> all_voices_;
};

}  // namespace lumaris
