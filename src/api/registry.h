// The process-wide table from connection handles to what each connection holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vesperline {

struct ConnectionRecord;
using ReleaseSteps = void (*)(const ConnectionRecord&);

struct ConnectionRecord {
    std::string instance_name;
    void* renderer_binding = nullptr;
    void* shell_binding = nullptr;
    void* frame_mapping = nullptr;
    void* frame_view = nullptr;
    int32_t display_width = 0;
    int32_t display_height = 0;
    float display_rotation = 0.0f;
};

// One connection, shared by its registry entry and by every snapshot taken of
// it: the release steps run when the last owner lets go, so a disconnect never
// frees a binding or unmaps a view that a call on another thread still uses.
using Connection = std::shared_ptr<const ConnectionRecord>;

Connection make_connection(ConnectionRecord record, ReleaseSteps release_steps);

class ConnectionRegistry {
public:
    struct Registration {
        int32_t handle;  // 0 when no handle is left to give out
        bool stored;
    };

    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;
    // Connections still registered are not released: their bindings and views
    // stay with the process.
    ~ConnectionRegistry();

    // Null when the handle is not stored.
    Connection snapshot(int32_t handle) const;
    // 0 when no stored record bears the name.
    int32_t find_by_name(std::string_view name) const;
    Registration register_connection(Connection connection);
    bool remove_connection(int32_t handle);

    // Lets tests start the counter near its end.
    explicit ConnectionRegistry(int32_t handle_counter) : handle_counter_(handle_counter) {}

private:
    int32_t find_by_name_locked(std::string_view name) const;

    mutable std::mutex lock_;
    std::map<int32_t, Connection> connections_;
    int32_t handle_counter_ = 0;
};

}  // namespace vesperline
