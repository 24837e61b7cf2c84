/*
 * Covers the three-state check tree, the directory tree built from the engine's file map, and the
 * file list filled when a day node is selected. ThreeStateTree builds a small tree directly,
 * clicks on its state boxes and reads back every node's check state. DirectoryTest fills
 * engine.files by hand with keys from Key, builds the tree with BuildDirectoryTree and selects
 * nodes, waiting until the frame is no longer busy before reading the list. Find and Rows walk the
 * tree and read the list's four visible columns.
 */
#include <QResizeEvent>
#include <QMenu>
#include <QTest>
#include <QTreeWidget>

#include "frame/commands.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/log_view.h"
#include "frame/check_tree.h"
#include "frame_fixture.h"

namespace {

// root -> ch1 (d1, d2), ch3 (d1, d2), ch5 (d1); every box unchecked.
struct ThreeStateTree {
    // The items are created with the tree or another item as parent, so the tree owns them.
    CThriTreeCtrl tree;
    QTreeWidgetItem* root;
    QTreeWidgetItem* ch[3];

    ThreeStateTree() {
        root = Node(nullptr, "File Directory");
        const char* names[] = {"Channel1", "Channel3", "Channel5"};
        for (int c = 0; c < 3; ++c) {
            ch[c] = Node(root, names[c]);
            // Channel5 gets one day, the other channels two.
            for (int d = 0; d < (c == 2 ? 1 : 2); ++d) Node(ch[c], d ? "2021-07-02" : "2021-07-01");
        }
        tree.expandAll();
        tree.resize(300, 300);
        tree.show();
    }
    QTreeWidgetItem* Node(QTreeWidgetItem* parent, const char* text) {
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(&tree);
        item->setText(0, text);
        // Image 1 is read back as check state 0 (unchecked) by the tests below; image 0 means the
        // item has no box.
        CThriTreeCtrl::SetStateImage(item, 1);
        return item;
    }
    QTreeWidgetItem* Day(int c, int d) { return ch[c]->child(d); }
    void ClickBox(QTreeWidgetItem* item) {
        // Clicks the centre of the item's state icon, the spot that toggles the box.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.StateIconRect(item).center());
    }
    // Check states of root, ch1, ch1 days, ch3, ch3 days, ch5, its day.
    std::vector<int> States() {
        std::vector<int> s{CThriTreeCtrl::CheckState(root)};
        for (auto* c : ch) {
            s.push_back(CThriTreeCtrl::CheckState(c));
            for (int d = 0; d < c->childCount(); ++d) s.push_back(CThriTreeCtrl::CheckState(c->child(d)));
        }
        return s;
    }
};

}  // namespace

TEST_F(FrameTest, ThreeStateTreeClicksPropagateDownAndUp) {
    Start();  // the application and its style
    ThreeStateTree t;
    using V = std::vector<int>;
    //                    root ch1 d  d  ch3 d  d  ch5 d
    t.ClickBox(t.Day(0, 0));
    // Checking one of ch1's two days leaves ch1 and the root partly checked, state 2.
    EXPECT_EQ(t.States(), (V{2, 2, 1, 0, 0, 0, 0, 0, 0}));
    t.ClickBox(t.Day(0, 1));
    // The second day completes ch1, now checked (1); the root stays partly since ch3 and ch5 are
    // not.
    EXPECT_EQ(t.States(), (V{2, 1, 1, 1, 0, 0, 0, 0, 0}));
    // A single day decides its channel.
    t.ClickBox(t.Day(2, 0));
    EXPECT_EQ(t.States(), (V{2, 1, 1, 1, 0, 0, 0, 1, 1}));
    // Checking a whole channel checks its days; the root follows its children.
    t.ClickBox(t.ch[1]);
    // With all three channels checked the root becomes checked too.
    EXPECT_EQ(t.States(), (V{1, 1, 1, 1, 1, 1, 1, 1, 1}));
    // A checked root unchecks everything.
    t.ClickBox(t.root);
    EXPECT_EQ(t.States(), (V{0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A partly checked channel becomes checked with all its days.
    t.ClickBox(t.Day(1, 1));
    ASSERT_EQ(CThriTreeCtrl::CheckState(t.ch[1]), 2);
    t.ClickBox(t.ch[1]);
    // Only ch3 is checked, so the root is partly checked again.
    EXPECT_EQ(t.States(), (V{2, 0, 0, 0, 1, 1, 1, 0, 0}));

    // The text and the expand button change no state.
    const V before = t.States();
    const QRect text = t.tree.visualItemRect(t.ch[0]);
    QTest::mouseClick(t.tree.viewport(), Qt::LeftButton, {}, QPoint(text.right() - 2, text.center().y()));
    EXPECT_EQ(t.States(), before);
    QTest::mouseClick(t.tree.viewport(), Qt::LeftButton, {}, QPoint(text.left() - 8, text.center().y()));
    EXPECT_EQ(t.States(), before);
    EXPECT_FALSE(t.tree.OnClick());

    // States outside 0..2 are written as partly checked and change no descendant.
    CThriTreeCtrl::WriteCheck(t.root, 7);
    EXPECT_EQ(CThriTreeCtrl::StateImage(t.root), 3);
    t.tree.SetChildrenCheck(t.root, 2);
    EXPECT_EQ(t.States(), (V{2, 0, 0, 0, 1, 1, 1, 0, 0}));
}

TEST_F(FrameTest, ThreeStateTreeSiblingWithoutBoxMakesTheParentPartly) {
    Start();
    ThreeStateTree t;
    // Image 0 takes the box off the second day; checking the first then leaves ch1 partly checked,
    // not checked.
    CThriTreeCtrl::SetStateImage(t.Day(0, 1), 0);
    t.ClickBox(t.Day(0, 0));
    EXPECT_EQ(CThriTreeCtrl::CheckState(t.ch[0]), 2);
}

TEST(ParseDateNodeText, ChannelAndDateBecomeTheFileDateKey) {
    // Each key packs the channel from bit 32, the year from bit 14, the month from bit 10 and the
    // day from bit 5. Parts that do not parse stay 0: Date gives only the channel, a bare 2021
    // only the year, Chan gives channel 0, and x021 loses the year but keeps month and day.
    const struct {
        const char* channel;
        const char* day;
        uint64_t key;
    } cases[] = {
        {"Channel12", "2021-07-09", (12ull << 32) | (2021u << 14) | (7u << 10) | (9u << 5)},
        {"Channel3", "Date", 3ull << 32},
        {"Channel0", "2021", 2021u << 14},
        {"Chan", "x021-07-09", (7u << 10) | (9u << 5)},
        {"Channel255", "2021-12-31", (255ull << 32) | (2021u << 14) | (12u << 10) | (31u << 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDateNodeText(c.channel, c.day), c.key) << c.channel << " " << c.day;
}

namespace {

uint64_t Key(uint64_t channel, uint32_t y, uint32_t m, uint32_t d) {
    // Same layout as ParseDateNodeText: Key(12, 2021, 7, 1) = 12 << 32 | 33112064 | 7168 | 32.
    return channel << 32 | (y << 14) | (m << 10) | (d << 5);
}

// A frame whose loaded file map is filled by hand.
class DirectoryTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        Start();
        frame_->engine.head.videoType = 45;  // Unix times in UTC
        auto add = [this](uint64_t key, uint8_t channel, uint32_t start, int64_t size) {
            ClipFileRecord r;
            r.channel = channel;
            r.startTime = start;
            // Each recording lasts 60 seconds, so its end time prints one minute after its start.
            r.endTime = start + 60;
            r.totalSize = size;
            frame_->engine.files.emplace(key, r);
        };
        // Entries go in out of key order; the tree below still comes out sorted by channel, then
        // by date.
        add(Key(3, 2021, 7, 2), 3, 1625227200, 3000);
        add(Key(1, 2021, 7, 1), 1, 1625140800, 1000);
        add(Key(1, 2021, 7, 2), 1, 1625227200, 2000);
        add(Key(3, 2021, 7, 1), 3, 1625140800, 4000);
        add(Key(12, 2021, 7, 1), 12, 1625140800, 5000);
        // A second entry under the same key is kept as well, giving two rows for Channel12's day.
        add(Key(12, 2021, 7, 1), 12, 1625144400, 5200);
        // A zero date becomes the node named Date.
        add(Key(5, 0, 0, 0), 5, 0, 6000);
        // Clears the log so each test sees only its own lines.
        frame_->OnClearLog();
    }
    CThriTreeCtrl* Tree() { return DirectoryTreeView(*frame_)->Tree(); }
    QTreeWidget* List() { return FileListView(*frame_)->List(); }
    QTreeWidgetItem* Find(const QString& channel, const QString& day) {
        QTreeWidgetItem* root = Tree()->topLevelItem(0);
        for (int c = 0; c < root->childCount(); ++c)
            if (root->child(c)->text(0) == channel)
                for (int d = 0; d < root->child(c)->childCount(); ++d)
                    if (root->child(c)->child(d)->text(0) == day) return root->child(c)->child(d);
        return nullptr;
    }
    void Select(QTreeWidgetItem* item) {
        Tree()->setCurrentItem(item);
        // The list is read only once the frame is idle again.
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    }
    std::vector<QStringList> Rows() {
        std::vector<QStringList> out;
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            QStringList r;
            for (int c = 0; c < 4; ++c) r << List()->topLevelItem(i)->text(c);
            out.push_back(r);
        }
        return out;
    }
};

}  // namespace

TEST_F(DirectoryTest, TreeHasOneNodePerChannelAndDay) {
    // Before any task the root stands alone, and selecting it lists nothing.
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Tree()->topLevelItem(0)->childCount(), 0);
    Select(Tree()->topLevelItem(0));
    EXPECT_EQ(List()->topLevelItemCount(), 0);

    BuildDirectoryTree(*frame_);
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* root = Tree()->topLevelItem(0);
    EXPECT_EQ(root->text(0), "File Directory");
    EXPECT_TRUE(root->isExpanded());
    QStringList shape;
    for (int c = 0; c < root->childCount(); ++c) {
        QTreeWidgetItem* ch = root->child(c);
        EXPECT_FALSE(ch->isExpanded());
        QStringList days;
        for (int d = 0; d < ch->childCount(); ++d) days << ch->child(d)->text(0);
        shape << ch->text(0) + ":" + days.join(",");
        EXPECT_EQ(CThriTreeCtrl::StateImage(ch), 1);
    }
    EXPECT_EQ(shape, (QStringList{"Channel1:2021-07-01,2021-07-02", "Channel3:2021-07-01,2021-07-02",
                                  "Channel5:Date", "Channel12:2021-07-01"}));

    // An empty map leaves the tree as it is.
    auto files = std::move(frame_->engine.files);
    // The moved-from map is cleared so it is surely empty; the entries are moved back afterwards.
    frame_->engine.files.clear();
    BuildDirectoryTree(*frame_);
    EXPECT_EQ(Tree()->topLevelItem(0)->childCount(), 4);
    frame_->engine.files = std::move(files);
}

TEST_F(DirectoryTest, DayNodeListsItsRecordingsInMapOrder) {
    BuildDirectoryTree(*frame_);
    Select(Find("Channel12", "2021-07-01"));
    // Sizes are bytes over 1024 with two decimals, 5000 giving 4.88 KB and 5200 giving 5.08 KB;
    // 1625140800 prints as 2021-07-01 12-00-00 in UTC.
    EXPECT_EQ(Rows(), (std::vector<QStringList>{{"12", "4.88 KB", "2021-07-01 12-00-00", "2021-07-01 12-01-00"},
                                                 {"12", "5.08 KB", "2021-07-01 13-00-00", "2021-07-01 13-01-00"}}));
    // The hidden column names the map entry.
    const ClipFileRecord* first = &frame_->engine.files.find(Key(12, 2021, 7, 1))->second;
    // The hidden check column holds the record's address as a number, the handle MarkedRecordings
    // maps back to a loaded entry.
    EXPECT_EQ(List()->topLevelItem(0)->text(QivView5::kCheckColumn).toLongLong(), qint64(intptr_t(first)));

    Select(Find("Channel5", "Date"));
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    // 6000 bytes / 1024 = 5.86 KB.
    EXPECT_EQ(List()->topLevelItem(0)->text(1), "5.86 KB");

    // A channel node leaves the list as it is.
    Select(Find("Channel5", "Date")->parent());
    EXPECT_EQ(List()->topLevelItemCount(), 1);
}

TEST_F(DirectoryTest, BusyProgramRefusesTheFillUnderSystem) {
    BuildDirectoryTree(*frame_);
    Select(Find("Channel1", "2021-07-01"));
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    std::atomic<bool> release{false};
    // The worker spins until release is set, keeping the frame busy while the tree selection
    // changes.
    ASSERT_TRUE(frame_->StartTaskWorker([&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    frame_->OnClearLog();
    Tree()->setCurrentItem(Find("Channel3", "2021-07-02"));
    release = true;
    ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    const auto lines = LogLines(*frame_);
    // The change made while busy is refused with exactly one System line in normal colour, and the
    // list keeps Channel1's row.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, LogLineFormat("System", "Other tasks are in progress, please wait for other tasks to "
                                                     "completed").chopped(2));
    EXPECT_EQ(lines[0].colour, ColourFromRef(kColourNormal));
    EXPECT_EQ(Rows()[0][0], "1");
}

TEST_F(DirectoryTest, MarksMenuAndHandlesOfTheFileList) {
    BuildDirectoryTree(*frame_);
    QivView5* view = FileListView(*frame_);
    // With no day selected the list is empty, and MarkAll finds nothing to mark.
    view->OnCommand(cmd::MarkAll);  // nothing to mark
    Select(Find("Channel12", "2021-07-01"));
    view->OnCommand(cmd::MarkAll);
    EXPECT_EQ(view->MarkedRecordings().size(), 2u);
    view->OnCommand(cmd::UnmarkAll);
    EXPECT_TRUE(view->MarkedRecordings().empty());

    // A row whose handle names no loaded entry is left out.
    List()->topLevelItem(0)->setCheckState(0, Qt::Checked);
    List()->topLevelItem(1)->setCheckState(0, Qt::Checked);
    // 12345 names no record in the map, so row 0 is dropped and only row 1, the 5200-byte
    // recording, is returned.
    List()->topLevelItem(0)->setText(QivView5::kCheckColumn, "12345");
    const auto marked = view->MarkedRecordings();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0]->totalSize, 5200);

    // The menu is there only for a row.
    frame_->OnViewDirectory();
    // A point below the two rows hits no row, so no menu is made; a returned menu belongs to the
    // caller, which deletes it.
    EXPECT_EQ(view->MenuAt(QPoint(5, 290)), nullptr);
    QMenu* menu = view->MenuAt(List()->visualItemRect(List()->topLevelItem(0)).center());
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    EXPECT_EQ(items, (QStringList{"Recover Marked", "Preview", "Mark All", "Unmark All"}));
    delete menu;

    // Without a task Recover Marked asks for one.
    frame_->engine.head.videoType = 255;
    frame_->OnClearLog();
    view->OnCommand(cmd::RecoverMarked);
    ASSERT_FALSE(LogLines(*frame_).empty());
    EXPECT_EQ(LogLines(*frame_).back().text, LogLineFormat("Waring", "Please create a new task first").chopped(2));
}

// Lightest minus darkest pixel of a cell: text on its background shows as contrast.
int CellContrast(QTreeWidget* list, int row, int column) {
    // The cell is inset by 2 and 3 pixels to keep its edges out; lo and hi then track the darkest
    // and lightest gray in it.
    const QImage image = list->viewport()->grab().toImage();
    const QRect cell = list->visualRect(list->model()->index(row, column)).adjusted(2, 2, -3, -3);
    int lo = 255, hi = 0;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const int v = qGray(image.pixel(x, y));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return hi - lo;
}

TEST_F(DirectoryTest, ASelectedRowKeepsItsTextReadable) {
    BuildDirectoryTree(*frame_);
    Select(Find("Channel12", "2021-07-01"));
    frame_->OnViewDirectory();
    QTreeWidget* list = List();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->model()->index(0, 2)).center());
    ASSERT_TRUE(list->topLevelItem(0)->isSelected());
    for (int row : {0, 1})
        for (int column : {1, 2, 3}) EXPECT_GT(CellContrast(list, row, column), 100) << row << "," << column;
}

TEST_F(DirectoryTest, DateColumnsShareTheWidthLeftOfTheView) {
    QivView5* view = FileListView(*frame_);
    struct Case {
        int width, date;
    } cases[] = {{850, 300}, {251, 0}, {200, 0}};
    for (const auto& c : cases) {
        QResizeEvent resize(QSize(c.width, 300), view->size());
        QApplication::sendEvent(view, &resize);
        EXPECT_EQ(List()->columnWidth(0), 100);
        EXPECT_EQ(List()->columnWidth(1), 150);
        EXPECT_EQ(List()->columnWidth(2), c.date) << c.width;
        EXPECT_EQ(List()->columnWidth(3), c.date) << c.width;
        EXPECT_TRUE(List()->isColumnHidden(4));
    }
}
