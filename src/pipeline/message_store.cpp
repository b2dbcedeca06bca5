/*
 * Holds the messages waiting to be shown and the ones being shown. MessageQueue is a bounded
 * first-in-first-out hand-over that settles overflow by source priority. MessageBuffer keeps
 * messages sorted by source priority and rotates through them in rounds, using shown_ to record
 * which sources have had a turn. Buffer entries are identified by object address: add_order_ maps
 * each item to its insertion counter, and current_ names the item on screen. Every public method
 * takes the mutex, and the *_locked helpers assume the caller already holds it.
 */
#include "pipeline/message_store.h"

#include "base/logger.h"
#include "pipeline/source_priority.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace lumaris {

// Whole seconds with a millisecond fraction, matching MessageItem::timestamp.
double now_epoch_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// When no timestamp is given, it is taken at construction, not when the item is queued or
// displayed.
MessageItem::MessageItem(QString text_, QString color_, std::optional<double> timestamp_)
    : text(std::move(text_)),
      color(std::move(color_)),
      timestamp(timestamp_.value_or(now_epoch_seconds())) {}

// Reduces a warning text to a comparison key, so successive reports of one event can match. Empty
// input gives an empty key. For example, "第 3 报 M5.0" loses the report number, giving " M5.0",
// then the whitespace, giving "M5.0", then the dot, giving "M50".
QString _normalize_warning_text(const QString& text) {
    if (text.isEmpty()) {
        return QString();
    }
    // The patterns are static, so they are compiled once and shared by all calls.
    static const QRegularExpression report_number(QStringLiteral("第\\s*\\d+\\s*报"),
                                                  QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression whitespace(QStringLiteral("\\s+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString s = text;
    s.remove(report_number);
    for (const char* mark : {"最终报", "Final Report", "final report", "FINAL REPORT"}) {
        s.remove(QString::fromUtf8(mark));
    }
    s.remove(whitespace);
    for (const char* mark : {",", "，", "。", "."}) {
        s.remove(QString::fromUtf8(mark));
    }
    return s.trimmed();
}

// A different source never matches. When both items have an event_id, the ids alone decide, and
// when only one has an id the result is false. Without ids, any one of three tests is enough:
// equal non-empty normalized text, equal non-empty shock_time, or timestamps under 30 s apart
// whose normalized texts share their first 80 characters.
bool MessageItem::is_same_event(const MessageItem& other) const {
    if (source != other.source) {
        return false;
    }
    const bool has_a = !event_id.isEmpty();
    const bool has_b = !other.event_id.isEmpty();
    if (has_a && has_b) {
        return event_id == other.event_id;
    }
    if (!has_a && !has_b) {
        const QString a = _normalize_warning_text(text);
        const QString b = _normalize_warning_text(other.text);
        if (!a.isEmpty() && a == b) {
            return true;
        }
        if (!shock_time.isEmpty() && shock_time == other.shock_time) {
            return true;
        }
        // For example, timestamps 100.0 and 125.0 are 25 s apart, so the prefixes are compared;
        // 100.0 and 131.0 are not.
        if (!a.isEmpty() && !b.isEmpty() && std::abs(timestamp - other.timestamp) < 30.0) {
            // Converting to UCS-4 makes the 80-character limit count code points rather than
            // UTF-16 units, so a surrogate pair is never split.
            const QList<uint> ca = a.toUcs4();
            const QList<uint> cb = b.toUcs4();
            return ca.mid(0, 80) == cb.mid(0, 80);
        }
        return false;
    }
    return false;
}

// A replacement keeps the time its predecessor first reached the screen, unless it already carries
// its own.
void MessageItem::inherit_display_meta_from(const MessageItem& existing) {
    if (existing.first_displayed_at && !first_displayed_at) {
        first_displayed_at = existing.first_displayed_at;
    }
}

// ---------------------------------------------------------------- queue

MessageQueue::MessageQueue(int maxsize) : capacity_(std::max(10, maxsize <= 0 ? 10 : maxsize)) {}

// Null items are rejected. When the queue is full, the new item is appended only if its
// get_source_priority value is strictly lower than that of the oldest item, which is then dropped;
// otherwise the new item is dropped. For example, with an oldest item of priority 3, a newcomer of
// priority 1 displaces it, while a newcomer of priority 3 is refused.
bool MessageQueue::put(const MessageItemPtr& item) {
    if (!item) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (static_cast<int>(items_.size()) >= capacity_) {
        const MessageItemPtr& oldest = items_.front();
        if (get_source_priority(item->source) >= get_source_priority(oldest->source)) {
            get_logger().warning(QStringLiteral("消息队列已满，丢弃新消息"));
            return false;
        }
        get_logger().warning(QStringLiteral("消息队列已满，丢弃最旧低优先级消息"));
        items_.pop_front();
    }
    items_.push_back(item);
    return true;
}

// Returns null rather than blocking when the queue is empty.
MessageItemPtr MessageQueue::get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        return nullptr;
    }
    MessageItemPtr item = items_.front();
    items_.pop_front();
    return item;
}

int MessageQueue::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(items_.size());
}

// ---------------------------------------------------------------- buffer

MessageBuffer::MessageBuffer(int max_size) : max_size_(std::max(1, max_size)) {}

// Searches by address, not by content, so an equal copy of an item is not found.
int MessageBuffer::index_of_locked(const MessageItem* message) const {
    for (int i = 0; i < static_cast<int>(messages_.size()); ++i) {
        if (messages_[i].get() == message) {
            return i;
        }
    }
    return -1;
}

// Sort key: source priority, then source order index, then whether the item has an add order
// (items without one go last), then the add order. The stable sort keeps ties in their current
// order.
void MessageBuffer::sort_locked() {
    // Keys are computed once per sort, not per comparison.
    struct Keyed {
        std::tuple<int, int, int, int> key;
        MessageItemPtr message;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(messages_.size());
    for (MessageItemPtr& m : messages_) {
        const auto it = add_order_.find(m.get());
        const bool missing = it == add_order_.end();
        // The braced initializer is evaluated left to right, so the key reads m before std::move
        // empties it. messages_ holds nulls until the loop below moves the pointers back.
        keyed.push_back(
            {std::make_tuple(get_source_priority(m->source), source_order_index(m->source),
                             missing ? 1 : 0, missing ? 0 : it->second),
             std::move(m)});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        messages_[i] = std::move(keyed[i].message);
    }
    // Follows the current message to its new position. If the current message is gone, the index
    // is reset only when it has fallen out of range.
    const int index = current_ ? index_of_locked(current_.get()) : -1;
    if (index >= 0) {
        current_index_ = index;
        get_logger().debug(QStringLiteral("排序后更新索引: 当前消息位置=%1, 数据源=%2")
                               .arg(index)
                               .arg(current_->source));
    } else if (current_index_ >= static_cast<int>(messages_.size())) {
        current_index_ = 0;
        get_logger().debug(QStringLiteral("排序后重置索引为0（当前消息不在缓冲区中）"));
    }
}

// The order entry is keyed by address, so it must go before the object can be freed; otherwise a
// later item at the same address would pick up a stale order.
void MessageBuffer::forget_locked(const MessageItem* message) {
    add_order_.erase(message);
    if (current_.get() == message) {
        current_.reset();
    }
}

// Chooses the entry with the highest eviction priority and, among equals, the oldest add order; an
// item with no add order counts as newest. If every entry is custom text, nothing is removed.
void MessageBuffer::evict_locked() {
    int victim = -1;
    int victim_priority = -1;
    int victim_order = 0;
    for (int i = 0; i < static_cast<int>(messages_.size()); ++i) {
        const MessageItemPtr& m = messages_[i];
        // The custom text stays: custom-text mode expects to find it here.
        if (m->source == CUSTOM_TEXT_SOURCE) {
            continue;
        }
        const int priority = get_eviction_priority(m->source);
        const auto it = add_order_.find(m.get());
        const int order = it == add_order_.end() ? std::numeric_limits<int>::max() : it->second;
        if (priority > victim_priority || (priority == victim_priority && order < victim_order)) {
            victim = i;
            victim_priority = priority;
            victim_order = order;
        }
    }
    if (victim < 0) {
        return;
    }
    const MessageItemPtr removed = messages_[victim];
    messages_.erase(messages_.begin() + victim);
    // Clearing the shown mark lets a later message from this source take a turn in the current
    // round.
    shown_.erase(removed->source);
    forget_locked(removed.get());
}

// Evicts before appending, so the buffer grows past max_size_ only when there is nothing to evict.
// Each add gets a fresh counter value. No check is made for an existing message from the same
// source.
void MessageBuffer::add(const MessageItemPtr& message) {
    if (!message) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (static_cast<int>(messages_.size()) >= max_size_) {
        evict_locked();
    }
    messages_.push_back(message);
    add_order_[message.get()] = ++add_counter_;
    sort_locked();
}

// Returns one flag per input, true only when the input's source replaced an existing message with
// different content. For example, inputs [A(t=5), B(t=3), A(t=9)], where A is buffered with other
// text and B is new, keep A(t=9) and give [true, false, true].
std::vector<bool> MessageBuffer::batch_replace_by_source(
    const std::vector<MessageItemPtr>& messages) {
    std::lock_guard lock(mutex_);
    // 1. One message per source, first occurrence keeps the place, the greatest rank wins.
    std::vector<QString> order;
    std::unordered_map<QString, MessageItemPtr> kept;
    // Compared lexicographically: a later timestamp wins, then event_id, then text. On a full tie,
    // the first input stays.
    auto rank = [](const MessageItemPtr& m) {
        return std::make_tuple(m->timestamp, m->event_id, m->text);
    };
    for (const MessageItemPtr& m : messages) {
        if (!m) {
            continue;
        }
        auto it = kept.find(m->source);
        if (it == kept.end()) {
            order.push_back(m->source);
            kept.emplace(m->source, m);
        } else if (rank(m) > rank(it->second)) {
            it->second = m;
        }
    }
    // 2. Replace, ignore an unchanged repeat, or append.
    std::unordered_map<QString, bool> result_of;
    for (const QString& source : order) {
        const MessageItemPtr& incoming = kept[source];
        int found = -1;
        for (int i = 0; i < static_cast<int>(messages_.size()); ++i) {
            if (messages_[i]->source == source) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            const MessageItemPtr existing = messages_[found];
            // An identical text and image leaves the buffered object in place, so its display
            // state and add order are untouched and the incoming object is discarded.
            if (existing->text == incoming->text && existing->image_path == incoming->image_path) {
                get_logger().debug(QStringLiteral("忽略重复更新消息: ") + source);
                result_of[source] = false;
                continue;
            }
            incoming->inherit_display_meta_from(*existing);
            // A weather update without an icon keeps the old one. This runs after the repeat
            // check, so a change of icon alone still counts as new content.
            if (incoming->message_type == QLatin1String("weather") &&
                incoming->image_path.isEmpty() && !existing->image_path.isEmpty()) {
                incoming->image_path = existing->image_path;
                get_logger().debug(QStringLiteral("保留旧消息的图片路径: %1 -> %2")
                                       .arg(source, existing->image_path));
            }
            const auto it = add_order_.find(existing.get());
            // The replacement inherits its predecessor's add order, so it keeps its slot among
            // sources of equal priority.
            const int order_value = it != add_order_.end() ? it->second : ++add_counter_;
            add_order_.erase(existing.get());
            add_order_[incoming.get()] = order_value;
            messages_[found] = incoming;
            // If the replaced message is on screen, current_ moves to the new object, so later
            // rotation and index lookups still find it.
            if (current_ == existing) {
                current_ = incoming;
            }
            result_of[source] = true;
        } else {
            if (static_cast<int>(messages_.size()) >= max_size_) {
                evict_locked();
            }
            messages_.push_back(incoming);
            add_order_[incoming.get()] = ++add_counter_;
            result_of[source] = false;
        }
    }
    // 3. Every input gets its source's result.
    std::vector<bool> results;
    results.reserve(messages.size());
    for (const MessageItemPtr& m : messages) {
        // A null input gets false. Duplicate inputs of one source share that source's result, even
        // those that lost the ranking.
        results.push_back(m ? result_of[m->source] : false);
    }
    // Sorting once after all the changes spares a re-sort per source.
    sort_locked();
    return results;
}

MessageItemPtr MessageBuffer::find_by_source(const QString& source) const {
    std::lock_guard lock(mutex_);
    for (const MessageItemPtr& m : messages_) {
        if (m->source == source) {
            return m;
        }
    }
    return nullptr;
}

// With no messages, current_ is cleared and null returned. Otherwise the buffer is re-sorted and
// the first non-excluded source not yet shown this round is taken. When none is left, a new round
// starts at the first non-excluded entry; if everything is excluded, entry 0 is taken anyway. For
// example, sorted [A, B, C] with shown {A} gives B, and with shown {A, B, C} it gives A.
MessageItemPtr MessageBuffer::rotate_locked(const std::vector<QString>* excluded) {
    if (messages_.empty()) {
        current_.reset();
        return nullptr;
    }
    sort_locked();
    auto is_excluded = [excluded](const QString& source) {
        return excluded != nullptr &&
               std::find(excluded->begin(), excluded->end(), source) != excluded->end();
    };
    const QString prev_source = current_ ? current_->source : QStringLiteral("None");
    const int prev_priority = current_ ? get_source_priority(current_->source) : -1;
    const int prev_index = current_ ? current_index_ : -1;
    auto take = [&](int i) {
        current_ = messages_[i];
        current_index_ = i;
        // A message with an empty source is never recorded as shown, so it stays eligible in every
        // round.
        if (!current_->source.isEmpty()) {
            shown_.insert(current_->source);
        }
        const QString line = excluded != nullptr
                                 ? QStringLiteral("轮播顺序: %1(p=%2) -> %3(p=%4, idx=%5)")
                                       .arg(prev_source)
                                       .arg(prev_priority)
                                       .arg(current_->source)
                                       .arg(get_source_priority(current_->source))
                                       .arg(i)
                                 : QStringLiteral("轮播顺序: %1(p=%2, idx=%3) -> %4(p=%5, idx=%6)")
                                       .arg(prev_source)
                                       .arg(prev_priority)
                                       .arg(prev_index)
                                       .arg(current_->source)
                                       .arg(get_source_priority(current_->source))
                                       .arg(i);
        get_logger().debug(line);
        return current_;
    };
    for (int i = 0; i < static_cast<int>(messages_.size()); ++i) {
        const QString& source = messages_[i]->source;
        if (shown_.count(source) == 0 && !is_excluded(source)) {
            return take(i);
        }
    }
    shown_.clear();
    get_logger().debug(QStringLiteral("完成一轮轮播，从气象预警开始重复轮播"));
    for (int i = 0; i < static_cast<int>(messages_.size()); ++i) {
        if (!is_excluded(messages_[i]->source)) {
            return take(i);
        }
    }
    return take(0);  // everything is excluded
}

MessageItemPtr MessageBuffer::get_next() {
    std::lock_guard lock(mutex_);
    return rotate_locked(nullptr);
}

MessageItemPtr MessageBuffer::get_next_excluding_sources(const std::vector<QString>& excluded) {
    std::lock_guard lock(mutex_);
    return rotate_locked(&excluded);
}

// Empty sources are ignored, consistent with rotation never recording them.
void MessageBuffer::mark_source_shown(const QString& source) {
    if (source.isEmpty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    shown_.insert(source);
}

// Starts a fresh round that counts only this message as shown. current_ is set even if the message
// is not in the buffer, and the index then keeps its old value.
void MessageBuffer::begin_round_with(const MessageItemPtr& message) {
    std::lock_guard lock(mutex_);
    shown_.clear();
    if (message && !message->source.isEmpty()) {
        shown_.insert(message->source);
    }
    current_ = message;
    const int index = message ? index_of_locked(message.get()) : -1;
    if (index >= 0) {
        current_index_ = index;
    }
}

int MessageBuffer::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(messages_.size());
}

// Resetting the counter restarts add orders at 1.
void MessageBuffer::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    add_order_.clear();
    shown_.clear();
    current_.reset();
    add_counter_ = 0;
    current_index_ = 0;
}

// Each removed item loses its shown mark and add order. The index is first clamped into range,
// then moved to the current message; if the current message was removed, both current_ and the
// index are reset.
int MessageBuffer::remove_where(const std::function<bool(const MessageItem&)>& predicate) {
    std::lock_guard lock(mutex_);
    int removed = 0;
    for (auto it = messages_.begin(); it != messages_.end();) {
        if (predicate(**it)) {
            shown_.erase((*it)->source);
            forget_locked(it->get());
            it = messages_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed > 0) {
        const int size = static_cast<int>(messages_.size());
        if (current_index_ >= size) {
            current_index_ = size > 0 ? size - 1 : 0;
        }
        if (current_) {
            const int index = index_of_locked(current_.get());
            if (index >= 0) {
                current_index_ = index;
            } else {
                current_.reset();
                current_index_ = 0;
            }
        }
    }
    return removed;
}

MessageItemPtr MessageBuffer::first() const {
    std::lock_guard lock(mutex_);
    return messages_.empty() ? nullptr : messages_.front();
}

// Matches the same object first, otherwise any buffered item that is_same_event reports as equal.
MessageItemPtr MessageBuffer::find_same_event(const MessageItem& message) const {
    std::lock_guard lock(mutex_);
    for (const MessageItemPtr& m : messages_) {
        if (m.get() == &message || m->is_same_event(message)) {
            return m;
        }
    }
    return nullptr;
}

// A message that is not in the buffer, or null, clears current_ and leaves the index unchanged.
void MessageBuffer::set_current(const MessageItemPtr& message) {
    std::lock_guard lock(mutex_);
    const int index = message ? index_of_locked(message.get()) : -1;
    if (index < 0) {
        current_.reset();
        return;
    }
    current_ = message;
    current_index_ = index;
}

MessageItemPtr MessageBuffer::find_by_source_and_type(const QString& source,
                                                      const QString& message_type) const {
    std::lock_guard lock(mutex_);
    for (const MessageItemPtr& m : messages_) {
        if (m->source == source && m->message_type == message_type) {
            return m;
        }
    }
    return nullptr;
}

bool MessageBuffer::any_where(const std::function<bool(const MessageItem&)>& predicate) const {
    std::lock_guard lock(mutex_);
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const MessageItemPtr& m) { return predicate(*m); });
}

// Copies the vector of pointers; the items themselves are still shared with the buffer.
std::vector<MessageItemPtr> MessageBuffer::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

MessageItemPtr MessageBuffer::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

int MessageBuffer::current_index() const {
    std::lock_guard lock(mutex_);
    return current_index_;
}

std::set<QString> MessageBuffer::shown_sources() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

}  // namespace lumaris
