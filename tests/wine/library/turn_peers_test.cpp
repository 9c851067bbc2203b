// The capture turn among processes that do not run: a process that waits for
// the turn and is stopped (its threads suspended, as a debugger does) when
// the turn is handed to it holds up the captures of others only briefly, is
// named with its own time while it does, is not handed the turn again while
// it stays stopped, and once it runs waits again for a turn of its own.
#include <windows.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connected_instance.h"
#include "connection/capture_turn_section.h"

using namespace device_testing;

namespace {

constexpr char kInstanceVariable[] = "TURN_PEERS_INSTANCE";

std::string parents_instance() {
    char name[256] = {};
    GetEnvironmentVariableA(kInstanceVariable, name, sizeof name);
    return name;
}

HANDLE named_event(const std::string& tag) {
    return CreateEventA(nullptr, TRUE, FALSE, (parents_instance() + "." + tag).c_str());
}

// Waits for the capture turn, says when it took it, and lets go.
CHILD_CASE(waiter_of_the_turn) {
    vesperline::OpenedCaptureTurn opened = vesperline::open_capture_turn(parents_instance());
    CHILD_CHECK(opened.turn);
    CHILD_CHECK(opened.turn->acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(60)).taken);
    SetEvent(named_event("took"));
    opened.turn->release();
    return 0;
}

// The turn's shared section of an instance, mapped for reading.
class TurnView {
public:
    explicit TurnView(const std::string& instance)
        : mapping_(OpenFileMappingA(FILE_MAP_READ, FALSE, vesperline::turn_section_name(instance).c_str())),
          shared_(mapping_ ? static_cast<const vesperline::TurnShared*>(
                                 MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, sizeof(vesperline::TurnShared)))
                           : nullptr) {}
    ~TurnView() {
        if (shared_) UnmapViewOfFile(shared_);
        if (mapping_) CloseHandle(mapping_);
    }
    TurnView(const TurnView&) = delete;
    TurnView& operator=(const TurnView&) = delete;

    // The id of a process other than this one that waits for the turn, once
    // one does (0 when none does within `ms`).
    DWORD other_waiter(double ms) const {
        const uint64_t waiting = 3;
        const double end = testing_support::now_ms() + ms;
        while (shared_ && testing_support::now_ms() < end) {
            for (const vesperline::TurnMember& member : shared_->members) {
                const uint64_t word = member.word.load();
                const DWORD id = static_cast<DWORD>(word >> 32);
                if ((word & 0xFF) == waiting && id != GetCurrentProcessId()) return id;
            }
            Sleep(5);
        }
        return 0;
    }

private:
    HANDLE mapping_;
    const vesperline::TurnShared* shared_;
};

// Suspends or resumes every thread of a process, as a debugger stops it.
int suspend_threads(DWORD process_id, bool suspend) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process_id) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        if ((suspend ? SuspendThread(thread) : ResumeThread(thread)) != static_cast<DWORD>(-1)) ++count;
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

// The number that follows `before` in a line, or -1 when it has none.
long milliseconds_in(const std::string& line, const std::string& before) {
    const size_t at = line.find(before);
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + before.size());
}

}  // namespace

TEST(TurnPeers, AWaiterStoppedWhenHandedTheTurnHoldsUpOthersOnlyOnceAndWaitsAgainWhenItRuns) {
    ConnectedInstance device("turn_stopped", Script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    vesperline::OpenedCaptureTurn opened = vesperline::open_capture_turn(device.name);
    ASSERT_TRUE(opened.turn);
    vesperline::CaptureTurn& turn = *opened.turn;
    ASSERT_TRUE(turn.acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(1)).taken);
    const double held_from = testing_support::now_ms();

    HANDLE took = named_event("took");
    testing_support::ChildProcess waiter(
        [] {
            wchar_t self[MAX_PATH];
            GetModuleFileNameW(nullptr, self, MAX_PATH);
            return std::wstring(self);
        }(),
        {L"--child-case=waiter_of_the_turn"}, L"NUL", L"NUL");
    TurnView view(device.name);
    const DWORD waiter_id = view.other_waiter(30000);
    ASSERT_NE(waiter_id, 0u);
    ASSERT_GT(suspend_threads(waiter_id, true), 0);
    // This process has held the turn for 2 s when it hands it to the stopped one.
    Sleep(static_cast<DWORD>(std::max(0.0, 2000 - (testing_support::now_ms() - held_from))));
    turn.release();

    // A capture whose deadline ends first names the stopped process, with
    // the time since it was handed the turn.
    vexa_set_call_timeout(device.handle, 200);
    std::vector<uint8_t> pixels(kSectionSize);
    int32_t width = 0, height = 0;
    testing::internal::CaptureStderr();
    int32_t result = vexa_capture_display(device.handle, 0, kSectionSize, &width, &height, pixels.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, RESULT_TIMED_OUT);
    const std::string head = "vexa_capture_display: the capture turn of " + device.name +
                             " was not given within 200 ms: process " + std::to_string(waiter_id) +
                             " was handed it ";
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    const long named_ms = milliseconds_in(err, " was handed it ");
    EXPECT_GE(named_ms, 0) << err;
    EXPECT_LT(named_ms, 1500) << err;

    // Then the captures go through: the first once the stopped process has
    // not taken the turn for a while, the others at once, as the turn is not
    // handed to it again while it stays stopped.
    vexa_set_call_timeout(device.handle, 0);
    const double start = testing_support::now_ms();
    int whole = 0;
    double first_ms = 0;
    for (int i = 0; i < 10; ++i) {
        if (vexa_capture_display(device.handle, 0, kSectionSize, &width, &height, pixels.data()) != RESULT_OK)
            break;
        ++whole;
        if (i == 0) first_ms = testing_support::now_ms() - start;
    }
    const double all_ms = testing_support::now_ms() - start;
    EXPECT_EQ(whole, 10);
    // Each of the ten would wait kTakeWithinMs if it were handed the turn again.
    EXPECT_LT(all_ms, 10.0 * vesperline::kTakeWithinMs - 1000);
    std::printf(
        "with a waiter stopped when handed the turn: the first capture took %.0f ms, 10 took %.0f ms\n",
        first_ms, all_ms);

    // Resumed while this process holds the turn: it waits, and takes it
    // once this process lets go.
    ASSERT_TRUE(turn.acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(5)).taken);
    EXPECT_GT(suspend_threads(waiter_id, false), 0);
    EXPECT_EQ(WaitForSingleObject(took, 500), static_cast<DWORD>(WAIT_TIMEOUT)) << "two holders";
    turn.release();
    EXPECT_EQ(WaitForSingleObject(took, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(waiter.wait(30000), 0u);
    CloseHandle(took);
}
