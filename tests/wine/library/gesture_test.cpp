// vexa_play_gesture against the fake services: the lines a gesture sends and
// when they arrive, the release after a failure or a stop of exactly what it
// pressed (nothing that another call of the handle holds, and the handle's
// record kept), and arguments refused before anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gesture_step.h"
#include "connected_instance.h"
#include "timed_arrivals.h"

using namespace device_testing;
using testing_support::Arrival;
using testing_support::kEarlyArrival;
using testing_support::kLateArrival;
using testing_support::timed;
using testing_support::TimedArrivals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

vexa_gesture_info fresh_info() {
    vexa_gesture_info info{};
    info.size = sizeof info;
    return info;
}

std::string press(int32_t x, int32_t y) {
    return "0:SLOTPRESS:1:1:1:1:" + std::to_string(x) + ":" + std::to_string(y) + "\n";
}
std::string finger_press(int32_t finger, int32_t x, int32_t y) {
    const std::string slot = std::to_string(finger + 11);
    return "0:SLOTMULTIPRESS:" + slot + ":" + slot + ":" + std::to_string(x) + ":" + std::to_string(y) + "\n";
}
std::string finger_release(int32_t finger) {
    return "0:SLOTMULTIRELEASE:" + std::to_string(finger + 11) + "\n";
}
const char kRelease[] = "0:SLOTRELEASE:1\n";

// A 300 ms swipe from (0, 0) to (150, 300), a move every 20 ms.
std::vector<vexa_step> swipe_steps() {
    std::vector<vexa_step> steps;
    for (int32_t i = 0; i <= 15; ++i)
        steps.push_back(step(i * 20000, VEXA_STEP_TOUCH_DOWN, 0, 10 * i, 20 * i));
    steps.push_back(step(300000, VEXA_STEP_TOUCH_UP));
    return steps;
}

}  // namespace

TEST(PlayGesture, EachLineArrivesAtItsTimeNeverBefore) {
    auto arrivals = std::make_shared<TimedArrivals>();
    ConnectedInstance device("gesture_timing", timed(arrivals));
    ASSERT_GT(device.handle, 0);
    const std::vector<vexa_step> steps = swipe_steps();
    vexa_gesture_info info = fresh_info();
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(
        vexa_play_gesture(device.handle, 0, steps.data(), static_cast<int32_t>(steps.size()), nullptr, &info),
        RESULT_OK);
    const Clock::duration took = Clock::now() - start;
    const std::vector<Arrival> got = arrivals->take();
    ASSERT_EQ(got.size(), steps.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].line, i + 1 < got.size() ? press(10 * int32_t(i), 20 * int32_t(i)) : kRelease);
        const auto due = std::chrono::microseconds(steps[i].at_us);
        EXPECT_GE(got[i].at - start, due - kEarlyArrival) << "line " << i;
        EXPECT_LE(got[i].at - start, due + kLateArrival) << "line " << i;
    }
    EXPECT_EQ(info.ended, VEXA_GESTURE_PLAYED);
    EXPECT_EQ(info.steps_sent, 16 + 1);
    EXPECT_EQ(info.failed_step, -1);
    EXPECT_GE(info.elapsed_us, 300000);
    EXPECT_GE(took, milliseconds(300));
    std::printf("300 ms swipe: %.1f ms, latest step %.3f ms after its time\n",
                std::chrono::duration<double, std::milli>(took).count(), info.latest_us / 1000.0);
    // The release was answered: nothing stays recorded.
    device.take_requests();
    EXPECT_EQ(vexa_release_all(device.handle), RESULT_OK);
    EXPECT_TRUE(device.take_requests().empty());
}

TEST(PlayGesture, AFailureReleasesWhatItPressedAndNothingThatAnotherCallHolds) {
    auto arrivals = std::make_shared<TimedArrivals>();
    // The instance refuses the move of finger 2 to (99, 99).
    Script script;
    script.input_answer = [](const vesperline::wire::ShellSendInputRequest& request) {
        return std::string(request.command) == finger_press(2, 99, 99) ? 0 : 1;
    };
    ConnectedInstance device("gesture_failure", timed(arrivals, script));
    ASSERT_GT(device.handle, 0);
    const int32_t h = device.handle;
    // Held by another thread of the same handle before the gesture begins.
    std::thread([&] {
        EXPECT_EQ(vexa_input_event_finger_touch_down(h, 0, 5, 50, 50), RESULT_OK);
        EXPECT_EQ(vexa_input_event_key_down(h, 0, 66), RESULT_OK);
    }).join();
    arrivals->take();
    const std::vector<vexa_step> steps = {
        step(0, VEXA_STEP_FINGER_DOWN, 1, 1, 1),     step(0, VEXA_STEP_FINGER_DOWN, 2, 2, 2),
        step(10000, VEXA_STEP_FINGER_DOWN, 1, 3, 3), step(10000, VEXA_STEP_FINGER_DOWN, 2, 99, 99),
        step(20000, VEXA_STEP_FINGER_UP, 1),         step(20000, VEXA_STEP_FINGER_UP, 2),
    };
    vexa_gesture_info info = fresh_info();
    EXPECT_EQ(vexa_play_gesture(h, 0, steps.data(), static_cast<int32_t>(steps.size()), nullptr, &info),
              RESULT_REJECTED);
    EXPECT_EQ(info.ended, VEXA_GESTURE_FAILED);
    EXPECT_EQ(info.failed_step, 3);
    EXPECT_EQ(info.releases, 2);
    EXPECT_EQ(arrivals->take_lines(),
              (std::vector<std::string>{finger_press(1, 1, 1), finger_press(2, 2, 2), finger_press(1, 3, 3),
                                        finger_press(2, 99, 99), finger_release(1), finger_release(2)}));
    // The other thread's finger and key are still down, and the handle's
    // record holds them alone.
    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    EXPECT_EQ(arrivals->take_lines(), (std::vector<std::string>{finger_release(5), "0:KBDRL:66:0\n"}));
}

TEST(PlayGesture, APressThatTimedOutIsReleasedWithinTheReleasesOwnDeadline) {
    // The key's press comes back 600 ms late, past the handle's 150 ms: its
    // releases wait behind it, within the handle's deadline (release_ms 0),
    // which passes first, or within a release_ms of their own, which does not.
    // Releases whose deadline passed first are not made: the presses stay
    // counted, and vexa_release_all lets them go once the press is back.
    const struct {
        int32_t release_ms;
        int32_t release_result;
        bool released;
    } cases[] = {{0, RESULT_TIMED_OUT, false}, {2000, RESULT_OK, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release_ms);
        auto arrivals = std::make_shared<TimedArrivals>();
        Script script;
        script.input_answer = [](const vesperline::wire::ShellSendInputRequest& request) {
            if (std::string(request.command) == "0:KBDPR:29:1\n")
                std::this_thread::sleep_for(milliseconds(600));
            return 1;
        };
        ConnectedInstance device("gesture_timeout", timed(arrivals, script));
        ASSERT_GT(device.handle, 0);
        ASSERT_EQ(vexa_set_call_timeout(device.handle, 150), RESULT_OK);
        const std::vector<vexa_step> steps = {
            step(0, VEXA_STEP_TOUCH_DOWN, 0, 4, 4), step(0, VEXA_STEP_KEY_DOWN, 29),
            step(50000, VEXA_STEP_KEY_UP, 29), step(50000, VEXA_STEP_TOUCH_UP)};
        vexa_gesture_info info = fresh_info();
        info.release_ms = c.release_ms;
        EXPECT_EQ(with_streams_silenced(
                      [&] { return vexa_play_gesture(device.handle, 0, steps.data(), 4, nullptr, &info); }),
                  RESULT_TIMED_OUT);
        EXPECT_EQ(info.failed_step, 1);
        EXPECT_EQ(info.releases, 2);
        EXPECT_EQ(info.release_result, c.release_result);
        std::this_thread::sleep_for(milliseconds(1500));
        std::vector<std::string> expected = {press(4, 4), "0:KBDPR:29:1\n"};
        if (c.released) expected.insert(expected.end(), {kRelease, "0:KBDRL:29:0\n"});
        EXPECT_EQ(arrivals->take_lines(), expected);
        if (c.released) continue;
        EXPECT_EQ(vexa_release_all(device.handle), RESULT_OK);
        EXPECT_EQ(arrivals->take_lines(), (std::vector<std::string>{kRelease, "0:KBDRL:29:0\n"}));
    }
}

TEST(PlayGesture, AStopFromAnotherThreadEndsItWithinMillisecondsAndReleases) {
    auto arrivals = std::make_shared<TimedArrivals>();
    ConnectedInstance device("gesture_stop", timed(arrivals));
    ASSERT_GT(device.handle, 0);
    // A 10 s long press, stopped after 100 ms.
    const std::vector<vexa_step> steps = {step(0, VEXA_STEP_TOUCH_DOWN, 0, 7, 8),
                                          step(10000000, VEXA_STEP_TOUCH_UP)};
    volatile int32_t stop = 0;
    std::atomic<Clock::time_point::rep> set_at{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(100));
        set_at = Clock::now().time_since_epoch().count();
        stop = 1;
    });
    vexa_gesture_info info = fresh_info();
    const int32_t result = vexa_play_gesture(device.handle, 0, steps.data(), 2, &stop, &info);
    const Clock::time_point ended = Clock::now();
    stopper.join();
    EXPECT_EQ(result, VEXA_GESTURE_STOPPED);
    EXPECT_EQ(info.ended, VEXA_GESTURE_HALTED);
    EXPECT_EQ(info.steps_sent, 1);
    EXPECT_EQ(info.releases, 1);
    const auto after_stop = ended - Clock::time_point(Clock::duration(set_at.load()));
    std::printf("ended %.2f ms after the stop\n",
                std::chrono::duration<double, std::milli>(after_stop).count());
    // Seen within a poll; bounded loosely, as the machine may be busy.
    EXPECT_LT(after_stop, milliseconds(500));
    EXPECT_EQ(arrivals->take_lines(), (std::vector<std::string>{press(7, 8), kRelease}));
    device.take_requests();
    EXPECT_EQ(vexa_release_all(device.handle), RESULT_OK);
    EXPECT_TRUE(device.take_requests().empty());
    // A flag already set sends nothing.
    EXPECT_EQ(vexa_play_gesture(device.handle, 0, steps.data(), 2, &stop, nullptr), VEXA_GESTURE_STOPPED);
    EXPECT_TRUE(arrivals->take_lines().empty());
}

TEST(PlayGesture, BadArgumentsSendNothing) {
    auto arrivals = std::make_shared<TimedArrivals>();
    ConnectedInstance device("gesture_refused", timed(arrivals));
    ASSERT_GT(device.handle, 0);
    const int32_t h = device.handle;
    const vexa_step good[] = {step(0, VEXA_STEP_TOUCH_DOWN), step(10, VEXA_STEP_TOUCH_UP)};
    const vexa_step bad_kind[] = {step(0, VEXA_STEP_TOUCH_DOWN), step(10, 7)};
    const vexa_step bad_finger[] = {step(0, VEXA_STEP_FINGER_DOWN, 11)};
    const vexa_step going_back[] = {step(10, VEXA_STEP_TOUCH_DOWN), step(9, VEXA_STEP_TOUCH_UP)};
    const vexa_step too_long[] = {
        step(0, VEXA_STEP_TOUCH_DOWN),
        step(int64_t{VEXA_GESTURE_LONGEST_SECONDS} * 1000000 + 1, VEXA_STEP_TOUCH_UP)};
    vexa_gesture_info small{};
    small.size = 2;
    vexa_gesture_info negative = fresh_info();
    negative.release_ms = -1;
    const struct {
        const char* name;
        const vexa_step* steps;
        int32_t count;
        vexa_gesture_info* info;
    } cases[] = {
        {"null steps", nullptr, 2, nullptr},
        {"no steps", good, 0, nullptr},
        {"a negative count", good, -1, nullptr},
        {"too many steps", good, VEXA_GESTURE_MOST_STEPS + 1, nullptr},
        {"an unknown kind", bad_kind, 2, nullptr},
        {"finger 11", bad_finger, 1, nullptr},
        {"times that go back", going_back, 2, nullptr},
        {"past 24 hours", too_long, 2, nullptr},
        {"an info smaller than its size field", good, 2, &small},
        {"a negative release deadline", good, 2, &negative},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vexa_play_gesture(h, 0, c.steps, c.count, nullptr, c.info), RESULT_INVALID_ARGUMENT)
            << c.name;
        EXPECT_TRUE(arrivals->take_lines().empty()) << c.name;
    }
    vexa_gesture_info info = fresh_info();
    EXPECT_EQ(vexa_play_gesture(h, 0, bad_finger, 1, nullptr, &info), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(info.ended, VEXA_GESTURE_REFUSED);
    EXPECT_EQ(with_streams_silenced([&] { return vexa_play_gesture(987654, 0, good, 2, nullptr, nullptr); }),
              RESULT_NO_CONNECTION);
    // An info of an older, shorter layout: only the fields that fit are written.
    vexa_gesture_info older{};
    older.size = 3 * sizeof(int32_t);
    older.steps_sent = -7;
    EXPECT_EQ(vexa_play_gesture(h, 0, good, 2, nullptr, &older), RESULT_OK);
    EXPECT_EQ(older.ended, VEXA_GESTURE_PLAYED);
    EXPECT_EQ(older.steps_sent, -7);
    EXPECT_EQ(arrivals->take_lines(), (std::vector<std::string>{press(0, 0), kRelease}));
}
