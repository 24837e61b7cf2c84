// Movie headers of the other codec than the task's: the rebuild places none
// of their samples, so they are counted in a line instead of vanishing.
#include <vector>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "media/reference_reader.h"

uint8_t CCameraAnalyser::OtherCodecOf(const CandidateRecord& c) {
    if (c.moovSize < 8 || c.moovSize > kMaxMoov) return 0;
    std::vector<uint8_t> moov(size_t(c.moovSize));
    if (!ReadAt(c.moovOffset, moov.data(), int32_t(moov.size()))) return 0;
    bool hevc = false;
    std::array<ParameterSetList, 3> sets;
    if (!VideoEntrySets(moov.data(), moov.size(), hevc, sets)) return 0;
    const uint8_t codec = hevc ? 3 : 2;
    return codec == task_.task.streamCode ? 0 : codec;
}

void CCameraAnalyser::CountOtherCodec(const CandidateRecord& c) {
    if (const uint8_t codec = OtherCodecOf(c)) ++otherCodec_[codec == 3];
}

void CCameraAnalyser::OtherCodecLine() {
    const char* task = task_.task.streamCode == 3 ? "H265" : "H264";
    for (int k = 0; k < 2; ++k) {
        const int64_t n = otherCodec_[k];
        if (n == 0) continue;
        task_.PostStatus(kProgressLogLine, kStepRebuild, kColourRed, "Rebuild",
                         std::to_string(n) + (k ? " H.265 recording" : " H.264 recording") + (n == 1 ? "" : "s") +
                             " found; the task's CodeType is " + task + ": not rebuilt");
    }
    otherCodec_[0] = otherCodec_[1] = 0;
}
