/*
 * Maps an input file whole and read-only, and finds a top-level MP4 box by walking box headers
 * from offset zero. A box cut short by the end of the file is still returned, marked clipped, with
 * its size cut to the bytes the file holds.
 */
#include "repair/engine/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bytes.h"

MappedFile::MappedFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st{};
    // A file that cannot be stat'ed, or is not a regular file, stays unopened.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    size_ = size_t(st.st_size);
    opened_ = true;
    // An empty file counts as opened, with null data, because mmap takes no zero length.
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

bool FindTopLevelBox(const uint8_t* d, size_t n, uint32_t type, TopBoxPlace& out) {
    size_t at = 0;
    while (n - at >= 8) {
        uint64_t size = ReadBE32(d + at);
        size_t header = 8;
        // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of the
        // file.
        if (size == 1) {
            if (n - at < 16) return false;
            size = ReadBE64(d + at + 8);
            header = 16;
        } else if (size == 0) {
            size = n - at;
        }
        if (size < header) return false;
        const bool clipped = size > n - at;
        if (ReadLE32(d + at + 4) == type) {
            out = {at, header, clipped ? n - at : size_t(size), clipped};
            return true;
        }
        // A clipped box that is not the one sought ends the walk, since no header can follow it.
        if (clipped) return false;
        at += size_t(size);
    }
    return false;
}
