// The connection registry driven from several threads at once: snapshots
// racing removal, lookups by name racing registration, and handles issued to
// many threads. These tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "connection/registry.h"

namespace vesperline {
namespace {

// Reader threads in the first two tests, which add one more thread, numbered kThreads, to do the
// removing or registering; the last test uses just these four.
constexpr int kThreads = 4;

// Counts the release steps of every record through its renderer_binding.
void count_release(const ConnectionRecord& record) {
    ++*static_cast<std::atomic<int>*>(record.renderer_binding);
}

std::string name_of(int i) { return "ginstance-" + std::to_string(i); }

// Width i and height 2 * i tie both fields to the name: for i = 7, ginstance-7 is 7 by 14. A
// reader that knows the handle can thus tell a mixed or wrong record.
SharedConnection connection(int i, std::atomic<int>& releases) {
    ConnectionRecord record;
    record.instance_name = name_of(i);
    record.renderer_binding = &releases;
    record.display_width = i;
    record.display_height = 2 * i;
    return make_connection(std::move(record), count_release);
}

// Runs body(0) to body(count - 1), one thread each, and returns after all have ended, so callers
// read the results without further locking. Each thread gets its own copy of `body`; what they
// share is what the lambda captures by reference.
template <class Body>
void on_threads(int count, Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

TEST(RegistryThreads, SnapshotsRacingRemovalSeeTheWholeRecordOrNothing) {
    constexpr int kConnections = 200;
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    // Handle h holds connection h - 1.
    for (int i = 0; i < kConnections; ++i)
        ASSERT_TRUE(registry.register_connection(connection(i, releases)).stored);

    std::atomic<bool> removing{true};
    std::atomic<int> torn{0};
    on_threads(kThreads + 1, [&](int t) {
        if (t == kThreads) {
            for (int32_t handle = 1; handle <= kConnections; ++handle)
                EXPECT_TRUE(registry.remove_connection(handle));
            removing = false;
            return;
        }
        // A linear congruential step picks the handles; the arithmetic is unsigned, so it wraps
        // with defined results. Each reader starts at its own number: thread 0 takes handle 1,
        // then 12345 % 200 + 1 = 146. The loop ends once the remover clears the flag.
        for (uint32_t k = static_cast<uint32_t>(t); removing; k = k * 1103515245u + 12345u) {
            int32_t handle = static_cast<int32_t>(k % kConnections) + 1;
            SharedConnection held = registry.snapshot(handle);
            // Absent is a right answer here, as the handle may have been removed already; only a
            // record that is present gets checked.
            if (!held) continue;
            if (held->instance_name != name_of(handle - 1) || held->display_width != handle - 1 ||
                held->display_height != 2 * (handle - 1))
                ++torn;
        }
    });
    EXPECT_EQ(torn, 0);
    // Every connection is released exactly once, by whoever held it last.
    EXPECT_EQ(releases, kConnections);
    for (int32_t handle = 1; handle <= kConnections; ++handle) EXPECT_FALSE(registry.snapshot(handle));
}

TEST(RegistryThreads, LookupsByNameRacingRegistrationFindTheNameOrNothing) {
    constexpr int kConnections = 200;
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    std::atomic<bool> registering{true};
    std::atomic<int> wrong{0};
    on_threads(kThreads + 1, [&](int t) {
        if (t == kThreads) {
            for (int i = 0; i < kConnections; ++i)
                EXPECT_EQ(registry.register_connection(connection(i, releases)).handle, i + 1);
            registering = false;
            return;
        }
        std::vector<int32_t> seen(kConnections, 0);
        for (uint32_t k = static_cast<uint32_t>(t); registering; k = k * 1103515245u + 12345u) {
            int i = static_cast<int>(k % kConnections);
            int32_t found = registry.find_by_name(name_of(i));
            // Once found, a name stays found under its one handle.
            if ((found != 0 && found != i + 1) || (seen[i] != 0 && found != seen[i])) ++wrong;
            // Remembered per thread: ginstance-7 may go from 0 to 8, but a later 0 or another
            // number counts as wrong, as nothing is removed in this test.
            seen[i] = found;
            if (found == 0) continue;
            SharedConnection held = registry.snapshot(found);
            if (!held || held->instance_name != name_of(i)) ++wrong;
        }
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(releases, 0);
    for (int i = 0; i < kConnections; ++i) EXPECT_EQ(registry.find_by_name(name_of(i)), i + 1);
}

TEST(RegistryThreads, ThreadsRegisteringDistinctNamesGetDistinctConsecutiveHandles) {
    constexpr int kPerThread = 100;
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    // Sized before the threads start, so that each appends only to its own inner vector and none
    // moves the outer one.
    std::vector<std::vector<int32_t>> handles(kThreads);
    on_threads(kThreads, [&](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            auto registration = registry.register_connection(connection(t * kPerThread + i, releases));
            EXPECT_TRUE(registration.stored);
            handles[t].push_back(registration.handle);
        }
    });
    // One slot per possible handle, 1 to 400, with slot 0 unused. The range assertions below come
    // before the increment, since the handle is the index. A count of 1 in all 400 slots proves
    // that no number was given twice or skipped.
    std::vector<int> issued(kThreads * kPerThread + 1, 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            int32_t handle = handles[t][i];
            ASSERT_GE(handle, 1);
            ASSERT_LE(handle, kThreads * kPerThread);
            ++issued[handle];
            EXPECT_EQ(registry.find_by_name(name_of(t * kPerThread + i)), handle);
        }
    }
    for (int handle = 1; handle <= kThreads * kPerThread; ++handle) EXPECT_EQ(issued[handle], 1) << handle;
}

}  // namespace
}  // namespace vesperline
