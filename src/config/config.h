#pragma once

#include "config/config_data.h"
#include "config/secret_store.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumaris {

struct PresetResult;

// The process-wide store of every setting. Fields are written on the user-interface thread
// only; after each load, save, notification or preset the instance publishes an immutable
// snapshot that other threads read instead of the live fields.
class Config : public ConfigData {
public:
    using Callback = std::function<void()>;

    // The process-wide instance; the first call loads settings.json from the per-user folder.
    static Config& instance();

    // An independent store on the given settings file (empty path: nothing is loaded or
    // saved). Loads at once, like the process-wide instance.
    explicit Config(const QString& config_file);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    bool load_config();
    bool save_config();

    int add_config_callback(Callback callback);  // returns an id for removal
    void remove_config_callback(int id);
    void _notify_config_changed();

    PresetResult apply_performance_preset(const QString& mode);

    QString config_file() const { return config_file_; }
    std::shared_ptr<const ConfigData> snapshot() const;
    void publish_snapshot();
    // Held by every save; anything else that writes settings.json takes it too.
    std::timed_mutex& save_lock() { return save_lock_; }

    // How long save_config waits for the save lock.
    static constexpr int kSaveLockTimeoutMs = 5000;
    // Larger settings files are refused as unreadable.
    static constexpr qint64 kMaxSettingsFileSize = 16 * 1024 * 1024;
    // Copies of unreadable settings files kept beside them (settings.json.broken-*).
    static constexpr int kMaxBrokenCopies = 5;

private:
    struct LoadOutcome;
    bool load_config_impl();
    void load_failed_with_defaults(const QString& message);
    void first_start_performance_match();
    bool write_config_dict(const OrderedJson& data);
    bool keep_unreadable_file();
    void write_back_after_load(const OrderedJson& file_data, bool version_changed,
                               bool removed_legacy);

    QString config_file_;
    // The last load could not use the file it found: keep a copy before overwriting it.
    bool keep_unreadable_file_ = false;
    // What the file holds for each secret field, so a save never blanks a protected value.
    StoredSecrets stored_secrets_;
    std::vector<std::pair<int, Callback>> callbacks_;
    int next_callback_id_ = 1;
    std::timed_mutex save_lock_;
    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const ConfigData> snapshot_;
};

// Path of settings.json in the per-user folder, creating the folder; empty when even the
// path cannot be formed.
QString default_config_file_path();

}  // namespace lumaris
