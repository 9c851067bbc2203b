// The wait loop of vexa_wait_region, on a clock of the test's own: each
// outcome at its time, the interval between captures, a failure ending it,
// and that it compares only what its own captures say.
#include <gtest/gtest.h>

#include <vector>

#include "ops/region_wait.h"

namespace vesperline {
namespace {

using namespace std::chrono;
using Seen = WaitSteps::Seen;

// Captures take `capture_ms` each on the test's clock; the script says what
// each capture saw (past its end, the last again) or a failure (a code).
class ScriptedSteps final : public WaitSteps {
public:
    struct Step {
        Seen seen;
        int32_t result = 0;
    };
    ScriptedSteps(std::vector<Step> script, int32_t capture_ms)
        : script_(std::move(script)), capture_ms_(capture_ms) {}

    Clock::time_point now() override { return now_; }
    void sleep_until(Clock::time_point when) override {
        // Ends a millisecond early once, as a sleep may.
        now_ = early_ ? when - milliseconds(1) : when;
        early_ = !early_;
    }
    int32_t capture(Seen& seen) override {
        starts.push_back(
            static_cast<int32_t>(duration_cast<milliseconds>(now_ - Clock::time_point{}).count()));
        const Step& step = script_[std::min(starts.size(), script_.size()) - 1];
        now_ += milliseconds(capture_ms_);
        seen = step.seen;
        return step.result;
    }

    std::vector<int32_t> starts;  // ms on the test's clock

private:
    std::vector<Step> script_;
    int32_t capture_ms_;
    Clock::time_point now_{};
    bool early_ = true;
};

struct Case {
    const char* what;
    WaitRule rule;
    std::vector<ScriptedSteps::Step> script;
    int32_t capture_ms;
    int32_t result;
    WaitOutcome outcome;
    int32_t elapsed_ms, captures;
    std::vector<int32_t> starts;
};

TEST(RegionWait, EachOutcomeAtItsTime) {
    const Case cases[] = {
        {"a change at the third capture",
         {WaitUntil::change, 0, 10, 1000},
         {{Seen::first}, {Seen::same}, {Seen::changed}},
         2,
         0,
         WaitOutcome::changed,
         22,
         3,
         {0, 10, 20}},
        {"no change: the last capture starts at the timeout",
         {WaitUntil::change, 0, 40, 100},
         {{Seen::first}, {Seen::same}},
         1,
         0,
         WaitOutcome::timed_out,
         101,
         4,
         {0, 40, 80, 100}},
        {"settles settle_ms after the last change",
         {WaitUntil::settle, 30, 10, 1000},
         {{Seen::first}, {Seen::changed}, {Seen::changed}, {Seen::same}},
         0,
         0,
         WaitOutcome::settled,
         50,
         6,
         {0, 10, 20, 30, 40, 50}},
        {"a settle of 0 ends at the first capture",
         {WaitUntil::settle, 0, 10, 1000},
         {{Seen::first}},
         3,
         0,
         WaitOutcome::settled,
         3,
         1,
         {0}},
        {"a timeout of 0 makes one capture",
         {WaitUntil::change, 0, 10, 0},
         {{Seen::first}},
         0,
         0,
         WaitOutcome::timed_out,
         0,
         1,
         {0}},
        {"an interval of 0 captures at once",
         {WaitUntil::change, 0, 0, 1000},
         {{Seen::first}, {Seen::same}, {Seen::changed}},
         5,
         0,
         WaitOutcome::changed,
         15,
         3,
         {0, 5, 10}},
        {"a failed capture ends the wait with its result",
         {WaitUntil::settle, 100, 10, 1000},
         {{Seen::first}, {Seen::same}, {Seen::same, 5}},
         1,
         5,
         WaitOutcome::none,
         21,
         2,
         {0, 10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSteps steps(c.script, c.capture_ms);
        WaitEnd end;
        EXPECT_EQ(run_wait(c.rule, steps, end), c.result);
        EXPECT_EQ(end.outcome, c.outcome);
        EXPECT_EQ(end.elapsed_ms, c.elapsed_ms);
        EXPECT_EQ(end.captures, c.captures);
        EXPECT_EQ(steps.starts, c.starts);
    }
}

}  // namespace
}  // namespace vesperline
