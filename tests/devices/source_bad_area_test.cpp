// Re-reads of a failed read over bad areas: how many reads a bad area costs,
// which bytes are lost, and Stop between the sector reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "devices/source.h"
#include "fixtures/test_support.h"

namespace {

constexpr int64_t kMiB = 1 << 20;

uint8_t PatternByte(int64_t i) { return uint8_t((i * 7 + i / 251 + 1) & 0xFF); }

// Reads touching a bad area fail; every read is counted, and after `stopAfter`
// failed reads the stop flag is raised.
struct Faults {
    std::vector<std::pair<int64_t, int64_t>> bad;  // [from, to)
    int64_t reads = 0;
    int64_t failed = 0;
    int64_t stopAfter = -1;
    int64_t readsAfterStop = 0;
    bool stop = false;
};
Faults gFaults;

bool FailBadAreas(const std::string&, int64_t offset, int64_t length) {
    Faults& f = gFaults;
    ++f.reads;
    if (f.stop) ++f.readsAfterStop;
    for (const auto& [from, to] : f.bad)
        if (offset < to && offset + length > from) {
            if (++f.failed == f.stopAfter) f.stop = true;
            return true;
        }
    return false;
}

struct BadAreaSource {
    fixtures::TempDir dir;
    SourceDevice device;
    SourceHandle handle;

    explicit BadAreaSource(int64_t size) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (int64_t i = 0; i < size; ++i) bytes[size_t(i)] = PatternByte(i);
        device.kind = kSourceKindImage;
        device.name = dir.File("disk.img");
        fixtures::WriteAll(device.name, bytes);
        ::chmod(device.name.c_str(), 0444);
        OpenSourceDevice(handle, device, GENERIC_READ);
        platform::RawDevice::SetFaultHookForTesting(FailBadAreas);
    }
    ~BadAreaSource() { platform::RawDevice::SetFaultHookForTesting(nullptr); }
};

}  // namespace

// A read over bad areas loses exactly the bad bytes, in a number of reads that
// grows with the count of bad areas and the good sectors, not with the bad ones:
// a bad MiB read sector by sector alone would cost 2048 failed reads.
TEST(SourceBadAreas, ReReadJumpsOverBadAreasAndLosesOnlyThem) {
    struct Case {
        const char* name;
        int64_t offset, length;
        std::vector<std::pair<int64_t, int64_t>> bad;
        int64_t maxFailed;  // failed reads, the first whole read among them
    } cases[] = {
        {"one bad sector", 0, kMiB, {{4096, 4608}}, 2},
        {"seven bad sectors: no jump yet", 0, kMiB, {{8192, 8192 + 7 * 512}}, 8},
        {"a bad MiB in the middle", 0, 4 * kMiB, {{kMiB, 2 * kMiB}}, 20},
        {"a bad MiB at the start, read off a sector border", 100, 2 * kMiB, {{0, kMiB}}, 20},
        {"bad to the end of the read", 0, 2 * kMiB, {{kMiB + 512, 3 * kMiB}}, 20},
        {"two bad areas", 0, 4 * kMiB, {{256 << 10, 768 << 10}, {2 * kMiB, 3 * kMiB}}, 40},
        {"the whole read bad", 0, 4 * kMiB, {{0, 4 * kMiB}}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BadAreaSource src(5 * kMiB);
        gFaults = Faults{c.bad};
        std::vector<uint8_t> buf(size_t(c.length), 0xEE);
        std::vector<UnreadableRange> unreadable;
        EXPECT_EQ(ReadSourceZeroFilled(src.handle, &src.device, uint64_t(c.offset), buf.data(), int32_t(c.length),
                                       &unreadable),
                  c.length);
        std::vector<UnreadableRange> expected;
        for (const auto& [from, to] : c.bad) {
            const int64_t a = std::max(from, c.offset), b = std::min(to, c.offset + c.length);
            if (a < b) expected.push_back({uint64_t(a), uint64_t(b - a)});
        }
        EXPECT_EQ(unreadable, expected);
        EXPECT_LE(gFaults.failed, c.maxFailed);
        for (int64_t i = 0; i < c.length; ++i) {
            const int64_t at = c.offset + i;
            bool bad = false;
            for (const auto& [from, to] : c.bad) bad = bad || (at >= from && at < to);
            ASSERT_EQ(buf[size_t(i)], bad ? 0 : PatternByte(at)) << at;
        }
    }
}

// Stop is asked between the sector reads: once it is raised no further read
// is made, and the bytes not yet dealt with are zeros, not counted unreadable.
// A chunked copy stops there without writing the chunk.
TEST(SourceBadAreas, StopEndsTheReReadBetweenSectors) {
    BadAreaSource src(3 * kMiB);
    const std::function<bool()> stop = [] { return gFaults.stop; };
    for (int64_t stopAfter : {2, 9, 12}) {
        SCOPED_TRACE(stopAfter);
        gFaults = Faults{{{kMiB, 2 * kMiB}}};
        gFaults.stopAfter = stopAfter;
        std::vector<uint8_t> buf(size_t(3 * kMiB), 0xEE);
        std::vector<UnreadableRange> unreadable;
        const int64_t done =
            ReadSourceZeroFilled(src.handle, &src.device, 0, buf.data(), int32_t(buf.size()), &unreadable, stop);
        EXPECT_EQ(gFaults.readsAfterStop, 0);
        EXPECT_GE(done, kMiB);
        EXPECT_LT(done, 2 * kMiB);
        for (const UnreadableRange& r : unreadable) EXPECT_LE(int64_t(r.offset + r.length), done);
        for (int64_t i = done; i < int64_t(buf.size()); ++i) ASSERT_EQ(buf[size_t(i)], 0) << i;
    }

    fixtures::TempDir out;
    platform::TaskFile file;
    ASSERT_TRUE(file.Open(out.File("copy.bin"), platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite));
    gFaults = Faults{{{kMiB + 4096, 2 * kMiB}}};
    gFaults.stopAfter = 3;
    std::vector<UnreadableRange> unreadable;
    EXPECT_TRUE(CopySourceRange(src.handle, &src.device, 0, 3 * kMiB, file, stop, &unreadable));
    EXPECT_EQ(gFaults.readsAfterStop, 0);
    file.Close();
    // The first chunk only: the one with the bad area was cut by Stop.
    EXPECT_EQ(fixtures::ReadAll(out.File("copy.bin")).size(), size_t(kMiB));
}
