// Calls with a deadline. A connection whose caller set a deadline makes each
// remote call on a worker thread and waits for it at most that long; a call
// that has not come back by then is left to its worker, which finishes it and
// drops what it brought, so the caller's thread is free and nothing the
// caller owns is written after its call returned. Late calls are bounded for
// each service of each instance, so one that hangs costs the others nothing.
// A connection without a deadline makes its calls on the caller's thread, as
// it always has.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync.h"

namespace vesperline {

// The input calls of a connection that timed out and have not come back yet.
// While one is out, a later input call waits for it on its caller's thread,
// within its own deadline, and holds no slot meanwhile: a release made after
// a press that timed out never overtakes it, and a call with a deadline that
// it outlasts is not made, nor one whose wait would be for a service that
// has all its slots late.
class LateInputs {
public:
    using Clock = std::chrono::steady_clock;
    // What one input call's record of its lateness holds, under the lock.
    struct Mark {
        std::optional<std::string> counted;  // its service, while counted as late
        bool back = false;                   // its worker is done with it
    };
    // The caller gave up on the call marked so; `service` names where it went.
    void went_late(Mark& mark, const std::string& service);
    // Its worker is done with it, late or never made.
    void came_back(Mark& mark);
    // The services of those out; none when none is.
    std::vector<std::string> out();
    // Returns once none is out: true, or false at `until` with the service of
    // one still out.
    bool wait_until_none(Clock::time_point until, std::string& service);
    // As long as it takes.
    void wait_until_none();

private:
    Mutex lock_;
    ConditionVariable none_;
    std::map<std::string, int32_t> out_;  // how many are out, by service
};

// What a connection's calls are held to; shared by its record and by every
// call still running on a worker.
struct CallLimits {
    CallLimits(std::string instance, int32_t timeout)
        : instance_name(std::move(instance)), timeout_ms(timeout) {}
    const std::string instance_name;  // the instance its calls go to
    std::atomic<int32_t> timeout_ms;  // 0: no deadline
    LateInputs late_inputs;
};

// Calls with a deadline to one service of one instance: at most
// kMostCallsPerService are under way at once, late ones included, and a call
// beyond them waits, within its own deadline, for one to end; once all of
// them are late, a call with a deadline to that service fails at once. The
// process holds at most kMostCallsUnderWay in all, so that threads and memory
// kept by late calls stay bounded however many instances, handles and callers
// there are.
inline constexpr int32_t kMostCallsPerService = 8;
// Room for sixteen services at their bound at once (eight instances with both
// hung): a hung instance never takes a slot that another one needs.
inline constexpr int32_t kMostCallsUnderWay = 16 * kMostCallsPerService;

// The deadline that a connection gets when it is made (0 for none).
std::atomic<int32_t>& default_call_timeout();

// How many calls with a deadline to one service are under way, and of those
// how many are late; kept while one is under way or a caller waits for a slot.
struct ServiceCalls {
    int32_t under_way = 0;
    int32_t late = 0;
    int32_t waiting = 0;
};
using ServiceCallsMap = std::map<std::string, ServiceCalls, std::less<>>;

// A call handed to a worker, shared by the caller and the worker.
class WorkerJob {
public:
    virtual ~WorkerJob() = default;
    // On the worker: the call itself, into storage of the job's own.
    virtual void run() = 0;
    // On the worker, after run(), when the caller gave up waiting.
    virtual void ended_late() = 0;

private:
    friend class WorkerPool;
    enum class State { waiting, running, done, abandoned };
    Mutex lock_;
    ConditionVariable changed_;
    State state_ = State::waiting;
    ServiceCallsMap::iterator service_;  // its service's count, while it holds a slot
};

// How worker threads are started: `start` runs `loop(pool)` on a new thread
// and answers false when no thread can be made.
struct WorkerHost {
    bool (*start)(void (*loop)(void* pool), void* pool) = nullptr;
};

class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;
    // Not made: not_made_in_time, no slot came free before the deadline;
    // service_late, all the slots of its service are held by late calls;
    // all_late, all the slots of the process are.
    enum class Outcome { done, timed_out, no_worker, not_made_in_time, service_late, all_late };

    // An idle worker ends after this long without a job.
    static constexpr std::chrono::milliseconds kIdleLinger{1000};

    explicit WorkerPool(WorkerHost host, int32_t most_per_service = kMostCallsPerService,
                        int32_t most_under_way = kMostCallsUnderWay)
        : host_(host), most_per_service_(most_per_service), most_under_way_(most_under_way) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Takes a slot of `service` and of the process (waiting for them until
    // the deadline), hands the job to an idle worker, or a new one, and waits
    // until it is done or the deadline passes. After timed_out the job is the
    // worker's, which calls ended_late() once run() returns.
    Outcome run(const std::shared_ptr<WorkerJob>& job, std::string_view service, Clock::time_point deadline);

    // Calls that timed out and have not ended yet.
    int32_t late_calls();
    // Whether all the slots of `service` are held by late calls.
    bool service_late(std::string_view service);

    // The body of every worker thread; returns when the worker ends.
    static void worker_loop(void* pool);

private:
    void execute(WorkerJob& job);
    // A job with a slot is over, or was never posted; late tells whether its
    // caller gave up.
    void free_slot(WorkerJob& job, bool late);
    // Forgets a service's count once nothing holds it.
    void drop_if_unused(ServiceCallsMap::iterator service);

    WorkerHost host_;
    const int32_t most_per_service_;
    const int32_t most_under_way_;
    Mutex lock_;
    ConditionVariable job_posted_;
    ConditionVariable slots_changed_;
    std::deque<std::shared_ptr<WorkerJob>> posted_;  // jobs no worker has taken yet
    ServiceCallsMap services_;
    size_t idle_ = 0;           // workers waiting for a job
    int32_t under_way_ = 0;     // jobs holding a slot: posted, running or late
    int32_t late_ = 0;          // of those, the ones whose caller gave up
    int32_t slot_waiters_ = 0;  // callers waiting for a slot
};

// The process's pool, its threads made by the platform.
WorkerPool& process_workers();

}  // namespace vesperline
