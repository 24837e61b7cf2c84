/*
 * Opens sources read-only for positioned reads and lists whole disks under a sysfs tree in the
 * order that defines drive numbers. RawDevice holds one descriptor and its path. Two process-wide
 * hooks, stored atomically and shared by every instance, let tests fail chosen opens and reads.
 * ListWholeDisks filters and sorts the block folder entries, and DrivePathForNumber indexes a
 * fresh listing. The default roots sit behind a mutex and are copied out whole.
 */
#include "platform/raw_device.h"
#include "platform/posix_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
std::atomic<RawDevice::FaultHook> g_faultHook{nullptr};
std::atomic<RawDevice::OpenFaultHook> g_openFaultHook{nullptr};
}

RawDevice::~RawDevice() { Close(); }

void RawDevice::SetFaultHookForTesting(FaultHook hook) { g_faultHook.store(hook); }

void RawDevice::SetOpenFaultHookForTesting(OpenFaultHook hook) { g_openFaultHook.store(hook); }

bool RawDevice::OpenReadOnly(const std::string& path) {
    // Closes any earlier descriptor first, so reopening never leaks one and a failed open leaves
    // the object closed.
    Close();
    if (OpenFaultHook hook = g_openFaultHook.load()) {
        // A nonzero hook result fails the open with that errno before the file is touched.
        if (const int error = hook(path); error != 0) {
            errno = error;
            return false;
        }
    }
    const int fd = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = fd;
    // path_ is what the read fault hook is given.
    path_ = path;
    return true;
}

void RawDevice::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int64_t RawDevice::ReadAt(int64_t offset, void* buf, int64_t n) {
    if (fd_ < 0 || offset < 0 || n < 0) return -1;
    // A hooked failure returns -1 without reading or touching buf.
    if (FaultHook hook = g_faultHook.load(); hook && hook(path_, offset, n)) return -1;
    return PReadFull(fd_, buf, n, offset);
}

int64_t RawDevice::Size() const {
    if (fd_ < 0) return -1;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        // A block device's size comes from BLKGETSIZE64 rather than from st_size.
        if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0) return static_cast<int64_t>(bytes);
        return -1;
    }
    return st.st_size;
}

namespace {

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// sd*, hd*, vd*, xvd* sort first by name length then name (sda..sdz, sdaa);
// the rest (nvme, mmcblk, ...) follow in natural order.
int FamilyRank(const std::string& n) {
    // Ranks: sd 0, hd 1, nvme 2, mmcblk 3, vd 4, xvd 5, anything else 6; lower ranks sort first.
    if (StartsWith(n, "sd")) return 0;
    if (StartsWith(n, "hd")) return 1;
    if (StartsWith(n, "nvme")) return 2;
    if (StartsWith(n, "mmcblk")) return 3;
    if (StartsWith(n, "vd")) return 4;
    if (StartsWith(n, "xvd")) return 5;
    return 6;
}

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            // Digit runs compare as numbers: nvme2n1 comes before nvme10n1 because "2" is shorter
            // than "10".
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && std::isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
            while (j2 < b.size() && std::isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
            std::string na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
            // Strips leading zeros but keeps one digit, so "000" becomes "0"; "01" and "1" then
            // compare equal and the scan moves on.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size() - 1));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size() - 1));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // Equal up to here: the one with fewer characters left comes first.
    return a.size() - i < b.size() - j;
}

bool DiskLess(const std::string& a, const std::string& b) {
    int ra = FamilyRank(a), rb = FamilyRank(b);
    if (ra != rb) return ra < rb;
    // These families use length then bytes, so sdz comes before sdaa.
    if (ra == 0 || ra == 1 || ra == 4 || ra == 5) {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
    return NaturalLess(a, b);
}

std::mutex g_rootsMutex;
BlockDeviceRoots g_roots;

}  // namespace

std::vector<std::string> ListWholeDisks(const BlockDeviceRoots& roots) {
    std::vector<std::string> names;
    std::string blockDir = roots.sysRoot + "/block";
    DIR* d = ::opendir(blockDir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (StartsWith(n, "ram") || StartsWith(n, "zram") || StartsWith(n, "dm-") || StartsWith(n, "md") ||
            StartsWith(n, "sr") || StartsWith(n, "fd"))
            continue;
        std::string base = blockDir + "/" + n;
        if (StartsWith(n, "loop")) {
            std::string size = ReadFirstLine(base + "/size");
            // Loop devices count only when their size reads as something other than empty or "0".
            if (size.empty() || size == "0") continue;
        } else {
            struct stat st {};
            // Other entries count only when a device entry exists under them.
            if (::stat((base + "/device").c_str(), &st) != 0) continue;
        }
        names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end(), DiskLess);
    return names;
}

std::string DrivePathForNumber(int number, const BlockDeviceRoots& roots) {
    if (number < 0) return {};
    auto disks = ListWholeDisks(roots);
    // The number indexes a fresh scan, so it names another disk if disks come or go between calls;
    // with sda, sdb and nvme0n1, 2 gives devRoot + "/nvme0n1".
    if (static_cast<size_t>(number) >= disks.size()) return {};
    return roots.devRoot + "/" + disks[static_cast<size_t>(number)];
}

BlockDeviceRoots DefaultBlockDeviceRoots() {
    std::lock_guard<std::mutex> lock(g_rootsMutex);
    return g_roots;
}

void SetDefaultBlockDeviceRoots(const BlockDeviceRoots& roots) {
    std::lock_guard<std::mutex> lock(g_rootsMutex);
    g_roots = roots;
}

}  // namespace platform
