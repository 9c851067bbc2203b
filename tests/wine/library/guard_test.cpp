// The remote-call guard and the transport against live fake services.
#include <gtest/gtest.h>

#include <windows.h>
#include <rpc.h>

#include <new>

#include "connected_instance.h"
#include "fake_emulator.h"
#include "ndr_bytes.h"
#include "platform/os.h"
#include "rpc/endpoint.h"
#include "rpc/guard.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"
#include "rpc/transport.h"
#include "support.h"

using namespace vesperline;
using testing_support::ChildResult;
using testing_support::NdrBytes;
using testing_support::run_child;
using testing_support::unique_instance_name;

namespace {

// Both endpoint names are built from the instance name, so a test reaches the fake that was served
// under that same name. The struct owns the two handles and frees them when it goes out of scope,
// also when an ASSERT leaves the test early. Don't copy one, since each copy would free the same
// handles again.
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

TEST(Guard, AnswersTheStatusThatTheBodyReturns) {
    // A status that the body returns is not an exception, so a nonzero one such as 1726 must come
    // back unchanged and must not make the guard run the body a second time.
    for (long status : {0L, 1726L}) {
        int runs = 0;
        auto body = [&] {
            ++runs;
            return status;
        };
        EXPECT_EQ(run_in_rpc_guard(body), status);
        EXPECT_EQ(runs, 1);
    }
}

TEST(Guard, TakesAnRpcExceptionAndItsCodeTimeAfterTime) {
    // The codes run one after another on one thread, so the second and third raise also show that
    // the guard still works after it has taken an exception.
    for (long code : {1722L, 1734L, 4242L}) {
        bool after_raise = false;
        auto body = [&] {
            // The raise doesn't return, so the assignment below would run only if the guard
            // resumed the body where it stopped.
            RpcRaiseException(code);
            after_raise = true;
            return 0L;
        };
        EXPECT_EQ(run_in_rpc_guard(body), code);
        EXPECT_FALSE(after_raise);
    }
}

// The guard may take RPC exceptions only. A bad_alloc has to reach the catch block of the guard's
// caller, because a status code in its place would hide the exception from that caller.
TEST(Guard, LetsACppExceptionPassOnToTheCatchOutsideIt) {
    bool after_throw = false;
    auto body = [&] {
        throw std::bad_alloc();
        after_throw = true;
        return 0L;
    };
    bool caught = false;
    try {
        run_in_rpc_guard(body);
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_FALSE(after_throw);
    // The same thread enters the guard once more after an exception has passed through it, to show
    // that the guard can still take an RPC exception.
    auto raise = [] {
        RpcRaiseException(1722);
        return 0L;
    };
    EXPECT_EQ(run_in_rpc_guard(raise), 1722);
}

namespace {

// The child raises this code on purpose. The exit filter maps it to 79, so a deliberate exception
// that arrived intact can be told from an access violation (77) and from anything else (78).
constexpr DWORD kMarkerException = 0xE0564558;

// Ends the process from inside the filter, so the parent test learns from the exit code alone
// which exception went unhandled. A child that returns 0 instead had its exception swallowed on
// the way.
LONG __stdcall exit_with_fault_kind(EXCEPTION_POINTERS* e) {
    DWORD code = e->ExceptionRecord->ExceptionCode;
    ExitProcess(code == EXCEPTION_ACCESS_VIOLATION ? 77 : code == kMarkerException ? 79 : 78);
}

// Both settings hold for the whole process, so call this only in a child case and before the
// fault. Without the error mode, a crash could open a dialog and keep the child from ending.
void prepare_fault_exit() {
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(exit_with_fault_kind);
}

// Overwrites the stack below the caller, where a guard's frame was.
__attribute__((noinline)) void scribble_stack() {
    // Volatile makes the compiler keep writes to an array that nobody reads, and noinline gives
    // the array a stack frame of its own below the caller's.
    volatile unsigned char junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0x5A;
}

}  // namespace

// The write through a null pointer must travel through the guard to the process's
// unhandled-exception filter, which exits with 77.
CHILD_CASE(access_violation_inside_guard) {
    prepare_fault_exit();
    auto body = [] {
        *static_cast<volatile int*>(nullptr) = 1;
        return 0L;
    };
    run_in_rpc_guard(body);
    return 0;  // reached only if the guard swallowed the fault
}

// A C++ exception leaves the guard by its own unwinding; afterwards a
// structured exception must still find the process's handlers and nothing
// the guard left behind.
CHILD_CASE(exception_after_a_cpp_exception_left_the_guard) {
    prepare_fault_exit();
    auto body = []() -> long { throw std::bad_alloc(); };
    try {
        run_in_rpc_guard(body);
    } catch (const std::bad_alloc&) {
    }
    // Order matters here: the C++ exception has to leave the guard first, then its old stack area
    // is overwritten, and only then is the marker raised. A handler record still pointing into
    // that area would now be read as 0x5A bytes, and the search for a handler would go astray
    // instead of ending in exit code 79.
    scribble_stack();
    RaiseException(kMarkerException, 0, 0, nullptr);
    return 0;
}

// The transport's exchange, made to throw as an allocation inside it would.
RPC_STATUS RPC_ENTRY throwing_send_receive(RPC_MESSAGE*) { throw std::bad_alloc(); }

// Exits with the export's result; its lines go to the two streams.
CHILD_CASE(bad_alloc_inside_the_remote_call_of_an_export) {
    device_testing::ConnectedInstance device("guardalloc");
    // Swapped in only after the device has connected and put back before it is destroyed at the
    // return, so setup and teardown run on the system's function and just the touch call meets the
    // exception.
    os.rpc_send_receive = throwing_send_receive;
    int32_t result = vexa_input_event_touch_down(device.handle, 0, 1, 2);
    os.rpc_send_receive = kSystemOsCalls.rpc_send_receive;
    return result;
}

// The result alone can't tell the two paths apart, because a failed remote call also gives
// RESULT_RPC_FAILED. The empty error stream decides it: a status taken by the guard would have
// printed an rpc error line.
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

// Follows one call both ways. The geometry and the service's own result of 5 must arrive in the
// out parameters while the call itself returns 0, so a service result is kept apart from a
// transport status.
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
    ASSERT_EQ(renderer_capture(bindings.renderer, 0, 0, {}, &width, &height, &rotation, &result), 0);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_EQ(rotation, 90.0f);
    EXPECT_EQ(result, 5);

    auto requests = fake::FakeEmulator::instance().requests(name);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opnum, kRendererCapture);
    // display 0, sizes 0, fixed_one 1, no section name
    EXPECT_EQ(requests[0].bytes, std::vector<uint8_t>(NdrBytes().longs({0, 0, 1, 0}).counted_array("")));
}

// Creating a binding contacts nobody, so it succeeds for an instance that was never served. The
// missing listener shows only when a call is made, as a returned status and not as an exception.
TEST(Transport, ACallWhereNothingListensFailsWith1722) {
    Bindings bindings(unique_instance_name("nobody"));
    ASSERT_NE(bindings.renderer, nullptr);
    int32_t result = 0;
    EXPECT_EQ(shell_send_input(bindings.shell, "0:KBDPR:1:1\n", &result), 1722);
}

TEST(Transport, AFaultOfTheServiceArrivesWithItsCode) {
    std::string name = unique_instance_name("fault");
    fake::Script script;
    script.shell_fault = 5005;
    fake::FakeEmulator::instance().serve(name, script);
    Bindings bindings(name);
    int32_t result = 0;
    EXPECT_EQ(shell_send_input(bindings.shell, "x\n", &result), 5005);
}

// The length argument carries the capacity in and the reply's size out. With 1024 bytes the status
// is 0 and the storage is filled exactly. With 1025, one too many, the call is refused, the length
// stays 1024 and not one byte of the storage changes, so a partial copy fails the test too.
TEST(Transport, AReplyLandsInsideTheCapacityOrIsRefusedWithoutOverrun) {
    struct Case {
        size_t reply_size;
        long status;
    };
    const Case cases[] = {{1024, 0}, {1025, kStatusBadStubData}, {5000, kStatusBadStubData}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply_size);
        std::string name = unique_instance_name("overrun");
        fake::Script script;
        script.reply = std::string(c.reply_size, '7');
        fake::FakeEmulator::instance().serve(name, script);
        Bindings bindings(name);

        // 1024 bytes of reply storage, then a guard region.
        char storage[1024 + 64];
        // The fill differs from the reply's '7', so the loop below can tell for each of the 1088
        // bytes whether it was written.
        memset(storage, 0xAB, sizeof storage);
        int32_t reply_length = 1024;
        EXPECT_EQ(shell_call(bindings.shell, "getDisplayId", "{}", &reply_length, storage), c.status);
        size_t written = c.status == 0 ? c.reply_size : 0;
        EXPECT_EQ(reply_length, c.status == 0 ? static_cast<int32_t>(c.reply_size) : 1024);
        for (size_t i = 0; i < sizeof storage; ++i)
            ASSERT_EQ(static_cast<uint8_t>(storage[i]), i < written ? '7' : 0xAB) << i;
    }
}

namespace {

// A runtime that hands out one byte less than asked for, and counts what the
// transport does with the buffer.
int sends = 0, frees = 0;
// Lowers only the length that the message reports. The block behind it still has its full size, so
// the transport meets a buffer that looks too short without real memory being at risk.
RPC_STATUS RPC_ENTRY short_get_buffer(PRPC_MESSAGE message) {
    RPC_STATUS status = kSystemOsCalls.rpc_get_buffer(message);
    if (status == RPC_S_OK) --message->BufferLength;
    return status;
}
// The counters are never reset, so the exact counts expected below hold for one test that runs
// once in a process.
RPC_STATUS RPC_ENTRY counted_send_receive(PRPC_MESSAGE message) {
    ++sends;
    return kSystemOsCalls.rpc_send_receive(message);
}
RPC_STATUS RPC_ENTRY counted_free_buffer(PRPC_MESSAGE message) {
    ++frees;
    return kSystemOsCalls.rpc_free_buffer(message);
}

}  // namespace

// The short buffer has to be noticed before the exchange. The request is not sent, the buffer
// already obtained is still freed exactly once, and the caller's result keeps its -7.
TEST(Transport, ARequestThatDoesNotFitItsBufferIsNeverSent) {
    std::string name = unique_instance_name("short_buffer");
    fake::FakeEmulator::instance().serve(name, fake::Script());
    Bindings bindings(name);
    os.rpc_get_buffer = short_get_buffer;
    os.rpc_send_receive = counted_send_receive;
    os.rpc_free_buffer = counted_free_buffer;
    int32_t result = -7;
    long status = shell_send_input(bindings.shell, "0:KBDPR:66:1\n", &result);
    // Puts all three replaced calls back at once, before the checks and before the bindings are
    // freed, so later tests don't run on the counting versions.
    os = kSystemOsCalls;
    EXPECT_EQ(status, kStatusBadStubData);
    EXPECT_EQ(result, -7);
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(frees, 1);
    EXPECT_TRUE(fake::FakeEmulator::instance().requests(name).empty());
}

// Checks the fakes themselves. The messages are built by hand because the library's own calls
// would not produce these bytes, and other tests can rely on a fake's answer only if it refuses
// malformed requests.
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
        {Interface::shell, kShellSendInput, NdrBytes().longs({2}).counts(3, 0, 2).bytes("ab"),
         RPC_X_BAD_STUB_DATA},
        // the section name's array missing
        {Interface::renderer, kRendererCapture, NdrBytes().longs({0, 0, 1, 0, 0}), RPC_X_BAD_STUB_DATA},
        // a procedure the library never calls
        {Interface::shell, 7, {}, RPC_S_PROCNUM_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        RPC_MESSAGE message =
            make_call_message(c.service == Interface::renderer ? bindings.renderer : bindings.shell,
                              c.service, c.opnum, c.bytes.size());
        ASSERT_EQ(I_RpcGetBuffer(&message), RPC_S_OK);
        // An empty vector may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (!c.bytes.empty()) memcpy(message.Buffer, c.bytes.data(), c.bytes.size());
        RPC_STATUS status = I_RpcSendReceive(&message);
        I_RpcFreeBuffer(&message);
        EXPECT_EQ(status, c.fault) << c.opnum;
    }
    auto requests = fake::FakeEmulator::instance().requests(name);
    // Refused requests are recorded as well, in the order they were sent, so index 1 here is the
    // second case with its bytes unchanged.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].bytes, cases[1].bytes);
}
