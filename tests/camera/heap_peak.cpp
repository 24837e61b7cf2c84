/*
 * Measures the most heap a callback holds at once, in bytes, or -1 when that cannot be measured.
 * Under AddressSanitizer, malloc and free hooks add and subtract allocation sizes into a shared
 * running total while a flag is set, and the highest total seen is kept. Without the sanitizer,
 * the callback runs in a forked child. The child resets its peak resident size, then reports its
 * high-water mark minus its starting resident size back through a pipe.
 */
#include "heap_peak.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                          void (*)(const volatile void*));
extern "C" int __sanitizer_get_ownership(const volatile void*);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace camera_tests {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Atomic because the hooks fire on whatever thread allocates, including threads that the measured
// work starts.
std::atomic<int64_t> gHeld{0}, gPeak{0};
std::atomic<bool> gCounting{false};
void CountMalloc(const volatile void*, size_t size) {
    if (!gCounting) return;
    const int64_t now = gHeld += int64_t(size);
    // Raises gPeak to now only while now is larger; a failed compare_exchange_weak reloads peak,
    // so the loop ends once the stored peak is at least now.
    for (int64_t peak = gPeak; now > peak && !gPeak.compare_exchange_weak(peak, now);) {
    }
}
void CountFree(const volatile void* p) {
    // The free hook gets no size, so the size comes from the sanitizer, and only for non-null
    // pointers it reports as its own.
    if (gCounting && p && __sanitizer_get_ownership(p)) gHeld -= int64_t(__sanitizer_get_allocated_size(p));
}
#else
// A field of /proc/self/status in bytes; -1 when it cannot be read.
int64_t StatusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
    return -1;
}
#endif

}  // namespace

int64_t PeakHeld(const std::function<void()>& run) {
#if defined(__SANITIZE_ADDRESS__)
    // Installed once per process; a zero result from the install call makes this and every later
    // call return -1.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree) != 0;
    if (!hooked) return -1;
    // The totals are zeroed before counting starts, so frees of blocks allocated earlier cannot
    // make gHeld negative during the run.
    gHeld = 0;
    gPeak = 0;
    gCounting = true;
    run();
    gCounting = false;
    return gPeak;
#else
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        // Hands freed heap back to the system first, so heap the test process had freed is not
        // part of the starting resident size.
        malloc_trim(0);
        const bool reset = bool(std::ofstream("/proc/self/clear_refs") << "5");
        const int64_t base = StatusBytes("VmRSS:");
        run();
        // The difference is only reported when the peak reset succeeded and the starting size was
        // read; otherwise the child sends -1.
        const int64_t peak = reset && base > 0 ? StatusBytes("VmHWM:") - base : -1;
        // _exit skips atexit handlers and static destructors, so the child does not run the test
        // process's shutdown.
        _exit(write(pipe[1], &peak, sizeof peak) == sizeof peak ? 0 : 1);
    }
    int64_t peak = -1;
    // A failed fork, or a read that returns anything but a whole value, yields -1.
    if (child < 0 || read(pipe[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(pipe[0]);
    close(pipe[1]);
    // Reaps the child so no zombie process is left behind.
    if (child > 0) waitpid(child, nullptr, 0);
    return peak;
#endif
}

}  // namespace camera_tests
