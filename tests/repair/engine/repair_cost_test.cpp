// What a repair costs on bytes that look like NAL unit headers but chain
// nowhere: work grows with the damaged file's size, whatever the reference's
// sound, and a stop ends the walk after little more work.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/mp4_boxes.h"
#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/audio_frames.h"
#include "media/mapped_file.h"
#include "repair/engine/media_walker.h"
#include "media/reference_reader.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// An H.264 clip with AAC sound, as the reference.
std::string SoundClip(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name + ".mp4";
    if (!RunWritingFile("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:"
                        "duration=2 -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -map 0:a -map 1:v -c:a aac -ac 2 "
                        "-b:a 64k -c:v libx264 -preset veryfast -g 25 -bf 0 -pix_fmt yuv420p -f mp4 {out}",
                        path))
        return {};
    return path;
}

// The same file whose sound track claims one sample of 4 MiB: the audio runs
// looked for between pictures grow to their largest.
std::string WithBigAudioSample(const std::string& clip, const std::string& path) {
    Bytes b = ReadAll(clip);
    const auto moov = FindTopBox(b, "moov");
    if (!moov) return {};
    // The sound track's sample sizes: the "stsz" after its "smhd".
    const std::string text(b.begin() + long(moov->offset), b.begin() + long(moov->offset + moov->size));
    const size_t smhd = text.find("smhd");
    const size_t stsz = smhd == std::string::npos ? smhd : text.find("stsz", smhd);
    if (stsz == std::string::npos) return {};
    const size_t first = moov->offset + stsz + 4 + 12;  // version/flags, sample_size, sample_count
    b[first] = 0x00, b[first + 1] = 0x40, b[first + 2] = 0, b[first + 3] = 0;
    WriteAll(path, b);
    return path;
}

// Unit-like garbage: every eight bytes a length and a slice header of the
// kinds the reference holds, lengths that never land on another header.
Bytes UnitLikeGarbage(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint32_t len = 2 + next() % 4000;
        if ((len + 4) % 8 == 0) ++len;
        out[i] = 0, out[i + 1] = 0, out[i + 2] = uint8_t(len >> 8), out[i + 3] = uint8_t(len);
        const bool key = next() % 8 == 0;
        out[i + 4] = key ? 0x65 : 0x41;
        out[i + 5] = key ? 0x88 : 0x9A;
        out[i + 6] = uint8_t(0x80 | next());
        out[i + 7] = uint8_t(0x80 | next());
    }
    return out;
}

// A damaged file: no movie header, an "mdat" of `garbage` bytes.
std::string DamagedOf(const std::string& dir, size_t garbage) {
    Bytes mdat = Mp4Box("mdat", UnitLikeGarbage(garbage, 12345));
    const std::string path = dir + "/garbage" + std::to_string(garbage >> 10) + ".mp4";
    WriteAll(path, Cat({Mp4Box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), mdat}));
    return path;
}

RepairOutcome Repair(const std::string& damaged, const std::string& reference, CollectingSink& sink,
                     std::function<void(CRepairJob&)> during = {}) {
    CRepairJob job;
    job.FrameWindow = &sink;
    std::thread stopper;
    if (during) stopper = std::thread([&] { during(job); });
    const RepairOutcome r = RunRepairJob(job, ListOf(kRepairMp4, {damaged}), ListOf(kRepairMp4, {reference}));
    if (stopper.joinable()) stopper.join();
    return r;
}

TEST(RepairCost, WorkOnUnitLikeGarbageGrowsWithItsSizeWhateverTheSound) {
    TempDir dir;
    const std::string plain = SoundClip(dir.Str(), "reference");
    ASSERT_FALSE(plain.empty()) << "ffmpeg failed";
    const std::string big = WithBigAudioSample(plain, dir / "big.mp4");
    ASSERT_FALSE(big.empty());
    // The big sample widens the audio looked for between pictures.
    {
        MappedFile f(big);
        TopBoxPlace moov;
        ASSERT_TRUE(FindTopLevelBox(f.data(), f.size(), mp4type::kMoov, moov));
        ReferenceMovie movie;
        std::string error;
        ASSERT_TRUE(ReadReferenceMovie(f.data() + moov.offset, moov.size, f.size(), movie, error)) << error;
        EXPECT_EQ(movie.audio.largestSample, 4u << 20);
    }
    const size_t sizes[] = {64 << 10, 256 << 10, 1 << 20};
    for (const std::string& reference : {plain, big}) {
        SCOPED_TRACE(reference);
        double perByte64 = 0;
        for (size_t n : sizes) {
            SCOPED_TRACE(n);
            const std::string damaged = DamagedOf(dir.Str(), n);
            const Bytes before = ReadAll(damaged);
            CollectingSink sink;
            const RepairOutcome r = Repair(damaged, reference, sink);
            EXPECT_EQ(r.filesDone, 0) << sink.Joined();
            EXPECT_FALSE(r.stopped);
            EXPECT_TRUE(SameBytes(damaged, before));
            ASSERT_GT(r.work, n);
            const double perByte = double(r.work) / double(n);
            if (n == sizes[0]) perByte64 = perByte;
            // Linear: the work per byte does not grow with the garbage.
            EXPECT_LT(perByte, 1.5 * perByte64 + 1) << r.work << " for " << n << " bytes";
            // And stays a small multiple of the bytes whatever the sound: a
            // header every eight bytes, each costing at most one frame's decode.
            EXPECT_LT(perByte, 400.0) << r.work << " for " << n << " bytes";
        }
    }
}

TEST(RepairCost, StopFromAnotherThreadEndsTheWalkAfterLittleWork) {
    TempDir dir;
    const std::string plain = SoundClip(dir.Str(), "reference");
    ASSERT_FALSE(plain.empty()) << "ffmpeg failed";
    const std::string reference = WithBigAudioSample(plain, dir / "big.mp4");
    const std::string damaged = DamagedOf(dir.Str(), 1 << 20);
    CollectingSink full;
    const RepairOutcome whole = Repair(damaged, reference, full);
    ASSERT_FALSE(whole.stopped);

    // Stopped as soon as the file's walk begins.
    std::atomic<bool> started{false};
    CollectingSink sink;
    sink.onProgress = [&](const RepairProgressRecord& r) {
        if (r.Kind == kProgressFileStart) started = true;
    };
    const RepairOutcome r = Repair(damaged, reference, sink, [&](CRepairJob& job) {
        for (long i = 0; !started && i < 100000000; ++i) std::this_thread::yield();
        job.StopFlag = 1;
    });
    EXPECT_TRUE(r.stopped) << sink.Joined();
    EXPECT_LT(r.work, whole.work / 4) << sink.Joined();

    // A stop already set when the walk starts: it ends within one reading of
    // the flag, whatever is left to walk.
    MappedFile file(damaged);
    MappedFile ref(reference);
    TopBoxPlace moov, mdat;
    ASSERT_TRUE(FindTopLevelBox(ref.data(), ref.size(), mp4type::kMoov, moov));
    ASSERT_TRUE(FindTopLevelBox(file.data(), file.size(), BoxType("mdat"), mdat));
    ReferenceMovie movie;
    std::string error;
    ASSERT_TRUE(ReadReferenceMovie(ref.data() + moov.offset, moov.size, ref.size(), movie, error)) << error;
    NalLayout layout(NalCodec::H264);
    for (const auto& pps : movie.video.parameterSets[1].entries) layout.LearnPictureSet(pps.data(), pps.size());
    layout.Learn(NalFacts{1, true, false, false, true, false, false, 0});
    AacFrames aac(movie.audio.config, movie.audio.channels);
    ASSERT_TRUE(aac.Ready());
    WalkSettings settings;
    settings.maxNal = 0x200000;
    settings.maxAudioRun = 16 << 20;
    const std::atomic<int32_t> stop{1};
    FileWindow window(file, 4 << 20);
    MediaWalker walker(window, mdat.offset + mdat.size, layout, settings, &aac, stop);
    struct NoSink : MediaSink {
        bool Video(const uint8_t*, size_t, bool, bool) override { return true; }
        bool Audio(const uint8_t*, size_t) override { return true; }
        void Reached(size_t) override {}
    } none;
    const WalkResult w = walker.Walk(mdat.offset + mdat.header, none);
    EXPECT_TRUE(w.stopped);
    EXPECT_LE(w.work, uint64_t(1) << 19);
}

}  // namespace
