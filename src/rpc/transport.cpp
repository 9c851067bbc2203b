#include "rpc/transport.h"

#include <cstring>

#include "platform/os.h"
#include "rpc/guard.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"

namespace vesperline {

namespace {

RPC_CLIENT_INTERFACE renderer_interface = {sizeof(RPC_CLIENT_INTERFACE),
                                           kRendererInterfaceId,
                                           kNdrTransferSyntax,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};
RPC_CLIENT_INTERFACE shell_interface = {
    sizeof(RPC_CLIENT_INTERFACE), kShellInterfaceId, kNdrTransferSyntax, nullptr, 0, nullptr, 0, nullptr, 0};

// Sends the encoded request, decodes the response into `response` and runs
// `take` while the response bytes, which a decoded view points into, still
// exist. Holds nothing with a destructor, since any failure leaves by an
// exception.
template <class Request, class Response, class Take>
void exchange(void* binding, Interface rpc_interface, unsigned opnum, const Request& request,
              Response& response, Take take) {
    RPC_MESSAGE message = make_call_message(binding, rpc_interface, opnum, wire::encoded_size(request));
    RPC_STATUS status = os.rpc_get_buffer(&message);
    if (status != RPC_S_OK) raise_rpc_status(status);
    wire::Writer out(static_cast<uint8_t*>(message.Buffer), message.BufferLength);
    if (!wire::encode(out, request)) {
        os.rpc_free_buffer(&message);
        raise_rpc_status(kStatusBadStubData);
    }

    status = os.rpc_send_receive(&message);
    if (status != RPC_S_OK) {
        os.rpc_free_buffer(&message);
        raise_rpc_status(status);
    }
    bool decoded = wire::decode(static_cast<const uint8_t*>(message.Buffer), message.BufferLength, response);
    if (decoded) take();
    os.rpc_free_buffer(&message);
    if (!decoded) raise_rpc_status(kStatusBadStubData);
}

template <class Request, class Response>
void exchange(void* binding, Interface rpc_interface, unsigned opnum, const Request& request,
              Response& response) {
    exchange(binding, rpc_interface, opnum, request, response, [] {});
}

}  // namespace

RPC_MESSAGE make_call_message(void* binding, Interface rpc_interface, unsigned opnum, size_t length) {
    RPC_MESSAGE message;
    std::memset(&message, 0, sizeof message);
    message.Handle = binding;
    message.DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
    message.BufferLength = static_cast<unsigned>(length);
    message.ProcNum = opnum;
    message.RpcInterfaceInformation =
        rpc_interface == Interface::renderer ? &renderer_interface : &shell_interface;
    message.TransferSyntax = const_cast<RPC_SYNTAX_IDENTIFIER*>(&kNdrTransferSyntax);
    return message;
}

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
    wire::ResultResponse response;
    exchange(binding, Interface::renderer, kRendererCommand, request, response);
    return response.result;
}

int32_t renderer_capture(void* binding, const wire::RendererCaptureRequest& request, int32_t* width,
                         int32_t* height, float* rotation) {
    wire::CaptureResponse response;
    exchange(binding, Interface::renderer, kRendererCapture, request, response);
    *width = response.width;
    *height = response.height;
    *rotation = response.rotation;
    return response.result;
}

void shell_report_client(void* binding, std::string_view report) {
    wire::ShellReportClientRequest request;
    request.report = report;
    wire::ReportClientResponse response;
    exchange(binding, Interface::shell, kShellReportClient, request, response);
}

int32_t shell_send_input(void* binding, std::string_view command) {
    wire::ShellSendInputRequest request;
    request.command = command;
    wire::ResultResponse response;
    exchange(binding, Interface::shell, kShellSendInput, request, response);
    return response.result;
}

void shell_call(void* binding, std::string_view call_name, std::string_view argument_text,
                int32_t* reply_length, char* reply) {
    wire::ShellCallRequest request;
    request.call_name = call_name;
    request.argument_text = argument_text;
    request.reply_capacity = *reply_length;
    wire::ShellCallResponse response;
    response.capacity = request.reply_capacity;
    // The decode has held the reply to the capacity offered.
    exchange(binding, Interface::shell, kShellCall, request, response, [&] {
        if (!response.reply.empty()) std::memcpy(reply, response.reply.data(), response.reply.size());
    });
    *reply_length = static_cast<int32_t>(response.reply.size());
}

}  // namespace vesperline
