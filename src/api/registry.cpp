#include "api/registry.h"

#include <limits>
#include <utility>

namespace vesperline {

namespace {

struct RunReleaseSteps {
    ReleaseSteps steps;
    void operator()(const ConnectionRecord* record) const {
        if (steps) steps(*record);
        delete record;
    }
};

}  // namespace

Connection make_connection(ConnectionRecord record, ReleaseSteps release_steps) {
    // The release steps are armed only once the connection is built, so a
    // failed allocation leaves the caller's resources with the caller.
    Connection connection(new ConnectionRecord(std::move(record)), RunReleaseSteps{nullptr});
    std::get_deleter<RunReleaseSteps>(connection)->steps = release_steps;
    return connection;
}

ConnectionRegistry::~ConnectionRegistry() {
    for (auto& entry : connections_) {
        if (auto* release = std::get_deleter<RunReleaseSteps>(entry.second)) release->steps = nullptr;
    }
}

Connection ConnectionRegistry::snapshot(int32_t handle) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = connections_.find(handle);
    return found == connections_.end() ? Connection() : found->second;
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

ConnectionRegistry::Registration ConnectionRegistry::register_connection(Connection connection) {
    std::lock_guard<std::mutex> hold(lock_);
    if (int32_t existing = find_by_name_locked(connection->instance_name)) return {existing, false};
    if (handle_counter_ == std::numeric_limits<int32_t>::max()) return {0, false};
    int32_t handle = handle_counter_ + 1;
    connections_.emplace(handle, std::move(connection));
    handle_counter_ = handle;
    return {handle, true};
}

bool ConnectionRegistry::remove_connection(int32_t handle) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = connections_.find(handle);
    if (found == connections_.end()) return false;
    // Erasing drops the registry's ownership; when no call holds a snapshot
    // the release steps run here, inside this hold of the lock.
    connections_.erase(found);
    return true;
}

}  // namespace vesperline
