/*
 * Repeats captures until the rule is met, a capture fails or the timeout passes. Time comes only
 * from the caller's steps, so the loop runs on whatever clock they supply.
 */
#include "ops/region_wait.h"

#include <algorithm>
#include <limits>

namespace vesperline {

namespace {

using Clock = WaitSteps::Clock;

// Part milliseconds are cut off, so 499.9 ms does not yet meet a settle_ms of 500.
int32_t milliseconds_between(Clock::time_point from, Clock::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return static_cast<int32_t>(std::clamp<long long>(ms, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

int32_t run_wait(const WaitRule& rule, WaitSteps& steps, WaitEnd& end) {
    end = WaitEnd{};
    const Clock::time_point start = steps.now();
    const Clock::time_point give_up = start + std::chrono::milliseconds(rule.timeout_ms);
    Clock::time_point last_change = start;
    for (;;) {
        const Clock::time_point began = steps.now();
        WaitSteps::Seen seen = WaitSteps::Seen::first;
        const int32_t result = steps.capture(seen);
        const Clock::time_point now = steps.now();
        end.elapsed_ms = milliseconds_between(start, now);
        // A failed capture has its time in elapsed_ms but is not counted, and the outcome stays
        // none.
        if (result != 0) return result;
        ++end.captures;
        if (seen == WaitSteps::Seen::first) {
            last_change = now;
        } else if (seen == WaitSteps::Seen::changed) {
            if (rule.until == WaitUntil::change) {
                end.outcome = WaitOutcome::changed;
                return 0;
            }
            last_change = now;
        }
        // Tested before the timeout, so a capture that meets both ends as settled.
        if (rule.until == WaitUntil::settle && milliseconds_between(last_change, now) >= rule.settle_ms) {
            end.outcome = WaitOutcome::settled;
            return 0;
        }
        // Tested only after a capture, so even a timeout of 0 makes one.
        if (now >= give_up) {
            end.outcome = WaitOutcome::timed_out;
            return 0;
        }
        // A sleep may end a little early: the next capture never starts
        // before its time.
        const Clock::time_point next = std::min(began + std::chrono::milliseconds(rule.interval_ms), give_up);
        // With interval 100 and timeout 250, quick captures start near 0, 100, 200 and 250.
        for (Clock::time_point t = steps.now(); t < next; t = steps.now()) steps.sleep_until(next);
    }
}

}  // namespace vesperline
