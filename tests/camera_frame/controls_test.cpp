#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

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

// A list that notes every icon it is asked to draw, then draws it as the list does.
class IconNotingList : public qivListBox {
public:
    int DrawItemIcon(int index, QPainter* painter, const QRect& row, const QRect& icon, int image, bool disabled,
                     bool selected) override {
        drawn << QStringLiteral("%1:%2:%3").arg(index).arg(image).arg(disabled ? 1 : 0);
        iconRects << icon;
        return qivListBox::DrawItemIcon(index, painter, row, icon, image, disabled, selected);
    }
    QStringList drawn;
    QList<QRect> iconRects;
};

// With an image list each row shows its icon 3 pixels in and 2 down in a column
// of the icon's size and 6 by 4 more; the column takes the selection colour
// only when the whole row is highlighted; a disabled row's icon is greyed; a row
// without an image shows none; without the list no column is drawn.
TEST(CamsalvListBox, ImageListDrawsAnIconColumn) {
    const QColor selection(0, 165, 250);
    const QSize iconSize(16, 16);
    camsalv::ChoiceImageList images(iconSize);
    QPixmap red(iconSize);
    red.fill(Qt::red);
    ASSERT_EQ(images.Add(red), 0);
    EXPECT_TRUE(images.Icon(1).isNull());
    EXPECT_TRUE(images.Icon(-1).isNull());

    IconNotingList list;
    list.resize(300, 220);
    list.AddItem(QStringLiteral("selected"), 0);
    list.AddItem(QStringLiteral("plain"), 0);
    list.AddItem(QStringLiteral("disabled"), 0);
    list.AddItem(QStringLiteral("no image"), -1);
    list.EnableItem(2, false, false);
    EXPECT_EQ(list.IconSize(), QSize(0, 0));
    list.SetImageList(&images);
    EXPECT_EQ(list.IconSize(), iconSize);
    list.SetCurSel(0);
    list.show();
    auto pixel = [&list](int row, int x, int y) {
        const QImage image = list.viewport()->grab().toImage();
        const QRect r = list.visualItemRect(list.item(row));
        return QColor(image.pixel(r.left() + x, r.top() + y));
    };
    const QColor window = list.palette().color(QPalette::Base);
    // The icon, 3 in and 2 down.
    EXPECT_EQ(pixel(0, 3 + 8, 2 + 8), QColor(Qt::red));
    EXPECT_EQ(pixel(1, 3 + 8, 2 + 8), QColor(Qt::red));
    EXPECT_NE(pixel(2, 3 + 8, 2 + 8), QColor(Qt::red));
    EXPECT_EQ(pixel(3, 3 + 8, 2 + 8), window);
    // The column under the icon, the full row height: selection colour on the
    // selected row, the window colour elsewhere; the text area starts after it.
    EXPECT_EQ(pixel(0, 1, 36), selection);
    EXPECT_EQ(pixel(1, 1, 36), window);
    EXPECT_EQ(pixel(0, 16 + 6 + 1, 1), selection);
    list.drawn.clear();
    list.iconRects.clear();
    list.viewport()->grab();
    EXPECT_EQ(list.drawn, (QStringList{"0:0:0", "1:0:0", "2:0:1", "3:-1:0"}));
    ASSERT_FALSE(list.iconRects.isEmpty());
    EXPECT_EQ(list.iconRects.front().size(), QSize(16 + 6, 16 + 4));

    // Highlighting the text area leaves the column in the window colour.
    list.SetHighlightMode(1);
    EXPECT_EQ(pixel(0, 1, 36), window);
    EXPECT_EQ(pixel(0, 16 + 6 + 1, 1), selection);

    // Without the list: no column, no icon, the text area is the row.
    list.SetHighlightMode(0);
    list.SetImageList(nullptr);
    EXPECT_EQ(list.IconSize(), QSize(0, 0));
    list.drawn.clear();
    EXPECT_EQ(pixel(0, 3 + 8, 3), selection);
    EXPECT_EQ(pixel(1, 3 + 8, 3), window);
    EXPECT_TRUE(list.drawn.isEmpty());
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
