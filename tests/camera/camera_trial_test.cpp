// The card trial: its checks catch the faults they name, and a few fixed
// cards hold by both methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bench/camera_trial_cards.h"
#include "fixtures/test_support.h"

namespace {

using camtrial::Bytes;

std::set<std::string> Checks(const std::vector<camtrial::Failure>& failures) {
    std::set<std::string> checks;
    for (const auto& f : failures) checks.insert(f.check);
    return checks;
}

std::string Text(const std::vector<camtrial::Failure>& failures) {
    std::string text;
    for (const auto& f : failures) text += f.check + ": " + f.what + "\n";
    return text;
}

// Two short live recordings on a card, and exports made by hand from their
// files: the judge finds in each what was done to it, and nothing in the
// exact copies.
TEST(CameraTrial, JudgeFindsEachFault) {
    fixtures::TempDir dir;
    camtrial::Card card;
    card.seed = 7;
    for (int k = 0; k < 2; ++k) {
        camtrial::Recording r;
        r.setup.preset = "ultrafast";
        r.setup.gop = 10;
        r.seconds = 2;
        card.recordings.push_back(r);
    }
    std::vector<camtrial::Made> made(2);
    std::string error;
    for (size_t k = 0; k < 2; ++k) ASSERT_TRUE(camtrial::MakeRecording(card, k, dir.Path(), made[k], error)) << error;
    camtrial::Placed placed;
    ASSERT_EQ(camtrial::MakeCard(card, made, dir.Path(), placed), "");
    const auto pieces = camtrial::SamplePieces(placed, fixtures::ReadAll(placed.image));
    ASSERT_GT(pieces.size(), 4u);

    // A copy of recording k's file with a change, as an export.
    auto exportOf = [&](size_t k, const std::string& name, const std::function<void(Bytes&)>& change) {
        Bytes b = made[k].bytes;
        if (change) change(b);
        const std::string path = dir / name;
        fixtures::WriteAll(path, b);
        return camtrial::Export{path, 32, {}};
    };
    // The media data of recording 1 from its second key picture on.
    const auto& p1 = made[1].packets;
    const auto key = std::find_if(p1.begin() + 1, p1.end(), [](const camtrial::Packet& p) { return p.key; });
    ASSERT_NE(key, p1.end());
    const size_t keyNumber = size_t(key - p1.begin());
    auto zeroFromKey = [&](Bytes& b) {
        std::fill(b.begin() + key->pos, b.begin() + key->pos + key->size, 0);
    };
    const auto exact0 = exportOf(0, "a.mp4", nullptr);
    const auto exact1 = exportOf(1, "b.mp4", nullptr);
    struct Case {
        const char* name;
        std::vector<camtrial::Export> exports;
        std::set<std::string> checks;
    };
    auto told = [](camtrial::Export e, const std::string& line) {
        e.lines.push_back(line + " -> " + e.path + ": ...");
        return e;
    };
    camtrial::Export lost = exportOf(1, "lost.mp4", zeroFromKey);
    camtrial::Export named = lost;
    named.lines = {"Error: Pictures lost -> " + lost.path + ": 1 of its 50 pictures may not be as recorded: picture " +
                   std::to_string(keyNumber) + " (x s); the report lists it"};
    // Recording 1's pictures from the key on changed (decoded after it), all named.
    std::string all = "Error: Pictures lost -> " + lost.path + ": may not be as recorded: pictures " +
                      std::to_string(keyNumber) + "-" + std::to_string(p1.size() - 1) + " (x s); more";
    camtrial::Export allNamed = lost;
    allNamed.lines = {all};
    camtrial::Export lower = exact1;
    lower.fileClass = 16;
    const std::vector<Case> cases = {
        {"exact copies", {exact0, exact1}, {}},
        {"a key picture zeroed, no line", {exact0, lost}, {"picture not named", "top class"}},
        {"a key picture zeroed, only it named", {exact0, named}, {"picture not named", "top class"}},
        {"a key picture zeroed, its group named", {exact0, allNamed}, {"top class"}},
        {"one recording in two exports", {exact0, exact1, exportOf(1, "b2.mp4", nullptr)}, {"one export"}},
        {"a recording in no export", {exact0}, {"one export"}},
        {"an intact recording told cut short", {exact0, told(exact1, "Error: File cut short")}, {"cut short"}},
        {"an intact recording below the top class", {exact0, lower}, {"top class"}},
        {"the other recording's bytes in a box",
         {exact0, exportOf(1, "c.mp4", [&](Bytes& b) {
              const Bytes& other = made[0].bytes;
              const Bytes box = fixtures::Mp4Box("free", Bytes(other.begin(), other.end()));
              b.insert(b.end(), box.begin(), box.end());
          })},
         {"another file's bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camtrial::MethodRun run;
        run.exports = c.exports;
        const auto failures = camtrial::Judge(card, made, placed, pieces, run, "deep", true);
        EXPECT_EQ(Checks(failures), c.checks) << Text(failures);
    }

    // The fast method pairs a file's "ftyp" and "mdat" with its movie header:
    // a recording whose first cluster another file took is not one it can
    // find; the deep method, from the movie header, is still asked for it.
    camtrial::Placed headLost = placed;
    headLost.writes.push_back({placed.at[1].front().cardFrom, 4096, camtrial::kPhoto, 0});
    const struct {
        const char* name;
        const camtrial::Placed& placed;
        bool deep;
        std::set<std::string> checks;
    } missing[] = {
        {"fast, the file whole", placed, false, {"one export"}},
        {"fast, its head written over", headLost, false, {}},
        {"deep, its head written over", headLost, true, {"one export"}},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        camtrial::MethodRun run;
        run.exports = {exact0};
        EXPECT_EQ(Checks(camtrial::Judge(card, made, m.placed, pieces, run, "method", m.deep)), m.checks);
    }

    // A copy of a recording's head written over its own file further on (an
    // overwrite of the recording before it that ran on into it): its bytes
    // there are its own, but not where they were written; it no longer lies
    // whole, and an export below the top class is no fault.
    camtrial::Placed ownHeadOver = placed;
    ownHeadOver.writes.push_back({placed.at[1].front().cardFrom + 4096, 4096, 1, 0});
    for (const auto* p : {&placed, &ownHeadOver}) {
        SCOPED_TRACE(p == &placed ? "whole" : "its head copied over it");
        camtrial::MethodRun run;
        run.exports = {exact0, lower};
        EXPECT_EQ(Checks(camtrial::Judge(card, made, *p, pieces, run, "deep", true)),
                  p == &placed ? std::set<std::string>{"top class"} : std::set<std::string>{});
    }
}

// Fixed cards, both methods, against the truth.
class CameraTrialCard : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CameraTrialCard, Holds) {
    fixtures::TempDir dir;
    const auto failures = camtrial::RunCard(GetParam(), dir.Path(), CAMERA_MODELS_PATH);
    EXPECT_TRUE(failures.empty()) << camtrial::Generate(GetParam()).what << "\n" << Text(failures);
}

// H.264 with B-frames, a forced key, a dropped picture and every box header of
// one recording zeroed; one deleted and overwritten by a photo; H.265 of four
// set-ups, open and closed groups; zeros inside a picture whose length fields
// stay whole; a raw H.265 stream with B-frames beside headers without them;
// photos over a clip's head and over a stream's last picture; two deleted
// clips written at once in 32 or 128 KiB runs, and raw streams cut by the
// other's run; random bytes written over a clip from inside one picture; a
// copy of a whole file's start, and of a file's head over its own start; a
// copy of a file's start inside another's raw stream or inside a deleted clip;
// a raw stream beside a clip's run that cuts its sound; a loss before an open
// group's key picture; a last picture running past its run into the other
// clip's; open H.264 groups without recovery points after a lost IDR picture;
// an H.264 stream with no sets of its own written at once with another
// set-up's clip of the same size, its pictures cut by the other's 32 KiB runs.
INSTANTIATE_TEST_SUITE_P(Seeds, CameraTrialCard,
                         ::testing::Values(3, 6, 19, 23, 28, 34, 49, 61, 103, 105, 112, 121, 126, 132, 134, 137, 150,
                                           116, 307, 312, 313, 333, 356, 360, 365));

}  // namespace
