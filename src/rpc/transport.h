// Bindings to an instance's services and the five procedures the library
// calls. Each procedure raises an RPC exception on any failure (a nonzero
// runtime status, or a response that does not decode), so it must run inside
// the remote-call guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/wire.h"

namespace vesperline {

struct BindingAttempt {
    long compose_status = 0;  // RpcStringBindingComposeA
    long create_status = 0;   // RpcBindingFromStringBindingA
    void* binding = nullptr;  // null unless both succeeded
};

BindingAttempt create_binding(const char* uuid_text, const std::string& endpoint);
void free_binding(void* binding);

int32_t renderer_command(void* binding, std::string_view channel, std::string_view payload_head,
                         std::string_view payload_tail);
// Width and height land straight in the caller's locations, only once the
// response has decoded.
int32_t renderer_capture(void* binding, const wire::RendererCaptureRequest& request, int32_t* width,
                         int32_t* height, float* rotation);
void shell_report_client(void* binding, std::string_view report);
int32_t shell_send_input(void* binding, std::string_view command);
// `reply` holds `reply_length` bytes on the way in (its capacity) and receives
// at most that many; `reply_length` then holds the number received.
void shell_call(void* binding, std::string_view call_name, std::string_view argument_text,
                int32_t* reply_length, char* reply);

}  // namespace vesperline
