#include "connection/connection.h"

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

SharedConnection make_connection(ConnectionRecord record, ReleaseSteps release_steps) {
    // The release steps are armed only once the connection is built, so a
    // failed allocation leaves the caller's resources with the caller.
    SharedConnection connection(new ConnectionRecord(std::move(record)), RunReleaseSteps{nullptr});
    std::get_deleter<RunReleaseSteps>(connection)->steps = release_steps;
    return connection;
}

}  // namespace vesperline
