#include "devices/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

SourceHandle::~SourceHandle() { CloseSourceDevice(*this); }

void OpenSourceDevice(SourceHandle& h, const SourceDevice& d, uint32_t /*access*/) {
    h.status = kSourceOk;
    h.openError = 0;
    std::string path;
    if (d.kind == kSourceKindImage) {
        path = d.name;
    } else if (d.kind == kSourceKindDrive) {
        path = !d.devicePath.empty() ? d.devicePath
                                     : platform::DrivePathForNumber(d.number, platform::DefaultBlockDeviceRoots());
    }
    auto dev = std::make_unique<platform::RawDevice>();
    if (path.empty()) {
        h.status = kSourceFailed;
        h.openError = ENODEV;
        return;
    }
    if (!dev->OpenReadOnly(path)) {
        h.status = kSourceFailed;
        h.openError = errno;
        return;
    }
    h.device = std::move(dev);
    h.kind = d.kind;
}

void CloseSourceDevice(SourceHandle& h) {
    if ((h.kind == kSourceKindDrive || h.kind == kSourceKindImage) && h.device) {
        h.device.reset();
        h.kind = kSourceKindNone;
    }
}

namespace {

constexpr int64_t kSector = 512;

// One read as the system would do it: the bytes read, or -1 on an error or when
// 0 bytes come back (which only happens at or past the end of the source).
int64_t ReadOnce(SourceHandle& h, int64_t offset, void* buf, int64_t n) {
    const int64_t got = h.device->ReadAt(offset, buf, n);
    if (got == 0) h.failedAtEnd = true;
    return got > 0 ? got : -1;
}

}  // namespace

int32_t ReadDeviceBytes(SourceHandle& h, const SourceDevice*, int64_t offset, void* buffer, int32_t length,
                        int32_t* delivered) {
    h.status = kSourceOk;
    h.failedAtEnd = false;
    if (delivered) *delivered = 0;
    if ((h.kind != kSourceKindDrive && h.kind != kSourceKindImage) || !h.device) return h.status;
    auto fail = [&] {
        h.status = kSourceFailed;
        h.failedOffset = offset;
        if (delivered) *delivered = 0;
        return h.status;
    };
    if (length <= 0 || offset < 0 || buffer == nullptr) return fail();
    auto* out = static_cast<uint8_t*>(buffer);
    // Bytes from the start of the request that came from the source, up to the
    // first short read.
    int64_t valid = 0;
    bool shortRead = false;
    auto count = [&](int64_t wanted, int64_t got) {
        if (shortRead) return;
        valid += std::min(wanted, std::max<int64_t>(got, 0));
        shortRead = got < wanted;
    };

    if (offset % kSector == 0 && length % kSector == 0) {
        const int64_t got = ReadOnce(h, offset, out, length);
        if (got < 0) return fail();
        if (delivered) *delivered = int32_t(got);
        return h.status;
    }

    const int64_t r = offset % kSector;
    int64_t pos = offset;
    int64_t copied = 0;
    uint8_t sector[kSector];
    if (r > 0) {
        std::memset(sector, 0, sizeof sector);
        const int64_t got = ReadOnce(h, offset - r, sector, kSector);
        if (got < 0) return fail();
        const int64_t n = std::min<int64_t>(kSector - r, length);
        std::memcpy(out, sector + r, static_cast<size_t>(n));
        count(n, got - r);
        copied = n;
        pos = offset - r + kSector;
    }
    const int64_t k = length - copied;
    const int64_t m = k - (k % kSector);
    if (m > 0) {
        // Whole sectors go straight into the caller's buffer; what a short read
        // leaves out arrives as zeros.
        const int64_t got = ReadOnce(h, pos, out + copied, m);
        if (got < 0) return fail();
        if (got < m) std::memset(out + copied + got, 0, static_cast<size_t>(m - got));
        count(m, got);
        copied += m;
        pos += m;
    }
    const int64_t t = k % kSector;
    if (t > 0) {
        std::memset(sector, 0, sizeof sector);
        const int64_t got = ReadOnce(h, pos, sector, kSector);
        if (got < 0) return fail();
        std::memcpy(out + copied, sector, static_cast<size_t>(t));
        count(t, got);
    }
    if (delivered) *delivered = int32_t(valid);
    return h.status;
}

void AddUnreadableRange(std::vector<UnreadableRange>& ranges, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset) {
        ranges.back().length += length;
        return;
    }
    ranges.push_back({offset, length});
}

std::string UnreadableRangesText(const std::vector<UnreadableRange>& ranges) {
    constexpr size_t kListed = 64;
    std::string text;
    for (size_t i = 0; i < ranges.size() && i < kListed; ++i) {
        if (i > 0) text += ", ";
        text += "offset " + std::to_string(ranges[i].offset) + " length " + std::to_string(ranges[i].length);
    }
    if (ranges.size() > kListed) text += " and " + std::to_string(ranges.size() - kListed) + " more";
    return text;
}

int64_t ReadSourceZeroFilled(SourceHandle& h, const SourceDevice* d, uint64_t offset, uint8_t* buffer,
                             int32_t length, std::vector<UnreadableRange>* unreadable,
                             const std::function<bool()>& stopRequested) {
    if (length <= 0) return 0;
    // Offsets past the largest one a file can have are never read.
    if (offset > uint64_t(INT64_MAX) - uint64_t(length)) {
        std::memset(buffer, 0, size_t(length));
        return 0;
    }
    // A read of whole sectors writes only the bytes it returns, none when it
    // fails: the rest is zeroed after it. Any other read may leave bytes of its
    // first sector in the buffer, so the buffer is zeroed before it.
    const bool wholeSectors = offset % kSector == 0 && length % kSector == 0;
    if (!wholeSectors) std::memset(buffer, 0, size_t(length));
    int32_t got = 0;
    if (ReadDeviceBytes(h, d, int64_t(offset), buffer, length, &got) == kSourceOk) {
        const int32_t valid = std::clamp(got, 0, length);
        if (wholeSectors) std::memset(buffer + valid, 0, size_t(length - valid));
        return got;
    }
    if (wholeSectors) std::memset(buffer, 0, size_t(length));
    if (h.failedAtEnd) return 0;
    // One bad sector fails the whole read: read the sectors one by one so that
    // only those that fail become zeros. A bad area is crossed in a few reads:
    // past a run of failures the re-read jumps, further each time it fails. Once
    // the area is behind (a sector reads again, or the buffer ends) the bytes
    // jumped over are read sector by sector from both sides, back from its far
    // end and on from its near end, each until a sector fails: only the stretch
    // between the two and the sectors the jumps landed on that failed are lost.
    const uint64_t end = offset + uint64_t(length);
    auto stopped = [&] { return stopRequested && stopRequested(); };
    auto lose = [&](uint64_t from, uint64_t to) {
        std::memset(buffer + (from - offset), 0, size_t(to - from));
        if (unreadable) AddUnreadableRange(*unreadable, from, to - from);
    };
    auto readSector = [&](uint64_t at, uint64_t n, int32_t& got) {
        return ReadDeviceBytes(h, d, int64_t(at), buffer + (at - offset), int32_t(n), &got) == kSourceOk &&
               uint64_t(got) == n;
    };
    // Stop: the buffer from `at` on is zeros and not counted.
    auto stopAt = [&](uint64_t at) {
        std::memset(buffer + (at - offset), 0, size_t(end - at));
        return int64_t(at - offset);
    };
    // The bad area being crossed: where the jumps began, and the sectors read in
    // it that failed (the first jumped from, those landed on), ascending.
    std::optional<uint64_t> areaFrom;
    std::vector<UnreadableRange> failedIn;
    // The second pass over the area up to `to`; false when Stop came.
    auto readJumped = [&](uint64_t to) {
        const uint64_t from = *areaFrom;
        while (!failedIn.empty() && failedIn.back().offset >= to) failedIn.pop_back();
        // Back from the far end, over the sectors known to fail, until a read fails.
        uint64_t back = to, limit = from;
        size_t k = failedIn.size();
        while (back > from) {
            if (k > 0 && failedIn[k - 1].offset + failedIn[k - 1].length >= back) {
                back = std::min(back, failedIn[--k].offset);
                continue;
            }
            if (stopped()) return false;
            const uint64_t at = std::max(from, (back - 1) / kSector * kSector);
            int32_t got = 0;
            if (!readSector(at, back - at, got)) {
                limit = at;
                break;
            }
            back = at;
        }
        // On from the near end likewise, up to the sector the back-read failed on.
        uint64_t on = from;
        size_t i = 0;
        while (on < limit) {
            if (i < k && failedIn[i].offset <= on) {
                on = std::max(on, failedIn[i].offset + failedIn[i].length);
                ++i;
                continue;
            }
            if (stopped()) return false;
            const uint64_t n = std::min(on - on % kSector + kSector, limit) - on;
            int32_t got = 0;
            if (!readSector(on, n, got)) break;
            on += n;
        }
        on = std::min(on, back);
        for (size_t j = 0; j < i; ++j) lose(failedIn[j].offset, failedIn[j].offset + failedIn[j].length);
        if (on < back) lose(on, back);
        for (size_t j = k; j < failedIn.size(); ++j) lose(failedIn[j].offset, failedIn[j].offset + failedIn[j].length);
        areaFrom.reset();
        failedIn.clear();
        return true;
    };
    uint64_t pos = offset;
    int failures = 0;
    uint64_t skip = kFirstSkip;
    while (pos < end) {
        if (stopped()) return stopAt(areaFrom ? *areaFrom : pos);
        const uint64_t n = std::min<uint64_t>(pos - pos % kSector + kSector, end) - pos;
        int32_t got = 0;
        if (ReadDeviceBytes(h, d, int64_t(pos), buffer + (pos - offset), int32_t(n), &got) == kSourceOk) {
            if (areaFrom && !readJumped(pos)) return stopAt(*areaFrom);
            if (uint64_t(got) < n) return int64_t(pos - offset) + got;
            failures = 0;
            skip = kFirstSkip;
            pos += n;
            continue;
        }
        if (h.failedAtEnd) {
            if (!areaFrom) return int64_t(pos - offset);
            // The source ends inside the area: its second pass stops there.
            const uint64_t sourceEnd = std::clamp<uint64_t>(uint64_t(GetSourceFileSize(h)), *areaFrom, pos);
            if (!readJumped(sourceEnd)) return stopAt(*areaFrom);
            h.status = kSourceFailed;
            h.failedAtEnd = true;
            return int64_t(sourceEnd - offset);
        }
        if (++failures < kSkipAfterFailures) {
            lose(pos, pos + n);
            pos += n;
            continue;
        }
        // Jump to a sector border, the buffer's last sector at the most, so that
        // a bad area ending there is measured from its end too.
        if (!areaFrom) areaFrom = pos;
        failedIn.push_back({pos, n});
        const uint64_t lastSector = std::max(offset, (end - 1) / kSector * kSector);
        pos = std::max(pos + n, std::min(lastSector, (pos + n + skip) / kSector * kSector));
        skip = std::min(skip * 2, kLargestSkip);
    }
    if (areaFrom && !readJumped(end)) return stopAt(*areaFrom);
    h.status = kSourceOk;
    return length;
}

bool CopySourceRange(SourceHandle& h, const SourceDevice* d, uint64_t offset, int64_t length,
                     platform::TaskFile& out, const std::function<bool()>& stopRequested,
                     std::vector<UnreadableRange>* unreadable) {
    constexpr int64_t kCopyChunk = 0x100000;
    if (length <= 0) return true;
    const int64_t start = int64_t(std::min<uint64_t>(offset, uint64_t(INT64_MAX)));
    // A range of one chunk is copied whole; a longer one asks stopRequested before each chunk.
    const bool stoppable = length > kCopyChunk && stopRequested;
    // Chunks start on a sector (the first one at the sector of its first byte) and are
    // read straight into one buffer that the thread keeps between ranges.
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(size_t(kCopyChunk + 2 * kSector));
    std::vector<UnreadableRange> failed;
    for (int64_t done = 0; done < length;) {
        if (stoppable && stopRequested()) return true;
        const int64_t pos = start <= INT64_MAX - done ? start + done : INT64_MAX;
        const int64_t head = pos % kSector;
        const int64_t n = std::min(kCopyChunk - head, length - done);
        const int64_t request = (head + n + kSector - 1) / kSector * kSector;
        // Bytes that cannot be read reach the output as zeros, keeping the layout.
        failed.clear();
        ReadSourceZeroFilled(h, d, uint64_t(pos - head), buffer.data(), int32_t(request), &failed,
                             stoppable ? stopRequested : std::function<bool()>{});
        // Stop during the re-read of a bad chunk: the chunk is not written.
        if (stoppable && stopRequested()) return true;
        if (unreadable)
            for (const UnreadableRange& r : failed) {
                const uint64_t from = std::max<uint64_t>(r.offset, uint64_t(pos));
                const uint64_t to = std::min<uint64_t>(r.offset + r.length, uint64_t(pos) + uint64_t(n));
                if (from < to) AddUnreadableRange(*unreadable, from, to - from);
            }
        if (!out.Write(buffer.data() + head, n)) return false;
        done += n;
    }
    return true;
}

int64_t GetSourceFileSize(SourceHandle& h) {
    if (!h.device) return 0;
    int64_t s = h.device->Size();
    return s < 0 ? 0 : s;
}
