#include <cstring>
#include <string>

#include "connection/timed_call.h"
#include "ops/commands.h"
#include "ops/operations.h"
#include "rpc/transport.h"

namespace vesperline {

namespace {

struct LookUpCall {
    void* binding;
    std::string argument;
    int32_t reply_length = kReplyCapacity;
    char reply[kReplyCapacity] = {};
    long operator()() { return shell_call(binding, kDisplayIdCall, argument, &reply_length, reply); }
    void keep_copies() {}
};

}  // namespace

int32_t get_display_id(const char* export_name, const ConnectionRecord& connection, const char* package_name,
                       int32_t app_index) {
    int32_t display_id = -1;
    timed_remote_call(export_name, ExportErrorLine{export_name, kRpcErrorFormat}, connection.limits,
                      deadline_of(*connection.limits),
                      LookUpCall{connection.shell_binding, display_id_argument(package_name, app_index)},
                      [&](const LookUpCall& done) {
                          display_id =
                              parse_display_id_reply(done.reply, static_cast<size_t>(done.reply_length));
                      },
                      {connection.shared_from_this(), nullptr});
    return display_id;
}

}  // namespace vesperline
