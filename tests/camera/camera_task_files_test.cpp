/*
 * Checks the on-disk form of a camera task's files: the 256-byte header written to Attr001.map and
 * read back into a second engine, how file types fit and decode in the header's 16-bit text field,
 * that the four task files open together or not at all, and which bytes of each record kind are
 * AES-enciphered. Each test builds a CameraTask over a temporary image and opens fresh task files,
 * which also expands the task key into the engine's cipher state. It then writes through the
 * record functions, closes the set so the bytes reach disk, and compares the file with a layout
 * built here by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "camera/engine/camera_records.h"
#include "camera_test_support.h"
#include "common/aes.h"

namespace {

using camera_tests::CameraTask;
using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first; n of 8 writes a whole uint64_t, and a
// smaller n drops the high bytes, as the 3-byte zero padding of a fragment record uses.
void PutLE(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The header sits at the start of Attr001.map, so right after WriteTaskHeader on fresh files the
// whole file is the header.
Bytes HeaderOfFile(const CameraTask& t) {
    return fixtures::ReadAll(t.TaskFile("Attr001.map"));
}

TEST(CameraTaskHeader, DocumentedHeaderBytes) {
    CameraTask t;
    t.NewTask(42, 0, 1048576);
    t.engine->task.deviceType = 5;
    t.engine->task.streamCode = 3;
    // Set after NewTask, which puts resumePosition at start, so the header shows a resume point
    // apart from the start.
    t.engine->task.resumePosition = 524288;
    t.OpenFreshTaskFiles();
    ASSERT_TRUE(t.engine->fileSet->WriteTaskHeader());
    t.engine->fileSet->CloseFiles();

    // Method 42, device type 5 and stream code 3 take one byte each, then the block size 0x200000
    // from NewTask in four little-endian bytes; start, length and resume position follow as eight
    // bytes each, so the next sixteen bytes begin at offset 31 and the file type at offset 47.
    Bytes expected = {0x2A, 0x05, 0x03, 0x00, 0x00, 0x20, 0x00};
    PutLE(expected, 0, 8);
    PutLE(expected, 0x100000, 8);
    PutLE(expected, 0x80000, 8);
    // Sixteen bytes after the resume position that this test sets nothing for; they are pinned
    // byte for byte.
    for (uint8_t b : {0x10, 0x27, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x10, 0x00, 0x00})
        expected.push_back(b);
    // The file type "mp4" as three 16-bit little-endian units; everything after it up to byte 255
    // is zero.
    for (uint8_t b : {0x6D, 0x00, 0x70, 0x00, 0x34, 0x00}) expected.push_back(b);
    expected.resize(256, 0);
    EXPECT_EQ(HeaderOfFile(t), expected);
}

TEST(CameraTaskHeader, ReadBackRestoresTheStoredFieldsOnly) {
    CameraTask t;
    t.NewTask(42, 4096, 1048576);
    t.engine->task.resumePosition = 524288;
    t.engine->settings.maxLines = 2000;
    t.engine->settings.metaloop = 20;
    t.engine->settings.videoInfo = 4194304;
    t.engine->settings.audioInfo = 8192;
    t.OpenFreshTaskFiles();
    ASSERT_TRUE(t.engine->fileSet->WriteTaskHeader());
    t.engine->ReleaseAnalysers();

    // Settings the header does not carry are given values here; they must come through
    // ReadTaskInfo unchanged, which shows it overwrites only the stored fields.
    CCameraTaskEngine other;
    other.settings.chainDepth = 7;
    other.settings.packedOutput = 0;
    other.settings.checksumFlags[4] = 1;
    // 1 is the result expected when the header is read from the folder.
    ASSERT_EQ(other.ReadTaskInfo(t.taskFolder), 1);
    EXPECT_EQ(other.task.parseMethod, 42);
    EXPECT_EQ(other.task.deviceType, 5);
    EXPECT_EQ(other.task.streamCode, 3);
    EXPECT_EQ(other.task.blockSize, 0x200000u);
    EXPECT_EQ(other.task.start, 4096u);
    EXPECT_EQ(other.task.length, 1048576u);
    EXPECT_EQ(other.task.resumePosition, 524288u);
    EXPECT_EQ(other.task.fileType, "mp4");
    EXPECT_EQ(other.settings.maxLines, 2000u);
    EXPECT_EQ(other.settings.metaloop, 20u);
    EXPECT_EQ(other.settings.videoInfo, 4194304u);
    EXPECT_EQ(other.settings.audioInfo, 8192u);
    EXPECT_EQ(other.settings.chainDepth, 7u);
    EXPECT_EQ(other.settings.packedOutput, 0);
    EXPECT_EQ(other.settings.checksumFlags[4], 1);
    EXPECT_TRUE(other.task.taskFolder.empty());  // the Load Task command sets it
}

TEST(CameraTaskHeader, FileTypesRoundTripWithinTheirRoom) {
    struct Case {
        std::string written;
        std::string read;
    };
    // 103 units is the room for the file type, bytes 47 to 252, so a 104th unit of any kind is
    // cut.
    const std::string a103(103, 'a'), a102(102, 'a');
    const Case cases[] = {
        {"", ""},
        {"mp4", "mp4"},
        {"m\xC3\xB6v", "m\xC3\xB6v"},
        {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},  // a surrogate pair
        {a103, a103},
        {a103 + "b", a103},
        {a102 + "\xF0\x9F\x8E\xA5", a102},  // the pair does not fit: neither half is kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // A default header for each case, so only fileType differs between them.
        CameraTaskHeader h;
        h.fileType = c.written;
        uint8_t buf[kCameraHeaderSize];
        h.Pack(buf);
        // Whatever is written, bytes 253 to 255 stay zero, so even a full 103-unit type is
        // followed by a zero unit.
        EXPECT_EQ(buf[253] | buf[254] | buf[255], 0);
        EXPECT_EQ(CameraTaskHeader::Unpack(buf).fileType, c.read);
    }
}

TEST(CameraTaskHeader, HostileFileTypeBytesStayInsideTheHeader) {
    uint8_t buf[kCameraHeaderSize];
    std::fill(buf, buf + kCameraHeaderSize, 0x41);  // no zero unit anywhere
    EXPECT_EQ(CameraTaskHeader::Unpack(buf).fileType.size(), size_t(3 * 103));  // U+4141 is three bytes
    // A zero first unit at offset 47 ends the text at once.
    buf[47] = buf[48] = 0;
    EXPECT_EQ(CameraTaskHeader::Unpack(buf).fileType, "");
    // Unit 0xDC00 at offset 47 with a zero unit after it: the lone surrogate decodes to U+FFFD,
    // whose UTF-8 form is EF BF BD.
    buf[47] = 0x00;
    buf[48] = 0xDC;  // a lone low surrogate
    buf[49] = buf[50] = 0;
    EXPECT_EQ(CameraTaskHeader::Unpack(buf).fileType, "\xEF\xBF\xBD");
}

// kOpenCreate truncates every file, and kOpenExisting fails as a whole when one of the four is
// missing.
TEST(CameraTaskFileSet, OpeningAllOrNone) {
    CameraTask t;
    t.NewTask(2);
    t.OpenFreshTaskFiles();
    // One byte in Attr001 marks the file so that its truncation can be seen.
    t.engine->fileSet->File(CameraTaskFileSet::kAttr001).Write("x", 1);
    t.engine->fileSet->CloseFiles();
    ASSERT_EQ(std::filesystem::file_size(t.TaskFile("Attr001.map")), 1u);

    // A new scan empties what was there.
    ASSERT_EQ(t.engine->fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenCreate), 1);
    t.engine->fileSet->CloseFiles();
    EXPECT_EQ(std::filesystem::file_size(t.TaskFile("Attr001.map")), 0u);

    // With Attr003 gone the other three still exist, yet the call returns 0 and leaves none of the
    // four open.
    std::filesystem::remove(t.TaskFile("Attr003.map"));
    EXPECT_EQ(t.engine->fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenExisting), 0);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.engine->fileSet->File(CameraTaskFileSet::FileId(i)).IsOpen());
}

// One record kind's case: the file it goes to, where its bytes start, the call that writes it, its
// plain layout and the 16-byte AES blocks enciphered in place.
struct CipherCase {
    const char* name;
    CameraTaskFileSet::FileId file;
    int64_t at;                               // where the record lies in its file
    std::function<bool(CameraTaskFileSet&)> write;
    Bytes plain;                              // the record's bytes before ciphering
    std::vector<int> blocks;                  // offsets of the enciphered blocks
};

// A stream record of two chunks with dataEnd 300; its expected bytes are rawPlain below, 61 of
// them.
FileRecord RawStream() {
    FileRecord r;
    r.kind = kFileKindStream;
    r.dataEnd = 300;
    r.chunks = {{0x1000, 100}, {0x2000, 200}};
    return r;
}

// Which bytes of each record are enciphered: the whole blocks at the start of
// each unit, nothing else.
TEST(CameraRecordCipher, WholeBlocksOfEachUnitAreEnciphered) {
    // Box hits and fragments go after the 256-byte header of Attr001, so their cases write at 256;
    // the other kinds start their files at 0.
    const BoxHitRecord hit{kBoxFtyp, 0x12345678, 0x40};
    const FragmentRecord run{1, 0xABCDEF, 4000};
    CandidateRecord one{0x5000, 0x300, 0x4F00, 100, 160, {{0x30, 1000}}};
    CandidateRecord four = one;
    four.samples = {{0x30, 1}, {0x40, 2}, {0x50, 3}, {0x60, 4}};
    FastFileRecord fast{{kBoxFtyp, 0x100, 0x20}, {kBoxMdat, 0x120, 0x1000}, 0x1120, 0x200, 0x1220, 7, 9};
    FastFileRecord graded = fast;
    graded.fileClass = 32;
    FileRecord rebuilt{0x84, 0x5000, 0x300, 0x4F00, 100, 160, {{0x30, 0x9000, 1000}}, {}};

    // A 20-byte box entry of 4-byte type, 8-byte offset and 8-byte extent; only its first 16 bytes
    // form a whole block.
    auto box = [](uint32_t type, uint64_t off, uint64_t ext) {
        Bytes b;
        PutLE(b, type, 4), PutLE(b, off, 8), PutLE(b, ext, 8);
        return b;
    };
    // 1 + 8 + 4 + 3 bytes of zero padding make exactly one 16-byte block.
    Bytes fragmentPlain = {1};
    PutLE(fragmentPlain, 0xABCDEF, 8), PutLE(fragmentPlain, 4000, 4), PutLE(fragmentPlain, 0, 3);
    // The first field is the record's length: 36 bytes of head plus 12 for each sample, 48 for one
    // sample and 84 for four.
    auto candidate = [](const CandidateRecord& c) {
        Bytes b;
        PutLE(b, 36 + 12 * c.samples.size(), 4), PutLE(b, c.moovOffset, 8), PutLE(b, c.moovSize, 8);
        PutLE(b, c.dataEnd, 8), PutLE(b, c.startTime, 4), PutLE(b, c.endTime, 4);
        for (const auto& s : c.samples) PutLE(b, s.fileOffset, 8), PutLE(b, s.size, 4);
        return b;
    };
    Bytes fastPlain = box(kBoxFtyp, 0x100, 0x20);
    for (uint8_t x : box(kBoxMdat, 0x120, 0x1000)) fastPlain.push_back(x);
    PutLE(fastPlain, 0x1120, 8), PutLE(fastPlain, 0x200, 8), PutLE(fastPlain, 0x1220, 8);
    PutLE(fastPlain, 7, 4), PutLE(fastPlain, 9, 4);
    // The class in the top byte of the file size.
    Bytes gradedPlain = fastPlain;
    // The file size 0x1220 is the third eight-byte field after the two 20-byte boxes, bytes 56 to
    // 63, so its top byte is byte 63.
    gradedPlain[63] = 32;
    Bytes rawPlain;
    // Total 61: a 37-byte head of length, kind byte, two zero offsets, dataEnd 300 and eight more
    // zero bytes, then two 12-byte chunks of offset and size.
    PutLE(rawPlain, 61, 4), rawPlain.push_back(1), PutLE(rawPlain, 0, 8), PutLE(rawPlain, 0, 8);
    PutLE(rawPlain, 300, 8);
    PutLE(rawPlain, 0, 8), PutLE(rawPlain, 0x1000, 8), PutLE(rawPlain, 100, 4), PutLE(rawPlain, 0x2000, 8);
    PutLE(rawPlain, 200, 4);
    Bytes rebuiltPlain;
    // Total 57: the same 37-byte head, then one 20-byte sample entry of two 8-byte values and a
    // 4-byte size.
    PutLE(rebuiltPlain, 57, 4), rebuiltPlain.push_back(0x84), PutLE(rebuiltPlain, 0x5000, 8);
    PutLE(rebuiltPlain, 0x300, 8), PutLE(rebuiltPlain, 0x4F00, 8), PutLE(rebuiltPlain, 100, 4);
    PutLE(rebuiltPlain, 160, 4), PutLE(rebuiltPlain, 0x30, 8), PutLE(rebuiltPlain, 0x9000, 8);
    PutLE(rebuiltPlain, 1000, 4);
    // A 16-bit count, then for each signature a 32-bit length and its bytes: 10 bytes here, too
    // few for any block.
    const Bytes referenceOne = {1, 0, 4, 0, 0, 0, 0x41, 0x01, 0x42, 0x01};
    // 2 + 4 + 6 + 4 + 8 = 24 bytes, of which only the first 16 form a block.
    Bytes referenceTwo = {2, 0, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

    // Block offsets follow from the lengths above: a 36- or 37-byte head holds blocks at 0 and 16,
    // a sample list starts its own blocks (36, 52 and 68 for four 12-byte samples), and a tail
    // under 16 bytes, such as one 12-byte sample or the 8 bytes of fast-file times, stays plain.
    const std::vector<CipherCase> cases = {
        {"box hit", CameraTaskFileSet::kAttr001, 256,
         [&](CameraTaskFileSet& s) { int64_t p = 256; return WriteBoxHitRecords(s, p, {hit}); },
         box(kBoxFtyp, 0x12345678, 0x40), {0}},
        {"fragment", CameraTaskFileSet::kAttr001, 256,
         [&](CameraTaskFileSet& s) { int64_t p = 256; return WriteFragmentRecords(s, p, {run}); }, fragmentPlain, {0}},
        {"candidate of one sample", CameraTaskFileSet::kAttr002, 0,
         [&](CameraTaskFileSet& s) { int64_t p = 0; return WriteCandidateRecord(s, p, one); }, candidate(one),
         {0, 16}},
        {"candidate of four samples", CameraTaskFileSet::kAttr002, 0,
         [&](CameraTaskFileSet& s) { int64_t p = 0; return WriteCandidateRecord(s, p, four); }, candidate(four),
         {0, 16, 36, 52, 68}},
        {"fast file", CameraTaskFileSet::kAttr004, 0,
         [&](CameraTaskFileSet& s) { int64_t p = 0; return WriteFastFileRecord(s, p, fast); }, fastPlain,
         {0, 16, 32, 48}},
        {"fast file with its class", CameraTaskFileSet::kAttr004, 0,
         [&](CameraTaskFileSet& s) { int64_t p = 0; return WriteFastFileRecord(s, p, graded); }, gradedPlain,
         {0, 16, 32, 48}},
        {"raw stream of two chunks", CameraTaskFileSet::kAttr004, 0,
         [&](CameraTaskFileSet& s) { int64_t p = 0; return WriteFileRecord(s, p, RawStream()); }, rawPlain,
         {0, 16, 37}},
        {"rebuilt file of one sample", CameraTaskFileSet::kAttr004, 0,
         [&](CameraTaskFileSet& s) { int64_t p = 0; return WriteFileRecord(s, p, rebuilt); }, rebuiltPlain,
         {0, 16, 37}},
        {"reference of one short signature", CameraTaskFileSet::kAttr003, 0,
         [&](CameraTaskFileSet& s) { return WriteReferenceRecord(s, {{0x41, 0x01, 0x42, 0x01}}); }, referenceOne,
         {}},
        {"reference of two signatures", CameraTaskFileSet::kAttr003, 0,
         [&](CameraTaskFileSet& s) {
             return WriteReferenceRecord(s, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, 8}});
         },
         referenceTwo, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraTask t;
        t.NewTask(2);
        CameraTaskFileSet& set = t.OpenFreshTaskFiles();
        // Closing before reading makes sure every byte written reached the file.
        ASSERT_TRUE(c.write(set));
        set.CloseFiles();
        const Bytes file = fixtures::ReadAll(t.TaskFile(CameraTaskFileSet::FileName(c.file)));
        // The file holds exactly the record after its start, with nothing padded out to the block
        // size.
        ASSERT_EQ(file.size(), size_t(c.at) + c.plain.size());
        Bytes expected = c.plain;
        // Enciphers the chosen blocks of the plain layout in place with the key OpenFreshTaskFiles
        // expanded, to match what the writer stored.
        for (int b : c.blocks) AesEncryptBlock(t.engine->aes, &expected[size_t(b)], &expected[size_t(b)]);
        EXPECT_EQ(Bytes(file.begin() + c.at, file.end()), expected);
    }
    // Read back, the class and the size are apart again.
    EXPECT_EQ(FastFileRecord::Unpack(gradedPlain.data()), graded);
}

// The times of a fast-file record stay readable without the key.
TEST(CameraRecordCipher, FastFileTimesArePlain) {
    CameraTask t;
    t.NewTask(1);
    CameraTaskFileSet& set = t.OpenFreshTaskFiles();
    int64_t p = 0;
    FastFileRecord r;
    r.startTime = 3786912000u;
    r.endTime = 3786912060u;
    ASSERT_TRUE(WriteFastFileRecord(set, p, r));
    set.CloseFiles();
    const Bytes file = fixtures::ReadAll(t.TaskFile("Attr004.map"));
    // 72 bytes are 64 enciphered ones plus the two 4-byte times, which lie at 64 to 71 in
    // little-endian order.
    ASSERT_EQ(file.size(), 72u);
    EXPECT_EQ(Bytes(file.begin() + 64, file.end()), (Bytes{0x00, 0xB1, 0xB7, 0xE1, 0x3C, 0xB1, 0xB7, 0xE1}));
}

}  // namespace
