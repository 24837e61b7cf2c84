/*
 * Renders the loaded task as an HTML page of tables through CHtmlTableWriter. The page holds the
 * task parameters from the head and source device, totals over the loaded file map and one row per
 * recording, followed by optional tables for read errors and missing frames. Each section begins
 * its own table and fills its cells column by column before WriteRow. WriteTaskReport opens the
 * writer, calls the sections in that order and judges success only after Close.
 */
#include <cinttypes>
#include <cstdio>

#include "common/html_report.h"
#include "engine/task_engine.h"
#include "common/text_utils.h"

namespace {

// Formats with the PRId64 macro so a 64-bit value prints in full on any platform; 32 bytes hold
// the 20 characters of INT64_MIN plus the terminator.
std::string I64(int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, v);
    return buf;
}

// The header argument is passed to WriteRow; every two-column section passes 1 only for its first
// Name/Description row.
void Row2(CHtmlTableWriter& w, const std::string& a, const std::string& b, int header = 0) {
    w.AddCell(0, a);
    w.AddCell(1, b);
    w.WriteRow(header);
}

// Header values come from a task file; keep the sums inside 64 bits.
int64_t Clamp64(__int128 v) {
    // A sum of two int64 values taken in 128 bits can pass either limit; it saturates rather than
    // wraps, so INT64_MAX + 1 comes back as INT64_MAX.
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return int64_t(v);
}

}  // namespace

void CTaskEngine::WriteReportTaskInfo(CHtmlTableWriter& w) {
    w.BeginTable(2, "TaskInfo", "LEFT");
    Row2(w, "Name", "Description", 1);
    const SourceDevice* d = head.sourceDevice.get();
    // Without a source device every device row still appears, with an empty name and serial,
    // number #-1 and a size of 0.
    Row2(w, "Name", d ? AnsiToString(d->name.data(), int(d->name.size())) : "");
    Row2(w, "Serial", d ? AnsiToString(d->serial.data(), int(d->serial.size())) : "");
    // Appended rather than "text" + string: g++ 12 warns falsely (-Wrestrict) on that form.
    Row2(w, "Number", std::string("#").append(std::to_string(d ? d->number : -1)));
    Row2(w, "Size", FormatByteSize(d ? d->size : 0));
    Row2(w, "Type", DvrSystemName(head.videoType));
    Row2(w, "Analysis",
         std::string("[").append(std::to_string(head.parseType)).append("] ").append(AnalysisModeName(head.parseType)));
    // Start and End are shown in 512-byte sectors, so a start offset of 1048576 prints as 2048.
    Row2(w, "Start", I64(head.startOffset / 512));
    // Start and length are added in 128 bits before dividing, so a length near INT64_MAX cannot
    // overflow; the quotient is then clamped to 64 bits.
    Row2(w, "End", I64(Clamp64((__int128(head.startOffset) + head.length) / 512)));
}

void CTaskEngine::WriteReportResult(CHtmlTableWriter& w) {
    std::vector<int> channels;
    // Sizes are summed in 128 bits because many recordings near the int64 limit could overflow;
    // the total is clamped only when it is formatted.
    __int128 total = 0;
    for (const auto& [key, f] : files) {
        if (channels.empty() || channels.back() != f.channel) channels.push_back(f.channel);
        total += f.totalSize;
    }
    std::string list;
    for (int c : channels) list.append("[").append(std::to_string(c)).append("] ");
    w.BeginTable(2, "Result", "LEFT");
    Row2(w, "Name", "Description", 1);
    Row2(w, "Channels", std::to_string(channels.size()));
    Row2(w, "Channel", list);
    Row2(w, "Files", I64(int64_t(files.size())));
    Row2(w, "Size", FormatByteSize(Clamp64(total)));
}

void CTaskEngine::WriteReportFiles(CHtmlTableWriter& w) {
    w.BeginTable(5, "File Information", "LEFT");
    const char* const heads[5] = {"Index", "Channel", "Size", "Start Date", "End Date"};
    for (int i = 0; i < 5; ++i) w.AddCell(i, heads[i]);
    w.WriteRow(1);
    // Indexes count from 1 in file-map order, which is the same order the error and missing-frame
    // tables walk to refer back to these rows.
    int index = 1;
    for (const auto& [key, f] : files) {
        w.AddCell(0, std::to_string(index++));
        w.AddCell(1, std::to_string(f.channel));
        w.AddCell(2, FormatByteSize(f.totalSize));
        w.AddCell(3, FormatFileTime(f.startTime));
        w.AddCell(4, FormatFileTime(f.endTime));
        w.WriteRow(0);
    }
}

// The recordings whose export could not read part of the source, by their
// index in the file table; no table when there are none.
void CTaskEngine::WriteReportReadErrors(CHtmlTableWriter& w) {
    if (exportReadErrors.empty()) return;
    w.BeginTable(3, "Exported With Read Errors", "LEFT");
    const char* const heads[3] = {"Index", "State", "Unreadable Bytes Written As Zeros"};
    for (int i = 0; i < 3; ++i) w.AddCell(i, heads[i]);
    w.WriteRow(1);
    int index = 1;
    for (const auto& [key, f] : files) {
        // Error entries are keyed by a recording's run offset rather than by its file-map key.
        const auto errors = exportReadErrors.find(f.runOffset);
        if (errors != exportReadErrors.end()) {
            w.AddCell(0, std::to_string(index));
            w.AddCell(1, "Exported with read errors");
            w.AddCell(2, UnreadableRangesText(errors->second));
            w.WriteRow(0);
        }
        // The index advances for every file, listed or not, so it stays equal to that file's row
        // number in File Information.
        ++index;
    }
}

// The exported recordings with stretches of missing frames, one row a stretch, by
// their index in the file table; no table when there are none.
void CTaskEngine::WriteReportMissingFrames(CHtmlTableWriter& w) {
    if (exportMissingFrames.empty()) return;
    w.BeginTable(2, "Frames Missing", "LEFT");
    w.AddCell(0, "Index");
    w.AddCell(1, "Missing");
    w.WriteRow(1);
    int index = 1;
    for (const auto& [key, f] : files) {
        const auto missing = exportMissingFrames.find(f.runOffset);
        if (missing != exportMissingFrames.end()) {
            // A recording with several stretches gets one row per line, each repeating the same
            // index.
            for (const std::string& line : missing->second) {
                w.AddCell(0, std::to_string(index));
                w.AddCell(1, line);
                w.WriteRow(0);
            }
        }
        ++index;
    }
}

int CTaskEngine::WriteTaskReport(const std::string& path) {
    CHtmlTableWriter w;
    if (!w.Open(path)) {
        LogLine("Failed to create report file and check task path");
        return 0;
    }
    WriteReportTaskInfo(w);
    WriteReportResult(w);
    WriteReportFiles(w);
    WriteReportReadErrors(w);
    WriteReportMissingFrames(w);
    // The failure flag is read only after every section has written and the writer is closed.
    w.Close();
    // A page cut short by a write error is not a report.
    if (!w.WriteFailed()) return 1;
    LogLine("Failed to create report file and check task path");
    return 0;
}
