// Layouts whose pictures and sound the walk must keep apart: a long key
// slice whose inside reads as units, 24-bit PCM beside a timecode track, AAC
// up to a zeroed movie header, chunks padded to borders the reference does
// not show, and PCM around a hole of zeros. Each is repaired from a reference
// of its settings, shorter than the clip, and proven against the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/bytes.h"
#include "fixtures/chunk_layout.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/media_walker.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

struct Packet {
    uint64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
};

// Packets of `stream` as stored, in decode order.
std::vector<Packet> PacketsOf(const std::string& path, const std::string& stream) {
    std::istringstream in(RunAndRead("ffprobe -v error -select_streams " + stream +
                                     " -show_entries packet=size,pos,flags -of csv=p=0 '" + path + "'"));
    std::vector<Packet> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        Packet p;
        unsigned long long size = 0, pos = 0;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%llu,%llu,%7s", &size, &pos, flags) < 2) continue;
        p.size = uint32_t(size);
        p.pos = pos;
        p.key = flags[0] == 'K';
        out.push_back(p);
    }
    return out;
}

// MD5s of the packets of `stream` ("v:0", "a:1") as stored, in decode
// order; `silence` gets which of them hold only zeros.
std::vector<std::string> StoredHashesOf(const std::string& path, const std::string& stream,
                                        std::vector<bool>* silence = nullptr) {
    std::istringstream in(
        RunOverFile("ffmpeg -nostdin -v error -i {in} -map 0:" + stream + " -c copy -f framemd5 - 2>/dev/null", path));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string field, size;
        for (int i = 0; i < 6; ++i) {
            std::getline(fields, field, ',');
            if (i == 4) size = field;
        }
        field.erase(0, field.find_first_not_of(' '));
        hashes.push_back(field);
        if (silence) {
            std::string zeros = Md5Hex(Bytes(size_t(std::atol(size.c_str())), 0));
            for (char& c : zeros) c = char(std::tolower(static_cast<unsigned char>(c)));
            silence->push_back(field == zeros);
        }
    }
    return hashes;
}

struct Repaired {
    CollectingSink sink;
    RepairOutcome result;
    std::string out;
};

Repaired Repair(const TempDir& dir, const Bytes& file, const std::string& reference, uint8_t mode) {
    const std::string ext = mode == kRepairMov ? ".mov" : ".mp4";
    const std::string path = dir / ("damaged" + ext);
    Repaired run;
    run.out = dir / ("damaged_repaired" + ext);
    WriteAll(path, file);
    fs::remove(run.out);
    CRepairJob job;
    job.FrameWindow = &run.sink;
    run.result = RunRepairJob(job, ListOf(mode, {path}), ListOf(mode, {reference}));
    EXPECT_TRUE(SameBytes(path, file));
    return run;
}

// Every byte range a line names ("bytes A-B").
std::vector<std::pair<uint64_t, uint64_t>> NamedRanges(const CollectingSink& sink) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& [text, colour] : sink.lines)
        for (size_t at = text.find("bytes "); at != std::string::npos; at = text.find("bytes ", at + 1)) {
            // "bytes A-B, C-D, ..." lists several.
            const char* p = text.c_str() + at + 6;
            unsigned long long a = 0, b = 0;
            int used = 0;
            while (std::sscanf(p, "%llu-%llu%n", &a, &b, &used) == 2) {
                ranges.push_back({a, b});
                p += used;
                while (*p == ',' || *p == ' ') ++p;
            }
        }
    return ranges;
}

bool Named(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, const Packet& p) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return r.first < p.pos + p.size && r.second > p.pos; });
}

std::vector<std::string> LossLinesOf(const CollectingSink& sink) {
    std::vector<std::string> out;
    for (const auto& [text, colour] : sink.lines)
        if (text.find(" skipped") != std::string::npos || text.find(" left out") != std::string::npos ||
            text.find(" dropped") != std::string::npos || text.find(" lost") != std::string::npos ||
            text.find(" noise") != std::string::npos) {
            // A track the repair does not carry is no loss of the walk.
            if (text.find("only video and sound are carried") == std::string::npos) out.push_back(text);
        }
    return out;
}

// A clip as a device lays it out, and the reference of its settings.
struct Layout {
    const char* name;
    uint8_t mode;
    std::string original, reference;  // paths
    int soundTracks = 1;
};

// The repair of the clip with only its movie header zeroed gives back every
// picture and every sound packet as stored, with no line of a loss.
void ExpectWhole(const TempDir& dir, const Layout& l) {
    SCOPED_TRACE(l.name);
    Bytes file = ReadAll(l.original);
    ZeroMovieHeader(file);
    const Repaired run = Repair(dir, file, l.reference, l.mode);
    const std::string all = run.sink.Joined();
    ASSERT_TRUE(fs::exists(run.out)) << all;
    const auto pictures = DecodedFrameHashes(l.original);
    EXPECT_EQ(DecodedFrameHashes(run.out), pictures) << all;
    EXPECT_EQ(run.result.cleanFrames, pictures.size()) << all;
    for (int t = 0; t < l.soundTracks; ++t) {
        const std::string track = "a:" + std::to_string(t);
        EXPECT_EQ(StoredHashesOf(run.out, track), StoredHashesOf(l.original, track)) << all;
    }
    EXPECT_TRUE(LossLinesOf(run.sink).empty()) << all;
}

// The repair of `file`, the original damaged over `damaged`, its header
// zeroed: no picture counts clean that is not one of the original's; every
// picture and sound packet clear of the damage is written as stored, every
// one not written lies in a range a line names, and every one written is an
// original one.
void ExpectAccounted(const TempDir& dir, const Layout& l, Bytes file,
                     const std::vector<std::pair<uint64_t, uint64_t>>& damaged, CollectingSink* lines = nullptr) {
    SCOPED_TRACE(l.name);
    ZeroMovieHeader(file);
    const Repaired run = Repair(dir, file, l.reference, l.mode);
    if (lines) *lines = run.sink;
    const std::string all = run.sink.Joined();
    ASSERT_TRUE(fs::exists(run.out)) << all;
    EXPECT_LE(run.result.cleanFrames, FramesOfOriginal(run.out, DecodedFrameHashes(l.original))) << all;
    const auto ranges = NamedRanges(run.sink);
    auto hit = [&](const Packet& p) {
        return std::any_of(damaged.begin(), damaged.end(),
                           [&](const auto& r) { return r.first < p.pos + p.size && r.second > p.pos; });
    };
    std::vector<std::string> streams{"v:0"};
    for (int t = 0; t < l.soundTracks; ++t) streams.push_back("a:" + std::to_string(t));
    for (const std::string& stream : streams) {
        SCOPED_TRACE(stream);
        const auto packets = PacketsOf(l.original, stream);
        const auto want = StoredHashesOf(l.original, stream);
        ASSERT_EQ(packets.size(), want.size());
        std::map<std::string, int> have, written;
        for (const auto& h : want) ++have[h];
        // Sound lost may keep its time with silence, and a damaged picture
        // be written, where a line tells it.
        std::vector<bool> silence;
        const auto got = StoredHashesOf(run.out, stream, &silence);
        const bool video = stream == "v:0";
        const bool silent = !video && all.find(" of silence written") != std::string::npos;
        const bool broken = video && all.find("its picture counts as broken") != std::string::npos;
        for (size_t i = 0; i < got.size(); ++i) {
            const bool original = have[got[i]]-- > 0;
            if (!(silent && silence[i]) && !broken) {
                EXPECT_TRUE(original) << "a packet that is no original one\n" << all;
            }
            ++written[got[i]];
        }
        for (size_t i = 0; i < packets.size(); ++i) {
            if (written[want[i]]-- > 0) continue;
            EXPECT_TRUE(hit(packets[i])) << "intact packet " << i << " at " << packets[i].pos << " not written\n" << all;
            EXPECT_TRUE(Named(ranges, packets[i])) << "packet " << i << " at " << packets[i].pos << " lost unnamed\n" << all;
        }
    }
}

std::string Make(const TempDir& dir, const std::string& name, const std::string& command) {
    const std::string path = dir / name;
    return RunWritingFile("timeout 300 ffmpeg -nostdin -loglevel error -y " + command + " {out}", path) ? path
                                                                                                        : std::string();
}

// A pro camera's clip: H.264 4:2:2 10-bit, 24-bit PCM at 48 kHz of `sound`
// and a timecode track.
std::string ProCamera(const TempDir& dir, const std::string& name, double seconds, const std::string& size,
                      const std::string& sound, int channels) {
    const std::string s = std::to_string(seconds);
    return Make(dir, name,
                "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=" + s + " -f lavfi -i " + sound +
                    ":sample_rate=48000:duration=" + s +
                    " -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv422p10le -g 25 -bf 0 "
                    "-c:a pcm_s24le -ac " + std::to_string(channels) + " -timecode 10:00:00:00 -f mov");
}

TEST(WalkLayouts, ProCameraWith24BitSoundAndTimecodeComesBackWhole) {
    TempDir dir;
    const Layout l{"4:2:2 10-bit, 24-bit PCM, timecode", kRepairMov,
                   ProCamera(dir, "procam.mov", 4, "1440x1080", "sine=frequency=440", 2),
                   ProCamera(dir, "procam_ref.mov", 1, "1440x1080", "sine=frequency=440", 2)};
    ASSERT_FALSE(l.original.empty() || l.reference.empty()) << "ffmpeg failed";
    ExpectWhole(dir, l);
}

// Mono 24-bit PCM at a level of 0x060000: from the second byte of each
// sample on, the sound reads as a unit's length and header, a length the
// file holds. No chunk is taken for less, nor the timecode sample.
TEST(WalkLayouts, PcmWhoseBytesReadAsUnitsComesBackWhole) {
    TempDir dir;
    const Layout l{"24-bit PCM reading as units", kRepairMov,
                   ProCamera(dir, "procam.mov", 2, "320x180", "aevalsrc=exprs=0.046875", 1),
                   ProCamera(dir, "procam_ref.mov", 1, "320x180", "aevalsrc=exprs=0.046875", 1)};
    ASSERT_FALSE(l.original.empty() || l.reference.empty()) << "ffmpeg failed";
    ExpectWhole(dir, l);
}

// The same layout, 3 s and 6 s long: once the length the sound reads as
// fits inside the file, every sample is a unit to weigh, and each weighing
// asks of the units after it. The walk's work per byte of the longer clip
// stays within that of the shorter one (it grew a hundredfold with each
// second when such units were weighed anew at every asking).
TEST(WalkLayouts, WorkOnPcmWhoseBytesReadAsUnitsGrowsWithTheClip) {
    TempDir dir;
    const std::string reference = ProCamera(dir, "procam_ref.mov", 1, "320x180", "aevalsrc=exprs=0.046875", 1);
    ASSERT_FALSE(reference.empty()) << "ffmpeg failed";
    double shortPerByte = 0;
    for (const int seconds : {3, 6}) {
        SCOPED_TRACE(seconds);
        const std::string clip =
            ProCamera(dir, "procam" + std::to_string(seconds) + ".mov", seconds, "320x180", "aevalsrc=exprs=0.046875", 1);
        ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
        Bytes file = ReadAll(clip);
        ZeroMovieHeader(file);
        const Repaired run = Repair(dir, file, reference, kRepairMov);
        ASSERT_EQ(run.result.filesDone, 1) << run.sink.Joined();
        const double perByte = double(run.result.work) / double(file.size());
        if (seconds == 3) shortPerByte = perByte;
        EXPECT_LE(perByte, 1.5 * shortPerByte) << run.result.work << " for " << file.size() << " bytes";
    }
}

// A dash camera's layout (H.264 and a timecode track, a chunk of constant
// PCM beside each picture), whole with its header zeroed. At levels whose
// bytes read as units' lengths and headers, a unit read inside a chunk leads
// by its length to another such unit further on, and those chain up to the
// file's end: no such chain makes the four bytes before it a timecode
// sample, nor the chunk's rest bytes skipped with a picture among them.
// Two-byte samples never read as a unit's header (it would be the length's
// top byte).
struct ConstantPcm {
    const char* name;
    int seconds;
    const char* level;  // of full scale
    const char* codec;
    int channels;
};

void PrintTo(const ConstantPcm& c, std::ostream* os) { *os << c.name; }

class ConstantPcmBesidePictures : public ::testing::TestWithParam<ConstantPcm> {};

TEST_P(ConstantPcmBesidePictures, ComesBackWhole) {
    const ConstantPcm& c = GetParam();
    TempDir dir;
    auto make = [&](const std::string& name, int seconds) {
        const std::string s = std::to_string(seconds);
        return Make(dir, name,
                    "-f lavfi -i testsrc2=size=320x180:rate=25:duration=" + s + " -f lavfi -i aevalsrc=exprs=" +
                        c.level + ":sample_rate=48000:duration=" + s +
                        " -map 0:v -map 1:a -c:v libx264 -threads 1 -preset veryfast -pix_fmt yuv422p10le -g 25 -bf 0 "
                        "-c:a " + c.codec + " -ac " + std::to_string(c.channels) +
                        " -timecode 10:00:00:00 -f mov");
    };
    const Layout l{c.name, kRepairMov, make("clip.mov", c.seconds), make("reference.mov", 1)};
    ASSERT_FALSE(l.original.empty() || l.reference.empty()) << "ffmpeg failed";
    ExpectWhole(dir, l);
}

// 0x010000 reads as slices of 65,540 bytes: a chain of them fits a 2 s
// clip (0x060000 reads as SEI units of 393,220 bytes, whose chains need 7 s
// or more).
INSTANTIATE_TEST_SUITE_P(
    Levels, ConstantPcmBesidePictures,
    ::testing::Values(ConstantPcm{"Pcm24MonoReadingAsSlices", 2, "0.0078125", "pcm_s24le", 1},
                      ConstantPcm{"Pcm24StereoReadingAsSlices", 3, "0.0078125", "pcm_s24le", 2},
                      ConstantPcm{"Pcm16Mono", 2, "0.0078125", "pcm_s16le", 1},
                      ConstantPcm{"Pcm16Stereo", 2, "0.0078125", "pcm_s16le", 2}),
    [](const ::testing::TestParamInfo<ConstantPcm>& info) { return std::string(info.param.name); });

// Each unit weighed once while the walk takes nothing against every unit
// weighed anew at every asking: the same output and the same lines, over
// encoders and sounds, with 24 KB of seeded random bytes at 40 % of the data
// of a 2 s clip.
struct WeighVariant {
    const char* name;
    uint8_t mode;
    const char* video;
    const char* sound;
};

void PrintTo(const WeighVariant& v, std::ostream* os) { *os << v.name; }

class UnitsWeighedOnce : public ::testing::TestWithParam<WeighVariant> {};

TEST_P(UnitsWeighedOnce, RepairAsUnitsWeighedAnew) {
    const WeighVariant& v = GetParam();
    TempDir dir;
    const std::string ext = v.mode == kRepairMov ? ".mov" : ".mp4";
    auto make = [&](const std::string& name, int seconds) {
        const std::string s = std::to_string(seconds), sound = v.sound;
        const size_t codec = sound.find(" -c:a");
        return Make(dir, name + ext,
                    "-f lavfi -i testsrc2=size=320x180:rate=25:duration=" + s + " -f lavfi -i " +
                        sound.substr(0, codec) + ":sample_rate=48000:duration=" + s + " -map 0:v -map 1:a " +
                        v.video + " -pix_fmt yuv420p -threads 1" + sound.substr(codec) + " -f " +
                        (v.mode == kRepairMov ? "mov" : "mp4"));
    };
    // The 24-bit sound reads as units of a length only a 3 s clip holds.
    const bool units = std::string(v.sound).rfind("aevalsrc", 0) == 0;
    const std::string original = make("clip", units ? 3 : 2), reference = make("reference", 1);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    Bytes file = ReadAll(original);
    const auto [from, to] = MediaSpan(file);
    ASSERT_GT(to - from, 60000u);
    uint32_t x = 93;
    const uint64_t at = from + (to - from) * 4 / 10;
    for (uint64_t i = at; i < at + 24000; ++i) file[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    ZeroMovieHeader(file);
    const Repaired once = Repair(dir, file, reference, v.mode);
    const Bytes onceOut = ReadAll(once.out);
    WeighUnitsAnewForTests(true);
    const Repaired anew = Repair(dir, file, reference, v.mode);
    WeighUnitsAnewForTests(false);
    EXPECT_FALSE(onceOut.empty()) << once.sink.Joined();
    EXPECT_TRUE(onceOut == ReadAll(anew.out)) << once.sink.Joined() << "\n--\n" << anew.sink.Joined();
    EXPECT_EQ(once.sink.Joined(), anew.sink.Joined());
    EXPECT_LE(once.result.work, anew.result.work);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, UnitsWeighedOnce,
    ::testing::Values(
        WeighVariant{"X264Aac", kRepairMp4, "-c:v libx264 -preset veryfast -g 25 -bf 2", "sine=frequency=440 -c:a aac -b:a 64k -ac 2"},
        WeighVariant{"X265Aac", kRepairMp4, "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params keyint=25:bframes=2:pools=1:frame-threads=1:log-level=error",
                     "sine=frequency=440 -c:a aac -b:a 64k -ac 1"},
        WeighVariant{"X264Pcm16Stereo", kRepairMov, "-c:v libx264 -preset veryfast -g 25 -bf 0", "sine=frequency=440 -c:a pcm_s16le -ac 2"},
        WeighVariant{"X264Pcm16Mono", kRepairMov, "-c:v libx264 -preset veryfast -g 25 -bf 0", "sine=frequency=440 -c:a pcm_s16le -ac 1"},
        WeighVariant{"X264Pcm24MonoReadingAsUnits", kRepairMov, "-c:v libx264 -preset veryfast -g 25 -bf 0",
                     "aevalsrc=exprs=0.046875 -c:a pcm_s24le -ac 1"},
        WeighVariant{"X264MuLaw", kRepairMov, "-c:v libx264 -preset veryfast -g 25 -bf 0", "sine=frequency=440 -c:a pcm_mulaw -ac 1"}),
    [](const ::testing::TestParamInfo<WeighVariant>& info) { return std::string(info.param.name); });

// H.264 and AAC of ffmpeg's layout, every chunk moved to an 8 KiB border;
// the reference of ffmpeg's own layout shows no padding.
TEST(WalkLayouts, PaddingTheReferenceDoesNotShowIsLearntFromTheFile) {
    TempDir dir;
    auto make = [&](const std::string& name, int frames) {
        return Make(dir, name,
                    "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=" + std::to_string(frames / 25.0 + 0.1) +
                        " -f lavfi -i testsrc=size=160x120:rate=25:duration=" + std::to_string(frames / 25.0) + " -frames:v " + std::to_string(frames) +
                        " -map 0:a -map 1:v -c:a aac -b:a 32k -c:v libx264 -preset veryfast -g 25 -bf 0 "
                        "-pix_fmt yuv420p -f mp4");
    };
    const std::string plain = make("plain.mp4", 100), reference = make("reference.mp4", 40);
    ASSERT_FALSE(plain.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes padded = PadChunks(ReadAll(plain), 8192);
    ASSERT_FALSE(padded.empty()) << "not ffmpeg's layout";
    const std::string original = dir / "original.mp4";
    WriteAll(original, padded);
    const Layout l{"padded to 8 KiB", kRepairMp4, original, reference};
    ExpectWhole(dir, l);
    // The 8 KiB block of key picture 50 zeroed.
    const auto pictures = PacketsOf(original, "v:0");
    ASSERT_GT(pictures.size(), 50u);
    ASSERT_TRUE(pictures[50].key);
    const uint64_t block = pictures[50].pos / 8192 * 8192;
    Bytes file = padded;
    std::fill(file.begin() + long(block), file.begin() + long(block + 8192), 0);
    ExpectAccounted(dir, l, file, {{block, block + 8192}});
}

// H.264 and 16-bit PCM in a MOV, 1 MiB of zeros at 45 % of its data: no
// intact sound after the hole is skipped with it, the PCM chunks right
// before the picture the walk resumes at included.
TEST(WalkLayouts, PcmAfterAHoleOfZerosIsKept) {
    TempDir dir;
    auto make = [&](const std::string& name, double seconds) {
        const std::string s = std::to_string(seconds);
        return Make(dir, name,
                    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + s +
                        " -f lavfi -i testsrc2=size=640x360:rate=25:duration=" + s +
                        " -map 0:a -map 1:v -c:a pcm_s16le -ac 2 -c:v libx264 -preset veryfast -b:v 3M -g 25 -bf 0 "
                        "-pix_fmt yuv420p -f mov");
    };
    const Layout l{"16-bit PCM", kRepairMov, make("pcm.mov", 10), make("pcm_ref.mov", 2)};
    ASSERT_FALSE(l.original.empty() || l.reference.empty()) << "ffmpeg failed";
    ExpectWhole(dir, l);
    Bytes file = ReadAll(l.original);
    const auto [from, to] = MediaSpan(file);
    ASSERT_GT(to - from, 3u << 20);
    const uint64_t at = from + (to - from) * 45 / 100, end = at + (1u << 20);
    std::fill(file.begin() + long(at), file.begin() + long(end), 0);
    ExpectAccounted(dir, l, file, {{at, end}});
}

// H.264 and 16-bit PCM in a MOV cut short: in the picture right after a
// chunk, a few bytes into it, or inside a chunk at a sample's border or
// within a sample. Every sound byte the original holds before the cut is
// written, in whole samples, and nothing else as sound; every picture before
// the cut is written, and the bytes neither are named.
TEST(WalkLayouts, PcmUpToACutIsTheOriginalsOwn) {
    TempDir dir;
    auto make = [&](const std::string& name, double seconds) {
        const std::string s = std::to_string(seconds);
        return Make(dir, name,
                    "-f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=48000:duration=" + s +
                        " -f lavfi -i testsrc2=size=320x240:rate=30:duration=" + s +
                        " -map 0:a -map 1:v -c:a pcm_s16le -ac 2 -c:v libx264 -preset veryfast -b:v 2M -g 30 -bf 0 "
                        "-pix_fmt yuv420p -f mov");
    };
    const std::string original = make("pcm.mov", 4), reference = make("pcm_ref.mov", 1);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const Bytes whole = ReadAll(original);
    const auto pictures = PacketsOf(original, "v:0"), sound = PacketsOf(original, "a:0");
    const auto pictureHashes = StoredHashesOf(original, "v:0");
    ASSERT_EQ(pictures.size(), pictureHashes.size());
    // A picture right after a sound chunk, past the middle of the data, and
    // the chunk's last packet.
    size_t at = pictures.size() * 6 / 10;
    auto after = [&](size_t i) {
        return std::find_if(sound.begin(), sound.end(), [&](const Packet& p) { return p.pos + p.size == pictures[i].pos; });
    };
    while (at < pictures.size() && after(at) == sound.end()) ++at;
    ASSERT_LT(at, pictures.size()) << "no picture right after sound";
    const Packet& picture = pictures[at];
    const Packet& chunkEnd = *after(at);
    const struct {
        const char* name;
        uint64_t cut;
    } cases[] = {
        {"in the picture after a chunk", picture.pos + picture.size / 2},
        {"a few bytes into the picture after a chunk", picture.pos + 9},
        {"in a chunk, at a sample's border", chunkEnd.pos + 1000},
        {"in a chunk, within a sample", chunkEnd.pos + 1003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The movie header lies after the data, cut off with its end.
        const Bytes file(whole.begin(), whole.begin() + long(c.cut));
        const Repaired run = Repair(dir, file, reference, kRepairMov);
        const std::string all = run.sink.Joined();
        ASSERT_TRUE(fs::exists(run.out)) << all;
        // Sound: the original's bytes up to the cut, in whole samples.
        std::string want, got;
        for (const Packet& p : sound)
            if (p.pos < c.cut) want.append(reinterpret_cast<const char*>(whole.data()) + p.pos, std::min<uint64_t>(p.size, c.cut - p.pos) / 4 * 4);
        const Bytes out = ReadAll(run.out);
        for (const Packet& p : PacketsOf(run.out, "a:0")) got.append(reinterpret_cast<const char*>(out.data()) + p.pos, p.size);
        EXPECT_TRUE(got == want) << got.size() << " sound bytes written against " << want.size() << "\n" << all;
        // Pictures: each one before the cut as stored.
        std::map<std::string, int> written;
        for (const auto& h : StoredHashesOf(run.out, "v:0")) ++written[h];
        for (size_t i = 0; i < pictures.size(); ++i)
            if (pictures[i].pos + pictures[i].size <= c.cut) {
                EXPECT_GT(written[pictureHashes[i]]--, 0) << "picture " << i << " not written\n" << all;
            }
        EXPECT_LE(run.result.cleanFrames, FramesOfOriginal(run.out, DecodedFrameHashes(original))) << all;
        // The bytes after the last whole picture or sample are named.
        const uint64_t tail = c.cut > picture.pos ? picture.pos : c.cut - (c.cut - chunkEnd.pos) % 4;
        if (tail < c.cut) {
            EXPECT_TRUE(Named(NamedRanges(run.sink), Packet{tail, uint32_t(c.cut - tail)})) << all;
        }
        EXPECT_EQ(all.find("noise"), std::string::npos) << all;
    }
}

// A body camera's fragmented MOV: H.264, G.711 mu-law and a GPS text cue a
// second, each track of a second in a fragment of its own. Whole with its
// movie header zeroed; with random bytes over 20 pictures, a key picture
// among them, no text byte is written as sound and every loss is named.
TEST(WalkLayouts, FragmentedMuLawBesideTextIsTheOriginalsOwn) {
    TempDir dir;
    auto make = [&](const std::string& name, int seconds) {
        const std::string cues = dir / (name + ".srt");
        {
            std::ofstream srt(cues);
            for (int n = 0; n < seconds; ++n)
                srt << n + 1 << "\n00:00:" << (n < 10 ? "0" : "") << n << ",000 --> 00:00:" << (n + 1 < 10 ? "0" : "")
                    << n + 1 << ",000\n$GPRMC," << 120000 + n << ",A,4807.038,N,01131.000,E\n\n";
        }
        const std::string s = std::to_string(seconds);
        return Make(dir, name + ".mov",
                    "-f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=8000:duration=" + s +
                        " -f lavfi -i testsrc2=size=320x240:rate=30:duration=" + s + " -i '" + cues +
                        "' -map 1:v -map 0:a -map 2:s -c:a pcm_mulaw -ac 1 -c:s mov_text -c:v libx264 -preset veryfast "
                        "-b:v 1M -g 30 -bf 0 -pix_fmt yuv420p "
                        "-movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f mov");
    };
    const Layout l{"fragmented G.711 beside text", kRepairMov, make("bodycam", 6), make("bodycam_ref", 2)};
    ASSERT_FALSE(l.original.empty() || l.reference.empty()) << "ffmpeg failed";
    ExpectWhole(dir, l);
    const auto pictures = PacketsOf(l.original, "v:0");
    size_t key = pictures.size() * 45 / 100;
    while (key < pictures.size() && !pictures[key].key) ++key;
    ASSERT_LT(key + 12, pictures.size());
    const uint64_t from = pictures[key - 8].pos, to = pictures[key + 11].pos + pictures[key + 11].size;
    Bytes file = ReadAll(l.original);
    uint32_t x = 4242;
    for (uint64_t i = from; i < to; ++i) file[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    // The pictures packet by packet; the sound, whose packets the silence
    // written in place of sound lost shifts, byte by byte.
    Layout video = l;
    video.soundTracks = 0;
    CollectingSink lines;
    ExpectAccounted(dir, video, file, {{from, to}}, &lines);
    const std::string all = lines.Joined();
    const auto ranges = NamedRanges(lines);
    const std::string out = dir / "damaged_repaired.mov";
    ASSERT_TRUE(fs::exists(out)) << all;
    const Bytes repaired = ReadAll(out);
    std::string got, want;
    for (const Packet& p : PacketsOf(out, "a:0")) got.append(reinterpret_cast<const char*>(repaired.data()) + p.pos, p.size);
    for (const Packet& p : PacketsOf(l.original, "a:0")) {
        if (p.pos < to && p.pos + p.size > from) {
            EXPECT_TRUE(Named(ranges, p)) << "sound packet at " << p.pos << " lost unnamed\n" << all;
            continue;
        }
        want.append(reinterpret_cast<const char*>(file.data()) + p.pos, p.size);
    }
    // Mu-law silence is a run of 0xFF bytes.
    auto unsilenced = [](const std::string& s) {
        std::string kept;
        for (size_t i = 0; i < s.size();) {
            size_t j = i;
            while (j < s.size() && s[j] == '\xff') ++j;
            if (j == i) {
                kept += s[i++];
                continue;
            }
            if (j - i < 64) kept.append(s, i, j - i);
            i = j;
        }
        return kept;
    };
    EXPECT_TRUE(unsilenced(got) == unsilenced(want)) << got.size() << " sound bytes written against " << want.size()
                                                     << " intact\n" << all;
}

// A fragmented MOV with G.711 sound, each sample in a fragment of its own:
// a JPEG's bytes over one picture's sample are no picture and no sound,
// though what follows a unit header among them fills the fragment as a
// chunk of G.711 would. No JPEG byte is written, and the sound keeps its time.
TEST(WalkLayouts, JpegOverAPictureOfAFragmentIsNoSound) {
    TempDir dir;
    auto make = [&](const std::string& name, int seconds) {
        const std::string s = std::to_string(seconds);
        return Make(dir, name,
                    "-f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=8000:duration=" + s +
                        " -f lavfi -i testsrc2=size=320x240:rate=30:duration=" + s +
                        ",noise=alls=60:allf=t:all_seed=5 -map 1:v -map 0:a -c:a pcm_mulaw -ac 1 -pix_fmt yuv420p "
                        "-threads 1 -c:v libx264 -preset medium -x264-params cabac=0 -g 12 -bf 0 -b:v 1M -maxrate 1M "
                        "-bufsize 2M -movflags +frag_keyframe+empty_moov+separate_moof -frag_duration 1000000 -f mov");
    };
    const Layout l{"fragmented G.711, JPEG over a picture", kRepairMov, make("clip.mov", 8), make("clip_ref.mov", 2)};
    ASSERT_FALSE(l.original.empty() || l.reference.empty()) << "ffmpeg failed";
    const std::string jpeg =
        RunAndRead("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 3 -f mjpeg -");
    ASSERT_GT(jpeg.size(), 20000u);
    const auto pictures = PacketsOf(l.original, "v:0");
    ASSERT_GT(pictures.size(), 200u);
    // The picture half-way in: a unit header among the JPEG's bytes there
    // is followed by bytes up to the fragment's end.
    const Packet& p = pictures[pictures.size() / 2];
    Bytes file = ReadAll(l.original);
    std::copy(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(p.size), file.begin() + std::ptrdiff_t(p.pos));
    ExpectAccounted(dir, l, file, {{p.pos, p.pos + p.size}});
}

// A key slice whose inside reads as a chain of units: flat areas of a large
// picture code as runs of "00 00 03" that read as a length of 768 and an
// H.265 unit header, one such run every 772 bytes. Written here into a small
// picture's key slice, near its end, so the clip stays fast: the slice is
// still the file's, and comes back whole.
TEST(WalkLayouts, KeySliceWhoseInsideReadsAsUnitsIsKept) {
    TempDir dir;
    auto make = [&](const std::string& name, int frames) {
        const std::string s = std::to_string(frames / 25.0);
        return Make(dir, name,
                    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=" + s + " -frames:v " + std::to_string(frames) +
                        " -c:v libx265 -preset ultrafast -tag:v hvc1 -pix_fmt yuv420p "
                        "-x265-params bframes=3:keyint=25:min-keyint=25:log-level=error -f mp4");
    };
    const std::string plain = make("plain.mp4", 60), reference = make("reference.mp4", 30);
    ASSERT_FALSE(plain.empty() || reference.empty()) << "ffmpeg failed";
    Bytes file = ReadAll(plain);
    const auto pictures = PacketsOf(plain, "v:0");
    ASSERT_GT(pictures.size(), 25u);
    ASSERT_TRUE(pictures[25].key);
    // The key slice among the picture's units.
    size_t at = pictures[25].pos, slice = 0, sliceEnd = 0;
    while (at + 6 <= pictures[25].pos + pictures[25].size) {
        const size_t len = ReadBE32(file.data() + at);
        const int type = (file[at + 4] >> 1) & 0x3F;
        if (type >= 16 && type <= 21) slice = at + 4, sliceEnd = at + 4 + len;
        at += 4 + len;
    }
    ASSERT_GT(sliceEnd - slice, 3000u) << "no key slice long enough";
    const uint8_t run[] = {0, 0, 3, 0, 0, 3, 0, 0, 3};
    for (size_t k = 0; k < 3; ++k)
        std::copy(std::begin(run), std::end(run), file.begin() + long(sliceEnd - 2000 + 772 * k));
    const std::string original = dir / "original.mp4";
    WriteAll(original, file);
    Bytes damaged = file;
    ZeroMovieHeader(damaged);
    const Repaired r = Repair(dir, damaged, reference, kRepairMp4);
    const std::string all = r.sink.Joined();
    EXPECT_EQ(StoredHashesOf(r.out, "v:0"), StoredHashesOf(original, "v:0")) << all;
    EXPECT_EQ(DecodedFrameHashes(r.out), DecodedFrameHashes(original)) << all;
    EXPECT_TRUE(LossLinesOf(r.sink).empty()) << all;
}

}  // namespace

// Clips whose content changes beside PCM or G.711 sound, as the muxer lays
// them out, each from a 2 s reference of its first pictures: the sound's
// last chunk shorter than the others, after the last picture or with the
// last picture after it; sound after the last picture that reads as a
// slice's unit; a still picture's slice a few bytes long; pictures far
// larger than the reference's after a scene cut. Only the movie header
// zeroed, each comes back whole, every picture counted clean, no line of a
// loss.
struct ChangingClip {
    const char* name;
    double seconds;
    const char* pictures;  // the filter graph
    const char* video;     // the encoder's options
    const char* rate;      // the sound's
    const char* sound;     // its encoder
};
const ChangingClip kChangingClips[] = {
        // The last chunk (an eighth of the others) after the last picture,
        // the still pictures' slices 8-11 bytes.
        {"H.264 CAVLC, busy then still, 16-bit PCM", 5,
         "testsrc2=size=320x240:rate=25:duration=2.5,noise=alls=60:allf=t[a];"
         "smptebars=size=320x240:rate=25:duration=2.5[b];[a][b]concat=n=2",
         "-c:v libx264 -preset medium -x264-params cabac=0 -g 12 -bf 0 -b:v 1M -maxrate 1M -bufsize 2M", "48000",
         "-c:a pcm_s16le -ac 2"},
        // The last picture after the last chunk, which is shorter; the
        // busy pictures after the cut three times the reference's largest,
        // the tail of each reading as a chunk before the next.
        {"H.265, calm, still, then busy, G.711 mu-law", 3,
         "mandelbrot=size=320x240:rate=25:maxiter=64,trim=duration=0.4[a];"
         "smptebars=size=320x240:rate=25:duration=1.6[b];"
         "testsrc2=size=320x240:rate=25:duration=1,noise=alls=60:allf=t[c];[a][b][c]concat=n=3",
         "-c:v libx265 -preset fast -tag:v hvc1 -x265-params log-level=error:pools=1:frame-threads=1:keyint=25:"
         "min-keyint=25:bframes=0:vbv-maxrate=1000:vbv-bufsize=2000:bitrate=1000",
         "8000", "-c:a pcm_mulaw -ac 1"},
        // A key picture at the scene cut three times the reference's
        // largest, the chunks after it reading on from inside its tail.
        {"H.264 CAVLC, 2 B-frames, pattern then calm, 16-bit PCM", 4,
         "testsrc2=size=320x240:rate=25:duration=2.5[a];"
         "mandelbrot=size=320x240:rate=25:maxiter=64,trim=duration=1.5[b];[a][b]concat=n=2",
         "-c:v libx264 -preset veryfast -x264-params cabac=0 -g 50 -bf 2 -b:v 1M -maxrate 1M -bufsize 2M", "48000",
         "-c:a pcm_s16le -ac 2"},
        // 4.5 chunks after the last picture, a unit reading as a slice
        // among them.
        {"H.264 CAVLC at 30 fps, 2 B-frames, calm, still, busy, 16-bit PCM", 4,
         "mandelbrot=size=320x240:rate=30:maxiter=64,trim=duration=0.1667[a];"
         "smptebars=size=320x240:rate=30:duration=3.7333[b];"
         "testsrc2=size=320x240:rate=30:duration=0.1,noise=alls=60:allf=t[c];[a][b][c]concat=n=3",
         "-c:v libx264 -preset veryfast -x264-params cabac=0 -g 25 -bf 2 -b:v 1M -maxrate 1M -bufsize 2M", "48000",
         "-c:a pcm_s16le -ac 2"},
        // Variable-length coded slices with the 8x8 transform, which the
        // second decoder misreads: no picture may count broken for it.
        {"H.264 CAVLC at 2 Mb/s, moving pattern, 16-bit PCM", 3, "testsrc2=size=640x360:rate=25:duration=3",
         "-c:v libx264 -preset medium -x264-params cabac=0 -g 12 -bf 0 -b:v 2M -maxrate 2M -bufsize 4M", "48000",
         "-c:a pcm_s16le -ac 2"},
};

class ChangingContent : public ::testing::TestWithParam<size_t> {};

TEST_P(ChangingContent, ClipsWhoseContentChangesComeBackWhole) {
    const ChangingClip& c = kChangingClips[GetParam()];
    {
        TempDir dir;
        auto make = [&](const std::string& name, double seconds) {
            return Make(dir, name,
                        "-f lavfi -i anoisesrc=color=pink:amplitude=0.2:seed=1:sample_rate=" + std::string(c.rate) +
                            ":duration=" + std::to_string(seconds + 1) + " -f lavfi -i '" + c.pictures +
                            ",format=yuv420p[out0]' -map 1:v -map 0:a " + c.sound + " -shortest -threads 1 " +
                            c.video + " -t " + std::to_string(seconds) + " -f mov");
        };
        const Layout l{c.name, kRepairMov, make("clip.mov", c.seconds), make("reference.mov", 2)};
        ASSERT_FALSE(l.original.empty() || l.reference.empty()) << "ffmpeg failed";
        ExpectWhole(dir, l);
    }
}

INSTANTIATE_TEST_SUITE_P(WalkLayouts, ChangingContent, ::testing::Range(size_t(0), std::size(kChangingClips)));
