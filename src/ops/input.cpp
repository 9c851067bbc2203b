#include "ops/commands.h"
#include "ops/operations.h"
#include "rpc/remote_call.h"
#include "rpc/transport.h"
#include "vesperline.h"

namespace vesperline {

namespace {

int32_t input_result(int32_t service_result) { return service_result > 0 ? RESULT_OK : RESULT_REJECTED; }

}  // namespace

int32_t send_command(const char* export_name, const ConnectionRecord& connection,
                     const CommandLine& command) {
    // A line cut short is never sent.
    if (!command.ok()) return RESULT_INVALID_ARGUMENT;
    int32_t result = 0;
    auto send = [&] { return shell_send_input(connection.shell_binding, command.view(), &result); };
    if (!remote_call(export_name, kRpcErrorFormat, send)) return RESULT_RPC_FAILED;
    return input_result(result);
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
