/*
 * Drives the device pane of the main frame through fake disk listings and image files, and checks
 * what its grid shows. Each fixture test calls StartWith, which installs hooks that answer the
 * drive listing from disks_ (counting calls in runs_) and the open-image dialog from openAnswer_,
 * starts the frame, then keeps the pane and its grid. Commands sent to the frame, Refresh and
 * LoadImage, rebuild or extend the grid, and the helpers Row and Column0 read its cells back for
 * comparison. The last test calls the pane's static text helpers directly, with no frame.
 */
#include <QDir>
#include <QFileDialog>
#include <QRegularExpression>
#include <QHeaderView>
#include <cstring>

#include "fake_devices.h"
#include "fixtures/image_tools.h"
#include "frame/child_window.h"
#include "frame/commands.h"
#include "frame/log_view.h"
#include "frame/device_pane.h"
#include "frame_fixture.h"

namespace {

// One mebibyte, the unit for disk, partition and image sizes below; 4 * kMiB is 8192 sectors of
// 512 bytes.
constexpr int64_t kMiB = 1024 * 1024;

// Column texts of a row: the item text, then the sub-items.
std::vector<std::string> Row(const CSuperGridCtrl* grid, int row) {
    const CItemInfo* info = grid->GetItemData(row)->itemInfo;
    std::vector<std::string> out{info->itemText};
    // itemInfo holds column 0 as itemText and the other columns as sub-items 0 to 5, seven values
    // in all to match the seven headings.
    for (int i = 0; i < 6; ++i) out.push_back(info->GetSubItemText(i));
    return out;
}

// Column 0 of every row, in row order.
std::vector<std::string> Column0(const CSuperGridCtrl* grid) {
    std::vector<std::string> out;
    for (int r = 0; r < grid->GetItemCount(); ++r) out.push_back(grid->GetItemData(r)->itemInfo->itemText);
    return out;
}

// An image with an MBR whose primary entries hold FAT16 volumes.
void MakeFatImage(const std::string& path, int volumes) {
    // The file must exist at its full size before bytes are written at fixed offsets into it.
    ASSERT_TRUE(fixtures::MakeSparseFile(path, 4 * kMiB));
    std::vector<uint8_t> mbr(512, 0);
    for (int i = 0; i < volumes; ++i) {
        // Volumes sit 1000 sectors apart and each spans 800, so volume 0 starts at sector 64 (byte
        // 32768) and volume 1 at sector 1064 (byte 544768); two volumes end by sector 1864, well
        // inside the 8192 sectors of the file.
        const uint32_t first = 64 + static_cast<uint32_t>(i) * 1000;
        fixtures::PutMbrEntry(mbr, i, 0x06, first, 800);
        // The boot sector goes at the volume's first byte, its sector number times 512, widened to
        // 64 bits before the multiply.
        ASSERT_TRUE(fixtures::WriteBytesAt(path, int64_t{first} * 512, fixtures::Fat16BootSector(800)));
    }
    // Bytes 510 and 511 carry the MBR boot signature; the partition entries and signature go to
    // byte 0 together after the loop, in one write.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_TRUE(fixtures::WriteBytesAt(path, 0, mbr));
}

class DevicePaneTest : public FrameTest {
protected:
    // Keeps the fake disks in disks_, which the listing hook reads through a pointer, so a test
    // can change disks_ later and send Refresh to list different drives.
    void StartWith(std::vector<FakeDisk> disks) {
        disks_ = std::move(disks);
        FrameHooks hooks;
        hooks.enumerateDrives = ListDisks(&disks_, &runs_);
        // The lambda reads openAnswer_ at call time, so setting it before each LoadImage decides
        // which files the dialog returns; an empty list stands for a cancelled dialog.
        hooks.askOpenImages = [this] { return openAnswer_; };
        Start(hooks);
        pane_ = frame_->DevicePane();
        ASSERT_NE(pane_, nullptr);
        grid_ = pane_->Grid();
    }

    std::vector<FakeDisk> disks_;
    int runs_ = 0;
    QStringList openAnswer_;
    QivView1* pane_ = nullptr;
    CMySuperGrid* grid_ = nullptr;
};

TEST_F(DevicePaneTest, FillShowsDisksPartitionsAndFileSystems) {
    StartWith({
        {"ST1000DM003 CC45", "Z1D4X7KQ", 0, 1000 * kMiB,
         {Part(1, kMiB, 10240 * kMiB, "/media/evidence"), Part(99, 20 * kMiB, 5 * kMiB)}},
        {"WDC WD20PURZ", "", 1, 2 * kMiB, {Part(21, kMiB, kMiB)}},
        {"QEMU HARDDISK 2.5+", "QM0001", 2, 3 * kMiB, {Part(10, kMiB, kMiB), Part(23, 2 * kMiB, kMiB)}},
    });
    // Starting the frame lists the drives exactly once.
    EXPECT_EQ(runs_, 1);
    const std::vector<std::string> headings{"Device", "Label", "FS", "Start", "Size", "Type", "Prop"};
    ASSERT_EQ(grid_->GetColumnCount(), 7);
    for (int c = 0; c < 7; ++c) {
        EXPECT_EQ(grid_->Header()->model()->headerData(c, Qt::Horizontal).toString().toStdString(), headings[c]);
        EXPECT_EQ(grid_->GetColumnFormat(c), kColumnLeft);
    }
    // Type and Prop have width 0, so they stay out of view while still holding the text that the
    // row checks below read.
    EXPECT_EQ(grid_->GetColumnWidth(kColType), 0);
    EXPECT_EQ(grid_->GetColumnWidth(kColProp), 0);

    // The first and the last disk are expanded, the middle one not; the last
    // partition row of the last disk is selected.
    EXPECT_EQ(Column0(grid_), (std::vector<std::string>{"Disk:ST1000DM003 CC45", "Partition:/media/evidence",
                                                        "Partition:Partition1", "Disk:WDC WD20PURZ",
                                                        "Disk:QEMU HARDDISK 2.5+", "Partition:Partition0",
                                                        "Partition:Partition1"}));
    // Row 6 is the second partition of the last disk, the last row of the grid.
    EXPECT_EQ(grid_->GetSelectedRow(), 6);
    EXPECT_EQ(grid_->GetItemState(6, kRowFocused), kRowFocused);

    const uint64_t id0 = frame_->devices.At(0)->id;
    // A disk row: model, serial as label, '#' and the disk index as FS, start 0, 1000 MiB printed
    // as 1000.00 MB, type 0 and the device id in Prop; userData carries the same id, linking the
    // row to its entry in frame_->devices.
    EXPECT_EQ(Row(grid_, 0), (std::vector<std::string>{"Disk:ST1000DM003 CC45", "Z1D4X7KQ", "#0", "0", "1000.00 MB",
                                                       "0", std::to_string(id0)}));
    EXPECT_EQ(grid_->GetItemData(0)->itemInfo->userData, static_cast<int64_t>(id0));
    // A partition with a mount path shows that path as its name; 10240 MiB prints as 10.00 GB and
    // code 1 as NTFS, and Prop holds the partition's index.
    EXPECT_EQ(Row(grid_, 1),
              (std::vector<std::string>{"Partition:/media/evidence", "", "NTFS", "1.00 MB", "10.00 GB", "", "0"}));
    // Without a mount path the name is Partition plus the index; code 99 has no name and shows as
    // unKnown.
    EXPECT_EQ(Row(grid_, 2),
              (std::vector<std::string>{"Partition:Partition1", "", "unKnown", "20.00 MB", "5.00 MB", "", "1"}));
    EXPECT_EQ(Row(grid_, 3)[2], "#1");
    EXPECT_EQ(Row(grid_, 5)[2], "EXT4");
    EXPECT_EQ(Row(grid_, 6)[2], "WFSEXT");
    // The middle disk keeps its partition, only without a row.
    ASSERT_EQ(grid_->GetItemData(3)->childItems.size(), 1u);
    EXPECT_EQ(grid_->GetItemData(3)->childItems[0]->itemInfo->GetSubItemText(1), "DHFS");
}

TEST_F(DevicePaneTest, ExpansionAndSelectionAfterAFill) {
    struct Case {
        const char* what;
        std::vector<FakeDisk> disks;
        std::vector<std::string> rows;
        int selected;
    };
    // Each case lists the drives through Refresh: a lone disk ends with its disk row selected, two
    // disks with the last partition row, a last disk without partitions with its own row, and no
    // disks with nothing selected (-1).
    const std::vector<Case> cases = {
        {"one disk, two partitions", {{"A", "", 0, kMiB, {Part(2, 0, 10), Part(3, 10, 10)}}},
         {"Disk:A", "Partition:Partition0", "Partition:Partition1"}, 0},
        {"two disks",
         {{"A", "", 0, kMiB, {Part(2, 0, 10)}}, {"B", "", 1, kMiB, {Part(2, 0, 10), Part(4, 10, 10)}}},
         {"Disk:A", "Partition:Partition0", "Disk:B", "Partition:Partition0", "Partition:Partition1"}, 4},
        {"last disk without partitions",
         {{"A", "", 0, kMiB, {Part(2, 0, 10)}}, {"B", "", 1, kMiB, {}}},
         {"Disk:A", "Partition:Partition0", "Disk:B"}, 2},
        {"no disks", {}, {}, -1},
    };
    int refreshes = 0;
    StartWith({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changing disks_ between commands works because the hook reads it by pointer on each
        // listing.
        disks_ = c.disks;
        frame_->OnCommand(cmd::Refresh);
        ++refreshes;
        EXPECT_EQ(Column0(grid_), c.rows);
        EXPECT_EQ(grid_->GetSelectedRow(), c.selected);
    }
    // One listing at start plus one per Refresh: 1 + 4 = 5.
    EXPECT_EQ(runs_, 1 + refreshes);
}

TEST_F(DevicePaneTest, LoadImageAppendsRowsAndRefreshStartsAgain) {
    fixtures::ScratchDir dir("salv-pane");
    const std::string cam = dir.File("cam01.img");
    const std::string hidden = dir.File(".hidden");
    // cam01.img gets two FAT16 volumes and .hidden one, so the collapsed and expanded image rows
    // can be told apart.
    MakeFatImage(cam, 2);
    MakeFatImage(hidden, 1);
    StartWith({{"A", "SER", 0, kMiB, {Part(1, 0, 10)}}});
    const uint64_t diskId = frame_->devices.At(0)->id;

    openAnswer_ = {QString::fromStdString(cam), QString::fromStdString(hidden)};
    frame_->OnCommand(cmd::LoadImage);
    // One listed disk plus two images.
    ASSERT_EQ(frame_->devices.Size(), 3u);
    // The disk's rows stay; each image gets its row; only the second is expanded
    // and its last row is selected.
    EXPECT_EQ(Column0(grid_), (std::vector<std::string>{"Disk:A", "Partition:Partition0", "Disk:" + cam,
                                                        "Disk:" + hidden, "Partition:Partition0"}));
    // The label of an image row is its title, the file name less its extension; a name that only
    // starts with a dot stays whole.
    EXPECT_EQ(Row(grid_, 2)[1], "cam01");
    // Images show #10 and #20 in the FS column, where listed disks show #0 and #1.
    EXPECT_EQ(Row(grid_, 2)[2], "#10");
    EXPECT_EQ(Row(grid_, 3)[1], ".hidden");
    EXPECT_EQ(Row(grid_, 3)[2], "#20");
    EXPECT_EQ(Row(grid_, 4)[2], "FAT16");
    // The first image keeps both volumes as children though it is collapsed.
    ASSERT_EQ(grid_->GetItemData(2)->childItems.size(), 2u);
    EXPECT_EQ(grid_->GetItemData(2)->collapsed, 1);
    EXPECT_EQ(grid_->GetSelectedRow(), 4);
    EXPECT_EQ(frame_->devices.At(1)->name, cam);
    EXPECT_EQ(frame_->devices.At(1)->kind, kSourceKindImage);

    // Cancelling the dialog, or choosing a file that does not open, changes nothing.
    const auto before = Column0(grid_);
    // An empty answer stands for Cancel and a missing file fails to open; neither adds a device
    // nor moves the selection off row 4.
    for (const QStringList& answer : {QStringList{}, QStringList{QString::fromStdString(dir.File("missing.img"))}}) {
        openAnswer_ = answer;
        frame_->OnCommand(cmd::LoadImage);
        EXPECT_EQ(Column0(grid_), before);
        EXPECT_EQ(grid_->GetSelectedRow(), 4);
        EXPECT_EQ(frame_->devices.Size(), 3u);
    }

    // Refresh lists the drives again, from scratch: the images are gone.
    frame_->OnCommand(cmd::Refresh);
    EXPECT_EQ(runs_, 2);
    EXPECT_EQ(Column0(grid_), (std::vector<std::string>{"Disk:A", "Partition:Partition0"}));
    ASSERT_EQ(frame_->devices.Size(), 1u);
    // The disk gets a new id on each listing, and the row's userData follows the new id.
    EXPECT_NE(frame_->devices.At(0)->id, diskId);
    EXPECT_EQ(grid_->GetItemData(0)->itemInfo->userData, static_cast<int64_t>(frame_->devices.At(0)->id));
}

// The dialog's three filters; raw images named .dd or .raw (or with no extension)
// are listed under All Files and load as any image does.
TEST_F(DevicePaneTest, LoadImageDialogListsRawImagesUnderAllFiles) {
    QFileDialog dialog;
    // The static PrepareOpenImageDialog only configures the dialog; it is never shown here.
    CMainFrame::PrepareOpenImageDialog(dialog);
    ASSERT_EQ(dialog.nameFilters(), (QStringList{"IMG Files (*.img)", "DSK Files (*.dsk)", "All Files (*)"}));
    EXPECT_EQ(dialog.defaultSuffix(), QStringLiteral("img"));
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);

    fixtures::ScratchDir dir("salv-filter");
    const QStringList names{"a.img", "b.dsk", "c.dd", "d.raw", "e"};
    for (const QString& n : names) ASSERT_TRUE(fixtures::MakeSparseFile(dir.File(n.toStdString()), kMiB));
    const std::vector<QStringList> listed{{"a.img"}, {"b.dsk"}, names};
    // Captures the text between a filter's parentheses, such as *.img or *, and splits it on
    // spaces into the globs QDir takes; All Files (*) thus lists all five names.
    static const QRegularExpression patterns(QStringLiteral("\\(([^)]*)\\)"));
    for (int i = 0; i < 3; ++i) {
        const QString filter = dialog.nameFilters()[i];
        const QStringList globs = patterns.match(filter).captured(1).split(QLatin1Char(' '));
        // QDir::Name sorts the result so it compares equal to names, which is already in name
        // order.
        EXPECT_EQ(QDir(QString::fromStdString(dir.Path())).entryList(globs, QDir::Files, QDir::Name), listed[size_t(i)])
            << filter.toStdString();
    }

    StartWith({});
    // Both raw images load in the order given and keep their full paths as names.
    openAnswer_ = {QString::fromStdString(dir.File("c.dd")), QString::fromStdString(dir.File("d.raw"))};
    frame_->OnCommand(cmd::LoadImage);
    ASSERT_EQ(frame_->devices.Size(), 2u);
    EXPECT_EQ(frame_->devices.At(0)->name, dir.File("c.dd"));
    EXPECT_EQ(frame_->devices.At(1)->name, dir.File("d.raw"));
}

TEST_F(DevicePaneTest, ImagePathMustFitTheNameField) {
    fixtures::ScratchDir dir("salv-long");
    const std::string folder = dir.File(std::string(120, 'd'));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    // Paths of 254 bytes (the field less its end mark) and of 255 bytes.
    auto pathOf = [&](size_t bytes, const char* ext) {
        // The length is built exactly: head is the folder plus '/', and the name is padded with
        // 'n' so head, name and extension add up to bytes, 254 or 255.
        const std::string head = folder + "/";
        std::string name(bytes - head.size() - std::strlen(ext), 'n');
        return head + name + ext;
    };
    const std::string fits = pathOf(254, ".img");
    const std::string tooLong = pathOf(255, ".img");
    ASSERT_TRUE(fixtures::MakeSparseFile(fits, kMiB));
    ASSERT_TRUE(fixtures::MakeSparseFile(tooLong, kMiB));
    StartWith({});

    // The too-long path comes first, so this checks that one rejected file does not stop the next
    // from loading.
    openAnswer_ = {QString::fromStdString(tooLong), QString::fromStdString(fits)};
    frame_->OnCommand(cmd::LoadImage);
    ASSERT_EQ(frame_->devices.Size(), 1u);
    EXPECT_EQ(frame_->devices.At(0)->name, fits);
    EXPECT_EQ(Column0(grid_), (std::vector<std::string>{"Disk:" + fits}));
    EXPECT_EQ(grid_->GetSelectedRow(), 0);
    const auto lines = LogLines(*frame_);
    ASSERT_FALSE(lines.empty());
    // The last log line is the warning for the rejected path; chopped(2) drops the last two
    // characters of LogLineFormat's result, which the stored line text lacks.
    EXPECT_EQ(lines.back().text, LogLineFormat(QStringLiteral("Waring"),
                                               "Image path longer than 254 bytes, not loaded: " +
                                                   QString::fromStdString(tooLong))
                                     .chopped(2));
    EXPECT_EQ(lines.back().colour, ColourFromRef(kColourBlue));
}

TEST_F(DevicePaneTest, ColumnsFollowThePaneWidth) {
    StartWith({{"A", "", 0, kMiB, {}}});
    pane_->resize(600, 300);
    // Lets the resize reach the grid before the widths are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(grid_->size(), QSize(600, 300));
    // At 600 pixels Device takes 200 and Label, FS, Start and Size 100 each: 200 + 4 × 100 = 600,
    // with Type and Prop still at 0.
    EXPECT_EQ(grid_->GetColumnWidth(kColDevice), 200);
    for (int c = kColLabel; c <= kColSize; ++c) EXPECT_EQ(grid_->GetColumnWidth(c), 100);
    EXPECT_EQ(grid_->GetColumnWidth(kColType), 0);
    EXPECT_EQ(grid_->GetColumnWidth(kColProp), 0);
}

TEST(DevicePaneTexts, FileSystemNamesAndImageTitles) {
    // Codes 1 to 23 each have a name; 0, 24 and -1 fall outside that range and give unKnown.
    const std::vector<std::pair<int, const char*>> names = {
        {1, "NTFS"},  {2, "FAT32"},   {3, "FAT16"},    {4, "exFat"},  {5, "HFS"},     {6, "inHFS"},
        {7, "hfsPlus"}, {8, "EXT2"},  {9, "EXT3"},     {10, "EXT4"},  {11, "XFS"},    {12, "Reiserfs"},
        {13, "Btrfs"}, {14, "UFS1"},  {15, "UFS2"},    {16, "Vxfs"},  {17, "hpVxfs"}, {18, "VMFS"},
        {19, "JFS2"},  {20, "QNX4"},  {21, "DHFS"},    {22, "WFS"},   {23, "WFSEXT"}, {0, "unKnown"},
        {24, "unKnown"}, {-1, "unKnown"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(QivView1::FileSystemName(code).toStdString(), name) << code;

    // The title is the last path part less its last extension: a.b.dsk gives a.b, a name with only
    // a leading dot stays whole, a trailing dot is dropped and a dot in a folder name is ignored.
    const std::vector<std::pair<const char*, const char*>> titles = {
        {"/x/cam01.img", "cam01"}, {"/x/noext", "noext"},   {"/x/.hidden", ".hidden"},
        {"/x/a.b.dsk", "a.b"},     {"/x.d/plain", "plain"}, {"/x/trailing.", "trailing"},
    };
    for (const auto& [path, title] : titles) EXPECT_EQ(QivView1::ImageTitle(path).toStdString(), title) << path;
}

}  // namespace
