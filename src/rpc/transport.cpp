#include "rpc/transport.h"

#include <cstring>
#include <type_traits>

#include "platform/os.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"
#include "rpc/wire.h"

namespace vesperline {

namespace {

// Sends the encoded request, decodes the response into `response` and runs
// `take` while the response bytes, which a decoded view points into, still
// exist. Answers the runtime's status, or kStatusBadStubData when the request
// does not fit the buffer or the response does not decode.
template <class Request, class Response, class Take>
long exchange(void* binding, Interface rpc_interface, unsigned opnum, const Request& request,
              Response& response, Take take) {
    // The guard leaves by unwinding exception frames without running destructors, so anything here
    // that owned memory would leak.
    static_assert(std::is_trivially_destructible_v<Request> && std::is_trivially_destructible_v<Response> &&
                      std::is_trivially_destructible_v<Take>,
                  "an exchange runs inside the remote-call guard");
    // The runtime needs the length before it hands out a buffer, so the request is measured first
    // and encoded afterwards.
    RPC_MESSAGE message = make_call_message(binding, rpc_interface, opnum, wire::encoded_size(request));
    RPC_STATUS status = os.rpc_get_buffer(&message);
    if (status != RPC_S_OK) return status;
    wire::Writer out(static_cast<uint8_t*>(message.Buffer), message.BufferLength);
    if (!wire::encode(out, request)) {
        os.rpc_free_buffer(&message);
        return kStatusBadStubData;
    }

    status = os.rpc_send_receive(&message);
    if (status != RPC_S_OK) {
        os.rpc_free_buffer(&message);
        return status;
    }
    // After the send, Buffer and BufferLength describe the response, no longer the request.
    bool decoded = wire::decode(static_cast<const uint8_t*>(message.Buffer), message.BufferLength, response);
    // This has to come before the buffer is freed, because views in the response point into it.
    if (decoded) take();
    os.rpc_free_buffer(&message);
    return decoded ? RPC_S_OK : kStatusBadStubData;
}

// For responses made of plain numbers, or of nothing, which stay valid once the buffer is gone.
template <class Request, class Response>
long exchange(void* binding, Interface rpc_interface, unsigned opnum, const Request& request,
              Response& response) {
    return exchange(binding, rpc_interface, opnum, request, response, [] {});
}

}  // namespace

// Works in two steps, composing a string and then making a handle from it. The two statuses are
// kept apart so the caller can tell which step failed; after a failed compose, create_status keeps
// its initial 0, so compose_status must be checked first.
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
    // The string is needed only for the step above, so it is released whether or not that step
    // succeeded.
    os.rpc_string_free(&string_binding);
    if (attempt.create_status == RPC_S_OK) attempt.binding = binding;
    return attempt;
}

void free_binding(void* binding) {
    RPC_BINDING_HANDLE handle = binding;
    // The reset lets go of the binding's association with the endpoint even
    // when the free frees nothing: Wine's runtime keeps a reference to a
    // binding whose call failed on a connection the service had closed, and
    // the association it holds (one per endpoint and process, shared by every
    // binding to it) would keep a group that the next service refuses.
    os.rpc_binding_reset(handle);
    os.rpc_binding_free(&handle);
}

// Head and tail travel as one payload, so a caller can send two pieces without joining them first.
long renderer_command(void* binding, std::string_view channel, std::string_view payload_head,
                      std::string_view payload_tail, int32_t* result) {
    wire::RendererCommandRequest request;
    request.channel = channel;
    request.payload_head = payload_head;
    request.payload_tail = payload_tail;
    wire::ResultResponse response;
    long status = exchange(binding, Interface::renderer, kRendererCommand, request, response);
    if (status == RPC_S_OK) *result = response.result;
    return status;
}

// The size goes out twice, in buffer_size and buffer_size_again, and both come from the same
// argument.
long renderer_capture(void* binding, int32_t display_id, int32_t buffer_size, std::string_view section_name,
                      int32_t* width, int32_t* height, float* rotation, int32_t* result) {
    wire::RendererCaptureRequest request;
    request.display_id = display_id;
    request.buffer_size = buffer_size;
    request.buffer_size_again = buffer_size;
    request.section_name = section_name;
    wire::CaptureResponse response;
    long status = exchange(binding, Interface::renderer, kRendererCapture, request, response);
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
    wire::ReportClientResponse response;
    return exchange(binding, Interface::shell, kShellReportClient, request, response);
}

long shell_send_input(void* binding, std::string_view command, int32_t* result) {
    wire::ShellSendInputRequest request;
    request.command = command;
    wire::ResultResponse response;
    long status = exchange(binding, Interface::shell, kShellSendInput, request, response);
    if (status == RPC_S_OK) *result = response.result;
    return status;
}

// With a capacity of 16, a reply of 5 bytes is copied and *reply_length becomes 5; a reply of 17
// fails the decode, and both outputs stay as they were. No terminating zero is added.
long shell_call(void* binding, std::string_view call_name, std::string_view argument_text,
                int32_t* reply_length, char* reply) {
    wire::ShellCallRequest request;
    request.call_name = call_name;
    request.argument_text = argument_text;
    request.reply_capacity = *reply_length;
    wire::ShellCallResponse response;
    // The capacity does not come from the wire: the decoder reads it from this field, so it must
    // be set before the exchange.
    response.capacity = request.reply_capacity;
    // The decode has held the reply to the capacity offered.
    long status = exchange(binding, Interface::shell, kShellCall, request, response, [&] {
        if (!response.reply.empty()) std::memcpy(reply, response.reply.data(), response.reply.size());
    });
    // The view's bytes are gone by now, but its size is still valid to read.
    if (status == RPC_S_OK) *reply_length = static_cast<int32_t>(response.reply.size());
    return status;
}

}  // namespace vesperline
