/*
 * Probes standard MPEG PES packets, video 0xE0-0xEF and audio 0xC0-0xCF, and serves export and
 * preview of their runs. ProbeFrame measures a packet from its length field, padded to 16 bytes.
 * When that field is 0, it uses UnboundedLength, which searches the probe's bytes first and then
 * reads the source in 64 KiB pieces into search_. CopySegments and ReadStreamBytes both lay each
 * clip out behind the 21-byte parameter-set prefix.
 */
#include "analysers/samsung3.h"

#include <algorithm>
#include <cstring>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr int32_t kPrefixSize = int32_t(CSamsung3Analyser::kParameterSets.size());

CCarvingAnalyser::Traits Samsung3Traits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::CopyMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    t.assembly = CCarvingAnalyser::Assembly::KeyFrameRun;  // times are all 0: no gap ever
    t.clipLead = CSamsung3Analyser::kPacketHeaderSize;
    t.anchor = {0, {0, 0, 1}, 3};
    return t;
}

// 00 00 01 followed by a video or audio stream id.
bool IsPacketStart(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && ((p[3] & 0xF0) == 0xE0 || (p[3] & 0xF0) == 0xC0);
}

// The first j in [from, to) where a packet starts; reads up to bytes + to + 2.
int64_t NextPacketStart(const uint8_t* bytes, int64_t from, int64_t to) {
    static const CCarvingAnalyser::Anchor startCode = Samsung3Traits().anchor;
    for (int64_t j = from; j < to; ++j) {
        // FindAnchor yields the next candidate at or after j, or to; a candidate that fails
        // IsPacketStart is stepped past by the loop's ++j.
        j = CCarvingAnalyser::FindAnchor(bytes, j, to, startCode);
        if (j < to && IsPacketStart(bytes + j)) return j;
    }
    return to;
}

}  // namespace

CSamsung3Analyser::CSamsung3Analyser(CTaskEngine& engine) : CCarvingAnalyser(engine, Samsung3Traits()) {}

void CSamsung3Analyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    if (!IsPacketStart(p)) return;
    const uint8_t id = p[3];
    const uint16_t declared = ReadBE16(p + 4);
    // Length fields 1 .. 52 are refused; audio packets keep kind 2, while video ones need a start
    // code at +48 and take their kind from the unit there.
    if (declared != 0 && declared < kMinPacketLength) return;
    uint8_t kind = 2;
    if ((id & 0xF0) == 0xE0) {
        if (ReadBE32(p + kPacketHeaderSize) != 1) return;
        kind = KeyFrameKind(p + kPacketHeaderSize);
    }
    r.channel = uint8_t((id & 0x0F) + 1);
    r.kind = kind;
    if (declared != 0) {
        // A field of 1000 gives 1006 bytes, padded to 1008, where another video or audio packet
        // must begin.
        r.length = (uint32_t(declared) + 6 + 15) & ~15u;
        uint8_t next[4];
        PeekBytes(offset, p, available, r.length, next);
        if (!IsPacketStart(next)) NoNextHeader(r);
    } else {
        r.length = UnboundedLength(offset, p, available);
        // A result of 0 (no later packet) or 52 (the next packet right behind the unit's start
        // code) clears the kind.
        if (r.length <= uint32_t(kPacketHeaderSize) + 4) r.kind = 0;
    }
}

uint32_t CSamsung3Analyser::UnboundedLength(uint64_t offset, const uint8_t* p, int32_t available) {
    // Positions 52 .. 1 MiB - 1 are searched; each needs the 4 bytes from there.
    constexpr int64_t kFirst = kPacketHeaderSize + 4;
    constexpr int64_t kEnd = kProbeSpan;
    // First in the bytes at hand, as far as they hold all four bytes.
    const int64_t inHand = std::clamp<int64_t>(int64_t(available) - 3, kFirst, kEnd);
    if (p) {
        const int64_t at = NextPacketStart(p, kFirst, inHand);
        if (at < inHand) return uint32_t(at);
    }
    // Then from the source, a piece at a time: the next packet is seldom far.
    for (int64_t from = p ? inHand : kFirst; from < kEnd; from += kSearchPiece) {
        const int64_t to = std::min(kEnd, from + kSearchPiece);
        search_.assign(size_t(to - from) + 3, 0);
        Engine().ReadSource(int64_t(offset) + from, search_.data(), int32_t(search_.size()));
        const int64_t at = NextPacketStart(search_.data(), 0, to - from);
        // The result is measured from the packet's own start: a hit at 5 in the piece from 997
        // gives 1002.
        if (at < to - from) return uint32_t(from + at);
    }
    return 0;
}

void CSamsung3Analyser::ExportClip(platform::TaskFile& out, int64_t) {
    CTaskEngine& e = Engine();
    if (!e.currentFile) return;
    const std::vector<uint8_t> run = ReadRecordingRun(e, *e.currentFile);
    CopySegments(out, run.data(), int(run.size()));
}

void CSamsung3Analyser::CopySegments(platform::TaskFile& out, const uint8_t* records, int byteCount) {
    CTaskEngine& e = Engine();
    if (!records || byteCount <= 0) return;
    const int64_t sourceSize = GetSourceFileSize(e.source);
    for (int k = 0; k + kClipRecordSize <= byteCount && !e.StopRequested(); k += kClipRecordSize) {
        const ClipRecord c = ClipRecord::Unpack(records + k);
        int64_t length = 0;
        // Clips not on the source are skipped along with their prefix; a clip running past the
        // source's end is cut to what the source holds.
        if (!ClipOnSource(sourceSize, c.offset, c.size, length)) continue;
        if (e.exportWriteFailed) return;
        if (!out.Write(kParameterSets.data(), kPrefixSize)) {
            e.exportWriteFailed = true;
            return;
        }
        e.CopyDeviceRange(out, uint64_t(c.offset), length);
        e.status.bytes += length;
        e.status.kind = kStatusExportProgress;
        e.SendStatus();
    }
}

void CSamsung3Analyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    const std::vector<uint8_t> run = ReadRecordingRun(Engine(), file);
    ReadStreamBytes(run.data(), int(run.size()), offset, buffer, length);
}

void CSamsung3Analyser::ReadStreamBytes(const uint8_t* records, int byteCount, uint64_t position, uint8_t* out,
                                        int32_t length) {
    CTaskEngine& e = Engine();
    if (!records || !out || byteCount <= 0 || length <= 0) return;
    const int64_t sourceSize = GetSourceFileSize(e.source);
    int64_t got = 0;
    uint64_t segmentStart = 0;  // stream position of the current clip's prefix
    for (int k = 0; k + kClipRecordSize <= byteCount && got < length; k += kClipRecordSize) {
        const ClipRecord c = ClipRecord::Unpack(records + k);
        int64_t size = 0;
        if (!ClipOnSource(sourceSize, c.offset, c.size, size)) continue;
        // Each valid clip takes kPrefixSize plus its clipped size in the stream. With clips of 100
        // and 200 bytes, the segments are [0, 121) and [121, 342). Reading 20 bytes at 115 takes
        // clip bytes 94 .. 99, then the first 14 prefix bytes of the second segment.
        const uint64_t segmentEnd = segmentStart + uint64_t(kPrefixSize + size);
        const uint64_t at = position + uint64_t(got);
        if (at >= segmentStart && at < segmentEnd) {
            uint64_t d = at - segmentStart;
            if (d < uint64_t(kPrefixSize)) {
                const int64_t take = std::min<int64_t>(int64_t(kPrefixSize - d), length - got);
                std::memcpy(out + got, kParameterSets.data() + d, size_t(take));
                got += take;
                d = kPrefixSize;
            }
            const int64_t take = std::min<int64_t>(length - got, size - int64_t(d - kPrefixSize));
            if (take > 0) {
                e.ReadSource(c.offset + int64_t(d - kPrefixSize), out + got, int32_t(take));
                got += take;
            }
        }
        segmentStart = segmentEnd;
    }
}
