/*
 * Reads whole-disk facts from a sysfs tree and, for serials and sizes, from the device node
 * itself. Every sysfs path is built by DiskDir from BlockDeviceRoots, so pointing the roots at a
 * fake tree redirects all of those reads, while device-node reads use devPath as given. Attributes
 * come through ReadFileBytes, capped at 64 KiB, and numbers through ParseDecimal and
 * SectorsToBytes. Failures come back as empty strings, zero or skipped entries, never as errors.
 */
#include "platform/block_devices.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// sysfs attributes are small; anything larger is not what we look for.
constexpr size_t kMaxAttributeBytes = 64 * 1024;

// Empty when the file cannot be opened, the same as an empty file. The last partial chunk still
// counts because gcount reports it even when read sets failbit.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string data;
    char buf[4096];
    while (data.size() < kMaxAttributeBytes && in.read(buf, sizeof buf).gcount() > 0) {
        data.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (data.size() > kMaxAttributeBytes) data.resize(kMaxAttributeBytes);
    return data;
}

std::string DiskDir(const std::string& disk, const BlockDeviceRoots& roots) {
    return roots.sysRoot + "/block/" + disk;
}

// Skips leading blanks and reads the leading digits, ignoring whatever follows: " 42 x" gives 42.
// False with no digits or a value above INT64_MAX.
bool ParseDecimal(const std::string& text, int64_t& out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) return false;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tests that v*10+d stays within INT64_MAX before computing it.
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
        v = v * 10 + d;
    }
    if (digits == 0) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// sysfs sizes and starts are in 512-byte units whatever the disk's sector size.
bool SectorsToBytes(const std::string& text, int64_t& bytes) {
    int64_t sectors = 0;
    // Refuses counts whose byte value would overflow; "2048" gives 1048576 bytes.
    if (!ParseDecimal(text, sectors) || sectors > INT64_MAX / 512) return false;
    bytes = sectors * 512;
    return true;
}

std::string DecodeMountEscapes(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only a backslash with three octal digits, the first 0 to 3, is decoded, so \040 gives
        // 4*8 = 32, a space; any other backslash is copied as it is.
        if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::string ReadSysAttribute(const std::string& path) {
    std::string data = ReadFileBytes(path);
    if (!data.empty() && data.back() == '\n') data.pop_back();
    return data;
}

DiskIdentityTexts ReadDiskIdentityTexts(const std::string& disk, const BlockDeviceRoots& roots) {
    const std::string dev = DiskDir(disk, roots) + "/device/";
    DiskIdentityTexts t;
    t.vendor = ReadSysAttribute(dev + "vendor");
    t.product = ReadSysAttribute(dev + "model");
    // Each field falls back on its own, so vendor may be empty while product is set.
    if (t.product.empty()) t.product = ReadSysAttribute(dev + "name");
    t.revision = ReadSysAttribute(dev + "rev");
    if (t.revision.empty()) t.revision = ReadSysAttribute(dev + "firmware_rev");
    return t;
}

std::string ReadAtaIdentifySerial(const std::string& devPath) {
    // O_NONBLOCK keeps the open from waiting on the device; the fstat check below limits the ioctl
    // to block devices.
    int fd = ::open(devPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string serial;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        unsigned char cdb[16] = {};
        cdb[0] = 0x85;         // ATA PASS-THROUGH(16)
        cdb[1] = 4 << 1;       // PIO data-in
        cdb[2] = 0x0E;         // from device, length in blocks, length in sector count
        cdb[6] = 1;            // one sector
        cdb[14] = 0xEC;        // IDENTIFY DEVICE
        unsigned char data[512] = {};
        unsigned char sense[32] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.cmd_len = sizeof cdb;
        io.cmdp = cdb;
        io.dxfer_len = sizeof data;
        io.dxferp = data;
        io.mx_sb_len = sizeof sense;
        io.sbp = sense;
        io.timeout = 3000;
        // The data is used only when the ioctl, SCSI status, host status and low driver-status
        // bits all show success and resid shows some bytes came back.
        if (::ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 &&
            (io.driver_status & 0x0F) == 0 && io.resid < static_cast<int>(sizeof data)) {
            // Each word's byte 2w+1 goes before byte 2w: word 10 gives byte 21 then byte 20, so
            // ten words give up to 20 characters.
            for (int w = 10; w < 20; ++w) {
                serial.push_back(static_cast<char>(data[2 * w + 1]));
                serial.push_back(static_cast<char>(data[2 * w]));
            }
            serial = serial.substr(0, serial.find('\0'));
        }
    }
    ::close(fd);
    return serial;
}

std::string ReadSysfsSerial(const std::string& disk, const BlockDeviceRoots& roots) {
    const std::string base = DiskDir(disk, roots);
    std::string page = ReadFileBytes(base + "/device/vpd_pg80");
    if (page.size() > 4) {
        // Bytes 2 and 3 hold the page length, high byte first: a page with 0x00, 0x14 there yields
        // bytes 4 to 23.
        size_t len = (static_cast<uint8_t>(page[2]) << 8) | static_cast<uint8_t>(page[3]);
        // The min keeps a stated length larger than the bytes read from reaching past the data.
        std::string text = page.substr(4, std::min(len, page.size() - 4));
        text = text.substr(0, text.find('\0'));
        if (!text.empty()) return text;
    }
    std::string text = ReadSysAttribute(base + "/device/serial");
    if (text.empty()) text = ReadSysAttribute(base + "/serial");
    return text.substr(0, text.find('\0'));
}

int64_t DiskSizeBytes(const std::string& disk, const std::string& devPath, const BlockDeviceRoots& roots) {
    if (!devPath.empty()) {
        int fd = ::open(devPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st {};
            uint64_t bytes = 0;
            bool ok = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 &&
                      bytes <= static_cast<uint64_t>(INT64_MAX);
            ::close(fd);
            // Falls to the sysfs size when devPath is empty, cannot be opened, is not a block
            // device or reports more than INT64_MAX.
            if (ok) return static_cast<int64_t>(bytes);
        }
    }
    int64_t bytes = 0;
    if (SectorsToBytes(ReadSysAttribute(DiskDir(disk, roots) + "/size"), bytes)) return bytes;
    return 0;
}

std::string DiskDevNumber(const std::string& disk, const BlockDeviceRoots& roots) {
    return ReadSysAttribute(DiskDir(disk, roots) + "/dev");
}

std::vector<DiskPartitionInfo> ListDiskPartitions(const std::string& disk, const BlockDeviceRoots& roots) {
    std::vector<DiskPartitionInfo> parts;
    const std::string base = DiskDir(disk, roots);
    DIR* d = ::opendir(base.c_str());
    if (!d) return parts;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Only entries starting with the disk's name are partitions, so sda1 is kept while queue
        // or holders are skipped; one without a readable start is dropped below.
        if (n == "." || n == ".." || n.rfind(disk, 0) != 0) continue;
        const std::string dir = base + "/" + n;
        DiskPartitionInfo p;
        p.name = n;
        if (!SectorsToBytes(ReadSysAttribute(dir + "/start"), p.startBytes)) continue;
        p.dev = ReadSysAttribute(dir + "/dev");
        parts.push_back(std::move(p));
    }
    ::closedir(d);
    // Length first keeps sda2 before sda10, which plain string order would reverse.
    std::sort(parts.begin(), parts.end(), [](const DiskPartitionInfo& a, const DiskPartitionInfo& b) {
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.name < b.name;
    });
    return parts;
}

std::map<std::string, std::string> ReadMountPoints(const std::string& mountInfoPath) {
    std::map<std::string, std::string> rootMounts, anyMounts;
    std::ifstream in(mountInfoPath);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options ...
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        if (!(fields >> id >> parent >> dev >> root >> mountPoint)) continue;
        mountPoint = DecodeMountEscapes(mountPoint);
        // emplace keeps the first entry per device, so a later mount of the same device never
        // replaces it.
        if (root == "/") rootMounts.emplace(dev, mountPoint);
        anyMounts.emplace(dev, mountPoint);
    }
    // Devices with no root mount get their first mount of any root; those already present keep
    // theirs.
    for (auto& [dev, mp] : anyMounts) rootMounts.emplace(dev, mp);
    return rootMounts;
}

}  // namespace platform
