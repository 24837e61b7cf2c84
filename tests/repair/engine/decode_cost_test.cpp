// What the decode check pays for pictures built by hand: sequence sets in the
// data that declare a larger picture than the reference's, and pictures cut
// into many slices that each run to the picture's end. The check's charge
// covers what the decoder visits, its picture memory stays bounded, and a
// file refused after its walk is decoded no further.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/bytes.h"
#include "common/rbsp_bits.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "repair/engine/decode_check.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Writes the bits of a NAL unit, header first.
class NalWriter {
public:
    explicit NalWriter(std::initializer_list<uint8_t> header) : header_(header) {}
    NalWriter& U(uint32_t value, int bits) {
        w_.Put(value, bits);
        return *this;
    }
    NalWriter& Ue(uint32_t value) {
        w_.Ue(value);
        return *this;
    }
    NalWriter& Se(int32_t value) {
        w_.Se(value);
        return *this;
    }
    NalWriter& Align() {
        while (w_.Position() % 8 != 0) w_.Bit(0);
        return *this;
    }
    // The stop bit, then zeros to a byte; emulation prevention added.
    Bytes Done() {
        w_.Bit(1);
        Bytes out = header_;
        Escape(w_.bytes_, out);
        return out;
    }

private:
    Bytes header_;
    BitWriter w_;
};

// Baseline H.264 sets, poc type 2; `cropAll`: a cropping that leaves nothing
// of the picture (the decoder ignores it); `shownWidth` x `shownHeight`, when
// given: the picture cropped to that size.
Bytes Sps264(uint32_t widthMbs, uint32_t heightMbs, uint32_t references, bool cropAll = false,
             uint32_t shownWidth = 0, uint32_t shownHeight = 0) {
    NalWriter w({0x67});
    w.U(66, 8).U(0, 8).U(40, 8).Ue(0);   // profile, constraints, level, id
    w.Ue(0).Ue(2).Ue(references).U(0, 1);  // frame_num bits, poc type, reference frames, gaps
    const bool cropped = cropAll || shownWidth != 0;
    w.Ue(widthMbs - 1).Ue(heightMbs - 1).U(1, 1).U(1, 1).U(cropped, 1);
    if (cropAll) w.Ue(0).Ue(widthMbs * 8).Ue(0).Ue(0);
    else if (cropped) w.Ue(0).Ue((widthMbs * 16 - shownWidth) / 2).Ue(0).Ue((heightMbs * 16 - shownHeight) / 2);
    w.U(0, 1);
    return w.Done();
}
Bytes Pps264() {
    NalWriter w({0x68});
    w.Ue(0).Ue(0).U(0, 1).U(0, 1).Ue(0).Ue(0).Ue(0).U(0, 1).U(0, 2).Se(0).Se(0).Se(0).U(0, 1).U(0, 1).U(0, 1);
    return w.Done();
}
// A slice from macroblock `first` on: a P slice that skips every macroblock to
// the picture's end, or the key picture's I slice of `filler` bytes.
Bytes Slice264(uint32_t first, uint32_t macroblocks, bool key, size_t filler = 0, uint32_t frame = 0) {
    NalWriter w({uint8_t(key ? 0x65 : 0x41)});
    w.Ue(first).Ue(key ? 7 : 5).Ue(0).U(frame & 15, 4);  // first_mb_in_slice, type, pps, frame_num
    if (key) w.Ue(0);                             // idr_pic_id
    if (!key) w.U(0, 1).U(0, 1);                  // no override, no list modification
    w.U(0, 1);                                    // reference marking
    if (key) w.U(0, 1);
    w.Se(0);  // slice_qp_delta
    if (!key) w.Ue(macroblocks - first);  // mb_skip_run
    for (size_t i = 0; i < filler; ++i) w.U(0x5A, 8);
    return w.Done();
}

const uint8_t kProfileTierLevel[] = {0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93};
void ProfileTierLevel(NalWriter& w) {
    for (uint8_t b : kProfileTierLevel) w.U(b, 8);
}
// Main profile H.265 sets of 16x16 coding tree blocks.
Bytes Vps265() {
    NalWriter w({0x40, 0x01});
    w.U(0, 4).U(3, 2).U(0, 6).U(0, 3).U(1, 1).U(0xFFFF, 16);
    ProfileTierLevel(w);
    w.U(1, 1).Ue(1).Ue(0).Ue(0).U(0, 6).Ue(0).U(0, 1).U(0, 1);
    return w.Done();
}
// `shownWidth` x `shownHeight`, when given: the picture's conformance window.
Bytes Sps265(uint32_t width, uint32_t height, uint32_t shownWidth = 0, uint32_t shownHeight = 0) {
    NalWriter w({0x42, 0x01});
    w.U(0, 4).U(0, 3).U(1, 1);
    ProfileTierLevel(w);
    w.Ue(0).Ue(1).Ue(width).Ue(height).U(shownWidth != 0, 1);  // id, 4:2:0, size
    if (shownWidth != 0) w.Ue(0).Ue((width - shownWidth) / 2).Ue(0).Ue((height - shownHeight) / 2);
    w.Ue(0).Ue(0).Ue(4);  // depths, poc bits
    w.U(1, 1).Ue(1).Ue(0).Ue(0);                                     // one reference picture
    w.Ue(0).Ue(1).Ue(0).Ue(2).Ue(1).Ue(1);                           // blocks of 8 to 16, transforms 4 to 16
    w.U(0, 1).U(0, 1).U(0, 1).U(0, 1);                               // scaling lists, amp, sao, pcm
    w.Ue(1).Ue(1).Ue(0).Ue(0).U(1, 1);                               // one set: the picture before
    w.U(0, 1).U(0, 1).U(0, 1).U(0, 1).U(0, 1);
    return w.Done();
}
Bytes Pps265() {
    NalWriter w({0x44, 0x01});
    w.Ue(0).Ue(0).U(0, 1).U(0, 1).U(0, 3).U(0, 1).U(0, 1).Ue(0).Ue(0).Se(0);
    w.U(0, 1).U(0, 1).U(0, 1).Se(0).Se(0).U(0, 1).U(0, 1).U(0, 1).U(0, 1).U(0, 1).U(0, 1);
    w.U(0, 1).U(0, 1).U(0, 1).U(0, 1).Ue(0).U(0, 1).U(0, 1);
    return w.Done();
}
// A P slice segment from coding tree block `first` on, then filler bytes.
Bytes Slice265(uint32_t first, uint32_t ctbs, size_t filler) {
    NalWriter w({0x02, 0x01});
    w.U(first == 0, 1).Ue(0);
    if (first != 0) {
        int bits = 0;
        while ((1u << bits) < ctbs) ++bits;
        w.U(first, bits);
    }
    // P, order count 1, the sequence's set, no override, five merge candidates, then byte_alignment().
    w.Ue(1).U(1, 8).U(1, 1).U(0, 1).Ue(0).Se(0).U(1, 1).Align();
    for (size_t i = 0; i < filler; ++i) w.U(0xA5, 8);
    return w.Done();
}

// An instantaneous refresh's I slice segment, then filler bytes.
Bytes Idr265(size_t filler) {
    NalWriter w({0x26, 0x01});
    // First segment, prior pictures kept, set 0, I, no QP change, then byte_alignment().
    w.U(1, 1).U(0, 1).Ue(0).Ue(2).Se(0).Align();
    for (size_t i = 0; i < filler; ++i) w.U(0xA5, 8);
    return w.Done();
}

// Length-prefixed units, as a sample holds them.
Bytes Sample(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        PutBE32(out, uint32_t(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

ReferenceVideo Video(bool hevc, uint16_t width, uint16_t height, std::vector<std::vector<Bytes>> sets) {
    ReferenceVideo v;
    v.hevc = hevc;
    v.width = width;
    v.height = height;
    v.lengthSize = 4;
    for (size_t k = 0; k < sets.size(); ++k)
        for (const Bytes& s : sets[k]) v.parameterSets[k].entries.push_back(s);
    return v;
}

struct Given {
    uint64_t bytes = 0;
    DecodeCount count;
};

// Gives the pictures, the first a key frame (and a key frame every `keyEvery`), and waits.
Given Check(const ReferenceVideo& v, const std::vector<Bytes>& pictures, unsigned threads, size_t keyEvery = 0) {
    Given g;
    DecodeCheck check(v, nullptr, threads);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const bool key = i == 0 || (keyEvery != 0 && i % keyEvery == 0);
        std::vector<uint8_t> bytes(pictures[i]);
        bytes.resize(pictures[i].size() + DecodeCheck::kPadding);
        g.bytes += pictures[i].size();
        check.Picture(std::move(bytes), pictures[i].size(), key, key, false, false);
    }
    g.count = check.Finish();
    return g;
}

// 20 pictures of 640x640 (1,600 macroblocks or coding tree blocks) cut into
// 1 to 1,600 slices, slice k starting at block k and running to the picture's
// end. Each picture decoded is charged what the decoder may visit,
// the charge stays within what the bytes pay for, and many slices cost
// within a small factor of one slice each, or are not decoded.
TEST(DecodeCost, EachSlicePaysFromItsStartToThePicturesEnd) {
    constexpr uint32_t kBlocks = 1600;
    for (bool hevc : {false, true}) {
        const ReferenceVideo v = hevc ? Video(true, 640, 640, {{Vps265()}, {Sps265(640, 640)}, {Pps265()}})
                                      : Video(false, 640, 640, {{Sps264(40, 40, 1)}, {Pps264()}});
        uint64_t oneSlice = 0;
        for (uint32_t slices : {1u, 2u, 40u, 1600u}) {
            SCOPED_TRACE(std::string(hevc ? "H.265, " : "H.264, ") + std::to_string(slices) + " slices");
            std::vector<Bytes> pictures;
            for (int p = 0; p < 20; ++p) {
                std::vector<Bytes> units;
                for (uint32_t k = 0; k < slices; ++k)
                    units.push_back(hevc ? Slice265(k, kBlocks, 2) : Slice264(k, kBlocks, false));
                pictures.push_back(Sample(units));
            }
            const Given g = Check(v, pictures, 2);
            // Blocks from each slice's start to the end.
            const uint64_t visits = uint64_t(slices) * kBlocks - uint64_t(slices) * (slices - 1) / 2;
            const uint64_t decoded = g.count.packets;
            EXPECT_EQ(decoded + g.count.unchecked, 20u);
            EXPECT_EQ(g.count.work, decoded * visits);
            EXPECT_LE(g.count.work, DecodeAllowance(g.bytes));
            if (slices == 1) {
                EXPECT_EQ(decoded, 20u);
                oneSlice = g.count.work;
            }
            EXPECT_TRUE(g.count.work <= 4 * oneSlice || g.count.unchecked > 0) << g.count.work << " against " << oneSlice;
        }
    }
}

// An H.265 sequence set given again in the data with another picture size:
// a decoder may read the slice addresses by either, so each slice pays for
// the whole picture.
TEST(DecodeCost, SlicesOfARedefinedSetPayForTheWholePicture) {
    const ReferenceVideo v = Video(true, 640, 640, {{Vps265()}, {Sps265(640, 640)}, {Pps265()}});
    for (bool redefined : {false, true}) {
        SCOPED_TRACE(redefined ? "redefined" : "as the reference's");
        std::vector<Bytes> pictures;
        for (int p = 0; p < 20; ++p) {
            std::vector<Bytes> units;
            if (p == 0 && redefined) units.push_back(Sps265(480, 480));
            units.push_back(Slice265(0, 1600, 2));
            units.push_back(Slice265(1500, 1600, 2));
            pictures.push_back(Sample(units));
        }
        const Given g = Check(v, pictures, 1);
        EXPECT_GT(g.count.packets, 0u);
        EXPECT_EQ(g.count.work, g.count.packets * (redefined ? 3200 : 1700));
    }
}

// A 16x16 reference's sets and pictures whose own sets declare 8192x8192 with
// 16 reference frames: not one is decoded, and no decoded-picture memory is
// taken; nor where the sets of 2048x2048 pictures do not read (a cropping of
// the whole picture). Sets of 2048x2048 with 16 reference frames the bytes do
// pay for: the pool opens only as many decoders as its picture memory holds
// at that size. At 896x896 with 16 reference frames, where the two decoders
// each worker keeps fit eight times with room for the one opened for a
// refresh alone, eight workers judge.
TEST(DecodeCost, SetsInTheDataDecideThePictureSizeAndThePoolsMemory) {
    const ReferenceVideo v = Video(false, 16, 16, {{Sps264(1, 1, 1)}, {Pps264()}});
    struct Case {
        uint32_t mbs, references;
        bool cropAll;
        size_t pictures, keyEvery, filler;
        uint64_t leastDecoders, mostDecoders;
        bool decoded;
    };
    const Case cases[] = {{512, 16, false, 25, 0, 64, 1, 1, false},
                          {128, 16, true, 24, 1, 3000, 1, 1, false},
                          {128, 16, false, 4, 1, 3000, 1, 3, true},
                          {56, 16, false, 10, 1, 3000, 8, 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mbs * 16) + " pixels wide" + (c.cropAll ? ", all cropped" : ""));
        const uint64_t macroblocks = uint64_t(c.mbs) * c.mbs;
        std::vector<Bytes> pictures;
        for (size_t p = 0; p < c.pictures; ++p) {
            const bool key = p == 0 || (c.keyEvery != 0 && p % c.keyEvery == 0);
            pictures.push_back(key ? Sample({Sps264(c.mbs, c.mbs, c.references, c.cropAll), Pps264(),
                                             Slice264(0, 0, true, c.filler)})
                                   : Sample({Slice264(0, uint32_t(macroblocks), false)}));
        }
        const Given g = Check(v, pictures, 8, c.keyEvery);
        EXPECT_GE(g.count.decoders, c.leastDecoders);
        EXPECT_LE(g.count.decoders, c.mostDecoders);
        EXPECT_LE(g.count.peakBytes, kMaxDecodedBytes);
        EXPECT_LE(g.count.work, DecodeAllowance(g.bytes));
        EXPECT_EQ(g.count.work % macroblocks, 0u) << "charged at the data's picture size";
        if (!c.decoded) {
            EXPECT_EQ(g.count.work, 0u);
            EXPECT_EQ(g.count.peakBytes, 0u);
            EXPECT_EQ(g.count.unchecked, c.pictures);
        } else {
            EXPECT_GT(g.count.work, 0u);
            EXPECT_GT(g.count.peakBytes, 0u);
        }
    }
}

// Cancelled, the check decodes none of the pictures given after and counts
// the work it did.
TEST(DecodeCost, CancelledCheckDecodesNoFurtherAndCountsItsWork) {
    const ReferenceVideo v = Video(false, 640, 640, {{Sps264(40, 40, 1)}, {Pps264()}});
    DecodeCheck check(v, nullptr, 1);
    auto give = [&](bool key, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            Bytes picture = Sample({key && i == 0 ? Slice264(0, 1600, true, 400) : Slice264(0, 1600, false)});
            const size_t n = picture.size();
            picture.resize(n + DecodeCheck::kPadding);
            check.Picture(std::move(picture), n, key && i == 0, key && i == 0, false, false);
        }
    };
    give(true, 5);
    give(true, 1);  // closes the first run
    while (check.judged() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    check.Cancel();
    give(false, 100);
    give(true, 100);
    const DecodeCount c = check.Finish();
    // The second run's key picture may have been decoded before the cancel.
    EXPECT_GE(c.packets, 5u);
    EXPECT_LE(c.packets, 6u);
    EXPECT_EQ(c.work, c.packets * 1600);
    EXPECT_EQ(c.unchecked, 206 - c.packets);
}

// Bytes the decoder passes over, as a filler unit.
Bytes Filler264(size_t n) {
    Bytes out{0x0C};
    out.insert(out.end(), n, 0xFF);
    out.push_back(0x80);
    return out;
}

// The 16x16 reference clip the job tests are given.
bool TinyReference(const std::string& path) {
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=16x16:rate=25 "
                          "-frames:v 10 -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -f mp4 {out}",
                          path);
}

std::string DamagedFile(const std::string& path, const Bytes& mdat) {
    WriteAll(path, Cat({Mp4Box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), Mp4Box("mdat", mdat)}));
    return path;
}

// A file refused after its walk (its data's sets are of 320x240 pictures,
// the reference's 16x16) of 2,000 pictures its bytes pay for: the check ends
// with the walk, and what it decoded until then is the job's decode work.
TEST(DecodeCost, FileRefusedAfterItsWalkIsDecodedNoFurther) {
    TempDir dir;
    const std::string reference = dir / "tiny.mp4";
    ASSERT_TRUE(TinyReference(reference)) << "ffmpeg failed";
    constexpr uint32_t kMacroblocks = 20 * 15;
    constexpr uint64_t kPictures = 2000;
    Bytes mdat = Sample({Sps264(20, 15, 1), Pps264(), Slice264(0, 0, true, 400)});
    for (uint64_t i = 1; i < kPictures; ++i) {
        const Bytes p = Sample({Slice264(0, kMacroblocks, false, 0, uint32_t(i)), Filler264(1000)});
        mdat.insert(mdat.end(), p.begin(), p.end());
    }
    const std::string damaged = DamagedFile(dir / "damaged.mp4", mdat);
    CRepairJob job;
    job.CheckThreads = 1;
    CollectingSink sink;
    job.FrameWindow = &sink;
    // The walk pauses once, half way, so that the check decodes beside it.
    bool paused = false;
    sink.onProgress = [&](const RepairProgressRecord& r) {
        if (r.Kind != kProgressBytes || paused) return;
        paused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    const RepairOutcome result = RunRepairJob(job, ListOf(kRepairMp4, {damaged}), ListOf(kRepairMp4, {reference}));
    ASSERT_TRUE(sink.HasRedLine("320x240")) << sink.Joined();
    EXPECT_TRUE(paused);
    EXPECT_EQ(result.filesDone, 0);
    EXPECT_FALSE(fs::exists(dir / "damaged_repaired.mp4"));
    EXPECT_GT(result.checkWork, 0u) << sink.Joined();
    EXPECT_LT(result.checkWork, kPictures * kMacroblocks);
    EXPECT_EQ(result.checkWork % kMacroblocks, 0u);
}

// Resident memory of this process in KiB, now (VmRSS) or at its peak since the last reset (VmHWM).
int64_t StatusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
    return -1;
}

// Repairs `damaged` behind `reference`; how far the process's peak memory rose, in KiB.
int64_t RepairMeasured(const std::string& damaged, const std::string& reference, CollectingSink& sink,
                       RepairOutcome& result) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t base = StatusKiB("VmRSS:");
    CRepairJob job;
    job.FrameWindow = &sink;
    result = RunRepairJob(job, ListOf(kRepairMp4, {damaged}), ListOf(kRepairMp4, {reference}));
    return StatusKiB("VmHWM:") - base;
}

// A damaged file of some 400 bytes whose data restates the sequence set of
// an 8192x8192 picture with 16 reference frames, a 64-byte key slice and 24
// skip pictures, behind a 16x16 reference: refused by a red line naming both
// sizes, nothing of it decoded, and the job's memory grows by far less than
// 256 MiB.
TEST(DecodeCost, HugeSetsInTheDataBehindATinyReferenceAreRefusedUndecoded) {
    TempDir dir;
    const std::string reference = dir / "tiny.mp4";
    ASSERT_TRUE(TinyReference(reference)) << "ffmpeg failed";
    Bytes mdat = Sample({Sps264(512, 512, 16), Pps264(), Slice264(0, 0, true, 56)});
    for (int i = 0; i < 24; ++i) {
        const Bytes p = Sample({Slice264(0, 512 * 512, false)});
        mdat.insert(mdat.end(), p.begin(), p.end());
    }
    const std::string damaged = DamagedFile(dir / "damaged.mp4", mdat);
    CollectingSink sink;
    RepairOutcome result;
    EXPECT_LT(RepairMeasured(damaged, reference, sink, result), 256 << 10) << "KiB";
    EXPECT_TRUE(sink.HasRedLine("8192x8192")) << sink.Joined();
    EXPECT_TRUE(sink.HasRedLine("16x16")) << sink.Joined();
    EXPECT_EQ(result.filesDone, 0);
    EXPECT_EQ(result.checkWork, 0u);
    EXPECT_FALSE(fs::exists(dir / "damaged_repaired.mp4"));
}

// Damaged files of a few hundred bytes whose data restates a sequence set of
// a huge coded picture cropped to the reference's own size: not the
// reference's stream, whatever it shows. Refused by a red line naming the
// coded size, nothing decoded, the job's memory far below one such picture.
// A reference whose own set is cropped that way is refused when read.
TEST(DecodeCost, SetsCroppingAHugePictureToTheReferencesSizeAreRefusedUndecoded) {
    TempDir dir;
    struct Case {
        const char* name;
        bool hevc;
        uint32_t codedWidth, codedHeight, shown;  // shown: the reference's square size
    };
    const Case cases[] = {{"H.264 8192x8192 shown 16x16", false, 8192, 8192, 16},
                          {"H.265 8192x4320 shown 64x64", true, 8192, 4320, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reference = dir / (std::string(c.hevc ? "h265" : "h264") + ".mp4");
        const std::string codec = c.hevc ? "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error"
                                         : "-c:v libx264 -preset ultrafast";
        ASSERT_TRUE(RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" +
                                       std::to_string(c.shown) + "x" + std::to_string(c.shown) + ":rate=25 -frames:v 10 " +
                                       codec + " -g 25 -bf 0 -pix_fmt yuv420p -f mp4 {out}",
                                   reference))
            << "ffmpeg failed";
        const Bytes sps = c.hevc ? Sps265(c.codedWidth, c.codedHeight, c.shown, c.shown)
                                 : Sps264(c.codedWidth / 16, c.codedHeight / 16, 16, false, c.shown, c.shown);
        const uint32_t blocks = (c.codedWidth / 16) * (c.codedHeight / 16);  // of 16x16, on both codecs
        Bytes mdat = c.hevc ? Sample({Vps265(), sps, Pps265(), Idr265(56)}) : Sample({sps, Pps264(), Slice264(0, 0, true, 56)});
        for (int i = 0; i < 24; ++i) {
            const Bytes p = Sample({c.hevc ? Slice265(0, blocks, 4) : Slice264(0, blocks, false, 0, uint32_t(i + 1))});
            mdat.insert(mdat.end(), p.begin(), p.end());
        }
        const std::string damaged = DamagedFile(dir / (std::string(c.hevc ? "h265" : "h264") + "_damaged.mp4"), mdat);
        CollectingSink sink;
        RepairOutcome result;
        EXPECT_LT(RepairMeasured(damaged, reference, sink, result), 256 << 10) << "KiB";
        const std::string coded = std::to_string(c.codedWidth) + "x" + std::to_string(c.codedHeight);
        EXPECT_TRUE(sink.HasRedLine("coded " + coded)) << sink.Joined();
        EXPECT_EQ(result.filesDone, 0) << sink.Joined();
        EXPECT_EQ(result.cleanFrames, 0u);
        EXPECT_EQ(result.checkWork, 0u);
        EXPECT_FALSE(fs::exists(dir / (std::string(c.hevc ? "h265" : "h264") + "_damaged_repaired.mp4")));

        // The reference itself: a movie header whose sets code that picture, cropped.
        Bytes samples = c.hevc ? Sample({Idr265(56)}) : Sample({Slice264(0, 0, true, 56)});
        const Bytes ftyp = Mp4Box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0});
        MovieLayout movie;
        movie.tracks[0].width = movie.tracks[0].height = uint16_t(c.shown);
        movie.tracks[0].sampleEntry =
            c.hevc ? VideoSampleEntry("hvc1", uint16_t(c.shown), uint16_t(c.shown), HevcConfigBox({Vps265()}, {sps}, {Pps265()}))
                   : VideoSampleEntry("avc1", uint16_t(c.shown), uint16_t(c.shown), AvcConfigBox({sps}, {Pps264()}));
        movie.tracks[0].chunkOffsets = {ftyp.size() + 8};
        movie.tracks[0].sizes = {uint32_t(samples.size())};
        const std::string cropped = dir / (std::string(c.hevc ? "h265" : "h264") + "_cropped.mp4");
        WriteAll(cropped, Cat({ftyp, Mp4Box("mdat", samples), MakeMoov(movie)}));
        CRepairJob again;
        CollectingSink refused;
        again.FrameWindow = &refused;
        const RepairOutcome none = RunRepairJob(again, ListOf(kRepairMp4, {damaged}), ListOf(kRepairMp4, {cropped}));
        EXPECT_TRUE(refused.HasRedLine("states pictures of " + coded)) << refused.Joined();
        EXPECT_EQ(none.filesDone, 0);
        EXPECT_EQ(none.checkWork, 0u);
    }
}

}  // namespace
