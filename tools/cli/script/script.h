// Scripts of vexa command lines: what vexa view records and vexa play
// replays. A script is plain text, one step a line:
//   vexa COMMAND ARGUMENTS...   an input or wait command, as typed at a shell
//   sleep SECONDS               a pause (decimal seconds, up to 3600)
//   # ...                       a note; blank lines are skipped too
// Words are split as a POSIX shell splits them (single quotes, double quotes,
// backslashes), so a script is also a shell script that runs vexa once a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"

namespace vexa_cli {

// The word as a shell reads it back: bare when it holds only safe
// characters, otherwise in single quotes.
std::string script_word(const std::string& word);

// What was done, in order, with the pauses between; safe from any thread.
class ScriptRecorder {
public:
    explicit ScriptRecorder(std::vector<std::string> notes);
    // One command (its words after "vexa"), after a pause since the last. A
    // text right after a text is added to it: typed characters are one step.
    void add(const std::vector<std::string>& words);
    // A wait for what the screen shows (its words after "vexa"). It goes in
    // right after the step before, in place of the pause since that step,
    // which the replay spends waiting instead; the next pause counts from now.
    void add_wait(const std::vector<std::string>& words);
    // The touch let go now. The last steps, when they are its "touch down X Y"
    // press and moves, become one: "tap X Y" for a press alone, otherwise
    // "drag X,Y MS:X,Y ...", the path on its timing up to now, when it is
    // released. False (nothing changed, a "touch up" to add) otherwise.
    bool end_touch();
    size_t commands() const;
    std::string text() const;

private:
    struct Step {
        std::chrono::steady_clock::time_point at;
        std::vector<std::string> words;
        // When its replay is over, as far as the pause after it goes: a drag
        // takes its time, every other step none.
        std::chrono::steady_clock::time_point ended;
    };
    mutable std::mutex lock_;
    std::vector<std::string> notes_;
    std::vector<Step> steps_;
};

// A command a script may run, and how it runs there: one row for each, read
// when a script is read; a command without a row is refused.
struct PlayCommand {
    Verb verb;
    // It watches the screen until the screen shows something, for as long as
    // its --timeout, given on its line or else vexa play's. A step that does
    // not wait has vexa play's call deadline and no --timeout of its own.
    bool waits;
};
const std::vector<PlayCommand>& play_commands();

struct ScriptStep {
    int line = 0;              // its line number in the file, from 1
    double pause_seconds = 0;  // before it, already divided by the speed
    vexa_tools::CommandLine command;
};

// Reads a whole script, checking every line before anything is sent: a line
// that is not a step, a command without a row in play_commands(), or one that
// names an instance (--install, --index), is a UsageError naming `source` and
// the line. A waiting step without a --timeout of its own is given
// `wait_timeout` (vexa play's) as its --timeout.
std::vector<ScriptStep> read_script(const std::string& text, const std::string& source, double speed,
                                    const std::string& wait_timeout);

// Runs the steps in order through `run`, sleeping their pauses, and returns
// how many ran. A step's failure (a UsageError, or an Exit, with its code)
// goes on named by its line and command: "play: line 7: wait change: ...".
// When a step fails, release_all() lets go of every touch, finger and key
// the script left pressed first (Ctrl-C releases what is pressed as in every
// vexa command).
size_t play_script(const std::vector<ScriptStep>& steps,
                   const std::function<void(const vexa_tools::CommandLine&)>& run,
                   const std::function<void()>& release_all);

}  // namespace vexa_cli
