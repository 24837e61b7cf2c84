#include <algorithm>
#include <cstdint>
#include <cstring>

#include "camera/engine/camera_stream_sets.h"
#include "common/bytes.h"

bool PictureDecodesClean(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample,
                         JudgeBudget& budget) {
    if (codec != 2 && codec != 3) return false;
    return JudgePicture(codec == 3, sets, sample.data(), sample.size(), 4, budget).Clean();
}

bool KeyPictureDecodes(uint8_t codec, const StreamParameterSets& sets, const std::vector<uint8_t>& sample,
                       JudgeBudget& budget) {
    if (codec != 2 && codec != 3) return false;
    const PictureVerdict whole = JudgePicture(codec == 3, sets, sample.data(), sample.size(), 4, budget, true);
    if (!whole.Clean()) return false;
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
    const PictureVerdict cut = JudgePicture(codec == 3, sets, shorter.data(), shorter.size(), 4, budget, true);
    // Not judged (stopped, or not paid for): not shown to decode.
    return cut.judged && (cut.frames == 0 || cut.luma != whole.luma);
}
