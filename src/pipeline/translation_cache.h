#pragma once

// The translation cache: normalised source text -> Chinese translation, in memory and in a
// JSON file. One per process, so that concurrent savers never overwrite each other's entries.

#include <QHash>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace lumaris {

// Every run of white space one blank, no leading or trailing white space, and control
// characters dropped (they cannot be part of a name).
QString normalize_translation_text(const QString& text);

class TranslationCache {
public:
    // Larger cache files are refused (and kept aside) rather than read into memory.
    static constexpr qint64 kMaxFileBytes = 32LL * 1024 * 1024;

    // Loads `path` at once. An empty path keeps the cache in memory only.
    explicit TranslationCache(QString path);
    ~TranslationCache();  // writes a pending save before returning
    TranslationCache(const TranslationCache&) = delete;
    TranslationCache& operator=(const TranslationCache&) = delete;

    std::optional<QString> find(const QString& normalized) const;
    void insert(const QString& normalized, const QString& translation);
    qsizetype size() const;
    QString path() const { return path_; }

    // Saves in the background: one writer, later requests folded into the next write.
    void request_save();
    // Blocks until every requested save has been written (tests, shutdown).
    void flush();

private:
    void load();
    void writer_loop();
    bool write_file(const QHash<QString, QString>& entries, QString* error) const;

    const QString path_;
    mutable std::mutex mutex_;
    QHash<QString, QString> entries_;

    std::mutex save_mutex_;
    std::condition_variable save_cv_;
    bool save_wanted_ = false;
    bool save_running_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace lumaris
