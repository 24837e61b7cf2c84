#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_records.h"
#include "camera_test_support.h"
#include "common/aes.h"
#include "common/bytes.h"
#include "fixtures/descriptor_watch.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "platform/raw_device.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

constexpr char kDownloadAgain[] = "Error: Please download the latest version of the software again";

std::string Clip(const std::string& dir, Codec codec, fixtures::Container c, const std::string& name,
                 bool faststart = false, bool otherPicture = false) {
    fixtures::ClipOptions o;
    o.codec = codec;
    o.container = c;
    o.otherPicture = otherPicture;
    const std::string path = fixtures::MakeClip(o, dir, name);
    if (path.empty() || !faststart) return path;
    const std::string moved = dir + "/" + name + "-fast.mp4";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + path + "' -c copy -movflags +faststart '" +
                            moved + "'";
    return std::system(cmd.c_str()) == 0 ? moved : "";
}

// What the fast export writes for a file: the header part (the ftyp box
// stretched over it), the "mdat" box, the "moov" box.
Bytes FastExportOf(const Bytes& file) {
    const auto mdat = fixtures::FindTopBox(file, "mdat");
    const auto moov = fixtures::FindTopBox(file, "moov");
    if (!mdat || !moov) return {};
    Bytes out(file.begin(), file.begin() + long(mdat->offset));
    WriteBE32(out.data(), uint32_t(mdat->offset));
    out.insert(out.end(), file.begin() + long(mdat->offset), file.begin() + long(mdat->offset + mdat->size));
    out.insert(out.end(), file.begin() + long(moov->offset), file.begin() + long(moov->offset + moov->size));
    return out;
}

// Plants a file in pieces of `piece` bytes at cluster-aligned places with a
// junk gap after each piece; returns the card offset of every piece.
std::vector<int64_t> PlantFragmented(CameraTask& t, const Bytes& file, int64_t at, int64_t piece, int64_t gap) {
    std::vector<int64_t> places;
    for (size_t k = 0; k < file.size(); k += size_t(piece)) {
        const size_t n = std::min(file.size() - k, size_t(piece));
        t.Plant(at, Bytes(file.begin() + long(k), file.begin() + long(k + n)));
        places.push_back(at);
        at += piece + gap;
    }
    return places;
}

}  // namespace

TEST(CameraDefaultAnalyser, WithoutTheModelFileEveryScanEndsWithTheErrorLine) {
    for (uint8_t method : {1, 2, 7, 0}) {
        SCOPED_TRACE(int(method));
        CardTask t(1 << 20);
        t.New(method, Codec::H264);
        t.engine->task.modelDataPath = t.dir / "missing.dat";
        t.engine->sampleFileList = {t.dir / "missing.mp4"};
        EXPECT_EQ(t.engine->StartParse(), -1);
        EXPECT_EQ(t.frame.LogLines().back(), kDownloadAgain);
        EXPECT_EQ(fs::file_size(t.TaskFile("Attr001.map")), size_t(kCameraHeaderSize));
        EXPECT_EQ(fs::file_size(t.TaskFile("Attr002.map")), 0u);
    }
}

TEST(CameraDefaultAnalyser, ShippedTableHasEveryModelRowForBothCodecs) {
    const auto& fixed = DefaultCameraFixedValues();
    const auto table = ReadModelTable(CAMERA_MODELS_PATH, fixed.modelTableOffset, fixed.modelTableKey.data(), 1);
    ASSERT_FALSE(table.empty());
    for (uint16_t method = 3; method <= 48; ++method)
        for (uint16_t code : {2, 3}) {
            SignatureList list;
            EXPECT_TRUE(FindModelSignatures(table, method, code, list)) << method << "/" << code;
        }
    SignatureList none;
    EXPECT_FALSE(FindModelSignatures(table, 1, 2, none));
    EXPECT_FALSE(FindModelSignatures(table, 7, 4, none));
    SampleSignature s;
    EXPECT_TRUE(FindSampleSignature(table, 2, s));
    EXPECT_TRUE(FindSampleSignature(table, 3, s));
    EXPECT_FALSE(FindSampleSignature(table, 1, s));
    EXPECT_FALSE(FindSampleSignature(table, 4, s));
}

TEST(CameraDefaultAnalyser, ModelTableWalk) {
    // Head, then records {size, method, code, count, entries}.
    auto record = [](uint32_t size, uint16_t method, uint16_t code, std::vector<Bytes> strings) {
        Bytes r(10, 0);
        WriteLE32(&r[0], size);
        WriteLE16(&r[4], method);
        WriteLE16(&r[6], code);
        WriteLE16(&r[8], uint16_t(strings.size()));
        for (const auto& s : strings) {
            r.push_back(uint8_t(s.size()));
            r.push_back(0);
            r.insert(r.end(), s.begin(), s.end());
        }
        if (strings.empty() && size == 0) r.resize(12, 0);
        if (size == 0) WriteLE32(&r[0], uint32_t(r.size()));
        return r;
    };
    auto table = [](std::vector<Bytes> records) {
        Bytes t(20, 0);
        WriteLE32(&t[0], 20);
        size_t n = 0;
        for (const auto& r : records) {
            t.insert(t.end(), r.begin(), r.end());
            n += r.size();
        }
        WriteLE32(&t[4], uint32_t(n));
        return t;
    };
    const Bytes a = {0x65, 0x88}, b = {0x41, 0x9A};
    struct Case {
        const char* name;
        Bytes table;
        bool found;
        Bytes first;
    } cases[] = {
        {"match", table({record(0, 7, 2, {a})}), true, a},
        {"first of two wins", table({record(0, 7, 2, {a}), record(0, 7, 2, {b})}), true, a},
        {"count 0 skipped", table({record(0, 7, 2, {}), record(0, 7, 2, {b})}), true, b},
        {"size 10 ends the walk", table({record(10, 9, 2, {}), record(0, 7, 2, {a})}), false, {}},
        {"odd size ends the walk", table({record(13, 9, 2, {}), record(0, 7, 2, {a})}), false, {}},
        {"other code", table({record(0, 7, 3, {a})}), false, {}},
        // An entry length past the table's end is not read.
        {"entry past the end", [&] {
             Bytes t = table({record(0, 7, 2, {a})});
             t[t.size() - 4] = 0xFF;
             return t;
         }(), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureList list;
        EXPECT_EQ(FindModelSignatures(c.table, 7, 2, list), c.found);
        if (c.found) {
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list.front(), c.first);
        }
    }
}

TEST(CameraDefaultAnalyser, CompletenessClasses) {
    struct Case {
        uint64_t linked, total;
        uint8_t cls;
    } cases[] = {{0, 0, 1}, {0, 10, 2}, {1, 10, 2}, {2, 10, 4}, {5, 10, 8}, {7, 10, 16}, {8, 10, 16}, {9, 10, 32},
                 {10, 10, 32}};
    for (const auto& c : cases) EXPECT_EQ(FileStateClassOf(c.linked, c.total), c.cls) << c.linked << "/" << c.total;
}

TEST(CameraDefaultAnalyser, FastScanPairsWholeFilesAndExportsThemAsPlanted) {
    fixtures::TempDir clips;
    struct Case {
        const char* name;
        Codec codec;
        fixtures::Container container;
        bool faststart;
    } cases[] = {
        {"h264 mp4, moov after mdat", Codec::H264, fixtures::Container::Mp4, false},
        {"h265 mov, moov after mdat", Codec::H265, fixtures::Container::Mov, false},
        {"h264 mp4, moov before mdat", Codec::H264, fixtures::Container::Mp4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Clip(clips.Str(), c.codec, c.container, "clip", c.faststart);
        ASSERT_FALSE(path.empty());
        const Bytes file = fixtures::ReadAll(path);
        CardTask t;
        t.New(1, c.codec);
        t.Plant(512 * 3, file);
        // A second copy cut short inside its mdat or its moov: nothing to pair.
        const auto moov = fixtures::FindTopBox(file, "moov");
        ASSERT_TRUE(moov);
        const size_t cut = std::min(file.size() / 2, size_t(moov->offset + moov->size / 2));
        t.Plant(2 << 20, Bytes(file.begin(), file.begin() + long(cut)));
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        const auto files = t.Run();
        ASSERT_EQ(files.size(), 1u);
        // Every sample lies whole where the file says: the top class.
        EXPECT_EQ(files[0].fileClass, 32);
        const std::string out = t.Export(files[0]);
        ASSERT_FALSE(out.empty());
        const Bytes exported = fixtures::ReadAll(out);
        EXPECT_EQ(exported, FastExportOf(file));
        if (!c.faststart) {
            // Only the ftyp size differs: it spans the header boxes after it.
            ASSERT_EQ(exported.size(), file.size());
            EXPECT_TRUE(std::equal(exported.begin() + 4, exported.end(), file.begin() + 4));
        }
        EXPECT_EQ(fixtures::FfprobeDecodedFrames(out), 30);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// A copy of a clip's head (its "ftyp", its "mdat" header and first samples,
// zeros after them) before the clip on the card: both heads pass the check of
// the first samples, and the clip is paired with the one whose media data
// holds its last sample too: exported as written, in the top class.
TEST(CameraDefaultAnalyser, FastScanPairsAClipWithTheHeadThatHoldsItsLastSample) {
    fixtures::TempDir clips;
    const struct {
        Codec codec;
        fixtures::Container container;
    } cases[] = {{Codec::H264, fixtures::Container::Mp4}, {Codec::H265, fixtures::Container::Mov}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec == Codec::H264 ? "h264 mp4" : "h265 mov");
        const std::string path = Clip(clips.Str(), c.codec, c.container, "clip");
        ASSERT_FALSE(path.empty());
        const Bytes file = fixtures::ReadAll(path);
        const auto samples = fixtures::FfprobeVideoPackets(path);
        ASSERT_GT(samples.size(), 12u);
        CardTask t;
        t.New(1, c.codec);
        t.Plant(512 * 3, Bytes(file.begin(), file.begin() + samples[10].pos));
        t.Plant(2 << 20, file);
        const auto files = t.Run();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].fileClass, 32);
        const std::string out = t.Export(files[0]);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(fixtures::ReadAll(out), FastExportOf(file));
    }
}

// A card holding a clip (header last) and copies of its header after it, as a
// camera that rewrites its header leaves them: every copy pairs with the same
// file start and media data, so the fast scan lists the clip once and exports
// it as written; the scan's own task loads (a record per copy would claim more
// than twice the card).
TEST(CameraDefaultAnalyser, FastScanListsAClipOnceWhateverCopiesOfItsHeaderFollow) {
    fixtures::TempDir clips;
    const std::string path = Clip(clips.Str(), Codec::H264, fixtures::Container::Mp4, "clip");
    ASSERT_FALSE(path.empty());
    const Bytes file = fixtures::ReadAll(path);
    const auto moov = fixtures::FindTopBox(file, "moov");
    ASSERT_TRUE(moov);
    ASSERT_EQ(moov->offset + moov->size, file.size());
    for (const int copies : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(copies) + " header copies");
        Bytes card = file;
        for (int k = 0; k < copies; ++k) card.insert(card.end(), file.begin() + long(moov->offset), file.end());
        CardTask t((4096 + int64_t(card.size()) + 8191) / 4096 * 4096);
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, 4096, card));
        t.New(1, Codec::H264);
        const auto files = t.Run();
        EXPECT_TRUE(LinesWith(t, "claim more than").empty());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].fileClass, 32);
        const std::string out = t.Export(files[0]);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(fixtures::ReadAll(out), FastExportOf(file));
    }
}

namespace {

// The video samples of a clip, by ffprobe.
std::vector<fixtures::PacketPlace> Samples(const std::string& path) { return fixtures::FfprobeVideoPackets(path); }

// Linked samples of a file planted in pieces: a sample chains when the next
// one begins in the same piece.
uint64_t LinkedSamples(const std::vector<fixtures::PacketPlace>& samples, int64_t piece) {
    uint64_t linked = 0;
    for (size_t k = 0; k + 1 < samples.size(); ++k)
        if (samples[k].pos / piece == samples[k + 1].pos / piece) ++linked;
    return linked;
}

std::vector<LoadedFileEntry> OfClass(const std::vector<LoadedFileEntry>& files, bool rebuilt) {
    std::vector<LoadedFileEntry> out;
    for (const auto& f : files)
        if ((f.fileClass != 1) == rebuilt) out.push_back(f);
    return out;
}

}  // namespace

TEST(CameraDefaultAnalyser, DeepScanRebuildsFragmentedFilesAndRawStreams) {
    fixtures::TempDir clips;
    constexpr int64_t kPiece = 16384, kGap = 4096, kBlock = 4096;
    struct Case {
        const char* name;
        Codec codec;
        fixtures::Container container;
        int64_t piece;  // 0: planted whole
    } cases[] = {
        {"h264 mp4 whole", Codec::H264, fixtures::Container::Mp4, 0},
        {"h264 mp4 fragmented", Codec::H264, fixtures::Container::Mp4, kPiece},
        {"h265 mov fragmented", Codec::H265, fixtures::Container::Mov, kPiece},
        {"h265 mp4 whole", Codec::H265, fixtures::Container::Mp4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Clip(clips.Str(), c.codec, c.container, "clip");
        ASSERT_FALSE(path.empty());
        const Bytes file = fixtures::ReadAll(path);
        const auto samples = Samples(path);
        ASSERT_EQ(samples.size(), 30u);
        CardTask t;
        t.New(7, c.codec, kBlock);
        if (c.piece) PlantFragmented(t, file, 65536, c.piece, kGap);
        else t.Plant(65536, file);
        // Another recording cut short: its first 15 samples without a movie
        // header, at a place that does not line up with the clusters.
        const std::string otherPath = Clip(clips.Str(), c.codec, c.container, "other", false, true);
        ASSERT_FALSE(otherPath.empty());
        const Bytes other = fixtures::ReadAll(otherPath);
        const auto otherSamples = Samples(otherPath);
        ASSERT_EQ(otherSamples.size(), 30u);
        const size_t from = size_t(otherSamples.front().pos), to = size_t(otherSamples[14].pos + otherSamples[14].size);
        t.Plant((2 << 20) + 100, Bytes(other.begin() + long(from), other.begin() + long(to)));
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);

        const auto files = t.Run();
        const auto rebuilt = OfClass(files, true);
        const auto streams = OfClass(files, false);
        ASSERT_EQ(rebuilt.size(), 1u);
        ASSERT_EQ(streams.size(), 1u);
        const uint64_t linked = c.piece ? LinkedSamples(samples, c.piece) : 29;
        EXPECT_EQ(rebuilt[0].fileClass, FileStateClassOf(linked, 30));
        EXPECT_EQ(streams[0].fileClass, 1);

        const std::string out = t.Export(rebuilt[0]);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(fixtures::FfprobeDecodedFrames(out), 30);
        const std::string packed = t.Export(streams[0]);
        ASSERT_FALSE(packed.empty());
        EXPECT_EQ(fixtures::FfprobeDecodedFrames(packed), 15);
        t.engine->settings.packedOutput = 0;
        fs::remove(packed);
        const std::string annexB = t.Export(streams[0]);
        ASSERT_FALSE(annexB.empty());
        EXPECT_EQ(fixtures::FfprobeFrameCount(annexB, c.codec), 15);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

namespace {

// Reads that touch [from, to) of the card fail, as on a bad sector.
struct BadCardRange {
    static inline int64_t from = 0, to = 0;
    static bool Hook(const std::string&, int64_t offset, int64_t length) { return offset < to && offset + length > from; }
};

// The runs the deep scan recorded: the counters of its last step.
int64_t ScannedRuns(const CardTask& t) {
    int64_t runs = -1;
    for (const auto& r : t.frame.records)
        if (r.kind == kProgressStepUpdate && r.step == kStepParse) runs = r.counter2;
    return runs;
}

}  // namespace

// A run that starts at the end of a scan window takes its later units from the
// source: a bad sector near them (not under them) costs no run.
TEST(CameraDefaultAnalyser, DeepRunsPastTheWindowSurviveABadSectorNearTheirUnits) {
    fixtures::TempDir clips;
    const std::string path = Clip(clips.Str(), Codec::H264, fixtures::Container::Mp4, "clip");
    ASSERT_FALSE(path.empty());
    const Bytes file = fixtures::ReadAll(path);
    const auto samples = Samples(path);
    ASSERT_EQ(samples.size(), 30u);
    const Bytes cut(file.begin() + long(samples.front().pos), file.begin() + long(samples[14].pos + samples[14].size));
    constexpr int64_t kAt = (1 << 20) - 64;
    // The sectors under the unit lengths and types past the first window.
    std::set<int64_t> heads;
    for (size_t u = 0; u + 4 <= cut.size(); u += 4 + ReadBE32(&cut[u]))
        for (int64_t b = kAt + int64_t(u); b < kAt + int64_t(u) + 6; ++b) heads.insert(b / 512);
    int64_t bad = (kAt + int64_t(ReadBE32(&cut[0])) + 4) / 512 + 2;
    while (heads.count(bad)) ++bad;
    bad = std::max<int64_t>(bad, ((1 << 20) + 512) / 512);  // not read by the first window
    while (heads.count(bad)) ++bad;

    int64_t runs[2] = {};
    for (int faulty = 0; faulty < 2; ++faulty) {
        CardTask t;
        t.New(7, Codec::H264);
        t.Plant(kAt, cut);
        BadCardRange::from = faulty ? bad * 512 : 0;
        BadCardRange::to = faulty ? bad * 512 + 512 : 0;
        platform::RawDevice::SetFaultHookForTesting(&BadCardRange::Hook);
        t.Run();
        platform::RawDevice::SetFaultHookForTesting(nullptr);
        runs[faulty] = ScannedRuns(t);
    }
    EXPECT_GT(runs[0], 1);
    EXPECT_GE(runs[1], 1);
    EXPECT_LE(runs[1], runs[0]);
}

// A file record whose pieces claim the same source bytes over and over would make
// the export grow with their count: refused once what it copies passes the card's
// size, for a raw stream and for a rebuilt file alike.
TEST(CameraDefaultAnalyser, FileRecordsHoldingMoreThanTheCardAreRefused) {
    fixtures::TempDir clips;
    const std::string path = Clip(clips.Str(), Codec::H264, fixtures::Container::Mp4, "clip");
    ASSERT_FALSE(path.empty());
    const std::string otherPath = Clip(clips.Str(), Codec::H264, fixtures::Container::Mp4, "other", false, true);
    ASSERT_FALSE(otherPath.empty());
    const Bytes other = fixtures::ReadAll(otherPath);
    const auto samples = Samples(otherPath);
    CardTask t;
    t.New(7, Codec::H264, 4096);
    t.Plant(65536, fixtures::ReadAll(path));
    // Another recording's first 15 samples, without a movie header.
    t.Plant((2 << 20) + 100, Bytes(other.begin() + long(samples.front().pos),
                                   other.begin() + long(samples[14].pos + samples[14].size)));
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 2u);
    CameraTaskFileSet& set = *t.engine->fileSet;
    for (const LoadedFileEntry& f : files) {
        auto r = ReadFileRecord(set, int64_t(f.recordOffset));
        ASSERT_TRUE(r);
        SCOPED_TRACE(r->IsRebuilt() ? "rebuilt file" : "raw stream");
        // Its pieces again and again, until they claim more than the card.
        FileRecord amplified = *r;
        uint64_t claimed = 0;
        if (r->IsRebuilt()) {
            amplified.samples.clear();
            uint64_t at = 0;
            while (claimed <= uint64_t(t.imageSize))
                for (const auto& s : r->samples) {
                    amplified.samples.push_back({at, s.sourceOffset, s.size});
                    at += s.size;
                    claimed += s.size;
                }
            amplified.dataEnd = at;
        } else {
            while (claimed <= uint64_t(t.imageSize))
                for (const auto& c : r->chunks) {
                    amplified.chunks.push_back(c);
                    claimed += c.size;
                }
            amplified.dataEnd = claimed;
        }
        int64_t at = set.Length(CameraTaskFileSet::kAttr004);
        const int64_t recordAt = at;
        ASSERT_TRUE(WriteFileRecord(set, at, amplified));
        LoadedFileEntry entry = f;
        entry.recordOffset = uint64_t(recordAt);
        entry.recordLength = at - recordAt;
        t.engine->settings.packedOutput = 0;
        const size_t logged = t.frame.records.size();
        EXPECT_EQ(t.Export(entry), "");
        bool refused = false;
        for (size_t k = logged; k < t.frame.records.size(); ++k)
            refused = refused || t.frame.records[k].text.find("file record holds more bytes than the source") !=
                                     std::string::npos;
        EXPECT_TRUE(refused);
        // The file as it was found still exports.
        EXPECT_FALSE(t.Export(f).empty());
    }
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

TEST(CameraDefaultAnalyser, ReferenceFilesTeachTheSameStreams) {
    fixtures::TempDir clips;
    for (Codec codec : {Codec::H264, Codec::H265}) {
        SCOPED_TRACE(codec == Codec::H264 ? "h264" : "h265");
        const std::string path = Clip(clips.Str(), codec, fixtures::Container::Mp4, "clip");
        const std::string reference = Clip(clips.Str(), codec, fixtures::Container::Mp4, "reference");
        ASSERT_FALSE(path.empty());
        ASSERT_FALSE(reference.empty());
        const Bytes file = fixtures::ReadAll(path);
        std::vector<LoadedFileEntry> found[2];
        for (int k = 0; k < 2; ++k) {
            CardTask t;
            t.New(k == 0 ? 7 : 2, codec);
            t.engine->sampleFileList = {t.dir / "absent.mp4", reference};
            PlantFragmented(t, file, 65536, 16384, 4096);
            found[k] = t.Run();
            if (k == 1) {
                const auto lines = t.frame.LogLines();
                EXPECT_NE(std::find(lines.begin(), lines.end(), "Reference: The file data structure is incorrect"),
                          lines.end());
                EXPECT_EQ(t.engine->progress.reference.code, 0);  // cleared by the load
            }
        }
        ASSERT_EQ(found[0].size(), 1u);
        EXPECT_EQ(found[1], found[0]);
    }
}

TEST(CameraDefaultAnalyser, RandomCardsFindNothingAndStayUnchanged) {
    for (uint8_t method : {1, 7}) {
        SCOPED_TRACE(int(method));
        CardTask t(3 << 20);
        uint32_t x = 12345;
        Bytes noise(3 << 20);
        for (auto& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        // Box headers and NAL lengths that point far outside the card.
        const Bytes hostile = {0, 0, 0, 24, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0xFF, 0xFF, 0xFF, 0xF0, 'f', 'r', 'e', 'e', 0, 0, 0, 1, 'm', 'd', 'a', 't',
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x1F, 0xFF, 0xF0, 0x65, 0x88};
        std::copy(hostile.begin(), hostile.end(), noise.begin() + 4096);
        std::copy(hostile.begin(), hostile.begin() + 20, noise.end() - 20);
        fixtures::WriteAll(t.imagePath, noise);
        t.New(method, Codec::H264);
        const auto files = t.Run();
        for (const auto& f : files) t.Export(f);  // whatever was found exports inside the card
        EXPECT_TRUE(fixtures::SameBytes(t.imagePath, noise));
    }
}

TEST(CameraDefaultAnalyser, StoppedScanContinuesAndListsFilesOfBothRuns) {
    fixtures::TempDir clips;
    const std::string path = Clip(clips.Str(), Codec::H264, fixtures::Container::Mp4, "clip");
    ASSERT_FALSE(path.empty());
    const Bytes file = fixtures::ReadAll(path);
    fixtures::ClipOptions shorter;
    shorter.frames = 20;
    const std::string path2 = fixtures::MakeClip(shorter, clips.Str(), "shorter");
    ASSERT_FALSE(path2.empty());
    const Bytes file2 = fixtures::ReadAll(path2);
    for (uint8_t method : {1, 7}) {
        SCOPED_TRACE(int(method));
        CardTask t;
        t.New(method, Codec::H264);
        t.Plant(65536, file);          // found before the stop
        t.Plant(3 << 20, file2);  // found by the continued scan
        ExpectStoppedScanContinues(t);
    }
}

namespace {

// Counts the reads of one source; a scan that reads far more than it may is
// stopped, so that an unbounded walk fails the test instead of hanging it.
struct CardReads {
    static inline std::string path;
    static inline int reads = 0;
    static inline CCameraTaskEngine* engine = nullptr;
    static bool Hook(const std::string& p, int64_t, int64_t) {
        if (p == path && ++reads > 1000 && engine) engine->RequestStop();
        return false;
    }
};

}  // namespace

// A task header whose range runs far past the card, or does not hold together, is
// scanned only as far as the card goes, or refused when read.
TEST(CameraDefaultAnalyser, TaskRangesArePinnedToTheSource) {
    constexpr uint64_t k62 = uint64_t(1) << 62;
    constexpr int64_t kCard = 3 << 20;
    struct Case {
        const char* what;
        uint64_t start, length, resume;
        const char* refusal;  // the one log line of a header that is refused
    };
    const Case cases[] = {
        {"2^34 bytes over a small card", 0, uint64_t(1) << 34, 0, nullptr},
        {"2^62 bytes", 0, k62, 0, nullptr},
        {"up to the last 64-bit offset", 0, uint64_t(INT64_MAX), 0, nullptr},
        {"resumed near the end", 0, k62, kCard - 200, nullptr},
        {"start past the card", 10 << 20, uint64_t(1) << 40, 10 << 20, nullptr},
        {"resume past the card", 0, k62, uint64_t(1) << 61, nullptr},
        {"start + length overflows", k62, k62 * 2 - 1, k62, "Error: The task file is corrupted: Attr001.map header: start + length overflows"},
        {"length past the largest offset", 0, UINT64_MAX, 0,
         "Error: The task file is corrupted: Attr001.map header: start or length past the largest offset"},
        {"resume before the start", 4096, k62, 0,
         "Error: The task file is corrupted: Attr001.map header: resume position before the start"},
    };
    for (uint8_t method : {1, 7})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", method " + std::to_string(method));
            CardTask t(kCard);
            t.New(method, Codec::H264);
            t.Run();
            const Bytes before = fixtures::ReadAll(t.imagePath);
            t.engine->ReleaseAnalysers();
            const std::string attr1 = t.TaskFile("Attr001.map");
            Bytes bytes = fixtures::ReadAll(attr1);
            WriteLE64(bytes.data() + 7, c.start);
            WriteLE64(bytes.data() + 15, c.length);
            WriteLE64(bytes.data() + 23, c.resume);
            fixtures::WriteAll(attr1, bytes);

            // Load Task and Continue, as the window runs them.
            t.frame.records.clear();
            CardReads::path = t.imagePath;
            CardReads::reads = 0;
            CardReads::engine = t.engine.get();
            platform::RawDevice::SetFaultHookForTesting(&CardReads::Hook);
            if (t.engine->ReadTaskInfo(t.taskFolder) != 1) {
                EXPECT_EQ(t.frame.LogLines(), std::vector<std::string>{c.refusal ? c.refusal : "(read)"});
            } else {
                EXPECT_EQ(c.refusal, nullptr);
                t.engine->LoadTask();
                t.engine->ContinueParse();
                // Work done: the card's windows, whatever the header claims.
                EXPECT_LE(CardReads::reads, 200);
                t.frame.records.clear();
                EXPECT_EQ(t.engine->ContinueParse(), 0);
                EXPECT_EQ(t.frame.LogLines(),
                          std::vector<std::string>{
                              "Parse: The last scan was completed and does not need to be scanned again"});
            }
            platform::RawDevice::SetFaultHookForTesting(nullptr);
            CardReads::engine = nullptr;
            EXPECT_TRUE(fixtures::SameBytes(t.imagePath, before));
        }
}

// A source that reports no size (emptied, or a device whose size cannot be read)
// gives the deep rebuild nothing to mark, however far the task's range claims to go.
TEST(CameraDefaultAnalyser, DeepContinueOnASourceWithoutASizeSizesNothingFromTheTask) {
    CardTask t(3 << 20);
    t.New(7, Codec::H264);
    t.Run();
    t.engine->ReleaseAnalysers();
    const std::string attr1 = t.TaskFile("Attr001.map");
    Bytes bytes = fixtures::ReadAll(attr1);
    WriteLE64(bytes.data() + 15, uint64_t(1) << 62);
    fixtures::WriteAll(attr1, bytes);
    fs::resize_file(t.imagePath, 0);
    ASSERT_EQ(t.engine->ReadTaskInfo(t.taskFolder), 1);
    t.engine->LoadTask();
    t.engine->ContinueParse();  // a bitmap sized from 2^62 bytes would abort here
    EXPECT_EQ(fs::file_size(t.imagePath), 0u);
}

// A movie header of `samples` one-byte samples in one constant-size table, in
// one chunk at file offset 0.
Bytes ConstantSampleMoov(uint32_t samples) {
    fixtures::MovieLayout m;
    m.tracks[0].constantSize = 1;
    m.tracks[0].constantCount = samples;
    m.tracks[0].stsc = {{1, samples}};
    m.tracks[0].chunkOffsets = {0};
    return fixtures::MakeMoov(m);
}

// Movie headers whose sample tables claim more samples than the header could
// list or the card could hold: refused, so the scans write no record for them;
// tables that fit write records of a few times the header's size.
TEST(CameraDefaultAnalyser, SampleTablesAreBoundedByTheCard) {
    constexpr int64_t kCard = 20 << 10;
    // A constant table's size does not depend on its count.
    const uint32_t listable = uint32_t(ConstantSampleMoov(0).size() / 4);
    struct Case {
        const char* what;
        uint32_t samples;
        bool parsed;
    };
    const Case cases[] = {
        {"2^20 samples", 1u << 20, false},
        {"more samples than bytes", kCard + 1, false},
        {"a quarter of the card's bytes, more than the header could list", kCard / 4, false},
        {"as many samples as the header could list", listable, true},
        {"one more", listable + 1, false},
    };
    for (uint8_t method : {1, 7, 24})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", method " + std::to_string(method));
            const Bytes moov = ConstantSampleMoov(c.samples);
            ASSERT_GE(moov.size(), 513u);
            CardTask t(kCard);
            t.New(method, Codec::H264);
            const int64_t places[] = {1024, 4096, 8192, 12288};
            for (int64_t at : places) t.Plant(at, moov);
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            t.Run();
            const int64_t written = int64_t(fs::file_size(t.TaskFile("Attr002.map")) +
                                            fs::file_size(t.TaskFile("Attr004.map")));
            if (c.parsed) {
                // Twelve bytes a sample in a candidate, twenty in a rebuilt file: a
                // few times the header per header.
                EXPECT_GT(written, int64_t(c.samples) * 12);
                EXPECT_LE(written, 4 * (8 * int64_t(moov.size()) + 4096));
            } else {
                EXPECT_LE(written, 4096);
            }
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
}

// A header of about a kilobyte whose constant-size table claims 2^20 one-byte
// samples: as many as a card of a megabyte or more holds, but more than the header
// could list. The scans write no record for it on any card.
TEST(CameraDefaultAnalyser, AHeaderOfAKilobyteWritesNoMoreOnALargerCard) {
    fixtures::MovieLayout m;
    m.tracks[0].constantSize = 1;
    m.tracks[0].constantCount = 1u << 20;
    m.tracks[0].stsc = {{1, 1u << 20}};
    m.tracks[0].chunkOffsets = {0};
    Bytes moov = fixtures::MakeMoov(m);
    // Padded to a kilobyte with a "free" box of its own.
    moov = fixtures::Cat({moov, fixtures::Mp4Box("free", Bytes(1000 - moov.size(), 0))});
    WriteBE32(moov.data(), uint32_t(moov.size()));
    ASSERT_GE(moov.size(), 900u);
    ASSERT_LE(moov.size(), 1100u);
    for (int64_t card : {int64_t(2) << 20, int64_t(64) << 20})
        for (uint8_t method : {1, 7}) {
            SCOPED_TRACE(std::to_string(card >> 20) + " MiB, method " + std::to_string(method));
            CardTask t(card);
            t.New(method, Codec::H264);
            for (int64_t at = 1 << 20; at < card; at += 16 << 20) t.Plant(at, moov);
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            t.Run();
            EXPECT_EQ(fs::file_size(t.TaskFile("Attr002.map")), 0u);
            EXPECT_LE(int64_t(fs::file_size(t.TaskFile("Attr004.map"))), 4096);
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
}

// Header boxes chained over the card, an "ftyp" at every sector start whose chain
// joins them: every walk ends at the same place, and the chain is read once
// however many "ftyp" boxes lead into it. A chain that runs past the walk's limit
// is no hit.
TEST(CameraDefaultAnalyser, HeaderChainsAreWalkedOnce) {
    constexpr int64_t kMiB = 1 << 20;
    struct Case {
        const char* what;
        int64_t card, box, ftypStep;
        int maxReads;
    };
    const Case cases[] = {
        {"1024 boxes of 128 bytes", 128 << 10, 128, 512, 4},
        {"6144 boxes of 512 bytes over three windows", 3 * kMiB, 512, 512, 3 + 3 * 16},
        // Each walk reads its own few boxes; the first two end past their limit.
        {"11 boxes of 16 MiB", 170 * kMiB, 16 * kMiB, 16 * kMiB, 170 + 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardTask t(c.card);
        t.New(1, Codec::H264);
        Bytes box(8, 0);
        WriteBE32(box.data(), uint32_t(c.box));
        std::memcpy(box.data() + 4, "free", 4);
        int64_t end = 24;  // the chain's end: past the card
        for (; end + 8 <= c.card; end += c.box) t.Plant(end, box);
        Bytes ftyp(24, 0);
        WriteBE32(ftyp.data(), 24);
        std::memcpy(ftyp.data() + 4, "ftyp", 4);
        std::vector<int64_t> ftyps;
        for (int64_t u = 0; u + 24 <= c.card; u += c.ftypStep) {
            t.Plant(u, ftyp);
            ftyps.push_back(u);
        }
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        CardReads::path = t.imagePath;
        CardReads::reads = 0;
        CardReads::engine = nullptr;
        platform::RawDevice::SetFaultHookForTesting(&CardReads::Hook);
        EXPECT_EQ(t.engine->StartParse(), 0);
        platform::RawDevice::SetFaultHookForTesting(nullptr);
        EXPECT_LE(CardReads::reads, c.maxReads);

        std::vector<BoxHitRecord> hits;
        ReadFixedRecords(*t.engine->fileSet, CameraTaskFileSet::kAttr001, 256, INT64_MAX, kBoxHitRecordSize, 10000,
                         [&](int64_t, const uint8_t* r) {
                             hits.push_back(BoxHitRecord::Unpack(r));
                             return true;
                         });
        std::vector<BoxHitRecord> want;
        for (int64_t u : ftyps)
            if (end + 8 <= u + 24 + 0xA000000) want.push_back({kBoxFtyp, uint64_t(u), uint64_t(end - u)});
        EXPECT_EQ(hits, want);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// Every descriptor the camera engine holds on the card is read-only, through scans,
// load, continue and export of both methods.
TEST(CameraDefaultAnalyser, EveryDescriptorOnTheCardIsReadOnly) {
    fixtures::TempDir clips;
    const std::string path = Clip(clips.Str(), Codec::H264, fixtures::Container::Mp4, "clip");
    ASSERT_FALSE(path.empty());
    for (uint8_t method : {1, 7}) {
        SCOPED_TRACE(int(method));
        CardTask t;
        t.New(method, Codec::H264);
        t.Plant(65536, fixtures::ReadAll(path));
        const Bytes before = fixtures::ReadAll(t.imagePath);
        t.frame.onSend = [&](TaskProgressRecord& r) {
            if (r.kind == kProgressStepUpdate && r.step == kStepParse && r.counter3 > 0) t.engine->RequestStop();
        };
        const std::pair<const char*, std::function<void()>> steps[] = {
            {"scan", [&] { t.engine->StartParse(); }},
            {"continue",
             [&] {
                 t.frame.onSend = nullptr;
                 t.engine->ContinueParse();
             }},
            {"load and export",
             [&] {
                 t.engine->LoadTask();
                 ASSERT_FALSE(t.engine->loadedFiles.empty());
                 for (const auto& [key, f] : t.engine->loadedFiles) EXPECT_FALSE(t.Export(f).empty());
             }},
        };
        fixtures::DescriptorWatch watch(t.imagePath);
        for (const auto& [what, run] : steps) {
            SCOPED_TRACE(what);
            run();
            watch.Look();
            const std::vector<int> modes = watch.TakeModes();
            EXPECT_FALSE(modes.empty()) << "no descriptor on the card seen";
            for (int m : modes) EXPECT_EQ(m, O_RDONLY);
        }
        EXPECT_TRUE(fixtures::SameBytes(t.imagePath, before));
    }
}
