#pragma once
#include <cstdint>

namespace platform {

// open(2) retried on EINTR, refusing folders; the descriptor, or -1 with errno set.
int OpenFile(const char* path, int flags, unsigned mode = 0644);

// pread until n bytes, the end of the file or an error; returns the bytes read,
// or -1 when an error came before any byte.
int64_t PReadFull(int fd, void* buf, int64_t n, int64_t offset);

}  // namespace platform
