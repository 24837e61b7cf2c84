#include "platform/posix_io.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

int64_t PReadFull(int fd, void* buf, int64_t n, int64_t offset) {
    auto* p = static_cast<char*>(buf);
    int64_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, static_cast<size_t>(n - done), offset + done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : -1;
        }
        if (r == 0) break;
        done += r;
    }
    return done;
}

}  // namespace platform
