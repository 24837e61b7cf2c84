#pragma once
// Input files of a job: mapped whole and read-only, and the top-level boxes
// of those that are MP4.
#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>

class MappedFile {
public:
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool opened() const { return opened_; }
    const uint8_t* data() const { return data_; }
    int fd() const { return fd_; }
    size_t size() const { return size_; }

private:
    int fd_ = -1;
    bool opened_ = false;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Reads a mapped file through a buffer that `pread` refills: touching fresh
// pages of a mapping costs far more than copying them. Ranges longer than
// the buffer come from the mapping.
class FileWindow {
public:
    FileWindow(const MappedFile& file, size_t capacity);
    // Bytes [at, at + n) of the file, which must hold them; valid until the
    // next call.
    const uint8_t* At(size_t at, size_t n);
    // Bytes from `offset` on are read again soon: a refill keeps them when
    // it can.
    void Keep(size_t offset) { keep_ = offset; }
    // Counts refills: pointers handed out before one no longer name the same bytes.
    uint64_t generation() const { return generation_; }

private:
    bool Refill(size_t at, size_t n);

    int fd_;
    const uint8_t* map_;
    size_t size_;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t start_ = 0, end_ = 0;  // file bytes the buffer holds
    size_t keep_ = 0;
    uint64_t generation_ = 0;
};

struct TopBoxPlace {
    size_t offset = 0;
    size_t header = 0;
    size_t size = 0;  // clipped to the file
    bool clipped = false;
    bool unsized = false;  // size 0: the box runs to the end of the file
};

// The box header at `at` and its type; false when its header is cut or its
// size does not hold the header.
bool BoxHeaderAt(const uint8_t* d, size_t n, size_t at, uint32_t& type, TopBoxPlace& out);
// Walks the top-level boxes; false when a box header does not read well
// before the box of `type` is found.
bool FindTopLevelBox(const uint8_t* d, size_t n, uint32_t type, TopBoxPlace& out);
