#include "camera/engine/camera_default_analyser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "camera/engine/camera_task_engine.h"
#include "camera/engine/camera_time.h"
#include "common/bytes.h"
#include "media/reference_reader.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr int64_t kWindow = 1048576;
constexpr const char kDownloadAgain[] = "Please download the latest version of the software again";

constexpr uint32_t FourCC(const char* s) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

bool IsMdatOrMoov(const uint8_t* type) {
    const uint32_t t = ReadBE32(type);
    return t == FourCC("mdat") || t == FourCC("moov");
}

int64_t FindMdatOrMoovBytes(const uint8_t* b, int64_t from, int64_t to) {
    for (int64_t j = from; j < to; ++j)
        if (IsMdatOrMoov(b + j + 4)) return j;
    return to;
}

#if defined(__SSE2__)

// Box types at +4: an 'm' there and a 't' or 'v' three bytes on pick the offsets
// whose whole type is then compared, 32 offsets at a time. Reads no byte at or
// past b + to + 7.
int64_t FindMdatOrMoovSse2(const uint8_t* b, int64_t from, int64_t to) {
    const __m128i m = _mm_set1_epi8('m'), t = _mm_set1_epi8('t'), v = _mm_set1_epi8('v');
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    auto hits = [&](const uint8_t* q) {
        const __m128i last = load(q + 7);
        return uint32_t(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(load(q + 4), m), _mm_or_si128(_mm_cmpeq_epi8(last, t), _mm_cmpeq_epi8(last, v)))));
    };
    int64_t j = from;
    for (; to - j >= 32; j += 32) {
        uint32_t mask = hits(b + j) | hits(b + j + 16) << 16;
        while (mask != 0) {
            const int64_t at = j + __builtin_ctz(mask);
            if (IsMdatOrMoov(b + at + 4)) return at;
            mask &= mask - 1;
        }
    }
    return FindMdatOrMoovBytes(b, j, to);
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) int64_t FindMdatOrMoovAvx2(const uint8_t* b, int64_t from, int64_t to) {
    const __m256i m = _mm256_set1_epi8('m'), t = _mm256_set1_epi8('t'), v = _mm256_set1_epi8('v');
    auto at = [b](int64_t j) { return reinterpret_cast<const __m256i*>(b + j); };
    int64_t j = from;
    for (; to - j >= 64; j += 64) {
        const __m256i last0 = _mm256_loadu_si256(at(j + 7)), last1 = _mm256_loadu_si256(at(j + 39));
        const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at(j + 4)), m),
                                             _mm256_or_si256(_mm256_cmpeq_epi8(last0, t), _mm256_cmpeq_epi8(last0, v)));
        const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at(j + 36)), m),
                                              _mm256_or_si256(_mm256_cmpeq_epi8(last1, t), _mm256_cmpeq_epi8(last1, v)));
        uint64_t mask = uint64_t(uint32_t(_mm256_movemask_epi8(low))) |
                        uint64_t(uint32_t(_mm256_movemask_epi8(high))) << 32;
        while (mask != 0) {
            const int64_t hit = j + __builtin_ctzll(mask);
            if (IsMdatOrMoov(b + hit + 4)) return hit;
            mask &= mask - 1;
        }
    }
    return FindMdatOrMoovSse2(b, j, to);
}

#endif
#endif

// The first j in [from, to) whose type at b + j + 4 is "mdat" or "moov", `to`
// when there is none.
int64_t FindMdatOrMoov(const uint8_t* b, int64_t from, int64_t to) {
#if defined(__SSE2__) && defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return FindMdatOrMoovAvx2(b, from, to);
#endif
#if defined(__SSE2__)
    return FindMdatOrMoovSse2(b, from, to);
#else
    return FindMdatOrMoovBytes(b, from, to);
#endif
}

// The first j in [from, to) at a sector start of the source (b lies at pos) whose
// type at b + j + 4 is "ftyp", `to` when there is none.
int64_t FindFtypAtSector(const uint8_t* b, uint64_t pos, int64_t from, int64_t to) {
    int64_t j = from + int64_t((512 - (pos + uint64_t(from)) % 512) % 512);
    for (; j < to; j += 512)
        if (ReadBE32(b + j + 4) == FourCC("ftyp")) return j;
    return to;
}

}  // namespace

bool IsHeaderBox(uint32_t t) {
    return t == FourCC("JCOK") || t == FourCC("frea") || t == FourCC("meta") || t == FourCC("uuid") ||
           t == FourCC("wide") || t == FourCC("free") || t == FourCC("moov");
}

uint8_t FileStateClassOf(uint64_t linked, uint64_t total) {
    if (total == 0) return 1;
    const uint64_t p = linked * 100 / total;
    if (p < 20) return 2;
    if (p < 50) return 4;
    if (p < 70) return 8;
    if (p < 90) return 16;
    return 32;
}

uint32_t QuickTimeToDateNumber(uint32_t t) { return Mp4DateNumber(t); }

CCameraAnalyser::CCameraAnalyser(CCameraTaskEngine& task) : judgeBudget_(&task.task.stopFlag), task_(task) {}

CCameraAnalyser::~CCameraAnalyser() = default;

void CCameraAnalyser::Reset() {
    pos001_ = 256;
    pos002_ = 0;
    pos004_ = 0;
    candidateCount = mdatHitCount = ftypHitCount = 0;
    SetSignatureList({});
    reader_.Reset();
    for (auto& l : parameterSets) l.Free();
    packWidth = packHeight = packFrameRate = packTimeScale = packDuration = 0;
    headerPacks.clear();
}

int64_t CCameraAnalyser::SourceSize() const { return task_.task.source ? task_.task.source->size : 0; }

uint64_t CCameraAnalyser::ScanEnd() {
    const uint64_t end = task_.task.End();
    const int64_t size = GetSourceFileSize(task_.source);
    return size > 0 ? std::min(end, uint64_t(size)) : end;
}

uint8_t CCameraAnalyser::NalType(uint8_t b) const {
    if (task_.task.streamCode == 2) return b & 0x1F;
    if (task_.task.streamCode == 3) return (b >> 1) & 0x3F;
    return 0;
}

bool CCameraAnalyser::IsKeyNal(uint8_t b) const {
    const uint8_t t = NalType(b);
    if (task_.task.streamCode == 2) return t == 5 || t == 7;
    if (task_.task.streamCode == 3) return (t >= 16 && t <= 21) || t == 32;
    return false;
}

bool CCameraAnalyser::IsNalStart(const uint8_t six[6]) const {
    const uint32_t l = ReadBE32(six);
    return l >= 2 && l <= task_.settings.videoInfo && sampleAllowed_[six[4]];
}

bool CCameraAnalyser::ReadAt(uint64_t offset, uint8_t* buffer, int32_t length) {
    std::memset(buffer, 0, size_t(length));
    const int64_t size = SourceSize();
    if (offset > uint64_t(size) || uint64_t(length) > uint64_t(size) - offset) return false;
    return task_.ReadSource(offset, buffer, length) == kSourceOk;
}

void CCameraAnalyser::ParseError() {
    task_.PostStatus(kProgressLogLine, kStepParse, kColourRed, "Error", kDownloadAgain);
}

int CCameraAnalyser::RunParseJob() {
    Reset();
    if (task_.fileSet) task_.fileSet->WriteTaskHeader();
    const uint8_t method = task_.task.parseMethod;
    if (method == 1) return RunFastPath();
    if (const int loaded = method == 2 ? AnalyseReferenceFiles() : LoadModelTable(); loaded != 0) {
        // No usable reference file: the reference lines said why.
        if (loaded != -2) ParseError();
        return -1;
    }
    return RunDeepPath();
}

bool CCameraAnalyser::BeginContinue() {
    CameraTaskRecord& t = task_.task;
    if (t.resumePosition >= ScanEnd()) {
        if (!t.rebuildStopped || t.parseMethod == 1) {
            task_.PostStatus(kProgressLogLine, kStepParse, kColourNormal, "Parse",
                             "The last scan was completed and does not need to be scanned again");
            return false;
        }
        task_.PostStatus(kProgressLogLine, kStepParse, kColourNormal, "Parse",
                         "The last scan was completed; its rebuild was stopped and is run again");
    }
    CameraTaskFileSet& set = *task_.fileSet;
    // The rebuild after the scan steps through every run the records hold.
    if (t.parseMethod != 1 && !RunRecordsHold()) return false;
    pos001_ = std::max<int64_t>(set.Length(CameraTaskFileSet::kAttr001), 256);
    pos002_ = set.Length(CameraTaskFileSet::kAttr002);
    set.Truncate(CameraTaskFileSet::kAttr004, 0);
    pos004_ = 0;
    return true;
}

bool CCameraAnalyser::RunRecordsHold() {
    CameraTaskFileSet& set = *task_.fileSet;
    const RunRecordCheck check =
        CheckRunRecords(set, 256, set.Length(CameraTaskFileSet::kAttr001), uint64_t(std::max<int64_t>(SourceSize(), 0)),
                        [this] { return task_.StopRequested(); });
    if (check.fault == RunRecordCheck::kNone) return true;
    if (check.fault == RunRecordCheck::kStopped) return false;
    const std::string what = check.fault == RunRecordCheck::kPastSource ? "repeats past the end of the source"
                                                                          : "does not follow the runs before it";
    task_.PostStatus(kProgressLogLine, kStepParse, kColourRed, "Error",
                     "The task file is corrupted: " + CameraTaskFileSet::FileName(CameraTaskFileSet::kAttr001) +
                         " run record at byte " + std::to_string(check.at) + " " + what + "; Continue is refused");
    return false;
}

int CCameraAnalyser::RunContinueJob() {
    if (!BeginContinue()) return 0;
    CameraTaskRecord& t = task_.task;
    CameraTaskFileSet& set = *task_.fileSet;
    if (t.parseMethod == 1) return RunFastPath();
    int loaded = -1;
    if (t.parseMethod == 2) {
        if (auto stored = ::LoadReferenceRecord(set)) {
            SetSignatureList(std::move(*stored));
            loaded = signatureList_.empty() ? -1 : 0;
        }
    } else {
        loaded = LoadModelTable();
    }
    if (loaded != 0) {
        ParseError();
        return -1;
    }
    return RunDeepPath();
}

int CCameraAnalyser::RunFastPath() {
    if (LoadSampleSignature() != 0) {
        ParseError();
        return -1;
    }
    FastScan();
    task_.fileSet->WriteTaskHeader();
    task_.PostStatus(kProgressLogLine, kStepParse, kColourNormal, "Parse", "Fast Rebuilding ...");
    FastRebuild();
    sampleSignature_.clear();
    std::memset(sampleAllowed_, 0, sizeof sampleAllowed_);
    return 0;
}

int CCameraAnalyser::RunDeepPath() {
    DeepScan();
    CameraTaskRecord& t = task_.task;
    t.rebuildStopped = false;
    task_.fileSet->WriteTaskHeader();
    task_.PostStatus(kProgressLogLine, kStepParse, kColourNormal, "Parse", "Deep Rebuilding ...");
    DeepRebuild();
    // A stop during the rebuild of a finished scan leaves it to Continue.
    if (t.StopRequested() && t.resumePosition >= ScanEnd()) {
        t.rebuildStopped = true;
        task_.fileSet->WriteTaskHeader();
    }
    SetSignatureList({});
    return 0;
}

bool CCameraAnalyser::MoovChildrenFit(const uint8_t* moov, uint32_t size) const {
    uint64_t off = 8;
    while (off + 8 < size) {
        const uint32_t c = ReadBE32(moov + off);
        if (c < 8 || off + c > size) return false;
        off += c;
    }
    return true;
}

// Reads and parses a "moov" box of the source into the reader; the reader is
// left holding it on success.
bool CCameraAnalyser::ParseSourceMoov(uint64_t offset, uint32_t size) {
    std::vector<uint8_t> moov(size);
    if (!ReadAt(offset, moov.data(), int32_t(size)) || !MoovChildrenFit(moov.data(), size)) return false;
    // Samples lie in the file that begins before the box; none may reach past the source.
    return reader_.ParseMoov(moov.data(), int(size), SourceSize()) == 0;
}

int CCameraAnalyser::ProbeMoov(uint64_t u, uint32_t size, bool fastCounters, bool fragmented) {
    std::vector<uint8_t> moov(size);
    if (!ReadAt(u, moov.data(), int32_t(size)) || !MoovChildrenFit(moov.data(), size)) return -1;
    int result = 0;
    // The file holding the samples lies on the source: so do they, and they fit in it.
    if (reader_.ParseMoov(moov.data(), int(size), SourceSize()) == 0) {
        const StreamInfo& si = reader_.streamInfo;
        TaskProgressRecord& pr = task_.progress;
        if (fastCounters) {
            pr.counter1 = AddCapped(pr.counter1, uint64_t(si.dataEnd));
            pr.counter2 += int64_t(reader_.sampleMap.size());
            pr.counter4 += 1;
            pr.counter5 = AddCapped(pr.counter5, uint64_t(si.dataEnd));
        }
        pr.firstTime = si.startTime;
        pr.lastTime = si.endTime;
        task_.PostStatus(kProgressStepUpdate, kStepParse, kColourNormal, "Parse", "");
        CandidateRecord c{u, size, uint64_t(si.dataEnd), si.startTime, si.endTime, {}};
        c.samples.reserve(reader_.sampleMap.size());
        for (const auto& [off, n] : reader_.sampleMap) c.samples.push_back({uint64_t(off), n});
        WriteCandidateRecord(*task_.fileSet, pos002_, c);
        ++candidateCount;
        result = 1;
    }
    reader_.Reset();
    // A fragmented file's header lists no samples: its candidate has none, the
    // rebuild reads its fragments after it.
    FragmentedMovie movie;
    if (result == 0 && fragmented && ReadFragmentedMovie(moov.data(), size, movie)) {
        const uint32_t end = movie.seconds > UINT32_MAX - movie.modificationTime ? UINT32_MAX
                                                                                 : movie.modificationTime + movie.seconds;
        WriteCandidateRecord(*task_.fileSet, pos002_, CandidateRecord{u, size, 0, movie.modificationTime, end, {}});
        ++candidateCount;
        task_.progress.firstTime = movie.modificationTime;
        task_.progress.lastTime = end;
        task_.PostStatus(kProgressStepUpdate, kStepParse, kColourNormal, "Parse", "");
        result = 1;
    }
    return result;
}

// What the walks of "ftyp" header chains have found so far. Every chain walked
// leaves a mark every kMarkStep boxes (and where it joined another): the chain
// from a marked position reaches `reach`, its end when `done`, else the first box
// past the walk's limit. A later walk that meets a mark jumps there, so no chain
// is walked twice and the total work is linear in the card. Marks behind the scan
// are dropped: no later walk starts before it.
struct CCameraAnalyser::HeaderChains {
    struct Reach {
        uint64_t reach;
        bool done;
    };
    static constexpr int kMarkStep = 64;
    static constexpr int32_t kBlock = 1 << 16;

    std::map<uint64_t, Reach> marks;
    // The scan window: `held` bytes read from bufferPos.
    const uint8_t* buffer = nullptr;
    uint64_t bufferPos = 0;
    int32_t held = 0;
    // Box headers outside the window come from one block of the source at a time.
    std::vector<uint8_t> block;
    uint64_t blockPos = 0;
    int32_t blockHeld = 0;

    void DropBefore(uint64_t u) { marks.erase(marks.begin(), marks.lower_bound(u)); }
};

bool CCameraAnalyser::ProbeFtyp(uint64_t u, const uint8_t* p, uint64_t& headerLength, HeaderChains& chains) {
    const uint32_t s = ReadBE32(p);
    if (s < 20 || s > 64 || ReadBE32(p + 4) != FourCC("ftyp")) return false;
    const uint64_t limit = u + s + 0xA000000;
    const uint64_t sourceSize = uint64_t(std::max<int64_t>(SourceSize(), 0));
    // The 8 bytes at `at` from the window, the block or the source; false where
    // they cannot be read, which ends the header part.
    auto header = [&](uint64_t at, uint8_t h[8]) {
        if (at >= chains.bufferPos && at - chains.bufferPos + 8 <= uint64_t(chains.held)) {
            std::memcpy(h, chains.buffer + (at - chains.bufferPos), 8);
            return true;
        }
        if (at > sourceSize || sourceSize - at < 8) return false;
        if (!(at >= chains.blockPos && at - chains.blockPos + 8 <= uint64_t(chains.blockHeld))) {
            // An aligned block and the sector after it: a header at its end is whole.
            chains.block.resize(HeaderChains::kBlock + 512);
            chains.blockPos = at & ~uint64_t(HeaderChains::kBlock - 1);
            chains.blockHeld = int32_t(std::min<uint64_t>(HeaderChains::kBlock + 512, sourceSize - chains.blockPos));
            if (task_.ReadSource(chains.blockPos, chains.block.data(), chains.blockHeld) != kSourceOk) {
                chains.blockHeld = 0;
                return ReadAt(at, h, 8);
            }
        }
        std::memcpy(h, chains.block.data() + (at - chains.blockPos), 8);
        return true;
    };
    chains.DropBefore(u);
    std::vector<uint64_t> touched;  // marks this walk met or left
    uint64_t next = u + s;
    bool done = false;
    for (int steps = 0;; ++steps) {
        if (auto m = chains.marks.find(next); m != chains.marks.end()) {
            touched.push_back(next);
            if (m->second.done) {
                next = m->second.reach;
                done = true;
                break;
            }
            if (m->second.reach != next) {
                next = m->second.reach;
                steps = -1;  // a mark where the last walk stopped
                continue;
            }
        } else if (steps % HeaderChains::kMarkStep == 0) {
            chains.marks.emplace(next, HeaderChains::Reach{next, false});
            touched.push_back(next);
        }
        if (next + 8 > limit) break;
        uint8_t h[8];
        if (!header(next, h)) {  // the source ends here: the header part does too
            done = true;
            break;
        }
        const uint32_t size = ReadBE32(h);
        if (!IsHeaderBox(ReadBE32(h + 4)) || size < 8) {
            done = true;
            break;
        }
        next += size;
    }
    for (uint64_t at : touched) chains.marks[at] = {next, done};
    if (!done || next + 8 > limit) return false;
    headerLength = next - u;
    return true;
}

std::vector<uint8_t> CCameraAnalyser::BeginScan(uint64_t end) {
    task_.progress.range = int64_t(end >> 20);
    task_.PostStatus(kProgressStepStart, kStepParse, kColourNormal, "", "");
    // Each read is a step and 512 bytes, so the tests at the end of the window
    // find the bytes after it in the buffer.
    return std::vector<uint8_t>(task_.ScanStepSize() + 512);
}

void CCameraAnalyser::EndScanStep(uint64_t pos) {
    TaskProgressRecord& pr = task_.progress;
    task_.task.resumePosition = pos;
    pr.position = int64_t(pos >> 20);
    pr.counter3 = int64_t(pos);
    task_.PostStatus(kProgressStepUpdate, kStepParse, kColourNormal, "Parse", "");
}

void CCameraAnalyser::ScanSteps(const std::function<int64_t(uint64_t, const uint8_t*, int32_t)>& examine) {
    CameraTaskRecord& t = task_.task;
    uint64_t pos = t.resumePosition;
    const uint64_t end = ScanEnd();
    std::vector<uint8_t> buffer = BeginScan(end);
    // The bad area being crossed, one log line when it ends: steps overlap, and
    // an area may span many of them.
    std::optional<UnreadableRange> bad;
    auto logBad = [&] {
        if (!bad) return;
        task_.PostStatus(kProgressLogLine, kStepParse, kColourRed, "Error",
                         "Unreadable source bytes scanned as zeros at offset " + std::to_string(bad->offset) +
                             " length " + std::to_string(bad->length));
        bad.reset();
    };
    std::vector<UnreadableRange> failed;
    const std::function<bool()> stop = [&t] { return t.StopRequested() != 0; };
    while (pos < end && !t.StopRequested()) {
        const int32_t n = int32_t(std::min<uint64_t>(end - pos, buffer.size()));
        // A step with bad sectors is read again sector by sector, Stop asked
        // between them, jumping ahead through a bad area: only those bytes are zeros.
        failed.clear();
        const int32_t got = pos > uint64_t(INT64_MAX) ? 0 : int32_t(ReadSourceZeroFilled(
            task_.source, task_.task.source.get(), pos, buffer.data(), n, &failed, stop));
        // A step cut short by Stop is read again by Continue.
        if (t.StopRequested()) break;
        for (const UnreadableRange& r : failed) {
            if (bad && r.offset > bad->offset + bad->length) logBad();
            if (!bad) bad = r;
            bad->length = std::max(bad->offset + bad->length, r.offset + r.length) - bad->offset;
        }
        if (bad && bad->offset + bad->length < pos + uint64_t(std::max(got, 0))) logBad();
        if (got <= 0) {
            if (task_.source.failedAtEnd) break;  // nothing lies past the end
            pos += uint64_t(n);
            continue;
        }
        // Past what is read the buffer holds zeros, so no length or type matches
        // there: a test near the end of the bytes read fails.
        std::fill(buffer.begin() + std::clamp(got, 0, n), buffer.end(), 0);
        pos += uint64_t(examine(pos, buffer.data(), n));
        EndScanStep(pos);
    }
    logBad();
    if (pos >= end || !t.StopRequested()) {
        t.resumePosition = end;
        return;
    }
    task_.PostStatus(kProgressLogLine, kStepParse, kColourNormal, "Parse",
                     "Scan stopped at byte " + std::to_string(t.resumePosition) + " of " + std::to_string(end) +
                         "; Continue resumes it from there");
}

void CCameraAnalyser::FastScan() {
    std::vector<BoxHitRecord> hits;
    HeaderChains chains;
    ScanSteps([&](uint64_t pos, const uint8_t* b, int32_t n) {
        chains.buffer = b;
        chains.bufferPos = pos;
        chains.held = n;
        // Tests need the box header's bytes inside what was read: no box is
        // looked for where fewer than 16 bytes are left.
        const int64_t last = std::min<int64_t>(kWindow, int64_t(n) - 15);
        int64_t i = 0;
        int64_t nextFtyp = -1;  // the next sector start at or after i with an "ftyp" type
        int64_t nextMoov = -1;  // the next offset at or after i with an "mdat" or "moov" type
        while (i < last) {
            if (nextFtyp < i) nextFtyp = FindFtypAtSector(b, pos, i, last);
            if (nextMoov < i) nextMoov = FindMdatOrMoov(b, i, last);
            i = std::min(nextFtyp, nextMoov);
            if (i >= last) break;
            const uint64_t u = pos + uint64_t(i);
            const uint8_t* p = b + i;
            const uint32_t type = ReadBE32(p + 4);
            uint64_t headerLength = 0;
            if (i == nextFtyp && ProbeFtyp(u, p, headerLength, chains)) {
                hits.push_back({kBoxFtyp, u, headerLength});
                ++ftypHitCount;
                i += 20;
                continue;
            }
            if (type == FourCC("mdat")) {
                const uint32_t s32 = ReadBE32(p);
                const uint64_t s64 = ReadBE64(p + 8);
                if (s32 >= 1025 || (s32 == 1 && s64 >= 1025 && s64 <= (uint64_t(1) << 40))) {
                    hits.push_back({kBoxMdat, u, s32 == 1 ? s64 : s32});
                    ++mdatHitCount;
                    i += 8;
                    continue;
                }
            }
            if (type == FourCC("moov")) {
                const uint32_t s = ReadBE32(p);
                if (s >= 513 && s <= kMaxMoov) {
                    i += ProbeMoov(u, s, true, true) < 0 ? 1 : 512;
                    continue;
                }
            }
            ++i;
        }
        WriteBoxHitRecords(*task_.fileSet, pos001_, hits);
        hits.clear();
        // The offsets left are misses: the window ends where the tests end.
        return std::max<int64_t>(i, kWindow);
    });
}

void CCameraAnalyser::LoadBoxHits() {
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, 256, pos001_, kBoxHitRecordSize,
                     200000 / kBoxHitRecordSize, [this](int64_t, const uint8_t* b) {
                         const BoxHitRecord h = BoxHitRecord::Unpack(b);
                         if (h.boxType == kBoxFtyp) ftypHits_.push_back(h);
                         else if (h.boxType == kBoxMdat) mdatHits_.push_back(h);
                         return true;
                     });
}

void CCameraAnalyser::FastRebuild() {
    TaskProgressRecord& pr = task_.progress;
    pr.Clear();
    ftypHits_.clear();
    mdatHits_.clear();
    LoadBoxHits();
    pr.range = candidateCount;
    task_.PostStatus(kProgressStepStart, kStepRebuild, kColourNormal, "", "");
    int64_t done = 0;
    clipWalks_.clear();
    writtenBytes_.clear();
    graded_.clear();
    WalkCandidateHeads(*task_.fileSet, [&](int64_t offset, const CandidateRecord&) {
        if (offset >= pos002_) return false;
        if (auto c = ReadCandidateRecord(*task_.fileSet, offset)) {
            // A fragmented clip is walked through its fragments.
            file_ = *c;
            const int64_t written = pos004_;
            if (WriteFastFragmentedClip() < 0 && PairBoxHits(*c) == 0) {
                pr.counter1 = AddCapped(pr.counter1, c->dataEnd);
                pr.counter2 += int64_t(c->samples.size());
                pr.counter3 += 1;
            }
            if (pos004_ == written) CountOtherCodec(*c);
        }
        pr.position = ++done;
        task_.PostStatus(kProgressStepUpdate, kStepRebuild, kColourNormal, "Rebuild", "");
        return true;
    });
    ftypHits_.clear();
    mdatHits_.clear();
    clipWalks_.clear();
    writtenBytes_.clear();
    GradeOthersBytes();
    // Movie headers whose files lie in pieces pair with no file start: say why nothing is listed.
    if (done > otherCodec_[0] + otherCodec_[1] && pr.counter3 == 0)
        task_.PostStatus(kProgressLogLine, kStepRebuild, kColourRed, "Rebuild",
                         std::to_string(done) + " movie headers were found but none has its file start and media "
                                                "data in one piece before it (files written in pieces, or "
                                                "interleaved): Extract Sample Videos lists none; use a deep method");
    OtherCodecLine();
}

bool CCameraAnalyser::CheckNalRun(int64_t offset, uint32_t expected, const uint8_t six[6]) {
    uint8_t unit[6];
    std::memcpy(unit, six, 6);
    uint64_t total = 0;
    int64_t at = offset;
    for (uint32_t k = 0; k < task_.settings.metaloop; ++k) {
        if (!IsNalStart(unit)) return false;
        total += uint64_t(ReadBE32(unit)) + 4;
        if (total > expected) return false;
        if (total == expected) return true;
        at = offset + int64_t(total);
        if (!ReadAt(uint64_t(at), unit, 6)) return false;
    }
    return false;
}

// The file lies in one piece from base: the grade counts the video samples
// whose units read there add up to them, and the sound samples that lie
// where those show them.
uint8_t CCameraAnalyser::FastFileClass(uint64_t base, const std::map<uint64_t, uint32_t>& samples,
                                       const CandidateRecord& head, uint64_t& certain, uint64_t& total,
                                       std::vector<std::pair<uint64_t, uint64_t>>& counted) {
    certain = 0;
    counted.clear();
    std::vector<OtherPlace> other;
    gradeCodec_ = 0;
    damagedKeys_.clear();
    uncheckedKeys_.clear();
    if (head.moovSize >= 513 && head.moovSize <= kMaxMoov && ParseSourceMoov(head.moovOffset, uint32_t(head.moovSize))) {
        for (const auto& [o, n] : reader_.otherSamples)
            if (!samples.count(uint64_t(o))) other.push_back({uint64_t(o), int64_t(base + uint64_t(o)), n});
        gradeCodec_ = reader_.streamInfo.codec;
        gradeSets_ = reader_.parameterSets;
    }
    TakeGradeTracks();
    reader_.Reset();
    std::vector<VideoAnchor> anchors;
    anchors.reserve(samples.size());
    const SourceMap where = [base](uint64_t f) { return int64_t(base + f); };
    std::vector<SampleCheck> checks;
    checks.reserve(samples.size());
    for (const auto& [o, n] : samples) checks.push_back({o, n, where});
    const std::vector<bool> unitsFit = FitsJudgingKeysAhead(checks);
    size_t k = 0;
    for (const auto& [o, n] : samples) {
        const bool fits = unitsFit[k++] && SpanningKeyDecodes(o, n, where);
        certain += fits;
        anchors.push_back({o, base + o, fits});
    }
    std::vector<uint64_t> countedOther;
    certain += CertainOtherSamples(other, anchors, head.moovOffset, head.moovSize, nullptr, &countedOther);
    std::sort(countedOther.begin(), countedOther.end());
    for (const OtherPlace& p : other)
        if (p.source >= 0 && std::binary_search(countedOther.begin(), countedOther.end(), p.file))
            counted.emplace_back(uint64_t(p.source), uint64_t(p.source) + p.size);
    DamagedKeyPicturesLine(head.moovOffset);
    total = samples.size() + other.size();
    return GradeOf(certain, total);
}

int CCameraAnalyser::PairBoxHits(const CandidateRecord& head) {
    if (head.samples.empty() || ftypHits_.empty()) return -1;
    // The samples in ascending file offset, one per offset.
    std::map<uint64_t, uint32_t> samples;
    for (const auto& s : head.samples) samples.emplace(s.fileOffset, s.size);
    const auto f = samples.begin();
    const auto last = std::prev(samples.end());
    auto runFits = [&](uint64_t base, std::map<uint64_t, uint32_t>::const_iterator s) {
        uint8_t six[6];
        return ReadAt(base + s->first, six, 6) && CheckNalRun(int64_t(base + s->first), s->second, six);
    };
    // The first pair whose first samples check out; where a copy of the
    // file's head lies elsewhere (its first samples and the rest another
    // file's), both check out, and the pair whose media data holds the last
    // sample too is the file's.
    std::optional<std::pair<const BoxHitRecord*, const BoxHitRecord*>> chosen;
    bool chosenWhole = false;
    for (const BoxHitRecord& F : ftypHits_) {
        if (f->first < F.extent + 8) continue;
        for (const BoxHitRecord& M : mdatHits_) {
            if (M.extent + F.extent < head.dataEnd) continue;
            // The file's "mdat" begins at file offset = the ftyp header length.
            if (M.offset + f->first < F.extent) continue;
            const uint64_t base = M.offset - F.extent;
            uint8_t six[6];
            if (!ReadAt(base + f->first, six, 6)) continue;
            const uint32_t l = ReadBE32(six);
            if (l == 0 || uint64_t(l) + 4 > f->second) continue;
            int checked = 0;
            bool ok = true;
            for (auto s = samples.begin(); s != samples.end() && checked < 6; ++s, ++checked) {
                if (!runFits(base, s)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) continue;
            // A copy of a header already paired places the same samples: it
            // repeats that file and looks further.
            FileRecord placed;
            placed.samples.reserve(samples.size());
            for (const auto& [o, n] : samples) placed.samples.push_back({o, base + o, n});
            if (RepeatsWrittenBytes(placed)) continue;
            const bool whole = samples.size() <= 6 || runFits(base, last);
            if (!chosen || whole) chosen = std::make_pair(&F, &M);
            chosenWhole = whole;
            if (whole) break;
        }
        if (chosenWhole) break;
    }
    if (!chosen) return -1;
    const BoxHitRecord& F = *chosen->first;
    const BoxHitRecord& M = *chosen->second;
    const uint64_t base = M.offset - F.extent;
    uint64_t certain = 0, total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> counted;
    const uint8_t fileClass = FastFileClass(base, samples, head, certain, total, counted);
    FastFileRecord r{F, M, head.moovOffset, head.moovSize, F.extent + M.extent + head.moovSize,
                     head.startTime, head.endTime, fileClass};
    const int64_t record = pos004_;
    if (WriteFastFileRecord(*task_.fileSet, pos004_, r)) KeepFastGrade(record, r, certain, total, std::move(counted));
    return 0;
}
