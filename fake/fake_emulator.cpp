/*
 * Plays the server end of the RPC interfaces so that a client can be run against scripted answers.
 * serve() opens an instance's endpoints and, the first time, registers both interfaces and starts
 * listening; from then on the runtime's threads enter dispatch(). That finds the instance by the
 * endpoint the call came in at, records the request and copies the script under lock_, then
 * decodes, calls hooks and answers from the copy. A capture takes the lock again to map the
 * client's section and draw into it. Failures travel back as return codes and become RPC faults
 * last.
 */
#include "fake_emulator.h"

#include <windows.h>
#include <rpc.h>
#include <rpcdcep.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"
#include "rpc/wire.h"

namespace vesperline::fake {

namespace {

// A C++ exception must not cross the RPC runtime, which would end the
// process: whatever a call throws becomes a fault to that caller alone.
long dispatch_caught(Service service, PRPC_MESSAGE message) {
    try {
        return FakeEmulator::instance().dispatch(service, message);
    } catch (const std::bad_alloc&) {
        return RPC_S_OUT_OF_MEMORY;
    } catch (...) {
        return RPC_S_INTERNAL_ERROR;
    }
}

// Faults are raised only here, once every object of the call is gone.
void raise_fault(long fault) {
    // Zero already means "no fault" in these return codes, so a fault whose status is zero needs
    // the separate value that is translated here.
    if (fault) RpcRaiseException(fault == kFaultWithStatusZero ? 0 : fault);
}
void __stdcall dispatch_renderer(PRPC_MESSAGE message) {
    raise_fault(dispatch_caught(Service::renderer, message));
}
void __stdcall dispatch_shell(PRPC_MESSAGE message) { raise_fault(dispatch_caught(Service::shell, message)); }

// The slots stay null until the first serve() fills them all with one routine per service;
// dispatch() tells the procedures apart by ProcNum.
RPC_DISPATCH_FUNCTION renderer_functions[kRendererProcedureCount];
RPC_DISPATCH_FUNCTION shell_functions[kShellProcedureCount];
RPC_DISPATCH_TABLE renderer_table = {kRendererProcedureCount, renderer_functions, 0};
RPC_DISPATCH_TABLE shell_table = {kShellProcedureCount, shell_functions, 0};

RPC_SERVER_INTERFACE renderer_interface = {sizeof(RPC_SERVER_INTERFACE),
                                           kRendererInterfaceId,
                                           kNdrTransferSyntax,
                                           &renderer_table,
                                           0,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           0};
RPC_SERVER_INTERFACE shell_interface = {sizeof(RPC_SERVER_INTERFACE),
                                        kShellInterfaceId,
                                        kNdrTransferSyntax,
                                        &shell_table,
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        0};

void check(RPC_STATUS status, const char* what) {
    if (status != RPC_S_OK)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

// The endpoint a call arrived at, from the server side of its binding.
std::string endpoint_of(RPC_BINDING_HANDLE binding) {
    // Both strings are allocated by the runtime and freed below, whichever step failed. On failure
    // the result is empty, which find_by_endpoint() matches to no instance.
    RPC_CSTR text = nullptr, endpoint = nullptr;
    std::string result;
    if (RpcBindingToStringBindingA(binding, &text) == RPC_S_OK &&
        RpcStringBindingParseA(text, nullptr, nullptr, nullptr, &endpoint, nullptr) == RPC_S_OK) {
        result = reinterpret_cast<char*>(endpoint);
    }
    if (endpoint) RpcStringFreeA(&endpoint);
    if (text) RpcStringFreeA(&text);
    return result;
}

// A shell_call reply whose reply_length and both counts are `length`,
// whatever the number of bytes that follow.
struct MiscountedReply {
    uint32_t length;
    std::string_view bytes;
};

// respond() calls encode without a namespace, so argument lookup picks this overload for a
// MiscountedReply and the wire codec's for its own responses. With length 5 and bytes "0", the
// reply announces 5 three times and carries one byte.
bool encode(wire::Writer& out, const MiscountedReply& reply) {
    out.put_long(static_cast<int32_t>(reply.length));
    out.put_array_counts(reply.length, 0, reply.length, reply.bytes);
    return out.ok();
}

// Puts the encoded response, and `trailing` bytes of zero after it, into the
// message's reply buffer.
template <class Response>
long respond(PRPC_MESSAGE message, const Response& response, size_t trailing) {
    size_t size = wire::encoded_size(response);
    // The length must be set before I_RpcGetBuffer, which allocates that much. Until that call
    // Buffer is the request, afterwards it is the reply, so nothing may read the request's views
    // from here on.
    message->BufferLength = static_cast<unsigned>(size + trailing);
    RPC_STATUS status = I_RpcGetBuffer(message);
    if (status != RPC_S_OK) return status;
    wire::Writer out(static_cast<uint8_t*>(message->Buffer), message->BufferLength);
    if (!encode(out, response)) return RPC_X_BAD_STUB_DATA;
    std::memset(static_cast<uint8_t*>(message->Buffer) + size, 0, trailing);
    return 0;
}

constexpr long kMalformedRequest = RPC_X_BAD_STUB_DATA;

// Decodes a request and hands it to its hook, if the script has one; false
// when the bytes are not that request.
template <class Message>
bool decoded(const uint8_t* data, size_t size, Message& request,
             const std::function<void(const Message&)>& hook) {
    if (!wire::decode(data, size, request)) return false;
    if (hook) hook(request);
    return true;
}

}  // namespace

struct FakeEmulator::Instance {
    std::string name;
    std::string renderer_endpoint;
    std::string shell_endpoint;
    Script script;
    std::vector<Request> requests;
    uint32_t frames = 0;
    HANDLE section = nullptr;
    uint8_t* view = nullptr;
    // The frame size the view was accepted for, not the page-rounded size of the section;
    // map_section() compares it to decide whether the view can be kept.
    size_t view_size = 0;
};

FakeEmulator& FakeEmulator::instance() {
    static FakeEmulator emulator;
    return emulator;
}

void FakeEmulator::serve(const std::string& instance_name, const Script& script, bool renderer, bool shell) {
    std::lock_guard<std::mutex> hold(lock_);
    // Wine's ncalrpc server waits on one event per endpoint plus one of its
    // own, at most 64 in all: past that its listening thread ends and the
    // next serve would wait for it forever.
    constexpr size_t kMaxEndpoints = 63;
    // Counts the endpoints asked for plus those in use, before anything is changed. With 31
    // instances serving both services (62), one more service makes 63 and passes, while both make
    // 64 and throw.
    size_t endpoints = size_t{renderer} + size_t{shell};
    for (const Instance* entry : instances_)
        endpoints += !entry->renderer_endpoint.empty() + !entry->shell_endpoint.empty();
    if (endpoints > kMaxEndpoints)
        throw std::runtime_error("the fake services listen at no more than 63 endpoints in one process");
    // Entries live on the heap and are not deleted here, so a pointer that dispatch() keeps after
    // unlocking stays valid when the vector grows.
    auto* entry = new Instance;
    entry->name = instance_name;
    entry->renderer_endpoint = make_renderer_endpoint(instance_name);
    entry->shell_endpoint = make_shell_endpoint(instance_name);
    entry->script = script;
    auto listen_at = [](const std::string& endpoint) {
        check(
            RpcServerUseProtseqEpA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(kProtocolSequence)),
                                   RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                   reinterpret_cast<RPC_CSTR>(const_cast<char*>(endpoint.c_str())), nullptr),
            "RpcServerUseProtseqEpA");
    };
    if (renderer) listen_at(entry->renderer_endpoint);
    if (shell) listen_at(entry->shell_endpoint);
    // An empty endpoint marks a service that is not served: the count above and find_by_endpoint()
    // both pass over it.
    if (!renderer) entry->renderer_endpoint.clear();
    if (!shell) entry->shell_endpoint.clear();
    // The new endpoint may already be open to clients when the runtime is listening. A call that
    // arrives early waits in dispatch() for lock_, which is held until the entry is in the list.
    instances_.push_back(entry);
    // Done once per process, since the registered interfaces answer at every endpoint opened later
    // too. The tables are filled before registration so that no call can meet a null slot, and the
    // TRUE makes RpcServerListen return at once instead of blocking.
    if (!listening_) {
        for (auto& f : renderer_functions) f = dispatch_renderer;
        for (auto& f : shell_functions) f = dispatch_shell;
        check(RpcServerRegisterIf(&renderer_interface, nullptr, nullptr), "RpcServerRegisterIf");
        check(RpcServerRegisterIf(&shell_interface, nullptr, nullptr), "RpcServerRegisterIf");
        check(RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE), "RpcServerListen");
        listening_ = true;
    }
}

void FakeEmulator::update(const std::string& instance_name, const std::function<void(Script&)>& change) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Instance* entry : instances_) {
        // The change runs under lock_, which is not recursive, so it must not call back into the
        // emulator. A call that has already copied its script still answers from the old one.
        if (entry->name == instance_name) change(entry->script);
    }
}

std::vector<Request> FakeEmulator::requests(const std::string& instance_name) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (Instance* entry : instances_) {
        if (entry->name == instance_name) return entry->requests;
    }
    // An unknown name gives the same empty list as an instance that has received nothing.
    return {};
}

void FakeEmulator::clear_requests(const std::string& instance_name) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Instance* entry : instances_) {
        if (entry->name == instance_name) entry->requests.clear();
    }
}

uint32_t FakeEmulator::frames_drawn(const std::string& instance_name) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (Instance* entry : instances_) {
        if (entry->name == instance_name) return entry->frames;
    }
    return 0;
}

// Touches the entry's section and view without locking, so the caller must hold lock_.
std::optional<std::string> FakeEmulator::map_section(Instance& entry, const std::string& name,
                                                     size_t needed) {
    // A view accepted for the same frame size is reused; a display that changed size forces a new
    // mapping and a new check.
    if (entry.view && entry.view_size == needed) return std::nullopt;
    auto release = [&entry] {
        if (entry.view) UnmapViewOfFile(entry.view);
        if (entry.section) CloseHandle(entry.section);
        entry.view = nullptr;
        entry.section = nullptr;
        entry.view_size = 0;
    };
    release();
    entry.section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (!entry.section)
        return "the frame section \"" + name + "\" cannot be opened (error " +
               std::to_string(GetLastError()) + ")";
    // A length of 0 maps the whole section, so that the region queried next shows how much it
    // holds.
    auto* view = static_cast<uint8_t*>(MapViewOfFile(entry.section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region = {};
    // The size is rounded up to pages: a 540x960 frame needs 2073600 bytes, and with 4096-byte
    // pages its section reports 2076672, or 507 pages. Hence the test is for fewer bytes, not for
    // a different number.
    size_t held = view && VirtualQuery(view, &region, sizeof region) ? region.RegionSize : 0;
    if (!view || held < needed) {
        std::string why = view ? "the frame section \"" + name + "\" holds " + std::to_string(held) +
                                     " bytes, fewer than the " + std::to_string(needed) +
                                     " of the display; the client connected to a smaller display and must "
                                     "connect again"
                               : "the frame section \"" + name + "\" cannot be mapped (error " +
                                     std::to_string(GetLastError()) + ")";
        // The view is not yet stored in the entry, so release() would not unmap it; release() then
        // closes the section handle.
        if (view) UnmapViewOfFile(view);
        release();
        return why;
    }
    entry.view = view;
    entry.view_size = needed;
    return std::nullopt;
}

// The caller must hold lock_, as the list may grow meanwhile. The test for an empty endpoint keeps
// a service that is not served from matching a call whose own endpoint could not be read.
FakeEmulator::Instance* FakeEmulator::find_by_endpoint(Service service, const std::string& endpoint) {
    for (Instance* entry : instances_) {
        const std::string& own =
            service == Service::renderer ? entry->renderer_endpoint : entry->shell_endpoint;
        if (!own.empty() && own == endpoint) return entry;
    }
    return nullptr;
}

long FakeEmulator::dispatch(Service service, void* raw_message) {
    auto* message = static_cast<PRPC_MESSAGE>(raw_message);
    const auto* data = static_cast<const uint8_t*>(message->Buffer);
    size_t size = message->BufferLength;
    std::string endpoint = endpoint_of(message->Handle);

    long fault = 0;
    Script script;
    Instance* entry = nullptr;
    Request arrived{{}, service, message->ProcNum, std::vector<uint8_t>(data, data + size)};
    {
        std::lock_guard<std::mutex> hold(lock_);
        entry = find_by_endpoint(service, endpoint);
        if (!entry) {
            fault = RPC_S_UNKNOWN_IF;
        } else {
            arrived.instance_name = entry->name;
            // Recorded before any fault or decoding, so requests() also shows calls that are then
            // faulted, malformed or of an unknown procedure.
            entry->requests.push_back(arrived);
            // Working from a copy lets the hooks run without the lock, so they may call update()
            // or requests(), and keeps one answer consistent while the script is being changed.
            script = entry->script;
            fault = service == Service::renderer ? script.renderer_fault : script.shell_fault;
        }
    }
    if (entry && script.observer) script.observer(arrived);
    if (fault) return fault;

    if (service == Service::renderer && message->ProcNum == kRendererCapture) {
        wire::RendererCaptureRequest request;
        if (!decoded(data, size, request, script.on_capture)) return kMalformedRequest;
        int32_t result = script.capture_result;
        std::optional<std::string> refusal;
        // An empty section name asks for the size alone: nothing is mapped or drawn, no display is
        // checked, and the answer still carries capture_result. A capture_result of 0 skips the
        // drawing too.
        if (!request.section_name.empty() && result != 0 && script.has_display &&
            !script.has_display(request.display_id)) {
            refusal = "there is no display " + std::to_string(request.display_id);
            result = 0;
        } else if (!request.section_name.empty() && result != 0) {
            // Held through mapping and drawing, because concurrent captures share the entry's view
            // and a remap would pull it from under a drawing. A scripted renderer therefore must
            // not call the emulator.
            std::lock_guard<std::mutex> hold(lock_);
            refusal = map_section(*entry, std::string(request.section_name),
                                  static_cast<size_t>(script.width) * script.height * 4);
            if (refusal) {
                result = 0;
            } else {
                // Only captures that reach a mapped section count, so refused ones and size
                // queries leave the number alone. In the default pattern byte 0 is 13 in frame 1
                // and 26 in frame 2, and byte 4096 of frame 1 is 14.
                uint32_t frame = ++entry->frames;
                if (script.renderer) {
                    script.renderer(entry->view, entry->view_size, script.width, script.height,
                                    request.display_id);
                } else {
                    for (size_t i = 0; i < entry->view_size; ++i) entry->view[i] = pattern_byte(i, frame);
                }
            }
        }
        // Reported after the lock is released. A refusal changes only the result to 0; the reply
        // still carries the size and rotation.
        if (refusal && script.refused) script.refused(*refusal);
        std::pair<int32_t, int32_t> answered =
            script.claimed_size.value_or(std::make_pair(script.width, script.height));
        return respond(message,
                       wire::CaptureResponse{answered.first, answered.second, script.rotation, result},
                       script.renderer_trailing_bytes);
    } else if (service == Service::renderer && message->ProcNum == kRendererCommand) {
        wire::RendererCommandRequest request;
        if (!decoded(data, size, request, script.on_command)) return kMalformedRequest;
        return respond(message, wire::ResultResponse{script.command_result}, script.renderer_trailing_bytes);
    } else if (service == Service::shell && message->ProcNum == kShellReportClient) {
        wire::ShellReportClientRequest request;
        if (!decoded(data, size, request, script.on_report)) return kMalformedRequest;
        return respond(message, wire::ReportClientResponse{}, script.shell_trailing_bytes);
    } else if (service == Service::shell && message->ProcNum == kShellSendInput) {
        wire::ShellSendInputRequest request;
        if (!decoded(data, size, request, script.on_input)) return kMalformedRequest;
        const int32_t result = script.input_answer ? script.input_answer(request) : script.input_result;
        return respond(message, wire::ResultResponse{result}, script.shell_trailing_bytes);
    } else if (service == Service::shell && message->ProcNum == kShellCall) {
        wire::ShellCallRequest request;
        if (!decoded(data, size, request, script.on_call)) return kMalformedRequest;
        // The argument text points into the request buffer, so the answer is made into a string of
        // its own before respond() replaces that buffer.
        std::string reply = script.answer ? script.answer(request.argument_text) : script.reply;
        // Any negative value sends the true counts, while 0 is a real setting: it announces an
        // empty reply yet still sends the bytes.
        if (script.reply_length_sent < 0)
            return respond(message, wire::ShellCallResponse{0, reply}, script.shell_trailing_bytes);
        return respond(message, MiscountedReply{static_cast<uint32_t>(script.reply_length_sent), reply},
                       script.shell_trailing_bytes);
    }
    // Reached by procedure numbers that have a slot in the dispatch table but no branch above.
    return RPC_S_PROCNUM_OUT_OF_RANGE;
}

}  // namespace vesperline::fake
