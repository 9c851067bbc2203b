// What a careless caller hands the exports: pointers to memory it may not
// read or write. The access violation is the caller's and passes on to its
// handler (as ctypes or __except take it); once that handler has taken it,
// the library holds nothing of the call: the instance's turn, its locks and
// the connection's share are let go, so later calls on any thread are served
// and a disconnect releases the connection.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "connected_instance.h"
#include "platform/os.h"
#include "rpc/guard.h"

using namespace device_testing;

namespace {

bool takes_every_exception(unsigned long) { return true; }

// Two pages: the first readable and writable, the second neither.
class PageEdge {
public:
    PageEdge() {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        page_ = system.dwPageSize;
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base_, page_, MEM_COMMIT, PAGE_READWRITE);
        std::memset(base_, 'a', page_);
    }
    ~PageEdge() { VirtualFree(base_, 0, MEM_RELEASE); }
    PageEdge(const PageEdge&) = delete;
    PageEdge& operator=(const PageEdge&) = delete;
    // Memory no access reaches.
    void* unreachable() const { return base_ + page_; }
    // `bytes` readable bytes that end where the page does.
    uint8_t* last(size_t bytes) const { return base_ + page_ - bytes; }

private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

// Runs `call` as a caller whose handler takes every exception; the code taken, 0 when none.
template <class Call>
long as_caller_with_handler(Call call) {
    return vesperline::run_guarded([](void* context) { (*static_cast<Call*>(context))(); }, &call,
                                   vesperline::GuardActions{takes_every_exception, nullptr, nullptr});
}

std::atomic<int> bindings_freed{0};
RPC_STATUS RPC_ENTRY counted_binding_free(RPC_BINDING_HANDLE* binding) {
    ++bindings_freed;
    return vesperline::kSystemOsCalls.rpc_binding_free(binding);
}

// A capture on another thread, which must be served within a bound.
bool another_thread_captures(int32_t handle) {
    auto served = std::async(std::launch::async, [handle] {
        std::vector<uint8_t> pixels(kSectionSize);
        int32_t width = 0, height = 0;
        vexa_region region{0, 0, 10, 10, VEXA_FORMAT_BGRA, 1, 0, 1};
        vexa_region_info info{};
        return vexa_capture_display(handle, 0, kSectionSize, &width, &height, pixels.data()) == RESULT_OK &&
               vexa_capture_region(handle, 0, &region, kSectionSize, pixels.data(), &info) == RESULT_OK;
    });
    if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
    return served.get();
}

struct Fault {
    const char* what;
    void (*call)(int32_t handle, const PageEdge& edge, const std::wstring& install);
};

const vexa_region kRegion{0, 0, 10, 10, VEXA_FORMAT_BGRA, 1, 0, 1};

// A search of a 10 x 10 template in the same rectangle.
vexa_search kSearch(const void* pattern) {
    return template_search(pattern, 10, 10, VEXA_FORMAT_BGRA,
                           vexa_region{0, 0, 10, 10, VEXA_FORMAT_BGRA, 1, 0, 0}, 0.5);
}

const Fault kFaults[] = {
    {"capture_display width",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         int32_t height;
         std::vector<uint8_t> pixels(kSectionSize);
         vexa_capture_display(h, 0, kSectionSize, static_cast<int32_t*>(e.unreachable()), &height,
                              pixels.data());
     }},
    {"capture_display height",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         int32_t width;
         vexa_capture_display(h, 0, 0, &width, static_cast<int32_t*>(e.unreachable()), nullptr);
     }},
    {"capture_display pixels",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         int32_t width, height;
         vexa_capture_display(h, 0, kSectionSize, &width, &height, e.last(64));
     }},
    {"capture_region region",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         std::vector<uint8_t> pixels(400);
         vexa_region_info info;
         vexa_capture_region(h, 0, static_cast<vexa_region*>(e.unreachable()), 400, pixels.data(), &info);
     }},
    {"capture_region info",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         std::vector<uint8_t> pixels(400);
         vexa_capture_region(h, 0, &kRegion, 400, pixels.data(),
                             static_cast<vexa_region_info*>(e.unreachable()));
     }},
    {"capture_region pixels",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_region_info info;
         vexa_capture_region(h, 0, &kRegion, 400, e.last(40), &info);
     }},
    {"wait_region wait",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         std::vector<uint8_t> pixels(400);
         vexa_region_info info;
         vexa_wait_region(h, 0, &kRegion, static_cast<vexa_wait*>(e.unreachable()), 400, pixels.data(),
                          &info);
     }},
    {"wait_region info",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         std::vector<uint8_t> pixels(400);
         vexa_wait wait{VEXA_WAIT_SETTLE, 0, 0, 100, 0, 0, 0};
         vexa_wait_region(h, 0, &kRegion, &wait, 400, pixels.data(),
                          static_cast<vexa_region_info*>(e.unreachable()));
     }},
    {"wait_region pixels",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_region_info info;
         vexa_wait wait{VEXA_WAIT_SETTLE, 0, 0, 100, 0, 0, 0};
         vexa_wait_region(h, 0, &kRegion, &wait, 400, e.last(40), &info);
     }},
    {"find_image search",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_found found;
         vexa_find_image(h, 0, static_cast<vexa_search*>(e.unreachable()), &found);
     }},
    {"find_image search past its size",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_found found;
         auto* search = reinterpret_cast<vexa_search*>(e.last(sizeof(int32_t)));
         search->size = sizeof(vexa_search);
         vexa_find_image(h, 0, search, &found);
     }},
    {"find_image found",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         const std::vector<uint8_t> pattern(400, 1);
         const vexa_search search = kSearch(pattern.data());
         vexa_find_image(h, 0, &search, static_cast<vexa_found*>(e.unreachable()));
     }},
    {"find_image template",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         const vexa_search search = kSearch(e.last(40));
         vexa_found found;
         vexa_find_image(h, 0, &search, &found);
     }},
    {"find_image mask",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         const std::vector<uint8_t> pattern(400, 1);
         vexa_search search = kSearch(pattern.data());
         search.image.mask = e.last(10);
         vexa_found found;
         vexa_find_image(h, 0, &search, &found);
     }},
    {"find_image matches",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         const std::vector<uint8_t> pattern(400, 1);
         vexa_search search = kSearch(pattern.data());
         search.matches = static_cast<vexa_match*>(e.unreachable());
         search.capacity = 1;
         vexa_found found;
         vexa_find_image(h, 0, &search, &found);
     }},
    {"find_image pixels",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         const std::vector<uint8_t> pattern(400, 1);
         vexa_search search = kSearch(pattern.data());
         search.pixels = e.last(40);
         search.buffer_size = 400;
         vexa_found found;
         vexa_find_image(h, 0, &search, &found);
     }},
    {"find_display display_id",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_find_display(h, "com.example.app", 0, static_cast<int32_t*>(e.unreachable()));
     }},
    {"find_display package_name",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         int32_t id;
         vexa_find_display(h, reinterpret_cast<const char*>(e.last(8)), 0, &id);
     }},
    {"get_display_id package_name",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_get_display_id(h, reinterpret_cast<const char*>(e.last(8)), 0);
     }},
    {"input_text text",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_input_text(h, 100, reinterpret_cast<const char*>(e.last(8)));
     }},
    {"region_refusal text",
     [](int32_t, const PageEdge& e, const std::wstring&) {
         vexa_region_refusal(static_cast<char*>(e.unreachable()), 100);
     }},
    {"connect install_path",
     [](int32_t, const PageEdge& e, const std::wstring&) {
         vexa_connect(reinterpret_cast<const wchar_t*>(e.last(8)), 0);
     }},
    {"open install_path",
     [](int32_t, const PageEdge& e, const std::wstring&) {
         vexa_open(reinterpret_cast<const wchar_t*>(e.last(8)), 0);
     }},
    {"explain_connect check",
     [](int32_t, const PageEdge& e, const std::wstring& install) {
         vexa_explain_connect(install.c_str(), 0, 0, static_cast<vexa_connect_check*>(e.unreachable()));
     }},
    {"connect_failure_text check",
     [](int32_t, const PageEdge& e, const std::wstring& install) {
         char text[64];
         vexa_connect_failure_text(
             install.c_str(), 0, static_cast<const vexa_connect_check*>(e.unreachable()), text, sizeof text);
     }},
    {"connect_failure_text text",
     [](int32_t, const PageEdge& e, const std::wstring& install) {
         vexa_connect_check check{};
         check.step = VEXA_CONNECT_NO_FOLDER;
         vexa_connect_failure_text(install.c_str(), 0, &check, reinterpret_cast<char*>(e.last(8)), 64);
     }},
    {"list_instances instances",
     [](int32_t, const PageEdge& e, const std::wstring& install) {
         int32_t count;
         vexa_list_instances(install.c_str(), 0, static_cast<vexa_instance*>(e.unreachable()), 1, &count);
     }},
    {"list_instances count",
     [](int32_t, const PageEdge& e, const std::wstring& install) {
         vexa_list_instances(install.c_str(), 0, nullptr, 0, static_cast<int32_t*>(e.unreachable()));
     }},
    {"play_gesture steps",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         vexa_play_gesture(h, 0, reinterpret_cast<const vexa_step*>(e.last(sizeof(vexa_step))), 2, nullptr,
                           nullptr);
     }},
    {"play_gesture stop",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         const vexa_step tap[] = {{0, VEXA_STEP_TOUCH_DOWN, 0, 1, 1}, {0, VEXA_STEP_TOUCH_UP, 0, 0, 0}};
         vexa_play_gesture(h, 0, tap, 2, static_cast<const volatile int32_t*>(e.unreachable()), nullptr);
     }},
    {"play_gesture info",
     [](int32_t h, const PageEdge& e, const std::wstring&) {
         const vexa_step tap[] = {{0, VEXA_STEP_TOUCH_DOWN, 0, 1, 1}, {0, VEXA_STEP_TOUCH_UP, 0, 0, 0}};
         vexa_play_gesture(h, 0, tap, 2, nullptr, static_cast<vexa_gesture_info*>(e.unreachable()));
     }},
};

}  // namespace

TEST(CallerFault, EachFaultReachesTheCallersHandlerAndTheLibraryHoldsNothingOfTheCall) {
    ConnectedInstance device("caller_fault");
    ASSERT_GT(device.handle, 0);
    vesperline::os.rpc_binding_free = counted_binding_free;
    for (int32_t timeout : {0, 20000}) {
        vexa_set_call_timeout(0, timeout);
        for (const Fault& fault : kFaults) {
            SCOPED_TRACE(std::string(fault.what) + (timeout ? ", with a deadline" : ""));
            device.connect();
            ASSERT_GT(device.handle, 0);
            PageEdge edge;
            const int32_t handle = device.handle;
            const std::wstring install = device.install_path();
            long code = with_streams_silenced(
                [&] { return as_caller_with_handler([&] { fault.call(handle, edge, install); }); });
            EXPECT_EQ(code, static_cast<long>(EXCEPTION_ACCESS_VIOLATION));
            EXPECT_TRUE(another_thread_captures(handle));
            const int freed = bindings_freed.load();
            device.disconnect();
            // Late calls have none to finish: the connection goes at once.
            EXPECT_EQ(bindings_freed.load() - freed, 2);
        }
    }
    vexa_set_call_timeout(0, 0);
    vesperline::os.rpc_binding_free = vesperline::kSystemOsCalls.rpc_binding_free;
}

namespace {

// A line callback that misbehaves on the threads told to: it throws a C++
// exception, raises a structured one as another runtime's throw does (the
// code of Visual C++'s), or faults; on a thread told to hold, it waits for
// `release` inside.
enum class Misdeed { none, cpp_throw, foreign_throw, fault, hold };
thread_local Misdeed misdeed = Misdeed::none;
std::atomic<int> lines_seen{0};
HANDLE entered = nullptr, release = nullptr;

void __cdecl misbehaving_callback(void*, int32_t, const char*) {
    ++lines_seen;
    switch (misdeed) {
        case Misdeed::none:
            return;
        case Misdeed::cpp_throw:
            throw std::runtime_error("from the callback");
        case Misdeed::foreign_throw:
            RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
            return;
        case Misdeed::fault:
            *static_cast<volatile int*>(nullptr) = 1;
            return;
        case Misdeed::hold:
            SetEvent(entered);
            WaitForSingleObject(release, 30000);
            return;
    }
}

// A line of the library's own: an unknown handle's.
void print_a_line() { vexa_disconnect(0x7FFFFFF0); }

}  // namespace

// An exception that leaves the callback ends at the library: nothing of it
// reaches the caller, and the route's count of running callbacks stays true,
// so a later vexa_route_lines, on this thread or another, still waits for a
// callback that runs on a third and then returns. And a line printed while a
// capture holds the instance's turn ("screencap fail") leaves the turn free.
TEST(CallerFault, AnExceptionLeavingTheLineCallbackEndsThereAndTheLibraryKeepsCount) {
    ConnectedInstance device("callback_throw");
    ASSERT_GT(device.handle, 0);
    entered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    release = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (Misdeed deed : {Misdeed::cpp_throw, Misdeed::foreign_throw, Misdeed::fault}) {
        SCOPED_TRACE(static_cast<int>(deed));
        ASSERT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, misbehaving_callback, nullptr), RESULT_OK);
        misdeed = deed;
        const int seen = lines_seen.load();
        EXPECT_EQ(as_caller_with_handler([] { print_a_line(); }), 0);
        device.update([](Script& s) { s.capture_result = 0; });
        std::vector<uint8_t> pixels(kSectionSize);
        int32_t width = 0, height = 0;
        EXPECT_EQ(as_caller_with_handler([&] {
                      vexa_capture_display(device.handle, 0, kSectionSize, &width, &height, pixels.data());
                  }),
                  0);
        device.update([](Script& s) { s.capture_result = 1; });
        misdeed = Misdeed::none;
        EXPECT_EQ(lines_seen.load() - seen, 2);
        const double start = testing_support::now_ms();
        EXPECT_TRUE(another_thread_captures(device.handle));
        EXPECT_LT(testing_support::now_ms() - start, 5000);

        // This thread's count: a reroute here waits for the callback held on another.
        std::thread holder([] {
            misdeed = Misdeed::hold;
            print_a_line();
        });
        ASSERT_EQ(WaitForSingleObject(entered, 30000), WAIT_OBJECT_0);
        std::atomic<bool> released{false};
        std::thread releaser([&] {
            Sleep(300);
            released = true;
            SetEvent(release);
        });
        EXPECT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, misbehaving_callback, nullptr), RESULT_OK);
        EXPECT_TRUE(released.load());
        releaser.join();
        holder.join();
        // The process's count: a reroute on a thread of its own returns.
        HANDLE rerouted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::thread([rerouted] {
            vexa_route_lines(VEXA_LINES_OFF, nullptr, nullptr);
            SetEvent(rerouted);
        }).detach();
        EXPECT_EQ(WaitForSingleObject(rerouted, 10000), WAIT_OBJECT_0);
    }
    vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr);
    CloseHandle(entered);
    CloseHandle(release);
}

namespace {

// Two threads inside the callback at once, each routing the lines again from
// there.
std::atomic<int> inside{0};
void __cdecl rerouting_callback(void*, int32_t, const char*) {
    ++inside;
    for (int i = 0; i < 1000 && inside.load() < 2; ++i) Sleep(5);
    vexa_route_lines(VEXA_LINES_CALLBACK, rerouting_callback, nullptr);
}

}  // namespace

// A callback that routes the lines again waits for no other callback that is
// itself waiting to route them: two such at once both return.
TEST(CallerFault, CallbacksThatRouteTheLinesAgainAtOnceBothReturn) {
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, rerouting_callback, nullptr), RESULT_OK);
    HANDLE done[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    for (HANDLE event : done)
        std::thread([event] {
            print_a_line();
            SetEvent(event);
        }).detach();
    EXPECT_EQ(WaitForMultipleObjects(2, done, TRUE, 20000), WAIT_OBJECT_0);
    // The first to return may find the other's callback still running, which
    // ends once the other returns.
    HANDLE rerouted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread([rerouted] {
        vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr);
        SetEvent(rerouted);
    }).detach();
    EXPECT_EQ(WaitForSingleObject(rerouted, 20000), WAIT_OBJECT_0);
}

namespace {

// On the first line it gets, captures through the handle in `context`.
thread_local bool capturing_from_callback = false;
std::atomic<int32_t> inner_result{-1};
std::atomic<double> inner_ms{0};
void __cdecl capturing_callback(void* context, int32_t, const char*) {
    if (capturing_from_callback) return;
    capturing_from_callback = true;
    const double start = testing_support::now_ms();
    int32_t width = 0, height = 0;
    inner_result = vexa_capture_display(*static_cast<int32_t*>(context), 0, 0, &width, &height, nullptr);
    inner_ms = testing_support::now_ms() - start;
    capturing_from_callback = false;
}

}  // namespace

// The lines of a capture reach the callback once the capture has let go of
// the instance's turn, so a callback that captures the same instance is
// served at once: after a renderer that refused, one whose call failed, and
// one that drew a frame larger than the section.
TEST(CallerFault, ACallbackThatCapturesOnACapturesLineIsServedAtOnce) {
    ConnectedInstance device("callback_captures");
    ASSERT_GT(device.handle, 0);
    int32_t handle = device.handle;
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, capturing_callback, &handle), RESULT_OK);
    const std::function<void(Script&)> faults[] = {
        [](Script& s) { s.capture_result = 0; },
        [](Script& s) { s.renderer_fault = 1726; },
        [](Script& s) { s.claimed_size = std::make_pair(1080, 1920); },
    };
    for (const auto& fault : faults) {
        device.update([](Script& s) { s = Script(); });
        device.update(fault);
        inner_result = -1;
        int32_t width = 0, height = 0;
        EXPECT_NE(vexa_capture_display(handle, 0, 0, &width, &height, nullptr), RESULT_OK);
        device.update([](Script& s) { s = Script(); });
        EXPECT_NE(inner_result.load(), -1);
        EXPECT_LT(inner_ms.load(), 5000);
    }
    vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr);
}
