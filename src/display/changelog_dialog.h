#pragma once

#include <QRect>

class QDialog;
class QWidget;

namespace lumaris {

// The change log of this version with the red notice above it, sized for a screen area.
// Every label is measured from its text in the font its style gives it, so no line is cut
// whatever font the system picks. The caller opens it.
QDialog* create_changelog_dialog(QWidget* parent, const QRect& area);

}  // namespace lumaris
