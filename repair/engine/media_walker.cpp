#include "repair/engine/media_walker.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "media/audio_frames.h"
#include "repair/engine/aac_runs.h"
#include "repair/engine/fixed_chunks.h"

namespace {
std::atomic<bool> g_weighAnew{false};
constexpr size_t kReachedStep = size_t(1) << 20;
// Work between two reads of the stop flag: well under a second's.
constexpr uint64_t kStopWork = uint64_t(1) << 18;

// How far before the next known thing a run of sound may begin: four
// times the longest chunk of each track; 0 where a track's is not known.
size_t SoundReach(const std::vector<WalkSound>& sounds) {
    size_t reach = 1;
    for (const WalkSound& s : sounds) {
        const size_t chunk = s.aac != nullptr
                                 ? (s.largestChunk == 0 ? 0 : size_t(s.largestChunk) * 4 + s.aac->MaxFrame())
                                 : (s.chunkBytes.empty() ? 0
                                                         : size_t(*std::max_element(s.chunkBytes.begin(), s.chunkBytes.end())) * 4);
        reach = chunk == 0 || reach == 0 ? 0 : std::max(reach, chunk);
    }
    return reach;
}

// The largest chunk of fixed-size sound and record together; 0 where no
// such sound is kept.
size_t TrailPieceBytes(const std::vector<WalkSound>& sounds, const std::vector<WalkData>& data) {
    size_t chunk = 0, record = 0;
    for (const WalkSound& s : sounds)
        if (s.aac == nullptr && !s.chunkBytes.empty())
            chunk = std::max<size_t>(chunk, *std::max_element(s.chunkBytes.begin(), s.chunkBytes.end()));
    for (const WalkData& d : data) record = std::max<size_t>(record, d.largest);
    return chunk == 0 ? 0 : chunk + record;
}

std::vector<WalkSound> OneSound(AacFrames* aac) {
    std::vector<WalkSound> sounds;
    if (aac != nullptr) sounds.push_back(WalkSound{aac, 0, {}});
    return sounds;
}
}  // namespace

void WeighUnitsAnewForTests(bool on) { g_weighAnew.store(on); }

MediaWalker::MediaWalker(FileWindow& window, size_t end, const NalLayout& layout, const WalkSettings& settings,
                         AacFrames* aac, const std::atomic<int32_t>& stop)
    : MediaWalker(window, end, layout, settings, OneSound(aac), stop) {}

MediaWalker::MediaWalker(FileWindow& window, size_t end, const NalLayout& layout, const WalkSettings& settings,
                         std::vector<WalkSound> sounds, const std::atomic<int32_t>& stop)
    : window_(window), end_(end), layout_(layout), settings_(settings), stop_(stop),
      records_(*this, end, settings.data, settings.tally, SoundReach(sounds)),
      trail_(end, TrailPieceBytes(sounds, settings.data), sounds_, records_, *this) {
    settings_.chain = std::clamp(settings_.chain, 1, 64);
    WalkPlaces& places = *this;
    for (WalkSound& s : sounds) {
        longestRuns_.push_back(s.aac != nullptr ? s.longestRun : 0);
        if (s.aac != nullptr)
            sounds_.push_back(std::make_unique<AacRuns>(places, end_, sounds_.size(), *s.aac, s.smallestChunk,
                                                        s.largestChunk, settings_.maxAudioRun,
                                                        size_t(settings_.lengthSize) - 1u));
        else
            sounds_.push_back(std::make_unique<FixedChunks>(places, end_, s.frameBytes, std::move(s.chunkBytes), s.format,
                                                            settings_.maxAudioRun, settings_.lastData,
                                                            settings_.data.empty(), s.chunksApart,
                                                            settings_.endProven));
    }
}

uint64_t MediaWalker::Work() const {
    uint64_t work = positions_ + records_.Work();
    for (const auto& s : sounds_) work += s->Work();
    return work;
}

bool MediaWalker::Halted() {
    if (halted_) return true;
    const uint64_t work = Work();
    if (work - stopCheckedAt_ < kStopWork) return false;
    stopCheckedAt_ = work;
    halted_ = Stopped();
    return halted_;
}

const uint8_t* MediaWalker::Bytes(size_t at, size_t n) { return window_.At(at, n); }

const uint8_t* MediaWalker::SoundBytes(size_t at, size_t n) {
    const uint8_t* p = window_.At(at, n);
    if (window_.generation() != audioGeneration_) {
        // Places the decoders remember may hold other bytes now.
        audioGeneration_ = window_.generation();
        for (auto& s : sounds_) s->Forget();
    }
    return p;
}

bool MediaWalker::SampleAt(size_t q) { return records_.RecordInSoundAt(q); }

bool MediaWalker::PlacedSampleAt(size_t q) { return records_.PlacedInSoundAt(q); }

bool MediaWalker::UnitAt(size_t q) {
    uint32_t len;
    NalFacts f;
    return UnitAt(q, len, f);
}

bool MediaWalker::UnitReadsOnAt(size_t q) {
    // A length longer than the reference's pictures allow reads on by chance
    // where the bytes repeat (constant PCM reads as such units a length
    // apart): it counts only where the walk would take it.
    uint32_t len;
    NalFacts f;
    return UnitAt(q, len, f) && FollowedWell(q) && (len <= settings_.maxNal || UnitHolds(q, len, f));
}

bool MediaWalker::CutUnitAt(size_t q) {
    const size_t prefix = settings_.lengthSize;
    if (q >= end_ || end_ - q < prefix + 3) return false;
    const uint64_t n = LengthAt(q);
    const size_t avail = end_ - q - prefix;
    const size_t peek = std::min(avail, kNalFactsBytes);
    NalFacts f;
    return n > avail && n <= settings_.maxNal && layout_.Valid(Bytes(q + prefix, peek), peek, &f) &&
           (layout_.Ranked(f) || layout_.KnownSlice(f));
}

bool MediaWalker::OtherFrameAt(size_t track, size_t q) {
    for (size_t other = 0; other < sounds_.size(); ++other)
        if (other != track && sounds_[other]->StartsFrame(q)) return true;
    return false;
}

uint64_t MediaWalker::LengthAt(size_t at) {
    const uint8_t* p = Bytes(at, settings_.lengthSize);
    uint64_t len = 0;
    for (uint8_t i = 0; i < settings_.lengthSize; ++i) len = (len << 8) | p[i];
    return len;
}

bool MediaWalker::UnitAt(size_t at, uint32_t& len, NalFacts& f) {
    const size_t prefix = settings_.lengthSize;
    if (at >= end_ || end_ - at < prefix + 2) return false;
    const uint64_t n = LengthAt(at);
    if (n < 2 || n > end_ - at - prefix || n > UINT32_MAX) return false;
    len = uint32_t(n);
    const size_t peek = std::min<size_t>(len, kNalFactsBytes);
    return layout_.Valid(Bytes(at + prefix, peek), peek, &f);
}

UnitShape MediaWalker::ShapeAt(size_t at, uint32_t len) {
    const size_t prefix = settings_.lengthSize;
    const size_t n = std::min<size_t>(len, kMaxCheckedUnit);
    positions_ += n / 8;
    return NonVclShape(layout_.codec(), Bytes(at + prefix, n), len);
}

bool MediaWalker::Plausible(size_t at, uint32_t len, const NalFacts& f) {
    // Asked again of the same place in the same state, the answer and what
    // it set aside are the same: both are kept.
    if (g_weighAnew.load(std::memory_order_relaxed)) return Weigh(at, len, f);
    if (weighed_.empty()) weighed_.resize(kWeighedSlots);
    const uint8_t asked = uint8_t(Asking() | (inSoundToEnd_ ? 1 : 0) | (records_.AskedFromSound() ? 8 : 0));
    Weighed& w = weighed_[(at ^ (at >> 14) ^ (size_t(asked) << 11)) & (kWeighedSlots - 1)];
    if (w.at == at && w.epoch == epoch_ && w.asked == asked && w.learnt == records_.Learnt()) {
        if (w.garbage) {
            garbageAt_ = w.garbageAt;
            garbageChain_ = w.garbageChain;
            ++garbageSets_;
        }
        return w.plausible;
    }
    const uint64_t sets = garbageSets_, epoch = epoch_;
    const bool plausible = Weigh(at, len, f);
    // Halted, the search stopped short; the walk took something, the
    // state it was asked in is gone.
    if (halted_ || epoch_ != epoch) return plausible;
    Weighed& slot = weighed_[(at ^ (at >> 14) ^ (size_t(asked) << 11)) & (kWeighedSlots - 1)];
    slot = Weighed{at, epoch_, records_.Learnt(), garbageAt_, garbageChain_, asked, plausible, garbageSets_ != sets};
    return plausible;
}

bool MediaWalker::Weigh(size_t at, uint32_t len, const NalFacts& f) {
    if (!f.vcl) {
        const UnitShape shape = ShapeAt(at, len);
        if (shape != UnitShape::Unknown) return shape == UnitShape::Whole;
    } else if (len <= settings_.maxNal && layout_.Ranked(f)) {
        return true;
    }
    // An empty text sample and the cue after it read as a length and a
    // unit's header: a sample that reads here is taken before such a unit.
    if (!inUnitCheck_ && DataShapeAt(at)) {
        inUnitCheck_ = true;
        size_t sample = 0, track = 0;
        const bool isSample = DataSampleAt(at, sample, track);
        inUnitCheck_ = false;
        if (isSample) return false;
    }
    const size_t after = at + settings_.lengthSize + len;
    if (!FollowedWell(after) && !SoundToEnd(after) && !ProvenBeforeDamage(at, len, f)) return false;
    // A length longer than the reference's pictures allow must hold one
    // picture only: where a chain begins inside it, the length is garbage.
    // A slice that continues the stream is a picture whatever its length:
    // only a chain inside it that continues from it says so.
    if (len <= settings_.maxNal) return true;
    if (inChainSearch_) return false;
    size_t inner = ChainInside(at + settings_.lengthSize + 1, after);
    // The unit's tail read as a chunk of sound or a sample that ends where
    // its length does, or passes over what reads there: no chain begins
    // inside it.
    while (inner < after && LinkReachesEnd(inner, after) && !halted_) inner = ChainInside(inner + 1, after);
    SliceHeader h;
    if (inner < after && f.vcl && Witnessed(at, len, f, h))
        while (inner < after && (!ChainContinues(inner, h) || LinkReachesEnd(inner, after)) && !halted_)
            inner = ChainInside(inner + 1, after);
    if (inner == after) return true;
    garbageAt_ = at;
    garbageChain_ = inner;
    ++garbageSets_;
    return false;
}

bool MediaWalker::ProvenBeforeDamage(size_t at, uint32_t len, const NalFacts& f) {
    // Two things in a row read after it, fewer than FollowedWell needs, or
    // nothing at all (the damage begins there, and the picture is kept as
    // one the damage may begin inside): the slice continues the stream from
    // the last one taken and its bytes decode whole against the reference's
    // sets, which random bytes under a header that happens to parse do not.
    constexpr int kReadAfter = 2;
    if (!f.vcl || inChainSearch_ || !lastSliceKnown_ || settings_.sliceData == nullptr) return false;
    SliceHeader h;
    if (!SliceAt(at, len, h) || !Continues(lastSlice_, h, 1)) return false;
    const size_t after = at + settings_.lengthSize + len;
    if (!FollowedBy(after, false, kReadAfter) && FollowedBy(after, false, 1)) return false;
    const size_t n = settings_.lengthSize + size_t(len);
    positions_ += n / 8;
    return settings_.sliceData->Judge(Bytes(at, n), n) == SliceDataJudge::Verdict::Whole;
}

bool MediaWalker::BrokenBeforeNothing(size_t from, size_t to) {
    // Zeros no encoder writes at its end: a hole of zeros begins inside the
    // picture, which stays, named damaged where it is written.
    constexpr size_t kZeroTail = 3;
    if (settings_.sliceData == nullptr || to - from <= kZeroTail) return false;
    const uint8_t* p = Bytes(from, to - from);
    if (std::all_of(p + (to - from - kZeroTail), p + (to - from), [](uint8_t b) { return b == 0; })) return false;
    return settings_.sliceData->Judge(p, to - from) == SliceDataJudge::Verdict::Broken;
}

size_t MediaWalker::ChainInside(size_t from, size_t to) {
    size_t q = from;
    if (from >= noChainFrom_ && from <= noChainTo_) {
        if (to <= noChainTo_) return to;
        if (chainFound_) return noChainTo_;
        q = noChainTo_;
    } else {
        noChainFrom_ = from;
        chainFound_ = false;
    }
    const bool outer = inChainSearch_;
    inChainSearch_ = true;
    for (; q < to && !Halted(); ++q) {
        ++positions_;
        if (ChainStartAt(q)) {
            chainFound_ = true;
            break;
        }
    }
    inChainSearch_ = outer;
    noChainTo_ = q;
    return chainFound_ ? q : to;
}

size_t MediaWalker::UnitChainInside(size_t from, size_t to, bool pictures) {
    const size_t prefix = settings_.lengthSize;
    // A length the reference allows begins with a zero byte: only there
    // is a unit looked for.
    const bool zeroFirst = prefix >= 2 && (settings_.maxNal >> (8 * (prefix - 1))) == 0;
    for (size_t q = from; q < to; ++q) {
        if (zeroFirst) {
            const size_t n = std::min<size_t>(to - q, 4096);
            const uint8_t* p = Bytes(q, n);
            const void* zero = std::memchr(p, 0, n);
            positions_ += n / 16;
            if (zero == nullptr) {
                q += n - 1;
                continue;
            }
            q += size_t(static_cast<const uint8_t*>(zero) - p);
        }
        ++positions_;
        if (Halted()) break;
        size_t after = 0;
        if (end_ - q < prefix || LengthAt(q) > settings_.maxNal || !TrustedAt(q, after)) continue;
        if (pictures) {
            uint32_t len;
            NalFacts f;
            UnitAt(q, len, f);
            if (!(f.vcl ? f.firstSlice && layout_.KnownSlice(f) : f.auStart)) continue;
        }
        if (FollowedWell(after)) return q;
    }
    return to;
}

bool MediaWalker::ChainStartAt(size_t q) {
    // A unit of a length the reference allows, with what reads well after it.
    auto leads = [&](size_t at) {
        size_t after = 0;
        return TrustedAt(at, after) && after - at - settings_.lengthSize <= settings_.maxNal && FollowedWell(after);
    };
    if (leads(q)) return true;
    // Sound or another track's sample, then such a unit.
    size_t after = 0, sample = 0, track = 0;
    if (ChunkAt(q, after)) return leads(after);
    return DataShapeAt(q) && DataSampleAt(q, sample, track) && leads(q + sample);
}

bool MediaWalker::SoundToEnd(size_t q) {
    // Not asked again inside: a run looks for the pictures in its bytes.
    if (inSoundToEnd_ || q >= end_) return false;
    // No track's run reaches further than the longest run searched: from
    // further off, none reaches the end.
    if (end_ - q > std::max<size_t>(settings_.maxAudioRun, 1)) return false;
    inSoundToEnd_ = true;
    size_t next = q, track = 0;
    uint64_t leftOut = 0;
    std::vector<uint32_t> sizes;
    // A fragment's end is no recording's end: there, sound whose bytes no
    // judge reads could be any bytes that fill up to it.
    const bool run = AudioRun(q, next, sizes, leftOut, track) && next == end_ && leftOut == 0 &&
                     (settings_.lastData || !sounds_[track]->Unverified());
    inSoundToEnd_ = false;
    return run;
}

bool MediaWalker::LinkReachesEnd(size_t q, size_t to) {
    size_t after = 0, sample = 0, track = 0;
    if (TrustedAt(q, after) && after - q - settings_.lengthSize <= settings_.maxNal && FollowedWell(after)) return false;
    if (ChunkAt(q, after)) return after >= to;
    return DataShapeAt(q) && DataSampleAt(q, sample, track) && q + sample >= to;
}

bool MediaWalker::SliceAt(size_t at, uint32_t len, SliceHeader& h) {
    // A slice header up to its order count fits well within this.
    constexpr size_t kHeaderBytes = 256;
    if (settings_.slices == nullptr) return false;
    const size_t n = std::min<size_t>(len, kHeaderBytes);
    positions_ += n / 8;
    return settings_.slices->Read(Bytes(at + settings_.lengthSize, n), n, h) == SliceHeaderReader::Status::Read;
}

bool MediaWalker::Continues(const SliceHeader& before, const SliceHeader& h, uint32_t pictures) const {
    // Order counts of the next picture lie within this of the last one's,
    // however the pictures are reordered.
    constexpr int64_t kOrderReach = 32;
    const bool hevc = settings_.slices != nullptr && settings_.slices->Hevc();
    if (!h.firstInPicture)
        return !h.idr == !before.idr && h.address > before.address &&
               (hevc ? h.orderLsb == before.orderLsb : h.frameNum == before.frameNum);
    if (h.idr) return true;
    if (hevc) {
        if (h.orderBits == 0 || h.orderBits > 16) return false;
        const int64_t range = int64_t(1) << h.orderBits;
        const int64_t from = before.idr ? 0 : int64_t(before.orderLsb);
        int64_t d = (int64_t(h.orderLsb) - from) % range;
        if (d < 0) d += range;
        if (d > range / 2) d -= range;
        return d != 0 && d >= -kOrderReach && d <= kOrderReach;
    }
    if (h.frameNumBits == 0 || h.frameNumBits > 16) return false;
    const uint32_t range = uint32_t(1) << h.frameNumBits;
    return (h.frameNum + range - before.frameNum) % range <= pictures;
}

bool MediaWalker::Witnessed(size_t at, uint32_t len, const NalFacts& f, SliceHeader& h) {
    if (!f.vcl || !SliceAt(at, len, h)) return false;
    return (h.idr && h.firstInPicture) || (lastSliceKnown_ && Continues(lastSlice_, h, 1));
}

bool MediaWalker::SliceHeadAt(size_t q) {
    const size_t prefix = settings_.lengthSize;
    if (q >= end_ || end_ - q < prefix + 2) return false;
    const size_t avail = end_ - q - prefix;
    const size_t peek = std::min(avail, kNalFactsBytes);
    NalFacts f;
    if (!layout_.Valid(Bytes(q + prefix, peek), peek, &f) || !f.vcl || !f.firstSlice || !layout_.KnownSlice(f))
        return false;
    SliceHeader h;
    return SliceAt(q, uint32_t(std::min<size_t>(avail, UINT32_MAX)), h) && h.firstInPicture &&
           (h.idr || (lastSliceKnown_ && Continues(lastSlice_, h, 1)));
}

bool MediaWalker::ChainContinues(size_t q, const SliceHeader& h) {
    // A garbage length may swallow a few pictures, a damaged one among them.
    constexpr uint32_t kSwallowed = 8;
    // The chain's first slice, past the units before it and any sound or
    // record that leads to them.
    for (int steps = 0; steps < 8 && q < end_; ++steps) {
        uint32_t len;
        NalFacts f;
        size_t after = 0, sample = 0, track = 0;
        if (UnitAt(q, len, f)) {
            if (f.vcl) {
                SliceHeader g;
                return SliceAt(q, len, g) && Continues(h, g, kSwallowed);
            }
            q += settings_.lengthSize + size_t(len);
        } else if (ChunkAt(q, after)) {
            q = after;
        } else if (DataSampleAt(q, sample, track) && sample > 0) {
            q += sample;
        } else {
            break;
        }
    }
    return false;
}

bool MediaWalker::TrustedAt(size_t q, size_t& after) {
    uint32_t len;
    NalFacts f;
    if (!UnitAt(q, len, f) || !(layout_.Ranked(f) || layout_.KnownSlice(f))) return false;
    if (!f.vcl && ShapeAt(q, len) != UnitShape::Whole) return false;
    after = q + settings_.lengthSize + len;
    return true;
}

bool MediaWalker::FollowedWell(size_t q, bool unit) { return FollowedBy(q, unit, 3); }

bool MediaWalker::FollowedBy(size_t q, bool unit, int need) {
    // One thing reads by chance far more often than several in a row: a
    // unit of the reference's kinds counts two, any other unit or a sound
    // frame or chunk one, and three are needed. Garbage decodes as sound
    // frames often: after a sample of a size not known, a unit must read
    // within a few steps too.
    constexpr int kMostSteps = 8;
    const uint32_t mostSamples = records_.MostPerGap();
    uint32_t samples = 0;  // in a row, no more than lie between two pictures
    int weight = 0;
    for (int steps = 0; weight < need || unit; ++steps) {
        if (q == end_) return true;
        if (steps == kMostSteps) return false;
        size_t after = 0;
        uint32_t len;
        NalFacts f;
        if (TrustedAt(q, after)) {
            weight += 2;
            unit = false;
            samples = 0;
        } else if (UnitAt(q, len, f) && (len <= settings_.maxNal || SoundFrameAt(q) == 0)) {
            // A sound frame whose first bytes read as a unit of a length
            // no picture of the reference reaches is the frame.
            weight += 1;
            unit = false;
            samples = 0;
            after = q + settings_.lengthSize + len;
        } else if (DataShapeAt(q) && DataLinkAt(q, after)) {
            // A record's key and size field, whose first bytes may decode
            // as a short sound frame too.
            if (++samples > mostSamples && mostSamples > 0) return false;
            weight += NonZeroFrom(q, after) < after ? 1 : 0;
        } else if (const size_t frame = SoundFrameAt(q); frame > 0) {
            weight += 1;
            after = q + frame;
        } else if (bool placed = false; DataLinkAt(q, after, &placed)) {
            if (++samples > mostSamples && mostSamples > 0) return false;
            // Zeros read as empty samples of a size field, and a record
            // known by its place alone: they say nothing.
            weight += !placed && NonZeroFrom(q, after) < after ? 1 : 0;
        } else if (!ChunkAt(q, after)) {
            return false;
        } else {
            weight += 1;
        }
        q = after;
    }
    return true;
}

bool MediaWalker::ChunkAt(size_t q, size_t& after) {
    for (const auto& s : sounds_)
        if (s->ChunkAt(q, after)) return true;
    return false;
}

size_t MediaWalker::SoundFrameAt(size_t q) {
    for (const auto& s : sounds_)
        if (const size_t frame = s->FrameAt(q); frame > 0) return frame;
    return 0;
}

bool MediaWalker::KnownAt(size_t q, bool deep) {
    if (q == end_ || CutUnitAt(q)) return true;
    uint32_t len;
    NalFacts f;
    size_t after = 0;
    if (UnitAt(q, len, f) && (!deep || (FollowedWell(q) && UnitHolds(q, len, f)))) return true;
    return DataShapeAt(q) || ChunkAt(q, after);
}

bool MediaWalker::UnitHolds(size_t q, uint32_t len, const NalFacts& f) {
    if (q == holdsAt_) return holds_;
    // A length longer than the reference's pictures allow holds one picture
    // only; a shorter one no chain that begins a picture where it reads as one.
    bool holds = false;
    if (len > settings_.maxNal) {
        holds = Plausible(q, len, f);
    } else {
        const size_t payload = q + settings_.lengthSize;
        const bool picture = f.vcl && f.firstSlice && layout_.KnownSlice(f);
        holds = UnitChainInside(payload + 1, payload + len, picture) == payload + len;
    }
    if (!halted_) holdsAt_ = q, holds_ = holds;
    return holds;
}

bool MediaWalker::SoundRunFrom(size_t q, size_t& start) {
    for (const auto& s : sounds_) {
        if (!s->MayBegin(q)) continue;
        size_t next = q;
        uint64_t leftOut = 0;
        scratch_.clear();
        if (!s->Run(q, next, scratch_, leftOut) || leftOut != 0 || next <= q || !KnownAt(next, true)) {
            if (halted_) return false;
            continue;
        }
        start = q;
        if (s->MaxFrame() == 0 || scratch_.empty()) return true;
        const size_t bound = q + scratch_[0];
        // A unit of the reference's kinds that reads well on and holds no
        // chain, or another track's sample with sound or something known
        // after it, that begins inside that frame: the frame is not sound,
        // and what comes first begins there. Any other unit is as likely a
        // chance read of the frame's bytes.
        for (size_t p = q + 1; p < bound; ++p) {
            ++positions_;
            size_t unitEnd = 0, linkEnd = 0;
            uint32_t len;
            NalFacts f;
            const bool unit = TrustedAt(p, unitEnd) && FollowedWell(p) && UnitAt(p, len, f) && UnitHolds(p, len, f);
            if (!unit && !(DataShapeAt(p) && DataLinkAt(p, linkEnd) && linkEnd > p &&
                           (KnownAt(linkEnd, false) || SoundFrameAt(linkEnd) > 0)))
                continue;
            start = p;
            return true;
        }
        // Bytes before a frame may decode as one that ends where a true one
        // does, read as elements that hold no sound: where the frame at q
        // opens so, the run begins at the first place in it that opens with
        // sound and reads on to the same end; with none, no run begins at q.
        if (s->OpensWithSound(q)) return true;
        const size_t runEnd = next;
        for (size_t later = q + 1; later < bound; ++later) {
            ++positions_;
            if (!s->OpensWithSound(later)) continue;
            size_t to = later;
            uint64_t left = 0;
            scratch_.clear();
            if (!s->Run(later, to, scratch_, left) || left != 0 || to != runEnd) {
                if (halted_) return false;
                continue;
            }
            start = later;
            return true;
        }
        if (halted_) return false;
    }
    return false;
}

bool MediaWalker::SoundMayOpenAt(size_t q) {
    for (const auto& s : sounds_)
        if (s->OpensWithSound(q)) return true;
    return false;
}

size_t MediaWalker::HeldChainIn(size_t from, size_t to) {
    size_t chain = UnitChainInside(from, to);
    for (uint32_t len = 0; chain < to; chain = UnitChainInside(chain + 1, to)) {
        NalFacts facts;
        if (!UnitAt(chain, len, facts) || UnitHolds(chain, len, facts)) break;
    }
    return chain;
}

bool MediaWalker::LostSoundAt(size_t at, size_t& next, size_t& track) {
    for (size_t k = 0; k < sounds_.size(); ++k) {
        const SoundModel::Lost lost = sounds_[k]->LostAt(at, next);
        if (lost == SoundModel::Lost::Stop) return false;
        if (lost == SoundModel::Lost::No) continue;
        track = k;
        return true;
    }
    return false;
}

bool MediaWalker::SoundLostBeforeNext(size_t at, size_t& next, size_t& track) {
    if (!lastSliceKnown_ || settings_.slices == nullptr || halted_) return false;
    track = SIZE_MAX;
    for (size_t k = 0; k < sounds_.size() && track == SIZE_MAX; ++k)
        if (longestRuns_[k] > 0 && sounds_[k]->MaxFrame() > 0) track = k;
    if (track == SIZE_MAX) return false;
    // The first picture within a chunk's reach whose first slice continues
    // from the last one taken, with what reads well after it: more bytes
    // held more than sound (a key picture whose frame numbers start anew).
    const size_t reach = size_t(longestRuns_[track]) + sounds_[track]->MaxFrame();
    const size_t limit = end_ - at > reach ? at + reach + 1 : end_;
    for (size_t q = NextPictureStart(at + 1, limit); q < limit && !halted_; q = NextPictureStart(q + 1, limit)) {
        uint32_t len;
        NalFacts f;
        SliceHeader h;
        if (!UnitAt(q, len, f) || !f.vcl || !SliceAt(q, len, h) || !h.firstInPicture || h.idr ||
            !Continues(lastSlice_, h, 1))
            continue;
        if (!FollowedWell(q + settings_.lengthSize + len)) continue;
        next = q;
        return true;
    }
    return false;
}

bool MediaWalker::PictureAt(size_t q) {
    ++positions_;
    uint32_t len;
    NalFacts f;
    // Sound bytes often read as a unit header; only units the reference
    // ranks, or slices of its parameter sets, are looked at closer.
    return UnitAt(q, len, f) && (f.firstSlice || f.auStart) && (layout_.Ranked(f) || layout_.KnownSlice(f)) &&
           Plausible(q, len, f);
}

bool MediaWalker::ContinuingPictureAt(size_t q) {
    // Past the units before the picture's first slice.
    constexpr int kMostUnits = 8;
    if (!PictureAt(q)) return false;
    for (int k = 0; k < kMostUnits && q < end_; ++k) {
        uint32_t len;
        NalFacts f;
        if (!UnitAt(q, len, f)) return false;
        SliceHeader h;
        if (f.vcl) return Witnessed(q, len, f, h) && h.firstInPicture;
        q += settings_.lengthSize + size_t(len);
    }
    return false;
}

size_t MediaWalker::NextPictureStart(size_t q, size_t limit) {
    const size_t start = q;
    bool found = false;
    while (q < limit) {
        if (q >= pictureFrom_ && q < pictureAt_) {
            q = pictureAt_;  // an earlier search found none there
        } else if ((q == pictureAt_ && pictureFound_) || PictureAt(q)) {
            found = true;
            break;
        } else {
            ++q;
            if (Halted()) return limit;
        }
    }
    const bool pictureAtQ = found || (q == pictureAt_ && pictureFound_);
    pictureFrom_ = start;
    pictureAt_ = q;
    pictureFound_ = pictureAtQ;
    return found ? q : limit;
}

size_t MediaWalker::NonZeroFrom(size_t q, size_t limit) {
    const size_t start = q;
    if (q >= zeroFrom_ && q < zeroTo_) q = zeroTo_;
    while (q < limit) {
        const size_t n = std::min<size_t>(limit - q, 4096);
        const uint8_t* p = Bytes(q, n);
        size_t i = 0;
        while (i < n && p[i] == 0) ++i;
        positions_ += i;
        q += i;
        if (i < n) break;
    }
    if (q > start) {
        zeroFrom_ = start;
        zeroTo_ = q;
    }
    return std::min(q, limit);
}

size_t MediaWalker::PaddedUpTo(size_t q) {
    const size_t border = settings_.padding;
    if (border == 0 || q >= end_) return q;
    const size_t z = NonZeroFrom(q, end_);
    if (z == end_) return z == q ? q : end_;
    // A picture's length at the border may begin with zeros.
    const size_t at = z / border * border;
    return at > q && z - at < settings_.lengthSize ? at : q;
}

uint32_t MediaWalker::LearnPadding(size_t begin) {
    // Borders tried: 512 bytes up to 1 MiB, looked at over the first 8 MiB
    // of the data, up to 64 places found.
    constexpr size_t kSmallest = 512, kLargest = size_t(1) << 20, kLook = size_t(8) << 20;
    constexpr int kSizes = 12, kMostFound = 64, kLeastFound = 3;
    std::array<int, kSizes> found{};
    int places = 0;
    const size_t limit = end_ - begin > kLook ? begin + kLook : end_;
    for (size_t b = (begin / kSmallest + 1) * kSmallest; b < limit && places < kMostFound; b += kSmallest) {
        ++positions_;
        if (Halted()) return 0;
        // Zeros end at b.
        if (Bytes(b - 1, 1)[0] != 0) continue;
        // A picture, or frames of sound up to the next picture, begins at b.
        bool reads = PictureAt(b);
        for (size_t k = 0; k < sounds_.size() && !reads; ++k) {
            size_t next = b;
            uint64_t leftOut = 0;
            scratch_.clear();
            reads = sounds_[k]->MayBegin(b) && sounds_[k]->Run(b, next, scratch_, leftOut) && next > b;
        }
        if (!reads) continue;
        ++places;
        for (int k = 0; k < kSizes; ++k)
            if (b % (kSmallest << k) == 0) ++found[size_t(k)];
    }
    // The largest border nearly every such place lies at.
    if (found[0] < kLeastFound) return 0;
    for (int k = kSizes - 1; k >= 0; --k)
        if (found[size_t(k)] * 4 >= found[0] * 3 && (kSmallest << k) <= kLargest) return uint32_t(kSmallest << k);
    return 0;
}

bool MediaWalker::Padding(size_t from, size_t to) const {
    const size_t border = settings_.padding;
    return border != 0 && to % border == 0 && to - from < border;
}

void WalkResult::AddLoss(size_t from, size_t to, LossKind kind) {
    if (from >= to) return;
    if (!losses.empty() && losses.back().to == from && losses.back().kind == kind) {
        losses.back().to = to;
        return;
    }
    ++lossCount;
    if (losses.size() < kMaxLossesKept) losses.push_back({from, to, kind});
}

WalkResult MediaWalker::Walk(size_t begin, MediaSink& sink) {
    WalkResult result;
    if (settings_.padding == 0 && begin < end_) settings_.padding = LearnPadding(begin);
    ++epoch_;
    result.dataSamples.assign(settings_.data.size(), 0);
    result.noise.assign(sounds_.size(), {});
    result.unverified.assign(sounds_.size(), {});
    result.beside.assign(sounds_.size(), {});
    AccessUnitCutter cutter;
    size_t auStart = 0, auEnd = 0;
    bool open = false, failed = false;
    lossEnd_ = SIZE_MAX;
    lastFixed_ = {};
    auto lose = [&](size_t from, size_t to, LossKind kind) {
        if (from >= to) return;
        ++epoch_;
        // Fixed-size sound that ends where bytes that do not read begin.
        if ((kind == LossKind::Skipped || kind == LossKind::Units) && lastFixed_.end == from && !lastFixed_.named &&
            !ZerosAt(from, true))
            AddBeside(result.beside[lastFixed_.track], lastFixed_.at, lastFixed_.end), lastFixed_.named = true;
        lossEnd_ = to;
        // What follows a loss cannot be told to continue the slices before it.
        lastSliceKnown_ = false;
        result.AddLoss(from, to, kind);
        sink.Lost(from, to);
    };
    // Bytes the walk steps over: counted, and named as skipped.
    auto skip = [&](size_t from, size_t to) {
        result.skipped += to - from;
        lose(from, to, LossKind::Skipped);
    };
    auto emit = [&] {
        ++epoch_;
        if (open && !cutter.HasVcl()) {
            // Units before no picture: nothing to give them to.
            result.unitsDropped += auEnd - auStart;
            lose(auStart, auEnd, LossKind::Units);
        } else if (open && !failed) {
            sink.Place(auStart);
            failed = !sink.Video(Bytes(auStart, auEnd - auStart), auEnd - auStart, cutter.Key(), cutter.Idr());
            records_.Picture();
        }
        open = false;
        cutter.Clear();
    };
    size_t pos = begin, lastReached = begin;
    size_t lastUnit = 0;  // where the last unit taken begins
    size_t sampleEnd = SIZE_MAX;  // where the last data sample taken ends
    size_t soundEnd = SIZE_MAX;   // where the last sound run taken ends
    AccessUnitCutter cutterBefore;  // the picture's units before it
    std::vector<uint32_t> sizes;
    // Bytes skipped where anything may have lain: they held as many of a
    // track's chunks as its model says.
    auto skipHeld = [&](size_t from, size_t to) {
        const uint64_t read = from - begin - std::min<uint64_t>(from - begin, result.skipped);
        for (size_t k = 0; k < sounds_.size() && read > 0 && from < to; ++k) {
            uint64_t bytes = 0;
            const uint64_t chunks = sounds_[k]->ChunksIn(to - from, read, bytes);
            if (chunks > 0) sink.ChunksLost(k, from, to, chunks, bytes);
        }
        skip(from, to);
    };
    // The open picture, when it ends at `pos` and nothing reads after it,
    // left out where its bytes decode broken.
    auto dropBroken = [&] {
        if (!open || auEnd != pos || !cutter.HasVcl() || !BrokenBeforeNothing(auStart, pos)) return false;
        open = false;
        cutter.Clear();
        return true;
    };
    while (pos < end_ && !failed) {
        ++epoch_;
        window_.Keep(open ? auStart : pos);
        if (pos - lastReached >= kReachedStep) {
            lastReached = pos;
            sink.Reached(pos);
            if (Stopped()) {
                result.stopped = true;
                result.unreadFrom = open ? auStart : pos;
                break;
            }
        }
        uint32_t len;
        NalFacts f;
        ++positions_;
        if (VideoAt(pos, len, f)) {
            // A length that holds the start of a chain of units is garbage:
            // the walk goes on where the first chain inside it begins, sound
            // or a sample before that unit included.
            const size_t payload = pos + settings_.lengthSize;
            if (len <= settings_.maxNal) {
                // A unit whose header and slice header read as a picture of
                // the reference's stream gives way to a picture only.
                const bool picture = f.vcl && f.firstSlice && layout_.KnownSlice(f);
                size_t unit = UnitChainInside(payload + 1, payload + len, picture);
                // A slice that continues the stream, with what reads well
                // after it, gives way only to a chain that continues from it.
                SliceHeader h;
                if (unit < payload + len && f.vcl && Witnessed(pos, len, f, h) && FollowedWell(payload + len))
                    while (unit < payload + len && !ChainContinues(unit, h) && !halted_)
                        unit = UnitChainInside(unit + 1, payload + len, picture);
                if (unit < payload + len) {
                    const size_t inner = ChainInside(payload + 1, unit);
                    // Its length was garbage: nothing reads after the
                    // picture before either.
                    const size_t from = dropBroken() ? auStart : pos;
                    emit();
                    skipHeld(from, inner);
                    ++result.resyncs;
                    pos = inner;
                    continue;
                }
            }
            if (open && cutter.Starts(f)) emit();
            if (!open) {
                auStart = pos;
                open = true;
            }
            lastUnit = pos;
            cutterBefore = cutter;
            cutter.Add(f);
            if (f.vcl) lastSliceKnown_ = SliceAt(pos, len, lastSlice_);
            pos += settings_.lengthSize + size_t(len);
            auEnd = pos;
            continue;
        }
        // The picture before is given once what follows it is known: its
        // last unit may prove garbage.
        const bool afterUnit = open && auEnd == pos;
        size_t next = pos, track = 0, sample = 0;
        uint64_t leftOut = 0;
        sizes.clear();
        // Zeros up to a border where the reference pads: padding when
        // shorter than the border, else bytes lost; the walk goes on at the
        // border, whatever chains there.
        if (const size_t border = PaddedUpTo(pos); border > pos) {
            emit();
            if (!Padding(pos, border)) {
                skip(pos, border);
            }
            pos = border;
            continue;
        }
        // A picture the end of the data cuts, reached by reading: the bytes
        // up to the end are its own, whatever reads inside them.
        if (pos != begin && (afterUnit || pos == soundEnd || pos == sampleEnd) && CutPictureAt(pos)) {
            // The picture before it, where its bytes decode broken, is damage too.
            const size_t from = afterUnit && dropBroken() ? auStart : pos;
            emit();
            skipHeld(from, end_);
            pos = end_;
            continue;
        }
        // Another track's sample, whose bytes may decode as sound too: no loss.
        if (DataSampleAt(pos, sample, track, true, afterUnit)) {
            emit();
            // More samples than the track's rate allows since the last
            // picture, or one that holds a chain of units: bytes lost.
            size_t to = 0;
            const size_t counted = records_.Take(pos, sample, track, pos == sampleEnd, to);
            ++epoch_;
            if (counted == SIZE_MAX) {
                skipHeld(pos, to);
                ++result.resyncs;
                pos = to;
                sampleEnd = SIZE_MAX;
                continue;
            }
            ++result.dataSamples[counted];
            pos += sample;
            sampleEnd = pos;
            continue;
        }
        if (AudioRun(pos, next, sizes, leftOut, track)) {
            emit();
            SoundModel& s = *sounds_[track];
            for (uint32_t size : sizes) {
                if (Unlisted(track)) {
                    GiveSound(sink, result, track, pos, size, failed);
                    pos += size;
                    continue;
                }
                if (s.Unverified()) AddUnverified(result.unverified[track], pos, pos + size, 1);
                unverifiedGiven_ = s.Unverified();
                if (s.Taken(Bytes(pos, size), size)) {
                    WalkResult::Noise& noise = result.noise[track];
                    if (noise.chunks++ == 0) noise.from = pos, noise.to = pos + size;
                    noise.bytes += size;
                }
                GiveSound(sink, result, track, pos, size, failed);
                unverifiedGiven_ = false;
                pos += size;
            }
            // What follows the frames up to the next picture: zeros that pad
            // them up to a border as the reference's are no loss; other
            // zeros are bytes lost, and any other bytes sound left out.
            if (pos < next && NonZeroFrom(pos, next) < next) {
                result.audioLeftOut += next - pos;
                lose(pos, next, LossKind::Sound);
            } else if (pos < next && !Padding(pos, next)) {
                skip(pos, next);
            }
            pos = next;
            soundEnd = pos;
            continue;
        }
        if (halted_) {
            emit();
            result.stopped = true;
            result.unreadFrom = pos;
            break;
        }
        if (FramesBeforeUnit(pos, next, sizes, track)) {
            emit();
            for (uint32_t size : sizes) {
                GiveSound(sink, result, track, pos, size, failed);
                pos += size;
            }
            continue;
        }
        if (pos != begin && LostSoundAt(pos, next, track)) {
            emit();
            result.soundLost += next - pos;
            sink.SoundLost(track, pos, next);
            sink.Lost(pos, next);
            pos = next;
            continue;
        }
        // Nothing reads here. Where a chain begins inside the unit before,
        // or inside the length read here, that length was garbage: the walk
        // goes on where the chain begins.
        const size_t prefix = settings_.lengthSize;
        if (afterUnit) {
            if (const size_t inner = ChainInside(lastUnit + prefix + 1, pos); inner < pos) {
                if (lastUnit == auStart) {
                    open = false;
                    cutter.Clear();
                } else {
                    cutter = cutterBefore;
                    auEnd = lastUnit;
                }
                emit();
                skipHeld(lastUnit, inner);
                ++result.resyncs;
                pos = inner;
                continue;
            }
        }
        // A unit whose header reads as a slice is a picture whatever its
        // length only where what follows it reads: here nothing does, and
        // where its bytes do not decode either they are damage.
        const bool droppedBroken = afterUnit && dropBroken();
        if (droppedBroken) skipHeld(auStart, pos);
        emit();
        // Frames that stop reading where nothing known follows: taken, and
        // the walk steps over what follows them.
        if (pos != begin && FramesUntilStop(pos, next, sizes, track)) {
            for (uint32_t size : sizes) {
                GiveSound(sink, result, track, pos, size, failed);
                pos += size;
            }
            continue;
        }
        next = pos == begin ? HeadSound(pos) : pos;
        if (next == pos) next = garbageAt_ == pos ? garbageChain_ : Resync(pos + 1);
        // Sound stored at a border before where the walk would resume goes
        // on from there: a picture lost in the bytes between is no reason
        // to lose the sound stored after it.
        if (pos != begin && next > pos + 1 && next < end_ && !halted_) next = SoundAtBorder(pos + 1, next);
        if (halted_) {
            // The bytes searched so far are skipped; those after them were
            // never read.
            skipHeld(pos, next);
            result.stopped = true;
            result.unreadFrom = next;
            break;
        }
        // Nothing chains up to the end: where the walk got here by reading,
        // the sound and records that run on past the last picture.
        if (next == end_ && pos != begin && (afterUnit || pos == sampleEnd || pos == soundEnd)) {
            if (const std::vector<TrailPiece> trail = trail_.Pieces(pos); !trail.empty()) {
                GiveTrail(trail, sink, result, failed);
                pos = end_;
                continue;
            }
        }
        // A picture that continues the stream before where the walk would
        // resume: the bytes up to it were sound.
        if (size_t q = 0; pos != begin && next > pos + 1 && SoundLostBeforeNext(pos, q, track) && q < next) {
            result.soundLost += q - pos;
            sink.SoundLost(track, pos, q);
            sink.Lost(pos, q);
            pos = q;
            continue;
        }
        // Sound that cannot be found forward, in chunks right before where
        // the walk resumes, is kept, and a record that follows sound there.
        size_t soundFrom = next, recordAt = next, recordTrack = 0;
        if (next > pos + 1 && next < end_) {
            for (const size_t record : records_.PlacedEndingAt(pos + 1, next, recordTrack))
                if (next - record > pos + 1 && ChunksBefore(pos, next - record, sizes, track)) {
                    recordAt = next - record;
                    break;
                }
            if (recordAt == next && !ChunksBefore(pos, next, sizes, track)) sizes.clear();
            soundFrom = recordAt;
            for (uint32_t size : sizes) soundFrom -= size;
        }
        // Chunks right before where the walk resumes after a picture, where
        // the track's chunks are stored apart: one chunk follows the
        // picture, one ends the bytes, and the bytes lost lie between them.
        if (uint32_t first = 0, second = 0; afterUnit && !droppedBroken && next > pos + 1 && next < end_ &&
                                            recordAt == next && !sizes.empty() &&
                                            soundFrom > pos && sounds_[track]->ChunksAround(pos, next, first, second)) {
            GiveSound(sink, result, track, pos, first, failed);
            const size_t gapFrom = pos + first, gapTo = next - second;
            // Too few bytes for a chunk of the track: none was lost there.
            if (gapTo - gapFrom < *std::min_element(sizes.begin(), sizes.end()) && gapTo - gapFrom < first &&
                gapTo - gapFrom < second)
                skip(gapFrom, gapTo);
            else
                skipHeld(gapFrom, gapTo);
            ++result.resyncs;
            GiveSound(sink, result, track, gapTo, second, failed);
            pos = next;
            if (halted_ || Stopped()) {
                result.stopped = true;
                result.unreadFrom = pos;
                break;
            }
            continue;
        }
        skipHeld(pos, soundFrom);
        if (next < end_) ++result.resyncs;
        // A row laid back from where the walk resumes, after bytes that do
        // not read: its place is a guess, each of its chunks as the first.
        const bool guessed = soundFrom > pos;
        for (auto size = sizes.rbegin(); soundFrom < recordAt && size != sizes.rend(); ++size) {
            if (guessed) lossEnd_ = soundFrom;
            GiveSound(sink, result, track, soundFrom, *size, failed);
            soundFrom += *size;
        }
        if (size_t lostTo = 0; recordAt < next) {
            const size_t counted = records_.Take(recordAt, next - recordAt, recordTrack, false, lostTo);
            ++epoch_;
            if (counted == SIZE_MAX)
                skipHeld(recordAt, next);
            else
                ++result.dataSamples[counted];
        }
        pos = next;
        if (halted_ || Stopped()) {
            result.stopped = true;
            result.unreadFrom = pos;
            break;
        }
    }
    if (!result.stopped) emit();
    result.work = Work();
    return result;
}

void MediaWalker::GiveTrail(const std::vector<TrailPiece>& trail, MediaSink& sink, WalkResult& result, bool& failed) {
    ++epoch_;
    size_t sampleEnd = SIZE_MAX;
    for (const TrailPiece& piece : trail) {
        if (!piece.sound) {
            size_t lostTo = 0;
            const size_t counted = records_.Take(piece.at, piece.size, piece.track, piece.at == sampleEnd, lostTo);
            ++epoch_;
            if (counted != SIZE_MAX) ++result.dataSamples[counted];
            sampleEnd = piece.at + piece.size;
            continue;
        }
        if (Unlisted(piece.track)) {
            GiveSound(sink, result, piece.track, piece.at, piece.size, failed);
            continue;
        }
        // Fixed-size sound up to an end no box states: its bytes read as
        // sound whoever's they are.
        unverifiedGiven_ = piece.unjudged || (!settings_.endProven && sounds_[piece.track]->FixedSize());
        if (unverifiedGiven_) AddUnverified(result.unverified[piece.track], piece.at, piece.at + piece.size, 1);
        if (sounds_[piece.track]->Taken(Bytes(piece.at, piece.size), piece.size)) {
            WalkResult::Noise& noise = result.noise[piece.track];
            if (noise.chunks++ == 0) noise.from = piece.at, noise.to = piece.at + piece.size;
            noise.bytes += piece.size;
        }
        GiveSound(sink, result, piece.track, piece.at, piece.size, failed);
        unverifiedGiven_ = false;
    }
}

bool MediaWalker::Unlisted(size_t track) const {
    return track < settings_.unlisted.size() && settings_.unlisted[track];
}

bool MediaWalker::GiveSound(MediaSink& sink, WalkResult& result, size_t track, size_t at, size_t size, bool& failed) {
    ++epoch_;
    if (Unlisted(track)) {
        // Bytes no header lists: what they held is lost.
        lastSliceKnown_ = false;
        result.audioLeftOut += size;
        result.AddLoss(at, at + size, LossKind::Unlisted);
        sink.ChunksLost(track, at, at + size, 1, size);
        sink.Lost(at, at + size);
        return false;
    }
    // Fixed-size sound that begins where bytes that do not read end, unless
    // a line names it unverified already.
    if (sounds_[track]->FixedSize()) {
        const bool beside = at == lossEnd_ && !unverifiedGiven_ && !ZerosAt(at, false);
        if (beside) AddBeside(result.beside[track], at, at + size);
        lastFixed_ = {at, at + size, track, beside || unverifiedGiven_};
    }
    sink.Place(at);
    if (!failed && !sink.TrackAudio(track, Bytes(at, size), size)) failed = true;
    return true;
}

bool MediaWalker::ZerosAt(size_t q, bool after) {
    constexpr size_t kZeros = 16;
    if (after) return q < end_ && end_ - q >= kZeros && NonZeroFrom(q, q + kZeros) == q + kZeros;
    return q >= kZeros && NonZeroFrom(q - kZeros, q) == q;
}

void MediaWalker::AddBeside(WalkResult::Beside& kept, size_t from, size_t to) {
    ++kept.chunks;
    kept.bytes += to - from;
    if (kept.ranges.size() < WalkResult::Beside::kMostRanges) kept.ranges.push_back({from, to});
}

void MediaWalker::AddUnverified(WalkResult::Noise& kept, size_t from, size_t to, uint64_t chunks) {
    if (kept.chunks == 0) kept.from = from;
    kept.to = std::max(kept.to, to);
    kept.chunks += chunks;
    kept.bytes += to - from;
}

bool MediaWalker::AudioRun(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut, size_t& track) {
    for (size_t k = 0; k < sounds_.size(); ++k) {
        if (sounds_[k]->Run(at, next, sizes, leftOut)) {
            track = k;
            return true;
        }
        sizes.clear();
        if (halted_) return false;
    }
    return false;
}

bool MediaWalker::FramesBeforeUnit(size_t at, size_t& next, std::vector<uint32_t>& sizes, size_t& track) {
    for (size_t k = 0; k < sounds_.size(); ++k) {
        if (!sounds_[k]->FramesBeforeUnit(at, next, sizes)) continue;
        track = k;
        return true;
    }
    return false;
}

bool MediaWalker::FramesUntilStop(size_t at, size_t& next, std::vector<uint32_t>& sizes, size_t& track) {
    for (size_t k = 0; k < sounds_.size(); ++k) {
        sizes.clear();
        if (!sounds_[k]->FramesUntilStop(at, next, sizes)) continue;
        track = k;
        return true;
    }
    return false;
}

bool MediaWalker::ChunksBefore(size_t from, size_t to, std::vector<uint32_t>& sizes, size_t& track) {
    for (size_t k = 0; k < sounds_.size(); ++k) {
        sizes.clear();
        if (!sounds_[k]->ChunksBefore(from, to, sizes)) continue;
        track = k;
        return true;
    }
    sizes.clear();
    return false;
}

size_t MediaWalker::HeadSound(size_t from) {
    size_t longest = 0;
    for (const auto& s : sounds_) longest = std::max(longest, s->MaxFrame());
    const size_t limit = std::min(end_, from + longest + 1);
    std::vector<uint32_t> sizes;
    for (size_t q = from + 1; q < limit; ++q) {
        ++positions_;
        if (Halted()) return from;
        size_t next = q, track = 0;
        uint64_t leftOut = 0;
        sizes.clear();
        // A frame read from inside a cut one may end where a true frame
        // begins: the run counts from its second frame.
        if (AudioRun(q, next, sizes, leftOut, track) && sizes.size() >= 2) return q + sizes[0];
    }
    return from;
}

size_t MediaWalker::Resync(size_t from) {
    for (size_t q = from; q < end_; ++q) {
        ++positions_;
        if (Halted()) return q;
        uint32_t len;
        NalFacts f;
        if (!VideoAt(q, len, f)) continue;
        // Where the reference pads to borders, a picture at a border will do.
        if (settings_.padding != 0 && q % settings_.padding == 0 && PictureAt(q)) return q;
        if (ChainFrom(q)) return q;
    }
    return end_;
}

size_t MediaWalker::SoundAtBorder(size_t from, size_t to) {
    const size_t border = settings_.padding;
    if (border == 0 || from >= to) return to;
    std::vector<uint32_t> sizes;
    for (size_t b = (from + border - 1) / border * border; b < to; b += border) {
        ++positions_;
        if (Halted()) return to;
        if (Bytes(b - 1, 1)[0] != 0) continue;
        size_t next = b, track = 0;
        uint64_t leftOut = 0;
        sizes.clear();
        if (AudioRun(b, next, sizes, leftOut, track) && !sizes.empty() && next > b && next <= to) return b;
    }
    return to;
}

bool MediaWalker::ChainFrom(size_t q) {
    const size_t prefix = settings_.lengthSize;
    int count = 0;
    bool picture = false;  // the units so far begin with a picture and hold a slice
    AccessUnitCutter cutter;
    const uint32_t mostSamples = records_.MostPerGap();
    uint32_t samples = 0;  // in a row since the last unit
    while (count < settings_.chain) {
        ++positions_;
        if (q >= end_) return count > 0;
        uint32_t len;
        NalFacts f;
        if (VideoAt(q, len, f)) {
            samples = 0;
            if (count == 0) picture = f.firstSlice || f.auStart;
            cutter.Add(f);
            q += prefix + size_t(len);
            ++count;
            continue;
        }
        if (count == 0) return false;
        // Zeros up to a border, where the reference pads so, go on there.
        if (const size_t border = PaddedUpTo(q); border > q && Padding(q, border)) {
            q = border;
            continue;
        }
        // Another track's sample is a link of the chain, no more of them
        // in a row than lie between two pictures.
        size_t sample = 0, data = 0;
        if (DataSampleAt(q, sample, data, true)) {
            if (++samples > mostSamples && mostSamples > 0) return false;
            q += sample;
            ++count;
            continue;
        }
        // A unit cut off by the end of the data still counts.
        if (end_ - q >= prefix + 3) {
            const uint64_t n = LengthAt(q);
            const size_t avail = end_ - q - prefix;
            const size_t peek = std::min(avail, kNalFactsBytes);
            if (n > avail && n <= settings_.maxNal && layout_.Valid(Bytes(q + prefix, peek), peek)) return true;
        }
        size_t next = q, track = 0;
        scratch_.clear();
        uint64_t leftOut = 0;
        const bool sound = AudioRun(q, next, scratch_, leftOut, track) && leftOut == 0 && next > q;
        if (!sound && !halted_ && LostSoundAt(q, next, track)) {
            // A chunk of sound that does not decode does not break the chain.
            q = next;
            continue;
        }
        if (!sound) {
            // Bytes the walk cannot judge: a whole picture before them will
            // do when another picture begins soon after them.
            if (!settings_.unjudgedSound || !picture || !cutter.HasVcl() || halted_) return false;
            const size_t limit = end_ - q > settings_.maxAudioRun ? q + settings_.maxAudioRun : end_;
            // Such bytes up to the end of the data end it.
            return NextPictureStart(q, limit) < limit || limit == end_;
        }
        q = next;
    }
    return true;
}

uint64_t CountPictureStarts(const uint8_t* data, size_t begin, size_t end, NalCodec codec, uint8_t lengthSize,
                            std::vector<uint32_t>* perBlock, size_t blockBytes) {
    uint64_t pictures = 0;
    size_t q = begin, chainEnd = SIZE_MAX;
    while (q < end && end - q >= size_t(lengthSize) + 3) {
        uint64_t len = 0;
        for (uint8_t i = 0; i < lengthSize; ++i) len = (len << 8) | data[q + i];
        NalFacts f;
        if (len >= 3 && len <= end - q - lengthSize && ReadNalFacts(codec, data + q + lengthSize, len, f)) {
            const size_t next = q + lengthSize + size_t(len);
            // A unit counts when it follows one that counted, or another
            // well-formed one (or the end) follows it.
            uint64_t nextLen = 0;
            NalFacts g;
            bool chained = q == chainEnd || next == end;
            if (!chained && end - next >= size_t(lengthSize) + 3) {
                for (uint8_t i = 0; i < lengthSize; ++i) nextLen = (nextLen << 8) | data[next + i];
                chained = nextLen >= 3 && nextLen <= end - next - lengthSize &&
                          ReadNalFacts(codec, data + next + lengthSize, nextLen, g);
            }
            if (chained) {
                if (f.vcl && f.firstSlice) {
                    ++pictures;
                    if (perBlock && blockBytes > 0) {
                        const size_t block = (q - begin) / blockBytes;
                        if (perBlock->size() <= block) perBlock->resize(block + 1, 0);
                        ++(*perBlock)[block];
                    }
                }
                q = chainEnd = next;
                continue;
            }
        }
        ++q;
    }
    return pictures;
}
