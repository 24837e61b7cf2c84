#include "camera/engine/camera_task_engine.h"

#include "camera/engine/camera_time.h"
#include "common/date_keys.h"

namespace {

const char kCreateFailed[] = "Failed to create task file and check task path";
const char kLoadFailed[] = "Failed to load task file and check task path";

}  // namespace

CCameraTaskEngine::CCameraTaskEngine(const CameraProgramProfile* profile, const CameraFixedValues& fixedValues)
    : fixed(fixedValues), profile_(profile ? profile : &CameraProgram()) {}

CCameraTaskEngine::~CCameraTaskEngine() { ReleaseAnalysers(); }

void CCameraTaskEngine::ReleaseAnalysers() {
    fileSet.reset();  // closes the open files
    for (auto& a : analysers_) a.reset();
    currentExportFile = nullptr;
    loadedFiles.clear();
    exportReadErrors.clear();
    exportCutFiles.clear();
    exportShortFiles.clear();
    exportLostPictureFiles.clear();
    CloseSourceDevice(source);
}

void CCameraTaskEngine::ResetCounters() {
    if (!fileSet) fileSet = std::make_unique<CameraTaskFileSet>(*this);
    progress.Clear();
    task.stopFlag.store(0);
}

void CCameraTaskEngine::PostStatus(uint8_t kind, uint8_t step, int32_t colour, std::string title, std::string text) {
    if (kind == kProgressLogLine && colour == kColourRed) ++redLines;
    progress.kind = kind;
    progress.step = step;
    progress.colour = colour;
    progress.title = std::move(title);
    progress.text = std::move(text);
    if (task.frameWindow)
        task.frameWindow->Send(platform::WM_TASK_PROGRESS, reinterpret_cast<uintptr_t>(&progress), 0);
}

bool CCameraTaskEngine::OpenTaskSource() {
    CloseSourceDevice(source);
    if (!task.source) {
        source.status = kSourceFailed;
        return false;
    }
    // Evidence is only read, whatever the scan may ask for later.
    OpenSourceDevice(source, *task.source, GENERIC_READ);
    return source.status == kSourceOk;
}

void CCameraTaskEngine::ExpandTaskKey() { AesExpandKey(aes, fixed.taskFileKey.data()); }

void CCameraTaskEngine::CloseTaskFiles() {
    if (fileSet) fileSet->CloseFiles();
    CloseSourceDevice(source);
}

CameraAnalyserKind CCameraTaskEngine::AnalyserKind() const {
    return profile_->analyserFor ? profile_->analyserFor(task.parseMethod) : CameraAnalyserKind::kDefault;
}

ICameraAnalyser* CCameraTaskEngine::AnalyserOf(CameraAnalyserKind kind) const {
    return analysers_[size_t(kind)].get();
}

ICameraAnalyser* CCameraTaskEngine::TaskAnalyser(bool make) {
    const size_t k = size_t(AnalyserKind());
    if (k >= analysers_.size()) return nullptr;
    if (!analysers_[k] && make && profile_->factories[k]) analysers_[k] = profile_->factories[k](*this);
    return analysers_[k].get();
}

ICameraAnalyser* CCameraTaskEngine::TaskAnalyserOrLine(uint8_t step) {
    ICameraAnalyser* a = TaskAnalyser(true);
    if (!a)
        PostStatus(kProgressLogLine, step, kColourRed, "Error",
                   "This program has no analyser for parse method " + std::to_string(int(task.parseMethod)));
    return a;
}

int CCameraTaskEngine::StartParse() {
    ReleaseAnalysers();
    ResetCounters();
    if (!OpenTaskSource() || !fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenCreate)) {
        CloseSourceDevice(source);
        PostStatus(kProgressLogLine, kStepParse, kColourRed, "Error", kCreateFailed);
        return -1;
    }
    ExpandTaskKey();
    ICameraAnalyser* a = TaskAnalyserOrLine(kStepParse);
    return a ? a->RunParseJob() : -1;
}

void CCameraTaskEngine::LoadTask() {
    loadedFiles.clear();
    loadTally = {};
    exportReadErrors.clear();
    exportCutFiles.clear();
    exportShortFiles.clear();
    exportLostPictureFiles.clear();
    currentExportFile = nullptr;
    ResetCounters();
    CloseTaskFiles();
    if (!OpenTaskSource() || !fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenExisting)) {
        CloseTaskFiles();
        PostStatus(kProgressLogLine, kStepLoad, kColourRed, "Error", kLoadFailed);
        return;
    }
    ExpandTaskKey();
    // Files written with another key, cut short or of another program are refused
    // whole, before an analyser reads anything from them.
    if (!CheckCameraTaskFiles(*this)) {
        CloseTaskFiles();
        PostStatus(kProgressLogLine, kStepLoad, kColourRed, "Error", kLoadFailed);
        return;
    }
    if (ICameraAnalyser* a = TaskAnalyserOrLine(kStepLoad)) a->LoadResults();
    LogMaskedFiles();
}

void CCameraTaskEngine::LogMaskedFiles() {
    const LoadTally& t = loadTally;
    if (t.hidden == 0) return;
    std::string classes;
    int classCount = 0;
    for (int i = 0; i < 6; ++i) {
        if (!(t.hiddenClasses & (1u << i))) continue;
        classes += std::string(classCount++ ? ", " : "") + FileClassName(uint8_t(1u << i));
    }
    std::string text = std::to_string(t.found) + (t.found == 1 ? " file was found; " : " files were found; ");
    if (t.found == 1) text += "it is";
    else if (t.hidden == t.found) text += "all are";
    else text += std::to_string(t.hidden) + (t.hidden == 1 ? " is" : " are");
    if (classCount == 0)  // class bits a damaged record gives name no class
        text += " in no class the File Mask shows and not listed";
    else
        text += (classCount == 1 ? " in a class" : " in classes") + std::string(" the File Mask hides (") + classes +
                ") and not listed";
    PostStatus(kProgressLogLine, kStepLoad, kColourNormal, "Load", text);
}

int CCameraTaskEngine::ContinueParse() {
    ResetCounters();
    // Only a parsed or loaded task has its files and source open; the load that
    // follows a continue says why when they are not.
    if (!fileSet->AllOpen() || !source.IsOpen()) return 0;
    ICameraAnalyser* a = TaskAnalyserOrLine(kStepParse);
    return a ? a->RunContinueJob() : 0;
}

int CCameraTaskEngine::ReadTaskInfo(const std::string& folder) {
    ResetCounters();
    auto& f = fileSet->File(CameraTaskFileSet::kAttr001);
    f.Close();
    if (!fileSet->OpenFile(CameraTaskFileSet::kAttr001, folder, CameraTaskFileSet::kOpenExisting)) return 0;
    uint8_t buf[kCameraHeaderSize] = {};
    // A header cut short is not a task: its range and settings would be zeros.
    if (!f.Seek(0) || f.Read(buf, kCameraHeaderSize) != kCameraHeaderSize) {
        f.Close();
        return 0;
    }
    const CameraTaskHeader h = CameraTaskHeader::Unpack(buf);
    // A damaged header is refused whole: the task keeps what it had.
    if (const std::string fault = h.Fault(); !fault.empty()) {
        f.Close();
        PostStatus(kProgressLogLine, kStepLoad, kColourRed, "Error",
                   "The task file is corrupted: " + CameraTaskFileSet::FileName(CameraTaskFileSet::kAttr001) +
                       " header: " + fault);
        return 0;
    }
    h.ApplyTo(task, settings);
    return 1;
}

int CCameraTaskEngine::CheckSourceDevice(const SourceDevice* device) {
    SourceHandle probe;
    if (device) OpenSourceDevice(probe, *device, GENERIC_READ);
    if (!device || probe.status != kSourceOk)
        PostStatus(kProgressLogLine, kStepNone, kColourRed, "Error", "Failed to access the source device");
    CloseSourceDevice(probe);
    return 0;
}

std::string CCameraTaskEngine::FormatFileDateTime(uint64_t seconds) const { return FormatMp4DateTime(seconds); }

std::string CCameraTaskEngine::FormatFileDate(uint32_t seconds) const { return FormatMp4Date(seconds); }

std::string CCameraTaskEngine::FormatDateKey(uint32_t key) { return ::FormatDateKey(key); }

void CCameraTaskEngine::AddLoadedFile(const LoadedFileEntry& entry) {
    loadedFiles.emplace(Mp4DateNumber(entry.startTime), entry);
}

bool CCameraTaskEngine::PassesFileMask(uint8_t fileClass) {
    loadTally.found += 1;
    if (fileClass & fileStateMask) return true;
    loadTally.hidden += 1;
    loadTally.hiddenClasses |= fileClass;
    return false;
}

int32_t CCameraTaskEngine::ReadSource(uint64_t offset, void* buffer, int32_t length) {
    if (offset > uint64_t(INT64_MAX)) {
        source.status = kSourceFailed;
        return source.status;
    }
    return ReadDeviceBytes(source, task.source.get(), int64_t(offset), buffer, length);
}
