// The frame lock on its own: two locks over one shared word stand for two
// processes, whose threads must never be in the step together; a holder
// that has ended is taken over from; a wait ends at its deadline; and a
// thread other than the one that took it may let it go. These tests also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connection/frame_lock.h"

namespace vesperline {
namespace {

using Clock = FrameLock::Clock;
using std::chrono::milliseconds;

std::atomic<uint32_t> ended_process{0};
bool ended(uint32_t process_id) { return process_id == ended_process.load(); }

FrameLockHost process(uint32_t id) { return FrameLockHost{id, ended}; }

Clock::time_point in(milliseconds wait) { return Clock::now() + wait; }

TEST(FrameLock, ThreadsOfTwoProcessesAreNeverInTheStepTogether) {
    std::atomic<uint32_t> word{0};
    FrameLock first(&word, process(11)), second(&word, process(22));
    std::atomic<int> inside{0}, overlaps{0}, steps{0};
    auto work = [&](FrameLock& lock) {
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(lock.acquire(in(milliseconds(10000))).outcome, FrameLock::Outcome::taken);
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            inside.fetch_sub(1);
            ++steps;
            lock.release();
        }
    };
    std::vector<std::thread> threads;
    for (FrameLock* lock : {&first, &first, &second, &second}) threads.emplace_back(work, std::ref(*lock));
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(steps.load(), 1200);
    EXPECT_EQ(word.load(), 0u);
}

TEST(FrameLock, AWaitEndsAtItsDeadlineNamingTheHolder) {
    std::atomic<uint32_t> word{0};
    FrameLock here(&word, process(11)), there(&word, process(22));
    ASSERT_EQ(there.acquire(in(milliseconds(100))).outcome, FrameLock::Outcome::taken);

    FrameLock::Attempt other_process = here.acquire(in(milliseconds(50)));
    EXPECT_EQ(other_process.outcome, FrameLock::Outcome::busy);
    EXPECT_EQ(other_process.holder, 22u);

    // A second thread of the holding process waits at its gate.
    FrameLock::Attempt same_process{FrameLock::Outcome::taken, 0};
    std::thread second([&] { same_process = there.acquire(in(milliseconds(50))); });
    second.join();
    EXPECT_EQ(same_process.outcome, FrameLock::Outcome::busy);
    EXPECT_EQ(same_process.holder, 22u);

    there.release();
    EXPECT_EQ(here.acquire(in(milliseconds(100))).outcome, FrameLock::Outcome::taken);
    here.release();
}

TEST(FrameLock, AHolderThatEndedIsTakenOverFromButALiveOneIsNot) {
    std::atomic<uint32_t> word{33};  // left by a process in the step
    FrameLock lock(&word, process(11));
    ended_process = 0;
    EXPECT_EQ(lock.acquire(in(milliseconds(60))).outcome, FrameLock::Outcome::busy);

    ended_process = 33;
    FrameLock::Attempt attempt = lock.acquire(in(milliseconds(1000)));
    EXPECT_EQ(attempt.outcome, FrameLock::Outcome::taken_over);
    EXPECT_EQ(attempt.holder, 33u);
    EXPECT_EQ(word.load(), 11u);
    lock.release();
    EXPECT_EQ(word.load(), 0u);
    ended_process = 0;
}

TEST(FrameLock, AnotherThreadMayLetGoOfTheStep) {
    std::atomic<uint32_t> word{0};
    FrameLock lock(&word, process(11));
    ASSERT_EQ(lock.acquire(in(milliseconds(100))).outcome, FrameLock::Outcome::taken);
    std::thread finisher([&] { lock.release(); });
    finisher.join();
    EXPECT_EQ(lock.acquire(in(milliseconds(100))).outcome, FrameLock::Outcome::taken);
    lock.release();
}

}  // namespace
}  // namespace vesperline
