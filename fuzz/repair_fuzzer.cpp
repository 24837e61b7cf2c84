// A damaged MP4/MOV file repaired from a valid reference clip of the same camera
// (made once with ffmpeg): the first byte chooses the container (MP4, MOV, 3GP)
// and the reference (without sound, with AAC sound, fragmented, or a MOV with
// PCM sound), the rest is the damaged file.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include "fixtures/mp4_files.h"
#include "fuzz/fuzz_support.h"
#include "repair/engine/repair_engine.h"

namespace {

class NullSink : public RepairSink {
public:
    void BeginStep(const std::string&) override {}
    void Progress(const RepairProgressRecord&) override {}
};

enum Kind { kSilent, kAac, kFragmented, kPcm, kKinds };

std::string MakeReference(int kind) {
    static const char* const kNames[kKinds] = {"reference", "reference-aac", "reference-frag", "reference-pcm"};
    fixtures::ClipOptions o;
    o.frames = 12;
    o.audioFirst = kind == kAac;
    o.fragmented = kind == kFragmented;
    o.pcmSound = kind == kPcm;
    if (kind == kPcm) o.container = fixtures::Container::Mov;
    const std::string p = fixtures::MakeClip(o, fuzzing::WorkDir(), kNames[kind]);
    if (p.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the reference clip\n");
        std::abort();
    }
    return p;
}

const std::string& Reference(int kind) {
    static const std::string references[kKinds] = {MakeReference(kSilent), MakeReference(kAac),
                                                   MakeReference(kFragmented), MakeReference(kPcm)};
    return references[kind];
}

RepairFileList ListOf(uint8_t mode, const std::string& path) {
    RepairFileList list;
    list.Mode = mode;
    list.Paths = {path};
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    if (!ec) list.TotalBytes = int64_t(n);
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kSuffix[3] = {".mp4", ".mov", ".3gp"};
    const uint8_t mode = uint8_t(data[0] % 3);
    const std::string& reference = Reference((data[0] / 3) % kKinds);
    const std::string damaged = fuzzing::WorkDir() + "/damaged" + kSuffix[mode];
    const std::string out = fuzzing::WorkDir() + "/repair-out";
    fuzzing::WriteFile(damaged, data + 1, size - 1);
    std::filesystem::create_directories(out);
    const std::vector<uint8_t> referenceBytes = fuzzing::ReadFile(reference);
    {
        CRepairJob job;
        NullSink sink;
        job.FrameWindow = &sink;
        job.TaskPath = out;
        job.TargetPath = out;
        RunRepairJob(job, ListOf(mode, damaged), ListOf(mode, reference));
    }
    std::filesystem::remove_all(out);
    // Inputs are only read.
    const std::vector<uint8_t> after = fuzzing::ReadFile(damaged);
    if (after.size() != size - 1 || !std::equal(after.begin(), after.end(), data + 1)) std::abort();
    if (fuzzing::ReadFile(reference) != referenceBytes) std::abort();
    return 0;
}
