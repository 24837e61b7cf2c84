#pragma once
// Walks the media data of a damaged file: length-prefixed NAL units grouped
// into pictures, the audio frames between them, and the bytes that are
// neither, which it steps over to the next place where units chain again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "repair/engine/mapped_file.h"
#include "repair/engine/nal_units.h"

class AacFrames;

class MediaSink {
public:
    virtual ~MediaSink() = default;
    // One picture or audio frame; its bytes are valid during the call only.
    // False ends the walk.
    virtual bool Video(const uint8_t* p, size_t size, bool key, bool idr) = 0;
    virtual bool Audio(const uint8_t* p, size_t size) = 0;
    // The walk has reached `offset`.
    virtual void Reached(size_t offset) = 0;
};

struct WalkResult {
    uint64_t skipped = 0;       // bytes that were neither video nor audio
    uint64_t resyncs = 0;
    uint64_t audioLeftOut = 0;  // bytes of audio runs that did not split into frames
    bool stopped = false;
};

struct WalkSettings {
    uint8_t lengthSize = 4;  // bytes of each NAL length
    uint64_t maxNal = 0;     // longer units need what follows them to read well
    int chain = 12;          // units that must follow each other where the walk resumes
    size_t maxAudioRun = 0;  // longest run of audio searched between two pictures
};

class MediaWalker {
public:
    // `aac` null: the data holds no audio that can be kept.
    // Walks the window's file up to `end`.
    MediaWalker(FileWindow& window, size_t end, const NalLayout& layout, const WalkSettings& settings, AacFrames* aac,
                const std::atomic<int32_t>& stop);
    WalkResult Walk(size_t begin, MediaSink& sink);

private:
    // Bytes [at, at + n) of the data, valid until the next call.
    const uint8_t* Bytes(size_t at, size_t n);
    // The same for the audio frames' decoder, which remembers runs by where they lie.
    const uint8_t* AudioBytes(size_t at, size_t n);
    uint64_t LengthAt(size_t at);
    // A well-formed unit that fits the data.
    bool UnitAt(size_t at, uint32_t& len, NalFacts& f);
    // A unit the walk takes: ranked and of a usual length, or followed by
    // something that reads well.
    bool Plausible(size_t at, uint32_t len, const NalFacts& f);
    bool VideoAt(size_t at, uint32_t& len, NalFacts& f) { return UnitAt(at, len, f) && Plausible(at, len, f); }
    // Audio frames from `at` up to the next picture; `next` is where they end.
    bool AudioRun(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut);
    size_t Resync(size_t from);
    bool ChainFrom(size_t q);
    bool Stopped() const { return stop_.load(std::memory_order_relaxed) != 0; }

    FileWindow& window_;
    uint64_t audioGeneration_ = 0;
    size_t end_;
    const NalLayout& layout_;
    WalkSettings settings_;
    AacFrames* aac_;
    const std::atomic<int32_t>& stop_;
    std::vector<uint32_t> scratch_;
};

// Pictures whose first slice reads well under `codec`, counted over the
// units that chain from place to place in [begin, end); tells which codec
// the data holds.
uint64_t CountPictureStarts(const uint8_t* data, size_t begin, size_t end, NalCodec codec, uint8_t lengthSize);
