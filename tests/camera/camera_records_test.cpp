/*
 * Checks how the camera task's record files are read back: candidate and file records walked head
 * by head, fixed-size records read in batches, and the reference record of length-prefixed
 * signatures. Records are written into fresh task files with the engine's own writers. A damaged
 * head is then appended by hand, so each walk can be shown to stop there with kDamaged, to visit
 * only the records before it, and to leave the damaged offset unreadable. Walks report kComplete
 * at the end of a whole file and kStopped when the visitor returns false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/engine/camera_records.h"
#include "camera_test_support.h"
#include "common/bytes.h"

namespace {

using camera_tests::CameraTask;
using Bytes = std::vector<uint8_t>;

// Builds a candidate whose other fields follow from moov and which has one sample per index i, at
// 0x30 + 0x100*i with size 0x100 + i, so records differ only in their sample count.
CandidateRecord Candidate(uint64_t moov, size_t samples) {
    CandidateRecord c{moov, 0x400, moov - 0x100, 3786912000u, 3786912060u, {}};
    for (size_t i = 0; i < samples; ++i) c.samples.push_back({0x30 + 0x100 * i, uint32_t(0x100 + i)});
    return c;
}

// A record head with a chosen length field (and kind byte), enciphered as the
// writers encipher a head.
void AppendHead(CameraTaskFileSet& set, CameraTaskFileSet::FileId id, int headSize, uint32_t length, uint8_t kind,
                int64_t& position) {
    Bytes head(size_t(headSize), 0);
    // The length goes little-endian into the first four bytes and the kind into byte 4; every
    // other head byte stays zero.
    WriteLE32(head.data(), length);
    head[4] = kind;
    // Enciphered like a writer's head, so after deciphering the walk sees exactly this length and
    // kind.
    ASSERT_TRUE(set.WriteEnciphered(id, uint64_t(position), head.data(), headSize, headSize));
    position += headSize;
}

// One damaged head per case; padding grows the file so that the claimed length fits and only the
// named fault remains.
struct DamageCase {
    const char* name;
    uint32_t length;  // of the appended head
    uint8_t kind;
    int64_t padding;  // zero bytes after the head
};

// A damaged length ends the walk where it lies: the records before it are
// visited, nothing loops and nothing is allocated from the bad length.
TEST(CameraRecordWalks, DamagedCandidateLengthsStopTheWalk) {
    // These lengths assume a 36-byte head and 12-byte sample entries: 35 is below the head, 40
    // leaves 4 bytes that are no whole entry, and 36 + 12*1000 claims a thousand entries the file
    // lacks.
    const DamageCase cases[] = {
        {"length 0", 0, 0, 0},
        {"shorter than the head", 35, 0, 0},
        {"not whole entries", 40, 0, 4},
        {"past the end of the file", 36 + 12 * 1000, 0, 0},
        {"the largest length", UINT32_MAX, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t;
        t.NewTask(2);
        CameraTaskFileSet& set = t.OpenFreshTaskFiles();
        int64_t p = 0;
        ASSERT_TRUE(WriteCandidateRecord(set, p, Candidate(0x10000, 2)));
        ASSERT_TRUE(WriteCandidateRecord(set, p, Candidate(0x20000, 0)));
        const int64_t damagedAt = p;
        AppendHead(set, CameraTaskFileSet::kAttr002, kCandidateHeadSize, c.length, c.kind, p);
        // Growing the file past the head makes the claimed bytes present, so only the entry size
        // is wrong.
        if (c.padding) set.Truncate(CameraTaskFileSet::kAttr002, p + c.padding);
        std::vector<int64_t> seen;
        const RecordWalk walk = WalkCandidateHeads(set, [&](int64_t at, const CandidateRecord&) {
            seen.push_back(at);
            return true;
        });
        EXPECT_EQ(walk, RecordWalk::kDamaged);
        // The first record is a 36-byte head plus 2 samples of 12 bytes, so 36 + 24 = 60; the
        // second has no samples and ends where the damaged head starts.
        EXPECT_EQ(seen, (std::vector<int64_t>{0, 60}));
        // A direct read at the damaged offset must refuse it as well, not just the walk.
        EXPECT_FALSE(ReadCandidateRecord(set, damagedAt).has_value());
    }
}

TEST(CameraRecordWalks, DamagedFileRecordLengthsStopTheWalk) {
    // File-record heads are 37 bytes, stream entries 12 and rebuilt-file entries 20, so each
    // mismatched case is padded to its claimed length and fails only because its kind does not
    // match its entry size.
    const DamageCase cases[] = {
        {"length 0", 0, 0x80, 0},
        {"shorter than the head", 36, 1, 0},
        {"raw stream with rebuilt entries", 37 + 20, kFileKindStream, 20},
        {"rebuilt file with stream entries", 37 + 12, 0x84, 12},
        {"past the end of the file", 37 + 20 * 50, 0x80, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t;
        t.NewTask(3);
        CameraTaskFileSet& set = t.OpenFreshTaskFiles();
        int64_t p = 0;
        FileRecord raw;
        raw.kind = kFileKindStream;
        raw.chunks = {{0x1000, 10}};
        ASSERT_TRUE(WriteFileRecord(set, p, raw));
        const int64_t damagedAt = p;
        AppendHead(set, CameraTaskFileSet::kAttr004, kFileRecordHeadSize, c.length, c.kind, p);
        if (c.padding) set.Truncate(CameraTaskFileSet::kAttr004, p + c.padding);
        int visits = 0;
        EXPECT_EQ(WalkFileRecordHeads(set, [&](int64_t, const FileRecord&) { return ++visits, true; }),
                  RecordWalk::kDamaged);
        // Only the intact stream record ahead of the damage is visited.
        EXPECT_EQ(visits, 1);
        EXPECT_FALSE(ReadFileRecord(set, damagedAt).has_value());
    }
}

TEST(CameraRecordWalks, AWholeFileWalksToItsEndAndAVisitorMayStop) {
    CameraTask t;
    t.NewTask(2);
    CameraTaskFileSet& set = t.OpenFreshTaskFiles();
    int64_t p = 0;
    // Records with 0, 1, 4 and 9 samples make the walk step over heads followed by differing entry
    // counts.
    for (size_t n : {0, 1, 4, 9}) ASSERT_TRUE(WriteCandidateRecord(set, p, Candidate(0x10000 * (n + 1), n)));
    std::vector<size_t> entryCounts;
    EXPECT_EQ(WalkCandidateHeads(set,
                                 [&](int64_t at, const CandidateRecord& head) {
                                     EXPECT_TRUE(head.samples.empty());  // heads only
                                     // The walk passes heads only, so the full record is read back
                                     // at each offset to count its samples.
                                     entryCounts.push_back(ReadCandidateRecord(set, at)->samples.size());
                                     return true;
                                 }),
              RecordWalk::kComplete);
    EXPECT_EQ(entryCounts, (std::vector<size_t>{0, 1, 4, 9}));
    // A visitor that returns false on the first head ends the walk as kStopped rather than
    // kComplete.
    EXPECT_EQ(WalkCandidateHeads(set, [](int64_t, const CandidateRecord&) { return false; }), RecordWalk::kStopped);
}

TEST(CameraRecordWalks, FixedRecordsComeInChunksAndSkipAPartialTail) {
    CameraTask t;
    t.NewTask(2);
    CameraTaskFileSet& set = t.OpenFreshTaskFiles();
    std::vector<FragmentRecord> runs;
    // 25 records with alternating first fields span the batches of 10 passed below as 10, 10 and
    // 5.
    for (uint32_t i = 0; i < 25; ++i) runs.push_back({uint8_t(i % 2), 0x1000 * uint64_t(i), 100 + i});
    int64_t p = kCameraHeaderSize;
    ASSERT_TRUE(WriteFragmentRecords(set, p, runs));
    set.Truncate(CameraTaskFileSet::kAttr001, p + 5);  // a cut record at the end

    std::vector<FragmentRecord> seen;
    ReadFixedRecords(set, CameraTaskFileSet::kAttr001, kCameraHeaderSize, INT64_MAX, kFragmentRecordSize, 10,
                     [&](int64_t, const uint8_t* r) {
                         seen.push_back(FragmentRecord::Unpack(r));
                         return true;
                     });
    // The 5 trailing bytes are less than one record and are skipped, so exactly the 25 written
    // records come back in order.
    EXPECT_EQ(seen, runs);

    int visits = 0;
    ReadFixedRecords(set, CameraTaskFileSet::kAttr001, kCameraHeaderSize, INT64_MAX, kFragmentRecordSize, 10,
                     [&](int64_t, const uint8_t*) { return ++visits < 3; });
    EXPECT_EQ(visits, 3);
}

TEST(CameraReferenceRecord, ParseRules) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    // The count is a 2-byte little-endian field, here 0x0401 = 1025, followed by entries of a
    // 4-byte length and that many bytes; each entry here has length 2.
    Bytes count1025 = {0x01, 0x04};
    for (int i = 0; i < 1025; ++i) count1025.insert(count1025.end(), {2, 0, 0, 0, 0x41, 0x01});
    // 0x0400 = 1024, the largest count the parser accepts.
    Bytes count1024 = {0x00, 0x04};
    for (int i = 0; i < 1024; ++i) count1024.insert(count1024.end(), {2, 0, 0, 0, 0x41, 0x01});
    // Cases cover the count range 1 to 1024, the 8-byte minimum, entries running past the end, a
    // trailing zero-length entry and a length of 0xFFFFFFFF far beyond the buffer.
    const Case cases[] = {
        {"one signature of 4 bytes", {1, 0, 4, 0, 0, 0, 1, 2, 3, 4}, true},
        {"1024 signatures", count1024, true},
        {"count 1025", count1025, false},
        {"count 0", {0, 0, 4, 0, 0, 0, 1, 2, 3, 4}, false},
        {"shorter than 8 bytes", {1, 0, 1, 0, 0, 0, 7}, false},
        {"entry past the end", {1, 0, 5, 0, 0, 0, 1, 2, 3, 4}, false},
        {"last length field ends at the end", {2, 0, 2, 0, 0, 0, 1, 2, 0, 0, 0, 0}, false},
        {"hostile entry length", {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseReferenceRecord(c.bytes).has_value(), c.accepted);
    }
    // Entries of lengths 1 and 2 parse in order to {9} and {7, 8}.
    EXPECT_EQ(*ParseReferenceRecord({2, 0, 1, 0, 0, 0, 9, 2, 0, 0, 0, 7, 8}), (ReferenceSignatures{{9}, {7, 8}}));
}

TEST(CameraReferenceRecord, WrittenAndLoadedBackOrLeftEmpty) {
    CameraTask t;
    t.NewTask(2);
    CameraTaskFileSet& set = t.OpenFreshTaskFiles();
    const ReferenceSignatures signatures = {{0x41, 0x01, 0x41, 0x9A}, {0x67, 0x64, 0x68, 0xEE, 0x65, 0x88}};
    ASSERT_TRUE(WriteReferenceRecord(set, signatures));
    EXPECT_EQ(LoadReferenceRecord(set), signatures);

    // An empty list leaves the file empty; more than the reader accepts is not written.
    ASSERT_TRUE(WriteReferenceRecord(set, {}));
    // The reference record lives in kAttr003; an empty list truncates it to zero bytes, and an
    // empty file loads as no value.
    EXPECT_EQ(set.Length(CameraTaskFileSet::kAttr003), 0);
    EXPECT_FALSE(LoadReferenceRecord(set).has_value());
    // 1025 entries exceed the parser's count limit, so the writer refuses them and returns false.
    EXPECT_FALSE(WriteReferenceRecord(set, ReferenceSignatures(1025, Bytes{1, 2})));
}

}  // namespace
