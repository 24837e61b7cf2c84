/*
 * Checks the platform layer in a scratch directory. ListWholeDisks and DrivePathForNumber are run
 * over a fake block-device tree, where each entry is a folder that may hold a device link and a
 * size file. TaskFile is taken through open, write, seek, read and truncate on a real file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>

#include "platform/raw_device.h"
#include "platform/task_file.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // The process id and the object's address keep two live TempDirs apart.
        path = fs::temp_directory_path() / ("salv-plat-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

void Touch(const fs::path& p, const std::string& text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(BlockDevices, WholeDisksInNaturalOrderSkippingVirtualOnes) {
    TempDir t;
    auto blk = t.path / "block";
    for (const char* n : {"sdb", "sda", "sdaa", "sdz", "nvme0n1", "mmcblk0", "vda"}) {
        fs::create_directories(blk / n / "device");
        Touch(blk / n / "size", "100\n");
    }
    // These get a device link but no size file, and none of them may appear in the list.
    for (const char* n : {"ram0", "zram0", "dm-0", "md0", "sr0", "fd0"}) {
        fs::create_directories(blk / n / "device");
    }
    // Loop entries have no device link and count only with a nonzero size: loop0 (0) is dropped
    // and loop1 (2048) is listed last.
    fs::create_directories(blk / "loop0");
    Touch(blk / "loop0" / "size", "0\n");
    fs::create_directories(blk / "loop1");
    Touch(blk / "loop1" / "size", "2048\n");
    fs::create_directories(blk / "nodev");  // no device link: not a disk

    platform::BlockDeviceRoots roots{t.path.string(), "/devx", "/nonexistent"};
    auto disks = platform::ListWholeDisks(roots);
    // Among the sd names the shorter sort first, so sdz comes before sdaa.
    std::vector<std::string> want{"sda", "sdb", "sdz", "sdaa", "nvme0n1", "mmcblk0", "vda", "loop1"};
    EXPECT_EQ(disks, want);
    // Numbers index the list from zero under the device root: 3 gives sdaa, and 8 is one past the
    // eight disks.
    EXPECT_EQ(platform::DrivePathForNumber(3, roots), "/devx/sdaa");
    EXPECT_EQ(platform::DrivePathForNumber(8, roots), "");
    EXPECT_EQ(platform::DrivePathForNumber(-1, roots), "");
}

TEST(TaskFile, CreateWriteSeekReadAndSetLength) {
    TempDir t;
    auto p = (t.path / "a.bin").string();
    platform::TaskFile f;
    ASSERT_TRUE(f.Open(p, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite));
    ASSERT_TRUE(f.Write("hello world", 11));
    EXPECT_EQ(f.Position(), 11);
    EXPECT_EQ(f.Length(), 11);
    ASSERT_TRUE(f.Seek(6));
    // Zeroed so that the five bytes read are followed by a terminator for EXPECT_STREQ.
    char buf[16] = {};
    EXPECT_EQ(f.Read(buf, 16), 5);
    EXPECT_STREQ(buf, "world");
    ASSERT_TRUE(f.SetLength(5));
    EXPECT_EQ(f.Length(), 5);
    f.Close();
    EXPECT_FALSE(f.Open((t.path / "missing").string(), platform::TaskFile::ModeReadWrite));
    EXPECT_FALSE(f.Write("x", 1));
}
