#pragma once
#include <QString>

// Grid lines of the report-style lists. A style sheet that draws the items must
// draw their selection too: otherwise a selected row gets the selection's white
// text on the item's white background and its text disappears.
inline QString ReportListStyle() {
    return QStringLiteral(
        "QTreeView::item { border-right: 1px solid #d8d8d8; border-bottom: 1px solid #d8d8d8; }"
        "QTreeView::item:selected { background: palette(highlight); color: palette(highlighted-text); }");
}
