/*
 * Converts the task header between the engine's task record with its settings and the fixed
 * 256-byte block at the start of Attr001.map, and runs the four task files of a task folder. From
 * and ApplyTo copy the same thirteen fields in opposite directions. Pack and Unpack place them at
 * little-endian byte offsets, with the file type as UTF-16LE at offset 47. The file set opens its
 * four files together or leaves none open, and moves records through the owner's AES context.
 * Every failed write posts a red log line through the owner's PostStatus and returns false.
 */
#include "camera/engine/camera_task_files.h"

#include <cstring>

#include "camera/engine/camera_task_engine.h"
#include "common/aes.h"
#include "common/bytes.h"
#include "common/text_utils.h"

namespace {

// UTF-16LE units to UTF-8, up to the first zero unit; a lone surrogate becomes U+FFFD.
std::string Utf16UnitsToUtf8(const uint8_t* p, int units) {
    // Encodes one code point in one to four UTF-8 bytes chosen by its range; for example U+00E9
    // gives 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
    std::string out;
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    };
    for (int i = 0; i < units; ++i) {
        const uint16_t u = ReadLE16(p + 2 * i);
        if (u == 0) break;
        // A high surrogate pairs only when another unit lies inside the limit; for example units
        // D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint16_t low = ReadLE16(p + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((uint32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate that did not pair becomes U+FFFD, whether it is a low one or a high one in
        // the last unit.
        put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return out;
}

}  // namespace

// From and ApplyTo mirror each other field for field, so a field added to the header has to appear
// in both, and also in Pack and Unpack, to survive a save and load.
CameraTaskHeader CameraTaskHeader::From(const CameraTaskRecord& task, const CameraScanSettings& settings) {
    CameraTaskHeader h;
    h.parseMethod = task.parseMethod;
    h.deviceType = task.deviceType;
    h.streamCode = task.streamCode;
    h.blockSize = task.blockSize;
    h.start = task.start;
    h.length = task.length;
    h.resumePosition = task.resumePosition;
    h.rebuildStopped = task.rebuildStopped;
    h.maxLines = settings.maxLines;
    h.metaloop = settings.metaloop;
    h.videoInfo = settings.videoInfo;
    h.audioInfo = settings.audioInfo;
    h.fileType = task.fileType;
    return h;
}

void CameraTaskHeader::ApplyTo(CameraTaskRecord& task, CameraScanSettings& settings) const {
    task.parseMethod = parseMethod;
    task.deviceType = deviceType;
    task.streamCode = streamCode;
    task.blockSize = blockSize;
    task.start = start;
    task.length = length;
    task.resumePosition = resumePosition;
    task.rebuildStopped = rebuildStopped;
    settings.maxLines = maxLines;
    settings.metaloop = metaloop;
    settings.videoInfo = videoInfo;
    settings.audioInfo = audioInfo;
    task.fileType = fileType;
}

// The memset leaves the gaps zero and the end of the file-type area zero. At most 103 units fill
// bytes 47..252, so bytes 253..254 stay the closing zero unit and byte 255 carries only the flag.
void CameraTaskHeader::Pack(uint8_t out[kCameraHeaderSize]) const {
    std::memset(out, 0, kCameraHeaderSize);
    out[0] = parseMethod;
    out[1] = deviceType;
    out[2] = streamCode;
    WriteLE32(out + 3, blockSize);
    WriteLE64(out + 7, start);
    WriteLE64(out + 15, length);
    WriteLE64(out + 23, resumePosition);
    WriteLE32(out + 31, maxLines);
    WriteLE32(out + 35, metaloop);
    WriteLE32(out + 39, videoInfo);
    WriteLE32(out + 43, audioInfo);
    std::string units = Utf8ToUtf16Le(fileType);
    // n counts bytes, so the cap is 206 bytes for 103 units.
    size_t n = std::min<size_t>(units.size(), 2 * kCameraHeaderFileTypeUnits);
    // Never keep the high half of a surrogate pair without its low half.
    if (n >= 2 && n < units.size()) {
        const uint16_t last = ReadLE16(reinterpret_cast<const uint8_t*>(units.data()) + n - 2);
        if (last >= 0xD800 && last <= 0xDBFF) n -= 2;
    }
    std::memcpy(out + kCameraHeaderFileTypeOffset, units.data(), n);
    out[kCameraHeaderRebuildStoppedOffset] = rebuildStopped ? 1 : 0;
}

// Reads the same offsets Pack writes. The file type ends at its first zero unit or after 103
// units. Only the byte value 1 sets rebuildStopped; any other value reads as false.
CameraTaskHeader CameraTaskHeader::Unpack(const uint8_t in[kCameraHeaderSize]) {
    CameraTaskHeader h;
    h.parseMethod = in[0];
    h.deviceType = in[1];
    h.streamCode = in[2];
    h.blockSize = ReadLE32(in + 3);
    h.start = ReadLE64(in + 7);
    h.length = ReadLE64(in + 15);
    h.resumePosition = ReadLE64(in + 23);
    h.maxLines = ReadLE32(in + 31);
    h.metaloop = ReadLE32(in + 35);
    h.videoInfo = ReadLE32(in + 39);
    h.audioInfo = ReadLE32(in + 43);
    h.fileType = Utf16UnitsToUtf8(in + kCameraHeaderFileTypeOffset, kCameraHeaderFileTypeUnits);
    h.rebuildStopped = in[kCameraHeaderRebuildStoppedOffset] == 1;
    return h;
}

// The order matters: once start is known to be at most INT64_MAX, kLargest - start cannot wrap.
// For example, start = length = 2^62 sum to 2^63, one past the largest offset, and are reported as
// overflowing.
std::string CameraTaskHeader::Fault() const {
    constexpr uint64_t kLargest = uint64_t(INT64_MAX);
    if (start > kLargest || length > kLargest) return "start or length past the largest offset";
    if (length > kLargest - start) return "start + length overflows";
    // A scan leaves the resume position at the range's end, or past it when cut there.
    if (resumePosition < start) return "resume position before the start";
    return {};
}

std::string CameraTaskFileSet::FileName(FileId id) {
    static const char* const kNames[4] = {"Attr001.map", "Attr002.map", "Attr003.map", "Attr004.map"};
    return kNames[id];
}

// Only kOpenCreate adds the create flag; kOpenExisting opens read-write and needs the file to be
// there already.
bool CameraTaskFileSet::OpenFile(FileId id, const std::string& folder, OpenMode mode) {
    const unsigned fileMode = mode == kOpenCreate
                                  ? (platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)
                                  : platform::TaskFile::ModeReadWrite;
    return files_[id].Open(platform::JoinPath(folder, FileName(id)), fileMode);
}

int CameraTaskFileSet::OpenTaskFiles(OpenMode mode) {
    const std::string& folder = owner_.task.taskFolder;
    // An empty task folder gives 0 before any file is touched.
    if (folder.empty()) return 0;
    for (int i = 0; i < 4; ++i) {
        if (!OpenFile(FileId(i), folder, mode)) {
            // Files are opened in order, so only those before the failed one need closing.
            for (int j = 0; j < i; ++j) files_[j].Close();
            return 0;
        }
    }
    return 1;
}

void CameraTaskFileSet::CloseFiles() {
    for (auto& f : files_) f.Close();
}

bool CameraTaskFileSet::AllOpen() const {
    for (const auto& f : files_)
        if (!f.IsOpen()) return false;
    return true;
}

// Any negative length from the file object is held at 0, so callers can use the result as a size.
int64_t CameraTaskFileSet::Length(FileId id) const {
    const int64_t n = files_[id].Length();
    return n < 0 ? 0 : n;
}

// Always returns false, so callers can write return WriteFailed(id) on every failure path.
bool CameraTaskFileSet::WriteFailed(FileId id) {
    owner_.PostStatus(kProgressLogLine, kStepNone, kColourRed, "Error", "Failed to write task file " + FileName(id));
    return false;
}

bool CameraTaskFileSet::WriteEnciphered(FileId id, uint64_t offset, uint8_t* buffer, int64_t length,
                                        int64_t unit) {
    // Bad arguments fail before any enciphering. After this line the caller's buffer holds the
    // enciphered bytes even if the seek or the write then fails. A unit of 0 or less writes the
    // buffer plain. The unit is held to INT32_MAX for the AES call.
    if (length < 0 || (length > 0 && buffer == nullptr) || offset > uint64_t(INT64_MAX)) return WriteFailed(id);
    if (unit > 0) AesEncipherUnits(owner_.aes, buffer, length, int32_t(std::min<int64_t>(unit, INT32_MAX)));
    auto& f = files_[id];
    if (!f.Seek(int64_t(offset)) || !f.Write(buffer, length)) return WriteFailed(id);
    return true;
}

int64_t CameraTaskFileSet::ReadDecipheredAt(FileId id, uint64_t offset, uint8_t* buffer, int64_t length,
                                            int64_t unit) {
    // A zero length or a null buffer returns 0 before any seek. An offset past INT64_MAX or a
    // failed seek returns -1.
    if (length <= 0 || buffer == nullptr) return 0;
    auto& f = files_[id];
    if (offset > uint64_t(INT64_MAX) || !f.Seek(int64_t(offset))) return -1;
    const int64_t got = f.Read(buffer, length);
    if (unit > 0) AesDecipherUnits(owner_.aes, buffer, length, int32_t(std::min<int64_t>(unit, INT32_MAX)));
    return got;
}

// The header is written unenciphered and is built from the owner's task record and settings as
// they stand at the call.
bool CameraTaskFileSet::WriteTaskHeader() {
    uint8_t buf[kCameraHeaderSize];
    CameraTaskHeader::From(owner_.task, owner_.settings).Pack(buf);
    auto& f = files_[kAttr001];
    if (!f.Seek(0) || !f.Write(buf, kCameraHeaderSize)) return WriteFailed(kAttr001);
    return true;
}

// A failed resize posts the same red line as a failed write.
bool CameraTaskFileSet::Truncate(FileId id, int64_t length) {
    if (!files_[id].SetLength(length)) return WriteFailed(id);
    return true;
}
