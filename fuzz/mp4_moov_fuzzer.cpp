// The movie-header readers alone: the first 8 bytes are the file length given to
// them (little-endian; negative and huge ones too), the rest is the "moov" box;
// for a fragmented header, the bytes after it are a movie fragment.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/bytes.h"
#include "media/mp4_reader.h"
#include "media/reference_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size - 8 > size_t(INT32_MAX)) return 0;
    const int64_t fileLength = int64_t(ReadLE64(data));
    // A copy of exactly the box's bytes, so that a read past them is caught.
    std::vector<uint8_t> moov(data + 8, data + size);
    const size_t boxSize = moov.size() >= 8 ? std::min<size_t>(ReadBE32(moov.data()), moov.size()) : 0;
    FragmentedMovie movie;
    if (ReadFragmentedMovie(moov.data(), boxSize, movie)) {
        const std::vector<uint8_t> moof(moov.begin() + long(boxSize), moov.end());
        const uint64_t file = fileLength > 0 ? uint64_t(fileLength) : UINT64_MAX;
        uint64_t budget = 1u << 16;
        std::map<uint32_t, uint64_t> reached;
        ReferenceReadWork work;
        const ClipFragment f = ReadClipFragment(moof.data(), moof.size(), boxSize, movie, file, reached, budget, work);
        const uint64_t listed = f.pictures.size() + f.others.size();
        if (listed > (1u << 16) || budget + listed != (1u << 16) || movie.extends.size() > kMaxTrackExtends)
            std::abort();
    }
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
