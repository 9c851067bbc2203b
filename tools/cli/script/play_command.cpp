#include "play_command.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "call_failure.h"
#include "commands.h"
#include "exit_codes.h"
#include "script.h"
#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::CommandLine;
using vexa_tools::fail;
using vexa_tools::narrow;
using vexa_tools::say;
using vexa_tools::widen;

namespace {

// The script's bytes, or the run ends with why they cannot be had.
std::string read_script_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            fail(kFailed, "cannot read the script " + narrow(path) + ": there is no such file");
        fail(kFailed, "cannot read the script " + narrow(path) + ": " + vexa_tools::system_message(error));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        fail(kFailed, "cannot read the script " + narrow(path) + ": it is a folder");
    std::string text;
    if (!vexa_tools::read_file(path, text))
        fail(kFailed,
             "cannot read the script " + narrow(path) + ": " + vexa_tools::system_message(GetLastError()));
    return text;
}

}  // namespace

// The script is read and checked whole before anything is sent; each step
// runs as the same command typed at the shell would, and fails as it would,
// with the same exit code. A wait step without a --timeout of its own waits
// for as long as vexa play's --timeout.
Action prepare_play(const CommandLine& line, std::function<Action(const CommandLine&)> prepare) {
    const std::wstring path = widen(line.arguments()[0]);
    const std::string text = read_script_file(path);
    const auto steps = std::make_shared<std::vector<ScriptStep>>(
        read_script(text, line.arguments()[0], factor_value(line.value("--speed")), line.value("--timeout")));
    const int32_t timeout_s = line.number("--timeout");
    return [steps, path, timeout_s, prepare](const Session& s) {
        const size_t done = play_script(
            *steps,
            [&](const CommandLine& step) {
                const Session session{s.connection,
                                      s.functions,
                                      s.install,
                                      s.instance,
                                      step.number("--display"),
                                      step.has(vexa_grammar().unchecked)};
                try {
                    prepare(step)(session);
                } catch (const vesperline::Error& error) {
                    fail_action(error, session, takes_display(*step.command()), timeout_s);
                }
            },
            [&] {
                // The failed step's own failure is what the run reports.
                try {
                    s.connection.release_all();
                    say("vexa: released what the script held pressed");
                } catch (const vesperline::Error& error) {
                    say(std::string("vexa: could not release all the script pressed: ") + error.what());
                }
            });
        say("vexa: played " + std::to_string(done) + " commands of " + narrow(path));
    };
}

}  // namespace vexa_cli
