// A key picture whose first length field is garbage, right after a run of
// AAC frames: the picture's first bytes may decode as one more frame, whose
// end nothing after it confirms. Where the picture's slice header reads
// behind that length, the frame is the picture's bytes, not sound: every
// sound packet written is one of the file's, and the picture's bytes are
// named lost. In the middle of the data and within the sound's reach of its
// end, for several garbage lengths.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bench/repair_trial_checks.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

// 320x240 25 fps with a key picture every 12, AAC beside it.
std::string MakeClip(const std::string& path, double seconds) {
    const std::string s = std::to_string(seconds);
    const std::string cmd = "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                            s + " -f lavfi -i testsrc2=size=320x240:rate=25:duration=" + s +
                            " -map 1:v -map 0:a -c:a aac -b:a 128k -ac 2 -ar 48000 -pix_fmt yuv420p -threads 1 "
                            "-c:v libx264 -preset superfast -g 12 -sc_threshold 0 -bf 0 -b:v 1M -f mp4 {out}";
    return RunWritingFile(cmd, path) ? path : std::string();
}

TEST(DamagedLengthSound, PictureBytesAfterSoundAreNotWrittenAsAFrame) {
    TempDir dir;
    const std::string original = MakeClip(dir / "original.mp4", 4);
    const std::string reference = MakeClip(dir / "reference.mp4", 2);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0"), sound = PacketsOf(original, "a:0");
    std::set<std::string> own;
    for (const TimedPacket& p : sound) own.insert(p.hash);
    // Key pictures stored right after sound: one in the middle, the last.
    std::vector<size_t> keys;
    for (size_t i = 1; i < video.size(); ++i) {
        bool afterSound = false;
        for (const TimedPacket& a : sound) afterSound = afterSound || a.pos + a.size == video[i].pos;
        if (video[i].key && afterSound) keys.push_back(i);
    }
    ASSERT_GE(keys.size(), 3u);
    const Bytes bytes = ReadAll(original);
    for (const size_t k : {keys[keys.size() / 2], keys.back()}) {
        for (const uint32_t length : {0x1BA9BBECu, 0x21B3C4D5u, 0x3F00A1B2u, 0x0DF1E2C3u}) {
            SCOPED_TRACE("picture " + std::to_string(k) + ", length " + std::to_string(length));
            Bytes damaged = bytes;
            WriteBE32(damaged.data() + video[k].pos, length);
            ZeroMovieHeader(damaged);
            CheckedRepair r;
            RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
            const std::string log = r.sink.Joined();
            ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << log;
            for (const TimedPacket& p : PacketsOf(r.out, "a:0"))
                EXPECT_EQ(own.count(p.hash), 1u) << "a sound packet of " << p.size << " bytes is not the file's\n" << log;
            std::vector<std::string> lines;
            for (const auto& [text, colour] : r.sink.lines) lines.push_back(text);
            const trial::LogFacts facts = trial::ReadLog(lines, dir / "damaged.mp4");
            EXPECT_TRUE(trial::Overlaps(facts.named, video[k].pos, video[k].pos + video[k].size)) << log;
        }
    }
}

}  // namespace
