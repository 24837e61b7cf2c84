// The slice-header reader against FFmpeg's own trace of the same streams: on a
// table of encoder variants every field and its bit position agree, and fields
// out of their range or sets not known are told apart.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <sstream>

#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"
#include "fixtures/video_streams.h"
#include "common/picture_set.h"
#include "common/rbsp_bits.h"
#include "media/slice_header.h"

using Bytes = std::vector<uint8_t>;

namespace {

struct Variant {
    const char* name;
    bool hevc;
    const char* encoder;  // ffmpeg's options after the input
};

// Each slice's fields as the trace gives them: name -> (bit position, value).
using TracedSlice = std::map<std::string, std::pair<size_t, int64_t>>;

// Runs ffmpeg's trace_headers filter over the raw stream with stderr merged into the captured
// text, and splits the traced fields into one map per slice. A slice starts at the codec's first
// slice-header field, and each later matching line is filed under the most recent slice.
std::vector<TracedSlice> TraceSlices(const std::string& path, bool hevc) {
    const std::string trace = fixtures::RunOverFile(
        "timeout 60 ffmpeg -nostdin -hide_banner -i {in} -c copy -bsf:v trace_headers -f null - 2>&1", path);
    const std::string first = hevc ? "first_slice_segment_in_pic_flag" : "first_mb_in_slice";
    // Captures the bit position, the field name and the signed decimal value. The run of 0/1
    // digits between name and value is matched but not kept.
    static const std::regex line(R"(\] (\d+)\s+(\S+)\s+[01]+ = (-?\d+))");
    std::vector<TracedSlice> slices;
    std::istringstream in(trace);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        const std::string name = m[2];
        // Lines before the first slice fall through to the empty check below and are dropped, so
        // parameter-set fields traced ahead of the stream's first slice never reach any map.
        if (name == first) slices.emplace_back();
        // Names holding "parameter_set" but not "slice", other than pic_parameter_set_id, are left
        // out of every slice map. For example, seq_parameter_set_id is dropped, while
        // slice_pic_parameter_set_id is kept.
        if (name.find("parameter_set") != std::string::npos && name.find("slice") == std::string::npos &&
            name != "pic_parameter_set_id")
            continue;
        // The first occurrence of a name wins. Lines with the same name, from later units up to
        // the next slice, leave the slice's value and position unchanged.
        if (!slices.empty() && !slices.back().count(name))
            slices.back()[name] = {size_t(std::stoul(m[1])), std::stoll(m[3])};
    }
    return slices;
}

bool Has(const TracedSlice& s, const std::string& name) { return s.count(name) != 0; }

// The trace counts bits from the start of the NAL unit, header included, while the test expects
// the reader's bit to count from after the header. With a 1-byte H.264 header, a reader bit of 10
// must appear as 18 in the trace. A failed ASSERT leaves only this helper, not the calling test.
void ExpectField(const TracedSlice& s, const std::string& name, size_t header, size_t bit, int64_t value) {
    ASSERT_TRUE(Has(s, name)) << name;
    EXPECT_EQ(s.at(name).first, bit + header * 8) << name;
    EXPECT_EQ(s.at(name).second, value) << name;
}

}  // namespace

// Each row becomes one instantiation of the parameterised test below, named from the row's letters
// and digits.
const Variant kVariants[] = {
    {"x264 CABAC, B-frames, two slices", false, "-c:v libx264 -preset veryfast -bf 2 -slices 2"},
    {"x264 CAVLC, no B-frames, group of 5", false, "-c:v libx264 -preset veryfast -coder 0 -bf 0 -g 5"},
    {"x264 interlaced", false, "-c:v libx264 -preset veryfast -flags +ildct+ilme -x264-params tff=1"},
    {"x264 weighted, 4 references, pyramid", false,
     "-c:v libx264 -preset medium -refs 4 -bf 3 -x264-params weightp=2:b-pyramid=normal"},
    {"x264 4:2:2 High", false, "-c:v libx264 -preset veryfast -pix_fmt yuv422p"},
    {"x265 defaults", true, "-c:v libx265 -preset veryfast -x265-params log-level=error:keyint=5"},
    {"x265 two slices, 16-pixel blocks", true,
     "-c:v libx265 -preset ultrafast -x265-params log-level=error:slices=2:ctu=16"},
    {"x265 Main 10, SAO off", true,
     "-c:v libx265 -preset veryfast -pix_fmt yuv420p10le -x265-params log-level=error:sao=0:bframes=3"},
    {"x265 4:2:2 10-bit, open groups", true,
     "-c:v libx265 -preset veryfast -pix_fmt yuv422p10le -x265-params log-level=error:open-gop=1:keyint=6"},
};

class SliceHeaderVariant : public ::testing::TestWithParam<Variant> {};

// Encodes 14 frames of a 176x144 test pattern to a raw Annex B file, then pairs the reader's
// slices with the trace's slices by their order in the stream.
TEST_P(SliceHeaderVariant, FieldsAndPositionsAgreeWithTheTrace) {
    const Variant& v = GetParam();
    fixtures::TempDir dir;
    {
        const std::string path = dir.Str() + "/clip." + (v.hevc ? "265" : "264");
        ASSERT_TRUE(fixtures::RunWritingFile(
            std::string("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 "
                        "-frames:v 14 ") +
                v.encoder + " -f " + (v.hevc ? "hevc" : "h264") + " {out}",
            path));
        const std::vector<TracedSlice> traced = TraceSlices(path, v.hevc);
        ASSERT_FALSE(traced.empty());

        // Every unit goes through Learn before Read, so parameter sets met earlier in the stream
        // are known when their slices arrive. Learn must succeed on slices too.
        SliceHeaderReader reader(v.hevc);
        std::vector<SliceHeader> read;
        for (const auto& nal : fixtures::SplitNals(fixtures::ReadAll(path))) {
            ASSERT_TRUE(reader.Learn(nal.data(), nal.size()));
            SliceHeader h;
            const auto status = reader.Read(nal.data(), nal.size(), h);
            // Non-slice units are skipped; every slice unit must read fully.
            if (status == SliceHeaderReader::Status::NotSlice) continue;
            ASSERT_EQ(status, SliceHeaderReader::Status::Read);
            read.push_back(h);
        }
        // Equal counts are what let index i name the same slice on both sides.
        ASSERT_EQ(read.size(), traced.size());
        // The NAL unit header is 2 bytes in HEVC and 1 byte in H.264, used to shift the reader's
        // bit positions.
        const size_t header = v.hevc ? 2 : 1;
        for (size_t i = 0; i < read.size(); ++i) {
            SCOPED_TRACE("slice " + std::to_string(i));
            const SliceHeader& h = read[i];
            const TracedSlice& t = traced[i];
            if (v.hevc) {
                EXPECT_EQ(h.firstInPicture, t.at("first_slice_segment_in_pic_flag").second == 1);
                const bool addressed = Has(t, "slice_segment_address");
                // A slice that traces no address is expected to report address 0.
                EXPECT_EQ(h.address, uint32_t(addressed ? t.at("slice_segment_address").second : 0));
                EXPECT_EQ(h.sliceType, uint32_t(t.at("slice_type").second));
                EXPECT_EQ(h.pictureSet, uint32_t(t.at("slice_pic_parameter_set_id").second));
                // When the trace has no order-count LSB, the reader must report zero order bits
                // rather than a stale width.
                if (Has(t, "slice_pic_order_cnt_lsb"))
                    ExpectField(t, "slice_pic_order_cnt_lsb", header, h.orderBit, h.orderLsb);
                else
                    EXPECT_EQ(h.orderBits, 0u);
            } else {
                EXPECT_EQ(h.address, uint32_t(t.at("first_mb_in_slice").second));
                EXPECT_EQ(h.sliceType, uint32_t(t.at("slice_type").second));
                EXPECT_EQ(h.pictureSet, uint32_t(t.at("pic_parameter_set_id").second));
                // frame_num is taken from every H.264 slice trace, so both its value and its bit
                // position are checked.
                ExpectField(t, "frame_num", header, h.frameNumBit, h.frameNum);
                // An absent field_pic_flag counts as a frame, so field must be false.
                EXPECT_EQ(h.field, Has(t, "field_pic_flag") && t.at("field_pic_flag").second == 1);
                EXPECT_EQ(h.hasIdrId, Has(t, "idr_pic_id"));
                if (h.hasIdrId) {
                    EXPECT_EQ(h.idrId, uint32_t(t.at("idr_pic_id").second));
                }
                if (Has(t, "pic_order_cnt_lsb"))
                    ExpectField(t, "pic_order_cnt_lsb", header, h.orderBit, h.orderLsb);
                else
                    EXPECT_EQ(h.orderBits, 0u);
                // The bottom delta is compared only when the trace carries it.
                if (Has(t, "delta_pic_order_cnt_bottom")) {
                    EXPECT_EQ(h.orderDeltaBottom, t.at("delta_pic_order_cnt_bottom").second);
                }
            }
        }
    }
}

// gtest parameter names may hold only letters, digits and underscores, so everything else is
// dropped. "x264 CABAC, B-frames, two slices" becomes "x264CABACBframestwoslices".
INSTANTIATE_TEST_SUITE_P(EncoderVariants, SliceHeaderVariant, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// Checks that the reader's statuses tell apart a slice whose sets are not yet learned from a
// header that is broken.
TEST(SliceHeaderReader, SlicesOutOfRangeOrOnUnknownSetsAreToldApart) {
    const auto& stream = fixtures::TestStream(fixtures::Codec::H264, 3, 25);
    ASSERT_FALSE(stream.empty());
    SliceHeaderReader reader(false);
    Bytes idr;
    for (const auto& nal : fixtures::SplitNals(stream[0].bytes)) {
        // The low five bits of the first byte are nal_unit_type, and 5 marks an IDR slice. Only
        // the first such unit is kept for the checks below.
        if ((nal[0] & 0x1F) == 5 && idr.empty()) idr = nal;
        SliceHeader h;
        // A slice before its sets.
        if ((nal[0] & 0x1F) == 5) {
            // Nothing has been learned yet, so every IDR slice in this first pass must report
            // UnknownSets.
            EXPECT_EQ(reader.Read(nal.data(), nal.size(), h), SliceHeaderReader::Status::UnknownSets);
        }
    }
    // The second pass learns every unit, ignoring Learn's result, before the kept IDR is read
    // again.
    for (const auto& nal : fixtures::SplitNals(stream[0].bytes)) reader.Learn(nal.data(), nal.size());
    ASSERT_FALSE(idr.empty());
    SliceHeader h;
    ASSERT_EQ(reader.Read(idr.data(), idr.size(), h), SliceHeaderReader::Status::Read);
    EXPECT_TRUE(h.idr);
    EXPECT_TRUE(h.firstInPicture);

    // first_mb_in_slice past the picture's macroblocks: ue(v) of 2^20 - 1.
    Bytes far = {idr[0], 0x00, 0x00, 0x10, 0x00, 0x08};
    // The sets are known now, so this header must report Broken rather than UnknownSets.
    EXPECT_EQ(reader.Read(far.data(), far.size(), h), SliceHeaderReader::Status::Broken);
    // The forbidden bit.
    Bytes forbidden = idr;
    // The top bit of the NAL header is forbidden_zero_bit.
    forbidden[0] |= 0x80;
    EXPECT_EQ(reader.Read(forbidden.data(), forbidden.size(), h), SliceHeaderReader::Status::Broken);
    // A header cut before its order count.
    Bytes cut(idr.begin(), idr.begin() + 2);
    EXPECT_EQ(reader.Read(cut.data(), cut.size(), h), SliceHeaderReader::Status::Broken);
}

namespace {

// An H.264 picture set written field by field: id 3 on sequence set 1,
// arithmetic codes, `groups` slice groups of map type `mapType`, then two
// default references, weighted prediction, bipred 2, init_qp_minus26 -4 and
// the redundant count flag.
Bytes PictureSetUnit(uint32_t groups, uint32_t mapType, bool redundant) {
    // Fields follow the H.264 picture parameter set order: pic_parameter_set_id,
    // seq_parameter_set_id, entropy_coding_mode_flag,
    // bottom_field_pic_order_in_frame_present_flag, then num_slice_groups_minus1.
    BitWriter w;
    w.Ue(3);
    w.Ue(1);
    w.Put(1, 1);
    w.Put(0, 1);
    w.Ue(groups - 1);
    if (groups > 1) {
        // Map types outside 0, 2 and 3 to 6, for example 1 or 7, get no map fields after
        // slice_group_map_type.
        w.Ue(mapType);
        if (mapType == 0)
            for (uint32_t i = 0; i < groups; ++i) w.Ue(5 + i);  // run_length_minus1
        // Map type 2 writes a top_left and bottom_right pair for every group except the last.
        if (mapType == 2)
            for (uint32_t i = 0; i + 1 < groups; ++i) {
                w.Ue(i);       // top_left
                w.Ue(i + 10);  // bottom_right
            }
        if (mapType >= 3 && mapType <= 5) {
            w.Put(1, 1);  // slice_group_change_direction_flag
            w.Ue(7);      // slice_group_change_rate_minus1
        }
        if (mapType == 6) {
            w.Ue(11);  // pic_size_in_map_units_minus1
            // Each slice_group_id takes Ceil(Log2(groups)) bits: 5 groups need 3, 3 or 4 need 2, 2
            // need 1. The 12 map units cycle through the group ids.
            const int bits = groups > 4 ? 3 : groups > 2 ? 2 : 1;
            for (uint32_t i = 0; i < 12; ++i) w.Put(i % groups, bits);
        }
    }
    // The default reference counts are written as minus-one values: 1 and 0, read back as 2 and 1.
    w.Ue(1);
    w.Ue(0);
    w.Put(1, 1);
    // Next come weighted_bipred_idc in two bits, then pic_init_qp_minus26, pic_init_qs_minus26 and
    // chroma_qp_index_offset as se(v).
    w.Put(2, 2);
    w.Se(-4);
    w.Se(0);
    w.Se(2);
    // These are the deblocking control flag, the constrained intra flag and the
    // redundant_pic_cnt_present flag, then the trailing stop bit.
    w.Put(1, 1);
    w.Put(0, 1);
    w.Put(redundant, 1);
    w.Bit(1);
    Bytes unit{0x68};
    Escape(w.bytes_, unit);
    return unit;
}

}  // namespace

// Both readers of an H.264 picture set take its first fields from one
// place: the slice header reader reads the fields after any slice group
// map; the set writer takes sets without groups only, and writes what it
// read back unchanged.
TEST(PictureSetReaders, FieldsAfterEverySliceGroupMapRead) {
    // reads says whether ReadPictureFacts should accept the set. H264PictureSet::Read is expected
    // to accept only the single-group sets.
    const struct {
        const char* name;
        uint32_t groups, mapType;
        bool reads;  // by the slice header reader
    } cases[] = {{"no groups", 1, 0, true},         {"interleaved", 3, 0, true}, {"dispersed", 2, 1, true},
                 {"foreground", 4, 2, true},         {"box-out", 2, 3, true},     {"raster", 2, 4, true},
                 {"wipe", 2, 5, true},               {"explicit", 5, 6, true},    {"map type 7", 2, 7, false},
                 {"nine groups", 9, 0, false}};
    for (const auto& c : cases) {
        // Each map shape is tried with the last flag both off and on, to check that the fields
        // after the map are found at the right bit.
        for (bool redundant : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (redundant ? ", redundant counts" : ""));
            const Bytes unit = PictureSetUnit(c.groups, c.mapType, redundant);
            PictureFacts f;
            ASSERT_EQ(ReadPictureFacts(2, unit.data(), unit.size(), f), c.reads);
            H264PictureSet set;
            EXPECT_EQ(set.Read(unit.data(), unit.size()), c.groups == 1);
            if (!c.reads) continue;
            EXPECT_EQ(f.id, 3);
            EXPECT_EQ(f.sequence, 1);
            EXPECT_TRUE(f.cabac);
            EXPECT_TRUE(f.complete);
            EXPECT_EQ(f.referenceDefaults[0], 2u);
            EXPECT_EQ(f.referenceDefaults[1], 1u);
            EXPECT_TRUE(f.weightedPrediction);
            EXPECT_EQ(f.weightedBipred, 2u);
            // 22 is 26 plus the written pic_init_qp_minus26 of -4.
            EXPECT_EQ(f.initialQp, 22);
            EXPECT_EQ(f.redundantCounts, redundant);
            if (c.groups == 1) {
                EXPECT_EQ(set.chromaQpOffset, 2);
                // Write must reproduce the exact bytes of the unit that was read.
                EXPECT_EQ(set.Write(), unit);
            }
        }
    }
    // A set cut inside its fields: the ids still read, the rest is defaults.
    const Bytes whole = PictureSetUnit(1, 0, true);
    // ue(3) is 00100 and ue(1) is 010, eight bits that exactly fill the first payload byte. The
    // cut therefore keeps both ids whole and loses most later fields.
    const Bytes cut(whole.begin(), whole.begin() + 3);
    PictureFacts f;
    ASSERT_TRUE(ReadPictureFacts(2, cut.data(), cut.size(), f));
    EXPECT_EQ(f.id, 3);
    EXPECT_FALSE(f.complete);
    // With the QP field cut away, initialQp stays at 26, which is the value a pic_init_qp_minus26
    // of 0 would give.
    EXPECT_EQ(f.initialQp, 26);
    H264PictureSet set;
    EXPECT_FALSE(set.Read(cut.data(), cut.size()));
}
