/*
 * Implements TaskFile, which keeps its own position and reads and writes with pread and pwrite at
 * it, so the kernel's file offset is never used; error_ keeps the errno of the last failed open or
 * write. Free helpers check input paths, test and create folders, and build task paths.
 */
#include "platform/task_file.h"
#include "platform/posix_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

TaskFile::~TaskFile() { Close(); }

TaskFile::TaskFile(TaskFile&& other) noexcept
    : fd_(other.fd_), error_(other.error_), pos_(other.pos_), path_(std::move(other.path_)) {
    // Leaves the source closed so its destructor does not close the moved descriptor.
    other.fd_ = -1;
    other.pos_ = 0;
}

TaskFile& TaskFile::operator=(TaskFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        error_ = other.error_;
        pos_ = other.pos_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
        other.pos_ = 0;
    }
    return *this;
}

bool TaskFile::Open(const std::string& path, unsigned mode) {
    Close();
    int flags = O_CLOEXEC;
    // ModeCreate alone also opens read-write; without ModeReadWrite or ModeCreate the file is
    // read-only.
    if (mode & (ModeReadWrite | ModeCreate))
        flags |= O_RDWR;
    else
        flags |= O_RDONLY;
    if (mode & ModeCreate) flags |= O_CREAT | O_TRUNC;
    const int fd = OpenFile(path.c_str(), flags);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    error_ = 0;
    fd_ = fd;
    pos_ = 0;
    path_ = path;
    return true;
}

void TaskFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pos_ = 0;
}

int64_t TaskFile::Read(void* buf, int64_t n) {
    if (fd_ < 0 || n < 0) return -1;
    // pos_ advances by the bytes actually read, so a short read at the end leaves it at the end.
    const int64_t done = PReadFull(fd_, buf, n, pos_);
    if (done < 0) return -1;
    pos_ += done;
    return done;
}

bool TaskFile::Write(const void* buf, int64_t n) {
    if (fd_ < 0 || n < 0) return false;
    const auto* p = static_cast<const char*>(buf);
    int64_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd_, p + done, static_cast<size_t>(n - done), pos_ + done);
        if (w < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            // pos_ still advances past bytes written before the failure, so Position shows how far
            // the write got.
            pos_ += done;
            return false;
        }
        if (w == 0) {
            error_ = ENOSPC;  // a write that takes nothing: the device has no room
            pos_ += done;
            return false;
        }
        done += w;
    }
    pos_ += done;
    return true;
}

bool TaskFile::Seek(int64_t offset) {
    if (fd_ < 0 || offset < 0) return false;
    // Any position is allowed, past the end too; a later Write there extends the file.
    pos_ = offset;
    return true;
}

int64_t TaskFile::Length() const {
    if (fd_ < 0) return -1;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

bool TaskFile::SetLength(int64_t length) {
    if (fd_ < 0 || length < 0) return false;
    // Does not move pos_, which may then lie past the new end.
    return ::ftruncate(fd_, length) == 0;
}

bool TaskFile::SeekToEnd() {
    int64_t len = Length();
    if (len < 0) return false;
    pos_ = len;
    return true;
}

bool TaskFile::Flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

std::string InputFileProblem(const std::string& path) {
    // Non-blocking: a named pipe must not hold the caller.
    const int fd = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == EISDIR) return "is a folder, not a file";
        return std::string("cannot be opened (") + std::strerror(error) + ")";
    }
    struct stat st {};
    const bool read = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!read) return "cannot be opened (" + std::string(std::strerror(errno)) + ")";
    // Checked after the open, so pipes and devices that do open are still refused here.
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_size == 0) return "is empty (0 bytes)";
    return {};
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectories(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Success is judged by the folder existing afterwards, so an existing folder gives true; when
    // no error code came back but the path is not a folder, errno is ENOTDIR.
    if (DirectoryExists(path)) return true;
    errno = ec ? ec.value() : ENOTDIR;
    return false;
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    // "a/" and "b" give "a/b"; an empty first piece gives b unchanged.
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

std::string DefaultTaskRoot() {
    const char* home = std::getenv("HOME");
    std::string base = (home && *home) ? home : "/tmp";
    // Drops one trailing slash: HOME "/" gives "/videoRecovery".
    if (base.back() == '/') base.pop_back();
    return base + "/videoRecovery";
}

}  // namespace platform
