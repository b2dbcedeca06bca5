/*
 * Keeps a map from normalised source text to its translation, guarded by `mutex_`, and mirrors it
 * to a JSON file. The constructor loads the file once, normalising every key, skipping invalid
 * entries and moving an oversized or unparsable file aside with a ".broken" suffix. Saves run on a
 * single writer thread started on the first `request_save`. That thread copies the map under
 * `mutex_` and writes a key-sorted, readable JSON object through `QSaveFile`. `flush` and the
 * destructor wait on `save_mutex_` and `save_cv_` until every requested write is done.
 */
#include "pipeline/translation_cache.h"

#include "base/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>

namespace lumaris {

namespace {

// True for C0 controls other than the five white-space controls, and for 0x7f–0x9f except NEL
// (0x85). The kept controls are white space to `QChar::isSpace`, so normalisation turns them into
// blanks instead of dropping them.
bool is_dropped_control(char32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') ||
           (c >= 0x7f && c < 0xa0 && c != 0x85);
}

// A JSON string with only what JSON requires escaped: non-ASCII text stays readable.
void append_json_string(QString& out, const QString& s) {
    out += QLatin1Char('"');
    for (const QChar ch : s) {
        const char16_t c = ch.unicode();
        switch (c) {
            case '"':
                out += QLatin1String("\\\"");
                break;
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            case '\t':
                out += QLatin1String("\\t");
                break;
            default:
                if (c < 0x20 || c == 0x2028 || c == 0x2029) {
                    out +=
                        QStringLiteral("\\u%1").arg(static_cast<int>(c), 4, 16, QLatin1Char('0'));
                } else {
                    out += ch;
                }
        }
    }
    out += QLatin1Char('"');
}

}  // namespace

QString normalize_translation_text(const QString& text) {
    // Surrogate halves are neither space nor control, so UTF-16 units can be walked directly.
    // Most names are already normal: hand those back without a copy.
    bool normal = true;
    // After the loop, `previous_blank` is still true only for empty text or text ending in a
    // blank. A fault such as a tab, a doubled blank or a control character stops the scan early
    // with `normal` false.
    bool previous_blank = true;  // so that a leading blank counts as not normal
    for (const QChar ch : text) {
        const bool blank = ch.unicode() == ' ';
        if (is_dropped_control(ch.unicode()) || (ch.isSpace() && !blank) ||
            (blank && previous_blank)) {
            normal = false;
            break;
        }
        previous_blank = blank;
    }
    // Already normal and not ending in a blank: no copy is needed.
    if (normal && !previous_blank) {
        return text;
    }
    if (normal && text.isEmpty()) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (is_dropped_control(c)) {
            continue;
        }
        if (ch.isSpace()) {
            pending_blank = !out.isEmpty();
            continue;
        }
        if (pending_blank) {
            out += QLatin1Char(' ');
            pending_blank = false;
        }
        out += ch;
    }
    return out;
}

TranslationCache::TranslationCache(QString path) : path_(std::move(path)) {
    load();
}

TranslationCache::~TranslationCache() {
    {
        std::lock_guard lock(save_mutex_);
        // `stopping_` is set under `save_mutex_` so the writer's wait sees it. The writer still
        // writes a wanted save before it returns, so the join below waits for that write.
        stopping_ = true;
    }
    save_cv_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

std::optional<QString> TranslationCache::find(const QString& normalized) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.constFind(normalized);
    if (it == entries_.cend()) {
        return std::nullopt;
    }
    return *it;
}

void TranslationCache::insert(const QString& normalized, const QString& translation) {
    std::lock_guard lock(mutex_);
    entries_.insert(normalized, translation);
}

qsizetype TranslationCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void TranslationCache::load() {
    if (path_.isEmpty()) {
        return;
    }
    QFile f(path_);
    // A missing file is an empty cache, not an error.
    if (!f.exists()) {
        get_logger().debug(QStringLiteral("已加载 0 条翻译缓存"));
        return;
    }
    // Open errors leave the file where it is. Size and content errors rename it, after removing
    // any older ".broken" copy so the rename is not blocked by an existing target.
    auto fail = [this](const QString& why, bool keep_aside) {
        get_logger().error(QStringLiteral("加载翻译缓存失败: %1").arg(why));
        if (keep_aside) {
            // Kept for the user instead of being overwritten by the next save.
            const QString aside = path_ + QStringLiteral(".broken");
            QFile::remove(aside);
            if (QFile::rename(path_, aside)) {
                get_logger().error(QStringLiteral("已将无法读取的翻译缓存另存为: %1").arg(aside));
            }
        }
    };
    if (!f.open(QIODevice::ReadOnly)) {
        fail(f.errorString(), false);
        return;
    }
    if (f.size() > kMaxFileBytes) {
        f.close();
        fail(QStringLiteral("文件过大 (%1 字节，上限 %2)").arg(f.size()).arg(kMaxFileBytes), true);
        return;
    }
    // Reading at most one byte past the limit bounds memory even if the file grew after the size
    // check.
    const QByteArray bytes = f.read(kMaxFileBytes + 1);
    f.close();
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &perr);
    if (perr.error != QJsonParseError::NoError) {
        fail(perr.errorString(), true);
        return;
    }
    if (!doc.isObject()) {
        fail(QStringLiteral("内容不是 JSON 对象"), true);
        return;
    }
    const QJsonObject obj = doc.object();
    QHash<QString, QString> loaded;
    int duplicates_removed = 0;
    int skipped = 0;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!it.value().isString()) {
            ++skipped;
            continue;
        }
        // Keys are normalised again, so "A  B" and "A B" in the file collapse to one entry. The
        // later one in iteration order wins and is counted as a duplicate.
        const QString key = normalize_translation_text(it.key());
        const QString value = it.value().toString();
        if (key.isEmpty() || value.trimmed().isEmpty()) {
            ++skipped;
            continue;
        }
        if (loaded.contains(key)) {
            ++duplicates_removed;
        }
        loaded.insert(key, value);
    }
    if (skipped > 0) {
        get_logger().error(
            QStringLiteral("翻译缓存中有 %1 条无效条目（值不是文本或为空），已忽略").arg(skipped));
    }
    const qsizetype n = loaded.size();
    {
        std::lock_guard lock(mutex_);
        entries_ = std::move(loaded);
    }
    if (duplicates_removed > 0) {
        get_logger().info(
            QStringLiteral("加载翻译缓存时发现并移除了 %1 个重复项").arg(duplicates_removed));
        // Rewriting the file leaves it holding only the normalised keys.
        request_save();
    }
    get_logger().debug(QStringLiteral("已加载 %1 条翻译缓存").arg(n));
}

void TranslationCache::request_save() {
    if (path_.isEmpty()) {
        return;
    }
    std::lock_guard lock(save_mutex_);
    save_wanted_ = true;
    // With an empty path no thread is ever started. Once started, the writer lives until the
    // destructor joins it.
    if (!writer_.joinable()) {
        writer_ = std::thread([this] { writer_loop(); });
    }
    save_cv_.notify_all();
}

void TranslationCache::flush() {
    std::unique_lock lock(save_mutex_);
    // Returns at once when nothing is wanted or running, including before any writer exists.
    save_cv_.wait(lock, [this] { return !save_wanted_ && !save_running_; });
}

void TranslationCache::writer_loop() {
    std::unique_lock lock(save_mutex_);
    for (;;) {
        save_cv_.wait(lock, [this] { return save_wanted_ || stopping_; });
        if (!save_wanted_) {
            return;  // stopping with nothing left to write
        }
        // The flag is cleared and `save_mutex_` released before writing. A request arriving
        // mid-write sets the flag again and causes exactly one further write with the newer
        // entries, so a burst of requests folds into one or two writes.
        save_wanted_ = false;
        save_running_ = true;
        lock.unlock();
        QHash<QString, QString> copy;
        {
            std::lock_guard entries_lock(mutex_);
            // Copying under `mutex_` keeps `find` and `insert` blocked only for the copy, not for
            // the disk write.
            copy = entries_;
        }
        QString error;
        if (!write_file(copy, &error)) {
            get_logger().error(QStringLiteral("异步保存翻译缓存失败: %1").arg(error));
        }
        lock.lock();
        save_running_ = false;
        // Wakes `flush` callers and the destructor's wait.
        save_cv_.notify_all();
    }
}

bool TranslationCache::write_file(const QHash<QString, QString>& entries, QString* error) const {
    QStringList keys = entries.keys();
    // Sorted keys give the same file for the same entries. One entry is written as {\n  "k":
    // "v"\n}\n, and an empty map as {}\n.
    std::sort(keys.begin(), keys.end());
    QString text = QStringLiteral("{");
    bool first = true;
    for (const QString& key : keys) {
        text += first ? QStringLiteral("\n  ") : QStringLiteral(",\n  ");
        first = false;
        append_json_string(text, key);
        text += QStringLiteral(": ");
        append_json_string(text, entries.value(key));
    }
    text += keys.isEmpty() ? QStringLiteral("}\n") : QStringLiteral("\n}\n");

    const QFileInfo info(path_);
    if (!QDir().mkpath(info.absolutePath())) {
        *error = QStringLiteral("无法创建目录 %1").arg(info.absolutePath());
        return false;
    }
    // `QSaveFile` replaces the file only on `commit`, so a failed write leaves the previous cache
    // file intact.
    QSaveFile out(path_);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = out.errorString();
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    if (out.write(bytes) != bytes.size() || !out.commit()) {
        *error = out.errorString();
        return false;
    }
    return true;
}

}  // namespace lumaris
