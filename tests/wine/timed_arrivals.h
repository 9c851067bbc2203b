// The input lines that a fake instance's shell service receives, each with
// the time it arrived: what the tests of a gesture's timing read.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_emulator.h"
#include "rpc/interfaces.h"

namespace testing_support {

// A line never arrives before its step's time (less a millisecond for the
// clocks' grain); Wine schedules threads and RPC coarsely, so it may arrive
// up to kLateArrival after it.
inline constexpr std::chrono::milliseconds kEarlyArrival{1};
inline constexpr std::chrono::milliseconds kLateArrival{200};

// One input line as the shell service received it, and when.
struct Arrival {
    std::string line;
    std::chrono::steady_clock::time_point at;
};

class TimedArrivals {
public:
    std::vector<Arrival> take() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Arrival> taken;
        taken.swap(lines_);
        return taken;
    }
    std::vector<std::string> take_lines() {
        std::vector<std::string> lines;
        for (const Arrival& arrival : take()) lines.push_back(arrival.line);
        return lines;
    }
    // The command text of a shell_send_input request (a counted array whose
    // bytes follow the count, maximum count, offset and actual count) is
    // kept with the time it arrived.
    void note(const vesperline::fake::Request& request) {
        if (request.service != vesperline::fake::Service::shell ||
            request.opnum != vesperline::kShellSendInput || request.bytes.size() < 16)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(
            {std::string(request.bytes.begin() + 16, request.bytes.end()), std::chrono::steady_clock::now()});
    }

private:
    std::mutex lock_;
    std::vector<Arrival> lines_;
};

// `script` with each input line timed as it arrives, before the script's own
// observer (which may hold it back) sees it.
inline vesperline::fake::Script timed(const std::shared_ptr<TimedArrivals>& arrivals,
                                      vesperline::fake::Script script = vesperline::fake::Script()) {
    script.observer = [arrivals, also = script.observer](const vesperline::fake::Request& request) {
        arrivals->note(request);
        if (also) also(request);
    };
    return script;
}

}  // namespace testing_support
