#pragma once
// Input files of a job: mapped whole and read-only, and the top-level boxes
// of those that are MP4.
#include <cstddef>
#include <cstdint>
#include <string>

class MappedFile {
public:
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool opened() const { return opened_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    int fd_ = -1;
    bool opened_ = false;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

struct TopBoxPlace {
    size_t offset = 0;
    size_t header = 0;
    size_t size = 0;  // clipped to the file
    bool clipped = false;
};

// Walks the top-level boxes; false when a box header does not read well
// before the box of `type` is found.
bool FindTopLevelBox(const uint8_t* d, size_t n, uint32_t type, TopBoxPlace& out);
