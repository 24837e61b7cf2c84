#include "repair/engine/timeline.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <numeric>

#include "common/sequence_set.h"
#include "media/recording_start.h"
#include "media/text_format.h"
#include "repair/engine/decode_check.h"
#include "repair/engine/picture_bounds.h"

namespace {

// A bound as it is printed (to a hundredth of a second): rounded up, never
// below what it bounds.
double BoundUp(double seconds) { return std::ceil(seconds * 100 - 1e-6) / 100; }

// Sound packets and bytes held before the first key frame; more are left out.
constexpr size_t kMaxHeldSound = 1 << 16;
constexpr size_t kMaxHeldBytes = 32 << 20;

}  // namespace

Timeline::Timeline(TrackWriter& out, const ReferenceVideo& video, const std::vector<const ReferenceAudio*>& sounds)
    : out_(out), sounds_(sounds), soundSeconds_(sounds.size(), 0.0), boxSound_(sounds.size(), 0.0),
      soundKept_(sounds.size(), false), clocks_(sounds.size()) {
    soundOrigin_.assign(sounds.size(), NAN);
    statedSound_.resize(sounds.size());
    frameSeconds_ = video.timeScale > 0 ? double(video.frameDuration) / video.timeScale : 0;
    lengthSize_ = video.lengthSize;
    hevc_ = video.hevc;
    reorder_ = video.reorderDelay;
    reordered_ = video.reordered;
    varies_ = video.shortestDuration > 0 && (video.longestDuration - video.shortestDuration) * 20 > video.longestDuration;
    videoScale_ = video.timeScale;
    if (varies_ && video.timeScale > 0) {
        shortest_ = double(video.shortestDuration) / video.timeScale;
        longest_ = double(video.longestDuration) / video.timeScale;
        for (size_t k = 0; k < sounds.size() && steerTrack_ == SIZE_MAX; ++k)
            if (sounds[k]->Aac() || (sounds[k]->Fixed() && sounds[k]->frameBytes > 0 && sounds[k]->sampleRate > 0))
                steerTrack_ = k;
    }
    if (video.sampleCount > 0 && video.sampleBytes > 0 && video.timeScale > 0) {
        const double seconds = (video.meanDuration > 0 ? video.meanDuration : video.frameDuration) / video.timeScale;
        double sound = 0;  // bytes of sound a picture's time
        for (const ReferenceAudio* a : sounds) {
            if (a->Fixed()) {
                sound += double(a->frameBytes) * a->sampleRate * seconds;
            } else if (a->Aac() && a->meanSample > 0) {
                const uint32_t scale = a->timeScale ? a->timeScale : a->sampleRate;
                sound += double(a->meanSample) * scale / (a->frameDuration ? a->frameDuration : 1024) * seconds;
            }
        }
        refPerPicture_ = double(video.sampleBytes) / video.sampleCount + sound;
        refMost_ = double(video.largestSample) + sound;
        refLeast_ = video.smallestSample;
    }
    slices_ = SliceHeaderReader(video.hevc);
    for (const auto& sets : video.parameterSets)
        for (const auto& unit : sets.entries) slices_.Learn(unit.data(), unit.size());
    // Where the counts wrap: the least of every sequence set's.
    for (const auto& sps : video.parameterSets[video.hevc ? 1 : 0].entries)
        if (SequenceFacts f; ReadSequenceFacts(video.hevc ? 3 : 2, sps.data(), sps.size(), f) && f.countWrap > 0)
            countWrap_ = countWrap_ == 0 ? f.countWrap : std::min(countWrap_, f.countWrap);
}

bool Timeline::FirstSlice(const uint8_t* p, size_t size, SliceHeader& h) {
    for (size_t at = 0; size - at > lengthSize_;) {
        size_t len = 0;
        for (uint8_t i = 0; i < lengthSize_; ++i) len = (len << 8) | p[at + i];
        if (len == 0 || len > size - at - lengthSize_) return false;
        const uint8_t* unit = p + at + lengthSize_;
        slices_.Learn(unit, len);
        const SliceHeaderReader::Status status = slices_.Read(unit, len, h);
        if (status == SliceHeaderReader::Status::Read) return true;
        if (status != SliceHeaderReader::Status::NotSlice) return false;
        at += lengthSize_ + len;
    }
    return false;
}

bool Timeline::CountOf(const uint8_t* p, size_t size, int64_t& count) {
    count = 0;
    SliceHeader h;
    frameRead_ = {};
    if (lengthSize_ < 1 || lengthSize_ > 4 || !FirstSlice(p, size, h)) return false;
    if (!hevc_) frameRead_ = {true, h.reference || h.idr, h.idr, h.frameNum, h.frameNumBits};
    // An H.265 refresh carries none: its count is 0.
    if (hevc_ && h.idr) return true;
    if (h.orderBits > 0) {
        count = h.orderLsb;
        return true;
    }
    // Counts that follow frame numbers: twice the number, one less for a
    // picture no other refers to.
    const SequenceFacts* s = slices_.Sequence(h.sequenceSet);
    if (hevc_ || s == nullptr || s->orderType != 2) return false;
    count = 2 * int64_t(h.frameNum) - (h.reference ? 0 : 1);
    return true;
}

uint64_t Timeline::PicturesInChunk(bool& told) const {
    told = false;
    // A refresh starts the numbers anew: it tells nothing.
    if (chunkLost_.first == SIZE_MAX || Holding() || !frameRead_.read || !frameGiven_.read || frameRead_.idr ||
        frameRead_.bits != frameGiven_.bits || frameRead_.bits == 0 || frameRead_.bits > 16)
        return 0;
    // A reference picture's successor in decoding order carries the next
    // number, any other picture's the same one.
    const uint32_t range = 1u << frameRead_.bits;
    const uint32_t next = (frameGiven_.number + (frameGiven_.reference ? 1 : 0)) % range;
    const uint64_t skipped = (frameRead_.number + range - next) % range;
    // No more than the bytes could hold at the smallest picture seen, and
    // never half the range (a number read before the one given).
    const double least = refLeast_ > 0 ? refLeast_ : 1;
    const double bytes = double(chunkLost_.second - chunkLost_.first);
    if (skipped >= range / 2 || double(skipped) > std::max(1.0, bytes / least)) return 0;
    told = true;
    return skipped;
}

bool Timeline::CountsMayTell(bool counted, bool idr) const {
    // A refresh starts the counts anew; a run whose gaps a loss left
    // unexplained cannot tell new ones.
    return counted && !idr && keyed_ && !Holding() && countWrap_ > 0 && !runBroken_ && !runCounts_.empty() &&
           !runUntold_;
}

bool Timeline::HoldAfterChunk(const uint8_t* p, size_t size, bool key, bool idr, size_t between, size_t sound,
                              int64_t count, bool counted) {
    // Enough that a count missing has more pictures above it than the
    // reorder depth: twice those decoded after one lost and shown before it.
    if (idr || !counted || chunkHold_.pictures >= 2 * (size_t(reorder_) + 2)) return false;
    if (!Hold(Event::Picture, p, size, 0, between, sound, key, idr)) return false;
    events_.back().stated = stated_;
    events_.back().count = count;
    events_.back().counted = counted;
    ++chunkHold_.pictures;
    frameGiven_ = frameRead_;
    return true;
}

bool Timeline::SettleChunk() {
    const ChunkHold c = std::exchange(chunkHold_, ChunkHold{});
    uint64_t lost = c.byNumbers;
    const double least = SmallestPictureSeen();
    // Gaps in the run that earlier losses were counted for are theirs.
    if (uint64_t gaps = 0; CountGaps(gaps, least, c.to - c.from)) lost = std::max(lost, gaps - std::min(gaps, runKnown_));
    // Frame numbers that go on: no picture lost was one that others refer to.
    if (lost > 0) ChunkPicturesLost(c.from, c.to, lost, c.byNumbers > 0 || !c.numbersTell);
    return Replay();
}

void Timeline::ChunkPicturesLost(size_t from, size_t to, uint64_t lost, bool referenced) {
    LoseTimeNow(lost);
    // Pictures that others refer to were lost: those after them count after a
    // loss. Else they decode whole, and only their times move.
    if (referenced)
        out_.Lost(from, to);
    else
        out_.LostUnreferenced();
    out_.LostPictures(lost, lost, false);
    if (timeLosses_.size() < kMaxTimeLosses) timeLosses_.push_back({from, to, lost, true, double(lost), 0, to});
    ++timeLossCount_;
    lossInGroup_ = true;
    runKnown_ += lost;
}

bool Timeline::Video(const uint8_t* p, size_t size, bool key, bool idr) {
    if (!FlushTrailing()) return false;
    // What this picture settles ends at a refresh where it is one.
    struct Next {
        bool& refresh;
        ~Next() { refresh = false; }
    } next{refreshNext_ = idr};
    NoteInfo(p, size, key);
    soundChunkOpen_ = false;
    int64_t count = 0;
    const bool counted = CountOf(p, size, count);
    // The bytes between the last picture and this one, whatever they hold
    // (sound, padding, other tracks); where bytes were lost between, the sound.
    size_t between = soundSince_;
    if (lastPictureEnd_ != SIZE_MAX && !lostSincePicture_ && walkAt_ >= lastPictureEnd_)
        between = walkAt_ - lastPictureEnd_;
    const size_t sound = std::min(soundSince_, between);
    lastPictureEnd_ = walkAt_ + size;
    lostSincePicture_ = false;
    // Its time as its fragment's header lists it, where no bytes of the
    // fragment were lost before it.
    stated_ = -1;
    if (tableGiven_ < tableDurations_.size()) {
        if (tableLosses_ == 0) stated_ = tableTicks_ + tableSum_;
        if (tableLosses_ == 0 && videoScale_ > 0) statedStep_ = double(tableDurations_[tableGiven_]) / videoScale_;
        tableSum_ += tableDurations_[tableGiven_];
    }
    if (tableGiven_++ == 0 && tableTime_ >= 0) {
        // The first picture of a box whose header states its time: where no
        // loss is pending, how the decode times count; after one, the time
        // lost before it.
        const int64_t shown = int64_t(out_.pictures() - out_.leadingFrames() + out_.timeLost());
        if (!Holding() && timeOrigin_ == INT64_MIN) timeOrigin_ = tableTime_ - shown;
        if (Holding() && key && !keyHeld_ && timeOrigin_ != INT64_MIN)
            keyTime_ = tableTime_ - timeOrigin_ - shown - int64_t(heldPictures_);
    }
    soundSince_ = 0;
    if (ChunkHolding()) {
        if (HoldAfterChunk(p, size, key, idr, between, sound, count, counted)) return true;
        if (!SettleChunk()) return false;
    }
    // Bytes taken for a chunk of sound alone held pictures where the frame
    // numbers skip: their time goes in before this picture, which counts
    // after a loss. Where order counts go on past it, they tell those no
    // other refers to too: the pictures after it wait for them.
    bool numbersTell = false;
    const uint64_t byNumbers = PicturesInChunk(numbersTell);
    if (chunkLost_.first != SIZE_MAX && CountsMayTell(counted, idr)) {
        chunkHold_ = {chunkLost_.first, chunkLost_.second, byNumbers, 0, numbersTell};
        chunkLost_ = {SIZE_MAX, SIZE_MAX};
        frameGiven_ = frameRead_;
        if (HoldAfterChunk(p, size, key, idr, between, sound, count, counted)) return true;
        if (!SettleChunk()) return false;
    } else if (byNumbers > 0) {
        ChunkPicturesLost(chunkLost_.first, chunkLost_.second, byNumbers, true);
    }
    chunkLost_ = {SIZE_MAX, SIZE_MAX};
    frameGiven_ = frameRead_;
    if (Holding() && heldPictures_ == 0 && !keyHeld_ && walkAt_ + size <= pending_.from) {
        // Stored before the loss, given once the walk had found it: it keeps
        // its time, before the time lost.
        at_ = walkAt_;
        return VideoNow(p, size, key, idr, between, sound, count, counted);
    }
    if (Holding()) {
        // Pictures after the loss are held up to the key frame that ends
        // it, and past it until their size tells the rate of the data
        // after the loss.
        const bool enough = (keyHeld_ || key) && (heldPictures_ + afterKey_ >= Window() || (keyHeld_ && key));
        if (!enough && Hold(Event::Picture, p, size, 0, between, sound, key, idr)) {
            events_.back().stated = stated_;
            events_.back().count = count;
            events_.back().counted = counted;
            if (keyHeld_)
                ++afterKey_;
            else if (key)
                keyHeld_ = true;
            else
                ++heldPictures_;
            return true;
        }
        // What was held goes out first, each picture at its own time.
        const int64_t stated = stated_;
        if (!SettleLoss(key || keyHeld_)) return false;
        stated_ = stated;
    }
    return VideoNow(p, size, key, idr, between, sound, count, counted);
}

bool Timeline::TrackAudio(size_t track, const uint8_t* p, size_t size) {
    soundSince_ += size;
    if (track == soundTableTrack_ && soundTableTime_ >= 0 && track < statedSound_.size()) {
        if (statedSound_[track].size() < kMaxStatedSound) statedSound_[track].push_back({walkAt_, soundTableTime_});
        soundTableTime_ = -1;
    }
    if (HoldTrailing() && trailingBytes_ + size <= kMaxTrailingBytes) {
        trailingBytes_ += size;
        trailing_.push_back({track, at_, std::vector<uint8_t>(p, p + size)});
        return true;
    }
    if (!FlushTrailing()) return false;
    if (ChunkHolding()) {
        if (Hold(Event::Sound, p, size, track, 0, 0)) return true;
        if (!SettleChunk()) return false;
    }
    if (Holding()) {
        if (Hold(Event::Sound, p, size, track, 0, 0)) return true;
        if (!SettleLoss(keyHeld_)) return false;
    }
    return AudioNow(track, p, size);
}

void Timeline::Lost(size_t from, size_t to) {
    if (!trailing_.empty()) {
        if (InfoAt(from, to))
            DropTrailing();
        else if (!FlushTrailing())
            return;
    }
    if (ChunkHolding() && !SettleChunk()) return;
    lostSincePicture_ = true;
    // A loss after the key frame that ended the one before: that one is settled first.
    if (keyHeld_ && !SettleLoss(true)) return;
    // Bytes that held pictures (not a chunk of sound alone) took time.
    // The file cut inside a picture: the bytes to its end held that picture,
    // whatever sound the walk may have taken them for.
    const bool soundChunk = lastSoundLost_ == std::make_pair(from, to) && !CutPicture(from, to);
    const bool held = Holding();
    chunkLost_ = soundChunk && !held && keyed_ ? std::make_pair(from, to) : std::make_pair(SIZE_MAX, SIZE_MAX);
    headLost_ = headLost_ || !keyed_;
    if (!keyed_ && !soundChunk) headBytes_ += to - from;
    if (!soundChunk && keyed_) {
        if (pending_.bytes == 0) {
            pending_.from = from;
            pending_.pictures = out_.pictures();
            pending_.before = RateOf(recent_);
            if (!reordered_) pending_.before.near = NearRate(recent_, true);
        }
        pending_.to = to;
        pending_.bytes += to - from;
        // Bytes lost right after those lost before are one range with them.
        if (pending_.ranges.size() < kMaxTimeLosses && (pending_.ranges.empty() || pending_.ranges.back().second != from ||
                                                      pending_.exact.back() >= 0)) {
            pending_.ranges.push_back({from, to});
            pending_.exact.push_back(-1);
            ++tableLosses_;
        } else
            pending_.ranges.back().second = to;
    }
    // Held as one with the bytes lost right before them: a walk may lose
    // a run of bytes in many small steps, more than the hold has room for.
    if (held && !events_.empty() && events_.back().kind == Event::Gone && events_.back().to == from &&
        events_.back().key == soundChunk) {
        events_.back().to = to;
        return;
    }
    if (held && Hold(Event::Gone, nullptr, 0, 0, from, to, soundChunk)) return;
    if (held && !SettleLoss(false)) return;
    LostNow(from, to, soundChunk);
}

void Timeline::SoundLost(size_t track, size_t from, size_t to) {
    if (!FlushTrailing()) return;
    if (track >= clocks_.size()) return;
    if (ChunkHolding() && !SettleChunk()) return;
    lastSoundLost_ = {from, to};
    soundChunkOpen_ = true;
    if (Holding() && Hold(Event::SoundGone, nullptr, 0, track, from, to)) return;
    if (Holding()) SettleLoss(keyHeld_);
    SoundLostNow(track, from, to);
}

void Timeline::ChunksLost(size_t track, size_t from, size_t to, uint64_t chunks, uint64_t bytes) {
    if (!FlushTrailing()) return;
    if (track >= clocks_.size()) return;
    if (ChunkHolding() && !SettleChunk()) return;
    // Counted when the next packet shows whether its time tells how much was lost.
    clocks_[track].walkChunks += chunks;
    clocks_[track].walkBytes += bytes;
    Name(clocks_[track], from, to);
}

void Timeline::Place(size_t offset) {
    walkAt_ = offset;
    if (ChunkHolding()) {
        if (Hold(Event::At, nullptr, 0, 0, offset, 0)) return;
        SettleChunk();
    }
    if (Holding() && Hold(Event::At, nullptr, 0, 0, offset, 0)) return;
    if (Holding()) SettleLoss(keyHeld_);
    at_ = offset;
}

void Timeline::LogPicturesLost(Reporter& rep, const std::string& path) {
    uint64_t pictures = 0, unsure = 0;
    std::string where;
    size_t listed = 0;
    for (const TimeLoss& l : timeLosses_) {
        // Told on a line of its own.
        if (l.range > 0 || l.open) continue;
        const uint64_t n = l.followed ? l.frames : std::max<uint64_t>(1, uint64_t(l.estimate + 0.5));
        pictures += n;
        unsure += l.unsure;
        if (listed++ < kMaxSoundRanges) where += Format("%s%zu-%zu", where.empty() ? "" : ", ", l.from, l.to);
    }
    // A chunk of sound that did not decode, with nothing after it: a cut picture.
    for (SoundClock& c : clocks_)
        if (c.lostBytes > 0 && c.ownLoss == lastSoundLost_ && tailSound_) {
            c.lostBytes = 0;
            if (c.named > 0) --c.named;
            if (!c.ranges.empty() && c.ranges.back() == lastSoundLost_) c.ranges.pop_back();
            else c.unlistedBytes -= std::min<uint64_t>(c.unlistedBytes, lastSoundLost_.second - lastSoundLost_.first);
        }
    // The cut picture, where no loss above holds its bytes already.
    bool tailCounted = false;
    for (const TimeLoss& l : timeLosses_)
        tailCounted = tailCounted || (l.range == 0 && !l.open && l.from <= lastSoundLost_.first &&
                                      lastSoundLost_.second <= l.to);
    if (tailSound_ && !tailCounted) {
        pictures += 1;
        if (listed++ < kMaxSoundRanges)
            where += Format("%s%zu-%zu", where.empty() ? "" : ", ", lastSoundLost_.first, lastSoundLost_.second);
    }
    if (timeLossCount_ > timeLosses_.size()) where += Format(" and %" PRIu64 " more ranges", timeLossCount_ - timeLosses_.size());
    LogHeadLost(rep, path);
    // Pictures placed at the mean rate, or by the sound, lie apart from the
    // sound, which keeps its own time: how far the sound beside them says.
    for (size_t k = 0; k < clocks_.size(); ++k) {
        const double spread = Spread(k);
        if (spread <= 0) continue;
        if (k == steerTrack_ && lagKnown_)
            rep.Log(Format("%s: the pictures are placed by the sound beside them and may be off by up to %.2f s: "
                           "the sound lies up to that far from them",
                           path.c_str(), BoundUp(spread)));
        else
            // A sound loss there is placed by its count: that sound no longer
            // keeps its own time.
            rep.Log(Format("%s: the pictures are placed at the mean rate and may be off by up to %.2f s: the sound "
                           "beside them %slies up to that far from them",
                           path.c_str(), BoundUp(spread), clocks_[k].named > 0 ? "" : "keeps its time and "));
        break;
    }
    LogWholeRanges(rep, path);
    // Bytes after the last picture kept may have held pictures, or none.
    for (const TimeLoss& l : timeLosses_)
        if (l.open)
            rep.Log(Format("%s: video track may have lost up to %" PRIu64 " pictures in bytes %zu-%zu after the last "
                           "picture kept, or none: nothing after them tells",
                           path.c_str(), l.most, l.from, l.to));
    // Bytes that could have held pictures are told, however few the estimate.
    bool bounded = false;
    for (const TimeLoss& l : timeLosses_) bounded = bounded || (l.followed && l.off > 0 && l.range == 0);
    if (pictures == 0 && !bounded) return;
    const std::string doubt =
        unsure == 0 ? std::string()
                    : Format("; the count may be off by up to %.2f s: %" PRIu64 " picture%s kept among those bytes, with "
                             "bytes lost after %s, may be none of the file's",
                             BoundUp(double(unsure) * frameSeconds_), unsure, unsure == 1 ? "" : "s",
                             unsure == 1 ? "it" : "each");
    rep.Log(Format("%s: video track lost about %" PRIu64 " picture%s (%.2f s) in bytes %s%s", path.c_str(), pictures,
                   pictures == 1 ? "" : "s", double(pictures) * frameSeconds_, where.c_str(), doubt.c_str()));
    // Slice headers changed: the output's samples differ from the file's there.
    for (size_t i = 0; i < raisedAt_.size() && i < out_.raised().size(); ++i) {
        const TrackWriter::Raised& r = out_.raised()[i];
        // Where they lie in the file and in the output: they are not the file's samples.
        const std::string where =
            r.from != SIZE_MAX && r.to != SIZE_MAX && r.from < r.to
                ? Format("(frame%s %" PRIu64 "%s) in bytes %zu-%zu", r.pictures == 1 ? "" : "s", r.frame,
                         r.pictures == 1 ? "" : Format("-%" PRIu64, r.frame + r.pictures - 1).c_str(), r.from, r.to)
                : Format("after byte %zu", raisedAt_[i]);
        rep.Log(Format("%s: order counts of the %" PRIu64 " picture%s %s raised by %u (modulo %u) in their slice "
                       "headers, so that a decoder shows them after the pictures before the loss: those samples "
                       "differ from the file's",
                       path.c_str(), r.pictures, r.pictures == 1 ? "" : "s", where.c_str(), r.by, r.range));
    }
    if (out_.raisedRuns() > raisedAt_.size())
        rep.Log(Format("%s: order counts raised after %" PRIu64 " more losses", path.c_str(),
                       out_.raisedRuns() - raisedAt_.size()));
    for (const TimeLoss& l : timeLosses_) {
        // A time a fragment's header states is no estimate.
        if (!l.followed || l.off <= 0 || l.range > 0) continue;
        rep.Log(Format("%s: the pictures and sound after byte %zu may be off by up to %.2f s: the time lost in "
                       "bytes %zu-%zu is estimated from their size, which could hold up to %.0f pictures",
                       path.c_str(), l.firstTo, BoundUp(l.off * frameSeconds_), l.from, l.to,
                       std::ceil(double(l.frames) + l.off)));
    }
}

void Timeline::LogWholeRanges(Reporter& rep, const std::string& path) const {
    for (const TimeLoss& l : timeLosses_) {
        if (l.range == 0) continue;
        const uint64_t most = l.range * l.ranges;
        const double seconds = double(most) * frameSeconds_;
        const std::string count =
            l.ranges == 1 ? Format("0 or %" PRIu64 " pictures (0.00 or %.2f s)", most, seconds)
                          : Format("0 or a multiple of %" PRIu64 " up to %" PRIu64 " pictures (0.00 to %.2f s)", l.range,
                                   most, seconds);
        rep.Log(Format("%s: video track lost %s in bytes %zu-%zu: the pictures' counts go on across them, as they "
                       "would across whole ranges of %" PRIu64 ", which those bytes could hold",
                       path.c_str(), count.c_str(), l.from, l.to, l.range));
        rep.Log(Format("%s: the pictures and sound after byte %zu may be off by up to %.2f s: the counts cannot tell "
                       "whether bytes %zu-%zu held pictures",
                       path.c_str(), l.firstTo, BoundUp(seconds), l.from, l.to));
    }
}

void Timeline::LogHeadLost(Reporter& rep, const std::string& path) const {
    if (headBytes_ == 0 || frameSeconds_ <= 0) return;
    // Nothing tells the time of the bytes lost before the first key frame
    // kept: what is kept starts there, as early as the pictures left out and
    // those bytes could have played, at the fewest bytes a picture takes
    // (a still picture's run takes far fewer than the pictures kept).
    const double most = std::max(1.0, double(MostPicturesIn(headBytes_, hevc_, lengthSize_)));
    const uint64_t leading = out_.leadingFrames();
    rep.Log(Format("%s: the pictures and sound may be off by up to %.2f s: they start at the first key frame kept, "
                   "and the %" PRIu64 " picture%s left out before it and the %" PRIu64 " bytes lost there (at most %.0f "
                   "pictures) took time that nothing tells",
                   path.c_str(), BoundUp((double(leading) + std::ceil(most)) * frameSeconds_), leading, leading == 1 ? "" : "s",
                   headBytes_, std::ceil(most)));
}

bool Timeline::Ended() {
    if (!FlushTrailing()) return false;
    if (ChunkHolding() && !SettleChunk()) return false;
    tailSound_ = soundChunkOpen_;
    // Pictures came after the loss (a key frame among them or not).
    if (pending_.bytes > 0 && (heldPictures_ > 0 || keyHeld_)) return SettleLoss(keyHeld_);
    if (pending_.bytes > 0) {
        const size_t from = pending_.from, to = pending_.to;
        Count n = CountLost(pending_.before, Rate{}, false);
        // The file cut inside a picture: that picture, whatever its bytes would hold of others.
        const bool cut = pending_.ranges.size() == 1 && CutPicture(from, to);
        if (cut) n.pictures = 1, n.off = 0;
        TimeLoss l{from, to, 0, false, n.pictures, n.off, to};
        l.open = !cut;
        l.most = std::max<uint64_t>(1, MostPicturesHeld(pending_.bytes, to - from));
        if (timeLosses_.size() < kMaxTimeLosses) timeLosses_.push_back(l);
        ++timeLossCount_;
        pending_ = {};
        return Replay();
    }
    return true;
}

void Timeline::LogSoundLost(Reporter& rep, const std::string& path, const std::vector<std::string>& names) {
    for (size_t k = 0; k < clocks_.size() && k < names.size(); ++k) {
        SoundClock& c = clocks_[k];
        c.lostFrames += Estimate(k, c.lostBytes) + c.walkChunks;
        c.chunkBytesLost += c.walkBytes;
        std::string where;
        for (size_t i = 0; i < c.ranges.size(); ++i)
            where += Format("%s%zu-%zu", i ? ", " : "", c.ranges[i].first, c.ranges[i].second);
        // Those past the list: how many, and their bytes, so that every one is accounted for.
        if (c.named > c.ranges.size())
            where += Format(" and %" PRIu64 " more ranges left out, %" PRIu64 " bytes, not listed",
                            c.named - c.ranges.size(), c.unlistedBytes);
        if (!soundKept_[k]) {
            rep.Log(Format("%s: %s lost: no sound frame of it reads%s%s", path.c_str(), names[k].c_str(),
                           where.empty() ? "" : ", chunks that do not decode in bytes ", where.c_str()),
                    kLogRed);
            continue;
        }
        const ReferenceAudio& a = *sounds_[k];
        if (c.lostFrames == 0 && !c.withPictures) continue;
        // Where the time lost is estimated, the sound after the loss is
        // placed by the pictures: its count is as far off as they may be,
        // and as far as its runs lie from them.
        std::string moves = "moves with the pictures";
        if (const double off = SoundOff(k); off > 0)
            moves += Format(", and the count may be off by up to %.2f s", BoundUp(off));
        if (c.untold)
            moves += Format("; it starts with the picture before it, as no sound before the loss told its place, "
                            "and may lie up to %.2f s from it", BoundUp(Apart(k)));
        // Pictures placed at the mean rate or by the sound tell its gaps only
        // as closely as the sound lies from them.
        const std::string spread =
            Format("is placed by its count: the count may be off by up to %.2f s", BoundUp(Spread(k)));
        if (a.Fixed()) {
            const double seconds = double(c.chunkBytesLost) / a.frameBytes / a.sampleRate;
            rep.Log(Format("%s: %s lost about %" PRIu64 " chunk%s (%.2f s) in bytes %s; the sound after them %s",
                           path.c_str(), names[k].c_str(), c.lostFrames, c.lostFrames == 1 ? "" : "s", seconds,
                           where.c_str(),
                           c.gaps == 0      ? "follows on without a gap"
                           : Estimated()    ? moves.c_str()
                           : Spread(k) > 0  ? spread.c_str()
                                            : "keeps its time"));
            continue;
        }
        const uint32_t scale = a.timeScale ? a.timeScale : a.sampleRate;
        const double frame = scale ? double(a.frameDuration ? a.frameDuration : 1024) / scale : 0;
        const double seconds = double(c.lostFrames) * frame;
        // Runs lost whole are counted at the lengths of the runs seen.
        const std::string byRuns = Format("is placed by the lengths of its runs: the count may be off by up to %.2f s",
                                          BoundUp(double(c.countOff) * frame + Spread(k)));
        rep.Log(Format("%s: %s lost about %" PRIu64 " frame%s (%.2f s)%s%s; the sound after them %s", path.c_str(),
                       names[k].c_str(), c.lostFrames, c.lostFrames == 1 ? "" : "s", seconds,
                       where.empty() ? "" : " in bytes ", where.c_str(),
                       Estimated()      ? moves.c_str()
                       : c.countOff > 0 ? byRuns.c_str()
                       : Spread(k) > 0  ? spread.c_str()
                                        : "keeps its time"));
    }
}

void Timeline::TablePictures(uint64_t pictures, int64_t decodeTime, std::vector<uint32_t> durations) {
    FlushTrailing();
    table_ = pictures;
    tableGiven_ = 0;
    tableLosses_ = 0;
    tableTime_ = -1;
    tableTicks_ = decodeTime;
    tableDurations_.clear();
    tableSum_ = 0;
    if (decodeTime >= 0 && durations.size() == pictures) tableDurations_ = std::move(durations);
    if (decodeTime >= 0 && frameSeconds_ > 0 && videoScale_ > 0)
        tableTime_ = std::llround(double(decodeTime) / double(videoScale_) / frameSeconds_);
}

void Timeline::NextRange() {
    FlushTrailing();
    if (ChunkHolding()) SettleChunk();
    // One range lost in a box whose header lists its pictures: it held
    // those not given.
    if (table_ > 0 && tableLosses_ == 1 && !pending_.ranges.empty() && tableGiven_ <= table_)
        pending_.exact.back() = double(table_ - tableGiven_);
    table_ = tableGiven_ = 0;
    tableLosses_ = 0;
    if (keyed_ && range_ != keyRange_ && !keyGroupEnded_)
        for (size_t k = 0; k < boxSound_.size(); ++k) soundSeconds_[k] += boxSound_[k];
    boxSound_.assign(sounds_.size(), 0.0);
    soundTableTrack_ = SIZE_MAX;
    soundTableTime_ = -1;
    ++range_;
    lastPictureEnd_ = SIZE_MAX;
}

bool Timeline::SoundLate(double& seconds, double& slack) const {
    if (!keyGroupEnded_) return false;
    for (size_t k = 0; k < sounds_.size(); ++k) {
        // A track none of whose sound was found says nothing of its start.
        if (!soundKept_[k]) continue;
        seconds = pictureSeconds_ - soundSeconds_[k];
        slack = 2 * (frameSeconds_ + PacketSeconds(k, sounds_[k]->largestSample));
        return true;
    }
    return false;
}

bool Timeline::Replay() {
    std::vector<Event> events = std::move(events_);
    events_.clear();
    eventBytes_ = 0;
    heldPictures_ = 0;
    keyHeld_ = false;
    afterKey_ = 0;
    for (const Event& e : events) {
        bool ok = true;
        switch (e.kind) {
            case Event::Picture:
                // Ranges stored before this picture whose time was not put
                // in with bytes held (their loss merged with one before):
                // before it, never between pictures of one stretch after it.
                for (auto& [from, frames] : splitTime_)
                    if (from <= at_ && frames > 0) LoseTimeNow(std::exchange(frames, 0));
                stated_ = e.stated;
                ok = VideoNow(e.bytes.data(), e.bytes.size(), e.key, e.idr, e.from, e.to, e.count, e.counted);
                break;
            case Event::Sound: ok = AudioNow(e.track, e.bytes.data(), e.bytes.size()); break;
            case Event::Gone:
                // Held as one with the ranges after it: each one's share.
                for (auto& [from, frames] : splitTime_)
                    if (from >= e.from && from < e.to && frames > 0) LoseTimeNow(std::exchange(frames, 0));
                LostNow(e.from, e.to, e.key);
                break;
            case Event::SoundGone: SoundLostNow(e.track, e.from, e.to); break;
            case Event::At: at_ = e.from; break;
        }
        if (!ok) return false;
    }
    // Shares of ranges not met again (merged into the last one listed).
    for (auto& [from, frames] : splitTime_)
        if (frames > 0) LoseTimeNow(std::exchange(frames, 0));
    splitTime_.clear();
    return true;
}

void Timeline::LoseTimeNow(uint64_t frames) {
    out_.LoseTime(frames);
    // Pictures lost last as long as those the sound placed.
    if (Step() != frameSeconds_) Shift(double(frames) * (Step() - frameSeconds_));
}

bool Timeline::VideoNow(const uint8_t* p, size_t size, bool key, bool idr, size_t between, size_t sound, int64_t count,
                        bool counted) {
    if (!keyed_ && key) {
        keyed_ = true;
        keyRange_ = range_;
        if (!Release()) return false;
    }
    if (keyed_ && range_ == keyRange_) pictureSeconds_ += frameSeconds_;
    if (keyed_ && range_ != keyRange_) keyGroupEnded_ = true;
    if (!keyed_) {
        if (!leading_) leadingFrom_ = at_;
        leading_ = true;
        leadingTo_ = at_ + size;
    }
    for (SoundClock& c : clocks_) c.runStart = c.pictureBefore = true;
    if (keyed_) {
        // A refresh starts the counts anew.
        if (idr) {
            runCounts_.clear();
            runBroken_ = false;
            runKnown_ = 0;
            runUntold_ = false;
        }
        if (counted && runCounts_.size() < kMaxRunCounts)
            runCounts_.push_back(count);
        else
            runBroken_ = true;
        recent_.push_back({size, key, between, sound});
        if (recent_.size() > Window()) recent_.pop_front();
        if (key) {
            Keyed(idr);
            keySizes_.push_back(size);
            if (keySizes_.size() > kKeySizes) keySizes_.pop_front();
        }
        groupBytes_ += size + between;
    }
    if (keyed_) PlaceStated();
    const uint64_t orphans = out_.orphanFrames(), leading = out_.leadingFrames(), raised = out_.raisedRuns();
    out_.SourceAt(at_, at_ + size);
    const bool written = out_.Video(p, size, key, idr);
    if (out_.raisedRuns() > raised && raisedAt_.size() < TrackWriter::kRaisedNamed) raisedAt_.push_back(at_);
    // Pictures placed by the sound last as long as it says a picture lasts:
    // the next one starts that long after this one.
    if (keyed_ && Step() != frameSeconds_) Shift(Step() - frameSeconds_);
    const bool kept = written && out_.orphanFrames() == orphans && out_.leadingFrames() == leading;
    writtenFrom_ = kept ? at_ : SIZE_MAX;
    writtenTo_ = kept ? at_ + size : SIZE_MAX;
    // The writer left it out: its group lost its key frame.
    if (out_.orphanFrames() > orphans)
        Lose(at_, at_ + size, "dropped, pictures of a group that lost its key frame");
    else if (keyed_ && out_.leadingFrames() > leading)
        Lose(at_, at_ + size, "dropped, pictures shown before the first key frame kept");
    else if (size_t from = 0, to = 0; keyed_ && ForbiddenBytes(p, size, lengthSize_, from, to))
        Damaged(at_ + from, at_ + to);
    return written;
}

bool Timeline::AudioNow(size_t track, const uint8_t* p, size_t size) {
    if (keyed_) return Keep(track, p, size, at_);
    if (held_.size() >= kMaxHeldSound || heldBytes_ + size > kMaxHeldBytes) {
        Lose(at_, at_ + size, "left out, sound before the first key frame beyond what is held");
        out_.Lost(at_, at_ + size);
        return true;
    }
    heldBytes_ += size;
    held_.push_back({track, at_, range_, std::vector<uint8_t>(p, p + size)});
    return true;
}

void Timeline::LostNow(size_t from, size_t to, bool soundChunk) {
    for (SoundClock& c : clocks_) {
        // No picture since its last packet: the loss cut its run short.
        if (!c.lost) c.cut = c.runStart ? 0 : c.run;
        if (!c.lost) c.timeAtLoss = out_.timeLost();
        c.whole = false;
        c.lost = true;
        c.lostKeyed = c.lostKeyed || keyed_;
        // Bytes that may have held its sound, named where its time shows sound lost.
        const bool own = c.ownLoss == std::make_pair(from, to);
        if (!own && c.pending.size() < kMaxSoundRanges) c.pending.push_back({from, to});
    }
    // A chunk of sound lost between two pictures is no loss of pictures.
    if (!soundChunk && keyed_ && writtenTo_ == from) RunsIntoLoss(writtenFrom_, writtenTo_);
    if (!soundChunk) out_.Lost(from, to);
    writtenTo_ = SIZE_MAX;
}

void Timeline::SoundLostNow(size_t track, size_t from, size_t to) {
    SoundClock& c = clocks_[track];
    c.lostBytes += to - from;
    c.ownLoss = {from, to};
    Name(c, from, to);
}

void Timeline::Keyed(bool idr) {
    const uint64_t at = out_.pictures();
    // The first group lacks the pictures a later key frame of an open
    // group shows before it: it is measured only up to a refresh.
    if (keySeen_ && !lossInGroup_ && (lastKey_ > out_.leadingFrames() || idr)) {
        const uint64_t interval = at - lastKey_;
        if (interval > 0 && groupBytes_ > 0) {
            const double rate = double(groupBytes_) / double(interval);
            groupRateLeast_ = groupRateLeast_ > 0 ? std::min(groupRateLeast_, rate) : rate;
            groupRateMost_ = std::max(groupRateMost_, rate);
        }
        steady_ = interval == group_ ? steady_ + 1 : 1;
        group_ = interval;
        groupShortest_ = groupShortest_ > 0 ? std::min(groupShortest_, interval) : interval;
        groupLongest_ = std::max(groupLongest_, interval);
        groupSum_ += interval;
        ++groups_;
    }
    keySeen_ = true;
    lastKey_ = at;
    lossInGroup_ = false;
    groupBytes_ = 0;
}

size_t Timeline::Window() const {
    // At least a group of pictures: sizes change along a group.
    return groups_ > 0 ? std::clamp<size_t>(size_t(groupSum_ / groups_), kRateWindow, kMaxRateWindow) : kRateWindow;
}

Timeline::Rate Timeline::RateOf(const std::deque<Recent>& pictures) {
    Rate r;
    uint64_t others = 0, keyBytes = 0, count = 0, keys = 0, sound = 0;
    for (const Recent& p : pictures) {
        sound += p.sound;
        r.least = r.least > 0 ? std::min(r.least, double(p.size)) : double(p.size);
        r.most = std::max(r.most, double(p.size + p.between));
        // The bytes between pictures go with the pictures other than key
        // frames, those beside a key frame too.
        others += p.between;
        if (p.key) {
            keyBytes += p.size;
            ++keys;
        } else {
            others += p.size;
            ++count;
        }
    }
    if (count > 0) r.perPicture = double(others) / double(count);
    if (count + keys > 0) r.whole = double(others + keyBytes) / double(count + keys);
    if (keys > 0) r.perKey = double(keyBytes) / double(keys);
    if (others + keyBytes > 0) r.soundShare = double(sound) / double(others + keyBytes);
    return r;
}

double Timeline::NearRate(const std::deque<Recent>& pictures, bool last) {
    uint64_t bytes = 0, count = 0;
    for (size_t i = 0; i < pictures.size() && count < kNearPictures; ++i) {
        const Recent& p = pictures[last ? pictures.size() - 1 - i : i];
        bytes += p.between;
        if (p.key) continue;
        bytes += p.size;
        ++count;
    }
    return count > 0 ? double(bytes) / double(count) : 0;
}

namespace {

// Whether the units from `p` up to the first slice carry the encoder's
// information SEI (a user-data SEI with its id); a few units at most.
bool UnitsCarryInfo(const uint8_t* p, size_t size, size_t lengthSize, bool hevc) {
    if (lengthSize < 1 || lengthSize > 4) return false;
    size_t at = 0;
    for (int units = 0; units < 16 && size - at > lengthSize; ++units) {
        size_t len = 0;
        for (size_t i = 0; i < lengthSize; ++i) len = (len << 8) | p[at + i];
        const uint8_t* unit = p + at + lengthSize;
        const size_t whole = std::min(len, size - at - lengthSize);
        const size_t head = hevc ? 2 : 1;
        if (len == 0 || whole <= head || (unit[0] & 0x80) != 0) return false;
        const unsigned type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        if (hevc ? type < 32 : type >= 1 && type <= 5) return false;
        if (type == (hevc ? 39u : 6u) && !UserDataSeiId(unit + head, whole - head).empty()) return true;
        if (whole < len) return false;
        at += lengthSize + len;
    }
    return false;
}

}  // namespace

void Timeline::NoteInfo(const uint8_t* p, size_t size, bool key) {
    if (!key) return;
    const bool info = UnitsCarryInfo(p, size, lengthSize_, hevc_);
    if (!firstPictureSeen_)
        firstPictureSeen_ = true;
    else if (info)
        infoRepeats_ = true;
    else
        ++keysWithoutInfo_;
}

bool Timeline::InfoAt(size_t from, size_t to) const {
    if (data_ == nullptr || from >= to || to > dataSize_) return false;
    return UnitsCarryInfo(data_ + from, to - from, lengthSize_, hevc_);
}

bool Timeline::HoldTrailing() const {
    // Only where the SEI again could tell: key pictures without it given.
    return keyed_ && data_ != nullptr && keysWithoutInfo_ > 0 && !infoRepeats_ && !Holding() && !ChunkHolding() &&
           lastPictureEnd_ != SIZE_MAX;
}

bool Timeline::FlushTrailing() {
    if (trailing_.empty()) return true;
    std::vector<Trailing> held = std::move(trailing_);
    trailing_.clear();
    trailingBytes_ = 0;
    const size_t at = at_;
    bool ok = true;
    for (const Trailing& t : held) {
        at_ = t.at;
        ok = AudioNow(t.track, t.bytes.data(), t.bytes.size()) && ok;
    }
    at_ = at;
    return ok;
}

void Timeline::DropTrailing() {
    for (const Trailing& t : trailing_)
        Lose(t.at, t.at + t.bytes.size(),
             "left out, sound after the last picture kept before the encoder's information SEI again: it may be "
             "another recording's");
    if (!trailing_.empty()) out_.SoundPassed();
    trailing_.clear();
    trailingBytes_ = 0;
}

bool Timeline::CutPicture(size_t from, size_t to) {
    if (data_ == nullptr || to != dataSize_ || from >= to || lengthSize_ < 1 || lengthSize_ > 4) return false;
    size_t at = from, starts = 0;
    while (to - at > lengthSize_) {
        size_t len = 0;
        for (uint8_t i = 0; i < lengthSize_; ++i) len = (len << 8) | data_[at + i];
        const uint8_t* unit = data_ + at + lengthSize_;
        const size_t whole = std::min(len, to - at - lengthSize_);
        if (len == 0 || (unit[0] & 0x80) != 0) return false;
        // The encoder's information, which a recording's first picture
        // carries: the picture cut may be another recording's first, and
        // how many pictures its bytes took the place of is not known.
        const size_t head = hevc_ ? 2 : 1;
        const bool sei = hevc_ ? ((unit[0] >> 1) & 0x3F) == 39 : (unit[0] & 0x1F) == 6;
        if (sei && whole > head && !UserDataSeiId(unit + head, whole - head).empty()) return false;
        SliceHeader h;
        const SliceHeaderReader::Status status = slices_.Read(unit, whole, h);
        if (status == SliceHeaderReader::Status::Read && h.firstInPicture) ++starts;
        if (status == SliceHeaderReader::Status::UnknownSets || starts > 1) return false;
        // The unit the end cuts: its picture is the one lost.
        if (whole < len) return starts == 1;
        if (status == SliceHeaderReader::Status::Broken) return false;
        at += lengthSize_ + len;
    }
    return false;
}

bool Timeline::GroupsSay(uint64_t given, double& frames) const {
    if (groupRateLeast_ <= 0 || group_ == 0 || countWrap_ == 0) return false;
    // The counts of the pictures held up to the key frame that ends the loss,
    // each within half the range of the one before.
    const int64_t wrap = int64_t(countWrap_);
    std::vector<int64_t> counts;
    bool refresh = false;
    for (const Event& e : events_) {
        if (e.kind == Event::Gone && !counts.empty()) return false;
        if (e.kind != Event::Picture) continue;
        if (e.key) {
            refresh = e.idr;
            break;
        }
        if (!e.counted) return false;
        int64_t c = e.count;
        if (!counts.empty()) {
            int64_t d = ((c - counts.back()) % wrap + wrap) % wrap;
            if (d > wrap / 2) d -= wrap;
            c = counts.back() + d;
        }
        counts.push_back(c);
    }
    // Their group started at a refresh that was lost, as the one after: the
    // last of them shown lies where a group of that length ends, counted
    // from 0. None: the loss ended at a refresh, where a group begins.
    if (!refresh || counts.size() == 1 || counts.size() > group_) return false;
    if (!counts.empty()) {
        int64_t step = 0;
        const int64_t lowest = *std::min_element(counts.begin(), counts.end());
        const int64_t highest = *std::max_element(counts.begin(), counts.end());
        for (const int64_t c : counts) step = std::gcd(step, c - lowest);
        if (step <= 0 || wrap % step != 0 || (highest - lowest) / step >= int64_t(group_)) return false;
        const int64_t period = wrap / step;
        if (((highest % wrap + wrap) % wrap) / step != (int64_t(group_) - 1) % period) return false;
    }
    const uint64_t first = (group_ - given % group_) % group_;
    // Whole groups more, as many as the bytes hold at the rates of the groups
    // measured, and a tenth: the pictures at either end of the loss are part
    // of a group.
    const double fewest = 0.9 * double(pending_.bytes) / groupRateMost_ - 1;
    const double most = 1.1 * double(pending_.bytes) / groupRateLeast_ + 1;
    const double from = std::max(0.0, std::ceil((fewest - double(first)) / double(group_)));
    const double to = std::floor((most - double(first)) / double(group_));
    if (to != from) return false;
    frames = double(first) + from * double(group_);
    return true;
}

bool Timeline::MergedCounts(std::vector<int64_t>& all, int64_t& step, bool* runEnds) const {
    if (runBroken_ || runCounts_.empty() || countWrap_ == 0) return false;
    // The counts of the run before the loss, and of the pictures after it up
    // to a refresh or the next loss: enough of them that a picture lost, which
    // no more than the reorder depth of those after it are shown before, has
    // its place below the highest.
    std::vector<int64_t> before = runCounts_, after;
    // Bytes lost later in the hold are of the same loss: the counts go on
    // past them where they are too few to hold half a range of counts (a
    // quarter of the wrap, as counts step by 2 at most), at the lowest byte
    // rate seen, so that each count still reads against the one before.
    const double lowest = LowestRate(pending_.before, Rate{});
    // A refresh right after them: no picture of the run is still to come.
    bool ends = refreshNext_;
    for (const Event& e : events_) {
        const bool further = e.kind == Event::Gone && !e.key && lowest > 0 &&
                             double(e.to - e.from) < double(countWrap_ / 4) * lowest;
        // Bytes lost before the first picture after the loss are of it.
        if (e.kind == Event::Gone && !after.empty() && !further) {
            ends = false;
            break;
        }
        if (e.kind == Event::Picture && e.idr) {
            ends = true;
            break;
        }
        if (e.kind != Event::Picture) continue;
        if (!e.counted) return false;
        after.push_back(e.count);
    }
    if (runEnds != nullptr) *runEnds = ends;
    if (after.size() < size_t(reorder_) + 2) return false;
    // Each count within half the range of the one decoded before it, on
    // each side: a parser reads the high part against the last reference
    // picture, which may lie before the loss.
    const int64_t wrap = int64_t(countWrap_);
    for (auto* side : {&before, &after})
        for (size_t i = 1; i < side->size(); ++i) {
            int64_t d = (((*side)[i] - (*side)[i - 1]) % wrap + wrap) % wrap;
            if (d > wrap / 2) d -= wrap;
            (*side)[i] = (*side)[i - 1] + d;
        }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    step = 0;
    for (const auto* side : {&before, &after})
        for (size_t i = 1; i < side->size(); ++i) step = std::gcd(step, (*side)[i] - (*side)[i - 1]);
    if (step <= 0 || wrap % step != 0 || std::adjacent_find(before.begin(), before.end()) != before.end() ||
        std::adjacent_find(after.begin(), after.end()) != after.end())
        return false;
    // The counts after the loss are read modulo the range: the fewest whole
    // ranges above those before where none falls on one before, at least one
    // is shown after every picture before, and all fall on the same steps.
    // Pictures held after the loss may span several ranges (a long group):
    // the fewest ranges lie about as far above as the lowest of them says,
    // never ranges below it.
    const int64_t shift0 = (before.back() - after.back()) / wrap - 1;
    const int64_t front = (before.back() - after.front()) / wrap;
    for (int64_t k = std::max(shift0, front - 3); k <= std::max(shift0, front) + 3; ++k) {
        const int64_t by = k * wrap;
        if (after.back() + by <= before.back() || after.front() + by < before.front()) continue;
        all = before;
        for (const int64_t c : after) all.push_back(c + by);
        std::sort(all.begin(), all.end());
        if (std::adjacent_find(all.begin(), all.end()) != all.end()) continue;
        for (size_t i = 1; i < all.size(); ++i)
            if ((all[i] - all[i - 1]) % step != 0) return false;
        return true;
    }
    return false;
}

bool Timeline::CountsSay(double& fewest, double& period, double least, uint64_t bytes) const {
    uint64_t gaps = 0;
    int64_t step = 0;
    if (!CountGaps(gaps, least, bytes, &step)) return false;
    fewest = double(gaps);
    period = double(int64_t(countWrap_) / step);
    return true;
}

bool Timeline::CountGaps(uint64_t& gaps, double least, uint64_t bytes, int64_t* stepOut) const {
    std::vector<int64_t> all;
    int64_t step = 0;
    bool ends = false;
    if (bytes == 0 || !MergedCounts(all, step, &ends)) return false;
    if (stepOut != nullptr) *stepOut = step;
    // A count missing below more pictures read than the reorder depth (and
    // one) is no picture still to come: a decoder shows none that late.
    // Where a refresh follows, none is to come: every count missing was lost.
    gaps = 0;
    for (size_t i = 1; i < all.size(); ++i)
        if (ends || all.size() - i > size_t(reorder_) + 1) gaps += uint64_t((all[i] - all[i - 1]) / step - 1);
    // More than the bytes hold at the smallest picture: the counts read are not the stream's.
    return !MoreThanBytesHold(double(gaps), least, bytes);
}

bool Timeline::MoreThanBytesHold(double pictures, double least, uint64_t bytes) {
    return pictures > 0 && least > 0 && pictures > std::max(1.0, double(bytes) / least);
}

double Timeline::SmallestPictureSeen() const {
    double least = refLeast_;
    for (const Recent& r : recent_) least = least > 0 ? std::min(least, double(r.size)) : double(r.size);
    return least;
}

double Timeline::LowestRate(const Rate& before, const Rate& after) const {
    double lowest = groupRateLeast_;
    for (const double r : {before.whole, after.whole})
        if (r > 0) lowest = lowest > 0 ? std::min(lowest, r) : r;
    return lowest > 0 ? lowest : refPerPicture_;
}

uint64_t Timeline::RangesHeld(double period, const Rate& after) const {
    (void)after;
    if (period < 1) return 0;
    // At the fewest bytes a picture takes, whatever the pictures showed.
    return uint64_t(double(MostPicturesIn(pending_.bytes, hevc_, lengthSize_)) / period);
}

uint64_t Timeline::MostPicturesHeld(uint64_t bytes, uint64_t span) const {
    uint64_t most = MostPicturesIn(bytes, hevc_, lengthSize_);
    const double picture = shortest_ > 0 ? std::min(shortest_, frameSeconds_) : frameSeconds_;
    if (picture <= 0) return most;
    for (size_t k = 0; k < sounds_.size() && k < clocks_.size(); ++k) {
        const ReferenceAudio& a = *sounds_[k];
        const SoundClock& c = clocks_[k];
        // Its runs lay beside the pictures kept: they would lie beside those lost.
        if (!a.Fixed() || c.offsets == 0) continue;
        const double perSecond = double(a.sampleRate) * a.frameBytes;
        const double lag = std::max(Apart(k), c.longestRun + frameSeconds_) + c.spread;
        const double seconds = double(std::max(bytes, span)) / perSecond + 2 * lag;
        most = std::min(most, uint64_t(std::ceil(seconds / picture)) + 1);
    }
    return most;
}

double Timeline::EstimatedHold() const {
    uint64_t bytes = 0;
    for (size_t i = 0; i < pending_.ranges.size(); ++i)
        if (i >= pending_.exact.size() || pending_.exact[i] < 0)
            bytes += pending_.ranges[i].second - pending_.ranges[i].first;
    return double(MostPicturesIn(bytes, hevc_, lengthSize_));
}

double Timeline::WholeGroupsOff(uint64_t frames, uint64_t first) const {
    // Down to the pictures that make the group whole, up to whole groups
    // more as the bytes hold at the fewest bytes a picture takes.
    const double hold = double(MostPicturesIn(pending_.bytes, hevc_, lengthSize_));
    const double more = group_ > 0 && hold >= double(frames + group_)
                            ? std::floor((hold - double(frames)) / double(group_)) * double(group_)
                            : 0;
    return std::max(double(frames - std::min(frames, first)), more);
}

double Timeline::CountedOff(double counted, double pictures, double period) const {
    // Fewer than placed down to those the counts miss; more by whole ranges
    // of them, as many as the bytes hold at the fewest bytes a picture takes.
    const double hold = double(MostPicturesIn(pending_.bytes, hevc_, lengthSize_));
    const double more = hold >= pictures + period ? std::floor((hold - pictures) / period) * period : 0;
    return std::max(pictures - counted, more);
}

Timeline::Count Timeline::CountLost(const Rate& before, const Rate& after, bool keyIn) const {
    Count n;
    // The witnesses: the data on each side of the loss and the reference.
    std::vector<double> rates;
    for (const double r : {before.perPicture, after.perPicture, before.near, after.near, refPerPicture_})
        if (r > 0) rates.push_back(r);
    if (rates.empty()) return n;
    std::sort(rates.begin(), rates.end());
    const double low = rates.front(), high = rates.back();
    // Both sides known: their mean (pictures that grow or shrink across the
    // loss are as large as those between), of the pictures next to it where
    // those tell (NearRate). One side: it, unless it is twice
    // the reference or half of it, when it stands for pictures unlike those
    // lost.
    double rate = rates.front();
    const double side = before.perPicture > 0 ? before.perPicture : after.perPicture;
    if (before.near > 0 && after.near > 0) rate = (before.near + after.near) / 2;
    else if (before.perPicture > 0 && after.perPicture > 0) rate = (before.perPicture + after.perPicture) / 2;
    else if (side > 0 && refPerPicture_ > 0) rate = side < 2 * refPerPicture_ && 2 * side > refPerPicture_ ? side : refPerPicture_;
    else if (side > 0) rate = side;
    // Key frames in neither window: those kept last.
    double keys = 0;
    for (size_t k : keySizes_) keys += double(k);
    if (!keySizes_.empty()) keys /= double(keySizes_.size());
    const double perKey = std::max({before.perKey > 0 || after.perKey > 0 ? 0.0 : keys, before.perKey, after.perKey, low});
    double least = refLeast_;
    for (const double l : {before.least, after.least})
        if (l > 0) least = least > 0 ? std::min(least, l) : l;
    const double groupMean = groups_ > 0 ? double(groupSum_) / double(groups_) : 0;
    double lowest = 0, highest = 0, bytes = 0, exact = 0;
    for (size_t i = 0; i < pending_.ranges.size(); ++i) {
        const auto& [from, to] = pending_.ranges[i];
        if (i < pending_.exact.size() && pending_.exact[i] >= 0) {
            // No more than its bytes hold at the smallest picture.
            const double listed =
                least > 0 ? std::min(pending_.exact[i], std::max(1.0, double(to - from) / least)) : pending_.exact[i];
            exact += listed;
            n.ranges.push_back(listed);
            continue;
        }
        const double size = double(to - from);
        bytes += size;
        // A range that held a key frame: one picture of a key frame's size.
        // One that spans whole groups of the length measured held a key frame
        // in each: its pictures at a group's bytes, key frame and all.
        const bool key = keyIn && size >= perKey / 2;
        auto held = [&](double r) {
            if (!key) return size / r;
            const double one = 1 + std::max(0.0, size - perKey) / r;
            if (groupMean <= 1) return one;
            const double spread = size * groupMean / ((groupMean - 1) * r + perKey);
            return spread >= groupMean ? spread : one;
        };
        n.pictures += held(rate);
        n.ranges.push_back(held(rate));
        lowest += held(high);
        highest += held(low);
    }
    // Bytes a picture differ from picture to picture: a tenth of the
    // estimate, and a frame, beyond what the witnesses differ from it.
    n.off = std::max(n.pictures - lowest, highest - n.pictures) + 0.1 * n.pictures + 1;
    // What the bytes can hold: no fewer pictures than at the largest seen
    // (with what lies beside it), no more than at the lowest byte rate seen
    // (else the smallest picture).
    const double most = std::max({refMost_, before.most, after.most, high, perKey});
    const double lowestRate = LowestRate(before, after);
    const double largest = lowestRate > 0 ? std::max(1.0, bytes / lowestRate)
                           : least > 0    ? std::max(1.0, bytes / least)
                                          : HUGE_VAL;
    const double fewest = bytes / most;
    n.pictures = std::clamp(n.pictures, std::min(fewest, largest), largest);
    // Pictures on one side alone tell nothing of those lost beside the
    // other: the bound is all the bytes allow.
    const double allowed = std::max(n.pictures - fewest, largest - n.pictures);
    n.off = before.perPicture > 0 && after.perPicture > 0 ? std::min(n.off, allowed) : std::max(n.off, allowed);
    // Those a header lists are counted, not estimated.
    if (bytes == 0) n.pictures = 0, n.off = 0;
    n.pictures += exact;
    return n;
}

bool Timeline::SettleLoss(bool atKey) {
    if (pending_.bytes == 0) return true;
    // The pictures held after the loss, with the bytes between them.
    std::deque<Recent> after;
    for (const Event& e : events_) {
        if (e.kind == Event::Picture && after.size() == Window()) break;
        if (e.kind == Event::Picture) after.push_back({e.bytes.size(), e.key, e.from, e.to});
    }
    // Where no key frame follows, the bytes lost held one; where one does,
    // they held one when the group they end would be longer than the
    // groups seen.
    bool keyIn = !atKey;
    const uint64_t before = pending_.pictures - std::min(pending_.pictures, lastKey_);
    Rate later = RateOf(after);
    if (!reordered_) later.near = NearRate(after, false);
    const Count plain = CountLost(pending_.before, later, false);
    // Whether the group the loss is in, with `lost` pictures lost, runs over
    // a quarter past the groups seen.
    auto pastGroups = [&](double lost) {
        return double(before + heldPictures_) + lost > 1.25 * double(groupSum_) / double(groups_);
    };
    if (atKey)
        keyIn = groups_ > 0 ? pastGroups(plain.pictures)
                            : double(pending_.bytes) >= std::max(pending_.before.perKey, RateOf(after).perKey);
    Count n = keyIn ? CountLost(pending_.before, later, true) : plain;
    // The order counts on both sides of the loss tell how many pictures lay
    // in it, to a whole range of theirs: where they go on, none; else the
    // count they allow nearest what the bytes say, bounded by the next one
    // where the bytes reach it.
    double counted = 0, period = 0, least = refLeast_;
    for (const double l : {pending_.before.least, later.least})
        if (l > 0) least = least > 0 ? std::min(least, l) : l;
    // Every range of the loss lies in a box whose header lists its pictures:
    // they are counted, nothing is estimated.
    const bool listed = std::all_of(pending_.exact.begin(), pending_.exact.end(), [](double x) { return x >= 0; }) &&
                        !pending_.exact.empty() && n.off == 0;
    bool told = !listed && CountsSay(counted, period, least, pending_.bytes);
    // Gaps in the run that earlier losses were counted for are theirs.
    if (told) counted = std::max(0.0, counted - double(runKnown_));
    uint64_t wholeRanges = 0;
    if (told) {
        const double more = counted > 0 ? std::max(0.0, std::round((n.pictures - counted) / period)) : 0;
        const double pictures = counted + more * period;
        // The group would run past those seen: a key frame lay in the loss,
        // and the counts after it are of another group. With no group seen
        // that cannot be told, and only counts that go on are taken: a
        // group's counts start anew where those before left off only by chance.
        told = groups_ == 0 ? counted == 0 : !pastGroups(pictures);
        if (told) {
            const double reach = n.pictures + n.off;
            n.pictures = pictures;
            n.off = counted > 0 && (more > 0 || reach >= pictures + period) ? period : 0;
            n.ranges.clear();
            if (counted == 0) wholeRanges = RangesHeld(period, later);
        }
    }
    if (told)
        runKnown_ += uint64_t(counted);
    else if (listed)
        runKnown_ += uint64_t(n.pictures);
    else
        runUntold_ = true;
    // The sound beside the pictures tells the pictures' time lost less the
    // sound lost with them: of the bytes lost, the sound's share went with
    // that sound, so the pictures took that much more time than the bytes
    // alone say, and never less than the sound tells.
    if (double bySound = 0, spread = 0; !told && !listed && SoundSays(bySound, spread) && bySound > 0) {
        const double share =
            later.perPicture > 0 ? (pending_.before.soundShare + later.soundShare) / 2 : pending_.before.soundShare;
        n.pictures = std::max(n.pictures + bySound * share, bySound);
        n.off += spread;
    }
    uint64_t frames = uint64_t(n.pictures + 0.5);
    double off = n.off + std::abs(double(frames) - n.pictures);
    double bound = -1;  // frames the time put in may be off by, as stated
    // Where groups of pictures have held one length, as many as make the
    // group whole again, where that lies within two frames of the estimate.
    // Groups change length (25 to 35), so this is no more than a better
    // guess, taken only where the bytes say nearly as much: the bound
    // reaches from it across the estimate's.
    if (!told && !listed && atKey && keySeen_ && steady_ >= kTrustedGroups && group_ > 0 && lastKey_ <= pending_.pictures) {
        const uint64_t given = out_.pictures() + heldPictures_ - lastKey_;
        const uint64_t first = (group_ - given % group_) % group_;
        const double more = std::max(0.0, std::round((n.pictures - double(first)) / double(group_)));
        const uint64_t whole = first + uint64_t(more) * group_;
        if (double byGroups = 0; GroupsSay(given, byGroups)) {
            // Exact only where every group measured was that long: groups
            // of 29 and 30 leave the last one's length open by one. The
            // rates of the groups seen choose among whole groups; the bound
            // takes in every count of whole groups the bytes could hold.
            frames = uint64_t(byGroups);
            n.pictures = byGroups;
            n.off = off = double(groupLongest_ - groupShortest_);
            bound = std::max(off, WholeGroupsOff(frames, first));
        } else if (std::abs(double(whole) - n.pictures) <= std::min(n.off, kGroupReach)) {
            frames = whole;
            off = n.off + std::abs(double(whole) - n.pictures);
        }
    }
    // The key frame's header states its time: where that lies within the
    // estimate's bound, it is the time lost.
    if (!told && atKey && keyTime_ >= 0 && std::abs(double(keyTime_) - n.pictures) <= n.off + 0.5) {
        frames = uint64_t(keyTime_);
        n.pictures = double(frames);
        n.off = off = 0;
    }
    keyTime_ = -1;
    // What is stated holds whatever the pictures lost showed: where the
    // counts or a header tell, as far as they leave open; an estimate from
    // the bytes, from none to all the bytes hold at the fewest bytes a
    // picture takes.
    if (bound < 0) bound = told ? (counted > 0 ? std::max(off, CountedOff(counted, double(frames), period)) : off)
                                : off > 0 ? std::max({off, double(frames), EstimatedHold() - double(frames)}) : off;
    // Pictures given between the ranges of the loss lie between them: each
    // range's share of the time, by the pictures it held as the estimate
    // counts them (a key frame's bytes are one picture), goes before what
    // follows it.
    splitTime_.clear();
    uint64_t first = frames;
    std::vector<double> shares = n.ranges;
    if (shares.size() != pending_.ranges.size()) {
        shares.clear();
        for (const auto& [from, to] : pending_.ranges) shares.push_back(double(to - from));
    }
    double all = 0;
    for (const double r : shares) all += r;
    if (pending_.ranges.size() > 1 && all > 0) {
        uint64_t put = 0;
        double held = 0;
        for (size_t i = 0; i < pending_.ranges.size(); ++i) {
            held += shares[i];
            const uint64_t upTo = std::min<uint64_t>(frames, uint64_t(std::llround(double(frames) * held / all)));
            const uint64_t share = i + 1 == pending_.ranges.size() ? frames - put : upTo - std::min(upTo, put);
            if (i == 0) first = share;
            else splitTime_.push_back({pending_.ranges[i].first, share});
            put += share;
        }
    }
    LoseTimeNow(first);
    // A key frame lay in the loss where the group it would otherwise leave
    // whole runs longer than the groups seen, even with the fewest pictures
    // lost; with no group seen, nothing tells.
    const double fewest = std::max(0.0, n.pictures - n.off);
    const bool keyLost = !told && groups_ > 0 && pastGroups(fewest);
    out_.LostPictures(uint64_t(fewest), uint64_t(std::ceil(n.pictures + n.off)), keyLost);
    // Counts that go on say no picture was lost: no line says one was,
    // unless the bytes could hold whole ranges of them, which the counts
    // cannot tell from none.
    if (!told || frames > 0 || wholeRanges > 0) {
        TimeLoss l{pending_.from, pending_.to, frames, true, n.pictures, bound, pending_.ranges.front().second};
        // A count with no bound leaves out the pictures kept between the
        // ranges, which the walk may have read from bytes of anything.
        if (bound <= 0) {
            uint64_t pictures = 0;
            for (const Event& e : events_) {
                if (e.kind == Event::Picture) ++pictures;
                if (e.kind == Event::Gone && !e.key) l.unsure = pictures;
            }
        }
        if (told && frames == 0) {
            l.range = uint64_t(period);
            l.ranges = wholeRanges;
            l.off = double(wholeRanges) * period;
        }
        if (timeLosses_.size() < kMaxTimeLosses) timeLosses_.push_back(l);
        ++timeLossCount_;
        lossInGroup_ = true;
    }
    pending_ = {};
    return Replay();
}

bool Timeline::SoundSays(double& frames, double& spread) const {
    if (frameSeconds_ <= 0) return false;
    const uint64_t shown = out_.pictures() - out_.leadingFrames() + out_.timeLost();
    for (size_t k = 0; k < sounds_.size(); ++k) {
        const ReferenceAudio& a = *sounds_[k];
        const SoundClock& c = clocks_[k];
        const bool fixed = a.Fixed();
        const uint32_t scale = fixed ? a.sampleRate : a.timeScale ? a.timeScale : a.sampleRate;
        if (!(a.Aac() || fixed) || (fixed && a.frameBytes == 0) || scale == 0) continue;
        if (c.offsets < kTrustedRuns || c.spread >= frameSeconds_) continue;
        // Its packets held up to the first after a picture, where a run starts;
        // another loss before it tells nothing.
        uint64_t pictures = 0, ticks = 0;
        for (const Event& e : events_) {
            if (e.kind == Event::Gone || e.kind == Event::SoundGone) break;
            if (e.kind == Event::Picture) ++pictures;
            if (e.kind != Event::Sound || e.track != k) continue;
            if (pictures > 0) {
                const double d = double(c.ticks + ticks) / scale;
                frames = (d - c.offset - Placed(shown)) / Step() - double(pictures);
                spread = c.spread / Step();
                return true;
            }
            ticks += fixed ? e.bytes.size() / a.frameBytes : a.frameDuration ? a.frameDuration : 1024;
        }
    }
    return false;
}

double Timeline::Apart(size_t track) const {
    const ReferenceAudio& a = *sounds_[track];
    // A run of the reference's longest, and a picture.
    double chunk = 0;
    if (a.Fixed()) chunk = double(a.largestChunk) / a.frameBytes / a.sampleRate;
    else if (a.meanSample > 0) chunk = double(a.largestChunk) / a.meanSample * PacketSeconds(track, a.meanSample);
    return std::max(chunk, PacketSeconds(track, a.largestSample)) + frameSeconds_;
}

double Timeline::Spread(size_t track) const {
    const SoundClock& c = clocks_[track];
    if (!varies_ || c.farthest < c.nearest || c.farthest - c.nearest <= frameSeconds_) return 0;
    return c.farthest - c.nearest + (track == steerTrack_ && lagKnown_ ? Step() : frameSeconds_);
}

double Timeline::SoundOff(size_t track) const {
    const SoundClock& c = clocks_[track];
    double off = 0;
    for (const TimeLoss& l : timeLosses_)
        if (l.followed && l.off > 0) off += l.off * frameSeconds_;
    if (off <= 0) return 0;
    return off + (c.untold ? Apart(track) : c.spread) + PacketSeconds(track, sounds_[track]->largestSample) +
           double(c.countOff) * PacketSeconds(track, sounds_[track]->meanSample);
}

bool Timeline::Estimated() const {
    // A time the counters tell, or a header states, is no estimate.
    for (const TimeLoss& l : timeLosses_)
        if (l.followed && l.off > 0) return true;
    return false;
}

void Timeline::Name(SoundClock& c, size_t from, size_t to) {
    ++c.named;
    if (c.ranges.size() < kMaxSoundRanges) c.ranges.push_back({from, to});
    else c.unlistedBytes += to - from;
}

uint64_t Timeline::Estimate(size_t track, uint64_t bytes) const {
    const uint32_t mean = sounds_[track]->meanSample;
    return bytes == 0 ? 0 : std::max<uint64_t>(1, mean ? (bytes + mean / 2) / mean : 1);
}

int64_t Timeline::StatedAt(size_t track, size_t at) {
    if (track >= statedSound_.size()) return -1;
    auto& q = statedSound_[track];
    while (!q.empty() && q.front().first < at) q.pop_front();
    if (q.empty() || q.front().first != at) return -1;
    const int64_t stated = q.front().second;
    q.pop_front();
    return stated;
}

void Timeline::KeepTime(size_t track, size_t size, int64_t stated) {
    const ReferenceAudio& a = *sounds_[track];
    SoundClock& c = clocks_[track];
    // A packet's length in ticks: an AAC frame, or the samples of a block of
    // fixed-size sound; a gap of fixed-size sound is whole chunks of its
    // most common size.
    const bool fixed = a.Fixed();
    const uint32_t scale = fixed ? a.sampleRate : a.timeScale ? a.timeScale : a.sampleRate;
    const uint64_t length = fixed ? size / a.frameBytes : a.frameDuration ? a.frameDuration : 1024;
    const uint64_t step = fixed ? (a.chunkBytes.empty() ? 0 : a.chunkBytes[0] / a.frameBytes) : length;
    if ((a.Aac() || fixed) && scale > 0 && frameSeconds_ > 0 && step > 0) {
        const double unit = double(step) / scale;
        // Pictures left out after a lost key frame keep their time, and so do those lost.
        const uint64_t shown = out_.pictures() - out_.leadingFrames() + out_.timeLost();
        const bool placed = stated >= 0 && PlaceStatedSound(track, scale, stated);
        double d = double(c.ticks) / scale - Placed(shown);
        // The rate varies: the pictures follow the sound beside them.
        if (track == steerTrack_) packet_ = std::max(packet_, double(length) / scale);
        if (c.runStart && track == steerTrack_ && keyed_) d = Steer(c, double(c.ticks) / scale, shown, d);
        uint64_t units = 0;
        // Where a run starts, its time is within a frame of the pictures
        // before it; the mean of that place tells how many frames (chunks)
        // the loss took, to a frame fewer.
        // No run before the loss told its place: it starts with the
        // pictures, as the file does, and keeps their time lost.
        const bool untold = c.offsets == 0 && c.lostKeyed && out_.timeLost() > 0;
        // Untold, a run starts at the decoding time of the picture before it,
        // as the tracks are stored by decoding time.
        const double offset = c.offsets > 0 ? c.offset : -double(reorder_ + 1) * frameSeconds_;
        // Chunks much longer than a picture start steadily against the
        // pictures: over half of one missing is one lost.
        const double least = fixed && unit > 2 * Step() ? 0.5 : 0.75;
        const double want = (offset - d) / unit;
        bool gap = !placed && c.lost && (c.offsets > 0 || untold) && want > least;
        if (gap) units = uint64_t(want + (fixed ? 0.5 : 0.25));
        // Runs of AAC that keep one length (chunks): the loss took the rest
        // of the run it cut, and whole runs beside the pictures it took. The
        // sound itself tells the first part; the pictures' place, how many runs.
        if (!placed && !fixed && c.lost && c.offsets > 0 && c.runStart && c.cut > 0 && c.runs >= kTrustedRuns &&
            c.runLeast >= kChunkRun && c.runMost - c.runLeast <= 1 && c.cut < c.runMost) {
            const uint64_t head = c.runMost - c.cut;
            units = head + uint64_t(std::max(0.0, std::round((want - double(head)) / double(c.runMost)))) * c.runMost;
            gap = units > 0;
        }
        // Runs lost whole beside pictures that lost no time: files are muxed
        // by time, so the runs lost last as long as the runs seen.
        if (uint64_t runs = 0, off = 0; !fixed && gap && WholeRunsLost(c, want, runs, off)) {
            units = runs;
            c.countOff += off;
        }
        if (gap) {
            out_.SoundGap(track, units * step);
            c.ticks += units * step;
            d += double(units) * unit;
            c.lostFrames += units;
            if (fixed) c.chunkBytesLost += units * step * a.frameBytes;
            c.gapped = true;
            c.untold = c.untold || untold;
            // Named once: the walk may have named it with the chunks it counted there.
            for (const auto& range : c.pending)
                if (c.ranges.empty() || c.ranges.back() != range) Name(c, range.first, range.second);
        }
        if (c.lost && units == 0 && !fixed && !placed) c.lostFrames += Estimate(track, c.lostBytes);
        if (c.lost && !gap && !placed) WithPictures(c);
        if (c.runStart) {
            // The run before, where whole (a picture on each side, no loss in it).
            if (c.whole && c.run > 0) {
                c.runLeast = c.runs ? std::min(c.runLeast, c.run) : c.run;
                c.runMost = c.runs ? std::max(c.runMost, c.run) : c.run;
                ++c.runs;
            }
            c.run = 0;
            c.whole = !c.lost;
        }
        // A run's place against the pictures stored before it; sound stored
        // before any picture has none. Chunks of several frames, each track
        // cut at its own lengths, move that place slowly along the file:
        // there the runs next to a loss weigh most.
        if (c.runStart && c.pictureBefore) {
            c.nearest = std::min(c.nearest, d);
            c.farthest = std::max(c.farthest, d);
            if (c.offsets > 0 && !c.lost) c.spread = std::max(c.spread, std::abs(d - c.offset));
            const bool chunks = c.runs > 0 && c.runLeast >= kChunkRun;
            const double n = double(std::min<uint64_t>(c.offsets, chunks ? kNearRuns : 15));
            c.offset = (c.offset * n + d) / (n + 1);
            ++c.offsets;
        }
        c.ticks += length;
    }
    // Fixed-size sound with no gap put in: the chunks the walk counted in the bytes lost.
    if (!c.gapped) {
        c.lostFrames += c.walkChunks;
        c.chunkBytesLost += c.walkBytes;
    }
    if (c.runStart) c.runTicks = 0;
    c.runTicks += length;
    if (scale > 0) c.longestRun = std::max(c.longestRun, double(c.runTicks) / scale);
    ++c.run;
    c.cut = 0;
    c.gaps += c.gapped ? 1 : 0;
    c.gapped = false;
    c.walkChunks = c.walkBytes = 0;
    c.runStart = false;
    c.lost = false;
    c.lostKeyed = false;
    c.lostBytes = 0;
    c.pending.clear();
}

bool Timeline::PlaceStatedSound(size_t track, uint32_t scale, int64_t stated) {
    const ReferenceAudio& a = *sounds_[track];
    const uint32_t own = a.timeScale ? a.timeScale : a.sampleRate;
    SoundClock& c = clocks_[track];
    if (own == 0 || scale == 0) return false;
    const double at = double(stated) / own;
    if (!c.lost) {
        if (std::isnan(soundOrigin_[track])) soundOrigin_[track] = at - double(c.ticks) / scale;
        return false;
    }
    // No packet kept with its time stated: the tracks share the pictures' clock.
    double origin = soundOrigin_[track];
    if (std::isnan(origin)) {
        if (timeOrigin_ == INT64_MIN || frameSeconds_ <= 0) return false;
        origin = double(timeOrigin_) * frameSeconds_;
    }
    const bool fixed = a.Fixed();
    const uint64_t length = fixed ? 1 : a.frameDuration ? a.frameDuration : 1024;
    const int64_t gap = std::llround((at - origin) * scale) - int64_t(c.ticks);
    // Sound kept past its stated time: the header does not tell where it goes.
    if (gap < -int64_t(length) / 2) return false;
    if (gap > 0) {
        out_.SoundGap(track, uint64_t(gap));
        c.ticks += uint64_t(gap);
        c.gapped = true;
        if (fixed) {
            const uint64_t step = a.chunkBytes.empty() ? 0 : a.chunkBytes[0] / a.frameBytes;
            c.chunkBytesLost += uint64_t(gap) * a.frameBytes;
            c.lostFrames += c.walkChunks > 0 ? c.walkChunks : step > 0 ? std::max<uint64_t>(1, (gap + step / 2) / step) : 1;
        } else {
            c.lostFrames += (uint64_t(gap) + length / 2) / length;
        }
        for (const auto& range : c.pending)
            if (c.ranges.empty() || c.ranges.back() != range) Name(c, range.first, range.second);
    }
    return true;
}

void Timeline::WithPictures(SoundClock& c) {
    // Bytes lost with the sound that held pictures whose time is estimated:
    // the sound they held went with the pictures' time, however little the
    // estimate puts in.
    if (timeLosses_.empty()) return;
    const TimeLoss& l = timeLosses_.back();
    if (!l.followed || l.off <= 0) return;
    for (const auto& [from, to] : c.pending)
        if (from < l.to && l.from < to) {
            if (c.ranges.empty() || c.ranges.back() != std::make_pair(from, to)) Name(c, from, to);
            c.withPictures = true;
        }
}

bool Timeline::WholeRunsLost(const SoundClock& c, double want, uint64_t& units, uint64_t& off) const {
    if (!c.lost || !c.runStart || c.cut != 0 || c.runs < kTrustedRuns || c.runLeast < kChunkRun ||
        c.runMost < c.runLeast || out_.timeLost() != c.timeAtLoss || want <= 0)
        return false;
    // As many runs as are nearest `want` at their mean length; where that
    // could be one run more or fewer, the runs do not tell.
    const double mean = double(c.runLeast + c.runMost) / 2;
    const uint64_t runs = std::max<uint64_t>(1, uint64_t(std::llround(want / mean)));
    if (std::abs(want / mean - double(runs)) > 0.25) return false;
    const uint64_t low = runs * c.runLeast, high = runs * c.runMost;
    units = std::clamp<uint64_t>(uint64_t(want + 0.5), low, high);
    off = std::max(units - low, high - units);
    return true;
}

void Timeline::Damaged(size_t from, size_t to) {
    if (damaged_++ < kMaxDamageLines)
        losses.push_back({from, to, "damaged, zeros inside a unit: its picture counts as broken", false});
    else
        ++damageUnlisted;
}

void Timeline::RunsIntoLoss(size_t from, size_t to) {
    // Its own length may have run past its own bytes into the damage.
    if (damaged_++ < kMaxDamageLines)
        losses.push_back({from, to,
                          "kept as a picture, though nothing reads after it: the damage may begin inside it, and it "
                          "counts as after a loss",
                          false});
    else
        ++damageUnlisted;
}

void Timeline::Lose(size_t from, size_t to, const char* what) {
    lossBytes += to - from;
    if (!losses.empty() && losses.back().to == from && losses.back().what == what) {
        losses.back().to = to;
        return;
    }
    losses.push_back({from, to, what, true});
}

bool Timeline::Release() {
    if (leading_) {
        // Pictures the writer leaves out; their place is logged with the rest.
        losses.push_back({leadingFrom_, leadingTo_, "dropped, pictures before the first key frame (sound among them too)", false});
    }
    std::vector<Held> held = std::move(held_);
    held_.clear();
    heldBytes_ = 0;
    for (const Held& h : held) {
        // Sound among the pictures left out, or of an earlier fragment.
        if (h.range != range_ || (leading_ && h.at < leadingTo_)) {
            Lose(h.at, h.at + h.bytes.size(), "left out, sound before the first key frame kept");
            out_.Lost(h.at, h.at + h.bytes.size());
            continue;
        }
        if (!Keep(h.track, h.bytes.data(), h.bytes.size(), h.at)) return false;
    }
    return true;
}

double Timeline::PacketSeconds(size_t track, size_t size) const {
    const ReferenceAudio& a = *sounds_[track];
    if (a.Fixed()) return a.sampleRate > 0 ? double(size / a.frameBytes) / a.sampleRate : 0;
    const uint32_t scale = a.timeScale ? a.timeScale : a.sampleRate;
    return scale > 0 ? double(a.frameDuration ? a.frameDuration : 1024) / scale : 0;
}

bool Timeline::Keep(size_t track, const uint8_t* p, size_t size, size_t at) {
    out_.SoundFrom(at);
    if (track < sounds_.size()) {
        soundKept_[track] = true;
        KeepTime(track, size, StatedAt(track, at));
    }
    if (range_ == keyRange_ && track < sounds_.size()) soundSeconds_[track] += PacketSeconds(track, size);
    // A box after it counts once it ends with no picture given.
    if (keyed_ && range_ != keyRange_ && !keyGroupEnded_ && track < sounds_.size())
        boxSound_[track] += PacketSeconds(track, size);
    if (track < firstLonger_.size() && track < clocks_.size() && firstLonger_[track] > 0) {
        // Fixed-size sound: the gap follows the first packet, which may
        // have been read as one chunk with those after it.
        const size_t head = firstBytes_[track] > 0 && firstBytes_[track] < size ? firstBytes_[track] : size;
        const bool first = out_.TrackAudio(track, p, head);
        if (firstBytes_[track] > 0)
            out_.SoundPause(track, firstLonger_[track]);
        else
            out_.SoundGap(track, firstLonger_[track]);
        clocks_[track].ticks += firstLonger_[track];
        firstLonger_[track] = 0;
        return (head == size || out_.TrackAudio(track, p + head, size - head)) && first;
    }
    return out_.TrackAudio(track, p, size);
}

bool Timeline::Hold(Event::Kind kind, const uint8_t* p, size_t size, size_t track, size_t from, size_t to, bool key,
                    bool idr) {
    if (events_.size() >= kMaxEvents || eventBytes_ + size > kMaxHeldBytes) return false;
    eventBytes_ += size;
    events_.push_back({kind, key, idr, track, from, to, p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
    return true;
}

void Timeline::PlaceStated() {
    if (stated_ < 0 || videoScale_ == 0) return;
    const uint64_t shown = out_.pictures() - out_.leadingFrames() + out_.timeLost();
    const double stated = double(stated_) / videoScale_, placed = Placed(shown);
    if (std::isnan(statedOrigin_)) {
        statedOrigin_ = stated - placed;
        return;
    }
    Shift(stated - statedOrigin_ - placed);
}

double Timeline::Placed(uint64_t shown) const { return double(shown) * frameSeconds_ + shift_; }

double Timeline::Step() const {
    if (statedStep_ > 0) return statedStep_;
    return steerTrack_ != SIZE_MAX && rate_ > 0 ? rate_ : frameSeconds_;
}

void Timeline::Shift(double seconds) {
    if (videoScale_ == 0 || seconds == 0) return;
    shiftTarget_ += seconds;
    const int64_t ticks = std::llround(shiftTarget_ * videoScale_) - shiftTicks_;
    if (ticks == 0) return;
    shiftTicks_ += ticks;
    shift_ = double(shiftTicks_) / videoScale_;
    if (range_ == keyRange_) pictureSeconds_ += double(ticks) / videoScale_;
    out_.ShiftTime(ticks);
}

double Timeline::Steer(const SoundClock& c, double sound, uint64_t shown, double d) {
    // Bytes lost since its last packet: the sound's time there is being told
    // by the pictures', not the other way round.
    if (c.lost || shown == 0) {
        marks_.clear();
        return d;
    }
    // The file's own headers state how long a picture lasts.
    if (statedStep_ > 0) return d;
    // A run starts after the picture before it: how long after, from the
    // first run, when the first picture lies at its time.
    const double after = d + Step();
    if (!lagKnown_) {
        lag_ = after;
        lagKnown_ = true;
    }
    // A picture lasts as long as the sound over the last pictures, within
    // the reference's shortest and longest.
    marks_.push_back({shown, sound});
    while (marks_.size() > 2 && shown - marks_[1].pictures >= kSteerPictures) marks_.pop_front();
    if (shown >= marks_.front().pictures + kSteerPictures / 4)
        rate_ = std::clamp((sound - marks_.front().sound) / double(shown - marks_.front().pictures), shortest_, longest_);
    // Further from the sound than half a picture or a packet of sound:
    // the pictures move to the sound.
    const double apart = after - lag_;
    if (std::abs(apart) > std::max(Step() / 2, packet_)) {
        Shift(apart);
        ++steered_;
        return d - apart;
    }
    return d;
}
