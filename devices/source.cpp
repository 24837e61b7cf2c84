#include "devices/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// One read as the system would do it: fails on an error or when 0 bytes come back,
// which only happens at or past the end of the source.
bool ReadOnce(SourceHandle& h, int64_t offset, void* buf, int64_t n) {
    const int64_t got = h.device->ReadAt(offset, buf, n);
    if (got == 0) h.failedAtEnd = true;
    return got > 0;
}

}  // namespace

int32_t ReadDeviceBytes(SourceHandle& h, const SourceDevice*, int64_t offset, void* buffer, int32_t length) {
    h.status = kSourceOk;
    h.failedAtEnd = false;
    if ((h.kind != kSourceKindDrive && h.kind != kSourceKindImage) || !h.device) return h.status;
    auto fail = [&] {
        h.status = kSourceFailed;
        h.failedOffset = offset;
        return h.status;
    };
    if (length <= 0 || offset < 0 || buffer == nullptr) return fail();
    auto* out = static_cast<uint8_t*>(buffer);

    if (offset % kSector == 0 && length % kSector == 0) {
        if (!ReadOnce(h, offset, out, length)) return fail();
        return h.status;
    }

    const int64_t r = offset % kSector;
    int64_t pos = offset;
    int64_t copied = 0;
    uint8_t sector[kSector];
    if (r > 0) {
        std::memset(sector, 0, sizeof sector);
        if (!ReadOnce(h, offset - r, sector, kSector)) return fail();
        int64_t n = std::min<int64_t>(kSector - r, length);
        std::memcpy(out, sector + r, static_cast<size_t>(n));
        copied = n;
        pos = offset - r + kSector;
    }
    const int64_t k = length - copied;
    const int64_t m = k - (k % kSector);
    if (m > 0) {
        std::vector<uint8_t> middle(static_cast<size_t>(m), 0);
        if (!ReadOnce(h, pos, middle.data(), m)) return fail();
        std::memcpy(out + copied, middle.data(), static_cast<size_t>(m));
        copied += m;
        pos += m;
    }
    const int64_t t = k % kSector;
    if (t > 0) {
        std::memset(sector, 0, sizeof sector);
        if (!ReadOnce(h, pos, sector, kSector)) return fail();
        std::memcpy(out + copied, sector, static_cast<size_t>(t));
    }
    return h.status;
}

bool CopySourceRange(SourceHandle& h, const SourceDevice* d, uint64_t offset, int64_t length,
                     platform::TaskFile& out, const std::function<bool()>& stopRequested) {
    constexpr int64_t kCopyChunk = 0x100000;
    if (length <= 0) return true;
    const int64_t start = int64_t(std::min<uint64_t>(offset, uint64_t(INT64_MAX)));
    if (length <= kCopyChunk) {
        std::vector<uint8_t> buf(size_t(length), 0);
        ReadDeviceBytes(h, d, start, buf.data(), int32_t(length));
        return out.Write(buf.data(), length);
    }
    std::vector<uint8_t> buf(static_cast<size_t>(kCopyChunk));
    const int64_t end = start > INT64_MAX - length ? INT64_MAX : start + length;
    for (int64_t pos = start; pos < end && !(stopRequested && stopRequested());) {
        std::fill(buf.begin(), buf.end(), 0);
        const int64_t n = std::min(kCopyChunk, end - pos);
        ReadDeviceBytes(h, d, pos, buf.data(), int32_t(n));
        if (!out.Write(buf.data(), n)) return false;
        pos += n;
    }
    return true;
}

int64_t GetSourceFileSize(SourceHandle& h) {
    if (!h.device) return 0;
    int64_t s = h.device->Size();
    return s < 0 ? 0 : s;
}
