#include "analysers/uniview.h"

#include <algorithm>

#include "analysers/shared_loaders.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr int64_t kMiB = 1048576;
// The probe fails unless the frame magic (58 13 00 00) stands at +0 or the mark
// (57 13 00 00) at +4. Both end in 13 00 00, which one search finds.
static_assert(CUniviewAnalyser::kFrameMagic == 0x1358 && CUniviewAnalyser::kMark == 0x1357);
constexpr CCarvingAnalyser::Anchor kWordTail = {1, {0x13, 0, 0}, 3};

// The first j in [from, to) with the magic at j or the mark at j + 4, `to` when
// there is none. Words are met in the order they start; a mark cannot start inside
// a magic's 13 00 00, so the first word met gives the lowest j. Reads no byte past
// bytes + to + 6.
int64_t NextFrameWord(const uint8_t* bytes, int64_t from, int64_t to) {
    for (int64_t w = from;; ++w) {
        w = CCarvingAnalyser::FindAnchor(bytes, w, to + 4, kWordTail);
        if (w >= to + 4) return to;
        if (bytes[w] == 0x58 && w < to) return w;
        if (bytes[w] == 0x57 && w - 4 >= from) return w - 4;
    }
}

CCarvingAnalyser::Traits UniviewTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::BothModes;
    t.rebuild = CCarvingAnalyser::RebuildForm::InScan;
    t.prepare = CCarvingAnalyser::PrepareForm::AppendAll;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Local;
    // No anchor: a frame header carries 0x1358 at +0 or 0x1357 at +4, either one.
    return t;
}

}  // namespace

CUniviewAnalyser::CUniviewAnalyser(CTaskEngine& engine) : CUniviewAnalyser(engine, Variant{}) {}

CUniviewAnalyser::CUniviewAnalyser(CTaskEngine& engine, const Variant& variant)
    : CCarvingAnalyser(engine, UniviewTraits()), variant_(variant) {}

CUniview2Analyser::CUniview2Analyser(CTaskEngine& engine) : CUniviewAnalyser(engine, Variant{24, 0x10000000, true}) {}

bool CUniviewAnalyser::IsSectorHeader(const uint8_t* p) const {
    return ReadLE32(p) == kSectorMagic && ReadLE16(p + variant_.sectorMarkOffset) == kMark &&
           CheckTime(ReadLE32(p + 4));
}

void CUniviewAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset + kFrameHeaderSize;
    if (ReadLE32(p) != kFrameMagic && ReadLE32(p + 4) != kMark) return;
    if (variant_.pairedWords && (ReadLE32(p + 8) != ReadLE32(p + 12) || ReadLE32(p + 8) == 0)) return;
    const uint32_t payload = ReadLE16(p + 22);
    r.length = payload;
    // A key frame by its first NAL unit, or by the second when the first is not one.
    uint8_t kind = 2;
    if (ReadBE32(p + 28) == 1) kind = KeyFrameKind(p + 28) == 1 || KeyFrameKind(p + 38) == 1 ? 1 : 2;
    uint8_t magic[4], mark[4];
    const uint64_t next = uint64_t(kFrameHeaderSize) + payload;
    PeekBytes(offset, p, available, next, magic);
    PeekBytes(offset, p, available, next + 4, mark);
    r.kind = kind;
    if (ReadLE32(magic) != kFrameMagic && ReadLE32(mark) != kMark) NoNextHeader(r);
}

int64_t CUniviewAnalyser::StartPosition() {
    CTaskEngine& e = Engine();
    if (e.head.resumePosition > 0) return e.head.resumePosition;
    uint8_t first[512] = {};
    e.ReadSource(0, first, sizeof first);
    return ReadLE32(first) == kWholeDiskMark ? 0 : variant_.defaultStart;
}

void CUniviewAnalyser::ScanRanges() {
    CTaskEngine& e = Engine();
    const int64_t end = e.RangeEnd();
    int64_t pos = StartPosition();
    SendPassStart(end / kMiB);
    std::vector<uint8_t> buf;
    if (!AllocateScanBuffer(buf, size_t(kWindowSize) + 512)) return;
    // The stop flag is read between ranges: a range once begun is scanned and merged whole.
    while (pos < end && !e.StopRequested()) {
        const int64_t length = std::min(end - pos, kRangeSize);
        ScanRange(pos, length, buf);
        // The last window may have run past the range; a resumed scan starts at the next.
        e.head.resumePosition = pos + length;
        pos += kRangeSize;
    }
    if (!e.StopRequested()) e.head.resumePosition = end;
}

void CUniviewAnalyser::ScanRange(int64_t from, int64_t length, std::vector<uint8_t>& buf) {
    CTaskEngine& e = Engine();
    const int64_t to = from + length;
    // The time of the last sector header, and the clip its frames are made from.
    uint32_t sectorTime = 0;
    ClipRecord clip;
    // Where the last frame taken ends when the frame after it was seen: a frame
    // without a next header there is its run's last.
    int64_t nextFrameAt = -1;
    const int64_t sourceSize = GetSourceFileSize(e.source);
    for (int64_t pos = from; pos < to;) {
        const int32_t n = int32_t(std::min<int64_t>(to - pos, kWindowSize));
        // Windows are read from the sector that holds their first offset.
        const int32_t head = int32_t(pos % 512);
        const int32_t request = (head + n + 511) / 512 * 512;
        int32_t got = 0;
        if (e.ReadSource(pos - head, buf.data(), request, &got) != kSourceOk) {
            pos += n;
            continue;
        }
        // Past the range or what the source gave the probes see zeros.
        const size_t valid = size_t(head) + size_t(std::clamp(got - head, 0, n));
        std::fill(buf.begin() + std::ptrdiff_t(valid), buf.end(), uint8_t(0));
        const uint8_t* const bytes = buf.data() + head;
        // The next place a frame word stands, at or after i (stale once i passes it).
        int64_t nextWord = -1;
        int64_t i = 0;
        while (i < kProbeSpan) {
            const uint8_t* p = bytes + i;
            const int64_t q = pos + i;
            if (q % 512 == 0 && IsSectorHeader(p)) {
                sectorTime = ReadLE32(p + 4);
                clip = ClipRecord{};
                clip.channel = 1;
                clip.startTime = clip.endTime = sectorTime;
                i += 8;
                continue;
            }
            // No frame is looked for before the range's first sector header.
            const int64_t sectorEnd = std::min<int64_t>(kProbeSpan, i + 512 - q % 512);
            if (sectorTime == 0) {
                i = sectorEnd;
                continue;
            }
            // A frame header has its magic at +0 or its mark at +4: skip to the next
            // place either stands, or to the first sector header before it.
            int64_t next = i;
            if (AnchorSearch()) {
                if (nextWord < i) nextWord = NextFrameWord(bytes, i, kProbeSpan);
                next = nextWord;
            }
            if (next != i) {
                int64_t sector = sectorEnd;
                while (sector < next && !IsSectorHeader(bytes + sector)) sector += 512;
                i = std::min(sector, next);
                continue;
            }
            FrameProbeResult r;
            ProbeFrame(r, uint64_t(q), p, int32_t(std::max<int64_t>(0, n - i)));
            const bool last = r.kind == 0 && r.endKind != 0 && q == nextFrameAt &&
                              int64_t(r.offset) + int64_t(r.length) <= sourceSize;
            if (last) r.kind = r.endKind;
            nextFrameAt = last ? -1 : q + kFrameHeaderSize + int64_t(r.length);
            if (r.kind == 0) {
                nextFrameAt = -1;
                i += 1;
                continue;
            }
            clip.startFlag = r.kind;
            clip.offset = int64_t(r.offset);
            clip.size = r.length;
            if (r.kind == 1) clip.keyFramePos = 0;
            if (r.length > 0) {
                // Keyed by the raw sector time: the clips of a range merge in time order.
                e.store->AddClip(MakeClipKey(clip.channel, sectorTime), clip);
                CountClip(clip);
            }
            i += kFrameHeaderSize + r.length;
        }
        pos += i;
        e.head.resumePosition = pos;
        e.status.kind = kStatusScanProgress;
        e.status.sectors = pos / 512;
        e.status.value = pos / kMiB;
        e.SendStatus();
    }
    e.store->WriteAndMergeClipMap();
}

void CUniviewAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    DahuaDhfsExportClip(Engine(), out, attr3Length);
}

void CUniviewAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
