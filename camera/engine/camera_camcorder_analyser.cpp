#include "camera/engine/camera_camcorder_analyser.h"

#include <algorithm>
#include <cstring>

#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "qivmp4code/qivmp4code.h"

namespace {

constexpr int64_t kWindow = 1048576;
constexpr uint32_t kMoovType = 0x6D6F6F76;  // "moov" read big-endian
constexpr uint32_t kMinMoov = 513;
// A frame is at least this long: closer signatures are not looked at.
constexpr int64_t kMinFrame = 6;
// Frames of this kind (no sequence header) of one length back to back share a
// record: a card of tiny frames keeps a record per stretch, not per frame.
constexpr uint8_t kOtherFrame = 2;

bool IsMoovHead(const uint8_t* p) {
    const uint32_t s = ReadBE32(p);
    return ReadBE32(p + 4) == kMoovType && s >= kMinMoov && s <= kMaxMoov;
}

}  // namespace

CCamcorderAnalyser::CCamcorderAnalyser(CCameraTaskEngine& task) : CCameraAnalyser(task) {
    keyWithLength_ = false;
    decodeSpanningKeys_ = false;
}

int CCamcorderAnalyser::RunParseJob() {
    Reset();
    if (task_.fileSet) task_.fileSet->WriteTaskHeader();
    if (LoadModelTable() != 0) {
        ParseError();
        return -1;
    }
    return RunDeepPath();
}

int CCamcorderAnalyser::RunContinueJob() {
    if (!BeginContinue()) return 0;
    if (LoadModelTable() != 0) {
        ParseError();
        return -1;
    }
    return RunDeepPath();
}

void CCamcorderAnalyser::LoadResults() { LoadDeepResults(); }

bool CCamcorderAnalyser::ExportFile(platform::TaskFile& out) { return ExportFileRecord(out); }

bool CCamcorderAnalyser::MatchesSignature(const uint8_t* b, int64_t read) const {
    // Every signature is at least one 2-byte value; the first pair rules most places out.
    if (read < 2 || firstPairs_.empty()) return false;
    const uint32_t first = uint32_t(b[0]) << 8 | b[1];
    if (!(firstPairs_[first >> 3] & (1u << (first & 7)))) return false;
    for (const auto& s : signatureList_)
        if (int64_t(s.size()) <= read && std::memcmp(s.data(), b, s.size()) == 0) return true;
    return false;
}

bool CCamcorderAnalyser::SampleFits(uint64_t fileOffset, uint32_t size, const SourceMap& where) {
    size_t longest = 0;
    for (const auto& s : signatureList_) longest = std::max(longest, s.size());
    const int64_t at = where(fileOffset);
    const uint32_t n = uint32_t(std::min<size_t>(longest, size));
    std::vector<uint8_t> head(n);
    if (at >= 0 && n > 0 && where(fileOffset + n - 1) == at + int64_t(n) - 1 && ReadAt(uint64_t(at), head.data(), int32_t(n)) &&
        MatchesSignature(head.data(), int64_t(n)))
        return true;
    return CCameraAnalyser::SampleFits(fileOffset, size, where);
}

bool CCamcorderAnalyser::IsMovieHeader(uint64_t offset, const uint8_t* p, int64_t read) {
    if (read < 8 || !IsMoovHead(p)) return false;
    const uint32_t size = ReadBE32(p);
    std::vector<uint8_t> moov(size);
    return ReadAt(offset, moov.data(), int32_t(size)) && MoovChildrenFit(moov.data(), size);
}

CCamcorderAnalyser::Frame CCamcorderAnalyser::FindFrameBySignature(uint64_t a, const uint8_t* b, int64_t window,
                                                                   int64_t read) {
    Frame f;
    if (!MatchesSignature(b, read)) return f;
    static const uint8_t kSequenceHeader[4] = {0, 0, 1, 0xB3};
    f.kind = read >= 4 && std::memcmp(b, kSequenceHeader, 4) == 0 ? 1 : 2;
    // In the step: only bytes that were read can hold the next signature.
    const int64_t inStep = std::max<int64_t>(0, std::min(window, read));
    for (int64_t j = kMinFrame; j < inStep; ++j) {
        if (IsMovieHeader(a + uint64_t(j), b + j, read - j)) return f;
        if (MatchesSignature(b + j, read - j)) {
            f.start = a;
            f.length = j;
            return f;
        }
    }
    // Behind the window, up to VideoInfo bytes from the frame's start. A step
    // cut short by the range's end goes on right after the bytes it read.
    const int64_t r = int64_t(task_.settings.videoInfo) - inStep;
    const int64_t sourceSize = SourceSize();
    const uint64_t from = a + uint64_t(inStep);
    if (r < 8 || from >= uint64_t(sourceSize)) return f;
    const int64_t n = std::min<int64_t>(r, sourceSize - int64_t(from));
    behind_.assign(size_t(n), 0);
    if (!ReadAt(from, behind_.data(), int32_t(n))) return f;
    for (int64_t j = 0; j < n - 8; ++j) {
        const uint8_t* p = behind_.data() + j;
        if (IsMovieHeader(from + uint64_t(j), p, n - j)) return f;
        if (MatchesSignature(p, n - j)) {
            f.start = a;
            f.length = inStep + j;
            return f;
        }
    }
    return f;
}

int64_t CCamcorderAnalyser::FrameTest(uint64_t pos, int64_t i, const uint8_t* b, int32_t read,
                                      std::vector<FragmentRecord>& frames) {
    const Frame f = FindFrameBySignature(pos + uint64_t(i), b + i, kWindow - i, int64_t(read) - i);
    if (f.length == 0) return i + 1;
    AppendRun(frames, {f.kind, f.start, uint32_t(f.length)}, kOtherFrame);
    task_.progress.counter1 = AddCapped(task_.progress.counter1, f.length);
    task_.progress.counter2 += 1;
    return i + f.length;
}

void CCamcorderAnalyser::DeepScan() {
    task_.progress.Clear();
    std::vector<FragmentRecord> frames;
    ScanSteps([&](uint64_t pos, const uint8_t* b, int32_t read) {
        int64_t i = 0;
        while (i < kWindow) {
            // A movie header is never tested as a frame; one whose children do
            // not fit is.
            if (i + 8 <= read && IsMoovHead(b + i) && ProbeMoov(pos + uint64_t(i), ReadBE32(b + i), false) >= 0) {
                i += 512;
                continue;
            }
            i = FrameTest(pos, i, b, read, frames);
        }
        WriteFragmentRecords(*task_.fileSet, pos001_, frames);
        frames.clear();
        return i;
    });
}

void CCamcorderAnalyser::RebuildFiles(const std::vector<uint8_t>& bitmap) {
    FileRecord stream;
    stream.kind = kFileKindStream;
    const uint64_t sourceSize = uint64_t(SourceSize());
    const uint64_t packedSize = task_.settings.packedSize;
    ReadFixedRecords(*task_.fileSet, CameraTaskFileSet::kAttr001, 256, pos001_, kFragmentRecordSize,
                     160000 / kFragmentRecordSize, [&](int64_t, const uint8_t* b) {
                         // A record of frames back to back gives them one by one.
                         const FragmentRecord all = FragmentRecord::Unpack(b);
                         FragmentRecord r{all.kind, all.offset, all.length};
                         for (uint32_t k = 0; k <= all.repeat; ++k, r.offset += all.length) {
                             if (r.offset >= sourceSize || !IsBlockFree(bitmap, r.offset)) continue;
                             const bool cuts = !keyFramesCut_ || r.kind == 1;
                             if (stream.dataEnd == 0) {
                                 if (!cuts) continue;
                             } else if (stream.dataEnd >= packedSize && cuts) {
                                 CloseStream(stream);
                             }
                             AddStreamChunk(stream, r.offset, r.length);
                             stream.dataEnd += r.length;
                         }
                         return true;
                     });
    if (stream.dataEnd > 0) CloseStream(stream);
}

// The pack values come from any movie header: the codec is not compared and
// no parameter sets are taken.
int CCamcorderAnalyser::LoadStreamParameters() { return LoadPackParameters(false); }

bool CCamcorderAnalyser::PackOutput(platform::TaskFile& out, const FileRecord& r) {
    if (!packAlways_ && task_.settings.packedOutput != 1) return CopyRawOutput(out, r);
    if (packWidth == 0 || packHeight == 0 || packFrameRate == 0 || packTimeScale == 0) return true;
    const std::string path = out.Path();
    out.Close();
    return WriteH265Mp4(path, r);
}

bool CCamcorderAnalyser::CopyRawOutput(platform::TaskFile& out, const FileRecord& r) {
    const int64_t base = task_.progress.counter1;
    const bool copied = ForEachStreamSample(r, [&](const uint8_t* bytes, uint32_t size) {
        if (out.Write(bytes, size)) return true;
        task_.exportWriteFailed = true;
        return false;
    });
    if (!copied) return false;
    task_.progress.counter1 = AddCapped(base, r.dataEnd);
    task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "", "");
    return true;
}

// The track is H.265 whatever the task's stream code says, and its samples
// must carry their own parameter sets.
bool CCamcorderAnalyser::WriteH265Mp4(const std::string& path, const FileRecord& r) {
    return WriteMp4(path, r, 3, false);
}
