// A clip whose media data from a key picture on holds another recording of
// the same settings from its start (the encoder's SEI, its sets and its first
// key picture), that picture longer than the bytes left, so the end of the
// data cuts it. Inside its bytes lie units that read (here copies of that
// recording's later pictures): the cut picture's bytes are its own all the
// same, so none of them is written, and every picture of the file that does
// not come back lies in a range a line names.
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

struct CutVariant {
    const char* name;
    const char* video;  // ffmpeg's video options
    bool sound;
};

const CutVariant kCutVariants[] = {
    {"CAVLC, no B-frames", "-preset veryfast -x264-params cabac=0 -bf 0", false},
    {"CABAC, 3 B-frames, AAC", "-preset veryfast -bf 3", true},
};

// 320x240 25 fps, a key picture a second; the other recording is a still
// picture under heavy noise: a large key picture, small pictures after it.
std::string MakeRecording(const std::string& path, const CutVariant& v, double seconds, bool other) {
    const std::string picture =
        other ? "smptebars=size=320x240:rate=25:duration=" + std::to_string(seconds) + ",noise=alls=90"
              : "testsrc=size=320x240:rate=25:duration=" + std::to_string(seconds);
    std::string cmd = "timeout 120 ffmpeg -nostdin -loglevel error -y ";
    if (v.sound) cmd += "-f lavfi -i sine=frequency=" + std::string(other ? "660" : "440") + ":duration=5 ";
    cmd += "-f lavfi -i '" + picture + ",format=yuv420p' ";
    cmd += v.sound ? "-map 1:v -map 0:a -c:a aac -b:a 64k -shortest " : "";
    cmd += "-threads 1 -c:v libx264 " + std::string(v.video) + " -g 25 -sc_threshold 0 -b:v 600k -f mp4 {out}";
    return RunWritingFile(cmd, path) ? path : std::string();
}

TEST(CutOtherPicture, BytesOfAPictureTheEndCutsAreItsOwn) {
    TempDir dir;
    for (const CutVariant& v : kCutVariants) {
        SCOPED_TRACE(v.name);
        const std::string original = MakeRecording(dir / "original.mp4", v, 4, false);
        // The camera's short clip of the still scene: its key picture as large as the other's.
        const std::string reference = MakeRecording(dir / "reference.mp4", v, 2, true);
        const std::string other = MakeRecording(dir / "other.mp4", v, 2, true);
        ASSERT_FALSE(original.empty() || reference.empty() || other.empty()) << "ffmpeg failed";
        const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
        const std::vector<TimedPacket> theirs = PacketsOf(other, "v:0");
        ASSERT_GE(theirs.size(), 8u);
        const Bytes own = ReadAll(original), their = ReadAll(other);
        const auto data = FindTopBox(own, "mdat"), theirData = FindTopBox(their, "mdat");
        ASSERT_TRUE(data && theirData);
        const uint64_t dataEnd = data->offset + data->size;
        // The last key picture from which the bytes left are fewer than the
        // other's first picture holds.
        const uint64_t theirFrom = theirData->offset + theirData->headerSize;
        const uint64_t theirFirstEnd = uint64_t(theirs[0].pos) + theirs[0].size;
        size_t k = video.size();
        for (size_t i = 1; i < video.size(); ++i)
            if (video[i].key && dataEnd - uint64_t(video[i].pos) + theirFrom < theirFirstEnd) {
                k = i;
                break;
            }
        ASSERT_LT(k, video.size()) << "the other's first picture is too small";
        const uint64_t at = uint64_t(video[k].pos);
        Bytes damaged = own;
        std::copy(their.begin() + long(theirFrom), their.begin() + long(theirFrom + (dataEnd - at)),
                  damaged.begin() + long(at));
        // Inside the cut picture's last unit (its slice, after the SEI),
        // past its first 200 bytes: the other's pictures 1-6, which read as
        // units one after another.
        uint64_t slice = at + (uint64_t(theirs[0].pos) - theirFrom);
        while (slice + 4 + ReadBE32(damaged.data() + slice) < dataEnd) slice += 4 + ReadBE32(damaged.data() + slice);
        ASSERT_EQ(damaged[slice + 4] & 0x1F, 5) << "the unit the end cuts is not the key picture's slice";
        uint64_t put = slice + 200;
        std::set<std::string> foreign;
        for (size_t i = 1; i < 7; ++i) {
            ASSERT_LT(put + theirs[i].size, dataEnd) << "no room for the other's pictures";
            std::copy(their.begin() + long(theirs[i].pos), their.begin() + long(theirs[i].pos + theirs[i].size),
                      damaged.begin() + long(put));
            put += theirs[i].size;
        }
        for (const TimedPacket& p : theirs) foreign.insert(p.hash);
        for (const TimedPacket& p : video) foreign.erase(p.hash);
        ZeroMovieHeader(damaged);

        CheckedRepair r;
        RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
        const std::string log = r.sink.Joined();
        ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << log;
        std::vector<std::string> lines;
        for (const auto& [text, colour] : r.sink.lines) lines.push_back(text);
        const trial::LogFacts facts = trial::ReadLog(lines, dir / "damaged.mp4");
        std::multiset<std::string> written;
        for (const TimedPacket& p : PacketsOf(r.out, "v:0")) {
            EXPECT_EQ(foreign.count(p.hash), 0u) << "a picture of the other recording written\n" << log;
            written.insert(p.hash);
        }
        for (size_t i = 0; i < video.size(); ++i) {
            if (const auto it = written.find(video[i].hash); it != written.end()) {
                written.erase(it);
                continue;
            }
            EXPECT_TRUE(trial::Overlaps(facts.named, video[i].pos, video[i].pos + video[i].size))
                << "picture " << i << " at " << video[i].pos << "\n" << log;
        }
        // The picture cut may be the other's first: how many of the file's it
        // took the place of is not told as a count.
        EXPECT_NE(log.find("after the last picture kept, or none"), std::string::npos) << log;
    }
}

}  // namespace
