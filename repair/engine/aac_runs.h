#pragma once
// AAC sound between the pictures: runs of frames its decoder reads, each
// frame decoded once, up to where a picture or another track's sample
// begins; and runs of its chunks' size that do not decode, sound lost.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "repair/engine/sound_model.h"

class AacFrames;

class AacRuns : public SoundModel {
public:
    // `track` is its index among the walk's sound tracks; `smallestChunk`
    // and `largestChunk` the sizes of its chunks, 0 when not known; runs
    // are searched up to `maxRun` bytes; a picture's length field may begin
    // with up to `zeroLead` zero bytes.
    AacRuns(WalkPlaces& places, size_t end, size_t track, AacFrames& aac, uint32_t smallestChunk,
            uint32_t largestChunk, size_t maxRun, size_t zeroLead);
    bool Run(size_t at, size_t& next, std::vector<uint32_t>& sizes, uint64_t& leftOut) override;
    size_t FrameAt(size_t q) override;
    bool StartsFrame(size_t q) override;
    bool MayBegin(size_t q) override { return StartsFrame(q); }
    size_t MaxFrame() const override;
    bool OpensWithSound(size_t q) override;
    bool FramesBeforeUnit(size_t at, size_t& next, std::vector<uint32_t>& sizes) override;
    bool FramesUntilStop(size_t at, size_t& next, std::vector<uint32_t>& sizes) override;
    Lost LostAt(size_t at, size_t& next) override;
    uint64_t Work() const override;
    void Forget() override;

private:
    // Frames that decode one after another from `origin`: where each begins,
    // then where the last one ends. The track remembers its last chain, so
    // places inside it are not decoded again.
    struct Chain {
        size_t origin = SIZE_MAX;
        std::vector<size_t> bounds;
        bool open = false;  // decoding reached `limit` without an error
        size_t limit = 0;
        size_t tested = 1;             // bounds before this index were tested for a picture start
        std::vector<size_t> pictures;  // bounds that begin a picture or another track's sample, rising
    };
    // Frames from `from` up to `limit` into `bounds`; `open` when the last reaches `limit`.
    void DecodeFrames(size_t from, size_t limit, std::vector<size_t>& bounds, bool& open);

    WalkPlaces& places_;
    size_t end_;
    size_t track_;
    AacFrames& aac_;
    uint32_t smallestChunk_, largestChunk_;
    size_t maxRun_;
    size_t zeroLead_;
    Chain chain_;
    int depth_ = 0;  // runs under way, the outer one's chain_ in use
};
