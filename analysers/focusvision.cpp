/*
 * Supplies CWfsAnalyser with the frame codes it pairs with the WFS superblock layout: key frames
 * EC or ED, other frames E9 or EA.
 */
#include "analysers/focusvision.h"

CWfsAnalyser::FrameCodes CFocusVisionAnalyser::Frames() {
    FrameCodes c;
    c.span = 24;
    c.key[0] = 0xEC;
    c.key[1] = 0xED;
    c.keyTimeAt = 12;
    c.keyLengthAt = 20;
    c.keyHeader = 24;
    c.video = 0;
    c.other[0] = 0xE9;
    c.other[1] = 0xEA;
    return c;
}

CFocusVisionAnalyser::CFocusVisionAnalyser(CTaskEngine& engine)
    : CWfsAnalyser(engine, Variant{SuperblockLayout::Wfs, Frames()}) {}
