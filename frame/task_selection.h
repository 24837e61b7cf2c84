#pragma once
#include <cstdint>
#include <memory>

#include "devices/source.h"

// What New Task takes from the Device window: the selected region of a source,
// the DVR system of the systems list and the method of the method list.
struct TaskSelection {
    // The selected device; null when no row is selected.
    std::shared_ptr<const SourceDevice> device;
    int64_t startSector = 0;   // 512-byte sectors
    int64_t sectorCount = 0;
    uint32_t blockSize = 0;    // bytes per read block proposed for the selection
    int64_t byteOffset = 0;    // of the selected partition; 0 for a whole disk
    int videoType = 0;         // row of the systems list; 0 none chosen
    int parseType = -1;        // row of the method list; -1 none selected
};
