#include <gtest/gtest.h>

#include <cstring>

#include "analysers/carving.h"
#include "common/bytes.h"
#include "engine/task_engine.h"
#include "fixtures/dvr_image.h"
#include "fixtures/test_support.h"

using namespace fixtures;

namespace {

constexpr uint32_t T0 = 1625140800;

// A toy family: "FRM", channel at +3, kind at +4, time at +8, frame length at +12;
// a frame is proven when the next frame's magic follows it (unless the analyser is
// told not to look), else it can only end a run. Channel 0 stands for filler bytes
// without a frame.
struct ToyFrame {
    uint8_t channel;
    uint8_t kind;
    uint32_t time;
    uint32_t length;
};

std::vector<uint8_t> ToyBytes(const std::vector<ToyFrame>& frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) {
        std::vector<uint8_t> b(f.length, 0xAB);
        if (f.channel == 0) {
            out.insert(out.end(), b.begin(), b.end());
            continue;
        }
        b[0] = 'F', b[1] = 'R', b[2] = 'M', b[3] = f.channel, b[4] = f.kind;
        WriteLE32(&b[8], f.time);
        WriteLE32(&b[12], f.length);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

class ToyAnalyser : public CCarvingAnalyser {
public:
    ToyAnalyser(CTaskEngine& e, const Traits& t) : CCarvingAnalyser(e, t) {}
    void ProbeFrame(FrameProbeResult& r, uint64_t offset, const uint8_t* p, int32_t available) override {
        r = FrameProbeResult{};
        if (std::memcmp(p, "FRM", 3) != 0) return;
        r.channel = p[3];
        r.time = ReadLE32(p + 8);
        r.length = ReadLE32(p + 12);
        r.offset = offset;
        if (r.length < 16 || r.length > 0x100000) return;
        uint8_t next[4] = {};
        if (available >= 4 && uint64_t(r.length) + 4 <= uint64_t(available))
            std::memcpy(next, p + r.length, 4);
        r.kind = p[4];
        if (checksNext && std::memcmp(next, "FRM", 3) != 0) NoNextHeader(r);
    }
    bool checksNext = true;
    void ExportClip(platform::TaskFile&, int64_t) override {}
    void ReadStream(const ClipFileRecord&, uint64_t, uint8_t*, int32_t) override {}
    void ScanOnly() { Scan(); }
    void AddClip(const ClipRecord& c) override {
        added.push_back(c);
        CCarvingAnalyser::AddClip(c);
    }
    std::vector<ClipRecord> added;
};

struct ToyRun {
    TempDir dir;
    std::shared_ptr<SourceDevice> device = std::make_shared<SourceDevice>();
    RecordingTarget target;
    CTaskEngine engine;
    std::unique_ptr<ToyAnalyser> a;

    // anchorSearch off: every offset is probed; checksNext off: frames are taken
    // without looking for the next one.
    ToyRun(const std::vector<ToyFrame>& frames, CCarvingAnalyser::Traits traits, bool anchorSearch = true,
           bool checksNext = true) {
        auto bytes = ToyBytes(frames);
        bytes.resize(bytes.size() + 4096, 0);
        device->kind = kSourceKindImage;
        device->name = dir.File("toy.img");
        WriteAll(device->name, bytes);
        TaskRecord r;
        r.frameWindow = &target;
        r.videoType = 45;
        r.length = int64_t(bytes.size());
        r.taskFolder = dir.Str();
        r.sourceDevice = device;
        engine.CopyTaskRecord(r);
        engine.ResetStatus();
        EXPECT_EQ(engine.OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate), 1);
        engine.store->WriteTaskHeader();
        a = std::make_unique<ToyAnalyser>(engine, traits);
        a->SetAnchorSearch(anchorSearch);
        a->checksNext = checksNext;
        a->ScanOnly();
    }
};

CCarvingAnalyser::Traits WithAssembly(CCarvingAnalyser::Assembly a, int64_t minClip = 1024) {
    CCarvingAnalyser::Traits t;
    t.assembly = a;
    t.minClipSize = minClip;
    return t;
}

struct Expect {
    uint8_t flag;
    uint32_t channel, start, end;
    int64_t keyPos, offset, size;
};

void Check(const std::vector<ClipRecord>& got, const std::vector<Expect>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& g = got[i];
        const auto& w = want[i];
        EXPECT_EQ(g.startFlag, w.flag) << i;
        EXPECT_EQ(g.channel, w.channel) << i;
        EXPECT_EQ(g.startTime, w.start) << i;
        EXPECT_EQ(g.endTime, w.end) << i;
        EXPECT_EQ(g.keyFramePos, w.keyPos) << i;
        EXPECT_EQ(g.offset, w.offset) << i;
        EXPECT_EQ(g.size, w.size) << i;
    }
}

}  // namespace

TEST(CarvingAssembly, StandardRule) {
    using A = CCarvingAnalyser::Assembly;
    // clip 1: starts with a P frame, key frame 600 bytes in, a zero time never splits;
    // clip 2: other channel at a continuing time; clip 3: 60 s gap, the run's last
    // frame (no next header). Between fillers: clips of 1024 and 1025 bytes, each
    // ended by its run's last frame; then two small clips of two channels, one
    // after the other.
    std::vector<ToyFrame> f = {
        {1, 2, T0, 600},       {1, 1, T0 + 1, 600}, {1, 2, 0, 600},      {1, 1, T0 + 59, 600},
        {2, 1, T0 + 60, 2000}, {2, 2, T0 + 120, 2000},                    // 60 s later: new clip
        {0, 0, 0, 64},         {3, 1, T0, 512},     {3, 2, T0, 512},     // 1024 bytes alone
        {0, 0, 0, 64},         {4, 1, T0, 513},     {4, 2, T0, 512},     // 1025 bytes
        {0, 0, 0, 64},         {6, 1, T0, 600},     {7, 2, T0, 100},     // between frames
        {0, 0, 0, 64},         {8, 1, T0, 600},     {0, 0, 0, 64}};      // alone, unproven: no frame
    ToyRun run(f, WithAssembly(A::Standard));
    Check(run.a->added, {{1, 1, T0, T0 + 59, 600, 0, 2400},
                         {1, 2, T0 + 60, T0 + 60, 0, 2400, 2000},
                         {2, 2, T0 + 120, T0 + 120, -1, 4400, 2000},
                         {1, 3, T0, T0, 0, 6464, 1024},  // closed, then dropped
                         {1, 4, T0, T0, 0, 7552, 1025},
                         {1, 6, T0, T0, 0, 8641, 600},   // small, but a frame follows it
                         {2, 7, T0, T0, -1, 9241, 100}});  // small, but it follows a frame
    // Totals of the stored clips (the 1024-byte clip is dropped).
    EXPECT_EQ(run.engine.status.fileCount, 6);
    EXPECT_EQ(run.engine.status.bytes, 2400 + 2000 + 2000 + 1025 + 600 + 100);
    EXPECT_EQ(run.engine.status.earliest, T0);
    EXPECT_EQ(run.engine.status.latest, T0 + 120);
    EXPECT_EQ(run.engine.head.resumePosition, run.engine.head.length);
}

TEST(CarvingAssembly, Variants) {
    using A = CCarvingAnalyser::Assembly;
    {
        // Key-timed: times come from key frames; the first key frame sets the start.
        // P frames do not move the end; a 150 s gap from the last key frame splits.
        std::vector<ToyFrame> f = {{1, 2, T0, 600}, {1, 1, T0 + 5, 600}, {1, 2, T0 + 30, 600},
                                   {1, 1, T0 + 50, 600}, {1, 2, 0, 600}, {1, 1, T0 + 200, 1100}, {0, 0, 0, 64}};
        ToyRun run(f, WithAssembly(A::KeyTimed));
        Check(run.a->added, {{1, 1, T0 + 5, T0 + 50, 600, 0, 3000}, {1, 1, T0 + 200, T0 + 200, 0, 3000, 1100}});
    }
    {
        // One clip per frame, and WAPA's closing rule (only empty clips dropped).
        std::vector<ToyFrame> f = {{1, 2, T0, 100}, {1, 1, T0 + 1, 100}, {0, 0, 0, 64}};
        ToyRun run(f, WithAssembly(A::OnePerFrame, 0));
        Check(run.a->added, {{1, 1, T0, T0, 0, 0, 100}, {1, 1, T0 + 1, T0 + 1, 0, 100, 100}});
    }
    {
        // Run assembly: no channel or time test; clips go to the clip list, flushed to Attr003.map.
        std::vector<ToyFrame> f = {{1, 2, T0, 600}, {2, 1, T0 + 999, 600}, {0, 0, 0, 64}};
        ToyRun run(f, WithAssembly(A::Run));
        EXPECT_TRUE(run.a->added.empty());
        EXPECT_EQ(run.engine.status.fileCount, 1);
        auto& f3 = run.engine.store->File(CTaskMapStore::kAttr003);
        ASSERT_EQ(f3.Length(), kClipRecordSize);
        uint8_t rec[kClipRecordSize] = {};
        run.engine.store->ReadDecipheredAt(f3, 0, rec, kClipRecordSize, kClipRecordSize);
        ClipRecord c = ClipRecord::Unpack(rec);
        EXPECT_EQ(c.size, 1200);
        EXPECT_EQ(c.keyFramePos, 600);
        EXPECT_EQ(c.startFlag, 1);
    }
}

// Offsets the anchor search skips are misses: the open clip closes there, as it
// does when every offset is probed. The probe here takes a frame without looking
// for the next one, so only the filler between the runs keeps them apart.
TEST(CarvingAnchor, SkippedOffsetsCloseTheOpenClip) {
    using A = CCarvingAnalyser::Assembly;
    std::vector<ToyFrame> f = {{1, 2, T0, 600},     {1, 1, T0 + 1, 600}, {0, 0, 0, 700},
                               {1, 2, T0 + 2, 600}, {1, 1, T0 + 3, 600}, {0, 0, 0, 64}};
    CCarvingAnalyser::Traits t = WithAssembly(A::Standard, 0);
    t.anchor = {0, {'F', 'R', 'M'}, 3};
    for (bool anchored : {true, false}) {
        ToyRun run(f, t, anchored, false);
        Check(run.a->added, {{1, 1, T0, T0 + 1, 600, 0, 1200}, {1, 1, T0 + 2, T0 + 3, 600, 1900, 1200}});
    }
}

TEST(CarvingPasses, EmptyRangeStillRebuilds) {
    TempDir dir;
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = dir.File("e.img");
    WriteAll(device->name, std::vector<uint8_t>(4096, 0));
    RecordingTarget target;
    CTaskEngine engine;
    TaskRecord r;
    r.frameWindow = &target;
    r.parseType = 1;
    r.videoType = 45;
    r.startOffset = 1024;
    r.length = 0;
    r.taskFolder = dir.Str();
    r.sourceDevice = device;
    engine.CopyTaskRecord(r);
    engine.ResetStatus();
    ASSERT_EQ(engine.OpenSourceAndTaskFiles(CTaskMapStore::kOpenCreate), 1);
    ToyAnalyser a(engine, CCarvingAnalyser::Traits{});
    a.Run();
    EXPECT_EQ(target.CountKind(kStatusPassStart), 1u);
    EXPECT_EQ(target.CountKind(kStatusScanProgress), 0u);
    EXPECT_EQ(engine.head.resumePosition, 1024);
    EXPECT_EQ(target.LogTexts().back(), "[45]  [ SXCCTV ] DVR System Deep analysis completed");
    EXPECT_EQ(engine.store->File(CTaskMapStore::kAttr004).Length(), 0);
}

TEST(CarvingProbeRules, KeyFrameKind) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t kind;
    } cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88}, 1},  // H.264 IDR slice
        {{0, 0, 0, 1, 0x67, 0x64}, 1},  // H.264 SPS
        {{0, 0, 0, 1, 0x68, 0xEE}, 1},  // H.264 PPS
        {{0, 0, 0, 1, 0x41, 0x9A}, 2},  // H.264 P slice (its type bits also spell a VPS)
        {{0, 0, 0, 1, 0x21, 0x9A}, 2},  // H.264 P slice, lower reference index
        {{0, 0, 0, 1, 0x06, 0x05}, 2},  // SEI
        {{0, 0, 0, 1, 0x40, 0x01}, 1},  // H.265 VPS
        {{0, 0, 0, 1, 0x42, 0x01}, 1},  // H.265 SPS
        {{0, 0, 0, 1, 0x44, 0x01}, 1},  // H.265 PPS
        {{0, 0, 0, 1, 0x26, 0x01}, 2},  // H.265 IDR slice alone is not in the rule
        {{0, 0, 0, 1, 0x02, 0x01}, 2},  // H.265 trailing picture
        {{0, 0, 1, 0x65, 0, 0}, 2},     // no 4-byte start code
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCarvingAnalyser::KeyFrameKind(c.bytes.data()), c.kind) << int(c.bytes[4]);
}
