/*
 * Type 10 pairs the WFSEXT superblock layout with type 8's frame codes.
 */
#include "analysers/wfsext.h"

#include "analysers/wfs2.h"

CWfsExtAnalyser::CWfsExtAnalyser(CTaskEngine& engine)
    : CWfsAnalyser(engine, Variant{SuperblockLayout::WfsExt, CWfs2Analyser::Frames()}) {}
