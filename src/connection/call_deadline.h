// Calls with a deadline. A connection whose caller set a deadline makes each
// remote call on a worker thread and waits for it at most that long; a call
// that has not come back by then is left to its worker, which finishes it and
// drops what it brought, so the caller's thread is free and nothing the
// caller owns is written after its call returned. A connection without a
// deadline makes its calls on the caller's thread, as it always has.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/sync.h"

namespace vesperline {

// What a connection's calls are held to; shared by its record and by every
// call still running on a worker.
class WorkerJob;

struct CallLimits {
    std::atomic<int32_t> timeout_ms{0};  // 0: no deadline
    // The connection's last input call made on a worker: the next input call,
    // with a deadline or without, is made only once that one, when late, has
    // come back, so that a release sent after a press that timed out never
    // overtakes it.
    Mutex input_lock;
    std::weak_ptr<WorkerJob> last_input;
};

// At most this many calls with a deadline are under way at once in the
// process, late ones included; a call beyond them waits, within its own
// deadline, for one to end. Once all of them are late, a call with a
// deadline fails at once: threads and memory kept by late calls stay bounded
// however many handles and callers there are.
inline constexpr int32_t kMostCallsUnderWay = 32;

// The deadline that a connection gets when it is made (0 for none).
std::atomic<int32_t>& default_call_timeout();

// A call handed to a worker, shared by the caller and the worker.
class WorkerJob {
public:
    virtual ~WorkerJob() = default;
    // On the worker: the call itself, into storage of the job's own.
    virtual void run() = 0;
    // On the worker, after run(), when the caller gave up waiting.
    virtual void ended_late() = 0;

    // Returns once this job is over, or at once when its caller still waits
    // for it (or it came back in time).
    void wait_while_late();

private:
    friend class WorkerPool;
    enum class State { waiting, running, done, abandoned };
    Mutex lock_;
    ConditionVariable changed_;
    State state_ = State::waiting;
    bool over_ = false;  // run() and, when late, ended_late() have returned
};

// How worker threads are started: `start` runs `loop(pool)` on a new thread
// and answers false when no thread can be made.
struct WorkerHost {
    bool (*start)(void (*loop)(void* pool), void* pool) = nullptr;
};

class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;
    // not_made_in_time: no slot came free before the deadline; all_late: all
    // the slots are held by late calls. Neither made the call.
    enum class Outcome { done, timed_out, no_worker, not_made_in_time, all_late };

    // An idle worker ends after this long without a job.
    static constexpr std::chrono::milliseconds kIdleLinger{1000};

    explicit WorkerPool(WorkerHost host, int32_t most_under_way = kMostCallsUnderWay)
        : host_(host), most_under_way_(most_under_way) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Takes a slot (waiting for one until the deadline), hands the job to an
    // idle worker, or a new one, and waits until it is done or the deadline
    // passes. After timed_out the job is the worker's, which calls
    // ended_late() once run() returns.
    Outcome run(const std::shared_ptr<WorkerJob>& job, Clock::time_point deadline);

    // Calls that timed out and have not ended yet.
    int32_t late_calls();

    // The body of every worker thread; returns when the worker ends.
    static void worker_loop(void* pool);

private:
    void execute(WorkerJob& job);
    // A job with a slot is over; late tells whether its caller gave up.
    void free_slot(bool late);

    WorkerHost host_;
    const int32_t most_under_way_;
    Mutex lock_;
    ConditionVariable job_posted_;
    ConditionVariable slots_changed_;
    std::deque<std::shared_ptr<WorkerJob>> posted_;  // jobs no worker has taken yet
    size_t idle_ = 0;                                // workers waiting for a job
    int32_t under_way_ = 0;                          // jobs holding a slot: posted, running or late
    int32_t late_ = 0;                               // of those, the ones whose caller gave up
    int32_t slot_waiters_ = 0;                       // callers waiting for a slot
};

// The process's pool, its threads made by the platform.
WorkerPool& process_workers();

}  // namespace vesperline
