/*
 * Implements qivListBox, a QListWidget whose rows each carry a ListItemRecord, which is allocated
 * by the list and stored by address in a custom item role. The list frees the records on remove,
 * reset and destruction. Every row is drawn by the list itself through qivListBoxDelegate, and a
 * row added by the plain QListWidget calls has no record, so nothing is painted for it. Bit 0 of a
 * record's state marks the row as disabled: the row is drawn greyed and its double click is
 * swallowed. Icons come from an optional ChoiceImageList that the list only points to.
 */
#include "camera/frame/choice_list.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <memory>

namespace camsalv {

namespace {
// Stores the record's address as a quintptr under this role.
constexpr int kRecordRole = Qt::UserRole + 40;

// The record lives in the item; item data 0 means none.
ListItemRecord* RecordOf(const QListWidgetItem* item) {
    // A row with no value in the role reads as 0 and so gives a null record.
    return item ? reinterpret_cast<ListItemRecord*>(item->data(kRecordRole).value<quintptr>()) : nullptr;
}
void SetRecordOf(QListWidgetItem* item, ListItemRecord* record) {
    item->setData(kRecordRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(record)));
}
}  // namespace

qivListBox::qivListBox(QWidget* parent) : QListWidget(parent) {
    // The delegate gives every row a fixed height and paints through DrawItem.
    setItemDelegate(new qivListBoxDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setUniformItemSizes(false);
}

// Frees every record; the items themselves are deleted by the QListWidget.
qivListBox::~qivListBox() { FreeAllItemRecords(); }

ListItemRecord* qivListBox::Record(int index) const { return ValidIndex(index) ? RecordOf(item(index)) : nullptr; }

// Returns the row's record, first creating one with image 0 when the row has none; gives null for
// an index out of range.
ListItemRecord* qivListBox::EnsureRecord(int index) {
    if (!ValidIndex(index)) return nullptr;
    ListItemRecord* r = RecordOf(item(index));
    if (!r) {
        r = new ListItemRecord;
        r->image = 0;
        SetRecordOf(item(index), r);
    }
    return r;
}

int qivListBox::AddItem(const QString& text, int image) { return InsertItem(-1, text, image); }

// Index -1 appends, and any index from 0 to count() inserts before that row; any other index
// returns kErr. The record is reset to defaults with only the image set, so on 3 rows both
// InsertItem(-1, ...) and InsertItem(3, ...) give row 3.
int qivListBox::InsertItem(int index, const QString& text, int image) {
    if (index < -1 || index > count()) return kErr;
    const int row = index == -1 ? count() : index;
    insertItem(row, text);
    ListItemRecord* r = RecordOf(item(row));
    if (!r) {
        r = new ListItemRecord;
        SetRecordOf(item(row), r);
    }
    *r = ListItemRecord{};
    r->image = image;
    return row;
}

// The row is removed and then inserted again at the same index, so it loses its value, pointer and
// state.
int qivListBox::ReplaceItem(int index, const QString& text, int image) {
    if (RemoveItem(index) == kErr) return kErr;
    return InsertItem(index, text, image);
}

// Deletes the record and writes 0 into the role, so a later lookup finds none.
void qivListBox::FreeItemRecord(int index) {
    if (!ValidIndex(index)) return;
    delete RecordOf(item(index));
    SetRecordOf(item(index), nullptr);
}

// Returns the number of rows left, or kErr for a bad index; the record is freed before the item is
// taken out.
int qivListBox::RemoveItem(int index) {
    if (!ValidIndex(index)) return kErr;
    FreeItemRecord(index);
    delete takeItem(index);
    return count();
}

void qivListBox::FreeAllItemRecords() {
    for (int i = count() - 1; i >= 0; --i) FreeItemRecord(i);
}

void qivListBox::ResetItems() {
    // The records go before clear(), which deletes the items that hold their addresses.
    FreeAllItemRecords();
    clear();
}

// Changes only the fields whose bit is set in mask; the record is created on demand.
int qivListBox::SetItem(int index, int32_t value, uintptr_t pointer, int32_t image, uint32_t state, uint32_t mask) {
    ListItemRecord* r = EnsureRecord(index);
    if (!r) return kErr;
    if (mask & kMaskValue) r->value = value;
    if (mask & kMaskPointer) r->pointer = pointer;
    if (mask & kMaskImage) r->image = image;
    if (mask & kMaskState) r->state = state;
    return 0;
}

int qivListBox::SetItemValue(int index, int32_t value) { return SetItem(index, value, 0, 0, 0, kMaskValue); }

int qivListBox::GetItemValue(int index) const {
    const ListItemRecord* r = Record(index);
    return r ? r->value : kErr;
}

int qivListBox::SetItemPointer(int index, uintptr_t pointer) { return SetItem(index, 0, pointer, 0, 0, kMaskPointer); }

uintptr_t qivListBox::GetItemPointer(int index) const {
    const ListItemRecord* r = Record(index);
    // Returns all bits set (-1 cast) when the row has no record.
    return r ? r->pointer : static_cast<uintptr_t>(-1);
}

int qivListBox::SetItemImage(int index, int32_t image, bool repaint) {
    const int result = SetItem(index, 0, 0, image, 0, kMaskImage);
    if (result != kErr && repaint) viewport()->update();
    return result;
}

void qivListBox::GetItemImage(int index, int* out) const {
    if (!out) return;
    const ListItemRecord* r = Record(index);
    *out = r ? r->image : -1;
}

void qivListBox::EnableItem(int index, bool enable, bool repaint) {
    ListItemRecord* r = Record(index);
    if (!r) return;
    // Sets bit 0 to disable the row and clears it to enable it; a row with no record is left
    // unchanged.
    r->state = enable ? (r->state & ~1u) : (r->state | 1u);
    if (repaint) viewport()->update();
}

bool qivListBox::IsItemEnabled(int index) const {
    const ListItemRecord* r = Record(index);
    // A row without a record counts as enabled.
    return !r || (r->state & 1u) == 0;
}

void qivListBox::SetHighlightMode(int mode) {
    // Values outside 0 to 2 are ignored. In DrawItem, 0 also colours the icon column and frames
    // the whole row, 1 fills and frames the text area, and 2 uses only the text's bounding box.
    if (mode >= 0 && mode <= 2) highlightMode_ = static_cast<uint8_t>(mode);
}

// Moves the row by removing it and inserting the text again, then copies the whole old record onto
// the new row so the value, pointer and state carry over. The unsigned cast also rejects a
// negative from. For to, -1 means the end counted after the removal: moving row 0 of 3 to -1 gives
// row 2.
int qivListBox::MoveItem(int from, int to, bool select) {
    if (static_cast<unsigned>(from) >= static_cast<unsigned>(count())) return kErr;
    const QString text = item(from)->text();
    const ListItemRecord kept = Record(from) ? *Record(from) : ListItemRecord{0, 0, 0, 0, 0};
    RemoveItem(from);
    const int row = InsertItem(to, text, kept.image);
    if (row == kErr) return kErr;
    *Record(row) = kept;
    if (select) SetCurSel(row);
    return row;
}

int qivListBox::MoveItemUp(int index, bool select) {
    // The top row returns its own index unchanged.
    if (index == 0) return index;
    return MoveItem(index, index - 1, select);
}

int qivListBox::MoveItemDown(int index, bool select) {
    // The bottom row returns its own index unchanged.
    if (index == count() - 1) return index;
    return MoveItem(index, index + 1, select);
}

int qivListBox::MoveItemTop(int index, bool select) {
    if (index == 0) return index;
    return MoveItem(index, 0, select);
}

int qivListBox::MoveItemBottom(int index, bool select) {
    if (index == count() - 1) return index;
    return MoveItem(index, -1, select);
}

int qivListBox::CurSel() const {
    const QList<QListWidgetItem*> items = selectedItems();
    // Returns -1 when no row is selected.
    return items.isEmpty() ? -1 : row(items.first());
}

void qivListBox::SetCurSel(int index) {
    // An index out of range clears the selection.
    if (ValidIndex(index))
        setCurrentRow(index);
    else
        clearSelection();
}

void qivListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex at = indexAt(event->position().toPoint());
    // A disabled row keeps the double click to itself.
    if (at.isValid() && !IsItemEnabled(at.row())) return;
    QListWidget::mouseDoubleClickEvent(event);
    // The signal is emitted only for a click on a row, after the base class has handled the event.
    if (at.isValid()) emit RowDoubleClicked(at.row());
}

QSize qivListBoxDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // Every row has the fixed height kRowHeight; the width of 100 is only a hint.
    return QSize(100, qivListBox::kRowHeight);
}

void qivListBoxDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    list_->DrawItem(p, option, index);
}

// Paints in this order: the icon column background, the row background, the icon, the text and
// then a dotted focus frame. The text wraps, is left aligned with the record's format flags and is
// centred vertically in the text area. With 16 by 16 icons the icon column is 22 by 20 pixels, and
// the text starts 22 pixels into the row.
void qivListBox::DrawItem(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) {
    const ListItemRecord* r = Record(index.row());
    // A row without a record is not painted at all.
    if (!r) return;
    const bool selected = option.state & QStyle::State_Selected;
    const bool focused = option.state & QStyle::State_HasFocus;
    // The row counts as disabled when the view state says so or when record state bit 0 is set.
    const bool disabled = !(option.state & QStyle::State_Enabled) || (r->state & 1u);
    const QRect row = option.rect;
    // The icon column: the icon and 3 pixels either side, 2 above and below.
    QRect icon;
    if (imageList_) icon = QRect(row.left(), row.top(), iconWidth_ + 6, iconHeight_ + 4);
    QRect textRect = row;
    textRect.setLeft(imageList_ ? icon.right() + 1 : row.left());
    const QString text = index.data(Qt::DisplayRole).toString();
    const int flags = Qt::TextWordWrap | Qt::AlignLeft | static_cast<int>(r->textFormat);
    QRect box = p->fontMetrics().boundingRect(textRect, flags, text);
    box.moveTop(textRect.top() + (textRect.height() - box.height()) / 2);
    const QColor window = option.palette.color(QPalette::Base);
    const QColor selection = QColor::fromRgb(kSelectionColour);
    QColor back = window;
    QColor fore = option.palette.color(QPalette::Text);
    p->save();
    if (imageList_)
        DrawIconBackground(index.row(), p, row, icon, disabled, selected,
                           selected && highlightMode_ == 0 && !disabled ? selection : window);
    if (disabled) {
        fore = option.palette.color(QPalette::Disabled, QPalette::Text);
    } else if (selected) {
        // Selected text uses the normal text colour with its RGB inverted: black becomes white.
        fore = QColor::fromRgb(~fore.rgb() & 0xFFFFFF);
        back = selection;
    }
    DrawItemBackground(index.row(), p, row, highlightMode_ == 2 ? box : textRect, disabled, selected, back);
    if (imageList_) DrawItemIcon(index.row(), p, row, icon, r->image, disabled, selected);
    p->setPen(fore);
    p->drawText(box, flags, text);
    if (focused && !disabled) {
        p->setPen(QPen(fore, 1, Qt::DotLine));
        const QRect frame = highlightMode_ == 0 ? row : highlightMode_ == 1 ? textRect : box;
        p->drawRect(frame.adjusted(0, 0, -1, -1));
    }
    p->restore();
}

int qivListBox::DrawItemBackground(int, QPainter* p, const QRect&, const QRect& target, bool, bool,
                                   const QColor& colour) {
    p->fillRect(target, colour);
    return 0;
}

int qivListBox::DrawIconBackground(int, QPainter* p, const QRect& row, const QRect& icon, bool, bool,
                                   const QColor& colour) {
    // Fills to the full row height, not just the padded icon height.
    p->fillRect(QRect(icon.left(), icon.top(), icon.width(), row.height()), colour);
    return 0;
}

int qivListBox::DrawItemIcon(int, QPainter* p, const QRect&, const QRect& icon, int image, bool disabled, bool) {
    if (!imageList_) return 0;
    const QPixmap pixmap = imageList_->Icon(image);
    if (pixmap.isNull()) return 0;
    // Places the pixmap inside the 3-pixel side and 2-pixel top padding that DrawItem left.
    const QPoint at(icon.left() + 3, icon.top() + 2);
    if (disabled) {
        QStyleOption option;
        option.initFrom(this);
        // A disabled row shows the style's greyed version of the icon.
        p->drawPixmap(at, style()->generatedIconPixmap(QIcon::Disabled, pixmap, &option));
    } else {
        p->drawPixmap(at, pixmap);
    }
    return 0;
}

int ChoiceImageList::Add(const QPixmap& icon) {
    // An icon of another size is scaled to the list's icon size; the return value is the new
    // index.
    icons_.append(icon.size() == iconSize_ ? icon : icon.scaled(iconSize_));
    return static_cast<int>(icons_.size()) - 1;
}

QPixmap ChoiceImageList::Icon(int index) const {
    // An index out of range gives a null pixmap, which DrawItemIcon skips.
    return index >= 0 && index < icons_.size() ? icons_[index] : QPixmap();
}

void qivListBox::SetImageList(const ChoiceImageList* images) {
    imageList_ = images;
    // A null image list sets the icon size to 0, and DrawItem then gives the whole row to the
    // text.
    iconWidth_ = images ? images->IconSize().width() : 0;
    iconHeight_ = images ? images->IconSize().height() : 0;
    viewport()->update();
}

}  // namespace camsalv
