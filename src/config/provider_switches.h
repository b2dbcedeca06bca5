#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace lumaris {

// Per-provider maps from a record's source type to the name of its parse switch
// (MESSAGE_CONFIG). The adapters and the source gate read the same tables.

// Kovra: the 24 sub-source codes, "-" replaced by "_", prefixed kovra_parse_.
const QHash<QString, QString>& KOVRA_SOURCE_FLAG_FIELD();
// WeJet: internal source type to whews_parse_<short name>.
const QHash<QString, QString>& WHEWS_SOURCE_FLAG_FIELD();
// WeJet short name to internal source type.
const QHash<QString, QString>& WHEWS_SOURCE_TO_INTERNAL();
// Wolfx: the five early-warning source types with a switch of their own.
const QHash<QString, QString>& WOLFX_PARSE_FLAG();
// EQSC: source type to switch.
const QHash<QString, QString>& EQSC_PARSE_FLAG();
// PancakesAPI: source type to switch.
const QHash<QString, QString>& OPENQUAKE_PARSE_FLAG();

std::optional<QString> switch_for(const QHash<QString, QString>& table, const QString& source_type);

}  // namespace lumaris
