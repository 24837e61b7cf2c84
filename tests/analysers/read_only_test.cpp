// Every descriptor the engine holds on the evidence is read-only. File permissions
// cannot show that when the tests run as root (a 0444 file opens for writing), so the
// access mode of every descriptor on the image is looked at while it is being read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devices/enumeration.h"
#include "fixtures/family_task_run.h"
#include "fixtures/image_tools.h"
#include "fixtures/sxcctv_image.h"
#include "platform/raw_device.h"

using namespace fixtures;

namespace {

// The access mode (O_RDONLY, O_WRONLY or O_RDWR) of every descriptor of this process
// that is open on the file at path, whatever name it was opened by.
std::vector<int> AccessModesOn(const std::string& path) {
    std::vector<int> modes;
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return modes;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return modes;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        struct stat st {};
        if (fd == ::dirfd(dir) || ::fstat(fd, &st) != 0) continue;
        if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
        modes.push_back(::fcntl(fd, F_GETFL) & O_ACCMODE);
    }
    ::closedir(dir);
    return modes;
}

// At every read of a source, the modes of the descriptors open on the image.
struct Watch {
    static inline std::string image;
    static inline std::vector<int> modes;
    static bool Hook(const std::string&, int64_t, int64_t) {
        for (int m : AccessModesOn(image)) modes.push_back(m);
        return false;
    }
};

}  // namespace

TEST(ReadOnlySources, EveryDescriptorOnTheEvidenceIsReadOnly) {
    SxcctvImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const std::string image = img.image->Path();
    const auto before = ReadAll(image);

    // The check itself sees a descriptor opened for writing, even as root.
    {
        const int fd = ::open(image.c_str(), O_RDWR);
        if (fd >= 0) {
            EXPECT_EQ(AccessModesOn(image), std::vector<int>{O_RDWR});
            ::close(fd);
        }
    }

    FamilyTaskRun run(image, img.size, img.dir.File("task"), 45, 1, "dav");
    // A fake block tree whose only disk is the image.
    ScratchDir tree("salv-ro");
    platform::BlockDeviceRoots roots{tree.File("sys"), tree.File("dev"), tree.File("mountinfo")};
    ASSERT_TRUE(WriteTextFile(roots.sysRoot + "/block/sda/device/model", "EVIDENCE\n"));
    ASSERT_TRUE(WriteTextFile(roots.sysRoot + "/block/sda/size", std::to_string(img.size / 512) + "\n"));
    std::filesystem::create_directories(roots.devRoot);
    std::filesystem::create_symlink(image, roots.devRoot + "/sda");
    SourceDeviceList list;
    std::vector<uint8_t> preview(4096);

    struct Step {
        const char* what;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"task start", [&] { run.StartParseWithStop(); }},
        {"load", [&] { run.engine.LoadTask(); }},
        {"continue", [&] { EXPECT_EQ(run.engine.ContinueParse(), 0); }},
        {"load after continue", [&] { run.engine.LoadTask(); }},
        {"export",
         [&] {
             ASSERT_FALSE(run.engine.files.empty());
             EXPECT_EQ(run.Export(run.engine.files.begin()->second, img.dir.File("out")).result, 0);
         }},
        {"preview",
         [&] {
             const ClipFileRecord& f = run.engine.files.begin()->second;
             run.engine.ReadPreviewStream(&f, 100, preview.data(), int32_t(preview.size()));
         }},
        {"enumeration", [&] { EnumerateDrives(list, roots); }},
        {"image load", [&] { AddImageFile(list, image, "evidence"); }},
    };
    Watch::image = image;
    platform::RawDevice::SetFaultHookForTesting(&Watch::Hook);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Watch::modes.clear();
        step.run();
        Watch::Hook({}, 0, 0);  // what stays open after the step (the load reads nothing)
        EXPECT_FALSE(Watch::modes.empty()) << "no descriptor on the image seen";
        for (int mode : Watch::modes) EXPECT_EQ(mode, O_RDONLY);
    }
    platform::RawDevice::SetFaultHookForTesting(nullptr);
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_EQ(ReadAll(image), before);
}
