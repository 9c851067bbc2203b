// A fault that a service sends back, whatever its code, is that call's
// failure: the export prints its line with the code and gives its failure
// value, the connection stays as it was, and the calling process lives on,
// even for codes that would be fatal had they arisen in the caller itself.
#include <gtest/gtest.h>

#include <windows.h>
#include <rpc.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "connected_instance.h"
#include "platform/os.h"
#include "rpc/rpc_message.h"

using namespace device_testing;
using testing_support::InstallDir;
using testing_support::run_child;
using vesperline::kStatusBadStubData;

namespace {

// How the failure reaches the caller: a fault that the service raises and
// its runtime sends back, or a status of the caller's own runtime (taken
// from the os table). A service's runtime sends an access violation of its
// own as ERROR_NOACCESS, so that code comes as a status of the send. An
// answer with bytes after it, and a fault whose status is 0 (which the
// runtime hands back as if it had succeeded), are no answer: bad stub data.
enum class Delivery { service_fault, send_receive_status, get_buffer_status, trailing_bytes };

struct Fault {
    long code;
    Delivery delivery;
    long shown = 0;  // the code the caller's line shows, when it is not `code`
};

const Fault kFaults[] = {
    {static_cast<long>(0x80000003), Delivery::service_fault},        // a breakpoint
    {static_cast<long>(0xC00000FD), Delivery::service_fault},        // a stack overflow
    {static_cast<long>(0xC0000005), Delivery::send_receive_status},  // an access violation
    {RPC_S_CALL_FAILED, Delivery::get_buffer_status},
    // Wine's runtime sends a service's out-of-memory fault (14) as the
    // server's want of memory.
    {RPC_S_OUT_OF_MEMORY, Delivery::service_fault, ERROR_NOT_ENOUGH_SERVER_MEMORY},
    {vesperline::fake::kFaultWithStatusZero, Delivery::service_fault, kStatusBadStubData},
    {0, Delivery::trailing_bytes, kStatusBadStubData},
};

enum class Call { on_handle, geometry_query, usage_report };

struct Site {
    const char* child;
    Call call;
    bool renderer;     // which service faults
    const char* line;  // the failure line; %ld is the code
    int32_t failure;
    int32_t success;
    int32_t (*make)(int32_t handle);
};

uint8_t pixels[16];
int32_t width_out, height_out;

const Site kSites[] = {
    {"fault_capture", Call::on_handle, true, "vexa_capture_display screencap rpc error: %ld\n",
     RESULT_RPC_FAILED, RESULT_OK,
     [](int32_t h) { return vexa_capture_display(h, 0, sizeof pixels, &width_out, &height_out, pixels); }},
    {"fault_touch_down", Call::on_handle, false, "vexa_input_event_touch_down rpc error: %ld\n",
     RESULT_RPC_FAILED, RESULT_OK, [](int32_t h) { return vexa_input_event_touch_down(h, 0, 1, 2); }},
    {"fault_touch_up", Call::on_handle, false, "vexa_input_event_touch_up rpc error: %ld\n",
     RESULT_RPC_FAILED, RESULT_OK, [](int32_t h) { return vexa_input_event_touch_up(h, 0); }},
    {"fault_finger_down", Call::on_handle, false, "vexa_input_event_finger_touch_down rpc error: %ld\n",
     RESULT_RPC_FAILED, RESULT_OK,
     [](int32_t h) { return vexa_input_event_finger_touch_down(h, 0, 2, 1, 2); }},
    {"fault_finger_up", Call::on_handle, false, "vexa_input_event_finger_touch_up rpc error: %ld\n",
     RESULT_RPC_FAILED, RESULT_OK, [](int32_t h) { return vexa_input_event_finger_touch_up(h, 0, 2); }},
    {"fault_key_down", Call::on_handle, false, "vexa_input_event_key_down rpc error: %ld\n",
     RESULT_RPC_FAILED, RESULT_OK, [](int32_t h) { return vexa_input_event_key_down(h, 0, 66); }},
    {"fault_key_up", Call::on_handle, false, "vexa_input_event_key_up rpc error: %ld\n", RESULT_RPC_FAILED,
     RESULT_OK, [](int32_t h) { return vexa_input_event_key_up(h, 0, 66); }},
    {"fault_text", Call::on_handle, true, "vexa_input_text rpc error: %ld\n", RESULT_RPC_FAILED, RESULT_OK,
     [](int32_t h) { return vexa_input_text(h, 2, "hi"); }},
    {"fault_display_lookup", Call::on_handle, false, "vexa_get_display_id rpc error: %ld\n", -1, 0,
     [](int32_t h) { return vexa_get_display_id(h, "com.example.app", 0); }},
    {"fault_geometry_query", Call::geometry_query, true,
     "vexa_connect rpc error: %ld when get width&height on connect\n", 0, 0, nullptr},
    {"fault_usage_report", Call::usage_report, false, "send connect info RPC error occur: %ld", 0, 0,
     nullptr},
};

std::atomic<int> bindings_freed{0};
RPC_STATUS __stdcall count_binding_free(RPC_BINDING_HANDLE* binding) {
    ++bindings_freed;
    return vesperline::kSystemOsCalls.rpc_binding_free(binding);
}

// The caller's runtime status injected for calls to one service.
Fault injected{0, Delivery::service_fault};
bool injected_for_renderer = false;

long injected_status(const RPC_MESSAGE* message, Delivery delivery) {
    const auto* rpc_interface = static_cast<const RPC_CLIENT_INTERFACE*>(message->RpcInterfaceInformation);
    bool to_renderer =
        IsEqualGUID(rpc_interface->InterfaceId.SyntaxGUID, vesperline::kRendererInterfaceId.SyntaxGUID);
    return injected.delivery == delivery && to_renderer == injected_for_renderer ? injected.code : 0;
}
RPC_STATUS __stdcall get_buffer(RPC_MESSAGE* message) {
    if (long status = injected_status(message, Delivery::get_buffer_status)) return status;
    return vesperline::kSystemOsCalls.rpc_get_buffer(message);
}
RPC_STATUS __stdcall send_receive(RPC_MESSAGE* message) {
    if (long status = injected_status(message, Delivery::send_receive_status)) return status;
    return vesperline::kSystemOsCalls.rpc_send_receive(message);
}

const Fault kNoFault = {0, Delivery::service_fault, 0};

void set_fault(const std::string& name, bool renderer, const Fault& fault) {
    long service_fault = fault.delivery == Delivery::service_fault ? fault.code : 0;
    size_t trailing = fault.delivery == Delivery::trailing_bytes ? 4 : 0;
    FakeEmulator::instance().update(name, [&](Script& s) {
        (renderer ? s.renderer_fault : s.shell_fault) = service_fault;
        (renderer ? s.renderer_trailing_bytes : s.shell_trailing_bytes) = trailing;
    });
    injected = fault.delivery == Delivery::service_fault || fault.delivery == Delivery::trailing_bytes
                   ? kNoFault
                   : fault;
    injected_for_renderer = renderer;
    vesperline::os.rpc_get_buffer = get_buffer;
    vesperline::os.rpc_send_receive = send_receive;
}

// The call fails with each code in turn, and the same handle works again as
// soon as the service stops faulting.
int fault_on_handle(const Site& site) {
    ConnectedInstance device(site.child);
    CHILD_CHECK(device.handle > 0);
    for (const Fault& fault : kFaults) {
        set_fault(device.name, site.renderer, fault);
        CHILD_CHECK(site.make(device.handle) == site.failure);
        set_fault(device.name, site.renderer, kNoFault);
        CHILD_CHECK(site.make(device.handle) == site.success);
    }
    return 0;
}

// Each connect runs its daily step anew, with the stamp file gone.
int32_t connect_on_a_new_day(const InstallDir& install) {
    DeleteFileW((install.path() + L"\\shell\\sdk\\connect.txt").c_str());
    return vexa_connect(install.path().c_str(), 0);
}

int fault_at_connect(const Site& site) {
    std::string name = testing_support::unique_instance_name(site.child);
    InstallDir install;
    install.add_instance(0, name);
    FakeEmulator::instance().serve(name, Script());
    vesperline::os.rpc_binding_free = count_binding_free;
    for (const Fault& fault : kFaults) {
        set_fault(name, site.renderer, fault);
        bindings_freed = 0;
        int32_t handle = connect_on_a_new_day(install);
        if (site.call == Call::geometry_query) {
            // Nothing is registered and both bindings are released.
            CHILD_CHECK(handle == 0);
            CHILD_CHECK(bindings_freed == 2);
            set_fault(name, site.renderer, kNoFault);
            handle = connect_on_a_new_day(install);
        }
        // The usage report's failure leaves the connect's result alone.
        CHILD_CHECK(handle > 0);
        set_fault(name, site.renderer, kNoFault);
        CHILD_CHECK(vexa_input_event_key_down(handle, 0, 66) == RESULT_OK);
        CHILD_CHECK(vexa_capture_display(handle, 0, sizeof pixels, &width_out, &height_out, pixels) ==
                    RESULT_OK);
        vexa_disconnect(handle);
    }
    return 0;
}

int run_site(const Site& site) {
    return site.call == Call::on_handle ? fault_on_handle(site) : fault_at_connect(site);
}

const bool kSitesRegistered = testing_support::register_child_rows(kSites, run_site);

}  // namespace

TEST(PeerFault, EveryRemoteCallGivesItsFailureForEveryCodeAndKeepsTheConnection) {
    for (const Site& site : kSites) {
        auto child = run_child(site.child);
        EXPECT_EQ(child.exit_code, 0u) << site.child;
        std::string expected;
        for (const Fault& fault : kFaults) {
            // The usage report's answer holds no bytes, so a fault with
            // status 0, which comes back as an empty answer, looks like it;
            // the report's outcome changes nothing in any case.
            if (site.call == Call::usage_report && fault.code == vesperline::fake::kFaultWithStatusZero)
                continue;
            char line[160];
            std::snprintf(line, sizeof line, site.line, fault.shown ? fault.shown : fault.code);
            expected += line;
        }
        EXPECT_EQ(child.err, expected) << site.child;
    }
}
