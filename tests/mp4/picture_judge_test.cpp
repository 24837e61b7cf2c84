// One picture judged on its own: a key picture of a real clip is clean behind
// its own sets; damage inside it, a set that codes a far larger picture than
// its bytes pay for, and a stop each keep it from counting.
#include <gtest/gtest.h>

#include <atomic>

#include "common/bytes.h"
#include "common/sequence_set.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/picture_judge.h"
#include "media/reference_reader.h"

using fixtures::Bytes;

namespace {

struct KeyPicture {
    bool hevc = false;
    std::array<ParameterSetList, 3> sets;
    Bytes sample;
};

bool FirstKeyPicture(bool hevc, const std::string& dir, KeyPicture& out, const std::string& x265 = "") {
    const std::string path = dir + (hevc ? "/h265" + x265 + ".mp4" : "/h264.mp4");
    const std::string codec = hevc ? "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error" + x265
                                   : "-c:v libx264 -preset ultrafast";
    if (!fixtures::RunQuiet("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                            "-frames:v 1 " +
                            codec + " -pix_fmt yuv420p -f mp4 '" + path + "'"))
        return false;
    const Bytes file = fixtures::ReadAll(path);
    const Bytes moov = fixtures::MoovOf(file);
    bool isHevc = false;
    if (moov.empty() || !VideoEntrySets(moov.data(), moov.size(), isHevc, out.sets) || isHevc != hevc) return false;
    const auto packets = fixtures::FfprobeVideoPackets(path);
    if (packets.empty()) return false;
    out.hevc = hevc;
    out.sample.assign(file.begin() + long(packets[0].pos), file.begin() + long(packets[0].pos + packets[0].size));
    return true;
}

}  // namespace

TEST(PictureJudge, KeyPictureCleanUnlessDamagedDeclinedOrStopped) {
    fixtures::TempDir dir;
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "H.265" : "H.264");
        KeyPicture key;
        ASSERT_TRUE(FirstKeyPicture(hevc, dir.Str(), key)) << "ffmpeg failed";
        JudgeBudget budget;
        const PictureVerdict clean = JudgePicture(hevc, key.sets, key.sample.data(), key.sample.size(), 4, budget);
        EXPECT_TRUE(clean.Clean());

        // A run of zeros in the middle of the slice: bytes no encoder writes.
        Bytes zeros = key.sample;
        ASSERT_GT(zeros.size(), 200u);
        std::fill(zeros.begin() + long(zeros.size() / 2), zeros.begin() + long(zeros.size() / 2 + 8), 0);
        const PictureVerdict damaged = JudgePicture(hevc, key.sets, zeros.data(), zeros.size(), 4, budget);
        EXPECT_TRUE(damaged.judged);
        EXPECT_FALSE(damaged.Clean());

        // The sequence set restated at 8192x8192: the picture's bytes do not
        // pay for that size, and it is declined undecoded.
        if (!hevc) {
            std::array<ParameterSetList, 3> cropped = key.sets;
            const Bytes& sps = key.sets[0].entries.at(0);
            Bytes huge = ResizedSequenceSet(sps.data(), sps.size(), 8192, 8192);
            ASSERT_FALSE(huge.empty());
            cropped[0].entries[0] = huge;
            JudgeBudget fresh;
            const PictureVerdict declined = JudgePicture(false, cropped, key.sample.data(), key.sample.size(), 4, fresh);
            EXPECT_FALSE(declined.judged);
            EXPECT_FALSE(declined.Clean());
        }

        std::atomic<int32_t> stop{1};
        JudgeBudget stopped(&stop);
        const PictureVerdict none = JudgePicture(hevc, key.sets, key.sample.data(), key.sample.size(), 4, stopped);
        EXPECT_FALSE(none.judged);
        EXPECT_FALSE(none.Clean());
    }
}

// An H.265 stream that carries a hash of each picture (MD5, CRC or
// checksum) is judged on its slices: the unfiltered decode cannot match the
// hash, which says nothing of damage there.
TEST(PictureJudge, HevcPictureHashesAreNoError) {
    fixtures::TempDir dir;
    for (const char* hash : {":hash=1", ":hash=2", ":hash=3"}) {
        SCOPED_TRACE(hash);
        KeyPicture key;
        ASSERT_TRUE(FirstKeyPicture(true, dir.Str(), key, hash)) << "ffmpeg failed";
        JudgeBudget budget;
        EXPECT_TRUE(JudgePicture(true, key.sets, key.sample.data(), key.sample.size(), 4, budget).Clean());
    }
}
