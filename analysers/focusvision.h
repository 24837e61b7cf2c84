#pragma once
#include "analysers/wfs.h"

// Type 9: the WFS superblock; key frames 00 00 01 EC or ED with a 24-byte header
// (time at +12, length at +20), other frames E9 or EA.
class CFocusVisionAnalyser : public CWfsAnalyser {
public:
    explicit CFocusVisionAnalyser(CTaskEngine& engine);
    static FrameCodes Frames();
};
