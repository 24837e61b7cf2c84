/*
 * Builds the list of recovery sources: whole disks found under the block-device roots, and image
 * files added one at a time. Each source is opened read-only, identified, sized and scanned for
 * partitions, then appended with an id that is unique across the process. Descriptor texts are
 * decoded from hex pairs or kept as plain printable text. Serials come from an ATA identify query,
 * with sysfs as the fallback. After the drives are appended, mount points are written into the
 * partition records that match by start offset. Log notes are guarded by a mutex of their own.
 */
#include "devices/enumeration.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "devices/partitions.h"
#include "platform/task_file.h"

namespace {

// Ids are unique across every list of the process.
std::atomic<uint64_t> g_nextDeviceId{1};

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Hexadecimal pairs, white space counting as "0"; false when a character is no digit
// or a completed byte is neither 0 nor printable.
bool DecodeHexPairs(std::string_view text, std::string& out) {
    out.clear();
    unsigned value = 0;
    int digits = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (IsSpace(c)) c = '0';
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        // Only the low byte is kept. A lone trailing digit never completes a pair and is dropped.
        // Space counts as 0, so "4 " decodes to 0x40.
        value = ((value << 4) | digit) & 0xFF;
        if (++digits == 2) {
            // A completed 0 byte is allowed and later ends the text: "41004200" gives "A".
            if (value != 0 && !IsPrintable(static_cast<unsigned char>(value))) return false;
            out.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    // The decoded bytes are a text that ends at its first NUL.
    out.resize(std::strlen(out.c_str()));
    return true;
}

std::string WithoutSpaces(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

std::string DriveSerial(const std::string& disk, const std::string& devPath, const platform::BlockDeviceRoots& roots) {
    std::string text = platform::ReadAtaIdentifySerial(devPath);
    // The sysfs serial is used only when the ATA answer is empty or all spaces.
    if (WithoutSpaces(text).empty()) text = platform::ReadSysfsSerial(disk, roots);
    return WithoutSpaces(text);
}

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

void SourceDeviceList::Clear(int32_t kind) {
    // Keeps only the devices whose kind equals kind. A removed device that is still held elsewhere
    // through a shared pointer stays alive.
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [kind](const std::shared_ptr<SourceDevice>& d) { return d->kind != kind; }),
                   devices_.end());
}

std::shared_ptr<SourceDevice> SourceDeviceList::Append(SourceDevice device) {
    // fetch_add keeps ids unique even when lists on different threads append at the same time. Ids
    // start at 1.
    device.id = g_nextDeviceId.fetch_add(1);
    devices_.push_back(std::make_shared<SourceDevice>(std::move(device)));
    return devices_.back();
}

void SourceDeviceList::AddNote(std::string note) {
    // Only the notes are guarded; the device vector has no lock.
    std::lock_guard<std::mutex> lock(notesMutex_);
    notes_.push_back(std::move(note));
}

std::vector<std::string> SourceDeviceList::TakeNotes() {
    std::lock_guard<std::mutex> lock(notesMutex_);
    // Hands over every note so far and leaves the list empty, so each note is taken only once.
    return std::exchange(notes_, {});
}

std::shared_ptr<SourceDevice> SourceDeviceList::FindById(uint64_t id) const {
    for (const auto& d : devices_)
        if (d->id == id) return d;
    return nullptr;
}

std::string DecodeDescriptorText(std::string_view text, bool swapPairs) {
    // Everything from the first NUL on is ignored, whichever reading is chosen.
    text = text.substr(0, text.find('\0'));
    std::string out;
    // Hex decoding is tried first, so a text made only of hex digits whose pairs are printable is
    // decoded: "4142" becomes "AB". Otherwise the text is kept when every character is printable,
    // and becomes empty when one is not.
    if (!DecodeHexPairs(text, out)) {
        bool printable = std::all_of(text.begin(), text.end(),
                                     [](char c) { return IsPrintable(static_cast<unsigned char>(c)); });
        out = printable ? std::string(text) : std::string();
    }
    if (swapPairs) {
        // Swaps neighbouring characters, so "eHll" becomes "Hell". An odd last character stays
        // where it is.
        for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return Trim(out);
}

std::string DecodeDescriptorText(const uint8_t* descriptor, size_t size, int32_t offset, bool swapPairs) {
    // An offset of 0 or below, or one at or past the end, gives an empty text.
    if (descriptor == nullptr || offset <= 0 || static_cast<size_t>(offset) >= size) return {};
    std::string_view text(reinterpret_cast<const char*>(descriptor) + offset, size - static_cast<size_t>(offset));
    return DecodeDescriptorText(text, swapPairs);
}

void ReadDriveSerial(int32_t number, std::string& serial, const platform::BlockDeviceRoots& roots) {
    serial.clear();
    if (number < 0 || number >= kMaxDriveNumbers) return;
    auto disks = platform::ListWholeDisks(roots);
    // number indexes the whole-disk list in the same order that EnumerateDrives uses for its
    // numbers.
    if (static_cast<size_t>(number) >= disks.size()) return;
    const std::string& disk = disks[static_cast<size_t>(number)];
    serial = DriveSerial(disk, roots.devRoot + "/" + disk, roots);
}

void EnumerateDrives(SourceDeviceList& list, const platform::BlockDeviceRoots& roots) {
    const auto disks = platform::ListWholeDisks(roots);
    // Drive numbers are positions in the platform's disk list, capped at kMaxDriveNumbers. A disk
    // that fails to open leaves its number unused, so the numbers can have gaps.
    const size_t count = std::min(disks.size(), static_cast<size_t>(kMaxDriveNumbers));
    for (size_t n = 0; n < count; ++n) {
        const std::string& disk = disks[n];
        SourceDevice d;
        d.kind = kSourceKindDrive;
        d.number = static_cast<int32_t>(n);
        d.devicePath = roots.devRoot + "/" + disk;
        SourceHandle h;
        OpenSourceDevice(h, d, GENERIC_READ);
        if (h.status != kSourceOk) {
            // Only refused permission gets a note; any other open failure skips the disk without
            // one.
            if (h.openError == EACCES || h.openError == EPERM)
                list.AddNote("Cannot open drive " + std::to_string(n) + " (" + d.devicePath + "): " +
                             std::strerror(h.openError) +
                             "; the program needs read access to block devices (for example membership of "
                             "the disk group)");
            continue;
        }

        const auto texts = platform::ReadDiskIdentityTexts(disk, roots);
        // Vendor, product and revision are each trimmed, then joined without separators.
        d.name = DecodeDescriptorText(texts.vendor) + DecodeDescriptorText(texts.product) +
                 DecodeDescriptorText(texts.revision);
        d.serial = DriveSerial(disk, d.devicePath, roots);
        d.sectorSize = 512;
        d.size = platform::DiskSizeBytes(disk, d.devicePath, roots);
        // The partitions are read through the handle while it is still open, and the handle is
        // closed afterwards. A note means the walk stopped at one of its bounds.
        if (std::string note = ReadPartitions(h, d); !note.empty()) list.AddNote(std::move(note));
        CloseSourceDevice(h);
        list.Append(std::move(d));
    }
    AssignDriveLetters(list, roots);
}

void AddImageFile(SourceDeviceList& list, const std::string& path, const std::string& title) {
    SourceDevice d;
    d.kind = kSourceKindImage;
    d.name = path;
    // An image's number is 10 times the list's size at that moment: with 3 devices listed, the
    // image gets 30. The min keeps the product within int32.
    d.number = static_cast<int32_t>(std::min<size_t>(list.Size(), INT32_MAX / 10) * 10);
    SourceHandle h;
    OpenSourceDevice(h, d, GENERIC_READ);
    if (h.status != kSourceOk) {
        list.AddNote("Cannot load image " + path + ": it " + platform::InputFileProblem(path));
        return;
    }
    d.size = GetSourceFileSize(h);
    d.sectorSize = 512;
    // For an image, the serial field carries the title.
    d.serial = title;
    if (std::string note = ReadPartitions(h, d); !note.empty()) list.AddNote(std::move(note));
    CloseSourceDevice(h);
    list.Append(std::move(d));
}

void AssignDriveLetters(SourceDeviceList& list, const platform::BlockDeviceRoots& roots) {
    const auto mounts = platform::ReadMountPoints(roots.mountInfo);
    // With no mounts, nothing is assigned and the disks are not listed again.
    if (mounts.empty()) return;
    const auto disks = platform::ListWholeDisks(roots);
    for (const std::string& disk : disks) {
        const std::string devPath = roots.devRoot + "/" + disk;
        // Only the first drive with this path is looked at.
        auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<SourceDevice>& d) {
            return d->kind == kSourceKindDrive && d->devicePath == devPath;
        });
        if (it == list.end()) continue;
        SourceDevice& device = **it;

        // The disk itself (a volume without a table) and each of its partitions.
        std::vector<std::pair<std::string, int64_t>> volumes{{platform::DiskDevNumber(disk, roots), 0}};
        for (const auto& p : platform::ListDiskPartitions(disk, roots)) volumes.emplace_back(p.dev, p.startBytes);

        // The disk's own entry has start 0, so a record at byte 0 (a volume without a table) takes
        // the disk's mount. Each partition matches records by its start in bytes.
        for (const auto& [dev, start] : volumes) {
            auto m = mounts.find(dev);
            if (dev.empty() || m == mounts.end()) continue;
            for (PartitionRecord& r : device.partitions) {
                // Every record with this start gets the mount point, not just the first one.
                if (r.start != start) continue;
                r.name.fill(0);
                // The text is cut to one byte less than the field's size, so the zero fill leaves
                // a terminating NUL.
                std::string shown = CutUtf8(m->second, r.name.size() - 1);
                std::memcpy(r.name.data(), shown.data(), shown.size());
                r.mountPoint = m->second;
            }
        }
    }
}
