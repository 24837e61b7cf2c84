#pragma once
// What a sound track's model knows of its packets between the pictures:
// whether a run of them begins at a place, where it ends, what may link a
// chain of units, and what the packets found teach. The walk asks each
// track's model and knows no kind of sound itself.
#include <cstddef>
#include <cstdint>
#include <vector>

// What a sound model asks the walk about the data around its packets.
class WalkPlaces {
public:
    virtual ~WalkPlaces() = default;
    // Bytes [at, at + n) for a decoder, which remembers runs by where they lie.
    virtual const uint8_t* SoundBytes(size_t at, size_t n) = 0;
    // A picture begins at q.
    virtual bool PictureAt(size_t q) = 0;
    // First place at or after q, before `limit`, that may begin a picture; `limit` if none.
    virtual size_t NextPictureStart(size_t q, size_t limit) = 0;
    // A picture begins at q whose first slice continues the stream from the
    // last picture taken (or starts it anew at a key picture).
    virtual bool ContinuingPictureAt(size_t q) = 0;
    // A data track's sample begins at q, and what follows it reads well.
    virtual bool SampleAt(size_t q) = 0;
    // The same where sound frames end at q, so that a record with no key nor
    // size field, known by its place alone, may begin there too.
    virtual bool PlacedSampleAt(size_t q) = 0;
    // A well-formed unit begins at q.
    virtual bool UnitAt(size_t q) = 0;
    // A unit of the reference's kinds begins at q, cut off by the end of the data.
    virtual bool CutUnitAt(size_t q) = 0;
    // A picture's first slice header reads at q behind a length, whatever
    // that length says (a damaged one), and starts the stream anew or
    // continues it.
    virtual bool SliceHeadAt(size_t q) {
        (void)q;
        return false;
    }
    // Bytes at q have the shape of a data track's sample.
    virtual bool SampleShapeAt(size_t q) = 0;
    // First byte at or after q, before `limit`, that is not zero; `limit` if none.
    virtual size_t NonZeroFrom(size_t q, size_t limit) = 0;
    // Zeros that end at q pad up to a border the data pads to.
    virtual bool BorderAt(size_t q) = 0;
    // A frame of a sound track other than `track` begins at q.
    virtual bool OtherFrameAt(size_t track, size_t q) = 0;
    // Reads the stop flag now and then; true once it was seen set.
    virtual bool Halted() = 0;
    // Whether the stop flag was seen set, without reading it.
    virtual bool HaltSeen() const = 0;
};

class SoundModel {
public:
    virtual ~SoundModel() = default;
    // Packets of the track from `at` up to the next picture or another
    // track's sample; `next` is where they end, `leftOut` the bytes between
    // them and it that are not sound.
    virtual bool Run(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut) = 0;
    // Sound judged by its bytes: bytes of the frame that decodes at q, 0 if none.
    virtual size_t FrameAt(size_t q) {
        (void)q;
        return 0;
    }
    // A frame of at most MaxFrame() bytes decodes at q.
    virtual bool StartsFrame(size_t q) {
        (void)q;
        return false;
    }
    virtual size_t MaxFrame() const { return 0; }
    // The frame at q opens with a channel's sound, not with elements that
    // hold none (data, fill), whose bytes may be another's skipped over.
    virtual bool OpensWithSound(size_t q) {
        (void)q;
        return true;
    }
    // Whether a run may begin at q, judged cheaply: Run tells for sure.
    virtual bool MayBegin(size_t q) {
        (void)q;
        return true;
    }
    // Sound known by its chunk sizes: a chunk at q, then a unit or a data
    // sample's shape; `after` is where it ends.
    virtual bool ChunkAt(size_t q, size_t& after) {
        (void)q;
        (void)after;
        return false;
    }
    // Frames that decode from `at`, where the last Run looked, up to where a
    // unit's header begins though no picture reads there.
    virtual bool FramesBeforeUnit(size_t at, size_t& next, std::vector<uint32_t>& sizes) {
        (void)at;
        (void)next;
        (void)sizes;
        return false;
    }
    // Frames that decode from `at`, where the last Run looked, up to where
    // they stop reading, though nothing known follows; the last only where
    // it is of the size of those before it.
    virtual bool FramesUntilStop(size_t at, size_t& next, std::vector<uint32_t>& sizes) {
        (void)at;
        (void)next;
        (void)sizes;
        return false;
    }
    // Chunks that end at `to`, laid back from it inside [from, to), each of
    // the track's chunk sizes and judged sound by its bytes: the sound right
    // before where the walk resumes after bytes it skips.
    virtual bool ChunksBefore(size_t from, size_t to, std::vector<uint32_t>& sizes) {
        (void)from;
        (void)to;
        (void)sizes;
        return false;
    }
    // Two chunks in [from, to), the first at `from`, the second ending at
    // `to`, with bytes between them that are not sound: `first` and
    // `second` their sizes. Only where the track's chunks are stored apart
    // and one such pair alone fits.
    virtual bool ChunksAround(size_t from, size_t to, uint32_t& first, uint32_t& second) {
        (void)from;
        (void)to;
        (void)first;
        (void)second;
        return false;
    }
    // A run from `at` of the size of the track's chunks, up to the first
    // picture after `at`, that does not decode: sound lost. Stop: a picture
    // begins before a chunk could end, more than sound was lost.
    enum class Lost : uint8_t { No, Yes, Stop };
    virtual Lost LostAt(size_t at, size_t& next) {
        (void)at;
        (void)next;
        return Lost::No;
    }
    // Sizes of a chunk of the track that may begin at q in sound that runs
    // on past the last picture, none whose bytes read as noise: the track's
    // chunk sizes, and the whole samples left where the data ends within
    // one. False where the chunks' bytes cannot be judged.
    virtual bool TrailChunks(size_t q, std::vector<uint32_t>& sizes) {
        (void)q;
        sizes.clear();
        return false;
    }
    // A packet of the track the walk gives, `n` bytes at p: true when its
    // bytes are plainly noise.
    virtual bool Taken(const uint8_t* p, size_t n) {
        (void)p;
        (void)n;
        return false;
    }
    // The last Run's sound could not be judged by its bytes nor by what
    // follows it: the data's end, which another file's bytes may fill too.
    virtual bool Unverified() const { return false; }
    // The track's sound is of a fixed size per sample: its chunks are known
    // by their sizes and places, not by what their bytes parse as.
    virtual bool FixedSize() const { return false; }
    // Chunks about as many as `bytes` skipped held, `read` bytes read well
    // before them; `chunkBytes` their bytes. 0 where the track cannot tell.
    virtual uint64_t ChunksIn(uint64_t bytes, uint64_t read, uint64_t& chunkBytes) const {
        (void)bytes;
        (void)read;
        chunkBytes = 0;
        return 0;
    }
    // Bytes its decoder read so far.
    virtual uint64_t Work() const { return 0; }
    // The bytes of places remembered may have moved.
    virtual void Forget() {}
};
