#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

namespace lumaris::feedsim {

// Scenario frames carry times relative to the moment a replay starts, so that a replay
// always looks current to the program (early warnings older than their validity window are
// not shown). Placeholders are written ${name}, ${name+S} or ${name-S}, S in seconds
// (fractions allowed), and are expanded in the frame text just before it is sent:
//   jst      2024/05/01 09:30:00        Japan time, the P2PQuake and Wolfx JMA layout
//   jst_iso  2024-05-01T09:30:00+09:00  Japan time as ISO text with offset
//   jst_ms   2024/05/01 09:30:00.123    P2PQuake message time
//   jst_min  2024/05/01 09:30           Wolfx JMA list time
//   jst_hms  09:30:00
//   jst_id   20240501093000             JMA event id
//   jst_tg   240501093000               JMA telegram time
//   cst      2024-05-01 08:30:00        Beijing time, the Wolfx Chinese layout
//   cst_id   20240501083000
//   utc      2024-05-01T00:30:00Z
//   epoch, epoch_ms                     Unix time in seconds or milliseconds (digits)
//   uid      24 hex digits, one value per frame (message ids)
//   md5      MD5 of the frame text after the other placeholders (list fingerprints)
//   base     http://127.0.0.1:PORT      the serving service's own HTTP address (expanded by
//                                       the service when it sends the frame)
// Unknown names stay as written.
QByteArray expand_placeholders(const QByteArray& text, const QDateTime& base);

QStringList placeholder_names();

// Placeholder names in the text that expand_placeholders does not know.
QStringList unknown_placeholders(const QByteArray& text);

}  // namespace lumaris::feedsim
