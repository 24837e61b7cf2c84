#pragma once
// The most heap a piece of work holds at once, for tests that bound memory.
#include <cstdint>
#include <functional>

namespace camera_tests {

// Counted by the sanitizer's allocation hooks, or without them as the growth
// of the resident size of a child process that runs `run`, from what it holds
// of the test process once the freed heap went back (a card that is read, never
// mapped, adds none of its pages). The work's files on disk stay for the
// caller; its memory does not. -1 when it could not be measured.
int64_t PeakHeld(const std::function<void()>& run);

}  // namespace camera_tests
