/*
 * Wraps open and pread so interrupted calls retry and reads continue until they are done.
 */
#include "platform/posix_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int OpenFile(const char* path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // When fstat fails st stays zeroed, so S_ISDIR is false and fstat's errno survives the
        // close.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int64_t PReadFull(int fd, void* buf, int64_t n, int64_t offset) {
    auto* p = static_cast<char*>(buf);
    int64_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, static_cast<size_t>(n - done), offset + done);
        if (r < 0) {
            if (errno == EINTR) continue;
            // An error after some bytes returns the partial count and drops the error; a zero read
            // ends the loop as end of file.
            return done > 0 ? done : -1;
        }
        if (r == 0) break;
        done += r;
    }
    return done;
}

}  // namespace platform
