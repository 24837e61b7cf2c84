#pragma once
#include "engine/dvr_analyser.h"

// The families of dvrsalv, one row per analyser slot.
const AnalyserSlotTable& DvrAnalyserSlots();
