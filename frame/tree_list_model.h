#pragma once
// Tree of items behind the rows of the tree-list grid. Plain C++: no widget
// is needed to build, expand, collapse or delete the tree, so it is tested alone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Texts of one row: column 0 and the sub-items (element i is column i + 1).
class CItemInfo {
public:
    std::string itemText;
    std::vector<std::string> subItemTexts;
    // Caller's identification of what the row shows (a device or partition
    // number, say); the grid never reads it.
    int64_t userData = 0;

    // Element i, or an empty text when there is none.
    std::string GetSubItemText(int i) const;
};

// One node of the tree. Owns its info and, through childItems, its subtree.
class CTreeItem {
public:
    CTreeItem() = default;
    ~CTreeItem();
    CTreeItem(const CTreeItem&) = delete;
    CTreeItem& operator=(const CTreeItem&) = delete;

    bool HasChildren() const { return !childItems.empty(); }

    std::vector<CTreeItem*> childItems;  // owned, in insertion order
    CTreeItem* parentItem = nullptr;
    CItemInfo* itemInfo = nullptr;  // owned
    int collapsed = 0;              // 1 while the children have no rows
    int rowIndex = -1;              // row while visible; kept when hidden
    int level = -1;                 // 1 for a top-level item
};

// Row states, as the list control keeps them (state and mask 3 selects a row).
constexpr unsigned kRowFocused = 0x1;
constexpr unsigned kRowSelected = 0x2;

// One row of the list: the item it shows (its item data) and the list's own
// per-row values.
struct TreeListRow {
    CTreeItem* item = nullptr;
    int indent = 0;
    int image = 0;
    unsigned state = 0;
};

// The tree and its rows. Only visible items have rows: every top-level item,
// and the children of an expanded item.
class TreeListModel {
public:
    TreeListModel() = default;
    ~TreeListModel();
    TreeListModel(const TreeListModel&) = delete;
    TreeListModel& operator=(const TreeListModel&) = delete;

    // Tree operations. A null info becomes an empty one; the model owns it.
    CTreeItem* InsertRootItem(std::unique_ptr<CItemInfo> info);
    CTreeItem* InsertChildItem(CTreeItem* parent, std::unique_ptr<CItemInfo> info);
    int Expand(CTreeItem* item, int row);
    void Collapse(CTreeItem* item);
    void ExpandSubtree(CTreeItem* item, int* lastRow);
    void RemoveChildRows(CTreeItem* item, int value, int row);
    void DeleteTreeItem(CTreeItem* item, int row);
    void DeleteAll();
    int GetItemRow(const CTreeItem* item) const;
    void RenumberRows();

    const std::vector<CTreeItem*>& RootItems() const { return rootItems_; }
    // True when the item is in this tree (reached from a top-level item).
    bool Contains(const CTreeItem* item) const;

    // Rows, as the list control offers them.
    int GetItemCount() const { return static_cast<int>(rows_.size()); }
    CTreeItem* GetItemData(int row) const;
    int GetItemIndent(int row) const;
    int GetRowImage(int row) const;
    void SetRowImage(int row, int image);
    unsigned GetItemState(int row, unsigned mask) const;
    // One selected and one focused row at most: setting either on a row clears it elsewhere.
    bool SetItemState(int row, unsigned state, unsigned mask);
    // First row whose state has every bit of flags, searching after start; -1 when none.
    int GetNextItem(int start, unsigned flags) const;
    int GetSelectedRow() const { return GetNextItem(-1, kRowSelected); }

private:
    void InsertRow(int row, CTreeItem* item, int indent);
    void DeleteRow(int row);
    static void DeleteItem(CTreeItem* item);
    int RowOfItemInTree(const CTreeItem* item, const CTreeItem* within, int* counter) const;

    std::vector<CTreeItem*> rootItems_;  // owned
    std::vector<TreeListRow> rows_;
};
