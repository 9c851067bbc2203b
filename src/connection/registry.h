// The table from connection handles to what each connection holds.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

#include "connection/connection.h"

namespace vesperline {

class ConnectionRegistry {
public:
    struct Registration {
        int32_t handle;  // 0 when no handle is left to give out
        bool stored;
    };

    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Null when the handle is not stored.
    SharedConnection snapshot(int32_t handle) const;
    // 0 when no stored record bears the name; opened records never count.
    int32_t find_by_name(std::string_view name) const;
    // The connection that owns the bindings and section of the instance of
    // that name, through any handle stored; null when none is.
    SharedConnection find_instance(std::string_view name) const;
    Registration register_connection(SharedConnection connection);
    // Stores an opened connection under a new handle. One that owns its
    // bindings is stored only while no stored record bears its name;
    // otherwise `existing` receives the owner of that record's bindings and
    // nothing is stored.
    Registration register_opened(SharedConnection connection, SharedConnection& existing);
    // When the registry held the last share of the connection, its release
    // steps run here, after the lock is let go.
    bool remove_connection(int32_t handle);

    // Lets tests start the counter near its end.
    explicit ConnectionRegistry(int32_t handle_counter) : handle_counter_(handle_counter) {}

private:
    int32_t find_by_name_locked(std::string_view name) const;
    const SharedConnection* find_instance_locked(std::string_view name) const;
    Registration store_locked(SharedConnection connection);

    mutable std::mutex lock_;
    std::map<int32_t, SharedConnection> connections_;
    int32_t handle_counter_ = 0;
};

// The process's registry, built on first use and never destroyed: unloading the library releases no
// connection, whose bindings and frame section stay with the process until it ends.
ConnectionRegistry& process_registry();

}  // namespace vesperline
