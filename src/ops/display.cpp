#include <string>

#include "ops/commands.h"
#include "ops/operations.h"
#include "rpc/remote_call.h"
#include "rpc/transport.h"

namespace vesperline {

int32_t get_display_id(const char* export_name, const ConnectionRecord& connection, const char* package_name,
                       int32_t app_index) {
    std::string argument = display_id_argument(package_name, app_index);
    char reply[kReplyCapacity] = {};
    int32_t reply_length = kReplyCapacity;
    auto look_up = [&] {
        return shell_call(connection.shell_binding, kDisplayIdCall, argument, &reply_length, reply);
    };
    if (!remote_call(export_name, kRpcErrorFormat, look_up)) return -1;
    return parse_display_id_reply(reply, static_cast<size_t>(reply_length));
}

}  // namespace vesperline
