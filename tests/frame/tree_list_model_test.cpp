/*
 * Tests a tree model that shows its tree as a flat list of rows. The fixture builds a small tree
 * through InsertRootItem and InsertChildItem. Each test then expands, collapses, deletes or
 * selects, and compares the row texts from Rows with a spaced string. Only visible items hold
 * rows. ExpectConsistent walks the tree again after a change and checks that the row count,
 * rowIndex, GetItemRow and GetItemIndent all agree. Tests that need a fresh tree call DeleteAll,
 * clear the name map and rerun SetUp, because the map still names the old items.
 */
#include "frame/tree_list_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace {

// Wraps one text in a fresh CItemInfo. Rows and the failure messages read it back through
// itemInfo->itemText.
std::unique_ptr<CItemInfo> Info(const std::string& text) {
    auto info = std::make_unique<CItemInfo>();
    info->itemText = text;
    return info;
}

// A model with named items: top-level A, B, K; B has b1 and b2; b1 has x.
class TreeListModelTest : public ::testing::Test {
protected:
    // Order matters: Child looks the parent up with at, which throws on an unknown name, so each
    // parent must be inserted first. With every parent starting collapsed, the rows are A B K at
    // rows 0 to 2.
    void SetUp() override {
        Root("A");
        Root("B");
        Root("K");
        Child("B", "b1");
        Child("B", "b2");
        Child("b1", "x");
    }

    // Records each inserted item under its name. A repeated name overwrites the pointer in the map
    // but leaves the earlier item in the model.
    CTreeItem* Root(const std::string& name) { return items[name] = model.InsertRootItem(Info(name)); }
    CTreeItem* Child(const std::string& parent, const std::string& name) {
        return items[name] = model.InsertChildItem(items.at(parent), Info(name));
    }
    CTreeItem* operator[](const std::string& name) { return items.at(name); }

    // Texts of the rows, in row order, separated by spaces.
    std::string Rows() const {
        // For the fixture tree before any expansion this gives "A B K"; an empty model gives an
        // empty string.
        std::string out;
        for (int r = 0; r < model.GetItemCount(); ++r) {
            if (!out.empty()) out += ' ';
            out += model.GetItemData(r)->itemInfo->itemText;
        }
        return out;
    }

    // Every row shows a visible item whose rowIndex, level, indent and tree position agree,
    // and there are exactly as many rows as visible items.
    void ExpectConsistent() const {
        int visible = 0;
        // Every root counts, and children count only while their parent's collapsed is 0, so a
        // collapsed subtree adds just its top item.
        std::function<void(const CTreeItem*)> count = [&](const CTreeItem* it) {
            ++visible;
            if (it->collapsed == 0)
                for (const CTreeItem* c : it->childItems) count(c);
        };
        for (const CTreeItem* root : model.RootItems()) count(root);
        // ASSERT stops the check on a count mismatch, since the per-row loop would then compare
        // rows that do not line up.
        ASSERT_EQ(model.GetItemCount(), visible) << Rows();
        for (int r = 0; r < model.GetItemCount(); ++r) {
            const CTreeItem* it = model.GetItemData(r);
            EXPECT_EQ(it->rowIndex, r) << it->itemInfo->itemText;
            EXPECT_EQ(model.GetItemRow(it), r) << it->itemInfo->itemText;
            // The indent of a row is the level of its item, for example 2 for b1 and 3 for x.
            EXPECT_EQ(model.GetItemIndent(r), it->level) << it->itemInfo->itemText;
        }
    }

    TreeListModel model;
    // Entries stay after the model deletes an item, so a test reads a deleted item's pointer only
    // before the delete.
    std::map<std::string, CTreeItem*> items;
};

// An item with children starts collapsed (1) and a leaf does not (0). A hidden item has rowIndex
// -1 and GetItemRow -1. A null parent yields nullptr instead of an item.
TEST_F(TreeListModelTest, NewItemsAndChildrenWithoutRows) {
    EXPECT_EQ(Rows(), "A B K");
    EXPECT_EQ(items["A"]->collapsed, 0);
    EXPECT_EQ(items["B"]->collapsed, 1);
    EXPECT_EQ(items["b1"]->collapsed, 1);
    EXPECT_EQ(items["b1"]->level, 2);
    EXPECT_EQ(items["x"]->level, 3);
    EXPECT_EQ(items["b1"]->parentItem, items["B"]);
    EXPECT_EQ(items["b1"]->rowIndex, -1);
    EXPECT_EQ(model.GetItemRow(items["b1"]), -1);
    EXPECT_EQ(model.InsertChildItem(nullptr, Info("orphan")), nullptr);
    // A missing info is replaced, so every item has texts.
    CTreeItem* empty = model.InsertRootItem(nullptr);
    ASSERT_NE(empty->itemInfo, nullptr);
    EXPECT_EQ(model.InsertChildItem(empty, nullptr)->itemInfo->itemText, "");
    ExpectConsistent();
}

TEST_F(TreeListModelTest, ExpandShowsDirectChildrenBelowTheItem) {
    // Expand returns the last row it filled. B at row 1 gets b1 and b2 at rows 2 and 3, so it
    // returns 3, and K moves from 2 to 4. b1 stays collapsed, so x gets no row.
    EXPECT_EQ(model.Expand(items["B"], 1), 3);
    EXPECT_EQ(Rows(), "A B b1 b2 K");
    EXPECT_EQ(items["K"]->rowIndex, 4);
    EXPECT_EQ(items["b1"]->collapsed, 1);
    EXPECT_EQ(model.GetItemRow(items["x"]), -1);
    ExpectConsistent();
}

TEST_F(TreeListModelTest, ExpandThatInsertsNothingReturnsTheRowPassed) {
    struct Case {
        const char* item;
        bool expandFirst;
        int row;
    };
    // The three cases are a leaf at row 0, a leaf at the last row, and B already expanded. Each
    // must return the row passed and leave the rows unchanged.
    for (const Case& c : {Case{"A", false, 0}, Case{"K", false, 2}, Case{"B", true, 1}}) {
        SCOPED_TRACE(c.item);
        if (c.expandFirst) model.Expand(items[c.item], c.row);
        const std::string before = Rows();
        EXPECT_EQ(model.Expand(items[c.item], c.row), c.row);
        EXPECT_EQ(Rows(), before);
        ExpectConsistent();
    }
}

// Collapse removes the child rows but leaves their rowIndex as it was (b1 keeps 2). That is why
// GetItemRow, not rowIndex, shows whether an item is visible.
TEST_F(TreeListModelTest, CollapseHidesRowsAndKeepsOldRowIndex) {
    model.Expand(items["B"], 1);
    model.Collapse(items["B"]);
    EXPECT_EQ(Rows(), "A B K");
    EXPECT_EQ(items["B"]->collapsed, 1);
    EXPECT_EQ(model.GetItemRow(items["b1"]), -1);
    EXPECT_EQ(items["b1"]->rowIndex, 2);
    ExpectConsistent();

    // Null items and items without children are left alone.
    model.Collapse(nullptr);
    model.Collapse(items["A"]);
    EXPECT_EQ(Rows(), "A B K");
    EXPECT_EQ(items["A"]->collapsed, 0);
}

// Collapsing B also sets b1 back to collapsed. The next Expand of B therefore shows only b1 and b2
// and returns 3, without bringing x back.
TEST_F(TreeListModelTest, CollapseClosesExpandedDescendantsToo) {
    model.Expand(items["B"], 1);
    model.Expand(items["b1"], 2);
    EXPECT_EQ(Rows(), "A B b1 x b2 K");
    model.Collapse(items["B"]);
    EXPECT_EQ(Rows(), "A B K");
    EXPECT_EQ(items["B"]->collapsed, 1);
    EXPECT_EQ(items["b1"]->collapsed, 1);
    ExpectConsistent();

    EXPECT_EQ(model.Expand(items["B"], 1), 3);
    EXPECT_EQ(Rows(), "A B b1 b2 K");
    EXPECT_EQ(items["b1"]->collapsed, 1);
    ExpectConsistent();
}

TEST_F(TreeListModelTest, CollapseOfANestedItemLeavesItsParentOpen) {
    model.Expand(items["B"], 1);
    model.Expand(items["b1"], 2);
    // Only x leaves the rows: b2 moves from row 4 to 3, and B stays expanded.
    model.Collapse(items["b1"]);
    EXPECT_EQ(Rows(), "A B b1 b2 K");
    EXPECT_EQ(items["B"]->collapsed, 0);
    ExpectConsistent();
}

// With y under x and z under b2, one call opens all of B. last receives what the final Expand
// returned, and the seed -7 shows whether any expansion happened.
TEST_F(TreeListModelTest, ExpandSubtreeShowsEveryDescendant) {
    Child("x", "y");
    Child("b2", "z");
    int last = -7;
    model.ExpandSubtree(items["B"], &last);
    EXPECT_EQ(Rows(), "A B b1 x y b2 z K");
    // The last expansion is that of b2 (row 5), whose child went to row 6.
    EXPECT_EQ(last, 6);
    ExpectConsistent();

    // Items without children leave the last row alone.
    last = -7;
    model.ExpandSubtree(items["A"], &last);
    EXPECT_EQ(last, -7);
}

// Without the extra children b2 is a leaf, so the last return value comes from b1's expansion (x
// at row 3), although b2 sits at row 4.
TEST_F(TreeListModelTest, ExpandSubtreeReportsTheLastExpansionNotTheLastRow) {
    int last = 0;
    model.ExpandSubtree(items["B"], &last);
    EXPECT_EQ(Rows(), "A B b1 x b2 K");
    EXPECT_EQ(last, 3);  // x, from the expansion of b1; b2 has nothing to expand
    ExpectConsistent();
}

// Unless row 0 is deleted, the selection goes to the deleted row's place whatever was selected
// before. Deleting b1 at row 2 moves it from K to b2, now at 2. Deleting B at row 1 moves it from
// A to K. Deleting the last row, K at 4, moves it to row 3. Deleting A at row 0 keeps b2 selected,
// now at row 2.
TEST_F(TreeListModelTest, DeleteTreeItemMovesTheSelection) {
    struct Case {
        const char* item;
        int selectedBefore;
        const char* rows;
        int selectedAfter;
    };
    const Case cases[] = {
        {"K", 4, "A B b1 b2", 3},  // last row: the row above
        {"b1", 4, "A B b2 K", 2},  // middle row: the row that moved up
        {"A", 3, "B b1 b2 K", 2},  // row 0: selection left alone (it moves with its row)
        {"B", 0, "A K", 1},        // expanded item: its child rows go too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // Resets both the model and the name map before SetUp refills them.
        model.DeleteAll();
        items.clear();
        SetUp();
        model.Expand(items["B"], 1);
        ASSERT_EQ(Rows(), "A B b1 b2 K");
        model.SetItemState(c.selectedBefore, kRowSelected | kRowFocused, kRowSelected | kRowFocused);
        // The row is read before the delete, while the item is still valid.
        model.DeleteTreeItem(items[c.item], items[c.item]->rowIndex);
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(model.GetSelectedRow(), c.selectedAfter);
        EXPECT_EQ(model.GetNextItem(-1, kRowFocused), c.selectedAfter);
        ExpectConsistent();
    }
}

// Deleting B, opened down to x, removes four rows and B's entry in RootItems, leaving K as the
// second root.
TEST_F(TreeListModelTest, DeleteTreeItemOfExpandedItemRemovesItsWholeSubtree) {
    int last = 0;
    model.ExpandSubtree(items["B"], &last);
    ASSERT_EQ(Rows(), "A B b1 x b2 K");
    model.DeleteTreeItem(items["B"], 1);
    EXPECT_EQ(Rows(), "A K");
    ASSERT_EQ(model.RootItems().size(), 2u);
    EXPECT_EQ(model.RootItems()[1], items["K"]);
    ExpectConsistent();
}

TEST_F(TreeListModelTest, DeleteTreeItemOfAChildUnlinksItFromItsParent) {
    model.Expand(items["B"], 1);
    model.DeleteTreeItem(items["b2"], 3);
    ASSERT_EQ(items["B"]->childItems.size(), 1u);
    EXPECT_EQ(items["B"]->childItems[0], items["b1"]);
    // A hidden item goes without touching any row or the selection.
    model.SetItemState(0, kRowSelected, kRowSelected);
    // b1 was never expanded, so x has no row, and the 2 passed here is b1's row. b1 must keep its
    // row and row 0 its selection.
    model.DeleteTreeItem(items["x"], 2);
    EXPECT_EQ(Rows(), "A B b1 K");
    EXPECT_TRUE(items["b1"]->childItems.empty());
    EXPECT_EQ(model.GetSelectedRow(), 0);
    ExpectConsistent();
}

TEST_F(TreeListModelTest, DeleteTreeItemUsesTheItemsOwnRow) {
    // A wrong row from the caller must not delete the row of another item.
    model.Expand(items["B"], 1);
    // Row 0 is A's; b1, at row 2, is the one deleted.
    model.DeleteTreeItem(items["b1"], 0);
    EXPECT_EQ(Rows(), "A B b2 K");
    ExpectConsistent();
    // An item of another tree is not ours to free.
    TreeListModel other;
    CTreeItem* foreign = other.InsertRootItem(Info("F"));
    // Neither the other model's only item nor this model's rows may change.
    model.DeleteTreeItem(foreign, 0);
    EXPECT_EQ(other.GetItemCount(), 1);
    EXPECT_EQ(Rows(), "A B b2 K");
}

// With K expanded, the new root L takes row 4 after k1, not row 3 right after K.
TEST_F(TreeListModelTest, InsertRootItemAfterAnExpandedLastItemGoesBelowItsChildren) {
    Child("K", "k1");
    model.Expand(items["K"], 2);
    Root("L");
    EXPECT_EQ(Rows(), "A B K k1 L");
    EXPECT_EQ(items["L"]->rowIndex, 4);
    ExpectConsistent();
}

TEST_F(TreeListModelTest, InsertChildItemIntoAnExpandedItemClosesIt) {
    model.Expand(items["B"], 1);
    // Adding b3 to an expanded B collapses it and removes b1 and b2 from the rows. The next Expand
    // then shows all three children and returns 4.
    Child("B", "b3");
    EXPECT_EQ(Rows(), "A B K");
    EXPECT_EQ(items["B"]->collapsed, 1);
    ExpectConsistent();
    EXPECT_EQ(model.Expand(items["B"], 1), 4);
    EXPECT_EQ(Rows(), "A B b1 b2 b3 K");
    ExpectConsistent();
}

TEST_F(TreeListModelTest, ExpandUsesTheItemsOwnRowAndSkipsHiddenItems) {
    EXPECT_EQ(model.Expand(items["B"], 0), 3);  // row 0 is A's: the rows still go below B
    EXPECT_EQ(Rows(), "A B b1 b2 K");
    model.Collapse(items["B"]);
    EXPECT_EQ(model.Expand(items["b1"], 2), 2);  // b1 is hidden: nothing changes
    EXPECT_EQ(Rows(), "A B K");
    EXPECT_EQ(items["b1"]->collapsed, 1);
    ExpectConsistent();
}

TEST_F(TreeListModelTest, DeleteAllEmptiesRowsAndTree) {
    int last = 0;
    model.ExpandSubtree(items["B"], &last);
    // After an expanded tree is cleared, a new root takes row 0.
    model.DeleteAll();
    EXPECT_EQ(model.GetItemCount(), 0);
    EXPECT_TRUE(model.RootItems().empty());
    Root("N");
    EXPECT_EQ(Rows(), "N");
    ExpectConsistent();
}

// At most one row is selected: selecting row 0 unselects K. Focus stays on K at row 4 because only
// the selected bit was passed the second time.
TEST_F(TreeListModelTest, SelectionFollowsItsRowAndIsSingle) {
    model.SetItemState(2, kRowSelected | kRowFocused, kRowSelected | kRowFocused);
    model.Expand(items["B"], 1);  // K moves from row 2 to row 4
    EXPECT_EQ(model.GetSelectedRow(), 4);
    model.SetItemState(0, kRowSelected, kRowSelected);
    EXPECT_EQ(model.GetSelectedRow(), 0);
    // The search starts after the row given, so from 0, with only row 0 selected, it finds
    // nothing.
    EXPECT_EQ(model.GetNextItem(0, kRowSelected), -1);
    EXPECT_EQ(model.GetNextItem(-1, kRowFocused), 4);
    EXPECT_FALSE(model.SetItemState(9, kRowSelected, kRowSelected));
}

// Indices 0 to 5 return their texts. 6 and -1 fall outside the six entries and give an empty
// string.
TEST(CItemInfoTest, SubItemTextOutsideTheArrayIsEmpty) {
    CItemInfo info;
    info.subItemTexts = {"0", "1", "2", "3", "4", "5"};
    EXPECT_EQ(info.GetSubItemText(5), "5");
    EXPECT_EQ(info.GetSubItemText(6), "");
    EXPECT_EQ(info.GetSubItemText(-1), "");
}

}  // namespace
