#include "repair/engine/fixed_chunks.h"

#include <algorithm>

#include "repair/engine/fixed_sound.h"

namespace {
// Chunk sizes tried.
constexpr size_t kMaxChunkSizes = 16;
// Samples of a piece of a chunk judged as noise on its own.
constexpr size_t kPieceFrames = 64;
// Bytes of a piece judged as text on its own.
constexpr size_t kTextBytes = 512;
}  // namespace

FixedChunks::FixedChunks(WalkPlaces& places, size_t end, uint32_t frameBytes, std::vector<uint32_t> chunkBytes,
                         FixedSound format, size_t maxRun, bool lastData, bool noRecords, bool chunksApart,
                         bool endProven)
    : places_(places), end_(end), frameBytes_(frameBytes), chunkBytes_(std::move(chunkBytes)), format_(format),
      maxRun_(maxRun), lastData_(lastData), noRecords_(noRecords), chunksApart_(chunksApart), endProven_(endProven) {
    if (chunkBytes_.size() > kMaxChunkSizes) chunkBytes_.resize(kMaxChunkSizes);
}

bool FixedChunks::ChunkAt(size_t q, size_t& after) {
    // A chunk, then a picture or what has the shape of another track's
    // sample. Not any unit's header: sound bytes read as one often, and
    // their length, up to the end of a long file, fits.
    for (uint32_t chunk : chunkBytes_) {
        if (chunk == 0 || chunk > end_ - q) continue;
        const size_t next = q + chunk;
        if (next != end_ && !places_.PictureAt(next) && !places_.SampleShapeAt(next)) continue;
        after = next;
        return true;
    }
    return false;
}

bool FixedChunks::Run(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut) {
    // This run's own: the searches below may run others of this track.
    bool unverified = false;
    // Chunks of one of the reference's sizes in a row, as many as lie
    // within the sound's reach, count when a picture or another track's
    // sample follows them. A row never passes over a picture's start: bytes
    // that would swallow a picture are not sound.
    const size_t reach = std::min(end_ - at, std::max<size_t>(maxRun_, 1));
    for (uint32_t chunk : chunkBytes_) {
        if (chunk == 0 || (frameBytes_ > 0 && chunk % frameBytes_ != 0)) continue;
        for (size_t n = 1; size_t(chunk) * n <= reach; ++n) {
            const size_t q = at + size_t(chunk) * n;
            if (places_.Halted()) return false;
            // The first chunk's own bytes too: a picture may begin inside
            // a chunk of a size larger than the one before it.
            if (n > 1 && places_.NextPictureStart(n == 2 ? at + 1 : q - chunk, q) < q) break;
            // At a cut, a picture the end of the data cuts off follows too;
            // and a record known by its place alone, as a device puts one
            // right after its sound.
            const bool picture = q != end_ && places_.PictureAt(q);
            if (q != end_ && !picture && !places_.SampleAt(q) && !places_.CutUnitAt(q) && !places_.PlacedSampleAt(q))
                continue;
            // After the last picture nothing but their own bytes tells
            // chunks from another file's: none that reads as noise or text,
            // and those no judge reads are named, as are those that fill up
            // to an end no box states: another file's sound reads as sound.
            if (!picture && lastData_ && AfterLastPicture(at)) {
                if (places_.HaltSeen() || NoiseIn(at, q - at)) break;
                unverified = !JudgedByBytes(format_) || (q == end_ && !endProven_);
            }
            sizes.assign(n, chunk);
            next = q;
            unverified_ = unverified;
            return true;
        }
    }
    // The data's last sound, after its last picture: a recording ends with a
    // shorter chunk, and data cut short inside a chunk or a sample. Whole samples
    // up to the end, within the reach; the bytes of a sample cut short are
    // left out. Not a picture the end cuts off, nor bytes that read as noise;
    // where the bytes cannot be judged, no more than one chunk: the end of a
    // fragment's pictures overwritten is no sound.
    const size_t rest = end_ - at;
    uint32_t largest = 0;
    for (uint32_t chunk : chunkBytes_) largest = std::max(largest, chunk);
    if (frameBytes_ == 0 || largest == 0 || rest < frameBytes_ || rest > reach || places_.CutUnitAt(at)) return false;
    // A recording's last chunk, shorter than any other, may have its last
    // pictures after it: the chunk ends where the first picture that
    // continues the stream begins.
    for (size_t p = places_.NextPictureStart(at + 1, end_); p < end_ && p - at < largest;
         p = places_.NextPictureStart(p + 1, end_)) {
        if ((p - at) % frameBytes_ != 0 || !places_.ContinuingPictureAt(p)) continue;
        if (NoiseIn(at, p - at)) break;
        sizes.assign(1, uint32_t(p - at));
        next = p;
        unverified_ = false;
        return true;
    }
    // Bytes that cannot be judged are taken beyond one chunk only at the
    // end of the file's own data where no record lies among the sound, and
    // then named as unverified. Nor beyond one chunk over a picture: where
    // the bytes are judged as sound, one that continues the stream (sound
    // reads as a slice's unit often), else any.
    const bool unjudged = !JudgedByBytes(format_);
    if (rest > largest) {
        if (unjudged && !(lastData_ && noRecords_)) return false;
        for (size_t p = places_.NextPictureStart(at + 1, end_); p < end_; p = places_.NextPictureStart(p + 1, end_))
            if (unjudged || places_.ContinuingPictureAt(p)) return false;
        if (places_.HaltSeen()) return false;
    }
    const size_t whole = rest - rest % frameBytes_;
    if (NoiseIn(at, whole)) return false;
    constexpr size_t kZeroHead = 16;
    if (unjudged && rest > largest && places_.NonZeroFrom(at, at + std::min(whole, kZeroHead)) >= at + kZeroHead)
        return false;
    for (size_t left = whole; left > 0;) {
        const uint32_t size = uint32_t(std::min<size_t>(left, largest));
        sizes.push_back(size);
        left -= size;
    }
    leftOut = rest - whole;
    next = end_;
    unverified_ = unjudged || !endProven_;
    return true;
}

bool FixedChunks::AfterLastPicture(size_t q) {
    // Places asked move on through the data: what one search found
    // answers the places before it.
    if (q >= noPictureFrom_) return true;
    if (q < pictureAfter_) return false;
    const size_t picture = places_.NextPictureStart(q, end_);
    if (places_.HaltSeen()) return false;
    if (picture >= end_) {
        noPictureFrom_ = q;
        return true;
    }
    pictureAfter_ = picture;
    return false;
}

bool FixedChunks::NoiseIn(size_t q, size_t n) {
    const size_t piece = size_t(std::max<uint32_t>(frameBytes_, 1)) * kPieceFrames;
    for (size_t from = 0; from < n; from += piece) {
        const size_t m = std::min(piece, n - from);
        if (LooksLikeNoise(format_, frameBytes_, places_.SoundBytes(q + from, m), m)) return true;
    }
    return TextIn(q, n);
}

bool FixedChunks::TextIn(size_t q, size_t n) {
    // Judged on long pieces only: a short one of sound may lie on one side
    // of zero, where G.711's and 8-bit sound's bytes are printable.
    for (size_t from = 0; from + kTextBytes <= n; from += kTextBytes)
        if (LooksLikeText(places_.SoundBytes(q + from, kTextBytes), kTextBytes)) return true;
    return n >= kTextBytes && n % kTextBytes != 0 && LooksLikeText(places_.SoundBytes(q + n - kTextBytes, kTextBytes), kTextBytes);
}

bool FixedChunks::TrailChunks(size_t q, std::vector<uint32_t>& sizes) {
    // As ChunksBefore: no chunk that opens with zeros, as a zeroed end of
    // the data would.
    constexpr size_t kZeroHead = 16;
    sizes.clear();
    if (q >= end_ || frameBytes_ == 0) return JudgedByBytes(format_);
    const size_t rest = end_ - q;
    if (rest < kZeroHead || places_.NonZeroFrom(q, q + kZeroHead) >= q + kZeroHead) return JudgedByBytes(format_);
    uint32_t largest = 0;
    for (uint32_t chunk : chunkBytes_) {
        largest = std::max(largest, chunk);
        if (chunk == 0 || chunk % frameBytes_ != 0 || chunk > rest) continue;
        if (std::find(sizes.begin(), sizes.end(), chunk) == sizes.end() && !NoiseIn(q, chunk)) sizes.push_back(chunk);
    }
    // The recording's last chunk, shorter.
    if (rest < largest && rest % frameBytes_ == 0 && std::find(sizes.begin(), sizes.end(), uint32_t(rest)) == sizes.end() &&
        !NoiseIn(q, rest))
        sizes.push_back(uint32_t(rest));
    return JudgedByBytes(format_);
}

bool FixedChunks::SoundChunk(size_t q, size_t n) {
    // No chunk that opens with zeros, as bytes zeroed before it would, and
    // no part of it noise: the end of garbage before a chunk of sound,
    // judged with it as one, may not look like noise.
    constexpr size_t kZeroHead = 16;
    if (n < kZeroHead || places_.NonZeroFrom(q, q + kZeroHead) >= q + kZeroHead) return false;
    const size_t piece = size_t(std::max<uint32_t>(frameBytes_, 1)) * kPieceFrames;
    const uint8_t* p = places_.SoundBytes(q, n);
    for (size_t at = 0; at < n; at += piece)
        if (LooksLikeNoise(format_, frameBytes_, p + at, std::min(piece, n - at))) return false;
    return !LooksLikeNoise(format_, frameBytes_, p, n) && !TextIn(q, n);
}

bool FixedChunks::ChunksBefore(size_t from, size_t to, std::vector<uint32_t>& sizes) {
    // Only sound whose bytes tell it from noise.
    sizes.clear();
    if (!JudgedByBytes(format_) || to > end_) return false;
    for (uint32_t chunk : chunkBytes_) {
        if (chunk == 0 || (frameBytes_ > 0 && chunk % frameBytes_ != 0)) continue;
        for (size_t q = to; q - from >= chunk && to - (q - chunk) <= maxRun_ && SoundChunk(q - chunk, chunk); q -= chunk)
            sizes.push_back(chunk);
        if (!sizes.empty()) return true;
    }
    return false;
}

bool FixedChunks::ChunksAround(size_t from, size_t to, uint32_t& first, uint32_t& second) {
    // Where chunks are stored apart, a row of them is no chunk: the bytes
    // that parted them lie inside the row. Bytes too few to judge may be
    // those; a piece that reads as sound beside either chunk is not.
    if (!chunksApart_ || !JudgedByBytes(format_) || to > end_ || from >= to) return false;
    const size_t piece = size_t(std::max<uint32_t>(frameBytes_, 1)) * kPieceFrames;
    int found = 0;
    for (uint32_t a : chunkBytes_) {
        if (a == 0 || (frameBytes_ > 0 && a % frameBytes_ != 0) || a >= to - from) continue;
        for (uint32_t b : chunkBytes_) {
            if (b == 0 || (frameBytes_ > 0 && b % frameBytes_ != 0) || size_t(a) + b >= to - from) continue;
            const size_t gapFrom = from + a, gapTo = to - b;
            if (gapTo - gapFrom >= piece && (SoundChunk(gapFrom, piece) || SoundChunk(gapTo - piece, piece))) continue;
            if (!SoundChunk(from, a) || !SoundChunk(gapTo, b)) continue;
            if (++found > 1) return false;
            first = a, second = b;
        }
    }
    return found == 1;
}

bool FixedChunks::Taken(const uint8_t* p, size_t n) {
    ++chunks_;
    bytes_ += n;
    return LooksLikeNoise(format_, frameBytes_, p, n);
}

uint64_t FixedChunks::ChunksIn(uint64_t bytes, uint64_t read, uint64_t& chunkBytes) const {
    // As many as the track's share of the bytes read says, of the mean size
    // given, a chunk lost when any of its bytes lies among them.
    chunkBytes = 0;
    if (chunks_ == 0 || read == 0) return 0;
    const double mean = double(bytes_) / double(chunks_);
    const uint64_t chunks = uint64_t((double(bytes) + mean) * double(bytes_) / double(read) / mean + 0.5);
    chunkBytes = uint64_t(double(chunks) * mean + 0.5);
    return chunks;
}
