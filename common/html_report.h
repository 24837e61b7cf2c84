#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/task_file.h"

// One HTML page of captioned tables, written as UTF-16LE with a byte-order mark.
// Every cell text is HTML-escaped. Results: 1 done, 0 refused.
class CHtmlTableWriter {
public:
    CHtmlTableWriter() = default;
    ~CHtmlTableWriter();
    CHtmlTableWriter(const CHtmlTableWriter&) = delete;
    CHtmlTableWriter& operator=(const CHtmlTableWriter&) = delete;

    // Creates (truncates) the file and writes the mark and the page head; 0 when it cannot be created.
    int Open(const std::string& path);
    // Width 100 %, border 1.
    int BeginTable(int columns, const std::string& caption, const std::string& alignment);
    int BeginTable(int columns, const std::string& caption, int border, int widthPercent, const std::string& alignment);
    // Appends the text when index < column count; the index only gates.
    int AddCell(int index, const std::string& text);
    // Appends the text while the row has fewer cells than the table has columns.
    int AddCell(const std::string& text);
    // Writes the row's cells, as header cells when header is 1, and empties the row.
    int WriteRow(int header);
    // Writes the page tail and closes the file; nothing when no page is open.
    void Close();
    // True when any write to the page failed.
    bool WriteFailed() const { return writeFailed_; }
    int RowCount() const { return rowCount_; }

    static std::string EscapeHtml(const std::string& text);
    // UTF-8 to UTF-16LE bytes; invalid bytes become U+FFFD.
    static std::string ToUtf16Le(const std::string& text);

private:
    void Put(const std::string& utf8);

    platform::TaskFile file_;
    int64_t pageState_ = -1;  // -1 no page, 0 page open
    int columns_ = 0;         // 0 no table open
    int rowCount_ = 0;
    bool writeFailed_ = false;
    std::vector<std::string> cells_;
};
