#pragma once
// What the fuzz targets and their seed maker share: a scratch folder, the families
// of the dispatch table and the input form of a task folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/task_engine.h"
#include "platform/message_target.h"

namespace fuzzing {

// A folder of this process for images and task folders, on a memory file system
// when there is one; removed at exit.
const std::string& WorkDir();
void WriteFile(const std::string& path, const uint8_t* data, size_t size);
std::vector<uint8_t> ReadFile(const std::string& path);

// One VideoType per family of the dispatch table.
const std::vector<int>& Families();

// A frame window that takes every status record and does nothing with it.
class NullTarget : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t, uintptr_t, intptr_t) override { return 0; }
};

// A task folder as a fuzz input: the 256-byte task header as stored, then the
// plain records of Attr001.map (after the header), Attr002.map, Attr003.map and
// Attr004.map, each behind its u16 little-endian length. The records are
// enciphered when the folder is written, so that the fuzzer changes the fields
// themselves, not the cipher text. Missing bytes count as zeros or empty parts.
struct TaskFolderInput {
    std::array<uint8_t, kTaskHeaderSize> header{};
    std::array<std::vector<uint8_t>, 4> records;  // by CTaskMapStore::FileId
};
TaskFolderInput DecodeTaskFolder(const uint8_t* data, size_t size);
std::vector<uint8_t> EncodeTaskFolder(const TaskFolderInput& input);
// Writes the four files of the folder, enciphered with the task key.
void WriteTaskFolder(const TaskFolderInput& input, const std::string& folder);
// Reads a folder back into the input form (records deciphered).
TaskFolderInput ReadTaskFolder(const std::string& folder);

}  // namespace fuzzing
