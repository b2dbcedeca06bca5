#pragma once

// Remarks of Chinese tsunami bulletins: the bulletin's web page reduced to the text after its
// remarks marker. The adapters never fetch while parsing: a record whose page has not been read
// yet carries the page address under REMARKS_URL_KEY, and the connection's sequencer fetches
// the page asynchronously and hands the record on once its remarks are in (or have failed),
// keeping tsunami records in arrival order while every other record passes at once. Pages are
// remembered per address, so a snapshot replayed after a reconnect fetches nothing.

#include "record/event_record.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace lumaris {

inline constexpr int TSUNAMI_REMARKS_TIMEOUT_MS = 10000;
inline constexpr qint64 TSUNAMI_REMARKS_MAX_BODY_BYTES = 2 * 1024 * 1024;
inline constexpr int TSUNAMI_REMARKS_MAX_REDIRECTS = 5;
inline constexpr int TSUNAMI_REMARKS_MAX_PARALLEL = 4;
// Tsunami records waiting for their remarks at most; beyond it the oldest goes on without.
inline constexpr int TSUNAMI_REMARKS_MAX_HELD = 64;
inline const QString TSUNAMI_REMARKS_USER_AGENT =
    QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
// Record key: the page address whose remarks the record still waits for.
inline const QString REMARKS_URL_KEY = QStringLiteral("_remarks_url");

// The text nodes of an HTML page in document order, each trimmed, empty ones dropped; script
// and style contents are not text a reader sees. Sloppy markup is fine; `utf8` must be UTF-8.
QStringList html_text_nodes(const QByteArray& utf8);
// The remarks of a bulletin page given its text lines: the text after the first remarks
// marker (line breaks become "。"), else the whole text, cut before the first note marker.
QString tsunami_remarks_from_lines(const QStringList& lines);
// Body bytes to remarks: decoded as UTF-8 (undecodable bytes replaced, noted in *not_utf8).
QString tsunami_remarks_from_body(const QByteArray& body, bool* not_utf8 = nullptr);

// The address a page may be fetched from: http or https with a host. None for anything
// else (file:, data:, relative, junk).
std::optional<QUrl> tsunami_remarks_address(const QString& html_url);
// The first 60 characters of an address without its query, for log lines.
QString remarks_address_for_log(const QString& address);

// Remarks by page address, shared by every connection and thread. A page that was read is
// remembered for the life of the process (oldest forgotten beyond the cap); a failed fetch
// only for a few minutes, so a later bulletin can try again.
class TsunamiRemarksCache {
public:
    static TsunamiRemarksCache& instance();

    std::optional<QString> find(const QString& address) const;
    void remember(const QString& address, const QString& remarks, bool fetched);
    void clear();
    int size() const;

    static constexpr int kMaxEntries = 512;
    static constexpr int kFailureSeconds = 300;

private:
    struct Entry {
        QString remarks;
        bool fetched = true;
        QDateTime at;
    };
    mutable std::mutex mutex_;
    QHash<QString, Entry> entries_;
    std::deque<QString> order_;
};

// Called by the adapters for a tsunami record whose bulletin names a page: the remembered
// remarks when the page was read before, else the mark for the fetch. An address that may
// not be fetched gives one debug line "<tag> ..." and no remarks.
void attach_tsunami_remarks(EventRecord& record, const QString& html_url, const QString& tag);

// Reads remarks pages on the thread it lives on without ever blocking it: GET with the
// bulletin User-Agent, a total deadline, a body cap, only http/https (redirects included, at
// most a few), pages parsed on the worker pool. Concurrent requests for one address share
// one fetch; at most a few run at once, the rest wait their turn.
class TsunamiRemarksFetcher : public QObject {
    Q_OBJECT

public:
    struct Limits {
        int timeout_ms = TSUNAMI_REMARKS_TIMEOUT_MS;
        qint64 max_body_bytes = TSUNAMI_REMARKS_MAX_BODY_BYTES;
        int max_redirects = TSUNAMI_REMARKS_MAX_REDIRECTS;
        int max_parallel = TSUNAMI_REMARKS_MAX_PARALLEL;
    };
    using Done = std::function<void(const QString& remarks)>;

    explicit TsunamiRemarksFetcher(QObject* parent = nullptr);
    TsunamiRemarksFetcher(Limits limits, QObject* parent);
    ~TsunamiRemarksFetcher() override;

    // `done` runs once on this thread, later (never inside this call): the remarks, or empty
    // on any failure (logged at debug level under `tag`). Remembered results come at once.
    void fetch(const QString& address, const QString& tag, Done done);
    // Requests started or waiting.
    int pending() const;

private:
    struct Request {
        QString address;
        QString tag;
        std::vector<Done> waiting;
    };
    void start(const QString& address);
    void finish(const QString& address, const QString& remarks, bool fetched);
    void start_next();

    Limits limits_;
    QNetworkAccessManager* network_ = nullptr;
    QHash<QString, Request> requests_;
    std::deque<QString> queue_;  // addresses not started yet
    int running_ = 0;
};

// Hands records on in arrival order, except that a tsunami record waiting for its remarks
// holds back only the tsunami records behind it. Lives on the connection's thread.
class TsunamiRemarksSequencer : public QObject {
    Q_OBJECT

public:
    using Release = std::function<void(const EventRecord& record)>;

    explicit TsunamiRemarksSequencer(TsunamiRemarksFetcher& fetcher, QObject* parent = nullptr);
    ~TsunamiRemarksSequencer() override;

    // `release` gets the record now or later on this thread, REMARKS_URL_KEY removed and
    // `tsunami_remarks` set when the page gave any.
    void submit(EventRecord record, Release release);
    // Tsunami records still held.
    int held() const { return static_cast<int>(queue_.size()); }
    // Hands on everything held at once, without the remarks still missing (a closing
    // connection keeps no bulletin back).
    void flush();

Q_SIGNALS:
    // Nothing is held any more (after a held record went on).
    void drained();

private:
    struct Held {
        EventRecord record;
        Release release;
        bool ready = false;
        quint64 serial = 0;
    };
    void release_ready();
    static void complete(EventRecord& record, const QString& remarks);

    TsunamiRemarksFetcher& fetcher_;
    std::deque<Held> queue_;
    quint64 next_serial_ = 0;
};

}  // namespace lumaris
