/*
 * Checks how the frame turns the selected grid row into a DeviceSelection of block size, start
 * sector, sector count and byte offset, and how sector counts become byte counts without overflow.
 * The fixture lists one fake disk of 10000 whole sectors whose eight partitions cover ordinary,
 * recorder, out-of-range and malformed geometry, so grid rows 0 to 8 are the disk and then its
 * partitions in order. Select marks a row selected and focused and GetDeviceSelection reads it
 * back. Devices are held by shared pointers, which lets a task keep one after the list drops it.
 */
#include <climits>

#include "fake_devices.h"
#include "frame/commands.h"
#include "frame/choice_list.h"
#include "frame/device_pane.h"
#include "frame_fixture.h"

namespace {

// Bytes per sector, used to write every size below in sectors.
constexpr int64_t S = 512;

struct Expected {
    uint32_t blockSize;
    int64_t startSector;
    int64_t sectorCount;
    int64_t byteOffset;
};

void ExpectSelection(const DeviceSelection& sel, const Expected& e) {
    EXPECT_EQ(sel.blockSize, e.blockSize);
    EXPECT_EQ(sel.startSector, e.startSector);
    EXPECT_EQ(sel.sectorCount, e.sectorCount);
    EXPECT_EQ(sel.byteOffset, e.byteOffset);
}

class DeviceSelectionTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        // 10000 whole sectors and a part of one.
        disks_ = {{"D", "SER", 0, 10000 * S + 300,
                   {
                       Part(2, 2048 * S, 4000 * S),                                  // FAT32
                       Recorder(21, 6048 * S, 3000 * S, 0x80000, 6100 * S, 2900 * S),  // DHFS
                       Recorder(22, 8900 * S, 6000 * S, 0x40000, 9000 * S, 5000 * S),  // WFS past the end
                       Part(1, 9500 * S, 2000 * S),                                  // NTFS past the end
                       Recorder(23, 0, 200 * S, 0, 100 * S, 10 * S + 100),           // WFSEXT, block 0
                       Part(1, 20000 * S, 100 * S),                                  // beyond the disk
                       Part(21, 100 * S, 50 * S),                                    // DHFS, no geometry
                       Recorder(22, 300 * S, 50 * S, 0x10000, -S, 20 * S),           // bad data start
                   }}};
        FrameHooks hooks;
        hooks.enumerateDrives = ListDisks(&disks_);
        Start(hooks);
        grid_ = frame_->DevicePane()->Grid();
    }

    // Sets both the selected and focused flags, masking only those two.
    void Select(int row) { grid_->SetItemState(row, kRowSelected | kRowFocused, kRowSelected | kRowFocused); }

    std::vector<FakeDisk> disks_;
    CMySuperGrid* grid_ = nullptr;
};

TEST_F(DeviceSelectionTest, WholeDiskPartitionsAndRecorderVolumes) {
    // One disk row plus its eight partition rows.
    ASSERT_EQ(grid_->GetItemCount(), 9);
    // Worked rows: the recorder volume in row 2 starts at its data start 6100 with 2900 sectors
    // and its own 0x80000 block, yet byteOffset stays the partition start 6048 × 512. Counts past
    // the disk end are cut: 9000 + 5000 gives 1000, 9500 + 2000 gives 500. Row 5 has block 0,
    // which falls back to 0x100000, and 10 × 512 + 100 bytes gives 10 sectors; row 6 starts beyond
    // the disk and gets 0 sectors; row 7, DHFS with no recorder geometry, reads like a plain
    // partition; row 8's negative data start gives start 0 and count 0.
    const std::vector<std::pair<int, Expected>> cases = {
        {0, {0x100000, 0, 10000, 0}},
        {1, {0x100000, 2048, 4000, 2048 * S}},
        {2, {0x80000, 6100, 2900, 6048 * S}},
        {3, {0x40000, 9000, 1000, 8900 * S}},
        {4, {0x100000, 9500, 500, 9500 * S}},
        {5, {0x100000, 100, 10, 0}},
        {6, {0x100000, 20000, 0, 20000 * S}},
        {7, {0x100000, 100, 50, 100 * S}},
        {8, {0x10000, 0, 0, 300 * S}},
    };
    for (const auto& [row, expected] : cases) {
        SCOPED_TRACE(row);
        Select(row);
        const DeviceSelection sel = frame_->GetDeviceSelection();
        ExpectSelection(sel, expected);
        // Every row, disk or partition, selects the same device object.
        EXPECT_EQ(sel.source, frame_->devices.At(0));
    }
}

TEST_F(DeviceSelectionTest, NothingSelectedOrAnUnlistedDeviceGivesZeros) {
    Select(2);
    ASSERT_NE(frame_->GetDeviceSelection().source, nullptr);
    // Clearing both flags on row 2 leaves no row selected, so the selection falls back to zeros
    // and no source.
    grid_->SetItemState(2, 0, kRowSelected | kRowFocused);
    DeviceSelection sel = frame_->GetDeviceSelection();
    ExpectSelection(sel, {0, 0, 0, 0});
    EXPECT_EQ(sel.source, nullptr);

    // Rows name their device by id: once the list no longer holds it they select
    // nothing, for the disk row and for its partition rows alike.
    frame_->devices.Clear(0);
    for (int row : {0, 3}) {
        Select(row);
        sel = frame_->GetDeviceSelection();
        ExpectSelection(sel, {0, 0, 0, 0});
        EXPECT_EQ(sel.source, nullptr);
    }
}

TEST_F(DeviceSelectionTest, ATaskKeepsItsDeviceAcrossRefreshAndLoadImage) {
    Select(2);
    DeviceSelection sel = frame_->GetDeviceSelection();
    const uint64_t oldId = sel.source->id;
    // Hands the selected device to the task engine, which now shares ownership; watch observes it
    // without owning it.
    frame_->engine.head.sourceDevice = sel.source;
    std::weak_ptr<SourceDevice> watch = sel.source;
    // Drops the test's own reference, so only the engine keeps the device alive.
    sel = {};

    disks_[0].name = "E";
    frame_->OnCommand(cmd::Refresh);
    // The task's device outlives the list entry it came from; the new rows select the new device.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(frame_->engine.head.sourceDevice->name, "D");
    EXPECT_EQ(frame_->engine.head.sourceDevice->partitions.size(), 8u);
    Select(0);
    sel = frame_->GetDeviceSelection();
    ASSERT_NE(sel.source, nullptr);
    EXPECT_EQ(sel.source->name, "E");
    // Refresh listed the disk again as a new device with a new id, while the engine still holds
    // the old one with its eight partitions.
    EXPECT_NE(sel.source->id, oldId);

    // Once the engine lets go, no owner is left and the device is freed.
    frame_->engine.head.sourceDevice.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(DeviceSelectionBytes, SectorsBecomeBytesOnlyWithoutOverflow) {
    // The largest sector count whose bytes fit in int64_t: 18014398509481983 × 512 = INT64_MAX -
    // 511.
    constexpr int64_t kMaxSectors = INT64_MAX / 512;
    const std::vector<std::pair<int64_t, int64_t>> good = {{0, 0}, {1, 512}, {kMaxSectors, kMaxSectors * 512}};
    for (const auto& [sectors, bytes] : good) {
        int64_t out = -7;
        EXPECT_TRUE(SectorsToBytes(sectors, out)) << sectors;
        EXPECT_EQ(out, bytes);
    }
    // One past the limit overflows and negatives are refused; on each failure out keeps its -7, so
    // nothing is written.
    for (int64_t sectors : {kMaxSectors + 1, INT64_MAX, int64_t{-1}, INT64_MIN}) {
        int64_t out = -7;
        EXPECT_FALSE(SectorsToBytes(sectors, out)) << sectors;
        EXPECT_EQ(out, -7);
    }

    DeviceSelection sel;
    sel.startSector = 2048;
    sel.sectorCount = 100;
    int64_t start = -1;
    int64_t length = -1;
    // 2048 sectors start at byte 1048576 and 100 sectors span 51200 bytes.
    ASSERT_TRUE(SelectionByteRange(sel, start, length));
    EXPECT_EQ(start, 2048 * 512);
    EXPECT_EQ(length, 100 * 512);
    // An overflowing count makes the whole range fail, leaving both outputs at -1 even though the
    // start alone would fit.
    sel.sectorCount = kMaxSectors + 1;
    start = length = -1;
    EXPECT_FALSE(SelectionByteRange(sel, start, length));
    EXPECT_EQ(start, -1);
    EXPECT_EQ(length, -1);
}

}  // namespace

// A new task takes its device and geometry from the selected row, and videoType and parseType from
// the current indexes of the system and method lists.
TEST_F(DeviceSelectionTest, NewTaskTakesTheChosenDeviceSystemAndMethod) {
    Select(2);  // the DHFS volume
    frame_->SystemList()->SetCurSel(45);
    frame_->MethodList()->SetCurSel(1);
    const TaskSelection t = frame_->Hooks().selectionProvider();
    EXPECT_EQ(t.device, frame_->GetDeviceSelection().source);
    ASSERT_TRUE(t.device);
    EXPECT_EQ(t.startSector, 6100);
    EXPECT_EQ(t.sectorCount, 2900);
    EXPECT_EQ(t.blockSize, 0x80000u);
    EXPECT_EQ(t.byteOffset, 6048 * S);
    EXPECT_EQ(t.videoType, 45);
    EXPECT_EQ(t.parseType, 1);

    frame_->SystemList()->SetCurSel(0);  // "Unknown": no system chosen
    EXPECT_EQ(frame_->Hooks().selectionProvider().videoType, 0);
}
