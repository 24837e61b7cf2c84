#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_lost_pictures.h"
#include "camera/engine/camera_stream_order.h"
#include "camera/engine/camera_stream_sets.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "qivmp4code/qivmp4code.h"
#include "media/reference_reader.h"

namespace {

constexpr int64_t kPiece = 1048576;
// No sample of a stream the scan found comes near this; a record that says so is damaged.
constexpr uint32_t kMaxSample = 256u << 20;
// How many times the card all files of a task may export together: a file holds
// each of its bytes once, and two files (a clip and a stream of its leftovers, a
// clip found twice) may share some.
constexpr uint64_t kTaskOverlap = 2;
// How far before a raw stream its "mdat" header is looked for.
constexpr uint64_t kMediaDataLookBack = 65536;
// How far past a cut stream's last picture the start of the file written over
// it is looked for.
constexpr uint64_t kOtherFileLook = 2 << 20;

// What the files listed so far claim to export, against kTaskOverlap times the
// card. Every claim counts whole, however large: a file whose parts each fit the
// card exports them all, so only a file that the export refuses before it
// copies a byte leaves its claim out (the callers ask the refusal tests below).
struct TaskClaims {
    uint64_t card = 0;
    uint64_t claimed = 0;

    bool Add(uint64_t claim) {
        claimed = claim > UINT64_MAX - claimed ? UINT64_MAX : claimed + claim;
        return claimed <= card * kTaskOverlap;  // the card is below 2^63
    }
};

// Bytes OtherFileHead looks at.
constexpr size_t kOtherFileHead = 16;

// The start of another file, as a sector of a clip's media data does not
// begin by chance: an "ftyp" box of a small size whose brand reads as one, or
// a JPEG picture's start with its JFIF or Exif segment.
bool JpegHead(const uint8_t* h) {
    return h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF &&
           ((h[3] == 0xE0 && std::memcmp(h + 6, "JFIF", 5) == 0) ||
            (h[3] == 0xE1 && std::memcmp(h + 6, "Exif", 5) == 0));
}

bool OtherFileHead(const uint8_t* h) {
    const uint32_t size = ReadBE32(h);
    if (std::memcmp(h + 4, "ftyp", 4) == 0 && size >= 16 && size <= 256 && size % 4 == 0)
        return std::all_of(h + 8, h + 12, [](uint8_t b) { return b >= 0x20 && b < 0x7F; });
    return JpegHead(h);
}

// A fast file whose header part no 32-bit box size can span: refused at once.
bool FastFileRefused(const FastFileRecord& r) { return r.ftyp.extent > UINT32_MAX; }

// A rebuilt file whose data end or movie header, or a stream whose size, the
// card could not hold: refused at once.
bool FileRecordRefused(const FileRecord& r, uint64_t card) {
    return r.dataEnd > card || (r.IsRebuilt() && r.moovSize > card);
}

// Why the export of a rebuilt file is refused before it copies a byte.
enum class RebuiltRefusal { kNone, kHoldsMore, kPastEnd, kOutOfOrder };

// The test a rebuilt file's record passes on load (to count its claim) and on
// export (to be copied): a data end and movie header the card can hold, every
// sample inside the data end, those not located after the last located one
// running on from it inside it too, and samples that ascend in the file without
// overlap (a break, of no bytes, may lie inside the sample before it). The
// export copies the bytes between two samples from the first: so it writes
// nothing past the data end.
RebuiltRefusal CheckRebuiltFile(const FileRecord& r, uint64_t card) {
    if (FileRecordRefused(r, card)) return RebuiltRefusal::kHoldsMore;
    bool ascending = true;
    uint64_t previous = 0, bytesEnd = 0;
    // The samples not located after the last located one run on from it: the
    // export writes the movie header after all of them.
    uint64_t lastAt = 0, tail = 0;
    for (const RebuiltSampleEntry& s : r.samples) {
        if (s.fileOffset > r.dataEnd || s.size > r.dataEnd - s.fileOffset) return RebuiltRefusal::kPastEnd;
        ascending = ascending && s.fileOffset >= previous && (s.size == 0 || s.fileOffset >= bytesEnd);
        previous = s.fileOffset;
        if (s.size > 0) bytesEnd = s.fileOffset + s.size;
        if (s.sourceOffset != kSampleNotLocated && s.sourceOffset < card) {
            lastAt = s.fileOffset;
            tail = s.size;
        } else {
            tail = std::min(tail + s.size, r.dataEnd + 1);
        }
    }
    if (tail > r.dataEnd - lastAt) return RebuiltRefusal::kPastEnd;
    return ascending ? RebuiltRefusal::kNone : RebuiltRefusal::kOutOfOrder;
}

// The most bytes the export of a rebuilt file writes: its data up to the data
// end, the "ftyp" box and the longest "mdat" header over its start (past a
// small data end), then its movie header.
uint64_t RebuiltFileClaim(const FileRecord& r, bool ftyp) {
    const uint64_t data = std::max<uint64_t>(r.dataEnd, (ftyp ? 20 : 0) + 16);
    return r.moovSize > UINT64_MAX - data ? UINT64_MAX : data + r.moovSize;
}

// A task whose files claim more than kTaskOverlap times the card is refused whole.
void RefuseTask(CCameraTaskEngine& task) {
    task.loadedFiles.clear();
    task.loadTally = {};
    task.progress.counter3 = 0;
    task.progress.counter4 = 0;
    task.PostStatus(kProgressLogLine, kStepLoad, kColourRed, "Error",
                    "The task file is corrupted: " + CameraTaskFileSet::FileName(CameraTaskFileSet::kAttr004) +
                        " file records together claim more than " + std::to_string(kTaskOverlap) +
                        " times the source");
}

}  // namespace

uint64_t GapRuleBreak(uint64_t a, uint64_t c, uint64_t f, uint64_t e, uint64_t bs, uint64_t start) {
    bs = std::max<uint64_t>(bs, 1);
    if (f <= a) return f;
    const uint64_t gap = f - a;
    const uint64_t rr = bs - ((c - start) % bs);
    const uint64_t g = (e - start) % bs;
    return rr < gap && rr + g <= gap && g > 0 ? f - g : f;
}

void CCameraAnalyser::LoadResults() {
    if (task_.task.parseMethod != 1) {
        LoadDeepResults();
        return;
    }
    pos001_ = 256;
    pos002_ = 0;
    pos004_ = 0;
    ownedBytes_.Clear();
    ownedRead_ = false;
    candidateCount = mdatHitCount = ftypHitCount = 0;
    CameraTaskFileSet& set = *task_.fileSet;
    pos001_ = std::max<int64_t>(set.Length(CameraTaskFileSet::kAttr001), 256);
    ReadFixedRecords(set, CameraTaskFileSet::kAttr001, 256, pos001_, kBoxHitRecordSize, 200000 / kBoxHitRecordSize,
                     [this](int64_t, const uint8_t* b) {
                         const BoxHitRecord h = BoxHitRecord::Unpack(b);
                         if (h.boxType == kBoxFtyp) ++ftypHitCount;
                         else if (h.boxType == kBoxMdat) ++mdatHitCount;
                         return true;
                     });
    CountCandidates();
    ListFastFiles();
}

void CCameraAnalyser::CountCandidates() {
    pos002_ = task_.fileSet->Length(CameraTaskFileSet::kAttr002);
    WalkCandidateHeads(*task_.fileSet, [&](int64_t, const CandidateRecord&) {
        ++candidateCount;
        return true;
    });
}

void CCameraAnalyser::LoadDeepResults() {
    ownedBytes_.Clear();
    ownedRead_ = false;
    pos001_ = 256;
    pos002_ = 0;
    pos004_ = 0;
    candidateCount = mdatHitCount = ftypHitCount = 0;
    CountCandidates();
    if (LoadFileRecords() == 1) LoadStreamParameters();
}

int64_t CCameraAnalyser::BeginLoad() {
    TaskProgressRecord& pr = task_.progress;
    pr.Clear();
    const int64_t length = task_.fileSet->Length(CameraTaskFileSet::kAttr004);
    pos004_ = length;
    pr.range = length >> 20;
    task_.PostStatus(kProgressStepStart, kStepLoad, kColourNormal, "", "");
    return length;
}

void CCameraAnalyser::ListFastFiles() {
    TaskProgressRecord& pr = task_.progress;
    CameraTaskFileSet& set = *task_.fileSet;
    const int64_t length = BeginLoad();
    if (length % kFastFileRecordSize != 0) return;
    TaskClaims claims{uint64_t(std::max<int64_t>(SourceSize(), 0))};
    bool fits = true;
    ReadFixedRecords(set, CameraTaskFileSet::kAttr004, 0, length, kFastFileRecordSize, 200000 / kFastFileRecordSize,
                     [&](int64_t o, const uint8_t* b) {
                         const FastFileRecord r = FastFileRecord::Unpack(b);
                         const uint8_t fileClass = r.fileClass ? r.fileClass : 1;
                         if (!task_.PassesFileMask(fileClass)) return true;
                         // Damaged extents must not overflow the sums; their export is
                         // refused later, when the ranges are checked against the source.
                         const uint64_t size = uint64_t(AddCapped(AddCapped(AddCapped(0, r.ftyp.extent), r.mdat.extent), r.moovSize));
                         fits = FastFileRefused(r) || claims.Add(size);
                         if (!fits) return false;
                         pr.counter4 = AddCapped(pr.counter4, size);
                         pr.counter3 += 1;
                         task_.AddLoadedFile({fileClass, r.startTime, r.endTime, size, uint64_t(o), kFastFileRecordSize});
                         return true;
                     });
    if (!fits) RefuseTask(task_);
    task_.PostStatus(kProgressStepUpdate, kStepLoad, kColourNormal, "", "");
}

int CCameraAnalyser::LoadFileRecords() {
    TaskProgressRecord& pr = task_.progress;
    CameraTaskFileSet& set = *task_.fileSet;
    const int64_t fileLength = BeginLoad();
    int result = 0;
    int64_t lastPost = 0;
    TaskClaims claims{uint64_t(std::max<int64_t>(SourceSize(), 0))};
    bool fits = true;
    // A record's length is where the next one begins: the walk gives heads only.
    std::optional<std::pair<int64_t, FileRecord>> pending;
    auto list = [&](int64_t end) {
        const auto& [o, r] = *pending;
        uint8_t fileClass = 1;
        uint32_t start = 0, stop = 0;
        uint64_t size = r.dataEnd;
        // A stream exports at most its stream size; a rebuilt file its claim, when
        // the export's own test lets it copy anything.
        bool refused = FileRecordRefused(r, claims.card);
        uint64_t claim = size;
        if (!r.IsRebuilt() && !r.IsClip()) {
            result = 1;
        } else {
            fileClass = r.kind & 0x3F;
            start = r.startTime;
            stop = r.endTime;
            const std::optional<FileRecord> whole = ReadFileRecord(set, o);
            if (r.IsClip()) {
                refused = refused || !whole || ClipRefused(*whole, claims.card);
            } else {
                size = r.ShownSize();
                refused = !whole || CheckRebuiltFile(*whole, claims.card) != RebuiltRefusal::kNone;
                claim = RebuiltFileClaim(r, rebuiltFtyp_);
            }
        }
        fits = refused || claims.Add(claim);
        if (!fits) return;
        if (task_.PassesFileMask(fileClass)) {
            pr.counter4 = AddCapped(pr.counter4, size);
            pr.counter3 += 1;
            task_.AddLoadedFile({fileClass, start, stop, size, uint64_t(o), end - o});
        }
        if (end - lastPost > kPiece) {
            pr.position = end >> 20;
            task_.PostStatus(kProgressStepUpdate, kStepLoad, kColourNormal, "", "");
            lastPost = end;
        }
    };
    const RecordWalk walk = WalkFileRecordHeads(set, [&](int64_t o, const FileRecord& r) {
        if (pending) list(o);
        pending.emplace(o, r);
        return fits;
    });
    int64_t reached = 0;
    if (pending && fits) {
        // A walk that ended at a damaged record leaves the last length to its own field.
        reached = walk == RecordWalk::kComplete ? fileLength : pending->first + RecordLengthAt(pending->first);
        list(reached);
    }
    if (!fits) {
        RefuseTask(task_);
        result = 0;
    }
    pr.position = reached >> 20;
    task_.PostStatus(kProgressStepUpdate, kStepLoad, kColourNormal, "", "");
    return result;
}

int64_t CCameraAnalyser::RecordLengthAt(int64_t offset) {
    uint8_t field[16] = {};
    if (task_.fileSet->ReadDecipheredAt(CameraTaskFileSet::kAttr004, uint64_t(offset), field, 16, 16) != 16) return 0;
    return ReadLE32(field);
}

int CCameraAnalyser::LoadStreamParameters() { return LoadPackParameters(true); }

int CCameraAnalyser::LoadPackParameters(bool matchCodec) {
    for (auto& l : parameterSets) l.Free();
    packWidth = packHeight = packFrameRate = packTimeScale = packDuration = 0;
    headerPacks.clear();
    TaskProgressRecord& pr = task_.progress;
    pr.range = candidateCount;
    task_.PostStatus(kProgressStepStart, kStepNone, kColourNormal, "", "");
    int result = -1;
    int64_t done = 0;
    // The movie header in the reader: false when it does not fit the task.
    auto takeHeader = [&](bool packValues) {
        const StreamInfo& si = reader_.streamInfo;
        const bool h265 = task_.task.streamCode == 3;
        const bool codecFits =
            !matchCodec || (si.codec == task_.task.streamCode && reader_.parameterSets[2].Empty() != h265);
        if (!codecFits || si.width < 1 || si.height < 1 || si.timeScale < 1 || si.frameRate < 1) return false;
        // The header's own timing where it has one: 30 stays 30, 29.97 stays 30000/1001.
        const bool exact = si.mediaTimeScale > 0 && si.sampleDuration > 0;
        const uint32_t timeScale = exact ? si.mediaTimeScale : si.timeScale;
        const uint32_t duration = exact ? si.sampleDuration : 0;
        if (packValues && result != 0) {
            packWidth = si.width;
            packHeight = si.height;
            packFrameRate = uint32_t(si.frameRate);
            packTimeScale = timeScale;
            packDuration = duration;
            if (matchCodec) parameterSets = reader_.parameterSets;
            result = 0;
        }
        // Raw streams of the codec choose among the headers' sets when exported.
        auto same = [&](const StreamPack& p) {
            for (size_t l = 0; l < p.sets.size(); ++l)
                if (p.sets[l].entries != reader_.parameterSets[l].entries) return false;
            return true;
        };
        if (matchCodec && std::none_of(headerPacks.begin(), headerPacks.end(), same)) {
            const uint32_t d = duration > 0 ? duration : timeScale / uint32_t(si.frameRate);
            headerPacks.push_back({reader_.parameterSets, si.width, si.height, d > 0 ? timeScale : 0, d});
        }
        return true;
    };
    WalkCandidateHeads(*task_.fileSet, [&](int64_t, const CandidateRecord& head) {
        if (head.moovSize >= 513 && head.moovSize <= kMaxMoov &&
            ParseSourceMoov(head.moovOffset, uint32_t(head.moovSize)) && takeHeader(true)) {
            reader_.Reset();
            if (!matchCodec) return false;
        }
        reader_.Reset();
        if (++done % 11 == 0) {
            pr.position = done;
            task_.PostStatus(kProgressStepUpdate, kStepNone, kColourNormal, "", "");
        }
        return true;
    });
    // After the card's headers, those of the reference files the user gave:
    // a clip pulled before its header was written is of their settings.
    if (matchCodec)
        for (const std::string& path : task_.sampleFileList) {
            if (ReadReferenceMoov(path) == 0) takeHeader(false);
            reader_.Reset();
        }
    return result;
}

bool CCameraAnalyser::DamagedFileRecordLine(const std::string& what) {
    task_.PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                     "The task file is corrupted: " + CameraTaskFileSet::FileName(CameraTaskFileSet::kAttr004) +
                         " file record " + what);
    return false;
}

bool CCameraAnalyser::OversizedFileLine() { return DamagedFileRecordLine("holds more bytes than the source"); }

bool CCameraAnalyser::ReadFailedLine(uint64_t offset) {
    char text[96];
    std::snprintf(text, sizeof text, "Source read error at offset %" PRIu64, offset);
    task_.PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error", text);
    return false;
}

bool CCameraAnalyser::StoppedExport() {
    task_.exportStopped = true;
    return false;
}

// Copies a source range to the output in pieces of 1 MiB, Stop asked before
// each. The part of a range past the end of the source is missing: it keeps its
// place in the output and is counted for the file's log line; a file missing
// more than the source could hold is a damaged record. Bytes that cannot be
// read are written as zeros, their ranges kept for the file's log line.
bool CCameraAnalyser::CopySource(platform::TaskFile& out, uint64_t sourceOffset, int64_t length,
                                 uint64_t outputOffset) {
    if (length <= 0) return true;
    const uint64_t size = uint64_t(SourceSize());
    if (sourceOffset > size || uint64_t(length) > size - sourceOffset) {
        const uint64_t onSource = sourceOffset > size ? 0 : size - sourceOffset;
        task_.exportMissing = AddCapped(task_.exportMissing, uint64_t(length) - onSource);
        if (task_.exportMissing > size) return OversizedFileLine();
        length = int64_t(onSource);
        if (length == 0) return true;
    }
    std::vector<uint8_t> piece(size_t(std::min<int64_t>(length, kPiece)));
    const uint64_t end = sourceOffset + uint64_t(length);
    int64_t done = 0;
    while (done < length) {
        if (task_.StopRequested()) return StoppedExport();
        const uint64_t from = sourceOffset + uint64_t(done);
        const bool cutting = cutAfter_ != UINT64_MAX;
        // The bytes of another file written over this one are zeros.
        if (cutting && from >= otherFrom_ && from < otherUntil_) {
            const uint64_t zeros = std::min(otherUntil_, end) - from;
            othersBytes_[outputOffset + uint64_t(done)] = zeros;
            if (!WriteZeros(out, outputOffset + uint64_t(done), zeros)) return false;
            done += int64_t(zeros);
            continue;
        }
        int32_t n = int32_t(std::min<int64_t>(length - done, kPiece));
        if (cutting && otherFrom_ > from && otherFrom_ - from < uint64_t(n)) n = int32_t(otherFrom_ - from);
        ReadSourceZeroFilled(task_.source, task_.task.source.get(), from, piece.data(), n,
                             &task_.exportUnreadable, [this] { return task_.StopRequested() != 0; });
        // Stop during the re-read of a bad piece: the piece is not written.
        if (task_.StopRequested()) return StoppedExport();
        if (cutting && otherFrom_ == UINT64_MAX && from + uint64_t(n) > cutAfter_ + 1) {
            const uint64_t first = std::max(from, cutAfter_ + 1);
            for (uint64_t at = (first + 511) / 512 * 512; at < from + uint64_t(n); at += 512) {
                uint8_t head[kOtherFileHead];
                const uint64_t j = at - from;
                const bool held = j + kOtherFileHead <= uint64_t(n);
                if (!held && !ReadAt(at, head, int32_t(kOtherFileHead))) continue;
                if (OtherFileHead(held ? &piece[size_t(j)] : head)) {
                    otherFrom_ = at;
                    otherUntil_ = std::max(at + 1, resumeAt_ ? resumeAt_(at) : UINT64_MAX);
                    n = int32_t(j);
                    break;
                }
            }
        }
        if (n > 0 && (!out.Seek(int64_t(outputOffset) + done) || !out.Write(piece.data(), n))) {
            task_.exportWriteFailed = true;
            return false;
        }
        done += n;
        task_.progress.counter1 = AddCapped(task_.progress.counter1, uint64_t(n));
        task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "", "");
    }
    return true;
}

bool CCameraAnalyser::WriteZeros(platform::TaskFile& out, uint64_t at, uint64_t count) {
    const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(count, uint64_t(kPiece))), 0);
    for (uint64_t z = 0; z < count;) {
        const int32_t k = int32_t(std::min<uint64_t>(count - z, zeros.size()));
        if (!out.Seek(int64_t(at + z)) || !out.Write(zeros.data(), k)) {
            task_.exportWriteFailed = true;
            return false;
        }
        z += uint64_t(k);
    }
    task_.progress.counter1 = AddCapped(task_.progress.counter1, count);
    return true;
}

const LoadedFileEntry* CCameraAnalyser::ExportEntry() {
    const LoadedFileEntry* e = task_.currentExportFile;
    const int64_t length = task_.fileSet->Length(CameraTaskFileSet::kAttr004);
    if (!e || length == 0 || e->recordLength <= 0 || e->recordOffset > uint64_t(length) ||
        uint64_t(e->recordLength) > uint64_t(length) - e->recordOffset)
        return nullptr;
    return e;
}

bool CCameraAnalyser::ExportFile(platform::TaskFile& out) {
    if (task_.task.parseMethod != 1) return ExportFileRecord(out);
    const LoadedFileEntry* e = ExportEntry();
    if (!e) return false;
    auto r = ReadFastFileRecord(*task_.fileSet, int64_t(e->recordOffset));
    return r && ExportFastFile(out, *r, e->recordOffset);
}

bool CCameraAnalyser::ExportFileRecord(platform::TaskFile& out) {
    const LoadedFileEntry* e = ExportEntry();
    if (!e) return false;
    // A raw stream's chunks are read from the task file as they are copied.
    auto r = ReadFileRecord(*task_.fileSet, int64_t(e->recordOffset), true);
    if (!r) return false;
    if (r->IsClip()) return ExportClip(out, *r);
    if (r->IsRebuilt()) {
        othersBytes_.clear();
        if (!ExportRebuiltFile(out, *r)) return false;
        NameLostPictures(*r);
        NameLostSound(*r);
        NameSoundOfOthers(*r);
        othersBytes_.clear();
        return true;
    }
    // The record's claims are checked against the card before anything is
    // read or sized by them.
    if (!StreamRecordFitsCard(*r)) return false;
    // A last picture that another file begins inside is not the clip's whole.
    streamCut_ = LastPictureCut(*r);
    const bool packed = PackOutput(out, *r);
    const StreamCut cut = streamCut_;
    streamCut_ = {};
    if (!packed) return false;
    if (cut.inPhoto)
        task_.exportPictureLeftOut = "its last picture (" + std::to_string(cut.size) + " bytes at source byte " +
                                     std::to_string(cut.offset) + ") lies inside a photo that begins at byte " +
                                     std::to_string(cut.fileStart) + ": it is not exported";
    else if (cut.fileStart != UINT64_MAX)
        task_.exportPictureLeftOut = "its last picture (" + std::to_string(cut.size) + " bytes at source byte " +
                                     std::to_string(cut.offset) + ") runs into another file that begins at byte " +
                                     std::to_string(cut.fileStart) + ": it is not exported";
    else if (cut.zeros != UINT64_MAX)
        task_.exportPictureLeftOut = "its last picture (" + std::to_string(cut.size) + " bytes at source byte " +
                                     std::to_string(cut.offset) + ") holds a sector of zeros at byte " +
                                     std::to_string(cut.zeros) +
                                     ", which no unit holds: never written whole, it is not exported";
    else if (cut.overwritten)
        task_.exportPictureLeftOut = "its last picture (" + std::to_string(cut.size) + " bytes at source byte " +
                                     std::to_string(cut.offset) +
                                     ") is followed neither by the stream's next unit nor by the end of its media "
                                     "data: written over inside, it is not exported";
    task_.exportMissing = AddCapped(task_.exportMissing, MediaDataPastEnd(*r));
    streamCut_ = cut;
    task_.exportCutShort = MediaDataCutShort(*r, task_.exportCutShortLeast);
    streamCut_ = {};
    // The bytes a stream passes over between its pictures are its clip's sound
    // (or another track, or fragment boxes): a raw stream carries pictures only.
    uint64_t between = 0;
    std::optional<StreamChunkEntry> a;
    ForEachStreamChunk(*task_.fileSet, *r, [&](const StreamChunkEntry& c) {
        // Before the rest of a cut picture lie another file's bytes.
        if (a && !c.joined && a->LastOffset() <= UINT64_MAX - a->size && c.sourceOffset > a->LastOffset() + a->size)
            between = AddCapped(between, c.sourceOffset - a->LastOffset() - a->size);
        a = c;
        return true;
    });
    NameLeadingPicturesLeftOut(*r);
    if (between > 0)
        task_.exportLeftOut.push_back("the raw stream carries its pictures only: " + std::to_string(between) +
                                      " bytes between them (its clip's sound, other tracks or boxes) are not "
                                      "carried");
    return true;
}

void CCameraAnalyser::NameLeadingPicturesLeftOut(const FileRecord& r) {
    const uint64_t count = r.moovSize, from = r.moovOffset;
    if (count == 0) return;
    std::optional<uint64_t> first;
    ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& c) {
        first = c.sourceOffset;
        return false;
    });
    // A picture takes more than a length field and a unit head: a count the
    // bytes before the stream cannot hold is a damaged record.
    if (!first || from >= *first || count > (*first - from) / 6) return;
    task_.exportLostPictures = std::to_string(count) + (count == 1 ? " picture" : " pictures") +
                               " before its first (source bytes " + std::to_string(from) + "-" +
                               std::to_string(*first) +
                               ") are left out: they follow a key picture that is not found with them";
}

bool CCameraAnalyser::StreamRecordFitsCard(const FileRecord& r) {
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (FileRecordRefused(r, card)) return OversizedFileLine();
    uint64_t bytes = 0;
    bool outside = false;
    const RecordWalk walk = ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& c) {
        // Sizes of 0 or past the largest sample get their own line where they are read.
        if (c.size == 0 || c.size > kMaxSample) return true;
        outside = c.sourceOffset >= card || c.Bytes() > card - c.sourceOffset;
        bytes = c.Bytes() > UINT64_MAX - bytes ? UINT64_MAX : bytes + c.Bytes();
        return !outside && bytes <= r.dataEnd;
    });
    if (walk == RecordWalk::kDamaged) return DamagedFileRecordLine("cannot be read");
    if (bytes > r.dataEnd) return DamagedFileRecordLine("holds more bytes than its stream size");
    if (outside) return DamagedFileRecordLine("places a stream's picture outside the source");
    return true;
}

void CCameraAnalyser::ReadOwnedBytes() {
    if (ownedRead_) return;
    ownedRead_ = true;
    ForEachOwnedRange([&](uint64_t from, uint64_t to, uint64_t record) { ownedBytes_.Add(from, to, record); });
}

void CCameraAnalyser::ForEachOwnedRange(const std::function<void(uint64_t, uint64_t, uint64_t)>& visit) {
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    auto own = [&](uint64_t from, uint64_t to, uint64_t record) {
        if (from < to && to <= card) visit(from, to, record);
    };
    if (task_.task.parseMethod == 1) {
        // A fast file owns its header part, media data and movie header, as far as the card holds them.
        const int64_t length = task_.fileSet->Length(CameraTaskFileSet::kAttr004);
        if (length % kFastFileRecordSize != 0) return;
        auto ownPart = [&](uint64_t from, uint64_t size, uint64_t record) {
            if (from < card) own(from, from + std::min(size, card - from), record);
        };
        ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr004, 0, length, kFastFileRecordSize,
                         200000 / kFastFileRecordSize, [&](int64_t o, const uint8_t* b) {
                             const FastFileRecord r = FastFileRecord::Unpack(b);
                             if (r.fileClass != 32) return true;
                             ownPart(r.ftyp.offset, r.ftyp.extent, uint64_t(o));
                             ownPart(r.mdat.offset, r.mdat.extent, uint64_t(o));
                             ownPart(r.moovOffset, r.moovSize, uint64_t(o));
                             return true;
                         });
        return;
    }
    WalkFileRecordHeads(*task_.fileSet, [&](int64_t o, const FileRecord& head) {
        if ((!head.IsRebuilt() && !head.IsClip()) || (head.kind & 0x3F) != 32) return true;
        const std::optional<FileRecord> r = ReadFileRecord(*task_.fileSet, o);
        if (!r) return true;
        if (r->IsClip()) {
            for (const StreamChunkEntry& c : r->chunks)
                if (c.sourceOffset != kSampleNotLocated) own(c.sourceOffset, c.sourceOffset + c.size, uint64_t(o));
            return true;
        }
        // A file whose samples lie unbroken owns the bytes from its start to
        // its header's end; else its samples' bytes and its header.
        std::optional<uint64_t> base;
        bool unbroken = true;
        uint64_t end = 0;
        for (const RebuiltSampleEntry& e : r->samples) {
            if (e.sourceOffset == kSampleNotLocated || e.sourceOffset < e.fileOffset) continue;
            if (!base) base = e.sourceOffset - e.fileOffset;
            unbroken = unbroken && e.sourceOffset - e.fileOffset == *base;
            end = std::max(end, e.sourceOffset + e.size);
        }
        const uint64_t moovEnd = r->moovOffset + r->moovSize;
        if (base && unbroken && *base <= r->moovOffset && moovEnd - *base <= card) {
            own(*base, std::max(end, moovEnd), uint64_t(o));
            return true;
        }
        for (const RebuiltSampleEntry& e : r->samples)
            if (e.sourceOffset != kSampleNotLocated && e.size > 0)
                own(e.sourceOffset, e.sourceOffset + e.size, uint64_t(o));
        own(r->moovOffset, moovEnd, uint64_t(o));
        return true;
    });
}

std::vector<std::pair<uint64_t, uint64_t>> CCameraAnalyser::NotPlacedRanges(const std::map<uint64_t, uint32_t>& pictures,
                                                                             uint64_t end) {
    const SourceMap here = [](uint64_t at) { return int64_t(at); };
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Bytes past the source are counted missing where they are copied.
    end = std::min(end, uint64_t(std::max<int64_t>(SourceSize(), 0)));
    uint64_t lastAt = UINT64_MAX, lastEnd = UINT64_MAX;  // the last picture that reads where it lies
    uint64_t from = UINT64_MAX;
    for (const auto& [at, size] : pictures) {
        // A picture the source's end cuts keeps what lies on it.
        if (at >= end || size > end - at || task_.StopRequested()) break;
        const bool units = SampleFits(at, size, here);
        // A picture whose units read but hold bytes no unit can (00 00 00-02)
        // runs into another file's: the break lies inside it. Where the units
        // do not read, it may lie inside the picture before, whose length
        // fields alone do not show where its bytes end.
        const bool fits = units && !WrittenOverInside(at, size, here);
        if (!fits && from == UINT64_MAX) from = lastAt == UINT64_MAX ? at : units ? lastEnd : lastAt;
        if (fits && from != UINT64_MAX) {
            out.emplace_back(from, at);
            from = UINT64_MAX;
        }
        if (fits) lastAt = at, lastEnd = at + size;
    }
    if (from < end) out.emplace_back(from, end);
    return out;
}

bool CCameraAnalyser::CopyOwnBytes(platform::TaskFile& out, uint64_t from, uint64_t length, uint64_t to,
                                   uint64_t self) {
    ReadOwnedBytes();
    const uint64_t end = from + length;
    uint64_t at = from;
    std::vector<std::pair<uint64_t, uint64_t>> zeros = ownedBytes_.OthersIn(from, end, self);
    for (const auto& [a, b] : notPlaced_)
        if (std::max(a, from) < std::min(b, end)) zeros.emplace_back(std::max(a, from), std::min(b, end));
    std::sort(zeros.begin(), zeros.end());
    for (auto [a, b] : zeros) {
        a = std::max(a, at);
        if (b <= a) continue;
        if (a > at && !CopySource(out, at, int64_t(a - at), to + (at - from))) return false;
        othersBytes_[to + (a - from)] = b - a;
        at = b;
    }
    return at >= end || CopySource(out, at, int64_t(end - at), to + (at - from));
}

void CCameraAnalyser::NameSoundOfOthers(const FileRecord& r) {
    if (othersBytes_.empty()) return;
    std::vector<uint8_t> moov;
    const bool parsed = ParseRecordMoov(r, moov);
    const std::vector<SampleMap::Entry> other = reader_.otherSamples;
    reader_.Reset();
    if (!parsed || other.empty()) return;
    // The sound's bytes (of its samples, or of its chunks of one size) that lay in another file's.
    uint64_t bytes = 0, samples = 0;
    for (const auto& [f, n] : other) {
        auto o = othersBytes_.upper_bound(uint64_t(f));
        if (o != othersBytes_.begin()) --o;
        uint64_t lost = 0;
        for (; o != othersBytes_.end() && o->first < uint64_t(f) + n; ++o) {
            const uint64_t a = std::max<uint64_t>(o->first, uint64_t(f)), b = std::min<uint64_t>(o->first + o->second, uint64_t(f) + n);
            if (b > a) lost += b - a;
        }
        bytes += lost;
        samples += lost > 0;
    }
    if (bytes == 0) return;
    ReferenceMovie movie;
    std::string error;
    ReadReferenceMovie(moov.data(), moov.size(), UINT64_MAX, movie, error);
    const ReferenceAudio& a = movie.audio;
    std::string amount = std::to_string(samples) + " of its sound samples";
    char seconds[48];
    // Under a tenth of a second in thousandths, so a loss never reads as 0.0 s.
    auto say = [&](double s) {
        std::snprintf(seconds, sizeof seconds, s >= 0.1 ? "%.1f s" : s >= 0.001 ? "%.3f s" : "under 0.001 s", s);
        amount = std::string(seconds) + " of its sound";
    };
    if (a.Fixed()) say(double(bytes) / (double(a.frameBytes) * a.sampleRate));
    else if (a.Aac() && a.sampleRate > 0) say(double(samples) * 1024 / a.sampleRate);
    task_.exportLeftOut.push_back(amount + " lie in clusters of another file: not exported");
}

bool CCameraAnalyser::ParseRecordMoov(const FileRecord& r, std::vector<uint8_t>& moov) {
    if (r.moovSize < 8 || r.moovSize > kMaxMoov) return false;
    moov.assign(size_t(r.moovSize), 0);
    return ReadAt(r.moovOffset, moov.data(), int32_t(moov.size())) &&
           reader_.ParseMoov(moov.data(), int(moov.size())) == 0;
}

bool CCameraAnalyser::OpenIntraWithoutRecovery(uint64_t sourceOffset, uint32_t size) {
    constexpr uint32_t kMostRead = 64 << 10;  // units before the first slice lie near the start
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (size == 0 || sourceOffset >= card) return false;
    std::vector<uint8_t> bytes(size_t(std::min<uint64_t>({size, kMostRead, card - sourceOffset})));
    if (!ReadAt(sourceOffset, bytes.data(), int32_t(bytes.size()))) return false;
    RecordingStart witness(false);
    const RecordingPicture pic = ReadRecordingPicture(bytes.data(), bytes.size(), witness);
    return pic.slice && !pic.idr && !pic.recovery;
}

void CCameraAnalyser::NameLostPictures(const FileRecord& r) {
    std::vector<uint8_t> moov;
    const bool parsed = ParseRecordMoov(r, moov);
    const SampleMap pictures = reader_.sampleMap;
    std::vector<uint32_t> keys = reader_.keySamples;
    const std::vector<uint32_t> leading = reader_.leadingSamples;
    const StreamInfo info = reader_.streamInfo;
    reader_.Reset();
    if (!parsed) return;
    std::sort(keys.begin(), keys.end());
    std::vector<PictureState> states;
    states.reserve(pictures.size());
    // The key pictures a decoder starts again at after a loss. An H.264 decoder
    // shows nothing until it meets an IDR picture or a recovery point: an open
    // group's intra picture without one is no start before that.
    std::vector<uint32_t> restarts;
    bool started = info.codec != kMp4CodecH264;
    auto e = r.samples.begin();
    for (const auto& [offset, size] : pictures) {
        while (e != r.samples.end() && (e->fileOffset < uint64_t(offset) || e->size == 0)) ++e;
        PictureState s = PictureState::kNotFound;
        auto o = othersBytes_.upper_bound(uint64_t(offset) + size);
        const bool others = o != othersBytes_.begin() && (--o)->first + o->second > uint64_t(offset);
        if (others)
            s = PictureState::kNotFound;
        else if (e != r.samples.end() && e->fileOffset == uint64_t(offset) && !e->doubtful)
            s = PictureState::kWhole;
        else if (e != r.samples.end() && e->fileOffset == uint64_t(offset) && e->sourceOffset != kSampleNotLocated)
            s = PictureState::kDoubtful;
        states.push_back(s);
        const uint32_t number = uint32_t(states.size());
        if (!std::binary_search(keys.begin(), keys.end(), number)) continue;
        if (started || s != PictureState::kWhole) {
            restarts.push_back(number);
        } else if (!OpenIntraWithoutRecovery(e->sourceOffset, size)) {
            restarts.push_back(number);
            started = true;
        }
    }
    const bool exact = info.mediaTimeScale > 0 && info.sampleDuration > 0;
    const std::string text =
        LostPicturesText(SpreadPictureLoss(std::move(states), restarts, leading), exact ? info.mediaTimeScale : uint32_t(std::max(info.frameRate, 0)),
                         exact ? info.sampleDuration : 1);
    if (!text.empty()) task_.exportLostPictures = text;
}

void CCameraAnalyser::NameLostSound(const FileRecord& r) {
    std::vector<uint8_t> moov;
    const bool parsed = ParseRecordMoov(r, moov);
    const std::vector<SampleMap::Entry> other = reader_.otherSamples;
    reader_.Reset();
    if (!parsed || other.empty()) return;
    std::set<uint64_t> located;
    for (const RebuiltSampleEntry& e : r.samples)
        if (e.size > 0 && e.sourceOffset != kSampleNotLocated) located.insert(e.fileOffset);
    uint64_t lost = 0;
    for (const auto& e : other) lost += located.count(uint64_t(e.first)) == 0;
    if (lost == 0) return;
    ReferenceMovie movie;
    std::string error;
    ReadReferenceMovie(moov.data(), moov.size(), UINT64_MAX, movie, error);
    const std::string track = movie.sounds.size() == 1 ? "its sound track" : "its other tracks";
    task_.exportLeftOut.push_back(track + (lost == other.size() ? " is not rebuilt: " : " is rebuilt short: ") +
                                  std::to_string(lost) + " of its " + std::to_string(other.size()) +
                                  " samples were not found on the card");
}

bool CCameraAnalyser::MediaDataOf(const FileRecord& r, uint64_t& at, uint64_t& size) {
    std::optional<uint64_t> start;
    // The other files' bytes the stream goes on past (before the rest of each
    // cut picture): the box's bytes lie that much further on the card.
    uint64_t passed = 0, end = 0;
    ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& c) {
        if (!start) start = c.sourceOffset;
        if (c.joined && c.sourceOffset > end) passed += c.sourceOffset - end;
        end = c.LastOffset() + c.size;
        return true;
    });
    if (!start || !MediaDataBoxBefore(*start, at, size) || passed > UINT64_MAX - size) return false;
    size += passed;
    return size <= UINT64_MAX - at;
}

bool CCameraAnalyser::MediaDataBoxBefore(uint64_t first, uint64_t& at, uint64_t& size) {
    const uint64_t from = first > kMediaDataLookBack ? first - kMediaDataLookBack : 0;
    std::vector<uint8_t> b(size_t(first - from));
    if (b.size() < 8 || !ReadAt(from, b.data(), int32_t(b.size()))) return false;
    // The nearest box header before the stream that holds its first chunk.
    for (size_t i = b.size() - 8 + 4; i >= 4; --i) {
        if (std::memcmp(&b[i], "mdat", 4) != 0) continue;
        at = from + i - 4;
        size = ReadBE32(&b[i - 4]);
        uint64_t header = 8;
        if (size == 1) {
            if (i + 12 > b.size()) continue;
            size = ReadBE64(&b[i + 4]);
            header = 16;
        }
        if (size < header || at + header > first || size <= first - at) continue;
        return size <= UINT64_MAX - at;
    }
    return false;
}

uint64_t CCameraAnalyser::MediaDataPastEnd(const FileRecord& r) {
    uint64_t at = 0, size = 0;
    if (!MediaDataOf(r, at, size)) return 0;
    const uint64_t end = ScanEnd(), card = uint64_t(SourceSize());
    if (at + size <= end) return 0;
    // More missing than the card holds is a damaged size, not a cut.
    return at + size - end > card ? 0 : at + size - end;
}

uint64_t CCameraAnalyser::OtherFileStart(uint64_t from, uint64_t to) {
    constexpr uint64_t kSector = 512;
    std::vector<uint8_t> b(static_cast<size_t>(kPiece));
    for (uint64_t at = (from + kSector - 1) / kSector * kSector; at < to;) {
        const uint64_t n = std::min<uint64_t>(to - at, kPiece);
        const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
        if (at >= card) break;
        const uint64_t held = std::min<uint64_t>(n, card - at);
        if (!ReadAt(at, b.data(), int32_t(held))) {
            at += n;
            continue;
        }
        for (uint64_t j = 0; j + 8 <= held; j += kSector) {
            const uint8_t* h = &b[j];
            const uint32_t s = ReadBE32(h);
            // An MP4 file's "ftyp" box, or a JPEG picture's start.
            if ((std::memcmp(h + 4, "ftyp", 4) == 0 && s >= 16 && s <= 64) || (h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF))
                return at + j;
        }
        at += n;
    }
    return UINT64_MAX;
}

uint64_t CCameraAnalyser::JpegReach(uint64_t head, uint64_t to) {
    to = std::min<uint64_t>(to, uint64_t(std::max<int64_t>(SourceSize(), 0)));
    // The source read in pieces as the walk goes.
    std::vector<uint8_t> b(static_cast<size_t>(kPiece));
    uint64_t held = 0, heldFrom = UINT64_MAX;
    auto at = [&](uint64_t p, uint8_t& v) {
        if (p >= to) return false;
        if (heldFrom == UINT64_MAX || p < heldFrom || p >= heldFrom + held) {
            heldFrom = p;
            held = std::min<uint64_t>(to - p, uint64_t(kPiece));
            if (!ReadAt(p, b.data(), int32_t(held))) return false;
        }
        v = b[size_t(p - heldFrom)];
        return true;
    };
    uint64_t p = head + 2;  // past the start marker
    bool scan = false;      // inside entropy-coded data
    uint8_t x = 0, m = 0;
    while (p < to) {
        if (task_.StopRequested()) return p;
        if (scan) {
            if (!at(p, x)) return p;
            if (x != 0xFF) {
                ++p;
                continue;
            }
            if (!at(p + 1, m)) return p;
            // A stuffed byte, a restart marker or a fill byte go on; the end
            // marker ends the picture; any other marker ends what this walk
            // can say (the data of one scan ends there).
            if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) p += 2;
            else if (m == 0xFF) p += 1;
            else return m == 0xD9 ? std::min(p + 2, to) : p;
            continue;
        }
        // A marker segment: FF, fill bytes, the marker, its length.
        if (!at(p, x) || x != 0xFF) return p;
        uint64_t q = p + 1;
        while (at(q, m) && m == 0xFF) ++q;
        if (q >= to) return to;
        if (m == 0xD9) return std::min(q + 1, to);
        if (m < 0xC0 || (m >= 0xD0 && m <= 0xD8)) return p;
        uint8_t hi = 0, lo = 0;
        if (!at(q + 1, hi) || !at(q + 2, lo)) return std::min(q + 3, to);
        const uint32_t length = uint32_t(hi) << 8 | lo;
        if (length < 2) return p;
        p = q + 1 + length;
        scan = m == 0xDA;
    }
    return to;
}

uint64_t CCameraAnalyser::PhotoRunningInto(uint64_t from, uint64_t to, uint64_t* photo) {
    constexpr uint64_t kSector = 512;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (from >= to || from >= card) return from;
    // The nearest JPEG start at a sector before `from`, within reach.
    const uint64_t first = (from > kOtherFileLook ? from - kOtherFileLook : 0) / kSector * kSector;
    std::vector<uint8_t> b(static_cast<size_t>(kPiece));
    uint64_t head = UINT64_MAX;
    for (uint64_t at = first; at <= from && at < card;) {
        if (task_.StopRequested()) return from;
        const uint64_t n = std::min<uint64_t>({from + kSector - at, uint64_t(kPiece), card - at});
        if (ReadAt(at, b.data(), int32_t(n)))
            for (uint64_t j = 0; j + kOtherFileHead <= n && at + j <= from; j += kSector)
                if (JpegHead(&b[size_t(j)])) head = at + j;
        at += n;
    }
    if (head == UINT64_MAX) return from;
    if (photo) *photo = head;
    return std::max(from, JpegReach(head, to));
}

uint64_t CCameraAnalyser::ResumeAfter(const std::map<uint64_t, uint32_t>& pictures, uint64_t start) {
    // Each picture tried costs a few reads: no more than the card could hold of them.
    constexpr int kMostTried = 4096;
    int tried = 0;
    for (auto p = pictures.upper_bound(start); p != pictures.end() && tried < kMostTried; ++p, ++tried) {
        if (task_.StopRequested()) break;
        if (PictureReadsWhole(p->first, p->second)) return p->first;
    }
    return UINT64_MAX;
}

void CCameraAnalyser::EndCut() {
    cutAfter_ = UINT64_MAX;
    otherFrom_ = UINT64_MAX;
    otherUntil_ = 0;
    resumeAt_ = nullptr;
}

bool CCameraAnalyser::PictureReadsWhole(uint64_t at, uint32_t size) {
    // Units with 4-byte length fields, back to back to the picture's end.
    constexpr int kMostUnits = 64;
    const uint64_t end = at + size;
    uint64_t p = at;
    for (int units = 0; p < end && units < kMostUnits; ++units) {
        uint8_t head[5];
        if (end - p < 5 || !ReadAt(p, head, 5)) return false;
        const uint32_t n = ReadBE32(head);
        if (n == 0 || (head[4] & 0x80) != 0 || n > end - p - 4) return false;
        p += uint64_t(n) + 4;
    }
    return p == end;
}

CCameraAnalyser::StreamCut CCameraAnalyser::LastPictureCut(const FileRecord& r) {
    StreamCut cut;
    std::optional<StreamChunkEntry> first, last;
    // The most bytes the stream passed over between two of its pictures (its clip's sound).
    uint64_t widestGap = 0;
    ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& c) {
        if (last && last->LastOffset() <= UINT64_MAX - last->size && c.sourceOffset > last->LastOffset() + last->size)
            widestGap = std::max(widestGap, c.sourceOffset - last->LastOffset() - last->size);
        if (!first) first = c;
        last = c;
        return true;
    });
    // A picture whose rest went on past another file's bytes was read whole.
    if (!last || last->joined || last->size < 2 || last->LastOffset() > UINT64_MAX - last->size) return cut;
    const uint64_t from = last->LastOffset();
    cut.offset = from;
    cut.size = last->size;
    // Bytes inside a photo that reads on past them (a JPEG's head can read as
    // a unit's length and header) are the photo's.
    if (uint64_t photo = UINT64_MAX; PhotoRunningInto(from, from + 1, &photo) > from) {
        cut.fileStart = photo;
        cut.inPhoto = true;
        return cut;
    }
    const uint64_t start = OtherFileStart(from + 1, from + last->size);
    if (start != UINT64_MAX) {
        cut.fileStart = start;
        return cut;
    }
    // Three zero bytes never lie inside a unit: a sector of zeros inside the
    // picture is space its recording never wrote (power lost).
    {
        const uint64_t end = from + last->size;
        std::vector<uint8_t> b;
        for (uint64_t at = (from + 5 + 511) / 512 * 512; at + 512 <= end && !task_.StopRequested();) {
            const uint64_t n = std::min<uint64_t>((end - at) / 512 * 512, uint64_t(kPiece));
            b.resize(size_t(n));
            if (!ReadAt(at, b.data(), int32_t(n))) break;
            for (uint64_t j = 0; j < n; j += 512)
                if (std::all_of(&b[size_t(j)], &b[size_t(j)] + 512, [](uint8_t x) { return x == 0; })) {
                    cut.zeros = at + j;
                    return cut;
                }
            at += n;
        }
    }
    // An overwrite that begins inside the picture after its length fields
    // leaves it reading whole: where the stream stops short of its box's end,
    // the picture is the clip's only when what follows it reads as the stream.
    uint64_t at = 0, size = 0;
    const uint64_t end = from + last->size;
    if (!MediaDataOf(r, at, size) || at + size > ScanEnd() || end >= at + size ||
        at + size - end <= uint64_t(task_.settings.audioInfo))
        return {};
    // Unwritten space after it: the recording stopped there.
    uint8_t sector[512];
    const uint64_t tail = 512 - end % 512;
    if (end + tail <= at + size && ReadAt(end, sector, int32_t(tail)) &&
        std::all_of(sector, sector + tail, [](uint8_t b) { return b == 0; }))
        return {};
    // The next picture, right after it or past bytes no more than the stream
    // passed over between pictures, beginning as its first or last picture does.
    uint8_t firstHead[5] = {}, lastHead[5] = {};
    if (!ReadAt(first->sourceOffset, firstHead, 5) || !ReadAt(from, lastHead, 5)) return {};
    const uint64_t boxEnd = at + size;
    const uint64_t look = std::min<uint64_t>({widestGap, uint64_t(task_.settings.audioInfo), boxEnd - end - 6});
    std::vector<uint8_t> gap(size_t(look) + 5);
    if (!ReadAt(end, gap.data(), int32_t(gap.size()))) return {};
    for (uint64_t g = 0; g <= look; ++g) {
        const uint8_t* h = &gap[size_t(g)];
        const uint32_t n = ReadBE32(h);
        if (g > 0 && h[4] != firstHead[4] && h[4] != lastHead[4]) continue;
        if (n >= 2 && n <= task_.settings.videoInfo && (h[4] & 0x80) == 0 && n <= boxEnd - end - g - 4) return {};
    }
    cut.overwritten = true;
    return cut;
}

uint64_t CCameraAnalyser::KeyUnitsWithin(uint64_t from, uint64_t span) {
    constexpr int kUnits = 8;
    const bool hevc = task_.task.streamCode == 3;
    const uint64_t end = ScanEnd();
    if (from >= end) return UINT64_MAX;
    std::vector<uint8_t> b(size_t(std::min<uint64_t>(span + 6, end - from)));
    if (b.size() < 6 || !ReadAt(from, b.data(), int32_t(b.size()))) return UINT64_MAX;
    auto unitType = [&](uint8_t first) { return hevc ? uint8_t((first >> 1) & 0x3F) : uint8_t(first & 0x1F); };
    // Units before a key picture's slice: sets, delimiters, SEI.
    auto leading = [&](uint8_t t) { return hevc ? t >= 32 && t <= 39 : t == 6 || t == 7 || t == 8 || t == 9; };
    auto keySlice = [&](uint8_t t) { return hevc ? t >= 16 && t <= 21 : t == 5; };
    for (size_t i = 0; i + 6 <= b.size() && i <= span; ++i) {
        const uint32_t n = ReadBE32(&b[i]);
        if (n < 2 || n > task_.settings.videoInfo || (b[i + 4] & 0x80) != 0) continue;
        const uint8_t t = unitType(b[i + 4]);
        if (!leading(t) && !keySlice(t)) continue;
        // Units back to back up to the key picture's slice.
        uint64_t p = from + i;
        bool key = false;
        for (int k = 0; k < kUnits && !key && p + 5 <= end; ++k) {
            uint8_t head[5];
            if (!ReadAt(p, head, 5)) break;
            const uint32_t m = ReadBE32(head);
            if (m < 2 || m > task_.settings.videoInfo || (head[4] & 0x80) != 0) break;
            const uint8_t u = unitType(head[4]);
            if (keySlice(u)) key = p + 4 + m <= end;
            else if (!leading(u)) break;
            p += uint64_t(m) + 4;
        }
        if (key) return from + i;
    }
    return UINT64_MAX;
}

uint64_t CCameraAnalyser::MediaDataCutShort(const FileRecord& r, uint64_t& least) {
    least = 0;
    uint64_t at = 0, size = 0;
    if (!MediaDataOf(r, at, size) || at + size > ScanEnd()) return 0;
    // The stream's pictures end inside the box, further from its end than the
    // sound a picture and the next may have between them: the rest is gone.
    uint64_t reach = 0, last = 0;
    bool inside = true;
    ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& c) {
        inside = c.LastOffset() <= UINT64_MAX - c.size && c.LastOffset() + c.size <= at + size;
        if (!inside) return false;
        if (c.LastOffset() + c.size > reach) last = c.LastOffset();
        reach = std::max(reach, c.LastOffset() + c.size);
        return true;
    });
    if (!inside) return 0;
    // A file that begins inside the last picture: the clip's bytes end there.
    if (streamCut_.fileStart != UINT64_MAX && streamCut_.offset == last) {
        const uint64_t rest = at + size - std::min(streamCut_.fileStart, at + size);
        least = rest;
        return rest > uint64_t(task_.settings.audioInfo) ? rest : 0;
    }
    // A last picture written over inside: what is missing begins inside it,
    // at most from its start, at least from another file's start after it.
    if (streamCut_.overwritten && streamCut_.offset == last) {
        const uint64_t rest = at + size - last;
        const uint64_t other = OtherFileStart(reach, std::min(at + size, reach + kOtherFileLook));
        least = other == UINT64_MAX ? 0 : at + size - other;
        return rest;
    }
    // A stream the rebuild packed in pieces goes on in the next piece: where
    // a key picture's units begin within the gap a picture and the next may
    // have between them, no byte is missing.
    if (r.dataEnd >= task_.settings.packedSize && reach < at + size) {
        const uint64_t span = std::min<uint64_t>(task_.settings.audioInfo, at + size - reach);
        if (const uint64_t next = KeyUnitsWithin(reach, span); next != UINT64_MAX) {
            task_.exportContinued = "its stream goes on in the export of the raw stream that begins at source byte " +
                                    std::to_string(next) + " (a raw stream is rebuilt in pieces of " +
                                    std::to_string(task_.settings.packedSize) + " bytes)";
            return 0;
        }
    }
    // Else they end where the pictures stop reading, or after it in bytes
    // that are not pictures (the clip's sound, or what overwrote it), at the
    // latest where another file begins: the count is a range unless it begins there.
    const uint64_t rest = at + size - reach;
    const uint64_t other = OtherFileStart(reach, std::min(at + size, reach + kOtherFileLook));
    least = other == UINT64_MAX ? 0 : at + size - other;
    // Units that go on reading from the last whole picture up to that file's
    // start (a picture it cut) are the clip's: its bytes end right there.
    if (other != UINT64_MAX) {
        uint64_t p = reach;
        for (int units = 0; p < other && units < 64; ++units) {
            uint8_t head[5];
            if (!ReadAt(p, head, 5)) break;
            const uint32_t n = ReadBE32(head);
            if (n < 2 || n > task_.settings.videoInfo || (head[4] & 0x80) != 0) break;
            p += uint64_t(n) + 4;
        }
        if (p >= other) return least > uint64_t(task_.settings.audioInfo) ? least : 0;
    }
    return rest > uint64_t(task_.settings.audioInfo) ? rest : 0;
}

bool CCameraAnalyser::ExportFastFile(platform::TaskFile& out, const FastFileRecord& r, uint64_t self) {
    if (FastFileRefused(r)) return false;
    const uint64_t missingBefore = task_.exportMissing;
    uint64_t at = 0;
    if (!CopySource(out, r.ftyp.offset, int64_t(r.ftyp.extent), at)) return false;
    at += r.ftyp.extent;
    // The media data of a file below the top class leaves out the bytes of
    // files that lie whole on the card (written as zeros).
    othersBytes_.clear();
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    const bool own = r.fileClass != 32 && r.moovSize > 0 && r.mdat.offset <= card && r.mdat.extent <= card;
    // Another file written over its media data: its bytes are zeros up to the
    // first picture of the header's that reads whole after it.
    const uint64_t base = r.mdat.offset - std::min(r.mdat.offset, r.ftyp.extent);
    std::map<uint64_t, uint32_t> pictureSizes;
    if (own) {
        FileRecord header;
        header.moovOffset = r.moovOffset;
        header.moovSize = r.moovSize;
        std::vector<uint8_t> moov;
        if (ParseRecordMoov(header, moov))
            for (const auto& [f, n] : reader_.sampleMap)
                if (f >= 0 && uint64_t(f) <= card) pictureSizes[base + uint64_t(f)] = n;
        reader_.Reset();
        cutAfter_ = r.mdat.offset;
        resumeAt_ = [&](uint64_t start) { return ResumeAfter(pictureSizes, start); };
        notPlaced_ = NotPlacedRanges(pictureSizes, r.mdat.offset + r.mdat.extent);
    }
    const bool copied = own ? CopyOwnBytes(out, r.mdat.offset, r.mdat.extent, at, self)
                            : CopySource(out, r.mdat.offset, int64_t(r.mdat.extent), at);
    notPlaced_.clear();
    EndCut();
    if (!copied) return false;
    at += r.mdat.extent;
    if (!CopySource(out, r.moovOffset, int64_t(r.moovSize), at)) return false;
    // A fragmented clip's record copies it as it lies, without a header of its
    // own: one whose end was not seen says so, with what the card holds after.
    if (r.moovSize == 0 && r.fileClass != 32) NameLostFragmentPictures(r.moovOffset);
    if (r.moovSize == 0 && r.fileClass != 32 && task_.exportMissing == missingBefore)
        task_.exportEndNotFound = ClipEndNotFound(r.moovOffset, r.ftyp.offset, r.ftyp.offset + at);
    // The ftyp box now spans the whole header part.
    uint8_t size[4];
    WriteBE32(size, uint32_t(r.ftyp.extent));
    if (!out.Seek(0) || !out.Write(size, 4)) {
        task_.exportWriteFailed = true;
        return false;
    }
    // Below the top class, the file is read as lying whole from its base: each
    // picture its header lists that does not read there (the file goes on
    // elsewhere, as two recordings written at once leave it) or lies in another
    // file's bytes is named, as a rebuilt file's are.
    if (r.fileClass != 32 && r.moovSize > 0) NameFastFileLosses(out, at, r, base);
    othersBytes_.clear();
    return true;
}

void CCameraAnalyser::NameFastFileLosses(platform::TaskFile& out, uint64_t moovAt, const FastFileRecord& r,
                                         uint64_t base) {
    FileRecord whole;
    whole.moovOffset = r.moovOffset;
    whole.moovSize = r.moovSize;
    // The movie header as the export holds it: the card is not read for it again.
    if (r.moovSize < 8 || r.moovSize > kMaxMoov) return;
    std::vector<uint8_t> moov(size_t(r.moovSize));
    const bool parsed = out.Seek(int64_t(moovAt)) && out.Read(moov.data(), int64_t(moov.size())) == int64_t(moov.size()) &&
                        reader_.ParseMoov(moov.data(), int(moov.size())) == 0;
    if (parsed)
        for (const auto& [f, n] : reader_.sampleMap) whole.samples.push_back({uint64_t(f), base + uint64_t(f), n});
    reader_.Reset();
    if (!parsed) return;
    std::sort(whole.samples.begin(), whole.samples.end(),
              [](const RebuiltSampleEntry& a, const RebuiltSampleEntry& b) { return a.fileOffset < b.fileOffset; });
    const SourceMap where = [base](uint64_t f) { return int64_t(base + f); };
    std::vector<bool> fits(whole.samples.size()), over(whole.samples.size());
    for (size_t k = 0; k < whole.samples.size(); ++k) {
        // A stopped export is told as stopped: no picture is judged by a read Stop cut short.
        if (task_.StopRequested()) return;
        fits[k] = SampleFits(whole.samples[k].fileOffset, whole.samples[k].size, where);
        over[k] = fits[k] && WrittenOverInside(whole.samples[k].fileOffset, whole.samples[k].size, where);
    }
    for (size_t k = 0; k < whole.samples.size(); ++k) {
        RebuiltSampleEntry& e = whole.samples[k];
        if (!fits[k]) e.sourceOffset = kSampleNotLocated;
        // The file may end inside a picture that reads whole when the next one
        // does not: its length fields alone do not show where its bytes end.
        e.doubtful = !fits[k] || over[k] || (k + 1 < whole.samples.size() && !fits[k + 1]);
    }
    NameLostPictures(whole);
    if (!othersBytes_.empty()) NameSoundOfOthers(whole);
}

// A rebuilt file is its sample data up to the data end, then its movie header.
// Output offsets come from the record's samples: one that places bytes past the
// data end, samples that step back or overlap, or a data end that the source
// could not hold, is damage that would make a huge output.
bool CCameraAnalyser::RebuiltFileFits(const FileRecord& r) {
    switch (CheckRebuiltFile(r, uint64_t(SourceSize()))) {
        case RebuiltRefusal::kNone:
            return true;
        case RebuiltRefusal::kHoldsMore:
            return OversizedFileLine();
        case RebuiltRefusal::kPastEnd:
            return DamagedFileRecordLine("places bytes past the end of its file");
        case RebuiltRefusal::kOutOfOrder:
            return DamagedFileRecordLine("places its samples out of order or over each other");
    }
    return false;
}

bool CCameraAnalyser::ExportRebuiltFile(platform::TaskFile& out, const FileRecord& r) {
    const int64_t base = task_.progress.counter1;
    const uint64_t sourceSize = uint64_t(SourceSize());
    if (!RebuiltFileFits(r)) return false;
    const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
    const uint64_t start = task_.task.start;
    bool located = false;
    uint64_t a = 0, c = 0, d = 0, lastPost = 0;
    // Copies what the source holds of a range; a range reaching past it is cut. A file
    // holds its bytes once: a record whose ranges copy more than the source holds is
    // damaged, and would make the export grow with its count of ranges.
    uint64_t copied = 0;
    const LoadedFileEntry* self = ExportEntry();
    // A file below the top class stops copying where another file was written
    // over it, up to its next sample placed.
    struct CutOff {
        CCameraAnalyser& a;
        ~CutOff() { a.EndCut(); }
    } cutOff{*this};
    // Its pictures placed with certainty, by where they lie: the file's bytes
    // resume at the first after the other file's start that reads whole.
    std::map<uint64_t, uint32_t> placed;
    // A photo written from before the file's start over its head: its bytes
    // there [photoFrom, photoUntil) are zeros.
    uint64_t photoFrom = 0, photoUntil = 0;
    if ((r.kind & 0x3F) != 32) {
        for (const RebuiltSampleEntry& s : r.samples)
            if (s.sourceOffset != kSampleNotLocated && s.sourceOffset < sourceSize) {
                cutAfter_ = s.sourceOffset >= s.fileOffset ? s.sourceOffset - s.fileOffset : 0;
                break;
            }
        std::vector<uint8_t> moov;
        std::set<uint64_t> pictures;
        if (ParseRecordMoov(r, moov))
            for (const auto& [f, n] : reader_.sampleMap) pictures.insert(uint64_t(f));
        reader_.Reset();
        for (const RebuiltSampleEntry& s : r.samples)
            if (s.sourceOffset != kSampleNotLocated && s.sourceOffset < sourceSize && !s.doubtful && s.size > 0 &&
                pictures.count(s.fileOffset))
                placed[s.sourceOffset] = s.size;
        resumeAt_ = [&](uint64_t start) { return ResumeAfter(placed, start); };
        // The file's start as its first picture placed with certainty gives it.
        for (const RebuiltSampleEntry& s : r.samples)
            if (s.sourceOffset != kSampleNotLocated && s.sourceOffset < sourceSize && !s.doubtful && s.size > 0 &&
                pictures.count(s.fileOffset)) {
                if (s.sourceOffset >= s.fileOffset && s.fileOffset > 0) {
                    photoFrom = s.sourceOffset - s.fileOffset;
                    photoUntil = PhotoRunningInto(photoFrom, s.sourceOffset);
                }
                break;
            }
    }
    auto copyClamped = [&](uint64_t from, uint64_t length, uint64_t to) {
        if (from >= sourceSize) return true;
        const uint64_t n = std::min(length, sourceSize - from);
        copied += n;
        if (copied > sourceSize) return OversizedFileLine();
        // A file not whole leaves the bytes of a file that lies whole on the card to it.
        auto copy = [&](uint64_t a, uint64_t k, uint64_t at) {
            if (k == 0) return true;
            if ((r.kind & 0x3F) != 32 && self) return CopyOwnBytes(out, a, k, at, self->recordOffset);
            return CopySource(out, a, int64_t(k), at);
        };
        if (from >= photoUntil || from + n <= photoFrom) return copy(from, n, to);
        const uint64_t a = std::max(from, photoFrom), b = std::min(from + n, photoUntil);
        if (!copy(from, a - from, to) || !WriteZeros(out, to + (a - from), b - a)) return false;
        othersBytes_[to + (a - from)] = b - a;
        return copy(b, from + n - b, to + (b - from));
    };
    for (const RebuiltSampleEntry& s : r.samples) {
        const uint64_t f = s.fileOffset;
        const uint64_t e = s.sourceOffset;
        if (e == kSampleNotLocated || e >= sourceSize) {
            d += s.size;
            continue;
        }
        if (!located) {
            if (e != 0) {
                if (f > e) {
                    if (!copyClamped(0, e, f - e)) return false;
                } else if (!copyClamped(e - f, f, 0)) {
                    return false;
                }
            }
        } else {
            const uint64_t gap = f - a;
            if (e > c && e - c == gap) {
                if (!copyClamped(c, gap, a)) return false;
            } else {
                if (!copyClamped(c, gap, a)) return false;
                const uint64_t at = GapRuleBreak(a, c, f, e, bs, start);
                if (at < f && !copyClamped(e - (f - at), f - at, at)) return false;
            }
        }
        located = true;
        a = f;
        c = e;
        d = s.size;
        if (f - lastPost >= uint64_t(kPiece)) {
            task_.progress.counter1 = AddCapped(base, f);
            task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "", "");
            lastPost = f;
        }
    }
    if (!located) return true;
    // The file runs on from its last sample found: what of it lies past the end
    // of the source is missing, and the file's line says how much.
    if (d > sourceSize - c) task_.exportMissing = AddCapped(task_.exportMissing, d - (sourceSize - c));
    if (!copyClamped(c, d, a)) return false;
    const uint64_t end = a + d;
    // The "mdat" box runs from its header to the end of the sample data: after
    // a 20-byte "ftyp", or from the file's first byte.
    const uint64_t mdatAt = rebuiltFtyp_ ? 20 : 0;
    const uint64_t mdatSize = end - mdatAt;
    uint8_t head[16];
    int headLength = 8;
    if (end + r.moovSize < 0xFFFFFFFFull) {
        WriteBE32(head, uint32_t(mdatSize));
        std::memcpy(head + 4, "mdat", 4);
    } else {
        WriteBE32(head, 1);
        std::memcpy(head + 4, "mdat", 4);
        WriteBE32(head + 8, uint32_t(mdatSize >> 32));
        WriteBE32(head + 12, uint32_t(mdatSize));
        headLength = 16;
    }
    static const uint8_t kFtyp[20] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'X', 'A', 'V', 'C',
                                      0, 0, 0, 0,  'X', 'A', 'V', 'C'};
    if (!out.Seek(int64_t(mdatAt)) || !out.Write(head, headLength) ||
        (rebuiltFtyp_ && (!out.Seek(0) || !out.Write(kFtyp, 20)))) {
        task_.exportWriteFailed = true;
        return false;
    }
    cutAfter_ = UINT64_MAX;
    if (!CopySource(out, r.moovOffset, int64_t(r.moovSize), end)) return false;
    task_.progress.counter1 = AddCapped(AddCapped(base, r.dataEnd), r.moovSize);
    task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "", "");
    return true;
}

void CCameraAnalyser::WriteParameterSets(std::vector<uint8_t>& out) const {
    for (const auto& list : parameterSets)
        for (const auto& e : list.entries) {
            if (e.empty()) continue;
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), e.begin(), e.end());
        }
}

bool CCameraAnalyser::ChooseStreamPack(const FileRecord& r, StreamPack& pack) {
    const uint8_t codec = task_.task.streamCode;
    if (codec != 2 && codec != 3) return false;
    // The first samples show which sets the slices name and which the stream
    // carries; its first key pictures show whether a header's sets decode them.
    constexpr size_t kSamplesLooked = 256, kKeyPictures = 3;
    StreamSetCheck check(codec);
    std::vector<uint8_t> sample;
    std::vector<std::vector<uint8_t>> keys;
    // The first key picture and the pictures right after it in decoding order.
    constexpr size_t kRunPictures = 6;
    std::vector<std::vector<uint8_t>> run;
    bool runOpen = true;
    auto runDone = [&] { return !run.empty() && (!runOpen || run.size() >= kRunPictures); };
    const uint64_t sourceSize = uint64_t(SourceSize());
    // No more than the stream size the record claims is looked at.
    uint64_t looked = 0, previousEnd = 0;
    size_t k = 0;
    std::vector<uint8_t> held;
    std::vector<std::pair<size_t, size_t>> units;  // a sample's units: where each begins, its size
    // The heads of the first pictures (their sets and first slice's header),
    // whose order counts show how many pictures a decoder must hold back.
    constexpr size_t kHead = 4096;
    std::vector<std::vector<uint8_t>> heads;
    ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& entry) {
        StreamChunkEntry e{entry.sourceOffset, entry.size};
        if (e.size == 0 || e.size > kMaxSample || e.sourceOffset >= sourceSize) return false;
        // Pictures of one size back to back are read together, as many as are looked at.
        // No more than the stream size the record claims.
        const uint64_t together = std::min({entry.Pictures(), uint64_t(kSamplesLooked),
                                            std::max<uint64_t>(1, uint64_t(kPiece) / e.size),
                                            looked > r.dataEnd ? 0 : (r.dataEnd - looked) / e.size});
        if (together == 0) return false;
        held.assign(size_t(together * e.size), 0);
        ReadSourceZeroFilled(task_.source, task_.task.source.get(), e.sourceOffset, held.data(), int32_t(held.size()),
                             nullptr);
        for (uint64_t picture = 0; picture < together; ++picture, e.sourceOffset += e.size) {
            if (k++ >= kSamplesLooked || (check.Enough() && !keys.empty() && runDone())) return false;
            if (e.sourceOffset >= sourceSize) return false;
            looked += e.size;
            if (looked > r.dataEnd) return false;
            // The rest of a cut picture: its units were read up to the cut.
            if (picture == 0 && entry.joined) {
                if (!run.empty()) runOpen = false;
                continue;
            }
            sample.assign(held.begin() + long(picture * e.size), held.begin() + long((picture + 1) * e.size));
            units.clear();
            bool key = false;
            for (uint64_t p = 0; p + 4 <= e.size;) {
                const uint64_t n = ReadBE32(&sample[p]);
                // A unit of no bytes is damage: what follows is not read as units.
                if (n == 0 || n > e.size - p - 4) break;
                units.emplace_back(size_t(p + 4), size_t(n));
                if (n > 0) {
                    const uint8_t type = NalType(sample[p + 4]);
                    key = key || (codec == 2 ? type == 5 : type >= 16 && type <= 21);
                }
                p += 4 + n;
            }
            // Sets that lie right before a key picture's run (its signatures
            // began it at an SEI or its slice) are the stream's too.
            if (key && keys.size() < kKeyPictures) {
                std::string info;
                VisitSetUnits(SetsBefore(e.sourceOffset, previousEnd, nullptr, &info),
                              [&](const uint8_t* unit, size_t n) { check.AddUnit(unit, n); });
            }
            previousEnd = e.sourceOffset + e.size;
            for (const auto& [at, n] : units) check.AddUnit(&sample[at], n);
            if (key && keys.size() < kKeyPictures) keys.push_back(sample);
            if (run.empty() ? key : runOpen && !key && run.size() < kRunPictures) run.push_back(sample);
            else if (key) runOpen = false;
            heads.emplace_back(sample.begin(), sample.begin() + long(std::min(sample.size(), kHead)));
        }
        return true;
    });
    // A header's sets serve when the slices find theirs in it and a key picture
    // decodes behind them: sets of the same ids but another picture size do not.
    JudgeBudget budget(&task_.task.stopFlag);
    auto decodes = [&](const StreamPack& h) {
        return keys.empty() || std::any_of(keys.begin(), keys.end(), [&](const std::vector<uint8_t>& key) {
                   return KeyPictureDecodes(codec, h.sets, key, budget);
               });
    };
    // A sequence set that lets a decoder hold back fewer pictures than the
    // stream's order counts show (another clip's, coded without B-frames)
    // shows its pictures out of order: it does not fit.
    auto holdsBack = [&](const StreamPack& h) {
        StreamPresentation order(codec == 3);
        for (const auto& list : h.sets)
            for (const auto& e : list.entries)
                if (!e.empty()) order.Learn(e.data(), e.size());
        for (const std::vector<uint8_t>& head : heads) order.Add(head.data(), head.size());
        const int needed = int(std::min<uint32_t>(order.Delay(), 16));
        for (const auto& e : h.sets[codec == 3 ? 1 : 0].entries) {
            SequenceFacts f;
            if (!e.empty() && ReadSequenceFacts(codec, e.data(), e.size(), f) && f.reorder >= 0 && f.reorder < needed)
                return false;
        }
        return true;
    };
    // Of those that fit, one that holds back enough first; of several, the
    // one behind which the most pictures after the first key picture decode
    // clean (sets of another encoder of the same size pass a key picture).
    const StreamPack* header = nullptr;
    for (const bool strict : {true, false}) {
        std::vector<const StreamPack*> fitting;
        for (const StreamPack& h : headerPacks)
            if (check.Fits(h.sets) && (!strict || holdsBack(h)) && decodes(h)) fitting.push_back(&h);
        size_t mostClean = 0;
        for (const StreamPack* h : fitting) {
            const size_t clean = fitting.size() > 1 && run.size() > 1 ? CleanPicturesOfRun(codec, h->sets, run, budget) : 0;
            if (!header || clean > mostClean) header = h, mostClean = clean;
        }
        if (header) break;
    }
    if (check.Fits(check.Own())) {
        pack.sets = check.Own();
        const StreamTiming own = check.OwnTiming();
        pack.timeScale = own.Known() ? own.timeScale : header ? header->timeScale : 0;
        pack.duration = own.Known() ? own.duration : header ? header->duration : 0;
    } else if (header) {
        pack = *header;
    } else {
        return false;
    }
    return check.PictureSize(pack.sets, pack.width, pack.height);
}

// A raw stream goes out with parameter sets that fit it, or without any: a
// stream packed with another clip's sets decodes to nothing.
bool CCameraAnalyser::PackOutput(platform::TaskFile& out, const FileRecord& r) {
    StreamPack pack;
    const bool fits = ChooseStreamPack(r, pack);
    for (auto& l : parameterSets) l.Free();
    if (fits) parameterSets = pack.sets;
    const bool packed = task_.settings.packedOutput == 1;
    if (!fits || (packed && pack.timeScale == 0)) {
        task_.PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error",
                         !fits ? std::string(task_.sampleFileList.empty()
                                                 ? "No parameter sets on the card or in the stream"
                                                 : "No parameter sets on the card, in the stream or in the "
                                                   "reference files") +
                                     " fit its slices: written unpacked without them -> " + out.Path()
                               : "The stream's frame rate is not known: written unpacked -> " + out.Path());
        return WriteAnnexBStream(out, r);
    }
    if (!packed) return WriteAnnexBStream(out, r);
    packWidth = pack.width;
    packHeight = pack.height;
    packTimeScale = pack.timeScale;
    packDuration = pack.duration;
    packFrameRate = std::max<uint32_t>(pack.timeScale / pack.duration, 1);
    const std::string path = out.Path();
    out.Close();
    return WriteMp4(path, r, task_.task.streamCode, true);
}

bool CCameraAnalyser::ReadSample(const StreamChunkEntry& e, std::vector<uint8_t>& sample) {
    if (e.size == 0 || e.size > kMaxSample) return ReadFailedLine(e.sourceOffset);
    sample.resize(e.size);
    ReadSourceZeroFilled(task_.source, task_.task.source.get(), e.sourceOffset, sample.data(), int32_t(e.size),
                         &task_.exportUnreadable);
    return true;
}

bool CCameraAnalyser::ForEachStreamSample(const FileRecord& r, const std::function<bool(uint8_t*, uint32_t)>& sink) {
    const int64_t base = task_.progress.counter1;
    uint64_t written = 0, reported = 0;
    std::vector<uint8_t> sample;
    const uint64_t sourceSize = uint64_t(SourceSize());
    if (FileRecordRefused(r, sourceSize)) return OversizedFileLine();
    bool ok = true;
    // Pictures that lie back to back are read together, up to a MiB a read:
    // pieces of pictures of one size, gathered while each begins where the one
    // before it ends.
    // A piece's first picture may be the rest of the picture before it (cut by
    // the end of a run), its last one cut so: those go out as one sample.
    struct Piece {
        uint64_t offset, count;
        uint32_t size;
        bool rest = false, cut = false;
    };
    std::vector<Piece> batch;
    uint64_t batchFrom = 0, batchEnd = 0;
    std::vector<uint8_t> carried;
    auto flush = [&] {
        if (batch.empty()) return true;
        // Stop ends the stream after a whole sample: what was written stays usable.
        if (task_.StopRequested()) {
            task_.exportStopped = true;
            return false;
        }
        if (!ReadSample({batchFrom, uint32_t(batchEnd - batchFrom)}, sample)) return false;
        for (const Piece& p : batch)
            for (uint64_t k = 0; k < p.count; ++k) {
                uint8_t* bytes = sample.data() + (p.offset - batchFrom) + k * p.size;
                const bool rest = k == 0 && p.rest && !carried.empty(), cut = k + 1 == p.count && p.cut;
                if (rest) carried.insert(carried.end(), bytes, bytes + p.size);
                else if (cut) carried.assign(bytes, bytes + p.size);
                if (cut) continue;
                const bool sunk = rest ? sink(carried.data(), uint32_t(carried.size())) : sink(bytes, p.size);
                if (rest) carried.clear();
                if (!sunk) return false;
            }
        written += batchEnd - batchFrom;
        batch.clear();
        if (written - reported >= uint64_t(kPiece)) {
            task_.progress.counter1 = AddCapped(base, written);
            task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "", "");
            reported = written;
        }
        return true;
    };
    // Each entry goes out once the next shows whether it holds the rest of its last picture.
    std::optional<StreamChunkEntry> held;
    auto put = [&](const StreamChunkEntry& e, bool cutAtEnd) {
        if (e.size == 0 || e.size > kMaxSample) {
            if (!flush()) return ok = false;
            return ok = ReadFailedLine(e.sourceOffset);
        }
        const uint64_t perRead = std::max<uint64_t>(1, uint64_t(kPiece) / e.size);
        // The picture another file begins inside is left out.
        const uint64_t pictures = e.Pictures() - (e.LastOffset() == streamCut_.offset ? 1 : 0);
        for (uint64_t done = 0; done < pictures;) {
            const uint64_t count = std::min(perRead, pictures - done);
            const Piece piece{e.sourceOffset + done * e.size, count, e.size, e.joined && done == 0,
                              cutAtEnd && done + count == pictures && pictures == e.Pictures()};
            const uint64_t bytes = count * e.size;
            // Chunks are distinct pieces of the source: together they hold no more than
            // the stream size the record claims, itself no more than the source. The
            // claims bound what a task's files export together.
            if (written + (batchEnd - batchFrom) + bytes > r.dataEnd) {
                if (!flush()) return ok = false;
                return ok = DamagedFileRecordLine("holds more bytes than its stream size");
            }
            if (!batch.empty() && (piece.offset != batchEnd || batchEnd - batchFrom + bytes > uint64_t(kPiece)) &&
                !flush())
                return ok = false;
            if (batch.empty()) batchFrom = batchEnd = piece.offset;
            batch.push_back(piece);
            batchEnd += bytes;
            done += count;
        }
        return true;
    };
    const RecordWalk walk = ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& e) {
        const bool go = !held || put(*held, e.joined);
        held = e;
        return go;
    });
    if (ok && walk != RecordWalk::kDamaged && held && !put(*held, false)) ok = false;
    if (ok && walk != RecordWalk::kDamaged && !flush()) ok = false;
    if (walk == RecordWalk::kDamaged) return DamagedFileRecordLine("cannot be read");
    return ok;
}

uint64_t CCameraAnalyser::PackSampleDuration() const {
    if (packDuration > 0) return packDuration;
    return uint64_t(int64_t(int32_t(packTimeScale) / int32_t(packFrameRate)));
}

int CCameraAnalyser::AddH264ParameterSets(void* h, uint32_t& track) {
    const uint64_t duration = PackSampleDuration();
    int flags = 0;
    for (int l = 0; l < 2; ++l)
        for (const auto& e : parameterSets[size_t(l)].entries) {
            if (e.size() < 4 || (e[0] & 0x1F) != 7) continue;
            const uint32_t made = MP4AddH264VideoTrack(h, packTimeScale, duration, uint16_t(packWidth),
                                                       uint16_t(packHeight), e[1], e[2], e[3], 3);
            if (made == 0) continue;
            track = made;
            MP4SetVideoProfileLevel(h, 1);
            MP4AddH264SequenceParameterSet(h, track, e.data(), uint16_t(std::min<size_t>(e.size(), 0xFFFF)));
            flags |= 1;
        }
    if (!(flags & 1)) return -1;
    for (int l = 0; l < 2; ++l)
        for (const auto& e : parameterSets[size_t(l)].entries) {
            if (e.empty() || (e[0] & 0x1F) != 8) continue;
            MP4AddH264PictureParameterSet(h, track, e.data(), uint16_t(std::min<size_t>(e.size(), 0xFFFF)));
            flags |= 2;
        }
    return flags == 3 ? 0 : -1;
}

int CCameraAnalyser::AddH265ParameterSets(void* h, uint32_t track) {
    int flags = 0;
    for (const auto& list : parameterSets)
        for (const auto& e : list.entries) {
            if (e.empty()) continue;
            const uint16_t n = uint16_t(std::min<size_t>(e.size(), 0xFFFF));
            switch ((e[0] >> 1) & 0x3F) {
            case 32: MP4AddH265VideoParameterSet(h, track, e.data(), n); flags |= 1; break;
            case 33: MP4AddH265SequenceParameterSet(h, track, e.data(), n); flags |= 2; break;
            case 34: MP4AddH265PictureParameterSet(h, track, e.data(), n); flags |= 4; break;
            default: break;
            }
        }
    return flags == 7 ? 0 : -1;
}

bool CCameraAnalyser::WriteMp4(const std::string& path, const FileRecord& r, uint8_t codec, bool withParameterSets) {
    auto failed = [this] {
        task_.PostStatus(kProgressLogLine, kStepExport, kColourRed, "Error", "Failed to packed");
        return false;
    };
    QivMp4Handle h = MP4Create(path.c_str(), 1);
    if (!h) return failed();
    MP4SetTimeScale(h, packTimeScale);
    uint32_t track = 0;
    const uint64_t duration = PackSampleDuration();
    if (codec == 2) {
        if (AddH264ParameterSets(h, track) != 0) {
            MP4Close(h, 0);
            return failed();
        }
    } else {
        track = MP4AddH265VideoTrack(h, packTimeScale, duration, uint16_t(packWidth), uint16_t(packHeight), 0);
        if (track == 0 || (withParameterSets && AddH265ParameterSets(h, track) != 0)) {
            MP4Close(h, 0);
            return failed();
        }
    }
    // A stream with B-frames is shown in its order counts' order; only the
    // pictures a player may start at are sync samples.
    const bool ordered = withParameterSets && (codec == 2 || codec == 3);
    StreamPresentation order(codec == 3);
    for (const auto& list : parameterSets)
        for (const auto& e : list.entries)
            if (!e.empty()) order.Learn(e.data(), e.size());
    const bool haveOrder = ordered && ReadPresentation(r, order);
    const uint32_t delay = haveOrder ? order.Delay() : 0;
    // With no sync sample the muxer writes no sync table, which marks every
    // sample sync: the first picture stands as the only place to start.
    const bool firstSync = haveOrder && order.Pictures() > 0 && !order.AnySync();
    uint64_t index = 0;
    const int64_t base = task_.progress.counter1;
    const bool samples = ForEachStreamSample(r, [&](const uint8_t* bytes, uint32_t size) {
        uint32_t offset = delay;
        bool key = !ordered;
        if (haveOrder && order.Next(offset, key) && index == 0 && firstSync) key = true;
        ++index;
        MP4WriteSample(h, track, bytes, size, kQivMp4FixedDuration, offset * duration, key);
        return true;
    });
    if (!samples) {
        MP4Close(h, 0);
        return false;
    }
    errno = 0;
    const bool complete = MP4Close(h, 0);
    if (!complete) task_.exportWriteError = errno;
    task_.progress.counter1 = AddCapped(base, r.dataEnd);
    task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "", "");
    if (!complete) task_.exportWriteFailed = true;
    return complete;
}

bool CCameraAnalyser::ReadPresentation(const FileRecord& r, StreamPresentation& order) {
    // The head of each picture holds its sets and its first slice's header.
    constexpr uint32_t kHead = 4096;
    std::vector<uint8_t> head(kHead);
    // Heads that lie close together (tiny pictures back to back) are read
    // together, a MiB at most a read: no more bytes between them than theirs.
    struct Head {
        uint64_t at;
        uint32_t n;
    };
    std::vector<Head> batch;
    std::vector<uint8_t> bulk;
    uint64_t batchFrom = 0, batchEnd = 0, headBytes = 0;
    auto readAlone = [&](const Head& h) {
        // A head with unreadable sectors reads as the export writes it (zeros
        // there); one not read at all as no picture: its group keeps decoding order.
        const bool read = ReadAt(h.at, head.data(), int32_t(h.n)) ||
                          ReadSourceZeroFilled(task_.source, task_.task.source.get(), h.at, head.data(),
                                               int32_t(h.n), nullptr,
                                               [this] { return task_.StopRequested() != 0; }) == int64_t(h.n);
        order.Add(head.data(), read ? h.n : 0);
    };
    auto flush = [&] {
        if (batch.size() > 1) {
            bulk.resize(size_t(batchEnd - batchFrom));
            if (ReadAt(batchFrom, bulk.data(), int32_t(bulk.size()))) {
                for (const Head& h : batch) order.Add(bulk.data() + (h.at - batchFrom), h.n);
                batch.clear();
            }
        }
        for (const Head& h : batch) readAlone(h);
        batch.clear();
        headBytes = 0;
    };
    uint64_t pictures = 0;
    bool stopped = false;
    ForEachStreamChunk(*task_.fileSet, r, [&](const StreamChunkEntry& e) {
        if (e.size == 0 || e.size > kMaxSample) return true;
        const uint64_t count = e.Pictures() - (e.LastOffset() == streamCut_.offset ? 1 : 0);
        const uint32_t n = std::min(e.size, kHead);
        // The rest of a cut picture holds no head.
        for (uint64_t k = e.joined ? 1 : 0; k < count; ++k) {
            if (++pictures % 256 == 0 && task_.StopRequested()) {
                stopped = true;
                return false;
            }
            const Head h{e.sourceOffset + k * e.size, n};
            const bool joins = !batch.empty() && h.at >= batchEnd && h.at + n - batchFrom <= uint64_t(kPiece) &&
                               h.at + n - batchFrom <= 2 * (headBytes + n);
            if (!batch.empty() && !joins) flush();
            if (batch.empty()) batchFrom = h.at;
            batch.push_back(h);
            batchEnd = h.at + n;
            headBytes += n;
        }
        return true;
    });
    if (stopped) return false;
    flush();
    return true;
}

bool CCameraAnalyser::WriteAnnexBStream(platform::TaskFile& out, const FileRecord& r) {
    const int64_t base = task_.progress.counter1;
    uint64_t total = 0;
    std::vector<uint8_t> pending;
    auto flush = [&] {
        if (pending.empty()) return true;
        const bool wrote = out.Write(pending.data(), int64_t(pending.size()));
        pending.clear();
        if (!wrote) task_.exportWriteFailed = true;
        return wrote;
    };
    // Each sample is turned into start-code form in the walk's own buffer.
    const bool copied = ForEachStreamSample(r, [&](uint8_t* unit, uint32_t size) {
        if (total == 0 && size > 4 && (task_.task.streamCode == 2 || task_.task.streamCode == 3)) {
            const uint8_t type = task_.task.streamCode == 2 ? (unit[4] & 0x1F) : ((unit[4] >> 1) & 0x3F);
            if (type != (task_.task.streamCode == 2 ? 7 : 32)) {
                std::vector<uint8_t> sets;
                WriteParameterSets(sets);
                if (!sets.empty() && !out.Write(sets.data(), int64_t(sets.size()))) {
                    task_.exportWriteFailed = true;
                    return false;
                }
                total += sets.size();
            }
        }
        // A length prefix needs its four bytes inside the sample; a zero length still advances.
        for (uint64_t p = 0; p + 4 <= size;) {
            const uint32_t n = ReadBE32(&unit[p]);
            unit[p] = unit[p + 1] = unit[p + 2] = 0;
            unit[p + 3] = 1;
            p += uint64_t(n) + 4;
        }
        // Small samples go out 64 KiB at a time.
        pending.insert(pending.end(), unit, unit + size);
        total += size;
        return pending.size() < 65536 || flush();
    });
    // What was read before a Stop is kept.
    const bool flushed = flush();
    if (!copied || !flushed) return false;
    task_.progress.counter1 = AddCapped(base, r.dataEnd);
    task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "", "");
    return true;
}
