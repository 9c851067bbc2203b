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
};

// Copies out of the frame section (the frame's pixels from its first byte);
// answers a result code. It runs inside the remote-call guard while the frame
// is held, so it allocates nothing.
using FrameCopy = int32_t (*)(void* context, const uint8_t* frame, int32_t width, int32_t height);

// `buffer_size` is what the renderer is told. Returns the copy's result, or the
// capture's failure (with its line): RESULT_RPC_FAILED, RESULT_REJECTED,
// RESULT_TIMED_OUT.
int32_t capture_frame(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                      int32_t buffer_size, DrawnFrame& drawn, FrameCopy copy, void* context);

}  // namespace vesperline
