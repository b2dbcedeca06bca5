#pragma once

// Translation of foreign place names and bulletin texts into Chinese through the Baidu
// general translation API. Requests never run on the caller's thread: a cache miss gives
// the text as received and the answer serves the next message (only a caller that asked to
// wait, such as lumaris-inspect, blocks). One service and one cache per process.

#include "config/current_config.h"
#include "pipeline/translation.h"

#include <QString>

#include <memory>

namespace lumaris {

class TranslationCache;

inline constexpr int BAIDU_MAX_QUERY_LEN = 6000;  // characters (code points)
inline constexpr int BAIDU_TIMEOUT_MS = 5000;
inline constexpr int TRANSLATION_MAX_QUEUED = 100;
inline constexpr qint64 TRANSLATION_MAX_ANSWER_BYTES = 64 * 1024;
inline constexpr int TRANSLATION_BACKOFF_INITIAL_MS = 5000;
inline constexpr int TRANSLATION_BACKOFF_MAX_MS = 5 * 60 * 1000;

// The endpoint of the deployment's "translation" entry; empty when the entry is unset.
QString BAIDU_TRANSLATE_URL();

// The language a text is sent as: "kor" (Hangul), "jp" (kana), "auto" (other letters that
// are not ideographs), or empty: Chinese or nothing to translate, so nothing is sent.
// Ideographs count as Japanese only beside kana: 福島県沖 stays as it is.
QString translation_source_language(const QString& text);

// The first `max_chars` code points of `text`; a surrogate pair is never split.
QString cut_to_code_points(const QString& text, int max_chars);

// sign = MD5(app_id + text + salt + key) in lower-case hex.
QString baidu_sign(const QString& app_id, const QString& text, const QString& salt,
                   const QString& key);
// The form body of one request (every value percent-encoded).
QByteArray baidu_request_body(const QString& text, const QString& from, const QString& app_id,
                              const QString& salt, const QString& sign);

struct TranslationAnswer {
    bool ok = false;
    QString result;  // when ok
    QString error;   // when not
};
// Reads one answer body. Every line of the text comes back as one element of
// trans_result; their dst are joined by line feeds.
TranslationAnswer parse_baidu_answer(const QByteArray& body);

enum class TranslationStatus {
    Translated,  // answered just now (only when waiting)
    Cached,
    Unchanged,  // nothing to do or nothing may be sent; reason says which
    Queued,     // a request is on its way; the text comes back as received meanwhile
    Failed,     // the request failed (only when waiting); reason says how
};

struct TranslationOutcome {
    QString text;  // what the caller shows
    TranslationStatus status = TranslationStatus::Unchanged;
    QString reason;
};

struct TranslationOptions {
    QString url;  // empty: nothing is ever sent
    double max_requests_per_second = 1.0;
    QString cache_file;  // empty: in memory only
    bool wait_for_answers = false;
    int timeout_ms = BAIDU_TIMEOUT_MS;
    int backoff_initial_ms = TRANSLATION_BACKOFF_INITIAL_MS;
    int backoff_max_ms = TRANSLATION_BACKOFF_MAX_MS;
    ConfigSource config_source;  // settings read at every call; empty: current_config()
};

// The deployment's endpoint and rate, the cache in the per-user folder.
TranslationOptions default_translation_options();

class TranslationService : public Translator {
public:
    explicit TranslationService(TranslationOptions options = default_translation_options());
    ~TranslationService() override;
    TranslationService(const TranslationService&) = delete;
    TranslationService& operator=(const TranslationService&) = delete;

    QString translate(const QString& text) override;
    TranslationOutcome lookup(const QString& text);

    // Stops the request thread and writes the cache; later calls send nothing.
    void shutdown();
    // True once nothing is queued or in flight and the cache file is written.
    bool wait_until_idle(int timeout_ms);
    // Requests waiting to be sent (the one in flight not counted).
    int queued() const;
    TranslationCache& cache();

    struct State;

private:
    TranslationOptions options_;
    std::shared_ptr<State> state_;
};

// The process's one service, created on first use with the default options.
std::shared_ptr<TranslationService> shared_translation_service();
// Makes every MessageProcessor use the shared service; `wait_for_answers` makes a miss
// wait for the request (tools only).
void register_translation_service(bool wait_for_answers = false);

}  // namespace lumaris
