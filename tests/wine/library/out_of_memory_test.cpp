// Running out of memory inside a call: every allocation that the calling
// thread makes fails, and the export gives its failure value instead of an
// exception (connect 0, display lookup -1). Capture and input allocate
// nothing, so they answer as usual.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "connected_instance.h"

using namespace device_testing;

namespace {

thread_local bool allocations_fail = false;
thread_local int allocations_refused = 0;

template <class Call>
auto with_allocations_failing(Call call) {
    allocations_fail = true;
    allocations_refused = 0;
    auto result = call();
    allocations_fail = false;
    return result;
}

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_fail) {
        ++allocations_refused;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

TEST(OutOfMemory, ConnectGivesZeroAndRegistersNothing) {
    std::string name = testing_support::unique_instance_name("oom_connect");
    testing_support::InstallDir install;
    install.add_instance(0, name);
    FakeEmulator::instance().serve(name, Script());
    EXPECT_EQ(with_allocations_failing([&] { return vexa_connect(install.path().c_str(), 0); }), 0);
    EXPECT_GT(allocations_refused, 0);
    int32_t handle = with_streams_silenced([&] { return vexa_connect(install.path().c_str(), 0); });
    EXPECT_GT(handle, 0);
    vexa_disconnect(handle);
}

TEST(OutOfMemory, DisplayLookupGivesMinusOneAndTheConnectionStays) {
    ConnectedInstance device("oom_display");
    EXPECT_EQ(
        with_allocations_failing([&] { return vexa_get_display_id(device.handle, "com.example.app", 0); }),
        -1);
    EXPECT_GT(allocations_refused, 0);
    EXPECT_EQ(vexa_get_display_id(device.handle, "com.example.app", 0), 0);
}

TEST(OutOfMemory, CaptureAndInputAllocateNothing) {
    ConnectedInstance device("oom_input");
    static uint8_t pixels[16];
    int32_t width = 0, height = 0;
    auto calls = [&] {
        return vexa_capture_display(device.handle, 0, sizeof pixels, &width, &height, pixels) |
               vexa_input_event_touch_down(device.handle, 0, 1, 2) |
               vexa_input_event_touch_up(device.handle, 0) |
               vexa_input_event_finger_touch_down(device.handle, 0, 2, 1, 2) |
               vexa_input_event_finger_touch_up(device.handle, 0, 2) |
               vexa_input_event_key_down(device.handle, 0, 66) |
               vexa_input_event_key_up(device.handle, 0, 66) | vexa_input_text(device.handle, 2, "hi");
    };
    EXPECT_EQ(with_allocations_failing(calls), RESULT_OK);
    EXPECT_EQ(allocations_refused, 0);
}
