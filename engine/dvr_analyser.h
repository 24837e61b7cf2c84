#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/task_records.h"
#include "engine/task_types.h"
#include "platform/task_file.h"

class CTaskEngine;

// The operations every DVR family provides. One object per slot; every VideoType
// of a slot shares it. Operations a family borrows from another family are shared
// routines the family's class calls.
class CDvrAnalyser {
public:
    explicit CDvrAnalyser(CTaskEngine& engine) : engine_(engine) {}
    virtual ~CDvrAnalyser() = default;
    CDvrAnalyser(const CDvrAnalyser&) = delete;
    CDvrAnalyser& operator=(const CDvrAnalyser&) = delete;

    CTaskEngine& Engine() const { return engine_; }

    virtual void Run() = 0;
    virtual int Continue() = 0;
    virtual int Load() = 0;
    // Fills out; kind 1 when a key frame of the family starts at offset.
    virtual void ProbeFrame(FrameProbeResult& out, uint64_t offset, const uint8_t* bytes, int32_t available) {
        (void)offset, (void)bytes, (void)available;
        out = FrameProbeResult{};
    }
    virtual bool HasFrameProbe() const { return true; }
    // attr3Length is the length of Attr003.map for the writers that take it, -1 otherwise.
    virtual void ExportClip(platform::TaskFile& out, int64_t attr3Length) = 0;
    virtual void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) = 0;
    // Lines naming each stretch of the recording whose frames are missing, told by the
    // frames' own times; none where the family's frames cannot tell.
    virtual std::vector<std::string> MissingFrameLines(const ClipFileRecord& file) {
        (void)file;
        return {};
    }

private:
    CTaskEngine& engine_;
};

constexpr int kAnalyserSlotCount = 43;

using AnalyserFactory = std::unique_ptr<CDvrAnalyser> (*)(CTaskEngine&);
using TimeTextFn = std::string (*)(uint32_t);
// Texts of families whose time encoding depends on the task's analysis mode.
using ModeTimeTextFn = std::string (*)(uint8_t parseType, uint32_t);
using SameRecordingFn = int (*)(CTaskEngine&, uint32_t, uint32_t);

// One row of the dispatch: how to make the slot's object and its text and
// same-recording routines, which use no object state.
struct AnalyserSlot {
    AnalyserFactory make = nullptr;
    TimeTextFn timeText = nullptr;
    TimeTextFn dateText = nullptr;
    SameRecordingFn isSameRecording = nullptr;  // null: the family has no test, answer 1
    // When set, these take the place of timeText and dateText.
    ModeTimeTextFn modeTimeText = nullptr;
    ModeTimeTextFn modeDateText = nullptr;
};

using AnalyserSlotTable = std::array<AnalyserSlot, kAnalyserSlotCount>;

// Slot of a VideoType, -1 for 0 and above 97.
int SlotForVideoType(unsigned videoType);
// Slots whose export writer takes the length of Attr003.map (and is skipped when it is 0).
bool SlotExportTakesMapLength(int slot);
// Probe order of the detection.
extern const std::array<int, 41> kFrameProbeSlotOrder;
