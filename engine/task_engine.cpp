/*
 * Runs the lifecycle of one recovery task. StartParse creates fresh task files and runs the
 * analyser, LoadTask reopens existing files and loads their recordings, ContinueParse rereads the
 * saved header and resumes, and CloseTask tears everything down. Each path opens the source device
 * and the task store before expanding the AES key schedule, and only then hands control to the
 * analyser chosen from the slot table by the head's video type. Analyser objects are made on first
 * use and dropped along with the store.
 */
#include "engine/task_engine.h"

#include <algorithm>
#include <climits>
#include <cstdio>

CTaskEngine::CTaskEngine(const AnalyserSlotTable* slots) : slotTable_(slots) {}

CTaskEngine::~CTaskEngine() { CloseTask(); }

void CTaskEngine::CopyTaskRecord(const TaskRecord& record) {
    head = record;
    // A copied record starts a fresh scan: any pending stop is cleared and the resume point goes
    // back to the start of the range.
    head.stopFlag.store(0);
    head.resumePosition = record.startOffset;
}

void CTaskEngine::SendStatus() {
    // The status is passed by address; with no frame window nothing is sent and log lines are
    // dropped.
    if (head.frameWindow)
        head.frameWindow->Send(platform::WM_TASK_PROGRESS, reinterpret_cast<uintptr_t>(&status), 0);
}

void CTaskEngine::LogLine(const std::string& text) {
    status.kind = kStatusLog;
    status.text = text;
    SendStatus();
}

void CTaskEngine::LogFailure(const std::string& text) {
    // The flag is set for this one send only and cleared afterwards, so later lines are not marked
    // as failures.
    status.failure = true;
    LogLine(text);
    status.failure = false;
}

void CTaskEngine::LogCorruptTask(const std::string& detail) { LogLine("The task file is corrupted: " + detail); }

int64_t CTaskEngine::RangeEnd() {
    int64_t end = 0;
    // A negative length counts as 0 and an overflowing sum saturates: start INT64_MAX - 10 with
    // length 100 gives INT64_MAX, which the source size then cuts.
    if (__builtin_add_overflow(head.startOffset, std::max<int64_t>(head.length, 0), &end)) end = INT64_MAX;
    const int64_t size = GetSourceFileSize(source);
    // A size of 0 or less is taken as unknown and leaves the uncut end.
    return size > 0 ? std::min(end, size) : end;
}

void CTaskEngine::ResetStatus() {
    // The store is made here when missing because CloseTask and DeleteAnalysers release it, and
    // every entry operation uses it afterwards.
    if (!store) store = std::make_unique<CTaskMapStore>(*this);
    status.Clear();
    head.stopFlag.store(0);
}

void CTaskEngine::ComputeKeySchedule() { AesExpandKey(aes, settings.taskKey.data()); }

bool CTaskEngine::OpenTaskSource() {
    CloseSourceDevice(source);
    if (!head.sourceDevice) {
        source.status = kSourceFailed;
        return false;
    }
    OpenSourceDevice(source, *head.sourceDevice, GENERIC_READ);
    return source.status == kSourceOk;
}

void CTaskEngine::StartParse() {
    // CloseTask also destroys the store, so ResetStatus must run next to recreate it before store
    // is used below.
    CloseTask();
    ResetStatus();
    status.parsing = 1;
    if (!OpenTaskSource() || !store->OpenTaskFiles(CTaskMapStore::kOpenCreate)) {
        LogLine("Failed to create task file and check task path");
        return;
    }
    // The key schedule is expanded only after both opens succeed and before the analyser touches
    // any record.
    ComputeKeySchedule();
    if (CDvrAnalyser* a = TaskAnalyser(true)) a->Run();
}

int CTaskEngine::LoadTask() {
    files.clear();
    // The tallies and export maps are cleared first, so LogHiddenRecordings and the report
    // describe this load alone.
    loadTally = {};
    exportReadErrors.clear();
    exportMissingFrames.clear();
    ResetStatus();
    store->CloseFiles();
    CloseSourceDevice(source);
    if (!OpenTaskSource() || !store->OpenTaskFiles(CTaskMapStore::kOpenExisting)) {
        files.clear();
        LogLine("Failed to load task file and check task path");
        return 0;
    }
    ComputeKeySchedule();
    CDvrAnalyser* a = TaskAnalyser(true);
    if (!a) return 0;
    const int result = a->Load();
    // Hidden counts are logged whatever Load returned, and its result is passed back unchanged.
    LogHiddenRecordings();
    return result;
}

namespace {

// "5 recordings were found; 2 are smaller ..." or "...; all are smaller ...".
std::string HiddenText(int64_t found, int64_t hidden, const char* one, const char* many, const std::string& rest) {
    // With found 5 and hidden 2 this gives "5 recordings were found; 2 are" followed by rest;
    // found 1 gives "it is", and hidden equal to found gives "all are".
    std::string text = std::to_string(found) + (found == 1 ? " recording was found; " : " recordings were found; ");
    if (found == 1) text += std::string("it ") + one;
    else if (hidden == found) text += std::string("all ") + many;
    else text += std::to_string(hidden) + " " + (hidden == 1 ? one : many);
    return text + rest;
}

}  // namespace

void CTaskEngine::LogHiddenRecordings() {
    const LoadTally& t = loadTally;
    if (t.belowMinSize > 0)
        LogLine(HiddenText(t.found, t.belowMinSize, "is", "are",
                           " smaller than the FileSize>= setting (" + std::to_string(settings.minFileSize) +
                               " bytes) and not listed"));
    if (t.outsideMask > 0)
        LogLine(HiddenText(t.found, t.outsideMask, "lies", "lie",
                           " outside the time ranges of the File Mask and are not listed"));
}

int CTaskEngine::ContinueParse() {
    ResetStatus();
    // The head takes its parameters, including the resume position, from the folder's saved header
    // before the analyser continues.
    if (!ReadTaskInfo(head.taskFolder)) return 0;
    status.parsing = 1;
    if (CDvrAnalyser* a = TaskAnalyser(true)) return a->Continue();
    return 0;
}

int CTaskEngine::ReadTaskInfo(const std::string& folder) {
    ResetStatus();
    // Always the header of the folder given, whatever task is open.
    platform::TaskFile f;
    if (!f.Open(platform::JoinPath(folder, CTaskMapStore::FileName(CTaskMapStore::kAttr001)),
                platform::TaskFile::ModeRead))
        return 0;
    uint8_t buf[kTaskHeaderSize] = {};
    // A cut header would give a task of zeros.
    const bool whole = f.Read(buf, kTaskHeaderSize) == kTaskHeaderSize;
    TaskHeader h = TaskHeader::Unpack(buf);
    // A damaged header is refused whole; the head keeps the task it describes.
    const std::string fault = whole ? h.Fault() : "cut short";
    if (!fault.empty()) {
        LogCorruptTask(CTaskMapStore::FileName(CTaskMapStore::kAttr001) + " header: " + fault);
        return 0;
    }
    // Only header fields are replaced; the head's source device and task folder stay as they were.
    head.parseType = h.parseType;
    head.videoType = h.videoType;
    head.blockSize = h.blockSize;
    head.startOffset = h.startOffset;
    head.length = h.length;
    head.resumePosition = h.resumePosition;
    head.selectionOffset = h.selectionOffset;
    head.fileType = h.fileType;
    return 1;
}

void CTaskEngine::CloseTask() {
    status.parsing = 0;
    detectionHits.fill(0);
    detectionResults.clear();
    fileMask.clear();
    if (store) store->CloseFiles();
    CloseSourceDevice(source);
    currentFile = nullptr;
    files.clear();
    exportReadErrors.clear();
    exportMissingFrames.clear();
    // DeleteAnalysers also releases the store, so the next entry operation recreates it through
    // ResetStatus.
    DeleteAnalysers();
}

bool CTaskEngine::OpenSource(const SourceDevice& device) {
    CloseSourceDevice(source);
    OpenSourceDevice(source, device, GENERIC_READ);
    return source.status == kSourceOk;
}

int CTaskEngine::OpenSourceAndTaskFiles(CTaskMapStore::OpenMode mode) {
    if (!store) store = std::make_unique<CTaskMapStore>(*this);
    if (!OpenTaskSource()) return 0;
    if (!store->OpenTaskFiles(mode)) return 0;
    // Returns 1 only when both opens succeeded and the key schedule is ready; a failed open
    // returns 0 before the schedule is recomputed.
    ComputeKeySchedule();
    return 1;
}

void CTaskEngine::CloseFiles() {
    if (store) store->CloseFiles();
    CloseSourceDevice(source);
}

void CTaskEngine::UpdateTimeRange(uint32_t start, uint32_t end) {
    // Zero bounds and a start with all bits set are ignored. An earliest of 0 means no start has
    // been seen yet, so starts of 100 and then 50 leave it at 50.
    if (start == 0 || end == 0 || start == 0xFFFFFFFFu) return;
    status.earliest = status.earliest == 0 ? start : std::min(status.earliest, start);
    status.latest = std::max(status.latest, end);
}

std::string CTaskEngine::FormatDateKey(uint64_t key) { return ::FormatDateKey(key); }

CDvrAnalyser* CTaskEngine::SlotObject(int slot, bool make) {
    if (slot < 0 || slot >= kAnalyserSlotCount) return nullptr;
    // Nothing is made without a table, or when the slot's row has no factory; the pointer then
    // stays null.
    if (!slots_[slot] && make && slotTable_ && (*slotTable_)[slot].make)
        slots_[slot] = (*slotTable_)[slot].make(*this);
    return slots_[slot].get();
}

CDvrAnalyser* CTaskEngine::TaskAnalyser(bool make) { return SlotObject(SlotForVideoType(head.videoType), make); }

std::string CTaskEngine::FormatFileTime(uint32_t time) const {
    int slot = SlotForVideoType(head.videoType);
    if (slot < 0 || !slotTable_) return {};
    const AnalyserSlot& row = (*slotTable_)[slot];
    // A formatter that takes the parse type wins over the plain one; with neither, the text is
    // empty.
    if (row.modeTimeText) return row.modeTimeText(head.parseType, time);
    return row.timeText ? row.timeText(time) : std::string();
}

std::string CTaskEngine::FormatFileDate(uint32_t time) const {
    int slot = SlotForVideoType(head.videoType);
    if (slot < 0 || !slotTable_) return {};
    const AnalyserSlot& row = (*slotTable_)[slot];
    if (row.modeDateText) return row.modeDateText(head.parseType, time);
    return row.dateText ? row.dateText(time) : std::string();
}

int CTaskEngine::IsSameRecording(uint32_t fileStart, uint32_t clipEnd) {
    int slot = SlotForVideoType(head.videoType);
    if (slot < 0) return 0;
    // Without a slot the answer is 0, while a slot with no test of its own treats the two times as
    // one recording.
    if (!slotTable_ || !(*slotTable_)[slot].isSameRecording) return 1;
    return (*slotTable_)[slot].isSameRecording(*this, fileStart, clipEnd);
}

int CTaskEngine::ReadPreviewStream(const ClipFileRecord* file, uint64_t offset, uint8_t* buffer, int32_t length) {
    if (!file || !buffer || length <= 0) return 0;
    if (CDvrAnalyser* a = TaskAnalyser(true)) a->ReadStream(*file, offset, buffer, length);
    return 0;
}

void CTaskEngine::CreateAllAnalysers() {
    if (!store) store = std::make_unique<CTaskMapStore>(*this);
    // Makes an object for every slot the table can build; slots without a factory stay empty.
    for (int s = 0; s < kAnalyserSlotCount; ++s) SlotObject(s, true);
}

void CTaskEngine::DeleteAnalysers() {
    store.reset();
    for (auto& s : slots_) s.reset();
}
