/*
 * Analyses a source whose first sector carries a signature, a segment count and size, and an index
 * offset. The fast pass reads the index in slices of about 1 MiB, counting segment numbers down
 * from the count. It adds each entry with a nonzero size and valid local times as a clip at its
 * segment's offset. The carving probe reads program-stream packets: pack headers, maps that carry
 * a packed time and open key frames, and other start codes, each followed by a peek for the next
 * start code. Times, recording tests and filters switch on parseType: 0 for local times, 1 for
 * packed times.
 */
#include "analysers/hikvision_brainaire.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "analysers/shared_loaders.h"
#include "analysers/time_codes.h"
#include "common/bytes.h"
#include "engine/task_engine.h"

namespace {

constexpr char kSignature[] = "Brainaire-NVR-DEV";
constexpr int64_t kMiB = 1048576;
constexpr uint8_t kStartCodePrefix[3] = {0, 0, 1};
constexpr char kNotThisSystem[] = "Maybe not Hikvision(Brainaire),please select other DVR type or deep analysis";

CCarvingAnalyser::Traits BrainaireTraits() {
    CCarvingAnalyser::Traits t;
    t.continueForm = CCarvingAnalyser::ContinueForm::DeepOnly;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.assembly = CCarvingAnalyser::Assembly::KeyTimed;
    t.anchor = {0, {0, 0, 1, 0}, 3};
    return t;
}

struct BrainaireHeader {
    uint64_t sizeBound = 0;
    uint64_t count = 0;
    uint32_t segmentSize = 0;
    uint64_t indexOffset = 0;
};

// The header rules in their order, with the product n x s checked for overflow.
bool ReadHeader(const uint8_t* p, BrainaireHeader& h) {
    // Subtracting 1 from sizeof leaves out the terminating null, so the 17 signature characters
    // are compared at +8.
    if (std::memcmp(p + 8, kSignature, sizeof kSignature - 1) != 0) return false;
    h.sizeBound = ReadLE64(p + 32);
    h.count = ReadLE64(p + 48);
    h.segmentSize = ReadLE32(p + 64);
    h.indexOffset = ReadLE64(p + 160);
    // The size bound must exceed 1 MiB, the count must be nonzero, the segment size must be a
    // nonzero multiple of 512, and the index must lie strictly between 1 MiB and the size bound.
    if (h.sizeBound <= 0x100000 || h.count == 0) return false;
    if (h.segmentSize == 0 || h.segmentSize % 512 != 0) return false;
    if (h.indexOffset >= h.sizeBound || h.indexOffset <= 0x100000) return false;
    uint64_t segments = 0;
    // All segments must end by the index; for example, 1000 segments of 0x100000 bytes need an
    // index offset of at least 1000 MiB.
    return !__builtin_mul_overflow(h.count, uint64_t(h.segmentSize), &segments) && segments <= h.indexOffset;
}

// Bytes of the index that lie on the source, up to and with the entry that the
// source's end cuts (its missing bytes read as zeros).
int64_t IndexBytesOnSource(const BrainaireHeader& h, int64_t sourceSize) {
    const uint64_t entrySize = uint64_t(CHikvisionBrainaireAnalyser::kEntrySize);
    if (sourceSize <= 0 || h.indexOffset >= uint64_t(sourceSize)) return 0;
    // Rounds up so that a partial last entry counts: a source ending 2.5 entries past the index
    // gives 3 entries, capped at the count.
    const uint64_t entriesOnSource = (uint64_t(sourceSize) - h.indexOffset + entrySize - 1) / entrySize;
    return int64_t(std::min(h.count, entriesOnSource) * entrySize);
}

uint32_t ZeroDate(uint32_t) { return 0; }

}  // namespace

CHikvisionBrainaireAnalyser::CHikvisionBrainaireAnalyser(CTaskEngine& engine)
    : CCarvingAnalyser(engine, BrainaireTraits()) {}

CHikvisionBrainaireAnalyser::CHikvisionBrainaireAnalyser(CTaskEngine& engine, const Traits& traits)
    : CCarvingAnalyser(engine, traits) {}

// Keeps bits 30 to 61 of the big-endian 64-bit word at +16.
uint32_t CHikvisionBrainaireAnalyser::MapTime(const uint8_t* map) { return uint32_t(ReadBE64(map + 16) >> 30); }

void CHikvisionBrainaireAnalyser::ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* bytes,
                                             int32_t available) {
    r = FrameProbeResult{};
    r.offset = offset;
    // The header fields as far as the bytes reach, zeros beyond.
    uint8_t h[24] = {};
    // The clamp keeps a negative available from becoming a huge copy size.
    std::memcpy(h, bytes, size_t(std::max<int32_t>(0, std::min<int32_t>(available, sizeof h))));
    const uint32_t w = ReadBE32(h);
    // 0x000001BA is a pack header of fixed length, and 0x000001BC a program stream map, the only
    // packet that carries a time and counts as a key frame; any other 00 00 01 xx packet is sized
    // by its 16-bit length at +4 plus 6, so 0x07EC gives 2034 bytes.
    if (w == 0x000001BA) {
        r.kind = 2;
        r.length = kPackHeaderLength;
    } else if (w == 0x000001BC) {
        const uint32_t t = MapTime(h);
        // A map whose time fails the packed check is not reported as a frame.
        if (PackedCheckTime(Engine().settings, t) == 0) return;
        r.kind = 1;
        r.time = t;
        r.length = ReadBE16(h + 4) + 6u;
    } else if ((w >> 8) == 1) {
        r.kind = 2;
        r.length = ReadBE16(h + 4) + 6u;
    } else {
        return;
    }
    uint8_t next[4];
    PeekBytes(offset, bytes, available, r.length, next);
    // No start code at the next packet's offset marks this packet as the last of its run.
    if (std::memcmp(next, kStartCodePrefix, 3) != 0) NoNextHeader(r);
}

bool CHikvisionBrainaireAnalyser::IsSameClip(uint32_t clipEnd, uint32_t frameTime) const {
    // A zero time on either side joins; otherwise a frame joins only when it comes 0 to 59 seconds
    // after the clip's end, so a gap of 60 s starts a new clip, and unknown parse types always
    // join.
    if (clipEnd == 0 || frameTime == 0) return true;
    int64_t d = 0;
    switch (Engine().head.parseType) {
        case 0:
            d = ElapsedSeconds(LocalBreakdown(clipEnd), LocalBreakdown(frameTime));
            break;
        case 1:
            d = PackedElapsedSeconds(clipEnd, frameTime);
            break;
        default:
            return true;
    }
    return d >= 0 && d < 60;
}

int64_t CHikvisionBrainaireAnalyser::SecondsBetween(uint32_t a, uint32_t b) const { return PackedElapsedSeconds(a, b); }

std::vector<std::string> CHikvisionBrainaireAnalyser::MissingFrameLines(const ClipFileRecord& file) {
    // Missing-frame lines are built only for packed-time tasks.
    if (Engine().head.parseType != 1) return {};
    return CCarvingAnalyser::MissingFrameLines(file);
}

int CHikvisionBrainaireAnalyser::CheckTime(const uint8_t* e) const {
    // An entry is accepted when its first word equals kEntrySize, its size at +24 is nonzero and
    // both local times, at +56 and +64, pass the check.
    const uint32_t start = ReadLE32(e + 56), end = ReadLE32(e + 64);
    const ScanSettings& s = Engine().settings;
    return ReadLE32(e) == uint32_t(kEntrySize) && ReadLE32(e + 24) != 0 && LocalCheckTime(s, start) != 0 &&
           LocalCheckTime(s, end) != 0;
}

void CHikvisionBrainaireAnalyser::FastPass() {
    CTaskEngine& e = Engine();
    uint8_t sector[512] = {};
    if (e.ReadSource(0, sector, sizeof sector) != kSourceOk) return;
    BrainaireHeader h;
    if (!ReadHeader(sector, h)) {
        e.LogLine(kNotThisSystem);
        return;
    }
    SendPassStart(int64_t(h.count));
    std::vector<uint8_t> buf;
    // The buffer is zeroed before each read, so a short read leaves zeros rather than the previous
    // slice.
    if (!AllocateScanBuffer(buf, size_t(kMiB + 64))) return;
    // A cut image keeps the entries that lie on it.
    const int64_t sourceSize = GetSourceFileSize(e.source);
    const int64_t length = IndexBytesOnSource(h, sourceSize);
    int64_t m = 0, outside = 0;
    uint64_t k = h.count;  // segment number of the next entry
    while (m < length && !e.StopRequested()) {
        std::fill(buf.begin(), buf.end(), 0);
        const int64_t t = std::min<int64_t>(length - m, int64_t(buf.size()));
        if (e.ReadSource(int64_t(h.indexOffset) + m, buf.data(), int32_t(t)) != kSourceOk) {
            // A failed read skips its entries but still counts down their segment numbers, so
            // later entries keep theirs.
            k -= uint64_t(t / kEntrySize);
            m += t;
            continue;
        }
        // k falls by one per entry, so entry i maps to segment count - i; for example, with a
        // count of 1000 the third entry (i = 2) lies at 998 times the segment size.
        for (int64_t i = 0; i + kEntrySize <= t; i += kEntrySize, --k) {
            const uint8_t* entry = &buf[size_t(i)];
            if (!CheckTime(entry)) continue;
            ClipRecord c;
            c.startFlag = 1;
            c.channel = ReadLE32(entry + 8);
            c.startTime = ReadLE32(entry + 56);
            c.endTime = ReadLE32(entry + 64);
            c.keyFramePos = 0;
            c.offset = int64_t(k * h.segmentSize);  // below the index offset
            c.size = ReadLE32(entry + 24);
            // A size reaching past the source's end names no recording on it.
            if (c.size > sourceSize - c.offset) {
                ++outside;
                continue;
            }
            e.store->AddClip(MakeClipKey(c.channel, LocalDateHourNumber(c.startTime)), c);
            CountClip(c);
            e.status.sectors = c.offset / 512;
        }
        m += t;
        // The clip map is flushed whenever it is full, and once more after the loop.
        if (e.store->ClipMapFull()) e.store->FlushClipMap();
        e.status.kind = kStatusScanProgress;
        e.status.value = m / kEntrySize;
        e.SendStatus();
    }
    // Skipped entries are reported once, as a count.
    if (outside > 0)
        e.LogLine(std::to_string(outside) + " index entries reach past the end of the source and were skipped");
    e.store->FlushClipMap();
}

void CHikvisionBrainaireAnalyser::AddClip(const ClipRecord& clip) {
    // Only clips that start on a key frame are stored, keyed by channel and packed date-hour.
    if (clip.startFlag != 1) return;
    Engine().store->AddClip(MakeClipKey(clip.channel, PackedDateHourNumber(clip.startTime)), clip);
    CountClip(clip);
}

std::string CHikvisionBrainaireAnalyser::TimeText(uint8_t parseType, uint32_t t) {
    return parseType == 0 ? LocalTimeText(t) : parseType == 1 ? PackedTimeText(t) : std::string();
}

std::string CHikvisionBrainaireAnalyser::DateText(uint8_t parseType, uint32_t t) {
    return parseType == 0 ? LocalDateText(t) : parseType == 1 ? PackedDateText(t) : std::string();
}

int CHikvisionBrainaireAnalyser::IsSameRecording(CTaskEngine& e, uint32_t fileStart, uint32_t clipTime) {
    switch (e.head.parseType) {
        case 0:
            return LocalIsSameRecording(e, fileStart, clipTime);
        case 1:
            return PackedIsSameRecording(e, fileStart, clipTime);
        default:
            return 1;
    }
}

int CHikvisionBrainaireAnalyser::InTimeFilter(CTaskEngine& e, uint32_t start, uint32_t end) {
    switch (e.head.parseType) {
        case 0:
            return LocalInTimeFilter(e, start, end);
        case 1:
            return PackedInTimeFilter(e, start, end);
        default:
            return (start == 0 && end == 0) || e.fileMask.empty() ? 1 : MaskRangesPass(e.fileMask, 0, 0);
    }
}

int CHikvisionBrainaireAnalyser::Load() {
    const uint8_t mode = Engine().head.parseType;
    // The date-number function follows parseType: local for 0, packed for 1, ZeroDate for any
    // other type.
    return LoadClipFiles(Engine(), InTimeFilter, mode == 0 ? LocalDateNumber : mode == 1 ? PackedDateNumber : ZeroDate);
}

void CHikvisionBrainaireAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    DahuaDhfsExportClip(Engine(), out, attr3Length);
}

void CHikvisionBrainaireAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer,
                                             int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}
