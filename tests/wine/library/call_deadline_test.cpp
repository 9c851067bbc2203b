// Calls held to a deadline against services that hold their answers back:
// each call gives its failure value and its line in time, the late answer
// changes nothing the caller can see, the connection serves again once the
// service answers, late calls to a service pile up only so far, an input call
// is never made while the one before it is late, and a late capture keeps the
// frame until it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connected_instance.h"
#include "connection/call_deadline.h"
#include "platform/os.h"
#include "gate.h"
#include "rpc/interfaces.h"

using namespace device_testing;
using testing_support::Gate;
using testing_support::InstallDir;
using testing_support::now_ms;

namespace {

constexpr int32_t kDeadlineMs = 200;
// A call with a deadline comes back well within this beyond it.
constexpr double kMarginMs = 150;
uint8_t pixels[64];
int32_t width_out, height_out;

// timed_out is what make returns when the deadline passes and done what it returns once the
// service answers. For the two lookups done is the display id 7, which comes from the script's
// reply.
struct Kind {
    const char* what;
    std::function<int32_t(int32_t handle)> make;
    int32_t timed_out;
    int32_t done;
    const char* line;
};

const Kind kKinds[] = {
    {"capture",
     [](int32_t h) { return vexa_capture_display(h, 0, sizeof pixels, &width_out, &height_out, pixels); },
     RESULT_TIMED_OUT, RESULT_OK, "vexa_capture_display timed out after 200 ms\n"},
    {"touch", [](int32_t h) { return vexa_input_event_touch_down(h, 0, 10, 20); }, RESULT_TIMED_OUT,
     RESULT_OK, "vexa_input_event_touch_down timed out after 200 ms\n"},
    {"finger", [](int32_t h) { return vexa_input_event_finger_touch_down(h, 0, 2, 10, 20); },
     RESULT_TIMED_OUT, RESULT_OK, "vexa_input_event_finger_touch_down timed out after 200 ms\n"},
    {"key", [](int32_t h) { return vexa_input_event_key_up(h, 0, 66); }, RESULT_TIMED_OUT, RESULT_OK,
     "vexa_input_event_key_up timed out after 200 ms\n"},
    {"text", [](int32_t h) { return vexa_input_text(h, 5, "hello"); }, RESULT_TIMED_OUT, RESULT_OK,
     "vexa_input_text timed out after 200 ms\n"},
    {"lookup", [](int32_t h) { return vexa_get_display_id(h, "com.example.app", 0); }, -1, 7,
     "vexa_get_display_id timed out after 200 ms\n"},
    {"find display",
     [](int32_t h) {
         int32_t display = -1;
         int32_t result = vexa_find_display(h, "com.example.app", 0, &display);
         return result == RESULT_OK ? display : result;
     },
     RESULT_TIMED_OUT, 7, "vexa_find_display timed out after 200 ms\n"},
};

}  // namespace

TEST(CallDeadline, EachKindOfCallTimesOutInTimeSaysSoAndServesAgainOnceTheServiceAnswers) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        Script script;
        script.reply = "7";
        HeldInstance held(std::string("deadline_") + kind.what, script);
        Gate& gate = held.gate;
        ConnectedInstance& device = held.device;
        ASSERT_GT(device.handle, 0);
        ASSERT_EQ(vexa_set_call_timeout(device.handle, kDeadlineMs), RESULT_OK);

        // Marks set before the call, so that a late write to the caller's buffers shows up below.
        width_out = height_out = -7;
        std::memset(pixels, 0xEE, sizeof pixels);
        testing::internal::CaptureStderr();
        double start = now_ms();
        int32_t result = kind.make(device.handle);
        double took = now_ms() - start;
        // The late answer comes, and leaves no trace for the caller.
        gate.let_through();
        // Taken after the late call has been let through, so a line it printed would be in err and
        // break the exact comparison.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, kind.timed_out);
        // Allows for coarse timers: a call may take from 180 ms up to, but not including, 350 ms.
        EXPECT_GE(took, kDeadlineMs - 20);
        EXPECT_LT(took, kDeadlineMs + kMarginMs);
        EXPECT_EQ(err, kind.line);
        EXPECT_EQ(width_out, -7);
        uint8_t untouched[sizeof pixels];
        std::memset(untouched, 0xEE, sizeof untouched);
        EXPECT_EQ(std::memcmp(pixels, untouched, sizeof pixels), 0);
        std::printf("[ figure   ] %s timed out after %.0f ms\n", kind.what, took);

        EXPECT_EQ(kind.make(device.handle), kind.done);
    }
}

namespace {
// The lines a callback heard, each with the thread it heard it on.
struct HeardLines {
    // Guards lines, because a callback that came on a worker would run beside the caller's thread,
    // and the test must record that case intact.
    std::mutex lock;
    std::vector<std::pair<DWORD, std::string>> lines;
    static void __cdecl hear(void* context, int32_t, const char* line) {
        auto* heard = static_cast<HeardLines*>(context);
        std::lock_guard<std::mutex> hold(heard->lock);
        heard->lines.emplace_back(GetCurrentThreadId(), line);
    }
};
}  // namespace

// A call with a deadline runs on a worker, but its lines, of a timeout or a
// failure, reach a callback on the caller's thread alone (an FFI runtime may
// run callbacks on its own thread only), and a late call that ends says nothing.
TEST(CallDeadline, TheLinesOfCallsWithADeadlineComeOnTheCallersThread) {
    HeardLines heard;
    // The route keeps a pointer to heard, a local, so it has to be set back before this function
    // ends.
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, HeardLines::hear, &heard), RESULT_OK);
    const DWORD caller = GetCurrentThreadId();
    // The lines of the calls alone, not of the connects.
    std::vector<std::string> lines;
    // Drops what the connect reported, makes the call, checks the thread of each line, then keeps
    // the line with a newline added so it can be compared with the table's text.
    auto hear_call = [&](auto call) {
        heard.lines.clear();
        call();
        for (const auto& [thread, line] : heard.lines) {
            EXPECT_EQ(thread, caller) << line;
            lines.push_back(line + "\n");
        }
    };
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        Script script;
        script.reply = "7";
        HeldInstance held(std::string("deadline_lines_") + kind.what, script);
        ASSERT_EQ(vexa_set_call_timeout(held.device.handle, kDeadlineMs), RESULT_OK);
        hear_call([&] {
            EXPECT_EQ(kind.make(held.device.handle), kind.timed_out);
            // Inside hear_call, so that a line given by the late call would be collected and upset
            // the count below.
            held.gate.let_through();
        });
    }
    ConnectedInstance device("deadline_lines_fault");
    ASSERT_EQ(vexa_set_call_timeout(device.handle, kDeadlineMs), RESULT_OK);
    device.update([](Script& script) { script.renderer_fault = script.shell_fault = RPC_S_CALL_FAILED; });
    hear_call([&] {
        EXPECT_EQ(vexa_capture_display(device.handle, 0, sizeof pixels, &width_out, &height_out, pixels),
                  RESULT_RPC_FAILED);
        EXPECT_EQ(vexa_input_event_touch_down(device.handle, 0, 10, 20), RESULT_RPC_FAILED);
    });
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr), RESULT_OK);

    // One line per kind and one for each of the two failures: 7 + 2 = 9.
    ASSERT_EQ(lines.size(), std::size(kKinds) + 2);
    for (size_t i = 0; i < std::size(kKinds); ++i) EXPECT_EQ(lines[i], kKinds[i].line);
    EXPECT_EQ(lines[std::size(kKinds)].rfind("vexa_capture_display", 0), 0u) << lines[std::size(kKinds)];
    EXPECT_EQ(lines.back().rfind("vexa_input_event_touch_down", 0), 0u) << lines.back();
}

TEST(CallDeadline, LateCallsPileUpOnlySoFarForEachServiceOfAnInstanceAndAnEndedOneMakesRoom) {
    HeldInstance held("deadline_pile_up", Script());
    ConnectedInstance& device = held.device;
    ASSERT_GT(device.handle, 0);
    // A handle of its own over the same instance shares the bound of its services.
    const int32_t opened = vexa_open(device.install_path().c_str(), 0);
    ASSERT_GT(opened, 0);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 50), RESULT_OK);
    ASSERT_EQ(vexa_set_call_timeout(opened, 50), RESULT_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_input_event_touch_down(device.handle, 0, 10, 20), RESULT_TIMED_OUT);
    for (int i = 1; i < vesperline::kMostCallsPerService; ++i)
        EXPECT_EQ(vexa_get_display_id(i % 2 ? opened : device.handle, "com.example.app", 0), -1);
    double start = now_ms();
    EXPECT_EQ(vexa_get_display_id(device.handle, "com.example.app", 0), -1);
    EXPECT_EQ(vexa_input_event_key_down(opened, 0, 66), RESULT_TIMED_OUT);
    // Behind the late press, whose service is hung: at once too.
    EXPECT_EQ(vexa_input_event_touch_up(device.handle, 0), RESULT_TIMED_OUT);
    double not_made_ms = now_ms() - start;
    // The renderer has slots of its own.
    EXPECT_EQ(vexa_input_text(opened, 2, "hi"), RESULT_TIMED_OUT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(not_made_ms, 40);
    const std::string shell = "the shell service of " + device.name;
    const std::string beyond =
        ": " + std::to_string(vesperline::kMostCallsPerService) + " calls to " + shell +
        " timed out and have not come back; no call with a deadline is made to it until "
        "one has\n";
    EXPECT_NE(err.find("vexa_get_display_id" + beyond), std::string::npos) << err;
    EXPECT_NE(err.find("vexa_input_event_key_down" + beyond), std::string::npos) << err;
    EXPECT_NE(err.find("vexa_input_event_touch_up not made: an earlier input call of this handle to " +
                       shell + " has not come back\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vexa_input_text timed out after 50 ms\n"), std::string::npos) << err;
    EXPECT_EQ(device.take_requests().size(), static_cast<size_t>(vesperline::kMostCallsPerService) + 1);

    held.gate.let_through();
    EXPECT_EQ(vexa_input_event_key_down(opened, 0, 66), RESULT_OK);
    vexa_disconnect(opened);
}

namespace {
// Holds the first input call back in this process, before it is sent, until
// the event is set: a press still on its way when its caller gave up.
HANDLE press_may_go = nullptr;
// Set by the first input call, which alone waits. Each test that uses the hook clears it before
// installing the hook.
std::atomic<bool> press_held{false};
// Stands in for the system's send function. The procedure number is tested first, so other calls
// do not use up the flag, and the wait is bounded in case the event is never set.
RPC_STATUS RPC_ENTRY send_after_the_held_press(RPC_MESSAGE* message) {
    if (message->ProcNum == vesperline::kShellSendInput && !press_held.exchange(true))
        WaitForSingleObject(press_may_go, testing_support::kLongestHoldMs);
    // Calls the system table directly: going through vesperline::os would land in this function
    // again.
    return vesperline::kSystemOsCalls.rpc_send_receive(message);
}
}  // namespace

// An input call made while the one before it is late waits for it on its
// caller's thread, within its own deadline, holding no slot: a release goes
// once the press has come back, and one that the press outlasts is not made
// and says why.
TEST(CallDeadline, AnInputCallMadeWhileTheOneBeforeItIsLateWaitsForItWithinItsDeadline) {
    ConnectedInstance device("deadline_order");
    ASSERT_GT(device.handle, 0);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 100), RESULT_OK);
    press_may_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    press_held = false;
    vesperline::os.rpc_send_receive = send_after_the_held_press;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_input_event_touch_down(device.handle, 0, 10, 20), RESULT_TIMED_OUT);
    // Outlasted by the press: not made, while every slot of the shell is free.
    EXPECT_EQ(vexa_input_text(device.handle, 2, "hi"), RESULT_TIMED_OUT);
    EXPECT_EQ(vesperline::process_workers().late_calls(), 1);
    std::thread opener([] {
        Sleep(100);
        SetEvent(press_may_go);
    });
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 5000), RESULT_OK);
    EXPECT_EQ(vexa_input_event_touch_up(device.handle, 0), RESULT_OK);
    opener.join();
    const std::string err = testing::internal::GetCapturedStderr();
    vesperline::os = vesperline::kSystemOsCalls;
    CloseHandle(press_may_go);
    EXPECT_EQ(err,
              "vexa_input_event_touch_down timed out after 100 ms\n"
              "vexa_input_text not made: an earlier input call of this handle to the shell service of " +
                  device.name + " has not come back\n");
    std::vector<Request> requests = device.take_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, send_input_stub("0:SLOTPRESS:1:1:1:1:10:20\n"));
    EXPECT_EQ(requests[1].bytes, send_input_stub("0:SLOTRELEASE:1\n"));
}

TEST(CallDeadline, AReleaseWithoutADeadlineAfterALatePressStillReachesTheServiceAfterIt) {
    ConnectedInstance device("deadline_order_untimed");
    ASSERT_GT(device.handle, 0);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 100), RESULT_OK);
    press_may_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    press_held = false;
    vesperline::os.rpc_send_receive = send_after_the_held_press;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_input_event_finger_touch_down(device.handle, 0, 1, 10, 20), RESULT_TIMED_OUT);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 0), RESULT_OK);
    // A second thread has to set the event, because the release blocks this one until the press
    // has gone.
    std::thread opener([] {
        Sleep(200);
        SetEvent(press_may_go);
    });
    // Without a deadline the release waits, on this thread, for the late press.
    double start = now_ms();
    EXPECT_EQ(vexa_input_event_finger_touch_up(device.handle, 0, 1), RESULT_OK);
    double waited = now_ms() - start;
    opener.join();
    testing::internal::GetCapturedStderr();
    vesperline::os = vesperline::kSystemOsCalls;
    CloseHandle(press_may_go);
    // The event comes about 200 ms in; 100 leaves room for the opener's sleep starting before the
    // measured time does.
    EXPECT_GE(waited, 100);
    std::vector<Request> requests = device.take_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, send_input_stub("0:SLOTMULTIPRESS:12:12:10:20\n"));
    EXPECT_EQ(requests[1].bytes, send_input_stub("0:SLOTMULTIRELEASE:12\n"));
}

// Eight threads make three calls each, 24 in all and under the limit of 32. Even one after another
// at 30 ms apiece they need about 720 ms, far inside the 5000 ms deadline.
TEST(CallDeadline, ManyCallsAtOnceThatComeBackInTimeAreNoneOfThemLate) {
    Script script;
    script.observer = [](const Request&) { Sleep(30); };
    ConnectedInstance device("deadline_many", script);
    ASSERT_GT(device.handle, 0);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 5000), RESULT_OK);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                if (vexa_input_event_key_down(device.handle, 0, 66) != RESULT_OK) ++wrong;
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CallDeadline, ALateCaptureKeepsTheFrameUntilItEndsSoTheNextCaptureIsWhole) {
    // Picks one capture only. The opnum is tested first, so other requests leave the flag alone,
    // and the gate does not ask while it is open, so the connect's own capture request does not
    // use it up.
    std::atomic<bool> hold_first{true};
    HeldInstance held("deadline_frame", Script(), [&](const Request& request) {
        return request.opnum == vesperline::kRendererCapture && hold_first.exchange(false);
    });
    Gate& gate = held.gate;
    ConnectedInstance& device = held.device;
    ASSERT_GT(device.handle, 0);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, kDeadlineMs), RESULT_OK);
    std::vector<uint8_t> frame(kSectionSize);
    int32_t width = 0, height = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_capture_display(device.handle, 0, kSectionSize, &width, &height, frame.data()),
              RESULT_TIMED_OUT);

    // The next capture waits for the frame while the late one still holds it.
    std::thread opener([&] {
        Sleep(100);
        gate.open();
    });
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 2000), RESULT_OK);
    EXPECT_EQ(vexa_capture_display(device.handle, 0, kSectionSize, &width, &height, frame.data()), RESULT_OK);
    opener.join();
    testing::internal::GetCapturedStderr();
    // Both drew; the frame copied is the second's, whole.
    EXPECT_EQ(device.frames_drawn(), 2u);
    // Compares each byte with frame 2's pattern and stops at the first mismatch, so a mixed frame
    // gives one message, not one per byte.
    for (size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] != vesperline::fake::pattern_byte(i, 2)) {
            ADD_FAILURE() << "byte " << i << " is not of frame 2";
            break;
        }
    }
}

// The held call must not delay the disconnect, and after it the handle must be unknown even though
// the late call has since ended.
TEST(CallDeadline, ADisconnectWithACallPendingReturnsAtOnceAndTheLateCallEndsHarmlessly) {
    HeldInstance held("deadline_disconnect", Script());
    Gate& gate = held.gate;
    ConnectedInstance& device = held.device;
    ASSERT_GT(device.handle, 0);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 100), RESULT_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_input_text(device.handle, 2, "hi"), RESULT_TIMED_OUT);
    double start = now_ms();
    device.disconnect();
    EXPECT_LT(now_ms() - start, 50);
    gate.let_through();
    EXPECT_EQ(vexa_input_text(device.handle, 2, "hi"), RESULT_NO_CONNECTION);
    testing::internal::GetCapturedStderr();
}

// Holds back one of the connect's own calls per case. A late geometry query makes the connect
// fail, while a late usage report costs only a line and the handle is still given.
TEST(CallDeadline, TheDefaultDeadlineHoldsTheConnectsGeometryQueryAndItsUsageReport) {
    struct Case {
        const char* what;
        uint32_t held_opnum;
        bool connects;
        const char* line;
    };
    const Case cases[] = {
        {"geometry", vesperline::kRendererCapture, false, "vexa_connect timed out after 200 ms\n"},
        {"report", vesperline::kShellReportClient, true,
         "vexa_connect: the usage report timed out after 200 ms\n"},
    };
    // Handle 0 sets the default deadline, the one that can cover a connect's own calls, since a
    // connect has no handle yet.
    ASSERT_EQ(vexa_set_call_timeout(0, kDeadlineMs), RESULT_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gate gate;
        std::string name = testing_support::unique_instance_name(std::string("deadline_connect_") + c.what);
        // Without the shell\sdk folder every connect reports.
        InstallDir install(false);
        install.add_instance(0, name);
        Script script;
        script.observer = gate.observer([&](const Request& r) { return r.opnum == c.held_opnum; });
        FakeEmulator::instance().serve(name, script);
        // Closed before the connect, unlike in HeldInstance, because here the connect makes the
        // call to hold.
        gate.close();
        testing::internal::CaptureStderr();
        double start = now_ms();
        int32_t handle = vexa_connect(install.path().c_str(), 0);
        double took = now_ms() - start;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(handle > 0, c.connects);
        EXPECT_EQ(err, c.line);
        EXPECT_LT(took, kDeadlineMs + kMarginMs);
        std::printf("[ figure   ] connect with the %s held back took %.0f ms\n", c.what, took);
        gate.let_through();
        if (handle > 0) vexa_disconnect(handle);
    }
    // 0 removes the default again; it holds for the whole process and would reach later tests.
    ASSERT_EQ(vexa_set_call_timeout(0, 0), RESULT_OK);
}
