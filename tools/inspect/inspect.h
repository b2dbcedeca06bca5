#pragma once

// lumaris-inspect: provider payloads through an adapter and the frame dispatch, then the
// formatter; one JSON line per event record. The whole tool is this one entry point so the
// tests run it in-process as well as as a process.

#include <QByteArray>
#include <QIODevice>
#include <QStringList>

namespace lumaris::inspect {

// Exit codes.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_INPUT_ERROR = 1;  // an input could not be read
inline constexpr int EXIT_USAGE = 2;        // bad options, unknown adapter or URL

// `arguments` as a process receives them (program name first). Reads the inputs named there
// (or `standard_input`), writes the JSON lines to `out` and messages to `err`. Never reads or
// writes the user's own settings.
int run(const QStringList& arguments, QIODevice& standard_input, QIODevice& out, QIODevice& err);

// The payloads of one input: the whole input when it is one JSON document, else each
// non-blank line (JSON Lines).
QList<QByteArray> split_payloads(const QByteArray& input);

}  // namespace lumaris::inspect
