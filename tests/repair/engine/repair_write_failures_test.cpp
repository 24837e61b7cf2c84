// A repair whose output cannot be written says why and how far it came, and
// its summary keeps the frames the file holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/mp4_files.h"
#include "fixtures/small_mounts.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

TEST(RepairWriteFailures, OutputThatCannotBeWrittenSaysWhyAndKeepsTheFramesFound) {
    TempDir dir;
    const std::string clip = MakeClip({.frames = 60}, dir.Str(), "cam");
    ASSERT_FALSE(clip.empty());
    auto readOnly = SmallMount::ReadOnly();
    const FullFolder full(4096);  // smaller than the output
    struct Case {
        const char* name;
        std::string target;
        std::string why;
        std::function<void(const std::function<void()>&)> run;
    };
    std::vector<Case> cases{{"full", full.Path(),
                             full.Reason() + " after 4096 bytes written; the partial file removed",
                             [&](const std::function<void()>& body) { full.Run(body); }}};
    if (readOnly)
        cases.push_back({"read-only", readOnly->Path(), "Read-only file system; nothing written",
                         [](const std::function<void()>& body) { body(); }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectingSink sink;
        CRepairJob job;
        job.FrameWindow = &sink;
        job.TargetPath = c.target;
        RepairOutcome result;
        c.run([&] { result = RunRepairJob(job, ListOf(kRepairMp4, {clip}), ListOf(kRepairMp4, {clip})); });

        const std::string out = c.target + "/cam_repaired.mp4";
        EXPECT_EQ(result.filesDone, 0);
        EXPECT_EQ(result.filesFailed, 1);
        EXPECT_TRUE(sink.HasRedLine("Cannot write " + out + ": " + c.why + "; 60 frames found, none kept"))
            << sink.Joined();
        EXPECT_FALSE(fs::exists(out));
        // The summary counts the 60 frames, none of them written.
        EXPECT_EQ(result.frames, 60u);
        EXPECT_EQ(result.notWritten, 60u);
        ASSERT_FALSE(sink.lines.empty());
        const auto& [last, colour] = sink.lines.back();
        EXPECT_EQ(last.rfind("Repair finished: 0 of 1 files repaired; 0 of 60 frames ", 0), 0u) << last;
        EXPECT_NE(last.find(", 60 not written"), std::string::npos) << last;
        EXPECT_EQ(colour, 255u);
    }
    if (!readOnly) GTEST_SKIP() << "the read-only case needs a read-only mount, refused here";
}
