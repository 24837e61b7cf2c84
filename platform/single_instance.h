#pragma once
#include <string>

namespace platform {

// One running instance per title: an flock'ed lock file named after the title.
// The lock lives as long as this object (or the process); a second holder of
// the same title, in this process or another, is refused.
class SingleInstance {
public:
    // dir: folder of the lock file; empty means $XDG_RUNTIME_DIR, else /tmp.
    explicit SingleInstance(const std::string& title, const std::string& dir = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this object holds the lock: no other instance of the title runs.
    bool IsFirst() const { return fd_ >= 0; }
    const std::string& LockPath() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace platform
