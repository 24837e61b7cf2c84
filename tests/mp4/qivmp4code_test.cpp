/*
 * Exercises the qivmp4code writer by writing streams that ffmpeg encodes and reading the results
 * back with ffprobe, ffmpeg and CMp4Reader. Each file follows one call order: MP4Create, track
 * creation, the track's settings and parameter sets, MP4WriteSample calls, then MP4Close, whose
 * result decides whether the file counts as written. The tests expect settings, sets and new
 * tracks to be refused once a sample is written, and bad arguments to return 0 or false. A failed
 * disk write must surface through the close and errno. SamplesOf encodes each codec's stream once
 * and shares it read-only across tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

#include "media/mp4_reader.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "qivmp4code/qivmp4code.h"

using namespace fixtures;

namespace {

// A real stream as MP4 samples: parameter sets apart, every other NAL unit
// behind its 4-byte length.
struct Mp4Samples {
    // Codec of the stream, which picks the NAL type numbering used to sort the units.
    Codec codec;
    // One entry per unit of the test stream: length-prefixed NAL units with the parameter sets
    // taken out.
    std::vector<Bytes> samples;
    // Distinct parameter sets in first-seen order; vps stays empty for H.264.
    std::vector<Bytes> vps, sps, pps;
};

// Builds the split stream once per codec and returns a reference into a function-local static map;
// the reference stays valid because entries are never erased and map nodes do not move when others
// are inserted.
const Mp4Samples& SamplesOf(Codec codec) {
    static std::map<int, Mp4Samples> cache;
    auto it = cache.find(int(codec));
    if (it != cache.end()) return it->second;
    Mp4Samples m{codec, {}, {}, {}, {}};
    for (const auto& unit : TestStream(codec, 30, 10)) {
        Bytes sample;
        for (const auto& nal : SplitNals(unit.bytes)) {
            // Types 7 and 8 are the H.264 SPS and PPS, and 32, 33 and 34 are the H.265 VPS, SPS
            // and PPS; any other type goes into the sample.
            const int type = codec == Codec::H264 ? nal[0] & 0x1F : (nal[0] >> 1) & 0x3F;
            auto* list = codec == Codec::H264 ? (type == 7 ? &m.sps : type == 8 ? &m.pps : nullptr)
                                              : (type == 32 ? &m.vps : type == 33 ? &m.sps : type == 34 ? &m.pps : nullptr);
            if (list) {
                // A set repeated in later units is kept once, so each list holds distinct sets in
                // first-seen order.
                if (std::find(list->begin(), list->end(), nal) == list->end()) list->push_back(nal);
                continue;
            }
            // A 4-byte big-endian length, matching the lengthSizeMinusOne of 3 that WriteFile
            // passes.
            PutBE32(sample, uint32_t(nal.size()));
            sample.insert(sample.end(), nal.begin(), nal.end());
        }
        m.samples.push_back(std::move(sample));
    }
    return cache.emplace(int(codec), std::move(m)).first->second;
}

// Movie parameters for WriteFile; the defaults give 90000 / 3600 = 25 frames per second at
// 320x240.
struct WriteOptions {
    uint32_t timeScale = 90000;
    uint64_t sampleDuration = 3600;
    uint16_t width = 320;
    uint16_t height = 240;
};

// Writes the samples the way the packer calls the library. False when any
// step the packer tests failed or the close did.
bool WriteFile(const std::string& path, const Mp4Samples& m, const WriteOptions& w, size_t count = SIZE_MAX) {
    QivMp4Handle h = MP4Create(path.c_str(), 1);
    if (h == nullptr) return false;
    // The movie time scale is set to the track's own.
    MP4SetTimeScale(h, w.timeScale);
    QivMp4Track track = 0;
    if (m.codec == Codec::H264) {
        const Bytes& sps = m.sps.at(0);
        // Bytes 1 to 3 of an H.264 SPS, right after its NAL header, are profile_idc, the
        // constraint flags and level_idc; the last argument 3 asks for 4-byte NAL lengths.
        track = MP4AddH264VideoTrack(h, w.timeScale, w.sampleDuration, w.width, w.height, sps[1], sps[2], sps[3], 3);
        MP4SetVideoProfileLevel(h, 1);
        for (const auto& s : m.sps) MP4AddH264SequenceParameterSet(h, track, s.data(), uint16_t(s.size()));
        for (const auto& s : m.pps) MP4AddH264PictureParameterSet(h, track, s.data(), uint16_t(s.size()));
    } else {
        // The H.265 track takes no profile bytes here; HevcRecordCarriesTheStreamProfile checks
        // that its record gets them from the SPS.
        track = MP4AddH265VideoTrack(h, w.timeScale, w.sampleDuration, w.width, w.height, 0);
        for (const auto& s : m.vps) MP4AddH265VideoParameterSet(h, track, s.data(), uint16_t(s.size()));
        for (const auto& s : m.sps) MP4AddH265SequenceParameterSet(h, track, s.data(), uint16_t(s.size()));
        for (const auto& s : m.pps) MP4AddH265PictureParameterSet(h, track, s.data(), uint16_t(s.size()));
    }
    // The sets are added before this check, so a refused track (0) only shows here; the handle is
    // still closed before giving up.
    if (track == 0) {
        MP4Close(h, 0);
        return false;
    }
    // count caps how many samples are written, as PathIsAlwaysALocalFile does with 3; each sample
    // takes the track's fixed duration, no composition offset and true in the last argument.
    for (size_t i = 0; i < m.samples.size() && i < count; ++i)
        MP4WriteSample(h, track, m.samples[i].data(), uint32_t(m.samples[i].size()), kQivMp4FixedDuration, 0, true);
    return MP4Close(h, 0);
}

// One writer case: the file is written with movie, and ffprobe must then report frameRate as its
// r_frame_rate.
struct WriterCase {
    const char* name;
    Codec codec;
    WriteOptions movie;
    const char* frameRate;
};

class WriterTest : public testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, WrittenFileDecodesAndReadsBackAsWritten) {
    const auto& c = GetParam();
    const Mp4Samples& m = SamplesOf(c.codec);
    ASSERT_FALSE(m.samples.empty()) << "ffmpeg could not make the stream";
    TempDir dir;
    const std::string path = dir.File("out.mp4");
    ASSERT_TRUE(WriteFile(path, m, c.movie));

    // Every written sample must decode as one frame.
    EXPECT_EQ(FfprobeDecodedFrames(path), int(m.samples.size()));
    auto stream = FfprobeVideoStream(path);
    EXPECT_EQ(stream["width"], std::to_string(c.movie.width));
    EXPECT_EQ(stream["height"], std::to_string(c.movie.height));
    EXPECT_EQ(stream["time_base"], "1/" + std::to_string(c.movie.timeScale));
    EXPECT_EQ(stream["r_frame_rate"], c.frameRate);
    EXPECT_EQ(stream["codec_tag_string"], c.codec == Codec::H264 ? "avc1" : "hvc1");

    // Reading the header back with CMp4Reader ties the writer to the same reader the real-file
    // tests compare with ffprobe.
    const Bytes file = ReadAll(path);
    const Bytes moov = MoovOf(file);
    CMp4Reader r;
    ASSERT_EQ(r.ParseMoov(moov.data(), int(moov.size()), int64_t(file.size())), 0);
    EXPECT_EQ(r.streamInfo.codec, c.codec == Codec::H264 ? kMp4CodecH264 : kMp4CodecH265);
    EXPECT_EQ(r.streamInfo.timeScale, c.movie.timeScale);
    EXPECT_EQ(r.streamInfo.frameCount, m.samples.size());
    EXPECT_EQ(r.streamInfo.width, c.movie.width);
    if (c.codec == Codec::H264) {
        // The sets must come back in the order added and without repeats, which SamplesOf already
        // removed.
        EXPECT_EQ(r.parameterSets[0].entries, m.sps);
        EXPECT_EQ(r.parameterSets[1].entries, m.pps);
    } else {
        EXPECT_EQ(r.parameterSets[0].entries, m.vps);
        EXPECT_EQ(r.parameterSets[1].entries, m.sps);
        EXPECT_EQ(r.parameterSets[2].entries, m.pps);
    }
    ASSERT_EQ(r.sampleMap.size(), m.samples.size());
    size_t i = 0;
    // Samples are matched to m.samples in the map's iteration order, so the writer must store them
    // in rising file order; each stored range must hold exactly the bytes written.
    for (const auto& [pos, size] : r.sampleMap) {
        const Bytes& written = m.samples[i++];
        ASSERT_EQ(size, written.size());
        EXPECT_EQ(Bytes(file.begin() + pos, file.begin() + pos + size), written) << "sample " << i - 1;
    }
}

// Time scale over sample duration gives the reported rate: 90000/3600, 25/1 and 12800/512 are all
// 25, and 30000/1001 stays a fraction.
INSTANTIATE_TEST_SUITE_P(
    Codecs, WriterTest,
    testing::Values(WriterCase{"h264_90k", Codec::H264, {90000, 3600, 320, 240}, "25/1"},
                    WriterCase{"h264_scale_25", Codec::H264, {25, 1, 320, 240}, "25/1"},
                    WriterCase{"h265_12800", Codec::H265, {12800, 512, 320, 240}, "25/1"},
                    WriterCase{"h265_ntsc", Codec::H265, {30000, 1001, 320, 240}, "30000/1001"}),
    [](const auto& info) { return std::string(info.param.name); });

// The hevc configuration record takes profile, tier, level, chroma format and
// bit depth from the SPS, as a decoder reading it expects.
TEST(Writer, HevcRecordCarriesTheStreamProfile) {
    const Mp4Samples& m = SamplesOf(Codec::H265);
    ASSERT_FALSE(m.samples.empty());
    TempDir dir;
    const std::string path = dir.File("hevc.mp4");
    ASSERT_TRUE(WriteFile(path, m, {}));
    auto stream = FfprobeVideoStream(path);
    EXPECT_EQ(stream["profile"], "Main");
    EXPECT_EQ(stream["pix_fmt"], "yuv420p");
    const Bytes moov = MoovOf(ReadAll(path));
    // The offset is that of the hvcC box itself, so its record starts 8 bytes in, after the size
    // and type.
    const long hvcC = BoxOffset(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hvc1", "hvcC"});
    ASSERT_GE(hvcC, 0);
    // general_profile_space .. general_level_idc: the 12 bytes behind the SPS's
    // first payload byte, read without emulation prevention bytes.
    Bytes rbsp;
    // An emulation prevention byte is a 3 that follows two zeros of the output so far; it is
    // dropped.
    for (uint8_t b : m.sps.at(0)) {
        if (b == 3 && rbsp.size() >= 2 && rbsp[rbsp.size() - 1] == 0 && rbsp[rbsp.size() - 2] == 0) continue;
        rbsp.push_back(b);
    }
    ASSERT_GE(rbsp.size(), 15u);
    // Offset 9 skips the 8-byte box header and the record's version byte; rbsp offset 3 skips the
    // 2-byte NAL header and the byte that holds the VPS id and sub-layer count.
    EXPECT_EQ(Bytes(moov.begin() + hvcC + 9, moov.begin() + hvcC + 21), Bytes(rbsp.begin() + 3, rbsp.begin() + 15));
    // Byte 21 of the record (8 + 21 = 29 from the box start) keeps lengthSizeMinusOne in its low
    // two bits.
    EXPECT_EQ(moov[size_t(hvcC) + 29] & 3, 3) << "4-byte NAL lengths";
}

TEST(Writer, CreateRefusesPathsItCannotWrite) {
    TempDir dir;
    const std::string missing = dir.File("no/such/folder/out.mp4");
    const std::string folder = dir.Str();
    // A path in a missing folder, a folder, an empty string and a null pointer must each yield no
    // handle.
    const char* paths[] = {missing.c_str(), folder.c_str(), "", nullptr};
    for (const char* p : paths) {
        SCOPED_TRACE(p ? p : "(null)");
        // errno is cleared so a value left by an earlier case cannot satisfy the checks below.
        errno = 0;
        QivMp4Handle h = MP4Create(p, 1);
        EXPECT_EQ(h, nullptr);
        // Closed only if a handle came back anyway, so a failing case leaves no file open.
        if (h) MP4Close(h, 0);
        // A path the system refused says why.
        if (p == missing.c_str()) EXPECT_EQ(errno, ENOENT);
        if (p == folder.c_str()) EXPECT_EQ(errno, EISDIR);
    }
    // The refused create must not have made the file or any of its folders.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A name that looks like another protocol is still a plain local file.
TEST(Writer, PathIsAlwaysALocalFile) {
    TempDir dir;
    // The colon-bearing name is used as a file name in the temporary folder; the file there must
    // decode as the 3 frames written.
    const std::string path = dir.File("tcp:127.0.0.1:9.mp4");
    ASSERT_TRUE(WriteFile(path, SamplesOf(Codec::H264), {}, 3));
    EXPECT_EQ(FfprobeDecodedFrames(path), 3);
}

TEST(Writer, WriteFailureIsAFailureResult) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The device opens for writing; every write to it fails with ENOSPC.
    QivMp4Handle h = MP4Create("/dev/full", 1);
    // The first create and close only show that the device opens, so the false result below comes
    // from the writes, not the open.
    ASSERT_NE(h, nullptr);
    MP4Close(h, 0);
    errno = 0;
    // WriteFile reopens the device and writes the whole H.264 stream; it must then return false.
    EXPECT_FALSE(WriteFile("/dev/full", SamplesOf(Codec::H264), {}));
    EXPECT_EQ(errno, ENOSPC);  // the close tells why the file failed
}

// The disk fills in the middle of the samples: the close reports it and the
// file left behind is no playable movie that passes for complete.
TEST(Writer, DiskFullMidFileLeavesNoCompleteFile) {
    const Mp4Samples& m = SamplesOf(Codec::H264);
    ASSERT_FALSE(m.samples.empty());
    TempDir dir;
    const std::string path = dir.File("cut.mp4");
    size_t total = 0;
    for (const auto& s : m.samples) total += s.size();
    // Half the byte count of the samples alone, so the limit is reached in the middle of the
    // sample data.
    const rlim_t limit = rlim_t(total / 2);
    // In a child process: the file-size limit stands in for a full disk.
    const auto writeWithLimit = [&] {
        rlimit rl{};
        rl.rlim_cur = rl.rlim_max = limit;
        ::setrlimit(RLIMIT_FSIZE, &rl);
        // Ignoring SIGXFSZ keeps the process alive at the limit, so the write returns an error the
        // library must see.
        std::signal(SIGXFSZ, SIG_IGN);
        // _Exit ends the child without running destructors or exit handlers; code 0 means
        // WriteFile returned false, which EXPECT_EXIT requires.
        std::_Exit(WriteFile(path, m, {}) ? 1 : 0);
    };
    // EXPECT_EXIT runs the lambda in a child process, so the limit and the signal setting do not
    // reach this process.
    EXPECT_EXIT(writeWithLimit(), testing::ExitedWithCode(0), "");
    ASSERT_TRUE(std::filesystem::exists(path));
    // The cut file stays within the limit and holds no movie header, and ffprobe must decode no
    // frames from it.
    EXPECT_LE(std::filesystem::file_size(path), limit);
    EXPECT_TRUE(MoovOf(ReadAll(path)).empty());
    EXPECT_LE(FfprobeDecodedFrames(path), 0);
}

TEST(Writer, RefusedArguments) {
    TempDir dir;
    QivMp4Handle h = MP4Create(dir.File("args.mp4").c_str(), 1);
    ASSERT_NE(h, nullptr);
    struct TrackCase {
        const char* name;
        uint32_t timeScale;
        uint64_t duration;
        uint16_t width, height;
        uint8_t lengthSizeMinusOne;
    };
    // Each case breaks one argument of an otherwise valid H.264 track; a lengthSizeMinusOne of 2,
    // for 3-byte lengths, is refused.
    const TrackCase cases[] = {
        {"time scale 0", 0, 40, 8, 8, 3},       {"sample duration 0", 1000, 0, 8, 8, 3},
        {"duration all bits set", 1000, ~0ull, 8, 8, 3}, {"width 0", 1000, 40, 0, 8, 3},
        {"height 0", 1000, 40, 8, 0, 3},        {"3-byte NAL lengths", 1000, 40, 8, 8, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 66, 0 and 30 fill the profile, constraint and level bytes, the same values as bytes 1 to
        // 3 of the sps below.
        EXPECT_EQ(MP4AddH264VideoTrack(h, c.timeScale, c.duration, c.width, c.height, 66, 0, 30, c.lengthSizeMinusOne), 0u);
    }
    EXPECT_EQ(MP4AddH265VideoTrack(h, 0, 40, 8, 8, 0), 0u);

    // Refused tracks take no number: the first accepted track is 1 and the next is 2, so numbers
    // run from 1 in creation order across both codecs.
    const QivMp4Track avc = MP4AddH264VideoTrack(h, 1000, 40, 8, 8, 66, 0, 30, 3);
    const QivMp4Track hevc = MP4AddH265VideoTrack(h, 1000, 40, 8, 8, 0);
    ASSERT_EQ(avc, 1u);
    ASSERT_EQ(hevc, 2u);
    // Minimal sets whose first byte is a NAL header of the right type: 0x67 is type 7 (SPS), 0x68
    // type 8 (PPS), and 0x40 shifted right once is 32 (VPS).
    const uint8_t sps[] = {0x67, 66, 0, 30}, pps[] = {0x68, 0xCE}, vps[] = {0x40, 1};
    EXPECT_FALSE(MP4AddH264SequenceParameterSet(h, hevc, sps, 4)) << "wrong codec";
    EXPECT_FALSE(MP4AddH265VideoParameterSet(h, avc, vps, 2)) << "wrong codec";
    EXPECT_FALSE(MP4AddH264SequenceParameterSet(h, 3, sps, 4)) << "no such track";
    EXPECT_FALSE(MP4AddH264SequenceParameterSet(h, 0, sps, 4)) << "track 0";
    EXPECT_FALSE(MP4AddH264SequenceParameterSet(h, avc, sps, 0)) << "empty set";
    EXPECT_FALSE(MP4AddH264SequenceParameterSet(h, avc, nullptr, 4)) << "no bytes";
    EXPECT_TRUE(MP4AddH264SequenceParameterSet(h, avc, sps, 4));
    EXPECT_TRUE(MP4AddH264SequenceParameterSet(h, avc, sps, 4)) << "a repeat is taken once";
    EXPECT_TRUE(MP4AddH264PictureParameterSet(h, avc, pps, 2));

    // One NAL unit of two bytes behind a 4-byte length of 2.
    const uint8_t sample[] = {0, 0, 0, 2, 0x65, 0x88};
    EXPECT_FALSE(MP4WriteSample(h, avc, sample, 0, kQivMp4FixedDuration, 0, true)) << "empty sample";
    EXPECT_FALSE(MP4WriteSample(h, 7, sample, 6, kQivMp4FixedDuration, 0, true)) << "no such track";
    // A null handle is refused.
    EXPECT_FALSE(MP4WriteSample(nullptr, avc, sample, 6, kQivMp4FixedDuration, 0, true));
    EXPECT_TRUE(MP4WriteSample(h, avc, sample, 6, kQivMp4FixedDuration, 0, true));
    EXPECT_FALSE(MP4AddH264PictureParameterSet(h, avc, pps, 2)) << "sets are fixed once samples are written";
    EXPECT_EQ(MP4AddH264VideoTrack(h, 1000, 40, 8, 8, 66, 0, 30, 3), 0u) << "tracks too";
    EXPECT_FALSE(MP4RetimeTrack(h, avc, -40)) << "the next sample would start with the last";
    EXPECT_FALSE(MP4RetimeTrack(h, 7, 10)) << "no such track";
    EXPECT_TRUE(MP4RetimeTrack(h, avc, -30));
    // This sample gives its own duration of 80 in place of the fixed one, and false in the last
    // argument.
    EXPECT_TRUE(MP4WriteSample(h, avc, sample, 6, 80, 0, false));
    EXPECT_TRUE(MP4Close(h, 0));

    const Bytes file = ReadAll(dir.File("args.mp4"));
    const Bytes moov = MoovOf(file);
    CMp4Reader r;
    ASSERT_EQ(r.ParseMoov(moov.data(), int(moov.size()), int64_t(file.size())), 0);
    // The repeated SPS is stored once.
    EXPECT_EQ(r.parameterSets[0].Count(), 1u);
    EXPECT_EQ(r.sampleMap.size(), 2u);
    EXPECT_EQ(r.streamInfo.duration, 90u) << "40 fixed and made 10, then 80 given";

    // Closing a null handle fails.
    EXPECT_FALSE(MP4Close(nullptr, 0));
    QivMp4Handle empty = MP4Create(dir.File("empty.mp4").c_str(), 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(MP4Close(empty, 0)) << "a file without a track is no movie";
}

// Every SPS of a stream makes a track of its own; the samples go to the last.
TEST(Writer, SamplesGoToTheLastTrackMade) {
    const Mp4Samples& m = SamplesOf(Codec::H264);
    ASSERT_FALSE(m.samples.empty());
    TempDir dir;
    const std::string path = dir.File("two.mp4");
    QivMp4Handle h = MP4Create(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    MP4SetTimeScale(h, 90000);
    const Bytes& sps = m.sps.at(0);
    QivMp4Track first = MP4AddH264VideoTrack(h, 90000, 3600, 320, 240, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(h, first, sps.data(), uint16_t(sps.size()));
    // The second track repeats the SPS and alone gets the PPS; the first keeps its SPS and no PPS.
    QivMp4Track second = MP4AddH264VideoTrack(h, 90000, 3600, 320, 240, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(h, second, sps.data(), uint16_t(sps.size()));
    MP4AddH264PictureParameterSet(h, second, m.pps.at(0).data(), uint16_t(m.pps.at(0).size()));
    ASSERT_NE(first, second);
    for (const auto& s : m.samples) MP4WriteSample(h, second, s.data(), uint32_t(s.size()), kQivMp4FixedDuration, 0, true);
    ASSERT_TRUE(MP4Close(h, 0));
    // The file must decode every sample, though the first track holds none.
    EXPECT_EQ(FfprobeDecodedFrames(path), int(m.samples.size()));
}

}  // namespace

namespace {

// Raw AAC frames of an ADTS stream ffmpeg writes, and the AudioSpecificConfig
// its headers state.
struct AacStream {
    std::vector<Bytes> frames;
    Bytes config;
};

// Encodes a 1.2 s, 440 Hz tone at 16 kHz as ADTS and strips each frame's header; frames and config
// stay empty when ffmpeg fails.
AacStream MakeAac(const std::string& dir) {
    AacStream s;
    const std::string path = dir + "/sound.aac";
    if (!RunQuiet("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=1.2 "
                  "-c:a aac -b:a 32k -f adts '" + path + "'"))
        return s;
    const Bytes adts = ReadAll(path);
    size_t at = 0;
    // Walks frames while each starts with the 12-bit ADTS sync word; a malformed or truncated
    // frame ends the walk and keeps the frames before it.
    while (at + 7 <= adts.size() && adts[at] == 0xFF && (adts[at + 1] & 0xF0) == 0xF0) {
        // A set protection_absent bit means a 7-byte header; otherwise a 2-byte CRC follows and
        // the header is 9 bytes.
        const size_t header = (adts[at + 1] & 1) ? 7 : 9;
        // aac_frame_length is 13 bits spread over bytes 3 to 5 and counts the header as well.
        const size_t length = ((adts[at + 3] & 3u) << 11) | (size_t(adts[at + 4]) << 3) | (adts[at + 5] >> 5);
        if (length < header || at + length > adts.size()) break;
        // The configuration comes from the first frame only.
        if (s.config.empty()) {
            // ADTS stores the audio object type minus one.
            const uint8_t profile = uint8_t((adts[at + 2] >> 6) + 1);
            const uint8_t rate = (adts[at + 2] >> 2) & 15;
            const uint8_t channels = uint8_t(((adts[at + 2] & 1) << 2) | (adts[at + 3] >> 6));
            // AudioSpecificConfig packs 5 bits of object type, 4 bits of sampling frequency index
            // and 4 bits of channel configuration, with the remaining bits zero.
            s.config = {uint8_t((profile << 3) | (rate >> 1)), uint8_t(((rate & 1) << 7) | (channels << 3))};
        }
        s.frames.emplace_back(adts.begin() + long(at + header), adts.begin() + long(at + length));
        at += length;
    }
    return s;
}

// framemd5 prints lowercase hex, so Md5Hex's output is lowered before searching for it.
std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A file at `path` (its handle in `h`) with a 90 kHz H.264 track of the
// parameter sets of `m`.
QivMp4Track H264File(const std::string& path, const Mp4Samples& m, QivMp4Handle& h) {
    // Leaves h null and returns 0 when the create fails; otherwise returns the track with one SPS
    // and one PPS, ready for samples.
    h = MP4Create(path.c_str(), 0);
    if (h == nullptr) return 0;
    MP4SetTimeScale(h, 90000);
    const Bytes& sps = m.sps.at(0);
    const QivMp4Track video = MP4AddH264VideoTrack(h, 90000, 3600, 320, 240, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(h, video, sps.data(), uint16_t(sps.size()));
    MP4AddH264PictureParameterSet(h, video, m.pps.at(0).data(), uint16_t(m.pps.at(0).size()));
    return video;
}

}  // namespace

// A second track of raw AAC frames with the configuration given, samples
// interleaved as written, and the composition offsets of the video samples.
TEST(Writer, AudioTrackAndCompositionOffsets) {
    const Mp4Samples& m = SamplesOf(Codec::H264);
    ASSERT_FALSE(m.samples.empty());
    TempDir dir;
    const AacStream aac = MakeAac(dir.Str());
    ASSERT_GT(aac.frames.size(), 10u) << "ffmpeg could not make the sound";
    const std::string path = dir.File("av.mp4");
    QivMp4Handle h = nullptr;
    const QivMp4Track video = H264File(path, m, h);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MP4AddAudioTrack(h, 16000, 1024, 0x41), 0u) << "only MPEG-4 audio";
    const QivMp4Track audio = MP4AddAudioTrack(h, 16000, 1024, 0x40);
    ASSERT_NE(audio, 0u);
    // Configuration, NAL length and audio format calls each belong to one kind of track and are
    // refused on the other; a zero last argument to MP4SetAudioFormat is refused too.
    EXPECT_FALSE(MP4SetTrackESConfiguration(h, video, aac.config.data(), uint32_t(aac.config.size())));
    EXPECT_FALSE(MP4SetVideoNalLengthSize(h, audio, 3));
    EXPECT_FALSE(MP4SetAudioFormat(h, audio, 16000, 0));
    ASSERT_TRUE(MP4SetTrackESConfiguration(h, audio, aac.config.data(), uint32_t(aac.config.size())));
    ASSERT_TRUE(MP4SetAudioFormat(h, audio, 16000, 1));
    size_t a = 0;
    // Two AAC frames follow each video sample until the frames run out, interleaving the tracks in
    // the file.
    for (size_t i = 0; i < m.samples.size(); ++i) {
        // Every video sample has composition offset 7200, two 3600-tick frames at 90 kHz, and
        // every tenth one has true in the last argument.
        ASSERT_TRUE(MP4WriteSample(h, video, m.samples[i].data(), uint32_t(m.samples[i].size()), kQivMp4FixedDuration,
                                   7200, i % 10 == 0));
        for (int k = 0; k < 2 && a < aac.frames.size(); ++k, ++a)
            ASSERT_TRUE(MP4WriteSample(h, audio, aac.frames[a].data(), uint32_t(aac.frames[a].size()),
                                       kQivMp4FixedDuration, 0, true));
    }
    EXPECT_FALSE(MP4SetTrackESConfiguration(h, audio, aac.config.data(), 2)) << "fixed once samples are written";
    ASSERT_TRUE(MP4Close(h, 0));

    EXPECT_EQ(FfprobeDecodedFrames(path), int(m.samples.size()));
    const std::string streams = RunAndRead("ffprobe -v error -select_streams a:0 -show_entries "
                                           "stream=codec_name,sample_rate,channels,time_base -of csv=p=0 '" + path + "'");
    // The AAC track reports the 16 kHz rate, one channel and its own 16 kHz time base.
    EXPECT_EQ(streams, "aac,16000,1,1/16000\n");
    // Every audio packet as written, in order.
    std::istringstream hashes(RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f framemd5 -"));
    size_t n = 0;
    // framemd5 lines starting with # are headers; every other line is one packet whose hash must
    // be that of the matching frame.
    for (std::string line; std::getline(hashes, line);) {
        if (line.empty() || line[0] == '#') continue;
        ASSERT_LT(n, a);
        EXPECT_NE(line.find(Lower(Md5Hex(aac.frames[n]))), std::string::npos) << "packet " << n;
        ++n;
    }
    EXPECT_EQ(n, a);
    // The composition offset holds for every video sample.
    std::istringstream times(RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 '" +
                                        path + "'"));
    int checked = 0;
    for (std::string line; std::getline(times, line);) {
        // Lines that do not start with a digit carry no timestamps and are skipped; for each
        // packet, pts minus dts must equal the offset written.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        const auto comma = line.find(',');
        EXPECT_EQ(std::stoll(line.substr(0, comma)) - std::stoll(line.substr(comma + 1)), 7200) << line;
        ++checked;
    }
    EXPECT_EQ(checked, int(m.samples.size()));
}

// A video track whose first sample is shown a while after the sound starts
// (an empty edit before it), its composition offset kept; fixed once
// samples are written.
TEST(Writer, TrackStartIsWhereItsFirstSampleIsShown) {
    const Mp4Samples& m = SamplesOf(Codec::H264);
    ASSERT_FALSE(m.samples.empty());
    TempDir dir;
    const AacStream aac = MakeAac(dir.Str());
    ASSERT_GT(aac.frames.size(), 10u) << "ffmpeg could not make the sound";
    const std::string path = dir.File("late.mp4");
    QivMp4Handle h = nullptr;
    const QivMp4Track video = H264File(path, m, h);
    ASSERT_NE(h, nullptr);
    const QivMp4Track audio = MP4AddAudioTrack(h, 16000, 1024, 0x40);
    ASSERT_TRUE(MP4SetTrackESConfiguration(h, audio, aac.config.data(), uint32_t(aac.config.size())));
    ASSERT_TRUE(MP4SetAudioFormat(h, audio, 16000, 1));
    // A start of 2^40 ticks is refused.
    EXPECT_FALSE(MP4SetTrackStart(h, video, uint64_t(1) << 40));
    // 6000 ticks at 90 kHz is 0.066667 s, the video start_time ffprobe must report, while the
    // audio track starts at 0.
    ASSERT_TRUE(MP4SetTrackStart(h, video, 6000));
    for (size_t i = 0; i < m.samples.size() && i < 10; ++i) {
        ASSERT_TRUE(MP4WriteSample(h, video, m.samples[i].data(), uint32_t(m.samples[i].size()), kQivMp4FixedDuration,
                                   7200, i == 0));
        ASSERT_TRUE(MP4WriteSample(h, audio, aac.frames[i].data(), uint32_t(aac.frames[i].size()), kQivMp4FixedDuration,
                                   0, true));
    }
    EXPECT_FALSE(MP4SetTrackStart(h, video, 0)) << "fixed once samples are written";
    ASSERT_TRUE(MP4Close(h, 0));
    // start_time lines come in track order: video first, then audio.
    EXPECT_EQ(RunAndRead("ffprobe -v error -show_entries stream=start_time -of csv=p=0 '" + path + "'"),
              "0.066667\n0.000000\n");
}

// Sound of a fixed size per sample goes into a QuickTime file only: each
// block written between two pictures reads back as one packet, as written,
// with the format, rate and channels asked for.
TEST(Writer, FixedSizeSoundInAQuickTimeFile) {
    const Mp4Samples& m = SamplesOf(Codec::H264);
    ASSERT_FALSE(m.samples.empty());
    struct Case {
        QivMp4PcmFormat format;
        const char* codec;
        uint16_t channels;
        uint32_t bytes;  // of one sample of every channel
    };
    // bytes is the sample width times the channels: 16-bit stereo gives 4, 24-bit stereo 6, mu-law
    // mono 1.
    const Case cases[] = {
        {kQivMp4PcmS16LE, "pcm_s16le", 1, 2}, {kQivMp4PcmS16BE, "pcm_s16be", 2, 4}, {kQivMp4PcmMuLaw, "pcm_mulaw", 1, 1},
        {kQivMp4PcmALaw, "pcm_alaw", 2, 2},   {kQivMp4PcmS24LE, "pcm_s24le", 2, 6}, {kQivMp4PcmF32BE, "pcm_f32be", 1, 4},
        {kQivMp4PcmU8, "pcm_u8", 1, 1},
    };
    TempDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.codec);
        // Not in an MP4 file.
        QivMp4Handle mp4 = MP4Create(dir.File("sound.mp4").c_str(), 0);
        ASSERT_NE(mp4, nullptr);
        // A PCM track is refused in a file created without kQivMp4QuickTime.
        EXPECT_EQ(MP4AddPcmAudioTrack(mp4, 8000, k.channels, k.format), 0u);
        MP4Close(mp4, 0);

        const std::string path = dir.File(std::string(k.codec) + ".mov");
        QivMp4Handle h = MP4Create(path.c_str(), kQivMp4QuickTime);
        ASSERT_NE(h, nullptr);
        MP4SetTimeScale(h, 90000);
        const Bytes& sps = m.sps.at(0);
        const QivMp4Track video = MP4AddH264VideoTrack(h, 90000, 3600, 320, 240, sps[1], sps[2], sps[3], 3);
        MP4AddH264SequenceParameterSet(h, video, sps.data(), uint16_t(sps.size()));
        MP4AddH264PictureParameterSet(h, video, m.pps.at(0).data(), uint16_t(m.pps.at(0).size()));
        // Zero channels and format 0 are each refused before the valid track is made.
        EXPECT_EQ(MP4AddPcmAudioTrack(h, 8000, 0, k.format), 0u);
        EXPECT_EQ(MP4AddPcmAudioTrack(h, 8000, k.channels, QivMp4PcmFormat(0)), 0u);
        const QivMp4Track sound = MP4AddPcmAudioTrack(h, 8000, k.channels, k.format);
        ASSERT_NE(sound, 0u);
        EXPECT_FALSE(MP4SetAudioFormat(h, sound, 8000, 1)) << "the format is the track's own";
        std::vector<Bytes> blocks;
        uint32_t x = 7;
        for (size_t i = 0; i < m.samples.size(); ++i) {
            ASSERT_TRUE(MP4WriteSample(h, video, m.samples[i].data(), uint32_t(m.samples[i].size()),
                                       kQivMp4FixedDuration, 0, i % 10 == 0));
            // 320 samples, 40 ms.
            Bytes block(320 * k.bytes);
            // A linear congruential generator fills each block, so the blocks differ and their
            // hashes tell them apart.
            for (auto& b : block) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
            // One block follows each picture, with the duration given explicitly as its 320
            // samples.
            ASSERT_TRUE(MP4WriteSample(h, sound, block.data(), uint32_t(block.size()), 320, 0, true));
            blocks.push_back(std::move(block));
        }
        ASSERT_TRUE(MP4Close(h, 0));

        EXPECT_EQ(FfprobeDecodedFrames(path), int(m.samples.size()));
        EXPECT_EQ(RunAndRead("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                             "-of csv=p=0 '" + path + "'"),
                  std::string(k.codec) + ",8000," + std::to_string(k.channels) + "\n");
        std::istringstream hashes(RunAndRead("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f framemd5 -"));
        size_t n = 0;
        for (std::string line; std::getline(hashes, line);) {
            if (line.empty() || line[0] == '#') continue;
            ASSERT_LT(n, blocks.size());
            // Each packet must hash as its block did, so blocks are neither merged nor split on
            // the way out.
            EXPECT_NE(line.find(Lower(Md5Hex(blocks[n]))), std::string::npos) << "block " << n;
            ++n;
        }
        EXPECT_EQ(n, blocks.size());
    }
}

// Samples with 2-byte NAL lengths in an H.265 track that says so.
TEST(Writer, HevcTwoByteNalLengths) {
    const Mp4Samples& m = SamplesOf(Codec::H265);
    ASSERT_FALSE(m.samples.empty());
    TempDir dir;
    const std::string path = dir.File("short.mp4");
    QivMp4Handle h = MP4Create(path.c_str(), 0);
    ASSERT_NE(h, nullptr);
    const QivMp4Track t = MP4AddH265VideoTrack(h, 90000, 3600, 320, 240, 0);
    EXPECT_FALSE(MP4SetVideoNalLengthSize(h, t, 2)) << "3-byte lengths do not exist";
    // 1 is lengthSizeMinusOne for 2-byte lengths, set before any set or sample is added.
    ASSERT_TRUE(MP4SetVideoNalLengthSize(h, t, 1));
    for (const auto& s : m.vps) MP4AddH265VideoParameterSet(h, t, s.data(), uint16_t(s.size()));
    for (const auto& s : m.sps) MP4AddH265SequenceParameterSet(h, t, s.data(), uint16_t(s.size()));
    for (const auto& s : m.pps) MP4AddH265PictureParameterSet(h, t, s.data(), uint16_t(s.size()));
    for (const auto& sample : m.samples) {
        Bytes shorter;
        // Each 4-byte length is rewritten as 2 bytes ahead of the same NAL bytes; a length of
        // 65536 or more cannot fit in two and fails the test.
        for (size_t at = 0; at + 4 <= sample.size();) {
            const uint32_t len = ReadBE32(&sample[at]);
            ASSERT_LT(len, 0x10000u);
            shorter.push_back(uint8_t(len >> 8));
            shorter.push_back(uint8_t(len));
            shorter.insert(shorter.end(), sample.begin() + long(at + 4), sample.begin() + long(at + 4 + len));
            at += 4 + len;
        }
        ASSERT_TRUE(MP4WriteSample(h, t, shorter.data(), uint32_t(shorter.size()), kQivMp4FixedDuration, 0, true));
    }
    ASSERT_TRUE(MP4Close(h, 0));
    EXPECT_EQ(FfprobeDecodedFrames(path), int(m.samples.size()));
}

namespace {

// The nine matrix values of the first track header in a movie header.
std::vector<int32_t> TrackMatrix(const Bytes& moov) {
    const std::string tkhd = "tkhd";
    const auto it = std::search(moov.begin(), moov.end(), tkhd.begin(), tkhd.end());
    if (it == moov.end()) return {};
    // body is the tkhd version byte, right after the box type.
    const size_t body = size_t(it - moov.begin()) + 4;
    // The matrix follows version, flags, times, track id, duration, reserved fields, layer, group
    // and volume: 40 bytes on in version 0, and 52 in version 1 with its 64-bit times and
    // duration.
    const size_t at = body + (moov[body] == 1 ? 52 : 40);
    // Nine 32-bit values need 36 bytes; a truncated header gives an empty vector, which matches no
    // expected matrix.
    if (at + 36 > moov.size()) return {};
    std::vector<int32_t> m;
    for (size_t i = 0; i < 9; ++i) m.push_back(int32_t(ReadBE32(moov.data() + at + 4 * i)));
    return m;
}

// A video track's matrix is written into its track header as given: a
// quarter turn, a half turn, and none (identity) when the call is not made.
TEST(Writer, TrackMatrixLandsInTheTrackHeader) {
    const Mp4Samples& m = SamplesOf(Codec::H264);
    ASSERT_FALSE(m.samples.empty());
    // Identity in the track-header encoding: 0x10000 is 1.0 in 16.16 fixed point and the last
    // value is 1.0 in 2.30.
    const std::vector<int32_t> identity = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    // A quarter turn, a half turn, and an empty entry that skips the call and must leave the
    // identity.
    const std::vector<std::vector<int32_t>> matrices = {
        {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000},
        {-0x10000, 0, 0, 0, -0x10000, 0, 0, 0, 0x40000000},
        {},
    };
    for (const auto& matrix : matrices) {
        // A fresh folder per case keeps the files of the cases apart.
        TempDir dir;
        const std::string path = dir.File("turned.mp4");
        QivMp4Handle h = MP4Create(path.c_str(), 0);
        ASSERT_NE(h, nullptr);
        MP4SetTimeScale(h, 90000);
        const Bytes& sps = m.sps.at(0);
        const QivMp4Track t = MP4AddH264VideoTrack(h, 90000, 3600, 320, 240, sps[1], sps[2], sps[3], 3);
        // The audio track is made second, so its track header follows the video's.
        const QivMp4Track audio = MP4AddAudioTrack(h, 48000, 1024, 0x40);
        ASSERT_NE(t, 0u);
        ASSERT_NE(audio, 0u);
        const uint8_t config[] = {0x11, 0x90};
        ASSERT_TRUE(MP4SetTrackESConfiguration(h, audio, config, 2));
        EXPECT_FALSE(MP4SetTrackMatrix(h, audio, identity.data())) << "audio tracks have none";
        if (!matrix.empty()) {
            EXPECT_TRUE(MP4SetTrackMatrix(h, t, matrix.data()));
        }
        for (const auto& s : m.sps) MP4AddH264SequenceParameterSet(h, t, s.data(), uint16_t(s.size()));
        for (const auto& s : m.pps) MP4AddH264PictureParameterSet(h, t, s.data(), uint16_t(s.size()));
        for (const auto& sample : m.samples)
            ASSERT_TRUE(MP4WriteSample(h, t, sample.data(), uint32_t(sample.size()), kQivMp4FixedDuration, 0, true));
        const uint8_t silence[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
        ASSERT_TRUE(MP4WriteSample(h, audio, silence, sizeof silence, kQivMp4FixedDuration, 0, true));
        EXPECT_FALSE(MP4SetTrackMatrix(h, t, identity.data())) << "fixed once samples are written";
        ASSERT_TRUE(MP4Close(h, 0));
        // The video track's header, then the audio track's.
        const Bytes moov = MoovOf(ReadAll(path));
        const std::string tkhd = "tkhd";
        const auto first = std::search(moov.begin(), moov.end(), tkhd.begin(), tkhd.end());
        ASSERT_NE(first, moov.end());
        EXPECT_EQ(TrackMatrix(moov), matrix.empty() ? identity : matrix);
        // Starting past the first tkhd type makes the search find the audio track's header, which
        // must keep the identity.
        EXPECT_EQ(TrackMatrix(Bytes(first + 4, moov.end())), identity);
    }
}

}  // namespace
