#include "repair/engine/media_walker.h"

#include <algorithm>

#include "repair/engine/audio_frames.h"

namespace {
constexpr size_t kReachedStep = size_t(1) << 20;
}  // namespace

MediaWalker::MediaWalker(FileWindow& window, size_t end, const NalLayout& layout, const WalkSettings& settings,
                         AacFrames* aac, const std::atomic<int32_t>& stop)
    : window_(window), end_(end), layout_(layout), settings_(settings), aac_(aac), stop_(stop) {
    settings_.chain = std::clamp(settings_.chain, 1, 64);
}

const uint8_t* MediaWalker::Bytes(size_t at, size_t n) { return window_.At(at, n); }

const uint8_t* MediaWalker::AudioBytes(size_t at, size_t n) {
    const uint8_t* p = window_.At(at, n);
    if (window_.generation() != audioGeneration_) {
        // Places the decoder remembers may hold other bytes now.
        audioGeneration_ = window_.generation();
        aac_->Forget();
    }
    return p;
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

bool MediaWalker::Plausible(size_t at, uint32_t len, const NalFacts& f) {
    if (len <= settings_.maxNal && layout_.Ranked(f)) return true;
    // Otherwise what follows must read well: the end of the data, another
    // unit, or an audio frame.
    const size_t next = at + settings_.lengthSize + len;
    if (next == end_) return true;
    uint32_t nextLen;
    NalFacts nextFacts;
    if (UnitAt(next, nextLen, nextFacts)) return true;
    if (aac_ == nullptr) return false;
    const size_t n = std::min(end_ - next, aac_->MaxFrame());
    return aac_->StartsFrame(AudioBytes(next, n), n);
}

WalkResult MediaWalker::Walk(size_t begin, MediaSink& sink) {
    WalkResult result;
    AccessUnitCutter cutter;
    size_t auStart = 0, auEnd = 0;
    bool open = false, failed = false;
    auto emit = [&] {
        if (open && cutter.HasVcl() && !failed)
            failed = !sink.Video(Bytes(auStart, auEnd - auStart), auEnd - auStart, cutter.Key(), cutter.Idr());
        open = false;
        cutter.Clear();
    };
    size_t pos = begin, lastReached = begin;
    std::vector<uint32_t> sizes;
    while (pos < end_ && !failed) {
        window_.Keep(open ? auStart : pos);
        if (pos - lastReached >= kReachedStep) {
            lastReached = pos;
            sink.Reached(pos);
            if (Stopped()) {
                result.stopped = true;
                break;
            }
        }
        uint32_t len;
        NalFacts f;
        if (VideoAt(pos, len, f)) {
            if (open && cutter.Starts(f)) emit();
            if (!open) {
                auStart = pos;
                open = true;
            }
            cutter.Add(f);
            pos += settings_.lengthSize + size_t(len);
            auEnd = pos;
            continue;
        }
        emit();
        size_t next = pos;
        sizes.clear();
        if (aac_ != nullptr && AudioRun(pos, next, sizes, result.audioLeftOut)) {
            for (uint32_t size : sizes) {
                if (!failed && !sink.Audio(Bytes(pos, size), size)) failed = true;
                pos += size;
            }
            pos = next;
            continue;
        }
        next = Resync(pos + 1);
        result.skipped += next - pos;
        if (next < end_) ++result.resyncs;
        pos = next;
        if (Stopped()) result.stopped = true;
    }
    if (!result.stopped) emit();
    return result;
}

bool MediaWalker::AudioRun(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut) {
    const size_t prefix = settings_.lengthSize;
    const size_t limit = end_ - at > settings_.maxAudioRun ? at + settings_.maxAudioRun : end_;
    for (size_t q = at + 1; q < limit && end_ - q >= prefix + 2; ++q) {
        // A picture begins with a unit that can only stand first.
        uint32_t len;
        NalFacts f;
        if (!UnitAt(q, len, f) || !(f.firstSlice || f.auStart)) continue;
        // Sound bytes often read as a unit header; only units the reference
        // ranks, or slices of its parameter sets, are looked at closer.
        if (!(layout_.Ranked(f) || layout_.KnownSlice(f))) continue;
        // One decode up to the candidate tells where the frames before it
        // end; a later candidate goes on from there.
        const size_t readable = std::min(end_ - at, q - at + AacFrames::kReadAhead);
        aac_->Prime(AudioBytes(at, readable), q - at, readable);
        // Both tests have to pass; the audio one is the cheaper.
        const int frames = aac_->WholeFrames(AudioBytes(at, q - at), q - at);
        if (frames <= 0 || !Plausible(q, len, f)) continue;
        size_t covered = q - at;
        if (frames == 1)
            sizes.push_back(uint32_t(covered));
        else
            covered = aac_->Split(AudioBytes(at, q - at), q - at, sizes);
        leftOut += (q - at) - covered;
        next = q;
        return true;
    }
    if (limit != end_) return false;
    // The last run of the data: its whole frames, up to a cut.
    const size_t covered = aac_->Split(AudioBytes(at, end_ - at), end_ - at, sizes);
    if (covered == 0) return false;
    leftOut += end_ - at - covered;
    next = end_;
    return true;
}

size_t MediaWalker::Resync(size_t from) {
    for (size_t q = from; q < end_; ++q) {
        if ((q & 0xFFFF) == 0 && Stopped()) return end_;
        uint32_t len;
        NalFacts f;
        if (VideoAt(q, len, f) && ChainFrom(q)) return q;
    }
    return end_;
}

bool MediaWalker::ChainFrom(size_t q) {
    const size_t prefix = settings_.lengthSize;
    int count = 0;
    while (count < settings_.chain) {
        if (q >= end_) return count > 0;
        uint32_t len;
        NalFacts f;
        if (VideoAt(q, len, f)) {
            q += prefix + size_t(len);
            ++count;
            continue;
        }
        if (count == 0) return false;
        // A unit cut off by the end of the data still counts.
        if (end_ - q >= prefix + 3) {
            const uint64_t n = LengthAt(q);
            const size_t avail = end_ - q - prefix;
            const size_t peek = std::min(avail, kNalFactsBytes);
            if (n > avail && n <= settings_.maxNal && layout_.Valid(Bytes(q + prefix, peek), peek)) return true;
        }
        size_t next = q;
        scratch_.clear();
        uint64_t leftOut = 0;
        if (aac_ == nullptr || !AudioRun(q, next, scratch_, leftOut) || leftOut != 0 || next <= q) return false;
        q = next;
    }
    return true;
}

uint64_t CountPictureStarts(const uint8_t* data, size_t begin, size_t end, NalCodec codec, uint8_t lengthSize) {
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
                if (f.vcl && f.firstSlice) ++pictures;
                q = chainEnd = next;
                continue;
            }
        }
        ++q;
    }
    return pictures;
}
