#include <cinttypes>
#include <cstdio>

#include "camera/engine/camera_task_engine.h"
#include "common/html_report.h"
#include "common/text_utils.h"

namespace {

const char kReportFailed[] = "Failed to create report file and check task path";

std::string U64(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    return buf;
}

// FormatByteSize takes a signed count; sizes from task files may not fit it.
std::string ByteSizeText(unsigned __int128 bytes) {
    return FormatByteSize(bytes > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bytes));
}

void Row(CHtmlTableWriter& w, const std::string& name, const std::string& value, int header = 0) {
    w.AddCell(name);
    w.AddCell(value);
    w.WriteRow(header);
}

std::string StreamCodeText(uint8_t code) {
    if (code == 2) return "H264";
    if (code == 3) return "H265";
    return "Unknown";
}

// "#n", built by appending: g++ 12 at -O3 takes "#" + std::to_string(n) for an
// overlapping copy and warns.
std::string NumberText(int n) {
    std::string text = "#";
    text += std::to_string(n);
    return text;
}

// A table of the exported files `marked` holds, by their index in the file
// table: `state` and what `detail` makes of the mark; no table when none is.
template <typename Mark, typename Detail>
void WriteMarkedFiles(CHtmlTableWriter& w, const LoadedFileMap& files, const std::map<uint64_t, Mark>& marked,
                      const char* title, const char* detailHead, const char* state, Detail detail) {
    if (marked.empty()) return;
    w.BeginTable(3, title, 1, 100, "LEFT");
    for (const char* head : {"Index", "State", detailHead}) w.AddCell(head);
    w.WriteRow(1);
    uint64_t index = 1;
    for (const auto& [key, f] : files) {
        const auto mark = marked.find(f.recordOffset);
        if (mark != marked.end()) {
            w.AddCell(U64(index));
            w.AddCell(state);
            w.AddCell(detail(mark->second));
            w.WriteRow(0);
        }
        ++index;
    }
}

}  // namespace

void CCameraTaskEngine::WriteReportTaskInfo(CHtmlTableWriter& w) {
    const SourceDevice* d = task.source.get();
    const CameraProgramProfile& p = Profile();
    unsigned __int128 total = 0;
    for (const auto& [key, f] : loadedFiles) total += f.size;

    w.BeginTable(2, "TaskInfo", 1, 100, "LEFT");
    Row(w, "Name", "Description", 1);
    Row(w, "DeviceName", d ? AnsiToString(d->name.data(), int(d->name.size())) : "");
    Row(w, "DeviceSerial", d ? AnsiToString(d->serial.data(), int(d->serial.size())) : "");
    Row(w, "DeviceNumber", NumberText(d ? d->number : -1));
    Row(w, "DeviceType", p.deviceTypeName ? p.deviceTypeName(task.deviceType) : "");
    Row(w, "StreamCode", StreamCodeText(task.streamCode));
    Row(w, "ParseMethod", p.parseMethodName ? p.parseMethodName(task.parseMethod) : "");
    Row(w, "StartSectors", U64(task.start / 512));
    Row(w, "EndSectors", U64(uint64_t(((unsigned __int128)task.start + task.length) / 512)));
    Row(w, "BlockSize", std::to_string(task.blockSize));
    Row(w, "DeviceSize", FormatByteSize(d ? d->size : 0));
    Row(w, "Files", U64(loadedFiles.size()));
    Row(w, "Size", ByteSizeText(total));
}

void CCameraTaskEngine::WriteReportFiles(CHtmlTableWriter& w) {
    w.BeginTable(4, "File Information", 1, 100, "LEFT");
    for (const char* head : {"Index", "Size", "Start Date", "End Date"}) w.AddCell(head);
    w.WriteRow(1);
    uint64_t index = 1;
    for (const auto& [key, f] : loadedFiles) {
        w.AddCell(U64(index++));
        w.AddCell(ByteSizeText(f.size));
        w.AddCell(FormatFileDateTime(f.startTime));
        w.AddCell(FormatFileDateTime(f.endTime));
        w.WriteRow(0);
    }
}

// The files whose export could not read part of the source, by their index in
// the file table; no table when there are none.
void CCameraTaskEngine::WriteReportReadErrors(CHtmlTableWriter& w) {
    WriteMarkedFiles(w, loadedFiles, exportReadErrors, "Exported With Read Errors", "Unreadable Bytes Written As Zeros",
                     "Exported with read errors",
                     [](const std::vector<UnreadableRange>& ranges) { return UnreadableRangesText(ranges); });
}

// The files exported cut short by the end of the source, with the bytes they miss.
void CCameraTaskEngine::WriteReportCutFiles(CHtmlTableWriter& w) {
    WriteMarkedFiles(w, loadedFiles, exportCutFiles, "Cut By The End Of The Source", "Missing Bytes",
                     "Exported cut by the end of the source", [](uint64_t missing) {
                         return U64(missing) + " bytes of the file lie past the end of the source and are missing";
                     });
}

// The files exported cut short where the card goes on, with the bytes they miss.
void CCameraTaskEngine::WriteReportShortFiles(CHtmlTableWriter& w) {
    WriteMarkedFiles(w, loadedFiles, exportShortFiles, "Cut Short On The Card", "Missing Bytes", "Exported cut short",
                     [](const std::string& missing) { return missing + " bytes of the file are missing"; });
}

// The files exported with pictures that may not be as recorded, named.
void CCameraTaskEngine::WriteReportLostPictures(CHtmlTableWriter& w) {
    WriteMarkedFiles(w, loadedFiles, exportLostPictureFiles, "Pictures Lost", "Pictures",
                     "Exported with pictures lost", [](const std::string& text) { return text; });
}

bool CCameraTaskEngine::WriteTaskReport(const std::string& path) {
    CHtmlTableWriter w;
    if (!w.Open(path)) {
        PostStatus(kProgressLogLine, kStepNone, kColourRed, "Error", kReportFailed);
        return false;
    }
    WriteReportTaskInfo(w);
    WriteReportFiles(w);
    WriteReportReadErrors(w);
    WriteReportCutFiles(w);
    WriteReportShortFiles(w);
    WriteReportLostPictures(w);
    w.Close();
    // A page cut short by a write error is not a report.
    if (!w.WriteFailed()) return true;
    PostStatus(kProgressLogLine, kStepNone, kColourRed, "Error", kReportFailed);
    return false;
}
