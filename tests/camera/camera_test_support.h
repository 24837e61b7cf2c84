#pragma once
// A camera task over a small source image: the image, a task folder, an export
// root, a frame stand-in that keeps a copy of every progress record, and a
// program profile whose analysers run the hooks a test sets.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera/engine/camera_records.h"
#include "camera/engine/camera_task_engine.h"
#include "fixtures/fat_cards.h"
#include "fixtures/test_support.h"
#include "fixtures/video_streams.h"

namespace camera_tests {

class ProgressFrame : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    // Copies of the records as they were sent.
    std::vector<TaskProgressRecord> records;
    // Runs inside the send, as the frame's handler would.
    std::function<void(TaskProgressRecord&)> onSend;
    // "Title: text" of every kind-1 record.
    std::vector<std::string> LogLines() const;
};

// The analyser of every kind in the test profile. Each job runs its hook when
// one is set; the hooks are reset by every new CameraTask.
class ScriptedAnalyser : public ICameraAnalyser {
public:
    struct Hooks {
        std::function<int(CCameraTaskEngine&)> parse;
        std::function<int(CCameraTaskEngine&)> resume;
        std::function<void(CCameraTaskEngine&)> load;
        std::function<bool(CCameraTaskEngine&, platform::TaskFile&)> exportFile;
    };
    static Hooks hooks;
    // The kinds made, in order.
    static std::vector<CameraAnalyserKind> made;

    ScriptedAnalyser(CCameraTaskEngine& task, CameraAnalyserKind kind) : task_(task), kind_(kind) {}
    int RunParseJob() override;
    int RunContinueJob() override;
    void LoadResults() override;
    bool ExportFile(platform::TaskFile& out) override;
    CameraAnalyserKind Kind() const { return kind_; }

private:
    CCameraTaskEngine& task_;
    CameraAnalyserKind kind_;
};

// camsalv's choice and tables with the scripted analysers.
const CameraProgramProfile& ScriptedProgram();

// Byte i of the planted source image.
inline uint8_t SourceByte(int64_t i) { return uint8_t((i * 167 + (i >> 10) * 13 + 5) & 0xFF); }

class CameraTask {
public:
    // The image holds the SourceByte pattern, or is all zeros when `blank`.
    explicit CameraTask(int64_t imageSize = 1310720,
                        const CameraFixedValues& fixed = DefaultCameraFixedValues(), bool blank = false);
    ~CameraTask();

    // Fills the task record as New Task would for a method and range.
    void NewTask(uint8_t parseMethod, uint64_t start = 0, uint64_t length = 1048576);
    // Empty task files open under the task key, as a scan has them.
    CameraTaskFileSet& OpenFreshTaskFiles();
    // Plants bytes in the source image.
    void Plant(int64_t offset, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> SourceBytes(int64_t offset, int64_t length) const;
    std::string TaskFile(const std::string& name) const { return taskFolder + "/" + name; }

    fixtures::TempDir dir;
    std::string imagePath;
    std::string taskFolder;
    std::string exportRoot;
    int64_t imageSize;
    std::shared_ptr<SourceDevice> device;
    ProgressFrame frame;
    std::unique_ptr<CCameraTaskEngine> engine;
};

// A task of the real camsalv profile over a card image of `size` bytes.
struct CardTask : CameraTask {
    explicit CardTask(int64_t size = 4 << 20, bool blank = false);
    // A task of the method over the whole card, reading the shipped model table.
    void New(uint8_t method, fixtures::Codec codec, uint32_t blockSize = 4096);
    // Scans, loads and returns the listed files.
    std::vector<LoadedFileEntry> Run();
    // Exports one listed file; its path, "" when the export failed.
    std::string Export(const LoadedFileEntry& f);
};

// A task over a FAT32 card of `size` bytes (at least 33 MiB) with 512-byte clusters.
struct FatCardTask : CardTask {
    explicit FatCardTask(int64_t size);
    // Copies a local file onto the card as `name`: where its first cluster
    // lies in the image, -1 when it could not be copied.
    int64_t Copy(const std::string& local, const std::string& name);

    fixtures::FatCard fat;
};

// The lines of the task's log that hold `part`, in order.
std::vector<std::string> LinesWith(const CardTask& t, const std::string& part);

// The run fragments a scan wrote to Attr001.map, in file order, one a run.
std::vector<FragmentRecord> Fragments(CardTask& t);
// Visits them in file order without holding them.
void VisitFragments(CardTask& t, const std::function<void(const FragmentRecord&)>& visit);

// A new scan of a card with a file in its first MiB and one after it, stopped
// after its first step: one line says where, one file listed; continued from
// there to the end: both listed; continued again: only the line that the scan
// had finished. The image is only read.
void ExpectStoppedScanContinues(CardTask& t);

// The one "Sound left out" line of the export at path: its sound lay in
// another file's clusters.
void ExpectSoundOfAnotherFileLine(const CardTask& t, const std::string& path);

// A deleted MOV (H.264 at 5 fps, 16-bit PCM between its pictures) with a
// small live MP4 written over clusters that held only its sound, scanned by
// the method (the deep one by default) with the task's program: the live file is in the top class
// and comes back exact; the deleted one is below the top class at rebuild, its
// pictures come back exact, its export holds no sector of the live file and
// one line says how much of its sound lay there. The deleted one's header
// first or last: the grade does not hang on which header is rebuilt first.
void ExpectSoundUnderALiveFileLowersTheGrade(CardTask& t, bool moovFirst = false, uint8_t method = 16);

// A deleted MOV (H.264 and 16-bit PCM, its header last) whose head a live
// MP4 was written over, scanned by the deep method of the task's program: the
// live file comes back exact in the top class; the deleted one is below it,
// holds no 512 bytes of the live file anywhere, names every picture it does
// not show as recorded, and says how much of its sound lay in the live file.
void ExpectHeadUnderALiveFileExportsNoByteOfIt(CardTask& t);

// The pictures (numbers from 0, in presentation order) of the original clip
// that the export does not show at their time as recorded, decoded by one
// thread so a damaged export decodes alike on every machine.
std::set<size_t> WrongPictures(const std::string& original, const std::string& exported);
// The pictures a "Pictures lost" line names.
std::set<size_t> NamedPictures(const std::string& line);

// The clip's pictures in decoding order (the order a "Pictures lost" line
// numbers them in): where each is shown (its place in presentation order)
// and whether it is an intra picture (a key picture in these clips; ffprobe
// flags an open group's key picture as none).
struct Decoded {
    size_t shown = 0;
    bool key = false;
};
std::vector<Decoded> DecodingOrder(const std::string& clip);

}  // namespace camera_tests
