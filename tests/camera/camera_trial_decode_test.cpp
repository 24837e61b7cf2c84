// The camera's trial decodes of key pictures that span blocks go through the
// picture judge: priced at the coded size of the movie header's sets, so a
// picture whose bytes cannot hold that size is declined undecoded.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "camera/engine/camera_analyser.h"
#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "common/sequence_set.h"
#include "fixtures/fat_cards.h"
#include "fixtures/h264_variants.h"
#include "fixtures/h265_variants.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;

namespace {

constexpr int64_t kCardSize = 34 << 20;
constexpr uint8_t kTopClass = 32;

// Resident memory of this process in KiB, now (VmRSS) or at its peak since the last reset (VmHWM).
int64_t StatusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
    return -1;
}

// A clip whose movie header's sets code 8192x8192 pictures and whose key
// pictures (or with `key` false, slices of other pictures) are 68 bytes each,
// every one across a 4 KiB boundary of the file.
Bytes HugeSetsClip(const std::string& dir, int pictures, bool key = true) {
    const std::string small = dir + "/small.mp4";
    if (!fixtures::RunWritingFile("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                  "testsrc=size=640x360:rate=25 -frames:v 1 -c:v libx264 -preset ultrafast "
                                  "-pix_fmt yuv420p -f mp4 {out}",
                                  small))
        return {};
    // The clip's own sequence set, restated at 8192x8192, and its picture set.
    const Bytes moov = fixtures::MoovOf(fixtures::ReadAll(small));
    const long avcC = fixtures::BoxOffset(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"});
    if (avcC < 0) return {};
    const uint8_t* c = moov.data() + avcC + 8;
    const size_t spsSize = ReadBE16(c + 6);
    const Bytes sps(c + 8, c + 8 + spsSize);
    const size_t ppsSize = ReadBE16(c + 8 + spsSize + 1);
    const Bytes pps(c + 8 + spsSize + 3, c + 8 + spsSize + 3 + ppsSize);
    const Bytes huge = ResizedSequenceSet(sps.data(), sps.size(), 8192, 8192);
    if (huge.empty()) return {};

    const Bytes ftyp = fixtures::Mp4Box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'a', 'v', 'c', '1'});
    const uint64_t dataStart = ftyp.size() + 8;
    Bytes data(size_t(4096 * pictures + 4096), 0);
    fixtures::TrackLayout track;
    fixtures::MovieLayout movie;
    uint32_t x = 7;
    for (int k = 0; k < pictures; ++k) {
        // 34 bytes before a 4 KiB boundary of the file.
        const uint64_t at = 4096 * uint64_t(k + 1) - 34;
        Bytes sample{0, 0, 0, 64, uint8_t(key ? 0x65 : 0x41), 0x88, 0x84};
        while (sample.size() < 68) sample.push_back(uint8_t(((x = x * 69069u + 1u) >> 24) | 0x10));
        std::copy(sample.begin(), sample.end(), data.begin() + long(at - dataStart));
        track.chunkOffsets.push_back(at);
        track.sizes.push_back(68);
    }
    track.width = track.height = 8192;
    track.sampleEntry = fixtures::VideoSampleEntry("avc1", 8192, 8192, fixtures::AvcConfigBox({huge}, {pps}));
    movie.tracks = {track};
    return fixtures::Cat({ftyp, fixtures::Mp4Box("mdat", data), fixtures::MakeMoov(movie)});
}

// The card holding `path` as `name`, deleted and its tables zeroed; the
// file's offset on the card, or -1.
int64_t DeletedOnCard(fixtures::FatCard& fat, const std::string& path, const std::string& name) {
    if (!fat.ok() || !fat.Copy(path, name)) return -1;
    const int64_t at = fat.FileOffset(name);
    return at > 0 && fat.Delete(name) && fat.ZeroTables() ? at : -1;
}

// The card after HugeSetsClip(dir, pictures, key) was copied there and deleted.
bool HugeSetsCard(const std::string& dir, int pictures, bool key, fixtures::FatCard& fat) {
    const Bytes clip = HugeSetsClip(dir, pictures, key);
    if (clip.empty()) return false;
    const std::string path = dir + "/HUGE.MP4";
    fixtures::WriteAll(path, clip);
    return DeletedOnCard(fat, path, "HUGE.MP4") > 0;
}

// A clip with these options at `a`, and at `b` another of the same settings
// and other noise, whose bytes stand in for a block of the first.
bool ClipAndAnother(fixtures::CameraClip options, const std::string& a, const std::string& b) {
    if (!fixtures::MakeCameraClip(options, a)) return false;
    options.noise = 16;
    return fixtures::MakeCameraClip(options, b);
}

// The pictures of an MP4 file's video track that hold an instantaneous
// refresh (H.265: a random access picture).
std::vector<fixtures::PacketPlace> KeyPictures(const std::string& path, bool hevc) {
    const Bytes clip = fixtures::ReadAll(path);
    std::vector<fixtures::PacketPlace> keys;
    for (const auto& p : fixtures::FfprobeVideoPackets(path)) {
        bool key = false;
        const uint64_t end = std::min<uint64_t>(uint64_t(p.pos + p.size), clip.size());
        for (uint64_t u = p.pos; u + 5 <= end; u += 4 + ReadBE32(&clip[u])) {
            const uint8_t type = hevc ? (clip[u + 4] >> 1) & 0x3F : clip[u + 4] & 0x1F;
            key = key || (hevc ? type >= 16 && type <= 21 : type == 5);
        }
        if (key) keys.push_back(p);
    }
    return keys;
}

// camsalv's analysers, the default one decoding every key picture, a copy
// of one judged before as well.
const CameraProgramProfile& EveryCopyDecoded() {
    static const CameraProgramProfile profile = [] {
        CameraProgramProfile p = CameraProgram();
        p.factories[size_t(CameraAnalyserKind::kDefault)] = [](CCameraTaskEngine& t) -> std::unique_ptr<ICameraAnalyser> {
            auto a = std::make_unique<CCameraAnalyser>(t);
            a->JudgeCopiesOnce(false);
            return a;
        };
        return p;
    }();
    return profile;
}

// Each file a scan of the card's first `length` bytes lists and every line
// it logs, with a copy's key pictures judged once or each decoded.
std::vector<std::string> ScanOutcome(CardTask& t, uint8_t method, Codec codec, uint64_t length, bool copiesOnce) {
    t.engine = std::make_unique<CCameraTaskEngine>(copiesOnce ? nullptr : &EveryCopyDecoded());
    t.engine->task.frameWindow = &t.frame;
    t.engine->exportOptions.exportRoot = t.exportRoot;
    t.New(method, codec, 512);
    t.engine->task.length = length;
    t.frame.records.clear();
    std::vector<std::string> out;
    for (const auto& f : t.Run())
        out.push_back("class " + std::to_string(f.fileClass) + ", " + std::to_string(f.size) + " bytes, record " +
                      std::to_string(f.recordOffset));
    for (const auto& line : t.frame.LogLines()) out.push_back(line);
    return out;
}

}  // namespace

// A handful of 68-byte key pictures behind sets of 8192x8192, each across a
// block boundary of the card: each is declined undecoded (one decode of that
// size alone takes some 100 MiB), named by the damaged-picture line, and the
// clip stays out of the top class; through the fast pairing and the deep methods.
TEST(CameraTrialDecodes, KeyPicturesTooSmallForTheirCodedSizeAreDeclinedUndecoded) {
    fixtures::TempDir dir;
    constexpr int kPictures = 6;
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(HugeSetsCard(dir.Str(), kPictures, true, fat)) << "ffmpeg or the card failed";
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    for (uint8_t method : {1, 3}) {
        SCOPED_TRACE("method " + std::to_string(method));
        t.New(method, Codec::H264, 512);
        t.engine->task.length = fat.DataStart() + (1 << 20);
        t.frame.records.clear();
        std::ofstream("/proc/self/clear_refs") << "5";
        const int64_t base = StatusKiB("VmRSS:");
        const auto files = t.Run();
        EXPECT_LT(StatusKiB("VmHWM:") - base, 48 << 10) << "KiB: a picture was decoded";
        const auto lines = LinesWith(t, "Damaged picture");
        ASSERT_EQ(lines.size(), 1u);
        // The deep methods may leave the first picture unlocated.
        size_t named = 0;
        for (int k = 0; k < kPictures; ++k)
            named += lines[0].find("the key picture at file offset " + std::to_string(4096 * (k + 1) - 34) + " ") !=
                     std::string::npos;
        EXPECT_GE(named, size_t(kPictures - 1)) << lines[0];
        size_t clips = 0;
        for (const auto& f : files)
            if (f.fileClass != 1) {
                ++clips;
                EXPECT_LT(int(f.fileClass), int(kTopClass));
            }
        EXPECT_GE(clips, 1u);
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// 4 KiB of another clip of the same settings over one card block inside the
// first key picture's slice (its first, middle and last block wholly inside),
// on a plain clip and on a fragmented one: the judge finds the picture broken,
// the clip leaves the top class and the damaged-picture line names that picture.
TEST(CameraTrialDecodes, ForeignBlockInsideAKeyPictureIsFoundOnPlainAndFragmentedClips) {
    fixtures::TempDir dir;
    for (bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "fragmented" : "plain");
        fixtures::CameraClip options{.codec = Codec::H264, .bFrames = 2, .frames = 30, .width = 640, .height = 360};
        options.fragmented = fragmented;
        const std::string a = dir / (std::string(fragmented ? "F" : "P") + "A.MP4");
        const std::string b = dir / (std::string(fragmented ? "F" : "P") + "B.MP4");
        ASSERT_TRUE(ClipAndAnother(options, a, b));
        const Bytes clipB = fixtures::ReadAll(b);
        const auto keyA = fixtures::FfprobeVideoPackets(a).front();
        const auto keyB = fixtures::FfprobeVideoPackets(b).front();
        ASSERT_GT(keyB.size, 8192u);
        CardTask t(kCardSize);
        fixtures::FatCard fat(t.imagePath, kCardSize);
        const int64_t at = DeletedOnCard(fat, a, "A.MP4");
        ASSERT_GT(at, 0);
        // The 4 KiB blocks of the card wholly inside the key picture, past its first 64 bytes.
        const int64_t first = (at + keyA.pos + 64 + 4095) / 4096 * 4096;
        const int64_t last = (at + keyA.pos + int64_t(keyA.size)) / 4096 * 4096 - 4096;
        ASSERT_GE(last, first + 2 * 4096);
        for (int64_t block : {first, first + (last - first) / 8192 * 4096, last}) {
            SCOPED_TRACE("block at " + std::to_string(block - at - keyA.pos) + " into the key picture");
            const Bytes own = fixtures::ReadBytesAt(t.imagePath, block, 4096);
            const int64_t fromB = keyB.pos + (block - at - keyA.pos) % int64_t(keyB.size - 4096);
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, block, Bytes(clipB.begin() + fromB, clipB.begin() + fromB + 4096)));
            t.New(3, Codec::H264, 512);
            t.engine->task.length = fat.DataStart() + (3 << 20);
            t.frame.records.clear();
            const auto files = t.Run();
            bool top = false;
            for (const auto& f : files) top = top || f.fileClass == kTopClass;
            const auto lines = LinesWith(t, "Damaged picture");
            const bool named = lines.size() == 1 && lines[0].find("the key picture at file offset " +
                                                                  std::to_string(keyA.pos) + " ") != std::string::npos;
            EXPECT_FALSE(top);
            EXPECT_TRUE(named) << (lines.empty() ? std::string("no line") : lines[0]);
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, block, own));
        }
    }
}

// A card whose clip holds a handful of such key pictures is fast-scanned with
// the work of the same card holding other slices: every key picture declined
// undecoded (named by the line, no picture's memory taken). Stop pressed
// during that scan is answered at once.
TEST(CameraTrialDecodes, HugeKeyPicturesCostTheFastScanNoDecodeAndStopIsAnswered) {
    fixtures::TempDir dir;
    constexpr int kPictures = 8;
    for (bool key : {false, true}) {
        SCOPED_TRACE(key ? "key pictures" : "other slices");
        CardTask t(kCardSize);
        fixtures::FatCard fat(t.imagePath, kCardSize);
        ASSERT_TRUE(HugeSetsCard(dir.Str(), kPictures, key, fat)) << "ffmpeg or the card failed";
        t.New(1, Codec::H264, 512);
        std::ofstream("/proc/self/clear_refs") << "5";
        const int64_t base = StatusKiB("VmRSS:");
        const auto files = t.Run();
        EXPECT_LT(StatusKiB("VmHWM:") - base, 48 << 10) << "KiB: a picture was decoded";
        EXPECT_FALSE(files.empty());
        std::string lines;
        for (const auto& line : LinesWith(t, "Damaged picture")) lines += line + "\n";
        size_t named = 0;
        for (int k = 0; k < kPictures; ++k)
            named += lines.find("the key picture at file offset " + std::to_string(4096 * (k + 1) - 34) + " ") !=
                     std::string::npos;
        EXPECT_EQ(named, key ? size_t(kPictures) : 0u) << lines;
        if (!key) continue;

        // Stop pressed once the scan reports progress; the scan returns well
        // within a loaded machine's second of it.
        t.New(1, Codec::H264, 512);
        using Clock = std::chrono::steady_clock;
        Clock::time_point pressed{};
        t.frame.onSend = [&](TaskProgressRecord& r) {
            if (pressed == Clock::time_point{} && r.kind == kProgressStepUpdate && r.step == kStepParse) {
                pressed = Clock::now();
                t.engine->RequestStop();
            }
        };
        EXPECT_EQ(t.engine->StartParse(), 0);
        const Clock::time_point returned = Clock::now();
        t.frame.onSend = nullptr;
        ASSERT_NE(pressed, Clock::time_point{}) << "no progress was reported";
        EXPECT_LT(returned - pressed, std::chrono::seconds(2));
        EXPECT_LT(t.engine->task.resumePosition, uint64_t(kCardSize));
    }
}

// A clip of five or more key pictures (with its sets in the movie header, and again
// before each key picture as dash cameras write), each across card blocks:
// whole, every key picture decodes and the clip is in the top class; with a
// block of another clip inside the second and the fourth, the line names
// exactly those two, in the file's order, through the fast and the deep
// methods (which judge the key pictures of a file several at once).
TEST(CameraTrialDecodes, EachKeyPictureOfAClipGetsItsOwnVerdict) {
    fixtures::TempDir dir;
    for (bool inBand : {false, true}) {
        SCOPED_TRACE(inBand ? "sets before each key picture" : "sets in the movie header");
        fixtures::CameraClip options{.codec = Codec::H264, .bFrames = 2, .frames = 125, .width = 640, .height = 360};
        options.headersInBand = inBand;
        const std::string a = dir / (std::string(inBand ? "I" : "H") + "A.MP4");
        const std::string b = dir / (std::string(inBand ? "I" : "H") + "B.MP4");
        ASSERT_TRUE(ClipAndAnother(options, a, b));
        const Bytes clipA = fixtures::ReadAll(a), clipB = fixtures::ReadAll(b);
        // The pictures that hold an instantaneous refresh.
        std::vector<fixtures::PacketPlace> keys;
        for (const auto& p : fixtures::FfprobeVideoPackets(a)) {
            bool key = false;
            const uint64_t end = std::min<uint64_t>(uint64_t(p.pos + p.size), clipA.size());
            for (uint64_t u = p.pos; u + 5 <= end; u += 4 + ReadBE32(&clipA[u]))
                key = key || (clipA[u + 4] & 0x1F) == 5;
            if (key) keys.push_back(p);
        }
        ASSERT_GE(keys.size(), 5u);
        CardTask t(kCardSize);
        fixtures::FatCard fat(t.imagePath, kCardSize);
        const int64_t at = DeletedOnCard(fat, a, "A.MP4");
        ASSERT_GT(at, 0);
        for (const bool damaged : {false, true}) {
            if (damaged)
                for (size_t k : {1, 3}) {
                    // The second 4 KiB block of the card wholly inside the key picture.
                    const int64_t block = (at + keys[k].pos + 64 + 4095) / 4096 * 4096 + 4096;
                    ASSERT_LE(block + 4096, at + keys[k].pos + int64_t(keys[k].size));
                    const int64_t from = int64_t(keys[k].pos) % int64_t(clipB.size() - 4096);
                    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, block,
                                                       Bytes(clipB.begin() + from, clipB.begin() + from + 4096)));
                }
            for (uint8_t method : {1, 3}) {
                SCOPED_TRACE(std::string(damaged ? "damaged" : "whole") + ", method " + std::to_string(method));
                t.New(method, Codec::H264, 512);
                t.engine->task.length = fat.DataStart() + (8 << 20);
                t.frame.records.clear();
                const auto files = t.Run();
                bool top = false;
                for (const auto& f : files) top = top || f.fileClass == kTopClass;
                const auto lines = LinesWith(t, "Damaged picture");
                EXPECT_EQ(top, !damaged);
                if (!damaged) {
                    EXPECT_TRUE(lines.empty()) << lines.front();
                    continue;
                }
                ASSERT_EQ(lines.size(), 1u);
                const std::string named = "the key picture at file offset " + std::to_string(keys[1].pos) +
                                          " (source offset " + std::to_string(at + int64_t(keys[1].pos)) +
                                          "), the key picture at file offset " + std::to_string(keys[3].pos) + " ";
                EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
                for (size_t k = 0; k < keys.size(); ++k)
                    if (k != 1 && k != 3) {
                        EXPECT_EQ(lines[0].find("file offset " + std::to_string(keys[k].pos) + " "), std::string::npos)
                            << lines[0];
                    }
            }
        }
    }
}

// Two copies of a clip on one card, each deleted, every key picture across
// card blocks: a copy's key pictures of the same bytes take the verdict of
// the first's; whole, both are in the top class with no line; with a block
// of another clip inside the second key picture of the first copy and the
// fourth of the second, neither is, and each copy's line (fast method)
// names its own damaged picture alone.
TEST(CameraTrialDecodes, CopiesOfAClipOnOneCardEachGetTheirOwnVerdicts) {
    fixtures::TempDir dir;
    fixtures::CameraClip options{.codec = Codec::H264, .bFrames = 2, .frames = 100, .width = 640, .height = 360};
    const std::string a = dir / "A.MP4", b = dir / "B.MP4";
    ASSERT_TRUE(ClipAndAnother(options, a, b));
    const Bytes clipB = fixtures::ReadAll(b);
    const auto keys = KeyPictures(a, false);
    ASSERT_GE(keys.size(), 4u);
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok() && fat.Copy(a, "A1.MP4") && fat.Copy(a, "A2.MP4"));
    const int64_t at[2] = {fat.FileOffset("A1.MP4"), fat.FileOffset("A2.MP4")};
    ASSERT_TRUE(at[0] > 0 && at[1] > 0 && fat.Delete("A1.MP4") && fat.Delete("A2.MP4") && fat.ZeroTables());
    const size_t damagedKey[2] = {1, 3};
    for (const bool damaged : {false, true}) {
        if (damaged)
            for (int c : {0, 1}) {
                const auto& key = keys[damagedKey[c]];
                const int64_t block = (at[c] + key.pos + 64 + 4095) / 4096 * 4096 + 4096;
                ASSERT_LE(block + 4096, at[c] + key.pos + int64_t(key.size));
                const int64_t from = int64_t(key.pos) % int64_t(clipB.size() - 4096);
                ASSERT_TRUE(
                    fixtures::WriteBytesAt(t.imagePath, block, Bytes(clipB.begin() + from, clipB.begin() + from + 4096)));
            }
        for (uint8_t method : {1, 3}) {
            SCOPED_TRACE(std::string(damaged ? "damaged" : "whole") + ", method " + std::to_string(method));
            t.New(method, Codec::H264, 512);
            t.engine->task.length = fat.DataStart() + (8 << 20);
            t.frame.records.clear();
            size_t top = 0;
            for (const auto& f : t.Run()) top += f.fileClass == kTopClass;
            const auto lines = LinesWith(t, "Damaged picture");
            EXPECT_EQ(top, damaged ? 0u : 2u);
            if (!damaged) {
                EXPECT_TRUE(lines.empty()) << lines.front();
                continue;
            }
            ASSERT_EQ(lines.size(), 2u);
            // The deep method places a copy's samples on the bytes it finds
            // first, the first copy's: only the fast one reads each where it lies.
            if (method != 1) continue;
            for (int c : {0, 1}) {
                // The line naming this copy's damaged picture by its source offset.
                const auto named = [&](int copy, size_t k) {
                    return "file offset " + std::to_string(keys[k].pos) + " (source offset " +
                           std::to_string(at[copy] + keys[k].pos) + ")";
                };
                const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                    return l.find(named(c, damagedKey[c])) != std::string::npos;
                });
                ASSERT_NE(line, lines.end()) << named(c, damagedKey[c]) << " in no line";
                for (size_t k = 0; k < keys.size(); ++k) {
                    if (k == damagedKey[c]) continue;
                    EXPECT_EQ(line->find("file offset " + std::to_string(keys[k].pos) + " "), std::string::npos) << *line;
                }
            }
        }
    }
}

// A card holding the recording twice (each deleted, the second with bytes
// changed inside its last key picture): the fast and the deep method list
// the same files and log the same lines with a copy's key pictures judged
// once as with each decoded.
namespace {

void ExpectCopiesJudgedOnceAsEachDecoded(const std::string& path, bool hevc) {
    const auto keys = KeyPictures(path, hevc);
    ASSERT_FALSE(keys.empty());
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok() && fat.Copy(path, "A.MP4") && fat.Copy(path, "B.MP4"));
    const int64_t second = fat.FileOffset("B.MP4");
    ASSERT_TRUE(second > 0 && fat.Delete("A.MP4") && fat.Delete("B.MP4") && fat.ZeroTables());
    const int64_t inside = second + keys.back().pos + keys.back().size / 2;
    Bytes changed = fixtures::ReadBytesAt(t.imagePath, inside, 16);
    for (uint8_t& x : changed) x ^= 0x5A;
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, inside, changed));
    const Codec codec = hevc ? Codec::H265 : Codec::H264;
    for (uint8_t method : {1, 3}) {
        SCOPED_TRACE("method " + std::to_string(method));
        const uint64_t length = fat.DataStart() + (1 << 20);
        EXPECT_EQ(ScanOutcome(t, method, codec, length, true), ScanOutcome(t, method, codec, length, false));
    }
}

}  // namespace

TEST(CameraTrialDecodes, CopiesJudgedOnceGiveTheVerdictsOfEachDecodedOnH264Variants) {
    using fixtures::H264Variant;
    const struct {
        const char* name;
        H264Variant v;
    } rows[] = {
        {"CAVLC, every IDR id 0, 16-bit frame numbers",
         {.cabac = false, .ids = H264Variant::Ids::kConstant, .frameNumBits = 16}},
        {"x264 intra refresh", {.intraRefresh = true}},
        {"x264 CABAC, 3 B-frames", {.bFrames = 3}},
    };
    fixtures::TempDir dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir / (std::to_string(&r - rows) + ".MP4");
        ASSERT_TRUE(fixtures::MakeH264Variant(r.v, path));
        ExpectCopiesJudgedOnceAsEachDecoded(path, false);
    }
}

TEST(CameraTrialDecodes, CopiesJudgedOnceGiveTheVerdictsOfEachDecodedOnH265Variants) {
    using fixtures::H265Variant;
    const struct {
        const char* name;
        H265Variant v;
    } rows[] = {
        {"x265 closed groups, sets once", {.openGop = false, .setsOnce = true}},
        {"x265 open groups, 3 B-frames", {.bFrames = 3}},
    };
    fixtures::TempDir dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir / (std::to_string(&r - rows) + ".MP4");
        ASSERT_TRUE(fixtures::MakeH265Variant(r.v, path));
        ExpectCopiesJudgedOnceAsEachDecoded(path, true);
    }
}
