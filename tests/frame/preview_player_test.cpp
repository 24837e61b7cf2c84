/*
 * Checks that CPreviewPlayer finds and decodes H.264 and H.265 streams held in a recording,
 * reading it through a PreviewReader callback. PlayerRun wires one player to an in-memory
 * recording that logs every read position. It also connects a StatusLog that collects the
 * WM_PLAYER_STATUS records the player sends, and an onPicture hook that samples two surface pixels
 * per picture. Play returns only when the run has ended. Pause, stop and seek tests set pauseFlag
 * or stopFlag from hooks or a second thread. Each run must end with no playback objects left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "devices/source.h"
#include "fixtures/family_task_run.h"
#include "fixtures/sxcctv_image.h"
#include "preview_streams.h"

using namespace fixtures;

namespace {

// Reads at multiples of this size mark the probe windows that the tests count.
constexpr int64_t kMiB = 1048576;
// The only error line expected when no stream of the chosen codec is found.
const std::string kNotVideo = "This is not encoded video stream";

// The bar's side of WM_PLAYER_STATUS: every record as it arrived.
struct StatusLog : platform::MessageTarget {
    // The lock is needed because records may be sent from a worker thread while the test thread
    // reads them.
    std::mutex m;
    std::vector<std::pair<int, std::string>> records;
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t) override {
        // Other messages and null records are ignored. Only the kind and text of each record are
        // kept, in arrival order.
        if (msg != platform::WM_PLAYER_STATUS || !wParam) return 0;
        const auto* r = reinterpret_cast<const TaskStatusRecord*>(wParam);
        std::lock_guard<std::mutex> lock(m);
        records.push_back({r->kind, r->text});
        return 0;
    }
    // Returns the texts of kPlayerError records only, in the order they arrived.
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (const auto& [kind, text] : records)
            if (kind == kPlayerError) out.push_back(text);
        return out;
    }
};

// A player drawing off-screen into a 200 x 160 surface, pictures drawn into its centre half.
struct PlayerRun {
    MemoryRecording recording;
    StatusLog log;
    CPreviewPlayer player;
    std::mutex m;
    std::vector<std::pair<int, int>> sizes;
    std::vector<uint32_t> centre, corner;  // surface pixels at (100, 80) and (5, 5) per picture
    // Called after the lock is released, so a hook may set player flags or call Pictures.
    std::function<void(int index)> onPicture;

    PlayerRun(std::vector<uint8_t> bytes, int codec = kCodecDefault) {
        recording.bytes = std::move(bytes);
        player.barWindow = &log;
        player.surfaceWidth = 200;
        player.surfaceHeight = 160;
        player.destination = {50, 40, 100, 80};
        player.codecChoice = codec;
        player.reader = recording.Reader();
        player.onPicture = [this](const PreviewPicture& p) {
            int index = 0;
            {
                std::lock_guard<std::mutex> lock(m);
                sizes.push_back({p.width, p.height});
                // Pixels are sampled only when the picture comes with a 200 × 160 surface. Its
                // size is recorded either way, so centre can be shorter than sizes.
                if (p.pixels && p.surfaceWidth == 200 && p.surfaceHeight == 160) {
                    centre.push_back(p.pixels[80 * 200 + 100]);
                    corner.push_back(p.pixels[5 * 200 + 5]);
                }
                index = int(sizes.size()) - 1;
            }
            if (onPicture) onPicture(index);
        };
    }
    void Play() { player.Play(int64_t(recording.bytes.size())); }
    size_t Pictures() {
        std::lock_guard<std::mutex> lock(m);
        return sizes.size();
    }
};

}  // namespace

// Each codec is tried both with the default choice and with an explicit choice.
TEST(PreviewPlayer, DecodesEveryPictureOfH264AndH265AtTheStreamsSize) {
    struct Case {
        Codec codec;
        int choice;
    } cases[] = {{Codec::H264, kCodecDefault}, {Codec::H264, kCodecH264},
                 {Codec::H265, kCodecDefault}, {Codec::H265, kCodecH265}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "codec " << int(c.codec) << " choice " << c.choice);
        PlayerRun run(PreviewStream(c.codec), c.choice);
        ASSERT_FALSE(run.recording.bytes.empty()) << "ffmpeg could not make the test stream";
        run.Play();
        // Every picture of the stream, the last ones drained at its end.
        ASSERT_EQ(run.Pictures(), TestStream(c.codec).size());
        for (const auto& s : run.sizes) EXPECT_EQ(s, std::make_pair(320, 240));
        // Drawn into the destination only: the test picture's colours at the centre, black outside.
        ASSERT_EQ(run.centre.size(), run.sizes.size());
        // The top byte is masked off, so only the colour channels are compared.
        EXPECT_NE(run.centre.back() & 0xFFFFFF, 0u);
        EXPECT_EQ(run.corner.back() & 0xFFFFFF, 0u);
        EXPECT_TRUE(run.log.Errors().empty());
        ASSERT_FALSE(run.log.records.empty());
        EXPECT_EQ(run.log.records.front().first, kPlayerStart);
        EXPECT_EQ(run.log.records.back().first, kPlayerPlaying);
        // The stream starts with a start code: it opened at byte 0.
        EXPECT_EQ(run.recording.Reads().at(1), 0u);
        // The whole recording was consumed, and the player released its decoding objects at the
        // end.
        EXPECT_EQ(run.player.cursor.Remaining(), 0);
        EXPECT_FALSE(run.player.HasPlaybackObjects());
    }
}

TEST(PreviewPlayer, RecordingsWithoutAStreamOfTheChosenCodecEndWithOneLine) {
    // 1.5 MiB of random bytes with a 00 00 01 start code planted every 32768 bytes from byte 100,
    // giving many false starts.
    std::vector<uint8_t> sprinkled = NoStartCodes(3 * kMiB / 2, 11);
    for (size_t i = 100; i + 4 < sprinkled.size(); i += 32768) {
        sprinkled[i] = sprinkled[i + 1] = 0;
        sprinkled[i + 2] = 1;
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int choice;
    } cases[] = {
        // Each start code is an open attempt: ten pictures are enough.
        {"H.265 chosen for H.264", Concat(TestStream(Codec::H264), 0, 10), kCodecH265},
        {"H.264 chosen for H.265", Concat(TestStream(Codec::H265), 0, 10), kCodecH264},
        {"no start code", NoStartCodes(2 * kMiB + 5), kCodecDefault},
        {"start codes in random bytes", sprinkled, kCodecDefault},
        {"empty", {}, kCodecDefault},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t size = int64_t(c.bytes.size());
        PlayerRun run(std::move(c.bytes), c.choice);
        run.Play();
        EXPECT_EQ(run.Pictures(), 0u);
        EXPECT_EQ(run.log.Errors(), std::vector<std::string>{kNotVideo});
        EXPECT_FALSE(run.player.HasPlaybackObjects());
        // The probe went through every window of the recording.
        std::vector<uint64_t> windows;
        // Keeps the MiB-aligned read positions in rising order. The count must equal ceil(size /
        // kMiB): 2 for 1.5 MiB, 3 for 2 MiB + 5, and 0 when empty.
        for (uint64_t r : run.recording.Reads())
            if (r % kMiB == 0 && (windows.empty() || r > windows.back())) windows.push_back(r);
        EXPECT_EQ(int64_t(windows.size()), (size + kMiB - 1) / kMiB);
    }
}

TEST(PreviewPlayer, FindsAStartCodeInTheLastBytesOfAWindow) {
    const auto stream = PreviewStream(Codec::H264);
    ASSERT_FALSE(stream.empty());
    // The start code begins at byte `lead`. At kMiB − 1 and kMiB − 3 it begins in the first
    // window, so no read starts at byte kMiB. At kMiB + 7 it begins in the second window, so
    // exactly one read starts there.
    for (int64_t lead : {kMiB - 1, kMiB - 3, kMiB + 7}) {
        SCOPED_TRACE(lead);
        std::vector<uint8_t> bytes = NoStartCodes(size_t(lead));
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        PlayerRun run(std::move(bytes));
        run.Play();
        EXPECT_EQ(run.Pictures(), TestStream(Codec::H264).size());
        EXPECT_TRUE(run.log.Errors().empty());
        // Found while probing the window the start code begins in.
        const auto reads = run.recording.Reads();
        EXPECT_EQ(std::count(reads.begin(), reads.end(), uint64_t(kMiB)), lead < kMiB ? 0 : 1);
    }
}

// The first picture pauses the player. While it is paused the cursor is moved to half of the 4 MiB
// recording. After resuming, the first read must start at total / 2.
TEST(PreviewPlayer, ASeekMovesTheNextReadToThatShareOfTheRecording) {
    PlayerRun run(PreviewStream(Codec::H264, 4 * kMiB));
    const int64_t total = int64_t(run.recording.bytes.size());
    std::atomic<bool> paused{false};
    run.onPicture = [&](int index) {
        if (index == 0) {
            run.player.pauseFlag.store(1);
            paused.store(true);
        }
    };
    std::thread worker([&] { run.Play(); });
    while (!paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t readsBefore = run.recording.Reads().size();
    const int64_t before = run.player.cursor.Position();
    EXPECT_LT(before, total / 2);
    run.player.cursor.SeekFraction(0.5);
    EXPECT_EQ(run.player.cursor.Position(), total / 2);
    std::atomic<uint64_t> next{0};
    // compare_exchange keeps only the first position after resuming. Setting stopFlag ends the run
    // after that read.
    run.recording.onRead = [&](uint64_t position) {
        uint64_t none = 0;
        next.compare_exchange_strong(none, position);
        run.player.stopFlag.store(1);
    };
    run.player.pauseFlag.store(0);
    worker.join();
    ASSERT_GT(run.recording.Reads().size(), readsBefore);
    EXPECT_EQ(int64_t(next.load()), total / 2);
    EXPECT_TRUE(run.log.Errors().empty());
    EXPECT_FALSE(run.player.HasPlaybackObjects());
}

TEST(PreviewPlayer, AReadFailingWhilePlayingEndsTheRunWithALine) {
    PlayerRun run(PreviewStream(Codec::H264, 3 * kMiB));
    // Reads from 1 MiB onward fail. Pictures from the first MiB still arrive, then one line names
    // byte 1048576.
    run.recording.failFrom = kMiB;
    run.Play();
    EXPECT_GT(run.Pictures(), 0u);
    EXPECT_EQ(run.log.Errors(),
              std::vector<std::string>{"Preview stopped: the recording could not be read at byte 1048576"});
    EXPECT_FALSE(run.player.HasPlaybackObjects());
}

// Three stops are checked: during probing, after the fifth picture, and while paused after the
// fifth picture. None logs an error. Afterwards the player has cleared both flags and released its
// objects.
TEST(PreviewPlayer, StopEndsProbingPlayingAndPausesWithoutALine) {
    // Start codes every 64 bytes: each one is an open attempt.
    std::vector<uint8_t> dense = NoStartCodes(kMiB);
    // 16384 start codes in 1 MiB, one every 64 bytes, keep the player probing.
    for (size_t i = 0; i + 4 < dense.size(); i += 64) dense[i] = dense[i + 1] = 0, dense[i + 2] = 1;
    enum class When { Probing, Playing, Paused };
    struct Case {
        const char* name;
        When when;
        std::vector<uint8_t> bytes;
    } cases[] = {{"probing", When::Probing, dense},
                 {"playing", When::Playing, PreviewStream(Codec::H264)},
                 {"paused", When::Paused, PreviewStream(Codec::H264)}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerRun run(std::move(c.bytes));
        std::atomic<int> attempts{0};
        std::thread stopper;
        if (c.when == When::Probing)
            run.recording.onRead = [&](uint64_t position) {
                // Reads at byte 0 are not counted, and the stop comes on the third read past it.
                if (position > 0 && ++attempts == 3) run.player.stopFlag.store(1);
            };
        run.onPicture = [&](int index) {
            // Index 4 is the fifth picture, which is why 5 pictures are expected.
            if (index != 4) return;
            if (c.when == When::Playing) run.player.stopFlag.store(1);
            if (c.when == When::Paused) {
                run.player.pauseFlag.store(1);
                // Stops 150 ms after the pause, to check that a stop also ends a pause.
                stopper = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    run.player.stopFlag.store(1);
                });
            }
        };
        run.Play();
        if (stopper.joinable()) stopper.join();
        EXPECT_TRUE(run.log.Errors().empty());
        EXPECT_EQ(run.Pictures(), c.when == When::Probing ? 0u : 5u);
        if (c.when == When::Probing) {
            EXPECT_GE(attempts.load(), 3);
        }
        EXPECT_FALSE(run.player.HasPlaybackObjects());
        EXPECT_EQ(run.player.stopFlag.load(), 0);
        EXPECT_EQ(run.player.pauseFlag.load(), 0);
    }
}

// An SXCCTV image is parsed as system 45 with method 1 and file type "dav", and each loaded file
// is then previewed. The player reads through engine.ReadPreviewStream, and a read fails when the
// source status becomes kSourceFailed. The image bytes are compared before and after to show that
// previewing leaves the image unchanged.
TEST(PreviewPlayer, PlaysTheRecordingsOfAnSxcctvImageThroughTheTaskEngine) {
    for (Codec codec : {Codec::H264, Codec::H265}) {
        SCOPED_TRACE(int(codec));
        SxcctvImage img(codec);
        ASSERT_TRUE(img.ok()) << "ffmpeg could not make the test stream";
        const auto before = ReadAll(img.image->Path());
        FamilyTaskRun task(img.image->Path(), img.size, img.dir.File("task"), 45, 1, "dav");
        task.engine.StartParse();
        task.engine.LoadTask();
        ASSERT_EQ(task.engine.files.size(), img.expected.size());
        for (const auto& [key, file] : task.engine.files) {
            // The recording is left empty because the reader below replaces it.
            PlayerRun run({});
            run.player.reader = [&](uint64_t position, uint8_t* buffer, int32_t length) {
                task.engine.ReadPreviewStream(&file, position, buffer, length);
                return task.engine.source.status != kSourceFailed;
            };
            run.player.Play(file.totalSize);
            EXPECT_TRUE(run.log.Errors().empty());
            // Every planted recording holds at least 19 pictures; the family's frame
            // headers between them may cost a damaged one.
            EXPECT_GE(run.Pictures(), 15u);
            for (const auto& s : run.sizes) EXPECT_EQ(s, std::make_pair(320, 240));
            EXPECT_FALSE(run.player.HasPlaybackObjects());
        }
        EXPECT_EQ(ReadAll(img.image->Path()), before);
    }
}
