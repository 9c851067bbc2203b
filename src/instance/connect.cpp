#include "instance/connect.h"

#include <cstdint>
#include <string>
#include <utility>

#include "connection/display_state.h"
#include "connection/capture_turn_section.h"
#include "connection/pressed.h"
#include "connection/region_memory.h"
#include "connection/release.h"
#include "connection/timed_call.h"
#include "instance/config_scan.h"
#include "instance/resolve.h"
#include "instance/stamp.h"
#include "platform/os.h"
#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/transport.h"
#include "platform/print.h"

namespace vesperline {

namespace {

// What a connect attempt holds before it is registered; whatever is still
// held when the attempt gives up is released on the way out.
struct PendingConnection {
    ConnectionRecord record;
    bool handed_over = false;
    ~PendingConnection() {
        if (!handed_over) release_connection(record);
    }
};

// The binding to one service; null, after a line saying why, when it cannot
// be made.
void* bind_service(const char* service, const char* uuid_text, const std::string& endpoint) {
    BindingAttempt attempt = create_binding(uuid_text, endpoint);
    if (attempt.compose_status != 0)
        print_failure(VEXA_FAILURE_RESOURCES, stderr, "Can not compose %s binding string, error code: %ld\n",
                      service, attempt.compose_status);
    else if (attempt.create_status != 0)
        print_failure(VEXA_FAILURE_RESOURCES, stderr, "Can not create %s binding handle, error code: %ld\n",
                      service, attempt.create_status);
    return attempt.binding;
}

// A new connection to the instance `name` with bindings and a section of its
// own; null, after a line saying why, when one cannot be made.
SharedConnection build_connection(const char* export_name, std::string name, bool opened) {
    PendingConnection pending;
    ConnectionRecord& record = pending.record;

    record.renderer_binding = bind_service("renderer", kRendererUuidText, make_renderer_endpoint(name));
    if (!record.renderer_binding) return nullptr;
    record.shell_binding = bind_service("shell", kShellUuidText, make_shell_endpoint(name));
    if (!record.shell_binding) return nullptr;

    record.limits = std::make_shared<CallLimits>(name, default_call_timeout().load());
    int32_t width = 0, height = 0;
    float rotation = 0.0f;
    // A query that comes back late frees the binding it was made over.
    void* renderer_binding = record.renderer_binding;
    CallEnd end = timed_remote_call(
        export_name, ExportErrorLine{export_name, "%s rpc error: %ld when get width&height on connect\n"},
        record.limits, deadline_of(*record.limits), GeometryQuery{renderer_binding},
        [&](const GeometryQuery& done) {
            width = done.width;
            height = done.height;
            rotation = done.rotation;
        },
        {nullptr, [renderer_binding] { free_binding(renderer_binding); }});
    if (end == CallEnd::timed_out) record.renderer_binding = nullptr;
    if (end != CallEnd::done) return nullptr;

    uint32_t section_size = 0;
    if (!frame_section_size(export_name, width, height, section_size)) return nullptr;
    record.display = std::make_shared<DisplayState>(Geometry{width, height, rotation});
    const DisplayState::Outcome section = record.display->open(name, section_size, false);
    if (section.made == DisplayState::Made::no_section) {
        print_failure(VEXA_FAILURE_RESOURCES, stdout, "CreateFileMappingA error, err: %ld\n",
                      static_cast<long>(section.error));
        return nullptr;
    }
    if (section.made == DisplayState::Made::no_view) {
        print_failure(VEXA_FAILURE_RESOURCES, stdout, "MapViewOfFile error, err: %ld\n",
                      static_cast<long>(section.error));
        return nullptr;
    }
    OpenedCaptureTurn capture_turn = open_capture_turn(name);
    if (capture_turn.table_full) {
        print_failure(VEXA_FAILURE_RESOURCES, stderr,
                      "%s: %lu processes already take captures of %s; no room for another\n", export_name,
                      static_cast<unsigned long>(kTurnMembers), name.c_str());
        return 0;
    }
    if (!capture_turn.turn) {
        print_failure(VEXA_FAILURE_RESOURCES, stderr, "%s cannot make the capture turn of %s, err: %lu\n",
                      export_name, name.c_str(), capture_turn.error);
        return nullptr;
    }
    record.capture_turn = std::move(capture_turn.turn);
    record.regions = std::make_shared<RegionMemory>();
    record.pressed = std::make_shared<PressedInputs>();
    record.opened = opened;
    record.instance_name = std::move(name);
    record.display_width = width;
    record.display_height = height;
    record.display_rotation = rotation;

    SharedConnection connection = make_connection(std::move(record), release_connection);
    pending.handed_over = true;
    return connection;
}

// The handle of a registration, with a line when no handle was left.
int32_t handle_of(const char* export_name, const ConnectionRegistry::Registration& registration) {
    if (registration.handle == 0)
        print_failure(VEXA_FAILURE_RESOURCES, stderr, "%s no connection handle is left\n", export_name);
    return registration.handle;
}

// The daily step after a new connection was stored: nothing in it changes
// the connect's result, not even running out of memory part way.
void after_new_connection(const wchar_t* install_path, const ConnectionRecord& connection) {
    try {
        report_daily_connect(install_path, connection);
    } catch (...) {
    }
}

// The instance's name, printed, or empty when it does not resolve.
std::string resolved_name(const char* export_name, const wchar_t* install_path, int32_t instance_index) {
    std::string name = resolve_instance_name(install_path, instance_index);
    if (name.empty() || !has_instance_marker(name)) return std::string();
    print_to(stdout, "%s instance_name: %s\n", export_name, name.c_str());
    return name;
}

}  // namespace

// Both steps follow one path: the handle of a record that already holds the
// instance's bindings shares them; only a connection stored as their owner
// runs the daily step, so a connect racing an open of the same instance
// leaves one owner and one report.
int32_t connect_instance(const char* export_name, ConnectionRegistry& registry, const wchar_t* install_path,
                         int32_t instance_index) {
    std::string name = resolved_name(export_name, install_path, instance_index);
    if (name.empty()) return 0;

    if (int32_t existing = registry.find_by_name(name)) return existing;
    // Handles of vexa_open hold the instance's bindings: this one shares them.
    SharedConnection owner = registry.find_instance(name);
    if (!owner) {
        SharedConnection connection = build_connection(export_name, std::move(name), false);
        if (!connection) return 0;
        // This call keeps its own share of the connection until it returns:
        // when another thread registered the instance meanwhile, dropping it
        // releases all four resources of this attempt; otherwise it keeps the
        // shell binding alive through the daily step even if a thread that
        // found the new handle by name disconnects it meanwhile.
        ConnectionRegistry::Registration registration = registry.register_connection(connection);
        if (registration.stored) {
            after_new_connection(install_path, *connection);
            return registration.handle;
        }
        // Another thread connected the instance meanwhile (its handle), or
        // opened it (its bindings serve).
        if (!registration.owner) return handle_of(export_name, registration);
        owner = std::move(registration.owner);
    }
    return handle_of(export_name, registry.register_connection(
                                      share_connection(owner, false, default_call_timeout().load())));
}

int32_t open_instance(const char* export_name, ConnectionRegistry& registry, const wchar_t* install_path,
                      int32_t instance_index) {
    std::string name = resolved_name(export_name, install_path, instance_index);
    if (name.empty()) return 0;

    SharedConnection owner = registry.find_instance(name);
    if (!owner) {
        SharedConnection connection = build_connection(export_name, std::move(name), true);
        if (!connection) return 0;
        ConnectionRegistry::Registration registration = registry.register_opened(connection);
        if (registration.stored) {
            after_new_connection(install_path, *connection);
            return registration.handle;
        }
        // Another thread connected the instance meanwhile: this attempt's
        // resources go, and its bindings serve.
        if (!registration.owner) return handle_of(export_name, registration);
        owner = std::move(registration.owner);
    }
    return handle_of(export_name,
                     registry.register_opened(share_connection(owner, true, default_call_timeout().load())));
}

void disconnect_instance(const char* export_name, ConnectionRegistry& registry, int32_t handle) {
    if (!registry.remove_connection(handle))
        print_failure(VEXA_FAILURE_NO_CONNECTION, stderr,
                      "%s cannot find rpc connection, check input param again...\n", export_name);
}

}  // namespace vesperline
