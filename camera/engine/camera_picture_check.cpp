#include <algorithm>
#include <cstdint>
#include <cstring>

#include "camera/engine/camera_stream_sets.h"
#include "common/bytes.h"
#include "media/reference_reader.h"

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

size_t CleanPicturesOfRun(uint8_t codec, const StreamParameterSets& sets,
                          const std::vector<std::vector<uint8_t>>& run, JudgeBudget& budget) {
    if ((codec != 2 && codec != 3) || run.empty()) return 0;
    const bool hevc = codec == 3;
    for (const std::vector<uint8_t>& p : run)
        if (PayForPicture(hevc, sets, p.data(), p.size(), 4, budget) == 0) return 0;
    ReferenceVideo video;
    video.hevc = hevc;
    video.lengthSize = 4;
    video.parameterSets = sets;
    PictureJudge judge(video);
    if (!judge.ready()) return 0;
    judge.Start();
    std::vector<bool> shown(run.size(), false), broken(run.size(), false);
    const PictureJudge::Shown out = [&](int64_t pts, bool ok, uint64_t) {
        if (pts < 0 || size_t(pts) >= run.size()) return;
        shown[size_t(pts)] = true;
        if (!ok) broken[size_t(pts)] = true;
    };
    std::vector<uint8_t> padded;
    for (size_t k = 0; k < run.size(); ++k) {
        padded.assign(run[k].size() + kJudgePadding, 0);
        std::copy(run[k].begin(), run[k].end(), padded.begin());
        const PictureJudge::Given g = judge.Give(padded.data(), run[k].size(), int64_t(k), false, true);
        if (g.refused || g.broken()) broken[k] = true;
        judge.Take(out);
    }
    judge.End(out);
    size_t clean = 0;
    for (size_t k = 0; k < run.size(); ++k) clean += shown[k] && !broken[k];
    return clean;
}
