#pragma once
#include <cstdint>
#include <string>

namespace platform {

// A read/write file with an explicit position, used for task files, exports and
// reports. Errors are values: every call returns whether it succeeded.
class TaskFile {
public:
    enum OpenMode : unsigned {
        ModeRead = 1,
        ModeReadWrite = 2,
        ModeCreate = 4,       // create, truncating an existing file
    };

    TaskFile() = default;
    ~TaskFile();
    TaskFile(const TaskFile&) = delete;
    TaskFile& operator=(const TaskFile&) = delete;
    TaskFile(TaskFile&& other) noexcept;
    TaskFile& operator=(TaskFile&& other) noexcept;

    bool Open(const std::string& path, unsigned mode);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

    // Reads up to n bytes at the current position; returns the count read, -1 on error.
    int64_t Read(void* buf, int64_t n);
    // Writes all n bytes at the current position; false on any error or short write.
    bool Write(const void* buf, int64_t n);
    bool Seek(int64_t offset);
    int64_t Position() const { return pos_; }
    int64_t Length() const;
    bool SetLength(int64_t length);
    bool SeekToEnd();
    bool Flush();
    // The system's error number of the last open or write that failed; 0 when none did.
    int LastError() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
    int64_t pos_ = 0;
    std::string path_;
};

// What makes the path unusable as an input file, as a phrase to follow it:
// "cannot be opened (<the system's reason>)", "is a folder, not a file",
// "is not a regular file", "is empty (0 bytes)"; "" when it opens for reading
// and holds bytes.
std::string InputFileProblem(const std::string& path);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the folder and every missing parent; true when it exists afterwards,
// else false with errno telling why.
bool CreateDirectories(const std::string& path);
// Joins two path pieces with one "/".
std::string JoinPath(const std::string& a, const std::string& b);
// The root of the task folders: $HOME/videoRecovery (/tmp/videoRecovery without a home).
std::string DefaultTaskRoot();

}  // namespace platform
