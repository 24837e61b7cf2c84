#include <algorithm>
#include <cstdint>
#include <cstring>

#include "camera/engine/camera_stream_sets.h"
#include "common/bytes.h"
#include "media/picture_decode.h"

namespace {

// The sets, then the sample's units, each behind a start code.
std::vector<uint8_t> AnnexBPicture(const StreamParameterSets& sets, const std::vector<uint8_t>& sample) {
    std::vector<uint8_t> out;
    for (const auto& list : sets)
        for (const auto& e : list.entries) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), e.begin(), e.end());
        }
    for (uint64_t p = 0; p + 4 <= sample.size();) {
        const uint64_t n = ReadBE32(&sample[p]);
        if (n > sample.size() - p - 4) break;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), sample.begin() + long(p + 4), sample.begin() + long(p + 4 + n));
        p += 4 + n;
    }
    return out;
}

DecodedPicture DecodePicture(uint8_t codec, const std::vector<uint8_t>& bytes) {
    return DecodeAnnexBPicture(codec == 3, bytes, true);
}

}  // namespace

bool PictureDecodesClean(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample) {
    if (codec != 2 && codec != 3) return false;
    const DecodedPicture d = DecodeAnnexBPicture(codec == 3, AnnexBPicture(sets, sample), false);
    return d.frames > 0 && !d.damaged;
}

bool KeyPictureDecodes(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample) {
    if (codec != 2 && codec != 3) return false;
    const DecodedPicture whole = DecodePicture(codec, AnnexBPicture(sets, sample));
    if (whole.frames == 0 || whole.damaged) return false;
    // A sequence set of a smaller picture is filled before the slice's data
    // ends, and the H.265 decoder says nothing of the bytes left: the picture
    // must change when the last quarter of its last slice is cut off.
    uint64_t lastAt = 0, last = 0;
    for (uint64_t p = 0; p + 4 <= sample.size();) {
        const uint64_t n = ReadBE32(&sample[p]);
        if (n > sample.size() - p - 4) break;
        lastAt = p;
        last = n;
        p += 4 + n;
    }
    if (last < 64) return true;
    std::vector<uint8_t> shorter(sample.begin(), sample.begin() + long(lastAt + 4 + last - last / 4));
    WriteBE32(&shorter[lastAt], uint32_t(last - last / 4));
    const DecodedPicture cut = DecodePicture(codec, AnnexBPicture(sets, shorter));
    return cut.frames == 0 || cut.pixels != whole.pixels;
}
