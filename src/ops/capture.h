// The step that every capture shares: the instance's capture turn taken (never
// waiting longer than its bound or the handle's deadline), the section let
// settle when the holder before ended in its step, the renderer asked to draw
// the display into the frame section, and, once it drew a frame that fits the
// section, the frame copied out while the turn is still held.
#pragma once

#include <cstdint>

#include "connection/connection.h"

namespace vesperline {

struct DrawnFrame {
    bool answered = false;  // the renderer answered; the size is its
    int32_t width = 0, height = 0;
    float rotation = 0.0f;
};

// What a capture does with a frame that fits the section, while it holds it.
// `prepare` (may be null) runs first, outside the remote-call guard: it may
// plan, allocate and lock, and lets go of every lock before it returns; a
// result other than RESULT_OK ends the capture with it. `copy` then copies
// out of the section (the frame's pixels from its first byte) inside the
// guard, which a fault leaves by an unwind that runs no destructor: it
// allocates nothing, takes no lock and holds nothing with a destructor.
struct FrameCopy {
    int32_t (*prepare)(void* context, int32_t width, int32_t height);
    int32_t (*copy)(void* context, const uint8_t* frame, uint32_t section_size);
    void* context;
};

// What the renderer is told as buffer_size for a capture into the whole
// section, whose size may change between two calls.
inline constexpr int64_t kSectionSize = static_cast<int64_t>(INT32_MIN) - 1;

// `buffer_size` is what the renderer is told (kSectionSize: the section's
// size at the call). Returns the copy's result, or the
// capture's failure (with its line): RESULT_RPC_FAILED, RESULT_REJECTED,
// RESULT_TIMED_OUT.
int32_t capture_frame(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                      int64_t buffer_size, DrawnFrame& drawn, const FrameCopy& copy);

}  // namespace vesperline
