#pragma once
// Log lines and progress of a running job, sent to its frame window.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "media/reference_reader.h"
#include "media/text_format.h"
#include "repair/engine/repair_job.h"

constexpr uint32_t kLogRed = 255;

class Reporter {
public:
    explicit Reporter(CRepairJob& job) : job_(job) {}
    void Log(const std::string& text, uint32_t colour = 0);
    // Kinds 2 and 3: a bar's range from a byte count.
    void Range(uint8_t kind, int64_t bytes);
    void Bytes(int64_t fileBytes, int64_t jobBytes, int64_t fileIndex);
    // A file is through: its bar at its end (bars count whole MiB).
    void FileDone(int64_t fileBytes, int64_t jobBytes, int64_t fileIndex);
    // The job is through: the job's bar at its end too.
    void Done(int64_t jobTotal);
    void Step(const std::string& name);

private:
    void Send();
    CRepairJob& job_;
};

inline bool Stopped(const CRepairJob& job) { return job.StopFlag.load(std::memory_order_relaxed) != 0; }

// The folder an input's output goes to: the job's target, else the input's own.
std::string OutputFolder(const CRepairJob& job, const std::string& input);

// A path that does not exist yet: `stem` + `suffix` + `extension` in `folder`,
// numbered "_1", "_2", ... when taken.
std::string FreeOutputPath(const std::string& folder, const std::string& stem, const std::string& suffix,
                           const std::string& extension = ".mp4");

class TrackWriter;

// What a clean count says of its pictures: on H.264 with variable-length
// codes or pictures under 320x240, that they showed no error.
const char* CleanWords(const ReferenceVideo& video);
// A clean count told in words: `seen` of the `clean` were judged by the
// first decode alone and say only that they showed no error. With `of`, the
// first count is "N of `of` frames" (with `of` not negative).
std::string CleanCount(uint64_t clean, uint64_t seen, const char* words, int64_t of = -1);

// How much of an input's media data a run could not use.
struct MediaUse {
    uint64_t bytes = 0;    // media data walked
    uint64_t skipped = 0;  // of it, bytes that were neither video nor sound
    uint64_t dropped = 0;  // of it, sound bytes that did not split into frames
};

// Finishes an output and logs how it ended: 1 written and decoding cleanly,
// 2 written but partial (most of the media data skipped, or most frames
// decode with errors), 0 nothing, failed or undecodable (no file left), -1
// stopped (`stopped`, or `stop` set by the time the check ends). `verb`
// names what was done ("recovered", "packed"), `done` the success line's word.
// A file written with silence in place of sound lost gets a line for each
// track that holds it, named by `soundNames`. An input without boxes
// (`boxes` false) from which no picture came is told as no video file.
int FinishOutput(TrackWriter& out, Reporter& rep, const std::string& input, bool stopped, const char* verb,
                 const char* done, const MediaUse& use = {}, const std::atomic<int32_t>* stop = nullptr,
                 const std::vector<std::string>& soundNames = {}, bool boxes = true);
