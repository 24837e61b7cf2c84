#include "common/html_report.h"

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
    if (!file_.Open(path, platform::TaskFile::ModeCreate | platform::TaskFile::ModeReadWrite)) return 0;
    pageState_ = 0;
    columns_ = 0;
    rowCount_ = 0;
    writeFailed_ = false;
    cells_.clear();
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

std::string CHtmlTableWriter::ToUtf16Le(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&](uint32_t u) {
        out.push_back(char(u & 0xFF));
        out.push_back(char((u >> 8) & 0xFF));
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            if (need && i + need <= n) {
                uint32_t v = need == 2 ? (c & 0x1Fu) : need == 3 ? (c & 0x0Fu) : (c & 0x07u);
                bool ok = true;
                for (size_t k = 1; k < need && ok; ++k) {
                    ok = (p[i + k] & 0xC0) == 0x80;
                    v = (v << 6) | (p[i + k] & 0x3Fu);
                }
                const uint32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
                if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}
