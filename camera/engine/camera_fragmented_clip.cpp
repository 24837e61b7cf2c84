#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "camera/engine/camera_default_analyser.h"
#include "camera/engine/camera_lost_pictures.h"
#include "camera/engine/camera_task_engine.h"
#include "common/bytes.h"
#include "media/reference_reader.h"

namespace {

// A movie fragment box larger than this lists more samples than a camera writes in one.
constexpr uint64_t kMaxMovieFragment = 16u << 20;
// Top-level boxes walked after a clip's movie header: hours of one-second
// fragments of a few tracks each.
constexpr int kMaxClipBoxes = 1 << 18;
// Video samples the fragments of one clip may list together.
constexpr uint64_t kMaxClipSamples = 1u << 22;
// Unit heads of a clip's video samples read, at most: tens of hours of
// pictures of a few units each.
constexpr int64_t kMaxClipUnits = int64_t(1) << 24;
// A clip record's chunks hold at most this many bytes each.
constexpr uint64_t kClipChunk = 1u << 30;

// The top-level boxes a fragmented file holds after its movie header.
bool IsFragmentBox(const uint8_t* type) {
    static constexpr char kTypes[][5] = {"moof", "mdat", "free", "skip", "sidx", "styp", "mfra", "emsg", "prft"};
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return std::memcmp(type, t, 4) == 0; });
}

// Whether a movie fragment numbered s follows one numbered `last` (-1 before
// the first) in one file: the numbers go up, or stay 0 in a file that numbers none.
bool FollowsFragment(int64_t s, int64_t& last) {
    if (s < 0 || (s <= last && !(s == 0 && last == 0))) return false;
    last = s;
    return true;
}

// Appends `length` bytes as chunks of at most kClipChunk, from `from` on the
// source, or not located.
void AppendClipChunks(std::vector<StreamChunkEntry>& chunks, uint64_t from, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min(length - done, kClipChunk);
        chunks.push_back({from == kSampleNotLocated ? kSampleNotLocated : from + done, uint32_t(n)});
        done += n;
    }
}

}  // namespace

CCameraAnalyser::FragmentedClip CCameraAnalyser::WalkFragmentedClip() {
    FragmentedClip clip;
    if (file_.moovSize < 8 || file_.moovSize > kMaxMoov) return clip;
    const uint64_t end = ScanEnd();
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    if (file_.moovOffset >= end || file_.moovSize > end - file_.moovOffset) return clip;
    std::vector<uint8_t> moov(size_t(file_.moovSize));
    if (!ReadAt(file_.moovOffset, moov.data(), int32_t(moov.size()))) return clip;
    FragmentedMovie movie;
    if (!ReadFragmentedMovie(moov.data(), moov.size(), movie) || movie.hevc != (task_.task.streamCode == 3))
        return clip;
    clip.fragmented = true;
    // A header inside boxes a walk has already stepped over (a copy the camera
    // kept in a "free" box, or in another clip's data) starts no walk of its own:
    // every clip's boxes are walked once.
    if (auto w = clipWalks_.upper_bound(file_.moovOffset); w != clipWalks_.begin() && file_.moovOffset < (--w)->second) {
        clip.covered = true;
        return clip;
    }
    if (movie.extendsLeftOut > 0 && !walkAgain_)
        task_.PostStatus(kProgressLogLine, kStepRebuild, kColourRed, "Rebuild",
                         "The movie header at offset " + std::to_string(file_.moovOffset) + " declares defaults for " +
                             std::to_string(movie.extendsLeftOut) + " tracks more than the " +
                             std::to_string(kMaxTrackExtends) + " read; they are left out");
    const uint64_t start = ClipStart(file_.moovOffset);
    clip.start = start;
    // Key pictures that span blocks are judged behind the header's sets.
    damagedKeys_.clear();
    uncheckedKeys_.clear();
    // Its header holds one video track.
    gradeTracks_.clear();
    gradeName_.clear();
    bool setsHevc = false;
    gradeCodec_ = VideoEntrySets(moov.data(), moov.size(), setsHevc, gradeSets_) && setsHevc == movie.hevc
                      ? uint8_t(task_.task.streamCode)
                      : 0;
    const SourceMap inFile = [start](uint64_t f) { return int64_t(start + f); };
    // Each unit head is looked up twice.
    int64_t lookups = 0;
    const SourceMap onSource = [&lookups](uint64_t o) {
        ++lookups;
        return int64_t(o);
    };
    // Video samples listed and not yet read, by source offset: they ascend
    // through the media data boxes, each after the one before. A header that
    // lists the first fragment's samples lists them first. Each is read as
    // part of its fragment (0: the header's own list): one that does not read
    // where its fragment places it costs that fragment, not the ones after.
    struct Listed {
        uint32_t size;
        uint32_t fragment;
        uint64_t picture;  // its number in the clip, from 0
    };
    struct Fragment {
        uint64_t moof;  // file offset
        int64_t sequence;
        uint64_t pictures = 0, fitted = 0;
        uint64_t waiting = 0;  // its samples not yet read
        bool lost = false;
        uint64_t firstPicture = 0;
    };
    std::multimap<uint64_t, Listed> pending;
    std::vector<Fragment> fragments{{file_.moovOffset - start, -1}};
    // live: the samples waiting of the fragments not lost; those of lost ones
    // are stepped over when reached.
    uint64_t listed = 0, fit = 0, budget = kMaxClipSamples, missing = 0, samplesEnd = 0, live = 0;
    for (const SampleEntry& e : file_.samples) {
        if (budget == 0 || e.fileOffset > UINT64_MAX - start) break;
        pending.emplace(start + e.fileOffset, Listed{e.size, 0, listed});
        --budget;
        ++listed;
    }
    fragments[0].pictures = fragments[0].waiting = live = listed;
    int64_t units = kMaxClipUnits;
    uint64_t at = file_.moovOffset + file_.moovSize;
    // End of the boxes after which every video sample listed was read whole;
    // the clip's extent, unless the source ends inside it.
    uint64_t whole = live == 0 ? at : 0, extent = 0;
    // broken: the walk's allowance of unit heads ran out; endSeen: the walk
    // met the clip's "mfra" box, fragments whose times reach the duration its
    // header states, or the source's end.
    bool broken = false, endSeen = false;
    int64_t sequence = -1;
    std::map<uint32_t, uint64_t> reached;
    std::set<uint64_t> moofs;  // file offsets of the fragments met
    std::vector<uint8_t> fragment;
    // Ends of the samples read whole since `whole`, with their fragments.
    std::vector<std::pair<uint64_t, uint32_t>> fittedEnds;
    // Lost fragments since `whole`: the clip ends before them unless a fragment
    // after them reads; then it ends at `lossEnd`, the end of the samples read
    // whole before the block of the first break.
    bool tailLoss = false;
    uint64_t lossEnd = 0;
    uint32_t lastLost = 0, lastWithPictures = 0;
    auto lose = [&](uint32_t k, uint64_t o) {
        Fragment& f = fragments[k];
        lastLost = std::max(lastLost, k);
        if (f.lost) return;
        f.lost = true;
        fit -= f.fitted;
        live -= f.waiting;
        f.waiting = 0;
        if (tailLoss) return;
        tailLoss = true;
        // Another file's bytes begin at a block start: the samples read whole
        // before the block of the break are kept.
        const uint64_t bs = std::max<uint32_t>(task_.task.blockSize, 1);
        const uint64_t blockStart = o >= task_.task.start ? o - (o - task_.task.start) % bs : o;
        lossEnd = whole;
        for (const auto& [e, g] : fittedEnds)
            if (e <= blockStart) lossEnd = std::max(lossEnd, e);
    };
    for (int boxes = 0; boxes < kMaxClipBoxes && at < end && !broken && !task_.StopRequested(); ++boxes) {
        const ClipBox box = ReadClipBox(at, end);
        if (!box.ok) break;
        const uint64_t boxEnd = box.size > UINT64_MAX - at ? UINT64_MAX : at + box.size;
        ++clipWalkBoxes;
        const bool randomAccess = std::memcmp(box.type, "mfra", 4) == 0;
        if (std::memcmp(box.type, "moof", 4) == 0 && boxEnd <= end) {
            if (box.size > kMaxMovieFragment) break;
            fragment.resize(size_t(box.size));
            if (!ReadAt(at, fragment.data(), int32_t(box.size))) break;
            ReferenceReadWork work;
            const ClipFragment f = ReadClipFragment(fragment.data(), fragment.size(), at - start, movie,
                                                    UINT64_MAX - start, reached, budget, work);
            clipFragmentBoxes += work.boxes;
            // Another file's fragment is foreign.
            if (!FollowsFragment(f.sequence, sequence)) break;
            if (moofs.size() < size_t(kMaxClipBoxes)) moofs.insert(at - start);
            endSeen = endSeen || f.durationReached;
            const auto k = uint32_t(fragments.size());
            fragments.push_back({at - start, f.sequence, f.pictures.size()});
            fragments[k].firstPicture = listed;
            if (!f.pictures.empty()) lastWithPictures = k;
            for (size_t j = 0; j < f.pictures.size(); ++j)
                pending.emplace(start + f.pictures[j].first, Listed{f.pictures[j].second, k, listed + j});
            fragments[k].waiting = f.pictures.size();
            live += f.pictures.size();
            listed += f.pictures.size();
        } else if (randomAccess) {
            // The random access box ends a fragmented file; the clip's own
            // lists fragments the walk met, another file's ends the walk before it.
            if (boxEnd > end || box.size > kMaxMovieFragment) break;
            fragment.resize(size_t(box.size));
            std::vector<uint64_t> listedMoofs;
            if (!ReadAt(at, fragment.data(), int32_t(box.size)) ||
                !RandomAccessFragments(fragment.data(), fragment.size(), size_t(kMaxClipBoxes), listedMoofs) ||
                !std::all_of(listedMoofs.begin(), listedMoofs.end(), [&](uint64_t m) { return moofs.count(m) > 0; }))
                break;
            endSeen = true;
            // Its own fragments end here, the lost ones among them.
            tailLoss = false;
        } else if (std::memcmp(box.type, "mdat", 4) == 0) {
            // The samples inside this media data and on the source read there
            // as whole units; one before it lies in no media data.
            const uint64_t from = at + box.header, to = std::min(boxEnd, end);
            while (!pending.empty() && pending.begin()->first < to) {
                const auto p = pending.begin();
                const uint64_t o = p->first;
                const auto [n, k, picture] = p->second;
                if (fragments[k].lost) {
                    pending.erase(p);
                    continue;
                }
                // Past the end of the source: cut there.
                if (n > to - o && boxEnd > end) break;
                if (units <= 0) {
                    broken = true;
                    break;
                }
                pending.erase(p);
                --fragments[k].waiting;
                --live;
                lookups = 0;
                if (n > to - o || o < from || o < samplesEnd || !UnitsFit(o, n, onSource)) {
                    clipWalkUnits += uint64_t(lookups / 2);
                    units -= lookups / 2;
                    lose(k, o);
                    continue;
                }
                clipWalkUnits += uint64_t(lookups / 2);
                units -= lookups / 2;
                samplesEnd = o + n;
                // An export names the pictures decoded after a lost one up to a key picture.
                uint8_t head[6];
                if (walkAgain_ && clip.keyPictures.size() < kMaxClipSamples && ReadUnitHead(o, head) && IsKeyNal(head[4]))
                    clip.keyPictures.push_back(picture);
                if (!SpanningKeyDecodes(o - start, n, inFile)) continue;
                fittedEnds.emplace_back(samplesEnd, k);
                ++fragments[k].fitted;
                ++fit;
            }
            if (broken) break;
        }
        if (boxEnd > end) {
            // The source, or the scanned range, ends inside the box: the clip
            // is cut there. More missing than the card holds is a damaged size.
            if (boxEnd - end <= card) {
                missing = boxEnd - end;
                extent = end;
            }
            at = end;
            break;
        }
        at = boxEnd;
        // A fragment read after the lost ones bears out the boxes between.
        if (tailLoss && lastWithPictures > lastLost && !fragments[lastWithPictures].lost && live == 0)
            tailLoss = false;
        if (live == 0 && !tailLoss) {
            whole = at;
            fittedEnds.clear();
        }
        if (randomAccess) break;
    }
    // A walk cut short by Stop writes nothing.
    if (task_.StopRequested()) return clip;
    clipWalks_[start] = std::max(at, file_.moovOffset + file_.moovSize);
    endSeen = endSeen || (at == end && end == card && !tailLoss);
    // A walk that ends on lost fragments keeps the pictures read whole before the break.
    if (tailLoss) extent = std::max(whole, lossEnd);
    if (broken) extent = std::max(whole, samplesEnd);
    if (extent == 0) extent = whole;
    // Pictures read whole past the end kept are not in the clip; those of a
    // fragment lost at its end read whole before the break are.
    if (tailLoss || broken)
        for (const auto& [e, k] : fittedEnds) {
            if (e > extent && !fragments[k].lost) --fit;
            if (e <= extent && fragments[k].lost) ++fit;
        }
    if (fit == 0 || extent <= start) return clip;
    bool anyLost = false;
    for (const Fragment& f : fragments) {
        if (!f.lost) continue;
        anyLost = true;
        // Those the clip ends on are not in it: the end-not-found line counts them.
        if (start + f.moof >= extent || (tailLoss && start + f.moof >= whole)) continue;
        clip.lostPictures.emplace_back(f.firstPicture, f.pictures);
        if (clip.lost.size() < 8) clip.lost.push_back({f.moof, f.sequence, f.pictures});
        else ++clip.lostLeftOut;
    }
    // A clip whose end was not seen lacks samples even where no listed one is missing.
    const bool wholeClip = endSeen && !broken && !anyLost && missing == 0 && live == 0 && damagedKeys_.empty() &&
                           uncheckedKeys_.empty();
    clip.fileClass = wholeClip ? uint8_t(32) : GradeOf(fit, listed + (endSeen ? 0 : 1));
    clip.extent = extent;
    clip.missing = missing;
    clip.fit = fit;
    clip.pictures = listed;
    const auto scale = movie.trackScales.find(movie.videoTrack);
    const auto time = reached.find(movie.videoTrack);
    if (scale != movie.trackScales.end() && time != reached.end() && listed > 0 && time->second / listed <= UINT32_MAX) {
        clip.timeScale = scale->second;
        clip.pictureDuration = uint32_t(time->second / listed);
    }
    return clip;
}

void CCameraAnalyser::NameLostFragmentPictures(uint64_t moovOffset) {
    std::optional<CandidateRecord> head;
    WalkCandidateHeads(*task_.fileSet, [&](int64_t offset, const CandidateRecord& c) {
        if (c.moovOffset != moovOffset) return true;
        head = ReadCandidateRecord(*task_.fileSet, offset);
        return false;
    });
    if (!head) return;
    // The walk's record of clips met belongs to the rebuild: this walk is its own.
    const CandidateRecord kept = std::move(file_);
    std::map<uint64_t, uint64_t> walks;
    walks.swap(clipWalks_);
    file_ = std::move(*head);
    walkAgain_ = true;
    const FragmentedClip clip = WalkFragmentedClip();
    walkAgain_ = false;
    file_ = kept;
    clipWalks_.swap(walks);
    if (clip.fileClass == 0 || clip.lostPictures.empty()) return;
    std::vector<PictureState> states(size_t(std::min<uint64_t>(clip.pictures, kMaxClipSamples)), PictureState::kWhole);
    for (const auto& [first, count] : clip.lostPictures)
        for (uint64_t k = first; k < first + count && k < states.size(); ++k) states[size_t(k)] = PictureState::kDoubtful;
    // Key pictures by number from 1; the first picture is one whatever it reads as.
    std::vector<uint32_t> keys{1};
    for (const uint64_t k : clip.keyPictures)
        if (k + 1 <= UINT32_MAX) keys.push_back(uint32_t(k + 1));
    task_.exportLostPictures =
        LostPicturesText(SpreadPictureLoss(std::move(states), keys), clip.timeScale, clip.pictureDuration);
}

void CCameraAnalyser::DamagedFragmentsLine(const FragmentedClip& clip) {
    if (clip.lost.empty()) return;
    std::string text = "the clip of the movie header at offset " + std::to_string(file_.moovOffset) + ": ";
    for (size_t k = 0; k < clip.lost.size(); ++k) {
        const auto& f = clip.lost[k];
        text += k ? ", " : "";
        text += f.sequence < 0 ? "the samples its movie header lists (file offset " + std::to_string(f.moof)
                               : "the fragment numbered " + std::to_string(f.sequence) + " (its \"moof\" at file offset " +
                                     std::to_string(f.moof);
        text += ", source offset " + std::to_string(clip.start + f.moof) + ", " + std::to_string(f.pictures) +
                " pictures)";
    }
    if (clip.lostLeftOut > 0) text += " and " + std::to_string(clip.lostLeftOut) + " more fragments";
    text += " place pictures where they do not read as whole units: those pictures are not placed with certainty; "
            "the clip is kept as it lies, with the fragments after them";
    task_.PostStatus(kProgressLogLine, kStepRebuild, kColourRed, "Damaged fragment", text);
}

bool CCameraAnalyser::RebuildFragmentedClip(std::vector<uint8_t>& bitmap) {
    const FragmentedClip clip = WalkFragmentedClip();
    if (clip.covered) return true;
    if (clip.fileClass == 0) return false;
    FileRecord r;
    r.kind = uint8_t(kFileKindClip | clip.fileClass);
    r.moovOffset = file_.moovOffset;
    r.moovSize = file_.moovSize;
    r.dataEnd = clip.extent - clip.start;
    r.startTime = file_.startTime;
    r.endTime = file_.endTime;
    AppendClipChunks(r.chunks, clip.start, clip.extent - clip.start);
    AppendClipChunks(r.chunks, kSampleNotLocated, clip.missing);
    if (RepeatsWrittenBytes(r)) return true;
    DamagedKeyPicturesLine(file_.moovOffset);
    DamagedFragmentsLine(clip);
    WriteFileRecord(*task_.fileSet, pos004_, r);
    MarkBlocks(bitmap, clip.start, clip.extent - clip.start);
    TaskProgressRecord& pr = task_.progress;
    pr.counter1 = AddCapped(pr.counter1, clip.extent - clip.start);
    pr.counter2 += int64_t(clip.fit);
    pr.counter3 += 1;
    return true;
}

int CCameraAnalyser::WriteFastFragmentedClip() {
    const FragmentedClip clip = WalkFragmentedClip();
    if (clip.covered) return 0;
    if (clip.fileClass == 0) return -1;
    // The record copies its first box, then the rest of its bytes, then no
    // header: the clip as it lies. Bytes past the source's end are missing.
    uint8_t head[8];
    if (!ReadAt(clip.start, head, 8)) return -1;
    const uint64_t first = ReadBE32(head);
    const uint64_t size = clip.extent - clip.start + clip.missing;
    if (first < 8 || first >= size) return -1;
    FileRecord bytes;
    bytes.kind = uint8_t(kFileKindClip | clip.fileClass);
    AppendClipChunks(bytes.chunks, clip.start, clip.extent - clip.start);
    if (RepeatsWrittenBytes(bytes)) return 0;
    const FastFileRecord r{{kBoxFtyp, clip.start, first},
                           {kBoxMdat, clip.start + first, size - first},
                           file_.moovOffset,
                           0,
                           size,
                           file_.startTime,
                           file_.endTime,
                           clip.fileClass};
    WriteFastFileRecord(*task_.fileSet, pos004_, r);
    DamagedKeyPicturesLine(file_.moovOffset);
    DamagedFragmentsLine(clip);
    TaskProgressRecord& pr = task_.progress;
    pr.counter1 = AddCapped(pr.counter1, size);
    pr.counter2 += int64_t(clip.fit);
    pr.counter3 += 1;
    return 0;
}

uint64_t CCameraAnalyser::ClipStart(uint64_t moovOffset) {
    // The file begins with the "ftyp" box that ends where its header begins
    // inside the scanned range, or with the header.
    const uint64_t inRange = moovOffset > task_.task.start ? moovOffset - task_.task.start : 0;
    for (uint64_t s = 16; s <= 64 && s <= inRange; s += 4) {
        uint8_t h[8];
        if (ReadAt(moovOffset - s, h, 8) && ReadBE32(h) == s && std::memcmp(h + 4, "ftyp", 4) == 0)
            return moovOffset - s;
    }
    return moovOffset;
}

CCameraAnalyser::ClipBox CCameraAnalyser::ReadClipBox(uint64_t at, uint64_t end) {
    ClipBox box;
    uint8_t h[16];
    if (at >= end || end - at < 8 || !ReadAt(at, h, 8)) return box;
    std::memcpy(box.type, h + 4, 4);
    box.size = ReadBE32(h);
    if (box.size == 1) {
        if (end - at < 16 || !ReadAt(at + 8, h + 8, 8)) return box;
        box.size = ReadBE64(h + 8);
        box.header = 16;
    } else if (box.size == 0 && std::memcmp(h + 4, "mdat", 4) == 0) {
        box.size = end - at;  // the last box, to the end of the file
    }
    box.ok = IsFragmentBox(box.type) && box.size >= box.header;
    return box;
}

// What the fragments after a clip's last whole one list, for the line of a
// clip whose end was not found: they are not in its export.
std::string CCameraAnalyser::ClipEndNotFound(uint64_t moovOffset, uint64_t start, uint64_t extent) {
    uint8_t head[8];
    if (!ReadAt(moovOffset, head, 8) || std::memcmp(head + 4, "moov", 4) != 0) return {};
    const uint64_t moovSize = ReadBE32(head);
    if (moovSize < 8 || moovSize > kMaxMoov || extent < start) return {};
    std::vector<uint8_t> moov(static_cast<size_t>(moovSize));
    FragmentedMovie movie;
    if (!ReadAt(moovOffset, moov.data(), int32_t(moov.size())) ||
        !ReadFragmentedMovie(moov.data(), moov.size(), movie))
        return {};
    const uint64_t end = ScanEnd();
    uint64_t pictures = 0, other = 0, budget = kMaxClipSamples;
    // Samples listed that do not lie wholly in the export: those the header
    // lists itself (the first fragment's), then those of its fragments.
    const uint64_t kept = extent - start;
    auto outside = [kept](uint64_t o, uint64_t n) { return o > kept || n > kept - o; };
    if (reader_.ParseMoov(moov.data(), int(moov.size())) == 0) {
        for (const auto& [o, n] : reader_.sampleMap) pictures += outside(uint64_t(o), n);
        for (const auto& [o, n] : reader_.otherSamples) other += outside(uint64_t(o), n);
    }
    reader_.Reset();
    // From the header on, so the fragments after the clip's are numbered on from its own.
    uint64_t at = std::min(moovOffset + moovSize, extent), reachedEnd = extent;
    int64_t sequence = -1;
    // ended: the clip's end lies in this file (its "mfra", or fragments that
    // reach the duration its header states): no line.
    bool mfra = false, ended = false;
    std::map<uint32_t, uint64_t> reached;
    std::vector<uint8_t> fragment;
    for (int boxes = 0; boxes < kMaxClipBoxes && at < end && !mfra && !task_.StopRequested(); ++boxes) {
        const ClipBox box = ReadClipBox(at, end);
        if (!box.ok || box.size > end - at) break;
        if (std::memcmp(box.type, "moof", 4) == 0) {
            if (box.size > kMaxMovieFragment) break;
            fragment.resize(size_t(box.size));
            if (!ReadAt(at, fragment.data(), int32_t(box.size))) break;
            ReferenceReadWork work;
            const ClipFragment f = ReadClipFragment(fragment.data(), fragment.size(), at - start, movie,
                                                    UINT64_MAX - start, reached, budget, work);
            clipFragmentBoxes += work.boxes;
            if (!FollowsFragment(f.sequence, sequence)) break;
            for (const auto& [o, n] : f.pictures) pictures += outside(o, n);
            for (const auto& [o, n] : f.others) other += outside(o, n);
            ended = ended || (f.durationReached && at + box.size <= extent);
        }
        mfra = std::memcmp(box.type, "mfra", 4) == 0;
        ended = ended || (mfra && at + box.size <= extent);
        at += box.size;
        reachedEnd = std::max(reachedEnd, at);
    }
    if (ended) return {};
    std::string text = "this file holds its first " + std::to_string(kept) + " bytes";
    if (pictures + other > 0)
        text += "; its boxes on the card list " + std::to_string(pictures) + " more of its pictures and " +
                std::to_string(other) + " more samples of its other tracks (its sound), not in this file (source " +
                std::to_string(extent) + " to " + std::to_string(reachedEnd) + ")";
    else
        text += "; the card holds none of its later fragments";
    if (!mfra) text += "; its end was not found: more of its pictures and sound may have followed";
    // Only "mehd" states the clip's whole duration; the movie header's own
    // covers the samples it lists.
    if (movie.fragmentsDuration > 0 && movie.movieScale > 0)
        text += " (its header states " + std::to_string(movie.fragmentsDuration / movie.movieScale) + " s)";
    return text;
}

bool CCameraAnalyser::RepeatsWrittenBytes(const FileRecord& r) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    auto add = [&](uint64_t from, uint64_t size) {
        if (from != kSampleNotLocated && size > 0 && from <= UINT64_MAX - size) ranges.emplace_back(from, from + size);
    };
    if (r.IsClip()) {
        for (const StreamChunkEntry& c : r.chunks) add(c.sourceOffset, c.size);
    } else {
        for (const RebuiltSampleEntry& e : r.samples) add(e.sourceOffset, e.size);
    }
    if (ranges.empty()) return false;
    // Whether [from, to) lies inside one range written before; ranges written
    // are kept merged, so one look-up tells.
    auto inside = [this](uint64_t from, uint64_t to) {
        auto w = writtenBytes_.upper_bound(from);
        return w != writtenBytes_.begin() && (--w)->second >= to;
    };
    if (std::all_of(ranges.begin(), ranges.end(), [&](const auto& x) { return inside(x.first, x.second); }))
        return true;
    for (auto [from, to] : ranges) {
        auto w = writtenBytes_.upper_bound(from);
        if (w != writtenBytes_.begin() && std::prev(w)->second >= from) {
            --w;
            from = w->first;
        }
        while (w != writtenBytes_.end() && w->first <= to) {
            to = std::max(to, w->second);
            w = writtenBytes_.erase(w);
        }
        writtenBytes_[from] = to;
    }
    return false;
}

bool CCameraAnalyser::MoveToOwnCopy(FileRecord& r, std::vector<uint8_t>& bitmap) {
    const auto first = std::find_if(rebuildSamples_.begin(), rebuildSamples_.end(),
                                    [](const auto& s) { return s.second.sourceOffset != kSampleNotLocated; });
    if (first == rebuildSamples_.end()) return false;
    const uint64_t f0 = first->first, s0 = first->second.sourceOffset, m = r.moovOffset;
    // Where the file begins when its data lies with this header: the header
    // right after its data, or right before its media data box.
    std::vector<uint64_t> starts;
    if (m >= r.dataEnd) starts.push_back(m - r.dataEnd);
    for (const uint64_t box : {8u, 16u})
        if (f0 >= r.moovSize + box && m >= f0 - r.moovSize - box) starts.push_back(m - (f0 - r.moovSize - box));
    // Placed there already.
    for (const uint64_t start : starts)
        if (start + f0 == s0) return false;
    const uint64_t card = uint64_t(std::max<int64_t>(SourceSize(), 0));
    const SourceMap onSource = [](uint64_t o) { return int64_t(o); };
    for (const uint64_t start : starts) {
        // Every placed picture reads there as whole units; the copy need not
        // lie on the task's block grid.
        const uint64_t delta = start + f0 - s0;  // modulo 2^64
        bool fits = true;
        for (auto s = rebuildSamples_.begin(); s != rebuildSamples_.end() && fits; ++s) {
            if (s->second.sourceOffset == kSampleNotLocated) continue;
            const uint64_t moved = s->second.sourceOffset + delta;
            fits = moved >= task_.task.start && moved < card && s->second.size <= card - moved &&
                   UnitsFit(moved, s->second.size, onSource);
        }
        if (!fits) continue;
        for (RebuiltSampleEntry& e : r.samples)
            if (e.sourceOffset != kSampleNotLocated) e.sourceOffset += delta;
        for (const RebuiltSampleEntry& e : r.samples)
            if (e.sourceOffset != kSampleNotLocated && e.sourceOffset < card && e.size > 0)
                MarkBlocks(bitmap, e.sourceOffset, e.size);
        return true;
    }
    return false;
}

bool ClipRefused(const FileRecord& r, uint64_t card) {
    uint64_t located = 0, missing = 0;
    for (const StreamChunkEntry& c : r.chunks) {
        if (c.sourceOffset == kSampleNotLocated) {
            missing += c.size;
        } else {
            // The bytes on the source come first, and lie on it.
            if (missing > 0 || c.sourceOffset > card || c.size > card - c.sourceOffset) return true;
            located += c.size;
        }
        if (located > card || missing > card) return true;
    }
    return located != r.dataEnd;
}

bool CCameraAnalyser::ExportClip(platform::TaskFile& out, const FileRecord& r) {
    if (ClipRefused(r, uint64_t(std::max<int64_t>(SourceSize(), 0))))
        return DamagedFileRecordLine("places a clip's bytes out of order or outside the source");
    uint64_t written = 0, missing = 0;
    for (const StreamChunkEntry& c : r.chunks) {
        if (c.sourceOffset == kSampleNotLocated) {
            missing += c.size;
            continue;
        }
        if (!CopySource(out, c.sourceOffset, int64_t(c.size), written)) return false;
        written += c.size;
    }
    task_.exportMissing = AddCapped(task_.exportMissing, missing);
    if ((r.kind & 0x3F) != 32) NameLostFragmentPictures(r.moovOffset);
    // A clip cut by the source's end gets that line; one that stops anywhere
    // else says so, with what the card holds of it after that.
    if ((r.kind & 0x3F) != 32 && missing == 0 && !r.chunks.empty())
        task_.exportEndNotFound =
            ClipEndNotFound(r.moovOffset, r.chunks.front().sourceOffset, r.chunks.front().sourceOffset + written);
    return true;
}
