#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "devices/source.h"
#include "fixtures/test_support.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 7 + i / 251) & 0xFF);
    return v;
}

struct ImageSource {
    fixtures::TempDir dir;
    std::vector<uint8_t> bytes;
    SourceDevice device;
    SourceHandle handle;

    explicit ImageSource(size_t size) : bytes(Pattern(size)) {
        device.kind = kSourceKindImage;
        device.name = dir.File("disk.img");
        fixtures::WriteAll(device.name, bytes);
        ::chmod(device.name.c_str(), 0444);
        OpenSourceDevice(handle, device, GENERIC_READ | GENERIC_WRITE);
    }
};

}  // namespace

TEST(ReadDeviceBytes, DeliversTheRequestedRangeAlignedOrNot) {
    ImageSource src(8192);
    ASSERT_EQ(src.handle.status, kSourceOk);
    ASSERT_EQ(src.handle.kind, kSourceKindImage);
    struct Case {
        int64_t offset;
        int32_t length;
    } cases[] = {
        {1000, 10},    // inside one sector
        {510, 1030},   // head, middle, tail
        {0, 100},      // tail only
        {512, 1024},   // aligned
        {100, 412},    // head ending on a sector edge
        {7000, 1192},  // tail up to the end of the image
        {1, 8190},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(size_t(c.length), 0xEE);
        EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, c.offset, buf.data(), c.length), kSourceOk);
        EXPECT_EQ(0, std::memcmp(buf.data(), src.bytes.data() + c.offset, size_t(c.length)))
            << c.offset << "+" << c.length;
    }
}

TEST(ReadDeviceBytes, ShortReadsSucceedAndLeaveTheRest) {
    ImageSource src(6000);
    // Aligned: the bytes past the end keep the caller's content.
    std::vector<uint8_t> buf(4096, 0xAA);
    EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, 4096, buf.data(), 4096), kSourceOk);
    EXPECT_EQ(0, std::memcmp(buf.data(), src.bytes.data() + 4096, 1904));
    for (size_t i = 1904; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA) << i;

    // Unaligned: the missing bytes of the last sector arrive as zeros.
    std::vector<uint8_t> buf2(200, 0xAA);
    EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, 5900, buf2.data(), 200), kSourceOk);
    EXPECT_EQ(0, std::memcmp(buf2.data(), src.bytes.data() + 5900, 100));
    for (size_t i = 100; i < buf2.size(); ++i) ASSERT_EQ(buf2[i], 0) << i;
}

// The bytes that came from the source, counted from the start of the request.
TEST(ReadDeviceBytes, DeliveredCountsTheBytesFromTheSource) {
    ImageSource src(6000);
    struct Case {
        int64_t offset;
        int32_t length;
        int32_t delivered;
    } cases[] = {
        {0, 4096, 4096},      // aligned, whole
        {4096, 4096, 1904},   // aligned, the image ends
        {100, 1000, 1000},    // head and middle
        {5900, 200, 100},     // inside the last sector
        {4000, 2000, 2000},   // up to the very end
        {3000, 3656, 3000},   // the middle read comes short
        {3000, 3100, 3000},   // the tail sector comes short
        {510, 1030, 1030},    // head, middle, tail
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(size_t(c.length), 0xEE);
        int32_t delivered = -1;
        EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, c.offset, buf.data(), c.length, &delivered), kSourceOk)
            << c.offset << "+" << c.length;
        EXPECT_EQ(delivered, c.delivered) << c.offset << "+" << c.length;
        EXPECT_EQ(0, std::memcmp(buf.data(), src.bytes.data() + c.offset, size_t(c.delivered)))
            << c.offset << "+" << c.length;
    }
    int32_t delivered = -1;
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, 6144, buf.data(), 512, &delivered), kSourceFailed);
    EXPECT_EQ(delivered, 0);
}

TEST(ReadDeviceBytes, FailuresSetTheStatusAndTheRequestOffset) {
    ImageSource src(6000);
    std::vector<uint8_t> buf(512, 0x55);
    struct Case {
        int64_t offset;
        int32_t length;
    } cases[] = {{6144, 512}, {6144, 10}, {1 << 20, 4096}, {512, 0}, {100, -5}, {-512, 512}};
    for (const auto& c : cases) {
        src.handle.status = kSourceOk;
        EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, c.offset, buf.data(), c.length), kSourceFailed)
            << c.offset << "+" << c.length;
        EXPECT_EQ(src.handle.failedOffset, c.offset);
    }
    for (uint8_t b : buf) ASSERT_EQ(b, 0x55);
    // The handle stays open and the next read works.
    EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, 0, buf.data(), 512), kSourceOk);
}

// The export reads into a buffer it keeps between chunks: whatever was not
// read (past the end, unreadable, never asked) must come out as zeros, never as
// the bytes of an earlier chunk.
TEST(ReadSourceZeroFilled, LeavesNothingOfTheBufferBehind) {
    ImageSource src(8000);
    static int64_t badFrom = 0, badTo = 0;
    platform::RawDevice::SetFaultHookForTesting(
        [](const std::string&, int64_t offset, int64_t length) { return offset < badTo && offset + length > badFrom; });
    struct Case {
        uint64_t offset;
        int32_t length;
        int64_t badFrom, badTo;  // reads touching it fail
        int64_t returned;
        std::vector<UnreadableRange> unreadable;
    } cases[] = {
        {0, 4096, 0, 0, 4096, {}},
        {7680, 1024, 0, 0, 320, {}},                 // whole sectors, the image ends
        {8192, 512, 0, 0, 0, {}},                    // past the end
        {7900, 200, 0, 0, 100, {}},                  // not on a sector, the image ends
        {1024, 2048, 1536, 2048, 2048, {{1536, 512}}},  // one sector unreadable
        {100, 1000, 0, 512, 1000, {{100, 412}}},      // the first sector, not on a border
        {UINT64_MAX - 100, 50, 0, 0, 0, {}},         // no file reaches there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        badFrom = c.badFrom, badTo = c.badTo;
        std::vector<uint8_t> buf(size_t(c.length), 0xEE);
        std::vector<UnreadableRange> unreadable;
        EXPECT_EQ(ReadSourceZeroFilled(src.handle, &src.device, c.offset, buf.data(), c.length, &unreadable),
                  c.returned);
        EXPECT_EQ(unreadable, c.unreadable);
        for (int64_t i = 0; i < c.length; ++i) {
            const uint64_t at = c.offset + uint64_t(i);
            const bool read = at < src.bytes.size() && !(int64_t(at) >= c.badFrom && int64_t(at) < c.badTo);
            ASSERT_EQ(buf[size_t(i)], read ? src.bytes[at] : 0) << i;
        }
    }
    platform::RawDevice::SetFaultHookForTesting(nullptr);
}

TEST(ReadDeviceBytes, ClosedHandleReadsNothingAndKeepsOk) {
    ImageSource src(4096);
    CloseSourceDevice(src.handle);
    EXPECT_EQ(src.handle.kind, kSourceKindNone);
    src.handle.status = kSourceOk;
    std::vector<uint8_t> buf(512, 0x77);
    EXPECT_EQ(ReadDeviceBytes(src.handle, &src.device, 0, buf.data(), 512), kSourceOk);
    for (uint8_t b : buf) ASSERT_EQ(b, 0x77);
    CloseSourceDevice(src.handle);  // harmless twice
}

TEST(OpenSourceDevice, FailuresLeaveTheHandleClosed) {
    fixtures::TempDir dir;
    SourceHandle h;
    SourceDevice missing;
    missing.kind = kSourceKindImage;
    missing.name = dir.File("nope.img");
    OpenSourceDevice(h, missing);
    EXPECT_EQ(h.status, kSourceFailed);
    EXPECT_EQ(h.kind, kSourceKindNone);

    SourceDevice noDrive;
    noDrive.kind = kSourceKindDrive;
    noDrive.number = 254;
    noDrive.devicePath = "";
    platform::BlockDeviceRoots roots{dir.Str(), dir.Str(), dir.Str()};
    platform::SetDefaultBlockDeviceRoots(roots);
    OpenSourceDevice(h, noDrive);
    platform::SetDefaultBlockDeviceRoots(platform::BlockDeviceRoots{});
    EXPECT_EQ(h.status, kSourceFailed);
    EXPECT_EQ(h.kind, kSourceKindNone);

    SourceDevice unknownKind;
    unknownKind.kind = 7;
    unknownKind.name = dir.Str();
    OpenSourceDevice(h, unknownKind);
    EXPECT_EQ(h.status, kSourceFailed);
}

TEST(OpenSourceDevice, ReadOnlyImageOpensAndReportsItsSize) {
    ImageSource src(6000);
    EXPECT_EQ(src.handle.status, kSourceOk);
    EXPECT_EQ(GetSourceFileSize(src.handle), 6000);
}
