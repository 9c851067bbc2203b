// Captures, input and lookups from several threads on one connection while
// another thread disconnects it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "connected_instance.h"
#include "platform/os.h"

using namespace device_testing;
using testing_support::run_child;

namespace {

// The disconnect waits for round % 8 calls, so 64 rounds try each of the waits from 0 to 7 eight
// times.
constexpr int kRounds = 64;
constexpr int kWorkers = 4;
// Calls each worker makes once it has seen the disconnect return.
constexpr int kCallsAfterDisconnect = 3;

// One kind of call with its two legitimate results. While the disconnect is under way either may
// come; after it has returned only not_registered is right.
struct Call {
    int32_t (*make)(int32_t handle, std::vector<uint8_t>& pixels);
    int32_t done;            // the result when the connection answered
    // Kept per call because the functions differ: a finger press answers RESULT_INVALID_ARGUMENT
    // and the display lookup -1, where the others answer RESULT_NO_CONNECTION.
    int32_t not_registered;  // the result once it is gone
};

// The 5 expected of the display lookup is the script reply set in stress_disconnect_under_load;
// the two have to change together.
const Call kCalls[] = {
    {[](int32_t h, std::vector<uint8_t>& pixels) {
         int32_t width, height, size = static_cast<int32_t>(pixels.size());
         return vexa_capture_display(h, 0, size, &width, &height, pixels.data());
     },
     RESULT_OK, RESULT_NO_CONNECTION},
    {[](int32_t h, std::vector<uint8_t>&) { return vexa_input_event_touch_down(h, 0, 10, 20); }, RESULT_OK,
     RESULT_NO_CONNECTION},
    {[](int32_t h, std::vector<uint8_t>&) { return vexa_input_event_finger_touch_down(h, 0, 2, 10, 20); },
     RESULT_OK, RESULT_INVALID_ARGUMENT},
    {[](int32_t h, std::vector<uint8_t>&) { return vexa_input_text(h, 2, "hi"); }, RESULT_OK,
     RESULT_NO_CONNECTION},
    {[](int32_t h, std::vector<uint8_t>&) { return vexa_get_display_id(h, "com.example.app", 0); }, 5, -1},
};
constexpr int kCallKinds = sizeof kCalls / sizeof kCalls[0];

// The count of wrong results over one round on a new connection.
int one_round(ConnectedInstance& device, int round) {
    device.connect();
    if (device.handle <= 0) return 1;

    // Set only after disconnect() has returned, so a worker that reads true knows its next call
    // starts on a closed connection.
    std::atomic<bool> disconnected{false};
    std::atomic<int> calls{0}, wrong{0};
    auto work = [&](int worker) {
        // Each worker has its own buffer, so captures running at once do not write over each
        // other's pixels.
        std::vector<uint8_t> pixels(kSectionSize);
        int after = 0;
        // Starting at the worker's number spreads the kinds over the threads: worker 3 begins with
        // the text input, then the display lookup, then the capture. The loop has no other end
        // than the calls counted after the disconnect.
        for (int i = worker; after < kCallsAfterDisconnect; ++i) {
            const Call& call = kCalls[i % kCallKinds];
            // Read before the call, not after it. A call that started on a live connection may
            // rightly succeed although the disconnect returns meanwhile, and a later read would
            // count it as wrong.
            bool gone = disconnected.load();
            int32_t result = call.make(device.handle, pixels);
            if (gone ? result != call.not_registered : result != call.done && result != call.not_registered)
                ++wrong;
            ++calls;
            if (gone) ++after;
        }
    };
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) workers.emplace_back(work, worker);
    // The disconnect comes after a different number of calls each round.
    std::thread disconnector([&] {
        while (calls.load() < round % 8) std::this_thread::yield();
        // The order matters: with the flag set first, workers would demand the not-registered
        // result while the connection could still answer.
        device.disconnect();
        disconnected = true;
    });
    disconnector.join();
    for (std::thread& worker : workers) worker.join();

    // A worker's three calls after the disconnect cover three of the five kinds at most, so here
    // each kind is made once more with no other thread running.
    std::vector<uint8_t> pixels(kSectionSize);
    for (const Call& call : kCalls) {
        if (call.make(device.handle, pixels) != call.not_registered) ++wrong;
    }
    // The release functions are not in kCalls. Note that a finger release answers
    // RESULT_NO_CONNECTION, unlike the finger press.
    if (vexa_input_event_touch_up(device.handle, 0) != RESULT_NO_CONNECTION) ++wrong;
    if (vexa_input_event_key_down(device.handle, 0, 66) != RESULT_NO_CONNECTION) ++wrong;
    if (vexa_input_event_key_up(device.handle, 0, 66) != RESULT_NO_CONNECTION) ++wrong;
    if (vexa_input_event_finger_touch_up(device.handle, 0, 2) != RESULT_NO_CONNECTION) ++wrong;
    return wrong;
}

}  // namespace

CHILD_CASE(stress_disconnect_under_load) {
    Script script;
    script.reply = "5";
    ConnectedInstance device("stress", script);
    // The rounds make their own connects, so the connection the fixture starts with is closed
    // first.
    device.disconnect();
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) wrong += one_round(device, round);
    // The count of wrong results becomes the exit code, which the parent requires to be 0.
    return wrong;
}

TEST(Stress, ADisconnectDuringCallsOnOtherThreadsLeavesEveryLaterCallNotRegistered) {
    auto child = run_child("stress_disconnect_under_load");
    // A crash exits with its exception code and Wine's report on standard output.
    ASSERT_EQ(child.exit_code, 0u) << child.out.substr(0, 2000);
    EXPECT_EQ(child.out, "");
    // Only the not-found lines of the functions called may appear.
    const std::set<std::string> allowed = {
        "vexa_capture_display cannot find rpc connection",
        "vexa_get_display_id cannot find rpc connection",
        "vexa_input_text cannot find rpc connection",
        "vexa_input_event_touch_down cannot find rpc connection",
        "vexa_input_event_touch_up cannot find rpc connection",
        "vexa_input_event_key_down cannot find rpc connection",
        "vexa_input_event_key_up cannot find rpc connection",
        "vexa_input_event_finger_touch_down cannot find rpc connection",
        "vexa_input_event_finger_touch_up cannot find rpc connection",
    };
    std::istringstream lines(child.err);
    // Lines have to match whole, so two threads' messages mixed into one line fail here as well as
    // an unexpected message.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(allowed.count(line), 1u) << line;
    // getline accepts a last line without its newline, so a message cut short at the end is caught
    // here. Empty output is wrong too, since calls on the closed handle must leave their lines.
    EXPECT_TRUE(!child.err.empty() && child.err.back() == '\n');
}

namespace {

// Atomic because the two wrappers below run on many threads at once.
std::atomic<int> bindings_made{0}, bindings_freed{0};
RPC_STATUS RPC_ENTRY counted_binding_create(RPC_CSTR text, RPC_BINDING_HANDLE* binding) {
    RPC_STATUS status = vesperline::kSystemOsCalls.rpc_binding_from_string_binding(text, binding);
    // A failed create leaves nothing to free, so counting it would upset the balance checked at
    // the end.
    if (status == RPC_S_OK) ++bindings_made;
    return status;
}
RPC_STATUS RPC_ENTRY counted_binding_free(RPC_BINDING_HANDLE* binding) {
    // Each call counts whatever its status, so freeing a binding twice shows up as well as
    // forgetting one.
    ++bindings_freed;
    return vesperline::kSystemOsCalls.rpc_binding_free(binding);
}

}  // namespace

// Handles opened and closed from many threads at once, connects and
// disconnects of the one connected handle among them, presses and
// release_all racing on it, and waits that a disconnect cuts short: every
// call answers one of its results, and once all is closed every binding made
// has been freed.
CHILD_CASE(stress_open_and_close_from_many_threads) {
    // Replaced before the fixture connects and before a thread starts. Otherwise the first
    // connection's bindings could be freed without having been counted, and the table would change
    // under running calls.
    vesperline::os.rpc_binding_from_string_binding = counted_binding_create;
    vesperline::os.rpc_binding_free = counted_binding_free;
    ConnectedInstance device("churn");
    device.disconnect();
    const std::wstring install = device.install_path();
    std::atomic<int> wrong{0};
    // Another thread may close the connected handle between any two calls, so the results for a
    // missing connection count as right. RESULT_INVALID_ARGUMENT is among them because a finger
    // press gives it on a closed handle.
    auto ok_or_gone = [&](int32_t result) {
        if (result != RESULT_OK && result != RESULT_NO_CONNECTION && result != RESULT_INVALID_ARGUMENT)
            ++wrong;
    };
    auto opener = [&] {
        // 10 by 10 pixels at 4 bytes each for BGRA make the 400 bytes passed as the size.
        std::vector<uint8_t> pixels(400);
        for (int i = 0; i < 40; ++i) {
            const int32_t h = vexa_open(install.c_str(), 0);
            // An open has no excuse to fail, whatever the other threads do, so this counts as
            // wrong.
            if (h <= 0) {
                ++wrong;
                continue;
            }
            vexa_region region{0, 0, 10, 10, VEXA_FORMAT_BGRA, 1, 0, 1};
            vexa_region_info info;
            // The finger number runs from 1 to 10 and starts over: i = 9 gives 10, i = 10 gives 1.
            ok_or_gone(vexa_input_event_finger_touch_down(h, 0, 1 + i % 10, 5, 5));
            ok_or_gone(vexa_capture_region(h, 0, &region, 400, pixels.data(), &info));
            ok_or_gone(vexa_release_all(h));
            vexa_disconnect(h);
        }
    };
    // The handle a connector got last, which the waiters use. It may be closed already, and it is
    // 0 until the first connect returns; ok_or_gone allows for both.
    std::atomic<int32_t> connected{0};
    auto connector = [&] {
        for (int i = 0; i < 40; ++i) {
            const int32_t h = vexa_connect(install.c_str(), 0);
            // Published before the connector's own calls, so that waiters can be using the handle
            // when it is disconnected below.
            connected = h;
            ok_or_gone(vexa_input_event_key_down(h, 0, 66));
            ok_or_gone(vexa_release_all(h));
            vexa_disconnect(h);
        }
    };
    auto waiter = [&] {
        std::vector<uint8_t> pixels(400);
        for (int i = 0; i < 40; ++i) {
            vexa_region region{0, 0, 10, 10, VEXA_FORMAT_BGRA, 1, 0, 0};
            vexa_region_info info;
            vexa_wait wait{VEXA_WAIT_SETTLE, 1000, 5, 200, 0, 0, 0};
            // The handle is loaded anew for each call, so a wait, its press and its release may
            // land on different connections.
            ok_or_gone(vexa_wait_region(connected.load(), 0, &region, &wait, 400, pixels.data(), &info));
            ok_or_gone(vexa_input_event_touch_down(connected.load(), 0, 1, 1));
            ok_or_gone(vexa_release_all(connected.load()));
        }
    };
    with_streams_silenced([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(opener);
        for (int i = 0; i < 2; ++i) threads.emplace_back(connector);
        for (int i = 0; i < 2; ++i) threads.emplace_back(waiter);
        // Joined inside the silenced part, so no thread still writes when the streams come back,
        // and the counters below are final.
        for (std::thread& t : threads) t.join();
        return 0;
    });
    CHILD_CHECK(wrong.load() == 0);
    // Holds only when every connection is closed, the fixture's first one included; a binding left
    // behind makes the first count the larger.
    CHILD_CHECK(bindings_made.load() == bindings_freed.load());
    return 0;
}

TEST(Stress, HandlesOpenedAndClosedFromManyThreadsLeaveNoBindingBehind) {
    auto child = run_child("stress_open_and_close_from_many_threads");
    EXPECT_EQ(child.exit_code, 0u) << child.out.substr(0, 2000) << child.err.substr(0, 2000);
}
