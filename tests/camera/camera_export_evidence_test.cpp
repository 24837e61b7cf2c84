// Exports of camera files over real clips: unreadable source bytes, Stop in a
// large export, record lengths and output offsets that a task file claims.
#include <gtest/gtest.h>

#include <filesystem>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/mp4_files.h"
#include "platform/raw_device.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kClipAt = 65536;

// Reads of the image that touch [gBadFrom, gBadTo) fail, as on a bad sector.
int64_t gBadFrom = 0, gBadTo = 0;
bool FailBadRange(const std::string&, int64_t offset, int64_t length) {
    return offset < gBadTo && offset + length > gBadFrom;
}

struct FaultScope {
    FaultScope(int64_t from, int64_t length) {
        gBadFrom = from;
        gBadTo = from + length;
        platform::RawDevice::SetFaultHookForTesting(FailBadRange);
    }
    ~FaultScope() { platform::RawDevice::SetFaultHookForTesting(nullptr); }
};

// A card with one clip whole at kClipAt and the first half of another
// recording's sample data at kStreamAt, so a deep scan lists a rebuilt file
// and a raw stream.
constexpr int64_t kStreamAt = (2 << 20) + 100;
struct ClipCard {
    explicit ClipCard(uint8_t method) {
        fixtures::ClipOptions o;
        o.frames = 30;
        path = fixtures::MakeClip(o, clips.Str(), "clip");
        o.otherPicture = true;
        const std::string otherPath = fixtures::MakeClip(o, clips.Str(), "other");
        if (path.empty() || otherPath.empty()) {
            path.clear();
            return;
        }
        file = fixtures::ReadAll(path);
        samples = fixtures::FfprobeVideoPackets(path);
        other = fixtures::ReadAll(otherPath);
        otherSamples = fixtures::FfprobeVideoPackets(otherPath);
        t.New(method, Codec::H264, 4096);
        t.Plant(kClipAt, file);
        const size_t from = size_t(otherSamples.front().pos), to = size_t(otherSamples[14].pos + otherSamples[14].size);
        t.Plant(kStreamAt, Bytes(other.begin() + long(from), other.begin() + long(to)));
        files = t.Run();
    }
    const LoadedFileEntry* Find(bool rebuilt) {
        if (t.engine->task.parseMethod == 1) return files.size() == 1 ? &files[0] : nullptr;
        for (const auto& f : files) {
            const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
            if (r && r->IsRebuilt() == rebuilt) return &f;
        }
        return nullptr;
    }

    fixtures::TempDir clips;
    std::string path;
    Bytes file, other;
    std::vector<fixtures::PacketPlace> samples, otherSamples;
    CardTask t;
    std::vector<LoadedFileEntry> files;
};

}  // namespace

// One bad sector inside a clip: the exported file is kept with zeros in its
// place, one line names the unreadable range, the report marks the file.
TEST(CameraExportEvidence, UnreadableSectorBecomesZerosAndIsLoggedOncePerFile) {
    struct Case {
        const char* name;
        uint8_t method;
        bool rebuilt;      // the rebuilt file, else the raw stream (method 7)
        uint8_t packed;    // raw stream: 1 MP4, 0 start codes
    } cases[] = {
        {"fast file", 1, true, 1},
        {"rebuilt file", 7, true, 1},
        {"raw stream, start codes", 7, false, 0},
        {"raw stream, packed", 7, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipCard card(c.method);
        ASSERT_FALSE(card.path.empty());
        CardTask& t = card.t;
        const LoadedFileEntry* f = card.Find(c.rebuilt);
        ASSERT_NE(f, nullptr);
        t.engine->settings.packedOutput = c.packed;
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        const std::string clean = t.Export(*f);
        ASSERT_FALSE(clean.empty());
        const Bytes good = fixtures::ReadAll(clean);
        fs::remove(clean);

        // A sector in the middle of the largest NAL unit among the first 15
        // samples of the exported recording, away from every length field.
        const Bytes& bytes = c.rebuilt ? card.file : card.other;
        const auto& samples = c.rebuilt ? card.samples : card.otherSamples;
        int64_t unitAt = 0, unitSize = 0;
        for (size_t k = 0; k < 15; ++k)
            for (int64_t p = samples[k].pos; p + 4 <= samples[k].pos + samples[k].size;) {
                const int64_t n = ReadBE32(&bytes[size_t(p)]);
                if (n > unitSize) unitAt = p + 4, unitSize = n;
                p += n + 4;
            }
        ASSERT_GT(unitSize, 1100);
        const int64_t base = c.rebuilt ? kClipAt : kStreamAt - samples.front().pos;
        const int64_t bad = (base + unitAt + unitSize / 2) / 512 * 512;
        std::string out;
        {
            FaultScope fault(bad, 512);
            t.frame.records.clear();
            out = t.Export(*f);
        }
        ASSERT_EQ(out, clean);
        const Bytes got = fixtures::ReadAll(out);
        ASSERT_EQ(got.size(), good.size());
        // Exactly the bytes of the bad sector differ, and they are zeros.
        size_t differ = 0;
        for (size_t k = 0; k < got.size(); ++k)
            if (got[k] != good[k]) {
                ++differ;
                EXPECT_EQ(got[k], 0) << k;
            }
        EXPECT_GT(differ, 0u);
        EXPECT_LE(differ, 512u);
        EXPECT_EQ(LinesWith(t, "Read error"),
                  std::vector<std::string>{"Error: Read error -> " + out +
                                           ": unreadable source bytes written as zeros at offset " +
                                           std::to_string(bad) + " length 512"});

        const std::string report = t.dir / "report.html";
        t.engine->WriteTaskReport(report);
        const std::string page = fixtures::DecodeUtf16Page(fixtures::ReadAll(report));
        EXPECT_NE(page.find("Exported With Read Errors"), std::string::npos);
        EXPECT_NE(page.find("offset " + std::to_string(bad) + " length 512"), std::string::npos);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// Stop during a large export ends it within one MiB: the file keeps what was
// written and the log ends the file with the stopped line.
TEST(CameraExportEvidence, StopEndsALargeExportWithinOneMebibyte) {
    constexpr int64_t kSample = 65536, kSamples = 128;  // 8 MiB of sample data
    for (bool rebuilt : {true, false}) {
        SCOPED_TRACE(rebuilt ? "rebuilt file" : "raw stream");
        CardTask t(12 << 20);
        t.New(7, Codec::H264, 4096);
        t.OpenFreshTaskFiles();
        OpenSourceDevice(t.engine->source, *t.device);
        // Samples back to back from 1 MiB on; each a single NAL unit of its size.
        FileRecord r;
        r.kind = rebuilt ? uint8_t(kFileKindRebuilt | 32) : kFileKindStream;
        for (int64_t k = 0; k < kSamples; ++k) {
            Bytes unit(4, 0);
            WriteBE32(unit.data(), uint32_t(kSample - 4));
            t.Plant((1 << 20) + k * kSample, unit);
            const uint64_t at = uint64_t((1 << 20) + k * kSample);
            if (rebuilt) r.samples.push_back({uint64_t(k * kSample), at, uint32_t(kSample)});
            else r.chunks.push_back({at, uint32_t(kSample)});
        }
        r.dataEnd = uint64_t(kSample * kSamples);
        r.moovOffset = 10 << 20;
        r.moovSize = 1000;
        r.startTime = rebuilt ? 3700000000u : 0;
        int64_t at = 0;
        ASSERT_TRUE(WriteFileRecord(*t.engine->fileSet, at, r));
        t.engine->settings.packedOutput = 0;
        t.engine->settings.checksumFlags[2] = 1;
        const LoadedFileEntry f{1, r.startTime, r.startTime, r.ShownSize(), 0, at};

        std::string path;
        int64_t sizeAtStop = -1;
        t.frame.onSend = [&](TaskProgressRecord& p) {
            if (path.empty()) path = t.engine->currentExportPath;
            if (sizeAtStop < 0 && p.step == kStepExport && p.counter1 >= (3 << 20)) {
                sizeAtStop = int64_t(fs::file_size(path));
                t.engine->RequestStop();
            }
        };
        t.engine->ResetExportCounters();
        ASSERT_EQ(t.Export(f), path);
        ASSERT_GE(sizeAtStop, 0);
        const int64_t after = int64_t(fs::file_size(path)) - sizeAtStop;
        EXPECT_LE(after, 1 << 20);
        EXPECT_LT(int64_t(fs::file_size(path)), kSample * kSamples);
        const auto lines = t.frame.LogLines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
                  (std::vector<std::string>{"Recover: " + path, "Recover: Export stopped -> " + path,
                                            "CheckSum: Getting CheckSum information for this file",
                                            "CheckSum: CheckSum stopped"}));
    }
}

// Each listed file knows its record's own length, as its record gives it.
TEST(CameraExportEvidence, ListedFilesCarryTheirRecordLength) {
    ClipCard card(7);
    ASSERT_FALSE(card.path.empty());
    ASSERT_EQ(card.files.size(), 2u);
    int64_t total = 0;
    for (const auto& f : card.files) {
        const auto r = ReadFileRecord(*card.t.engine->fileSet, int64_t(f.recordOffset));
        ASSERT_TRUE(r);
        EXPECT_EQ(f.recordLength, int64_t(r->Length()));
        EXPECT_GT(f.recordLength, kFileRecordHeadSize);
        total += f.recordLength;
    }
    EXPECT_EQ(total, card.t.engine->fileSet->Length(CameraTaskFileSet::kAttr004));
}

// A record whose sample places bytes 2^40 past the file's start, or whose
// samples step back or overlap, is refused before anything is written: no
// sparse terabyte, no copy of the card per sample, no checksum over it.
TEST(CameraExportEvidence, SampleOffsetsPastTheFileAreRefused) {
    ClipCard card(7);
    ASSERT_FALSE(card.path.empty());
    CardTask& t = card.t;
    const LoadedFileEntry* f = card.Find(true);
    ASSERT_NE(f, nullptr);
    CameraTaskFileSet& set = *t.engine->fileSet;
    auto r = ReadFileRecord(set, int64_t(f->recordOffset));
    ASSERT_TRUE(r);
    const std::string pastEnd = "places bytes past the end of its file";
    const std::string moreThanSource = "holds more bytes than the source";
    const std::string outOfOrder = "places its samples out of order or over each other";
    struct Case {
        const char* name;
        std::function<void(FileRecord&)> damage;
        std::string line;
    } cases[] = {
        {"one sample 2^40 further", [](FileRecord& x) { x.samples[5].fileOffset += uint64_t(1) << 40; }, pastEnd},
        {"a sample running past the data end", [](FileRecord& x) { x.samples.back().size += 1; }, pastEnd},
        {"a sample stepping back before the one before it",
         [](FileRecord& x) { x.samples[6].fileOffset = x.samples[5].fileOffset - 1; }, outOfOrder},
        {"a sample over the last byte of the one before it",
         [](FileRecord& x) { x.samples[6].fileOffset = x.samples[5].fileOffset + x.samples[5].size - 1; },
         outOfOrder},
        {"data end 2^40 further too",
         [](FileRecord& x) {
             x.samples.back().fileOffset += uint64_t(1) << 40;
             x.dataEnd += uint64_t(1) << 40;
         },
         moreThanSource},
    };
    t.engine->settings.checksumFlags[2] = 1;  // CRC32
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileRecord damaged = *r;
        c.damage(damaged);
        int64_t at = set.Length(CameraTaskFileSet::kAttr004);
        const int64_t recordAt = at;
        ASSERT_TRUE(WriteFileRecord(set, at, damaged));
        LoadedFileEntry entry = *f;
        entry.recordOffset = uint64_t(recordAt);
        entry.recordLength = at - recordAt;
        t.frame.records.clear();
        EXPECT_EQ(t.Export(entry), "");
        EXPECT_EQ(LinesWith(t, "corrupted"),
                  std::vector<std::string>{"Error: The task file is corrupted: Attr004.map file record " + c.line});
        EXPECT_TRUE(LinesWith(t, "CheckSum").empty());
        // No output is left behind.
        std::string mark = "#";
        mark += std::to_string(recordAt);
        for (const auto& e : fs::recursive_directory_iterator(t.exportRoot)) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.find(mark), std::string::npos) << name;
        }
    }
    // The record as found still exports.
    EXPECT_FALSE(t.Export(*f).empty());
}

// Records whose sizes add up past any 64-bit total (damaged or crafted task files)
// still load: the totals stop at their largest value, and the files they name
// export nothing from beyond the card.
TEST(CameraExportEvidence, RecordSizesPastAnyTotalLoadAndExportNothing) {
    constexpr uint64_t kHuge = (uint64_t(1) << 63) - 16;
    for (uint8_t method : {1, 7}) {
        SCOPED_TRACE(int(method));
        ClipCard card(method);
        ASSERT_FALSE(card.path.empty());
        CardTask& t = card.t;
        const Bytes before = fixtures::ReadAll(t.imagePath);
        CameraTaskFileSet& set = *t.engine->fileSet;
        int64_t at = set.Length(CameraTaskFileSet::kAttr004);
        for (int i = 0; i < 3; ++i) {
            if (method == 1) {
                FastFileRecord r{{kBoxFtyp, 0x100, kHuge}, {kBoxMdat, 0x200, kHuge}, 0x300, kHuge, kHuge, 0, 0};
                ASSERT_TRUE(WriteFastFileRecord(set, at, r));
            } else {
                auto r = ReadFileRecord(set, int64_t(card.Find(true)->recordOffset));
                ASSERT_TRUE(r);
                r->dataEnd = kHuge;
                ASSERT_TRUE(WriteFileRecord(set, at, *r));
            }
        }
        t.engine->LoadTask();
        EXPECT_EQ(t.engine->loadedFiles.size(), card.files.size() + 3);
        EXPECT_GE(t.engine->progress.counter4, 0);
        for (const auto& [key, f] : t.engine->loadedFiles) {
            if (f.size < kHuge) continue;
            EXPECT_EQ(t.Export(f), "");
        }
        EXPECT_TRUE(fixtures::SameBytes(t.imagePath, before));
    }
}

// Copies of one record that exports the whole card: all files of a task export
// at most twice the card together, so 8 or 64 copies refuse the task whole and
// nothing is listed.
TEST(CameraExportEvidence, CopiesOfAWholeCardRecordAreBoundedByTheCard) {
    constexpr int64_t kCard = 1 << 20;
    constexpr uint32_t kPiece = 1 << 16;
    struct Case {
        int copies;
        bool loads;
    };
    for (uint8_t method : {1, 7})
        for (const Case c : {Case{1, true}, Case{2, true}, Case{8, false}, Case{64, false}}) {
            SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(c.copies) + " copies");
            CardTask t(kCard);
            t.New(method, Codec::H264, 4096);
            t.engine->settings.packedOutput = 0;
            t.Run();
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            CameraTaskFileSet& set = *t.engine->fileSet;
            set.Truncate(CameraTaskFileSet::kAttr004, 0);
            int64_t at = 0;
            for (int k = 0; k < c.copies; ++k) {
                if (method == 1) {
                    const FastFileRecord r{{kBoxFtyp, 0, 32}, {kBoxMdat, 32, kCard - 32 - 1024}, kCard - 1024, 1024,
                                           kCard, 3700000000u, 3700000000u};
                    ASSERT_TRUE(WriteFastFileRecord(set, at, r));
                } else {
                    FileRecord r;
                    r.kind = kFileKindStream;
                    for (uint64_t o = 0; o < uint64_t(kCard); o += kPiece) r.chunks.push_back({o, kPiece});
                    r.dataEnd = kCard;
                    ASSERT_TRUE(WriteFileRecord(set, at, r));
                }
            }
            t.frame.records.clear();
            t.engine->LoadTask();
            if (c.loads) {
                ASSERT_EQ(t.engine->loadedFiles.size(), size_t(c.copies));
                EXPECT_TRUE(LinesWith(t, "corrupted").empty());
                const std::string path = t.Export(t.engine->loadedFiles.begin()->second);
                ASSERT_FALSE(path.empty());
                EXPECT_EQ(int64_t(fs::file_size(path)), kCard);
            } else {
                EXPECT_TRUE(t.engine->loadedFiles.empty());
                EXPECT_EQ(t.engine->progress.counter3, 0);
                EXPECT_EQ(LinesWith(t, "corrupted"),
                          std::vector<std::string>{"Error: The task file is corrupted: Attr004.map file records "
                                                   "together claim more than 2 times the source"});
            }
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
}

// A stream record that claims a smaller size than its pieces hold is refused
// at its export: the claims it was listed with bound the task's exports.
TEST(CameraExportEvidence, AStreamHoldingMoreThanItsSizeIsRefused) {
    constexpr int64_t kCard = 1 << 20;
    CardTask t(kCard);
    t.New(7, Codec::H264, 4096);
    t.engine->settings.packedOutput = 0;
    t.Run();
    CameraTaskFileSet& set = *t.engine->fileSet;
    set.Truncate(CameraTaskFileSet::kAttr004, 0);
    FileRecord r;
    r.kind = kFileKindStream;
    for (uint64_t o = 0; o < uint64_t(kCard); o += 4096) r.chunks.push_back({o, 4096});
    r.dataEnd = 4096;
    int64_t at = 0;
    for (int k = 0; k < 64; ++k) ASSERT_TRUE(WriteFileRecord(set, at, r));
    t.engine->LoadTask();
    ASSERT_EQ(t.engine->loadedFiles.size(), 64u);
    t.frame.records.clear();
    EXPECT_EQ(t.Export(t.engine->loadedFiles.begin()->second), "");
    EXPECT_EQ(LinesWith(t, "corrupted"), std::vector<std::string>{"Error: The task file is corrupted: Attr004.map "
                                                                  "file record holds more bytes than its stream size"});
    // No output is left behind.
    int files = 0;
    if (fs::exists(t.exportRoot))
        for (const auto& e : fs::recursive_directory_iterator(t.exportRoot)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0);
}

// A movie-first clip cut at 70 % by the end of the image, as a dying card is
// imaged as far as it reads: the fast method lists it, the export keeps what
// lies on the card (every frame there exact, the rest missing in its place)
// and one red line gives the missing length; the image is only read.
TEST(CameraExportEvidence, ClipCutByTheEndOfTheImageExportsWhatLiesOnIt) {
    fixtures::TempDir clips;
    fixtures::CameraClip options;
    options.moovFirst = true;
    options.bFrames = 0;
    options.frames = 40;
    const std::string path = clips / "cut.mp4";
    ASSERT_TRUE(fixtures::MakeCameraClip(options, path));
    const Bytes file = fixtures::ReadAll(path);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(path));
    const auto packets = fixtures::FfprobeVideoPackets(path);
    ASSERT_EQ(original.size(), packets.size());
    const auto moov = fixtures::FindTopBox(file, "moov");
    const auto mdat = fixtures::FindTopBox(file, "mdat");
    ASSERT_TRUE(moov && mdat);
    ASSERT_LT(moov->offset, mdat->offset);

    const int64_t kept = int64_t(file.size()) * 7 / 10;
    size_t whole = 0;  // frames that lie wholly on the card
    while (whole < packets.size() && packets[whole].pos + packets[whole].size <= kept) ++whole;
    ASSERT_GT(whole, 5u);
    ASSERT_LT(whole, packets.size());

    // Bytes before the clip, as many as it has: its movie header places samples
    // no further from its start than the card reaches.
    const int64_t clipAt = (int64_t(file.size()) + 65535) / 65536 * 65536;
    CardTask t(clipAt + kept);
    t.Plant(clipAt, Bytes(file.begin(), file.begin() + kept));
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(1, Codec::H264);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 1u);
    const std::string out = t.Export(files[0]);
    ASSERT_FALSE(out.empty());
    const auto missing = LinesWith(t, "past the end of the source");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], "Error: Source ends -> " + out + ": " + std::to_string(int64_t(file.size()) - kept) +
                              " bytes of the file lie past the end of the source and are missing");
    for (const auto& r : t.frame.records) {
        if (r.kind == kProgressLogLine && r.text.find("Source ends") == 0) {
            EXPECT_EQ(r.colour, kColourRed);
        }
    }

    // The sample data on the card is in the export at its place; every frame
    // there decodes as recorded.
    const Bytes exported = fixtures::ReadAll(out);
    ASSERT_GE(exported.size(), size_t(kept));
    EXPECT_TRUE(std::equal(file.begin() + long(mdat->offset), file.begin() + kept,
                           exported.begin() + long(mdat->offset)));
    const auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(out));
    ASSERT_GE(frames.size(), whole);
    for (size_t k = 0; k < whole; ++k) EXPECT_EQ(frames[k], original[k]) << k;
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}
