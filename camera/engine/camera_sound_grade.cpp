// The grade of a file counts the samples of its other tracks too: a sound
// packet counts as placed with certainty when the card shows where it lies.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "media/audio_frames.h"
#include "media/reference_reader.h"

namespace {

// Largest sound sample read to be judged; an AAC frame is far smaller.
constexpr uint32_t kMostJudged = 1 << 16;

// Tracks of a movie header: its "trak" children.
size_t TrackCount(const std::vector<uint8_t>& moov) {
    size_t count = 0;
    for (size_t at = 8; moov.size() >= 8 && at + 8 <= moov.size();) {
        const uint32_t size = ReadBE32(&moov[at]);
        if (size < 8 || size > moov.size() - at) break;
        count += ReadLE32(&moov[at + 4]) == ReadLE32(reinterpret_cast<const uint8_t*>("trak"));
        at += size;
    }
    return count;
}

// Whether bytes are a frame of one of the header's AAC tracks, by the codec
// library's decoder: one whole frame that reads to its end without an error.
class SoundJudge {
public:
    enum Verdict { kNo, kYes, kCannotTell };

    SoundJudge(const std::vector<uint8_t>& moov, size_t videoTracks) {
        if (moov.size() < 8) return;
        ReferenceMovie movie;
        std::string error;
        // Sound tracks are read whatever the video track gives.
        ReadReferenceMovie(moov.data(), moov.size(), UINT64_MAX, movie, error);
        for (const ReferenceAudio& a : movie.sounds) {
            if (!a.Aac()) continue;
            auto judge = std::make_unique<AacFrames>(a.config, a.channels);
            if (judge->Ready()) judges_.push_back(std::move(judge));
        }
        // Every track but the video ones is AAC: a packet none of them reads is no frame.
        allAac_ = !judges_.empty() && TrackCount(moov) == judges_.size() + videoTracks;
    }

    Verdict Judge(const std::vector<uint8_t>& bytes) {
        for (auto& j : judges_) {
            j->Forget();
            j->Prime(bytes.data(), bytes.size(), bytes.size());
            if (j->PrimedClean() && j->PrimedStarts() == std::vector<size_t>{0}) return kYes;
        }
        return allAac_ ? kNo : kCannotTell;
    }

private:
    std::vector<std::unique_ptr<AacFrames>> judges_;
    bool allAac_ = false;
};

}  // namespace

uint64_t CCameraAnalyser::CertainOtherSamples(const std::vector<OtherPlace>& other,
                                              const std::vector<VideoAnchor>& anchors, uint64_t moovOffset,
                                              uint64_t moovSize, const std::map<uint64_t, Split>* splits,
                                              std::vector<uint64_t>* counted) {
    if (other.empty() || anchors.empty()) return 0;
    const uint64_t sourceSize = uint64_t(std::max<int64_t>(SourceSize(), 0));
    std::vector<uint8_t> moov;
    if (moovSize >= 8 && moovSize <= kMaxMoov && moovOffset < sourceSize && moovSize <= sourceSize - moovOffset) {
        moov.resize(size_t(moovSize));
        if (!ReadAt(moovOffset, moov.data(), int32_t(moovSize))) moov.clear();
    }
    SoundJudge judge(moov, 1 + gradeTracks_.size());
    // The data of a file ends with the last sample of any track; a movie
    // header right after it on the card bounds the stretch after the last picture.
    uint64_t fileEnd = 0;
    for (const VideoAnchor& a : anchors) fileEnd = std::max(fileEnd, a.file);
    for (const OtherPlace& o : other) fileEnd = std::max(fileEnd, o.file + o.size);
    // The card bounds the stretch before the first picture when the file's
    // media data box header lies right before its first sample, as far before
    // that picture as in the file (a timecode's one sample, sound that leads).
    uint64_t dataStart = anchors.front().file;
    for (const OtherPlace& o : other) dataStart = std::min(dataStart, o.file);
    bool headed = false;
    if (const VideoAnchor& a = anchors.front(); a.certain && a.file - dataStart <= a.source) {
        const uint64_t at = a.source - (a.file - dataStart);
        uint8_t h[16];
        headed = (at >= 8 && ReadAt(at - 8, h, 8) && std::memcmp(h + 4, "mdat", 4) == 0 &&
                  (ReadBE32(h) == 0 || ReadBE32(h) >= 8)) ||
                 (at >= 16 && ReadAt(at - 16, h, 16) && ReadBE32(h) == 1 && std::memcmp(h + 4, "mdat", 4) == 0);
    }
    auto unbroken = [](const VideoAnchor& p, const VideoAnchor& n) {
        return n.source > p.source && n.source - p.source == n.file - p.file;
    };
    uint64_t certain = 0;
    std::vector<uint8_t> bytes;
    for (const OtherPlace& o : other) {
        if (o.source < 0) continue;
        const auto next = std::upper_bound(anchors.begin(), anchors.end(), o.file,
                                           [](uint64_t f, const VideoAnchor& a) { return f < a.file; });
        const VideoAnchor* p = next != anchors.begin() ? &*std::prev(next) : nullptr;
        const VideoAnchor* n = next != anchors.end() ? &*next : nullptr;
        // Where the sample lies when the file runs on from its neighbours, and
        // whether the card bounds that stretch on both sides.
        int64_t expected = -1;
        bool derived = false, bounded = false;
        if (p && n && unbroken(*p, *n)) {
            expected = int64_t(p->source + (o.file - p->file));
            derived = p->certain || n->certain;
            bounded = p->certain && n->certain;
        } else if (p && n) {
            const auto split = splits ? splits->find(p->file) : std::map<uint64_t, Split>::const_iterator{};
            if (splits && split != splits->end() && split->second.certain) {
                const uint64_t at = split->second.at;
                expected = o.file < at ? int64_t(p->source + (o.file - p->file))
                                       : int64_t(n->source - (n->file - o.file));
                derived = p->certain && n->certain;
            }
        } else if (p) {
            expected = int64_t(p->source + (o.file - p->file));
            derived = p->certain;
            bounded = p->certain && moovOffset == p->source + (fileEnd - p->file);
        } else if (n && n->source >= n->file - o.file) {
            expected = int64_t(n->source - (n->file - o.file));
            derived = n->certain;
            bounded = headed;
        }
        if (!derived || expected != o.source) continue;
        // The bytes must read as a frame of the track, where they can be judged.
        SoundJudge::Verdict verdict = SoundJudge::kCannotTell;
        if (const GradeTrack* t = GradeTrackOf(o.file)) {
            // A picture of another video track: its units must fit there, and
            // a key picture that spans blocks must decode behind its track's sets.
            const SourceMap at = [&o](uint64_t f) { return o.source + int64_t(f - o.file); };
            if (decodeSpanningKeys_ && ((t->codec == task_.task.streamCode && !UnitsFit(o.file, o.size, at)) ||
                                        !SpanningKeyDecodes(o.file, o.size, at, t)))
                verdict = SoundJudge::kNo;
        } else if (o.size > 0 && o.size <= kMostJudged && uint64_t(o.source) < sourceSize &&
            o.size <= sourceSize - uint64_t(o.source)) {
            bytes.assign(o.size, 0);
            if (ReadAt(uint64_t(o.source), bytes.data(), int32_t(o.size))) verdict = judge.Judge(bytes);
            else verdict = SoundJudge::kNo;
        }
        if (bounded ? verdict != SoundJudge::kNo : verdict == SoundJudge::kYes) {
            ++certain;
            if (counted) counted->push_back(o.file);
        }
    }
    return certain;
}

bool CCameraAnalyser::WholeWithItsHeader(FileRecord& r) {
    if (task_.settings.chainDepth == 0 || r.samples.empty()) return false;
    // The header alone says where each sample lies when the file's data lies
    // with it: wherever else the scan placed a sample (another copy) or found
    // none, every sample is tried at its place from the header.
    uint64_t f0 = UINT64_MAX;
    for (const RebuiltSampleEntry& e : r.samples)
        if (e.size > 0) f0 = std::min(f0, e.fileOffset);
    if (f0 == UINT64_MAX) return false;
    // Where the file begins when its data lies with its header: the header
    // right after its data, or right after the file's start and before its
    // media data box.
    const uint64_t m = r.moovOffset;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    std::vector<uint64_t> starts;
    if (m >= r.dataEnd) starts.push_back(m - r.dataEnd);
    for (const uint64_t box : {8u, 16u})
        if (f0 >= r.moovSize + box && m >= f0 - r.moovSize - box) starts.push_back(m - (f0 - r.moovSize - box));
    const auto start = std::find_if(starts.begin(), starts.end(), [&](uint64_t s) {
        return s >= task_.task.start && std::all_of(r.samples.begin(), r.samples.end(), [&](const RebuiltSampleEntry& e) {
            return e.size == 0 || (e.fileOffset < card && s < card - e.fileOffset && e.size <= card - s - e.fileOffset);
        });
    });
    if (start == starts.end()) return false;
    const uint64_t base = *start;
    const SourceMap where = [base](uint64_t f) { return int64_t(base + f); };
    // Graded there as the fast method grades a file in one piece: its keys
    // judged there alone.
    const auto judgedBefore = damagedKeys_;
    damagedKeys_.clear();
    std::vector<VideoAnchor> anchors;
    std::vector<OtherPlace> other;
    bool whole = true;
    std::vector<SampleCheck> checks;
    for (const RebuiltSampleEntry& e : r.samples)
        if (e.size > 0 && rebuildSamples_.count(e.fileOffset) != 0) checks.push_back({e.fileOffset, e.size, where});
    const std::vector<bool> unitsFit = FitsJudgingKeysAhead(checks);
    size_t k = 0;
    for (const RebuiltSampleEntry& e : r.samples) {
        if (e.size == 0) continue;
        if (rebuildSamples_.count(e.fileOffset) == 0) {
            other.push_back({e.fileOffset, int64_t(base + e.fileOffset), e.size});
            continue;
        }
        const bool fits = unitsFit[k++] && SpanningKeyDecodes(e.fileOffset, e.size, where);
        whole = whole && fits;
        anchors.push_back({e.fileOffset, base + e.fileOffset, fits});
    }
    whole = whole && !anchors.empty() &&
            CertainOtherSamples(other, anchors, r.moovOffset, r.moovSize, nullptr) == other.size();
    if (!whole) {
        damagedKeys_ = judgedBefore;
        return false;
    }
    // Placed by the header, with no break.
    std::erase_if(r.samples, [](const RebuiltSampleEntry& e) { return e.size == 0; });
    for (RebuiltSampleEntry& e : r.samples) {
        e.sourceOffset = base + e.fileOffset;
        e.doubtful = false;
    }
    return true;
}

void CCameraAnalyser::OwnCopyLine(const FileRecord& r) {
    uint64_t from = UINT64_MAX, to = 0;
    for (const RebuiltSampleEntry& e : r.samples) {
        from = std::min(from, e.sourceOffset);
        to = std::max(to, e.sourceOffset + e.size);
    }
    task_.PostStatus(kProgressLogLine, kStepRebuild, kColourNormal, "Copies",
                     "the clip of the movie header at offset " + std::to_string(r.moovOffset) +
                         " is rebuilt from its own copy, whole with its header at source offsets " +
                         std::to_string(from) + " to " + std::to_string(to) +
                         "; some of its samples fit other runs on the card too");
}
