#include "connection/connection.h"

#include <utility>

#include "connection/call_deadline.h"
#include "connection/pressed.h"
#include "connection/region_memory.h"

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

SharedConnection make_connection(ConnectionRecord record, ReleaseSteps release_steps) {
    // The release steps are armed only once the connection is built, so a
    // failed allocation leaves the caller's resources with the caller.
    SharedConnection connection(new ConnectionRecord(std::move(record)), RunReleaseSteps{nullptr});
    std::get_deleter<RunReleaseSteps>(connection)->steps = release_steps;
    return connection;
}

SharedConnection share_connection(const SharedConnection& owner, bool opened, int32_t timeout_ms) {
    const SharedConnection& resources = owner_of(owner);
    ConnectionRecord record;
    record.instance_name = resources->instance_name;
    record.renderer_binding = resources->renderer_binding;
    record.shell_binding = resources->shell_binding;
    record.display = resources->display;
    record.display_width = resources->display_width;
    record.display_height = resources->display_height;
    record.display_rotation = resources->display_rotation;
    record.capture_turn = resources->capture_turn;
    record.limits = std::make_shared<CallLimits>(resources->instance_name, timeout_ms);
    record.regions = std::make_shared<RegionMemory>();
    record.pressed = std::make_shared<PressedInputs>();
    record.opened = opened;
    record.shares = resources;
    return make_connection(std::move(record), nullptr);
}

}  // namespace vesperline
