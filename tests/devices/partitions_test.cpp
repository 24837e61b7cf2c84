/*
 * Checks partition enumeration end to end. Each test builds a disk image as a sparse file and lays
 * out tables and volumes, either with the system's partitioning and mkfs tools or byte by byte. It
 * then compares what ReadPartitions lists. The usual path is MakeSparseFile, then PartitionImage
 * or Put, then FormatRange or a hand-made boot sector, then ReadImage and ExpectRecords; tests
 * whose tools are missing skip themselves through REQUIRE_TOOLS. Crafted cases cover extended
 * chains, slice labels, GPT shapes and hostile or random values, and two tests count reads through
 * ReadLog::Hook, which must be installed before the read and removed before the next image is
 * read. The recorder section builds DHFS and WFS tables and superblocks and checks the geometry
 * derived from them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "devices/partitions.h"
#include "devices/source.h"
#include "fixtures/image_tools.h"
#include "platform/raw_device.h"

using fixtures::FindTool;
using fixtures::FormatRange;
using fixtures::MakeSparseFile;
using fixtures::RecorderKind;
using fixtures::WriteBytesAt;

namespace {

// kMiB is int64_t, so products such as 45 * kMiB and c.volumeSize + 2 * kMiB are computed in 64
// bits.
constexpr int64_t kMiB = 1024 * 1024;

// Reads the partitions of an image the way enumeration does.
SourceDevice ReadImage(const std::string& path) {
    SourceDevice d;
    d.kind = kSourceKindImage;
    d.name = path;
    SourceHandle h;
    OpenSourceDevice(h, d, GENERIC_READ);
    // A non-fatal check, so a failed open still goes on to ReadPartitions and the mismatch shows
    // up again in the record comparison.
    EXPECT_EQ(h.status, kSourceOk) << path;
    d.size = GetSourceFileSize(h);
    // The note string ReadPartitions returns is dropped here; BootRecordFanOutIsBounded calls it
    // directly to inspect that note.
    ReadPartitions(h, d);
    return d;
}

// One wanted record: file system type code, with start and size both in bytes.
struct Expected {
    int32_t type;
    int64_t start;
    int64_t size;
};

void ExpectRecords(const SourceDevice& d, const std::vector<Expected>& want) {
    // ASSERT ends the check on a count mismatch, so want[i] is never read out of range. Records
    // are compared in list order, and each must be named Partition0, Partition1, ... by position,
    // with an empty label.
    ASSERT_EQ(d.partitions.size(), want.size());
    size_t i = 0;
    for (const PartitionRecord& r : d.partitions) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(r.type, want[i].type);
        EXPECT_EQ(r.start, want[i].start);
        EXPECT_EQ(r.size, want[i].size);
        EXPECT_EQ(r.Name(), "Partition" + std::to_string(i));
        EXPECT_EQ(r.Label(), "");
        ++i;
    }
}

// Passes back through missing the first tool FindTool cannot locate and stops there; returns true
// only when every tool is found.
bool HaveTools(std::initializer_list<const char*> tools, std::string& missing) {
    for (const char* t : tools) {
        if (FindTool(t).empty()) {
            missing = t;
            return false;
        }
    }
    return true;
}

// GTEST_SKIP returns from the enclosing function, so this only ends a test when used directly in
// its body; the do/while(0) makes it a single statement.
#define REQUIRE_TOOLS(...)                                             \
    do {                                                               \
        std::string missing_;                                          \
        if (!HaveTools({__VA_ARGS__}, missing_)) GTEST_SKIP() << missing_ << " not installed"; \
    } while (0)

}  // namespace

// One file system in one MBR partition at 1 MiB.
struct FsCase {
    const char* label;
    // Tool run by FormatRange and also required through REQUIRE_TOOLS.
    const char* mkfs;
    std::string args;
    // Hexadecimal type string placed in the sfdisk script.
    const char* mbrType;
    // Bytes; divided by 512 for the sfdisk size field, so it must be a multiple of 512.
    int64_t volumeSize;
    int32_t code;
    int64_t recordSize;       // what the boot sector or superblock says
    uint32_t clusterSize;     // 0: no cluster layout expected
};

// Makes gtest print a failing parameter by its label instead of its raw bytes.
void PrintTo(const FsCase& c, std::ostream* os) { *os << c.label; }

class FileSystemInPartition : public ::testing::TestWithParam<FsCase> {};

TEST_P(FileSystemInPartition, IsListedWithItsCode) {
    const FsCase& c = GetParam();
    REQUIRE_TOOLS("sfdisk", c.mkfs);
    fixtures::ScratchDir dir("salv-part");
    const std::string img = dir.File("disk.img");
    // Volume plus 2 MiB: the first MiB holds the MBR before sector 2048, and the last MiB is slack
    // after the volume.
    ASSERT_TRUE(MakeSparseFile(img, c.volumeSize + 2 * kMiB));
    ASSERT_TRUE(fixtures::PartitionImage(
        img, "label: dos\nstart=2048, size=" + std::to_string(c.volumeSize / 512) + ", type=" + c.mbrType + "\n"));
    // Formats only the partition's byte range, which starts at 2048 * 512 = 1 MiB.
    ASSERT_TRUE(FormatRange(img, kMiB, c.volumeSize, c.mkfs, c.args));

    SourceDevice d = ReadImage(img);
    ExpectRecords(d, {{c.code, kMiB, c.recordSize}});
    const PartitionRecord& r = d.partitions.front();
    EXPECT_EQ(r.sectorSize, 512);
    // Cases with clusterSize 0, the ext family, skip the geometry check. The other sizes follow
    // the mkfs arguments: -s 4 sectors of 512 gives 2048 for fat16, -s 1 gives 512, and -c 4K or
    // -c 4096 gives 4096. With 2048 the lower bound below is start - 4096.
    if (c.clusterSize != 0) {
        ASSERT_NE(r.geometry, nullptr);
        EXPECT_EQ(r.geometry->volumeKind, c.code);
        EXPECT_EQ(r.geometry->clusterSize, c.clusterSize);
        // Cluster 0 lies before the data area, inside the volume or two clusters before it.
        EXPECT_GE(r.geometry->clusterZeroOffset, r.start - 2 * int64_t(c.clusterSize));
        EXPECT_LT(r.geometry->clusterZeroOffset, r.start + r.size);
    }
}

// The last argument names each instance after its label, e.g.
// RealFileSystems/FileSystemInPartition.IsListedWithItsCode/fat16.
INSTANTIATE_TEST_SUITE_P(
    RealFileSystems, FileSystemInPartition,
    ::testing::Values(
        FsCase{"fat16", "mkfs.vfat", "-F 16 -s 4", "6", 16 * kMiB, kFsFat16, 16 * kMiB, 2048},
        FsCase{"fat32", "mkfs.vfat", "-F 32 -s 1", "c", 40 * kMiB, kFsFat32, 40 * kMiB, 512},
        FsCase{"exfat", "mkfs.exfat", "-c 4K", "7", 8 * kMiB, kFsExfat, 8 * kMiB, 4096},
        FsCase{"ext2", "mke2fs", "-q -F -t ext2 -b 1024", "83", 16 * kMiB, kFsExt2, 16 * kMiB, 0},
        FsCase{"ext3", "mke2fs", "-q -F -t ext3 -b 1024", "83", 16 * kMiB, kFsExt3, 16 * kMiB, 0},
        FsCase{"ext4", "mke2fs", "-q -F -t ext4 -b 4096 -g 1024", "83", 8 * kMiB, kFsExt4, 8 * kMiB, 0},
        // NTFS counts every sector but the backup boot sector; clusters of 8 sectors.
        FsCase{"ntfs", "mkfs.ntfs", "-q -F -Q -c 4096 -p 2048", "7", 8 * kMiB, kFsNtfs, 8 * kMiB - 512, 4096}),
    [](const ::testing::TestParamInfo<FsCase>& info) { return std::string(info.param.label); });

TEST(Partitions, FileSystemOverTheWholeDisk) {
    REQUIRE_TOOLS("mke2fs", "mkfs.ntfs");
    fixtures::ScratchDir dir("salv-part");
    // A volume without a table is found by the probe of the whole device.
    const std::string ext = dir.File("ext.img");
    ASSERT_TRUE(MakeSparseFile(ext, 8 * kMiB));
    ASSERT_TRUE(FormatRange(ext, 0, 8 * kMiB, "mke2fs", "-q -F -t ext4 -b 1024 -g 2048"));
    // The record spans the whole 8 MiB file from offset 0.
    ExpectRecords(ReadImage(ext), {{kFsExt4, 0, 8 * kMiB}});

    // NTFS over a whole disk has no hidden sectors and is not taken for a volume.
    const std::string ntfs = dir.File("ntfs.img");
    ASSERT_TRUE(MakeSparseFile(ntfs, 8 * kMiB));
    ASSERT_TRUE(FormatRange(ntfs, 0, 8 * kMiB, "mkfs.ntfs", "-q -F -Q -p 0"));
    ExpectRecords(ReadImage(ntfs), {});
}

TEST(Partitions, MbrWithExtendedChainListsPrimariesThenLogicals) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mke2fs", "mkfs.exfat");
    fixtures::ScratchDir dir("salv-part");
    const std::string img = dir.File("disk.img");
    ASSERT_TRUE(MakeSparseFile(img, 45 * kMiB));
    // The 45 MiB image is 92160 sectors, and the extended entry at 51200 with 40960 sectors ends
    // exactly there, holding both logicals. Every data partition is 16384 sectors = 8 MiB. The
    // expected list leaves out the swap primary and the extended entry itself.
    ASSERT_TRUE(fixtures::PartitionImage(img,
                                         "label: dos\n"
                                         "start=2048, size=16384, type=83\n"
                                         "start=18432, size=16384, type=82\n"
                                         "start=34816, size=16384, type=6\n"
                                         "start=51200, size=40960, type=5\n"
                                         "start=53248, size=16384, type=83\n"
                                         "start=71680, size=16384, type=7\n"));
    ASSERT_TRUE(FormatRange(img, 2048 * 512, 8 * kMiB, "mke2fs", "-q -F -t ext2 -b 1024 -g 2048"));
    // A swap partition is skipped whatever it holds.
    ASSERT_TRUE(FormatRange(img, 18432 * 512, 8 * kMiB, "mke2fs", "-q -F -t ext2"));
    ASSERT_TRUE(FormatRange(img, 34816 * 512, 8 * kMiB, "mkfs.vfat", "-F 16 -s 1"));
    ASSERT_TRUE(FormatRange(img, 53248 * 512, 8 * kMiB, "mke2fs", "-q -F -t ext3 -b 1024 -g 2048"));
    ASSERT_TRUE(FormatRange(img, 71680 * 512, 8 * kMiB, "mkfs.exfat", ""));

    ExpectRecords(ReadImage(img), {{kFsExt2, 2048 * 512, 8 * kMiB},
                                   {kFsFat16, 34816 * 512, 8 * kMiB},
                                   {kFsExt3, 53248 * 512, 8 * kMiB},
                                   {kFsExfat, 71680 * 512, 8 * kMiB}});
}

// The third partition, one sector long, is never formatted and must not appear in the list.
TEST(Partitions, GptEntriesOfMoreThanOneSectorAreProbed) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mke2fs");
    fixtures::ScratchDir dir("salv-part");
    const std::string img = dir.File("gpt.img");
    ASSERT_TRUE(MakeSparseFile(img, 52 * kMiB));
    // 81920 sectors = 40 MiB, the length FormatRange gives the FAT32 volume below.
    ASSERT_TRUE(fixtures::PartitionImage(img,
                                         "label: gpt\n"
                                         "start=2048, size=81920, type=L\n"
                                         "start=83968, size=16384, type=L\n"
                                         "start=100352, size=1, type=L\n"));
    ASSERT_TRUE(FormatRange(img, 2048 * 512, 40 * kMiB, "mkfs.vfat", "-F 32"));
    ASSERT_TRUE(FormatRange(img, 83968 * 512, 8 * kMiB, "mke2fs", "-q -F -t ext4 -b 1024 -g 2048"));
    ExpectRecords(ReadImage(img), {{kFsFat32, 2048 * 512, 40 * kMiB}, {kFsExt4, 83968 * 512, 8 * kMiB}});
}

// Hand-made tables: MBR sector plus boot records, each pointing at small FAT16 volumes.
class CraftedDisk : public ::testing::Test {
protected:
    // Each crafted test starts from a fresh 4 MiB sparse image, 8192 sectors.
    void SetUp() override {
        img = dir.File("disk.img");
        ASSERT_TRUE(MakeSparseFile(img, 4 * kMiB));
    }
    // ASSERT inside a void helper only returns from the helper, so a failed write does not by
    // itself stop the calling test.
    void Put(int64_t offset, const std::vector<uint8_t>& bytes) { ASSERT_TRUE(WriteBytesAt(img, offset, bytes)); }
    // Places a fixture FAT16 boot sector describing the given sector count at sector * 512.
    void PutFat16(int64_t sector, uint16_t sectors) { Put(sector * 512, fixtures::Fat16BootSector(sectors)); }

    // Initialised at construction, before SetUp asks it for the image path.
    fixtures::ScratchDir dir{"salv-part"};
    std::string img;
};

TEST_F(CraftedDisk, CyclicExtendedChainEnds) {
    // MBR: extended at sector 8. Boot record B at 8 + 8 and C at 8 + 16 point at each
    // other; B also points at itself. Each has one logical FAT16 volume.
    std::vector<uint8_t> mbr(512, 0);
    // The extended partition starts at sector 8, and its 4000 sectors cover every boot record and
    // volume below.
    fixtures::PutMbrEntry(mbr, 0, 0x05, 8, 4000);
    Put(0, mbr);
    std::vector<uint8_t> first(512, 0);
    // The first boot record has no volume, only a link in slot 0 that lands on B at 8 + 8 = 16, so
    // the walk must follow a link found in the first slot.
    fixtures::PutMbrEntry(first, 0, 0x05, 8, 100);
    Put(8 * 512, first);
    std::vector<uint8_t> b(512, 0);
    // A volume's start is relative to its own boot record: 16 + 100 = 116, where PutFat16 writes
    // below. Link starts are relative to the extended start: 16 leads to C at 24, and the 0x0F
    // entry at 8 names B itself.
    fixtures::PutMbrEntry(b, 0, 0x06, 100, 200);
    fixtures::PutMbrEntry(b, 1, 0x05, 16, 100);
    fixtures::PutMbrEntry(b, 2, 0x0F, 8, 100);
    Put(16 * 512, b);
    std::vector<uint8_t> c(512, 0);
    // C's volume lands at 24 + 400 = 424, and its link at 8 + 8 = 16 closes the cycle back to B.
    fixtures::PutMbrEntry(c, 0, 0x06, 400, 200);
    fixtures::PutMbrEntry(c, 1, 0x05, 8, 100);
    Put(24 * 512, c);
    PutFat16(116, 200);
    PutFat16(424, 200);

    // Each volume is listed once, in walk order, despite both loops.
    ExpectRecords(ReadImage(img), {{kFsFat16, 116 * 512, 200 * 512}, {kFsFat16, 424 * 512, 200 * 512}});
}

TEST_F(CraftedDisk, SliceLabelSlicesAreProbed) {
    std::vector<uint8_t> mbr(512, 0);
    // Slice-label entry, type 0x63, at sector 64.
    fixtures::PutMbrEntry(mbr, 0, 0x63, 64, 6000);
    Put(0, mbr);
    // Slices are placed from the label's logical start; empty ones probe nothing.
    Put(64 * 512, fixtures::MakeSliceLabel(512, 64, {{200, 300}, {0, 0}, {1000, 500}}));
    // Slice starts add to 64: 64 + 200 = 264 and 64 + 1000 = 1064, the sectors where the FAT16
    // boot sectors are written.
    PutFat16(264, 300);
    PutFat16(1064, 500);
    ExpectRecords(ReadImage(img), {{kFsFat16, 264 * 512, 300 * 512}, {kFsFat16, 1064 * 512, 500 * 512}});
}

TEST_F(CraftedDisk, HostileTableValuesAreRefused) {
    // Entries whose sector numbers overflow a byte offset, a GPT entry at the end of
    // the 64-bit range, a slice label with a zero sector size, and probes with shift
    // counts and products out of range.
    std::vector<uint8_t> mbr(512, 0);
    // The protective entry claims sectors 1 to 0xFFFFFFFF, far past the 8192-sector image.
    fixtures::PutMbrEntry(mbr, 0, 0xEE, 1, 0xFFFFFFFF);
    // A label start of 0xFFFFFFFF sectors is a byte offset near 2 TiB.
    fixtures::PutMbrEntry(mbr, 1, 0x63, 0xFFFFFFFF, 0xFFFFFFFF);
    fixtures::PutMbrEntry(mbr, 2, 0x05, 0xFFFFFFF0, 10);
    // This entry points at sector 100, where a slice label with sector size 0 is written further
    // down.
    fixtures::PutMbrEntry(mbr, 3, 0x63, 100, 10);
    Put(0, mbr);
    std::vector<uint8_t> gpt(512, 0);
    // Only the count and entry-size fields are set; the entries are then written from byte 1024 in
    // 128-byte steps.
    WriteLE32(&gpt[0x50], 128);
    WriteLE32(&gpt[0x54], 128);
    Put(512, gpt);
    std::vector<uint8_t> entry(128, 0);
    // First and last sector of entry 0 sit at the top of the 64-bit range, where first * 512 no
    // longer fits in an int64_t.
    WriteLE64(&entry[0x20], 0x7FFFFFFFFFFFFF00ull);
    WriteLE64(&entry[0x28], 0xFFFFFFFFFFFFFFFFull);
    Put(1024, entry);
    WriteLE64(&entry[0x20], 300);  // exFAT with a sector shift of 200
    WriteLE64(&entry[0x28], 400);
    Put(1024 + 128, entry);
    WriteLE64(&entry[0x20], 500);  // ext backup superblock of a group before the device start
    WriteLE64(&entry[0x28], 600);
    Put(1024 + 256, entry);
    WriteLE64(&entry[0x20], 700);  // ext with a block shift of 40
    WriteLE64(&entry[0x28], 800);
    Put(1024 + 384, entry);
    // A label with sector size 0, logical start 0 and one empty slice.
    Put(100 * 512, fixtures::MakeSliceLabel(0, 0, {{0, 0}}));

    std::vector<uint8_t> exfat(512, 0);
    // Only the exFAT name at byte 3, the 0xAA55 signature and the two fields at 0x6C and 0x48 are
    // set, so the shift of 200 is what the probe must refuse.
    std::memcpy(&exfat[3], "EXFAT   ", 8);
    exfat[0x6C] = 200;
    WriteLE64(&exfat[0x48], 1000);
    WriteLE16(&exfat[0x1FE], 0xAA55);
    Put(300 * 512, exfat);
    std::vector<uint8_t> ext(1024, 0);
    // This superblock is written 1024 bytes into entry 2's volume at sector 500 and carries the
    // ext magic 0xEF53 at 0x38.
    WriteLE32(&ext[0x00], 100);
    WriteLE32(&ext[0x04], 1000);
    WriteLE32(&ext[0x20], 100);
    WriteLE32(&ext[0x28], 100);
    WriteLE16(&ext[0x38], 0xEF53);
    WriteLE16(&ext[0x58], 256);
    WriteLE16(&ext[0x5A], 7);
    Put(500 * 512 + 1024, ext);
    // For the second copy at sector 700, clearing the 7 set above leaves the 40 at 0x18 as its one
    // out-of-range value.
    WriteLE16(&ext[0x5A], 0);
    WriteLE32(&ext[0x18], 40);
    Put(700 * 512 + 1024, ext);

    // None of these entries may produce a record.
    ExpectRecords(ReadImage(img), {});
}

TEST(Partitions, RandomSectorsNeverCrash) {
    fixtures::ScratchDir dir("salv-part");
    const std::string img = dir.File("noise.img");
    // With a fixed seed, every run replays the same 40 noise images.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(MakeSparseFile(img, 2 * kMiB));
        // 0x11000 bytes = 68 KiB of noise, covering sector 0, the header sector at 512 and well
        // past a 128 x 128 entry array, which ends at 17408.
        std::vector<uint8_t> noise(0x11000);
        for (auto& b : noise) b = static_cast<uint8_t>(rng());
        // Keep the structures' marks so that the parsers go deep.
        WriteLE16(&noise[0x1FE], 0xAA55);
        // The first 16-byte MBR entry starts at 446 and its type byte is at +4; the rounds cycle
        // through 0x05, 0xEE, 0x63 and 0x07.
        noise[446 + 4] = static_cast<uint8_t>(std::vector<int>{0x05, 0xEE, 0x63, 0x07}[round % 4]);
        WriteLE32(&noise[512 + 0x50], 128);
        WriteLE32(&noise[512 + 0x54], 128);
        ASSERT_TRUE(WriteBytesAt(img, 0, noise));
        SourceDevice d = ReadImage(img);
        // Beyond not crashing, listed records must start at a non-negative offset. Those with
        // geometry and a type code at or above kFsDhfs must have a positive data size.
        for (const PartitionRecord& r : d.partitions) {
            EXPECT_GE(r.start, 0);
            if (r.geometry && r.type >= kFsDhfs) {
                EXPECT_GT(r.geometry->dataSize, 0);
            }
        }
    }
}

// Reads of one image, every one let through.
struct ReadLog {
    // Static state shared by every test: a test sets path and clears reads before installing Hook,
    // and uninstalls it afterwards.
    static inline std::string path;
    static inline std::vector<std::pair<int64_t, int64_t>> reads;
    // Logs the offset and length of each read of path and ignores other files.
    static bool Hook(const std::string& p, int64_t offset, int64_t length) {
        if (p == path) reads.emplace_back(offset, length);
        return false;
    }
};

TEST_F(CraftedDisk, BootRecordFanOutIsBounded) {
    // Chains of extended boot records whose every record names the GPT (0xEE) or three
    // slice labels of 16 slices each (0x63). Read literally, every record re-reads the
    // GPT and probes its volumes again, or reads 48 volumes.
    enum class Fan { Gpt, Labels };
    struct Case {
        const char* what;
        int chains, perChain;
        Fan fan;
        size_t records;    // volumes listed
        const char* note;  // "" when the walk ends by itself
    };
    // Four chains of 16 make 64 boot records, and four of 100 make 400, above the 256 in the note.
    // In the label case, 256 records each name 3 labels of 16 slices, which would mean 48 volume
    // probes per record.
    const Case cases[] = {
        {"one chain of 16", 1, 16, Fan::Gpt, 2, ""},
        {"four chains of 16", 4, 16, Fan::Gpt, 2, ""},
        {"four chains of 100", 4, 100, Fan::Gpt, 2, "hold more than 256 extended boot records"},
        {"labels in every record", 4, 64, Fan::Labels, 0, "need more than 512 reads"},
    };
    constexpr uint32_t kLabelSector = 16000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(MakeSparseFile(img, 16 * kMiB));
        std::vector<uint8_t> mbr(512, 0);
        for (int k = 0; k < c.chains; ++k) {
            // Chains start 1024 sectors apart from 4096, so even the longest, 100 records, stays
            // clear of the next chain and of the label at 16000.
            const uint32_t base = 4096 + uint32_t(k) * 1024;
            fixtures::PutMbrEntry(mbr, k, 0x05, base, 1000);
            for (int j = 0; j < c.perChain; ++j) {
                const uint32_t at = base + uint32_t(j);
                std::vector<uint8_t> ebr(512, 0);
                if (c.fan == Fan::Gpt) {
                    fixtures::PutMbrEntry(ebr, 0, 0xEE, 1, 100);
                } else {
                    // A start of kLabelSector - at, relative to this record at `at`, puts all
                    // three labels at sector 16000.
                    for (int e = 0; e < 3; ++e) fixtures::PutMbrEntry(ebr, e, 0x63, kLabelSector - at, 10);
                }
                // Links the next record, relative to the chain's extended start; the last record
                // has no link, so each chain ends by itself.
                if (j + 1 < c.perChain) fixtures::PutMbrEntry(ebr, 3, 0x05, uint32_t(j + 1), 1);
                Put(int64_t(at) * 512, ebr);
            }
        }
        Put(0, mbr);
        // The GPT: two FAT16 volumes.
        std::vector<uint8_t> gpt(512, 0);
        WriteLE32(&gpt[0x50], 128);
        WriteLE32(&gpt[0x54], 128);
        Put(512, gpt);
        std::vector<uint8_t> entries(256, 0);
        WriteLE64(&entries[0x20], 100);
        WriteLE64(&entries[0x28], 299);
        WriteLE64(&entries[128 + 0x20], 400);
        WriteLE64(&entries[128 + 0x28], 599);
        Put(1024, entries);
        PutFat16(100, 200);
        PutFat16(400, 200);
        std::vector<fixtures::SliceEntry> slices;
        // Sector 100000 lies beyond the 32768 sectors of the 16 MiB image.
        for (uint32_t k = 0; k < 16; ++k) slices.push_back({100000 + 100 * k, 50});  // past the end: cheap reads
        Put(int64_t(kLabelSector) * 512, fixtures::MakeSliceLabel(512, 0, slices));

        ReadLog::path = img;
        ReadLog::reads.clear();
        platform::RawDevice::SetFaultHookForTesting(&ReadLog::Hook);
        SourceDevice d;
        d.kind = kSourceKindImage;
        d.name = img;
        SourceHandle h;
        OpenSourceDevice(h, d, GENERIC_READ);
        d.size = GetSourceFileSize(h);
        // ReadPartitions is called directly rather than through ReadImage, so that the note it
        // returns can be checked.
        const std::string note = ReadPartitions(h, d);
        platform::RawDevice::SetFaultHookForTesting(nullptr);

        EXPECT_LE(ReadLog::reads.size(), size_t(kPartitionReadBudget) + 1);  // the whole-device probe on top
        // The 4096-byte read at offset 512 is counted as the GPT read. It must happen once however
        // many records name the GPT, and never in the label case.
        const auto gptReads = std::count(ReadLog::reads.begin(), ReadLog::reads.end(), std::make_pair(int64_t(512), int64_t(4096)));
        EXPECT_EQ(gptReads, c.fan == Fan::Gpt ? 1 : 0);
        // The two FAT16 volumes in the GPT cases; the label case lists nothing because every slice
        // lies past the end.
        EXPECT_EQ(d.partitions.size(), c.records);
        if (*c.note == 0) {
            EXPECT_EQ(note, "");
        } else {
            EXPECT_EQ(note, "Partition tables of " + img + " " + c.note + "; the volumes found so far are listed");
        }
    }
}

// A GPT of any entry count and of entries of 128 x 2^n bytes is read, its array in
// one read; an array past the bound or entries of another size are not.
TEST_F(CraftedDisk, GptOfAnyCountAndEntrySize) {
    struct Case {
        uint32_t count, entrySize;
        bool listed;
    };
    // 128-, 512- and 4096-byte entries are listed. 100 and 192 are not 128 x 2^n, and a zero count
    // is refused too. The bound falls between 8192 and 8193 entries of 128 bytes, i.e. between
    // 1,048,576 and 1,048,704 bytes.
    const Case cases[] = {
        {32, 128, true},      {256, 128, true},        {4, 512, true},           {2, 4096, true},
        {8192, 128, true},    {8193, 128, false},      {128, 100, false},        {128, 192, false},
        {0, 128, false},      {0xFFFFFFFF, 128, false}, {0xFFFFFFFF, 0x80000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.entrySize));
        ASSERT_TRUE(MakeSparseFile(img, 4 * kMiB));
        std::vector<uint8_t> mbr(512, 0);
        // The protective entry covers sectors 1 to 8191, the whole 4 MiB image.
        fixtures::PutMbrEntry(mbr, 0, 0xEE, 1, 8191);
        Put(0, mbr);
        std::vector<uint8_t> gpt(512, 0);
        WriteLE32(&gpt[0x50], c.count);
        WriteLE32(&gpt[0x54], c.entrySize);
        Put(512, gpt);
        // The volumes in the first and the last entry, past the largest array.
        std::vector<uint8_t> entry(128, 0);
        // Volumes start at sector 3000 = byte 1,536,000, beyond 1024 + 1,048,576, where the
        // largest accepted array ends.
        WriteLE64(&entry[0x20], 3000);
        WriteLE64(&entry[0x28], 3199);
        Put(1024, entry);
        // The last entry is written only when it differs from the first and the array is within
        // the bound, e.g. 256 x 128 puts it at 1024 + 255 * 128 = 33664, and 4 x 512 at 2560.
        if (c.count > 1 && uint64_t(c.count) * c.entrySize <= kMaxGptArray) {
            WriteLE64(&entry[0x20], 3400);
            WriteLE64(&entry[0x28], 3599);
            Put(1024 + int64_t(c.count - 1) * c.entrySize, entry);
        }
        PutFat16(3000, 200);
        PutFat16(3400, 200);

        ReadLog::path = img;
        ReadLog::reads.clear();
        platform::RawDevice::SetFaultHookForTesting(&ReadLog::Hook);
        const SourceDevice d = ReadImage(img);
        platform::RawDevice::SetFaultHookForTesting(nullptr);
        // Counts the reads that begin at the array's byte offset 1024.
        const auto arrayReads = std::count_if(ReadLog::reads.begin(), ReadLog::reads.end(),
                                              [](const std::pair<int64_t, int64_t>& r) { return r.first == 1024; });
        if (c.listed) {
            ExpectRecords(d, {{kFsFat16, 3000 * 512, 200 * 512}, {kFsFat16, 3400 * 512, 200 * 512}});
            EXPECT_EQ(arrayReads, 1);
            // Exactly one read at 1024 of count * entrySize bytes: the whole array at once.
            EXPECT_EQ(std::count(ReadLog::reads.begin(), ReadLog::reads.end(),
                                 std::make_pair(int64_t(1024), int64_t(c.count) * c.entrySize)),
                      1);
        } else {
            EXPECT_TRUE(d.partitions.empty());
            // A refused header must trigger no array read at all.
            EXPECT_EQ(arrayReads, 0);
        }
    }
}

// Tables as the partitioning tool writes them with fewer and with more entries than 128.
TEST(Partitions, GptOf32And256Entries) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mke2fs");
    for (const int entries : {32, 256}) {
        SCOPED_TRACE(entries);
        fixtures::ScratchDir dir("salv-part");
        const std::string img = dir.File("gpt.img");
        ASSERT_TRUE(MakeSparseFile(img, 20 * kMiB));
        ASSERT_TRUE(fixtures::PartitionImage(img, "label: gpt\ntable-length: " + std::to_string(entries) +
                                                      "\nstart=2048, size=16384, type=L\n"
                                                      "start=18432, size=16384, type=L\n"));
        const std::vector<uint8_t> header = fixtures::ReadBytesAt(img, 512, 512);
        ASSERT_EQ(header.size(), 512u);
        // Confirms sfdisk wrote the requested table length, so the case really covers a count
        // other than 128.
        ASSERT_EQ(ReadLE32(&header[0x50]), uint32_t(entries));
        ASSERT_TRUE(FormatRange(img, 2048 * 512, 8 * kMiB, "mkfs.vfat", "-F 16 -s 1"));
        ASSERT_TRUE(FormatRange(img, 18432 * 512, 8 * kMiB, "mke2fs", "-q -F -t ext2 -b 1024 -g 2048"));
        ExpectRecords(ReadImage(img), {{kFsFat16, 2048 * 512, 8 * kMiB}, {kFsExt2, 18432 * 512, 8 * kMiB}});
    }
}

// --- recorder volumes ------------------------------------------------------------------

struct RecorderLayout {
    // first and count are in 512-byte sectors; Build turns them into table entries and byte
    // offsets.
    int64_t first;
    int64_t count;
    // The kind of superblock written at the entry's start, when writeSuperblock is set.
    RecorderKind superblock;
    bool writeSuperblock;
};

class RecorderDisk : public ::testing::Test {
protected:
    void SetUp() override { img = dir.File("dvr.img"); }

    // A sparse disk reaching past the last table entry, with the table at 0 and the
    // superblocks of the entries.
    void Build(bool dhfs, const std::vector<RecorderLayout>& layout, const fixtures::RecorderSuperblock& sb) {
        // At least 4 MiB, growing to the end of the furthest entry, e.g. (4100000 + 4000000) * 512
        // = 4,147,200,000 bytes, left sparse.
        int64_t end = 4 * kMiB;
        std::vector<fixtures::RecorderTableEntry> entries;
        for (const auto& e : layout) {
            entries.push_back({e.first, e.count});
            end = std::max(end, (e.first + e.count) * 512);
        }
        ASSERT_TRUE(MakeSparseFile(img, end));
        // The table always lands at offset 0, in the DHFS or WFS layout as dhfs selects.
        ASSERT_TRUE(WriteBytesAt(img, 0, dhfs ? fixtures::MakeDhfsTable(entries) : fixtures::MakeWfsTable(entries)));
        for (const auto& e : layout) {
            if (!e.writeSuperblock) continue;
            // Each entry gets its own copy of sb with its kind, written at that kind's offset from
            // the entry's first byte.
            fixtures::RecorderSuperblock s = sb;
            s.kind = e.superblock;
            ASSERT_TRUE(WriteBytesAt(img, e.first * 512 + fixtures::RecorderSuperblockOffset(e.superblock),
                                     fixtures::MakeRecorderSuperblock(s)));
        }
    }

    fixtures::ScratchDir dir{"salv-dvr"};
    std::string img;
};

TEST_F(RecorderDisk, DhfsTableGivesOneVolumePerLargeEntry) {
    fixtures::RecorderSuperblock sb;
    sb.unit = 1024;
    sb.unitsPerBlock = 1024;
    sb.dataStartUnits = 100;
    // Zero entries stand for empty table slots and produce no record.
    Build(true,
          {{0x800, 4000000, RecorderKind::Dhfs, true},
           {0, 0, RecorderKind::Dhfs, false},
           {4100000, 4000000, RecorderKind::Dhfs, true},
           {0, 0, RecorderKind::Dhfs, false}},
          sb);
    SourceDevice d = ReadImage(img);
    ExpectRecords(d, {{kFsDhfs, 0x800 * 512, 4000000 * 512LL}, {kFsDhfs, 4100000 * 512LL, 4000000 * 512LL}});
    for (const PartitionRecord& r : d.partitions) {
        // sectorSize follows the superblock unit of 1024, not 512.
        EXPECT_EQ(r.sectorSize, 1024);
        ASSERT_NE(r.geometry, nullptr);
        // 1024 units of 1024 bytes make 1 MiB blocks; data starts 100 units = 102,400 bytes into
        // each volume, and the data size shrinks by the same amount.
        EXPECT_EQ(r.geometry->blockSize, 1024u * 1024u);
        EXPECT_EQ(r.geometry->dataStart, r.start + 100 * 1024);
        EXPECT_EQ(r.geometry->dataSize, r.size - 100 * 1024);
    }
}

TEST_F(RecorderDisk, SmallDhfsEntriesHideEverythingElse) {
    // One entry of 0x1FFFFF sectors, just under 1 GiB, with a DHFS superblock at its start.
    Build(true, {{0x800, 0x1FFFFF, RecorderKind::Dhfs, true}}, {});
    // A WFS superblock at the disk's start is not looked at once the DHFS table matched.
    ASSERT_TRUE(WriteBytesAt(img, 0x3000, fixtures::MakeRecorderSuperblock({RecorderKind::Wfs})));
    ExpectRecords(ReadImage(img), {});
}

TEST_F(RecorderDisk, WfsTableTellsWfsFromWfsExt) {
    // Each listed volume takes its type from the superblock at its start; the third entry has no
    // superblock and is left out.
    Build(false,
          {{0x800, 0x200000, RecorderKind::Wfs, true},
           {0x300000, 0x200000, RecorderKind::WfsExt, true},
           {0x600000, 0x200000, RecorderKind::Wfs, false}},
          {});
    ExpectRecords(ReadImage(img), {{kFsWfs, 0x800 * 512, 0x200000 * 512LL},
                                   {kFsWfsExt, 0x300000 * 512LL, 0x200000 * 512LL}});
}

struct DirectCase {
    const char* label;
    fixtures::RecorderSuperblock sb;
    int32_t code;  // 0: not recognised
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.label; }

class RecorderSuperblockOnWholeDisk : public ::testing::TestWithParam<DirectCase> {};

TEST_P(RecorderSuperblockOnWholeDisk, CoversTheDevice) {
    const DirectCase& c = GetParam();
    fixtures::ScratchDir dir("salv-dvr");
    const std::string img = dir.File("dvr.img");
    // A 3 MiB image with no table; the superblock alone sits at its kind's offset from byte 0.
    ASSERT_TRUE(MakeSparseFile(img, 3 * kMiB));
    ASSERT_TRUE(WriteBytesAt(img, fixtures::RecorderSuperblockOffset(c.sb.kind), fixtures::MakeRecorderSuperblock(c.sb)));
    SourceDevice d = ReadImage(img);
    if (c.code == 0) {
        ExpectRecords(d, {});
        return;
    }
    // The volume spans the whole image. Geometry values are the superblock counts times its unit,
    // and the data size is whatever follows the data start.
    ExpectRecords(d, {{c.code, 0, 3 * kMiB}});
    const auto& g = d.partitions.front().geometry;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->blockSize, c.sb.unit * c.sb.unitsPerBlock);
    EXPECT_EQ(g->secondSize, c.sb.unit * c.sb.secondUnits);
    EXPECT_EQ(g->dataStart, int64_t(c.sb.unit) * c.sb.dataStartUnits);
    EXPECT_EQ(g->dataSize, 3 * kMiB - int64_t(c.sb.unit) * c.sb.dataStartUnits);
}

INSTANTIATE_TEST_SUITE_P(
    Recorders, RecorderSuperblockOnWholeDisk,
    ::testing::Values(
        DirectCase{"dhfs", {RecorderKind::Dhfs, 512, 2048, 8, 64, 100}, kFsDhfs},
        DirectCase{"wfs", {RecorderKind::Wfs, 4096, 16, 2, 16, 1}, kFsWfs},
        DirectCase{"wfsext", {RecorderKind::WfsExt, 512, 20480, 8, 64, 0xFA00000 / 32}, kFsWfsExt},
        DirectCase{"unit_zero", {RecorderKind::Dhfs, 0, 2048, 8, 64, 100}, 0},
        DirectCase{"unit_not_sector_multiple", {RecorderKind::Dhfs, 700, 2048, 8, 64, 100}, 0},
        DirectCase{"block_too_large", {RecorderKind::Wfs, 512, 20481, 8, 64, 100}, 0},
        DirectCase{"no_entries", {RecorderKind::Wfs, 512, 16, 8, 64, 0}, 0},
        DirectCase{"too_many_entries", {RecorderKind::WfsExt, 512, 16, 8, 64, 0x1F400000 / 32 + 1}, 0},
        DirectCase{"data_start_past_the_end", {RecorderKind::Dhfs, 512, 16, 8, 6144, 100}, 0},
        DirectCase{"data_start_overflow", {RecorderKind::Dhfs, 0x200000, 1, 8, 0xFFFFFFFF, 100}, 0}),
    [](const ::testing::TestParamInfo<DirectCase>& info) { return std::string(info.param.label); });

TEST_F(RecorderDisk, SuperblockInsideAPartitionTakesThatPartitionsRange) {
    ASSERT_TRUE(MakeSparseFile(img, 8 * kMiB));
    std::vector<uint8_t> mbr(512, 0);
    // A plain type-0x83 partition of 8192 sectors = 4 MiB, starting at sector 2048 = 1 MiB.
    fixtures::PutMbrEntry(mbr, 0, 0x83, 2048, 8192);
    ASSERT_TRUE(WriteBytesAt(img, 0, mbr));
    fixtures::RecorderSuperblock sb{RecorderKind::Wfs, 512, 16, 8, 64, 100};
    // The WFS superblock goes 0x3000 bytes into the partition.
    ASSERT_TRUE(WriteBytesAt(img, kMiB + 0x3000, fixtures::MakeRecorderSuperblock(sb)));
    SourceDevice d = ReadImage(img);
    // The record keeps the partition's range but takes the recorder type rather than the MBR type.
    ExpectRecords(d, {{kFsWfs, kMiB, 4 * kMiB}});
    // The data start is the partition start plus 64 units of 512 = 32,768 bytes.
    EXPECT_EQ(d.partitions.front().geometry->dataStart, kMiB + 64 * 512);
    EXPECT_EQ(d.partitions.front().geometry->dataSize, 4 * kMiB - 64 * 512);
}
