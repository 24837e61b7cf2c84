/*
 * Keeps a tree of items and a flat list of rows for its visible part: root items always have rows,
 * and a child has one only while every ancestor is expanded (collapsed == 0). Expand and Collapse
 * splice children's rows in and out below the parent's row, and the parent's row is found by
 * walking the tree in pre-order. After these changes RenumberRows writes each row's index back
 * into its item. SetItemState keeps focus and selection on at most one row each, and items own
 * their children and info, so deleting a top item frees its whole subtree.
 */
#include "frame/tree_list_model.h"

#include <algorithm>

std::string CItemInfo::GetSubItemText(int i) const {
    // An out-of-range index gives an empty string rather than failing.
    if (i < 0 || i >= static_cast<int>(subItemTexts.size())) return std::string();
    return subItemTexts[static_cast<size_t>(i)];
}

CTreeItem::~CTreeItem() {
    // A subtree goes with its top.
    for (CTreeItem* child : childItems) delete child;
    childItems.clear();
    delete itemInfo;
}

TreeListModel::~TreeListModel() {
    // Each root's destructor frees its whole subtree.
    while (!rootItems_.empty()) {
        DeleteItem(rootItems_.front());
        rootItems_.erase(rootItems_.begin());
    }
}

void TreeListModel::DeleteItem(CTreeItem* item) { delete item; }

CTreeItem* TreeListModel::InsertRootItem(std::unique_ptr<CItemInfo> info) {
    // A null info is replaced by a default one, so every item has itemInfo.
    if (!info) info = std::make_unique<CItemInfo>();
    auto* item = new CTreeItem;
    item->itemInfo = info.release();
    item->level = 1;
    // Root rows are always visible and are appended at the end with indent 1.
    item->rowIndex = GetItemCount();
    InsertRow(GetItemCount(), item, 1);
    rootItems_.push_back(item);
    return item;
}

CTreeItem* TreeListModel::InsertChildItem(CTreeItem* parent, std::unique_ptr<CItemInfo> info) {
    // A null parent returns null, and the passed info is freed with its unique_ptr.
    if (!parent) return nullptr;
    // The parent is shown collapsed afterwards; when its children have rows now,
    // take them away first so that rows and flags stay in step.
    if (parent->collapsed == 0 && parent->HasChildren()) Collapse(parent);
    if (!info) info = std::make_unique<CItemInfo>();
    auto* item = new CTreeItem;
    item->itemInfo = info.release();
    item->level = parent->level + 1;
    item->parentItem = parent;
    parent->childItems.push_back(item);
    // New children get no row; they appear on the next Expand of the parent.
    parent->collapsed = 1;
    return item;
}

// Returns the row of the last child inserted; an item at row 3 with two children fills rows 4 and
// 5 and returns 5. When nothing is expanded, the passed row comes back unchanged.
int TreeListModel::Expand(CTreeItem* item, int row) {
    if (item && item->HasChildren() && item->collapsed != 0) {
        // Rows go below the item's own row; a hidden item gets none.
        const int actual = GetItemRow(item);
        if (actual >= 0) {
            row = actual;
            item->collapsed = 0;
            for (CTreeItem* child : item->childItems) {
                ++row;
                InsertRow(row, child, item->level + 1);
            }
        }
    }
    RenumberRows();
    return row;
}

void TreeListModel::Collapse(CTreeItem* item) {
    if (!item || !item->HasChildren()) return;
    const int r = GetItemRow(item);
    if (item->collapsed == 0) {
        item->collapsed = 1;
        if (r >= 0) {
            for (CTreeItem* child : item->childItems) {
                // Each child in turn sits at r + 1 because the one before it was deleted; the
                // child's own visible descendants, from r + 2, go first.
                RemoveChildRows(child, 1, r + 2);
                DeleteRow(r + 1);
            }
        }
    }
    RenumberRows();
}

// Removes the visible rows under item, all at the same row because each deletion shifts the rest
// up. Every expanded descendant is marked with value, so a later Expand shows only one level.
void TreeListModel::RemoveChildRows(CTreeItem* item, int value, int row) {
    if (!item || item->collapsed != 0 || !item->HasChildren()) return;
    item->collapsed = value;
    for (CTreeItem* child : item->childItems) {
        RemoveChildRows(child, value, row + 1);
        DeleteRow(row);
    }
}

// *lastRow ends as the result of the last Expand in this pre-order walk, or stays unchanged if no
// item in the subtree has children.
void TreeListModel::ExpandSubtree(CTreeItem* item, int* lastRow) {
    if (!item || !lastRow) return;
    if (item->HasChildren()) *lastRow = Expand(item, GetItemRow(item));
    for (CTreeItem* child : item->childItems) ExpandSubtree(child, lastRow);
}

void TreeListModel::DeleteTreeItem(CTreeItem* item, int row) {
    if (!item || !Contains(item)) return;
    // The rows to delete are found from the tree, whatever row the caller passed.
    const int actual = GetItemRow(item);
    row = actual;
    if (actual >= 0) {
        DeleteRow(row);
        // Its own row is already gone, so each child now sits at row.
        if (item->collapsed == 0 && item->HasChildren()) {
            item->collapsed = 1;
            for (CTreeItem* child : item->childItems) {
                RemoveChildRows(child, 1, row + 1);
                DeleteRow(row);
            }
        }
    }
    // Unlinking comes before deleting so the sibling list never holds the freed pointer; delete
    // then frees the whole subtree.
    auto& siblings = item->parentItem ? item->parentItem->childItems : rootItems_;
    siblings.erase(std::find(siblings.begin(), siblings.end(), item));
    DeleteItem(item);
    RenumberRows();
    // Selection moves to the row that took the deleted row's place, or to the new last row;
    // deleting row 4 of 5 leaves 4 rows and selects row 3. A deleted row 0 or a hidden item
    // selects nothing.
    if (row >= 1) {
        const int sel = row < GetItemCount() ? row : row - 1;
        SetItemState(sel, kRowSelected | kRowFocused, kRowSelected | kRowFocused);
    }
}

void TreeListModel::DeleteAll() {
    // No rows are left, so nothing needs renumbering.
    rows_.clear();
    while (!rootItems_.empty()) {
        DeleteItem(rootItems_.front());
        rootItems_.erase(rootItems_.begin());
    }
}

// *counter counts the items visited before this one, so the result is the item's pre-order
// position among visible items. Children of a collapsed item are skipped, which gives -1 for any
// item under it.
int TreeListModel::RowOfItemInTree(const CTreeItem* item, const CTreeItem* within, int* counter) const {
    if (within == item) return *counter;
    ++*counter;
    if (within->collapsed == 0) {
        for (const CTreeItem* child : within->childItems) {
            const int r = RowOfItemInTree(item, child, counter);
            if (r >= 0) return r;
        }
    }
    return -1;
}

int TreeListModel::GetItemRow(const CTreeItem* item) const {
    if (!item) return -1;
    int counter = 0;
    // The counter is shared across roots, so later roots continue after earlier subtrees.
    for (const CTreeItem* root : rootItems_) {
        const int r = RowOfItemInTree(item, root, &counter);
        if (r >= 0) return r;
    }
    return -1;
}

void TreeListModel::RenumberRows() {
    for (int r = 0; r < GetItemCount(); ++r) rows_[static_cast<size_t>(r)].item->rowIndex = r;
}

// An item counts as contained when its topmost ancestor is a current root.
bool TreeListModel::Contains(const CTreeItem* item) const {
    if (!item) return false;
    const CTreeItem* top = item;
    while (top->parentItem) top = top->parentItem;
    return std::find(rootItems_.begin(), rootItems_.end(), top) != rootItems_.end();
}

CTreeItem* TreeListModel::GetItemData(int row) const {
    if (row < 0 || row >= GetItemCount()) return nullptr;
    return rows_[static_cast<size_t>(row)].item;
}

int TreeListModel::GetItemIndent(int row) const {
    if (row < 0 || row >= GetItemCount()) return 0;
    return rows_[static_cast<size_t>(row)].indent;
}

int TreeListModel::GetRowImage(int row) const {
    if (row < 0 || row >= GetItemCount()) return -1;
    return rows_[static_cast<size_t>(row)].image;
}

void TreeListModel::SetRowImage(int row, int image) {
    if (row < 0 || row >= GetItemCount()) return;
    rows_[static_cast<size_t>(row)].image = image;
}

unsigned TreeListModel::GetItemState(int row, unsigned mask) const {
    if (row < 0 || row >= GetItemCount()) return 0;
    return rows_[static_cast<size_t>(row)].state & mask;
}

bool TreeListModel::SetItemState(int row, unsigned state, unsigned mask) {
    if (row < 0 || row >= GetItemCount()) return false;
    // Setting either bit clears it from every row first, so it stays on one row; clearing touches
    // only this row. Other mask bits are ignored.
    for (unsigned bit : {kRowFocused, kRowSelected}) {
        if (!(mask & bit)) continue;
        if (state & bit) {
            for (auto& r : rows_) r.state &= ~bit;
            rows_[static_cast<size_t>(row)].state |= bit;
        } else {
            rows_[static_cast<size_t>(row)].state &= ~bit;
        }
    }
    return true;
}

int TreeListModel::GetNextItem(int start, unsigned flags) const {
    // The search begins after start, so -1 starts at row 0; a row matches only when it has every
    // bit in flags.
    for (int r = std::max(start + 1, 0); r < GetItemCount(); ++r) {
        if ((rows_[static_cast<size_t>(r)].state & flags) == flags) return r;
    }
    return -1;
}

void TreeListModel::InsertRow(int row, CTreeItem* item, int indent) {
    // Out-of-range positions are clamped, so a row past the end is appended.
    row = std::clamp(row, 0, GetItemCount());
    TreeListRow r;
    r.item = item;
    r.indent = indent;
    rows_.insert(rows_.begin() + row, r);
}

void TreeListModel::DeleteRow(int row) {
    if (row < 0 || row >= GetItemCount()) return;
    rows_.erase(rows_.begin() + row);
}
