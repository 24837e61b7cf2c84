#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "media/mp4_boxes.h"

// Codec numbers, the same as a camera task's stream code.
enum : uint8_t {
    kMp4CodecNone = 0,
    kMp4CodecH264 = 2,
    kMp4CodecH265 = 3,
};

// Facts of the video track of one movie header.
struct StreamInfo {
    uint8_t codec = kMp4CodecNone;
    uint32_t width = 0;       // integer part of the track header width
    uint32_t height = 0;
    int32_t frameRate = 0;    // whole frames per second
    uint32_t timeScale = 0;   // of the movie header
    uint32_t duration = 0;    // in time-scale units
    uint32_t frameCount = 0;  // samples of the video track
    uint32_t startTime = 0;   // seconds since 1904-01-01, the header's modification time
    uint32_t endTime = 0;     // start time plus whole seconds of duration
    int64_t dataEnd = 0;      // largest file offset + size over the video samples
    // The video's exact timing: its media time scale and the duration most of
    // its samples have; 0 when the header does not say.
    uint32_t mediaTimeScale = 0;
    uint32_t sampleDuration = 0;
};

// File offset -> sample size, ascending by offset, one entry per offset (the
// first sample placed at an offset keeps it).
class SampleMap {
public:
    using Entry = std::pair<int64_t, uint32_t>;
    using const_iterator = std::vector<Entry>::const_iterator;

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        sorted_ = true;
    }
    // The entry at exactly that offset, or end().
    const_iterator find(int64_t offset) const;

private:
    friend class CMp4Reader;
    void Append(int64_t offset, uint32_t size);
    void Finish();

    std::vector<Entry> entries_;
    bool sorted_ = true;  // offsets strictly ascending so far
};

// A video track of a movie header besides the first: its place among the
// header's tracks (1 for the first "trak"), picture size, codec, sets and samples.
struct OtherVideoTrack {
    uint32_t place = 0;
    uint32_t width = 0, height = 0;  // integer part of the track header's
    uint8_t codec = kMp4CodecNone;   // none when its sample entry gives no sets
    std::array<ParameterSetList, 3> parameterSets;
    std::vector<SampleMap::Entry> samples;  // file offset, size, ascending
};

// Reads the video track of a movie header: stream facts, parameter sets and
// the file offset and size of every sample.
class CMp4Reader {
public:
    static constexpr int64_t kUnknownFileLength = std::numeric_limits<int64_t>::max();

    CMp4Reader() = default;
    ~CMp4Reader() = default;
    CMp4Reader(const CMp4Reader&) = delete;
    CMp4Reader& operator=(const CMp4Reader&) = delete;

    // Parses a complete "moov" box of `size` bytes at `data`. 0 when a video
    // track with a usable sample table was found; -1 otherwise, the reader then
    // reset. Every sample must end within `fileLength` bytes of the file start,
    // and all samples together must fit in them. The tables of all tracks
    // together hold at most a quarter of the box's size in samples (what it could
    // list sizes for), a table that would take more gives no samples.
    int ParseMoov(const uint8_t* data, int size, int64_t fileLength = kUnknownFileLength);
    void Reset();

    StreamInfo streamInfo;
    // H.264: SPS, PPS (third empty); H.265: VPS, SPS, PPS.
    std::array<ParameterSetList, 3> parameterSets;
    // File offset -> sample size of every video sample.
    SampleMap sampleMap;
    // Numbers (from 1) of the video track's key samples, as its sync sample
    // table lists them; empty when it has none (every sample is a key).
    std::vector<uint32_t> keySamples;
    // Numbers (from 1) of the video samples presented before the key sample
    // decoded last before them (an open group's leading pictures, which may
    // refer to the group before), ascending; empty without composition offsets.
    std::vector<uint32_t> leadingSamples;
    // File offset and size of every sample of the other tracks (sound, text),
    // ascending by offset; a table of one constant size gives one entry per
    // chunk; a track whose table is unusable gives none.
    std::vector<SampleMap::Entry> otherSamples;
    // The video track's place among the header's tracks, and the other video
    // tracks whose tables read (their samples are in otherSamples too).
    uint32_t videoPlace = 0;
    std::vector<OtherVideoTrack> otherVideo;

private:
    void FindMvhd();
    const qiv_trak_Box* FindVideoTrack() const;
    void ReadTkhdSize(const qiv_trak_Box& trak);
    int ReadSampleTable(const qiv_trak_Box& trak);
    void ReadParameterSets(const qiv_stbl_Box& stbl);
    void ReadLeadingSamples(const qiv_stbl_Box& stbl);
    // `wholeChunks`: a table of one constant size gives one entry per chunk.
    int BuildSampleList(const qiv_stbl_Box& stbl, bool wholeChunks = false);
    template <typename ChunkOffset>
    int BuildChunkList(const qiv_stsc_Box& stsc, const qiv_stsz_Box& stsz, uint32_t chunkCount,
                       ChunkOffset chunkOffset);
    int FinishSampleList(uint64_t samples, uint64_t bytes);
    void ComputeFrameRate(const qiv_trak_Box& trak);
    void ReadOtherTracks(const qiv_trak_Box& video);
    void FreeBoxes();

    std::vector<std::unique_ptr<qiv_mp4_Box>> boxes_;
    int64_t fileLength_ = kUnknownFileLength;
    // What the header and the file have left for the tables not read yet.
    uint64_t samplesLeft_ = 0;
    uint64_t bytesLeft_ = 0;
};
