// How often the picture judge sees damage in H.264 and H.265 pictures, by
// kind and picture size: 30 key pictures of a clip made by `ffmpeg` (libx264,
// or libx265 for the kinds hevc and hevc10; grainy picture), each with one bit, one byte or 8 random bytes changed at 10-90 %
// of its slice, judged on its own; and the picture after each of 30 key
// pictures changed the same way, judged in its run behind its key picture.
// Prints, for each kind, size and place, how many of 30 were seen broken.
// Run by hand:
//   build-rel/bench/judge_bench [--sizes=160x128,640x360,1280x720,1920x1080] [--kinds=cabac,cavlc,mbaff,open,422,10bit,hevc,hevc10]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fixtures/mp4_files.h"
#include "fixtures/test_support.h"
#include "media/picture_judge.h"
#include "media/reference_reader.h"
#include "repair/engine/decode_check.h"

namespace fs = std::filesystem;
using fixtures::Bytes;

namespace {

struct Kind {
    const char* name;
    const char* x264;  // x264 (x265 for H.265) parameters beyond the group length
    const char* pixFmt;
    bool hevc = false;
};
const Kind kKinds[] = {
    {"cabac", "cabac=1", "yuv420p"},
    {"cavlc", "cabac=0", "yuv420p"},
    {"mbaff", "cabac=1:interlaced=1", "yuv420p"},
    {"open", "cabac=1:open-gop=1", "yuv420p"},
    {"422", "cabac=1", "yuv422p"},
    {"10bit", "cabac=1", "yuv420p10le"},
    {"hevc", "open-gop=0", "yuv420p", true},
    {"hevc10", "open-gop=0", "yuv420p10le", true},
};

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

// 30 groups of `group` pictures (B-frames between), key pictures at each group's start.
std::string Encode(const fs::path& dir, const Kind& k, const std::string& size, int group) {
    const std::string path = (dir / (std::string(k.name) + "_" + size + "_" + std::to_string(group) + ".mp4")).string();
    const std::string g = std::to_string(group), bf = group > 1 ? "2" : "0";
    const std::string codec =
        k.hevc ? "-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params keyint=" + g + ":min-keyint=" + g +
                     ":bframes=" + bf + ":scenecut=0:log-level=error:" + k.x264
               : "-c:v libx264 -preset veryfast -g " + g + " -bf " + bf + " -x264-params scenecut=0:" + k.x264;
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                            ":rate=25,noise=alls=16:allf=t -frames:v " + std::to_string(30 * group) + " " + codec +
                            " -pix_fmt " + k.pixFmt + " -f mp4 '" + path + "'";
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// The byte range of the first slice of the sample at `p` (4-byte lengths).
std::pair<size_t, size_t> FirstSlice(const Bytes& file, const fixtures::PacketPlace& p, bool hevc) {
    for (uint64_t at = uint64_t(p.pos); at + 6 <= uint64_t(p.pos) + p.size;) {
        const uint32_t len = ReadBE32(file.data() + at);
        const uint8_t type = hevc ? (file[at + 4] >> 1) & 0x3F : file[at + 4] & 0x1F;
        if (hevc ? type < 32 : type == 1 || type == 5) return {size_t(at + 4 - uint64_t(p.pos)), size_t(at + 4 + len - uint64_t(p.pos))};
        at += 4 + len;
    }
    return {0, 0};
}

enum class Damage { Bit, Byte, EightBytes };
const char* kDamageNames[] = {"bit", "byte", "8 bytes"};

void Change(Bytes& sample, size_t at, Damage d, std::mt19937& rng) {
    if (d == Damage::Bit) sample[at] ^= 0x10;
    if (d == Damage::Byte) sample[at] ^= uint8_t(1 + rng() % 255);
    if (d == Damage::EightBytes)
        for (size_t i = 0; i < 8 && at + i < sample.size(); ++i) sample[at + i] = uint8_t(rng());
}

// Whether the first slice of the sample is an I slice (slice_type 2 or 7;
// on H.265 a random access point), and whether it is an instantaneous refresh.
std::pair<bool, bool> KeySlice(const Bytes& file, const fixtures::PacketPlace& p, bool hevc) {
    const auto [from, to] = FirstSlice(file, p, hevc);
    if (to <= from + 2) return {false, false};
    if (hevc) {
        const uint8_t type = (file[uint64_t(p.pos) + from] >> 1) & 0x3F;
        return {type >= 16 && type <= 21, type == 19 || type == 20};
    }
    const bool idr = (file[uint64_t(p.pos) + from] & 0x1F) == 5;
    // first_mb_in_slice and slice_type, Exp-Golomb codes after the unit header.
    size_t bit = 0;
    const uint8_t* b = file.data() + uint64_t(p.pos) + from + 1;
    const size_t bits = (to - from - 1) * 8;
    auto ue = [&]() -> uint64_t {
        int zeros = 0;
        while (bit < bits && !((b[bit / 8] >> (7 - bit % 8)) & 1) && zeros < 32) ++zeros, ++bit;
        ++bit;
        uint64_t v = 0;
        for (int i = 0; i < zeros && bit < bits; ++i, ++bit) v = v << 1 | ((b[bit / 8] >> (7 - bit % 8)) & 1);
        return (uint64_t(1) << zeros) - 1 + v;
    };
    ue();
    return {ue() % 5 == 2, idr};
}

Bytes Sample(const Bytes& file, const fixtures::PacketPlace& p) {
    return Bytes(file.begin() + long(p.pos), file.begin() + long(p.pos + p.size));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes = {"160x128", "640x360", "1280x720", "1920x1080"};
    std::vector<std::string> kinds;
    for (const Kind& k : kKinds) kinds.push_back(k.name);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--sizes=", 0) == 0) sizes = Split(a.substr(8));
        else if (a.rfind("--kinds=", 0) == 0) kinds = Split(a.substr(8));
        else {
            std::fprintf(stderr, "usage: %s [--sizes=WxH,...] [--kinds=cabac,cavlc,mbaff,open,422,10bit,hevc,hevc10]\n", argv[0]);
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("judge_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const int places[] = {10, 30, 50, 70, 90};
    std::printf("kind   size       picture  damage   seen of 30 at 10 / 30 / 50 / 70 / 90 %% of the slice\n");
    for (const Kind& k : kKinds) {
        if (std::find(kinds.begin(), kinds.end(), k.name) == kinds.end()) continue;
        for (const std::string& size : sizes) {
            // Key pictures judged on their own.
            const std::string keysPath = Encode(dir, k, size, 1);
            const std::string runsPath = Encode(dir, k, size, 6);
            if (keysPath.empty() || runsPath.empty()) {
                std::printf("%-6s %-10s ffmpeg failed\n", k.name, size.c_str());
                continue;
            }
            const Bytes keysFile = fixtures::ReadAll(keysPath);
            const Bytes keysMoov = fixtures::MoovOf(keysFile);
            bool hevc = false;
            std::array<ParameterSetList, 3> sets;
            if (!VideoEntrySets(keysMoov.data(), keysMoov.size(), hevc, sets)) continue;
            const auto keys = fixtures::FfprobeVideoPackets(keysPath);
            std::mt19937 rng(78);
            for (Damage d : {Damage::Bit, Damage::Byte, Damage::EightBytes}) {
                std::printf("%-6s %-10s key      %-8s", k.name, size.c_str(), kDamageNames[int(d)]);
                for (int place : places) {
                    int seen = 0;
                    for (const auto& p : keys) {
                        Bytes s = Sample(keysFile, p);
                        const auto [from, to] = FirstSlice(keysFile, p, k.hevc);
                        if (to <= from + 16) continue;
                        Change(s, from + (to - from) * size_t(place) / 100, d, rng);
                        JudgeBudget budget;
                        const PictureVerdict v = JudgePicture(hevc, sets, s.data(), s.size(), 4, budget);
                        seen += v.judged && !v.Clean();
                    }
                    std::printf(" %2d", seen);
                }
                std::printf("\n");
            }
            // The picture after each key picture, judged in a run of the two.
            const Bytes runsFile = fixtures::ReadAll(runsPath);
            const Bytes runsMoov = fixtures::MoovOf(runsFile);
            ReferenceMovie movie;
            std::string error;
            if (!ReadReferenceMovie(runsMoov.data(), runsMoov.size(), runsFile.size(), movie, error)) continue;
            const auto packets = fixtures::FfprobeVideoPackets(runsPath);
            // The key pictures in decoding order, and the picture judged after
            // each: after an open group's key picture the two leading pictures
            // lean on the group before (given first), and the next is judged.
            struct Run {
                size_t from, judged;
            };
            std::vector<Run> runs;
            std::vector<bool> isKey(packets.size()), isIdr(packets.size());
            size_t lastKey = 0;
            for (size_t g = 0; g < packets.size(); ++g) {
                const auto [key, idr] = KeySlice(runsFile, packets[g], k.hevc);
                isKey[g] = key;
                isIdr[g] = idr;
                if (!key) continue;
                const bool leading = !idr && std::string(k.name) == "open";
                if (g + (leading ? 3 : 1) < packets.size()) runs.push_back({leading ? lastKey : g, g + (leading ? 3 : 1)});
                lastKey = g;
            }
            // The pictures counted clean, with the picture judged changed at
            // `place` (-1: unchanged).
            auto cleanOfRun = [&](const Run& run, Damage d, int place) {
                DecodeCheck check(movie.video, nullptr, 1);
                for (size_t i = run.from; i <= run.judged; ++i) {
                    Bytes s = Sample(runsFile, packets[i]);
                    if (i == run.judged && place >= 0) {
                        const auto [from, to] = FirstSlice(runsFile, packets[i], k.hevc);
                        if (to > from + 16) Change(s, from + (to - from) * size_t(place) / 100, d, rng);
                    }
                    const size_t n = s.size();
                    s.resize(n + DecodeCheck::kPadding, 0);
                    check.Picture(std::move(s), n, isKey[i], isIdr[i], false, false);
                }
                return check.Finish().clean;
            };
            // Seen: fewer pictures clean than unchanged.
            std::vector<uint64_t> unchanged;
            for (const Run& run : runs) unchanged.push_back(cleanOfRun(run, Damage::Bit, -1));
            for (Damage d : {Damage::Bit, Damage::Byte, Damage::EightBytes}) {
                std::printf("%-6s %-10s after    %-8s", k.name, size.c_str(), kDamageNames[int(d)]);
                for (int place : places) {
                    int seen = 0;
                    for (size_t r = 0; r < runs.size(); ++r)
                        seen += cleanOfRun(runs[r], d, place) < unchanged[r];
                    std::printf(" %2d", seen);
                }
                std::printf(" of %zu\n", runs.size());
            }
            std::fflush(stdout);
        }
    }
    fs::remove_all(dir);
    return 0;
}
