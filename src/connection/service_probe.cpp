#include "connection/service_probe.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "connection/timed_call.h"
#include "platform/print.h"
#include "platform/sync.h"
#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/transport.h"

namespace vesperline {

namespace {

using Clock = std::chrono::steady_clock;

// The services whose probe did not come back in time, each with when. A
// service is remembered for kSilentKept, or until that late probe comes back;
// at most kMostRemembered are, the oldest forgotten first.
class SilentServices {
public:
    // How long ago the service was found silent, when it is remembered so.
    bool remembered(const std::string& service, long& ago_ms) {
        std::lock_guard<Mutex> hold(lock_);
        const auto found = since_.find(service);
        if (found == since_.end()) return false;
        const Clock::duration ago = Clock::now() - found->second;
        if (ago >= kSilentKept) {
            since_.erase(found);
            return false;
        }
        ago_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(ago).count());
        return true;
    }
    void remember(const std::string& service) {
        std::lock_guard<Mutex> hold(lock_);
        const Clock::time_point now = Clock::now();
        for (auto entry = since_.begin(); entry != since_.end();)
            entry = now - entry->second >= kSilentKept ? since_.erase(entry) : std::next(entry);
        if (since_.size() >= kMostRemembered && !since_.count(service))
            since_.erase(std::min_element(since_.begin(), since_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
        since_[service] = now;
    }
    void forget(const std::string& service) {
        std::lock_guard<Mutex> hold(lock_);
        since_.erase(service);
    }

private:
    static constexpr size_t kMostRemembered = 64;
    Mutex lock_;
    std::map<std::string, Clock::time_point> since_;
};

SilentServices& silent_services() {
    // Never destroyed: a late probe may end after the library's other objects at unload.
    static SilentServices* const remembered = new SilentServices();
    return *remembered;
}

// The line of a service not asked since it was found silent a moment ago.
constexpr const char* kStillSilentFormat =
    "%s: %s did not answer in time %ld ms ago; it is not asked again until %ld ms after that\n";

// Failures here are answers, not faults: nothing is printed.
struct Silent {
    void operator()(long) const {}
};

struct GeometryProbe {
    static constexpr Interface kService = Interface::renderer;
    void* binding;
    int32_t width = 0, height = 0, ignored = 0;
    float rotation = 0.0f;
    long operator()() { return renderer_capture(binding, 0, 0, {}, &width, &height, &rotation, &ignored); }
    void keep_copies() {}
};

// The display of an app that no instance has: the shell looks it up and answers.
struct LookUpProbe {
    static constexpr Interface kService = Interface::shell;
    void* binding;
    int32_t reply_length = 64;
    char reply[64] = {};
    long operator()() {
        return shell_call(binding, "getDisplayId", "{\"id\": \"\", \"index\": 0 }", &reply_length, reply);
    }
    void keep_copies() {}
};

// Makes the binding, runs `probe` over it within the deadline, and frees the
// binding then or, for a call that came back late, once it has. A service
// that gave no answer in time is not asked again for a while.
template <class Probe, class Take>
bool answers(const char* export_name, const char* uuid_text, const std::string& endpoint,
             const std::string& instance_name, int32_t timeout_ms, Take take) {
    const std::string service = service_of(Probe::kService, instance_name);
    long ago_ms = 0;
    if (silent_services().remembered(service, ago_ms)) {
        print_to(stderr, kStillSilentFormat, export_name, service.c_str(), ago_ms,
                 static_cast<long>(kSilentKept.count()));
        return false;
    }
    void* binding = create_binding(uuid_text, endpoint).binding;
    if (!binding) return false;
    auto limits = std::make_shared<CallLimits>(instance_name, timeout_ms);
    const CallEnd end = timed_remote_call(export_name, Silent{}, limits, deadline_of(*limits), Probe{binding},
                                          take, {nullptr, [binding, service] {
                                                     free_binding(binding);
                                                     silent_services().forget(service);
                                                 }});
    if (end != CallEnd::timed_out) free_binding(binding);
    if (end == CallEnd::timed_out || end == CallEnd::not_made) silent_services().remember(service);
    return end == CallEnd::done;
}

}  // namespace

ServiceAnswers probe_services(const char* export_name, const std::string& instance_name, int32_t timeout_ms) {
    ServiceAnswers found;
    found.renderer =
        answers<GeometryProbe>(export_name, kRendererUuidText, make_renderer_endpoint(instance_name),
                               instance_name, timeout_ms, [&](const GeometryProbe& done) {
                                   found.width = done.width;
                                   found.height = done.height;
                               });
    found.shell = answers<LookUpProbe>(export_name, kShellUuidText, make_shell_endpoint(instance_name),
                                       instance_name, timeout_ms, [](const LookUpProbe&) {});
    return found;
}

}  // namespace vesperline
