#include "connection/registry.h"

#include <limits>
#include <utility>

namespace vesperline {

SharedConnection ConnectionRegistry::snapshot(int32_t handle) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = connections_.find(handle);
    return found == connections_.end() ? SharedConnection() : found->second;
}

int32_t ConnectionRegistry::find_by_name_locked(std::string_view name) const {
    for (const auto& entry : connections_) {
        if (!entry.second->opened && entry.second->instance_name == name) return entry.first;
    }
    return 0;
}

// The result points at a stored shared pointer, not a copy, so callers copy it before they let go
// of the lock.
const SharedConnection* ConnectionRegistry::find_instance_locked(std::string_view name) const {
    for (const auto& entry : connections_) {
        if (entry.second->instance_name == name) return &owner_of(entry.second);
    }
    return nullptr;
}

int32_t ConnectionRegistry::find_by_name(std::string_view name) const {
    std::lock_guard<std::mutex> hold(lock_);
    return find_by_name_locked(name);
}

SharedConnection ConnectionRegistry::find_instance(std::string_view name) const {
    std::lock_guard<std::mutex> hold(lock_);
    const SharedConnection* found = find_instance_locked(name);
    return found ? *found : SharedConnection();
}

ConnectionRegistry::Registration ConnectionRegistry::store_locked(SharedConnection connection) {
    // Tested before adding, since going past the maximum would overflow a signed integer. Handles
    // are not reused after removal.
    if (handle_counter_ == std::numeric_limits<int32_t>::max()) return {0, false};
    int32_t handle = handle_counter_ + 1;
    connections_.emplace(handle, std::move(connection));
    // Moved on only after the insertion, so an emplace that throws uses up no handle.
    handle_counter_ = handle;
    return {handle, true};
}

ConnectionRegistry::Registration ConnectionRegistry::register_connection(SharedConnection connection) {
    std::lock_guard<std::mutex> hold(lock_);
    if (int32_t existing = find_by_name_locked(connection->instance_name)) return {existing, false};
    if (!connection->shares) {
        if (const SharedConnection* owner = find_instance_locked(connection->instance_name))
            return {0, false, *owner};
    }
    return store_locked(std::move(connection));
}

ConnectionRegistry::Registration ConnectionRegistry::register_opened(SharedConnection connection) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!connection->shares) {
        if (const SharedConnection* owner = find_instance_locked(connection->instance_name))
            return {0, false, *owner};
    }
    return store_locked(std::move(connection));
}

bool ConnectionRegistry::remove_connection(int32_t handle) {
    SharedConnection removed;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = connections_.find(handle);
        if (found == connections_.end()) return false;
        removed = std::move(found->second);
        connections_.erase(found);
    }
    // Dropped here, outside the lock: a slow release never holds up another
    // thread's snapshot.
    removed.reset();
    return true;
}

ConnectionRegistry& process_registry() {
    static ConnectionRegistry* const registry = new ConnectionRegistry();
    return *registry;
}

}  // namespace vesperline
