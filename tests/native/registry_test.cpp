// The connection registry: handles, names, and when a connection's
// resources are released.
#include "connection/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace vesperline {
namespace {

// The release steps count their runs through the record's renderer_binding,
// which the tests point at a counter.
void count_release(const ConnectionRecord& record) {
    // The binding is cast back to the counter type that connection() stored in it, so this step
    // fits only records whose binding points at a std::atomic<int>. The count is atomic because
    // the thread that drops the last owner runs the step, and the race test below drops owners on
    // two threads.
    ++*static_cast<std::atomic<int>*>(record.renderer_binding);
}

SharedConnection connection(std::string name, std::atomic<int>& releases) {
    ConnectionRecord record;
    record.instance_name = std::move(name);
    record.renderer_binding = &releases;
    record.display_width = 540;
    record.display_height = 960;
    record.display_rotation = 90.0f;
    return make_connection(std::move(record), count_release);
}

struct Registered {
    int32_t handle;
    bool stored;
};

// Only the handle and the flag are copied out, so the registration result and the caller's
// reference are gone on return. A rejected record has therefore been released by the time the
// caller looks at its counter.
Registered register_named(ConnectionRegistry& registry, std::string name, std::atomic<int>& releases) {
    auto registration = registry.register_connection(connection(std::move(name), releases));
    return {registration.handle, registration.stored};
}

// `actual` is evaluated once into r_, so a registration passed in happens a single time even
// though two fields are checked. The do/while makes the macro one statement, which the unbraced
// loop over names below relies on.
#define EXPECT_REGISTERED(actual, expected_handle, expected_stored) \
    do {                                                            \
        Registered r_ = (actual);                                   \
        EXPECT_EQ(r_.handle, expected_handle);                      \
        EXPECT_EQ(r_.stored, expected_stored);                      \
    } while (0)

TEST(Registry, HandlesStartAtOneAndFollowTheOrderOfRegistration) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", releases), 1, true);
    EXPECT_REGISTERED(register_named(registry, "ginstance-1", releases), 2, true);
    EXPECT_EQ(registry.find_by_name("ginstance-0"), 1);
    EXPECT_EQ(registry.find_by_name("ginstance-1"), 2);

    SharedConnection first = registry.snapshot(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->instance_name, "ginstance-0");
    EXPECT_EQ(first->display_width, 540);
    EXPECT_EQ(first->display_height, 960);
    EXPECT_EQ(first->display_rotation, 90.0f);
}

TEST(Registry, AStoredNameKeepsItsHandleAndUsesUpNoNumber) {
    ConnectionRegistry registry;
    std::atomic<int> stored_releases{0}, rejected_releases{0};
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", stored_releases), 1, true);
    // The rejected record is dropped on return, so its own release steps run.
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", rejected_releases), 1, false);
    EXPECT_EQ(rejected_releases, 1);
    EXPECT_EQ(stored_releases, 0);
    EXPECT_EQ(registry.snapshot(1)->renderer_binding, &stored_releases);

    // Getting 2 and not 3 shows that the rejected registration took no number.
    EXPECT_REGISTERED(register_named(registry, "ginstance-1", stored_releases), 2, true);
}

TEST(Registry, SnapshotOfAHandleNeverIssuedIsAbsentAndAddsNoEntry) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    register_named(registry, "ginstance-0", releases);
    for (int32_t handle :
         {0, -1, 2, 1000, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()})
        EXPECT_FALSE(registry.snapshot(handle)) << handle;
    // An entry made by a lookup would hold no record: the name search would
    // trip over it, and handle 2 would not take the next registration.
    EXPECT_EQ(registry.find_by_name("ginstance-1"), 0);
    EXPECT_REGISTERED(register_named(registry, "ginstance-1", releases), 2, true);
    ASSERT_TRUE(registry.snapshot(2));
    EXPECT_EQ(registry.snapshot(2)->instance_name, "ginstance-1");
    EXPECT_FALSE(registry.remove_connection(0));
    EXPECT_FALSE(registry.remove_connection(3));
}

TEST(Registry, NamesDifferingInCaseOrOneTrailingByteAreDifferentInstances) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    // The explicit length 12 keeps the trailing zero byte: the text before it is 11 characters,
    // and a string built from the literal alone would stop there and repeat the first name.
    const std::string names[] = {"ginstance-a", "ginstance-A", "ginstance-a ",
                                 std::string("ginstance-a\0", 12)};
    int32_t expected = 0;
    for (const std::string& name : names)
        EXPECT_REGISTERED(register_named(registry, name, releases), ++expected, true);
    expected = 0;
    for (const std::string& name : names) EXPECT_EQ(registry.find_by_name(name), ++expected);
    EXPECT_EQ(registry.find_by_name("ginstance-"), 0);
    EXPECT_EQ(registry.find_by_name(""), 0);
}

TEST(Registry, RemovedHandleIsNeverIssuedAgain) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", releases), 1, true);
    EXPECT_TRUE(registry.remove_connection(1));
    EXPECT_FALSE(registry.remove_connection(1));
    EXPECT_FALSE(registry.snapshot(1));
    EXPECT_EQ(registry.find_by_name("ginstance-0"), 0);
    // The removed name is free for use again, but under 2: a caller still holding 1 cannot reach
    // the new connection by it.
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", releases), 2, true);
}

TEST(Registry, ReleaseStepsRunOnceWhenTheRegistryIsTheLastOwner) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    register_named(registry, "ginstance-0", releases);
    EXPECT_EQ(releases, 0);
    // The local reference went away in register_named, so removal drops the last owner, and the
    // release has run by the time the call returns.
    EXPECT_TRUE(registry.remove_connection(1));
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(registry.remove_connection(1));
    EXPECT_EQ(releases, 1);
}

TEST(Registry, SnapshotHeldAcrossRemovalKeepsTheConnectionUntilDropped) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    register_named(registry, "ginstance-0", releases);
    SharedConnection first = registry.snapshot(1);
    SharedConnection second = registry.snapshot(1);
    ASSERT_TRUE(first && second);

    // Removal takes the handle and the name away at once, while the record stays readable through
    // the two snapshots. The count goes to 1 only when the second of them is reset.
    EXPECT_TRUE(registry.remove_connection(1));
    EXPECT_EQ(releases, 0);
    EXPECT_FALSE(registry.snapshot(1));
    EXPECT_EQ(registry.find_by_name("ginstance-0"), 0);
    EXPECT_EQ(first->instance_name, "ginstance-0");

    first.reset();
    EXPECT_EQ(releases, 0);
    second.reset();
    EXPECT_EQ(releases, 1);
}

// The release steps of this test look the registry up again, as a slow
// release on one thread and a snapshot on another would meet.
ConnectionRegistry* registry_under_release = nullptr;
std::atomic<int> lookups_during_release{0};
// Counts only if all three lookups see the registry as it is after the removal: handle 1 and its
// name gone, handle 2 still there. The entry must thus be out of the registry, and the lock free,
// before the release begins. The registry comes through a global because the step is handed only
// the record.
void look_up_during_release(const ConnectionRecord&) {
    if (!registry_under_release->snapshot(1) && registry_under_release->find_by_name("ginstance-0") == 0 &&
        registry_under_release->snapshot(2))
        ++lookups_during_release;
}

TEST(Registry, ReleaseStepsRunAfterTheLockIsLetGo) {
    ConnectionRegistry registry;
    registry_under_release = &registry;
    std::atomic<int> releases{0};
    ConnectionRecord record;
    record.instance_name = "ginstance-0";
    registry.register_connection(make_connection(std::move(record), look_up_during_release));
    register_named(registry, "ginstance-1", releases);

    // Under the lock the lookups would deadlock; the worker gets a bound.
    auto removal = std::async(std::launch::async, [&] { return registry.remove_connection(1); });
    // A future from std::async with launch::async waits for its thread in its destructor, so
    // returning from the test on a deadlock would hang as well. _Exit leaves without running
    // destructors; stdout is flushed first because _Exit need not do it.
    if (removal.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the release steps ran under the registry lock";
        std::fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_TRUE(removal.get());
    EXPECT_EQ(lookups_during_release, 1);
    EXPECT_EQ(releases, 0);
}

TEST(Registry, ExhaustedCounterIssuesNoFurtherHandle) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // The constructor argument counts as the last number issued, so kMax - 1 leaves exactly one
    // handle, kMax, to give.
    ConnectionRegistry registry(kMax - 1);
    std::atomic<int> releases{0};
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", releases), kMax, true);
    // No number is left: the answer is 0 with nothing stored, instead of an increment past the
    // int32_t maximum, which would overflow.
    EXPECT_REGISTERED(register_named(registry, "ginstance-1", releases), 0, false);
    EXPECT_EQ(registry.find_by_name("ginstance-1"), 0);
    EXPECT_FALSE(registry.snapshot(0));
    // A stored name is still found, and a removed handle is not given out again.
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", releases), kMax, false);
    EXPECT_TRUE(registry.remove_connection(kMax));
    EXPECT_REGISTERED(register_named(registry, "ginstance-0", releases), 0, false);
}

TEST(Registry, OfTwoThreadsRegisteringOneNameExactlyOneStores) {
    for (int round = 0; round < 300; ++round) {
        ConnectionRegistry registry;
        std::atomic<int> releases{0};
        std::atomic<bool> go{false};
        Registered results[2] = {};
        auto race = [&](int i) {
            // Built before the wait, so that only the registration is left to do when `go` is set
            // and the two calls are likelier to overlap.
            SharedConnection mine = connection("ginstance-0", releases);
            while (!go) std::this_thread::yield();
            auto registration = registry.register_connection(std::move(mine));
            results[i] = {registration.handle, registration.stored};
        };
        std::thread a(race, 0), b(race, 1);
        go = true;
        a.join();
        b.join();

        // Exactly one flag is set when the two differ. The loser still gets handle 1, the
        // winner's, and its own record has been released by the time its thread is joined.
        ASSERT_NE(results[0].stored, results[1].stored) << "round " << round;
        EXPECT_EQ(results[0].handle, 1);
        EXPECT_EQ(results[1].handle, 1);
        EXPECT_EQ(releases, 1) << "the loser's record is released, the winner's kept";
        EXPECT_EQ(registry.find_by_name("ginstance-0"), 1);
        EXPECT_FALSE(registry.snapshot(2));
    }
}

TEST(Registry, SharedConnectionsKeepTheOwnersResourcesUntilTheLastGoes) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    SharedConnection owner = connection("ginstance-0", releases);
    ConnectionRecord opened_record;
    opened_record.instance_name = "ginstance-0";
    opened_record.opened = true;
    // An opened connection that owns its resources is not stored beside another of the instance.
    SharedConnection fresh = make_connection(std::move(opened_record), nullptr);
    const int32_t classic = registry.register_connection(owner).handle;
    auto refused = registry.register_opened(fresh);
    EXPECT_REGISTERED((Registered{refused.handle, refused.stored}), 0, false);
    EXPECT_EQ(refused.owner, owner);
    refused.owner.reset();
    owner.reset();

    auto opened = registry.register_opened(share_connection(registry.find_instance("ginstance-0"), true, 0));
    ASSERT_TRUE(opened.stored);
    SharedConnection share = registry.snapshot(opened.handle);
    EXPECT_TRUE(share->opened);
    EXPECT_EQ(share->renderer_binding, &releases);
    EXPECT_NE(share->limits, nullptr);
    EXPECT_NE(share->pressed, nullptr);
    EXPECT_NE(share->regions, nullptr);
    share.reset();
    // A connect by name never finds an opened handle, and finds the instance through it.
    EXPECT_EQ(registry.find_by_name("ginstance-0"), classic);
    EXPECT_TRUE(registry.remove_connection(classic));
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(registry.find_by_name("ginstance-0"), 0);
    EXPECT_EQ(owner_of(registry.find_instance("ginstance-0"))->renderer_binding, &releases);
    EXPECT_TRUE(registry.remove_connection(opened.handle));
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(registry.find_instance("ginstance-0"), nullptr);
}

// A connect that built bindings of its own while an open registered the
// instance keeps no second owner: the instance has one owner of its name.
TEST(Registry, AConnectionThatOwnsItsBindingsIsNotStoredBesideAnOpenedOwner) {
    ConnectionRegistry registry;
    std::atomic<int> releases{0};
    ConnectionRecord opened_record;
    opened_record.instance_name = "ginstance-0";
    opened_record.opened = true;
    SharedConnection opened_owner = make_connection(std::move(opened_record), nullptr);
    const int32_t opened = registry.register_opened(opened_owner).handle;
    ASSERT_GT(opened, 0);

    auto late = registry.register_connection(connection("ginstance-0", releases));
    EXPECT_FALSE(late.stored);
    EXPECT_EQ(late.handle, 0);
    EXPECT_EQ(late.owner, opened_owner) << "whose bindings the connect shares instead";
    late.owner.reset();
    EXPECT_EQ(releases, 1) << "the late connection's own bindings go";
    EXPECT_EQ(registry.find_by_name("ginstance-0"), 0);
    EXPECT_EQ(registry.find_instance("ginstance-0"), opened_owner);
}

}  // namespace
}  // namespace vesperline
