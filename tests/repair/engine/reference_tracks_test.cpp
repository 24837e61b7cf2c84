// What the reference reader makes of the tracks of a reference: a fragmented
// file is walked once whatever its header names, samples listed are bounded
// over all tracks, Stop ends the read, several cameras are refused by name,
// and tracks that are not carried are named.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/reference_reader.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 25;

std::string Ffmpeg(const std::string& args, const std::string& out) {
    return RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y " + args + " {out}", out) ? out : std::string();
}

// 640x360 H.264 (track 1), with AAC sound (track 2) when asked, in fragments
// of 0.2 s behind an empty movie header.
std::string FragmentedClip(const std::string& dir, bool sound = false) {
    const std::string frames = std::to_string(kFrames);
    return Ffmpeg("-f lavfi -i testsrc=size=640x360:rate=25:duration=1.2 " +
                      std::string(sound ? "-f lavfi -i sine=sample_rate=16000:duration=1.2 -map 0:v -map 1:a -c:a aac " : "") +
                      "-frames:v " + frames + " -c:v libx264 -preset veryfast -g 5 -pix_fmt yuv420p"
                      " -movflags +frag_keyframe+empty_moov -frag_duration 200000 -f mp4",
                  dir + "/fragmented.mp4");
}

// The file with `extra` more 32-byte tracks in its movie header, each
// holding only a track header that names track id `id`.
Bytes WithExtraTracks(const Bytes& file, int extra, uint32_t id) {
    const auto moov = FindTopBox(file, "moov");
    EXPECT_TRUE(moov.has_value());
    Bytes body(file.begin() + long(moov->offset + moov->headerSize), file.begin() + long(moov->offset + moov->size));
    for (int i = 0; i < extra; ++i) {
        Bytes tkhd(12, 0);  // version, flags, creation and modification times
        PutBE32(tkhd, id);
        const Bytes trak = Mp4Box("trak", Mp4Box("tkhd", tkhd));
        EXPECT_EQ(trak.size(), 32u);
        body.insert(body.end(), trak.begin(), trak.end());
    }
    return Cat({Bytes(file.begin(), file.begin() + long(moov->offset)), Mp4Box("moov", body),
                Bytes(file.begin() + long(moov->offset + moov->size), file.end())});
}

bool Read(const Bytes& file, ReferenceMovie& movie, std::string& error, const std::atomic<int32_t>* stop = nullptr) {
    const auto moov = FindTopBox(file, "moov");
    if (!moov) return false;
    return ReadReferenceMovie(file.data() + moov->offset, size_t(moov->size), file.size(), movie, error, file.data(),
                              stop);
}

}  // namespace

// Extra tracks that name the video's track id add no walk of the file and no
// listed sample: the boxes visited and the samples listed stay those of the
// plain file, and each extra track is named as left out.
TEST(ReferenceReader, FragmentedReferenceIsWalkedOnce) {
    TempDir dir;
    const std::string clip = FragmentedClip(dir.Str());
    ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
    const Bytes plain = ReadAll(clip);
    uint64_t boxes = 0;
    for (int extra : {0, 10, 100}) {
        SCOPED_TRACE(extra);
        const Bytes file = WithExtraTracks(plain, extra, 1);
        ReferenceMovie movie;
        std::string error;
        ASSERT_TRUE(Read(file, movie, error)) << error;
        EXPECT_TRUE(movie.video.fragmented);
        EXPECT_EQ(movie.video.sampleCount, uint32_t(kFrames));
        EXPECT_EQ(movie.video.width, 640);
        EXPECT_EQ(movie.work.samples, uint64_t(kFrames));
        EXPECT_GT(movie.work.boxes, 5u);
        if (extra == 0) boxes = movie.work.boxes;
        EXPECT_EQ(movie.work.boxes, boxes);
        // Named one by one up to sixteen, then counted.
        EXPECT_EQ(movie.leftOut.size(), size_t(std::min(extra, 16) + (extra > 16 ? 1 : 0)));
        if (extra > 0) {
            EXPECT_EQ(movie.leftOut[0], "track 2 (data) left out: only video and sound are carried");
        }
        if (extra > 16) {
            EXPECT_EQ(movie.leftOut.back(), std::to_string(extra - 16) + " more tracks left out");
        }
    }
}

// Fragments that claim millions of samples without a byte per sample, for the
// video and for a second track, list at most the one bound over all tracks.
TEST(ReferenceReader, ListedSamplesAreBoundedOverAllTracks) {
    TempDir dir;
    const std::string clip = FragmentedClip(dir.Str(), true);
    ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
    Bytes file = ReadAll(clip);
    for (int k = 0; k < 6; ++k) {
        Bytes tfhd = {0, 0x02, 0x00, 0x10};  // default-base-is-moof, default sample size
        PutBE32(tfhd, uint32_t(1 + k % 2));
        PutBE32(tfhd, 0);
        Bytes trun = {0, 0, 0, 0};
        PutBE32(trun, 3u << 20);
        const Bytes moof = Mp4Box("moof", Mp4Box("traf", Cat({Mp4Box("tfhd", tfhd), Mp4Box("trun", trun)})));
        file.insert(file.end(), moof.begin(), moof.end());
    }
    ReferenceMovie movie;
    std::string error;
    Read(file, movie, error);
    EXPECT_LE(movie.work.samples, uint64_t(1) << 22);
    EXPECT_LE(movie.video.sampleCount, uint32_t(1) << 22);
}

// Stop set while a reference is read ends the walk of its fragments at once;
// the job that was reading it ends stopped, with nothing repaired.
TEST(ReferenceReader, StopEndsTheRead) {
    TempDir dir;
    const std::string clip = FragmentedClip(dir.Str());
    ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
    const Bytes file = ReadAll(clip);
    std::atomic<int32_t> stop{1};
    ReferenceMovie movie;
    std::string error;
    EXPECT_FALSE(Read(file, movie, error, &stop));
    EXPECT_TRUE(movie.work.stopped);
    EXPECT_EQ(movie.work.boxes, 0u);
    EXPECT_EQ(movie.work.samples, 0u);
    stop = 0;
    EXPECT_TRUE(Read(file, movie, error, &stop)) << error;
    EXPECT_FALSE(movie.work.stopped);
}

// A dash camera's front (1280x720) and rear (640x360) cameras in one file:
// one output track would alternate them, so the file is refused with a red
// line naming both tracks and nothing is counted repaired.
TEST(ReferenceReader, TwoCamerasAreRefusedByName) {
    TempDir dir;
    const std::string clip = Ffmpeg(
        "-f lavfi -i testsrc=size=1280x720:rate=25:duration=0.6 -f lavfi -i testsrc2=size=640x360:rate=25:duration=0.6"
        " -map 0:v -map 1:v"
        " -frames:v:0 15 -frames:v:1 15 -c:v libx264 -preset veryfast -g 5 -pix_fmt yuv420p -f mp4",
        dir / "dashcam.mp4");
    ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(clip);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, clip, {}, r);
    const RepairOutcome& result = r.result;
    const CollectingSink& sink = r.sink;
    EXPECT_EQ(result.filesDone, 0);
    EXPECT_EQ(result.filesPartial, 0);
    EXPECT_EQ(result.frames, 0u);
    EXPECT_TRUE(sink.HasRedLine("holds 2 video tracks, track 1 (H.264 1280x720) and track 2 (H.264 640x360)"))
        << sink.Joined();
    EXPECT_TRUE(sink.HasRedLine("No usable reference file, nothing repaired")) << sink.Joined();
    EXPECT_FALSE(fs::exists(dir / "damaged_repaired.mp4"));
    EXPECT_TRUE(SameBytes(dir / "damaged.mp4", damaged));

    // The same cameras named by the file's own surviving header, repaired from
    // a reference of the front camera alone.
    const std::string front = Ffmpeg("-f lavfi -i testsrc=size=1280x720:rate=25:duration=0.6 -frames:v 15 -c:v libx264"
                                     " -preset veryfast -g 5 -pix_fmt yuv420p -f mp4",
                                     dir / "front.mp4");
    ASSERT_FALSE(front.empty()) << "ffmpeg failed";
    CRepairJob job;
    CollectingSink own;
    job.FrameWindow = &own;
    const RepairOutcome named = RunRepairJob(job, ListOf(kRepairMp4, {clip}), ListOf(kRepairMp4, {front}));
    EXPECT_EQ(named.filesDone, 0);
    EXPECT_EQ(named.filesPartial, 0);
    EXPECT_TRUE(own.HasRedLine(clip + " holds 2 video tracks, track 1 (H.264 1280x720) and track 2 (H.264 640x360): not "
                                      "repaired"))
        << own.Joined();
    EXPECT_TRUE(own.HasRedLine("0 of 1 files repaired")) << own.Joined();
    EXPECT_FALSE(fs::exists(dir / "dashcam_repaired.mp4"));
}

// A MOV with a timecode track is repaired from its video and sound; the
// timecode track is named as left out.
TEST(ReferenceReader, TimecodeTrackLeftOutIsNamed) {
    TempDir dir;
    const std::string clip = Ffmpeg(
        "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1.2 -f lavfi -i testsrc=size=640x360:rate=25:duration=1.2"
        " -map 0:a -map 1:v -frames:v 25 -c:a aac -b:a 32k -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p"
        " -timecode 01:00:00:00 -f mov",
        dir / "timecode.mov");
    ASSERT_FALSE(clip.empty()) << "ffmpeg failed";
    Bytes damaged = ReadAll(clip);
    ASSERT_NO_FATAL_FAILURE(ZeroMovieHeader(damaged));
    const std::string damagedPath = dir / "damaged.mov";
    WriteAll(damagedPath, damaged);

    CRepairJob job;
    CollectingSink sink;
    job.FrameWindow = &sink;
    const RepairOutcome result = RunRepairJob(job, ListOf(kRepairMov, {damagedPath}), ListOf(kRepairMov, {clip}));
    EXPECT_EQ(result.filesDone + result.filesPartial, 1) << sink.Joined();
    EXPECT_NE(sink.Joined().find(damagedPath + ": track 3 (timecode 'tmcd', tmcd) left out"), std::string::npos)
        << sink.Joined();
}

namespace {

// A data track whose tables claim `count` samples of `size` bytes in one
// chunk: a constant-size table lists no sizes.
Bytes DataTrak(uint32_t id, uint32_t count, uint32_t size) {
    Bytes tkhd(12, 0);
    PutBE32(tkhd, id);
    Bytes hdlr(8, 0);
    hdlr.insert(hdlr.end(), {'m', 'e', 't', 'a'});
    hdlr.resize(24, 0);
    Bytes entry(8, 0);  // reserved, data reference index
    Bytes stsd = {0, 0, 0, 0};
    PutBE32(stsd, 1);
    stsd = Cat({stsd, Mp4Box("tlmy", entry)});
    Bytes stts = {0, 0, 0, 0}, stsc = {0, 0, 0, 0}, stsz = {0, 0, 0, 0}, stco = {0, 0, 0, 0};
    PutBE32(stts, 1), PutBE32(stts, count), PutBE32(stts, 1);
    PutBE32(stsc, 1), PutBE32(stsc, 1), PutBE32(stsc, count), PutBE32(stsc, 1);
    PutBE32(stsz, size), PutBE32(stsz, count);
    PutBE32(stco, 1), PutBE32(stco, 0);
    const Bytes stbl = Mp4Box("stbl", Cat({Mp4Box("stsd", stsd), Mp4Box("stts", stts), Mp4Box("stsc", stsc),
                                           Mp4Box("stsz", stsz), Mp4Box("stco", stco)}));
    return Mp4Box("trak", Cat({Mp4Box("tkhd", tkhd), Mp4Box("mdia", Cat({Mp4Box("hdlr", hdlr),
                                                                         Mp4Box("minf", stbl)}))}));
}

// The file with `traks` appended to its movie header.
Bytes WithTraks(const Bytes& file, const std::vector<Bytes>& traks) {
    const auto moov = FindTopBox(file, "moov");
    EXPECT_TRUE(moov.has_value());
    Bytes body(file.begin() + long(moov->offset + moov->headerSize), file.begin() + long(moov->offset + moov->size));
    for (const Bytes& t : traks) body.insert(body.end(), t.begin(), t.end());
    return Cat({Bytes(file.begin(), file.begin() + long(moov->offset)), Mp4Box("moov", body),
                Bytes(file.begin() + long(moov->offset + moov->size), file.end())});
}

}  // namespace

// Tracks whose tables claim far more samples than the file holds: the
// samples read are bounded by what the file can hold and by one bound over
// all tracks together, however many tracks there are; Stop set before the
// read ends it with nothing read. Tracks naming the video's id in a
// fragmented file are not read as data over the video's samples.
TEST(ReferenceReader, SamplesReadAreBoundedWhateverTheTracks) {
    TempDir dir;
    const std::string plain = Ffmpeg("-f lavfi -i testsrc=size=640x360:rate=25:duration=1 -frames:v 25 -c:v libx264"
                                     " -preset veryfast -g 5 -pix_fmt yuv420p -f mp4",
                                     dir / "plain.mp4");
    const std::string fragmented = FragmentedClip(dir.Str());
    ASSERT_FALSE(plain.empty() || fragmented.empty()) << "ffmpeg failed";
    struct Case {
        const char* name;
        std::string clip;
        int tracks;
        uint32_t id, count, size;
        uint64_t mostSamples;
    };
    const Case cases[] = {
        // Each track could hold as many one-byte samples as the file has bytes.
        {"1024 tracks of one-byte samples", plain, 1024, 2, 0xFFFFFFFF, 1, uint64_t(1) << 22},
        {"256 tracks of 64-byte samples", plain, 256, 2, 0xFFFFFFFF, 64, 0},
        // Naming the video's track, as the fragments do.
        {"8 tracks naming the fragmented video", fragmented, 8, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = ReadAll(c.clip);
        std::vector<Bytes> traks;
        for (int i = 0; i < c.tracks; ++i) traks.push_back(DataTrak(c.id + uint32_t(i) * (c.id == 1 ? 0 : 1), c.count, c.size));
        const Bytes file = WithTraks(original, traks);
        ReferenceMovie movie;
        std::string error;
        ASSERT_TRUE(Read(file, movie, error)) << error;
        const uint64_t video = movie.video.sampleCount;
        // What the file can hold, and at most the one bound over all tracks.
        const uint64_t fits = c.size > 0 ? file.size() / c.size : 0;
        EXPECT_LE(movie.work.samples, video + std::max<uint64_t>(fits, c.mostSamples));
        EXPECT_LE(movie.work.samples, video + (uint64_t(1) << 22));
        uint64_t data = 0;
        for (const ReferenceData& d : movie.data) data += d.samples;
        EXPECT_LE(data, std::min<uint64_t>(fits + 1, uint64_t(1) << 22));
        if (c.id == 1) {
            EXPECT_TRUE(movie.data.empty());
        }

        std::atomic<int32_t> stop{1};
        EXPECT_FALSE(Read(file, movie, error, &stop));
        EXPECT_TRUE(movie.work.stopped);
        EXPECT_EQ(movie.work.samples, 0u);
    }
}
