/*
 * Writes an HTML page of captioned tables as UTF-16LE: Open writes the byte-order mark and page
 * head, BeginTable starts a table, AddCell gathers a row that WriteRow flushes, and Close writes
 * the tail. Every piece passes through Put, which converts the UTF-8 text and records a failed
 * write instead of stopping. Open and the destructor both call Close, so a page left open is
 * finished first.
 */
#include "common/html_report.h"

#include "common/text_utils.h"

namespace {

const char kPageHead[] =
    "<!DOCTYPE HTML PUBLIC -//W3C//DTD HTML 3.2//EN>\n<HTML>\n<HEAD>\n <TITLE>Video Log Report</TITLE>\n</HEAD>\n"
    "<BODY BACKCOLOR=\"#FFFFFF\" TEXT=\"#000000\">\n";
const char kTableSeparator[] = "</TABLE><br>\n";
const char kPageTail[] = "</TABLE>\n</BODY>\n</HTML>";

}  // namespace

CHtmlTableWriter::~CHtmlTableWriter() { Close(); }

int CHtmlTableWriter::Open(const std::string& path) {
    Close();
    // A failed create returns before any state is reset, so pageState_ stays -1 and a later Close
    // writes nothing.
    if (!file_.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)) return 0;
    pageState_ = 0;
    columns_ = 0;
    rowCount_ = 0;
    writeFailed_ = false;
    cells_.clear();
    // FF FE marks the UTF-16LE encoding that Put writes every later piece in; a failed write of
    // the mark is only recorded.
    static const uint8_t kBom[2] = {0xFF, 0xFE};
    if (!file_.Write(kBom, 2)) writeFailed_ = true;
    Put(kPageHead);
    return 1;
}

int CHtmlTableWriter::BeginTable(int columns, const std::string& caption, const std::string& alignment) {
    return BeginTable(columns, caption, 1, 100, alignment);
}

int CHtmlTableWriter::BeginTable(int columns, const std::string& caption, int border, int widthPercent,
                                 const std::string& alignment) {
    // A positive column count means a table is still open, and the separator ends it before the
    // next one starts.
    if (columns_ > 0) Put(kTableSeparator);
    Put("<TABLE WIDTH=\"" + std::to_string(widthPercent) + "%\" BORDER=" + std::to_string(border) +
        " CELLSPACING=\"0\" ALIGN=\"" + alignment + "\">\n<CAPTION ALIGN=\"TOP\"><FONT size=\"5\">" + caption +
        "</FONT></CAPTION>\n");
    columns_ = columns;
    rowCount_ = 0;
    cells_.clear();
    return 1;
}

int CHtmlTableWriter::AddCell(int index, const std::string& text) {
    if (index < 0 || index >= columns_) return 0;
    cells_.push_back(text);
    return 1;
}

int CHtmlTableWriter::AddCell(const std::string& text) {
    if (int(cells_.size()) >= columns_) return 0;
    cells_.push_back(text);
    return 1;
}

// Header cells get a blue background with white text; the row is emptied and counted even when it
// held no cells.
int CHtmlTableWriter::WriteRow(int header) {
    std::string row = "<TR ALIGN=\"LEFT\">";
    for (const auto& cell : cells_) {
        if (header == 1)
            row += "<TH BGCOLOR=\"#5065FF\"><FONT COLOR=\"#FFFFFF\">" + EscapeHtml(cell);
        else
            row += "<TD BGCOLOR=\"#FFFFFF\">" + EscapeHtml(cell);
    }
    row += "\n";
    Put(row);
    cells_.clear();
    ++rowCount_;
    return 1;
}

void CHtmlTableWriter::Close() {
    // A pageState_ of -1 makes a second Close, such as the destructor's after an explicit one, do
    // nothing.
    if (pageState_ < 0) return;
    Put(kPageTail);
    file_.Close();
    pageState_ = -1;
    columns_ = 0;
    cells_.clear();
}

void CHtmlTableWriter::Put(const std::string& utf8) {
    if (!file_.IsOpen()) return;
    const std::string bytes = ToUtf16Le(utf8);
    if (!file_.Write(bytes.data(), int64_t(bytes.size()))) writeFailed_ = true;
}

std::string CHtmlTableWriter::EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string CHtmlTableWriter::ToUtf16Le(const std::string& text) { return Utf8ToUtf16Le(text); }
