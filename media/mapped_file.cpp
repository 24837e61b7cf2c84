/*
 * Opens input files read-only and maps them whole, reads them through a pread-filled buffer, and
 * finds top-level MP4 boxes. MappedFile owns the descriptor and mapping; FileWindow borrows both,
 * serves ranges from its page-aligned buffer and falls back to the mapping for long or far reads.
 * BoxHeaderAt reads one box header and FindTopLevelBox walks headers from offset 0.
 */
#include "media/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/bytes.h"

MappedFile::MappedFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of child processes.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st{};
    // A file that is not regular stays unopened; its descriptor is closed by the destructor.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    size_ = size_t(st.st_size);
    opened_ = true;
    // An empty file counts as opened with no mapping, as a zero-length mmap fails; data() stays
    // null.
    if (size_ == 0) return;
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) {
        opened_ = false;
        size_ = 0;
        return;
    }
    // Read front to back, once.
    ::madvise(m, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const uint8_t*>(m);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
}

namespace {
constexpr size_t kPage = 4096;
}  // namespace

FileWindow::FileWindow(const MappedFile& file, size_t capacity)
    : fd_(file.fd()), map_(file.data()), size_(file.size()), capacity_(std::max(capacity, kPage)) {}

const uint8_t* FileWindow::At(size_t at, size_t n) {
    // Written as two subtractions rather than at + n <= end_ so a huge at or n cannot wrap.
    if (buffer_ && at >= start_ && n <= end_ - start_ && at - start_ <= end_ - start_ - n) return buffer_.get() + (at - start_);
    // A glance far ahead or behind, at a length or a header, leaves the
    // window where the walk goes on.
    const bool far = at + n <= start_ || (at >= end_ && at - end_ >= capacity_);
    if (n > capacity_ || (far && n <= kPage && buffer_) || !Refill(at, n)) return map_ + at;
    return buffer_.get() + (at - start_);
}

bool FileWindow::Refill(size_t at, size_t n) {
    ++generation_;
    // Keep what is still wanted when it fits with the request.
    size_t from = std::min(at, keep_) & ~(kPage - 1);
    if (at + n - from > capacity_ + kPage) from = at & ~(kPage - 1);
    const size_t to = std::min(size_, from + capacity_ + kPage);
    if (!buffer_) buffer_ = std::unique_ptr<uint8_t[]>(new uint8_t[capacity_ + kPage]);
    size_t have = 0;
    // Bytes already held from the new start on are moved to the front; the ranges can overlap,
    // hence memmove.
    if (from >= start_ && from < end_) {
        have = end_ - from;
        std::memmove(buffer_.get(), buffer_.get() + (from - start_), have);
    }
    start_ = from;
    end_ = from + have;
    while (end_ < to) {
        const ssize_t got = ::pread(fd_, buffer_.get() + (end_ - start_), to - end_, off_t(end_));
        if (got < 0 && errno == EINTR) continue;
        // End of file or an error ends the read; the return says whether the whole request
        // arrived.
        if (got <= 0) break;
        end_ += size_t(got);
    }
    return at >= start_ && at + n <= end_;
}

bool BoxHeaderAt(const uint8_t* d, size_t n, size_t at, uint32_t& type, TopBoxPlace& out) {
    if (at > n || n - at < 8) return false;
    uint64_t size = ReadBE32(d + at);
    size_t header = 8;
    const bool unsized = size == 0;
    // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of the
    // data.
    if (size == 1) {
        if (n - at < 16) return false;
        size = ReadBE64(d + at + 8);
        header = 16;
    } else if (unsized) {
        size = n - at;
    }
    if (size < header) return false;
    // A box longer than the data left is cut to it and marked clipped.
    const bool clipped = size > n - at;
    type = ReadLE32(d + at + 4);
    out = {at, header, clipped ? n - at : size_t(size), clipped, unsized};
    return true;
}

bool FindTopLevelBox(const uint8_t* d, size_t n, uint32_t type, TopBoxPlace& out) {
    size_t at = 0;
    uint32_t t = 0;
    TopBoxPlace p;
    while (BoxHeaderAt(d, n, at, t, p)) {
        if (t == type) {
            out = p;
            return true;
        }
        // Nothing can follow a clipped box in the data, so the walk stops there.
        if (p.clipped) return false;
        at += p.size;
    }
    return false;
}
