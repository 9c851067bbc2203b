// The wait for a rectangle to change or to settle, as a loop over captures
// that a caller supplies with its clock: the captures compare with the wait's
// own pixels, so nothing else that captures meanwhile can hide a change from
// the wait or show it one.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesperline {

enum class WaitUntil : int32_t { change = 0, settle = 1 };
enum class WaitOutcome : int32_t { none = 0, changed = 1, settled = 2, timed_out = 3 };

struct WaitRule {
    WaitUntil until = WaitUntil::change;
    int32_t settle_ms = 0, interval_ms = 0, timeout_ms = 0;
};

struct WaitEnd {
    WaitOutcome outcome = WaitOutcome::none;
    int32_t elapsed_ms = 0, captures = 0;
};

// What the wait needs of the world: the time, a sleep, and one capture that
// says whether the rectangle differs from the wait's previous capture.
class WaitSteps {
public:
    using Clock = std::chrono::steady_clock;
    enum class Seen { first, same, changed };
    virtual ~WaitSteps() = default;
    virtual Clock::time_point now() = 0;
    // May end early; the wait sleeps again until the time.
    virtual void sleep_until(Clock::time_point when) = 0;
    // A result code: RESULT_OK (0) with `seen`, or a failure, which ends the wait.
    virtual int32_t capture(Seen& seen) = 0;
};

// Captures until the rule is met or its timeout has passed; the first capture
// is what the wait starts from, and each capture starts at least interval_ms
// after the one before. Returns the failure of a capture, or 0 with `end`
// filled (a wait that timed out is no failure); end.elapsed_ms and
// end.captures are set in either case.
int32_t run_wait(const WaitRule& rule, WaitSteps& steps, WaitEnd& end);

}  // namespace vesperline
