#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A source opened for reading only. Evidence is never opened for writing.
class RawDevice {
public:
    RawDevice() = default;
    ~RawDevice();
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    // False on failure, with errno telling why.
    bool OpenReadOnly(const std::string& path);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // One positioned read; returns the bytes read (0 at the end), -1 on error.
    int64_t ReadAt(int64_t offset, void* buf, int64_t n);
    // File size from fstat, block device size from BLKGETSIZE64; -1 on failure.
    int64_t Size() const;

    // Tests make chosen reads fail: the hook gets the path, offset and length
    // and returns true to fail the read. Null removes it.
    using FaultHook = bool (*)(const std::string& path, int64_t offset, int64_t length);
    static void SetFaultHookForTesting(FaultHook hook);
    // Tests make chosen opens fail: the hook gets the path and returns the errno
    // value to fail with, 0 to open. Null removes it.
    using OpenFaultHook = int (*)(const std::string& path);
    static void SetOpenFaultHookForTesting(OpenFaultHook hook);

private:
    int fd_ = -1;
    std::string path_;
};

// Where the block-device layer looks; tests point these at a fake tree.
struct BlockDeviceRoots {
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::string mountInfo = "/proc/self/mountinfo";
};

// Whole-disk names under <sys>/block in natural order (sda..sdz, sdaa, then others);
// the position in this list is the drive number.
std::vector<std::string> ListWholeDisks(const BlockDeviceRoots& roots);
// "/dev/<name>" of drive number n, or "" when there is no such drive.
std::string DrivePathForNumber(int number, const BlockDeviceRoots& roots);
// Roots used by the engine's own opens of drive numbers.
BlockDeviceRoots DefaultBlockDeviceRoots();
void SetDefaultBlockDeviceRoots(const BlockDeviceRoots& roots);

}  // namespace platform
