// A repair stopped part-way tells only what it knows: what it lost before
// the Stop, and the bytes it never read, named as not read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/image_tools.h"
#include "fixtures/test_support.h"
#include "repair/engine/repair_engine.h"
#include "repair_test_support.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

std::vector<size_t> PicturePlaces(const std::string& path) {
    std::istringstream in(
        RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 '" + path + "'"));
    std::vector<size_t> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(std::stoul(line));
    return out;
}

std::string Clip(const std::string& path, int frames) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration="
        << (frames + 2) / 25.0 << " -f lavfi -i \"testsrc=size=640x360:rate=25:duration=" << (frames + 2) / 25.0
        << ",noise=alls=90:allf=t+u\" -map 1:v -map 0:a -c:a aac -b:a 32k -frames:v " << frames
        << " -c:v libx264 -preset veryfast -g 25 -bf 0 -pix_fmt yuv420p -f mp4 '" << path << "'";
    return RunQuiet(cmd.str()) ? path : std::string();
}

// Random bytes over pictures 10-12 of a clip of some 3 MiB, then Stop once
// the walk has passed its first MiB: the loss before the Stop keeps its
// lines, and the bytes after where the walk stopped are named not read,
// never skipped.
TEST(RepairStop, LossLinesKeptAndTheRestNamedNotRead) {
    TempDir dir;
    const std::string original = Clip(dir / "original.mp4", 100);
    const std::string reference = Clip(dir / "reference.mp4", 30);
    ASSERT_FALSE(original.empty() || reference.empty()) << "ffmpeg failed";
    const std::vector<size_t> pictures = PicturePlaces(original);
    ASSERT_EQ(pictures.size(), 100u);
    Bytes damaged = ReadAll(original);
    ASSERT_GT(damaged.size(), size_t(2) << 20);
    ASSERT_LT(pictures[13], size_t(1) << 20);
    uint32_t x = 17;
    for (size_t at = pictures[10] + 8; at < pictures[13]; ++at) {
        x = x * 1103515245u + 12345u;
        damaged[at] = uint8_t(x >> 16);
    }
    ZeroMovieHeader(damaged);
    const std::string path = dir / "damaged.mp4";
    WriteAll(path, damaged);
    CollectingSink sink;
    CRepairJob job;
    job.FrameWindow = &sink;
    sink.onProgress = [&](const RepairProgressRecord& r) {
        if (r.Kind == kProgressBytes && r.FileBytes > 0) job.StopFlag = 1;
    };
    const RepairOutcome result = RunRepairJob(job, ListOf(kRepairMp4, {path}), ListOf(kRepairMp4, {reference}));
    const std::string all = sink.Joined();
    EXPECT_TRUE(result.stopped) << all;
    EXPECT_NE(all.find("video track lost about"), std::string::npos) << all;
    EXPECT_NE(all.find("may be off by up to"), std::string::npos) << all;
    // Where the walk stopped: nothing after it is called skipped.
    size_t unreadFrom = 0;
    unsigned long long a = 0, b = 0;
    for (const auto& [text, colour] : sink.lines) {
        const size_t at = text.find(": bytes ");
        if (at == std::string::npos || std::sscanf(text.c_str() + at, ": bytes %llu-%llu", &a, &b) != 2) continue;
        if (text.find("not read, the repair was stopped") != std::string::npos) unreadFrom = size_t(a);
    }
    ASSERT_GT(unreadFrom, pictures[13]) << all;
    EXPECT_LT(unreadFrom, damaged.size()) << all;
    for (const auto& [text, colour] : sink.lines) {
        const size_t at = text.find(": bytes ");
        if (at == std::string::npos || std::sscanf(text.c_str() + at, ": bytes %llu-%llu", &a, &b) != 2) continue;
        if (text.find("no unit or sound reads there") != std::string::npos) {
            EXPECT_LE(b, unreadFrom) << text;
        }
    }
}

}  // namespace
