// The gesture player over a fake clock: each step sent at its time and never
// before, the checks that refuse a gesture before anything is sent, and the
// release after a failure or a stop of exactly what the gesture holds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ops/gesture.h"
#include "gesture_step.h"

using namespace vesperline;

namespace {

// A clock that moves only when the player waits (to exactly the time it
// asked for, plus `oversleep_us`) or a call takes time.
class FakePorts final : public GesturePorts {
public:
    int64_t now_us() override { return now; }
    void wait_until(int64_t until_us) override {
        EXPECT_GT(until_us, now);
        EXPECT_LE(until_us - now, kGestureStopPollUs);
        ++waits;
        now = until_us + oversleep_us;
        if (stop_at_us >= 0 && now >= stop_at_us) stop = true;
    }
    bool stopped() override { return stop; }
    int32_t send(const vexa_step& s) override {
        std::string line = std::to_string(s.kind) + ":" + std::to_string(s.id) + "@" + std::to_string(now);
        sent.push_back(line);
        const size_t index = sent.size() - 1;
        now += call_us;
        auto scripted = results.find(index);
        return scripted == results.end() ? RESULT_OK : scripted->second;
    }
    int32_t release(const Press& press) override {
        released.push_back(press);
        return release_result;
    }

    int64_t now = 1000000;  // the clock's start is not 0
    int64_t oversleep_us = 0, call_us = 0, stop_at_us = -1;
    bool stop = false;
    int waits = 0;
    std::map<size_t, int32_t> results;  // the result of the n-th send (RESULT_OK by default)
    int32_t release_result = RESULT_OK;
    std::vector<std::string> sent;
    std::vector<Press> released;
};

int32_t play(const std::vector<vexa_step>& steps, FakePorts& ports, vexa_gesture_info& info) {
    return play_gesture(steps.data(), steps.size(), ports, info);
}

const std::vector<vexa_step> kSwipe = {
    step(0, VEXA_STEP_TOUCH_DOWN, 0, 1, 1), step(10000, VEXA_STEP_TOUCH_DOWN, 0, 2, 2),
    step(20000, VEXA_STEP_TOUCH_DOWN, 0, 3, 3), step(20000, VEXA_STEP_TOUCH_UP)};

}  // namespace

TEST(Gesture, EachStepGoesOutAtItsTimeAndWaitsLookForAStopEveryFewMilliseconds) {
    FakePorts ports;
    vexa_gesture_info info{};
    EXPECT_EQ(play(kSwipe, ports, info), RESULT_OK);
    EXPECT_EQ(ports.sent,
              (std::vector<std::string>{"1:0@1000000", "1:0@1010000", "1:0@1020000", "2:0@1020000"}));
    EXPECT_EQ(ports.waits, 10);  // 20 ms in waits of 2 ms
    EXPECT_EQ(info.ended, VEXA_GESTURE_PLAYED);
    EXPECT_EQ(info.steps_sent, 4);
    EXPECT_EQ(info.failed_step, -1);
    EXPECT_EQ(info.releases, 0);
    EXPECT_EQ(info.elapsed_us, 20000);
    EXPECT_EQ(info.latest_us, 0);
    // A finished gesture releases nothing more.
    EXPECT_TRUE(ports.released.empty());
}

TEST(Gesture, ACallThatOverrunsDelaysItsOwnStepOnlyAndLatenessIsReported) {
    FakePorts ports;
    ports.call_us = 15000;  // each call takes longer than a step's interval
    vexa_gesture_info info{};
    EXPECT_EQ(play(kSwipe, ports, info), RESULT_OK);
    // Step 1 is 5 ms late, step 2 keeps the start's clock and is 10 ms late.
    EXPECT_EQ(ports.sent,
              (std::vector<std::string>{"1:0@1000000", "1:0@1015000", "1:0@1030000", "2:0@1045000"}));
    EXPECT_EQ(info.latest_us, 25000);
}

TEST(Gesture, RefusesBeforeSendingAnything) {
    const std::vector<std::pair<const char*, std::vector<vexa_step>>> cases = {
        {"no steps", {}},
        {"an unknown kind", {step(0, 0)}},
        {"a kind past the last", {step(0, VEXA_STEP_KEY_UP + 1)}},
        {"finger 0", {step(0, VEXA_STEP_FINGER_DOWN, 0)}},
        {"finger 11", {step(0, VEXA_STEP_FINGER_UP, 11)}},
        {"a negative time", {step(-1, VEXA_STEP_TOUCH_DOWN)}},
        {"times that go back",
         {step(0, VEXA_STEP_TOUCH_DOWN), step(5, VEXA_STEP_TOUCH_DOWN), step(4, VEXA_STEP_TOUCH_UP)}},
        {"past 24 hours",
         {step(0, VEXA_STEP_TOUCH_DOWN),
          step(int64_t{VEXA_GESTURE_LONGEST_SECONDS} * 1000000 + 1, VEXA_STEP_TOUCH_UP)}},
        {"a bad step last", {step(0, VEXA_STEP_TOUCH_DOWN), step(1, VEXA_STEP_FINGER_DOWN, 12)}},
    };
    for (const auto& [name, steps] : cases) {
        FakePorts ports;
        vexa_gesture_info info{};
        EXPECT_EQ(play(steps, ports, info), RESULT_INVALID_ARGUMENT) << name;
        EXPECT_EQ(info.ended, VEXA_GESTURE_REFUSED) << name;
        EXPECT_TRUE(ports.sent.empty()) << name;
        EXPECT_TRUE(ports.released.empty()) << name;
    }
    // The bounds themselves are taken.
    FakePorts ports;
    vexa_gesture_info info{};
    EXPECT_EQ(play({step(0, VEXA_STEP_FINGER_DOWN, 1), step(0, VEXA_STEP_FINGER_DOWN, 10),
                    step(int64_t{VEXA_GESTURE_LONGEST_SECONDS} * 1000000, VEXA_STEP_KEY_DOWN, -5)},
                   ports, info),
              RESULT_OK);
    std::vector<vexa_step> most(VEXA_GESTURE_MOST_STEPS, step(0, VEXA_STEP_KEY_UP, 4));
    EXPECT_TRUE(gesture_steps_valid(most.data(), most.size()));
    most.push_back(step(0, VEXA_STEP_KEY_UP, 4));
    EXPECT_FALSE(gesture_steps_valid(most.data(), most.size()));
    EXPECT_FALSE(gesture_steps_valid(nullptr, 1));
}

TEST(Gesture, AFailureReleasesWhatTheGestureHoldsAndNothingElse) {
    // Finger 1 pressed and lifted, finger 2 pressed, then the press that
    // fails: one that timed out may be down and is released, one that the
    // instance refused is not.
    const std::vector<vexa_step> steps = {
        step(0, VEXA_STEP_FINGER_DOWN, 1),          step(0, VEXA_STEP_FINGER_UP, 1),
        step(0, VEXA_STEP_FINGER_DOWN, 2),          step(0, VEXA_STEP_KEY_DOWN, 66),
        step(1000, VEXA_STEP_FINGER_DOWN, 2, 5, 5), step(2000, VEXA_STEP_FINGER_UP, 2),
    };
    const struct {
        int32_t result;
        std::vector<Press> released;
    } cases[] = {
        {RESULT_TIMED_OUT, {{PressKind::finger, 0, 2}, {PressKind::key, 0, 66}}},
        {RESULT_REJECTED, {{PressKind::finger, 0, 2}}},
        {RESULT_RPC_FAILED, {{PressKind::finger, 0, 2}}},
    };
    for (const auto& c : cases) {
        FakePorts ports;
        ports.results = {{3, c.result}};
        vexa_gesture_info info{};
        EXPECT_EQ(play(steps, ports, info), c.result);
        EXPECT_EQ(info.ended, VEXA_GESTURE_FAILED);
        EXPECT_EQ(info.failed_step, 3);
        EXPECT_EQ(info.steps_sent, 4);
        EXPECT_EQ(ports.released, c.released) << c.result;
        EXPECT_EQ(info.releases, static_cast<int32_t>(c.released.size()));
        EXPECT_EQ(info.release_result, RESULT_OK);
    }
}

TEST(Gesture, EveryReleaseIsTriedAndTheStepsFailureIsTheResult) {
    const std::vector<vexa_step> steps = {step(0, VEXA_STEP_TOUCH_DOWN), step(0, VEXA_STEP_KEY_DOWN, 3),
                                          step(0, VEXA_STEP_KEY_DOWN, 4), step(0, VEXA_STEP_KEY_UP, 3)};
    FakePorts ports;
    ports.results = {{3, RESULT_RPC_FAILED}};  // the key up that failed leaves key 3 held
    ports.release_result = RESULT_REJECTED;
    vexa_gesture_info info{};
    EXPECT_EQ(play(steps, ports, info), RESULT_RPC_FAILED);
    EXPECT_EQ(ports.released,
              (std::vector<Press>{{PressKind::touch, 0, 0}, {PressKind::key, 0, 3}, {PressKind::key, 0, 4}}));
    EXPECT_EQ(info.release_result, RESULT_REJECTED);
    // A release the instance answered, refusing it, lets go: a refused up mid-way is not released again.
    FakePorts refused;
    refused.results = {{1, RESULT_REJECTED}};
    EXPECT_EQ(play({step(0, VEXA_STEP_TOUCH_DOWN), step(0, VEXA_STEP_TOUCH_UP)}, refused, info),
              RESULT_REJECTED);
    EXPECT_TRUE(refused.released.empty());
}

TEST(Gesture, AStopBetweenStepsOrWhileWaitingEndsItAndReleases) {
    // Stopped during the wait for step 2: seen within one poll.
    FakePorts ports;
    ports.stop_at_us = 1000000 + 13000;
    vexa_gesture_info info{};
    EXPECT_EQ(play(kSwipe, ports, info), VEXA_GESTURE_STOPPED);
    EXPECT_EQ(info.ended, VEXA_GESTURE_HALTED);
    EXPECT_EQ(info.steps_sent, 2);
    EXPECT_EQ(info.failed_step, -1);
    EXPECT_LE(info.elapsed_us, 13000 + kGestureStopPollUs);
    EXPECT_EQ(ports.released, (std::vector<Press>{{PressKind::touch, 0, 0}}));
    // Stopped before the start: nothing is sent, nothing released.
    FakePorts before;
    before.stop = true;
    EXPECT_EQ(play(kSwipe, before, info), VEXA_GESTURE_STOPPED);
    EXPECT_TRUE(before.sent.empty());
    EXPECT_TRUE(before.released.empty());
}

TEST(Gesture, AWaitThatEndsLateNeverSendsEarly) {
    FakePorts ports;
    ports.oversleep_us = 700;
    vexa_gesture_info info{};
    EXPECT_EQ(play(kSwipe, ports, info), RESULT_OK);
    for (size_t i = 0; i < kSwipe.size(); ++i) {
        const int64_t at = std::stoll(ports.sent[i].substr(ports.sent[i].find('@') + 1)) - 1000000;
        EXPECT_GE(at, kSwipe[i].at_us);
        EXPECT_LE(at, kSwipe[i].at_us + 700);
    }
}
