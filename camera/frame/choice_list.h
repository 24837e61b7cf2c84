#pragma once
#include <QListWidget>
#include <QStyledItemDelegate>
#include <cstdint>


namespace camsalv {

// What each row of the choice list carries besides its text.
struct ListItemRecord {
    int32_t value = 0;
    uintptr_t pointer = 0;
    int32_t image = -1;
    uint32_t textFormat = 0;
    uint32_t state = 0;  // bit 0: disabled
};

// Icons of one size for the rows of choice lists; the list that shows them does
// not own them.
class ChoiceImageList {
public:
    explicit ChoiceImageList(QSize iconSize) : iconSize_(iconSize) {}
    // The icon at its index; it is scaled to the list's size.
    int Add(const QPixmap& icon);
    QSize IconSize() const { return iconSize_; }
    int Count() const { return static_cast<int>(icons_.size()); }
    // Null for an index without an icon.
    QPixmap Icon(int index) const;

private:
    QSize iconSize_;
    QList<QPixmap> icons_;
};

// The owner-drawn choice list of the system and method panes: rows 40 pixels
// high, each with a record of its own, a blue selection, grey disabled rows that
// a double click does not pass through, and three highlight extents.
class qivListBox : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kErr = -1;
    static constexpr int kRowHeight = 40;
    static constexpr QRgb kSelectionColour = 0x00A5FA;  // red 0, green 165, blue 250

    explicit qivListBox(QWidget* parent = nullptr);
    ~qivListBox() override;

    int AddItem(const QString& text, int image);
    int InsertItem(int index, const QString& text, int image);
    int ReplaceItem(int index, const QString& text, int image);
    // Rows left, or kErr.
    int RemoveItem(int index);
    void ResetItems();
    void FreeAllItemRecords();
    void FreeItemRecord(int index);

    enum : uint32_t { kMaskValue = 1, kMaskPointer = 2, kMaskImage = 4, kMaskState = 8 };
    int SetItem(int index, int32_t value, uintptr_t pointer, int32_t image, uint32_t state, uint32_t mask);
    int SetItemValue(int index, int32_t value);
    int GetItemValue(int index) const;
    int SetItemPointer(int index, uintptr_t pointer);
    uintptr_t GetItemPointer(int index) const;
    int SetItemImage(int index, int32_t image, bool repaint);
    void GetItemImage(int index, int* out) const;
    void EnableItem(int index, bool enable, bool repaint);
    bool IsItemEnabled(int index) const;
    bool HasRecord(int index) const { return Record(index) != nullptr; }
    void SetHighlightMode(int mode);
    int HighlightMode() const { return highlightMode_; }
    // Rows show their image from the list in a column before the text; null for none.
    void SetImageList(const ChoiceImageList* images);
    const ChoiceImageList* ImageList() const { return imageList_; }
    QSize IconSize() const { return QSize(iconWidth_, iconHeight_); }

    // Paints one row: icon column, background, icon, text, focus frame.
    void DrawItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);
    // The three steps a derived list may draw its own way; each returns 0.
    virtual int DrawItemBackground(int index, QPainter* painter, const QRect& row, const QRect& target, bool disabled,
                                   bool selected, const QColor& colour);
    virtual int DrawIconBackground(int index, QPainter* painter, const QRect& row, const QRect& icon, bool disabled,
                                   bool selected, const QColor& colour);
    virtual int DrawItemIcon(int index, QPainter* painter, const QRect& row, const QRect& icon, int image,
                             bool disabled, bool selected);

    int MoveItem(int from, int to, bool select);
    int MoveItemUp(int index, bool select);
    int MoveItemDown(int index, bool select);
    int MoveItemTop(int index, bool select);
    int MoveItemBottom(int index, bool select);

    // The selected row, -1 for none.
    int CurSel() const;
    void SetCurSel(int index);

    ListItemRecord* Record(int index) const;

signals:
    // A double click on a row that is not disabled.
    void RowDoubleClicked(int index);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    ListItemRecord* EnsureRecord(int index);
    bool ValidIndex(int index) const { return index >= 0 && index < count(); }

    uint8_t highlightMode_ = 0;
    const ChoiceImageList* imageList_ = nullptr;
    int iconWidth_ = 0;
    int iconHeight_ = 0;
};

// Paints one row of qivListBox through its DrawItem.
class qivListBoxDelegate : public QStyledItemDelegate {
public:
    explicit qivListBoxDelegate(qivListBox* list) : QStyledItemDelegate(list), list_(list) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    qivListBox* list_;
};

}  // namespace camsalv
