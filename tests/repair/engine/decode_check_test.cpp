// How the repair's decode check counts: clean pictures never outnumber the
// frames that are right, pictures after a loss or a broken key frame are
// counted apart, outputs are kept, a stop ends the check, and its cost
// follows the damaged file rather than the picture size a reference claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "common/bytes.h"
#include "common/rbsp_bits.h"
#include "common/sequence_set.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/decode_check.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

enum class Kind { BFrames, Fragmented, TwoAac };

// A 640x360 H.264 clip with sound, as cameras and phones write them; a
// grainy one is some 30 KiB a picture.
std::string MakeCheckClip(Kind kind, const std::string& dir, const std::string& name, int frames = 100,
                          const std::string& size = "640x360", bool grainy = false) {
    const std::string path = dir + "/" + name + ".mp4";
    const double seconds = (frames + 2) / 25.0;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration="
        << seconds << " ";
    if (kind == Kind::TwoAac) cmd << "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=" << seconds << " ";
    cmd << "-f lavfi -i " << (grainy ? "testsrc2" : "testsrc") << "=size=" << size << ":rate=25:duration=" << seconds
        << (grainy ? ",noise=alls=16:allf=t" : "") << " -frames:v " << frames << " ";
    if (kind == Kind::TwoAac)
        cmd << "-map 0:a -map 1:a -map 2:v -c:a aac -b:a 48k -ac:a:0 2 -ac:a:1 1 ";
    else
        cmd << "-map 0:a -map 1:v -c:a aac -b:a 32k ";
    cmd << "-pix_fmt yuv420p -c:v libx264 -preset veryfast -g 25 -bf " << (kind == Kind::BFrames ? 3 : 0) << " ";
    if (kind == Kind::Fragmented) cmd << "-movflags +frag_keyframe+empty_moov -frag_duration 1000000 ";
    cmd << "-f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

// Resident memory of this process in KiB, now or at its peak since the last reset.
int64_t StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    return -1;
}
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct CheckRun {
    RepairOutcome result;
    CollectingSink sink;
};

void Repair(CheckRun& run, const std::string& damaged, const std::string& reference, int threads,
            std::function<void(CRepairJob&, const RepairProgressRecord&)> onProgress = {}) {
    CRepairJob job;
    job.FrameWindow = &run.sink;
    job.CheckThreads = threads;
    if (onProgress) run.sink.onProgress = [&](const RepairProgressRecord& r) { onProgress(job, r); };
    run.result = RunRepairJob(job, ListOf(kRepairMp4, {damaged}), ListOf(kRepairMp4, {reference}));
}

class GarbageTableTest : public testing::TestWithParam<std::tuple<Kind, size_t>> {};

// Garbage of 4 KiB and 64 KiB at 10% to 90% of the media data: the output is
// kept, its clean frames are at least those wholly before the damage and at
// most those that decode as in the original, the same with one decoder and
// with eight.
TEST_P(GarbageTableTest, CleanCountLiesBetweenFramesBeforeTheDamageAndExactFrames) {
    const auto [kind, garbage] = GetParam();
    TempDir dir;
    const std::string original =
        MakeCheckClip(kind, dir.Str(), "original", kind == Kind::Fragmented ? 125 : 100, "640x360", true);
    const std::string reference = MakeCheckClip(kind, dir.Str(), "reference", 30, "640x360", true);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes clip = ReadAll(original);
    const auto hashes = DecodedFrameHashes(original);
    const auto packets = FfprobeVideoPackets(original);
    const auto [payload, end] = MediaSpan(clip);
    ASSERT_GT(end, payload + (1u << 20)) << "the clip is too small for 64 KiB of garbage";
    struct Damage {
        size_t bytes;
        int percent;
    };
    const Damage damages[] = {{garbage, 10}, {garbage, 25}, {garbage, 50}, {garbage, 90}};
    for (const Damage& d : damages) {
        SCOPED_TRACE(std::to_string(d.bytes) + " bytes at " + std::to_string(d.percent) + "%");
        Bytes damaged = clip;
        const uint64_t at = payload + (end - payload) * uint64_t(d.percent) / 100;
        uint32_t x = 4242;
        for (uint64_t i = at; i < std::min<uint64_t>(at + d.bytes, end); ++i)
            damaged[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
        const std::string path = dir / "damaged.mp4";
        WriteAll(path, damaged);
        size_t before = 0;
        for (const auto& p : packets) before += uint64_t(p.pos) + p.size <= at ? 1 : 0;

        CheckRun one, eight;
        Repair(one, path, reference, 1);
        const std::string out = dir / "damaged_repaired.mp4";
        ASSERT_TRUE(fs::exists(out)) << one.sink.Joined();
        const size_t exact = FramesOfOriginal(out, hashes);
        EXPECT_LE(one.result.cleanFrames, exact) << one.sink.Joined();
        // The picture right before the damage counts after a loss when the
        // walk cannot tell whether the damage begins inside it.
        EXPECT_GE(one.result.cleanFrames + 1, before) << one.sink.Joined();
        EXPECT_LE(one.result.cleanFrames + one.result.afterLoss, one.result.frames);
        EXPECT_TRUE(SameBytes(path, damaged));
        fs::remove(out);

        Repair(eight, path, reference, 8);
        ASSERT_TRUE(fs::exists(out)) << eight.sink.Joined();
        EXPECT_EQ(eight.result.frames, one.result.frames);
        EXPECT_EQ(eight.result.cleanFrames, one.result.cleanFrames);
        EXPECT_EQ(eight.result.afterLoss, one.result.afterLoss);
        fs::remove(out);
    }
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, GarbageTableTest,
                         testing::Combine(testing::Values(Kind::BFrames, Kind::Fragmented, Kind::TwoAac),
                                          testing::Values(size_t(4096), size_t(65536))),
                         [](const auto& info) {
                             const std::string size = std::to_string(std::get<1>(info.param) >> 10) + "KiB";
                             switch (std::get<0>(info.param)) {
                                 case Kind::BFrames: return "BFrames" + size;
                                 case Kind::Fragmented: return "Fragmented" + size;
                                 case Kind::TwoAac: return "TwoAac" + size;
                             }
                             return size;
                         });

// Zeros the last fifth of key frames' slices, each unit's length kept;
// `keys` limits how many key frames, from the `first`.
Bytes ZeroKeySlices(const Bytes& clip, const std::vector<PacketPlace>& packets, const std::vector<bool>& key,
                    size_t first, size_t keys) {
    Bytes out = clip;
    size_t done = 0, seen = 0;
    for (size_t i = 0; i < packets.size() && done < keys; ++i) {
        if (!key[i] || seen++ < first) continue;
        ++done;
        uint64_t at = uint64_t(packets[i].pos);
        const uint64_t stop = at + packets[i].size;
        while (at + 5 <= stop) {
            const uint32_t len = ReadBE32(clip.data() + at);
            if (len == 0 || at + 4 + len > stop) break;
            if ((clip[at + 4] & 0x1F) == 5)
                std::fill(out.begin() + long(at + 4 + len * 4 / 5), out.begin() + long(at + 4 + len), 0);
            at += 4 + len;
        }
    }
    return out;
}

std::vector<bool> KeyFlags(const std::string& path) {
    std::istringstream in(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" +
                                     path + "'"));
    std::vector<bool> keys;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) keys.push_back(line.find('K') != std::string::npos);
    return keys;
}

// A key picture with part of its slice zeroed reads well to the walk; the
// decoder flags that picture only, yet the pictures predicted from it are
// wrong: its group is counted after a loss. Most of a file so broken is not
// counted repaired, and its output is kept.
TEST(DecodeCheck, BrokenKeyPictureCountsItsGroupAfterALoss) {
    TempDir dir;
    const std::string original = MakeCheckClip(Kind::BFrames, dir.Str(), "original", 100);
    const std::string reference = MakeCheckClip(Kind::BFrames, dir.Str(), "reference", 30);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes clip = ReadAll(original);
    const auto packets = FfprobeVideoPackets(original);
    const auto keys = KeyFlags(original);
    ASSERT_EQ(keys.size(), packets.size());
    ASSERT_EQ(std::count(keys.begin(), keys.end(), true), 4);
    const auto hashes = DecodedFrameHashes(original);

    struct Case {
        const char* name;
        size_t first, keys;
        bool repaired;
    };
    const Case cases[] = {{"second key frame", 1, 1, true}, {"every key frame", 0, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes damaged = ZeroKeySlices(clip, packets, keys, c.first, c.keys);
        const std::string path = dir / "zeroed.mp4";
        WriteAll(path, damaged);
        CheckRun run;
        Repair(run, path, reference, 0);
        const std::string out = dir / "zeroed_repaired.mp4";
        ASSERT_TRUE(fs::exists(out)) << run.sink.Joined();
        EXPECT_EQ(run.result.frames, 100u) << run.sink.Joined();
        // 25 pictures a group: the key picture is broken, the rest follow it.
        EXPECT_GE(run.result.afterLoss, 24 * c.keys) << run.sink.Joined();
        EXPECT_LE(run.result.cleanFrames, 100 - 25 * c.keys) << run.sink.Joined();
        // The groups around it are whole: a decoder that judged the broken
        // key picture carries nothing into the next key picture's verdict.
        if (c.keys == 1) {
            EXPECT_EQ(run.result.cleanFrames, 75u) << run.sink.Joined();
        }
        EXPECT_LE(run.result.cleanFrames, FramesOfOriginal(out, hashes));
        EXPECT_EQ(run.result.filesDone, c.repaired ? 1 : 0) << run.sink.Joined();
        EXPECT_EQ(run.result.filesPartial, c.repaired ? 0 : 1) << run.sink.Joined();
        const std::string line = std::to_string(run.result.cleanFrames) + " of 100 frames decode cleanly, " +
                                 std::to_string(run.result.afterLoss) + " after a loss";
        EXPECT_NE(run.sink.Joined().find(line), std::string::npos) << run.sink.Joined();
        fs::remove(out);
    }
}

// Whether a file counts repaired is judged against the pictures its media
// data held, not those written: garbage over the start of three of its four
// key frames puts their groups after a loss, and the quarter that is clean
// makes the file partial.
TEST(DecodeCheck, FileKeepingAQuarterOfItsPicturesIsPartial) {
    TempDir dir;
    const std::string original = MakeCheckClip(Kind::BFrames, dir.Str(), "original", 100);
    const std::string reference = MakeCheckClip(Kind::BFrames, dir.Str(), "reference", 30);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const auto packets = FfprobeVideoPackets(original);
    const auto keys = KeyFlags(original);
    ASSERT_EQ(keys.size(), packets.size());
    uint32_t x = 99;
    for (size_t i = 1; i < packets.size(); ++i)
        if (keys[i])
            for (int64_t at = packets[i].pos; at < packets[i].pos + 64; ++at)
                damaged[size_t(at)] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    const std::string path = dir / "keys.mp4";
    WriteAll(path, damaged);
    CheckRun run;
    Repair(run, path, reference, 0);
    const std::string out = dir / "keys_repaired.mp4";
    ASSERT_TRUE(fs::exists(out)) << run.sink.Joined();
    EXPECT_LE(run.result.cleanFrames, 40u) << run.sink.Joined();
    EXPECT_GE(run.result.cleanFrames, 24u) << run.sink.Joined();
    EXPECT_LE(run.result.cleanFrames, FramesOfOriginal(out, DecodedFrameHashes(original)));
    EXPECT_EQ(run.result.filesDone, 0) << run.sink.Joined();
    EXPECT_EQ(run.result.filesPartial, 1) << run.sink.Joined();
    EXPECT_TRUE(run.sink.HasRedLine("Partly recovered " + path)) << run.sink.Joined();
}

// A stop while the output is checked ends the job: the output written so far
// is kept, and the check decodes far less than a whole run does.
TEST(DecodeCheck, StopEndsTheCheck) {
    TempDir dir;
    const std::string clip =
        MakeCheckClip(Kind::BFrames, dir.Str(), "clip", 200, "640x360", true);
    ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
    Bytes bytes = ReadAll(clip);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(bytes));
    const std::string damaged = dir / "damaged.mp4";
    WriteAll(damaged, bytes);

    CheckRun whole;
    Repair(whole, damaged, clip, 1);
    ASSERT_EQ(whole.result.filesDone, 1) << whole.sink.Joined();
    ASSERT_GT(whole.result.checkWork, 0u);
    fs::remove(dir / "damaged_repaired.mp4");

    // Stopped once half the file's bar is reached: by then the walk has gone
    // at least half way and the check is behind it.
    CheckRun stopped;
    int64_t bytesAtStop = -1;
    std::vector<int64_t> shown;
    Repair(stopped, damaged, clip, 1, [&](CRepairJob& job, const RepairProgressRecord& r) {
        if (r.Kind != kProgressBytes) return;
        shown.push_back(r.FileBytes);
        if (bytesAtStop < 0 && r.FileBytes >= int64_t(bytes.size()) / 2) {
            bytesAtStop = r.FileBytes;
            job.StopFlag = 1;
        }
    });
    EXPECT_TRUE(stopped.result.stopped) << stopped.sink.Joined();
    EXPECT_LT(stopped.result.checkWork, whole.result.checkWork * 3 / 4) << stopped.sink.Joined();
    EXPECT_TRUE(fs::exists(dir / "damaged_repaired.mp4")) << stopped.sink.Joined();
    EXPECT_TRUE(stopped.sink.HasRedLine("Stopped: ")) << stopped.sink.Joined();
    EXPECT_TRUE(stopped.sink.HasRedLine("Repair stopped")) << stopped.sink.Joined();
    EXPECT_LT(stopped.result.cleanFrames, whole.result.cleanFrames);
    // The file's bar never goes back.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

// An 8192x8192 reference and damaged files of tiny pictures: the check
// decodes no more than the damaged file's bytes pay for, the file is not
// counted repaired, and a stop ends the job. A reference whose stated size no
// sample of its own could fill is refused by that size.
TEST(DecodeCheck, HugeReferenceCostFollowsTheDamagedFile) {
    TempDir dir;
    const std::string reference = dir / "huge.mp4";
    ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=8192x8192:"
                               "rate=25 -frames:v 2 -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -f mp4 {out}",
                               reference))
        << "ffmpeg failed";
    // Pictures of a 12-byte key slice and 12-byte predicted slices.
    auto tiny = [&](size_t bytes, const std::string& name) {
        Bytes mdat;
        uint32_t x = 3;
        for (size_t i = 0; mdat.size() + 16 <= bytes; ++i) {
            Bytes nal = i % 25 == 0 ? Bytes{0x65, 0x88, 0x84} : Bytes{0x41, 0x9A, 0x02};
            while (nal.size() < 12) nal.push_back(uint8_t(((x = x * 69069u + 1u) >> 24) | 1));
            PutBE32(mdat, uint32_t(nal.size()));
            mdat.insert(mdat.end(), nal.begin(), nal.end());
        }
        const std::string path = dir / name;
        WriteAll(path, Cat({Mp4Box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), Mp4Box("mdat", mdat)}));
        return path;
    };
    for (size_t size : {size_t(2) << 10, size_t(24) << 10}) {
        SCOPED_TRACE(size);
        const std::string damaged = tiny(size, "tiny" + std::to_string(size >> 10) + ".mp4");
        const Bytes before = ReadAll(damaged);
        CheckRun run;
        ResetPeakMemory();
        const int64_t base = StatusKiB("VmRSS:");
        Repair(run, damaged, reference, 0);
        // One decoded picture of that size alone takes 96 MiB.
        EXPECT_LT(StatusKiB("VmHWM:") - base, 48 << 10) << "KiB";
        EXPECT_EQ(run.result.filesDone, 0) << run.sink.Joined();
        EXPECT_LE(run.result.checkWork, DecodeAllowance(size)) << run.sink.Joined();
        EXPECT_LT(run.result.checkWork, 8192u / 16 * 8192 / 16) << "a whole picture decoded";
        EXPECT_TRUE(SameBytes(damaged, before));

        CheckRun stopped;
        Repair(stopped, damaged, reference, 0, [](CRepairJob& job, const RepairProgressRecord& r) {
            if (r.Kind == kProgressFileStart) job.StopFlag = 1;
        });
        EXPECT_TRUE(stopped.result.stopped);
        EXPECT_EQ(stopped.result.checkWork, 0u);
        EXPECT_EQ(stopped.result.filesDone, 0);
    }

    // A small clip's sample entry claiming 8192x8192.
    const std::string small = MakeCheckClip(Kind::BFrames, dir.Str(), "small", 10, "640x360");
    ASSERT_FALSE(small.empty());
    Bytes forged = ReadAll(small);
    const std::string text(forged.begin(), forged.end());
    const size_t avc1 = text.find("avc1", text.find("stsd"));
    ASSERT_NE(avc1, std::string::npos);
    for (size_t at : {avc1 + 28, avc1 + 30}) forged[at] = 0x20, forged[at + 1] = 0x00;
    const std::string forgedPath = dir / "forged.mp4";
    WriteAll(forgedPath, forged);
    CheckRun refused;
    Repair(refused, tiny(24 << 10, "tiny.mp4"), forgedPath, 0);
    EXPECT_TRUE(refused.sink.HasRedLine("states pictures of 8192x8192")) << refused.sink.Joined();
    EXPECT_EQ(refused.result.checkWork, 0u);
    EXPECT_EQ(refused.result.filesDone, 0);
}

// Bytes no encoder writes inside a unit: 00 00 00, 00 00 01 and 00 00 02
// anywhere in a unit, whatever the lengths before it hold; the escaped
// 00 00 03 and zeros that only the lengths hold are not damage. The range
// runs from the first such bytes to the end of the last run of zeros.
TEST(DecodeCheck, ForbiddenBytesInsideUnits) {
    struct Case {
        const char* name;
        std::vector<uint8_t> picture;  // units after 4-byte lengths
        bool found;
        size_t from, to;
    };
    const std::vector<Case> cases = {
        {"clean, escaped zeros", {0, 0, 0, 6, 0x26, 1, 0, 0, 3, 0, 0, 0, 0, 4, 0x02, 0x01, 0, 3}, false, 0, 0},
        {"zeros in the lengths only", {0, 0, 0, 2, 0x26, 0x80, 0, 0, 0, 2, 0x02, 0x80}, false, 0, 0},
        {"run of zeros", {0, 0, 0, 8, 0x26, 1, 7, 0, 0, 0, 0, 9}, true, 7, 11},
        {"start code", {0, 0, 0, 5, 0x26, 0, 0, 1, 5}, true, 5, 8},
        {"00 00 02 at the end", {0, 0, 0, 5, 0x26, 1, 0, 0, 2}, true, 6, 9},
        {"in the second unit", {0, 0, 0, 2, 0x26, 1, 0, 0, 0, 4, 0x02, 0, 0, 0}, true, 11, 14},
        {"two runs", {0, 0, 0, 10, 0x26, 0, 0, 0, 5, 5, 0, 0, 1, 5}, true, 5, 13},
        {"length past the picture", {0, 0, 0, 99, 0x26, 1, 0, 0, 0}, true, 6, 9},
        {"too short for a length", {0, 0, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = 0, to = 0;
        EXPECT_EQ(ForbiddenBytes(c.picture.data(), c.picture.size(), 4, from, to), c.found);
        if (c.found) {
            EXPECT_EQ(from, c.from);
            EXPECT_EQ(to, c.to);
        }
    }
}

}  // namespace

namespace {

// An x265 clip of 3 groups of `group` pictures with B-frames, grainy.
std::string MakeHevcGroups(const std::string& dir, bool tenBit, int group = 6, int bframes = 2, bool open = false) {
    const std::string g = std::to_string(group);
    const std::string path = dir + "/hevc" + (tenBit ? "10" : "8") + "_" + g + (open ? "open" : "") + ".mp4";
    const std::string cmd =
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=16:allf=t "
        "-frames:v " + std::to_string(3 * group) + " -c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params keyint=" +
        g + ":min-keyint=" + g + ":bframes=" + std::to_string(bframes) + ":open-gop=" + (open ? "1" : "0") +
        ":scenecut=0:log-level=error -pix_fmt " + std::string(tenBit ? "yuv420p10le" : "yuv420p") + " -f mp4 {out}";
    return RunWritingFile(cmd, path) ? path : std::string();
}

// The clip's movie header, read as a reference's: the error, empty when it reads.
std::string ReadMovie(const Bytes& file, ReferenceMovie& movie) {
    const Bytes moov = MoovOf(file);
    std::string error;
    if (ReadReferenceMovie(moov.data(), moov.size(), file.size(), movie, error)) return "";
    return error.empty() ? "unreadable" : error;
}

// The check's counts over a clip in groups of six, with 60 random bytes
// (from `seed`) in the middle of the picture at `damaged` in decoding order
// (-1: none).
DecodeCount CheckGroupsOfSix(const ReferenceVideo& video, const Bytes& file, const std::vector<PacketPlace>& packets,
                             int damaged, uint32_t seed, unsigned threads) {
    DecodeCheck check(video, nullptr, threads);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < packets.size(); ++i) {
        Bytes s(file.begin() + long(packets[i].pos), file.begin() + long(packets[i].pos + packets[i].size));
        if (int(i) == damaged)
            for (size_t k = 0; k < 60; ++k) s[s.size() / 2 + k] = uint8_t(rng());
        const size_t n = s.size();
        s.resize(n + DecodeCheck::kPadding, 0);
        check.Picture(std::move(s), n, i % 6 == 0, i % 6 == 0, false, false);
    }
    return check.Finish();
}

// An H.265 picture set with its init_qp_minus26 set to `qp`, the rest kept.
Bytes WithInitialQuantiser(const Bytes& pps, int32_t qp) {
    RbspBits r(Rbsp(pps.data(), pps.size(), 2));
    BitWriter w;
    w.Ue(r.Ue());
    w.Ue(r.Ue());
    w.Put(r.U(7), 7);  // dependent slices, output flag, extra header bits, sign hiding, cabac init
    w.Ue(r.Ue());
    w.Ue(r.Ue());
    r.Se();
    w.Se(qp);
    size_t stop = r.Bytes().size() * 8;
    while (stop > 0 && !((r.Bytes()[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1)) --stop;
    while (r.Position() + 1 < stop) w.Bit(r.U(1));
    w.Bit(1);
    Bytes out(pps.begin(), pps.begin() + 2);
    Escape(w.bytes_, out);
    return out;
}

// The type of the first slice of a picture (4-byte lengths).
int FirstSliceType(const Bytes& file, const PacketPlace& p) {
    for (uint64_t at = uint64_t(p.pos); at + 6 <= uint64_t(p.pos) + p.size; at += 4 + ReadBE32(file.data() + at))
        if (((file[at + 4] >> 1) & 0x3F) < 32) return (file[at + 4] >> 1) & 0x3F;
    return -1;
}

}  // namespace

// 10-bit H.265 is read at its own depth: the counts are those of an 8-bit
// copy, whichever picture of a group is damaged.
TEST(DecodeCheck, TenBitHevcCountsAsEightBit) {
    TempDir dir;
    for (bool tenBit : {false, true}) {
        SCOPED_TRACE(tenBit ? "10-bit" : "8-bit");
        const std::string path = MakeHevcGroups(dir.Str(), tenBit);
        ASSERT_FALSE(path.empty()) << "ffmpeg failed";
        const Bytes file = ReadAll(path);
        ReferenceMovie movie;
        ASSERT_EQ(ReadMovie(file, movie), "");
        ASSERT_TRUE(movie.video.hevc);
        const Bytes& sps = movie.video.parameterSets[1].entries.at(0);
        SequenceFacts own;
        ASSERT_TRUE(ReadSequenceFacts(3, sps.data(), sps.size(), own));
        EXPECT_EQ(own.bitDepth, tenBit ? 10u : 8u);
        const auto packets = FfprobeVideoPackets(path);
        ASSERT_EQ(packets.size(), 18u);
        // Damaged: none, or 60 random bytes in the middle of the picture at
        // this place in decoding order (a key picture, the one after it, the
        // last of a group); clean are the pictures of the group before it.
        for (int damaged : {-1, 0, 7, 11}) {
            SCOPED_TRACE(damaged);
            const DecodeCount c = CheckGroupsOfSix(movie.video, file, packets, damaged, uint32_t(damaged + 2), 1);
            EXPECT_EQ(c.frames, 18u);
            EXPECT_EQ(c.clean, damaged < 0 ? 18u : 18u - (6u - uint64_t(damaged % 6)));
            EXPECT_EQ(c.seen, 0u);
        }
    }
}

// A Main 10 stream whose quantiser lies below the 8-bit range (slice QP -8,
// which 10-bit samples allow): read at its own depth every picture is
// clean; a damaged picture still breaks its group.
TEST(DecodeCheck, TenBitQuantiserBelowTheEightBitRangeIsJudgedOnItsOwnSets) {
    TempDir dir;
    const std::string path = dir.Str() + "/qp0.mp4";
    ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                               "testsrc2=size=160x128:rate=25,noise=alls=16:allf=t -frames:v 18 -c:v libx265 -preset "
                               "ultrafast -tag:v hvc1 -x265-params qp=0:keyint=6:min-keyint=6:bframes=2:open-gop=0:"
                               "scenecut=0:log-level=error -pix_fmt yuv420p10le -f mp4 {out}",
                               path))
        << "ffmpeg failed";
    const Bytes file = ReadAll(path);
    ReferenceMovie movie;
    ASSERT_EQ(ReadMovie(file, movie), "");
    ASSERT_EQ(movie.video.parameterSets[2].entries.size(), 1u);
    Bytes& pps = movie.video.parameterSets[2].entries[0];
    pps = WithInitialQuantiser(pps, -8);
    RbspBits check(Rbsp(pps.data(), pps.size(), 2));
    check.Ue(), check.Ue(), check.U(7), check.Ue(), check.Ue();
    ASSERT_EQ(check.Se(), -8);
    const auto packets = FfprobeVideoPackets(path);
    ASSERT_EQ(packets.size(), 18u);
    for (int damaged : {-1, 7}) {
        SCOPED_TRACE(damaged);
        const DecodeCount c = CheckGroupsOfSix(movie.video, file, packets, damaged, 5, 2);
        EXPECT_EQ(c.frames, 18u);
        EXPECT_EQ(c.clean, damaged < 0 ? 18u : 13u);
        EXPECT_EQ(c.unchecked, 0u);
    }
}

// The first slice of an H.265 sample (4-byte lengths), as file offsets.
std::pair<uint64_t, uint64_t> FirstHevcSlice(const Bytes& file, const PacketPlace& p) {
    for (uint64_t at = uint64_t(p.pos); at + 6 <= uint64_t(p.pos) + p.size; at += 4 + ReadBE32(file.data() + at))
        if (((file[at + 4] >> 1) & 0x3F) < 32) return {at + 4, at + 4 + ReadBE32(file.data() + at)};
    return {0, 0};
}

// Key pictures of Main 10 clips as x265 writes them by default (sample
// adaptive offsets on, whose values are coded with a maximum that hangs on
// the bit depth), 4:2:0 and 4:2:2, each judged on its own with a bit flipped
// at 20-80 % of its slice or 8 random bytes 30 bytes into it: every intact
// one is clean, and of the damaged ones no more are clean with a picture
// that differs from the intact one's than the README's rate for H.265 key
// pictures (1 in 30).
TEST(DecodeCheck, TenBitKeyPictureDamageIsSeenAtItsOwnDepth) {
    TempDir dir;
    for (const char* pixFmt : {"yuv420p10le", "yuv422p10le"}) {
        SCOPED_TRACE(pixFmt);
        const std::string path = dir.Str() + "/" + pixFmt + ".mp4";
        ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                   "testsrc2=size=640x360:rate=25,noise=alls=16:allf=t -frames:v 30 -c:v libx265 "
                                   "-preset veryfast -tag:v hvc1 -x265-params keyint=5:min-keyint=5:bframes=2:"
                                   "open-gop=0:scenecut=0:log-level=error -pix_fmt " + std::string(pixFmt) +
                                   " -f mp4 {out}",
                                   path))
            << "ffmpeg failed";
        const Bytes file = ReadAll(path);
        ReferenceMovie movie;
        ASSERT_EQ(ReadMovie(file, movie), "");
        const auto& sets = movie.video.parameterSets;
        std::mt19937 rng(86);
        size_t keys = 0, damagedPictures = 0, missed = 0;
        for (const PacketPlace& p : FfprobeVideoPackets(path)) {
            if (FirstSliceType(file, p) < 16) continue;
            ++keys;
            const auto [from, to] = FirstHevcSlice(file, p);
            ASSERT_GT(to, from + 100);
            const Bytes sample(file.begin() + long(p.pos), file.begin() + long(p.pos + p.size));
            JudgeBudget budget;
            const PictureVerdict intact = JudgePicture(true, sets, sample.data(), sample.size(), 4, budget, true);
            ASSERT_TRUE(intact.Clean());
            const size_t slice = size_t(from - uint64_t(p.pos)), length = size_t(to - from);
            for (int row = 0; row < 10; ++row) {
                Bytes damaged = sample;
                if (row < 7) {
                    damaged[slice + length * size_t(20 + 10 * row) / 100] ^= uint8_t(1u << (rng() % 8));
                } else {
                    for (size_t i = 0; i < 8; ++i) damaged[slice + 30 + i] = uint8_t(rng());
                }
                SCOPED_TRACE(testing::Message() << "key picture at " << p.pos << ", row " << row);
                const PictureVerdict v = JudgePicture(true, sets, damaged.data(), damaged.size(), 4, budget, true);
                EXPECT_TRUE(v.judged);
                ++damagedPictures;
                if (v.Clean() && v.luma != intact.luma) ++missed;
            }
        }
        EXPECT_EQ(keys, 6u);
        EXPECT_LE(missed * 30, damagedPictures) << missed << " of " << damagedPictures << " damaged pictures clean";
    }
}

// Open groups of 40 pictures: of the run before each key picture, FFmpeg
// decodes only its key picture, its last reference pictures and some
// between, and the leading pictures still find every picture they refer to.
// Intact, every picture counts clean; a damaged leading picture does not.
TEST(DecodeCheck, OpenGroupsLeadOnTheRunBeforesLastPictures) {
    TempDir dir;
    const std::string path = MakeHevcGroups(dir.Str(), false, 40, 3, true);
    ASSERT_FALSE(path.empty()) << "ffmpeg failed";
    const Bytes file = ReadAll(path);
    ReferenceMovie movie;
    ASSERT_EQ(ReadMovie(file, movie), "");
    const auto packets = FfprobeVideoPackets(path);
    ASSERT_EQ(packets.size(), 120u);
    std::vector<int> types;
    for (const auto& p : packets) types.push_back(FirstSliceType(file, p));
    // The second key picture in decoding order, and its first leading picture.
    size_t key = 1, leading = 0;
    while (key < types.size() && (types[key] < 16 || types[key] > 21)) ++key;
    for (size_t i = key + 1; i < types.size() && leading == 0; ++i)
        if (types[i] == 8 || types[i] == 9) leading = i;
    ASSERT_LT(key, types.size());
    ASSERT_EQ(types[key], 21) << "a clean random access picture";
    ASSERT_GT(leading, 0u) << "no leading picture";
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        DecodeCheck check(movie.video, nullptr, 1);
        std::mt19937 rng(78);
        for (size_t i = 0; i < packets.size(); ++i) {
            Bytes s(file.begin() + long(packets[i].pos), file.begin() + long(packets[i].pos + packets[i].size));
            if (damaged && i == leading)
                for (size_t k = 0; k < 60; ++k) s[s.size() / 2 + k] = uint8_t(rng());
            const size_t n = s.size();
            s.resize(n + DecodeCheck::kPadding, 0);
            const bool key = types[i] >= 16 && types[i] <= 21;
            check.Picture(std::move(s), n, key, types[i] == 19 || types[i] == 20, false, false);
        }
        const DecodeCount c = check.Finish();
        EXPECT_EQ(c.seen, 0u);
        if (damaged) {
            // Below all, at least the first group and the key picture before the damaged one.
            EXPECT_LT(c.clean, 120u);
            EXPECT_GE(c.clean, key + 1);
        } else {
            EXPECT_EQ(c.clean, 120u);
        }
    }
}

namespace {

// An x265 clip for the table below: 18 pictures in groups of 6 with two
// B-frames, 320x240, grainy.
struct X265Variant {
    const char* name;
    const char* preset;
    const char* params;  // beyond the groups
    const char* pixFmt;
    int initialQp = 0;  // init_qp_minus26 put in the picture set (-8 with qp=0: slices at -8); 0: as written
};
void PrintTo(const X265Variant& v, std::ostream* os) { *os << v.name; }

const X265Variant kX265Variants[] = {
    {"ultrafast_8bit", "ultrafast", "open-gop=0", "yuv420p"},
    {"veryfast_10bit_sao_open", "veryfast", "open-gop=1:sao=1", "yuv420p10le"},
    {"medium_10bit_422_sao", "medium", "open-gop=0:sao=1", "yuv422p10le"},
    {"veryfast_10bit_no_sao", "veryfast", "open-gop=0:sao=0", "yuv420p10le"},
    {"ultrafast_10bit_quantiser_below_zero", "ultrafast", "open-gop=0:sao=1:qp=0", "yuv420p10le", -8},
    {"veryfast_8bit_422_sao_open", "veryfast", "open-gop=1:sao=1", "yuv422p"},
};

// The damage of one case: none, 60 random bytes in the middle of the
// picture at `at` in decoding order, one bit flipped at 60 % of its first
// slice, 8 random bytes 30 bytes into that slice, a bit flipped at 80 %
// of every picture's first slice, or one flipped in every picture at a
// place that moves through its rows (5 % to 90 % of its first slice).
enum class Damage { None, Bytes60, Bit, Bytes8, EveryPicture, EveryRow };

class SecondDecoderBeside : public testing::TestWithParam<X265Variant> {};

// Each worker's second H.265 decoder read on a thread of its own beside the
// first gives every picture the count it gets read in line.
TEST_P(SecondDecoderBeside, CountsEqualThoseReadInLine) {
    const X265Variant& v = GetParam();
    TempDir dir;
    const std::string path = dir.Str() + "/" + v.name + ".mp4";
    ASSERT_TRUE(RunWritingFile(std::string("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                           "testsrc2=size=320x240:rate=25,noise=alls=16:allf=t -frames:v 18 -c:v "
                                           "libx265 -preset ") +
                                   v.preset + " -tag:v hvc1 -x265-params keyint=6:min-keyint=6:bframes=2:scenecut=0:" +
                                   v.params + ":log-level=error -pix_fmt " + v.pixFmt + " -f mp4 {out}",
                               path))
        << "ffmpeg failed";
    const Bytes file = ReadAll(path);
    ReferenceMovie movie;
    ASSERT_EQ(ReadMovie(file, movie), "");
    if (v.initialQp != 0) {
        ASSERT_EQ(movie.video.parameterSets[2].entries.size(), 1u);
        Bytes& pps = movie.video.parameterSets[2].entries[0];
        pps = WithInitialQuantiser(pps, v.initialQp);
    }
    const auto packets = FfprobeVideoPackets(path);
    ASSERT_EQ(packets.size(), 18u);
    for (const Damage damage :
         {Damage::None, Damage::Bytes60, Damage::Bit, Damage::Bytes8, Damage::EveryPicture, Damage::EveryRow}) {
        SCOPED_TRACE(int(damage));
        std::vector<Bytes> pictures;
        std::mt19937 rng(uint32_t(damage) + 86);
        for (size_t i = 0; i < packets.size(); ++i) {
            Bytes s(file.begin() + long(packets[i].pos), file.begin() + long(packets[i].pos + packets[i].size));
            const auto [from, to] = FirstHevcSlice(file, packets[i]);
            ASSERT_GT(to, from + 40);
            const size_t slice = size_t(from - packets[i].pos), length = size_t(to - from);
            const bool here = damage == Damage::EveryPicture || i == (damage == Damage::Bytes60 ? 0u : damage == Damage::Bit ? 7u : 12u);
            if (here && damage == Damage::Bytes60)
                for (size_t k = 0; k < 60 && s.size() / 2 + k < s.size(); ++k) s[s.size() / 2 + k] = uint8_t(rng());
            if (here && (damage == Damage::Bit || damage == Damage::EveryPicture))
                s[slice + length * (damage == Damage::Bit ? 60 : 80) / 100] ^= uint8_t(1u << (rng() % 8));
            if (here && damage == Damage::Bytes8)
                for (size_t k = 0; k < 8; ++k) s[slice + 30 + k] = uint8_t(rng());
            if (damage == Damage::EveryRow) s[slice + length * (5 + 5 * i) / 100] ^= uint8_t(1u << (rng() % 8));
            pictures.push_back(std::move(s));
        }
        DecodeCount counts[2];
        for (const bool beside : {false, true}) {
            DecodeCheck check(movie.video, nullptr, 2, beside ? DecodeCheck::Beside::Always : DecodeCheck::Beside::Never);
            for (size_t i = 0; i < pictures.size(); ++i) {
                Bytes s = pictures[i];
                const size_t n = s.size();
                s.resize(n + DecodeCheck::kPadding, 0);
                const int type = FirstSliceType(file, packets[i]);
                check.Picture(std::move(s), n, type >= 16 && type <= 21, type == 19 || type == 20, false, false);
            }
            counts[beside] = check.Finish();
        }
        const DecodeCount &inLine = counts[0], &beside = counts[1];
        EXPECT_EQ(beside.counted, inLine.counted);
        EXPECT_EQ(std::tie(beside.clean, beside.afterLoss, beside.intact, beside.seen, beside.unchecked,
                           beside.packets, beside.failedPackets, beside.keyThenErrors),
                  std::tie(inLine.clean, inLine.afterLoss, inLine.intact, inLine.seen, inLine.unchecked,
                           inLine.packets, inLine.failedPackets, inLine.keyThenErrors));
        // Both readings judged: an intact clip counts whole, one damaged in
        // every picture does not.
        if (damage == Damage::None) {
            EXPECT_EQ(inLine.clean, 18u);
        }
        if (damage == Damage::EveryPicture || damage == Damage::EveryRow) {
            EXPECT_LT(inLine.clean, 6u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(X265, SecondDecoderBeside, testing::ValuesIn(kX265Variants),
                         [](const testing::TestParamInfo<X265Variant>& i) { return std::string(i.param.name); });

// libde265 gives some warnings once in a decoder's life: a key picture
// whose slice header is damaged the same way as one judged in an earlier
// run is still broken. Three closed groups, one bit flipped at each of 9
// places in the header of one key picture or of all three: the pictures
// the three cost together are those each costs alone.
TEST(SecondDecoderWarnings, EachRunIsJudgedAsThoughItCameFirst) {
    TempDir dir;
    const std::string path = dir.Str() + "/groups.mp4";
    ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                               "testsrc2=size=320x240:rate=25,noise=alls=16:allf=t -frames:v 18 -c:v libx265 -preset "
                               "veryfast -tag:v hvc1 -x265-params keyint=6:min-keyint=6:bframes=2:scenecut=0:"
                               "open-gop=0:log-level=error -f mp4 {out}",
                               path))
        << "ffmpeg failed";
    const Bytes file = ReadAll(path);
    ReferenceMovie movie;
    ASSERT_EQ(ReadMovie(file, movie), "");
    const auto packets = FfprobeVideoPackets(path);
    ASSERT_EQ(packets.size(), 18u);
    const auto count = [&](const std::vector<size_t>& damaged, size_t at) {
        DecodeCheck check(movie.video, nullptr, 1, DecodeCheck::Beside::Never);
        for (size_t i = 0; i < packets.size(); ++i) {
            Bytes s(file.begin() + long(packets[i].pos), file.begin() + long(packets[i].pos + packets[i].size));
            const size_t slice = size_t(FirstHevcSlice(file, packets[i]).first - packets[i].pos);
            if (std::find(damaged.begin(), damaged.end(), i) != damaged.end()) s[slice + at] ^= 0x10;
            const size_t n = s.size();
            s.resize(n + DecodeCheck::kPadding, 0);
            const int type = FirstSliceType(file, packets[i]);
            check.Picture(std::move(s), n, type >= 16 && type <= 21, type == 19 || type == 20, false, false);
        }
        return check.Finish().clean;
    };
    ASSERT_EQ(count({}, 2), 18u);
    size_t costly = 0;
    for (size_t at = 2; at <= 10; ++at) {
        SCOPED_TRACE(at);
        uint64_t alone = 0;
        for (const size_t key : {0u, 6u, 12u}) alone += 18 - count({key}, at);
        EXPECT_EQ(18 - count({0, 6, 12}, at), alone);
        costly += alone > 0;
    }
    EXPECT_GT(costly, 0u);
}

}  // namespace
