#include <cstring>
#include <optional>
#include <string>

#include "connection/display_state.h"
#include "connection/timed_call.h"
#include "ops/commands.h"
#include "ops/operations.h"
#include "rpc/transport.h"

namespace vesperline {

namespace {

struct LookUpCall {
    static constexpr Interface kService = Interface::shell;
    void* binding;
    std::string argument;
    // Goes into the call as the buffer's capacity and is read afterwards as the reply's length.
    int32_t reply_length = kReplyCapacity;
    char reply[kReplyCapacity] = {};
    long operator()() { return shell_call(binding, kDisplayIdCall, argument, &reply_length, reply); }
    void keep_copies() {}
};

struct LookedUp {
    CallEnd end;
    std::optional<int32_t> display_id;  // when done: the reply's number, none when it holds no digit
};

// One "getDisplayId" call; a failure or a timeout has printed its line.
LookedUp look_up(const char* export_name, const ConnectionRecord& connection, const char* package_name,
                 int32_t app_index) {
    // display_id is filled only by the callback below, so it stays empty for a call that did not
    // finish; the end set here is replaced by the call's own.
    LookedUp looked{CallEnd::failed, std::nullopt};
    looked.end = timed_remote_call(
        export_name, ExportErrorLine{export_name, kRpcErrorFormat}, connection.limits,
        deadline_of(*connection.limits),
        LookUpCall{connection.shell_binding, display_id_argument(package_name, app_index)},
        [&](const LookUpCall& done) {
            looked.display_id = read_display_id_reply(done.reply, static_cast<size_t>(done.reply_length));
        },
        {connection.shared_from_this(), nullptr});
    return looked;
}

}  // namespace

int32_t get_display_id(const char* export_name, const ConnectionRecord& connection, const char* package_name,
                       int32_t app_index) {
    LookedUp looked = look_up(export_name, connection, package_name, app_index);
    // A finished call whose reply has no digit gives 0, and any other end gives -1. A reply of -1
    // looks the same as a failed call here; find_display tells them apart.
    return looked.end == CallEnd::done ? looked.display_id.value_or(0) : -1;
}

int32_t find_display(const char* export_name, const ConnectionRecord& connection, const char* package_name,
                     int32_t app_index, int32_t* display_id) {
    LookedUp looked = look_up(export_name, connection, package_name, app_index);
    switch (looked.end) {
        case CallEnd::done:
            break;
        case CallEnd::failed:
            return RESULT_RPC_FAILED;
        case CallEnd::timed_out:
        case CallEnd::not_made:
            return RESULT_TIMED_OUT;
    }
    if (!looked.display_id) {
        print_failure(VEXA_FAILURE_REFUSED, stderr, "%s: the shell service's reply holds no display id\n",
                      export_name);
        return RESULT_REJECTED;
    }
    // A negative id is the instance's answer that no display shows the app.
    if (*looked.display_id < 0) return RESULT_REJECTED;
    *display_id = *looked.display_id;
    return RESULT_OK;
}

int32_t display_geometry(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                         int32_t* width, int32_t* height, float* rotation) {
    if (!width || !height || !rotation) return RESULT_INVALID_ARGUMENT;
    Geometry answered;
    const CallEnd end = timed_remote_call(export_name, ExportErrorLine{export_name, kRpcErrorFormat},
                                          connection.limits, deadline_of(*connection.limits),
                                          GeometryQuery{connection.renderer_binding, display_id},
                                          [&](const GeometryQuery& done) {
                                              answered = Geometry{done.width, done.height, done.rotation};
                                          },
                                          {connection.shared_from_this(), nullptr});
    if (end != CallEnd::done) return end == CallEnd::failed ? RESULT_RPC_FAILED : RESULT_TIMED_OUT;
    connection.display->note(display_id, answered);
    *width = answered.width;
    *height = answered.height;
    *rotation = answered.rotation;
    return RESULT_OK;
}

}  // namespace vesperline
