// vexa --timeout against input services served in this process that answer
// late or never: a command's calls share one budget, the release after a
// press that timed out has a short try of its own and reaches the service
// after the press, and the last line names the call that hung first; and a
// capture that waits for the capture turn that another vexa holds is said
// to wait for it, with the holder the library names. Each run of vexa is a
// process of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_emulator.h"
#include "gate.h"
#include "ndr_bytes.h"
#include "rpc/interfaces.h"
#include "simulator.h"
#include "support.h"

using testing_support::ChildProcess;
using testing_support::ChildResult;
using testing_support::InstallDir;
using testing_support::NdrBytes;
using testing_support::now_ms;
using vesperline::fake::FakeEmulator;
using vesperline::fake::Request;
using vesperline::fake::Script;

namespace {

// An instance whose input calls are answered `delay_ms` late; a gate holds
// them back for good (up to the gate's own bound) when closed.
struct LateInput {
    LateInput(const std::string& tag, DWORD delay_ms) : name(testing_support::unique_instance_name(tag)) {
        install.add_instance(0, name);
        Script script;
        auto held = gate.observer([](const Request& r) { return r.opnum == vesperline::kShellSendInput; });
        script.observer = [delay_ms, held](const Request& r) {
            if (r.opnum == vesperline::kShellSendInput) Sleep(delay_ms);
            held(r);
        };
        FakeEmulator::instance().serve(name, script);
    }
    ~LateInput() { gate.let_through(); }
    // The input lines the service was sent, in the order they came.
    std::vector<std::vector<uint8_t>> input_lines() {
        std::vector<std::vector<uint8_t>> lines;
        for (const Request& r : FakeEmulator::instance().requests(name))
            if (r.opnum == vesperline::kShellSendInput) lines.push_back(r.bytes);
        return lines;
    }
    testing_support::Gate gate;
    const std::string name;
    InstallDir install;
};

std::vector<uint8_t> line_stub(const std::string& line) { return NdrBytes().counted_array(line); }

ChildResult vexa(const InstallDir& install, std::vector<std::wstring> words, double& took_ms) {
    std::vector<std::wstring> args = {L"--install", install.path()};
    args.insert(args.end(), words.begin(), words.end());
    const double start = now_ms();
    ChildResult result = tools_testing::run_program(tools_testing::program(L"vexa.exe"), args);
    took_ms = now_ms() - start;
    return result;
}

std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

}  // namespace

TEST(TimeoutBudget, ATapAgainstAHungInputServiceEndsAtTheTimeoutPlusTheReleaseTryNamingThePress) {
    LateInput service("budget_hung", 0);
    service.gate.close();
    double took = 0;
    ChildResult run = vexa(service.install, {L"--timeout", L"3", L"tap", L"10", L"10"}, took);
    std::printf("[ figure   ] vexa --timeout 3 tap against a hung input service: %.0f ms, exit %lu\n", took,
                run.exit_code);
    EXPECT_EQ(run.exit_code, 5u) << run.err;
    // 3 s, the release's try of 2 s and its quarter-second sent again, with
    // room for a loaded machine; one deadline each for press and release
    // would be more than 6 s.
    EXPECT_GE(took, 3000);
    EXPECT_LT(took, 5900);
    EXPECT_EQ(last_line(run.err),
              "vexa: vexa_input_event_touch_down timed out after 3 s (--timeout 3): the input service of "
              "instance 0 did not answer; the release of the touch did not come back within 2 s "
              "either, nor when sent again apart from it, so it may stay pressed")
        << run.err;
}

TEST(TimeoutBudget, TheReleaseAfterALatePressReachesTheServiceAfterItBeforeVexaEnds) {
    // Each input is answered 1.4 s late, past --timeout 1: the press times
    // out, and the release, queued behind it, goes out once it is in; a drag
    // presses and moves the touch itself, and lets it go as a tap does.
    const struct {
        const char* what;
        std::vector<std::wstring> words;
    } cases[] = {{"tap", {L"tap", L"10", L"20"}}, {"drag", {L"drag", L"10,20", L"100:30,40"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LateInput service(std::string("budget_late_") + c.what, 1400);
        std::vector<std::wstring> words = {L"--timeout", L"1"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        double took = 0;
        ChildResult run = vexa(service.install, words, took);
        std::printf("[ figure   ] vexa --timeout 1 %s against inputs 1.4 s late: %.0f ms, exit %lu\n", c.what,
                    took, run.exit_code);
        EXPECT_EQ(run.exit_code, 5u) << run.err;
        EXPECT_NE(last_line(run.err).find("vexa_input_event_touch_down timed out after 1 s"),
                  std::string::npos)
            << run.err;
        const std::vector<std::vector<uint8_t>> lines = service.input_lines();
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0], line_stub("0:SLOTPRESS:1:1:1:1:10:20\n"));
        EXPECT_EQ(lines[1], line_stub("0:SLOTRELEASE:1\n"));
    }
}

TEST(TimeoutBudget, APinchWhoseFirstPressIsLateReleasesBothFingersAfterTheirPresses) {
    LateInput service("budget_pinch", 1400);
    double took = 0;
    ChildResult run = vexa(
        service.install, {L"--timeout", L"1", L"pinch", L"200", L"200", L"10", L"50", L"--ms", L"100"}, took);
    EXPECT_EQ(run.exit_code, 5u) << run.err;
    const std::vector<std::vector<uint8_t>> lines = service.input_lines();
    // Every finger pressed is released after its press.
    std::vector<std::string> order;
    for (const auto& bytes : lines) {
        const std::string text(bytes.begin() + 16, bytes.end());  // after the count and the three counts
        order.push_back(text.substr(0, text.find('\n')));
    }
    auto index_of = [&](const std::string& prefix) {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    const long press = index_of("0:SLOTMULTIPRESS:12:"), release = index_of("0:SLOTMULTIRELEASE:12");
    ASSERT_GE(press, 0) << run.err;
    EXPECT_GT(release, press) << run.err;
    std::printf("[ figure   ] vexa --timeout 1 pinch against inputs 1.4 s late: %.0f ms, %zu lines\n", took,
                order.size());
}

// A service that takes every input and answers none: the release, which
// the library queues behind the press that never comes back, is sent again
// through a handle of vexa's own and reaches the service, even with a
// deadline of 1 s (the release's try is 2 s of its own).
TEST(TimeoutBudget, AReleaseQueuedBehindAPressThatHangsIsSentAgainApartFromIt) {
    const struct {
        const char* what;
        std::vector<std::wstring> words;
        std::vector<std::string> lines;
    } cases[] = {
        {"tap", {L"tap", L"10", L"20"}, {"0:SLOTPRESS:1:1:1:1:10:20\n", "0:SLOTRELEASE:1\n"}},
        {"pinch",
         {L"pinch", L"200", L"200", L"10", L"50", L"--ms", L"100"},
         {"0:SLOTMULTIPRESS:12:12:190:200\n", "0:SLOTMULTIRELEASE:12\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LateInput service(std::string("budget_hung_again_") + c.what, 0);
        service.gate.close();
        std::vector<std::wstring> words = {L"--timeout", L"1"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        double took = 0;
        ChildResult run = vexa(service.install, words, took);
        std::printf("[ figure   ] vexa --timeout 1 %s against a hung input service: %.0f ms, exit %lu\n",
                    c.what, took, run.exit_code);
        EXPECT_EQ(run.exit_code, 5u) << run.err;
        EXPECT_NE(last_line(run.err).find("nor when sent again apart from it, so it may stay pressed"),
                  std::string::npos)
            << run.err;
        std::vector<std::vector<uint8_t>> expected;
        for (const std::string& line : c.lines) expected.push_back(line_stub(line));
        EXPECT_EQ(service.input_lines(), expected) << run.err;
    }
}

TEST(TimeoutBudget, AReleaseThatIsTheCallThatHungIsNamedOnceNotAsAReleaseThatCameBackLateEither) {
    LateInput service("budget_release", 0);
    service.gate.close();
    struct Case {
        std::vector<std::wstring> words;
        const char* function;
    };
    const Case cases[] = {
        {{L"finger", L"up", L"3"}, "vexa_input_event_finger_touch_up"},
        {{L"key", L"up", L"66"}, "vexa_input_event_key_up"},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> words = {L"--timeout", L"1"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        double took = 0;
        ChildResult run = vexa(service.install, words, took);
        EXPECT_EQ(run.exit_code, 5u) << run.err;
        EXPECT_EQ(last_line(run.err), std::string("vexa: ") + c.function +
                                          " timed out after 1 s (--timeout 1): the input service of "
                                          "instance 0 did not answer")
            << run.err;
    }
}

// The first vexa's capture hangs in the renderer, holding the instance's
// capture turn: the second's capture waits for the turn, never reaching the
// renderer, and vexa says so with the holder that the library names, not
// that the renderer did not answer.
TEST(TimeoutBudget, ACaptureThatWaitsForATurnAnotherProcessHoldsSaysWhoHoldsIt) {
    const std::string name = testing_support::unique_instance_name("turn_held");
    InstallDir install;
    install.add_instance(0, name);
    HANDLE drawing = CreateEventW(nullptr, TRUE, FALSE, nullptr),
           finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> frames{0};
    Script script;
    script.on_capture = [&](const vesperline::wire::RendererCaptureRequest& capture) {
        if (capture.buffer_size == 0 || frames++ > 0) return;  // the size queries, and every later frame
        SetEvent(drawing);
        WaitForSingleObject(finish, 20000);
    };
    FakeEmulator::instance().serve(name, script);
    const std::wstring folder = install.path();
    ChildProcess holder(
        tools_testing::program(L"vexa.exe"),
        {L"--install", folder, L"--timeout", L"20", L"capture", L"-o", folder + L"\\held.png"},
        folder + L"\\holder.out", folder + L"\\holder.err");
    ASSERT_EQ(WaitForSingleObject(drawing, 30000), WAIT_OBJECT_0);
    double took = 0;
    ChildResult run = vexa(install, {L"--timeout", L"3", L"capture", L"-o", folder + L"\\waited.png"}, took);
    SetEvent(finish);
    EXPECT_EQ(holder.wait(30000), 0u);
    CloseHandle(drawing);
    CloseHandle(finish);

    EXPECT_EQ(run.exit_code, 5u) << run.err;
    const std::string last = last_line(run.err);
    EXPECT_NE(last.find(" timed out after 3 s (--timeout 3): the capture turn of " + name +
                        " was not given within "),
              std::string::npos)
        << run.err;
    EXPECT_NE(last.find(": process "), std::string::npos) << run.err;
    EXPECT_NE(last.find(" has held it for "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("did not answer"), std::string::npos) << run.err;
    EXPECT_NE(
        run.err.find("vexa: waiting for the renderer of instance 0 or for its capture turn (vexa_capture_"),
        std::string::npos)
        << run.err;
}
