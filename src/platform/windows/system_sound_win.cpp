/*
 * Windows alert players: WAV through synchronous PlaySound and MP3 through MCI command strings,
 * each repeating up to `repeat` times and checking the stop flag between rounds. stop(), called
 * from another thread, sets that flag and ends whichever play is running.
 */
#include "platform/system_sound.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <windows.h>
// windows.h first
#include <mmsystem.h>

#include <atomic>
#include <mutex>

namespace lumaris::platform {

namespace {

// The system's text for an MCI error code, or the bare number when none exists.
QString mci_error(MCIERROR code) {
    wchar_t text[256] = {};
    if (!::mciGetErrorStringW(code, text, 256)) {
        return QStringLiteral("MCI error %1").arg(code);
    }
    return QString::fromWCharArray(text);
}

class WindowsSystemSound final : public SystemSound {
public:
    Result play_wav(const QString& path, int repeat, QString* error) override {
        // Cleared at the start, so a stop() from an earlier play does not cancel this one.
        stopped_.store(false);
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        for (int i = 0; i < repeat && !stopped_.load(); ++i) {
            if (!::PlaySoundW(native.c_str(), nullptr, SND_FILENAME | SND_NODEFAULT | SND_SYNC)) {
                if (error != nullptr) {
                    *error = QStringLiteral("PlaySound failed");
                }
                return Result::Failed;
            }
        }
        return Result::Played;
    }

    Result play_mp3(const QString& path, int repeat, QString* error) override {
        stopped_.store(false);
        // A random alias per call, e.g. eqs_0000ab12, keeps overlapping plays from addressing each
        // other's MCI device.
        const QString alias = QStringLiteral("eqs_%1").arg(QRandomGenerator::global()->generate(),
                                                           8, 16, QLatin1Char('0'));
        const QString native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
        const std::wstring open =
            QStringLiteral("open \"%1\" type mpegvideo alias %2").arg(native, alias).toStdWString();
        MCIERROR rc = ::mciSendStringW(open.c_str(), nullptr, 0, nullptr);
        if (rc != 0) {
            if (error != nullptr) {
                *error = mci_error(rc);
            }
            return Result::Failed;
        }
        {
            std::lock_guard lock(alias_mutex_);
            // Published only after a successful open, so stop() never sends stop to an alias that
            // was not opened.
            alias_ = alias;
        }
        // "from 0" rewinds each round; "wait" blocks until the end or until stop() sends an MCI
        // stop.
        const std::wstring play = QStringLiteral("play %1 from 0 wait").arg(alias).toStdWString();
        bool ok = true;
        for (int i = 0; i < repeat && !stopped_.load(); ++i) {
            rc = ::mciSendStringW(play.c_str(), nullptr, 0, nullptr);
            if (rc != 0) {
                ok = false;
                if (error != nullptr) {
                    *error = mci_error(rc);
                }
                break;
            }
        }
        // Closed after every successful open, a failed play included; the alias is then cleared so
        // stop() has nothing to address.
        const std::wstring close = QStringLiteral("close %1").arg(alias).toStdWString();
        ::mciSendStringW(close.c_str(), nullptr, 0, nullptr);
        {
            std::lock_guard lock(alias_mutex_);
            alias_.clear();
        }
        return ok ? Result::Played : Result::Failed;
    }

    void stop() override {
        // The flag ends the repeat loops; PlaySound with a null name halts the current WAV, and
        // the MCI stop, sent under the mutex, ends a waiting MP3 play.
        stopped_.store(true);
        ::PlaySoundW(nullptr, nullptr, 0);
        std::lock_guard lock(alias_mutex_);
        if (!alias_.isEmpty()) {
            const std::wstring cmd = QStringLiteral("stop %1").arg(alias_).toStdWString();
            ::mciSendStringW(cmd.c_str(), nullptr, 0, nullptr);
        }
    }

    void beep() override { ::MessageBeep(MB_ICONEXCLAMATION); }

private:
    std::atomic<bool> stopped_{false};
    std::mutex alias_mutex_;
    QString alias_;
};

}  // namespace

SystemSound& system_sound() {
    static WindowsSystemSound instance;
    return instance;
}

}  // namespace lumaris::platform
