// The movie-header reader alone: the first 8 bytes are the file length given to
// it (little-endian; negative and huge ones too), the rest is the "moov" box.
#include <cstdint>
#include <cstdlib>

#include "media/mp4_reader.h"
#include "common/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size - 8 > size_t(INT32_MAX)) return 0;
    const int64_t fileLength = int64_t(ReadLE64(data));
    // A copy of exactly the box's bytes, so that a read past them is caught.
    std::vector<uint8_t> moov(data + 8, data + size);
    CMp4Reader reader;
    if (reader.ParseMoov(moov.data(), int(moov.size()), fileLength) != 0) return 0;
    // What the callers rely on: samples ascending, inside the file, one per offset.
    int64_t last = -1;
    for (const auto& [offset, length] : reader.sampleMap) {
        if (offset <= last || offset < 0 || (fileLength >= 0 && offset + int64_t(length) > fileLength)) std::abort();
        if (reader.sampleMap.find(offset) == reader.sampleMap.end()) std::abort();
        last = offset;
    }
    if (reader.sampleMap.size() > moov.size() + (size_t(1) << 20) && reader.sampleMap.size() > size_t(fileLength))
        std::abort();
    return 0;
}
