/*
 * Implements a tree grid on a scroll area. model_ holds the rows with their tree items, levels and
 * states. The widget draws one row per rowHeight_ beneath a QHeaderView whose sections are the
 * columns. Each structural change goes through the model and then RowsChanged, which resets the
 * scroll ranges and repaints. The vertical scroll bar counts rows and the horizontal one counts
 * pixels. RowBounds, LabelRect, SubItemRect and ButtonRect are all derived from those values, the
 * column widths and the image size set by SetSmallImageList. Virtual hooks let a subclass veto
 * expand, collapse, delete and clicks; CMySuperGrid supplies the device images.
 */
#include "frame/tree_list_grid.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <algorithm>

namespace {

const QColor kSelectedBackground(0, 165, 250);

// Right and bottom edges, exclusive, as the drawing code counts them.
int Right(const QRect& r) { return r.x() + r.width(); }
int Bottom(const QRect& r) { return r.y() + r.height(); }
// Builds a QRect from exclusive right and bottom edges, so EdgeRect(2, 0, 10, 5) is 8 wide and 5
// high.
QRect EdgeRect(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

// A horizontal or vertical line from the first point up to, not including, the second.
void LineTo(QPainter& p, int x1, int y1, int x2, int y2) {
    // A zero-length line draws nothing.
    if (x1 == x2 && y1 == y2) return;
    if (x1 == x2) {
        // The end moves one pixel back towards the start, so the last point is left out: (0, 0) to
        // (0, 5) covers y 0 to 4.
        p.drawLine(x1, y1, x2, y2 > y1 ? y2 - 1 : y2 + 1);
    } else {
        p.drawLine(x1, y1, x2 > x1 ? x2 - 1 : x2 + 1, y2);
    }
}

// Any format other than right or centre falls back to left.
Qt::Alignment AlignmentOf(int format) {
    switch (format) {
        case kColumnRight: return Qt::AlignRight;
        case kColumnCenter: return Qt::AlignHCenter;
        default: return Qt::AlignLeft;
    }
}

// The application's wait cursor while an action runs.
class WaitCursor {
public:
    // The override cursor is pushed on construction and popped on destruction, so every return
    // path restores it. Copying is deleted so that each object pairs exactly one push with one
    // pop.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

CSuperGridCtrl::CSuperGridCtrl(QWidget* parent)
    : QAbstractScrollArea(parent),
      linePen_(QColor(192, 192, 192), 1),
      buttonFramePen_(QColor(198, 198, 198), 1),
      signPen_(QColor(0, 0, 0), 1),
      buttonBrush_(QColor(255, 255, 255)) {
    // Column headings live in a QStandardItemModel with no rows; the header view is the authority
    // for column count and widths.
    headerModel_ = new QStandardItemModel(0, 0, this);
    header_ = new QHeaderView(Qt::Horizontal, this);
    header_->setModel(headerModel_);
    // A minimum of 0 lets a column be set to width 0, which the cell drawing and grid-line code
    // then skip.
    header_->setMinimumSectionSize(0);
    header_->setStretchLastSection(false);
    header_->setSectionsClickable(false);
    header_->setHighlightSections(false);
    header_->setSectionResizeMode(QHeaderView::Interactive);
    header_->setFocusPolicy(Qt::NoFocus);
    // Resizing a column changes the horizontal range and every cell's position, so both are
    // recomputed.
    connect(header_, &QHeaderView::sectionResized, this, [this] {
        UpdateGeometries();
        viewport()->update();
    });
    // Clicking a scroll bar moves focus to the grid, as a click on the rows does.
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this, [this] { TakeFocus(); });
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { TakeFocus(); });
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    // The row height must exist before UpdateGeometries divides the viewport by it.
    MeasureItem();
    UpdateGeometries();
}

CSuperGridCtrl::~CSuperGridCtrl() = default;

// ---- columns ----

int CSuperGridCtrl::InsertColumn(int column, const QString& heading, int format, int width) {
    // Out-of-range positions are clamped: -3 inserts at 0 and 99 appends after the last column.
    column = std::clamp(column, 0, GetColumnCount());
    headerModel_->insertColumn(column);
    auto* item = new QStandardItem(heading);
    item->setTextAlignment(AlignmentOf(format) | Qt::AlignVCenter);
    headerModel_->setHorizontalHeaderItem(column, item);
    // columnFormats_ is kept index-aligned with the header's logical columns, so GetColumnFormat
    // can index it directly.
    columnFormats_.insert(columnFormats_.begin() + column, format);
    // Negative widths become 0.
    header_->resizeSection(column, std::max(width, 0));
    UpdateGeometries();
    viewport()->update();
    return column;
}

int CSuperGridCtrl::GetColumnCount() const { return header_->count(); }

int CSuperGridCtrl::GetColumnWidth(int column) const {
    if (column < 0 || column >= GetColumnCount()) return 0;
    return header_->sectionSize(column);
}

void CSuperGridCtrl::SetColumnWidth(int column, int width) {
    if (column < 0 || column >= GetColumnCount()) return;
    header_->resizeSection(column, std::max(width, 0));
}

int CSuperGridCtrl::GetColumnFormat(int column) const {
    if (column < 0 || column >= static_cast<int>(columnFormats_.size())) return kColumnLeft;
    return columnFormats_[static_cast<size_t>(column)];
}

int CSuperGridCtrl::TotalColumnWidth() const {
    int total = 0;
    for (int c = 0; c < GetColumnCount(); ++c) total += header_->sectionSize(c);
    return total;
}

// Returns the visual position, which differs from the logical index once sections are moved, or -1
// for an unknown column.
int CSuperGridCtrl::ColumnDisplayPosition(int column) const {
    if (column < 0 || column >= GetColumnCount()) return -1;
    return header_->visualIndex(column);
}

void CSuperGridCtrl::SetSmallImageList(const QPixmap& strip, int imageWidth) {
    smallImageList_.clear();
    imageWidth_ = 0;
    imageHeight_ = 0;
    if (!strip.isNull() && imageWidth > 0) {
        // The strip is cut into frames of imageWidth from the left, and a partial frame at the
        // right end is dropped: an 80-pixel strip gives 5 images at width 16 and 2 at width 30.
        for (int x = 0; x + imageWidth <= strip.width(); x += imageWidth)
            smallImageList_.push_back(strip.copy(x, 0, imageWidth, strip.height()));
        // The sizes stay 0 when nothing was cut, and paintEvent draws no rows while the list is
        // empty.
        if (!smallImageList_.empty()) {
            imageWidth_ = imageWidth;
            imageHeight_ = strip.height();
        }
    }
    viewport()->update();
}

// ---- tree operations ----

CSuperGridCtrl::CTreeItem* CSuperGridCtrl::InsertRootItem(std::unique_ptr<CItemInfo> info) {
    CTreeItem* item = model_.InsertRootItem(std::move(info));
    RowsChanged();
    return item;
}

CSuperGridCtrl::CTreeItem* CSuperGridCtrl::InsertChildItem(CTreeItem* parent, std::unique_ptr<CItemInfo> info) {
    CTreeItem* item = model_.InsertChildItem(parent, std::move(info));
    RowsChanged();
    return item;
}

int CSuperGridCtrl::Expand(CTreeItem* item, int row) {
    const int last = model_.Expand(item, row);
    RowsChanged();
    return last;
}

void CSuperGridCtrl::Collapse(CTreeItem* item) {
    model_.Collapse(item);
    RowsChanged();
}

void CSuperGridCtrl::ExpandSubtree(CTreeItem* item, int* lastRow) {
    model_.ExpandSubtree(item, lastRow);
    RowsChanged();
}

void CSuperGridCtrl::DeleteTreeItem(CTreeItem* item, int row) {
    model_.DeleteTreeItem(item, row);
    RowsChanged();
}

void CSuperGridCtrl::DeleteAll() {
    model_.DeleteAll();
    RowsChanged();
}

bool CSuperGridCtrl::SetItemState(int row, unsigned state, unsigned mask) {
    const bool ok = model_.SetItemState(row, state, mask);
    viewport()->update();
    return ok;
}

void CSuperGridCtrl::RowsChanged() {
    UpdateGeometries();
    viewport()->update();
}

// ---- geometry ----

void CSuperGridCtrl::MeasureItem() {
    const QFontMetrics fm(font());
    // Font height plus leading plus 4 pixels of padding: a font of height 13 with no leading gives
    // 17-pixel rows.
    rowHeight_ = fm.height() + fm.leading() + 4;
}

void CSuperGridCtrl::UpdateGeometries() {
    const int headerHeight = header_->sizeHint().height();
    // The header sits in the top viewport margin, so the viewport starts below it and row 0 is at
    // y 0 of the viewport.
    setViewportMargins(0, headerHeight, 0, 0);
    const QRect vg = viewport()->geometry();
    header_->setGeometry(vg.left(), vg.top() - headerHeight, vg.width(), headerHeight);

    // fullRows counts the whole rows that fit. With 100 items and 10 full rows the vertical range
    // is 0 to 90, so the last page ends exactly at the last row.
    const int fullRows = rowHeight_ > 0 ? viewport()->height() / rowHeight_ : 0;
    QScrollBar* v = verticalScrollBar();
    // Using at least one row per page keeps an empty or tiny viewport scrolling one row at a time.
    v->setRange(0, std::max(0, GetItemCount() - std::max(fullRows, 1)));
    v->setPageStep(std::max(fullRows, 1));
    v->setSingleStep(1);
    QScrollBar* h = horizontalScrollBar();
    // Horizontal values are pixels: 900 pixels of columns in a 600-pixel viewport give a range of
    // 0 to 300.
    h->setRange(0, std::max(0, TotalColumnWidth() - viewport()->width()));
    h->setPageStep(std::max(viewport()->width(), 1));
    // One arrow click moves one image width, and at least 8 pixels.
    h->setSingleStep(std::max(imageWidth_, 8));
    // The header is a separate child widget and does not scroll with the viewport, so it is
    // shifted to match.
    header_->setOffset(h->value());
}

int CSuperGridCtrl::GetTopIndex() const { return verticalScrollBar()->value(); }

QRect CSuperGridCtrl::RowBounds(int row) const {
    const int left = -horizontalScrollBar()->value();
    // Rows above the top index get negative tops: with top 5 and 17-pixel rows, row 3 starts at y
    // -34.
    const int top = (row - GetTopIndex()) * rowHeight_;
    return QRect(left, top, TotalColumnWidth(), rowHeight_);
}

QRect CSuperGridCtrl::LabelRect(int row) const {
    const QRect rc = RowBounds(row);
    const int right0 = rc.left() + GetColumnWidth(0);
    // The label starts after the indent slots plus the item's own image, capped at column 0's
    // right edge: indent 2 with 16-pixel images starts 48 pixels in.
    const int left = std::min(rc.left() + (model_.GetItemIndent(row) + 1) * imageWidth_, right0);
    return EdgeRect(left, rc.top(), right0, Bottom(rc));
}

QRect CSuperGridCtrl::SubItemRect(int row, int column) const {
    const QRect rc = RowBounds(row);
    int left = rc.left();
    const int pos = ColumnDisplayPosition(column);
    // Sums the widths of the columns displayed before this one, so moved columns land where the
    // header shows them.
    for (int v = 0; v < pos; ++v) left += header_->sectionSize(header_->logicalIndex(v));
    return QRect(left, rc.top(), GetColumnWidth(column), rc.height());
}

int CSuperGridCtrl::ConnectorX(const QRect& rc, int level) const {
    // A level's vertical connector runs through the middle of the image slot before it: level 1
    // with 16-pixel images is 8 pixels from the row's left.
    return rc.left() + level * imageWidth_ - imageWidth_ / 2;
}

int CSuperGridCtrl::CentreY(const QRect& rc) const {
    // Centres the image in the row and then adds half the image width: a 17-pixel row with
    // 16-pixel images gives top + 0 + 8.
    return rc.top() + (rc.height() - imageHeight_) / 2 + imageWidth_ / 2;
}

QRect CSuperGridCtrl::ButtonRect(const CTreeItem* item, const QRect& rc) const {
    // The box is half the image size plus 3 in each direction, centred on the connector and on the
    // row's centre line: 11 x 11 for 16 x 16 images.
    const int bw = imageWidth_ / 2 + 3;
    const int bh = imageHeight_ / 2 + 3;
    const int left = ConnectorX(rc, item->level) - bw / 2;
    const int top = CentreY(rc) - bh / 2;
    return QRect(left, top, bw, bh);
}

GridHitTestInfo CSuperGridCtrl::SubItemHitTest(const QPoint& pt) const {
    GridHitTestInfo hit;
    hit.pt = pt;
    // Points above the rows, rows past the end and points beside the columns all return the
    // default row and column.
    if (rowHeight_ <= 0 || pt.y() < 0) return hit;
    const int row = GetTopIndex() + pt.y() / rowHeight_;
    if (row >= GetItemCount()) return hit;
    const QRect rc = RowBounds(row);
    if (pt.x() < rc.left() || pt.x() >= Right(rc)) return hit;
    // Columns are scanned in display order, and the first cell whose span covers x wins.
    for (int v = 0; v < GetColumnCount(); ++v) {
        const int column = header_->logicalIndex(v);
        const QRect cell = SubItemRect(row, column);
        if (pt.x() >= cell.left() && pt.x() < Right(cell)) {
            hit.row = row;
            hit.column = column;
            break;
        }
    }
    if (hit.row < 0) return hit;
    const int iconLeft = rc.left() + model_.GetItemIndent(row) * imageWidth_;
    // Only the image slot at the item's indent in column 0 counts as the icon; everything else in
    // a hit row counts as label.
    hit.flags = hit.column == 0 && pt.x() >= iconLeft && pt.x() < iconLeft + imageWidth_ ? kHitOnIcon : kHitOnLabel;
    return hit;
}

bool CSuperGridCtrl::EnsureVisible(int row, bool partialOk) {
    if (row < 0 || row >= GetItemCount() || rowHeight_ <= 0) return false;
    const int height = viewport()->height();
    // fullRows counts whole visible rows, while shownRows also counts a partly visible last row: a
    // 100-pixel viewport with 17-pixel rows gives 5 and 6.
    const int fullRows = std::max(height / rowHeight_, 1);
    const int shownRows = std::max((height + rowHeight_ - 1) / rowHeight_, 1);
    const int top = GetTopIndex();
    if (row < top) {
        verticalScrollBar()->setValue(row);
    } else if (row > top + (partialOk ? shownRows : fullRows) - 1) {
        verticalScrollBar()->setValue(row - fullRows + 1);
    }
    return true;
}

void CSuperGridCtrl::ScrollColumnIntoView(int column) {
    if (column < 0 || column >= GetColumnCount()) return;
    // Row 0's rectangle is used only for its x, which already includes the scroll offset.
    const int x = SubItemRect(0, column).left();
    // A fully visible column leaves the scroll as it is; otherwise the column's left edge is
    // scrolled to the viewport's left edge.
    if (x >= 0 && x + GetColumnWidth(column) <= viewport()->width()) return;
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + x);
    viewport()->update();
}

void CSuperGridCtrl::RepaintRow(int row) {
    if (row < 0) return;
    viewport()->update(RowBounds(row));
}

void CSuperGridCtrl::scrollContentsBy(int, int) {
    // The whole viewport is repainted, because every row is drawn from the scroll values rather
    // than from scrolled pixels.
    header_->setOffset(horizontalScrollBar()->value());
    viewport()->update();
}

void CSuperGridCtrl::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateGeometries();
}

void CSuperGridCtrl::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // A new font changes the row height, and with it the scroll ranges.
        MeasureItem();
        UpdateGeometries();
        viewport()->update();
    }
}

// ---- hooks ----

int CSuperGridCtrl::GetItemImage(CTreeItem*) { return 0; }
// The fill behind the current cell and behind the selected label.
QColor CSuperGridCtrl::GetItemColor() { return QColor(0, 100, 255); }
// Each permission hook defaults to yes, and a subclass overrides one to veto that action. The
// callers here ignore the results of ItemExpanded and ItemCollapsed.
bool CSuperGridCtrl::CanExpand(CTreeItem*, int) { return true; }
bool CSuperGridCtrl::ItemExpanded(CTreeItem*, int) { return true; }
bool CSuperGridCtrl::CanCollapse(CTreeItem*) { return true; }
bool CSuperGridCtrl::ItemCollapsed(CTreeItem*) { return true; }
bool CSuperGridCtrl::CanDeleteByKey(CTreeItem*, int) { return true; }
bool CSuperGridCtrl::CanExpandSubtreeByKey(CTreeItem*, int) { return true; }
bool CSuperGridCtrl::CanCollapseByKey(CTreeItem*, int) { return true; }
bool CSuperGridCtrl::CanExpandByKey(CTreeItem*, int) { return true; }
bool CSuperGridCtrl::CanClick(const GridHitTestInfo&) { return true; }

// ---- drawing ----

QString CSuperGridCtrl::FitTextToWidth(const QFontMetrics& fm, const QString& text, int width, int offset,
                                       bool* shortened) {
    if (shortened) *shortened = false;
    // Text that fits together with offset pixels of padding is returned unchanged and is not
    // flagged as shortened.
    if (text.isEmpty() || fm.horizontalAdvance(text) + offset <= width) return text;
    if (shortened) *shortened = true;
    static const QString kDots = QStringLiteral("...");
    const int e = fm.horizontalAdvance(kDots);
    // Characters are dropped from the end until offset plus the dots plus the text is strictly
    // narrower than width, keeping at least one: Recording in a tight cell may become Rec....
    int n = static_cast<int>(text.size()) - 1;
    for (; n > 1; --n) {
        if (text.at(n - 1).isHighSurrogate()) continue;  // never split a character
        if (offset + e + fm.horizontalAdvance(text.left(n)) < width) break;
    }
    n = std::max(n, 1);
    // A cut that would end on a high surrogate takes its low half too.
    if (n < text.size() && text.at(n - 1).isHighSurrogate()) ++n;
    return text.left(n) + kDots;
}

void CSuperGridCtrl::paintEvent(QPaintEvent* event) {
    QPainter p(viewport());
    const QRect clip = event->rect();
    p.fillRect(clip, palette().color(QPalette::Base));
    // Without images no row is drawn at all, only the background.
    if (smallImageList_.empty() || rowHeight_ <= 0) return;
    for (int row = GetTopIndex(); row < GetItemCount(); ++row) {
        const QRect rc = RowBounds(row);
        // Rows are laid out from the top index down. The first row starting below the viewport
        // ends the loop, and rows outside the damaged area are skipped.
        if (rc.top() >= viewport()->height()) break;
        if (Bottom(rc) <= clip.top() || rc.top() > clip.bottom()) continue;
        p.save();
        DrawItem(p, row, rc, model_.GetItemState(row, kRowSelected) != 0, clip);
        p.restore();
    }
    // Grid lines are drawn after the rows so that the row fills do not cover them.
    if (gridLines_) DrawGridLines(p);
}

void CSuperGridCtrl::SetGridLines(bool on) {
    gridLines_ = on;
    viewport()->update();
}

void CSuperGridCtrl::DrawGridLines(QPainter& p) {
    if (rowHeight_ <= 0) return;
    p.save();
    p.setPen(GridLineColour());
    const int w = viewport()->width(), h = viewport()->height();
    // Horizontal lines sit on each row's last pixel, and vertical lines on each visible column's
    // last pixel at its scrolled position.
    for (int y = rowHeight_ - 1; y < h; y += rowHeight_) p.drawLine(0, y, w, y);
    for (int c = 0; c < header_->count(); ++c) {
        if (header_->isSectionHidden(c) || header_->sectionSize(c) == 0) continue;
        const int x = header_->sectionViewportPosition(c) + header_->sectionSize(c) - 1;
        if (x >= 0 && x < w) p.drawLine(x, 0, x, h);
    }
    p.restore();
}

void CSuperGridCtrl::DrawItem(QPainter& p, int row, const QRect& rc, bool selected, const QRect& clip) {
    CTreeItem* item = model_.GetItemData(row);
    if (!item || smallImageList_.empty()) return;
    const int cx = imageWidth_;
    const int cy = imageHeight_;
    const int level = item->level;
    // Column 0's right edge: where the tree area and the label end.
    const int right0 = rc.left() + GetColumnWidth(0);
    const QColor bg = selected ? kSelectedBackground : palette().color(QPalette::Base);
    const QColor fg = palette().color(selected ? QPalette::HighlightedText : QPalette::Text);

    const int image = GetItemImage(item);
    // A changed image choice is stored in the model, which is where the drawing below reads it
    // from.
    if (image != -1 && image != model_.GetRowImage(row)) model_.SetRowImage(row, image);

    int vw = cx;
    // When the image slot would pass column 0's right edge minus 2, only the part that fits is
    // drawn: level 3 with 16-pixel images in a 60-pixel column gives a width of 12.
    if (rc.left() + (level + 1) * cx > right0 - 2) vw = std::min(right0 - rc.left() - level * cx, cx);
    const int imageLeft = rc.left() + level * cx;
    // Centres the image vertically: a 17-pixel row with a 16-pixel image puts its top 1 pixel
    // down.
    const int imageTop = Bottom(rc) - cy - (Bottom(rc) - cy - rc.top()) / 2;
    const int index = model_.GetRowImage(row);
    if (vw > 0 && index >= 0 && index < static_cast<int>(smallImageList_.size()))
        p.drawPixmap(imageLeft, imageTop, smallImageList_[static_cast<size_t>(index)], 0, 0, vw, cy);
    // When vw is negative, because the level's slot lies beyond column 0, the connectors are
    // skipped as well.
    if (vw >= 0) DrawTreeConnectors(p, item, row, rc);

    // Everything from just after the item's image to the row's end gets the row background, which
    // leaves the tree area unfilled.
    const int x0 = std::min(rc.left() + (level + 1) * cx + 2, right0);
    p.fillRect(EdgeRect(x0, rc.top(), Right(rc), Bottom(rc)), bg);

    const QRect lr = LabelRect(row);
    // The selected label gets the highlight only while column 0 is the current column.
    if (selected && currentColumn_ == 0 && Right(lr) > x0) {
        const QRect current = EdgeRect(x0, rc.top(), Right(lr), Bottom(rc));
        p.fillRect(current, GetItemColor());
        DrawFocusRect(p, current);
    }

    const QFontMetrics fm(font());
    const QString text = QString::fromStdString(item->itemInfo ? item->itemInfo->itemText : std::string());
    DrawCellText(p, lr.adjusted(2, 0, -2, 0), FitTextToWidth(fm, text, lr.width(), 2), kColumnLeft, fg, bg);

    int cellLeft = Right(lr);
    for (int j = 1; j < GetColumnCount(); ++j) {
        const int width = GetColumnWidth(j);
        const QRect cell(cellLeft, lr.top(), width, lr.height());
        cellLeft += width;
        if (width <= 0 || Right(cell) <= clip.left() || cell.left() > clip.right()) continue;
        const QString t = QString::fromStdString(item->itemInfo ? item->itemInfo->GetSubItemText(j - 1) : std::string());
        bool shortened = false;
        const QString s = FitTextToWidth(fm, t, width, 6, &shortened);
        // A shortened text is left-aligned so that its dots stay at the end of the cell.
        const int align = shortened ? kColumnLeft : GetColumnFormat(j);
        // For a selected row each subitem cell is offered, but DrawCurrentCell highlights only the
        // one matching currentColumn_.
        if (selected) DrawCurrentCell(p, row, j, 0);
        DrawCellText(p, cell.adjusted(6, 0, -6, 0), s, align, fg, bg);
    }
}

void CSuperGridCtrl::DrawTreeConnectors(QPainter& p, CTreeItem* item, int row, const QRect& rc) {
    const int cx = imageWidth_;
    const int cy = imageHeight_;
    const int level = item->level;
    const int right0 = rc.left() + GetColumnWidth(0);
    const int yc = CentreY(rc);
    p.save();
    p.setPen(linePen_);
    // Walks up through the ancestors. For each one, its children are scanned from the last towards
    // the first, and the first matching case decides which line this row gets in that child's
    // column.
    for (const CTreeItem* a = item->parentItem; a; a = a->parentItem) {
        for (auto it = a->childItems.rbegin(); it != a->childItems.rend(); ++it) {
            const CTreeItem* s = *it;
            const int xs = ConnectorX(rc, s->level);
            // Reaching a child above this row at a lower level ends the scan for that ancestor
            // without drawing a line.
            if (s->rowIndex < row && s->level < level) break;
            if (s->rowIndex == row && s->level == level) {  // the item itself: elbow
                LineTo(p, xs, rc.top(), xs, yc);
                LineTo(p, xs, yc, std::min(xs + cx / 2, right0), yc);
                break;
            }
            if (s->rowIndex > row && s->level == level) {  // a later sibling: tee
                LineTo(p, xs, yc, std::min(xs + cx / 2, right0), yc);
                LineTo(p, xs, rc.top(), xs, Bottom(rc));
                break;
            }
            if (s->rowIndex > row && s->level < level) {  // a later sibling of an ancestor
                LineTo(p, xs, rc.top(), xs, Bottom(rc));
                break;
            }
        }
    }
    if (item->HasChildren()) {
        const QRect button = ButtonRect(item, rc);
        const int x = ConnectorX(rc, level);
        p.fillRect(button, buttonBrush_);
        p.setPen(buttonFramePen_);
        p.setBrush(Qt::NoBrush);
        p.drawRect(button.adjusted(0, 0, -1, -1));
        p.setPen(signPen_);
        // collapsed == 1 draws a plus. Any other value draws a minus, plus a stub at the next
        // level's connector from the image's bottom to the row's end.
        if (item->collapsed == 1) {
            LineTo(p, x, yc - 2, x, yc + 3);
            LineTo(p, x - 2, yc, x + 3, yc);
        } else {
            LineTo(p, x - 2, yc, x + 3, yc);
            p.setPen(linePen_);
            LineTo(p, x + cx, rc.top() + (rc.height() - cy) / 2 + cy, x + cx, Bottom(rc));
        }
    }
    p.restore();
}

void CSuperGridCtrl::DrawCurrentCell(QPainter& p, int row, int column, int offset) {
    if (column != currentColumn_) return;
    QRect r = SubItemRect(row, column);
    r.setLeft(r.left() + offset);
    p.fillRect(r, GetItemColor());
    DrawFocusRect(p, r);
}

void CSuperGridCtrl::DrawCellText(QPainter& p, const QRect& box, const QString& text, int align, const QColor& fg,
                                  const QColor& bg) {
    if (text.isEmpty() || box.width() <= 0) return;
    const int flags = static_cast<int>(AlignmentOf(align) | Qt::AlignVCenter) | Qt::TextSingleLine;
    p.save();
    p.setClipRect(box, Qt::IntersectClip);
    // Text is drawn opaque: its own extent takes the row's background colour.
    p.fillRect(p.boundingRect(box, flags, text) & box, bg);
    p.setPen(fg);
    p.drawText(box, flags, text);
    p.restore();
}

void CSuperGridCtrl::DrawFocusRect(QPainter& p, const QRect& r) {
    if (r.width() <= 0 || r.height() <= 0) return;
    // Dotted and inverting, so it shows on any fill.
    p.save();
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    QPen pen(Qt::white, 1, Qt::DotLine);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.restore();
}

// ---- mouse and keyboard ----

void CSuperGridCtrl::TakeFocus() {
    if (!hasFocus()) setFocus(Qt::MouseFocusReason);
}

// Returns false only when a click on a node's box expanded or collapsed it, which tells the caller
// to stop; true means normal click handling continues. hit is refreshed in either case.
bool CSuperGridCtrl::ClickExpandButton(const QPoint& pt, GridHitTestInfo& hit) {
    hit = SubItemHitTest(pt);
    if (hit.row < 0) return true;
    const int row = hit.row;
    CTreeItem* item = model_.GetItemData(row);
    if (!item || !item->HasChildren()) return true;
    // Only the box counts; a click elsewhere on a parent row goes on to select it.
    if (!ButtonRect(item, RowBounds(row)).contains(pt)) return true;

    int target = item->rowIndex;
    bool changed = false;
    if (item->collapsed == 1) {
        if (CanExpand(item, row)) {
            // Expand's result is the row that is kept in view afterwards.
            target = model_.Expand(item, row);
            ItemExpanded(item, row);
            changed = true;
        }
    } else if (CanCollapse(item)) {
        model_.Collapse(item);
        ItemCollapsed(item);
        changed = true;
    }
    if (!changed) return true;
    RowsChanged();
    RepaintRow(row);
    EnsureVisible(target, true);
    return false;
}

void CSuperGridCtrl::OnLButtonDown(const QPoint& pt) {
    TakeFocus();
    GridHitTestInfo hit = SubItemHitTest(pt);
    if (!CanClick(hit)) return;
    if (!ClickExpandButton(pt, hit)) return;
    if (hit.row < 0) return;
    // currentColumn_ holds a display position, and it is turned back into a logical index for
    // scrolling.
    currentColumn_ = ColumnDisplayPosition(hit.column);
    ScrollColumnIntoView(header_->logicalIndex(currentColumn_));
    model_.SetItemState(hit.row, kRowSelected | kRowFocused, kRowSelected | kRowFocused);
    viewport()->update();
    RepaintRow(hit.row);
}

void CSuperGridCtrl::OnDoubleClick(const QPoint& pt) {
    TakeFocus();
    GridHitTestInfo hit = SubItemHitTest(pt);
    if (!CanClick(hit)) return;
    // A double click on the box was already handled by ClickExpandButton. Otherwise the selected
    // row, set by the press before it, is toggled.
    if (!ClickExpandButton(pt, hit) || hit.row < 0) return;
    const int sel = model_.GetSelectedRow();
    if (sel < 0) return;
    CTreeItem* item = model_.GetItemData(sel);
    if (!item || !item->HasChildren()) return;

    int target = 0;
    bool changed = false;
    if (item->collapsed == 1) {
        if (CanExpand(item, sel)) {
            target = model_.Expand(item, sel);
            ItemExpanded(item, sel);
            changed = true;
        }
    } else if (CanCollapse(item)) {
        model_.Collapse(item);
        ItemCollapsed(item);
        changed = true;
    }
    if (!changed) return;
    RowsChanged();
    RepaintRow(sel);
    EnsureVisible(target, true);
}

void CSuperGridCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonDown(event->position().toPoint());
    event->accept();
}

void CSuperGridCtrl::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void CSuperGridCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnDoubleClick(event->position().toPoint());
    event->accept();
}

bool CSuperGridCtrl::OnKeyDown(QKeyEvent* event) {
    const bool keypad = event->modifiers() & Qt::KeypadModifier;
    const int key = event->key();
    // Delete and the keypad's *, + and - are consumed even when nothing is selected; any other key
    // goes to MoveSelection.
    const bool handled = key == Qt::Key_Delete || (keypad && (key == Qt::Key_Asterisk || key == Qt::Key_Plus ||
                                                              key == Qt::Key_Minus));
    if (!handled) return false;
    const int sel = model_.GetSelectedRow();
    if (sel < 0) return true;
    CTreeItem* item = model_.GetItemData(sel);
    if (!item) return true;

    if (key == Qt::Key_Delete) {
        if (CanDeleteByKey(item, sel)) DeleteTreeItem(item, sel);
    } else if (key == Qt::Key_Asterisk) {
        WaitCursor wait;
        int last = 0;
        if (CanExpandSubtreeByKey(item, sel) && item->HasChildren()) {
            // * expands the item and then every descendant, with last advancing to the final row
            // shown.
            last = model_.Expand(item, model_.GetItemRow(item));
            for (CTreeItem* child : item->childItems) model_.ExpandSubtree(child, &last);
        }
        RowsChanged();
        EnsureVisible(last, true);
    } else if (key == Qt::Key_Plus) {
        WaitCursor wait;
        if (CanExpandByKey(item, sel)) {
            const int last = model_.Expand(item, sel);
            RowsChanged();
            RepaintRow(sel);
            EnsureVisible(last, true);
        }
    } else if (key == Qt::Key_Minus) {
        WaitCursor wait;
        if (CanCollapseByKey(item, sel)) {
            model_.Collapse(item);
            RowsChanged();
            RepaintRow(sel);
        }
    }
    return true;
}

// The list's own keys: move the selection and keep it in view.
void CSuperGridCtrl::MoveSelection(QKeyEvent* event) {
    const int count = GetItemCount();
    if (count == 0) return;
    const int sel = model_.GetSelectedRow();
    // A page is the number of whole visible rows, and at least 1.
    const int page = std::max(viewport()->height() / std::max(rowHeight_, 1), 1);
    int row = sel;
    switch (event->key()) {
        // Up and Down from no selection (-1) both land on row 0; every result is clamped to the
        // list.
        case Qt::Key_Up: row = sel < 0 ? 0 : sel - 1; break;
        case Qt::Key_Down: row = sel + 1; break;
        case Qt::Key_Home: row = 0; break;
        case Qt::Key_End: row = count - 1; break;
        case Qt::Key_PageUp: row = sel - page; break;
        case Qt::Key_PageDown: row = sel + page; break;
        default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    row = std::clamp(row, 0, count - 1);
    model_.SetItemState(row, kRowSelected | kRowFocused, kRowSelected | kRowFocused);
    EnsureVisible(row, false);
    viewport()->update();
}

void CSuperGridCtrl::keyPressEvent(QKeyEvent* event) {
    if (OnKeyDown(event)) {
        event->accept();
        return;
    }
    MoveSelection(event);
}

// ---- the device pane's grid ----

CMySuperGrid::CMySuperGrid(QWidget* parent) : CSuperGridCtrl(parent) {
    // The strip is kept as a member, and SetSmallImageList cuts it into five 16 x 16 images.
    deviceImages_ = DeviceImageStrip();
    SetSmallImageList(deviceImages_, 16);
}

QPixmap CMySuperGrid::DeviceImageStrip() {
    // Drawn on cyan, the mask colour, which then becomes transparent.
    const QColor mask(0, 255, 255);
    // Slot 1 (x 16) holds a page with a globe; slots 0 and 2 to 4 hold the same drive picture.
    QImage strip(80, 16, QImage::Format_ARGB32);
    strip.fill(mask);
    QPainter p(&strip);
    auto drive = [&p](int x) {
        p.setPen(QColor(64, 64, 64));
        p.setBrush(QColor(192, 192, 192));
        p.drawRect(x + 1, 5, 13, 7);
        p.fillRect(x + 2, 10, 11, 1, QColor(128, 128, 128));
        p.fillRect(x + 11, 7, 2, 2, QColor(0, 192, 0));
    };
    drive(0);
    // Page with a globe.
    p.setPen(QColor(64, 64, 64));
    p.setBrush(Qt::white);
    p.drawRect(16 + 3, 1, 10, 14);
    p.setBrush(QColor(0, 128, 255));
    p.setPen(QColor(0, 64, 160));
    p.drawEllipse(16 + 4, 6, 8, 8);
    drive(32);
    drive(48);
    drive(64);
    p.end();
    // Pixels that are still exactly cyan become fully transparent. The painter is not
    // anti-aliased, so no blended cyan edges remain.
    for (int y = 0; y < strip.height(); ++y)
        for (int x = 0; x < strip.width(); ++x)
            if (strip.pixel(x, y) == mask.rgb()) strip.setPixel(x, y, qRgba(0, 0, 0, 0));
    return QPixmap::fromImage(strip);
}
