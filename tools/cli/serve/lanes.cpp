#include "lanes.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

namespace vexa_serve {

namespace {

// A worker with nothing to do for this long ends, and what its thread held
// (the buffers of its captures) with it.
constexpr std::chrono::seconds kIdleEnd{10};

constexpr int kThreadsPerLane = 1 + Lanes::kCalls;

}  // namespace

struct Lanes::Job {
    Work kind;
    std::function<void()> run;
    bool bounded;
};

struct Lanes::Lane {
    std::deque<Job> waiting;  // in the order they came
    int bounded_waiting = 0;
    bool input_running = false;
    int calls_running = 0;
    int waits = 0;  // running or waiting
    int threads = 0;
    int idle = 0;
    std::condition_variable wake;
};

Lanes::Lanes() = default;

Lanes::~Lanes() {
    std::unique_lock<std::mutex> hold(lock_);
    stopping_ = true;
    for (auto& [index, lane] : lanes_) lane->wake.notify_all();
    ended_.wait(hold, [&] { return threads_ == 0; });
}

bool Lanes::runnable(const Lane& lane) const {
    for (const Job& job : lane.waiting)
        if (job.kind == Work::input ? !lane.input_running : lane.calls_running < kCalls) return true;
    return false;
}

Admitted Lanes::run(int32_t index, Work kind, std::function<void()> job, bool bounded) {
    std::lock_guard<std::mutex> hold(lock_);
    std::unique_ptr<Lane>& slot = lanes_[index];
    if (!slot) slot = std::make_unique<Lane>();
    Lane& lane = *slot;
    if (bounded && lane.bounded_waiting >= kQueued) return Admitted::queue_full;
    if (kind == Work::wait && lane.waits >= kWaits) return Admitted::waits_full;
    lane.waiting.push_back({kind, std::move(job), bounded});
    if (lane.idle > 0) {
        lane.wake.notify_all();
    } else if (lane.threads < kThreadsPerLane && threads_ < kThreads && runnable(lane)) {
        try {
            std::thread([this, &lane] { serve(lane); }).detach();
            ++lane.threads;
            ++threads_;
        } catch (const std::system_error&) {
            // No thread now: a worker of the lane that finishes takes it.
        }
    }
    if (lane.threads == 0) {
        // Every worker of the server is busy with other instances.
        lane.waiting.pop_back();
        return Admitted::no_worker;
    }
    lane.bounded_waiting += bounded ? 1 : 0;
    lane.waits += kind == Work::wait ? 1 : 0;
    return Admitted::yes;
}

// One worker of a lane: it takes the first job that may start (the earliest
// input when no input runs; a call while fewer than kCalls run), until it has
// been idle for kIdleEnd.
void Lanes::serve(Lane& lane) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        auto next = lane.waiting.end();
        for (auto it = lane.waiting.begin(); it != lane.waiting.end(); ++it)
            if (it->kind == Work::input ? !lane.input_running : lane.calls_running < kCalls) {
                next = it;
                break;
            }
        if (next != lane.waiting.end()) {
            Job job = std::move(*next);
            lane.waiting.erase(next);
            lane.bounded_waiting -= job.bounded ? 1 : 0;
            if (job.kind == Work::input)
                lane.input_running = true;
            else
                ++lane.calls_running;
            hold.unlock();
            try {
                job.run();
            } catch (...) {
                // The jobs answer their own failures; a worker outlives any.
            }
            job.run = nullptr;  // what it held goes before the lock is taken
            hold.lock();
            if (job.kind == Work::input)
                lane.input_running = false;
            else
                --lane.calls_running;
            lane.waits -= job.kind == Work::wait ? 1 : 0;
            // A finished input may let the next start on another idle worker.
            if (lane.idle > 0 && runnable(lane)) lane.wake.notify_one();
            continue;
        }
        if (stopping_) break;
        ++lane.idle;
        const bool woken = lane.wake.wait_for(hold, kIdleEnd, [&] { return stopping_ || runnable(lane); });
        --lane.idle;
        if (!woken && lane.waiting.empty()) break;
    }
    --lane.threads;
    --threads_;
    if (stopping_) ended_.notify_all();
}

}  // namespace vexa_serve
