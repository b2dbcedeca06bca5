#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace lumaris {

struct FontChoice {
    QString base_name;  // what the list shows
    QString family;     // what is stored
};

// Installed families reduced to one entry per base name (style and charset suffixes
// removed), sorted by base name. Computed once per process on the user-interface thread.
const std::vector<FontChoice>& _get_deduplicated_font_list();

// The same reduction over a given list of families.
std::vector<FontChoice> deduplicate_font_families(const QStringList& families);
// The family with its longest known style or charset suffix removed.
QString font_base_name(const QString& family);

// Warms the font list and the first layout of Chinese text, so that the settings window
// opens without a stall. User-interface thread.
void prefetch_settings_assets();

}  // namespace lumaris
