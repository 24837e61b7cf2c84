/*
 * Gives the fuzz targets a scratch folder per process, whole-file read and write helpers, the
 * family list and the byte form of a task folder. DecodeTaskFolder and EncodeTaskFolder convert
 * between fuzz bytes and TaskFolderInput. WriteTaskFolder and ReadTaskFolder move that form to and
 * from the four files, passing each record through Cipher with its file's unit.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/aes.h"
#include "common/bytes.h"
#include "fixtures/family_task_run.h"
#include "platform/posix_io.h"

namespace fuzzing {

namespace {

// Cipher's record unit for each task file, indexed by CTaskMapStore::FileId.
constexpr int32_t kUnits[4] = {kClipRecordSize, kClipIndexRecordSize, kClipRecordSize, kClipFileRecordSize};

struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/salv-fuzz-XXXXXX";
        // mkdtemp replaces XXXXXX with a unique name; when it fails, path stays empty and WorkDir
        // returns an empty text.
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Enciphers or deciphers the records of one task file with the task key.
void Cipher(std::vector<uint8_t>& bytes, int32_t unit, bool encipher) {
    // A fresh engine supplies the task key, and its aes is expanded from that key before the store
    // uses it.
    CTaskEngine engine;
    AesExpandKey(engine.aes, engine.settings.taskKey.data());
    CTaskMapStore store(engine);
    if (encipher)
        store.Encipher(bytes.data(), int64_t(bytes.size()), unit);
    else
        store.Decipher(bytes.data(), int64_t(bytes.size()), unit);
}

}  // namespace

const std::string& WorkDir() {
    static ScratchFolder folder;
    return folder.path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = platform::OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();  // the harness itself is broken
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        // write may take fewer bytes than asked, so the loop resumes from done; zero or an error
        // aborts.
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    ::close(fd);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> out;
    const int fd = platform::OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint8_t buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read error ends the loop the same way end of file does, leaving the bytes read so far.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

const std::vector<int>& Families() {
    static const std::vector<int> types = fixtures::FamilyVideoTypes();
    return types;
}

TaskFolderInput DecodeTaskFolder(const uint8_t* data, size_t size) {
    TaskFolderInput in;
    size_t at = std::min<size_t>(size, kTaskHeaderSize);
    std::copy(data, data + at, in.header.begin());
    for (auto& part : in.records) {
        // With fewer than two bytes left, decoding stops, and this record and the later ones stay
        // empty.
        if (size - at < 2) break;
        // A length beyond the bytes left is clamped: with 5 bytes after the header and a length
        // field of 10, the record takes the 3 remaining bytes.
        const size_t n = std::min<size_t>(ReadLE16(data + at), size - at - 2);
        at += 2;
        part.assign(data + at, data + at + n);
        at += n;
    }
    return in;
}

std::vector<uint8_t> EncodeTaskFolder(const TaskFolderInput& input) {
    std::vector<uint8_t> out(input.header.begin(), input.header.end());
    for (const auto& part : input.records) {
        // Longer records are cut to 0xFFFF bytes, the most a u16 length can hold; shorter records
        // decode back unchanged.
        const size_t n = std::min<size_t>(part.size(), 0xFFFF);
        uint8_t length[2];
        WriteLE16(length, uint16_t(n));
        out.insert(out.end(), length, length + 2);
        out.insert(out.end(), part.begin(), part.begin() + long(n));
    }
    return out;
}

void WriteTaskFolder(const TaskFolderInput& input, const std::string& folder) {
    std::filesystem::create_directories(folder);
    for (int id = 0; id < 4; ++id) {
        std::vector<uint8_t> bytes = input.records[size_t(id)];
        Cipher(bytes, kUnits[id], true);
        // The header is prepended only after enciphering, so it is stored plain ahead of the
        // Attr001 records.
        if (id == CTaskMapStore::kAttr001) bytes.insert(bytes.begin(), input.header.begin(), input.header.end());
        WriteFile(folder + "/" + CTaskMapStore::FileName(CTaskMapStore::FileId(id)), bytes.data(), bytes.size());
    }
}

TaskFolderInput ReadTaskFolder(const std::string& folder) {
    TaskFolderInput in;
    for (int id = 0; id < 4; ++id) {
        std::vector<uint8_t> bytes = ReadFile(folder + "/" + CTaskMapStore::FileName(CTaskMapStore::FileId(id)));
        // The header is stripped before deciphering, in reverse of WriteTaskFolder. A missing file
        // reads as empty and leaves the header zero.
        if (id == CTaskMapStore::kAttr001) {
            const size_t n = std::min<size_t>(bytes.size(), kTaskHeaderSize);
            std::copy(bytes.begin(), bytes.begin() + long(n), in.header.begin());
            bytes.erase(bytes.begin(), bytes.begin() + long(n));
        }
        Cipher(bytes, kUnits[id], false);
        in.records[size_t(id)] = std::move(bytes);
    }
    return in;
}

}  // namespace fuzzing
