// vexa play's scripts read in-process: which commands a step may be and the
// --timeout each step runs with, a failing step named by its line, and the
// pauses of a recording with a wait in it.
#include "script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tool_common.h"

namespace vexa_cli {
namespace {

using vexa_tools::CommandLine;
using vexa_tools::Exit;
using vexa_tools::UsageError;

// What the script comes to: each step's line, command and --timeout as the
// step itself holds it ("-" for none), or "error: " and the message.
std::string outcome(const std::string& text, const std::string& wait_timeout) {
    std::vector<ScriptStep> steps;
    try {
        steps = read_script(text, "s.vexa", 1, wait_timeout);
    } catch (const UsageError& error) {
        return std::string("error: ") + error.what();
    }
    std::string said;
    for (const ScriptStep& step : steps)
        said += (said.empty() ? "" : "; ") + std::to_string(step.line) + " " + step.command.command()->name +
                " " + (step.command.has("--timeout") ? step.command.value("--timeout") : "-");
    return said;
}

TEST(Script, EachStepRunsWithItsOwnTimeoutOrPlays) {
    struct Case {
        const char* text;
        const char* wait_timeout;
        const char* outcome;
    };
    const Case cases[] = {
        {"vexa wait change --region 0,0,10,10\n", "7", "1 wait change 7"},
        {"vexa wait settle --for 200 --timeout 3\n", "7", "1 wait settle 3"},
        {"vexa wait change --timeout 0\n", "7", "1 wait change 0"},
        {"vexa wait image b.png\nvexa tap-image b.png --threshold 0.8\n", "7",
         "1 wait image 7; 2 tap-image -"},
        {"vexa text -- --timeout\nvexa wait change\n", "0", "1 text -; 2 wait change 0"},
        {"# a note\nvexa tap 1 2\nsleep 0.5\nvexa wait change\nvexa key press enter\n", "10",
         "2 tap -; 4 wait change 10; 5 key press -"},
        {"vexa --timeout 1 tap 1 2\n", "10",
         "error: s.vexa line 1: a script's input steps run with the --timeout of vexa play; drop it here and "
         "give it to vexa play (vexa --timeout S play FILE); a wait step may have its own"},
        {"vexa wait change --quiet\n", "10",
         "error: s.vexa line 1: a script's steps run with the --quiet of vexa play; drop it here and give it "
         "to vexa play (vexa --quiet play FILE)"},
        {"vexa tap 1 2\nvexa capture -o x.png\n", "10",
         "error: s.vexa line 2: vexa play does not run capture; a step is one of tap, long-press, swipe, "
         "pinch, touch down, touch up, drag, finger down, finger up, key down, key up, key press, text, "
         "wait change, wait settle, wait image, tap-image"},
        {"vexa wait change --index 1\n", "10",
         "error: s.vexa line 1: a script's steps go to the instance vexa play connects to; drop --index"},
        {"vexa wait settle --for 0\n", "10",
         "error: s.vexa line 1: --for must be a whole number from 1 to 3600000, not '0'"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.text, c.wait_timeout), c.outcome) << c.text;
}

TEST(Script, EveryRowIsACommandOfVexa) {
    for (const PlayCommand& row : play_commands()) {
        bool found = false;
        for (const vexa_tools::Command& command : vexa_grammar().commands)
            found |= verb_of(command) == row.verb;
        EXPECT_TRUE(found) << static_cast<int>(row.verb);
    }
}

// A step that fails is named by its line and command, keeps its exit code
// (or its usage), the steps after it are not run, and what the script
// pressed is released once.
TEST(Script, AFailingStepIsNamedByItsLine) {
    const std::vector<ScriptStep> steps =
        read_script("vexa tap 1 2\n\nvexa wait change\nvexa tap 3 4\n", "s.vexa", 1, "1");
    struct Case {
        std::function<void()> failure;
        int code;  // 2 for a UsageError
        const char* message;
        const char* usage;
    };
    const Case cases[] = {
        {[] { throw Exit(5, "no change within 1000 ms"); }, 5,
         "play: line 3: wait change: no change within 1000 ms", ""},
        {[] { throw UsageError("the region leaves the frame", "wait change [--region X,Y,W,H]"); }, 2,
         "play: line 3: wait change: the region leaves the frame", "wait change [--region X,Y,W,H]"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ran;
        int released = 0;
        int code = 0;
        std::string message, usage;
        try {
            play_script(
                steps,
                [&](const CommandLine& step) {
                    ran.push_back(step.command()->name);
                    if (ran.size() == 2) c.failure();
                },
                [&] { ++released; });
        } catch (const Exit& failure) {
            code = failure.code;
            message = failure.what();
        } catch (const UsageError& failure) {
            code = 2;
            message = failure.what();
            usage = failure.usage;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(usage, c.usage);
        EXPECT_EQ(ran, (std::vector<std::string>{"tap", "wait change"}));
        EXPECT_EQ(released, 1);
    }
}

// A recorded wait goes right after the step before, in place of the pause
// since it; the pause after it counts from when it was recorded.
TEST(Script, ARecordedWaitTakesThePlaceOfThePauseBeforeIt) {
    ScriptRecorder recorder({"a note"});
    recorder.add({"tap", "1", "2"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    recorder.add_wait({"wait", "change", "--region", "0,0,64,64"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recorder.add({"key", "press", "enter"});
    const std::string text = recorder.text();
    std::smatch pause;
    ASSERT_TRUE(std::regex_match(text, pause,
                                 std::regex("# a note\n"
                                            "vexa tap 1 2\n"
                                            "vexa wait change --region 0,0,64,64\n"
                                            "sleep ([0-9.]+)\n"
                                            "vexa key press enter\n")))
        << text;
    // At least the 20 ms since the wait, far short of the 520 since the tap.
    EXPECT_GE(std::stod(pause[1]), 0.020);
    EXPECT_LT(std::stod(pause[1]), 0.500);
    EXPECT_EQ(recorder.commands(), 3u);
    // What it wrote, it reads back: the wait with the run's --timeout.
    EXPECT_EQ(outcome(text, "10"), "2 tap -; 3 wait change 10; 5 key press -");
}

}  // namespace
}  // namespace vexa_cli
