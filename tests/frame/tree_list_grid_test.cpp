#include "frame/tree_list_grid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <map>
#include <string>

namespace {

QApplication* ownApp = nullptr;

void EnsureApp() {
    if (QApplication::instance()) return;
    // Widget tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "frame_tests";
    static char* argv[] = {name, nullptr};
    ownApp = new QApplication(argc, argv);
}

// Ends the application made here once every test has run.
class AppEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete ownApp;
        ownApp = nullptr;
    }
};
const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

const QColor kGreen(0, 200, 0);
const QColor kLine(192, 192, 192);
const QColor kFrame(198, 198, 198);
const QColor kWhite(255, 255, 255);
const QColor kBlack(0, 0, 0);

// A grid that records its hooks and can refuse them.
class TestGrid : public CSuperGridCtrl {
public:
    bool allow = true;
    bool allowClick = true;
    int expandedCalls = 0;
    int collapsedCalls = 0;

    bool CanExpand(CTreeItem*, int) override { return allow; }
    bool CanCollapse(CTreeItem*) override { return allow; }
    bool CanDeleteByKey(CTreeItem*, int) override { return allow; }
    bool CanExpandSubtreeByKey(CTreeItem*, int) override { return allow; }
    bool CanCollapseByKey(CTreeItem*, int) override { return allow; }
    bool CanExpandByKey(CTreeItem*, int) override { return allow; }
    bool CanClick(const GridHitTestInfo&) override { return allowClick; }
    bool ItemExpanded(CTreeItem*, int) override { return ++expandedCalls; }
    bool ItemCollapsed(CTreeItem*) override { return ++collapsedCalls; }
};

class TreeListGridTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApp(); }

    void SetUp() override {
        grid.setFrameShape(QFrame::NoFrame);
        grid.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        grid.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QFont font("DejaVu Sans");
        font.setPixelSize(12);
        grid.setFont(font);
        QPalette pal = grid.palette();
        pal.setColor(QPalette::Base, kWhite);
        pal.setColor(QPalette::Text, kBlack);
        pal.setColor(QPalette::HighlightedText, kWhite);
        grid.setPalette(pal);
        // Two 16 x 16 images: solid green, solid magenta.
        QPixmap strip(32, 16);
        strip.fill(Qt::magenta);
        QPainter(&strip).fillRect(0, 0, 16, 16, kGreen);
        grid.SetSmallImageList(strip, 16);
        grid.InsertColumn(0, "Device", kColumnLeft, 200);
        grid.InsertColumn(1, "Label", kColumnLeft, 60);
        grid.InsertColumn(2, "Size", kColumnRight, 60);
        grid.InsertColumn(3, "Type", kColumnLeft, 0);
        grid.InsertColumn(4, "Prop", kColumnLeft, 0);
        grid.resize(400, 200);
        grid.show();
    }

    CTreeItem* Root(const std::string& name, std::vector<std::string> sub = {}) {
        auto info = std::make_unique<CItemInfo>();
        info->itemText = name;
        info->subItemTexts = std::move(sub);
        return items[name] = grid.InsertRootItem(std::move(info));
    }
    CTreeItem* Child(const std::string& parent, const std::string& name) {
        auto info = std::make_unique<CItemInfo>();
        info->itemText = name;
        return items[name] = grid.InsertChildItem(items.at(parent), std::move(info));
    }
    std::string Rows() const {
        std::string out;
        for (int r = 0; r < grid.GetItemCount(); ++r) {
            if (!out.empty()) out += ' ';
            out += grid.GetItemData(r)->itemInfo->itemText;
        }
        return out;
    }
    // Rows area only, so that row 0 starts at y = 0.
    QImage Grab() { return grid.viewport()->grab().toImage(); }
    QPoint Centre(int row, int x) const { return QPoint(x, grid.RowBounds(row).center().y()); }
    QPoint ButtonCentre(int row) const { return grid.ButtonRect(grid.GetItemData(row), grid.RowBounds(row)).center(); }
    int Yc(int row) const { return grid.RowBounds(row).top() + (grid.RowHeight() - 16) / 2 + 8; }
    void Click(const QPoint& pt) { QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, pt); }
    void DoubleClick(const QPoint& pt) {
        // As the system delivers it: a click, then the second press as a double-click.
        Click(pt);
        QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, pt);
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::KeypadModifier) { QTest::keyClick(&grid, key, mods); }
    void Select(int row) { grid.SetItemState(row, kRowSelected | kRowFocused, kRowSelected | kRowFocused); }
    // Dark (text) pixels in columns [x1, x2) of a row.
    static int DarkPixels(const QImage& img, int x1, int x2, int top, int bottom) {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = x1; x < x2; ++x)
                if (img.pixelColor(x, y).red() < 128) ++n;
        return n;
    }

    TestGrid grid;
    std::map<std::string, CTreeItem*> items;
};

TEST_F(TreeListGridTest, RowHeightComesFromTheFont) {
    const QFontMetrics fm(grid.font());
    EXPECT_EQ(grid.RowHeight(), fm.height() + fm.leading() + 4);
    Root("A");
    Root("B");
    EXPECT_EQ(grid.RowBounds(1).top(), grid.RowHeight());
}

class TreeListGridDrawingTest : public TreeListGridTest {
protected:
    void SetUp() override {
        TreeListGridTest::SetUp();
        Root("A", {"", "", "tt", "xx"});
        Child("A", "p1");
        Child("A", "p2");
        Child("p1", "q1");
        Root("B");
        grid.Expand(items["A"], 0);
        grid.Expand(items["p1"], 1);
        ASSERT_EQ(Rows(), "A p1 q1 p2 B");
    }
};

TEST_F(TreeListGridDrawingTest, ConnectorsButtonsAndImagesAtTheirColumns) {
    const QImage img = Grab();
    const int h = grid.RowHeight();
    auto top = [&](int row) { return grid.RowBounds(row).top(); };

    // Row 0, A (level 1, expanded): image 16..31, button 3..13 centred on x = 8, minus sign,
    // and the line from the image's lower edge down at x = 24.
    const int y0 = Yc(0);
    EXPECT_EQ(img.pixelColor(16, y0), kGreen);
    EXPECT_EQ(img.pixelColor(31, y0), kGreen);
    EXPECT_EQ(img.pixelColor(15, y0), kWhite);
    EXPECT_EQ(img.pixelColor(32, y0), kWhite);
    EXPECT_EQ(img.pixelColor(3, y0), kFrame);   // left frame
    EXPECT_EQ(img.pixelColor(13, y0), kFrame);  // right frame
    EXPECT_EQ(img.pixelColor(14, y0), kWhite);
    EXPECT_EQ(img.pixelColor(8, y0 - 5), kFrame);
    EXPECT_EQ(img.pixelColor(8, y0 + 5), kFrame);
    for (int x = 6; x <= 10; ++x) EXPECT_EQ(img.pixelColor(x, y0), kBlack) << x;
    EXPECT_EQ(img.pixelColor(5, y0), kWhite);
    EXPECT_EQ(img.pixelColor(11, y0), kWhite);
    EXPECT_EQ(img.pixelColor(8, y0 - 2), kWhite);  // minus, not plus
    const int imageBottom = top(0) + (h - 16) / 2 + 16;
    EXPECT_EQ(img.pixelColor(24, imageBottom), kLine);
    EXPECT_EQ(img.pixelColor(24, top(0) + h - 1), kLine);
    EXPECT_EQ(img.pixelColor(24, imageBottom - 1), kGreen);  // still the image

    // Row 1, p1 (level 2, a later sibling follows, expanded): tee at x = 24 under its
    // button, image 32..47.
    const int y1 = Yc(1);
    EXPECT_EQ(img.pixelColor(24, top(1)), kLine);
    EXPECT_EQ(img.pixelColor(24, top(1) + h - 1), kLine);
    EXPECT_EQ(img.pixelColor(19, y1), kFrame);
    EXPECT_EQ(img.pixelColor(29, y1), kFrame);
    EXPECT_EQ(img.pixelColor(32, y1), kGreen);
    EXPECT_EQ(img.pixelColor(47, y1), kGreen);

    // Row 2, q1 (level 3, last child of p1): elbow at x = 40; A's later child p2 continues
    // the line at x = 24 over the whole row.
    const int y2 = Yc(2);
    EXPECT_EQ(img.pixelColor(40, top(2)), kLine);
    EXPECT_EQ(img.pixelColor(40, y2 - 1), kLine);
    EXPECT_EQ(img.pixelColor(40, y2), kLine);
    EXPECT_EQ(img.pixelColor(47, y2), kLine);
    EXPECT_EQ(img.pixelColor(40, y2 + 1), kWhite);
    EXPECT_EQ(img.pixelColor(48, y2), kGreen);
    for (int y = top(2); y < top(2) + h; ++y) EXPECT_EQ(img.pixelColor(24, y), kLine) << y;
    EXPECT_EQ(img.pixelColor(8, y2), kWhite);  // no line at level 1

    // Row 3, p2 (level 2, last child): elbow at x = 24, nothing below the centre.
    const int y3 = Yc(3);
    EXPECT_EQ(img.pixelColor(24, top(3)), kLine);
    EXPECT_EQ(img.pixelColor(24, y3), kLine);
    EXPECT_EQ(img.pixelColor(31, y3), kLine);
    EXPECT_EQ(img.pixelColor(24, y3 + 1), kWhite);
    EXPECT_EQ(img.pixelColor(24, top(3) + h - 1), kWhite);

    // Row 4, B (top level, no children): no lines, no button.
    const int y4 = Yc(4);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(img.pixelColor(x, y4), kWhite) << x;
}

TEST_F(TreeListGridDrawingTest, CollapsedItemShowsAPlus) {
    grid.Collapse(items["p1"]);
    const QImage img = Grab();
    const int y1 = Yc(1);
    for (int y = y1 - 2; y <= y1 + 2; ++y) EXPECT_EQ(img.pixelColor(24, y), kBlack) << y;
    for (int x = 22; x <= 26; ++x) EXPECT_EQ(img.pixelColor(x, y1), kBlack) << x;
    EXPECT_EQ(img.pixelColor(24, y1 - 3), kWhite);
    // No line from p1's image down to a child row any more.
    EXPECT_EQ(img.pixelColor(40, grid.RowBounds(1).top() + grid.RowHeight() - 1), kWhite);
}

TEST_F(TreeListGridDrawingTest, SelectedRowAndCurrentCellColours) {
    Select(4);
    const QImage img = Grab();
    const int top = grid.RowBounds(4).top();
    const int y = Yc(4);
    // The tree area left of x0 = 34 keeps the window colour.
    EXPECT_EQ(img.pixelColor(33, y), kWhite);
    // Column 0 is the current column: its label area takes the item colour (text drawn over it).
    EXPECT_EQ(img.pixelColor(190, y), QColor(0, 100, 255));
    // The rest of the row has the selected background.
    EXPECT_EQ(img.pixelColor(230, top + 2), QColor(0, 165, 250));
    EXPECT_EQ(img.pixelColor(310, top + 2), QColor(0, 165, 250));
    // Right of the last column nothing is drawn.
    EXPECT_EQ(img.pixelColor(330, y), kWhite);
    // An unselected row is white.
    EXPECT_EQ(img.pixelColor(230, grid.RowBounds(3).top() + 2), kWhite);
}

TEST_F(TreeListGridDrawingTest, ZeroWidthColumnsAreNeverDrawn) {
    // Row A has texts for the two zero-width columns; nothing may appear right of x = 320.
    const QImage img = Grab();
    const QRect rc = grid.RowBounds(0);
    EXPECT_EQ(DarkPixels(img, 320, img.width(), rc.top(), rc.top() + rc.height()), 0);
}

TEST_F(TreeListGridDrawingTest, NarrowColumnZeroCutsTheTree) {
    grid.SetColumnWidth(0, 30);
    const QImage img = Grab();
    // Level 1: the image is cut at x = 30; its button is still drawn.
    const int imageY = grid.RowBounds(0).top() + (grid.RowHeight() - 16) / 2 + 8;
    EXPECT_EQ(img.pixelColor(29, imageY), kGreen);
    EXPECT_NE(img.pixelColor(30, imageY), kGreen);
    EXPECT_EQ(img.pixelColor(3, Yc(0)), kFrame);
    // Level 2 starts right of the edge: no image, no connectors and no button.
    EXPECT_EQ(img.pixelColor(24, grid.RowBounds(1).top()), kWhite);
    EXPECT_EQ(img.pixelColor(19, Yc(1)), kWhite);
    EXPECT_EQ(img.pixelColor(24, grid.RowBounds(3).top()), kWhite);
}

TEST_F(TreeListGridTest, FitTextToWidthShortensToTheLongestPrefixThatFits) {
    const QFontMetrics fm(grid.font());
    const QString text = "Partition:WDC WD10EZEX";
    const int dots = fm.horizontalAdvance("...");
    ASSERT_GT(fm.horizontalAdvance(text), 60);

    bool shortened = false;
    const QString s = CSuperGridCtrl::FitTextToWidth(fm, text, 60, 6, &shortened);
    EXPECT_TRUE(shortened);
    ASSERT_TRUE(s.endsWith("..."));
    const QString prefix = s.chopped(3);
    ASSERT_TRUE(text.startsWith(prefix));
    EXPECT_LT(6 + dots + fm.horizontalAdvance(prefix), 60);
    EXPECT_GE(6 + dots + fm.horizontalAdvance(text.left(prefix.size() + 1)), 60);

    struct Case {
        QString text;
        int width;
        QString expected;
        bool shortened;
    };
    const Case cases[] = {
        {"W", 5, "W...", true},             // nothing fits: one character stays
        {"", 0, "", false},                 // empty stays empty
        {"ab", 200, "ab", false},           // fits
        {"a....", 1, "a...", true},         // shortened even when it looks alike
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(CSuperGridCtrl::FitTextToWidth(fm, c.text, c.width, 6, &shortened), c.expected);
        EXPECT_EQ(shortened, c.shortened);
    }
}

TEST_F(TreeListGridTest, ShortenedTextInARightAlignedColumnIsDrawnLeftAligned) {
    Root("long", {"", "123456789012345"});
    Root("short", {"", "7"});
    const QImage img = Grab();
    const QRect r0 = grid.RowBounds(0);
    const QRect r1 = grid.RowBounds(1);
    // "Size" spans 260..320, text box 266..314.
    EXPECT_GT(DarkPixels(img, 266, 272, r0.top(), r0.top() + r0.height()), 0);
    EXPECT_EQ(DarkPixels(img, 260, 300, r1.top(), r1.top() + r1.height()), 0);
    EXPECT_GT(DarkPixels(img, 300, 314, r1.top(), r1.top() + r1.height()), 0);
}

// ---- mouse ----

TEST_F(TreeListGridTest, ButtonClickTogglesWithoutSelectingAndScrollsToTheLastChild) {
    // Three rows fit; a device with four partitions above another one.
    grid.resize(400, grid.Header()->sizeHint().height() + 3 * grid.RowHeight());
    Root("D");
    for (const char* p : {"p1", "p2", "p3", "p4"}) Child("D", p);
    Root("E");
    Select(1);

    Click(ButtonCentre(0));
    EXPECT_EQ(Rows(), "D p1 p2 p3 p4 E");
    EXPECT_EQ(grid.GetSelectedRow(), 5);  // E, still selected
    EXPECT_EQ(grid.expandedCalls, 1);
    EXPECT_EQ(grid.GetTopIndex(), 2);  // p4 (row 4) is the last row in view

    grid.verticalScrollBar()->setValue(0);
    Click(ButtonCentre(0));
    EXPECT_EQ(Rows(), "D E");
    EXPECT_EQ(grid.collapsedCalls, 1);
    EXPECT_EQ(grid.GetSelectedRow(), 1);
    EXPECT_EQ(grid.GetTopIndex(), 0);
}

TEST_F(TreeListGridTest, RefusedHooksLeaveTheTreeAlone) {
    Root("D");
    Child("D", "p1");
    grid.allow = false;
    Click(ButtonCentre(0));
    EXPECT_EQ(Rows(), "D");
    // A refused button press goes on as an ordinary click and selects the row.
    EXPECT_EQ(grid.GetSelectedRow(), 0);
    DoubleClick(Centre(0, 100));
    Key(Qt::Key_Plus);
    Key(Qt::Key_Asterisk);
    EXPECT_EQ(Rows(), "D");
    grid.Expand(items["D"], 0);
    Key(Qt::Key_Minus);
    Key(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(Rows(), "D p1");
    EXPECT_EQ(grid.expandedCalls + grid.collapsedCalls, 0);

    grid.allow = true;
    grid.allowClick = false;
    Click(Centre(1, 100));
    EXPECT_EQ(grid.GetSelectedRow(), 0);
    Click(ButtonCentre(0));
    EXPECT_EQ(Rows(), "D p1");
}

TEST_F(TreeListGridTest, DoubleClickTogglesTheSelectedRow) {
    grid.resize(400, grid.Header()->sizeHint().height() + 3 * grid.RowHeight());
    Root("D");
    for (const char* p : {"p1", "p2", "p3", "p4"}) Child("D", p);
    Root("E");

    DoubleClick(Centre(0, 100));
    EXPECT_EQ(Rows(), "D p1 p2 p3 p4 E");
    EXPECT_EQ(grid.GetSelectedRow(), 0);
    EXPECT_EQ(grid.GetTopIndex(), 2);

    grid.verticalScrollBar()->setValue(0);
    DoubleClick(Centre(0, 100));
    EXPECT_EQ(Rows(), "D E");
    EXPECT_EQ(grid.GetTopIndex(), 0);

    // A row without children only gets selected.
    DoubleClick(Centre(1, 100));
    EXPECT_EQ(Rows(), "D E");
    EXPECT_EQ(grid.GetSelectedRow(), 1);
}

TEST_F(TreeListGridTest, ClicksSelectRowsAndSetTheCurrentColumn) {
    Root("D", {"label", "size"});
    Child("D", "p1");
    Root("E");
    Select(1);
    grid.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&grid, 1000));
    grid.clearFocus();
    ASSERT_FALSE(grid.hasFocus());

    // Below the last row: nothing changes but the keyboard focus.
    Click(QPoint(100, 5 * grid.RowHeight()));
    EXPECT_TRUE(grid.hasFocus());
    EXPECT_EQ(grid.GetSelectedRow(), 1);
    EXPECT_EQ(grid.CurrentColumn(), 0);

    // On the "Size" cell of D: D is selected, its third column current, nothing toggled.
    Click(Centre(0, 290));
    EXPECT_EQ(grid.GetSelectedRow(), 0);
    EXPECT_EQ(grid.GetItemState(0, kRowFocused), kRowFocused);
    EXPECT_EQ(grid.CurrentColumn(), 2);
    EXPECT_EQ(Rows(), "D E");

    // The current column stays for later selections.
    Click(Centre(1, 100));
    EXPECT_EQ(grid.GetSelectedRow(), 1);
    EXPECT_EQ(grid.CurrentColumn(), 0);
    grid.Expand(items["D"], 0);
    Click(Centre(2, 230));
    EXPECT_EQ(grid.CurrentColumn(), 1);
    Key(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(grid.GetSelectedRow(), 1);
    EXPECT_EQ(grid.CurrentColumn(), 1);
}

TEST_F(TreeListGridTest, ClickOnAPartlyHiddenColumnScrollsItIntoView) {
    grid.resize(250, 200);  // columns span 320 pixels
    Root("D", {"label", "size"});
    Click(Centre(0, 220));  // "Label", 200..260, cut at 250
    EXPECT_EQ(grid.CurrentColumn(), 1);
    // Scrolled by the column's left edge, as far as the list goes.
    EXPECT_EQ(grid.horizontalScrollBar()->value(), 70);
    EXPECT_EQ(grid.RowBounds(0).left(), -70);
    EXPECT_EQ(grid.Header()->offset(), 70);
    // A column fully in view does not scroll.
    Click(Centre(0, 140));
    EXPECT_EQ(grid.CurrentColumn(), 1);
    EXPECT_EQ(grid.horizontalScrollBar()->value(), 70);
}

TEST_F(TreeListGridTest, CurrentSubItemCellIsMarked) {
    Root("D", {"", ""});
    Select(0);
    Click(Centre(0, 290));
    const QImage img = Grab();
    const int y = grid.RowBounds(0).top() + 2;
    EXPECT_EQ(img.pixelColor(290, y), QColor(0, 100, 255));
    EXPECT_EQ(img.pixelColor(230, y), QColor(0, 165, 250));
    EXPECT_EQ(img.pixelColor(100, y), QColor(0, 165, 250));
}

// ---- keyboard ----

TEST_F(TreeListGridTest, KeypadKeysWorkOnTheSelectedRow) {
    Root("D");
    Child("D", "p1");
    Child("D", "p2");
    Child("p1", "x");
    Root("E");
    Select(0);

    Key(Qt::Key_Plus, Qt::NoModifier);  // not the keypad key
    EXPECT_EQ(Rows(), "D E");
    Key(Qt::Key_Plus);
    EXPECT_EQ(Rows(), "D p1 p2 E");
    Key(Qt::Key_Minus);
    EXPECT_EQ(Rows(), "D E");
    Key(Qt::Key_Asterisk);
    EXPECT_EQ(Rows(), "D p1 x p2 E");
    EXPECT_EQ(grid.GetSelectedRow(), 0);

    Select(3);  // p2
    Key(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(Rows(), "D p1 x E");
    EXPECT_EQ(grid.GetSelectedRow(), 3);  // E moved up into its place
    Select(0);
    Key(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(Rows(), "E");
}

TEST_F(TreeListGridTest, KeysWithoutSelectionDoNothing) {
    Root("D");
    Child("D", "p1");
    Key(Qt::Key_Plus);
    Key(Qt::Key_Asterisk);
    Key(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(Rows(), "D");
}

TEST_F(TreeListGridTest, MultiplyOnALeafScrollsToRowZero) {
    grid.resize(400, grid.Header()->sizeHint().height() + 2 * grid.RowHeight());
    for (const char* r : {"A", "B", "C", "D", "E"}) Root(r);
    grid.verticalScrollBar()->setValue(3);
    Select(4);
    Key(Qt::Key_Asterisk);
    EXPECT_EQ(Rows(), "A B C D E");
    EXPECT_EQ(grid.GetTopIndex(), 0);
}

TEST(CMySuperGridTest, HasFiveSixteenPixelDeviceImages) {
    EnsureApp();
    CMySuperGrid grid;
    EXPECT_EQ(grid.ImageWidth(), 16);
    EXPECT_EQ(grid.ImageHeight(), 16);
    const QPixmap strip = CMySuperGrid::DeviceImageStrip();
    EXPECT_EQ(strip.size(), QSize(80, 16));
    // The mask colour is transparent.
    EXPECT_EQ(strip.toImage().pixelColor(0, 0).alpha(), 0);
}

}  // namespace

TEST_F(TreeListGridTest, GridLinesUnderEveryRowAndAfterEveryShownColumn) {
    Root("A", {"x"});
    const int h = grid.RowHeight();
    ASSERT_GT(h, 0);
    EXPECT_NE(Grab().pixelColor(5, h - 1), CSuperGridCtrl::GridLineColour());
    grid.SetGridLines(true);
    const QImage img = Grab();
    const QColor line = CSuperGridCtrl::GridLineColour();
    // Below the only row too, as far as the client area goes.
    for (int y : {h - 1, 2 * h - 1, 5 * h - 1}) EXPECT_EQ(img.pixelColor(5, y), line) << y;
    // Column edges at 200 and 260 and 320; the zero-width columns add none.
    for (int x : {199, 259, 319}) EXPECT_EQ(img.pixelColor(x, 3 * h + 2), line) << x;
    EXPECT_NE(img.pixelColor(330, 3 * h + 2), line);
    EXPECT_NE(img.pixelColor(100, 3 * h + 2), line);
}
