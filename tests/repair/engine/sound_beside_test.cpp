// Sound after a loss at the time of the pictures it is stored beside: a
// file is muxed by time, so where the pictures around a sound loss are
// whole, the sound that follows starts where they are. Every sound packet
// the damage did not reach comes back at its own time (or within the bound
// a line states), every packet missing lies in a range a line names, and the
// count of frames lost holds against the frames missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "fixtures/chunk_layout.h"
#include "fixtures/media_times.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"
#include "media/text_format.h"
#include "log_facts_support.h"
#include "repair_test_support.h"

using namespace fixtures;

namespace {

// 640x360 25 fps x264 with AAC stereo beside it, as ffmpeg lays them out.
struct ClipMaker {
    int sampleRate;
    int soundKbps;
    int bFrames;  // -1: the encoder's own
    int group;    // 0: the encoder's own
    int chunkMs;  // > 0: chunks of each track of about this long
    bool grain = true;
};

std::string MakeClip(const ClipMaker& m, const std::string& path, int seconds, int seed) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=25:d=" << seconds
        << (m.grain ? ",noise=alls=10:allf=t:all_seed=" + std::to_string(seed) : std::string()) << " -f lavfi -i anoisesrc=sample_rate=" << m.sampleRate
        << ":amplitude=0.3:seed=" << seed << ":d=" << seconds << " -c:v libx264 -threads 1 -pix_fmt yuv420p ";
    if (m.bFrames >= 0) cmd << "-bf " << m.bFrames << " ";
    if (m.group > 0) cmd << "-g " << m.group << " -sc_threshold 0 ";
    cmd << "-c:a aac -ac 2 -b:a " << m.soundKbps << "k ";
    if (m.chunkMs > 0) cmd << "-chunk_duration " << m.chunkMs * 1000 << " -chunk_size 8000000 ";
    cmd << "-f mp4 {out}";
    return RunWritingFile(cmd.str(), path) ? path : std::string();
}

enum class Damage {
    // Zeros from half-way into the second run of sound to half-way into the
    // run of pictures after it.
    HalfSoundIntoPictures,
    // The 8 KiB block that holds the start of the third key picture.
    KeyBlock,
};

struct SoundCase {
    const char* name;
    ClipMaker clip;
    uint32_t padTo;          // every chunk moved to a border of this many bytes, zeros between
    bool paddedReference;    // the reference laid out so too
    Damage damage;
    // Every sound packet the damage did not reach comes back. Not where the
    // data has no borders: the sound stored right after a picture cut short
    // is skipped with its tail, and named.
    bool untouchedBack = true;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class SoundBesideTest : public testing::TestWithParam<SoundCase> {};

TEST_P(SoundBesideTest, SoundAfterTheLossStartsBesideItsPictures) {
    const SoundCase& c = GetParam();
    TempDir dir;
    std::string original = MakeClip(c.clip, dir / "original.mp4", 8, 71);
    std::string reference = MakeClip(c.clip, dir / "reference.mp4", 3, 72);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    if (c.padTo > 0) {
        const Bytes padded = PadChunks(ReadAll(original), c.padTo);
        ASSERT_FALSE(padded.empty()) << "not ffmpeg's layout";
        WriteAll(original, padded);
        if (c.paddedReference) {
            const Bytes paddedReference = PadChunks(ReadAll(reference), c.padTo);
            ASSERT_FALSE(paddedReference.empty()) << "not ffmpeg's layout";
            WriteAll(reference, paddedReference);
        }
    }
    const std::vector<TimedPacket> video = PacketsOf(original, "v:0");
    std::vector<TimedPacket> sound = PacketsOf(original, "a:0");
    ASSERT_GT(video.size(), 150u);
    std::sort(sound.begin(), sound.end(), [](const TimedPacket& a, const TimedPacket& b) { return a.pos < b.pos; });
    uint64_t from = 0, to = 0;
    if (c.damage == Damage::HalfSoundIntoPictures) {
        // Runs of sound in file order: packets that follow one another.
        std::vector<std::pair<size_t, size_t>> runs;  // first, last packet
        for (size_t k = 0; k < sound.size(); ++k)
            if (k > 0 && uint64_t(sound[k - 1].pos) + sound[k - 1].size == uint64_t(sound[k].pos)) runs.back().second = k;
            else runs.push_back({k, k});
        ASSERT_GT(runs.size(), 3u);
        const auto [first, last] = runs[1];
        const uint64_t runFrom = uint64_t(sound[first].pos), runTo = uint64_t(sound[last].pos) + sound[last].size;
        // The pictures stored right after it.
        std::vector<TimedPacket> byPos = video;
        std::sort(byPos.begin(), byPos.end(), [](const TimedPacket& a, const TimedPacket& b) { return a.pos < b.pos; });
        auto v = std::find_if(byPos.begin(), byPos.end(), [&](const TimedPacket& p) { return uint64_t(p.pos) >= runTo; });
        ASSERT_TRUE(v != byPos.end() && uint64_t(v->pos) == runTo) << "no pictures right after the second run of sound";
        uint64_t picturesTo = runTo;
        for (; v != byPos.end() && uint64_t(v->pos) == picturesTo; ++v) picturesTo += v->size;
        from = (runFrom + runTo) / 2;
        to = (runTo + picturesTo) / 2;
    } else {
        size_t key = 0, keys = 0;
        for (; key < video.size(); ++key)
            if (video[key].key && ++keys == 3) break;
        ASSERT_LT(key, video.size());
        from = uint64_t(video[key].pos) / 8192 * 8192;
        to = from + 8192;
    }
    Bytes damaged = ReadAll(original);
    ZeroMovieHeader(damaged);
    std::fill(damaged.begin() + long(from), damaged.begin() + long(to), uint8_t(0));
    CheckedRepair r;
    RepairChecked(dir.Path(), "damaged", damaged, reference, {}, r);
    const std::string log = r.sink.Joined();
    ASSERT_TRUE(std::filesystem::exists(r.out)) << log;
    const trial::LogFacts facts = FactsOf(r.sink, dir / "damaged.mp4");
    const double aacFrame = 1024.0 / c.clip.sampleRate, frame = 1.0 / 25;

    // Every sound packet the damage did not reach is out; those missing lie
    // in a range a line names.
    size_t missing = 0;
    const std::vector<TimedPacket> outSound = PacketsOf(r.out, "a:0");
    const auto moves = NearestMoves(sound, outSound, missing);
    std::map<const TimedPacket*, double> moved(moves.begin(), moves.end());
    size_t unnamed = 0, reached = 0;
    uint64_t unlisted = facts.unlistedBytes;
    for (const TimedPacket& p : sound) {
        const uint64_t a = uint64_t(p.pos), b = a + p.size;
        const bool hit = a < to && from < b;
        reached += hit ? 1 : 0;
        if (moved.count(&p) || trial::Overlaps(facts.named, a, b)) continue;
        if (unlisted >= p.size) unlisted -= p.size;
        else ++unnamed;
    }
    EXPECT_EQ(unnamed, 0u) << "sound packets lost in no range a line names\n" << log;
    if (c.untouchedBack) {
        EXPECT_EQ(missing, reached) << "sound packets the damage did not reach left out\n" << log;
    }
    // The count told holds against the frames missing, within the bound it states.
    EXPECT_LE(std::abs(double(facts.soundFramesTold) - double(missing)) * aacFrame,
              std::max(facts.soundCountOff, aacFrame / 2) + 1e-9)
        << facts.soundFramesTold << " frames told lost for " << missing << "\n" << log;
    // The sound after the damage at its time, within the bound stated for
    // sound there.
    const double soundBound = trial::BoundAt(facts, to, true);
    double farthest = 0;
    for (const auto& [p, move] : moves)
        if (uint64_t(p->pos) >= to) farthest = std::max(farthest, std::abs(move));
    EXPECT_LE(farthest, soundBound + aacFrame / 2 + 1e-6) << "stated " << soundBound << " s\n" << log;
    const bool keepsTime = log.find("keeps its time") != std::string::npos;
    if (keepsTime) {
        EXPECT_LE(farthest, aacFrame / 2 + 1e-6) << log;
    }
    // And so are the pictures: every one whose stored packet is whole, at
    // its time within the bound stated; the sound after the damage moves
    // with the pictures stored after it, within an AAC frame.
    size_t missingPictures = 0;
    double farthestPicture = 0, pictureMove = 0, soundMove = 0;
    size_t picturesAfter = 0, soundAfter = 0;
    for (const auto& [p, move] : NearestMoves(video, PacketsOf(r.out, "v:0"), missingPictures)) {
        farthestPicture = std::max(farthestPicture, std::abs(move));
        if (uint64_t(p->pos) >= to) pictureMove += move, ++picturesAfter;
    }
    for (const auto& [p, move] : moves)
        if (uint64_t(p->pos) >= to) soundMove += move, ++soundAfter;
    ASSERT_GT(picturesAfter, 0u) << log;
    ASSERT_GT(soundAfter, 0u) << log;
    pictureMove /= double(picturesAfter);
    soundMove /= double(soundAfter);
    EXPECT_LE(farthestPicture, trial::BoundAt(facts, UINT64_MAX) + frame / 2) << log;
    EXPECT_LE(std::abs(soundMove - pictureMove), aacFrame) << "pictures after the damage moved " << pictureMove
                                                           << " s, the sound " << soundMove << " s\n" << log;
    RecordProperty("measured", Format("sound %zu missing (%zu reached), told %llu; sound after %.3f s off, stated %.3f s; "
                                      "pictures %.3f s off; after: pictures %+.3f s, sound %+.3f s",
                                      missing, reached, (unsigned long long)facts.soundFramesTold, farthest, soundBound,
                                      farthestPicture, pictureMove, soundMove));
}

const SoundCase kSoundCases[] = {
    // AAC 44.1 kHz stereo in ffmpeg's layout, and in chunks of about 0.4 s
    // (the file opens with sound, and its first chunk of pictures is the
    // longest: no run before the loss has the place the runs after it have).
    {"HalfSoundIntoPictures44k", {44100, 128, -1, 0, 0}, 0, false, Damage::HalfSoundIntoPictures, false},
    {"HalfSoundIntoPictures44kChunks", {44100, 128, -1, 0, 400}, 0, false, Damage::HalfSoundIntoPictures},
    // A camera that pads every chunk (a picture, or the sound beside it) to
    // 8 KiB; groups of 25, 2 B-frames, AAC 192k stereo; the block of key
    // picture 50 zeroed: the sound stored at the border after the rest of
    // that picture comes back.
    {"PaddedKeyBlock", {48000, 192, 2, 25, 0}, 8192, true, Damage::KeyBlock},
    {"PaddedKeyBlockPlainReference", {48000, 192, 2, 25, 0}, 8192, false, Damage::KeyBlock},
    {"PaddedKeyBlockClean44PlainReference", {44100, 192, 2, 25, 0, false}, 8192, false, Damage::KeyBlock},
};

INSTANTIATE_TEST_SUITE_P(FfmpegClips, SoundBesideTest, testing::ValuesIn(kSoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
