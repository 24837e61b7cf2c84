#include "media/mp4_reader.h"

#include <algorithm>
#include <cmath>

#include "common/bytes.h"

using namespace mp4type;

namespace {

template <typename T>
const T& As(const std::unique_ptr<qiv_mp4_Box>& box) {
    return static_cast<const T&>(*box);
}

// The codec and parameter sets of a sample table's first "avc1" or "hvc1"
// entry with a complete record; none when it has none.
uint8_t EntrySets(const qiv_stbl_Box& stbl, std::array<ParameterSetList, 3>& sets) {
    for (const auto& stsd : stbl.children) {
        if (stsd->type != kStsd) continue;
        for (const auto& entry : stsd->children) {
            if (entry->type == kAvc1) {
                for (const auto& c : entry->children) {
                    if (c->type != kAvcC) continue;
                    const auto& avcC = As<qiv_avcC_Box>(c);
                    if (avcC.sps.Empty() || avcC.pps.Empty()) continue;
                    sets[0] = avcC.sps;
                    sets[1] = avcC.pps;
                    return kMp4CodecH264;
                }
                break;  // an "avc1" without a complete record ends this description list
            }
            if (entry->type == kHvc1) {
                for (const auto& c : entry->children) {
                    if (c->type != kHvcC) continue;
                    const auto& hvcC = As<qiv_hvcC_Box>(c);
                    if (hvcC.vps.Empty() || hvcC.sps.Empty() || hvcC.pps.Empty()) continue;
                    sets[0] = hvcC.vps;
                    sets[1] = hvcC.sps;
                    sets[2] = hvcC.pps;
                    return kMp4CodecH265;
                }
            }
        }
    }
    return kMp4CodecNone;
}

}  // namespace

SampleMap::const_iterator SampleMap::find(int64_t offset) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                               [](const Entry& e, int64_t o) { return e.first < o; });
    return it != entries_.end() && it->first == offset ? it : entries_.end();
}

void SampleMap::Append(int64_t offset, uint32_t size) {
    if (!entries_.empty() && offset <= entries_.back().first) sorted_ = false;
    entries_.emplace_back(offset, size);
}

// Samples come in file order in nearly every file; others are sorted once,
// stably, so the first sample at a repeated offset is the one kept.
void SampleMap::Finish() {
    if (sorted_) return;
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                   entries_.end());
    sorted_ = true;
}

void CMp4Reader::Reset() {
    sampleMap.clear();
    keySamples.clear();
    leadingSamples.clear();
    otherSamples.clear();
    videoPlace = 0;
    otherVideo.clear();
    for (auto& list : parameterSets) list.Free();
    FreeBoxes();
    streamInfo = StreamInfo{};
}

void CMp4Reader::FreeBoxes() { boxes_.clear(); }

int CMp4Reader::ParseMoov(const uint8_t* data, int size, int64_t fileLength) {
    Reset();
    // The box must be a "moov" that fits the bytes given, with a 32-bit size.
    if (data == nullptr || size < 8) return -1;
    const uint32_t boxSize = ReadBE32(data);
    if (ReadLE32(data + 4) != kMoov || boxSize < 8 || boxSize > uint32_t(size)) return -1;
    fileLength_ = fileLength < 0 ? 0 : fileLength;
    // The tables of all tracks share what one header can describe: a listed size
    // takes four of its bytes, so it lists at most a quarter of its size; a table of
    // one constant size may claim no more. Their samples share the file's bytes.
    samplesLeft_ = boxSize / 4;
    bytesLeft_ = uint64_t(fileLength_);

    auto moov = std::make_unique<qiv_moov_Box>(boxSize, kMoov);
    moov->valid = moov->Parse(data, boxSize);
    boxes_.push_back(std::move(moov));

    FindMvhd();
    const qiv_trak_Box* trak = FindVideoTrack();
    if (trak == nullptr) {
        Reset();
        return -1;
    }
    ReadTkhdSize(*trak);
    if (ReadSampleTable(*trak) != 0) {
        Reset();
        return -1;
    }
    ComputeFrameRate(*trak);
    ReadOtherTracks(*trak);
    FreeBoxes();
    return 0;
}

// Each other track's table is placed as the video's is, one track at a time in
// the sample map, which then gets the video's samples back.
void CMp4Reader::ReadOtherTracks(const qiv_trak_Box& video) {
    SampleMap videoSamples = std::move(sampleMap);
    const int64_t videoEnd = streamInfo.dataEnd;
    for (const auto& root : boxes_) {
        uint32_t place = 0;
        for (const auto& trak : root->children) {
            if (trak->type != kTrak) continue;
            ++place;
            if (trak.get() == &video) {
                videoPlace = place;
                continue;
            }
            for (const auto& mdia : trak->children) {
                if (mdia->type != kMdia) continue;
                for (const auto& minf : mdia->children) {
                    if (minf->type != kMinf) continue;
                    for (const auto& stbl : minf->children) {
                        if (stbl->type != kStbl) continue;
                        sampleMap.clear();
                        if (BuildSampleList(As<qiv_stbl_Box>(stbl), true) != 0) continue;
                        otherSamples.insert(otherSamples.end(), sampleMap.begin(), sampleMap.end());
                        if (As<qiv_stbl_Box>(stbl).handlerType != kVide) continue;
                        OtherVideoTrack t;
                        t.place = place;
                        if (const auto* tkhd = As<qiv_trak_Box>(trak).FirstChildAs<qiv_tkhd_Box>(kTkhd)) {
                            t.width = tkhd->widthInteger;
                            t.height = tkhd->heightInteger;
                        }
                        t.codec = EntrySets(As<qiv_stbl_Box>(stbl), t.parameterSets);
                        t.samples.assign(sampleMap.begin(), sampleMap.end());
                        otherVideo.push_back(std::move(t));
                    }
                }
            }
        }
    }
    std::stable_sort(otherSamples.begin(), otherSamples.end(),
                     [](const SampleMap::Entry& a, const SampleMap::Entry& b) { return a.first < b.first; });
    sampleMap = std::move(videoSamples);
    streamInfo.dataEnd = videoEnd;
}

void CMp4Reader::FindMvhd() {
    for (const auto& root : boxes_) {
        for (const auto& child : root->children) {
            if (child->type != kMvhd) continue;
            const auto& mvhd = As<qiv_mvhd_Box>(child);
            if (mvhd.timescale == 0 || mvhd.duration == 0) continue;
            streamInfo.timeScale = uint32_t(mvhd.timescale);
            streamInfo.duration = uint32_t(mvhd.duration);
            streamInfo.startTime = uint32_t(mvhd.modificationTime);
            streamInfo.endTime = streamInfo.startTime + uint32_t(mvhd.duration / mvhd.timescale);
            return;
        }
    }
}

const qiv_trak_Box* CMp4Reader::FindVideoTrack() const {
    for (const auto& root : boxes_) {
        for (const auto& trak : root->children) {
            if (trak->type != kTrak) continue;
            for (const auto& mdia : trak->children) {
                if (mdia->type != kMdia) continue;
                for (const auto& minf : mdia->children) {
                    if (minf->type != kMinf) continue;
                    for (const auto& stbl : minf->children)
                        if (stbl->type == kStbl && As<qiv_stbl_Box>(stbl).handlerType == kVide)
                            return &As<qiv_trak_Box>(trak);
                }
            }
        }
    }
    return nullptr;
}

void CMp4Reader::ReadTkhdSize(const qiv_trak_Box& trak) {
    if (streamInfo.width != 0 && streamInfo.height != 0) return;
    if (const auto* tkhd = trak.FirstChildAs<qiv_tkhd_Box>(kTkhd)) {
        streamInfo.width = tkhd->widthInteger;
        streamInfo.height = tkhd->heightInteger;
    }
}

int CMp4Reader::ReadSampleTable(const qiv_trak_Box& trak) {
    for (const auto& mdia : trak.children) {
        if (mdia->type != kMdia) continue;
        for (const auto& minf : mdia->children) {
            if (minf->type != kMinf) continue;
            for (const auto& box : minf->children) {
                if (box->type != kStbl) continue;
                const auto& stbl = As<qiv_stbl_Box>(box);
                if (streamInfo.frameCount == 0) {
                    const auto* stsz = stbl.FirstChildAs<qiv_stsz_Box>(kStsz);
                    streamInfo.frameCount = stsz ? stsz->sampleCount : 0;
                }
                ReadParameterSets(stbl);
                if (BuildSampleList(stbl) == 0) {
                    if (const auto* stss = stbl.FirstChildAs<qiv_stss_Box>(kStss)) keySamples = stss->entries;
                    ReadLeadingSamples(stbl);
                    return 0;
                }
                sampleMap.clear();
                streamInfo.dataEnd = 0;
            }
        }
    }
    return -1;
}

void CMp4Reader::ReadLeadingSamples(const qiv_stbl_Box& stbl) {
    const auto* stts = stbl.FirstChildAs<qiv_stts_Box>(kStts);
    const auto* ctts = stbl.FirstChildAs<qiv_ctts_Box>(kCtts);
    if (!stts || !ctts || keySamples.empty()) return;
    // The tables' counts are bounded by the samples the size table lists.
    const uint64_t samples = std::min<uint64_t>(streamInfo.frameCount, sampleMap.size());
    size_t t = 0, c = 0, k = 0;
    uint64_t tLeft = 0, cLeft = 0;
    int64_t decode = 0, keyShown = 0;
    bool keySeen = false;
    for (uint64_t n = 1; n <= samples; ++n) {
        while (tLeft == 0 && t < stts->entries.size()) tLeft = stts->entries[t++].first;
        while (cLeft == 0 && c < ctts->entries.size()) cLeft = ctts->entries[c++].first;
        if (tLeft == 0 || cLeft == 0) break;
        // Offsets are signed in version 1, and written so by some muxers in version 0.
        const int64_t shown = decode + int32_t(ctts->entries[c - 1].second);
        while (k < keySamples.size() && keySamples[k] < n) ++k;
        if (k < keySamples.size() && keySamples[k] == n) {
            keyShown = shown;
            keySeen = true;
        } else if (keySeen && shown < keyShown) {
            leadingSamples.push_back(uint32_t(n));
        }
        decode += stts->entries[t - 1].second;
        --tLeft;
        --cLeft;
    }
}

void CMp4Reader::ReadParameterSets(const qiv_stbl_Box& stbl) {
    if (streamInfo.codec != kMp4CodecNone) return;
    streamInfo.codec = EntrySets(stbl, parameterSets);
}

// Places every sample: chunk by chunk as the sample-to-chunk table runs, each
// chunk's samples back to back from its offset. A table that failed its own
// checks, a chunk placed twice, a sample count beyond what the header has left
// to describe, a sample past the file end or samples whose sizes add up to more
// than the file has left refuses the table.
int CMp4Reader::BuildSampleList(const qiv_stbl_Box& stbl, bool wholeChunks) {
    const qiv_stsc_Box* stsc = nullptr;
    const qiv_stco_Box* stco = nullptr;
    const qiv_co64_Box* co64 = nullptr;
    const qiv_stsz_Box* stsz = nullptr;
    for (const auto& c : stbl.children) {
        if (c->type == kStsc && !stsc) stsc = &As<qiv_stsc_Box>(c);
        if (c->type == kStco && !stco) stco = &As<qiv_stco_Box>(c);
        if (c->type == kCo64 && !co64) co64 = &As<qiv_co64_Box>(c);
        if (c->type == kStsz && !stsz) stsz = &As<qiv_stsz_Box>(c);
        if (stsc && stsz && (stco || co64)) break;
    }
    if (!stsc || !stsz || (!stco && !co64)) return -1;
    const qiv_mp4_Box* offsets = stco ? static_cast<const qiv_mp4_Box*>(stco) : co64;
    if (!stsc->IsValid() || !stsz->IsValid() || !offsets->IsValid()) return -1;
    const uint32_t chunkCount = stco ? stco->entryCount : co64->entryCount;
    auto chunkOffset = [&](uint32_t c) -> uint64_t { return stco ? stco->entries[c] : co64->entries[c]; };
    const uint64_t fileEnd = uint64_t(fileLength_);
    if (wholeChunks && stsz->sampleSize != 0) return BuildChunkList(*stsc, *stsz, chunkCount, chunkOffset);
    if (stsz->sampleCount > samplesLeft_) return -1;
    if (stsz->sampleSize == 0) sampleMap.entries_.reserve(stsz->sampleCount);
    uint32_t j = 0;
    uint64_t chunksPlaced = 0;
    uint64_t bytesPlaced = 0;  // samples do not overlap: together they fit the file
    const auto& entries = stsc->entries;
    for (size_t e = 0; e < entries.size(); ++e) {
        const uint32_t f = entries[e].firstChunk - 1;
        const uint32_t g = e + 1 < entries.size() ? entries[e + 1].firstChunk - 1 : chunkCount;
        if (f >= g) continue;
        for (uint32_t c = f; c < g; ++c) {
            if (c >= chunkCount || ++chunksPlaced > chunkCount) return -1;
            const uint64_t base = chunkOffset(c);
            uint64_t o = 0;
            for (uint32_t m = 0; m < entries[e].samplesPerChunk; ++m) {
                if (j >= stsz->sampleCount) return FinishSampleList(j, bytesPlaced);
                const uint32_t size = stsz->sampleSize != 0 ? stsz->sampleSize : stsz->entrySizes[j];
                if (base > fileEnd || o > fileEnd - base || size > fileEnd - base - o) return -1;
                bytesPlaced += size;
                if (bytesPlaced > bytesLeft_) return -1;
                const int64_t position = int64_t(base + o);
                o += size;
                sampleMap.Append(position, size);
                streamInfo.dataEnd = std::max(streamInfo.dataEnd, position + int64_t(size));
                ++j;
            }
        }
    }
    return FinishSampleList(j, bytesPlaced);
}

// A table of one constant size (sound as PCM or G.711 writes it) lists no
// sizes: each chunk's samples are placed as one entry, so the entries are the
// chunks the header lists and the samples are bounded by the file's bytes.
template <typename ChunkOffset>
int CMp4Reader::BuildChunkList(const qiv_stsc_Box& stsc, const qiv_stsz_Box& stsz, uint32_t chunkCount,
                               ChunkOffset chunkOffset) {
    const uint64_t fileEnd = uint64_t(fileLength_);
    const uint64_t size = stsz.sampleSize;
    uint64_t left = stsz.sampleCount;
    uint64_t chunksPlaced = 0, bytesPlaced = 0;
    const auto& entries = stsc.entries;
    for (size_t e = 0; e < entries.size() && left > 0; ++e) {
        const uint32_t f = entries[e].firstChunk - 1;
        const uint32_t g = e + 1 < entries.size() ? entries[e + 1].firstChunk - 1 : chunkCount;
        for (uint32_t c = f; c < g && left > 0; ++c) {
            if (c >= chunkCount || ++chunksPlaced > chunkCount || chunksPlaced > samplesLeft_) return -1;
            const uint64_t n = std::min<uint64_t>(entries[e].samplesPerChunk, left);
            const uint64_t bytes = n * size;
            const uint64_t base = chunkOffset(c);
            if (bytes > UINT32_MAX || base > fileEnd || bytes > fileEnd - base) return -1;
            bytesPlaced += bytes;
            if (bytesPlaced > bytesLeft_) return -1;
            if (bytes > 0) sampleMap.Append(int64_t(base), uint32_t(bytes));
            left -= n;
        }
    }
    sampleMap.Finish();
    samplesLeft_ -= std::min(chunksPlaced, samplesLeft_);
    bytesLeft_ -= std::min(bytesPlaced, bytesLeft_);
    return 0;
}

int CMp4Reader::FinishSampleList(uint64_t samples, uint64_t bytes) {
    sampleMap.Finish();
    samplesLeft_ -= std::min(samples, samplesLeft_);
    bytesLeft_ -= std::min(bytes, bytesLeft_);
    return 0;
}

// The video's own length, from its media header, gives its rate; the movie
// header's length is that of the longest track (often the sound) and serves
// only when the media header has none.
void CMp4Reader::ComputeFrameRate(const qiv_trak_Box& trak) {
    const qiv_mdhd_Box* mdhd = nullptr;
    if (const auto* mdia = trak.FirstChild(kMdia)) mdhd = mdia->FirstChildAs<qiv_mdhd_Box>(kMdhd);
    // The time-to-sample entry that covers the most samples gives their duration.
    if (mdhd != nullptr && mdhd->timescale != 0)
        for (const auto& mdia : trak.children) {
            if (mdia->type != kMdia) continue;
            for (const auto& minf : mdia->children) {
                if (minf->type != kMinf) continue;
                for (const auto& stbl : minf->children) {
                    if (stbl->type != kStbl) continue;
                    const auto* stts = As<qiv_stbl_Box>(stbl).FirstChildAs<qiv_stts_Box>(kStts);
                    if (!stts || !stts->IsValid() || streamInfo.sampleDuration != 0) continue;
                    uint32_t most = 0;
                    for (const auto& e : stts->entries)
                        if (e.second != 0 && e.first > most) {
                            most = e.first;
                            streamInfo.sampleDuration = e.second;
                        }
                    if (streamInfo.sampleDuration != 0) streamInfo.mediaTimeScale = uint32_t(mdhd->timescale);
                }
            }
        }
    double seconds = 0;
    if (mdhd != nullptr && mdhd->timescale != 0 && mdhd->duration != 0)
        seconds = double(mdhd->duration) / double(mdhd->timescale);
    else if (streamInfo.timeScale != 0)
        seconds = double(int32_t(streamInfo.duration)) / double(int32_t(streamInfo.timeScale));
    if (seconds == 0) return;
    const double rate = std::trunc(double(int32_t(streamInfo.frameCount)) / seconds);
    // A rate outside 32 bits is nonsense from a damaged header.
    if (std::isfinite(rate) && rate >= double(INT32_MIN) && rate <= double(INT32_MAX)) streamInfo.frameRate = int32_t(rate);
}
