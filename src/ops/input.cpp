#include "ops/commands.h"
#include "ops/operations.h"
#include "rpc/remote_call.h"
#include "rpc/transport.h"
#include "vesperline.h"

namespace vesperline {

namespace {

int32_t input_result(int32_t service_result) { return service_result > 0 ? RESULT_OK : RESULT_REJECTED; }

// Sends one input command line to the shell service.
int32_t send_command(const char* export_name, const ConnectionRecord& connection,
                     const CommandLine& command) {
    // A line cut short is never sent.
    if (!command.ok()) return RESULT_INVALID_ARGUMENT;
    int32_t result = 0;
    auto send = [&] { return shell_send_input(connection.shell_binding, command.view(), &result); };
    if (!remote_call(export_name, kRpcErrorFormat, send)) return RESULT_RPC_FAILED;
    return input_result(result);
}

// A press's coordinates turned for the rotation stored at connect.
TurnedPoint turned(const ConnectionRecord& connection, int32_t x, int32_t y) {
    return turn_for_rotation(connection.display_rotation, connection.display_width, connection.display_height,
                             x, y);
}

}  // namespace

int32_t touch_down(const char* export_name, const ConnectionRecord& connection, int32_t display_id, int32_t x,
                   int32_t y) {
    TurnedPoint point = turned(connection, x, y);
    return send_command(export_name, connection, touch_down_command(display_id, point.first, point.second));
}

int32_t touch_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id) {
    return send_command(export_name, connection, touch_up_command(display_id));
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
    TurnedPoint point = turned(connection, x, y);
    return send_command(export_name, connection,
                        finger_down_command(display_id, finger_id, point.first, point.second));
}

int32_t finger_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                  int32_t finger_id) {
    return send_command(export_name, connection, finger_up_command(display_id, finger_id));
}

int32_t send_input_text(const char* export_name, const ConnectionRecord& connection, int32_t size,
                        const char* text) {
    // The bytes are read from text only when there are some to read.
    if (size < 0 || (size > 0 && !text)) return RESULT_INVALID_ARGUMENT;
    std::string_view tail(size > 0 ? text : "", static_cast<size_t>(size));
    int32_t result = 0;
    auto send = [&] {
        return renderer_command(connection.renderer_binding, kTextChannel, kTextPrefix, tail, &result);
    };
    if (!remote_call(export_name, kRpcErrorFormat, send)) return RESULT_RPC_FAILED;
    return input_result(result);
}

}  // namespace vesperline
