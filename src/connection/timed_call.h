// A remote call as every export makes it, held to its connection's deadline:
// inside the remote-call guard, on the caller's thread when the connection
// has no deadline, otherwise on a worker that the caller waits for at most
// until the deadline.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connection/call_deadline.h"
#include "platform/os.h"
#include "platform/print.h"
#include "rpc/guard.h"
#include "rpc/rpc_message.h"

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

// not_made: no slot for it came free in time (timed out),
// or all are held by late calls, or an earlier input call is late.
enum class CallEnd { done, failed, timed_out, not_made };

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
    void operator()(long code) const { print_failure(VEXA_FAILURE_GONE, stderr, format, export_name, code); }
};

// Calls to one service share its slots: "the shell service of ginstance-2".
inline std::string service_of(Interface service, const std::string& instance_name) {
    return std::string(service == Interface::renderer ? "the renderer service of "
                                                      : "the shell service of ") +
           instance_name;
}

// The lines of a call with a deadline that is not made: every slot of its
// service, or of the process, is held by a late call (the export's name, their
// number, the service), or an input call of its connection made before it is
// still late (at its deadline, or to a service that is hung).
inline constexpr const char* kServiceLateFormat =
    "%s: %ld calls to %s timed out and have not come back; no call with a deadline is made to it until one "
    "has\n";
inline constexpr const char* kAllLateFormat =
    "%s: %ld calls with a deadline timed out and have not come back; no call with a deadline is made "
    "until one has\n";
inline constexpr const char* kInputLateFormat =
    "%s not made: an earlier input call of this handle to %s has not come back\n";

// A failed call prints its line and leaves its status as the thread's last
// error, so that a caller can tell a service that is gone from a reply it
// could not read.
template <class ErrorLine>
CallEnd call_failed(ErrorLine& error_line, long code) {
    error_line(code);
    os.set_last_error(static_cast<DWORD>(code));
    return CallEnd::failed;
}

// `call` is an object whose `long operator()()` makes the remote call to its
// service `Call::kService` and answers its status, and whose keep_copies()
// makes it own every byte it reads that the caller owns. Without a deadline it
// runs here and `take(call)` reads its outputs. With one, a copy runs on a
// worker; `take` reads that copy's outputs when it came back in time, and
// never once the caller's wait has ended. A failure prints `error_line(code)`,
// a timeout its own line. With CallOrder::input, the call is made only once
// no input call of the connection is late: it waits for them on this thread,
// as long as they take without a deadline, or at most until its own, holding
// no slot; a call they outlast is not made, nor one that would wait for a
// service whose slots are all late.
template <class Call, class Take, class ErrorLine>
CallEnd timed_remote_call(const char* export_name, ErrorLine error_line,
                          const std::shared_ptr<CallLimits>& limits, const CallDeadline& deadline, Call call,
                          Take take, LateCallEnd late = {}, CallOrder order = CallOrder::any) {
    if (deadline.timeout_ms == 0) {
        if (order == CallOrder::input) limits->late_inputs.wait_until_none();
        auto body = [&call] { return call(); };
        if (long code = run_in_rpc_guard(body)) return call_failed(error_line, code);
        take(call);
        return CallEnd::done;
    }

    const std::string service = service_of(Call::kService, limits->instance_name);
    if (order == CallOrder::input) {
        // Not waited for when one of them is to a service that is hung: all
        // its slots are late.
        std::string late_service;
        bool hung = false;
        for (const std::string& out : limits->late_inputs.out())
            if (!hung && process_workers().service_late(out)) {
                hung = true;
                late_service = out;
            }
        if (hung || !limits->late_inputs.wait_until_none(deadline.at, late_service)) {
            print_failure(VEXA_FAILURE_NOT_MADE, stderr, kInputLateFormat, export_name, late_service.c_str());
            return CallEnd::not_made;
        }
    }
    struct Job : WorkerJob {
        Job(Call made, LateCallEnd end) : call(std::move(made)), late(std::move(end)) {}
        void run() override {
            auto body = [this] { return call(); };
            code = run_in_rpc_guard(body);
        }
        void ended_late() override {
            if (late.then) late.then();
            late = LateCallEnd();
            if (input_limits) input_limits->late_inputs.came_back(input_mark);
        }
        Call call;
        long code = 0;
        LateCallEnd late;
        std::shared_ptr<CallLimits> input_limits;  // an input call's connection
        LateInputs::Mark input_mark;
    };
    auto job = std::make_shared<Job>(std::move(call), std::move(late));
    job->call.keep_copies();
    if (order == CallOrder::input) job->input_limits = limits;
    const WorkerPool::Outcome outcome = process_workers().run(job, service, deadline.at);
    switch (outcome) {
        case WorkerPool::Outcome::done:
            break;
        case WorkerPool::Outcome::timed_out:
            if (order == CallOrder::input) limits->late_inputs.went_late(job->input_mark, service);
            print_failure(VEXA_FAILURE_SILENT, stderr, kTimedOutFormat, export_name,
                          static_cast<long>(deadline.timeout_ms));
            return CallEnd::timed_out;
        case WorkerPool::Outcome::not_made_in_time:
            print_failure(VEXA_FAILURE_NOT_MADE, stderr, kTimedOutFormat, export_name,
                          static_cast<long>(deadline.timeout_ms));
            return CallEnd::not_made;
        case WorkerPool::Outcome::service_late:
            print_failure(VEXA_FAILURE_NOT_MADE, stderr, kServiceLateFormat, export_name,
                          static_cast<long>(kMostCallsPerService), service.c_str());
            return CallEnd::not_made;
        case WorkerPool::Outcome::all_late:
            print_failure(VEXA_FAILURE_NOT_MADE, stderr, kAllLateFormat, export_name,
                          static_cast<long>(kMostCallsUnderWay));
            return CallEnd::not_made;
        case WorkerPool::Outcome::no_worker:
            print_failure(VEXA_FAILURE_RESOURCES, stderr, "%s cannot start a thread for its call\n",
                          export_name);
            return CallEnd::failed;
    }
    if (job->code != 0) return call_failed(error_line, job->code);
    take(job->call);
    return CallEnd::done;
}

}  // namespace vesperline
