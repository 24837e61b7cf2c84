#pragma once
// Runs a collected job: repair of damaged MP4/MOV/3GP files from a reference
// file of the same camera, or packing of raw H.264/H.265 streams into MP4.
// Inputs are only read; every output is a new file.
#include <cstdint>
#include <string>

#include "repair/engine/repair_job.h"

struct RepairOutcome {
    int filesDone = 0;     // outputs written that decode cleanly
    int filesFailed = 0;
    int filesPartial = 0;  // outputs written, most of the input's media data skipped or most frames broken
    uint64_t frames = 0;       // video frames of the outputs written, and of those that could not be
    uint64_t cleanFrames = 0;  // of them, frames that decode without errors, nothing lost or broken before them
    uint64_t seenFrames = 0;   // of the clean, frames judged by the first decode alone: no error seen
    uint64_t afterLoss = 0;    // of them, frames after a loss up to the next key frame
    uint64_t withErrors = 0;   // of them, frames that decode with errors of their own
    uint64_t notChecked = 0;   // of them, frames left unchecked because of Stop
    uint64_t notWritten = 0;   // frames found in files whose output could not be written (counted in frames)
    bool stopped = false;
    // Of each output written, in job order, how each of its pictures is
    // counted, in decoding order (DecodeCount::counted, as 0 other, 1 clean,
    // 2 no error seen).
    std::vector<std::vector<uint8_t>> counted;
    uint64_t work = 0;    // positions the walks looked at and bytes their audio decoders read
    uint64_t checkWork = 0;   // macroblocks the output checks decoded
    double walkSeconds = 0;   // walking and writing, the check running beside it
    double checkSeconds = 0;  // waiting for the check once the walk ended
};

// Both run on the calling thread and report through job.FrameWindow.
RepairOutcome RunRepairJob(CRepairJob& job, const RepairFileList& corrupt, const RepairFileList& reference);
RepairOutcome RunCodecJob(CRepairJob& job, const RepairFileList& packets);
