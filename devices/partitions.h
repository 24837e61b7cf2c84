#pragma once
#include <cstdint>
#include <string>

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

// Most extended boot records followed on one device, over all its chains.
constexpr int kMaxExtendedBootRecords = 256;
// Reads of tables and volume probes allowed per device (the final probe of the
// whole device comes on top), so that no crafted disk can make the walk long.
constexpr int kPartitionReadBudget = 512;
// Largest GPT entry array read (count x entry size), in one read.
constexpr uint32_t kMaxGptArray = 1u << 20;

// Fills d.partitions from the device's tables and volumes, reading through h.
// Returns a log line when a bound cut the walk short, "" otherwise.
std::string ReadPartitions(SourceHandle& h, SourceDevice& d);
