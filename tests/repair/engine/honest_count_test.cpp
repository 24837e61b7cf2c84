// What a repair says holds for damage the walk cannot see: slices with
// garbage or zeros inside are not counted clean, pictures dropped with their group are
// named by their bytes, an output whose pictures decode with errors is kept,
// a stop during the check is told as a stop, and a clip of the other codec is
// refused by name whatever its size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// A grainy clip with AAC sound; `video` holds the encoder's arguments.
std::string Encode(const std::string& dir, const std::string& name, const std::string& size, int frames,
                   const std::string& video, bool grainy = true) {
    const std::string path = dir + "/" + name + ".mp4";
    const double seconds = (frames + 2) / 25.0;
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration="
        << seconds << " -f lavfi -i " << (grainy ? "testsrc2" : "testsrc") << "=size=" << size
        << ":rate=25:duration=" << seconds << (grainy ? ",noise=alls=16:allf=t" : "") << " -frames:v " << frames
        << " -map 0:a -map 1:v -c:a aac -b:a 32k -pix_fmt yuv420p " << video << " -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

// x265 with open groups: key frames are clean random access pictures that
// leading pictures (decodable only after the group before) precede in display.
const char* kX265 =
    "-c:v libx265 -preset ultrafast -tag:v hvc1 "
    "-x265-params keyint=24:min-keyint=24:open-gop=1:bframes=4:b-adapt=0:log-level=error";

struct Sample {
    uint64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
};

std::vector<Sample> Samples(const std::string& path) {
    std::istringstream in(RunAndRead(
        "ffprobe -v error -select_streams v:0 -show_entries packet=size,pos,flags -of csv=p=0 '" + path + "'"));
    std::vector<Sample> out;
    for (std::string line; std::getline(in, line);) {
        Sample s;
        char flags[8] = {};
        unsigned long long pos = 0;
        if (std::sscanf(line.c_str(), "%u,%llu,%7s", &s.size, &pos, flags) < 2) continue;
        s.pos = pos;
        s.key = flags[0] == 'K';
        out.push_back(s);
    }
    return out;
}

// Bytes of every packet of every track of `path`.
uint64_t PacketBytes(const std::string& path) {
    std::istringstream in(RunAndRead("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path + "'"));
    uint64_t total = 0;
    for (std::string line; std::getline(in, line);) total += std::strtoull(line.c_str(), nullptr, 10);
    return total;
}

// Bytes the log names as left out: each range listed, and the sum of the rest.
uint64_t NamedLossBytes(const CollectingSink& sink) {
    static const std::regex listed(R"(: bytes \d+-\d+ .* \((\d+) bytes\)$)");
    static const std::regex rest(R"(more ranges left out, (\d+) bytes)");
    uint64_t total = 0;
    for (const auto& [text, colour] : sink.lines) {
        std::smatch m;
        if (std::regex_search(text, m, listed) || std::regex_search(text, m, rest))
            total += std::stoull(m[1].str());
    }
    return total;
}

// The byte range of the first slice unit of a sample (4-byte lengths).
std::pair<uint64_t, uint64_t> SliceOf(const Bytes& file, const Sample& s, bool hevc = true) {
    uint64_t at = s.pos;
    while (at + 6 <= s.pos + s.size) {
        const uint32_t len = ReadBE32(file.data() + at);
        const uint8_t h = file[at + 4];
        if (hevc ? ((h >> 1) & 0x3F) < 32 : (h & 0x1F) == 1 || (h & 0x1F) == 5) return {at + 4, at + 4 + len};
        at += 4 + len;
    }
    return {0, 0};
}

// Whether each sample is a P picture: frames name their packet's place.
std::vector<bool> PredictedSamples(const std::string& path, const std::vector<Sample>& samples) {
    std::istringstream in(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos,pict_type "
                                     "-of csv=p=0 '" + path + "'"));
    std::map<uint64_t, bool> predicted;
    for (std::string line; std::getline(in, line);) {
        unsigned long long pos = 0;
        char type = 0;
        if (std::sscanf(line.c_str(), "%llu,%c", &pos, &type) == 2) predicted[pos] = type == 'P';
    }
    std::vector<bool> out;
    for (const Sample& s : samples) out.push_back(predicted[s.pos]);
    return out;
}

// When the first frame of `path` is shown.
double StartOfVideo(const std::string& path) {
    return std::stod(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 '" +
                                path + "'"));
}

void Scribble(Bytes& file, uint64_t from, uint64_t to, uint32_t seed) {
    for (uint64_t i = from; i < to && i < file.size(); ++i)
        file[i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
}

struct JobRun {
    RepairOutcome result;
    CollectingSink sink;
};

void Repair(JobRun& run, const std::string& damaged, const std::string& reference,
            std::function<void(CRepairJob&, const RepairProgressRecord&)> onProgress = {}, int threads = 0) {
    CRepairJob job;
    job.FrameWindow = &run.sink;
    job.CheckThreads = threads;
    if (onProgress) run.sink.onProgress = [&](const RepairProgressRecord& r) { onProgress(job, r); };
    run.result = RunRepairJob(job, ListOf(kRepairMp4, {damaged}), ListOf(kRepairMp4, {reference}));
}

// x264 with B-frames, as phones write it.
const char* kX264 = "-c:v libx264 -preset veryfast -g 24 -bf 3";

// The clips of the table, made once a process: the original and a short
// reference of the same settings, H.265 unless `h264`.
struct Clip {
    std::string original, reference;
};
const Clip& ClipOf(const std::string& size, bool h264) {
    static TempDir dir;
    static std::map<std::string, Clip> made;
    const std::string key = size + (h264 ? "h264" : "h265");
    auto it = made.find(key);
    if (it == made.end()) {
        const int frames = size == "640x360" ? 60 : 40;
        const char* codec = h264 ? kX264 : kX265;
        Clip c{Encode(dir.Str(), "original" + key, size, frames, codec), Encode(dir.Str(), "reference" + key, size, 12, codec)};
        it = made.emplace(key, c).first;
    }
    return it->second;
}

enum class Rows { InSlice, Headers, Garbage4KiB, Garbage64KiB, Zeros, Tails, KeyHeaders };
struct ClipKind {
    const char* size;
    bool h264;
};

class DamageTest : public testing::TestWithParam<std::tuple<ClipKind, Rows>> {};

// Garbage and zeros inside slices, over their headers, and across pictures:
// the clean count is at least the frames before the damage (less the one it
// may begin in) and at most the frames that decode as in the original;
// every byte of the media data is written or named; zeros inside a unit are
// named by their bytes; pictures dropped with their group are named by their
// bytes; a file most of whose frames are wrong is not counted repaired. The
// clip undamaged decodes whole, every frame counted clean.
TEST_P(DamageTest, CleanCountIsNeverAboveTheFramesThatAreRight) {
    const auto [kind, rows] = GetParam();
    const std::string size = kind.size;
    const bool hevc = !kind.h264;
    const Clip& made = ClipOf(size, kind.h264);
    ASSERT_FALSE(made.original.empty() || made.reference.empty()) << "ffmpeg failed";
    TempDir dir;
    const Bytes clip = ReadAll(made.original);
    const auto hashes = DecodedFrameHashes(made.original);
    const auto samples = Samples(made.original);
    ASSERT_EQ(samples.size(), hashes.size());
    const auto [payload, end] = MediaSpan(clip);
    ASSERT_GT(end, payload + (1u << 18));
    // A referenced picture in the second group, and the three after it.
    size_t pick = 26;
    while (pick < samples.size() && (samples[pick].key || samples[pick].size < 4000)) ++pick;
    ASSERT_LT(pick + 4, samples.size());
    // The second group's key frame.
    size_t key = 1;
    while (key < samples.size() && !samples[key].key) ++key;
    ASSERT_LT(key + 5, samples.size());

    struct Row {
        std::string name;
        std::vector<std::pair<uint64_t, uint64_t>> spans;  // bytes overwritten
        bool zeros = false;                                 // with zeros, else with garbage
        bool shown = false;  // every picture written decodes to a frame shown
    };
    std::vector<Row> table;
    const auto [sliceFrom, sliceTo] = SliceOf(clip, samples[pick], hevc);
    ASSERT_GT(sliceTo, sliceFrom + 400);
    if (rows == Rows::InSlice) {
        table.push_back({"slice start", {{sliceFrom + 6, sliceFrom + 66}}});
        table.push_back({"slice middle", {{(sliceFrom + sliceTo) / 2 - 30, (sliceFrom + sliceTo) / 2 + 30}}});
        table.push_back({"slice end", {{sliceTo - 60, sliceTo}}});
    } else if (rows == Rows::Headers) {
        table.push_back({"slice header", {{sliceFrom + 2, sliceFrom + 18}}});
        Row four{"four slice headers", {}};
        for (size_t i = pick; i < pick + 4; ++i) {
            const auto [from, to] = SliceOf(clip, samples[i], hevc);
            four.spans.push_back({from + 2, std::min(to, from + 62)});
        }
        table.push_back(four);
    } else if (rows == Rows::KeyHeaders) {
        // The key frame opens its group; the pictures after it in decoding
        // order come before it on screen and lean on the group before.
        const auto header = [&](size_t i) {
            const auto [from, to] = SliceOf(clip, samples[i], hevc);
            return std::make_pair(from + 2, std::min(to, from + 40));
        };
        table.push_back({"key frame's header", {header(key)}});
        table.push_back({"headers after the key frame", {header(key + 1), header(key + 2), header(key + 3)}});
        table.push_back({"header before the key frame", {header(key - 1)}});
        // The file's start lost: the pictures after the first key frame kept
        // that are shown before it lean on the lost group.
        table.push_back({"the first group", {{payload, payload + (end - payload) * 30 / 100}}, false, true});
    } else if (rows == Rows::Zeros) {
        table.push_back({"undamaged", {}});
        const auto [keyFrom, keyTo] = SliceOf(clip, samples[key], hevc);
        // Near the start, the middle and the end: places between repeat their path.
        for (int percent : {3, 40, 80}) {
            const uint64_t inKey = keyFrom + (keyTo - keyFrom) * uint64_t(percent) / 100;
            const uint64_t inP = sliceFrom + (sliceTo - sliceFrom) * uint64_t(percent) / 100;
            table.push_back({"zeros " + std::to_string(percent) + "% into the key slice", {{inKey, inKey + 4096}}, true});
            table.push_back({"zeros " + std::to_string(percent) + "% into a P slice", {{inP, inP + 4096}}, true});
        }
    } else if (rows == Rows::Tails) {
        Row tails{"last 10% of every P slice", {}};
        const auto predicted = PredictedSamples(made.original, samples);
        for (size_t i = 0; i < samples.size(); ++i) {
            if (!predicted[i]) continue;
            const auto [from, to] = SliceOf(clip, samples[i], hevc);
            tails.spans.push_back({to - (to - from) / 10, to});
        }
        ASSERT_GT(tails.spans.size(), 4u);
        table.push_back(tails);
    } else {
        const uint64_t bytes = rows == Rows::Garbage4KiB ? 4096 : 65536;
        for (int percent : {25, 50, 75}) {
            const uint64_t at = payload + (end - payload) * uint64_t(percent) / 100;
            const std::string name = std::to_string(bytes >> 10) + " KiB at " + std::to_string(percent) + "%";
            table.push_back({name, {{at, at + bytes}}});
        }
    }

    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        Bytes damaged = clip;
        ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
        uint32_t seed = 7;
        uint64_t first = end;
        for (const auto& [from, to] : row.spans) {
            if (row.zeros)
                std::fill(damaged.begin() + long(from), damaged.begin() + long(std::min<uint64_t>(to, end)), 0);
            else
                Scribble(damaged, from, to, seed++);
            first = std::min(first, from);
        }
        const std::string path = dir / "damaged.mp4";
        WriteAll(path, damaged);
        size_t before = 0;
        for (const Sample& s : samples) before += s.pos + s.size <= first ? 1 : 0;

        JobRun run;
        Repair(run, path, made.reference);
        const std::string out = dir / "damaged_repaired.mp4";
        ASSERT_TRUE(fs::exists(out)) << run.sink.Joined();
        const size_t exact = FramesOfOriginal(out, hashes);
        const std::string all = run.sink.Joined();
        // Every picture written is shown: a damaged order count moves no
        // edit past the pictures before it.
        EXPECT_EQ(PresentedPictures(out), run.result.frames) << all;
        if (row.shown) {
            const auto frames = DecodedFrameHashes(out);
            EXPECT_EQ(frames.size(), run.result.frames) << all;
            EXPECT_NE(all.find("dropped, pictures shown before the first key frame kept"), std::string::npos) << all;
            // Pictures and sound start together, within the stated bound of
            // their times against each other in the original.
            static const std::regex bound(R"(start of the file is lost: .* by up to ([0-9.]+) s)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(all, m, bound)) << all;
            ASSERT_FALSE(frames.empty());
            const auto at = std::find(hashes.begin(), hashes.end(), frames[0]);
            ASSERT_NE(at, hashes.end());
            const double pictureShift = double(at - hashes.begin()) / 25;  // 25 frames a second from 0
            // Sound packets repeat (a steady tone): the first eight kept, found together.
            const auto soundOf = [](const std::string& p) {
                std::istringstream in(RunAndRead("ffprobe -v error -select_streams a:0 -show_data_hash MD5 "
                                                 "-show_entries packet=pts_time,data_hash -of default=nw=1 '" + p + "'"));
                std::vector<std::pair<double, std::string>> out;
                for (std::string line; std::getline(in, line);) {
                    if (line.rfind("pts_time=", 0) == 0) out.push_back({std::stod(line.substr(9)), ""});
                    if (line.rfind("data_hash=", 0) == 0 && !out.empty()) out.back().second = line.substr(10);
                }
                return out;
            };
            const auto outSound = soundOf(out), origSound = soundOf(made.original);
            ASSERT_GE(outSound.size(), 8u);
            size_t first = 0;
            const auto same = [&](size_t i) {
                for (size_t k = 0; k < 8; ++k)
                    if (i + k >= origSound.size() || origSound[i + k].second != outSound[k].second) return false;
                return true;
            };
            while (first < origSound.size() && !same(first)) ++first;
            ASSERT_LT(first, origSound.size());
            const double soundShift = origSound[first].first - outSound[0].first;
            EXPECT_LE(std::abs(pictureShift - StartOfVideo(out) - soundShift), std::stod(m[1].str()) + 0.001) << all;
        }
        EXPECT_LE(run.result.cleanFrames, exact) << all;
        EXPECT_GE(run.result.cleanFrames + 1, before) << all;
        EXPECT_GE(PacketBytes(out) + NamedLossBytes(run.sink), end - payload) << all;
        if (all.find("lost its key frame dropped") != std::string::npos) {
            EXPECT_NE(all.find("dropped, pictures of a group that lost its key frame"), std::string::npos) << all;
        }
        if (exact * 2 < hashes.size()) {
            EXPECT_EQ(run.result.filesDone, 0) << all;
        }
        if (row.spans.empty()) {
            EXPECT_EQ(exact, hashes.size()) << all;
            EXPECT_EQ(run.result.cleanFrames, hashes.size()) << all;
            EXPECT_EQ(run.result.filesDone, 1) << all;
            const std::string words = std::to_string(hashes.size()) + " of " + std::to_string(hashes.size()) +
                                      " frames decode cleanly, 0 after a loss";
            EXPECT_NE(all.find(words), std::string::npos) << all;
        }
        // Zeros left inside a unit are named where they lie.
        if (row.zeros && !row.spans.empty() && run.result.cleanFrames + run.result.afterLoss < hashes.size()) {
            const auto [from, to] = row.spans[0];
            bool named = false;
            static const std::regex damage(R"(: bytes (\d+)-(\d+) damaged, zeros inside a unit)");
            for (const auto& [text, colour] : run.sink.lines) {
                std::smatch m;
                if (std::regex_search(text, m, damage) && std::stoull(m[1].str()) >= from - 2 &&
                    std::stoull(m[2].str()) <= to + 2)
                    named = true;
            }
            if (all.find("bytes skipped") == std::string::npos) {
                EXPECT_TRUE(named) << all;
            }
        }
        EXPECT_TRUE(SameBytes(path, damaged));
        fs::remove(out);
    }
}

std::string RowName(const testing::TestParamInfo<std::tuple<ClipKind, Rows>>& info) {
    const ClipKind kind = std::get<0>(info.param);
    std::string name = kind.h264 ? "Avc" : std::string(kind.size) == "640x360" ? "Small" : "Hd";
    switch (std::get<1>(info.param)) {
        case Rows::InSlice: return name + "InSlice";
        case Rows::Headers: return name + "Headers";
        case Rows::Garbage4KiB: return name + "Garbage4KiB";
        case Rows::Garbage64KiB: return name + "Garbage64KiB";
        case Rows::Zeros: return name + "Zeros";
        case Rows::Tails: return name + "Tails";
        case Rows::KeyHeaders: return name + "KeyHeaders";
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(X265Clips, DamageTest,
                         testing::Combine(testing::Values(ClipKind{"640x360", false}, ClipKind{"1280x720", false}),
                                          testing::Values(Rows::InSlice, Rows::Headers, Rows::Garbage4KiB,
                                                          Rows::Garbage64KiB, Rows::Zeros, Rows::Tails,
                                                          Rows::KeyHeaders)),
                         RowName);
INSTANTIATE_TEST_SUITE_P(X264Clips, DamageTest,
                         testing::Combine(testing::Values(ClipKind{"640x360", true}), testing::Values(Rows::Zeros)),
                         RowName);

// Garbage over the first unit of three of four instantaneous refreshes: the
// walk skips it, and the pictures after it, whose order counts repeat, are
// left out up to the next key frame. Each such range is named with its bytes
// and counted among the bytes left out, and a file that keeps a quarter of
// its pictures is not counted repaired.
TEST(HonestCount, GroupsThatLostTheirKeyFrameAreNamedByTheirBytes) {
    TempDir dir;
    const char* closed = "-c:v libx265 -preset ultrafast -tag:v hvc1 "
                         "-x265-params keyint=25:min-keyint=25:scenecut=0:open-gop=0:bframes=3:log-level=error";
    const std::string original = Encode(dir.Str(), "original", "640x360", 100, closed);
    const std::string reference = Encode(dir.Str(), "reference", "640x360", 12, closed);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const auto samples = Samples(original);
    ASSERT_EQ(samples.size(), 100u);
    const auto [payload, end] = MediaSpan(damaged);
    uint32_t seed = 11;
    for (size_t i : {size_t(25), size_t(50), size_t(75)}) {
        ASSERT_TRUE(samples[i].key) << i;
        const auto [from, to] = SliceOf(damaged, samples[i]);
        ASSERT_GT(to, from + 60);
        Scribble(damaged, from, from + 60, seed++);
    }
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    const std::string path = dir / "keys.mp4";
    WriteAll(path, damaged);
    JobRun run;
    Repair(run, path, reference);
    const std::string out = dir / "keys_repaired.mp4";
    const std::string all = run.sink.Joined();
    ASSERT_TRUE(fs::exists(out)) << all;
    EXPECT_NE(all.find("lost its key frame dropped"), std::string::npos) << all;
    EXPECT_NE(all.find("dropped, pictures of a group that lost its key frame"), std::string::npos) << all;
    EXPECT_GE(PacketBytes(out) + NamedLossBytes(run.sink), end - payload) << all;
    EXPECT_LE(run.result.cleanFrames, FramesOfOriginal(out, DecodedFrameHashes(original))) << all;
    EXPECT_LE(run.result.cleanFrames, 30u) << all;
    EXPECT_EQ(run.result.filesDone, 0) << all;
    EXPECT_EQ(run.result.filesPartial, 1) << all;
}

// Every slice of an intra-only clip loses its last 5 %: each picture decodes
// with errors, yet the output keeps all of them and every sound frame, and is
// marked partly recovered.
TEST(HonestCount, PicturesThatDecodeWithErrorsAndSoundAreKept) {
    TempDir dir;
    const char* x264 = "-c:v libx264 -preset veryfast -g 1";
    const std::string original = Encode(dir.Str(), "original", "640x360", 50, x264, false);
    const std::string reference = Encode(dir.Str(), "reference", "640x360", 10, x264, false);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const auto samples = Samples(original);
    ASSERT_EQ(samples.size(), 50u);
    for (const Sample& s : samples) {
        uint64_t at = s.pos;
        while (at + 5 <= s.pos + s.size) {
            const uint32_t len = ReadBE32(damaged.data() + at);
            const uint8_t type = damaged[at + 4] & 0x1F;
            if (type == 1 || type == 5)
                std::fill(damaged.begin() + long(at + 4 + len - len / 20), damaged.begin() + long(at + 4 + len), 0);
            at += 4 + len;
        }
    }
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    const std::string path = dir / "tails.mp4";
    WriteAll(path, damaged);
    JobRun run;
    Repair(run, path, reference);
    const std::string out = dir / "tails_repaired.mp4";
    ASSERT_TRUE(fs::exists(out)) << run.sink.Joined();
    EXPECT_EQ(Samples(out).size(), 50u);
    EXPECT_EQ(DecodedFrameHashes(out).size(), 50u);
    const auto sound = [](const std::string& p) {
        return RunAndRead("ffmpeg -nostdin -v error -i '" + p +
                          "' -map 0:a -c copy -f framemd5 - 2>/dev/null | grep -v '^#' | cut -d, -f5-6");
    };
    EXPECT_EQ(sound(out), sound(original));
    EXPECT_EQ(run.result.filesPartial, 1) << run.sink.Joined();
    EXPECT_EQ(run.result.cleanFrames, 0u) << run.sink.Joined();
    EXPECT_TRUE(run.sink.HasRedLine("Partly recovered " + path)) << run.sink.Joined();
    EXPECT_TRUE(run.sink.HasRedLine("50 with errors")) << run.sink.Joined();
    // The job's last line tells them apart too.
    EXPECT_NE(run.sink.lines.back().first.find("after a loss, 50 with errors"), std::string::npos) << run.sink.Joined();
}

// Stop pressed once the walk has ended and only the check is left: the job
// ends as stopped, keeps its output, and never calls the file repaired nor
// blames too few bytes.
TEST(HonestCount, StopDuringTheCheckIsAStop) {
    TempDir dir;
    const char* x264 = "-c:v libx264 -preset veryfast -g 25 -bf 3";
    const std::string original = Encode(dir.Str(), "original", "640x360", 150, x264);
    ASSERT_FALSE(original.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    // Garbage over the last bytes of the media data: the walk logs it once it has ended.
    const auto [payload, end] = MediaSpan(damaged);
    Scribble(damaged, end - 4096, end, 3);
    const std::string path = dir / "stopped.mp4";
    WriteAll(path, damaged);
    JobRun run;
    Repair(
        run, path, original,
        [](CRepairJob& job, const RepairProgressRecord& r) {
            // The walk names the garbage as skipped bytes, lost sound or a lost picture.
            if (r.Kind == kProgressLog && (r.Text.find("bytes skipped") != std::string::npos ||
                                           r.Text.find(" lost about ") != std::string::npos))
                job.StopFlag = 1;
        },
        1);
    const std::string all = run.sink.Joined();
    EXPECT_TRUE(run.result.stopped) << all;
    EXPECT_EQ(run.result.filesDone, 0) << all;
    EXPECT_TRUE(fs::exists(dir / "stopped_repaired.mp4")) << all;
    EXPECT_TRUE(run.sink.HasRedLine("Stopped: ")) << all;
    EXPECT_TRUE(run.sink.HasRedLine("Repair stopped")) << all;
    EXPECT_EQ(all.find("Repaired "), std::string::npos) << all;
    EXPECT_EQ(all.find("too few bytes"), std::string::npos) << all;
    EXPECT_LE(run.result.cleanFrames + run.result.afterLoss, run.result.frames);
    // The frames left unchecked are named in the job's last line as in the file's.
    const std::string last = run.sink.lines.back().first;
    std::string unchecked;
    for (const auto& [text, colour] : run.sink.lines)
        if (text.rfind("Stopped: ", 0) == 0) {
            const size_t at = text.find(" not checked because of Stop");
            ASSERT_NE(at, std::string::npos) << all;
            unchecked = text.substr(text.rfind(", ", at) + 2, at - text.rfind(", ", at) - 2);
        }
    EXPECT_EQ(last.rfind("Repair stopped: ", 0), 0u) << all;
    EXPECT_NE(last.find(", " + unchecked + " not checked because of Stop"), std::string::npos) << all;
    EXPECT_NE(unchecked, "0");
}

// A small H.264 clip against an H.265 reference is refused with a line
// naming both codecs.
TEST(HonestCount, SmallClipOfTheOtherCodecIsNamed) {
    TempDir dir;
    const std::string clip = Encode(dir.Str(), "small", "320x240", 150, "-c:v libx264 -preset veryfast");
    const std::string reference = Encode(dir.Str(), "reference", "320x240", 10, kX265);
    ASSERT_FALSE(clip.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(clip);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    const std::string path = dir / "small_zeroed.mp4";
    WriteAll(path, damaged);
    JobRun run;
    Repair(run, path, reference);
    EXPECT_EQ(run.result.filesFailed, 1);
    EXPECT_TRUE(run.sink.HasRedLine("holds H.264 video, the reference")) << run.sink.Joined();
    EXPECT_TRUE(run.sink.HasRedLine("H.265: not repaired")) << run.sink.Joined();
    EXPECT_FALSE(fs::exists(dir / "small_zeroed_repaired.mp4"));
}

// An H.265 clip with AAC between its pictures, a small H.264 clip's file
// written over a few of them near the end: that clip's chain of pictures
// does not make the file one of the other codec; it is repaired.
TEST(HonestCount, OtherCodecOverAFewPicturesIsNoMismatch) {
    TempDir dir;
    const std::string clip = Encode(dir.Str(), "clip", "640x360", 125, kX265);
    const std::string reference = Encode(dir.Str(), "reference", "640x360", 48, kX265);
    // Pictures alone: they chain from one to the next, as the file's own between its sound do not.
    const std::string other = dir / "other.mp4";
    ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:"
                               "duration=4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mp4 {out}",
                               other));
    ASSERT_FALSE(clip.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(clip);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    const auto samples = Samples(clip);
    ASSERT_EQ(samples.size(), 125u);
    const Bytes otherBytes = ReadAll(other);
    // Pictures 99-103 overwritten: as many of the other file's bytes as they hold.
    const uint64_t from = samples[99].pos, to = samples[103].pos + samples[103].size;
    ASSERT_GT(otherBytes.size(), 4096u);
    std::copy(otherBytes.begin(), otherBytes.begin() + long(std::min<uint64_t>(to - from, otherBytes.size())),
              damaged.begin() + long(from));
    const std::string path = dir / "overwritten.mp4";
    WriteAll(path, damaged);
    JobRun run;
    Repair(run, path, reference);
    EXPECT_EQ(run.result.filesDone + run.result.filesPartial, 1) << run.sink.Joined();
    EXPECT_FALSE(run.sink.HasRedLine("video, the reference")) << run.sink.Joined();
    EXPECT_GE(run.result.frames, 100) << run.sink.Joined();
}

// Another file's head (its box headers, encoder SEI, first pictures) written
// over part of a clip whose pictures stand alone between AAC packets: the
// file is the reference's codec wherever the bytes lie and whichever codec
// each side is; a clip that is the other codec throughout is refused.
struct ForeignCodecCase {
    const char* name;
    bool fileHevc;       // the damaged clip's codec
    bool referenceHevc;  // the reference's
    double at;           // where the other file's bytes go, as a share of the media data; 1 = its end, < 0 none
    bool refused;
};

std::string StillClip(const std::string& dir, const std::string& name, bool hevc, double seconds) {
    const std::string path = dir + "/" + name + ".mp4";
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:"
           "sample_rate=48000:duration=" << seconds + 1 << " -f lavfi -i 'testsrc2=size=320x240:rate=30:duration="
        << seconds / 2 << ",format=yuv420p[s0];smptebars=size=320x240:rate=30:duration=" << seconds / 2
        << ",format=yuv420p[s1];[s0][s1]concat=n=2' -map 1:v -map 0:a -c:a aac -b:a 128k -ac 2 -shortest "
           "-pix_fmt yuv420p -threads 1 "
        << (hevc ? "-c:v libx265 -preset fast -tag:v hvc1 -x265-params log-level=error:pools=1:frame-threads=1:"
                   "keyint=12:min-keyint=12:bframes=3:vbv-maxrate=1000:vbv-bufsize=2000:bitrate=1000"
                 : "-c:v libx264 -preset veryfast -g 12 -bf 3 -b:v 1000k -maxrate 1000k -bufsize 2000k")
        << " -t " << seconds << " -f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

class ForeignCodecTest : public testing::TestWithParam<ForeignCodecCase> {};

TEST_P(ForeignCodecTest, OnlyTheFilesOwnDataNamesItsCodec) {
    const ForeignCodecCase& c = GetParam();
    TempDir dir;
    const std::string clip = StillClip(dir.Str(), "clip", c.fileHevc, 5);
    const std::string reference = StillClip(dir.Str(), "reference", c.referenceHevc, 2);
    const std::string other = dir / "other.mp4";
    ASSERT_TRUE(RunWritingFile(std::string("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                           "testsrc=size=320x240:rate=25:duration=2 -pix_fmt yuv420p -threads 1 ") +
                                   (c.fileHevc ? "-c:v libx264 -preset veryfast -g 25"
                                               : "-c:v libx265 -preset fast -tag:v hvc1 -x265-params "
                                                 "log-level=error:pools=1:frame-threads=1:keyint=25") +
                                   " -f mp4 {out}",
                               other));
    ASSERT_FALSE(clip.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(clip);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    const auto samples = Samples(clip);
    ASSERT_GT(samples.size(), 100u);
    const Bytes otherBytes = ReadAll(other);
    constexpr size_t kForeign = 6 << 10;
    ASSERT_GT(otherBytes.size(), kForeign);
    const uint64_t first = samples.front().pos, last = samples.back().pos + samples.back().size;
    const uint64_t from = c.at >= 1 ? damaged.size() - kForeign : first + uint64_t(double(last - first) * c.at);
    if (c.at >= 0) std::copy(otherBytes.begin(), otherBytes.begin() + long(kForeign), damaged.begin() + long(from));
    const std::string path = dir / "overwritten.mp4";
    WriteAll(path, damaged);
    JobRun run;
    Repair(run, path, reference);
    const std::string line =
        std::string(c.fileHevc ? "H.265" : "H.264") + " video, the reference";
    if (c.refused) {
        EXPECT_EQ(run.result.filesFailed, 1) << run.sink.Joined();
        EXPECT_TRUE(run.sink.HasRedLine(line)) << run.sink.Joined();
        return;
    }
    EXPECT_EQ(run.result.filesDone + run.result.filesPartial, 1) << run.sink.Joined();
    EXPECT_FALSE(run.sink.HasRedLine("video, the reference")) << run.sink.Joined();
    EXPECT_GE(run.result.frames, 120) << run.sink.Joined();
}

const ForeignCodecCase kForeignCodecCases[] = {
    {"HevcFileH264AtItsEnd", true, true, 1.0, false},
    {"HevcFileH264InItsMiddle", true, true, 0.5, false},
    {"AvcFileHevcAtItsEnd", false, false, 1.0, false},
    {"AvcFileHevcInItsMiddle", false, false, 0.5, false},
    {"HevcFileAgainstAvcReference", true, false, -1, true},
    {"AvcFileAgainstHevcReference", false, true, -1, true},
};

INSTANTIATE_TEST_SUITE_P(OtherFilesHead, ForeignCodecTest, testing::ValuesIn(kForeignCodecCases),
                         [](const testing::TestParamInfo<ForeignCodecCase>& i) { return std::string(i.param.name); });

}  // namespace

// A plain MP4 whose media data from its key picture 75 on is another
// recording of the same settings from its start (a card that reused the
// clusters): that recording begins with the encoder's SEI again. The
// pictures from there are not counted clean, and a red line says where they
// begin and which bytes they and the sound among them lie in; clean stays at
// most what is exact.
TEST(HonestCount, AnotherRecordingInTheMediaDataIsNotCountedClean) {
    TempDir dir;
    const char* x264 = "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0";
    const std::string original = Encode(dir.Str(), "original", "320x240", 150, x264);
    const std::string other = Encode(dir.Str(), "other", "320x240", 150, x264, false);
    const std::string reference = Encode(dir.Str(), "reference", "320x240", 12, x264);
    ASSERT_FALSE(original.empty() || other.empty() || reference.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(original);
    const Bytes otherBytes = ReadAll(other);
    const auto samples = Samples(original);
    const auto otherSamples = Samples(other);
    ASSERT_EQ(samples.size(), 150u);
    ASSERT_FALSE(otherSamples.empty());
    ASSERT_TRUE(samples[75].key);
    const auto [payload, end] = MediaSpan(damaged);
    const auto [otherPayload, otherEnd] = MediaSpan(otherBytes);
    ASSERT_LE(otherSamples[0].pos, otherEnd);
    // The other recording's media data from its first picture, over the file's from its picture 75.
    const uint64_t from = samples[75].pos;
    for (uint64_t k = 0; from + k < end && otherSamples[0].pos + k < otherEnd; ++k)
        damaged[from + k] = otherBytes[otherSamples[0].pos + k];
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    const std::string path = dir / "reused.mp4";
    WriteAll(path, damaged);
    JobRun run;
    Repair(run, path, reference);
    const std::string out = dir / "reused_repaired.mp4";
    const std::string all = run.sink.Joined();
    ASSERT_TRUE(fs::exists(out)) << all;
    EXPECT_TRUE(run.sink.HasRedLine("from frame 75 on, the ")) << all;
    EXPECT_TRUE(run.sink.HasRedLine("are another recording's (the encoder's information SEI")) << all;
    // It names the bytes from that recording's first picture to the end of
    // the data, so the file's sound written over there is told lost too.
    EXPECT_TRUE(run.sink.HasRedLine("frames in bytes " + std::to_string(from) + "-" + std::to_string(end) + " are")) << all;
    EXPECT_TRUE(run.sink.HasRedLine("and so is the sound among them")) << all;
    EXPECT_LE(run.result.cleanFrames, FramesOfOriginal(out, DecodedFrameHashes(original))) << all;
    EXPECT_LE(run.result.cleanFrames, 75u) << all;
}
