#pragma once
// Loaders, export writers and stream readers that most DVR families share.
// Each works on the engine's task: its store (Attr003.map, Attr004.map), its
// source, its status record and its current file.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/task_records.h"
#include "platform/task_file.h"

class CTaskEngine;

using TimeFilter = int (*)(CTaskEngine&, uint32_t, uint32_t);
using DateNumberFn = uint32_t (*)(uint32_t);

// The file mask for PackedTime recordings: 1 keep, 0 drop.
int PackedInTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end);

// Segment writers of the current file's run of ClipRecords.
void DahuaDhfsExportClip(CTaskEngine& engine, platform::TaskFile& out, int64_t attr3Length);
void JooanExportClip(CTaskEngine& engine, platform::TaskFile& out);
void GenericExportClip(CTaskEngine& engine, platform::TaskFile& out);
// As JooanExportClip, the first clip's key frame without its frame header.
void JooanExportClipWithoutHeader(CTaskEngine& engine, platform::TaskFile& out, int64_t headerSize);

// A byte range of the source that a recording is made of.
struct SourceRange {
    int64_t offset = 0;
    int64_t size = 0;
};
// The ranges of a buffer of deciphered records (ClipRecords, extents), whole
// records only.
template <typename Record>
std::vector<SourceRange> RecordRanges(const uint8_t* records, int64_t byteCount, int64_t recordSize) {
    std::vector<SourceRange> out;
    if (!records) return out;
    for (int64_t k = 0; k + recordSize <= byteCount; k += recordSize) {
        const Record r = Record::Unpack(records + k);
        out.push_back({r.offset, r.size});
    }
    return out;
}
// The ranges of a buffer of deciphered 37-byte ClipRecords.
inline std::vector<SourceRange> ClipRanges(const uint8_t* records, int64_t byteCount) {
    return RecordRanges<ClipRecord>(records, byteCount, kClipRecordSize);
}
// How the records of a recording's run in Attr003.map are laid out.
struct RunLayout {
    int64_t recordSize;
    std::vector<SourceRange> (*ranges)(const uint8_t* records, int64_t byteCount);
};
inline constexpr RunLayout kClipRuns{kClipRecordSize, &ClipRanges};

// What is wrong with the source ranges of a recording's run, "" when they hold
// together: the source has a size, each range starts inside it (the part past
// the end is cut off when copied), together they hold no more bytes than the source
// (they may overlap), and their sizes add up to the recording's total size. When
// they hold together and heldOut is given, it receives the bytes they hold.
std::string RunRangesFault(const ClipFileRecord& file, const std::vector<SourceRange>& ranges, int64_t sourceSize,
                           int64_t* heldOut = nullptr);

// How many times the source all recordings of a task may hold together. Our scans
// write clips of frames back to back, so each byte lies in one clip; a damaged
// frame's claimed payload may run over the frames after it, whose own clips then
// hold those bytes a second time.
inline constexpr int64_t kTaskOverlap = 2;

// The common load: reads Attr004.map in pieces, keeps recordings of at least the
// minimum file size that pass the filter, keyed by channel and date number, with
// progress kinds 8 and 9. Result 1. A task whose recordings do not hold together
// (runs outside Attr003.map or shared by two recordings, ranges outside the source
// or over each other, sizes that do not add up, recordings that together with the
// tails of the records after their runs claim more than kTaskOverlap times the
// source) or whose source is empty or of unknown size is refused whole with a log
// line: nothing is listed and the result is 0.
int LoadClipFiles(CTaskEngine& engine, TimeFilter filter, DateNumberFn dateNumber,
                  const RunLayout& layout = kClipRuns);

// Loaders: read Attr004.map into the loaded file map, keeping recordings of at
// least the minimum file size that pass the time filter. Result 1.
int LoadPackedTimeClips(CTaskEngine& engine, const RunLayout& layout = kClipRuns);
int LoadLocalTimeClips(CTaskEngine& engine);
int JooanLoad(CTaskEngine& engine);

// Copies each range whole, cut at the source's end, in order, with one
// export-progress message each, until the stop flag is set. Returns how many
// ranges lay wholly outside the source (or were empty) and were not copied.
int64_t CopySourceRanges(CTaskEngine& engine, platform::TaskFile& out, const std::vector<SourceRange>& ranges);
// The recording as its ranges one after another: from the range that holds
// position, the rest of it, then the following ranges from their first byte,
// until the buffer is full or the ranges end. Ranges outside the source count
// as absent; the buffer keeps what it held where nothing is read.
void ReadSourceRanges(CTaskEngine& engine, const std::vector<SourceRange>& ranges, uint64_t position, uint8_t* out,
                      int32_t length);

// Copy routines over a buffer of deciphered 37-byte ClipRecords.
// CopyClipSegments: the first clip from its key frame on, the others whole, and
// of the record after the run the bytes before its key frame when it is of the
// recording's channel.
void CopyClipSegments(CTaskEngine& engine, platform::TaskFile& out, const uint8_t* records, int byteCount);
// The same, the first clip's key frame without its frame header of headerSize bytes.
void CopyClipSegmentsWithoutHeader(CTaskEngine& engine, platform::TaskFile& out, const uint8_t* records,
                                   int byteCount, int64_t headerSize);
// Every clip of the run whole.
void DriverUkCopySegments(CTaskEngine& engine, platform::TaskFile& out, const uint8_t* records, int byteCount);

// A recording's run of ClipRecords from Attr003.map, deciphered; empty when the file
// is empty or the run is not whole records inside it.
std::vector<uint8_t> ReadRecordingRun(CTaskEngine& engine, const ClipFileRecord& file);
// A clip's source range cut to the source; false when nothing of it can be read
// (a source of size 0, or whose size could not be read, holds nothing).
bool ClipOnSource(int64_t sourceSize, int64_t offset, int64_t size, int64_t& length);
// The bytes CopyClipSegments copies of the record after a recording's run (next:
// its 37 deciphered bytes): those before its key frame, cut to the source, when
// it is of the recording's channel; else 0.
int64_t TailBytes(const ClipFileRecord& file, const uint8_t* next, int64_t sourceSize);

// The bytes of a recording (its clips' source ranges one after another) from
// position on; the buffer keeps what it held where nothing is read.
void ReadClipStream(CTaskEngine& engine, const ClipFileRecord& file, uint64_t position, uint8_t* out,
                    int32_t length);
void ReadSegmentBytes(CTaskEngine& engine, const uint8_t* records, int byteCount, uint64_t position, uint8_t* out,
                      int32_t length);

// Logs how many index entries were refused for naming bytes outside the source.
void LogIndexEntriesOutside(CTaskEngine& engine, int count);

// Clip stores of the scans.
void AddLocalTimeClip(CTaskEngine& engine, const ClipRecord& clip);
void HikvisionBrainaireAddClip(CTaskEngine& engine, const ClipRecord& clip);
