// Raw streams of the deep method: an export of millions of pictures holds no
// more memory than one of a few, and Stop in the read of a long gap between
// two runs ends the rebuild at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "camera/engine/camera_default_analyser.h"
#include "camera_test_support.h"
#include "common/bytes.h"
#include "fixtures/fat_cards.h"
#include "fixtures/mp4_files.h"
#include "heap_peak.h"
#include "platform/raw_device.h"

using namespace camera_tests;
using fixtures::Bytes;
using fixtures::Codec;

namespace {

constexpr int64_t kMiB = 1 << 20;

struct StreamExport {
    int64_t peak = -1;
    bool exact = false;  // the export is the card's units in start-code form
};

// A card of key-slice units of 2 bytes (6 with their length field), each a
// picture: the deep scan lists them as one raw stream, whose export (without
// parameter sets, so in start-code form) is measured alone.
StreamExport ExportTinyUnitStream(int64_t size) {
    CardTask t(size);
    Bytes units(size_t(size / 6 * 6)), want(units.size());
    for (size_t k = 0; k < units.size(); k += 6) {
        const uint8_t unit[6] = {0, 0, 0, 2, 0x65, 0x88}, coded[6] = {0, 0, 0, 1, 0x65, 0x88};
        std::memcpy(&units[k], unit, 6);
        std::memcpy(&want[k], coded, 6);
    }
    t.New(7, Codec::H264, 4096);
    t.Plant(0, units);
    units = {};
    OpenSourceDevice(t.engine->source, *t.device, GENERIC_READ);
    t.OpenFreshTaskFiles();
    CCameraAnalyser a(*t.engine);
    a.SetSignatureList({{0x65, 0x88}});
    a.DeepScan();
    a.DeepRebuild();
    std::vector<LoadedFileEntry> streams;
    int64_t last = -1;
    WalkFileRecordHeads(*t.engine->fileSet, [&](int64_t at, const FileRecord& r) {
        if (!streams.empty()) streams.back().recordLength = at - last;
        streams.push_back({r.kind, 0, 0, r.dataEnd, uint64_t(at), 0});
        last = at;
        return true;
    });
    StreamExport got;
    EXPECT_EQ(streams.size(), 1u);
    if (streams.size() != 1) return got;
    streams[0].recordLength = t.engine->fileSet->Length(CameraTaskFileSet::kAttr004) - last;
    t.engine->currentExportFile = &streams[0];
    const std::string path = t.exportRoot + ".h264";
    got.peak = PeakHeld([&] {
        platform::TaskFile out;
        if (out.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)) a.ExportFile(out);
    });
    got.exact = fixtures::ReadAll(path) == want;
    CloseSourceDevice(t.engine->source);
    return got;
}

}  // namespace

// 512 KiB and 2 MiB of 6-byte pictures: the stream's export copies every unit
// and holds no more for the larger card, within 1 MiB: a record of 16 bytes
// a picture held in memory would take 4 MiB more.
TEST(CameraRawStream, ExportOfManyPicturesHoldsFlatMemory) {
    const StreamExport small = ExportTinyUnitStream(kMiB / 2);
    const StreamExport large = ExportTinyUnitStream(2 * kMiB);
    EXPECT_TRUE(small.exact);
    EXPECT_TRUE(large.exact);
    ASSERT_GT(small.peak, 0);
    ASSERT_GT(large.peak, 0);
    EXPECT_LE(large.peak, small.peak + kMiB) << small.peak << " bytes at 512 KiB, " << large.peak << " at 2 MiB";
}

namespace {

// Reads of more than 64 KiB inside the gap once the rebuild began (the pieces
// of the gap read); the first asks Stop when `stop` is set.
struct GapReads {
    std::string path;
    int64_t from = 0, to = 0;
    bool stop = false;
    std::atomic<bool> rebuilding{false};
    CCameraTaskEngine* engine = nullptr;
    int64_t pieces = 0, piecesAfterStop = 0;
    std::chrono::steady_clock::time_point stoppedAt{};
};
GapReads* gGap = nullptr;

bool CountGapRead(const std::string& path, int64_t offset, int64_t length) {
    GapReads& g = *gGap;
    if (path != g.path || !g.rebuilding || offset + length <= g.from || offset >= g.to) return false;
    // A piece is read as its sectors' bulk and, unaligned, its edge sectors.
    if (length <= 65536) return false;
    if (g.engine->StopRequested()) {
        ++g.piecesAfterStop;
        return false;
    }
    ++g.pieces;
    if (g.stop) {
        g.stoppedAt = std::chrono::steady_clock::now();
        g.engine->RequestStop();
    }
    return false;
}

}  // namespace

// Two copies of a clip's pictures (no boxes, the same parameter sets) with
// 8 MiB of other data between them: read through, the gap joins them into one
// raw stream; Stop in the first piece of that read ends the rebuild there, with
// no further read of the gap: the first copy is listed alone, a line says
// where the rebuild stopped, and the job returns well within 2 s of Stop.
TEST(CameraRawStream, StopInTheReadOfALongGapEndsTheRebuild) {
    fixtures::TempDir dir;
    const fixtures::CameraClip clip{.codec = Codec::H264, .bFrames = 0, .frames = 10, .width = 320,
                                    .height = 240, .headersInBand = true};
    ASSERT_TRUE(fixtures::MakeCameraClip(clip, dir / "A.MP4"));
    const Bytes file = fixtures::ReadAll(dir / "A.MP4");
    const auto mdat = fixtures::FindTopBox(file, "mdat");
    ASSERT_TRUE(mdat);
    const Bytes pictures(file.begin() + long(mdat->offset + mdat->headerSize),
                         file.begin() + long(mdat->offset + mdat->size));
    constexpr int64_t kFirst = 65536, kGap = 8 * kMiB;
    const int64_t gapFrom = kFirst + int64_t(pictures.size()), second = gapFrom + kGap;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "read through");
        CardTask t(12 * kMiB);
        t.New(3, Codec::H264, 512);
        t.Plant(kFirst, pictures);
        t.Plant(second, pictures);
        const uint64_t fingerprint = fixtures::FileFingerprint(t.imagePath);
        GapReads reads{.path = t.imagePath, .from = gapFrom, .to = second, .stop = stop, .engine = t.engine.get()};
        gGap = &reads;
        t.frame.onSend = [&](TaskProgressRecord& r) {
            if (r.kind == kProgressLogLine && r.text == "Deep Rebuilding ...") reads.rebuilding = true;
        };
        platform::RawDevice::SetFaultHookForTesting(CountGapRead);
        EXPECT_EQ(t.engine->StartParse(), 0);
        const auto returned = std::chrono::steady_clock::now();
        platform::RawDevice::SetFaultHookForTesting(nullptr);
        t.frame.onSend = nullptr;
        const auto stopLines = LinesWith(t, "Rebuild stopped");
        if (stop) {
            EXPECT_EQ(reads.pieces, 1);
            EXPECT_EQ(reads.piecesAfterStop, 0);
            EXPECT_LT(returned - reads.stoppedAt, std::chrono::seconds(2));
            const std::string line = "Rebuild: Rebuild stopped at byte " + std::to_string(gapFrom) +
                                     ": the raw streams found after it are not listed";
            EXPECT_EQ(stopLines, std::vector<std::string>{line});
        } else {
            EXPECT_EQ(reads.pieces, kGap / kMiB);
            EXPECT_TRUE(stopLines.empty());
        }
        t.engine->LoadTask();
        std::vector<uint64_t> streams;
        for (const auto& [key, f] : t.engine->loadedFiles)
            if (f.fileClass == 1) streams.push_back(f.size);
        EXPECT_EQ(streams, std::vector<uint64_t>{pictures.size() * (stop ? 1 : 2)});
        EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), fingerprint);
    }
}
