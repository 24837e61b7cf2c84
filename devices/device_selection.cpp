/*
 * Turns a device, or one of its partition records, into a range of 512-byte sectors to read, and
 * converts such ranges to bytes with overflow checks. A recorder volume selects only its data
 * area, with its own block size. Each range is clipped to the device's size.
 */
#include "devices/device_selection.h"

#include <algorithm>

namespace {

constexpr int64_t kSector = 512;

bool IsRecorderVolume(int32_t type) { return type == 21 || type == 22 || type == 23; }

}  // namespace

DeviceSelection SelectWholeDevice(std::shared_ptr<SourceDevice> device) {
    DeviceSelection sel;
    if (!device) return sel;
    sel.blockSize = kDefaultSelectionBlock;
    // A negative size counts as 0, and a partial last sector is dropped: 1000 bytes give 1 sector.
    sel.sectorCount = std::max<int64_t>(device->size, 0) / kSector;
    sel.source = std::move(device);
    return sel;
}

DeviceSelection SelectPartition(std::shared_ptr<SourceDevice> device, const PartitionRecord& p) {
    DeviceSelection sel;
    if (!device) return sel;
    const VolumeGeometry* g = IsRecorderVolume(p.type) ? p.geometry.get() : nullptr;
    if (g) {
        sel.startSector = g->dataStart / kSector;
        sel.sectorCount = g->dataSize / kSector;
        // A block size of 0 from a damaged superblock would stall every read loop.
        sel.blockSize = g->blockSize != 0 ? g->blockSize : kDefaultSelectionBlock;
    } else {
        sel.startSector = p.start / kSector;
        sel.sectorCount = p.size / kSector;
        sel.blockSize = kDefaultSelectionBlock;
    }
    // This is the partition's own start, even when the sectors begin at a recorder data area
    // further in.
    sel.byteOffset = p.start;
    // Never past the device's end, and never a negative range from a bad table.
    const int64_t deviceSectors = std::max<int64_t>(device->size, 0) / kSector;
    if (sel.startSector < 0) {
        sel.startSector = 0;
        sel.sectorCount = 0;
    }
    // room is the number of sectors from the start to the device's end, or 0 when the start lies
    // beyond it. With 1000 device sectors, a start of 900 and a count of 200, the count becomes
    // 100.
    const int64_t room = std::max<int64_t>(deviceSectors - std::min(sel.startSector, deviceSectors), 0);
    sel.sectorCount = std::clamp<int64_t>(sel.sectorCount, 0, room);
    sel.source = std::move(device);
    return sel;
}

bool SectorsToBytes(int64_t sectors, int64_t& bytes) {
    int64_t out = 0;
    // Fails above INT64_MAX / 512 sectors, where the byte count would wrap.
    if (sectors < 0 || __builtin_mul_overflow(sectors, kSector, &out)) return false;
    bytes = out;
    return true;
}

bool SelectionByteRange(const DeviceSelection& sel, int64_t& start, int64_t& length) {
    int64_t s = 0;
    int64_t n = 0;
    if (!SectorsToBytes(sel.startSector, s) || !SectorsToBytes(sel.sectorCount, n)) return false;
    start = s;
    length = n;
    return true;
}
