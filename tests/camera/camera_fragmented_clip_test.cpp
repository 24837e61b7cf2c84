// Fragmented clips, as body cameras write them (a movie fragment per key
// picture, one "moof" per track, mono 16 kHz AAC), and their fragmented files
// as the deep method's references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::CameraClip;
using fixtures::Codec;

namespace {

constexpr int64_t kCardSize = 34 << 20;

const CameraClip kBodyCamera{.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 75, .width = 640,
                             .height = 360, .noise = 6, .fragmented = true};

const char kSoundLeftOut[] = "Error: Sound left out -> ";

// Another clip of the camera, of other pictures: a reference for the deep method.
CameraClip ReferenceClip(int frames = 60) {
    CameraClip reference = kBodyCamera;
    reference.noise = 10;
    reference.frames = frames;
    return reference;
}

// The body camera's clip and another of its clips, the reference.
bool MakeClipAndReference(const std::string& clipPath, const std::string& referencePath) {
    return fixtures::MakeCameraClip(kBodyCamera, clipPath) && fixtures::MakeCameraClip(ReferenceClip(), referencePath);
}

// A new task of the deep method over the card's file system and the 4 MiB of
// data after it, with `reference`; from `run` 0 on, each run exports to a
// folder of its own.
void NewDeepScan(FatCardTask& t, const std::string& reference, int run = -1) {
    t.New(2, Codec::H264, 512);
    t.engine->task.length = t.fat.DataStart() + (4 << 20);
    t.engine->sampleFileList = {reference};
    if (run >= 0) t.engine->exportOptions.exportRoot = t.exportRoot + "/" + std::to_string(run);
}

// The export of the listed files whose first frame is the clip's, with its
// class and the lines logged while it was written; "" when none is. `copies`
// counts the exports that begin with the clip's first frame.
struct Exported {
    std::string path;
    uint8_t fileClass = 0;
    std::vector<std::string> frames;
    std::vector<std::string> lines;
    int copies = 0;
};
Exported ExportClip(CardTask& t, const std::vector<LoadedFileEntry>& files, const std::vector<std::string>& clip) {
    Exported found;
    for (const auto& f : files) {
        const size_t logged = t.frame.LogLines().size();
        const std::string path = t.Export(f);
        if (path.empty()) continue;
        auto frames = fixtures::Md5Column(fixtures::VideoFrameMd5(path));
        if (frames.empty() || frames[0] != clip[0]) continue;
        if (found.copies++ > 0) continue;
        const auto all = t.frame.LogLines();
        found.path = path;
        found.fileClass = f.fileClass;
        found.frames = std::move(frames);
        found.lines.assign(all.begin() + long(logged), all.end());
    }
    return found;
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& head) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
}

// The movie fragment boxes of the clip's video, in order: those whose media
// data box begins with a picture.
std::vector<fixtures::TopBox> VideoFragments(const Bytes& clip, const std::vector<fixtures::PacketPlace>& packets) {
    std::vector<fixtures::TopBox> found;
    for (const auto& box : fixtures::TopBoxes(clip)) {
        const uint64_t data = box.offset + box.size + 8;
        if (box.type == "moof" &&
            std::any_of(packets.begin(), packets.end(), [&](const auto& p) { return uint64_t(p.pos) == data; }))
            found.push_back(box);
    }
    return found;
}

// Where the size of the first sample of the first track run of a "moof" lies
// in the file; 0 when the run lists no sizes.
uint64_t FirstSampleSizeField(const Bytes& f, const fixtures::TopBox& moof) {
    for (uint64_t p = moof.offset + 8; p + 8 <= moof.offset + moof.size; p += ReadBE32(&f[p])) {
        if (std::memcmp(&f[p + 4], "traf", 4) != 0) {
            if (ReadBE32(&f[p]) < 8) return 0;
            continue;
        }
        for (uint64_t q = p + 8; q + 16 <= p + ReadBE32(&f[p]) && ReadBE32(&f[q]) >= 8; q += ReadBE32(&f[q])) {
            if (std::memcmp(&f[q + 4], "trun", 4) != 0) continue;
            const uint32_t flags = ReadBE32(&f[q + 8]) & 0xFFFFFF;
            uint64_t at = q + 16 + (flags & 1 ? 4 : 0) + (flags & 4 ? 4 : 0) + (flags & 0x100 ? 4 : 0);
            return flags & 0x200 ? at : 0;
        }
    }
    return 0;
}

// Moves the fragments the "tfra" boxes of a file's "mfra" list by `shift`
// bytes, as the file's writer lists them after boxes inserted before them.
void ShiftRandomAccess(Bytes& f, const fixtures::TopBox& mfra, uint64_t shift) {
    for (uint64_t p = mfra.offset + 8; p + 24 <= mfra.offset + mfra.size && ReadBE32(&f[p]) >= 8; p += ReadBE32(&f[p])) {
        if (std::memcmp(&f[p + 4], "tfra", 4) != 0) continue;
        const bool v1 = f[p + 8] == 1;
        const uint32_t lengths = ReadBE32(&f[p + 16]);
        const uint64_t entry = (v1 ? 16 : 8) + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
        for (uint64_t k = 0, e = p + 24; k < ReadBE32(&f[p + 20]); ++k, e += entry) {
            const uint64_t moof = (v1 ? ReadBE64(&f[e + 8]) : ReadBE32(&f[e + 4])) + shift;
            if (v1) WriteBE32(&f[e + 8], uint32_t(moof >> 32));
            WriteBE32(&f[e + (v1 ? 12 : 4)], uint32_t(moof));
        }
    }
}

// The "mvex" box among the children of the movie header `moov`; 0 when it has none.
uint64_t MovieExtendsBox(const Bytes& f, const fixtures::TopBox& moov) {
    uint64_t mvex = 0;
    for (uint64_t p = moov.offset + 8; p + 8 <= moov.offset + moov.size && ReadBE32(&f[p]) >= 8; p += ReadBE32(&f[p]))
        if (std::memcmp(&f[p + 4], "mvex", 4) == 0) mvex = p;
    return mvex;
}

// Appends `boxes` to the "mvex" box at `mvex` of the movie header at `moov`,
// growing both.
void AppendToMovieExtends(Bytes& f, uint64_t moov, uint64_t mvex, const Bytes& boxes) {
    const uint32_t mvexSize = ReadBE32(&f[mvex]), moovSize = ReadBE32(&f[moov]);
    f.insert(f.begin() + long(mvex + mvexSize), boxes.begin(), boxes.end());
    WriteBE32(&f[mvex], uint32_t(mvexSize + boxes.size()));
    WriteBE32(&f[moov], uint32_t(moovSize + boxes.size()));
}

// The counts of "its boxes on the card list P more of its pictures and S more
// samples" of a clip's end-not-found line; {0, 0} when the line names none.
std::pair<size_t, size_t> NamedAfterClip(const std::string& line) {
    std::smatch m;
    static const std::regex counts("list ([0-9]+) more of its pictures and ([0-9]+) more samples");
    if (!std::regex_search(line, m, counts)) return {0, 0};
    return {std::stoul(m[1]), std::stoul(m[2])};
}


// A clip of ffmpeg's key-fragment layout: its header lists the first
// fragment's samples and has "mvex"; a "moof" of both tracks and its media
// data follow for every later second.
const CameraClip kKeyFragments{.codec = Codec::H264, .sound = true, .bFrames = 0, .frames = 150, .width = 320,
                               .height = 240, .noise = 6, .keyFragments = true};

// The key-fragment clip and a shorter one of its camera, the deep method's reference.
bool MakeKeyFragmentClipAndReference(const std::string& clipPath, const std::string& referencePath) {
    CameraClip reference = kKeyFragments;
    reference.noise = 10;
    reference.frames = 60;
    return fixtures::MakeCameraClip(kKeyFragments, clipPath) && fixtures::MakeCameraClip(reference, referencePath);
}

// A new task of the fast (1) or the deep (2) method over the card, exporting
// to a folder of run's own; the deep method with `reference`.
void NewScan(FatCardTask& t, uint8_t method, const std::string& reference, int run) {
    if (method == 2) return NewDeepScan(t, reference, run);
    t.New(1, Codec::H264, 512);
    t.engine->exportOptions.exportRoot = t.exportRoot + "/" + std::to_string(run);
}

// The pictures whose bytes end at or before `end` in the clip.
size_t PicturesBefore(const std::vector<fixtures::PacketPlace>& packets, uint64_t end) {
    size_t n = 0;
    while (n < packets.size() && uint64_t(packets[n].pos + packets[n].size) <= end) ++n;
    return n;
}

// The framemd5 lines, with their times, of the clip's video packets that lie
// outside [from, to) in it: the k-th line is the k-th packet.
std::vector<std::string> FramesOutside(const std::vector<std::string>& lines,
                                       const std::vector<fixtures::PacketPlace>& packets, uint64_t from, uint64_t to) {
    std::vector<std::string> kept;
    for (size_t k = 0; k < lines.size() && k < packets.size(); ++k)
        if (uint64_t(packets[k].pos) + packets[k].size <= from || uint64_t(packets[k].pos) >= to) kept.push_back(lines[k]);
    return kept;
}

// Those of `expected` that are not among `got`.
std::vector<std::string> Absent(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
    std::vector<std::string> absent;
    for (const auto& l : expected)
        if (std::find(got.begin(), got.end(), l) == got.end()) absent.push_back(l);
    return absent;
}

// The end-not-found line of an export; "" when it has none.
std::string EndNotFoundLine(const Exported& out) {
    const std::string head = "Error: Clip end not found -> " + out.path + ": ";
    for (const auto& l : out.lines)
        if (l.rfind(head, 0) == 0) return l;
    return {};
}

}  // namespace

// A body camera's fragmented clip copied to a card of 512-byte clusters and
// found by the deep method, with the camera's own fragmented file as the
// reference and with a plain file of its settings: the reference teaches its
// layout (no "incorrect structure" line), and the clip, lying whole behind its
// header, is exported as it lies, in the top class, once: every byte, frame
// and sound packet the camera wrote. With its header lost the pictures come
// back as a raw stream, each exact, and a line names the sound as left out.
TEST(CameraFragmentedClips, FragmentedClipComesBackWholeWithEitherReference) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", headerlessPath = dir / "N.MP4", fragmentedPath = dir / "R.MP4",
                      plainPath = dir / "P.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(kBodyCamera, clipPath));
    CameraClip reference = ReferenceClip();
    ASSERT_TRUE(fixtures::MakeCameraClip(reference, fragmentedPath));
    reference.fragmented = false;
    ASSERT_TRUE(fixtures::MakeCameraClip(reference, plainPath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto moov = fixtures::FindTopBox(clip, "moov");
    ASSERT_TRUE(moov.has_value());
    Bytes headerless = clip;
    std::fill(headerless.begin() + long(moov->offset), headerless.begin() + long(moov->offset + moov->size), 0);
    fixtures::WriteAll(headerlessPath, headerless);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const auto sound = fixtures::SoundPacketMd5(clipPath);
    ASSERT_EQ(original.size(), 75u);
    ASSERT_GT(sound.size(), 40u);
    const struct {
        const char* what;
        std::string card, reference;
        bool whole;
    } cases[] = {
        {"own fragmented reference", clipPath, fragmentedPath, true},
        {"plain reference", clipPath, plainPath, true},
        {"header lost", headerlessPath, fragmentedPath, false},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FatCardTask t(kCardSize);
        ASSERT_EQ(t.fat.ClusterSize(), 512u);
        ASSERT_GT(t.Copy(c.card, "C.MP4"), 0);
        const uint64_t before = fixtures::FileFingerprint(t.imagePath);
        NewDeepScan(t, c.reference, k++);
        const auto files = t.Run();
        EXPECT_TRUE(LinesWith(t, "structure is incorrect").empty());
        const Exported out = ExportClip(t, files, original);
        ASSERT_FALSE(out.path.empty());
        EXPECT_EQ(out.copies, 1);
        EXPECT_EQ(out.frames, original);
        if (c.whole) {
            EXPECT_EQ(fixtures::ReadAll(out.path), clip);
            EXPECT_EQ(fixtures::SoundPacketMd5(out.path), sound);
            EXPECT_EQ(out.fileClass, 32);
            EXPECT_FALSE(HasLineStarting(out.lines, kSoundLeftOut));
        } else {
            EXPECT_TRUE(HasLineStarting(out.lines, kSoundLeftOut + out.path + ": "));
        }
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
    }
}

// The fragmented clip cut 80 % into it (in its second fragment) by the end of
// the card: exported as it lies up to the card's end, with the frames and the
// sound packets on the card exact, a line naming the bytes it lacks, and the
// report's row; not in the top class.
TEST(CameraFragmentedClips, FragmentedClipCutByTheCardsEndKeepsWhatIsOnIt) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeClipAndReference(clipPath, referencePath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const uint64_t kept = (clip.size() * 8 / 10 + 511) / 512 * 512;
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    size_t whole = 0;
    while (whole < packets.size() && uint64_t(packets[whole].pos + packets[whole].size) <= kept) ++whole;
    ASSERT_GT(whole, 50u);  // into the second fragment
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const auto sound = fixtures::SoundPacketMd5(clipPath);
    FatCardTask t(kCardSize);
    ASSERT_TRUE(t.fat.ok());
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, kCardSize - int64_t(kept),
                                       Bytes(clip.begin(), clip.begin() + long(kept))));
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    t.New(2, Codec::H264, 512);
    t.engine->task.start = uint64_t(kCardSize) - (4 << 20);
    t.engine->task.resumePosition = t.engine->task.start;
    t.engine->task.length = 4 << 20;
    t.engine->sampleFileList = {referencePath};
    const Exported out = ExportClip(t, t.Run(), original);
    ASSERT_FALSE(out.path.empty());
    EXPECT_EQ(out.copies, 1);
    EXPECT_LT(out.fileClass, 32);
    ASSERT_GE(out.frames.size(), whole);
    for (size_t k = 0; k < whole; ++k) EXPECT_EQ(out.frames[k], original[k]) << k;
    EXPECT_EQ(fixtures::ReadAll(out.path), Bytes(clip.begin(), clip.begin() + long(kept)));
    // The first fragment's sound lies whole on the card.
    const auto got = fixtures::SoundPacketMd5(out.path);
    ASSERT_GE(got.size(), sound.size() / 3);
    for (size_t k = 0; k < sound.size() / 3; ++k) EXPECT_EQ(got[k], sound[k]) << k;
    // What is missing as far as the card tells: the rest of the box it cuts.
    uint64_t boxEnd = 0;
    for (const auto& box : fixtures::TopBoxes(clip))
        if (boxEnd <= kept) boxEnd = box.offset + box.size;
    EXPECT_TRUE(HasLineStarting(out.lines, "Error: Source ends -> " + out.path + ": " + std::to_string(boxEnd - kept) + " "))
        << ::testing::PrintToString(out.lines);
    EXPECT_EQ(t.engine->exportCutFiles.size(), 1u);
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

// Another file's cluster over a picture of the clip's first fragment: that
// fragment is lost, the walk goes on with the next "moof" and meets the clip's
// "mfra": the clip is copied whole as it lies, in a class below the top, every
// picture of its intact fragments exact at its time, the damaged fragment
// named, and no line says its end was not found.
TEST(CameraFragmentedClips, ClusterInsideAFragmentCostsThatFragmentOnly) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeClipAndReference(clipPath, referencePath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    const auto fragments = VideoFragments(clip, packets);
    ASSERT_GE(fragments.size(), 2u);
    const uint64_t first = fragments[0].offset, second = fragments[1].offset;
    size_t firstFragment = 0;
    while (uint64_t(packets[firstFragment].pos) < second) ++firstFragment;
    ASSERT_LT(firstFragment + 10, packets.size());
    const auto lines = fixtures::VideoPacketMd5(clipPath);
    ASSERT_EQ(lines.size(), packets.size());
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    FatCardTask t(kCardSize);
    const int64_t at = t.Copy(clipPath, "C.MP4");
    ASSERT_GT(at, 0);
    std::mt19937 rng(7);
    Bytes other(512);
    for (auto& b : other) b = uint8_t(rng());
    const int64_t hit = (at + packets[20].pos) / 512 * 512;
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, hit, other));
    Bytes onCard = clip;
    std::copy(other.begin(), other.end(), onCard.begin() + (hit - at));
    NewDeepScan(t, referencePath);
    const auto files = t.Run();
    for (const auto& f : files) EXPECT_LT(f.fileClass, 32);
    const Exported out = ExportClip(t, files, original);
    ASSERT_FALSE(out.path.empty());
    EXPECT_EQ(out.copies, 1);
    EXPECT_EQ(fixtures::ReadAll(out.path), onCard);
    // 25 of its 75 pictures placed with certainty: "20-50%".
    EXPECT_EQ(out.fileClass, 4);
    const auto intact = FramesOutside(lines, packets, first, second);
    ASSERT_EQ(intact.size(), packets.size() - firstFragment);
    EXPECT_EQ(Absent(intact, fixtures::VideoPacketMd5(out.path)), std::vector<std::string>{});
    // The pictures before the cluster decode as they were.
    const size_t before = PicturesBefore(packets, uint64_t(hit - at));
    ASSERT_GE(out.frames.size(), before);
    EXPECT_EQ(std::vector<std::string>(out.frames.begin(), out.frames.begin() + long(before)),
              std::vector<std::string>(original.begin(), original.begin() + long(before)));
    const auto named = LinesWith(t, "Damaged fragment: ");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0].find("at file offset " + std::to_string(first) + ","), std::string::npos) << named[0];
    EXPECT_EQ(EndNotFoundLine(out), "") << ::testing::PrintToString(out.lines);
}

// References the deep method cannot learn from are named with what is wrong
// with them, and a scan without a usable one ends on the request for
// references, not on advice to download the software again.
TEST(CameraFragmentedClips, UnusableReferenceIsToldWhatIsWrongWithIt) {
    fixtures::TempDir dir;
    const std::string fragmentedPath = dir / "R.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(ReferenceClip(30), fragmentedPath));
    // Its fragments lost: the header alone says nothing of its samples.
    const Bytes file = fixtures::ReadAll(fragmentedPath);
    const auto moov = fixtures::FindTopBox(file, "moov");
    ASSERT_TRUE(moov.has_value());
    const std::string headerOnly = dir / "H.MP4";
    fixtures::WriteAll(headerOnly, Bytes(file.begin(), file.begin() + long(moov->offset + moov->size)));
    CardTask t(4 << 20);
    t.New(2, Codec::H264, 512);
    t.engine->sampleFileList = {headerOnly};
    EXPECT_EQ(t.engine->StartParse(), -1);
    const auto lines = t.frame.LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Reference: The file is fragmented and its fragments give no video timing: it is not used as "
                        "a reference"),
              lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Reference: Please provide mp4/mov/3gp reference files again");
}



// The clip on a card, damaged from its second video fragment on: its tail
// overwritten from that fragment's "moof" on by another file, by another
// clip's fragments or by another clip's last fragment and "mfra". Either way the clip is
// copied up to that fragment, not in the top class, with its frames exact, and
// a line says that its end was not found and what the card holds of it after
// that.
TEST(CameraFragmentedClips, ClipWhoseEndIsNotFoundIsToldWithWhatIsMissing) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeClipAndReference(clipPath, referencePath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    const auto fragments = VideoFragments(clip, packets);
    ASSERT_GE(fragments.size(), 2u);
    const uint64_t second = fragments[1].offset;
    size_t firstFragment = 0;
    while (uint64_t(packets[firstFragment].pos) < second) ++firstFragment;
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    // Other clips of the camera: a short one, whose fragments are numbered
    // from 1, and the reference, whose last fragment is numbered as the
    // clip's second but whose "mfra" lists its own fragments.
    const std::string shortPath = dir / "S.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(ReferenceClip(5), shortPath));
    const Bytes shortClip = fixtures::ReadAll(shortPath), reference = fixtures::ReadAll(referencePath);
    const auto shortFragments = VideoFragments(shortClip, fixtures::FfprobeVideoPackets(shortPath));
    const auto referenceFragments = VideoFragments(reference, fixtures::FfprobeVideoPackets(referencePath));
    ASSERT_FALSE(shortFragments.empty());
    ASSERT_EQ(referenceFragments.size(), 2u);
    enum Damage { kOverwritten, kOtherClip, kOtherClipsEnd };
    const struct {
        const char* what;
        Damage damage;
        Bytes tail;  // what lies from the second fragment on, for the other clips
    } cases[] = {
        {"tail overwritten from a moof on", kOverwritten, {}},
        {"another clip's fragments from a moof on", kOtherClip,
         Bytes(shortClip.begin() + long(shortFragments[0].offset), shortClip.end())},
        {"another clip's last fragment and end", kOtherClipsEnd,
         Bytes(reference.begin() + long(referenceFragments[1].offset), reference.end())},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FatCardTask t(kCardSize);
        const int64_t at = t.Copy(clipPath, "C.MP4");
        ASSERT_GT(at, 0);
        if (c.damage == kOverwritten) {
            std::mt19937 rng(11);
            Bytes noise(clip.size() - second);
            for (auto& b : noise) b = uint8_t(rng());
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, at + int64_t(second), noise));
        } else {
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, at + int64_t(second), c.tail));
        }
        NewDeepScan(t, referencePath, k++);
        const auto files = t.Run();
        const Exported out = ExportClip(t, files, original);
        ASSERT_FALSE(out.path.empty());
        EXPECT_EQ(out.copies, 1);
        EXPECT_LT(out.fileClass, 32);
        // The other clip's last fragment is one the card cannot tell from the
        // clip's own: it is kept, and only its "mfra" is not.
        const Bytes kept = fixtures::ReadAll(out.path);
        Bytes expected(clip.begin(), clip.begin() + long(second));
        if (c.damage == kOtherClipsEnd) {
            const auto mfra = fixtures::FindTopBox(c.tail, "mfra");
            ASSERT_TRUE(mfra.has_value());
            expected.insert(expected.end(), c.tail.begin(), c.tail.begin() + long(mfra->offset));
        }
        EXPECT_EQ(kept, expected);
        ASSERT_GE(out.frames.size(), firstFragment);
        EXPECT_EQ(std::vector<std::string>(out.frames.begin(), out.frames.begin() + long(firstFragment)),
                  std::vector<std::string>(original.begin(), original.begin() + long(firstFragment)));
        if (c.damage != kOtherClipsEnd) {
            EXPECT_EQ(out.frames.size(), firstFragment);
        }
        const std::string line = EndNotFoundLine(out);
        ASSERT_NE(line, "") << ::testing::PrintToString(out.lines);
        EXPECT_NE(line.find("holds none of its later fragments"), std::string::npos) << line;
    }
}

// A card filled by the clip with copies of its header in "free" boxes between
// its header and its fragments, as a camera that rewrites its header leaves
// them: the clip is listed once, in the top class, and exports as it lies; the
// copies walk none of its boxes again, so the walks read no more unit heads
// than with no copy; and the scan's task loads (no claim beyond the card).
TEST(CameraFragmentedClips, HeaderCopiesWalkTheClipOnce) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeClipAndReference(clipPath, referencePath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto moov = fixtures::FindTopBox(clip, "moov");
    ASSERT_TRUE(moov.has_value());
    const uint64_t fragmentsAt = moov->offset + moov->size;
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const auto sound = fixtures::SoundPacketMd5(clipPath);
    // The clip fills the card: three records of it would claim more than
    // twice the card, which the load refuses.
    constexpr int64_t kFileAt = 4096;
    uint64_t unitsWithoutCopies = 0;
    for (const int copies : {0, 2, 16}) {
        SCOPED_TRACE(std::to_string(copies) + " copies");
        Bytes file(clip.begin(), clip.begin() + long(fragmentsAt));
        for (int k = 0; k < copies; ++k) {
            Bytes free(8);
            WriteBE32(free.data(), uint32_t(8 + moov->size));
            std::memcpy(free.data() + 4, "free", 4);
            file.insert(file.end(), free.begin(), free.end());
            file.insert(file.end(), clip.begin() + long(moov->offset), clip.begin() + long(fragmentsAt));
        }
        file.insert(file.end(), clip.begin() + long(fragmentsAt), clip.end());
        const auto mfra = fixtures::FindTopBox(file, "mfra");
        ASSERT_TRUE(mfra.has_value());
        ShiftRandomAccess(file, *mfra, file.size() - clip.size());
        CardTask t((kFileAt + int64_t(file.size()) + 8191) / 4096 * 4096);
        ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, kFileAt, file));
        t.New(2, Codec::H264, 512);
        t.engine->sampleFileList = {referencePath};
        const auto files = t.Run();
        EXPECT_TRUE(LinesWith(t, "claim more than").empty());
        auto* analyser = dynamic_cast<CCameraAnalyser*>(t.engine->TaskAnalyser(false));
        ASSERT_NE(analyser, nullptr);
        const uint64_t units = analyser->clipWalkUnits;
        ASSERT_GT(units, 0u);
        if (copies == 0) unitsWithoutCopies = units;
        EXPECT_LE(units, 3 * unitsWithoutCopies);
        const Exported out = ExportClip(t, files, original);
        ASSERT_FALSE(out.path.empty());
        EXPECT_EQ(out.copies, 1);
        EXPECT_EQ(out.fileClass, 32);
        EXPECT_EQ(fixtures::ReadAll(out.path), file);
        EXPECT_EQ(out.frames, original);
        EXPECT_EQ(fixtures::SoundPacketMd5(out.path), sound);
    }
}

// The clip without its "mfra" box, as cameras that write none leave it, with
// or without an "mehd" box stating its fragments' duration: it is whole, in
// the top class and byte for byte, when the times of its fragments reach the
// duration stated; stated longer, or not stated, its end is not seen: a lower
// class and the line that its end was not found.
TEST(CameraFragmentedClips, ClipWithoutRandomAccessBoxEndsAtItsStatedDuration) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeClipAndReference(clipPath, referencePath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto moov = fixtures::FindTopBox(clip, "moov");
    const auto mfra = fixtures::FindTopBox(clip, "mfra");
    ASSERT_TRUE(moov.has_value());
    ASSERT_TRUE(mfra.has_value());
    ASSERT_EQ(mfra->offset + mfra->size, clip.size());
    ASSERT_EQ(std::string(clip.begin() + long(moov->offset) + 12, clip.begin() + long(moov->offset) + 16), "mvhd");
    const uint32_t movieScale = ReadBE32(&clip[moov->offset + 8 + 8 + 12]);
    const uint32_t seconds = uint32_t(kBodyCamera.frames / kBodyCamera.rateNum);
    const uint64_t mvex = MovieExtendsBox(clip, *moov);
    ASSERT_GT(mvex, 0u);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const struct {
        const char* what;
        uint32_t stated;  // seconds in "mehd", 0 for no "mehd"
        bool whole;
    } cases[] = {
        {"duration stated and reached", seconds, true},
        {"duration stated longer", 2 * seconds, false},
        {"no duration stated", 0, false},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file(clip.begin(), clip.begin() + long(mfra->offset));
        if (c.stated > 0) {
            Bytes mehd(16, 0);
            WriteBE32(mehd.data(), 16);
            std::memcpy(mehd.data() + 4, "mehd", 4);
            WriteBE32(mehd.data() + 12, c.stated * movieScale);
            AppendToMovieExtends(file, moov->offset, mvex, mehd);
        }
        const std::string path = dir / ("M" + std::to_string(k) + ".MP4");
        fixtures::WriteAll(path, file);
        ASSERT_EQ(fixtures::Md5Column(fixtures::VideoFrameMd5(path)), original);
        FatCardTask t(kCardSize);
        ASSERT_GT(t.Copy(path, "C.MP4"), 0);
        NewDeepScan(t, referencePath, k++);
        const Exported out = ExportClip(t, t.Run(), original);
        ASSERT_FALSE(out.path.empty());
        EXPECT_EQ(out.copies, 1);
        EXPECT_EQ(fixtures::ReadAll(out.path), file);
        EXPECT_EQ(out.frames, original);
        EXPECT_EQ(out.fileClass == 32, c.whole);
        const std::string line = EndNotFoundLine(out);
        EXPECT_EQ(line != "", !c.whole) << ::testing::PrintToString(out.lines);
        // The duration stated is the one "mehd" gives the whole clip, or none.
        if (!c.whole) {
            EXPECT_EQ(line.find("(its header states"),
                      c.stated > 0 ? line.find("(its header states " + std::to_string(c.stated) + " s)")
                                   : std::string::npos)
                << line;
        }
    }
}

// The key-fragment clip on a card, found by the fast and the deep method: whole
// (its "mfra" at its end), it comes back byte for byte in the top class, every
// picture and sound packet; its last 30 % overwritten and another clip after
// it, it is not in the top class, every picture that ends before the overwrite
// is in its export and its line says its end was not found; whole without its
// "mfra" on a card that goes on, it keeps a lower class, but its line claims
// nothing missing, only that more may have followed.
TEST(CameraFragmentedClips, KeyFragmentClipIsFollowedThroughItsFragmentsByEitherMethod) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4", nextPath = dir / "D.MP4",
                      trimmedPath = dir / "T.MP4";
    ASSERT_TRUE(MakeKeyFragmentClipAndReference(clipPath, referencePath));
    CameraClip next = kKeyFragments;
    next.keyFragments = false;
    next.noise = 10;
    next.frames = 50;
    ASSERT_TRUE(fixtures::MakeCameraClip(next, nextPath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto boxes = fixtures::TopBoxes(clip);
    ASSERT_GE(std::count_if(boxes.begin(), boxes.end(), [](const auto& b) { return b.type == "moof"; }), 4);
    const auto mfra = fixtures::FindTopBox(clip, "mfra");
    ASSERT_TRUE(mfra.has_value());
    fixtures::WriteAll(trimmedPath, Bytes(clip.begin(), clip.begin() + long(mfra->offset)));
    const auto packets = fixtures::FfprobeVideoPackets(clipPath);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    const auto sound = fixtures::SoundPacketMd5(clipPath);
    ASSERT_EQ(original.size(), 150u);
    ASSERT_GT(sound.size(), 100u);
    const uint64_t cut = clip.size() * 7 / 10 / 512 * 512;
    enum Layout { kWhole, kTailOverwritten, kNoRandomAccess };
    const struct {
        const char* what;
        Layout layout;
    } layouts[] = {{"whole", kWhole}, {"last 30 % overwritten", kTailOverwritten}, {"no mfra", kNoRandomAccess}};
    int k = 0;
    for (const uint8_t method : {uint8_t(1), uint8_t(2)}) {
        for (const auto& c : layouts) {
            SCOPED_TRACE(std::string(c.what) + (method == 1 ? ", fast" : ", deep"));
            FatCardTask t(kCardSize);
            const int64_t at = t.Copy(c.layout == kNoRandomAccess ? trimmedPath : clipPath, "C.MP4");
            ASSERT_GT(at, 0);
            ASSERT_GT(t.Copy(nextPath, "D.MP4"), at);
            if (c.layout == kTailOverwritten) {
                std::mt19937 rng(5);
                Bytes noise(clip.size() - cut);
                for (auto& b : noise) b = uint8_t(rng());
                ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, at + int64_t(cut), noise));
            }
            const uint64_t before = fixtures::FileFingerprint(t.imagePath);
            NewScan(t, method, referencePath, k++);
            const Exported out = ExportClip(t, t.Run(), original);
            ASSERT_FALSE(out.path.empty());
            EXPECT_EQ(out.copies, 1);
            const std::string line = EndNotFoundLine(out);
            if (c.layout == kWhole) {
                EXPECT_EQ(out.fileClass, 32);
                EXPECT_EQ(fixtures::ReadAll(out.path), clip);
                EXPECT_EQ(out.frames, original);
                EXPECT_EQ(fixtures::SoundPacketMd5(out.path), sound);
                EXPECT_EQ(line, "");
            } else if (c.layout == kTailOverwritten) {
                EXPECT_LT(out.fileClass, 32);
                const size_t whole = PicturesBefore(packets, cut);
                ASSERT_GE(out.frames.size(), whole);
                EXPECT_EQ(std::vector<std::string>(out.frames.begin(), out.frames.begin() + long(whole)),
                          std::vector<std::string>(original.begin(), original.begin() + long(whole)));
                EXPECT_NE(line.find("its end was not found"), std::string::npos) << line;
                // Its last fragment's "moof" lies before the overwrite and lists the pictures lost.
                EXPECT_GT(NamedAfterClip(line).first, 0u) << line;
            } else {
                EXPECT_LT(out.fileClass, 32);
                EXPECT_EQ(fixtures::ReadAll(out.path), Bytes(clip.begin(), clip.begin() + long(mfra->offset)));
                EXPECT_EQ(out.frames, original);
                EXPECT_NE(line.find("more of its pictures and sound may have followed"), std::string::npos) << line;
                EXPECT_EQ(line.find("missing"), std::string::npos) << line;
                // Its header's duration is its first fragment's, not the clip's.
                EXPECT_EQ(line.find("its header states"), std::string::npos) << line;
            }
            EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
        }
    }
}

// The body camera's clip, whose header lists no samples, found by the fast
// method: it is followed through its fragments and listed once, whole, in the
// top class, every byte, picture and sound packet as the camera wrote them.
TEST(CameraFragmentedClips, FastMethodListsAClipWithAnEmptyHeaderWhole) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip(kBodyCamera, clipPath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    FatCardTask t(kCardSize);
    ASSERT_GT(t.Copy(clipPath, "C.MP4"), 0);
    NewScan(t, 1, "", 0);
    const Exported out = ExportClip(t, t.Run(), original);
    ASSERT_FALSE(out.path.empty());
    EXPECT_EQ(out.copies, 1);
    EXPECT_EQ(out.fileClass, 32);
    EXPECT_EQ(fixtures::ReadAll(out.path), clip);
    EXPECT_EQ(out.frames, original);
    EXPECT_EQ(fixtures::SoundPacketMd5(out.path), fixtures::SoundPacketMd5(clipPath));
}

// One picture's size in a "moof" raised by 3 bytes (the third of the
// key-fragment clip, the second video one of the body camera's): that
// fragment is lost and named, and the walk takes up the next "moof": by
// either method the clip is copied whole as it lies, below the top class,
// every picture of its other fragments exact at its time (those before it
// decoding as they were), and no line says its end was not found; the
// export's line names every picture it does not show as recorded (those of
// the lost fragment and those decoded after them), none before it.
TEST(CameraFragmentedClips, WrongSizeInOneFragmentCostsThatFragmentOnly) {
    fixtures::TempDir dir;
    const std::string keyPath = dir / "K.MP4", keyReference = dir / "KR.MP4", bodyPath = dir / "B.MP4",
                      bodyReference = dir / "BR.MP4";
    ASSERT_TRUE(MakeKeyFragmentClipAndReference(keyPath, keyReference));
    // Three video fragments of the body camera's.
    CameraClip body = kBodyCamera;
    body.frames = 125;
    ASSERT_TRUE(fixtures::MakeCameraClip(body, bodyPath));
    ASSERT_TRUE(fixtures::MakeCameraClip(ReferenceClip(), bodyReference));
    const struct {
        const char* what;
        std::string path, reference;
        size_t damaged;  // of the video fragments
    } layouts[] = {{"key fragments", keyPath, keyReference, 2}, {"body camera", bodyPath, bodyReference, 1}};
    int k = 0;
    for (const auto& c : layouts) {
        const Bytes clip = fixtures::ReadAll(c.path);
        const auto packets = fixtures::FfprobeVideoPackets(c.path);
        const auto fragments = VideoFragments(clip, packets);
        ASSERT_GT(fragments.size(), c.damaged + 1);
        const fixtures::TopBox& moof = fragments[c.damaged];
        const uint64_t sizeField = FirstSampleSizeField(clip, moof);
        ASSERT_GT(sizeField, 0u);
        Bytes damaged = clip;
        WriteBE32(&damaged[sizeField], ReadBE32(&clip[sizeField]) + 3);
        const auto lines = fixtures::VideoPacketMd5(c.path);
        ASSERT_EQ(lines.size(), packets.size());
        const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(c.path));
        const auto intact = FramesOutside(lines, packets, moof.offset, fragments[c.damaged + 1].offset);
        ASSERT_LT(intact.size() + 10, lines.size());
        const size_t before = PicturesBefore(packets, moof.offset);
        ASSERT_GT(intact.size(), lines.size() / 2);
        for (const uint8_t method : {uint8_t(1), uint8_t(2)}) {
            SCOPED_TRACE(std::string(c.what) + (method == 1 ? ", fast" : ", deep"));
            FatCardTask t(kCardSize);
            const int64_t at = t.Copy(c.path, "C.MP4");
            ASSERT_GT(at, 0);
            ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, at + int64_t(sizeField),
                                               Bytes(damaged.begin() + long(sizeField), damaged.begin() + long(sizeField) + 4)));
            NewScan(t, method, c.reference, k++);
            const Exported out = ExportClip(t, t.Run(), original);
            ASSERT_FALSE(out.path.empty());
            EXPECT_EQ(out.copies, 1);
            EXPECT_LT(out.fileClass, 32);
            EXPECT_EQ(fixtures::ReadAll(out.path), damaged);
            EXPECT_EQ(Absent(intact, fixtures::VideoPacketMd5(out.path)), std::vector<std::string>{});
            // Those before it decode as they were.
            ASSERT_GE(out.frames.size(), before);
            EXPECT_EQ(std::vector<std::string>(out.frames.begin(), out.frames.begin() + long(before)),
                      std::vector<std::string>(original.begin(), original.begin() + long(before)));
            const auto named = LinesWith(t, "Damaged fragment: ");
            ASSERT_EQ(named.size(), 1u);
            EXPECT_NE(named[0].find("at file offset " + std::to_string(moof.offset) + ","), std::string::npos)
                << named[0];
            EXPECT_EQ(EndNotFoundLine(out), "") << ::testing::PrintToString(out.lines);
            // Every picture the export does not show as recorded is named, and
            // none before the lost fragment.
            const auto lost = LinesWith(t, "Pictures lost -> " + out.path + ": ");
            ASSERT_EQ(lost.size(), 1u);
            const auto said = NamedPictures(lost[0]);
            const auto wrong = WrongPictures(c.path, out.path);
            ASSERT_FALSE(wrong.empty());
            for (const size_t p : wrong) EXPECT_TRUE(said.count(p)) << "picture " << p << " not named: " << lost[0];
            ASSERT_FALSE(said.empty());
            EXPECT_EQ(*said.begin(), before) << lost[0];
        }
    }
}

// The body camera's clip with 16,384 more track defaults ("trex") in its
// header than it has tracks, its second video fragment lying about its first
// picture's size so that its walk loses that fragment and its export reads
// the fragments again: the defaults past the first 64 are left out with a
// line, and the walk and the export read each fragment once, visiting no more
// boxes than without them; the export is the same whole clip, with the same
// fragment named.
TEST(CameraFragmentedClips, ExtraTrackDefaultsAddNoWork) {
    fixtures::TempDir dir;
    const std::string clipPath = dir / "C.MP4", referencePath = dir / "R.MP4";
    ASSERT_TRUE(MakeClipAndReference(clipPath, referencePath));
    const Bytes clip = fixtures::ReadAll(clipPath);
    const auto moov = fixtures::FindTopBox(clip, "moov");
    const auto mfra = fixtures::FindTopBox(clip, "mfra");
    ASSERT_TRUE(moov.has_value());
    ASSERT_TRUE(mfra.has_value());
    const uint64_t mvex = MovieExtendsBox(clip, *moov);
    ASSERT_GT(mvex, 0u);
    const auto original = fixtures::Md5Column(fixtures::VideoFrameMd5(clipPath));
    constexpr uint32_t kExtra = 16384;
    const struct {
        uint32_t extra;
    } cases[] = {{0}, {kExtra}};
    uint64_t boxesWithout = 0;
    std::string namedWithout;
    // The number and pictures the line gives the lost fragment.
    auto namedFragment = [](const std::string& line) {
        std::smatch m;
        static const std::regex named("numbered ([0-9]+) .*, ([0-9]+) pictures\\)");
        return std::regex_search(line, m, named) ? m[1].str() + "/" + m[2].str() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.extra) + " extra track defaults");
        Bytes file = clip;
        Bytes trex(size_t(c.extra) * 32, 0);
        for (uint32_t k = 0; k < c.extra; ++k) {
            WriteBE32(&trex[k * 32], 32);
            std::memcpy(&trex[k * 32 + 4], "trex", 4);
            WriteBE32(&trex[k * 32 + 12], 1000 + k);
            WriteBE32(&trex[k * 32 + 16], 1);
        }
        AppendToMovieExtends(file, moov->offset, mvex, trex);
        auto shiftedMfra = *mfra;
        shiftedMfra.offset += trex.size();
        ShiftRandomAccess(file, shiftedMfra, trex.size());
        const std::string path = dir / ("E" + std::to_string(c.extra) + ".MP4");
        fixtures::WriteAll(path, file);
        const auto packets = fixtures::FfprobeVideoPackets(path);
        const auto moofs = VideoFragments(file, packets);
        ASSERT_GE(moofs.size(), 2u);
        const uint64_t sizeField = FirstSampleSizeField(file, moofs[1]);
        ASSERT_GT(sizeField, 0u);
        WriteBE32(&file[sizeField], ReadBE32(&file[sizeField]) + 3);
        fixtures::WriteAll(path, file);
        FatCardTask t(kCardSize);
        ASSERT_GT(t.Copy(path, "C.MP4"), 0);
        NewDeepScan(t, referencePath, int(c.extra));
        const auto files = t.Run();
        EXPECT_EQ(LinesWith(t, "tracks more than the 64 read").size(), c.extra > 0 ? 1u : 0u);
        const Exported out = ExportClip(t, files, original);
        ASSERT_FALSE(out.path.empty());
        EXPECT_EQ(fixtures::ReadAll(out.path), file);
        auto* analyser = dynamic_cast<CCameraAnalyser*>(t.engine->TaskAnalyser(false));
        ASSERT_NE(analyser, nullptr);
        const uint64_t boxes = analyser->clipFragmentBoxes;
        ASSERT_GT(boxes, 0u);
        const auto named = LinesWith(t, "Damaged fragment: ");
        ASSERT_EQ(named.size(), 1u);
        ASSERT_NE(namedFragment(named[0]), "") << named[0];
        if (c.extra == 0) {
            boxesWithout = boxes;
            namedWithout = namedFragment(named[0]);
        } else {
            EXPECT_LE(boxes, boxesWithout);
            // The same fragment, its offsets moved by the defaults added.
            EXPECT_EQ(namedFragment(named[0]), namedWithout) << named[0];
        }
    }
}
