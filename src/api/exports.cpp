// The eleven exported functions: the shared preamble, then the work of each.
#include <windows.h>

#include "connection/registry.h"
#include "instance/connect.h"
#include "ops/commands.h"
#include "ops/operations.h"
#include "platform/print.h"
#include "vesperline.h"

namespace vesperline {
namespace {

// Built when the module loads.
ConnectionRegistry& the_registry = process_registry();

// No C++ exception leaves an export: running out of memory inside a call
// gives the export's failure value. (Structured exceptions are the remote-call
// guard's.)
template <class Work>
auto catching_cpp_exceptions(decltype(std::declval<Work>()()) failure, Work work) noexcept {
    try {
        return work();
    } catch (...) {
        return failure;
    }
}

// Takes a snapshot of the handle's connection and runs the export's work on
// it; a handle that is not registered gives the not-found line and `missing`.
template <class Work>
int32_t with_connection(const char* export_name, int32_t handle, int32_t missing, Work work) {
    SharedConnection connection = the_registry.snapshot(handle);
    if (!connection) {
        print_to(stderr, "%s cannot find rpc connection\n", export_name);
        return missing;
    }
    return work(*connection);
}

// A press's coordinates turned for the rotation stored at connect.
TurnedPoint turned(const ConnectionRecord& connection, int32_t x, int32_t y) {
    return turn_for_rotation(connection.display_rotation, connection.display_width, connection.display_height,
                             x, y);
}

template <class MakeCommand>
int32_t input_event(const char* export_name, int32_t handle, int32_t missing, MakeCommand make_command) {
    return catching_cpp_exceptions(RESULT_RPC_FAILED, [&] {
        return with_connection(export_name, handle, missing, [&](const ConnectionRecord& connection) {
            return send_command(export_name, connection, make_command(connection));
        });
    });
}

}  // namespace
}  // namespace vesperline

using namespace vesperline;

extern "C" {

int32_t __cdecl vexa_capture_display(int32_t handle, int32_t display_id, int32_t buffer_size, int32_t* width,
                                     int32_t* height, void* pixels) {
    const char* name = __func__;
    return catching_cpp_exceptions(RESULT_RPC_FAILED, [&] {
        return with_connection(name, handle, RESULT_NO_CONNECTION, [&](const ConnectionRecord& connection) {
            return capture_display(name, connection, display_id, buffer_size, width, height, pixels);
        });
    });
}

int32_t __cdecl vexa_connect(const wchar_t* install_path, int32_t instance_index) {
    if (!install_path) return 0;
    const char* name = __func__;
    return catching_cpp_exceptions(
        0, [&] { return connect_instance(name, the_registry, install_path, instance_index); });
}

void __cdecl vexa_disconnect(int32_t handle) {
    const char* name = __func__;
    catching_cpp_exceptions(0, [&] {
        disconnect_instance(name, the_registry, handle);
        return 0;
    });
}

int32_t __cdecl vexa_get_display_id(int32_t handle, const char* package_name, int32_t app_index) {
    if (!package_name || app_index < 0) return 0;
    const char* name = __func__;
    return catching_cpp_exceptions(-1, [&] {
        return with_connection(name, handle, -1, [&](const ConnectionRecord& connection) {
            return get_display_id(name, connection, package_name, app_index);
        });
    });
}

int32_t __cdecl vexa_input_event_finger_touch_down(int32_t handle, int32_t display_id, int32_t finger_id,
                                                   int32_t x, int32_t y) {
    if (!is_valid_finger(finger_id)) return RESULT_INVALID_ARGUMENT;
    // This export alone answers an unregistered handle with 3.
    return input_event(__func__, handle, RESULT_INVALID_ARGUMENT, [&](const ConnectionRecord& connection) {
        TurnedPoint point = turned(connection, x, y);
        return finger_down_command(display_id, finger_id, point.first, point.second);
    });
}

int32_t __cdecl vexa_input_event_finger_touch_up(int32_t handle, int32_t display_id, int32_t finger_id) {
    if (!is_valid_finger(finger_id)) return RESULT_INVALID_ARGUMENT;
    return input_event(__func__, handle, RESULT_NO_CONNECTION,
                       [&](const ConnectionRecord&) { return finger_up_command(display_id, finger_id); });
}

int32_t __cdecl vexa_input_event_key_down(int32_t handle, int32_t display_id, int32_t key_code) {
    return input_event(__func__, handle, RESULT_NO_CONNECTION,
                       [&](const ConnectionRecord&) { return key_down_command(display_id, key_code); });
}

int32_t __cdecl vexa_input_event_key_up(int32_t handle, int32_t display_id, int32_t key_code) {
    return input_event(__func__, handle, RESULT_NO_CONNECTION,
                       [&](const ConnectionRecord&) { return key_up_command(display_id, key_code); });
}

int32_t __cdecl vexa_input_event_touch_down(int32_t handle, int32_t display_id, int32_t x, int32_t y) {
    return input_event(__func__, handle, RESULT_NO_CONNECTION, [&](const ConnectionRecord& connection) {
        TurnedPoint point = turned(connection, x, y);
        return touch_down_command(display_id, point.first, point.second);
    });
}

int32_t __cdecl vexa_input_event_touch_up(int32_t handle, int32_t display_id) {
    return input_event(__func__, handle, RESULT_NO_CONNECTION,
                       [&](const ConnectionRecord&) { return touch_up_command(display_id); });
}

int32_t __cdecl vexa_input_text(int32_t handle, int32_t size, const char* text) {
    const char* name = __func__;
    return catching_cpp_exceptions(RESULT_RPC_FAILED, [&] {
        return with_connection(name, handle, RESULT_NO_CONNECTION, [&](const ConnectionRecord& connection) {
            return send_input_text(name, connection, size, text);
        });
    });
}

}  // extern "C"
