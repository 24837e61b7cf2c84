#pragma once
#include <string>

namespace platform {

// Folder of per-user run-time files: dir when given, else $XDG_RUNTIME_DIR, else /tmp.
std::string RuntimeFolder(const std::string& dir = {});

// One running instance per title: an flock'ed lock file named after the title.
// The lock lives as long as this object (or the process); a second holder of
// the same title, in this process or another, is refused, or, with wait set,
// waits until the holder lets go.
class SingleInstance {
public:
    // dir: folder of the lock file; empty means RuntimeFolder().
    explicit SingleInstance(const std::string& title, const std::string& dir = {}, bool wait = false);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this object holds the lock: no other instance of the title runs.
    bool IsFirst() const { return fd_ >= 0; }
    // True when this object holds the lock (after waiting for it, with wait set).
    bool Holds() const { return fd_ >= 0; }
    const std::string& LockPath() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace platform
