// A remote call as every export makes it, held to its connection's deadline:
// inside the remote-call guard, on the caller's thread when the connection
// has no deadline, otherwise on a worker that the caller waits for at most
// until the deadline.
#pragma once

#include <functional>
#include <memory>

#include "connection/call_deadline.h"
#include "platform/print.h"
#include "rpc/guard.h"

namespace vesperline {

// The line of a call that did not come back in time: the export's name, then the milliseconds.
inline constexpr const char* kTimedOutFormat = "%s timed out after %ld ms\n";

// When a call must have come back.
struct CallDeadline {
    int32_t timeout_ms;  // 0: never
    WorkerPool::Clock::time_point at;
};

inline CallDeadline deadline_of(const CallLimits& limits) {
    int32_t timeout = limits.timeout_ms.load(std::memory_order_relaxed);
    return {timeout, WorkerPool::Clock::now() + std::chrono::milliseconds(timeout)};
}

// held_back: not made, since too many calls of the connection are late.
enum class CallEnd { done, failed, timed_out, held_back };

// Input calls of a connection keep their order when one of them is late.
enum class CallOrder { any, input };

// What a late call keeps until it ends on its worker, and what it does then.
struct LateCallEnd {
    std::shared_ptr<const void> keep_alive;  // what the call reads (the connection)
    std::function<void()> then;              // run once the late call has come back
};

// The failure line of most calls: the export's name, then the code.
struct ExportErrorLine {
    const char* export_name;
    const char* format;
    void operator()(long code) const { print_to(stderr, format, export_name, code); }
};

// `call` is an object whose `long operator()()` makes the remote call and
// answers its status, and whose keep_copies() makes it own every byte it
// reads that the caller owns. Without a deadline it runs here and `take(call)`
// reads its outputs. With one, a copy runs on a worker; `take` reads that
// copy's outputs when it came back in time, and never once the caller's wait
// has ended. A failure prints `error_line(code)`, a timeout its own line.
// With CallOrder::input, the call waits on its worker for the connection's
// previous input call if that one is late.
template <class Call, class Take, class ErrorLine>
CallEnd timed_remote_call(const char* export_name, ErrorLine error_line,
                          const std::shared_ptr<CallLimits>& limits, const CallDeadline& deadline, Call call,
                          Take take, LateCallEnd late = {}, CallOrder order = CallOrder::any) {
    if (deadline.timeout_ms == 0) {
        auto body = [&call] { return call(); };
        if (long code = run_in_rpc_guard(body)) {
            error_line(code);
            return CallEnd::failed;
        }
        take(call);
        return CallEnd::done;
    }
    if (limits->late_calls.load() >= kMostLateCalls) {
        print_to(stderr,
                 "%s: %ld calls of this connection timed out and have not come back; no call is made until "
                 "one has\n",
                 export_name, static_cast<long>(kMostLateCalls));
        return CallEnd::held_back;
    }

    struct Job : WorkerJob {
        Job(Call made, std::shared_ptr<CallLimits> held_limits, LateCallEnd end)
            : call(std::move(made)), limits(std::move(held_limits)), late(std::move(end)) {}
        void run() override {
            if (after) {
                after->wait_while_late();
                after.reset();
            }
            auto body = [this] { return call(); };
            code = run_in_rpc_guard(body);
        }
        void ended_late() override {
            if (late.then) late.then();
            late = LateCallEnd();
            --limits->late_calls;
        }
        Call call;
        long code = 0;
        std::shared_ptr<CallLimits> limits;
        LateCallEnd late;
        std::shared_ptr<WorkerJob> after;  // the input call before this one
    };
    auto job = std::make_shared<Job>(std::move(call), limits, std::move(late));
    job->call.keep_copies();
    if (order == CallOrder::input) {
        std::lock_guard<Mutex> hold(limits->input_lock);
        job->after = limits->last_input.lock();
        limits->last_input = job;
    }
    WorkerPool::Outcome outcome = process_workers().run(job, deadline.at);
    if (outcome == WorkerPool::Outcome::timed_out) {
        // Its worker may end it, and count it off, before this counts it:
        // the count is right once both have.
        ++limits->late_calls;
        print_to(stderr, kTimedOutFormat, export_name, static_cast<long>(deadline.timeout_ms));
        return CallEnd::timed_out;
    }
    if (outcome == WorkerPool::Outcome::no_worker) {
        print_to(stderr, "%s cannot start a thread for its call\n", export_name);
        return CallEnd::failed;
    }
    if (job->code != 0) {
        error_line(job->code);
        return CallEnd::failed;
    }
    take(job->call);
    return CallEnd::done;
}

}  // namespace vesperline
