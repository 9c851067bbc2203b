// Bindings to an instance's services and the five procedures the library
// calls. A procedure raises nothing of its own: a peer's fault is a failed
// call, never an exception in the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/rpc_message.h"

namespace vesperline {

struct BindingAttempt {
    long compose_status = 0;  // RpcStringBindingComposeA
    long create_status = 0;   // RpcBindingFromStringBindingA
    void* binding = nullptr;  // null unless both succeeded
};

BindingAttempt create_binding(const char* uuid_text, const std::string& endpoint);
// Resets the binding, then frees it.
void free_binding(void* binding);

// Each procedure answers 0 when the call went through and its response
// decoded; otherwise the runtime's status (a transport failure or a fault
// that the service sent back) or kStatusBadStubData. The outputs are written
// only on success.
long renderer_command(void* binding, std::string_view channel, std::string_view payload_head,
                      std::string_view payload_tail, int32_t* result);
// A buffer size of 0 and no section name ask only for the display's geometry.
long renderer_capture(void* binding, int32_t display_id, int32_t buffer_size, std::string_view section_name,
                      int32_t* width, int32_t* height, float* rotation, int32_t* result);
// The geometry query of a display, as a timed remote call runs it.
struct GeometryQuery {
    static constexpr Interface kService = Interface::renderer;
    void* binding;
    int32_t display_id = 0;
    int32_t width = 0, height = 0, ignored_result = 0;
    float rotation = 0.0f;
    long operator()() {
        return renderer_capture(binding, display_id, 0, {}, &width, &height, &rotation, &ignored_result);
    }
    void keep_copies() {}
};
long shell_report_client(void* binding, std::string_view report);
long shell_send_input(void* binding, std::string_view command, int32_t* result);
// `reply` holds `reply_length` bytes on the way in (its capacity) and receives
// at most that many; `reply_length` then holds the number received.
long shell_call(void* binding, std::string_view call_name, std::string_view argument_text,
                int32_t* reply_length, char* reply);

}  // namespace vesperline
