#pragma once

#include "acquisition/websocket_manager.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <deque>

namespace lumaris {

struct ConfigData;

// How one source's connection reads on the status tab.
struct SourceStatusView {
    QString text;    // "正常", "重连中", "断开", "未连接", "心跳超时"
    QString colour;  // "#RRGGBB"
};
SourceStatusView source_status_view(const QString& connection_state, bool heartbeat_timed_out);

enum class MinuteBlock { Empty, Green, Red };
// Green: enabled, connected and answering; red: enabled but timed out, reconnecting or
// disconnected; empty otherwise.
MinuteBlock minute_block(bool enabled, const QString& connection_state, bool heartbeat_timed_out);

// The URLs the status tab shows: the union of both maps without WeJet dedicated channels,
// sorted.
QStringList status_card_urls(const QMap<QString, QString>& states,
                             const QMap<QString, HealthStatus>& health);
// The short label of a card ("P2PQuake", "Wolfx all", ...), else the source's display name.
QString status_card_label(const QString& url, const ConfigData& config);

// The last hour of each source, one block per calendar minute. Kept for the life of the
// process so that reopening the settings window shows what was seen before.
class StatusHistory {
public:
    static constexpr int kMaxBlocks = 60;

    // Appends a block for the minute of `now` unless that minute already has one.
    void record(const QString& url, MinuteBlock block, const QDateTime& now);
    QList<MinuteBlock> blocks(const QString& url) const;
    void clear() { entries_.clear(); }

private:
    struct Entry {
        qint64 last_minute = -1;
        std::deque<MinuteBlock> blocks;
    };
    QHash<QString, Entry> entries_;
};

StatusHistory& process_status_history();

}  // namespace lumaris
