// Unloading the DLL while a call that timed out is still on its way back: the
// module stays until that call has ended and its worker has gone, and the
// process lives on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fake_emulator.h"
#include "support.h"
#include "vesperline_dll.h"

using vesperline::fake::FakeEmulator;
using vesperline::fake::Request;
using vesperline::fake::Script;

namespace {

// Waits up to `ms` for the condition, in steps of 10 ms.
template <class Condition>
bool within(DWORD ms, Condition condition) {
    for (DWORD waited = 0; waited < ms; waited += 10) {
        if (condition()) return true;
        Sleep(10);
    }
    return condition();
}

}  // namespace

TEST(Unload, TheModuleStaysUntilALateCallHasEndedAndThenGoes) {
    std::string name = testing_support::unique_instance_name("unload");
    testing_support::InstallDir install;
    install.add_instance(0, name);
    HANDLE answer = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> hold{false};
    Script script;
    script.observer = [&](const Request&) {
        if (hold) WaitForSingleObject(answer, 10000);
    };
    FakeEmulator::instance().serve(name, script);

    {
        vexa_tools::VesperlineDll dll;
        ASSERT_TRUE(dll.loaded()) << dll.failure;
        int32_t handle = dll.connect(install.path().c_str(), 0);
        ASSERT_GT(handle, 0);
        ASSERT_EQ(dll.set_call_timeout(handle, 100), RESULT_OK);
        hold = true;
        EXPECT_EQ(dll.input_event_touch_down(handle, 0, 1, 2), RESULT_TIMED_OUT);
        dll.disconnect(handle);
        FreeLibrary(dll.module);
    }
    // The worker still holds the module while its call is out.
    Sleep(200);
    EXPECT_NE(GetModuleHandleW(vexa_tools::vesperline_dll_name()), nullptr);
    SetEvent(answer);
    // Once the call is back and the worker has been idle for its second, it
    // lets the module go.
    EXPECT_TRUE(within(5000, [] { return GetModuleHandleW(vexa_tools::vesperline_dll_name()) == nullptr; }));
    CloseHandle(answer);
}
