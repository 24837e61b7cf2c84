#pragma once
#include "analysers/wfs.h"

// Type 10: the WFSEXT superblock (segment count at 0x50, magic at 0x150; segment
// numbers 0xFFFFFFFF count as 0) with the frame codes of type 8.
class CWfsExtAnalyser : public CWfsAnalyser {
public:
    explicit CWfsExtAnalyser(CTaskEngine& engine);
};
