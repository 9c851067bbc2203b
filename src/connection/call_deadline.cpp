#include "connection/call_deadline.h"

#include <algorithm>

namespace vesperline {

std::atomic<int32_t>& default_call_timeout() {
    static std::atomic<int32_t> timeout_ms{0};
    return timeout_ms;
}

WorkerPool::Outcome WorkerPool::run(const std::shared_ptr<WorkerJob>& job, Clock::time_point deadline) {
    bool start_one = false;
    {
        std::unique_lock<Mutex> hold(lock_);
        // The slot is taken and the job posted in one hold, so callers at once
        // never take more slots than there are.
        if (under_way_ >= most_under_way_) {
            ++slot_waiters_;
            const bool freed = slots_changed_.wait_until(
                hold, deadline, [&] { return under_way_ < most_under_way_ || late_ >= most_under_way_; });
            --slot_waiters_;
            if (!freed) return Outcome::not_made_in_time;
        }
        if (under_way_ >= most_under_way_) return Outcome::all_late;
        ++under_way_;
        posted_.push_back(job);
        start_one = idle_ < posted_.size();
    }
    job_posted_.notify_one();
    if (start_one && !host_.start(worker_loop, this)) {
        std::lock_guard<Mutex> hold(lock_);
        auto queued = std::find(posted_.begin(), posted_.end(), job);
        // Another worker may have taken it meanwhile; then it is waited for.
        if (queued != posted_.end()) {
            posted_.erase(queued);
            --under_way_;
            if (slot_waiters_ > 0) slots_changed_.notify_one();
            return Outcome::no_worker;
        }
    }
    std::unique_lock<Mutex> hold(job->lock_);
    if (job->changed_.wait_until(hold, deadline, [&] { return job->state_ == WorkerJob::State::done; }))
        return Outcome::done;
    job->state_ = WorkerJob::State::abandoned;
    bool waiters = false;
    {
        // Counted while the job's lock is held, before its worker can see it
        // abandoned and count it off.
        std::lock_guard<Mutex> slots(lock_);
        ++late_;
        waiters = slot_waiters_ > 0;
    }
    // Callers waiting for a slot fail at once when all are now late.
    if (waiters) slots_changed_.notify_all();
    return Outcome::timed_out;
}

int32_t WorkerPool::late_calls() {
    std::lock_guard<Mutex> hold(lock_);
    return late_;
}

void WorkerPool::free_slot(bool late) {
    bool waiters = false;
    {
        std::lock_guard<Mutex> hold(lock_);
        --under_way_;
        if (late) --late_;
        waiters = slot_waiters_ > 0;
    }
    if (waiters) slots_changed_.notify_one();
}

void WorkerJob::wait_while_late() {
    std::unique_lock<Mutex> hold(lock_);
    // As long as the call itself may take: a bound of a day between looks.
    while (!changed_.wait_for(hold, std::chrono::hours(24),
                              [&] { return over_ || state_ != State::abandoned; })) {
    }
}

void WorkerPool::execute(WorkerJob& job) {
    bool late = false;
    {
        std::lock_guard<Mutex> hold(job.lock_);
        // A call whose caller gave up before it began is not made.
        late = job.state_ == WorkerJob::State::abandoned;
        if (!late) job.state_ = WorkerJob::State::running;
    }
    if (!late) job.run();
    {
        std::lock_guard<Mutex> hold(job.lock_);
        late = job.state_ == WorkerJob::State::abandoned;
        if (!late) {
            job.state_ = WorkerJob::State::done;
            job.over_ = true;
            job.changed_.notify_all();
        }
    }
    if (!late) {
        free_slot(false);
        return;
    }
    job.ended_late();
    {
        std::lock_guard<Mutex> hold(job.lock_);
        job.over_ = true;
        job.changed_.notify_all();
    }
    free_slot(true);
}

void WorkerPool::worker_loop(void* raw_pool) {
    WorkerPool& pool = *static_cast<WorkerPool*>(raw_pool);
    for (;;) {
        std::shared_ptr<WorkerJob> job;
        {
            std::unique_lock<Mutex> hold(pool.lock_);
            ++pool.idle_;
            bool posted = pool.job_posted_.wait_for(hold, kIdleLinger, [&] { return !pool.posted_.empty(); });
            --pool.idle_;
            if (!posted) return;
            job = std::move(pool.posted_.front());
            pool.posted_.pop_front();
        }
        pool.execute(*job);
    }
}

}  // namespace vesperline
