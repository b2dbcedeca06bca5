#pragma once

#include "config/config_data.h"
#include "record/event_record.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace lumaris {

// Admits a record only when its source, its provider and its sub-source parse switch are
// all on, and resolves the weather-provider and JMA-report exclusions. A rejection is
// logged at debug level with its reason (also returned through *reason).
bool should_process_data_source_message(const ConfigData& config, const QString& source_name,
                                        const EventRecord& record, QString* reason = nullptr);

// The parse-status keys a record marks as "delivered at least once".
QStringList resolve_parse_status_keys(const ConfigData& config, const QString& source_name,
                                      const EventRecord& record);

// Keys gathered since start (never persisted); user-interface thread only.
class ParseStatusKeys {
public:
    void mark_source_parsed(const ConfigData& config, const QString& source_name,
                            const EventRecord& record);
    QSet<QString> get_parsed_status_keys() const { return keys_; }

private:
    QSet<QString> keys_;
};

}  // namespace lumaris
