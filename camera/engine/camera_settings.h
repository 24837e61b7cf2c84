#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "digests/checksum_run.h"

// The values this build fixes for every camera task, in one place. Task files
// only load with the key they were written with, and the model table is only
// found at its place with its key, so none of these may change between releases.
struct CameraFixedValues {
    // Their product is ScanStepSize, the bytes examined per scan read step.
    std::array<uint32_t, 3> scanFactors{};
    // The model signature data file, in the program's folder.
    std::string modelDataFileName;
    // T: the table's length field lies at byte T + 208 of the model data file.
    uint32_t modelTableOffset = 0;
    std::array<uint8_t, 16> modelTableKey{};
    std::array<uint8_t, 16> taskFileKey{};

    uint64_t ScanStepSize() const {
        return uint64_t(scanFactors[0]) * uint64_t(scanFactors[1]) * uint64_t(scanFactors[2]);
    }
};

const CameraFixedValues& DefaultCameraFixedValues();

// The scans examine the first 1 MiB of every step.
constexpr uint64_t kMinScanStepSize = 1048576;

// The user settings of camsalv and recsalv; memory only, defaults in every run.
// A task header holds the first four.
struct CameraScanSettings {
    uint32_t maxLines = 10000;
    uint32_t metaloop = 12;            // most NAL units in one sample
    uint32_t videoInfo = 2097152;      // largest video sample or frame in bytes
    uint32_t audioInfo = 4096;         // largest gap joined into one raw stream
    uint32_t chainDepth = 64;          // depth of the fragment-chain search, 0 off
    uint8_t packedOutput = 1;          // 1 packs rebuilt streams into MP4 files
    uint64_t packedSize = 6442450944;  // size bound of the rebuild
    std::array<uint8_t, kChecksumCount> checksumFlags{};
    std::string programFolder;
    std::string taskRoot;

    CameraScanSettings();
};
