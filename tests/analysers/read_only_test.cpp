// Every descriptor the engine holds on the evidence is read-only: the access mode of
// every descriptor on the image is looked at while it is being read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devices/device_selection.h"
#include "devices/enumeration.h"
#include "fixtures/descriptor_watch.h"
#include "fixtures/family_task_run.h"
#include "fixtures/image_tools.h"
#include "fixtures/sxcctv_image.h"

using namespace fixtures;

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
        {"system detection",
         [&] {
             run.device->size = img.size;
             run.engine.detectionSampleWindow = 32768;  // a few windows are enough here
             run.engine.DetectDvrSystem(SelectWholeDevice(run.device), -1, -1);
         }},
    };
    {
        DescriptorWatch watch(image);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.run();
            watch.Look();  // what stays open after the step (the load reads nothing)
            const std::vector<int> modes = watch.TakeModes();
            EXPECT_FALSE(modes.empty()) << "no descriptor on the image seen";
            for (int mode : modes) EXPECT_EQ(mode, O_RDONLY);
        }
    }
    EXPECT_EQ(list.Size(), 2u);

    EXPECT_EQ(ReadAll(image), before);
}

// Every family of the dispatch table through a whole task, fast and deep: start,
// load, export, preview and continue, over the first recordings of the image.
TEST(ReadOnlySources, EveryFamilyOpensTheEvidenceReadOnly) {
    SxcctvImage img;
    ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
    const std::string image = img.dir.File("head.img");
    const std::vector<uint8_t> bytes = img.image->Bytes(0, std::min<int64_t>(img.size, 256 * 1024));
    WriteAll(image, bytes);
    for (int type : FamilyVideoTypes()) {
        for (uint8_t mode : {0, 1}) {
            SCOPED_TRACE("type " + std::to_string(type) + ", mode " + std::to_string(mode));
            FamilyTaskRun run(image, int64_t(bytes.size()), img.dir.File("task"), uint8_t(type), mode);
            DescriptorWatch watch(image);
            run.engine.StartParse();
            run.engine.LoadTask();
            ExportAndPreview(run.engine, img.dir.File("out"), 2);
            run.engine.ContinueParse();
            watch.Look();
            const std::vector<int> modes = watch.TakeModes();
            EXPECT_FALSE(modes.empty()) << "no descriptor on the image seen";
            for (int m : modes) EXPECT_EQ(m, O_RDONLY);
        }
    }
    EXPECT_EQ(ReadAll(image), bytes);
}
