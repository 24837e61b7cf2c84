// Makes the model signature data file of camsalv and recsalv from its readable
// table:
//   make_camera_models <table.txt> <out.dat>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "camera/engine/camera_settings.h"
#include "common/aes.h"
#include "common/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutLE16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void PutLE32(Bytes& b, uint32_t v) {
    PutLE16(b, v & 0xFFFF);
    PutLE16(b, v >> 16);
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "make_camera_models: %s\n", why.c_str());
    return 1;
}

std::vector<int> MethodRows(std::istringstream& words) {
    std::vector<int> methods;
    std::string range;
    while (words >> range) {
        const auto dash = range.find('-');
        const int from = std::stoi(range.substr(0, dash));
        const int to = dash == std::string::npos ? from : std::stoi(range.substr(dash + 1));
        for (int m = from; m <= to; ++m) methods.push_back(m);
    }
    return methods;
}

// The signature strings of some method rows of each program.
struct Group {
    std::vector<int> methods[2];                   // camsalv's rows (block 1), recsalv's (block 2)
    std::map<int, std::vector<Bytes>> signatures;  // stream code -> strings
    bool longestFirst = false;                     // an "order longest-first" line came with them
    bool HasRows() const { return !methods[0].empty() || !methods[1].empty(); }
};

// One enciphered table: head, the two sample signatures, then a record per
// method row of the block and codec with that codec's signature strings.
Bytes MakeTable(int block, std::vector<Group>& groups, std::map<int, Bytes>& sample, const CameraFixedValues& fixed) {
    Bytes table(32, 0);
    const uint32_t h264At = uint32_t(table.size());
    table.insert(table.end(), sample[2].begin(), sample[2].end());
    const uint32_t h265At = uint32_t(table.size());
    table.insert(table.end(), sample[3].begin(), sample[3].end());
    const uint32_t recordsAt = uint32_t(table.size());
    for (Group& g : groups)
        for (int m : g.methods[block])
            for (int code : {2, 3}) {
                Bytes r;
                PutLE32(r, 0);
                PutLE16(r, uint32_t(m));
                PutLE16(r, uint32_t(code));
                PutLE16(r, uint32_t(g.signatures[code].size()));
                for (const Bytes& s : g.signatures[code]) {
                    PutLE16(r, uint32_t(s.size()));
                    r.insert(r.end(), s.begin(), s.end());
                }
                if (r.size() % 2) r.push_back(0);
                WriteLE32(r.data(), uint32_t(r.size()));
                table.insert(table.end(), r.begin(), r.end());
            }
    WriteLE32(&table[0], recordsAt);
    WriteLE32(&table[4], uint32_t(table.size()) - recordsAt);
    WriteLE32(&table[8], h264At);
    WriteLE16(&table[12], uint16_t(sample[2].size()));
    WriteLE32(&table[14], h265At);
    WriteLE16(&table[18], uint16_t(sample[3].size()));
    table.resize((table.size() + 15) / 16 * 16, 0);
    AesContext ctx;
    AesExpandKey(ctx, fixed.modelTableKey.data());
    for (size_t i = 0; i < table.size(); i += 16) AesEncryptBlock(ctx, &table[i], &table[i]);
    return table;
}

// The byte strings of a signature line: a word "{a,b,c}" stands for each of
// its values in turn, so one line may give several strings; the same word twice
// in a line takes the same value in both places. Empty on a bad word.
std::vector<Bytes> ExpandSignature(std::istringstream& words) {
    std::vector<std::string> line;
    for (std::string w; words >> w;) line.push_back(w);
    // The distinct choice words and their values.
    std::vector<std::string> choices;
    std::vector<std::vector<uint8_t>> values;
    std::vector<int> choiceOf(line.size(), -1);
    std::vector<uint8_t> fixedByte(line.size(), 0);
    for (size_t i = 0; i < line.size(); ++i) {
        const std::string& w = line[i];
        const bool choice = w.size() > 2 && w.front() == '{' && w.back() == '}';
        std::vector<uint8_t> bytes;
        std::istringstream parts(choice ? w.substr(1, w.size() - 2) : w);
        for (std::string part; std::getline(parts, part, ',');) {
            const bool hex = part.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (part.empty() || part.size() > 2 || !hex) return {};
            bytes.push_back(uint8_t(std::stoul(part, nullptr, 16)));
        }
        if (bytes.empty() || (!choice && bytes.size() != 1)) return {};
        if (!choice) {
            fixedByte[i] = bytes[0];
            continue;
        }
        const auto known = std::find(choices.begin(), choices.end(), w);
        choiceOf[i] = int(known - choices.begin());
        if (known == choices.end()) {
            choices.push_back(w);
            values.push_back(bytes);
        }
    }
    std::vector<Bytes> out;
    std::vector<size_t> pick(choices.size(), 0);
    while (true) {
        Bytes b;
        for (size_t i = 0; i < line.size(); ++i)
            b.push_back(choiceOf[i] < 0 ? fixedByte[i] : values[size_t(choiceOf[i])][pick[size_t(choiceOf[i])]]);
        out.push_back(std::move(b));
        size_t k = 0;
        while (k < pick.size() && ++pick[k] == values[k].size()) pick[k++] = 0;
        if (k == pick.size()) return out;
    }
}

// The deep scan takes the first string that matches a run, so the longer of two
// strings that begin alike must come first: longest first (in file order among
// equals), each string once.
void OrderLongestFirst(std::vector<Bytes>& strings) {
    std::vector<Bytes> unique;
    for (Bytes& s : strings)
        if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(std::move(s));
    std::stable_sort(unique.begin(), unique.end(), [](const Bytes& a, const Bytes& b) { return a.size() > b.size(); });
    strings = std::move(unique);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: make_camera_models <table.txt> <out.dat>");
    std::ifstream in(argv[1]);
    if (!in) return Fail(std::string("cannot read ") + argv[1]);
    std::map<int, Bytes> sample;  // stream code -> bytes
    // The methods lines after signature lines give the rows of those signatures.
    std::vector<Group> groups;
    Group pending;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream words(line);
        std::string what;
        if (!(words >> what) || what[0] == '#') continue;
        if (what == "order") {
            std::string how;
            if (!(words >> how) || how != "longest-first")
                return Fail("line " + std::to_string(lineNo) + ": not understood");
            pending.longestFirst = true;
            continue;
        }
        if (what == "methods" || what == "recorder-methods") {
            const std::vector<int> rows = MethodRows(words);
            std::vector<int>& into = pending.methods[what == "methods" ? 0 : 1];
            into.insert(into.end(), rows.begin(), rows.end());
            continue;
        }
        std::string codec;
        words >> codec;
        const int code = codec == "h264" ? 2 : codec == "h265" ? 3 : 0;
        if (code == 0) return Fail("line " + std::to_string(lineNo) + ": unknown codec");
        const std::vector<Bytes> strings = ExpandSignature(words);
        if (strings.empty() || strings[0].empty()) return Fail("line " + std::to_string(lineNo) + ": not understood");
        if (what == "sample" && strings.size() == 1) {
            sample[code] = strings[0];
        } else if (what == "signature" && strings[0].size() % 2 == 0) {
            if (pending.HasRows()) {
                groups.push_back(std::move(pending));
                pending = Group{};
            }
            auto& into = pending.signatures[code];
            into.insert(into.end(), strings.begin(), strings.end());
        } else {
            return Fail("line " + std::to_string(lineNo) + ": not understood");
        }
    }
    if (!pending.HasRows()) return Fail("signatures without methods lines after them");
    groups.push_back(std::move(pending));
    for (Group& g : groups)
        if (g.longestFirst)
            for (auto& [code, strings] : g.signatures) OrderLongestFirst(strings);
    // The table area: each block a u32 length and its table, camsalv's first.
    const CameraFixedValues& fixed = DefaultCameraFixedValues();
    Bytes file(size_t(fixed.modelTableOffset) + 208, 0);
    for (int block : {0, 1}) {
        const Bytes table = MakeTable(block, groups, sample, fixed);
        PutLE32(file, uint32_t(table.size()));
        file.insert(file.end(), table.begin(), table.end());
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return out ? 0 : Fail(std::string("cannot write ") + argv[2]);
}
