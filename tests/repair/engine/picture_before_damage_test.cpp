// A picture far larger than the reference's (a still scene that starts to
// move), then a few sound frames, then a key picture whose length field is
// garbage: the large picture is the file's own and comes back, with the sound
// after it; the same picture with random bytes after its slice header does
// not, on every encoder variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

struct Variant {
    const char* name;
    const char* video;  // ffmpeg's video options
};

const Variant kVariants[] = {
    {"CAVLC, 2 B-frames", "-preset ultrafast -x264-params cabac=0 -bf 2"},
    {"CABAC, 2 B-frames", "-preset veryfast -bf 2"},
    {"CAVLC, no B-frames", "-preset ultrafast -x264-params cabac=0 -bf 0"},
};

// 3 s of still bars, then 1 s of a calm moving picture, AAC beside it.
std::string MakeClip(const std::string& path, const Variant& v, double seconds) {
    const std::string cmd =
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:"
        "sample_rate=48000:duration=5 -f lavfi -i 'smptebars=size=320x180:rate=30:duration=3,format=yuv420p[s0];"
        "mandelbrot=size=320x180:rate=30:maxiter=64,trim=duration=1,format=yuv420p,setpts=PTS-STARTPTS[s1];"
        "[s0][s1]concat=n=2' -map 1:v -map 0:a -c:a aac -b:a 128k -ac 2 -shortest -pix_fmt yuv420p -threads 1 "
        "-c:v libx264 " + std::string(v.video) + " -g 50 -sc_threshold 0 -b:v 1M -maxrate 1M -bufsize 2M -t " +
        std::to_string(seconds) + " -f mp4 '" + path + "'";
    return RunQuiet(cmd) ? path : std::string();
}

TEST(PictureBeforeDamage, LargePictureBeforeAGarbageKeyLengthIsKeptOnlyWhenItDecodes) {
    TempDir dir;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        const std::string original = MakeClip(dir / "original.mp4", v, 4);
        const std::string reference = MakeClip(dir / "reference.mp4", v, 2);
        ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
        uint32_t largest = 0;
        for (const TimedPacket& p : PacketsOf(reference, "v:0")) largest = std::max(largest, p.size);
        const Bytes bytes = ReadAll(original);
        const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
        const std::vector<TimedPacket> sound = PacketsOf(original, "a:0");
        // The key picture of the moving part, and the picture stored before it.
        size_t k = 1;
        while (k < video.size() && !(video[k].key && video[k].t > 3.0)) ++k;
        ASSERT_LT(k, video.size());
        const TimedPacket& big = video[k - 1];
        ASSERT_GT(big.size, 4 * largest) << "the picture before the key is not large";
        ASSERT_EQ(ReadBE32(bytes.data() + big.pos) + 4, big.size) << "more than one unit";
        size_t between = 0;
        for (const TimedPacket& a : sound) between += a.pos > big.pos && a.pos < video[k].pos ? 1 : 0;
        ASSERT_GE(between, 1u) << "no sound between the large picture and the key";

        std::mt19937 rng(7);
        Bytes damaged = bytes;
        WriteBE32(damaged.data() + video[k].pos, uint32_t(rng()) | 0x01000000u);
        ZeroMovieHeader(damaged);
        // The large picture with random bytes from its fifteenth byte on, its length kept.
        Bytes random = damaged;
        for (size_t i = size_t(big.pos) + 14; i < size_t(big.pos) + big.size; ++i) random[i] = uint8_t(rng());

        for (const bool intact : {true, false}) {
            SCOPED_TRACE(intact ? "intact picture" : "random picture");
            CheckedRepair r;
            RepairChecked(dir.Path(), intact ? "intact" : "random", intact ? damaged : random, reference, {}, r);
            ASSERT_EQ(r.result.filesDone + r.result.filesPartial, 1) << r.sink.Joined();
            std::multiset<std::string> out;
            const Bytes repaired = ReadAll(r.out);
            for (const TimedPacket& p : PacketsOf(r.out, "v:0")) out.insert(p.hash);
            EXPECT_EQ(out.count(big.hash), intact ? 1u : 0u) << r.sink.Joined();
            // Every picture stored before it comes back.
            for (size_t i = 0; i + 1 < k; ++i) EXPECT_GE(out.count(video[i].hash), 1u) << "picture " << i;
            // No picture of its size or more that is not the file's.
            std::set<std::string> own;
            for (const TimedPacket& p : video) own.insert(p.hash);
            for (const TimedPacket& p : PacketsOf(r.out, "v:0"))
                if (p.size > 2 * largest) EXPECT_EQ(own.count(p.hash), 1u) << p.size << " bytes\n" << r.sink.Joined();
            if (!intact) continue;
            // The sound stored between it and the key comes back too.
            std::string kept;
            for (const TimedPacket& p : PacketsOf(r.out, "a:0"))
                kept.append(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size);
            for (const TimedPacket& a : sound)
                if (a.pos > big.pos && a.pos < video[k].pos)
                    EXPECT_NE(kept.find(std::string(reinterpret_cast<const char*>(bytes.data()) + a.pos, a.size)),
                              std::string::npos)
                        << "sound at " << a.pos << "\n" << r.sink.Joined();
            EXPECT_NE(r.sink.Joined().find("bytes " + std::to_string(video[k].pos) + "-"), std::string::npos)
                << r.sink.Joined();
        }
    }
}

}  // namespace
