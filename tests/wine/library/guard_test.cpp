// The remote-call guard and the transport against live fake services.
#include <gtest/gtest.h>

#include <windows.h>
#include <rpc.h>

#include <new>

#include "connected_instance.h"
#include "fake_emulator.h"
#include "platform/os.h"
#include "rpc/endpoint.h"
#include "rpc/guard.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"
#include "rpc/transport.h"
#include "support.h"

using namespace vesperline;
using testing_support::ChildResult;
using testing_support::run_child;
using testing_support::unique_instance_name;

namespace {

struct Bindings {
    void* renderer;
    void* shell;
    explicit Bindings(const std::string& name)
        : renderer(create_binding(kRendererUuidText, make_renderer_endpoint(name)).binding),
          shell(create_binding(kShellUuidText, make_shell_endpoint(name)).binding) {}
    ~Bindings() {
        free_binding(renderer);
        free_binding(shell);
    }
};

}  // namespace

TEST(Guard, ReturnsZeroWhenTheBodyReturns) {
    int runs = 0;
    auto body = [&] { ++runs; };
    EXPECT_EQ(guarded(body), 0);
    EXPECT_EQ(runs, 1);
}

TEST(Guard, TakesAnRpcExceptionAndItsCodeTimeAfterTime) {
    for (long code : {1722L, 1734L, 4242L}) {
        bool after_raise = false;
        auto body = [&] {
            raise_rpc_status(code);
            after_raise = true;
        };
        EXPECT_EQ(guarded(body), code);
        EXPECT_FALSE(after_raise);
    }
}

TEST(Guard, LetsACppExceptionPassOnToTheCatchOutsideIt) {
    bool after_throw = false;
    auto body = [&] {
        throw std::bad_alloc();
        after_throw = true;
    };
    bool caught = false;
    try {
        guarded(body);
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_FALSE(after_throw);
    auto raise = [] { raise_rpc_status(1722); };
    EXPECT_EQ(guarded(raise), 1722);
}

namespace {

constexpr DWORD kMarkerException = 0xE0564558;

LONG __stdcall exit_with_fault_kind(EXCEPTION_POINTERS* e) {
    DWORD code = e->ExceptionRecord->ExceptionCode;
    ExitProcess(code == EXCEPTION_ACCESS_VIOLATION ? 77 : code == kMarkerException ? 79 : 78);
}

void prepare_fault_exit() {
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(exit_with_fault_kind);
}

// Overwrites the stack below the caller, where a guard's frame was.
__attribute__((noinline)) void scribble_stack() {
    volatile unsigned char junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0x5A;
}

}  // namespace

CHILD_CASE(access_violation_inside_guard) {
    prepare_fault_exit();
    auto body = [] { *static_cast<volatile int*>(nullptr) = 1; };
    guarded(body);
    return 0;  // reached only if the guard swallowed the fault
}

// A C++ exception leaves the guard by its own unwinding; afterwards a
// structured exception must still find the process's handlers and nothing
// the guard left behind.
CHILD_CASE(exception_after_a_cpp_exception_left_the_guard) {
    prepare_fault_exit();
    auto body = [] { throw std::bad_alloc(); };
    try {
        guarded(body);
    } catch (const std::bad_alloc&) {
    }
    scribble_stack();
    RaiseException(kMarkerException, 0, 0, nullptr);
    return 0;
}

// The transport's exchange, made to throw as an allocation inside it would.
RPC_STATUS RPC_ENTRY throwing_send_receive(RPC_MESSAGE*) { throw std::bad_alloc(); }

// Exits with the export's result; its lines go to the two streams.
CHILD_CASE(bad_alloc_inside_the_remote_call_of_an_export) {
    device_testing::ConnectedInstance device("guardalloc");
    os.rpc_send_receive = throwing_send_receive;
    int32_t result = vexa_input_event_touch_down(device.handle, 0, 1, 2);
    os.rpc_send_receive = kSystemOsCalls.rpc_send_receive;
    return result;
}

TEST(Guard, LetsABadAllocInsideAnExportsRemoteCallReachTheExportsOwnCatch) {
    ChildResult child = run_child("bad_alloc_inside_the_remote_call_of_an_export");
    EXPECT_EQ(child.exit_code, static_cast<unsigned long>(RESULT_RPC_FAILED));
    EXPECT_EQ(child.err, "") << "the guard took it for a failed call";
}

TEST(Guard, LetsAnAccessViolationPassOnToTheProcess) {
    EXPECT_EQ(run_child("access_violation_inside_guard").exit_code, 77u);
}

TEST(Guard, LeavesNoFrameBehindWhenACppExceptionPassesThrough) {
    EXPECT_EQ(run_child("exception_after_a_cpp_exception_left_the_guard").exit_code, 79u);
}

TEST(Transport, CallsAFakeRendererAndDecodesItsGeometry) {
    std::string name = unique_instance_name("transport");
    fake::Script script;
    script.width = 1280;
    script.height = 720;
    script.rotation = 90.0f;
    script.capture_result = 5;
    fake::FakeEmulator::instance().serve(name, script);
    Bindings bindings(name);

    int32_t width = 0, height = 0, result = 0;
    float rotation = 0;
    auto body = [&] {
        wire::RendererCaptureRequest query;
        result = renderer_capture(bindings.renderer, query, &width, &height, &rotation);
    };
    ASSERT_EQ(guarded(body), 0);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_EQ(rotation, 90.0f);
    EXPECT_EQ(result, 5);

    auto requests = fake::FakeEmulator::instance().requests(name);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opnum, 26u);
    EXPECT_EQ(requests[0].bytes, std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Transport, ACallWhereNothingListensFailsWith1722) {
    Bindings bindings(unique_instance_name("nobody"));
    ASSERT_NE(bindings.renderer, nullptr);
    auto body = [&] { shell_send_input(bindings.shell, "0:KBDPR:1:1\n"); };
    EXPECT_EQ(guarded(body), 1722);
}

TEST(Transport, AFaultOfTheServiceArrivesWithItsCode) {
    std::string name = unique_instance_name("fault");
    fake::Script script;
    script.shell_fault = 5005;
    fake::FakeEmulator::instance().serve(name, script);
    Bindings bindings(name);
    auto body = [&] { shell_send_input(bindings.shell, "x\n"); };
    EXPECT_EQ(guarded(body), 5005);
}

TEST(Transport, AReplyLongerThanTheCapacityIsRefusedWithoutOverrun) {
    std::string name = unique_instance_name("overrun");
    fake::Script script;
    script.reply = std::string(5000, '7');
    fake::FakeEmulator::instance().serve(name, script);
    Bindings bindings(name);

    char storage[1024 + 64];
    memset(storage, 0xAB, sizeof storage);
    int32_t reply_length = 1024;
    auto body = [&] { shell_call(bindings.shell, "getDisplayId", "{}", &reply_length, storage); };
    EXPECT_EQ(guarded(body), kStatusBadStubData);
    for (size_t i = 0; i < sizeof storage; ++i) ASSERT_EQ(static_cast<uint8_t>(storage[i]), 0xAB) << i;
}

TEST(FakeServices, AnswerAMalformedRequestWithAFault) {
    std::string name = unique_instance_name("malformed");
    fake::FakeEmulator::instance().serve(name, fake::Script());
    Bindings bindings(name);
    struct Case {
        Interface service;
        unsigned opnum;
        std::vector<uint8_t> bytes;
        RPC_STATUS fault;
    };
    const Case cases[] = {
        // cut short
        {Interface::shell, kShellSendInput, {1, 0, 0}, RPC_X_BAD_STUB_DATA},
        // command_length 2 but a maximum count of 3
        {Interface::shell,
         kShellSendInput,
         {2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'},
         RPC_X_BAD_STUB_DATA},
        // the section name's array missing
        {Interface::renderer, kRendererCapture, std::vector<uint8_t>(20, 0), RPC_X_BAD_STUB_DATA},
        // a procedure the library never calls
        {Interface::shell, 7, {}, RPC_S_PROCNUM_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        RPC_MESSAGE message =
            make_call_message(c.service == Interface::renderer ? bindings.renderer : bindings.shell,
                              c.service, c.opnum, c.bytes.size());
        ASSERT_EQ(I_RpcGetBuffer(&message), RPC_S_OK);
        if (!c.bytes.empty()) memcpy(message.Buffer, c.bytes.data(), c.bytes.size());
        RPC_STATUS status = I_RpcSendReceive(&message);
        I_RpcFreeBuffer(&message);
        EXPECT_EQ(status, c.fault) << c.opnum;
    }
    auto requests = fake::FakeEmulator::instance().requests(name);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].bytes, cases[1].bytes);
}
