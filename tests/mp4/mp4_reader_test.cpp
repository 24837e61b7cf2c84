/*
 * Checks CMp4Reader::ParseMoov on movie headers built by MakeMoov from MovieLayout and
 * TrackLayout, and on headers taken from clips that ffmpeg writes. Each test parses a header, with
 * or without a file length, and compares streamInfo, the offset-to-size sampleMap of the video
 * track, otherSamples of the other tracks and the parameter sets with what the layout implies. A
 * result of 0 means the header was taken and -1 that it was refused, in which case the samples and
 * frame count must be empty. Damage is made by patching words at offsets found with BoxOffset or
 * by inserting boxes with InsertChild.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "media/mp4_reader.h"
#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"

using namespace fixtures;

namespace {

// stsc pairs are (first chunk, samples per chunk); the default run puts one sample in every chunk.
TrackLayout VideoTrack(std::vector<uint32_t> sizes, std::vector<uint64_t> chunks,
                     std::vector<std::pair<uint32_t, uint32_t>> stsc = {{1, 1}}) {
    TrackLayout t;
    t.sizes = std::move(sizes);
    t.chunkOffsets = std::move(chunks);
    t.stsc = std::move(stsc);
    return t;
}

int Parse(CMp4Reader& r, const Bytes& moov, int64_t fileLength = CMp4Reader::kUnknownFileLength) {
    return r.ParseMoov(moov.data(), int(moov.size()), fileLength);
}

// Copies the map in its own order; the expected lists are written by file offset, the order the
// placement cases require.
std::vector<std::pair<int64_t, uint32_t>> Samples(const CMp4Reader& r) {
    return {r.sampleMap.begin(), r.sampleMap.end()};
}

TEST(Mp4Reader, VideoTrackFacts) {
    MovieLayout m;
    m.timescale = 1000;
    m.duration = 10000;
    m.modificationTime = 3'700'000'000u;
    // 250 samples of 100 bytes in one chunk at 5000 end at 5000 + 25000 = 30000; 250 frames over
    // 10000 / 1000 = 10 s give frame rate 25, and endTime is the modification time plus those 10
    // s.
    TrackLayout t = VideoTrack(std::vector<uint32_t>(250, 100), {5000});
    t.stsc = {{1, 250}};
    t.width = 1280;
    t.height = 720;
    m.tracks = {t};
    CMp4Reader r;
    ASSERT_EQ(Parse(r, MakeMoov(m)), 0);
    const StreamInfo& s = r.streamInfo;
    EXPECT_EQ(s.codec, kMp4CodecH264);
    EXPECT_EQ(s.width, 1280u);
    EXPECT_EQ(s.height, 720u);
    EXPECT_EQ(s.timeScale, 1000u);
    EXPECT_EQ(s.duration, 10000u);
    EXPECT_EQ(s.frameCount, 250u);
    EXPECT_EQ(s.frameRate, 25);
    EXPECT_EQ(s.startTime, 3'700'000'000u);
    EXPECT_EQ(s.endTime, 3'700'000'010u);
    EXPECT_EQ(s.dataEnd, 5000 + 250 * 100);
    ASSERT_EQ(r.sampleMap.size(), 250u);
    EXPECT_EQ(r.sampleMap.begin()->first, 5000);
    EXPECT_EQ(r.parameterSets[0].entries, (std::vector<Bytes>{{0x67, 0x42, 0xC0, 0x1E, 0xDA}}));
    EXPECT_EQ(r.parameterSets[1].entries, (std::vector<Bytes>{{0x68, 0xCE, 0x3C, 0x80}}));
    EXPECT_TRUE(r.parameterSets[2].Empty());

    // A failed parse leaves nothing of the last one.
    EXPECT_EQ(Parse(r, Bytes{0, 0, 0, 8, 'm', 'o', 'o', 'v'}), -1);
    EXPECT_EQ(r.streamInfo.frameCount, 0u);
    EXPECT_TRUE(r.sampleMap.empty());
    EXPECT_TRUE(r.parameterSets[0].Empty());
}

TEST(Mp4Reader, TrackChoiceAndMovieHeader) {
    struct Case {
        const char* name;
        std::function<void(MovieLayout&)> change;
        int result;
        uint32_t timeScale, duration;
        int32_t frameRate;
        uint32_t width;
    };
    // The base track is 10 samples of 50 bytes in 10 chunks with timescale 1000 and duration
    // 10000: 10 frames over 10 s give rate 1. A movie header with duration 0 is passed over,
    // leaving timescale, duration and rate 0 while the track is still read; duration 10001 gives
    // 10 / 10.001, truncated to 0.
    const Case cases[] = {
        {"video only", [](MovieLayout&) {}, 0, 1000, 10000, 1, 320},
        {"sound track first, video second",
         [](MovieLayout& m) {
             TrackLayout a = VideoTrack({7, 7}, {100});
             a.handler = "soun";
             a.width = 0;
             m.tracks.insert(m.tracks.begin(), a);
         },
         0, 1000, 10000, 1, 320},
        {"only a sound track",
         [](MovieLayout& m) { m.tracks[0].handler = "soun"; }, -1, 0, 0, 0, 0},
        {"movie header without duration is passed over",
         [](MovieLayout& m) { m.duration = 0; }, 0, 0, 0, 0, 320},
        {"frame rate truncates", [](MovieLayout& m) { m.duration = 10001; m.tracks[0].mediaDuration = 10001; }, 0, 1000,
         10001, 0, 320},
        {"frame rate from the video's own length when the sound runs longer",
         [](MovieLayout& m) {
             // The movie runs 10.5 s but the video 10 s; the rate uses the video's 10 s, giving 1,
             // where 10.5 s would truncate to 0.
             m.duration = 10500;
             m.tracks[0].mediaDuration = 10000;
         },
         0, 1000, 10500, 1, 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MovieLayout m;
        m.tracks = {VideoTrack(std::vector<uint32_t>(10, 50), {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000,
                                                                9000, 10000})};
        c.change(m);
        CMp4Reader r;
        ASSERT_EQ(Parse(r, MakeMoov(m)), c.result);
        EXPECT_EQ(r.streamInfo.timeScale, c.timeScale);
        EXPECT_EQ(r.streamInfo.duration, c.duration);
        EXPECT_EQ(r.streamInfo.frameRate, c.frameRate);
        EXPECT_EQ(r.streamInfo.width, c.width);
        EXPECT_EQ(r.sampleMap.size(), c.result == 0 ? 10u : 0u);
    }
}

TEST(Mp4Reader, SamplePlacement) {
    using Places = std::vector<std::pair<int64_t, uint32_t>>;
    struct Case {
        const char* name;
        TrackLayout track;
        int result;
        Places places;
        int64_t dataEnd;
    };
    // Three samples of 30 bytes, two per chunk: 100 and 130 in the first chunk, the third alone at
    // 1000, so data ends at 1030.
    TrackLayout constant = VideoTrack({}, {100, 1000}, {{1, 2}});
    constant.constantSize = 30;
    constant.constantCount = 3;
    // Runs give chunks 1 and 2 two samples each, then one each from chunk 3: 100, 101, 200, 203,
    // 300, 400, ending at 406. A run starting past the last chunk fails the parse; more sizes or
    // run samples than the chunks hold just end the list. Where two samples share an offset the
    // map keeps the first, yet dataEnd counts the second: 100 + 9 = 109, and 300 + 3 = 303.
    const Case cases[] = {
        {"runs of two then one sample per chunk",
         VideoTrack({1, 2, 3, 4, 5, 6}, {100, 200, 300, 400}, {{1, 2}, {3, 1}}), 0,
         Places{{100, 1}, {101, 2}, {200, 3}, {203, 4}, {300, 5}, {400, 6}}, 406},
        {"an entry whose first chunk is 0 is passed over",
         VideoTrack({1, 2}, {100, 200}, {{0, 5}, {1, 1}}), 0, Places{{100, 1}, {200, 2}}, 202},
        {"an entry running past the last chunk fails even when all samples are placed",
         VideoTrack({1, 2}, {100, 200}, {{1, 1}, {4, 1}}), -1, Places{}, 0},
        {"the last entry ends at the chunk count",
         VideoTrack({1, 2, 3}, {100, 200}, {{1, 1}}), 0, Places{{100, 1}, {200, 2}}, 202},
        {"constant sample size", constant, 0, Places{{100, 30}, {130, 30}, {1000, 30}}, 1030},
        {"samples at one position keep the first, the data end counts both",
         VideoTrack({5, 9}, {100, 100}), 0, Places{{100, 5}}, 109},
        {"chunks out of file order come out by offset, the first at an offset kept",
         VideoTrack({1, 2, 3, 4}, {300, 100, 300, 50}), 0, Places{{50, 4}, {100, 2}, {300, 1}}, 303},
        {"more samples in the chunk runs than sizes end the list",
         VideoTrack({4, 4}, {100}, {{1, 10}}), 0, Places{{100, 4}, {104, 4}}, 108},
        {"no chunk offsets at all", VideoTrack({4}, {}), 0, Places{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MovieLayout m;
        m.tracks = {c.track};
        CMp4Reader r;
        ASSERT_EQ(Parse(r, MakeMoov(m)), c.result);
        EXPECT_EQ(Samples(r), c.places);
        EXPECT_EQ(r.streamInfo.dataEnd, c.dataEnd);
    }
}

// Inserts a box as the last child of the box at `path`, growing every
// enclosing size.
Bytes InsertChild(Bytes moov, const std::vector<std::string>& path, const Bytes& child) {
    const long at = BoxOffset(moov, path);
    EXPECT_GE(at, 0);
    const uint32_t size = ReadBE32(&moov[size_t(at)]);
    // The child goes right after the target's last byte, becoming its last child; boxes before
    // that point keep their offsets, so only the target and its ancestors need new sizes.
    moov.insert(moov.begin() + at + size, child.begin(), child.end());
    // Each prefix of the path is found again and its 32-bit size raised by the child's length,
    // outermost first; the last prefix is the target itself.
    for (size_t depth = 1; depth <= path.size(); ++depth) {
        const long box = BoxOffset(moov, std::vector<std::string>(path.begin(), path.begin() + long(depth)));
        WriteBE32(&moov[size_t(box)], ReadBE32(&moov[size_t(box)]) + uint32_t(child.size()));
    }
    return moov;
}

const std::vector<std::string> kStbl = {"moov", "trak", "mdia", "minf", "stbl"};

TEST(Mp4Reader, ChunkOffsetTableChoice) {
    MovieLayout m;
    m.tracks = {VideoTrack({10, 20}, {100, 200})};
    Bytes co64;
    PutBE32(co64, 2), PutBE64(co64, 5000), PutBE64(co64, 6000);
    // The stbl now holds the stco (100, 200) and a co64 appended after it (5000, 6000); the
    // samples come from the stco.
    const Bytes withBoth = InsertChild(MakeMoov(m), kStbl, Mp4FullBox("co64", 0, co64));
    CMp4Reader r;
    ASSERT_EQ(Parse(r, withBoth), 0);
    EXPECT_EQ(Samples(r), (std::vector<std::pair<int64_t, uint32_t>>{{100, 10}, {200, 20}}));

    // With co64 alone, offsets above 2^32 keep all 64 bits. The same reader is reused; the second
    // parse replaces the first's samples.
    m.tracks[0].co64 = true;
    m.tracks[0].chunkOffsets = {0x1'0000'0000ull, 0x1'0000'1000ull};
    ASSERT_EQ(Parse(r, MakeMoov(m)), 0);
    EXPECT_EQ(Samples(r), (std::vector<std::pair<int64_t, uint32_t>>{{0x1'0000'0000ll, 10}, {0x1'0000'1000ll, 20}}));
}

TEST(Mp4Reader, CodecAndParameterSets) {
    const Bytes sps = {0x67, 0x64, 0, 0x28}, pps = {0x68, 0xEE};
    const Bytes vps = {0x40, 1}, hsps = {0x42, 1}, hpps = {0x44, 1};
    struct Case {
        const char* name;
        Bytes entry;
        uint8_t codec;
        std::array<size_t, 3> counts;
    };
    Bytes avcNoPps = AvcConfigBox({sps}, {});
    // counts are the sizes of parameterSets 0, 1 and 2. A failed avcC leaves codec none while the
    // header is still taken; after a failed avcC a later valid one is used, its two SPS showing in
    // the counts. hev1 with the same hvcC is not taken.
    const Case cases[] = {
        {"avc1 with avcC", VideoSampleEntry("avc1", 8, 8, AvcConfigBox({sps}, {pps})), kMp4CodecH264, {1, 1, 0}},
        {"avc1 whose avcC has no PPS", VideoSampleEntry("avc1", 8, 8, avcNoPps), kMp4CodecNone, {0, 0, 0}},
        {"avc1 whose first avcC is broken and second sound",
         VideoSampleEntry("avc1", 8, 8, Cat({avcNoPps, AvcConfigBox({sps, sps}, {pps})})), kMp4CodecH264, {2, 1, 0}},
        {"hvc1 with hvcC", VideoSampleEntry("hvc1", 8, 8, HevcConfigBox({vps}, {hsps}, {hpps})), kMp4CodecH265,
         {1, 1, 1}},
        {"hev1 is not taken", VideoSampleEntry("hev1", 8, 8, HevcConfigBox({vps}, {hsps}, {hpps})), kMp4CodecNone,
         {0, 0, 0}},
        {"entry without configuration", VideoSampleEntry("mp4v", 8, 8, {}), kMp4CodecNone, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MovieLayout m;
        m.tracks = {VideoTrack({10}, {100})};
        m.tracks[0].sampleEntry = c.entry;
        CMp4Reader r;
        ASSERT_EQ(Parse(r, MakeMoov(m)), 0);
        EXPECT_EQ(r.streamInfo.codec, c.codec);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.parameterSets[i].Count(), c.counts[i]) << i;
    }
}

// Damaged and hostile movie headers: each is refused (or, where the damage
// does not touch the video track, read), never read outside its bytes.
TEST(Mp4Reader, HostileHeaders) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        int64_t fileLength;
        int result;
    };
    const auto sound = [] {
        MovieLayout m;
        m.tracks = {VideoTrack({10, 20, 30}, {100, 200, 300})};
        return MakeMoov(m);
    };
    // Builds the intact header and overwrites the 32-bit word at byte field of the box at path: 0
    // is the size, 12 a full box's entry count, and 16 the stsz sample count after its constant
    // size.
    const auto patch32 = [sound](std::vector<std::string> path, size_t field, uint32_t value) {
        return [=] {
            Bytes b = sound();
            const long at = BoxOffset(b, path);
            EXPECT_GE(at, 0);
            WriteBE32(&b[size_t(at) + field], value);
            return b;
        };
    };
    const auto in = [](std::vector<std::string> path, const char* last) {
        path.push_back(last);
        return path;
    };
    const int64_t unknown = CMp4Reader::kUnknownFileLength;
    // The intact header puts 10, 20 and 30 bytes at 100, 200 and 300, so its last sample ends at
    // 330: file length 330 passes, 329 is refused. 0x15555556 stsc entries of 12 bytes total
    // 0x100000008, which is 8 in 32 bits, and 16 + 8 is the third stco offset.
    const Case cases[] = {
        {"sound", sound, unknown, 0},
        {"sound, every sample inside the file", sound, 330, 0},
        {"buffer shorter than a header", [] { return Bytes{0, 0, 0, 8, 'm', 'o'}; }, unknown, -1},
        {"moov larger than the buffer", patch32({"moov"}, 0, 0x10000), unknown, -1},
        {"moov with a 64-bit size", patch32({"moov"}, 0, 1), unknown, -1},
        {"moov with size 0", patch32({"moov"}, 0, 0), unknown, -1},
        {"not a moov",
         [sound] {
             Bytes b = sound();
             b[4] = 'f';
             return b;
         },
         unknown, -1},
        {"trak larger than the moov", patch32({"moov", "trak"}, 0, 0x100000), unknown, -1},
        {"stsz larger than its stbl", patch32(in(kStbl, "stsz"), 0, 0x1000), unknown, -1},
        {"stsz with a 64-bit size", patch32(in(kStbl, "stsz"), 0, 1), unknown, -1},
        {"stsz count that does not fit", patch32(in(kStbl, "stsz"), 16, 4), unknown, -1},
        {"stsz count of 2^32-1", patch32(in(kStbl, "stsz"), 16, 0xFFFFFFFF), unknown, -1},
        {"stsc count that does not fit", patch32(in(kStbl, "stsc"), 12, 0x15555556), unknown, -1},
        {"stco count that does not fit", patch32(in(kStbl, "stco"), 12, 4), unknown, -1},
        {"stco offset past the file", patch32(in(kStbl, "stco"), 16 + 8, 0x7FFFFF00), 100000, -1},
        {"sample ends one byte past the file", sound, 329, -1},
        {"constant size with 2^32-1 samples in one chunk",
         [] {
             MovieLayout m;
             TrackLayout t = VideoTrack({}, {0}, {{1, 0xFFFFFFFF}});
             t.constantSize = 1;
             t.constantCount = 0xFFFFFFFF;
             m.tracks = {t};
             return MakeMoov(m);
         },
         unknown, -1},
        {"co64 offsets that wrap 64 bits",
         [] {
             MovieLayout m;
             TrackLayout t = VideoTrack({0xA00000, 0xA00000}, {0xFFFFFFFFFFFFFFF0ull}, {{1, 2}});
             t.co64 = true;
             m.tracks = {t};
             return MakeMoov(m);
         },
         unknown, -1},
        {"sample-to-chunk entries that visit the chunks again and again",
         [] {
             // 20,000 chunks, 30,000 entries alternating between the first and
             // the last chunk with no samples: read naively, 3e8 chunk visits.
             MovieLayout m;
             std::vector<std::pair<uint32_t, uint32_t>> stsc;
             for (int i = 0; i < 30000; ++i) stsc.push_back({i % 2 ? 20000u : 1u, 0u});
             m.tracks = {VideoTrack({10}, std::vector<uint64_t>(20000, 100), stsc)};
             return MakeMoov(m);
         },
         unknown, -1},
        {"a deep nest of boxes beside the video track",
         [sound] {
             Bytes nest;
             // 5000 nested trak and mdia boxes sit beside the video track as an extra moov child;
             // the reader must get through them and still take the video track.
             for (int i = 0; i < 5000; ++i) nest = Mp4Box(i % 2 ? "trak" : "mdia", nest);
             return InsertChild(sound(), {"moov"}, nest);
         },
         unknown, 0},
        {"a deep nest in place of the media box",
         [] {
             Bytes nest = Mp4Box("stbl", {});
             // 5001 levels of minf, mdia and trak around an empty stbl replace the only track, so
             // there is no video and the header is refused.
             for (int i = 0; i <= 5000; ++i) nest = Mp4Box(i % 3 == 0 ? "minf" : i % 3 == 1 ? "mdia" : "trak", nest);
             return Mp4Box("moov", nest);
         },
         unknown, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes moov = c.make();
        CMp4Reader r;
        EXPECT_EQ(Parse(r, moov, c.fileLength), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.sampleMap.empty());
            EXPECT_EQ(r.streamInfo.frameCount, 0u);
        }
    }
    CMp4Reader r;
    // A null buffer and a negative length are refused.
    EXPECT_EQ(r.ParseMoov(nullptr, 100), -1);
    const Bytes moov = sound();
    EXPECT_EQ(r.ParseMoov(moov.data(), -5), -1);
}

}  // namespace

// The samples of the other tracks come beside the video's, in file order; the
// video facts stay the video's own.
TEST(Mp4Reader, SamplesOfTheOtherTracks) {
    MovieLayout m;
    // Runs put the first two sound samples in chunk 1 at 100 and 107 and the third alone at 3000;
    // the third track, with no chunk offsets, adds nothing and does not fail the parse.
    TrackLayout sound = VideoTrack({7, 9, 11}, {100, 3000}, {{1, 2}, {2, 1}});
    sound.handler = "soun";
    TrackLayout broken = VideoTrack({5}, {});
    broken.handler = "soun";
    m.tracks = {sound, VideoTrack({50, 60}, {1000, 2000}), broken};
    CMp4Reader r;
    ASSERT_EQ(Parse(r, MakeMoov(m)), 0);
    EXPECT_EQ(Samples(r), (std::vector<std::pair<int64_t, uint32_t>>{{1000, 50}, {2000, 60}}));
    EXPECT_EQ(r.otherSamples, (std::vector<std::pair<int64_t, uint32_t>>{{100, 7}, {107, 9}, {3000, 11}}));
    // dataEnd is 2000 + 60 from the video alone, though sound data lies later at 3000.
    EXPECT_EQ(r.streamInfo.dataEnd, 2060);
    // Reset must clear otherSamples as well as the video state.
    r.Reset();
    EXPECT_TRUE(r.otherSamples.empty());
}

namespace {

// A track of `count` samples of one constant size, back to back in one chunk at `at`.
TrackLayout ConstantTrack(const char* handler, uint32_t size, uint32_t count, uint64_t at) {
    // One chunk at at, holding all count samples in a single run.
    TrackLayout t = VideoTrack({}, {at}, {{1, count}});
    t.handler = handler;
    t.constantSize = size;
    t.constantCount = count;
    return t;
}

// Sound of one constant size in `chunks` chunks of one sample each, from `at`.
TrackLayout ChunkedSound(uint32_t chunks, uint64_t at) {
    // Each of the chunks samples then gets its own chunk, one byte apart: at, at + 1 and so on.
    TrackLayout t = ConstantTrack("soun", 1, chunks, at);
    t.stsc = {{1, 1}};
    t.chunkOffsets.clear();
    for (uint32_t c = 0; c < chunks; ++c) t.chunkOffsets.push_back(at + c);
    return t;
}

}  // namespace

// The tables of all tracks share what the header could list (a quarter of its
// size in samples) and the file's bytes; a table that would take more than is
// left gives no samples, the tables read before it keep theirs.
TEST(Mp4Reader, TablesShareWhatTheHeaderCanDescribe) {
    // Sample counts do not change a constant table's size: a quarter of the
    // header is known before the counts are set.
    auto quarter = [](MovieLayout m) { return uint32_t(MakeMoov(m).size() / 4); };
    struct Case {
        const char* name;
        std::function<MovieLayout(uint32_t quarterOfHeader)> make;
        int64_t fileLength;
        int result;
        size_t video, other;  // video 0: as many as its constant table claims
    };
    const int64_t unknown = CMp4Reader::kUnknownFileLength;
    // Tracks are read in order, each taking entries from one budget of a quarter of the header
    // size. Video of q constant samples fits and q + 1 fails; video of q - 3 leaves three entries,
    // so three one-sample sound chunks fit and four are all dropped while the video stays. A
    // constant table costs one entry per chunk, so 2^20 samples in one chunk cost one.
    const Case cases[] = {
        {"video of a quarter of the header",
         [](uint32_t q) {
             MovieLayout m;
             m.tracks = {ConstantTrack("vide", 1, q, 0)};
             return m;
         },
         unknown, 0, 0, 0},
        {"video of one sample more", [](uint32_t q) {
             MovieLayout m;
             m.tracks = {ConstantTrack("vide", 1, q + 1, 0)};
             return m;
         },
         unknown, -1, 0, 0},
        {"2^20 samples in a small header", [](uint32_t) {
             MovieLayout m;
             m.tracks = {ConstantTrack("vide", 1, 1u << 20, 0)};
             return m;
         },
         unknown, -1, 0, 0},
        {"sound in as many chunks as the video left", [](uint32_t q) {
             MovieLayout m;
             m.tracks = {ConstantTrack("vide", 1, q - 3, 0), ChunkedSound(3, 1u << 20)};
             return m;
         },
         unknown, 0, 0, 3},
        {"sound in one chunk more than the video left", [](uint32_t q) {
             MovieLayout m;
             m.tracks = {ConstantTrack("vide", 1, q - 3, 0), ChunkedSound(4, 1u << 20)};
             return m;
         },
         unknown, 0, 0, 0},
        // A constant table lists its chunks, not its samples: one entry per chunk.
        {"2^20 sound samples in one chunk", [](uint32_t) {
             MovieLayout m;
             m.tracks = {VideoTrack({60}, {0}), ConstantTrack("soun", 1, 1u << 20, 60)};
             return m;
         },
         int64_t(2) << 20, 0, 1, 1},
        {"2^20 sound samples past the file", [](uint32_t) {
             MovieLayout m;
             // At 2 bytes each, 2^20 sound samples from offset 60 end 60 bytes past the 2^21-byte
             // file, so no sound is kept.
             m.tracks = {VideoTrack({60}, {0}), ConstantTrack("soun", 2, 1u << 20, 60)};
             return m;
         },
         int64_t(2) << 20, 0, 1, 0},
        {"sound that fits the file beside the video", [](uint32_t) {
             MovieLayout m;
             m.tracks = {VideoTrack({60}, {0}), ConstantTrack("soun", 50, 1, 60)};
             return m;
         },
         110, 0, 1, 1},
        {"sound of more bytes than the video left", [](uint32_t) {
             MovieLayout m;
             // With a file of 110, the 60-byte video leaves 50 bytes: 50 bytes of sound fit, 51 do
             // not, whatever their offset.
             m.tracks = {VideoTrack({60}, {0}), ConstantTrack("soun", 51, 1, 50)};
             return m;
         },
         110, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A build with 1000 measures the header; as constant counts do not change table sizes, its
        // quarter q equals the real header's, which the ASSERT confirms.
        const MovieLayout probe = c.make(1000);
        const uint32_t q = quarter(probe);
        const Bytes moov = MakeMoov(c.make(q));
        ASSERT_EQ(moov.size() / 4, q);
        CMp4Reader r;
        ASSERT_EQ(Parse(r, moov, c.fileLength), c.result);
        // When video is 0 and the parse succeeds, the expected count is the constant count of the
        // first track built with this q.
        const size_t video = c.result == 0 && c.video == 0 ? size_t(c.make(q).tracks[0].constantCount) : c.video;
        EXPECT_EQ(r.sampleMap.size(), c.result == 0 ? video : 0u);
        EXPECT_EQ(r.otherSamples.size(), c.other);
    }
}

// A clip as a camera writes it for ten minutes: 60 frames a second and AAC
// sound, every sample listed. Every video sample is placed where ffprobe finds
// it, and every sound sample beside them.
TEST(Mp4Reader, TenMinutesAtSixtyFramesWithSoundAreReadWhole) {
    fixtures::TempDir dir;
    const std::string part = dir.Str() + "/part.mp4", clip = dir.Str() + "/clip.mp4";
    // Two seconds encoded, repeated 300 times without encoding again.
    ASSERT_TRUE(fixtures::RunQuiet(
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=60 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 60 -c:a aac "
        "-b:a 24k -shortest '" + part + "'"));
    // -stream_loop 299 plays the 2-second part 300 times with stream copy, giving 600 s at 60
    // frames a second: 36000 video packets.
    ASSERT_TRUE(fixtures::RunQuiet("timeout 120 ffmpeg -nostdin -loglevel error -y -stream_loop 299 -i '" + part +
                                   "' -c copy '" + clip + "'"));
    const Bytes file = fixtures::ReadAll(clip);
    const Bytes moov = MoovOf(file);
    ASSERT_FALSE(moov.empty());
    CMp4Reader r;
    ASSERT_EQ(Parse(r, moov, int64_t(file.size())), 0);
    const auto packets = FfprobeVideoPackets(clip);
    ASSERT_EQ(packets.size(), 36000u);
    std::vector<std::pair<int64_t, uint32_t>> want;
    for (const auto& p : packets) want.emplace_back(p.pos, p.size);
    // The map must match ffprobe's positions and sizes packet for packet.
    EXPECT_EQ(Samples(r), want);
    EXPECT_EQ(r.streamInfo.frameCount, 36000u);
    const std::string sound = fixtures::RunAndRead(
        "ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of "
        "default=nokey=1:noprint_wrappers=1 '" + clip + "'");
    // 600 s of 48 kHz AAC in 1024-sample frames is about 28,125 packets, so more than 28000 shows
    // the whole sound track was listed.
    EXPECT_EQ(int64_t(r.otherSamples.size()), std::atoll(sound.c_str()));
    EXPECT_GT(r.otherSamples.size(), 28000u);
}

// Sound as a dash camera writes it in MOV: PCM, one constant sample size and
// far more samples than the header could list. Each chunk is one entry and
// together they hold every sound byte that ffprobe reads.
TEST(Mp4Reader, PcmSoundIsPlacedByChunk) {
    fixtures::TempDir dir;
    const std::string clip = dir.Str() + "/clip.mov";
    ASSERT_TRUE(fixtures::RunQuiet(
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=30 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 20 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 30 "
        "-c:a pcm_s16le -ac 1 '" + clip + "'"));
    const Bytes file = fixtures::ReadAll(clip);
    const Bytes moov = MoovOf(file);
    ASSERT_FALSE(moov.empty());
    CMp4Reader r;
    ASSERT_EQ(Parse(r, moov, int64_t(file.size())), 0);
    // 20 s at 30 frames a second is 600 video samples.
    EXPECT_EQ(r.sampleMap.size(), 600u);
    ASSERT_FALSE(r.otherSamples.empty());
    // Entries are per chunk, so there are fewer than the quarter-header budget; their sizes must
    // sum to 20 s x 48000 samples x 2 bytes of 16-bit mono = 1,920,000.
    EXPECT_LT(r.otherSamples.size(), moov.size() / 4);
    uint64_t bytes = 0;
    for (const auto& [at, n] : r.otherSamples) bytes += n;
    EXPECT_EQ(bytes, 20u * 48000 * 2);
    // Every sound packet lies inside one entry.
    const std::string listing = fixtures::RunAndRead(
        "ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 '" + clip + "'");
    std::istringstream in(listing);
    std::string line;
    size_t packets = 0;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        ASSERT_NE(comma, std::string::npos);
        // The first field is read as the packet size, the one after the comma as its position.
        const int64_t size = std::atoll(line.c_str()), pos = std::atoll(line.c_str() + comma + 1);
        // upper_bound finds the first entry starting after pos; stepping back gives the last entry
        // starting at or before it, which must exist and reach the packet's end.
        auto it = std::upper_bound(r.otherSamples.begin(), r.otherSamples.end(), pos,
                                   [](int64_t p, const SampleMap::Entry& e) { return p < e.first; });
        ASSERT_NE(it, r.otherSamples.begin());
        --it;
        EXPECT_LE(pos + size, it->first + int64_t(it->second)) << line;
        ++packets;
    }
    EXPECT_GT(packets, 0u);
}
