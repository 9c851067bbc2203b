// vexa serve's lanes of workers: an instance's input runs one job at a time
// in order, beside at most kCalls of its other calls; a lane whose workers
// are all held holds up no other; the queue, the waits and the workers of
// all lanes are bounded. Every wait for a job is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lanes.h"

using vexa_serve::Admitted;
using vexa_serve::Lanes;
using vexa_serve::Work;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Jobs that count themselves while they run and wait for open() to end.
class Held {
public:
    std::function<void()> job() {
        return [this] {
            std::unique_lock<std::mutex> hold(lock_);
            ++running_;
            ++started_;
            changed_.notify_all();
            changed_.wait_for(hold, kBound, [&] { return open_; });
            --running_;
            ++ended_;
            changed_.notify_all();
        };
    }
    void open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits, bounded, until `count(started, running, ended)` holds.
    bool until(const std::function<bool(int, int, int)>& count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, kBound, [&] { return count(started_, running_, ended_); });
    }
    int running() {
        std::lock_guard<std::mutex> hold(lock_);
        return running_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int running_ = 0, started_ = 0, ended_ = 0;
};

}  // namespace

TEST(Lanes, InputRunsOneJobAtATimeInTheOrderItCame) {
    Lanes lanes;
    std::mutex lock;
    std::condition_variable done;
    std::vector<int> order;
    std::atomic<int> running{0}, most{0};
    constexpr int kJobs = Lanes::kQueued;
    for (int i = 0; i < kJobs; ++i)
        ASSERT_EQ(lanes.run(0, Work::input,
                            [&, i] {
                                const int now = ++running;
                                most = std::max(most.load(), now);
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                --running;
                                std::lock_guard<std::mutex> hold(lock);
                                order.push_back(i);
                                done.notify_all();
                            }),
                  Admitted::yes);
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(done.wait_for(hold, kBound, [&] { return order.size() == kJobs; }));
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(most.load(), 1);
}

TEST(Lanes, CallsRunBesideTheInputUpToTheBoundEvenWhenAWorkerWasIdle) {
    Lanes lanes;
    // A worker that has run a job and waits for the next: the burst below
    // must still get a worker for each of its jobs.
    Held warm;
    warm.open();
    ASSERT_EQ(lanes.run(3, Work::call, warm.job()), Admitted::yes);
    ASSERT_TRUE(warm.until([](int, int, int ended) { return ended == 1; }));

    Held held;
    ASSERT_EQ(lanes.run(3, Work::input, held.job()), Admitted::yes);
    ASSERT_EQ(lanes.run(3, Work::input, held.job()), Admitted::yes);
    for (int i = 0; i < Lanes::kCalls + 2; ++i)
        ASSERT_EQ(lanes.run(3, Work::call, held.job()), Admitted::yes);
    EXPECT_TRUE(held.until([](int, int running, int) { return running == 1 + Lanes::kCalls; }))
        << held.running() << " running";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(held.running(), 1 + Lanes::kCalls) << "the second input or a call beyond the bound started";
    held.open();
    EXPECT_TRUE(held.until([](int, int, int ended) { return ended == 2 + Lanes::kCalls + 2; }));
}

TEST(Lanes, ALaneWhoseWorkersAreAllHeldHoldsUpNoOther) {
    Lanes lanes;
    Held hung;
    ASSERT_EQ(lanes.run(1, Work::input, hung.job()), Admitted::yes);
    for (int i = 0; i < Lanes::kCalls + 8; ++i)
        ASSERT_EQ(lanes.run(1, Work::call, hung.job()), Admitted::yes);
    // Every worker of lane 1 is held before the others are asked anything.
    ASSERT_TRUE(hung.until([](int, int running, int) { return running == 1 + Lanes::kCalls; }))
        << hung.running() << " running";
    Held healthy;
    healthy.open();
    ASSERT_EQ(lanes.run(0, Work::call, healthy.job()), Admitted::yes);
    ASSERT_EQ(lanes.run(0, Work::input, healthy.job()), Admitted::yes);
    ASSERT_EQ(lanes.run(Lanes::kGeneral, Work::call, healthy.job()), Admitted::yes);
    EXPECT_TRUE(healthy.until([](int, int, int ended) { return ended == 3; }));
    // The hung lane's workers may still be starting: each of its bound gets one.
    EXPECT_TRUE(hung.until([](int, int running, int) { return running == 1 + Lanes::kCalls; }))
        << hung.running() << " running";
    hung.open();
    EXPECT_TRUE(hung.until([](int, int, int ended) { return ended == 1 + Lanes::kCalls + 8; }));
}

TEST(Lanes, TheQueueAndTheWaitsAreBounded) {
    Lanes lanes;
    Held held;
    for (int i = 0; i < Lanes::kCalls; ++i) ASSERT_EQ(lanes.run(0, Work::call, held.job()), Admitted::yes);
    ASSERT_TRUE(held.until([](int started, int, int) { return started == Lanes::kCalls; }));
    for (int i = 0; i < Lanes::kQueued; ++i) ASSERT_EQ(lanes.run(0, Work::call, held.job()), Admitted::yes);
    EXPECT_EQ(lanes.run(0, Work::call, held.job()), Admitted::queue_full);
    EXPECT_EQ(lanes.run(0, Work::input, held.job()), Admitted::queue_full);
    // A stream's next frame is bounded by the streams, not by the queue.
    EXPECT_EQ(lanes.run(0, Work::call, held.job(), false), Admitted::yes);

    for (int i = 0; i < Lanes::kWaits; ++i) ASSERT_EQ(lanes.run(1, Work::wait, held.job()), Admitted::yes);
    EXPECT_EQ(lanes.run(1, Work::wait, held.job()), Admitted::waits_full);
    EXPECT_EQ(lanes.run(1, Work::call, held.job()), Admitted::yes);
    held.open();
    EXPECT_TRUE(held.until(
        [](int, int, int ended) { return ended == Lanes::kCalls + Lanes::kQueued + 1 + Lanes::kWaits + 1; }));
    // Once the waits have ended, waits are taken again.
    Held after;
    after.open();
    EXPECT_EQ(lanes.run(1, Work::wait, after.job()), Admitted::yes);
    EXPECT_TRUE(after.until([](int, int, int ended) { return ended == 1; }));
}

TEST(Lanes, TheWorkersOfAllLanesAreBounded) {
    Lanes lanes;
    Held held;
    int jobs = 0;
    int32_t refused_lane = -1;
    // Each lane's input and calls, lane after lane, until the workers run out.
    for (int32_t lane = 0; lane < Lanes::kThreads && refused_lane < 0; ++lane)
        for (int i = 0; i <= Lanes::kCalls; ++i) {
            const Admitted admitted = lanes.run(lane, i == 0 ? Work::input : Work::call, held.job());
            if (admitted == Admitted::no_worker) {
                refused_lane = lane;
                break;
            }
            ASSERT_EQ(admitted, Admitted::yes);
            ++jobs;
        }
    ASSERT_GE(refused_lane, 0);
    EXPECT_TRUE(held.until([&](int started, int, int) { return started == Lanes::kThreads; }));
    EXPECT_EQ(held.running(), Lanes::kThreads);
    // A lane that has a worker queues what it gets meanwhile.
    EXPECT_EQ(lanes.run(0, Work::call, held.job()), Admitted::yes);
    held.open();
    EXPECT_TRUE(held.until([&](int, int, int ended) { return ended == jobs + 1; }));
    // A worker ends once its job has and none is left for it, so the lane
    // that found none gets one.
    Held after;
    after.open();
    const auto end = std::chrono::steady_clock::now() + kBound;
    Admitted admitted = Admitted::no_worker;
    while (admitted == Admitted::no_worker && std::chrono::steady_clock::now() < end) {
        admitted = lanes.run(refused_lane, Work::call, after.job());
        if (admitted == Admitted::no_worker) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(admitted, Admitted::yes);
    EXPECT_TRUE(after.until([](int, int, int ended) { return ended == 1; }));
}
