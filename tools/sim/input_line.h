// The input command lines the library sends to the shell service, read back
// into events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "picture.h"

namespace vexa_sim {

struct InputEvent {
    enum Kind { touch_down, touch_up, finger_down, finger_up, key_down, key_up };
    Kind kind = touch_down;
    int32_t display_id = 0;
    int32_t finger = 0;    // 1 to 10, finger events only
    int32_t first = 0;     // the two coordinates as the line carries them,
    int32_t second = 0;    // presses only
    int32_t key_code = 0;  // key events only
};

// Empty for a line that is none of the six commands.
std::optional<InputEvent> parse_input_line(std::string_view line);

// The line's coordinates were turned for the display's rotation (90: H - y, x;
// 270: y, W - x); this turns them back to where the user pointed.
Point to_display(int32_t first, int32_t second, float rotation, int32_t width, int32_t height);

}  // namespace vexa_sim
