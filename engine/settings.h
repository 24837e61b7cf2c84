#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "digests/checksum_run.h"
#include "platform/task_file.h"

// The key under which every task file is enciphered. Tasks only load with the key
// they were written with, so this value must never change between releases.
const std::array<uint8_t, 16>& DefaultTaskKey();

// The user settings of a running program; memory only, defaults in every run.
struct ScanSettings {
    int32_t reserved = 1;
    int32_t yearStart = 2010;
    int32_t yearEnd = 0;  // 0 = the current year
    uint8_t exceptionFlag = 0;
    int32_t maxLines = 10000;
    int64_t minFileSize = 0x80000;
    int64_t exceptionValue = 0;
    int64_t dateTimeOffset = 0;
    std::array<uint8_t, kChecksumCount> checksumFlags{};
    std::string taskRoot;       // $HOME/videoRecovery by default
    std::string programFolder;  // set by the frame at start-up
    std::array<uint8_t, 16> taskKey = DefaultTaskKey();

    ScanSettings();
    void ClearChecksumFlags() { checksumFlags.fill(0); }
    bool AnyChecksum() const;
    // Highest plausible year: the year end, or the current year when it is 0.
    int32_t EffectiveYearEnd() const;
};

// "[%d]  [ name ] DVR System" for 0..97, "" otherwise.
std::string DvrSystemName(unsigned number);
// Bare family name of a row ("WAPA"), "" outside 0..97.
const char* DvrSystemShortName(unsigned number);
std::string AnalysisModeName(unsigned parseType);
