#include "rpc/transport.h"

#include "platform/os.h"
#include "rpc/guard.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"

namespace vesperline {

namespace {

// Sends the encoded request and hands the response bytes to `decode`. Holds
// nothing with a destructor, since any failure leaves by an exception.
template <class Request, class Decode>
void exchange(void* binding, Interface rpc_interface, unsigned opnum, const Request& request, Decode decode) {
    wire::Writer counter = wire::Writer::counter();
    wire::encode(counter, request);

    RPC_MESSAGE message = make_call_message(binding, rpc_interface, opnum, counter.size());
    RPC_STATUS status = os.rpc_get_buffer(&message);
    if (status != RPC_S_OK) raise_rpc_status(status);
    wire::Writer out(static_cast<uint8_t*>(message.Buffer), message.BufferLength);
    wire::encode(out, request);

    status = os.rpc_send_receive(&message);
    if (status != RPC_S_OK) {
        os.rpc_free_buffer(&message);
        raise_rpc_status(status);
    }
    bool decoded = decode(static_cast<const uint8_t*>(message.Buffer), message.BufferLength);
    os.rpc_free_buffer(&message);
    if (!decoded) raise_rpc_status(kStatusBadStubData);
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

int32_t renderer_command(void* binding, std::string_view channel, std::string_view payload_head,
                         std::string_view payload_tail) {
    wire::RendererCommandRequest request;
    request.channel = channel;
    request.payload_head = payload_head;
    request.payload_tail = payload_tail;
    int32_t result = 0;
    exchange(binding, Interface::renderer, kRendererCommand, request, [&](const uint8_t* data, size_t size) {
        return wire::decode_result_response(data, size, result);
    });
    return result;
}

int32_t renderer_capture(void* binding, const wire::RendererCaptureRequest& request, int32_t* width,
                         int32_t* height, float* rotation) {
    wire::CaptureResponse response;
    exchange(binding, Interface::renderer, kRendererCapture, request, [&](const uint8_t* data, size_t size) {
        return wire::decode_capture_response(data, size, response);
    });
    *width = response.width;
    *height = response.height;
    *rotation = response.rotation;
    return response.result;
}

void shell_report_client(void* binding, std::string_view report) {
    wire::ShellReportClientRequest request;
    request.report = report;
    exchange(binding, Interface::shell, kShellReportClient, request,
             [](const uint8_t*, size_t) { return true; });
}

int32_t shell_send_input(void* binding, std::string_view command) {
    wire::ShellSendInputRequest request;
    request.command = command;
    int32_t result = 0;
    exchange(binding, Interface::shell, kShellSendInput, request, [&](const uint8_t* data, size_t size) {
        return wire::decode_result_response(data, size, result);
    });
    return result;
}

void shell_call(void* binding, std::string_view call_name, std::string_view argument_text,
                int32_t* reply_length, char* reply) {
    wire::ShellCallRequest request;
    request.call_name = call_name;
    request.argument_text = argument_text;
    request.reply_capacity = *reply_length;
    int32_t received = 0;
    exchange(binding, Interface::shell, kShellCall, request, [&](const uint8_t* data, size_t size) {
        return wire::decode_shell_call_response(data, size, request.reply_capacity, reply, received);
    });
    *reply_length = received;
}

}  // namespace vesperline
