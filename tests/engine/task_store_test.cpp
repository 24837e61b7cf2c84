/*
 * Exercises the task map store behind CTaskEngine. A fixture points the engine at a temporary
 * folder, creates the task files and expands the AES key, and each test then writes through the
 * store and checks lengths, offsets and bytes. Clips are collected in memory by key. FlushClipMap
 * writes them as 37-byte records to Attr001.map after its 256-byte header, and writes 24-byte
 * index entries to Attr002.map. Enciphering works per record unit, covering only whole 16-byte AES
 * blocks from each unit's start, and reads decipher with the same unit size.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/aes.h"
#include "engine/task_engine.h"
#include "fixtures/test_support.h"

namespace {

// Order matters: the folder is set before ResetStatus, the files are created before any test
// writes, and the AES schedule is expanded from settings.taskKey, the same key the openssl check
// below hands to the tool.
struct StoreFixture {
    fixtures::TempDir dir;
    CTaskEngine engine;
    StoreFixture() {
        engine.head.taskFolder = dir.Str();
        engine.ResetStatus();
        EXPECT_EQ(engine.store->OpenTaskFiles(CTaskMapStore::kOpenCreate), 1);
        AesExpandKey(engine.aes, engine.settings.taskKey.data());
    }
    CTaskMapStore& store() { return *engine.store; }
};

// Builds a clip that ends 10 after its start and has a fixed 4096-byte size, so tests vary only
// the channel, start and file offset.
ClipRecord Clip(uint32_t channel, uint32_t start, int64_t offset) {
    ClipRecord c;
    c.startFlag = 1;
    c.channel = channel;
    c.startTime = start;
    c.endTime = start + 10;
    c.keyFramePos = 0;
    c.offset = offset;
    c.size = 4096;
    return c;
}

// Produces lower-case hex; the 3-byte buffer holds the two digits plus the terminator that
// snprintf writes.
std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

TEST(TaskStore, FlushGroupsClipsByKeyAfterTheHeader) {
    StoreFixture f;
    ASSERT_TRUE(f.store().WriteTaskHeader());
    // Both keys share the hour and differ only in channel. k2 is added first, yet the flush below
    // puts k1's group first.
    const uint64_t k1 = MakeClipKey(1, DateHourNumber(2021, 7, 9, 10));
    const uint64_t k2 = MakeClipKey(2, DateHourNumber(2021, 7, 9, 10));
    f.store().AddClip(k2, Clip(2, 300, 8192));
    f.store().AddClip(k1, Clip(1, 100, 0));
    f.store().AddClip(k1, Clip(1, 200, 4096));
    ASSERT_TRUE(f.store().FlushClipMap());
    EXPECT_TRUE(f.store().clipMap.empty());
    // A 256-byte header plus three 37-byte records gives 256 + 111 = 367, and the tracked write
    // offset equals the file length.
    EXPECT_EQ(f.store().writeOffsets[CTaskMapStore::kAttr001], 367);
    EXPECT_EQ(f.store().File(CTaskMapStore::kAttr001).Length(), 367);
    // Two distinct keys give two 24-byte index entries.
    ASSERT_EQ(f.store().File(CTaskMapStore::kAttr002).Length(), 48);

    uint8_t idx[48] = {};
    f.store().ReadDecipheredAt(f.store().File(CTaskMapStore::kAttr002), 0, idx, 48, kClipIndexRecordSize);
    // Each index entry holds key, start offset and byte length. k1's two records start right after
    // the header at 256 and span 74 bytes, so k2's group starts at 256 + 74 = 330 and spans 37.
    EXPECT_EQ(ClipIndexRecord::Unpack(idx), (ClipIndexRecord{k1, 256, 74}));
    EXPECT_EQ(ClipIndexRecord::Unpack(idx + 24), (ClipIndexRecord{k2, 330, 37}));

    uint8_t recs[111] = {};
    // Reads the three records as one run, deciphering in 37-byte units.
    f.store().ReadDecipheredAt(f.store().File(CTaskMapStore::kAttr001), 256, recs, 111, kClipRecordSize);
    EXPECT_EQ(ClipRecord::Unpack(recs).startTime, 100u);  // equal keys keep insertion order
    EXPECT_EQ(ClipRecord::Unpack(recs + 37).startTime, 200u);
    EXPECT_EQ(ClipRecord::Unpack(recs + 74), Clip(2, 300, 8192));

    // A second flush appends its own group for the same key; an empty flush writes nothing.
    f.store().AddClip(k1, Clip(1, 400, 12288));
    // The new k1 group lands at the old end, 367. The second, empty flush adds no entry, so the
    // index stays at 3 × 24 = 72 bytes.
    ASSERT_TRUE(f.store().FlushClipMap());
    ASSERT_TRUE(f.store().FlushClipMap());
    EXPECT_EQ(f.store().File(CTaskMapStore::kAttr002).Length(), 72);
    uint8_t idx3[24] = {};
    f.store().ReadDecipheredAt(f.store().File(CTaskMapStore::kAttr002), 48, idx3, 24, kClipIndexRecordSize);
    EXPECT_EQ(ClipIndexRecord::Unpack(idx3), (ClipIndexRecord{k1, 367, 37}));
}

TEST(TaskStore, ClipMapIsFullPastTheThreshold) {
    StoreFixture f;
    // The default of 1999999 is lowered to 3 so that a few clips can cross it.
    EXPECT_EQ(f.engine.clipFlushThreshold, 1999999u);
    f.engine.clipFlushThreshold = 3;
    for (uint32_t i = 0; i < 3; ++i) f.store().AddClip(MakeClipKey(1, i), Clip(1, i, i * 4096));
    // Reaching the threshold exactly is not full; the map must exceed it, here 4 > 3.
    EXPECT_FALSE(f.store().ClipMapFull());
    f.store().AddClip(MakeClipKey(1, 9), Clip(1, 9, 0));
    EXPECT_TRUE(f.store().ClipMapFull());
    EXPECT_EQ(f.store().clipMap.size(), 4u);
}

TEST(TaskStore, HeaderLayoutAndReadBack) {
    StoreFixture f;
    f.engine.head.parseType = 1;
    f.engine.head.videoType = 45;
    f.engine.head.blockSize = 0x100000;
    f.engine.head.startOffset = 0x1122334455LL;
    f.engine.head.length = 7;
    f.engine.head.resumePosition = 0x200000;
    f.engine.head.selectionOffset = 512;
    f.engine.head.fileType = "dav";
    ASSERT_TRUE(f.store().WriteTaskHeader());
    auto bytes = fixtures::ReadAll(f.dir.File("Attr001.map"));
    ASSERT_EQ(bytes.size(), 256u);
    // Layout as pinned here: byte 0 is parseType and byte 1 is videoType. blockSize follows as 4
    // little-endian bytes (0x100000 gives 00 00 10 00), then startOffset as 8 little-endian bytes
    // from offset 6.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 45);
    EXPECT_EQ(ToHex(&bytes[2], 4), "00001000");
    EXPECT_EQ(ToHex(&bytes[6], 8), "5544332211000000");
    // fileType starts at offset 38 as two-byte little-endian characters, so three characters fill
    // bytes 38 to 43 and the rest up to 256 must be zero.
    EXPECT_EQ(ToHex(&bytes[38], 6), "640061007600");
    for (size_t i = 44; i < 256; ++i) ASSERT_EQ(bytes[i], 0) << i;

    // Fields not checked byte by byte must still survive a pack and unpack round trip.
    TaskHeader h = TaskHeader::Unpack(bytes.data());
    EXPECT_EQ(h.resumePosition, 0x200000);
    EXPECT_EQ(h.selectionOffset, 512);
    EXPECT_EQ(h.fileType, "dav");
}

TEST(TaskStore, FileTypeFromAHeaderIsOneSafeExtension) {
    struct Case {
        std::string stored;
        std::string read;
    } cases[] = {{"mp4", "mp4"}, {"../../etc", "dav"}, {"a/b", "a"}, {"", "dav"}, {"h264\x01x", "h264"},
                 {std::string(200, 'x'), std::string(108, 'x')}};
    for (const auto& c : cases) {
        uint8_t buf[kTaskHeaderSize] = {};
        // Plants the name as two-byte characters at offset 38. At most 109 fit before the 256-byte
        // end (38 + 2 × 108 = 254). The cases show the reader cutting at the first character it
        // rejects, such as '/' or a control byte, keeping at most 108 characters, and using dav
        // when nothing is kept, as for an empty name or ../../etc.
        for (size_t i = 0; i < c.stored.size() && i < 109; ++i) buf[38 + 2 * i] = uint8_t(c.stored[i]);
        EXPECT_EQ(TaskHeader::Unpack(buf).fileType, c.read) << c.stored;
    }
}

TEST(TaskStore, CipherTouchesOnlyWholeBlocksAtUnitStarts) {
    StoreFixture f;
    std::vector<uint8_t> plain(48);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    auto buf = plain;
    // With unit 24 over 48 bytes, units start at 0 and 24 and each gets one whole block (bytes
    // 0–15 and 24–39). The 8-byte tails 16–23 and 40–47 stay plain.
    f.store().Encipher(buf.data(), 48, 24);
    EXPECT_NE(0, std::memcmp(buf.data(), plain.data(), 16));
    EXPECT_EQ(0, std::memcmp(buf.data() + 16, plain.data() + 16, 8));
    EXPECT_NE(0, std::memcmp(buf.data() + 24, plain.data() + 24, 16));
    EXPECT_EQ(0, std::memcmp(buf.data() + 40, plain.data() + 40, 8));

    // A length that ends inside a block leaves that block alone.
    buf = plain;
    // With unit 37 but length 30, only the unit at 0 starts. Block 0–15 fits, but block 16–31
    // would run past byte 30, so it is skipped.
    f.store().Encipher(buf.data(), 30, 37);
    EXPECT_NE(0, std::memcmp(buf.data(), plain.data(), 16));
    EXPECT_EQ(0, std::memcmp(buf.data() + 16, plain.data() + 16, 32));

    // Units below 16 leave the data plain.
    buf = plain;
    f.store().Encipher(buf.data(), 48, 8);
    EXPECT_EQ(buf, plain);
}

TEST(TaskStore, EncipheredRecordMatchesAnIndependentAes) {
    StoreFixture f;
    ClipRecord c = Clip(3, 0x12345678, 0x7000);
    uint8_t plain[37];
    c.Pack(plain);
    uint8_t buf[37];
    // plain is kept apart from buf so the on-disk bytes can be compared with untouched input,
    // whatever WriteEnciphered does to its buffer.
    std::memcpy(buf, plain, 37);
    ASSERT_TRUE(f.store().WriteEnciphered(f.store().File(CTaskMapStore::kAttr003), 0, buf, 37, 37));
    auto onDisk = fixtures::ReadAll(f.dir.File("Attr003.map"));
    ASSERT_EQ(onDisk.size(), 37u);
    // A 37-byte unit holds two whole blocks, so only bytes 32–36 reach the disk plain.
    EXPECT_EQ(0, std::memcmp(onDisk.data() + 32, plain + 32, 5));

    // Read back through the store.
    uint8_t back[37] = {};
    f.store().ReadDecipheredAt(f.store().File(CTaskMapStore::kAttr003), 0, back, 37, 37);
    EXPECT_EQ(ClipRecord::Unpack(back), c);

    // The first 32 bytes equal openssl's AES-128-ECB of the plain bytes under the task key.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    fixtures::WriteAll(f.dir.File("plain.bin"), std::vector<uint8_t>(plain, plain + 32));
    // -nopad keeps the output at exactly 32 bytes. The paths are single-quoted for the shell.
    std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + ToHex(f.engine.settings.taskKey.data(), 16) +
                      " -in '" + f.dir.File("plain.bin") + "' -out '" + f.dir.File("cipher.bin") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto expected = fixtures::ReadAll(f.dir.File("cipher.bin"));
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin(), onDisk.begin() + 32), expected);
}

TEST(TaskStore, OpenExistingIsAllOrNothing) {
    fixtures::TempDir dir;
    // Only three of the four task files exist, all empty.
    for (const char* n : {"Attr001.map", "Attr002.map", "Attr003.map"}) fixtures::WriteAll(dir.File(n), {});
    CTaskEngine engine;
    engine.head.taskFolder = dir.Str();
    engine.ResetStatus();
    EXPECT_EQ(engine.store->OpenTaskFiles(CTaskMapStore::kOpenExisting), 0);
    // kOpenExisting returns 0 and leaves none of the four files open, not even the three that
    // existed.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(engine.store->File(CTaskMapStore::FileId(i)).IsOpen());
}

TEST(TaskStore, WriteErrorsAreReported) {
    StoreFixture f;
    fixtures::RecordingTarget target;
    // Write errors are logged to the frame window, captured here.
    f.engine.head.frameWindow = &target;
    // Reopen the files read-only: every write fails.
    for (int i = 0; i < 2; ++i) {
        auto id = CTaskMapStore::FileId(i);
        ASSERT_TRUE(f.store().File(id).Open(f.dir.File(CTaskMapStore::FileName(id)), platform::TaskFile::ModeRead));
    }
    EXPECT_FALSE(f.store().WriteTaskHeader());
    f.store().AddClip(MakeClipKey(1, 1), Clip(1, 1, 0));
    EXPECT_FALSE(f.store().FlushClipMap());
    // The header write and the flush each log one line naming Attr001.map. The flush does not add
    // a second line for Attr002.map.
    EXPECT_EQ(target.LogTexts(), (std::vector<std::string>{"Failed to write task file Attr001.map",
                                                           "Failed to write task file Attr001.map"}));
}
