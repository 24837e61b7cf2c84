#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/raw_device.h"

namespace platform {

// Identity texts of a whole disk as sysfs gives them (line end removed, not decoded).
struct DiskIdentityTexts {
    std::string vendor;    // device/vendor
    std::string product;   // device/model, else device/name (MMC)
    std::string revision;  // device/rev, else device/firmware_rev (NVMe)
};

// One partition of a whole disk: <sys>/block/<disk>/<part>.
struct DiskPartitionInfo {
    std::string name;
    int64_t startBytes = 0;  // start x 512
    std::string dev;         // "major:minor"
};

// Contents of a sysfs attribute with one trailing line end removed; "" when unreadable.
std::string ReadSysAttribute(const std::string& path);

DiskIdentityTexts ReadDiskIdentityTexts(const std::string& disk, const BlockDeviceRoots& roots);

// Serial text from the ATA IDENTIFY DEVICE data (words 10 to 19, high byte first),
// asked through SG_IO ATA PASS-THROUGH(16) on a read-only open. "" when none answers.
std::string ReadAtaIdentifySerial(const std::string& devPath);

// Serial text that sysfs holds: device/vpd_pg80 after its 4-byte header, else
// device/serial (NVMe, MMC), else the disk's own serial attribute (virtio). Raw, not cleaned.
std::string ReadSysfsSerial(const std::string& disk, const BlockDeviceRoots& roots);

// BLKGETSIZE64 of devPath when it is a block device, else <sys>/block/<disk>/size x 512;
// 0 when both fail.
int64_t DiskSizeBytes(const std::string& disk, const std::string& devPath, const BlockDeviceRoots& roots);

// "major:minor" of a whole disk; "" when unknown.
std::string DiskDevNumber(const std::string& disk, const BlockDeviceRoots& roots);

// Partitions of a whole disk in name order.
std::vector<DiskPartitionInfo> ListDiskPartitions(const std::string& disk, const BlockDeviceRoots& roots);

// Mount point per "major:minor" from a mountinfo file: the first mount of the
// device's root, else its first mount. Escapes (\040 and the like) are decoded.
std::map<std::string, std::string> ReadMountPoints(const std::string& mountInfoPath);

}  // namespace platform
