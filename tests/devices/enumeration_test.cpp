/*
 * Tests drive and image enumeration against a fake sysfs, /dev and mountinfo tree built in a
 * scratch folder; BlockDeviceRoots points EnumerateDrives there instead of the real system. The
 * checks cover how names, serials, sizes and partitions are read from sysfs texts, MBRs and volume
 * superblocks, and how mount points become partition names. They also cover drive and image
 * numbering, ids, and the notes left for drives and images that cannot be read. Further tests
 * cover descriptor text decoding and, under root only, a pass over the machine's real block
 * devices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "devices/enumeration.h"
#include "devices/partitions.h"
#include "fixtures/image_tools.h"
#include "fixtures/test_support.h"
#include "platform/raw_device.h"

namespace fs = std::filesystem;
using fixtures::WriteTextFile;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Reads a whole file so a test can show that enumeration left a device or image byte-for-byte
// unchanged.
std::vector<uint8_t> FileContent(const std::string& path) {
    return fixtures::ReadBytesAt(path, 0, static_cast<size_t>(fs::file_size(path)));
}

// A 24 MiB disk with two small FAT16 volumes in its MBR, at sectors 2048 and 20480.
void MakeTwoVolumeDisk(const std::string& path) {
    // 24 MiB is 49152 sectors of 512 bytes, the size the fake sysfs gives sda.
    ASSERT_TRUE(fixtures::MakeSparseFile(path, 24 * kMiB));
    std::vector<uint8_t> mbr(512, 0);
    // The two entries do not overlap: the first ends at sector 2048 + 16384 = 18432, before 20480.
    // The second ends at 28672, inside the 49152-sector disk. The FAT16 boot sectors written at
    // each start are what the tests expect to be detected.
    fixtures::PutMbrEntry(mbr, 0, 0x06, 2048, 16384);
    fixtures::PutMbrEntry(mbr, 1, 0x06, 20480, 8192);
    ASSERT_TRUE(fixtures::WriteBytesAt(path, 0, mbr));
    ASSERT_TRUE(fixtures::WriteBytesAt(path, 2048 * 512, fixtures::Fat16BootSector(16384)));
    ASSERT_TRUE(fixtures::WriteBytesAt(path, 20480 * 512, fixtures::Fat16BootSector(8192)));
}

}  // namespace

// A fake sysfs, /dev and mountinfo:
//   sda      SCSI-style texts, serial in the VPD page, two mounted partitions;
//   sdb      in sysfs but without a /dev node: not listed, its number stays taken;
//   nvme0n1  hex model text, serial file, a WFS volume over the whole disk, mounted;
//   loop0, sr0  never disks.
class FakeBlockTree : public ::testing::Test {
protected:
    // Each test gets a fresh tree; roots is passed to every enumeration call so nothing outside
    // the scratch folder is read.
    void SetUp() override {
        const std::string sys = dir.File("sys/block");
        const std::string dev = dir.File("dev");
        fs::create_directories(dev);
        roots = {dir.File("sys"), dev, dir.File("mountinfo")};

        // The padded vendor, model and revision texts are expected to be trimmed and joined as
        // "ATAFAKE DISK ONE1.0", with the model's inner space kept.
        WriteTextFile(sys + "/sda/device/vendor", "ATA     \n");
        WriteTextFile(sys + "/sda/device/model", "FAKE DISK ONE   \n");
        WriteTextFile(sys + "/sda/device/rev", "1.0 \n");
        std::string vpd("\x00\x80\x00\x0C", 4);
        // A serial with spaces inside and around it; the test expects "SER123", so every space is
        // removed.
        WriteTextFile(sys + "/sda/device/vpd_pg80", vpd + "  SER 123   ");
        WriteTextFile(sys + "/sda/size", "49152\n");
        WriteTextFile(sys + "/sda/dev", "8:0\n");
        // Partition starts are in sectors and match the MBR starts; the dev numbers tie each
        // partition to its mountinfo lines.
        WriteTextFile(sys + "/sda/sda1/start", "2048\n");
        WriteTextFile(sys + "/sda/sda1/dev", "8:1\n");
        WriteTextFile(sys + "/sda/sda2/start", "20480\n");
        WriteTextFile(sys + "/sda/sda2/dev", "8:2\n");
        MakeTwoVolumeDisk(dev + "/sda");

        // sdb exists only in sysfs: no /dev node is made, so it cannot be opened and is not
        // listed.
        WriteTextFile(sys + "/sdb/device/model", "GONE\n");
        WriteTextFile(sys + "/sdb/size", "100\n");

        // The model is given as hex text and the serial is padded with spaces. 8192 sectors make 4
        // MiB, the size of the node file.
        WriteTextFile(sys + "/nvme0n1/device/model", "4e564d65 \n");
        WriteTextFile(sys + "/nvme0n1/device/firmware_rev", "FW9\n");
        WriteTextFile(sys + "/nvme0n1/device/serial", "  NV 1  \n");
        WriteTextFile(sys + "/nvme0n1/size", "8192\n");
        WriteTextFile(sys + "/nvme0n1/dev", "259:0\n");
        ASSERT_TRUE(fixtures::MakeSparseFile(dev + "/nvme0n1", 4 * kMiB));
        // No MBR is written on this disk, only a WFS superblock. The test expects one whole-disk
        // WFS partition found from it.
        ASSERT_TRUE(fixtures::WriteBytesAt(
            dev + "/nvme0n1", 0x3000, fixtures::MakeRecorderSuperblock({fixtures::RecorderKind::Wfs, 512, 16, 8, 64, 100})));

        // loop0 gets a real /dev node yet must still be skipped, as sr0 must.
        WriteTextFile(sys + "/loop0/size", "0\n");
        WriteTextFile(sys + "/sr0/device/model", "DVD\n");
        ASSERT_TRUE(fixtures::MakeSparseFile(dev + "/loop0", kMiB));

        // The "\040" octal escape must come back as a space. sda2 has a bind mount of a subfolder
        // and a mount of its root, and the root mount must win. The sysfs line belongs to no
        // listed drive.
        WriteTextFile(roots.mountInfo,
                      "30 1 8:1 / /media/evidence\\040one rw,relatime - vfat /dev/sda1 rw\n"
                      "31 1 8:2 /sub /bind/only rw - vfat /dev/sda2 rw\n"
                      "32 1 8:2 / " + longMount + " rw - vfat /dev/sda2 rw\n"
                      "33 1 259:0 / /mnt/nv rw - xfs /dev/nvme0n1 rw\n"
                      "34 1 0:22 / /sys rw - sysfs sysfs rw\n");
    }

    fixtures::ScratchDir dir{"salv-enum"};
    platform::BlockDeviceRoots roots;
    // Longer than the 29 characters kept by PartitionRecord::Name, so the test can see the cut.
    const std::string longMount = "/media/a/rather/long/mount/point/of/partition/two";
};

TEST_F(FakeBlockTree, DrivesAreListedWithIdentitySizePartitionsAndMounts) {
    const auto sdaBefore = FileContent(roots.devRoot + "/sda");
    SourceDeviceList list;
    EnumerateDrives(list, roots);
    // Only sda and nvme0n1 are listed; sdb, loop0 and sr0 are not.
    ASSERT_EQ(list.Size(), 2u);

    const SourceDevice& sda = *list.At(0);
    EXPECT_EQ(sda.kind, kSourceKindDrive);
    EXPECT_EQ(sda.number, 0);
    EXPECT_EQ(sda.devicePath, roots.devRoot + "/sda");
    EXPECT_EQ(sda.name, "ATAFAKE DISK ONE1.0");
    EXPECT_EQ(sda.serial, "SER123");
    EXPECT_EQ(sda.sectorSize, 512);
    EXPECT_EQ(sda.size, 24 * kMiB);
    ASSERT_EQ(sda.partitions.size(), 2u);
    const PartitionRecord& p1 = sda.partitions.front();
    const PartitionRecord& p2 = sda.partitions.back();
    EXPECT_EQ(p1.type, kFsFat16);
    EXPECT_EQ(p1.start, 2048 * 512);
    EXPECT_EQ(p1.Name(), "/media/evidence one");
    EXPECT_EQ(p1.DisplayName(), "/media/evidence one");
    // The mount of the volume's root wins over a bind mount; a long one is kept whole
    // beside the fixed name field.
    EXPECT_EQ(p2.start, 20480 * 512);
    EXPECT_EQ(p2.mountPoint, longMount);
    EXPECT_EQ(p2.DisplayName(), longMount);
    // Name keeps the first 29 characters, while mountPoint and DisplayName keep the whole path.
    EXPECT_EQ(p2.Name(), longMount.substr(0, 29));

    const SourceDevice& nvme = *list.At(1);
    EXPECT_EQ(nvme.number, 2);  // sdb keeps number 1 though it is not listed
    EXPECT_EQ(nvme.name, "NVMeFW9");
    EXPECT_EQ(nvme.serial, "NV1");
    EXPECT_EQ(nvme.size, 4 * kMiB);
    ASSERT_EQ(nvme.partitions.size(), 1u);
    EXPECT_EQ(nvme.partitions.front().type, kFsWfs);
    // A whole-disk volume starts at 0 and spans the disk's full size.
    EXPECT_EQ(nvme.partitions.front().start, 0);
    EXPECT_EQ(nvme.partitions.front().size, 4 * kMiB);
    EXPECT_EQ(nvme.partitions.front().Name(), "/mnt/nv");

    EXPECT_LT(list.At(0)->id, list.At(1)->id);
    EXPECT_EQ(FileContent(roots.devRoot + "/sda"), sdaBefore);

    std::string serial;
    // ReadDriveSerial looks up a drive by number. For a number with no drive it sets the output to
    // empty instead of leaving the earlier value.
    ReadDriveSerial(2, serial, roots);
    EXPECT_EQ(serial, "NV1");
    ReadDriveSerial(255, serial, roots);
    EXPECT_EQ(serial, "");
}

TEST_F(FakeBlockTree, ImagesFollowTheDrivesAndGoOnClear) {
    SourceDeviceList list;
    EnumerateDrives(list, roots);
    ASSERT_EQ(list.Size(), 2u);

    // A path far longer than the old 255-byte field stays whole.
    std::string folder = dir.Path();
    // Three 100-character folder names push the image path past 300 bytes.
    for (int i = 0; i < 3; ++i) folder += "/" + std::string(100, char('a' + i));
    fs::create_directories(folder);
    const std::string first = folder + "/first.img", second = dir.File("second.dsk");
    MakeTwoVolumeDisk(first);
    ASSERT_TRUE(fixtures::MakeSparseFile(second, 3 * kMiB));
    const auto before = FileContent(first);

    AddImageFile(list, first, "first");
    // The missing image is not listed and takes no number: the next image gets 30, not 40.
    AddImageFile(list, dir.File("missing.img"), "missing");
    AddImageFile(list, second, "second");
    AddImageFile(list, second, "second");  // listed twice, under two numbers
    ASSERT_EQ(list.Size(), 5u);

    const SourceDevice& a = *list.At(2);
    EXPECT_EQ(a.kind, kSourceKindImage);
    // Images are numbered 20, 30 and 40 in the order they are added, after the drives.
    EXPECT_EQ(a.number, 20);
    EXPECT_EQ(a.name, first);
    EXPECT_GT(a.name.size(), 300u);
    EXPECT_EQ(a.serial, "first");
    EXPECT_EQ(a.size, 24 * kMiB);
    EXPECT_EQ(a.sectorSize, 512);
    ASSERT_EQ(a.partitions.size(), 2u);
    // Image partitions have no mount point, so they are named Partition0 and Partition1 by
    // position.
    EXPECT_EQ(a.partitions.front().Name(), "Partition0");
    EXPECT_EQ(a.partitions.back().Name(), "Partition1");
    EXPECT_EQ(list.At(3)->number, 30);
    EXPECT_EQ(list.At(3)->serial, "second");
    EXPECT_TRUE(list.At(3)->partitions.empty());
    EXPECT_EQ(list.At(4)->number, 40);
    EXPECT_EQ(FileContent(first), before);

    // Ids rise strictly across drives and images in listing order, and FindById returns the listed
    // object itself.
    for (size_t i = 1; i < list.Size(); ++i) EXPECT_LT(list.At(i - 1)->id, list.At(i)->id);
    EXPECT_EQ(list.FindById(a.id).get(), &a);

    // A running task keeps its device after the list lets it go.
    std::shared_ptr<SourceDevice> held = list.At(2);
    list.Clear(kSourceKindImage);
    EXPECT_EQ(list.Size(), 3u);
    // Clearing with 0 empties the list of every kind.
    list.Clear(0);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(held->name, first);
    EXPECT_EQ(held->partitions.size(), 2u);

    // Refresh: ids of the new entries are new.
    const uint64_t lastId = held->id;
    // Re-enumerating into the emptied list must give ids above any earlier one, so ids are never
    // reused.
    EnumerateDrives(list, roots);
    ASSERT_EQ(list.Size(), 2u);
    EXPECT_GT(list.At(0)->id, lastId);
}

// Opens of one path fail with a chosen errno.
struct FailingOpen {
    static inline std::string path;
    static inline int error = 0;
    static int Hook(const std::string& p) { return p == path ? error : 0; }
};

TEST_F(FakeBlockTree, DrivesThatMayNotBeReadAreNamedInTheLog) {
    struct Case {
        int error;
        const char* note;  // "" when the drive is left out quietly
    };
    // Permission errors must be reported with their system text; ENOMEDIUM and ENXIO leave the
    // drive out without a note.
    const Case cases[] = {
        {EACCES, "Permission denied"},
        {EPERM, "Operation not permitted"},
        {ENOMEDIUM, ""},  // an empty card reader
        {ENXIO, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FailingOpen::path = roots.devRoot + "/sda";
        FailingOpen::error = c.error;
        // The hook is removed right after enumeration and before any assertion, so a failed check
        // cannot leave it in place for later tests.
        platform::RawDevice::SetOpenFaultHookForTesting(&FailingOpen::Hook);
        SourceDeviceList list;
        EnumerateDrives(list, roots);
        platform::RawDevice::SetOpenFaultHookForTesting(nullptr);

        ASSERT_EQ(list.Size(), 1u);  // the other drive is still listed
        EXPECT_EQ(list.At(0)->devicePath, roots.devRoot + "/nvme0n1");
        const auto notes = list.TakeNotes();
        // An empty note marks a case that must leave no note at all.
        if (*c.note == 0) {
            EXPECT_TRUE(notes.empty());
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], "Cannot open drive 0 (" + roots.devRoot + "/sda): " + c.note +
                                "; the program needs read access to block devices (for example membership of "
                                "the disk group)");
        // TakeNotes hands the notes over and empties the list, so a second call returns none.
        EXPECT_TRUE(list.TakeNotes().empty());  // taken once
    }
}

// Text made only of hex pairs is decoded; otherwise the plain characters are kept and trimmed.
// "0001" decodes to unprintable bytes, so the plain text is kept. With swap set, the two
// characters of each decoded pair change places, as the expected text shows.
TEST(DescriptorText, HexPairsOrPlainCharacters) {
    struct Case {
        std::string text;
        bool swap;
        std::string want;
    } const cases[] = {
        {"XY1000-5Z", false, "XY1000-5Z"},
        {"  ABC-123 ", false, "ABC-123"},
        {"4142", false, "AB"},
        {"0001", false, "0001"},
        {"41424", false, "AB"},          // a half byte is dropped
        {"20414220", false, "AB"},       // decoded, then trimmed
        {"41 42", false, "41 42"},       // white space counts as 0: " 4" is 0x04, not printable
        {"ab\x01", false, ""},          // not hex, not printable
        {"", false, ""},
        {"31323334", true, "2143"},
        {"WD  ", false, "WD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeDescriptorText(c.text, c.swap), c.want) << "'" << c.text << "'";
    }

    // The buffer form reads text from an offset. Offset 0 falls on zeros and gives nothing, and
    // offset 64 equals the size and gives nothing.
    std::vector<uint8_t> descriptor(64, 0);
    std::memcpy(&descriptor[40], "4142", 4);
    EXPECT_EQ(DecodeDescriptorText(descriptor.data(), descriptor.size(), 40, false), "AB");
    EXPECT_EQ(DecodeDescriptorText(descriptor.data(), descriptor.size(), 0, false), "");
    EXPECT_EQ(DecodeDescriptorText(descriptor.data(), descriptor.size(), 64, false), "");
    // A text running to the end of the descriptor ends there.
    std::memcpy(&descriptor[60], "WXYZ", 4);
    EXPECT_EQ(DecodeDescriptorText(descriptor.data(), descriptor.size(), 60, false), "WXYZ");
}

TEST(RealMachine, EnumeratesTheBlockDevicesPresent) {
    // Real disks can only be opened by root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open the disks";
    // A loop device on a small image gives a real block device to find, where allowed.
    fixtures::ScratchDir dir("salv-real");
    const std::string image = dir.File("loop.img");
    MakeTwoVolumeDisk(image);
    // When no loop device can be set up, Path() is empty and the loop checks at the end are
    // skipped.
    fixtures::ReadOnlyLoopDevice loop(image);

    platform::BlockDeviceRoots roots;
    const auto disks = platform::ListWholeDisks(roots);
    size_t openable = 0;
    // Counts the disks enumeration should list: only those under kMaxDriveNumbers that open
    // read-only.
    for (size_t n = 0; n < disks.size() && n < size_t(kMaxDriveNumbers); ++n) {
        platform::RawDevice raw;
        if (raw.OpenReadOnly("/dev/" + disks[n])) ++openable;
    }
    SourceDeviceList list;
    EnumerateDrives(list, roots);
    EXPECT_EQ(list.Size(), openable);
    int32_t lastNumber = -1;
    // A drive's number is its index in ListWholeDisks order, so numbers rise and a skipped disk
    // leaves a gap.
    for (const auto& d : list) {
        EXPECT_EQ(d->kind, kSourceKindDrive);
        EXPECT_GT(d->number, lastNumber);
        EXPECT_LT(d->number, kMaxDriveNumbers);
        lastNumber = d->number;
        EXPECT_EQ(d->devicePath, "/dev/" + disks[static_cast<size_t>(d->number)]);
        EXPECT_GT(d->size, 0) << d->devicePath;
        EXPECT_EQ(d->serial.find(' '), std::string::npos);
        for (const PartitionRecord& r : d->partitions) {
            EXPECT_GE(r.start, 0);
            EXPECT_GE(r.size, 0);
            // Detected partition types must be real file system kinds, 1 through kFsWfsExt.
            EXPECT_GE(r.type, 1);
            EXPECT_LE(r.type, kFsWfsExt);
        }
    }
    if (loop.Path().empty()) return;
    // The loop device must show the same size and partitions as the fake sda built from the same
    // disk layout.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const std::shared_ptr<SourceDevice>& d) { return d->devicePath == loop.Path(); });
    ASSERT_NE(it, list.end()) << loop.Path();
    EXPECT_EQ((*it)->size, 24 * kMiB);
    ASSERT_EQ((*it)->partitions.size(), 2u);
    EXPECT_EQ((*it)->partitions.front().type, kFsFat16);
    EXPECT_EQ((*it)->partitions.back().start, 20480 * 512);
}

// An image that cannot be loaded is not listed, and the note says why; an
// empty one is listed (what it holds is told when it is chosen).
TEST(ImageFiles, ImagesThatCannotBeLoadedSayWhy) {
    fixtures::TempDir dir;
    // A folder named like an image, and a zero-length file.
    fs::create_directories(dir.File("folder.img"));
    std::ofstream(dir.File("empty.img")).close();
    SourceDeviceList list;
    AddImageFile(list, dir.File("missing.img"), "missing");
    AddImageFile(list, dir.File("folder.img"), "folder");
    AddImageFile(list, dir.File("empty.img"), "empty");
    // Only the empty file is listed, with size 0. The notes come in the order the images were
    // added and give the reason for each rejected one.
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list.At(0)->size, 0);
    EXPECT_EQ(list.TakeNotes(),
              (std::vector<std::string>{
                  "Cannot load image " + dir.File("missing.img") + ": it cannot be opened (No such file or directory)",
                  "Cannot load image " + dir.File("folder.img") + ": it is a folder, not a file"}));
}
