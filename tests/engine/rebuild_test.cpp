/*
 * Checks how the task store builds the clip list Attr003.map and the recording list Attr004.map
 * from clip groups. Clips are added under keys and flushed as groups into Attr001.map, with index
 * records in Attr002.map. LoadClipIndex reads that index, SortClipGroups or CopyClipGroups write
 * the clips out, and one of three merges (into files, by channel, by size) rewrites Attr004.map
 * from Attr003.map. Each test gets a fresh temporary task folder whose store SetUp opens, keys and
 * gives a header. Recordings are compared field by field, with run offsets and lengths counted in
 * bytes of 37-byte clip records.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/aes.h"
#include "engine/task_engine.h"
#include "engine/task_store.h"

// Readable failure messages (found by argument lookup, so outside the unnamed namespace).
static void PrintTo(const ClipFileRecord& r, std::ostream* os) {
    *os << "{ch " << int(r.channel) << ", " << r.startTime << "-" << r.endTime << ", size " << r.totalSize
        << ", run " << r.runOffset << "+" << r.runLength << "}";
}

// Prints the fields the merge rules look at: key-frame flag, channel, times and size.
static void PrintTo(const ClipRecord& r, std::ostream* os) {
    *os << "{flag " << int(r.startFlag) << ", ch " << r.channel << ", " << r.startTime << "-" << r.endTime
        << ", size " << r.size << "}";
}

namespace {

using Store = CTaskMapStore;

// The family's same-recording test: the clip may join when it lies 0 to 3600
// plain seconds after the recording's start.
int GapSameRecording(CTaskEngine&, uint32_t start, uint32_t end) { return end >= start && end - start <= 3600; }

// Video type 18 maps to analyser slot 15, the only slot FakeSlots fills, so this store's merges
// use GapSameRecording.
constexpr unsigned kVideoType = 18;  // slot 15

// Built once on first use; every other slot stays value-initialised, so only slot 15 has a
// same-recording test.
const AnalyserSlotTable& FakeSlots() {
    static const AnalyserSlotTable table = [] {
        AnalyserSlotTable t{};
        t[15].isSameRecording = GapSameRecording;
        return t;
    }();
    return table;
}

class LogRecorder : public platform::MessageTarget {
public:
    // wParam carries a TaskStatusRecord pointer; only log statuses of WM_TASK_PROGRESS are kept,
    // and every message returns 0.
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t) override {
        const auto* status = reinterpret_cast<const TaskStatusRecord*>(wParam);
        if (msg == platform::WM_TASK_PROGRESS && status->kind == kStatusLog) lines.push_back(status->text);
        return 0;
    }
    // Texts in the order sent; tests expect it empty when nothing failed and one line per failing
    // pass.
    std::vector<std::string> lines;
};

// Flag 1 marks a key-frame clip (keyFramePos 0), flag 2 a clip without one (keyFramePos -1);
// offset is derived as start * 512, so start 1000 gives 512000.
ClipRecord Clip(uint8_t flag, uint32_t channel, uint32_t start, uint32_t end, int64_t size) {
    ClipRecord c;
    c.startFlag = flag;
    c.channel = channel;
    c.startTime = start;
    c.endTime = end;
    c.keyFramePos = flag == 1 ? 0 : -1;
    c.offset = int64_t(start) * 512;
    c.size = size;
    return c;
}

// runOffset and runLength are byte positions in Attr003.map: one clip is a run of 37, three clips
// a run of 111.
ClipFileRecord File(uint8_t channel, uint32_t start, uint32_t end, int64_t size, int64_t runOffset,
                    int64_t runLength) {
    return ClipFileRecord{channel, start, end, size, runOffset, runLength};
}

class RebuildTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so pattern ends up as the new folder's path; head is
    // set before the store is built from the engine.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "rebuild_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        engine_.head.videoType = kVideoType;
        engine_.head.taskFolder = folder_;
        engine_.head.frameWindow = &log_;
        engine_.store = std::make_unique<Store>(engine_);
        ASSERT_EQ(store().OpenTaskFiles(Store::kOpenCreate), 1);
        // The engine's AES schedule is expanded from settings.taskKey before the first write of
        // the task files.
        AesExpandKey(engine_.aes, engine_.settings.taskKey.data());
        ASSERT_TRUE(store().WriteTaskHeader());
    }
    void TearDown() override {
        // The task is closed first so no map file is still open when its folder is removed.
        engine_.CloseTask();
        std::filesystem::remove_all(folder_);
    }

    Store& store() { return *engine_.store; }
    platform::TaskFile& file(Store::FileId id) { return store().File(id); }

    // Reads the whole file, deciphers it in Size-byte records and unpacks only whole records, so
    // 115 bytes with Size 37 give three records and the last 4 bytes are dropped.
    template <typename Record, int Size>
    std::vector<Record> ReadAll(Store::FileId id) {
        const int64_t length = file(id).Length();
        std::vector<uint8_t> buf(size_t(length), 0);
        store().ReadDecipheredAt(file(id), 0, buf.data(), int32_t(length), Size);
        std::vector<Record> out;
        for (int64_t p = 0; p + Size <= length; p += Size) out.push_back(Record::Unpack(&buf[size_t(p)]));
        return out;
    }
    std::vector<ClipFileRecord> Files() { return ReadAll<ClipFileRecord, kClipFileRecordSize>(Store::kAttr004); }
    std::vector<ClipRecord> Attr003() { return ReadAll<ClipRecord, kClipRecordSize>(Store::kAttr003); }

    // Puts clips into Attr003.map as the list rebuild's scan does.
    void WriteAttr003(const std::vector<ClipRecord>& clips) {
        // FlushClipList then writes the list to Attr003.map behind whatever it already holds.
        for (const auto& c : clips) store().clipList.push_back(c);
        ASSERT_TRUE(store().FlushClipList());
    }

    // Appends one enciphered index record at the current end of Attr002.map, behind the records
    // FlushClipMap wrote.
    void WriteIndexRecord(const ClipIndexRecord& rec) {
        uint8_t buf[kClipIndexRecordSize];
        rec.Pack(buf);
        ASSERT_TRUE(store().WriteEnciphered(file(Store::kAttr002), file(Store::kAttr002).Length(), buf,
                                            kClipIndexRecordSize, kClipIndexRecordSize));
    }

    // Reopens a task file read-only so that writes to it fail.
    void MakeReadOnly(Store::FileId id) {
        // Reopening the store's own handle read-only makes the store's later writes to this file
        // fail.
        const std::string path = file(id).Path();
        ASSERT_TRUE(file(id).Open(path, platform::TaskFile::ModeRead));
    }

    std::string folder_;
    // Declared before engine_, so it outlives the engine that points at it through
    // head.frameWindow.
    LogRecorder log_;
    CTaskEngine engine_{&FakeSlots()};
};

// Clips of one task over two flushes: key A (channel 1) in both, key B (channel 2) in the first.
const uint64_t kKeyA = MakeClipKey(1, DateHourNumber(2020, 6, 1, 10));
const uint64_t kKeyB = MakeClipKey(2, DateHourNumber(2020, 6, 1, 10));
// Key A's c0, c1 and c3 carry key frames and c2 none; c5 is key B's only clip, on channel 2.
const ClipRecord kC0 = Clip(1, 1, 500, 900, 10);
const ClipRecord kC1 = Clip(1, 1, 1000, 1500, 100);
const ClipRecord kC2 = Clip(2, 1, 1600, 1700, 50);
const ClipRecord kC3 = Clip(1, 1, 1800, 4600, 20);
const ClipRecord kC5 = Clip(1, 2, 1000, 1200, 70);

// Key A's groups from both flushes load as separate index entries, three for two keys, and are
// written sorted by start within each key. The merge joins c1 (ends 1000 s after 500) and c2 (no
// key frame) to c0: size 10 + 100 + 50 = 160 over 3 * 37 = 111 bytes from offset 0. c3 then opens
// a run at 111, and c5, a channel change, one at 148.
TEST_F(RebuildTest, SortedRebuildOrdersEachKeyByStartTimeAcrossFlushes) {
    store().AddClip(kKeyB, kC5);
    store().AddClip(kKeyA, kC1);
    store().AddClip(kKeyA, kC2);
    ASSERT_TRUE(store().FlushClipMap());
    store().AddClip(kKeyA, kC0);
    store().AddClip(kKeyA, kC3);
    ASSERT_TRUE(store().FlushClipMap());

    EXPECT_TRUE(store().LoadClipIndex());
    EXPECT_EQ(store().clipIndexMap.size(), 3u);
    EXPECT_TRUE(store().SortClipGroups());
    EXPECT_TRUE(store().clipIndexMap.empty());
    EXPECT_TRUE(store().sortMap.empty());
    EXPECT_EQ(Attr003(), (std::vector<ClipRecord>{kC0, kC1, kC2, kC3, kC5}));

    EXPECT_TRUE(store().MergeClipsIntoFiles());
    // c3 ends 4100 s after the recording's start, so it opens the next one.
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 500, 1700, 160, 0, 111), File(1, 1800, 4600, 20, 111, 37),
                                                    File(2, 1000, 1200, 70, 148, 37)}));
    EXPECT_TRUE(log_.lines.empty());
}

// CopyClipGroups keeps each key's groups in flush order, so c1 and c2 come before c0.
// MergeClipsByChannel ignores times: the four channel-1 clips form one recording of 100 + 50 + 10
// + 20 = 180 over 148 bytes, with the start and end of c1, the clip that opened it.
TEST_F(RebuildTest, CopyRebuildKeepsFlushOrderAndIgnoresTimes) {
    store().AddClip(kKeyB, kC5);
    store().AddClip(kKeyA, kC1);
    store().AddClip(kKeyA, kC2);
    ASSERT_TRUE(store().FlushClipMap());
    store().AddClip(kKeyA, kC0);
    store().AddClip(kKeyA, kC3);
    ASSERT_TRUE(store().FlushClipMap());

    EXPECT_TRUE(store().LoadClipIndex());
    EXPECT_TRUE(store().CopyClipGroups());
    EXPECT_TRUE(store().clipIndexMap.empty());
    EXPECT_EQ(Attr003(), (std::vector<ClipRecord>{kC1, kC2, kC0, kC3, kC5}));
    EXPECT_TRUE(store().MergeClipsByChannel());
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 1000, 1500, 180, 0, 148), File(2, 1000, 1200, 70, 148, 37)}));
}

// One Attr003.map that tells the three merges apart.
const std::vector<ClipRecord> kMergeInput = {
    Clip(2, 1, 10, 20, 5),          // no key frame before any recording: left out
    Clip(1, 1, 1000, 1100, 100),    // opens
    Clip(1, 1, 1200, 5000, 10),     // ends 4000 s after the start
    Clip(2, 1, 5100, 5200, 1),      // same channel, no key frame
    Clip(1, 2, 2000, 2100, 50),     // channel change with a key frame
    Clip(1, 2, 2200, 2900, 5),      // joins by time
    Clip(2, 3, 3000, 3100, 9),      // channel change without a key frame
    Clip(2, 2, 3200, 3300, 4),      // no recording open
    Clip(1, 0x101, 4000, 4100, 8),  // channel 257 never equals a one-byte channel
    Clip(1, 0x101, 4200, 4300, 2),
};

// Each merge rewrites Attr004.map from the same Attr003.map, so every case is checked right after
// its own pass. Into files, the first clip is left out so runs start at 37, and the keyless clip
// at 5100 adds 1 to the recording ending at 5000 without moving that end. By channel, ends stay at
// the opening clip's (2100, not 2900). By size, nothing reaches the cap, so clips 2 to 10 give one
// recording of 189 over 9 * 37 = 333 bytes.
TEST_F(RebuildTest, MergeRulesOverTheSameClips) {
    WriteAttr003(kMergeInput);
    struct Case {
        const char* name;
        bool (Store::*merge)();
        std::vector<ClipFileRecord> want;
    };
    const Case cases[] = {
        {"into files", &Store::MergeClipsIntoFiles,
         {File(1, 1000, 1100, 100, 37, 37), File(1, 1200, 5000, 11, 74, 74), File(2, 2000, 2900, 55, 148, 74),
          File(1, 4000, 4100, 8, 296, 37), File(1, 4200, 4300, 2, 333, 37)}},
        {"by channel", &Store::MergeClipsByChannel,
         {File(1, 1000, 1100, 111, 37, 111), File(2, 2000, 2100, 55, 148, 74), File(1, 4000, 4100, 8, 296, 37),
          File(1, 4200, 4300, 2, 333, 37)}},
        {"by size", &Store::MergeClipsBySize, {File(1, 1000, 1100, 189, 37, 333)}},
    };
    // Chunk borders inside and between recordings give the same recordings.
    for (int32_t chunk : {Store::kMergeChunkBytes, 37, 74, 111, 40}) {
        // Chunks of 37, 74 and 111 bytes end on record borders; 40 splits a record across two
        // chunk reads.
        store().mergeChunkBytes = chunk;
        for (const Case& c : cases) {
            EXPECT_TRUE((store().*c.merge)());
            EXPECT_EQ(Files(), c.want) << c.name << ", chunk " << chunk;
        }
    }
    // No merge changes Attr003.map.
    EXPECT_EQ(Attr003(), kMergeInput);
    EXPECT_TRUE(log_.lines.empty());
}

// The cap is tested on the recording's size before a key clip joins: 0x3FFFFFFF is below it, so
// the 1-byte clip joins and the total becomes exactly 0x40000000, and the next key clip finds the
// cap reached. The keyless clip joins anyway, giving 0x40000000 + 10. Only MergeClipsIntoFiles
// moves the end to 600; the other two keep the opening clip's 200.
TEST_F(RebuildTest, SizeCapIsTestedBeforeTheClipJoins) {
    WriteAttr003({
        Clip(1, 1, 100, 200, 0x3FFFFFFF),
        Clip(1, 1, 300, 400, 1),  // below the cap: joins, the recording reaches 1 GiB
        Clip(2, 1, 500, 600, 10),  // without a key frame it joins past the cap
        Clip(1, 1, 700, 800, 7),  // at the cap: a new recording
    });
    const int64_t big = 0x40000000 + 10;
    EXPECT_TRUE(store().MergeClipsIntoFiles());
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 100, 600, big, 0, 111), File(1, 700, 800, 7, 111, 37)}));
    EXPECT_TRUE(store().MergeClipsByChannel());
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 100, 200, big, 0, 111), File(1, 700, 800, 7, 111, 37)}));
    EXPECT_TRUE(store().MergeClipsBySize());
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 100, 200, big, 0, 111), File(1, 700, 800, 7, 111, 37)}));
}

// Attr004.map starts with one 37-byte record; every pass over an empty index, map or list returns
// true, writes nothing to Attr003.map and leaves that record in place instead of truncating the
// file.
TEST_F(RebuildTest, EmptyInputLeavesAttr004Alone) {
    uint8_t old[kClipFileRecordSize] = {7};
    ASSERT_TRUE(file(Store::kAttr004).Write(old, sizeof old));
    EXPECT_TRUE(store().LoadClipIndex());
    EXPECT_TRUE(store().clipIndexMap.empty());
    EXPECT_TRUE(store().SortClipGroups());
    EXPECT_TRUE(store().CopyClipGroups());
    EXPECT_TRUE(store().MergeClipsIntoFiles());
    EXPECT_TRUE(store().MergeClipsByChannel());
    EXPECT_TRUE(store().MergeClipsBySize());
    EXPECT_TRUE(store().WriteAndMergeClipMap());
    EXPECT_TRUE(store().FlushClipList());
    EXPECT_EQ(file(Store::kAttr003).Length(), 0);
    EXPECT_EQ(file(Store::kAttr004).Length(), kClipFileRecordSize);
}

// WriteAndMergeClipMap writes the map's clips to Attr003.map in key order and merges them by
// measuring each clip's start from the recording's start: 3700 - 100 = 3600 joins, 3701 - 100 =
// 3601 does not. Its append position then moves to 5 * 37 = 185, and to 222 after the next call.
TEST_F(RebuildTest, InScanMergeTestsClipStartsAndAppendsBehindEarlierRanges) {
    // Keys only order the clips; channels are not compared.
    const std::vector<ClipRecord> range1 = {
        Clip(2, 1, 50, 60, 3),        // before any key frame: left out
        Clip(1, 1, 100, 200, 10),     // opens
        Clip(1, 2, 3700, 3800, 5),    // starts 3600 s after: joins, end grows
        Clip(2, 1, 3900, 9000, 1),    // joins, end unchanged
        Clip(1, 1, 3701, 3750, 4),    // starts 3601 s after: next recording
    };
    // Increasing keys keep the clips in the list's order.
    uint64_t key = 1;
    for (const auto& c : range1) store().clipMap.emplace(key++, c);
    EXPECT_TRUE(store().WriteAndMergeClipMap());
    EXPECT_TRUE(store().clipMap.empty());
    EXPECT_EQ(store().writeOffsets[Store::kAttr003], 185);

    store().clipMap.emplace(1, Clip(1, 3, 7000, 7100, 8));
    EXPECT_TRUE(store().WriteAndMergeClipMap());
    EXPECT_EQ(store().writeOffsets[Store::kAttr003], 222);

    // A resumed scan appends behind everything written before.
    EXPECT_TRUE(store().PrepareContinueAppendAll());
    // PrepareContinueAppendAll keeps Attr003's position at 222 and puts Attr004's behind its three
    // records.
    EXPECT_EQ(store().writeOffsets[Store::kAttr003], 222);
    EXPECT_EQ(store().writeOffsets[Store::kAttr004], 3 * kClipFileRecordSize);
    store().clipMap.emplace(9, Clip(1, 4, 8000, 8100, 9));
    EXPECT_TRUE(store().WriteAndMergeClipMap());

    // The clip ending at 9000 leaves the end at 3800; the later calls give one recording each, at
    // offsets 185 and 222.
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 100, 3800, 16, 37, 111), File(1, 3701, 3750, 4, 148, 37),
                                                    File(3, 7000, 7100, 8, 185, 37), File(4, 8000, 8100, 9, 222, 37)}));
    std::vector<ClipRecord> all = range1;
    all.push_back(Clip(1, 3, 7000, 7100, 8));
    all.push_back(Clip(1, 4, 8000, 8100, 9));
    EXPECT_EQ(Attr003(), all);
}

// MergeClipList writes the whole list to Attr003.map and makes one recording, opened by the first
// key clip and joined by later clips whatever their channel: channel 0x102 is stored as 2, and
// sizes 3 + 4 = 7 span 74 bytes from offset 37. A list without a key clip is still written to
// Attr003.map but gives no recording.
TEST_F(RebuildTest, ClipListBecomesOneRecordingFromItsFirstKeyClip) {
    const std::vector<ClipRecord> withKey = {Clip(2, 1, 5, 6, 1), Clip(1, 0x102, 10, 20, 3), Clip(2, 5, 30, 40, 4)};
    const std::vector<ClipRecord> withoutKey = {Clip(2, 1, 50, 60, 2), Clip(2, 1, 70, 80, 2)};
    for (const auto& c : withKey) store().clipList.push_back(c);
    EXPECT_TRUE(store().MergeClipList());
    for (const auto& c : withoutKey) store().clipList.push_back(c);
    EXPECT_TRUE(store().MergeClipList());
    EXPECT_TRUE(store().MergeClipList());  // empty list: nothing written

    EXPECT_TRUE(store().clipList.empty());
    EXPECT_EQ(store().writeOffsets[Store::kAttr003], 5 * 37);
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(2, 10, 40, 7, 37, 74)}));
    std::vector<ClipRecord> all = withKey;
    all.insert(all.end(), withoutKey.begin(), withoutKey.end());
    EXPECT_EQ(Attr003(), all);
}

// PrepareContinue drops the leftover list and empties both rebuilt files. It sets append positions
// behind what the first flush left: the 256-byte header plus one 37-byte group in Attr001.map, and
// one index record in Attr002.map. c0 is therefore added again under key A, and the full rebuild
// sorts old and new groups together into one recording from 500 to 1500 of 10 + 100 = 110.
TEST_F(RebuildTest, PrepareContinueRebuildsOldAndNewClips) {
    store().AddClip(kKeyA, kC1);
    ASSERT_TRUE(store().FlushClipMap());
    ASSERT_TRUE(store().LoadClipIndex() && store().SortClipGroups() && store().MergeClipsIntoFiles());
    ASSERT_EQ(Files().size(), 1u);

    store().clipList.push_back(kC0);  // left over from the stopped scan
    EXPECT_TRUE(store().PrepareContinue());
    EXPECT_TRUE(store().clipList.empty());
    EXPECT_EQ(file(Store::kAttr003).Length(), 0);
    EXPECT_EQ(file(Store::kAttr004).Length(), 0);
    EXPECT_EQ(store().writeOffsets[Store::kAttr001], 256 + 37);
    EXPECT_EQ(store().writeOffsets[Store::kAttr002], 24);
    EXPECT_EQ(store().writeOffsets[Store::kAttr003], 0);

    store().AddClip(kKeyA, kC0);
    ASSERT_TRUE(store().FlushClipMap());
    ASSERT_TRUE(store().WriteTaskHeader());
    EXPECT_TRUE(store().LoadClipIndex() && store().SortClipGroups() && store().MergeClipsIntoFiles());
    EXPECT_EQ(Attr003(), (std::vector<ClipRecord>{kC0, kC1}));
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 500, 1500, 110, 0, 74)}));
}

// PrepareContinueKeepSorted keeps Attr003.map's two clips (74 bytes) to append behind, and empties
// Attr004.map. Dropping the 5-byte partial record brings Attr002's position to 0. The clip written
// afterwards merges with the old ones: 100 + 50 + 20 = 170 over 111 bytes.
TEST_F(RebuildTest, PrepareContinueKeepSortedRemergesTheListRebuild) {
    WriteAttr003({kC1, kC2});
    ASSERT_TRUE(store().MergeClipsBySize());
    // A cut-off record at the end of Attr002.map is not built upon.
    uint8_t partial[5] = {};
    ASSERT_TRUE(file(Store::kAttr002).Write(partial, sizeof partial));

    EXPECT_TRUE(store().PrepareContinueKeepSorted());
    EXPECT_EQ(file(Store::kAttr004).Length(), 0);
    EXPECT_EQ(store().writeOffsets[Store::kAttr002], 0);
    EXPECT_EQ(store().writeOffsets[Store::kAttr003], 74);
    EXPECT_EQ(store().writeOffsets[Store::kAttr004], 0);

    WriteAttr003({kC3});
    EXPECT_TRUE(store().MergeClipsBySize());
    EXPECT_EQ(Attr003(), (std::vector<ClipRecord>{kC1, kC2, kC3}));
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 1000, 1500, 170, 0, 111)}));
}

// LoadClipIndex keeps only groups lying whole inside Attr001.map's clip area, 256 to 367, in whole
// 37-byte records. It returns false with a single log line naming Attr002.map, covering every
// rejected record and the 7 trailing bytes.
TEST_F(RebuildTest, IndexRecordsOutsideAttr001AreRejected) {
    store().AddClip(kKeyA, kC1);
    store().AddClip(kKeyA, kC2);
    store().AddClip(kKeyB, kC5);
    ASSERT_TRUE(store().FlushClipMap());  // groups {A, 256, 74}, {B, 330, 37}; Attr001.map ends at 367
    const int64_t int64Max = std::numeric_limits<int64_t>::max();
    const ClipIndexRecord bad[] = {
        {kKeyA, 367, 37},             // behind the end
        {kKeyA, 330, 74},             // reaches past the end
        {kKeyA, 0, 37},               // the header
        {kKeyA, 256, 40},             // not whole records
        {kKeyA, 256, 0},              // empty
        {kKeyA, -37, 74},             // negative offset
        {kKeyA, 256, -37},            // negative length
        {kKeyA, int64Max - 10, 37},   // offset + length overflows
        {kKeyA, 256, int64_t(1) << 40},  // huge
        {kKeyB, 256, 111},            // fits alone, but the groups together would exceed the file
    };
    for (const auto& rec : bad) WriteIndexRecord(rec);
    uint8_t partial[7] = {};
    ASSERT_TRUE(file(Store::kAttr002).SeekToEnd());
    ASSERT_TRUE(file(Store::kAttr002).Write(partial, sizeof partial));

    EXPECT_FALSE(store().LoadClipIndex());
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_NE(log_.lines[0].find("Attr002.map"), std::string::npos);
    std::vector<ClipIndexRecord> loaded;
    for (const auto& [key, rec] : store().clipIndexMap) loaded.push_back(rec);
    EXPECT_EQ(loaded, (std::vector<ClipIndexRecord>{{kKeyA, 256, 74}, {kKeyB, 330, 37}}));

    // Bad groups that reach the passes some other way are skipped there too.
    store().clipIndexMap.emplace(kKeyB, ClipIndexRecord{kKeyB, 300, 370});
    // The added {B, 300, 370} group sits beside B's good group because clipIndexMap keeps several
    // entries per key; the passes skip it, so Attr003.map holds only c1, c2 and c5.
    EXPECT_TRUE(store().SortClipGroups());
    EXPECT_TRUE(store().MergeClipsIntoFiles());
    EXPECT_EQ(Attr003(), (std::vector<ClipRecord>{kC1, kC2, kC5}));
    EXPECT_EQ(Files(), (std::vector<ClipFileRecord>{File(1, 1000, 1700, 150, 0, 74), File(2, 1000, 1200, 70, 74, 37)}));
}

// A pass that fails on several writes logs one line: kMergeInput gives five recordings, yet one
// line is sent. With Attr003.map read-only too, the flush and the list merge return false as well.
// SortClipGroups then names Attr003.map, and PrepareContinue fails on the same read-only files.
TEST_F(RebuildTest, WriteErrorsAreReportedOncePerPass) {
    WriteAttr003(kMergeInput);
    MakeReadOnly(Store::kAttr004);
    EXPECT_FALSE(store().MergeClipsIntoFiles());
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"Failed to write task file Attr004.map"}));

    log_.lines.clear();
    MakeReadOnly(Store::kAttr003);
    store().clipMap.emplace(1, kC1);
    EXPECT_FALSE(store().WriteAndMergeClipMap());
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"Failed to write task file Attr004.map"}));
    store().clipList.push_back(kC1);
    EXPECT_FALSE(store().FlushClipList());
    store().clipList.push_back(kC1);
    EXPECT_FALSE(store().MergeClipList());

    log_.lines.clear();
    store().AddClip(kKeyA, kC1);
    ASSERT_TRUE(store().FlushClipMap());
    ASSERT_TRUE(store().LoadClipIndex());
    EXPECT_FALSE(store().SortClipGroups());
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"Failed to write task file Attr003.map"}));
    EXPECT_FALSE(store().PrepareContinue());
}

}  // namespace
