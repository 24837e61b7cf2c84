#include "repair/engine/repair_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/video_streams.h"
#include "qivmp4code/qivmp4code.h"
#include "media/nal_units.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

enum class Damage { MoovRemoved, TailCut, Garbage, MoovZeroed };

struct RepairCase {
    const char* name;
    Codec codec;
    Container container;
    Damage damage;
};

// The damaged copy and the offset where the damage starts in the media data
// (the file size when the media data is whole).
Bytes Damaged(const Bytes& file, Damage damage, uint64_t& damageAt) {
    const auto mdat = FindTopBox(file, "mdat");
    const auto moov = FindTopBox(file, "moov");
    EXPECT_TRUE(mdat && moov);
    Bytes out = file;
    damageAt = file.size();
    const uint64_t payload = mdat->offset + mdat->headerSize;
    const uint64_t payloadSize = mdat->size - mdat->headerSize;
    switch (damage) {
        case Damage::MoovRemoved:
            out.erase(out.begin() + long(moov->offset), out.begin() + long(moov->offset + moov->size));
            break;
        case Damage::MoovZeroed:
            std::fill(out.begin() + long(moov->offset), out.begin() + long(moov->offset + moov->size), 0);
            break;
        case Damage::TailCut:
            damageAt = payload + payloadSize * 6 / 10;
            out.resize(damageAt);
            break;
        case Damage::Garbage: {
            damageAt = payload + payloadSize / 2;
            EXPECT_LE(damageAt + 4096, payload + payloadSize);
            uint32_t x = 12345;
            for (uint64_t i = 0; i < 4096; ++i) {
                x = x * 1103515245u + 12345u;
                out[damageAt + i] = uint8_t(x >> 16);
            }
            break;
        }
    }
    return out;
}

// A copy of a clip hurt by one damage, and where the damage starts.
struct DamagedCopy {
    std::string path;
    Bytes bytes;
    uint64_t damageAt = 0;
};

DamagedCopy WriteDamaged(const std::string& clip, Damage damage, const std::string& path) {
    DamagedCopy copy{path, {}, 0};
    copy.bytes = Damaged(ReadAll(clip), damage, copy.damageAt);
    WriteAll(path, copy.bytes);
    return copy;
}

// A clip made by ffmpeg into `dir` and its damaged copy beside it, named
// `damagedName` with the clip's extension; `clip` is "" when ffmpeg failed.
struct DamagedClip {
    std::string clip;
    DamagedCopy damaged;
};

DamagedClip MakeDamagedClip(const ClipOptions& options, const TempDir& dir, const std::string& name, Damage damage,
                            const std::string& damagedName = "damaged") {
    DamagedClip out;
    out.clip = MakeClip(options, dir.Str(), name);
    if (!out.clip.empty())
        out.damaged = WriteDamaged(out.clip, damage, dir / (damagedName + fs::path(out.clip).extension().string()));
    return out;
}

// A fresh job that reports to its own sink.
struct RepairRun {
    CollectingSink sink;
    CRepairJob job;
    RepairRun() { job.FrameWindow = &sink; }
    RepairOutcome Repair(const std::string& damaged, const std::string& reference, uint8_t mode = kRepairMp4) {
        return RunRepairJob(job, ListOf(mode, {damaged}), ListOf(mode, {reference}));
    }
};

const RepairCase kRepairCases[] = {
    {"H264Mp4MoovRemoved", Codec::H264, Container::Mp4, Damage::MoovRemoved},
    {"H264Mp4TailCut", Codec::H264, Container::Mp4, Damage::TailCut},
    {"H264Mp4Garbage", Codec::H264, Container::Mp4, Damage::Garbage},
    {"H264Mp4MoovZeroed", Codec::H264, Container::Mp4, Damage::MoovZeroed},
    {"H264MovTailCut", Codec::H264, Container::Mov, Damage::TailCut},
    {"H264MovGarbage", Codec::H264, Container::Mov, Damage::Garbage},
    {"H265Mp4MoovRemoved", Codec::H265, Container::Mp4, Damage::MoovRemoved},
    {"H265Mp4Garbage", Codec::H265, Container::Mp4, Damage::Garbage},
    {"H265MovMoovZeroed", Codec::H265, Container::Mov, Damage::MoovZeroed},
    {"H265MovTailCut", Codec::H265, Container::Mov, Damage::TailCut},
    {"H265MovGarbage", Codec::H265, Container::Mov, Damage::Garbage},
};

class RepairTest : public testing::TestWithParam<RepairCase> {};

// A 60-frame clip is damaged; a 20-frame clip of the same encoder settings is
// the reference. The repaired file must decode and keep every frame whose
// sample lies wholly before the damage (all 60 when only the header is hurt).
TEST_P(RepairTest, RepairedFileDecodesAndKeepsFramesBeforeTheDamage) {
    const RepairCase& c = GetParam();
    TempDir dir;
    ClipOptions clip{.codec = c.codec, .container = c.container, .frames = 60};
    const DamagedClip original = MakeDamagedClip(clip, dir, "original", c.damage);
    clip.frames = 20;
    const std::string reference = MakeClip(clip, dir.Str(), "reference");
    ASSERT_FALSE(original.clip.empty() || reference.empty()) << "ffmpeg failed";

    const DamagedCopy& damaged = original.damaged;
    const uint64_t damageAt = damaged.damageAt;
    int planted = 0;
    for (const auto& packet : FfprobeVideoPackets(original.clip)) {
        if (uint64_t(packet.pos) + packet.size <= damageAt) ++planted;
    }
    if (c.damage == Damage::MoovRemoved || c.damage == Damage::MoovZeroed) {
        EXPECT_EQ(planted, 60);
    }
    EXPECT_GT(planted, 10);
    const auto refBytes = ReadAll(reference);

    RepairRun run;
    const uint8_t mode = c.container == Container::Mp4 ? kRepairMp4 : kRepairMov;
    const RepairOutcome result = run.Repair(damaged.path, reference, mode);
    EXPECT_EQ(result.filesDone, 1) << run.sink.Joined();
    EXPECT_EQ(run.job.Busy, 0);

    const std::string out = dir / "damaged_repaired.mp4";
    ASSERT_TRUE(fs::exists(out));
    const int frames = FfprobeDecodedFrames(out);
    EXPECT_GE(frames, planted) << "damage at " << damageAt;
    EXPECT_LE(frames, 60);
    // Inputs are only read.
    EXPECT_TRUE(SameBytes(damaged.path, damaged.bytes));
    EXPECT_TRUE(SameBytes(reference, refBytes));
}

INSTANTIATE_TEST_SUITE_P(FfmpegClips, RepairTest, testing::ValuesIn(kRepairCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoSampleCase {
    const char* name;
    Bytes damaged;
    const char* line;  // part of the red line that tells why
};

// Inputs with nothing to recover end with a red line that says why, fail, and
// leave no output file: bytes with neither boxes nor pictures are no video file;
// boxes that hold no picture are a video file with nothing recovered.
TEST(RepairJob, NothingRecoveredWritesNoFile) {
    TempDir dir;
    const std::string reference = MakeClip({}, dir.Str(), "reference");
    ASSERT_FALSE(reference.empty());
    Bytes noise(200000);
    uint32_t x = 7;
    for (auto& b : noise) b = uint8_t((x = x * 69069u + 1u) >> 24);
    Bytes hostile = Cat({Mp4Box("ftyp", Bytes(8, 0)), Bytes{0xFF, 0xFF, 0xFF, 0xF0, 'm', 'd', 'a', 't'}});
    for (int i = 0; i < 64; ++i) PutBE32(hostile, 0x7FFFFFF0u);
    const std::string text = "Notes of the day\nNothing to report.\n";
    Bytes notes;
    for (int i = 0; i < 2000; ++i) notes.insert(notes.end(), text.begin(), text.end());
    const NoSampleCase cases[] = {
        {"noise", noise, ".mp4 is not a video file: no boxes and no pictures in it"},
        {"text", notes, ".mp4 is not a video file: no boxes and no pictures in it"},
        {"hostile", hostile, ".mp4: no video frame recovered"},
        {"empty", {}, ".mp4: it is empty (0 bytes)"},
        {"zeros", Bytes(100000, 0), ".mp4 is not a video file: no boxes and no pictures in it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / (std::string(c.name) + ".mp4");
        WriteAll(in, c.damaged);
        RepairRun run;
        const auto result = run.Repair(in, reference);
        EXPECT_EQ(result.filesDone, 0);
        EXPECT_EQ(result.filesFailed, 1);
        EXPECT_TRUE(run.sink.HasRedLine(c.name + std::string(c.line))) << run.sink.Joined();
        EXPECT_TRUE(run.sink.HasRedLine("Repair finished: 0 of 1 files repaired"));
        EXPECT_FALSE(fs::exists(dir / (std::string(c.name) + "_repaired.mp4")));
        EXPECT_TRUE(SameBytes(in, c.damaged));
    }
}

TEST(RepairJob, UnusableReferenceIsRefused) {
    TempDir dir;
    const std::string damaged = MakeClip({}, dir.Str(), "damaged");
    ASSERT_FALSE(damaged.empty());
    const std::string noMoov = dir / "nomoov.mp4";
    WriteAll(noMoov, Bytes(5000, 1));
    RepairRun run;
    const auto result =
        RunRepairJob(run.job, ListOf(kRepairMp4, {damaged}), ListOf(kRepairMp4, {dir / "missing.mp4", noMoov}));
    EXPECT_EQ(result.filesDone, 0);
    EXPECT_TRUE(run.sink.HasRedLine("cannot be opened"));
    EXPECT_TRUE(run.sink.HasRedLine("no complete movie header"));
    EXPECT_TRUE(run.sink.HasRedLine("No usable reference"));
    EXPECT_EQ(FilesIn(dir.Str()), (std::vector<std::string>{"damaged.mp4", "nomoov.mp4"}));
}

// Outputs never replace a file: beside the original when the target is empty,
// numbered when the name is taken, in the target folder otherwise.
TEST(RepairJob, OutputsNeverReplaceAFile) {
    TempDir dir;
    const std::string clip = MakeClip({}, dir.Str(), "cam");
    ASSERT_FALSE(clip.empty());
    const Bytes taken = {1, 2, 3};
    WriteAll(dir / "cam_repaired.mp4", taken);
    RepairRun run;
    EXPECT_EQ(run.Repair(clip, clip).filesDone, 1);
    EXPECT_TRUE(SameBytes(dir / "cam_repaired.mp4", taken));
    EXPECT_EQ(FfprobeDecodedFrames(dir / "cam_repaired_1.mp4"), 30);

    run.job.TargetPath = dir / "out/deeper";
    EXPECT_EQ(run.Repair(clip, clip).filesDone, 1);
    EXPECT_EQ(FfprobeDecodedFrames(dir / "out/deeper/cam_repaired.mp4"), 30);
}

// The job reports start, file and byte progress in order, sets its counts and
// row 0 before the first message, and a stop ends it at once.
TEST(RepairJob, ProgressAndStop) {
    TempDir dir;
    const std::string clip = MakeClip({.frames = 60}, dir.Str(), "cam");
    ASSERT_FALSE(clip.empty());
    CRepairJob job;
    CollectingSink sink;
    job.FrameWindow = &sink;
    job.StopFlag = 1;  // left over from an earlier job: cleared at the start
    const auto files = ListOf(kRepairMp4, {clip, clip});
    EXPECT_EQ(RunRepairJob(job, files, ListOf(kRepairMp4, {clip})).filesDone, 2);
    EXPECT_EQ(sink.steps, std::vector<std::string>{"Repair"});
    ASSERT_FALSE(sink.kinds.empty());
    EXPECT_EQ(sink.kinds.front(), kProgressJobStart);
    EXPECT_EQ(std::count(sink.kinds.begin(), sink.kinds.end(), kProgressFileStart), 2);
    EXPECT_EQ(job.FileCount0, 2);
    EXPECT_EQ(job.ByteTotal0, files.TotalBytes);
    // Bars count whole MiB: the last record puts the job's bar at its end.
    constexpr int64_t kMiB = 1 << 20;
    EXPECT_EQ(job.Progress.JobBytes, (files.TotalBytes + kMiB - 1) / kMiB * kMiB);

    CollectingSink stopper;
    job.FrameWindow = &stopper;
    stopper.onProgress = [&](const RepairProgressRecord& r) {
        if (r.Kind == kProgressFileStart) job.StopFlag = 1;
    };
    const auto stopped = RunRepairJob(job, ListOf(kRepairMp4, {clip, clip, clip}), ListOf(kRepairMp4, {clip}));
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(std::count(stopper.kinds.begin(), stopper.kinds.end(), kProgressFileStart), 1);
    EXPECT_EQ(job.Busy, 0);
    job.Reset();
    EXPECT_EQ(job.Progress.Kind, 0);
    EXPECT_EQ(job.EngineState, nullptr);
}

// A clip of another codec than the reference is refused by name, whether
// its header survived or only its data tells the codec.
TEST(RepairJob, WrongCodecReferenceIsRefused) {
    TempDir dir;
    const DamagedClip clip =
        MakeDamagedClip({.codec = Codec::H265, .frames = 30}, dir, "hevc", Damage::MoovZeroed, "zeroed");
    const std::string reference = MakeClip({.codec = Codec::H264, .frames = 20}, dir.Str(), "avc");
    ASSERT_FALSE(clip.clip.empty() || reference.empty());
    for (const std::string& damaged : {clip.clip, clip.damaged.path}) {
        SCOPED_TRACE(damaged);
        RepairRun run;
        const auto result = run.Repair(damaged, reference);
        EXPECT_EQ(result.filesDone, 0);
        EXPECT_EQ(result.filesFailed, 1);
        EXPECT_TRUE(run.sink.HasRedLine("H.265 video, the reference")) << run.sink.Joined();
        EXPECT_TRUE(run.sink.HasRedLine("H.264: not repaired")) << run.sink.Joined();
        EXPECT_TRUE(run.sink.HasRedLine("0 of 1 files repaired"));
    }
    EXPECT_FALSE(fs::exists(dir / "hevc_repaired.mp4"));
    EXPECT_FALSE(fs::exists(dir / "zeroed_repaired.mp4"));
}

// Units that walk well but whose pictures cannot decode: slices naming a
// picture parameter set the reference lacks are refused by that id; slices
// of the reference's set with bytes no encoder wrote decode with errors in
// every picture: the decoder still shows them, so the output is kept as
// partly recovered. Neither is counted repaired.
TEST(RepairJob, UndecodableOutputIsNeverRepaired) {
    struct BogusCase {
        const char* name;
        uint8_t idByte;  // the slice header byte after first_mb 0 and slice_type 7, where the set id begins
        const char* redLine;
        bool kept;
    };
    const BogusCase cases[] = {
        // pic_parameter_set_id 200.
        {"set 200", 0x01, "holds slices naming picture parameter set 200; the reference", false},
        // pic_parameter_set_id 0.
        {"set 0", 0x80, "0 decode with no error seen, 0 after a loss, 40 with errors", true},
    };
    TempDir dir;
    const std::string reference = MakeClip({.frames = 20}, dir.Str(), "reference");
    ASSERT_FALSE(reference.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes mdat;
        uint32_t x = 5;
        for (int i = 0; i < 40; ++i) {
            // IDR slice: first_mb 0, slice_type 7, then the set id.
            Bytes nal = {0x65, 0x88, c.idByte, 0x92};
            for (int k = 0; k < 300; ++k) nal.push_back(uint8_t(((x = x * 69069u + 1u) >> 24) | 1));
            PutBE32(mdat, uint32_t(nal.size()));
            mdat.insert(mdat.end(), nal.begin(), nal.end());
        }
        const std::string damaged = dir / "bogus.mp4";
        WriteAll(damaged, Cat({Mp4Box("ftyp", Bytes(8, 0)), Mp4Box("mdat", mdat)}));
        RepairRun run;
        const auto result = run.Repair(damaged, reference);
        EXPECT_EQ(result.filesDone, 0);
        EXPECT_EQ(result.filesFailed, c.kept ? 0 : 1);
        EXPECT_EQ(result.filesPartial, c.kept ? 1 : 0);
        EXPECT_EQ(result.cleanFrames, 0u);
        EXPECT_TRUE(run.sink.HasRedLine(c.redLine)) << run.sink.Joined();
        EXPECT_TRUE(run.sink.HasRedLine("0 of 1 files repaired"));
        EXPECT_EQ(fs::exists(dir / "bogus_repaired.mp4"), c.kept);
        fs::remove(dir / "bogus_repaired.mp4");
    }
}

// A file whose media data is mostly overwritten keeps the frames before the
// damage, but is marked partly repaired and not counted repaired.
TEST(RepairJob, MostlySkippedFileIsPartial) {
    TempDir dir;
    const std::string clip = MakeClip({.frames = 60}, dir.Str(), "clip");
    ASSERT_FALSE(clip.empty());
    Bytes bytes = ReadAll(clip);
    const auto mdat = FindTopBox(bytes, "mdat");
    ASSERT_TRUE(mdat.has_value());
    const uint64_t payload = mdat->offset + mdat->headerSize, payloadSize = mdat->size - mdat->headerSize;
    uint32_t x = 77;
    for (uint64_t i = payload + payloadSize / 5; i < payload + payloadSize * 9 / 10; ++i)
        bytes[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    const std::string damaged = dir / "spoilt.mp4";
    WriteAll(damaged, bytes);
    RepairRun run;
    const auto result = run.Repair(damaged, clip);
    EXPECT_EQ(result.filesDone, 0);
    EXPECT_EQ(result.filesPartial, 1);
    EXPECT_GT(result.cleanFrames, 5u);
    EXPECT_TRUE(run.sink.HasRedLine("Partly recovered " + damaged)) << run.sink.Joined();
    EXPECT_TRUE(run.sink.HasRedLine("media bytes skipped")) << run.sink.Joined();
    EXPECT_TRUE(run.sink.HasRedLine("0 of 1 files repaired, 1 partly")) << run.sink.Joined();
    // The output is kept; the frames counted clean are frames it shows.
    EXPECT_GE(uint64_t(FfprobeDecodedFrames(dir / "spoilt_repaired.mp4")), result.cleanFrames);
}

struct TimingCase {
    const char* name;
    const char* rate;
    uint32_t timeScale;
    const char* frameRate;
    const char* durationTs;  // of 30 frames
};

// The output keeps the reference's exact frame duration.
TEST(RepairJob, FrameDurationIsTheReferencesExactRational) {
    const TimingCase cases[] = {
        {"30", "30", 15360, "30/1", "15360"},
        {"29.97", "30000/1001", 30000, "30000/1001", "30030"},
        {"25 at 1000", "25", 1000, "25/1", "1200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const DamagedClip clip =
            MakeDamagedClip({.rate = c.rate, .timeScale = c.timeScale, .frames = 30}, dir, "clip", Damage::MoovZeroed);
        ASSERT_FALSE(clip.clip.empty());
        RepairRun run;
        ASSERT_EQ(run.Repair(clip.damaged.path, clip.clip).filesDone, 1) << run.sink.Joined();
        const auto facts = FfprobeVideoStream(dir / "damaged_repaired.mp4");
        EXPECT_EQ(facts.at("r_frame_rate"), c.frameRate);
        EXPECT_EQ(facts.at("time_base"), "1/" + std::to_string(c.timeScale));
        EXPECT_EQ(facts.at("duration_ts"), c.durationTs);
    }
}

// Samples with 1- or 2-byte NAL lengths, as the reference's configuration
// record states them, are walked and written with that length size.
TEST(RepairJob, NalLengthSizeOfTheReference) {
    for (const uint8_t lengthSize : {uint8_t(2), uint8_t(1)}) {
        SCOPED_TRACE(int(lengthSize));
        TempDir dir;
        const auto& units = TestStream(Codec::H264, 30, 10);
        ASSERT_EQ(units.size(), 30u);
        const std::string clip = dir / "short.mp4";
        QivMp4Handle h = MP4Create(clip.c_str(), 0);
        ASSERT_NE(h, nullptr);
        MP4SetTimeScale(h, 90000);
        QivMp4Track t = 0;
        std::vector<Bytes> samples;
        bool fits = true;
        for (const auto& unit : units) {
            Bytes sample;
            for (const auto& nal : SplitNals(unit.bytes)) {
                const int type = nal[0] & 0x1F;
                if (type == 7 || type == 8) {
                    if (t == 0 && type == 7)
                        t = MP4AddH264VideoTrack(h, 90000, 3600, 320, 240, nal[1], nal[2], nal[3], uint8_t(lengthSize - 1));
                    if (type == 7) MP4AddH264SequenceParameterSet(h, t, nal.data(), uint16_t(nal.size()));
                    if (type == 8) MP4AddH264PictureParameterSet(h, t, nal.data(), uint16_t(nal.size()));
                    continue;
                }
                if (nal.size() >= (1u << (8 * lengthSize))) fits = false;
                for (int b = lengthSize - 1; b >= 0; --b) sample.push_back(uint8_t(nal.size() >> (8 * b)));
                sample.insert(sample.end(), nal.begin(), nal.end());
            }
            samples.push_back(sample);
        }
        if (!fits) {
            MP4Close(h, 0);
            continue;  // the stream's slices do not fit 1-byte lengths
        }
        for (size_t i = 0; i < samples.size(); ++i)
            MP4WriteSample(h, t, samples[i].data(), uint32_t(samples[i].size()), kQivMp4FixedDuration, 0, units[i].key);
        ASSERT_TRUE(MP4Close(h, 0));
        ASSERT_EQ(FfprobeDecodedFrames(clip), 30);
        const DamagedCopy damaged = WriteDamaged(clip, Damage::MoovZeroed, dir / "damaged.mp4");
        RepairRun run;
        ASSERT_EQ(run.Repair(damaged.path, clip).filesDone, 1) << run.sink.Joined();
        EXPECT_EQ(FfprobeDecodedFrames(dir / "damaged_repaired.mp4"), 30);
    }
}

struct HeaderCase {
    const char* name;
    NalCodec codec;
    Bytes header;
    bool wellFormed;
};

// Every unit type the codec defines is taken when its header is well formed;
// reserved types and ids the type forbids are not.
TEST(NalUnits, WellFormedHeadersOfEveryDefinedType) {
    const HeaderCase cases[] = {
        {"H.264 IDR slice", NalCodec::H264, {0x65, 0x88, 0x84}, true},
        {"H.264 non-reference P slice", NalCodec::H264, {0x01, 0x9A, 0x02}, true},
        {"H.264 SEI", NalCodec::H264, {0x06, 0x05, 0x10}, true},
        {"H.264 SEI with a reference id", NalCodec::H264, {0x26, 0x05, 0x10}, false},
        {"H.264 IDR without a reference id", NalCodec::H264, {0x05, 0x88, 0x84}, false},
        {"H.264 reserved type 17", NalCodec::H264, {0x11, 0x80, 0x00}, false},
        {"H.264 slice type 12", NalCodec::H264, {0x41, 0x80 | 0x06, 0x80}, false},
        {"H.265 CRA", NalCodec::H265, {0x2A, 0x01, 0xA0}, true},
        {"H.265 RASL", NalCodec::H265, {0x10, 0x01, 0xA0}, true},
        {"H.265 CRA above temporal id 0", NalCodec::H265, {0x2A, 0x02, 0xA0}, false},
        {"H.265 reserved type 22", NalCodec::H265, {0x2C, 0x01, 0xA0}, false},
        {"H.265 reserved type 41", NalCodec::H265, {0x52, 0x01, 0x00}, false},
        {"H.265 layer 1", NalCodec::H265, {0x02, 0x09, 0xA0}, false},
        {"H.265 temporal id 0", NalCodec::H265, {0x02, 0x00, 0xA0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NalFacts f;
        EXPECT_EQ(ReadNalFacts(c.codec, c.header.data(), c.header.size(), f), c.wellFormed);
    }
    // The reference's layout ranks; it does not exclude.
    NalLayout layout(NalCodec::H265);
    NalFacts idr;
    const Bytes idrHeader = {0x28, 0x01, 0xA0}, cra = {0x2A, 0x01, 0xA0};
    ASSERT_TRUE(layout.Valid(idrHeader.data(), idrHeader.size(), &idr));
    layout.Learn(idr);
    NalFacts craFacts;
    EXPECT_TRUE(layout.Valid(cra.data(), cra.size(), &craFacts));
    EXPECT_TRUE(craFacts.key);
    EXPECT_TRUE(layout.Ranked(idr));
    EXPECT_FALSE(layout.Ranked(craFacts));
}

// An H.264 intra picture after an SEI whose recovery point is the picture
// itself opens a group, as open groups are written: a key frame that does
// not reset the picture order. A later recovery point, or a predicted
// picture, does not.
TEST(NalUnits, RecoveryPointOpensAGroup) {
    const Bytes recoveryHere = {0x06, 0x06, 0x01, 0xC4, 0x80};  // recovery frame count 0
    const Bytes recoveryLater = {0x06, 0x06, 0x02, 0x24, 0x40, 0x80};  // count 3
    const Bytes userDataThenRecovery = {0x06, 0x05, 0x01, 0xAA, 0x06, 0x01, 0xC4, 0x80};
    const Bytes intra = {0x21, 0x88, 0x80}, predicted = {0x21, 0x9A, 0x02}, idr = {0x65, 0x88, 0x84};
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        bool key, idr;
    } cases[] = {
        {"recovery point, intra slice", {recoveryHere, intra}, true, false},
        {"after another message", {userDataThenRecovery, intra}, true, false},
        {"recovery point, predicted slice", {recoveryHere, predicted}, false, false},
        {"recovery three pictures on", {recoveryLater, intra}, false, false},
        {"intra slice alone", {intra}, false, false},
        {"instantaneous refresh", {idr}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessUnitCutter cutter;
        for (const Bytes& u : c.units) {
            NalFacts f;
            ASSERT_TRUE(ReadNalFacts(NalCodec::H264, u.data(), u.size(), f));
            cutter.Add(f);
        }
        EXPECT_EQ(cutter.Key(), c.key);
        EXPECT_EQ(cutter.Idr(), c.idr);
    }
}

struct CodecCase {
    const char* name;
    Codec codec;
    uint8_t mode;
};

TEST(CodecJob, AnnexBStreamBecomesAnMp4WithAllItsFrames) {
    const CodecCase cases[] = {{"h264", Codec::H264, kCodecH264}, {"h265", Codec::H265, kCodecH265}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& units = TestStream(c.codec, 60);
        ASSERT_EQ(units.size(), 60u);
        TempDir dir;
        const std::string in = dir / (std::string("stream.") + c.name);
        const Bytes stream = Concat(units, 0, units.size());
        WriteAll(in, stream);
        CRepairJob job;
        CollectingSink sink;
        job.FrameWindow = &sink;
        EXPECT_EQ(RunCodecJob(job, ListOf(c.mode, {in})).filesDone, 1);
        EXPECT_EQ(job.FileCount1, 1);
        const std::string out = dir / "stream.mp4";
        EXPECT_EQ(FfprobeDecodedFrames(out), 60);
        const auto facts = FfprobeVideoStream(out);
        EXPECT_EQ(facts.at("width"), "320");
        EXPECT_EQ(facts.at("height"), "240");
        EXPECT_TRUE(SameBytes(in, stream));

        // Without its parameter sets the stream cannot be packed.
        Bytes slices;
        for (const auto& nal : SplitNals(stream)) {
            NalFacts f;
            const NalCodec codec = c.codec == Codec::H264 ? NalCodec::H264 : NalCodec::H265;
            if (!ReadNalFacts(codec, nal.data(), nal.size(), f) || f.parameterSet) continue;
            slices.insert(slices.end(), {0, 0, 0, 1});
            slices.insert(slices.end(), nal.begin(), nal.end());
        }
        const std::string bare = dir / "bare.bin";
        WriteAll(bare, slices);
        EXPECT_EQ(RunCodecJob(job, ListOf(c.mode, {bare})).filesDone, 0);
        EXPECT_TRUE(sink.HasRedLine("no file written"));
        EXPECT_FALSE(sink.HasRedLine("not a video file"));
        EXPECT_FALSE(fs::exists(dir / "bare.mp4"));

        // Text holds no unit of the codec: no video file; an empty file says so.
        const std::string notes = dir / "notes.txt";
        const std::string text = "Notes of the day\nNothing to report.\n";
        WriteAll(notes, Bytes(text.begin(), text.end()));
        const std::string empty = dir / "empty.bin";
        WriteAll(empty, {});
        const auto result = RunCodecJob(job, ListOf(c.mode, {notes, empty}));
        EXPECT_EQ(result.filesDone, 0);
        EXPECT_EQ(result.filesFailed, 2);
        EXPECT_TRUE(sink.HasRedLine(notes + " is not a video file: no " +
                                    std::string(c.codec == Codec::H264 ? "H.264" : "H.265") + " pictures"));
        EXPECT_TRUE(sink.HasRedLine("Cannot use " + empty + ": it is empty (0 bytes)"));
        EXPECT_FALSE(fs::exists(dir / "notes.mp4"));
    }
}

// File Codec takes the frame rate from the stream's SPS timing.
TEST(CodecJob, FrameRateFromTheStreamsTiming) {
    const CodecCase cases[] = {{"h264", Codec::H264, kCodecH264}, {"h265", Codec::H265, kCodecH265}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / (std::string("thirty.") + c.name);
        const std::string encoder = c.codec == Codec::H264 ? "libx264 -f h264" : "libx265 -x265-params log-level=error -f hevc";
        ASSERT_TRUE(RunQuiet("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 15 "
                             "-pix_fmt yuv420p -c:v " + encoder + " '" + in + "'"));
        CRepairJob job;
        CollectingSink sink;
        job.FrameWindow = &sink;
        ASSERT_EQ(RunCodecJob(job, ListOf(c.mode, {in})).filesDone, 1) << sink.Joined();
        const std::string out = dir / "thirty.mp4";
        EXPECT_EQ(FfprobeVideoStream(out).at("r_frame_rate"), "30/1");
        EXPECT_EQ(FfprobeDecodedFrames(out), 15);
    }
}

struct SplitCase {
    const char* name;
    Bytes stream;
    std::vector<std::pair<size_t, size_t>> nals;
};

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
    const SplitCase cases[] = {
        {"empty", {}, {}},
        {"no start code", {1, 2, 3, 4}, {}},
        {"three and four", {0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41, 7}, {{3, 2}, {9, 2}}},
        {"trailing zeros dropped", {0, 0, 1, 0x65, 9, 0, 0}, {{3, 2}}},
        {"code at the very end", {0, 0, 1, 0x65, 0, 0, 1}, {{3, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<size_t, size_t>> got;
        for (const auto& n : SplitAnnexB(c.stream.data(), c.stream.size())) got.push_back({n.offset, n.size});
        EXPECT_EQ(got, c.nals);
    }
}

}  // namespace
