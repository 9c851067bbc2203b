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
    std::atomic<int32_t> late_calls{0};  // calls that timed out and have not come back yet
    // The connection's last input call on a worker: the next one is made only
    // once that one, when late, has come back, so that a release sent after
    // a press that timed out never overtakes it.
    Mutex input_lock;
    std::weak_ptr<WorkerJob> last_input;
};

// Once this many calls of one connection have timed out without coming back,
// further calls fail at once rather than add to them.
inline constexpr int32_t kMostLateCalls = 4;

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
    enum class Outcome { done, timed_out, no_worker };

    // An idle worker ends after this long without a job.
    static constexpr std::chrono::milliseconds kIdleLinger{1000};

    explicit WorkerPool(WorkerHost host) : host_(host) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands the job to an idle worker, or a new one, and waits until it is
    // done or the deadline passes. After timed_out the job is the worker's,
    // which calls ended_late() once run() returns.
    Outcome run(const std::shared_ptr<WorkerJob>& job, Clock::time_point deadline);

    // The body of every worker thread; returns when the worker ends.
    static void worker_loop(void* pool);

private:
    static void execute(WorkerJob& job);

    WorkerHost host_;
    Mutex lock_;
    ConditionVariable job_posted_;
    std::deque<std::shared_ptr<WorkerJob>> posted_;  // jobs no worker has taken yet
    size_t idle_ = 0;                                // workers waiting for a job
};

// The process's pool, its threads made by the platform.
WorkerPool& process_workers();

}  // namespace vesperline
