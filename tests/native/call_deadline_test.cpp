// The worker pool of calls with a deadline, on threads of the standard
// library: a call back in time is done, a late one ends on its worker, one
// whose caller gave up before any worker took it is never made, no thread to
// be had is said so, and the late calls of one service fill its own slots,
// never another's. These tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <thread>

#include "connection/call_deadline.h"

namespace vesperline {
namespace {

using std::chrono::milliseconds;

std::atomic<bool> threads_refused{false};
bool start_thread(void (*loop)(void*), void* pool) {
    if (threads_refused) return false;
    std::thread(loop, pool).detach();
    return true;
}

struct SleepingJob : WorkerJob {
    explicit SleepingJob(milliseconds takes) : takes(takes) {}
    void run() override {
        std::this_thread::sleep_for(takes);
        ++runs;
    }
    void ended_late() override { ++late_ends; }
    milliseconds takes;
    std::atomic<int> runs{0}, late_ends{0};
};

WorkerPool::Clock::time_point in(milliseconds wait) { return WorkerPool::Clock::now() + wait; }

template <class Condition>
bool within(milliseconds wait, Condition condition) {
    auto until = in(wait);
    while (!condition() && WorkerPool::Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
    return condition();
}

// Never destroyed, as the process's is not: idle workers outlive the tests.
WorkerPool& pool = *new WorkerPool(WorkerHost{start_thread});

TEST(WorkerPool, ACallBackInTimeIsDoneAndALateOneEndsOnItsWorker) {
    auto quick = std::make_shared<SleepingJob>(milliseconds(0));
    EXPECT_EQ(pool.run(quick, "a", in(milliseconds(2000))), WorkerPool::Outcome::done);
    EXPECT_EQ(quick->runs.load(), 1);
    EXPECT_EQ(quick->late_ends.load(), 0);

    auto slow = std::make_shared<SleepingJob>(milliseconds(100));
    EXPECT_EQ(pool.run(slow, "a", in(milliseconds(10))), WorkerPool::Outcome::timed_out);
    EXPECT_TRUE(within(milliseconds(2000), [&] { return slow->late_ends.load() == 1; }));
    EXPECT_EQ(slow->runs.load(), 1);
}

TEST(WorkerPool, CallsAtOnceEachGetAWorker) {
    std::vector<std::thread> callers;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            auto job = std::make_shared<SleepingJob>(milliseconds(50));
            if (pool.run(job, "a", in(milliseconds(3000))) == WorkerPool::Outcome::done) ++done;
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(done.load(), 6);
}

TEST(WorkerPool, WithoutAThreadNothingRunsAndItSaysSo) {
    // Past the idle workers' linger, so that the pool must start one.
    std::this_thread::sleep_for(WorkerPool::kIdleLinger + milliseconds(200));
    threads_refused = true;
    auto job = std::make_shared<SleepingJob>(milliseconds(0));
    EXPECT_EQ(pool.run(job, "a", in(milliseconds(100))), WorkerPool::Outcome::no_worker);
    threads_refused = false;
    EXPECT_EQ(job->runs.load(), 0);
    EXPECT_EQ(pool.run(job, "a", in(milliseconds(2000))), WorkerPool::Outcome::done);
}

// Holds its worker until opened.
struct HeldJob : WorkerJob {
    void run() override {
        std::unique_lock<std::mutex> hold(lock);
        opened.wait_for(hold, std::chrono::seconds(10), [&] { return open; });
    }
    void ended_late() override { ++late_ends; }
    static std::mutex lock;
    static std::condition_variable opened;
    static bool open;
    std::atomic<int> late_ends{0};
};
std::mutex HeldJob::lock;
std::condition_variable HeldJob::opened;
bool HeldJob::open = false;

void open_held(bool open) {
    {
        std::lock_guard<std::mutex> hold(HeldJob::lock);
        HeldJob::open = open;
    }
    HeldJob::opened.notify_all();
}

TEST(WorkerPool, LateCallsFillOnlyTheirServicesSlotsAndThenThoseOfTheProcess) {
    // Never destroyed, as the process's own pool is: a late call may outlive the test.
    static WorkerPool& limited = *new WorkerPool(WorkerHost{start_thread}, 4, 8);
    open_held(false);
    // Callers at once never leave more late calls than their service's slots;
    // the others fail at once when all four are late, or find no slot in time.
    auto hang = [&](const char* service, int callers) {
        std::atomic<int> timed_out{0}, service_late{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < callers; ++i)
            threads.emplace_back([&] {
                auto job = std::make_shared<HeldJob>();
                switch (limited.run(job, service, in(milliseconds(100)))) {
                    case WorkerPool::Outcome::timed_out:
                        ++timed_out;
                        break;
                    case WorkerPool::Outcome::service_late:
                        ++service_late;
                        break;
                    default:
                        ++other;
                }
            });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(timed_out.load(), 4) << service;
        EXPECT_EQ(service_late.load() + other.load(), callers - 4) << service;
    };
    auto quick_call = [&](const char* service) {
        auto job = std::make_shared<SleepingJob>(milliseconds(0));
        return limited.run(job, service, in(milliseconds(2000)));
    };
    hang("hung", 40);
    EXPECT_EQ(limited.late_calls(), 4);
    auto start = WorkerPool::Clock::now();
    EXPECT_EQ(quick_call("hung"), WorkerPool::Outcome::service_late);
    EXPECT_LT(WorkerPool::Clock::now() - start, milliseconds(1000));
    // Another service is called as if none were late.
    EXPECT_EQ(quick_call("answering"), WorkerPool::Outcome::done);

    // A second hung service fills the process's slots: then no call is made.
    hang("hung too", 10);
    EXPECT_EQ(limited.late_calls(), 8);
    start = WorkerPool::Clock::now();
    EXPECT_EQ(quick_call("answering"), WorkerPool::Outcome::all_late);
    EXPECT_LT(WorkerPool::Clock::now() - start, milliseconds(1000));

    open_held(true);
    EXPECT_TRUE(within(milliseconds(5000), [&] { return limited.late_calls() == 0; }));
    for (const char* service : {"hung", "hung too", "answering"})
        EXPECT_EQ(quick_call(service), WorkerPool::Outcome::done) << service;
}

TEST(WorkerPool, ACallBeyondItsServicesSlotsWaitsForOneWithinItsDeadlineAndOtherServicesDoNot) {
    // Never destroyed, as the process's own pool is: a late call may outlive the test.
    static WorkerPool& limited = *new WorkerPool(WorkerHost{start_thread}, 1, 2);
    std::thread first([&] {
        auto job = std::make_shared<SleepingJob>(milliseconds(300));
        EXPECT_EQ(limited.run(job, "a", in(milliseconds(3000))), WorkerPool::Outcome::done);
    });
    std::this_thread::sleep_for(milliseconds(30));
    auto quick = std::make_shared<SleepingJob>(milliseconds(0));
    // No slot of its service before its deadline: not made.
    EXPECT_EQ(limited.run(quick, "a", in(milliseconds(20))), WorkerPool::Outcome::not_made_in_time);
    EXPECT_EQ(quick->runs.load(), 0);
    // A call to another service takes a slot of its own at once.
    auto other = std::make_shared<SleepingJob>(milliseconds(0));
    EXPECT_EQ(limited.run(other, "b", in(milliseconds(200))), WorkerPool::Outcome::done);
    EXPECT_EQ(other->runs.load(), 1);
    EXPECT_EQ(limited.run(quick, "a", in(milliseconds(3000))), WorkerPool::Outcome::done);
    EXPECT_EQ(quick->runs.load(), 1);
    first.join();
}

}  // namespace
}  // namespace vesperline
