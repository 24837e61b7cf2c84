// Pictures so large, with so many reference frames, that the check's decoders
// together do not fit in its picture memory while its first decoder alone
// does: that decoder judges them, the counts carry the weaker words, and an
// intact file is repaired, not told as partly recovered.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/media_times.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// 3840x2160 10-bit 4:2:2 H.265 with 8 reference frames: one decoder's
// pictures fit in 512 MiB, the two that judge H.265 together do not.
std::string Make(const TempDir& dir, const std::string& name, int frames) {
    const std::string path = dir / name;
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=3840x2160:rate=25 "
                          "-frames:v " + std::to_string(frames) +
                              " -c:v libx265 -preset ultrafast -x265-params log-level=error:ref=8:bframes=0:keyint=25 "
                              "-pix_fmt yuv422p10le -f mp4 {out}",
                          path)
               ? path
               : std::string();
}

TEST(LargePictureCheck, FirstDecoderJudgesWhereTheSecondDoesNotFit) {
    TempDir dir;
    const std::string original = Make(dir, "original.mp4", 4), reference = Make(dir, "reference.mp4", 2);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const auto pictures = PacketsOf(original, "v:0");
    ASSERT_EQ(pictures.size(), 4u);
    const auto hashes = DecodedFrameHashes(original);
    struct Case {
        const char* name;
        size_t garbled;  // picture whose middle 64 bytes are random; 0: none
        uint64_t leastClean;
    };
    const Case cases[] = {{"intact", 0, 4}, {"picture 2 garbled", 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = ReadAll(original);
        ZeroMovieHeader(file);
        if (c.garbled > 0) {
            const auto& p = pictures[c.garbled];
            uint32_t x = 99;
            for (int64_t i = p.pos + p.size / 2; i < p.pos + p.size / 2 + 64; ++i) {
                x = x * 1103515245u + 12345u;
                file[size_t(i)] = uint8_t(x >> 16);
            }
        }
        CheckedRepair checked;
        RepairChecked(dir.Path(), c.garbled > 0 ? "garbled" : "intact", file, reference, hashes, checked);
        const RepairOutcome& r = checked.result;
        const std::string all = checked.sink.Joined();
        ASSERT_TRUE(fs::exists(checked.out)) << all;
        EXPECT_EQ(r.filesDone, 1) << all;
        EXPECT_EQ(r.frames, 4u) << all;
        EXPECT_LE(r.cleanFrames, checked.exact) << all;
        EXPECT_GE(r.cleanFrames, c.leastClean) << all;
        EXPECT_EQ(r.seenFrames, r.cleanFrames) << "judged by one decoder: no error seen\n" << all;
        EXPECT_NE(all.find("judged by FFmpeg's decode alone"), std::string::npos) << all;
        EXPECT_EQ(all.find("not decoded"), std::string::npos) << all;
    }
}

// Intact H.265 clips of pictures past the usual levels' sizes (4096x2304,
// 8192x4320), repaired from their own reference: every frame comes out right
// and is counted clean.
TEST(LargePictureCheck, IntactHugeHevcPicturesComeBackWhole) {
    TempDir dir;
    for (const char* size : {"4096x2304", "8192x4320"}) {
        SCOPED_TRACE(size);
        const std::string original = dir / (std::string(size) + ".mp4");
        ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" +
                                       std::string(size) +
                                       ":rate=25 -frames:v 2 -c:v libx265 -preset ultrafast -b:v 200k -tag:v hvc1 "
                                       "-x265-params log-level=error:keyint=2 -pix_fmt yuv420p -f mp4 {out}",
                                   original))
            << "ffmpeg failed";
        const auto hashes = DecodedFrameHashes(original);
        ASSERT_EQ(hashes.size(), 2u);
        Bytes file = ReadAll(original);
        ZeroMovieHeader(file);
        CheckedRepair checked;
        RepairChecked(dir.Path(), std::string(size) + "_damaged", file, original, hashes, checked);
        const RepairOutcome& r = checked.result;
        const std::string all = checked.sink.Joined();
        ASSERT_TRUE(fs::exists(checked.out)) << all;
        EXPECT_EQ(r.filesDone, 1) << all;
        EXPECT_EQ(r.frames, 2u) << all;
        EXPECT_EQ(checked.exact, 2u) << all;
        EXPECT_EQ(r.cleanFrames, 2u) << all;
    }
}

}  // namespace
