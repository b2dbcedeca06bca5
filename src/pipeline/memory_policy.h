#pragma once

#include "record/event_record.h"

#include <QList>
#include <QString>

#include <optional>

namespace lumaris {

// The part of a bulk snapshot (a provider's history right after connecting) that may enter
// the display pipeline: one record per source, warning sources first, cut by mode.
QList<EventRecord> limit_bulk_parsed_messages(const QList<QJsonValue>& items, const QString& mode);
QList<EventRecord> limit_bulk_parsed_messages(const QList<EventRecord>& items, const QString& mode);

// The stored copy of a warning or weather-warning record; nullopt for other types or
// when nothing of interest is present.
std::optional<QJsonObject> slim_parsed_for_storage(const QJsonValue& parsed_data,
                                                   const QString& message_type = QString());

// Whether the Talvo Project connection asks for its history list after connecting.
bool should_fetch_talvo_alllist(const QString& mode);

// Asks the operating system to hand back memory the process is not using right now.
bool trim_process_working_set();

}  // namespace lumaris
