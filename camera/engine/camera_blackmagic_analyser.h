#pragma once
#include "camera/engine/camera_camcorder_analyser.h"

// The analyser of the BlackMagic cameras: the camcorder analyser with frames
// that are NAL units behind a 4-byte big-endian length, whose header bytes
// begin with one of the model's signatures. Any frame starts or closes a raw
// stream, a rebuilt file starts with its "mdat" box, and raw streams are
// always packed.
class CBlackMagicAnalyser : public CCamcorderAnalyser {
public:
    explicit CBlackMagicAnalyser(CCameraTaskEngine& task);

protected:
    int64_t FrameTest(uint64_t pos, int64_t i, const uint8_t* b, int32_t read,
                      std::vector<FragmentRecord>& frames) override;
};
