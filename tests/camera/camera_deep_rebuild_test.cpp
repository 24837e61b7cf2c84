// Deep scans and rebuilds of cards where another file lies next to a clip: a
// clip in the gap between a clip's two pieces, a clip after another codec's
// data, and a clip whose reference file is shorter than its layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

struct Clip {
    std::string name;
    CameraClip options;
    std::string path;
    std::vector<std::string> frames;
};

bool Make(Clip& c, const std::string& dir) {
    c.options.width = 640;
    c.options.height = 360;
    c.path = dir + "/" + c.name;
    if (!fixtures::MakeCameraClip(c.options, c.path)) return false;
    c.frames = fixtures::VideoFrameMd5(c.path);
    return !c.frames.empty();
}

struct Listed {
    LoadedFileEntry entry;
    FileRecord record;
    std::vector<std::string> frames;
};

// Every rebuilt file listed, exported once with its decoded frames.
std::vector<Listed> ExportRebuilt(CardTask& t, const std::vector<LoadedFileEntry>& files) {
    std::vector<Listed> out;
    for (const auto& f : files) {
        const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
        if (!r || !r->IsRebuilt()) continue;
        const std::string path = t.Export(f);
        if (path.empty()) continue;
        out.push_back({f, *r, fixtures::VideoFrameMd5(path)});
        fs::remove(path);
    }
    return out;
}

// Samples of the file with a unit whose header bytes are h0 h1.
size_t SamplesWithUnit(const std::string& path, uint8_t h0, uint8_t h1) {
    const Bytes file = fixtures::ReadAll(path);
    size_t n = 0;
    for (const auto& p : fixtures::FfprobeVideoPackets(path)) {
        bool has = false;
        for (uint64_t o = uint64_t(p.pos); o + 6 <= uint64_t(p.pos) + p.size && o + 6 <= file.size(); o += 4 + ReadBE32(&file[o]))
            has = has || (file[o + 4] == h0 && file[o + 5] == h1);
        n += has;
    }
    return n;
}

const Listed* ExportedAs(const std::vector<Listed>& files, const Clip& c) {
    for (const auto& f : files)
        if (f.frames == c.frames) return &f;
    return nullptr;
}

}  // namespace

// A clip copied into the gap a deleted file left on a card of 512-byte
// clusters: its first piece fills the gap, the rest lies after the clip that
// followed the gap. The break lies at the other clip's start, not inside it,
// and both clips come back frame for frame.
TEST(CameraDeepRebuild, ClipInAGapBreaksWhereTheOtherClipBegins) {
    fixtures::TempDir dir;
    Clip c{"C.MP4", {.codec = Codec::H264, .bFrames = 2, .frames = 40, .noise = 14}, {}, {}};
    Clip b{"B.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 25, .noise = 10}, {}, {}};
    ASSERT_TRUE(Make(c, dir.Str()));
    ASSERT_TRUE(Make(b, dir.Str()));
    constexpr int64_t kCardSize = 34 << 20;
    CardTask t(kCardSize);
    fixtures::FatCard fat(t.imagePath, kCardSize);
    ASSERT_TRUE(fat.ok());
    ASSERT_EQ(fat.ClusterSize(), 512u);
    const std::string filler = dir / "A.BIN";
    fixtures::WriteAll(filler, Bytes(48 << 10, 0x5A));
    ASSERT_TRUE(fat.Copy(filler, "A.BIN"));
    ASSERT_TRUE(fat.Copy(b.path, b.name));
    const int64_t hole = fat.FileOffset("A.BIN");
    const int64_t other = fat.FileOffset(b.name);
    ASSERT_TRUE(fat.Delete("A.BIN"));
    // The next free cluster unknown, as after a camera's own delete: the clip
    // goes into the first free cluster.
    const Bytes boot = fixtures::ReadBytesAt(t.imagePath, 0, 512);
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(ReadLE16(&boot[48])) * 512 + 492, Bytes(4, 0xFF)));
    ASSERT_TRUE(fat.Copy(c.path, c.name));
    ASSERT_EQ(fat.FileOffset(c.name), hole);
    ASSERT_TRUE(fat.Delete(c.name));
    ASSERT_TRUE(fat.Delete(b.name));
    ASSERT_TRUE(fat.ZeroTables());
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(0, Codec::H264, 512);
    t.engine->task.length = fat.DataStart() + (4 << 20);
    const auto files = ExportRebuilt(t, t.Run());
    const Listed* fc = ExportedAs(files, c);
    const Listed* fb = ExportedAs(files, b);
    ASSERT_NE(fb, nullptr);
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(int(fb->entry.fileClass), 32);
    // The clip's first piece ends where the other clip begins, and it goes on
    // after the other clip's end.
    const uint64_t otherEnd = uint64_t(other) + fs::file_size(b.path);
    size_t breaks = 0;
    for (const auto& e : fc->record.samples) {
        if (e.size != 0) continue;
        ++breaks;
        EXPECT_LE(uint64_t(hole) + e.fileOffset, uint64_t(other)) << e.fileOffset;
        EXPECT_GE(e.sourceOffset, otherEnd) << e.fileOffset;
    }
    EXPECT_EQ(breaks, 1u);
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// An H.264 clip with its movie header first, written just after an H.265
// clip whose data holds six bytes that read as the length and header of one
// H.264 slice long enough to cover the H.264 clip's header: as the issue's
// card had it (00 1a b5 00 01 9f, 1.75 MB that no run follows), and of a
// length that ends where a sample of the H.264 clip begins. Every method lists
// the H.264 clip frame for frame, and no run covers its header.
TEST(CameraDeepRebuild, ClipAfterAnotherCodecsDataIsFoundByEveryMethod) {
    fixtures::TempDir dir;
    Clip h265{"E.MP4", {.codec = Codec::H265, .bFrames = 0, .frames = 12}, {}, {}};
    Clip h264{"F.MOV", {.codec = Codec::H264, .mov = true, .moovFirst = true, .bFrames = 0, .frames = 12}, {}, {}};
    Clip reference{"R.MOV", {.codec = Codec::H264, .mov = true, .bFrames = 0, .frames = 12, .noise = 16}, {}, {}};
    ASSERT_TRUE(Make(h265, dir.Str()));
    ASSERT_TRUE(Make(h264, dir.Str()));
    ASSERT_TRUE(Make(reference, dir.Str()));
    const Bytes first = fixtures::ReadAll(h265.path);
    const Bytes second = fixtures::ReadAll(h264.path);
    const auto mdat = fixtures::FindTopBox(first, "mdat");
    const auto moov = fixtures::FindTopBox(second, "moov");
    ASSERT_TRUE(mdat.has_value());
    ASSERT_TRUE(moov.has_value());
    const auto samples = fixtures::FfprobeVideoPackets(h264.path);
    ASSERT_EQ(samples.size(), 12u);
    // Inside the first sample's payload, past its unit heads.
    const int64_t planted = int64_t(mdat->offset + mdat->headerSize + 2000);
    ASSERT_LT(planted + 6, int64_t(mdat->offset + mdat->size));
    const int64_t at264 = (int64_t(first.size()) + 4095) / 4096 * 4096 + 8192;
    struct Case {
        const char* name;
        uint32_t length;
        std::vector<uint8_t> methods;
    } cases[] = {
        {"1.75 MB unit", 0x1ab500, {0}},
        {"unit ending at the 10th sample", uint32_t(at264 + samples[9].pos - planted - 4), {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(planted + 4 + int64_t(c.length), at264 + int64_t(moov->offset));
        Bytes data = first;
        const Bytes unitLike = {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8),
                                uint8_t(c.length), 0x01, 0x9f};
        std::copy(unitLike.begin(), unitLike.end(), data.begin() + planted);
        for (uint8_t method : c.methods) {
            SCOPED_TRACE(int(method));
            CardTask t(3 << 20);
            t.Plant(0, data);
            t.Plant(at264, second);
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            t.New(method, Codec::H264, 4096);
            t.engine->sampleFileList = {reference.path};
            const auto files = t.Run();
            bool found = false;
            for (const auto& f : files) {
                const std::string out = t.Export(f);
                if (out.empty() || fixtures::VideoFrameMd5(out) != h264.frames) continue;
                found = true;
                // Each sample was placed on its own run, not filled in from the bytes around it.
                if (method == 1) continue;
                const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
                ASSERT_TRUE(r.has_value());
                size_t located = 0;
                for (const auto& e : r->samples) located += e.size > 0 && e.sourceOffset != kSampleNotLocated;
                EXPECT_EQ(located, samples.size());
            }
            EXPECT_TRUE(found);
            // The fast method writes box hits, not runs.
            if (method != 1) {
                for (const FragmentRecord& r : Fragments(t))
                    EXPECT_FALSE(r.offset < uint64_t(at264) && r.offset + r.length > uint64_t(at264)) << r.offset;
            }
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
    }
}

// A clip holding reference B slices (41 9F), from a camera whose three-second
// reference file has none: method 2 still takes them, as the built-in tables
// know them, and every frame comes back.
TEST(CameraDeepRebuild, ShortReferenceDoesNotNarrowTheUnitsTaken) {
    fixtures::TempDir dir;
    Clip c{"C.MP4", {.codec = Codec::H264, .moovFirst = true, .bFrames = 2, .frames = 119, .noise = 10}, {}, {}};
    Clip r{"R.MP4", {.codec = Codec::H264, .bFrames = 2, .frames = 75, .noise = 12}, {}, {}};
    ASSERT_TRUE(Make(c, dir.Str()));
    ASSERT_TRUE(Make(r, dir.Str()));
    ASSERT_GT(SamplesWithUnit(c.path, 0x41, 0x9F), 0u);
    ASSERT_EQ(SamplesWithUnit(r.path, 0x41, 0x9F), 0u);
    CardTask t(3 << 20);
    const Bytes clip = fixtures::ReadAll(c.path);
    ASSERT_LE(int64_t(clip.size()) + 8192, t.imageSize);
    t.Plant(8192, clip);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(2, Codec::H264, 4096);
    t.engine->sampleFileList = {r.path};
    const auto files = ExportRebuilt(t, t.Run());
    ASSERT_EQ(files.size(), 1u);
    size_t located = 0;
    for (const auto& e : files[0].record.samples) located += e.size > 0 && e.sourceOffset != kSampleNotLocated;
    EXPECT_EQ(located, c.frames.size());
    EXPECT_EQ(files[0].frames, c.frames);
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// A card filled by a clip (header last) and copies of its header after it, as
// a camera that rewrites its header leaves them: the copies place the same
// samples, so the clip is listed once, whole, and exports with every frame;
// the scan's task loads (three records of the clip would claim more than
// twice the card, which the load refuses). The clip stored twice (a picture
// of the first copy changed, its units whole) is two files, each exported
// from its own copy and in the top class there, every sample placed where it
// lies with its header, each with a line saying which copy it is rebuilt from.
TEST(CameraDeepRebuild, HeaderCopiesListTheClipOnce) {
    fixtures::TempDir dir;
    Clip clip{"C.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 75, .noise = 6}, {}, {}};
    ASSERT_TRUE(Make(clip, dir.Str()));
    const Bytes bytes = fixtures::ReadAll(clip.path);
    const auto moov = fixtures::FindTopBox(bytes, "moov");
    ASSERT_TRUE(moov.has_value());
    ASSERT_EQ(moov->offset + moov->size, bytes.size());
    const auto original = fixtures::Md5Column(clip.frames);
    const auto packets = fixtures::FfprobeVideoPackets(clip.path);
    ASSERT_GT(packets.size(), 10u);
    const struct {
        int headerCopies;
        bool storedTwice;
    } cases[] = {{0, false}, {2, false}, {4, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.headerCopies) + " header copies" + (c.storedTwice ? ", stored twice" : ""));
        Bytes card = bytes;
        for (int k = 0; k < c.headerCopies; ++k)
            card.insert(card.end(), bytes.begin() + long(moov->offset), bytes.end());
        if (c.storedTwice) {
            card[size_t(packets[10].pos) + 40] ^= 0x55;
            card.resize((card.size() + 511) / 512 * 512);
            card.insert(card.end(), bytes.begin(), bytes.end());
        }
        CardTask t((4096 + int64_t(card.size()) + 8191) / 4096 * 4096);
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, 4096, card));
        t.New(3, Codec::H264, 512);
        const auto files = t.Run();
        EXPECT_TRUE(LinesWith(t, "claim more than").empty());
        ASSERT_EQ(files.size(), c.storedTwice ? 2u : 1u);
        std::vector<std::vector<std::string>> exported;
        EXPECT_EQ(LinesWith(t, "is rebuilt from its own copy").size(), c.storedTwice ? 2u : 0u);
        for (const auto& f : files) {
            EXPECT_EQ(f.fileClass, 32);
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            exported.push_back(fixtures::Md5Column(fixtures::VideoFrameMd5(path)));
        }
        EXPECT_EQ(exported.back(), original);
        if (c.storedTwice) {
            EXPECT_NE(exported.front(), original);
        }
    }
}

// Two whole clips (H.264 with B-frames and AAC, key pictures spanning the
// task's blocks) and a clip cut by power loss (its media data's size 0, its
// movie header lost), deep method, Stop as the rebuild begins: the key
// pictures Stop left unjudged are "not checked", never "do not decode". Continue
// runs the stopped rebuild again: both clips in the top class with every frame,
// the cut clip listed, no such line; a Continue after that has nothing to do.
TEST(CameraDeepRebuild, StopInTheRebuildIsNoVerdictAndContinueRebuilds) {
    fixtures::TempDir dir;
    Clip a{"A.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 50, .noise = 10}, {}, {}};
    Clip b{"B.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 50, .noise = 14}, {}, {}};
    Clip c{"C.MP4", {.codec = Codec::H264, .sound = true, .bFrames = 2, .frames = 50, .noise = 18}, {}, {}};
    for (Clip* clip : {&a, &b, &c}) ASSERT_TRUE(Make(*clip, dir.Str()));
    Bytes cut = fixtures::ReadAll(c.path);
    const auto moov = fixtures::FindTopBox(cut, "moov");
    const auto mdat = fixtures::FindTopBox(cut, "mdat");
    ASSERT_TRUE(moov && mdat);
    cut.resize(size_t(moov->offset));
    std::fill(cut.begin() + long(mdat->offset), cut.begin() + long(mdat->offset + 4), 0);

    CardTask t(8 << 20);
    t.Plant(64 << 10, fixtures::ReadAll(a.path));
    t.Plant(3 << 20, fixtures::ReadAll(b.path));
    t.Plant(6 << 20, cut);
    t.New(3, Codec::H264, 4096);
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.frame.onSend = [&](TaskProgressRecord& r) {
        if (r.kind == kProgressStepStart && r.step == kStepRebuild) t.engine->RequestStop();
    };
    EXPECT_EQ(t.engine->StartParse(), 0);
    t.frame.onSend = nullptr;
    EXPECT_TRUE(LinesWith(t, "decode").empty());
    EXPECT_FALSE(LinesWith(t, "not checked: Stop cut").empty());

    // Continue after Load Task: the task's header tells the rebuild was stopped.
    t.engine->task.rebuildStopped = false;
    ASSERT_EQ(t.engine->ReadTaskInfo(t.taskFolder), 1);
    EXPECT_TRUE(t.engine->task.rebuildStopped);
    t.engine->LoadTask();
    t.frame.records.clear();
    EXPECT_EQ(t.engine->ContinueParse(), 0);
    EXPECT_EQ(LinesWith(t, "The last scan was completed"),
              std::vector<std::string>{"Parse: The last scan was completed; its rebuild was stopped and is run again"});
    EXPECT_TRUE(LinesWith(t, "not checked").empty());
    EXPECT_TRUE(LinesWith(t, "decode").empty());
    EXPECT_TRUE(LinesWith(t, "stopped at").empty());
    t.engine->LoadTask();
    std::vector<LoadedFileEntry> files;
    for (const auto& [key, f] : t.engine->loadedFiles) files.push_back(f);
    const std::vector<Listed> rebuilt = ExportRebuilt(t, files);
    for (const Clip* clip : {&a, &b}) {
        SCOPED_TRACE(clip->name);
        const Listed* got = ExportedAs(rebuilt, *clip);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->entry.fileClass, 32);
    }
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const LoadedFileEntry& f) { return f.fileClass == 1; }), 1);

    t.frame.records.clear();
    EXPECT_EQ(t.engine->ContinueParse(), 0);
    EXPECT_EQ(t.frame.LogLines(),
              std::vector<std::string>{"Parse: The last scan was completed and does not need to be scanned again"});
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// A clip of 75 pictures scattered over a card in clusters of 4 KiB, its movie
// header in its last cluster, interleaved with a clip whose header is lost
// (a raw stream), with a decoy before it (a copy of one picture's length field
// and header, nearer than the real one). Deep methods 0 and 2: the rebuilt
// file's record lists each of its samples once (37 bytes and 20 a sample), the
// raw stream's record follows it where the layout puts it, and the clip comes
// back frame for frame.
TEST(CameraDeepRebuild, ScatteredClipsRecordListsEachSampleOnce) {
    constexpr int64_t kCluster = 32768;
    fixtures::TempDir dir;
    Clip clip{"S.MP4", {.codec = Codec::H264, .bFrames = 0, .frames = 75}, {}, {}};
    Clip other{"O.MP4", {.codec = Codec::H264, .bFrames = 0, .frames = 75, .noise = 20}, {}, {}};
    for (Clip* c : {&clip, &other}) {
        c->path = dir / c->name;
        ASSERT_TRUE(fixtures::MakeCameraClip(c->options, c->path));
        c->frames = fixtures::VideoFrameMd5(c->path);
    }
    const Bytes bytes = fixtures::ReadAll(clip.path);
    Bytes lost = fixtures::ReadAll(other.path);
    const auto lostMoov = fixtures::FindTopBox(lost, "moov");
    ASSERT_TRUE(lostMoov);
    lost.resize(size_t(lostMoov->offset));
    const auto packets = fixtures::FfprobeVideoPackets(clip.path);
    ASSERT_EQ(packets.size(), 75u);
    // The clip's clusters in order, each followed by one of the other's.
    Bytes card(size_t(16 * kCluster), 0);
    const size_t clusters = (bytes.size() + kCluster - 1) / kCluster;
    const size_t lostClusters = (lost.size() + kCluster - 1) / kCluster;
    for (size_t k = 0; k < std::max(clusters, lostClusters); ++k) {
        const size_t at = card.size();
        card.resize(at + 2 * kCluster, 0);
        if (k < clusters)
            std::copy(bytes.begin() + long(k * kCluster), bytes.begin() + long(std::min(bytes.size(), (k + 1) * kCluster)),
                      card.begin() + long(at));
        if (k < lostClusters)
            std::copy(lost.begin() + long(k * kCluster), lost.begin() + long(std::min(lost.size(), (k + 1) * kCluster)),
                      card.begin() + long(at + kCluster));
    }
    // The decoy: picture 40's first 64 bytes, at its offset in a cluster, a cluster before the clip.
    const auto& decoyOf = packets[40];
    std::copy(bytes.begin() + long(decoyOf.pos), bytes.begin() + long(decoyOf.pos + 64),
              card.begin() + long(15 * kCluster + decoyOf.pos % kCluster));
    card.resize(card.size() + 16 * kCluster, 0);
    CardTask t(int64_t(card.size()));
    t.Plant(0, card);
    for (uint8_t method : {0, 2}) {
        SCOPED_TRACE(int(method));
        t.New(method, Codec::H264, kCluster);
        if (method == 2) t.engine->sampleFileList = {clip.path};
        const auto files = t.Run();
        CameraTaskFileSet& set = *t.engine->fileSet;
        int64_t rebuiltAt = -1, rebuiltLength = 0, streams = 0;
        WalkFileRecordHeads(set, [&](int64_t at, const FileRecord&) {
            const auto r = ReadFileRecord(set, at);
            if (!r) return false;
            if (r->IsRebuilt()) {
                rebuiltAt = at;
                rebuiltLength = int64_t(r->Length());
                EXPECT_EQ(r->samples.size(), 75u);
            } else {
                // The stream follows the rebuilt file where the layout puts it.
                EXPECT_EQ(at, rebuiltAt + rebuiltLength);
                ++streams;
            }
            return true;
        });
        EXPECT_EQ(rebuiltAt, 0);
        EXPECT_EQ(rebuiltLength, kFileRecordHeadSize + 75 * kRebuiltEntrySize);
        EXPECT_GE(streams, 1);
        const std::vector<Listed> rebuilt = ExportRebuilt(t, files);
        const Listed* got = ExportedAs(rebuilt, clip);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->entry.fileClass, 32);
    }
}
