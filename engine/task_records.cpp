/*
 * Converts the task-file records to and from fixed-size little-endian byte images, and checks a
 * task header's numbers. Each Pack writes fields at fixed byte offsets and the matching Unpack
 * reads the same offsets, so the two must change together. Signed 64-bit fields pass through
 * uint64_t casts, which keep their bit pattern. The header's file type travels as UTF-16 units,
 * and Unpack sends the decoded text through SafeFileType before handing it out.
 */
#include "engine/task_records.h"

#include <cstring>

#include "common/bytes.h"

// Layout: flag at byte 0, three u32 at 1, 5 and 9, three i64 at 13, 21 and 29; 29 + 8 = 37 =
// kClipRecordSize, with no padding.
void ClipRecord::Pack(uint8_t out[kClipRecordSize]) const {
    out[0] = startFlag;
    WriteLE32(out + 1, channel);
    WriteLE32(out + 5, startTime);
    WriteLE32(out + 9, endTime);
    WriteLE64(out + 13, uint64_t(keyFramePos));
    WriteLE64(out + 21, uint64_t(offset));
    WriteLE64(out + 29, uint64_t(size));
}

ClipRecord ClipRecord::Unpack(const uint8_t in[kClipRecordSize]) {
    ClipRecord r;
    r.startFlag = in[0];
    r.channel = ReadLE32(in + 1);
    r.startTime = ReadLE32(in + 5);
    r.endTime = ReadLE32(in + 9);
    r.keyFramePos = int64_t(ReadLE64(in + 13));
    r.offset = int64_t(ReadLE64(in + 21));
    r.size = int64_t(ReadLE64(in + 29));
    return r;
}

// Three 8-byte fields back to back: 3 × 8 = 24 bytes.
void ClipIndexRecord::Pack(uint8_t out[kClipIndexRecordSize]) const {
    WriteLE64(out, key);
    WriteLE64(out + 8, uint64_t(offset));
    WriteLE64(out + 16, uint64_t(length));
}

ClipIndexRecord ClipIndexRecord::Unpack(const uint8_t in[kClipIndexRecordSize]) {
    return ClipIndexRecord{ReadLE64(in), int64_t(ReadLE64(in + 8)), int64_t(ReadLE64(in + 16))};
}

// Here the channel is a single byte, so the layout is 1 + 4 + 4 + 3 × 8 = 33 bytes.
void ClipFileRecord::Pack(uint8_t out[kClipFileRecordSize]) const {
    out[0] = channel;
    WriteLE32(out + 1, startTime);
    WriteLE32(out + 5, endTime);
    WriteLE64(out + 9, uint64_t(totalSize));
    WriteLE64(out + 17, uint64_t(runOffset));
    WriteLE64(out + 25, uint64_t(runLength));
}

ClipFileRecord ClipFileRecord::Unpack(const uint8_t in[kClipFileRecordSize]) {
    ClipFileRecord r;
    r.channel = in[0];
    r.startTime = ReadLE32(in + 1);
    r.endTime = ReadLE32(in + 5);
    r.totalSize = int64_t(ReadLE64(in + 9));
    r.runOffset = int64_t(ReadLE64(in + 17));
    r.runLength = int64_t(ReadLE64(in + 25));
    return r;
}

void TaskHeader::Pack(uint8_t out[kTaskHeaderSize]) const {
    // Zero fill is needed because Pack writes nothing past the file type. The zeros end the UTF-16
    // text: 38 + 2 × 108 = 254, so bytes 254–255 stay zero even for a type of full length. For
    // "dav", bytes 38–43 hold the text and byte 44 onward is zero.
    std::memset(out, 0, kTaskHeaderSize);
    out[0] = parseType;
    out[1] = videoType;
    WriteLE32(out + 2, blockSize);
    WriteLE64(out + 6, uint64_t(startOffset));
    WriteLE64(out + 14, uint64_t(length));
    WriteLE64(out + 22, uint64_t(resumePosition));
    WriteLE64(out + 30, uint64_t(selectionOffset));
    // The file type is ASCII in practice; each byte becomes one UTF-16 unit.
    size_t n = std::min<size_t>(fileType.size(), kTaskHeaderFileTypeUnits);
    for (size_t i = 0; i < n; ++i)
        WriteLE16(out + kTaskHeaderFileTypeOffset + 2 * i, uint8_t(fileType[i]));
}

TaskHeader TaskHeader::Unpack(const uint8_t in[kTaskHeaderSize]) {
    TaskHeader h;
    h.parseType = in[0];
    h.videoType = in[1];
    h.blockSize = ReadLE32(in + 2);
    h.startOffset = int64_t(ReadLE64(in + 6));
    h.length = int64_t(ReadLE64(in + 14));
    h.resumePosition = int64_t(ReadLE64(in + 22));
    h.selectionOffset = int64_t(ReadLE64(in + 30));
    std::string text;
    // Reads at most 108 units and stops at the first zero unit; any unit of 0x80 or above becomes
    // '_'.
    for (int i = 0; i < kTaskHeaderFileTypeUnits; ++i) {
        uint16_t u = ReadLE16(in + kTaskHeaderFileTypeOffset + 2 * i);
        if (u == 0) break;
        text.push_back(u < 0x80 ? char(u) : '_');
    }
    h.fileType = SafeFileType(text);
    return h;
}

// Returns the message of the first check that fails, in the order written; an empty string means
// all checks passed.
std::string TaskHeader::Fault() const {
    int64_t end = 0;
    if (startOffset < 0 || length < 0) return "negative start or length";
    // The sum itself is unused; it only tests that start + length fits in int64_t.
    if (__builtin_add_overflow(startOffset, length, &end)) return "start + length overflows";
    // A pass may leave the resume position past the end (a block walk's last step).
    if (resumePosition < startOffset) return "resume position before the start";
    if (selectionOffset < 0) return "negative selection offset";
    // Example: the default 0x200000 passes, since it is a multiple of 512 and at most 0xA00000;
    // 1000 fails because 1000 % 512 = 488.
    if (blockSize == 0 || blockSize % 512 != 0 || blockSize > kMaxTaskBlockSize) return "bad block size";
    return {};
}

// Copying stops at the first slash, backslash or control byte; it does not skip them, so "mp4/x"
// gives "mp4". The result is then cut to 108 chars. Any "..", a lone "." or an empty result yields
// "dav", so "a..b" gives "dav".
std::string SafeFileType(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) break;
        out.push_back(c);
    }
    if (out.size() > kTaskHeaderFileTypeUnits) out.resize(kTaskHeaderFileTypeUnits);
    if (out.empty() || out.find("..") != std::string::npos || out == ".") return "dav";
    return out;
}
