/*
 * Finds the volumes on one device and appends them to its partition records. The walk reads the
 * MBR's four primary entries and follows extended boot record chains, one GPT and any slice labels
 * that entries point to. It probes each range it finds for a known file system or a recorder
 * volume, and finally probes the device start itself. All fields are read through a bounds-checked
 * View, so a short or garbage buffer yields zeros rather than reads past its end. A read budget, a
 * cap on extended boot records and a single GPT read bound the work; reaching a bound stops the
 * walk and leaves a note.
 */
#include "devices/partitions.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace {

// Bounds-checked field reader over one read buffer; outside it every field is 0.
struct View {
    const uint8_t* p = nullptr;
    size_t n = 0;

    // An offset past the end gives an empty view whose fields all read 0. A probe at a fixed
    // offset into a short buffer then simply fails to match.
    View At(size_t off) const { return off <= n ? View{p + off, n - off} : View{p, 0}; }
    // Written as n - off >= len so that a huge len cannot wrap the sum.
    bool Has(size_t off, size_t len) const { return off <= n && n - off >= len; }
    uint8_t U8(size_t off) const { return Has(off, 1) ? p[off] : 0; }
    uint16_t Le16(size_t off) const { return Has(off, 2) ? ReadLE16(p + off) : 0; }
    uint32_t Le32(size_t off) const { return Has(off, 4) ? ReadLE32(p + off) : 0; }
    uint64_t Le64(size_t off) const { return Has(off, 8) ? ReadLE64(p + off) : 0; }
    uint16_t Be16(size_t off) const { return Has(off, 2) ? ReadBE16(p + off) : 0; }
    uint32_t Be32(size_t off) const { return Has(off, 4) ? ReadBE32(p + off) : 0; }
    uint64_t Be64(size_t off) const { return Has(off, 8) ? ReadBE64(p + off) : 0; }
    // Compares the bytes of s without its terminating NUL.
    bool Text(size_t off, const char* s) const {
        size_t len = std::strlen(s);
        return Has(off, len) && std::memcmp(p + off, s, len) == 0;
    }
};

// Products and sums of values read from a disk, refused when they leave 0..INT64_MAX.
bool MulSize(uint64_t a, uint64_t b, int64_t& out) {
    uint64_t r = 0;
    // Results above INT64_MAX are refused too, so every size stays a valid int64_t.
    if (__builtin_mul_overflow(a, b, &r) || r > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(r);
    return true;
}

// A negative sum is refused, so a start read from the disk never becomes a negative offset.
bool AddOffset(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out) && out >= 0; }

int32_t SectorSizeOf(const SourceDevice& d) {
    // Accepts only 512 to 4096 in steps of 512. Anything else, such as 520 or 0, is treated as
    // 512.
    return (d.sectorSize >= 512 && d.sectorSize <= 4096 && d.sectorSize % 512 == 0) ? d.sectorSize : 512;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F; }

void AppendRecord(SourceDevice& d, PartitionRecord r, int& counter) {
    r.name.fill(0);
    // Names run Partition0, Partition1 and onward, in the order records are appended during one
    // walk. snprintf cuts a name that does not fit the field.
    std::snprintf(r.name.data(), r.name.size(), "Partition%d", counter);
    d.partitions.push_back(std::move(r));
    ++counter;
}

// Cluster layout for the camera device selection; none when the values make no sense.
std::shared_ptr<VolumeGeometry> ClusterGeometry(int32_t kind, uint64_t clusterSize, int64_t volumeStart,
                                                uint64_t dataStartBytes) {
    // A cluster size of zero, or one beyond 32 bits, gives no geometry; the record is still kept
    // without it.
    if (clusterSize == 0 || clusterSize > UINT32_MAX) return nullptr;
    int64_t dataStart = 0, zero = 0;
    if (dataStartBytes > static_cast<uint64_t>(INT64_MAX) ||
        !AddOffset(volumeStart, static_cast<int64_t>(dataStartBytes), dataStart))
        return nullptr;
    // Cluster numbering of FAT and exFAT starts at 2.
    int64_t back = (kind == kFsFat32 || kind == kFsFat16 || kind == kFsExfat) ? int64_t(clusterSize) * 2 : 0;
    // clusterZeroOffset is where cluster 0 would lie, so cluster N starts at clusterZeroOffset + N
    // x clusterSize. For a FAT volume at 1048576 with its data area 16384 bytes in and 4096-byte
    // clusters, it is 1056768, and cluster 2 starts at 1064960. A negative result gives no
    // geometry.
    if (__builtin_sub_overflow(dataStart, back, &zero) || zero < 0) return nullptr;
    auto g = std::make_shared<VolumeGeometry>();
    g->volumeKind = kind;
    g->clusterSize = static_cast<uint32_t>(clusterSize);
    g->clusterZeroOffset = zero;
    return g;
}

// Checks for 0xAA55 in the last two bytes of the first 512.
bool BootSectorMark(const View& b) { return b.Le16(0x1FE) == 0xAA55; }

bool SaneBytesPerSector(uint16_t bps) { return bps >= 512 && bps % 512 == 0; }

// --- file-system probes: each fills r and returns true on a match -----------------

bool ProbeNtfs(const View& b, PartitionRecord& r) {
    uint16_t bps = b.Le16(0x0B);
    // The fields at 0x10, 0x11 and 0x16 must be zero, the field at 0x1C must be non-zero, and
    // "NTFS" must stand at offset 3.
    if (!BootSectorMark(b) || !SaneBytesPerSector(bps) || b.U8(0x10) != 0 || b.Le16(0x11) != 0 ||
        b.Le16(0x16) != 0 || b.Le32(0x1C) == 0 || !b.Text(3, "NTFS"))
        return false;
    int64_t size = 0;
    uint64_t sectors = b.Le64(0x28);
    if (!MulSize(bps, sectors, size)) return false;
    r.type = kFsNtfs;
    r.sectorSize = bps;
    r.size = size;
    uint8_t spc = b.U8(0x0D);
    // The sectors-per-cluster byte is a plain count up to 0x80, and a negative power of two from
    // 0xE1 upward: 0xF4 means 2^12 sectors. Values in between give 0, and so no geometry.
    uint64_t clusterSectors = spc <= 0x80 ? spc : (spc >= 0xE1 ? uint64_t(1) << (256 - spc) : 0);
    // NTFS clusters are numbered from 0 at the volume start, so there is no data offset.
    r.geometry = ClusterGeometry(kFsNtfs, clusterSectors * bps, r.start, 0);
    return true;
}

bool ProbeFat32(const View& b, PartitionRecord& r) {
    uint16_t bps = b.Le16(0x0B);
    uint8_t fats = b.U8(0x10);
    if (!BootSectorMark(b) || (fats != 1 && fats != 2) || !SaneBytesPerSector(bps) || b.Le16(0x11) != 0 ||
        b.Le16(0x16) != 0 || !b.Text(0x52, "FAT32"))
        return false;
    // Reserved sectors plus the FATs must lie inside the volume (no 32-bit wrap).
    uint64_t total = b.Le32(0x20);
    uint64_t dataStart = uint64_t(b.Le16(0x0E)) + uint64_t(fats) * b.Le32(0x24);
    if (total <= dataStart) return false;
    r.type = kFsFat32;
    r.sectorSize = bps;
    r.size = static_cast<int64_t>(total * bps);
    // The cluster size is sectors per cluster times bytes per sector. The data area begins after
    // the reserved sectors and the FATs.
    r.geometry = ClusterGeometry(kFsFat32, uint64_t(b.U8(0x0D)) * bps, r.start, dataStart * bps);
    return true;
}

bool ProbeFat16(const View& b, PartitionRecord& r) {
    uint16_t bps = b.Le16(0x0B);
    // This probe requires exactly 512 root directory entries at 0x11.
    if (!BootSectorMark(b) || b.Le16(0x11) != 512 || !SaneBytesPerSector(bps) || !b.Text(0x36, "FAT16"))
        return false;
    uint64_t sectors = b.Le32(0x20);
    // The 32-bit total is used when it is set; otherwise the 16-bit total at 0x13 is used.
    if (sectors == 0) sectors = b.Le16(0x13);
    r.type = kFsFat16;
    r.sectorSize = bps;
    r.size = static_cast<int64_t>(sectors * bps);
    // Root entries are 32 bytes each, rounded up to whole sectors: 512 entries at 512 bytes per
    // sector take 32 sectors.
    uint64_t rootSectors = (uint64_t(b.Le16(0x11)) * 32 + bps - 1) / bps;
    // The data start in sectors is the reserved sectors, then each FAT, then the root directory.
    // With 1 reserved sector and two FATs of 200 sectors, it is 1 + 400 + 32 = 433.
    uint64_t dataStart = uint64_t(b.Le16(0x0E)) + uint64_t(b.U8(0x10)) * b.Le16(0x16) + rootSectors;
    r.geometry = ClusterGeometry(kFsFat16, uint64_t(b.U8(0x0D)) * bps, r.start, dataStart * bps);
    return true;
}

bool ProbeExfat(const View& b, PartitionRecord& r) {
    if (!BootSectorMark(b) || !b.Text(3, "EXFAT")) return false;
    // Bytes 0x0B to 0x3F must all be zero.
    for (size_t i = 0x0B; i <= 0x3F; ++i)
        if (b.U8(i) != 0) return false;
    // Sector sizes of 512 to 4096 bytes; other shift counts are not exFAT.
    uint8_t shift = b.U8(0x6C);
    if (shift < 9 || shift > 12) return false;
    int64_t size = 0;
    // The volume length in sectors (0x48) times the sector size.
    if (!MulSize(uint64_t(1) << shift, b.Le64(0x48), size)) return false;
    r.type = kFsExfat;
    r.sectorSize = 1 << shift;
    r.size = size;
    uint8_t clusterShift = b.U8(0x6D);
    // A cluster of at most 2^25 bytes fits ClusterGeometry's 32-bit limit. A larger shift keeps
    // the record but without geometry. The heap offset at 0x58 counts sectors.
    if (shift + clusterShift <= 25) {
        uint64_t heap = uint64_t(b.Le32(0x58)) << shift;
        r.geometry = ClusterGeometry(kFsExfat, uint64_t(1) << (shift + clusterShift), r.start, heap);
    }
    return true;
}

bool ProbeExt(const View& s, int64_t a, PartitionRecord& r) {
    uint32_t logBlock = s.Le32(0x18);
    // s points 1024 bytes into the volume. Besides the magic at 0x38, the field at 0x48 must be 0
    // and the field at 0x58 must be at least 128.
    if (s.Le16(0x38) != 0xEF53 || s.Le32(0x48) != 0 || s.Le16(0x58) < 128) return false;
    // The shift is a count read from the disk: only block sizes that fit 32 bits.
    if (logBlock > 21) return false;
    // logBlock 21 gives 2^31-byte blocks, the largest accepted.
    uint64_t blockSize = uint64_t(1024) << logBlock;
    uint32_t perGroup = s.Le32(0x20);
    uint64_t blocks = (uint64_t(s.Le32(0x150)) << 32) | s.Le32(0x04);
    uint64_t freeBlocks = (uint64_t(s.Le32(0x158)) << 32) | s.Le32(0x0C);
    // The counts must agree with each other: free blocks fewer than all blocks, and one group
    // smaller than the volume.
    if (perGroup == 0 || s.Le32(0x28) == 0 || s.Le32(0x10) > s.Le32(0x00) || freeBlocks >= blocks ||
        perGroup >= blocks)
        return false;
    int64_t start = a;
    if (uint16_t group = s.Le16(0x5A); group != 0) {
        // A backup superblock: the volume starts that many groups earlier, never before the device.
        int64_t back = 0;
        // A non-zero group number at 0x5A moves the start back. For example, group 1 with 32768
        // blocks per group of 4096 bytes moves it back by 134217728 bytes.
        if (!MulSize(uint64_t(group) * perGroup, blockSize, back) || __builtin_sub_overflow(a, back, &start) ||
            start < 0)
            return false;
    }
    int64_t size = 0;
    if (!MulSize(s.Le32(0x04), blockSize, size)) return false;
    bool journal = (s.Le32(0x5C) & 0x4) != 0;
    bool extents = (s.Le32(0x60) & 0x40) != 0;
    // The journal flag decides first: without it the volume is ext2 whatever its other flags say.
    // With it, the extents flag separates ext3 from ext4.
    r.type = !journal ? kFsExt2 : (!extents ? kFsExt3 : kFsExt4);
    // The start is replaced because a superblock found this way can belong to a volume that begins
    // earlier.
    r.start = start;
    r.size = size;
    return true;
}

bool ProbeXfs(const View& b, PartitionRecord& r) {
    if (!b.Text(0, "XFSB")) return false;
    uint8_t l1 = b.U8(0x79), l2 = b.U8(0x7A), l3 = b.U8(0x7B);
    // Each of the three log sizes must be at most 15 and must match the big-endian size stored for
    // it. The group headers must follow at 0x200 and 0x400.
    if (l1 > 15 || l2 > 15 || l3 > 15) return false;
    if (b.Be16(0x66) != (1u << l1) || b.Be16(0x68) != (1u << l2) || b.Be16(0x6A) != (1u << l3) ||
        b.U8(0xC0) > 4 || !b.Text(0x200, "XAGF") || !b.Text(0x400, "XAGI"))
        return false;
    int64_t size = 0;
    // Data blocks (0x08) times block size (0x04).
    if (!MulSize(b.Be64(0x08), b.Be32(0x04), size)) return false;
    r.type = kFsXfs;
    r.sectorSize = b.Be16(0x66);
    r.size = size;
    return true;
}

bool ProbeReiser(const View& s, PartitionRecord& r) {
    // s points 64 KiB into the volume. The two later magic texts also need 's' at 0x3C.
    bool magic = s.Text(0x34, "ReIsErFs") ||
                 ((s.Text(0x34, "ReIsEr2F") || s.Text(0x34, "ReIsEr3F")) && s.U8(0x3C) == 's');
    if (!magic) return false;
    r.type = kFsReiser;
    // Block count times block size.
    r.size = static_cast<int64_t>(uint64_t(s.Le32(0x00)) * s.Le16(0x2C));
    return true;
}

bool HfsBlockSizeOk(const View& s) {
    uint32_t bs = s.Be32(0x14);
    return bs != 0 && bs % 512 == 0;
}

bool ProbeHfsFamily(const View& s, PartitionRecord& r) {
    auto hfsPlus = [&](char second, uint16_t version) {
        uint32_t bs = s.Be32(0x28);
        return s.U8(0) == 'H' && s.U8(1) == static_cast<uint8_t>(second) && s.Be32(0x30) < s.Be32(0x2C) &&
               bs != 0 && bs % 512 == 0 && bs < 0x10000 && s.Be16(0x02) == version;
    };
    // A plain HFS volume has nothing at 0x7C. A volume with "H+" there falls through to the third
    // case.
    if (s.Text(0, "BD") && s.Le16(0x7C) == 0 && HfsBlockSizeOk(s)) {
        r.type = kFsHfs;
        r.size = static_cast<int64_t>(uint64_t(s.Be32(0x14)) * s.Be16(0x12));
        return true;
    }
    // Covers "H+" at version 4 and "HX" at version 5. Free blocks must be fewer than total blocks,
    // and the block size must be a multiple of 512 below 64 KiB.
    if (hfsPlus('+', 4) || hfsPlus('X', 5)) {
        uint32_t bs = s.Be32(0x28);
        r.type = kFsHfsPlus;
        r.size = static_cast<int64_t>(uint64_t(bs) * s.Be32(0x2C));
        r.geometry = ClusterGeometry(kFsHfsPlus, bs, r.start, 0);
        return true;
    }
    if (s.Text(0, "BD") && s.U8(0x7C) == 'H' && s.U8(0x7D) == '+' && HfsBlockSizeOk(s)) {
        r.type = kFsHfsEmbedded;
        r.size = static_cast<int64_t>(uint64_t(s.Be32(0x14)) * s.Be16(0x12));
        return true;
    }
    return false;
}

bool ProbeFileSystems(const View& b, int64_t a, PartitionRecord& r) {
    // The probes run in this order and the first match wins. ext and HFS read 1024 bytes in, and
    // Reiser 64 KiB in.
    return ProbeNtfs(b, r) || ProbeFat32(b, r) || ProbeFat16(b, r) || ProbeExfat(b, r) ||
           ProbeExt(b.At(1024), a, r) || ProbeXfs(b, r) || ProbeReiser(b.At(0x10000), r) ||
           ProbeHfsFamily(b.At(1024), r);
}

// --- recorder volumes --------------------------------------------------------------

enum class RecorderKind { Dhfs, Wfs, WfsExt };

constexpr uint32_t kDhfsSignature = 0x55AA55AA;
constexpr uint32_t kWfsSignature = 0x789ABCDE;
constexpr int64_t kDhfsSuperblock = 0x4400;
constexpr int64_t kWfsSuperblock = 0x3000;
// Recorder table entries shorter than this many sectors are skipped.
constexpr int64_t kMinRecorderSectors = 0x200000;

// Checks a recorder superblock and, when it holds, makes the record a recorder
// volume of the given start and size with its data area.
bool ApplyRecorderSuperblock(const View& sb, RecorderKind kind, int64_t start, int64_t size, PartitionRecord& r) {
    // The extended layout moves the signature 8 bytes further in and the entry count 4 bytes
    // further in.
    size_t sigAt = kind == RecorderKind::WfsExt ? 0x150 : 0x148;
    size_t countAt = kind == RecorderKind::WfsExt ? 0x50 : 0x4C;
    uint32_t signature = kind == RecorderKind::Dhfs ? kDhfsSignature : kWfsSignature;
    uint64_t unit = sb.Le32(0x2C);
    // unit is the sector size; block, the data offset and the second size are counts of units. A
    // unit of 512 with a count of 2048 gives 1 MiB blocks, under the 0xA00000 limit.
    uint64_t block = uint64_t(sb.Le32(0x30)) * unit;
    uint64_t entries = uint64_t(sb.Le32(countAt)) * 32;
    if (sb.Le32(sigAt) != signature || unit == 0 || unit % 512 != 0 || block == 0 || block > 0xA00000 ||
        entries == 0 || entries > 0x1F400000)
        return false;
    // The data area must start inside the volume.
    uint64_t dataOffset = uint64_t(sb.Le32(0x48)) * unit;
    int64_t dataStart = 0;
    if (size <= 0 || start < 0 || dataOffset >= static_cast<uint64_t>(size) ||
        !AddOffset(start, static_cast<int64_t>(dataOffset), dataStart))
        return false;
    auto g = std::make_shared<VolumeGeometry>();
    g->blockSize = static_cast<uint32_t>(block);
    uint64_t second = uint64_t(sb.Le32(0x40)) * unit;
    // A second size that does not fit 32 bits is stored as 0.
    g->secondSize = second <= UINT32_MAX ? static_cast<uint32_t>(second) : 0;
    g->dataStart = dataStart;
    // The data area runs from its offset to the end of the volume.
    g->dataSize = size - static_cast<int64_t>(dataOffset);
    r.type = kind == RecorderKind::Dhfs ? kFsDhfs : (kind == RecorderKind::Wfs ? kFsWfs : kFsWfsExt);
    g->volumeKind = r.type;
    r.sectorSize = static_cast<int32_t>(unit);
    r.start = start;
    r.size = size;
    r.geometry = std::move(g);
    return true;
}

struct TableEntry {
    int64_t first = 0;
    int64_t count = 0;
};

bool DhfsTable(const View& b, TableEntry (&e)[4]) {
    for (int i = 0; i < 4; ++i) {
        // Reads four 64-byte entries, each marked with 34 at +0x14. The signature word at 0x3D34
        // follows right after them.
        size_t at = 0x3C34 + 64 * size_t(i);
        if (b.Le32(at + 0x14) != 34) return false;
        e[i] = {static_cast<int64_t>(b.Le64(at + 0x30)), static_cast<int64_t>(b.Le64(at + 0x38))};
    }
    return b.Le32(0x3D34) == kDhfsSignature;
}

bool WfsTable(const View& b, TableEntry (&e)[4]) {
    for (int i = 0; i < 4; ++i) {
        size_t at = 0x2838 + 64 * size_t(i);
        // Entries are marked with 24 at +0x1C. There is no signature word, so the superblock read
        // later decides.
        if (b.Le32(at + 0x1C) != 24) return false;
        e[i] = {static_cast<int64_t>(b.Le64(at + 0x00)), static_cast<int64_t>(b.Le64(at + 0x08))};
    }
    return true;
}

// --- the walk over one device ------------------------------------------------------

// One device's tables and probes with a bounded total of work: every read counts
// against one budget, extended boot records of all chains share one visited set
// and one cap, and the GPT is read at most once. On reaching a bound the walk
// stops with what it has and keeps a note for the log.
class PartitionWalk {
public:
    PartitionWalk(SourceHandle& h, SourceDevice& d) : h_(h), d_(d), ss_(SectorSizeOf(d)) {}

    void ReadPartitions();
    const std::string& Note() const { return note_; }

private:
    bool Read(int64_t offset, uint8_t* buffer, size_t length);
    void Stop(const std::string& why);
    void HandleEntry(uint8_t type, uint32_t first, uint32_t count, int64_t base);
    void ReadExtendedPartitions(int64_t bootRecord, int64_t extendedBase);
    void ReadGptPartitions();
    void ReadSliceLabel(int64_t offset);
    void ProbeVolume(int64_t start, int64_t size, bool wholeDevice = false);
    void ReadRecorderTable(const TableEntry (&e)[4], bool dhfs);

    SourceHandle& h_;
    SourceDevice& d_;
    const int32_t ss_;
    int counter_ = 0;
    // Counts read calls, not bytes.
    int readsLeft_ = kPartitionReadBudget;
    bool stopped_ = false;
    bool gptRead_ = false;
    std::set<int64_t> bootRecords_;
    std::vector<uint8_t> probeBuffer_;
    std::string note_;
};

bool PartitionWalk::Read(int64_t offset, uint8_t* buffer, size_t length) {
    // Once stopped, every read fails, which ends the remaining work of each loop.
    if (stopped_) return false;
    if (readsLeft_ <= 0) {
        Stop("need more than " + std::to_string(kPartitionReadBudget) + " reads");
        return false;
    }
    // Every attempt uses up budget, including failed reads and reads at negative offsets.
    --readsLeft_;
    return offset >= 0 && ReadDeviceBytes(h_, &d_, offset, buffer, static_cast<int32_t>(length)) == kSourceOk;
}

void PartitionWalk::Stop(const std::string& why) {
    if (stopped_) return;
    stopped_ = true;
    const std::string& device = d_.devicePath.empty() ? d_.name : d_.devicePath;
    // Only the first reason is kept.
    note_ = "Partition tables of " + device + " " + why + "; the volumes found so far are listed";
}

// Appends one record per large enough entry whose superblock passes.
void PartitionWalk::ReadRecorderTable(const TableEntry (&e)[4], bool dhfs) {
    for (const TableEntry& entry : e) {
        int64_t start = 0, size = 0, sbAt = 0;
        // Entry fields count device sectors. The superblock lies kDhfsSuperblock or kWfsSuperblock
        // bytes into the entry's range.
        if (entry.count < kMinRecorderSectors || entry.first < 0 || !MulSize(uint64_t(entry.first), ss_, start) ||
            !MulSize(uint64_t(entry.count), ss_, size) ||
            !AddOffset(start, dhfs ? kDhfsSuperblock : kWfsSuperblock, sbAt))
            continue;
        uint8_t sector[512] = {};
        if (!Read(sbAt, sector, sizeof sector)) continue;
        View sb{sector, sizeof sector};
        PartitionRecord r;
        // A WFS entry is tried with the plain layout first, then the extended one.
        bool ok = dhfs ? ApplyRecorderSuperblock(sb, RecorderKind::Dhfs, start, size, r)
                       : (ApplyRecorderSuperblock(sb, RecorderKind::Wfs, start, size, r) ||
                          ApplyRecorderSuperblock(sb, RecorderKind::WfsExt, start, size, r));
        if (ok) AppendRecord(d_, std::move(r), counter_);
    }
}

void PartitionWalk::HandleEntry(uint8_t type, uint32_t first, uint32_t count, int64_t base) {
    int64_t start = 0;
    // first counts sectors from base, the record that holds this entry. An overflowing start drops
    // the entry.
    if (!AddOffset(base, int64_t(first) * ss_, start)) return;
    const int64_t size = int64_t(count) * ss_;
    switch (type) {
        // 0xEE entries lead to the GPT.
        case 0xEE:
            ReadGptPartitions();
            break;
        case 0xBF:
        case 0x82:
        case 0xA5:
        case 0xA6:
        case 0xA9:
        case 0x8E:
            // These types are skipped without any read.
            break;
        case 0x63:
            // 0x63 entries are read as a slice label.
            ReadSliceLabel(start);
            break;
        default:
            ProbeVolume(start, size);
            break;
    }
}

void PartitionWalk::ReadExtendedPartitions(int64_t b, int64_t e) {
    if (bootRecords_.count(b) != 0) return;  // a chain pointing back
    // The cap counts every boot record visited, across all chains of the walk.
    if (static_cast<int>(bootRecords_.size()) >= kMaxExtendedBootRecords) {
        Stop("hold more than " + std::to_string(kMaxExtendedBootRecords) + " extended boot records");
        return;
    }
    bootRecords_.insert(b);
    std::vector<uint8_t> buf(4096, 0);
    if (!Read(b, buf.data(), buf.size())) return;
    View v{buf.data(), buf.size()};
    for (int i = 0; i < 4 && !stopped_; ++i) {
        size_t at = 446 + 16 * size_t(i);
        uint8_t type = v.U8(at + 4);
        uint32_t first = v.Le32(at + 8), count = v.Le32(at + 12);
        if (type == 0 || count == 0) continue;
        if (IsExtended(type)) {
            int64_t next = 0;
            // A link to the next boot record is relative to e, the start of the first extended
            // partition. The recursion follows the chain, bounded by the visited set and the cap.
            if (first != 0 && AddOffset(e, int64_t(first) * ss_, next)) ReadExtendedPartitions(next, e);
            continue;
        }
        // Data entries are relative to their own boot record b.
        HandleEntry(type, first, count, b);
    }
}

void PartitionWalk::ReadGptPartitions() {
    // One GPT per device, however many entries point at it.
    if (gptRead_) return;
    gptRead_ = true;
    std::vector<uint8_t> header(4096, 0);
    // The header is read from the second sector.
    if (!Read(ss_, header.data(), header.size())) return;
    View hv{header.data(), header.size()};
    // Any count, entries of 128 x 2^n bytes, the array no larger than kMaxGptArray.
    const uint32_t count = hv.Le32(0x50), entrySize = hv.Le32(0x54);
    if (count == 0 || entrySize < 128 || (entrySize & (entrySize - 1)) != 0 || entrySize > kMaxGptArray ||
        count > kMaxGptArray / entrySize)
        return;
    // For example, 128 entries of 128 bytes make a 16384-byte array.
    std::vector<uint8_t> entries(size_t(count) * entrySize, 0);
    // The entry array is read from the third sector on.
    if (!Read(2 * int64_t(ss_), entries.data(), entries.size())) return;
    View ev{entries.data(), entries.size()};
    for (size_t i = 0; i < count && !stopped_; ++i) {
        uint64_t first = ev.Le64(i * entrySize + 0x20), last = ev.Le64(i * entrySize + 0x28);
        // Skips unused entries (both LBAs 0), one-sector entries and reversed ranges. last is
        // inclusive, hence the + 1.
        if (last <= first) continue;
        int64_t start = 0, size = 0;
        if (!MulSize(first, ss_, start) || !MulSize(last - first + 1, ss_, size)) continue;
        ProbeVolume(start, size);
    }
}

void PartitionWalk::ReadSliceLabel(int64_t offset) {
    std::vector<uint8_t> buf(8192, 0);
    if (!Read(offset, buf.data(), buf.size())) return;
    View v{buf.data(), buf.size()};
    // Both magic words must match, at offsets 4 and 0x9C.
    if (v.Le32(4) != 0xCA5E600Du || v.Le32(0x9C) != 0x600DDEEEu) return;
    const uint64_t bps = v.Le32(0x24);
    // A label without a usable sector size would only probe the device start again.
    if (bps == 0 || bps % 512 != 0) return;
    const uint64_t logical = v.Le32(0x28);
    for (size_t k = 0; k < 16 && !stopped_; ++k) {
        int64_t start = 0, size = 0;
        // Slice k's start (0xDC + 12k) is added to the label's offset at 0x28, and both are scaled
        // by the label's sector size rather than the device's.
        if (!MulSize(logical + v.Le32(0xDC + 12 * k), bps, start) || !MulSize(v.Le32(0xE0 + 12 * k), bps, size))
            continue;
        ProbeVolume(start, size);
    }
}

void PartitionWalk::ProbeVolume(int64_t a, int64_t size, bool wholeDevice) {
    // A negative start is dropped without a read.
    if (a < 0) return;
    // One buffer serves every probe of the walk.
    std::vector<uint8_t>& buf = probeBuffer_;
    // 2050 sectors reach every offset probed here: the 64 KiB Reiser superblock, the recorder
    // tables and superblocks, and the XFS headers.
    buf.assign(static_cast<size_t>(ss_) * 2050, 0);
    // The probe of the whole device always runs, whatever the tables cost.
    const bool read = wholeDevice
                          ? ReadDeviceBytes(h_, &d_, a, buf.data(), static_cast<int32_t>(buf.size())) == kSourceOk
                          : Read(a, buf.data(), buf.size());
    // A failed read gives no record.
    if (!read) return;
    const View b{buf.data(), buf.size()};

    PartitionRecord r;
    r.sectorSize = ss_;
    r.start = a;
    r.size = size;
    // A file-system match ends the probe, so the same range is never also read as a recorder
    // table.
    if (ProbeFileSystems(b, a, r)) {
        AppendRecord(d_, std::move(r), counter_);
        return;
    }

    TableEntry entries[4];
    // A recorder table here lists further volumes, each checked with its own superblock read.
    if (DhfsTable(b, entries)) {
        ReadRecorderTable(entries, true);
        return;
    }
    if (WfsTable(b, entries)) {
        ReadRecorderTable(entries, false);
        return;
    }

    // A superblock at the range's start: the whole device, or the range itself.
    const int64_t start = wholeDevice ? 0 : a;
    const int64_t length = wholeDevice ? d_.size : size;
    // Last comes a recorder superblock at the start of the range itself; for the whole device, it
    // spans the device's full size.
    if (ApplyRecorderSuperblock(b.At(kDhfsSuperblock), RecorderKind::Dhfs, start, length, r) ||
        ApplyRecorderSuperblock(b.At(kWfsSuperblock), RecorderKind::Wfs, start, length, r) ||
        ApplyRecorderSuperblock(b.At(kWfsSuperblock), RecorderKind::WfsExt, start, length, r)) {
        AppendRecord(d_, std::move(r), counter_);
    }
}

void PartitionWalk::ReadPartitions() {
    std::vector<uint8_t> buf(8192, 0);
    // A failed read of the first 8192 bytes ends the walk before even the whole-device probe.
    if (!Read(0, buf.data(), buf.size())) return;
    View v{buf.data(), buf.size()};
    for (int i = 0; i < 4 && !stopped_; ++i) {
        size_t at = 446 + 16 * size_t(i);
        uint8_t type = v.U8(at + 4);
        uint32_t first = v.Le32(at + 8), count = v.Le32(at + 12);
        if (type == 0 || count == 0) continue;
        if (IsExtended(type)) {
            // The first extended entry is both the first boot record and the base that later links
            // count from.
            if (first != 0) ReadExtendedPartitions(int64_t(first) * ss_, int64_t(first) * ss_);
            continue;
        }
        // Primary entries are relative to the device start.
        HandleEntry(type, first, count, 0);
    }
    // Runs even after a bound has stopped the walk, so a device without a table that is itself a
    // volume or a recorder disk is still probed.
    ProbeVolume(0, 0, true);
}

}  // namespace

std::string ReadPartitions(SourceHandle& h, SourceDevice& d) {
    // The budget, the caps and the name counter start anew with each call.
    PartitionWalk walk(h, d);
    walk.ReadPartitions();
    // Empty when no bound was reached.
    return walk.Note();
}
