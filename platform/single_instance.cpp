#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

// The title as one file-name component.
std::string LockFileName(const std::string& title) {
    std::string name;
    for (unsigned char c : title) name += (c == '/' || c < 0x20) ? '_' : static_cast<char>(c);
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name + ".lock";
}

}  // namespace

std::string RuntimeFolder(const std::string& dir) {
    if (!dir.empty()) return dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && access(runtime, W_OK) == 0) return runtime;
    return "/tmp";
}

SingleInstance::SingleInstance(const std::string& title, const std::string& dir, bool wait)
    : path_(RuntimeFolder(dir) + "/" + LockFileName(title)) {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    int rc;
    do {
        rc = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && wait && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstance::~SingleInstance() {
    // The file stays: removing it would let a third start lock a new file
    // while the second still holds the old one.
    if (fd_ >= 0) close(fd_);
}

}  // namespace platform
