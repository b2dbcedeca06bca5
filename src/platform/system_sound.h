#pragma once

#include <QString>

namespace lumaris::platform {

// The operating system's own ways of playing an alert file, tried before the toolkit's
// players (Windows: PlaySound for WAV, the media control interface for MP3), and the beep
// that is the last resort when nothing else played.
class SystemSound {
public:
    enum class Result { NotAvailable, Played, Failed };

    virtual ~SystemSound() = default;
    // Plays a WAV file `repeat` times and returns when done (or stopped).
    virtual Result play_wav(const QString& path, int repeat, QString* error) = 0;
    // Plays an MP3 file `repeat` times and returns when done (or stopped).
    virtual Result play_mp3(const QString& path, int repeat, QString* error) = 0;
    // Ends a play_wav or play_mp3 running on another thread.
    virtual void stop() = 0;
    // The system's exclamation beep, or the terminal bell where there is none.
    virtual void beep() = 0;
};

SystemSound& system_sound();

}  // namespace lumaris::platform
