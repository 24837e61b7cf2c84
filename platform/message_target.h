#pragma once
#include <cstdint>

namespace platform {

// Window messages the engines send to the frame.
constexpr uint32_t WM_TASK_PROGRESS = 15000;
constexpr uint32_t WM_PLAYER_STATUS = 15012;

// The receiver of synchronous messages from the engine. Send returns only after
// the receiver has handled the message, so it may read and write the record that
// wParam points at.
class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    virtual intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
};

}  // namespace platform
