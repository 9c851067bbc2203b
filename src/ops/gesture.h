// A gesture played step by step: its checks, its timing and what it holds.
// Platform-free: the clock, the waits, the stop flag and the input calls are
// the player's ports, so that the same player runs in the library and, over
// a fake clock, in the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "connection/pressed.h"
#include "vesperline.h"

namespace vesperline {

// A player never waits longer than this at once: a stop is seen within it.
inline constexpr int64_t kGestureStopPollUs = 2000;

// True when the steps may be played: their count, kinds, fingers and times.
bool gesture_steps_valid(const vexa_step* steps, size_t count);

// The press a step makes or lets go of.
Press press_of(const vexa_step& step);
bool presses(const vexa_step& step);

// What one gesture pressed and still holds, in the order pressed: the only
// presses its release after a failure or a stop lets go of.
class GestureLedger {
public:
    // The press a step made, or may have made (it timed out).
    void pressed(const Press& press);
    // A release the instance answered.
    void released(const Press& press);
    const std::vector<Press>& held() const { return held_; }

private:
    std::vector<Press> held_;
};

// What a gesture is played with.
class GesturePorts {
public:
    virtual ~GesturePorts() = default;
    // Microseconds on a clock that never goes back.
    virtual int64_t now_us() = 0;
    // Returns once the clock has reached `until_us` (never earlier, and
    // shortly after), or earlier only when stopped() became true.
    virtual void wait_until(int64_t until_us) = 0;
    virtual bool stopped() = 0;
    // One input call: a step sent, or the release of a press.
    virtual int32_t send(const vexa_step& step) = 0;
    virtual int32_t release(const Press& press) = 0;
};

// The result of vexa_play_gesture, with its info filled (all but its size).
int32_t play_gesture(const vexa_step* steps, size_t count, GesturePorts& ports, vexa_gesture_info& info);

}  // namespace vesperline
