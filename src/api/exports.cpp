// The exported functions: each is its argument checks, the shared preamble
// and one operation of src/ops/ or src/instance/ (or, for the call deadline,
// one setting of the connection).
//
// The order of the preamble decides between results 2 and 3: argument checks
// that need no registry come first (a null package name or a negative app
// index in vexa_get_display_id and vexa_find_display, a finger outside 1 to 10 in the two finger
// functions, a negative deadline), then the snapshot of the handle's connection, whose miss gives
// the export's not-registered result. Every other check (a null width, height
// or pixels pointer, a negative text size) is the operation's, after the
// snapshot.
//
// Caller memory that a call reads or writes besides the pixels is touched
// before the preamble (a fault there reaches the caller's handler before the
// call holds anything); a fault in the pixels is held until the call has let
// go of everything, and raised again as the call leaves.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "connection/call_deadline.h"
#include "connection/pressed.h"
#include "connection/registry.h"
#include "instance/connect.h"
#include "instance/connect_text.h"
#include "instance/survey.h"
#include "ops/commands.h"
#include "ops/gesture.h"
#include "ops/image_find.h"
#include "ops/operations.h"
#include "ops/refusal.h"
#include "platform/caller_memory.h"
#include "platform/os.h"
#include "platform/print.h"
#include "rpc/guard.h"
#include "vesperline.h"

namespace vesperline {
namespace {

// Built when the module loads.
ConnectionRegistry& the_registry = process_registry();
// Done when the module loads, before any call: the RPC runtime stays loaded.
const bool rpc_runtime_kept = keep_rpc_runtime_loaded();

// No C++ exception leaves an export: running out of memory inside a call
// gives the export's failure value. (Structured exceptions are the remote-call
// guard's.) A fault in the caller's memory that the call held is raised again
// once the work has let go of all it held.
template <class Work>
auto catching_cpp_exceptions(decltype(std::declval<Work>()()) failure, Work work) noexcept {
    auto result = failure;
    try {
        result = work();
    } catch (...) {
        note_failure(VEXA_FAILURE_RESOURCES, "the library found no memory for the call");
    }
    raise_held_caller_fault();
    return result;
}

// The preamble: takes a snapshot of the handle's connection and runs
// work(export_name, connection) on it. A handle that is not registered gives
// the not-found line and `missing`; a C++ exception gives `failure`.
template <class Work>
int32_t on_connection(const char* export_name, int32_t handle, int32_t missing, int32_t failure,
                      Work work) noexcept {
    return catching_cpp_exceptions(failure, [&] {
        SharedConnection connection = the_registry.snapshot(handle);
        if (!connection) {
            print_failure(VEXA_FAILURE_NO_CONNECTION, stderr, "%s cannot find rpc connection\n", export_name);
            return missing;
        }
        return work(export_name, *connection);
    });
}

// A result code's failure that printed no line of its own still has its
// reason, in a sentence of the export's.
int32_t reported(const char* export_name, int32_t result) {
    if (result == RESULT_OK || failure_noted()) return result;
    struct Told {
        int32_t reason;
        const char* sentence;
    };
    const Told told =
        result == RESULT_RPC_FAILED         ? Told{VEXA_FAILURE_GONE, "the remote call failed"}
        : result == RESULT_NO_CONNECTION    ? Told{VEXA_FAILURE_NO_CONNECTION, "the handle is not connected"}
        : result == RESULT_INVALID_ARGUMENT ? Told{VEXA_FAILURE_ARGUMENTS, "its arguments were refused"}
        : result == RESULT_TIMED_OUT
            ? Told{VEXA_FAILURE_SILENT, "the call did not come back within its deadline"}
            : Told{VEXA_FAILURE_REFUSED, "the instance refused it"};
    char text[160];
    std::snprintf(text, sizeof text, "%s: %s", export_name, told.sentence);
    note_failure(told.reason, text);
    return result;
}

// A connect or open that gave no handle.
int32_t reported_handle(const char* export_name, int32_t handle) {
    if (handle != 0 || failure_noted()) return handle;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s: no connection was made; vexa_explain_connect tells which step failed", export_name);
    note_failure(VEXA_FAILURE_NO_CONNECTION, text);
    return handle;
}

}  // namespace
}  // namespace vesperline

using namespace vesperline;

extern "C" {

int32_t __cdecl vexa_capture_display(int32_t handle, int32_t display_id, int32_t buffer_size, int32_t* width,
                                     int32_t* height, void* pixels) {
    begin_call();
    touch_for_writing(width);
    touch_for_writing(height);
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return capture_display(name, connection, display_id,
                                                                       buffer_size, width, height, pixels);
                                            }));
}

int32_t __cdecl vexa_connect(const wchar_t* install_path, int32_t instance_index) {
    begin_call();
    if (!install_path) return reported(__func__, RESULT_INVALID_ARGUMENT), 0;
    const char* name = __func__;
    return reported_handle(__func__, catching_cpp_exceptions(0, [&] {
                               return connect_instance(name, the_registry, install_path, instance_index);
                           }));
}

void __cdecl vexa_disconnect(int32_t handle) {
    begin_call();
    const char* name = __func__;
    catching_cpp_exceptions(0, [&] {
        disconnect_instance(name, the_registry, handle);
        return 0;
    });
}

int32_t __cdecl vexa_get_display_id(int32_t handle, const char* package_name, int32_t app_index) {
    begin_call();
    if (!package_name || app_index < 0) return 0;
    touch_text(package_name);
    return on_connection(__func__, handle, -1, -1, [&](const char* name, const ConnectionRecord& connection) {
        return get_display_id(name, connection, package_name, app_index);
    });
}

int32_t __cdecl vexa_input_event_finger_touch_down(int32_t handle, int32_t display_id, int32_t finger_id,
                                                   int32_t x, int32_t y) {
    begin_call();
    if (!is_valid_finger(finger_id)) return reported(__func__, RESULT_INVALID_ARGUMENT);
    // This export alone answers an unregistered handle with 3.
    return reported(__func__,
                    on_connection(__func__, handle, RESULT_INVALID_ARGUMENT, RESULT_RPC_FAILED,
                                  [&](const char* name, const ConnectionRecord& connection) {
                                      return noting_press(
                                          name, connection, {PressKind::finger, display_id, finger_id},
                                          finger_down(name, connection, display_id, finger_id, x, y));
                                  }));
}

int32_t __cdecl vexa_input_event_finger_touch_up(int32_t handle, int32_t display_id, int32_t finger_id) {
    begin_call();
    if (!is_valid_finger(finger_id)) return reported(__func__, RESULT_INVALID_ARGUMENT);
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return noting_release(
                                                    connection, {PressKind::finger, display_id, finger_id},
                                                    finger_up(name, connection, display_id, finger_id));
                                            }));
}

int32_t __cdecl vexa_input_event_key_down(int32_t handle, int32_t display_id, int32_t key_code) {
    begin_call();
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return noting_press(
                                                    name, connection, {PressKind::key, display_id, key_code},
                                                    key_down(name, connection, display_id, key_code));
                                            }));
}

int32_t __cdecl vexa_input_event_key_up(int32_t handle, int32_t display_id, int32_t key_code) {
    begin_call();
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return noting_release(
                                                    connection, {PressKind::key, display_id, key_code},
                                                    key_up(name, connection, display_id, key_code));
                                            }));
}

int32_t __cdecl vexa_input_event_touch_down(int32_t handle, int32_t display_id, int32_t x, int32_t y) {
    begin_call();
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return noting_press(
                                                    name, connection, {PressKind::touch, display_id, 0},
                                                    touch_down(name, connection, display_id, x, y));
                                            }));
}

int32_t __cdecl vexa_input_event_touch_up(int32_t handle, int32_t display_id) {
    begin_call();
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return noting_release(connection,
                                                                      {PressKind::touch, display_id, 0},
                                                                      touch_up(name, connection, display_id));
                                            }));
}

int32_t __cdecl vexa_input_text(int32_t handle, int32_t size, const char* text) {
    begin_call();
    if (size > 0 && text) touch_for_reading(text, static_cast<size_t>(size));
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return send_input_text(name, connection, size, text);
                                            }));
}

int32_t __cdecl vexa_set_call_timeout(int32_t handle, int32_t milliseconds) {
    begin_call();
    if (milliseconds < 0) return reported(__func__, RESULT_INVALID_ARGUMENT);
    if (handle == 0) {
        default_call_timeout() = milliseconds;
        return RESULT_OK;
    }
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char*, const ConnectionRecord& connection) {
                                                connection.limits->timeout_ms = milliseconds;
                                                return RESULT_OK;
                                            }));
}

int32_t __cdecl vexa_capture_region(int32_t handle, int32_t display_id, const vexa_region* region,
                                    int32_t buffer_size, void* pixels, vexa_region_info* info) {
    begin_call();
    touch_for_reading(region);
    touch_for_writing(info);
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return capture_region(name, connection, display_id, region,
                                                                      buffer_size, pixels, info);
                                            }));
}

int32_t __cdecl vexa_wait_region(int32_t handle, int32_t display_id, const vexa_region* region,
                                 vexa_wait* wait, int32_t buffer_size, void* pixels, vexa_region_info* info) {
    begin_call();
    touch_for_reading(region);
    touch_for_writing(wait);
    touch_for_writing(info);
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return wait_region(name, connection, display_id, region, wait,
                                                                   buffer_size, pixels, info);
                                            }));
}

int32_t __cdecl vexa_find_display(int32_t handle, const char* package_name, int32_t app_index,
                                  int32_t* display_id) {
    begin_call();
    if (!package_name || app_index < 0 || !display_id) return reported(__func__, RESULT_INVALID_ARGUMENT);
    touch_text(package_name);
    touch_for_writing(display_id);
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return find_display(name, connection, package_name, app_index,
                                                                    display_id);
                                            }));
}

const char* __cdecl vexa_result_name(int32_t code) {
    switch (code) {
#define VEXA_NAME_CASE(result) \
    case result:               \
        return #result;
        VEXA_RESULTS(VEXA_NAME_CASE)
#undef VEXA_NAME_CASE
        default:
            return VEXA_UNKNOWN_RESULT;
    }
}

int32_t __cdecl vexa_last_failure(char* text, int32_t text_size) { return last_failure(text, text_size); }

int32_t __cdecl vexa_region_refusal(char* text, int32_t text_size) {
    return last_region_refusal(text, text_size);
}

int32_t __cdecl vexa_route_lines(int32_t route, vexa_line_callback callback, void* context) {
    begin_call();
    return reported(__func__, catching_cpp_exceptions(RESULT_INVALID_ARGUMENT, [&] {
                        return route_lines(route, callback, context) ? RESULT_OK : RESULT_INVALID_ARGUMENT;
                    }));
}

int32_t __cdecl vexa_release_all(int32_t handle) {
    begin_call();
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return release_all(name, connection);
                                            }));
}

int32_t __cdecl vexa_open(const wchar_t* install_path, int32_t instance_index) {
    begin_call();
    if (!install_path) return reported(__func__, RESULT_INVALID_ARGUMENT), 0;
    const char* name = __func__;
    return reported_handle(__func__, catching_cpp_exceptions(0, [&] {
                               return open_instance(name, the_registry, install_path, instance_index);
                           }));
}

int32_t __cdecl vexa_explain_connect(const wchar_t* install_path, int32_t instance_index, int32_t timeout_ms,
                                     vexa_connect_check* check) {
    begin_call();
    if (!install_path || !check || timeout_ms < 0) return reported(__func__, RESULT_INVALID_ARGUMENT);
    touch_for_writing(check);
    const char* name = __func__;
    return reported(__func__, catching_cpp_exceptions(RESULT_INVALID_ARGUMENT, [&] {
                        explain_connect(name, install_path, instance_index, timeout_ms, *check);
                        return RESULT_OK;
                    }));
}

int32_t __cdecl vexa_list_instances(const wchar_t* install_path, int32_t timeout_ms, vexa_instance* instances,
                                    int32_t capacity, int32_t* count) {
    begin_call();
    if (!install_path || !count || timeout_ms < 0 || capacity < 0 || (capacity > 0 && !instances))
        return reported(__func__, RESULT_INVALID_ARGUMENT);
    touch_for_writing(count);
    const char* name = __func__;
    return reported(__func__, catching_cpp_exceptions(RESULT_INVALID_ARGUMENT, [&] {
                        if (list_instances(name, install_path, timeout_ms, instances, capacity, *count))
                            return RESULT_OK;
                        note_failure(VEXA_FAILURE_NO_CONNECTION,
                                     "vexa_list_instances: the install directory has no vms folder");
                        return RESULT_NO_CONNECTION;
                    }));
}

int32_t __cdecl vexa_play_gesture(int32_t handle, int32_t display_id, const vexa_step* steps, int32_t count,
                                  const volatile int32_t* stop, vexa_gesture_info* info) {
    begin_call();
    if (info) touch_for_writing(info, sizeof info->size);
    const int32_t info_size = info ? info->size : 0;
    if (info && info_size < static_cast<int32_t>(sizeof info->size))
        return reported(__func__, RESULT_INVALID_ARGUMENT);
    if (info) touch_for_writing(info, static_cast<size_t>(std::min<int32_t>(info_size, sizeof *info)));
    if (stop) touch_for_reading(const_cast<const int32_t*>(stop));
    if (steps && count >= 1 && count <= VEXA_GESTURE_MOST_STEPS)
        touch_for_reading(steps, static_cast<size_t>(count) * sizeof *steps);
    const bool release_ms_read = info && info_size >= static_cast<int32_t>(2 * sizeof(int32_t));
    if (!gesture_steps_valid(steps, count < 0 ? 0 : static_cast<size_t>(count)) ||
        (release_ms_read && info->release_ms < 0)) {
        if (info && info_size >= static_cast<int32_t>(3 * sizeof(int32_t)))
            info->ended = VEXA_GESTURE_REFUSED;
        return reported(__func__, RESULT_INVALID_ARGUMENT);
    }
    const int32_t result = on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                         [&](const char* name, const ConnectionRecord& connection) {
                                             return play_gesture(name, connection, display_id, steps, count,
                                                                 stop, info, info_size);
                                         });
    // A stop is no failure of the library's.
    return result == VEXA_GESTURE_STOPPED ? result : reported(__func__, result);
}

int32_t __cdecl vexa_find_image(int32_t handle, int32_t display_id, const vexa_search* search,
                                vexa_found* found) {
    begin_call();
    // The size first: a search of an earlier, shorter layout is refused whole.
    if (search) touch_for_reading(&search->size);
    if (search && search->size >= static_cast<int32_t>(sizeof(vexa_search))) touch_for_reading(search);
    touch_for_writing(found);
    SearchRequest request;
    const int32_t checked = catching_cpp_exceptions(RESULT_RPC_FAILED, [&] {
        return prepare_search(search, found, request) ? RESULT_OK : RESULT_INVALID_ARGUMENT;
    });
    if (checked != RESULT_OK) return reported(__func__, checked);
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return find_image(name, connection, display_id, request,
                                                                  *found);
                                            }));
}

int32_t __cdecl vexa_display_geometry(int32_t handle, int32_t display_id, int32_t* width, int32_t* height,
                                      float* rotation) {
    begin_call();
    if (!width || !height || !rotation) return reported(__func__, RESULT_INVALID_ARGUMENT);
    touch_for_writing(width);
    touch_for_writing(height);
    touch_for_writing(rotation);
    return reported(__func__, on_connection(__func__, handle, RESULT_NO_CONNECTION, RESULT_RPC_FAILED,
                                            [&](const char* name, const ConnectionRecord& connection) {
                                                return display_geometry(name, connection, display_id, width,
                                                                        height, rotation);
                                            }));
}

int32_t __cdecl vexa_connect_failure_text(const wchar_t* install_path, int32_t instance_index,
                                          const vexa_connect_check* check, char* text, int32_t text_size) {
    begin_call();
    if (!install_path || !check || !text || text_size < 1) return reported(__func__, RESULT_INVALID_ARGUMENT);
    touch_for_reading(check);
    touch_for_writing(text, static_cast<size_t>(text_size));
    return reported(__func__, catching_cpp_exceptions(RESULT_INVALID_ARGUMENT, [&] {
                        // The check's texts are read no further than their room, terminated or not.
                        ConnectFailure failure;
                        failure.install = reinterpret_cast<const char16_t*>(install_path);
                        failure.index = instance_index;
                        failure.step = check->step;
                        failure.reason = check->reason;
                        failure.path = std::u16string_view(reinterpret_cast<const char16_t*>(check->path),
                                                           wcsnlen(check->path, VEXA_PATH_CHARS));
                        failure.name = std::string_view(check->name, strnlen(check->name, VEXA_NAME_CHARS));
                        failure.display_width = check->display_width;
                        failure.display_height = check->display_height;
                        failure.section_bytes = check->section_bytes;
                        failure.needed_bytes = check->needed_bytes;
                        std::string sentence;
                        if (!connect_failure_sentence(failure, sentence)) return RESULT_INVALID_ARGUMENT;
                        copy_cut(sentence, text, static_cast<size_t>(text_size));
                        return RESULT_OK;
                    }));
}

}  // extern "C"
