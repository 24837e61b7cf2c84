#pragma once
// Loaders, export writers and stream readers that most DVR families share.
// Each works on the engine's task: its store (Attr003.map, Attr004.map), its
// source, its status record and its current file.
#include <cstdint>
#include <string>

#include "engine/task_records.h"
#include "platform/task_file.h"

class CTaskEngine;

using TimeFilter = int (*)(CTaskEngine&, uint32_t, uint32_t);
using DateNumberFn = uint32_t (*)(uint32_t);

// The common load: reads Attr004.map in pieces, keeps recordings of at least the
// minimum file size that pass the filter, keyed by channel and date number, with
// progress kinds 8 and 9. Result 1. A task whose recordings do not hold together
// (runs outside Attr003.map or shared by two recordings, clips outside the source
// or over each other, sizes that do not add up) is refused whole with a log line:
// nothing is listed and the result is 0.
int LoadClipFiles(CTaskEngine& engine, TimeFilter filter, DateNumberFn dateNumber);

// What is wrong with a recording's run of ClipRecords, "" when it holds together:
// every clip inside the source (when its size is known), no two clips over one
// byte, and the clip sizes adding up to the recording's total size.
std::string ClipRunFault(const ClipFileRecord& file, const uint8_t* records, int64_t byteCount, int64_t sourceSize);

// Loaders: read Attr004.map into the loaded file map, keeping recordings of at
// least the minimum file size that pass the time filter. Result 1.
int LoadPackedTimeClips(CTaskEngine& engine);
int LoadLocalTimeClips(CTaskEngine& engine);
int JooanLoad(CTaskEngine& engine);

// The file mask for PackedTime recordings: 1 keep, 0 drop.
int PackedInTimeFilter(CTaskEngine& engine, uint32_t start, uint32_t end);

// Segment writers of the current file's run of ClipRecords.
void DahuaDhfsExportClip(CTaskEngine& engine, platform::TaskFile& out, int64_t attr3Length);
void JooanExportClip(CTaskEngine& engine, platform::TaskFile& out);
void GenericExportClip(CTaskEngine& engine, platform::TaskFile& out);

// Copy routines over a buffer of deciphered 37-byte ClipRecords.
// CopyClipSegments: the first clip from its key frame on, the others whole, and
// of the record after the run the bytes before its key frame when it is of the
// recording's channel.
void CopyClipSegments(CTaskEngine& engine, platform::TaskFile& out, const uint8_t* records, int byteCount);
// Every clip of the run whole.
void DriverUkCopySegments(CTaskEngine& engine, platform::TaskFile& out, const uint8_t* records, int byteCount);

// The bytes of a recording (its clips' source ranges one after another) from
// position on; the buffer keeps what it held where nothing is read.
void ReadClipStream(CTaskEngine& engine, const ClipFileRecord& file, uint64_t position, uint8_t* out,
                    int32_t length);
void ReadSegmentBytes(CTaskEngine& engine, const uint8_t* records, int byteCount, uint64_t position, uint8_t* out,
                      int32_t length);

// Clip stores of the scans.
void AddLocalTimeClip(CTaskEngine& engine, const ClipRecord& clip);
void HikvisionBrainaireAddClip(CTaskEngine& engine, const ClipRecord& clip);
