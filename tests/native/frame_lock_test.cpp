// The capture turn on its own: locks over one TurnShared stand for processes,
// a small world of process ids and creation times for the system. Threads of
// two processes are never in the step together, and take turns fairly; a
// wait ends at its deadline naming the holder; a holder whose process ended
// is taken from at once (and one whose id went to a later process is not
// that process), a live one never; and a thread other than the one that took
// it may let it go. These tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/frame_lock.h"

namespace vesperline {
namespace {

using Clock = FrameLock::Clock;
using std::chrono::milliseconds;

// The processes that live, by id, with their creation times; and the wakes.
class World : public TurnHost {
public:
    void start(uint32_t id, uint64_t created) {
        std::lock_guard<std::mutex> hold(lock_);
        alive_[id] = created;
    }
    void end(uint32_t id) {
        std::lock_guard<std::mutex> hold(lock_);
        alive_.erase(id);
        changed_.notify_all();
    }
    Process process(uint32_t id, uint64_t created) override {
        std::lock_guard<std::mutex> hold(lock_);
        return state(id, created);
    }
    void wait(uint32_t entry, uint32_t id, uint64_t created, Clock::time_point until) override {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_until(hold, until,
                            [&] { return woken_[entry] || state(id, created) == Process::gone; });
        woken_[entry] = false;
    }
    void wake(uint32_t entry) override {
        std::lock_guard<std::mutex> hold(lock_);
        woken_[entry] = true;
        changed_.notify_all();
    }
    uint64_t now_ms() override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
    }

private:
    Process state(uint32_t id, uint64_t created) const {
        auto found = alive_.find(id);
        if (found == alive_.end()) return Process::gone;
        return created == 0 || found->second == created ? Process::alive : Process::gone;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint32_t, uint64_t> alive_;
    bool woken_[kTurnMembers] = {};
};

struct Fixture {
    TurnShared shared{};
    World world;
    std::unique_ptr<FrameLock> process(uint32_t id, uint64_t created = 1000) {
        world.start(id, created);
        return std::make_unique<FrameLock>(&shared, world, id, created);
    }
};

Clock::time_point in(milliseconds wait) { return Clock::now() + wait; }

TEST(FrameLock, ThreadsOfTwoProcessesAreNeverInTheStepTogether) {
    Fixture f;
    auto first = f.process(11), second = f.process(22);
    std::atomic<int> inside{0}, overlaps{0}, steps{0};
    auto work = [&](FrameLock& lock) {
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(lock.acquire(in(milliseconds(10000))).taken);
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            inside.fetch_sub(1);
            ++steps;
            lock.release();
        }
    };
    std::vector<std::thread> threads;
    for (FrameLock* lock : {first.get(), first.get(), second.get(), second.get()})
        threads.emplace_back(work, std::ref(*lock));
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(steps.load(), 1200);
    EXPECT_EQ(static_cast<uint32_t>(f.shared.control.load()), 0u);
}

// Two contenders, processes or threads of one, that ask for the turn again
// as soon as they let it go: the one that lets it go never takes it again
// ahead of the other waiting. Each notes, inside the turn, whether the other
// had asked and not yet been served, and which of its asks that was; the same
// ask still waiting across two turns of one contender is a waiter passed
// over. The turn is held long enough for the other to be waiting by its end,
// but when it was not scheduled at all (a busy machine), hence the tenth.
TEST(FrameLock, TwoContendersTakeTurnsFairly) {
    for (bool same_process : {false, true}) {
        SCOPED_TRACE(same_process ? "two threads of one process" : "two processes");
        Fixture f;
        auto first = f.process(11), second = f.process(22);
        FrameLock& a = *first;
        FrameLock& b = same_process ? *first : *second;
        std::atomic<bool> stop{false};
        std::atomic<int> asked[2] = {{0}, {0}}, served[2] = {{0}, {0}};
        struct Turn {
            int who, others_ask;
        };
        std::vector<Turn> turns;  // written inside the turn only
        auto work = [&](FrameLock& lock, int who) {
            while (!stop) {
                ++asked[who];
                if (!lock.acquire(in(milliseconds(10000))).taken) continue;
                const int others = asked[1 - who].load();
                turns.push_back({who, others > served[1 - who].load() ? others : 0});
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                ++served[who];
                lock.release();
            }
        };
        std::thread one(work, std::ref(a), 0), two(work, std::ref(b), 1);
        std::this_thread::sleep_for(milliseconds(500));
        stop = true;
        one.join();
        two.join();
        int contested = 0, passed_over = 0;
        for (size_t i = 0; i + 1 < turns.size(); ++i) {
            if (!turns[i].others_ask) continue;
            ++contested;
            if (turns[i + 1].who == turns[i].who && turns[i + 1].others_ask == turns[i].others_ask)
                ++passed_over;
        }
        EXPECT_GE(contested, 50) << turns.size() << " turns";
        EXPECT_LE(passed_over * 10, contested) << passed_over << " of " << contested << " contested turns";
    }
}

TEST(FrameLock, AWaitEndsAtItsDeadlineNamingTheHolder) {
    Fixture f;
    auto here = f.process(11), there = f.process(22);
    ASSERT_TRUE(there->acquire(in(milliseconds(100))).taken);

    FrameLock::Attempt other_process = here->acquire(in(milliseconds(50)));
    EXPECT_FALSE(other_process.taken);
    EXPECT_EQ(other_process.holder.process_id, 22u);
    EXPECT_FALSE(other_process.holder.this_process);

    // A second thread of the holding process waits at its gate.
    FrameLock::Attempt same_process;
    std::thread second([&] { same_process = there->acquire(in(milliseconds(50))); });
    second.join();
    EXPECT_FALSE(same_process.taken);
    EXPECT_EQ(same_process.holder.process_id, 22u);
    EXPECT_TRUE(same_process.holder.this_process);

    there->release();
    EXPECT_TRUE(here->acquire(in(milliseconds(100))).taken);
    here->release();
}

TEST(FrameLock, AHolderWhoseProcessEndsIsTakenFromAtOnceAndALiveOneNever) {
    for (bool in_step : {false, true}) {
        SCOPED_TRACE(in_step ? "ended in its step" : "ended holding the turn");
        Fixture f;
        auto waiter = f.process(11), holder = f.process(33);
        ASSERT_TRUE(holder->acquire(in(milliseconds(100))).taken);
        if (in_step) holder->begin_step();
        EXPECT_FALSE(waiter->acquire(in(milliseconds(60))).taken);

        FrameLock::Attempt attempt;
        Clock::time_point taken_at;
        std::thread waiting([&] {
            attempt = waiter->acquire(in(milliseconds(10000)));
            taken_at = Clock::now();
        });
        std::this_thread::sleep_for(milliseconds(50));
        const Clock::time_point ended_at = Clock::now();
        f.world.end(33);
        waiting.join();
        EXPECT_TRUE(attempt.taken);
        EXPECT_EQ(attempt.abandoned_step, in_step);
        EXPECT_EQ(attempt.holder.process_id, 33u);
        EXPECT_LT(taken_at - ended_at, milliseconds(2000));
        waiter->release();
        EXPECT_EQ(static_cast<uint32_t>(f.shared.control.load()), 0u);
    }
}

// The state that a process left when it ended in its step, its id since
// given to a process created later: the turn is taken at once, the step
// known as abandoned, and the entry is free for another process.
TEST(FrameLock, AnIdGivenToALaterProcessIsNotTheHolder) {
    Fixture f;
    {
        auto ended = f.process(33, 1000);
        ASSERT_TRUE(ended->acquire(in(milliseconds(100))).taken);
        ended->begin_step();
        // The process ends without a word: its lock leaves nothing behind.
        TurnShared left = {};
        std::memcpy(static_cast<void*>(&left), &f.shared, sizeof left);
        ended.reset();
        std::memcpy(static_cast<void*>(&f.shared), &left, sizeof left);
    }
    f.world.end(33);
    f.world.start(33, 2000);  // the same id, a later process

    auto waiter = f.process(11);
    const Clock::time_point start = Clock::now();
    FrameLock::Attempt attempt = waiter->acquire(in(milliseconds(10000)));
    EXPECT_TRUE(attempt.taken);
    EXPECT_TRUE(attempt.abandoned_step);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    waiter->release();

    // 63 more processes fit, the entry of the ended one among them.
    std::vector<std::unique_ptr<FrameLock>> others;
    for (uint32_t id = 100; id < 100 + kTurnMembers - 1; ++id) {
        others.push_back(f.process(id));
        EXPECT_TRUE(others.back()->entered()) << id;
    }
}

TEST(FrameLock, AFullTableTakesTheEntryOfAProcessThatEndedButNeverOfALiveOne) {
    Fixture f;
    std::vector<std::unique_ptr<FrameLock>> live;
    for (uint32_t id = 100; id < 100 + kTurnMembers; ++id) live.push_back(f.process(id));
    for (auto& lock : live) EXPECT_TRUE(lock->entered());
    auto one_more = f.process(500);
    EXPECT_FALSE(one_more->entered());
    EXPECT_FALSE(one_more->acquire(in(milliseconds(10))).taken);
    f.world.end(120);
    auto after_an_end = f.process(501);
    EXPECT_TRUE(after_an_end->entered());
    EXPECT_TRUE(after_an_end->acquire(in(milliseconds(100))).taken);
    after_an_end->release();
}

// Waiters whose deadlines end while the holder hands the turn on: the turn
// is never held twice, and never left with a waiter that has gone.
TEST(FrameLock, WaitsThatEndWhileTheTurnIsHandedOnLeaveItSound) {
    Fixture f;
    auto first = f.process(11), second = f.process(22), third = f.process(33);
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<bool> stop{false};
    auto work = [&](FrameLock& lock, int wait_us) {
        while (!stop) {
            if (!lock.acquire(Clock::now() + std::chrono::microseconds(wait_us)).taken) continue;
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            inside.fetch_sub(1);
            lock.release();
        }
    };
    std::thread a(work, std::ref(*first), 50), b(work, std::ref(*second), 100),
        c(work, std::ref(*third), 200);
    std::this_thread::sleep_for(milliseconds(400));
    stop = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(static_cast<uint32_t>(f.shared.control.load()), 0u);
    for (FrameLock* lock : {first.get(), second.get(), third.get()}) {
        EXPECT_TRUE(lock->acquire(in(milliseconds(1000))).taken);
        lock->release();
    }
}

TEST(FrameLock, AnotherThreadMayLetGoOfTheTurn) {
    Fixture f;
    auto lock = f.process(11);
    ASSERT_TRUE(lock->acquire(in(milliseconds(100))).taken);
    std::thread finisher([&] { lock->release(); });
    finisher.join();
    EXPECT_TRUE(lock->acquire(in(milliseconds(100))).taken);
    lock->release();
}

}  // namespace
}  // namespace vesperline
