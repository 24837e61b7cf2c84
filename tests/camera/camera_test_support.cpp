/*
 * Builds the scaffolding the camera tests run on: a temporary source image and task folder, an
 * engine wired to a frame that records every progress message, and analysers whose jobs call hooks
 * a test installs. CameraTask creates the image, patterned or sparse zeros, and an engine over the
 * scripted profile. CardTask swaps in a default-constructed engine and adds scan, load and export
 * steps that read their results back from the log records. The scenario checks build clips with
 * external tools, place them on FAT card images, run a full scan and compare decoded frames and
 * log lines with the originals.
 */
#include "camera_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "camera/engine/camera_tables.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "fixtures/tool_cache.h"

namespace camera_tests {

// Only progress messages are kept; wParam carries a pointer to the record, which is copied before
// onSend runs, so a change onSend makes does not show in records. Every message returns 0.
intptr_t ProgressFrame::Send(uint32_t msg, uintptr_t wParam, intptr_t) {
    if (msg != platform::WM_TASK_PROGRESS) return 0;
    auto* record = reinterpret_cast<TaskProgressRecord*>(wParam);
    records.push_back(*record);
    if (onSend) onSend(*record);
    return 0;
}

// Only log-line records count; each becomes "title: text".
std::vector<std::string> ProgressFrame::LogLines() const {
    std::vector<std::string> lines;
    for (const auto& r : records)
        if (r.kind == kProgressLogLine) lines.push_back(r.title + ": " + r.text);
    return lines;
}

// Shared by every ScriptedAnalyser, so a hook set once serves all kinds; the CameraTask
// constructor clears both.
ScriptedAnalyser::Hooks ScriptedAnalyser::hooks;
std::vector<CameraAnalyserKind> ScriptedAnalyser::made;

// Without a hook a job returns 0, and ExportFile below returns false.
int ScriptedAnalyser::RunParseJob() { return hooks.parse ? hooks.parse(task_) : 0; }
int ScriptedAnalyser::RunContinueJob() { return hooks.resume ? hooks.resume(task_) : 0; }
void ScriptedAnalyser::LoadResults() {
    if (hooks.load) hooks.load(task_);
}
bool ScriptedAnalyser::ExportFile(platform::TaskFile& out) {
    return hooks.exportFile ? hooks.exportFile(task_, out) : false;
}

namespace {

// Each factory notes its kind in made before building the analyser, so a test can see which kinds
// the engine asked for and in what order.
template <CameraAnalyserKind K>
std::unique_ptr<ICameraAnalyser> MakeScripted(CCameraTaskEngine& task) {
    ScriptedAnalyser::made.push_back(K);
    return std::make_unique<ScriptedAnalyser>(task, K);
}

}  // namespace

// Built once per process from CameraProgram with only the factories swapped; everything else stays
// as CameraProgram has it.
const CameraProgramProfile& ScriptedProgram() {
    static const CameraProgramProfile profile = [] {
        CameraProgramProfile p = CameraProgram();
        p.factories = {MakeScripted<CameraAnalyserKind::kDefault>, MakeScripted<CameraAnalyserKind::kCamcorder>,
                       MakeScripted<CameraAnalyserKind::kBlackMagic>};
        return p;
    }();
    return profile;
}

namespace {

// The planted pattern of SourceByte, written 1 MiB at a time. Within a KiB
// the pattern is SourceByte of the offset in it plus 13 for each KiB before.
void WritePattern(const std::string& path, int64_t size) {
    // One KiB of the base pattern, reused for every KiB with its offset added: 1024 * 167 is a
    // multiple of 256, so the i * 167 term of whole KiBs drops out. Example: byte 2051 is
    // SourceByte(3) = 250 plus 2 * 13, which wraps to 20, the same as SourceByte(2051).
    uint8_t kib[1024];
    for (int j = 0; j < 1024; ++j) kib[j] = SourceByte(j);
    // Writes in pieces of at most 1 MiB; a size of 0 gives an empty piece and an empty file, and a
    // last piece or KiB shorter than full is cut to what remains.
    std::vector<uint8_t> piece(size_t(std::min<int64_t>(size, 1 << 20)));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int64_t at = 0; at < size; at += int64_t(piece.size())) {
        const int64_t n = std::min<int64_t>(int64_t(piece.size()), size - at);
        for (int64_t k = 0; k < n; k += 1024) {
            // The uint8_t cast keeps only the low byte, the same wrap that SourceByte's & 0xFF
            // gives.
            const uint8_t add = uint8_t(((at + k) >> 10) * 13);
            uint8_t* p = piece.data() + k;
            const int64_t m = std::min<int64_t>(1024, n - k);
            for (int64_t j = 0; j < m; ++j) p[j] = uint8_t(kib[j] + add);
        }
        out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(n));
    }
}

}  // namespace

// Clears the static hooks first so one test's scripted jobs do not carry into the next task. A
// blank image is a sparse file of zeros; otherwise the pattern lets tests check bytes against
// SourceByte. The engine reports to frame, so its progress records reach this object.
CameraTask::CameraTask(int64_t size, const CameraFixedValues& fixed, bool blank) : imageSize(size) {
    ScriptedAnalyser::hooks = {};
    ScriptedAnalyser::made.clear();
    imagePath = dir / "card.img";
    taskFolder = dir / "task";
    exportRoot = dir / "out";
    std::filesystem::create_directories(taskFolder);
    if (blank)
        fixtures::MakeSparseFile(imagePath, size);
    else
        WritePattern(imagePath, size);
    device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = imagePath;
    device->serial = "card";
    device->number = 0;
    device->size = size;
    engine = std::make_unique<CCameraTaskEngine>(&ScriptedProgram(), fixed);
    engine->task.frameWindow = &frame;
    engine->exportOptions.exportRoot = exportRoot;
}

// Drops the engine while the frame and the temporary folders it points to still exist.
CameraTask::~CameraTask() { engine.reset(); }

// Sets resumePosition to start so a scan begins at the start of the range; the fixed values here
// are the ones the header test expects in its bytes.
void CameraTask::NewTask(uint8_t parseMethod, uint64_t start, uint64_t length) {
    CameraTaskRecord& r = engine->task;
    r.parseMethod = parseMethod;
    r.deviceType = 5;
    r.streamCode = 3;
    r.blockSize = 0x200000;
    r.start = start;
    r.length = length;
    r.resumePosition = start;
    r.taskFolder = taskFolder;
    r.fileType = "mp4";
    r.source = device;
}

// Counters are reset, the four files created empty, and the task key expanded into engine->aes;
// tests that encipher expected bytes use that same key state.
CameraTaskFileSet& CameraTask::OpenFreshTaskFiles() {
    engine->ResetCounters();
    EXPECT_EQ(engine->fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenCreate), 1);
    AesExpandKey(engine->aes, engine->fixed.taskFileKey.data());
    return *engine->fileSet;
}

void CameraTask::Plant(int64_t offset, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(fixtures::WriteBytesAt(imagePath, offset, bytes));
}

std::vector<uint8_t> CameraTask::SourceBytes(int64_t offset, int64_t length) const {
    return fixtures::ReadBytesAt(imagePath, offset, size_t(length));
}

// The base builds an engine over the scripted profile; it is replaced here by a
// default-constructed one, so the frame window and export root are set again on the new engine.
CardTask::CardTask(int64_t size, bool blank) : CameraTask(size, DefaultCameraFixedValues(), blank) {
    engine = std::make_unique<CCameraTaskEngine>();
    engine->task.frameWindow = &frame;
    engine->exportOptions.exportRoot = exportRoot;
}

// Covers the whole image; stream code 2 for H.264 and 3 otherwise, with the block size set to the
// card's cluster size by the scenarios below.
void CardTask::New(uint8_t method, fixtures::Codec codec, uint32_t blockSize) {
    NewTask(method, 0, uint64_t(imageSize));
    engine->task.streamCode = codec == fixtures::Codec::H264 ? 2 : 3;
    engine->task.blockSize = blockSize;
    engine->task.modelDataPath = CAMERA_MODELS_PATH;
}

// A failed scan is reported but the load still runs; files come out in the order of loadedFiles'
// keys.
std::vector<LoadedFileEntry> CardTask::Run() {
    EXPECT_EQ(engine->StartParse(), 0);
    engine->LoadTask();
    std::vector<LoadedFileEntry> files;
    for (const auto& [key, f] : engine->loadedFiles) files.push_back(f);
    return files;
}

// The engine holds a pointer to f during the export, so f must outlive the call. The path is the
// text of the first "Recover" log line among the records sent after the count taken here.
std::string CardTask::Export(const LoadedFileEntry& f) {
    engine->currentExportFile = &f;
    const size_t before = frame.records.size();
    if (engine->ExportFile() != 1) return {};
    for (size_t k = before; k < frame.records.size(); ++k)
        if (frame.records[k].kind == kProgressLogLine && frame.records[k].title == "Recover")
            return frame.records[k].text;
    return {};
}

void ExpectStoppedScanContinues(CardTask& t) {
    // The image fingerprint taken now is compared at the end, so any write to the image fails the
    // check.
    const uint64_t before = fixtures::FileFingerprint(t.imagePath);
    // Requests the stop inside the first parse step update with counter3 above 0, as the frame's
    // handler would; the scan is then expected to leave resumePosition at 1 MiB.
    t.frame.onSend = [&](TaskProgressRecord& r) {
        if (r.kind == kProgressStepUpdate && r.step == kStepParse && r.counter3 > 0) t.engine->RequestStop();
    };
    auto stoppedLines = [&t] {
        std::vector<std::string> found;
        for (const auto& line : t.frame.LogLines())
            if (line.find("stopped") != std::string::npos) found.push_back(line);
        return found;
    };
    EXPECT_EQ(t.engine->StartParse(), 0);
    EXPECT_EQ(t.engine->task.resumePosition, 1u << 20);
    // One line says where the scan stopped.
    EXPECT_EQ(stoppedLines(), std::vector<std::string>{"Parse: Scan stopped at byte 1048576 of " +
                                                       std::to_string(t.imageSize) + "; Continue resumes it from there"});
    t.engine->LoadTask();
    EXPECT_EQ(t.engine->loadedFiles.size(), 1u);
    // Continue reads on from there, not from the start, and runs to the end.
    t.frame.records.clear();
    int64_t firstStep = -1;
    // Notes counter3 of the first parse step update; a value past 1 MiB shows Continue resumed
    // instead of starting again at 0.
    t.frame.onSend = [&](TaskProgressRecord& r) {
        if (firstStep < 0 && r.kind == kProgressStepUpdate && r.step == kStepParse && r.counter3 > 0)
            firstStep = r.counter3;
    };
    EXPECT_EQ(t.engine->ContinueParse(), 0);
    // Cleared while firstStep is still in scope, since the frame outlives this function.
    t.frame.onSend = nullptr;
    EXPECT_GT(firstStep, int64_t(1) << 20);
    EXPECT_EQ(t.engine->task.resumePosition, uint64_t(t.imageSize));
    EXPECT_TRUE(stoppedLines().empty());
    t.engine->LoadTask();
    EXPECT_EQ(t.engine->loadedFiles.size(), 2u);
    // A finished scan is not run again.
    t.frame.records.clear();
    // resumePosition now equals the image size, so Continue only logs that the scan was complete.
    EXPECT_EQ(t.engine->ContinueParse(), 0);
    EXPECT_EQ(t.frame.LogLines(),
              std::vector<std::string>{"Parse: The last scan was completed and does not need to be scanned again"});
    EXPECT_EQ(fixtures::FileFingerprint(t.imagePath), before);
}

void VisitFragments(CardTask& t, const std::function<void(const FragmentRecord&)>& visit) {
    // Records start after the 256-byte header and run to the file's current length.
    ReadFixedRecords(*t.engine->fileSet, CameraTaskFileSet::kAttr001, 256,
                     t.engine->fileSet->Length(CameraTaskFileSet::kAttr001), kFragmentRecordSize, 8192,
                     [&](int64_t, const uint8_t* b) {
                         // A record of runs back to back gives each run.
                         const FragmentRecord all = FragmentRecord::Unpack(b);
                         // repeat counts the runs after the first, so a record gives repeat + 1
                         // runs: offset 0x1000, length 0x200 and repeat 2 give runs at 0x1000,
                         // 0x1200 and 0x1400.
                         for (uint64_t k = 0; k <= all.repeat; ++k)
                             visit({all.kind, all.offset + k * all.length, all.length});
                         return true;
                     });
}

std::vector<FragmentRecord> Fragments(CardTask& t) {
    std::vector<FragmentRecord> found;
    VisitFragments(t, [&](const FragmentRecord& r) { found.push_back(r); });
    return found;
}

// The base makes a blank image, and fat is constructed after it, so the FAT card is laid over an
// image that already exists.
FatCardTask::FatCardTask(int64_t size) : CardTask(size, true), fat(imagePath, size) {}

int64_t FatCardTask::Copy(const std::string& local, const std::string& name) {
    return fat.Copy(local, name) ? fat.FileOffset(name) : -1;
}

void ExpectSoundOfAnotherFileLine(const CardTask& t, const std::string& path) {
    // Exactly one such line is allowed for each export path.
    const auto lines = LinesWith(t, "Sound left out -> " + path + ": ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" s of its sound lie in clusters of another file: not exported"), std::string::npos)
        << lines[0];
    // A loss never reads as none.
    EXPECT_EQ(lines[0].find(": 0.0 s"), std::string::npos) << lines[0];
}

namespace {

// Copies a local file onto the card and deletes it there: where its first
// cluster lies, -1 when a step failed.
int64_t CopiedAndDeleted(fixtures::FatCard& fat, const std::string& local, const std::string& name) {
    if (!fat.ok() || !fat.Copy(local, name)) return -1;
    // The offset is read before the delete, since it is looked up by the file's name.
    const int64_t at = fat.FileOffset(name);
    return at > 0 && fat.Delete(name) ? at : -1;
}

}  // namespace

void ExpectSoundUnderALiveFileLowersTheGrade(CardTask& t, bool moovFirst, uint8_t method) {
    fixtures::TempDir dir;
    // The deleted clip goes through the card; the live clip is then written straight into the
    // image over that file's gap.
    const std::string deleted = dir / "A.MOV", live = dir / "B.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.mov = true, .sound = true, .moovFirst = moovFirst, .bFrames = 0,
                                          .frames = 30, .rateNum = 5,
                                          .soundRate = 48000, .pcm = true},
                                         deleted));
    ASSERT_TRUE(fixtures::MakeCameraClip({.bFrames = 0, .frames = 3, .width = 64, .height = 48, .noise = 16}, live));
    const fixtures::Bytes liveBytes = fixtures::ReadAll(live);
    const uint64_t deletedSize = fixtures::ReadAll(deleted).size();
    // The sound between the 11th and 12th pictures: some 20 KB.
    const auto packets = fixtures::FfprobeVideoPackets(deleted);
    ASSERT_EQ(packets.size(), 30u);
    // The gap is the bytes between the end of packet 10 and the start of packet 11, as offsets
    // within the clip.
    const uint64_t gapFrom = uint64_t(packets[10].pos) + packets[10].size, gapTo = uint64_t(packets[11].pos);
    fixtures::FatCard fat(t.imagePath, t.imageSize);
    const int64_t at = CopiedAndDeleted(fat, deleted, "A.MOV");
    ASSERT_GT(at, 0);
    // The live file in whole clusters of the deleted one's sound.
    const uint64_t place = (uint64_t(at) + gapFrom + 511) / 512 * 512;
    ASSERT_LE(place + liveBytes.size(), uint64_t(at) + gapTo);
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, int64_t(place), liveBytes));
    t.New(method, fixtures::Codec::H264, fat.ClusterSize());
    // The scan range ends 1 MiB past the deleted file, so both files lie inside it.
    t.engine->task.length = uint64_t(at) + deletedSize + (1 << 20);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 2u);
    const auto liveFrames = fixtures::VideoFrameMd5(live), deletedFrames = fixtures::VideoFrameMd5(deleted);
    int liveFound = 0, deletedFound = 0;
    for (const auto& f : files) {
        const std::string path = t.Export(f);
        ASSERT_FALSE(path.empty());
        const auto frames = fixtures::VideoFrameMd5(path);
        // Exports are told apart by their decoded frames: the live clip's, or else they must be
        // the deleted clip's.
        if (frames == liveFrames) {
            ++liveFound;
            EXPECT_EQ(f.fileClass, 32);
            continue;
        }
        ++deletedFound;
        EXPECT_EQ(frames, deletedFrames);
        EXPECT_LT(f.fileClass, 32);
        const fixtures::Bytes e = fixtures::ReadAll(path);
        ASSERT_GE(e.size(), place - uint64_t(at) + liveBytes.size());
        // No byte of the live file where it lay in the deleted one.
        EXPECT_TRUE(std::all_of(e.begin() + long(place - uint64_t(at)),
                                e.begin() + long(place - uint64_t(at) + liveBytes.size()),
                                [](uint8_t b) { return b == 0; }));
        ExpectSoundOfAnotherFileLine(t, path);
    }
    EXPECT_EQ(liveFound, 1);
    EXPECT_EQ(deletedFound, 1);
}

void ExpectHeadUnderALiveFileExportsNoByteOfIt(CardTask& t) {
    fixtures::TempDir dir;
    const std::string deleted = dir / "A.MOV", live = dir / "B.MP4";
    ASSERT_TRUE(fixtures::MakeCameraClip({.mov = true, .sound = true, .bFrames = 0, .frames = 150, .pcm = true}, deleted));
    ASSERT_TRUE(fixtures::MakeCameraClip({.bFrames = 0, .frames = 40, .noise = 16}, live));
    const fixtures::Bytes liveBytes = fixtures::ReadAll(live);
    fixtures::FatCard fat(t.imagePath, t.imageSize);
    const int64_t at = CopiedAndDeleted(fat, deleted, "A.MOV");
    ASSERT_GT(at, 0);
    // The live clip is written at the deleted file's first cluster, over its head.
    ASSERT_TRUE(fixtures::WriteBytesAt(t.imagePath, at, liveBytes));
    t.New(16, fixtures::Codec::H264, fat.ClusterSize());
    t.engine->task.length = uint64_t(at) + fixtures::ReadAll(deleted).size() + (1 << 20);
    const auto files = t.Run();
    ASSERT_EQ(files.size(), 2u);
    // The live file's sectors, by their bytes, to find at any place of an export.
    std::set<std::string_view> sectors;
    // Only sectors with a nonzero byte are kept, since zero sectors would match any zero-filled
    // stretch of an export; the views point into liveBytes, which lives for the whole check.
    for (size_t k = 0; k + 512 <= liveBytes.size(); k += 512) {
        const std::string_view s(reinterpret_cast<const char*>(liveBytes.data()) + k, 512);
        if (s.find_first_not_of('\0') != std::string_view::npos) sectors.insert(s);
    }
    const auto liveFrames = fixtures::VideoFrameMd5(live);
    int liveFound = 0, deletedFound = 0;
    for (const auto& f : files) {
        const std::string path = t.Export(f);
        ASSERT_FALSE(path.empty());
        if (fixtures::VideoFrameMd5(path) == liveFrames) {
            ++liveFound;
            EXPECT_EQ(f.fileClass, 32);
            continue;
        }
        ++deletedFound;
        EXPECT_LT(f.fileClass, 32);
        const fixtures::Bytes e = fixtures::ReadAll(path);
        size_t found = 0;
        // Every byte offset is tried, not only multiples of 512, so a sector copied at any shift
        // is still found.
        for (size_t k = 0; k + 512 <= e.size(); ++k)
            found += sectors.count(std::string_view(reinterpret_cast<const char*>(e.data()) + k, 512));
        EXPECT_EQ(found, 0u);
        const auto lines = LinesWith(t, "Pictures lost -> " + path + ": ");
        // At most one such line; with none, said is empty and any wrong picture fails the check
        // below.
        ASSERT_LE(lines.size(), 1u);
        const std::set<size_t> said = lines.empty() ? std::set<size_t>{} : NamedPictures(lines[0]);
        // The live file took pictures of its head: each is named.
        const std::set<size_t> wrong = WrongPictures(deleted, path);
        EXPECT_FALSE(wrong.empty());
        for (const size_t k : wrong) EXPECT_TRUE(said.count(k)) << "picture " << k << " not named";
        ExpectSoundOfAnotherFileLine(t, path);
    }
    EXPECT_EQ(liveFound, 1);
    EXPECT_EQ(deletedFound, 1);
}

std::vector<std::string> LinesWith(const CardTask& t, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& line : t.frame.LogLines())
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

namespace {

// The presentation time and hash of a framemd5 line.
std::pair<std::string, std::string> TimeAndHash(const std::string& line) {
    // A framemd5 line is stream index, dts, pts, duration, size and hash, so fields 2 and 5 are
    // pts and hash. A line with fewer than six fields, such as a header line, gives two empty
    // strings.
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
        f.push_back(line.substr(from, comma - from));
    f.push_back(line.substr(from));
    for (auto& x : f) x.erase(0, x.find_first_not_of(' '));
    return f.size() >= 6 ? std::pair{f[2], f[5]} : std::pair{std::string(), std::string()};
}

}  // namespace

// The pictures (numbers from 0, in presentation order) of the original that
// the export does not show at their time as recorded.
std::set<size_t> WrongPictures(const std::string& original, const std::string& exported) {
    std::map<std::string, std::string> got;
    // Keyed by presentation time; insert keeps the first hash when a time repeats.
    for (const auto& l : fixtures::VideoFrameMd5OneThread(exported)) got.insert(TimeAndHash(l));
    std::set<size_t> wrong;
    size_t k = 0;
    for (const auto& l : fixtures::VideoFrameMd5OneThread(original)) {
        const auto [time, hash] = TimeAndHash(l);
        const auto g = got.find(time);
        // A picture is wrong when the export has no frame at its time or a different image there.
        if (g == got.end() || g->second != hash) wrong.insert(k);
        ++k;
    }
    return wrong;
}

// The pictures a "Pictures lost" line names.
std::set<size_t> NamedPictures(const std::string& line) {
    std::set<size_t> named;
    // Only the part from "as recorded: picture" to the next ';' is read; a missing marker or ';'
    // gives an empty set.
    const size_t from = line.find("as recorded: picture");
    const size_t to = line.find(';', from);
    if (from == std::string::npos || to == std::string::npos) return named;
    const std::string ranges = line.substr(from, to - from);
    // Each number or range must be followed by " (": "4 (" names 4, and "5-7 (" names 5, 6 and 7.
    static const std::regex range("([0-9]+)(-([0-9]+))? \\(");
    for (std::sregex_iterator m(ranges.begin(), ranges.end(), range), end; m != end; ++m) {
        const size_t a = std::stoul((*m)[1]), b = (*m)[3].matched ? std::stoul((*m)[3]) : a;
        for (size_t k = a; k <= b; ++k) named.insert(k);
    }
    return named;
}


std::vector<Decoded> DecodingOrder(const std::string& clip) {
    auto column = [&](const std::string& what) {
        // Two ffprobe passes over the first video stream: packet pts in file order, which is
        // decoding order, and frame pts with picture type to find intra pictures.
        std::istringstream in(
            fixtures::RunOverFile("ffprobe -v error -select_streams v:0 " + what + " -of csv=p=0 {in}", clip));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    };
    std::vector<long long> times;
    for (const auto& l : column("-show_entries packet=pts")) times.push_back(std::stoll(l));
    std::set<long long> intra;
    for (const auto& l : column("-show_entries frame=pts,pict_type"))
        if (const size_t comma = l.find(','); comma != std::string::npos && l.substr(comma + 1, 1) == "I")
            intra.insert(std::stoll(l.substr(0, comma)));
    // A packet's place among the sorted pts is where it is shown: packets with pts 0, 3, 1, 2 give
    // shown 0, 3, 1, 2, and equal pts share the lowest place.
    std::vector<long long> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::vector<Decoded> order;
    for (const long long pts : times)
        order.push_back(
            {size_t(std::lower_bound(sorted.begin(), sorted.end(), pts) - sorted.begin()), intra.count(pts) > 0});
    return order;
}

}  // namespace camera_tests
