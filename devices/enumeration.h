#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/source.h"
#include "platform/block_devices.h"

// Drive numbers tried by the enumeration: 0 to 254.
constexpr int kMaxDriveNumbers = 255;

// The recovery sources: drives first in drive-number order, then images in the
// order added. Devices are shared so that a running task keeps its device alive
// after the list is cleared; each device gets an id that no other device gets.
class SourceDeviceList {
public:
    SourceDeviceList() = default;
    ~SourceDeviceList() { Clear(0); }
    SourceDeviceList(const SourceDeviceList&) = delete;
    SourceDeviceList& operator=(const SourceDeviceList&) = delete;

    // Removes every device whose kind differs from kind; 0 empties the list.
    void Clear(int32_t kind);
    // Appends the device with a fresh id and returns the list's entry.
    std::shared_ptr<SourceDevice> Append(SourceDevice device);

    size_t Size() const { return devices_.size(); }
    bool Empty() const { return devices_.empty(); }
    const std::shared_ptr<SourceDevice>& At(size_t i) const { return devices_.at(i); }
    std::shared_ptr<SourceDevice> FindById(uint64_t id) const;
    const std::vector<std::shared_ptr<SourceDevice>>& Devices() const { return devices_; }
    auto begin() const { return devices_.begin(); }
    auto end() const { return devices_.end(); }

    // Log lines of the enumerations and image loads (drives that could not be opened,
    // partition tables cut short), kept until whoever shows the log takes them.
    void AddNote(std::string note);
    std::vector<std::string> TakeNotes();

private:
    std::vector<std::shared_ptr<SourceDevice>> devices_;
    std::mutex notesMutex_;
    std::vector<std::string> notes_;
};

// Appends every whole disk that opens read-only, with identity, size and partitions,
// then names the mounted partitions by their mount points. A disk that may not be
// read is left out with a note saying which, why, and what access the program needs.
void EnumerateDrives(SourceDeviceList& list,
                     const platform::BlockDeviceRoots& roots = platform::DefaultBlockDeviceRoots());

// Appends one image file (number 10 x the list's size) when it opens read-only.
// The path is kept whole; title is the file name without its extension.
void AddImageFile(SourceDeviceList& list, const std::string& path, const std::string& title);

// Writes the mount point of each mounted partition of a listed drive into its record.
void AssignDriveLetters(SourceDeviceList& list,
                        const platform::BlockDeviceRoots& roots = platform::DefaultBlockDeviceRoots());

// Display text of one descriptor text at offset (hex pairs or plain characters).
// The text ends at its NUL or at the end of the descriptor.
std::string DecodeDescriptorText(const uint8_t* descriptor, size_t size, int32_t offset, bool swapPairs);
// The same rule on a text that stands alone.
std::string DecodeDescriptorText(std::string_view text, bool swapPairs = false);

// Serial text of drive number N without spaces; empty when no query answers.
void ReadDriveSerial(int32_t number, std::string& serial,
                     const platform::BlockDeviceRoots& roots = platform::DefaultBlockDeviceRoots());
