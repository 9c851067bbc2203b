// A remote call as every export makes it, held to its connection's deadline:
// inside the remote-call guard, on the caller's thread when the connection
// has no deadline, otherwise on a worker that the caller waits for at most
// until the deadline.
#pragma once

#include <functional>
#include <memory>

#include "connection/call_deadline.h"
#include "platform/os.h"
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

// held_back: not made, since no slot for it came free in time (timed out)
// or all are held by late calls.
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

// The line of a call with a deadline that is not made since every slot of
// the process is held by a late call: the export's name, then their number.
inline constexpr const char* kAllLateFormat =
    "%s: %ld calls with a deadline timed out and have not come back; no call with a deadline is made "
    "until one has\n";

// An input call made on the caller's thread first waits for the connection's
// last input call made on a worker, when that one is late.
inline void wait_for_late_input(CallLimits& limits) {
    std::shared_ptr<WorkerJob> before;
    {
        std::lock_guard<Mutex> hold(limits.input_lock);
        before = limits.last_input.lock();
    }
    if (before) before->wait_while_late();
}

// A failed call prints its line and leaves its status as the thread's last
// error, so that a caller can tell a service that is gone from a reply it
// could not read.
template <class ErrorLine>
CallEnd call_failed(ErrorLine& error_line, long code) {
    error_line(code);
    os.set_last_error(static_cast<DWORD>(code));
    return CallEnd::failed;
}

// `call` is an object whose `long operator()()` makes the remote call and
// answers its status, and whose keep_copies() makes it own every byte it
// reads that the caller owns. Without a deadline it runs here and `take(call)`
// reads its outputs. With one, a copy runs on a worker; `take` reads that
// copy's outputs when it came back in time, and never once the caller's wait
// has ended. A failure prints `error_line(code)`, a timeout its own line.
// With CallOrder::input, the call is made only after the connection's
// previous input call, when that one is late.
template <class Call, class Take, class ErrorLine>
CallEnd timed_remote_call(const char* export_name, ErrorLine error_line,
                          const std::shared_ptr<CallLimits>& limits, const CallDeadline& deadline, Call call,
                          Take take, LateCallEnd late = {}, CallOrder order = CallOrder::any) {
    if (deadline.timeout_ms == 0) {
        if (order == CallOrder::input) wait_for_late_input(*limits);
        auto body = [&call] { return call(); };
        if (long code = run_in_rpc_guard(body)) return call_failed(error_line, code);
        take(call);
        return CallEnd::done;
    }

    struct Job : WorkerJob {
        Job(Call made, LateCallEnd end) : call(std::move(made)), late(std::move(end)) {}
        void run() override {
            if (after) {
                after->wait_while_late();
                after.reset();
            }
            auto body = [this] { return call(); };
            code = run_in_rpc_guard(body);
        }
        void ended_late() override {
            // One never made still ends only after the input call before it.
            if (after) after->wait_while_late();
            after.reset();
            if (late.then) late.then();
            late = LateCallEnd();
        }
        Call call;
        long code = 0;
        LateCallEnd late;
        std::shared_ptr<WorkerJob> after;  // the input call before this one
    };
    auto job = std::make_shared<Job>(std::move(call), std::move(late));
    job->call.keep_copies();
    if (order == CallOrder::input) {
        std::lock_guard<Mutex> hold(limits->input_lock);
        job->after = limits->last_input.lock();
        limits->last_input = job;
    }
    WorkerPool::Outcome outcome = process_workers().run(job, deadline.at);
    if (outcome == WorkerPool::Outcome::not_made_in_time || outcome == WorkerPool::Outcome::all_late ||
        outcome == WorkerPool::Outcome::no_worker) {
        if (order == CallOrder::input) {
            // Not made: the next input call keeps to the one before this.
            std::lock_guard<Mutex> hold(limits->input_lock);
            if (limits->last_input.lock() == job) limits->last_input = job->after;
        }
        if (outcome == WorkerPool::Outcome::all_late) {
            print_to(stderr, kAllLateFormat, export_name, static_cast<long>(kMostCallsUnderWay));
            return CallEnd::held_back;
        }
        if (outcome == WorkerPool::Outcome::not_made_in_time) {
            print_to(stderr, kTimedOutFormat, export_name, static_cast<long>(deadline.timeout_ms));
            return CallEnd::held_back;
        }
        print_to(stderr, "%s cannot start a thread for its call\n", export_name);
        return CallEnd::failed;
    }
    if (outcome == WorkerPool::Outcome::timed_out) {
        print_to(stderr, kTimedOutFormat, export_name, static_cast<long>(deadline.timeout_ms));
        return CallEnd::timed_out;
    }
    if (job->code != 0) return call_failed(error_line, job->code);
    take(job->call);
    return CallEnd::done;
}

}  // namespace vesperline
