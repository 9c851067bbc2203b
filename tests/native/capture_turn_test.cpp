// The capture turn on its own: turns over one TurnShared stand for processes,
// a small world of process ids and creation times for the system. Threads of
// two processes are never in the step together, and take turns fairly; a
// wait ends at its deadline naming the holder; a holder whose process ended
// is taken from at once (and one whose id went to a later process is not
// that process), a live one never; and a thread other than the one that took
// it may let it go. These tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/capture_turn.h"

namespace vesperline {
namespace {

using Clock = CaptureTurn::Clock;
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
    // The thread of a stopped entry does not come back from its next wait
    // until the entry is resumed, as a suspended thread does not.
    void stop(uint32_t entry) {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_[entry] = true;
    }
    void resume(uint32_t entry) {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_[entry] = false;
        changed_.notify_all();
    }
    bool stopped_in_wait(uint32_t entry, milliseconds within) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, within, [&] { return parked_[entry]; });
    }
    void wait(uint32_t entry, uint32_t id, uint64_t created, Clock::time_point until) override {
        std::unique_lock<std::mutex> hold(lock_);
        if (stopped_[entry]) {
            parked_[entry] = true;
            changed_.notify_all();
            changed_.wait(hold, [&] { return !stopped_[entry]; });
            parked_[entry] = false;
        }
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
    bool stopped_[kTurnMembers] = {};
    bool parked_[kTurnMembers] = {};
};

// The table entry of the process with that id.
uint32_t entry_of_process(const TurnShared& shared, uint32_t id) {
    for (uint32_t i = 0; i < kTurnMembers; ++i)
        if (shared.members[i].word.load() >> 32 == id) return i;
    return kTurnMembers;
}

struct Fixture {
    TurnShared shared{};
    World world;
    std::unique_ptr<CaptureTurn> process(uint32_t id, uint64_t created = 1000) {
        world.start(id, created);
        return std::make_unique<CaptureTurn>(&shared, world, id, created);
    }
};

Clock::time_point in(milliseconds wait) { return Clock::now() + wait; }

TEST(CaptureTurn, ThreadsOfTwoProcessesAreNeverInTheStepTogether) {
    Fixture f;
    auto first = f.process(11), second = f.process(22);
    std::atomic<int> inside{0}, overlaps{0}, steps{0};
    auto work = [&](CaptureTurn& turn) {
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(turn.acquire(in(milliseconds(10000))).taken);
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            inside.fetch_sub(1);
            ++steps;
            turn.release();
        }
    };
    std::vector<std::thread> threads;
    for (CaptureTurn* turn : {first.get(), first.get(), second.get(), second.get()})
        threads.emplace_back(work, std::ref(*turn));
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
TEST(CaptureTurn, TwoContendersTakeTurnsFairly) {
    for (bool same_process : {false, true}) {
        SCOPED_TRACE(same_process ? "two threads of one process" : "two processes");
        Fixture f;
        auto first = f.process(11), second = f.process(22);
        CaptureTurn& a = *first;
        CaptureTurn& b = same_process ? *first : *second;
        std::atomic<bool> stop{false};
        std::atomic<int> asked[2] = {{0}, {0}}, served[2] = {{0}, {0}};
        struct Turn {
            int who, others_ask;
        };
        std::vector<Turn> turns;  // written inside the turn only
        auto work = [&](CaptureTurn& turn, int who) {
            while (!stop) {
                ++asked[who];
                if (!turn.acquire(in(milliseconds(10000))).taken) continue;
                const int others = asked[1 - who].load();
                turns.push_back({who, others > served[1 - who].load() ? others : 0});
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                ++served[who];
                turn.release();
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

TEST(CaptureTurn, AWaitEndsAtItsDeadlineNamingTheHolder) {
    Fixture f;
    auto here = f.process(11), there = f.process(22);
    ASSERT_TRUE(there->acquire(in(milliseconds(100))).taken);

    CaptureTurn::Attempt other_process = here->acquire(in(milliseconds(50)));
    EXPECT_FALSE(other_process.taken);
    EXPECT_EQ(other_process.holder.process_id, 22u);
    EXPECT_FALSE(other_process.holder.this_process);

    // A second thread of the holding process waits at its gate.
    CaptureTurn::Attempt same_process;
    std::thread second([&] { same_process = there->acquire(in(milliseconds(50))); });
    second.join();
    EXPECT_FALSE(same_process.taken);
    EXPECT_EQ(same_process.holder.process_id, 22u);
    EXPECT_TRUE(same_process.holder.this_process);

    there->release();
    EXPECT_TRUE(here->acquire(in(milliseconds(100))).taken);
    here->release();
}

TEST(CaptureTurn, AHolderWhoseProcessEndsIsTakenFromAtOnceAndALiveOneNever) {
    for (bool in_step : {false, true}) {
        SCOPED_TRACE(in_step ? "ended in its step" : "ended holding the turn");
        Fixture f;
        auto waiter = f.process(11), holder = f.process(33);
        ASSERT_TRUE(holder->acquire(in(milliseconds(100))).taken);
        if (in_step) holder->begin_step();
        EXPECT_FALSE(waiter->acquire(in(milliseconds(60))).taken);

        CaptureTurn::Attempt attempt;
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
TEST(CaptureTurn, AnIdGivenToALaterProcessIsNotTheHolder) {
    Fixture f;
    {
        auto ended = f.process(33, 1000);
        ASSERT_TRUE(ended->acquire(in(milliseconds(100))).taken);
        ended->begin_step();
        // The process ends without a word: its entry leaves nothing behind.
        TurnShared left = {};
        std::memcpy(static_cast<void*>(&left), &f.shared, sizeof left);
        ended.reset();
        std::memcpy(static_cast<void*>(&f.shared), &left, sizeof left);
    }
    f.world.end(33);
    f.world.start(33, 2000);  // the same id, a later process

    auto waiter = f.process(11);
    const Clock::time_point start = Clock::now();
    CaptureTurn::Attempt attempt = waiter->acquire(in(milliseconds(10000)));
    EXPECT_TRUE(attempt.taken);
    EXPECT_TRUE(attempt.abandoned_step);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    waiter->release();

    // 63 more processes fit, the entry of the ended one among them.
    std::vector<std::unique_ptr<CaptureTurn>> others;
    for (uint32_t id = 100; id < 100 + kTurnMembers - 1; ++id) {
        others.push_back(f.process(id));
        EXPECT_TRUE(others.back()->entered()) << id;
    }
}

TEST(CaptureTurn, AFullTableTakesTheEntryOfAProcessThatEndedButNeverOfALiveOne) {
    Fixture f;
    std::vector<std::unique_ptr<CaptureTurn>> live;
    for (uint32_t id = 100; id < 100 + kTurnMembers; ++id) live.push_back(f.process(id));
    for (auto& turn : live) EXPECT_TRUE(turn->entered());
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
TEST(CaptureTurn, WaitsThatEndWhileTheTurnIsHandedOnLeaveItSound) {
    Fixture f;
    auto first = f.process(11), second = f.process(22), third = f.process(33);
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<bool> stop{false};
    auto work = [&](CaptureTurn& turn, int wait_us) {
        while (!stop) {
            if (!turn.acquire(Clock::now() + std::chrono::microseconds(wait_us)).taken) continue;
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            inside.fetch_sub(1);
            turn.release();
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
    for (CaptureTurn* turn : {first.get(), second.get(), third.get()}) {
        EXPECT_TRUE(turn->acquire(in(milliseconds(1000))).taken);
        turn->release();
    }
}

TEST(CaptureTurn, AnotherThreadMayLetGoOfTheTurn) {
    Fixture f;
    auto turn = f.process(11);
    ASSERT_TRUE(turn->acquire(in(milliseconds(100))).taken);
    std::thread finisher([&] { turn->release(); });
    finisher.join();
    EXPECT_TRUE(turn->acquire(in(milliseconds(100))).taken);
    turn->release();
}

// A waiter that is stopped when the turn is handed to it: a wait that ends
// names it with the time since it was handed the turn (not its giver's); the
// others get the turn once it has not taken it for kTakeWithinMs, and while
// it stays stopped it is not handed the turn again. Once it runs, it finds
// that it lost the turn and waits again: it takes it only after the holder
// of the moment lets go.
TEST(CaptureTurn, AWaiterStoppedWhenHandedTheTurnIsPassedOverAndWaitsAgainOnceItRuns) {
    Fixture f;
    auto giver = f.process(11), stopped = f.process(22), other = f.process(33);
    ASSERT_TRUE(giver->acquire(in(milliseconds(100))).taken);
    const uint32_t stopped_entry = entry_of_process(f.shared, 22);
    f.world.stop(stopped_entry);
    std::atomic<bool> resumed_took{false};
    CaptureTurn::Attempt resumed;
    std::thread waiting([&] {
        resumed = stopped->acquire(in(milliseconds(30000)));
        resumed_took = true;
    });
    ASSERT_TRUE(f.world.stopped_in_wait(stopped_entry, milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(400));
    giver->release();

    CaptureTurn::Attempt short_wait = other->acquire(in(milliseconds(50)));
    EXPECT_FALSE(short_wait.taken);
    EXPECT_EQ(short_wait.holder.process_id, 22u);
    EXPECT_TRUE(short_wait.holder.not_taken);
    EXPECT_LT(short_wait.holder.held_ms, 300u);

    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(other->acquire(in(milliseconds(5000))).taken);
    const auto passed_after = Clock::now() - start;
    EXPECT_LT(passed_after, milliseconds(3000));
    other->release();
    // Five turns more, each of which would wait kTakeWithinMs if handed to it again.
    const Clock::time_point again = Clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(other->acquire(in(milliseconds(5000))).taken);
        other->release();
    }
    EXPECT_LT(Clock::now() - again, milliseconds(kTakeWithinMs * 2));

    ASSERT_TRUE(other->acquire(in(milliseconds(100))).taken);
    f.world.resume(stopped_entry);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(resumed_took.load()) << "two holders";
    other->release();
    waiting.join();
    EXPECT_TRUE(resumed.taken);
    stopped->release();
    EXPECT_EQ(static_cast<uint32_t>(f.shared.control.load()), 0u);
    std::printf("passed over after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(passed_after).count()));
}

// Processes that take turns without pause while one of them is stopped for
// 2 s in its wait: the turn is never held twice, none of the others waits
// as long as 1.5 s, and the stopped one takes turns again once it runs.
TEST(CaptureTurn, AWaiterStoppedAmongContendersNeverMakesTwoHoldersNorHoldsUpTheOthers) {
    Fixture f;
    std::vector<std::unique_ptr<CaptureTurn>> locks;
    for (uint32_t id : {11u, 22u, 33u, 44u}) locks.push_back(f.process(id));
    const uint32_t stopped_entry = entry_of_process(f.shared, 44);
    std::atomic<int> inside{0}, overlaps{0}, missed{0};
    std::atomic<int> turns[4] = {{0}, {0}, {0}, {0}};
    std::atomic<bool> stop{false}, stop_over{false};
    std::atomic<int> after_resume{0};
    auto work = [&](int who) {
        while (!stop) {
            if (!locks[who]->acquire(in(milliseconds(who == 3 ? 30000 : 1500))).taken) {
                ++missed;
                continue;
            }
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            inside.fetch_sub(1);
            ++turns[who];
            if (who == 3 && stop_over) ++after_resume;
            locks[who]->release();
        }
    };
    std::vector<std::thread> threads;
    for (int who = 0; who < 4; ++who) threads.emplace_back(work, who);
    std::this_thread::sleep_for(milliseconds(200));
    f.world.stop(stopped_entry);
    std::this_thread::sleep_for(milliseconds(2000));
    f.world.resume(stopped_entry);
    stop_over = true;
    std::this_thread::sleep_for(milliseconds(300));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(missed.load(), 0);
    EXPECT_GT(after_resume.load(), 0);
    for (int who = 0; who < 3; ++who) EXPECT_GT(turns[who].load(), 0) << who;
    EXPECT_EQ(static_cast<uint32_t>(f.shared.control.load()), 0u);
}

// A step is abandoned only while its renderer call may draw: not once
// end_step() said that it came back. The holder that takes it over learns
// how long ago it began and its mark; one that cannot settle it keeps it
// open for the next holder.
TEST(CaptureTurn, AStepIsAbandonedOnlyWhileItsCallMayDrawAndStaysOpenUntilSettled) {
    struct Case {
        const char* name;
        bool ended_step, kept_open;
    };
    const Case cases[] = {{"ended in its call", false, false},
                          {"ended after its call came back", true, false},
                          {"ended in its call, not settled by the next", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto ended = f.process(33), next = f.process(11), later = f.process(22);
        ASSERT_TRUE(ended->acquire(in(milliseconds(100))).taken);
        ended->begin_step(0xFEED);
        if (c.ended_step) ended->end_step();
        std::this_thread::sleep_for(milliseconds(100));
        f.world.end(33);
        CaptureTurn::Attempt taken = next->acquire(in(milliseconds(5000)));
        ASSERT_TRUE(taken.taken);
        EXPECT_EQ(taken.abandoned_step, !c.ended_step);
        if (taken.abandoned_step) {
            EXPECT_EQ(taken.holder.process_id, 33u);
            EXPECT_EQ(taken.step_mark, 0xFEEDu);
            EXPECT_GE(taken.step_age_ms, 90u);
        }
        if (c.kept_open) next->keep_step_open();
        next->release();
        CaptureTurn::Attempt after = later->acquire(in(milliseconds(5000)));
        ASSERT_TRUE(after.taken);
        EXPECT_EQ(after.abandoned_step, c.kept_open);
        if (c.kept_open) {
            EXPECT_EQ(after.step_mark, 0xFEEDu);
        }
        later->release();
        EXPECT_EQ(f.shared.step.load(), 0u);
    }
}

}  // namespace
}  // namespace vesperline
