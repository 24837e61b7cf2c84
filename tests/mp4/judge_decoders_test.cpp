// The single-picture judge keeps its decoders open per thread and stream:
// whatever order pictures of several streams come in, clean or damaged,
// carrying sets of their own or not, each verdict is the one decoders opened
// for that picture alone give, also where threads judge them while more are
// given; and a thread keeps a bounded number of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/judge_decoders.h"
#include "media/picture_judge.h"
#include "media/reference_reader.h"

using fixtures::Bytes;

namespace {

struct Stream {
    bool hevc = false;
    std::array<ParameterSetList, 3> sets;
    std::vector<Bytes> pictures;  // its first pictures, in decoding order
};

// The first pictures of a clip of `frames` pictures made with the encoder options.
bool MakeStream(const std::string& path, const std::string& size, const std::string& codec, int frames, Stream& out) {
    if (!fixtures::RunQuiet("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                            ":rate=25 -frames:v " + std::to_string(frames) + " " + codec +
                            " -pix_fmt yuv420p -f mp4 '" + path + "'"))
        return false;
    const Bytes file = fixtures::ReadAll(path);
    const Bytes moov = fixtures::MoovOf(file);
    if (moov.empty() || !VideoEntrySets(moov.data(), moov.size(), out.hevc, out.sets)) return false;
    for (const auto& p : fixtures::FfprobeVideoPackets(path))
        out.pictures.emplace_back(file.begin() + long(p.pos), file.begin() + long(p.pos + p.size));
    return !out.pictures.empty();
}

// The sets as length-prefixed units, for a picture that carries them.
Bytes SetUnits(const std::array<ParameterSetList, 3>& sets) {
    Bytes out;
    for (const auto& list : sets)
        for (const auto& set : list.entries) {
            const size_t at = out.size();
            out.resize(at + 4);
            WriteBE32(&out[at], uint32_t(set.size()));
            out.insert(out.end(), set.begin(), set.end());
        }
    return out;
}

struct Case {
    size_t stream;
    Bytes picture;
    std::string name;
};

// The verdict, and of a key picture what it shows (the camera compares it
// with the picture cut short); a picture decoded without the pictures it
// leans on shows whatever stands in for them.
std::string Describe(const PictureVerdict& v, bool key) {
    return std::string(v.judged ? "judged" : "not judged") + (v.refused ? " refused" : "") + ", " +
           std::to_string(v.frames) + " frames" + (v.broken ? ", broken" : "") +
           (key ? ", luma " + std::to_string(v.luma) : "");
}

bool KeyPicture(bool hevc, const Bytes& picture) {
    bool key = false;
    for (size_t at = 0; at + 5 <= picture.size(); at += 4 + ReadBE32(&picture[at])) {
        const uint8_t type = hevc ? (picture[at + 4] >> 1) & 0x3F : picture[at + 4] & 0x1F;
        key = key || (hevc ? type >= 16 && type <= 21 : type == 5);
    }
    return key;
}

PictureVerdict Judge(const std::vector<Stream>& streams, const Case& c) {
    const Stream& s = streams[c.stream];
    JudgeBudget budget;
    return JudgePicture(s.hevc, s.sets, c.picture.data(), c.picture.size(), 4, budget, true);
}

}  // namespace

TEST(JudgeDecoders, VerdictsInAnyOrderEqualThoseOfDecodersOpenedForEachPicture) {
    fixtures::TempDir dir;
    struct Encoder {
        const char* size;
        const char* codec;
    };
    // Every picture a key picture (the refresh decoder judges each), except
    // in the last stream, whose later pictures lean on the first.
    const Encoder encoders[] = {
        {"320x240", "-c:v libx264 -preset veryfast -g 1"},                             // CABAC
        {"320x240", "-c:v libx264 -preset ultrafast -g 1"},                            // CAVLC
        {"176x144", "-c:v libx264 -preset veryfast -g 1 -x264-params repeat-headers=1"},  // sets in each picture
        {"320x240", "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error:keyint=1"},
        {"160x128", "-c:v libx264 -preset veryfast -g 25 -bf 2"},
    };
    std::vector<Stream> streams;
    for (const Encoder& e : encoders) {
        Stream s;
        ASSERT_TRUE(MakeStream(dir.Str() + "/" + std::to_string(streams.size()) + ".mp4", e.size, e.codec, 3, s))
            << e.codec;
        streams.push_back(std::move(s));
    }

    // Each picture whole, with a bit flipped a third, half and nine tenths
    // into it, and with its last quarter cut off; the first picture of each
    // stream also behind another stream's sets it carries (its decoders then
    // hold sets that are not the stream's).
    std::vector<Case> cases;
    for (size_t k = 0; k < streams.size(); ++k)
        for (size_t p = 0; p < streams[k].pictures.size(); ++p) {
            const Bytes& picture = streams[k].pictures[p];
            const std::string name = "stream " + std::to_string(k) + " picture " + std::to_string(p);
            cases.push_back({k, picture, name});
            for (int tenths : {3, 5, 9}) {
                Bytes flipped = picture;
                flipped[flipped.size() * size_t(tenths) / 10] ^= 0x10;
                cases.push_back({k, flipped, name + " flipped at " + std::to_string(tenths) + "/10"});
            }
            Bytes cut = picture;
            uint64_t lastAt = 0, last = 0;
            for (uint64_t at = 0; at + 4 <= cut.size(); at += 4 + last) {
                lastAt = at;
                last = ReadBE32(&cut[at]);
            }
            if (last >= 64 && lastAt + 4 + last == cut.size()) {
                cut.resize(size_t(lastAt + 4 + last - last / 4));
                WriteBE32(&cut[lastAt], uint32_t(last - last / 4));
                cases.push_back({k, cut, name + " cut"});
            }
            if (p == 0) {
                const size_t other = (k + 2) % streams.size();
                if (streams[other].hevc != streams[k].hevc) continue;
                Bytes carried = SetUnits(streams[other].sets);
                carried.insert(carried.end(), streams[other].pictures[0].begin(), streams[other].pictures[0].end());
                cases.push_back({k, carried, name + " carrying the sets of stream " + std::to_string(other)});
            }
        }

    JudgeDecoders& kept = JudgeDecoders::OfThread();
    std::vector<PictureVerdict> fresh;
    size_t clean = 0, broken = 0;
    for (const Case& c : cases) {
        kept.Release();
        fresh.push_back(Judge(streams, c));
        clean += fresh.back().Clean();
        broken += fresh.back().judged && !fresh.back().Clean();
    }
    kept.Release();
    // Both kinds of verdict are among them, or the orders prove little.
    EXPECT_GE(clean, streams.size() * 3);
    EXPECT_GE(broken, streams.size() * 2);

    std::vector<size_t> order(cases.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::vector<std::pair<std::string, std::vector<size_t>>> orders;
    orders.emplace_back("as listed", order);
    orders.emplace_back("reversed", std::vector<size_t>(order.rbegin(), order.rend()));
    // Round robin over the streams: every picture's stream differs from the last one's.
    std::vector<size_t> interleaved;
    for (size_t round = 0; interleaved.size() < cases.size(); ++round)
        for (size_t k = 0; k < streams.size(); ++k) {
            size_t seen = 0;
            for (size_t i = 0; i < cases.size(); ++i)
                if (cases[i].stream == k && seen++ == round) interleaved.push_back(i);
        }
    orders.emplace_back("interleaved", interleaved);
    std::mt19937 rng(11);
    std::shuffle(order.begin(), order.end(), rng);
    orders.emplace_back("shuffled", order);
    for (const auto& [name, sequence] : orders) {
        SCOPED_TRACE(name);
        kept.Release();
        for (size_t i : sequence) {
            const PictureVerdict v = Judge(streams, cases[i]);
            const bool key = KeyPicture(streams[cases[i].stream].hevc, cases[i].picture);
            EXPECT_EQ(Describe(v, key), Describe(fresh[i], key)) << cases[i].name;
            EXPECT_LE(kept.streams(), JudgeDecoders::kMostStreams);
            EXPECT_LE(kept.bytes(), kMaxDecodedBytes);
        }
    }
    kept.Release();

    // Judged while more are given, on threads that keep their decoders from
    // picture to picture; one picture priced at a third of a judge's memory
    // ends the four running (their decoders and its own would not fit), and
    // up to three take the rest.
    JudgeBudget stop;
    PaidPictureJudge judge(stop);
    std::vector<size_t> given;
    size_t most = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Stream& s = streams[cases[i].stream];
        JudgeBudget budget;
        uint64_t bytes = PayForPicture(s.hevc, s.sets, cases[i].picture.data(), cases[i].picture.size(), 4, budget);
        if (bytes == 0) continue;
        if (given.size() == 66) bytes = kMaxDecodedBytes / 3;
        judge.Give({s.hevc, &s.sets, cases[i].picture.data(), cases[i].picture.size(), 4, bytes});
        given.push_back(i);
        most = std::max(most, judge.workers());
    }
    ASSERT_GE(given.size(), 72u);
    if (std::thread::hardware_concurrency() >= 2) EXPECT_GE(most, 2u);
    const std::vector<PictureVerdict> verdicts = judge.Finish();
    ASSERT_EQ(verdicts.size(), given.size());
    // Their verdicts: what the pictures show is not hashed there.
    for (size_t k = 0; k < given.size(); ++k)
        EXPECT_EQ(Describe(verdicts[k], false), Describe(fresh[given[k]], false)) << cases[given[k]].name;
    EXPECT_EQ(judge.workers(), 0u);
}

// A stream judged again finds its decoders open; a fifth stream closes the
// one judged longest ago, and decoders that would together hold more
// decoded pictures than one judge may leave only the newest open.
TEST(JudgeDecoders, KeptPerStreamWithinTheirCountAndMemory) {
    std::vector<std::array<ParameterSetList, 3>> sets(JudgeDecoders::kMostStreams + 1);
    for (size_t k = 0; k < sets.size(); ++k) sets[k][0].entries = {{0x67, 0x42, 0xC0, 0x1E, uint8_t(0x80 | k)}};
    JudgeDecoders& kept = JudgeDecoders::OfThread();
    kept.Release();
    std::vector<const PictureJudge*> judges;
    for (const auto& s : sets) judges.push_back(kept.Open(false, s, 4, 1 << 20).judge.get());
    EXPECT_EQ(kept.streams(), JudgeDecoders::kMostStreams);
    // The last four are still open; the first was closed and opens anew.
    for (size_t k = sets.size() - 1; k >= 1; --k) EXPECT_EQ(kept.Open(false, sets[k], 4, 1 << 20).judge.get(), judges[k]);
    EXPECT_EQ(kept.streams(), JudgeDecoders::kMostStreams);
    kept.Open(false, sets[0], 4, 1 << 20);
    // Another length size is another stream.
    EXPECT_NE(kept.Open(false, sets[1], 2, 1 << 20).judge.get(), judges[1]);

    kept.Open(false, sets[2], 4, kMaxDecodedBytes / 2);
    kept.Open(false, sets[3], 4, kMaxDecodedBytes / 2 + 1);
    EXPECT_EQ(kept.streams(), 1u);
    EXPECT_LE(kept.bytes(), kMaxDecodedBytes);
    kept.Release();
    EXPECT_EQ(kept.streams(), 0u);
}
