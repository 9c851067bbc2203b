#include "lanes.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "instances.h"

namespace vexa_serve {

namespace {

// A worker with nothing to do for this long ends, and what its thread held
// (the buffers of its captures) with it.
constexpr std::chrono::seconds kIdleEnd{10};

constexpr int kThreadsPerLane = 1 + Lanes::kCalls;

}  // namespace

Lanes::Lanes() = default;

int32_t Lanes::lane_of(int32_t index) {
    return index >= 0 && index <= Instances::kMaxIndex ? index : kGeneral;
}

Lanes::~Lanes() {
    std::unique_lock<std::mutex> hold(lock_);
    stopping_ = true;
    for (auto& [index, lane] : lanes_) lane->wake.notify_all();
    ended_.wait(hold, [&] { return threads_ == 0; });
}

// The earliest job that may start: the earliest input when no input runs,
// any other while fewer than kCalls run.
std::deque<Lanes::Job>::iterator Lanes::first_to_start(Lane& lane) {
    return std::find_if(lane.waiting.begin(), lane.waiting.end(), [&](const Job& job) {
        return job.kind == Work::input ? !lane.input_running : lane.calls_running < kCalls;
    });
}

bool Lanes::runnable(Lane& lane) { return first_to_start(lane) != lane.waiting.end(); }

// A job that may start has a worker for it: an idle one woken, or a new one
// while the bounds allow. A worker that takes a job calls this again, so a
// burst of jobs gets its workers one after another even when it woke one.
void Lanes::staff(Lane& lane) {
    if (!runnable(lane)) return;
    if (lane.idle > 0) return lane.wake.notify_one();
    if (lane.threads >= kThreadsPerLane || threads_ >= kThreads) return;
    try {
        std::thread([this, &lane] { serve(lane); }).detach();
        ++lane.threads;
        ++threads_;
    } catch (const std::system_error&) {
        // No thread now: a worker of the lane that finishes takes the job.
    }
}

Admitted Lanes::run(int32_t index, Work kind, std::function<void()> job, bool bounded) {
    std::lock_guard<std::mutex> hold(lock_);
    std::unique_ptr<Lane>& slot = lanes_[index];
    if (!slot) slot = std::make_unique<Lane>();
    Lane& lane = *slot;
    if (bounded && lane.bounded_waiting >= kQueued) return Admitted::queue_full;
    if (kind == Work::wait && lane.waits >= kWaits) return Admitted::waits_full;
    lane.waiting.push_back({kind, std::move(job), bounded});
    staff(lane);
    if (lane.threads == 0) {
        // Every worker of the server is busy with other instances.
        lane.waiting.pop_back();
        return Admitted::no_worker;
    }
    lane.bounded_waiting += bounded ? 1 : 0;
    lane.waits += kind == Work::wait ? 1 : 0;
    return Admitted::yes;
}

// One worker of a lane: it takes the first job that may start, until it has
// been idle for kIdleEnd (or at once, when all lanes have their most workers).
void Lanes::serve(Lane& lane) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        const auto next = first_to_start(lane);
        if (next != lane.waiting.end()) {
            Job job = std::move(*next);
            lane.waiting.erase(next);
            lane.bounded_waiting -= job.bounded ? 1 : 0;
            if (job.kind == Work::input)
                lane.input_running = true;
            else
                ++lane.calls_running;
            staff(lane);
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
            continue;
        }
        // At the bound of all lanes' workers, none waits idle: a lane that
        // has none can have one as soon as any job has ended.
        if (stopping_ || threads_ >= kThreads) break;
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
