#include "camera/engine/camera_blackmagic_analyser.h"

#include <algorithm>

#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"

namespace {

// The scan goes on this far into a frame, so that a unit inside it is found as
// well; never past the frame's end, where the next unit's length field stands.
constexpr int64_t kFrameStep = 16;

}  // namespace

CBlackMagicAnalyser::CBlackMagicAnalyser(CCameraTaskEngine& task) : CCamcorderAnalyser(task) {
    keyFramesCut_ = false;
    packAlways_ = true;
    rebuiltFtyp_ = false;
}

int64_t CBlackMagicAnalyser::FrameTest(uint64_t pos, int64_t i, const uint8_t* b, int32_t read,
                                       std::vector<FragmentRecord>& frames) {
    if (!MatchesSignature(b + i + 4, int64_t(read) - i - 4)) return i + 1;
    // A length that no frame of this task can have is damage, not a frame; the
    // fragment holds the unit with its length field.
    const uint32_t length = ReadBE32(b + i);
    if (length == 0 || length > task_.settings.videoInfo || length > UINT32_MAX - 4) return i + 1;
    // Nor is a unit that runs past the end of the source.
    const uint64_t at = pos + uint64_t(i);
    const uint64_t sourceSize = uint64_t(SourceSize());
    if (at > sourceSize || uint64_t(length) + 4 > sourceSize - at) return i + 1;
    // Every frame is of kind 0: units of one length back to back share a record.
    AppendRun(frames, {0, pos + uint64_t(i), length + 4}, 0);
    task_.progress.counter1 = AddCapped(task_.progress.counter1, uint64_t(length) + 4);
    task_.progress.counter2 += 1;
    return i + std::min<int64_t>(kFrameStep, int64_t(length) + 4);
}
