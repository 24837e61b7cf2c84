#include "repair/engine/track_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/sequence_set.h"
#include "repair/engine/order_count.h"
#include "repair/engine/picture_order.h"

namespace {

constexpr uint8_t kMpeg4Audio = 0x40;
constexpr uint32_t kAacFrameSamples = 1024;
// Pictures held back to learn the display order; more than any stream reorders.
constexpr size_t kReorderWindow = 32;
// Pictures a decoder's buffer holds at most, of either codec.
constexpr size_t kMaxReorder = 16;
// Audio frames kept before the first picture; more are left out.
constexpr size_t kMaxEarlyAudio = 1 << 16;

}  // namespace

namespace {
std::vector<const ReferenceAudio*> AacOnly(const ReferenceAudio* audio) {
    if (audio && audio->Aac()) return {audio};
    return {};
}

QivMp4PcmFormat PcmFormat(FixedSound f) {
    switch (f) {
        case FixedSound::S16LE: return kQivMp4PcmS16LE;
        case FixedSound::S16BE: return kQivMp4PcmS16BE;
        case FixedSound::S8: return kQivMp4PcmS8;
        case FixedSound::U8: return kQivMp4PcmU8;
        case FixedSound::S24LE: return kQivMp4PcmS24LE;
        case FixedSound::S24BE: return kQivMp4PcmS24BE;
        case FixedSound::S32LE: return kQivMp4PcmS32LE;
        case FixedSound::S32BE: return kQivMp4PcmS32BE;
        case FixedSound::F32LE: return kQivMp4PcmF32LE;
        case FixedSound::F32BE: return kQivMp4PcmF32BE;
        case FixedSound::F64LE: return kQivMp4PcmF64LE;
        case FixedSound::F64BE: return kQivMp4PcmF64BE;
        case FixedSound::MuLaw: return kQivMp4PcmMuLaw;
        case FixedSound::ALaw: return kQivMp4PcmALaw;
        case FixedSound::None: break;
    }
    return QivMp4PcmFormat(0);
}

// A byte of silence of fixed-size sound.
uint8_t SilenceByte(FixedSound f) {
    switch (f) {
        case FixedSound::U8: return 0x80;
        case FixedSound::MuLaw: return 0xFF;
        case FixedSound::ALaw: return 0xD5;
        default: return 0;
    }
}

// Samples of silence put in for fixed-size sound lost, at most; and a block's.
constexpr uint64_t kMaxSilenceSeconds = 3600;
constexpr uint64_t kSilenceBlock = 4096;
}  // namespace

TrackWriter::TrackWriter(std::string path, const ReferenceVideo& video, const ReferenceAudio* audio)
    : TrackWriter(std::move(path), video, AacOnly(audio)) {}

TrackWriter::TrackWriter(std::string path, const ReferenceVideo& video, std::vector<const ReferenceAudio*> sounds)
    : path_(std::move(path)), video_(video), reorderDelay_(video.reorderDelay) {
    for (const ReferenceAudio* a : sounds)
        if (a != nullptr && (a->Aac() || a->Fixed())) sounds_.push_back(a);
    // Order counts are read even where the reference shows no reordering: a
    // decoder shows pictures by them.
    order_ = std::make_unique<PictureOrder>(video_.hevc, video_.config);
    if (!order_->Ready()) order_.reset();
    // Where the counts wrap: the same for every sequence set, else not known.
    for (const auto& sps : video_.parameterSets[video_.hevc ? 1 : 0].entries) {
        SequenceFacts f;
        const int64_t wrap = ReadSequenceFacts(video_.hevc ? 3 : 2, sps.data(), sps.size(), f) && f.orderBits > 0
                                 ? int64_t(1) << f.orderBits : 0;
        orderWrap_ = orderWrap_ == -1 ? wrap : orderWrap_ == wrap ? wrap : 0;
    }
    orderWrap_ = std::max<int64_t>(orderWrap_, 0);
    // Counts carried in slice headers can be raised there.
    if (order_) {
        const size_t sps = video_.hevc ? 1 : 0;
        sliceCounts_ = std::make_unique<SliceOrderCounts>(video_.hevc, video_.parameterSets[sps].entries,
                                                          video_.parameterSets[sps + 1].entries);
        if (sliceCounts_->Range() == 0) sliceCounts_.reset();
    }
    bool stated = true;
    for (const auto& sps : video_.parameterSets[video_.hevc ? 1 : 0].entries)
        if (SequenceFacts f; ReadSequenceFacts(video_.hevc ? 3 : 2, sps.data(), sps.size(), f)) {
            stated = stated && f.reorder >= 0;
            statedReorder_ = std::max(statedReorder_, f.reorder);
            countWrap_ = countWrap_ == 0 ? f.countWrap : std::min(countWrap_, f.countWrap);
            // A set that lets the decoder hold pictures back: the stream may
            // reorder them though the reference's first samples do not.
            if (f.reorder > 0) reorderDelay_ = std::max<uint64_t>(reorderDelay_, uint64_t(f.reorder));
        }
    if (!stated) statedReorder_ = -1;
    reordered_ = video_.reordered || reorderDelay_ > video_.reorderDelay;
}

bool TrackWriter::Unwrap(int64_t& order, bool known, bool idr, bool lost) {
    if (idr) unwrapping_ = false;
    else if (lost) unwrapping_ = true;
    if (!known) return false;
    bool wrapped = false;
    // After a loss the parser reads a count's high part against the last
    // picture it kept for reference, from before the loss: a count that
    // jumps more than half the wrap from the one before it goes back beside it.
    if (unwrapping_ && lastOrderKnown_ && orderWrap_ > 0) {
        const int64_t half = orderWrap_ / 2, d = order - lastOrder_;
        if (d > half || d < -half) {
            const int64_t d0 = d + half;
            const int64_t turns = d0 >= 0 ? d0 / orderWrap_ : -((-d0 + orderWrap_ - 1) / orderWrap_);
            order -= turns * orderWrap_;
            wrapped = turns != 0;
        }
    }
    lastOrder_ = order;
    lastOrderKnown_ = true;
    return wrapped;
}

TrackWriter::~TrackWriter() {
    if (file_) {
        MP4Close(file_, 0);
        file_ = nullptr;
        Remove();
    }
}

void TrackWriter::Discard(bool closed) {
    if (!closed && file_) {
        errno = 0;
        MP4Close(file_, 0);
        // The first write that failed left its reason with the file.
        if (writeError_ == 0) writeError_ = errno;
    }
    file_ = nullptr;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    writtenBytes_ = ec ? 0 : int64_t(size);
    Remove();
}

void TrackWriter::Remove() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

bool TrackWriter::Open() {
    bool fixed = false;
    for (const ReferenceAudio* a : sounds_) fixed = fixed || a->Fixed();
    file_ = MP4Create(path_.c_str(), fixed ? kQivMp4QuickTime : 0);
    if (!file_) return false;
    const ReferenceVideo& v = video_;
    MP4SetTimeScale(file_, v.timeScale);
    const auto& sets = v.parameterSets;
    const uint8_t lengthSizeMinusOne = uint8_t(v.lengthSize - 1);
    auto add = [&](auto fn, const std::vector<uint8_t>& set) {
        return set.size() <= 0xFFFF && fn(file_, videoTrack_, set.data(), uint16_t(set.size()));
    };
    bool ok = true;
    if (!v.hevc) {
        videoTrack_ = MP4AddH264VideoTrack(file_, v.timeScale, v.frameDuration, v.width, v.height, v.profile,
                                           v.compatibility, v.level, lengthSizeMinusOne);
        for (const auto& e : sets[0].entries) ok = ok && add(MP4AddH264SequenceParameterSet, e);
        for (const auto& e : sets[1].entries) ok = ok && add(MP4AddH264PictureParameterSet, e);
    } else {
        videoTrack_ = MP4AddH265VideoTrack(file_, v.timeScale, v.frameDuration, v.width, v.height, 0);
        ok = videoTrack_ != 0 && MP4SetVideoNalLengthSize(file_, videoTrack_, lengthSizeMinusOne);
        for (const auto& e : sets[0].entries) ok = ok && add(MP4AddH265VideoParameterSet, e);
        for (const auto& e : sets[1].entries) ok = ok && add(MP4AddH265SequenceParameterSet, e);
        for (const auto& e : sets[2].entries) ok = ok && add(MP4AddH265PictureParameterSet, e);
    }
    if (videoTrack_ == 0 || !ok) return false;
    if (pictureStart_ > 0 && !MP4SetTrackStart(file_, videoTrack_, pictureStart_)) return false;
    const std::array<int32_t, 9> identity = ReferenceVideo{}.matrix;
    if (v.matrix != identity && !MP4SetTrackMatrix(file_, videoTrack_, v.matrix.data())) return false;
    for (const ReferenceAudio* sound : sounds_) {
        const ReferenceAudio& a = *sound;
        if (a.Fixed()) {
            const QivMp4Track track = MP4AddPcmAudioTrack(file_, a.sampleRate, a.channels, PcmFormat(a.fixed));
            if (track == 0) return false;
            soundTracks_.push_back(track);
            continue;
        }
        const uint32_t scale = a.timeScale ? a.timeScale : a.sampleRate;
        const uint32_t duration = a.frameDuration ? a.frameDuration : kAacFrameSamples;
        const QivMp4Track track = MP4AddAudioTrack(file_, scale, duration, kMpeg4Audio);
        if (track == 0 || !MP4SetTrackESConfiguration(file_, track, a.config.data(), uint32_t(a.config.size())) ||
            !MP4SetAudioFormat(file_, track, a.sampleRate ? a.sampleRate : scale, std::clamp<uint16_t>(a.channels, 1, 64)))
            return false;
        const size_t k = soundTracks_.size();
        if (k < skips_.size() && skips_[k] > 0 && !MP4SetTrackSkip(file_, track, skips_[k])) return false;
        soundTracks_.push_back(track);
    }
    return true;
}

void TrackWriter::CheckLast() {
    if (!lastHeld_) return;
    // Each run of pictures is checked as soon as the next key frame is written.
    if (!check_) check_ = std::make_unique<DecodeCheck>(video_, stop_, threads_);
    checkedSources_.push_back(lastSource_);
    check_->Picture(std::move(lastBytes_), lastSize_, lastKey_, lastIdr_, lastLost_, lastCut_);
    lastBytes_ = {};
    lastHeld_ = false;
}

DecodeCount TrackWriter::CancelCheck() {
    if (!check_) return {};
    check_->Cancel();
    decoded_ = check_->Finish();
    return decoded_;
}

void TrackWriter::Lost(size_t, size_t) {
    lost_ = true;
    if (last_ == Last::Written && lastHeld_) lastCut_ = true;
    // Pictures decoded after the last picture given, shown before it, may
    // have been lost here, though sound lay between.
    LostUnreferenced();
    if (last_ == Last::Queued)
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
            if (!it->audio) {
                it->cut = true;
                break;
            }
    last_ = Last::Other;
}

void TrackWriter::LostUnreferenced() {
    if (queuedLast_)
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
            if (!it->audio) {
                it->lossNext = true;
                break;
            }
}

bool TrackWriter::WriteVideo(const uint8_t* p, size_t n, bool key, bool idr, bool lost, bool cut, uint64_t offsetFrames,
                             uint64_t gap, int64_t shift) {
    if (failed_) return false;
    errno = 0;
    if (!file_ && !Open()) {
        if (!file_) writeError_ = errno;  // the file could not be created
        failed_ = true;
        return false;
    }
    // Time lost before it: the picture before lasts longer.
    uint64_t advance = 0;
    if (gap > 0 && videoFrames_ > 0 && gap <= UINT32_MAX) {
        advance = gap * video_.frameDuration;
        lastDuration_ += advance;
        decodeFrames_ += gap;
    }
    // Moved by the sound beside it: the picture before lasts that much longer
    // or shorter, never less than a quarter of a frame.
    int64_t retime = 0;
    if (videoFrames_ > 0 && (shift != 0 || carriedShift_ != 0)) {
        int64_t ticks = shift + carriedShift_;
        const int64_t least = -int64_t(lastDuration_) + std::max<int64_t>(1, video_.frameDuration / 4);
        carriedShift_ = ticks < least ? ticks - least : 0;
        retime = std::max(ticks, least);
        lastDuration_ = uint64_t(int64_t(lastDuration_) + retime);
    }
    // The file's edit starts at the first picture written: none is shown before it.
    if (videoFrames_ == 0)
        firstShown_ = offsetFrames;
    else if (decodeFrames_ + offsetFrames < firstShown_)
        offsetFrames = firstShown_ - decodeFrames_;
    if (n > UINT32_MAX) {
        failed_ = true;
        return false;
    }
    const uint64_t offset = offsetFrames * video_.frameDuration;
    shownFrame_ = int64_t(decodeFrames_ + offsetFrames);
    if (held_.empty()) {
        if (!PutVideo(p, n, advance, retime, offset, key)) return false;
    } else {
        // Behind sound held: it goes to the file after it.
        Held h;
        h.video = true;
        h.bytes.assign(p, p + n);
        h.advance = advance, h.retime = retime, h.offset = offset, h.key = key;
        held_.push_back(std::move(h));
        heldBytes_ += n;
    }
    ++videoFrames_;
    ++decodeFrames_;
    lastDuration_ = video_.frameDuration;
    CheckLast();
    lastSource_ = std::exchange(writeSource_, SIZE_MAX);
    lastBytes_.resize(n + DecodeCheck::kPadding);
    std::copy(p, p + n, lastBytes_.begin());
    lastSize_ = n;
    lastKey_ = key, lastIdr_ = idr, lastLost_ = lost, lastCut_ = cut, lastHeld_ = true;
    if (!ReleaseSound(false)) return false;
    if (!earlyAudio_.empty()) {
        // Sound found before the first picture goes right after it.
        auto early = std::move(earlyAudio_);
        earlyAudio_.clear();
        for (const auto& [track, a] : early)
            if (!WriteSound(track, a.data(), a.size(), 0)) return false;
    }
    return true;
}

bool TrackWriter::PutVideo(const uint8_t* p, size_t n, uint64_t advance, int64_t retime, uint64_t offset, bool key) {
    if ((advance > 0 && !MP4AdvanceTrack(file_, videoTrack_, advance)) ||
        (retime != 0 && !MP4RetimeTrack(file_, videoTrack_, retime)) ||
        !MP4WriteSample(file_, videoTrack_, p, uint32_t(n), kQivMp4FixedDuration, offset, key)) {
        failed_ = true;
        return false;
    }
    return true;
}

void TrackWriter::SoundGap(size_t track, uint64_t ticks) {
    if (track >= sounds_.size() || !(sounds_[track]->Aac() || sounds_[track]->Fixed())) return;
    if (gaps_.size() < sounds_.size()) gaps_.resize(sounds_.size(), 0);
    gaps_[track] += ticks;
}

void TrackWriter::SoundPause(size_t track, uint64_t ticks) {
    if (track >= sounds_.size()) return;
    SoundGap(track, ticks);
    if (pauses_.size() < sounds_.size()) pauses_.resize(sounds_.size(), 0);
    pauses_[track] += ticks;
}

bool TrackWriter::WriteAudio(size_t track, const uint8_t* p, size_t n, uint64_t gap, size_t at) {
    if (failed_) return false;
    if (videoFrames_ == 0) return WriteSound(track, p, n, gap);
    Held h;
    h.track = track;
    h.bytes.assign(p, p + n);
    h.gap = gap, h.at = at, h.before = videoFrames_;
    held_.push_back(std::move(h));
    heldBytes_ += n;
    return ReleaseSound(false);
}

bool TrackWriter::ReleaseSound(bool end) {
    const uint64_t given = check_ ? check_->given() : 0;
    // IDR ids that begin anew may follow bytes lost: only the encoder's SEI
    // again or sets that differ leave the sound out.
    const std::optional<uint64_t> other = check_ && check_->otherWhy() != RecordingStart::Reason::kIdrId
                                              ? check_->otherFrom()
                                              : std::nullopt;
    const int64_t candidate = check_ ? check_->otherCandidate() : -1;
    while (!held_.empty()) {
        Held& h = held_.front();
        if (h.video) {
            if (!PutVideo(h.bytes.data(), h.bytes.size(), h.advance, h.retime, h.offset, h.key)) return false;
        } else if (other && *other <= h.before) {
            // Sound after the last picture before another recording's first is
            // not known to be the file's.
            if (otherSound_.size() < sounds_.size()) otherSound_.resize(sounds_.size());
            OtherSound& o = otherSound_[h.track];
            const ReferenceAudio& a = *sounds_[h.track];
            const uint32_t scale = a.timeScale ? a.timeScale : a.sampleRate;
            o.seconds += a.Fixed() ? (a.frameBytes && a.sampleRate ? double(h.bytes.size() / a.frameBytes) / a.sampleRate : 0)
                                   : (scale ? double(a.frameDuration ? a.frameDuration : 1024) / scale : 0);
            ++o.packets;
            o.bytes += h.bytes.size();
            o.from = std::min(o.from, h.at);
        } else {
            const bool judged = end || given > h.before;
            const bool awaited = candidate >= 0 && uint64_t(candidate) <= h.before;
            if ((!judged || awaited) && !end && heldBytes_ <= kMaxHeldSound) break;
            if (!WriteSound(h.track, h.bytes.data(), h.bytes.size(), h.gap)) return false;
        }
        heldBytes_ -= h.bytes.size();
        held_.pop_front();
    }
    return true;
}

bool TrackWriter::WriteSound(size_t track, const uint8_t* p, size_t n, uint64_t gap) {
    if (failed_) return false;
    if (videoFrames_ == 0) {
        if (earlyAudio_.size() < kMaxEarlyAudio)
            earlyAudio_.emplace_back(track, std::vector<uint8_t>(p, p + n));
        else
            ++audioDropped_;
        return true;
    }
    // A block of fixed-size sound lasts as many samples as it holds.
    const ReferenceAudio& a = *sounds_[track];
    const uint64_t duration = a.Fixed() ? n / a.frameBytes : kQivMp4FixedDuration;
    if (a.Fixed() && (n % a.frameBytes != 0 || duration == 0)) {
        ++audioDropped_;
        return true;
    }
    if (soundTicks_.size() < sounds_.size()) soundTicks_.resize(sounds_.size(), 0), silence_.resize(sounds_.size());
    if (gap > 0 && a.Fixed()) {
        // A QuickTime track of fixed-size sound has no gaps: silence keeps
        // its time, before its first packet too.
        std::vector<uint8_t> silence(size_t(std::min(gap, kSilenceBlock)) * a.frameBytes, SilenceByte(a.fixed));
        const uint64_t written = std::min(gap, kMaxSilenceSeconds * a.sampleRate);
        Silence& told = silence_[track];
        const uint64_t paused = track < pauses_.size() ? std::min(written, pauses_[track]) : 0;
        if (paused > 0) pauses_[track] -= paused, told.paused += paused;
        if (written > paused) {
            told.samples += written - paused;
            if (told.runs++ < kSilenceRunsNamed) told.at.push_back({soundTicks_[track], soundTicks_[track] + written});
        }
        soundTicks_[track] += written;
        for (uint64_t left = written; left > 0;) {
            const uint64_t samples = std::min(left, kSilenceBlock);
            if (!MP4WriteSample(file_, soundTracks_[track], silence.data(), uint32_t(samples * a.frameBytes), samples, 0,
                                true)) {
                failed_ = true;
                return false;
            }
            left -= samples;
        }
    } else if (gap > 0) {
        // Before the track's first packet too: it starts that much later.
        if (!MP4AdvanceTrack(file_, soundTracks_[track], gap)) {
            failed_ = true;
            return false;
        }
        soundTicks_[track] += gap;
    }
    if (!MP4WriteSample(file_, soundTracks_[track], p, uint32_t(n), duration, 0, true)) {
        failed_ = true;
        return false;
    }
    soundTicks_[track] += duration;
    ++audioFrames_;
    return true;
}

TrackWriter::Pending TrackWriter::Hold(const uint8_t* p, size_t n) {
    Pending e;
    if (!spare_.empty()) {
        e.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    e.bytes.resize(n + PictureOrder::kPadding);
    std::copy(p, p + n, e.bytes.begin());
    std::fill(e.bytes.begin() + std::ptrdiff_t(n), e.bytes.end(), 0);
    e.n = uint32_t(n);
    return e;
}

bool TrackWriter::TrackAudio(size_t track, const uint8_t* p, size_t size) {
    last_ = Last::Other;
    if (failed_) return true;
    if (track >= sounds_.size() || size == 0 || size > UINT32_MAX) return true;
    uint64_t gap = 0;
    if (track < gaps_.size()) std::swap(gap, gaps_[track]);
    if (!queue_.empty()) {
        Pending e = Hold(p, size);
        e.audio = true;
        e.track = track;
        e.gap = gap;
        e.at = soundAt_;
        queue_.push_back(std::move(e));
        return true;
    }
    WriteAudio(track, p, size, gap, soundAt_);  // a failure ends the file, not the walk
    return true;
}

bool TrackWriter::AddVideo(const uint8_t* p, size_t n, bool key, bool idr) {
    if (!failed_) {
        PlaceVideo(p, n, key, idr);
        return true;
    }
    ++pictures_;
    seenKey_ = seenKey_ || key;
    if (!seenKey_) ++leading_;
    return true;
}

bool TrackWriter::PlaceVideo(const uint8_t* p, size_t n, bool key, bool idr) {
    const size_t source = std::exchange(sourceNext_, SIZE_MAX);
    placeFrom_ = source;
    placeTo_ = std::exchange(sourceNextEnd_, SIZE_MAX);
    if (onPicture) onPicture(p, n);
    ++pictures_;
    last_ = Last::Other;
    queuedLast_ = false;
    seenKey_ = seenKey_ || key;
    if (!seenKey_) {
        ++leading_;
        return true;
    }
    if (n == 0 || n > UINT32_MAX) return true;
    const bool lost = lost_;
    lost_ = false;
    if (!order_) {
        last_ = Last::Written;
        const uint64_t gap = std::exchange(pendingGap_, 0);
        writeSource_ = source;
        return WriteVideo(p, n, key, idr, lost, false, 0, gap, std::exchange(pendingShift_, 0));
    }
    if (idr) {
        NewOrder();
        orphaned_ = false;
        raising_ = false;
    }
    Pending e = Hold(p, n);
    e.key = key;
    e.idr = idr;
    e.lost = lost;
    e.source = source;
    e.order = order_->Count(e.bytes.data(), n, e.orderKnown);
    e.serial = pictures_;
    if (lost) lossSerial_ = e.serial;
    // A count whose high part the parser read against a picture before the
    // loss: a decoder shows it out of place among those before, as it cannot
    // know its group; left out up to the next key frame, its time kept.
    if (Unwrap(e.order, e.orderKnown, idr, lost) && !key) orphaned_ = true;
    // A run whose counts are raised ends where one of its pictures is left
    // out or cannot be raised.
    if (raising_ && (orphaned_ || !RaiseCounts(e, raiseDelta_, raiseBy_))) {
        raising_ = false;
        orphaned_ = orphaned_ || !key;
    } else if (raising_ && runListed_) {
        CountRaised(+1);
    }
    if (const LostRange lostRange = std::exchange(lostRange_, {});
        lostRange.given && !key && !orphaned_ && Restarted(e.order, e.orderKnown, lostRange)) {
        // Where a key frame may lie in the loss, or the count is read whole,
        // its order started anew: left out. Else its group's key frame may
        // be whole and the count gone round its range: kept, raised.
        if (lostRange.keyIn || Told(e.orderKnown, lostRange) || !StartRaise(e)) orphaned_ = true;
        if (orphaned_ && raising_) {
            if (runListed_) CountRaised(-1);
            raising_ = false;
        }
    }
    if (orphaned_ && !key) {
        // Left out, its time kept.
        LeaveOut(e);
        ++orphans_;
        ++pendingGap_;
        spare_.push_back(std::move(e.bytes));
        return true;
    }
    if (e.orderKnown && counts_.count(e.order) > 0) {
        // A count given before since the last refresh: the group went on after
        // its key frame was lost, and no timing puts its pictures in display
        // order. A key frame starts an order of its own.
        if (!key) {
            orphaned_ = true;
            LeaveOut(e);
            ++orphans_;
            ++pendingGap_;
            spare_.push_back(std::move(e.bytes));
            return true;
        }
        NewOrder();
    }
    // Every picture decoded before a key frame is shown before it: a lower
    // count (a damaged header, or a count started anew) opens an order of its
    // own, so that no picture before it moves behind it.
    if (e.orderKnown && key && !counts_.empty() && e.order < highest_) NewOrder();
    if (orphaned_) {
        // A key frame after left-out pictures: those after it are ordered among themselves.
        NewOrder();
        orphaned_ = false;
    }
    // No decoder holds back more pictures than its buffer has room for, nor
    // more than the sequence set states: a count that shows a picture before
    // more of those decoded before it is damaged, and the picture keeps its
    // place in decoding order.
    const size_t held = statedReorder_ >= 0 ? size_t(statedReorder_) : kMaxReorder;
    if (e.orderKnown && !key && ShownLater(e.order) > held) e.orderKnown = false;
    if (e.orderKnown) {
        counts_.insert(e.order);
        highest_ = std::max(highest_, e.order);
    }
    e.sequence = sequence_;
    if (!started_) {
        // A first key frame that refreshes nothing: the file's start is lost.
        started_ = true;
        openStart_ = !idr && e.orderKnown;
        startOrder_ = e.order;
        startSequence_ = e.sequence;
    } else if (openStart_ && key) {
        openStart_ = false;
    } else if (openStart_ && e.orderKnown && e.sequence == startSequence_ && e.order < startOrder_) {
        // Shown before the first key frame kept, from pictures lost before
        // it: left out with those, as no picture is shown before the first.
        ++leading_;
        ++shownBeforeStart_;
        spare_.push_back(std::move(e.bytes));
        return true;
    }
    e.videoGap = std::exchange(pendingGap_, 0);
    e.videoShift = std::exchange(pendingShift_, 0);
    if (!reordered_) {
        last_ = Last::Written;
        writeSource_ = e.source;
        const bool written = WriteVideo(e.bytes.data(), e.n, key, idr, e.lost, false, 0, e.videoGap, e.videoShift);
        spare_.push_back(std::move(e.bytes));
        return written;
    }
    queue_.push_back(std::move(e));
    last_ = Last::Queued;
    queuedLast_ = true;
    ++queuedVideo_;
    while (queuedVideo_ > kReorderWindow)
        if (!WriteFront()) return false;
    return true;
}

bool TrackWriter::StartRaise(Pending& e) {
    if (!sliceCounts_ || !e.orderKnown || counts_.empty()) return false;
    const int64_t step = CountStep(), range = sliceCounts_->Range();
    const int64_t depth = int64_t(ReorderDepth());
    // The first picture after the loss reads just above the highest count
    // before it, above it too those decoded after it and shown before it (no
    // more than the reorder depth); a decoder reads it against a picture
    // before the loss, within half the range of it.
    if (step <= 0 || range <= 0 || step * (2 * depth + 1) >= range / 2) return false;
    const int64_t target = highest_ + step * (depth + 1);
    uint32_t carried = 0;
    if (!sliceCounts_->ReadSample(e.bytes.data(), e.n, video_.lengthSize, carried)) return false;
    // Within a run raised already (no refresh since an earlier loss), on top of that raise.
    const int64_t by = target - e.order;
    const uint32_t delta = uint32_t((((target - int64_t(carried)) % range) + range) % range);
    if (!RaiseCounts(e, delta, by)) return false;
    // It was counted in the run before, raised by that run's amount alone.
    if (raising_ && runListed_) CountRaised(-1);
    raiseBy_ = raising_ ? raiseBy_ + by : by;
    raiseDelta_ = raising_ ? uint32_t((raiseDelta_ + delta) % uint32_t(range)) : delta;
    raising_ = true;
    runListed_ = raised_.size() < kRaisedNamed;
    if (runListed_)
        raised_.push_back({raiseDelta_, uint32_t(range), 1, placeFrom_, placeTo_, placeTo_, videoFrames_ + queuedVideo_});
    ++raisedRuns_;
    return true;
}

void TrackWriter::CountRaised(int by) {
    Raised& r = raised_.back();
    if (by > 0) {
        r.toBefore = r.to;
        r.to = placeTo_;
        ++r.pictures;
    } else {
        // The picture counted last is not in the run after all.
        r.to = r.toBefore;
        --r.pictures;
    }
}

bool TrackWriter::RaiseCounts(Pending& e, uint32_t delta, int64_t by) {
    std::vector<uint8_t> bytes;
    if (!sliceCounts_->RaiseSample(e.bytes.data(), e.n, video_.lengthSize, delta, bytes) || bytes.size() > UINT32_MAX)
        return false;
    e.n = uint32_t(bytes.size());
    bytes.resize(bytes.size() + PictureOrder::kPadding, 0);
    e.bytes = std::move(bytes);
    if (e.orderKnown) e.order += by;
    return true;
}

int64_t TrackWriter::CountStep() const {
    std::vector<int64_t> counts(counts_.begin(), counts_.end());
    std::sort(counts.begin(), counts.end());
    int64_t step = 0;
    for (size_t i = 1; i < counts.size(); ++i)
        if (step == 0 || counts[i] - counts[i - 1] < step) step = counts[i] - counts[i - 1];
    return step > 0 && (countStep_ == 0 || step < countStep_) ? step : countStep_;
}

bool TrackWriter::Told(bool known, const LostRange& lost) const {
    // An order going on past the most pictures lost is read whole, not
    // modulo the count range.
    const int64_t step = CountStep();
    return known && !counts_.empty() && step > 0 && countWrap_ > 0 && lost.most < countWrap_ &&
           uint64_t(step) * (lost.most + ReorderDepth()) < countWrap_ / 2;
}

bool TrackWriter::Restarted(int64_t order, bool known, const LostRange& lost) const {
    // Where the count is read whole, one short of the order going on past
    // the fewest pictures lost started anew: pictures decoded after the loss
    // are shown no more than the reorder depth before where it left off.
    const uint64_t depth = ReorderDepth();
    if (lost.least <= depth || !known || counts_.empty()) return false;
    if (Told(known, lost)) return order < highest_ + CountStep() * int64_t(lost.least - depth);
    // Else one below the highest count before the loss: no picture decoded
    // that far after those is shown before them, yet a decoder would show
    // it, and the rest of its group, before them.
    return order < highest_;
}

size_t TrackWriter::ShownLater(int64_t order) const {
    size_t n = 0;
    for (const auto& [sequence, o] : shown_) n += sequence == sequence_ && o > order ? 1 : 0;
    for (const Pending& q : queue_) n += !q.audio && q.orderKnown && q.sequence == sequence_ && q.order > order ? 1 : 0;
    return n;
}

// Display position minus decoding position of the queued picture at `index`:
// pictures decoded later but shown earlier, less those decoded earlier but
// shown later.
int64_t TrackWriter::DisplayShift(size_t index) const {
    const Pending& e = queue_[index];
    if (!e.orderKnown) return 0;
    int64_t shift = 0;
    for (size_t i = index + 1; i < queue_.size(); ++i) {
        const Pending& o = queue_[i];
        if (!o.audio && o.orderKnown && o.sequence == e.sequence && o.order < e.order) ++shift;
    }
    for (size_t i = 0; i < index; ++i) {
        const Pending& o = queue_[i];
        if (!o.audio && o.orderKnown && o.sequence == e.sequence && o.order > e.order) --shift;
    }
    for (const auto& [sequence, order] : shown_)
        if (sequence == e.sequence && order > e.order) --shift;
    // Pictures decoded after it, shown before it, left out with their time kept.
    // No loss between: pictures before a loss may carry counts like theirs
    // from an order read modulo its range.
    for (const LeftOut& o : leftOut_)
        shift += o.sequence == e.sequence && o.order < e.order && o.serial > e.serial && o.loss <= e.serial ? 1 : 0;
    // Pictures lost before it, shown after it.
    if (e.sequence == lostSequence_)
        for (const int64_t order : lostAbove_) shift -= order > e.order ? 1 : 0;
    return shift;
}

void TrackWriter::HolesAfterLoss() {
    const Pending& e = queue_.front();
    if (!e.lost) return;
    lostAbove_.clear();
    lostSequence_ = UINT64_MAX;
    if (!e.orderKnown || e.key || e.videoGap == 0) return;
    int64_t lowest = INT64_MAX;
    std::vector<int64_t> orders;
    for (const auto& [sequence, order] : shown_)
        if (sequence == e.sequence) {
            lowest = std::min(lowest, order);
            orders.push_back(order);
        }
    if (lowest == INT64_MAX) return;
    // No picture decoded after the queue is shown before those more than the
    // deepest reorder ahead of its end; the holes lie below their counts.
    // Another loss in the queue ends the pictures that tell.
    size_t video = 0;
    for (const Pending& q : queue_) video += q.audio ? 0 : 1;
    // At the end no picture comes after them, nor after the last of their
    // order where a new one begins.
    const size_t telling = finishing_ ? video : video > kMaxReorder ? video - kMaxReorder : 0;
    int64_t top = INT64_MIN, highest = INT64_MIN;
    for (size_t i = 0, n = 0; i < queue_.size(); ++i) {
        const Pending& q = queue_[i];
        if (q.audio) continue;
        if (n > 0 && q.sequence != e.sequence) {
            top = highest;
            break;
        }
        if (n > 0 && q.lost) return;
        if (q.cut || q.lossNext) return;
        if (q.orderKnown) {
            orders.push_back(q.order);
            highest = std::max(highest, q.order);
            if (n < telling) top = std::max(top, q.order);
        }
        if (++n >= video) break;
    }
    std::sort(orders.begin(), orders.end());
    orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
    int64_t step = countStep_;
    for (size_t i = 1; i < orders.size(); ++i)
        if (step <= 0 || orders[i] - orders[i - 1] < step) step = orders[i] - orders[i - 1];
    if (step <= 0 || top == INT64_MIN) return;
    // Nearest the pictures after the loss first: a hole further down may be
    // an earlier loss's. No further than the pictures held and written span.
    const uint64_t most = std::min<uint64_t>(e.videoGap, kMaxReorder);
    for (int64_t h = top - step, k = 0; h > lowest && k < int64_t(orders.size() + most) && lostAbove_.size() < most;
         h -= step, ++k)
        if (!std::binary_search(orders.begin(), orders.end(), h)) lostAbove_.push_back(h);
    lostSequence_ = e.sequence;
}

size_t TrackWriter::MissingBefore(size_t index) const {
    const Pending& e = queue_[index];
    if (!e.orderKnown || e.key) return 0;
    // The counts of its order, and of them those of the pictures decoded before it.
    std::vector<int64_t> orders;
    int64_t below = INT64_MIN;
    for (const auto& [sequence, order] : shown_)
        if (sequence == e.sequence) {
            orders.push_back(order);
            if (order < e.order) below = std::max(below, order);
        }
    for (size_t i = 0; i < queue_.size(); ++i) {
        const Pending& o = queue_[i];
        if (o.audio || !o.orderKnown || o.sequence != e.sequence) continue;
        orders.push_back(o.order);
        if (i < index && o.order < e.order) below = std::max(below, o.order);
    }
    std::sort(orders.begin(), orders.end());
    orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
    // The step of the counts from one picture to the next: the least seen,
    // in the orders before too (an order cut short may hold two pictures).
    int64_t step = countStep_;
    for (size_t i = 1; i < orders.size(); ++i)
        if (step <= 0 || orders[i] - orders[i - 1] < step) step = orders[i] - orders[i - 1];
    if (step <= 0 || below == INT64_MIN) return 0;
    // Places between the last picture decoded before it that is shown
    // before it and itself, less those the pictures after it fill.
    int64_t missing = (e.order - below) / step - 1;
    for (const int64_t o : orders) missing -= o > below && o < e.order ? 1 : 0;
    return size_t(std::clamp<int64_t>(missing, 0, int64_t(kMaxReorder)));
}

bool TrackWriter::WriteFront() {
    if (delay_ < 0) {
        // The first pictures fix the shift: no picture may be shown before it is decoded.
        delay_ = int64_t(reorderDelay_);
        for (size_t i = 0; i < queue_.size(); ++i)
            if (!queue_[i].audio) delay_ = std::max(delay_, -DisplayShift(i));
    }
    while (!queue_.empty()) {
        if (queue_.front().audio) {
            Pending a = std::move(queue_.front());
            queue_.pop_front();
            const bool written = WriteAudio(a.track, a.bytes.data(), a.n, a.gap, a.at);
            spare_.push_back(std::move(a.bytes));
            if (!written) return false;
            continue;
        }
        HolesAfterLoss();
        int64_t frames = std::max<int64_t>(0, DisplayShift(0) + delay_);
        // Bytes lost after it before its order ends: pictures decoded after
        // it but shown before it may have been lost, and its order count
        // tells how many.
        // Only a loss within the reorder depth after it can hold them.
        bool lossAfter = false;
        const size_t depth = std::max<size_t>(2, reorderDelay_ + 1);
        for (size_t i = 0, n = 0; i < queue_.size() && n <= depth && !lossAfter; ++i) {
            const Pending& q = queue_[i];
            if (q.audio) continue;
            ++n;
            if (q.sequence != queue_.front().sequence) break;
            lossAfter = q.cut || q.lossNext || (i > 0 && q.lost);
        }
        if (lossAfter) frames += int64_t(MissingBefore(0));
        Pending e = std::move(queue_.front());
        queue_.pop_front();
        --queuedVideo_;
        KeepGapInOrder(e, frames);
        writeSource_ = e.source;
        const bool written =
            WriteVideo(e.bytes.data(), e.n, e.key, e.idr, e.lost, e.cut, uint64_t(frames), e.videoGap, e.videoShift);
        if (e.orderKnown) {
            shown_.push_back({e.sequence, e.order});
            shownAt_.push_back(shownFrame_);
            if (shown_.size() > kReorderWindow) shown_.pop_front(), shownAt_.pop_front();
        }
        spare_.push_back(std::move(e.bytes));
        return written;
    }
    return true;
}

void TrackWriter::LeaveOut(const Pending& e) {
    // Of those written already none is shown after it: kept only while a
    // picture of its order held is shown after it.
    uint64_t first = UINT64_MAX;
    bool after = false;
    for (const Pending& q : queue_) {
        if (q.audio) continue;
        first = std::min(first, q.serial);
        after = after || (q.orderKnown && q.sequence == sequence_ && q.order > e.order);
    }
    while (!leftOut_.empty() && leftOut_.front().serial < first) leftOut_.pop_front();
    if (e.orderKnown && after) leftOut_.push_back({sequence_, e.order, e.serial, lossSerial_});
}

void TrackWriter::KeepGapInOrder(Pending& e, int64_t frames) {
    if (e.videoGap == 0 || !e.orderKnown || videoFrames_ == 0) return;
    // The picture of its order written before it, shown nearest after it.
    size_t above = SIZE_MAX;
    for (size_t i = 0; i < shown_.size(); ++i)
        if (shown_[i].first == e.sequence && shown_[i].second > e.order &&
            (above == SIZE_MAX || shown_[i].second < shown_[above].second))
            above = i;
    const int64_t step = CountStep();
    if (above == SIZE_MAX || step <= 0 || (shown_[above].second - e.order) % step != 0) return;
    // Its counts say how many places before that picture it is shown.
    const int64_t at = shownAt_[above] - (shown_[above].second - e.order) / step;
    const int64_t without = int64_t(decodeFrames_) + frames;
    const uint64_t keep = uint64_t(std::clamp<int64_t>(at - without, 0, int64_t(e.videoGap)));
    const uint64_t rest = e.videoGap - keep;
    if (rest == 0) return;
    e.videoGap = keep;
    for (Pending& q : queue_)
        if (!q.audio) {
            q.videoGap += rest;
            return;
        }
    pendingGap_ += rest;
}

TrackWriter::Outcome TrackWriter::Finish() {
    finishing_ = true;
    while (!failed_ && queuedVideo_ > 0)
        if (!WriteFront()) break;
    while (!failed_ && !queue_.empty()) WriteFront();
    if (failed_) {
        Discard(false);
        return Outcome::WriteFailed;
    }
    if (!file_ || videoFrames_ == 0) {
        if (file_) MP4Close(file_, 0);
        file_ = nullptr;
        Remove();
        return Outcome::NoVideo;
    }
    // The last picture shows whether the sound held before it is the file's.
    CheckLast();
    ReleaseSound(true);
    if (failed_) {
        Discard(false);
        return Outcome::WriteFailed;
    }
    errno = 0;
    const bool closed = MP4Close(file_, 0);
    file_ = nullptr;
    if (!closed) {
        failed_ = true;
        writeError_ = errno;
        Discard(true);
        return Outcome::WriteFailed;
    }
    CheckLast();
    decoded_ = check_->Finish(onChecking);
    if (!differingField_.empty() || keysBroken_ > 0) {
        decoded_.differingField = differingField_;
        decoded_.keysBroken = differingField_.empty() ? keysBroken_ : 0;
        if (decoded_.SetsSuspect()) decoded_.CountAsSeen();
    }
    // Pictures shown with errors and sound are still worth keeping.
    if (decoded_.shown == 0 && decoded_.unchecked == 0 && audioFrames_ == 0) {
        Remove();
        return Outcome::Undecodable;
    }
    return Outcome::Written;
}
