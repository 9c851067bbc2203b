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
        int32_t handle = 0;  // 0 when no handle is left to give out
        bool stored = false;
        // When a connection that owns its bindings was not stored because
        // another handle's record owns the instance's: that owner, for the
        // caller to share instead (handle 0).
        SharedConnection owner{};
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
    // Each instance name has one owner of bindings at a time, whichever
    // handles hold it. A connection (not opened) is stored only while no
    // connected record bears its name, whose handle is given instead; and,
    // when it owns its bindings, only while no opened record owns the
    // instance's (see Registration::owner).
    Registration register_connection(SharedConnection connection);
    // Stores an opened connection under a new handle. One that owns its
    // bindings is stored only while no stored record bears its name;
    // otherwise nothing is stored and Registration::owner is that record's owner.
    Registration register_opened(SharedConnection connection);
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
