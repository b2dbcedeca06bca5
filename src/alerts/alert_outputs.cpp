/*
 * Forwards each AlertOutputs method unchanged to the free function of the same name in the lumaris
 * namespace, so the base class is the real set of outputs and a subclass can override any one of
 * them. system_alert_outputs hands out one shared instance, made on first call. warm_alert_outputs
 * and shutdown_alert_outputs bracket the program's life: the first builds the speech engine early
 * in tts mode, the second stops the sound player and then speech within one time budget.
 */
#include "alerts/alert_outputs.h"

#include "alerts/alert_sounds.h"
#include "alerts/desktop_notify.h"
#include "alerts/sound_player.h"
#include "alerts/speech.h"
#include "alerts/speech_scripts.h"

#include <QElapsedTimer>

namespace lumaris {

void AlertOutputs::trigger_alert_feedback(const ConfigPtr& config, const QString& message_type,
                                          const EventRecord& record, const QString& display_text) {
    // The free function takes a pointer, so the record is passed by address and is never null on
    // this path.
    lumaris::trigger_alert_feedback(config, message_type, &record, display_text);
}

void AlertOutputs::play_alert_sound(const ConfigPtr& config, const QString& message_type,
                                    const EventRecord* record, const QString& tier, bool force) {
    lumaris::play_alert_sound(config, message_type, record, tier, force);
}

void AlertOutputs::play_jma_eew_alert_sound(const ConfigPtr& config, const EventRecord* record,
                                            bool force) {
    lumaris::play_jma_eew_alert_sound(config, record, force);
}

void AlertOutputs::play_nhk_news_bell(const ConfigPtr& config, const EventRecord* record,
                                      bool force) {
    lumaris::play_nhk_news_bell(config, record, force);
}

void AlertOutputs::show_event_notification(const ConfigPtr& config, const QString& title,
                                           const QString& body) {
    lumaris::show_event_notification(config, title, body);
}

AlertOutputs& system_alert_outputs() {
    static AlertOutputs outputs;
    return outputs;
}

void warm_alert_outputs(const std::shared_ptr<const ConfigData>& config) {
    // Sounds load on first need: measured cold, the first sample still comes well inside
    // half a second. The speech engine takes seconds to make, so `tts` mode makes it now.
    // LUMARIS_ALERT_WARMUP=0 leaves that too for first need (the benchmark's cold figure).
    if (!config || qEnvironmentVariable("LUMARIS_ALERT_WARMUP") == QLatin1String("0")) {
        return;
    }
    // Only tts mode warms anything; other modes leave sounds and speech to load on first use.
    if (effective_feedback_mode(config->alert_config) == QLatin1String("tts")) {
        SpeechService::instance().warm_up();
    }
}

void shutdown_alert_outputs(int wait_ms) {
    QElapsedTimer clock;
    clock.start();
    if (SoundPlayer* player = SoundPlayer::existing()) {
        // The player gets half the budget but at least 200 ms; speech gets what is left after the
        // player returns, also at least 200 ms. With the default 2500 the player has up to 1250
        // ms, and with wait_ms 100 the two floors allow about 400 ms in all.
        player->shutdown(std::max(200, wait_ms / 2));
    }
    if (SpeechService* speech = SpeechService::existing()) {
        speech->shutdown(std::max(200, wait_ms - static_cast<int>(clock.elapsed())));
    }
}

}  // namespace lumaris
