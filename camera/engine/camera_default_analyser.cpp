#include "camera/engine/camera_default_analyser.h"

#include <algorithm>
#include <cstring>

#include "camera/engine/camera_task_engine.h"
#include "camera/engine/camera_time.h"
#include "common/bytes.h"

namespace {

constexpr int64_t kWindow = 1048576;
constexpr uint32_t kMaxMoov = 0x9FFFFFF;
constexpr const char kDownloadAgain[] = "Please download the latest version of the software again";

constexpr uint32_t FourCC(const char* s) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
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

CCameraAnalyser::CCameraAnalyser(CCameraTaskEngine& task) : task_(task) {}

CCameraAnalyser::~CCameraAnalyser() = default;

void CCameraAnalyser::Reset() {
    pos001_ = 256;
    pos002_ = 0;
    pos004_ = 0;
    candidateCount = mdatHitCount = ftypHitCount = 0;
    SetSignatureList({});
    reader_.Reset();
    for (auto& l : parameterSets) l.Free();
    packWidth = packHeight = packFrameRate = packTimeScale = 0;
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
    if ((method == 2 ? AnalyseReferenceFiles() : LoadModelTable()) != 0) {
        ParseError();
        return -1;
    }
    return RunDeepPath();
}

bool CCameraAnalyser::BeginContinue() {
    CameraTaskRecord& t = task_.task;
    if (t.resumePosition >= ScanEnd()) {
        task_.PostStatus(kProgressLogLine, kStepParse, kColourNormal, "Parse",
                         "The last scan was completed and does not need to be scanned again");
        return false;
    }
    CameraTaskFileSet& set = *task_.fileSet;
    pos001_ = std::max<int64_t>(set.Length(CameraTaskFileSet::kAttr001), 256);
    pos002_ = set.Length(CameraTaskFileSet::kAttr002);
    set.Truncate(CameraTaskFileSet::kAttr004, 0);
    pos004_ = 0;
    return true;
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
    task_.fileSet->WriteTaskHeader();
    task_.PostStatus(kProgressLogLine, kStepParse, kColourNormal, "Parse", "Deep Rebuilding ...");
    DeepRebuild();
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
    return reader_.ParseMoov(moov.data(), int(size)) == 0;
}

int CCameraAnalyser::ProbeMoov(uint64_t u, uint32_t size, bool fastCounters) {
    std::vector<uint8_t> moov(size);
    if (!ReadAt(u, moov.data(), int32_t(size)) || !MoovChildrenFit(moov.data(), size)) return -1;
    int result = 0;
    if (reader_.ParseMoov(moov.data(), int(size)) == 0) {
        const StreamInfo& si = reader_.streamInfo;
        TaskProgressRecord& pr = task_.progress;
        if (fastCounters) {
            pr.counter1 += si.dataEnd;
            pr.counter2 += int64_t(reader_.sampleMap.size());
            pr.counter4 += 1;
            pr.counter5 += si.dataEnd;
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
    return result;
}

bool CCameraAnalyser::ProbeFtyp(uint64_t u, const uint8_t* p, uint64_t& headerLength) {
    const uint32_t s = ReadBE32(p);
    if (s < 20 || s > 64 || ReadBE32(p + 4) != FourCC("ftyp")) return false;
    uint64_t next = u + s;
    const uint64_t limit = next + 0xA000000;
    while (next + 8 <= limit) {
        uint8_t h[8];
        if (!ReadAt(next, h, 8)) break;  // the source ends here: the header part does too
        const uint32_t size = ReadBE32(h);
        if (!IsHeaderBox(ReadBE32(h + 4)) || size < 8) break;
        next += size;
    }
    if (next + 8 > limit) return false;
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
    while (pos < end && !t.StopRequested()) {
        const int32_t n = int32_t(std::min<uint64_t>(end - pos, buffer.size()));
        int32_t got = 0;
        if (pos > uint64_t(INT64_MAX) || ReadDeviceBytes(task_.source, task_.task.source.get(), int64_t(pos),
                                                         buffer.data(), n, &got) != kSourceOk) {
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
    if (!t.StopRequested()) t.resumePosition = end;
}

void CCameraAnalyser::FastScan() {
    std::vector<BoxHitRecord> hits;
    ScanSteps([&](uint64_t pos, const uint8_t* b, int32_t n) {
        int64_t i = 0;
        while (i < kWindow) {
            const uint64_t u = pos + uint64_t(i);
            const uint8_t* p = b + i;
            // Tests need the box header's bytes inside what was read.
            if (i + 16 > n) {
                ++i;
                continue;
            }
            const uint32_t type = ReadBE32(p + 4);
            uint64_t headerLength = 0;
            if (u % 512 == 0 && type == FourCC("ftyp") && ProbeFtyp(u, p, headerLength)) {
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
                    i += ProbeMoov(u, s, true) < 0 ? 1 : 512;
                    continue;
                }
            }
            ++i;
        }
        WriteBoxHitRecords(*task_.fileSet, pos001_, hits);
        hits.clear();
        return i;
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
    WalkCandidateHeads(*task_.fileSet, [&](int64_t offset, const CandidateRecord&) {
        if (offset >= pos002_) return false;
        if (auto c = ReadCandidateRecord(*task_.fileSet, offset)) {
            if (PairBoxHits(*c) == 0) {
                pr.counter1 += int64_t(c->dataEnd);
                pr.counter2 += int64_t(c->samples.size());
                pr.counter3 += 1;
            }
        }
        pr.position = ++done;
        task_.PostStatus(kProgressStepUpdate, kStepRebuild, kColourNormal, "Rebuild", "");
        return true;
    });
    ftypHits_.clear();
    mdatHits_.clear();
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

int CCameraAnalyser::PairBoxHits(const CandidateRecord& head) {
    if (head.samples.empty() || ftypHits_.empty()) return -1;
    // The samples in ascending file offset, one per offset.
    std::map<uint64_t, uint32_t> samples;
    for (const auto& s : head.samples) samples.emplace(s.fileOffset, s.size);
    const auto f = samples.begin();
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
                if (s != f && !ReadAt(base + s->first, six, 6)) {
                    ok = false;
                    break;
                }
                if (!CheckNalRun(int64_t(base + s->first), s->second, six)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) continue;
            FastFileRecord r{F, M, head.moovOffset, head.moovSize, F.extent + M.extent + head.moovSize,
                             head.startTime, head.endTime};
            WriteFastFileRecord(*task_.fileSet, pos004_, r);
            return 0;
        }
    }
    return -1;
}
