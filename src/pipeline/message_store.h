#pragma once

#include <QJsonObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace lumaris {

inline const QString CUSTOM_TEXT_SOURCE = QStringLiteral("__custom_text__");

// One displayable message. Shared by reference between the queue, a buffer and the display
// controller, all on the user-interface thread; identity is the object itself.
struct MessageItem {
    MessageItem(QString text, QString color, std::optional<double> timestamp = std::nullopt);

    QString text;
    QString color;
    double timestamp;  // seconds since the epoch
    QString message_type = QStringLiteral("report");
    QString source;
    QString image_path;           // empty: none
    QString fallback_image_path;  // empty: none
    QString event_id;
    QString shock_time;  // warnings only; empty: none
    std::optional<QJsonObject> parsed_data;
    std::optional<double> first_displayed_at;
    bool image_after_text = false;

    bool is_same_event(const MessageItem& other) const;
    void inherit_display_meta_from(const MessageItem& existing);
};
using MessageItemPtr = std::shared_ptr<MessageItem>;

double now_epoch_seconds();
QString _normalize_warning_text(const QString& text);

// Bounded first-in-first-out hand-over between intake and the processing tick.
class MessageQueue {
public:
    explicit MessageQueue(int maxsize = 10);
    bool put(const MessageItemPtr& item);  // never blocks
    MessageItemPtr get();                  // null when empty
    int size() const;
    int capacity() const { return capacity_; }

private:
    mutable std::mutex mutex_;
    std::deque<MessageItemPtr> items_;
    int capacity_;
};

// Bounded, priority-ordered set of current messages, one per source, rotated in rounds.
class MessageBuffer {
public:
    explicit MessageBuffer(int max_size);

    void add(const MessageItemPtr& message);
    std::vector<bool> batch_replace_by_source(const std::vector<MessageItemPtr>& messages);
    MessageItemPtr find_by_source(const QString& source) const;
    MessageItemPtr get_next();
    MessageItemPtr get_next_excluding_sources(const std::vector<QString>& excluded);
    void mark_source_shown(const QString& source);
    void begin_round_with(const MessageItemPtr& message);
    int size() const;
    void clear();
    int remove_where(const std::function<bool(const MessageItem&)>& predicate);

    MessageItemPtr first() const;
    MessageItemPtr find_same_event(const MessageItem& message) const;
    void set_current(const MessageItemPtr& message);
    MessageItemPtr find_by_source_and_type(const QString& source,
                                           const QString& message_type) const;
    bool any_where(const std::function<bool(const MessageItem&)>& predicate) const;

    // Read-only views for the display controller and tests.
    std::vector<MessageItemPtr> messages() const;
    MessageItemPtr current() const;
    int current_index() const;
    std::set<QString> shown_sources() const;
    int max_size() const { return max_size_; }

private:
    void sort_locked();
    void evict_locked();
    void forget_locked(const MessageItem* message);
    int index_of_locked(const MessageItem* message) const;
    MessageItemPtr rotate_locked(const std::vector<QString>* excluded);

    mutable std::mutex mutex_;
    std::vector<MessageItemPtr> messages_;
    int max_size_;
    int current_index_ = 0;
    int add_counter_ = 0;
    std::unordered_map<const MessageItem*, int> add_order_;
    MessageItemPtr current_;
    std::set<QString> shown_;
};

}  // namespace lumaris
