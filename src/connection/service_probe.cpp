#include "connection/service_probe.h"

#include <memory>

#include "connection/timed_call.h"
#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/transport.h"

namespace vesperline {

namespace {

// Failures here are answers, not faults: nothing is printed.
struct Silent {
    void operator()(long) const {}
};

struct GeometryProbe {
    void* binding;
    int32_t width = 0, height = 0, ignored = 0;
    float rotation = 0.0f;
    long operator()() { return renderer_capture(binding, 0, 0, {}, &width, &height, &rotation, &ignored); }
    void keep_copies() {}
};

// The display of an app that no instance has: the shell looks it up and answers.
struct LookUpProbe {
    void* binding;
    int32_t reply_length = 64;
    char reply[64] = {};
    long operator()() {
        return shell_call(binding, "getDisplayId", "{\"id\": \"\", \"index\": 0 }", &reply_length, reply);
    }
    void keep_copies() {}
};

// Makes the binding, runs `probe` over it within the deadline, and frees the
// binding then or, for a call that came back late, once it has.
template <class Probe, class Take>
bool answers(const char* export_name, const char* uuid_text, const std::string& endpoint, int32_t timeout_ms,
             Take take) {
    void* binding = create_binding(uuid_text, endpoint).binding;
    if (!binding) return false;
    auto limits = std::make_shared<CallLimits>();
    limits->timeout_ms = timeout_ms;
    const CallEnd end = timed_remote_call(export_name, Silent{}, limits, deadline_of(*limits), Probe{binding},
                                          take, {nullptr, [binding] { free_binding(binding); }});
    if (end != CallEnd::timed_out) free_binding(binding);
    return end == CallEnd::done;
}

}  // namespace

ServiceAnswers probe_services(const char* export_name, const std::string& instance_name, int32_t timeout_ms) {
    ServiceAnswers found;
    found.renderer =
        answers<GeometryProbe>(export_name, kRendererUuidText, make_renderer_endpoint(instance_name),
                               timeout_ms, [&](const GeometryProbe& done) {
                                   found.width = done.width;
                                   found.height = done.height;
                               });
    found.shell = answers<LookUpProbe>(export_name, kShellUuidText, make_shell_endpoint(instance_name),
                                       timeout_ms, [](const LookUpProbe&) {});
    return found;
}

}  // namespace vesperline
