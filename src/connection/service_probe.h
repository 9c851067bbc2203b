// Whether an instance's services answer now, each asked once with a call
// that changes nothing and given a bounded time: what a caller needs to tell
// a stopped instance from a running one, or to explain a failed connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesperline {

struct ServiceAnswers {
    bool renderer = false;
    bool shell = false;
    int32_t width = 0, height = 0;  // the display's size, when the renderer answered
};

// A service whose probe did not come back in time is taken as silent, and
// not asked, for this long after, or until that probe comes back: a status
// check asked again and again costs the hung service no more late calls.
inline constexpr std::chrono::milliseconds kSilentKept{3000};

// Asks the renderer for the display's geometry and the shell for the display
// of no app, each waited for at most `timeout_ms` (above 0). A failure prints
// nothing; a call that did not come back in time says so under export_name,
// and so does a service not asked since it was found silent.
ServiceAnswers probe_services(const char* export_name, const std::string& instance_name, int32_t timeout_ms);

}  // namespace vesperline
