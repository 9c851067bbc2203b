#include "connection/call_deadline.h"

#include <algorithm>

namespace vesperline {

std::atomic<int32_t>& default_call_timeout() {
    static std::atomic<int32_t> timeout_ms{0};
    return timeout_ms;
}

void LateInputs::went_late(Mark& mark, const std::string& service) {
    std::lock_guard<Mutex> hold(lock_);
    // Back already, before its caller got here: nothing is out.
    if (mark.back) return;
    mark.counted = service;
    ++out_[service];
}

void LateInputs::came_back(Mark& mark) {
    bool none = false;
    {
        std::lock_guard<Mutex> hold(lock_);
        mark.back = true;
        if (!mark.counted) return;
        const auto found = out_.find(*mark.counted);
        if (--found->second == 0) out_.erase(found);
        mark.counted.reset();
        none = out_.empty();
    }
    if (none) none_.notify_all();
}

std::vector<std::string> LateInputs::out() {
    std::lock_guard<Mutex> hold(lock_);
    std::vector<std::string> services;
    for (const auto& [service, calls] : out_) services.push_back(service);
    return services;
}

bool LateInputs::wait_until_none(Clock::time_point until, std::string& service) {
    std::unique_lock<Mutex> hold(lock_);
    if (none_.wait_until(hold, until, [&] { return out_.empty(); })) return true;
    service = out_.begin()->first;
    return false;
}

void LateInputs::wait_until_none() {
    std::unique_lock<Mutex> hold(lock_);
    // As long as the calls themselves may take: a bound of a day between looks.
    while (!none_.wait_for(hold, std::chrono::hours(24), [&] { return out_.empty(); })) {
    }
}

WorkerPool::Outcome WorkerPool::run(const std::shared_ptr<WorkerJob>& job, std::string_view service,
                                    Clock::time_point deadline) {
    bool start_one = false;
    {
        std::unique_lock<Mutex> hold(lock_);
        auto found = services_.find(service);
        if (found == services_.end()) found = services_.emplace(std::string(service), ServiceCalls()).first;
        ServiceCalls& calls = found->second;
        const auto full = [&] {
            return under_way_ >= most_under_way_ || calls.under_way >= most_per_service_;
        };
        const auto all_late = [&] { return calls.late >= most_per_service_ || late_ >= most_under_way_; };
        // The slot is taken and the job posted in one hold, so callers at once
        // never take more slots than there are.
        if (full() && !all_late()) {
            ++slot_waiters_;
            ++calls.waiting;
            slots_changed_.wait_until(hold, deadline, [&] { return !full() || all_late(); });
            --calls.waiting;
            --slot_waiters_;
        }
        if (full()) {
            const Outcome outcome = calls.late >= most_per_service_ ? Outcome::service_late
                                    : late_ >= most_under_way_      ? Outcome::all_late
                                                                    : Outcome::not_made_in_time;
            drop_if_unused(found);
            return outcome;
        }
        ++under_way_;
        ++calls.under_way;
        job->service_ = found;
        posted_.push_back(job);
        start_one = idle_ < posted_.size();
    }
    job_posted_.notify_one();
    if (start_one && !host_.start(worker_loop, this)) {
        std::unique_lock<Mutex> hold(lock_);
        auto queued = std::find(posted_.begin(), posted_.end(), job);
        // Another worker may have taken it meanwhile; then it is waited for.
        if (queued != posted_.end()) {
            posted_.erase(queued);
            hold.unlock();
            free_slot(*job, false);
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
        ++job->service_->second.late;
        waiters = slot_waiters_ > 0;
    }
    // Callers waiting for a slot fail at once when all of theirs are now late.
    if (waiters) slots_changed_.notify_all();
    return Outcome::timed_out;
}

int32_t WorkerPool::late_calls() {
    std::lock_guard<Mutex> hold(lock_);
    return late_;
}

bool WorkerPool::service_late(std::string_view service) {
    std::lock_guard<Mutex> hold(lock_);
    const auto found = services_.find(service);
    return found != services_.end() && found->second.late >= most_per_service_;
}

void WorkerPool::drop_if_unused(ServiceCallsMap::iterator service) {
    if (service->second.under_way == 0 && service->second.waiting == 0) services_.erase(service);
}

void WorkerPool::free_slot(WorkerJob& job, bool late) {
    bool waiters = false;
    {
        std::lock_guard<Mutex> hold(lock_);
        ServiceCalls& calls = job.service_->second;
        --under_way_;
        --calls.under_way;
        if (late) {
            --late_;
            --calls.late;
        }
        drop_if_unused(job.service_);
        waiters = slot_waiters_ > 0;
    }
    // Each waiter looks whether the slot is one of its service's.
    if (waiters) slots_changed_.notify_all();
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
            job.changed_.notify_all();
        }
    }
    if (late) job.ended_late();
    free_slot(job, late);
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
