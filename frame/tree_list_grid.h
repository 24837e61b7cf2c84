#pragma once
// Tree-list grid: a list in report view whose rows form a tree (TreeListModel).
// Column 0 shows connector lines, an expand button, the row's image and its text;
// the other columns show sub-item texts, shortened with "..." when too wide.
#include <QAbstractScrollArea>
#include <QBrush>
#include <QColor>
#include <QPen>
#include <QPixmap>
#include <QString>
#include <memory>
#include <vector>

#include "frame/tree_list_model.h"

class QFontMetrics;
class QHeaderView;
class QPainter;
class QStandardItemModel;

// Column text alignment.
constexpr int kColumnLeft = 0;
constexpr int kColumnRight = 1;
constexpr int kColumnCenter = 2;

// Hit-test flags.
constexpr unsigned kHitNowhere = 0x1;
constexpr unsigned kHitOnIcon = 0x2;
constexpr unsigned kHitOnLabel = 0x4;

// Result of a hit test at a point of the rows area; row and column are -1 off the rows.
struct GridHitTestInfo {
    QPoint pt;
    unsigned flags = kHitNowhere;
    int row = -1;
    int column = -1;
};

class CSuperGridCtrl : public QAbstractScrollArea {
    Q_OBJECT
public:
    using CTreeItem = ::CTreeItem;

    explicit CSuperGridCtrl(QWidget* parent = nullptr);
    ~CSuperGridCtrl() override;

    // Columns (index order; display order is the header's).
    int InsertColumn(int column, const QString& heading, int format, int width);
    int GetColumnCount() const;
    int GetColumnWidth(int column) const;
    void SetColumnWidth(int column, int width);
    int GetColumnFormat(int column) const;
    QHeaderView* Header() const { return header_; }

    // Small images: a strip of images imageWidth wide, as high as the strip.
    // Without images the rows are not drawn.
    void SetSmallImageList(const QPixmap& strip, int imageWidth);
    int ImageWidth() const { return imageWidth_; }
    int ImageHeight() const { return imageHeight_; }

    // Tree operations (TreeListModel), followed by a repaint.
    CTreeItem* InsertRootItem(std::unique_ptr<CItemInfo> info);
    CTreeItem* InsertChildItem(CTreeItem* parent, std::unique_ptr<CItemInfo> info);
    int Expand(CTreeItem* item, int row);
    void Collapse(CTreeItem* item);
    void ExpandSubtree(CTreeItem* item, int* lastRow);
    void DeleteTreeItem(CTreeItem* item, int row);
    void DeleteAll();
    int GetItemRow(const CTreeItem* item) const { return model_.GetItemRow(item); }
    const TreeListModel& Model() const { return model_; }

    // Rows.
    int GetItemCount() const { return model_.GetItemCount(); }
    CTreeItem* GetItemData(int row) const { return model_.GetItemData(row); }
    bool SetItemState(int row, unsigned state, unsigned mask);
    unsigned GetItemState(int row, unsigned mask) const { return model_.GetItemState(row, mask); }
    int GetNextItem(int start, unsigned flags) const { return model_.GetNextItem(start, flags); }
    int GetSelectedRow() const { return model_.GetSelectedRow(); }
    bool EnsureVisible(int row, bool partialOk);
    int GetTopIndex() const;
    int RowHeight() const { return rowHeight_; }
    int CurrentColumn() const { return currentColumn_; }

    // Geometry in rows-area (viewport) coordinates, right and bottom exclusive as
    // QRect(left, top, width, height).
    QRect RowBounds(int row) const;
    QRect LabelRect(int row) const;
    QRect SubItemRect(int row, int column) const;
    QRect ButtonRect(const CTreeItem* item, const QRect& rowBounds) const;
    GridHitTestInfo SubItemHitTest(const QPoint& pt) const;

    // The text when it fits with offset in width, else its longest prefix that
    // fits with "..." after it (at least one character). shortened tells which.
    static QString FitTextToWidth(const QFontMetrics& fm, const QString& text, int width, int offset,
                                  bool* shortened = nullptr);

    // Hooks for derived grids.
    virtual int GetItemImage(CTreeItem* item);
    virtual QColor GetItemColor();
    virtual bool CanExpand(CTreeItem* item, int row);
    virtual bool ItemExpanded(CTreeItem* item, int row);
    virtual bool CanCollapse(CTreeItem* item);
    virtual bool ItemCollapsed(CTreeItem* item);
    virtual bool CanDeleteByKey(CTreeItem* item, int row);
    virtual bool CanExpandSubtreeByKey(CTreeItem* item, int row);
    virtual bool CanCollapseByKey(CTreeItem* item, int row);
    virtual bool CanExpandByKey(CTreeItem* item, int row);
    virtual bool CanClick(const GridHitTestInfo& hit);

    // Grid lines between rows and columns, over the whole client area.
    void SetGridLines(bool on);
    bool GridLines() const { return gridLines_; }
    static QColor GridLineColour() { return QColor(0xD4, 0xD0, 0xC8); }

protected:
    virtual void DrawItem(QPainter& p, int row, const QRect& rc, bool selected, const QRect& clip);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void MeasureItem();
    void OnLButtonDown(const QPoint& pt);
    void OnDoubleClick(const QPoint& pt);
    bool OnKeyDown(QKeyEvent* event);
    void MoveSelection(QKeyEvent* event);
    void DrawTreeConnectors(QPainter& p, CTreeItem* item, int row, const QRect& rc);
    void DrawCurrentCell(QPainter& p, int row, int column, int offset);
    void DrawCellText(QPainter& p, const QRect& box, const QString& text, int align, const QColor& fg,
                      const QColor& bg);
    void DrawFocusRect(QPainter& p, const QRect& r);
    void DrawGridLines(QPainter& p);
    bool ClickExpandButton(const QPoint& pt, GridHitTestInfo& hit);
    void ScrollColumnIntoView(int column);
    int ColumnDisplayPosition(int column) const;
    void RepaintRow(int row);
    void RowsChanged();
    void UpdateGeometries();
    void TakeFocus();
    int TotalColumnWidth() const;
    int ConnectorX(const QRect& rc, int level) const;
    int CentreY(const QRect& rc) const;

    TreeListModel model_;
    bool gridLines_ = false;
    QHeaderView* header_ = nullptr;
    QStandardItemModel* headerModel_ = nullptr;
    std::vector<int> columnFormats_;
    std::vector<QPixmap> smallImageList_;
    int imageWidth_ = 0;
    int imageHeight_ = 0;
    int currentColumn_ = 0;
    int rowHeight_ = 0;
    QPen linePen_;
    QPen buttonFramePen_;
    QPen signPen_;
    QBrush buttonBrush_;
};

// The device pane's grid: its five device images (16 x 16) are set on creation.
class CMySuperGrid : public CSuperGridCtrl {
    Q_OBJECT
public:
    explicit CMySuperGrid(QWidget* parent = nullptr);

    // The 80 x 16 strip: a disk drive, a page with a globe, three more disk drives.
    static QPixmap DeviceImageStrip();

private:
    QPixmap deviceImages_;
};
