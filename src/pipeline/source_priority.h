#pragma once

#include <QString>
#include <QStringList>

namespace lumaris {

// Source priority table that orders both message buffers and bulk snapshots: lower is
// more important; the early-warning sources share 0 and keep a fixed order among
// themselves. Unlisted sources (including the custom text) get the default.
inline constexpr int kDefaultSourcePriority = 999;

const QStringList& SOURCE_FIXED_ORDER();
int get_source_priority(const QString& source);
// Position in SOURCE_FIXED_ORDER; unlisted sources sort after all (96 + 999).
int source_order_index(const QString& source);
// The priority used when choosing what to evict from a full buffer.
int get_eviction_priority(const QString& source);

}  // namespace lumaris
