/*
 * Runs ComputeChecksums over files written to a per-test temporary folder and compares every log
 * line the engine sends with an exact expected list. The fixture points the engine's frame window
 * at a RecordingTarget, so each log status passes through Send and is appended to lines in the
 * order it arrives. The optional onLine hook lets a test request a stop or shrink the file at the
 * moment a line arrives, while the engine is still waiting on Send. A run logs a header, then one
 * "label : hex" line for each switch set to 1, in switch order; otherwise it logs a stop or
 * failure line.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "digests/checksum_algorithms.h"
#include "engine/task_engine.h"
#include "platform/message_target.h"

namespace {

namespace fs = std::filesystem;

// Records the text of every kind-1 status the engine sends; onLine runs inside
// Send, as the frame's handler would, while the engine waits.
class RecordingTarget : public platform::MessageTarget {
public:
    // Any message other than WM_TASK_PROGRESS, and any status of another kind, returns 0 without
    // being recorded, so progress traffic never reaches the compared list. The text is appended
    // before onLine runs, so a hook that stops the engine still finds the line that triggered it
    // already recorded.
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t) override {
        if (msg != platform::WM_TASK_PROGRESS) return 0;
        const auto* status = reinterpret_cast<const TaskStatusRecord*>(wParam);
        if (status->kind != kStatusLog) return 0;
        lines.push_back(status->text);
        if (onLine) onLine(status->text);
        return 0;
    }
    std::vector<std::string> lines;
    std::function<void(const std::string&)> onLine;
};

class ChecksumRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins the process id and the test name, so concurrent test processes never
        // share a folder, and neither do the tests of one process. TearDown removes the folder
        // with everything in it.
        dir_ = fs::temp_directory_path() /
               ("checksum_run_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        engine_.head.frameWindow = &target_;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        // Binary mode writes the bytes unchanged. The temporary stream closes at the end of the
        // statement, so the file is complete before the run opens it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Sets to 1 each flag whose entry in kChecksumFlagNames equals a given name; a name with no
    // match changes nothing. These names can differ from the log labels: "CRC16-CCITT" switches on
    // the line labelled CRC16CCITT, and "HAVAL-5-256" the one labelled HAVAL5-256.
    void SwitchOn(std::initializer_list<const char*> names) {
        for (const char* name : names)
            for (int i = 0; i < kChecksumCount; ++i)
                if (std::string(kChecksumFlagNames[i]) == name) engine_.settings.checksumFlags[i] = 1;
    }

    fs::path dir_;
    RecordingTarget target_;
    CTaskEngine engine_;
};

// With every switch at 1 the lines follow the order of the switch array, and for "abc" FCS32 is
// expected to equal CRC32. The SHA512 value is one string split over two adjacent literals.
TEST_F(ChecksumRunTest, EverySwitchGivesItsLineInSwitchOrder) {
    const std::string path = WriteFile("abc.dav", "abc");
    engine_.settings.checksumFlags.fill(1);
    ComputeChecksums(engine_, path);
    const std::vector<std::string> expected = {
        "CheckSum ......",
        "CRC16 : A8B6",
        "CRC16CCITT : AEB5",
        "CRC32 : 352441C2",
        "FCS16 : 9E25",
        "FCS32 : 352441C2",
        "GHASH32-3 : 00002286",
        "GHASH32-5 : 0001A9A6",
        "GOSTHASH : F3134348C44FB1B2A277729E2285EBB5CB5E0F29C975BC753B70497C06A4D51D",
        "HAVAL5-256 : 976CD6254C337969E5913B158392A2921AF16FCA51F5601D486E0A9DE01156E7",
        "MD2 : DA853B0D3F88D99B30283A69E6DED6BB",
        "MD4 : A448017AAF21D8525FC10AE87AA6729D",
        "MD5 : 900150983CD24FB0D6963F7D28E17F72",
        "SHA1 : A9993E364706816ABA3E25717850C26C9CD0D89D",
        "SHA256 : BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
        "SHA384 : CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7",
        "SHA512 : DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D44"
        "23643CE80E2A9AC94FA54CA49F",
        "TIGER : F258C1E88414AB2A527AB541FFC5B8BF935F7B951C132951",
    };
    EXPECT_EQ(target_.lines, expected);
}

TEST_F(ChecksumRunTest, OnlySwitchesSetToOneCount) {
    const std::string path = WriteFile("abc.dav", "abc");
    SwitchOn({"CRC16", "GHASH32-5", "TIGER"});
    engine_.settings.checksumFlags[2] = 2;  // CRC32: not exactly 1, so off
    engine_.settings.checksumFlags[5] = 0xFF;  // GHASH32-3
    ComputeChecksums(engine_, path);
    const std::vector<std::string> expected = {"CheckSum ......", "CRC16 : A8B6", "GHASH32-5 : 0001A9A6",
                                               "TIGER : F258C1E88414AB2A527AB541FFC5B8BF935F7B951C132951"};
    EXPECT_EQ(target_.lines, expected);
}

// A zero-byte file still logs the header and one line per switch. Each value is what its algorithm
// gives for no input, such as 0000 for CRC16CCITT.
TEST_F(ChecksumRunTest, EmptyFileGivesTheEmptyInputValues) {
    const std::string path = WriteFile("empty.dav", "");
    SwitchOn({"CRC16-CCITT", "FCS32", "GHASH32-3", "MD5"});
    ComputeChecksums(engine_, path);
    const std::vector<std::string> expected = {"CheckSum ......", "CRC16CCITT : 0000", "FCS32 : 00000000",
                                               "GHASH32-3 : 00000000", "MD5 : D41D8CD98F00B204E9800998ECF8427E"};
    EXPECT_EQ(target_.lines, expected);
}

// One byte past the read block: the second block holds a single byte.
TEST_F(ChecksumRunTest, FileLongerThanOneBlockMatchesOneUpdate) {
    // 1048577 is 1048576 + 1, so the engine must carry each algorithm's state from a full read
    // into a one-byte read.
    std::string content(1048577, '\0');
    // Mixing in i >> 9 makes the two blocks' bytes differ from each other.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 7 + (i >> 9)) & 0xFF);
    const std::string path = WriteFile("big.dav", content);
    SwitchOn({"CRC32", "SHA256"});
    ComputeChecksums(engine_, path);

    const auto* p = reinterpret_cast<const uint8_t*>(content.data());
    CCrc32 crc;
    crc.Update(p, uint32_t(content.size()));
    CSHA256 sha;
    sha.Update(p, uint32_t(content.size()));
    uint8_t d[32];
    sha.Final(d);
    char crcText[9];
    std::snprintf(crcText, sizeof crcText, "%08X", crc.Final());
    std::string shaText;
    for (uint8_t b : d) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        shaText += two;
    }
    const std::vector<std::string> expected = {"CheckSum ......", std::string("CRC32 : ") + crcText,
                                               "SHA256 : " + shaText};
    EXPECT_EQ(target_.lines, expected);
}

// Each algorithm runs on its own thread over a ring of blocks: lanes of very
// different speeds over many more blocks than the ring holds still see every
// block once, in order, before it is refilled.
TEST_F(ChecksumRunTest, LanesOfEverySpeedSeeEveryBlockOnce) {
    const int64_t savedBlock = checksumReadBlock;
    // checksumReadBlock is a global, so it is saved above and put back at the end. With 4096-byte
    // blocks, the 300 * 4096 + 123 bytes are read as 300 full blocks and a last block of 123
    // bytes, 301 reads in all.
    checksumReadBlock = 4096;
    std::string content(300 * 4096 + 123, '\0');
    uint32_t x = 99;
    for (auto& c : content) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    const std::string path = WriteFile("long.dav", content);
    SwitchOn({"CRC16", "CRC32", "FCS32", "GHASH32-3", "GHASH32-5", "HAVAL-5-256", "MD5", "SHA1", "SHA512", "TIGER"});
    ComputeChecksums(engine_, path);

    const auto* p = reinterpret_cast<const uint8_t*>(content.data());
    const auto n = uint32_t(content.size());
    auto hex = [](const uint8_t* d, size_t len) {
        std::string s;
        for (size_t i = 0; i < len; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", d[i]);
            s += two;
        }
        return s;
    };
    char text[16];
    std::vector<std::string> expected = {"CheckSum ......"};
    CCrc16 crc16;
    crc16.Update(p, n);
    std::snprintf(text, sizeof text, "%04X", crc16.Final());
    expected.push_back(std::string("CRC16 : ") + text);
    CCrc32 crc32;
    crc32.Update(p, n);
    std::snprintf(text, sizeof text, "%08X", crc32.Final());
    expected.push_back(std::string("CRC32 : ") + text);
    expected.push_back(std::string("FCS32 : ") + text);
    CGHash g;
    g.Update(p, n);
    // A single CGHash state gives both GHASH32 lines; the argument 3 or 5 matches the label.
    g.Text(3, text);
    expected.push_back(std::string("GHASH32-3 : ") + text);
    g.Text(5, text);
    expected.push_back(std::string("GHASH32-5 : ") + text);
    uint8_t d[64];
    // Takes the state by forwarding reference, so a temporary such as CHaval() can be passed. It
    // hashes the whole file, finalizes into d, which at 64 bytes holds the largest digest, and
    // hexes the first size bytes.
    auto digestLine = [&](const char* label, auto&& state, size_t size) {
        state.Update(p, n);
        state.Final(d);
        expected.push_back(std::string(label) + " : " + hex(d, size));
    };
    digestLine("HAVAL5-256", CHaval(), 32);
    digestLine("MD5", CMD5(), 16);
    digestLine("SHA1", CSHA1(), 20);
    CSHA512 sha512;
    sha512.Update(p, n);
    sha512.Final(d, 64);
    expected.push_back("SHA512 : " + hex(d, 64));
    CTiger tiger;
    tiger.Update(p, n);
    tiger.Final(d);
    uint8_t shown[24];  // word by word from the most significant byte
    // Reverses each of the three 8-byte words of d, so byte 8w + 7 comes first, in the order the
    // TIGER line is printed.
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 8; ++i) shown[8 * w + i] = d[8 * w + 7 - i];
    expected.push_back("TIGER : " + hex(shown, 24));
    EXPECT_EQ(target_.lines, expected);
    checksumReadBlock = savedBlock;
}

// Neither 0 nor 2 counts as switched on. With no switch at 1, neither run sends even the header
// line.
TEST_F(ChecksumRunTest, AllSwitchesOffLogsNothing) {
    const std::string path = WriteFile("abc.dav", "abc");
    engine_.settings.checksumFlags.fill(0);
    ComputeChecksums(engine_, path);
    engine_.settings.checksumFlags.fill(2);
    ComputeChecksums(engine_, path);
    EXPECT_TRUE(target_.lines.empty());
}

TEST_F(ChecksumRunTest, MissingFileLogsNothing) {
    SwitchOn({"MD5"});
    // A path that cannot be opened sends nothing, not even the header.
    ComputeChecksums(engine_, (dir_ / "missing.dav").string());
    ComputeChecksums(engine_, dir_.string());  // a folder does not open as a file
    EXPECT_TRUE(target_.lines.empty());
}

// A stopped run never passes values over part of the file off as the file's checksums.
TEST_F(ChecksumRunTest, StopLogsAStopLineAndNoValues) {
    const std::string path = WriteFile("abc.dav", "abc");
    SwitchOn({"CRC16", "SHA1"});

    // With the stop already requested, the run logs the header and then only the stop line.
    engine_.RequestStop();
    ComputeChecksums(engine_, path);
    EXPECT_EQ(target_.lines, (std::vector<std::string>{"CheckSum ......", "CheckSum stopped"}));

    // Stop pressed while the run is under way, before the first block.
    engine_.head.stopFlag.store(0);
    target_.lines.clear();
    target_.onLine = [&](const std::string& line) {
        if (line == "CheckSum ......") engine_.RequestStop();
    };
    ComputeChecksums(engine_, path);
    EXPECT_EQ(target_.lines, (std::vector<std::string>{"CheckSum ......", "CheckSum stopped"}));
}

// The file loses its bytes after it was opened: the read comes up short, which
// is logged as a failure instead of hashing bytes that were never read.
TEST_F(ChecksumRunTest, ReadFailureIsLoggedAndReturns) {
    const std::string path = WriteFile("shrinks.dav", std::string(5000, 'x'));
    SwitchOn({"CRC32", "MD5"});
    target_.onLine = [&](const std::string& line) {
        // Shrinking the file to 100 of its 5000 bytes once the header is sent, after the file was
        // opened, makes the engine's read come up short.
        if (line == "CheckSum ......") fs::resize_file(path, 100);
    };
    ComputeChecksums(engine_, path);
    EXPECT_EQ(target_.lines,
              (std::vector<std::string>{"CheckSum ......", "CheckSum failed, read error -> " + path}));
}

}  // namespace
