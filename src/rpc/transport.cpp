#include "rpc/transport.h"

#include <type_traits>

#include "platform/os.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"

namespace vesperline {

namespace {

// Sends the encoded request and hands the response bytes to `decode`; the
// runtime's status, or kStatusBadStubData when the response does not decode.
template <class Request, class Decode>
long exchange(void* binding, Interface rpc_interface, unsigned opnum, const Request& request, Decode decode) {
    static_assert(std::is_trivially_destructible_v<Request> && std::is_trivially_destructible_v<Decode>,
                  "an exchange runs inside the remote-call guard");
    wire::Writer counter = wire::Writer::counter();
    wire::encode(counter, request);

    RPC_MESSAGE message = make_call_message(binding, rpc_interface, opnum, counter.size());
    RPC_STATUS status = os.rpc_get_buffer(&message);
    if (status != RPC_S_OK) return status;
    wire::Writer out(static_cast<uint8_t*>(message.Buffer), message.BufferLength);
    wire::encode(out, request);

    status = os.rpc_send_receive(&message);
    if (status != RPC_S_OK) {
        os.rpc_free_buffer(&message);
        return status;
    }
    bool decoded = decode(static_cast<const uint8_t*>(message.Buffer), message.BufferLength);
    os.rpc_free_buffer(&message);
    return decoded ? RPC_S_OK : kStatusBadStubData;
}

}  // namespace

BindingAttempt create_binding(const char* uuid_text, const std::string& endpoint) {
    BindingAttempt attempt;
    RPC_CSTR string_binding = nullptr;
    attempt.compose_status = os.rpc_string_binding_compose(
        reinterpret_cast<RPC_CSTR>(const_cast<char*>(uuid_text)),
        reinterpret_cast<RPC_CSTR>(const_cast<char*>(kProtocolSequence)), nullptr,
        reinterpret_cast<RPC_CSTR>(const_cast<char*>(endpoint.c_str())), nullptr, &string_binding);
    if (attempt.compose_status != RPC_S_OK) return attempt;
    RPC_BINDING_HANDLE binding = nullptr;
    attempt.create_status = os.rpc_binding_from_string_binding(string_binding, &binding);
    os.rpc_string_free(&string_binding);
    if (attempt.create_status == RPC_S_OK) attempt.binding = binding;
    return attempt;
}

void free_binding(void* binding) {
    RPC_BINDING_HANDLE handle = binding;
    os.rpc_binding_free(&handle);
}

long renderer_command(void* binding, std::string_view channel, std::string_view payload_head,
                      std::string_view payload_tail, int32_t* result) {
    wire::RendererCommandRequest request;
    request.channel = channel;
    request.payload_head = payload_head;
    request.payload_tail = payload_tail;
    return exchange(
        binding, Interface::renderer, kRendererCommand, request,
        [&](const uint8_t* data, size_t size) { return wire::decode_result_response(data, size, *result); });
}

long renderer_capture(void* binding, const wire::RendererCaptureRequest& request, int32_t* width,
                      int32_t* height, float* rotation, int32_t* result) {
    wire::CaptureResponse response;
    long status = exchange(binding, Interface::renderer, kRendererCapture, request,
                           [&](const uint8_t* data, size_t size) {
                               return wire::decode_capture_response(data, size, response);
                           });
    if (status != RPC_S_OK) return status;
    // Width and height land straight in the caller's locations.
    *width = response.width;
    *height = response.height;
    *rotation = response.rotation;
    *result = response.result;
    return RPC_S_OK;
}

long shell_report_client(void* binding, std::string_view report) {
    wire::ShellReportClientRequest request;
    request.report = report;
    return exchange(binding, Interface::shell, kShellReportClient, request,
                    [](const uint8_t*, size_t) { return true; });
}

long shell_send_input(void* binding, std::string_view command, int32_t* result) {
    wire::ShellSendInputRequest request;
    request.command = command;
    return exchange(
        binding, Interface::shell, kShellSendInput, request,
        [&](const uint8_t* data, size_t size) { return wire::decode_result_response(data, size, *result); });
}

long shell_call(void* binding, std::string_view call_name, std::string_view argument_text,
                int32_t* reply_length, char* reply) {
    wire::ShellCallRequest request;
    request.call_name = call_name;
    request.argument_text = argument_text;
    request.reply_capacity = *reply_length;
    int32_t received = 0;
    long status =
        exchange(binding, Interface::shell, kShellCall, request, [&](const uint8_t* data, size_t size) {
            return wire::decode_shell_call_response(data, size, request.reply_capacity, reply, received);
        });
    if (status == RPC_S_OK) *reply_length = received;
    return status;
}

}  // namespace vesperline
