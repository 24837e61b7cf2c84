#pragma once
#include <cstdint>

#include "devices/source.h"

// File-system codes of PartitionRecord::type.
constexpr int32_t kFsNtfs = 1;
constexpr int32_t kFsFat32 = 2;
constexpr int32_t kFsFat16 = 3;
constexpr int32_t kFsExfat = 4;
constexpr int32_t kFsHfs = 5;
constexpr int32_t kFsHfsEmbedded = 6;
constexpr int32_t kFsHfsPlus = 7;
constexpr int32_t kFsExt2 = 8;
constexpr int32_t kFsExt3 = 9;
constexpr int32_t kFsExt4 = 10;
constexpr int32_t kFsXfs = 11;
constexpr int32_t kFsReiser = 12;
constexpr int32_t kFsDhfs = 21;
constexpr int32_t kFsWfs = 22;
constexpr int32_t kFsWfsExt = 23;

// Most extended boot records followed on one device.
constexpr int kMaxExtendedBootRecords = 256;

// Fills d.partitions from the device's tables and volumes, reading through h.
void ReadPartitions(SourceHandle& h, SourceDevice& d);

// Walks one extended chain starting at the boot record at bootRecord; offsets of
// extended entries are relative to extendedBase. Never reads one boot record twice.
void ReadExtendedPartitions(SourceHandle& h, SourceDevice& d, int64_t bootRecord, int64_t extendedBase,
                            int& counter);
void ReadGptPartitions(SourceHandle& h, SourceDevice& d, int& counter);
void ReadSliceLabel(SourceHandle& h, SourceDevice& d, int64_t offset, int& counter);

// Probes the byte range [start, start + size) and appends what it finds.
// wholeDevice marks the probe of the whole device (start 0, size 0): a recorder
// superblock found there covers the device.
void ProbeVolume(SourceHandle& h, SourceDevice& d, int64_t start, int64_t size, int& counter,
                 bool wholeDevice = false);
