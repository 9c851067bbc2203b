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
        if (entry.second->instance_name == name) return entry.first;
    }
    return 0;
}

int32_t ConnectionRegistry::find_by_name(std::string_view name) const {
    std::lock_guard<std::mutex> hold(lock_);
    return find_by_name_locked(name);
}

ConnectionRegistry::Registration ConnectionRegistry::register_connection(SharedConnection connection) {
    std::lock_guard<std::mutex> hold(lock_);
    if (int32_t existing = find_by_name_locked(connection->instance_name)) return {existing, false};
    if (handle_counter_ == std::numeric_limits<int32_t>::max()) return {0, false};
    int32_t handle = handle_counter_ + 1;
    connections_.emplace(handle, std::move(connection));
    handle_counter_ = handle;
    return {handle, true};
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
