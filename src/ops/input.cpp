#include <string>

#include "connection/display_state.h"
#include "connection/pressed.h"
#include "connection/timed_call.h"
#include "ops/commands.h"
#include "ops/operations.h"
#include "rpc/transport.h"
#include "vesperline.h"

namespace vesperline {

namespace {

// Only a positive answer counts as accepted; zero and negative ones are both a refusal.
int32_t input_result(int32_t service_result) { return service_result > 0 ? RESULT_OK : RESULT_REJECTED; }

// service_result means something only when the call is done. A call that was held back is reported
// as timed out, just like one that ran past its deadline.
int32_t call_result(CallEnd end, int32_t service_result) {
    if (end == CallEnd::done) return input_result(service_result);
    return end == CallEnd::failed ? RESULT_RPC_FAILED : RESULT_TIMED_OUT;
}

struct SendInputCall {
    static constexpr Interface kService = Interface::shell;
    void* binding;
    std::string_view command;
    int32_t result = 0;
    std::string owned{};
    long operator()() { return shell_send_input(binding, command, &result); }
    void keep_copies() { command = owned.assign(command); }
};

struct TextCall {
    static constexpr Interface kService = Interface::renderer;
    void* binding;
    std::string_view text;
    int32_t result = 0;
    std::string owned{};
    long operator()() { return renderer_command(binding, kTextChannel, kTextPrefix, text, &result); }
    void keep_copies() { text = owned.assign(text); }
};

// Sends one input command line to the shell service.
int32_t send_command(const char* export_name, const ConnectionRecord& connection, const CommandLine& command,
                     const CallDeadline& deadline) {
    // A line cut short is never sent.
    if (!command.ok()) return RESULT_INVALID_ARGUMENT;
    int32_t result = 0;
    CallEnd end = timed_remote_call(
        export_name, ExportErrorLine{export_name, kRpcErrorFormat}, connection.limits, deadline,
        SendInputCall{connection.shell_binding, command.view()},
        [&](const SendInputCall& done) { result = done.result; }, {connection.shared_from_this(), nullptr},
        CallOrder::input);
    return call_result(end, result);
}

int32_t send_command(const char* export_name, const ConnectionRecord& connection,
                     const CommandLine& command) {
    return send_command(export_name, connection, command, deadline_of(*connection.limits));
}

// A press's coordinates turned for the display's rotation: for a handle of
// vexa_open the one the renderer answered last for that display, for one of
// vexa_connect the one it answered at connect.
TurnedPoint turned(const ConnectionRecord& connection, int32_t display_id, int32_t x, int32_t y) {
    const Geometry geometry =
        connection.opened
            ? connection.display->latest(display_id)
            : Geometry{connection.display_width, connection.display_height, connection.display_rotation};
    return turn_for_rotation(geometry.rotation, geometry.width, geometry.height, x, y);
}

}  // namespace

int32_t touch_down(const char* export_name, const ConnectionRecord& connection, int32_t display_id, int32_t x,
                   int32_t y) {
    TurnedPoint point = turned(connection, display_id, x, y);
    return send_command(export_name, connection, touch_down_command(display_id, point.first, point.second));
}

int32_t touch_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id) {
    return send_command(export_name, connection, touch_up_command(display_id));
}

int32_t release_within(const char* export_name, const ConnectionRecord& connection, const Press& press,
                       const CallDeadline& deadline) {
    switch (press.kind) {
        case PressKind::touch:
            return send_command(export_name, connection, touch_up_command(press.display), deadline);
        case PressKind::finger:
            return send_command(export_name, connection, finger_up_command(press.display, press.code),
                                deadline);
        case PressKind::key:
            break;
    }
    return send_command(export_name, connection, key_up_command(press.display, press.code), deadline);
}

int32_t key_down(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                 int32_t key_code) {
    return send_command(export_name, connection, key_down_command(display_id, key_code));
}

int32_t key_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
               int32_t key_code) {
    return send_command(export_name, connection, key_up_command(display_id, key_code));
}

int32_t finger_down(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                    int32_t finger_id, int32_t x, int32_t y) {
    TurnedPoint point = turned(connection, display_id, x, y);
    return send_command(export_name, connection,
                        finger_down_command(display_id, finger_id, point.first, point.second));
}

int32_t finger_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                  int32_t finger_id) {
    return send_command(export_name, connection, finger_up_command(display_id, finger_id));
}

// size counts bytes and text needs no terminator. A size of 0 is valid even with a null text, and
// still makes the call with an empty text.
int32_t send_input_text(const char* export_name, const ConnectionRecord& connection, int32_t size,
                        const char* text) {
    // The bytes are read from text only when there are some to read.
    if (size < 0 || (size > 0 && !text)) return RESULT_INVALID_ARGUMENT;
    // Negative sizes have been refused above, so the cast cannot turn one into a huge length. For
    // size 0 the caller's pointer is left out altogether.
    std::string_view tail(size > 0 ? text : "", static_cast<size_t>(size));
    int32_t result = 0;
    CallEnd end = timed_remote_call(
        export_name, ExportErrorLine{export_name, kRpcErrorFormat}, connection.limits,
        deadline_of(*connection.limits), TextCall{connection.renderer_binding, tail},
        [&](const TextCall& done) { result = done.result; }, {connection.shared_from_this(), nullptr},
        CallOrder::input);
    return call_result(end, result);
}

}  // namespace vesperline
