/*
 * Type 8 keeps the WFS superblock and the family's frame codes, with the key and video codes
 * swapped.
 */
#include "analysers/wfs2.h"

CWfsAnalyser::FrameCodes CWfs2Analyser::Frames() {
    FrameCodes c;
    c.key[0] = c.key[1] = 0xFD;
    c.video = 0xFC;
    return c;
}

CWfs2Analyser::CWfs2Analyser(CTaskEngine& engine)
    : CWfsAnalyser(engine, Variant{SuperblockLayout::Wfs, Frames()}) {}
