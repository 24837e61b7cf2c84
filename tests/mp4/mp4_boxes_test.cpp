/*
 * Checks each MP4 box parser on hand-built bytes: a box is written with the fixtures' Mp4Box and
 * Mp4FullBox, handed whole to its parser through Parsed, and the parsed fields, the valid flag and
 * any children are compared with what the bytes hold. The cases cover tables whose entry counts
 * must fit the box, header versions, children that overrun their parent, codec configuration boxes
 * kept whole or not at all, and the handler type that decides which sample-entry class stsd
 * builds. Each box is parsed alone, without a file or reader.
 */
#include <gtest/gtest.h>

#include "media/mp4_boxes.h"
#include "common/bytes.h"
#include "fixtures/mp4_files.h"

using namespace fixtures;

namespace {

// Parses the box held by exactly these bytes (heap-sized to the box, so a
// read past it is a sanitizer finding).
template <typename T, typename... Extra>
std::unique_ptr<T> Parsed(const Bytes& bytes, Extra... extra) {
    // The size comes from the buffer length and the type from bytes 4 to 7, so the buffer must
    // hold at least the 8-byte header; extra arguments, such as the handler type stsd needs, are
    // passed after those two.
    auto box = std::make_unique<T>(uint32_t(bytes.size()), ReadLE32(bytes.data() + 4), extra...);
    // Parse gets the whole box, header included; its result goes into valid so a test can check it
    // beside whatever fields were set before a failure.
    box->valid = box->Parse(bytes.data(), uint32_t(bytes.size()));
    return box;
}

// Four big-endian bytes per value, in order: {1, 2} gives 00 00 00 01 00 00 00 02.
Bytes Be32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) PutBE32(b, v);
    return b;
}

// A table box that announces `count` entries of `width` bytes and holds `held`.
Bytes Table(const std::string& type, uint32_t count, uint32_t held, uint32_t width) {
    Bytes p;
    PutBE32(p, count);
    for (uint32_t i = 0; i < held * width; ++i) p.push_back(uint8_t(i + 1));
    // Mp4FullBox adds a 12-byte header, so stco with count 3 and two 4-byte entries is 12 + 4 + 8
    // = 24 bytes, the case marked in the list below.
    return Mp4FullBox(type, 0, p);
}

struct TableCase {
    const char* type;
    uint32_t width;
    uint32_t count;
    uint32_t held;
};

class TableBoxTest : public testing::TestWithParam<TableCase> {};

// Entry count and the entries read, or 0 and nothing when the count does not fit.
std::pair<uint32_t, size_t> ParseTable(const Bytes& b, const std::string& type) {
    // Each table type has its own class, so parsing is dispatched on the type string; any type not
    // listed falls through to co64.
    if (type == "stts") { auto x = Parsed<qiv_stts_Box>(b); return {x->entryCount, x->entries.size()}; }
    if (type == "ctts") { auto x = Parsed<qiv_ctts_Box>(b); return {x->entryCount, x->entries.size()}; }
    if (type == "stsh") { auto x = Parsed<qiv_stsh_Box>(b); return {x->entryCount, x->entries.size()}; }
    if (type == "stss") { auto x = Parsed<qiv_stss_Box>(b); return {x->entryCount, x->entries.size()}; }
    if (type == "stsc") { auto x = Parsed<qiv_stsc_Box>(b); return {x->entryCount, x->entries.size()}; }
    if (type == "stco") { auto x = Parsed<qiv_stco_Box>(b); return {x->entryCount, x->entries.size()}; }
    auto x = Parsed<qiv_co64_Box>(b);
    return {x->entryCount, x->entries.size()};
}

TEST_P(TableBoxTest, CountMustFitTheBox) {
    const auto& c = GetParam();
    const Bytes b = Table(c.type, c.count, c.held, c.width);
    // A table counts only when every announced entry is present; otherwise the stored count and
    // the entry list must both be zero, not a partial read.
    const bool fits = c.held >= c.count;
    const auto [count, read] = ParseTable(b, c.type);
    EXPECT_EQ(count, fits ? c.count : 0u);
    EXPECT_EQ(read, fits ? size_t(c.count) : 0u);
}

// Counts of 0x40000000 four-byte entries (stss) and 0x20000000 eight-byte entries (co64) make
// exactly 2^32 bytes, which is 0 in 32-bit arithmetic; these boxes must still be refused.
INSTANTIATE_TEST_SUITE_P(
    AllTables, TableBoxTest,
    testing::Values(TableCase{"stts", 8, 2, 2}, TableCase{"stts", 8, 3, 2}, TableCase{"ctts", 8, 1, 1},
                    TableCase{"ctts", 8, 0xFFFFFFFF, 1}, TableCase{"stsh", 8, 2, 1}, TableCase{"stss", 4, 5, 5},
                    TableCase{"stss", 4, 0x40000000, 3}, TableCase{"stsc", 12, 2, 2}, TableCase{"stsc", 12, 3, 2},
                    TableCase{"stco", 4, 3, 2},  // the 24-byte box with room for two
                    TableCase{"stco", 4, 2, 2}, TableCase{"co64", 8, 2, 2}, TableCase{"co64", 8, 0x20000000, 2}),
    [](const auto& info) {
        return std::string(info.param.type) + "_" + std::to_string(info.param.count) + "_in_" +
               std::to_string(info.param.held);
    });

TEST(Mp4Boxes, StscAndCo64ReadTheirFields) {
    auto stsc = Parsed<qiv_stsc_Box>(Mp4FullBox("stsc", 0, Be32s({1, 2, 3, 7})));
    ASSERT_TRUE(stsc->valid);
    ASSERT_EQ(stsc->entries.size(), 1u);
    EXPECT_EQ(stsc->entries[0].firstChunk, 2u);
    EXPECT_EQ(stsc->entries[0].samplesPerChunk, 3u);
    EXPECT_EQ(stsc->entries[0].sampleDescriptionIndex, 7u);
    // The 64-bit offset is read high word first: 0x00000001 then 0x00000010 make 0x100000010.
    auto co64 = Parsed<qiv_co64_Box>(Mp4FullBox("co64", 0, Be32s({1, 0x00000001, 0x00000010})));
    ASSERT_EQ(co64->entries.size(), 1u);
    EXPECT_EQ(co64->entries[0], 0x100000010ull);
}

TEST(Mp4Boxes, SampleSizeTable) {
    struct Case {
        const char* name;
        Bytes payload;
        bool valid;
        uint32_t sampleSize, sampleCount;
        size_t listed;
    };
    // Words are sampleSize, sampleCount, then one size per sample; a nonzero sampleSize applies to
    // every sample, so nothing is listed. 0xA00000 is the largest size accepted. On any refusal
    // sampleSize, sampleCount and the list all stay zero, even the fields already read.
    const Case cases[] = {
        {"constant size keeps no list", Be32s({1000, 3, 5, 6, 7}), true, 1000, 3, 0},
        {"listed sizes", Be32s({0, 3, 5, 6, 7}), true, 0, 3, 3},
        {"largest size allowed", Be32s({0, 1, 0xA00000}), true, 0, 1, 1},
        {"size above the limit empties the table", Be32s({0, 2, 5, 0xA00001}), false, 0, 0, 0},
        {"count that does not fit", Be32s({0, 4, 5, 6}), false, 0, 0, 0},
        {"huge count", Be32s({0, 0xFFFFFFFF, 5}), false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stsz = Parsed<qiv_stsz_Box>(Mp4FullBox("stsz", 0, c.payload));
        EXPECT_EQ(stsz->valid, c.valid);
        EXPECT_EQ(stsz->sampleSize, c.sampleSize);
        EXPECT_EQ(stsz->sampleCount, c.sampleCount);
        EXPECT_EQ(stsz->entrySizes.size(), c.listed);
    }
    // 12 header bytes plus one word is 16, short of the 20 that sampleSize and sampleCount need.
    EXPECT_FALSE(Parsed<qiv_stsz_Box>(Mp4FullBox("stsz", 0, Be32s({0})))->valid) << "below 20 bytes";
}

TEST(Mp4Boxes, MovieHeaderVersions) {
    Bytes v1;
    // In version 1 the two times and the duration are 64-bit; values above 2^32 show their high
    // words are read.
    PutBE64(v1, 11), PutBE64(v1, 0x1'0000'0022ull), PutBE32(v1, 600), PutBE64(v1, 0x2'0000'0000ull);
    // The 80 bytes run up to next_track_ID, completing a 108-byte version-1 body.
    v1.resize(v1.size() + 80, 0);
    v1[v1.size() - 1] = 9;  // next_track_ID
    auto mvhd = Parsed<qiv_mvhd_Box>(Mp4FullBox("mvhd", 1, v1));
    EXPECT_TRUE(mvhd->valid);
    EXPECT_EQ(mvhd->timescale, 600u);
    EXPECT_EQ(mvhd->duration, 0x2'0000'0000ull);
    EXPECT_EQ(mvhd->modificationTime, 0x1'0000'0022ull);
    EXPECT_EQ(mvhd->nextTrackId, 9u);

    auto v2 = Parsed<qiv_mvhd_Box>(Mp4FullBox("mvhd", 2, Bytes(96, 0)));
    EXPECT_FALSE(v2->valid);
    EXPECT_EQ(v2->timescale, 0u);

    // Cut before the rate: the times stay, the rest keeps its defaults.
    auto cut = Parsed<qiv_mvhd_Box>(Mp4FullBox("mvhd", 0, Be32s({1, 2, 1000, 5000, 0x10000})));
    EXPECT_FALSE(cut->valid);
    EXPECT_EQ(cut->timescale, 1000u);
    EXPECT_EQ(cut->duration, 5000u);
    // Although the rate's four bytes are present, rateInteger stays 0 and the matrix keeps
    // kUnityMatrix; only timescale and duration, before the cut, are set.
    EXPECT_EQ(cut->rateInteger, 0u);
    EXPECT_EQ(cut->matrix, kUnityMatrix);
}

TEST(Mp4Boxes, TrackAndMediaHeaders) {
    Bytes tk1;
    PutBE64(tk1, 1), PutBE64(tk1, 2), PutBE32(tk1, 7), PutBE32(tk1, 0), PutBE64(tk1, 99);
    tk1.resize(tk1.size() + 52, 0);
    // Width 1920 << 16 | 0x8000 is 1920.5 in 16.16 fixed point.
    PutBE32(tk1, 1920u << 16 | 0x8000), PutBE32(tk1, 1080u << 16);
    auto tkhd = Parsed<qiv_tkhd_Box>(Mp4FullBox("tkhd", 1, tk1));
    EXPECT_TRUE(tkhd->valid);
    EXPECT_EQ(tkhd->trackId, 7u);
    EXPECT_EQ(tkhd->duration, 99u);
    EXPECT_EQ(tkhd->widthInteger, 1920);
    EXPECT_EQ(tkhd->widthFraction, 0x8000);
    EXPECT_EQ(tkhd->heightInteger, 1080);

    Bytes md1(16, 0);
    // The 16 zero bytes are the 64-bit creation and modification times. The language packs three
    // letters as 5-bit values offset by 0x60: 0x15C7 splits into 5, 14 and 7.
    PutBE32(md1, 48000), PutBE64(md1, 5), PutBE16(md1, 0x15C7), PutBE16(md1, 0);  // "eng"
    auto mdhd = Parsed<qiv_mdhd_Box>(Mp4FullBox("mdhd", 1, md1));
    EXPECT_TRUE(mdhd->valid);
    EXPECT_EQ(mdhd->timescale, 48000u);
    EXPECT_EQ(std::string(mdhd->language, 3), "eng");
    EXPECT_FALSE(Parsed<qiv_mdhd_Box>(Mp4FullBox("mdhd", 3, Bytes(24, 0)))->valid);
}

TEST(Mp4Boxes, HandlerNameIsCutToTheBox) {
    Bytes p(4, 0);
    for (char c : std::string("vide")) p.push_back(uint8_t(c));
    p.resize(20, 0);
    p.push_back(200);  // counted name longer than the box
    for (char c : std::string("Video")) p.push_back(uint8_t(c));
    // The length byte 200 claims more than the five characters left, and the name must be cut to
    // those five instead of being read past the box.
    auto hdlr = Parsed<qiv_hdlr_Box>(Mp4FullBox("hdlr", 0, p));
    EXPECT_TRUE(hdlr->valid);
    EXPECT_EQ(hdlr->handlerType, BoxType("vide"));
    EXPECT_EQ(hdlr->name, "Video");
}

TEST(Mp4Boxes, DataReferenceEntriesKeepOnlyTheirVersion) {
    Bytes dref;
    PutBE32(dref, 2);
    dref = Cat({dref, Mp4FullBox("url ", 3, {1, 2, 3}), Mp4FullBox("urn ", 4, {'a', 0, 'b', 0})});
    auto dinf = Parsed<qiv_dinf_Box>(Mp4Box("dinf", Mp4FullBox("dref", 0, dref)));
    ASSERT_EQ(dinf->children.size(), 1u);
    const auto& d = static_cast<const qiv_dref_Box&>(*dinf->children[0]);
    EXPECT_TRUE(d.valid);
    ASSERT_EQ(d.children.size(), 2u);
    const auto& url = static_cast<const qiv_urlEntry_Box&>(*d.children[0]);
    const auto& urn = static_cast<const qiv_urnEntry_Box&>(*d.children[1]);
    EXPECT_EQ(url.version, 3);
    EXPECT_TRUE(url.location.empty());
    EXPECT_EQ(urn.version, 4);
    EXPECT_TRUE(urn.name.empty() && urn.location.empty());

    // A dinf whose child runs past it is refused.
    Bytes bad = Mp4Box("dinf", Mp4FullBox("dref", 0, Be32s({0})));
    // Offset 8 is the dref size; 64 runs past the 24-byte dinf, and the whole dinf is refused
    // rather than the child dropped.
    WriteBE32(&bad[8], 64);
    EXPECT_FALSE(Parsed<qiv_dinf_Box>(bad)->valid);
}

TEST(Mp4Boxes, SampleDescriptionsThatEndEarlyKeepWhatTheyBuilt) {
    const Bytes entry = VideoSampleEntry("avc1", 640, 480, {});
    Bytes two;
    PutBE32(two, 2);
    two = Cat({two, entry});
    // The count says two entries but only one follows: the box is refused yet keeps the entry
    // already built. The extra argument is the handler type that picks the entry class.
    auto stsd = Parsed<qiv_stsd_Box>(Mp4FullBox("stsd", 0, two), BoxType("vide"));
    EXPECT_FALSE(stsd->valid);
    ASSERT_EQ(stsd->children.size(), 1u);
    const auto& v = static_cast<const qiv_videoSampleEntry_Box&>(*stsd->children[0]);
    EXPECT_EQ(v.type, BoxType("avc1"));
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, 480);
    EXPECT_EQ(v.dataReferenceIndex, 1);

    // Entry classes follow the media kind; unknown kinds build nothing.
    Bytes one;
    PutBE32(one, 1);
    one = Cat({one, entry});
    // Under a text handler nothing is built and the box stays valid; under soun the same avc1
    // bytes become an audio entry.
    EXPECT_EQ(Parsed<qiv_stsd_Box>(Mp4FullBox("stsd", 0, one), BoxType("text"))->children.size(), 0u);
    EXPECT_TRUE(Parsed<qiv_stsd_Box>(Mp4FullBox("stsd", 0, one), BoxType("text"))->valid);
    EXPECT_NE(dynamic_cast<const qiv_audioSampleEntry_Box*>(
                  Parsed<qiv_stsd_Box>(Mp4FullBox("stsd", 0, one), BoxType("soun"))->children.at(0).get()),
              nullptr);
}

TEST(Mp4Boxes, VideoSampleEntryChildren) {
    Bytes children = Cat({AvcConfigBox({{0x67, 1, 2, 3}}, {{0x68, 9}}), Mp4Box("pasp", Be32s({1, 1})),
                          Mp4Box("d263", {})});
    auto v = Parsed<qiv_videoSampleEntry_Box>(VideoSampleEntry("avc1", 32, 16, children));
    ASSERT_EQ(v->children.size(), 3u);
    EXPECT_NE(dynamic_cast<const qiv_avcC_Box*>(v->children[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<const qiv_common_Box*>(v->children[1].get()), nullptr);
    EXPECT_EQ(v->children[1]->type, BoxType("pasp"));
    const auto* d263 = dynamic_cast<const qiv_d263_Box*>(v->children[2].get());
    ASSERT_NE(d263, nullptr);
    // The d263 box is empty, and its level is expected to be 10.
    EXPECT_EQ(d263->level, 10);

    // A child that runs past the entry ends the scan.
    Bytes cut = VideoSampleEntry("avc1", 32, 16, Cat({Mp4Box("pasp", Be32s({1, 1})), Mp4Box("colr", Be32s({1}))}));
    // The visual entry's fixed part ends at byte 86 and pasp is 16 bytes, so this is the colr
    // size; 100 overruns the entry and stops the scan after pasp.
    WriteBE32(&cut[86 + 16], 100);
    EXPECT_EQ(Parsed<qiv_videoSampleEntry_Box>(cut)->children.size(), 1u);
    EXPECT_FALSE(Parsed<qiv_videoSampleEntry_Box>(Bytes(cut.begin(), cut.begin() + 85))->valid);
}

TEST(Mp4Boxes, AudioSampleEntryChildMustFit) {
    Bytes p(28, 0);
    p[17] = 2;   // channelcount
    p[19] = 16;  // samplesize
    // Bytes 24 and 25 are the integer half of the 16.16 sample rate: 0xAC44 is 44100.
    p[24] = 0xAC, p[25] = 0x44;
    const Bytes esds = Mp4FullBox("esds", 0, Bytes(20, 7));
    auto ok = Parsed<qiv_audioSampleEntry_Box>(Mp4Box("mp4a", Cat({p, esds})));
    EXPECT_TRUE(ok->valid);
    EXPECT_EQ(ok->channelCount, 2);
    EXPECT_EQ(ok->sampleRateInteger, 44100);
    ASSERT_EQ(ok->children.size(), 1u);
    EXPECT_EQ(ok->children[0]->type, BoxType("esds"));

    Bytes bad = Mp4Box("mp4a", Cat({p, esds}));
    // Offset 36 (8 header bytes plus 28) is the esds size; one byte too many makes the audio entry
    // invalid, where the video entry only stopped its scan.
    WriteBE32(&bad[36], uint32_t(esds.size() + 1));
    EXPECT_FALSE(Parsed<qiv_audioSampleEntry_Box>(bad)->valid);
}

struct AvcCase {
    const char* name;
    Bytes box;
    bool valid;
    size_t sps, pps;
};

TEST(Mp4Boxes, AvcConfigurationIsAllOrNothing) {
    const Bytes sps = {0x67, 0x42, 0, 0x1E};
    const Bytes pps = {0x68, 0xCE};
    Bytes zeroSps = AvcConfigBox({sps}, {pps});
    // After the 8-byte header, five fixed bytes and the SPS count byte, bytes 14 and 15 hold the
    // first SPS length.
    zeroSps[14] = 0, zeroSps[15] = 0;  // first SPS length 0
    Bytes noPpsCount = AvcConfigBox({sps}, {});
    noPpsCount.pop_back();  // the PPS count byte itself is missing
    // The header size is rewritten after the cut so the damage lies inside the box, not in an
    // overstated header.
    WriteBE32(noPpsCount.data(), uint32_t(noPpsCount.size()));
    Bytes cutPps = AvcConfigBox({sps}, {pps});
    cutPps.pop_back();
    WriteBE32(cutPps.data(), uint32_t(cutPps.size()));
    // In every failing case both counts are 0: a fault keeps none of the sets read before it.
    const AvcCase cases[] = {
        {"one SPS, one PPS", AvcConfigBox({sps}, {pps}), true, 1, 1},
        {"two SPS, two PPS", AvcConfigBox({sps, sps}, {pps, pps}), true, 2, 2},
        {"SPS of length 0", zeroSps, false, 0, 0},
        {"no SPS", AvcConfigBox({}, {pps}), false, 0, 0},
        {"PPS count 0", AvcConfigBox({sps}, {}), false, 0, 0},
        {"PPS count byte outside", noPpsCount, false, 0, 0},
        {"PPS cut by the box end", cutPps, false, 0, 0},
        {"too short", Mp4Box("avcC", {1, 2, 3, 4, 5, 6, 7}), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto avcC = Parsed<qiv_avcC_Box>(c.box);
        EXPECT_EQ(avcC->valid, c.valid);
        EXPECT_EQ(avcC->sps.Count(), c.sps);
        EXPECT_EQ(avcC->pps.Count(), c.pps);
        if (c.valid) {
            EXPECT_EQ(avcC->sps.entries[0], sps);
            EXPECT_EQ(avcC->pps.entries[0], pps);
        }
    }
}

TEST(Mp4Boxes, HevcConfigurationIsAllOrNothing) {
    const Bytes vps = {0x40, 1, 0x0C}, sps = {0x42, 1, 1}, pps = {0x44, 1, 0xC1};
    const Bytes good = HevcConfigBox({vps}, {sps}, {pps});
    auto ok = Parsed<qiv_hvcC_Box>(good);
    EXPECT_TRUE(ok->valid);
    EXPECT_EQ(ok->vps.entries, std::vector<Bytes>{vps});
    EXPECT_EQ(ok->sps.entries, std::vector<Bytes>{sps});
    EXPECT_EQ(ok->pps.entries, std::vector<Bytes>{pps});

    // Each cut of 1 to 5 bytes, with the size fixed, must empty all three arrays, not only the one
    // that was cut.
    for (size_t cut = 1; cut <= 5; ++cut) {
        Bytes b(good.begin(), good.end() - long(cut));
        WriteBE32(b.data(), uint32_t(b.size()));
        auto h = Parsed<qiv_hvcC_Box>(b);
        EXPECT_FALSE(h->valid) << cut;
        EXPECT_TRUE(h->vps.Empty() && h->sps.Empty() && h->pps.Empty()) << cut;
    }
    auto emptyArray = Parsed<qiv_hvcC_Box>(HevcConfigBox({vps}, {}, {pps}));
    EXPECT_FALSE(emptyArray->valid);
    EXPECT_TRUE(emptyArray->vps.Empty());
}

TEST(Mp4Boxes, MediaKindComesFromTheHeaderBeforeTheSampleTable) {
    Bytes one;
    PutBE32(one, 1);
    one = Cat({one, VideoSampleEntry("avc1", 8, 8, {})});
    const Bytes stbl = Mp4Box("stbl", Mp4FullBox("stsd", 0, one));
    const Bytes vmhd = Mp4FullBox("vmhd", 0, Bytes(8, 0));
    // With stbl before vmhd, the video kind is not yet known when stsd is parsed, so stbl keeps
    // handler type 0 and stsd builds no entry.
    auto late = Parsed<qiv_minf_Box>(Mp4Box("minf", Cat({stbl, vmhd})));
    ASSERT_EQ(late->children.size(), 2u);
    const auto& lateStbl = static_cast<const qiv_stbl_Box&>(*late->children[0]);
    EXPECT_EQ(lateStbl.handlerType, 0u);
    EXPECT_TRUE(lateStbl.children.at(0)->children.empty());
    EXPECT_EQ(late->handlerType, BoxType("vide"));

    auto early = Parsed<qiv_minf_Box>(Mp4Box("minf", Cat({vmhd, stbl})));
    const auto& earlyStbl = static_cast<const qiv_stbl_Box&>(*early->children[1]);
    EXPECT_EQ(earlyStbl.handlerType, BoxType("vide"));
    EXPECT_EQ(earlyStbl.children.at(0)->children.size(), 1u);
}

TEST(Mp4Boxes, ChildScanStopsAtAChildThatDoesNotFit) {
    struct Case {
        const char* name;
        uint32_t firstChildSize;
        size_t children;
    };
    const Bytes mvhd = Mp4FullBox("mvhd", 0, Bytes(96, 0));
    const Bytes udta = Mp4Box("udta", {});
    const Case cases[] = {
        {"sound", uint32_t(mvhd.size()), 2},
        {"larger than the rest of its parent", 0x7FFFFFFF, 0},
        {"one byte too large", uint32_t(mvhd.size() + udta.size() + 1), 0},
        {"size 0 (to end of file)", 0, 0},
        {"size 1 (64-bit size follows)", 1, 0},
        {"below a header", 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes moov = Mp4Box("moov", Cat({mvhd, udta}));
        // Byte 8 of moov is the first child's size. moov stays valid in every case, but a size
        // that overruns the rest, or is 0, 1 or below 8, ends the scan before that child, losing
        // the intact udta too.
        WriteBE32(&moov[8], c.firstChildSize);
        auto box = Parsed<qiv_moov_Box>(moov);
        EXPECT_TRUE(box->valid);
        EXPECT_EQ(box->children.size(), c.children);
    }
}

}  // namespace
