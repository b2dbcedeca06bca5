#pragma once

#include <QString>

namespace lumaris {

struct ConfigData;

// low, medium, high, extreme or custom; "standard" and anything unknown give medium.
QString normalize_performance_mode(const QString& mode);
QString performance_mode_label(const QString& mode);
QString performance_mode_budget_hint(const QString& mode);

// The mode for a machine with this much memory (MB) and this many logical processors.
QString performance_mode_for_machine(qint64 memory_mb, int processors);
// Reads this machine; unknown memory counts as 4096 MB and unknown processors as 2.
QString detect_auto_performance_mode();
qint64 detected_memory_mb();
int detected_processor_count();

struct PresetResult {
    bool ok = false;
    QString error;
    bool render_backend_changed = false;
    bool sources_changed = false;
    bool needs_restart = false;  // every change applies while running
    QString mode;
};

// Writes one of the four presets into the configuration (not saved here).
PresetResult apply_performance_preset(ConfigData& config, const QString& mode);

// The part of the configuration that decides which sources connect and what they parse.
QString _data_source_snapshot(const ConfigData& config);

}  // namespace lumaris
