// The library against a vexa-sim that misbehaves as a real emulator does:
// services that stop and come back under a live handle, a simulator
// restarted with a larger display, a service that never answers, and a text
// too large for the service. The simulator runs in a process of its own; the
// calls go through the built DLL.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process_usage.h"
#include "simulator.h"
#include "support.h"
#include "vesperline.h"

using testing_support::InstallDir;
using testing_support::now_ms;
using tools_testing::Simulator;

namespace {

constexpr int32_t kWidth = 540, kHeight = 960;
constexpr int32_t kFrameBytes = kWidth * kHeight * 4;
// A failed call, a disconnect or a freed call comes back well within this.
constexpr DWORD kBoundMs = 10000;

struct Output {
    std::string out, err;
};

// Runs `work` with the process's standard streams sent to two files, and
// hands back what was written to them.
template <class Work>
auto captured(const InstallDir& dir, Output& output, Work work) {
    static int runs = 0;
    std::wstring base = dir.path() + L"\\streams-" + std::to_wstring(runs++);
    HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE), saved_err = GetStdHandle(STD_ERROR_HANDLE);
    auto open = [](const std::wstring& path) {
        return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = open(base + L".out"), err = open(base + L".err");
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    auto result = work();
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
    SetStdHandle(STD_ERROR_HANDLE, saved_err);
    CloseHandle(out);
    CloseHandle(err);
    output.out = testing_support::read_file_bytes(base + L".out");
    output.err = testing_support::read_file_bytes(base + L".err");
    return result;
}

int32_t connect(const InstallDir& dir) {
    Output ignored;
    return captured(dir, ignored, [&] { return vexa_connect(dir.path().c_str(), 0); });
}

struct Frame {
    int32_t result = -1;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

Frame capture(int32_t handle, int32_t size = kFrameBytes) {
    Frame frame;
    frame.pixels.assign(static_cast<size_t>(size), 0);
    frame.result = vexa_capture_display(handle, 0, size, &frame.width, &frame.height, frame.pixels.data());
    return frame;
}

// One remote call of each kind, with its failure value and its message.
struct Call {
    const char* what;
    std::function<int32_t(int32_t handle)> make;
    int32_t failure;
    std::string message;  // followed by the status
};

const Call kCalls[] = {
    {"capture", [](int32_t h) { return capture(h).result; }, RESULT_RPC_FAILED,
     "vexa_capture_display screencap rpc error: "},
    {"touch down", [](int32_t h) { return vexa_input_event_touch_down(h, 0, 10, 20); }, RESULT_RPC_FAILED,
     "vexa_input_event_touch_down rpc error: "},
    {"key up", [](int32_t h) { return vexa_input_event_key_up(h, 0, 66); }, RESULT_RPC_FAILED,
     "vexa_input_event_key_up rpc error: "},
    {"text", [](int32_t h) { return vexa_input_text(h, 2, "hi"); }, RESULT_RPC_FAILED,
     "vexa_input_text rpc error: "},
    {"display lookup", [](int32_t h) { return vexa_get_display_id(h, "com.example.app", 0); }, -1,
     "vexa_get_display_id rpc error: "},
};

// A call made on a thread of its own, waited for with a bound.
class CallOnThread {
public:
    explicit CallOnThread(std::function<int32_t()> call) : state_(new State{std::move(call), -99}) {
        thread_ = CreateThread(nullptr, 0, &CallOnThread::run, state_, 0, nullptr);
    }
    ~CallOnThread() {
        // A call still blocked keeps its state until the process ends.
        if (!finished(kBoundMs)) return;
        CloseHandle(thread_);
        delete state_;
    }
    CallOnThread(const CallOnThread&) = delete;
    CallOnThread& operator=(const CallOnThread&) = delete;

    bool finished(DWORD ms) const { return WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }
    int32_t result() const { return state_->result; }

private:
    struct State {
        std::function<int32_t()> call;
        volatile int32_t result;
    };
    static DWORD WINAPI run(void* raw) {
        auto* state = static_cast<State*>(raw);
        state->result = state->call();
        return 0;
    }
    State* state_;
    HANDLE thread_ = nullptr;
};

// Every kind of call while the services are down: each fails within the
// bound with its message. Prints how long the slowest took.
void expect_every_call_fails(const InstallDir& dir, int32_t handle, const std::string& status) {
    double slowest = 0;
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.what);
        Output output;
        double start = now_ms();
        int32_t result = captured(dir, output, [&] { return call.make(handle); });
        double took = now_ms() - start;
        slowest = took > slowest ? took : slowest;
        EXPECT_EQ(result, call.failure);
        EXPECT_EQ(output.err, call.message + status + "\n");
        EXPECT_LT(took, kBoundMs);
    }
    std::printf("[ figure   ] slowest failed call with the services down: %.1f ms\n", slowest);
}

// The same handle against services that are back: fresh frames, and input
// that arrives.
void expect_the_handle_works(const InstallDir& dir, const Simulator& sim, int32_t handle) {
    Output output;
    Frame first = captured(dir, output, [&] { return capture(handle); });
    ASSERT_EQ(first.result, RESULT_OK) << output.out << output.err;
    Frame second = capture(handle);
    ASSERT_EQ(second.result, RESULT_OK);
    EXPECT_EQ(second.width, kWidth);
    EXPECT_NE(first.pixels, second.pixels);
    EXPECT_TRUE(sim.wait_for_line("instance 0: capture of display 0: frame 2")) << sim.log();
    EXPECT_EQ(vexa_input_event_touch_down(handle, 0, 10, 20), RESULT_OK);
    EXPECT_EQ(vexa_input_event_touch_up(handle, 0), RESULT_OK);
    EXPECT_EQ(vexa_input_text(handle, 2, "hi"), RESULT_OK);
    EXPECT_EQ(vexa_get_display_id(handle, "com.example.second", 0), 1);
    EXPECT_TRUE(sim.wait_for_line("instance 0: touch up at 10,20 on display 0")) << sim.log();
    EXPECT_TRUE(sim.wait_for_line("instance 0: text \"hi\"")) << sim.log();
}

// With a line for every frame, which the tests look for.
std::unique_ptr<Simulator> start_simulator(const InstallDir& dir, std::vector<std::wstring> args = {}) {
    args.push_back(L"--frame-lines");
    auto sim = std::make_unique<Simulator>(dir, std::move(args));
    EXPECT_TRUE(sim->ready()) << sim->log();
    return sim;
}

TEST(ServicesRestarted, EveryCallFailsWhileTheyAreDownAndTheSameHandleWorksOnceTheyAreBack) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(capture(handle).result, RESULT_OK);

    EXPECT_EQ(sim->stop(), 0u);
    sim.reset();
    expect_every_call_fails(dir, handle, "1722");
    sim = start_simulator(dir);
    expect_the_handle_works(dir, *sim, handle);

    vexa_disconnect(handle);
    EXPECT_EQ(capture(handle).result, RESULT_NO_CONNECTION);
    int32_t again = connect(dir);
    EXPECT_GT(again, handle);
    EXPECT_EQ(capture(again).result, RESULT_OK);
    vexa_disconnect(again);
}

TEST(ServicesRestarted, RestartsWithNoCallDuringTheOutageAreOverComeEveryTime) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(testing::Message() << "restart " << restart);
        ASSERT_EQ(capture(handle).result, RESULT_OK);
        sim.reset();
        sim = start_simulator(dir);
        expect_the_handle_works(dir, *sim, handle);
    }
    vexa_disconnect(handle);
}

// Under Wine 8, once calls were made during an outage and the services came
// back and answered, the next restart leaves the association of a handle
// kept all along holding a group the new services do not know: every call on
// the handle may fail with 1727. Another process is not touched by it, and
// neither is a new connection of this one once the handle is disconnected.
TEST(ServicesRestarted, AfterASecondOutageAnotherProcessIsServedWhateverThisOneGets) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(testing::Message() << "outage " << outage);
        sim.reset();
        expect_every_call_fails(dir, handle, "1722");
        sim = start_simulator(dir);
        if (outage == 1) expect_the_handle_works(dir, *sim, handle);
    }
    Output output;
    int32_t result = captured(dir, output, [&] { return capture(handle).result; });
    EXPECT_TRUE(result == RESULT_OK || output.err == "vexa_capture_display screencap rpc error: 1727\n")
        << output.err;
    std::printf("[ figure   ] capture on the same handle after the second outage: %s",
                result == RESULT_OK ? "ok\n" : output.err.c_str());

    testing_support::ChildResult fresh = tools_testing::run_program(
        tools_testing::program(L"vexa.exe"),
        {L"--install", dir.path(), L"capture", L"-o", dir.path() + L"\\fresh.png"});
    EXPECT_EQ(fresh.exit_code, 0u) << fresh.out << fresh.err;

    vexa_disconnect(handle);
    Output reconnect;
    int32_t again = captured(dir, reconnect, [&] { return vexa_connect(dir.path().c_str(), 0); });
    ASSERT_GT(again, 0) << reconnect.err;
    EXPECT_EQ(capture(again).result, RESULT_OK);
    vexa_disconnect(again);
}

// A client that keeps its process and, once a call fails, disconnects and
// connects again until it is served, as vexa serve and long-running bots do:
// with and without a deadline, with handles of vexa_connect and of vexa_open.
struct Reconnecting {
    const char* export_name;
    int32_t (*connect)(const wchar_t* install_path, int32_t instance_index);
    int32_t timeout_ms;  // for every connection, its connect included; 0: none
};

const Reconnecting kReconnecting[] = {
    {"vexa_connect", vexa_connect, 0},
    {"vexa_connect", vexa_connect, 5000},
    {"vexa_open", vexa_open, 0},
    {"vexa_open", vexa_open, 5000},
};

// The deadline of new connections, back to none however the test ends.
struct DefaultDeadline {
    explicit DefaultDeadline(int32_t ms) { vexa_set_call_timeout(0, ms); }
    ~DefaultDeadline() { vexa_set_call_timeout(0, 0); }
};

// Calls failed while the services were down, through both bindings, and a
// connect was tried meanwhile: each restart is overcome by the next connect,
// the fifth as the first.
void reconnect_through_restarts(const Reconnecting& client) {
    InstallDir dir;
    DefaultDeadline deadline(client.timeout_ms);
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    Output output;
    auto connect_again = [&] {
        return captured(dir, output, [&] { return client.connect(dir.path().c_str(), 0); });
    };
    int32_t handle = connect_again();
    ASSERT_GT(handle, 0) << output.err;
    for (int restart = 1; restart <= 5; ++restart) {
        SCOPED_TRACE(testing::Message() << "restart " << restart);
        ASSERT_EQ(capture(handle).result, RESULT_OK);
        ASSERT_EQ(vexa_input_event_key_down(handle, 0, 66), RESULT_OK);
        ASSERT_EQ(vexa_input_event_key_up(handle, 0, 66), RESULT_OK);

        sim.reset();
        captured(dir, output, [&] {
            EXPECT_EQ(capture(handle).result, RESULT_RPC_FAILED);
            EXPECT_EQ(vexa_input_event_key_down(handle, 0, 66), RESULT_RPC_FAILED);
            return 0;
        });
        vexa_disconnect(handle);
        EXPECT_EQ(connect_again(), 0);
        EXPECT_EQ(output.err,
                  std::string(client.export_name) + " rpc error: 1722 when get width&height on connect\n");

        sim = start_simulator(dir);
        handle = connect_again();
        ASSERT_GT(handle, 0) << output.err;
    }
    EXPECT_EQ(capture(handle).result, RESULT_OK);
    EXPECT_EQ(vexa_input_text(handle, 2, "hi"), RESULT_OK);
    EXPECT_TRUE(sim->wait_for_line("instance 0: text \"hi\"")) << sim->log();
    vexa_disconnect(handle);
}

TEST(ServicesRestarted, AClientThatReconnectsAfterAFailureIsServedAfterEveryRestart) {
    for (const Reconnecting& client : kReconnecting) {
        SCOPED_TRACE(testing::Message() << client.export_name << ", deadline " << client.timeout_ms << " ms");
        reconnect_through_restarts(client);
    }
}

TEST(SimulatorRestartedLarger, AClientStillHoldingTheSmallerSectionGetsFailureAndTheLogAndVexaSayWhy) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(capture(handle).result, RESULT_OK);

    sim.reset();
    sim = start_simulator(dir, {L"--size", L"720x1280"});
    const int32_t larger = 720 * 1280 * 4;
    Output output;
    Frame refused = captured(dir, output, [&] { return capture(handle, larger); });
    EXPECT_EQ(refused.result, RESULT_REJECTED);
    EXPECT_EQ(output.out, "screencap fail\n");
    EXPECT_EQ(refused.pixels, std::vector<uint8_t>(larger, 0));
    EXPECT_TRUE(sim->wait_for_line("instance 0: capture answered with failure: the frame section"))
        << sim->log();
    std::string log = sim->log();
    // The section's size as the system rounds it, to whole pages.
    EXPECT_NE(log.find(" bytes, fewer than the " + std::to_string(larger) + " of the display"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("capture of display 0: frame"), std::string::npos) << log;

    // While this process holds the smaller section, another cannot connect,
    // and vexa says why.
    testing_support::ChildResult elsewhere = tools_testing::run_program(
        tools_testing::program(L"vexa.exe"),
        {L"--install", dir.path(), L"capture", L"-o", dir.path() + L"\\elsewhere.png"});
    EXPECT_NE(elsewhere.exit_code, 0u);
    EXPECT_NE(elsewhere.err.find("answers, but another process holds its frame section"), std::string::npos)
        << elsewhere.err;
    EXPECT_NE(elsewhere.err.find("made before the display grew to 720x1280 (3686400 bytes)"),
              std::string::npos)
        << elsewhere.err;
    EXPECT_EQ(GetFileAttributesW((dir.path() + L"\\elsewhere.png").c_str()), INVALID_FILE_ATTRIBUTES);

    vexa_disconnect(handle);
    int32_t again = connect(dir);
    Frame frame = capture(again, larger);
    EXPECT_EQ(frame.result, RESULT_OK);
    EXPECT_EQ(frame.width, 720);
    EXPECT_EQ(frame.height, 1280);
    vexa_disconnect(again);
}

int32_t open_handle(const InstallDir& dir) {
    Output ignored;
    return captured(dir, ignored, [&] { return vexa_open(dir.path().c_str(), 0); });
}

TEST(SimulatorRestartedLarger, AnOpenedHandleCapturesTheLargerFrameWholeAndAnotherProcessCapturesToo) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    const int32_t handle = open_handle(dir);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(capture(handle).result, RESULT_OK);

    sim.reset();
    sim = start_simulator(dir, {L"--size", L"720x1280"});
    Output output;
    Frame grown = captured(dir, output, [&] { return capture(handle, 720 * 1280 * 4); });
    EXPECT_EQ(grown.result, RESULT_OK) << output.out << output.err;
    EXPECT_EQ(grown.width, 720);
    EXPECT_EQ(grown.height, 1280);
    EXPECT_TRUE(sim->wait_for_line("instance 0: capture of display 0: frame")) << sim->log();
    // The frame's last rows were drawn too: the simulator's picture fills
    // the frame, so they are not all zero.
    const size_t last_row = static_cast<size_t>(1279) * 720 * 4;
    EXPECT_NE(std::vector<uint8_t>(grown.pixels.begin() + static_cast<std::ptrdiff_t>(last_row),
                                   grown.pixels.end()),
              std::vector<uint8_t>(720 * 4, 0));

    // The smaller section was let go: another process captures.
    testing_support::ChildResult elsewhere = tools_testing::run_program(
        tools_testing::program(L"vexa.exe"),
        {L"--install", dir.path(), L"capture", L"-o", dir.path() + L"\\elsewhere.png"});
    EXPECT_EQ(elsewhere.exit_code, 0u) << elsewhere.err;
    vexa_disconnect(handle);
}

// The simulator turns its display after the handles were made: a tap through
// a handle of vexa_open lands where the caller pointed, on the turned display.
TEST(DisplayTurned, AnOpenedHandleTapsWhereTheCallerPointsAfterTheTurn) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir, {L"--rotate-after", L"1500:90"});
    const int32_t handle = open_handle(dir);
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(sim->wait_for_line("instance 0: the display turns to rotation 90, 960x540")) << sim->log();
    int32_t width = 0, height = 0;
    float rotation = 0.0f;
    ASSERT_EQ(vexa_display_geometry(handle, 0, &width, &height, &rotation), RESULT_OK);
    EXPECT_EQ(width, 960);
    EXPECT_EQ(height, 540);
    EXPECT_EQ(rotation, 90.0f);
    ASSERT_EQ(vexa_input_event_touch_down(handle, 0, 100, 200), RESULT_OK);
    EXPECT_TRUE(sim->wait_for_line("instance 0: touch down at 100,200 on display 0")) << sim->log();
    vexa_input_event_touch_up(handle, 0);
    vexa_disconnect(handle);
}

TEST(HungService, BlocksOnlyTheCallingThreadAndItsCallIsFreedWhenTheServiceDies) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir, {L"--hang-on", L"capture"});
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);

    CallOnThread blocked([handle] { return capture(handle).result; });
    ASSERT_TRUE(sim->wait_for_line("instance 0: capture held unanswered")) << sim->log();
    EXPECT_FALSE(blocked.finished(200));
    EXPECT_EQ(vexa_input_event_touch_down(handle, 0, 10, 20), RESULT_OK);
    EXPECT_EQ(vexa_get_display_id(handle, "com.example.second", 0), 1);

    double start = now_ms();
    vexa_disconnect(handle);
    double disconnect_ms = now_ms() - start;
    EXPECT_LT(disconnect_ms, kBoundMs);
    Output output;
    EXPECT_EQ(captured(dir, output, [&] { return vexa_input_event_touch_up(handle, 0); }),
              RESULT_NO_CONNECTION);
    EXPECT_EQ(output.err, "vexa_input_event_touch_up cannot find rpc connection\n");
    EXPECT_FALSE(blocked.finished(0));

    start = now_ms();
    sim->kill();
    ASSERT_TRUE(blocked.finished(kBoundMs));
    double freed_ms = now_ms() - start;
    EXPECT_EQ(blocked.result(), RESULT_RPC_FAILED);
    std::printf(
        "[ figure   ] disconnect during the hung call: %.1f ms; the call freed %.1f ms after the kill\n",
        disconnect_ms, freed_ms);
}

// The emulator dies while a region capture and a wait, on threads of their
// own, wait for its hung renderer, one of them with a deadline far off, after
// a disconnect from a third: each ends with RESULT_RPC_FAILED within the
// bound, the wait says it made no capture, and the region's info is left as
// it was.
TEST(HungService, ARegionCaptureAndAWaitEndWhenTheEmulatorDiesMidCall) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir, {L"--hang-on", L"capture"});
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);
    const int32_t opened = vexa_open(dir.path().c_str(), 0);
    ASSERT_GT(opened, 0);
    ASSERT_EQ(vexa_set_call_timeout(opened, 600000), RESULT_OK);
    struct Outputs {
        std::vector<uint8_t> pixels = std::vector<uint8_t>(400, 0xAB);
        vexa_region_info info{};
        vexa_wait wait{VEXA_WAIT_CHANGE, 0, 10, 600000, 0, 0, 0};
    };
    Outputs a, b;
    a.info.frame_width = b.info.frame_width = 77;
    const vexa_region region{0, 0, 10, 10, VEXA_FORMAT_BGRA, 1, 0, 0};
    CallOnThread capturing(
        [&] { return vexa_capture_region(handle, 0, &region, 400, a.pixels.data(), &a.info); });
    CallOnThread waiting(
        [&] { return vexa_wait_region(opened, 0, &region, &b.wait, 400, b.pixels.data(), &b.info); });
    ASSERT_TRUE(sim->wait_for_line("instance 0: capture held unanswered")) << sim->log();
    EXPECT_FALSE(capturing.finished(200));
    EXPECT_FALSE(waiting.finished(0));
    vexa_disconnect(handle);
    sim->kill();
    ASSERT_TRUE(capturing.finished(kBoundMs));
    ASSERT_TRUE(waiting.finished(kBoundMs));
    EXPECT_EQ(capturing.result(), RESULT_RPC_FAILED);
    EXPECT_EQ(waiting.result(), RESULT_RPC_FAILED);
    EXPECT_EQ(b.wait.captures, 0);
    for (const Outputs* o : {&a, &b}) {
        EXPECT_EQ(o->info.frame_width, 77);
        EXPECT_EQ(o->pixels, std::vector<uint8_t>(400, 0xAB));
    }
    vexa_disconnect(opened);
}

// Late calls to a hung service stay at the library's limit for one service,
// 8: threads and memory grow by no more than that many calls keep, however
// many handles and callers made them. Each late call keeps its connection,
// frame section included.
constexpr long kMostExtraThreads = 8 + 16;
constexpr double kMostExtraMegabytes = 8 * (kFrameBytes / double(1 << 20)) + 64;

TEST(HungService, ReconnectsThatEachLeaveALateCallKeepThreadsAndMemoryBounded) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir, {L"--hang-on", L"input"});
    const auto before = testing_support::threads_and_memory();
    int timed_out = 0;
    Output output;
    captured(dir, output, [&] {
        for (int cycle = 0; cycle < 400; ++cycle) {
            int32_t handle = vexa_connect(dir.path().c_str(), 0);
            if (handle <= 0) continue;
            vexa_set_call_timeout(handle, 100);
            if (vexa_input_event_key_down(handle, 0, 66) == RESULT_TIMED_OUT) ++timed_out;
            vexa_disconnect(handle);
        }
        return 0;
    });
    const auto after = testing_support::threads_and_memory();
    EXPECT_EQ(timed_out, 400);
    EXPECT_NE(output.err.find("vexa_input_event_key_down: 8 calls to the shell service of ginstance"),
              std::string::npos);
    EXPECT_LE(after.threads - before.threads, kMostExtraThreads);
    EXPECT_LE(after.megabytes - before.megabytes, kMostExtraMegabytes);
    std::printf(
        "[ figure   ] 400 reconnects to a hung input service: threads %ld -> %ld, private %.1f -> %.1f MB\n",
        before.threads, after.threads, before.megabytes, after.megabytes);
    sim->kill();
}

TEST(HungService, AHundredCallersAtOnceOnOneHandleLeaveNoMoreLateCallsThanTheLimit) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir, {L"--hang-on", L"lookup"});
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(vexa_set_call_timeout(handle, 300), RESULT_OK);
    const auto before = testing_support::threads_and_memory();
    Output output;
    std::atomic<int> failed{0};
    captured(dir, output, [&] {
        std::vector<std::unique_ptr<CallOnThread>> callers;
        for (int i = 0; i < 100; ++i)
            callers.push_back(std::make_unique<CallOnThread>(
                [handle] { return vexa_get_display_id(handle, "com.example.app", 0); }));
        for (auto& caller : callers) {
            EXPECT_TRUE(caller->finished(kBoundMs));
            if (caller->result() == -1) ++failed;
        }
        return 0;
    });
    const auto after = testing_support::threads_and_memory();
    EXPECT_EQ(failed.load(), 100);
    EXPECT_NE(output.err.find("vexa_get_display_id: 8 calls to the shell service of ginstance"),
              std::string::npos)
        << output.err;
    EXPECT_LE(after.threads - before.threads, kMostExtraThreads);
    EXPECT_LE(after.megabytes - before.megabytes, kMostExtraMegabytes);
    std::printf(
        "[ figure   ] 100 callers at once on a hung lookup: threads %ld -> %ld, private %.1f -> %.1f MB\n",
        before.threads, after.threads, before.megabytes, after.megabytes);
    vexa_disconnect(handle);
    sim->kill();
}

TEST(HugeText, TheSimulatorAnswersItAndServesOn) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    int32_t handle = connect(dir);
    ASSERT_GT(handle, 0);
    const std::string text(256u << 20, 'a');
    Output output;
    int32_t result = captured(
        dir, output, [&] { return vexa_input_text(handle, static_cast<int32_t>(text.size()), text.data()); });
    // The simulator either takes it or runs out of memory answering it, which
    // fails only this call: its fault 14 reaches the caller, through Wine's
    // runtime, as 1130.
    EXPECT_TRUE(result == RESULT_OK || output.err == "vexa_input_text rpc error: 1130\n") << output.err;
    std::printf("[ figure   ] a text of 256 MB: %s", result == RESULT_OK ? "taken\n" : output.err.c_str());
    EXPECT_EQ(capture(handle).result, RESULT_OK);
    EXPECT_EQ(vexa_input_text(handle, 2, "hi"), RESULT_OK);
    EXPECT_TRUE(sim->wait_for_line("instance 0: text \"hi\"")) << sim->log();
    vexa_disconnect(handle);
}

}  // namespace

TEST(Reload, AClientThatUnloadsTheLibraryAndLoadsItAgainConnectsEveryTime) {
    InstallDir dir;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    // The client imports no rpcrt4 of its own; an rpcrt4 unloaded with the
    // library and loaded again would hang its next connect.
    testing_support::ChildResult run =
        testing_support::run_process(tools_testing::program(L"reload_client.exe"), {dir.path()}, 30000);
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    EXPECT_FALSE(run.killed) << run.out;
    EXPECT_NE(run.out.find("cycle 2: handle 1, capture 0 of 540x960; rpcrt4 loaded after the unload"),
              std::string::npos)
        << run.out;
}
