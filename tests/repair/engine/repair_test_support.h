#pragma once
// What the repair job tests share: a sink that keeps the job's messages and the
// file lists a job is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "fixtures/tool_cache.h"
#include "media/reference_reader.h"
#include "repair/engine/repair_engine.h"

// Keeps every log line and the kinds of all records, in order.
class CollectingSink : public RepairSink {
public:
    void BeginStep(const std::string& name) override { steps.push_back(name); }
    void Progress(const RepairProgressRecord& r) override {
        kinds.push_back(r.Kind);
        if (r.Kind == kProgressLog) lines.push_back({r.Text, r.Colour});
        if (onProgress) onProgress(r);
    }
    bool HasRedLine(const std::string& part) const {
        for (const auto& [text, colour] : lines)
            if (colour == 255 && text.find(part) != std::string::npos) return true;
        return false;
    }
    std::string Joined() const {
        std::string all;
        for (const auto& line : lines) all += line.first + "\n";
        return all;
    }
    std::vector<std::string> steps;
    std::vector<uint8_t> kinds;
    std::vector<std::pair<std::string, uint32_t>> lines;
    std::function<void(const RepairProgressRecord&)> onProgress;
};

// The list a job is given: the paths as they are, their total size counting only
// the files that exist.
inline RepairFileList ListOf(uint8_t mode, const std::vector<std::string>& paths) {
    RepairFileList list;
    list.Mode = mode;
    list.Paths = paths;
    for (const auto& p : paths) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(p, ec);
        if (!ec) list.TotalBytes += int64_t(n);
    }
    return list;
}

// From the first media data box's payload to the end of the last one: a
// fragmented file holds one box per fragment.
inline std::pair<uint64_t, uint64_t> MediaSpan(const std::vector<uint8_t>& file) {
    uint64_t first = 0, last = 0, at = 0;
    while (file.size() - at >= 8) {
        const uint64_t size = ReadBE32(file.data() + at);
        if (size < 8 || size > file.size() - at) break;
        if (std::string(file.begin() + long(at + 4), file.begin() + long(at + 8)) == "mdat") {
            if (first == 0) first = at + 8;
            last = at + size;
        }
        at += size;
    }
    return {first, last};
}

// Zeros the file's movie header, as a power loss leaves it.
inline void ZeroMovieHeader(std::vector<uint8_t>& file) {
    const auto moov = fixtures::FindTopBox(file, "moov");
    ASSERT_TRUE(moov.has_value());
    std::fill(file.begin() + long(moov->offset), file.begin() + long(moov->offset + moov->size), 0);
}

// A file written for a repair and repaired: the log, the output's path, the
// outcome and the job's messages.
struct WrittenRepair {
    std::string log, path;
    RepairOutcome outcome;
    CollectingSink sink;
};
// `damaged` written to `dir`/`name`.mov and repaired as a QuickTime movie
// from `reference`; the input still holds exactly `damaged` after.
inline WrittenRepair RepairWrittenMov(const std::filesystem::path& dir, const std::string& name,
                                      const std::vector<uint8_t>& damaged, const std::string& reference) {
    const std::string path = dir / (name + ".mov");
    fixtures::WriteAll(path, damaged);
    CRepairJob job;
    WrittenRepair r;
    job.FrameWindow = &r.sink;
    r.outcome = RunRepairJob(job, ListOf(kRepairMov, {path}), ListOf(kRepairMov, {reference}));
    r.log = r.sink.Joined();
    r.path = dir / (name + "_repaired.mov");
    EXPECT_TRUE(fixtures::SameBytes(path, damaged));
    return r;
}

// The largest number after `before` in the log; `none` if there is none.
inline double LargestAfter(const std::string& log, const std::string& before, double none = 0) {
    double largest = none;
    for (size_t at = log.find(before); at != std::string::npos; at = log.find(before, at + 1))
        largest = std::max(largest, std::stod(log.substr(at + before.size())));
    return largest;
}

// MD5s of the decoded video frames of `path`, in display order; `options`
// go before the input.
inline std::vector<std::string> DecodedFrameHashes(const std::string& path, const std::string& options = "") {
    std::istringstream in(fixtures::RunOverFile("ffmpeg -nostdin -v error " + options +
                                                    " -i {in} -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null",
                                                path));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        hashes.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return hashes;
}

// Video packets of `path` a player shows: read with the file's edits
// applied, less those marked to be decoded and not shown.
inline size_t PresentedPictures(const std::string& path) {
    std::istringstream in(fixtures::RunAndRead("ffprobe -v error -select_streams v:0 -show_entries packet=flags "
                                               "-of csv=p=0 '" + path + "'"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty() && line.find('D') == std::string::npos ? 1 : 0;
    return n;
}

// Frames of `out` that are frames of the original, each original frame used once.
inline size_t FramesOfOriginal(const std::string& out, const std::vector<std::string>& original,
                               const std::string& options = "") {
    std::map<std::string, int> left;
    for (const auto& h : original) ++left[h];
    size_t exact = 0;
    for (const auto& h : DecodedFrameHashes(out, options))
        if (left[h]-- > 0) ++exact;
    return exact;
}

// The parameter sets of the video sample entry in an MP4 file's movie header.
inline void VideoSetsOf(const std::vector<uint8_t>& file, bool hevc, std::array<ParameterSetList, 3>& sets) {
    const std::vector<uint8_t> moov = fixtures::MoovOf(file);
    bool isHevc = !hevc;
    ASSERT_TRUE(VideoEntrySets(moov.data(), moov.size(), isHevc, sets));
    ASSERT_EQ(isHevc, hevc);
}

// Moving bars (320x240, 25 fps) coded by `codec` (an encoder and its
// options) in groups of `group`, `seconds` long, an MP4 with no sound.
inline bool MakeMovingBars(const std::string& path, double seconds, const std::string& codec, int group) {
    std::ostringstream cmd;
    cmd << "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration="
        << seconds << " " << codec << " -threads 1 -g " << group << " -pix_fmt yuv420p -f mp4 '" << path << "'";
    return fixtures::RunQuiet(cmd.str());
}

// A damaged file repaired: its bytes written to `dir`/`name`.mp4 and
// repaired with `reference`, a stop `stopAfter` seconds into the job where
// that is above 0; `exact` is the frames of the output that are frames of
// the original (`hashes`), 0 where no output was written or none are given.
struct CheckedRepair {
    RepairOutcome result;
    CollectingSink sink;
    std::string out;
    size_t exact = 0;
};
inline void RepairChecked(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& damaged,
                          const std::string& reference, const std::vector<std::string>& hashes, CheckedRepair& r,
                          double stopAfter = 0) {
    const std::string path = dir / (name + ".mp4");
    r.out = dir / (name + "_repaired.mp4");
    std::filesystem::remove(r.out);
    fixtures::WriteAll(path, damaged);
    CRepairJob job;
    job.FrameWindow = &r.sink;
    std::thread stopper;
    if (stopAfter > 0)
        stopper = std::thread([&job, stopAfter] {
            std::this_thread::sleep_for(std::chrono::duration<double>(stopAfter));
            job.StopFlag = 1;
        });
    r.result = RunRepairJob(job, ListOf(kRepairMp4, {path}), ListOf(kRepairMp4, {reference}));
    if (stopper.joinable()) stopper.join();
    r.exact = !hashes.empty() && std::filesystem::exists(r.out) ? FramesOfOriginal(r.out, hashes) : 0;
}

// The byte ranges a "lost about" line of `track` names.
inline std::vector<std::pair<size_t, size_t>> NamedLost(const CollectingSink& sink, const std::string& track) {
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const auto& [text, colour] : sink.lines) {
        const size_t at = text.find(track + " lost about");
        if (at == std::string::npos) continue;
        const size_t in = text.find(" in bytes ", at);
        if (in == std::string::npos) continue;
        std::istringstream list(text.substr(in + 10, text.find(';', in) - in - 10));
        unsigned long long a = 0, b = 0;
        char dash = 0, comma = 0;
        while (list >> a >> dash >> b) {
            ranges.push_back({size_t(a), size_t(b)});
            list >> comma;
        }
    }
    return ranges;
}
