#pragma once
// Reads what a repair needs from the movie header of an intact file of the
// same camera: the video track's sample entry, timing and first samples, and
// the audio track's sample entry, timing and sizes.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "media/mp4_boxes.h"

struct ReferenceVideo {
    uint32_t fourcc = 0;  // sample entry type as stored
    bool hevc = false;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t lengthSize = 4;           // bytes of each NAL length
    std::vector<uint8_t> config;      // avcC / hvcC payload
    std::array<ParameterSetList, 3> parameterSets;  // H.264: SPS, PPS; H.265: VPS, SPS, PPS
    uint8_t profile = 0x42, compatibility = 0, level = 0x1E;
    uint32_t timeScale = 0;           // of the media header
    uint32_t frameDuration = 0;       // the most common sample duration
    double meanDuration = 0;          // of all samples but the last
    uint32_t shortestDuration = 0, longestDuration = 0;
    uint32_t reorderDelay = 0;        // frames a sample may be shown after a later one is decoded
    bool reordered = false;           // composition differs from decoding order
    uint32_t sampleCount = 0;
    uint32_t largestSample = 0;
    uint32_t smallestSample = 0;      // 0 where no sample is listed
    uint64_t sampleBytes = 0;         // of all samples
    std::vector<std::pair<uint64_t, uint32_t>> firstSamples;  // file offset, size
    // The track header's transformation (rotation), as stored; identity when absent.
    std::array<int32_t, 9> matrix = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    bool fragmented = false;          // samples and timing read from movie fragments
    // Its samples last different times, and their mean differs from the most common.
    bool RateVaries() const {
        return frameDuration > 0 && meanDuration > 0 && std::abs(meanDuration - frameDuration) * 1000 > frameDuration;
    }
};

// Sound of a fixed size per sample, as its sample entry describes it.
enum class FixedSound : uint8_t { None, S16LE, S16BE, S8, U8, S24LE, S24BE, S32LE, S32BE, F32LE, F32BE, F64LE, F64BE, MuLaw, ALaw };

struct ReferenceAudio {
    bool present = false;
    uint32_t fourcc = 0;
    uint8_t objectType = 0;           // of the decoder configuration; 0x40 MPEG-4 audio
    std::vector<uint8_t> config;      // AudioSpecificConfig
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint32_t timeScale = 0;
    uint32_t frameDuration = 0;
    uint32_t largestSample = 0;
    uint64_t largestChunk = 0;        // bytes of the largest run of audio samples
    uint64_t smallestChunk = 0;       // AAC: bytes of the smallest chunk
    uint32_t meanSample = 0;          // AAC: bytes of an average sample
    uint32_t chunkCount = 0;          // AAC: chunks its table lists
    // Sound of a fixed size per sample (PCM, G.711): its format, the bytes of
    // one sample of every channel, and the sizes of its chunks in bytes, the
    // most common first.
    FixedSound fixed = FixedSound::None;
    uint32_t frameBytes = 0;
    std::vector<uint32_t> chunkBytes;
    // Fixed-size sound: two chunks or more, none stored right after the one
    // before it (something of another track always lies between).
    bool chunksApart = false;
    bool Fixed() const {
        return present && fixed != FixedSound::None && frameBytes != 0 && sampleRate != 0 && channels != 0 &&
               !chunkBytes.empty();
    }
    bool Aac() const {
        return present && (objectType == 0x40 || objectType == 0x66 || objectType == 0x67) && !config.empty() &&
               (sampleRate != 0 || timeScale != 0);
    }
};

// A track that is neither video nor sound (metadata, telemetry, timecode,
// subtitles): what its samples look like, so a walk can step over them.
struct ReferenceData {
    static constexpr size_t kKeyBytes = 16;
    std::string name;  // "track 3 (metadata 'meta', gpmd)"
    uint32_t samples = 0;
    uint32_t smallest = 0, largest = 0;  // sizes of samples of at least kKeyBytes
    std::vector<uint32_t> shortSizes;    // sizes of shorter ones (empty samples that fill a gap), a few
    uint32_t perChunk = 0;               // most samples in one chunk
    // Bytes at the same place of the first kKeyBytes of every sample studied
    // (a maker's key or header): place, byte. Empty when fewer than two
    // samples could be read.
    std::vector<std::pair<uint8_t, uint8_t>> key;
    // A field every sample studied carries that gives its own size: a
    // big-endian value of `lengthWidth` bytes (0: none) at `lengthAt`, the
    // sample being `lengthAdd` bytes longer (text samples begin with their
    // 16-bit length, many telemetry formats with a tag and a size).
    uint8_t lengthAt = 0, lengthWidth = 0;
    int32_t lengthAdd = 0;
    bool text = false;  // every sample studied holds text after its length field
    // In the file's order among the pictures: the most of its samples, and
    // of its chunks, between two pictures, and its samples to a picture (0:
    // not known).
    uint32_t perGap = 0, chunksPerGap = 0;
    double perPicture = 0;
    // Of its samples of at least kKeyBytes, those that begin right where a
    // picture ends (others follow sound or another track's sample, as a
    // device interleaves them).
    uint32_t afterPicture = 0;
};

// What reading a reference cost: boxes of the file visited outside its movie
// header, and samples listed with their own size, of all tracks together.
struct ReferenceReadWork {
    uint64_t boxes = 0;
    uint64_t samples = 0;
    bool stopped = false;
};

struct ReferenceMovie {
    ReferenceVideo video;
    ReferenceAudio audio;                // the first sound track
    std::vector<ReferenceAudio> sounds;  // every sound track, in the header's order
    std::vector<std::string> leftOut;    // "track 3 (timecode 'tmcd', tmcd) left out: ...", per track not carried
    std::vector<ReferenceData> data;     // tracks neither video nor sound that hold samples
    // Where the samples are padded: a border (a power of two, 512 bytes or
    // more) that every sample followed by zeros up to the next sample has
    // its next sample begin at; 0 where no sample is followed by zeros or
    // no such border holds. Read only when the file is given.
    uint32_t padding = 0;
    ReferenceReadWork work;
};

// Reads the complete "moov" box at `moov` (`size` bytes) of a file of
// `fileSize` bytes. False with `error` set when it holds no usable H.264 or
// H.265 video track, or several whose pictures could not be told apart. A
// fragmented file's samples and timing are read from its movie fragments
// when `file` (the whole file) is given, in one walk of the file that ends
// when `stop` is set.
bool ReadReferenceMovie(const uint8_t* moov, size_t size, uint64_t fileSize, ReferenceMovie& out, std::string& error,
                        const uint8_t* file = nullptr, const std::atomic<int32_t>* stop = nullptr);

// The parameter sets of the first video track's sample entry (H.264: SPS,
// PPS; H.265: VPS, SPS, PPS); false when none reads. For damaged files whose
// header survived.
bool VideoEntrySets(const uint8_t* moov, size_t size, bool& hevc, std::array<ParameterSetList, 3>& sets);

// The video sample entry type of a movie header ("avc1", "hvc1", ...), 0 when
// none reads; for damaged files whose header survived.
uint32_t VideoEntryType(const uint8_t* moov, size_t size);

// "2 video tracks, track 1 (H.264 1280x720) and track 2 (H.264 640x360)" when
// a movie header holds more than one H.264 or H.265 video track (several
// cameras); empty otherwise.
std::string SeveralVideoTracks(const uint8_t* moov, size_t size);

// Defaults of a fragmented file's samples, from its movie header ("trex") or
// a track fragment ("tfhd").
struct FragmentDefaults {
    uint32_t duration = 0;
    uint32_t size = 0;
};

// Track defaults ("trex") read from a movie header, at most: a camera
// declares one per track; those past it are left out and counted.
constexpr size_t kMaxTrackExtends = 64;

// What a fragmented file's movie header says of its fragments, for reading
// them one at a time where the file is not held whole (a clip on a card).
struct FragmentedMovie {
    std::map<uint32_t, FragmentDefaults> extends;  // by track id
    uint32_t extendsLeftOut = 0;                   // "trex" boxes past kMaxTrackExtends
    uint32_t videoTrack = 0;                       // id of its one H.264 or H.265 video track
    bool hevc = false;
    uint32_t modificationTime = 0;                 // seconds since 1904-01-01
    uint32_t seconds = 0;                          // whole seconds its header states, 0 when it does not
    uint32_t movieScale = 0;                       // of the movie header
    uint64_t fragmentsDuration = 0;                // "mehd", in the movie's time scale; 0 when not stated
    std::map<uint32_t, uint32_t> trackScales;      // media time scale by track id
};

// False when the complete "moov" box at `moov` (`size` bytes) holds no "mvex"
// box, or not exactly one H.264 or H.265 video track.
bool ReadFragmentedMovie(const uint8_t* moov, size_t size, FragmentedMovie& out);

// One movie fragment of a clip, read once for every track its header declares.
struct ClipFragment {
    int64_t sequence = -1;                                  // of its "mfhd", -1 when it has none
    std::vector<std::pair<uint64_t, uint32_t>> pictures;    // the video track's samples: file offset, size
    std::vector<std::pair<uint64_t, uint32_t>> others;      // those of the header's other tracks
    bool durationReached = false;                           // some track's fragments reach the stated duration
};

// Reads the "moof" box at `moof` (whole, `size` bytes, `moofStart` bytes into
// its file of at most `fileSize` bytes) for all tracks of `movie` at once.
// `reached` holds by track id the decode time the track's fragments reached
// before, and is moved on. At most `budget` samples of all tracks together,
// lowered by those listed; `work` counts the boxes visited.
ClipFragment ReadClipFragment(const uint8_t* moof, size_t size, uint64_t moofStart, const FragmentedMovie& movie,
                              uint64_t fileSize, std::map<uint32_t, uint64_t>& reached, uint64_t& budget,
                              ReferenceReadWork& work);

// The file offsets of the movie fragments the "tfra" boxes of the random
// access box at `mfra` (whole, `size` bytes) list, at most `most`; false when
// a table does not fit its box or lists more.
bool RandomAccessFragments(const uint8_t* mfra, size_t size, size_t most, std::vector<uint64_t>& moofs);
