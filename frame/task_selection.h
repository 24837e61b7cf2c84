#pragma once
#include <cstdint>
#include <memory>
#include <string>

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

// The line for a selection that holds no sector to analyse: a request for a
// device when none is chosen, else what is wrong with the one chosen.
inline std::string EmptySelectionText(const SourceDevice* device) {
    if (!device) return "Please choose a device in the tree on the left";
    const std::string what = (device->kind == kSourceKindImage ? "The image " : "The drive ") + device->name;
    if (device->size <= 0) return what + " is empty (0 bytes): nothing to analyse";
    if (device->size < 512)
        return what + " holds " + std::to_string(device->size) + " bytes, less than one sector: nothing to analyse";
    return "The selected part of " + device->name + " holds no sector: nothing to analyse";
}
