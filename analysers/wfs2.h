#pragma once
#include "analysers/wfs.h"

// Type 8: the WFS superblock; key frames 00 00 01 FD, other video frames FC.
class CWfs2Analyser : public CWfsAnalyser {
public:
    explicit CWfs2Analyser(CTaskEngine& engine);
    // The frame codes of types 8 and 10.
    static FrameCodes Frames();
};
