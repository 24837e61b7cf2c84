// Re-reads of a failed read over bad areas: how many reads a bad area costs,
// which bytes are lost, and Stop between the sector reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "devices/source.h"
#include "fixtures/test_support.h"

namespace {

constexpr int64_t kMiB = 1 << 20;

uint8_t PatternByte(int64_t i) { return uint8_t((i * 7 + i / 251 + 1) & 0xFF); }

// Reads touching a bad area fail; every read is counted, and after `stopAfter`
// failed reads the stop flag is raised.
// With `landings` set, that many sectors fail where a jump lands: a sector read
// past the furthest one read so far, right after a sector read that failed.
struct Faults {
    std::vector<std::pair<int64_t, int64_t>> bad;  // [from, to)
    int64_t reads = 0;
    int64_t failed = 0;
    int64_t stopAfter = -1;
    int64_t readsAfterStop = 0;
    bool stop = false;
    int landings = 0;
    int64_t furthest = 0;
    bool sectorFailed = false;
};
Faults gFaults;

bool FailBadAreas(const std::string&, int64_t offset, int64_t length) {
    Faults& f = gFaults;
    ++f.reads;
    if (f.stop) ++f.readsAfterStop;
    bool fail = false;
    for (const auto& [from, to] : f.bad) fail = fail || (offset < to && offset + length > from);
    if (length == 512) {
        if (!fail && f.landings > 0 && f.sectorFailed && offset > f.furthest) {
            f.bad.emplace_back(offset, offset + length);
            --f.landings;
            fail = true;
        }
        f.furthest = std::max(f.furthest, offset + length);
        f.sectorFailed = fail;
    }
    if (fail && ++f.failed == f.stopAfter) f.stop = true;
    return fail;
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

// The bytes a jump passed over are read again once the bad area is behind,
// from both of its sides: sectors that fail where the jumps land, and bad
// stretches inside the jumped bytes, lose only themselves, in few failed reads;
// bad and good sectors mixed cost reads linear in the sectors.
TEST(SourceBadAreas, JumpedBytesAreReadAgainFromBothSides) {
    struct Case {
        const char* name;
        int64_t offset, length;
        std::vector<std::pair<int64_t, int64_t>> bad;
        int landings;       // sectors that fail where jumps land
        int64_t maxFailed;  // failed reads, the first whole read among them
        int64_t maxReads;
    } cases[] = {
        {"8 bad sectors, 5 failing landings", 0, 2 * kMiB, {{kMiB + 4096, kMiB + 8192}}, 5, 16, 4200},
        {"8 bad sectors, landings failing to the end of the read", 0, kMiB + kMiB / 2, {{kMiB, kMiB + 4096}}, 4, 16,
         3200},
        {"off a sector border, 8 bad sectors, 3 failing landings", 300, 3 * kMiB, {{4096, 8192}}, 3, 14, 6300},
        {"a bad stretch inside the jumped bytes", 0, 2 * kMiB,
         {{kMiB, kMiB + 4096}, {kMiB + 32768, kMiB + 40960}}, 0, 12, 4200},
        {"a bad MiB and failing landings after it", 0, 4 * kMiB, {{kMiB, 2 * kMiB}}, 2, 20, 8400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BadAreaSource src(5 * kMiB);
        gFaults = Faults{c.bad};
        gFaults.landings = c.landings;
        std::vector<uint8_t> buf(size_t(c.length), 0xEE);
        std::vector<UnreadableRange> unreadable;
        EXPECT_EQ(ReadSourceZeroFilled(src.handle, &src.device, uint64_t(c.offset), buf.data(), int32_t(c.length),
                                       &unreadable),
                  c.length);
        EXPECT_EQ(gFaults.landings, 0);
        // Failing sectors in order, joined where they meet, cut to the read.
        auto failing = gFaults.bad;
        std::sort(failing.begin(), failing.end());
        std::vector<UnreadableRange> expected;
        for (const auto& [from, to] : failing) {
            const int64_t a = std::max(from, c.offset), b = std::min(to, c.offset + c.length);
            if (a < b) AddUnreadableRange(expected, uint64_t(a), uint64_t(b - a));
        }
        EXPECT_EQ(unreadable, expected);
        // Only those bytes are zeros; all others read.
        size_t r = 0;
        for (int64_t i = 0; i < c.length; ++i) {
            const uint64_t at = uint64_t(c.offset + i);
            while (r < expected.size() && expected[r].offset + expected[r].length <= at) ++r;
            const bool lost = r < expected.size() && at >= expected[r].offset;
            ASSERT_EQ(buf[size_t(i)], lost ? 0 : PatternByte(int64_t(at))) << at;
        }
        EXPECT_LE(gFaults.failed, c.maxFailed);
        EXPECT_LE(gFaults.reads, c.maxReads);
    }
}

// A source that ends inside a bad area's jumps: the jumped bytes are read back
// from the end of the source, and the bytes past it are zeros, not counted.
TEST(SourceBadAreas, JumpedBytesAreReadBackFromTheEndOfTheSource) {
    struct Case {
        const char* name;
        int64_t size;
        std::vector<std::pair<int64_t, int64_t>> bad;
        int landings;
    } cases[] = {
        {"bad to the end of the source", kMiB + kMiB / 2, {{kMiB, kMiB + kMiB / 2}}, 0},
        {"8 bad sectors, a failing landing, then the end", kMiB + 100 * 1024, {{kMiB, kMiB + 4096}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BadAreaSource src(c.size);
        gFaults = Faults{c.bad};
        gFaults.landings = c.landings;
        std::vector<uint8_t> buf(size_t(2 * kMiB), 0xEE);
        std::vector<UnreadableRange> unreadable;
        EXPECT_EQ(ReadSourceZeroFilled(src.handle, &src.device, 0, buf.data(), int32_t(buf.size()), &unreadable),
                  c.size);
        EXPECT_EQ(gFaults.landings, 0);
        auto failing = gFaults.bad;
        std::sort(failing.begin(), failing.end());
        std::vector<UnreadableRange> expected;
        for (const auto& [from, to] : failing) AddUnreadableRange(expected, uint64_t(from), uint64_t(to - from));
        EXPECT_EQ(unreadable, expected);
        for (int64_t i = 0; i < int64_t(buf.size()); ++i) {
            bool lost = i >= c.size;
            for (const auto& [from, to] : failing) lost = lost || (i >= from && i < to);
            ASSERT_EQ(buf[size_t(i)], lost ? 0 : PatternByte(i)) << i;
        }
    }
}

// The worst layouts for the re-read: good and bad sectors alternating, and runs
// of 8 bad sectors (a jump each) between good ones. Each sector is read at most
// twice, and every bad one is lost.
TEST(SourceBadAreas, MixedGoodAndBadSectorsCostLinearReads) {
    struct Case {
        const char* name;
        int64_t badRun, goodRun;  // in sectors
    } cases[] = {
        {"one bad, one good", 1, 1},
        {"eight bad, one good", 8, 1},
        {"eight bad, eight good", 8, 8},
        {"nine bad, three good", 9, 3},
    };
    constexpr int64_t kLength = 2 * kMiB, kSectors = kLength / 512;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BadAreaSource src(kLength);
        Faults f;
        for (int64_t s = 0; s < kSectors; s += c.badRun + c.goodRun)
            f.bad.emplace_back(s * 512, std::min(s + c.badRun, kSectors) * 512);
        gFaults = f;
        std::vector<uint8_t> buf(size_t(kLength), 0xEE);
        std::vector<UnreadableRange> unreadable;
        EXPECT_EQ(ReadSourceZeroFilled(src.handle, &src.device, 0, buf.data(), int32_t(kLength), &unreadable),
                  kLength);
        int64_t badSectors = 0;
        for (const auto& [from, to] : f.bad) badSectors += (to - from) / 512;
        EXPECT_LE(gFaults.reads, kSectors + 1);
        EXPECT_LE(gFaults.failed, badSectors + 1);
        std::vector<bool> lost(size_t(kSectors), false);
        for (const UnreadableRange& r : unreadable)
            for (uint64_t at = r.offset; at < r.offset + r.length; at += 512) lost[size_t(at / 512)] = true;
        for (const auto& [from, to] : f.bad)
            for (int64_t at = from; at < to; at += 512) ASSERT_TRUE(lost[size_t(at / 512)]) << at;
        for (int64_t i = 0; i < kLength; ++i)
            ASSERT_EQ(buf[size_t(i)], lost[size_t(i / 512)] ? 0 : PatternByte(i)) << i;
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
