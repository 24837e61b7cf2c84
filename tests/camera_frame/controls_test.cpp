#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include "camera/frame/choice_list.h"
#include "camera/frame/group_box.h"

namespace {

using camsalv::qivListBox;

TEST(CamsalvListBox, RecordsFollowTheirRowsThroughMoves) {
    qivListBox list;
    for (const char* t : {"a", "b", "c", "d"}) list.AddItem(QString::fromLatin1(t), -1);
    list.SetItemValue(1, 11);
    list.SetItemPointer(1, 0x1234);
    list.SetItemImage(1, 3, false);
    list.EnableItem(1, false, false);
    EXPECT_EQ(list.MoveItemDown(1, true), 2);
    EXPECT_EQ(list.item(2)->text(), "b");
    EXPECT_EQ(list.GetItemValue(2), 11);
    EXPECT_EQ(list.GetItemPointer(2), 0x1234u);
    int image = 0;
    list.GetItemImage(2, &image);
    EXPECT_EQ(image, 3);
    EXPECT_FALSE(list.IsItemEnabled(2));
    EXPECT_EQ(list.CurSel(), 2);
    // Edges: nothing moves and the index comes back.
    EXPECT_EQ(list.MoveItemUp(0, false), 0);
    EXPECT_EQ(list.MoveItemDown(3, false), 3);
    EXPECT_EQ(list.MoveItemTop(0, false), 0);
    EXPECT_EQ(list.MoveItemBottom(3, false), 3);
    EXPECT_EQ(list.MoveItemTop(2, false), 0);
    EXPECT_EQ(list.item(0)->text(), "b");
    EXPECT_EQ(list.MoveItem(9, 0, false), qivListBox::kErr);
    EXPECT_EQ(list.MoveItem(-1, 0, false), qivListBox::kErr);
}

TEST(CamsalvListBox, RowsWithoutRecordsAndBadIndexes) {
    qivListBox list;
    list.AddItem(QStringLiteral("a"), -1);
    list.FreeItemRecord(0);
    EXPECT_FALSE(list.HasRecord(0));
    EXPECT_EQ(list.GetItemValue(0), qivListBox::kErr);
    EXPECT_EQ(list.GetItemPointer(0), static_cast<uintptr_t>(-1));
    EXPECT_TRUE(list.IsItemEnabled(0));
    list.EnableItem(0, false, true);  // no record: nothing happens
    EXPECT_TRUE(list.IsItemEnabled(0));
    EXPECT_EQ(list.SetItemValue(0, 5), 0);  // a setter makes the record
    EXPECT_EQ(list.GetItemValue(0), 5);
    for (int bad : {-2, 1, 100}) {
        EXPECT_EQ(list.SetItemValue(bad, 1), qivListBox::kErr);
        EXPECT_EQ(list.GetItemValue(bad), qivListBox::kErr);
        EXPECT_EQ(list.RemoveItem(bad), qivListBox::kErr);
    }
    EXPECT_EQ(list.InsertItem(5, QStringLiteral("x"), -1), qivListBox::kErr);
    EXPECT_EQ(list.ReplaceItem(0, QStringLiteral("z"), 2), 0);
    EXPECT_EQ(list.item(0)->text(), "z");
    EXPECT_EQ(list.GetItemValue(0), 0);
    EXPECT_EQ(list.RemoveItem(0), 0);
    list.SetHighlightMode(2);
    list.SetHighlightMode(3);
    EXPECT_EQ(list.HighlightMode(), 2);
    list.AddItem(QStringLiteral("q"), -1);
    list.ResetItems();
    EXPECT_EQ(list.count(), 0);
}

TEST(CamsalvListBox, DoubleClickOnADisabledRowReachesNoOne) {
    qivListBox list;
    list.resize(200, 200);
    list.AddItem(QStringLiteral("on"), -1);
    list.AddItem(QStringLiteral("off"), -1);
    list.EnableItem(1, false, false);
    list.show();
    QList<int> clicked;
    QObject::connect(&list, &qivListBox::RowDoubleClicked, [&](int row) { clicked << row; });
    for (int row : {0, 1}) {
        const QPoint at = list.visualItemRect(list.item(row)).center();
        QMouseEvent press(QEvent::MouseButtonDblClick, at, list.viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list.viewport(), &press);
    }
    EXPECT_EQ(clicked, QList<int>{0});
}

TEST(CamsalvGroupBox, CaptionPlacementAndRepaints) {
    QWidget parent;
    CXPGroupBox box(QStringLiteral("State"), &parent);
    box.setGeometry(0, 0, 200, 100);
    // The window text, with a blank on each side, 10 pixels into the frame.
    const QRect left = box.CaptionRect();
    EXPECT_EQ(left.left(), 1 + 10);
    EXPECT_EQ(left.width(), QFontMetrics(box.CaptionFont()).horizontalAdvance(QStringLiteral(" State ")));
    struct Case {
        int alignment;
        int stored;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 0}, {-1, 0}};
    for (const Case& c : cases) {
        box.SetAlignment(c.alignment);
        EXPECT_EQ(box.Alignment(), c.stored) << c.alignment;
    }
    box.SetAlignment(2);
    EXPECT_EQ(box.CaptionRect().left() + box.CaptionRect().width(), 1 + 198 - 10);
    // Window style: the body starts below a band 4 pixels higher than the caption.
    box.SetGroupStyle(1).SetAlignment(0);
    EXPECT_EQ(box.BodyRect().top(), 1 + box.CaptionRect().height() + 4);
    EXPECT_EQ(box.CaptionRect().left(), 1 + 2);
    const int before = box.Repaints();
    box.SetBorderColor(Qt::red).SetFontBold(true).SetText(QStringLiteral("X"));
    EXPECT_EQ(box.Repaints(), before + 3);
    EXPECT_EQ(box.Caption(), " X ");
    EXPECT_EQ(box.CaptionFont().weight(), QFont::Bold);
    // No caption at all: no gap.
    CXPGroupBox empty(QString(), &parent);
    EXPECT_EQ(empty.CaptionRect().width(), 0);
}

}  // namespace
