#pragma once
#include <cstdint>
#include <memory>

#include "devices/source.h"

// Bytes per read block proposed for a whole disk or an ordinary volume.
constexpr uint32_t kDefaultSelectionBlock = 0x100000;

// The part of a source that a task or a detection is to read: sectors of 512
// bytes on the selected device. All zero (and no device) when nothing is selected.
struct DeviceSelection {
    uint32_t blockSize = 0;
    int64_t startSector = 0;
    int64_t sectorCount = 0;
    // Byte offset of the selected partition on the device; 0 for a whole disk.
    int64_t byteOffset = 0;
    // Shared so that a refresh of the device list never frees what a task reads.
    std::shared_ptr<SourceDevice> source;
};

// The whole device: sectors 0 to size / 512.
DeviceSelection SelectWholeDevice(std::shared_ptr<SourceDevice> device);
// One volume of the device: the data area of a recorder volume (codes 21 to 23),
// else the volume's own range; never past the device's end.
DeviceSelection SelectPartition(std::shared_ptr<SourceDevice> device, const PartitionRecord& partition);

// sectors x 512 into bytes; false (bytes untouched) when negative or too large.
bool SectorsToBytes(int64_t sectors, int64_t& bytes);
// The selection's start and length in bytes; false (both untouched) on overflow.
bool SelectionByteRange(const DeviceSelection& sel, int64_t& start, int64_t& length);
