// Holes inside a recording named from what its frames carry beside whole seconds:
// the key frames' times and the group lengths the recording shows, where only key
// frames are timed; the microseconds of each frame's time, where the header holds
// them. A steady recording names none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysers/dahua.h"
#include "analysers/dahua_cqfs.h"
#include "analysers/dahua_dhfs.h"
#include "common/bytes.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/dahua_frames.h"
#include "fixtures/family_task_run.h"
#include "fixtures/frame_writers.h"
#include "fixtures/image_tools.h"
#include "fixtures/program_stream.h"
#include "fixtures/wbox_frames.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;  // 2021-07-01 12:00:00 UTC
// The key-timed recording starts 50 s later, so its hole spans a minute's end.
constexpr uint32_t kKeyTimedStart = T0 + 50;
constexpr int kRate = 25;
constexpr int kGroup = 50;  // a key frame every 2 s
constexpr size_t kFrames = 750;

// Frames [first, first + count) of the camera's stream as the family writes them,
// each with its own time (whole seconds) from kKeyTimedStart at 25 frames a second.
using RunWriter = std::vector<uint8_t> (*)(const std::vector<AccessUnit>& units, size_t first, size_t count);

uint32_t TimeOf(size_t frame, uint32_t start = T0) { return start + uint32_t(frame / kRate); }

template <FrameWriter::result_type (*Writer)(uint32_t, uint32_t, const AccessUnit&)>
std::vector<uint8_t> FramesOf(const std::vector<AccessUnit>& units, size_t first, size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = first; i < first + count; ++i) {
        const auto f = Writer(1, TimeOf(i, kKeyTimedStart), units[i % units.size()]);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Program stream packs with a map holding the time before each key unit.
std::vector<uint8_t> PacksOf(const std::vector<AccessUnit>& units, size_t first, size_t count) {
    std::vector<uint32_t> maps(count, 0);
    for (size_t i = 0; i < count; ++i)
        if (units[(first + i) % units.size()].key) maps[i] = PackedFromUnix(TimeOf(first + i, kKeyTimedStart));
    return ProgramStreamRun(units, first, count, maps);
}

struct Family {
    const char* name;
    uint8_t type;
    RunWriter write;
    // The line for frames 180-419 lost: 9.6 s between the key frames of 12:00:56 and
    // 12:01:08; a family whose frames are not pictures tells it from the usual group.
    const char* hole;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const Family kFamilies[] = {
    {"Ndc", 36, FramesOf<NdcChunk>, "(about 9.6 s, at least 8 s)"},
    {"Qvfs", 39, FramesOf<QvfsFrame>, "(about 9.6 s, at least 8 s)"},
    {"Wbox", 47, FramesOf<WboxFrame>, "(about 9.6 s, at least 8 s)"},
    {"Brainaire", 2, PacksOf, "(about 10.0 s, at most 13 s)"},
};

class KeyTimedHoles : public ::testing::TestWithParam<Family> {};

std::vector<std::string> MissingLines(const std::vector<std::string>& logs) {
    std::vector<std::string> out;
    std::copy_if(logs.begin(), logs.end(), std::back_inserter(out),
                 [](const std::string& l) { return l.find("frames missing") != std::string::npos; });
    return out;
}

// The image closed 64 KiB past `off`, read in a task of `type` (deep unless
// parseType says otherwise; its blocks `chunk` bytes where that is above 0) and its
// one recording exported: the recording and the lines that name frames missing.
struct HoleExport {
    std::unique_ptr<FamilyTaskRun> run;
    ClipFileRecord file;
    std::vector<std::string> lines;
};
void ExportTheRecording(SparseImage& image, int64_t off, const TempDir& dir, uint8_t type, HoleExport& r,
                        const std::string& fileType = "h264", int64_t chunk = 0, uint8_t parseType = 1) {
    off += 65536;
    image.SetSize(off);
    r.run = std::make_unique<FamilyTaskRun>(image.Path(), off, dir.File("task"), type, parseType, fileType);
    if (chunk > 0) r.run->engine.head.blockSize = uint32_t(chunk);
    r.run->engine.StartParse();
    r.run->engine.LoadTask();
    ASSERT_EQ(r.run->engine.files.size(), 1u);
    r.file = r.run->engine.files.begin()->second;
    r.run->target.records.clear();
    ASSERT_EQ(r.run->Export(r.file, dir.File("out")).result, 0);
    r.lines = MissingLines(r.run->target.LogTexts());
}

}  // namespace

// 30 s of one camera between zeros, whole or with random bytes where frames 180-419
// were: the recording stays one, and only the hole is named, between the key frames
// around it.
TEST_P(KeyTimedHoles, AHoleBetweenKeyFramesIsNamedAndASteadyRecordingNamesNone) {
    const Family& f = GetParam();
    const auto& units = TestStream(Codec::H264, int(kFrames), kGroup);
    ASSERT_EQ(units.size(), kFrames) << "ffmpeg could not make the test stream";
    for (bool hole : {false, true}) {
        SCOPED_TRACE(hole ? "hole" : "steady");
        TempDir dir;
        SparseImage image(dir.File("image.img"));
        std::mt19937 rng(95);
        int64_t off = 65536;
        auto put = [&](const std::vector<uint8_t>& bytes) {
            image.Put(off, bytes);
            off += int64_t(bytes.size());
        };
        if (hole) {
            put(f.write(units, 0, 180));
            PutRandomBytes(image, off, 200000, rng);
            put(f.write(units, 420, kFrames - 420));
        } else {
            put(f.write(units, 0, kFrames));
        }
        HoleExport r;
        ASSERT_NO_FATAL_FAILURE(ExportTheRecording(image, off, dir, f.type, r));
        // The listing keeps the frames' own times: the first and the last key frame's.
        EXPECT_EQ(r.run->engine.FormatFileTime(r.file.startTime), "2021-07-01 12-00-50");
        EXPECT_EQ(r.run->engine.FormatFileTime(r.file.endTime), "2021-07-01 12-01-18");
        const auto& lines = r.lines;
        if (!hole) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        const std::string want =
            "Channel 1 12:00:50-12:01:18: frames missing between 12:00:56 and 12:01:08 " + std::string(f.hole);
        EXPECT_EQ(lines, std::vector<std::string>{want});
    }
}

INSTANTIATE_TEST_SUITE_P(Families, KeyTimedHoles, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A family whose frame headers hold the time in microseconds, at `microsAt`.
struct ClockFamily {
    const char* name;
    uint8_t type;
    FrameWriter::result_type (*writer)(uint32_t, uint32_t, const AccessUnit&);
    size_t microsAt;
};

void PrintTo(const ClockFamily& f, std::ostream* os) { *os << f.name; }

const ClockFamily kClockFamilies[] = {
    {"Driver2", 43, Driver2Frame, 12},
    {"Driver3", 44, Driver3Frame, 8},
    {"Rsfs", 37, RsfsFrame, 16},
    {"Asfm", 49, AsfmFrame, 24},
};

class FrameClockHoles : public ::testing::TestWithParam<ClockFamily> {};

}  // namespace

// 12 s of one camera at 25 frames a second, each frame timed to the microsecond:
// random bytes in place of frames are named to the picture, a single one too,
// which whole seconds cannot tell.
TEST_P(FrameClockHoles, MissingPicturesAreNamedFromTheFramesMicroseconds) {
    const ClockFamily& f = GetParam();
    constexpr size_t kCount = 300;
    const auto& units = TestStream(Codec::H264, int(kCount), kGroup);
    ASSERT_EQ(units.size(), kCount) << "ffmpeg could not make the test stream";
    const std::string span = "Channel 1 12:00:00-12:00:11: frames missing between ";
    const struct Case {
        const char* what;
        size_t lost, count;  // frames lost
        std::string line;    // empty: nothing is missing
    } cases[] = {
        {"steady", 0, 0, ""},
        {"71 pictures lost", 100, 71, span + "12:00:03 and 12:00:06 (2.8 s)"},
        {"one picture lost", 130, 1, span + "12:00:05 and 12:00:05 (0.04 s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SparseImage image(dir.File("image.img"));
        std::mt19937 rng(95);
        int64_t off = 65536;
        for (size_t i = 0; i < kCount; ++i) {
            if (c.count > 0 && i == c.lost) PutRandomBytes(image, off, 4096, rng);
            if (i >= c.lost && i < c.lost + c.count) continue;
            auto frame = f.writer(1, TimeOf(i), units[i]);
            WriteLE64(&frame[f.microsAt], uint64_t(T0) * 1000000u + i * 40000u);
            image.Put(off, frame);
            off += int64_t(frame.size());
        }
        HoleExport r;
        ASSERT_NO_FATAL_FAILURE(ExportTheRecording(image, off, dir, f.type, r));
        EXPECT_EQ(r.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FrameClockHoles, ::testing::ValuesIn(kClockFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A family whose frames carry their time in whole seconds and nothing finer.
struct SecondsFamily {
    const char* name;
    uint8_t type;
    FrameWriter::result_type (*writer)(uint32_t, uint32_t, const AccessUnit&);
    bool channels = true;  // its frames carry their channel
};

void PrintTo(const SecondsFamily& f, std::ostream* os) { *os << f.name; }

const SecondsFamily kSecondsFamilies[] = {
    {"Sxcctv", 45, SxcctvFrame},
    {"Ktsy", 41, KtsyFrame},
    {"Uisite", 42, UisiteFrame, false},
};

class WholeSecondHoles : public ::testing::TestWithParam<SecondsFamily> {};

}  // namespace

// One camera at 25 frames a second, timed in whole seconds: random bytes in place of
// frames are named where the seconds jump, and also where they do not, from the
// damaged bytes beside seconds holding fewer frames. Seconds holding fewer frames
// with no damaged byte (a camera lowering its rate, a frame it never wrote) are no
// proof and name nothing.
TEST_P(WholeSecondHoles, FramesMissingAreNamedWhereTheSecondsJumpOrBytesAreDamaged) {
    const SecondsFamily& f = GetParam();
    constexpr size_t kUnits = 300;
    const auto& units = TestStream(Codec::H264, int(kUnits), kGroup);
    ASSERT_EQ(units.size(), kUnits) << "ffmpeg could not make the test stream";
    const std::string span = "Channel 1 12:00:00-12:00:11: frames missing between ";
    const std::string slowSpan = "Channel 1 12:00:00-12:01:09: frames missing between ";
    // The slow recording: 20 s at 25 frames a second, 30 s at 12, 20 s at 25.
    constexpr size_t kSlowFrom = 500, kSlowFrames = 360;
    const struct Case {
        const char* what;
        size_t lost, count;  // frames lost
        std::string line;    // empty: nothing is missing
        int perMille = 1000;  // the camera's rate against 25 frames a second
        bool damage = true;   // random bytes stand where the lost frames were
        bool slow = false;    // the camera's rate falls to 12 for 30 s
    } cases[] = {
        {"steady", 0, 0, ""},
        {"71 frames lost", 100, 71, span + "12:00:03 and 12:00:06 (2.8 s)"},
        {"15 frames inside a second", 105, 15, span + "12:00:04 and 12:00:04 (0.60 s)"},
        {"15 frames across a second's end", 120, 15, span + "12:00:04 and 12:00:05 (0.60 s)"},
        {"one frame lost", 130, 1, span + "12:00:05 and 12:00:05 (0.04 s)"},
        {"one frame never written", 130, 1, "", 1000, false},
        {"24.9 frames a second", 0, 0, "", 996},
        {"12 frames a second for 30 s", 0, 0, "", 1000, true, true},
        {"15 frames lost at 25 after 30 s at 12", 910, 15, slowSpan + "12:00:52 and 12:00:52 (about 0.60 s)", 1000,
         true, true},
        {"6 frames lost at 12", 680, 6, slowSpan + "12:00:34 and 12:00:35 (about 0.50 s)", 1000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t count = c.slow ? 2 * kSlowFrom + kSlowFrames : kUnits;
        auto timeOf = [&](size_t i) {
            if (!c.slow) return T0 + uint32_t(i * 1000 / (size_t(kRate) * size_t(c.perMille)));
            if (i < kSlowFrom) return T0 + uint32_t(i / kRate);
            if (i < kSlowFrom + kSlowFrames) return T0 + uint32_t(kSlowFrom / kRate + (i - kSlowFrom) / 12);
            return T0 + uint32_t(kSlowFrom / kRate + kSlowFrames / 12 + (i - kSlowFrom - kSlowFrames) / kRate);
        };
        TempDir dir;
        SparseImage image(dir.File("image.img"));
        std::mt19937 rng(95);
        int64_t off = 65536;
        for (size_t i = 0; i < count; ++i) {
            if (c.damage && c.count > 0 && i == c.lost) PutRandomBytes(image, off, 4096, rng);
            if (i >= c.lost && i < c.lost + c.count) continue;
            const auto frame = f.writer(1, timeOf(i), units[i % kUnits]);
            image.Put(off, frame);
            off += int64_t(frame.size());
        }
        HoleExport r;
        ASSERT_NO_FATAL_FAILURE(ExportTheRecording(image, off, dir, f.type, r));
        EXPECT_EQ(r.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// Two cameras whose frames lie interleaved, channel 1 at 12 frames a second for 10 s
// of its 30: the other channel's frames between its own are no damage, so its slow
// seconds name nothing; random bytes in place of 5 of its frames name them, and not
// in channel 2, whose seconds hold every frame.
TEST_P(WholeSecondHoles, AnotherChannelsFramesBetweenAreNoDamage) {
    const SecondsFamily& f = GetParam();
    if (!f.channels) GTEST_SKIP() << "the family's frames carry no channel";
    constexpr size_t kUnits = 300;
    const auto& units = TestStream(Codec::H264, int(kUnits), kGroup);
    ASSERT_EQ(units.size(), kUnits) << "ffmpeg could not make the test stream";
    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "5 frames damaged" : "no damage");
        TempDir dir;
        SparseImage image(dir.File("image.img"));
        std::mt19937 rng(95);
        int64_t off = 65536;
        size_t unit = 0;
        auto put = [&](uint8_t channel, uint32_t time) {
            const auto frame = f.writer(channel, time, units[unit++ % kUnits]);
            image.Put(off, frame);
            off += int64_t(frame.size());
        };
        for (uint32_t s = 0; s < 30; ++s) {
            const int first = s >= 10 && s < 20 ? 12 : kRate;
            for (int i = 0; i < kRate; ++i) {
                // Channel 1 loses frames 10-14 of its second 25 to random bytes.
                const bool lost = damage && s == 25 && i >= 10 && i < 15;
                if (lost && i == 10) PutRandomBytes(image, off, 4096, rng);
                if (i < first && !lost) put(1, T0 + s);
                put(2, T0 + s);
            }
        }
        off += 65536;
        image.SetSize(off);
        FamilyTaskRun run(image.Path(), off, dir.File("task"), f.type, 1, "h264");
        run.engine.StartParse();
        run.engine.LoadTask();
        ASSERT_EQ(run.engine.files.size(), 2u);
        std::vector<std::string> lines;
        for (const auto& [key, file] : run.engine.files) {
            run.target.records.clear();
            ASSERT_EQ(run.Export(file, dir.File("out" + std::to_string(file.channel))).result, 0);
            for (const std::string& line : MissingLines(run.target.LogTexts())) lines.push_back(line);
        }
        EXPECT_EQ(lines, damage ? std::vector<std::string>{"Channel 1 12:00:00-12:00:29: frames missing between "
                                                           "12:00:25 and 12:00:25 (about 0.20 s)"}
                                : std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Families, WholeSecondHoles, ::testing::ValuesIn(kSecondsFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A family whose video frame headers number the frames of their channel.
struct CounterFamily {
    const char* name;
    uint8_t type;
    int64_t chunk;  // the deep task's block size; 0 where the family carves
};

void PrintTo(const CounterFamily& f, std::ostream* os) { *os << f.name; }

const CounterFamily kCounterFamilies[] = {
    {"Dahua", 3, 0x100000},
    {"DahuaDhfs", 4, 0},
    {"DahuaCqfs", 5, 0},
};

class FrameCounterHoles : public ::testing::TestWithParam<CounterFamily> {};

}  // namespace

// 12 s of one camera at 25 frames a second in DHAV frames, read in a deep task:
// frames replaced by random bytes are named from the frame numbers, to the frame,
// also where the whole seconds cannot show them; a number that wraps past 2^32 - 1
// is no hole.
TEST_P(FrameCounterHoles, SkippedFrameNumbersAreNamedAndAWrapIsNot) {
    const CounterFamily& f = GetParam();
    constexpr size_t kCount = 300;
    const auto& units = TestStream(Codec::H264, int(kCount), kGroup);
    ASSERT_EQ(units.size(), kCount) << "ffmpeg could not make the test stream";
    const struct Case {
        const char* what;
        uint32_t firstNumber;
        size_t lost, count;  // frames lost
        bool oneTime;        // every frame stamped with the first second
        size_t restart;      // numbers start again from 0 at this frame (0: never)
        std::string line;    // after the span; empty: nothing is missing
        uint32_t start = T0;
    } cases[] = {
        {"steady", 1000, 0, 0, false, 0, ""},
        {"71 frames lost", 1000, 100, 71, false, 0,
         "frames missing between 12:00:03 and 12:00:06 (71 frames, 2.8 s)"},
        {"one frame lost", 1000, 130, 1, false, 0, "frames missing between 12:00:05 and 12:00:05 (1 frame, 0.04 s)"},
        {"times repeat", 1000, 130, 3, true, 0, "frames missing between 12:00:00 and 12:00:00 (3 frames)"},
        {"number wraps", 0xFFFFFF00u, 0, 0, false, 0, ""},
        {"lost across the wrap", 0xFFFFFF00u, 250, 11, false, 0,
         "frames missing between 12:00:09 and 12:00:10 (11 frames, 0.44 s)"},
        // Numbers that run back count nothing lost; the whole seconds run on, across a
        // minute's end.
        {"numbers restart", 1000, 0, 0, false, 150, "", kKeyTimedStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SparseImage image(dir.File("image.img"));
        std::mt19937 rng(95);
        int64_t off = f.chunk > 0 ? f.chunk : 65536;
        for (size_t i = 0; i < kCount; ++i) {
            if (c.count > 0 && i == c.lost) PutRandomBytes(image, off, 4096, rng);
            if (i >= c.lost && i < c.lost + c.count) continue;
            const uint32_t time = c.oneTime ? c.start : TimeOf(i, c.start);
            const uint32_t number = c.restart > 0 && i >= c.restart ? uint32_t(i - c.restart) : c.firstNumber + uint32_t(i);
            const auto frame = DhavFrame(1, number, PackedTimeOf(time), units[i]);
            image.Put(off, frame);
            off += int64_t(frame.size());
        }
        if (f.chunk > 0) {
            ASSERT_LT(off, 2 * f.chunk) << "the recording should fill one chunk";
        }
        HoleExport r;
        ASSERT_NO_FATAL_FAILURE(ExportTheRecording(image, off, dir, f.type, r, "dav", f.chunk));
        const auto& lines = r.lines;
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        // The listing's times are the family's own (a deep Dahua chunk with a break
        // lists its last time).
        auto clock = [&](uint32_t t) {
            std::string text = r.run->engine.FormatFileTime(t).substr(11);
            std::replace(text.begin(), text.end(), '-', ':');
            return text;
        };
        const std::string span = "Channel 1 " + clock(r.file.startTime) + "-" + clock(r.file.endTime) + ": ";
        EXPECT_EQ(lines, std::vector<std::string>{span + c.line});
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FrameCounterHoles, ::testing::ValuesIn(kCounterFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Fast tasks of the DHAV block families: the recorder's stream cut into the data
// areas of fixed-size blocks, frames running on across a block's end, each block
// named by an index entry, a descriptor or a trailer.
constexpr int64_t kFastBlock = 0x8000;

struct BlockFamily {
    const char* name;
    uint8_t type;
    int64_t dataAt;  // where the first block walked starts
    int64_t tail;    // bytes at a block's end that hold no video
    // The superblock of an image of `blocks` blocks.
    void (*format)(SparseImage& image, int blocks);
    // Names block k, which starts at `at`, with its frames' first and last time (Unix);
    // in a way the fast pass refuses where `refused`.
    void (*describe)(SparseImage& image, int k, int64_t at, uint32_t start, uint32_t end, bool refused);
};

void PrintTo(const BlockFamily& f, std::ostream* os) { *os << f.name; }

std::vector<uint8_t> DahuaFamilySuperblock(uint32_t dataStart, uint32_t entries, uint32_t firstBlock,
                                           uint32_t indexStart) {
    auto s = MakeRecorderSuperblock({RecorderKind::Dhfs, 512, uint32_t(kFastBlock / 512), 8, dataStart, entries});
    WriteLE32(&s[56], firstBlock);
    WriteLE32(&s[68], indexStart);
    return s;
}

constexpr int64_t kIndexAt = 0x8000;

const BlockFamily kBlockFamilies[] = {
    {"Dahua", 3, 0x10000, 0,
     [](SparseImage& image, int blocks) {
         image.Put(CDahuaAnalyser::kSuperblockOffset,
                   DahuaFamilySuperblock(0x10000 / 512, uint32_t(blocks), 0, uint32_t(kIndexAt / 512)));
     },
     [](SparseImage& image, int k, int64_t, uint32_t start, uint32_t end, bool refused) {
         std::vector<uint8_t> e(32, 0);
         e[0] = refused ? 0 : 1;  // the state of an unused block
         WriteLE32(&e[4], PackedTimeOf(start));
         WriteLE32(&e[8], PackedTimeOf(end));
         WriteLE32(&e[12], 1);
         image.Put(kIndexAt + int64_t(k) * 32, e);
     }},
    {"DahuaDhfs", 4, 0x8000 + 2 * kFastBlock, CDahuaDhfsAnalyser::kDescriptorSize,
     [](SparseImage& image, int) {
         image.Put(CDahuaAnalyser::kSuperblockOffset, DahuaFamilySuperblock(0x8000 / 512, 100, 2, 8));
     },
     [](SparseImage& image, int k, int64_t at, uint32_t start, uint32_t end, bool refused) {
         std::vector<uint8_t> d(size_t(CDahuaDhfsAnalyser::kDescriptorSize), 0);
         const uint32_t n = uint32_t(k) + 2;
         for (size_t t : {16, 52}) WriteLE32(&d[t], PackedTimeOf(start));
         for (size_t t : {20, 56}) WriteLE32(&d[t], PackedTimeOf(end));
         WriteLE32(&d[28], n);
         WriteLE32(&d[36], n);
         WriteLE32(&d[64], refused ? n + 1 : n);  // a block copied from elsewhere
         image.Put(at + kFastBlock - int64_t(d.size()), d);
     }},
    {"DahuaCqfs", 5, 0x10000, CDahuaCqfsAnalyser::kTrailerSize,
     [](SparseImage& image, int) {
         std::vector<uint8_t> s(512, 0);
         std::memcpy(s.data(), "CQFS", 4);
         WriteLE32(&s[216], 0x200);
         WriteLE64(&s[240], 0x10000);
         WriteLE32(&s[256], uint32_t(kFastBlock));
         image.Put(0, s);
     },
     [](SparseImage& image, int, int64_t at, uint32_t start, uint32_t end, bool refused) {
         std::vector<uint8_t> t(size_t(CDahuaCqfsAnalyser::kTrailerSize), 0);
         WriteLE32(&t[0x1064], refused ? 0 : start);  // Unix seconds
         WriteLE32(&t[0x1070], end);
         image.Put(at + kFastBlock - int64_t(t.size()), t);
     }},
};

class FastBlockHoles : public ::testing::TestWithParam<BlockFamily> {};

}  // namespace

// 12 s of one camera at 25 frames a second in DHAV frames cut into the blocks of a
// fast task, or padded with zeros where the next frame would not fit a block whole:
// frames replaced by random bytes, and a block the fast pass refuses, are named from
// the frame numbers and timed by the frames' own times; a steady recording, and one
// whose number wraps past 2^32 - 1, name none.
TEST_P(FastBlockHoles, SkippedFrameNumbersAreNamed) {
    const BlockFamily& f = GetParam();
    constexpr size_t kCount = 300;
    const auto& units = TestStream(Codec::H264, int(kCount), kGroup);
    ASSERT_EQ(units.size(), kCount) << "ffmpeg could not make the test stream";
    const int64_t data = kFastBlock - f.tail;
    const struct Case {
        const char* what;
        uint32_t firstNumber;
        size_t lost, count;  // frames replaced by random bytes
        bool blockRefused;   // the middle block is left out of the recording
        bool padded;         // whole frames in each block, zeros after them
        std::string line;    // after the span; "" nothing is missing, "?" from the blocks
    } cases[] = {
        {"steady", 1000, 0, 0, false, false, ""},
        {"steady, blocks padded", 1000, 0, 0, false, true, ""},
        {"71 frames lost", 1000, 100, 71, false, false,
         "frames missing between 12:00:03 and 12:00:06 (71 frames, 2.8 s)"},
        {"a block refused", 1000, 0, 0, true, false, "?"},
        {"a padded block refused", 1000, 0, 0, true, true, "?"},
        {"number wraps", 0xFFFFFF00u, 0, 0, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The camera's stream, and where each frame lies in it.
        struct Placed {
            int64_t at, length;
            uint32_t number, time;
        };
        std::vector<uint8_t> stream;
        std::vector<Placed> placed;
        std::mt19937 rng(95);
        for (size_t i = 0; i < kCount; ++i) {
            if (c.count > 0 && i == c.lost)
                for (int k = 0; k < 4096; ++k) stream.push_back(uint8_t(rng()));
            if (i >= c.lost && i < c.lost + c.count) continue;
            const uint32_t number = c.firstNumber + uint32_t(i);
            const auto frame = DhavFrame(1, number, PackedTimeOf(TimeOf(i)), units[i]);
            if (const int64_t room = data - int64_t(stream.size()) % data; c.padded && int64_t(frame.size()) > room)
                stream.resize(stream.size() + size_t(room), 0);
            placed.push_back({int64_t(stream.size()), int64_t(frame.size()), number, TimeOf(i)});
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        const int blocks = int((int64_t(stream.size()) + data - 1) / data);
        const int refused = c.blockRefused ? blocks / 2 : -1;
        TempDir dir;
        SparseImage image(dir.File("image.img"));
        f.format(image, blocks);
        for (int k = 0; k < blocks; ++k) {
            const int64_t from = k * data, to = std::min<int64_t>(from + data, int64_t(stream.size()));
            const int64_t at = f.dataAt + k * kFastBlock;
            image.Put(at, std::vector<uint8_t>(stream.begin() + from, stream.begin() + to));
            // The times of the frames that begin in the block.
            uint32_t first = 0, last = 0;
            for (const Placed& p : placed)
                if (p.at >= from && p.at < to) {
                    if (first == 0) first = p.time;
                    last = p.time;
                }
            f.describe(image, k, at, first, last, k == refused);
        }
        HoleExport r;
        ASSERT_NO_FATAL_FAILURE(
            ExportTheRecording(image, f.dataAt + blocks * kFastBlock, dir, f.type, r, "dav", 0, /*fast*/ 0));
        auto clock = [&](uint32_t t) {
            std::string text = r.run->engine.FormatFileTime(t).substr(11);
            std::replace(text.begin(), text.end(), '-', ':');
            return text;
        };
        std::string line = c.line;
        if (line == "?") {
            // Frames with a byte in the refused block are lost: from the last that ends
            // before it to the first that starts after it.
            const int64_t gapFrom = refused * data, gapTo = gapFrom + data;
            const Placed* a = nullptr;
            const Placed* b = nullptr;
            for (const Placed& p : placed) {
                if (p.at + p.length <= gapFrom) a = &p;
                if (!b && p.at >= gapTo) b = &p;
            }
            ASSERT_TRUE(a && b);
            const uint32_t missing = b->number - a->number - 1;
            char amount[64];
            std::snprintf(amount, sizeof amount, missing < 25 ? "(%u frames, %.2f s)" : "(%u frames, %.1f s)", missing,
                          missing / 25.0);
            auto unixClock = [](uint32_t t) {
                char text[16];
                std::snprintf(text, sizeof text, "%02u:%02u:%02u", t / 3600 % 24, t / 60 % 60, t % 60);
                return std::string(text);
            };
            line = "frames missing between " + unixClock(a->time) + " and " + unixClock(b->time) + " " + amount;
        }
        if (line.empty()) {
            EXPECT_TRUE(r.lines.empty()) << r.lines.front();
            continue;
        }
        const std::string span = "Channel 1 " + clock(r.file.startTime) + "-" + clock(r.file.endTime) + ": ";
        EXPECT_EQ(r.lines, std::vector<std::string>{span + line});
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FastBlockHoles, ::testing::ValuesIn(kBlockFamilies),
                         [](const auto& info) { return std::string(info.param.name); });
