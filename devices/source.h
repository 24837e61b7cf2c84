#pragma once
#include <array>
#include <functional>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/raw_device.h"
#include "platform/task_file.h"

// Status of the last open or read of a source.
constexpr int32_t kSourceOk = 50002;
constexpr int32_t kSourceFailed = 50003;

constexpr int32_t kSourceKindNone = 0;
constexpr int32_t kSourceKindDrive = 2;
constexpr int32_t kSourceKindImage = 3;

// Access the callers name; every open is read-only whatever they ask for.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;

// Data area of a recorder volume (file-system codes 21 to 23), plus the cluster
// layout that the camera device selection reads for ordinary volumes.
struct VolumeGeometry {
    uint32_t blockSize = 0;
    uint32_t secondSize = 0;
    int64_t dataStart = 0;
    int64_t dataSize = 0;
    // Camera form: volume kind, cluster size and the byte offset of cluster 0.
    int32_t volumeKind = 0;
    uint32_t clusterSize = 0;
    int64_t clusterZeroOffset = 0;
};

struct PartitionRecord {
    int32_t type = 0;
    int32_t sectorSize = 0;
    int64_t start = 0;
    int64_t size = 0;
    std::array<char, 30> name{};
    std::array<char, 30> label{};
    // Data area for types 21 to 23; cluster layout for NTFS, FAT, exFAT and HFS+.
    std::shared_ptr<VolumeGeometry> geometry;
    // Where the system has the partition mounted, whole; the name field holds as
    // much of it as fits.
    std::string mountPoint;

    std::string Name() const { return std::string(name.data()); }
    // The mount point when mounted, else the name.
    std::string DisplayName() const { return mountPoint.empty() ? Name() : mountPoint; }
    std::string Label() const { return std::string(label.data()); }
};

// One drive or disk image of the device list.
struct SourceDevice {
    // Drive: vendor, product and revision; image: the full path (kept whole).
    std::string name;
    // Drive: serial number; image: the file name without its extension.
    std::string serial;
    int32_t sectorSize = 512;
    int32_t number = -1;
    int32_t kind = kSourceKindNone;
    int64_t size = 0;
    // Drive: the /dev path the drive number maps to (filled by enumeration).
    std::string devicePath;
    std::list<PartitionRecord> partitions;
    // Stable id of the entry within its device list.
    uint64_t id = 0;
};

struct SourceHandle {
    int32_t status = kSourceOk;
    int64_t failedOffset = 0;
    int32_t kind = kSourceKindNone;
    // errno of the last failed open, 0 after a successful one.
    int32_t openError = 0;
    // The last failed read found the end of the source (a read that returned no byte).
    bool failedAtEnd = false;
    std::unique_ptr<platform::RawDevice> device;

    SourceHandle() = default;
    ~SourceHandle();
    SourceHandle(const SourceHandle&) = delete;
    SourceHandle& operator=(const SourceHandle&) = delete;
    bool IsOpen() const { return device != nullptr; }
};

// Opens the source for reading only; status 50002 on success, 50003 otherwise.
void OpenSourceDevice(SourceHandle& h, const SourceDevice& d, uint32_t access = GENERIC_READ);
void CloseSourceDevice(SourceHandle& h);
// Reads length bytes at offset; unaligned requests go through sector reads for
// their partial sectors, whole sectors are read straight into the buffer.
// A length <= 0 or a negative offset fails without touching the buffer.
// delivered, when given, receives how many bytes from the start of the request
// came from the source (fewer than length when the source ends first).
int32_t ReadDeviceBytes(SourceHandle& h, const SourceDevice* d, int64_t offset, void* buffer, int32_t length,
                        int32_t* delivered = nullptr);
int64_t GetSourceFileSize(SourceHandle& h);
// Source bytes that could not be read.
struct UnreadableRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const UnreadableRange&) const = default;
};
// Adds a range, joined to the last one when it follows it directly.
void AddUnreadableRange(std::vector<UnreadableRange>& ranges, uint64_t offset, uint64_t length);
// "offset N length M, offset ..." of every range, at most 64 of them and then
// how many more there are.
std::string UnreadableRangesText(const std::vector<UnreadableRange>& ranges);
// Reads length bytes at offset into buffer; a read that fails is tried again
// sector by sector, and the sectors that still fail are zeros in the buffer and
// added to unreadable (when given). After kSkipAfterFailures failed sectors in a
// row the re-read jumps ahead, kFirstSkip bytes and twice as far after each
// further failure (at most kLargestSkip). At the first good sector (or the end
// of the buffer) it reads the bytes jumped over sector by sector, backwards from
// there and forwards from where the jumps began, each until a sector fails;
// what lies between those two is zeros and unreadable, as are the sectors the
// jumps landed on that failed. Then it goes on sector by sector. Bytes past the
// end of the source are zeros, but are not counted as unreadable.
// stopRequested, when given, is asked before each sector of the re-read: true
// ends it there, the rest of the buffer zeros and not counted. Returns the bytes
// at the start that came from the source or were read as zeros (length, unless
// the source ended or Stop came).
constexpr int kSkipAfterFailures = 8;
constexpr uint64_t kFirstSkip = 65536;
constexpr uint64_t kLargestSkip = 4 << 20;
int64_t ReadSourceZeroFilled(SourceHandle& h, const SourceDevice* d, uint64_t offset, uint8_t* buffer,
                             int32_t length, std::vector<UnreadableRange>* unreadable,
                             const std::function<bool()>& stopRequested = {});
// Copies length bytes of the source at offset to out at its position: one read
// up to 1 MiB, else chunks of up to 1 MiB from sector borders with stopRequested
// asked before each. Bytes that cannot be read are written as zeros, keeping the
// layout, and their ranges added to unreadable when given. False when a write failed.
bool CopySourceRange(SourceHandle& h, const SourceDevice* d, uint64_t offset, int64_t length,
                     platform::TaskFile& out, const std::function<bool()>& stopRequested,
                     std::vector<UnreadableRange>* unreadable = nullptr);
