// A step of vexa_play_gesture as the gesture tests of both trees write it:
// its time, its kind, and the finger or key with its place.
#pragma once

#include <cstdint>

#include "vesperline.h"

inline vexa_step step(int64_t at_us, int32_t kind, int32_t id = 0, int32_t x = 0, int32_t y = 0) {
    vexa_step s{};
    s.at_us = at_us;
    s.kind = kind;
    s.id = id;
    s.x = x;
    s.y = y;
    return s;
}
