// One instance whose services hang beside one that answers: the late calls
// the hung one piles up are its own, and every call to the other, of every
// kind and on every handle, old or fresh, is made and answered as if the hung
// one were not there; threads and memory come back once the hang ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connected_instance.h"
#include "connection/call_deadline.h"
#include "process_usage.h"

using namespace device_testing;
using testing_support::now_ms;

namespace {

// A handle, the install directory of its instance and the deadline its calls
// (and a fresh handle's) are given.
struct Target {
    int32_t handle;
    std::wstring install;
    int32_t timeout_ms;
};

// What a call writes; each calling thread has its own.
struct Outputs {
    uint8_t pixels[64];
    int32_t width = 0, height = 0;
    vexa_region_info info{};
};

struct Kind {
    const char* what;
    int32_t (*make)(const Target& target, Outputs& out);
    int32_t hung;      // what it gives when its instance does not answer
    int32_t answered;  // and when it answers
};

const vexa_region kRegion{0, 0, 4, 4, VEXA_FORMAT_BGRA, 1, 0, 0};

const Kind kKinds[] = {
    {"capture",
     [](const Target& t, Outputs& o) {
         return vexa_capture_display(t.handle, 0, sizeof o.pixels, &o.width, &o.height, o.pixels);
     },
     RESULT_TIMED_OUT, RESULT_OK},
    {"region",
     [](const Target& t, Outputs& o) {
         return vexa_capture_region(t.handle, 0, &kRegion, sizeof o.pixels, o.pixels, &o.info);
     },
     RESULT_TIMED_OUT, RESULT_OK},
    {"touch", [](const Target& t, Outputs&) { return vexa_input_event_touch_down(t.handle, 0, 10, 20); },
     RESULT_TIMED_OUT, RESULT_OK},
    {"finger",
     [](const Target& t, Outputs&) { return vexa_input_event_finger_touch_down(t.handle, 0, 2, 10, 20); },
     RESULT_TIMED_OUT, RESULT_OK},
    {"key", [](const Target& t, Outputs&) { return vexa_input_event_key_up(t.handle, 0, 66); },
     RESULT_TIMED_OUT, RESULT_OK},
    {"text", [](const Target& t, Outputs&) { return vexa_input_text(t.handle, 5, "hello"); },
     RESULT_TIMED_OUT, RESULT_OK},
    {"lookup", [](const Target& t, Outputs&) { return vexa_get_display_id(t.handle, "com.example.app", 0); },
     -1, 0},
    {"find display",
     [](const Target& t, Outputs&) {
         int32_t display = -1;
         const int32_t result = vexa_find_display(t.handle, "com.example.app", 0, &display);
         return result == RESULT_OK ? display : result;
     },
     RESULT_TIMED_OUT, 0},
    {"fresh handle",
     [](const Target& t, Outputs&) {
         const int32_t fresh = vexa_open(t.install.c_str(), 0);
         if (fresh <= 0) return -100;
         vexa_set_call_timeout(fresh, t.timeout_ms);
         const int32_t result = vexa_input_event_touch_down(fresh, 0, 10, 20);
         vexa_disconnect(fresh);
         return result;
     },
     RESULT_TIMED_OUT, RESULT_OK},
};

// The answering instance's calls get a deadline far beyond what they take,
// and each comes back well within this, however busy the machine.
constexpr int32_t kAnsweringDeadlineMs = 5000;
constexpr double kAnsweredWithinMs = 2000;

// An instance that draws nothing, so that thousands of captures cost little.
Script drawing_nothing() {
    Script script;
    script.renderer = [](uint8_t*, size_t, int32_t, int32_t, int32_t) {};
    return script;
}

// An instance whose services hang beside one that answers, and a target of
// each with its deadline: `hung_ms` for the hung one's calls.
struct HungBeside {
    HungBeside(const std::string& tag, const Script& hung_script, int32_t hung_ms)
        : hung("hung_" + tag, hung_script),
          answering("answering_" + tag, drawing_nothing()),
          a{hung.device.handle, hung.device.install_path(), hung_ms},
          b{answering.handle, answering.install_path(), kAnsweringDeadlineMs} {}
    // Both are connected and their deadlines set.
    bool ready() const {
        return a.handle > 0 && b.handle > 0 && vexa_set_call_timeout(a.handle, a.timeout_ms) == RESULT_OK &&
               vexa_set_call_timeout(b.handle, b.timeout_ms) == RESULT_OK;
    }
    HeldInstance hung;
    ConnectedInstance answering;
    const Target a, b;
};

}  // namespace

// Far more late calls to the hung instance than the whole process once
// allowed: the ones beyond its own bound are not made, and each call to the
// other instance is still made and answered.
TEST(HungInstance, LateCallsToItBeyondItsBoundLeaveTheCallsToAnotherInstanceAnswered) {
    HungBeside pair("bound", Script(), 50);
    ASSERT_TRUE(pair.ready());
    HeldInstance& hung = pair.hung;
    ConnectedInstance& answering = pair.answering;
    const Target &a = pair.a, &b = pair.b;
    Outputs out;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(vexa_get_display_id(a.handle, "com.example.app", 0), -1);
    for (const Kind& kind : kKinds) EXPECT_EQ(kind.make(a, out), kind.hung) << kind.what;
    for (const Kind& kind : kKinds) {
        const double start = now_ms();
        EXPECT_EQ(kind.make(b, out), kind.answered) << kind.what;
        EXPECT_LT(now_ms() - start, kAnsweredWithinMs) << kind.what;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string beyond = "vexa_get_display_id: " + std::to_string(vesperline::kMostCallsPerService) +
                               " calls to the shell service of " + hung.device.name +
                               " timed out and have not come back; no call with a deadline is made to it "
                               "until one has\n";
    EXPECT_NE(err.find(beyond), std::string::npos) << err;
    EXPECT_EQ(err.find(answering.name), std::string::npos) << err;
    EXPECT_LE(vesperline::process_workers().late_calls(), 2 * vesperline::kMostCallsPerService);

    // Once its services answer again, so does the hung instance.
    hung.gate.let_through();
    EXPECT_EQ(vexa_get_display_id(a.handle, "com.example.app", 0), 0);
}

// 1,000 calls of every kind from 8 threads to an instance that never answers,
// each thread making one call to the answering instance after each: every one
// of those is answered in its normal time, late calls stay at the hung
// instance's own bound, and threads and memory are back where they were once
// the hang has ended.
TEST(HungInstance, ThousandsOfCallsToItFromEightThreadsLeaveEveryCallToAnotherInstanceAnswered) {
    constexpr int kThreads = 8;
    constexpr int kCallsOfAKind = 1000;
    HungBeside pair("storm", drawing_nothing(), 10);
    ASSERT_TRUE(pair.ready());
    HeldInstance& hung = pair.hung;
    ConnectedInstance& answering = pair.answering;
    const Target &a = pair.a, &b = pair.b;
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_OFF, nullptr, nullptr), RESULT_OK);
    const auto before = testing_support::threads_and_memory();

    constexpr int kCalls = kCallsOfAKind * static_cast<int>(std::size(kKinds));
    std::atomic<int> next{0}, hung_wrong{0}, answered_wrong{0}, answered_slow{0};
    std::atomic<int32_t> most_late{0};
    std::atomic<long> most_threads{0};
    std::mutex first_lock;
    std::string first_wrong;
    std::vector<double> slowest(kThreads, 0);
    const double start = now_ms();
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            Outputs out;
            for (int i = next++; i < kCalls; i = next++) {
                const Kind& kind = kKinds[i % std::size(kKinds)];
                if (kind.make(a, out) != kind.hung) ++hung_wrong;
                const double called = now_ms();
                const int32_t result = kind.make(b, out);
                const double took = now_ms() - called;
                slowest[t] = std::max(slowest[t], took);
                if (took >= kAnsweredWithinMs) ++answered_slow;
                if (result != kind.answered && answered_wrong++ == 0) {
                    std::lock_guard<std::mutex> hold(first_lock);
                    first_wrong = std::string(kind.what) + " gave " + std::to_string(result);
                }
                if (i % 500 == 0) {
                    const int32_t late = vesperline::process_workers().late_calls();
                    if (late > most_late) most_late = late;
                    const long threads = static_cast<long>(testing_support::thread_count());
                    if (threads > most_threads) most_threads = threads;
                }
            }
        });
    for (std::thread& caller : callers) caller.join();
    const double took = now_ms() - start;
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr), RESULT_OK);

    EXPECT_EQ(hung_wrong.load(), 0);
    EXPECT_EQ(answered_wrong.load(), 0) << "first: " << first_wrong;
    EXPECT_EQ(answered_slow.load(), 0);
    EXPECT_LE(most_late.load(), 2 * vesperline::kMostCallsPerService);

    // The hang ends; the late calls come back and their idle workers go.
    hung.gate.let_through();
    hung.device.take_requests();
    answering.take_requests();
    for (int waited = 0; vesperline::process_workers().late_calls() > 0 && waited < 200; ++waited) Sleep(10);
    Sleep(static_cast<DWORD>(vesperline::WorkerPool::kIdleLinger.count()) + 500);
    // The RPC runtime's own threads end when the system gets to it, later on
    // a machine whose two processors are busy: they are given a few seconds.
    auto after = testing_support::threads_and_memory();
    for (int waited = 0; after.threads > before.threads + 8 && waited < 50; ++waited) {
        Sleep(100);
        after = testing_support::threads_and_memory();
    }
    EXPECT_EQ(vesperline::process_workers().late_calls(), 0);
    // Slack for the threads of the RPC runtime, which come and go as it likes.
    EXPECT_LE(after.threads, before.threads + 8);
    EXPECT_LE(after.megabytes, before.megabytes + 32);
    std::printf(
        "[ figure   ] %d calls of %zu kinds to a hung instance from %d threads, each followed by one to an "
        "answering instance: %.0f ms; slowest answered call %.0f ms; most late calls %d; threads %ld -> "
        "most %ld -> %ld, private %.1f -> %.1f MB\n",
        kCalls, std::size(kKinds), kThreads, took, *std::max_element(slowest.begin(), slowest.end()),
        most_late.load(), before.threads, most_threads.load(), after.threads, before.megabytes,
        after.megabytes);
}
