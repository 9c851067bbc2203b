// Every frame a capture hands back as RESULT_OK is one whole frame of the
// display asked for: captures of one instance from several threads, displays
// and processes never mix their drawings, a frame that does not fit the
// section is a failure, and a holder of the capture turn that dies (also in
// the middle of its capture, also leaving its id to a later process), hangs or
// faults in its own buffer neither tears a frame nor hangs a caller. Two
// contenders take turns fairly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "connected_instance.h"
#include "connection/capture_turn_section.h"
#include "rpc/guard.h"

using namespace device_testing;
using testing_support::run_child;

namespace {

// The renderer of these tests fills every pixel of a frame with one value:
// its display in the top byte, its frame number below.
uint32_t mark(int32_t display_id, uint32_t frame) {
    return static_cast<uint32_t>(display_id & 0xFF) << 24 | (frame & 0xFFFFFF);
}

Script marking_script() {
    Script script;
    auto frames = std::make_shared<std::atomic<uint32_t>>(0);
    script.renderer = [frames](uint8_t* section, size_t size, int32_t, int32_t, int32_t display_id) {
        uint32_t value = mark(display_id, ++*frames);
        for (size_t i = 0; i + 4 <= size; i += 4) std::memcpy(section + i, &value, 4);
    };
    return script;
}

// True when every pixel holds the first one's mark and that mark is of the display.
bool whole_frame_of(const std::vector<uint8_t>& pixels, int32_t display_id) {
    uint32_t first;
    std::memcpy(&first, pixels.data(), 4);
    if (first >> 24 != static_cast<uint32_t>(display_id & 0xFF)) return false;
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
        if (std::memcmp(pixels.data() + i, &first, 4) != 0) return false;
    }
    return true;
}

struct Tally {
    std::atomic<int> frames{0};
    std::atomic<int> wrong{0};
};

// Captures `count` frames of the display, counting those that are not whole.
void capture_frames(int32_t handle, int32_t display_id, int count, Tally& tally) {
    std::vector<uint8_t> pixels(kSectionSize);
    for (int i = 0; i < count; ++i) {
        int32_t width = 0, height = 0;
        int32_t result =
            vexa_capture_display(handle, display_id, kSectionSize, &width, &height, pixels.data());
        ++tally.frames;
        if (result != RESULT_OK || !whole_frame_of(pixels, display_id)) ++tally.wrong;
    }
}

constexpr int kFramesPerThread = 150;
constexpr char kInstanceVariable[] = "FRAME_INTEGRITY_INSTANCE";

// The instance that the parent serves, connected from a child through an
// install directory of the child's own.
std::string parents_instance() {
    char name[256] = {};
    GetEnvironmentVariableA(kInstanceVariable, name, sizeof name);
    return name;
}

CHILD_CASE(frame_captures_from_a_second_process) {
    testing_support::InstallDir install;
    install.add_instance(0, parents_instance());
    int32_t handle = with_streams_silenced([&] { return vexa_connect(install.path().c_str(), 0); });
    CHILD_CHECK(handle > 0);
    Tally tally;
    capture_frames(handle, 1, kFramesPerThread, tally);
    return tally.wrong.load() == 0 ? 0 : 200 + std::min(tally.wrong.load(), 50);
}

// Takes the instance's capture turn and ends without letting go.
CHILD_CASE(capture_turn_holder_that_dies) {
    vesperline::OpenedCaptureTurn opened = vesperline::open_capture_turn(parents_instance());
    CHILD_CHECK(opened.turn);
    auto attempt = opened.turn->acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(5));
    CHILD_CHECK(attempt.taken);
    TerminateProcess(GetCurrentProcess(), 0);
    return 1;
}

HANDLE named_event(const std::string& tag) {
    return CreateEventA(nullptr, TRUE, FALSE, (parents_instance() + "." + tag).c_str());
}

// Takes the capture turn, says so, and keeps it until it is killed.
CHILD_CASE(turn_holder_that_hangs) {
    vesperline::OpenedCaptureTurn opened = vesperline::open_capture_turn(parents_instance());
    CHILD_CHECK(opened.turn);
    CHILD_CHECK(opened.turn->acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(5)).taken);
    opened.turn->begin_step();
    SetEvent(named_event("holding"));
    Sleep(60000);
    return 1;
}

// Captures display 1 until it is killed.
CHILD_CASE(display_one_captured_until_killed) {
    testing_support::InstallDir install;
    install.add_instance(0, parents_instance());
    int32_t handle = with_streams_silenced([&] { return vexa_connect(install.path().c_str(), 0); });
    CHILD_CHECK(handle > 0);
    std::vector<uint8_t> pixels(kSectionSize);
    for (;;) {
        int32_t width = 0, height = 0;
        vexa_capture_display(handle, 1, kSectionSize, &width, &height, pixels.data());
    }
}

// Who asked for a capture, seen by the renderer, which draws inside the turn.
// Each contender captures a display of its own (0 or 1) and counts the calls
// it began; the renderer counts what it drew for each and notes, with each
// drawing, whether the other contender had asked for a frame not yet drawn,
// and which of its calls that was.
struct Contenders {
    std::atomic<int32_t> begun[2];
};

struct Drawing {
    int32_t side;
    int32_t others_call;  // the other's call waiting for its frame, 0 when none
};

// A contender's loop: captures its display until `stop`, counting its calls.
void contend(int32_t handle, int32_t side, Contenders& contenders, const std::atomic<bool>& stop) {
    std::vector<uint8_t> pixels(kSectionSize);
    while (!stop) {
        int32_t width = 0, height = 0;
        ++contenders.begun[side];
        vexa_capture_display(handle, side, kSectionSize, &width, &height, pixels.data());
    }
}

// The renderer of the fairness tests: each drawing takes a few milliseconds,
// so that a contender spends nearly all its time in its call, and is noted.
struct TurnLog {
    std::atomic<Contenders*> contenders{nullptr};  // set once every contender is connected
    std::mutex lock;
    std::vector<Drawing> drawings;
    int32_t drawn[2] = {0, 0};

    Script script() {
        Script script = marking_script();
        script.on_capture = [this](const vesperline::wire::RendererCaptureRequest& capture) {
            Contenders* counts = contenders.load();
            if (!counts) return;  // a connect's own question
            const int32_t side = capture.display_id & 1, other = 1 - side;
            const int32_t begun = counts->begun[other].load();
            {
                std::lock_guard<std::mutex> hold(lock);
                ++drawn[side];
                drawings.push_back({side, begun > drawn[other] ? begun : 0});
            }
            Sleep(3);
        };
        return script;
    }

    // A turn is contested when the other contender was waiting for a frame as
    // it was drawn; it is passed over when the same contender then drew again
    // while that same call of the other was still waiting. A turn handed to
    // the longest waiter passes nobody over but when a contender was slower
    // to ask than a whole turn of the other (a preempted thread).
    void check(const char* what) {
        std::lock_guard<std::mutex> hold(lock);
        int contested[2] = {0, 0}, passed_over = 0;
        for (size_t i = 0; i + 1 < drawings.size(); ++i) {
            if (!drawings[i].others_call) continue;
            ++contested[drawings[i].side];
            if (drawings[i + 1].side == drawings[i].side &&
                drawings[i + 1].others_call == drawings[i].others_call)
                ++passed_over;
        }
        std::printf("%s: %d turns, %d and %d with the other waiting, %d passed a waiter over\n", what,
                    static_cast<int>(drawings.size()), contested[0], contested[1], passed_over);
        EXPECT_GE(contested[0], 25);
        EXPECT_GE(contested[1], 25);
        EXPECT_LE(passed_over * 10, contested[0] + contested[1]);
    }
};

constexpr char kContendersSection[] = ".contenders";

// Captures display 1 through a connection of its own, counting its calls in
// the section that the parent made, until the parent says stop.
CHILD_CASE(display_one_contended_until_stopped) {
    testing_support::InstallDir install;
    install.add_instance(0, parents_instance());
    int32_t handle = with_streams_silenced([&] { return vexa_connect(install.path().c_str(), 0); });
    CHILD_CHECK(handle > 0);
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (parents_instance() + kContendersSection).c_str());
    CHILD_CHECK(mapping != nullptr);
    auto* contenders =
        static_cast<Contenders*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Contenders)));
    CHILD_CHECK(contenders != nullptr);
    HANDLE stop_event = named_event("stop");
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        WaitForSingleObject(stop_event, 60000);
        stop = true;
    });
    SetEvent(named_event("ready"));
    CHILD_CHECK(WaitForSingleObject(named_event("go"), 30000) == WAIT_OBJECT_0);
    contend(handle, 1, *contenders, stop);
    watch.join();
    return 0;
}

// One capture of display 0 from a process of its own: 0 when whole.
CHILD_CASE(one_frame_from_another_process) {
    testing_support::InstallDir install;
    install.add_instance(0, parents_instance());
    int32_t handle = with_streams_silenced([&] { return vexa_connect(install.path().c_str(), 0); });
    CHILD_CHECK(handle > 0);
    Tally tally;
    capture_frames(handle, 0, 1, tally);
    return tally.wrong.load();
}

std::wstring this_program() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return self;
}

std::unique_ptr<testing_support::ChildProcess> child(const std::string& case_name) {
    return std::make_unique<testing_support::ChildProcess>(
        this_program(),
        std::vector<std::wstring>{L"--child-case=" + std::wstring(case_name.begin(), case_name.end())},
        L"NUL", L"NUL");
}

// A renderer that takes its time over display 1: it sets `asked` when asked,
// and begins to draw `late_ms` later, by when a capture of display 0 asked
// later may be done.
Script slow_marking_script(HANDLE asked, DWORD late_ms) {
    Script script = marking_script();
    script.on_capture = [asked, late_ms](const vesperline::wire::RendererCaptureRequest& capture) {
        if (capture.display_id != 1) return;
        SetEvent(asked);
        Sleep(late_ms);
    };
    return script;
}

// Frames of the display captured for `ms` by each of two threads, counted.
struct Counted {
    std::atomic<int> whole{0}, foreign{0}, failed{0};
};

void capture_counting(int32_t handle, int32_t display_id, Counted& counted) {
    std::vector<uint8_t> pixels(kSectionSize);
    int32_t width = 0, height = 0;
    int32_t result = vexa_capture_display(handle, display_id, kSectionSize, &width, &height, pixels.data());
    if (result != RESULT_OK)
        ++counted.failed;
    else if (whole_frame_of(pixels, display_id))
        ++counted.whole;
    else
        ++counted.foreign;
}

bool takes_every_exception(unsigned long) { return true; }

}  // namespace

TEST(FrameIntegrity, ThreadsCapturingOneDisplayOfOneHandleNeverGetATornFrame) {
    ConnectedInstance device("frames_threads", marking_script());
    ASSERT_GT(device.handle, 0);
    Tally tally;
    std::thread other([&] { capture_frames(device.handle, 0, kFramesPerThread, tally); });
    capture_frames(device.handle, 0, kFramesPerThread, tally);
    other.join();
    EXPECT_EQ(tally.wrong.load(), 0) << "of " << tally.frames.load();
}

TEST(FrameIntegrity, EachDisplayCapturedAtOnceGetsWholeFramesOfItsOwn) {
    ConnectedInstance device("frames_displays", marking_script());
    ASSERT_GT(device.handle, 0);
    Tally zero, one;
    std::thread other([&] { capture_frames(device.handle, 1, kFramesPerThread, one); });
    capture_frames(device.handle, 0, kFramesPerThread, zero);
    other.join();
    EXPECT_EQ(zero.wrong.load(), 0) << "of " << zero.frames.load();
    EXPECT_EQ(one.wrong.load(), 0) << "of " << one.frames.load();
}

TEST(FrameIntegrity, TwoProcessesCapturingOneInstanceNeverGetATornFrame) {
    ConnectedInstance device("frames_processes", marking_script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    Tally tally;
    std::atomic<bool> child_done{false};
    std::thread parent([&] {
        while (!child_done) capture_frames(device.handle, 0, 10, tally);
    });
    testing_support::ChildResult child = run_child("frame_captures_from_a_second_process");
    child_done = true;
    parent.join();
    EXPECT_EQ(child.exit_code, 0u) << child.err;
    EXPECT_EQ(tally.wrong.load(), 0) << "of " << tally.frames.load();
}

TEST(FrameIntegrity, AProcessThatDiesHoldingTheFrameIsTakenOverFrom) {
    ConnectedInstance device("frames_holder_dies", marking_script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    ASSERT_EQ(run_child("capture_turn_holder_that_dies").exit_code, 0u);
    Tally tally;
    capture_frames(device.handle, 0, 1, tally);
    EXPECT_EQ(tally.wrong.load(), 0);
}

TEST(FrameIntegrity, ACaptureWaitsForAHolderOnlyABoundedTimeAndSaysWhy) {
    ConnectedInstance device("frames_held", marking_script());
    ASSERT_GT(device.handle, 0);
    vesperline::OpenedCaptureTurn opened = vesperline::open_capture_turn(device.name);
    ASSERT_TRUE(opened.turn);
    ASSERT_TRUE(opened.turn->acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(1)).taken);

    testing::internal::CaptureStderr();
    int32_t width = -7, height = -7;
    std::vector<uint8_t> pixels(16, 0xEE);
    double start = testing_support::now_ms();
    int32_t result = vexa_capture_display(device.handle, 0, 16, &width, &height, pixels.data());
    double waited = testing_support::now_ms() - start;
    std::string err = testing::internal::GetCapturedStderr();
    opened.turn->release();

    EXPECT_EQ(result, RESULT_RPC_FAILED);
    EXPECT_EQ(width, -7);
    EXPECT_EQ(pixels, std::vector<uint8_t>(16, 0xEE));
    EXPECT_TRUE(device.take_requests().empty());
    EXPECT_EQ(err, "vexa_capture_display: the capture turn of " + device.name +
                       " was not given within 10000 ms: another capture of this process (" +
                       std::to_string(GetCurrentProcessId()) + ") has held it for " +
                       err.substr(err.rfind(" for ") + 5));
    EXPECT_NE(err.find(" ms\n"), std::string::npos) << err;
    std::printf("waited %.0f ms for the capture turn\n", waited);
    // Once let go, the next capture goes through.
    Tally tally;
    capture_frames(device.handle, 0, 1, tally);
    EXPECT_EQ(tally.wrong.load(), 0);
}

TEST(FrameIntegrity, AFrameLargerThanTheSectionIsAFailureThatSaysToConnectAgain) {
    struct Case {
        int32_t width, height;
        bool fits;
    };
    const Case cases[] = {
        {540, 960, true},    {960, 540, true},   {270, 480, true}, {541, 960, false},
        {1080, 1920, false}, {-540, 960, false}, {540, -1, false}, {65536, 16384, false},
    };
    ConnectedInstance device("frames_misfit", marking_script());
    ASSERT_GT(device.handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        device.update([&](Script& s) { s.claimed_size = {c.width, c.height}; });
        std::vector<uint8_t> pixels(kSectionSize, 0xEE);
        int32_t width = -7, height = -7;
        testing::internal::CaptureStderr();
        int32_t result = vexa_capture_display(device.handle, 0, kSectionSize, &width, &height, pixels.data());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        if (c.fits) {
            EXPECT_EQ(result, RESULT_OK);
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(result, RESULT_REJECTED);
        EXPECT_EQ(pixels, std::vector<uint8_t>(kSectionSize, 0xEE));
        EXPECT_EQ(err, "vexa_capture_display: the renderer drew a " + std::to_string(c.width) + "x" +
                           std::to_string(c.height) +
                           " frame, which does not fit the 540x960 frame section made at connect; connect "
                           "again\n");
    }
}

TEST(FrameIntegrity, AHolderThatHangsIsNamedWithinTheDeadlineAndItsEndFreesTheTurnAtOnce) {
    ConnectedInstance device("turn_hangs", marking_script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    HANDLE holding = named_event("holding");
    auto holder = child("turn_holder_that_hangs");
    ASSERT_EQ(WaitForSingleObject(holding, 30000), WAIT_OBJECT_0);

    vexa_set_call_timeout(device.handle, 500);
    std::vector<uint8_t> pixels(16, 0xEE);
    int32_t width = -7, height = -7;
    testing::internal::CaptureStderr();
    double start = testing_support::now_ms();
    int32_t result = vexa_capture_display(device.handle, 0, 16, &width, &height, pixels.data());
    double waited = testing_support::now_ms() - start;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, RESULT_TIMED_OUT);
    EXPECT_GE(waited, 450);
    EXPECT_LT(waited, 5000);
    const std::string head =
        "vexa_capture_display: the capture turn of " + device.name + " was not given within 500 ms: process ";
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    EXPECT_NE(err.find(" has held it for "), std::string::npos) << err;
    // The holder named is the child, never this process (whose id may also
    // be a number of milliseconds in the line).
    const std::string named = err.substr(std::min(head.size(), err.size()));
    EXPECT_NE(std::strtoul(named.c_str(), nullptr, 10), static_cast<unsigned long>(GetCurrentProcessId()))
        << err;
    EXPECT_EQ(err.find("(" + std::to_string(GetCurrentProcessId()) + ")"), std::string::npos) << err;

    // Killed in its step: the capture waiting behind it goes on at once,
    // with a whole frame of its own.
    vexa_set_call_timeout(device.handle, 0);
    std::thread killer([&] {
        Sleep(300);
        holder->kill();
    });
    start = testing_support::now_ms();
    Tally tally;
    capture_frames(device.handle, 0, 1, tally);
    waited = testing_support::now_ms() - start;
    killer.join();
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_LT(waited, 5000);
    std::printf("the capture behind a holder killed after 300 ms took %.0f ms\n", waited);
    CloseHandle(holding);
}

// What a process in its step leaves when it ends, its id now a live
// process's (this one, created at another time): the next capture takes
// the turn at once and hands back a whole frame of its own.
TEST(FrameIntegrity, StateLeftByAProcessWhoseIdWentToAnotherIsTakenOverAtOnce) {
    ConnectedInstance device("turn_stale", marking_script());
    ASSERT_GT(device.handle, 0);
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, vesperline::turn_section_name(device.name).c_str());
    ASSERT_NE(mapping, nullptr);
    auto* shared = static_cast<vesperline::TurnShared*>(
        MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(vesperline::TurnShared)));
    ASSERT_NE(shared, nullptr);
    const uint32_t entry = vesperline::kTurnMembers - 1, generation = 7, idle = 2;
    const uint32_t token = (entry + 1) | generation << 8;
    shared->members[entry].created = 12345;
    shared->members[entry].word = static_cast<uint64_t>(GetCurrentProcessId()) << 32 | generation << 8 | idle;
    shared->control = token;
    shared->step = token;

    double start = testing_support::now_ms();
    Tally tally;
    capture_frames(device.handle, 0, 3, tally);
    double waited = testing_support::now_ms() - start;
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(static_cast<uint32_t>(shared->control.load()), 0u);
    std::printf("3 captures after the stale state took %.0f ms\n", waited);
    UnmapViewOfFile(shared);
    CloseHandle(mapping);
}

// Also when the renderer draws for a killed holder long after the next
// capture could have begun.
TEST(FrameIntegrity, HoldersKilledInTheMiddleOfTheirCapturesLeaveNoFrameOfTheirsToAnother) {
    struct Case {
        const char* tag;
        DWORD late_ms;
        int rounds;
    };
    for (const Case& c : {Case{"turn_killed", 25, 12}, Case{"turn_killed_late", 1500, 12}}) {
        SCOPED_TRACE(c.late_ms);
        HANDLE asked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ConnectedInstance device(c.tag, slow_marking_script(asked, c.late_ms));
        ASSERT_GT(device.handle, 0);
        SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
        Counted zero;
        std::atomic<bool> done{false};
        std::thread parent([&] {
            while (!done) capture_counting(device.handle, 0, zero);
        });
        const double start = testing_support::now_ms();
        for (int round = 0; round < c.rounds; ++round) {
            ResetEvent(asked);
            auto killed = child("display_one_captured_until_killed");
            ASSERT_EQ(WaitForSingleObject(asked, 30000), WAIT_OBJECT_0);
            // In the middle of the renderer's call for it.
            Sleep(8 + round % 10);
            killed->kill();
        }
        // The last one's drawing, too, comes while display 0 is captured.
        Sleep(c.late_ms + 100);
        done = true;
        parent.join();
        CloseHandle(asked);
        EXPECT_EQ(zero.foreign.load(), 0) << "of " << zero.whole.load() + zero.foreign.load();
        EXPECT_GT(zero.whole.load(), c.rounds);
        std::printf(
            "drawn %lu ms late, %d holders killed in %.0f ms: display 0 had %d whole frames, %d foreign, "
            "%d failed\n",
            c.late_ms, c.rounds, testing_support::now_ms() - start, zero.whole.load(), zero.foreign.load(),
            zero.failed.load());
    }
}

// Two processes that always want the turn take it in turns: one that lets
// it go never takes it again ahead of the other waiting.
TEST(FrameIntegrity, TwoProcessesCapturingOneInstanceTakeTurnsFairly) {
    TurnLog log;
    ConnectedInstance device("turn_fair", log.script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Contenders),
                                        (device.name + kContendersSection).c_str());
    ASSERT_NE(mapping, nullptr);
    auto* contenders =
        static_cast<Contenders*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Contenders)));
    ASSERT_NE(contenders, nullptr);
    HANDLE ready = named_event("ready"), go = named_event("go"), stop_event = named_event("stop");
    auto other = child("display_one_contended_until_stopped");
    // Connected: from now on every capture is a contender's.
    ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
    log.contenders = contenders;
    SetEvent(go);
    std::atomic<bool> stop{false};
    std::thread timer([&] {
        Sleep(2000);
        stop = true;
        SetEvent(stop_event);
    });
    contend(device.handle, 0, *contenders, stop);
    timer.join();
    EXPECT_EQ(other->wait(30000), 0u);
    log.check("two processes, 2 s");
    CloseHandle(ready);
    CloseHandle(go);
    CloseHandle(stop_event);
    UnmapViewOfFile(contenders);
    CloseHandle(mapping);
}

TEST(FrameIntegrity, TwoThreadsCapturingOneInstanceTakeTurnsFairly) {
    Contenders contenders{};
    TurnLog log;
    ConnectedInstance device("turn_fair_threads", log.script());
    ASSERT_GT(device.handle, 0);
    log.contenders = &contenders;
    std::atomic<bool> stop{false};
    std::thread other(contend, device.handle, 1, std::ref(contenders), std::cref(stop));
    std::thread timer([&] {
        Sleep(1500);
        stop = true;
    });
    contend(device.handle, 0, contenders, stop);
    timer.join();
    other.join();
    log.check("two threads, 1.5 s");
}

// A buffer shorter than buffer_size: the access violation passes on to the
// caller's handler, which takes it (as ctypes or __except do), and the turn
// is let go on the way out: later captures, here and from another process,
// are served at once.
TEST(FrameIntegrity, AFaultInTheCallersBufferLetsGoOfTheTurn) {
    ConnectedInstance device("turn_fault", marking_script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    auto* base =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * system.dwPageSize, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(VirtualAlloc(base, system.dwPageSize, MEM_COMMIT, PAGE_READWRITE), nullptr);
    struct Call {
        int32_t handle;
        void* pixels;
    } call{device.handle, base};
    for (int time = 0; time < 2; ++time) {
        long code = vesperline::run_guarded(
            [](void* context) {
                auto& c = *static_cast<Call*>(context);
                int32_t width = 0, height = 0;
                vexa_capture_display(c.handle, 0, kSectionSize, &width, &height, c.pixels);
            },
            &call, vesperline::GuardActions{takes_every_exception, nullptr, nullptr});
        EXPECT_EQ(code, static_cast<long>(EXCEPTION_ACCESS_VIOLATION));
    }
    double start = testing_support::now_ms();
    Tally tally;
    capture_frames(device.handle, 0, 1, tally);
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_EQ(run_child("one_frame_from_another_process").exit_code, 0u);
    double waited = testing_support::now_ms() - start;
    EXPECT_LT(waited, 8000);
    VirtualFree(base, 0, MEM_RELEASE);
}
