// Camera tasks against hostile input: task files whose records claim many
// times the card, cards of equal units that every sample key shares,
// fragmented clips whose fragments lie, and cards with a bad area under the
// scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "heap_peak.h"
#include "media/reference_reader.h"
#include "platform/raw_device.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;

// Reads of the card image: how many and how many bytes; reads touching the bad
// area fail, and after `stopAfter` failed reads the task is asked to stop. With
// `landings` set, that many sectors fail where a jump lands: a sector read past
// the furthest one read so far, right after a sector read that failed.
struct CardReads {
    int64_t badFrom = 0, badTo = 0;
    int64_t reads = 0, bytes = 0, failed = 0;
    int64_t stopAfter = -1;
    CCameraTaskEngine* engine = nullptr;
    int64_t readsAfterStop = 0;
    int64_t badReadsAfterStop = 0;
    int landings = 0;
    std::vector<int64_t> landed{};
    int64_t furthest = 0;
    bool sectorFailed = false;
};
CardReads gReads;

bool CountAndFail(const std::string&, int64_t offset, int64_t length) {
    CardReads& r = gReads;
    const bool stopped = r.engine && r.engine->StopRequested();
    ++r.reads;
    r.bytes += length;
    if (stopped) ++r.readsAfterStop;
    bool fail = offset < r.badTo && offset + length > r.badFrom;
    for (int64_t at : r.landed) fail = fail || (offset < at + 512 && offset + length > at);
    if (length == 512) {
        if (!fail && r.landings > 0 && r.sectorFailed && offset > r.furthest) {
            r.landed.push_back(offset);
            --r.landings;
            fail = true;
        }
        r.furthest = std::max(r.furthest, offset + length);
        r.sectorFailed = fail;
    }
    if (!fail) return false;
    if (stopped) ++r.badReadsAfterStop;
    if (++r.failed == r.stopAfter && r.engine) r.engine->RequestStop();
    return true;
}

struct ReadScope {
    explicit ReadScope(CardReads reads) {
        gReads = reads;
        platform::RawDevice::SetFaultHookForTesting(CountAndFail);
    }
    ~ReadScope() { platform::RawDevice::SetFaultHookForTesting(nullptr); }
};

// The task of the method over the card, scanned, its file records then
// emptied for records written by hand; its task files.
CameraTaskFileSet& ScannedTaskWithoutFiles(CardTask& t, uint8_t method) {
    t.New(method, Codec::H264, 4096);
    t.engine->settings.packedOutput = 0;
    t.Run();
    CameraTaskFileSet& set = *t.engine->fileSet;
    set.Truncate(CameraTaskFileSet::kAttr004, 0);
    return set;
}

}  // namespace

// Records whose parts each fit the card, copied many times over into a task
// file: the task is refused whole with the task-corrupted line, or what its
// listed files export (and read) stays within twice the card.
TEST(CameraHostileTask, RecordsWhosePartsEachFitTheCardStayWithinTheBound) {
    constexpr int64_t kCard = kMiB;
    struct Case {
        const char* name;
        uint8_t method;
        int copies;
        int64_t part;  // each of the record's parts
        bool loads;
    } cases[] = {
        {"8 fast files of three card-sized parts", 1, 8, kCard, false},
        {"512 fast files of three card-sized parts", 1, 512, kCard, false},
        {"8 fast files of three small parts", 1, 8, kCard / 16, true},
        {"8 rebuilt files of card-sized data and header", 7, 8, kCard, false},
        {"512 rebuilt files of card-sized data and header", 7, 512, kCard, false},
        {"8 rebuilt files of small data and header", 7, 8, kCard / 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardTask t(kCard);
        CameraTaskFileSet& set = ScannedTaskWithoutFiles(t, c.method);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        int64_t at = 0;
        for (int k = 0; k < c.copies; ++k) {
            if (c.method == 1) {
                const FastFileRecord r{{kBoxFtyp, 0, uint64_t(c.part)}, {kBoxMdat, 0, uint64_t(c.part)},
                                       0, uint64_t(c.part), uint64_t(3 * c.part), 3700000000u, 3700000000u};
                ASSERT_TRUE(WriteFastFileRecord(set, at, r));
            } else {
                FileRecord r;
                r.kind = uint8_t(kFileKindRebuilt | 32);
                r.samples.push_back({0, 0, uint32_t(c.part)});
                r.dataEnd = uint64_t(c.part);
                r.moovOffset = 0;
                r.moovSize = uint64_t(c.part);
                r.startTime = r.endTime = 3700000000u;
                ASSERT_TRUE(WriteFileRecord(set, at, r));
            }
        }
        t.frame.records.clear();
        t.engine->LoadTask();
        const auto refusals = LinesWith(t, "corrupted");
        if (!c.loads) {
            EXPECT_TRUE(t.engine->loadedFiles.empty());
            EXPECT_EQ(t.engine->progress.counter3, 0);
            EXPECT_EQ(refusals, std::vector<std::string>{"Error: The task file is corrupted: Attr004.map file records "
                                                         "together claim more than 2 times the source"});
        } else {
            EXPECT_EQ(t.engine->loadedFiles.size(), size_t(c.copies));
            EXPECT_TRUE(refusals.empty());
        }
        // Whatever was listed exports, and reads, at most twice the card.
        std::vector<LoadedFileEntry> files;
        for (const auto& [key, f] : t.engine->loadedFiles) files.push_back(f);
        int64_t exported = 0;
        ReadScope reads({});
        for (const auto& f : files) {
            const std::string path = t.Export(f);
            ASSERT_FALSE(path.empty());
            exported += int64_t(fs::file_size(path));
        }
        EXPECT_LE(exported, 2 * kCard);
        EXPECT_LE(gReads.bytes, 2 * kCard);
        if (c.loads) {
            EXPECT_GT(exported, 0);
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// A record that claims little but whose pieces reach further (samples after its
// last placed one that overlap, stream pieces larger than its stream size) is
// listed by its claim; its export reads and writes nothing beyond it, and is
// refused with the task-corrupted line.
TEST(CameraHostileTask, PiecesBeyondARecordsClaimAreNotExported) {
    constexpr int64_t kCard = kMiB;
    FileRecord overlapping;
    overlapping.kind = uint8_t(kFileKindRebuilt | 32);
    overlapping.samples.push_back({0, 0, 4096});
    for (int k = 0; k < 64; ++k) overlapping.samples.push_back({4096, kSampleNotLocated, uint32_t(kCard - 4096)});
    overlapping.dataEnd = kCard;
    overlapping.moovOffset = 0;
    overlapping.moovSize = 1024;
    overlapping.startTime = overlapping.endTime = 3700000000u;
    FileRecord stream;
    stream.kind = kFileKindStream;
    for (int k = 0; k < 64; ++k) stream.chunks.push_back({0, uint32_t(4 * kCard)});
    stream.dataEnd = 4096;
    FileRecord clip;
    clip.kind = uint8_t(kFileKindClip | 32);
    for (int k = 0; k < 64; ++k) clip.chunks.push_back({0, uint32_t(4 * kCard)});
    clip.dataEnd = 4096;
    struct Case {
        const char* name;
        const FileRecord& record;
        std::string line;
    } cases[] = {
        {"rebuilt file, overlapping samples after the last placed one", overlapping,
         "file record places bytes past the end of its file"},
        {"stream of pieces larger than its size", stream, "file record holds more bytes than its stream size"},
        {"clip of pieces larger than its size", clip,
         "file record places a clip's bytes out of order or outside the source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardTask t(kCard);
        CameraTaskFileSet& set = ScannedTaskWithoutFiles(t, 7);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        int64_t at = 0;
        ASSERT_TRUE(WriteFileRecord(set, at, c.record));
        t.engine->LoadTask();
        ASSERT_EQ(t.engine->loadedFiles.size(), 1u);
        t.frame.records.clear();
        {
            ReadScope reads({});
            EXPECT_EQ(t.Export(t.engine->loadedFiles.begin()->second), "");
            EXPECT_LE(gReads.bytes, 2 * kCard);
        }
        EXPECT_EQ(LinesWith(t, "corrupted"),
                  std::vector<std::string>{"Error: The task file is corrupted: Attr004.map " + c.line});
        int64_t written = 0;
        for (const auto& e : fs::recursive_directory_iterator(t.exportRoot))
            if (e.is_regular_file()) written += int64_t(e.file_size());
        EXPECT_LE(written, 2 * kCard);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// A task scanned halfway, its run records then replaced by records written by
// hand, and a raw stream listed. Records whose repeats reach past the card
// (16.7 M runs each), or that step over runs already given (each on the card),
// are refused by Continue before it reads a byte of the card or changes a task
// file, with the task-corrupted line: the listing stays. Records as a scan
// writes them (a record's last run cut by the card's end) are continued.
TEST(CameraHostileTask, ContinueRefusesRunRecordsThatRepeatPastTheCard) {
    constexpr int64_t kCard = kMiB;
    constexpr uint32_t kMost = FragmentRecord::kMostRepeat;
    auto many = [](int n, auto record) {
        std::vector<FragmentRecord> out;
        for (int k = 0; k < n; ++k) out.push_back(record(k));
        return out;
    };
    const std::string refused = "Error: The task file is corrupted: Attr001.map run record at byte ";
    struct Case {
        const char* name;
        std::vector<FragmentRecord> records;
        std::string line;  // empty: continued
    } cases[] = {
        {"256 records whose repeats reach past the card",
         many(256, [](int k) { return FragmentRecord{0, uint64_t(k) * 4096, 6, kMost}; }),
         refused + "256 repeats past the end of the source; Continue is refused"},
        {"a record after runs on the card that begins past its end",
         {{1, 0, 6, 9}, {0, uint64_t(kCard), 6, 0}},
         refused + "272 repeats past the end of the source; Continue is refused"},
        {"256 records each on the card, every one repeating its whole",
         many(256, [](int) { return FragmentRecord{0, 0, 6, uint32_t(kCard / 6 - 1)}; }),
         refused + "272 does not follow the runs before it; Continue is refused"},
        {"a run of no length repeated in place", {{0, 4096, 0, kMost}},
         refused + "256 does not follow the runs before it; Continue is refused"},
        {"records as a scan writes them, the last run cut by the card's end",
         {{1, 0, 6, 0}, {0, 6, 6, 1000}, {0, uint64_t(kCard - 8), 4096, 0}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardTask t(kCard);
        CameraTaskFileSet& set = ScannedTaskWithoutFiles(t, 7);
        FileRecord stream;
        stream.kind = kFileKindStream;
        stream.chunks.push_back({4096, 4096});
        stream.dataEnd = 4096;
        int64_t at = 0;
        ASSERT_TRUE(WriteFileRecord(set, at, stream));
        ASSERT_TRUE(set.Truncate(CameraTaskFileSet::kAttr001, 256));
        int64_t runsAt = 256;
        ASSERT_TRUE(WriteFragmentRecords(set, runsAt, c.records));
        t.engine->task.resumePosition = kCard / 2;
        const std::vector<uint8_t> listing = fixtures::ReadAll(t.TaskFile("Attr004.map"));
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        t.frame.records.clear();
        {
            ReadScope reads({});
            EXPECT_EQ(t.engine->ContinueParse(), 0);
            if (c.line.empty()) {
                EXPECT_GT(gReads.reads, 0);
            } else {
                EXPECT_EQ(gReads.reads, 0);
            }
        }
        EXPECT_EQ(LinesWith(t, "corrupted"), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        if (!c.line.empty()) {
            EXPECT_EQ(fixtures::ReadAll(t.TaskFile("Attr004.map")), listing);
            EXPECT_EQ(set.Length(CameraTaskFileSet::kAttr001), runsAt);
            EXPECT_EQ(t.engine->task.resumePosition, uint64_t(kCard / 2));
            t.engine->LoadTask();
            EXPECT_EQ(t.engine->loadedFiles.size(), 1u);
        } else {
            EXPECT_EQ(t.engine->task.resumePosition, uint64_t(kCard));
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// A million run records that fit the card, one a byte, then one that repeats
// past it: Stop while Continue reads them ends it within a second, before the
// card is read or a task file changed, and without the line of a record it
// did not reach.
TEST(CameraHostileTask, StopEndsTheCheckOfManyRunRecords) {
    constexpr int64_t kCard = kMiB;
    CardTask t(kCard);
    CameraTaskFileSet& set = ScannedTaskWithoutFiles(t, 7);
    ASSERT_TRUE(set.Truncate(CameraTaskFileSet::kAttr001, 256));
    int64_t runsAt = 256;
    std::vector<FragmentRecord> records;
    for (int64_t k = 0; k < kCard; ++k) records.push_back({0, uint64_t(k), 1, 0});
    records.push_back({0, uint64_t(kCard) - 1, 6, FragmentRecord::kMostRepeat});
    ASSERT_TRUE(WriteFragmentRecords(set, runsAt, records));
    records = {};
    t.engine->task.resumePosition = kCard / 2;
    const std::vector<uint8_t> listing = fixtures::ReadAll(t.TaskFile("Attr004.map"));
    t.frame.records.clear();
    std::atomic<bool> done{false};
    ReadScope reads({});
    // Continue clears the stop flag as it begins: Stop is asked until it ends.
    std::thread stopper([&] {
        while (!done) {
            t.engine->RequestStop();
            std::this_thread::yield();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.engine->ContinueParse(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    stopper.join();
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(gReads.reads, 0);
    EXPECT_TRUE(LinesWith(t, "corrupted").empty());
    EXPECT_EQ(set.Length(CameraTaskFileSet::kAttr001), runsAt);
    EXPECT_EQ(fixtures::ReadAll(t.TaskFile("Attr004.map")), listing);
    EXPECT_EQ(t.engine->task.resumePosition, uint64_t(kCard / 2));
}

// Records of rebuilt files whose samples step back or overlap in the file are
// listed but refused before a byte is copied, each with its line: nothing is
// read or written for them, however many there are. Records in order count in
// the task's bound at what their export writes (the box headers before a data
// end of 2 bytes too).
TEST(CameraHostileTask, RecordsWhoseSamplesStepBackExportNothingBeyondTheirClaims) {
    const std::string outOfOrder =
        "Error: The task file is corrupted: Attr004.map file record places its samples out of order or over each other";
    using Samples = std::vector<RebuiltSampleEntry>;
    const Samples stepBack{{1, 0, 1}, {0, 1, 1}};
    const Samples overlap{{0, 0, 2}, {1, 1, 1}};
    const Samples breakBack{{1, 0, 1}, {0, 5, 0}};
    const Samples inOrder{{0, 0, 1}, {1, 1, 1}};
    struct Case {
        const char* name;
        const Samples& samples;
        int records;
        int64_t card;
        bool refused;  // each record refused at export
        bool loads;
    } cases[] = {
        {"8 records stepping back", stepBack, 8, 172 << 10, true, true},
        {"512 records stepping back", stepBack, 512, 172 << 10, true, true},
        {"4096 records stepping back", stepBack, 4096, 172 << 10, true, true},
        {"512 records of overlapping samples", overlap, 512, 172 << 10, true, true},
        {"512 records with a break before their sample", breakBack, 512, 172 << 10, true, true},
        {"512 records in order", inOrder, 512, 172 << 10, false, true},
        {"4096 records in order, writing more than the card twice", inOrder, 4096, 48 << 10, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardTask t(c.card);
        CameraTaskFileSet& set = ScannedTaskWithoutFiles(t, 7);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        int64_t at = 0;
        FileRecord r;
        r.kind = uint8_t(kFileKindRebuilt | 32);
        r.samples = c.samples;
        r.dataEnd = 2;
        r.startTime = r.endTime = 3700000000u;
        for (int k = 0; k < c.records; ++k) ASSERT_TRUE(WriteFileRecord(set, at, r));
        t.frame.records.clear();
        t.engine->LoadTask();
        if (!c.loads) {
            EXPECT_TRUE(t.engine->loadedFiles.empty());
            EXPECT_EQ(LinesWith(t, "corrupted"),
                      std::vector<std::string>{"Error: The task file is corrupted: Attr004.map file records "
                                               "together claim more than 2 times the source"});
            continue;
        }
        ASSERT_EQ(t.engine->loadedFiles.size(), size_t(c.records));
        std::vector<LoadedFileEntry> files;
        for (const auto& [key, f] : t.engine->loadedFiles) files.push_back(f);
        int exported = 0;
        {
            ReadScope reads({});
            for (const auto& f : files) exported += !t.Export(f).empty();
            // A copy of one byte reads its sector.
            EXPECT_LE(gReads.bytes, c.refused ? 0 : 2 * 512 * c.records);
        }
        EXPECT_EQ(exported, c.refused ? 0 : c.records);
        EXPECT_EQ(LinesWith(t, "corrupted"), std::vector<std::string>(c.refused ? size_t(c.records) : 0, outOfOrder));
        // A file of 2 data bytes is its "ftyp" box and "mdat" header.
        int64_t written = 0;
        for (const auto& e : fs::recursive_directory_iterator(t.exportRoot))
            if (e.is_regular_file()) written += int64_t(e.file_size());
        EXPECT_LE(written, c.refused ? 0 : 36 * c.records);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// A task folder of a few hundred bytes over a 32 KiB card whose raw stream
// record claims pictures the card cannot hold (3 of 256 MiB, as the stream
// size or within a small one, or lying past the card's end): the export is
// refused with its line before anything is read or sized by the claim, packed
// or not, and writes nothing that is not the card's.
TEST(CameraHostileTask, StreamRecordsAreCheckedAgainstTheCardBeforeTheyAreRead) {
    constexpr int64_t kCard = 32 << 10;
    constexpr uint32_t kHuge = 256u << 20;
    const std::string prefix = "Error: The task file is corrupted: Attr004.map file record ";
    struct Case {
        const char* name;
        std::vector<StreamChunkEntry> chunks;
        uint64_t streamSize;
        std::string line;
    } cases[] = {
        {"3 pictures of 256 MiB, the stream size theirs", {{0, kHuge}, {0, kHuge}, {0, kHuge}}, 3ull * kHuge,
         "holds more bytes than the source"},
        {"3 pictures of 256 MiB in one entry", {{0, kHuge, 2}}, 3ull * kHuge, "holds more bytes than the source"},
        {"3 pictures of 256 MiB in a stream of 24 KiB", {{0, kHuge}, {0, kHuge}, {0, kHuge}}, 24 << 10,
         "holds more bytes than its stream size"},
        {"pictures past the card's end", {{0, 4096}, {1ull << 30, 4096}, {kCard - 2048, 4096}}, 12 << 10,
         "places a stream's picture outside the source"},
        {"a picture running past the card's end", {{kCard - 4096, 8192}}, 8192,
         "places a stream's picture outside the source"},
    };
    for (const auto& c : cases)
        for (uint32_t packed : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + (packed ? ", packed" : ""));
            CardTask t(kCard);
            CameraTaskFileSet& set = ScannedTaskWithoutFiles(t, 7);
            t.engine->settings.packedOutput = packed;
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            FileRecord r;
            r.kind = kFileKindStream;
            r.chunks = c.chunks;
            r.dataEnd = c.streamSize;
            int64_t at = 0;
            ASSERT_TRUE(WriteFileRecord(set, at, r));
            t.engine->LoadTask();
            ASSERT_EQ(t.engine->loadedFiles.size(), 1u);
            const LoadedFileEntry f = t.engine->loadedFiles.begin()->second;
            // Measured on its own (in a child process without the sanitizer).
            const int64_t peak = PeakHeld([&] { t.Export(f); });
            t.frame.records.clear();
            std::string path = "unset";
            {
                ReadScope reads({});
                path = t.Export(f);
                EXPECT_LE(gReads.bytes, kCard);
            }
            EXPECT_EQ(path, "");
            ASSERT_GE(peak, 0);
            EXPECT_LT(peak, 16 << 20);
            EXPECT_EQ(LinesWith(t, "corrupted"), std::vector<std::string>{prefix + c.line});
            int64_t written = 0;
            for (const auto& e : fs::recursive_directory_iterator(t.exportRoot))
                if (e.is_regular_file()) written += int64_t(e.file_size());
            EXPECT_EQ(written, 0);
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
}

namespace {

// A card holding one clip whose samples are each the same unit of one block,
// back to back or a block apart, and its movie header after them: every
// sample has the key of every run on the card.
struct EqualBlockCard {
    static constexpr int64_t kBlock = 4096;
    static constexpr int64_t kDataAt = 512 << 10;  // on the card
    static constexpr uint64_t kFileData = 4096;    // in the file

    EqualBlockCard(int64_t size, int64_t stride) : t(size) {
        samples = (size - kMiB) / (kBlock * stride);
        Bytes unit(size_t(kBlock), 0x55);
        WriteBE32(unit.data(), uint32_t(kBlock - 4));
        unit[4] = 0x41;
        unit[5] = 0x9A;
        Bytes data;
        data.reserve(size_t(samples * kBlock * stride));
        for (int64_t k = 0; k < samples; ++k) {
            data.insert(data.end(), unit.begin(), unit.end());
            data.resize(data.size() + size_t(kBlock * (stride - 1)), 0);
        }
        fixtures::MovieLayout m;
        m.tracks[0].sizes.assign(size_t(samples), uint32_t(kBlock));
        m.tracks[0].stsc = {{1, uint32_t(samples)}};
        m.tracks[0].chunkOffsets = {kFileData};
        moov = fixtures::MakeMoov(m);
        t.New(7, Codec::H264, uint32_t(kBlock));
        t.Plant(kDataAt, data);
        moovAt = (kDataAt + int64_t(data.size()) + kBlock) / kBlock * kBlock;
        t.Plant(moovAt, moov);
    }

    CardTask t;
    int64_t samples = 0;
    Bytes moov;
    int64_t moovAt = 0;
};

}  // namespace

// The deep rebuild over cards of equal units: its chain look-ups grow with the
// card, not with the card times the runs of a key, and the clip is placed.
TEST(CameraHostileTask, EqualUnitCardsAreRebuiltInLinearWork) {
    struct Case {
        int64_t size;
        int64_t stride;  // 1: samples back to back on the card; 2: a block apart
    } cases[] = {
        {4 * kMiB, 1}, {16 * kMiB, 1}, {64 * kMiB, 1},
        {4 * kMiB, 2}, {16 * kMiB, 2}, {64 * kMiB, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size >> 20) + " MiB, stride " + std::to_string(c.stride));
        EqualBlockCard card(c.size, c.stride);
        CardTask& t = card.t;
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
        t.OpenFreshTaskFiles();
        CCameraAnalyser a(*t.engine);
        a.SetSignatureList({{0x41, 0x9A}});
        a.DeepScan();
        ASSERT_EQ(a.candidateCount, 1);
        ASSERT_EQ(int64_t(Fragments(t).size()), card.samples);
        a.DeepRebuild();
        CloseSourceDevice(t.engine->source);

        // Work: a few look-ups a sample, and one budget for the first context.
        EXPECT_LE(a.chainLookups, uint64_t(4 * card.samples + 2 * 4096)) << card.samples << " samples";
        // One rebuilt file of every sample, each placed on one of the runs.
        CameraTaskFileSet& set = *t.engine->fileSet;
        const auto r = ReadFileRecord(set, 0);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->IsRebuilt());
        EXPECT_EQ(int64_t(r->Length()), set.Length(CameraTaskFileSet::kAttr004));
        ASSERT_EQ(int64_t(r->samples.size()), card.samples);
        int64_t onRuns = 0, inPlace = 0;
        for (const auto& s : r->samples) {
            const int64_t k = int64_t(s.fileOffset - EqualBlockCard::kFileData) / EqualBlockCard::kBlock;
            const int64_t run = int64_t(s.sourceOffset) - EqualBlockCard::kDataAt;
            onRuns += run >= 0 && run % (EqualBlockCard::kBlock * c.stride) == 0 &&
                      run / (EqualBlockCard::kBlock * c.stride) < card.samples;
            inPlace += run == k * EqualBlockCard::kBlock * c.stride;
        }
        EXPECT_EQ(onRuns, card.samples);
        // Back to back, the file runs on unbroken from the first sample.
        if (c.stride == 1) {
            EXPECT_EQ(inPlace, card.samples);
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

namespace {

// A card of `size` bytes: of units of 2 header bytes each (6 bytes with their
// length field), every one a run of the one-unit signature, or of random
// bytes. The peak, the runs the scan wrote and the chunks of the raw streams
// listed, each chunk checked to be the unit at its place.
struct TinyUnitCard {
    int64_t peak = -1, runs = -1, listed = -1;
};

TinyUnitCard DeepScanPeak(int64_t size, uint8_t h0, uint8_t h1, bool random = false) {
    CardTask t(size);
    Bytes units(size_t(size / 6 * 6));
    std::mt19937 rng(5);
    for (size_t k = 0; k < units.size(); k += 6) {
        WriteBE32(&units[k], random ? uint32_t(rng()) : 2);
        units[k + 4] = random ? uint8_t(rng()) : h0;
        units[k + 5] = random ? uint8_t(rng()) : h1;
    }
    t.New(7, Codec::H264, 4096);
    t.Plant(0, units);
    units = {};
    OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
    t.OpenFreshTaskFiles();
    auto scan = [&] {
        CCameraAnalyser a(*t.engine);
        a.SetSignatureList({{h0, h1}});
        a.DeepScan();
        a.DeepRebuild();
    };
    auto check = [&](TinyUnitCard& card) {
        card.runs = 0;
        VisitFragments(t, [&](const FragmentRecord&) { ++card.runs; });
        card.listed = 0;
        std::vector<int64_t> heads;
        WalkFileRecordHeads(*t.engine->fileSet, [&](int64_t at, const FileRecord&) {
            heads.push_back(at);
            return true;
        });
        for (const int64_t at : heads) {
            const auto r = ReadFileRecord(*t.engine->fileSet, at);
            if (!r || r->IsRebuilt()) return;
            // An entry holds pictures of one size back to back.
            for (const StreamChunkEntry& c : r->chunks)
                for (uint64_t k = 0; k < c.Pictures(); ++k) {
                    if (c.sourceOffset + k * c.size != uint64_t(card.listed) * 6 || c.size != 6) return;
                    ++card.listed;
                }
        }
    };
    // The most memory the deep scan and rebuild hold at once.
    TinyUnitCard card;
    card.peak = PeakHeld(scan);
    check(card);
    CloseSourceDevice(t.engine->source);
    return card;
}

}  // namespace

// A card of tiny pictures, every 6 bytes a run: the deep scan and rebuild hold
// no more at 16 MiB than twice what they hold at 1 MiB (the ratio of 4 to 64
// MiB, at sizes the sanitizer build runs in seconds), and no more than a few
// MiB beyond what they hold for random bytes of the same size, whether the
// runs are key pictures (one raw stream lists them all, written in pieces) or
// not (no file).
TEST(CameraHostileTask, TinyUnitCardsAreScannedInFlatMemory) {
    constexpr int64_t kSlack = 4 * kMiB, kSmall = kMiB, kLarge = 16 * kMiB;
    struct Case {
        const char* what;
        uint8_t h0, h1;
        bool listed;
    } cases[] = {{"predicted slices", 0x41, 0x9A, false}, {"key slices", 0x65, 0x88, true}};
    const TinyUnitCard random = DeepScanPeak(kLarge, 0x65, 0x88, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TinyUnitCard small = DeepScanPeak(kSmall, c.h0, c.h1);
        const TinyUnitCard large = DeepScanPeak(kLarge, c.h0, c.h1);
        EXPECT_EQ(small.runs, kSmall / 6);
        EXPECT_EQ(large.runs, kLarge / 6);
        EXPECT_EQ(small.listed, c.listed ? small.runs : 0);
        EXPECT_EQ(large.listed, c.listed ? large.runs : 0);
        ASSERT_GT(small.peak, 0);
        ASSERT_GT(random.peak, 0);
        EXPECT_LE(large.peak, 2 * small.peak) << small.peak << " bytes at 1 MiB, " << large.peak << " at 16 MiB";
        EXPECT_LE(large.peak, random.peak + kSlack) << large.peak << " bytes for units, " << random.peak
                                                    << " for random bytes";
    }
}

namespace {

namespace {

Bytes Box(const char* type, const Bytes& payload) {
    Bytes b(8);
    WriteBE32(b.data(), uint32_t(payload.size() + 8));
    std::memcpy(b.data() + 4, type, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes BE32(uint32_t v) {
    Bytes b(4);
    WriteBE32(b.data(), v);
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A movie fragment of one track fragment: `count` samples of `size` bytes,
// from the box's own start plus `dataOffset`, or from `base` in the file when
// it is given.
Bytes Fragment(uint32_t track, uint32_t count, uint32_t size, uint32_t dataOffset, int64_t base = -1) {
    Bytes tfhd = base < 0 ? Join({BE32(0x020000), BE32(track)})
                          : Join({BE32(0x000001), BE32(track), BE32(uint32_t(uint64_t(base) >> 32)), BE32(uint32_t(base))});
    Bytes trun = Join({BE32(base < 0 ? 0x201 : 0x200), BE32(count)});
    if (base < 0) trun = Join({trun, BE32(dataOffset)});
    for (uint32_t i = 0; i < count; ++i) Append(trun, BE32(size));
    return Box("moof", Join({Box("mfhd", Join({BE32(0), BE32(1)})),
                             Box("traf", Join({Box("tfhd", tfhd), Box("trun", trun)}))}));
}

}  // namespace

// Fragmented clips whose fragments lie, behind a camera's real header: the walk
// of their boxes and samples ends in bounded reads, nothing it exports reaches
// past the card, a clip whose samples overlap or lie outside its media data is
// never in the top class, and the card is only read.
TEST(CameraHostileTask, FragmentsThatLieEndTheClipsWalkInBoundedWork) {
    fixtures::TempDir dir;
    fixtures::CameraClip small{.codec = Codec::H264, .sound = false, .frames = 5, .width = 640, .height = 360,
                               .fragmented = true};
    ASSERT_TRUE(fixtures::MakeCameraClip(small, dir / "F.MP4"));
    const Bytes file = fixtures::ReadAll(dir / "F.MP4");
    const auto ftyp = fixtures::FindTopBox(file, "ftyp"), moovBox = fixtures::FindTopBox(file, "moov");
    ASSERT_TRUE(ftyp && moovBox);
    const Bytes head(file.begin() + long(ftyp->offset), file.begin() + long(ftyp->offset + ftyp->size));
    const Bytes moov(file.begin() + long(moovBox->offset), file.begin() + long(moovBox->offset + moovBox->size));
    FragmentedMovie movie;
    ASSERT_TRUE(ReadFragmentedMovie(moov.data(), moov.size(), movie));
    const uint32_t track = movie.videoTrack;
    const uint64_t dataAt = head.size() + moov.size();  // the first box after the header, in the file
    // Media data of one-unit samples of 8 bytes: an IDR slice unit of 4 bytes each.
    auto units = [](uint32_t count) {
        Bytes b;
        for (uint32_t i = 0; i < count; ++i) Append(b, {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00});
        return Box("mdat", b);
    };
    const Bytes one = Fragment(track, 1, 8, 0);
    const uint32_t oneData = uint32_t(one.size() + 8);
    const uint64_t headers = head.size() + moov.size();
    // copied: the bytes of the clip (from its "ftyp") its export holds, 0 for no export of it.
    struct Case {
        const char* name;
        Bytes boxes;
        uint64_t copied;
    } cases[] = {
        {"a fragment of 65536 samples",
         Join({Fragment(track, 65536, 8, uint32_t(Fragment(track, 65536, 8, 0).size() + 8)), units(65536)}), 0},
        {"4096 fragments over one sample", [&] {
             Bytes b = Join({Fragment(track, 1, 8, oneData), units(1)});
             for (int k = 0; k < 4096; ++k) {
                 Append(b, Fragment(track, 1, 8, 0, int64_t(dataAt + one.size() + 8)));
                 Append(b, units(1));
             }
             return b;
         }(),
         headers + one.size() + units(1).size()},
        {"samples before their media data", Join({Fragment(track, 4, 8, 0, 0), units(4)}), 0},
        {"samples of 4 GiB", Join({Fragment(track, 2, 0xFFFFFFF0u, oneData), units(4)}), 0},
        {"300000 empty boxes", [&] {
             Bytes b;
             for (int k = 0; k < 300000; ++k) Append(b, Box("free", {}));
             return Join({b, one, units(1)});
         }(),
         0},
    };
    cases[0].copied = headers + cases[0].boxes.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t card = 8 * kMiB;
        CardTask t(card);
        const Bytes clip = Join({head, moov, c.boxes});
        ASSERT_LT(int64_t(clip.size()), card - kMiB);
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, kMiB, clip));
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        t.New(2, Codec::H264, 512);
        t.engine->sampleFileList = {dir / "F.MP4"};
        std::vector<LoadedFileEntry> files;
        {
            ReadScope reads({});
            files = t.Run();
            EXPECT_LE(gReads.reads, 1 << 20);
        }
        uint64_t copied = 0;
        for (const auto& f : files) {
            const std::string path = t.Export(f);
            if (path.empty()) continue;
            const Bytes out = fixtures::ReadAll(path);
            EXPECT_LE(int64_t(out.size()), card);
            if (out.size() < head.size() || !std::equal(head.begin(), head.end(), out.begin())) continue;
            copied = out.size();
            EXPECT_TRUE(std::equal(out.begin(), out.end(), clip.begin()));
            // No "mfra" box ends these clips and the card goes on: none is whole.
            EXPECT_LT(f.fileClass, 32);
        }
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// A card with a bad area of 4 MiB from 2 MiB on and a clip at 8 MiB.
struct BadAreaCard {
    static constexpr int64_t kBadFrom = 2 * kMiB, kBadLength = 4 * kMiB, kClipAt = 8 * kMiB;

    BadAreaCard() : t(12 * kMiB) {
        fixtures::ClipOptions o;
        o.frames = 30;
        path = fixtures::MakeClip(o, clips.Str(), "clip");
        if (path.empty()) return;
        file = fixtures::ReadAll(path);
        t.New(7, Codec::H264, 4096);
        t.Plant(kClipAt, file);
    }
    // The clip's rebuilt file, every sample placed where the clip lies.
    void ExpectClipFound(const std::vector<LoadedFileEntry>& files) {
        int found = 0;
        for (const auto& f : files) {
            const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
            if (!r || !r->IsRebuilt() || r->moovOffset < uint64_t(kClipAt)) continue;
            ++found;
            ASSERT_FALSE(r->samples.empty());
            for (const auto& s : r->samples) EXPECT_EQ(s.sourceOffset, uint64_t(kClipAt) + s.fileOffset);
        }
        EXPECT_EQ(found, 1);
    }

    fixtures::TempDir clips;
    std::string path;
    Bytes file;
    CardTask t;
};

}  // namespace

// A bad area under the scan: crossed in a few reads, logged once with its
// offset and length, and the clip after it found. Stop during the re-read
// ends the scan with no further read of the area, and Continue reads the step
// again.
TEST(CameraHostileTask, ScanCrossesABadAreaAndAnswersStopInside) {
    {
        SCOPED_TRACE("scanned through");
        BadAreaCard card;
        ASSERT_FALSE(card.path.empty());
        const uint64_t before = fixtures::FileFingerprint(card.t.imagePath);
        std::vector<LoadedFileEntry> files;
        {
            ReadScope reads({BadAreaCard::kBadFrom, BadAreaCard::kBadFrom + BadAreaCard::kBadLength});
            files = card.t.Run();
            // Sector by sector alone the area would cost 2,050 failed reads a MiB.
            EXPECT_LE(gReads.failed, 4 * 20);
        }
        EXPECT_EQ(LinesWith(card.t, "Unreadable"),
                  std::vector<std::string>{"Error: Unreadable source bytes scanned as zeros at offset " +
                                           std::to_string(BadAreaCard::kBadFrom) + " length " +
                                           std::to_string(BadAreaCard::kBadLength)});
        card.ExpectClipFound(files);
        EXPECT_EQ(fixtures::FileFingerprint(card.t.imagePath), before);
    }
    for (int64_t stopAfter : {1, 5, 12}) {
        SCOPED_TRACE("stopped after " + std::to_string(stopAfter) + " failed reads");
        BadAreaCard card;
        ASSERT_FALSE(card.path.empty());
        const uint64_t before = fixtures::FileFingerprint(card.t.imagePath);
        {
            CardReads r{BadAreaCard::kBadFrom, BadAreaCard::kBadFrom + BadAreaCard::kBadLength};
            r.stopAfter = stopAfter;
            r.engine = card.t.engine.get();
            ReadScope reads(r);
            card.t.Run();
            EXPECT_EQ(gReads.badReadsAfterStop, 0);
            EXPECT_LE(gReads.readsAfterStop, 8);
        }
        const auto stopped = LinesWith(card.t, "Scan stopped at byte ");
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_LE(card.t.engine->task.resumePosition, uint64_t(BadAreaCard::kBadFrom));
        EXPECT_GE(card.t.engine->task.resumePosition, uint64_t(BadAreaCard::kBadFrom - kMiB));
        // The card reads again: Continue scans from the stopped step to the end.
        card.t.frame.records.clear();
        EXPECT_EQ(card.t.engine->ContinueParse(), 0);
        card.t.engine->LoadTask();
        std::vector<LoadedFileEntry> files;
        for (const auto& [key, f] : card.t.engine->loadedFiles) files.push_back(f);
        card.ExpectClipFound(files);
        EXPECT_TRUE(LinesWith(card.t, "Unreadable").empty());
        EXPECT_EQ(fixtures::FileFingerprint(card.t.imagePath), before);
    }
}

// A clip at 1 MiB with 8 failing sectors inside it, and more failing sectors
// where the re-read's jumps land: the jumped bytes are read back, the scan
// reports only the failing sectors, and the clip is found.
TEST(CameraHostileTask, ScanReadsJumpedBytesBackAndFindsTheClipBesideThem) {
    constexpr int64_t kClipAt = kMiB, kBadFrom = kMiB + 4096, kBadTo = kBadFrom + 8 * 512;
    fixtures::TempDir clips;
    fixtures::ClipOptions o;
    o.frames = 30;
    const std::string path = fixtures::MakeClip(o, clips.Str(), "clip");
    ASSERT_FALSE(path.empty());
    const Bytes file = fixtures::ReadAll(path);
    ASSERT_GT(int64_t(file.size()), kBadTo - kClipAt);
    for (int landings : {0, 5}) {
        SCOPED_TRACE(std::to_string(landings) + " failing landings");
        CardTask t(4 * kMiB);
        t.New(7, Codec::H264, 4096);
        t.Plant(kClipAt, file);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        std::vector<LoadedFileEntry> files;
        std::vector<int64_t> failing;
        {
            CardReads r{kBadFrom, kBadTo};
            r.landings = landings;
            ReadScope reads(r);
            files = t.Run();
            EXPECT_EQ(gReads.landings, 0);
            failing = gReads.landed;
        }
        for (int64_t at = kBadFrom; at < kBadTo; at += 512) failing.push_back(at);
        std::sort(failing.begin(), failing.end());
        std::vector<UnreadableRange> ranges;
        for (int64_t at : failing) AddUnreadableRange(ranges, uint64_t(at), 512);
        std::vector<std::string> expected;
        for (const UnreadableRange& r : ranges)
            expected.push_back("Error: Unreadable source bytes scanned as zeros at offset " + std::to_string(r.offset) +
                               " length " + std::to_string(r.length));
        EXPECT_EQ(LinesWith(t, "Unreadable"), expected);
        // The clip's rebuilt file: every sample clear of the failing bytes placed
        // where the clip lies.
        int found = 0;
        for (const auto& f : files) {
            const auto r = ReadFileRecord(*t.engine->fileSet, int64_t(f.recordOffset));
            if (!r || !r->IsRebuilt() || r->moovOffset < uint64_t(kClipAt) ||
                r->moovOffset >= uint64_t(kClipAt) + file.size())
                continue;
            ++found;
            int clear = 0;
            for (const auto& s : r->samples) {
                const uint64_t at = uint64_t(kClipAt) + s.fileOffset;
                if (at + s.size > uint64_t(kBadFrom) && at < uint64_t(kBadTo)) continue;
                ++clear;
                EXPECT_EQ(s.sourceOffset, at) << s.fileOffset;
            }
            EXPECT_GE(clear, 15);
        }
        EXPECT_EQ(found, 1);
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}
